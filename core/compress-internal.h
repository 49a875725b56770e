// What the compressed-section code tells the format readers.
#ifndef XOL_CORE_COMPRESS_INTERNAL_H
#define XOL_CORE_COMPRESS_INTERNAL_H

#include <cstdint>

#include <xol/descriptor.h>
#include <xol/section.h>

namespace xol_core {

// The number of times a section's contents were replaced by a heap block
// of compressed or decompressed bytes (compress_status_in_memory) in this
// process.  While it is zero no section holds such a block, and closing a
// descriptor need not look for one.
extern uint64_t sections_made_in_memory;

// Frees what the sections of LIST hold in heap blocks of their own: the
// contents of debugging sections compressed while they were read (a
// descriptor that asks for compressed debugging sections gets them at
// section setup).  A reader or recogniser that drops a section list calls
// this first.
void free_section_heap_contents(const xol *abfd, xol_section *list);

}  // namespace xol_core

#endif
