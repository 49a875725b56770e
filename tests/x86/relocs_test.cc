// The x86-64 and i386 relocation tables: every type against the psABI
// numbers and the names llvm-readobj gives on objects clang assembles, the
// shape of the rows, and the lookups by code, by name and by type.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <cctype>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/elf_compare.h"
#include "tools/xol-dump-symbols.h"
#include "x86/elf-x86-relocs.h"

namespace {

using elf_compare::LlvmReloc;
using elf_compare::open_object;
using elf_compare::readobj_relocs;

// One expected row of a relocation table. A row with assembles false stays out of the assembled
// object, so only the lookup by type is checked for it.
struct TableRow {
  const char *name;
  unsigned type;
  bool assembles = true;  // clang's ".reloc" knows the name
};

// The psABI numbers of every x86-64 type the table describes.
const TableRow kX86_64[] = {
    {"R_X86_64_NONE", 0},
    {"R_X86_64_64", 1},
    {"R_X86_64_PC32", 2},
    {"R_X86_64_GOT32", 3},
    {"R_X86_64_PLT32", 4},
    {"R_X86_64_COPY", 5},
    {"R_X86_64_GLOB_DAT", 6},
    {"R_X86_64_JUMP_SLOT", 7},
    {"R_X86_64_RELATIVE", 8},
    {"R_X86_64_GOTPCREL", 9},
    {"R_X86_64_32", 10},
    {"R_X86_64_32S", 11},
    {"R_X86_64_16", 12},
    {"R_X86_64_PC16", 13},
    {"R_X86_64_8", 14},
    {"R_X86_64_PC8", 15},
    {"R_X86_64_DTPMOD64", 16},
    {"R_X86_64_DTPOFF64", 17},
    {"R_X86_64_TPOFF64", 18},
    {"R_X86_64_TLSGD", 19},
    {"R_X86_64_TLSLD", 20},
    {"R_X86_64_DTPOFF32", 21},
    {"R_X86_64_GOTTPOFF", 22},
    {"R_X86_64_TPOFF32", 23},
    {"R_X86_64_PC64", 24},
    {"R_X86_64_GOTOFF64", 25},
    {"R_X86_64_GOTPC32", 26},
    {"R_X86_64_GOT64", 27},
    {"R_X86_64_GOTPCREL64", 28},
    {"R_X86_64_GOTPC64", 29},
    {"R_X86_64_GOTPLT64", 30},
    {"R_X86_64_PLTOFF64", 31},
    {"R_X86_64_SIZE32", 32},
    {"R_X86_64_SIZE64", 33},
    {"R_X86_64_GOTPC32_TLSDESC", 34},
    {"R_X86_64_TLSDESC_CALL", 35},
    {"R_X86_64_TLSDESC", 36},
    {"R_X86_64_IRELATIVE", 37},
    {"R_X86_64_GOTPCRELX", 41},
    {"R_X86_64_REX_GOTPCRELX", 42},
};

// The numbers have gaps (11-13 and 24-31), so a position in this list is not a type:
// R_386_TLS_TPOFF is type 14 at index 11. The vtable types 250 and 251 are left to the lookup test
// below.
const TableRow kI386[] = {
    {"R_386_NONE", 0},          {"R_386_32", 1},
    {"R_386_PC32", 2},          {"R_386_GOT32", 3},
    {"R_386_PLT32", 4},         {"R_386_COPY", 5},
    {"R_386_GLOB_DAT", 6},      {"R_386_JUMP_SLOT", 7},
    {"R_386_RELATIVE", 8},      {"R_386_GOTOFF", 9},
    {"R_386_GOTPC", 10},        {"R_386_TLS_TPOFF", 14},
    {"R_386_TLS_IE", 15},       {"R_386_TLS_GOTIE", 16},
    {"R_386_TLS_LE", 17},       {"R_386_TLS_GD", 18},
    {"R_386_TLS_LDM", 19},      {"R_386_16", 20},
    {"R_386_PC16", 21},         {"R_386_8", 22},
    {"R_386_PC8", 23},          {"R_386_TLS_LDO_32", 32},
    {"R_386_TLS_IE_32", 33},    {"R_386_TLS_LE_32", 34},
    {"R_386_TLS_DTPMOD32", 35}, {"R_386_TLS_DTPOFF32", 36},
    {"R_386_TLS_TPOFF32", 37},  {"R_386_SIZE32", 38, false},
    {"R_386_TLS_GOTDESC", 39},  {"R_386_TLS_DESC_CALL", 40},
    {"R_386_TLS_DESC", 41},     {"R_386_IRELATIVE", 42},
    {"R_386_GOT32X", 43},
};

// An object with one ".reloc" of every type, assembled by clang, read back
// with the names and numbers llvm-readobj gives.
void check_table(const TableRow *rows, size_t n, const char *target, const char *obj) {
  // ASSERT failures return from this helper alone, so a failure for one target does not keep the
  // caller from checking the next.
  std::string src;
  size_t assembled = 0;
  // Each row owns the 8 bytes at its index times 8, wide enough for the largest field, and a
  // skipped row still uses up its slot. R_386_SIZE32 is index 27, so nothing is placed at offset
  // 216 and R_386_TLS_GOTDESC follows at 224. The checks below find a row's relocation by this
  // same offset.
  for (size_t i = 0; i < n; i++)
    if (rows[i].assembles) {
      src += ".reloc " + std::to_string(i * 8) + ", " + rows[i].name + ", sym\n";
      assembled++;
    }
  // Room for the last slot too: 40 rows give 320 bytes, so the field at offset 312 still ends
  // inside the section.
  src += ".data\n.zero " + std::to_string(n * 8) + "\n";
  // .reloc applies to the section current at its place: put them in .data.
  src = ".data\n" + src;
  std::string path = xol_test::compile(src, obj, std::string("--target=") + target, "assembler");
  ASSERT_FALSE(path.empty());
  auto ref = readobj_relocs(path);
  xol *abfd = open_object(path);
  ASSERT_NE(abfd, nullptr);
  std::vector<xol_symbol *> syms;
  ASSERT_TRUE(xol_dump::read_symbols(abfd, false, &syms));
  // The call below passes no symbol count; the null marks the end of the table.
  syms.push_back(nullptr);
  xol_section *data = xol_get_section_by_name(abfd, ".data");
  ASSERT_NE(data, nullptr);
  // The bound is in bytes, and 8 is the size of a host pointer, whatever the word size of the
  // target.
  std::vector<xol_reloc *> rel(xol_get_reloc_upper_bound(abfd, data) / 8);
  ASSERT_EQ(xol_canonicalize_reloc(abfd, data, rel.data(), syms.data()),
            static_cast<int64_t>(assembled));
  // Only .data has relocations in this source, so the first group is the whole list.
  const auto &lr = ref.begin()->second;
  ASSERT_EQ(lr.size(), assembled);
  // Keyed by offset so that the order in which the relocations are read does not matter. Looking
  // up an offset that is absent inserts a null, which the ASSERT_NE in the loop catches.
  std::map<uint64_t, const xol_reloc *> by_offset;
  for (size_t i = 0; i < assembled; i++) by_offset[rel[i]->offset] = rel[i];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  bool is64 = std::string(target).rfind("x86_64", 0) == 0;
  for (size_t i = 0; i < n; i++) {
    // This check comes before the skip, so rows that were not assembled get it too. A type without
    // a row yields the NONE row instead of null, so a missing entry shows up here as a wrong name.
    const xol_reloc_howto *by_type = is64 ? elf_x86_64_rtype_to_howto(abfd, rows[i].type)
                                          : elf_i386_rtype_to_howto(abfd, rows[i].type);
    EXPECT_STREQ(by_type->name, rows[i].name);
    if (!rows[i].assembles) continue;
    const xol_reloc *r = by_offset[i * 8];
    ASSERT_NE(r, nullptr) << rows[i].name;
    EXPECT_STREQ(r->howto->name, rows[i].name);
    EXPECT_EQ(r->howto->type, rows[i].type) << rows[i].name;
    // The name lookup gives the same row, whatever the case of the name.
    std::string lower = rows[i].name;
    for (char &c : lower) c = static_cast<char>(std::tolower(c));
    // Compares addresses, not contents: both paths must end at the same element of the table.
    EXPECT_EQ(xol_reloc_name_lookup(abfd, lower.c_str()), r->howto) << rows[i].name;
  }
  // The loop above compares with the hand-written rows; this one compares with what llvm-readobj
  // read independently from the same file.
  for (const LlvmReloc &l : lr) EXPECT_STREQ(by_offset[l.offset]->howto->name, l.type.c_str());
  xol_close(abfd);
}

TEST(X86Relocs, EveryTypeReadsAsLlvmNamesIt) {
  check_table(kX86_64, std::size(kX86_64), "x86_64-linux-gnu", "all64.o");
  check_table(kI386, std::size(kI386), "i386-linux-gnu", "all32.o");
}

TEST(X86Relocs, TableShapes) {
  using namespace xol_x86;
  // ASSERT, not EXPECT: the fixed row numbers used below must lie inside the tables.
  ASSERT_EQ(x86_64_howto_count, 44u);
  ASSERT_EQ(i386_howto_count, 35u);
  for (unsigned i = 0; i < x86_64_howto_count; i++) {
    const xol_reloc_howto &h = x86_64_howto_table[i];
    EXPECT_FALSE(h.partial_inplace) << h.name;
    EXPECT_EQ(h.rightshift, 0u);
    EXPECT_EQ(h.bitpos, 0u);
    EXPECT_EQ(h.pc_relative, h.pcrel_offset) << h.name;
    EXPECT_EQ(h.src_mask, h.dst_mask) << h.name;
  }
  // The relaxable GOT loads behave as the GOT load they stand for.
  for (unsigned row : {42u, 43u}) {
    // Row and type numbers part here. Row 41 is the x32 form of R_X86_64_32, so types 41 and 42
    // are not at their own index, while row 9 is still type 9, R_X86_64_GOTPCREL.
    const xol_reloc_howto &h = x86_64_howto_table[row], &g = x86_64_howto_table[9];
    EXPECT_EQ(h.size, g.size);
    EXPECT_EQ(h.bitsize, g.bitsize);
    EXPECT_EQ(h.pc_relative, g.pc_relative);
    EXPECT_EQ(h.overflow_check, g.overflow_check);
    EXPECT_EQ(h.dst_mask, g.dst_mask);
    EXPECT_EQ(h.special_function, g.special_function);
  }
  // Type 43 is in the last row: types 0-10, 14-23 and 32-42 fill rows 0-31, and types 250 and 251
  // take rows 32 and 33.
  const xol_reloc_howto &gx = i386_howto_table[34], &g = i386_howto_table[3];
  EXPECT_EQ(gx.type, 43u);
  EXPECT_EQ(gx.partial_inplace, g.partial_inplace);
  EXPECT_EQ(gx.overflow_check, g.overflow_check);
  EXPECT_EQ(gx.dst_mask, g.dst_mask);
  // i386: in place except the three rows that change no bits; one signed
  // and one unsigned row, all others bit fields.
  for (unsigned i = 0; i < i386_howto_count; i++) {
    const xol_reloc_howto &h = i386_howto_table[i];
    // R_386_NONE is not one of these three: type 0 leaves no_bits false, so its row is expected to
    // be in place with bit-field checking.
    bool no_bits = h.type == 40 || h.type == 250 || h.type == 251;
    EXPECT_EQ(h.partial_inplace, !no_bits) << h.name;
    // Type 23 is R_386_PC8 and type 38 is R_386_SIZE32. Type 40 falls through to no check, and
    // type 1 to the bit field.
    xol_overflow_check want = h.type == 23             ? xol_overflow_check_signed
                              : h.type == 38           ? xol_overflow_check_unsigned
                              : no_bits && h.type != 0 ? xol_overflow_check_none
                                                       : xol_overflow_check_bitfield;
    EXPECT_EQ(h.overflow_check, want) << h.name;
  }
}

// The caller closes the descriptor.
xol *descriptor_for(const char *target) {
  // An empty object of the target, made in memory, for the lookups.
  // Descriptors keep the caller's file name: the paths stay alive.
  static std::list<std::string> *paths = new std::list<std::string>;
  // A list never moves its elements as it grows, so the characters of earlier paths stay where
  // open descriptors expect them.
  paths->push_back(xol_test::compile("", std::string("empty-") + target + ".o",
                                     std::string("--target=") + target));
  return open_object(paths->back());
}

TEST(X86Relocs, LookupsByCodeNameAndType) {
  xol *x64 = descriptor_for("x86_64-linux-gnu");
  xol *x32 = descriptor_for("x86_64-linux-gnux32");
  xol *i386 = descriptor_for("i386-linux-gnu");
  ASSERT_TRUE(x64 && x32 && i386);
  using namespace xol_x86;
  // R_X86_64_32: unsigned checking on x86-64, bit field on x32 (row 41).
  EXPECT_EQ(xol_reloc_name_lookup(x64, "r_x86_64_32"), &x86_64_howto_table[10]);
  // Both descriptors search one table that holds two rows for this name, so the choice has to come
  // from the descriptor.
  EXPECT_EQ(xol_reloc_name_lookup(x32, "r_x86_64_32"), &x86_64_howto_table[41]);
  EXPECT_EQ(xol_reloc_type_lookup(x64, XOL_RELOC_32), &x86_64_howto_table[10]);
  EXPECT_EQ(xol_reloc_type_lookup(x32, XOL_RELOC_32), &x86_64_howto_table[41]);
  EXPECT_EQ(x86_64_howto_table[41].overflow_check, xol_overflow_check_bitfield);
  // Covers generic codes, two codes that share one row (CTOR and 32 on i386), and codes of the
  // other target, which have no row.
  struct Code {
    xol *abfd;
    xol_reloc_code code;
    const char *name;  // null: no row
  } codes[] = {
      {x64, XOL_RELOC_64, "R_X86_64_64"},
      {x64, XOL_RELOC_32_PCREL, "R_X86_64_PC32"},
      {x64, XOL_RELOC_X86_64_TLSDESC_CALL, "R_X86_64_TLSDESC_CALL"},
      {x64, XOL_RELOC_VTABLE_ENTRY, "R_X86_64_GNU_VTENTRY"},
      {x64, XOL_RELOC_64_PCREL, "R_X86_64_PC64"},
      {x64, XOL_RELOC_386_GOT32, nullptr},
      {i386, XOL_RELOC_CTOR, "R_386_32"},
      {i386, XOL_RELOC_32, "R_386_32"},
      {i386, XOL_RELOC_8_PCREL, "R_386_PC8"},
      {i386, XOL_RELOC_386_TLS_DESC_CALL, "R_386_TLS_DESC_CALL"},
      {i386, XOL_RELOC_VTABLE_INHERIT, "R_386_GNU_VTINHERIT"},
      {i386, XOL_RELOC_64, nullptr},
      {i386, XOL_RELOC_X86_64_GOT32, nullptr},
  };
  for (const Code &c : codes) {
    // Unlike the lookup by type, a code without a row gives null and not the NONE row.
    const xol_reloc_howto *h = xol_reloc_type_lookup(c.abfd, c.code);
    if (c.name == nullptr)
      EXPECT_EQ(h, nullptr) << c.code;
    else {
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_STREQ(h->name, c.name);
    }
  }
  // This relocation only marks the call instruction for the linker, so its row has no width and an
  // empty mask.
  const xol_reloc_howto *call = xol_reloc_type_lookup(x64, XOL_RELOC_X86_64_TLSDESC_CALL);
  EXPECT_EQ(call->size, 0);
  EXPECT_EQ(call->bitsize, 0u);
  EXPECT_EQ(call->dst_mask, 0u);
  EXPECT_EQ(xol_reloc_name_lookup(x64, "R_X86_64_BOGUS"), nullptr);
  EXPECT_EQ(xol_reloc_name_lookup(i386, "R_X86_64_64"), nullptr);

  // Types without a row: the message, and the NONE row.
  struct Bad {
    // The values sit at the edges of the gaps in the numbering: on i386, 11 and 13 bound the first
    // gap, 24 and 31 the second, 44 and 249 the third, and 255 is the highest value a type byte
    // can hold.
    xol *abfd;
    unsigned type;
  } bad[] = {{x64, 39},  {x64, 40},  {x64, 43},  {x64, 249}, {x64, 252},  {i386, 11},
             {i386, 13}, {i386, 24}, {i386, 31}, {i386, 44}, {i386, 249}, {i386, 255}};
  for (const Bad &b : bad) {
    // A new capture for each type, so a message printed for an earlier one cannot satisfy this
    // check.
    xol_test::StderrCapture err;
    bool is64 = b.abfd != i386;
    const xol_reloc_howto *h =
        is64 ? elf_x86_64_rtype_to_howto(b.abfd, b.type) : elf_i386_rtype_to_howto(b.abfd, b.type);
    std::string text = err.finish();
    EXPECT_EQ(h->type, 0u) << b.type;
    EXPECT_NE(text.find("invalid relocation type " + std::to_string(b.type)), std::string::npos)
        << text;
  }
  // Only the low byte of r_info is the type.
  xol_reloc r{};
  // The low byte 0x0a is type 10. Bit 8 is set as well, so reading the whole low half as the type
  // would give 266, which has no row.
  elf_internal_rela rela{0, (uint64_t{7} << 32) | 0x10a, 0};
  elf_x86_64_info_to_howto(x64, &r, &rela);
  EXPECT_STREQ(r.howto->name, "R_X86_64_32");
  rela.r_info = 0x1ff;  // i386: symbol 1, type 0xff has no row
  {
    // Keeps the expected message out of the test's output; its text was checked in the loop above.
    xol_test::StderrCapture err;
    elf_i386_info_to_howto(i386, &r, &rela);
  }
  // The howto still pointed at the x86-64 row from the previous call, so this also shows that a
  // refused type overwrites it.
  EXPECT_EQ(r.howto, &i386_howto_table[0]);
  xol_close(x64);
  xol_close(x32);
  xol_close(i386);
}

}  // namespace
