// Allocation wrappers: sizes of 0, the out-of-memory message and exit status.

#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/testutil.h"

TEST(Xmalloc, ZeroSizesGiveDistinctBlocks)
{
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

TEST(Xmalloc, OutOfMemoryMessageAndStatus)
{
  struct Case {
    const char *program;
    const char *prefix;
  } cases[] = {{nullptr, "\nout of memory allocating "}, {"ld", "\nld: out of memory allocating "}};
  for (const auto &c : cases)
    {
      auto r = xol_test::run_in_child([&] {
        if (c.program)
          xmalloc_set_program_name(c.program);
        xmalloc_failed(12345);
      });
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
      EXPECT_NE(r.err.find("12345 bytes after a total of "), std::string::npos) << r.err;
    }
  // A real failed allocation ends the same way.
  auto r = xol_test::run_in_child([] { (void)xmalloc(SIZE_MAX / 2); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out of memory allocating"), std::string::npos);
}

TEST(Xmalloc, CleanupHookRunsBeforeExit)
{
  auto r = xol_test::run_in_child([] {
    _xexit_cleanup = [] { fputs("cleanup", stderr); };
    xexit(3);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "cleanup");
}

TEST(Xstrerror, KnownAndUnknownNumbers)
{
  EXPECT_EQ(xstrerror(ENOENT), strerror(ENOENT));
  EXPECT_STRNE(xstrerror(99999), "");
}
