// The i386 Linux shared-library fix-ups: hand-made program and library
// stub objects linked in process, with the ".linux-dynamic" words checked
// against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/testutil.h"
#include "helpers.h"
#include "link_runner.h"

namespace {

using aout_fixture::File;
using aout_fixture::Symbol;
using aout_test::Handle;

using aout_test::link_messages;
using aout_test::LinkOptions;
using aout_test::LinkResult;

// Links with the fix-ups sized after the inputs (or before LATE).
LinkResult link(const std::vector<File> &files, const std::string &name, LinkOptions opt = {}) {
  opt.size_fixups = true;
  return aout_test::link_objects(files, name, opt);
}

// A program whose text holds printf at 0x1234 and foo at 0x1230 once
// linked (text starts at 0x1020).
File program() {
  File f;
  f.text.assign(0x220, 0x90);
  f.data.assign(8, 0);
  f.symbols = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
               {"printf", N_TEXT | N_EXT, 0, 0, 0x214},
               {"foo", N_TEXT | N_EXT, 0, 0, 0x210}};
  return f;
}

File stub(std::vector<Symbol> symbols, bool conflicts = true) {
  File f;
  f.data.assign(4, 0);
  if (conflicts)
    symbols.insert(symbols.begin(), {"__SHARABLE_CONFLICTS__", N_SETA | N_EXT, 0, 0, 0});
  f.symbols = std::move(symbols);
  return f;
}

bool has_symbol(xol *abfd, const char *name) {
  for (xol_symbol *s : aout_test::symbols(abfd))
    if (std::strcmp(s->name, name) == 0) return true;
  return false;
}

TEST(AoutLinuxFixups, JumpSlotOfAProgramFunction) {
  LinkResult r =
      link({program(), stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}})}, "plt");
  ASSERT_TRUE(r.ok) << link_messages();
  // One jump pair: the displacement of a 5-byte jump at 0x60001000 to
  // 0x1234, and the operand's address.
  EXPECT_EQ(r.fixup_words, (std::vector<uint32_t>{1, 0xa000022f, 0x60001001, 0}));
  EXPECT_FALSE(has_symbol(r.output.get(), "__PLT_printf"));
  EXPECT_TRUE(has_symbol(r.output.get(), "printf"));
}

TEST(AoutLinuxFixups, BuiltinFixupsFollowAZeroPair) {
  // foo redefined as absolute makes a built-in fix-up; the second
  // __PLT_printf makes a jump fix-up at adding, and the tally one more for
  // the first definition.
  LinkResult r = link({program(),
                       stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000},
                             {"foo", N_ABS | N_EXT, 0, 0, 0x60002000},
                             {"__BUILTIN_FIXUPS__", N_ABS | N_EXT, 0, 0, 0x60004000}}),
                       stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001010}}, false)},
                      "builtin");
  ASSERT_TRUE(r.ok) << link_messages();
  EXPECT_EQ(r.fixup_words, (std::vector<uint32_t>{4, 0xa000022f, 0x60001001, 0xa000021f, 0x60001011,
                                                  0, 0, 0x1230, 0x60002000, 0x60004000}));
  EXPECT_EQ(link_messages(), "");
}

TEST(AoutLinuxFixups, SizingFailures) {
  struct Case {
    const char *name;
    File stub;
    const char *message;
  };
  const Case cases[] = {
      {"versioned", stub({{"__NEEDS_SHRLIB_libc_4", N_UNDF | N_EXT, 0, 0, 0}}),
       "Output file requires shared library `libc.so.4'\n"},
      {"plain", stub({{"__NEEDS_SHRLIB_libm", N_UNDF | N_EXT, 0, 0, 0}}),
       "Output file requires shared library `libm'\n"},
      // Fix-ups, but no stub made ".linux-dynamic" to hold them.
      {"no-section", stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}}, false), ""},
  };
  for (const Case &c : cases) {
    LinkResult r = link({program(), c.stub}, std::string("size-") + c.name);
    EXPECT_FALSE(r.sized) << c.name;
    EXPECT_EQ(r.size_error, xol_error_bad_value) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(link_messages(), c.message) << c.name;
  }
}

TEST(AoutLinuxFixups, WriterKeepsToTheSizedSection) {
  File plt = stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}});
  // The sizing never ran: no contents to fill, the link fails.
  LinkOptions unsized;
  LinkResult r = aout_test::link_objects({program(), plt}, "unsized", unsized);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(link_messages().find("was not sized"), std::string::npos) << link_messages();

  // A fix-up made after the sizing (a second __PLT_printf, against the
  // first's absolute address) has no room: the newest pair is written, the
  // count says one, and the mismatch is reported.
  LinkOptions late;
  late.late = {stub({{"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001010}}, false)};
  r = link({program(), plt}, "late", late);
  ASSERT_TRUE(r.ok) << link_messages();
  EXPECT_EQ(r.fixup_words, (std::vector<uint32_t>{1, 0xffffffeb, 0x60001011, 0}));
  EXPECT_EQ(link_messages(), "Warning: fixup count mismatch\n");
}

TEST(AoutLinuxFixups, OtherTargetsAreNotSized) {
  std::string path = xol_test::temp_path("fixup-other.o");
  Handle out(xol_openw(path.c_str(), "elf32-i386"));
  ASSERT_TRUE(out != nullptr && xol_set_format(out.get(), xol_format_object));
  xol_link_info info{};
  EXPECT_TRUE(xol_i386linux_size_dynamic_sections(out.get(), &info));
}

}  // namespace
