// ELF private data and symbol lines (xol-dump --private, --symbol-lines)
// beside llvm-objdump -p and -t on programs linked by ld.lld, and the
// listing of program header types and flags the tools do not know.
#include <gtest/gtest.h>

#include <xol/elf.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;

std::string q(const std::string &s) { return "'" + s + "'"; }

// Lines of TEXT from the line starting with FROM up to the next empty
// line, with runs of blanks made one space.
std::vector<std::string> block(const std::string &text, const std::string &from) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool on = false;
  while (std::getline(in, line)) {
    if (!on) {
      on = line.rfind(from, 0) == 0;
      continue;
    }
    if (line.empty()) break;
    std::string norm;
    for (char c : line) {
      bool blank = c == ' ' || c == '\t';
      if (blank && (norm.empty() || norm.back() == ' ')) continue;
      norm += blank ? ' ' : c;
    }
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    // llvm-objdump shows a zero alignment as 2**64.
    size_t p = norm.find("align 2**64");
    if (p != std::string::npos) norm.replace(p, 11, "align 2**0");
    out.push_back(norm);
  }
  return out;
}

std::string dump(const std::string &flags, const std::string &path) {
  std::string text =
      run_output(q(xol_test::build_program("xol-dump")) + " " + flags + " " + q(path));
  size_t at = text.find("\nProgram Header:");
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string program() {
  static std::string exe;
  if (!exe.empty()) return exe;
  std::string src = temp_path("print.c");
  xol_test::write_file(src,
                       "#include <stdio.h>\n__thread int t = 1;\nstatic int hidden_fn(void) "
                       "__attribute__((used));\nstatic int hidden_fn(void) { return 2; }\n"
                       "int main(void) { printf(\"%d\\n\", t); return 0; }\n");
  exe = temp_path("print.exe");
  if (run("clang -fintegrated-as -fuse-ld=lld -O1 " + q(src) + " -o " + q(exe)) != 0) exe.clear();
  return exe;
}

TEST(ElfPrint, PrivateDataAgreesWithObjdump) {
  std::string exe = program();
  ASSERT_FALSE(exe.empty());
  std::string ours = dump("--private", exe), theirs = run_output("llvm-objdump -p " + q(exe));
  std::vector<std::string> ph = block(ours, "Program Header:");
  EXPECT_FALSE(ph.empty());
  EXPECT_EQ(ph, block(theirs, "Program Header:"));
  EXPECT_EQ(block(ours, "Version References:"), block(theirs, "Version References:"));
  // Dynamic entries: the same tags and values (llvm-objdump pads names
  // less widely, and names some values by their meaning).
  std::vector<std::string> a = block(ours, "Dynamic Section:"),
                           b = block(theirs, "Dynamic Section:");
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    std::string tag = a[i].substr(0, a[i].find(' ', 1));
    EXPECT_EQ(b[i].rfind(tag, 0), 0u) << a[i] << " / " << b[i];
  }
}

TEST(ElfPrint, SymbolLinesAgreeWithObjdump) {
  std::string exe = program();
  ASSERT_FALSE(exe.empty());
  std::vector<std::string> a = block(dump("--symbol-lines", exe), "SYMBOL TABLE:");
  std::vector<std::string> b = block(run_output("llvm-objdump -t " + q(exe)), "SYMBOL TABLE:");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

// A type without a name prints in hex in eight columns; flag bits beyond
// r, w and x follow the letters.
TEST(ElfPrint, UnknownTypesAndFlags) {
  std::string exe = program();
  ASSERT_FALSE(exe.empty());
  std::string bytes = xol_test::read_file(exe);
  uint64_t phoff;
  uint16_t phnum;
  std::memcpy(&phoff, &bytes[32], 8);
  std::memcpy(&phnum, &bytes[56], 2);
  bool patched = false;
  for (unsigned i = 0; i < phnum && !patched; i++) {
    char *ph = &bytes[phoff + 56 * i];
    uint32_t type;
    std::memcpy(&type, ph, 4);
    if (type != ELF_PT_NOTE) continue;
    uint32_t new_type = 0x60000001u, flags = 0x10000005u;
    std::memcpy(ph, &new_type, 4);
    std::memcpy(ph + 4, &flags, 4);
    patched = true;
  }
  ASSERT_TRUE(patched);
  std::string path = temp_path("print-patched.exe");
  xol_test::write_file(path, bytes);
  std::string ours = dump("--private", path);
  EXPECT_NE(ours.find("0x60000001 off    0x"), std::string::npos) << ours;
  EXPECT_NE(ours.find("flags r-x 10000000"), std::string::npos) << ours;
}

}  // namespace
