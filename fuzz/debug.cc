// Fuzz target for the line lookups: the input as an ELF object, nearest
// lines (and the inlining callers) at sampled offsets of every code
// section, symbol definitions through xol_find_line, and the synthetic
// @plt symbols.  Lookups are bounded in number so that one input's work
// stays in proportion to its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

// Walks the string to its terminator, so a dangling or unterminated name is actually read; null is
// accepted because lookups start from null pointers.
void touch(const char *s) {
  if (s != nullptr) (void)std::strlen(s);
}

// Returns the symbols followed by a null entry, which size() counts; a negative bound gives an
// empty vector without that entry.
std::vector<xol_symbol *> read_symbols(xol *abfd, bool dynamic) {
  std::vector<xol_symbol *> syms;
  int64_t bytes =
      dynamic ? xol_get_dynamic_symtab_upper_bound(abfd) : xol_get_symtab_upper_bound(abfd);
  if (bytes < 0) return syms;
  // The extra slot covers the rounding down and keeps the buffer non-empty when the bound is 0.
  syms.resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
  int64_t n = dynamic ? xol_canonicalize_dynamic_symtab(abfd, syms.data())
                      : xol_canonicalize_symtab(abfd, syms.data());
  syms.resize(n > 0 ? static_cast<size_t>(n) : 0);
  syms.push_back(nullptr);
  return syms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz");
  if (abfd == nullptr) return 0;
  if (!xol_check_format(abfd, xol_format_object) || abfd->target->flavour != xol_flavour_elf) {
    xol_close(abfd);
    return 0;
  }
  std::vector<xol_symbol *> syms = read_symbols(abfd, false);
  // A size of 1 is just the null entry, so lookups then get no symbol table.
  xol_symbol **symbols = syms.size() > 1 ? syms.data() : nullptr;
  // Shared by both loops: eight fully sampled sections use it up and leave no symbol lookups.
  int budget = 64;
  for (xol_section *s = abfd->sections; s != nullptr && budget > 0; s = s->next) {
    if ((s->flags & SECF_CODE) == 0 || s->size == 0) continue;
    for (uint64_t k = 0; k < 8 && budget > 0; ++k, --budget) {
      const char *file = nullptr, *func = nullptr;
      unsigned line = 0;
      // Samples at eighths of the section: size 100 gives 0, 12, 25 and so on to 87. A miss still
      // costs one unit, as continue runs the decrement.
      if (!xol_find_nearest_line(abfd, s, symbols, s->size * k / 8, &file, &func, &line)) continue;
      touch(file);
      touch(func);
      // Inlined callers are capped at 16 per sample and not charged to the budget.
      for (int depth = 0; depth < 16 && xol_find_inliner_info(abfd, &file, &func, &line); ++depth) {
        touch(file);
        touch(func);
      }
    }
  }
  for (size_t i = 0; symbols != nullptr && i + 1 < syms.size() && budget > 0; ++i, --budget) {
    const char *file = nullptr;
    unsigned line = 0;
    // Skipped symbols use budget too.
    if (syms[i]->section == nullptr || syms[i]->section->owner != abfd) continue;
    if (xol_find_line(abfd, symbols, syms[i], &file, &line)) touch(file);
  }
  std::vector<xol_symbol *> dyn = read_symbols(abfd, true);
  xol_symbol *made = nullptr;
  int64_t n = xol_get_synthetic_symtab(abfd, static_cast<int64_t>(syms.size() - 1), syms.data(),
                                       static_cast<int64_t>(dyn.size() - 1), dyn.data(), &made);
  // Names are read before made is freed; a zero or negative count skips the loop.
  for (int64_t i = 0; i < n; ++i) touch(made[i].name);
  std::free(made);
  xol_close(abfd);
  return 0;
}
