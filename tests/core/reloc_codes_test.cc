// The generic relocation codes: the enumeration, the name table behind
// xol_get_reloc_code_name and the list they are generated from agree entry
// for entry.
#include <xol/reloc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

struct CodeCase {
  xol_reloc_code code;
  const char *name;
};

// Every enumerator with its own spelling, as the compiler sees it.
constexpr CodeCase kCodes[] = {
#include "reloc_codes_cases.inc"
};

std::vector<std::string> read_list() {
  std::ifstream in(std::string(XOL_SOURCE_DIR) + "/core/reloc-codes.list");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

TEST(RelocCodes, EveryCodeHasItsNameAndPosition) {
  std::vector<std::string> list = read_list();
  ASSERT_EQ(list.size(), 1854u);
  ASSERT_EQ(std::size(kCodes), list.size());
  EXPECT_EQ(XOL_RELOC_UNUSED, 1855);
  EXPECT_EQ(XOL_RELOC_CODE_COUNT, 1854);
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i]);
    // The code of a name is its position in the list, from 1.
    EXPECT_EQ(static_cast<size_t>(kCodes[i].code), i + 1);
    EXPECT_EQ(kCodes[i].name, list[i]);
    // Name table: code -> name, and the name maps back to the same code.
    const char *name = xol_get_reloc_code_name(kCodes[i].code);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, list[i].c_str());
    EXPECT_TRUE(seen.insert(name).second) << "duplicate name";
  }
}

TEST(RelocCodes, MarkersAndBounds) {
  EXPECT_STREQ(xol_get_reloc_code_name(XOL_RELOC_32), "XOL_RELOC_32");
  EXPECT_STREQ(xol_get_reloc_code_name(static_cast<xol_reloc_code>(0)), "@@uninitialized@@");
  EXPECT_STREQ(xol_get_reloc_code_name(XOL_RELOC_UNUSED), "@@overflow: XOL_RELOC_UNUSED@@");
  EXPECT_EQ(xol_get_reloc_code_name(static_cast<xol_reloc_code>(1856)), nullptr);
}

TEST(RelocCodes, CodesTheTargetsAnswerFor) {
  const CodeCase fixed[] = {
      {XOL_RELOC_64, "XOL_RELOC_64"},
      {XOL_RELOC_8_PCREL, "XOL_RELOC_8_PCREL"},
      {XOL_RELOC_32_SECREL, "XOL_RELOC_32_SECREL"},
      {XOL_RELOC_SIZE64, "XOL_RELOC_SIZE64"},
      {XOL_RELOC_16_BASEREL, "XOL_RELOC_16_BASEREL"},
      {XOL_RELOC_RVA, "XOL_RELOC_RVA"},
      {XOL_RELOC_NONE, "XOL_RELOC_NONE"},
      {XOL_RELOC_386_GOT32, "XOL_RELOC_386_GOT32"},
      {XOL_RELOC_386_IRELATIVE, "XOL_RELOC_386_IRELATIVE"},
      {XOL_RELOC_X86_64_GOT32, "XOL_RELOC_X86_64_GOT32"},
      {XOL_RELOC_X86_64_IRELATIVE, "XOL_RELOC_X86_64_IRELATIVE"},
      {XOL_RELOC_CTOR, "XOL_RELOC_CTOR"},
      {XOL_RELOC_VTABLE_INHERIT, "XOL_RELOC_VTABLE_INHERIT"},
      {XOL_RELOC_VTABLE_ENTRY, "XOL_RELOC_VTABLE_ENTRY"},
      {XOL_RELOC_RELC, "XOL_RELOC_RELC"},
      {XOL_RELOC_EPIPHANY_IMM8, "XOL_RELOC_EPIPHANY_IMM8"},
  };
  const int values[] = {1, 13, 14, 37, 57, 62, 72, 342, 365, 366, 392, 533, 1172, 1173, 1449, 1854};
  for (size_t i = 0; i < std::size(fixed); ++i) {
    EXPECT_EQ(static_cast<int>(fixed[i].code), values[i]) << fixed[i].name;
    EXPECT_STREQ(xol_get_reloc_code_name(fixed[i].code), fixed[i].name);
  }
}

// The generated files in the tree are what the generator makes of the list.
TEST(RelocCodes, GeneratedFilesAreCurrent) {
  if (xol_test::run("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  EXPECT_EQ(xol_test::run(std::string("python3 ") + XOL_SOURCE_DIR +
                          "/core/gen-reloc-codes.py --check " + XOL_SOURCE_DIR),
            0);
}

}  // namespace
