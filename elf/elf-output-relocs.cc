// ELF output: relocation sections.  The canonical relocations a client
// set on an output section become the entries of its REL or RELA section;
// each entry names its symbol by output index (elf-output-symbols.cc) and
// packs it with the howto's type into r_info (ELFCLASS64: index << 32 |
// type; ELFCLASS32: index << 8 | the type's low byte, so a 32-bit file can
// name at most 2^24 - 1 symbols).  Also the output relocation headers,
// the check of relocations whose symbols come from a file of another
// target, and the small offset and local-symbol helpers of the linker.
#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-output.h"
#include <xol/merge.h>

#include <cstring>

namespace xol_elf {
namespace {

template <typename C>
void write_relocs(xol *abfd, xol_section *sec, void *data) {
  bool *failed = static_cast<bool *>(data);
  if (*failed || !(sec->flags & SECF_RELOCS) || sec->reloc_count == 0 ||
      sec->output_relocs == nullptr)
    return;
  elf_section_data *d = sdata(sec);
  elf_internal_shdr *h = d->rela.hdr != nullptr ? d->rela.hdr : d->rel.hdr;
  if (h == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    *failed = true;
    return;
  }
  const elf_size_info *si = size_info(abfd);
  void (*swap_out)(xol *, const elf_internal_rela *, unsigned char *);
  if (h->sh_type == ELF_SHT_RELA)
    swap_out = si->swap_reloca_out;
  else if (h->sh_type == ELF_SHT_REL)
    swap_out = si->swap_reloc_out;
  else
    XOL_ABORT();
  uint64_t size;
  if (mul_overflows(sec->reloc_count, h->sh_entsize, &size)) {
    xol_set_error(xol_error_no_memory);
    *failed = true;
    return;
  }
  h->sh_size = size;
  h->contents = static_cast<unsigned char *>(xol_alloc(abfd, size));
  if (h->contents == nullptr) {
    *failed = true;
    return;
  }
  uint64_t addr_offset = (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) ? sec->vma : 0;
  const xol_symbol *last_sym = nullptr;
  int last_idx = 0;
  unsigned char *dst = h->contents;
  for (unsigned i = 0; i < sec->reloc_count; i++, dst += h->sh_entsize) {
    xol_reloc *r = sec->output_relocs[i];
    xol_symbol *sym = *r->symbol;
    int n;
    if (sym == last_sym) {
      n = last_idx;
    } else if (xol_is_abs_section(sym->section) && sym->value == 0) {
      n = 0;
    } else {
      last_sym = sym;
      n = _xol_elf_symbol_from_xol_symbol(abfd, r->symbol);
      if (n < 0) {
        *failed = true;
        return;
      }
      last_idx = n;
    }
    if (sym->owner != nullptr && sym->owner->target != abfd->target &&
        !_xol_elf_validate_reloc(abfd, r)) {
      *failed = true;
      return;
    }
    if (r->howto == nullptr) {
      xol_set_error(xol_error_bad_value);
      *failed = true;
      return;
    }
    if (static_cast<uint64_t>(n) > (~uint64_t{0} >> C::r_sym_shift) ||
        (C::arch_size == 32 && static_cast<uint64_t>(n) > 0xffffffu)) {
      // The 32-bit r_info has 24 bits for the symbol index.
      xol_core::report("%B: symbol index %d of a relocation in section `%A' does not fit r_info",
                       abfd, sec, n);
      xol_set_error(xol_error_bad_value);
      *failed = true;
      return;
    }
    elf_internal_rela src;
    src.r_offset = r->offset + addr_offset;
    src.r_info = C::arch_size == 64 ? elf64_r_info(static_cast<uint64_t>(n), r->howto->type)
                                    : elf32_r_info(static_cast<uint64_t>(n), r->howto->type);
    src.r_addend = static_cast<int64_t>(r->addend);
    swap_out(abfd, &src, dst);
  }
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

void xol_elf64_write_relocs(xol *abfd, xol_section *sec, void *data) {
  write_relocs<ElfClass64>(abfd, sec, data);
}
void xol_elf32_write_relocs(xol *abfd, xol_section *sec, void *data) {
  write_relocs<ElfClass32>(abfd, sec, data);
}

bool _xol_elf_validate_reloc(xol *abfd, xol_reloc *r) {
  xol_symbol *sym = *r->symbol;
  if (sym->owner == nullptr || sym->owner->target == abfd->target) return true;
  const xol_reloc_howto *old = r->howto;
  if (old == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  xol_reloc_code code = static_cast<xol_reloc_code>(0);
  if (!old->pc_relative) {
    switch (old->bitsize) {
      case 64: code = XOL_RELOC_64; break;
      case 32: code = XOL_RELOC_32; break;
      case 26: code = XOL_RELOC_26; break;
      case 16: code = XOL_RELOC_16; break;
      case 14: code = XOL_RELOC_14; break;
      case 8: code = XOL_RELOC_8; break;
      default: break;
    }
  } else {
    switch (old->bitsize) {
      case 64: code = XOL_RELOC_64_PCREL; break;
      case 32: code = XOL_RELOC_32_PCREL; break;
      case 24: code = XOL_RELOC_24_PCREL; break;
      case 16: code = XOL_RELOC_16_PCREL; break;
      case 12: code = XOL_RELOC_12_PCREL; break;
      case 8: code = XOL_RELOC_8_PCREL; break;
      default: break;
    }
  }
  const xol_reloc_howto *nh = code != 0 ? xol_reloc_type_lookup(abfd, code) : nullptr;
  if (nh == nullptr) {
    xol_core::report("%B: unsupported relocation type %s", abfd,
                     old->name != nullptr ? old->name : "");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (old->pc_relative && old->pcrel_offset != nh->pcrel_offset) {
    if (nh->pcrel_offset)
      r->addend += r->offset;
    else
      r->addend -= r->offset;
  }
  r->howto = nh;
  return true;
}

bool _xol_elf_init_reloc_shdr(xol *abfd, elf_reloc_data *rd, xol_section *sec, bool use_rela) {
  XOL_ASSERT(rd->hdr == nullptr);
  const elf_size_info *si = size_info(abfd);
  auto *h = static_cast<elf_internal_shdr *>(xol_zalloc(abfd, sizeof(elf_internal_shdr)));
  if (h == nullptr) return false;
  size_t len = std::strlen(sec->name);
  auto *name = static_cast<char *>(xol_alloc(abfd, len + 6));
  if (name == nullptr) return false;
  std::memcpy(name, use_rela ? ".rela" : ".rel", use_rela ? 5 : 4);
  std::memcpy(name + (use_rela ? 5 : 4), sec->name, len + 1);
  size_t idx = _xol_elf_strtab_add(odata(abfd)->shstrtab, name, false);
  if (idx == static_cast<size_t>(-1)) return false;
  h->sh_name = static_cast<uint32_t>(idx);
  h->sh_type = use_rela ? ELF_SHT_RELA : ELF_SHT_REL;
  h->sh_entsize = use_rela ? si->sizeof_rela : si->sizeof_rel;
  h->sh_addralign = uint64_t{1} << si->log_file_align;
  rd->hdr = h;
  return true;
}

xol_vma _xol_elf_rela_local_sym(xol *abfd, elf_internal_sym *sym, xol_section **psec,
                                elf_internal_rela *rel) {
  xol_section *sec = *psec;
  xol_section *out = sec->output_section;
  xol_vma relocation = (out != nullptr ? out->vma : 0) + sec->output_offset + sym->st_value;
  // A relocation against the section symbol of a merged section names a
  // place in the unmerged contents: the merge map gives the place of that
  // piece in the output, perhaps in the section that kept its copy, and
  // the addend becomes its distance from the section symbol's address.
  if ((sec->flags & SECF_MERGE) != 0 && (sym->st_info & 0xf) == xol_elf::ELF_STT_SECTION &&
      sec->info_kind == xol_section_info_kind_merge && sdata(sec) != nullptr) {
    xol_vma at = _xol_merged_section_offset(abfd, psec, sdata(sec)->sec_info,
                                            sym->st_value + static_cast<xol_vma>(rel->r_addend));
    if (*psec != sec) {
      // A section wholly taken over by another keeps a pointer to it for
      // the relocations an output keeps.
      if ((sec->flags & SECF_EXCLUDE) != 0) sec->kept_section = *psec;
      sec = *psec;
    }
    xol_section *kept_out = sec->output_section;
    rel->r_addend = static_cast<int64_t>(
        at - relocation + (kept_out != nullptr ? kept_out->vma : 0) + sec->output_offset);
  }
  return relocation;
}

xol_vma _xol_elf_rel_local_sym(xol *abfd, elf_internal_sym *sym, xol_section **psec,
                               xol_vma addend) {
  // The offset of the referenced bytes in their section: for a merged
  // section, where the merge map put them (perhaps in another input's
  // copy, which *PSEC then names).
  xol_section *sec = *psec;
  if (sec == nullptr || sec->info_kind != xol_section_info_kind_merge || sdata(sec) == nullptr)
    return sym->st_value + addend;
  return _xol_merged_section_offset(abfd, psec, sdata(sec)->sec_info, sym->st_value + addend);
}

xol_vma _xol_elf_section_offset(xol *abfd, xol_link_info *info, xol_section *sec, xol_vma offset) {
  switch (sec->info_kind) {
    case xol_section_info_kind_stabs:
      return sdata(sec) != nullptr ? _xol_stab_section_offset(sec, sdata(sec)->sec_info, offset)
                                   : offset;
    case xol_section_info_kind_eh_frame:
      return _xol_elf_eh_frame_section_offset(abfd, info, sec, offset);
    default:
      if (sec->flags & SECF_REVERSE_COPY)
        return sec->size - offset - size_info(abfd)->arch_size / 8;
      return offset;
  }
}

}  // extern "C"
