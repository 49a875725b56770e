// Allocation wrappers: sizes of 0, the out-of-memory message and exit status.

#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/testutil.h"
#include "support/alloc-seam.h"

// Exercises the allocation wrappers in two ways: calls that succeed are checked in the test
// process, while calls that end the process run inside run_in_child, which hands back the exit
// status and the stderr text. Failures are forced by arming the allocation seam in the child just
// before the call, so the test process keeps allocating normally. Messages are matched from their
// first character, the leading newline included.
TEST(Xmalloc, ZeroSizesGiveDistinctBlocks) {
  void *a = xmalloc(0), *b = xmalloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  void *c = xcalloc(0, 16), *d = xcalloc(16, 0), *e = xrealloc(nullptr, 0);
  EXPECT_NE(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_NE(e, nullptr);
  free(a), free(b), free(c), free(d), free(e);
  char *s = xstrdup("hello");
  EXPECT_STREQ(s, "hello");
  free(s);
}

TEST(Xmalloc, OutOfMemoryMessageAndStatus) {
  struct Case {
    const char *program;
    const char *prefix;
  } cases[] = {{nullptr, "\nout of memory allocating "}, {"ld", "\nld: out of memory allocating "}};
  for (const auto &c : cases) {
    auto r = xol_test::run_in_child([&] {
      // With no name set, the message has no "name: " part. Setting it in the child keeps it from
      // reaching later cases.
      if (c.program) xmalloc_set_program_name(c.program);
      xmalloc_failed(12345);
    });
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("12345 bytes after a total of "), std::string::npos) << r.err;
  }
}

// A failed allocation of each wrapper reports the size it asked the C
// library for: sizes of 0 become 1, xcalloc reports count * size.
TEST(Xmalloc, FailedAllocationReportsRequestedSize) {
  // Static, so that the captureless lambdas below can use it and still convert to plain function
  // pointers.
  static char *block;
  block = static_cast<char *>(xmalloc(8));
  const struct {
    const char *name;
    void (*call)();
    const char *size;
  } cases[] = {
      {"xmalloc(0)", [] { (void)xmalloc(0); }, " 1 bytes"},
      {"xmalloc(100)", [] { (void)xmalloc(100); }, " 100 bytes"},
      {"xcalloc(0, 16)", [] { (void)xcalloc(0, 16); }, " 1 bytes"},
      {"xcalloc(16, 0)", [] { (void)xcalloc(16, 0); }, " 1 bytes"},
      {"xcalloc(3, 5)", [] { (void)xcalloc(3, 5); }, " 15 bytes"},
      {"xrealloc(null, 0)", [] { (void)xrealloc(nullptr, 0); }, " 1 bytes"},
      {"xrealloc(p, 0)", [] { (void)xrealloc(block, 0); }, " 1 bytes"},
      {"xrealloc(p, 64)", [] { (void)xrealloc(block, 64); }, " 64 bytes"},
      {"xstrdup(\"abc\")", [] { (void)xstrdup("abc"); }, " 4 bytes"},
  };
  for (const auto &c : cases) {
    auto r = xol_test::run_in_child([&] {
      // The block was allocated before arming, so the xrealloc cases start from a live pointer and
      // the armed failure hits the call under test.
      xol_support::arm_alloc_failure(1);
      c.call();
    });
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(
        r.err.rfind(std::string("\nout of memory allocating") + c.size + " after a total of ", 0),
        0u)
        << c.name << ": " << r.err;
  }
  free(block);
}

// The total is how far the break has moved since the program name was
// first set.
TEST(Xmalloc, TotalCountsFromFirstProgramName) {
  auto r = xol_test::run_in_child([] {
    xmalloc_set_program_name("first");
    (void)sbrk(8192);
    xmalloc_set_program_name("prog");  // the break is recorded only once
    xol_support::arm_alloc_failure(1);
    (void)xmalloc(10);
  });
  EXPECT_EQ(r.status, 1);
  // The 8192 bytes lie between the two naming calls, so they count only if the first call recorded
  // the break; the name shown is the later one.
  EXPECT_EQ(r.err, "\nprog: out of memory allocating 10 bytes after a total of 8192 bytes\n");
}

TEST(Xmalloc, CleanupHookRunsBeforeExit) {
  auto r = xol_test::run_in_child([] {
    _xexit_cleanup = [] { fputs("cleanup", stderr); };
    xexit(3);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "cleanup");
}

TEST(Xstrerror, KnownAndUnknownNumbers) {
  // Compares pointers, not text: for a known number, the very string strerror returns is expected.
  EXPECT_EQ(xstrerror(ENOENT), strerror(ENOENT));
  EXPECT_STRNE(xstrerror(99999), "");
}
