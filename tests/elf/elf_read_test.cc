// Reading ELF files, compared with llvm-readobj on real files made with
// clang and lld at test time: objects of five machines and both byte
// orders, executables and shared objects of both byte orders, an object
// with extended section numbering, COMDAT groups, a selection of the
// system's own files and kernel core dumps.
#include <gtest/gtest.h>

#include <xol/bytes.h>
#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "tests/elf/elf_compare.h"

namespace {

using elf_compare::json;

// Both readings become JSON and go through one comparison. An ASSERT in this void helper returns
// only from here, so a caller in a loop goes on to its next file. A null target leaves the format
// name unchecked.
void expect_agrees(const std::string &path, const char *target) {
  SCOPED_TRACE(path);
  int status = 0;
  json ref = elf_compare::readobj(path, &status);
  ASSERT_FALSE(ref.is_null()) << "llvm-readobj cannot read " << path;
  std::string format;
  json mine = elf_compare::xol_view(path, &format);
  ASSERT_FALSE(mine.is_null()) << "not recognised: " << xol_errmsg(xol_get_error());
  if (target != nullptr) EXPECT_EQ(format, target);
  std::vector<std::string> diffs = elf_compare::compare(ref, mine);
  // Twenty differences at most are reported, so one systematic mismatch in a large file does not
  // flood the log.
  for (size_t i = 0; i < diffs.size() && i < 20; i++) ADD_FAILURE() << diffs[i];
}

// Small, but varied in what it produces: initialised data, a read-only string, an uninitialised
// thread-local and a function that refers to all three, which gives its code section relocations
// of several kinds.
const char *kSource =
    "int counter = 3;\n"
    "static const char msg[] = \"hello\";\n"
    "__thread int tls_var;\n"
    "int get(int i) { return msg[i] + counter + tls_var; }\n";

// Each row pairs a compiler triple with the target name that must win recognition. The x86 rows
// expect a target of their own, and gnux32 shows that the class counts as well as the machine:
// x86-64 code in a 32-bit file. The other four rows expect the generic target for their class and
// byte order.
TEST(ElfRead, ObjectsOfEachMachineAgreeWithReadobj) {
  struct Case {
    const char *triple;
    const char *target;
  } cases[] = {
      {"x86_64-linux-gnu", "elf64-x86-64"},    {"i386-linux-gnu", "elf32-i386"},
      {"x86_64-linux-gnux32", "elf32-x86-64"}, {"powerpc64-linux-gnu", "elf64-big"},
      {"mips-linux-gnu", "elf32-big"},         {"aarch64-linux-gnu", "elf64-little"},
      {"riscv32-unknown-elf", "elf32-little"},
  };
  for (const Case &c : cases) {
    // The triple is part of the file name, so each row writes its own object.
    std::string obj = xol_test::compile(kSource, std::string("m-") + c.triple + ".o",
                                        std::string("-g -O1 --target=") + c.triple);
    ASSERT_FALSE(obj.empty());
    expect_agrees(obj, c.target);
  }
}

// The generic flags of every section follow its header, and relocation
// sections are attached to the sections they relocate.
TEST(ElfRead, SectionFlagsFollowTheHeaders) {
  // The three objects cover RELA in little-endian, REL in a 32-bit file, and RELA in big-endian.
  std::vector<std::string> files = {
      xol_test::compile(kSource, "flags64.o", "-g -ffunction-sections --target=x86_64-linux-gnu"),
      xol_test::compile(kSource, "flags32.o", "-g --target=i386-linux-gnu"),
      xol_test::compile(kSource, "flagsbe.o", "--target=powerpc64-linux-gnu")};
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    int status = 0;
    json ref = elf_compare::readobj(path, &status);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    std::map<uint64_t, uint64_t> relocs;  // target index -> entries
    // The first pass adds up relocation entries by the section they apply to, since sh_info names
    // that section. A RELA section of 72 bytes with 24-byte entries adds 3 to its target. An entry
    // size of 0 is skipped because it would be a division by zero.
    for (const json &e : ref["Sections"]) {
      const json &r = e["Section"];
      uint64_t type = r["Type"]["RawValue"];
      if ((type == ELF_SHT_RELA || type == ELF_SHT_REL) && r["EntrySize"] != 0)
        relocs[r["Info"]] += r["Size"].get<uint64_t>() / r["EntrySize"].get<uint64_t>();
    }
    for (const json &e : ref["Sections"]) {
      const json &r = e["Section"];
      uint64_t index = r["Index"], type = r["Type"]["RawValue"], shf = r["Flags"]["RawFlags"];
      std::string name = r["Name"]["Value"];
      xol_section *sec = xol_section_from_elf_index(abfd, static_cast<unsigned>(index));
      // These header types hold a file's bookkeeping, so the generic section list is not expected
      // to show them. Index 0 is the reserved null header.
      bool role = index == 0 || type == ELF_SHT_SYMTAB || type == ELF_SHT_STRTAB ||
                  type == ELF_SHT_RELA || type == ELF_SHT_REL;
      // A string table with any other name is skipped without a verdict: neither a null nor a
      // non-null section fails here.
      if (role) {
        // The tables and the relocations live in the per-file data.
        if (type != ELF_SHT_STRTAB || name == ".shstrtab" || name == ".strtab")
          EXPECT_EQ(sec, nullptr) << name;
        continue;
      }
      ASSERT_NE(sec, nullptr) << name;
      SCOPED_TRACE(name);
      EXPECT_STREQ(sec->name, name.c_str());
      EXPECT_EQ(sec->size, r["Size"].get<uint64_t>());
      EXPECT_EQ(static_cast<uint64_t>(sec->file_offset), r["Offset"].get<uint64_t>());
      uint32_t f = sec->flags;
      // Both sides are reduced to true or false and compared for equality, so a flag that is set
      // without cause fails just as a missing one does.
      EXPECT_EQ((f & SECF_ALLOC) != 0, (shf & ELF_SHF_ALLOC) != 0);
      EXPECT_EQ((f & SECF_HAS_CONTENTS) != 0, type != ELF_SHT_NOBITS);
      // The sense is reversed here: ELF marks what is writable, the generic flag what is not.
      EXPECT_EQ((f & SECF_READONLY) != 0, (shf & ELF_SHF_WRITE) == 0);
      EXPECT_EQ((f & SECF_CODE) != 0, (shf & ELF_SHF_EXECINSTR) != 0);
      EXPECT_EQ((f & SECF_MERGE) != 0, (shf & ELF_SHF_MERGE) != 0);
      EXPECT_EQ((f & SECF_THREAD_LOCAL) != 0, (shf & ELF_SHF_TLS) != 0);
      EXPECT_EQ((f & SECF_GROUP) != 0, type == ELF_SHT_GROUP);
      // Debugging is the one flag judged by the section's name; ELF has no header flag for it.
      EXPECT_EQ((f & SECF_DEBUGGING) != 0, name.rfind(".debug", 0) == 0);
      // The count test guards the lookup because operator[] inserts a missing key. A bare
      // relocs[index] would add a zero entry, and the next line would then expect SECF_RELOCS on a
      // section without relocations.
      EXPECT_EQ(sec->reloc_count, relocs.count(index) ? relocs[index] : 0u);
      EXPECT_EQ((f & SECF_RELOCS) != 0, relocs.count(index) != 0);
    }
    xol_close(abfd);
  }
}

// The comparison itself is not vacuous: two different files differ.
TEST(ElfRead, ComparisonSeesDifferences) {
  // The same source is built twice and differs only in -O2, so the two objects have the same
  // general shape but different code. A comparison that looked at too little could miss that.
  std::string a = xol_test::compile(kSource, "cmp-a.o", "--target=x86_64-linux-gnu");
  std::string b = xol_test::compile(kSource, "cmp-b.o", "-O2 --target=x86_64-linux-gnu");
  int status = 0;
  std::vector<std::string> diffs =
      elf_compare::compare(elf_compare::readobj(a, &status), elf_compare::xol_view(b, nullptr));
  EXPECT_FALSE(diffs.empty());
}

// The library is linked first because the executable is linked against it and takes get() from it,
// which gives the executable a real dynamic dependency to describe.
TEST(ElfRead, ExecutablesAndSharedObjects) {
  std::string lib = xol_test::link({xol_test::compile(kSource, "lib.o", "-fPIC")}, "libx.so",
                                   "-shared -Wl,--build-id=0x0102030405060708");
  ASSERT_FALSE(lib.empty());
  expect_agrees(lib, "elf64-x86-64");
  std::string exe = xol_test::link(
      {xol_test::compile("extern int get(int);\nint main(void){return get(0);}\n", "main.o")},
      "main.exe", "-Wl,--build-id -Wl,-rpath,. " + lib);
  ASSERT_FALSE(exe.empty());
  expect_agrees(exe, "elf64-x86-64");

  // The build id is read into the per-file data.
  xol *abfd = xol_openr(lib.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  ASSERT_NE(t->build_id, nullptr);
  // The expected bytes are 1 to 8, as given to the linker; the last escape is octal, so \10 is 8.
  // The explicit lengths on both sides make this a comparison of raw bytes, not of C strings.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t->build_id->data), t->build_id->size),
            std::string("\1\2\3\4\5\6\7\10", 8));
  EXPECT_TRUE(abfd->flags & FILEF_DYNAMIC);
  // Program headers for clients.
  long bound = xol_get_elf_phdr_upper_bound(abfd);
  // The bound is in bytes. Dividing it by the size of one internal header gives the number of
  // entries to allocate, and the call below must return exactly that number.
  ASSERT_GT(bound, 0);
  std::vector<elf_internal_phdr> ph(bound / sizeof(elf_internal_phdr));
  EXPECT_EQ(xol_get_elf_phdrs(abfd, ph.data()), static_cast<int>(ph.size()));
  EXPECT_EQ(ph[0].p_type, ELF_PT_PHDR);
  xol_close(abfd);
}

// Big-endian executables and shared objects linked by ld.lld without a C
// library: program headers and notes of both classes in the other byte
// order.
TEST(ElfRead, BigEndianExecutablesAndSharedObjects) {
  // The program supplies its own _start, as no C startup code is linked, and loops for ever
  // because there is nothing to return to. It is never run.
  const char *source =
      "int counter = 3;\n"
      "int get(int i) { return i + counter; }\n"
      "void _start(void) { get(1); for (;;) {} }\n";
  struct Case {
    const char *triple;
    const char *target;
  } cases[] = {{"powerpc64-linux-gnu", "elf64-big"}, {"mips-linux-gnu", "elf32-big"}};
  for (const Case &c : cases) {
    std::string flags = std::string("--target=") + c.triple + " -nostdlib -O1 -Wl,--build-id";
    // Position-independent code lets the one object go into both the static executable and the
    // shared object.
    std::string obj = xol_test::compile(source, std::string("be-") + c.triple + ".o",
                                        std::string("-fPIC --target=") + c.triple);
    ASSERT_FALSE(obj.empty());
    std::string exe =
        xol_test::link({obj}, std::string("be-") + c.triple + ".exe", flags + " -static");
    std::string lib =
        xol_test::link({obj}, std::string("be-") + c.triple + ".so", flags + " -shared");
    ASSERT_FALSE(exe.empty() || lib.empty());
    expect_agrees(exe, c.target);
    expect_agrees(lib, c.target);
  }
}

// Program headers alone must be enough for a file to be recognised as an object.
TEST(ElfRead, ExecutableWithoutSectionHeaders) {
  std::string exe =
      xol_test::link({xol_test::compile("int main(void){return 0;}\n", "nosh.o")}, "nosh.exe", "");
  ASSERT_FALSE(exe.empty());
  // Cut the section headers off: e_shoff, e_shnum and e_shstrndx become 0.
  std::string bytes = xol_test::read_file(exe);
  // These are ELF64 offsets: the 8-byte table offset at 0x28, then two 16-bit fields side by side
  // at 0x3c. The table's own bytes stay in the file, but nothing in the header leads to them any
  // more.
  std::memset(&bytes[0x28], 0, 8);
  std::memset(&bytes[0x3c], 0, 4);
  std::string path = xol_test::temp_path("nosh-stripped.exe");
  xol_test::write_file(path, bytes);
  expect_agrees(path, "elf64-x86-64");
  // Accepted with no sections: only cores make sections from program
  // headers.
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  EXPECT_EQ(t->num_sections, 0u);
  EXPECT_EQ(abfd->section_count, 0u);
  xol_close(abfd);
}

// ELF reserves section numbers from 0xff00 (65280), so 70000 sections cannot be counted in the
// 16-bit header field. The real count moves into section header 0, and symbols in high-numbered
// sections need a separate index table, which the checks on num_sections and symtab_shndx_section
// look for.
TEST(ElfRead, ExtendedSectionNumbering) {
  std::string src;
  const int n = 70000;
  src.reserve(n * 48);
  // Each section defines a global symbol, so thousands of symbols belong to sections beyond the
  // reserved limit. Without them the object could do without an extended index table.
  for (int i = 0; i < n; i++)
    src += ".section .t" + std::to_string(i) + ",\"ax\",@progbits\n.globl s" + std::to_string(i) +
           "\ns" + std::to_string(i) + ": .byte 0\n";
  std::string obj = xol_test::compile(src, "many.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  expect_agrees(obj, "elf64-x86-64");
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  EXPECT_GT(t->num_sections, 70000u);
  EXPECT_NE(t->symtab_shndx_section, 0u);
  // The last section made has an index well beyond 65535, so finding it shows that the numbers
  // were not cut to 16 bits.
  EXPECT_NE(xol_get_section_by_name(abfd, ".t69999"), nullptr);
  xol_close(abfd);
}

// Both instantiations of twice and the inline function are emitted as COMDAT code, each under its
// own signature. The test follows the int instantiation from its text section to the group's name,
// the group section and the ring of members.
TEST(ElfRead, ComdatGroups) {
  std::string obj = xol_test::compile(
      "template <class T> T twice(T x) { return x + x; }\n"
      "inline int shared_inline(int x) { return x * 3; }\n"
      "int use(int a, double b) { return twice(a) + (int)twice(b) + shared_inline(a); }\n",
      "comdat.o", "-g", "c++");
  ASSERT_FALSE(obj.empty());
  expect_agrees(obj, "elf64-x86-64");
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  // The part after ".text." is the mangled name of twice<int>, which is also the group's
  // signature.
  xol_section *text = xol_get_section_by_name(abfd, ".text._Z5twiceIiET_S0_");
  ASSERT_NE(text, nullptr);
  elf_section_data *d = static_cast<elf_section_data *>(text->format_data);
  ASSERT_NE(d->group.name, nullptr);
  EXPECT_STREQ(d->group.name, "_Z5twiceIiET_S0_");
  ASSERT_NE(d->sec_group, nullptr);
  EXPECT_TRUE(d->sec_group->flags & SECF_LINK_ONCE);
  EXPECT_TRUE(xol_elf_is_group_section(abfd, text));
  // The group's members form a circular list through next_in_group.
  int members = 0;
  xol_section *s = text;
  // The walk begins at the text section and has to come back to it. A group with one member must
  // point to itself: one step, and s equals text again. The limit of 10 ends the loop if the links
  // form a ring that leaves out the starting section.
  do {
    members++;
    s = static_cast<elf_section_data *>(s->format_data)->next_in_group;
  } while (s != nullptr && s != text && members < 10);
  EXPECT_EQ(s, text);
  EXPECT_GE(members, 1);
  xol_close(abfd);
}

// With many COMDAT groups, every member finds its own group: each
// function's text section is named after the group's signature.
TEST(ElfRead, ManyComdatGroups) {
  std::string src =
      "template <int N> int f(int x) { return x * N + N; }\nint use(int a) {\n  int s = 0;\n";
  // Every value of N is a separate instantiation with its own signature, so this makes 60 groups,
  // f<0> to f<59>.
  for (int i = 0; i < 60; i++) src += "  s += f<" + std::to_string(i) + ">(a);\n";
  src += "  return s;\n}\n";
  std::string obj = xol_test::compile(src, "comdat-many.o", "", "c++");
  ASSERT_FALSE(obj.empty());
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  int checked = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    // The prefix selects sections named after a mangled function and passes over plain .text.
    if (std::strncmp(s->name, ".text._Z", 8) != 0) continue;
    auto *d = static_cast<elf_section_data *>(s->format_data);
    ASSERT_NE(d->group.name, nullptr) << s->name;
    // Skipping the 6 characters of ".text." leaves the signature: ".text._Z1fILi7EEii" must belong
    // to the group "_Z1fILi7EEii".
    EXPECT_STREQ(d->group.name, s->name + 6);
    ASSERT_NE(d->sec_group, nullptr);
    checked++;
  }
  // The exact count keeps the loop from passing because it matched nothing.
  EXPECT_EQ(checked, 60);
  xol_close(abfd);
}

// The groups llvm-readobj lists, as group section index -> member indices
// in stored order.
std::map<unsigned, std::vector<unsigned>> readobj_groups(const std::string &path) {
  // The listing is parsed as text, one line at a time, with two pieces of state: the group last
  // named by an "Index:" line and whether the member list is open. Diagnostics are discarded so
  // that they cannot mix with it.
  std::string text =
      xol_test::run_output("llvm-readobj --section-groups '" + path + "' 2>/dev/null");
  std::map<unsigned, std::vector<unsigned>> groups;
  unsigned current = 0;
  bool in_list = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line.rfind("Index: ", 0) == 0) {
      current = static_cast<unsigned>(std::stoul(line.substr(7)));
      // Naming the entry creates it, so a group that lists no members still appears in the result.
      groups[current];
    } else if (line.rfind("Section(s) in group [", 0) == 0) {
      in_list = true;
    } else if (line == "]") {
      in_list = false;
    } else if (in_list && line.back() == ')') {
      // The index is in the last pair of parentheses, so the search runs from the right and a name
      // with parentheses of its own does no harm. ".text._Z1gi (7)" gives 7, as stoul stops at the
      // closing one.
      size_t open = line.rfind('(');
      groups[current].push_back(static_cast<unsigned>(std::stoul(line.substr(open + 1))));
    }
  }
  return groups;
}

// A group's relocation sections are not sections of their own (their
// relocations belong to the sections they relocate), so the group's
// contents list the flag word and the other members in their stored order,
// with the size shortened to match.  Here a relocation section sits
// between two real members of each function's group.
TEST(ElfRead, GroupContentsLeaveOutRelocationMembers) {
  // RELA and REL members, in both byte orders.
  for (const char *triple : {"x86_64-linux-gnu", "i386-linux-gnu", "powerpc64-linux-gnu"}) {
    SCOPED_TRACE(triple);
    std::string obj = xol_test::compile(
        "void ext();\n"
        "inline int g(int x) { try { ext(); } catch (int e) { return e; } return x; }\n"
        "template <int N> int h(int x) { try { ext(); } catch (...) { return N; } return g(x) + N; }\n"
        "template <class T> T twice(T x) { return x + x; }\n"
        "int use(int a) { return h<1>(a) + h<2>(a) + twice(a); }\n",
        std::string("groups-eh-") + triple + ".o", std::string("--target=") + triple, "c++");
    ASSERT_FALSE(obj.empty());
    int status = 0;
    json ref = elf_compare::readobj(obj, &status);
    ASSERT_FALSE(ref.is_null());
    // The value 2 is ELFDATA2MSB. Group words are stored in the file's byte order, so this picks
    // the reader used for them below.
    bool big = ref["ElfHeader"]["Ident"]["DataEncoding"]["RawValue"] == 2;
    std::map<unsigned, std::string> types;
    for (const json &s : ref["Sections"])
      types[s["Section"]["Index"].get<unsigned>()] = s["Section"]["Type"]["Value"];
    std::map<unsigned, std::vector<unsigned>> groups = readobj_groups(obj);
    // The source gives at least four signatures: g, h<1>, h<2> and twice<int>.
    ASSERT_GE(groups.size(), 4u);

    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    unsigned with_relocs = 0;
    for (const auto &[index, members] : groups) {
      SCOPED_TRACE("group section " + std::to_string(index));
      std::vector<uint32_t> expected{1};  // GRP_COMDAT
      // Members are kept in the order listed, because the words are later compared one by one and
      // not as a set.
      for (unsigned m : members)
        if (types[m] != "SHT_RELA" && types[m] != "SHT_REL") expected.push_back(m);
      // Without omissions, expected holds the flag word and every member. With 3 members of which
      // one is a relocation section it holds 3 words, not 4, and the group counts as one with
      // relocations.
      if (expected.size() != members.size() + 1) with_relocs++;
      xol_section *gsec = xol_section_from_elf_index(abfd, index);
      ASSERT_NE(gsec, nullptr);
      EXPECT_EQ(gsec->size, 4 * expected.size());
      // The buffer comes back allocated with malloc and is this test's to free.
      unsigned char *buf = nullptr;
      ASSERT_TRUE(xol_get_full_section_contents(abfd, gsec, &buf));
      std::vector<uint32_t> words(gsec->size / 4);
      for (size_t k = 0; k < words.size(); k++)
        words[k] = big ? xol_getb32(buf + 4 * k) : xol_getl32(buf + 4 * k);
      std::free(buf);
      EXPECT_EQ(words, expected);
      // Every listed member is a section of the group.
      for (size_t k = 1; k < words.size(); k++) {
        xol_section *m = xol_section_from_elf_index(abfd, words[k]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(static_cast<elf_section_data *>(m->format_data)->sec_group, gsec);
      }
    }
    // g, h<1> and h<2> each call ext(), so their code needs relocations. This bound ensures that
    // the omission was really exercised for each triple.
    EXPECT_GE(with_relocs, 3u);
    xol_close(abfd);
  }
}

// Debugging sections are compressed or decompressed as the descriptor
// asks, and renamed to match.
TEST(ElfRead, CompressedDebugSections) {
  // Three descriptors are compared: the plain object, its compressed copy opened for
  // decompression, and the plain object opened for compression. The zlib-gnu style marks
  // compressed sections by name, .zdebug_info for .debug_info, so the names show which form a
  // client sees.
  std::string obj = xol_test::compile(kSource, "dbg.o", "-g");
  std::string z = xol_test::temp_path("dbg-z.o");
  ASSERT_EQ(xol_test::run("llvm-objcopy --compress-debug-sections=zlib-gnu " + obj + " " + z), 0);
  xol *plain = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(plain, xol_format_object));
  xol_section *info = xol_get_section_by_name(plain, ".debug_info");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->flags & SECF_DEBUGGING);
  uint64_t size = info->size;

  xol *dec = xol_openr(z.c_str(), nullptr);
  // The request has to be on the descriptor before the format check, since the sections and their
  // names are set up during that check.
  dec->flags |= FILEF_DECOMPRESS_DEBUG;
  ASSERT_TRUE(xol_check_format(dec, xol_format_object));
  EXPECT_EQ(xol_get_section_by_name(dec, ".zdebug_info"), nullptr);
  xol_section *dinfo = xol_get_section_by_name(dec, ".debug_info");
  ASSERT_NE(dinfo, nullptr);
  EXPECT_EQ(dinfo->size, size);
  unsigned char *a = nullptr, *b = nullptr;
  ASSERT_TRUE(xol_malloc_and_get_section(plain, info, &a));
  ASSERT_TRUE(xol_malloc_and_get_section(dec, dinfo, &b));
  // Equal size is not enough: the decompressed bytes must match those of the object that was never
  // compressed.
  EXPECT_EQ(std::memcmp(a, b, size), 0);
  std::free(a);
  std::free(b);

  // The opposite direction starts from the uncompressed file, and its sections must appear under
  // the compressed name only.
  xol *com = xol_openr(obj.c_str(), nullptr);
  com->flags |= FILEF_COMPRESS_DEBUG;
  ASSERT_TRUE(xol_check_format(com, xol_format_object));
  EXPECT_NE(xol_get_section_by_name(com, ".zdebug_info"), nullptr);
  EXPECT_EQ(xol_get_section_by_name(com, ".debug_info"), nullptr);
  xol_close(plain);
  xol_close(dec);
  xol_close(com);
}

// Which of these files exist depends on the machine, so missing ones are passed over; the count at
// the end fails the test if none was found.
TEST(ElfRead, SystemFiles) {
  const char *files[] = {
      "/usr/lib/x86_64-linux-gnu/libc.so.6",
      "/usr/lib/x86_64-linux-gnu/libz.so.1",
      "/usr/lib/x86_64-linux-gnu/crt1.o",
      "/usr/lib/x86_64-linux-gnu/libm.so.6",
      "/bin/true",
      "/usr/bin/env",
  };
  int seen = 0;
  for (const char *f : files) {
    if (!xol_test::file_exists(f)) continue;
    seen++;
    expect_agrees(f, "elf64-x86-64");
  }
  EXPECT_GT(seen, 0);
}

// Every file named in $XOL_ELF_COMPARE_LIST (one path a line) that
// llvm-readobj reads: the manual comparison over a whole directory.
TEST(ElfRead, ManualComparisonList) {
  const char *list = std::getenv("XOL_ELF_COMPARE_LIST");
  if (list == nullptr) GTEST_SKIP() << "set XOL_ELF_COMPARE_LIST to run";
  std::ifstream in(list);
  std::string path;
  int files = 0, differing = 0, unread = 0;
  while (std::getline(in, path)) {
    int status = 0;
    json ref = elf_compare::readobj(path, &status);
    // Files that llvm-readobj cannot read, or reads as something without an ELF header, are left
    // out of all the totals.
    if (ref.is_null() || !ref.contains("ElfHeader")) continue;
    files++;
    std::string format;
    json mine = elf_compare::xol_view(path, &format);
    if (mine.is_null()) {
      // Results here are printed and never fail the test. A file that only llvm-readobj can read
      // is counted apart from one where the two readings differ.
      unread++;
      std::printf("UNREAD %s: %s\n", path.c_str(), xol_errmsg(xol_get_error()));
      continue;
    }
    std::vector<std::string> diffs = elf_compare::compare(ref, mine);
    if (!diffs.empty()) {
      differing++;
      std::printf("DIFF %s: %s (%zu)\n", path.c_str(), diffs[0].c_str(), diffs.size());
    }
  }
  std::printf("files %d, not read %d, differing %d\n", files, unread, differing);
}

// Kernel core dumps, when the machine writes them to the working
// directory.
class ElfCore : public ::testing::Test {
 protected:
  // A pattern that starts with '|' pipes the core to a program, and one with a '/' puts it in
  // another directory; in both cases dump() would find nothing. "core" or "core.%p" passes.
  // Skipping in SetUp keeps the test body from running.
  void SetUp() override {
    std::string pattern = xol_test::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
      GTEST_SKIP() << "core_pattern " << pattern << " does not write cores here";
  }

  // Runs PROGRAM in a fresh directory with core dumps enabled; returns
  // the core's path, or "" when none was written.
  std::string dump(const std::string &program, const std::string &dir) {
    // The directory is emptied first, so a core found there belongs to this run.
    std::string d = xol_test::temp_path(dir);
    xol_test::run("rm -rf " + d + " && mkdir -p " + d);
    // The subshell keeps the directory change and the raised limit to itself. With exec the
    // program replaces that shell, so the process that crashes is the program itself.
    xol_test::run("(cd " + d + " && (ulimit -c unlimited; exec " + program + ")) >/dev/null 2>&1");
    // The kernel may add the process id to the name, so anything that begins with "core" is
    // accepted.
    std::string out = xol_test::run_output("ls " + d + " | grep '^core' | head -1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.empty() ? "" : d + "/" + out;
  }
};

// Everything is held by value, so the facts outlive the descriptor they came from. An empty format
// means that the file was not recognised as a core.
struct CoreFacts {
  std::string format;
  int pid = 0, signal = 0;
  std::string program, command;
  std::set<std::string> sections;
};

CoreFacts core_facts(const std::string &path) {
  CoreFacts f;
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return f;
  if (xol_check_format(abfd, xol_format_core)) {
    f.format = abfd->target->name;
    f.pid = xol_core_file_pid(abfd);
    f.signal = xol_core_file_failing_signal(abfd);
    const char *cmd = xol_core_file_failing_command(abfd);
    // A core without a recorded command gives a null pointer, which std::string must not be built
    // from.
    f.command = cmd ? cmd : "";
    auto *t = static_cast<elf_file_data *>(abfd->format_data);
    f.program = t->core && t->core->program ? t->core->program : "";
    for (xol_section *s = abfd->sections; s; s = s->next) f.sections.insert(s->name);
  }
  xol_close(abfd);
  return f;
}

// The program writes its own process id to a file before it aborts, which gives a value from
// outside the core to check the reader against.
TEST_F(ElfCore, SixtyFourBitCore) {
  std::string exe = xol_test::link(
      {xol_test::compile("#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
                         "int main(void){FILE*f=fopen(\"pid\",\"w\");fprintf(f,\"%d\",getpid());"
                         "fclose(f);abort();}\n",
                         "crash64.o")},
      "crash64", "");
  ASSERT_FALSE(exe.empty());
  std::string core = dump(exe + " arg1", "core64");
  if (core.empty()) GTEST_SKIP() << "no core written";
  expect_agrees(core, "elf64-x86-64");
  CoreFacts f = core_facts(core);
  // The program ran in the directory that dump() made, so its pid file lies beside the core.
  int pid = std::atoi(xol_test::read_file(core.substr(0, core.rfind('/')) + "/pid").c_str());
  EXPECT_EQ(f.format, "elf64-x86-64");
  EXPECT_EQ(f.pid, pid);
  // Signal 6 is SIGABRT, raised by abort().
  EXPECT_EQ(f.signal, 6);
  EXPECT_EQ(f.program, "crash64");
  EXPECT_EQ(f.command, exe + " arg1");
  EXPECT_TRUE(f.sections.count(".reg"));
  EXPECT_TRUE(f.sections.count(".reg/" + std::to_string(pid)));
  EXPECT_TRUE(f.sections.count(".reg2"));
  EXPECT_TRUE(f.sections.count(".auxv"));
  EXPECT_TRUE(f.sections.count(".note.linuxcore.siginfo"));
  EXPECT_TRUE(f.sections.count("load1") || f.sections.count("load1a"));

  // A core cut short is still read, with a warning.
  std::string bytes = xol_test::read_file(core);
  std::string cut = core + ".cut";
  // Half the file is enough for the process id to be read from the notes, while the memory
  // contents behind them are cut off.
  xol_test::write_file(cut, bytes.substr(0, bytes.size() / 2));
  // Capturing must begin before the cut file is opened, because the warning is printed while it is
  // read.
  xol_test::StderrCapture err;
  CoreFacts g = core_facts(cut);
  std::string text = err.finish();
  EXPECT_EQ(g.pid, pid);
  // The size in the message is the one the headers call for, so it must equal the length of the
  // whole core and not that of the cut copy.
  EXPECT_NE(text.find("is truncated: expected core file size >= " + std::to_string(bytes.size())),
            std::string::npos)
      << text;
}

TEST_F(ElfCore, ThirtyTwoBitCore) {
  // No 32-bit C library here: the program has its own _start and is
  // linked by ld.lld directly.
  std::string obj =
      xol_test::compile(".globl _start\n_start:\n movl $0, %eax\n movl (%eax), %eax\n", "crash32.o",
                        "--target=i386-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string exe = xol_test::temp_path("crash32");
  ASSERT_EQ(xol_test::run("ld.lld -m elf_i386 -static " + obj + " -o " + exe), 0);
  std::string core = dump(exe, "core32");
  if (core.empty()) GTEST_SKIP() << "no 32-bit core written";
  expect_agrees(core, "elf32-i386");
  CoreFacts f = core_facts(core);
  EXPECT_EQ(f.format, "elf32-i386");
  // Signal 11 is SIGSEGV: the program loads from address 0.
  EXPECT_EQ(f.signal, 11);
  EXPECT_EQ(f.program, "crash32");
  EXPECT_TRUE(f.sections.count(".reg"));
  // Which of the two extra register sets is present depends on the kernel and the processor, so
  // either will do.
  EXPECT_TRUE(f.sections.count(".reg-xfp") || f.sections.count(".reg-xstate"));
}

// Three threads sit in pause() while the main thread aborts, so the core holds registers for four.
// The one-second sleep gives the new threads time to start before that.
TEST_F(ElfCore, ThreadsGetTheirOwnRegisterSections) {
  std::string exe = xol_test::link(
      {xol_test::compile("#include <pthread.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
                         "static void *idle(void *p){for(;;)pause();return p;}\n"
                         "int main(void){pthread_t t[3];for(int i=0;i<3;i++)"
                         "pthread_create(&t[i],0,idle,0);sleep(1);abort();}\n",
                         "threads.o", "-pthread")},
      "threads", "-pthread");
  ASSERT_FALSE(exe.empty());
  std::string core = dump(exe, "corethreads");
  if (core.empty()) GTEST_SKIP() << "no core written";
  expect_agrees(core, "elf64-x86-64");
  CoreFacts f = core_facts(core);
  // The slash in the prefix matters: a plain ".reg" section also exists and would make the count
  // 5.
  int regs = 0;
  for (const std::string &s : f.sections)
    if (s.rfind(".reg/", 0) == 0) regs++;
  EXPECT_EQ(regs, 4);
  // On Linux the main thread's id is the process id, so its registers carry the pid reported for
  // the core.
  EXPECT_TRUE(f.sections.count(".reg/" + std::to_string(f.pid)));
}

}  // namespace
