// Reading lld-link images (exe and dll, both machines) against
// llvm-readobj and llvm-nm: recognition, file and optional headers,
// sections, symbols.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Checks how the library reads linked images by taking the LLVM tools' view of the same file as
// the expected result. Each parametrised test builds the image of one case, opens it, and compares
// headers, sections or symbols with parsed llvm-readobj or llvm-nm output. The refusal tests
// instead put a target into the open descriptor by hand and call that target's format check
// directly, expecting a null result and the wrong-format error. Assertions guard pointers and
// counts before the comparisons that depend on them.
struct ImageCase {
  const char *machine;
  bool dll;
  const char *target;
  bool dwarf;  // linked with /debug:dwarf: long "/N" section names
};
// The third column is the target name that recognition has to choose. Without DWARF, each machine
// appears as both exe and dll; with DWARF, one is an exe and the other a dll.
constexpr ImageCase kImages[] = {
    {"x86_64", false, "pei-x86-64", false}, {"x86_64", true, "pei-x86-64", false},
    {"i686", false, "pei-i386", false},     {"i686", true, "pei-i386", false},
    {"x86_64", false, "pei-x86-64", true},  {"i686", true, "pei-i386", true},
};

std::string image_of(const ImageCase &c) {
  if (!c.dwarf) return pe_test::make_image(c.machine, c.dll);
  return pe_test::make_image(c.machine, c.dll, "/debug:dwarf", "-dwarf", "-gdwarf-4");
}

// The number in "Characteristics [ (0x60000020)".
uint32_t block_flags(const pe_test::Block *b, const char *name) {
  const pe_test::Block *c = b->child(name);
  if (c == nullptr || c->value.size() < 2) return 0;
  return static_cast<uint32_t>(std::strtoull(c->value.c_str() + 1, nullptr, 16));
}

class Images : public ::testing::TestWithParam<ImageCase> {};

using xol_test::open_object;

TEST_P(Images, HeadersAndSectionsMatchReadobj) {
  const ImageCase &c = GetParam();
  std::string path = image_of(c);
  ASSERT_FALSE(path.empty());
  pe_test::Block ro = pe_test::readobj(path, "--file-headers --sections");
  // lld-link puts the PE header at 0x78, below the 128 bytes of the
  // header record.
  ASSERT_LT(ro.child("DOSHeader")->number("AddressOfNewExeHeader"), 128u);

  xol *abfd = open_object(path);
  ASSERT_NE(abfd, nullptr) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(abfd->target->name, c.target);
  // Recognition has filled format_data with the PE record, whose coff member holds the part taken
  // from the file header.
  auto *pe = static_cast<pe_file_data *>(abfd->format_data);
  const pe_test::Block *fh = ro.child("ImageFileHeader");
  const pe_test::Block *oh = ro.child("ImageOptionalHeader");
  ASSERT_NE(fh, nullptr);
  ASSERT_NE(oh, nullptr);
  EXPECT_EQ(pe->real_flags, block_flags(fh, "Characteristics"));
  EXPECT_EQ(pe->dll, c.dll ? 1u : 0u);
  // The cast turns the peer's number into a signed 32-bit value, so stamps from 0x80000000 upwards
  // compare as the same negative number.
  EXPECT_EQ(pe->coff.timestamp, static_cast<int32_t>(fh->number("TimeDateStamp")));
  EXPECT_EQ(pe->coff.symbol_file_offset, fh->number("PointerToSymbolTable"));
  EXPECT_EQ(pe->coff.entry_count, fh->number("SymbolCount"));
  const pe_optional_header &o = pe->optional_header;
  EXPECT_EQ(o.Magic, oh->number("Magic"));
  EXPECT_EQ(o.ImageBase, oh->number("ImageBase"));
  EXPECT_EQ(o.SectionAlignment, oh->number("SectionAlignment"));
  EXPECT_EQ(o.FileAlignment, oh->number("FileAlignment"));
  EXPECT_EQ(o.SizeOfImage, oh->number("SizeOfImage"));
  EXPECT_EQ(o.SizeOfHeaders, oh->number("SizeOfHeaders"));
  EXPECT_EQ(o.SizeOfCode, oh->number("SizeOfCode"));
  EXPECT_EQ(o.SizeOfStackReserve, oh->number("SizeOfStackReserve"));
  EXPECT_EQ(o.Subsystem, oh->number("Subsystem"));
  EXPECT_EQ(o.MajorLinkerVersion, oh->number("MajorLinkerVersion"));
  EXPECT_EQ(o.NumberOfRvaAndSizes, oh->number("NumberOfRvaAndSize"));
  const pe_test::Block *dirs = oh->child("DataDirectory");
  ASSERT_NE(dirs, nullptr);
  // In the PE data directory, index 0 is the export table, 3 the exception table and 5 the base
  // relocation table.
  EXPECT_EQ(o.DataDirectory[0].VirtualAddress, dirs->number("ExportTableRVA"));
  EXPECT_EQ(o.DataDirectory[0].Size, dirs->number("ExportTableSize"));
  EXPECT_EQ(o.DataDirectory[5].VirtualAddress, dirs->number("BaseRelocationTableRVA"));
  EXPECT_EQ(o.DataDirectory[5].Size, dirs->number("BaseRelocationTableSize"));
  EXPECT_EQ(o.DataDirectory[3].Size, dirs->number("ExceptionTableSize"));
  // An entry point of 0 means there is none, and the start address must then be 0 and not the
  // image base. Otherwise base 0x140000000 with entry 0x1000 gives 0x140001000.
  uint64_t entry = oh->number("AddressOfEntryPoint");
  EXPECT_EQ(abfd->start_address, entry != 0 ? o.ImageBase + entry : 0);
  EXPECT_NE(abfd->flags & FILEF_EXECUTABLE, 0u);
  EXPECT_STREQ(xol_printable_arch_mach(abfd->arch->arch, abfd->arch->mach),
               c.machine[0] == 'x' ? "i386:x86-64" : "i386");

  std::vector<const pe_test::Block *> ros = ro.child("Sections")->all("Section");
  // The loop below walks the library's linked list and the peer's vector in step, so their lengths
  // have to agree first.
  ASSERT_EQ(abfd->section_count, ros.size());
  std::string bytes = xol_test::read_file(path);
  xol_section *s = abfd->sections;
  for (const pe_test::Block *r : ros) {
    ASSERT_NE(s, nullptr);
    std::string name = r->get("Name");
    // Only the text before the first space is the name; without a space, find gives npos and the
    // whole string is kept.
    name = name.substr(0, name.find(' '));
    SCOPED_TRACE(name);
    EXPECT_EQ(s->name, name);
    EXPECT_EQ(s->target_index, static_cast<int>(r->number("Number")));
    uint64_t vsize = r->number("VirtualSize"), raw = r->number("RawDataSize");
    uint32_t ch = block_flags(r, "Characteristics");
    EXPECT_EQ(s->vma, o.ImageBase + r->number("VirtualAddress"));
    EXPECT_EQ(s->lma, s->vma);
    // Raw data is padded to the file alignment, so the smaller size counts: raw 0x200 with virtual
    // 0x123 gives 0x123, and raw 0x200 with virtual 0x1000 gives 0x200. A virtual size of 0 leaves
    // the raw size in force.
    EXPECT_EQ(s->size, vsize != 0 && raw > vsize ? vsize : raw);
    EXPECT_EQ(static_cast<uint64_t>(s->file_offset), r->number("PointerToRawData"));
    auto *cs = static_cast<coff_section_data *>(s->format_data);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(cs->pe_data, nullptr);
    EXPECT_EQ(cs->pe_data->virtual_size, vsize);
    EXPECT_EQ(cs->pe_data->pe_flags, ch);
    // 0x20 marks code and 0x20000000 execute permission; either bit is enough for SECF_CODE.
    EXPECT_EQ((s->flags & SECF_CODE) != 0, (ch & 0x20000020) != 0);
    // 0x80000000 is the write permission, so a section without it must be read-only. For
    // characteristics 0x60000020 this means code that is read-only.
    EXPECT_EQ((s->flags & SECF_READONLY) == 0, (ch & 0x80000000u) != 0);
    // Initialised data of a debug name is debugging information.
    bool debug = name.rfind(".debug", 0) == 0;
    // 0x40 marks initialised data. Code is loaded whatever its name, while initialised data is
    // loaded only when its name does not start with ".debug".
    EXPECT_EQ((s->flags & SECF_LOAD) != 0, (ch & 0x20) != 0 || ((ch & 0x40) != 0 && !debug));
    EXPECT_EQ((s->flags & SECF_DEBUGGING) != 0, debug);
    EXPECT_EQ((s->flags & SECF_HAS_CONTENTS) != 0, r->number("PointerToRawData") != 0);
    // The contents are the bytes at PointerToRawData.
    if (s->size != 0) {
      // s->size is already cut to the virtual size where that is smaller, so alignment padding in
      // the file is not part of the comparison.
      std::string want = bytes.substr(r->number("PointerToRawData"), s->size);
      std::string got(s->size, '\0');
      ASSERT_TRUE(xol_get_section_contents(abfd, s, got.data(), 0, s->size));
      EXPECT_EQ(got, want);
    }
    s = s->next;
  }
  // Reading a "/N" name switches on the target's long section names.
  if (c.dwarf)
    EXPECT_TRUE(
        static_cast<const coff_backend_record *>(abfd->target->backend_record)->long_section_names);
  EXPECT_TRUE(xol_close(abfd));
}

// Symbols against llvm-nm: address = ImageBase + section RVA + value.
TEST_P(Images, SymbolsMatchLlvmNm) {
  const ImageCase &c = GetParam();
  std::string path = image_of(c);
  ASSERT_FALSE(path.empty());
  std::string nm = xol_test::run_output("llvm-nm --no-sort '" + path + "'");
  // A multiset ignores the order of the symbols but still counts duplicates, so a symbol listed
  // twice by one side must be listed twice by the other.
  std::multiset<std::string> want;
  std::istringstream in(nm);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, letter, name;
    fields >> address >> letter >> name;
    // llvm-nm's letters for locals are lower-case, as ours.
    want.insert(std::to_string(std::strtoull(address.c_str(), nullptr, 16)) + " " + letter + " " +
                name);
  }
  xol *abfd = open_object(path);
  ASSERT_NE(abfd, nullptr);
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  ASSERT_GT(bound, 0);
  // The bound is in bytes, so it is divided by the pointer size to get the number of slots.
  std::vector<xol_symbol *> symbols(bound / sizeof(xol_symbol *));
  int64_t count = xol_canonicalize_symtab(abfd, symbols.data());
  ASSERT_GT(count, 0);
  std::multiset<std::string> got;
  for (int64_t i = 0; i < count; i++) {
    xol_symbol *sym = symbols[i];
    char letter = static_cast<char>(xol_decode_symclass(sym));
    // A symbol's value is relative to its section, so the section address is added to get the
    // absolute address llvm-nm prints. Both sides write it in decimal, which removes differences
    // in zero padding.
    got.insert(std::to_string(sym->section->vma + sym->value) + " " + letter + " " + sym->name);
    coff_internal_syment se;
    // The raw symbol record must carry the same section-relative value as the canonical symbol.
    ASSERT_TRUE(xol_coff_get_syment(abfd, sym, &se));
    EXPECT_EQ(se.value, sym->value);
  }
  EXPECT_EQ(got, want);
  // The long name comes from the string table.
  bool long_name = false;
  // A substring search is used because C names on i686 carry a leading underscore.
  for (int64_t i = 0; i < count; i++)
    long_name |= std::strstr(symbols[i]->name, "a_function_with_a_long_name") != nullptr;
  EXPECT_TRUE(long_name);
  EXPECT_TRUE(xol_close(abfd));
}

// Each target refuses the other machine's image.
TEST_P(Images, OtherMachineIsRefused) {
  const ImageCase &c = GetParam();
  std::string path = image_of(c);
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  const xol_target *other = c.machine[0] == 'x' ? &i386pei_vec : &x86_64pei_vec;
  // As recognition does: the descriptor takes the target being asked.
  abfd->target = other;
  // Clearing the error first ensures that the wrong-format code read below was set by this check
  // and not left over from an earlier call.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(other->check_format[xol_format_object](abfd), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  // A refused image must still close properly, even with the other target left in the descriptor.
  EXPECT_TRUE(xol_close(abfd));
}

// Test names may hold only letters, digits and underscores, so they are built here and not taken
// from target names such as pei-i386. An i686 DLL with DWARF becomes i386_dll_dwarf.
INSTANTIATE_TEST_SUITE_P(LldLink, Images, ::testing::ValuesIn(kImages), [](const auto &info) {
  return std::string(info.param.machine[0] == 'x' ? "x86_64" : "i386") +
         (info.param.dll ? "_dll" : "_exe") + (info.param.dwarf ? "_dwarf" : "");
});

// Compiler objects are not images.
TEST(PeRead, CompilerObjectsAreRefused) {
  for (const char *target : {"x86_64-pc-windows-msvc", "i686-pc-windows-msvc", "x86_64-w64-mingw32",
                             "i686-w64-mingw32"}) {
    SCOPED_TRACE(target);
    std::string obj = xol_test::compile(pe_test::kProgram, std::string("o-") + target + ".obj",
                                        std::string("--target=") + target);
    ASSERT_FALSE(obj.empty());
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    for (const xol_target *t : {&i386pei_vec, &x86_64pei_vec}) {
      // Both targets are tried on one descriptor, and the first check moves the read position, so
      // each attempt has to start again at the beginning of the file.
      ASSERT_EQ(xol_seek(abfd, 0, SEEK_SET), 0);
      abfd->target = t;
      EXPECT_EQ(t->check_format[xol_format_object](abfd), nullptr);
      EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    }
    // After the direct calls, the general recognition routine has to refuse the object as well.
    EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
    xol_close(abfd);
  }
}

}  // namespace
