// What the descriptor, recognition and section code share about a
// descriptor's section table (core/section.cc): its sections are entries
// of a hash table keyed by name, each entry the hash-table head followed
// directly by its section.
#ifndef XOL_CORE_SECTION_INTERNAL_H
#define XOL_CORE_SECTION_INTERNAL_H

#include <xol/hash.h>
#include <xol/section.h>

// The section table's entry constructor (see xol_hash_table).
extern "C" xol_hash_entry *xol_section_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                    const char *name);

namespace xol_core {

// Makes TABLE an empty section table; false when memory runs out.
bool init_section_table(xol_hash_table *table);

}  // namespace xol_core

#endif
