// What the compressed-section code tells the format readers.
#ifndef XOL_CORE_COMPRESS_INTERNAL_H
#define XOL_CORE_COMPRESS_INTERNAL_H

#include <cstdint>

namespace xol_core {

// The number of times a section's contents were replaced by a heap block
// of compressed or decompressed bytes (compress_status_in_memory) in this
// process.  While it is zero no section holds such a block, and closing a
// descriptor need not look for one.
extern uint64_t sections_made_in_memory;

}  // namespace xol_core

#endif
