// The string hash table and the string-table builder (see xol/hash.h).
//
// The hash of a key mixes each byte in with h += c + (c << 17) and
// h ^= h >> 2, then mixes in the key's length the same way; the full 64-bit
// value is stored in the entry and compared before the key on lookup.  The
// table grows at a load factor above three quarters to the next prime of a
// fixed list; moving the entries keeps runs of equal hash values together
// and in order, so entries of one name stay in insertion order.  All
// memory comes from the table's object allocator.
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/objalloc.h>
#include <xol/target.h>

#include <cstdlib>
#include <cstring>

#include "core/hash-internal.h"
#include "support/alloc-seam.h"

namespace {

unsigned long default_table_size = 4051;

// The largest prime below each power of two from 2^5 to 2^32.
constexpr uint32_t growth_primes[] = {
    31,       61,        127,       251,       509,        1021,       2039,
    4093,     8191,      16381,     32749,     65521,      131071,     262139,
    524287,   1048573,   2097143,   4194301,   8388593,    16777213,   33554393,
    67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u,
};

// The choices of xol_hash_set_default_size.
constexpr unsigned long default_size_choices[] = {31,   61,   127,  251,   509,  1021,
                                                  2039, 4091, 8191, 16381, 32749};

struct key_hash {
  uint64_t hash;
  size_t length;
};

key_hash hash_key(const char *string) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(string);
  uint64_t h = 0;
  const unsigned char *p = s;
  unsigned int c;
  while ((c = *p++) != '\0') {
    h += c + (static_cast<uint64_t>(c) << 17);
    h ^= h >> 2;
  }
  size_t length = p - s - 1;
  uint32_t n = static_cast<uint32_t>(length);
  h += static_cast<uint32_t>(n + (n << 17));
  h ^= h >> 2;
  return {h, length};
}

// Moves every entry to a bigger bucket array, or freezes the table when
// none can be had.
void grow(xol_hash_table *table) {
  uint32_t new_size = 0;
  for (uint32_t prime : growth_primes)
    if (prime > table->size) {
      new_size = prime;
      break;
    }
  uint64_t bytes = static_cast<uint64_t>(new_size) * sizeof(xol_hash_entry *);
  void *memory = nullptr;
  if (new_size != 0 && bytes <= UINT32_MAX) memory = objalloc_quick_alloc(table->memory, bytes);
  if (memory == nullptr) {
    table->frozen = 1;
    return;
  }
  auto **buckets = static_cast<xol_hash_entry **>(memory);
  memset(buckets, 0, bytes);
  for (uint32_t i = 0; i < table->size; i++)
    while (table->buckets[i] != nullptr) {
      // Take the run of entries of one hash value off the chain's head
      // and link it, in order, at the head of its new bucket.
      xol_hash_entry *first = table->buckets[i];
      xol_hash_entry *last = first;
      while (last->next != nullptr && last->next->hash == first->hash) last = last->next;
      table->buckets[i] = last->next;
      xol_hash_entry **head = &buckets[first->hash % new_size];
      last->next = *head;
      *head = first;
    }
  table->buckets = buckets;
  table->size = new_size;
}

// Unlinks ENTRY from its bucket chain (or puts REPLACEMENT in its place);
// false when it is not there.
bool unlink_entry(xol_hash_table *table, xol_hash_entry *entry, xol_hash_entry *replacement) {
  xol_hash_entry **link = &table->buckets[entry->hash % table->size];
  for (; *link != nullptr; link = &(*link)->next)
    if (*link == entry) {
      *link = replacement != nullptr ? replacement : entry->next;
      return true;
    }
  return false;
}

// A copy of STRING (LENGTH bytes and its NUL) in the table's memory.
char *copy_key(xol_hash_table *table, const char *string, size_t length) {
  if (length >= UINT32_MAX) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  char *copy = static_cast<char *>(xol_hash_allocate(table, static_cast<unsigned int>(length + 1)));
  if (copy != nullptr) memcpy(copy, string, length + 1);
  return copy;
}

}  // namespace

extern "C" {

bool xol_hash_table_init_n(xol_hash_table *table, xol_hash_newfunc_type newfunc,
                           unsigned int entry_size, unsigned int size) {
  table->memory = objalloc_create();
  if (table->memory == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  uint64_t bytes = static_cast<uint64_t>(size) * sizeof(xol_hash_entry *);
  void *buckets = bytes <= UINT32_MAX ? objalloc_quick_alloc(table->memory, bytes) : nullptr;
  if (buckets == nullptr) {
    objalloc_free(table->memory);
    table->memory = nullptr;
    xol_set_error(xol_error_no_memory);
    return false;
  }
  memset(buckets, 0, bytes);
  table->buckets = static_cast<xol_hash_entry **>(buckets);
  table->newfunc = newfunc;
  table->size = size;
  table->count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  return true;
}

bool xol_hash_table_init(xol_hash_table *table, xol_hash_newfunc_type newfunc,
                         unsigned int entry_size) {
  return xol_hash_table_init_n(table, newfunc, entry_size,
                               static_cast<unsigned int>(default_table_size));
}

unsigned long xol_hash_set_default_size(unsigned long requested) {
  unsigned long chosen = 65537;
  for (unsigned long size : default_size_choices)
    if (size >= requested) {
      chosen = size;
      break;
    }
  default_table_size = chosen;
  return chosen;
}

void xol_hash_table_free(xol_hash_table *table) {
  if (table->memory != nullptr) objalloc_free(table->memory);
  table->memory = nullptr;
}

xol_hash_entry *xol_hash_lookup(xol_hash_table *table, const char *string, bool create, bool copy) {
  key_hash key = hash_key(string);
  if (table->size != 0)
    for (xol_hash_entry *entry = table->buckets[key.hash % table->size]; entry != nullptr;
         entry = entry->next)
      if (entry->hash == key.hash && strcmp(entry->string, string) == 0) return entry;
  if (!create) return nullptr;
  if (copy) {
    string = copy_key(table, string, key.length);
    if (string == nullptr) return nullptr;
  }
  return xol_hash_insert(table, string, key.hash);
}

}  // extern "C"

namespace xol_core {

bool hash_link(xol_hash_table *table, xol_hash_entry *entry, uint64_t hash) {
  entry->hash = hash;
  if (table->size == 0) {
    // A table made with no buckets has nowhere to link the entry: grow
    // first, and fail when that is impossible.
    grow(table);
    if (table->size == 0) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  xol_hash_entry **head = &table->buckets[hash % table->size];
  entry->next = *head;
  *head = entry;
  table->count++;
  if (!table->frozen && table->count > table->size * 3ull / 4) grow(table);
  return true;
}

uint64_t hash_string(const char *string) { return hash_key(string).hash; }

}  // namespace xol_core

extern "C" {

xol_hash_entry *xol_hash_insert(xol_hash_table *table, const char *string, uint64_t hash) {
  xol_hash_entry *entry = table->newfunc(nullptr, table, string);
  if (entry == nullptr) return nullptr;
  entry->string = string;
  return xol_core::hash_link(table, entry, hash) ? entry : nullptr;
}

void xol_hash_rename(xol_hash_table *table, const char *string, xol_hash_entry *entry) {
  if (!unlink_entry(table, entry, nullptr)) _xol_abort("hash.c", __LINE__, "xol_hash_rename");
  entry->string = string;
  entry->hash = hash_key(string).hash;
  xol_hash_entry **head = &table->buckets[entry->hash % table->size];
  entry->next = *head;
  *head = entry;
}

void xol_hash_replace(xol_hash_table *table, xol_hash_entry *old_entry, xol_hash_entry *new_entry) {
  if (!unlink_entry(table, old_entry, new_entry))
    _xol_abort("hash.c", __LINE__, "xol_hash_replace");
}

void *xol_hash_allocate(xol_hash_table *table, unsigned int size) {
  void *memory = objalloc_quick_alloc(table->memory, size);
  if (memory == nullptr) xol_set_error(xol_error_no_memory);
  return memory;
}

xol_hash_entry *xol_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table, const char *string) {
  if (entry == nullptr)
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(xol_hash_entry)));
  return entry;
}

void xol_hash_traverse(xol_hash_table *table, bool (*func)(xol_hash_entry *entry, void *data),
                       void *data) {
  table->frozen = 1;
  for (uint32_t i = 0; i < table->size; i++)
    for (xol_hash_entry *entry = table->buckets[i]; entry != nullptr; entry = entry->next)
      if (!func(entry, data)) goto out;
out:
  table->frozen = 0;
}

// String tables.

xol_hash_entry *_xol_stringtab_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                       const char *string) {
  if (entry == nullptr)
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(xol_strtab_entry)));
  if (entry == nullptr) return nullptr;
  entry = xol_hash_newfunc(entry, table, string);
  auto *s = reinterpret_cast<xol_strtab_entry *>(entry);
  s->index = -1;
  s->next = nullptr;
  return entry;
}

static xol_strtab *stringtab_init(int32_t length_prefix) {
  auto *table = static_cast<xol_strtab *>(xol_support::sys_malloc(sizeof(xol_strtab)));
  if (table == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!xol_hash_table_init(&table->table, _xol_stringtab_newfunc, sizeof(xol_strtab_entry))) {
    free(table);
    return nullptr;
  }
  table->size = 0;
  table->first = nullptr;
  table->last = nullptr;
  table->length_prefix = length_prefix;
  return table;
}

xol_strtab *_xol_stringtab_init(void) { return stringtab_init(0); }

xol_strtab *_xol_xcoff_stringtab_init(void) { return stringtab_init(1); }

void _xol_stringtab_free(xol_strtab *table) {
  xol_hash_table_free(&table->table);
  free(table);
}

uint64_t _xol_stringtab_add(xol_strtab *table, const char *string, bool hash, bool copy) {
  constexpr uint64_t failure = static_cast<uint64_t>(-1);
  xol_strtab_entry *entry;
  size_t length;
  if (hash) {
    entry =
        reinterpret_cast<xol_strtab_entry *>(xol_hash_lookup(&table->table, string, true, copy));
    if (entry == nullptr) return failure;
    if (entry->index != -1) return static_cast<uint64_t>(entry->index);
    length = strlen(entry->root.string);
  } else {
    entry =
        static_cast<xol_strtab_entry *>(xol_hash_allocate(&table->table, sizeof(xol_strtab_entry)));
    if (entry == nullptr) return failure;
    length = strlen(string);
    if (copy) {
      string = copy_key(&table->table, string, length);
      if (string == nullptr) return failure;
    }
    entry->root.next = nullptr;
    entry->root.string = string;
    entry->root.hash = 0;
    entry->index = -1;
    entry->next = nullptr;
  }
  if (table->length_prefix) {
    entry->index = static_cast<int64_t>(table->size + 2);
    table->size += length + 3;
  } else {
    entry->index = static_cast<int64_t>(table->size);
    table->size += length + 1;
  }
  if (table->last != nullptr)
    table->last->next = entry;
  else
    table->first = entry;
  table->last = entry;
  return static_cast<uint64_t>(entry->index);
}

uint64_t _xol_stringtab_size(xol_strtab *table) { return table->size; }

bool _xol_stringtab_emit(xol *output, xol_strtab *table) {
  for (xol_strtab_entry *entry = table->first; entry != nullptr; entry = entry->next) {
    const char *string = entry->root.string;
    uint64_t length = strlen(string) + 1;
    if (table->length_prefix) {
      unsigned char prefix[2];
      output->target->put16(length, prefix);
      if (xol_bwrite(prefix, 2, output) != 2) return false;
    }
    if (xol_bwrite(string, length, output) != static_cast<int64_t>(length)) return false;
  }
  return true;
}

}  // extern "C"
