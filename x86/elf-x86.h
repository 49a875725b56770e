// Records shared by the x86 ELF back ends.
#ifndef XOL_X86_ELF_X86_H
#define XOL_X86_ELF_X86_H

#include <xol/elf.h>

// The per-file data of every x86 ELF descriptor: the ELF per-file data
// followed by the local symbols' TLS access kinds and TLS-descriptor GOT
// offsets (null until the relocation scan allocates them).
typedef struct elf_x86_file_data {
  elf_file_data root;
  char *local_got_tls_type;
  uint64_t *local_tlsdesc_got;
} elf_x86_file_data;

// The PLT layout of the x86-64 family (read-only; the standard and the
// Native Client layouts): the templates of the first and of every other
// entry, the offsets of the fields the linker patches in them, and the
// .eh_frame template that describes the PLT.
typedef struct elf_x86_64_plt_layout {
  const unsigned char *plt0_entry;
  const unsigned char *plt_entry;
  uint32_t plt_entry_size;     /* of every entry, the first included */
  uint32_t plt0_got1_offset;   /* displacement to .got.plt + 8 */
  uint32_t plt0_got2_offset;   /* displacement to .got.plt + 16 */
  uint32_t plt0_got2_insn_end; /* end of the instruction holding it */
  uint32_t plt_got_offset;     /* displacement to the entry's .got.plt slot */
  uint32_t plt_reloc_offset;   /* the relocation index pushed */
  uint32_t plt_plt_offset;     /* displacement of the jump to the first entry */
  uint32_t plt_got_insn_size;  /* size of the load through the slot */
  uint32_t plt_plt_insn_end;   /* end of the jump to the first entry */
  uint32_t plt_lazy_offset;    /* the lazy-binding push, where the slot first points */
  const unsigned char *eh_frame_plt;
  uint32_t eh_frame_plt_size;
} elf_x86_64_plt_layout;

// The PLT layout of the i386 family (the standard and the Native Client
// layouts): executables address the GOT absolutely, shared objects through
// %ebx, so each entry has both forms.
typedef struct elf_i386_plt_layout {
  const unsigned char *plt0_entry;
  uint32_t plt0_entry_size;  /* bytes used of plt0_entry and pic_plt0_entry */
  uint32_t plt0_got1_offset; /* absolute address .got.plt + 4 */
  uint32_t plt0_got2_offset; /* absolute address .got.plt + 8 */
  const unsigned char *plt_entry;
  uint32_t plt_entry_size;
  uint32_t plt_got_offset;   /* GOT address (absolute) or GOT offset (through %ebx) */
  uint32_t plt_reloc_offset; /* the relocation offset pushed */
  uint32_t plt_plt_offset;   /* displacement of the jump to the first entry */
  uint32_t plt_lazy_offset;  /* the lazy-binding push */
  const unsigned char *pic_plt0_entry;
  const unsigned char *pic_plt_entry;
  const unsigned char *eh_frame_plt;
  uint32_t eh_frame_plt_size;
} elf_i386_plt_layout;

// The i386 constants of a variant: its PLT layout, the byte that fills the
// first PLT entry up to plt_entry_size, and whether it is VxWorks.
typedef struct elf_i386_arch_data {
  const elf_i386_plt_layout *plt;
  uint8_t plt0_pad_byte;
  uint32_t is_vxworks;
} elf_i386_arch_data;

namespace xol_x86 {
extern const elf_x86_64_plt_layout x86_64_plt;
extern const elf_x86_64_plt_layout x86_64_nacl_plt;
extern const elf_i386_plt_layout i386_plt;
extern const elf_i386_plt_layout i386_nacl_plt;
extern const elf_i386_arch_data i386_arch_data;
extern const elf_i386_arch_data i386_nacl_arch_data;
extern const elf_i386_arch_data i386_vxworks_arch_data;
}  // namespace xol_x86

extern "C" {
bool elf_x86_64_object_p(xol *abfd);
bool elf_x86_64_x32_object_p(xol *abfd);
bool elf_x86_64_l1om_object_p(xol *abfd);
bool elf_x86_64_k1om_object_p(xol *abfd);
bool elf_i386_is_local_label_name(xol *abfd, const char *name);
int elf_x86_64_count_large_segments(xol *abfd, xol_link_info *info);
bool elf_i386_fake_section_header(xol *abfd, elf_internal_shdr *hdr, xol_section *sec);
bool elf_x86_64_section_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name, int shindex);
bool elf_x86_64_relocs_compatible(const xol_target *input, const xol_target *output);
}

#endif
