// INPUT_SECTION_FLAGS matching on the sections of a compiled object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/elflink.h"

namespace {

using namespace xol_test;

// Opens freshly compiled objects and calls the section matching and ordering functions on them
// directly, without running a link. The first test resolves a chain of flag names into two masks
// and then compares section types; the second gives .meta.a good and bad sh_link values and checks
// the address and order that come out. Both reporting callbacks keep just the format string, so
// the expected texts still hold their % directives.
std::vector<std::string> messages;
void collect(const char *format, ...) { messages.push_back(format); }
std::vector<std::string> warnings;
void collect_warning(const char *format, ...) { warnings.push_back(format); }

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
  // The chain runs from alloc to no_write; a leading 0 asks for the flag and a leading 1 refuses
  // it. So .text (0x6) passes, .data (0x3) fails on the write bit, and .comment fails because it
  // is not allocated.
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

  // This needs a fresh match, since m is already resolved and would not look at a new name.
  xol_section_flag_name bad{0, "SHF_NONSENSE", false, nullptr};
  xol_section_flag_match mb{0, 0, &bad, false};
  messages.clear();
  EXPECT_FALSE(xol_lookup_section_flags(f, &info, &mb, xol_get_section_by_name(f, ".text")));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Unrecognized INPUT_SECTION_FLAG %s\n");

  EXPECT_TRUE(_xol_elf_match_sections_by_type(f, xol_get_section_by_name(f, ".text"), f,
                                              xol_get_section_by_name(f, ".data")));
  // .text and .data both have contents in the file, whereas .bss is SHT_NOBITS and so differs. A
  // null section, as in the next check, counts as a match.
  EXPECT_FALSE(_xol_elf_match_sections_by_type(f, xol_get_section_by_name(f, ".text"), f,
                                               xol_get_section_by_name(f, ".bss")));
  EXPECT_TRUE(_xol_elf_match_sections_by_type(f, nullptr, f, xol_get_section_by_name(f, ".bss")));
  xol_close(f);
}

// SHF_LINK_ORDER sections sort by the output address of the sections they
// are linked to; one without a usable link sorts as address 0 after the
// back end's warning.
TEST(ElfSectionFlags, LinkOrderFollowsLinkedAddress) {
  xol_init();
  std::string obj = compile(
      ".section .text.a,\"ax\",@progbits\n ret\n"
      ".section .text.b,\"ax\",@progbits\n ret\n"
      ".section .meta.a,\"ao\",@progbits,.text.a\n .byte 1\n"
      ".section .meta.b,\"ao\",@progbits,.text.b\n .byte 2\n",
      temp_path("link-order.o"), "", "assembler");
  ASSERT_FALSE(obj.empty());
  xol *f = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(f != nullptr && xol_check_format(f, xol_format_object));
  // The record and the target are copied so that the handler changes for this file alone. f keeps
  // pointers to these locals, so it has to be closed before the test returns.
  elf_backend_record be = *static_cast<const elf_backend_record *>(f->target->backend_record);
  be.link_order_error_handler = collect_warning;
  xol_target vec = *f->target;
  vec.backend_record = &be;
  f->target = &vec;
  xol_section out{};
  out.vma = 0x2000;
  xol_section *ta = xol_get_section_by_name(f, ".text.a");
  xol_section *tb = xol_get_section_by_name(f, ".text.b");
  xol_section *ma = xol_get_section_by_name(f, ".meta.a");
  xol_section *mb = xol_get_section_by_name(f, ".meta.b");
  ASSERT_TRUE(ta && tb && ma && mb);
  ta->output_section = tb->output_section = &out;
  // Puts .text.a at 0x2000 + 0x10 = 0x2010, past .text.b at 0x2000, so a linked .meta.a sorts
  // second (1), while the fallback address 0 sorts it first (-1).
  ta->output_offset = 0x10;
  xol_link_order la{}, lb{};
  la.section = ma;
  lb.section = mb;

  auto *hdr = &static_cast<elf_section_data *>(ma->format_data)->this_hdr;
  // Saved because the rows overwrite sh_link; the last row needs the real link to show that a
  // missing output section is enough for the fallback.
  uint32_t link = hdr->sh_link;
  struct Row {
    const char *title;
    uint32_t link;
    bool linked_output;
    xol_vma address;
    int order;  // of .meta.a against .meta.b (at 0x2000)
  } rows[] = {
      {"linked", link, true, 0x2010, 1},
      {"link not set", 0, true, 0, -1},
      {"link out of range", 0xffff, true, 0, -1},
      {"linked section without output", link, false, 0, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.title);
    hdr->sh_link = r.link;
    ta->output_section = r.linked_output ? &out : nullptr;
    warnings.clear();
    EXPECT_EQ(xol_elflink::elf_linked_section_address(ma), r.address);
    // Counted before the comparison below, which needs the same address again and may add
    // warnings.
    EXPECT_EQ(warnings.size(), r.address == 0 ? 1u : 0u);
    EXPECT_EQ(xol_elflink::elf_order_by_linked_address(&la, &lb), r.order);
  }
  if (!warnings.empty()) EXPECT_EQ(warnings[0], "%B: warning: sh_link not set for section `%A'");
  EXPECT_EQ(xol_elflink::elf_order_by_linked_address(&lb, &lb), 0);
  xol_close(f);
}

}  // namespace
