// Descriptor accessors and front-end queries: demangling against
// llvm-cxxfilt, group signatures against llvm-readelf -g, the ELF values
// of the back-end records, and the checks of the setters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <xol/demangle.h>
#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

// Checks library queries and setters against two kinds of expectation: the output of LLVM tools
// given the same input, and constants written in the tests. cxxfilt() supplies the demangled text
// for the first test. The tests on symbol tables and groups compile a small C++ object, then
// compare the library's view of it with what the LLVM tool prints. The remaining tests open
// descriptors for writing by target name, or address a target by name alone, and read back what
// the setters stored.
std::string cxxfilt(const std::string &name) {
  std::string out = run_output("llvm-cxxfilt '" + name + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Prefixes and version suffixes stay around the demangled text, which is
// llvm-cxxfilt's; names that do not demangle give null.
TEST(Accessors, DemangleKeepsPrefixAndVersion) {
  struct Case {
    const char *name;
    const char *prefix;
    const char *core;  // what llvm-cxxfilt demangles, or null
    const char *suffix;
  } cases[] = {
      {"_Z3foov", "", "_Z3foov", ""},
      {".._Z3barPKc@@V1.2", "..", "_Z3barPKc", "@@V1.2"},
      {"$_ZN1a1bEi@V", "$", "_ZN1a1bEi", "@V"},
      {"plain_name", "", nullptr, ""},
  };
  // Only the core goes to llvm-cxxfilt. For ".._Z3barPKc@@V1.2" that yields "bar(char const*)", so
  // the expected result is "..bar(char const*)@@V1.2".
  for (const Case &c : cases) {
    char *got = xol_demangle(nullptr, c.name, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
    if (c.core == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
      // The pointer is null when the check above holds; freeing it matters only if a string came
      // back unexpectedly.
      std::free(got);
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(std::string(got), c.prefix + cxxfilt(c.core) + c.suffix) << c.name;
    std::free(got);
  }
}

// xol-dump --demangle shows the symbol table as llvm-objdump -t -C does.
TEST(Accessors, DumpDemangles) {
  std::string obj = compile(
      "namespace n { int f(const char *) { return 1; } }\n"
      "int g(int, long) { return 2; }\n",
      "dump-demangle.o", "--target=x86_64-linux-gnu", "c++");
  ASSERT_FALSE(obj.empty());
  // Keeps just the rows between the "SYMBOL TABLE:" heading and the next blank line, so whatever
  // else either tool prints takes no part in the comparison. Text without the heading gives an
  // empty string.
  auto table = [](const std::string &text) {
    std::string out;
    size_t at = text.find("SYMBOL TABLE:");
    if (at == std::string::npos) return out;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) out += line + "\n";
    return out;
  };
  std::string ours =
      table(run_output("'" + build_program("xol-dump") + "' --demangle '" + obj + "'"));
  std::string theirs = table(run_output("llvm-objdump -t -C '" + obj + "'"));
  // Two empty tables would compare equal, so a demangled name has to be present as well.
  EXPECT_NE(ours.find("n::f(char const*)"), std::string::npos) << ours;
  EXPECT_EQ(ours, theirs);
}

// A failed ASSERT returns from the test at once, and the destructor still closes the descriptor.
// The path lives in the same object because the descriptor keeps a pointer to its characters;
// members are destroyed only after the destructor body has run.
struct Opened {
  std::string path;
  xol *abfd = nullptr;
  ~Opened() {
    if (abfd != nullptr) xol_close(abfd);
  }
};

// The signature symbol of each COMDAT group is the one llvm-readelf -g
// names.
TEST(Accessors, GroupSignatureMatchesReadelf) {
  Opened o;
  o.path = compile(
      "inline int twice(int x) { return 2 * x; }\n"
      "template <class T> T id(T t) { return t; }\n"
      "int use(int v) { return twice(v) + id(v) + id<long>(v); }\n",
      "groups.o", "--target=x86_64-linux-gnu -O0", "c++");
  ASSERT_FALSE(o.path.empty());
  o.abfd = xol_openr(o.path.c_str(), nullptr);
  ASSERT_NE(o.abfd, nullptr);
  ASSERT_TRUE(xol_check_format(o.abfd, xol_format_object));
  int64_t bound = xol_get_symtab_upper_bound(o.abfd);
  ASSERT_GT(bound, 0);
  // The bound is in bytes, so it is divided by the pointer size, with one slot to spare: with
  // 8-byte pointers, a bound of 80 gives 11 slots.
  std::vector<xol_symbol *> syms(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  ASSERT_GE(xol_canonicalize_symtab(o.abfd, syms.data()), 0);

  std::string readelf = run_output("llvm-readelf -g '" + o.path + "'");
  int groups = 0;
  for (xol_section *s = o.abfd->sections; s != nullptr; s = s->next) {
    if (std::string(s->name) != ".group") continue;
    xol_symbol *sig = xol_group_signature(s, syms.data());
    ASSERT_NE(sig, nullptr);
    // The brackets make the whole name match, so a signature that is merely part of a longer name
    // does not pass.
    EXPECT_NE(readelf.find(std::string("[") + sig->name + "]"), std::string::npos) << sig->name;
    ++groups;
  }
  // One group each for twice, id<int> and id<long>; at -O0 the calls are not inlined away, so all
  // three functions are emitted.
  EXPECT_EQ(groups, 3);
  // A section of another kind has no signature.
  EXPECT_EQ(xol_group_signature(xol_get_section_by_name(o.abfd, ".text"), syms.data()), nullptr);
}

// The two queries are independent: "pei-x86-64" has no architecture size, shown as -1, yet does
// report sign extension, while "srec" answers -1 to both.
TEST(Accessors, TargetValues) {
  struct Case {
    const char *target;
    int arch_size;
    int sign_extend;
  } cases[] = {
      {"elf64-x86-64", 64, 0}, {"elf32-i386", 32, 0}, {"pei-x86-64", -1, 1}, {"srec", -1, -1}};
  for (const Case &c : cases) {
    std::string path = temp_path(std::string("acc-") + c.target);
    xol *abfd = xol_openw(path.c_str(), c.target);
    ASSERT_NE(abfd, nullptr) << c.target;
    EXPECT_EQ(xol_get_arch_size(abfd), c.arch_size) << c.target;
    EXPECT_EQ(xol_get_sign_extend_vma(abfd), c.sign_extend) << c.target;
    // The error is read before any further library call, so it belongs to the sign-extension query
    // just made.
    if (c.sign_extend < 0) EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    char buf[20];
    // The value is 2 to the power 32, whose low 32 bits are all zero. Eight digits therefore lose
    // the set bit and sixteen keep it; the buffer has room for sixteen digits and the NUL.
    xol_sprintf_vma(abfd, buf, 0x100000000ull);
    if (c.arch_size == 32) EXPECT_STREQ(buf, "00000000");
    if (c.arch_size == 64) EXPECT_STREQ(buf, "0000000100000000");
    xol_close(abfd);
    unlink(path.c_str());
  }
}

TEST(Accessors, PageSizesAreWritable) {
  // Page sizes are set by target name, not on a descriptor, so the change would outlast this test.
  // The first values are saved here and put back below.
  const uint64_t max = xol_emul_get_maxpagesize("elf64-x86-64");
  const uint64_t common = xol_emul_get_commonpagesize("elf64-x86-64");
  EXPECT_EQ(max, 0x200000u);
  EXPECT_EQ(common, 0x1000u);
  xol_emul_set_maxpagesize("elf64-x86-64", 0x10000);
  xol_emul_set_commonpagesize("elf64-x86-64", 0x2000);
  EXPECT_EQ(xol_emul_get_maxpagesize("elf64-x86-64"), 0x10000u);
  EXPECT_EQ(xol_emul_get_commonpagesize("elf64-x86-64"), 0x2000u);
  xol_emul_set_maxpagesize("elf64-x86-64", max);
  xol_emul_set_commonpagesize("elf64-x86-64", common);
  // A target without a page size reads as zero.
  EXPECT_EQ(xol_emul_get_maxpagesize("srec"), 0u);
}

TEST(Accessors, SettersCheckTheirDescriptor) {
  std::string path = temp_path("acc-flags.bin");
  xol *out = xol_openw(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  // Not an object yet.
  EXPECT_FALSE(xol_set_file_flags(out, 0));
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  // A bit the target cannot carry: refused, but stored.
  EXPECT_FALSE(xol_set_file_flags(out, FILEF_EXECUTABLE | FILEF_DYNAMIC));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The refused call still replaced the flags, so a caller cannot take a false return to mean that
  // nothing changed.
  EXPECT_EQ(out->flags, FILEF_EXECUTABLE | FILEF_DYNAMIC);
  EXPECT_TRUE(xol_set_file_flags(out, FILEF_EXECUTABLE));
  EXPECT_TRUE(xol_set_start_address(out, 0x1234));
  EXPECT_EQ(out->start_address, 0x1234u);
  // No ELF data: no GP, no machine code, and segment maps are no-ops.
  xol_set_gp_size(out, 8);
  // The setter returns nothing, so reading zero back is what shows that the 8 was ignored.
  EXPECT_EQ(xol_get_gp_size(out), 0u);
  EXPECT_FALSE(xol_alt_mach_code(out, 0));
  EXPECT_TRUE(xol_record_phdr(out, 1, false, 0, false, 0, false, false, 0, nullptr));
  xol_close(out);

  std::string elf = temp_path("acc-elf.o");
  // The same calls are repeated on an ELF descriptor, where the GP size and the segment map are
  // really stored.
  xol *e = xol_openw(elf.c_str(), "elf64-x86-64");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(xol_set_format(e, xol_format_object));
  xol_set_gp_size(e, 8);
  EXPECT_EQ(xol_get_gp_size(e), 8u);
  EXPECT_TRUE(xol_alt_mach_code(e, 0));
  EXPECT_FALSE(xol_alt_mach_code(e, 1));  // x86-64 has no alternative code
  xol_section *text = xol_make_section(e, ".text");
  EXPECT_TRUE(xol_record_phdr(e, 1, true, 5, false, 0, true, true, 1, &text));
  // This cast holds only for a descriptor with ELF data, which is why the checks use e and not the
  // "binary" one above.
  auto *d = static_cast<elf_file_data *>(e->format_data);
  ASSERT_NE(d->output, nullptr);
  ASSERT_NE(d->output->segment_map, nullptr);
  EXPECT_EQ(d->output->segment_map->p_flags, 5u);
  // The comparison is exact: the bits add up to 49, and an extra one would fail too.
  EXPECT_EQ(d->output->segment_map->bits, 1u | 16u | 32u);
  EXPECT_EQ(d->output->segment_map->sections[0], text);
  xol_close(e);
  unlink(elf.c_str());
  // The "0x" prefix is accepted with an explicit base of 16, and 0x1f is 16 + 15 = 31.
  EXPECT_EQ(xol_scan_vma("0x1f", nullptr, 16), 0x1fu);
}

}  // namespace
