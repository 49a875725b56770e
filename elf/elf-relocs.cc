// Reading ELF relocation sections into canonical relocations, and the
// small relocation helpers every ELF back end shares.
//
// A section's relocations live in SHT_REL sections (r_offset, r_info; the
// addend sits in the field being relocated) or SHT_RELA sections (with an
// explicit r_addend); r_info packs the symbol index with the type (the
// index in the high 32 bits and the type in the low 32 for ELFCLASS64, the
// index in the high 24 bits and the type in the low 8 for ELFCLASS32).  A
// section read from a file may have both kinds; its canonical relocations
// are then the REL entries followed by the RELA entries.  Dynamic
// relocation sections (whose sh_link is the dynamic symbol table) stand
// on their own and are read through their own header.
//
// The back end's info_to_howto hook turns an entry's type into a howto.
// Symbol indices count from the null entry, which the canonical symbol
// array leaves out: index i is element i - 1, and index 0 means the
// absolute section's symbol.
#include <cstdlib>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"

namespace xol_elf {
namespace {

// One relocation section read whole, with its entry layout.
struct RelocSection {
  const elf_internal_shdr *hdr = nullptr;
  View data;
  uint64_t count = 0;
  bool rela = false;
};

// Checks the entry size of HDR (the class's REL or RELA size) and reads the
// section; false with bad value for any other entry size.
bool read_reloc_section(xol *abfd, const elf_internal_shdr *hdr, RelocSection *out) {
  const elf_size_info *si = backend(abfd)->size_info;
  out->hdr = hdr;
  if (hdr->sh_entsize == si->sizeof_rela)
    out->rela = true;
  else if (hdr->sh_entsize != si->sizeof_rel) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  out->count = hdr->sh_size / hdr->sh_entsize;
  if (out->count == 0) return true;
  out->data = View::read(abfd, hdr->sh_offset, out->count * hdr->sh_entsize);
  return static_cast<bool>(out->data);
}

uint64_t entries(const elf_internal_shdr *hdr) {
  return hdr == nullptr || hdr->sh_entsize == 0 ? 0 : hdr->sh_size / hdr->sh_entsize;
}

bool convert(xol *abfd, xol_section *asect, const RelocSection &rs, xol_reloc *relents,
             xol_symbol **symbols, bool dynamic) {
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  uint64_t symcount = dynamic ? abfd->dynamic_symbol_count : abfd->symbol_count;
  if (symbols == nullptr) symcount = 0;
  bool rebase = !dynamic && (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0;
  for (uint64_t i = 0; i < rs.count; i++) {
    const unsigned char *p = rs.data.data() + i * rs.hdr->sh_entsize;
    elf_internal_rela rela;
    if (rs.rela)
      si->swap_reloca_in(abfd, p, &rela);
    else
      si->swap_reloc_in(abfd, p, &rela);
    xol_reloc *r = &relents[i];
    r->offset = rebase ? rela.r_offset - asect->vma : rela.r_offset;
    uint64_t symndx =
        si->elf_class == ELF_CLASS64 ? elf64_r_sym(rela.r_info) : elf32_r_sym(rela.r_info);
    if (symndx == 0) {
      r->symbol = xol_abs_section_ptr->symbol_slot;
    } else if (symndx > symcount) {
      xol_core::report("%s(%s): relocation %d has invalid symbol index %ld", abfd->filename,
                       asect->name, static_cast<int>(i), static_cast<long>(symndx));
      r->symbol = xol_abs_section_ptr->symbol_slot;
    } else {
      r->symbol = &symbols[symndx - 1];
    }
    r->addend = static_cast<xol_vma>(rela.r_addend);
    r->howto = nullptr;
    bool (*to_howto)(xol *, xol_reloc *, elf_internal_rela *) = nullptr;
    if (rs.rela && be->elf_info_to_howto != nullptr)
      to_howto = be->elf_info_to_howto;
    else
      to_howto =
          be->elf_info_to_howto_rel != nullptr ? be->elf_info_to_howto_rel : be->elf_info_to_howto;
    if (to_howto != nullptr && !to_howto(abfd, r, &rela)) return false;
  }
  return true;
}

bool slurp_reloc_table(xol *abfd, xol_section *asect, xol_symbol **symbols, bool dynamic) {
  if (asect->relocs != nullptr) return true;
  elf_section_data *d = sdata(asect);
  RelocSection first, second;
  if (dynamic) {
    if (asect->size == 0) return true;
    if (!read_reloc_section(abfd, &d->this_hdr, &first)) return false;
  } else {
    if ((asect->flags & SECF_RELOCS) == 0 || asect->reloc_count == 0) return true;
    const elf_internal_shdr *rel = d->rel.hdr, *rela = d->rela.hdr;
    // The headers' own counts must add up to the section's count; the
    // array is sized from what is actually read.
    uint64_t total;
    if (add_overflows(entries(rel), entries(rela), &total) || total != asect->reloc_count) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    XOL_ASSERT(
        (rel != nullptr && static_cast<int64_t>(rel->sh_offset) == asect->reloc_file_offset) ||
        (rela != nullptr && static_cast<int64_t>(rela->sh_offset) == asect->reloc_file_offset));
    if (rel != nullptr && !read_reloc_section(abfd, rel, &first)) return false;
    if (rela != nullptr && !read_reloc_section(abfd, rela, &second)) return false;
  }

  uint64_t count = first.count + second.count;
  if (count == 0) return true;
  auto *relents = static_cast<xol_reloc *>(xol_alloc2(abfd, count, sizeof(xol_reloc)));
  if (relents == nullptr) return false;
  if (first.count != 0 && !convert(abfd, asect, first, relents, symbols, dynamic)) return false;
  if (second.count != 0 && !convert(abfd, asect, second, relents + first.count, symbols, dynamic))
    return false;
  asect->relocs = relents;
  if (dynamic) asect->reloc_count = static_cast<unsigned>(count);
  return true;
}

// The relocation sections that apply to the dynamic symbol table.
bool is_dynamic_reloc_section(const elf_file_data *t, const xol_section *s) {
  const elf_section_data *d = sdata(s);
  if (d == nullptr || d->this_hdr.sh_link != t->dynsymtab_section) return false;
  return d->this_hdr.sh_type == ELF_SHT_REL || d->this_hdr.sh_type == ELF_SHT_RELA;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

bool xol_elf64_slurp_reloc_table(xol *abfd, xol_section *asect, xol_symbol **symbols,
                                 bool dynamic) {
  return slurp_reloc_table(abfd, asect, symbols, dynamic);
}

bool xol_elf32_slurp_reloc_table(xol *abfd, xol_section *asect, xol_symbol **symbols,
                                 bool dynamic) {
  return slurp_reloc_table(abfd, asect, symbols, dynamic);
}

int64_t _xol_elf_get_reloc_upper_bound(xol *abfd, xol_section *asect) {
  // As for symbols: relocation tables larger than the file are refused
  // before their count sizes the caller's array.
  const elf_section_data *d = sdata(asect);
  int64_t fsize = file_size(abfd);
  if (d != nullptr && fsize >= 0 &&
      ((d->rel.hdr != nullptr && d->rel.hdr->sh_size > static_cast<uint64_t>(fsize)) ||
       (d->rela.hdr != nullptr && d->rela.hdr->sh_size > static_cast<uint64_t>(fsize)))) {
    xol_set_error(xol_error_file_truncated);
    return -1;
  }
  return (static_cast<int64_t>(asect->reloc_count) + 1) * 8;
}

int64_t _xol_elf_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relptr,
                                    xol_symbol **symbols) {
  const elf_size_info *si = backend(abfd)->size_info;
  if (!si->slurp_reloc_table(abfd, section, symbols, false)) return -1;
  xol_reloc *tblptr = section->relocs;
  unsigned i = 0;
  if (tblptr != nullptr)
    for (; i < section->reloc_count; i++) relptr[i] = &tblptr[i];
  relptr[i] = nullptr;
  return i;
}

int64_t _xol_elf_get_dynamic_reloc_upper_bound(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  if (t->dynsymtab_section == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  uint64_t total = 8;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(t, s)) continue;
    const elf_internal_shdr &h = sdata(s)->this_hdr;
    int64_t fsize = file_size(abfd);
    if (fsize >= 0 && h.sh_size > static_cast<uint64_t>(fsize)) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
    uint64_t n = entries(&h), bytes;
    if (mul_overflows(n, 8, &bytes) || add_overflows(total, bytes, &total) || total > INT64_MAX) {
      xol_set_error(xol_error_file_too_big);
      return -1;
    }
  }
  return static_cast<int64_t>(total);
}

int64_t _xol_elf_canonicalize_dynamic_reloc(xol *abfd, xol_reloc **storage, xol_symbol **syms) {
  elf_file_data *t = tdata(abfd);
  if (t->dynsymtab_section == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  const elf_size_info *si = backend(abfd)->size_info;
  int64_t ret = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (!is_dynamic_reloc_section(t, s)) continue;
    if (!si->slurp_reloc_table(abfd, s, syms, true)) return -1;
    if (s->relocs == nullptr) continue;
    // Bounded by the count the upper bound was computed from.
    uint64_t n = entries(&sdata(s)->this_hdr);
    if (n > s->reloc_count) n = s->reloc_count;
    for (uint64_t i = 0; i < n; i++) *storage++ = &s->relocs[i];
    ret += static_cast<int64_t>(n);
  }
  *storage = nullptr;
  return ret;
}

elf_internal_shdr *_xol_elf_single_rel_hdr(xol_section *sec) {
  elf_section_data *d = sdata(sec);
  return d->rel.hdr != nullptr ? d->rel.hdr : d->rela.hdr;
}

xol_reloc_status xol_elf_generic_reloc(xol *, xol_reloc *reloc_entry, xol_symbol *symbol, void *,
                                       xol_section *input_section, xol *output_xol, char **) {
  if (output_xol != nullptr && (symbol->flags & SYMF_SECTION_SYM) == 0 &&
      (!reloc_entry->howto->partial_inplace || reloc_entry->addend == 0)) {
    reloc_entry->offset += input_section->output_offset;
    return xol_reloc_status_ok;
  }
  return xol_reloc_status_continue;
}

xol_reloc_status _xol_elf_rel_vtable_reloc_fn(xol *, xol_reloc *, xol_symbol *, void *,
                                              xol_section *, xol *, char **) {
  return xol_reloc_status_ok;
}

bool _xol_elf_no_info_to_howto(xol *, xol_reloc *, elf_internal_rela *) { XOL_ABORT(); }

int _xol_elf_reloc_type_class(const elf_internal_rela *) { return 0; }

}  // extern "C"
