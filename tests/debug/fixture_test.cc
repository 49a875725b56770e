// DWARF cases clang never emits, written by the fixture writer and
// assembled for x86-64 (RELA) and i386 (REL); the answers come from a table
// computed by hand from the bytes written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "debug/fixture.h"
#include "debug/peer.h"

using namespace xol_test;

namespace {

// Abbreviation codes of the standard table.
enum {
  kCu = 1,
  kFunc = 2,
  kCuRanges = 3,
  kFuncRanges = 4,
  kFuncSpec = 5,
  kFuncOrigin = 6,
  kFuncRangesParent = 7,
  kInlinedRanges = 8,
  kFuncAltOrigin = 9,
  kFuncAltName = 10
};

std::string abbrev_table(const std::string &label) {
  auto a = [](int code, int tag, bool children, std::vector<std::pair<int, int>> attrs) {
    std::string s = DwarfAsm::uleb(code) + DwarfAsm::uleb(tag) + DwarfAsm::byte(children);
    for (auto [n, f] : attrs) s += DwarfAsm::uleb(n) + DwarfAsm::uleb(f);
    return s + DwarfAsm::byte(0) + DwarfAsm::byte(0);
  };
  return label + ":\n" +
         a(kCu, 0x11, true,
           {{0x03, 0x08}, {0x1b, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x06}}) +
         a(kFunc, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}}) +
         a(kCuRanges, 0x11, true,
           {{0x03, 0x08}, {0x1b, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x55, 0x17}}) +
         a(kFuncRanges, 0x2e, false, {{0x03, 0x08}, {0x55, 0x17}}) +
         a(kFuncSpec, 0x2e, false, {{0x47, 0x13}, {0x11, 0x01}, {0x12, 0x06}}) +
         a(kFuncOrigin, 0x2e, false, {{0x31, 0x10}, {0x11, 0x01}, {0x12, 0x06}}) +
         a(kFuncRangesParent, 0x2e, true, {{0x03, 0x08}, {0x55, 0x17}}) +
         a(kInlinedRanges, 0x1d, false, {{0x03, 0x08}, {0x55, 0x17}, {0x58, 0x0b}, {0x59, 0x0b}}) +
         a(kFuncAltOrigin, 0x2e, false, {{0x31, 0x1f20}, {0x11, 0x01}, {0x12, 0x06}}) +
         a(kFuncAltName, 0x2e, false, {{0x03, 0x1f21}, {0x11, 0x01}, {0x12, 0x06}}) +
         DwarfAsm::byte(0);
}

// A unit header and its own entry (code kCu) covering [low, low + size).
std::string unit_start(const DwarfAsm &d, const std::string &label, int version,
                       const std::string &abbrev, const std::string &comp_dir,
                       const std::string &line, unsigned low, unsigned size) {
  return label + ":\n" + DwarfAsm::word(label + "_end - " + label + "_start") + label +
         "_start:\n" + DwarfAsm::half(version) + DwarfAsm::word(abbrev) +
         DwarfAsm::byte(d.addr_size()) + DwarfAsm::uleb(kCu) + DwarfAsm::str("unit.c") +
         DwarfAsm::str(comp_dir) + DwarfAsm::word(line) + d.addr(".Ltext+" + std::to_string(low)) +
         DwarfAsm::word(std::to_string(size));
}
std::string unit_end(const std::string &label) { return DwarfAsm::byte(0) + label + "_end:\n"; }
std::string func(const DwarfAsm &d, const std::string &name, unsigned low, unsigned size) {
  return DwarfAsm::uleb(kFunc) + DwarfAsm::str(name) + d.addr(".Ltext+" + std::to_string(low)) +
         DwarfAsm::word(std::to_string(size));
}

// One row at ADDRESS with LINE in a sequence of its own ending at END.
std::string sequence(const DwarfAsm &d, std::vector<std::pair<unsigned, int>> rows, unsigned end) {
  std::string s;
  int line = 1;
  for (auto [address, l] : rows) {
    s += d.set_address(".Ltext+" + std::to_string(address)) + DwarfAsm::advance_line(l - line) +
         DwarfAsm::copy();
    line = l;
  }
  return s + d.set_address(".Ltext+" + std::to_string(end)) + DwarfAsm::end_sequence();
}

DwarfAsm base(bool is64) {
  DwarfAsm d(is64);
  d.text = ".Ltext:\n  .fill 256, 1, 0x90\n";
  d.abbrev = abbrev_table(".Labbrev");
  return d;
}

struct Query {
  unsigned offset;
  Answer want;
};

// Asks our reader for each query's offset in OBJ's .text and compares the
// answers (LABEL names the case in failures); *ERR gets what was reported.
void expect_answers(const std::string &obj, const std::vector<Query> &queries,
                    const std::string &label, std::string *err) {
  std::vector<uint64_t> offsets;
  for (const Query &q : queries) offsets.push_back(q.offset);
  std::vector<Answer> got = ours(obj, offsets, ".text", err);
  ASSERT_EQ(got.size(), queries.size()) << label;
  for (size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(got[i], queries[i].want) << label << " at 0x" << std::hex << queries[i].offset;
}

void check(const std::string &name, bool is64, const DwarfAsm &d, const std::vector<Query> &queries,
           const std::string &message = "") {
  std::string obj = assemble(d.assembly(), name + (is64 ? "64.o" : "32.o"), is64);
  ASSERT_FALSE(obj.empty());
  std::string err;
  expect_answers(obj, queries, name + (is64 ? " x86-64" : " i386"), &err);
  if (message.empty())
    EXPECT_EQ(err, "") << name;
  else
    EXPECT_NE(err.find(message), std::string::npos) << name << ": " << err;
}

const Answer kNothing = {{"??", "??", 0}};

class Fixture : public ::testing::TestWithParam<bool> {};

TEST_P(Fixture, RowsOutOfOrderAreSorted) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           func(d, "f", 0, 0x20) + unit_end(".Lcu0");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}},
                                  sequence(d, {{0x10, 5}, {0x00, 3}, {0x08, 4}}, 0x20));
  check("order", is64, d,
        {{0x4, {{"f", "/src/f.c", 3}}},
         {0x8, {{"f", "/src/f.c", 4}}},
         {0xc, {{"f", "/src/f.c", 4}}},
         {0x14, {{"f", "/src/f.c", 5}}},
         // The end of the sequence is in no sequence, and in no function.
         {0x20, kNothing}});
}

TEST_P(Fixture, OverlappingSequences) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           func(d, "g", 0, 0x30) + unit_end(".Lcu0");
  // A [0, 0x20) line 10; B [0, 0x10) inside A is dropped; C [0x18, 0x30)
  // keeps only what lies past A's end.
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}},
                                  sequence(d, {{0x0, 10}}, 0x20) + sequence(d, {{0x0, 20}}, 0x10) +
                                      sequence(d, {{0x18, 30}}, 0x30));
  check("overlap", is64, d,
        {{0x4, {{"g", "/src/f.c", 10}}},
         {0x1c, {{"g", "/src/f.c", 10}}},
         {0x24, {{"g", "/src/f.c", 30}}}});
}

TEST_P(Fixture, CompilationDirectoriesAndIncludeDirectories) {
  bool is64 = GetParam();
  struct Dir {
    const char *comp_dir;
    const char *file_in_dir0;
    const char *file_in_inc;
  };
  const Dir dirs[] = {
      {"m.:/usr/src", "/usr/src/f.c", "/usr/src/inc/h.h"},
      {".:/src", "/src/f.c", "/src/inc/h.h"},
      {"a:/src", "a:/src/f.c", "a:/src/inc/h.h"},
      {"m.:src", "m.:src/f.c", "m.:src/inc/h.h"},
      {":/src", ":/src/f.c", ":/src/inc/h.h"},
  };
  int n = 0;
  for (const Dir &dir : dirs) {
    DwarfAsm d = base(is64);
    d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", dir.comp_dir, ".Lline0", 0, 0x100) +
             func(d, "h", 0, 0x40) + unit_end(".Lcu0");
    std::string program = d.set_address(".Ltext") + DwarfAsm::copy() + d.set_address(".Ltext+16") +
                          DwarfAsm::set_file(2) + DwarfAsm::copy() + d.set_address(".Ltext+32") +
                          DwarfAsm::set_file(3) + DwarfAsm::copy() + d.set_address(".Ltext+48") +
                          DwarfAsm::set_file(0) + DwarfAsm::copy() + d.set_address(".Ltext+56") +
                          DwarfAsm::set_file(9) + DwarfAsm::copy() + d.set_address(".Ltext+64") +
                          DwarfAsm::end_sequence();
    d.line = DwarfAsm::line_program(".Lline0", 4, {"inc", "/abs"},
                                    {{"f.c", 0}, {"h.h", 1}, {"a.h", 2}}, program);
    check("dirs" + std::to_string(n++), is64, d,
          {{0x0, {{"h", dir.file_in_dir0, 1}}},
           {0x10, {{"h", dir.file_in_inc, 1}}},
           {0x20, {{"h", "/abs/a.h", 1}}},
           {0x30, {{"h", "<unknown>", 1}}},
           {0x38, {{"h", "<unknown>", 1}}}},
          "Dwarf Error: mangled line number section (bad file number).");
  }
}

TEST_P(Fixture, RangeListBaseSelection) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  // (all ones, .text + 0x40) selects the base; (0, 0x10) is then
  // [0x40, 0x50).
  std::string ones = is64 ? "0xffffffffffffffff" : "0xffffffff";
  d.ranges = ".Lranges0:\n" + d.addr(ones) + d.addr(".Ltext+0x40") + d.addr("0") + d.addr("0x10") +
             d.addr("0") + d.addr("0");
  d.info = ".Lcu0:\n" + DwarfAsm::word(".Lcu0_end - .Lcu0_start") + ".Lcu0_start:\n" +
           DwarfAsm::half(4) + DwarfAsm::word(".Labbrev") + DwarfAsm::byte(d.addr_size()) +
           DwarfAsm::uleb(kCuRanges) + DwarfAsm::str("unit.c") + DwarfAsm::str("/src") +
           DwarfAsm::word(".Lline0") + d.addr(".Ltext") + DwarfAsm::word(".Lranges0") +
           DwarfAsm::uleb(kFuncRanges) + DwarfAsm::str("based") + DwarfAsm::word(".Lranges0") +
           unit_end(".Lcu0");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0x40, 7}}, 0x50));
  check("ranges", is64, d,
        {{0x44, {{"based", "/src/f.c", 7}}},
         {0x4c, {{"based", "/src/f.c", 7}}},
         {0x04, kNothing},
         {0x50, kNothing}});
}

TEST_P(Fixture, RejectedUnitIsSkippedNotReparsed) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  d.info = unit_start(d, ".Lcu0", 6, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           func(d, "bad", 0, 0x100) + unit_end(".Lcu0") +
           unit_start(d, ".Lcu1", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           func(d, "good", 0, 0x20) + unit_end(".Lcu1");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0, 2}}, 0x20));
  // The first lookup meets the bad unit and fails; the next one goes on
  // with the unit after it.
  check("version", is64, d, {{0x4, kNothing}, {0x4, {{"good", "/src/f.c", 2}}}},
        "Dwarf Error: found dwarf version '6', this reader only handles version 2, 3 and 4 "
        "information.");
}

TEST_P(Fixture, DamagedLinePrograms) {
  bool is64 = GetParam();
  struct Bad {
    const char *name;
    int version;
    int line_range;
    int opcode_base;
    const char *message;
  };
  const Bad bads[] = {
      {"line version", 7, 14, 13, "Dwarf Error: Unhandled .debug_line version 7."},
      {"line range 0", 4, 0, 13, "Dwarf Error: mangled line number section."},
      {"opcode base 0", 4, 14, 0, "Dwarf Error: mangled line number section."},
  };
  int n = 0;
  for (const Bad &b : bads) {
    DwarfAsm d = base(is64);
    d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
             func(d, "f", 0, 0x20) + unit_end(".Lcu0");
    d.line = DwarfAsm::line_program(".Lline0", b.version, {}, {{"f.c", 0}},
                                    sequence(d, {{0, 2}}, 0x20), b.line_range, b.opcode_base);
    // The unit is marked bad for good: neither line nor function.
    check("damaged" + std::to_string(n++), is64, d, {{0x4, kNothing}, {0x8, kNothing}}, b.message);
  }
}

TEST_P(Fixture, UnitLengthPastTheSection) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  d.info = ".Lcu0:\n" + DwarfAsm::word("0x10000") + DwarfAsm::half(4) + DwarfAsm::word(".Labbrev") +
           DwarfAsm::byte(d.addr_size());
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0, 2}}, 0x20));
  check("length", is64, d, {{0x4, kNothing}, {0x4, kNothing}});
}

TEST_P(Fixture, ReferencesBetweenUnitsUseTheHoldingUnitsAbbreviations) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  // The second table gives code 2 to an entry of other attributes, so an
  // entry of the first unit read with it would give no name.
  d.abbrev =
      abbrev_table(".Labbrev") + ".Labbrev2:\n" + DwarfAsm::uleb(kCu) + DwarfAsm::uleb(0x11) +
      DwarfAsm::byte(1) + DwarfAsm::uleb(0x03) + DwarfAsm::uleb(0x08) + DwarfAsm::uleb(0x1b) +
      DwarfAsm::uleb(0x08) + DwarfAsm::uleb(0x10) + DwarfAsm::uleb(0x17) + DwarfAsm::uleb(0x11) +
      DwarfAsm::uleb(0x01) + DwarfAsm::uleb(0x12) + DwarfAsm::uleb(0x06) + DwarfAsm::byte(0) +
      DwarfAsm::byte(0) + DwarfAsm::uleb(kFunc) + DwarfAsm::uleb(0x2e) + DwarfAsm::byte(0) +
      DwarfAsm::uleb(0x3a) + DwarfAsm::uleb(0x0b) + DwarfAsm::uleb(0x03) + DwarfAsm::uleb(0x08) +
      DwarfAsm::byte(0) + DwarfAsm::byte(0) + DwarfAsm::byte(0);
  // The asking unit comes first, so the unit holding the entry is not
  // parsed yet when the reference is followed; a second unit asks again
  // once it is.
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x40) +
           DwarfAsm::uleb(kFuncOrigin) + DwarfAsm::word(".Lorigin") + d.addr(".Ltext") +
           DwarfAsm::word("0x40") + unit_end(".Lcu0") +
           unit_start(d, ".Lcu1", 4, ".Labbrev2", "/src", ".Lline0", 0x80, 0x10) + ".Lorigin:\n" +
           DwarfAsm::uleb(kFunc) + DwarfAsm::byte(1) + DwarfAsm::str("origin_name") +
           unit_end(".Lcu1") +
           unit_start(d, ".Lcu2", 4, ".Labbrev", "/src", ".Lline1", 0x40, 0x40) +
           DwarfAsm::uleb(kFuncOrigin) + DwarfAsm::word(".Lorigin") + d.addr(".Ltext+0x40") +
           DwarfAsm::word("0x40") + unit_end(".Lcu2");
  // Each unit has a program of its own: a unit's line rows widen its
  // ranges.
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0, 2}}, 0x40)) +
           DwarfAsm::line_program(".Lline1", 4, {}, {{"f.c", 0}}, sequence(d, {{0x40, 2}}, 0x80));
  check("ref_addr", is64, d,
        {{0x4, {{"origin_name", "/src/f.c", 2}}}, {0x44, {{"origin_name", "/src/f.c", 2}}}});
}

TEST_P(Fixture, DeclarationChainsEnd) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  // An entry whose declaration reference (DW_AT_specification) names itself,
  // and one pointing past its unit.
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) + ".Lself:\n" +
           DwarfAsm::uleb(kFuncSpec) + DwarfAsm::word(".Lself - .Lcu0") + d.addr(".Ltext") +
           DwarfAsm::word("0x20") + DwarfAsm::uleb(kFuncSpec) + DwarfAsm::word("0x7fffffff") +
           d.addr(".Ltext+0x20") + DwarfAsm::word("0x20") + unit_end(".Lcu0");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0, 3}}, 0x40));
  check("declaration chain", is64, d,
        {{0x4, {{"??", "/src/f.c", 3}}}, {0x24, {{"??", "/src/f.c", 3}}}});
}

// A function in two pieces with a subroutine inlined into it, also in two
// pieces: at 0x45 the inlined subroutine's piece [0x44, 0x48) is shorter
// than the caller's piece [0x40, 0x50) that holds the address, though the
// subroutine's first piece [0x60, 0x7f) is longer than that.
TEST_P(Fixture, NestedFunctionsInPieces) {
  bool is64 = GetParam();
  DwarfAsm d = base(is64);
  d.ranges = ".Lr_outer:\n" + d.addr("0") + d.addr("4") + d.addr("0x40") + d.addr("0x50") +
             d.addr("0") + d.addr("0") + ".Lr_inner:\n" + d.addr("0x60") + d.addr("0x7f") +
             d.addr("0x44") + d.addr("0x48") + d.addr("0") + d.addr("0");
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           DwarfAsm::uleb(kFuncRangesParent) + DwarfAsm::str("outer") +
           DwarfAsm::word(".Lr_outer") + DwarfAsm::uleb(kInlinedRanges) + DwarfAsm::str("inner") +
           DwarfAsm::word(".Lr_inner") + DwarfAsm::byte(1) + DwarfAsm::byte(4) + DwarfAsm::byte(0) +
           unit_end(".Lcu0");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}},
                                  sequence(d, {{0, 2}, {0x44, 9}, {0x48, 3}}, 0x80));
  check("pieces", is64, d,
        {{0x45, {{"inner", "/src/f.c", 9}, {"outer", "/src/f.c", 4}}},
         {0x4c, {{"outer", "/src/f.c", 3}}},
         {0x62, {{"inner", "/src/f.c", 3}, {"outer", "/src/f.c", 4}}}});
}

// Entries and strings of an alternate file named by ".gnu_debugaltlink":
// the alternate file's entries are read with its own abbreviations and
// strings.
TEST_P(Fixture, AlternateFile) {
  bool is64 = GetParam();
  std::string alt_name = is64 ? "alt-64.debug" : "alt-32.debug";
  // The alternate file: strings "alt_string_name" at 0 and
  // "alt_entry_name" at 16; one unit whose second entry (at offset 0x12)
  // names itself through a string offset.  Offsets are plain numbers, so
  // the file reads right without relocation.
  DwarfAsm alt(is64);
  alt.text = "";
  alt.abbrev = DwarfAsm::uleb(1) + DwarfAsm::uleb(0x11) + DwarfAsm::byte(1) + DwarfAsm::uleb(0x03) +
               DwarfAsm::uleb(0x08) + DwarfAsm::byte(0) + DwarfAsm::byte(0) + DwarfAsm::uleb(2) +
               DwarfAsm::uleb(0x2e) + DwarfAsm::byte(0) + DwarfAsm::uleb(0x03) +
               DwarfAsm::uleb(0x0e) + DwarfAsm::byte(0) + DwarfAsm::byte(0) + DwarfAsm::byte(0);
  alt.info = ".Lalt:\n" + DwarfAsm::word(".Lalt_end - .Lalt_start") + ".Lalt_start:\n" +
             DwarfAsm::half(4) + DwarfAsm::word("0") + DwarfAsm::byte(alt.addr_size()) +
             DwarfAsm::uleb(1) + DwarfAsm::str("alt.c") + DwarfAsm::uleb(2) + DwarfAsm::word("16") +
             DwarfAsm::byte(0) + ".Lalt_end:\n";
  std::string alt_src = alt.assembly() + "  .section .debug_str,\"MS\",@progbits,1\n" +
                        DwarfAsm::str("alt_string_name") + DwarfAsm::str("alt_entry_name");
  ASSERT_FALSE(assemble(alt_src, alt_name, is64).empty());

  DwarfAsm d = base(is64);
  d.info = unit_start(d, ".Lcu0", 4, ".Labbrev", "/src", ".Lline0", 0, 0x100) +
           DwarfAsm::uleb(kFuncAltOrigin) + DwarfAsm::word("0x12") + d.addr(".Ltext") +
           DwarfAsm::word("0x20") + DwarfAsm::uleb(kFuncAltName) + DwarfAsm::word("0") +
           d.addr(".Ltext+0x20") + DwarfAsm::word("0x20") + unit_end(".Lcu0");
  d.line = DwarfAsm::line_program(".Lline0", 4, {}, {{"f.c", 0}}, sequence(d, {{0, 2}}, 0x40));
  std::string src = d.assembly() + "  .section .gnu_debugaltlink,\"\",@progbits\n" +
                    DwarfAsm::str(alt_name) + "  .balign 4\n" + DwarfAsm::word("0");
  std::string obj = assemble(src, is64 ? "altuser64.o" : "altuser32.o", is64);
  ASSERT_FALSE(obj.empty());
  std::string err;
  auto got = ours(obj, {0x4, 0x24}, ".text", &err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Answer{{"alt_entry_name", "/src/f.c", 2}}));
  EXPECT_EQ(got[1], (Answer{{"alt_string_name", "/src/f.c", 2}}));
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Dwarf, Fixture, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "x86_64" : "i386"; });

}  // namespace

namespace {

// Stabs: a compilation unit with a directory and file, two functions with
// line entries relative to them, an included file inside the second.
std::string stab(const std::string &name, int type, int desc, const std::string &value) {
  return DwarfAsm::word(name) + DwarfAsm::byte(type) + DwarfAsm::byte(0) + DwarfAsm::half(desc) +
         DwarfAsm::word(value);
}

std::string stabs_source(const std::string &extra) {
  return "  .text\n.Ltext:\n  .fill 64, 1, 0x90\n"
         "  .section .stabstr,\"\",@progbits\n.Lstr:\n  .byte 0\n"
         ".Ls_dir:\n  .asciz \"/src/\"\n.Ls_file:\n  .asciz \"s.c\"\n"
         ".Ls_main:\n  .asciz \"main:F(0,1)\"\n.Ls_helper:\n  .asciz \"helper:f(0,1)\"\n"
         ".Ls_inc:\n  .asciz \"inc.h\"\n.Lstr_end:\n"
         "  .section .stab,\"\",@progbits\n" +
         stab("0", 0, 9, ".Lstr_end - .Lstr") + stab(".Ls_dir - .Lstr", 0x64, 0, ".Ltext") +
         stab(".Ls_file - .Lstr", 0x64, 0, ".Ltext") +
         stab(".Ls_main - .Lstr", 0x24, 1, ".Ltext+0x10") + stab("0", 0x44, 5, "0") +
         stab("0", 0x44, 6, "4") + stab("0", 0x44, 8, "0xc") +
         stab(".Ls_helper - .Lstr", 0x24, 1, ".Ltext+0x20") +
         stab(".Ls_inc - .Lstr", 0x84, 0, ".Ltext+0x20") + stab("0", 0x44, 2, "0") +
         stab("0", 0x44, 3, "8") + extra + stab("0", 0x64, 0, ".Ltext+0x40");
}

class Stabs : public ::testing::TestWithParam<bool> {};

TEST_P(Stabs, FunctionsLinesAndIncludedFiles) {
  bool is64 = GetParam();
  std::string obj = assemble(stabs_source(""), is64 ? "stabs64.o" : "stabs32.o", is64);
  ASSERT_FALSE(obj.empty());
  const std::vector<Query> queries = {
      {0x10, {{"main", "/src/s.c", 5}}},
      // Two in one function: the second goes on from the cached entry.
      {0x15, {{"main", "/src/s.c", 6}}},
      {0x1c, {{"main", "/src/s.c", 8}}},
      {0x20, {{"helper", "/src/inc.h", 2}}},
      {0x29, {{"helper", "/src/inc.h", 3}}},
      // Below the first function.
      {0x05, kNothing},
  };
  std::string err;
  expect_answers(obj, queries, is64 ? "x86-64" : "i386", &err);
  EXPECT_EQ(err, "");
}

TEST_P(Stabs, OtherRelocationsAreRefused) {
  bool is64 = GetParam();
  // A pc-relative field in the table.
  std::string obj = assemble(stabs_source(stab("0", 0x44, 4, ".Ltext - .")),
                             is64 ? "stabs-pcrel64.o" : "stabs-pcrel32.o", is64);
  ASSERT_FALSE(obj.empty());
  std::string err;
  auto got = ours(obj, {0x10}, ".text", &err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kNothing);
  EXPECT_NE(err.find("Unsupported .stab relocation"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Lines, Stabs, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "x86_64" : "i386"; });

}  // namespace

namespace {

// DWARF 1: three units in ".debug" with their tables in ".line".  The first
// has two functions as children and a sibling past them; the second has no
// sibling (so no children); the third names itself as its sibling.
std::string d1_attr_addr(int code, const std::string &expr) {
  return DwarfAsm::half(code) + DwarfAsm::word(expr);
}
std::string d1_entry(const std::string &label, int tag, const std::string &attrs) {
  return label + ":\n" + DwarfAsm::word(label + "_end - " + label) + DwarfAsm::half(tag) + attrs +
         label + "_end:\n";
}
std::string d1_name(const std::string &s) { return DwarfAsm::half(0x0038) + DwarfAsm::str(s); }
std::string d1_sibling(const std::string &label) {
  return DwarfAsm::half(0x0012) + DwarfAsm::word(label + " - .Ld1");
}
std::string d1_lines(const std::string &label, const std::string &base,
                     std::vector<std::pair<int, int>> rows) {
  std::string s = label + ":\n" + DwarfAsm::word(label + "_end - " + label) + DwarfAsm::word(base);
  for (auto [line, offset] : rows)
    s += DwarfAsm::word(std::to_string(line)) + DwarfAsm::half(0) +
         DwarfAsm::word(std::to_string(offset));
  return s + label + "_end:\n";
}

std::string dwarf1_source() {
  auto cu = [](const std::string &label, const char *name, const char *line, unsigned low,
               unsigned high, const std::string &sibling) {
    return d1_entry(label, 0x11,
                    d1_name(name) + DwarfAsm::half(0x0106) + DwarfAsm::word(line) +
                        d1_attr_addr(0x0111, ".Ltext+" + std::to_string(low)) +
                        d1_attr_addr(0x0121, ".Ltext+" + std::to_string(high)) + sibling);
  };
  auto fn = [](const std::string &label, const char *name, unsigned low, unsigned high,
               const std::string &sibling) {
    return d1_entry(label, 0x06,
                    d1_name(name) + d1_attr_addr(0x0111, ".Ltext+" + std::to_string(low)) +
                        d1_attr_addr(0x0121, ".Ltext+" + std::to_string(high)) + sibling);
  };
  return "  .text\n.Ltext:\n  .fill 128, 1, 0x90\n  .section .debug,\"\",@progbits\n.Ld1:\n" +
         cu(".Lcu1", "one.c", ".Lline1", 0, 0x40, d1_sibling(".Lcu2")) +
         fn(".Lf1", "alpha", 0, 0x20, d1_sibling(".Lf2")) +
         fn(".Lf2", "beta", 0x20, 0x40, d1_sibling(".Lnull1")) + ".Lnull1:\n" +
         DwarfAsm::word("4") + cu(".Lcu2", "two.c", ".Lline2", 0x40, 0x60, "") +
         cu(".Lcu3", "three.c", ".Lline3", 0x60, 0x80, d1_sibling(".Lcu3")) +
         fn(".Lf3", "gamma", 0x60, 0x80, "") + "  .section .line,\"\",@progbits\n" +
         d1_lines(".Lline1", ".Ltext", {{10, 0}, {11, 8}, {20, 0x20}, {21, 0x30}}) +
         d1_lines(".Lline2", ".Ltext+0x40", {{5, 0}, {6, 0x10}, {7, 0x20}}) +
         d1_lines(".Lline3", ".Ltext+0x60", {{30, 0}, {31, 0x20}});
}

class Dwarf1 : public ::testing::TestWithParam<bool> {};

TEST_P(Dwarf1, UnitsFunctionsAndLines) {
  bool is64 = GetParam();
  std::string obj = assemble(dwarf1_source(), is64 ? "dwarf1-64.o" : "dwarf1-32.o", is64);
  ASSERT_FALSE(obj.empty());
  const std::vector<Query> queries = {
      {0x04, {{"alpha", "one.c", 10}}},
      {0x08, {{"alpha", "one.c", 11}}},
      {0x24, {{"beta", "one.c", 20}}},
      // At or past the last row: the function without a line.
      {0x34, {{"beta", "??", 0}}},
      // No sibling: no children, so no function.
      {0x44, {{"??", "two.c", 5}}},
      {0x50, {{"??", "two.c", 6}}},
      // A unit that names itself as its sibling: its children are still
      // read, and parsing goes on after it.
      {0x64, {{"gamma", "three.c", 30}}},
      // A unit's high address is outside it.
      {0x80, kNothing},
  };
  std::string err;
  expect_answers(obj, queries, is64 ? "x86-64" : "i386", &err);
}

INSTANTIATE_TEST_SUITE_P(Lines, Dwarf1, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "x86_64" : "i386"; });

}  // namespace
