// Bad input: every prefix of a small object, single-field corruptions of
// the headers, and crafted files that target the reader's checks.  Each
// must give an error or a readable result, never a crash, a hang or a read
// out of bounds (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Opens BYTES as a file and tries object and core recognition, touching
// every section and string the reader made.
bool try_read(const std::string &bytes, const std::string &name = "corrupt.bin") {
  std::string path = xol_test::temp_path(name);
  xol_test::write_file(path, bytes);
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return false;
  bool ok = xol_check_format(abfd, xol_format_object) || xol_check_format(abfd, xol_format_core);
  if (ok) {
    for (xol_section *s = abfd->sections; s; s = s->next) EXPECT_NE(s->name, nullptr);
    auto *t = static_cast<elf_file_data *>(abfd->format_data);
    for (uint32_t i = 0; i < t->num_sections; i++)
      xol_elf_string_from_elf_section(abfd, t->elf_header.e_shstrndx,
                                      t->section_headers[i]->sh_name);
  }
  xol_close(abfd);
  return ok;
}

std::string small_object(const char *flags = "") {
  std::string obj = xol_test::compile(
      "int v = 1; int f(int x) { return x + v; }\n"
      "inline int g(int x) { return x * 2 + v; } int h(int y) { return g(y); }\n",
      std::string("small") + (flags[0] ? "32" : "64") + ".o", std::string("-x c++ ") + flags);
  return xol_test::read_file(obj);
}

TEST(ElfCorrupt, EveryPrefixOfAnObject) {
  std::string bytes = small_object();
  ASSERT_FALSE(bytes.empty());
  xol_test::StderrCapture quiet;
  EXPECT_TRUE(try_read(bytes));
  for (size_t n = 0; n < bytes.size(); n++) try_read(bytes.substr(0, n));
}

// Each header field of both classes set to a few hostile values.
TEST(ElfCorrupt, HeaderFieldSweep) {
  for (const char *flags : {"", "--target=i386-linux-gnu"}) {
    std::string bytes = small_object(flags);
    ASSERT_GE(bytes.size(), 64u);
    bool is64 = bytes[4] == 2;
    size_t ehsize = is64 ? 64 : 52;
    const uint64_t values[] = {
        0, 1, 0x7f, 0xff, 0xff00, 0xffff, 0x7fffffff, 0xffffffff, 0xfffffffffffffff0ull};
    xol_test::StderrCapture quiet;
    // Every 1-, 2-, 4- and 8-byte field position of the file header.
    for (size_t off = 16; off < ehsize; off += 2) {
      for (size_t width : {2, 4, 8}) {
        if (off + width > ehsize) continue;
        for (uint64_t v : values) {
          std::string b = bytes;
          std::memcpy(&b[off], &v, width);
          try_read(b);
        }
      }
    }
    // Fields of every section header.
    uint64_t shoff;
    uint16_t shnum;
    if (is64) {
      std::memcpy(&shoff, &bytes[0x28], 8);
      std::memcpy(&shnum, &bytes[0x3c], 2);
    } else {
      uint32_t o;
      std::memcpy(&o, &bytes[0x20], 4);
      shoff = o;
      std::memcpy(&shnum, &bytes[0x30], 2);
    }
    size_t shsize = is64 ? 64 : 40;
    for (uint16_t i = 0; i < shnum; i++) {
      for (size_t f = 0; f < shsize; f += 4) {
        for (uint64_t v :
             {uint64_t{0}, uint64_t{0xffffffff}, uint64_t{0x7fff0000}, uint64_t{shnum}}) {
          std::string b = bytes;
          size_t at = shoff + i * shsize + f;
          if (at + 4 > b.size()) continue;
          uint32_t w = static_cast<uint32_t>(v);
          std::memcpy(&b[at], &w, 4);
          try_read(b);
        }
      }
    }
  }
}

// Little-endian writers for building crafted files.
void put16(std::string &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::string &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::string &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// An ELF64 x86-64 header with SHNUM section headers at 64 and a file of
// SIZE bytes.
std::string elf64(uint16_t type, uint16_t shnum, size_t size) {
  std::string b(size, '\0');
  const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(&b[0], ident, sizeof ident);
  put16(b, 16, type);
  put16(b, 18, 62);
  put32(b, 20, 1);
  put64(b, 40, shnum ? 64 : 0);
  put16(b, 52, 64);
  put16(b, 58, 64);
  put16(b, 60, shnum);
  return b;
}

// An x86-64 core file whose one program header, a PT_NOTE, holds NOTES
// right after it.
std::string core_with_notes(const std::string &notes) {
  std::string b = elf64(ELF_ET_CORE, 0, 64 + 56 + notes.size());
  put64(b, 32, 64);
  put16(b, 54, 56);
  put16(b, 56, 1);
  put32(b, 64, ELF_PT_NOTE);
  put64(b, 64 + 8, 64 + 56);
  put64(b, 64 + 32, notes.size());
  std::memcpy(&b[64 + 56], notes.data(), notes.size());
  return b;
}

void shdr(std::string &b, unsigned i, uint32_t name, uint32_t type, uint64_t flags, uint64_t off,
          uint64_t size, uint32_t link, uint32_t info, uint64_t entsize) {
  size_t at = 64 + i * 64;
  put32(b, at, name);
  put32(b, at + 4, type);
  put64(b, at + 8, flags);
  put64(b, at + 24, off);
  put64(b, at + 32, size);
  put32(b, at + 40, link);
  put32(b, at + 44, info);
  put64(b, at + 48, 1);
  put64(b, at + 56, entsize);
}

// The file-header checks of recognition, each on a file that is an
// object without it: a relocatable file needs section headers, section
// headers need their offset and their size, and a core file is not an
// object.  An executable with program headers only is an object without
// sections.
TEST(ElfCorrupt, FileHeaderChecksOfRecognition) {
  // ET_REL with a null header and a string table at 64; names after.
  auto base = [](uint16_t type) {
    std::string b = elf64(type, 2, 64 + 2 * 64 + 16);
    put16(b, 62, 1);
    std::memcpy(&b[64 + 2 * 64], "\0.shstrtab", 11);
    shdr(b, 1, 1, ELF_SHT_STRTAB, 0, 64 + 2 * 64, 11, 0, 0, 0);
    return b;
  };
  // One PT_LOAD program header at the end of the file.
  auto with_phdr = [](std::string b) {
    size_t at = b.size();
    b.resize(at + 56);
    put64(b, 32, at);
    put16(b, 54, 56);
    put16(b, 56, 1);
    put32(b, at, 1);
    return b;
  };
  struct Case {
    const char *what;
    std::string bytes;
    bool object;
  } cases[] = {
      {"relocatable", base(ELF_ET_REL), true},
      {"relocatable without section headers",
       [&] {
         std::string b = base(ELF_ET_REL);
         put64(b, 40, 0);
         put16(b, 60, 0);
         put16(b, 62, 0);
         return b;
       }(),
       false},
      {"section headers without their offset",
       [&] {
         std::string b = base(ELF_ET_EXEC);
         put64(b, 40, 0);
         return b;
       }(),
       false},
      {"section header size 40 in a 64-bit file",
       [&] {
         std::string b = base(ELF_ET_REL);
         put16(b, 58, 40);
         return b;
       }(),
       false},
      {"core file", with_phdr(base(ELF_ET_CORE)), false},
      {"executable with program headers only",
       [&] {
         std::string b = with_phdr(base(ELF_ET_EXEC));
         put64(b, 40, 0);
         put16(b, 60, 0);
         put16(b, 62, 0);
         return b;
       }(),
       true},
  };
  xol_test::StderrCapture quiet;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = xol_test::temp_path("hdrcheck.o");
    xol_test::write_file(path, c.bytes);
    xol *abfd = xol_openr(path.c_str(), "elf64-x86-64");
    ASSERT_NE(abfd, nullptr);
    EXPECT_EQ(xol_check_format(abfd, xol_format_object), c.object) << xol_errmsg(xol_get_error());
    if (c.object)
      EXPECT_EQ(static_cast<elf_file_data *>(abfd->format_data)->num_sections,
                c.bytes[60] == 0 ? 0u : 2u);
    xol_close(abfd);
  }
}

TEST(ElfCorrupt, CountsAreCheckedBeforeAllocating) {
  xol_test::StderrCapture quiet;
  {
    // e_shnum 0 with a huge count in header 0: the last header is not in
    // the file, so nothing of that size is allocated.
    std::string b = elf64(ELF_ET_REL, 1, 64 + 64);
    put16(b, 60, 0);
    put64(b, 64 + 32, 53687091);
    EXPECT_FALSE(try_read(b, "bigshnum"));
    put64(b, 64 + 32, 53687092);
    EXPECT_FALSE(try_read(b, "toomanyshnum"));
    // No count at all while the header offset is set.
    put64(b, 64 + 32, 0);
    EXPECT_FALSE(try_read(b, "zeroshnum"));
  }
  {
    // e_phnum PN_XNUM with 0xffffffff program headers in header 0.
    std::string b = elf64(ELF_ET_EXEC, 1, 64 + 64);
    put16(b, 56, 0xffff);
    put16(b, 54, 56);
    put64(b, 32, 64);
    put32(b, 64 + 44, 0xffffffff);
    EXPECT_FALSE(try_read(b, "bigphnum"));
  }
  {
    // A group whose size is larger than the file.
    std::string b = elf64(ELF_ET_REL, 5, 64 + 5 * 64 + 64);
    put16(b, 62, 1);
    size_t strs = 64 + 5 * 64;
    const char names[] = "\0.shstrtab\0.group\0.text\0.symtab";
    std::memcpy(&b[strs], names, sizeof names);
    shdr(b, 1, 1, ELF_SHT_STRTAB, 0, strs, sizeof names, 0, 0, 0);
    shdr(b, 2, 11, ELF_SHT_GROUP, 0, strs, 0x8000000000000000ull, 4, 0, 4);
    shdr(b, 3, 18, ELF_SHT_PROGBITS, ELF_SHF_GROUP, strs, 4, 0, 0, 0);
    shdr(b, 4, 24, ELF_SHT_SYMTAB, 0, strs, 0, 1, 0, 24);
    EXPECT_FALSE(try_read(b, "biggroup"));
  }
}

TEST(ElfCorrupt, StringsComeOnlyFromStringTables) {
  // The section-name index points at a symbol table: "bad string table",
  // not a read past the table's end.
  std::string b = elf64(ELF_ET_REL, 3, 64 + 3 * 64 + 48);
  size_t data = 64 + 3 * 64;
  std::memset(&b[data], 'x', 48);
  put16(b, 62, 2);
  shdr(b, 1, 0, ELF_SHT_PROGBITS, 0, data, 48, 0, 0, 0);
  shdr(b, 2, 1, ELF_SHT_SYMTAB, 0, data, 48, 0, 0, 24);
  xol_test::StderrCapture err;
  EXPECT_FALSE(try_read(b, "badstrtab"));
  EXPECT_NE(err.finish().find("bad string table"), std::string::npos);
}

// Sections whose links and infos point at each other in a cycle, or at
// themselves: relocations of relocations, a symbol table linked to itself
// or to its index section and back, version and hash tables of a dynamic
// symbol table that links to them.  Each file reads or fails cleanly,
// including its symbols and relocations, and the reader never recurses
// without end.
TEST(ElfCorrupt, LinkCyclesEndCleanly) {
  struct Sec {
    uint32_t type, link, info;
    uint64_t flags;
    int payload;  // 0 symbols, 1 a relocation, 2 sixteen zero bytes
  };
  struct Case {
    const char *what;
    std::vector<Sec> secs;  // section headers 2, 3, ...
  } cases[] = {
      {"rela of itself", {{ELF_SHT_RELA, 2, 2, 0, 1}}},
      {"relas of each other", {{ELF_SHT_RELA, 3, 3, 0, 1}, {ELF_SHT_RELA, 2, 2, 0, 1}}},
      {"rela, symtab, rela",
       {{ELF_SHT_RELA, 3, 4, 0, 1}, {ELF_SHT_SYMTAB, 2, 2, 0, 0}, {ELF_SHT_RELA, 3, 2, 0, 1}}},
      {"symtab linked to itself", {{ELF_SHT_SYMTAB, 2, 2, 0, 0}}},
      {"symtab and its index section",
       {{ELF_SHT_SYMTAB, 3, 2, 0, 0}, {ELF_SHT_SYMTAB_SHNDX, 2, 0, 0, 2}}},
      {"index section of itself", {{ELF_SHT_SYMTAB_SHNDX, 2, 0, 0, 2}}},
      {"dynsym and hash", {{ELF_SHT_DYNSYM, 3, 1, 2, 0}, {ELF_SHT_HASH, 2, 0, 2, 2}}},
      {"gnu hash and dynsym", {{ELF_SHT_GNU_HASH, 3, 0, 2, 2}, {ELF_SHT_DYNSYM, 2, 1, 2, 0}}},
      {"versym and dynsym", {{ELF_SHT_GNU_VERSYM, 3, 0, 2, 2}, {ELF_SHT_DYNSYM, 2, 1, 2, 0}}},
      {"verneed of itself", {{ELF_SHT_GNU_VERNEED, 2, 1, 2, 2}}},
      {"verdef of itself", {{ELF_SHT_GNU_VERDEF, 2, 1, 2, 2}}},
      {"dynamic of itself", {{ELF_SHT_DYNAMIC, 2, 0, 3, 2}}},
      {"rela of its own dynsym", {{ELF_SHT_DYNSYM, 3, 1, 2, 0}, {ELF_SHT_RELA, 2, 2, 2, 1}}},
      {"group of itself", {{ELF_SHT_GROUP, 2, 1, 0, 2}}},
  };
  // Payloads: a null symbol and a global function in section 2; one
  // relocation against symbol 1; zeros.
  std::string symbols(48, '\0');
  put32(symbols, 24, 1);
  symbols[28] = 0x12;
  put16(symbols, 30, 2);
  std::string rela(24, '\0');
  put64(rela, 8, (uint64_t{1} << 32) | 1);
  const std::string payloads[] = {symbols, rela, std::string(16, '\0')};
  const uint64_t entsizes[] = {24, 24, 4};
  const char names[] = "\0.shstrtab\0.s";
  xol_test::StderrCapture quiet;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t shnum = static_cast<uint16_t>(2 + c.secs.size());
    size_t data = 64 + shnum * 64;
    std::string b = elf64(c.secs[0].flags & 2 ? ELF_ET_DYN : ELF_ET_REL, shnum, data);
    put16(b, 62, 1);
    b.append(names, sizeof names);
    shdr(b, 1, 1, ELF_SHT_STRTAB, 0, data, sizeof names, 0, 0, 0);
    for (size_t i = 0; i < c.secs.size(); i++) {
      const Sec &s = c.secs[i];
      size_t at = b.size();
      b += payloads[s.payload];
      shdr(b, static_cast<unsigned>(2 + i), 11, s.type, s.flags, at, payloads[s.payload].size(),
           s.link, s.info, entsizes[s.payload]);
    }
    std::string path = xol_test::temp_path("cycle.o");
    xol_test::write_file(path, b);
    try_read(b, "cycle.o");
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    if (xol_check_format(abfd, xol_format_object)) {
      std::vector<xol_symbol *> syms, dynsyms;
      int64_t bound = xol_get_symtab_upper_bound(abfd);
      if (bound > 0) {
        syms.resize(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
        if (xol_canonicalize_symtab(abfd, syms.data()) < 0) syms.clear();
      }
      bound = xol_get_dynamic_symtab_upper_bound(abfd);
      if (bound > 0) {
        dynsyms.resize(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
        if (xol_canonicalize_dynamic_symtab(abfd, dynsyms.data()) < 0) dynsyms.clear();
      }
      for (xol_section *s = abfd->sections; s != nullptr && !syms.empty(); s = s->next) {
        int64_t rb = xol_get_reloc_upper_bound(abfd, s);
        if (rb <= 0) continue;
        std::vector<xol_reloc *> rel(static_cast<size_t>(rb) / sizeof(xol_reloc *) + 1);
        xol_canonicalize_reloc(abfd, s, rel.data(), syms.data());
      }
      int64_t rb = xol_get_dynamic_reloc_upper_bound(abfd);
      if (rb > 0 && !dynsyms.empty()) {
        std::vector<xol_reloc *> rel(static_cast<size_t>(rb) / sizeof(xol_reloc *) + 1);
        xol_canonicalize_dynamic_reloc(abfd, rel.data(), dynsyms.data());
      }
    }
    xol_close(abfd);
  }
}

TEST(ElfCorrupt, GroupMemberOutOfRange) {
  std::string bytes = small_object();
  uint64_t shoff;
  uint16_t shnum;
  std::memcpy(&shoff, &bytes[0x28], 8);
  std::memcpy(&shnum, &bytes[0x3c], 2);
  bool patched = false;
  for (uint16_t i = 1; i < shnum && !patched; i++) {
    size_t at = shoff + i * 64;
    uint32_t type;
    std::memcpy(&type, &bytes[at + 4], 4);
    uint64_t off, size;
    std::memcpy(&off, &bytes[at + 24], 8);
    std::memcpy(&size, &bytes[at + 32], 8);
    if (type == ELF_SHT_GROUP && size >= 8) {
      put32(bytes, off + size - 4, 0x7fffffff);  // the last member: a relocation section
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  xol_test::StderrCapture err;
  bool ok = try_read(bytes, "badgroup.o");
  std::string text = err.finish();
  EXPECT_TRUE(ok) << text;
  EXPECT_NE(text.find("invalid SHT_GROUP entry"), std::string::npos) << text;
}

// An executable whose loaded section is not congruent to its file offset
// modulo the page size is not demand paged.
TEST(ElfCorrupt, IncongruentSectionIsNotDemandPaged) {
  std::string exe = xol_test::link({xol_test::compile("int main(void){return 0;}\n", "paged.o")},
                                   "paged.exe", "");
  std::string bytes = xol_test::read_file(exe);
  auto flags_of = [](const std::string &b, const char *name) {
    std::string path = xol_test::temp_path(name);
    xol_test::write_file(path, b);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    uint32_t f = xol_check_format(abfd, xol_format_object) ? abfd->flags : 0;
    bool has_output = static_cast<elf_file_data *>(abfd->format_data)->output != nullptr;
    EXPECT_FALSE(has_output);  // opened for reading only
    xol_close(abfd);
    return f;
  };
  EXPECT_TRUE(flags_of(bytes, "paged-ok.exe") & FILEF_DEMAND_PAGED);
  uint64_t shoff;
  uint16_t shnum;
  std::memcpy(&shoff, &bytes[0x28], 8);
  std::memcpy(&shnum, &bytes[0x3c], 2);
  for (uint16_t i = 1; i < shnum; i++) {
    size_t at = shoff + i * 64;
    uint32_t type;
    uint64_t flags, addr, size;
    std::memcpy(&type, &bytes[at + 4], 4);
    std::memcpy(&flags, &bytes[at + 8], 8);
    std::memcpy(&addr, &bytes[at + 16], 8);
    std::memcpy(&size, &bytes[at + 32], 8);
    if (type == ELF_SHT_PROGBITS && (flags & ELF_SHF_ALLOC) && size != 0) {
      put64(bytes, at + 16, addr + 1);
      break;
    }
  }
  EXPECT_FALSE(flags_of(bytes, "paged-bad.exe") & FILEF_DEMAND_PAGED);
}

// The machine field decides between the x86 and the generic vectors.
TEST(ElfCorrupt, MachineDecidesTheVector) {
  auto format_of = [](std::string b, uint16_t machine, xol_format kind) {
    put16(b, 18, machine);
    std::string path = xol_test::temp_path("machine.bin");
    xol_test::write_file(path, b);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    std::string name = xol_check_format(abfd, kind) ? abfd->target->name : "-";
    xol_close(abfd);
    return name;
  };
  std::string obj = small_object();
  EXPECT_EQ(format_of(obj, ELF_EM_X86_64, xol_format_object), "elf64-x86-64");
  EXPECT_EQ(format_of(obj, ELF_EM_386, xol_format_object), "elf64-little");
  // A core of a machine that a listed vector knows is that vector's; a
  // core of an unknown machine is the generic vector's.
  std::string core = elf64(ELF_ET_CORE, 0, 64 + 56);
  put64(core, 32, 64);
  put16(core, 54, 56);
  put16(core, 56, 1);
  put32(core, 64, ELF_PT_LOAD);
  EXPECT_EQ(format_of(core, ELF_EM_X86_64, xol_format_core), "elf64-x86-64");
  EXPECT_EQ(format_of(core, 0x1234, xol_format_core), "elf64-little");
}

TEST(ElfCorrupt, ShortCoreNotesAreSkipped) {
  // A core with one PT_NOTE segment holding NetBSD, OpenBSD, QNX and
  // Linux status notes whose descriptors are too short for their fields.
  std::string notes;
  auto note = [&](const std::string &owner, uint32_t type, size_t descsz) {
    std::string n(12, '\0');
    put32(n, 0, static_cast<uint32_t>(owner.size()));
    put32(n, 4, static_cast<uint32_t>(descsz));
    put32(n, 8, type);
    n += owner;
    n.resize((n.size() + 3) & ~size_t{3}, '\0');
    n += std::string(descsz, '\x7f');
    n.resize((n.size() + 3) & ~size_t{3}, '\0');
    notes += n;
  };
  note("NetBSD-CORE@12", 1, 20);  // owner without NUL, "@" inside namesz
  note("OpenBSD", 10, 8);
  note("QNX", 8, 6);
  note("CORE", 1, 8);
  note("CORE", 3, 8);
  note("SPU/xyz", 5, 4);  // owner without NUL
  std::string b = core_with_notes(notes);
  std::string path = xol_test::temp_path("shortnotes.core");
  xol_test::write_file(path, b);
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_core));
  EXPECT_EQ(xol_core_file_pid(abfd), 0);
  EXPECT_NE(xol_get_section_by_name(abfd, "SPU/xyz"), nullptr);
  xol_close(abfd);
}

// The thread id after '@' in a NetBSD owner name: a number too large for
// the 32-bit id, however long, leaves the id as if the name had none.
TEST(ElfCorrupt, NetbsdThreadIdOverflow) {
  struct Case {
    std::string digits;
    int32_t lwpid;
  } cases[] = {
      {"12", 12},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"4294967308", 0},  // 2^32 + 12 would be cut to 12
      {std::string(25, '9'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digits);
    std::string owner = "NetBSD-CORE@" + c.digits;
    std::string notes(12, '\0');
    put32(notes, 0, static_cast<uint32_t>(owner.size() + 1));
    put32(notes, 8, 2);
    notes += owner;
    notes.resize((notes.size() + 4) & ~size_t{3}, '\0');
    std::string b = core_with_notes(notes);
    std::string path = xol_test::temp_path("netbsd-lwp.core");
    xol_test::write_file(path, b);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_core));
    EXPECT_EQ(static_cast<elf_file_data *>(abfd->format_data)->core->lwpid, c.lwpid);
    xol_close(abfd);
  }
  // The stored reproducer (25 nines), through the x86-64 vector and through
  // recognition.
  for (const char *target : {"elf64-x86-64", static_cast<const char *>(nullptr)}) {
    xol *abfd = xol_openr(XOL_TEST_INPUTS "/netbsd-lwp-overflow.core", target);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_core));
    EXPECT_EQ(static_cast<elf_file_data *>(abfd->format_data)->core->lwpid, 0);
    xol_close(abfd);
  }
}

TEST(ElfCorrupt, NoteBuffers) {
  // Built around an object descriptor, as for a note section.
  std::string obj = xol_test::compile("int x;\n", "notes-host.o");
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  struct Case {
    const char *what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"empty", std::string(), true},
      {"short", std::string(11, '\0'), false},
      {"one empty note", std::string(12, '\0'), true},
      {"stray byte", std::string(13, '\0'), false},
      {"name past end", std::string("\x10\0\0\0\0\0\0\0\1\0\0\0", 12), false},
      {"desc past end", std::string("\0\0\0\0\x10\0\0\0\1\0\0\0", 12), false},
      {"empty build id", std::string("\4\0\0\0\0\0\0\0\3\0\0\0GNU\0", 16), false},
      {"build id", std::string("\4\0\0\0\2\0\0\0\3\0\0\0GNU\0\xab\xcd\0\0", 20), true},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = c.bytes;
    EXPECT_EQ(elf_note_buffer_parse(abfd, copy.data(), copy.size(), 0), c.ok);
  }
  xol_close(abfd);
}

}  // namespace
