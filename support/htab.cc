// The open-addressing hash table.
//
// Sizes are primes from a table of 30; for each prime p the table also
// holds multiplicative reciprocals of p and p - 2 so that the slot index
// (h mod p) and the probe step (1 + h mod (p - 2)) cost a multiplication and
// shifts instead of a division.  Since p is prime and the step lies in
// [1, p - 2], a probe sequence visits every slot.  Removal leaves a deleted
// marker that lookups step over and additions reuse; markers disappear when
// the table is rebuilt, which happens when three quarters of the slots are
// live or deleted, and, on traversal, when the table has become sparse.

#include <xol/htab.h>
#include <xol/sundry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc-seam.h"

namespace {

struct prime_entry {
  uint32_t prime;
  uint32_t inv;     // reciprocal of prime
  uint32_t inv_m2;  // reciprocal of prime - 2
  uint32_t shift;
};

constexpr uint32_t bit_length(uint32_t d) {
  uint32_t n = 0;
  while (d != 0) d >>= 1, n++;
  return n;
}

// floor((2^(32+L) + 2^L) / d) mod 2^32, with L the bit count of d.
constexpr uint32_t reciprocal(uint32_t d) {
  const uint32_t l = bit_length(d);
  const unsigned __int128 num =
      (static_cast<unsigned __int128>(1) << (32 + l)) + (static_cast<unsigned __int128>(1) << l);
  return static_cast<uint32_t>(num / d);
}

constexpr prime_entry row(uint32_t p) {
  return {p, reciprocal(p), reciprocal(p - 2), bit_length(p) - 1};
}

constexpr prime_entry prime_tab[] = {
    row(7),         row(13),        row(31),         row(61),         row(127),
    row(251),       row(509),       row(1021),       row(2039),       row(4093),
    row(8191),      row(16381),     row(32749),      row(65521),      row(131071),
    row(262139),    row(524287),    row(1048573),    row(2097143),    row(4194301),
    row(8388593),   row(16777213),  row(33554393),   row(67108859),   row(134217689),
    row(268435399), row(536870909), row(1073741789), row(2147483647), row(4294967291u),
};
constexpr uint32_t prime_rows = sizeof prime_tab / sizeof prime_tab[0];
static_assert(prime_rows == 30);
static_assert(prime_tab[0].inv == 0x24924925 && prime_tab[0].inv_m2 == 0x9999999b &&
              prime_tab[0].shift == 2);
static_assert(prime_tab[1].inv == 0x3b13b13c && prime_tab[1].inv_m2 == 0x745d1747);
static_assert(prime_tab[5].inv == 0x05197f7e && prime_tab[5].inv_m2 == 0x073260a5 &&
              prime_tab[5].shift == 7);
static_assert(prime_tab[29].inv == 6 && prime_tab[29].inv_m2 == 8 && prime_tab[29].shift == 31);

// x mod d through the reciprocal of d, all in unsigned 32-bit arithmetic.
inline uint32_t mod_with(uint32_t x, uint32_t d, uint32_t inv, uint32_t shift) {
  const uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * inv) >> 32);
  const uint32_t q = (t + ((x - t) >> 1)) >> shift;
  return x - q * d;
}

inline uint32_t hash_index(uint32_t h, uint32_t r) {
  const prime_entry &e = prime_tab[r];
  return mod_with(h, e.prime, e.inv, e.shift);
}

inline uint32_t hash_step(uint32_t h, uint32_t r) {
  const prime_entry &e = prime_tab[r];
  return 1 + mod_with(h, e.prime - 2, e.inv_m2, e.shift);
}

// The row of the smallest prime not less than N.
uint32_t prime_row_for(size_t n) {
  if (n > prime_tab[prime_rows - 1].prime) {
    fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(n));
    abort();
  }
  uint32_t low = 0, high = prime_rows - 1;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (n > prime_tab[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Slot indices are kept in size_t: in the largest table an index plus a
// step exceeds 32 bits before the table size is subtracted.

inline bool is_live(void *v) { return v != HTAB_EMPTY_SLOT && v != HTAB_DELETED_SLOT; }

void **alloc_slots(htab *t, size_t count) {
  if (t->alloc_with_data_fn != nullptr)
    return static_cast<void **>(t->alloc_with_data_fn(t->alloc_data, count, sizeof(void *)));
  return static_cast<void **>(t->alloc_fn(count, sizeof(void *)));
}

void free_slots(htab *t, void **slots) {
  if (t->free_fn != nullptr)
    t->free_fn(slots);
  else if (t->free_with_data_fn != nullptr)
    t->free_with_data_fn(t->alloc_data, slots);
}

// The first empty slot on HASH's probe path, for rebuilding.
void **empty_slot_for_rebuild(htab *t, uint32_t hash) {
  size_t i = hash_index(hash, t->prime_row);
  void **slot = t->slots + i;
  if (*slot == HTAB_EMPTY_SLOT) return slot;
  if (*slot == HTAB_DELETED_SLOT) abort();
  const uint32_t step = hash_step(hash, t->prime_row);
  const size_t size = t->slot_count;
  for (;;) {
    i += step;
    if (i >= size) i -= size;
    slot = t->slots + i;
    if (*slot == HTAB_EMPTY_SLOT) return slot;
    if (*slot == HTAB_DELETED_SLOT) abort();
  }
}

// Rebuilds the table without deleted markers, at a new size when it is too
// full or too sparse.  False, with the table unchanged, when the new slot
// array cannot be allocated.
bool expand(htab *t) {
  const size_t live = t->element_count - t->deleted_count;
  uint32_t r = t->prime_row;
  if (t->slot_count < 2 * live || (t->slot_count > 8 * live && t->slot_count > 32))
    r = prime_row_for(2 * live);
  const size_t new_size = prime_tab[r].prime;

  void **fresh = alloc_slots(t, new_size);
  if (fresh == nullptr) return false;
  void **old = t->slots;
  void **const old_end = old + t->slot_count;
  t->slots = fresh;
  t->slot_count = new_size;
  t->prime_row = r;
  t->element_count = live;
  t->deleted_count = 0;
  for (void **p = old; p < old_end; p++)
    if (is_live(*p)) *empty_slot_for_rebuild(t, t->hash_fn(*p)) = *p;
  free_slots(t, old);
  return true;
}

void drop_all(htab *t) {
  if (t->drop_fn == nullptr) return;
  for (size_t i = t->slot_count; i-- > 0;)
    if (is_live(t->slots[i])) t->drop_fn(t->slots[i]);
}

uint32_t hash_pointer(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 3);
}

int eq_pointer(const void *a, const void *b) { return a == b; }

void *seam_calloc(size_t count, size_t size) { return xol_support::sys_calloc(count, size); }

// The record and the slot array of a new table of at least SIZE slots,
// with its functions set; the caller stores its allocation functions.  A
// record whose slots cannot be had goes back through FREE_RECORD.
template <typename AllocRecord, typename AllocSlots, typename FreeRecord>
htab *new_table(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                AllocRecord alloc_record, AllocSlots alloc_slots, FreeRecord free_record) {
  const uint32_t r = prime_row_for(size);
  auto *t = static_cast<htab *>(alloc_record());
  if (t == nullptr) return nullptr;
  t->slot_count = prime_tab[r].prime;
  t->slots = static_cast<void **>(alloc_slots(t->slot_count));
  if (t->slots == nullptr) {
    free_record(t);
    return nullptr;
  }
  t->prime_row = r;
  t->hash_fn = hash_fn;
  t->equal_fn = equal_fn;
  t->drop_fn = drop_fn;
  return t;
}

}  // namespace

extern "C" {

htab_hash htab_hash_pointer = hash_pointer;
htab_eq htab_eq_pointer = eq_pointer;

htab *htab_create_typed_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                              htab_alloc record_alloc, htab_alloc slot_alloc, htab_free free_fn) {
  htab *t = new_table(
      size, hash_fn, equal_fn, drop_fn, [&] { return record_alloc(1, sizeof(htab)); },
      [&](size_t slots) { return slot_alloc(slots, sizeof(void *)); },
      [&](void *record) {
        if (free_fn != nullptr) free_fn(record);
      });
  if (t == nullptr) return nullptr;
  t->alloc_fn = slot_alloc;
  t->free_fn = free_fn;
  return t;
}

htab *htab_create_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                        htab_alloc alloc_fn, htab_free free_fn) {
  return htab_create_typed_alloc(size, hash_fn, equal_fn, drop_fn, alloc_fn, alloc_fn, free_fn);
}

htab *htab_create(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn) {
  return htab_create_alloc(size, hash_fn, equal_fn, drop_fn, xcalloc, free);
}

htab *htab_try_create(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn) {
  return htab_create_alloc(size, hash_fn, equal_fn, drop_fn, seam_calloc, free);
}

htab *htab_create_alloc_ex(size_t size, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                           void *alloc_data, htab_alloc_with_arg alloc_with_data_fn,
                           htab_free_with_arg free_with_data_fn) {
  htab *t = new_table(
      size, hash_fn, equal_fn, drop_fn,
      [&] { return alloc_with_data_fn(alloc_data, 1, sizeof(htab)); },
      [&](size_t slots) { return alloc_with_data_fn(alloc_data, slots, sizeof(void *)); },
      [&](void *record) {
        if (free_with_data_fn != nullptr) free_with_data_fn(alloc_data, record);
      });
  if (t == nullptr) return nullptr;
  t->alloc_data = alloc_data;
  t->alloc_with_data_fn = alloc_with_data_fn;
  t->free_with_data_fn = free_with_data_fn;
  return t;
}

void htab_set_functions_ex(htab *table, htab_hash hash_fn, htab_eq equal_fn, htab_del drop_fn,
                           void *alloc_data, htab_alloc_with_arg alloc_with_data_fn,
                           htab_free_with_arg free_with_data_fn) {
  table->hash_fn = hash_fn;
  table->equal_fn = equal_fn;
  table->drop_fn = drop_fn;
  table->alloc_data = alloc_data;
  table->alloc_with_data_fn = alloc_with_data_fn;
  table->free_with_data_fn = free_with_data_fn;
}

void *htab_find_with_hash(htab *t, const void *key, uint32_t hash) {
  t->search_count++;
  const size_t size = t->slot_count;
  size_t i = hash_index(hash, t->prime_row);
  void *v = t->slots[i];
  if (v == HTAB_EMPTY_SLOT) return nullptr;
  if (v != HTAB_DELETED_SLOT && t->equal_fn(v, key)) return v;
  const uint32_t step = hash_step(hash, t->prime_row);
  for (;;) {
    t->collision_count++;
    i += step;
    if (i >= size) i -= size;
    v = t->slots[i];
    if (v == HTAB_EMPTY_SLOT) return nullptr;
    if (v != HTAB_DELETED_SLOT && t->equal_fn(v, key)) return v;
  }
}

void *htab_find(htab *t, const void *key) { return htab_find_with_hash(t, key, t->hash_fn(key)); }

void **htab_find_slot_with_hash(htab *t, const void *element, uint32_t hash,
                                enum htab_slot_mode mode) {
  if (mode == HTAB_ADD && t->element_count * 4 >= t->slot_count * 3 && !expand(t)) return nullptr;

  t->search_count++;
  const size_t size = t->slot_count;
  size_t i = hash_index(hash, t->prime_row);
  void **first_deleted = nullptr;
  void **slot = t->slots + i;
  if (*slot == HTAB_EMPTY_SLOT) {
    if (mode == HTAB_NO_ADD) return nullptr;
    t->element_count++;
    return slot;
  }
  if (*slot == HTAB_DELETED_SLOT)
    first_deleted = slot;
  else if (t->equal_fn(*slot, element))
    return slot;

  const uint32_t step = hash_step(hash, t->prime_row);
  for (;;) {
    t->collision_count++;
    i += step;
    if (i >= size) i -= size;
    slot = t->slots + i;
    if (*slot == HTAB_EMPTY_SLOT) {
      if (mode == HTAB_NO_ADD) return nullptr;
      if (first_deleted != nullptr) {
        *first_deleted = HTAB_EMPTY_SLOT;
        t->deleted_count--;
        return first_deleted;
      }
      t->element_count++;
      return slot;
    }
    if (*slot == HTAB_DELETED_SLOT) {
      if (first_deleted == nullptr) first_deleted = slot;
    } else if (t->equal_fn(*slot, element))
      return slot;
  }
}

void **htab_find_slot(htab *t, const void *element, enum htab_slot_mode mode) {
  return htab_find_slot_with_hash(t, element, t->hash_fn(element), mode);
}

void htab_remove_elt_with_hash(htab *t, const void *element, uint32_t hash) {
  void **slot = htab_find_slot_with_hash(t, element, hash, HTAB_NO_ADD);
  if (slot == nullptr) return;
  if (t->drop_fn != nullptr) t->drop_fn(*slot);
  *slot = HTAB_DELETED_SLOT;
  t->deleted_count++;
}

void htab_remove_elt(htab *t, const void *element) {
  htab_remove_elt_with_hash(t, element, t->hash_fn(element));
}

void htab_clear_slot(htab *t, void **slot) {
  // Compared as addresses: SLOT may point anywhere when the caller errs.
  const auto at = reinterpret_cast<uintptr_t>(slot);
  const auto begin = reinterpret_cast<uintptr_t>(t->slots);
  if (at < begin || (at - begin) % sizeof(void *) != 0 ||
      (at - begin) / sizeof(void *) >= t->slot_count || !is_live(*slot))
    abort();
  if (t->drop_fn != nullptr) t->drop_fn(*slot);
  *slot = HTAB_DELETED_SLOT;
  t->deleted_count++;
}

void htab_traverse_noresize(htab *t, htab_trav callback, void *info) {
  void **p = t->slots;
  void **const end = p + t->slot_count;
  for (; p < end; p++)
    if (is_live(*p) && !callback(p, info)) break;
}

void htab_traverse(htab *t, htab_trav callback, void *info) {
  const size_t live = t->element_count - t->deleted_count;
  if (8 * live < t->slot_count && t->slot_count > 32)
    (void)expand(t);  // a failed shrink leaves the table as it was
  htab_traverse_noresize(t, callback, info);
}

void htab_empty(htab *t) {
  drop_all(t);
  bool cleared = false;
  if (t->slot_count > 131072) {
    // Allocate the small array first: when that fails, the old one is
    // kept and cleared below, so the table stays usable.
    const uint32_t r = prime_row_for(128);
    void **fresh = alloc_slots(t, prime_tab[r].prime);
    if (fresh != nullptr) {
      free_slots(t, t->slots);
      t->slots = fresh;
      t->slot_count = prime_tab[r].prime;
      t->prime_row = r;
      cleared = true;
    }
  }
  if (!cleared) memset(t->slots, 0, t->slot_count * sizeof(void *));
  t->element_count = 0;
  t->deleted_count = 0;
}

void htab_delete(htab *t) {
  drop_all(t);
  if (t->free_fn != nullptr) {
    t->free_fn(t->slots);
    t->free_fn(t);
  } else if (t->free_with_data_fn != nullptr) {
    t->free_with_data_fn(t->alloc_data, t->slots);
    t->free_with_data_fn(t->alloc_data, t);
  }
}

size_t htab_size(htab *t) { return t->slot_count; }

size_t htab_elements(htab *t) { return t->element_count - t->deleted_count; }

double htab_collisions(htab *t) {
  if (t->search_count == 0) return 0.0;
  return static_cast<double>(t->collision_count) / static_cast<double>(t->search_count);
}

uint32_t htab_hash_string(const void *string) {
  uint32_t r = 0;
  for (const auto *s = static_cast<const unsigned char *>(string); *s != 0; s++)
    r = r * 67 + static_cast<uint32_t>(*s) - 113;
  return r;
}

}  // extern "C"

// Bob Jenkins' lookup2 hash.
namespace {

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= b;
  a -= c;
  a ^= c >> 13;
  b -= c;
  b -= a;
  b ^= a << 8;
  c -= a;
  c -= b;
  c ^= b >> 13;
  a -= b;
  a -= c;
  a ^= c >> 12;
  b -= c;
  b -= a;
  b ^= a << 16;
  c -= a;
  c -= b;
  c ^= b >> 5;
  a -= b;
  a -= c;
  a ^= c >> 3;
  b -= c;
  b -= a;
  b ^= a << 10;
  c -= a;
  c -= b;
  c ^= b >> 15;
}

inline uint32_t byte_at(const unsigned char *k, size_t i, unsigned shift) {
  return static_cast<uint32_t>(k[i]) << shift;
}

inline uint32_t le32(const unsigned char *k) {
  return byte_at(k, 0, 0) | byte_at(k, 1, 8) | byte_at(k, 2, 16) | byte_at(k, 3, 24);
}

}  // namespace

extern "C" uint32_t iterative_hash(const void *block, size_t length, uint32_t initial) {
  const auto *k = static_cast<const unsigned char *>(block);
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initial;
  size_t len = length;
  for (; len >= 12; k += 12, len -= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
  }
  c += static_cast<uint32_t>(length);
  switch (len) {
    case 11: c += byte_at(k, 10, 24); [[fallthrough]];
    case 10: c += byte_at(k, 9, 16); [[fallthrough]];
    case 9: c += byte_at(k, 8, 8); [[fallthrough]];
    case 8: b += byte_at(k, 7, 24); [[fallthrough]];
    case 7: b += byte_at(k, 6, 16); [[fallthrough]];
    case 6: b += byte_at(k, 5, 8); [[fallthrough]];
    case 5: b += byte_at(k, 4, 0); [[fallthrough]];
    case 4: a += byte_at(k, 3, 24); [[fallthrough]];
    case 3: a += byte_at(k, 2, 16); [[fallthrough]];
    case 2: a += byte_at(k, 1, 8); [[fallthrough]];
    case 1: a += byte_at(k, 0, 0); break;
    default: break;
  }
  mix(a, b, c);
  return c;
}
