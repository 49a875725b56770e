// The lookups a dynamic loader makes through ".hash" and ".gnu.hash",
// over tables held as words: shared by the tests of the tables the
// linker builds and of those ld.lld builds.
#ifndef XOL_TESTS_ELFLINK_HASH_LOOKUP_H
#define XOL_TESTS_ELFLINK_HASH_LOOKUP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xol_test {

struct GnuHashTable {
  uint32_t nbuckets = 0, symoffset = 0, shift = 0;
  unsigned word_bits = 64;
  std::vector<uint64_t> bloom;
  std::vector<uint32_t> buckets, chains;
};

struct SysvHashTable {
  std::vector<uint32_t> buckets, chains;
};

// The dynamic index the loader finds for hash H, IS_NAME telling whether
// an index holds the name looked up; 0 when it is not found.  *WHY gets
// the reason of a failed lookup.
inline uint32_t gnu_lookup(const GnuHashTable &t, uint32_t h,
                           const std::function<bool(uint32_t)> &is_name, std::string *why) {
  if (t.nbuckets == 0 || t.bloom.empty()) return *why = "empty table", 0;
  uint64_t word = t.bloom[(h / t.word_bits) % t.bloom.size()];
  uint64_t mask =
      (uint64_t{1} << (h % t.word_bits)) | (uint64_t{1} << ((h >> t.shift) % t.word_bits));
  if ((word & mask) != mask) return *why = "rejected by the Bloom filter", 0;
  uint32_t i = t.buckets[h % t.nbuckets];
  if (i == 0) return *why = "empty bucket", 0;
  if (i < t.symoffset) return *why = "bucket below symoffset", 0;
  for (;; ++i) {
    if (i - t.symoffset >= t.chains.size()) return *why = "chain runs past the table", 0;
    uint32_t v = t.chains[i - t.symoffset];
    if ((v | 1) == (h | 1) && is_name(i)) return i;
    if (v & 1) return *why = "not in its chain", 0;
  }
}

inline uint32_t sysv_lookup(const SysvHashTable &t, uint32_t h,
                            const std::function<bool(uint32_t)> &is_name, std::string *why) {
  if (t.buckets.empty()) return *why = "no buckets", 0;
  uint32_t steps = 0;
  for (uint32_t i = t.buckets[h % t.buckets.size()]; i != 0; i = t.chains[i]) {
    if (i >= t.chains.size()) return *why = "chain index out of range", 0;
    if (is_name(i)) return i;
    if (++steps > t.chains.size()) return *why = "chain loops", 0;
  }
  return *why = "not in its chain", 0;
}

}  // namespace xol_test

#endif
