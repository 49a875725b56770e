// Linked a.out programs run.  Freestanding i386 C programs of several
// files (and archives) are compiled by clang; the ELF objects are linked
// by ld.lld into a static program that runs natively, and converted to
// a.out objects that xol-link links into a QMAGIC program, which the
// tests' loader run-aout runs (no kernel here loads a.out).  Both must
// print the same and exit with the same status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "common/testutil.h"
#include "convert.h"
#include "helpers.h"

namespace {

using aout_test::Handle;

constexpr const char *kFlags =
    "--target=i386-linux-gnu -ffreestanding -fno-pic -fno-stack-protector "
    "-fno-asynchronous-unwind-tables -fno-addrsig -fno-builtin -O1";

// The programs' runtime: the entry, exit and output through int $0x80.
constexpr const char *kRuntime = R"(
int main(void);
static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}
void put(const char *s) {
  long n = 0;
  while (s[n]) n++;
  sys3(4, 1, (long)s, n);
}
void put_num(long v) {
  char buf[16];
  int i = 15;
  int neg = v < 0;
  unsigned long u = neg ? -(unsigned long)v : (unsigned long)v;
  buf[i] = 0;
  do { buf[--i] = (char)('0' + u % 10); u /= 10; } while (u != 0);
  if (neg) buf[--i] = '-';
  put(buf + i);
  put("\n");
}
__attribute__((force_align_arg_pointer, noreturn)) void _start(void) {
  long status = main();
  for (;;) sys3(1, status, 0, 0);
}
)";

struct Source {
  const char *name;
  const char *text;
  bool member;  // goes into the program's archive
};

struct Row {
  const char *name;
  std::vector<Source> sources;
  const char *flags;  // extra compiler flags
};

const Row kRows[] = {
    {"cross-file",
     {{"main",
       R"(void put(const char *); void put_num(long);
extern int add(int, int);
extern int counter;
extern const char *greeting;
extern int *table[];
static int local_value = 5;
static int bump(void) { return ++counter + local_value; }
int main(void) {
  put(greeting); put("\n");
  put_num(add(3, bump()));
  put_num(*table[1]);
  *table[0] += 10;
  put_num(counter);
  return add(counter, 1) & 0x7f;
})",
       false},
      {"lib",
       R"(int counter = 1;
static int other = 2;
const char *greeting = "hello from a.out";
int *table[] = {&counter, &other};
static int scale(int x) { return x * 2; }
int add(int a, int b) { return scale(a) + b; }
)",
       false}},
     ""},
    {"commons",
     {{"main",
       R"(void put_num(long);
int shared;
int block[64];
void fill(int);
int main(void) {
  fill(7);
  long sum = 0;
  for (int i = 0; i < 64; i++) sum += block[i];
  put_num(sum);
  put_num(shared);
  return (int)(sum % 100);
})",
       false},
      {"fill",
       R"(int shared;
int block[64];
void fill(int v) {
  shared = v * 3;
  for (int i = 0; i < 64; i++) block[i] = v + i;
})",
       false}},
     "-fcommon"},
    {"weak",
     {{"main",
       R"(void put(const char *); void put_num(long);
__attribute__((weak)) int level = 1;
__attribute__((weak)) int which(void) { return 10; }
extern __attribute__((weak)) int missing;
extern __attribute__((weak)) int absent(void);
int main(void) {
  put_num(level);
  put_num(which());
  put(&missing ? "missing present\n" : "missing absent\n");
  put(absent ? "absent present\n" : "absent absent\n");
  return level + which();
})",
       false},
      {"strong",
       R"(int level = 4;
int which(void) { return 20; })",
       false}},
     ""},
    {"archive",
     {{"main",
       R"(void put(const char *); void put_num(long);
int square(int);
extern const char *name;
int main(void) {
  put(name); put("\n");
  put_num(square(9));
  return square(3);
})",
       false},
      {"square", "int twice(int); int square(int x) { return twice(x * x) / 2; }", true},
      {"twice", "int twice(int x) { return x + x; }", true},
      {"name", "const char *name = \"named by a member\";", true},
      {"unused", "int unused_fn(void) { return 4; } int twice_other(int x) { return x; }", true}},
     ""},
};

// Whether the kernel lets a process map its first text page at 0x1000.
bool low_pages_allowed(std::string *why) {
  std::ifstream f("/proc/sys/vm/mmap_min_addr");
  unsigned long v = 0;
  if (!(f >> v)) return true;
  if (v <= 0x1000) return true;
  *why = "vm.mmap_min_addr is " + std::to_string(v) + ", above the a.out text page 0x1000";
  return false;
}

// The loader, built once.
const std::string &loader() {
  static std::string path = [] {
    std::string out = xol_test::temp_path("run-aout");
    std::string cmd = std::string("clang --target=i386-linux-gnu -ffreestanding -fno-pic ") +
                      "-fno-stack-protector -nostdlib -static -fuse-ld=lld -fintegrated-as -O1 " +
                      "-o '" + out + "' '" + XOL_SOURCE_DIR + "/tests/aout/run-aout.c' 2>&1";
    int status = 0;
    std::string msg = xol_test::run_output(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << msg;
    return status == 0 ? out : std::string();
  }();
  return path;
}

// An a.out archive of MEMBERS written by the library, with its symbol map.
std::string aout_archive(const std::vector<std::string> &members, const std::string &path) {
  std::vector<xol *> opened;
  for (const std::string &m : members) {
    opened.push_back(xol_openr(m.c_str(), "a.out-i386-linux"));
    EXPECT_NE(opened.back(), nullptr);
  }
  for (size_t i = 0; i + 1 < opened.size(); i++) opened[i]->next_member = opened[i + 1];
  unlink(path.c_str());
  xol *arch = xol_openw(path.c_str(), "a.out-i386-linux");
  EXPECT_TRUE(arch != nullptr && xol_set_format(arch, xol_format_archive));
  arch->has_symbol_map = 1;
  EXPECT_TRUE(xol_set_archive_head(arch, opened[0]));
  EXPECT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
  for (xol *m : opened) xol_close(m);
  return path;
}

TEST(AoutRun, LinkedProgramsRunAsLldsDo) {
  std::string why;
  if (!low_pages_allowed(&why)) GTEST_SKIP() << why;
  ASSERT_FALSE(loader().empty());
  std::string runtime_elf = xol_test::compile(kRuntime, "run-rt.o", kFlags);
  std::string runtime_aout = xol_test::temp_path("run-rt.aout.o");
  aout_convert::convert(runtime_elf, runtime_aout);
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    std::string base = std::string("run-") + row.name;
    std::string elf_objects = " '" + runtime_elf + "'", aout_objects = " '" + runtime_aout + "'";
    std::vector<std::string> elf_members, aout_members;
    for (const Source &s : row.sources) {
      std::string elf = xol_test::compile(s.text, base + "-" + s.name + ".o",
                                          std::string(kFlags) + " " + row.flags);
      ASSERT_FALSE(elf.empty());
      std::string aout = xol_test::temp_path(base + "-" + s.name + ".aout.o");
      aout_convert::convert(elf, aout);
      if (s.member) {
        elf_members.push_back(elf);
        aout_members.push_back(aout);
      } else {
        elf_objects = " '" + elf + "'" + elf_objects;
        aout_objects = " '" + aout + "'" + aout_objects;
      }
    }
    if (!elf_members.empty()) {
      std::string elf_ar = xol_test::temp_path(base + ".a");
      std::string list;
      for (const std::string &m : elf_members) list += " '" + m + "'";
      unlink(elf_ar.c_str());
      ASSERT_EQ(xol_test::run("llvm-ar rcs '" + elf_ar + "'" + list), 0);
      elf_objects += " '" + elf_ar + "'";
      aout_objects +=
          " '" + aout_archive(aout_members, xol_test::temp_path(base + ".aout.a")) + "'";
    }
    std::string elf_exe = xol_test::temp_path(base + ".elf"),
                aout_exe = xol_test::temp_path(base + ".aout");
    ASSERT_EQ(
        xol_test::run("ld.lld -m elf_i386 -static -e _start -o '" + elf_exe + "'" + elf_objects),
        0);
    ASSERT_EQ(xol_test::run(xol_test::build_program("xol-link") + " -o '" + aout_exe + "'" +
                            aout_objects),
              0);
    Handle linked(xol_openr(aout_exe.c_str(), "a.out-i386-linux"));
    ASSERT_TRUE(linked != nullptr && xol_check_format(linked.get(), xol_format_object));
    EXPECT_EQ(aout_data(linked.get())->exec_header->info & 0xffff, unsigned{QMAGIC});
    EXPECT_EQ(access(aout_exe.c_str(), X_OK), 0) << "a program is written executable";

    int want_status = 0, got_status = 0;
    std::string want = xol_test::run_output("'" + elf_exe + "'", &want_status);
    std::string got = xol_test::run_output("'" + loader() + "' '" + aout_exe + "'", &got_status);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got_status, want_status);
  }
}

}  // namespace
