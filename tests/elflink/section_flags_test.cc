// INPUT_SECTION_FLAGS matching on the sections of a compiled object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::vector<std::string> messages;
void collect(const char *format, ...) { messages.push_back(format); }

TEST(ElfSectionFlags, MatchesAndRefuses) {
  xol_init();
  std::string obj = compile("int f(void) { return 1; } const int r = 2; int d = 3; int z;",
                            temp_path("flags.o"), "-O1");
  ASSERT_FALSE(obj.empty());
  xol *f = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(f != nullptr && xol_check_format(f, xol_format_object));
  xol_link_callbacks cb{};
  cb.einfo = collect;
  xol_link_info info{};
  info.callbacks = &cb;
  info.output = f;

  // SHF_ALLOC & !SHF_WRITE: allocated read-only sections only.
  xol_section_flag_name no_write{1, "SHF_WRITE", false, nullptr};
  xol_section_flag_name alloc{0, "SHF_ALLOC", false, &no_write};
  xol_section_flag_match m{0, 0, &alloc, false};
  struct Row {
    const char *section;
    bool match;
  } rows[] = {{".text", true}, {".rodata", true}, {".data", false}, {".comment", false}};
  for (const Row &r : rows) {
    xol_section *s = xol_get_section_by_name(f, r.section);
    ASSERT_TRUE(s != nullptr) << r.section;
    EXPECT_EQ(xol_lookup_section_flags(f, &info, &m, s), r.match) << r.section;
  }
  EXPECT_TRUE(m.resolved);
  EXPECT_EQ(m.required_flags, 0x2u);
  EXPECT_EQ(m.forbidden_flags, 0x1u);
  // Resolved once: the names are not read again.
  alloc.name = "SHF_NONSENSE";
  EXPECT_TRUE(xol_lookup_section_flags(f, &info, &m, xol_get_section_by_name(f, ".text")));

  xol_section_flag_name bad{0, "SHF_NONSENSE", false, nullptr};
  xol_section_flag_match mb{0, 0, &bad, false};
  messages.clear();
  EXPECT_FALSE(xol_lookup_section_flags(f, &info, &mb, xol_get_section_by_name(f, ".text")));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Unrecognized INPUT_SECTION_FLAG %s\n");

  EXPECT_TRUE(_xol_elf_match_sections_by_type(f, xol_get_section_by_name(f, ".text"), f,
                                              xol_get_section_by_name(f, ".data")));
  EXPECT_FALSE(_xol_elf_match_sections_by_type(f, xol_get_section_by_name(f, ".text"), f,
                                               xol_get_section_by_name(f, ".bss")));
  EXPECT_TRUE(_xol_elf_match_sections_by_type(f, nullptr, f, xol_get_section_by_name(f, ".bss")));
  xol_close(f);
}

}  // namespace
