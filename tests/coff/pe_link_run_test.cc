// xol-link's PE mode on clang objects: x86-64 console programs importing
// kernel32 functions through an llvm-dlltool library (no C runtime), and
// a DLL such a program loads, run under Wine beside the images lld makes
// of the same objects; both images are compared through llvm-readobj.
// The inputs of xol-link are the objects in the image form the PE
// targets read, the import library's short members, and a head and tail
// per DLL written here (the directory entry, labels at the start of the
// DLL's lists, the lists' null entries and the table's null entry).
// i386 images are compared structurally (running them needs 32-bit Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using pe_test::Block;
using pe_test::get16;
using pe_test::get32;
using xol_test::run;
using xol_test::run_output;

std::string q(const std::string &s) { return "'" + s + "'"; }

std::string wine() {
  for (const char *w : {"/usr/lib/wine/wine64", "/usr/bin/wine64"})
    if (xol_test::file_exists(w)) return w;
  return "";
}

struct Source {
  const char *name;  // file name; ".s" sources are assembler
  const char *text;
  const char *flags;  // extra clang flags
};

// A DLL's head (directory entry with labels at the start of its lists and
// its name) and tail (the lists' null entries and the directory's null
// entry), for the given entry width.
std::string head_source(const std::string &dll, bool x86_64) {
  const std::string align = x86_64 ? "3" : "2";
  return "\t.section .idata$2,\"dw\"\n\t.globl __IMPORT_DESCRIPTOR_" + dll +
         "\n__IMPORT_DESCRIPTOR_" + dll +
         ":\n\t.rva lookup\n\t.long 0, 0\n\t.rva dll_name\n\t.rva iat\n"
         "\t.section .idata$4,\"dw\"\n\t.p2align " +
         align + "\nlookup:\n\t.section .idata$5,\"dw\"\n\t.p2align " + align +
         "\niat:\n\t.section .idata$7,\"dw\"\ndll_name:\n\t.asciz \"" + dll + ".dll\"\n";
}
std::string tail_source(const std::string &dll, bool x86_64) {
  const std::string align = x86_64 ? "3" : "2", entry = x86_64 ? ".quad 0" : ".long 0";
  return "\t.section .idata$4,\"dw\"\n\t.p2align " + align + "\n\t.globl " + dll +
         "_NULL_THUNK_DATA\n" + dll + "_NULL_THUNK_DATA:\n\t" + entry +
         "\n\t.section .idata$5,\"dw\"\n\t.p2align " + align + "\n\t" + entry +
         "\n\t.section .idata$3,\"dw\"\n\t.globl __NULL_IMPORT_DESCRIPTOR_" + dll +
         "\n__NULL_IMPORT_DESCRIPTOR_" + dll + ":\n\t.zero 20\n";
}

const char kImports[] =
    "typedef void *HANDLE;\n"
    "__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long);\n"
    "__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned long,\n"
    "                                              unsigned long *, void *);\n"
    "__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n";

// Cross calls, data pointers, commons, a weak definition a strong one
// replaces, function and data sections, and a TLS directory.
const char kMain[] =
    "int shared_common;\n"
    "extern int table[];\n"
    "extern const char *names[];\n"
    "int helper(int);\n"
    "__attribute__((weak)) int maybe(void) { return 1; }\n"
    "void put(const char *s) {\n"
    "  unsigned long n, len = 0;\n"
    "  while (s[len]) len++;\n"
    "  WriteFile(GetStdHandle((unsigned long)-11), s, len, &n, 0);\n"
    "}\n"
    "void mainCRTStartup(void) {\n"
    "  shared_common += helper(table[2]) + maybe();\n"
    "  put(names[0]);\n"
    "  put(names[1]);\n"
    "  ExitProcess(shared_common & 0xff);\n"
    "}\n";
const char kHelper[] =
    "int shared_common;\n"
    "int table[] = {1, 2, 3, 4};\n"
    "const char *names[] = {\"first line\\n\", \"second line\\n\"};\n"
    "int maybe(void) { return 5; }\n"
    "int helper(int x) { return x * 10; }\n";
const char kTls[] =
    "\t.section .rdata,\"dr\"\n\t.p2align 3\n\t.globl _tls_used\n_tls_used:\n"
    "\t.quad tls_start, tls_end, tls_index, tls_callbacks\n\t.long 0, 0\n"
    "tls_callbacks:\n\t.quad 0\n"
    "\t.section .tls$AAA,\"dw\"\ntls_start:\n\t.long 7\n"
    "\t.section .tls$ZZZ,\"dw\"\ntls_end:\n"
    "\t.data\n\t.p2align 2\ntls_index:\n\t.long 0\n";
// C++ inline functions in two objects and pooled string constants.
const char kCxxA[] =
    "extern \"C\" void put(const char *);\n"
    "inline int twice(int x) { return 2 * x; }\n"
    "int from_a() { put(\"pooled\\n\"); return twice(4); }\n";
const char kCxxB[] =
    "extern \"C\" {\n"
    "typedef void *HANDLE;\n"
    "__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long);\n"
    "__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned long,\n"
    "                                              unsigned long *, void *);\n"
    "__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
    "void put(const char *s) {\n"
    "  unsigned long n, len = 0;\n"
    "  while (s[len]) len++;\n"
    "  WriteFile(GetStdHandle((unsigned long)-11), s, len, &n, 0);\n"
    "}\n"
    "}\n"
    "inline int twice(int x) { return 2 * x; }\n"
    "int from_a();\n"
    "extern \"C\" void mainCRTStartup() { put(\"pooled\\n\"); ExitProcess(from_a() + twice(1)); }\n";

// Code placed by section suffix against its input order: the function
// table's records, taken in input order, are out of address order until
// the link sorts them.
const char kLate[] =
    "void put(const char *s);\n"
    "int early(int);\n"
    "__attribute__((section(\".text$z\"))) void mainCRTStartup(void) {\n"
    "  put(\"late first\\n\");\n"
    "  ExitProcess(early(3));\n"
    "}\n";
const char kEarly[] =
    "__attribute__((section(\".text$a\"))) void put(const char *s) {\n"
    "  unsigned long n, len = 0;\n"
    "  while (s[len]) len++;\n"
    "  WriteFile(GetStdHandle((unsigned long)-11), s, len, &n, 0);\n"
    "}\n"
    "__attribute__((section(\".text$a\"))) int early(int x) { put(\"early\\n\"); return x + 1; }\n";

// A DLL with an export table of its own and the program that loads it.
const char kGreet[] =
    "static int calls = 40;\n"
    "int greet(const char *text, unsigned long n) {\n"
    "  unsigned long done;\n"
    "  WriteFile(GetStdHandle((unsigned long)-11), text, n, &done, 0);\n"
    "  return ++calls + (int)done;\n"
    "}\n";
const char kExports[] =
    "\t.section .edata,\"dr\"\n\t.p2align 2\n\t.long 0, 0\n\t.short 0, 0\n\t.rva dll_name\n"
    "\t.long 1, 1, 1\n\t.rva functions\n\t.rva names\n\t.rva ordinals\n"
    "functions:\n\t.rva greet\nnames:\n\t.rva greet_name\nordinals:\n\t.short 0\n"
    "dll_name:\n\t.asciz \"greet.dll\"\ngreet_name:\n\t.asciz \"greet\"\n";
const char kGreetMain[] =
    "__declspec(dllimport) int greet(const char *, unsigned long);\n"
    "void mainCRTStartup(void) {\n"
    "  int r = greet(\"hello from the dll\\n\", 19);\n"
    "  r += greet(\"and again\\n\", 10);\n"
    "  ExitProcess(r);\n"
    "}\n";

// One link: the sources, the DLLs imported (each with a .def text), and
// what the program prints and returns.
struct Case {
  const char *tag;
  std::vector<Source> sources;
  std::vector<std::pair<std::string, std::string>> dlls;  // name, EXPORTS lines
  const char *entry;
  bool shared;
  bool tls;
};

const char kKernel32[] = "GetStdHandle\nWriteFile\nExitProcess\n";

struct Built {
  std::string ours, theirs;  // the two images
  std::string base_file;
  std::vector<std::string> objects;  // the originals
};

// Compiles the sources for MACHINE ("x86_64" or "i686"), makes the import
// libraries, and links with xol-link (wrapped objects, heads and tails)
// and with lld (original objects and import libraries).
Built build(const Case &c, const std::string &machine, const std::string &dir,
            const std::string &front = "") {
  Built b;
  const bool x86_64 = machine == "x86_64";
  const std::string triple = machine + "-w64-mingw32";
  EXPECT_EQ(run("mkdir -p " + q(dir)), 0);
  std::vector<std::string> wrapped, libs;
  for (const auto &[dll, exports] : c.dlls) {
    xol_test::write_file(dir + "/" + dll + ".def", "LIBRARY " + dll + ".dll\nEXPORTS\n" + exports);
    const std::string lib = dir + "/lib" + dll + ".a";
    EXPECT_EQ(run("llvm-dlltool -m " + std::string(x86_64 ? "i386:x86-64" : "i386") + " -d " +
                  q(dir + "/" + dll + ".def") + " -l " + q(lib) + (x86_64 ? "" : " -k")),
              0);
    libs.push_back(lib);
    for (const auto &[kind, text] : {std::pair{"head", head_source(dll, x86_64)},
                                     std::pair{"tail", tail_source(dll, x86_64)}}) {
      std::string o = xol_test::compile(text, dir + "/" + dll + "-" + kind + ".o",
                                        "--target=" + triple, "assembler");
      xol_test::write_file(o + ".pe", pe_test::wrap_object(xol_test::read_file(o), true));
      wrapped.push_back(o + ".pe");
    }
  }
  // Heads first, tails last: the ILF members come from the archives.
  std::vector<std::string> heads, tails;
  for (size_t i = 0; i < wrapped.size(); i++) (i % 2 == 0 ? heads : tails).push_back(wrapped[i]);
  std::vector<std::string> objects;
  for (const Source &s : c.sources) {
    std::string name = s.name;
    const bool assembler = name.size() > 2 && name.substr(name.size() - 2) == ".s";
    const bool cxx = name.size() > 4 && name.substr(name.size() - 4) == ".cpp";
    std::string text = s.text;
    if (!assembler && !cxx && std::string(s.name) != "greet-main.c") text = kImports + text;
    if (std::string(s.name) == "greet-main.c")
      text = std::string("__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n") + text;
    std::string flags = std::string(s.flags);
    if (flags.find("--target") == std::string::npos) flags += " --target=" + triple;
    if (!x86_64) {
      size_t at = flags.find("x86_64");
      if (at != std::string::npos) flags.replace(at, 6, "i686");
    }
    std::string o = xol_test::compile(text, dir + "/" + name + ".o", flags + " -O1",
                                      assembler ? "assembler"
                                      : cxx     ? "c++"
                                                : "c");
    if (o.empty()) return b;
    objects.push_back(o);
  }
  b.objects = objects;
  std::string ours_inputs;
  if (!front.empty()) {
    std::string o = xol_test::compile(front, dir + "/front.o", "--target=" + triple, "assembler");
    xol_test::write_file(o + ".pe", pe_test::wrap_object(xol_test::read_file(o), true));
    ours_inputs += " " + q(o + ".pe");
  }
  for (const std::string &h : heads) ours_inputs += " " + q(h);
  for (const std::string &o : objects) {
    xol_test::write_file(o + ".pe", pe_test::wrap_object(xol_test::read_file(o), true));
    ours_inputs += " " + q(o + ".pe");
  }
  for (const std::string &t : tails) ours_inputs += " " + q(t);
  std::string lib_inputs;
  for (const std::string &l : libs) lib_inputs += " " + q(l);
  const std::string ext = c.shared ? ".dll" : ".exe";
  b.ours = dir + "/ours" + ext;
  b.theirs = dir + "/theirs" + ext;
  b.base_file = dir + "/base";
  std::string entry = c.entry != nullptr ? c.entry : "";
  if (!x86_64 && !entry.empty()) entry = "_" + entry;
  const std::string emulation = x86_64 ? "i386pep" : "i386pe";
  std::string ours_cmd = q(xol_test::build_program("xol-link")) + " -m " + emulation +
                         (c.shared ? " --shared" : " -e " + entry) + " --base-file " +
                         q(b.base_file) + " -o " + q(b.ours) + ours_inputs + lib_inputs;
  std::string ours_out = run_output(ours_cmd + " 2>&1");
  EXPECT_TRUE(xol_test::file_exists(b.ours)) << ours_cmd << "\n" << ours_out;
  std::string obj_inputs;
  for (const std::string &o : objects) obj_inputs += " " + q(o);
  std::string theirs_cmd =
      c.shared
          ? "lld-link /nodefaultlib /dll /noentry /machine:" + std::string(x86_64 ? "x64" : "x86") +
                " /out:" + q(b.theirs) + obj_inputs + lib_inputs
          : "ld.lld -m " + emulation + " -e " + entry + " -o " + q(b.theirs) + obj_inputs +
                lib_inputs;
  std::string theirs_out = run_output(theirs_cmd + " 2>&1");
  EXPECT_TRUE(xol_test::file_exists(b.theirs)) << theirs_cmd << "\n" << theirs_out;
  return b;
}

// The imports of an image: DLL -> the names imported from it.
std::map<std::string, std::set<std::string>> imports(const std::string &image) {
  std::map<std::string, std::set<std::string>> out;
  // Read from the text: the symbol lines repeat their key.
  std::string text = run_output("llvm-readobj --coff-imports " + q(image));
  std::string dll;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t k = line.find("Name: ");
    if (k != std::string::npos && line.find("Symbol") == std::string::npos)
      dll = line.substr(k + 6);
    k = line.find("Symbol: ");
    if (k != std::string::npos) {
      std::string sym = line.substr(k + 8);
      out[dll].insert(sym.substr(0, sym.find(' ')));
    }
  }
  return out;
}

uint64_t hex(const std::string &v) {
  size_t at = v.find("0x");
  return at == std::string::npos ? 0 : std::stoull(v.substr(at + 2), nullptr, 16);
}

// The structure every image must have: sections inside SizeOfImage,
// aligned and not overlapping, the checksum, the import directory inside
// the image, the entry point in a code section.
void check_structure(const std::string &image) {
  SCOPED_TRACE(image);
  const std::string bytes = xol_test::read_file(image);
  Block b = pe_test::readobj(image, "--file-headers --sections");
  const Block *opt = b.child("ImageOptionalHeader");
  ASSERT_NE(opt, nullptr);
  const uint64_t sa = opt->number("SectionAlignment"), fa = opt->number("FileAlignment");
  const uint64_t size = opt->number("SizeOfImage");
  EXPECT_EQ(get32(bytes, get32(bytes, 60) + 88), pe_test::image_checksum(bytes));
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  const uint64_t entry = opt->number("AddressOfEntryPoint");
  bool entry_in_code = entry == 0;
  for (const Block *s : b.child("Sections")->all("Section")) {
    const uint64_t va = s->number("VirtualAddress"), vs = s->number("VirtualSize");
    const uint64_t raw = s->number("PointerToRawData"), rs = s->number("RawDataSize");
    EXPECT_EQ(va % sa, 0u) << s->get("Name");
    EXPECT_EQ(raw % fa, 0u) << s->get("Name");
    EXPECT_LE(va + std::max(vs, rs), size + sa) << s->get("Name");
    EXPECT_LE(va + vs, size) << s->get("Name");
    EXPECT_LE(raw + rs, bytes.size()) << s->get("Name");
    spans.push_back({va, va + std::max<uint64_t>(vs, 1)});
    const Block *ch = s->child("Characteristics");
    if (entry >= va && entry < va + vs && ch != nullptr && (hex(ch->value) & 0x20000020u) != 0)
      entry_in_code = true;
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); i++) EXPECT_LE(spans[i - 1].second, spans[i].first);
  EXPECT_TRUE(entry_in_code);
}

// The contents of section NAME of IMAGE, its virtual size long.
std::string section_contents(const std::string &image, const std::string &name) {
  Block b = pe_test::readobj(image, "--sections");
  for (const Block *s : b.child("Sections")->all("Section"))
    if (s->get("Name").compare(0, name.size() + 1, name + " ") == 0)
      return xol_test::read_file(image).substr(s->number("PointerToRawData"),
                                               s->number("VirtualSize"));
  return "";
}

// Directory INDEX of the image: (RVA, size).
std::pair<uint64_t, uint64_t> directory(const std::string &image, const std::string &name) {
  Block b = pe_test::readobj(image, "--file-headers");
  const Block *d = b.child("ImageOptionalHeader")->child("DataDirectory");
  return {hex(d->get(name + "RVA")), hex(d->get(name + "Size"))};
}

// The address of global NAME in IMAGE's symbol table, as an RVA.
uint64_t symbol_rva(const std::string &image, const std::string &name, uint64_t base) {
  std::string text = run_output("llvm-nm " + q(image));
  size_t at = text.find(" " + name + "\n");
  if (at == std::string::npos) return ~uint64_t{0};
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return std::stoull(text.substr(start, at - start), nullptr, 16) - base;
}

const Case kPrograms[] = {
    {"calls",
     {{"main.c", kMain, "-fcommon"},
      {"helper.c", kHelper, "-fcommon -ffunction-sections -fdata-sections"},
      {"tls.s", kTls, ""}},
     {{"kernel32", kKernel32}},
     "mainCRTStartup",
     false,
     true},
    {"cxx",
     {{"a.cpp", kCxxA, "--target=x86_64-pc-windows-msvc -fno-exceptions"},
      {"b.cpp", kCxxB, "--target=x86_64-pc-windows-msvc -fno-exceptions"}},
     {{"kernel32", kKernel32}},
     "mainCRTStartup",
     false,
     false},
    {"order",
     {{"late.c", kLate, ""}, {"early.c", kEarly, ""}},
     {{"kernel32", kKernel32}},
     "mainCRTStartup",
     false,
     false},
};

TEST(PeLinkRun, ProgramsRunAsLldsDo) {
  const std::string loader = wine();
  for (const Case &c : kPrograms) {
    SCOPED_TRACE(c.tag);
    const std::string dir = xol_test::temp_path(std::string("pe-run-") + c.tag);
    Built b = build(c, "x86_64", dir);
    ASSERT_TRUE(xol_test::file_exists(b.ours) && xol_test::file_exists(b.theirs));
    check_structure(b.ours);
    EXPECT_EQ(imports(b.ours), imports(b.theirs));
    // Every relocation against a global of the originals lands alike.
    const std::vector<std::string> ours_sites = pe_test::resolved(b.objects, b.ours);
    EXPECT_FALSE(ours_sites.empty());
    EXPECT_EQ(ours_sites, pe_test::resolved(b.objects, b.theirs));
    Block ob = pe_test::readobj(b.ours, "--file-headers");
    const uint64_t base = ob.child("ImageOptionalHeader")->number("ImageBase");
    const uint64_t entry = ob.child("ImageOptionalHeader")->number("AddressOfEntryPoint");
    EXPECT_EQ(entry, symbol_rva(b.ours, c.entry, base));
    // Directories 1 and 12: the import table and the address table the
    // client bracketed.
    auto dir1 = directory(b.ours, "ImportTable"), dir12 = directory(b.ours, "IAT");
    EXPECT_NE(dir1.first, 0u);
    EXPECT_EQ(dir12.first, symbol_rva(b.ours, "__IAT_start__", base));
    EXPECT_EQ(dir12.first + dir12.second, symbol_rva(b.ours, "__IAT_end__", base));
    EXPECT_EQ(dir12.second, directory(b.theirs, "IAT").second);
    if (c.tls) {
      EXPECT_EQ(directory(b.ours, "TLSTable"),
                std::make_pair(symbol_rva(b.ours, "_tls_used", base), uint64_t{40}));
      EXPECT_EQ(directory(b.theirs, "TLSTable").second, 40u);
    }
    // The function table, sorted by begin address.
    std::string pdata = section_contents(b.ours, ".pdata");
    EXPECT_FALSE(pdata.empty());
    uint32_t previous = 0;
    for (size_t at = 0; at + 12 <= pdata.size(); at += 12) {
      EXPECT_LE(previous, get32(pdata, at));
      previous = get32(pdata, at);
    }
    if (loader.empty()) continue;
    auto run_image = [&](const std::string &image, int *status) {
      return run_output("cd " + q(dir) + " && WINEPREFIX=" + q(xol_test::temp_path("wine-prefix")) +
                            " WINEDEBUG=-all " + q(loader) + " " + q(image) + " 2>/dev/null",
                        status);
    };
    int ours_status = -1, theirs_status = -2;
    std::string ours_out = run_image(b.ours, &ours_status);
    std::string theirs_out = run_image(b.theirs, &theirs_status);
    EXPECT_EQ(ours_out, theirs_out);
    EXPECT_EQ(ours_status, theirs_status);
    EXPECT_NE(ours_out, "");
  }
  if (loader.empty()) GTEST_SKIP() << "wine64 is not installed: the images were not run";
}

}  // namespace

namespace {

std::string exports(const std::string &image) {
  std::string t = run_output("llvm-readobj --coff-exports " + q(image));
  size_t at = t.find("Export {");
  return at == std::string::npos ? "" : t.substr(at);
}

// A DLL xol-link makes (its export table written by the test) and a
// program loading it, beside lld-link's DLL and ld.lld's program.
TEST(PeLinkRun, DllLoadedByAProgram) {
  const Case dll = {"dll",
                    {{"greet.c", kGreet, ""}, {"exports.s", kExports, ""}},
                    {{"kernel32", kKernel32}},
                    nullptr,
                    true,
                    false};
  const Case program = {"dll-main",
                        {{"greet-main.c", kGreetMain, ""}},
                        {{"greet", "greet\n"}, {"kernel32", kKernel32}},
                        "mainCRTStartup",
                        false,
                        false};
  const std::string dir = xol_test::temp_path("pe-run-dll");
  Built d = build(dll, "x86_64", dir + "/dll");
  Built p = build(program, "x86_64", dir + "/exe");
  ASSERT_TRUE(xol_test::file_exists(d.ours) && xol_test::file_exists(d.theirs));
  ASSERT_TRUE(xol_test::file_exists(p.ours) && xol_test::file_exists(p.theirs));
  check_structure(d.ours);
  check_structure(p.ours);
  EXPECT_EQ(imports(d.ours), imports(d.theirs));
  EXPECT_EQ(imports(p.ours), imports(p.theirs));
  // The export table the DLL carries, its directory filled from .edata.
  const std::string e = exports(d.ours);
  EXPECT_NE(e.find("Name: greet"), std::string::npos) << e;
  EXPECT_EQ(e, exports(d.theirs));
  EXPECT_NE(run_output("llvm-readobj --file-headers " + q(d.ours)).find("IMAGE_FILE_DLL"),
            std::string::npos);

  const std::string loader = wine();
  if (loader.empty()) GTEST_SKIP() << "wine64 is not installed: the images were not run";
  for (const char *side : {"ours", "theirs"}) ASSERT_EQ(run("mkdir -p " + q(dir + "/" + side)), 0);
  ASSERT_EQ(
      run("cp " + q(d.ours) + " " + q(dir + "/ours/greet.dll") + " && cp " + q(p.ours) + " " +
          q(dir + "/ours/main.exe") + " && cp " + q(d.theirs) + " " + q(dir + "/theirs/greet.dll") +
          " && cp " + q(p.theirs) + " " + q(dir + "/theirs/main.exe")),
      0);
  auto run_in = [&](const char *side, int *status) {
    return run_output("cd " + q(dir + "/" + side) +
                          " && WINEPREFIX=" + q(xol_test::temp_path("wine-prefix")) +
                          " WINEDEBUG=-all " + q(loader) + " ./main.exe 2>/dev/null",
                      status);
  };
  int ours_status = -1, theirs_status = -2;
  const std::string ours_out = run_in("ours", &ours_status);
  EXPECT_EQ(ours_out, "hello from the dll\nand again\n");
  EXPECT_EQ(ours_out, run_in("theirs", &theirs_status));
  EXPECT_EQ(ours_status, 41 + 19 + 42 + 10);
  EXPECT_EQ(ours_status, theirs_status);
}

}  // namespace

namespace {

// The optional header xol-link writes from ld.lld's options, against the
// header ld.lld writes from the same options.
TEST(PeLinkRun, OptionalHeaderFromTheOptions) {
  const Case c = {"options",
                  {{"main.c", kMain, "-fcommon"}, {"helper.c", kHelper, "-fcommon"}},
                  {{"kernel32", kKernel32}},
                  "mainCRTStartup",
                  false,
                  false};
  struct Options {
    const char *tag, *options;
  } cases[] = {
      {"stack", "--stack 0x200000,0x1000"},
      {"heap", "--heap 0x300000,0x2000 --stack 0x400000"},
      {"large", "--stack 0x80000000,0x1000 --heap 0xc0000000,0x80000000"},
      {"layout", "--image-base 0x150000000 --file-alignment 0x1000 --section-alignment 0x2000"},
      {"subsystem", "--subsystem windows:5.2"},
  };
  const char *fields[] = {"ImageBase",
                          "SectionAlignment",
                          "FileAlignment",
                          "MajorSubsystemVersion",
                          "MinorSubsystemVersion",
                          "Subsystem",
                          "SizeOfStackReserve",
                          "SizeOfStackCommit",
                          "SizeOfHeapReserve",
                          "SizeOfHeapCommit"};
  const std::string dir = xol_test::temp_path("pe-options");
  Built b = build(c, "x86_64", dir);
  ASSERT_FALSE(b.objects.empty());
  for (const Options &o : cases) {
    SCOPED_TRACE(o.tag);
    std::string wrapped;
    for (const std::string &f : {dir + "/kernel32-head.o.pe", dir + "/main.c.o.pe",
                                 dir + "/helper.c.o.pe", dir + "/kernel32-tail.o.pe"})
      wrapped += " " + q(f);
    const std::string ours = dir + "/" + o.tag + "-ours.exe", theirs = dir + "/" + o.tag + ".exe";
    ASSERT_EQ(run(q(xol_test::build_program("xol-link")) + " -m i386pep -e mainCRTStartup " +
                  o.options + " -o " + q(ours) + wrapped + " " + q(dir + "/libkernel32.a")),
              0);
    ASSERT_EQ(run("ld.lld -m i386pep -e mainCRTStartup " + std::string(o.options) + " -o " +
                  q(theirs) + " " + q(b.objects[0]) + " " + q(b.objects[1]) + " " +
                  q(dir + "/libkernel32.a") + " 2>/dev/null"),
              0);
    check_structure(ours);
    const Block ours_headers = pe_test::readobj(ours, "--file-headers");
    const Block theirs_headers = pe_test::readobj(theirs, "--file-headers");
    const Block *a = ours_headers.child("ImageOptionalHeader");
    const Block *t = theirs_headers.child("ImageOptionalHeader");
    ASSERT_TRUE(a != nullptr && t != nullptr);
    for (const char *f : fields) EXPECT_EQ(a->get(f), t->get(f)) << f;
  }
}

// i386: the same program linked for i386 against ld.lld -m i386pe, checked
// by its structure (running it needs 32-bit Wine).
TEST(PeLinkRun, I386ImageStructure) {
  const Case c = {"i386",
                  {{"main.c", kMain, "-fcommon"},
                   {"helper.c", kHelper, "-fcommon -ffunction-sections -fdata-sections"}},
                  {{"kernel32", "GetStdHandle@4\nWriteFile@20\nExitProcess@4\n"}},
                  "mainCRTStartup",
                  false,
                  false};
  Built b = build(c, "i686", xol_test::temp_path("pe-i386"));
  ASSERT_TRUE(xol_test::file_exists(b.ours) && xol_test::file_exists(b.theirs));
  check_structure(b.ours);
  EXPECT_EQ(imports(b.ours), imports(b.theirs));
  const std::vector<std::string> ours_sites = pe_test::resolved(b.objects, b.ours);
  EXPECT_FALSE(ours_sites.empty());
  EXPECT_EQ(ours_sites, pe_test::resolved(b.objects, b.theirs));
  Block h = pe_test::readobj(b.ours, "--file-headers");
  EXPECT_EQ(h.child("ImageOptionalHeader")->get("Magic"), "0x10B");
  const uint64_t base = h.child("ImageOptionalHeader")->number("ImageBase");
  EXPECT_EQ(base, 0x400000u);
  EXPECT_EQ(h.child("ImageOptionalHeader")->number("AddressOfEntryPoint"),
            symbol_rva(b.ours, "_mainCRTStartup", base));
  auto dir12 = directory(b.ours, "IAT");
  EXPECT_EQ(dir12.first, symbol_rva(b.ours, "__IAT_start__", base));
  EXPECT_EQ(dir12.second, directory(b.theirs, "IAT").second);
}

// -r: the output, unwrapped, is an object lld-link links into the same
// program as the original objects.
TEST(PeLinkRun, RelocatableOutputLinksLikeTheOriginals) {
  const Case c = {"reloc",
                  {{"main.c", kMain, "-fcommon"}, {"helper.c", kHelper, "-fcommon"}},
                  {{"kernel32", kKernel32}},
                  "mainCRTStartup",
                  false,
                  false};
  const std::string dir = xol_test::temp_path("pe-r");
  Built b = build(c, "x86_64", dir);
  ASSERT_FALSE(b.objects.empty());
  const std::string r = dir + "/r.obj";
  ASSERT_EQ(run(q(xol_test::build_program("xol-link")) + " -m i386pep -r -o " + q(r) + " " +
                q(dir + "/main.c.o.pe") + " " + q(dir + "/helper.c.o.pe")),
            0);
  const std::string plain = dir + "/r.o";
  xol_test::write_file(plain, pe_test::unwrap_object(xol_test::read_file(r)));
  // Every relocation of the originals is there, against the same symbol.
  auto relocations = [](const std::vector<std::string> &files) {
    std::multiset<std::string> out;
    for (const std::string &f : files) {
      std::string t = run_output("llvm-readobj --relocations " + q(f));
      size_t at = 0;
      while ((at = t.find("IMAGE_REL_AMD64_", at)) != std::string::npos) {
        size_t end = t.find('\n', at);
        std::string line = t.substr(at, end - at);
        out.insert(line.substr(0, line.rfind(' ')));
        at = end;
      }
    }
    return out;
  };
  EXPECT_EQ(relocations({plain}), relocations(b.objects));
  const std::string exe = dir + "/r.exe", orig = dir + "/orig.exe";
  ASSERT_EQ(run("lld-link /nodefaultlib /subsystem:console /entry:mainCRTStartup /out:" + q(exe) +
                " " + q(plain) + " " + q(dir + "/libkernel32.a") + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(run("lld-link /nodefaultlib /subsystem:console /entry:mainCRTStartup /out:" + q(orig) +
                " " + q(b.objects[0]) + " " + q(b.objects[1]) + " " + q(dir + "/libkernel32.a") +
                " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(imports(exe), imports(orig));
  const std::string loader = wine();
  if (loader.empty()) GTEST_SKIP() << "wine64 is not installed: the images were not run";
  auto run_image = [&](const std::string &image, int *status) {
    return run_output("WINEPREFIX=" + q(xol_test::temp_path("wine-prefix")) + " WINEDEBUG=-all " +
                          q(loader) + " " + q(image) + " 2>/dev/null",
                      status);
  };
  int s1 = -1, s2 = -2;
  EXPECT_EQ(run_image(exe, &s1), run_image(orig, &s2));
  EXPECT_EQ(s1, s2);
}

}  // namespace

namespace {

// An object whose empty sections carry the PE section symbols ".idata$2",
// "$4", "$5" and "$6": being in no DLL's group they come first in each, so
// the symbols mark the starts of the directory, the lookup tables, the
// address tables and the hint/name tables.
std::string marker_source() {
  std::string text;
  for (const char *n : {"2", "4", "5", "6"})
    text += std::string("\t.section .idata$") + n + ",\"dw\"\n\t.def \".idata$" + n +
            "\"\n\t.scl 104\n\t.endef\n\t.globl \".idata$" + n + "\"\n\".idata$" + n + "\":\n";
  return text;
}

// The import directories from the section symbols, and the base file:
// one entry per absolute relocation of the inputs, each naming a field
// that holds an address inside the image.
TEST(PeLinkRun, DirectoriesFromSectionSymbolsAndTheBaseFile) {
  const Case &c = kPrograms[0];
  const std::string dir = xol_test::temp_path("pe-marker");
  Built b = build(c, "x86_64", dir, marker_source());
  ASSERT_TRUE(xol_test::file_exists(b.ours));
  check_structure(b.ours);
  EXPECT_EQ(imports(b.ours), imports(b.theirs));
  const std::vector<std::string> ours_sites = pe_test::resolved(b.objects, b.ours);
  EXPECT_FALSE(ours_sites.empty());
  EXPECT_EQ(ours_sites, pe_test::resolved(b.objects, b.theirs));
  Block h = pe_test::readobj(b.ours, "--file-headers");
  const uint64_t base = h.child("ImageOptionalHeader")->number("ImageBase");
  const uint64_t size = h.child("ImageOptionalHeader")->number("SizeOfImage");
  auto dir1 = directory(b.ours, "ImportTable"), dir12 = directory(b.ours, "IAT");
  const uint64_t idata2 = symbol_rva(b.ours, ".idata$2", base);
  EXPECT_EQ(dir1.first, idata2);
  EXPECT_EQ(dir1.first, symbol_rva(b.ours, "__IMPORT_DESCRIPTOR_kernel32", base));
  EXPECT_EQ(dir1.first + dir1.second, symbol_rva(b.ours, ".idata$4", base));
  EXPECT_EQ(dir12.first, symbol_rva(b.ours, ".idata$5", base));
  EXPECT_EQ(dir12.first + dir12.second, symbol_rva(b.ours, ".idata$6", base));
  // The address tables with their null entries, as ld.lld's are.
  EXPECT_EQ(dir12.second, directory(b.theirs, "IAT").second);

  const std::string entries = xol_test::read_file(b.base_file);
  ASSERT_EQ(entries.size() % 8, 0u);
  size_t absolute = 0;
  for (const std::string &o : b.objects) {
    std::string t = run_output("llvm-readobj --relocations " + q(o));
    for (const char *type : {"IMAGE_REL_AMD64_ADDR64 ", "IMAGE_REL_AMD64_ADDR32 "})
      for (size_t at = t.find(type); at != std::string::npos; at = t.find(type, at + 1)) absolute++;
  }
  EXPECT_NE(absolute, 0u);
  EXPECT_EQ(entries.size() / 8, absolute);
  Block sections = pe_test::readobj(b.ours, "--sections");
  const std::string image = xol_test::read_file(b.ours);
  for (size_t i = 0; i < entries.size(); i += 8) {
    const uint64_t rva = get32(entries, i) | uint64_t{get32(entries, i + 4)} << 32;
    // The field's bytes in the file, through its section.
    bool found = false;
    for (const Block *s : sections.child("Sections")->all("Section")) {
      const uint64_t va = s->number("VirtualAddress");
      if (rva < va || rva + 8 > va + s->number("RawDataSize")) continue;
      const size_t at = s->number("PointerToRawData") + (rva - va);
      const uint64_t value = get32(image, at) | uint64_t{get32(image, at + 4)} << 32;
      EXPECT_GE(value, base) << std::hex << rva;
      EXPECT_LT(value, base + size) << std::hex << rva;
      found = true;
    }
    EXPECT_TRUE(found) << std::hex << rva;
  }
  const std::string loader = wine();
  if (loader.empty()) GTEST_SKIP() << "wine64 is not installed: the image was not run";
  int s1 = -1, s2 = -2;
  auto run_image = [&](const std::string &image_path, int *status) {
    return run_output("WINEPREFIX=" + q(xol_test::temp_path("wine-prefix")) + " WINEDEBUG=-all " +
                          q(loader) + " " + q(image_path) + " 2>/dev/null",
                      status);
  };
  EXPECT_EQ(run_image(b.ours, &s1), run_image(b.theirs, &s2));
  EXPECT_EQ(s1, s2);
}

}  // namespace

namespace {

// Strip and discard modes: which of a global and a local symbol reach the
// image's symbol table; a task link writes the globals as statics.
TEST(PeLinkRun, StripAndDiscardModes) {
  const Case &c = kPrograms[0];
  const std::string dir = xol_test::temp_path("pe-strip");
  Built b = build(c, "x86_64", dir);
  ASSERT_TRUE(xol_test::file_exists(b.ours));
  struct Mode {
    const char *option;
    const char *global;  // the entry's llvm-nm line, or null: not listed
    bool local;
  } modes[] = {{"", " T mainCRTStartup\n", true},
               {"-S", " T mainCRTStartup\n", true},
               {"-X", " T mainCRTStartup\n", true},
               {"-x", " T mainCRTStartup\n", false},
               {"-s", nullptr, false},
               {"--task-link", " t mainCRTStartup\n", true}};
  std::string inputs;
  for (const char *f : {"kernel32-head.o.pe", "main.c.o.pe", "helper.c.o.pe", "tls.s.o.pe",
                        "kernel32-tail.o.pe", "libkernel32.a"})
    inputs += " " + q(dir + "/" + f);
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.option);
    const std::string out = dir + "/strip" + m.option + ".exe";
    ASSERT_EQ(run(q(xol_test::build_program("xol-link")) + " -m i386pep -e mainCRTStartup " +
                  m.option + " -o " + q(out) + inputs),
              0);
    check_structure(out);
    const std::string nm = run_output("llvm-nm " + q(out) + " 2>&1");
    if (m.global != nullptr)
      EXPECT_NE(nm.find(m.global), std::string::npos) << nm;
    else
      EXPECT_EQ(nm.find(" mainCRTStartup\n"), std::string::npos) << nm;
    EXPECT_EQ(nm.find(" tls_start\n") != std::string::npos, m.local) << nm;
  }
}

}  // namespace
