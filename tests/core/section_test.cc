// Sections: creation rules, same-named sections, the standard sections,
// unique names, renaming, walking, and reading and writing contents.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "tests/core/test_vector.h"

namespace {

// Drives the section calls of a descriptor and checks both what they return and the fields they
// leave behind. SetUp opens a fresh file for writing and installs the test vector before a section
// exists, so the hooks that run are that vector's. Tests then make sections, look them up by name,
// and in two cases move bytes through them. TearDown closes the descriptor and expects success, so
// a test that closes it early must null the pointer first. The static counter is shared by the
// tests of one process and keeps their file names apart.
class Sections : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = xol_test::temp_path("sections-" + std::to_string(counter_++) + ".bin");
    abfd_ = xol_openw(path_.c_str(), nullptr);
    ASSERT_NE(abfd_, nullptr);
    abfd_->target = &xol_test::test_vector;
  }
  void TearDown() override {
    if (abfd_ != nullptr) EXPECT_TRUE(xol_close(abfd_));
  }
  xol *abfd_ = nullptr;
  std::string path_;
  static inline int counter_ = 0;
};

// Sections made with xol_make_section_anyway and looked up only later, or
// between lookups, are found as if each had been entered when made.
TEST_F(Sections, AnywaySectionsAreFoundInCreationOrder) {
  xol_section *a = xol_make_section_anyway(abfd_, ".x");
  xol_section *b = xol_make_section_anyway(abfd_, ".x");
  // A second name between the two .x pairs checks that the chain of one name does not run into
  // sections of another.
  xol_section *y = xol_make_section_anyway(abfd_, ".y");
  ASSERT_TRUE(a && b && y);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".x"), a);
  EXPECT_EQ(xol_get_next_section_by_name(a), b);
  xol_section *c = xol_make_section_anyway(abfd_, ".x");
  xol_section *z = xol_make_section_anyway(abfd_, ".z");
  // A section's next of its name is found without a lookup first.
  EXPECT_EQ(xol_get_next_section_by_name(a), c);
  // The later c goes in directly behind a, so the chain reads a, c, b, although b was made before
  // c.
  EXPECT_EQ(xol_get_next_section_by_name(c), b);
  EXPECT_EQ(xol_get_next_section_by_name(b), nullptr);
  // The strict call refuses a name that an "anyway" call has taken, even though .z was not looked
  // up before; the old-way call returns the existing section instead.
  EXPECT_EQ(xol_make_section(abfd_, ".z"), nullptr);
  EXPECT_EQ(xol_make_section_old_way(abfd_, ".z"), z);
  // Renaming has to move the entry used for lookups as well as the name: .w must lead to y and .y
  // to nothing.
  xol_rename_section(abfd_, y, ".w");
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".w"), y);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".y"), nullptr);
  // No section is called .x.1, so the first number tried is the one used. The returned string
  // belongs to the caller, who frees it.
  int count = 1;
  char *unique = xol_get_unique_section_name(abfd_, ".x", &count);
  EXPECT_STREQ(unique, ".x.1");
  free(unique);
}

TEST_F(Sections, MakeAndFindByName) {
  xol_section *text = xol_make_section(abfd_, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(xol_make_section(abfd_, ".text"), nullptr);
  EXPECT_EQ(xol_make_section_old_way(abfd_, ".text"), text);
  xol_section *second = xol_make_section_anyway(abfd_, ".text");
  ASSERT_NE(second, nullptr);
  xol_section *third = xol_make_section_anyway_with_flags(abfd_, ".text", SECF_LINKER_CREATED);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".text"), text);
  // Each later section of a name is chained directly behind the first.
  EXPECT_EQ(xol_get_next_section_by_name(text), third);
  EXPECT_EQ(xol_get_next_section_by_name(third), second);
  EXPECT_EQ(xol_get_next_section_by_name(second), nullptr);
  // The first .text lacks SECF_LINKER_CREATED, so this lookup has to go past it to the one section
  // that carries the flag.
  EXPECT_EQ(xol_get_linker_section(abfd_, ".text"), third);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".data"), nullptr);
  // Five calls were made but only three added a section: the refused call and the old-way call
  // that found text leave the count alone.
  EXPECT_EQ(abfd_->section_count, 3u);
  EXPECT_EQ(text->index, 0);
  EXPECT_EQ(third->index, 2);
  EXPECT_EQ(abfd_->sections, text);
  // The descriptor's list keeps creation order (text, second, third), unlike the chain of one
  // name, which reads text, third, second.
  EXPECT_EQ(abfd_->last_section, third);
  EXPECT_EQ(third->prev, second);
  // Ids grow across descriptors and start above the standard sections.
  EXPECT_GE(text->id, 16);
  // The two calls between them made no section and must not have used up an id.
  EXPECT_EQ(second->id, text->id + 1);
  // The generic hook made a section symbol.
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->flags, SYMF_SECTION_SYM);
  EXPECT_EQ(text->symbol_slot, &text->symbol);
  EXPECT_EQ(text->owner, abfd_);

  // The lambda captures nothing so that it can be passed as a plain function pointer; the wanted
  // mask reaches it through the data pointer.
  auto flagged = [](xol *, xol_section *s, void *data) {
    return (s->flags & *static_cast<uint32_t *>(data)) != 0;
  };
  uint32_t want = SECF_LINKER_CREATED;
  // The predicate rejects text, the first of the name, so a result of third shows that the search
  // goes on along the chain.
  EXPECT_EQ(xol_get_section_by_name_if(abfd_, ".text", flagged, &want), third);
  EXPECT_EQ(xol_sections_find_if(abfd_, flagged, &want), third);
  int visited = 0;
  xol_map_over_sections(
      abfd_, [](xol *, xol_section *, void *n) { ++*static_cast<int *>(n); }, &visited);
  EXPECT_EQ(visited, 3);
}

TEST_F(Sections, StandardSectionsAreShared) {
  // The order matters: each name stands at its section's index in _xol_std_section, and that index
  // is also the section's id.
  const char *names[] = {"*COM*", "*UND*", "*ABS*", "*IND*"};
  for (int i = 0; i < 4; i++) {
    // The old-way call hands out the shared static section for these names, so the pointer is the
    // same whichever descriptor asks.
    xol_section *s = xol_make_section_old_way(abfd_, names[i]);
    EXPECT_EQ(s, &_xol_std_section[i]);
    EXPECT_EQ(s->id, i);
    EXPECT_EQ(s->owner, nullptr);
    EXPECT_EQ(s->output_section, s);
    EXPECT_TRUE(s->gc_mark);
    // The descriptor's hook was not run on it: the symbol is still the
    // static one, owned by no descriptor.
    ASSERT_NE(s->symbol, nullptr);
    EXPECT_EQ(s->symbol->owner, nullptr);
    EXPECT_STREQ(s->symbol->name, names[i]);
    EXPECT_EQ(s->symbol->section, s);
    EXPECT_EQ(s->symbol_slot, &s->symbol);
    EXPECT_EQ(xol_make_section(abfd_, names[i]), nullptr);
    EXPECT_EQ(xol_get_next_section_by_name(s), nullptr);
  }
  EXPECT_EQ(_xol_std_section[0].flags, SECF_IS_COMMON);
  // Handing out the four standard sections must not add them to this descriptor's own list.
  EXPECT_EQ(abfd_->section_count, 0u);
  // "anyway" makes a section of a standard name all the same.
  xol_section *own = xol_make_section_anyway(abfd_, "*ABS*");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, xol_abs_section_ptr);
}

TEST_F(Sections, UniqueNamesAndRenaming) {
  ASSERT_NE(xol_make_section(abfd_, ".text.1"), nullptr);
  // With a null counter the numbers start at 1; .text.1 is taken, so the answer is .text.2.
  char *name = xol_get_unique_section_name(abfd_, ".text", nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, ".text.2");
  std::free(name);
  int count = 5;
  // With a counter the search starts at its value and leaves the next number to try: 5 is free and
  // used, and 6 is stored.
  name = xol_get_unique_section_name(abfd_, ".text", &count);
  EXPECT_STREQ(name, ".text.5");
  EXPECT_EQ(count, 6);
  std::free(name);
  // Number 999999 is taken, and the search then gives up with null instead of going on to a
  // seventh digit.
  count = 999999;
  ASSERT_NE(xol_make_section(abfd_, ".x.999999"), nullptr);
  EXPECT_EQ(xol_get_unique_section_name(abfd_, ".x", &count), nullptr);

  xol_section *s = xol_get_section_by_name(abfd_, ".text.1");
  xol_rename_section(abfd_, s, ".renamed");
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".renamed"), s);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".text.1"), nullptr);
  EXPECT_STREQ(s->name, ".renamed");

  // Clearing must empty the name lookup along with the list, or .renamed would still lead to a
  // section the descriptor no longer holds.
  xol_section_list_clear(abfd_);
  EXPECT_EQ(abfd_->sections, nullptr);
  EXPECT_EQ(abfd_->section_count, 0u);
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".renamed"), nullptr);
}

TEST_F(Sections, WritingFreezesTheLayout) {
  xol_section *s = xol_make_section_with_flags(abfd_, ".data", SECF_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(xol_set_section_size(abfd_, s, 8));
  // Contents start at byte 4 of the file, so a gap of four bytes precedes them, which reads back
  // as zeros.
  s->file_offset = 4;
  // Nine bytes do not fit a section of size 8; the whole write is refused rather than cut short.
  EXPECT_FALSE(xol_set_section_contents(abfd_, s, "123456789", 0, 9));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_FALSE(xol_set_section_contents(abfd_, s, "1", -1, 1));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  xol_section *empty = xol_make_section(abfd_, ".bss");
  // This section was made without SECF_HAS_CONTENTS, which gives an error of its own, apart from a
  // bad range.
  EXPECT_FALSE(xol_set_section_contents(abfd_, empty, "1", 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_no_contents);
  ASSERT_TRUE(xol_set_section_contents(abfd_, s, "abcdefgh", 0, 8));
  // The first write that succeeds starts the output, and from then on sections can be neither
  // added nor resized.
  EXPECT_TRUE(abfd_->output_started);
  EXPECT_EQ(xol_make_section(abfd_, ".late"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(xol_set_section_size(abfd_, s, 16));
  // Closing comes before the file is read back, so that everything written has reached it. The
  // pointer is then nulled to keep TearDown from closing it again.
  EXPECT_TRUE(xol_close(abfd_));
  abfd_ = nullptr;
  // The length 12 is given because the expected bytes begin with NULs; without it the string would
  // end up empty.
  EXPECT_EQ(xol_test::read_file(path_), std::string("\0\0\0\0abcdefgh", 12));
}

TEST_F(Sections, ReadingContents) {
  // Read back the bytes of a file through a section laid over it.
  xol_test::write_file(path_ + ".in", "0123456789");
  xol *in = xol_openr((path_ + ".in").c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  in->target = &xol_test::test_vector;
  xol_section *s = xol_make_section_with_flags(in, ".data", SECF_HAS_CONTENTS);
  ASSERT_NE(s, nullptr);
  // With offset 2 and size 6 the section covers "234567" of the ten digits.
  s->file_offset = 2;
  s->size = 6;
  char buffer[8] = {};
  // Offset 1 in the section is byte 3 of the file, hence "34567".
  ASSERT_TRUE(xol_get_section_contents(in, s, buffer, 1, 5));
  EXPECT_EQ(std::string(buffer, 5), "34567");
  // Offset 7 lies beyond the size of 6 and fails even for zero bytes, while offset 6, exactly the
  // end, is accepted below with a count of zero.
  EXPECT_FALSE(xol_get_section_contents(in, s, buffer, 7, 0));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  // The sum 2 + UINT64_MAX wraps round to 1, which would look in range, so the check must not rely
  // on a wrapped sum.
  EXPECT_FALSE(xol_get_section_contents(in, s, buffer, 2, UINT64_MAX));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_TRUE(xol_get_section_contents(in, s, buffer, 6, 0));
  // raw_size is the limit of a section that is read.
  s->raw_size = 4;
  EXPECT_FALSE(xol_get_section_contents(in, s, buffer, 0, 5));
  // Zero means that no raw size is set, so size, here 6, is the limit again for the read that
  // follows.
  s->raw_size = 0;

  // The call allocates the buffer and stores it here; the caller frees it.
  unsigned char *whole = nullptr;
  ASSERT_TRUE(xol_malloc_and_get_section(in, s, &whole));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(whole), 6), "234567");
  std::free(whole);

  // Without contents: zeros; a constructor section: zeros; in memory:
  // from the buffer, and a missing buffer is an error.
  std::memset(buffer, 'x', sizeof buffer);
  // The buffer was just filled with 'x', so the zeros must come from the call itself.
  s->flags = 0;
  ASSERT_TRUE(xol_get_section_contents(in, s, buffer, 0, 6));
  EXPECT_EQ(std::string(buffer, 6), std::string(6, '\0'));
  unsigned char held[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  s->flags = SECF_HAS_CONTENTS | SECF_IN_MEMORY;
  // The section only borrows this stack array.
  s->contents = held;
  ASSERT_TRUE(xol_get_section_contents(in, s, buffer, 2, 3));
  EXPECT_EQ(std::string(buffer, 3), "cde");
  s->contents = nullptr;
  EXPECT_FALSE(xol_get_section_contents(in, s, buffer, 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The failed read also drops SECF_IN_MEMORY from the section.
  EXPECT_EQ(s->flags & SECF_IN_MEMORY, 0u);
  // A section whose contents lie past the end of the file.
  s->file_offset = 8;
  // Six bytes from offset 8 would run to byte 13, but the file ends after byte 9.
  s->flags = SECF_HAS_CONTENTS;
  EXPECT_FALSE(xol_get_section_contents(in, s, buffer, 0, 6));
  // Reading is not writing.
  EXPECT_FALSE(xol_set_section_contents(in, s, "x", 0, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_TRUE(xol_close(in));
}

TEST_F(Sections, RefusedSectionIsNotFound) {
  // A target whose hook refuses every section.
  static const xol_target refusing = [] {
    // The vector is a copy of the test one with a single hook replaced. It is static because the
    // descriptor keeps a pointer to it.
    xol_target t = xol_test::make_test_vector("elf64-refusing");
    t.new_section_hook = [](xol *, xol_section *) { return false; };
    return t;
  }();
  abfd_->target = &refusing;
  EXPECT_EQ(xol_make_section(abfd_, ".text"), nullptr);
  // The refusal must undo the name entry too, not just keep the section off the list.
  EXPECT_EQ(xol_get_section_by_name(abfd_, ".text"), nullptr);
  EXPECT_EQ(abfd_->section_count, 0u);
  EXPECT_EQ(abfd_->sections, nullptr);
  abfd_->target = &xol_test::test_vector;
  // The same name succeeds once the hook accepts, so nothing of the failed attempt blocks it.
  EXPECT_NE(xol_make_section(abfd_, ".text"), nullptr);
}

}  // namespace
