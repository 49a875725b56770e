// Symbols the link itself defines from the layout: __ehdr_start names the
// file header when the first loadable segment maps it.  Static programs
// read their own header through it; each is linked by xol-link and by
// ld.lld, and both must run alike and give the symbol the header's
// address.
#include <gtest/gtest.h>

#include <string>

#include "common/testutil.h"

using namespace xol_test;

namespace {

const char kSys[] =
    "static long sys(long n, long a, long b, long c) {\n"
    "  long r;\n"
    "  __asm__ volatile(\"syscall\" : \"=a\"(r) : \"a\"(n), \"D\"(a), \"S\"(b), \"d\"(c)\n"
    "                   : \"rcx\", \"r11\", \"memory\");\n"
    "  return r;\n"
    "}\n";

// The program writes "ELF" from the magic and exits with e_ident[0] +
// EI_CLASS (0x7f + 2).
const char kBody[] =
    "void _start(void) {\n"
    "  sys(1, 1, (long)__ehdr_start + 1, 3);\n"
    "  sys(60, __ehdr_start[0] + __ehdr_start[4], 0, 0);\n"
    "}\n";

struct Reference {
  const char *name;
  const char *declaration;
};

class EhdrStart : public ::testing::TestWithParam<Reference> {};

// The address of NAME in FILE as llvm-nm prints it, or "".
std::string symbol_address(const std::string &file, const std::string &name) {
  std::string text = run_output("llvm-nm '" + file + "'");
  size_t at = text.find(" " + name + "\n");
  if (at == std::string::npos) return "";
  size_t line = text.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return text.substr(line, text.find(' ', line) - line);
}

std::string header_address(const std::string &file) {
  std::string text = run_output("llvm-readelf -l '" + file + "'");
  size_t load = text.find("  LOAD ");
  if (load == std::string::npos) return "";
  size_t v = text.find("0x", text.find("0x", load) + 2);
  return text.substr(v + 2, text.find(' ', v) - v - 2);
}

TEST_P(EhdrStart, ProgramReadsItsHeaderLikeLld) {
  const Reference &ref = GetParam();
  std::string obj =
      compile(std::string(kSys) + ref.declaration + kBody, std::string("ehdr-") + ref.name + ".o",
              "-O1 -fno-pic -fno-stack-protector");
  ASSERT_FALSE(obj.empty());
  std::string lld = temp_path(std::string("ehdr-") + ref.name + ".lld");
  std::string ours = temp_path(std::string("ehdr-") + ref.name + ".xol");
  ASSERT_EQ(run("ld.lld -O0 '" + obj + "' -o '" + lld + "'"), 0);
  int status = 0;
  std::string err = run_output("'" + build_program("xol-link") + "' -O0 --oformat elf64-x86-64 '" +
                                   obj + "' -o '" + ours + "' 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << err;
  int a = 0, b = 0;
  std::string out_lld = run_output("'" + lld + "'", &a),
              out_ours = run_output("'" + ours + "'", &b);
  EXPECT_EQ(a, 0x81);
  EXPECT_EQ(b, a);
  EXPECT_EQ(out_ours, "ELF");
  EXPECT_EQ(out_ours, out_lld);
  // The first PT_LOAD starts at offset 0: its address is the header's.
  std::string addr = symbol_address(ours, "__ehdr_start");
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(std::stoull(addr, nullptr, 16), std::stoull(header_address(ours), nullptr, 16));
  EXPECT_EQ(run_output("llvm-readelf -a '" + ours + "' 2>&1 >/dev/null"), "") << "readelf warns";
}

INSTANTIATE_TEST_SUITE_P(
    References, EhdrStart,
    ::testing::Values(
        Reference{"hidden",
                  "extern const unsigned char __ehdr_start[] "
                  "__attribute__((visibility(\"hidden\")));\n"},
        Reference{"weak", "extern const unsigned char __ehdr_start[] __attribute__((weak));\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
