// The open-addressing hash table: prime sizes, double-hash probing, deleted
// slots, growth and shrinking, the hash functions, and out-of-memory paths.

#include <xol/htab.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/alloc-seam.h"

namespace {

// Elements are small records carrying the hash they report, so tests steer
// probe paths exactly; equality is by key.
struct Elt {
  uint32_t hash;
  int key;
};

uint32_t elt_hash(const void *p) { return static_cast<const Elt *>(p)->hash; }
// Elements with equal hashes and different keys stay distinct and follow the same probe path,
// which is how the tests force collisions.
int elt_eq(const void *a, const void *b) {
  return static_cast<const Elt *>(a)->key == static_cast<const Elt *>(b)->key;
}

// The index holds only while the slot array stays the same; an expansion or a shrink moves
// elements.
size_t index_of(htab *t, void **slot) { return static_cast<size_t>(slot - t->slots); }

// Adds E and returns its slot index.
size_t add(htab *t, Elt *e) {
  // With HTAB_ADD the table hands back either the slot of an equal element or one the caller must
  // fill. Null means that an expansion could not get memory.
  void **slot = htab_find_slot(t, e, HTAB_ADD);
  EXPECT_NE(slot, nullptr);
  if (!slot) return SIZE_MAX;
  // An equal element already present is kept, so adding twice never replaces the stored pointer.
  if (*slot == HTAB_EMPTY_SLOT) *slot = e;
  return index_of(t, slot);
}

// Owns the table and the elements it points to. The table stores addresses into elts, so the
// vector must not be resized once elements are added. The destructor body runs before elts is
// destroyed, so a drop function can still read the elements.
struct Table {
  htab *t;
  std::vector<Elt> elts;
  explicit Table(size_t size, size_t n = 0, htab_del drop = nullptr)
      : t(htab_create(size, elt_hash, elt_eq, drop)), elts(n) {
    // Keys equal indices. The multiplier is odd, so the products cut to 32 bits differ for every
    // index and no two elements share a hash.
    for (size_t i = 0; i < n; i++)
      elts[i] = {static_cast<uint32_t>(i * 2654435761u), static_cast<int>(i)};
  }
  ~Table() { htab_delete(t); }
  void add_range(size_t from, size_t to) {
    for (size_t i = from; i < to; i++) add(t, &elts[i]);
  }
};

// Records the counts a creation asks for, and lets the slot array fail.
struct CountingAlloc {
  std::vector<size_t> counts;
  bool fail_slots = false;
  int frees = 0;
  static void *alloc(void *data, size_t count, size_t size) {
    auto *self = static_cast<CountingAlloc *>(data);
    self->counts.push_back(count);
    // The count is recorded before this test, so a refused request still shows up in counts. The
    // first call, for the record, succeeds; with fail_slots set every later one fails.
    if (self->fail_slots && self->counts.size() > 1) return nullptr;
    return calloc(count, size);
  }
  static void release(void *data, void *p) {
    static_cast<CountingAlloc *>(data)->frees++;
    free(p);
  }
};

TEST(Htab, PrimeSelection) {
  const struct {
    size_t wanted, slots;
  } cases[] = {{0, 7},
               {1, 7},
               {7, 7},
               {8, 13},
               {13, 13},
               {14, 31},
               {128, 251},
               {251, 251},
               {252, 509},
               {65522, 131071},
               {4294967290u, 4294967291u},
               {4294967291u, 4294967291u}};
  for (const auto &c : cases) {
    CountingAlloc a;
    // Failing the slot array also keeps the largest case from really asking for 4294967291 slots.
    // A creation makes two requests, one record and then the slots, and the second count is the
    // chosen prime: 128 is above 127, so it gives 251.
    a.fail_slots = true;  // only the requested size matters
    EXPECT_EQ(htab_create_alloc_ex(c.wanted, elt_hash, elt_eq, nullptr, &a, CountingAlloc::alloc,
                                   CountingAlloc::release),
              nullptr);
    ASSERT_EQ(a.counts.size(), 2u);
    EXPECT_EQ(a.counts[0], 1u);
    EXPECT_EQ(a.counts[1], c.slots) << "for " << c.wanted;
    EXPECT_EQ(a.frees, 1) << "the record is freed again";
  }
  // A request above the largest prime aborts the process, so it has to run in a child; the status
  // is 128 plus the signal number.
  auto r = xol_test::run_in_child([] { htab_create(4294967292u, elt_hash, elt_eq, nullptr); });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "Cannot find prime bigger than 4294967292\n");
}

// Slot arrays mapped lazily: only the pages a test touches take memory, so
// tables of every size, up to 4294967291 slots, can be probed.
struct LazySlots {
  // Length of each live mapping by address: munmap needs the length, but release is given only the
  // pointer.
  std::map<void *, size_t> sizes;
  static void *alloc(void *data, size_t count, size_t size) {
    const size_t bytes = count * size;
    // Anonymous mappings read as zero, so they can stand in for calloc here. MAP_NORESERVE lets
    // the largest array be mapped without reserving swap space for all of it.
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    static_cast<LazySlots *>(data)->sizes[p] = bytes;
    return p;
  }
  static void release(void *data, void *p) {
    auto &sizes = static_cast<LazySlots *>(data)->sizes;
    munmap(p, sizes[p]);
    sizes.erase(p);
  }
};

// The first probe is h mod p and each collision adds 1 + h mod (p - 2),
// for hashes across the whole 32-bit range and tables of every size.
TEST(Htab, DoubleHashProbing) {
  // The seed is fixed, so each run tests the same hashes.
  std::mt19937 rng(12345);
  std::vector<uint32_t> hashes = {0, 1, 2, 5, 6, 7, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  for (int i = 0; i < 100; i++) hashes.push_back(rng());
  const uint64_t primes[] = {7,         13,        31,        61,         127,        251,
                             509,       1021,      2039,      4093,       8191,       16381,
                             32749,     65521,     131071,    262139,     524287,     1048573,
                             2097143,   4194301,   8388593,   16777213,   33554393,   67108859,
                             134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291};
  for (uint64_t p : primes) {
    // Hashes whose first slot lies near the end and whose step is large.
    std::vector<uint32_t> hs = hashes;
    // With p = 7, hash 4 starts at slot 4 with step 1 + 4 % 5 = 5 and visits slots 4, 2 and 0, so
    // the path wraps around the end of the array.
    if (p > 4)
      hs.push_back(static_cast<uint32_t>(p - 3)), hs.push_back(static_cast<uint32_t>(p - 4));
    LazySlots lazy;
    htab *t = htab_create_alloc_ex(p, elt_hash, elt_eq, nullptr, &lazy, LazySlots::alloc,
                                   LazySlots::release);
    if (t == nullptr) {
      ADD_FAILURE() << "cannot map a table of " << p << " slots";
      continue;
    }
    ASSERT_EQ(htab_size(t), p);
    for (uint32_t h : hs) {
      // Three keys with one hash: the second collides once and the third twice, which exposes the
      // first slot and two steps of the path.
      Elt e[3] = {{h, 1}, {h, 2}, {h, 3}};
      // The step lies between 1 and p - 2, so with a prime p the path can reach every slot. The
      // sums are 64-bit because first + 2 * step passes 32 bits for the largest primes.
      const uint64_t first = h % p, step = 1 + h % (p - 2);
      uint64_t want[3] = {first, (first + step) % p, (first + 2 * step) % p};
      for (int k = 0; k < 3; k++) EXPECT_EQ(add(t, &e[k]), want[k]) << "hash " << h << " in " << p;
      EXPECT_EQ(htab_find(t, &e[2]), &e[2]);
      // Back to empty without touching the statistics.
      for (uint64_t i : want) t->slots[i] = HTAB_EMPTY_SLOT;
      // Without this reset the elements of earlier hashes would still be counted, and the small
      // tables would expand: at 7 slots the seventh addition does. Clearing just the three used
      // slots also avoids touching the rest of a huge array.
      t->element_count = 0;
    }
    htab_delete(t);
    // Both the record and the slot array must have gone back through release.
    EXPECT_TRUE(lazy.sizes.empty());
  }
}

TEST(Htab, GrowthPoints) {
  Table tb(0, 11);
  EXPECT_EQ(htab_size(tb.t), 7u);
  tb.add_range(0, 6);
  EXPECT_EQ(htab_size(tb.t), 7u);
  tb.add_range(6, 7);  // 6 * 4 >= 7 * 3: expands to the prime >= 12
  EXPECT_EQ(htab_size(tb.t), 13u);
  tb.add_range(7, 10);
  EXPECT_EQ(htab_size(tb.t), 13u);
  // 10 * 4 >= 13 * 3 holds, where 9 * 4 = 36 was still below 39, so the eleventh element expands
  // the table to the prime >= 20.
  tb.add_range(10, 11);
  EXPECT_EQ(htab_size(tb.t), 31u);
  EXPECT_EQ(htab_elements(tb.t), 11u);
  // The elements were placed anew for each size, so all of them must still be found after two
  // expansions.
  for (auto &e : tb.elts) EXPECT_EQ(htab_find(tb.t, &e), &e);
}

TEST(Htab, AddingPresentElementChangesNoCount) {
  Table tb(13, 3);
  tb.add_range(0, 3);
  const size_t elements = tb.t->element_count, searches = tb.t->search_count;
  // A separate object with the same hash and key. The slot must still hold the original pointer,
  // and the lookup counts as a search although no element is added.
  Elt same_key = {tb.elts[1].hash, tb.elts[1].key};
  void **slot = htab_find_slot(tb.t, &same_key, HTAB_ADD);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, &tb.elts[1]);
  EXPECT_EQ(tb.t->element_count, elements);
  EXPECT_EQ(tb.t->search_count, searches + 1);
}

// The drop function gets only the element, so its records live at namespace scope and are shared
// between tests. A test has to reset whichever of them it checks.
int drops;
std::vector<int> dropped;
void count_drop(void *p) {
  drops++;
  dropped.push_back(static_cast<Elt *>(p)->key);
}

TEST(Htab, DeletedSlotIsReused) {
  drops = 0;
  Elt a = {5, 1}, b = {5, 2}, c = {5, 3}, d = {5, 4};  // outlive the table
  Table tb(31, 0, count_drop);
  add(tb.t, &a);
  // Hash 5 in 31 slots starts at 5 with step 1 + 5 % 29 = 6, so a, b and c sit in slots 5, 11 and
  // 17, and bi is 11.
  const size_t bi = add(tb.t, &b);
  add(tb.t, &c);
  htab_remove_elt(tb.t, &b);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(tb.t->slots[bi], HTAB_DELETED_SLOT);
  EXPECT_EQ(tb.t->deleted_count, 1u);
  // element_count still includes deleted slots; htab_elements subtracts them, giving 3 - 1 = 2.
  EXPECT_EQ(tb.t->element_count, 3u);
  EXPECT_EQ(htab_elements(tb.t), 2u);
  // The lookup steps over the marker; the whole path is searched first.
  EXPECT_EQ(htab_find(tb.t, &c), &c);
  EXPECT_EQ(htab_find(tb.t, &b), nullptr);
  // Asking to add c while slot 11 is marked deleted must return c's own slot 17. Taking the marker
  // at once would store the element twice.
  EXPECT_EQ(htab_find_slot(tb.t, &c, HTAB_ADD), tb.t->slots + add(tb.t, &c));
  // A new element on the same path takes the deleted slot.
  EXPECT_EQ(add(tb.t, &d), bi);
  EXPECT_EQ(tb.t->deleted_count, 0u);
  EXPECT_EQ(tb.t->element_count, 3u);
  // Removing an absent element changes nothing.
  Elt absent = {5, 99};
  htab_remove_elt(tb.t, &absent);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(tb.t->deleted_count, 0u);
}

TEST(Htab, RebuildDropsDeletedMarkers) {
  // 766 counted of which 726 deleted: the next addition rebuilds the table
  // for 40 live elements at the smallest prime >= 80.
  Table tb(1021, 767);
  ASSERT_EQ(htab_size(tb.t), 1021u);
  // 765 * 4 = 3060 is below 1021 * 3 = 3063, so the 766th addition still fits without expanding.
  // With 766 counted, 3064 passes the limit and the next addition rebuilds.
  tb.add_range(0, 766);
  ASSERT_EQ(htab_size(tb.t), 1021u);
  for (size_t i = 40; i < 766; i++) htab_remove_elt(tb.t, &tb.elts[i]);
  EXPECT_EQ(tb.t->element_count, 766u);
  EXPECT_EQ(tb.t->deleted_count, 726u);
  tb.add_range(766, 767);
  EXPECT_EQ(htab_size(tb.t), 127u);
  EXPECT_EQ(tb.t->deleted_count, 0u);
  EXPECT_EQ(htab_elements(tb.t), 41u);
  for (size_t i = 0; i < 767; i++)
    EXPECT_EQ(htab_find(tb.t, &tb.elts[i]), i < 40 || i == 766 ? &tb.elts[i] : nullptr);
}

// Appends the key of each live slot to the vector in info. Returning nonzero continues the
// traversal.
int visit(void **slot, void *info) {
  static_cast<std::vector<int> *>(info)->push_back(static_cast<Elt *>(*slot)->key);
  return 1;
}

TEST(Htab, TraverseShrinksSparseTables) {
  {
    Table tb(509, 3);
    tb.add_range(0, 3);
    std::vector<int> seen;
    htab_traverse_noresize(tb.t, visit, &seen);
    EXPECT_EQ(htab_size(tb.t), 509u);
    EXPECT_EQ(seen.size(), 3u);
    seen.clear();
    // Unlike the noresize form, this one first fits the array to the live elements: 3 of them need
    // the smallest prime >= 6, which is 7.
    htab_traverse(tb.t, visit, &seen);
    EXPECT_EQ(htab_size(tb.t), 7u);
    EXPECT_EQ(seen.size(), 3u);
  }
  {
    Table tb(61);
    // The table is empty, so visit is not called and the null info is never dereferenced.
    htab_traverse(tb.t, visit, nullptr);
    EXPECT_EQ(htab_size(tb.t), 7u);
  }
  {
    Table tb(31, 1);  // not above 32 slots: stays
    tb.add_range(0, 1);
    std::vector<int> seen;
    htab_traverse(tb.t, visit, &seen);
    EXPECT_EQ(htab_size(tb.t), 31u);
  }
}

// Returning 0 ends the traversal, so the counter stays at 1 however many elements are live.
int stop_after_first(void **slot, void *info) {
  ++*static_cast<int *>(info);
  return 0;
}

// Clears the slot being visited, with the table itself passed as info. The caller uses the
// noresize traversal, so the slot pointer stays within the current array.
int clear_odd(void **slot, void *info) {
  if (static_cast<Elt *>(*slot)->key % 2) htab_clear_slot(static_cast<htab *>(info), slot);
  return 1;
}

TEST(Htab, TraverseOrderStopAndClearSlot) {
  drops = 0;
  Table tb(31, 6, count_drop);
  // Key i lands in slot 5 - i. The traversal walks slots upwards and so meets the keys as 5, 4, 3,
  // 2, 1, 0, the reverse of the order they were added in.
  for (int i = 0; i < 6; i++) tb.elts[i].hash = static_cast<uint32_t>(5 - i);  // slots 5, 4, ... 0
  tb.add_range(0, 6);
  std::vector<int> seen;
  htab_traverse_noresize(tb.t, visit, &seen);
  EXPECT_EQ(seen, (std::vector<int>{5, 4, 3, 2, 1, 0}));
  int calls = 0;
  htab_traverse_noresize(tb.t, stop_after_first, &calls);
  EXPECT_EQ(calls, 1);
  // Keys 1, 3 and 5 are cleared and dropped, leaving slots 4, 2 and 0 as deleted markers; the even
  // keys must still be found.
  htab_traverse_noresize(tb.t, clear_odd, tb.t);
  EXPECT_EQ(drops, 3);
  EXPECT_EQ(htab_elements(tb.t), 3u);
  EXPECT_EQ(htab_find(tb.t, &tb.elts[1]), nullptr);
  EXPECT_EQ(htab_find(tb.t, &tb.elts[2]), &tb.elts[2]);

  // A slot that is not live, or not of this table, is a caller error.
  for (int which = 0; which < 3; which++) {
    // Each misuse aborts, so each runs in a child and the parent can go on to the next case.
    auto r = xol_test::run_in_child([&] {
      void *outside = &tb.elts[0];
      void **slot = which == 0   ? tb.t->slots + 4   // deleted: key 1 sat there
                    : which == 1 ? tb.t->slots + 20  // empty
                                 : &outside;         // not a slot of the table
      htab_clear_slot(tb.t, slot);
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << which;
  }
}

TEST(Htab, EmptyAndDeleteDropLastToFirst) {
  dropped.clear();
  drops = 0;
  {
    Table tb(31, 4, count_drop);
    // Key i sits in slot i, so the recorded keys show the order in which slots are walked: from
    // the highest index down, skipping the deleted slot 1.
    for (int i = 0; i < 4; i++) tb.elts[i].hash = static_cast<uint32_t>(i);
    tb.add_range(0, 4);
    htab_remove_elt(tb.t, &tb.elts[1]);
    // Removing key 1 already recorded a drop; clear it so that only the drops made by htab_empty
    // are compared.
    dropped.clear();
    htab_empty(tb.t);
    EXPECT_EQ(dropped, (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(htab_elements(tb.t), 0u);
    EXPECT_EQ(tb.t->deleted_count, 0u);
    EXPECT_EQ(htab_size(tb.t), 31u);
    for (size_t i = 0; i < 31; i++) EXPECT_EQ(tb.t->slots[i], HTAB_EMPTY_SLOT);
    tb.add_range(0, 2);
    dropped.clear();
  }  // htab_delete
  EXPECT_EQ(dropped, (std::vector<int>{1, 0}));
}

TEST(Htab, EmptyGivesBackLargeArrays) {
  {
    Table tb(262139, 1);
    tb.add_range(0, 1);
    const uint32_t searches = tb.t->search_count;
    htab_empty(tb.t);
    EXPECT_EQ(htab_size(tb.t), 251u);
    // prime_row counts from 0 through 7, 13, 31, 61, 127 and 251. It must change together with the
    // size, since it tells which prime the table uses.
    EXPECT_EQ(tb.t->prime_row, 5u);
    EXPECT_EQ(tb.t->search_count, searches) << "statistics are kept";
    tb.add_range(0, 1);
    EXPECT_EQ(htab_find(tb.t, &tb.elts[0]), &tb.elts[0]);
  }
  {
    // The next smaller prime after 262139: here the array is kept and only cleared, so the two
    // cases pin the point where htab_empty changes its behaviour.
    Table tb(131071, 1);
    tb.add_range(0, 1);
    htab_empty(tb.t);
    EXPECT_EQ(htab_size(tb.t), 131071u);
    EXPECT_EQ(htab_elements(tb.t), 0u);
    EXPECT_EQ(htab_find(tb.t, &tb.elts[0]), nullptr);
  }
}

TEST(Htab, EmptyWithoutMemoryKeepsAUsableTable) {
  std::vector<Elt> e(2);
  e[0] = {77, 0};
  e[1] = {78, 1};
  htab *t = htab_try_create(262139, elt_hash, elt_eq, nullptr);
  ASSERT_NE(t, nullptr);
  add(t, &e[0]);
  // Armed after the table exists, so the allocation that fails is the smaller replacement array.
  // htab_empty must then clear and keep the old array of 262139 slots.
  xol_support::arm_alloc_failure(1);
  htab_empty(t);
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(htab_size(t), 262139u);
  EXPECT_EQ(htab_elements(t), 0u);
  EXPECT_EQ(htab_find(t, &e[0]), nullptr);
  add(t, &e[1]);
  EXPECT_EQ(htab_find(t, &e[1]), &e[1]);
  htab_delete(t);
}

TEST(Htab, OutOfMemory) {
  // htab_try_create: the record or the slot array may fail; either way null
  // and nothing leaks.
  for (unsigned long n : {1ul, 2ul}) {
    xol_support::arm_alloc_failure(n);
    EXPECT_EQ(htab_try_create(10, elt_hash, elt_eq, nullptr), nullptr);
    xol_support::disarm_alloc_failure();
  }
  // A failed expansion answers null and leaves the table as it was.
  htab *t = htab_try_create(0, elt_hash, elt_eq, nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<Elt> e(8);
  for (int i = 0; i < 8; i++) e[i] = {static_cast<uint32_t>(i * 40503u), i};
  // Six elements fill 7 slots up to the limit (6 * 4 >= 7 * 3), so the seventh addition has to
  // allocate a larger array.
  for (int i = 0; i < 6; i++) add(t, &e[i]);
  void **before = t->slots;
  xol_support::arm_alloc_failure(1);
  EXPECT_EQ(htab_find_slot(t, &e[6], HTAB_ADD), nullptr);
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(t->slots, before);
  EXPECT_EQ(htab_size(t), 7u);
  EXPECT_EQ(htab_elements(t), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(htab_find(t, &e[i]), &e[i]);
  // The same addition works once memory is available again, which shows that the failed attempt
  // left nothing half done.
  add(t, &e[6]);
  EXPECT_EQ(htab_size(t), 13u);
  htab_delete(t);

  // htab_create ends the process through xcalloc.
  auto r = xol_test::run_in_child([] {
    xol_support::arm_alloc_failure(2);
    htab_create(10, elt_hash, elt_eq, nullptr);
  });
  EXPECT_EQ(r.status, 1);
  // A request for 10 slots becomes 13, and 13 pointers of 8 bytes make 104.
  EXPECT_NE(r.err.find("out of memory allocating 104 bytes"), std::string::npos) << r.err;
}

TEST(Htab, AllocatorWithData) {
  CountingAlloc a;
  htab *t = htab_create_alloc_ex(0, elt_hash, elt_eq, nullptr, &a, CountingAlloc::alloc,
                                 CountingAlloc::release);
  ASSERT_NE(t, nullptr);
  // An allocator that takes a data argument is kept apart from the plain pair, which stays null.
  EXPECT_EQ(t->alloc_fn, nullptr);
  EXPECT_EQ(t->free_fn, nullptr);
  std::vector<Elt> e(7);
  for (int i = 0; i < 7; i++) {
    e[i] = {static_cast<uint32_t>(i), i};
    add(t, &e[i]);
  }
  EXPECT_EQ(a.counts, (std::vector<size_t>{1, 7, 13}));  // record, slots, expansion
  EXPECT_EQ(a.frees, 1);                                 // the old array
  htab_delete(t);
  // htab_delete releases the current slot array and the record, on top of the old array freed by
  // the expansion.
  EXPECT_EQ(a.frees, 3);

  // With no free function at all, htab_delete frees nothing.
  static void *record_and_slots[2];
  static int calls;
  // Statics keep their values if the test is repeated in one process; starting from 0 keeps the
  // lambda within the two array entries.
  calls = 0;
  // Only a lambda without captures converts to a plain function pointer, so it reaches its records
  // through static variables.
  htab_alloc from_static = [](size_t count, size_t size) -> void * {
    void *p = calloc(count, size);
    record_and_slots[calls++] = p;
    return p;
  };
  t = htab_create_alloc(0, elt_hash, elt_eq, nullptr, from_static, nullptr);
  ASSERT_NE(t, nullptr);
  htab_delete(t);
  // The test must free both blocks itself, record first and slots second, in the order they were
  // allocated.
  free(record_and_slots[0]);
  free(record_and_slots[1]);

  // htab_set_functions_ex replaces the six fields only.
  t = htab_create(0, elt_hash, elt_eq, nullptr);
  htab_alloc keep_alloc = t->alloc_fn;
  htab_free keep_free = t->free_fn;
  htab_set_functions_ex(t, htab_hash_pointer, htab_eq_pointer, count_drop, &a, CountingAlloc::alloc,
                        CountingAlloc::release);
  EXPECT_EQ(t->hash_fn, htab_hash_pointer);
  EXPECT_EQ(t->drop_fn, count_drop);
  EXPECT_EQ(t->alloc_data, &a);
  EXPECT_EQ(t->alloc_fn, keep_alloc);
  EXPECT_EQ(t->free_fn, keep_free);
  t->drop_fn = nullptr;
  htab_delete(t);
}

TEST(Htab, Statistics) {
  Table tb(13);
  // With no searches made yet the ratio is 0.0, not a division by zero.
  EXPECT_EQ(htab_collisions(tb.t), 0.0);
  Elt a = {3, 1}, b = {3, 2};
  add(tb.t, &a);
  add(tb.t, &b);  // one probe beyond the first slot
  // Finding b passes a's slot again, so three searches make two collisions: none for a, one for
  // adding b and one for finding it.
  htab_find(tb.t, &b);
  EXPECT_EQ(tb.t->search_count, 3u);
  EXPECT_EQ(tb.t->collision_count, 2u);
  EXPECT_DOUBLE_EQ(htab_collisions(tb.t), 2.0 / 3.0);
}

TEST(Htab, PointerFunctions) {
  int x, y;
  // The address is shifted right by 3 and then cut to 32 bits; x and y are used just for their
  // addresses and need no values.
  EXPECT_EQ(htab_hash_pointer(&x), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&x) >> 3));
  EXPECT_EQ(htab_eq_pointer(&x, &x), 1);
  EXPECT_EQ(htab_eq_pointer(&x, &y), 0);
  htab *t = htab_create(0, htab_hash_pointer, htab_eq_pointer, nullptr);
  void **slot = htab_find_slot(t, &x, HTAB_ADD);
  *slot = &x;
  EXPECT_EQ(htab_find(t, &x), &x);
  EXPECT_EQ(htab_find(t, &y), nullptr);
  htab_delete(t);
}

TEST(HashFunctions, StringHash) {
  EXPECT_EQ(htab_hash_string(""), 0u);
  // Each byte c turns the hash r into r * 67 + c - 113 modulo 2^32. For "a" that is 97 - 113 =
  // -16, or 4294967280.
  EXPECT_EQ(htab_hash_string("a"), 4294967280u);
  EXPECT_EQ(htab_hash_string("abc"), 0xfffee375u);
  // The bytes must be taken as 255 and 128; read as signed char they would give a different hash.
  EXPECT_EQ(htab_hash_string("\xff\x80"), (255u * 67u + 128u - 113u - 113u * 67u));
}

// lookup2 as Bob Jenkins published it, one byte at a time.
uint32_t lookup2_reference(const unsigned char *k, uint32_t length, uint32_t initval) {
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval, len = length;
  auto mix = [&] {
    a -= b, a -= c, a ^= (c >> 13);
    b -= c, b -= a, b ^= (a << 8);
    c -= a, c -= b, c ^= (b >> 13);
    a -= b, a -= c, a ^= (c >> 12);
    b -= c, b -= a, b ^= (a << 16);
    c -= a, c -= b, c ^= (b >> 5);
    a -= b, a -= c, a ^= (c >> 3);
    b -= c, b -= a, b ^= (a << 10);
    c -= a, c -= b, c ^= (b >> 15);
  };
  // Widens to unsigned first: shifting a byte promoted to int left by 24 could run into the sign
  // bit.
  auto w = [&](int i) { return static_cast<uint32_t>(k[i]); };
  while (len >= 12) {
    a += w(0) + (w(1) << 8) + (w(2) << 16) + (w(3) << 24);
    b += w(4) + (w(5) << 8) + (w(6) << 16) + (w(7) << 24);
    c += w(8) + (w(9) << 8) + (w(10) << 16) + (w(11) << 24);
    mix();
    k += 12;
    len -= 12;
  }
  // Adds the full length, not the len left over after the blocks.
  c += length;
  // Targets for the at most 11 bytes left. The lowest byte of c is kept for the length, so byte 8
  // goes into c shifted by 8, not 0.
  uint32_t *dest[11] = {&a, &a, &a, &a, &b, &b, &b, &b, &c, &c, &c};
  const int shift[11] = {0, 8, 16, 24, 0, 8, 16, 24, 8, 16, 24};
  for (uint32_t i = 0; i < len; i++) *dest[i] += w(static_cast<int>(i)) << shift[i];
  mix();
  return c;
}

TEST(HashFunctions, IterativeHash) {
  EXPECT_EQ(iterative_hash("abc", 3, 0), 0x251e4793u);
  EXPECT_EQ(iterative_hash("", 0, 0), 0xbd49d10du);

  std::mt19937 rng(7);
  alignas(16) unsigned char buf[80];
  for (auto &b : buf) b = static_cast<unsigned char>(rng());
  // A byte wrongly sign-extended would change the upper bits of its word, and high values make
  // that visible.
  buf[0] = 0xff;  // high bytes in every lane
  buf[11] = 0xff;
  // Lengths 0 to 40 cover every tail from 0 to 11 bytes, after none and after up to three whole
  // blocks of 12.
  for (uint32_t len = 0; len <= 40; len++)
    for (uint32_t init : {0u, 1u, 0xdeadbeefu}) {
      const uint32_t want = lookup2_reference(buf, len, init);
      EXPECT_EQ(iterative_hash(buf, len, init), want) << len;
      // The same bytes at an odd address.
      unsigned char copy[80];
      memcpy(copy + 1, buf, len);
      EXPECT_EQ(iterative_hash(copy + 1, len, init), want) << len;
    }
  // Chaining passes one result on as the next initial value.
  EXPECT_EQ(iterative_hash(buf + 12, 12, iterative_hash(buf, 12, 0)),
            lookup2_reference(buf + 12, 12, lookup2_reference(buf, 12, 0)));
}

}  // namespace
