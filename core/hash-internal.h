// What the hash table code gives the section table beyond the public hash
// interface: the key hash, and linking an entry made beforehand.
#ifndef XOL_CORE_HASH_INTERNAL_H
#define XOL_CORE_HASH_INTERNAL_H

#include <xol/hash.h>

#include <cstdint>

namespace xol_core {

// The hash of the key STRING, as the table computes it.
uint64_t hash_string(const char *string);

// Links ENTRY, whose string is set, at the head of its bucket of TABLE, as
// xol_hash_insert links a new entry (the table may grow).  False with
// no_memory when the table has no buckets and cannot get any.
bool hash_link(xol_hash_table *table, xol_hash_entry *entry, uint64_t hash);

}  // namespace xol_core

#endif
