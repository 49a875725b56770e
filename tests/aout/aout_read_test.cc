// Reading a.out fixtures: the fixture writer's bytes, recognition and
// placement of each magic, symbols of every type, relocations of both
// forms and byte orders, line lookup through stabs, and bad files.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"

using aout_fixture::File;
using aout_fixture::Reloc;
using aout_fixture::Symbol;
using aout_test::Handle;
using aout_test::open_object;

namespace {

// A minimal object with one of everything. Its parts lie at fixed offsets: header 0, text 32, data
// 36, relocation 40, symbol 48, strings 60. Other tests patch or read bytes at those places, so
// changing a size here moves what they look at.
File small_file(bool big) {
  File f;
  f.big = big;
  f.text = {0x90, 0x90, 0xc3, 0x00};
  f.data = {1, 2, 3, 4};
  f.text_relocs = {Reloc{0, 4, false, 2}};
  f.symbols = {Symbol{"_f", 0x05, 0, 0, 0}};
  return f;
}

// Pins the fixture writer itself to bytes written out by hand, since the reader tests take its
// output as their reference.
TEST(AoutFixture, BytesFollowTheLayoutInBothOrders) {
  const std::vector<uint8_t> little = {
      0x07, 0x01, 0x64, 0x00, 4,    0,   0, 0,    4, 0, 0, 0,
      0,    0,    0,    0,  // info text data bss
      12,   0,    0,    0,    0,    0,   0, 0,    8, 0, 0, 0,
      0,    0,    0,    0,                                     // syms entry trsize drsize
      0x90, 0x90, 0xc3, 0x00, 1,    2,   3, 4,                 // text, data
      0,    0,    0,    0,    0x04, 0,   0, 0x04,              // reloc: index 4, length 2
      4,    0,    0,    0,    0x05, 0,   0, 0,    0, 0, 0, 0,  // nlist
      7,    0,    0,    0,    '_',  'f', 0};                   // strings
  // The string table's size word counts itself: 4 bytes plus "_f" and its NUL make 7, and the
  // first name therefore starts at offset 4.
  EXPECT_EQ(aout_fixture::build(small_file(false)), little);
  const std::vector<uint8_t> big = {
      0x00, 0x64, 0x01, 0x07, 0, 0, 0, 4, 0, 0, 0, 4, 0,    0,    0,   0,    0,
      0,    0,    12,   0,    0, 0, 0, 0, 0, 0, 8, 0, 0,    0,    0,   0x90, 0x90,
      0xc3, 0x00, 1,    2,    3, 4, 0, 0, 0, 0, 0, 0, 0x04, 0x40, 0,   0,    0,
      4,    0x05, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 7,    '_',  'f', 0};
  // Big-endian order is more than reversed words: the relocation's flag byte is packed from the
  // other end too, so length 2 is 0x40 here and 0x04 in the little-endian file.
  EXPECT_EQ(aout_fixture::build(small_file(true)), big);
}

// Expected placement for one header. The flags leave out those that come from the symbol table,
// which the test adds for every row.
struct PlaceCase {
  const char *name;
  uint32_t magic, entry;
  uint64_t text_vma, text_filepos, data_vma, data_filepos, bss_vma;
  uint32_t flags;
};

TEST(AoutRead, EachMagicIsPlaced) {
  // With 16 bytes of text and 8 of data, omagic puts data straight after text at 16, while the
  // others round up to a page: 16 becomes 4096, and qmagic's end at 0x1030 becomes 0x2000. The two
  // 0413 rows differ only in the entry point, which decides whether text is found at file offset
  // 1024 or at 32, right behind the header.
  const PlaceCase cases[] = {
      // Entry 0 lies inside text and there are no relocations: executable.
      {"omagic", 0407, 0, 0, 32, 16, 48, 24, FILEF_EXECUTABLE},
      {"nmagic", 0410, 0, 0, 32, 4096, 48, 4104, FILEF_TEXT_READONLY | FILEF_EXECUTABLE},
      {"zmagic-old", 0413, 0x1010, 0, 1024, 4096, 1040, 4104,
       FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED | FILEF_EXECUTABLE},
      {"zmagic-new", 0413, 0x1020, 32, 32, 4096, 48, 4104,
       FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED | FILEF_EXECUTABLE},
      {"qmagic", 0314, 0x1020, 0x1020, 32, 0x2000, 48, 0x2008,
       FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED | FILEF_EXECUTABLE},
  };
  for (const PlaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    File f;
    f.magic = c.magic;
    f.entry = c.entry;
    f.text.assign(16, 0xcc);
    f.data.assign(8, 0xdd);
    f.bss = 4;
    // The symbol is stored with an absolute address 4 bytes into data, so it should read back as
    // value 4 in the data section whatever the magic.
    f.symbols = {Symbol{"_s", 0x07, 0, 0, static_cast<uint32_t>(c.data_vma + 4)}};
    Handle h = open_object(f, std::string("place-") + c.name);
    ASSERT_NE(h, nullptr) << xol_errmsg(xol_get_error());
    xol *abfd = h.get();
    aout_file_data *ad = aout_data(abfd);
    EXPECT_EQ(ad->text_section->vma, c.text_vma);
    EXPECT_EQ(ad->text_section->size, 16u);
    EXPECT_EQ(ad->text_section->file_offset, static_cast<int64_t>(c.text_filepos));
    EXPECT_EQ(ad->data_section->vma, c.data_vma);
    EXPECT_EQ(ad->data_section->file_offset, static_cast<int64_t>(c.data_filepos));
    EXPECT_EQ(ad->bss_section->vma, c.bss_vma);
    EXPECT_EQ(ad->bss_section->size, 4u);
    // The mask limits the comparison to the low nine flag bits, so a flag above them does not
    // disturb the test.
    EXPECT_EQ(abfd->flags & 0x1ff,
              c.flags | FILEF_HAS_SYMBOLS | FILEF_HAS_LOCALS | FILEF_HAS_DEBUG | FILEF_HAS_LINENOS);
    EXPECT_EQ(ad->subformat, c.magic == 0314 ? aout_subformat_qmagic : aout_subformat_default);
    // The contents and the one symbol come from the placed file positions.
    unsigned char buf[16];
    ASSERT_TRUE(xol_get_section_contents(abfd, ad->text_section, buf, 0, 16));
    // Text and data are filled with different bytes and the last byte of each is checked, so a
    // file position that is off by even one byte in the forward direction shows up.
    EXPECT_EQ(buf[15], 0xcc);
    ASSERT_TRUE(xol_get_section_contents(abfd, ad->data_section, buf, 0, 8));
    EXPECT_EQ(buf[7], 0xdd);
    auto syms = aout_test::symbols(abfd);
    ASSERT_EQ(syms.size(), 1u);
    EXPECT_STREQ(syms[0]->name, "_s");
    EXPECT_EQ(syms[0]->value, 4u);
    EXPECT_EQ(syms[0]->section, ad->data_section);
  }
}

// A name for the trace and a file whose header should be turned down.
struct BadHeader {
  const char *name;
  File file;
};

// Each file breaks a single rule, and all must be refused with the same error, so that the library
// can go on to report an unknown format and not a damaged a.out file.
TEST(AoutRead, BadHeadersAreNotRecognised) {
  File machine7;
  machine7.machine = 7;
  File omagic415;
  omagic415.magic = 0415;
  File qmagic_small;  // the header inside text needs 32 bytes of text
  qmagic_small.magic = 0314;
  qmagic_small.raw_text = 16;
  File zmagic_small;
  zmagic_small.magic = 0413;
  // As in the placement test, entry 0x1020 makes the header part of the text. A text of 8 bytes
  // can't contain the 32-byte header, so the file is refused.
  zmagic_small.entry = 0x1020;
  zmagic_small.raw_text = 8;
  File unknown_magic;
  unknown_magic.magic = 0411;
  const BadHeader cases[] = {{"machine7", machine7},
                             {"0415", omagic415},
                             {"qmagic-text-16", qmagic_small},
                             {"zmagic-text-8", zmagic_small},
                             {"magic-0411", unknown_magic}};
  for (const BadHeader &c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = aout_test::open_bytes(aout_fixture::build(c.file), std::string("bad-") + c.name);
    // Opening succeeds even for these files; the header is judged only by xol_check_format.
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(xol_check_format(h.get(), xol_format_object));
    EXPECT_EQ(xol_get_error(), xol_error_format_not_recognized);
  }
  // A file shorter than the header.
  Handle h = aout_test::open_bytes({0x07, 0x01, 0x64, 0}, "short-header");
  // The four bytes are a correct start of a header, magic and machine type included, so only the
  // length can be the cause of the refusal.
  EXPECT_FALSE(xol_check_format(h.get(), xol_format_object));
  EXPECT_EQ(xol_get_error(), xol_error_format_not_recognized);
}

// Recognition may be tried on a descriptor that already holds a recognised object. A failed try
// must put the old format data back, or everything read through the descriptor afterwards would be
// lost.
TEST(AoutRead, FailedRecognitionKeepsEarlierData) {
  Handle h = open_object(small_file(false), "rerun");
  ASSERT_NE(h, nullptr);
  void *before = h->format_data;
  aout_exec_header bad{};
  bad.info = 0411;
  EXPECT_EQ(aout_32_some_aout_object_p(h.get(), &bad, nullptr), nullptr);
  // The inner routine reports wrong_format, whereas xol_check_format turned the same magic into
  // format_not_recognized in the test above.
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  EXPECT_EQ(h->format_data, before);
  // Looks through the pointer as well: the text size of 4 shows that the earlier header is intact
  // and not merely at the same address.
  EXPECT_EQ(aout_data(h.get())->exec_header->text, 4u);
}

// A symbol as stored and what it should become. The value is relative to the section, so a stored
// 20 in data that starts at 16 is expected as 4.
struct SymCase {
  Symbol sym;
  uint32_t flags;
  int section;  // 0 text, 1 data, 2 bss, 3 abs, 4 und, 5 com, 6 ind
  uint64_t value;
};

// The rows form one symbol table, and their order matters: the warning and indirect entries refer
// to the symbol after them, and later checks pick rows by index. An external undefined symbol with
// a nonzero value is a common block of that size, and set elements keep their stored value of 20,
// unlike ordinary symbols.
TEST(AoutSymbols, EveryTypeTranslates) {
  // OMAGIC: text at 0 (16 bytes), data at 16 (8 bytes), bss at 24.
  const SymCase cases[] = {
      {{"t", 0x04, 0, 0, 4}, SYMF_LOCAL, 0, 4},
      {{"T", 0x05, 0, 0, 4}, SYMF_GLOBAL, 0, 4},
      {{"d", 0x06, 0, 0, 20}, SYMF_LOCAL, 1, 4},
      {{"D", 0x07, 0, 0, 20}, SYMF_GLOBAL, 1, 4},
      {{"v", 0x1c, 0, 0, 20}, SYMF_LOCAL, 1, 4},
      {{"V", 0x1d, 0, 0, 20}, SYMF_GLOBAL, 1, 4},
      {{"b", 0x08, 0, 0, 26}, SYMF_LOCAL, 2, 2},
      {{"B", 0x09, 0, 0, 26}, SYMF_GLOBAL, 2, 2},
      {{"a", 0x02, 0, 0, 99}, SYMF_LOCAL, 3, 99},
      {{"A", 0x03, 0, 0, 99}, SYMF_GLOBAL, 3, 99},
      {{"z", 0x00, 0, 0, 7}, SYMF_LOCAL, 3, 7},
      {{"c", 0x0c, 0, 0, 7}, SYMF_LOCAL, 3, 7},
      {{"x12", 0x12, 0, 0, 7}, SYMF_LOCAL, 3, 7},
      {{"x13", 0x13, 0, 0, 7}, SYMF_GLOBAL, 3, 7},
      {{"u", 0x01, 0, 0, 0}, 0, 4, 0},
      {{"com", 0x01, 0, 0, 16}, SYMF_GLOBAL, 5, 16},
      {{"wu", 0x0d, 0, 0, 0}, SYMF_WEAK, 4, 0},
      {{"wa", 0x0e, 0, 0, 5}, SYMF_WEAK, 3, 5},
      {{"wt", 0x0f, 0, 0, 4}, SYMF_WEAK, 0, 4},
      {{"wd", 0x10, 0, 0, 20}, SYMF_WEAK, 1, 4},
      {{"wb", 0x11, 0, 0, 26}, SYMF_WEAK, 2, 2},
      {{"sa", 0x14, 0, 0, 20}, SYMF_CONSTRUCTOR, 3, 20},
      {{"st", 0x17, 0, 0, 20}, SYMF_CONSTRUCTOR, 0, 20},
      {{"sd", 0x18, 0, 0, 20}, SYMF_CONSTRUCTOR, 1, 20},
      {{"sb", 0x1b, 0, 0, 20}, SYMF_CONSTRUCTOR, 2, 20},
      {{"fn.o", 0x1f, 0, 0, 0}, SYMF_DEBUGGING, 3, 0},
      {{"f:F1", 0x24, 0, 3, 8}, SYMF_DEBUGGING, 0, 8},
      {{"g:G1", 0x26, 0, 0, 20}, SYMF_DEBUGGING, 1, 4},
      {{"", 0x44, 0, 12, 8}, SYMF_DEBUGGING, 0, 8},
      {{"", 0xc0, 0, 0, 3}, SYMF_DEBUGGING, 3, 3},
      {{"w", 0x1e, 0, 0, 0}, SYMF_WARNING | SYMF_DEBUGGING, 3, 0},
      {{"warned", 0x01, 0, 0, 0}, 0, 4, 0},
      {{"i", 0x0b, 0, 0, 0}, SYMF_GLOBAL | SYMF_INDIRECT | SYMF_DEBUGGING, 6, 0},
      {{"target", 0x01, 0, 0, 0}, 0, 4, 0},
  };
  File f;
  f.text.assign(16, 0);
  f.data.assign(8, 0);
  // Bss takes addresses 24 to 31, so the stored value 26 falls inside it at offset 2.
  f.bss = 8;
  for (const SymCase &c : cases) f.symbols.push_back(c.sym);
  Handle h = open_object(f, "symtypes");
  ASSERT_NE(h, nullptr);
  aout_file_data *ad = aout_data(h.get());
  // Same order as the numbers in SymCase::section: the file's own three sections, then the shared
  // absolute, undefined, common and indirect ones.
  xol_section *sections[] = {ad->text_section,    ad->data_section,    ad->bss_section,
                             xol_abs_section_ptr, xol_und_section_ptr, xol_com_section_ptr,
                             xol_ind_section_ptr};
  bool ok;
  auto syms = aout_test::symbols(h.get(), &ok);
  ASSERT_TRUE(ok);
  // The loop below pairs symbols with rows by index, so no entry may be dropped or added, not even
  // the debugging ones.
  ASSERT_EQ(syms.size(), std::size(cases));
  for (size_t i = 0; i < syms.size(); i++) {
    SCOPED_TRACE(cases[i].sym.name + " type " + std::to_string(cases[i].sym.type));
    EXPECT_STREQ(syms[i]->name, cases[i].sym.name.c_str());
    EXPECT_EQ(syms[i]->flags, cases[i].flags);
    EXPECT_EQ(syms[i]->section, sections[cases[i].section]);
    EXPECT_EQ(syms[i]->value, cases[i].value);
    // The generic symbol is the leading part of the a.out one, so the cast gives access to the raw
    // type and desc kept beside it.
    const aout_symbol *as = reinterpret_cast<const aout_symbol *>(syms[i]);
    EXPECT_EQ(as->type, cases[i].sym.type);
    // The cast to 16 unsigned bits lets a desc with its top bit set compare equal to the stored
    // value.
    EXPECT_EQ(static_cast<uint16_t>(as->desc), cases[i].sym.desc);
  }
  // Stabs are classed '-' with their type, other, desc and the type's
  // name; a type without a name shows its number.
  xol_symbol_summary info{};
  // Index 26 is the "f:F1" row, with type 0x24 and desc 3. A row added above it would shift this
  // index and those in the list below.
  xol_get_symbol_info(h.get(), syms[26], &info);
  EXPECT_EQ(info.symbol_class, '-');
  EXPECT_EQ(info.stab_type, 0x24);
  EXPECT_EQ(info.stab_desc, 3);
  EXPECT_STREQ(info.stab_name, "FUN");
  // Type 0x1f at index 25 has no stab name, so it is shown as its decimal number, 31, in brackets.
  const std::pair<size_t, const char *> names[] = {
      {25, "(31)"}, {27, "STSYM"}, {28, "SLINE"}, {29, "LBRAC"}};
  for (const auto &[index, name] : names) {
    xol_get_symbol_info(h.get(), syms[index], &info);
    EXPECT_EQ(info.symbol_class, '-') << name;
    EXPECT_STREQ(info.stab_name, name);
  }
}

TEST(AoutRead, SectionsPastTheFileFail) {
  // A data size far beyond the file: the section reads fail, nothing is
  // allocated for it.
  std::vector<uint8_t> bytes = aout_fixture::build(small_file(false));
  // Bytes 8 to 11 are the header's data size. Low byte first they read f0 ff ff ff, which is
  // 0xfffffff0.
  for (int i = 0; i < 4; i++) bytes[8 + i] = i == 0 ? 0xf0 : 0xff;
  aout_test::Handle h = aout_test::open_bytes(bytes, "huge-data");
  // The header alone decides recognition, so the impossible size is accepted here and must be
  // caught when the data is read.
  ASSERT_TRUE(xol_check_format(h.get(), xol_format_object));
  xol_section *data = aout_data(h.get())->data_section;
  EXPECT_EQ(data->size, 0xfffffff0u);
  unsigned char *contents = nullptr;
  EXPECT_FALSE(xol_malloc_and_get_section(h.get(), data, &contents));
  // The pointer started as null and must still be null, so a caller has nothing to free after the
  // failure.
  EXPECT_EQ(contents, nullptr);
  // The tables behind it are past the end too.
  EXPECT_EQ(xol_get_symtab_upper_bound(h.get()), -1);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
}

TEST(AoutSymbols, IndirectAndWarningAsTheLastSymbol) {
  // Each names the symbol after it; as the last one there is none.
  for (uint8_t type : {uint8_t{N_INDR}, uint8_t{N_INDR | N_EXT}, uint8_t{N_WARNING}}) {
    // Converted to int because an 8-bit value would be printed as a character.
    SCOPED_TRACE(int{type});
    File f;
    f.text.assign(4, 0);
    f.symbols = {{"_a", N_TEXT | N_EXT, 0, 0, 0}, {"_last", type, 0, 0, 0}};
    Handle h = open_object(f, "last" + std::to_string(type));
    ASSERT_NE(h, nullptr);
    bool ok;
    auto syms = aout_test::symbols(h.get(), &ok);
    // With no following symbol to refer to, the table must still translate without an error and
    // without reading beyond its last entry.
    ASSERT_TRUE(ok);
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_STREQ(syms[1]->name, "_last");
    // The fallback differs by type: both indirect forms keep the indirect section, and the warning
    // keeps the absolute one.
    EXPECT_EQ(syms[1]->section, type == N_WARNING ? xol_abs_section_ptr : xol_ind_section_ptr);
  }
}

TEST(AoutSymbols, PrintForms) {
  File f;
  f.text.assign(16, 0);
  // The fields after the type are other, desc and value. A desc of 0xfffe has its sign bit set, so
  // it shows whether printing stays within four digits.
  f.symbols = {{"main:F1", N_FUN, 0x12, 0xfffe, 4}, {"_g", N_TEXT | N_EXT, 0, 0, 8}};
  Handle h = open_object(f, "print");
  ASSERT_NE(h, nullptr);
  auto syms = aout_test::symbols(h.get());
  ASSERT_EQ(syms.size(), 2u);
  // Captures what the library prints. The buffer and length of open_memstream are reliable only
  // after the stream is closed, so the string is made after fclose, and the malloc'd buffer is
  // then freed.
  auto print = [&](xol_symbol *s, xol_print_symbol_kind how) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    xol_print_symbol(h.get(), fp, s, how);
    std::fclose(fp);
    std::string out(buf, len);
    free(buf);
    return out;
  };
  EXPECT_EQ(print(syms[0], xol_print_symbol_name), "main:F1");
  // The order is desc, other, type, each in hexadecimal without a prefix.
  EXPECT_EQ(print(syms[0], xol_print_symbol_more), "fffe 12 24");
  EXPECT_EQ(print(syms[0], xol_print_symbol_all), "00000004      d  .text fffe 12 24 main:F1");
  // The 'g' marks a global and the 'd' in the line above a debugging symbol; the two letters stand
  // in different columns.
  EXPECT_EQ(print(syms[1], xol_print_symbol_all), "00000008 g       .text 0000 00 05 _g");
}

TEST(AoutSymbols, BadTablesFail) {
  // Builds the same good two-symbol file every time and lets the caller spoil one thing in it, so
  // each case has a single cause of failure.
  auto with = [](auto edit) {
    File f;
    f.text.assign(4, 0);
    f.symbols = {Symbol{"one", 0x05, 0, 0, 0}, Symbol{"", 0x04, 0, 0, 0}};
    edit(f);
    return f;
  };
  struct Case {
    const char *name;
    File file;
    xol_error error;
  } cases[] = {
      // The table is "one\0" (8 bytes with the size word): 8 is past it.
      {"strx-at-size", with([](File &f) { f.symbols[1].raw_strx = 8; }), xol_error_bad_value},
      {"string-size-2", with([](File &f) { f.raw_string_size = 2; }), xol_error_file_truncated},
      {"string-size-huge", with([](File &f) { f.raw_string_size = 0xfffffff0; }),
       xol_error_file_truncated},
      {"no-string-table", with([](File &f) { f.no_string_table = true; }),
       xol_error_file_truncated},
      {"syms-past-file", with([](File &f) { f.raw_syms = 12 * 1000; }), xol_error_file_truncated},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = open_object(c.file, std::string("badsym-") + c.name);
    // The object is still recognised; the damage comes to light only when the symbols are asked
    // for.
    ASSERT_NE(h, nullptr);
    // The size query already loads the tables, so a bad string table or name offset is reported
    // here and not at the later translation.
    EXPECT_EQ(xol_get_symtab_upper_bound(h.get()), -1);
    EXPECT_EQ(xol_get_error(), c.error);
  }
  // strx 7 (the last byte, a NUL) is the empty name; syms 13 is one symbol.
  Handle h = open_object(with([](File &f) {
                           f.symbols[1].raw_strx = 7;
                           f.raw_syms = 13;
                         }),
                         "sym-edge");
  ASSERT_NE(h, nullptr);
  // Symbol records take 12 bytes, so a table size of 13 gives one whole record and the odd byte is
  // not counted.
  EXPECT_EQ(h->symbol_count, 1u);
  // No symbols: the string table is never read (there is none).
  File none;
  none.text.assign(4, 0);
  Handle n = open_object(none, "sym-none");
  ASSERT_NE(n, nullptr);
  bool ok;
  EXPECT_TRUE(aout_test::symbols(n.get(), &ok).empty());
  EXPECT_TRUE(ok);
  // The null pointer shows that no attempt was made to load strings, which would have failed for
  // want of a table.
  EXPECT_EQ(aout_data(n.get())->external_strings, nullptr);
}

// The two counts lie on either side of the switch: up to 20832 symbols the block holds pointers to
// translated symbols, and from 20833 it holds the raw 12-byte records, translated one at a time on
// request.
TEST(AoutSymbols, MinisymbolsAboveTheThresholdStayRaw) {
  for (unsigned count : {20832u, 20833u}) {
    SCOPED_TRACE(count);
    File f;
    f.text.assign(4, 0);
    for (unsigned i = 0; i < count; i++)
      f.symbols.push_back(Symbol{i == 7 ? "seven" : "", 5, 0, 0, i});
    Handle h = open_object(f, "mini" + std::to_string(count));
    ASSERT_NE(h, nullptr);
    void *block = nullptr;
    unsigned size = 0;
    int64_t n = xol_read_minisymbols(h.get(), false, &block, &size);
    ASSERT_EQ(n, count);
    EXPECT_EQ(size, count > 20832 ? 12u : sizeof(xol_symbol *));
    // Raw records need a symbol to be translated into, and the caller supplies it. The same call
    // is made for both forms, so the test need not know which it got.
    xol_symbol *scratch = xol_make_empty_symbol(h.get());
    // The step between entries is the size the library returned, not a fixed type. Entry 7 is the
    // one with a name, and its value is its index, so a wrong step would be noticed.
    xol_symbol *s =
        xol_minisymbol_to_symbol(h.get(), false, static_cast<char *>(block) + 7 * size, scratch);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "seven");
    EXPECT_EQ(s->value, 7u);
    // The block belongs to the caller, whichever form it has.
    free(block);
  }
}

TEST(AoutSymbols, LineLookupFollowsStabs) {
  File f;
  f.text.assign(64, 0);
  // Two N_SO entries give the directory and then the file. N_SOL switches to inc.h, and nothing
  // switches back, so g at 0x30 is still reported in inc.h. The last N_SO begins another file at
  // 0x38, beyond every offset that is looked up.
  f.symbols = {
      {"/src/", N_SO, 0, 0, 0},       {"a.c", N_SO, 0, 0, 0},      {"main:F1", N_FUN, 0, 0, 0x10},
      {"", N_SLINE, 0, 5, 0x10},      {"", N_SLINE, 0, 6, 0x18},   {"inc.h", N_SOL, 0, 0, 0},
      {"", N_SLINE, 0, 40, 0x20},     {"g:F2", N_FUN, 0, 0, 0x30}, {"", N_SLINE, 0, 9, 0x30},
      {"/abs/b.c", N_SO, 0, 0, 0x38},
  };
  Handle h = open_object(f, "lines");
  ASSERT_NE(h, nullptr);
  auto syms = aout_test::symbols(h.get());
  // The lookup takes the symbols as a null-terminated array, and the helper's vector has no
  // terminator of its own.
  syms.push_back(nullptr);
  struct Case {
    uint64_t offset;
    const char *file, *function;
    unsigned line;
  } cases[] = {
      {0x1a, "/src/a.c", "_main", 6},
      {0x24, "/src/inc.h", "_main", 40},
      {0x34, "/src/inc.h", "_g", 9},
  };
  // A function stab with an empty name and no file.
  File bare;
  bare.text.assign(8, 0);
  bare.symbols = {{"", N_FUN, 0, 0, 0}};
  Handle b = open_object(bare, "lines-bare");
  ASSERT_NE(b, nullptr);
  auto bare_syms = aout_test::symbols(b.get());
  bare_syms.push_back(nullptr);
  const char *file = nullptr, *function = nullptr;
  // Starts at 1 so that the 0 expected below must have been written by the lookup.
  unsigned line = 1;
  ASSERT_TRUE(xol_find_nearest_line(b.get(), aout_data(b.get())->text_section, bare_syms.data(), 4,
                                    &file, &function, &line));
  // An empty stab name still gets its underscore, which leaves a name of that one character.
  EXPECT_STREQ(function, "_");
  EXPECT_EQ(line, 0u);
  // An N_SO pair of empty names: an empty directory and file joined.
  bare.symbols = {{"", N_SO, 0, 0, 0}, {"", N_SO, 0, 0, 0}, {"", N_SLINE, 0, 3, 0}};
  Handle e = open_object(bare, "lines-empty-so");
  ASSERT_NE(e, nullptr);
  auto empty_syms = aout_test::symbols(e.get());
  empty_syms.push_back(nullptr);
  ASSERT_TRUE(xol_find_nearest_line(e.get(), aout_data(e.get())->text_section, empty_syms.data(), 4,
                                    &file, &function, &line));
  EXPECT_STREQ(file, "");
  // The variable still holds the name from the previous lookup, so null here shows that the lookup
  // clears its results when it finds no function.
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 3u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0;
    ASSERT_TRUE(xol_find_nearest_line(h.get(), aout_data(h.get())->text_section, syms.data(),
                                      c.offset, &file, &function, &line));
    EXPECT_STREQ(file, c.file);
    EXPECT_STREQ(function, c.function);
    EXPECT_EQ(line, c.line);
  }
}

TEST(AoutRelocs, StandardRecordsTranslate) {
  File f;
  f.magic = 0410;  // data at 4096
  f.text.assign(32, 0);
  f.data.assign(8, 0);
  // Two symbols only, so index 99 in a relocation below lies well outside the table.
  f.symbols = {{"s0", 0x01, 0, 0, 0}, {"s1", 0x01, 0, 0, 0}};
  // The howto row is built from the record's bits: the length gives 0 to 3, pcrel adds 4 and
  // jmptable adds 16. Length 2 alone is row 2, with pcrel it is row 6, and jmptable with length 1
  // is row 17.
  f.text_relocs = {
      {0, N_DATA, false, 2},                  // 0x04: "32" against data
      {4, 1, true, 2, true},                  // 0x0d: "DISP32" against s1
      {8, 0, false, 0, false, true},          // 0x10: "GOT_REL", s0
      {12, 0, false, 1, false, false, true},  // jmptable, length 1: row 17
      {16, 99, false, 2, true},               // index past the table
      {20, N_ABS, false, 1},                  // absolute "16"
  };
  Handle h = open_object(f, "relocs");
  ASSERT_NE(h, nullptr);
  auto syms = aout_test::symbols(h.get());
  syms.push_back(nullptr);
  xol_section *text = aout_data(h.get())->text_section;
  // The bound is in bytes and includes a slot for a closing null, so dividing by the pointer size
  // gives room for the six relocations and the terminator.
  std::vector<xol_reloc *> relocs(static_cast<size_t>(xol_get_reloc_upper_bound(h.get(), text)) /
                                  sizeof(xol_reloc *));
  ASSERT_EQ(xol_canonicalize_reloc(h.get(), text, relocs.data(), syms.data()), 6);
  xol_section *data = aout_data(h.get())->data_section;
  EXPECT_STREQ(relocs[0]->howto->name, "32");
  EXPECT_EQ(*relocs[0]->symbol, data->symbol);
  // A relocation against a section stores an absolute address. The section's address, 4096, is
  // taken off in the addend because it comes in again with the section's symbol.
  EXPECT_EQ(relocs[0]->addend, 0 - uint64_t{4096});
  EXPECT_STREQ(relocs[1]->howto->name, "DISP32");
  EXPECT_EQ(*relocs[1]->symbol, syms[1]);
  EXPECT_STREQ(relocs[2]->howto->name, "GOT_REL");
  EXPECT_EQ(*relocs[2]->symbol, syms[0]);
  // Row 17 describes no relocation. The record is still delivered with a null howto, so users of
  // the array have to check for it.
  EXPECT_EQ(relocs[3]->howto, nullptr);
  // An index outside the symbol table falls back to the absolute section's symbol, so the symbol
  // pointer can be followed without reading past the table.
  EXPECT_EQ(*relocs[4]->symbol, xol_abs_section_ptr->symbol);
  EXPECT_STREQ(relocs[5]->howto->name, "16");
  EXPECT_EQ(*relocs[5]->symbol, xol_abs_section_ptr->symbol);
  EXPECT_EQ(relocs[5]->offset, 20u);
}

TEST(AoutRelocs, BadTablesAreRefused) {
  File f;
  f.text.assign(8, 0);
  f.text_relocs = {{0, N_TEXT}, {4, N_TEXT}};
  f.raw_trsize = 20;  // not a multiple of 8: two whole records
  Handle h = open_object(f, "trsize20");
  ASSERT_NE(h, nullptr);
  xol_section *text = aout_data(h.get())->text_section;
  // 20 / 8 gives two whole records, and with the terminator that makes three pointers of 8 bytes
  // each.
  EXPECT_EQ(xol_get_reloc_upper_bound(h.get(), text), 3 * 8);
  f.raw_trsize = 8 * 1000;  // past the end of the file
  Handle t = open_object(f, "trsize-big");
  ASSERT_NE(t, nullptr);
  text = aout_data(t.get())->text_section;
  EXPECT_EQ(xol_get_reloc_upper_bound(t.get(), text), -1);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  xol_reloc *out[4];
  // Translation fails by itself too, not only the size query, and does so before the symbol array,
  // null here, is needed.
  EXPECT_EQ(xol_canonicalize_reloc(t.get(), text, out, nullptr), -1);
}

// A descriptor stand-in whose target stores its headers big-endian.
struct BigDescriptor {
  // A private copy of the target, so changing its byte order leaves the shared i386linux_vec alone
  // for other tests.
  xol_target target = i386linux_vec;
  xol abfd{};
  BigDescriptor() {
    target.header_byte_order = xol_endian_big;
    // The descriptor points into this same object, so a copy of the struct would still refer to
    // the original's target.
    abfd.target = &target;
  }
};

// Each record is built by the fixture writer, swapped in, checked field by field and swapped out
// again. The final byte comparison catches bits that the reader drops or the writer puts
// elsewhere.
TEST(AoutRecords, SwapsFollowTheByteOrder) {
  BigDescriptor big;
  xol little{};
  little.target = &i386linux_vec;
  for (xol *abfd : {&big.abfd, &little}) {
    bool is_big = abfd == &big.abfd;
    SCOPED_TRACE(is_big ? "big" : "little");
    // Standard records against the fixture writer's packing.
    for (unsigned bits = 0; bits < 128; bits++) {
      // Seven bits cover every mix of flags: bit 0 is pcrel, bits 1 and 2 the length, and bits 3
      // to 6 the four flags after it. For example, 13 means pcrel, length 2 and extern.
      Reloc r{0x11223344,     0xabcdef,        bool(bits & 1),  (bits >> 1) & 3,
              bool(bits & 8), bool(bits & 16), bool(bits & 32), bool(bits & 64)};
      File f;
      f.big = is_big;
      f.text_relocs = {r};
      std::vector<uint8_t> bytes = aout_fixture::build(f);
      // The file has neither text nor data, so its first relocation follows the 32-byte header
      // directly.
      const uint8_t *raw = bytes.data() + 32;
      aout_std_reloc in;
      aout_32_swap_std_reloc_record_in(abfd, raw, &in);
      EXPECT_EQ(in.address, r.address);
      EXPECT_EQ(in.index, r.index);
      EXPECT_EQ(in.pcrel, r.pcrel);
      EXPECT_EQ(in.length, r.length);
      EXPECT_EQ(in.is_extern, r.is_extern);
      EXPECT_EQ(in.baserel, r.baserel);
      EXPECT_EQ(in.jmptable, r.jmptable);
      EXPECT_EQ(in.relative, r.relative);
      uint8_t out[8];
      aout_32_swap_std_reloc_record_out(abfd, &in, out);
      // Address and index have different bytes throughout, so two bytes exchanged on the way could
      // not go unnoticed.
      EXPECT_EQ(std::memcmp(out, raw, 8), 0);
    }
    // Extended records.
    for (unsigned type : {0u, 5u, 26u, 31u}) {
      for (bool ext : {false, true}) {
        File f;
        f.big = is_big;
        // The address has its top bit set and must come back as -16, sign-extended. The types run
        // up to 31, the largest value that five bits hold.
        f.ext_text_relocs = {{0xfffffff0, 0x123456, ext, type, -8}};
        std::vector<uint8_t> bytes = aout_fixture::build(f);
        aout_ext_reloc in;
        aout_32_swap_ext_reloc_record_in(abfd, bytes.data() + 32, &in);
        EXPECT_EQ(in.address, -16);
        EXPECT_EQ(in.index, 0x123456u);
        EXPECT_EQ(in.is_extern, ext);
        EXPECT_EQ(in.type, type);
        EXPECT_EQ(in.addend, -8);
        uint8_t out[12];
        aout_32_swap_ext_reloc_record_out(abfd, &in, out);
        EXPECT_EQ(std::memcmp(out, bytes.data() + 32, 12), 0);
      }
    }
    // The exec header and an nlist.
    File f = small_file(is_big);
    f.entry = 0x1234;
    std::vector<uint8_t> bytes = aout_fixture::build(f);
    aout_exec_header exec;
    aout_32_swap_exec_header_in(abfd, bytes.data(), &exec);
    // The machine type 0x64 sits above the magic number 0x107 in one word, whose value is the same
    // in both byte orders.
    EXPECT_EQ(exec.info, 0x640107u);
    EXPECT_EQ(exec.entry, 0x1234u);
    EXPECT_EQ(exec.syms, 12u);
    EXPECT_EQ(exec.trsize, 8u);
    uint8_t out[32];
    aout_32_swap_exec_header_out(abfd, &exec, out);
    EXPECT_EQ(std::memcmp(out, bytes.data(), 32), 0);
    aout_nlist n;
    // The symbol record starts at 48: 32 bytes of header, 4 of text, 4 of data and one 8-byte
    // relocation.
    aout_32_swap_nlist_in(abfd, bytes.data() + 48, &n);
    EXPECT_EQ(n.strx, 4u);
    EXPECT_EQ(n.type, 5);
  }
}

TEST(AoutRelocs, Lookups) {
  File f;
  Handle h = open_object(f, "lookups");
  ASSERT_NE(h, nullptr);
  // The name is given in lower case although the table's names are in capitals, so the search has
  // to ignore case.
  EXPECT_EQ(xol_reloc_name_lookup(h.get(), "disp16"), &aout_32_std_howto_table[5]);
  EXPECT_EQ(xol_reloc_name_lookup(h.get(), "nope"), nullptr);
  // A constructor entry is a plain 32-bit address, so it shares row 2 with the ordinary "32"
  // relocation.
  EXPECT_EQ(xol_reloc_type_lookup(h.get(), XOL_RELOC_CTOR), &aout_32_std_howto_table[2]);
  EXPECT_EQ(xol_reloc_type_lookup(h.get(), XOL_RELOC_32_PCREL), &aout_32_std_howto_table[6]);
  // A code without a standard-format counterpart gives null, which callers must treat as
  // unsupported.
  EXPECT_EQ(xol_reloc_type_lookup(h.get(), XOL_RELOC_HI22), nullptr);
  EXPECT_EQ(aout_32_std_howto_table[3].dst_mask, 0xdeaddeadu);
  EXPECT_EQ(aout_32_std_howto_table[7].src_mask, 0xfeedfaceu);
  bool unknown;
  // 100 is 0x64, the machine type found in the header bytes checked at the top of these tests.
  EXPECT_EQ(aout_32_machine_type(xol_arch_i386, 0, &unknown), 100u);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(aout_32_machine_type(static_cast<xol_architecture>(8), 887682, &unknown), 152u);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(aout_32_machine_type(xol_arch_unknown, 0, &unknown), 0u);
  // The return value 0 is not enough to tell failure; the flag says whether the machine was known,
  // and it is written on success too.
  EXPECT_TRUE(unknown);
}

}  // namespace
