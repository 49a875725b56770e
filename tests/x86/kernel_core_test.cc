// A real x86-64 core, read by the back end's note readers, against
// llvm-readelf -n.  The program has its own _start: it loads known values
// into the general registers and executes ud2, so the kernel writes a core
// for SIGILL whose status note holds those values.  The note's bytes as
// llvm-readelf -n prints them give the pid, the signal and the registers;
// the library's core accessors and its ".reg" and ".reg/PID" sections
// must agree with them, and the registers must be the program's.
#include <gtest/gtest.h>

#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// Why the kernel's cores cannot be found here, or "" when they can: the
// pattern must name a plain file of the working directory.
std::string cores_unavailable() {
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  if (pattern.empty()) return "no /proc/sys/kernel/core_pattern";
  if (pattern[0] == '|') return "cores are piped to " + pattern;
  if (pattern.find('/') != std::string::npos || pattern.find('%') != std::string::npos)
    return "core_pattern '" + pattern + "' does not name a plain file in the working directory";
  return "";
}

uint64_t le(const std::string &b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); i++)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// The description bytes of the first note of TYPE_TEXT that llvm-readelf -n
// prints for FILE.
std::string readelf_note(const std::string &file, const std::string &type_text) {
  std::string text = run_output("llvm-readelf -n '" + file + "'");
  size_t at = text.find(type_text);
  if (at == std::string::npos) return "";
  const std::string tag = "description data:";
  at = text.find(tag, at);
  if (at == std::string::npos) return "";
  std::istringstream hex(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));
  std::string bytes;
  for (std::string h; hex >> h;) bytes.push_back(static_cast<char>(std::stoul(h, nullptr, 16)));
  return bytes;
}

TEST(KernelCore, StatusNoteAgreesWithReadelf) {
  std::string why = cores_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char kProgram[] = R"(
  .globl _start
_start:
  movabs $0x1515151515151515, %r15
  movabs $0x1414141414141414, %r14
  movabs $0x1313131313131313, %r13
  movabs $0x1212121212121212, %r12
  movabs $0x0b0b0b0b0b0b0b0b, %rbx
  movabs $0x0a0a0a0a0a0a0a0a, %rax
  movabs $0x0d0d0d0d0d0d0d0d, %rdx
  .globl fault
fault:
  ud2
)";
  std::string obj = compile(kProgram, "core-regs.o", "", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string dir = temp_path("core-regs.d"), exe = temp_path("core-regs");
  ASSERT_EQ(run("ld.lld -static '" + obj + "' -o '" + exe + "'"), 0);
  run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  run("( (ulimit -c unlimited; cd '" + dir + "' && exec '" + exe + "') ) >/dev/null 2>&1");
  std::string core = run_output("ls '" + dir + "' | grep '^core' | head -1");
  while (!core.empty() && core.back() == '\n') core.pop_back();
  if (core.empty()) GTEST_SKIP() << "the kernel wrote no core";
  core = dir + "/" + core;

  // The kernel's status note as llvm-readelf -n shows it: the signal at
  // 12, the pid at 32 and the registers (user_regs_struct) from 112.
  std::string status = readelf_note(core, "NT_PRSTATUS");
  ASSERT_EQ(status.size(), 336u);
  const int signal = static_cast<int>(le(status, 12, 2));
  const int pid = static_cast<int>(le(status, 32, 4));
  const std::string regs = status.substr(112, 216);
  EXPECT_EQ(signal, 4);  // SIGILL

  xol *abfd = xol_openr(core.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_core));
  EXPECT_STREQ(abfd->target->name, "elf64-x86-64");
  EXPECT_EQ(xol_core_file_pid(abfd), pid);
  EXPECT_EQ(xol_core_file_failing_signal(abfd), signal);
  for (std::string name : {std::string(".reg"), ".reg/" + std::to_string(pid)}) {
    SCOPED_TRACE(name);
    xol_section *s = xol_get_section_by_name(abfd, name.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->size, regs.size());
    std::string bytes(regs.size(), '\0');
    ASSERT_TRUE(xol_get_section_contents(abfd, s, bytes.data(), 0, bytes.size()));
    EXPECT_TRUE(bytes == regs);
  }
  xol_close(abfd);

  // The registers are the program's: r15, r14, r13, r12, rbx, rax, rdx by
  // their slots, and rip at the ud2.
  struct Slot {
    size_t offset;
    uint64_t value;
  } const slots[] = {{0, 0x1515151515151515},  {8, 0x1414141414141414},  {16, 0x1313131313131313},
                     {24, 0x1212121212121212}, {40, 0x0b0b0b0b0b0b0b0b}, {80, 0x0a0a0a0a0a0a0a0a},
                     {96, 0x0d0d0d0d0d0d0d0d}};
  for (const Slot &s : slots) EXPECT_EQ(le(regs, s.offset, 8), s.value) << s.offset;
  std::string nm = run_output("llvm-nm '" + exe + "' | grep ' fault$'");
  EXPECT_EQ(le(regs, 128, 8), std::stoull(nm.substr(0, nm.find(' ')), nullptr, 16));
}

}  // namespace
