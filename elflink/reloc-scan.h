// The relocation cookie of an input section (gc.cc): its file's local
// symbols and symbol hashes, and its internal relocations, for the walks
// of section garbage collection, the frame editor and discard processing.
#ifndef XOL_ELFLINK_RELOC_SCAN_H
#define XOL_ELFLINK_RELOC_SCAN_H

#include <xol/elf.h>
#include <xol/link.h>

// Opening reads what the cookie needs (false, reported through einfo, on
// failure); closing frees what opening read and did not cache.
extern "C" bool elf_open_reloc_scan(elf_reloc_scan *cookie, xol_link_info *info, xol_section *sec);
extern "C" void elf_close_reloc_scan(elf_reloc_scan *cookie, xol_section *sec);

#endif
