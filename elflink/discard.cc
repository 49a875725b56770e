// The two passes the client runs over the inputs before laying out the
// output: merging the SHF_MERGE sections (core/link/merge.cc does the
// work) and discarding the stabs and frame records that describe code
// not in the output.  Both editors ask, for a relocation of the record,
// whether its symbol lies in a discarded section; the relocation cookie
// walks a section's relocations in offset order for them.
#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/merge.h>
#include <xol/section.h>

#include "elflink/eh-frame.h"
#include "elflink/elflink.h"
#include "elflink/final-link.h"

namespace xol_elflink {
namespace {

using xol_elf::backend;
using xol_elf::sdata;
using xol_elf::tdata;

// A section whose contents do not go to the output.
bool discarded(const xol_section *sec) {
  return sec != nullptr && !xol_is_abs_section(sec) && sec->output_section != nullptr &&
         xol_is_abs_section(sec->output_section) &&
         sec->info_kind != xol_section_info_kind_merge &&
         sec->info_kind != xol_section_info_kind_just_symbols;
}

uint64_t symbol_count(xol *abfd) {
  const elf_size_info *si = backend(abfd)->size_info;
  const elf_internal_shdr &h = tdata(abfd)->symtab_hdr;
  return si->sizeof_sym != 0 ? h.sh_size / si->sizeof_sym : 0;
}

// The cookie's view of ABFD's symbols: the local ones read, the global
// ones through the symbol hashes.  This is the set-up that section
// garbage collection shares with the editors.
struct Cookie {
  elf_reloc_scan scan{};
  bool own_syms = false;
  uint64_t symcount = 0;

  bool open(xol_link_info *info, xol *abfd) {
    elf_file_data *td = tdata(abfd);
    scan.file = abfd;
    scan.sym_hashes = td->sym_hashes;
    scan.bad_symtab = td->bad_symtab != 0;
    scan.symbol_shift = backend(abfd)->size_info->elf_class == ELF_CLASS64 ? 32 : 8;
    symcount = symbol_count(abfd);
    elf_internal_shdr *hdr = &td->symtab_hdr;
    if (scan.bad_symtab) {
      scan.local_count = symcount;
      scan.first_global = 0;
    } else {
      // A first-global index past the table would make the global count
      // wrap: such a table is refused.
      if (hdr->sh_info > symcount) {
        xol_set_error(xol_error_bad_value);
        einfo(info, "%P%X: can not read symbols: %E\n");
        return false;
      }
      scan.local_count = scan.first_global = hdr->sh_info;
    }
    if (scan.local_count == 0) return true;
    if (hdr->contents != nullptr) {
      scan.local_syms = reinterpret_cast<elf_internal_sym *>(hdr->contents);
      return true;
    }
    scan.local_syms =
        xol_elf_get_elf_syms(abfd, hdr, scan.local_count, 0, nullptr, nullptr, nullptr);
    if (scan.local_syms == nullptr) {
      einfo(info, "%P%X: can not read symbols: %E\n");
      return false;
    }
    own_syms = true;
    return true;
  }

  ~Cookie() {
    release_relocs();
    if (own_syms) std::free(scan.local_syms);
  }

  // The relocations of SEC in the cookie; false when they cannot be read.
  bool read_relocs(xol *abfd, xol_section *sec) {
    release_relocs();
    elf_section_data *d = sdata(sec);
    if (d == nullptr || (sec->flags & SECF_RELOCS) == 0 || sec->reloc_count == 0) return true;
    elf_internal_rela *rels = _xol_elf_link_read_relocs(abfd, sec, nullptr, nullptr, false);
    if (rels == nullptr) return false;
    if (rels != d->relocs) own_rels_ = rels;
    scan.first_rel = scan.current_rel = rels;
    scan.end_rel =
        rels + uint64_t{sec->reloc_count} * backend(abfd)->size_info->int_rels_per_ext_rel;
    return true;
  }

  void release_relocs() {
    std::free(own_rels_);
    own_rels_ = nullptr;
    scan.first_rel = scan.current_rel = scan.end_rel = nullptr;
  }

 private:
  elf_internal_rela *own_rels_ = nullptr;
};

bool placed(const xol_section *sec) {
  return sec->output_section != nullptr && !xol_is_abs_section(sec->output_section);
}

xol_section *next_named(xol_section *s, const char *name) {
  for (s = s->next; s != nullptr; s = s->next)
    if (std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// The first frame section of an input that the output keeps.
xol_section *first_frame_section(xol *abfd) {
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (std::strcmp(s->name, ".eh_frame") == 0 && s->size != 0 && placed(s)) return s;
  return nullptr;
}

void merge_removed(xol *, xol_section *sec) {
  XOL_ASSERT(sec->info_kind == xol_section_info_kind_merge);
  sec->info_kind = xol_section_info_kind_none;
}

}  // namespace
}  // namespace xol_elflink

using namespace xol_elflink;

extern "C" {

bool xol_elf_reloc_symbol_deleted_p(xol_vma offset, void *cookie) {
  auto *c = static_cast<elf_reloc_scan *>(cookie);
  if (c->bad_symtab) c->current_rel = c->first_rel;
  for (; c->current_rel < c->end_rel; ++c->current_rel) {
    const elf_internal_rela *r = c->current_rel;
    if (r->r_offset > offset) return false;
    if (r->r_offset != offset) continue;
    uint64_t index = r->r_info >> c->symbol_shift;
    if (index == 0) return true;
    bool local = index < c->local_count && c->local_syms != nullptr &&
                 (c->local_syms[index].st_info >> 4) == 0;
    if (!local) {
      if (c->sym_hashes == nullptr || index < c->first_global) return false;
      elf_link_hash_entry *h = follow(c->sym_hashes[index - c->first_global]);
      return h != nullptr && is_defined(h) && discarded(h->root.section);
    }
    return discarded(xol_section_from_elf_index(c->file, c->local_syms[index].st_shndx));
  }
  return false;
}

bool xol_elf_discard_info(xol *output, xol_link_info *info) {
  if (info->traditional_format || elf_table(info) == nullptr) return false;
  bool changed = false;
  _xol_elf_begin_eh_frame_parsing(info);
  for (xol *abfd = info->inputs; abfd != nullptr; abfd = abfd->next_link_input) {
    if (!xol_elf::is_elf(abfd) || (abfd->flags & FILEF_DYNAMIC) != 0) continue;
    xol_section *eh = info->relocatable ? nullptr : first_frame_section(abfd);
    xol_section *stab = xol_get_section_by_name(abfd, ".stab");
    if (stab != nullptr &&
        (stab->size == 0 || !placed(stab) || stab->info_kind != xol_section_info_kind_stabs))
      stab = nullptr;
    const elf_backend_record *be = backend(abfd);
    if (eh == nullptr && stab == nullptr && be->discard_info == nullptr) continue;
    Cookie cookie;
    if (!cookie.open(info, abfd)) return false;
    if (stab != nullptr && stab->reloc_count != 0 && sdata(stab) != nullptr &&
        cookie.read_relocs(abfd, stab)) {
      if (_xol_discard_section_stabs(abfd, stab, sdata(stab)->sec_info,
                                     xol_elf_reloc_symbol_deleted_p, &cookie.scan))
        changed = true;
      cookie.release_relocs();
    }
    for (xol_section *s = eh; s != nullptr; s = next_named(s, ".eh_frame")) {
      if (!cookie.read_relocs(abfd, s)) break;
      _xol_elf_parse_eh_frame(abfd, info, s, &cookie.scan);
      if (_xol_elf_discard_section_eh_frame(abfd, info, s, xol_elf_reloc_symbol_deleted_p,
                                            &cookie.scan))
        changed = true;
      cookie.release_relocs();
    }
    if (be->discard_info != nullptr && be->discard_info(abfd, &cookie.scan, info)) changed = true;
  }
  _xol_elf_end_eh_frame_parsing(info);
  if (info->eh_frame_hdr && !info->relocatable &&
      _xol_elf_discard_section_eh_frame_hdr(output, info))
    changed = true;
  return changed;
}

bool _xol_elf_merge_sections(xol *output, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  for (xol *abfd = info->inputs; abfd != nullptr; abfd = abfd->next_link_input) {
    if ((abfd->flags & FILEF_DYNAMIC) != 0 || !xol_elf::is_elf(abfd)) continue;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_MERGE) == 0 || !placed(s) || sdata(s) == nullptr) continue;
      if (!_xol_add_merge_section(abfd, &t->merge_info, s, &sdata(s)->sec_info)) return false;
      if (sdata(s)->sec_info != nullptr) s->info_kind = xol_section_info_kind_merge;
    }
  }
  if (t->merge_info != nullptr) _xol_merge_sections(output, info, t->merge_info, merge_removed);
  return true;
}

}  // extern "C"
