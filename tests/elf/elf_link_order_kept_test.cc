// sh_link of an SHF_LINK_ORDER output section in a link whose linked input
// section was discarded as a duplicate COMDAT member: the section kept in
// its place stands in when it has the same size, else the layout fails.
// Two assembled objects with the same group (a code member and a
// link-order member) are the inputs; the second's members are discarded as
// the group pass discards them (output section the absolute section, kept
// section the first object's group).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/link.h>
#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

elf_section_data *sdata(xol_section *s) { return static_cast<elf_section_data *>(s->format_data); }

std::string object(const char *name, int code_bytes) {
  std::string text = ".section .text.foo,\"axG\",@progbits,foo,comdat\n.globl foo\nfoo:\n";
  for (int i = 0; i < code_bytes; i++) text += "ret\n";
  text += ".section .meta,\"aoG\",@progbits,foo,comdat,foo\n.quad foo\n";
  return compile(text, name, "", "assembler");
}

xol_section *group_of(xol *f) {
  for (xol_section *s = f->sections; s != nullptr; s = s->next)
    if (sdata(s)->this_hdr.sh_type == ELF_SHT_GROUP) return s;
  return nullptr;
}

// From llvm-readelf -S: the index of section NAME, and its Lk column.
int sdata_index_of(const std::string &table, const std::string &name) {
  size_t at = table.find(" " + name + " ");
  if (at == std::string::npos) return -1;
  size_t open = table.rfind('[', at);
  return std::stoi(table.substr(open + 1));
}

std::string link_of(const std::string &table, const std::string &name) {
  size_t at = table.find(" " + name + " ");
  if (at == std::string::npos) return "";
  size_t end = table.find('\n', at);
  std::string line = table.substr(at, end - at);
  // Columns after the name: Type Address Off Size ES Flg Lk Inf Al.
  std::vector<std::string> cols;
  for (size_t p = 0; p < line.size();) {
    while (p < line.size() && line[p] == ' ') p++;
    size_t q = line.find(' ', p);
    if (q == std::string::npos) q = line.size();
    if (q > p) cols.push_back(line.substr(p, q - p));
    p = q;
  }
  return cols.size() >= 3 ? cols[cols.size() - 3] : "";
}

struct Case {
  const char *name;
  int second_code_bytes;  // the discarded copy's size
  bool kept;              // the discarded member knows its kept group
  bool ok;
};

class LinkOrderKept : public ::testing::TestWithParam<Case> {};

TEST_P(LinkOrderKept, UsesTheKeptSection) {
  const Case &c = GetParam();
  std::string pa = object((std::string("lok-a-") + c.name + ".o").c_str(), 2);
  std::string pb = object((std::string("lok-b-") + c.name + ".o").c_str(), c.second_code_bytes);
  xol *a = open_object(pa), *b = open_object(pb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string out_path = temp_path(std::string("lok-") + c.name + ".o");
  xol *out = xol_openw(out_path.c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  const uint32_t code = SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_READONLY | SECF_HAS_CONTENTS;
  xol_section *text = xol_make_section_anyway_with_flags(out, ".text.foo", code);
  xol_section *meta = xol_make_section_anyway_with_flags(out, ".meta", code & ~SECF_CODE);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(meta, nullptr);

  xol_section *a_text = xol_get_section_by_name(a, ".text.foo");
  xol_section *b_text = xol_get_section_by_name(b, ".text.foo");
  ASSERT_NE(a_text, nullptr);
  ASSERT_NE(b_text, nullptr);
  a_text->output_section = text;
  b_text->output_section = xol_abs_section_ptr;
  b_text->kept_section = c.kept ? group_of(a) : nullptr;
  // The output's link-order section follows the discarded copy.
  sdata(meta)->this_hdr.sh_flags = ELF_SHF_LINK_ORDER;
  sdata(meta)->linked_to = b_text;

  xol_link_info info{};
  info.relocatable = 1;
  StderrCapture cap;
  xol_set_error(xol_error_no_error);
  bool ok = _xol_elf_compute_section_file_positions(out, &info);
  std::string messages = cap.finish();
  EXPECT_EQ(ok, c.ok) << messages;
  EXPECT_NE(messages.find("sh_link of section `.meta' points to discarded section `.text.foo"),
            std::string::npos)
      << messages;
  if (ok)
    EXPECT_EQ(sdata(meta)->this_hdr.sh_link, sdata(text)->this_idx);
  else
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  static const unsigned char bytes[8] = {0xc3, 0xc3};
  if (ok) {
    ASSERT_TRUE(xol_set_section_contents(out, text, bytes, 0, text->size));
    ASSERT_TRUE(xol_set_section_contents(out, meta, bytes, 0, meta->size));
    ASSERT_TRUE(xol_close(out));
    // llvm-readelf reads the link: ".meta" names ".text.foo" by index.
    std::string s = run_output("llvm-readelf -S '" + out_path + "' 2>&1");
    std::string want = std::to_string(sdata_index_of(s, ".text.foo"));
    EXPECT_EQ(link_of(s, ".meta"), want) << s;
  } else {
    StderrCapture quiet;  // closing lays the file out again, without the link
    if (!xol_close(out)) xol_close_all_done(out);
  }
  xol_close(a);
  xol_close(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkOrderKept,
                         ::testing::Values(Case{"same_size", 2, true, true},
                                           Case{"other_size", 3, true, false},
                                           Case{"none_kept", 2, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
