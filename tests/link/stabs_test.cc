// Stabs merging on objects made here: the records are data, written out
// as assembly (.stab records and .stabstr strings) and assembled by clang
// for x86-64, i386 and a big-endian target; the results are checked
// against tables worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xol/bytes.h>
#include <xol/merge.h>
#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

constexpr int N_UNDF = 0x00, N_FUN = 0x24, N_SO = 0x64, N_LSYM = 0x80, N_BINCL = 0x82,
              N_EINCL = 0xa2, N_EXCL = 0xc2, N_SLINE = 0x44, N_STSYM = 0x26;

struct Stab {
  const char *string;  // null: n_strx 0
  int type;
  unsigned desc;
  unsigned value;
  bool header = false;  // n_value: the size of the unit's strings
};

// The assembly of one unit: the records with their string offsets, and
// the strings in order (offset 0 holds the empty string).
std::string fixture(const std::vector<Stab> &stabs, uint32_t bad_index = 0,
                    bool unterminated = false) {
  std::string strings(1, '\0');
  std::vector<uint32_t> strx;
  for (const Stab &s : stabs) {
    if (s.string == nullptr) {
      strx.push_back(0);
      continue;
    }
    strx.push_back(static_cast<uint32_t>(strings.size()));
    strings += s.string;
    strings += '\0';
  }
  std::string out = ".section .stab,\"\",@progbits\n";
  for (size_t i = 0; i < stabs.size(); ++i) {
    uint32_t index = strx[i];
    if (bad_index != 0 && i + 1 == stabs.size()) index = bad_index;
    unsigned value = stabs[i].header ? static_cast<unsigned>(strings.size()) : stabs[i].value;
    out += "  .long " + std::to_string(index) + "\n  .byte " + std::to_string(stabs[i].type) +
           ", 0\n  .short " + std::to_string(stabs[i].desc) + "\n  .long " + std::to_string(value) +
           "\n";
  }
  out += ".section .stabstr,\"\",@progbits\n";
  if (unterminated) strings.pop_back();
  for (unsigned char c : strings) out += "  .byte " + std::to_string(c) + "\n";
  return out;
}

struct Target {
  const char *name;
  const char *flags;
  bool big;
};

class Stabs : public ::testing::TestWithParam<Target> {
 protected:
  void TearDown() override {
    for (xol *f : open_) xol_close(f);
  }
  xol *object(const std::string &source, const std::string &name) {
    std::string path =
        compile(source, name + "-" + GetParam().name + ".o", GetParam().flags, "assembler");
    if (path.empty()) return nullptr;
    paths_.push_back(path);
    xol *f = xol_openr(paths_.back().c_str(), nullptr);
    if (f == nullptr || !xol_check_format(f, xol_format_object)) return nullptr;
    open_.push_back(f);
    return f;
  }

 public:
  uint32_t get32(const unsigned char *p) const {
    return static_cast<uint32_t>(GetParam().big ? xol_getb32(p) : xol_getl32(p));
  }

 protected:
  std::vector<std::string> paths_;
  std::vector<xol *> open_;
};

const std::vector<Stab> kUnitA = {
    {"a.c", N_UNDF, 6, 0, true},       {"a.c", N_SO, 0, 0},      {"inc.h", N_BINCL, 0, 0},
    {"t:(0,1)=r(0,1);", N_LSYM, 0, 0}, {nullptr, N_EINCL, 0, 0}, {"f:F(0,1)", N_FUN, 0, 0x10},
};
// The same include under another file number (the number after "("),
// and a function of its own.
const std::vector<Stab> kUnitB = {
    {"b.c", N_UNDF, 6, 0, true},       {"b.c", N_SO, 0, 0},      {"inc.h", N_BINCL, 0, 0},
    {"t:(7,1)=r(7,1);", N_LSYM, 0, 0}, {nullptr, N_EINCL, 0, 0}, {"g:F(0,1)", N_FUN, 0, 0x20},
};

TEST_P(Stabs, RepeatedIncludeBecomesExcl) {
  xol *a = object(fixture(kUnitA), "unit-a");
  xol *b = object(fixture(kUnitB), "unit-b");
  ASSERT_TRUE(a && b);
  stab_info sinfo{};
  void *infos[2] = {nullptr, nullptr};
  xol *files[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    xol_section *stab = xol_get_section_by_name(files[i], ".stab");
    xol_section *str = xol_get_section_by_name(files[i], ".stabstr");
    ASSERT_TRUE(stab && str);
    uint64_t base = 0;
    ASSERT_TRUE(_xol_link_section_stabs(files[i], &sinfo, stab, str, &infos[i], &base));
    EXPECT_EQ(str->flags & (SECF_EXCLUDE | SECF_KEEP), SECF_EXCLUDE | SECF_KEEP);
  }
  auto *ia = static_cast<stab_section_info *>(infos[0]);
  auto *ib = static_cast<stab_section_info *>(infos[1]);
  // Unit A keeps all six records; unit B loses its header and the
  // include's record and N_EINCL.
  EXPECT_EQ(xol_get_section_by_name(a, ".stab")->size, 6u * 12);
  EXPECT_EQ(xol_get_section_by_name(b, ".stab")->size, 3u * 12);
  EXPECT_EQ(ib->stridxs[0], UINT64_MAX);
  EXPECT_EQ(ib->stridxs[3], UINT64_MAX);
  EXPECT_EQ(ib->stridxs[4], UINT64_MAX);
  ASSERT_NE(ib->excls, nullptr);
  EXPECT_EQ(ib->excls->type, N_EXCL);
  EXPECT_EQ(ib->excls->offset, 24u);
  EXPECT_EQ(ia->excls->type, N_BINCL);
  // The checksum: the characters of "t:(0,1)=r(0,1);" with the file
  // numbers after "(" left out.
  uint64_t sum = 0;
  for (char c : std::string("t:(,1)=r(,1);")) sum += static_cast<uint64_t>(c);
  EXPECT_EQ(ib->excls->val, sum);
  // Shared strings: "", a.c, inc.h, t:(0,1)=r(0,1);, f:F(0,1), b.c, g:F(0,1).
  uint64_t strings = 1 + 4 + 6 + 16 + 9 + 4 + 9;
  EXPECT_EQ(sinfo.stabstr->size, strings);
  // Offsets: B's record 5 moves down by the three records removed before it.
  xol_section *bstab = xol_get_section_by_name(b, ".stab");
  EXPECT_EQ(_xol_stab_section_offset(bstab, ib, 5 * 12), 2u * 12);
  EXPECT_EQ(_xol_stab_section_offset(bstab, ib, 3 * 12), static_cast<xol_vma>(-1));

  // Written out: A's header carries the shared size and the output record
  // count; B's N_BINCL is an N_EXCL with the checksum.
  std::string out = temp_path(std::string("stabs-") + GetParam().name + ".bin");
  xol *output = xol_openw(out.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(xol_set_format(output, xol_format_object));
  xol_section *o =
      xol_make_section_with_flags(output, ".stab", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(output, o, 9 * 12));
  xol_section *sections[2] = {xol_get_section_by_name(a, ".stab"), bstab};
  uint64_t at = 0;
  for (int i = 0; i < 2; ++i) {
    sections[i]->output_section = o;
    sections[i]->output_offset = at;
    at += sections[i]->size;
    unsigned char buf[6 * 12];
    ASSERT_TRUE(xol_get_section_contents(files[i], sections[i], buf, 0, sections[i]->raw_size));
    ASSERT_TRUE(_xol_write_section_stabs(output, &sinfo, sections[i], &infos[i], buf));
  }
  ASSERT_TRUE(xol_close(output));
  std::string image = read_file(out);
  ASSERT_EQ(image.size(), 9u * 12);
  const auto *p = reinterpret_cast<const unsigned char *>(image.data());
  // A raw output has no byte order: the records keep the input's.
  const bool big = GetParam().big;
  auto get16 = [big](const unsigned char *q) { return big ? xol_getb16(q) : xol_getl16(q); };
  EXPECT_EQ(get32(p + 8), strings);
  EXPECT_EQ(get16(p + 6), 8u);
  EXPECT_EQ(p[6 * 12 + 1 * 12 + 4], N_EXCL);
  EXPECT_EQ(get32(p + 6 * 12 + 12 + 8), sum);
  EXPECT_EQ(get32(p + 6 * 12 + 12), 5u);  // "inc.h" in the shared strings
  _xol_stringtab_free(sinfo.strings);
  xol_hash_table_free(&sinfo.includes);
}

TEST_P(Stabs, DiscardedFunctionLosesItsStabs) {
  const std::vector<Stab> unit = {
      {"a.c", N_UNDF, 6, 0, true},    {"gone:F(0,1)", N_FUN, 0, 0x10}, {nullptr, N_SLINE, 3, 4},
      {nullptr, N_FUN, 0, 8},         {"kept:F(0,1)", N_FUN, 0, 0x40}, {nullptr, N_FUN, 0, 8},
      {"v:S(0,1)", N_STSYM, 0, 0x99},
  };
  xol *a = object(fixture(unit), "discard");
  ASSERT_NE(a, nullptr);
  xol_section *stab = xol_get_section_by_name(a, ".stab");
  xol_section *str = xol_get_section_by_name(a, ".stabstr");
  stab_info sinfo{};
  void *info = nullptr;
  uint64_t base = 0;
  ASSERT_TRUE(_xol_link_section_stabs(a, &sinfo, stab, str, &info, &base));
  struct Cookie {
    const unsigned char *stabs;
    const Stabs *test;
  };
  std::string bytes(stab->size, '\0');
  ASSERT_TRUE(xol_get_section_contents(a, stab, bytes.data(), 0, stab->size));
  Cookie cookie{reinterpret_cast<const unsigned char *>(bytes.data()), this};
  // Deleted: the function at 0x10 and the variable at 0x99.
  auto deleted = [](uint64_t offset, void *c) {
    auto *k = static_cast<Cookie *>(c);
    uint32_t v = k->test->get32(k->stabs + offset);
    return v == 0x10 || v == 0x99;
  };
  EXPECT_TRUE(_xol_discard_section_stabs(a, stab, info, deleted, &cookie));
  EXPECT_EQ(stab->size, 3u * 12);
  EXPECT_EQ(_xol_stab_section_offset(stab, info, 2 * 12), static_cast<xol_vma>(-1));
  EXPECT_EQ(_xol_stab_section_offset(stab, info, 4 * 12), 4u * 12 - 36);
  _xol_stringtab_free(sinfo.strings);
  xol_hash_table_free(&sinfo.includes);
}

// A string index equal to the string section's size is outside it.
TEST_P(Stabs, InvalidStringIndex) {
  std::vector<Stab> unit = {{"a.c", N_UNDF, 2, 0, true}, {"x", N_SO, 0, 0}};
  // The strings are "\0a.c\0x\0": 7 bytes; index 7 is one past the end.
  xol *a = object(fixture(unit, 7), "badindex");
  ASSERT_NE(a, nullptr);
  stab_info sinfo{};
  void *info = nullptr;
  uint64_t base = 0;
  StderrCapture capture;
  EXPECT_FALSE(_xol_link_section_stabs(a, &sinfo, xol_get_section_by_name(a, ".stab"),
                                       xol_get_section_by_name(a, ".stabstr"), &info, &base));
  EXPECT_NE(capture.finish().find("Stabs entry has invalid string index"), std::string::npos);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  _xol_stringtab_free(sinfo.strings);
  xol_hash_table_free(&sinfo.includes);
}

// A last string without its NUL ends at the section's end; a string base
// that would wrap past 2^64 is an invalid index, not a small one.
TEST_P(Stabs, UnterminatedStringsAndWrappingBases) {
  std::vector<Stab> unit = {
      {"a.c", N_UNDF, 3, 0, true}, {"inc.h", N_BINCL, 0, 0}, {"last", N_LSYM, 0, 0}};
  xol *a = object(fixture(unit, 0, true), "unterminated");
  ASSERT_NE(a, nullptr);
  stab_info sinfo{};
  void *info = nullptr;
  uint64_t base = 0;
  EXPECT_TRUE(_xol_link_section_stabs(a, &sinfo, xol_get_section_by_name(a, ".stab"),
                                      xol_get_section_by_name(a, ".stabstr"), &info, &base));
  // "", a.c, inc.h, last (cut at the section's end, kept whole).
  EXPECT_EQ(sinfo.stabstr->size, 1u + 4 + 6 + 5);

  xol *b = object(fixture(unit), "wrapping");
  ASSERT_NE(b, nullptr);
  stab_info other{};
  base = UINT64_MAX - 1;
  StderrCapture capture;
  EXPECT_FALSE(_xol_link_section_stabs(b, &other, xol_get_section_by_name(b, ".stab"),
                                       xol_get_section_by_name(b, ".stabstr"), &info, &base));
  EXPECT_NE(capture.finish().find("invalid string index"), std::string::npos);
  for (stab_info *si : {&sinfo, &other}) {
    _xol_stringtab_free(si->strings);
    xol_hash_table_free(&si->includes);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Stabs,
                         ::testing::Values(Target{"x86_64", "--target=x86_64-linux-gnu", false},
                                           Target{"i386", "--target=i386-linux-gnu", false},
                                           Target{"big", "--target=powerpc-linux-gnu", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StabNames, Table) {
  EXPECT_STREQ(xol_get_stab_name(0x24), "FUN");
  EXPECT_STREQ(xol_get_stab_name(0x44), "SLINE");
  EXPECT_STREQ(xol_get_stab_name(0xc2), "EXCL");
  EXPECT_STREQ(xol_get_stab_name(0xfe), "LENG");
  EXPECT_EQ(xol_get_stab_name(0x00), nullptr);
  EXPECT_EQ(xol_get_stab_name(0x25), nullptr);
}

}  // namespace
