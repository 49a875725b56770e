// A test-only x86-64 back end for the ELF final link: the x86-64 vector
// with a relocate_section that applies R_X86_64_64, 32, 32S, PC32 and
// PLT32 (to symbols defined in the output) through the relocation
// engine and refuses every other type.  With it the generic final link
// links static programs that run, and an in-process client drives the
// library as xol-link does.
#ifndef XOL_TESTS_ELFLINK_TEST_BACKEND_H
#define XOL_TESTS_ELFLINK_TEST_BACKEND_H

#include <string>
#include <vector>

#include <xol/xol.h>

namespace xol_elflink_test {

// The vector: the real x86-64 vector with the test relocate_section.
const xol_target *test_x86_64_vector();

struct LinkResult {
  bool ok = false;
  std::string messages;  // what the library and the callbacks reported
  xol_error error = xol_error_no_error;
};

// Links OBJECTS into OUT through the library in this process, with the
// layout of xol-link: a static executable, or with RELOCATABLE a
// relocatable object; EMIT_RELOCS keeps the relocations.  TARGET is the
// output's vector (null: the test vector).
LinkResult link_in_process(const std::vector<std::string> &objects, const std::string &out,
                           bool relocatable = false, bool emit_relocs = false,
                           const xol_target *target = nullptr);

}  // namespace xol_elflink_test

#endif
