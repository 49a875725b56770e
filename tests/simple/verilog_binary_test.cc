// Verilog hex (checked by the independent decoder of reference.h) and raw
// binary (against llvm-objcopy -O binary and -I binary), and the copy of an
// ELF file's loaded sections to every output format.
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testutil.h"
#include "simple/helpers.h"
#include "simple/reference.h"

namespace {

using hex_test::iota;
using hex_test::pattern;

std::string quote(const std::string &s) { return "'" + s + "'"; }

TEST(Verilog, Lines) {
  bool ok;
  std::string text = hex_test::write_file("verilog", xol_test::temp_path("v.hex"),
                                          {{".d", 0x100, 0x100, iota(20)}}, 0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text,
            "@00000100\r\n"
            "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n"
            "10 11 12 13 \r\n");
}

TEST(Verilog, BlocksInAddressOrder) {
  bool ok;
  std::string text =
      hex_test::write_file("verilog", xol_test::temp_path("v2.hex"),
                           {{".b", 0x2000, 0x2000, pattern(33, 1)},
                            {".a", 0x1000, 0x1000, pattern(16, 2)},
                            {".far", 0x100000000ull, 0x100000000ull, {0xee}},
                            {".unloaded", 0x500, 0x500, {1}, SECF_ALLOC | SECF_HAS_CONTENTS}},
                           0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  ref::verilog_image img = ref::decode_verilog(text);
  ASSERT_TRUE(img.ok) << img.error;
  // The address keeps its low 32 bits.
  EXPECT_EQ(img.addresses, (std::vector<uint64_t>{0x1000, 0x2000, 0}));
  EXPECT_EQ(img.bytes.size(), 16u + 33u + 1u);
  EXPECT_EQ(img.bytes[0], 0xee);
  std::vector<uint8_t> b = pattern(33, 1);
  for (size_t i = 0; i < b.size(); i++) EXPECT_EQ(img.bytes[0x2000 + i], b[i]);
}

TEST(Verilog, NeverRecognised) {
  std::string path = xol_test::temp_path("v.hex");
  xol_test::write_file(path, "@00000100\r\n00 01 \r\n");
  hex_test::read_result r = hex_test::read_file(path, "verilog");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, xol_error_format_not_recognized);
}

TEST(Binary, ReadingANamedFile) {
  std::string dir = xol_test::temp_path("data");
  ASSERT_EQ(xol_test::run("mkdir -p " + quote(dir)), 0);
  std::string path = dir + "/img-1.bin";
  std::vector<uint8_t> bytes = pattern(1000, 3);
  xol_test::write_file(path, std::string(bytes.begin(), bytes.end()));

  // Probing never selects binary.
  hex_test::read_result probed = hex_test::read_file(path);
  EXPECT_FALSE(probed.ok);

  hex_test::read_result r = hex_test::read_file(path, "binary");
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].name, ".data");
  EXPECT_EQ(r.sections[0].vma, 0u);
  EXPECT_EQ(r.sections[0].flags, SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS);
  EXPECT_EQ(r.sections[0].bytes, bytes);

  // The symbols llvm-objcopy gives the same file.
  std::string elf = xol_test::temp_path("img.o");
  ASSERT_EQ(
      xol_test::run("llvm-objcopy -I binary -O elf64-x86-64 " + quote(path) + " " + quote(elf)), 0);
  std::string nm = xol_test::run_output("llvm-nm --format=posix " + quote(elf));
  std::string ours;
  for (size_t i = 0; i < r.symbols.size(); i++) {
    char line[512];
    std::snprintf(line, sizeof line, "%s %c %llx\n", r.symbol_names[i].c_str(), r.symbol_classes[i],
                  static_cast<unsigned long long>(r.symbols[i].value));
    ours += line;
  }
  // llvm-nm prints "NAME CLASS VALUE SIZE" sorted by name; compare the
  // first three columns.
  std::string theirs;
  std::istringstream in(nm);
  std::string name, cls, value;
  std::vector<std::string> lines;
  std::string rest;
  while (in >> name >> cls >> value) {
    std::getline(in, rest);
    lines.push_back(name + " " + cls + " " + value + "\n");
  }
  std::vector<std::string> our_lines;
  std::istringstream oin(ours);
  for (std::string l; std::getline(oin, l);) our_lines.push_back(l + "\n");
  std::sort(our_lines.begin(), our_lines.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(our_lines, lines) << nm;
  EXPECT_EQ(r.symbol_names[0].find("_binary_"), 0u);
  EXPECT_NE(r.symbol_names[0].find("_data_img_1_bin_start"), std::string::npos);
}

TEST(Binary, EmptyFile) {
  std::string path = xol_test::temp_path("empty.bin");
  xol_test::write_file(path, "");
  hex_test::read_result r = hex_test::read_file(path, "binary");
  ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].size, 0u);
  ASSERT_EQ(r.symbols.size(), 3u);
  EXPECT_EQ(r.symbols[1].value, 0u);
  EXPECT_EQ(r.symbols[2].value, 0u);
  EXPECT_EQ(r.symbols[2].section, xol_abs_section_ptr);
}

TEST(Binary, LayoutByLoadAddress) {
  bool ok;
  std::string text =
      hex_test::write_file("binary", xol_test::temp_path("layout.bin"),
                           {{".a", 0x8000, 0x8000, pattern(16, 1)},
                            {".b", 0x8400, 0x8400, pattern(8, 2)},
                            {".empty", 0x7000, 0x7000, {}}},  // size 0: does not move the base
                           0, {}, &ok);
  ASSERT_TRUE(ok) << text;
  ASSERT_EQ(text.size(), 0x408u);
  std::vector<uint8_t> a = pattern(16, 1), b = pattern(8, 2);
  EXPECT_EQ(text.substr(0, 16), std::string(a.begin(), a.end()));
  EXPECT_EQ(text.substr(16, 0x400 - 16), std::string(0x400 - 16, '\0'));
  EXPECT_EQ(text.substr(0x400), std::string(b.begin(), b.end()));

  // An allocated section that is not loaded sits below the base: it gets a
  // negative offset and the warning, and its write fails cleanly.
  xol_test::StderrCapture err;
  text = hex_test::write_file("binary", xol_test::temp_path("negative.bin"),
                              {{".a", 0x8000, 0x8000, pattern(16, 1)},
                               {".noload", 0x7000, 0x7000, {1, 2}, SECF_ALLOC | SECF_HAS_CONTENTS}},
                              0, {}, &ok);
  std::string message = err.finish();
  EXPECT_FALSE(ok);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_NE(message.find("Warning: Writing section `.noload' to huge (ie negative) file offset "
                         "0xfffffffffffff000."),
            std::string::npos)
      << message;
}

// The end-to-end check: a client copies an ELF file's loaded
// sections to each output format with the library, and the results agree
// with llvm-objcopy (ihex, binary) or decode to the same bytes with the
// independent readers (srec, symbolsrec, tekhex, verilog).
TEST(Copy, ElfLoadedSectionsToEveryFormat) {
  std::vector<hex_test::elf_section> sections = {
      {0x1000, pattern(100, 1)}, {0x1400, pattern(37, 2)}, {0x12000, pattern(300, 3)}};
  std::string elf = hex_test::make_elf("copy-src", sections, 0x1010);
  ASSERT_FALSE(elf.empty());
  std::map<uint64_t, uint8_t> expect;
  for (const auto &s : sections)
    for (size_t i = 0; i < s.bytes.size(); i++) expect[s.address + i] = s.bytes[i];

  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex", "verilog", "binary"}) {
    SCOPED_TRACE(target);
    std::string out = elf + "." + target;
    ASSERT_EQ(hex_test::copy_elf(elf, out, target), "");
    std::string text = xol_test::read_file(out);
    std::string name = target;
    if (name == "ihex" || name == "binary") {
      std::string theirs = out + ".llvm";
      ASSERT_EQ(xol_test::run("llvm-objcopy -O " + name + " " + quote(elf) + " " + quote(theirs)),
                0);
      EXPECT_EQ(text, xol_test::read_file(theirs));
      continue;
    }
    std::map<uint64_t, uint8_t> got;
    if (name == "verilog") {
      ref::verilog_image img = ref::decode_verilog(text);
      ASSERT_TRUE(img.ok) << img.error;
      got = img.bytes;
    } else if (name == "tekhex") {
      ref::tekhex_image img = ref::decode_tekhex(text);
      ASSERT_TRUE(img.ok) << img.error;
      for (auto &[a, b] : img.bytes) got[a] = b;
      // Zero bytes are implied by the section ranges; compare non-zero.
      for (auto it = got.begin(); it != got.end();)
        it = it->second == 0 ? got.erase(it) : std::next(it);
      std::map<uint64_t, uint8_t> nonzero;
      for (auto &[a, b] : expect)
        if (b != 0) nonzero[a] = b;
      EXPECT_EQ(got, nonzero);
      EXPECT_EQ(img.ranges.count(".s0"), 1u);
      continue;
    } else {
      ref::srec_image img = ref::decode_srec(text);
      ASSERT_TRUE(img.ok) << img.error;
      EXPECT_EQ(img.start, 0x1010u);
      EXPECT_EQ(img.end_type, '8');
      got = img.bytes;
    }
    EXPECT_EQ(got, expect);
    // The library reads its output back (Verilog excepted).
    if (name != "verilog") {
      hex_test::read_result r = hex_test::read_file(out);
      ASSERT_TRUE(r.ok) << xol_errmsg(r.error);
      // Without symbols a "symbolsrec" file is a plain S-record file.
      EXPECT_EQ(r.target, name == "symbolsrec" ? "srec" : name);
      EXPECT_EQ(r.bytes, expect);
    }
  }
}

}  // namespace

namespace {

// A write that fails (the device is full) is a reported failure of the
// close, for every writer, and never ends the process.
TEST(Writers, FailedWritesAreReported) {
  if (!xol_test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex", "verilog", "binary"}) {
    SCOPED_TRACE(target);
    xol_test::ChildResult child = xol_test::run_in_child([target] {
      bool ok = true;
      hex_test::write_file(target, "/dev/full", {{".d", 0x100, 0x100, pattern(200000, 4)}}, 0, {},
                           &ok);
      _exit(ok ? 1 : 0);
    });
    EXPECT_EQ(child.status, 0) << child.err;
  }
}

// xol-dump reads what the writers make (Verilog hex is never read).
TEST(Writers, XolDumpReadsEachFormat) {
  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex", "binary"}) {
    SCOPED_TRACE(target);
    std::string path = xol_test::temp_path(std::string("dump.") + target);
    bool ok;
    hex_test::write_file(target, path, {{".d", 0x100, 0x100, pattern(40, 5)}}, 0, {{"sym", 0, 4}},
                         &ok);
    ASSERT_TRUE(ok);
    std::string name = target;
    std::string out =
        xol_test::run_output(xol_test::build_program("xol-dump") +
                             (name == "binary" ? " --target binary " : " ") + quote(path));
    EXPECT_NE(out.find("file format " + name + " (object)"), std::string::npos) << out;
    EXPECT_NE(out.find("ALLOC, LOAD"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

void quiet(const char *, ...) {}

// Every prefix of a good file of each text format, and single-byte
// corruptions of it, are read (probing, then every section's contents and
// the symbols) without a crash or a read out of bounds; a read that
// succeeds gives sections that lie within what the file described.
TEST(Readers, TruncatedAndCorruptedFiles) {
  xol_error_handler_type old = xol_set_error_handler(quiet);
  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex"}) {
    SCOPED_TRACE(target);
    bool ok;
    std::string good = hex_test::write_file(
        target, xol_test::temp_path("good.txt"),
        {{".a", 0xfff0, 0xfff0, pattern(40, 6)}, {".b", 0x20000, 0x20000, pattern(20, 7)}}, 0x20000,
        {{"sym", 0, 4}}, &ok);
    ASSERT_TRUE(ok) << good;
    std::string path = xol_test::temp_path("mangled.txt");
    std::vector<std::string> variants;
    for (size_t n = 0; n < good.size(); n++) variants.push_back(good.substr(0, n));
    uint32_t x = 12345;
    for (int i = 0; i < 300; i++) {
      std::string v = good;
      x = x * 1103515245u + 12345u;
      size_t at = (x >> 8) % v.size();
      static const char replacements[] = "0F9aZ:%S$ \r\n\x00\xff";
      v[at] = replacements[(x >> 24) % (sizeof replacements - 1)];
      variants.push_back(v);
    }
    for (const std::string &v : variants) {
      xol_test::write_file(path, v);
      hex_test::read_result r = hex_test::read_file(path);
      if (r.ok)
        for (const hex_test::in_section &s : r.sections) EXPECT_EQ(s.bytes.size(), s.size);
    }
  }
  xol_set_error_handler(old);
}

}  // namespace

namespace {

// Installed programs and libraries copied to Intel hex and raw binary give
// llvm-objcopy's bytes, and the Intel hex file reads back to its image.
TEST(Copy, SystemFilesMatchLlvmObjcopy) {
  int tried = 0;
  for (const char *file : {"/bin/true", "/usr/lib/x86_64-linux-gnu/libz.so.1"}) {
    if (!xol_test::file_exists(file)) continue;
    SCOPED_TRACE(file);
    tried++;
    for (const char *format : {"ihex", "binary"}) {
      SCOPED_TRACE(format);
      std::string ours = xol_test::temp_path("sys.xol"), theirs = xol_test::temp_path("sys.llvm");
      ASSERT_EQ(hex_test::copy_elf(file, ours, format), "");
      ASSERT_EQ(xol_test::run(std::string("llvm-objcopy -O ") + format + " " + file + " " +
                              quote(theirs)),
                0);
      EXPECT_TRUE(xol_test::read_file(ours) == xol_test::read_file(theirs));
    }
    std::string hex = xol_test::temp_path("sys.hex"), ours = xol_test::temp_path("sys.bin"),
                theirs = xol_test::temp_path("sys.llvm.bin");
    ASSERT_EQ(xol_test::run(std::string("llvm-objcopy -O ihex ") + file + " " + quote(hex)), 0);
    ASSERT_EQ(xol_test::run("llvm-objcopy -I ihex -O binary " + quote(hex) + " " + quote(theirs)),
              0);
    ASSERT_EQ(hex_test::copy_elf(hex, ours, "binary"), "");
    EXPECT_TRUE(xol_test::read_file(ours) == xol_test::read_file(theirs));
  }
  if (tried == 0) GTEST_SKIP() << "no system files to read";
}

}  // namespace
