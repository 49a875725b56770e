// External ELF records as they lie in a file, and the class traits that the
// class-specific code is written against.
//
// Every external record is a struct of byte-order-aware fields: a field
// holds the raw bytes and loads or stores them with memcpy and a byte swap
// chosen at run time from the descriptor's header byte order.  The structs
// have no padding and byte alignment, so they can be laid over any buffer,
// even an unaligned one, and a swap in or out is a field-by-field copy.
//
// The two classes (ELFCLASS32, ELFCLASS64) differ in field widths and in
// the position of p_flags; ElfClass32 and ElfClass64 bundle the record
// types and the constants that differ, and the readers are templates over
// them.
#ifndef XOL_ELF_EXTERNAL_H
#define XOL_ELF_EXTERNAL_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace xol_elf __attribute__((__visibility__("hidden"))) {

// Byte swaps of the field widths.
inline uint8_t byteswap_value(uint8_t v) { return v; }
inline uint16_t byteswap_value(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byteswap_value(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byteswap_value(uint64_t v) { return __builtin_bswap64(v); }

// The host is little-endian (x86-64); a big-endian file needs the swap.
template <typename T>
struct Field {
  unsigned char raw[sizeof(T)];
  T get(bool big) const {
    T v;
    std::memcpy(&v, raw, sizeof v);
    return big ? byteswap_value(v) : v;
  }
  void set(T v, bool big) {
    if (big) v = byteswap_value(v);
    std::memcpy(raw, &v, sizeof v);
  }
};
static_assert(sizeof(Field<uint64_t>) == 8 && alignof(Field<uint64_t>) == 1);

using U8 = Field<uint8_t>;
using U16 = Field<uint16_t>;
using U32 = Field<uint32_t>;
using U64 = Field<uint64_t>;

// Elf32_* and Elf64_* in their file layout.
template <typename Addr, typename Word>  // Addr: U32/U64 address, Word: class word
struct EhdrT {
  unsigned char e_ident[16];
  U16 e_type, e_machine;
  U32 e_version;
  Addr e_entry;
  Addr e_phoff;
  Addr e_shoff;
  U32 e_flags;
  U16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};

template <typename Word>
struct ShdrT {
  U32 sh_name, sh_type;
  Word sh_flags, sh_addr, sh_offset, sh_size;
  U32 sh_link, sh_info;
  Word sh_addralign, sh_entsize;
};

struct Phdr32 {
  U32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct Phdr64 {
  U32 p_type, p_flags;
  U64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

struct Sym32 {
  U32 st_name, st_value, st_size;
  unsigned char st_info, st_other;
  U16 st_shndx;
};
struct Sym64 {
  U32 st_name;
  unsigned char st_info, st_other;
  U16 st_shndx;
  U64 st_value, st_size;
};

template <typename Word>
struct RelT {
  Word r_offset, r_info;
};
template <typename Word>
struct RelaT {
  Word r_offset, r_info, r_addend;
};
template <typename Word>
struct DynT {
  Word d_tag, d_val;
};

struct Nhdr {
  U32 n_namesz, n_descsz, n_type;
};

struct ElfClass64 {
  using Word = U64;
  using WordT = uint64_t;
  using Ehdr = EhdrT<U64, U64>;
  using Shdr = ShdrT<U64>;
  using Phdr = Phdr64;
  using Sym = Sym64;
  using Rel = RelT<U64>;
  using Rela = RelaT<U64>;
  using Dyn = DynT<U64>;
  static constexpr unsigned elf_class = 2;
  static constexpr unsigned arch_size = 64;
  static constexpr unsigned r_sym_shift = 32;
  static constexpr uint64_t r_type_mask = 0xffffffffu;
};

struct ElfClass32 {
  using Word = U32;
  using WordT = uint32_t;
  using Ehdr = EhdrT<U32, U32>;
  using Shdr = ShdrT<U32>;
  using Phdr = Phdr32;
  using Sym = Sym32;
  using Rel = RelT<U32>;
  using Rela = RelaT<U32>;
  using Dyn = DynT<U32>;
  static constexpr unsigned elf_class = 1;
  static constexpr unsigned arch_size = 32;
  static constexpr unsigned r_sym_shift = 8;
  static constexpr uint64_t r_type_mask = 0xffu;
};

static_assert(sizeof(ElfClass64::Ehdr) == 64 && sizeof(ElfClass32::Ehdr) == 52);
static_assert(sizeof(ElfClass64::Shdr) == 64 && sizeof(ElfClass32::Shdr) == 40);
static_assert(sizeof(Phdr64) == 56 && sizeof(Phdr32) == 32);
static_assert(sizeof(Sym64) == 24 && sizeof(Sym32) == 16);
static_assert(sizeof(ElfClass64::Rela) == 24 && sizeof(ElfClass32::Rela) == 12);
static_assert(sizeof(ElfClass64::Dyn) == 16 && sizeof(ElfClass32::Dyn) == 8);

}  // namespace xol_elf

#endif
