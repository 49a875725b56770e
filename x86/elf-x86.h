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

extern "C" {
bool elf_x86_64_object_p(xol *abfd);
bool elf_x86_64_x32_object_p(xol *abfd);
bool elf_x86_64_l1om_object_p(xol *abfd);
bool elf_x86_64_k1om_object_p(xol *abfd);
bool elf_i386_is_local_label_name(xol *abfd, const char *name);
bool elf_x86_64_section_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name,
                                  int shindex);
}

#endif
