// Tektronix hex: the writer's records checked by the independent decoder of
// reference.h, the field encodings, reading records made by the reference
// encoder, the sparse memory with offsets, and bad input.
#include <gtest/gtest.h>

#include "common/testutil.h"
#include "simple/helpers.h"
#include "simple/reference.h"

namespace {

using hex_test::iota;
using hex_test::pattern;

// Tests the library's Tektronix hex support in both directions. Writer output is decoded by the
// reference decoder and then read back by the library, while input for the reader is built with
// the reference encoder or spelled out by hand. Data records carry absolute addresses and section
// records carry only a range, so a section's bytes are whatever data falls in its range, with
// zeros elsewhere. Symbol values are absolute in the file but relative to their section in the
// library. Failure tests check the returned result first and then the library's error code.
TEST(Tekhex, WrittenFileDecodes) {
  std::vector<uint8_t> text_bytes = pattern(100, 1);
  text_bytes[40] = 0;  // zero bytes are never written as data
  std::vector<hex_test::out_section> sections = {
      {".text", 0x1010, 0x1010, text_bytes},
      {".zeros", 0x4000, 0x4000, std::vector<uint8_t>(40, 0)},
      // Crosses a block boundary (0xa000); a data section, so that its symbols
      // have a class.
      {"a_name_of_20_chars__",
       0x9ffe,
       0x9ffe,
       {0xab, 0xcd, 0xef},
       SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_DATA},
  };
  std::vector<hex_test::out_symbol> symbols = {
      {"main", 0, 4, SYMF_GLOBAL | SYMF_FUNCTION}, {"local_code", 0, 8, SYMF_LOCAL},
      {"sixteen_chars_ok", 2, 1, SYMF_GLOBAL},     {"seventeen_chars_x", 2, 2, SYMF_GLOBAL},
      {"absolute", -1, 0x1234, SYMF_GLOBAL},
  };
  bool ok;
  std::string path = xol_test::temp_path("out.tek");
  std::string text = hex_test::write_file("tekhex", path, sections, 0, symbols, &ok);
  ASSERT_TRUE(ok) << text;
  ref::tekhex_image img = ref::decode_tekhex(text);
  ASSERT_TRUE(img.ok) << img.error << "\n" << text;
  // The last record is '%', length 07, type 8, checksum 10 and the number "10", which is the start
  // address 0 passed to write_file. The length counts every character after '%' except the
  // newline, here 7. The checksum is the digit sum without its own field: 0+7+8+1+0 = 16 = 0x10.
  EXPECT_EQ(text.substr(text.size() - 9), "%0781010\n");
  // Every non-zero byte at its address, nothing else but zeros of the
  // same 32-byte rows.
  std::map<uint64_t, uint8_t> expect;
  // Only non-zero bytes are recorded, so a zero may be either present or absent in the file. The
  // zero at index 40 of .text, address 0x1038, passes both ways.
  for (const auto &s : sections)
    for (size_t i = 0; i < s.bytes.size(); i++)
      if (s.bytes[i] != 0) expect[s.vma + i] = s.bytes[i];
  // This loop catches stray or wrong bytes; the next one catches missing bytes. Neither is enough
  // alone.
  for (auto &[address, byte] : img.bytes) {
    auto it = expect.find(address);
    EXPECT_EQ(byte, it == expect.end() ? 0 : it->second) << std::hex << address;
  }
  for (auto &[address, byte] : expect) EXPECT_EQ(img.bytes.count(address), 1u) << address;
  // No data record for the all-zero section.
  for (uint64_t a = 0x4000; a < 0x4028; a++) EXPECT_EQ(img.bytes.count(a), 0u);
  // Section ranges; names cut to 16 characters.
  EXPECT_EQ(img.ranges[".text"], std::make_pair(uint64_t{0x1010}, uint64_t{0x1010 + 100}));
  // The end of a range is exclusive: 0x4000 + 40 = 0x4028.
  EXPECT_EQ(img.ranges[".zeros"], std::make_pair(uint64_t{0x4000}, uint64_t{0x4028}));
  EXPECT_EQ(img.ranges["a_name_of_20_cha"], std::make_pair(uint64_t{0x9ffe}, uint64_t{0xa001}));
  // The length digit 0 stands for 16 characters, and the '1' after the name starts the section
  // range item.
  EXPECT_NE(text.find("0a_name_of_20_cha1"), std::string::npos);
  // Symbols with their type digits and absolute values.
  ASSERT_EQ(img.symbols.size(), 5u);
  EXPECT_EQ(img.symbols[0].type, '3');
  EXPECT_EQ(img.symbols[0].name, "main");
  // The file holds section address plus offset, 0x1010 + 4.
  EXPECT_EQ(img.symbols[0].value, 0x1014u);
  EXPECT_EQ(img.symbols[1].type, '7');
  EXPECT_EQ(img.symbols[2].name, "sixteen_chars_ok");
  EXPECT_EQ(img.symbols[3].name, "seventeen_chars_");
  // 0x9ffe + 2 = 0xa000, so this symbol lies just past the block boundary that its section
  // crosses.
  EXPECT_EQ(img.symbols[3].value, 0xa000u);
  EXPECT_EQ(img.symbols[4].type, '2');
  EXPECT_EQ(img.symbols[4].section, "*ABS*");
  EXPECT_EQ(img.symbols[4].value, 0x1234u);

  // The library reads its own file back.
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  EXPECT_EQ(r.target, "tekhex");
  std::map<std::string, hex_test::in_section> by_name;
  for (auto &s : r.sections) by_name[s.name] = s;
  EXPECT_EQ(by_name[".text"].bytes, text_bytes);
  // No data record exists for these 40 bytes; the size comes from the range and the zeros from the
  // absence of data.
  EXPECT_EQ(by_name[".zeros"].bytes, std::vector<uint8_t>(40, 0));
  // The lookup uses the cut name, since the last four characters never reach the file.
  EXPECT_EQ(by_name["a_name_of_20_cha"].bytes, (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
  ASSERT_EQ(r.symbol_names.size(), 5u);
  EXPECT_EQ(r.symbol_names[0], "main");
  EXPECT_EQ(r.symbols[0].value, 4u);  // relative to its section
  EXPECT_EQ(r.symbols[1].flags, SYMF_LOCAL);
  EXPECT_EQ(r.symbols[4].value, 0x1234u);
}

TEST(Tekhex, FieldEncodings) {
  // A number is one digit giving the count of hex digits, then those digits in upper case without
  // leading zeros. Zero still needs one digit, hence "10". The empty section makes start and end
  // equal, so the same encoding appears twice in a row.
  struct Case {
    uint64_t vma;
    std::string number;
  } cases[] = {{0x1234, "41234"}, {0x5, "15"}, {0, "10"}, {0xffffffff, "8FFFFFFFF"}};
  for (const Case &c : cases) {
    bool ok;
    std::string text = hex_test::write_file("tekhex", xol_test::temp_path("num.tek"),
                                            {{"s", c.vma, c.vma, {}}}, 0, {}, &ok);
    ASSERT_TRUE(ok) << text;
    // The section record: string "s", item '1', start, end (= start).
    EXPECT_NE(text.find("1s1" + c.number + c.number + "\n"), std::string::npos) << text;
  }
  // An empty name is written as "$".
  bool ok;
  std::string text = hex_test::write_file("tekhex", xol_test::temp_path("empty.tek"),
                                          {{"", 0, 0, {}}}, 0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  // Read as string "1$", item '1', start "10" and end "10".
  EXPECT_NE(text.find("1$11010\n"), std::string::npos) << text;
}

TEST(Tekhex, AddressesBeyond32BitsAreRefused) {
  xol_test::StderrCapture err;
  bool ok;
  // The start fits in 32 bits but the section does not: 0xfffffff0 + 32 = 0x100000010. The limit
  // therefore has to hold for the whole contents, not just the first address.
  hex_test::write_file("tekhex", xol_test::temp_path("far.tek"),
                       {{".d", 0xfffffff0, 0xfffffff0, iota(32, 1)}}, 0, {}, &ok);
  std::string message = err.finish();
  EXPECT_FALSE(ok);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_NE(message.find("out of range for Tektronix Hex file"), std::string::npos) << message;
}

// Common and undefined symbols cannot be written.
TEST(Tekhex, UndefinedSymbolsFailTheWrite) {
  xol *abfd = xol_openw(xol_test::temp_path("und.tek").c_str(), "tekhex");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
  xol_symbol *sym = xol_make_empty_symbol(abfd);
  sym->name = "ext";
  // The section pointer is what marks the symbol as undefined.
  sym->section = xol_und_section_ptr;
  // The count given to xol_set_symtab is 1; the null terminator is not counted.
  xol_symbol *table[2] = {sym, nullptr};
  ASSERT_TRUE(xol_set_symtab(abfd, table, 1));
  // Setting the table succeeds, and the failure shows only here, when the file is closed. A caller
  // that ignores the result of xol_close would miss it.
  EXPECT_FALSE(xol_close(abfd));
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  // The failed close leaves the handle to be released here.
  xol_close_all_done(abfd);
}

// Contents written at an offset land at vma + offset, and are read back
// from there.
TEST(Tekhex, OffsetsAreHonoured) {
  std::string path = xol_test::temp_path("offset.tek");
  xol *abfd = xol_openw(path.c_str(), "tekhex");
  ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
  xol_section *s =
      xol_make_section_with_flags(abfd, ".d", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  // The two 16-byte writes leave bytes 16 to 39 and 56 to 63 of the section unset, and these must
  // read as zero.
  ASSERT_TRUE(xol_set_section_size(abfd, s, 64));
  s->vma = s->lma = 0x2000;
  std::vector<uint8_t> a = iota(16, 1), b = iota(16, 0x81);
  ASSERT_TRUE(xol_set_section_contents(abfd, s, a.data(), 0, 16));
  // Offset 40 puts these bytes at 0x2028 to 0x2037.
  ASSERT_TRUE(xol_set_section_contents(abfd, s, b.data(), 40, 16));
  std::vector<uint8_t> back(64);
  // This reads through the target's own entry while the handle is still open for writing, so the
  // bytes come back before the file is closed.
  ASSERT_TRUE(tekhex_vec.get_section_contents(abfd, s, back.data(), 0, 64));
  ASSERT_TRUE(xol_close(abfd));
  std::vector<uint8_t> expect(64, 0);
  std::copy(a.begin(), a.end(), expect.begin());
  std::copy(b.begin(), b.end(), expect.begin() + 40);
  EXPECT_EQ(back, expect);
  ref::tekhex_image img = ref::decode_tekhex(xol_test::read_file(path));
  ASSERT_TRUE(img.ok) << img.error;
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(img.bytes[0x2000 + i], a[i]);
    EXPECT_EQ(img.bytes[0x2000 + 40 + i], b[i]);
  }
  // A partial read at an offset.
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok);
  xol *in = xol_openr(path.c_str(), "tekhex");
  ASSERT_TRUE(xol_check_format(in, xol_format_object));
  xol_section *d = xol_get_section_by_name(in, ".d");
  ASSERT_NE(d, nullptr);
  uint8_t part[8];
  // Offset 42 is 2 bytes into the second write, so the 8 bytes are b[2] to b[9].
  ASSERT_TRUE(xol_get_section_contents(in, d, part, 42, 8));
  EXPECT_EQ(std::vector<uint8_t>(part, part + 8),
            std::vector<uint8_t>(b.begin() + 2, b.begin() + 10));
  xol_close(in);
}

TEST(Tekhex, ReadingRecords) {
  using ref::tekhex_number;
  using ref::tekhex_record;
  using ref::tekhex_string;
  // The first record is written out by hand: length 0x12 = 18 covers 2 length digits, 1 type, 2
  // checksum digits, 5 for the address "41001" and 8 data digits. Its digits without the checksum
  // field add up to 35 = 0x23. Both data records come before the section records that cover them,
  // so the reader must keep data by address until the ranges are known.
  std::string text =
      "%126234100111223344\n"                                // four bytes at 0x1001
      + tekhex_record('6', tekhex_number(0x2000) + "ABC") +  // unpaired digit ignored
      tekhex_record(
          '3', tekhex_string("sec") + "1" + tekhex_number(0x1000) + tekhex_number(0x1008) + "3" +
                   tekhex_string("fn") + tekhex_number(0x1004) + "8" + tekhex_string("dat") +
                   tekhex_number(0x1006) + "0" + tekhex_string("zero") + tekhex_number(0x1000)) +
      tekhex_record('3', tekhex_string("sixteen_chars_16") + "1" + tekhex_number(0x2000) +
                             tekhex_number(0x2001)) +
      tekhex_record('7', "ignored") + tekhex_record('7', "") +  // a length of 5
      "junk between records\n" + "%0781010\n";
  std::string path = xol_test::temp_path("in.tek");
  xol_test::write_file(path, text);
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  // Only the two type 3 records make sections; the type 7 records and the junk line add nothing.
  ASSERT_EQ(r.sections.size(), 2u);
  EXPECT_EQ(r.sections[0].name, "sec");
  EXPECT_EQ(r.sections[0].vma, 0x1000u);
  // The data starts at 0x1001, one byte into the range 0x1000 to 0x1008, so the first byte and the
  // last three are zero.
  EXPECT_EQ(r.sections[0].bytes, (std::vector<uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0}));
  EXPECT_EQ(r.sections[1].name, "sixteen_chars_16");
  // "ABC" gives the single byte 0xab, and the range 0x2000 to 0x2001 has room for just that one.
  EXPECT_EQ(r.sections[1].bytes, (std::vector<uint8_t>{0xab}));
  EXPECT_EQ(r.symbol_names, (std::vector<std::string>{"fn", "dat", "zero"}));
  // 0x1004 in the record minus the section start 0x1000.
  EXPECT_EQ(r.symbols[0].value, 4u);
  EXPECT_EQ(r.symbols[0].flags, SYMF_GLOBAL);
  // The type digit decides the binding: 3 and 0 read as global, 8 as local.
  EXPECT_EQ(r.symbols[1].flags, SYMF_LOCAL);
  EXPECT_EQ(r.symbols[2].flags, SYMF_GLOBAL);

  // A record of the largest length (0xFF: a body of 250 characters) and a
  // number of 16 digits (length digit 0).
  std::string data = tekhex_number(0x3000);
  while (data.size() + 2 <= 250) data += "5A";
  std::string big = tekhex_record('6', data) +
                    tekhex_record('3', tekhex_string("w") + "1" + "0" + std::string(12, '0') +
                                           "3000" + tekhex_number(0x3000 + 10));
  // The address "43000" takes 5 characters and the loop adds 122 pairs, giving a body of 249; the
  // 5 characters of length, type and checksum bring it to 254.
  ASSERT_EQ(big.substr(1, 2), "FE");  // a length of 254
  xol_test::write_file(path, big);
  r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].vma, 0x3000u);
  // The record supplies 122 bytes from 0x3000, but the section ends at 0x300a and takes only the
  // first 10.
  EXPECT_EQ(r.sections[0].bytes, std::vector<uint8_t>(10, 0x5a));
}

TEST(Tekhex, BadInput) {
  using ref::tekhex_number;
  using ref::tekhex_record;
  using ref::tekhex_string;
  // Each case below begins with this valid record, so the failure has to come from what follows
  // it.
  std::string good = tekhex_record('6', tekhex_number(0x10) + "AA");
  // Malformed fields give format_not_recognized, while a file that ends inside a record gives
  // file_truncated. A length below 5 cannot even cover the length, type and checksum characters.
  // "8123" promises eight digits and has three; "9abc" promises nine characters and has three.
  hex_test::expect_read_failures(
      "bad.tek",
      {
          {"end below start",
           good + tekhex_record('3', tekhex_string("s") + "1" + tekhex_number(0x2000) +
                                         tekhex_number(0x1000)),
           xol_error_format_not_recognized},
          {"length below 5", good + "%046AB\n", xol_error_format_not_recognized},
          {"symbol type 5",
           good +
               tekhex_record('3', tekhex_string("s") + "5" + tekhex_string("x") + tekhex_number(1)),
           xol_error_format_not_recognized},
          {"symbol type 9",
           good +
               tekhex_record('3', tekhex_string("s") + "9" + tekhex_string("x") + tekhex_number(1)),
           xol_error_format_not_recognized},
          {"number past the body", good + tekhex_record('3', tekhex_string("s") + "1" + "8123"),
           xol_error_format_not_recognized},
          {"string past the body", good + tekhex_record('3', "9abc"),
           xol_error_format_not_recognized},
          {"non-hex number", good + tekhex_record('6', "2XY00"), xol_error_format_not_recognized},
          {"non-hex data", good + tekhex_record('6', "10GG"), xol_error_format_not_recognized},
          {"range of the absolute section",
           good + tekhex_record(
                      '3', tekhex_string("*ABS*") + "1" + tekhex_number(0) + tekhex_number(0x10)),
           xol_error_format_not_recognized},
          {"truncated body", good + good.substr(0, good.size() - 3), xol_error_file_truncated},
          {"truncated head", good + "%1", xol_error_file_truncated},
      });
  // A length digit that is not hex ends the pass: what came before counts.
  std::string path = xol_test::temp_path("end.tek");
  xol_test::write_file(path, good + "%ZZ6 anything");
  hex_test::read_result r = hex_test::read_file(path);
  EXPECT_TRUE(r.ok) << xol_errmsg(r.error);
}

// Reading a section over a huge range never makes memory for the range.
TEST(Tekhex, HugeRangesAreNotMaterialised) {
  std::string path = xol_test::temp_path("huge.tek");
  // The end is a 16-digit number, marked by the length digit 0, so the range runs from 0 to
  // UINT64_MAX with one data byte at 0x10.
  xol_test::write_file(
      path, ref::tekhex_record('6', ref::tekhex_number(0x10) + "77") +
                ref::tekhex_record('3', ref::tekhex_string("h") + "1" + ref::tekhex_number(0) +
                                            "0FFFFFFFFFFFFFFFF"));
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  xol_section *h = xol_get_section_by_name(abfd, "h");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, UINT64_MAX);
  // A 1 MiB window is the only large buffer needed here; one sized from h->size could not be
  // allocated.
  std::vector<uint8_t> window(1 << 20);
  ASSERT_TRUE(xol_get_section_contents(abfd, h, window.data(), 0, window.size()));
  EXPECT_EQ(window[0x10], 0x77);
  ASSERT_TRUE(
      xol_get_section_contents(abfd, h, window.data(), 0x7000000000000000ll, window.size()));
  // The same buffer held 0x77 at this index after the first read, so a zero shows that the second
  // read clears bytes that have no data instead of leaving them untouched.
  EXPECT_EQ(window[0x10], 0);
  xol_close(abfd);
}

}  // namespace
