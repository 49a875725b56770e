// The object allocator: where each request is placed, how much of the
// current shared chunk is left, and what freeing back to a mark releases.

#include <xol/objalloc.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/testutil.h"
#include "support/alloc-seam.h"

namespace {

constexpr uintptr_t kHeader = 16, kSpace = 4048;

// A chunk header as the allocator lays it out: the older chunk, then the
// saved next_free (null in a shared chunk).
struct Header {
  Header *older;
  char *saved;
};

Header *newest(objalloc *o) { return static_cast<Header *>(o->newest_chunk); }

size_t chunk_count(objalloc *o) {
  size_t n = 0;
  for (Header *c = newest(o); c; c = c->older) n++;
  return n;
}

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Where a request was served.
enum Place { kCurrent, kNewShared, kSeparate, kFails };

void *place_and_check(objalloc *o, size_t len, Place want, bool quick) {
  char *before_next = o->next_free;
  Header *before_newest = newest(o);
  uint32_t before_left = o->bytes_left;
  void *p = quick ? objalloc_quick_alloc(o, len) : _objalloc_alloc(o, len);
  switch (want) {
    case kCurrent:
      EXPECT_EQ(p, before_next);
      EXPECT_EQ(newest(o), before_newest);
      break;
    case kNewShared:
      EXPECT_NE(newest(o), before_newest);
      EXPECT_EQ(newest(o)->older, before_newest);
      EXPECT_EQ(newest(o)->saved, nullptr);
      EXPECT_EQ(addr(p), addr(newest(o)) + kHeader);
      break;
    case kSeparate:
      EXPECT_EQ(newest(o)->older, before_newest);
      EXPECT_EQ(newest(o)->saved, before_next);
      EXPECT_EQ(addr(p), addr(newest(o)) + kHeader);
      EXPECT_EQ(o->next_free, before_next);
      EXPECT_EQ(o->bytes_left, before_left);
      break;
    case kFails:
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(o->next_free, before_next);
      EXPECT_EQ(o->bytes_left, before_left);
      EXPECT_EQ(newest(o), before_newest);
      break;
  }
  if (p) EXPECT_EQ(addr(p) % 8, 0u);
  return p;
}

TEST(Objalloc, CreateAndFree) {
  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->bytes_left, kSpace);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(newest(o)->older, nullptr);
  EXPECT_EQ(newest(o)->saved, nullptr);
  EXPECT_EQ(addr(o->next_free), addr(newest(o)) + kHeader);
  objalloc_free(o);  // the sanitizer build checks that nothing is left
}

// Each row: fill the fresh chunk so that LEFT bytes remain, then make the
// requests in order; each lands where it says and leaves AFTER bytes.
struct Step {
  size_t len;
  Place place;
  uint32_t after;
};
struct PlacementCase {
  const char *name;
  uint32_t left;
  std::vector<Step> steps;
};

const PlacementCase placement_cases[] = {
    {"zero bytes count as eight", kSpace, {{0, kCurrent, 4040}, {0, kCurrent, 4032}}},
    {"one byte rounds to eight", kSpace, {{1, kCurrent, 4040}, {1, kCurrent, 4032}}},
    {"large object gets its own chunk, small ones continue",
     104,
     {{600, kSeparate, 104}, {16, kCurrent, 88}}},
    {"medium object starts a new shared chunk", 104, {{200, kNewShared, 3848}}},
    {"large object that fits stays in the chunk", 1000, {{600, kCurrent, 400}}},
    {"505 rounds to 512: separate", 104, {{505, kSeparate, 104}}},
    {"504 is below the separate threshold", 104, {{504, kNewShared, kSpace - 504}}},
    {"a whole chunk's space fits exactly", kSpace, {{kSpace, kCurrent, 0}, {0, kNewShared, 4040}}},
    {"zero bytes with nothing left", 0, {{0, kNewShared, 4040}}},
    {"rounding that wraps fails", 104, {{SIZE_MAX - 3, kFails, 104}, {SIZE_MAX, kFails, 104}}},
    {"header that wraps fails", 104, {{SIZE_MAX - 15, kFails, 104}}},
};

TEST(Objalloc, PlacementRules) {
  for (bool quick : {false, true})
    for (const auto &c : placement_cases) {
      SCOPED_TRACE(std::string(c.name) + (quick ? " (inline path)" : ""));
      objalloc *o = objalloc_create();
      ASSERT_NE(o, nullptr);
      if (c.left != kSpace) ASSERT_NE(objalloc_quick_alloc(o, kSpace - c.left), nullptr);
      ASSERT_EQ(o->bytes_left, c.left);
      for (const auto &s : c.steps) {
        place_and_check(o, s.len, s.place, quick);
        EXPECT_EQ(o->bytes_left, s.after) << "after a request of " << s.len;
      }
      objalloc_free(o);
    }
}

// Each row builds the same history, then frees back to one of its objects.
//   chunk A: fill (3944) | a (8) | S1 separate (600) | m (16) | S2 separate (600)
//   chunk B: b (200) | fill (3600) | S3 separate (600) | c (8)
// A has 104 bytes left after the fill, 96 after a and 80 after m; B has 248
// after its fill.  The list is S3, B, S2, S1, A.
enum Obj { kFill, kA, kS1, kM, kS2, kB, kFillB, kS3, kC, kObjCount };
const size_t obj_sizes[kObjCount] = {3944, 8, 600, 16, 600, 200, 3600, 600, 8};

struct FreeCase {
  const char *name;
  Obj mark;
  size_t chunks_after;  // chunks still in the list
  Obj resume_obj;       // next_free afterwards: this object's address ...
  size_t resume_off;    // ... plus this offset
  uint32_t left_after;
};

const FreeCase free_cases[] = {
    {"first object ever: only the first chunk stays", kFill, 1, kFill, 0, kSpace},
    {"mark in the oldest chunk keeps separates made before it", kM, 2, kM, 0, 96},
    {"mark before every separate frees them all", kA, 1, kA, 0, 104},
    {"separate chunk: back to where the shared chunk stood", kS1, 1, kA, 8, 96},
    {"later separate chunk keeps the older one", kS2, 2, kM, 16, 80},
    {"mark in the current shared chunk frees the separate made after it", kFillB, 4, kFillB, 0,
     kSpace - 200},
    {"first object of the current shared chunk", kB, 4, kB, 0, kSpace},
    {"newest separate chunk", kS3, 4, kFillB, 3600, kSpace - 3800},
    {"mark after the newest separate keeps everything", kC, 5, kC, 0, kSpace - 3800},
};

TEST(Objalloc, FreeBlockTable) {
  for (const auto &fc : free_cases) {
    SCOPED_TRACE(fc.name);
    objalloc *o = objalloc_create();
    ASSERT_NE(o, nullptr);
    void *obj[kObjCount];
    for (int i = 0; i < kObjCount; i++)
      ASSERT_NE(obj[i] = _objalloc_alloc(o, obj_sizes[i]), nullptr);
    // The history is laid out as described above.
    ASSERT_EQ(chunk_count(o), 5u);
    EXPECT_EQ(addr(obj[kM]), addr(obj[kA]) + 8);
    EXPECT_EQ(addr(obj[kC]), addr(obj[kFillB]) + 3600);

    objalloc_free_block(o, obj[fc.mark]);
    EXPECT_EQ(chunk_count(o), fc.chunks_after);
    EXPECT_EQ(addr(o->next_free), addr(obj[fc.resume_obj]) + fc.resume_off);
    EXPECT_EQ(o->bytes_left, fc.left_after);
    // Allocation resumes at the mark.
    EXPECT_EQ(objalloc_quick_alloc(o, 8), static_cast<void *>(o->next_free - 8));
    objalloc_free(o);
  }
}

// Random allocations and frees back to random marks against a shadow list
// of live blocks.  Each block is filled with its own byte; the sanitizer
// build reports any access to a freed chunk, and a changed byte shows two
// live blocks that overlap.
TEST(Objalloc, RandomAgainstShadowList) {
  struct Live {
    unsigned char *p;
    size_t len;
    unsigned char tag;
  };
  std::mt19937 rng(2024);
  auto pick_len = [&]() -> size_t {
    const unsigned r = rng() % 100;
    if (r < 70) return rng() % 65;
    if (r < 90) return 200 + rng() % 500;
    return 1000 + rng() % 5000;
  };
  for (int round = 0; round < 10; round++) {
    objalloc *o = objalloc_create();
    ASSERT_NE(o, nullptr);
    std::vector<Live> live;
    unsigned char tag = 0;
    auto allocate = [&](size_t len) {
      auto *p = static_cast<unsigned char *>(rng() % 2 ? objalloc_quick_alloc(o, len)
                                                       : _objalloc_alloc(o, len));
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(addr(p) % 8, 0u);
      memset(p, ++tag, len);
      live.push_back({p, len, tag});
      return p;
    };
    for (int step = 0; step < 1500; step++) {
      if (live.empty() || rng() % 100 < 92) {
        allocate(pick_len());
        continue;
      }
      const size_t i = rng() % live.size();
      const Live mark = live[i];
      objalloc_free_block(o, mark.p);
      live.resize(i);  // the mark and everything after it are gone
      for (const Live &l : live)
        for (size_t k = 0; k < l.len; k++)
          ASSERT_EQ(l.p[k], l.tag) << "round " << round << " step " << step;
      // A mark in a shared chunk is handed out again.
      if (o->next_free == reinterpret_cast<char *>(mark.p)) EXPECT_EQ(allocate(mark.len), mark.p);
    }
    objalloc_free(o);
  }
}

TEST(Objalloc, FreeBlockInNewestChunkFreesNothing) {
  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  char *x = static_cast<char *>(objalloc_quick_alloc(o, 40));
  char *y = static_cast<char *>(objalloc_quick_alloc(o, 40));
  ASSERT_EQ(y, x + 40);
  objalloc_free_block(o, y);
  EXPECT_EQ(o->next_free, y);
  EXPECT_EQ(o->bytes_left, kSpace - 40);
  EXPECT_EQ(chunk_count(o), 1u);
  EXPECT_EQ(objalloc_quick_alloc(o, 1), y);
  objalloc_free(o);
}

TEST(Objalloc, FreeBlockOfForeignAddressAborts) {
  auto r = xol_test::run_in_child([] {
    objalloc *o = objalloc_create();
    int local;
    objalloc_free_block(o, &local);
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
}

TEST(Objalloc, OutOfMemoryLeavesAllocatorUnchanged) {
  // Creation: the record and the first chunk can each fail.
  for (unsigned long n : {1ul, 2ul}) {
    xol_support::arm_alloc_failure(n);
    EXPECT_EQ(objalloc_create(), nullptr) << "failing allocation " << n;
    xol_support::disarm_alloc_failure();
  }

  objalloc *o = objalloc_create();
  ASSERT_NE(o, nullptr);
  ASSERT_NE(objalloc_quick_alloc(o, kSpace - 104), nullptr);
  xol_support::arm_alloc_failure(1, true);
  place_and_check(o, 200, kFails, true);   // would start a new shared chunk
  place_and_check(o, 600, kFails, false);  // would get a separate chunk
  place_and_check(o, 64, kCurrent, true);  // still fits: no malloc needed
  xol_support::disarm_alloc_failure();
  place_and_check(o, 600, kSeparate, true);
  objalloc_free(o);
}

}  // namespace
