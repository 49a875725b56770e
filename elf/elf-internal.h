// Private helpers shared by the ELF sources: accessors of a descriptor's
// ELF data and back-end record, and the class-templated swap routines the
// exported xol_elf32_* / xol_elf64_* operations wrap.
#ifndef XOL_ELF_INTERNAL_H
#define XOL_ELF_INTERNAL_H

#include <xol/xol.h>
#include <xol/arch.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>
#include <xol/elf.h>

#include "elf/elf-external.h"

namespace xol_elf __attribute__((__visibility__("hidden"))) {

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
  return abfd != nullptr && abfd->target != nullptr &&
         abfd->target->flavour == xol_flavour_elf && abfd->format_data != nullptr;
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

// Overflow-checked arithmetic on sizes and offsets read from files.
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t *r) {
  return __builtin_add_overflow(a, b, r);
}
inline bool mul_overflows(uint64_t a, uint64_t b, uint64_t *r) {
  return __builtin_mul_overflow(a, b, r);
}

// The file's size, or -1 when the I/O vector cannot tell.
int64_t file_size(xol *abfd);

// Reads SIZE bytes at file position POS into BUF; false on a failed seek
// or a short read (the I/O layer sets the error).
bool read_at(xol *abfd, uint64_t pos, void *buf, uint64_t size);

// Reads SIZE bytes at POS into a new heap block (freed with free()), after
// checking SIZE against the file's size.  Null on failure.
unsigned char *read_heap(xol *abfd, uint64_t pos, uint64_t size);

// log2 of an alignment (0 and 1 give 0; the lowest set bit decides).
inline unsigned align_power(uint64_t align) {
  if (align <= 1) return 0;
  unsigned p = 0;
  while (p < 63 && (uint64_t{1} << (p + 1)) <= align) ++p;
  return p;
}

}  // namespace xol_elf

#endif
