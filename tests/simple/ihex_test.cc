// Intel hex: output byte for byte against llvm-objcopy -O ihex for the
// same sections, reading compared as address-to-byte maps with
// llvm-objcopy -I ihex -O binary, the start records, and bad input.
#include <gtest/gtest.h>

#include "common/testutil.h"
#include "simple/helpers.h"
#include "simple/reference.h"

namespace {

using hex_test::iota;
using hex_test::pattern;

// One ELF executable for the tests to build. The name goes into the file names and the failure
// trace, the sections and the entry go to make_elf, and the entry is also the start address that
// reading must give back.
struct Layout {
  const char *name;
  std::vector<hex_test::elf_section> sections;
  uint64_t entry;
};

// Both llvm-objcopy tests walk this list, so the writer and the reader meet the same addresses.
// The values sit around the format's limits: 0x12340 needs more than 16 bits but fits 20, 0x123456
// needs 21 bits, and 40 bytes at 0xfff8 cross 0x10000 after the first eight. The last layout ends
// exactly at 0xffffffff, the highest address that 32 bits can hold.
std::vector<Layout> layouts() {
  return {
      {"four_bytes", {{0x100, {1, 2, 3, 4}}}, 0},
      {"segment", {{0x12340, pattern(40, 1)}}, 0},
      {"linear", {{0x123456, pattern(40, 2)}}, 0x123456},
      {"split_at_fff8", {{0xfff8, iota(40)}}, 0x8000},
      {"start_cs_ip", {{0x2000, pattern(3, 3)}}, 0x12345},
      {"mixed",
       {{0x100, pattern(4, 4)},
        {0xfff8, pattern(40, 5)},
        {0x2fff0, pattern(300, 6)},
        {0xfffe0, pattern(64, 7)},
        {0x123456, pattern(100, 8)}},
       0x401000},
      // Kept apart from the others: llvm-objcopy -O binary would make an
      // image of 4 GiB of the two.
      {"top_of_4g", {{0xffffffe0, pattern(32, 9)}}, 0xffffffe0},
  };
}

// Keeps the shell from splitting or expanding a path in a command line. S must hold no single
// quote itself, as that would end the quoting.
std::string quote(const std::string &s) { return "'" + s + "'"; }

// The two files are compared as whole strings, so the split into records, the placing of the base
// records, the start record and the line ends must agree, not just the data. The "ihex-" prefix
// keeps these files apart from the "ihexr-" ones of the reading test.
TEST(Ihex, CopiedElfSectionsMatchLlvmObjcopy) {
  for (const Layout &l : layouts()) {
    SCOPED_TRACE(l.name);
    std::string elf = hex_test::make_elf(std::string("ihex-") + l.name, l.sections, l.entry);
    ASSERT_FALSE(elf.empty());
    std::string ours = elf + ".xol.hex", theirs = elf + ".llvm.hex";
    // copy_elf returns an empty string on success, so comparing with "" puts its failure text into
    // the test's output.
    ASSERT_EQ(hex_test::copy_elf(elf, ours, "ihex"), "");
    ASSERT_EQ(xol_test::run("llvm-objcopy -O ihex " + quote(elf) + " " + quote(theirs)), 0);
    EXPECT_EQ(xol_test::read_file(ours), xol_test::read_file(theirs));
  }
}

TEST(Ihex, RecordExamples) {
  // The lines are searched for as substrings, and some stop before the data or the checksum to
  // leave that part open. In ":0401000001020304F1" the bytes before the checksum add up to 0x0F,
  // and 0x100 - 0x0F is 0xF1. For 0x12340 the segment record holds 0x1000, which stands for
  // 0x10000, and the data record keeps 0x2340. For 0x123456 the linear record holds 0x0012, which
  // stands for 0x120000, and 0x3456 remains.
  struct Case {
    std::vector<hex_test::out_section> sections;
    uint64_t start;
    std::vector<std::string> lines;  // that must appear, in this order
  } cases[] = {
      {{{".d", 0x100, 0x100, {1, 2, 3, 4}}}, 0, {":0401000001020304F1", ":00000001FF"}},
      {{{".d", 0x12340, 0x12340, {0}}}, 0, {":020000021000EC", ":01234000", ":00000001FF"}},
      {{{".d", 0x123456, 0x123456, {0}}}, 0, {":020000040012E8", ":01345600"}},
      {{{".d", 0xfff8, 0xfff8, iota(40)}},
       0,
       {":08FFF800", ":020000021000EC", ":10000000", ":10001000"}},
      {{{".d", 0x100, 0x100, {1}}}, 0x8000, {":040000030000800079", ":00000001FF"}},
      // Beyond 1 MiB after a segment window: the segment base is cleared.
      {{{".a", 0x12340, 0x12340, {1}}, {".b", 0x200000, 0x200000, {2}}},
       0,
       {":020000021000EC", ":020000020000FC", ":020000040020DA", ":01000000"}},
  };
  for (const Case &c : cases) {
    bool ok;
    std::string text =
        hex_test::write_file("ihex", xol_test::temp_path("ex.hex"), c.sections, c.start, {}, &ok);
    ASSERT_TRUE(ok) << text;
    // Each search starts where the previous match ended, which is what enforces the order of the
    // lines.
    size_t at = 0;
    for (const std::string &line : c.lines) {
      size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << text;
      // After a miss the position stays where it was. Adding a length to npos would wrap round,
      // and the lines that follow would be searched from a meaningless place.
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// A raw binary image carries no addresses, so the caller passes as BASE the address of its first
// byte; byte i then lands at BASE + i.
std::map<uint64_t, uint8_t> binary_map(const std::string &binary, uint64_t base) {
  std::map<uint64_t, uint8_t> m;
  for (size_t i = 0; i < binary.size(); i++) m[base + i] = static_cast<uint8_t>(binary[i]);
  return m;
}

// The input is written by llvm-objcopy and not by the library, so a mistake shared by the
// library's own writer and reader cannot hide here.
TEST(Ihex, ReadingMatchesLlvmObjcopy) {
  for (const Layout &l : layouts()) {
    SCOPED_TRACE(l.name);
    std::string elf = hex_test::make_elf(std::string("ihexr-") + l.name, l.sections, l.entry);
    ASSERT_FALSE(elf.empty());
    std::string hex = elf + ".hex", bin = elf + ".bin";
    ASSERT_EQ(xol_test::run("llvm-objcopy -O ihex " + quote(elf) + " " + quote(hex)), 0);
    hex_test::read_result r = hex_test::read_file(hex);
    ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
    EXPECT_EQ(r.target, "ihex");
    EXPECT_EQ(r.start, l.entry);
    // The code below takes the first and last elements of the map, which an empty map does not
    // have.
    ASSERT_FALSE(r.bytes.empty());
    // llvm-objcopy reads a CS:IP start record only when CS:IP as one 32-bit
    // number fits 20 bits.
    if (xol_test::run("llvm-objcopy -I ihex -O binary " + quote(hex) + " " + quote(bin) +
                      " 2>/dev/null") == 0) {
      // The binary image spans from the lowest to the highest address,
      // with zeros in the gaps.
      uint64_t low = r.bytes.begin()->first;
      std::map<uint64_t, uint8_t> theirs = binary_map(xol_test::read_file(bin), low);
      // Comparing the last addresses catches an image that is longer or shorter than what was
      // read; the loop below only visits addresses of the image.
      EXPECT_EQ(theirs.rbegin()->first, r.bytes.rbegin()->first);
      for (auto &[address, byte] : theirs) {
        auto it = r.bytes.find(address);
        // An address that was not read counts as zero, because the image fills the gaps between
        // sections with zeros.
        EXPECT_EQ(it == r.bytes.end() ? 0 : it->second, byte) << std::hex << address;
      }
    } else {
      // Only this layout may make llvm-objcopy fail. Its entry 0x12345 written as CS 0x1000 and IP
      // 0x2345 makes the 32-bit number 0x10002345, which is wider than 20 bits.
      EXPECT_STREQ(l.name, "start_cs_ip");
    }
    // And against the sections themselves.
    size_t total = 0;
    for (const hex_test::elf_section &s : l.sections) {
      total += s.bytes.size();
      for (size_t i = 0; i < s.bytes.size(); i++) EXPECT_EQ(r.bytes[s.address + i], s.bytes[i]);
    }
    // A byte read at an address outside the sections would make the map larger than the sum of
    // their lengths.
    EXPECT_EQ(r.bytes.size(), total);
  }
}

// The first three data records that carry bytes join into one run of 16 + 4 + 1 bytes, 0x100 to
// 0x114, although an empty record for 0x300 stands between them. The segment base 0x1000 counts as
// 0x10000, and the later linear base does not cancel it: 0x20000 + 0x10000 + 1 gives 0x30001. The
// end record's address 0x7777 must not replace the start that the type 03 record has set.
TEST(Ihex, ReadingRunsAndStartRecords) {
  std::string text = ref::ihex_line(0, 0x100, iota(16)) + ref::ihex_line(0, 0x110, iota(4, 16)) +
                     ref::ihex_line(0, 0x300, {}) +  // empty: changes nothing
                     ref::ihex_line(0, 0x114, {0x55}) +
                     ref::ihex_line(2, 0, {0x10, 0x00}) +  // segment 0x1000
                     ref::ihex_line(0, 0x0000, {0xaa}) +   // at 0x10000
                     ref::ihex_line(4, 0, {0x00, 0x02}) +  // linear 0x20000
                     ref::ihex_line(0, 0x0001, {0xbb}) +   // at 0x30001: both bases add
                     ref::ihex_line(3, 0, {0x12, 0x34, 0x00, 0x05}) + ref::ihex_line(1, 0x7777, {});
  std::string path = xol_test::temp_path("runs.hex");
  xol_test::write_file(path, text);
  hex_test::read_result r = hex_test::read_file(path);
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.sections.size(), 3u);
  EXPECT_EQ(r.sections[0].name, ".sec1");
  EXPECT_EQ(r.sections[0].vma, 0x100u);
  std::vector<uint8_t> first = iota(20);
  first.push_back(0x55);
  EXPECT_EQ(r.sections[0].bytes, first);
  EXPECT_EQ(r.sections[1].name, ".sec2");
  EXPECT_EQ(r.sections[1].vma, 0x10000u);
  EXPECT_EQ(r.sections[2].vma, 0x30001u);
  EXPECT_EQ(r.sections[2].bytes, (std::vector<uint8_t>{0xbb}));
  // CS 0x1234 is shifted left by four bits before IP 5 is added.
  EXPECT_EQ(r.start, 0x12340u + 5);

  // A type 05 record with two bytes supplies only the upper half of the start address: 0x0012
  // becomes 0x120000. It adds to a start that is already there, so CS:IP 0001:0002, which is 0x12,
  // followed by 0x0001 gives 0x10012.
  struct Start {
    std::string records;
    uint64_t start;
  } starts[] = {
      {ref::ihex_line(5, 0, {0x12, 0x34, 0x56, 0x78}), 0x12345678},
      {ref::ihex_line(5, 0, {0x00, 0x12}), 0x120000},
      {ref::ihex_line(3, 0, {0x00, 0x01, 0x00, 0x02}) + ref::ihex_line(5, 0, {0x00, 0x01}),
       0x10012},
      {"", 0x7777},  // the end record's address when none was set
  };
  for (const Start &s : starts) {
    xol_test::write_file(path,
                         ref::ihex_line(0, 0, {1}) + s.records + ref::ihex_line(1, 0x7777, {}));
    hex_test::read_result rs = hex_test::read_file(path);
    ASSERT_TRUE(rs.ok);
    EXPECT_EQ(rs.start, s.start) << s.records;
  }
}

TEST(Ihex, BadInput) {
  std::string good = ref::ihex_line(0, 0, {1, 2});
  hex_test::expect_read_failures(
      "bad.hex",
      {
          {"checksum", good + ref::ihex_line(0, 2, {3}, 1), xol_error_bad_value,
           "bad.hex:2: bad checksum in Intel Hex file (expected 250, found 251)"},
          {"type 06 later", good + ref::ihex_line(6, 0, {}), xol_error_bad_value,
           "bad.hex:2: unrecognized ihex type 6 in Intel Hex file"},
          {"segment length", good + ref::ihex_line(2, 0, {1}), xol_error_bad_value,
           "bad.hex:2: bad extended address record length in Intel Hex file"},
          {"start length", good + ref::ihex_line(3, 0, {1, 2}), xol_error_bad_value,
           "bad.hex:2: bad extended start address length in Intel Hex file"},
          {"linear length", good + ref::ihex_line(4, 0, {1, 2, 3}), xol_error_bad_value,
           "bad.hex:2: bad extended linear address record length in Intel Hex file"},
          {"linear start length", good + ref::ihex_line(5, 0, {1, 2, 3}), xol_error_bad_value,
           "bad.hex:2: bad extended linear start address length in Intel Hex file"},
          {"stray character", good + "x", xol_error_bad_value,
           "bad.hex:2: unexpected character `x' in Intel Hex file"},
          {"non-hex in data", ":0200000001G2FB\r\n", xol_error_bad_value,
           "unexpected character `G' in Intel Hex file"},
          {"control character", good + "\x7f", xol_error_bad_value, "unexpected character `\\177'"},
          {"truncated", good + good.substr(0, 12), xol_error_file_truncated, nullptr},
          {"truncated head", good + ":0200", xol_error_file_truncated, nullptr},
      });
  // A first record of type 06 is not Intel hex at all; neither is a short
  // file.
  for (std::string text : {ref::ihex_line(6, 0, {}), std::string(":0000")}) {
    std::string path = xol_test::temp_path("notihex.hex");
    xol_test::write_file(path, text);
    // No target is named, so this goes through probing, where a refusal must show up as an
    // unrecognised format and not as a bad value.
    hex_test::read_result r = hex_test::read_file(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, xol_error_format_not_recognized);
  }
}

// Recognising the file fixes the section's size at 16 bytes, and the contents are fetched by a
// later call. Replacing the file between the two steps makes the section reader meet records that
// no longer agree with that size: nine bytes where eight remain, another record type in the
// middle, or an end after eight bytes.
TEST(Ihex, SectionReaderBounds) {
  std::string path = xol_test::temp_path("bounds.hex");
  std::string good = ref::ihex_line(0, 0x100, iota(8)) + ref::ihex_line(0, 0x108, iota(8)) +
                     ref::ihex_line(1, 0, {});
  struct Case {
    const char *what;
    std::string changed;
    const char *message;
  } cases[] = {
      {"overrun", ref::ihex_line(0, 0x100, iota(8)) + ref::ihex_line(0, 0x108, iota(9)),
       "bad section length in ihex_read_section"},
      {"other type", ref::ihex_line(0, 0x100, iota(8)) + ref::ihex_line(4, 0, {0, 1}),
       "internal error in ihex_read_section"},
      {"cut off", ref::ihex_line(0, 0x100, iota(8)), "bad section length in ihex_read_section"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    xol_test::write_file(path, good);
    xol *abfd = xol_openr(path.c_str(), "ihex");
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    ASSERT_EQ(abfd->sections->size, 16u);
    // This must come after the size check above, since the descriptor has to keep the size taken
    // from the good file.
    xol_test::write_file(path, c.changed);
    unsigned char buffer[16];
    // The capture has to start before the read, because the message is printed during that call.
    xol_test::StderrCapture err;
    EXPECT_FALSE(xol_get_section_contents(abfd, abfd->sections, buffer, 0, 16));
    std::string message = err.finish();
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    xol_close(abfd);
  }
}

// In the first case the section starts beyond 32 bits. In the second it starts below the limit,
// but its 16 bytes end at 0x100000007. In the third only the start address is too large. Each must
// fail the write with a message and not wrap the address.
TEST(Ihex, AddressesBeyond32BitsAreRefused) {
  struct Case {
    uint64_t lma;
    uint64_t start;
  } cases[] = {{0x100000000ull, 0}, {0xfffffff8ull, 0}, {0x100, 0x100000000ull}};
  for (const Case &c : cases) {
    xol_test::StderrCapture err;
    bool ok;
    hex_test::write_file("ihex", xol_test::temp_path("far.hex"), {{".d", c.lma, c.lma, iota(16)}},
                         c.start, {}, &ok);
    std::string message = err.finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(message.find("out of range for Intel Hex file"), std::string::npos) << message;
  }
}

}  // namespace
