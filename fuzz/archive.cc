// Fuzz target for archive reading: recognise the input as an archive with
// the generic archive slots, then walk its members, their contents and
// status, the symbol map and the members it names; the first members are
// also recognised as objects and their sections, symbols and relocations
// read.  Bit 0 of the last byte picks the map reader: the generic one
// ("/" and "/SYM64/" maps) or the BSD one that also knows the two-level
// "/" map, with the BSD flavour's other slots.
#include <cstdint>
#include <cstring>

#include <xol/xol.h>

#include "core/archive-internal.h"
#include "fuzz/walk.h"

namespace {

xol_target make_target(bool bsd) {
  xol_target t = xol_elf64_x86_64_vec;
  xol_ar::set_generic_archive_slots(t, bsd);
  if (bsd) t.slurp_armap = xol_slurp_bsd_armap_f2;
  t.close_and_cleanup = _xol_archive_close_and_cleanup;
  return t;
}

const xol_target targets[2] = {make_target(false), make_target(true)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.a");
  if (abfd == nullptr) return 0;
  const xol_target &target = targets[size > 0 ? data[size - 1] & 1 : 0];
  abfd->target = &target;
  abfd->target_defaulted = 0;
  // Thin archives name files of the host; they are not walked here.
  if (xol_check_format(abfd, xol_format_archive) && abfd->target == &target &&
      !abfd->thin_archive) {
    xol *prev = nullptr;
    char buf[512];
    for (int i = 0; i < 4096; ++i) {
      xol *m = xol_openr_next_archived_file(abfd, prev);
      if (m == nullptr) break;
      struct stat st;
      xol_generic_stat_arch_elt(m, &st);
      if (xol_seek(m, 0, SEEK_SET) == 0)
        while (xol_bread(buf, sizeof buf, m) > 0) {}
      if (i < 16 && xol_check_format(m, xol_format_object)) xol_fuzz::read_object(m, size);
      prev = m;
    }
    xol_archive_symbol *e = nullptr;
    int visited = 0;
    for (uint64_t i = xol_get_next_mapent(abfd, UINT64_MAX, &e); i != UINT64_MAX && visited < 4096;
         i = xol_get_next_mapent(abfd, i, &e), ++visited) {
      (void)strlen(e->name);
      _xol_generic_get_elt_at_index(abfd, i);
    }
  }
  xol_close(abfd);
  return 0;
}
