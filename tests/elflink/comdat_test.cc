// COMDAT groups and link-once sections of assembled objects, fed to the
// already-linked slot in link order: which copies go, what stands in for
// them, and the kept-section lookup relocations use.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

void ignore(const char *, ...) {}

// A single-member group "foo" and link-once sections of the same key.
const char *const kGroupFoo =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n.globl foo\nfoo: ret\n";
const char *const kLinkonceFoo =
    ".section .gnu.linkonce.t.foo,\"ax\",@progbits\n.globl foo\nfoo: ret\n";
const char *const kLinkonceFooLonger =
    ".section .gnu.linkonce.t.foo,\"ax\",@progbits\n.globl foo\nfoo: nop\n ret\n";
const char *const kLinkonceOther =
    ".section .gnu.linkonce.t.foo,\"ax\",@progbits\n.globl other\nother: ret\n";
// Two members: no stand-in for a link-once section.
const char *const kGroupFooTwo =
    ".section .text.foo,\"axG\",@progbits,foo,comdat\n.globl foo\nfoo: ret\n"
    ".section .data.foo,\"awG\",@progbits,foo,comdat\n.long 1\n";

class Comdat : public ::testing::Test {
 protected:
  void SetUp() override {
    xol_init();
    cb_.einfo = ignore;
    info_.callbacks = &cb_;
    ASSERT_TRUE(xol_section_already_linked_table_init());
  }
  void TearDown() override {
    xol_section_already_linked_table_free();
    for (xol *f : files_) xol_close(f);
  }
  // Assembles SOURCE and passes each of its sections to the slot.
  xol *input(const std::string &source) {
    std::string name = "comdat-" + std::to_string(counter_++) + ".o";
    paths_.push_back(compile(source, temp_path(name), "", "assembler"));
    xol *f = open_object(paths_.back());
    EXPECT_TRUE(f != nullptr);
    if (f == nullptr) return nullptr;
    files_.push_back(f);
    for (xol_section *s = f->sections; s != nullptr; s = s->next)
      _xol_elf_section_already_linked(f, s, &info_);
    return f;
  }
  static xol_section *section(xol *f, const char *name) { return xol_get_section_by_name(f, name); }
  static bool discarded(const xol_section *s) { return s->output_section == xol_abs_section_ptr; }
  xol_link_callbacks cb_{};
  xol_link_info info_{};
  std::deque<std::string> paths_;
  std::vector<xol *> files_;
  int counter_ = 0;
};

TEST_F(Comdat, SingleMemberGroupAndLinkonceStandInForEachOther) {
  // The later of the two goes when their symbols match.
  struct Row {
    const char *title;
    const char *first, *second;
    bool second_discarded;
  } rows[] = {
      {"group then link-once", kGroupFoo, kLinkonceFoo, true},
      {"link-once then group", kLinkonceFoo, kGroupFoo, true},
      {"other symbols", kGroupFoo, kLinkonceOther, false},
      {"group of two members", kGroupFooTwo, kLinkonceFoo, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.title);
    TearDown();
    files_.clear();
    SetUp();
    xol *a = input(r.first);
    xol *b = input(r.second);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    bool b_group = r.second == kGroupFoo;
    xol_section *gone = section(b, b_group ? ".text.foo" : ".gnu.linkonce.t.foo");
    ASSERT_TRUE(gone != nullptr);
    EXPECT_EQ(discarded(gone), r.second_discarded);
    if (b_group) EXPECT_EQ(discarded(section(b, ".group")), r.second_discarded);
    for (xol_section *s = a->sections; s != nullptr; s = s->next) EXPECT_FALSE(discarded(s));
    if (!r.second_discarded) continue;
    xol_section *stand_in = section(a, b_group ? ".gnu.linkonce.t.foo" : ".text.foo");
    EXPECT_EQ(gone->kept_section, stand_in);
    EXPECT_EQ(_xol_elf_check_kept_section(gone, &info_), stand_in);
  }
}

TEST_F(Comdat, KeptSectionMustMatchInSize) {
  xol *a = input(kGroupFoo);
  xol *b = input(kLinkonceFooLonger);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  xol_section *gone = section(b, ".gnu.linkonce.t.foo");
  ASSERT_TRUE(discarded(gone));
  EXPECT_EQ(_xol_elf_check_kept_section(gone, &info_), nullptr);
}

TEST_F(Comdat, KeptGroupGivesItsMatchingMember) {
  // A discarded group's members name the kept group section; the lookup
  // finds the member of the same symbols.
  xol *a = input(kGroupFooTwo);
  xol *b = input(kGroupFooTwo);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  xol_section *text = section(b, ".text.foo");
  EXPECT_TRUE(discarded(text) && discarded(section(b, ".data.foo")));
  EXPECT_EQ(text->kept_section, section(a, ".group"));
  EXPECT_EQ(_xol_elf_check_kept_section(text, &info_), section(a, ".text.foo"));
  // .data.foo defines no symbol: no member matches, and the link is cut.
  xol_section *data = section(b, ".data.foo");
  EXPECT_EQ(_xol_elf_check_kept_section(data, &info_), nullptr);
  EXPECT_EQ(data->kept_section, nullptr);
  // Without memory kept the same answer comes from a fresh summary.
  info_.reduce_memory = 1;
  text->kept_section = section(a, ".group");
  EXPECT_EQ(_xol_elf_check_kept_section(text, &info_), section(a, ".text.foo"));
}

}  // namespace
