// ELF records: the swaps between the external (file) records and the
// host-form records, the two class records, the r_info helpers and the
// constructors of the per-file, per-core, per-section and per-symbol data.
//
// The external records are the System V gABI's Elf32_* and Elf64_* types
// (elf-external.h), in the byte order of the target's headers.  Every
// class-specific routine is one template over the class traits; the
// exported xol_elf32_* and xol_elf64_* functions are one-line wrappers.
//
// Section indices in symbols are held in the library's 32-bit encoding:
// external 0xff00..0xffff become 0xffffff00..0xffffffff, and SHN_XINDEX
// takes the real index from the SHT_SYMTAB_SHNDX word.
#include "elf/elf-internal.h"

#include <cstdlib>

namespace xol_elf __attribute__((__visibility__("hidden"))) {
namespace {

// An address field: zero-extended, or sign-extended from the class width
// when the back end asks for it.
template <typename C>
uint64_t get_addr(const typename C::Word &f, bool big, bool sext) {
  uint64_t v = f.get(big);
  if constexpr (C::arch_size == 32) {
    if (sext) v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  }
  return v;
}

template <typename C>
int64_t get_signed(const typename C::Word &f, bool big) {
  if constexpr (C::arch_size == 32)
    return static_cast<int32_t>(f.get(big));
  else
    return static_cast<int64_t>(f.get(big));
}

template <typename C>
void put(typename C::Word &f, uint64_t v, bool big) {
  f.set(static_cast<typename C::WordT>(v), big);
}

}  // namespace

template <typename C>
void swap_ehdr_in(bool big, bool sext, const typename C::Ehdr &s, elf_internal_ehdr *d) {
  std::memcpy(d->e_ident, s.e_ident, 16);
  d->e_type = s.e_type.get(big);
  d->e_machine = s.e_machine.get(big);
  d->e_version = s.e_version.get(big);
  d->e_entry = get_addr<C>(s.e_entry, big, sext);
  d->e_phoff = s.e_phoff.get(big);
  d->e_shoff = s.e_shoff.get(big);
  d->e_flags = s.e_flags.get(big);
  d->e_ehsize = s.e_ehsize.get(big);
  d->e_phentsize = s.e_phentsize.get(big);
  d->e_phnum = s.e_phnum.get(big);
  d->e_shentsize = s.e_shentsize.get(big);
  d->e_shnum = s.e_shnum.get(big);
  d->e_shstrndx = s.e_shstrndx.get(big);
}

template <typename C>
void swap_ehdr_out(bool big, const elf_internal_ehdr &s, typename C::Ehdr *d) {
  std::memcpy(d->e_ident, s.e_ident, 16);
  d->e_type.set(s.e_type, big);
  d->e_machine.set(s.e_machine, big);
  d->e_version.set(static_cast<uint32_t>(s.e_version), big);
  put<C>(d->e_entry, s.e_entry, big);
  put<C>(d->e_phoff, s.e_phoff, big);
  put<C>(d->e_shoff, s.e_shoff, big);
  d->e_flags.set(static_cast<uint32_t>(s.e_flags), big);
  d->e_ehsize.set(static_cast<uint16_t>(s.e_ehsize), big);
  d->e_phentsize.set(static_cast<uint16_t>(s.e_phentsize), big);
  // The extended-numbering escapes: the true values go into section
  // header 0 when they do not fit.
  d->e_phnum.set(s.e_phnum < 0xffff ? static_cast<uint16_t>(s.e_phnum) : 0xffff, big);
  d->e_shentsize.set(static_cast<uint16_t>(s.e_shentsize), big);
  d->e_shnum.set(s.e_shnum < 0xff00 ? static_cast<uint16_t>(s.e_shnum) : 0, big);
  d->e_shstrndx.set(s.e_shstrndx < 0xff00 ? static_cast<uint16_t>(s.e_shstrndx) : 0xffff, big);
}

template <typename C>
void swap_shdr_in(bool big, bool sext, const typename C::Shdr &s, elf_internal_shdr *d) {
  d->sh_name = s.sh_name.get(big);
  d->sh_type = s.sh_type.get(big);
  d->sh_flags = s.sh_flags.get(big);
  d->sh_addr = get_addr<C>(s.sh_addr, big, sext);
  d->sh_offset = s.sh_offset.get(big);
  d->sh_size = s.sh_size.get(big);
  d->sh_link = s.sh_link.get(big);
  d->sh_info = s.sh_info.get(big);
  d->sh_addralign = s.sh_addralign.get(big);
  d->sh_entsize = s.sh_entsize.get(big);
  d->xol_section = nullptr;
  d->contents = nullptr;
}

template <typename C>
void swap_shdr_out(bool big, const elf_internal_shdr &s, typename C::Shdr *d) {
  d->sh_name.set(s.sh_name, big);
  d->sh_type.set(s.sh_type, big);
  put<C>(d->sh_flags, s.sh_flags, big);
  put<C>(d->sh_addr, s.sh_addr, big);
  put<C>(d->sh_offset, s.sh_offset, big);
  put<C>(d->sh_size, s.sh_size, big);
  d->sh_link.set(s.sh_link, big);
  d->sh_info.set(s.sh_info, big);
  put<C>(d->sh_addralign, s.sh_addralign, big);
  put<C>(d->sh_entsize, s.sh_entsize, big);
}

template <typename C>
void swap_phdr_in(bool big, bool sext, const typename C::Phdr &s, elf_internal_phdr *d) {
  d->p_type = s.p_type.get(big);
  d->p_flags = s.p_flags.get(big);
  d->p_offset = s.p_offset.get(big);
  if constexpr (C::arch_size == 32) {
    auto ext = [&](uint32_t v) -> uint64_t {
      return sext ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) : v;
    };
    d->p_vaddr = ext(s.p_vaddr.get(big));
    d->p_paddr = ext(s.p_paddr.get(big));
  } else {
    d->p_vaddr = s.p_vaddr.get(big);
    d->p_paddr = s.p_paddr.get(big);
  }
  d->p_filesz = s.p_filesz.get(big);
  d->p_memsz = s.p_memsz.get(big);
  d->p_align = s.p_align.get(big);
}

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

template <typename C>
void phdr_out(xol *abfd, const elf_internal_phdr *s, void *out) {
  bool big = big_endian(abfd);
  auto *d = static_cast<typename C::Phdr *>(out);
  const elf_backend_record *be = backend(abfd);
  d->p_type.set(static_cast<uint32_t>(s->p_type), big);
  d->p_flags.set(static_cast<uint32_t>(s->p_flags), big);
  put<C>(d->p_offset, s->p_offset, big);
  put<C>(d->p_vaddr, s->p_vaddr, big);
  put<C>(d->p_paddr, be != nullptr && be->want_p_paddr_set_to_zero ? 0 : s->p_paddr, big);
  put<C>(d->p_filesz, s->p_filesz, big);
  put<C>(d->p_memsz, s->p_memsz, big);
  put<C>(d->p_align, s->p_align, big);
}

template <typename C>
bool symbol_in(xol *abfd, const void *ext, const void *shndx, elf_internal_sym *d) {
  bool big = big_endian(abfd);
  const auto *s = static_cast<const typename C::Sym *>(ext);
  d->st_name = s->st_name.get(big);
  d->st_value = get_addr<C>(s->st_value, big, sign_extend(abfd));
  d->st_size = s->st_size.get(big);
  d->st_info = s->st_info;
  d->st_other = s->st_other;
  d->st_target_internal = 0;
  uint32_t idx = s->st_shndx.get(big);
  if (idx == ELF_SHN_XINDEX_EXT) {
    if (shndx == nullptr) return false;
    idx = static_cast<const U32 *>(shndx)->get(big);
  } else {
    idx = shndx_from_external(idx);
  }
  d->st_shndx = idx;
  return true;
}

template <typename C>
void symbol_out(xol *abfd, const elf_internal_sym *s, void *ext, void *shndx) {
  bool big = big_endian(abfd);
  auto *d = static_cast<typename C::Sym *>(ext);
  d->st_name.set(s->st_name, big);
  put<C>(d->st_value, s->st_value, big);
  put<C>(d->st_size, s->st_size, big);
  d->st_info = s->st_info;
  d->st_other = s->st_other;
  uint32_t idx = s->st_shndx;
  if (idx >= ELF_SHN_LORESERVE && idx < ELF_SHN_BAD) {
    if (shndx == nullptr) _xol_abort(__FILE__, __LINE__, __func__);
    static_cast<U32 *>(shndx)->set(idx, big);
    idx = ELF_SHN_XINDEX_EXT;
  }
  d->st_shndx.set(static_cast<uint16_t>(idx & 0xffff), big);
}

template <typename C>
void reloc_in(xol *abfd, const unsigned char *ext, elf_internal_rela *d) {
  bool big = big_endian(abfd);
  const auto *s = reinterpret_cast<const typename C::Rel *>(ext);
  d->r_offset = s->r_offset.get(big);
  d->r_info = s->r_info.get(big);
  d->r_addend = 0;
}

template <typename C>
void reloca_in(xol *abfd, const unsigned char *ext, elf_internal_rela *d) {
  bool big = big_endian(abfd);
  const auto *s = reinterpret_cast<const typename C::Rela *>(ext);
  d->r_offset = s->r_offset.get(big);
  d->r_info = s->r_info.get(big);
  d->r_addend = get_signed<C>(s->r_addend, big);
}

template <typename C>
void reloc_out(xol *abfd, const elf_internal_rela *s, unsigned char *ext) {
  bool big = big_endian(abfd);
  auto *d = reinterpret_cast<typename C::Rel *>(ext);
  put<C>(d->r_offset, s->r_offset, big);
  put<C>(d->r_info, s->r_info, big);
}

template <typename C>
void reloca_out(xol *abfd, const elf_internal_rela *s, unsigned char *ext) {
  bool big = big_endian(abfd);
  auto *d = reinterpret_cast<typename C::Rela *>(ext);
  put<C>(d->r_offset, s->r_offset, big);
  put<C>(d->r_info, s->r_info, big);
  put<C>(d->r_addend, static_cast<uint64_t>(s->r_addend), big);
}

template <typename C>
void dyn_in(xol *abfd, const void *ext, elf_internal_dyn *d) {
  bool big = big_endian(abfd);
  const auto *s = static_cast<const typename C::Dyn *>(ext);
  d->d_tag = static_cast<int64_t>(s->d_tag.get(big));
  d->d_val = s->d_val.get(big);
}

template <typename C>
void dyn_out(xol *abfd, const elf_internal_dyn *s, void *ext) {
  bool big = big_endian(abfd);
  auto *d = static_cast<typename C::Dyn *>(ext);
  put<C>(d->d_tag, static_cast<uint64_t>(s->d_tag), big);
  put<C>(d->d_val, s->d_val, big);
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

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
void xol_elf64_swap_dyn_in(xol *f, const void *e, elf_internal_dyn *d) { dyn_in<ElfClass64>(f, e, d); }
void xol_elf64_swap_dyn_out(xol *f, const elf_internal_dyn *s, void *e) { dyn_out<ElfClass64>(f, s, e); }
void xol_elf64_swap_phdr_in(xol *f, const void *e, elf_internal_phdr *d) {
  swap_phdr_in<ElfClass64>(big_endian(f), sign_extend(f), *static_cast<const Phdr64 *>(e), d);
}
void xol_elf64_swap_phdr_out(xol *f, const elf_internal_phdr *s, void *e) { phdr_out<ElfClass64>(f, s, e); }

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
void xol_elf32_swap_dyn_in(xol *f, const void *e, elf_internal_dyn *d) { dyn_in<ElfClass32>(f, e, d); }
void xol_elf32_swap_dyn_out(xol *f, const elf_internal_dyn *s, void *e) { dyn_out<ElfClass32>(f, s, e); }
void xol_elf32_swap_phdr_in(xol *f, const void *e, elf_internal_phdr *d) {
  swap_phdr_in<ElfClass32>(big_endian(f), sign_extend(f), *static_cast<const Phdr32 *>(e), d);
}
void xol_elf32_swap_phdr_out(xol *f, const elf_internal_phdr *s, void *e) { phdr_out<ElfClass32>(f, s, e); }

uint64_t elf64_r_info(uint64_t sym, uint64_t type) { return (sym << 32) + type; }
uint64_t elf64_r_sym(uint64_t info) { return info >> 32; }
uint64_t elf32_r_info(uint64_t sym, uint64_t type) { return (sym << 8) + (type & 0xff); }
uint64_t elf32_r_sym(uint64_t info) { return info >> 8; }

// The operations of the class records that belong to the symbol,
// relocation and writing code are filled in there; reading needs only the
// sizes and the swaps here.
const elf_size_info _xol_elf64_size_info = {
    .sizeof_ehdr = 64, .sizeof_phdr = 56, .sizeof_shdr = 64, .sizeof_rel = 16,
    .sizeof_rela = 24, .sizeof_sym = 24, .sizeof_dyn = 16, .sizeof_note = 13,
    .sizeof_hash_entry = 4, .int_rels_per_ext_rel = 1, .arch_size = 64,
    .log_file_align = 3, .elf_class = 2, .ev_current = 1,
    .write_out_phdrs = nullptr, .write_shdrs_and_ehdr = nullptr,
    .checksum_contents = nullptr, .write_relocs = nullptr,
    .swap_symbol_in = xol_elf64_swap_symbol_in, .swap_symbol_out = xol_elf64_swap_symbol_out,
    .slurp_reloc_table = xol_elf64_slurp_reloc_table,
    .slurp_symbol_table = xol_elf64_slurp_symbol_table,
    .swap_dyn_in = xol_elf64_swap_dyn_in, .swap_dyn_out = xol_elf64_swap_dyn_out,
    .swap_reloc_in = xol_elf64_swap_reloc_in, .swap_reloc_out = xol_elf64_swap_reloc_out,
    .swap_reloca_in = xol_elf64_swap_reloca_in, .swap_reloca_out = xol_elf64_swap_reloca_out,
};

const elf_size_info _xol_elf32_size_info = {
    .sizeof_ehdr = 52, .sizeof_phdr = 32, .sizeof_shdr = 40, .sizeof_rel = 8,
    .sizeof_rela = 12, .sizeof_sym = 16, .sizeof_dyn = 8, .sizeof_note = 13,
    .sizeof_hash_entry = 4, .int_rels_per_ext_rel = 1, .arch_size = 32,
    .log_file_align = 2, .elf_class = 1, .ev_current = 1,
    .write_out_phdrs = nullptr, .write_shdrs_and_ehdr = nullptr,
    .checksum_contents = nullptr, .write_relocs = nullptr,
    .swap_symbol_in = xol_elf32_swap_symbol_in, .swap_symbol_out = xol_elf32_swap_symbol_out,
    .slurp_reloc_table = xol_elf32_slurp_reloc_table,
    .slurp_symbol_table = xol_elf32_slurp_symbol_table,
    .swap_dyn_in = xol_elf32_swap_dyn_in, .swap_dyn_out = xol_elf32_swap_dyn_out,
    .swap_reloc_in = xol_elf32_swap_reloc_in, .swap_reloc_out = xol_elf32_swap_reloc_out,
    .swap_reloca_in = xol_elf32_swap_reloca_in, .swap_reloca_out = xol_elf32_swap_reloca_out,
};

}  // extern "C"
