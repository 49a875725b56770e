// Programs linked by xol-link and by ld.lld from one command line run with
// equal output and status: static programs with their own _start (calls,
// data pointers, jump tables, read-only strings), compiled position
// dependent and independent.  The x86-64 variants link the same program:
// FreeBSD differs from the plain link only in the OS/ABI byte, L1OM and
// K1OM only in e_machine.  A static program's GOT loads and a
// position-independent program calling the C library run the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

const char kProgram[] = R"(
static long sys_write(int fd, const void *b, unsigned long n) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(1), "D"(fd), "S"(b), "d"(n) : "rcx", "r11", "memory");
  return r;
}
static void sys_exit(int c) {
  __asm__ volatile("syscall" ::"a"(60), "D"(c));
  __builtin_unreachable();
}
int counter = 3;
int *counter_ptr = &counter;
static const char *const words[] = {"zero\n", "one\n", "two\n", "three\n", "four\n", "five\n"};
__attribute__((noinline)) int pick(int i) {
  switch (i) {
    case 0: return 11; case 1: return 22; case 2: return 33;
    case 3: return 44; case 4: return 55; case 5: return 66;
  }
  return 0;
}
__attribute__((noinline)) unsigned long length(const char *s) {
  unsigned long n = 0;
  while (s[n]) n++;
  return n;
}
void _start(void) {
  int sum = 0;
  for (int i = 0; i < 6; i++) {
    sys_write(1, words[i], length(words[i]));
    sum += pick(i);
  }
  *counter_ptr += 1;
  sys_exit((sum + counter) & 0xff);
}
)";

struct RunResult {
  int status;
  std::string out;
};

RunResult run_program(const std::string &exe) {
  int status = 0;
  std::string out = run_output("'" + exe + "'; echo \"status=$?\"", &status);
  return {status, out};
}

class LinkRun : public ::testing::Test {
 protected:
  // Links OBJ with FLAGS by both linkers; false (with SKIP set) when
  // xol-link cannot make an ELF executable yet.
  bool link_both(const std::string &obj, const std::string &flags, const std::string &name) {
    lld_ = temp_path(name + ".lld");
    xol_ = temp_path(name + ".xol");
    EXPECT_EQ(run("ld.lld " + flags + " '" + obj + "' -o '" + lld_ + "'"), 0);
    int status = 0;
    std::string err = run_output(
        build_program("xol-link") + " " + flags + " '" + obj + "' -o '" + xol_ + "' 2>&1", &status);
    if (status != 0 && err.find("Invalid operation") != std::string::npos) {
      skip_ = "xol-link makes no ELF executables before the ELF final link";
      return false;
    }
    EXPECT_EQ(status, 0) << err;
    return status == 0;
  }
  std::string lld_, xol_, skip_;
};

TEST_F(LinkRun, StaticOwnStartAgreesWithLld) {
  for (const char *cflags : {"-fno-pic -O1", "-fPIE -O1", "-fno-pic -O0", "-fPIE -O2"}) {
    SCOPED_TRACE(cflags);
    std::string obj = compile(kProgram, "own-start.o",
                              std::string(cflags) + " -ffreestanding -fno-stack-protector");
    ASSERT_FALSE(obj.empty());
    if (!link_both(obj, "-m elf_x86_64 -static -e _start", "own-start")) GTEST_SKIP() << skip_;
    RunResult a = run_program(lld_), b = run_program(xol_);
    EXPECT_EQ(b.out, a.out);
    EXPECT_NE(a.out.find("five\nstatus=235"), std::string::npos) << a.out;
  }
}

// A static program that loads globals through the GOT: the link sizes the
// GOT even without dynamic sections; the loads are relaxed where the
// relocation allows it and read real GOT entries where it does not.
TEST_F(LinkRun, StaticGotLoadsAgreeWithLld) {
  const char kGot[] = R"(
int value = 40, other = 2;
void _start(void) {
  int a, b;
  __asm__ volatile("movq value@GOTPCREL(%%rip), %%rax; movl (%%rax), %0" : "=r"(a)::"rax");
  __asm__ volatile("movq other@GOTPCREL(%%rip), %%rcx; movl (%%rcx), %0" : "=r"(b)::"rcx");
  __asm__ volatile("syscall" ::"a"(60), "D"(a + b));
  __builtin_unreachable();
}
)";
  for (const char *cflags : {"-fno-pic -O1", "-fPIE -O1 -Wa,-mrelax-relocations=no"}) {
    SCOPED_TRACE(cflags);
    std::string obj = compile(kGot, "static-got.o", std::string(cflags) + " -ffreestanding");
    ASSERT_FALSE(obj.empty());
    if (!link_both(obj, "-m elf_x86_64 -static -e _start", "static-got")) GTEST_SKIP() << skip_;
    RunResult a = run_program(lld_), b = run_program(xol_);
    EXPECT_EQ(b.out, a.out);
    EXPECT_NE(a.out.find("status=42"), std::string::npos) << a.out;
  }
}

TEST_F(LinkRun, VariantsDifferOnlyInTheirIdentity) {
  std::string obj =
      compile(kProgram, "variants.o", "-fno-pic -O1 -ffreestanding -fno-stack-protector");
  ASSERT_FALSE(obj.empty());
  if (!link_both(obj, "-m elf_x86_64 -static -e _start", "plain")) GTEST_SKIP() << skip_;
  std::string plain = read_file(xol_);
  struct Variant {
    const char *emulation;
    size_t offset;  // the byte that differs
    unsigned char value;
  };
  for (const Variant &v : {Variant{"elf_x86_64_fbsd", 7, 9}, Variant{"elf_l1om", 18, 180},
                           Variant{"elf_k1om", 18, 181}}) {
    SCOPED_TRACE(v.emulation);
    std::string out = temp_path(std::string("variant-") + v.emulation);
    // The L1OM and K1OM links take objects of their own machine (an
    // x86-64 object's relocations are not theirs to scan): the same object
    // with the machine's e_machine.
    std::string input = obj;
    if (v.offset == 18) {
      std::string image = read_file(obj);
      ASSERT_GT(image.size(), 19u);
      image[18] = static_cast<char>(v.value);
      image[19] = 0;
      input = temp_path(std::string("variants-") + v.emulation + ".o");
      write_file(input, image);
    }
    ASSERT_EQ(run(build_program("xol-link") + " -m " + v.emulation + " -static -e _start '" +
                  input + "' -o '" + out + "'"),
              0);
    std::string bytes = read_file(out);
    ASSERT_EQ(bytes.size(), plain.size());
    EXPECT_EQ(static_cast<unsigned char>(bytes[v.offset]), v.value);
    std::string expect = plain;
    expect[v.offset] = static_cast<char>(v.value);
    EXPECT_TRUE(bytes == expect);
  }
  // The FreeBSD program runs as the plain one does.
  RunResult a = run_program(xol_), b = run_program(temp_path("variant-elf_x86_64_fbsd"));
  EXPECT_EQ(b.out, a.out);
}

// A position-independent C program, linked by xol-link from the C
// runtime's start files and by clang through ld.lld, runs with the same
// output and status under the interpreter ld.lld's program names.
void pie_agrees_with_lld(const char *source, const std::string &name, const std::string &expect) {
  std::string obj = compile(source, name + ".o", "-fPIE -O1");
  ASSERT_FALSE(obj.empty());
  std::string lld = temp_path(name + ".lld"), ours = temp_path(name + ".xol");
  ASSERT_EQ(run("clang -fuse-ld=lld -fintegrated-as -pie '" + obj + "' -o '" + lld + "'"), 0);
  int status = 0;
  std::string headers = run_output("llvm-readelf -l '" + lld + "'", &status);
  const std::string tag = "Requesting program interpreter: ";
  size_t at = headers.find(tag);
  ASSERT_NE(at, std::string::npos) << headers;
  at += tag.size();
  std::string interp = headers.substr(at, headers.find(']', at) - at);
  auto file = [](const char *name) {
    int st = 0;
    std::string path = run_output(std::string("clang -print-file-name=") + name, &st);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return "'" + path + "'";
  };
  // The C library as its linker script names it: the library, its static
  // part, and the interpreter as needed (the C library's references into
  // it resolve there; the program itself needs it only if it uses it).
  std::string inputs = file("Scrt1.o") + " " + file("crti.o") + " " + file("crtbeginS.o") + " '" +
                       obj + "' " + file("libc.so.6") + " " + file("libc_nonshared.a") +
                       " --as-needed " + interp + " --no-as-needed " + file("crtendS.o") + " " +
                       file("crtn.o");
  std::string err =
      run_output(build_program("xol-link") + " -m elf_x86_64 -pie --eh-frame-hdr -dynamic-linker " +
                     interp + " " + inputs + " -o '" + ours + "' 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(run_output("llvm-readelf -h -l '" + ours + "'", &status).find(tag + interp + "]"),
            std::string::npos);
  RunResult a = run_program(lld), b = run_program(ours);
  EXPECT_EQ(a.out, expect);
  EXPECT_EQ(b.out, a.out);
  // The loader finds the start-up and exit functions through the same
  // tags, and both programs need the same libraries.
  auto tags = [&](const std::string &file) {
    std::string found;
    std::string table = run_output("llvm-readelf -d '" + file + "'", &status);
    for (const char *tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(INIT_ARRAYSZ)", "(FINI_ARRAY)",
                            "(FINI_ARRAYSZ)", "(PREINIT_ARRAY)"})
      if (table.find(tag) != std::string::npos) found += std::string(tag) + " ";
    for (size_t at = table.find("Shared library: "); at != std::string::npos;
         at = table.find("Shared library: ", at + 1))
      found += table.substr(at, table.find('\n', at) - at) + " ";
    return found;
  };
  EXPECT_EQ(tags(ours), tags(lld));
  // The frame-header table is there, in ld.lld's encodings, and reads
  // cleanly (it lists the PLT's FDE too, which ld.lld does not make).
  auto table = [&](const std::string &file) {
    std::string unwind = run_output("llvm-readelf --unwind '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << unwind;
    std::string found;
    for (const char *field : {"fde_count_enc: ", "table_enc: "}) {
      size_t at = unwind.find(field);
      if (at != std::string::npos) found += unwind.substr(at, unwind.find('\n', at) - at) + " ";
    }
    return found;
  };
  EXPECT_EQ(table(ours), table(lld));
}

TEST(LinkRunDynamic, PieHelloAgreesWithLld) {
  pie_agrees_with_lld("#include <stdio.h>\nint main(void) { puts(\"hello\"); return 3; }\n",
                      "pie-hello", "hello\nstatus=3\n");
}

// Start-up and exit functions: a constructor and a destructor of the
// program's own, beside the C runtime's _init and _fini.
TEST(LinkRunDynamic, PieStartAndExitFunctionsAgreeWithLld) {
  const char kStartExit[] = R"(
#include <stdio.h>
static int started;
__attribute__((constructor)) static void start(void) { started = 6; }
__attribute__((destructor)) static void stop(void) { puts("stopped"); }
int main(void) { printf("%d\n", started); return started; }
)";
  pie_agrees_with_lld(kStartExit, "pie-start-exit", "6\nstopped\nstatus=6\n");
}

// Absolute addresses in writable data (a data pointer, a function pointer,
// an .init_array entry) are only known once the loader has placed the
// program: each needs a relative dynamic relocation.
TEST(LinkRunDynamic, PieDataPointersAgreeWithLld) {
  const char kPointers[] = R"(
#include <stdio.h>
static int table[4] = {10, 20, 30, 40};
int *ptr = &table[2];
static int twice(int x) { return 2 * x; }
int (*fn)(int) = twice;
static int started;
__attribute__((constructor)) static void start(void) { started = 5; }
int main(void) { printf("%d %d %d\n", *ptr, fn(*ptr), started); return *ptr + started; }
)";
  pie_agrees_with_lld(kPointers, "pie-pointers", "30 60 5\nstatus=35\n");
}

// A hidden symbol reached through its GOT entry by an instruction that
// cannot become an address computation (a compare with memory) keeps the
// entry: in a PIE it needs a relative dynamic relocation.
TEST(LinkRunDynamic, PieGotEntryOfHiddenSymbolAgreesWithLld) {
  const char kHidden[] = R"(
#include <stdio.h>
__attribute__((visibility("hidden"))) int table[3] = {7, 8, 9};
int main(void) {
  int same = 0;
  int *p;
  __asm__("movq table@GOTPCREL(%%rip), %0" : "=r"(p));
  __asm__("cmpq table@GOTPCREL(%%rip), %1\n\tsete %b0" : "+r"(same) : "r"(p));
  printf("%d %d\n", same, p[1]);
  return p[2];
}
)";
  pie_agrees_with_lld(kHidden, "pie-hidden-got", "1 8\nstatus=9\n");
}

// Addresses of the C library's own data and functions held in a PIE's
// data: the loader fills them through dynamic relocations that name the
// symbols.
TEST(LinkRunDynamic, PieLibraryAddressesAgreeWithLld) {
  const char kLibraryPointers[] = R"(
#include <stdio.h>
#include <stdlib.h>
FILE **out = &stdout;
int (*say)(const char *) = puts;
void *(*const get)(size_t) = malloc;
int main(void) {
  fprintf(*out, "%d\n", say("library") > 0);
  free(get(16));
  return 4;
}
)";
  pie_agrees_with_lld(kLibraryPointers, "pie-library-pointers", "library\n1\nstatus=4\n");
}

// A program using a library of its own directory finds it through the
// search path it records: DT_RUNPATH by default, DT_RPATH with
// --disable-new-dtags, as ld.lld records them from the same options.
TEST(LinkRunDynamic, PieLibrarySearchPathAgreesWithLld) {
  std::string lib_obj = compile("int twice(int x) { return 2 * x; }\n", "rpath-lib.o", "-fPIC");
  ASSERT_FALSE(lib_obj.empty());
  std::string dir = temp_path("rpath-dir");
  ASSERT_EQ(run("mkdir -p '" + dir + "' && ld.lld -shared -soname librpath.so '" + lib_obj +
                "' -o '" + dir + "/librpath.so'"),
            0);
  std::string obj = compile(
      "#include <stdio.h>\nint twice(int);\nint main(void) { printf(\"%d\\n\", twice(21)); "
      "return 0; }\n",
      "rpath-main.o", "-fPIE");
  ASSERT_FALSE(obj.empty());
  auto file = [](const char *name) {
    int st = 0;
    std::string path = run_output(std::string("clang -print-file-name=") + name, &st);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return "'" + path + "'";
  };
  const std::string interp = "/lib64/ld-linux-x86-64.so.2";
  std::string inputs = file("Scrt1.o") + " " + file("crti.o") + " " + file("crtbeginS.o") + " '" +
                       obj + "' '" + dir + "/librpath.so' " + file("libc.so.6") + " " +
                       file("libc_nonshared.a") + " --as-needed " + interp + " --no-as-needed " +
                       file("crtendS.o") + " " + file("crtn.o");
  for (const char *options : {"-rpath", "--disable-new-dtags -rpath", "--rpath="}) {
    SCOPED_TRACE(options);
    std::string common = std::string(" -m elf_x86_64 -pie -dynamic-linker ") + interp + " " +
                         options + (options[std::strlen(options) - 1] == '=' ? "" : " ") + "'" +
                         dir + "' " + inputs + " -o ";
    std::string lld = temp_path("rpath.lld"), ours = temp_path("rpath.xol");
    ASSERT_EQ(run("ld.lld" + common + "'" + lld + "'"), 0);
    int status = 0;
    std::string err =
        run_output(build_program("xol-link") + common + "'" + ours + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << err;
    auto search = [&](const std::string &f) {
      std::string table = run_output("llvm-readelf -d '" + f + "'", &status);
      size_t at = table.find("Library r");
      return at == std::string::npos ? std::string() : table.substr(at, table.find('\n', at) - at);
    };
    EXPECT_NE(search(lld), "");
    EXPECT_EQ(search(ours), search(lld));
    RunResult a = run_program(lld), b = run_program(ours);
    EXPECT_EQ(a.out, "42\nstatus=0\n");
    EXPECT_EQ(b.out, a.out);
  }
}

}  // namespace
