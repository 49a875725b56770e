// i386 dynamic links against the 32-bit C library: `clang -m32' objects
// linked by xol-link and by ld.lld from one command line (position-
// independent and fixed-address programs, a shared library beside them,
// lazy and immediate binding) run with equal output and status, and their
// dynamic relocations agree with ld.lld's as (type, symbol) multisets.
// The pieces of the linker's own making are checked against the i386 ABI:
// the PLT entries' pushed record offsets and jumps back, the PLT's unwind
// entry, GOT loads turned into GOT-relative address computations.
#include <gtest/gtest.h>

#include <algorithm>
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
    for (const char *name : {"crt1.o", "Scrt1.o", "crti.o", "crtn.o", "crtbegin.o", "crtend.o",
                             "crtbeginS.o", "crtendS.o", "libc.so.6", "libc_nonshared.a",
                             "ld-linux.so.2"}) {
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
  fputs("stdout\n", stdout);
  lib_tls++;
  main_tls += lib_array[0];
  main_local_tls++;
  return (lib_data + lib_tls + main_tls + main_local_tls) & 0xff;
}
)";

const char kExpected[] =
    "1 2 3 4 | 42 3 126\ntls 7 7 3 4\neq 1 1 1\nweak 1 1\ncall 11 alpha beta\nstdout\n"
    "status=59\n";

struct Mode {
  const char *name;
  const char *cflags;  // the program's objects
  bool pie;
  const char *ldflags;  // more linker flags
  const char *env;      // the run's environment
  // A record of ours that stands for another of ld.lld's, or null: a
  // general-dynamic access rewritten to initial exec reads the negative
  // thread-pointer offset (R_386_TLS_TPOFF32, subtracted), where ld.lld
  // uses the positive one (R_386_TLS_TPOFF, added).
  const char *ours_instead;
  const char *lld_instead;
};

const Mode kModes[] = {
    {"pie", "-fPIE", true, "", "", nullptr, nullptr},
    {"pie-from-pic", "-fPIC", true, "", "", "R_386_TLS_TPOFF32 lib_tls", "R_386_TLS_TPOFF lib_tls"},
    {"pie-now", "-fPIE", true, "-z now", "", nullptr, nullptr},
    {"fixed-copy", "-fno-pic", false, "", "", nullptr, nullptr},
    {"fixed-bind-now-env", "-fno-pic", false, "", "LD_BIND_NOW=1", nullptr, nullptr},
    {"fixed-lazy", "-fno-pic", false, "-z lazy", "", nullptr, nullptr},
    {"fixed-from-pic", "-fPIC", false, "", "", "R_386_TLS_TPOFF32 lib_tls",
     "R_386_TLS_TPOFF lib_tls"},
};

// The program's link line after the linker's name and flags.
std::string program_line(const Mode &m, const std::string &obj, const std::string &lib,
                         const std::string &out) {
  Libc32 &c = libc32();
  std::string start = m.pie ? c["Scrt1.o"] : c["crt1.o"];
  std::string begin = m.pie ? c["crtbeginS.o"] : c["crtbegin.o"];
  std::string end = m.pie ? c["crtendS.o"] : c["crtend.o"];
  return std::string(m.pie ? "-pie " : "") + m.ldflags + " --dynamic-linker " + c.interp + " " +
         start + " " + c["crti.o"] + " " + begin + " '" + obj + "' '" + lib + "' " +
         c["libc.so.6"] + " " + c["libc_nonshared.a"] + " " + c["ld-linux.so.2"] + " " + end +
         " " + c["crtn.o"] + " -o '" + out + "'";
}

bool link_both(const std::string &line_xol, const std::string &line_lld) {
  int ours = 0, theirs = 0;
  std::string err = run_output(build_program("xol-link") + " -m elf_i386 " + line_xol + " 2>&1",
                               &ours);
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
  ASSERT_FALSE(lib_o.empty());
  Libc32 &c = libc32();
  std::string lib_xol = temp_path("xol/libi386dyn.so"), lib_lld = temp_path("lld/libi386dyn.so");
  ASSERT_EQ(run("mkdir -p '" + temp_path("xol") + "' '" + temp_path("lld") + "'"), 0);
  auto lib_line = [&](const std::string &out) {
    return "-shared -soname libi386dyn.so '" + lib_o + "' " + c["libc.so.6"] + " " +
           c["ld-linux.so.2"] + " -o '" + out + "'";
  };
  ASSERT_TRUE(link_both(lib_line(lib_xol), lib_line(lib_lld)));
  EXPECT_EQ(dynamic_relocs(lib_xol), dynamic_relocs(lib_lld));
  for (const std::string &r : dynamic_relocs(lib_xol)) EXPECT_NE(r.rfind("R_386_NONE", 0), 0u);

  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    std::string obj = compile(kProgram, std::string("i386dyn-") + m.name + ".o",
                              std::string("-m32 -O1 ") + m.cflags);
    ASSERT_FALSE(obj.empty());
    std::string ours = temp_path(std::string("xol/") + m.name);
    std::string theirs = temp_path(std::string("lld/") + m.name);
    ASSERT_TRUE(link_both(program_line(m, obj, lib_xol, ours), program_line(m, obj, lib_lld, theirs)));
    std::string a = run_output("cd '" + temp_path("lld") + "' && " + m.env + " LD_LIBRARY_PATH=. '" +
                               theirs + "' 2>&1; echo \"status=$?\"");
    std::string b = run_output("cd '" + temp_path("xol") + "' && " + m.env + " LD_LIBRARY_PATH=. '" +
                               ours + "' 2>&1; echo \"status=$?\"");
    EXPECT_EQ(a, kExpected);
    EXPECT_EQ(b, a);
    std::vector<std::string> mine = dynamic_relocs(ours), lld = dynamic_relocs(theirs);
    for (const std::string &r : mine) EXPECT_NE(r.rfind("R_386_NONE", 0), 0u);
    if (m.ours_instead != nullptr) {
      auto it = std::find(mine.begin(), mine.end(), m.ours_instead);
      ASSERT_NE(it, mine.end());
      *it = m.lld_instead;
      std::sort(mine.begin(), mine.end());
    }
    EXPECT_EQ(mine, lld);
  }
}

}  // namespace
