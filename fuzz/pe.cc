// Fuzz target: PE image recognition by both PE targets, section headers,
// the COFF symbol table with its aux entries through the accessors, line
// numbers, COMDAT sections, symbol printing and the nearest-line lookup.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/coff.h>
#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

void read_coff(xol *abfd) {
  std::vector<xol_symbol *> syms;
  int64_t bytes = xol_get_symtab_upper_bound(abfd);
  int64_t n = -1;
  if (bytes >= 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
    n = xol_canonicalize_symtab(abfd, syms.data());
  }
  for (int64_t i = 0; i < n; i++) {
    coff_internal_syment se;
    if (!xol_coff_get_syment(abfd, syms[i], &se)) continue;
    for (int k = 0; k < se.aux_count; k++) {
      coff_internal_auxent aux;
      xol_coff_get_auxent(abfd, syms[i], k, &aux);
    }
    xol_print_symbol(abfd, xol_fuzz::sink(), syms[i], xol_print_symbol_all);
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, syms[i], &info);
  }
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    coff_comdat_info *c = xol_coff_get_comdat_section(abfd, s);
    if (c != nullptr) (void)std::strlen(c->name);
    const char *file, *function;
    unsigned line;
    for (xol_vma offset : {static_cast<xol_vma>(0), static_cast<xol_vma>(0x10), s->size})
      xol_find_nearest_line(abfd, s, n > 0 ? syms.data() : nullptr, offset, &file, &function,
                            &line);
    unsigned char buf[64];
    uint64_t len = s->size < sizeof buf ? s->size : sizeof buf;
    xol_get_section_contents(abfd, s, buf, 0, len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    xol_fuzz::Input in{data, size};
    xol *abfd = xol_openr_iovec("fuzz.exe", target, xol_fuzz::open_input, &in,
                                xol_fuzz::pread_input, nullptr, xol_fuzz::stat_input);
    if (abfd == nullptr) return 0;
    if (xol_check_format(abfd, xol_format_object)) read_coff(abfd);
    xol_close(abfd);
  }
  return 0;
}
