// Section relocation of the i386 family.  i386 objects carry REL
// relocations: the addend of each relocation is the relocated field's
// present contents, so the value is applied with addend 0 and the generic
// engine adds it to the field.  References to local symbols of merged
// sections (and, in relocatable links, of sections placed at a non-zero
// offset) carry their addend in the field too, so it is read, moved to the
// symbol's new place and written back before anything else.
//
// Dynamic relocations are REL records too: a RELATIVE, IRELATIVE or TLS
// record's addend is stored in the word it relocates, and a record against
// a symbol leaves the field's addend in place.  References go to the PLT
// and GOT that sizing laid out; GOT words that need no dynamic relocation
// are filled here, TLS sequences are rewritten after their check, and
// whatever the input holds, a relocation that finds no GOT, PLT or
// relocation space that sizing should have made is refused with a message
// naming the input, section and symbol.  GOT offsets carry a mark in their
// low bit once the word is written (GOT words are 4-byte aligned).
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;
using namespace xol_x86::x86_finish;

namespace {

// Names a relocation type for messages. An unknown type gives an empty string, not null, so the
// result can go straight to a %s.
const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(i386_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

// Gaps in the numbering (11 to 13, 24 to 31) and anything above 43 are refused. Passing here
// doesn't mean an input may use the type: those meant for dynamic records, such as RELATIVE (8),
// get through and are refused by the default case of the main switch.
bool known_type(unsigned t) { return t <= 10 || (t >= 14 && t <= 23) || (t >= 32 && t <= 43); }

// The value of a GOT or PLT offset that was never assigned. It is odd, so a test of the low mark
// bit alone would take it for a written word; code that reads an offset has to compare with kNone
// as well. The neighbouring value kNone - 1 is even and likewise names no word in .got.
constexpr uint64_t kNone = ~uint64_t{0};

// Tells whether the link's options bind a symbol to the output's own definition: with
// info->symbolic every symbol except a unique global one, with a dynamic list those not marked
// dynamic. It doesn't check that a definition exists, so callers test def_regular themselves.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info) {
  return !h->unique_global && (info->symbolic || (info->dynamic_list_in_use && !h->dynamic));
}

// Whether N bytes at OFF (low mark bit ignored) lie in S's contents.
bool word_fits(const xol_section *s, uint64_t off, uint64_t n = 4) {
  // Testing off <= size first keeps size - off from wrapping. With size 12, a 4-byte word at 8
  // fits (4 <= 4), also when marked as 9, while an 8-byte pair at 8 does not. An offset of kNone
  // stays huge after masking and fails.
  off &= ~uint64_t{1};
  return s != nullptr && s->contents != nullptr && off <= s->size && n <= s->size - off;
}

// ELF32 packing: the symbol index sits above the low 8 bits that hold the type, so symbol 5 with
// type 1 gives 0x501.
inline uint64_t r_info(uint64_t sym, unsigned type) { return sym << 8 | type; }

// Final address of a section's first byte. Without an output section just the output offset is
// returned.
xol_vma sec_addr(const xol_section *s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

// Reads N bytes (1, 2 or 4) in little-endian order whatever the host is: 78 56 34 12 gives
// 0x12345678. The result is not sign-extended; the caller does that.
uint32_t get_field(const unsigned char *p, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

// The counterpart of get_field. Bits above the N bytes are dropped silently, so no overflow is
// noticed here.
void put_field(unsigned char *p, unsigned n, uint32_t v) {
  for (unsigned i = 0; i < n; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reports, sets the error and returns false, which converts to the 0 that
// elf_i386_relocate_section returns on failure; that is why callers write `return refuse(...)`.
// NAME is printed with %s and must not be null.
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
  // Relocations whose field is not 1, 2 or 4 bytes wide have no addend to move and count as
  // success.
  unsigned n = static_cast<unsigned>(xol_get_reloc_size(howto));
  if (n != 1 && n != 2 && n != 4) return true;
  if (r_offset > size || n > size - r_offset) return false;
  unsigned char *where = contents + r_offset;
  uint32_t raw = get_field(where, n);
  // The field is signed at its own width: a one-byte 0xfc is -4, not 252. Without the extension
  // the sum passed to the merge lookup would name a far-off byte.
  int64_t addend = n == 4   ? int64_t{static_cast<int32_t>(raw)}
                   : n == 2 ? int64_t{static_cast<int16_t>(raw)}
                            : int64_t{static_cast<int8_t>(raw)};
  // A pc-relative field counts from its own end, so the stored addend is N less than the offset it
  // refers to: a 4-byte reference to offset 16 holds 12. N is added for the lookup and taken off
  // again before the write, otherwise the lookup would land in the wrong piece of a merged
  // section.
  if (howto->pc_relative) addend += n;
  if (relocatable) {
    // In a relocatable link the input's bytes now start output_offset into the output section.
    // With output_offset 0x40 an addend of 8 becomes 0x48.
    addend += static_cast<int64_t>(sym_sec->output_offset);
  } else {
    // The symbol's value keeps its place; the addend becomes the distance
    // from it to where the referenced bytes went (a merged section may
    // send them into another input's copy).
    xol_section *msec = sym_sec;
    // Taken from the original section before the lookup, which gets the address of MSEC and can
    // point it at another section. For a symbol at 0x1000 whose bytes went to offset 0x10 of a
    // section at 0x2000, the new addend is 0x10 + 0x2000 - 0x1000 = 0x1010, and adding the
    // symbol's 0x1000 later yields 0x2010.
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

// Applies SEC's relocations to CONTENTS and returns 1, or 0 on failure. Each pass resolves the
// symbol, turns RELOCATION into the value the type wants, then applies it at do_relocation. In the
// switches `break` leads to that common tail, while `continue` means the field is already final or
// must stay as it is. GOT marks, the descriptor counter and the dynamic relocation sections
// outlive the call, so what one section fills in, later sections reuse.
int elf_i386_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *sec,
                              unsigned char *contents, elf_internal_rela *relocs,
                              elf_internal_sym *local_syms, xol_section **local_sections) {
  if (!xol_elf::is_elf(input)) return 0;
  elf_i386_link_hash_table *htab = i386_table(info);
  // A relocatable link may come without an i386 hash table. HTAB is therefore dereferenced without
  // a check only after the loop has dealt with relocatable links.
  if (htab == nullptr && !info->relocatable) {
    xol_set_error(xol_error_wrong_format);
    return 0;
  }
  elf_file_data *td = xol_elf::tdata(input);
  elf_internal_shdr *symtab_hdr = &td->symtab_hdr;
  elf_link_hash_entry **sym_hashes = td->sym_hashes;
  // The contents as read: an edited section (frames) keeps its first size.
  const uint64_t size = sec->raw_size != 0 ? sec->raw_size : sec->size;
  // A zero entry size counts as an empty table, which avoids the division and makes every non-zero
  // symbol index fail the check below.
  const uint64_t symcount =
      symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  int64_t *local_got = local_got_refcounts(input);
  auto *xdata = reinterpret_cast<elf_x86_file_data *>(td);
  const elf_i386_arch_data *arch = i386_arch(output);
  const elf_i386_plt_layout *plt = arch->plt;
  // VxWorks: the TLS variables' table is relocated by its loader.
  const bool tls_vars = arch->is_vxworks && info->shared && sec->output_section != nullptr &&
                        sec->output_section->name != nullptr &&
                        std::strcmp(sec->output_section->name, ".tls_vars") == 0;

  // Has to happen before the loop, since the loop reads symbol values while resolving references.
  if (htab != nullptr && info->executable && htab->tls_module_base != nullptr)
    htab->tls_module_base->root.value = htab->elf.tls_size;

  elf_internal_rela *rel = relocs;
  elf_internal_rela *relend = relocs + sec->reloc_count;
  // REL also moves inside the loop: a TLS rewrite that covers the following call consumes that
  // call's relocation by advancing it.
  for (; rel < relend; rel++) {
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    // These two serve garbage collection of virtual tables and have no field to fill. Their
    // numbers lie outside known_type, so they must be skipped before that check.
    if (r_type == R_386_GNU_VTINHERIT || r_type == R_386_GNU_VTENTRY) continue;
    // Handled as a plain GOT load, with the instruction left as it is. Just the local copy of the
    // type changes; rel->r_info keeps the original.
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
    // Index 0 means "no symbol" and is let through even when the symbol table is empty.
    if (r_symndx >= symcount && r_symndx != 0) {
      xol_core::report("%B: bad symbol index: %d", input, static_cast<int>(r_symndx));
      xol_set_error(xol_error_bad_value);
      return 0;
    }

    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *sym = nullptr;
    xol_section *sym_sec = nullptr;
    xol_vma relocation = 0;
    // Set when resolve_global finds no value for the symbol. Each case that supplies a usable
    // value anyway, or leaves the work to the loader, has to clear it, or the tail reports the
    // relocation as unresolvable.
    bool unresolved = false;
    uint64_t st_size = 0;

    // ELF places local symbols before index sh_info. Global ones are looked up with sh_info
    // subtracted: with sh_info 5, symbol 7 is sym_hashes[2].
    if (r_symndx < symtab_hdr->sh_info) {
      sym = &local_syms[r_symndx];
      sym_sec = local_sections[r_symndx];
      st_size = sym->st_size;
      if (sym_sec != nullptr) {
        // Only a section symbol relies on the addend to pick the referenced bytes. The adjustment
        // comes before _xol_elf_rela_local_sym, which is handed the address of SYM_SEC, so that it
        // works from the input's own section.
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
      // A local indirect function gets a hash entry so that the code below can treat it like a
      // global one. Its value and section are copied in because the IRELATIVE case computes the
      // resolver's address from h->root.
      if (!info->relocatable && (sym->st_info & 0xf) == xol_elf::ELF_STT_GNU_IFUNC) {
        elf_i386_link_hash_entry *e = i386_get_local_sym_hash(htab, input, rel, false);
        if (e == nullptr) {
          const char *n = xol_elf_sym_name(input, symtab_hdr, sym, sym_sec);
          return refuse(input, sec, rel, n != nullptr ? n : "", "local STT_GNU_IFUNC reference");
        }
        h = &e->elf;
        h->root.value = sym->st_value;
        h->root.section = sym_sec;
      }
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
      // The field is cleared only if it lies inside the contents; a relocation beyond the end is
      // dropped without touching memory.
      if (rel->r_offset <= size && uint64_t(xol_get_reloc_size(howto)) <= size - rel->r_offset)
        _xol_clear_contents(howto, input, sec, contents + rel->r_offset);
      // Turns the record into type NONE against symbol 0, so that it no longer names the discarded
      // symbol. This comes before the exit for relocatable links and thus covers both kinds of
      // link.
      rel->r_info = 0;
      continue;
    }
    // A relocatable link needs nothing but the in-place addend moved. All code below can rely on
    // HTAB being non-null.
    if (info->relocatable) continue;

    // Captures by reference, so it describes the symbol as resolved at the time of the call. It
    // never returns null and can be passed straight to refuse and to the reports.
    auto symname = [&]() -> const char * {
      if (h != nullptr && h->root.root.string != nullptr) return h->root.root.string;
      if (h != nullptr && sym == nullptr) return "(local STT_GNU_IFUNC)";
      const char *n = sym != nullptr ? xol_elf_sym_name(input, symtab_hdr, sym, sym_sec) : nullptr;
      return n != nullptr ? n : "";
    };

    // Every field is checked before anything is written at or near it.
    uint64_t field = static_cast<uint64_t>(xol_get_reloc_size(howto));
    if (rel->r_offset > size || field > size - rel->r_offset) {
      xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                       static_cast<unsigned long>(rel->r_offset), symname(),
                       int{xol_reloc_status_out_of_range});
      xol_set_error(xol_error_bad_value);
      return 0;
    }

    bool field_done = false;  // the field is left as it is
    xol_section *sgotplt = htab->elf.sgotplt;

    // Indirect functions.
    if (h != nullptr && h->type == xol_elf::ELF_STT_GNU_IFUNC && h->def_regular) {
      if ((sec->flags & SECF_ALLOC) == 0 || h->plt.offset == kNone)
        return refuse(input, sec, rel, symname(), "STT_GNU_IFUNC reference without a PLT entry");
      // A link without .plt keeps the entries of indirect functions in .iplt; h->plt.offset counts
      // from whichever of the two is used.
      xol_section *base_plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
      if (base_plt == nullptr)
        return refuse(input, sec, rel, symname(), "STT_GNU_IFUNC reference without a PLT");
      // The symbol's own address is that of its resolver, so references are sent to the PLT entry
      // instead. The plain and pc-relative cases below use this value unchanged.
      relocation = sec_addr(base_plt) + h->plt.offset;
      switch (r_type) {
        case R_386_32:
          if (info->shared && h->non_got_ref) {
            // The results -1 and -2 mean that the field has no ordinary place in the output, so a
            // dynamic record would have no address to name.
            xol_vma off = _xol_elf_section_offset(output, info, sec, rel->r_offset);
            if (off == static_cast<xol_vma>(-1) || off == static_cast<xol_vma>(-2))
              return refuse(input, sec, rel, symname(), "STT_GNU_IFUNC pointer at a removed place");
            uint64_t where = off + sec_addr(sec);
            bool ok;
            // If the symbol can't be looked up at run time, or the output is an executable, the
            // loader is told to call the resolver. Otherwise the record names the dynamic symbol
            // and the field keeps its addend.
            if (h->dynindx == -1 || h->forced_local || info->executable) {
              // The resolver's address is the IRELATIVE record's addend.
              put32(contents + rel->r_offset, h->root.value + sec_addr(h->root.section));
              ok = append_rel(output, htab->elf.irelifunc, where, r_info(0, R_386_IRELATIVE));
            } else {
              ok = append_rel(output, htab->elf.irelifunc, where,
                              r_info(static_cast<uint64_t>(h->dynindx), R_386_32));
            }
            if (!ok)
              return refuse(input, sec, rel, symname(), "STT_GNU_IFUNC relocation without space");
            // The field is final. Going on to the tail would add the PLT address to the word just
            // prepared.
            continue;
          }
          break;
        case R_386_PC32:
        case R_386_PLT32: break;
        case R_386_GOT32: {
          // Relative to .got.plt, or without a .plt to the output section
          // of .igot.plt.
          xol_section *igot = htab->elf.igotplt;
          bool regular = htab->elf.splt != nullptr;
          if (regular ? sgotplt == nullptr : igot == nullptr || igot->output_section == nullptr)
            return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
          xol_vma base = regular ? sec_addr(sgotplt) : igot->output_section->vma;
          if (h->got.offset == kNone) {
            xol_section *gotsec = regular ? sgotplt : igot;
            // Without a GOT word of its own the symbol shares the slot of its PLT entry. With
            // 16-byte entries and a PLT offset of 32, the slot is 32 / 16 * 4 + 8 = 16 in
            // .got.plt, because the first PLT entry is a header and the first three words are
            // reserved. In .igot.plt, which has neither, it is 8.
            uint64_t off = (h->plt.offset / plt->plt_entry_size) * 4 + (regular ? 8 : 0);
            if (!word_fits(gotsec, off))
              return refuse(input, sec, rel, symname(), "GOT reference without a slot");
            // The slot gets no mark: each further reference stores the same PLT address again,
            // which does no harm.
            if (h->dynindx == -1 || h->forced_local || info->symbolic)
              put32(gotsec->contents + off, relocation);
            relocation = regular ? sec_addr(gotsec) + off - base : off + igot->output_offset;
          } else {
            // The symbol has its own .got word. Only its place is worked out here; its contents
            // are not written.
            uint64_t off = h->got.offset & ~uint64_t{1};
            if (!word_fits(htab->elf.sgot, off))
              return refuse(input, sec, rel, symname(), "GOT reference without a slot");
            relocation = sec_addr(htab->elf.sgot) + off - base;
          }
          break;
        }
        case R_386_GOTOFF:
          if (sgotplt == nullptr)
            return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
          relocation -= sec_addr(sgotplt);
          break;
        default:
          xol_core::report(
              "%B: relocation %s against STT_GNU_IFUNC symbol `%s' isn't handled by %s", input,
              reloc_name(r_type), symname(), "elf_i386_relocate_section");
          xol_set_error(xol_error_bad_value);
          return 0;
      }
      // Skips the general switch, which would handle the same types a second time by the rules for
      // ordinary symbols.
      goto do_relocation;
    }

    switch (r_type) {
      case R_386_GOT32: {
        xol_section *sgot = htab->elf.sgot;
        if (sgot == nullptr || sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "GOT reference without a GOT");
        uint64_t off;
        xol_section *base = sgot;
        if (h != nullptr) {
          off = h->got.offset;
          // A symbol with a PLT entry but no .got word is served by its jump slot. The slot's
          // offset is computed as for indirect functions: PLT offset 32 with 16-byte entries gives
          // 16.
          if (h->needs_plt && h->plt.offset != kNone && off == kNone) {
            off = (h->plt.offset / plt->plt_entry_size) * 4 + 8;
            base = sgotplt;
          }
          if (off == kNone || off == kNone - 1 || !word_fits(base, off))
            return refuse(input, sec, rel, symname(), "GOT reference without a GOT entry");
          // If the link knows the final value, the word is written at the first reference and
          // marked. The mark belongs to h->got.offset, so it is set only for a word in .got; a
          // jump slot's offset is derived from the PLT offset and has nowhere to keep one.
          if (got_word_set_by_link(info, h, htab->elf.dynamic_sections_created, pic_output(info))) {
            if ((off & 1) == 0) {
              put32(base->contents + off, relocation);
              if (base == sgot) h->got.offset |= 1;
            }
          } else {
            // The loader fills the word, so the symbol needs no value at link time.
            unresolved = false;
          }
        } else {
          if (local_got == nullptr)
            return refuse(input, sec, rel, symname(), "GOT reference without a GOT entry");
          // Despite the accessor's name the array is read here as GOT offsets, one per local
          // symbol, with kNone for symbols that have no entry.
          off = static_cast<uint64_t>(local_got[r_symndx]);
          if (off == kNone || off == kNone - 1 || !word_fits(sgot, off))
            return refuse(input, sec, rel, symname(), "GOT reference without a GOT entry");
          // Besides sparing a second write, the mark keeps a second RELATIVE record for the same
          // word from being added, which would exceed the space that sizing reserved.
          if ((off & 1) == 0) {
            put32(sgot->contents + off, relocation);
            // An absolute symbol's word holds its value wherever the
            // output is loaded.
            bool absolute = sym != nullptr && sym->st_shndx == ELF_SHN_ABS;
            if (pic_output(info) && !absolute &&
                !append_rel(output, htab->elf.srelgot, sec_addr(sgot) + off,
                            r_info(0, R_386_RELATIVE)))
              return refuse(input, sec, rel, symname(), "GOT relocation without space");
            local_got[r_symndx] |= 1;
          }
        }
        off &= ~uint64_t{1};
        // GOT references count from the start of .got.plt, so words in .got that lie before it get
        // negative values: .got at 0x3000, offset 8 and .got.plt at 0x3010 give -8.
        relocation = sec_addr(base) + off - sec_addr(sgotplt);
        break;
      }

      case R_386_GOTOFF:
        // The distance from the GOT to a symbol is fixed at link time only if the symbol is
        // defined in this output. KINDS is indexed by the two-bit ELF visibility: default,
        // internal, hidden, protected.
        if (h != nullptr && info->shared && !h->def_regular) {
          static const char *const kinds[] = {"symbol", "internal symbol", "hidden symbol",
                                              "protected symbol"};
          xol_core::report(
              "%B: relocation R_386_GOTOFF against undefined %s `%s' can not be used when "
              "making a shared object",
              input, kinds[ELF_ST_VISIBILITY(h->other)], symname());
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        // An executable may use its own PLT entry as the address of such a function, so an address
        // computed here from the GOT could compare unequal to the executable's.
        if (h != nullptr && info->shared && !info->executable && !binds_symbolically(h, info) &&
            h->type == xol_elf::ELF_STT_FUNC && h->def_regular &&
            ELF_ST_VISIBILITY(h->other) == 3) {
          xol_core::report(
              "%B: relocation R_386_GOTOFF against protected function `%s' can not be used when "
              "making a shared object",
              input, symname());
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        if (sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
        relocation -= sec_addr(sgotplt);
        break;

      case R_386_GOTPC:
        if (sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "GOT reference without .got.plt");
        // The symbol's own value is ignored: the type asks for the GOT's address, and the howto
        // makes it relative to the field.
        relocation = sec_addr(sgotplt);
        unresolved = false;
        break;

      case R_386_PLT32:
        // Without a PLT entry the symbol's own address stays in RELOCATION and the call goes there
        // directly.
        if (h != nullptr && h->plt.offset != kNone && htab->elf.splt != nullptr) {
          relocation = sec_addr(htab->elf.splt) + h->plt.offset;
          unresolved = false;
        }
        break;

      // The size replaces the address, and the decision on a dynamic record is then shared with
      // the plain types.
      case R_386_SIZE32: relocation = st_size; [[fallthrough]];
      case R_386_32:
      case R_386_PC32: {
        // Sections that are not loaded get the static value and no dynamic record.
        if ((sec->flags & SECF_ALLOC) == 0 || tls_vars) break;
        bool pc = r_type == R_386_PC32;
        bool size_type = r_type == R_386_SIZE32;
        bool need;
        // In position-independent output an absolute address always depends on the load address,
        // while a pc-relative or size value needs the loader only if another module may supply the
        // symbol. An undefined weak symbol with non-default visibility is exempt. In other output
        // a record is needed just for dynamic symbols that this link does not define, and not when
        // non_got_ref is set.
        if (pic_output(info))
          need = (h == nullptr || ELF_ST_VISIBILITY(h->other) == 0 ||
                  h->root.type != xol_link_hash_type_undefweak) &&
                 ((!pc && !size_type) ||
                  (h != nullptr && !_xol_elf_symbol_refs_local_p(h, info, true)));
        else
          need = h != nullptr && h->dynindx != -1 && !h->non_got_ref &&
                 ((h->def_dynamic && !h->def_regular) ||
                  h->root.type == xol_link_hash_type_undefweak ||
                  h->root.type == xol_link_hash_type_undefined);
        if (!need) break;
        xol_vma off = _xol_elf_section_offset(output, info, sec, rel->r_offset);
        // At -1 no record is made; at -2 none is made either, but RELOCATE is set while RINFO
        // stays 0, and the test further down recognizes the case by that pair.
        bool skip = off == static_cast<xol_vma>(-1);
        bool relocate = off == static_cast<xol_vma>(-2);
        uint64_t rinfo = 0;
        if (!skip && !relocate) {
          // The record names the symbol when the loader has to look it up. RELOCATE stays false,
          // so the field keeps just its addend, to which the loader adds the symbol's value.
          if (h != nullptr && h->dynindx != -1 &&
              (pc || !pic_output(info) || !binds_symbolically(h, info) || !h->def_regular)) {
            rinfo = r_info(static_cast<uint64_t>(h->dynindx), r_type);
            unresolved = false;  // the loader resolves it
          } else if (r_type == R_386_32) {
            // The loader only adds the load address, so the field must hold the complete link-time
            // address and the tail has to run.
            relocate = true;
            rinfo = r_info(0, R_386_RELATIVE);
          } else {
            // Another type against a symbol without a dynamic index: the
            // record names the output section's symbol.
            int64_t sindx = 0;
            if (sym_sec != nullptr && sym_sec != xol_abs_section_ptr &&
                !xol_is_abs_section(sym_sec)) {
              xol_section *os = sym_sec->output_section;
              sindx =
                  os != nullptr && xol_elf::sdata(os) != nullptr ? xol_elf::sdata(os)->dynindx : 0;
              // An output section without a dynamic symbol of its own falls back on the one chosen
              // for text. If that is missing too, the index stays 0.
              if (sindx == 0 && htab->elf.text_index_section != nullptr &&
                  xol_elf::sdata(htab->elf.text_index_section) != nullptr)
                sindx = xol_elf::sdata(htab->elf.text_index_section)->dynindx;
            }
            relocate = true;
            rinfo = r_info(static_cast<uint64_t>(sindx), r_type);
          }
        }
        // Just the record is skipped: the tail still stores the static value, and it doesn't
        // report an unresolved symbol at such a place.
        if (skip) {
          field_done = false;
          break;
        }
        // False only for the -2 case. A symbol record has RELOCATE false, and a RELATIVE record
        // has RINFO 8, so both are written.
        if (!relocate || rinfo != 0) {
          xol_section *sreloc = xol_elf::sdata(sec)->sreloc;
          if (sreloc == nullptr || sreloc->contents == nullptr) {
            xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                             static_cast<unsigned long>(rel->r_offset), symname(),
                             int{xol_reloc_status_not_supported});
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          if (!append_rel(output, sreloc, off + sec_addr(sec), rinfo))
            return refuse(input, sec, rel, symname(), "dynamic relocation without space");
        }
        // With a symbol record, applying the value here as well would count the symbol twice.
        if (!relocate) field_done = true;
        break;
      }

      case R_386_TLS_IE:
      case R_386_TLS_GOTIE:
      case R_386_TLS_GD:
      case R_386_TLS_IE_32:
      case R_386_TLS_GOTDESC:
      case R_386_TLS_DESC_CALL: {
        unsigned tls_type = I386_TLS_UNKNOWN;
        if (h != nullptr)
          tls_type = i386_entry(h)->tls_type;
        else if (local_got != nullptr)
          tls_type = static_cast<uint8_t>(xdata->local_got_tls_type[r_symndx]);
        // A plain initial-exec entry holds the negated offset, so it is treated as IE_NEG and the
        // code below has three initial-exec layouts to tell apart: POS, NEG and BOTH.
        if (tls_type == I386_TLS_IE) tls_type = I386_TLS_IE_NEG;
        // The transition check may replace R_TYPE by a cheaper access model. FROM keeps the
        // input's type; if the two still agree later, the instructions stay and just the field is
        // filled.
        unsigned from = r_type;
        if (!i386_tls_transition(input, info, sec, contents, symtab_hdr, sym_hashes, &r_type,
                                 tls_type, rel, relend, h, r_symndx))
          return 0;
        // Must be computed while REL still points at this relocation, since it examines the ones
        // that follow; a rewrite may move REL on.
        unsigned call = i386_tls_get_addr_call_type(symtab_hdr, sym_hashes, rel, relend);
        // Rewrites the instruction sequence in place. When the sequence includes the call to the
        // TLS lookup function, that call's relocation no longer has an instruction to apply to, so
        // the loop's REL is advanced past it.
        auto rewrite = [&](unsigned to, uint32_t got_off) {
          bool skip_next = false;
          uint32_t t = static_cast<uint32_t>(i386_tpoff(info, relocation));
          if (!i386_tls_rewrite(std::span<uint8_t>(contents, size), rel->r_offset, from, to,
                                tls_type, call, t, got_off, &skip_next)) {
            xol_core::report(
                "%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
                "`%A' failed",
                input, sec, reloc_name(from), reloc_name(to), symname(),
                static_cast<unsigned long>(rel->r_offset));
            xol_set_error(xol_error_bad_value);
            return false;
          }
          if (skip_next) rel++;
          return true;
        };
        if (r_type == R_386_TLS_LE_32) {
          if (!rewrite(R_386_TLS_LE_32, 0)) return 0;
          // The rewritten code already contains its operand, so the tail must not add to it.
          continue;
        }
        xol_section *sgot = htab->elf.sgot;
        if (sgot == nullptr || sgotplt == nullptr)
          return refuse(input, sec, rel, symname(), "TLS reference without a GOT");
        uint64_t off, offplt;
        if (h != nullptr) {
          // A symbol can own two separate places: OFF is its word or pair in .got, OFFPLT its
          // descriptor in .got.plt, counted from the end of the jump slots.
          off = h->got.offset;
          offplt = static_cast<uint64_t>(i386_entry(h)->tlsdesc_got);
        } else {
          if (local_got == nullptr || xdata->local_tlsdesc_got == nullptr)
            return refuse(input, sec, rel, symname(), "TLS reference without a GOT entry");
          off = static_cast<uint64_t>(local_got[r_symndx]);
          offplt = xdata->local_tlsdesc_got[r_symndx];
        }
        if (off == kNone && !i386_tls_gdesc_p(tls_type))
          return refuse(input, sec, rel, symname(), "TLS reference without a GOT entry");
        // A symbol with nothing but a descriptor holds kNone - 1, which is even, so its first
        // reference gets in. The mark set at the end turns that into kNone, which is odd; later
        // references then pass the check above because of their descriptor type and skip this
        // block.
        if ((off & 1) == 0 && (off != kNone - 1 || i386_tls_gdesc_p(tls_type))) {
          // Index 0 means that the variable belongs to this output. Its offset in the TLS block is
          // then known and stored in the word, whereas for a named symbol the loader finds it and
          // the word starts at 0.
          int64_t indx = h != nullptr && h->dynindx != -1 ? h->dynindx : 0;
          uint64_t dtp = relocation - i386_dtpoff_base(info);
          xol_section *srelgot = htab->elf.srelgot;
          if (srelgot == nullptr)
            return refuse(input, sec, rel, symname(), "TLS reference without .rel.got");
          if (i386_tls_gdesc_p(tls_type)) {
            xol_section *srelplt = htab->elf.srelplt;
            uint64_t at = htab->sgotplt_jump_table_size + offplt;
            // The counter is shared by the whole link and gives each descriptor the next record in
            // .rel.plt. REL records take 8 bytes, so a section of 80 bytes has indices 0 to 9 and
            // index 10 is refused. The counter advances only after all checks have passed.
            uint64_t index = htab->next_tls_desc_index;
            if (!word_fits(sgotplt, at, 8) || srelplt == nullptr || srelplt->contents == nullptr ||
                index >= srelplt->size / 8)
              return refuse(input, sec, rel, symname(), "TLS descriptor without a slot");
            htab->next_tls_desc_index++;
            elf_internal_rela r{};
            r.r_offset = sec_addr(sgotplt) + at;
            r.r_info = r_info(static_cast<uint64_t>(indx), R_386_TLS_DESC);
            xol_elf32_swap_reloc_out(output, &r, srelplt->contents + index * 8);
            put32(sgotplt->contents + at, 0);
            put32(sgotplt->contents + at + 4, indx == 0 ? dtp : 0);
          }
          // A symbol may have a descriptor and ordinary .got words at the same time, so this is
          // not an alternative to the block above.
          if (off != kNone && off != kNone - 1) {
            uint64_t o = off & ~uint64_t{1};
            uint64_t got_addr = sec_addr(sgot) + o;
            if (!word_fits(sgot, o,
                           i386_tls_gd_p(tls_type) || tls_type == I386_TLS_IE_BOTH ? 8 : 4))
              return refuse(input, sec, rel, symname(), "TLS reference without a GOT entry");
            unsigned char *w = sgot->contents + o;
            bool ok = true;
            // A general-dynamic pair holds the module's id and the offset within its TLS block.
            // The id is known only at load time and needs a record in either case; the offset
            // needs one only for a named symbol.
            if (i386_tls_gd_p(tls_type)) {
              put32(w, 0);
              ok = append_rel(output, srelgot, got_addr,
                              r_info(static_cast<uint64_t>(indx), R_386_TLS_DTPMOD32));
              if (indx == 0) {
                put32(w + 4, dtp);
              } else {
                put32(w + 4, 0);
                ok = ok && append_rel(output, srelgot, got_addr + 4,
                                      r_info(static_cast<uint64_t>(indx), R_386_TLS_DTPOFF32));
              }
            } else if (tls_type == I386_TLS_IE_POS) {
              put32(w, indx == 0 ? dtp : 0);
              ok = append_rel(output, srelgot, got_addr,
                              r_info(static_cast<uint64_t>(indx), R_386_TLS_TPOFF));
            } else if (tls_type == I386_TLS_IE_NEG) {
              // TPOFF32 records work with the opposite sign from TPOFF, so the stored addend is
              // negated: an offset of 8 is kept as 0xfffffff8.
              put32(w, indx == 0 ? 0u - dtp : 0);
              ok = append_rel(output, srelgot, got_addr,
                              r_info(static_cast<uint64_t>(indx), R_386_TLS_TPOFF32));
            } else if (tls_type == I386_TLS_IE_BOTH) {
              // The negated word comes first and the positive one 4 bytes later. Code below that
              // wants the positive word adds 4 for this layout.
              put32(w, indx == 0 ? 0u - dtp : 0);
              put32(w + 4, indx == 0 ? dtp : 0);
              ok = append_rel(output, srelgot, got_addr,
                              r_info(static_cast<uint64_t>(indx), R_386_TLS_TPOFF32)) &&
                   append_rel(output, srelgot, got_addr + 4,
                              r_info(static_cast<uint64_t>(indx), R_386_TLS_TPOFF));
            }
            if (!ok) return refuse(input, sec, rel, symname(), "TLS relocation without space");
          }
          // Set only after all words and records have succeeded; it covers the descriptor as well
          // as the .got words.
          if (h != nullptr)
            h->got.offset |= 1;
          else
            local_got[r_symndx] |= 1;
        }
        off &= ~uint64_t{1};
        uint64_t got_off = sec_addr(sgot) + off - sec_addr(sgotplt);
        if (r_type == from) {
          if (r_type == R_386_TLS_GOTDESC || r_type == R_386_TLS_DESC_CALL) {
            // The descriptor lies in .got.plt itself, so its offset there is already relative to
            // the GOT base.
            relocation = htab->sgotplt_jump_table_size + offplt;
          } else {
            relocation = got_off;
            if ((r_type == R_386_TLS_IE || r_type == R_386_TLS_GOTIE) &&
                tls_type == I386_TLS_IE_BOTH)
              relocation += 4;
            // This type holds the word's absolute address, so the GOT base that was subtracted for
            // GOT_OFF is added back. GOTIE keeps the relative form and needs no record.
            if (r_type == R_386_TLS_IE) {
              relocation += sec_addr(sgotplt);
              if (!info->executable) {
                // The absolute GOT address moves with the output.
                xol_section *sreloc = xol_elf::sdata(sec)->sreloc;
                xol_vma where = _xol_elf_section_offset(output, info, sec, rel->r_offset);
                if (where != static_cast<xol_vma>(-1) && where != static_cast<xol_vma>(-2) &&
                    !append_rel(output, sreloc, where + sec_addr(sec), r_info(0, R_386_RELATIVE)))
                  return refuse(input, sec, rel, symname(), "dynamic relocation without space");
              }
            }
          }
          unresolved = false;
          break;
        }
        // General dynamic or descriptor to initial exec.
        if (r_type == R_386_TLS_IE_32 || r_type == R_386_TLS_GOTIE) {
          // The code that replaces a descriptor access uses the positive offset, the second word
          // when both are present.
          if (from == R_386_TLS_GOTDESC && tls_type == I386_TLS_IE_BOTH) got_off += 4;
          if (!rewrite(r_type, static_cast<uint32_t>(got_off))) return 0;
          continue;
        }
        return refuse(input, sec, rel, symname(), "TLS reference of an unknown transition");
      }

      case R_386_TLS_LDM: {
        unsigned from = r_type;
        if (!i386_tls_transition(input, info, sec, contents, symtab_hdr, sym_hashes, &r_type,
                                 I386_TLS_UNKNOWN, rel, relend, h, r_symndx))
          return 0;
        // After relaxation no module id is needed, and the new sequence depends on no symbol, so
        // the offsets passed are 0.
        if (r_type != from) {
          unsigned call = i386_tls_get_addr_call_type(symtab_hdr, sym_hashes, rel, relend);
          bool skip_next = false;
          if (!i386_tls_rewrite(std::span<uint8_t>(contents, size), rel->r_offset, from, r_type,
                                I386_TLS_UNKNOWN, call, 0, 0, &skip_next)) {
            xol_core::report(
                "%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
                "`%A' failed",
                input, sec, reloc_name(from), reloc_name(r_type), symname(),
                static_cast<unsigned long>(rel->r_offset));
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          if (skip_next) rel++;
          continue;
        }
        xol_section *sgot = htab->elf.sgot;
        // One pair, kept in the hash table, serves every local-dynamic reference of the link.
        uint64_t off = static_cast<uint64_t>(htab->tls_ldm_got);
        if (sgot == nullptr || sgotplt == nullptr || htab->tls_ldm_got == -1 ||
            !word_fits(sgot, off, 8))
          return refuse(input, sec, rel, symname(),
                        "local-dynamic TLS reference without a GOT entry");
        off &= ~uint64_t{1};
        if ((htab->tls_ldm_got & 1) == 0) {
          // The second word stays 0, so the lookup returns the start of the module's TLS block,
          // and LDO_32 fields add each variable's offset to it.
          put32(sgot->contents + off, 0);
          put32(sgot->contents + off + 4, 0);
          if (!append_rel(output, htab->elf.srelgot, sec_addr(sgot) + off,
                          r_info(0, R_386_TLS_DTPMOD32)))
            return refuse(input, sec, rel, symname(), "TLS relocation without space");
          htab->tls_ldm_got |= 1;
        }
        relocation = sec_addr(sgot) + off - sec_addr(sgotplt);
        unresolved = false;
        break;
      }

      case R_386_TLS_LDO_32:
        // In an executable's code the local-dynamic sequence has been relaxed to start from the
        // thread pointer, so the offset must count from there too: a variable 16 bytes below it
        // gives 0xfffffff0. Data such as debug information isn't rewritten and keeps the offset
        // within the TLS block.
        if (!info->executable || (sec->flags & SECF_CODE) == 0)
          relocation -= i386_dtpoff_base(info);
        else
          relocation = (0u - static_cast<uint32_t>(i386_tpoff(info, relocation))) & 0xffffffffu;
        break;

      case R_386_TLS_LE_32:
      case R_386_TLS_LE:
        if (info->executable) {
          // LE_32 takes the distance below the thread pointer as a positive number, LE the same
          // distance negated.
          relocation = i386_tpoff(info, relocation);
          if (r_type == R_386_TLS_LE)
            relocation = (0u - static_cast<uint32_t>(relocation)) & 0xffffffffu;
          break;
        } else {
          xol_section *sreloc = xol_elf::sdata(sec)->sreloc;
          if (sreloc == nullptr || sreloc->contents == nullptr) {
            // An unloaded section of a shared object has no dynamic
            // relocations to give the offset its place.
            xol_core::report(
                "%B(%A+0x%lx): relocation %s against `%s' needs a dynamic relocation the "
                "section cannot have",
                input, sec, static_cast<unsigned long>(rel->r_offset), reloc_name(r_type),
                symname());
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          int64_t indx = h != nullptr && h->dynindx != -1 ? h->dynindx : 0;
          xol_vma where = _xol_elf_section_offset(output, info, sec, rel->r_offset);
          // A field that has no place in the output gets neither a record nor a value.
          if (where == static_cast<xol_vma>(-1) || where == static_cast<xol_vma>(-2)) continue;
          unsigned type = r_type == R_386_TLS_LE_32 ? R_386_TLS_TPOFF32 : R_386_TLS_TPOFF;
          if (!append_rel(output, sreloc, where + sec_addr(sec),
                          r_info(static_cast<uint64_t>(indx), type)))
            return refuse(input, sec, rel, symname(), "dynamic relocation without space");
          // With a named symbol the field keeps its addend and the loader does the rest. With
          // index 0 the record has no symbol value to use, so the variable's offset goes into the
          // field, negated for LE_32: 8 becomes 0xfffffff8.
          if (indx != 0) continue;
          uint64_t dtp = relocation - i386_dtpoff_base(info);
          relocation = r_type == R_386_TLS_LE_32 ? (0u - dtp) & 0xffffffffu : dtp;
        }
        break;

      case R_386_16:
      case R_386_PC16:
      case R_386_8:
      // Narrow fields are filled with the static value; no dynamic record is made for them.
      case R_386_PC8: break;
      case R_386_NONE: continue;
      default: return refuse(input, sec, rel, symname(), "dynamic relocation type in an input");
    }

  do_relocation:
    // Two cases are tolerated: debugging sections that refer to a symbol defined by a shared
    // library, and fields at a place removed from the output.
    if (unresolved && !((sec->flags & SECF_DEBUGGING) != 0 && h != nullptr && h->def_dynamic) &&
        _xol_elf_section_offset(output, info, sec, rel->r_offset) != static_cast<xol_vma>(-1)) {
      xol_core::report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'", input, sec,
                       static_cast<unsigned long>(rel->r_offset), howto->name, symname());
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    if (field_done) continue;
    xol_reloc_status st =
        _xol_final_link_relocate(howto, input, sec, contents, rel->r_offset, relocation, 0);
    if (st == xol_reloc_status_ok) continue;
    const char *n = symname();
    // Section symbols usually have no name, so the section's name is used in the message.
    if (*n == '\0' && sym_sec != nullptr) n = sym_sec->name;
    if (st == xol_reloc_status_overflow && info->callbacks != nullptr &&
        info->callbacks->reloc_overflow != nullptr) {
      // The callback decides whether an overflow is fatal: true goes on with the next relocation,
      // false ends the link without a further message from here.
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
