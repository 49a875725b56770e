// Fuzz target: the text formats (S-records with and without a symbol
// block, Intel hex, Tektronix hex) and raw binary: recognition by probing
// and by name, every section's contents (the first 4 KiB of each, then a
// window at its end) and the symbol table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

void exercise(const uint8_t *data, size_t size, const char *target) {
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz", target);
  if (abfd == nullptr) return;
  if (xol_check_format(abfd, xol_format_object)) {
    unsigned char buf[4096];
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      uint64_t n = s->size < sizeof buf ? s->size : sizeof buf;
      xol_get_section_contents(abfd, s, buf, 0, n);
      if (s->size > sizeof buf)
        xol_get_section_contents(abfd, s, buf, static_cast<int64_t>(s->size - n) & INT64_MAX, n);
    }
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound > 0 && bound < (1 << 24)) {
      std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
      xol_canonicalize_symtab(abfd, symbols.data());
    }
  }
  xol_close(abfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  exercise(data, size, nullptr);
  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex", "binary"})
    exercise(data, size, target);
  return 0;
}
