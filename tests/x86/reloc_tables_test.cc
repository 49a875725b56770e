// The x86 relocation tables as data: every row's howto holds the row's
// values, and the lookups by type, by generic code and by name lead back to
// the row that the table gives them, on descriptors of each class.
#include <gtest/gtest.h>

#include <xol/reloc.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <list>
#include <set>
#include <string>

#include "common/testutil.h"
#include "x86/elf-x86-relocs.h"

namespace {

using namespace xol_x86;

xol *object_for(const std::string &triple) {
  // Descriptors keep the caller's file name: the paths stay alive.
  static std::list<std::string> paths;
  paths.push_back(xol_test::compile("", "empty-" + triple + ".o", "--target=" + triple));
  xol *abfd = xol_openr(paths.back().c_str(), nullptr);
  if (abfd != nullptr && !xol_check_format(abfd, xol_format_object)) {
    xol_close(abfd);
    return nullptr;
  }
  return abfd;
}

void check_table(const RelocTableView &t, xol *abfd,
                 const xol_reloc_howto *(*by_type)(xol *, unsigned)) {
  std::set<unsigned> types;
  for (unsigned i = 0; i < t.count; i++) {
    const RelocRow &r = t.rows[i];
    const xol_reloc_howto &h = t.howto[i];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(h.name, r.name);
    EXPECT_EQ(h.type, r.type);
    EXPECT_EQ(h.size, r.size);
    EXPECT_EQ(h.bitsize, r.bits);
    EXPECT_EQ(h.pc_relative, r.pc_relative);
    EXPECT_EQ(h.pcrel_offset, r.pc_relative);
    EXPECT_EQ(h.overflow_check, r.overflow);
    EXPECT_EQ(h.src_mask, r.mask);
    EXPECT_EQ(h.dst_mask, r.mask);
    EXPECT_EQ(h.partial_inplace, r.partial_inplace);
    EXPECT_EQ(h.rightshift, 0u);
    EXPECT_EQ(h.bitpos, 0u);
    EXPECT_EQ(h.special_function == nullptr, r.apply == Apply::none);
    if (r.alternate) continue;
    EXPECT_TRUE(types.insert(r.type).second) << "type listed twice";
    EXPECT_EQ(by_type(abfd, r.type), &h);
    for (xol_reloc_code code : {r.code, r.code2})
      if (code != 0) EXPECT_EQ(xol_reloc_type_lookup(abfd, code), &h) << code;
    EXPECT_EQ(xol_reloc_name_lookup(abfd, r.name), &h);
  }
}

TEST(X86RelocTables, LookupsAgreeWithEveryRow) {
  xol *x64 = object_for("x86_64-linux-gnu");
  xol *i386 = object_for("i386-linux-gnu");
  ASSERT_TRUE(x64 && i386);
  check_table(x86_64_relocs, x64, elf_x86_64_rtype_to_howto);
  check_table(i386_relocs, i386, elf_i386_rtype_to_howto);
  xol_close(x64);
  xol_close(i386);
}

// On x32 every type reads as on x86-64 except R_X86_64_32, which takes the
// table's bit-field row, by type, by code and by name.
TEST(X86RelocTables, X32TakesTheAlternateRow) {
  xol *x32 = object_for("x86_64-linux-gnux32");
  ASSERT_NE(x32, nullptr);
  int alt = -1;
  for (unsigned i = 0; i < x86_64_relocs.count; i++)
    if (x86_64_relocs.rows[i].alternate) alt = static_cast<int>(i);
  ASSERT_GE(alt, 0);
  const xol_reloc_howto *row = &x86_64_relocs.howto[alt];
  EXPECT_EQ(row->type, R_X86_64_32);
  EXPECT_EQ(row->overflow_check, xol_overflow_check_bitfield);
  EXPECT_EQ(elf_x86_64_rtype_to_howto(x32, R_X86_64_32), row);
  EXPECT_EQ(xol_reloc_type_lookup(x32, XOL_RELOC_32), row);
  EXPECT_EQ(xol_reloc_name_lookup(x32, "r_x86_64_32"), row);
  EXPECT_EQ(elf_x86_64_rtype_to_howto(x32, R_X86_64_PC32), &x86_64_relocs.howto[2]);
  xol_close(x32);
}

// The index of each table keeps the psABI's numbering: x86-64 types 0-38
// are their own rows and the code map has 40 codes; i386 types fall in
// three dense runs.
TEST(X86RelocTables, TypeNumbering) {
  for (unsigned type = 0; type <= 38; type++)
    EXPECT_EQ(x86_64_relocs.row_of_type[type], static_cast<int>(type));
  unsigned codes = 0;
  for (unsigned i = 0; i < x86_64_relocs.count; i++) codes += x86_64_relocs.rows[i].code != 0;
  EXPECT_EQ(codes, 40u);
  struct Run {
    unsigned first, last, row;
  } runs[] = {{0, 10, 0}, {14, 23, 11}, {32, 42, 21}, {250, 251, 32}};
  for (const Run &r : runs)
    for (unsigned type = r.first; type <= r.last; type++)
      EXPECT_EQ(i386_relocs.row_of_type[type], static_cast<int>(r.row + type - r.first)) << type;
  for (unsigned type : {11u, 13u, 24u, 31u, 44u, 249u, 252u, 255u})
    EXPECT_EQ(i386_relocs.row_of_type[type], -1) << type;
}

}  // namespace
