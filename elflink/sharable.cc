// Sharable data: input sections flagged SHF_SHARABLE (0x01000000) and
// common symbols of the reserved section index SHN_SHARABLE_COMMON
// (0xff2a in the file).  Sharable commons gather in a "SHARABLE_COMMON"
// section of their input instead of the ordinary common section, so that
// the linker can place them apart; a symbol's definitions and references
// must agree on being sharable.  The operations here fill a back end's
// common-symbol and resolution slots.
#include <cstring>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

extern "C" {

// The canonical section of sharable commons read from files, the
// counterpart of the standard common section.
static xol_symbol sharable_com_symbol = {
    nullptr, "SHARABLE_COMMON", 0, SYMF_SECTION_SYM, &_xol_elf_sharable_com_section, {nullptr}};

xol_section _xol_elf_sharable_com_section = {
    .name = "SHARABLE_COMMON",
    .flags = SECF_IS_COMMON,
    .gc_mark = 1,
    .output_section = &_xol_elf_sharable_com_section,
    .owner = nullptr,
    .symbol = &sharable_com_symbol,
    .symbol_slot = &_xol_elf_sharable_com_section.symbol,
};

}  // extern "C"

namespace {

bool is_sharable(const xol_section *s) {
  return s != nullptr && s->owner != nullptr && is_elf(s->owner) && sdata(s) != nullptr &&
         (sdata(s)->this_hdr.sh_flags & ELF_SHF_SHARABLE) != 0;
}

// The "SHARABLE_COMMON" section of ABFD, made on first use; null when it
// cannot be made.
xol_section *sharable_common(xol *abfd) {
  xol_section *s = xol_get_section_by_name(abfd, "SHARABLE_COMMON");
  if (s != nullptr) return s;
  s = xol_make_section_with_flags(abfd, "SHARABLE_COMMON",
                                  SECF_ALLOC | SECF_IS_COMMON | SECF_LINKER_CREATED);
  if (s == nullptr) return nullptr;
  if (sdata(s) == nullptr) {
    // Every section of an ELF file has its ELF data; without it the flag
    // that marks the section sharable has nowhere to live.
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  sdata(s)->this_hdr.sh_flags |= ELF_SHF_SHARABLE;
  return s;
}

}  // namespace

extern "C" {

bool _xol_elf_add_sharable_symbol(xol *abfd, xol_link_info *, elf_internal_sym *sym, const char **,
                                  uint32_t *, xol_section **secp, xol_vma *valp) {
  if (sym->st_shndx != ELF_SHN_SHARABLE_COMMON) return true;
  xol_section *s = sharable_common(abfd);
  if (s == nullptr) return false;
  *secp = s;
  *valp = sym->st_size;
  return true;
}

bool _xol_elf_sharable_section_from_xol_section(xol *, xol_section *sec, int *index) {
  if (sec != &_xol_elf_sharable_com_section) return false;
  *index = static_cast<int>(ELF_SHN_SHARABLE_COMMON);
  return true;
}

void _xol_elf_sharable_symbol_processing(xol *, xol_symbol *symbol) {
  auto *esym = reinterpret_cast<elf_symbol *>(symbol);
  if (esym->internal_elf_sym.st_shndx != ELF_SHN_SHARABLE_COMMON) return;
  symbol->flags &= ~static_cast<uint32_t>(SYMF_GLOBAL);
  symbol->section = &_xol_elf_sharable_com_section;
  symbol->value = esym->internal_elf_sym.st_size;
}

bool _xol_elf_sharable_common_definition(elf_internal_sym *sym) {
  return sym->st_shndx == ELF_SHN_COMMON || sym->st_shndx == ELF_SHN_SHARABLE_COMMON;
}

uint32_t _xol_elf_sharable_common_section_index(xol_section *sec) {
  return is_sharable(sec) ? ELF_SHN_SHARABLE_COMMON : ELF_SHN_COMMON;
}

xol_section *_xol_elf_sharable_common_section(xol_section *sec) {
  return is_sharable(sec) ? &_xol_elf_sharable_com_section : xol_com_section_ptr;
}

bool _xol_elf_sharable_merge_symbol(xol_link_info *, elf_link_hash_entry **, elf_link_hash_entry *h,
                                    elf_internal_sym *sym, xol_section **psec, xol_vma *,
                                    uint32_t *, bool *, bool *, bool *, bool *, bool *newdyn,
                                    bool *newdef, bool *, bool *, xol *abfd, xol_section **sec,
                                    bool *olddyn, bool *olddef, bool *, bool *, xol *oldfile,
                                    xol_section **oldsec) {
  if (*oldsec == nullptr || xol_is_und_section(*sec)) return true;
  bool new_sharable = is_sharable(*sec), old_sharable = is_sharable(*oldsec);
  if (new_sharable == old_sharable) return true;

  xol *sfile, *ofile;
  xol_section *ssec, *osec;
  bool sdef, sdyn, odef, odyn;
  if (old_sharable) {
    sfile = oldfile, ssec = *oldsec, sdef = *olddef, sdyn = *olddyn;
    ofile = abfd, osec = *sec, odef = *newdef, odyn = *newdyn;
  } else {
    sfile = abfd, ssec = *sec, sdef = *newdef, sdyn = *newdyn;
    ofile = oldfile, osec = *oldsec, odef = *olddef, odyn = *olddyn;
  }
  // A shared library's reference binds to whatever is there.
  if (!sdef && sdyn) return true;
  if (odef || odyn || (h->root.type != xol_link_hash_type_common && !xol_is_com_section(osec))) {
    xol_core::report(
        "%s: sharable symbol in %B section %A mismatches non-shrable symbol in %B "
        "section %A",
        sfile, ssec, ofile, osec, h->root.root.string);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // An ordinary common meets a sharable symbol: the common becomes
  // sharable.
  if (sym->st_shndx == ELF_SHN_SHARABLE_COMMON) {
    if (h->root.type != xol_link_hash_type_common || oldfile == nullptr) return true;
    xol_section *s = sharable_common(oldfile);
    if (s == nullptr) return false;
    h->root.common->section = s;
  } else {
    xol_section *s = sharable_common(abfd);
    if (s == nullptr) return false;
    *psec = *sec = s;
  }
  return true;
}

}  // extern "C"
