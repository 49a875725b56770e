// Architecture records: lookup by number and by name, compatibility, the
// accessors and the padding fills.  The x86 no-op fills are checked by
// disassembling them with llvm-objdump.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

TEST(Arch, ScanNames) {
  struct Case {
    const char *string;
    const char *printable;  // null: no record
  } cases[] = {
      {"i386:x86-64", "i386:x86-64"},
      {"i386", "i386"},
      {"I386", "i386"},
      {"x86-64", nullptr},
      {"i386:intel", "i386:intel"},
      {"i386:x86-64:intel", "i386:x86-64:intel"},
      {"i386x86-64", "i386:x86-64"},  // a printable name with its ':' left out
      {"i8086", "i8086"},
      {"l1om", "l1om"},
      {"k1om:intel", "k1om:intel"},
      {"plugin", "plugin"},
      {"i386:", "i386"},
      {"68020", nullptr},  // numeric names never match a record here
      {"arm", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.string);
    const xol_arch_info *info = xol_scan_arch(c.string);
    if (c.printable == nullptr)
      EXPECT_EQ(info, nullptr);
    else {
      // A missing record ends the test here, before the next line would read through a null
      // pointer. The cases after it are then not run.
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info->printable_name, c.printable);
    }
  }
}

TEST(Arch, LookupAndNames) {
  // Machine 0 selects the default record of the architecture, so the answer is plain "i386" and
  // not the first record whose machine number is zero.
  EXPECT_STREQ(xol_lookup_arch(xol_arch_i386, 0)->printable_name, "i386");
  EXPECT_STREQ(xol_lookup_arch(xol_arch_i386, XOL_MACH_X86_64)->printable_name, "i386:x86-64");
  EXPECT_STREQ(
      xol_lookup_arch(xol_arch_i386, XOL_MACH_X64_32 | XOL_MACH_INTEL_SYNTAX)->printable_name,
      "i386:x64-32:intel");
  // A miss gives null, both for the unknown architecture and for a known one with a machine number
  // that no record has.
  EXPECT_EQ(xol_lookup_arch(xol_arch_unknown, 0), nullptr);
  EXPECT_EQ(xol_lookup_arch(xol_arch_i386, 3), nullptr);
  EXPECT_STREQ(xol_printable_arch_mach(xol_arch_k1om, XOL_MACH_K1OM), "k1om");
  // The helpers that return a plain value have a fallback instead of null: the name "UNKNOWN!"
  // here, and one octet per byte below.
  EXPECT_STREQ(xol_printable_arch_mach(xol_arch_obscure, 0), "UNKNOWN!");
  EXPECT_EQ(xol_arch_mach_octets_per_byte(xol_arch_i386, 0), 1u);
  EXPECT_EQ(xol_arch_mach_octets_per_byte(xol_arch_obscure, 0), 1u);

  const char **list = xol_arch_list();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (const char **p = list; *p != nullptr; p++) names.push_back(*p);
  // The caller frees only the array. The names have already been copied into strings, and the
  // order of the copy is what the next check compares.
  std::free(list);
  EXPECT_EQ(names,
            (std::vector<std::string>{"i386", "i386:x86-64", "i386:x64-32", "i8086", "i386:intel",
                                      "i386:x86-64:intel", "i386:x64-32:intel", "l1om",
                                      "l1om:intel", "k1om", "k1om:intel", "plugin"}));
  EXPECT_STREQ(xol_default_arch_struct.printable_name, "unknown");
  EXPECT_EQ(xol_default_arch_struct.section_align_power, 2u);
}

TEST(Arch, Compatibility) {
  const xol_arch_info *x86_64 = xol_lookup_arch(xol_arch_i386, XOL_MACH_X86_64);
  const xol_arch_info *x86_64_intel =
      xol_lookup_arch(xol_arch_i386, XOL_MACH_X86_64 | XOL_MACH_INTEL_SYNTAX);
  const xol_arch_info *x32 = xol_lookup_arch(xol_arch_i386, XOL_MACH_X64_32);
  const xol_arch_info *i386 = xol_lookup_arch(xol_arch_i386, XOL_MACH_I386);
  // The result is the record that serves for both arguments, or null if they cannot be mixed. The
  // two machines here run the same instruction set but differ in address size.
  EXPECT_EQ(x86_64->compatible(x86_64, x32), nullptr);
  // When two records differ only in syntax, the Intel one is returned, although it is the second
  // argument.
  EXPECT_EQ(x86_64->compatible(x86_64, x86_64_intel), x86_64_intel);
  EXPECT_EQ(x86_64->compatible(x86_64, x86_64), x86_64);
  EXPECT_EQ(x86_64->compatible(x86_64, i386), nullptr);  // word sizes differ
  EXPECT_EQ(xol_default_compatible(&xol_l1om_arch, &xol_k1om_arch), nullptr);

  xol *unknown = _xol_new_xol();
  xol *known = _xol_new_xol();
  ASSERT_TRUE(unknown && known);
  // These descriptors have no file behind them, so no recognition fills in a target. It is set by
  // hand because the results below depend on it.
  unknown->target = &xol_elf64_x86_64_vec;
  known->target = &xol_elf64_x86_64_vec;
  ASSERT_TRUE(xol_default_set_arch_mach(known, xol_arch_i386, XOL_MACH_X86_64));
  // With the last argument true an unknown architecture is accepted and the known side's record is
  // returned. With false, the same pair of ELF descriptors gives null.
  EXPECT_EQ(xol_arch_get_compatible(unknown, known, true), x86_64);
  EXPECT_EQ(xol_arch_get_compatible(known, unknown, false), nullptr);
  unknown->target = &binary_vec;
  // The binary target lifts that refusal: the call that just returned null now gives the known
  // record, still with false.
  EXPECT_EQ(xol_arch_get_compatible(known, unknown, false), x86_64);
  xol_set_arch_info(unknown, x32);
  // Once both sides have a record, the flag no longer matters and the ordinary comparison of
  // x86-64 with x64-32 decides.
  EXPECT_EQ(xol_arch_get_compatible(known, unknown, true), nullptr);

  EXPECT_EQ(xol_get_arch(known), xol_arch_i386);
  EXPECT_EQ(xol_get_mach(known), XOL_MACH_X86_64);
  EXPECT_EQ(xol_arch_bits_per_address(known), 64u);
  EXPECT_EQ(xol_arch_bits_per_byte(known), 8u);
  EXPECT_STREQ(xol_printable_name(known), "i386:x86-64");
  EXPECT_EQ(xol_octets_per_byte(known), 1u);
  // A failed set does not keep the old record but falls back to the default one, so the accessor
  // checks on this descriptor have to come first.
  EXPECT_FALSE(xol_default_set_arch_mach(known, xol_arch_i386, 12345));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(xol_get_arch_info(known), &xol_default_arch_struct);
  _xol_delete_xol(unknown);
  _xol_delete_xol(known);
}

// Runs one fill and takes over its heap buffer. The string is built with an explicit count because
// fills contain zero bytes, which would otherwise end it early.
std::string fill_bytes(void *(*fill)(uint64_t, bool, bool), uint64_t count, bool code) {
  auto *p = static_cast<unsigned char *>(fill(count, false, code));
  std::string s(reinterpret_cast<char *>(p), count);
  std::free(p);
  return s;
}

TEST(Arch, FillsByPattern) {
  // 13 bytes are one 10-byte no-op followed by a 3-byte one. The expected string needs its length
  // for the same reason as above: it has embedded zeros.
  EXPECT_EQ(fill_bytes(xol_arch_i386_long_nop_fill, 13, true),
            std::string("\x66\x2e\x0f\x1f\x84\x00\x00\x00\x00\x00\x0f\x1f\x00", 13));
  // The short form has no-ops of at most two bytes: six pairs of 66 90 make 12, and a single 90
  // fills the odd byte.
  EXPECT_EQ(fill_bytes(xol_arch_i386_short_nop_fill, 13, true),
            std::string("\x66\x90\x66\x90\x66\x90\x66\x90\x66\x90\x66\x90\x90", 13));
  // Without the code flag even the x86 fill gives zeros.
  EXPECT_EQ(fill_bytes(xol_arch_i386_long_nop_fill, 13, false), std::string(13, '\0'));
  EXPECT_EQ(fill_bytes(xol_arch_default_fill, 5, true), std::string(5, '\0'));
  EXPECT_EQ(fill_bytes(xol_plugin_arch.fill, 3, true), std::string(3, '\0'));
}

// Every no-op length decodes to exactly one "nop" instruction of that
// length, and a long fill to the expected run of instructions.
TEST(Arch, FillsDisassembleToNops) {
  std::string blob;
  // Lengths 1 to 10 take 55 bytes, so the long fill that follows starts at offset 55 and the blob
  // ends at 78.
  for (unsigned n = 1; n <= 10; n++) blob += fill_bytes(xol_arch_i386_long_nop_fill, n, true);
  blob += fill_bytes(xol_arch_i386_long_nop_fill, 23, true);  // 10 + 10 + 3
  std::string bin = xol_test::temp_path("nops.bin");
  std::string obj = xol_test::temp_path("nops.o");
  xol_test::write_file(bin, blob);
  int status = 0;
  // objcopy wraps the raw bytes in an ELF object. It would put them in .data, which objdump -d
  // skips, hence the new name and the code flag.
  std::string out = xol_test::run_output(
      "llvm-objcopy -I binary -O elf64-x86-64 --rename-section .data=.text,code,alloc,load " + bin +
          " " + obj + " && llvm-objdump -d --no-show-raw-insn " + obj,
      &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<unsigned long> offsets;
  std::istringstream lines(out);
  std::string line;
  // Matches an offset directly followed by a colon, then the mnemonic. Symbol lines have a space
  // after the address and so do not match.
  const std::regex instruction(R"(^\s*([0-9a-f]+):\s+(\S+))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, instruction)) continue;
    // A prefix test, since the longer forms are printed with a size suffix, as in nopw or nopl.
    EXPECT_EQ(m[2].str().rfind("nop", 0), 0u) << "not a nop: " << line;
    offsets.push_back(std::stoul(m[1].str(), nullptr, 16));
  }
  std::vector<unsigned long> expected;
  // The starts come out as 0, 1, 3, 6 and so on up to 45, then 55, 65 and 75. A no-op that decoded
  // as two instructions would add an offset and shift the comparison.
  unsigned long at = 0;
  for (unsigned n = 1; n <= 10; n++) {
    expected.push_back(at);
    at += n;
  }
  for (unsigned n : {10u, 10u, 3u}) {
    expected.push_back(at);
    at += n;
  }
  EXPECT_EQ(offsets, expected) << out;
}

}  // namespace
