// Finishing the dynamic symbols and sections of the x86-64 family: after
// every input section is relocated, each dynamic symbol gets its PLT entry
// written from the layout's template, its .got.plt slot and jump-slot or
// IRELATIVE relocation, its GOT word's GLOB_DAT or RELATIVE relocation and
// its COPY relocation; then the first PLT entry, the TLS-descriptor
// trampoline, the .got.plt header, this back end's dynamic tags and the
// PLT's unwind entry are filled.  Every write at a computed place is
// checked against the section first.
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;
using namespace xol_x86::x86_finish;

namespace {

// Offset value of a symbol that was given no PLT or GOT entry.
constexpr uint64_t kNone = ~uint64_t{0};

}  // namespace

extern "C" {

// Writes what one symbol owns in three independent steps: PLT entry, GOT word, COPY relocation.
// PLT relocations go to a computed index, because the lazy entry pushes that index, while GOT and
// COPY relocations are appended. Any place that sizing did not provide ends the link with an error
// through unsized. Local indirect functions come through here too, by way of finish_local_ifunc.
bool elf_x86_64_finish_dynamic_symbol(xol *output, xol_link_info *info, elf_link_hash_entry *h,
                                      elf_internal_sym *sym) {
  elf_x86_64_link_hash_table *htab = x86_64_table(info);
  if (htab == nullptr) return false;
  const elf_x86_64_plt_layout *L = plt_layout(output);
  const elf_size_info *si = xol_elf::backend(output)->size_info;
  bool ifunc_def = h->type == ELF_STT_GNU_IFUNC && h->def_regular;

  if (h->plt.offset != kNone) {
    // Without .plt the entry belongs to .iplt and its companion sections, which have neither a
    // leading special entry nor reserved GOT words.
    bool regular = htab->elf.splt != nullptr;
    xol_section *plt = regular ? htab->elf.splt : htab->elf.iplt;
    xol_section *gotplt = regular ? htab->elf.sgotplt : htab->elf.igotplt;
    xol_section *relplt = regular ? htab->elf.srelplt : htab->elf.irelplt;
    // A symbol without a dynamic index can have a PLT entry only as an indirect function bound in
    // this output, since IRELATIVE is the one PLT relocation that names no symbol.
    if ((h->dynindx == -1 && !(ifunc_def && (info->executable || h->forced_local))) ||
        plt == nullptr || gotplt == nullptr || relplt == nullptr)
      return unsized(h, "the PLT entry");
    uint64_t index = h->plt.offset / L->plt_entry_size;
    // In .plt, entry 0 is the special first one and .got.plt starts with three reserved words, so
    // entry 1 uses byte 1 * 8 + 16 = 24. In .iplt, entry 0 uses byte 0.
    uint64_t got_offset = regular ? index * 8 + 16 : index * 8;
    if (!fits(plt, h->plt.offset, L->plt_entry_size) || !fits(gotplt, got_offset, 8))
      return unsized(h, "the PLT entry");
    unsigned char *entry = plt->contents + h->plt.offset;
    std::memcpy(entry, L->plt_entry, L->plt_entry_size);
    xol_vma entry_addr = addr(plt) + h->plt.offset;
    xol_vma slot_addr = addr(gotplt) + got_offset;
    // The displacement counts from the end of the indirect jump, hence the instruction size is
    // taken off as well.
    put32(entry + L->plt_got_offset, slot_addr - entry_addr - L->plt_got_insn_size);
    // Until it is relocated, the slot points back into its own entry, past the indirect jump, so
    // the first call falls into the lazy-binding path.
    put64(gotplt->contents + got_offset, entry_addr + L->plt_lazy_offset);
    elf_internal_rela rela{};
    rela.r_offset = slot_addr;
    uint64_t rindex;
    // A function bound here is resolved by running its resolver, whose address is the addend;
    // other symbols are looked up by name through a jump slot.
    if (h->dynindx == -1 || (ifunc_def && (info->executable || ELF_ST_VISIBILITY(h->other) != 0))) {
      rela.r_info = htab->r_info(0, R_X86_64_IRELATIVE);
      rela.r_addend = static_cast<int64_t>(symbol_address(h));
      // IRELATIVE records fill the section downwards and jump slots upwards, each from its own
      // cursor, so the two groups stay apart whatever order the symbols arrive in.
      rindex = htab->next_irelative_index--;
    } else {
      rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynindx), R_X86_64_JUMP_SLOT);
      rela.r_addend = 0;
      rindex = htab->next_jump_slot_index++;
    }
    if (regular) {
      // Only .plt entries have a lazy path: push the relocation index, then jump to entry 0. The
      // jump is relative to its own end, so an entry at offset 16 whose jump ends at byte 16 gets
      // -32.
      put32(entry + L->plt_reloc_offset, rindex);
      put32(entry + L->plt_plt_offset, -(h->plt.offset + L->plt_plt_insn_end));
    }
    // A cursor that ran past either end is caught here; one decremented below zero has become a
    // huge unsigned value.
    if (rindex >= relplt->size / si->sizeof_rela || relplt->contents == nullptr)
      return unsized(h, "the PLT relocation");
    si->swap_reloca_out(output, &rela, relplt->contents + rindex * si->sizeof_rela);
    // The symbol is only called through the PLT here, so it must stay undefined for the dynamic
    // linker. A nonzero value is kept only when function addresses are compared, as it makes the
    // PLT entry the address every module sees.
    if (!h->def_regular && sym != nullptr) {
      sym->st_shndx = ELF_SHN_UNDEF;
      if (!h->pointer_equality_needed) sym->st_value = 0;
    }
  }

  unsigned tls_type = x86_64_entry(h)->tls_type;
  // General-dynamic, descriptor and initial-exec words do not take the relocations below and are
  // left out.
  if (h->got.offset != kNone && !got_tls_gd_any_p(tls_type) && tls_type != GOT_TLS_IE) {
    xol_section *sgot = htab->elf.sgot, *srelgot = htab->elf.srelgot;
    // Bit 0 of got.offset is a flag, not part of the 8-byte aligned offset.
    uint64_t off = h->got.offset & ~uint64_t{1};
    if (sgot == nullptr || srelgot == nullptr || !fits(sgot, off, 8))
      return unsized(h, "the GOT entry");
    elf_internal_rela rela{};
    rela.r_offset = addr(sgot) + off;
    bool relocated = true;
    if (pic_output(info) && !ifunc_def && absolute_local(h, info)) {
      // An absolute value the output binds itself: the entry holds it
      // wherever the output is loaded.
      put64(sgot->contents + off, symbol_address(h));
      relocated = false;
    } else if (ifunc_def && (!pic_output(info) || info->pie)) {
      // A program's PLT entry is the function's address (its code takes
      // it pc-relative); the GOT holds it, moved with a PIE.
      xol_section *plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
      if ((!info->pie && !h->pointer_equality_needed) || plt == nullptr || h->plt.offset == kNone)
        return unsized(h, "the GOT entry");
      put64(sgot->contents + off, addr(plt) + h->plt.offset);
      // At a fixed load address the word is already final, so no relocation is appended.
      if (!info->pie) return true;
      rela.r_info = htab->r_info(0, R_X86_64_RELATIVE);
      rela.r_addend = static_cast<int64_t>(addr(plt) + h->plt.offset);
    } else if (pic_output(info) && !ifunc_def && _xol_elf_symbol_refs_local_p(h, info, false)) {
      if (!h->def_regular) {
        xol_core::report("%B: GOT entry of `%s' binds locally but is not defined in the link",
                         output, entry_name(h));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      XOL_ASSERT((h->got.offset & 1) != 0);
      rela.r_info = htab->r_info(0, R_X86_64_RELATIVE);
      // The load base is added to this addend at run time, so it must be the link-time address of
      // the symbol.
      rela.r_addend = static_cast<int64_t>(symbol_address(h));
    } else {
      XOL_ASSERT((h->got.offset & 1) == 0);
      // The dynamic linker supplies the whole value through GLOB_DAT, so the word starts as zero.
      put64(sgot->contents + off, 0);
      rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynindx), R_X86_64_GLOB_DAT);
      rela.r_addend = 0;
    }
    if (relocated && !elf_append_rela(output, srelgot, &rela))
      return unsized(h, "the GOT relocation");
  }

  if (h->needs_copy) {
    // The null test matters: without it a symbol with no section would match a link that has no
    // sdynsharablebss.
    bool sharable = h->root.section != nullptr && h->root.section == htab->sdynsharablebss;
    xol_section *s = sharable ? htab->srelsharablebss : htab->srelbss;
    if (h->dynindx == -1 || !defined(h) || s == nullptr) return unsized(h, "the copy relocation");
    elf_internal_rela rela{};
    // The relocation applies at the symbol's own address in this output, where the library's
    // initial data is copied.
    rela.r_offset = symbol_address(h);
    rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynindx), R_X86_64_COPY);
    if (!elf_append_rela(output, s, &rela)) return unsized(h, "the copy relocation");
  }
  return true;
}

}  // extern "C"

namespace {

// Visitor for the table of local indirect functions; it passes each slot to the same symbol
// finisher that globals use.
constexpr auto finish_local_ifunc =
    x86_finish::finish_local_ifunc_slot<elf_x86_64_link_hash_entry,
                                        elf_x86_64_finish_dynamic_symbol>;

}  // namespace

extern "C" {

// Fills the parts that belong to no single symbol, once section addresses and sizes are final. The
// tags and first PLT entry need dynamic sections, but the .got.plt header, the entry sizes and the
// local indirect functions are handled in static links too.
bool elf_x86_64_finish_dynamic_sections(xol *output, xol_link_info *info) {
  elf_x86_64_link_hash_table *htab = x86_64_table(info);
  if (htab == nullptr) return false;
  xol *dynobj = htab->elf.dynobj;
  const elf_x86_64_plt_layout *L = plt_layout(output);
  const elf_size_info *si = xol_elf::backend(output)->size_info;
  xol_section *sdyn = dynobj != nullptr ? xol_get_linker_section(dynobj, ".dynamic") : nullptr;
  xol_section *splt = htab->elf.splt, *sgot = htab->elf.sgot, *sgotplt = htab->elf.sgotplt;

  if (htab->elf.dynamic_sections_created) {
    if (sdyn == nullptr || sgot == nullptr || sdyn->contents == nullptr) {
      xol_core::report("%B: the dynamic sections were not sized", output);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // A zero record size would never advance, so it ends the loop at once. Tags that reach
    // continue keep the bytes they already have.
    for (uint64_t pos = 0; si->sizeof_dyn != 0 && pos + si->sizeof_dyn <= sdyn->size;
         pos += si->sizeof_dyn) {
      elf_internal_dyn dyn;
      si->swap_dyn_in(output, sdyn->contents + pos, &dyn);
      xol_section *relplt = htab->elf.srelplt;
      switch (dyn.d_tag) {
        case 3:  // DT_PLTGOT
          if (sgotplt == nullptr) continue;
          dyn.d_val = addr(sgotplt);
          break;
        case 23:  // DT_JMPREL
          if (relplt == nullptr || relplt->output_section == nullptr) continue;
          // Address here and size below both come from the output section, so the two tags
          // describe the same range.
          dyn.d_val = relplt->output_section->vma;
          break;
        case 2:  // DT_PLTRELSZ
          if (relplt == nullptr || relplt->output_section == nullptr) continue;
          dyn.d_val = relplt->output_section->size;
          break;
        case 8:  // DT_RELASZ: the PLT relocations are not part of DT_RELA
          // This adjusts the value already stored, so it must happen once only: 0x120 bytes in
          // total with 0x48 of PLT relocations leaves 0xd8.
          if (relplt != nullptr && relplt->output_section != nullptr)
            dyn.d_val -= relplt->output_section->size;
          break;
        case 0x6ffffef6:  // DT_TLSDESC_PLT
          if (splt == nullptr) continue;
          dyn.d_val = addr(splt) + htab->tlsdesc_plt;
          break;
        case 0x6ffffef7:  // DT_TLSDESC_GOT
          dyn.d_val = addr(sgot) + htab->tlsdesc_got;
          break;
        default: continue;
      }
      si->swap_dyn_out(output, &dyn, sdyn->contents + pos);
    }

    if (splt != nullptr && splt->size != 0) {
      if (!fits(splt, 0, L->plt_entry_size) || sgotplt == nullptr) {
        xol_core::report("%B: the first PLT entry lies outside `%A'", output, splt);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      std::memcpy(splt->contents, L->plt0_entry, L->plt_entry_size);
      // The first instruction is 6 bytes long and pushes the second .got.plt word. With .plt at
      // 0x1000 and .got.plt at 0x3000 the displacement is 0x3008 - 0x1006 = 0x2002.
      put32(splt->contents + L->plt0_got1_offset, addr(sgotplt) + 8 - (addr(splt) + 6));
      put32(splt->contents + L->plt0_got2_offset,
            addr(sgotplt) + 16 - (addr(splt) + L->plt0_got2_insn_end));
      if (splt->output_section != nullptr && xol_elf::sdata(splt->output_section) != nullptr)
        xol_elf::sdata(splt->output_section)->this_hdr.sh_entsize = L->plt_entry_size;
      // Zero can mean "no trampoline" because offset 0 is always the first PLT entry.
      if (htab->tlsdesc_plt != 0) {
        if (!fits(sgot, htab->tlsdesc_got, 8) ||
            !fits(splt, htab->tlsdesc_plt, L->plt_entry_size)) {
          xol_core::report("%B: the TLS descriptor trampoline lies outside `%A'", output, splt);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        put64(sgot->contents + htab->tlsdesc_got, 0);
        unsigned char *t = splt->contents + htab->tlsdesc_plt;
        // The trampoline has the shape of the first PLT entry and pushes the same word, but jumps
        // through the tlsdesc_got word, which the dynamic linker finds by DT_TLSDESC_GOT and
        // fills.
        std::memcpy(t, L->plt0_entry, L->plt_entry_size);
        xol_vma taddr = addr(splt) + htab->tlsdesc_plt;
        put32(t + L->plt0_got1_offset, addr(sgotplt) + 8 - (taddr + 6));
        put32(t + L->plt0_got2_offset,
              addr(sgot) + htab->tlsdesc_got - (taddr + L->plt0_got2_insn_end));
      }
    }
  }

  if (sgotplt != nullptr && sgotplt->size != 0) {
    // A linker script can discard the section, and then no address exists for the PLT code to
    // refer to.
    if (sgotplt->output_section == xol_abs_section_ptr) {
      xol_core::report("discarded output section: `%A'", sgotplt);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (!fits(sgotplt, 0, 24)) {
      xol_core::report("%B: the GOT header lies outside `%A'", output, sgotplt);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // The first word gives the address of .dynamic, or 0 in a static link. The next two are filled
    // at run time and are the ones the first PLT entry pushes and jumps through.
    put64(sgotplt->contents, sdyn != nullptr ? addr(sdyn) : 0);
    put64(sgotplt->contents + 8, 0);
    put64(sgotplt->contents + 16, 0);
    if (sgotplt->output_section != nullptr && xol_elf::sdata(sgotplt->output_section) != nullptr)
      xol_elf::sdata(sgotplt->output_section)->this_hdr.sh_entsize = 8;
  }

  xol_section *ehf = htab->plt_eh_frame;
  // Both sections must have reached the output, since the start address in the unwind entry is
  // stored relative to the field itself, at byte 32.
  if (ehf != nullptr && ehf->contents != nullptr && splt != nullptr && splt->size != 0 &&
      (splt->flags & SECF_EXCLUDE) == 0 && splt->output_section != nullptr &&
      ehf->output_section != nullptr && fits(ehf, 32, 4))
    put32(ehf->contents + 32, addr(splt) - (addr(ehf) + 32));

  if (sgot != nullptr && sgot->size != 0 && sgot->output_section != nullptr &&
      xol_elf::sdata(sgot->output_section) != nullptr)
    xol_elf::sdata(sgot->output_section)->this_hdr.sh_entsize = 8;

  // Local indirect functions are not in the global symbol table, so they are finished by this
  // walk; st.ok carries a failure out of it.
  FinishLocal st{output, info, true};
  htab_traverse(htab->loc_hash_table, finish_local_ifunc, &st);
  return st.ok;
}

}  // extern "C"
