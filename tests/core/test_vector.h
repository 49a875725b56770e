// A target for tests of sections and symbols: the generic section and
// symbol slots, file contents read and written through the descriptor's
// I/O, and an ELF flavour with a 64-bit name so that compressed sections
// in the ELF form are understood.
#ifndef XOL_TESTS_CORE_TEST_VECTOR_H
#define XOL_TESTS_CORE_TEST_VECTOR_H

#include <xol/xol.h>

#include "core/target-internal.h"

namespace xol_test {

constexpr xol_target make_test_vector(const char *name) {
  xol_target t = xol_core::stub_target(name, xol_flavour_elf);
  t.new_section_hook = _xol_generic_new_section_hook;
  t.make_empty_symbol = _xol_generic_make_empty_symbol;
  t.get_section_contents = _xol_generic_get_section_contents;
  t.set_section_contents = _xol_generic_set_section_contents;
  t.is_local_label_name = xol_generic_is_local_label_name;
  for (auto &w : t.write_contents) w = xol_true;
  return t;
}

inline const xol_target test_vector = make_test_vector("elf64-test");
inline const xol_target test_vector32 = make_test_vector("elf32-test");

}  // namespace xol_test

#endif
