// x32 programs run.  The kernels here load no x32 executables (exec says
// "Exec format error"), so the tests' loader run-x32 (tests/x86/run-x32.c)
// runs them in a forked 64-bit process: segments, stack and thread-local
// block below 4 GiB, the thread pointer set through arch_prctl.  The
// programs have their own _start and make 64-bit system calls.
//
// Each program is linked by xol-link and by ld.lld from one command line
// (-m elf32_x86_64) and both outputs run with the same output and status,
// except where ld.lld 14 cannot make the program:
//  - it rewrites the x32 general-dynamic sequence (48 8d 3d, then the
//    66 66 48 e8 call: 15 bytes) with the 16-byte 64-bit form starting one
//    byte early, so -fPIC code with thread-local data crashes;
//  - it refuses initial-exec loads without REX.W (40 8b 05, 40 03 05: the
//    x32 forms the assembler makes for 32-bit registers).
// Those programs run from xol-link's output alone, against the output the
// position-dependent build of the same program gives.
//
// The Solaris x86-64 variant rounds the static TLS block to 16 bytes: its
// program runs when the block is laid out that way, like the plain link
// does with the block the segment's own alignment gives.
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// The loader, built once as a 64-bit position-independent program (its own
// code stays out of the low addresses the programs are linked at).
const std::string &loader() {
  static std::string path = [] {
    std::string out = temp_path("run-x32");
    std::string cmd = std::string("clang -fuse-ld=lld -fintegrated-as -fPIE -pie -O1 -o '") + out +
                      "' '" + XOL_SOURCE_DIR + "/tests/x86/run-x32.c' 2>&1";
    int status = 0;
    std::string msg = run_output(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << msg;
    return status == 0 ? out : std::string();
  }();
  return path;
}

// Output and status of PROGRAM run by the loader (OPTIONS before it).
std::string run_loaded(const std::string &program, const std::string &options = "") {
  return run_output("'" + loader() + "' " + options + " '" + program + "'; echo \"status=$?\"");
}

// Links OBJ with FLAGS by xol-link into OUT; the link must succeed and
// say nothing.
void xol_link(const std::string &obj, const std::string &flags, const std::string &out) {
  int status = 0;
  std::string err = run_output(
      build_program("xol-link") + " " + flags + " -e _start '" + obj + "' -o '" + out + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
}

const char kProgram[] = R"(
static long sys_write(int fd, const void *b, unsigned long n) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(1L), "D"((long)fd), "S"(b), "d"(n)
                   : "rcx", "r11", "memory");
  return r;
}
static void sys_exit(int c) {
  __asm__ volatile("syscall" ::"a"(60L), "D"((long)c));
  __builtin_unreachable();
}
__thread int counter = 5;
__thread char line[24];
__thread long long wide __attribute__((aligned(16))) = 0x100000001LL;
static __thread int hidden_count;
int global = 7;
int *global_ptr = &global;
static const char *const names[] = {"alpha", "beta", "gamma", "delta"};
__attribute__((noinline)) unsigned put(unsigned at, const char *s) {
  while (*s && at < sizeof line - 1) line[at++] = *s++;
  return at;
}
__attribute__((noinline)) int pick(int i) {
  switch (i) {
    case 0: return 3; case 1: return 5; case 2: return 7; case 3: return 11;
  }
  return 0;
}
void _start(void) {
  int sum = 0;
  for (int i = 0; i < 4; i++) {
    unsigned n = put(0, names[i]);
    line[n++] = ' ';
    line[n++] = (char)('0' + pick(i) % 10);
    line[n++] = '\n';
    sys_write(1, line, n);
    sum += pick(i);
    hidden_count += i;
    counter += 1;
  }
  *global_ptr += (int)(wide >> 32) + (int)wide;
  sys_exit(sum + counter + hidden_count + global);
}
)";

const char kExpected[] = "alpha 3\nbeta 5\ngamma 7\ndelta 1\nstatus=50\n";

TEST(X32Run, OwnStartProgramsAgreeWithLld) {
  ASSERT_FALSE(loader().empty());
  struct Mode {
    const char *cflags;
    bool lld_links_it;
  } const modes[] = {
      {"-fno-pic -O1", true},
      {"-fno-pic -O0", true},
      {"-fPIE -O2", true},
      {"-fPIE -O0", true},
      // General dynamic and local dynamic, rewritten.
      {"-fPIC -O1", false},
      {"-fPIC -O0", false},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.cflags);
    std::string obj = compile(kProgram, "x32-own-start.o",
                              std::string("--target=x86_64-linux-gnux32 -ffreestanding "
                                          "-fno-stack-protector ") +
                                  m.cflags);
    ASSERT_FALSE(obj.empty());
    std::string lld = temp_path("x32-own-start.lld"), ours = temp_path("x32-own-start.xol");
    ASSERT_EQ(run("ld.lld -m elf32_x86_64 -static -e _start '" + obj + "' -o '" + lld + "'"), 0);
    xol_link(obj, "-m elf32_x86_64 -static", ours);
    std::string mine = run_loaded(ours);
    EXPECT_EQ(mine, kExpected);
    if (m.lld_links_it) EXPECT_EQ(mine, run_loaded(lld));
  }
}

// Thread-local data reached through every initial-exec form and local exec:
// with REX.W (both linkers), and in the x32 forms without it (xol-link
// alone); then through descriptors.  The status is the sum of the
// variables read.  The .tbss after
// them is aligned past the end of the loadable segment that holds .tdata,
// which takes no memory there and is no layout fault.
TEST(X32Run, ThreadLocalForms) {
  ASSERT_FALSE(loader().empty());
  const char kData[] = R"(
  .section .tdata,"awT",@progbits
  .p2align 2
first:  .long 1
second: .long 2
third:  .long 4
fourth: .long 8
fifth:  .long 16
  .section .tbss,"awT",@nobits
  .p2align 4
unused: .zero 16
)";
  const char kWide[] = R"(
  .text
  .globl _start
_start:
  movq first@gottpoff(%rip), %rax
  movl %fs:(%rax), %ecx
  movq second@gottpoff(%rip), %r9
  addl %fs:(%r9), %ecx
  movq %fs:0, %rax
  addq third@gottpoff(%rip), %rax
  addl (%rax), %ecx
  movq fourth@gottpoff(%rip), %r10
  addl %fs:(%r10), %ecx
  movl %fs:fifth@tpoff, %edx
  addl %edx, %ecx
  movl $60, %eax
  movl %ecx, %edi
  syscall
)";
  const char kNarrow[] = R"(
  .text
  .globl _start
_start:
  movl %fs:0, %ebx
  movl first@gottpoff(%rip), %eax
  movl (%ebx,%eax), %ecx
  movl second@gottpoff(%rip), %r9d
  addl (%ebx,%r9d), %ecx
  movq third@gottpoff(%rip), %rax
  addl %fs:(%rax), %ecx
  movl %ebx, %eax
  addl fourth@gottpoff(%rip), %eax
  addl (%eax), %ecx
  movl %ebx, %r11d
  addl fifth@gottpoff(%rip), %r11d
  addl (%r11d), %ecx
  movl $60, %eax
  movl %ecx, %edi
  syscall
)";
  // TLS descriptors in their 64-bit form, rewritten to local exec; the
  // status is first + fifth.  (The x32 form, 40 8d 05 and 67 ff 10, is no
  // sequence either linker takes.)
  const char kDescriptors[] = R"(
  .text
  .globl _start
_start:
  leaq first@tlsdesc(%rip), %rax
  call *first@tlscall(%rax)
  movl %fs:(%rax), %ecx
  leaq fifth@tlsdesc(%rip), %rax
  call *fifth@tlscall(%rax)
  addl %fs:(%rax), %ecx
  movl $60, %eax
  movl %ecx, %edi
  syscall
  .globl first
)";
  struct Case {
    const char *name, *code, *status;
    bool lld_links_it;
  } const cases[] = {{"wide", kWide, "status=31\n", true},
                     {"narrow", kNarrow, "status=31\n", false},
                     {"descriptors", kDescriptors, "status=17\n", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string obj = compile(std::string(c.code) + kData, std::string("x32-ie-") + c.name + ".o",
                              "--target=x86_64-linux-gnux32", "assembler");
    ASSERT_FALSE(obj.empty());
    std::string ours = temp_path(std::string("x32-ie-") + c.name + ".xol");
    xol_link(obj, "-m elf32_x86_64 -static", ours);
    EXPECT_EQ(run_loaded(ours), c.status);
    if (!c.lld_links_it) continue;
    std::string lld = temp_path(std::string("x32-ie-") + c.name + ".lld");
    ASSERT_EQ(run("ld.lld -m elf32_x86_64 -static '" + obj + "' -o '" + lld + "'"), 0);
    EXPECT_EQ(run_loaded(lld), c.status);
  }
}

// The Solaris record's static TLS block is rounded to 16 bytes: a 20-byte
// block ends 32 bytes below the thread pointer.  Its program runs with the
// block laid out so, and the plain link's with the segment's alignment.
TEST(X32Run, SolarisTlsAlignsTo16) {
  ASSERT_FALSE(loader().empty());
  const char kTls[] = R"(
  .text
  .globl _start
_start:
  movl %fs:first@tpoff, %ecx
  movq second@gottpoff(%rip), %rax
  addl %fs:(%rax), %ecx
  addl %fs:fifth@tpoff, %ecx
  movl $60, %eax
  movl %ecx, %edi
  syscall
  .section .tdata,"awT",@progbits
  .p2align 2
first:  .long 1
second: .long 2
third:  .long 4
fourth: .long 8
fifth:  .long 16
)";
  std::string obj = compile(kTls, "sol2-tls.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string plain = temp_path("sol2-tls.plain"), sol2 = temp_path("sol2-tls.sol2");
  xol_link(obj, "-m elf_x86_64 -static", plain);
  xol_link(obj, "-m elf_x86_64_sol2 -static", sol2);
  // The first variable's offset from the thread pointer, as disassembled.
  auto first_offset = [](const std::string &exe) {
    std::string d = run_output("llvm-objdump -d --no-show-raw-insn '" + exe + "'");
    size_t at = d.find("movl\t%fs:");
    return at == std::string::npos ? std::string() : d.substr(at, d.find(',', at) - at);
  };
  EXPECT_EQ(first_offset(plain), "movl\t%fs:-20");
  EXPECT_EQ(first_offset(sol2), "movl\t%fs:-32");
  EXPECT_EQ(run_loaded(plain), "status=19\n");
  EXPECT_EQ(run_loaded(sol2, "-t 16"), "status=19\n");
  // ld.lld lays the block out as the plain record does.
  std::string lld = temp_path("sol2-tls.lld");
  ASSERT_EQ(run("ld.lld -static '" + obj + "' -o '" + lld + "'"), 0);
  EXPECT_EQ(first_offset(lld), "movl\t%fs:-20");
  EXPECT_EQ(run_loaded(lld), "status=19\n");
}

}  // namespace
