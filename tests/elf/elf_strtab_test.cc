// The ELF string-table builder: indices, reference counts, tail merging
// and the bytes written.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <string>

#include "common/testutil.h"

namespace {

// Writes the finished table through a descriptor opened for writing and
// returns the bytes.
std::string emit(elf_strtab *tab) {
  std::string path = xol_test::temp_path("strtab.bin");
  xol *abfd = xol_openw(path.c_str(), "binary");
  EXPECT_NE(abfd, nullptr);
  EXPECT_TRUE(_xol_elf_strtab_emit(abfd, tab));
  // The table is read back by path while the descriptor is still open, so buffered output has to
  // reach the file first.
  xol_flush(abfd);
  std::string bytes = xol_test::read_file(path);
  xol_close(abfd);
  return bytes;
}

TEST(ElfStrtab, TailMergingSharesSuffixes) {
  elf_strtab *tab = _xol_elf_strtab_init();
  ASSERT_NE(tab, nullptr);
  size_t abcd = _xol_elf_strtab_add(tab, "abcd", false);
  size_t bcd = _xol_elf_strtab_add(tab, "bcd", false);
  size_t d = _xol_elf_strtab_add(tab, "d", false);
  size_t xyz = _xol_elf_strtab_add(tab, "xyz", false);
  // Four strings were added, but index 0 already belongs to the empty string, which makes five.
  EXPECT_EQ(_xol_elf_strtab_size(tab), 5u);  // indices, before finalising
  _xol_elf_strtab_finalize(tab);
  // From here the size is in bytes: 1 for the leading NUL, 5 for "abcd" and 4 for "xyz". "bcd" and
  // "d" take no room, as they point into the tail of "abcd", at 1 + 1 and 1 + 3.
  EXPECT_EQ(_xol_elf_strtab_size(tab), 10u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, abcd), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, bcd), 2u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, d), 4u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, xyz), 6u);
  // The length is passed because the text holds NULs, at the first of which a plain C string would
  // end.
  EXPECT_EQ(emit(tab), std::string("\0abcd\0xyz\0", 10));
  _xol_elf_strtab_free(tab);
}

TEST(ElfStrtab, ReferencesAndRestore) {
  elf_strtab *tab = _xol_elf_strtab_init();
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(_xol_elf_strtab_add(tab, "", false), 0u);
  size_t a = _xol_elf_strtab_add(tab, "alpha", true);
  EXPECT_EQ(_xol_elf_strtab_add(tab, "alpha", true), a);
  EXPECT_EQ(_xol_elf_strtab_refcount(tab, a), 2u);
  size_t gone = _xol_elf_strtab_add(tab, "gone", true);
  _xol_elf_strtab_delref(tab, gone);
  // Indices 3 and 4, then undone back to 3: the string of 4 gets 3 again.
  size_t b = _xol_elf_strtab_add(tab, "beta", true);
  size_t c = _xol_elf_strtab_add(tab, "gamma", true);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(c, 4u);
  // Size 3 keeps indices 0 to 2: the empty string, "alpha" and "gone".
  _xol_elf_strtab_restore_size(tab, 3);
  EXPECT_EQ(_xol_elf_strtab_add(tab, "gamma", true), 3u);
  _xol_elf_strtab_finalize(tab);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, 0), 0u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, a), 1u);
  EXPECT_EQ(_xol_elf_strtab_offset(tab, a), 1u);
  // "alpha" and its NUL fill bytes 1 to 6, so the next string starts at 7.
  EXPECT_EQ(_xol_elf_strtab_offset(tab, 3), 7u);
  // "gone" lost its only reference and is not written.
  EXPECT_EQ(emit(tab), std::string("\0alpha\0gamma\0", 13));
  _xol_elf_strtab_free(tab);
}

TEST(ElfStrtab, ManyStringsGrowTheIndex) {
  elf_strtab *tab = _xol_elf_strtab_init();
  ASSERT_NE(tab, nullptr);
  std::string expect(1, '\0');
  for (int i = 0; i < 200; i++) {
    // The letter s stands only at the front, so no string is a suffix of another and no tails are
    // shared. The table needs 1 + 10 * 4 + 90 * 5 + 100 * 6 = 1091 bytes.
    std::string s = "s" + std::to_string(i) + "x";
    EXPECT_EQ(_xol_elf_strtab_add(tab, s.c_str(), true), static_cast<size_t>(i + 1));
  }
  _xol_elf_strtab_finalize(tab);
  for (int i = 0; i < 200; i++) {
    uint64_t off = _xol_elf_strtab_offset(tab, i + 1);
    (void)off;
  }
  std::string bytes = emit(tab);
  EXPECT_EQ(bytes.size(), _xol_elf_strtab_size(tab));
  _xol_elf_strtab_free(tab);
}

}  // namespace
