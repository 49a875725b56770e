// --emit-relocs keeps the frame section's relocations: each lands on the
// same place of the output ".eh_frame" (counted from the section's start),
// with the same type and addend, as in ld.lld's output, and llvm-readelf
// reads them without a warning.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "common/testutil.h"

using namespace xol_test;

namespace {

// (offset in .eh_frame, type, addend) of every relocation of
// ".rela.eh_frame" in FILE, from llvm-readelf.
std::multiset<std::string> frame_relocs(const std::string &file) {
  std::string sections = run_output("llvm-readelf -S '" + file + "'");
  size_t at = sections.find(" .eh_frame ");
  std::multiset<std::string> out;
  if (at == std::string::npos) return out;
  std::istringstream row(sections.substr(at));
  std::string name, type, address;
  row >> name >> type >> address;
  uint64_t base = std::stoull(address, nullptr, 16);
  std::string text = run_output("llvm-readelf -r '" + file + "'");
  size_t from = text.find("'.rela.eh_frame'");
  if (from == std::string::npos) return out;
  std::istringstream lines(text.substr(from));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream f(line);
    std::string offset, info, rtype, rest;
    f >> offset >> info >> rtype;
    std::getline(f, rest);
    std::string addend = rest.substr(
        rest.find_last_of("+-") == std::string::npos ? rest.size() : rest.find_last_of("+-"));
    std::ostringstream key;
    key << std::hex << (std::stoull(offset, nullptr, 16) - base) << " " << rtype << " " << addend;
    out.insert(key.str());
  }
  return out;
}

TEST(EmitRelocsFrames, FrameRelocationsLandLikeLld) {
  std::string obj = compile(
      "extern \"C\" long sys(long n, long a) {\n"
      "  long r;\n"
      "  __asm__ volatile(\"syscall\" : \"=a\"(r) : \"a\"(n), \"D\"(a) : \"rcx\", \"r11\", "
      "\"memory\");\n"
      "  return r;\n"
      "}\n"
      "int g(int x) { return x * 3; }\n"
      "int f(int x) { return g(x) + 1; }\n"
      "extern \"C\" void _start() { sys(60, f(4)); }\n",
      "frames.o", "-O0 -fno-pic -fno-stack-protector -fno-exceptions", "c++");
  ASSERT_FALSE(obj.empty());
  std::string lld = temp_path("frames.lld"), ours = temp_path("frames.xol");
  ASSERT_EQ(run("ld.lld -O0 --emit-relocs '" + obj + "' -o '" + lld + "'"), 0);
  int status = 0;
  std::string err =
      run_output("'" + build_program("xol-link") + "' -O0 --oformat elf64-x86-64 --emit-relocs '" +
                     obj + "' -o '" + ours + "' 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(run("'" + ours + "'"), run("'" + lld + "'"));
  std::multiset<std::string> want = frame_relocs(lld);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(frame_relocs(ours), want);
  EXPECT_EQ(run_output("llvm-readelf -a '" + ours + "' 2>&1 >/dev/null"), "") << "readelf warns";
}

}  // namespace
