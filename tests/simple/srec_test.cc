// S-records: the writer's record layout and settings, the reader's runs,
// symbols and bounds, and bad input.  No LLVM tool writes S-records, so
// the output is checked with the independent decoder of reference.h and
// against hand-checked lines.
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "simple/helpers.h"
#include "simple/reference.h"

namespace {

using hex_test::iota;
using hex_test::out_section;

// Restores the process-wide settings after each test.
class Srec : public ::testing::Test {
 protected:
  // Chunk and S3Forced belong to the library and outlive a test, and the writer itself changes
  // Chunk. GoogleTest calls this even when an ASSERT has ended the test early, so a failure does
  // not spill over into the tests that follow.
  void TearDown() override {
    Chunk = 16;
    S3Forced = 0;
  }
};

// The S0 record holds the file name as it was passed, here 61 62 63 for "abc". The test therefore
// changes into a directory and writes under the bare name, as a full path would make the expected
// text depend on the machine. The S0 checksum follows from 06 + 61 + 62 + 63 = 0x12C, whose low
// byte 2C has the complement D3. The data record has count 0x13: two address bytes, 16 data bytes
// and the checksum.
TEST_F(Srec, ExactRecordsOfAFileNamedAbc) {
  std::string dir = xol_test::temp_path("srec-abc");
  ASSERT_EQ(xol_test::run("mkdir -p '" + dir + "'"), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  bool ok;
  std::string text =
      hex_test::write_file("srec", "abc", {{".data", 0x1000, 0x1000, iota(16)}}, 0, {}, &ok);
  // Going back comes before the check of ok, so that a failed write does not leave the process in
  // the other directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text,
            "S0060000616263D3\r\n"
            "S1131000000102030405060708090A0B0C0D0E0F64\r\n"
            "S9030000FC\r\n");
}

// The address class follows the highest address (and the start address),
// S3Forced forces S3, and the terminator pairs with the data records.
TEST_F(Srec, AddressClasses) {
  // The last byte's address is lma + size - 1, which is why 0xfff0 and 0xfff1 with 16 bytes fall
  // into different classes. A start address can raise the class of low data, as 0x12345 does for
  // four bytes at 0x100. The digits of a data record and its terminator add up to ten: 1 and 9, 2
  // and 8, 3 and 7.
  struct Case {
    uint64_t lma;
    size_t size;
    uint64_t start;
    int forced;
    char data_type, end_type;
  } cases[] = {
      {0x0, 16, 0, 0, '1', '9'},          {0xfff0, 16, 0, 0, '1', '9'},    // last byte 0xffff
      {0xfff1, 16, 0, 0, '2', '8'},                                        // last byte 0x10000
      {0x10000, 4, 0x10000, 0, '2', '8'}, {0xfffff0, 16, 0, 0, '2', '8'},  // last byte 0xffffff
      {0xfffff1, 16, 0, 0, '3', '7'},     {0x100, 4, 0, 1, '3', '7'},      // S3Forced
      {0x100, 4, 0x1234567, 0, '3', '7'},  // the start address needs 32 bits
      {0x100, 4, 0x12345, 0, '2', '8'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lma);
    S3Forced = c.forced;
    bool ok;
    std::string text =
        hex_test::write_file("srec", xol_test::temp_path("class.srec"),
                             {{".d", c.lma, c.lma, iota(c.size, 1)}}, c.start, {}, &ok);
    ASSERT_TRUE(ok) << text;
    ref::srec_image img = ref::decode_srec(text);
    ASSERT_TRUE(img.ok) << img.error;
    // One file uses a single class, so each data record must have the type, including those whose
    // own address would fit a shorter one.
    for (char t : img.data_types) EXPECT_EQ(t, c.data_type);
    EXPECT_EQ(img.end_type, c.end_type);
    EXPECT_EQ(img.start, c.start);
    ASSERT_EQ(img.bytes.size(), c.size);
    EXPECT_EQ(img.bytes.begin()->first, c.lma);
    // The data starts with 1 and not 0, so the first byte found can be told from a zero fill.
    EXPECT_EQ(img.bytes.begin()->second, 1);
    S3Forced = 0;
  }
}

// Chunk: 0 becomes 1, values above 253 less the address bytes are lowered,
// and the adjusted value is stored back.
TEST_F(Srec, ChunkAdjustment) {
  // The count is one byte and covers address, data and checksum, which leaves 255 - 1 - 2 = 252
  // data bytes with a two-byte address, 251 with three and 250 with four. A chunk of -1 ends up at
  // the upper limit of 252, not at 1.
  struct Case {
    int chunk;
    uint64_t lma;
    int stored;
  } cases[] = {{0, 0x100, 1},         {300, 0x100, 252}, {300, 0x10000, 251},
               {300, 0x1000000, 250}, {-1, 0x100, 252},  {5, 0x100, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk);
    Chunk = c.chunk;
    bool ok;
    // 600 bytes fill at least two records even at the largest chunk: 252 + 252 + 96.
    std::vector<uint8_t> bytes = iota(600, 7);
    std::string text = hex_test::write_file("srec", xol_test::temp_path("chunk.srec"),
                                            {{".d", c.lma, c.lma, bytes}}, 0, {}, &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(Chunk, c.stored);
    ref::srec_image img = ref::decode_srec(text);
    ASSERT_TRUE(img.ok) << img.error;
    // The last record is skipped because it holds only what is left over.
    for (size_t i = 0; i + 1 < img.data_sizes.size(); i++)
      EXPECT_EQ(img.data_sizes[i], static_cast<unsigned>(c.stored));
    ASSERT_EQ(img.bytes.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) EXPECT_EQ(img.bytes[c.lma + i], bytes[i]);
  }
  // The stored value holds for the next file.
  Chunk = 300;
  // Only the effect on Chunk matters here, so the text and the result of the write are not looked
  // at.
  hex_test::write_file("srec", xol_test::temp_path("chunk1.srec"), {{".d", 0, 0, iota(4)}});
  EXPECT_EQ(Chunk, 252);
  // Starts from the 252 that the previous file stored and must leave it alone.
  hex_test::write_file("srec", xol_test::temp_path("chunk2.srec"), {{".d", 0, 0, iota(4)}});
  EXPECT_EQ(Chunk, 252);
}

// Chunks come out in load-address order whatever order the sections are
// written in; sections that are not loaded are left out.
TEST_F(Srec, SortedChunksAndUnloadedSections) {
  // The section .note lacks SECF_LOAD, and .v has the address 0x9000 but the load address 0x1800,
  // so its bytes must turn up at 0x1800.
  bool ok;
  std::string text = hex_test::write_file(
      "srec", xol_test::temp_path("sorted.srec"),
      {{".b", 0x2000, 0x2000, iota(3, 0x20)},
       {".a", 0x1000, 0x1000, iota(3, 0x10)},
       {".note", 0x3000, 0x3000, iota(3, 0x30), SECF_ALLOC | SECF_HAS_CONTENTS},
       {".v", 0x9000, 0x1800, iota(3, 0x40)}},  // placed by its load address
      0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  ref::srec_image img = ref::decode_srec(text);
  ASSERT_TRUE(img.ok) << img.error;
  std::vector<uint64_t> addresses;
  // The map sorts its keys, so this list shows only which addresses were written. The order of the
  // records is checked on the text further down.
  for (auto &[a, b] : img.bytes) addresses.push_back(a);
  EXPECT_EQ(addresses, (std::vector<uint64_t>{0x1000, 0x1001, 0x1002, 0x1800, 0x1801, 0x1802,
                                              0x2000, 0x2001, 0x2002}));
  // Records in address order: .a's first.
  EXPECT_NE(text.find("S1061000101112"), std::string::npos);
  EXPECT_LT(text.find("S1061000"), text.find("S1061800"));
  EXPECT_LT(text.find("S1061800"), text.find("S1062000"));
}

// Chunks of one address: one that arrives when a higher address is
// already there goes before those of its address, one that arrives as the
// highest goes after them.
TEST_F(Srec, ChunksOfOneAddress) {
  // The list grows as follows: .a, then .b behind it; .c finds 0x200 already there and goes before
  // .a; .d goes before .c in the same way; .e arrives with the highest address and goes behind .b.
  // The result is .d, .c, .a, .b, .e.
  bool ok;
  std::string text = hex_test::write_file("srec", xol_test::temp_path("same.srec"),
                                          {{".a", 0x100, 0x100, {0xa}},
                                           {".b", 0x200, 0x200, {0xb}},
                                           {".c", 0x100, 0x100, {0xc}},
                                           {".d", 0x100, 0x100, {0xd}},
                                           {".e", 0x200, 0x200, {0xe}}},
                                          0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  std::vector<std::string> order;
  // One data byte makes the count 2 + 1 + 1 = 4, so "S104" finds exactly these records. The six
  // characters after it are the address and the byte, without the checksum.
  for (size_t at = text.find("S104"); at != std::string::npos; at = text.find("S104", at + 1))
    order.push_back(text.substr(at + 4, 6));
  EXPECT_EQ(order, (std::vector<std::string>{"01000D", "01000C", "01000A", "02000B", "02000E"}));
}

TEST_F(Srec, AddressesBeyond32BitsAreRefused) {
  // The first address is itself too large. The second fits, but its four bytes end at 0x100000001,
  // so the check has to look at the end of the data as well.
  for (uint64_t lma : {0x100000000ull, 0xfffffffeull}) {
    SCOPED_TRACE(lma);
    xol_test::StderrCapture err;
    bool ok;
    std::string text = hex_test::write_file("srec", xol_test::temp_path("far.srec"),
                                            {{".d", lma, lma, iota(4)}}, 0, {}, &ok);
    std::string message = err.finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(message.find("out of range for S-record file"), std::string::npos) << message;
  }
  bool ok;
  // Here the data lies at 0 and only the start address is out of range. The capture keeps the
  // printed message out of the test's own output.
  xol_test::StderrCapture err;
  hex_test::write_file("srec", xol_test::temp_path("farstart.srec"), {{".d", 0, 0, iota(4)}},
                       0x100000000ull, {}, &ok);
  err.finish();
  EXPECT_FALSE(ok);
}

// The block comes first in the file: "$$ " with the file name, one line for each symbol and a
// closing "$$ ". Section .text has different addresses, 0x100 and 0x4100, so main at offset 4 must
// come out as 0x4104 and not 0x104. An absolute symbol keeps its value. The symbols .Llocal and
// debug must not appear.
TEST_F(Srec, SymbolBlockOfSymbolsrec) {
  bool ok;
  std::string path = xol_test::temp_path("syms.srec");
  std::string text =
      hex_test::write_file("symbolsrec", path, {{".text", 0x100, 0x4100, iota(8)}}, 0x100,
                           {{"main", 0, 4},
                            {"abs_value", -1, 0xdeadbeef},
                            {".Llocal", 0, 1, SYMF_LOCAL},
                            {"debug", 0, 2, SYMF_DEBUGGING},
                            {"zero", -1, 0}},
                           &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text.rfind("$$ " + path + "\r\n", 0), 0u) << text;
  ref::srec_image img = ref::decode_srec(text);
  ASSERT_TRUE(img.ok) << img.error;
  // The value is the load address of the symbol's place.
  EXPECT_EQ(img.symbols, (std::vector<std::pair<std::string, uint64_t>>{
                             {"main", 0x4104}, {"abs_value", 0xdeadbeef}, {"zero", 0}}));
  EXPECT_NE(text.find("  main $4104\r\n"), std::string::npos);
  EXPECT_NE(text.find("  zero $0\r\n"), std::string::npos);
  // The opening line has the path after the blank, so this text can match only the closing line.
  EXPECT_NE(text.find("$$ \r\n"), std::string::npos);

  // Read back: the symbols are recognised with the file.
  hex_test::read_result r = hex_test::read_file(path, nullptr);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  EXPECT_EQ(r.target, "symbolsrec");
  EXPECT_EQ(r.symbol_names, (std::vector<std::string>{"main", "abs_value", "zero"}));
  ASSERT_EQ(r.symbols.size(), 3u);
  EXPECT_EQ(r.symbols[1].value, 0xdeadbeefu);
  // The start address is written as it was given, while the data is placed by load address; hence
  // 0x100 here and 0x4100 below.
  EXPECT_EQ(r.start, 0x100u);
  EXPECT_EQ(r.bytes.size(), 8u);
  EXPECT_EQ(r.bytes.begin()->first, 0x4100u);
}

// Reading: runs of continuing data records make one section each; S0 and
// S5 end a run, S4 and S6 do not; nothing after the terminator is read.
TEST_F(Srec, ReadingRuns) {
  // The two records of 16 bytes at 0x100 and 0x110 join into 32 bytes, and 0x200 starts a new run
  // because of the gap. The byte at 0x201 would continue that run, but the S5 record in front of
  // it has ended it. The S2 record at 0x10000 does not continue 0x204, so it makes the fourth
  // section.
  std::string text =
      ref::srec_line('0', 0, {'h', 'd', 'r'}) + ref::srec_line('1', 0x100, iota(16)) +
      ref::srec_line('1', 0x110, iota(16, 16)) + ref::srec_line('1', 0x200, {0xaa}) +
      ref::srec_line('5', 3, {}) + ref::srec_line('1', 0x201, {0xbb}) + "S4030000FC\r\n" +
      "S6030000FC\r\n" + ref::srec_line('1', 0x202, {0xcc, 0xdd}) +
      ref::srec_line('2', 0x10000, {1, 2, 3}) + ref::srec_line('8', 0x10000, {}) +
      "garbage after the end\r\n";
  std::string path = xol_test::temp_path("runs.srec");
  xol_test::write_file(path, text);
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  EXPECT_EQ(r.target, "srec");
  EXPECT_EQ(r.start, 0x10000u);
  ASSERT_EQ(r.sections.size(), 4u);
  EXPECT_EQ(r.sections[0].name, ".sec1");
  EXPECT_EQ(r.sections[0].vma, 0x100u);
  EXPECT_EQ(r.sections[0].bytes, iota(32));
  EXPECT_EQ(r.sections[0].flags, SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  EXPECT_EQ(r.sections[1].name, ".sec2");
  EXPECT_EQ(r.sections[1].bytes, (std::vector<uint8_t>{0xaa}));
  // After S5 a new run, through the S4 and S6 records.
  EXPECT_EQ(r.sections[2].name, ".sec3");
  EXPECT_EQ(r.sections[2].vma, 0x201u);
  EXPECT_EQ(r.sections[2].bytes, (std::vector<uint8_t>{0xbb, 0xcc, 0xdd}));
  EXPECT_EQ(r.sections[3].vma, 0x10000u);
  EXPECT_EQ(r.sections[3].bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Srec, LowerCaseDigitsAndLineEndsAreAccepted) {
  std::string line = ref::srec_line('1', 0xabc, {0xde, 0xad});
  std::string lower;
  for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the digits may be lower case; the record mark has to be a capital again.
  lower[0] = 'S';
  std::string path = xol_test::temp_path("lower.srec");
  // The normal line end is cut off and replaced, once by "\n\r" and once by a lone "\r". The first
  // ten characters of the S9 record are the record without its line end.
  xol_test::write_file(path, lower.substr(0, lower.size() - 2) + "\n\r" +
                                 ref::srec_line('9', 0, {}).substr(0, 10) + "\r");
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].vma, 0xabcu);
  EXPECT_EQ(r.sections[0].bytes, (std::vector<uint8_t>{0xde, 0xad}));
}

// Bad input: each gives its error (and message), never a crash.
TEST_F(Srec, BadInput) {
  // The name "runs" shows up at the start of the messages, followed by the line number. A wrong
  // count is built with a checksum that fits it, so the count has to be noticed by itself: S1
  // needs at least 3 and S3 at least 5, for the address and the checksum. In the case with 17
  // digits the message names the last 0, the digit that no longer fits into 64 bits.
  hex_test::expect_read_failures(
      "runs",
      {
          {"checksum", ref::srec_line('1', 0x100, {1, 2}, -1, 1), xol_error_bad_value,
           "runs:1: Bad checksum in S-record file"},
          {"checksum on line 2", ref::srec_line('1', 0, {1}) + ref::srec_line('9', 0, {}, -1, 5),
           xol_error_bad_value, "runs:2: Bad checksum in S-record file"},
          {"count below address and checksum", ref::srec_line('1', 0x100, {}, 2),
           xol_error_bad_value, "Bad byte count"},
          {"count of zero", "S1000000\r\n", xol_error_bad_value, "Bad byte count"},
          {"S3 count 4", ref::srec_line('3', 0x100, {}, 4).substr(0, 12) + "\r\n",
           xol_error_bad_value, "Bad byte count"},
          {"non-hex count", ref::srec_line('1', 0, {1}) + "S1G3000000\r\n", xol_error_bad_value,
           "runs:2: Unexpected character `G' in S-record file"},
          {"non-hex data", "S1050000ZZ00\r\n", xol_error_bad_value, "Unexpected character `Z'"},
          {"stray character", ref::srec_line('1', 0, {1}) + "\x01", xol_error_bad_value,
           "runs:2: Unexpected character `\\001' in S-record file"},
          {"truncated record", ref::srec_line('1', 0x100, iota(8)).substr(0, 15),
           xol_error_file_truncated, nullptr},
          {"truncated head", "S113", xol_error_file_truncated, nullptr},
          {"symbol value of 17 digits",
           "$$ x\r\n  s $10000000000000000\r\n$$ \r\n" + ref::srec_line('9', 0, {}),
           xol_error_bad_value, "runs:2: Unexpected character `0' in S-record file"},
      });
  // Leading zeros do not count against the 16 digits of a value.
  std::string path = xol_test::temp_path("zeros.srec");
  xol_test::write_file(path,
                       "$$ x\r\n  s $0000ffffffffffffffff\r\n$$ \r\n" + ref::srec_line('9', 0, {}));
  // The file holds symbols and a terminator but no data record, and it must still read as an
  // object.
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.symbols.size(), 1u);
  // Four zeros and sixteen f digits make 20 digits, yet the value is exactly the largest that 64
  // bits can hold.
  EXPECT_EQ(r.symbols[0].value, UINT64_MAX);
}

// The section reader bounds every record by what remains of the section
// and fails when the file no longer holds what the scan counted.
TEST_F(Srec, SectionReaderBounds) {
  std::string path = xol_test::temp_path("bounds.srec");
  std::string good = ref::srec_line('1', 0x100, iota(8)) + ref::srec_line('1', 0x108, iota(8)) +
                     ref::srec_line('9', 0, {});
  struct Case {
    const char *what;
    std::string changed;
  } cases[] = {
      // The second record now carries more than the section has room for.
      {"overrun", ref::srec_line('1', 0x100, iota(8)) + ref::srec_line('1', 0x108, iota(9)) +
                      ref::srec_line('9', 0, {})},
      // The run now stops short.
      {"short fill", ref::srec_line('1', 0x100, iota(8)) + ref::srec_line('1', 0x208, iota(8)) +
                         ref::srec_line('9', 0, {})},
      {"cut off", ref::srec_line('1', 0x100, iota(8))},
  };
  // The section gets its size of 16 while the good file is being recognised. The file is then
  // replaced behind the open descriptor, so the section reader works with a size that the records
  // no longer bear out.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    xol_test::write_file(path, good);
    xol *abfd = xol_openr(path.c_str(), "srec");
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    ASSERT_NE(abfd->sections, nullptr);
    ASSERT_EQ(abfd->sections->size, 16u);
    xol_test::write_file(path, c.changed);
    unsigned char buffer[16];
    EXPECT_FALSE(xol_get_section_contents(abfd, abfd->sections, buffer, 0, 16));
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    xol_close(abfd);
  }
  // Out of range requests.
  xol_test::write_file(path, good);
  xol *abfd = xol_openr(path.c_str(), "srec");
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  unsigned char buffer[32];
  // Calls the target's own function directly to reach its range check without passing through
  // xol_get_section_contents. The section has 16 bytes: offset 8 with 9 bytes goes one too far,
  // and a negative offset is refused, while an empty request inside the section succeeds.
  EXPECT_FALSE(srec_vec.get_section_contents(abfd, abfd->sections, buffer, 8, 9));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(srec_vec.get_section_contents(abfd, abfd->sections, buffer, -1, 2));
  EXPECT_TRUE(srec_vec.get_section_contents(abfd, abfd->sections, buffer, 8, 0));
  EXPECT_TRUE(srec_vec.get_section_contents(abfd, abfd->sections, buffer, 8, 8));
  // Both records carry the same eight values, so the second half of the section is iota(8) again.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), iota(8));
  xol_close(abfd);
}

TEST_F(Srec, RecognitionNeedsItsFirstCharacters) {
  // A lone "S" or "$" is too short to decide on, and "SX00" has no hex digit where the type
  // belongs. These must be refused as an unknown format, not reported as bad records. The first
  // characters also choose between the two targets: "$$" leads to symbolsrec and 'S' to srec.
  struct Case {
    std::string text;
    const char *target;  // null: not recognised
  } cases[] = {
      {ref::srec_line('1', 0, {1}), "srec"},
      {"S", nullptr},
      {"SX00", nullptr},
      {"$$ x\r\n$$ \r\n" + ref::srec_line('9', 0, {}), "symbolsrec"},
      {"$", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = xol_test::temp_path("probe.txt");
    xol_test::write_file(path, c.text);
    hex_test::read_result r = hex_test::read_file(path);
    if (c.target == nullptr) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, xol_error_format_not_recognized);
    } else {
      EXPECT_TRUE(r.ok) << xol_errmsg(r.error);
      EXPECT_EQ(r.target, c.target);
    }
  }
}

}  // namespace

namespace {

// The symbol block of an ELF executable's symbols copied to "symbolsrec":
// every symbol llvm-nm lists as defined in a loaded section (or absolute)
// is there with its address.
TEST(Symbolsrec, ElfSymbolsMatchLlvmNm) {
  // The source defines its own _start and needs no C library, so it can be linked alone. The
  // linker options pin the sections to known addresses and add an absolute symbol, which gives the
  // fixed values checked at the end.
  std::string object = xol_test::compile(
      "int counter = 5;\n"
      "const char message[] = \"hello\";\n"
      "static int hidden(int a) { return a * 3; }\n"
      "int add(int a, int b) { return a + b + hidden(counter); }\n"
      "void _start(void) { counter = add(1, 2); }\n",
      "syms.o", "-O1 -ffreestanding -fno-pic");
  ASSERT_FALSE(object.empty());
  std::string elf = xol_test::temp_path("syms.elf");
  ASSERT_EQ(xol_test::run("ld.lld -o '" + elf + "' '" + object +
                          "' --section-start=.text=0x1000 --section-start=.rodata=0x3000 "
                          "--section-start=.data=0x12000 --defsym=absolute_sym=0x4321"),
            0);
  xol *in = xol_openr(elf.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_format_object));
  int64_t bound = xol_get_symtab_upper_bound(in);
  ASSERT_GT(bound, 0);
  // The bound is a size in bytes, not a number of symbols, hence the division by the size of a
  // pointer.
  std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *));
  int64_t count = xol_canonicalize_symtab(in, symbols.data());
  ASSERT_GT(count, 0);

  std::string out = xol_test::temp_path("syms.srec");
  xol *o = xol_openw(out.c_str(), "symbolsrec");
  ASSERT_TRUE(xol_set_format(o, xol_format_object));
  const uint32_t want = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
  // Remembers which output section belongs to which input section, so that the contents can be
  // copied in a second pass, after the sections have been created and sized and the symbols handed
  // over.
  std::vector<std::pair<xol_section *, xol_section *>> pairs;
  for (xol_section *s = in->sections; s != nullptr; s = s->next) {
    // Sections that are not loaded and empty ones are left out, as they have no bytes to write.
    if ((s->flags & want) != want || s->size == 0) continue;
    xol_section *d = xol_make_section_anyway_with_flags(o, s->name, s->flags);
    ASSERT_TRUE(xol_set_section_size(o, d, s->size));
    d->vma = s->vma;
    d->lma = s->lma;
    pairs.emplace_back(s, d);
  }
  o->start_address = in->start_address;
  ASSERT_TRUE(xol_set_symtab(o, symbols.data(), static_cast<unsigned>(count)));
  for (auto &[s, d] : pairs) {
    std::vector<uint8_t> bytes(s->size);
    ASSERT_TRUE(xol_get_section_contents(in, s, bytes.data(), 0, s->size));
    ASSERT_TRUE(xol_set_section_contents(o, d, bytes.data(), 0, s->size));
  }
  // The output is closed first because it was given pointers to symbols that belong to the input
  // descriptor.
  ASSERT_TRUE(xol_close(o));
  xol_close(in);

  ref::srec_image img = ref::decode_srec(xol_test::read_file(out));
  ASSERT_TRUE(img.ok) << img.error;
  std::map<std::string, uint64_t> block(img.symbols.begin(), img.symbols.end());
  std::istringstream nm(
      xol_test::run_output("llvm-nm --defined-only --format=posix '" + elf + "'"));
  int checked = 0;
  std::string name, cls, value, rest;
  // A line of this listing holds the name, the class letter, the value and possibly a size.
  // Reading the rest of the line drops the size, so that the next round starts at a name.
  while (nm >> name >> cls >> value) {
    std::getline(nm, rest);
    // Keeps text, data, read-only data, zero-filled data and absolute symbols; a capital letter
    // marks a global symbol and a small one a local symbol.
    if (std::string("TtDdRrBbAa").find(cls[0]) == std::string::npos) continue;
    SCOPED_TRACE(name);
    // This has to end the test on a miss, because the lookup by name below would otherwise add an
    // entry with the value 0.
    ASSERT_EQ(block.count(name), 1u);
    EXPECT_EQ(block[name], std::stoull(value, nullptr, 16));
    checked++;
  }
  // The limit is five and not six because hidden is static, and the compiler may inline it and
  // drop the symbol. The check also makes sure that the loop did not pass by finding nothing.
  EXPECT_GE(checked, 5);  // counter, message, hidden, add, _start, absolute_sym
  EXPECT_EQ(block["absolute_sym"], 0x4321u);
  EXPECT_EQ(block["counter"], 0x12000u);
}

}  // namespace
