// The x86 ELF vectors of the operating-system variants (FreeBSD, Solaris,
// Native Client, VxWorks).  They stand in no search list: name lookup does
// not find them and recognition does not probe them, so a client that
// offers them by name, as the test clients do, keeps this list itself.
#ifndef XOL_TOOLS_UNLISTED_TARGETS_H
#define XOL_TOOLS_UNLISTED_TARGETS_H

#include <cstring>

#include <xol/target.h>

namespace xol_tools {

inline const xol_target *const kUnlistedTargets[] = {
    &xol_elf64_x86_64_freebsd_vec, &xol_elf64_x86_64_sol2_vec,  &xol_elf64_x86_64_nacl_vec,
    &xol_elf32_x86_64_nacl_vec,    &xol_elf64_l1om_freebsd_vec, &xol_elf64_k1om_freebsd_vec,
    &xol_elf32_i386_freebsd_vec,   &xol_elf32_i386_sol2_vec,    &xol_elf32_i386_nacl_vec,
    &xol_elf32_i386_vxworks_vec};

// The unlisted vector named NAME, or null.
inline const xol_target *unlisted_target(const char *name) {
  for (const xol_target *t : kUnlistedTargets)
    if (std::strcmp(t->name, name) == 0) return t;
  return nullptr;
}

}  // namespace xol_tools

#endif
