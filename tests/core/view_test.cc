// The checked view: every access is bounded by the view, offset arithmetic
// cannot wrap, and a file read through a mapping that shrinks afterwards
// gives file_truncated instead of a fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include <xol/xol.h>

#include "common/testutil.h"
#include "core/record.h"
#include "core/view.h"

namespace {

using xol_core::View;

struct Rec {
  xol_core::Le32 a;
  xol_core::Le16 b;
};

TEST(View, EveryAccessIsBounded) {
  const unsigned char bytes[] = {1, 0, 0, 0, 2, 0, 'a', 'b', 0, 'c', 'd'};
  View v(bytes, sizeof bytes);
  ASSERT_TRUE(v);
  struct Case {
    uint64_t off;
    bool rec, pair, str;
  } cases[] = {
      {0, true, false, true},     // the record fits; two of them do not
      {5, true, false, true},     // the last byte of a record is the view's last
      {6, false, false, true},    // "ab"
      {9, false, false, false},   // "cd" has no NUL inside the view
      {11, false, false, false},  // the end itself
      {UINT64_MAX, false, false, false},
      {UINT64_MAX - 2, false, false, false},  // off + size would wrap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.off);
    EXPECT_EQ(v.at<Rec>(c.off) != nullptr, c.rec);
    EXPECT_EQ(v.array<Rec>(c.off, 2) != nullptr, c.pair);
    EXPECT_EQ(v.string(c.off) != nullptr, c.str);
  }
  EXPECT_EQ(v.at<Rec>(0)->a.get(), 1u);
  EXPECT_EQ(v.at<Rec>(0)->b.get(), 2u);
  EXPECT_STREQ(v.string(6), "ab");
  EXPECT_EQ(v.bounded_string(9), "cd");
  EXPECT_EQ(v.bounded_string(6, 1), "a");
  EXPECT_EQ(v.bounded_string(40), "");
  // A count whose byte size wraps.
  EXPECT_EQ(v.array<Rec>(0, UINT64_MAX / 3), nullptr);

  View s = v.slice(6, 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_STREQ(s.string(0), "ab");
  EXPECT_EQ(s.at<Rec>(0), nullptr);  // 5 bytes: a record needs 6
  EXPECT_FALSE(v.slice(6, 6));
  EXPECT_FALSE(v.slice(UINT64_MAX, 2));
  EXPECT_FALSE(View());
  EXPECT_EQ(View().string(0), nullptr);
}

// A host file of SIZE bytes whose byte I is I * 7 mod 256.
std::string make_blob(const std::string &name, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7);
  std::string path = xol_test::temp_path(name);
  xol_test::write_file(path, data);
  return path;
}

TEST(View, ReadsAreCheckedAgainstTheFile) {
  // One size below the mapping threshold (copied), one above (mapped).
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string path = make_blob("view-read-" + std::to_string(size), size);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    {
      View whole = View::read(abfd, 0, size);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole.data()[size - 1], static_cast<unsigned char>((size - 1) * 7));
      View tail = View::read(abfd, size - 10, 10);
      ASSERT_TRUE(tail);
      EXPECT_EQ(tail.data()[0], static_cast<unsigned char>((size - 10) * 7));
    }
    struct {
      uint64_t pos, size;
    } bad[] = {{0, size + 1}, {size, 1}, {UINT64_MAX, 2}, {1, UINT64_MAX}};
    for (const auto &b : bad) {
      xol_set_error(xol_error_no_error);
      EXPECT_FALSE(View::read(abfd, b.pos, b.size));
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
    }
    EXPECT_TRUE(xol_close(abfd));
  }
}

TEST(View, MappedFileThatShrinksGivesAnError) {
  constexpr size_t kSize = size_t{1} << 20;
  std::string path = make_blob("view-shrink", kSize);
  // A fault would end the child with a signal.
  xol_test::ChildResult r = xol_test::run_in_child([&] {
    xol *abfd = xol_openr(path.c_str(), nullptr);
    if (abfd == nullptr) _exit(10);
    {
      View v = View::read(abfd, 0, kSize);
      if (!v || v.data()[kSize - 1] != static_cast<unsigned char>((kSize - 1) * 7)) _exit(11);
    }
    if (truncate(path.c_str(), 8192) != 0) _exit(12);
    xol_set_error(xol_error_no_error);
    if (View::read(abfd, kSize / 2, kSize / 4)) _exit(13);
    if (xol_get_error() != xol_error_file_truncated) _exit(14);
    View head = View::read(abfd, 0, 8192);
    if (!head || head.data()[100] != static_cast<unsigned char>(700)) _exit(15);
    xol_close(abfd);
    _exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// An object whose symbol table is large enough to be mapped, cut short
// after it was recognised: reading its symbols fails with file_truncated.
TEST(View, ObjectCutShortAfterOpenGivesAnError) {
  std::string source;
  for (int i = 0; i < 12000; i++) source += "int v" + std::to_string(i) + ";\n";
  std::string obj = xol_test::compile(source, "view-many-symbols.o");
  ASSERT_FALSE(obj.empty());
  xol_test::ChildResult r = xol_test::run_in_child([&] {
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    if (abfd == nullptr || !xol_check_format(abfd, xol_format_object)) _exit(10);
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound <= 0) _exit(11);
    if (truncate(obj.c_str(), 4096) != 0) _exit(12);
    auto **syms = static_cast<xol_symbol **>(malloc(static_cast<size_t>(bound)));
    xol_set_error(xol_error_no_error);
    if (xol_canonicalize_symtab(abfd, syms) >= 0) _exit(13);
    if (xol_get_error() != xol_error_file_truncated) _exit(14);
    free(syms);
    xol_close(abfd);
    _exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
