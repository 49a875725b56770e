// Symbol versions of dynamic objects.
//
// A dynamic object names its versions in two sections: ".gnu.version_d"
// (SHT_GNU_verdef) lists the versions it defines, ".gnu.version_r"
// (SHT_GNU_verneed) the versions it needs from other objects; ".gnu.version"
// (SHT_GNU_versym) gives one 16-bit version index per dynamic symbol (bit
// 15 marks a hidden, non-default version).  Both list sections are chains
// of fixed-size records linked by byte offsets relative to the record that
// holds them:
//
//   Verdef  (20 bytes) -vd_aux->  Verdaux (8 bytes)  -vda_next-> Verdaux ...
//     | vd_next
//   Verneed (16 bytes) -vn_aux->  Vernaux (16 bytes) -vna_next-> Vernaux ...
//     | vn_next
//
// The reader turns them into the arrays of elf_internal_verdef (indexed by
// version index - 1) and elf_internal_verneed (in section order) kept in
// the file's ELF data.  Offsets come from the file, so every record is
// checked to lie whole inside its section before it is read, and the
// record counts (sh_info, vd_cnt, vn_cnt) are bounded by the number of
// records the section can hold before they size an allocation.
#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/error.h>

#include "elf/elf-internal.h"

namespace xol_elf {
namespace {

// A link field DELTA of the record at POS of SEC: it must not point past
// the end of the section, even where no record follows.
bool link_ok(const View &sec, uint64_t pos, uint64_t delta) { return delta <= sec.size() - pos; }

// Moves POS by DELTA to the start of the next record R of SEC.
template <typename R>
bool advance(const View &sec, uint64_t *pos, uint64_t delta) {
  uint64_t next;
  if (add_overflows(*pos, delta, &next) || sec.at<R>(next) == nullptr) return false;
  *pos = next;
  return true;
}

// The smallest version record (a Verdaux), the unit of the record budget.
constexpr uint64_t kSmallestRecord = ELF_SIZEOF_VERDAUX;

// A malformed record or a missing name: the read fails with bad value.
bool bad() {
  xol_set_error(xol_error_bad_value);
  return false;
}

bool read_needs(xol *abfd, elf_file_data *t, unsigned *max_other) {
  const elf_internal_shdr &hdr = t->dynverref_hdr;
  if (hdr.sh_info == 0) return true;
  // Each need takes at least one 16-byte record of the section.
  if (hdr.sh_size < ELF_SIZEOF_VERNEED || hdr.sh_info > hdr.sh_size / ELF_SIZEOF_VERNEED) {
    return bad();
  }
  // Read the section first: its size is then known to be held by the
  // file, and the count checked against it cannot size a huge allocation.
  View sec = View::read(abfd, hdr.sh_offset, hdr.sh_size);
  if (!sec) return false;
  auto *refs = static_cast<elf_internal_verneed *>(
      xol_zalloc2(abfd, hdr.sh_info, sizeof(elf_internal_verneed)));
  if (refs == nullptr) return false;
  t->verref = refs;
  t->verref_count = hdr.sh_info;

  uint64_t pos = 0;
  // Records may share bytes (linkers point several records at one
  // auxiliary record), so a record needs no bytes of its own; but the
  // number of records, counted together, stays within what the section
  // could hold of the smallest record, or a small section whose records
  // all stand on one record could claim millions of them.
  uint64_t records = hdr.sh_info;
  for (uint32_t i = 0; i < hdr.sh_info; i++) {
    elf_internal_verneed *vn = &refs[i];
    const Verneed *r = sec.at<Verneed>(pos);
    if (r == nullptr) return bad();
    swap_in(kVerneedFields<>, *r, vn, big_endian(abfd));
    vn->vn_owner = abfd;
    vn->vn_filename =
        xol_elf_string_from_elf_section(abfd, hdr.sh_link, static_cast<unsigned>(vn->vn_file));
    if (vn->vn_filename == nullptr) return bad();
    records += vn->vn_cnt;
    if (records > hdr.sh_size / kSmallestRecord) return bad();
    if (vn->vn_cnt != 0) {
      vn->vn_auxptr = static_cast<elf_internal_vernaux *>(
          xol_zalloc2(abfd, vn->vn_cnt, sizeof(elf_internal_vernaux)));
      if (vn->vn_auxptr == nullptr) return false;
    }
    uint64_t apos = pos;
    for (unsigned j = 0; j < vn->vn_cnt; j++) {
      uint64_t delta = j == 0 ? vn->vn_aux : vn->vn_auxptr[j - 1].vna_next;
      if (!advance<Vernaux>(sec, &apos, delta)) return bad();
      elf_internal_vernaux *a = &vn->vn_auxptr[j];
      const Vernaux *aux = sec.at<Vernaux>(apos);
      if (aux == nullptr) return bad();
      swap_in(kVernauxFields<>, *aux, a, big_endian(abfd));
      a->vna_nodename =
          xol_elf_string_from_elf_section(abfd, hdr.sh_link, static_cast<unsigned>(a->vna_name));
      if (a->vna_nodename == nullptr) return bad();
      if (a->vna_other > *max_other) *max_other = a->vna_other;
      a->vna_nextptr = j + 1 < vn->vn_cnt ? &vn->vn_auxptr[j + 1] : nullptr;
      if (!link_ok(sec, apos, a->vna_next)) return bad();
    }
    vn->vn_nextref = i + 1 < hdr.sh_info ? &refs[i + 1] : nullptr;
    if (!link_ok(sec, pos, vn->vn_next)) return bad();
    if (i + 1 < hdr.sh_info && !advance<Verneed>(sec, &pos, vn->vn_next)) return bad();
  }
  return true;
}

bool read_definitions(xol *abfd, elf_file_data *t, bool default_imported, unsigned max_other) {
  const elf_internal_shdr &hdr = t->dynverdef_hdr;
  View sec = View::read(abfd, hdr.sh_offset, hdr.sh_size);
  if (!sec) return false;

  // First pass: every record in bounds, and the largest version index.
  unsigned max_index = 0;
  if (hdr.sh_info != 0) {
    if (hdr.sh_size < ELF_SIZEOF_VERDEF || hdr.sh_info > hdr.sh_size / ELF_SIZEOF_VERDEF) {
      return bad();
    }
    uint64_t pos = 0;
    for (uint32_t i = 0; i < hdr.sh_info; i++) {
      elf_internal_verdef vd{};
      const Verdef *r = sec.at<Verdef>(pos);
      if (r == nullptr) return bad();
      swap_in(kVerdefFields<>, *r, &vd, big_endian(abfd));
      unsigned index = vd.vd_ndx & ELF_VERSYM_VERSION;
      if (index > max_index) max_index = index;
      if (!link_ok(sec, pos, vd.vd_next)) return bad();
      if (i + 1 < hdr.sh_info && !advance<Verdef>(sec, &pos, vd.vd_next)) { return bad(); }
    }
  }

  unsigned count = max_index;
  if (default_imported) count = (max_index > max_other ? max_index : max_other) + 1;
  if (count != 0) {
    t->verdef =
        static_cast<elf_internal_verdef *>(xol_zalloc2(abfd, count, sizeof(elf_internal_verdef)));
    if (t->verdef == nullptr) return false;
  }
  t->verdef_count = count;

  // Second pass: each definition into the entry of its index.  As for the
  // needs, the number of definitions and auxiliary records together is
  // bounded by the section size.
  uint64_t pos = 0;
  uint64_t records = hdr.sh_info;
  for (uint32_t i = 0; i < hdr.sh_info; i++) {
    elf_internal_verdef vd{};
    const Verdef *r = sec.at<Verdef>(pos);
    if (r == nullptr) return bad();
    swap_in(kVerdefFields<>, *r, &vd, big_endian(abfd));
    unsigned index = vd.vd_ndx & ELF_VERSYM_VERSION;
    if (index == 0) { return bad(); }
    elf_internal_verdef *d = &t->verdef[index - 1];
    *d = vd;
    d->vd_owner = abfd;
    records += d->vd_cnt;
    if (records > hdr.sh_size / kSmallestRecord) return bad();
    if (d->vd_cnt != 0) {
      d->vd_auxptr = static_cast<elf_internal_verdaux *>(
          xol_zalloc2(abfd, d->vd_cnt, sizeof(elf_internal_verdaux)));
      if (d->vd_auxptr == nullptr) return false;
    }
    uint64_t apos = pos;
    for (unsigned j = 0; j < d->vd_cnt; j++) {
      uint64_t delta = j == 0 ? d->vd_aux : d->vd_auxptr[j - 1].vda_next;
      if (!advance<Verdaux>(sec, &apos, delta)) return bad();
      elf_internal_verdaux *a = &d->vd_auxptr[j];
      const Verdaux *aux = sec.at<Verdaux>(apos);
      if (aux == nullptr) return bad();
      swap_in(kVerdauxFields<>, *aux, a, big_endian(abfd));
      a->vda_nodename =
          xol_elf_string_from_elf_section(abfd, hdr.sh_link, static_cast<unsigned>(a->vda_name));
      if (a->vda_nodename == nullptr) return bad();
      a->vda_nextptr = j + 1 < d->vd_cnt ? &d->vd_auxptr[j + 1] : nullptr;
      if (!link_ok(sec, apos, a->vda_next)) return bad();
    }
    d->vd_nodename = d->vd_cnt != 0 ? d->vd_auxptr[0].vda_nodename : "";
    d->vd_nextdef = i + 1 < hdr.sh_info && index < count ? &t->verdef[index] : nullptr;
    if (i + 1 < hdr.sh_info && !advance<Verdef>(sec, &pos, vd.vd_next)) return bad();
  }
  return true;
}

// The default version of a library without version definitions of its own
// (or with fewer than it needs): the last entry, named by the soname.
bool make_default_version(xol *abfd, elf_file_data *t, unsigned max_other) {
  if (t->verdef == nullptr) {
    unsigned count = max_other + 1;
    if (count < 3) count = 3;
    t->verdef =
        static_cast<elf_internal_verdef *>(xol_zalloc2(abfd, count, sizeof(elf_internal_verdef)));
    if (t->verdef == nullptr) return false;
    t->verdef_count = count;
  }
  const char *soname = t->dt_name;
  if (soname == nullptr) return bad();
  elf_internal_verdef *d = &t->verdef[t->verdef_count - 1];
  d->vd_version = 1;
  d->vd_flags = 0;
  d->vd_ndx = static_cast<uint16_t>(t->verdef_count);
  d->vd_cnt = 1;
  d->vd_owner = abfd;
  d->vd_nodename = soname;
  d->vd_nextdef = nullptr;
  d->vd_auxptr =
      static_cast<elf_internal_verdaux *>(xol_zalloc(abfd, sizeof(elf_internal_verdaux)));
  if (d->vd_auxptr == nullptr) return false;
  d->vd_auxptr->vda_nodename = soname;
  return true;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

void _xol_elf_swap_verdef_in(xol *abfd, const void *src, elf_internal_verdef *dst) {
  swap_in(kVerdefFields<>, src, dst, big_endian(abfd));
}
void _xol_elf_swap_verdef_out(xol *abfd, const elf_internal_verdef *src, void *dst) {
  swap_out(kVerdefFields<>, *src, dst, big_endian(abfd));
}
void _xol_elf_swap_verdaux_in(xol *abfd, const void *src, elf_internal_verdaux *dst) {
  swap_in(kVerdauxFields<>, src, dst, big_endian(abfd));
}
void _xol_elf_swap_verdaux_out(xol *abfd, const elf_internal_verdaux *src, void *dst) {
  swap_out(kVerdauxFields<>, *src, dst, big_endian(abfd));
}
void _xol_elf_swap_verneed_in(xol *abfd, const void *src, elf_internal_verneed *dst) {
  swap_in(kVerneedFields<>, src, dst, big_endian(abfd));
}
void _xol_elf_swap_verneed_out(xol *abfd, const elf_internal_verneed *src, void *dst) {
  swap_out(kVerneedFields<>, *src, dst, big_endian(abfd));
}
void _xol_elf_swap_vernaux_in(xol *abfd, const void *src, elf_internal_vernaux *dst) {
  swap_in(kVernauxFields<>, src, dst, big_endian(abfd));
}
void _xol_elf_swap_vernaux_out(xol *abfd, const elf_internal_vernaux *src, void *dst) {
  swap_out(kVernauxFields<>, *src, dst, big_endian(abfd));
}

void _xol_elf_swap_versym_in(xol *abfd, const void *src, elf_internal_versym *dst) {
  dst->vs_vers = xol_core::load<Versym>(src, big_endian(abfd));
}

void _xol_elf_swap_versym_out(xol *abfd, const elf_internal_versym *src, void *dst) {
  static_cast<Versym *>(dst)->set(src->vs_vers, big_endian(abfd));
}

bool _xol_elf_slurp_version_tables(xol *abfd, bool default_imported_symver) {
  elf_file_data *t = tdata(abfd);
  unsigned max_other = 0;

  if (t->dynverref_section != 0 && !read_needs(abfd, t, &max_other)) {
    t->verref = nullptr;
    t->verref_count = 0;
    return false;
  }

  if (t->dynverdef_section != 0) {
    if (!read_definitions(abfd, t, default_imported_symver, max_other)) {
      t->verdef = nullptr;
      t->verdef_count = 0;
      return false;
    }
    if (default_imported_symver && !make_default_version(abfd, t, max_other)) {
      t->verdef = nullptr;
      t->verdef_count = 0;
      return false;
    }
  } else if (default_imported_symver) {
    if (!make_default_version(abfd, t, max_other)) {
      t->verdef = nullptr;
      t->verdef_count = 0;
      return false;
    }
  }
  return true;
}

}  // extern "C"
