// String lists, file-name comparison and hashing, base names.

#include <xol/htab.h>
#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/testutil.h"
#include "support/alloc-seam.h"

namespace {

TEST(Concat, Lists) {
  EXPECT_EQ(concat_length(nullptr), 0u);
  EXPECT_EQ(concat_length("ab", "", "cde", nullptr), 5u);

  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(concat_copy(buf, "ab", "", "cde", nullptr), buf);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_STREQ(concat_copy(buf, nullptr), "");

  char other[16];
  sundry_concat_ptr = other;
  EXPECT_EQ(concat_copy2("x", "yz", nullptr), other);
  EXPECT_STREQ(other, "xyz");
  sundry_concat_ptr = nullptr;

  char *empty = concat(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  char *joined = concat("/usr", "/", "lib", nullptr);
  EXPECT_STREQ(joined, "/usr/lib");
  free(empty);

  // The new string is built before OLD is freed, so OLD may be an argument
  // (the sanitizer build sees any use after free).
  char *again = reconcat(joined, joined, "x", nullptr);
  EXPECT_STREQ(again, "/usr/libx");
  free(again);
  char *fresh = reconcat(nullptr, "a", nullptr);
  EXPECT_STREQ(fresh, "a");
  free(fresh);
}

TEST(Concat, OutOfMemoryEndsTheProcess) {
  auto r = xol_test::run_in_child([] {
    xol_support::arm_alloc_failure(1);
    (void)concat("abc", "de", nullptr);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("\nout of memory allocating 6 bytes", 0), 0u) << r.err;
}

TEST(FileNames, CompareAndHash) {
  EXPECT_EQ(filename_cmp("a/b", "a/b"), 0);
  EXPECT_LT(filename_cmp("a/b", "a/c"), 0);
  EXPECT_NE(filename_cmp("A\\B", "a/b"), 0);
  EXPECT_EQ(filename_ncmp("abcx", "abcy", 3), 0);
  EXPECT_NE(filename_ncmp("abcx", "abcy", 4), 0);
  EXPECT_EQ(filename_eq("x.o", "x.o"), 1);
  EXPECT_EQ(filename_eq("x.o", "X.o"), 0);

  EXPECT_EQ(filename_hash("A\\B"), filename_hash("a/b"));
  EXPECT_EQ(filename_hash(""), 0u);
  // Without '\\' or capitals it is the string hash; bytes above 127 are not
  // case-folded.
  for (const char *s : {"a", "abc", "/usr/lib/libc.so.6", "\xc9t\xe9"})
    EXPECT_EQ(filename_hash(s), htab_hash_string(s)) << s;

  // Both fit a table of file names.
  htab *t = htab_create(0, filename_hash, filename_eq, nullptr);
  char name[] = "dir/file.c";
  *htab_find_slot(t, name, HTAB_ADD) = name;
  EXPECT_EQ(htab_find(t, "dir/file.c"), name);
  EXPECT_EQ(htab_find(t, "DIR/file.c"), nullptr);
  htab_delete(t);
}

TEST(FileNames, BaseNames) {
  const struct {
    const char *path;
    const char *unix_base;
    const char *dos_base;
  } cases[] = {
      {"/usr/lib/", "", ""},          {"/usr/lib/libc.a", "libc.a", "libc.a"},
      {"name", "name", "name"},       {"", "", ""},
      {"c:file", "c:file", "file"},   {"Z:\\dir\\file", "Z:\\dir\\file", "file"},
      {"1:file", "1:file", "1:file"},                                  // a digit is no drive letter
      {"a\\b/c\\d", "c\\d", "d"},     {"\xe9:x", "\xe9:x", "\xe9:x"},  // nor is a byte above 127
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(lbasename(c.path), c.unix_base) << c.path;
    EXPECT_STREQ(unix_lbasename(c.path), c.unix_base) << c.path;
    EXPECT_STREQ(dos_lbasename(c.path), c.dos_base) << c.path;
    // The result points into the argument.
    EXPECT_EQ(lbasename(c.path), c.path + strlen(c.path) - strlen(c.unix_base));
  }
}

}  // namespace
