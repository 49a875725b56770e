// What the descriptor, recognition and section code share about a
// descriptor's section table.
#ifndef XOL_CORE_SECTION_INTERNAL_H
#define XOL_CORE_SECTION_INTERNAL_H

#include <xol/hash.h>
#include <xol/section.h>

// The section table's entry constructor (see xol_hash_table): the entry is
// the hash-table head followed by the section.
extern "C" xol_hash_entry *xol_section_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                    const char *name);

#endif
