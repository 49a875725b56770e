// The private-data dump of PE images (xol-dump --private): lld-link
// images of both machines against llvm-objdump -p and llvm-readobj
// --coff-basereloc, and edited base-relocation blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <xol/coff.h>
#include <xol/xol.h>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Links small DLLs and a program with lld-link, runs the dump program on them, and compares its
// text with that of the LLVM tools after parsers reduce both sides to the same short strings.
// Further tests read a linked image into memory, overwrite fields of its .reloc or .pdata section
// at offsets found through the section header, write the result under a new name and look for the
// expected text. The last test skips the dump program and calls a library printer directly on an
// open image. Images therefore have to be linked first, since the edits start from their bytes.
const char kDll[] =
    "int counter = 3;\n"
    "int *pointer = &counter;\n"
    "__declspec(dllexport) int exported(int y) { return y + *pointer; }\n"
    "__declspec(dllexport) int second(void) { return 2; }\n";
const char kExe[] =
    "__declspec(dllimport) int exported(int);\n"
    "__declspec(dllimport) int second(void);\n"
    "int mainCRTStartup(void) { return exported(1) + second(); }\n";

// Links a DLL and a program that imports from it; returns {dll, exe}.
std::pair<std::string, std::string> make_pair_of(const std::string &machine) {
  // The machine is part of each file name, so the x86_64 and i686 images of one test do not
  // overwrite each other.
  std::string tag = "priv-" + machine;
  std::string flags = "--target=" + machine + "-pc-windows-msvc -O1";
  std::string dobj = xol_test::compile(kDll, tag + "-d.obj", flags);
  std::string eobj = xol_test::compile(kExe, tag + "-e.obj", flags);
  std::string dll = xol_test::temp_path(tag + ".dll"), exe = xol_test::temp_path(tag + ".exe");
  std::string lib = xol_test::temp_path(tag + ".lib");
  int status = 0;
  // This link has to run before the program's, because it also writes the import library that the
  // second link reads. The DLL has no entry function, hence /noentry, and 2>&1 puts the linker's
  // messages into the text shown on failure.
  std::string out = xol_test::run_output("lld-link /nodefaultlib /dll /noentry /out:'" + dll +
                                             "' /implib:'" + lib + "' '" + dobj + "' 2>&1",
                                         &status);
  EXPECT_EQ(status, 0) << out;
  out = xol_test::run_output(
      "lld-link /nodefaultlib /subsystem:console /entry:mainCRTStartup "
      "/out:'" +
          exe + "' '" + eobj + "' '" + lib + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return {dll, exe};
}

std::string dump(const std::string &file) {
  int status = 0;
  std::string out = xol_test::run_output(
      xol_test::build_program("xol-dump") + " --private '" + file + "'", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "Key value" lines: the first word and the second.
std::map<std::string, std::string> fields(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    if (w.size() >= 2 && !out.count(w[0])) out[w[0]] = w[1];
  }
  return out;
}

// Searching with rfind from position 0 can match only at the very start of the line, so an
// indented line is left out unless the prefix itself holds the indentation, as "\treloc " does.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST(PePrivate, AgreesWithObjdump) {
  for (const char *machine : {"x86_64", "i686"}) {
    SCOPED_TRACE(machine);
    auto [dll, exe] = make_pair_of(machine);
    for (const std::string &file : {dll, exe}) {
      SCOPED_TRACE(file);
      std::string ours = dump(file);
      std::string peer = xol_test::run_output("llvm-objdump -p '" + file + "'");
      auto a = fields(ours), b = fields(peer);
      const char *hex[] = {"SizeOfCode",          "SizeOfInitializedData",
                           "AddressOfEntryPoint", "BaseOfCode",
                           "ImageBase",           "SectionAlignment",
                           "FileAlignment",       "SizeOfImage",
                           "SizeOfHeaders",       "CheckSum",
                           "Subsystem",           "DllCharacteristics",
                           "SizeOfStackReserve",  "SizeOfHeapCommit",
                           "NumberOfRvaAndSizes", "Magic",
                           "Characteristics"};
      // Parsing both sides as base 16 makes leading zeros and an optional 0x prefix irrelevant, so
      // 00001000 equals 0x1000.
      for (const char *k : hex)
        EXPECT_EQ(std::strtoull(a[k].c_str(), nullptr, 16),
                  std::strtoull(b[k].c_str(), nullptr, 16))
            << k;
      // These are compared as text, so here both tools must spell the number the same way.
      for (const char *k : {"MajorLinkerVersion", "MajorOSystemVersion", "MajorSubsystemVersion"})
        EXPECT_EQ(a[k], b[k]) << k;

      // The data directory: index, address and size.
      auto ours_dir = lines_starting(ours, "Entry "), peer_dir = lines_starting(peer, "Entry ");
      // The loop below indexes both lists up to 15, so a different count has to end the test here.
      ASSERT_EQ(ours_dir.size(), 16u);
      ASSERT_EQ(peer_dir.size(), 16u);
      for (size_t i = 0; i < 16; i++) {
        auto x = words(ours_dir[i]), y = words(peer_dir[i]);
        // Four words are the label, index, address and size. What follows is a description whose
        // wording may differ between the tools, so it is not compared.
        EXPECT_EQ(std::vector<std::string>(x.begin(), x.begin() + 4),
                  std::vector<std::string>(y.begin(), y.begin() + 4));
      }
    }

    // Imports of the program: the DLL and each hint/name.
    std::string ours = dump(exe), peer = xol_test::run_output("llvm-objdump -p '" + exe + "'");
    // The import table names the DLL without its directory. If the path held no slash, rfind would
    // give npos, npos + 1 wraps to 0 and the whole string would be kept.
    std::string dll_name = dll.substr(dll.rfind('/') + 1);
    EXPECT_NE(ours.find("\tDLL Name: " + dll_name + "\n"), std::string::npos) << ours;
    EXPECT_NE(peer.find("DLL Name: " + dll_name), std::string::npos) << peer;
    // The hint/name entries hold the undecorated export names.
    for (const std::string &n : {"exported", "second"}) {
      EXPECT_NE(peer.find("  " + n + "\n"), std::string::npos) << peer;
      bool found = false;
      // The name is the third word of an import line, and comparing the whole word keeps a longer
      // name that merely contains it from matching.
      for (const std::string &line : lines_starting(ours, "\t"))
        if (words(line).size() >= 3 && words(line)[2] == n) found = true;
      EXPECT_TRUE(found) << n << "\n" << ours;
    }

    // Exports of the DLL (undecorated on both machines), against the names
    // llvm-objdump lists.
    std::string dll_dump = dump(dll);
    std::string exports = xol_test::run_output("llvm-objdump -p '" + dll + "'");
    for (const std::string &n : {"exported", "second"}) {
      EXPECT_NE(exports.find(" " + n + "\n"), std::string::npos) << exports;
      EXPECT_NE(dll_dump.find("] " + n + "\n"), std::string::npos) << dll_dump;
    }

    // Base relocations, against llvm-readobj.
    pe_test::Block relocs = pe_test::readobj(dll, "--coff-basereloc");
    // Both lists hold "address type" strings, with the address in lower-case hex without leading
    // zeros, and are compared in order. ABSOLUTE entries are dropped on both sides because they
    // only pad a block to its alignment.
    std::vector<std::string> want, got;
    for (const pe_test::Block *e : relocs.child("BaseReloc")->all("Entry")) {
      if (e->get("Type") == "ABSOLUTE") continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%lx %s", static_cast<unsigned long>(e->number("Address")),
                    e->get("Type").c_str());
      want.push_back(buf);
    }
    for (const std::string &line : lines_starting(dll_dump, "\treloc ")) {
      // The address is the first word inside the brackets and the type the first word after them:
      // "[3000] DIR64" becomes "3000 DIR64", the form built for the peer above.
      size_t open = line.find('['), close = line.find(']');
      std::string type = words(line.substr(close + 1))[0];
      if (type == "ABSOLUTE") continue;
      got.push_back(words(line.substr(open + 1, close - open - 1))[0] + " " + type);
    }
    // Two empty lists would compare equal. The pointer initialised with the address of counter
    // gives the DLL at least one relocation to compare.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

TEST(PePrivate, BadBaseRelocationBlocks) {
  auto [dll, exe] = make_pair_of("x86_64");
  std::string bytes = xol_test::read_file(dll);
  size_t h = pe_test::section_header(bytes, ".reloc");
  ASSERT_NE(h, std::string::npos);
  // Offset 20 in a section header is PointerToRawData, so this is the file offset of the first
  // relocation block.
  size_t at = pe_test::get32(bytes, h + 20);
  struct Case {
    const char *what;
    uint32_t size;
    uint16_t first;
    const char *expect;
  };
  // A block is a 4-byte page address, a 4-byte size that includes these 8 header bytes, and 2-byte
  // fixups with the type in the top 4 bits. Size 5 is shorter than the header, 11 leaves half a
  // fixup, and 0x7ffffff0 runs past the section. Size 12 gives (12 - 8) / 2 = 2 fixups, the first,
  // 0xa000, being type 10 at offset 0. Size 10 leaves room for one fixup, but type 4, HIGHADJ,
  // needs a second word.
  const Case cases[] = {
      {"short", 5, 0, "Chunk size 5 (0x5) corrupt"},
      {"odd", 11, 0, "Chunk size 11 (0xb) corrupt"},
      {"past", 0x7ffffff0, 0, "corrupt"},
      {"twelve", 12, 0xa000, "Number of fixups 2\n\treloc    0 offset    0"},
      {"highadj", 10, 0x4000, "HIGHADJ (corrupt)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so an earlier case's size or fixup does not carry over.
    std::string edited = bytes;
    pe_test::put32(edited, at + 4, c.size);
    pe_test::put16(edited, at + 8, c.first);
    std::string path = xol_test::temp_path(std::string("priv-edit-") + c.what + ".dll");
    xol_test::write_file(path, edited);
    // dump also expects exit status 0, so a corrupt block must be reported in the text without
    // making the program fail.
    std::string out = dump(path);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The clobbered registers are nonvolatile in the Windows x64 convention, so the prologue of f has
// to save them, and its array of 320 bytes needs a stack allocation. The alloca of variable size
// in h calls for a frame register. Together they yield push, allocation, save and frame-register
// unwind codes.
const char kUnwound[] =
    "void g(double *);\n"
    "int f(int n) {\n"
    "  double a[40];\n"
    "  volatile double x = n;\n"
    "  __asm__ volatile(\"\" ::: \"xmm6\", \"xmm7\", \"rbx\", \"rsi\", \"r12\");\n"
    "  g(a);\n"
    "  return (int)x + n;\n"
    "}\n"
    "int h(int n) { char *p = __builtin_alloca(n); g((double *)p); return p[0]; }\n";

// The length of the extra options goes into the file name: none gives unwind0.dll and
// "/base:0x10000000" gives unwind16.dll. Two different options of equal length would share one
// file. The link needs /force:unresolved because g is declared but not defined.
std::string unwind_image(const std::string &extra = "") {
  std::string obj =
      xol_test::compile(kUnwound, "unwind.obj", "--target=x86_64-pc-windows-msvc -O1");
  std::string dll = xol_test::temp_path("unwind" + std::to_string(extra.size()) + ".dll");
  int status = 0;
  std::string out = xol_test::run_output(
      "lld-link /nodefaultlib /dll /noentry /force:unresolved "
      "/out:'" +
          dll + "' '" + obj + "' " + extra + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return dll;
}

// "OFFSET what value" per unwind code of each function, from our dump.
std::vector<std::vector<std::string>> our_codes(const std::string &text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // This heading starts the list of a new function; code lines that come before the first
    // heading are skipped.
    if (line.find("there are the following saves") != std::string::npos) out.emplace_back();
    size_t at = line.find("insn ends at pc+0x");
    if (at == std::string::npos || out.empty()) continue;
    // 18 is the length of the marker searched for above, so parsing starts at the hex digits after
    // "0x".
    unsigned off = std::strtoul(line.c_str() + at + 18, nullptr, 16);
    std::string rest = line.substr(line.find(": ", at) + 2);
    std::vector<std::string> w = words(rest);
    // The first word selects the kind of code, and the position of the number depends on that
    // kind. Hex numbers are rewritten in decimal to match peer_codes: 0x28 becomes "alloc 40". For
    // a push, the last character of the register word is punctuation and is cut off.
    std::string item;
    if (w[0] == "push")
      item = "push " + w[1].substr(0, w[1].size() - 1);
    else if (w[0] == "save")
      item = "alloc " + std::to_string(std::strtoull(w[5].c_str(), nullptr, 16));
    else if (w[0] == "FPReg")
      item = "fp " + std::to_string(std::strtoull(w[3].c_str(), nullptr, 16));
    else if (w[0] == "mov")
      item = w[1] + " " + std::to_string(std::strtoull(w[3].c_str(), nullptr, 16));
    out.back().push_back(std::to_string(off) + " " + item);
  }
  return out;
}

// The same from llvm-readobj --unwind.
std::vector<std::vector<std::string>> peer_codes(const std::string &text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    // One list is opened per UnwindCodes heading, matching the one per function in our_codes, so
    // the two results can be compared list by list.
    if (w.size() == 2 && w[0] == "UnwindCodes") out.emplace_back();
    // A code line starts with its prologue offset in hex; strtoul stops at the first character
    // after the digits.
    if (w.size() < 3 || w[0].rfind("0x", 0) != 0 || out.empty()) continue;
    unsigned off = std::strtoul(w[0].c_str(), nullptr, 16);
    // Base 0 lets the value be written in decimal or with a 0x prefix. The key must be present in
    // the line, so callers check the operation name first.
    auto value = [&](const std::string &key) {
      size_t at = line.find(key + "=");
      return std::strtoull(line.c_str() + at + key.size() + 1, nullptr, 0);
    };
    // The register name ends at a comma, a space or the end of the line, and is lower-cased to
    // match the dump: "reg=RBX" gives "rbx".
    auto reg = [&] {
      std::string r = line.substr(line.find("reg=") + 4);
      r = r.substr(0, r.find_first_of(", "));
      for (char &c : r) c = static_cast<char>(std::tolower(c));
      return r;
    };
    // Small and large allocations both become "alloc", and the SAVE_ prefix takes in general and
    // xmm registers alike, because our_codes makes no such distinction.
    std::string item;
    if (w[1] == "PUSH_NONVOL")
      item = "push " + reg();
    else if (w[1] == "ALLOC_SMALL" || w[1] == "ALLOC_LARGE")
      item = "alloc " + std::to_string(value("size"));
    else if (w[1] == "SET_FPREG")
      item = "fp " + std::to_string(value("offset"));
    else if (w[1].rfind("SAVE_", 0) == 0)
      item = reg() + " " + std::to_string(value("offset"));
    out.back().push_back(std::to_string(off) + " " + item);
  }
  return out;
}

TEST(PePrivate, UnwindCodesAgreeWithReadobj) {
  std::string dll = unwind_image();
  std::string ours = dump(dll);
  auto mine = our_codes(ours);
  auto theirs = peer_codes(xol_test::run_output("llvm-readobj --unwind '" + dll + "'"));
  // One list each for f and h.
  ASSERT_EQ(mine.size(), 2u) << ours;
  // llvm-readobj lists the slots in file order, the dump in logical order.
  for (auto &codes : theirs) std::reverse(codes.begin(), codes.end());
  EXPECT_EQ(mine, theirs) << ours;
  EXPECT_NE(ours.find("\tFrame register is rbp.\n"), std::string::npos);

  // Edited function tables: a begin address repeated, a shared entry.
  std::string bytes = xol_test::read_file(dll);
  // A .pdata entry is three 32-bit addresses, begin, end and unwind data, 12 bytes in total.
  // Relative to the table, 8 is the first entry's unwind address, 12 the second entry's begin and
  // 20 its unwind address.
  size_t h = pe_test::section_header(bytes, ".pdata");
  ASSERT_NE(h, std::string::npos);
  size_t at = pe_test::get32(bytes, h + 20);
  struct Case {
    const char *what;
    size_t field;
    uint32_t value;
    const char *expect;
    // Whether the .xdata dump must follow the function table; it is checked in both directions.
    bool xdata;
  };
  // "same" copies the first begin address into the second entry, and "negative" sets the top bit
  // of an unwind address; neither may be followed by an .xdata dump. "shared" gives the second
  // entry the first one's unwind address with bit 0 set, as 0x2000 would become 0x2001; unwind
  // data is 4-byte aligned, so that bit is otherwise clear. "outside" points beyond the image, and
  // the .xdata heading must still appear.
  const Case cases[] = {
      {"same", 12, pe_test::get32(bytes, at), "  has same begin address as predecessor\n", false},
      {"negative", 8, 0x80002000u, "  has negative unwind address\n", false},
      {"shared", 20, pe_test::get32(bytes, at + 8) | 1,
       "\t shares information with pdata element at 0x", true},
      {"outside", 20, 0x7ffffff0u, "Dump of .xdata", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string edited = bytes;
    pe_test::put32(edited, at + c.field, c.value);
    std::string path = xol_test::temp_path(std::string("unwind-") + c.what + ".dll");
    xol_test::write_file(path, edited);
    std::string out = dump(path);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    EXPECT_EQ(out.find("Dump of .xdata") != std::string::npos, c.xdata) << out;
  }
}

}  // namespace

namespace {

TEST(PePrivate, CompressedPdata) {
  // The records hold 32-bit addresses: an image based low.
  const uint64_t base = 0x10000000;
  std::string bytes = xol_test::read_file(unwind_image("/base:0x10000000"));
  size_t pdata = pe_test::section_header(bytes, ".pdata"),
         text = pe_test::section_header(bytes, ".text");
  ASSERT_NE(pdata, std::string::npos);
  ASSERT_NE(text, std::string::npos);
  // Section header offset 20 is the position in the file and offset 12 the address relative to the
  // image base. Edits and reads use the first, expected addresses the second.
  size_t at = pe_test::get32(bytes, pdata + 20), code = pe_test::get32(bytes, text + 20);
  uint32_t text_rva = pe_test::get32(bytes, text + 12),
           pdata_rva = pe_test::get32(bytes, pdata + 12);
  // One record: the function at .text + 8, prologue 4, length 0x10, the
  // 32-bit flag; then the end record.
  pe_test::put32(bytes, at, static_cast<uint32_t>(base + text_rva + 8));
  // Bits 0 to 7 hold the prologue length, bits 8 to 29 the function length and bit 30 the 32-bit
  // flag: 4 + 0x1000 + 0x40000000 = 0x40001004. Bit 31, the exception flag, stays clear, hence "1
  // 0" in the expected text.
  pe_test::put32(bytes, at + 4, 4 | 0x10 << 8 | 1u << 30);
  pe_test::put32(bytes, at + 8, 0);
  pe_test::put32(bytes, at + 12, 0);
  // Two records of 8 bytes, so the section ends right after the zero record.
  pe_test::put32(bytes, pdata + 8, 16);  // the virtual size
  std::string path = xol_test::temp_path("compressed.dll");
  xol_test::write_file(path, bytes);

  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  std::string out = xol_test::temp_path("compressed.txt");
  FILE *fp = std::fopen(out.c_str(), "w");
  EXPECT_TRUE(_xol_pex64_print_ce_compressed_pdata(abfd, fp));
  // Closing flushes the buffered text, which must be on disk before the file is read back below.
  std::fclose(fp);
  xol_close(abfd);
  char want[400];
  std::snprintf(want, sizeof want,
                "\nThe Function Table (interpreted .pdata section contents)\n"
                " vma:\t\tBegin    Prolog   Function Flags    Exception EH\n"
                "     \t\tAddress  Length   Length   32b exc  Handler   Data\n"
                " %016lx\t%016lx 0000000000000004 0000000000000010  1   0   %08x  %08x\n",
                static_cast<unsigned long>(base + pdata_rva),
                static_cast<unsigned long>(base + text_rva + 8), pe_test::get32(bytes, code),
                pe_test::get32(bytes, code + 4));
  // The final newline is left out of the comparison, which makes it a prefix test that text
  // appended to the line cannot break.
  std::string got = xol_test::read_file(out);
  // A handler that names a symbol adds its name; the test's words need not.
  EXPECT_EQ(got.substr(0, std::strlen(want) - 1), std::string(want, std::strlen(want) - 1));
}

}  // namespace
