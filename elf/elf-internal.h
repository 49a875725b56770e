// Private helpers shared by the ELF sources: the external ELF records and
// their field lists, accessors of a descriptor's ELF data and back-end
// record, and the class-templated swap routines the exported xol_elf32_* /
// xol_elf64_* operations wrap.
#ifndef XOL_ELF_INTERNAL_H
#define XOL_ELF_INTERNAL_H

#include <xol/xol.h>
#include <xol/arch.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>
#include <xol/elf.h>

#include "core/record.h"
#include "core/view.h"

// The x86-64 back ends' special sections (the large-model ones), consulted
// before the generic table.
extern "C" const elf_special_section _xol_elf_x86_64_special_sections[];

// The ELF back ends' default hooks of a dynamic link (elflink/dynamic-sections.cc).
bool _xol_elf_create_dynamic_sections(xol *dynobj, xol_link_info *info);
bool _xol_elf_link_omit_section_dynsym(xol *output, xol_link_info *info, xol_section *section);
void _xol_elf_init_1_index_section(xol *output, xol_link_info *info);
void _xol_elf_init_2_index_sections(xol *output, xol_link_info *info);

namespace xol_elf {

// External ELF records (the gABI's Elf32_* and Elf64_* types in their file
// layout) on the record layer, each with the field list that swaps it.  The
// byte order is the file's: the swaps take `big` from the target's header
// byte order.  The two classes (ELFCLASS32, ELFCLASS64) differ in field
// widths and in the position of p_flags; ElfClass32 and ElfClass64 bundle
// the record types and the constants that differ, and the readers and
// writers are templates over them.
using xol_core::bind;
using xol_core::bind_addr;
using xol_core::bind_signed;
using xol_core::fields;
using xol_core::swap_in;
using xol_core::swap_out;
using xol_core::U16;
using xol_core::U32;
using xol_core::U64;
using xol_core::U8;

template <typename Word>  // Word: the class's address and offset field
struct EhdrT {
  unsigned char e_ident[16];
  U16 e_type, e_machine;
  U32 e_version;
  Word e_entry, e_phoff, e_shoff;
  U32 e_flags;
  U16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
template <typename Word, typename E = EhdrT<Word>, typename H = elf_internal_ehdr>
constexpr auto kEhdrFields =
    fields(bind(&E::e_ident, &H::e_ident), bind(&E::e_type, &H::e_type),
           bind(&E::e_machine, &H::e_machine), bind(&E::e_version, &H::e_version),
           bind_addr(&E::e_entry, &H::e_entry), bind(&E::e_phoff, &H::e_phoff),
           bind(&E::e_shoff, &H::e_shoff), bind(&E::e_flags, &H::e_flags),
           bind(&E::e_ehsize, &H::e_ehsize), bind(&E::e_phentsize, &H::e_phentsize),
           bind(&E::e_phnum, &H::e_phnum), bind(&E::e_shentsize, &H::e_shentsize),
           bind(&E::e_shnum, &H::e_shnum), bind(&E::e_shstrndx, &H::e_shstrndx));

template <typename Word>
struct ShdrT {
  U32 sh_name, sh_type;
  Word sh_flags, sh_addr, sh_offset, sh_size;
  U32 sh_link, sh_info;
  Word sh_addralign, sh_entsize;
};
template <typename Word, typename E = ShdrT<Word>, typename H = elf_internal_shdr>
constexpr auto kShdrFields = fields(bind(&E::sh_name, &H::sh_name), bind(&E::sh_type, &H::sh_type),
                                    bind(&E::sh_flags, &H::sh_flags),
                                    bind_addr(&E::sh_addr, &H::sh_addr),
                                    bind(&E::sh_offset, &H::sh_offset),
                                    bind(&E::sh_size, &H::sh_size), bind(&E::sh_link, &H::sh_link),
                                    bind(&E::sh_info, &H::sh_info),
                                    bind(&E::sh_addralign, &H::sh_addralign),
                                    bind(&E::sh_entsize, &H::sh_entsize));

struct Phdr32 {
  U32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct Phdr64 {
  U32 p_type, p_flags;
  U64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
template <typename E, typename H = elf_internal_phdr>
constexpr auto kPhdrFields = fields(bind(&E::p_type, &H::p_type), bind(&E::p_flags, &H::p_flags),
                                    bind(&E::p_offset, &H::p_offset),
                                    bind_addr(&E::p_vaddr, &H::p_vaddr),
                                    bind_addr(&E::p_paddr, &H::p_paddr),
                                    bind(&E::p_filesz, &H::p_filesz),
                                    bind(&E::p_memsz, &H::p_memsz), bind(&E::p_align, &H::p_align));

// st_shndx is not in the list: its escapes need the SHT_SYMTAB_SHNDX word.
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
template <typename E, typename H = elf_internal_sym>
constexpr auto kSymFields = fields(bind(&E::st_name, &H::st_name),
                                   bind_addr(&E::st_value, &H::st_value),
                                   bind(&E::st_size, &H::st_size), bind(&E::st_info, &H::st_info),
                                   bind(&E::st_other, &H::st_other));

template <typename Word>
struct RelT {
  Word r_offset, r_info;
};
template <typename Word>
struct RelaT {
  Word r_offset, r_info, r_addend;
};
template <typename Word, typename E = RelT<Word>, typename H = elf_internal_rela>
constexpr auto kRelFields = fields(bind(&E::r_offset, &H::r_offset), bind(&E::r_info, &H::r_info));
template <typename Word, typename E = RelaT<Word>, typename H = elf_internal_rela>
constexpr auto kRelaFields = fields(bind(&E::r_offset, &H::r_offset), bind(&E::r_info, &H::r_info),
                                    bind_signed(&E::r_addend, &H::r_addend));

template <typename Word>
struct DynT {
  Word d_tag, d_val;
};
template <typename Word, typename E = DynT<Word>, typename H = elf_internal_dyn>
constexpr auto kDynFields = fields(bind_signed(&E::d_tag, &H::d_tag), bind(&E::d_val, &H::d_val));

struct Nhdr {
  U32 n_namesz, n_descsz, n_type;
};

// The version records (".gnu.version_d", ".gnu.version_r"), the same in
// both classes.
struct Verdef {
  U16 vd_version, vd_flags, vd_ndx, vd_cnt;
  U32 vd_hash, vd_aux, vd_next;
};
struct Verdaux {
  U32 vda_name, vda_next;
};
struct Verneed {
  U16 vn_version, vn_cnt;
  U32 vn_file, vn_aux, vn_next;
};
struct Vernaux {
  U32 vna_hash;
  U16 vna_flags, vna_other;
  U32 vna_name, vna_next;
};
using Versym = U16;

template <typename E = Verdef, typename H = elf_internal_verdef>
constexpr auto kVerdefFields = fields(bind(&E::vd_version, &H::vd_version),
                                      bind(&E::vd_flags, &H::vd_flags),
                                      bind(&E::vd_ndx, &H::vd_ndx), bind(&E::vd_cnt, &H::vd_cnt),
                                      bind(&E::vd_hash, &H::vd_hash), bind(&E::vd_aux, &H::vd_aux),
                                      bind(&E::vd_next, &H::vd_next));
template <typename E = Verdaux, typename H = elf_internal_verdaux>
constexpr auto kVerdauxFields = fields(bind(&E::vda_name, &H::vda_name),
                                       bind(&E::vda_next, &H::vda_next));
template <typename E = Verneed, typename H = elf_internal_verneed>
constexpr auto kVerneedFields = fields(bind(&E::vn_version, &H::vn_version),
                                       bind(&E::vn_cnt, &H::vn_cnt), bind(&E::vn_file, &H::vn_file),
                                       bind(&E::vn_aux, &H::vn_aux),
                                       bind(&E::vn_next, &H::vn_next));
template <typename E = Vernaux, typename H = elf_internal_vernaux>
constexpr auto kVernauxFields = fields(bind(&E::vna_hash, &H::vna_hash),
                                       bind(&E::vna_flags, &H::vna_flags),
                                       bind(&E::vna_other, &H::vna_other),
                                       bind(&E::vna_name, &H::vna_name),
                                       bind(&E::vna_next, &H::vna_next));

struct ElfClass64 : xol_core::Class64 {
  using Ehdr = EhdrT<U64>;
  using Shdr = ShdrT<U64>;
  using Phdr = Phdr64;
  using Sym = Sym64;
  using Rel = RelT<U64>;
  using Rela = RelaT<U64>;
  using Dyn = DynT<U64>;
  static constexpr unsigned elf_class = 2;
  static constexpr unsigned r_sym_shift = 32;
  static constexpr uint64_t r_type_mask = 0xffffffffu;
};

struct ElfClass32 : xol_core::Class32 {
  using Ehdr = EhdrT<U32>;
  using Shdr = ShdrT<U32>;
  using Phdr = Phdr32;
  using Sym = Sym32;
  using Rel = RelT<U32>;
  using Rela = RelaT<U32>;
  using Dyn = DynT<U32>;
  static constexpr unsigned elf_class = 1;
  static constexpr unsigned r_sym_shift = 8;
  static constexpr uint64_t r_type_mask = 0xffu;
};

static_assert(sizeof(ElfClass64::Ehdr) == 64 && sizeof(ElfClass32::Ehdr) == 52);
static_assert(sizeof(ElfClass64::Shdr) == 64 && sizeof(ElfClass32::Shdr) == 40);
static_assert(sizeof(Phdr64) == 56 && sizeof(Phdr32) == 32);
static_assert(sizeof(Sym64) == 24 && sizeof(Sym32) == 16);
static_assert(sizeof(ElfClass64::Rela) == 24 && sizeof(ElfClass32::Rela) == 12);
static_assert(sizeof(ElfClass64::Dyn) == 16 && sizeof(ElfClass32::Dyn) == 8);
static_assert(sizeof(Verdef) == ELF_SIZEOF_VERDEF && sizeof(Verdaux) == ELF_SIZEOF_VERDAUX);
static_assert(sizeof(Verneed) == ELF_SIZEOF_VERNEED && sizeof(Vernaux) == ELF_SIZEOF_VERNAUX);

inline const elf_backend_record *backend(const xol *abfd) {
  return static_cast<const elf_backend_record *>(abfd->target->backend_record);
}
inline const elf_backend_record *backend(const xol_target *t) {
  return static_cast<const elf_backend_record *>(t->backend_record);
}
inline elf_file_data *tdata(const xol *abfd) {
  return static_cast<elf_file_data *>(abfd->format_data);
}
inline elf_section_data *sdata(const xol_section *sec) {
  return static_cast<elf_section_data *>(sec->format_data);
}
inline bool big_endian(const xol *abfd) {
  return abfd->target->header_byte_order == xol_endian_big;
}
inline bool sign_extend(const xol *abfd) {
  const elf_backend_record *be = backend(abfd);
  return be != nullptr && be->sign_extend_vma;
}
inline bool is_elf(const xol *abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == xol_flavour_elf &&
         abfd->format_data != nullptr;
}

// Converts between the external 16-bit section index and the internal
// 32-bit encoding.
inline uint32_t shndx_from_external(uint32_t ext) {
  return ext >= ELF_SHN_LORESERVE ? ext + 0xffff0000u : ext;
}

// Host-form file and section header swaps (class-private).
template <typename C>
void swap_ehdr_in(bool big, bool sext, const typename C::Ehdr &src, elf_internal_ehdr *dst);
template <typename C>
void swap_ehdr_out(bool big, const elf_internal_ehdr &src, typename C::Ehdr *dst);
template <typename C>
void swap_shdr_in(bool big, bool sext, const typename C::Shdr &src, elf_internal_shdr *dst);
template <typename C>
void swap_shdr_out(bool big, const elf_internal_shdr &src, typename C::Shdr *dst);
template <typename C>
void swap_phdr_in(bool big, bool sext, const typename C::Phdr &src, elf_internal_phdr *dst);

// File bytes are read through the checked view (core/view.h).
using xol_core::add_overflows;
using xol_core::mul_overflows;
using xol_core::read_bytes;
using xol_core::View;

// The symbol table of ABFD kept from reading its group signatures
// (elf-sections.cc), when it is the SIZE bytes at OFFSET and a copy; the
// table is handed over, so it is not kept any longer.  A failed view
// otherwise.
View take_group_symbols(const xol *abfd, uint64_t offset, uint64_t size);

// The file's size, or -1 when the I/O vector cannot tell.
int64_t file_size(xol *abfd);

// log2 of an alignment (0 and 1 give 0; the lowest set bit decides).
inline unsigned align_power(uint64_t align) {
  if (align <= 1) return 0;
  unsigned p = 0;
  while (p < 63 && (uint64_t{1} << (p + 1)) <= align) ++p;
  return p;
}

}  // namespace xol_elf

#endif
