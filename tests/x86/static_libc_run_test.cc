// Static programs with the C library, linked by xol-link and by ld.lld from
// one command line (the start files and archives as clang finds them, the
// archives in a group) and run: equal output and exit status, and
// llvm-readelf warns of nothing in ours.  Each program is linked as a
// static program at a fixed place and as a static position-independent one
// (no interpreter; the C library applies its relative relocations itself).
// The programs cover stdio and errno, indirect functions (the C library's
// string functions and one of the program's own), thread-local variables in
// every model the compiler emits and through descriptors, C++ exceptions,
// the large code model with .ldata/.lrodata/.lbss from assembly, and
// garbage collection of the C library's sections.  Large-model TLS, which
// ld.lld refuses, is checked against the rewritten bytes and run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// The path of a start file or library as clang finds it; empty when clang
// knows none (it then echoes the bare name).
std::string runtime_file(const std::string &name) {
  int status = 0;
  std::string path = run_output("clang -print-file-name=" + name, &status);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (status != 0 || path == name || !file_exists(path)) return "";
  return path;
}

struct Outcome {
  std::string out;
  int status = -1;
};

Outcome run_program(const std::string &exe) {
  Outcome r;
  r.out = run_output("'" + exe + "' 2>&1; echo \"status=$?\"", &r.status);
  return r;
}

struct Source {
  const char *name;
  const char *language;  // "c", "c++" or "assembler"
  const char *text;
};

struct Program {
  const char *name;
  std::vector<Source> sources;
  const char *cflags;
  const char *link_flags;
  const char *expect;  // the output ld.lld's program gives
  // Position-dependent code: as a static position-independent program it
  // would need relocations of its code, which both linkers refuse (-z text).
  bool pie = true;
};

const char kHello[] = R"(
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
int main(void) {
  errno = 0;
  long v = strtol("99999999999999999999999", 0, 10);
  printf("hello %d %d\n", errno == ERANGE, v > 0);
  return 3;
}
)";

const char kIfunc[] = R"(
#include <stdio.h>
#include <string.h>
static int add_one(int x) { return x + 1; }
static int add_two(int x) { return x + 2; }
static int (*resolve_add(void))(int) { return strlen("ab") == 2 ? add_two : add_one; }
int add(int) __attribute__((ifunc("resolve_add")));
int (*add_ptr)(int) = add;
int main(void) {
  char buf[32];
  memcpy(buf, "hello world", 12);
  printf("%zu %s %d %d %d\n", strlen(buf), strchr(buf, 'w'), add(40), add_ptr(1), add_ptr == add);
  return add(3);
}
)";

const char kTlsMain[] = R"(
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
extern __thread int shared_tls;
extern int other_get(void);
__thread int local_tls = 7;
static __thread long counter;
__thread char text[64] = "tls-data";
int main(void) {
  errno = 0;
  strtol("99999999999999999999999", 0, 10);
  int e = errno;
  counter += 5;
  shared_tls += 1;
  printf("%d %d %ld %s %d %d\n", e == ERANGE, local_tls, counter, text, shared_tls, other_get());
  return local_tls + shared_tls;
}
)";

const char kTlsOther[] = R"(
__thread int shared_tls = 30;
static __thread int hidden_tls = 4;
int other_get(void) { return shared_tls + hidden_tls++; }
)";

// The sequences -mtls-dialect=gnu2 makes, and a local-dynamic access
// through a descriptor of _TLS_MODULE_BASE_.
const char kTlsDesc[] = R"(
	.text
	.globl	desc_get
	.type	desc_get,@function
desc_get:
	leaq	desc_var@tlsdesc(%rip), %rax
	call	*desc_var@tlscall(%rax)
	movl	%fs:(%rax), %eax
	ret
	.globl	desc_module
	.type	desc_module,@function
desc_module:
	leaq	_TLS_MODULE_BASE_@tlsdesc(%rip), %rax
	call	*_TLS_MODULE_BASE_@tlscall(%rax)
	movl	%fs:desc_static@dtpoff(%rax), %eax
	ret
	.section .tdata,"awT",@progbits
	.globl	desc_var
	.p2align 2
desc_var:
	.long	17
desc_static:
	.long	25
)";

const char kTlsDescMain[] = R"(
#include <stdio.h>
int desc_get(void);
int desc_module(void);
extern __thread int desc_var;
int main(void) {
  desc_var += 1;
  printf("%d %d\n", desc_get(), desc_module());
  return desc_get() + desc_module();
}
)";

const char kExceptions[] = R"(
#include <cstdio>
#include <stdexcept>
#include <string>
struct Guard { const char *n; ~Guard() { std::printf("unwind %s\n", n); } };
static int thrower(int x) {
  Guard g{"thrower"};
  if (x > 2) throw std::runtime_error("too big: " + std::to_string(x));
  return x;
}
int main() {
  int total = 0;
  for (int i = 0; i < 5; i++) {
    try { total += thrower(i); } catch (const std::exception &e) {
      std::printf("caught %s\n", e.what());
      total += 10;
    }
  }
  try { throw 42; } catch (int v) { total += v; }
  std::printf("total %d\n", total);
  return total & 0x7f;
}
)";

const char kLarge[] = R"(
#include <stdio.h>
extern long big_table[4];
extern const char big_text[];
extern long big_zero[1024];
static long local_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static long sum(const long *p, int n) { long s = 0; for (int i = 0; i < n; i++) s += p[i]; return s; }
int main(void) {
  big_zero[1000] = 9;
  printf("%ld %s %ld %ld\n", sum(big_table, 4), big_text, big_zero[1000] + big_zero[3],
         sum(local_data, 8));
  return (int)(sum(big_table, 4) + big_zero[1000]);
}
)";

const char kLargeData[] = R"(
	.section .ldata,"aw",@progbits
	.globl big_table
	.p2align 3
big_table:
	.quad 10, 20, 30, 40
	.section .lrodata,"a",@progbits
	.globl big_text
big_text:
	.asciz "large-read-only"
	.section .lbss,"aw",@nobits
	.globl big_zero
	.p2align 3
big_zero:
	.zero 8192
)";

const std::vector<Program> &programs() {
  static const std::vector<Program> kPrograms = {
      {"hello", {{"hello.c", "c", kHello}}, "-O1 -fPIE", "", "hello 1 1\nstatus=3\n"},
      {"hello-nopic", {{"hello.c", "c", kHello}}, "-O0 -fno-pic", "", "hello 1 1\nstatus=3\n", false},
      {"ifunc", {{"ifunc.c", "c", kIfunc}}, "-O1 -fPIE", "", "11 world 42 3 1\nstatus=5\n"},
      {"tls-pie",
       {{"tls.c", "c", kTlsMain}, {"tls-other.c", "c", kTlsOther}},
       "-O1 -fPIE",
       "",
       "1 7 5 tls-data 31 35\nstatus=38\n"},
      {"tls-pic",
       {{"tls.c", "c", kTlsMain}, {"tls-other.c", "c", kTlsOther}},
       "-O1 -fPIC",
       "",
       "1 7 5 tls-data 31 35\nstatus=38\n"},
      {"tls-nopic",
       {{"tls.c", "c", kTlsMain}, {"tls-other.c", "c", kTlsOther}},
       "-O0 -fno-pic",
       "",
       "1 7 5 tls-data 31 35\nstatus=38\n",
       false},
      {"tls-desc",
       {{"desc.c", "c", kTlsDescMain}, {"desc.s", "assembler", kTlsDesc}},
       "-O1 -fPIE",
       "",
       "18 25\nstatus=43\n"},
      {"exceptions",
       {{"exceptions.cc", "c++", kExceptions}},
       "-O1 -fPIE",
       "",
       "unwind thrower\nunwind thrower\nunwind thrower\nunwind thrower\ncaught too big: 3\n"
       "unwind thrower\ncaught too big: 4\ntotal 65\nstatus=65\n"},
      {"large",
       {{"large.c", "c", kLarge}, {"large-data.s", "assembler", kLargeData}},
       "-O1 -fPIE -mcmodel=large",
       "",
       "100 large-read-only 9 36\nstatus=109\n"},
      {"gc",
       {{"hello.c", "c", kHello}},
       "-O1 -fPIE -ffunction-sections -fdata-sections",
       "--gc-sections",
       "hello 1 1\nstatus=3\n"},
  };
  return kPrograms;
}

enum class Mode { fixed, pie };

class StaticLibcRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *f : {"crt1.o", "rcrt1.o", "crti.o", "crtn.o", "crtbeginT.o", "crtbeginS.o",
                          "crtend.o", "crtendS.o", "libc.a", "libgcc.a", "libgcc_eh.a"}) {
      std::string path = runtime_file(f);
      if (path.empty()) GTEST_SKIP() << "no " << f << " for static links";
      files_[f] = path;
    }
    cxx_library_ = runtime_file("libstdc++.a");
  }

  std::string f(const char *name) { return "'" + files_[name] + "'"; }

  // The one command line both linkers take.
  std::string command_line(Mode mode, const std::string &objects, bool cxx,
                           const std::string &extra) {
    std::string pre = mode == Mode::fixed
                          ? "-static " + f("crt1.o") + " " + f("crti.o") + " " + f("crtbeginT.o")
                          : "-static -pie --no-dynamic-linker -z text " + f("rcrt1.o") + " " +
                                f("crti.o") + " " + f("crtbeginS.o");
    std::string post = mode == Mode::fixed ? f("crtend.o") + " " + f("crtn.o")
                                           : f("crtendS.o") + " " + f("crtn.o");
    std::string libs = "--start-group " + f("libgcc.a") + " " + f("libgcc_eh.a") + " " +
                       f("libc.a") + " --end-group";
    if (cxx) libs = "'" + cxx_library_ + "' " + libs;
    return "-m elf_x86_64 --eh-frame-hdr " + extra + " " + pre + " " + objects + " " + libs + " " +
           post;
  }

  std::map<std::string, std::string> files_;
  std::string cxx_library_;
};

TEST_F(StaticLibcRun, ProgramsRunLikeLldsInEachMode) {
  for (const Program &p : programs()) {
    bool cxx = false;
    for (const Source &s : p.sources) cxx = cxx || std::string(s.language) == "c++";
    if (cxx && cxx_library_.empty()) continue;  // no static C++ library installed
    for (Mode mode : {Mode::fixed, Mode::pie}) {
      const std::string tag = std::string(p.name) + (mode == Mode::fixed ? "-static" : "-pie");
      SCOPED_TRACE(tag);
      std::string objects;
      for (const Source &s : p.sources) {
        std::string obj = compile(s.text, tag + "-" + s.name + ".o", p.cflags, s.language);
        ASSERT_FALSE(obj.empty());
        objects += "'" + obj + "' ";
      }
      std::string args = command_line(mode, objects, cxx, p.link_flags);
      std::string lld = temp_path(tag + ".lld"), ours = temp_path(tag + ".xol");
      int status = 0;
      if (mode == Mode::pie && !p.pie) {
        EXPECT_NE(run("ld.lld " + args + " -o '" + lld + "' 2>/dev/null"), 0);
        std::string err =
            run_output(build_program("xol-link") + " " + args + " -o '" + ours + "' 2>&1", &status);
        EXPECT_NE(status, 0);
        // 64-bit addresses in code would need text relocations; 32-bit
        // ones cannot be relocated at all.
        EXPECT_TRUE(err.find("read-only segment has dynamic relocations") != std::string::npos ||
                    err.find("recompile with -fPIC") != std::string::npos)
            << err;
        EXPECT_FALSE(file_exists(ours));
        continue;
      }
      std::string err = run_output("ld.lld " + args + " -o '" + lld + "' 2>&1", &status);
      ASSERT_EQ(status, 0) << err;
      err = run_output(build_program("xol-link") + " " + args + " -o '" + ours + "' 2>&1", &status);
      ASSERT_EQ(status, 0) << err;
      EXPECT_EQ(err, "");
      Outcome a = run_program(lld), b = run_program(ours);
      EXPECT_EQ(a.out, p.expect);
      EXPECT_EQ(b.out, a.out);
      // llvm-readelf reads every table of ours without a warning.
      std::string warnings =
          run_output("llvm-readelf -a --unwind '" + ours + "' 2>&1 >/dev/null", &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(warnings, "");
      // A static position-independent program has no interpreter; a
      // program at a fixed place finds its indirect-function relocations
      // through the bounds the link defines.
      // A static position-independent program holds the dynamic
      // relocations ld.lld's holds: of each type as many (relative ones
      // for its addresses, indirect ones for its indirect functions).  The
      // collectors keep different sets of the C library's sections.
      if (mode == Mode::pie &&
          std::string(p.link_flags).find("--gc-sections") == std::string::npos) {
        auto types = [](const std::string &file) {
          int st = 0;
          return run_output("llvm-readelf -r '" + file +
                                "' | awk '$3 ~ /^R_X86_64_/ {print $3}' | sort | uniq -c",
                            &st);
        };
        EXPECT_EQ(types(ours), types(lld));
      }
      std::string headers = run_output("llvm-readelf -l -s '" + ours + "'", &status);
      EXPECT_EQ(headers.find("INTERP"), std::string::npos);
      if (mode == Mode::fixed) {
        EXPECT_NE(headers.find("__rela_iplt_start"), std::string::npos);
        EXPECT_NE(headers.find("__rela_iplt_end"), std::string::npos);
      }
    }
  }
}

// Large-model general- and local-dynamic accesses (GOT base in %rbx, the
// call through __tls_get_addr's PLT offset) become local-exec accesses in a
// static program: the 22 bytes from the lea hold the thread-pointer load
// and, for general dynamic, the lea of the variable's offset and a 6-byte
// nop; for local dynamic a 13-byte nop and the thread-pointer load, after
// which the 64-bit dtpoff of the variable is its offset from the thread
// pointer.  ld.lld refuses these sequences, so the expected bytes and
// output stand in for its program.
TEST_F(StaticLibcRun, LargeModelTlsBecomesLocalExec) {
  const char kLargeTls[] = R"(
	.text
	.globl	large_gd
	.type	large_gd,@function
large_gd:
	pushq	%rbx
1:	leaq	1b(%rip), %rbx
	movabsq	$_GLOBAL_OFFSET_TABLE_-1b, %r11
	addq	%r11, %rbx
	leaq	gd_var@tlsgd(%rip), %rdi
	movabsq	$__tls_get_addr@pltoff, %rax
	addq	%rbx, %rax
	call	*%rax
	movl	(%rax), %eax
	popq	%rbx
	ret
	.globl	large_ld
	.type	large_ld,@function
large_ld:
	pushq	%rbx
1:	leaq	1b(%rip), %rbx
	movabsq	$_GLOBAL_OFFSET_TABLE_-1b, %r11
	addq	%r11, %rbx
	leaq	ld_var@tlsld(%rip), %rdi
	movabsq	$__tls_get_addr@pltoff, %rax
	addq	%rbx, %rax
	call	*%rax
	movabsq	$ld_var@dtpoff, %rdx
	movl	(%rax,%rdx), %eax
	popq	%rbx
	ret
	.section .tdata,"awT",@progbits
	.globl	gd_var
	.p2align 4
gd_var:
	.long	1000
ld_var:
	.long	234
)";
  const char kMain[] = R"(
#include <stdio.h>
int large_gd(void);
int large_ld(void);
extern __thread int gd_var;
int main(void) {
  gd_var += 1;
  printf("%d %d\n", large_gd(), large_ld());
  return (large_gd() + large_ld()) & 0xff;
}
)";
  for (Mode mode : {Mode::fixed, Mode::pie}) {
    const std::string tag = mode == Mode::fixed ? "large-tls-static" : "large-tls-pie";
    SCOPED_TRACE(tag);
    std::string tls = compile(kLargeTls, tag + "-tls.o", "", "assembler");
    std::string main_obj = compile(kMain, tag + "-main.o", "-O1 -fPIE");
    ASSERT_FALSE(tls.empty());
    ASSERT_FALSE(main_obj.empty());
    std::string ours = temp_path(tag + ".xol");
    int status = 0;
    std::string err = run_output(build_program("xol-link") + " " +
                                     command_line(mode, "'" + main_obj + "' '" + tls + "'", false,
                                                  "") +
                                     " -o '" + ours + "' 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << err;
    Outcome r = run_program(ours);
    EXPECT_EQ(r.out, "1001 234\nstatus=211\n");

    // The thread pointer's offset of a TLS variable: the block ends at the
    // thread pointer, its size rounded up to its alignment.
    std::string phdrs = run_output("llvm-readelf -l -W '" + ours + "'", &status);
    size_t at = phdrs.find("\n  TLS ");
    ASSERT_NE(at, std::string::npos) << phdrs;
    std::vector<uint64_t> fields;
    {
      const char *p = phdrs.c_str() + at + 7;
      for (int i = 0; i < 5; i++) {
        char *end = nullptr;
        fields.push_back(std::strtoull(p, &end, 16));
        p = end;
      }
      while (*p == ' ' || *p == 'R' || *p == 'W' || *p == 'E') p++;
      fields.push_back(std::strtoull(p, nullptr, 16));
    }
    // offset, vaddr, paddr, filesz, memsz, align; a TLS symbol's value is
    // its offset in the block.
    const uint64_t memsz = fields[4], align = fields[5] ? fields[5] : 1;
    const uint64_t tls_end = (memsz + align - 1) / align * align;
    auto symbol = [&](const std::string &name) {
      std::string line = run_output("llvm-nm '" + ours + "' | grep ' " + name + "$'", &status);
      return std::strtoull(line.c_str(), nullptr, 16);
    };
    const int64_t gd_tpoff = static_cast<int64_t>(symbol("gd_var") - tls_end);
    const int64_t ld_tpoff = static_cast<int64_t>(symbol("ld_var") - tls_end);
    std::string text = section_bytes(ours, ".text", tag + ".text");
    std::string headers = run_output("llvm-readelf -S -W '" + ours + "'", &status);
    size_t t = headers.find(" .text ");
    ASSERT_NE(t, std::string::npos);
    const uint64_t text_addr = std::strtoull(headers.c_str() + headers.find_first_of(
                                                                   "0123456789abcdef",
                                                                   headers.find("PROGBITS", t) + 8),
                                             nullptr, 16);
    auto bytes_at = [&](const std::string &sym, uint64_t skip, size_t n) {
      uint64_t off = symbol(sym) - text_addr + skip;
      return off + n <= text.size() ? text.substr(off, n) : std::string();
    };
    auto le32 = [](int64_t v) {
      std::string s;
      for (int i = 0; i < 4; i++) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)));
      return s;
    };
    auto le64 = [](int64_t v) {
      std::string s;
      for (int i = 0; i < 8; i++) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)));
      return s;
    };
    // push, the 7-byte lea and the 10-byte movabs and 3-byte add of the GOT
    // base come first: the access starts 21 bytes in.
    const std::string gd_expect = std::string("\x64\x48\x8b\x04\x25\0\0\0\0\x48\x8d\x80", 12) +
                                  le32(gd_tpoff) + std::string("\x66\x0f\x1f\x44\0\0", 6);
    EXPECT_EQ(bytes_at("large_gd", 21, 22), gd_expect);
    const std::string ld_expect =
        std::string("\x66\x66\x66\x66\x2e\x0f\x1f\x84\0\0\0\0\0\x64\x48\x8b\x04\x25\0\0\0\0", 22) +
        "\x48\xba" + le64(ld_tpoff);
    EXPECT_EQ(bytes_at("large_ld", 21, 32), ld_expect);
  }
}

}  // namespace
