// ELF records: the swaps between the external (file) records and the
// host-form records, the two class records, the r_info helpers and the
// constructors of the per-file, per-core, per-section and per-symbol data.
//
// The external records are the System V gABI's Elf32_* and Elf64_* types
// (elf-internal.h, on the record layer of core/record.h), in the byte order
// of the target's headers.  Each record's field list drives both its swap
// in and its swap out; every class-specific routine is one template over
// the class traits; the exported xol_elf32_* and xol_elf64_* functions are
// one-line wrappers.
//
// Section indices in symbols are held in the library's 32-bit encoding:
// external 0xff00..0xffff become 0xffffff00..0xffffffff, and SHN_XINDEX
// takes the real index from the SHT_SYMTAB_SHNDX word.
#include "elf/elf-internal.h"

#include <cstdlib>

namespace xol_elf {

// Only the header's own bytes are read, so an escape such as an e_phnum of 0xffff arrives as
// stored; the true count in section header 0 is not fetched here.
template <typename C>
void swap_ehdr_in(bool big, bool sext, const typename C::Ehdr &s, elf_internal_ehdr *d) {
  swap_in(kEhdrFields<typename C::Word>, s, d, big, sext);
}

template <typename C>
void swap_ehdr_out(bool big, const elf_internal_ehdr &s, typename C::Ehdr *d) {
  // The extended-numbering escapes: the true values go into section
  // header 0 when they do not fit.
  elf_internal_ehdr h = s;
  // The limit itself is escaped too, because 0xffff in the file means "look in section header 0".
  // The changes are made on the copy h, so the caller's header keeps the true counts for filling
  // in that section header.
  if (h.e_phnum >= 0xffff) h.e_phnum = 0xffff;
  // Here the escape is 0, not 0xffff: 65279 sections are stored as they are, 65280 are stored as
  // 0.
  if (h.e_shnum >= 0xff00) h.e_shnum = 0;
  if (h.e_shstrndx >= 0xff00) h.e_shstrndx = 0xffff;
  swap_out(kEhdrFields<typename C::Word>, h, d, big);
}

template <typename C>
void swap_shdr_in(bool big, bool sext, const typename C::Shdr &s, elf_internal_shdr *d) {
  swap_in(kShdrFields<typename C::Word>, s, d, big, sext);
  // These two pointers have no counterpart in the file record, so they are cleared here rather
  // than left with whatever the caller's memory held.
  d->xol_section = nullptr;
  d->contents = nullptr;
}

template <typename C>
void swap_shdr_out(bool big, const elf_internal_shdr &s, typename C::Shdr *d) {
  swap_out(kShdrFields<typename C::Word>, s, d, big);
}

// The field list is picked by record type, not by word size as for the other headers, because the
// classes order the fields differently: p_flags follows p_type in the 64-bit record and p_memsz in
// the 32-bit one.
template <typename C>
void swap_phdr_in(bool big, bool sext, const typename C::Phdr &s, elf_internal_phdr *d) {
  swap_in(kPhdrFields<typename C::Phdr>, s, d, big, sext);
}

// The template bodies live in this source file, so other files can link only to the instances
// listed here. A template used elsewhere with a further class needs its own line, or the link
// fails.
template void swap_ehdr_in<ElfClass32>(bool, bool, const ElfClass32::Ehdr &, elf_internal_ehdr *);
template void swap_ehdr_in<ElfClass64>(bool, bool, const ElfClass64::Ehdr &, elf_internal_ehdr *);
template void swap_ehdr_out<ElfClass32>(bool, const elf_internal_ehdr &, ElfClass32::Ehdr *);
template void swap_ehdr_out<ElfClass64>(bool, const elf_internal_ehdr &, ElfClass64::Ehdr *);
template void swap_shdr_in<ElfClass32>(bool, bool, const ElfClass32::Shdr &, elf_internal_shdr *);
template void swap_shdr_in<ElfClass64>(bool, bool, const ElfClass64::Shdr &, elf_internal_shdr *);
template void swap_shdr_out<ElfClass32>(bool, const elf_internal_shdr &, ElfClass32::Shdr *);
template void swap_shdr_out<ElfClass64>(bool, const elf_internal_shdr &, ElfClass64::Shdr *);
template void swap_phdr_in<ElfClass32>(bool, bool, const ElfClass32::Phdr &, elf_internal_phdr *);
template void swap_phdr_in<ElfClass64>(bool, bool, const ElfClass64::Phdr &, elf_internal_phdr *);

namespace {

// Works on a copy, so a back end that wants p_paddr written as zero does not lose the address held
// in memory. Without a back end record the address is written unchanged.
template <typename C>
void phdr_out(xol *abfd, const elf_internal_phdr *s, void *out) {
  const elf_backend_record *be = backend(abfd);
  elf_internal_phdr h = *s;
  if (be != nullptr && be->want_p_paddr_set_to_zero) h.p_paddr = 0;
  swap_out(kPhdrFields<typename C::Phdr>, h, out, big_endian(abfd));
}

// Fails only when the symbol uses the SHN_XINDEX escape and the caller gave no shndx word. The
// other fields of d are already filled by then, so d must not be used after a false return.
template <typename C>
bool symbol_in(xol *abfd, const void *ext, const void *shndx, elf_internal_sym *d) {
  bool big = big_endian(abfd);
  const auto *s = static_cast<const typename C::Sym *>(ext);
  swap_in(kSymFields<typename C::Sym>, *s, d, big, sign_extend(abfd));
  d->st_target_internal = 0;
  // The index is taken from the raw record again, since it needs translating: 5 stays 5, and
  // 0xfff1 becomes 0xfffffff1.
  uint32_t idx = s->st_shndx.get(big);
  if (idx == ELF_SHN_XINDEX_EXT) {
    if (shndx == nullptr) return false;
    // The extended word is used without translation, so a real section number 0xff05 stays
    // distinct from the reserved index 0xffffff05.
    idx = xol_core::load<U32>(shndx, big);
  } else {
    idx = shndx_from_external(idx);
  }
  d->st_shndx = idx;
  return true;
}

// The reverse of symbol_in. The shndx word is written only when the escape is used, so a caller
// that keeps such a table has to set the other words itself.
template <typename C>
void symbol_out(xol *abfd, const elf_internal_sym *s, void *ext, void *shndx) {
  bool big = big_endian(abfd);
  auto *d = static_cast<typename C::Sym *>(ext);
  swap_out(kSymFields<typename C::Sym>, *s, d, big);
  uint32_t idx = s->st_shndx;
  // A real section number too large for the 16-bit field: 70000 goes into the shndx word and the
  // symbol gets the escape 0xffff. Reserved indices lie above this range and are not escaped.
  if (idx >= ELF_SHN_LORESERVE && idx < ELF_SHN_BAD) {
    // There is nowhere to put the full number, and cutting it to 16 bits would name another
    // section, so this stops the program.
    if (shndx == nullptr) _xol_abort(__FILE__, __LINE__, __func__);
    static_cast<U32 *>(shndx)->set(idx, big);
    idx = ELF_SHN_XINDEX_EXT;
  }
  // The mask turns a reserved index back into its file form: 0xfffffff1 is written as 0xfff1.
  d->st_shndx.set(static_cast<uint16_t>(idx & 0xffff), big);
}

template <typename C>
void reloc_in(xol *abfd, const unsigned char *ext, elf_internal_rela *d) {
  swap_in(kRelFields<typename C::Word>, ext, d, big_endian(abfd));
  // A REL entry has no addend, but it shares its host form with RELA. Without the zero, the
  // relocation reader would copy an unset value into the canonical relocation.
  d->r_addend = 0;
}

template <typename C>
void reloca_in(xol *abfd, const unsigned char *ext, elf_internal_rela *d) {
  swap_in(kRelaFields<typename C::Word>, ext, d, big_endian(abfd));
}

// r_addend is not written, as the REL record has no room for it; a nonzero addend has to be in the
// relocated field already.
template <typename C>
void reloc_out(xol *abfd, const elf_internal_rela *s, unsigned char *ext) {
  swap_out(kRelFields<typename C::Word>, *s, ext, big_endian(abfd));
}

template <typename C>
void reloca_out(xol *abfd, const elf_internal_rela *s, unsigned char *ext) {
  swap_out(kRelaFields<typename C::Word>, *s, ext, big_endian(abfd));
}

// The tag and the value are one class word each, 8 bytes together for 32-bit files and 16 for
// 64-bit ones; print_dynamic steps through the section by that size.
template <typename C>
void dyn_in(xol *abfd, const void *ext, elf_internal_dyn *d) {
  swap_in(kDynFields<typename C::Word>, ext, d, big_endian(abfd));
}

template <typename C>
void dyn_out(xol *abfd, const elf_internal_dyn *s, void *ext) {
  swap_out(kDynFields<typename C::Word>, *s, ext, big_endian(abfd));
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

// The wrappers give each template instance a fixed name and the signature of its slot in the class
// record, through which generic code calls it without knowing the class.
bool xol_elf64_swap_symbol_in(xol *f, const void *e, const void *x, elf_internal_sym *d) {
  return symbol_in<ElfClass64>(f, e, x, d);
}
void xol_elf64_swap_symbol_out(xol *f, const elf_internal_sym *s, void *e, void *x) {
  symbol_out<ElfClass64>(f, s, e, x);
}
void xol_elf64_swap_reloc_in(xol *f, const unsigned char *e, elf_internal_rela *d) {
  reloc_in<ElfClass64>(f, e, d);
}
void xol_elf64_swap_reloc_out(xol *f, const elf_internal_rela *s, unsigned char *e) {
  reloc_out<ElfClass64>(f, s, e);
}
void xol_elf64_swap_reloca_in(xol *f, const unsigned char *e, elf_internal_rela *d) {
  reloca_in<ElfClass64>(f, e, d);
}
void xol_elf64_swap_reloca_out(xol *f, const elf_internal_rela *s, unsigned char *e) {
  reloca_out<ElfClass64>(f, s, e);
}
void xol_elf64_swap_dyn_in(xol *f, const void *e, elf_internal_dyn *d) {
  dyn_in<ElfClass64>(f, e, d);
}
void xol_elf64_swap_dyn_out(xol *f, const elf_internal_dyn *s, void *e) {
  dyn_out<ElfClass64>(f, s, e);
}
// The program header swaps have no slot in the class records, so callers name the class
// themselves. e must point to a whole 56-byte record.
void xol_elf64_swap_phdr_in(xol *f, const void *e, elf_internal_phdr *d) {
  swap_phdr_in<ElfClass64>(big_endian(f), sign_extend(f), *static_cast<const Phdr64 *>(e), d);
}
void xol_elf64_swap_phdr_out(xol *f, const elf_internal_phdr *s, void *e) {
  phdr_out<ElfClass64>(f, s, e);
}

bool xol_elf32_swap_symbol_in(xol *f, const void *e, const void *x, elf_internal_sym *d) {
  return symbol_in<ElfClass32>(f, e, x, d);
}
void xol_elf32_swap_symbol_out(xol *f, const elf_internal_sym *s, void *e, void *x) {
  symbol_out<ElfClass32>(f, s, e, x);
}
void xol_elf32_swap_reloc_in(xol *f, const unsigned char *e, elf_internal_rela *d) {
  reloc_in<ElfClass32>(f, e, d);
}
void xol_elf32_swap_reloc_out(xol *f, const elf_internal_rela *s, unsigned char *e) {
  reloc_out<ElfClass32>(f, s, e);
}
void xol_elf32_swap_reloca_in(xol *f, const unsigned char *e, elf_internal_rela *d) {
  reloca_in<ElfClass32>(f, e, d);
}
void xol_elf32_swap_reloca_out(xol *f, const elf_internal_rela *s, unsigned char *e) {
  reloca_out<ElfClass32>(f, s, e);
}
void xol_elf32_swap_dyn_in(xol *f, const void *e, elf_internal_dyn *d) {
  dyn_in<ElfClass32>(f, e, d);
}
void xol_elf32_swap_dyn_out(xol *f, const elf_internal_dyn *s, void *e) {
  dyn_out<ElfClass32>(f, s, e);
}
// As in the 64-bit wrapper, but e points to a 32-byte record.
void xol_elf32_swap_phdr_in(xol *f, const void *e, elf_internal_phdr *d) {
  swap_phdr_in<ElfClass32>(big_endian(f), sign_extend(f), *static_cast<const Phdr32 *>(e), d);
}
void xol_elf32_swap_phdr_out(xol *f, const elf_internal_phdr *s, void *e) {
  phdr_out<ElfClass32>(f, s, e);
}

// Symbol 5 with type 2 gives 0x500000002. The type is not masked, so it must fit in 32 bits or it
// would carry into the symbol index.
uint64_t elf64_r_info(uint64_t sym, uint64_t type) { return (sym << 32) + type; }
uint64_t elf64_r_sym(uint64_t info) { return info >> 32; }
// The type is cut to its low byte: symbol 5 with type 0x102 gives 0x502. The symbol index must fit
// in 24 bits for the result to fit the 32-bit r_info field.
uint64_t elf32_r_info(uint64_t sym, uint64_t type) { return (sym << 8) + (type & 0xff); }
// Undoes the packing above: 0x502 gives 5. The caller has to choose between this and elf64_r_sym
// by the file's class, since info itself does not show it.
uint64_t elf32_r_sym(uint64_t info) { return info >> 8; }

// The class records: the sizes, the swaps here and the readers and
// writers of the symbol, relocation and layout code.
const elf_size_info _xol_elf64_size_info = {
    .sizeof_ehdr = 64,
    .sizeof_phdr = 56,
    .sizeof_shdr = 64,
    .sizeof_rel = 16,
    .sizeof_rela = 24,
    .sizeof_sym = 24,
    .sizeof_dyn = 16,
    .sizeof_note = 13,
    .sizeof_hash_entry = 4,
    .int_rels_per_ext_rel = 1,
    .arch_size = 64,
    .log_file_align = 3,
    .elf_class = 2,
    .ev_current = 1,
    .write_out_phdrs = xol_elf64_write_out_phdrs,
    .write_shdrs_and_ehdr = xol_elf64_write_shdrs_and_ehdr,
    .checksum_contents = xol_elf64_checksum_contents,
    .write_relocs = xol_elf64_write_relocs,
    .swap_symbol_in = xol_elf64_swap_symbol_in,
    .swap_symbol_out = xol_elf64_swap_symbol_out,
    .slurp_reloc_table = xol_elf64_slurp_reloc_table,
    .slurp_symbol_table = xol_elf64_slurp_symbol_table,
    .swap_dyn_in = xol_elf64_swap_dyn_in,
    .swap_dyn_out = xol_elf64_swap_dyn_out,
    .swap_reloc_in = xol_elf64_swap_reloc_in,
    .swap_reloc_out = xol_elf64_swap_reloc_out,
    .swap_reloca_in = xol_elf64_swap_reloca_in,
    .swap_reloca_out = xol_elf64_swap_reloca_out,
};

// The sizes must match the external records, since readers step by them: the relocation reader
// takes an sh_entsize of 12 as RELA and 8 as REL, and refuses others. log_file_align is a power of
// two, so 2 means 4-byte alignment, against 8 in the 64-bit record.
const elf_size_info _xol_elf32_size_info = {
    .sizeof_ehdr = 52,
    .sizeof_phdr = 32,
    .sizeof_shdr = 40,
    .sizeof_rel = 8,
    .sizeof_rela = 12,
    .sizeof_sym = 16,
    .sizeof_dyn = 8,
    .sizeof_note = 13,
    .sizeof_hash_entry = 4,
    .int_rels_per_ext_rel = 1,
    .arch_size = 32,
    .log_file_align = 2,
    .elf_class = 1,
    .ev_current = 1,
    .write_out_phdrs = xol_elf32_write_out_phdrs,
    .write_shdrs_and_ehdr = xol_elf32_write_shdrs_and_ehdr,
    .checksum_contents = xol_elf32_checksum_contents,
    .write_relocs = xol_elf32_write_relocs,
    .swap_symbol_in = xol_elf32_swap_symbol_in,
    .swap_symbol_out = xol_elf32_swap_symbol_out,
    .slurp_reloc_table = xol_elf32_slurp_reloc_table,
    .slurp_symbol_table = xol_elf32_slurp_symbol_table,
    .swap_dyn_in = xol_elf32_swap_dyn_in,
    .swap_dyn_out = xol_elf32_swap_dyn_out,
    .swap_reloc_in = xol_elf32_swap_reloc_in,
    .swap_reloc_out = xol_elf32_swap_reloc_out,
    .swap_reloca_in = xol_elf32_swap_reloca_in,
    .swap_reloca_out = xol_elf32_swap_reloca_out,
};

}  // extern "C"
