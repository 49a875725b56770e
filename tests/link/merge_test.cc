// Merging of mergeable sections: sections made in memory for the rules,
// and clang -O2 string sections against ld.lld -O2's merged size.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <xol/merge.h>
#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

// Registers sections with the merger, merges them once and looks at the results. A test calls
// add() for each section, then merge(), and only then merged() and map(), which read what the
// merge left in the slots.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = temp_path("merge-holder.bin");
    holder_ = xol_openw(path_.c_str(), "binary");
    ASSERT_NE(holder_, nullptr);
    ASSERT_TRUE(xol_set_format(holder_, xol_format_object));
    output_ = xol_make_section(holder_, ".out");
  }
  void TearDown() override {
    _xol_merge_sections_free(list_);
    xol_close(holder_);
  }

  // A section of CONTENTS in memory, registered for merging.
  xol_section *add(const std::string &contents, uint32_t flags, unsigned entsize, unsigned power) {
    // The extra byte keeps the request above zero for empty contents.
    auto *data = static_cast<unsigned char *>(xol_alloc(holder_, contents.size() + 1));
    std::memcpy(data, contents.data(), contents.size());
    xol_section *s = xol_make_section_anyway_with_flags(
        holder_, ".rodata.m",
        SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_IN_MEMORY | SECF_MERGE | flags);
    s->size = contents.size();
    s->contents = data;
    s->entsize = entsize;
    s->alignment_power = power;
    s->output_section = output_;
    // The slot must exist before the section is registered, since its address is handed over.
    // infos_ and sections_ grow together, so one index serves both.
    infos_.push_back(nullptr);
    sections_.push_back(s);
    // A section that does not qualify still gives true here; its slot just stays null, which is
    // what WhoQualifies looks at.
    EXPECT_TRUE(_xol_add_merge_section(holder_, &list_, s, &slot(s)));
    return s;
  }
  // Returns a reference so that callers can take the slot's address. An unknown section fails the
  // test and falls back to the first slot, so at least one must exist.
  void *&slot(xol_section *s) {
    for (size_t i = 0; i < sections_.size(); ++i)
      if (sections_[i] == s) return infos_[i];
    ADD_FAILURE();
    return infos_[0];
  }
  void merge() { ASSERT_TRUE(_xol_merge_sections(holder_, nullptr, list_, nullptr)); }

  // The merged contents of S, as the writer lays them out.
  std::string merged(xol_section *s) {
    // After the merge s->size is the merged size, not the input's. A section without a record
    // gives that many zero bytes.
    auto *info = static_cast<merge_section *>(slot(s));
    std::string out(s->size, '\0');
    if (info == nullptr) return out;
    // The entity chain runs on into other sections, so the walk ends at the first one owned by
    // another record. Entities with alignment 0 are not copied.
    for (merge_entity *m = info->first; m != nullptr && m->secinfo == info; m = m->next)
      if (m->alignment != 0 && m->u.index + m->len <= out.size())
        std::memcpy(&out[m->u.index], m->root.string, m->len);
    return out;
  }
  // Maps OFFSET of S; the kept bytes' section through *WHERE.
  uint64_t map(xol_section *s, uint64_t offset, xol_section **where) {
    *where = s;
    // WHERE goes in as S and comes out as the section that holds the kept bytes, which may be
    // another one.
    return _xol_merged_section_offset(holder_, where, slot(s), offset);
  }

  std::string path_;
  xol *holder_ = nullptr;
  xol_section *output_ = nullptr;
  merge_info *list_ = nullptr;
  std::vector<xol_section *> sections_;
  // A deque leaves its elements in place on push_back; a vector could move them and leave the
  // registered slot addresses dangling.
  std::deque<void *> infos_;  // stable slots: the records point to them
};

// A std::string of one NUL, because appending the literal "\0" would stop at its first byte and
// add nothing.
const std::string kNul(1, '\0');

// "bc" is the tail of "abc", so it takes no room of its own and its offset 0 becomes 1 in a. Only
// "x" and its NUL are left in b.
TEST_F(Merge, TailStringsLiveInTheLongerOne) {
  xol_section *a = add("abc" + kNul, SECF_STRINGS, 1, 0);
  xol_section *b = add("bc" + kNul + "x" + kNul, SECF_STRINGS, 1, 0);
  merge();
  EXPECT_EQ(merged(a), "abc" + kNul);
  EXPECT_EQ(merged(b), "x" + kNul);
  xol_section *where;
  EXPECT_EQ(map(b, 0, &where), 1u);
  EXPECT_EQ(where, a);
  // Offset 4 of b's input is the NUL after "x", the second of the two bytes that b keeps.
  EXPECT_EQ(map(b, 4, &where), 1u);  // "x" inside b's merged contents
  EXPECT_EQ(where, b);
  EXPECT_EQ(map(b, 1, &where), 2u);  // inside "bc": "c" of "abc"
  EXPECT_EQ(where, a);
}

// Without SECF_STRINGS the contents are fixed-size records. Offset 13 is byte 5 of the second
// record (13 - 8), so it maps to byte 5 of the one kept.
TEST_F(Merge, EqualConstantsKeptOnce) {
  std::string rec = "12345678";
  xol_section *a = add(rec + rec, 0, 8, 3);
  merge();
  EXPECT_EQ(a->size, 8u);
  xol_section *where;
  EXPECT_EQ(map(a, 8, &where), 0u);
  EXPECT_EQ(map(a, 13, &where), 5u);  // inside the second record
}

TEST_F(Merge, WhoQualifies) {
  struct Case {
    std::string contents;
    uint32_t flags;
    unsigned entsize, power;
    bool registered;
  } cases[] = {
      {std::string("a\0\0\0", 4), SECF_STRINGS, 2, 0, true},  // E 2, alignment 1
      {"abcdef", 0, 3, 2, false},                             // E 3, alignment 4
      {"abcdefg", 0, 2, 1, false},                            // not whole entities
      {"", SECF_STRINGS, 1, 0, false},                        // empty
      {"abcd", 0, 0, 0, false},                               // no entity size
  };
  // Six bytes are two whole entities of 3, so the second row is refused for its alignment alone;
  // seven bytes are no multiple of 2, which refuses the third.
  for (const Case &c : cases) {
    xol_section *s = add(c.contents, c.flags, c.entsize, c.power);
    EXPECT_EQ(slot(s) != nullptr, c.registered) << c.entsize << "/" << c.power;
  }
}

// "de" is already present and "c" is the tail of "abc", so the second section adds no bytes.
TEST_F(Merge, SectionWithNothingNewIsExcluded) {
  add("abc" + kNul + "de" + kNul, SECF_STRINGS, 1, 0);
  xol_section *dup = add("de" + kNul + "c" + kNul, SECF_STRINGS, 1, 0);
  merge();
  EXPECT_EQ(dup->flags & (SECF_EXCLUDE | SECF_KEEP), SECF_EXCLUDE | SECF_KEEP);
}

TEST_F(Merge, OffsetsAtAndBeyondTheEnd) {
  xol_section *a = add("abc" + kNul + "abc" + kNul, SECF_STRINGS, 1, 0);
  merge();
  xol_section *where;
  {
    StderrCapture capture;
    // The input has 8 bytes and the merged section 4. An offset equal to the input size maps to
    // the merged end in silence; 9 gives the same answer with a message.
    EXPECT_EQ(map(a, 8, &where), 4u);
    EXPECT_EQ(capture.finish(), "");
  }
  StderrCapture capture;
  EXPECT_EQ(map(a, 9, &where), 4u);
  EXPECT_NE(capture.finish().find("access beyond end of merged section (9)"), std::string::npos);
}

TEST_F(Merge, StricterAlignmentKeepsItsCopy) {
  // "xy" at offset 2 of a 1-aligned section, then at offset 0 of an
  // 8-aligned one (wider E keeps them in different groups otherwise).
  xol_section *a = add("q" + kNul + "xy" + kNul, SECF_STRINGS, 1, 3);
  // Both sections have alignment power 3, but offset 2 assures only 2-byte alignment while offset
  // 0 assures 8. The copy kept is therefore b's, and a's string maps into it.
  xol_section *b = add("xy" + kNul, SECF_STRINGS, 1, 3);
  merge();
  xol_section *where;
  uint64_t off = map(a, 2, &where);
  EXPECT_EQ(where, b);
  EXPECT_EQ(off % 8, 0u);
}

// Padding NULs and offsets inside a character reach no abort.
TEST_F(Merge, OddOffsetsMapSomewhereSafe) {
  xol_section *wide = add(std::string("a\0b\0\0\0\0\0", 8), SECF_STRINGS, 2, 1);
  xol_section *pad = add("ab" + kNul + kNul + kNul + "cd" + kNul, SECF_STRINGS, 1, 0);
  merge();
  xol_section *where;
  // The loops run to raw_size, the size before merging, because size has shrunk by now. The
  // results are not compared: each call only has to return.
  for (uint64_t off = 0; off < wide->raw_size; ++off) map(wide, off, &where);
  for (uint64_t off = 0; off < pad->raw_size; ++off) map(pad, off, &where);
  EXPECT_EQ(merged(wide).substr(0, 6), std::string("a\0b\0\0\0", 6));
}

// clang -O2 string sections of two objects: every input offset maps to
// equal bytes, and the merged size is ld.lld -O2's.
TEST_F(Merge, ClangStringsReachLldSize) {
  const char *const sources[] = {
      "const char *f(int i) { static const char *t[] = {\"hello world\", \"world\", \"shared\","
      " \"tail-merge\", \"merge\"}; return t[i]; }\n",
      "const char *g(int i) { static const char *t[] = {\"shared\", \"orld\", \"another one\","
      " \"one\", \"hello world\"}; return t[i]; }\n"};
  std::vector<std::string> objs;
  for (int i = 0; i < 2; ++i)
    objs.push_back(compile(sources[i], "strings" + std::to_string(i) + ".o",
                           "--target=x86_64-linux-gnu -O2 -fno-pic -fno-addrsig"));
  ASSERT_FALSE(HasFailure());
  std::vector<xol *> inputs;
  std::vector<std::string> originals;
  std::vector<xol_section *> strs;
  for (const std::string &o : objs) {
    xol *in = xol_openr(o.c_str(), nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(xol_check_format(in, xol_format_object));
    inputs.push_back(in);
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      // Compares the 11 characters of ".rodata.str", so any suffix after them is accepted.
      if (std::strncmp(s->name, ".rodata.str", 11) != 0) continue;
      // The input bytes are copied before the merge changes the section's size, for the comparison
      // below.
      std::string bytes(s->size, '\0');
      ASSERT_TRUE(xol_get_section_contents(in, s, bytes.data(), 0, s->size));
      originals.push_back(bytes);
      // The same steps as add(), for a section that comes from an object file.
      s->output_section = output_;
      infos_.push_back(nullptr);
      sections_.push_back(s);
      strs.push_back(s);
      ASSERT_TRUE(_xol_add_merge_section(in, &list_, s, &slot(s)));
      ASSERT_NE(slot(s), nullptr);
    }
  }
  ASSERT_EQ(strs.size(), 2u);
  merge();
  uint64_t total = 0;
  // Excluded sections contribute nothing to the output, so their size is left out of the total.
  for (xol_section *s : strs)
    if ((s->flags & SECF_EXCLUDE) == 0) total += s->size;
  for (size_t i = 0; i < strs.size(); ++i) {
    const std::string &in = originals[i];
    for (uint64_t off = 0; off < in.size(); ++off) {
      xol_section *where;
      uint64_t to = map(strs[i], off, &where);
      std::string out = merged(where);
      // The expected bytes run from the offset through the NUL: in "hello world", offset 6 gives
      // 11 - 6 + 1 = 6 bytes, "world" and its NUL. Comparing bytes and not positions leaves the
      // merger free to choose which copy it keeps.
      std::string want = in.substr(off, in.find('\0', off) - off + 1);
      ASSERT_LE(to + want.size(), out.size()) << off;
      EXPECT_EQ(out.substr(to, want.size()), want) << "offset " << off << " of input " << i;
    }
  }

  std::string script = temp_path("strings.ld"), elf = temp_path("strings.elf");
  // Other read-only data is discarded, so the size of .rodata is that of the merged strings alone.
  write_file(script,
             "SECTIONS { .rodata : { *(.rodata.str*) }\n"
             "  /DISCARD/ : { *(.text* .data* .rodata .rodata.cst* .comment .note* .eh_frame "
             ".llvm_addrsig) } }\n");
  ASSERT_EQ(run("ld.lld -O2 -T '" + script + "' '" + objs[0] + "' '" + objs[1] + "' -o '" + elf +
                "' 2>/dev/null"),
            0);
  std::string sizes = run_output("llvm-readelf -S '" + elf + "' | grep ' .rodata '");
  // Starts at the name, because the index column before it can split into one or two words. The
  // fifth word from there is the size, in hexadecimal.
  std::istringstream line(sizes.substr(sizes.find(".rodata")));
  std::string name, type, addr, offset, size;
  line >> name >> type >> addr >> offset >> size;
  EXPECT_EQ(total, std::stoull(size, nullptr, 16)) << sizes;
  // The list goes before the inputs whose sections it refers to, and the null keeps TearDown from
  // freeing it a second time.
  _xol_merge_sections_free(list_);
  list_ = nullptr;
  for (xol *in : inputs) xol_close(in);
}

}  // namespace
