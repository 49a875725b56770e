// Section relocation of the i386 family.  i386 objects carry REL
// relocations: the addend of each relocation is the relocated field's
// present contents, so the value is applied with addend 0 and the generic
// engine adds it to the field.  References to local symbols of merged
// sections (and, in relocatable links, of sections placed at a non-zero
// offset) carry their addend in the field too, so it is read, moved to the
// symbol's new place and written back before anything else.
//
// This pass resolves the absolute, pc-relative and call relocations, the
// GOT-relative ones against a .got.plt and its words, the local-exec TLS
// forms and the transitions of the other TLS forms to local exec in an
// executable.  Whatever the input holds, a relocation that needs a GOT
// word, a PLT entry or a dynamic relocation this link did not make is
// refused with a message naming the input, section and symbol.
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;

namespace {

const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(i386_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

bool known_type(unsigned t) { return t <= 10 || (t >= 14 && t <= 23) || (t >= 32 && t <= 43); }

xol_vma sec_addr(const xol_section *s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

uint32_t get_field(const unsigned char *p, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

void put_field(unsigned char *p, unsigned n, uint32_t v) {
  for (unsigned i = 0; i < n; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool refuse(xol *input, xol_section *sec, const elf_internal_rela *rel, const char *name,
            const char *what) {
  xol_core::report("%B(%A+0x%lx): %s against symbol `%s' in an unsized link", input, sec,
                   static_cast<unsigned long>(rel->r_offset), what, name);
  xol_set_error(xol_error_bad_value);
  return false;
}

}  // namespace

namespace xol_x86 {

// Moves the in-place addend of a reference to local section symbol SYM of
// SYM_SEC to the referenced bytes' final place.  False when the field does not
// lie in the section.
bool i386_adjust_inplace_addend(xol *output, const xol_reloc_howto *howto, unsigned char *contents,
                                uint64_t size, uint64_t r_offset, elf_internal_sym *sym,
                                xol_section *sym_sec, bool relocatable) {
  unsigned n = static_cast<unsigned>(xol_get_reloc_size(howto));
  if (n != 1 && n != 2 && n != 4) return true;
  if (r_offset > size || n > size - r_offset) return false;
  unsigned char *where = contents + r_offset;
  uint32_t raw = get_field(where, n);
  int64_t addend = n == 4   ? int64_t{static_cast<int32_t>(raw)}
                   : n == 2 ? int64_t{static_cast<int16_t>(raw)}
                            : int64_t{static_cast<int8_t>(raw)};
  if (howto->pc_relative) addend += n;
  if (relocatable) {
    addend += static_cast<int64_t>(sym_sec->output_offset);
  } else {
    // The symbol's value keeps its place; the addend becomes the distance
    // from it to where the referenced bytes went (a merged section may
    // send them into another input's copy).
    xol_section *msec = sym_sec;
    xol_vma symbol_place = sec_addr(sym_sec) + sym->st_value;
    xol_vma moved = _xol_elf_rel_local_sym(output, sym, &msec, static_cast<xol_vma>(addend));
    addend = static_cast<int64_t>(moved + sec_addr(msec) - symbol_place);
  }
  if (howto->pc_relative) addend -= n;
  put_field(where, n, static_cast<uint32_t>(addend));
  return true;
}

}  // namespace xol_x86

extern "C" {

int elf_i386_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *sec,
                              unsigned char *contents, elf_internal_rela *relocs,
                              elf_internal_sym *local_syms, xol_section **local_sections) {
  if (!xol_elf::is_elf(input)) return 0;
  auto *htab = reinterpret_cast<elf_link_hash_table *>(info->hash);
  elf_file_data *td = xol_elf::tdata(input);
  elf_internal_shdr *symtab_hdr = &td->symtab_hdr;
  elf_link_hash_entry **sym_hashes = td->sym_hashes;
  const uint64_t size = sec->size;
  const uint64_t symcount =
      symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;

  elf_internal_rela *rel = relocs;
  elf_internal_rela *relend = relocs + sec->reloc_count;
  for (; rel < relend; rel++) {
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    if (r_type == R_386_GNU_VTINHERIT || r_type == R_386_GNU_VTENTRY) continue;
    if (r_type == R_386_GOT32X) r_type = R_386_GOT32;
    if (!known_type(r_type)) {
      xol_core::report("%B: unrecognized relocation (0x%x) in section `%A'", input, sec, r_type);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    const xol_reloc_howto *howto = elf_i386_rtype_to_howto(input, r_type);
    if (howto == nullptr) {
      xol_core::report("%B: unrecognized relocation (0x%x) in section `%A'", input, sec, r_type);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    uint64_t r_symndx = rel->r_info >> 8;
    if (r_symndx >= symcount && r_symndx != 0) {
      xol_core::report("%B: bad symbol index: %d", input, static_cast<int>(r_symndx));
      xol_set_error(xol_error_bad_value);
      return 0;
    }

    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *sym = nullptr;
    xol_section *sym_sec = nullptr;
    xol_vma relocation = 0;
    bool unresolved = false;
    uint64_t st_size = 0;

    if (r_symndx < symtab_hdr->sh_info) {
      sym = &local_syms[r_symndx];
      sym_sec = local_sections[r_symndx];
      st_size = sym->st_size;
      if (sym_sec != nullptr) {
        if ((sym->st_info & 0xf) == xol_elf::ELF_STT_SECTION &&
            ((sym_sec->flags & SECF_MERGE) != 0 ||
             (info->relocatable && sym_sec->output_offset != 0))) {
          if (!i386_adjust_inplace_addend(output, howto, contents, size, rel->r_offset, sym,
                                          sym_sec, info->relocatable)) {
            xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                             static_cast<unsigned long>(rel->r_offset), sym_sec->name,
                             int{xol_reloc_status_out_of_range});
            xol_set_error(xol_error_bad_value);
            return 0;
          }
        }
        relocation = _xol_elf_rela_local_sym(output, sym, &sym_sec, rel);
      } else {
        relocation = sym->st_value;
      }
      if (!info->relocatable && (sym->st_info & 0xf) == xol_elf::ELF_STT_GNU_IFUNC)
        return refuse(input, sec, rel, "", "local STT_GNU_IFUNC reference");
    } else {
      if (sym_hashes == nullptr) return 0;
      if (!resolve_global(info, input, sec, rel, sym_hashes[r_symndx - symtab_hdr->sh_info], &h,
                          &sym_sec, &relocation, &st_size, &unresolved))
        return 0;
    }

    // A symbol of a discarded section: the field is cleared.
    if (sym_sec != nullptr && sym_sec != xol_abs_section_ptr &&
        sym_sec->output_section == xol_abs_section_ptr &&
        sym_sec->info_kind != xol_section_info_kind_merge &&
        sym_sec->info_kind != xol_section_info_kind_just_symbols) {
      if (rel->r_offset <= size && uint64_t(xol_get_reloc_size(howto)) <= size - rel->r_offset)
        _xol_clear_contents(howto, input, sec, contents + rel->r_offset);
      rel->r_info = 0;
      continue;
    }
    if (info->relocatable) continue;

    auto symname = [&]() -> const char * {
      if (h != nullptr) return h->root.root.string;
      const char *n = sym != nullptr ? xol_elf_sym_name(input, symtab_hdr, sym, sym_sec) : nullptr;
      return n != nullptr ? n : "";
    };

    if (h != nullptr && h->type == xol_elf::ELF_STT_GNU_IFUNC && h->def_regular)
      return refuse(input, sec, rel, symname(), "STT_GNU_IFUNC reference without a PLT entry");

    // Whether the symbol's address is final in this output: a dynamic
    // symbol would need a dynamic relocation, a PLT entry or a GOT word,
    // none of which this link made.
    bool local_def = h == nullptr || h->dynindx == -1;
    xol_section *sgotplt = htab != nullptr ? htab->sgotplt : nullptr;

    switch (r_type) {
      case R_386_32:
      case R_386_PC32:
      case R_386_16:
      case R_386_PC16:
      case R_386_8:
      case R_386_PC8:
        if (!local_def || (info->shared && (sec->flags & SECF_ALLOC) != 0 && r_type == R_386_32))
          return refuse(input, sec, rel, symname(), "reference needing a dynamic relocation");
        break;
      case R_386_SIZE32: relocation = st_size; break;
      case R_386_PLT32:
        if (!local_def) return refuse(input, sec, rel, symname(), "call needing a PLT entry");
        break;
      case R_386_GOTOFF:
        if (sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
        relocation -= sec_addr(sgotplt);
        break;
      case R_386_GOTPC:
        if (sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
        relocation = sec_addr(sgotplt);
        unresolved = false;
        break;
      case R_386_TLS_LE_32:
      case R_386_TLS_LE:
        if (!info->executable)
          return refuse(input, sec, rel, symname(),
                        "local-exec TLS reference needing a dynamic relocation");
        relocation = i386_tpoff(info, relocation);
        if (r_type == R_386_TLS_LE)
          relocation = (0u - static_cast<uint32_t>(relocation)) & 0xffffffffu;
        break;
      case R_386_TLS_LDO_32:
        if (!info->executable || (sec->flags & SECF_CODE) == 0)
          relocation -= htab != nullptr && htab->tls_sec != nullptr ? htab->tls_sec->vma : 0;
        else
          relocation = (0u - static_cast<uint32_t>(i386_tpoff(info, relocation))) & 0xffffffffu;
        break;
      case R_386_TLS_IE:
      case R_386_TLS_GOTIE:
      case R_386_TLS_GD:
      case R_386_TLS_IE_32:
      case R_386_TLS_GOTDESC:
      case R_386_TLS_DESC_CALL:
      case R_386_TLS_LDM: {
        // Only the transitions to local exec of a symbol this executable
        // defines are made here; the others need GOT words.
        unsigned from = r_type;
        unsigned tls_type = local_def ? I386_TLS_IE : I386_TLS_UNKNOWN;
        I386TlsDecision d = i386_tls_decide(from, info->executable, h, tls_type, true);
        if (d.to != R_386_TLS_LE_32)
          return refuse(input, sec, rel, symname(), "TLS reference needing a GOT entry");
        unsigned call = 0;
        if (rel + 1 < relend && sym_hashes != nullptr) {
          uint64_t nsym = rel[1].r_info >> 8;
          if (nsym >= symtab_hdr->sh_info && nsym < symcount) {
            elf_link_hash_entry *nh = sym_hashes[nsym - symtab_hdr->sh_info];
            if (nh != nullptr && nh->root.root.string != nullptr &&
                std::strncmp(nh->root.root.string, "___tls_get_addr", 15) == 0)
              call = static_cast<unsigned>(rel[1].r_info & 0xff);
          }
        }
        bool skip_next = false;
        uint32_t t = static_cast<uint32_t>(i386_tpoff(info, relocation));
        if (!i386_tls_rewrite(std::span<uint8_t>(contents, size), rel->r_offset, from, d.to,
                              tls_type, call, t, 0, &skip_next)) {
          xol_core::report(
              "%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
              "`%A' failed",
              input, sec, reloc_name(from), reloc_name(d.to), symname(),
              static_cast<unsigned long>(rel->r_offset));
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        if (skip_next) rel++;
        continue;
      }
      case R_386_GOT32:
        return refuse(input, sec, rel, symname(), "GOT reference without a GOT entry");
      case R_386_NONE: continue;
      default: return refuse(input, sec, rel, symname(), "dynamic relocation type in an input");
    }

    if (unresolved &&
        _xol_elf_section_offset(output, info, sec, rel->r_offset) != static_cast<xol_vma>(-1)) {
      xol_core::report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'", input, sec,
                       static_cast<unsigned long>(rel->r_offset), howto->name, symname());
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    xol_reloc_status st =
        _xol_final_link_relocate(howto, input, sec, contents, rel->r_offset, relocation, 0);
    if (st == xol_reloc_status_ok) continue;
    const char *n = symname();
    if (*n == '\0' && sym_sec != nullptr) n = sym_sec->name;
    if (st == xol_reloc_status_overflow && info->callbacks != nullptr &&
        info->callbacks->reloc_overflow != nullptr) {
      if (info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, n, howto->name,
                                          0, input, sec, rel->r_offset))
        continue;
    } else {
      xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                       static_cast<unsigned long>(rel->r_offset), n, int{st});
    }
    xol_set_error(xol_error_bad_value);
    return 0;
  }
  return 1;
}

}  // extern "C"
