// i386 dynamic links against the 32-bit C library: `clang -m32' objects
// linked by xol-link and by ld.lld from one command line (position-
// independent and fixed-address programs, a shared library beside them,
// lazy and immediate binding, objects joined by xol-link -r and linked by
// ld.lld) run with equal output and status, and their
// dynamic relocations agree with ld.lld's as (type, symbol) multisets.
// The pieces of the linker's own making are checked against the i386 ABI:
// the PLT entries' pushed record offsets and jumps back, the PLT's unwind
// entry, GOT loads turned into GOT-relative address computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The 32-bit C library's files, found through clang; empty when one is
// missing.
struct Libc32 {
  std::map<std::string, std::string> files;
  std::string interp;
  std::string missing;

  Libc32() {
    for (const char *name :
         {"crt1.o", "Scrt1.o", "crti.o", "crtn.o", "crtbegin.o", "crtend.o", "crtbeginS.o",
          "crtendS.o", "libc.so.6", "libc_nonshared.a", "ld-linux.so.2"}) {
      std::string path = trim(run_output(std::string("clang -m32 -print-file-name=") + name));
      if (path.empty() || path.find('/') == std::string::npos || !file_exists(path)) {
        missing = name;
        return;
      }
      files[name] = "'" + path + "'";
    }
    // The loader the C library names as its own interpreter.
    std::string headers = run_output("llvm-readelf -l " + files["libc.so.6"]);
    const std::string tag = "Requesting program interpreter: ";
    size_t at = headers.find(tag);
    if (at == std::string::npos) {
      missing = "the C library's interpreter";
      return;
    }
    at += tag.size();
    interp = headers.substr(at, headers.find(']', at) - at);
  }
  const std::string &operator[](const char *name) { return files[name]; }
};

Libc32 &libc32() {
  static Libc32 l;
  return l;
}

// The dynamic relocations of FILE as "TYPE SYMBOL" lines, sorted.  The
// relocation listing of llvm-readobj's JSON style is not JSON, so its
// text form is read.
std::vector<std::string> dynamic_relocs(const std::string &file) {
  std::vector<std::string> out;
  std::istringstream in(run_output("llvm-readobj -r '" + file + "'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string offset, type, symbol;
    words >> offset >> type;
    if (offset.rfind("0x", 0) != 0 || type.rfind("R_386_", 0) != 0) continue;
    words >> symbol;
    out.push_back(type + " " + symbol);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The address and size of section NAME of FILE (0, 0 without one).
std::pair<uint64_t, uint64_t> section_place(const std::string &file, const std::string &name) {
  std::istringstream in(run_output("llvm-readelf -S -W '" + file + "'"));
  for (std::string line; std::getline(in, line);) {
    size_t close = line.find(']');
    if (close == std::string::npos) continue;
    std::istringstream words(line.substr(close + 1));
    std::string n, type, addr, off, size;
    words >> n >> type >> addr >> off >> size;
    if (n == name) return {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)};
  }
  return {0, 0};
}

// The offsets of the records of relocation section NAME of FILE, in order.
std::vector<uint64_t> record_offsets(const std::string &file, const std::string &name) {
  std::vector<uint64_t> out;
  std::istringstream in(run_output("llvm-readobj -r '" + file + "'"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Section (") != std::string::npos) {
      inside = line.find(" " + name + " {") != std::string::npos;
      continue;
    }
    std::istringstream words(line);
    std::string offset;
    words >> offset;
    if (inside && offset.rfind("0x", 0) == 0) out.push_back(std::stoull(offset, nullptr, 16));
  }
  return out;
}

uint32_t le32(const std::string &b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// The i386 PLT of FILE as the ABI lays it out: the first entry pushes the
// second .got.plt word and jumps through the third (absolutely in a
// program at a fixed address, through %ebx otherwise); entry K jumps
// through its slot, pushes the offset of its record in .rel.plt (8 per
// record), jumps back to the first entry, and its slot first holds the
// address of its push; the PLT's unwind entry covers the whole .plt.
void check_plt(const std::string &file, bool pic, const std::string &name) {
  SCOPED_TRACE(name);
  auto [plt, plt_size] = section_place(file, ".plt");
  auto [gotplt, gotplt_size] = section_place(file, ".got.plt");
  ASSERT_NE(plt, 0u);
  ASSERT_EQ(plt_size % 16, 0u);
  std::string code = section_bytes(file, ".plt", name + ".plt");
  std::string slots = section_bytes(file, ".got.plt", name + ".got.plt");
  ASSERT_EQ(code.size(), plt_size);
  ASSERT_EQ(slots.size(), gotplt_size);
  std::vector<uint64_t> records = record_offsets(file, ".rel.plt");
  uint64_t entries = plt_size / 16 - 1;
  // Descriptors' records follow the jump slots.
  ASSERT_GE(records.size(), entries);
  ASSERT_GE(gotplt_size, 12 + 4 * entries);
  EXPECT_EQ(static_cast<uint8_t>(code[0]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(code[1]), pic ? 0xb3 : 0x35);
  EXPECT_EQ(le32(code, 2), pic ? 4 : gotplt + 4);
  EXPECT_EQ(static_cast<uint8_t>(code[7]), pic ? 0xa3 : 0x25);
  EXPECT_EQ(le32(code, 8), pic ? 8 : gotplt + 8);
  for (uint64_t k = 1; k <= entries; k++) {
    SCOPED_TRACE(k);
    uint64_t e = 16 * k, slot = 12 + 4 * (k - 1);
    EXPECT_EQ(static_cast<uint8_t>(code[e + 1]), pic ? 0xa3 : 0x25);
    EXPECT_EQ(le32(code, e + 2), pic ? slot : gotplt + slot);
    EXPECT_EQ(static_cast<uint8_t>(code[e + 6]), 0x68);
    EXPECT_EQ(le32(code, e + 7), 8 * (k - 1));
    EXPECT_EQ(static_cast<uint8_t>(code[e + 11]), 0xe9);
    EXPECT_EQ(static_cast<int32_t>(le32(code, e + 12)), -static_cast<int32_t>(e + 16));
    EXPECT_EQ(le32(slots, slot), plt + e + 6);
    EXPECT_EQ(records[k - 1], gotplt + slot);
  }
  char range[64];
  std::snprintf(range, sizeof range, "pc=%08llx...%08llx", static_cast<unsigned long long>(plt),
                static_cast<unsigned long long>(plt + plt_size));
  std::string frames = run_output("llvm-dwarfdump --eh-frame '" + file + "' 2>&1");
  EXPECT_NE(frames.find(range), std::string::npos) << frames;
  EXPECT_EQ(frames.find("error"), std::string::npos) << frames;
}

const char kLibrary[] = R"(
#include <stdio.h>
int lib_data = 42;
int lib_array[3] = {1, 2, 3};
__thread int lib_tls = 7;
static __thread int lib_local_tls = 9;
static int lib_counter = 10;
__attribute__((visibility("protected"))) int lib_protected(int x) { return x + 100; }
__attribute__((visibility("hidden"))) int lib_hidden(int x) { return x * 3; }
int lib_fn(int x) { return lib_hidden(x) + lib_protected(1) + lib_local_tls++ + lib_counter++; }
int *lib_tls_addr(void) { return &lib_tls; }
int (*lib_fn_ptr(void))(int) { return lib_fn; }
int lib_call(int (*cb)(int), int v) { return cb(v) + 1; }
int (*lib_puts)(const char *) = puts;
const char *lib_names[] = {"alpha", "beta"};
)";

// TLS descriptors are written in assembly: clang makes none for i386.  The
// library reads its own variable through one (no transition); the program
// reads its own (rewritten to local exec) and the library's (rewritten to
// initial exec).
const char kLibraryDesc[] = R"(
  .text
  .globl desc_read
  .type desc_read,@function
desc_read:
  pushl %ebx
  call 1f
1:
  popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
  leal dtv@tlsdesc(%ebx), %eax
  call *dtv@tlscall(%eax)
  movl %gs:(%eax), %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .globl dtv
  .p2align 2
dtv:
  .long 77
)";

const char kProgramDesc[] = R"(
  .text
  .globl desc_main
  .type desc_main,@function
desc_main:
  pushl %ebx
  call 1f
1:
  popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
  leal mtv@tlsdesc(%ebx), %eax
  call *mtv@tlscall(%eax)
  movl %gs:(%eax), %ecx
  leal dtv@tlsdesc(%ebx), %eax
  call *dtv@tlscall(%eax)
  movl %gs:(%eax), %eax
  addl %ecx, %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .p2align 2
mtv:
  .long 1000
)";

const char kProgram[] = R"(
#include <stdio.h>
#include <stdlib.h>
extern int lib_data;
extern int lib_array[3];
extern __thread int lib_tls;
int lib_fn(int);
int *lib_tls_addr(void);
int (*lib_fn_ptr(void))(int);
int lib_call(int (*)(int), int);
extern int (*lib_puts)(const char *);
extern const char *lib_names[];
int desc_read(void);
int desc_main(void);
__attribute__((weak)) extern int missing_fn(void);
__attribute__((weak)) extern int missing_data;
__thread int main_tls = 3;
static __thread int main_local_tls = 4;
static int twice(int x) { return 2 * x; }
static int order(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int main(void) {
  int v[4] = {4, 1, 3, 2};
  qsort(v, 4, sizeof v[0], order);
  printf("%d %d %d %d | %d %d %d\n", v[0], v[1], v[2], v[3], lib_data, lib_array[2], lib_fn(2));
  printf("tls %d %d %d %d\n", lib_tls, *lib_tls_addr(), main_tls, main_local_tls);
  printf("eq %d %d %d\n", &lib_tls == lib_tls_addr(), lib_fn_ptr() == lib_fn, lib_puts == puts);
  printf("weak %d %d\n", missing_fn == 0, &missing_data == 0);
  printf("call %d %s %s\n", lib_call(twice, 5), lib_names[0], lib_names[1]);
  printf("desc %d %d\n", desc_read(), desc_main());
  fputs("stdout\n", stdout);
  lib_tls++;
  main_tls += lib_array[0];
  main_local_tls++;
  return (lib_data + lib_tls + main_tls + main_local_tls) & 0xff;
}
)";

const char kExpected[] =
    "1 2 3 4 | 42 3 126\ntls 7 7 3 4\neq 1 1 1\nweak 1 1\ncall 11 alpha beta\ndesc 77 1077\n"
    "stdout\n"
    "status=59\n";

struct Mode {
  const char *name;
  const char *cflags;  // the program's objects
  bool pie;
  const char *ldflags;  // more linker flags
  const char *env;      // the run's environment
  // Records of ours that stand for others of ld.lld's: an access
  // rewritten to initial exec from the general-dynamic or descriptor form
  // reads the negative thread-pointer offset (R_386_TLS_TPOFF32,
  // subtracted), where ld.lld uses the positive one (R_386_TLS_TPOFF,
  // added).
  std::vector<std::pair<std::string, std::string>> instead;
};

const std::pair<std::string, std::string> kDescIe = {"R_386_TLS_TPOFF32 dtv",
                                                     "R_386_TLS_TPOFF dtv"};
const std::pair<std::string, std::string> kGdIe = {"R_386_TLS_TPOFF32 lib_tls",
                                                   "R_386_TLS_TPOFF lib_tls"};

const Mode kModes[] = {
    {"pie", "-fPIE", true, "", "", {kDescIe}},
    {"pie-from-pic", "-fPIC", true, "", "", {kDescIe, kGdIe}},
    {"pie-now", "-fPIE", true, "-z now", "", {kDescIe}},
    {"fixed-copy", "-fno-pic", false, "", "", {kDescIe}},
    {"fixed-bind-now-env", "-fno-pic", false, "", "LD_BIND_NOW=1", {kDescIe}},
    {"fixed-lazy", "-fno-pic", false, "-z lazy --eh-frame-hdr", "", {kDescIe}},
    {"fixed-from-pic", "-fPIC", false, "", "", {kDescIe, kGdIe}},
};

// The program's link line after the linker's name and flags.
std::string program_line(const Mode &m, const std::string &obj, const std::string &desc,
                         const std::string &lib, const std::string &out) {
  Libc32 &c = libc32();
  std::string start = m.pie ? c["Scrt1.o"] : c["crt1.o"];
  std::string begin = m.pie ? c["crtbeginS.o"] : c["crtbegin.o"];
  std::string end = m.pie ? c["crtendS.o"] : c["crtend.o"];
  return std::string(m.pie ? "-pie " : "") + m.ldflags + " --dynamic-linker " + c.interp + " " +
         start + " " + c["crti.o"] + " " + begin + " '" + obj + "' '" + desc + "' '" + lib + "' " +
         c["libc.so.6"] + " " + c["libc_nonshared.a"] + " " + c["ld-linux.so.2"] + " " + end + " " +
         c["crtn.o"] + " -o '" + out + "'";
}

bool link_both(const std::string &line_xol, const std::string &line_lld) {
  int ours = 0, theirs = 0;
  std::string err =
      run_output(build_program("xol-link") + " -m elf_i386 " + line_xol + " 2>&1", &ours);
  EXPECT_EQ(ours, 0) << err;
  std::string lerr = run_output("ld.lld -m elf_i386 " + line_lld + " 2>&1", &theirs);
  EXPECT_EQ(theirs, 0) << lerr;
  return ours == 0 && theirs == 0;
}

class I386Dynamic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libc32().missing.empty())
      GTEST_SKIP() << "the 32-bit C library is not installed (" << libc32().missing
                   << " not found)";
  }
};

// Each mode: the library linked by each linker (named as the program's
// NEEDED entry), the program linked by each against its own library; both
// run alike, and each output's dynamic relocations are ld.lld's.
TEST_F(I386Dynamic, ProgramsAndLibraryRunAsLldsDo) {
  std::string lib_o = compile(kLibrary, "i386dyn-lib.o", "-m32 -fPIC -O1");
  std::string lib_desc = compile(kLibraryDesc, "i386dyn-libdesc.o", "-m32", "assembler");
  std::string prog_desc = compile(kProgramDesc, "i386dyn-desc.o", "-m32", "assembler");
  ASSERT_FALSE(lib_o.empty() || lib_desc.empty() || prog_desc.empty());
  Libc32 &c = libc32();
  std::string lib_xol = temp_path("xol/libi386dyn.so"), lib_lld = temp_path("lld/libi386dyn.so");
  ASSERT_EQ(run("mkdir -p '" + temp_path("xol") + "' '" + temp_path("lld") + "'"), 0);
  auto lib_line = [&](const std::string &out) {
    return "-shared -soname libi386dyn.so '" + lib_o + "' '" + lib_desc + "' " + c["libc.so.6"] +
           " " + c["ld-linux.so.2"] + " -o '" + out + "'";
  };
  ASSERT_TRUE(link_both(lib_line(lib_xol), lib_line(lib_lld)));
  EXPECT_EQ(dynamic_relocs(lib_xol), dynamic_relocs(lib_lld));
  check_plt(lib_xol, true, "library");
  for (const std::string &r : dynamic_relocs(lib_xol)) EXPECT_NE(r.rfind("R_386_NONE", 0), 0u);

  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    std::string obj = compile(kProgram, std::string("i386dyn-") + m.name + ".o",
                              std::string("-m32 -O1 ") + m.cflags);
    ASSERT_FALSE(obj.empty());
    std::string ours = temp_path(std::string("xol/") + m.name);
    std::string theirs = temp_path(std::string("lld/") + m.name);
    ASSERT_TRUE(link_both(program_line(m, obj, prog_desc, lib_xol, ours),
                          program_line(m, obj, prog_desc, lib_lld, theirs)));
    std::string a = run_output("cd '" + temp_path("lld") + "' && " + m.env +
                               " LD_LIBRARY_PATH=. '" + theirs + "' 2>&1; echo \"status=$?\"");
    std::string b = run_output("cd '" + temp_path("xol") + "' && " + m.env +
                               " LD_LIBRARY_PATH=. '" + ours + "' 2>&1; echo \"status=$?\"");
    EXPECT_EQ(a, kExpected);
    EXPECT_EQ(b, a);
    std::vector<std::string> mine = dynamic_relocs(ours), lld = dynamic_relocs(theirs);
    for (const std::string &r : mine) EXPECT_NE(r.rfind("R_386_NONE", 0), 0u);
    for (const auto &[mine_type, lld_type] : m.instead) {
      auto it = std::find(mine.begin(), mine.end(), mine_type);
      ASSERT_NE(it, mine.end()) << mine_type;
      *it = lld_type;
    }
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, lld);
    check_plt(ours, m.pie, m.name);

    // The program's objects joined by xol-link -r and linked by ld.lld run
    // alike: the moved in-place addends and kept relocations are sound.
    std::string joined = temp_path(std::string("joined-") + m.name + ".o");
    int status = 0;
    std::string err = run_output(build_program("xol-link") + " -m elf_i386 -r '" + obj + "' '" +
                                     prog_desc + "' -o '" + joined + "' 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << err;
    std::string relinked = temp_path(std::string("lld/relinked-") + m.name);
    std::string line = program_line(m, joined, prog_desc, lib_lld, relinked);
    // The descriptor object is already inside the joined one.
    line.replace(line.find("'" + prog_desc + "'"), prog_desc.size() + 2, "");
    ASSERT_EQ(run("ld.lld -m elf_i386 " + line), 0);
    EXPECT_EQ(run_output("cd '" + temp_path("lld") + "' && " + m.env + " LD_LIBRARY_PATH=. '" +
                         relinked + "' 2>&1; echo \"status=$?\""),
              kExpected);
  }
}

}  // namespace

namespace {

// A shared-library link of the assembly SOURCE by xol-link, with LIBS after
// it; the exit status and what it wrote.
int link_shared(const std::string &source, const std::string &name, const std::string &libs,
                std::string *out, std::string *err) {
  std::string obj = compile(source, name + ".o", "-m32", "assembler");
  if (obj.empty()) return -1;
  *out = temp_path(name + ".so");
  int status = 0;
  *err = run_output(build_program("xol-link") + " -m elf_i386 -shared '" + obj + "' " + libs +
                        " -o '" + *out + "' 2>&1",
                    &status);
  return status;
}

// What a shared library cannot hold is refused with a message naming the
// input, section and symbol, and no output is left; fields cut by the
// section's end are refused before anything is written near them.
TEST(I386DynamicRefusals, MessagesAndNoOutput) {
  std::string lib_obj =
      compile("  .data\n  .globl libsym\nlibsym: .long 1\n", "refuse-lib.o", "-m32", "assembler");
  ASSERT_FALSE(lib_obj.empty());
  std::string lib = temp_path("librefuse.so");
  ASSERT_EQ(run("ld.lld -m elf_i386 -shared '" + lib_obj + "' -o '" + lib + "'"), 0);
  struct Case {
    const char *name;
    const char *source;
    const char *message;
  } cases[] = {
      {"gotoff-undefined", "  .text\nf:\n  leal libsym@GOTOFF(%ebx), %eax\n",
       "relocation R_386_GOTOFF against undefined symbol `libsym' can not be used when making a "
       "shared object"},
      {"gotoff-protected",
       "  .text\n  .globl pf\n  .protected pf\n  .type pf,@function\npf:\n"
       "  leal pf@GOTOFF(%ebx), %eax\n  ret\n",
       "relocation R_386_GOTOFF against protected function `pf' can not be used when making a "
       "shared object"},
      {"le-unloaded",
       "  .section .tbss,\"awT\",@nobits\n  .globl tv\ntv: .zero 4\n"
       "  .section .notloaded,\"\",@progbits\n  .long tv@ntpoff\n",
       "(.notloaded+0x0): relocation R_386_TLS_LE against `tv' needs a dynamic relocation"},
      {"ifunc-unloaded",
       "  .text\n  .type ifn,@gnu_indirect_function\n  .globl ifn\nifn: ret\n"
       "  .section .notloaded,\"\",@progbits\n  .long ifn\n",
       "(.notloaded+0x0): STT_GNU_IFUNC reference without a PLT entry against symbol `ifn'"},
      {"field-cut", "  .data\n  .globl sym\nsym: .byte 1, 2\n  .reloc 0, R_386_32, sym\n",
       "(.data+0x0): reloc against `sym': error 2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    int status =
        link_shared(c.source, std::string("refuse-") + c.name, "'" + lib + "'", &out, &err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(file_exists(out));
  }
}

// GOT loads (R_386_GOT32X) of a symbol the library defines and binds
// locally become GOT-relative address computations; an absolute symbol's
// load stays (its GOT word holds the value, with no relative relocation),
// and so does a preemptible symbol's (GLOB_DAT).  A load without a base
// register (it addresses the GOT word absolutely) and a GOT load whose
// opcode would lie before the section are left as they are.
TEST(I386DynamicGotLoads, LocalLoadsBecomeAddressComputations) {
  const char kSource[] = R"(
  .text
  .globl f
f:
  movl hs@GOT(%ebx), %eax
  movl abs@GOT(%ebx), %ecx
  movl ext@GOT(%ebx), %edx
  movl labs@GOT(%ebx), %esi
  movl hs@GOT, %edi
  ret
  .section .text.cut,"ax",@progbits
  .reloc 0, R_386_GOT32X, hs
  .long 0
  .data
  .globl hs
  .hidden hs
hs: .long 5
  .globl ext
ext: .long 6
  .globl abs
  .hidden abs
  .set abs, 0x1234
  .set labs, 0x4321
)";
  std::string out, err;
  ASSERT_EQ(link_shared(kSource, "gotloads", "", &out, &err), 0) << err;
  std::string text =
      run_output("llvm-objdump -d --no-show-raw-insn --no-leading-addr '" + out + "'");
  size_t at = text.find("<f>:");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream body(text.substr(at));
  std::vector<std::string> ops;
  for (std::string line; std::getline(body, line) && ops.size() < 6;) {
    std::istringstream words(line);
    std::string op;
    if (words >> op && op != "<f>:") ops.push_back(op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"leal", "movl", "movl", "movl", "movl", "retl"}))
      << text;
  // The GOT holds both absolute values, the preemptible symbol's word and
  // the word of the cut load (relative to the load address).
  std::string got = section_bytes(out, ".got", "gotloads.got");
  ASSERT_EQ(got.size(), 16u);
  std::vector<uint32_t> words;
  for (uint64_t i = 0; i < got.size(); i += 4) words.push_back(le32(got, i));
  EXPECT_EQ(std::count(words.begin(), words.end(), 0x1234u), 1);
  EXPECT_EQ(std::count(words.begin(), words.end(), 0x4321u), 1);
  EXPECT_EQ(dynamic_relocs(out),
            (std::vector<std::string>{"R_386_GLOB_DAT ext", "R_386_RELATIVE -"}));
}

}  // namespace

namespace {

// A VxWorks program at a fixed address gives its loader the PLT's
// absolute addresses as R_386_32 records in .rel.plt.unloaded: the first
// entry's two .got.plt addresses against `_GLOBAL_OFFSET_TABLE_', then per
// entry its slot address in .plt against `_GLOBAL_OFFSET_TABLE_' and the
// slot against `_PROCEDURE_LINKAGE_TABLE_'; the first entry is padded with
// 0x90.
TEST(I386VxWorks, UnloadedPltRecordsPairTheLinkageSymbols) {
  std::string lib_o = compile("  .text\n  .globl libf\nlibf: ret\n  .globl libg\nlibg: ret\n",
                              "vx-lib.o", "-m32", "assembler");
  std::string obj = compile(
      "  .text\n  .globl _start\n_start:\n  call libf@PLT\n"
      "  call libg@PLT\n  ret\n",
      "vx-main.o", "-m32", "assembler");
  ASSERT_FALSE(lib_o.empty() || obj.empty());
  std::string lib = temp_path("libvx.so"), out = temp_path("vx.out");
  ASSERT_EQ(run("ld.lld -m elf_i386 -shared '" + lib_o + "' -o '" + lib + "'"), 0);
  int status = 0;
  std::string err = run_output(build_program("xol-link") + " -m elf_i386_vxworks '" + obj + "' '" +
                                   lib + "' -o '" + out + "' 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << err;
  auto [plt, plt_size] = section_place(out, ".plt");
  auto [gotplt, gotplt_size] = section_place(out, ".got.plt");
  ASSERT_EQ(plt_size, 48u);
  std::vector<std::string> expect;
  char line[96];
  auto add = [&](uint64_t at, const char *sym) {
    std::snprintf(line, sizeof line, "0x%llX R_386_32 %s", static_cast<unsigned long long>(at),
                  sym);
    expect.push_back(line);
  };
  add(plt + 2, "_GLOBAL_OFFSET_TABLE_");
  add(plt + 8, "_GLOBAL_OFFSET_TABLE_");
  for (uint64_t k = 1; k <= 2; k++) {
    add(plt + 16 * k + 2, "_GLOBAL_OFFSET_TABLE_");
    add(gotplt + 12 + 4 * (k - 1), "_PROCEDURE_LINKAGE_TABLE_");
  }
  std::vector<std::string> got;
  std::istringstream in(run_output("llvm-readobj -r '" + out + "'"));
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    if (l.find("Section (") != std::string::npos) {
      inside = l.find(".rel.plt.unloaded") != std::string::npos;
      continue;
    }
    size_t at = l.find("0x");
    if (inside && at != std::string::npos) got.push_back(trim(l.substr(at)));
  }
  EXPECT_EQ(got, expect);
  std::string code = section_bytes(out, ".plt", "vx.plt");
  ASSERT_EQ(code.size(), 48u);
  for (int i = 12; i < 16; i++) EXPECT_EQ(static_cast<uint8_t>(code[i]), 0x90) << i;
}

}  // namespace

namespace {

// A static program's indirect functions, global and local: each gets an
// .iplt entry that jumps through its .igot.plt slot, the slot holds the
// resolver's address for the R_386_IRELATIVE record that names it, and the
// records are as many as ld.lld's.
TEST(I386StaticIfunc, IrelativeSlotsHoldTheirResolvers) {
  const char kSource[] = R"(
static int impl(int x) { return x + 40; }
static int (*resolve(void))(int) { return impl; }
int ifn(int) __attribute__((ifunc("resolve")));
static int limpl(void) { return 2; }
static int (*lresolve(void))(void) { return limpl; }
static int lfn(void) __attribute__((ifunc("lresolve")));
int (*ptr)(int) = ifn;
int use(void) { return ifn(1) + lfn() + ptr(0); }
void _start(void) { __asm__ volatile("int $0x80" :: "a"(1), "b"(use())); }
)";
  std::string obj = compile(kSource, "i386-ifunc.o", "-m32 -fno-pic -O1");
  ASSERT_FALSE(obj.empty());
  std::string ours = temp_path("i386-ifunc.xol"), lld = temp_path("i386-ifunc.lld");
  ASSERT_TRUE(link_both("-static -e _start '" + obj + "' -o '" + ours + "'",
                        "-static -e _start '" + obj + "' -o '" + lld + "'"));
  std::vector<std::string> mine = dynamic_relocs(ours), theirs = dynamic_relocs(lld);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(mine, (std::vector<std::string>{"R_386_IRELATIVE -", "R_386_IRELATIVE -"}));
  std::map<std::string, uint64_t> syms;
  std::istringstream nm(run_output("llvm-nm '" + ours + "'"));
  for (std::string line; std::getline(nm, line);) {
    std::istringstream words(line);
    std::string value, kind, name;
    if (words >> value >> kind >> name) syms[name] = std::stoull(value, nullptr, 16);
  }
  ASSERT_TRUE(syms.count("resolve") && syms.count("lresolve"));
  auto [igot, igot_size] = section_place(ours, ".igot.plt");
  auto [iplt, iplt_size] = section_place(ours, ".iplt");
  ASSERT_EQ(igot_size, 8u);
  ASSERT_EQ(iplt_size, 32u);
  std::string slots = section_bytes(ours, ".igot.plt", "i386-ifunc.igot");
  std::string code = section_bytes(ours, ".iplt", "i386-ifunc.iplt");
  ASSERT_EQ(slots.size(), 8u);
  ASSERT_EQ(code.size(), 32u);
  std::vector<uint64_t> resolvers;
  for (uint64_t at : record_offsets(ours, ".rel.iplt")) {
    ASSERT_GE(at, igot);
    ASSERT_LT(at - igot, 8u);
    resolvers.push_back(le32(slots, at - igot));
  }
  std::sort(resolvers.begin(), resolvers.end());
  std::vector<uint64_t> expect = {syms["resolve"], syms["lresolve"]};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(resolvers, expect);
  for (uint64_t k = 0; k < 2; k++) {
    EXPECT_EQ(static_cast<uint8_t>(code[16 * k]), 0xff);
    EXPECT_EQ(static_cast<uint8_t>(code[16 * k + 1]), 0x25);
    EXPECT_EQ(le32(code, 16 * k + 2), igot + 4 * k);
  }
  // The program's data pointer is the function's canonical .iplt entry.
  ASSERT_TRUE(syms.count("ptr"));
  auto [data, data_size] = section_place(ours, ".data");
  std::string words = section_bytes(ours, ".data", "i386-ifunc.data");
  ASSERT_GE(syms["ptr"], data);
  ASSERT_LE(syms["ptr"] - data + 4, words.size());
  uint32_t target = le32(words, syms["ptr"] - data);
  EXPECT_TRUE(target == iplt || target == iplt + 16) << std::hex << target;
}

// A static program that applies its own R_386_IRELATIVE records, walking
// them between __rel_iplt_start and __rel_iplt_end as a C library's start
// code does, calls its indirect functions directly and through a pointer
// and exits with their sum, as the ld.lld-linked one does.
TEST(I386StaticIfunc, ProgramApplyingItsRecordsRunsAsLld) {
  const char kSource[] = R"(
typedef struct { unsigned offset, info; } rel;
extern const rel __rel_iplt_start[] __attribute__((visibility("hidden")));
extern const rel __rel_iplt_end[] __attribute__((visibility("hidden")));
static int impl(int x) { return x + 40; }
static int (*resolve(void))(int) { return impl; }
int ifn(int) __attribute__((ifunc("resolve")));
static int limpl(void) { return 2; }
static int (*lresolve(void))(void) { return limpl; }
static int lfn(void) __attribute__((ifunc("lresolve")));
int (*ptr)(int) = ifn;
void _start(void) {
  for (const rel *r = __rel_iplt_start; r < __rel_iplt_end; r++) {
    unsigned *slot = (unsigned *)r->offset;
    *slot = ((unsigned (*)(void))*slot)();
  }
  int sum = ifn(1) + lfn() + ptr(0) + (ptr == ifn);
  __asm__ volatile("int $0x80" :: "a"(1), "b"(sum));
}
)";
  std::string obj = compile(kSource, "i386-ifunc-run.o", "-m32 -fno-pic -O1");
  ASSERT_FALSE(obj.empty());
  std::string ours = temp_path("i386-ifunc-run.xol"), lld = temp_path("i386-ifunc-run.lld");
  ASSERT_TRUE(link_both("-static -e _start '" + obj + "' -o '" + ours + "'",
                        "-static -e _start '" + obj + "' -o '" + lld + "'"));
  std::string a = run_output("'" + lld + "'; echo \"status=$?\"");
  std::string b = run_output("'" + ours + "'; echo \"status=$?\"");
  EXPECT_EQ(a, "status=84\n");
  EXPECT_EQ(b, a);
}

}  // namespace
