// A group of a relocatable output whose signature is a global symbol of
// the input group (sh_info -2 while the link runs): once the global
// symbols are written, the group section takes that symbol's output index
// through its first member's input group.  A symbol left unwritten or an
// input group naming a symbol past its table fails the group.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <xol/elf-link.h>
#include <xol/elf.h>
#include <xol/link.h>
#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

elf_section_data *sdata(xol_section *s) { return static_cast<elf_section_data *>(s->format_data); }

struct Case {
  const char *name;
  int64_t indx;           // the output index the signature symbol was given
  uint32_t input_symndx;  // 0: the input group's own sh_info
  bool ok;
};

class GroupSignature : public ::testing::TestWithParam<Case> {};

TEST_P(GroupSignature, TakesTheGlobalSymbolsIndex) {
  const Case &c = GetParam();
  std::string obj =
      compile(".section .text.foo,\"axG\",@progbits,foo,comdat\n.globl foo\nfoo:\nret\n",
              std::string("sig-") + c.name + ".o", "", "assembler");
  xol *in = open_object(obj);
  ASSERT_NE(in, nullptr);
  std::string path = temp_path(std::string("sig-") + c.name + ".r.o");
  xol *out = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  xol_link_callbacks cb{};
  xol_link_info info{};
  info.callbacks = &cb;
  info.output = out;
  info.relocatable = 1;
  info.hash = xol_link_hash_table_create(out);
  ASSERT_NE(info.hash, nullptr);
  ASSERT_TRUE(xol_link_add_symbols(in, &info));

  xol_section *in_group = nullptr;
  for (xol_section *s = in->sections; s != nullptr; s = s->next)
    if (sdata(s)->this_hdr.sh_type == ELF_SHT_GROUP) in_group = s;
  ASSERT_NE(in_group, nullptr);
  if (c.input_symndx != 0) sdata(in_group)->this_hdr.sh_info = c.input_symndx;
  xol_section *in_text = xol_get_section_by_name(in, ".text.foo");
  ASSERT_NE(in_text, nullptr);

  const uint32_t code = SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_READONLY | SECF_HAS_CONTENTS;
  xol_section *group =
      xol_make_section_anyway_with_flags(out, ".group", SECF_GROUP | SECF_LINK_ONCE);
  xol_section *text = xol_make_section_anyway_with_flags(out, ".text.foo", code);
  ASSERT_TRUE(group != nullptr && text != nullptr);
  ASSERT_TRUE(xol_set_section_size(out, group, 8));
  ASSERT_TRUE(xol_set_section_size(out, text, 1));
  in_text->output_section = text;
  in_group->output_section = group;
  sdata(group)->next_in_group = in_text;
  sdata(group)->this_hdr.sh_info = static_cast<uint32_t>(-2);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info.hash, "foo", false, false, true));
  ASSERT_NE(h, nullptr);
  h->indx = c.indx;

  ASSERT_TRUE(_xol_elf_compute_section_file_positions(out, &info));
  bool failed = false;
  StderrCapture cap;
  xol_set_error(xol_error_no_error);
  xol_elf_set_group_contents(out, group, &failed);
  std::string messages = cap.finish();
  EXPECT_EQ(!failed, c.ok) << messages;
  if (c.ok) {
    EXPECT_EQ(sdata(group)->this_hdr.sh_info, static_cast<uint32_t>(c.indx));
    const unsigned char *w = sdata(group)->this_hdr.contents;
    ASSERT_NE(w, nullptr);
    uint32_t flag, member;
    std::memcpy(&flag, w, 4);
    std::memcpy(&member, w + 4, 4);
    EXPECT_EQ(flag, 1u);  // GRP_COMDAT
    EXPECT_EQ(member, sdata(text)->this_idx);
  } else {
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  }
  xol_link_hash_table_free(out, info.hash);
  {
    StderrCapture quiet;  // the unfinished output is not written
    if (!xol_close(out)) xol_close_all_done(out);
  }
  xol_close(in);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupSignature,
                         ::testing::Values(Case{"written", 5, 0, true},
                                           Case{"unwritten", -1, 0, false},
                                           Case{"past_symbols", 5, 1000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
