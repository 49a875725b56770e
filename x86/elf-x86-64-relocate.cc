// Section relocation of the x86-64 family: the final link hands each
// input section with its contents and internal relocations to
// elf_x86_64_relocate_section, which resolves every relocation, sends
// references to the PLT and GOT that sizing laid out, fills GOT words that
// need no dynamic relocation, appends dynamic relocations, rewrites TLS
// sequences, refuses what a shared object cannot hold, and applies the
// value through the generic relocation engine.
//
// GOT offsets carry a mark in their low bit once the word is written (GOT
// words are 8-byte aligned, so the bit is free).  Whatever the input
// holds, a relocation that finds no GOT, PLT or relocation space that
// sizing should have made is refused with a message naming the input,
// section and symbol, never followed blindly.
#include <cinttypes>
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;

namespace {

// The highest type accepted from input. The two relaxable GOTPCRELX types are turned into GOTPCREL
// before the comparison.
constexpr unsigned kMaxType = R_X86_64_RELATIVE64;

bool is_pc_relative(unsigned t) {
  return t == R_X86_64_PC8 || t == R_X86_64_PC16 || t == R_X86_64_PC32 || t == R_X86_64_PC64;
}

// Whether a definition in this output wins over others under -Bsymbolic, or because a dynamic list
// is in use and does not name the symbol. Unique globals are excepted, as one definition must
// serve the whole process.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info) {
  return !h->unique_global && (info->symbolic || (info->dynamic_list_in_use && !h->dynamic));
}

// Gives an empty string rather than null, so the result can go straight into a message.
const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(x86_64_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

// The final address of the section's first byte. A section without an output section counts from
// zero.
xol_vma sec_addr(const xol_section *s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

// GOT words are written in full 8 bytes for x32 output too.
void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whether an 8-byte word at OFF (low mark bit ignored) lies in S's contents.
bool word_fits(const xol_section *s, uint64_t off, uint64_t n = 8) {
  off &= ~uint64_t{1};
  // The order matters: size - off is formed only after off <= size holds, so it cannot wrap. With
  // size 24 and off 16, one word fits but a 16-byte pair does not.
  return s != nullptr && s->contents != nullptr && off <= s->size && n <= s->size - off;
}

// The facts of one relocate_section call, gathered so that refuse and append can take them as one
// argument.
struct Pass {
  xol *output;
  xol_link_info *info;
  xol *input;
  xol_section *sec;
  unsigned char *contents;
  uint64_t size;
  elf_x86_64_link_hash_table *htab;
  elf_internal_shdr *symtab_hdr;
  elf_link_hash_entry **sym_hashes;
  bool is64;  // the output's class
  const elf_size_info *osi;
};

// The refusal of input that reaches a state sizing rules out.
bool refuse(const Pass &p, const elf_internal_rela *rel, const char *name, const char *what) {
  // The result is always false, so `return refuse(...)' ends elf_x86_64_relocate_section with 0,
  // its failure value.
  xol_core::report("%B(%A+0x%lx): %s against symbol `%s' in an unsized link", p.input, p.sec,
                   static_cast<unsigned long>(rel->r_offset), what, name);
  xol_set_error(xol_error_bad_value);
  return false;
}

// Tests that the section exists and has contents before appending; callers turn a false result
// into a refusal that names the symbol.
bool append(const Pass &p, xol_section *s, const elf_internal_rela &r) {
  if (s == nullptr || s->contents == nullptr) return false;
  return elf_append_rela(p.output, s, &r);
}

}  // namespace

extern "C" {

// Returns 1 when the whole section is done and 0 at the first relocation that fails, with earlier
// fields already changed. Each turn of the loop ends in one of three ways: `continue' when the
// field needs nothing more, a return of 0, or arrival at do_relocation with the value in
// RELOCATION.
int elf_x86_64_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *sec,
                                unsigned char *contents, elf_internal_rela *relocs,
                                elf_internal_sym *local_syms, xol_section **local_sections) {
  Pass p{};
  p.output = output;
  p.info = info;
  p.input = input;
  p.sec = sec;
  p.contents = contents;
  p.size = sec->size;
  p.htab = x86_64_table(info);
  // Both sides are checked, since the casts below rely on the x86-64 table and on x86-64 file data
  // of the input.
  if (p.htab == nullptr || !xol_elf::is_elf(input) ||
      xol_elf::tdata(input)->object_id != elf_target_id_x86_64) {
    xol_set_error(xol_error_wrong_format);
    return 0;
  }
  elf_x86_64_link_hash_table *htab = p.htab;
  elf_file_data *td = xol_elf::tdata(input);
  p.symtab_hdr = &td->symtab_hdr;
  p.sym_hashes = td->sym_hashes;
  p.is64 = output_is64(output);
  p.osi = xol_elf::backend(output)->size_info;
  // The input's class decides how its r_info is split, while dynamic records are built with the
  // table's r_info for the output's class.
  bool in64 = xol_elf::backend(input)->size_info->elf_class == ELF_CLASS64;
  auto r_sym = [&](uint64_t info_word) {
    return in64 ? elf64_r_sym(info_word) : elf32_r_sym(info_word);
  };
  int64_t *local_got = local_got_refcounts(input);
  auto *xdata = reinterpret_cast<elf_x86_file_data *>(td);
  const elf_x86_64_plt_layout *plt = plt_layout(output);
  const uint64_t symcount =
      p.symtab_hdr->sh_entsize != 0 ? p.symtab_hdr->sh_size / p.symtab_hdr->sh_entsize : 0;

  // This must come before the loop, because relocations against that symbol take their value from
  // the entry.
  if (info->executable && htab->tls_module_base != nullptr)
    htab->tls_module_base->root.value = htab->elf.tls_size;

  elf_internal_rela *rel = relocs;
  elf_internal_rela *relend = relocs + sec->reloc_count;
  for (; rel < relend; rel++) {
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    // These two only record vtable use for section garbage collection; they have no field to fill.
    if (r_type == R_X86_64_GNU_VTINHERIT || r_type == R_X86_64_GNU_VTENTRY) continue;
    // The relaxable forms are handled as a plain GOT load, and the instruction is left as it is.
    if (r_type == R_X86_64_GOTPCRELX || r_type == R_X86_64_REX_GOTPCRELX)
      r_type = R_X86_64_GOTPCREL;
    if (r_type > kMaxType) {
      xol_core::report("%B: unrecognized relocation (0x%x) in section `%A'", input, sec, r_type);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    const xol_reloc_howto *howto = elf_x86_64_rtype_to_howto(output, r_type);
    uint64_t r_symndx = r_sym(rel->r_info);
    // The index comes from the input and selects elements of the symbol arrays below, so it is
    // compared with the table's size first.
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
    const char *name = nullptr;

    // sh_info is the index of the first global symbol. With sh_info 5, index 3 is a local, and
    // index 7 is element 2 of sym_hashes.
    if (r_symndx < p.symtab_hdr->sh_info) {
      sym = &local_syms[r_symndx];
      sym_sec = local_sections[r_symndx];
      // SYM_SEC is passed by address, so the call may replace it with another section. A symbol
      // without a section gives its plain value.
      relocation =
          sym_sec != nullptr ? _xol_elf_rela_local_sym(output, sym, &sym_sec, rel) : sym->st_value;
      st_size = sym->st_size;
      if (!info->relocatable && (sym->st_info & 0xf) == ELF_STT_GNU_IFUNC) {
        // The entry is only looked up, not created: at this point its PLT space must already have
        // been laid out, and a new entry would have none.
        elf_x86_64_link_hash_entry *e = get_local_sym_hash(htab, input, rel, false);
        if (e == nullptr) {
          name = xol_elf_sym_name(input, p.symtab_hdr, sym, sym_sec);
          return refuse(p, rel, name != nullptr ? name : "", "local STT_GNU_IFUNC reference");
        }
        // From here the local function goes the same way as a global one. Value and section are
        // filled in because an IRELATIVE record needs the resolver's address.
        h = &e->elf;
        h->root.value = sym->st_value;
        h->root.section = sym_sec;
      }
    } else {
      if (p.sym_hashes == nullptr) return 0;
      if (!resolve_global(info, input, sec, rel, p.sym_hashes[r_symndx - p.symtab_hdr->sh_info], &h,
                          &sym_sec, &relocation, &st_size, &unresolved))
        return 0;
    }

    // A symbol of a discarded section: the field is cleared.
    if (sym_sec != nullptr && sym_sec != xol_abs_section_ptr &&
        sym_sec->output_section == xol_abs_section_ptr &&
        sym_sec->info_kind != xol_section_info_kind_merge &&
        sym_sec->info_kind != xol_section_info_kind_just_symbols) {
      // The field is cleared only if it lies wholly inside the section; the record is emptied
      // either way.
      if (rel->r_offset <= p.size && uint64_t(xol_get_reloc_size(howto)) <= p.size - rel->r_offset)
        _xol_clear_contents(howto, input, sec, contents + rel->r_offset);
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }
    // A relocatable link has no final addresses, so nothing but the clearing above is done for it
    // here.
    if (info->relocatable) continue;

    auto symname = [&]() -> const char * {
      // Local indirect-function entries have no name of their own.
      if (h != nullptr && h->root.root.string != nullptr) return h->root.root.string;
      const char *n =
          sym != nullptr ? xol_elf_sym_name(input, p.symtab_hdr, sym, sym_sec) : nullptr;
      return n != nullptr ? n : "";
    };

    // x32: a 64-bit word with addend 0 holds a 32-bit address.
    if (!p.is64 && rel->r_addend == 0 && (r_type == R_X86_64_64 || r_type == R_X86_64_SIZE64)) {
      // Eight bytes must be present, since the upper half is cleared directly here and not through
      // the engine that checks the narrower field.
      if (rel->r_offset > p.size || p.size - rel->r_offset < 8) {
        xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                         static_cast<unsigned long>(rel->r_offset), symname(),
                         int{xol_reloc_status_out_of_range});
        xol_set_error(xol_error_bad_value);
        return 0;
      }
      r_type = r_type == R_X86_64_64 ? R_X86_64_32 : R_X86_64_SIZE32;
      std::memset(contents + rel->r_offset + 4, 0, 4);
    }

    bool field_done = false;  // the field is left as it is
    xol_vma addend = static_cast<xol_vma>(rel->r_addend);

    // Indirect functions.
    if (h != nullptr && h->type == ELF_STT_GNU_IFUNC && h->def_regular) {
      // An indirect function has no fixed address of its own: references go through its PLT entry,
      // so one without an entry cannot be resolved.
      if ((sec->flags & SECF_ALLOC) == 0 || h->plt.offset == ~uint64_t{0})
        return refuse(p, rel, symname(), "STT_GNU_IFUNC reference without a PLT entry");
      // Without the dynamic .plt, as in a static link, the entries are in .iplt.
      xol_section *base_plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
      if (base_plt == nullptr)
        return refuse(p, rel, symname(), "STT_GNU_IFUNC reference without a PLT");
      relocation = sec_addr(base_plt) + h->plt.offset;
      switch (r_type) {
        case R_X86_64_32S:
          // A signed 32-bit field cannot follow a library or PIE that is loaded at an arbitrary
          // 64-bit address.
          if (pic_output(info))
            return refuse(p, rel, symname(),
                          "R_X86_64_32S against STT_GNU_IFUNC in a shared object");
          break;
        case R_X86_64_32:
          // In x32 output a 32-bit word is a full pointer and takes the pointer path below.
          if (!p.is64) goto ifunc_pointer;
          break;
        case R_X86_64_PC32:
        case R_X86_64_PLT32:
        case R_X86_64_PC64: break;
        case R_X86_64_64:
        ifunc_pointer:
          // The value is the address of a PLT entry, and an offset from that would not be an
          // offset into the function.
          if (rel->r_addend != 0) {
            xol_core::report(
                "%B: relocation %s against STT_GNU_IFUNC symbol `%s' has non-zero "
                "addend: %d",
                input, reloc_name(r_type), symname(), static_cast<int>(rel->r_addend));
            xol_set_error(xol_error_bad_value);
            return 0;
          }
          if (pic_output(info) && h->non_got_ref) {
            // The two highest values are not offsets: they say that the field has no ordinary
            // place in the output.
            xol_vma off = _xol_elf_section_offset(output, info, sec, rel->r_offset);
            if (off == static_cast<xol_vma>(-1) || off == static_cast<xol_vma>(-2))
              return refuse(p, rel, symname(), "STT_GNU_IFUNC pointer at a removed place");
            elf_internal_rela out{};
            out.r_offset = off + sec_addr(sec);
            if (info->executable) {
              // A program's PLT entry is the function's address, as its
              // code takes it pc-relative: the pointer gets that.
              out.r_info = htab->r_info(0, R_X86_64_RELATIVE);
              out.r_addend = static_cast<int64_t>(relocation);
            } else if (h->dynindx == -1 || h->forced_local) {
              // An IRELATIVE addend is the resolver's address, not the PLT entry's: the loader
              // calls it and stores what it returns.
              out.r_info = htab->r_info(0, R_X86_64_IRELATIVE);
              out.r_addend = static_cast<int64_t>(h->root.value + sec_addr(h->root.section));
            } else {
              // A symbol that other modules can see is left to the loader by name.
              out.r_info = htab->r_info(static_cast<uint64_t>(h->dynindx), r_type);
              out.r_addend = 0;
            }
            if (!append(p, htab->elf.irelifunc, out))
              return refuse(p, rel, symname(), "STT_GNU_IFUNC relocation without space");
            // The loader writes the whole pointer, so the field itself is left alone.
            continue;
          }
          break;
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCREL64: {
          if (htab->elf.sgot == nullptr)
            return refuse(p, rel, symname(), "GOT reference without a GOT");
          xol_section *gotsec;
          uint64_t off;
          // Without a GOT entry of its own the symbol borrows the jump slot that belongs to its
          // PLT entry.
          if (h->got.offset == ~uint64_t{0}) {
            if (htab->elf.splt != nullptr) {
              // .plt starts with one reserved entry and .got.plt with three reserved words. With
              // 16-byte entries, the PLT entry at 16 has number 1 and uses word 1 + 2 = 3, at
              // offset 24.
              off = (h->plt.offset / plt->plt_entry_size + 2) * 8;
              gotsec = htab->elf.sgotplt;
            } else {
              // .iplt and .igot.plt have nothing reserved in front, so entry 1 at offset 16 uses
              // word 1, at offset 8.
              off = (h->plt.offset / plt->plt_entry_size) * 8;
              gotsec = htab->elf.igotplt;
            }
            if (!word_fits(gotsec, off))
              return refuse(p, rel, symname(), "GOT reference without a slot");
            // When the symbol is bound inside the output, the word gets the PLT entry's address
            // now. Otherwise its contents are not touched here.
            if (h->dynindx == -1 || h->forced_local || info->symbolic)
              put64(gotsec->contents + off, relocation);
          } else {
            gotsec = htab->elf.sgot;
            // The low bit may hold the "written" mark and is not part of the offset.
            off = h->got.offset & ~uint64_t{1};
            if (!word_fits(gotsec, off))
              return refuse(p, rel, symname(), "GOT reference without a slot");
          }
          relocation = sec_addr(gotsec) + off;
          break;
        }
        default:
          xol_core::report(
              "%B: relocation %s against STT_GNU_IFUNC symbol `%s' isn't handled by %s", input,
              reloc_name(r_type), symname(), "elf_x86_64_relocate_section");
          xol_set_error(xol_error_bad_value);
          return 0;
      }
      // The address is final here, so the ordinary cases, which could add a second dynamic
      // relocation, are passed over.
      goto do_relocation;
    }

    switch (r_type) {
      case R_X86_64_GOT32:
      case R_X86_64_GOT64:
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64: {
        xol_section *sgot = htab->elf.sgot;
        if (sgot == nullptr) return refuse(p, rel, symname(), "GOT reference without a GOT");
        uint64_t off;
        xol_section *base = sgot;
        if (h != nullptr) {
          off = h->got.offset;
          // A symbol with a PLT entry but no GOT entry shares its jump slot, found by the same sum
          // as for indirect functions.
          if (h->needs_plt && h->plt.offset != ~uint64_t{0} && off == ~uint64_t{0}) {
            off = (h->plt.offset / plt->plt_entry_size + 2) * 8;
            base = htab->elf.sgotplt;
          }
          // Both -1 and -2 mean that there is no ordinary GOT word. They are tested before the
          // mark is removed, because clearing the low bit would turn -1 into -2.
          if (off == ~uint64_t{0} || off == ~uint64_t{0} - 1 || !word_fits(base, off))
            return refuse(p, rel, symname(), "GOT reference without a GOT entry");
          // True when the link, not the loader, supplies the word's value.
          if (got_word_set_by_link(info, h, htab->elf.dynamic_sections_created, pic_output(info))) {
            if ((off & 1) == 0) {
              put64(base->contents + off, relocation);
              // Only a real GOT entry can carry the mark. A borrowed jump slot has none, so a
              // later reference simply writes the same value again.
              if (base == sgot) h->got.offset |= 1;
            }
          } else {
            // The loader fills the word, so a symbol without a value at link time is no error
            // here.
            unresolved = false;
          }
        } else {
          if (local_got == nullptr)
            return refuse(p, rel, symname(), "GOT reference without a GOT entry");
          off = static_cast<uint64_t>(local_got[r_symndx]);
          if (off == ~uint64_t{0} || off == ~uint64_t{0} - 1 || !word_fits(sgot, off))
            return refuse(p, rel, symname(), "GOT reference without a GOT entry");
          // The first reference writes the word and sets the mark; later ones reuse it. Writing
          // more than once would also append more RELATIVE records than space was reserved for.
          if ((off & 1) == 0) {
            put64(sgot->contents + off, relocation);
            // An output that may be loaded anywhere needs the load address added to the stored one
            // at run time.
            if (pic_output(info)) {
              elf_internal_rela out{};
              out.r_offset = sec_addr(sgot) + off;
              out.r_info = htab->r_info(0, R_X86_64_RELATIVE);
              out.r_addend = static_cast<int64_t>(relocation);
              if (!append(p, htab->elf.srelgot, out))
                return refuse(p, rel, symname(), "GOT relocation without space");
            }
            local_got[r_symndx] |= 1;
          }
        }
        off &= ~uint64_t{1};
        relocation = sec_addr(base) + off;
        // The GOTPCREL types keep the word's address, and their howto makes it relative to the
        // place. The others count from the start of .got.plt: with that at 0x3000, a word at
        // 0x2ff0 gives -0x10.
        if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCREL64) {
          if (htab->elf.sgotplt == nullptr)
            return refuse(p, rel, symname(), "GOT reference without .got.plt");
          relocation -= sec_addr(htab->elf.sgotplt);
        }
        break;
      }

      case R_X86_64_GOTOFF64:
        // A program may use its own PLT entry as the address of a library's protected function. An
        // address computed here from the GOT base would then differ, and comparing function
        // pointers would fail.
        if (!info->executable && h != nullptr && !binds_symbolically(h, info) &&
            h->type == ELF_STT_FUNC && h->def_regular && ELF_ST_VISIBILITY(h->other) == 3) {
          xol_core::report(
              "%B: relocation R_X86_64_GOTOFF64 against protected function `%s' can "
              "not be used when making a shared object",
              input, symname());
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        if (htab->elf.sgotplt == nullptr)
          return refuse(p, rel, symname(), "GOT reference without .got.plt");
        relocation -= sec_addr(htab->elf.sgotplt);
        break;

      case R_X86_64_GOTPC32:
      case R_X86_64_GOTPC64:
        if (htab->elf.sgotplt == nullptr)
          return refuse(p, rel, symname(), "GOT reference without .got.plt");
        // The value is the GOT base itself, so it does not matter whether the named symbol has an
        // address.
        relocation = sec_addr(htab->elf.sgotplt);
        unresolved = false;
        break;

      case R_X86_64_PLTOFF64:
        // A symbol without a PLT entry keeps its own address, which is then also measured from the
        // GOT base.
        if (h != nullptr && h->plt.offset != ~uint64_t{0} && htab->elf.splt != nullptr)
          relocation = sec_addr(htab->elf.splt) + h->plt.offset;
        if (htab->elf.sgotplt == nullptr)
          return refuse(p, rel, symname(), "GOT reference without .got.plt");
        relocation -= sec_addr(htab->elf.sgotplt);
        break;

      case R_X86_64_PLT32:
        // With a PLT entry the branch goes there and an undefined symbol is acceptable. Without
        // one the relocation becomes a direct pc-relative branch to the symbol.
        if (h != nullptr && h->plt.offset != ~uint64_t{0} && htab->elf.splt != nullptr) {
          relocation = sec_addr(htab->elf.splt) + h->plt.offset;
          unresolved = false;
        }
        break;

      case R_X86_64_SIZE32:
      // The size takes the place of the address but still goes through the pointer code, because a
      // symbol that another module may override needs its size from the loader.
      case R_X86_64_SIZE64: relocation = st_size; goto pointer;

      case R_X86_64_PC8:
      case R_X86_64_PC16:
      case R_X86_64_PC32:
        // Code and read-only data of a position-independent output must not need patching by the
        // loader, so a pc-relative field there is accepted only if the distance is fixed at link
        // time.
        if (pic_output(info) &&
            (sec->flags & (SECF_ALLOC | SECF_READONLY)) == (SECF_ALLOC | SECF_READONLY) &&
            h != nullptr) {
          bool accepted;
          uint64_t o = rel->r_offset;
          // Tells a branch from a data reference by the one or two bytes before the field. The
          // tests on the offset come first, so nothing is read in front of the section.
          bool call = r_type == R_X86_64_PC32 && o <= p.size &&
                      ((o >= 1 && (contents[o - 1] == 0xe8 || contents[o - 1] == 0xe9)) ||
                       (o >= 2 && contents[o - 2] == 0x0f && (contents[o - 1] & 0xf0) == 0x80));
          bool local = _xol_elf_symbol_refs_local_p(h, info, true);
          // A branch may reach a symbol that is bound locally or has non-default visibility. A
          // data reference needs more: the symbol must be bound locally and be defined by a
          // regular input.
          if (call)
            accepted = local || ELF_ST_VISIBILITY(h->other) != 0;
          else
            accepted = local && h->def_regular;
          if (!accepted) {
            static const char *const kinds[] = {"symbol", "internal symbol", "hidden symbol",
                                                "protected symbol"};
            unsigned vis = ELF_ST_VISIBILITY(h->other);
            // The visibility has the values 0 to 3, one for each of the four names. The -fPIC hint
            // is given only for default visibility.
            const char *kind = kinds[vis];
            const char *suffix = vis == 0 ? "; recompile with -fPIC" : "";
            if (h->def_regular)
              xol_core::report(
                  "%B: relocation %s against %s `%s' can not be used when making a "
                  "shared object%s",
                  input, reloc_name(r_type), kind, symname(), suffix);
            else
              xol_core::report(
                  "%B: relocation %s against undefined %s `%s' can not be used when "
                  "making a shared object%s",
                  input, reloc_name(r_type), kind, symname(), suffix);
            xol_set_error(xol_error_bad_value);
            return 0;
          }
        }
        [[fallthrough]];
      case R_X86_64_8:
      case R_X86_64_16:
      case R_X86_64_32:
      case R_X86_64_PC64:
      case R_X86_64_64:
      case R_X86_64_32S:
      pointer : {
        // Sections that are not loaded, such as debug information, get no dynamic relocations;
        // their fields take the link-time value.
        if ((sec->flags & SECF_ALLOC) == 0) break;
        bool pc = is_pc_relative(r_type);
        bool size_type = r_type == R_X86_64_SIZE32 || r_type == R_X86_64_SIZE64;
        bool need;
        // In position-independent output an absolute field needs the loader. A pc-relative or size
        // field needs it only if the symbol can be overridden, as loading moves both ends of a
        // distance alike. Undefined weak symbols of non-default visibility and locally bound
        // absolute symbols need nothing. In a fixed-address program, only dynamic symbols without
        // a non-GOT reference that are undefined or come from a library do.
        if (pic_output(info))
          need = (h == nullptr || ELF_ST_VISIBILITY(h->other) == 0 ||
                  h->root.type != xol_link_hash_type_undefweak) &&
                 ((!pc && !size_type) ||
                  (h != nullptr && !_xol_elf_symbol_refs_local_p(h, info, true))) &&
                 (h == nullptr || !absolute_local(h, info));
        else
          need = h != nullptr && h->dynindx != -1 && !h->non_got_ref &&
                 ((h->def_dynamic && !h->def_regular) ||
                  h->root.type == xol_link_hash_type_undefweak ||
                  h->root.type == xol_link_hash_type_undefined);
        if (!need) break;
        xol_vma off = _xol_elf_section_offset(output, info, sec, rel->r_offset);
        elf_internal_rela out{};
        // With either special value the record stays all zero, but it is still appended to take up
        // its reserved place. After -1 the field is skipped; after -2 it still gets its link-time
        // value.
        bool skip = off == static_cast<xol_vma>(-1);
        bool relocate = off == static_cast<xol_vma>(-2);
        if (!skip && !relocate) {
          out.r_offset = off + sec_addr(sec);
          // A symbol the output defines and binds itself (any symbol a
          // program defines; a library's under -Bsymbolic) is relocated
          // by the load address alone.
          if (h != nullptr && h->dynindx != -1 &&
              (pc || !pic_output(info) || !h->def_regular ||
               !(binds_symbolically(h, info) || _xol_elf_symbol_refs_local_p(h, info, false)))) {
            // The loader adds the symbol's address itself, so only the input's addend is passed
            // on, not the value computed here.
            out.r_info = htab->r_info(static_cast<uint64_t>(h->dynindx), r_type);
            out.r_addend = rel->r_addend;
          } else if (r_type == htab->pointer_r_type) {
            // A full pointer to something inside the output needs just the load address added. The
            // link-time address goes both into the addend and, through `relocate', into the field.
            relocate = true;
            out.r_info = htab->r_info(0, R_X86_64_RELATIVE);
            out.r_addend = static_cast<int64_t>(relocation + addend);
          } else if (r_type == R_X86_64_64 && !p.is64) {
            relocate = true;
            out.r_info = htab->r_info(0, R_X86_64_RELATIVE64);
            out.r_addend = static_cast<int64_t>(relocation + addend);
            // The sum must agree with the original addend in bit 31. An addend of 8 at 0x7ffffffc
            // gives 0x80000004, where the bit has changed, so it is refused.
            if (((out.r_addend ^ rel->r_addend) & 0x80000000) != 0) {
              int64_t a = rel->r_addend;
              const char *fmt = a < 0 ? "%B: addend -0x%x in relocation %s against symbol `%s' at "
                                        "0x%lx in section `%A' is out of range"
                                      : "%B: addend 0x%x in relocation %s against symbol `%s' at "
                                        "0x%lx in section `%A' is out of range";
              xol_core::report(fmt, input, sec, static_cast<unsigned>(a < 0 ? -a : a),
                               reloc_name(r_type), symname(),
                               static_cast<unsigned long>(rel->r_offset));
              xol_set_error(xol_error_bad_value);
              return 0;
            }
          } else {
            // A field narrower than a pointer has no RELATIVE form, so its record names a section
            // symbol instead, with the link-time sum as addend.
            int64_t sindx = 0;
            if (sym_sec == nullptr || sym_sec == xol_abs_section_ptr ||
                xol_is_abs_section(sym_sec)) {
              sindx = 0;
            } else {
              if (sym_sec->owner == nullptr) {
                xol_set_error(xol_error_bad_value);
                return 0;
              }
              xol_section *os = sym_sec->output_section;
              sindx =
                  os != nullptr && xol_elf::sdata(os) != nullptr ? xol_elf::sdata(os)->dynindx : 0;
              // An output section without a dynamic symbol of its own is represented by the one
              // chosen for text.
              if (sindx == 0 && htab->elf.text_index_section != nullptr &&
                  xol_elf::sdata(htab->elf.text_index_section) != nullptr)
                sindx = xol_elf::sdata(htab->elf.text_index_section)->dynindx;
              XOL_ASSERT(sindx != 0 || os == nullptr);
            }
            relocate = true;
            out.r_info = htab->r_info(static_cast<uint64_t>(sindx), r_type);
            out.r_addend = static_cast<int64_t>(relocation + addend);
          }
        }
        // The relocation section was attached to this input section earlier; if it is absent, no
        // space was counted and the link stops here.
        xol_section *sreloc = xol_elf::sdata(sec)->sreloc;
        if (sreloc == nullptr || sreloc->contents == nullptr) {
          xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                           static_cast<unsigned long>(rel->r_offset), symname(),
                           int{xol_reloc_status_not_supported});
          xol_set_error(xol_error_bad_value);
          return 0;
        }
        if (!elf_append_rela(output, sreloc, &out))
          return refuse(p, rel, symname(), "dynamic relocation without space");
        // A dynamic relocation naming the symbol leaves the field to the
        // loader: the symbol is resolved there.
        if (!relocate) {
          field_done = true;
          unresolved = false;
        }
        break;
      }

      case R_X86_64_TLSGD:
      case R_X86_64_GOTPC32_TLSDESC:
      case R_X86_64_TLSDESC_CALL:
      case R_X86_64_GOTTPOFF: {
        unsigned tls_type = GOT_UNKNOWN;
        if (h != nullptr)
          tls_type = x86_64_entry(h)->tls_type;
        else if (local_got != nullptr)
          tls_type = static_cast<uint8_t>(xdata->local_got_tls_type[r_symndx]);
        // `from' keeps the type the code was written for, while tls_transition replaces r_type
        // with the target. A difference between them later means that code must be rewritten.
        unsigned from = r_type;
        if (!tls_transition(input, info, sec, contents, p.symtab_hdr, p.sym_hashes, &r_type,
                            tls_type, rel, relend, h, r_symndx))
          return 0;
        // The general dynamic form is followed by a call with its own relocation, and the rewrite
        // needs to know that relocation's type.
        unsigned call =
            tls_get_addr_call_type(input, p.symtab_hdr, p.sym_hashes, rel, relend, in64);
        // Both transitions use this helper. When the call was replaced as well, its relocation is
        // skipped by moving REL here, in addition to the loop's own step.
        auto rewrite = [&](unsigned to, uint64_t got_addr) {
          bool skip_next = false;
          TlsValues v{static_cast<uint32_t>(tpoff(info, relocation)), got_addr,
                      sec_addr(sec) + rel->r_offset};
          if (!tls_rewrite(std::span<uint8_t>(contents, p.size), rel->r_offset, from, to, p.is64,
                           call, v, &skip_next)) {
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
        // The offset from the thread pointer is known at link time in this case, so it goes into
        // the code and no GOT entry is looked for.
        if (r_type == R_X86_64_TPOFF32) {
          if (from == R_X86_64_GOTTPOFF || from == R_X86_64_TLSGD ||
              from == R_X86_64_GOTPC32_TLSDESC || from == R_X86_64_TLSDESC_CALL) {
            if (!rewrite(R_X86_64_TPOFF32, 0)) return 0;
            continue;
          }
        }
        xol_section *sgot = htab->elf.sgot;
        if (sgot == nullptr) return refuse(p, rel, symname(), "TLS reference without a GOT");
        uint64_t off, offplt;
        if (h != nullptr) {
          off = h->got.offset;
          offplt = static_cast<uint64_t>(x86_64_entry(h)->tlsdesc_got);
        } else {
          if (local_got == nullptr || xdata->local_tlsdesc_got == nullptr)
            return refuse(p, rel, symname(), "TLS reference without a GOT entry");
          off = static_cast<uint64_t>(local_got[r_symndx]);
          offplt = xdata->local_tlsdesc_got[r_symndx];
        }
        // A missing GOT offset is acceptable only for a descriptor, whose words lie in .got.plt.
        if (off == ~uint64_t{0} && !got_tls_gdesc_p(tls_type))
          return refuse(p, rel, symname(), "TLS reference without a GOT entry");
        // The words and records of a symbol are made once, at its first reference. The offset -2
        // stands for a symbol without a GOT word and is let in only when there is a descriptor to
        // make.
        if ((off & 1) == 0 && (off != ~uint64_t{0} - 1 || got_tls_gdesc_p(tls_type))) {
          int64_t indx = h != nullptr && h->dynindx != -1 ? h->dynindx : 0;
          // Without a dynamic index the symbol belongs to this module, and its offset in the TLS
          // block can be given now. Otherwise the loader finds it by name.
          uint64_t dtp = indx == 0 ? relocation - dtpoff_base(info) : 0;
          xol_section *srelgot = htab->elf.srelgot;
          if (srelgot == nullptr)
            return refuse(p, rel, symname(), "TLS reference without .rela.got");
          if (got_tls_gdesc_p(tls_type)) {
            xol_section *sgotplt = htab->elf.sgotplt;
            // Descriptors follow the jump slots, and their stored offset does not include those: a
            // jump table of 40 bytes and an offset of 16 give 56. Two words must fit there.
            uint64_t at = htab->sgotplt_jump_table_size + offplt;
            if (sgotplt == nullptr || !word_fits(sgotplt, at, 16))
              return refuse(p, rel, symname(), "TLS descriptor without a slot");
            elf_internal_rela out{};
            out.r_offset = sec_addr(sgotplt) + at;
            out.r_info = htab->r_info(static_cast<uint64_t>(indx), R_X86_64_TLSDESC);
            out.r_addend = indx == 0 ? static_cast<int64_t>(dtp) : 0;
            // Descriptor records go to the PLT's relocation section, unlike the other TLS records,
            // which go to .rela.got.
            if (!append(p, htab->elf.srelplt, out))
              return refuse(p, rel, symname(), "TLS descriptor relocation without space");
          }
          if (off != ~uint64_t{0} && off != ~uint64_t{0} - 1) {
            // General dynamic entries are a pair, module number and offset; initial exec needs one
            // word with the thread-pointer offset.
            unsigned dr_type = got_tls_gd_p(tls_type) ? R_X86_64_DTPMOD64 : R_X86_64_TPOFF64;
            uint64_t words = got_tls_gd_p(tls_type) ? 16 : 8;
            if (got_tls_gd_p(tls_type) || tls_type == GOT_TLS_IE) {
              if (!word_fits(sgot, off, words))
                return refuse(p, rel, symname(), "TLS reference without a GOT entry");
              put64(sgot->contents + off, 0);
              elf_internal_rela out{};
              out.r_offset = sec_addr(sgot) + off;
              out.r_info = htab->r_info(static_cast<uint64_t>(indx), dr_type);
              // Without a symbol to name, the TPOFF64 record carries the offset in the module's
              // block as its addend. DTPMOD64 needs none.
              out.r_addend =
                  dr_type == R_X86_64_TPOFF64 && indx == 0 ? static_cast<int64_t>(dtp) : 0;
              if (!append(p, srelgot, out))
                return refuse(p, rel, symname(), "TLS relocation without space");
              if (got_tls_gd_p(tls_type)) {
                // For a symbol of this module only the module number is unknown, so the second
                // word is stored now and one record is enough. For others a second record fills
                // the word 8 bytes on.
                if (indx == 0) {
                  put64(sgot->contents + off + 8, dtp);
                } else {
                  put64(sgot->contents + off + 8, 0);
                  elf_internal_rela o2{};
                  o2.r_offset = out.r_offset + 8;
                  o2.r_info = htab->r_info(static_cast<uint64_t>(indx), R_X86_64_DTPOFF64);
                  if (!append(p, srelgot, o2))
                    return refuse(p, rel, symname(), "TLS relocation without space");
                }
              }
            }
          }
          // The mark also works for a symbol with only a descriptor: -2 becomes -1. The next
          // reference passes the missing-offset test because its kind includes a descriptor, and
          // the set low bit keeps the records from being made twice.
          if (h != nullptr)
            h->got.offset |= 1;
          else
            local_got[r_symndx] |= 1;
        }
        off &= ~uint64_t{1};
        if (r_type == from) {
          // The code keeps its form here: descriptor code needs the address of the descriptor, the
          // other forms that of the GOT entry.
          if (r_type == R_X86_64_GOTPC32_TLSDESC || r_type == R_X86_64_TLSDESC_CALL)
            relocation = sec_addr(htab->elf.sgotplt) + htab->sgotplt_jump_table_size + offplt;
          else
            relocation = sec_addr(sgot) + off;
          unresolved = false;
          break;
        }
        // General dynamic or descriptor to initial exec.
        if (r_type == R_X86_64_GOTTPOFF) {
          // The new code loads the offset from the GOT, so the entry's address is passed along;
          // the rewrite fills the field itself.
          if (!rewrite(R_X86_64_GOTTPOFF, sec_addr(sgot) + off)) return 0;
          continue;
        }
        break;
      }

      case R_X86_64_TLSLD: {
        unsigned from = r_type;
        // The sequence asks for the module and not for a symbol, so no TLS kind is given.
        if (!tls_transition(input, info, sec, contents, p.symtab_hdr, p.sym_hashes, &r_type,
                            GOT_UNKNOWN, rel, relend, h, r_symndx))
          return 0;
        if (r_type != from) {
          unsigned call =
              tls_get_addr_call_type(input, p.symtab_hdr, p.sym_hashes, rel, relend, in64);
          bool skip_next = false;
          // All values are zero because the replacement refers to neither a symbol nor a GOT
          // entry.
          if (!tls_rewrite(std::span<uint8_t>(contents, p.size), rel->r_offset, from, r_type,
                           p.is64, call, TlsValues{0, 0, 0}, &skip_next)) {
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
        uint64_t off = static_cast<uint64_t>(htab->tls_ld_got);
        // One pair of words serves all local-dynamic code of the link. Its offset and mark are
        // therefore in the table, not with a symbol.
        if (sgot == nullptr || htab->tls_ld_got == -1 || !word_fits(sgot, off, 16))
          return refuse(p, rel, symname(), "local-dynamic TLS reference without a GOT entry");
        if ((off & 1) == 0) {
          off &= ~uint64_t{1};
          put64(sgot->contents + off, 0);
          // The offset word stays zero, so the call returns the start of this module's block; each
          // DTPOFF field then adds its own variable's offset.
          put64(sgot->contents + off + 8, 0);
          elf_internal_rela out{};
          out.r_offset = sec_addr(sgot) + off;
          // Symbol index 0 makes the loader use the number of the module that holds the record.
          out.r_info = htab->r_info(0, R_X86_64_DTPMOD64);
          if (!append(p, htab->elf.srelgot, out))
            return refuse(p, rel, symname(), "TLS relocation without space");
          htab->tls_ld_got |= 1;
        }
        relocation = sec_addr(sgot) + (off & ~uint64_t{1});
        unresolved = false;
        break;
      }

      // In a program's code the local-dynamic sequence became a load of
      // the thread pointer: the offsets after it are from the thread
      // pointer (the large model's 64-bit ones too).  Elsewhere (debug
      // information) they stay offsets into the module's block.
      case R_X86_64_DTPOFF32:
      case R_X86_64_DTPOFF64:
        if (info->executable && (sec->flags & SECF_CODE) != 0)
          relocation = tpoff(info, relocation);
        else
          relocation -= dtpoff_base(info);
        break;

      case R_X86_64_TPOFF32:
      case R_X86_64_TPOFF64:
        XOL_ASSERT(info->executable);
        // A fixed offset from the thread pointer is used only in a program, whose TLS block has
        // its place settled at link time.
        relocation = tpoff(info, relocation);
        break;

      default: break;
    }

  do_relocation:
    // An unresolved symbol is tolerated in two cases: in debug sections when a shared library
    // defines it, and where the field was removed from the output.
    if (unresolved && !((sec->flags & SECF_DEBUGGING) != 0 && h != nullptr && h->def_dynamic) &&
        _xol_elf_section_offset(output, info, sec, rel->r_offset) != static_cast<xol_vma>(-1)) {
      xol_core::report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'", input, sec,
                       static_cast<unsigned long>(rel->r_offset), howto->name, symname());
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    if (field_done) continue;
    {
      // The howto of the relocation's own type: x32's 64-bit words with
      // addend 0 keep the 64-bit one over their zeroed upper half.
      const xol_reloc_howto *hw = howto;
      xol_reloc_status st =
          _xol_final_link_relocate(hw, input, sec, contents, rel->r_offset, relocation, addend);
      if (st == xol_reloc_status_ok) continue;
      const char *n = symname();
      // Section symbols often have no name, so the message falls back to the section's.
      if (*n == '\0' && sym_sec != nullptr) n = sym_sec->name;
      if (st == xol_reloc_status_overflow) {
        // On overflow the callback decides: a true result lets the link go on with the next
        // relocation. False, or no callback, ends in failure, and the message here is printed only
        // when there is no callback to report it.
        if (info->callbacks != nullptr && info->callbacks->reloc_overflow != nullptr &&
            info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, n, hw->name, 0,
                                            input, sec, rel->r_offset))
          continue;
        if (info->callbacks == nullptr || info->callbacks->reloc_overflow == nullptr)
          xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                           static_cast<unsigned long>(rel->r_offset), n, int{st});
        xol_set_error(xol_error_bad_value);
        return 0;
      }
      xol_core::report("%B(%A+0x%lx): reloc against `%s': error %d", input, sec,
                       static_cast<unsigned long>(rel->r_offset), n, int{st});
      xol_set_error(xol_error_bad_value);
      return 0;
    }
  }
  return 1;
}

}  // extern "C"
