// Finishing the dynamic symbols and sections of the i386 family: after
// every input section is relocated, each dynamic symbol gets its PLT entry
// written from the layout's template (the absolute form in a program at a
// fixed address, the %ebx-relative form in an output that loads anywhere),
// its 4-byte .got.plt slot and jump-slot or IRELATIVE record, its GOT
// word's GLOB_DAT or RELATIVE record and its COPY record; then the first
// PLT entry, the .got.plt header, this back end's dynamic tags and the
// PLT's unwind entry are filled.  Every write at a computed place is
// checked against the section first.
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

// An all-ones offset marks a symbol that was given no PLT or GOT entry; both offsets are tested
// against it before any use.
constexpr uint64_t kNone = ~uint64_t{0};
// Size of one 32-bit REL record: a 4-byte offset and a 4-byte info word. There is no addend field,
// so an addend has to be stored in the relocated word itself.
constexpr uint64_t kRel = 8;

// The output symbol-table index of a linkage symbol for the VxWorks
// loader's relocations (0 without one).
uint64_t symbol_index(xol_link_info *info, const char *name) {
  // The lookup creates nothing. A symbol without a positive output index falls back to 0, the null
  // symbol.
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info->hash, name, false, false, false));
  return h != nullptr && h->indx > 0 ? static_cast<uint64_t>(h->indx) : 0;
}

// Appends the R_386_COPY record that makes the dynamic linker fill the symbol's space from the
// shared object's data. The record names the symbol, so a dynamic index is required: index 5 gives
// the info word 0x505.
bool finish_copy(xol *output, elf_i386_link_hash_table *htab, elf_link_hash_entry *h) {
  if (!h->needs_copy) return true;
  // The record goes to the relocation section paired with the one that holds the symbol. The null
  // test keeps a symbol without a section from matching a table whose sharable section is also
  // null.
  bool sharable = h->root.section != nullptr && h->root.section == htab->sdynsharablebss;
  xol_section *s = sharable ? htab->srelsharablebss : htab->srelbss;
  if (h->dynindx == -1 || !defined(h) || s == nullptr) return unsized(h, "the copy relocation");
  if (!append_rel(output, s, symbol_address(h),
                  (static_cast<uint64_t>(h->dynindx) << 8) | R_386_COPY))
    return unsized(h, "the copy relocation");
  return true;
}

}  // namespace

extern "C" {

// Works in three steps: PLT entry with its slot and record, then GOT word, then copy record. Local
// IFUNC symbols also come through here, from the traversal that ends
// elf_i386_finish_dynamic_sections. The indices drawn from the table advance with each PLT entry,
// so a symbol must be finished only once.
bool elf_i386_finish_dynamic_symbol(xol *output, xol_link_info *info, elf_link_hash_entry *h,
                                    elf_internal_sym *sym) {
  elf_i386_link_hash_table *htab = i386_table(info);
  if (htab == nullptr) return false;
  const elf_i386_plt_layout *L = i386_arch(output)->plt;
  bool ifunc_def = h->type == ELF_STT_GNU_IFUNC && h->def_regular;

  if (h->plt.offset != kNone) {
    bool regular = htab->elf.splt != nullptr;
    xol_section *plt = regular ? htab->elf.splt : htab->elf.iplt;
    xol_section *gotplt = regular ? htab->elf.sgotplt : htab->elf.igotplt;
    xol_section *relplt = regular ? htab->elf.srelplt : htab->elf.irelplt;
    // A PLT symbol without a dynamic index is acceptable only as an IFUNC defined here in an
    // executable or forced local, because its IRELATIVE record names no symbol.
    if ((h->dynindx == -1 && !(ifunc_def && (info->executable || h->forced_local))) ||
        plt == nullptr || gotplt == nullptr || relplt == nullptr)
      return unsized(h, "the PLT entry");
    // The regular PLT starts with a reserved entry and its GOT with three reserved words. With
    // 16-byte entries, offset 16 is index 1 and slot byte 12, the first word past the header;
    // offset 32 gives 16. The IFUNC-only PLT reserves nothing, so index 0 uses byte 0.
    uint64_t index = h->plt.offset / L->plt_entry_size;
    uint64_t got_offset = regular ? index * 4 + 8 : index * 4;
    if (!fits(plt, h->plt.offset, L->plt_entry_size) || !fits(gotplt, got_offset, 4))
      return unsized(h, "the PLT entry");
    unsigned char *entry = plt->contents + h->plt.offset;
    xol_vma entry_addr = addr(plt) + h->plt.offset;
    xol_vma slot_addr = addr(gotplt) + got_offset;
    // The absolute template takes the slot's full address, while the position-independent one
    // takes only its offset within the GOT section, which stays valid wherever the output is
    // loaded.
    if (!pic_output(info)) {
      std::memcpy(entry, L->plt_entry, L->plt_entry_size);
      put32(entry + L->plt_got_offset, slot_addr);
    } else {
      std::memcpy(entry, L->pic_plt_entry, L->plt_entry_size);
      put32(entry + L->plt_got_offset, got_offset);
    }
    // Until it is bound, the slot points back into its own PLT entry, so the first call falls
    // through to the lazy binding code.
    put32(gotplt->contents + got_offset, entry_addr + L->plt_lazy_offset);
    uint64_t rinfo, rindex;
    // Jump-slot records fill the table from the front and IRELATIVE records from the back, so the
    // two kinds never mix as long as the counters do not cross. An IFUNC that other modules can
    // see in a shared output keeps a jump slot.
    if (h->dynindx == -1 || (ifunc_def && (info->executable || ELF_ST_VISIBILITY(h->other) != 0))) {
      // The resolver's address is the IRELATIVE record's addend.
      put32(gotplt->contents + got_offset, symbol_address(h));
      rinfo = R_386_IRELATIVE;
      rindex = htab->next_irelative_index--;
    } else {
      rinfo = (static_cast<uint64_t>(h->dynindx) << 8) | R_386_JUMP_SLOT;
      rindex = htab->next_jump_slot_index++;
    }
    // A 24-byte section holds records 0 to 2. A counter that has dropped below zero turns into a
    // huge unsigned index and is refused here too.
    if (rindex >= relplt->size / kRel || relplt->contents == nullptr)
      return unsized(h, "the PLT relocation");
    if (regular && i386_arch(output)->is_vxworks && !info->shared &&
        !i386_vxworks_unloaded_entry(output, htab->srelplt2, index, entry_addr + L->plt_got_offset,
                                     slot_addr, symbol_index(info, "_GLOBAL_OFFSET_TABLE_"),
                                     symbol_index(info, "_PROCEDURE_LINKAGE_TABLE_")))
      return false;
    if (regular) {
      // The entry passes the byte offset of its record, so record 2 gives 16. The jump to the
      // first entry is relative to the end of its 4-byte field: for an entry at 32 with the field
      // at byte 12, it is -(32 + 12 + 4) = -48. IFUNC-only entries have no first entry to reach
      // and skip both.
      put32(entry + L->plt_reloc_offset, rindex * kRel);
      put32(entry + L->plt_plt_offset, -(h->plt.offset + L->plt_plt_offset + 4));
    }
    elf_internal_rela r{};
    r.r_offset = slot_addr;
    r.r_info = rinfo;
    xol_elf32_swap_reloc_out(output, &r, relplt->contents + rindex * kRel);
    // The dynamic symbol stays undefined so that the real definition is found at run time. A
    // nonzero value left on it makes the PLT entry the function's address for pointer comparisons;
    // without that need it is cleared.
    if (!h->def_regular && sym != nullptr) {
      sym->st_shndx = ELF_SHN_UNDEF;
      if (!h->pointer_equality_needed) sym->st_value = 0;
    }
  }

  unsigned tls_type = i386_entry(h)->tls_type;
  // Thread-local entries hold module, offset or descriptor data, not a plain address, so none of
  // the records below would suit them.
  if (h->got.offset != kNone && !i386_tls_gd_p(tls_type) && !i386_tls_gdesc_p(tls_type) &&
      !i386_tls_ie_p(tls_type)) {
    xol_section *sgot = htab->elf.sgot, *srelgot = htab->elf.srelgot;
    // The low bit is not part of the position, since GOT words are 4-byte aligned: 13 means the
    // word at 12.
    uint64_t off = h->got.offset & ~uint64_t{1};
    if (sgot == nullptr || !fits(sgot, off, 4)) return unsized(h, "the GOT entry");
    xol_vma where = addr(sgot) + off;
    // The symbol's own address is its resolver, so the word takes the PLT entry's address instead,
    // and no record is written.
    if (ifunc_def && !info->shared) {
      xol_section *plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
      if (!h->pointer_equality_needed || plt == nullptr || h->plt.offset == kNone)
        return unsized(h, "the GOT entry");
      put32(sgot->contents + off, addr(plt) + h->plt.offset);
      return true;
    }
    // The word already has its final value and needs no record.
    if (i386_absolute_local(h, info)) {
      put32(sgot->contents + off, symbol_address(h));
      return finish_copy(output, htab, h);
    }
    uint64_t rinfo;
    // A locally bound symbol needs only the load base added, so its link-time address is stored as
    // the addend of a RELATIVE record. An IFUNC is kept out because that would yield its resolver.
    // Otherwise the word is zero and GLOB_DAT names the symbol: index 7 gives 0x706.
    if (pic_output(info) && !ifunc_def && _xol_elf_symbol_refs_local_p(h, info, false)) {
      if (!h->def_regular) {
        xol_core::report("%B: GOT entry of `%s' binds locally but is not defined in the link",
                         output, entry_name(h));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      put32(sgot->contents + off, symbol_address(h));
      rinfo = R_386_RELATIVE;
    } else {
      put32(sgot->contents + off, 0);
      rinfo = (static_cast<uint64_t>(h->dynindx) << 8) | R_386_GLOB_DAT;
    }
    if (!append_rel(output, srelgot, where, rinfo)) return unsized(h, "the GOT relocation");
  }

  return finish_copy(output, htab, h);
}

}  // extern "C"

namespace {

// Instantiated with the function above, so local IFUNC symbols get their entries by the same path
// as global ones.
constexpr auto finish_local_ifunc =
    x86_finish::finish_local_ifunc_slot<elf_i386_link_hash_entry, elf_i386_finish_dynamic_symbol>;

// Records the entry size in the output section's ELF header data; a section that was not placed in
// the output is passed over.
void set_entsize(xol_section *s, uint64_t n) {
  if (s != nullptr && s->output_section != nullptr && xol_elf::sdata(s->output_section) != nullptr)
    xol_elf::sdata(s->output_section)->this_hdr.sh_entsize = n;
}

}  // namespace

extern "C" {

// Runs once output addresses and sizes are final, since the tags, the first PLT entry and the GOT
// header are all computed from them.
bool elf_i386_finish_dynamic_sections(xol *output, xol_link_info *info) {
  elf_i386_link_hash_table *htab = i386_table(info);
  if (htab == nullptr) return false;
  xol *dynobj = htab->elf.dynobj;
  const elf_i386_arch_data *arch = i386_arch(output);
  const elf_i386_plt_layout *L = arch->plt;
  const elf_size_info *si = xol_elf::backend(output)->size_info;
  xol_section *sdyn = dynobj != nullptr ? xol_get_linker_section(dynobj, ".dynamic") : nullptr;
  xol_section *splt = htab->elf.splt, *sgot = htab->elf.sgot, *sgotplt = htab->elf.sgotplt;

  if (htab->elf.dynamic_sections_created) {
    if (sdyn == nullptr || sgot == nullptr || sdyn->contents == nullptr) {
      xol_core::report("%B: the dynamic sections were not sized", output);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    xol_section *relplt = htab->elf.srelplt;
    bool have_relplt = relplt != nullptr && relplt->output_section != nullptr &&
                       relplt->output_section != xol_abs_section_ptr;
    // Each entry is decoded, adjusted and written back in place. Inside the switch, "continue"
    // leaves the entry untouched and "break" stores it. A zero entry size would loop forever, and
    // a partial entry at the end is ignored.
    for (uint64_t pos = 0; si->sizeof_dyn != 0 && pos + si->sizeof_dyn <= sdyn->size;
         pos += si->sizeof_dyn) {
      elf_internal_dyn dyn;
      si->swap_dyn_in(output, sdyn->contents + pos, &dyn);
      switch (dyn.d_tag) {
        case 3:  // DT_PLTGOT
          if (sgotplt == nullptr) continue;
          dyn.d_val = addr(sgotplt);
          break;
        case 23:  // DT_JMPREL
          if (!have_relplt) continue;
          dyn.d_val = relplt->output_section->vma;
          break;
        case 2:  // DT_PLTRELSZ
          if (!have_relplt) continue;
          dyn.d_val = relplt->output_section->size;
          break;
        case 18:  // DT_RELSZ: the PLT relocations are not part of DT_REL
          // With 0x58 bytes in total and 0x18 of PLT relocations, the tag becomes 0x40. A total
          // smaller than the PLT part is left alone, as the subtraction would wrap.
          if (!have_relplt || dyn.d_val < relplt->output_section->size) continue;
          dyn.d_val -= relplt->output_section->size;
          break;
        case 17:  // DT_REL: past the PLT relocations when it starts with them
          if (!have_relplt || dyn.d_val != relplt->output_section->vma) continue;
          dyn.d_val += relplt->output_section->size;
          break;
        default:
          if (arch->is_vxworks && elf_vxworks_finish_dynamic_entry(output, &dyn)) break;
          continue;
      }
      si->swap_dyn_out(output, &dyn, sdyn->contents + pos);
    }

    if (splt != nullptr && splt->size != 0) {
      // A first-entry template longer than a whole entry would make the padding length below wrap
      // around.
      if (!fits(splt, 0, L->plt_entry_size) || sgotplt == nullptr ||
          L->plt0_entry_size > L->plt_entry_size) {
        xol_core::report("%B: the first PLT entry lies outside `%A'", output, splt);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      bool pic = pic_output(info);
      std::memcpy(splt->contents, pic ? L->pic_plt0_entry : L->plt0_entry, L->plt0_entry_size);
      std::memset(splt->contents + L->plt0_entry_size, arch->plt0_pad_byte,
                  L->plt_entry_size - L->plt0_entry_size);
      // The absolute form needs the addresses of the second and third GOT words patched in; the
      // position-independent template is complete as copied.
      if (!pic) {
        put32(splt->contents + L->plt0_got1_offset, addr(sgotplt) + 4);
        put32(splt->contents + L->plt0_got2_offset, addr(sgotplt) + 8);
        if (arch->is_vxworks &&
            !i386_vxworks_unloaded_first(output, htab->srelplt2, addr(splt) + L->plt0_got1_offset,
                                         addr(splt) + L->plt0_got2_offset,
                                         symbol_index(info, "_GLOBAL_OFFSET_TABLE_"),
                                         symbol_index(info, "_PROCEDURE_LINKAGE_TABLE_")))
          return false;
      }
      set_entsize(splt, 4);
    }
  }

  if (sgotplt != nullptr && sgotplt->size != 0) {
    if (sgotplt->output_section == xol_abs_section_ptr) {
      xol_core::report("discarded output section: `%A'", sgotplt);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (!fits(sgotplt, 0, 12)) {
      xol_core::report("%B: the GOT header lies outside `%A'", output, sgotplt);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // The first word holds the address of .dynamic, or 0 without one. The next two are left zero
    // for the dynamic linker to fill at startup; the first PLT entry reads them. These 12 bytes
    // are why regular slots begin at byte 12.
    put32(sgotplt->contents, sdyn != nullptr ? addr(sdyn) : 0);
    put32(sgotplt->contents + 4, 0);
    put32(sgotplt->contents + 8, 0);
    set_entsize(sgotplt, 4);
  }

  // The PLT's unwind entry starts at .plt's own address (the frame writer
  // moves the entry with its value when an equal CIE of an input takes the
  // place of its own).
  xol_section *ehf = htab->plt_eh_frame;
  // The start address is stored relative to its own field at byte 32: with .plt at 0x1000 and the
  // frame section at 0x2000, the value is 0x1000 - 0x2020 = -0x1020. An empty or excluded PLT has
  // no code to describe.
  if (ehf != nullptr && ehf->contents != nullptr && splt != nullptr && splt->size != 0 &&
      (splt->flags & SECF_EXCLUDE) == 0 && splt->output_section != nullptr &&
      ehf->output_section != nullptr && fits(ehf, 32, 4))
    put32(ehf->contents + 32, addr(splt) - (addr(ehf) + 32));

  if (sgot != nullptr && sgot->size != 0) set_entsize(sgot, 4);

  // The flag starts out true and is read only after the walk, so a failure on a local symbol
  // reaches the caller.
  FinishLocal st{output, info, true};
  htab_traverse(htab->loc_hash_table, finish_local_ifunc, &st);
  return st.ok;
}

}  // extern "C"
