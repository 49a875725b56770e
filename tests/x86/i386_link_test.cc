// i386 programs linked by xol-link and by ld.lld from one command line:
// static programs with their own _start and `int $0x80' system calls run
// with equal output and status (calls, data pointers, jump tables, merged
// strings whose addends live in the relocated fields), and the TLS access
// sequences of an executable come out rewritten to local exec as ld.lld
// rewrites them (compared as code: without a C library nothing sets up
// the thread pointer).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/testutil.h"

namespace {

using namespace xol_test;

const char kProgram[] = R"(
static void sys_write(int fd, const void *b, unsigned long n) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(4), "b"(fd), "c"(b), "d"(n) : "memory");
}
static void sys_exit(int c) {
  __asm__ volatile("int $0x80" ::"a"(1), "b"(c));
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
  sys_write(1, "done\n" + 2, 3);
  *counter_ptr += 1;
  sys_exit((sum + counter) & 0xff);
}
)";

// Both linkers' outputs of OBJ; false after failing the test.
bool link_both(const std::string &obj, const std::string &name, std::string *lld,
               std::string *xol) {
  *lld = temp_path(name + ".lld");
  *xol = temp_path(name + ".xol");
  const std::string flags = "-m elf_i386 -static -e _start '" + obj + "' -o ";
  EXPECT_EQ(run("ld.lld " + flags + "'" + *lld + "'"), 0);
  int status = 0;
  std::string err =
      run_output(build_program("xol-link") + " " + flags + "'" + *xol + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << err;
  return status == 0;
}

std::string run_program(const std::string &exe) {
  return run_output("'" + exe + "'; echo \"status=$?\"");
}

TEST(I386LinkRun, StaticOwnStartAgreesWithLld) {
  for (const char *cflags : {"-fno-pic -O1", "-fno-pic -O0", "-fno-pic -O2"}) {
    SCOPED_TRACE(cflags);
    std::string obj = compile(kProgram, "i386-own-start.o",
                              std::string("-m32 -ffreestanding -fno-stack-protector ") + cflags);
    ASSERT_FALSE(obj.empty());
    std::string lld, xol;
    ASSERT_TRUE(link_both(obj, "i386-own-start", &lld, &xol));
    std::string a = run_program(lld), b = run_program(xol);
    EXPECT_EQ(b, a);
    EXPECT_NE(a.find("five\nne\nstatus=235"), std::string::npos) << a;
  }
}

// The instructions of _start, without addresses and raw bytes.
std::string start_code(const std::string &exe) {
  std::string dis = run_output("llvm-objdump -d --no-show-raw-insn '" + exe + "'");
  std::istringstream in(
      dis.substr(dis.find("<_start>:") == std::string::npos ? dis.size() : dis.find("<_start>:")));
  std::string line, out;
  std::getline(in, line);
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) out += line.substr(tab + 1) + "\n";
  }
  return out;
}

TEST(I386LinkRun, TlsSequencesRelaxedAsLldDoes) {
  // The forms both linkers rewrite alike (ld.lld knows no R_386_TLS_IE_32,
  // turns an add of a GOTIE word into lea and rewrites only the SIB form of
  // a general-dynamic lea).
  const char asm_source[] = R"(
	.text
	.globl _start
	.type _start,@function
_start:
	movl %gs:0, %eax
	movl x@ntpoff(%eax), %eax
	movl %gs:0, %eax
	subl $y@tpoff, %eax
	movl x@indntpoff, %eax
	movl y@indntpoff, %ecx
	addl x@indntpoff, %edx
	movl x@gotntpoff(%ebx), %ecx
	leal x@tlsgd(,%ebx,1), %eax
	call ___tls_get_addr@PLT
	leal z@tlsldm(%ebx), %eax
	call ___tls_get_addr@PLT
	leal z@dtpoff(%eax), %edx
	leal y@tlsdesc(%ebx), %eax
	call *y@tlscall(%eax)
	movl $1, %eax
	movl $0, %ebx
	int $0x80
	.section .tbss,"awT",@nobits
	.globl x
	.p2align 2
x:	.zero 4
y:	.zero 8
z:	.zero 4
)";
  std::string obj = compile(asm_source, "i386-tls.o", "-m32", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string lld, xol;
  ASSERT_TRUE(link_both(obj, "i386-tls", &lld, &xol));
  std::string a = start_code(lld);
  EXPECT_NE(a.find("leal\t-12, %eax"), std::string::npos) << a;
  EXPECT_EQ(start_code(xol), a);
}

TEST(I386LinkRun, BrokenTlsSequenceFailsTheLink) {
  // An initial-exec load whose opcode is no mov or add.
  const char asm_source[] = R"(
	.text
	.globl _start
_start:
	.byte 0x89, 0x0d
	.long x@indntpoff
	.section .tbss,"awT",@nobits
	.globl x
x:	.zero 4
)";
  std::string obj = compile(asm_source, "i386-tls-bad.o", "-m32", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string out = temp_path("i386-tls-bad.xol");
  int status = 0;
  std::string err = run_output(
      build_program("xol-link") + " -m elf_i386 -static '" + obj + "' -o '" + out + "' 2>&1",
      &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("TLS transition from R_386_TLS_IE to R_386_TLS_LE_32 against `x'"),
            std::string::npos)
      << err;
  EXPECT_FALSE(file_exists(out));
}

}  // namespace
