// The relocation tables of the x86 ELF back ends: the x86-64 and i386
// howto tables, their lookups by ELF type, generic code and name, and the
// info_to_howto hooks the generic ELF relocation reader calls.
#ifndef XOL_X86_ELF_X86_RELOCS_H
#define XOL_X86_ELF_X86_RELOCS_H

#include <xol/elf.h>
#include <xol/reloc.h>

namespace xol_x86 __attribute__((__visibility__("hidden"))) {

// The tables themselves, for tests and for the link hooks.
extern const xol_reloc_howto x86_64_howto_table[];
extern const unsigned x86_64_howto_count;
extern const xol_reloc_howto i386_howto_table[];
extern const unsigned i386_howto_count;

}  // namespace xol_x86

extern "C" {
const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *abfd, unsigned int r_type);
bool elf_x86_64_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst);
const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *abfd, const char *name);

const xol_reloc_howto *elf_i386_rtype_to_howto(xol *abfd, unsigned int r_type);
bool elf_i386_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst);
const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *abfd, const char *name);
}

#endif
