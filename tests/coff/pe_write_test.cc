// Writing PE images and objects: copies of lld-link images made by
// xol-copy against llvm-readobj's view of the originals, copied programs
// run under Wine beside the originals, and images and objects written
// through the API for the layout's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include <xol/coff.h>
#include <xol/reloc.h>
#include <xol/xol.h>

#include "coff/coff-internal.h"
#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using namespace pe_test;
using xol_test::read_file;
using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;

std::string q(const std::string &s) { return "'" + s + "'"; }

int run_copy(const std::string &in, const std::string &out) {
  return run(q(xol_test::build_program("xol-copy")) + " " + q(in) + " " + q(out) + " 2>" +
             q(out + ".err"));
}

uint32_t stored_checksum(const std::string &b) { return get32(b, get32(b, 60) + 88); }

uint64_t hex_in(const std::string &value) {
  size_t at = value.find("0x");
  return at == std::string::npos ? 0 : std::stoull(value.substr(at + 2), nullptr, 16);
}

// The fields of a block and of its nested blocks, as text lines.
std::vector<std::string> flatten(const Block &b, const std::string &prefix = "") {
  std::vector<std::string> out;
  for (const auto &[k, v] : b.fields) out.push_back(prefix + k + ": " + v);
  for (size_t i = 0; i < b.children.size(); i++) {
    std::vector<std::string> sub = flatten(b.children[i], prefix + b.child_names[i] + ".");
    sub.push_back(prefix + b.child_names[i] + " " + b.children[i].value);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

struct Image {
  const char *name;
  const char *machine;
  bool dll;
  const char *link_flags;
  const char *cflags;
  bool debug_sections;  // sections that SizeOfInitializedData counts differently
  const char *table;    // what the directories' tables must show
};

class PeCopy : public ::testing::TestWithParam<Image> {};

// A copy of an lld-link image agrees with the original in llvm-readobj's
// view.  What the writer decides differently, by design:
// - TimeDateStamp: the time of writing;
// - the DOS header: the fixed one, with the signature at 0x80;
// - Characteristics: computed from the sections (line numbers and local
//   symbols stripped, no debugging sections), the executable, DLL,
//   large-address-aware and relocations-stripped marks kept;
// - section Characteristics: the alignment field the section's
//   alignment gives (images leave it 0);
// - BaseOfData (PE32): the address of ".data";
// - SizeOfInitializedData: the data sections only, without the debugging
//   sections lld-link counts;
// - SizeOfHeaders and PointerToRawData: the headers take as many blocks
//   of the file alignment as they need (lld-link gives them at least
//   two), the sections follow in order;
// - the symbol table: in the writer's order (functions and locals first),
//   the same entries.
// The section contents are byte-equal (the padding behind VirtualSize is
// zeros: lld-link fills code with int3) and the CheckSum is that of the
// published algorithm.
TEST_P(PeCopy, AgreesWithTheOriginal) {
  const Image &image = GetParam();
  std::string original = make_image(image.machine, image.dll, image.link_flags,
                                    std::string("copy-") + image.name, image.cflags);
  ASSERT_FALSE(original.empty());
  std::string copy = temp_path(std::string("copied-") + image.name + (image.dll ? ".dll" : ".exe"));
  ASSERT_EQ(run_copy(original, copy), 0) << read_file(copy + ".err");

  const std::string args = "--file-headers --sections --symbols";
  Block a = readobj(original, args), b = readobj(copy, args);

  // File header.
  const Block *fa = a.child("ImageFileHeader"), *fb = b.child("ImageFileHeader");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  for (const char *k : {"Machine", "SectionCount", "SymbolCount", "OptionalHeaderSize"})
    EXPECT_EQ(fa->get(k), fb->get(k)) << k;
  uint64_t ca = hex_in(fa->child("Characteristics")->value);
  uint64_t cb = hex_in(fb->child("Characteristics")->value);
  constexpr uint64_t kKept = 0x1 | 0x2 | 0x20 | 0x100 | 0x2000;
  EXPECT_EQ(ca & kKept, cb & kKept);
  EXPECT_EQ((cb & 0x100) != 0, std::string(image.machine) == "i686");
  EXPECT_EQ(cb & 0x4, 0x4u);
  EXPECT_EQ((cb & 0x200) != 0, !image.debug_sections);
  EXPECT_EQ(b.child("DOSHeader")->number("AddressOfNewExeHeader"), 128u);

  // Optional header and data directories.
  std::vector<std::string> oa = flatten(*a.child("ImageOptionalHeader"));
  std::vector<std::string> ob = flatten(*b.child("ImageOptionalHeader"));
  auto drop = [&](std::vector<std::string> &v) {
    std::erase_if(v, [&](const std::string &s) {
      return s.rfind("BaseOfData:", 0) == 0 || s.rfind("SizeOfHeaders:", 0) == 0 ||
             (image.debug_sections && s.rfind("SizeOfInitializedData:", 0) == 0);
    });
  };
  drop(oa);
  drop(ob);
  EXPECT_EQ(oa, ob);

  // Section headers.
  std::vector<const Block *> sa = a.child("Sections")->all("Section");
  std::vector<const Block *> sb = b.child("Sections")->all("Section");
  ASSERT_EQ(sa.size(), sb.size());
  EXPECT_EQ(b.child("ImageOptionalHeader")->number("SizeOfHeaders"),
            sb[0]->number("PointerToRawData"));
  for (size_t i = 0; i < sa.size(); i++) {
    for (const auto &[k, v] : sa[i]->fields)
      if (k != "PointerToRawData") EXPECT_EQ(v, sb[i]->get(k)) << sa[i]->get("Name");
    EXPECT_EQ(hex_in(sa[i]->child("Characteristics")->value),
              hex_in(sb[i]->child("Characteristics")->value) & ~0xf00000ull)
        << sa[i]->get("Name");
  }

  // Symbols, as a set.
  auto symbols = [](const Block &r) {
    std::vector<std::string> out;
    for (const Block *s : r.child("Symbols")->all("Symbol")) {
      std::string line;
      for (const std::string &f : flatten(*s)) line += f + "; ";
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(symbols(a), symbols(b));

  // The tables the directories point at, as llvm-readobj prints them.
  auto tables = [](const std::string &file) {
    std::string t = run_output(
        "llvm-readobj --coff-imports --coff-exports --coff-basereloc "
        "--unwind " +
        q(file) + " 2>&1");
    return t.substr(t.find('\n', t.find("File:")));
  };
  std::string ta = tables(original);
  EXPECT_EQ(ta, tables(copy));
  EXPECT_NE(ta.find(image.table), std::string::npos) << ta;

  // Contents, byte for byte.
  std::string ba = read_file(original), bb = read_file(copy);
  for (const Block *s : sa) {
    std::string name = s->get("Name").substr(0, s->get("Name").find(' '));
    const Block *t = nullptr;
    for (const Block *c : sb)
      if (c->get("Name") == s->get("Name")) t = c;
    ASSERT_NE(t, nullptr);
    uint64_t size = std::min(s->number("RawDataSize"), s->number("VirtualSize"));
    EXPECT_EQ(ba.substr(s->number("PointerToRawData"), size),
              bb.substr(t->number("PointerToRawData"), size))
        << name;
  }
  EXPECT_EQ(stored_checksum(bb), image_checksum(bb));
}

INSTANTIATE_TEST_SUITE_P(
    Images, PeCopy,
    ::testing::Values(Image{"x64exe", "x86_64", false, "", "-O0", false, "ALLOC_SMALL"},
                      Image{"x64dll", "x86_64", true, "", "", false, "Name: exported"},
                      Image{"x86exe", "i686", false, "", "", false, ""},
                      Image{"x64align4k", "x86_64", false, "/filealign:4096", "", false, ""},
                      Image{"x86dll", "i686", true, "", "-O0", false, "Type: HIGHLOW"},
                      Image{"x64dwarf", "x86_64", false, "/debug:dwarf",
                            "--target=x86_64-pc-windows-gnu -gdwarf-4 -O0", true,
                            "RuntimeFunction"}),
    [](const auto &info) { return std::string(info.param.name); });

// A copied image keeps the data directories it holds: here the
// base-relocation table ends before the virtual size of ".reloc" (as in
// images of other linkers), and a directory sized from the section would
// make the padding read as relocation blocks.
TEST(PeCopyDirectories, KeptWhenTheSectionIsLarger) {
  std::string original = make_image("i686", true, "", "-bigreloc", "-O0");
  ASSERT_FALSE(original.empty());
  std::string b = read_file(original);
  size_t h = section_header(b, ".reloc");
  ASSERT_NE(h, std::string::npos);
  ASSERT_LE(get32(b, h + 8) + 0x40, get32(b, h + 16));
  put32(b, h + 8, get32(b, h + 8) + 0x40);
  std::string edited = temp_path("bigreloc.dll"), copy = temp_path("bigreloc-copy.dll");
  xol_test::write_file(edited, b);
  ASSERT_EQ(run_copy(edited, copy), 0) << read_file(copy + ".err");
  Block a = readobj(edited, "--file-headers"), c = readobj(copy, "--file-headers");
  const Block *da = a.child("ImageOptionalHeader")->child("DataDirectory");
  const Block *dc = c.child("ImageOptionalHeader")->child("DataDirectory");
  ASSERT_NE(da, nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(da->get("BaseRelocationTableSize"), dc->get("BaseRelocationTableSize"));
  auto relocs = [](const std::string &file) {
    std::string t = run_output("llvm-readobj --coff-basereloc " + q(file));
    return t.substr(t.find("BaseReloc"));
  };
  EXPECT_EQ(relocs(edited), relocs(copy));
}

// The Wine loader, when installed.
std::string wine() {
  for (const char *w : {"/usr/lib/wine/wine64", "/usr/bin/wine64"})
    if (xol_test::file_exists(w)) return w;
  return "";
}

// A console program and the DLL it loads, and their copies, run under
// Wine: the same output and exit status.
TEST(PeCopyRuns, ProgramAndDllUnderWine) {
  std::string loader = wine();
  if (loader.empty()) GTEST_SKIP() << "wine64 is not installed";
  const std::string dir = temp_path("wine");
  ASSERT_EQ(run("mkdir -p " + q(dir + "/orig") + " " + q(dir + "/copy") + " " + q(dir + "/prefix")),
            0);
  xol_test::write_file(dir + "/k.def",
                       "LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile\nExitProcess\n");
  ASSERT_EQ(run("llvm-dlltool -m i386:x86-64 -d " + q(dir + "/k.def") + " -l " + q(dir + "/k.lib")),
            0);
  const char *dll_source =
      "__declspec(dllimport) void *__stdcall GetStdHandle(int);\n"
      "__declspec(dllimport) int __stdcall WriteFile(void *, const void *, int, int *, void *);\n"
      "static int calls = 40;\n"
      "__declspec(dllexport) int greet(const char *text, int n) {\n"
      "  int done; WriteFile(GetStdHandle(-11), text, n, &done, 0); return ++calls + done; }\n";
  const char *exe_source =
      "__declspec(dllimport) int greet(const char *, int);\n"
      "__declspec(dllimport) void __stdcall ExitProcess(int);\n"
      "int _fltused;\n"
      "double scale = 1.5;\n"
      "void mainCRTStartup(void) {\n"
      "  int r = greet(\"hello from the dll\\n\", 19);\n"
      "  r += greet(\"and again\\n\", 10);\n"
      "  ExitProcess(r + (int)(scale * 2)); }\n";
  const std::string flags = "--target=x86_64-pc-windows-msvc -O1";
  std::string dll_obj = xol_test::compile(dll_source, dir + "/greet.obj", flags);
  std::string exe_obj = xol_test::compile(exe_source, dir + "/main.obj", flags);
  ASSERT_FALSE(dll_obj.empty() || exe_obj.empty());
  ASSERT_EQ(run("lld-link /nodefaultlib /dll /noentry /out:" + q(dir + "/orig/greet.dll") +
                " /implib:" + q(dir + "/greet.lib") + " " + q(dll_obj) + " " + q(dir + "/k.lib") +
                " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(run("lld-link /nodefaultlib /subsystem:console /entry:mainCRTStartup /out:" +
                q(dir + "/orig/main.exe") + " " + q(exe_obj) + " " + q(dir + "/greet.lib") + " " +
                q(dir + "/k.lib") + " >/dev/null 2>&1"),
            0);
  for (const char *f : {"greet.dll", "main.exe"})
    ASSERT_EQ(run_copy(dir + "/orig/" + f, dir + "/copy/" + f), 0) << f;

  auto run_in = [&](const std::string &sub, int *status) {
    return run_output("cd " + q(dir + "/" + sub) + " && WINEPREFIX=" + q(dir + "/prefix") +
                          " WINEDEBUG=-all " + q(loader) + " ./main.exe 2>/dev/null",
                      status);
  };
  int s1 = -1, s2 = -2;
  std::string o1 = run_in("orig", &s1), o2 = run_in("copy", &s2);
  EXPECT_EQ(o1, "hello from the dll\nand again\n");
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(s1, 41 + 19 + 42 + 10 + 3);
  EXPECT_EQ(s1, s2);
  auto imports = [](const std::string &file) {
    std::string t = run_output("llvm-readobj --coff-imports " + q(file));
    return t.substr(t.find('\n', t.find("File:")));
  };
  std::string ia = imports(dir + "/orig/main.exe");
  EXPECT_NE(ia.find("Name: greet.dll"), std::string::npos) << ia;
  EXPECT_EQ(ia, imports(dir + "/copy/main.exe"));
}

// Descriptors written through the API, with the clock pinned.
class PeWriteApi : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = xol_coff::clock_now;
    xol_coff::clock_now = [] { return static_cast<time_t>(0x5f000000); };
  }
  void TearDown() override {
    xol_coff::clock_now = saved_clock_;
    for (const char *t : {"pei-x86-64", "pei-i386"})
      const_cast<coff_backend_record *>(
          static_cast<const coff_backend_record *>(xol_find_target(t, nullptr)->backend_record))
          ->long_section_names = false;
  }
  // A new descriptor of TARGET writing PATH (kept alive by the fixture).
  xol *create(const std::string &name, const char *target = "pei-x86-64") {
    paths_.push_back(std::make_unique<std::string>(temp_path(name)));
    xol *abfd = xol_openw(paths_.back()->c_str(), target);
    EXPECT_NE(abfd, nullptr);
    EXPECT_TRUE(xol_set_format(abfd, xol_format_object));
    bool x64 = std::strcmp(target, "pei-x86-64") == 0;
    EXPECT_TRUE(xol_set_arch_mach(abfd, xol_arch_i386, x64 ? XOL_MACH_X86_64 : XOL_MACH_I386));
    return abfd;
  }
  // Makes an executable image of ABFD at image base 0x400000.
  static void make_image(xol *abfd, xol_vma entry) {
    pe_optional_header &h = xol_coff::pe_data(abfd)->optional_header;
    h.ImageBase = 0x400000;
    h.SectionAlignment = 0x1000;
    h.FileAlignment = 0x200;
    h.MajorSubsystemVersion = 6;
    h.Subsystem = 3;
    xol_set_start_address(abfd, entry);
    EXPECT_TRUE(xol_set_file_flags(abfd, FILEF_EXECUTABLE | FILEF_DEMAND_PAGED));
  }
  static xol_section *add(xol *abfd, const char *name, uint32_t flags, xol_vma vma, uint64_t size) {
    xol_section *s = xol_make_section_anyway_with_flags(abfd, name, flags);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(xol_set_section_size(abfd, s, size));
    s->vma = s->lma = vma;
    return s;
  }
  const std::string &path(size_t i) const { return *paths_[i]; }
  size_t paths_count() const { return paths_.size(); }
  // NAME in storage that outlives the descriptors.
  const char *keep(const std::string &name) {
    names_.push_back(std::make_unique<std::string>(name));
    return names_.back()->c_str();
  }

  static constexpr uint32_t kCode =
      SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_CODE | SECF_READONLY;
  static constexpr uint32_t kData = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_DATA;

 private:
  time_t (*saved_clock_)();
  std::vector<std::unique_ptr<std::string>> names_;

 protected:
  std::vector<std::unique_ptr<std::string>> paths_;
};

// Sections added out of address order are written sorted; an empty
// section gets no header and number 1; the headers, stamp, machine mark
// and checksum of both machines; the CheckSum field's old value does
// not matter.
TEST_F(PeWriteApi, ImageOfBothMachines) {
  for (const char *target : {"pei-x86-64", "pei-i386"}) {
    SCOPED_TRACE(target);
    std::vector<std::string> files;
    for (uint64_t old_checksum : {0ull, 0x12345678ull}) {
      xol *abfd =
          create(std::string("api-") + target + std::to_string(old_checksum) + ".exe", target);
      make_image(abfd, 0x401000);
      xol_coff::pe_data(abfd)->optional_header.CheckSum = old_checksum;
      xol_section *data = add(abfd, ".data", kData, 0x402000, 8);
      xol_section *empty = add(abfd, ".empty", kData, 0x401800, 0);
      xol_section *text = add(abfd, ".text", kCode, 0x401000, 3);
      const unsigned char ret[] = {0x31, 0xc0, 0xc3};
      ASSERT_TRUE(xol_set_section_contents(abfd, text, ret, 0, sizeof ret));
      ASSERT_TRUE(xol_set_section_contents(abfd, data, "abcdefgh", 0, 8));
      EXPECT_EQ(text->target_index, 1);
      EXPECT_EQ(empty->target_index, 1);
      EXPECT_EQ(data->target_index, 2);
      EXPECT_EQ(std::string(abfd->sections->name), ".text");
      EXPECT_EQ(xol_sizeof_headers(abfd, nullptr), 152 + (target[4] == 'x' ? 240 : 224) + 3 * 40);
      ASSERT_TRUE(xol_close(abfd));
      files.push_back(path(paths_count() - 1));
    }
    const std::string b = read_file(files[0]);
    EXPECT_EQ(b, read_file(files[1]));
    EXPECT_EQ(stored_checksum(b), image_checksum(b));
    EXPECT_EQ(b.size() % 0x200, 0u);

    Block r = readobj(files[0], "--file-headers --sections");
    const Block *fh = r.child("ImageFileHeader");
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->number("SectionCount"), 2u);
    EXPECT_EQ(hex_in(fh->get("TimeDateStamp")), 0x5f000000u);
    uint64_t c = hex_in(fh->child("Characteristics")->value);
    EXPECT_EQ(c, 0x1u | 0x2 | 0x4 | 0x8 | 0x200 | (target[4] == 'i' ? 0x100 : 0));
    const Block *oh = r.child("ImageOptionalHeader");
    EXPECT_EQ(oh->number("AddressOfEntryPoint"), 0x1000u);
    EXPECT_EQ(oh->number("SizeOfImage"), 0x3000u);
    EXPECT_EQ(oh->number("SizeOfHeaders"), 0x200u);
    EXPECT_EQ(oh->number("SizeOfCode"), 0x200u);
    EXPECT_EQ(oh->number("MajorLinkerVersion"), 14u);
    std::vector<const Block *> s = r.child("Sections")->all("Section");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->get("Name").substr(0, 5), ".text");
    EXPECT_EQ(s[0]->number("VirtualAddress"), 0x1000u);
    EXPECT_EQ(s[0]->number("VirtualSize"), 3u);
    EXPECT_EQ(s[0]->number("RawDataSize"), 0x200u);
    EXPECT_EQ(s[0]->number("PointerToRawData"), 0x200u);
    EXPECT_EQ(s[1]->get("Name").substr(0, 5), ".data");
    EXPECT_EQ(s[1]->number("PointerToRawData"), 0x400u);
    EXPECT_EQ(b.substr(0x400, 8), "abcdefgh");
    // ".data" is 16-byte aligned on x86-64, 4-byte aligned on i386.
    EXPECT_EQ(hex_in(s[1]->child("Characteristics")->value),
              target[4] == 'x' ? 0xc0500040u : 0xc0300040u);
  }
}

// A section of exactly 0xffff relocations: 0xffff in the header, the
// overflow flag, and a first record holding 65536; read back, the same
// relocations.
TEST_F(PeWriteApi, RelocationCountOverflow) {
  xol *abfd = create("api-ovfl.obj");
  xol_section *text = add(abfd, ".text", kCode | SECF_RELOCS, 0, 4 * 0xffff);
  xol_symbol *syms[2] = {text->symbol, nullptr};
  ASSERT_TRUE(xol_set_symtab(abfd, syms, 1));
  const xol_reloc_howto *howto = xol_reloc_type_lookup(abfd, XOL_RELOC_32);
  ASSERT_NE(howto, nullptr);
  std::vector<xol_reloc> relocs(0xffff);
  std::vector<xol_reloc *> ptrs;
  for (unsigned i = 0; i < relocs.size(); i++) {
    relocs[i] = xol_reloc{&syms[0], 4 * i, 0, howto};
    ptrs.push_back(&relocs[i]);
  }
  xol_set_reloc(abfd, text, ptrs.data(), 0xffff);
  std::string zeros(4 * 0xffff, '\0');
  ASSERT_TRUE(xol_set_section_contents(abfd, text, zeros.data(), 0, zeros.size()));
  ASSERT_TRUE(xol_close(abfd));

  std::string b = read_file(path(0));
  size_t h = section_header(b, ".text");
  ASSERT_NE(h, std::string::npos);
  EXPECT_EQ(get16(b, h + 32), 0xffffu);
  EXPECT_NE(get32(b, h + 36) & 0x1000000u, 0u);
  size_t first = get32(b, h + 24);
  EXPECT_EQ(get32(b, first), 65536u);
  EXPECT_EQ(get32(b, first + 10 + 10 * 7), 28u);  // the eighth record's address

  xol *in = xol_test::open_object(path(0));
  ASSERT_NE(in, nullptr);
  xol_section *s = xol_get_section_by_name(in, ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reloc_count, 0xffffu);
  xol_close(in);
}

// Long section names in an object go to the string table as "/N"; an
// offset that would not fit the 8-byte name field fails the write.
TEST_F(PeWriteApi, LongSectionNames) {
  struct Case {
    size_t first_length;
    bool ok;
    const char *second_name;
  };
  for (const Case &c :
       {Case{9, true, "/14"}, Case{9999994, true, "/9999999"}, Case{9999995, false, ""}}) {
    SCOPED_TRACE(c.first_length);
    xol *abfd = create("api-long" + std::to_string(c.first_length) + ".obj");
    xol_coff::backend(abfd)->long_section_names = true;
    const char *first = keep("." + std::string(c.first_length - 1, 'a'));
    xol_section *s1 = add(abfd, first, kData, 0, 4);
    xol_section *s2 = add(abfd, ".second_long", kData, 0x10, 4);
    ASSERT_TRUE(xol_set_section_contents(abfd, s1, "1111", 0, 4));
    ASSERT_TRUE(xol_set_section_contents(abfd, s2, "2222", 0, 4));
    xol_test::StderrCapture err;
    bool closed = xol_close(abfd);
    std::string message = err.finish();
    ASSERT_EQ(closed, c.ok) << message;
    if (!c.ok) {
      EXPECT_NE(message.find("string table overflow at offset 10000000"), std::string::npos)
          << message;
      continue;
    }
    std::string b = read_file(path(paths_count() - 1));
    Layout l = layout(b);
    EXPECT_EQ(std::string(b.data() + l.sections, 2), "/4");
    EXPECT_EQ(std::string(b.data() + l.sections + 40, 8).c_str(), std::string(c.second_name));
    if (c.first_length > 100) continue;
    std::string plain = temp_path("api-long-plain.obj");
    xol_test::write_file(plain, unwrap_object(b));
    Block r = readobj(plain, "--sections");
    std::vector<const Block *> ss = r.child("Sections")->all("Section");
    ASSERT_EQ(ss.size(), 2u);
    EXPECT_EQ(ss[0]->get("Name").substr(0, 9), ".aaaaaaaa");
    EXPECT_EQ(ss[1]->get("Name").substr(0, 12), ".second_long");
  }
}

// Layout limits: 32767 numbered sections are too many; a section
// alignment the 4-bit header field cannot hold; a line count above
// 0xffff in an object.  Each fails the write with its error.
TEST_F(PeWriteApi, WritesThatFail) {
  struct Case {
    const char *name;
    unsigned sections;
    unsigned alignment_power;
    unsigned lines;
    xol_error error;
    const char *message;
  };
  const Case cases[] = {
      {"32766 sections", 32766, 2, 0, xol_error_no_error, ""},
      {"32767 sections", 32767, 2, 0, xol_error_file_too_big, "too many sections (32768)"},
      {"alignment 2**13", 1, 13, 0, xol_error_no_error, ""},
      {"alignment 2**14", 1, 14, 0, xol_error_bad_value, "alignment 2**14"},
      {"65535 lines", 1, 2, 0xffff, xol_error_no_error, ""},
      {"70000 lines", 1, 2, 70000, xol_error_file_truncated, "line number overflow: 0x11170"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xol *abfd = create(std::string("api-fail-") + std::to_string(paths_count()) + ".obj");
    xol_section *first = nullptr;
    for (unsigned i = 0; i < c.sections; i++) {
      xol_section *s = add(abfd, ".text", SECF_ALLOC | SECF_CODE, 4 * i, 4);
      if (first == nullptr) first = s;
    }
    first->alignment_power = c.alignment_power;
    first->lineno_count = c.lines;
    xol_set_error(xol_error_no_error);
    xol_test::StderrCapture err;
    bool closed = xol_close(abfd);
    std::string message = err.finish();
    EXPECT_EQ(closed, c.error == xol_error_no_error) << message;
    if (c.error != xol_error_no_error) {
      EXPECT_EQ(xol_get_error(), c.error);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// A ".lib" section's records each start with their length in words; the
// load address counts them.  A record running past the data is refused.
TEST_F(PeWriteApi, LibRecords) {
  auto words = [](std::initializer_list<uint32_t> w) {
    std::string b;
    for (uint32_t v : w) b.append(reinterpret_cast<const char *>(&v), 4);
    return b;
  };
  struct Case {
    std::string data;
    bool ok;
    xol_vma lma;
  };
  const Case cases[] = {
      {words({2, 7, 3, 8, 9}), true, 2},
      {words({2, 7, 0, 5, 5}), true, 1},
      {words({2, 7, 4, 8, 9}), false, 0},
      {words({2, 7}) + "xy", false, 0},
  };
  for (const Case &c : cases) {
    xol *abfd = create("api-lib" + std::to_string(paths_count()) + ".obj");
    xol_section *lib = add(abfd, ".lib", kData, 0, c.data.size());
    xol_test::StderrCapture err;
    EXPECT_EQ(xol_set_section_contents(abfd, lib, c.data.data(), 0, c.data.size()), c.ok);
    std::string message = err.finish();
    if (c.ok) {
      EXPECT_EQ(lib->lma, c.lma);
      EXPECT_EQ(lib->vma, 0u);
    } else {
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
      EXPECT_NE(message.find("runs past the end"), std::string::npos) << message;
    }
    xol_close_all_done(abfd);
  }
}

// A clang object (in the image form the PE targets read, its relocations
// behind overflow records) copied by xol-copy and turned back into a
// plain COFF object: llvm-readobj sees the same sections, relocations
// and symbols, and the COMDAT sections keep their selections.
TEST(PeCopyObjects, RelocationsSymbolsAndComdats) {
  const char *source =
      "  .text\n"
      "  .globl f\n"
      "f:\n"
      "  call g\n"
      "  call f\n"
      "  ret\n"
      "  .data\n"
      "v:\n"
      "  .long f\n"
      "  .long g\n"
      "  .rva g\n"
      "  .secrel32 v\n"
      "  .secidx v\n"
      "  .section .text$h,\"xr\",discard,h\n"
      "  .globl h\n"
      "h:\n"
      "  ret\n"
      "  .section .rdata$k,\"dr\",one_only,k\n"
      "  .globl k\n"
      "k:\n"
      "  .long 5\n"
      "  .section .data$s,\"dw\",same_size,s\n"
      "  .globl s\n"
      "s:\n"
      "  .long 1\n"
      "  .section .xdata$h,\"dr\",associative,h\n"
      "  .long 7\n";
  for (const char *machine : {"x86_64", "i686"}) {
    SCOPED_TRACE(machine);
    std::string src = source;
    if (std::string(machine) == "x86_64") src += "  .data\n  .quad f\n";
    std::string obj =
        xol_test::compile(src, std::string("reloc-") + machine + ".obj",
                          std::string("--target=") + machine + "-pc-windows-msvc", "assembler");
    ASSERT_FALSE(obj.empty());
    std::string wrapped = temp_path(std::string("reloc-") + machine + ".wrapped");
    xol_test::write_file(wrapped, wrap_object(read_file(obj), true));
    std::string copied = wrapped + ".copy";
    ASSERT_EQ(run_copy(wrapped, copied), 0) << read_file(copied + ".err");
    std::string plain = copied + ".obj";
    xol_test::write_file(plain, unwrap_object(read_file(copied)));

    const std::string args = "--sections --relocations --symbols";
    Block a = readobj(obj, args), b = readobj(plain, args);
    // Sections: flags (the alignment field is the writer's) and contents
    // (padded to 512 bytes in the copy, as the layout of an object outside
    // a link pads them).
    std::string oa = read_file(obj), ob = read_file(plain);
    std::vector<const Block *> sa = a.child("Sections")->all("Section");
    std::vector<const Block *> ss = b.child("Sections")->all("Section");
    for (const Block *s : sa) {
      if (s->number("RawDataSize") == 0) continue;
      const Block *t = nullptr;
      for (const Block *c : ss)
        if (c->get("Name") == s->get("Name")) t = c;
      ASSERT_NE(t, nullptr) << s->get("Name");
      EXPECT_EQ(t->number("RawDataSize") % 512, 0u) << s->get("Name");
      EXPECT_EQ(hex_in(s->child("Characteristics")->value) & ~0xf00000ull,
                hex_in(t->child("Characteristics")->value) & ~0xf00000ull)
          << s->get("Name");
      EXPECT_EQ(oa.substr(s->number("PointerToRawData"), s->number("RawDataSize")),
                ob.substr(t->number("PointerToRawData"), s->number("RawDataSize")))
          << s->get("Name");
    }
    // Relocations by section: offset, type and symbol.
    // (The symbol indexes are the writer's: its table is in its own
    // order.)
    static const std::regex index(R"( \(\d+\)\n)");
    std::string ra = run_output("llvm-readobj --relocations " + q(obj));
    std::string rb = run_output("llvm-readobj --relocations " + q(plain));
    ra = std::regex_replace(ra.substr(ra.find("Relocations")), index, "\n");
    rb = std::regex_replace(rb.substr(rb.find("Relocations")), index, "\n");
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra.find("IMAGE_REL_"), std::string::npos);

    // Symbols as a set, sections by name; section definitions keep their
    // selection and name the same sections.  The empty ".bss" has no
    // header in the copy (its symbol takes section number 1), and the
    // numbers of the sections behind it move down by one.
    auto symbols = [](const Block &r) {
      static const std::regex number(R"( \(\d+\))");
      std::map<std::string, std::string> names;
      for (const Block *s : r.child("Sections")->all("Section"))
        names[s->get("Number")] = s->get("Name").substr(0, s->get("Name").find(' '));
      std::vector<std::string> out;
      for (const Block *s : r.child("Symbols")->all("Symbol")) {
        if (s->get("Name") == ".bss") continue;
        std::string line;
        for (const std::string &f : flatten(*s)) {
          const std::string key = "AuxSectionDef.Number: ";
          if (f.rfind(key, 0) == 0)
            line += "AuxSectionDef.Number: " + names[f.substr(key.size())] + "; ";
          else
            line += std::regex_replace(f, number, "") + "; ";
        }
        out.push_back(line);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<std::string> ya = symbols(a), yb = symbols(b), only;
    std::set_symmetric_difference(ya.begin(), ya.end(), yb.begin(), yb.end(),
                                  std::back_inserter(only));
    EXPECT_TRUE(only.empty()) << ::testing::PrintToString(only);
    std::string sb = run_output("llvm-readobj --symbols " + q(plain));
    for (const char *selection : {"Any", "NoDuplicates", "SameSize", "Associative"})
      EXPECT_NE(sb.find(std::string("Selection: ") + selection), std::string::npos) << selection;
  }
}

// The private header data carried from one PE descriptor to another.
TEST_F(PeWriteApi, PrivateDataCopy) {
  struct Case {
    const char *name;
    const char *output_target;
    bool input_reloc, output_reloc;
    uint32_t input_flags;
    uint16_t subsystem;  // the output's afterwards
    bool directory5;     // the output keeps its base-relocation directory
    bool keep_relocs;
    uint32_t real_flags;  // the output's afterwards
  };
  const Case cases[] = {
      {"both with .reloc", "pei-x86-64", true, true, 0x2022, 3, true, false, 0x20},
      {"output without .reloc", "pei-x86-64", true, false, 0x22, 3, false, false, 0x20},
      {"input not stripped", "pei-x86-64", false, false, 0x2, 3, false, true, 0},
      {"input stripped", "pei-x86-64", false, false, 0x3, 3, false, false, 0},
      {"other target", "pei-i386", true, true, 0x2, 0, true, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xol *in = create(std::string("priv-in-") + std::to_string(paths_count()));
    xol *out = create(std::string("priv-out-") + std::to_string(paths_count()), c.output_target);
    pe_file_data *pi = xol_coff::pe_data(in), *po = xol_coff::pe_data(out);
    pi->real_flags = c.input_flags;
    pi->dll = (c.input_flags & 0x2000) != 0;
    po->optional_header.Subsystem = 3;
    po->optional_header.DataDirectory[5] = {0x5000, 0x20};
    if (c.input_reloc) add(in, ".reloc", kData, 0x5000, 0x20);
    if (c.output_reloc) add(out, ".reloc", kData, 0x5000, 0x20);
    ASSERT_TRUE(xol_copy_private_xol_data(in, out));
    EXPECT_EQ(po->dll, pi->dll);
    EXPECT_EQ(po->optional_header.Subsystem, c.subsystem);
    EXPECT_EQ(po->optional_header.DataDirectory[5].VirtualAddress != 0, c.directory5);
    EXPECT_EQ(po->keep_relocs_flag != 0, c.keep_relocs);
    EXPECT_EQ(po->real_flags, c.real_flags);
    xol_close_all_done(in);
    xol_close_all_done(out);
  }
}

}  // namespace
