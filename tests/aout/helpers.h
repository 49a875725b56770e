// Opening fixtures with the a.out target and reading their tables.
#ifndef XOL_TESTS_AOUT_HELPERS_H
#define XOL_TESTS_AOUT_HELPERS_H

#include <memory>
#include <string>
#include <vector>

#include <xol/aout.h>
#include <xol/xol.h>

#include "fixture.h"

namespace aout_test {

struct Closer {
  void operator()(xol *abfd) const {
    if (abfd != nullptr) xol_close(abfd);
  }
};
using Handle = std::unique_ptr<xol, Closer>;

// Writes BYTES to a temporary file NAME and opens it with the a.out target
// (not yet recognised).
Handle open_bytes(const std::vector<uint8_t> &bytes, const std::string &name);
// The same, recognised as an object; null (with the error left set) when
// recognition fails.
Handle open_object(const aout_fixture::File &file, const std::string &name);

// The canonical symbols of ABFD (empty with *OK false on failure).
std::vector<xol_symbol *> symbols(xol *abfd, bool *ok = nullptr);

// An object whose layout is canonical (as the library writes it), with
// symbols of every kind (stabs, weak, set, indirect and warning among
// them) and relocations of several rows in both tables.
aout_fixture::File canonical_object();

}  // namespace aout_test

#endif
