// The string hash table (lookup, growth, rename, replace, traversal) and
// the string-table builder, emitted into an in-memory descriptor.
#include <gtest/gtest.h>

#include <xol/xol.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tests/core/test_target.h"

namespace {

// Drives the hash table through its public calls and checks both the results and the fields behind
// them: size, count, frozen and the chain links. The fixture owns one table per test and frees it
// at the end, while keys added without copying stay the property of the test and must outlive
// their use. The string-table tests add strings, check the returned offsets and the running size,
// then pass the table to emitted(), which writes it out and hands back the bytes for comparison.
struct table_fixture {
  xol_hash_table t{};
  explicit table_fixture(unsigned int size = 31) {
    EXPECT_TRUE(xol_hash_table_init_n(&t, xol_hash_newfunc, sizeof(xol_hash_entry), size));
  }
  ~table_fixture() { xol_hash_table_free(&t); }
};

TEST(HashTable, EmptyKeyHashesToZero) {
  table_fixture f;
  xol_hash_entry *e = xol_hash_lookup(&f.t, "", true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, 0u);
  // Hash 0 modulo any size is bucket 0.
  EXPECT_EQ(f.t.buckets[0], e);
}

TEST(HashTable, LookupWithoutCreateIsNoError) {
  table_fixture f;
  // An error is planted first, so the test can tell an untouched error from one reset to none.
  xol_set_error(xol_error_bad_value);
  EXPECT_EQ(xol_hash_lookup(&f.t, "missing", false, false), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(f.t.count, 0u);
}

TEST(HashTable, InsertKeepsDuplicatesAndLookupFindsTheNewest) {
  table_fixture f;
  xol_hash_entry *a = xol_hash_lookup(&f.t, "sym", true, false);
  // Insert does no search of its own: it takes the hash from the caller and links a second entry
  // for the same name.
  xol_hash_entry *b = xol_hash_insert(&f.t, "sym", a->hash);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(xol_hash_lookup(&f.t, "sym", false, false), b);
  // With create set, an existing name is still found first, so the count stays at 2.
  EXPECT_EQ(xol_hash_lookup(&f.t, "sym", true, false), b);
  EXPECT_EQ(f.t.count, 2u);
}

TEST(HashTable, CopiedKeysSurviveTheCallersBuffer) {
  table_fixture f;
  char buffer[16];
  strcpy(buffer, "alpha");
  xol_hash_entry *copied = xol_hash_lookup(&f.t, buffer, true, true);
  xol_hash_entry *borrowed = xol_hash_lookup(&f.t, "beta", true, false);
  EXPECT_NE(copied->string, buffer);
  // Overwriting the buffer would change the key of "alpha" if the table had kept the caller's
  // pointer.
  strcpy(buffer, "gamma");
  EXPECT_EQ(xol_hash_lookup(&f.t, "alpha", false, false), copied);
  EXPECT_STREQ(borrowed->string, "beta");
}

TEST(HashTable, GrowsPastThreeQuartersThroughThePrimes) {
  table_fixture f(31);
  std::vector<std::string> keys;
  // All keys are built before the first lookup. The table borrows their characters, and a later
  // push_back could move the strings and leave it with dangling keys.
  for (int i = 0; i < 200; i++) keys.push_back("key" + std::to_string(i));
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 200; i++) {
    ASSERT_NE(xol_hash_lookup(&f.t, keys[i].c_str(), true, false), nullptr);
    sizes.push_back(f.t.size);
  }
  EXPECT_EQ(sizes[22], 31u);   // 23 entries: not above 23
  EXPECT_EQ(sizes[23], 61u);   // the 24th grows the table
  EXPECT_EQ(sizes[44], 61u);   // 45 entries: 45 = 61 * 3 / 4
  EXPECT_EQ(sizes[45], 127u);  // 46 > 45
  // 127 * 3 / 4 = 95 is long passed by 200 entries, while 509 * 3 / 4 = 381 still holds them.
  EXPECT_EQ(sizes[199], 509u);
  for (auto &k : keys) {
    xol_hash_entry *e = xol_hash_lookup(&f.t, k.c_str(), false, false);
    ASSERT_NE(e, nullptr) << k;
    // Compares pointers, not text: growth must relink the same entries with their borrowed keys.
    EXPECT_EQ(e->string, k.c_str());
  }
}

TEST(HashTable, GrowthKeepsEntriesOfOneNameInOrder) {
  table_fixture f(31);
  xol_hash_entry *first = xol_hash_lookup(&f.t, "dup", true, false);
  xol_hash_entry *second = xol_hash_insert(&f.t, "dup", first->hash);
  for (int i = 0; i < 40; i++) {
    // Static, because the table borrows these keys beyond the loop body. The vector has its 40
    // elements from the start, so no string moves.
    static std::vector<std::string> keys(40);
    keys[i] = "k" + std::to_string(i);
    xol_hash_lookup(&f.t, keys[i].c_str(), true, false);
  }
  // 42 entries exceed the limit of 23 for 31 buckets, so the chains were rebuilt at least once.
  ASSERT_GT(f.t.size, 31u);
  xol_hash_entry *found = xol_hash_lookup(&f.t, "dup", false, false);
  EXPECT_EQ(found, second);
  EXPECT_EQ(found->next, first);
}

TEST(HashTable, SetDefaultSize) {
  struct {
    // The answer is the smallest offered prime not below the request: 4000 gives 4091, but 4093 is
    // already above that and gives 8191.
    unsigned long request, chosen;
  } cases[] = {{4093, 8191}, {4000, 4091}, {40000, 65537}, {1, 31}, {31, 31}, {32749, 32749}};
  for (auto &c : cases) EXPECT_EQ(xol_hash_set_default_size(c.request), c.chosen) << c.request;
  // The default is shared by the whole process, so this last choice also holds for tables
  // initialized later without a size.
  EXPECT_EQ(xol_hash_set_default_size(4051), 4091u);
  xol_hash_table t;
  ASSERT_TRUE(xol_hash_table_init(&t, xol_hash_newfunc, sizeof(xol_hash_entry)));
  EXPECT_EQ(t.size, 4091u);
  xol_hash_table_free(&t);
  EXPECT_EQ(t.memory, nullptr);
}

TEST(HashTable, ZeroBucketsStillWork) {
  // A size of zero must not lead to a modulo by zero in the lookups below.
  table_fixture f(0);
  ASSERT_NE(f.t.buckets, nullptr);
  EXPECT_EQ(xol_hash_lookup(&f.t, "x", false, false), nullptr);
  xol_hash_entry *e = xol_hash_lookup(&f.t, "x", true, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(xol_hash_lookup(&f.t, "x", false, false), e);
}

TEST(HashTable, RenameMovesTheEntry) {
  table_fixture f;
  xol_hash_entry *e = xol_hash_lookup(&f.t, "old", true, false);
  // The entry keeps its address and only changes its key and chain, so pointers held by callers
  // stay good.
  xol_hash_rename(&f.t, "new", e);
  EXPECT_EQ(xol_hash_lookup(&f.t, "old", false, false), nullptr);
  EXPECT_EQ(xol_hash_lookup(&f.t, "new", false, false), e);
  EXPECT_EQ(f.t.count, 1u);
}

TEST(HashTable, ReplacePutsTheCopyInPlace) {
  table_fixture f;
  xol_hash_entry *old_entry = xol_hash_lookup(&f.t, "name", true, false);
  // Taken from the table's own memory, so it is released with the table and needs no free here.
  // Copying the old entry brings along its key, hash and link.
  auto *copy = static_cast<xol_hash_entry *>(xol_hash_allocate(&f.t, sizeof(xol_hash_entry)));
  *copy = *old_entry;
  xol_hash_replace(&f.t, old_entry, copy);
  EXPECT_EQ(xol_hash_lookup(&f.t, "name", false, false), copy);
}

TEST(HashTable, RenameOrReplaceOfAForeignEntryIsAnInternalError) {
  table_fixture f;
  // Hash 5 selects bucket 5 of the empty table, where no chain holds this entry.
  xol_hash_entry stray{nullptr, "stray", 5};
  // Run in a child because the internal error ends the process.
  auto r = xol_test::run_in_child([&] { xol_hash_rename(&f.t, "x", &stray); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("aborting at hash.c line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in xol_hash_rename"), std::string::npos);
  xol_hash_entry other = stray;
  r = xol_test::run_in_child([&] { xol_hash_replace(&f.t, &stray, &other); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in xol_hash_replace"), std::string::npos);
}

TEST(HashTable, AllocateRoundsToEight) {
  table_fixture f;
  auto *a = static_cast<char *>(xol_hash_allocate(&f.t, 0));
  auto *b = static_cast<char *>(xol_hash_allocate(&f.t, 3));
  auto *c = static_cast<char *>(xol_hash_allocate(&f.t, 1));
  // Even a request of 0 bytes takes 8, so two allocations never share an address.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 8);
}

struct walk {
  std::vector<std::string> seen;
  // The largest size_t, in effect no limit.
  size_t stop_after = ~size_t{0};
  xol_hash_table *table = nullptr;
  uint32_t size_before = 0;
  bool buckets_replaced = false;
};

TEST(HashTable, TraverseVisitsBucketsInOrderAndStops) {
  table_fixture f(31);
  for (const char *k : {"a", "b", "c", "d", "e"}) xol_hash_lookup(&f.t, k, true, false);
  walk all;
  xol_hash_traverse(
      &f.t,
      [](xol_hash_entry *e, void *data) {
        static_cast<walk *>(data)->seen.push_back(e->string);
        return true;
      },
      &all);
  ASSERT_EQ(all.seen.size(), 5u);
  // Bucket order: the hash of each key modulo 31 never decreases.
  for (size_t i = 1; i < all.seen.size(); i++)
    EXPECT_LE(xol_hash_lookup(&f.t, all.seen[i - 1].c_str(), false, false)->hash % 31,
              xol_hash_lookup(&f.t, all.seen[i].c_str(), false, false)->hash % 31);
  walk two;
  two.stop_after = 2;
  xol_hash_traverse(
      &f.t,
      [](xol_hash_entry *e, void *data) {
        auto *w = static_cast<walk *>(data);
        w->seen.push_back(e->string);
        // Returning false ends the walk: after the first entry 1 < 2 goes on, after the second 2 <
        // 2 stops.
        return w->seen.size() < w->stop_after;
      },
      &two);
  EXPECT_EQ(two.seen.size(), 2u);
  // The freeze must be lifted after an early stop too, or the table could not grow again.
  EXPECT_EQ(f.t.frozen, 0u);
}

TEST(HashTable, InsertionDuringTraversalNeverRebuildsTheBuckets) {
  table_fixture f(31);
  xol_hash_lookup(&f.t, "seed", true, false);
  // Static so that the callback, which must convert to a plain function pointer and so cannot
  // capture, can reach it.
  static std::vector<std::string> added;
  added.clear();
  for (int i = 0; i < 100; i++) added.push_back("new" + std::to_string(i));
  walk w;
  w.table = &f.t;
  w.size_before = f.t.size;
  xol_hash_traverse(
      &f.t,
      [](xol_hash_entry *e, void *data) {
        auto *w = static_cast<walk *>(data);
        // All 100 keys go in at the first visit, making 101 entries where 31 buckets would
        // normally grow above 23.
        if (w->seen.empty())
          for (auto &k : added) xol_hash_lookup(w->table, k.c_str(), true, false);
        w->seen.push_back(e->string);
        if (w->table->size != w->size_before) w->buckets_replaced = true;
        return true;
      },
      &w);
  EXPECT_FALSE(w.buckets_replaced);
  EXPECT_EQ(f.t.size, 31u);
  EXPECT_EQ(f.t.frozen, 0u);
  // Growth resumes at the next insertion.
  xol_hash_lookup(&f.t, "after", true, false);
  EXPECT_GT(f.t.size, 31u);
  for (auto &k : added) EXPECT_NE(xol_hash_lookup(&f.t, k.c_str(), false, false), nullptr);
}

// A string table written into a memory descriptor, returned as bytes.
std::string emitted(xol_strtab *tab) {
  xol *out = core_test::with_test_target(xol_create("strtab", nullptr));
  EXPECT_TRUE(xol_make_writable(out));
  EXPECT_TRUE(_xol_stringtab_emit(out, tab));
  auto *bim = static_cast<xol_in_memory *>(out->stream);
  // Copied with an explicit length, as the bytes contain NULs, and before the close below gives up
  // the descriptor.
  std::string bytes(reinterpret_cast<char *>(bim->buffer), bim->size);
  xol_close(out);
  return bytes;
}

TEST(StringTable, DeduplicatedAndPlainPlacement) {
  xol_strtab *tab = _xol_stringtab_init();
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(_xol_stringtab_add(tab, "abc", true, false), 0u);
  EXPECT_EQ(_xol_stringtab_add(tab, "abc", true, false), 0u);
  EXPECT_EQ(_xol_stringtab_size(tab), 4u);
  // Without deduplication the equal string is stored again, behind the 4 bytes of "abc" and its
  // NUL.
  EXPECT_EQ(_xol_stringtab_add(tab, "abc", false, false), 4u);
  EXPECT_EQ(_xol_stringtab_add(tab, "", true, false), 8u);
  EXPECT_EQ(_xol_stringtab_size(tab), 9u);
  EXPECT_EQ(emitted(tab), std::string("abc\0abc\0\0", 9));
  _xol_stringtab_free(tab);
}

TEST(StringTable, CopiedStringsWithoutDeduplication) {
  xol_strtab *tab = _xol_stringtab_init();
  char buffer[8];
  strcpy(buffer, "one");
  EXPECT_EQ(_xol_stringtab_add(tab, buffer, false, true), 0u);
  strcpy(buffer, "two");
  EXPECT_EQ(_xol_stringtab_add(tab, buffer, false, true), 4u);
  // Changed before emission, so a table that had kept the pointer would write "xxx" twice.
  strcpy(buffer, "xxx");
  EXPECT_EQ(emitted(tab), std::string("one\0two\0", 8));
  _xol_stringtab_free(tab);
}

TEST(StringTable, LengthPrefixedForm) {
  xol_strtab *tab = _xol_xcoff_stringtab_init();
  ASSERT_NE(tab, nullptr);
  // Offsets point at the characters, past the 2-byte length. The first string fills 2 to 5, the
  // next length 6 and 7, so "de" starts at 8 and ends the table at 8 + 3 = 11.
  EXPECT_EQ(_xol_stringtab_add(tab, "abc", true, false), 2u);
  EXPECT_EQ(_xol_stringtab_size(tab), 6u);
  EXPECT_EQ(_xol_stringtab_add(tab, "abc", true, false), 2u);
  EXPECT_EQ(_xol_stringtab_add(tab, "de", true, false), 8u);
  EXPECT_EQ(_xol_stringtab_size(tab), 11u);
  std::string bytes = emitted(tab);
  ASSERT_EQ(bytes.size(), 11u);
  // Each string stands at its offset, behind its 2-byte length (with NUL).
  EXPECT_EQ(bytes.substr(2, 4), std::string("abc\0", 4));
  EXPECT_EQ(bytes.substr(8, 3), std::string("de\0", 3));
  // The lengths are in the target's data byte order (little-endian here).
  EXPECT_EQ(bytes.substr(0, 2), std::string("\4\0", 2));
  EXPECT_EQ(bytes.substr(6, 2), std::string("\3\0", 2));
  _xol_stringtab_free(tab);
}

TEST(StringTable, EmitFailsAtAShortWrite) {
  xol_strtab *tab = _xol_stringtab_init();
  _xol_stringtab_add(tab, "name", true, false);
  // No I/O vector: writes nothing.
  xol *out = core_test::with_test_target(xol_create("no-io", nullptr));
  // The failure must come back as false; the table stays the caller's to free.
  EXPECT_FALSE(_xol_stringtab_emit(out, tab));
  xol_close(out);
  _xol_stringtab_free(tab);
}

}  // namespace
