// Stand-ins for ELF-linker operations not offered by the ELF linker yet
// (see elf-x86-64-fallbacks.cc).
#ifndef XOL_X86_ELF_X86_64_FALLBACKS_H
#define XOL_X86_ELF_X86_64_FALLBACKS_H

#include <xol/elf.h>
#include <xol/link.h>

namespace xol_x86::fallback {

// The indirect-function sections of a link: ".rela.ifunc" in a shared
// link, else ".iplt", ".rela.iplt" and ".igot.plt", made in ABFD once.
bool create_ifunc_sections(xol *abfd, xol_link_info *info);

// The section a relocation keeps alive: the definition's of a global, the
// section of a local symbol; null for none.
xol_section *gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *rel,
                          elf_link_hash_entry *h, elf_internal_sym *sym);

// SEC's relocations in internal form (REL entries, then RELA entries),
// checked against the file; a heap array the caller frees, null with the
// error set on failure.
elf_internal_rela *read_relocs(xol *abfd, xol_section *sec, uint64_t *count);

}  // namespace xol_x86::fallback

#endif
