// ELF copying through xol-copy: objects made by clang for x86-64, i386 and
// x32 are copied, and llvm-readobj's view of the copy (file header,
// sections, symbols) and llvm-objdump's relocations, disassembly and
// groups agree with the original's up to the differences the writer
// makes by design:
//
//   - file offsets and section indices: the copy is laid out in section
//     order and puts ".shstrtab", ".symtab" and ".strtab" last, so
//     sections are compared by name and links by the name they point to;
//   - a section symbol is added for every section that had none, so
//     section symbols are compared as the set of sections they name and
//     the ".symtab" size and first-global index differ;
//   - output relocation sections are made with no flags, so SHF_INFO_LINK
//     is not compared on them;
//   - the string tables are laid out anew (sizes differ), and section
//     names get a table of their own, ".shstrtab".
//
// The copies are then linked with ld.lld and run beside the originals.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#ifdef XOL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

using xol_test::compile;
using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;

std::string q(const std::string &s) { return "'" + s + "'"; }

// Runs xol-copy; returns its exit status.
int run_copy(const std::string &in, const std::string &out, const std::string &args = "") {
  return run(q(xol_test::build_program("xol-copy")) + " " + args + " " + q(in) + " " + q(out) +
             " 2>" + q(out + ".err"));
}

// A freestanding program: COMDAT functions (inline and template), TLS
// (when WITH_TLS is defined: a static program without a C library has no
// thread pointer to run it), common and weak symbols, merged strings, a
// function-pointer table.  It writes a line and exits with a status
// computed from all of them.
constexpr const char *kProgram = R"(
extern "C" long sys3(long n, long a, long b, long c);
#if defined(__x86_64__) && !defined(__ILP32__)
asm(".globl sys3\nsys3:\n mov %rdi,%rax\n mov %rsi,%rdi\n mov %rdx,%rsi\n mov %rcx,%rdx\n syscall\n ret\n");
enum { kWrite = 1, kExit = 60 };
#elif defined(__x86_64__)
asm(".globl sys3\nsys3:\n mov %rdi,%rax\n or $0x40000000,%rax\n mov %rsi,%rdi\n mov %rdx,%rsi\n mov %rcx,%rdx\n syscall\n ret\n");
enum { kWrite = 1, kExit = 60 };
#else
asm(".globl sys3\nsys3:\n push %ebx\n mov 8(%esp),%eax\n mov 12(%esp),%ebx\n mov 16(%esp),%ecx\n mov 20(%esp),%edx\n int $0x80\n pop %ebx\n ret\n");
enum { kWrite = 4, kExit = 1 };
#endif
template <typename T> T twice(T v) { return v + v; }
inline int bump(int x) { static int calls; return x + ++calls; }
static int hidden_counter = 7;
asm(".comm common_value,4,4");
extern "C" int common_value;
#ifdef WITH_TLS
__thread int tls_value = 5;
static __thread int tls_zero;
#else
int tls_value = 5;
static int tls_zero;
#endif
__attribute__((weak)) int weak_value = 11;
extern "C" __attribute__((weak)) int missing_weak(void);
static const char message[] = "copied program runs\n";
int (*table[])(int) = {bump, twice<int>};
extern "C" __attribute__((force_align_arg_pointer)) void _start() {
  int v = table[0](hidden_counter) + table[1](tls_value) + twice<long>(weak_value) + common_value;
  v += tls_zero + (missing_weak ? missing_weak() : 3);
  sys3(kWrite, 1, (long)message, sizeof message - 1);
  sys3(kExit, v & 0x7f, 0, 0);
  for (;;) {}
}
)";

struct Machine {
  const char *name;
  const char *clang_target;
  const char *lld_emulation;
  bool runs;
};

const Machine kMachines[] = {
    {"x86-64", "x86_64-linux-gnu", "elf_x86_64", true},
    {"i386", "i386-linux-gnu", "elf_i386", true},
    {"x32", "x86_64-linux-gnux32", "elf32_x86_64", false},
};

#ifdef XOL_HAVE_JSON
using nlohmann::json;

json readobj(const std::string &path) {
  int status = 0;
  std::string text = run_output(
      "llvm-readobj --elf-output-style=JSON --file-headers --sections --symbols " + q(path),
      &status);
  json j = json::parse(text, nullptr, false);
  if (status != 0 || j.is_discarded() || !j.is_array() || j.empty()) return json();
  return j[0].begin().value();
}

std::map<std::string, std::string> section_records(const json &file) {
  std::map<uint64_t, std::string> names;
  for (const json &s : file["Sections"])
    names[s["Section"]["Index"].get<uint64_t>()] = s["Section"]["Name"]["Value"].get<std::string>();
  auto name_of = [&](uint64_t i) { return names.count(i) ? names[i] : "#" + std::to_string(i); };
  std::map<std::string, std::string> out;
  for (const json &e : file["Sections"]) {
    const json &s = e["Section"];
    std::string name = s["Name"]["Value"];
    uint64_t type = s["Type"]["RawValue"];
    uint64_t flags = s["Flags"]["RawFlags"];
    bool reloc = type == ELF_SHT_REL || type == ELF_SHT_RELA;
    if (reloc) flags &= ~uint64_t{ELF_SHF_INFO_LINK};
    std::string rec = "type=" + std::to_string(type) + " flags=" + std::to_string(flags);
    bool tables = name == ".symtab" || name == ".strtab" || name == ".shstrtab" || name.empty();
    if (!tables) {
      rec += " addr=" + std::to_string(s["Address"].get<uint64_t>()) +
             " size=" + std::to_string(s["Size"].get<uint64_t>()) +
             " align=" + std::to_string(s["AddressAlignment"].get<uint64_t>()) +
             " entsize=" + std::to_string(s["EntrySize"].get<uint64_t>()) +
             " link=" + name_of(s["Link"].get<uint64_t>());
      if (reloc) rec += " info=" + name_of(s["Info"].get<uint64_t>());
    }
    std::string key = name;
    for (int n = 2; out.count(key); n++) key = name + "#" + std::to_string(n);
    out[key] = rec;
  }
  return out;
}

std::vector<std::string> symbol_records(const json &file, std::set<std::string> *section_syms) {
  std::vector<std::string> out;
  for (const json &e : file["Symbols"]) {
    const json &s = e["Symbol"];
    std::string section = s["Section"]["Value"];
    if (s["Type"]["Value"] == "Section") {
      section_syms->insert(section);
      continue;
    }
    out.push_back(s["Name"]["Value"].get<std::string>() +
                  " value=" + std::to_string(s["Value"].get<uint64_t>()) +
                  " size=" + std::to_string(s["Size"].get<uint64_t>()) +
                  " bind=" + s["Binding"]["Value"].get<std::string>() +
                  " type=" + s["Type"]["Value"].get<std::string>() +
                  " other=" + std::to_string(s["Other"].get<uint64_t>()) + " section=" + section);
  }
  return out;
}

std::string header_record(const json &file) {
  const json &h = file["ElfHeader"];
  return h["Type"].get<std::string>() +
         " machine=" + std::to_string(h["Machine"]["RawValue"].get<int>()) +
         " osabi=" + std::to_string(h["Ident"]["OS/ABI"]["RawValue"].get<int>()) +
         " flags=" + std::to_string(h["Flags"]["RawFlags"].get<uint64_t>()) +
         " entry=" + std::to_string(h["Entry"].get<uint64_t>());
}
#endif

// Text of an LLVM tool's listing without the file-name line.
std::string listing(const std::string &command, const std::string &path) {
  std::string text = run_output(command + " " + q(path) + " 2>&1");
  size_t nl = text.find(path);
  if (nl != std::string::npos) {
    size_t end = text.find('\n', nl);
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  return text;
}

// The section groups without their indices.
std::string groups(const std::string &path) {
  std::string text = run_output("llvm-readelf --section-groups " + q(path) + " 2>&1");
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '[') {
      size_t j = text.find(']', i);
      bool digits = j != std::string::npos;
      for (size_t k = i + 1; digits && k < j; k++)
        digits = text[k] == ' ' || (text[k] >= '0' && text[k] <= '9');
      if (digits) {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void expect_same_views(const std::string &orig, const std::string &copied) {
#ifdef XOL_HAVE_JSON
  json a = readobj(orig), b = readobj(copied);
  ASSERT_FALSE(a.is_null());
  ASSERT_FALSE(b.is_null()) << "llvm-readobj rejects " << copied;
  EXPECT_EQ(header_record(a), header_record(b));
  auto sa = section_records(a), sb = section_records(b);
  // LLVM keeps section names in ".strtab"; the copy has a ".shstrtab".
  sb.erase(".shstrtab");
  EXPECT_EQ(sa, sb);
  std::set<std::string> ssa, ssb;
  EXPECT_EQ(symbol_records(a, &ssa), symbol_records(b, &ssb));
  for (const std::string &s : ssa) EXPECT_TRUE(ssb.count(s)) << "section symbol of " << s;
  for (const std::string &s : ssb) EXPECT_TRUE(sb.count(s)) << "section symbol of missing " << s;
#endif
  EXPECT_EQ(listing("llvm-objdump -r", orig), listing("llvm-objdump -r", copied));
  EXPECT_EQ(listing("llvm-objdump -d --no-show-raw-insn", orig),
            listing("llvm-objdump -d --no-show-raw-insn", copied));
  EXPECT_EQ(groups(orig), groups(copied));
}

class ElfCopyObjects : public ::testing::TestWithParam<Machine> {};

// Objects with every kind of symbol, COMDAT groups, SHF_LINK_ORDER
// sections, TLS, commons, merged strings and debugging information
// (plain and compressed) copy with the same view.
TEST_P(ElfCopyObjects, CopyAgreesWithReadobj) {
  const Machine &m = GetParam();
  struct Variant {
    const char *suffix;
    const char *flags;
  } variants[] = {
      {"plain", "-O1"},
      {"debug", "-O0 -g"},
      {"zdebug", "-O1 -g -gz=zlib"},
      {"patchable", "-O1 -fpatchable-function-entry=2 -ffunction-sections -fdata-sections"},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(std::string(m.name) + " " + v.suffix);
    std::string base = std::string("copy-") + m.name + "-" + v.suffix;
    std::string flags = std::string("--target=") + m.clang_target +
                        " -ffreestanding -fno-exceptions -fno-rtti -fno-addrsig -DWITH_TLS " +
                        v.flags;
    std::string obj = compile(kProgram, base + ".o", flags, "c++");
    ASSERT_FALSE(obj.empty());
    std::string out = temp_path(base + ".copy.o");
    ASSERT_EQ(run_copy(obj, out), 0) << xol_test::read_file(out + ".err");
    expect_same_views(obj, out);
  }
}

// The copy links into a program that behaves like the original's.
TEST_P(ElfCopyObjects, CopyLinksAndRuns) {
  const Machine &m = GetParam();
  std::string base = std::string("link-") + m.name;
  std::string obj = compile(kProgram, base + ".o",
                            std::string("--target=") + m.clang_target +
                                " -O1 -ffreestanding -fno-exceptions -fno-rtti -fno-addrsig",
                            "c++");
  ASSERT_FALSE(obj.empty());
  std::string copied = temp_path(base + ".copy.o");
  ASSERT_EQ(run_copy(obj, copied), 0) << xol_test::read_file(copied + ".err");
  std::string exe_a = temp_path(base + ".orig"), exe_b = temp_path(base + ".copy");
  std::string lld = std::string("ld.lld -static -m ") + m.lld_emulation + " -e _start ";
  ASSERT_EQ(run(lld + q(obj) + " -o " + q(exe_a)), 0);
  ASSERT_EQ(run(lld + q(copied) + " -o " + q(exe_b)), 0);
  // The linked program copied in turn.
  std::string exe_c = temp_path(base + ".exe-copy");
  ASSERT_EQ(run_copy(exe_a, exe_c), 0) << xol_test::read_file(exe_c + ".err");
  run("chmod +x " + q(exe_c));
  if (m.runs) {
    int sa = 0, sb = 0, sc = 0;
    std::string oa = run_output(q(exe_a), &sa), ob = run_output(q(exe_b), &sb);
    std::string oc = run_output(q(exe_c), &sc);
    EXPECT_EQ(oa, "copied program runs\n");
    EXPECT_EQ(oa, ob);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(oa, oc);
    EXPECT_EQ(sa, sc);
  } else {
    EXPECT_EQ(
        run_output("llvm-readelf -lW " + q(exe_a) + " | grep -E '^  [A-Z]' | grep -v GNU_RELRO"),
        run_output("llvm-readelf -lW " + q(exe_c) + " | grep -E '^  [A-Z]' | grep -v GNU_RELRO"));
    // No x32 kernel interface here: the two links must be the same file.
    EXPECT_EQ(xol_test::read_file(exe_a), xol_test::read_file(exe_b));
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, ElfCopyObjects, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine> &i) {
                           std::string n = i.param.name;
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// A copy that fails leaves no output behind.
TEST(ElfCopy, FailedCopyLeavesNoFile) {
  std::string out = temp_path("no-such.copy.o");
  EXPECT_NE(run_copy(temp_path("no-such-input.o"), out), 0);
  EXPECT_FALSE(xol_test::file_exists(out));
}

}  // namespace

namespace {

// Machines without a back end of their own go through the generic ELF
// targets: their relocations keep their types (the "UNKNOWN" howto holds
// the r_info type), REL sections stay REL (ARM, MIPS), the machine code
// stays in the header, and ld.lld makes the same program of the copy.
TEST(ElfCopyGeneric, OtherMachinesCopyAndLinkAlike) {
  const char *source = R"(
int counter = 3;
static int hidden(int x) { return x * counter; }
int callme(int);
int entry(int y) { return hidden(y) + callme(y); }
int callme(int z) { return z + 1; }
void _start(void) { entry(2); for (;;) {} }
)";
  struct Row {
    const char *triple;
    const char *vector;
  } rows[] = {
      {"aarch64-linux-gnu", "elf64-little"},     {"riscv64-linux-gnu", "elf64-little"},
      {"powerpc64-linux-gnu", "elf64-big"},      {"mips-linux-gnu", "elf32-big"},
      {"armv7-linux-gnueabihf", "elf32-little"}, {"riscv32-linux-gnu", "elf32-little"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.triple);
    std::string base = std::string("generic-") + r.triple;
    std::string obj = compile(source, base + ".o",
                              std::string("--target=") + r.triple + " -O1 -fno-addrsig", "c");
    ASSERT_FALSE(obj.empty());
    xol *f = xol_openr(obj.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(xol_check_format(f, xol_format_object));
    EXPECT_STREQ(f->target->name, r.vector);
    xol_close(f);
    std::string out = temp_path(base + ".copy.o");
    ASSERT_EQ(run_copy(obj, out), 0) << xol_test::read_file(out + ".err");
    expect_same_views(obj, out);
    std::string ea = temp_path(base + ".exe"), eb = temp_path(base + ".copy.exe");
    ASSERT_EQ(run("ld.lld -static -e _start " + q(obj) + " -o " + q(ea)), 0);
    ASSERT_EQ(run("ld.lld -static -e _start " + q(out) + " -o " + q(eb)), 0);
    EXPECT_EQ(xol_test::read_file(ea), xol_test::read_file(eb));
  }
}

}  // namespace

namespace {

// 70,000 sections: the copy numbers them with extended numbering
// (e_shnum 0, the count in section header 0), gives the symbols of high
// sections their index in ".symtab_shndx", and agrees with the original.
TEST(ElfCopyLarge, SeventyThousandSections) {
  std::string src;
  for (int i = 0; i < 70000; i++)
    src += ".section .s" + std::to_string(i) + ",\"a\"\nsym" + std::to_string(i) + ": .byte " +
           std::to_string(i & 0xff) + "\n";
  src += ".text\n.globl _start\n_start: ret\n.data\n.quad sym69999\n";
  std::string obj = compile(src, "many.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string out = temp_path("many.copy.o");
  ASSERT_EQ(run_copy(obj, out), 0) << xol_test::read_file(out + ".err");
  std::string h = run_output("llvm-readelf -h -S " + q(out) +
                             " | grep -E 'Number of section headers|symtab_shndx'");
  EXPECT_NE(h.find("Number of section headers:         0 (700"), std::string::npos) << h;
  EXPECT_NE(h.find(".symtab_shndx"), std::string::npos) << h;
  EXPECT_EQ(listing("llvm-objdump -r", obj), listing("llvm-objdump -r", out));
  EXPECT_EQ(listing("llvm-nm", obj), listing("llvm-nm", out));
}

// Removing a member of a COMDAT group takes its word out of the group.
TEST(ElfCopy, GroupLosingAMemberShrinks) {
  const char *source = R"(
.section .text.a,"axG",@progbits,sig,comdat
.globl sig
sig: ret
.section .data.b,"awG",@progbits,sig,comdat
.byte 1
)";
  std::string obj = compile(source, "shrink.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string out = temp_path("shrink.copy.o");
  ASSERT_EQ(run_copy(obj, out, "-R .data.b"), 0) << xol_test::read_file(out + ".err");
  std::string g = groups(out);
  EXPECT_NE(g.find("[sig] contains 1 sections"), std::string::npos) << g;
  EXPECT_NE(g.find(".text.a"), std::string::npos) << g;
  std::string s = run_output("llvm-readelf -S " + q(out) + " | grep ' .group '");
  EXPECT_NE(s.find(" 000008 04 "), std::string::npos) << s;
}

}  // namespace

namespace {

// An archive is copied member by member, with its symbol map.
TEST(ElfCopy, ArchiveMemberByMember) {
  std::string a = compile("int one(void) { return 1; }\n", "ar-one.o", "--target=x86_64-linux-gnu");
  std::string b = compile("int two(void) { return 2; }\nint data = 3;\n", "ar-two.o",
                          "--target=x86_64-linux-gnu");
  ASSERT_FALSE(a.empty() || b.empty());
  std::string lib = temp_path("copy-lib.a"), out = temp_path("copy-lib.copy.a");
  ASSERT_EQ(run("llvm-ar rcs " + q(lib) + " " + q(a) + " " + q(b)), 0);
  ASSERT_EQ(run_copy(lib, out), 0) << xol_test::read_file(out + ".err");
  EXPECT_EQ(run_output("llvm-ar t " + q(lib)), run_output("llvm-ar t " + q(out)));
  EXPECT_EQ(run_output("llvm-nm --print-armap " + q(lib) + " | sed 's/^.*://'"),
            run_output("llvm-nm --print-armap " + q(out) + " | sed 's/^.*://'"));
}

}  // namespace
