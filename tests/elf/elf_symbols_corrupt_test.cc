// Damaged symbol, version and relocation tables: each gives its message
// or error and a usable result, never a crash or a read out of bounds (the
// sanitizer build runs these too).  The inputs are good files made by
// clang and lld, edited in one field.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "elf/versioned_library.h"
#include "tools/xol-dump-symbols.h"

namespace {

// Little-endian ELFCLASS64 fields, for editing files.
uint64_t get(const std::string &b, size_t off, int n) {
  // Starting from zero leaves the upper bytes clear when N is less than 8. The copy puts the
  // file's bytes into the low end of V, which needs a little-endian host.
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, n);
  return v;
}
// Overwrites N bytes with the low bytes of V and never lengthens the string; OFF + N must lie
// within it.
void put(std::string &b, size_t off, int n, uint64_t v) { std::memcpy(&b[off], &v, n); }

// One section header, decoded far enough to find a section's contents. A test edits the contents
// through offset, and the header itself through at: at + 0x20 is sh_size, at + 0x28 sh_link and at
// + 0x2c sh_info.
struct Shdr {
  size_t at;  // offset of the header in the file
  uint32_t type, link, info;
  uint64_t offset, size, entsize;
  std::string name;
};

// Walks the section header table by e_shoff (0x28), e_shnum (0x3c) and e_shstrndx (0x3e), with 64
// bytes to a header. The null section is kept, so a position in the result is the ELF section
// index. Nothing is range-checked, so call it on the good bytes before editing them.
std::vector<Shdr> sections(const std::string &b) {
  std::vector<Shdr> out;
  uint64_t shoff = get(b, 0x28, 8);
  unsigned n = get(b, 0x3c, 2), strndx = get(b, 0x3e, 2);
  // sh_offset of the section name table; the sh_name of a header counts from there.
  uint64_t stroff = get(b, shoff + strndx * 64 + 0x18, 8);
  for (unsigned i = 0; i < n; i++) {
    size_t at = shoff + i * 64;
    out.push_back(
        {at, static_cast<uint32_t>(get(b, at + 4, 4)), static_cast<uint32_t>(get(b, at + 0x28, 4)),
         static_cast<uint32_t>(get(b, at + 0x2c, 4)), get(b, at + 0x18, 8), get(b, at + 0x20, 8),
         get(b, at + 0x38, 8), std::string(b.data() + stroff + get(b, at, 4))});
  }
  return out;
}

// The result refers into S, which must outlive it. An unknown name records a test failure and
// yields section 0, so that the caller can run on.
const Shdr &find(const std::vector<Shdr> &s, const std::string &name) {
  for (const Shdr &h : s)
    if (h.name == name) return h;
  ADD_FAILURE() << "no section " << name;
  return s[0];
}
// Works by address: find returns an element of S itself, so its distance from the first element is
// the section index. A missing name gives 0, with the failure recorded by find.
unsigned index_of(const std::vector<Shdr> &s, const std::string &name) {
  return static_cast<unsigned>(&find(s, name) - &s[0]);
}

const std::string &object_bytes() {
  // Compiled on the first call and kept for the whole run. Callers get a const reference and copy
  // the string before they edit it.
  static std::string b = xol_test::read_file(
      xol_test::compile("extern int ext; int g1 = 1, g2 = 2; static int loc = 3;\n"
                        "int f(void) { return ext + g1 + g2 + loc; }\n"
                        "int *p = &ext;\n",
                        "corrupt-src.o", "-O1"));
  return b;
}

// The versioned library: two version definitions besides the file's own,
// and one version need.
const std::string &library_bytes() {
  static std::string b = xol_test::read_file(elf_test::versioned_library());
  return b;
}

// The outcome of reading a file's tables.
struct Outcome {
  // -2 means the read was not attempted, -1 that it failed, and 0 or more is the symbol count.
  // relocs adds up the sections whose relocations could be read.
  int64_t symbols = -2, dynamic = -2, relocs = 0;
  xol_error symbol_error = xol_error_no_error, dynamic_error = xol_error_no_error,
            reloc_error = xol_error_no_error;
  std::string messages;
  std::vector<std::string> names, reloc_symbols;
  uint32_t verref_count = 0, verdef_count = 0;
  bool versions = false;  // some dynamic symbol has a version index
};

// Writes BYTES to a file, opens it and reads the symbols, the dynamic symbols and then the
// relocations, going on after a failure so that one damaged table does not hide the others. EDIT
// runs between the format check and the first table read, so it can change headers in memory. A
// file that is not accepted as an object returns with both counts at -2.
Outcome read_all(const std::string &bytes, const std::function<void(xol *)> &edit = nullptr) {
  Outcome o;
  std::string path = xol_test::temp_path("corrupt.so");
  xol_test::write_file(path, bytes);
  // Capturing starts before the open, so messages from the format check are collected too.
  xol_test::StderrCapture err;
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return o;
  if (!xol_check_format(abfd, xol_format_object)) {
    xol_close(abfd);
    o.messages = err.finish();
    return o;
  }
  if (edit) edit(abfd);
  int64_t sbytes = xol_get_symtab_upper_bound(abfd);
  // The bound is in bytes for 8-byte pointers. There is at least one element even when the bound
  // is an error or zero.
  std::vector<xol_symbol *> syms(sbytes > 0 ? sbytes / 8 + 1 : 1);
  // When the bound is refused the table is not read, and the error fetched on the next line is the
  // one the bound call left.
  o.symbols = sbytes < 0 ? -1 : xol_canonicalize_symtab(abfd, syms.data());
  if (o.symbols < 0) o.symbol_error = xol_get_error();
  for (int64_t i = 0; i < o.symbols; i++) o.names.push_back(syms[i]->name);
  int64_t dbytes = xol_get_dynamic_symtab_upper_bound(abfd);
  std::vector<xol_symbol *> dsyms(dbytes > 0 ? dbytes / 8 + 1 : 1);
  // Without a positive bound dynamic stays at -2, which keeps a file with no dynamic symbols apart
  // from one whose table failed to read (-1).
  if (dbytes > 0) {
    o.dynamic = xol_canonicalize_dynamic_symtab(abfd, dsyms.data());
    if (o.dynamic < 0) o.dynamic_error = xol_get_error();
    // Version indices 0 and 1 are the reserved local and global ones, so only a larger index shows
    // that the version table was used.
    for (int64_t i = 0; i < o.dynamic; i++)
      if (reinterpret_cast<elf_symbol *>(dsyms[i])->version > 1) o.versions = true;
  }
  for (xol_section *sec = abfd->sections; sec; sec = sec->next) {
    int64_t rb = xol_get_reloc_upper_bound(abfd, sec);
    // 8 bytes hold just the closing null pointer, so there is nothing to read; a negative bound is
    // skipped here as well.
    if (rb <= 8) continue;
    std::vector<xol_reloc *> rel(rb / 8);
    int64_t n =
        xol_canonicalize_reloc(abfd, sec, rel.data(), o.symbols >= 0 ? syms.data() : nullptr);
    // The error is noted and the loop goes on to the next section. A later success does not clear
    // it, while a later failure replaces it.
    if (n < 0) {
      o.reloc_error = xol_get_error();
      continue;
    }
    o.relocs += n;
    for (int64_t i = 0; i < n; i++)
      o.reloc_symbols.push_back(
          *rel[i]->symbol == xol_abs_section_ptr->symbol ? "*ABS*" : (*rel[i]->symbol)->name);
  }
  // These counts live in the open file's own data, so they are copied out before the close.
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  o.verref_count = t->verref_count;
  o.verdef_count = t->verdef_count;
  xol_close(abfd);
  // Finishing the capture after the close also takes in what closing prints.
  o.messages = err.finish();
  return o;
}

bool contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

TEST(ElfSymbolsCorrupt, GoodFilesReadCleanly) {
  Outcome o = read_all(object_bytes());
  EXPECT_GT(o.symbols, 3);
  EXPECT_GT(o.relocs, 3);
  EXPECT_EQ(o.messages, "");
  Outcome l = read_all(library_bytes());
  EXPECT_GT(l.dynamic, 3);
  EXPECT_TRUE(l.versions);
  EXPECT_EQ(l.verdef_count, 3u);
  EXPECT_EQ(l.verref_count, 1u);
  EXPECT_EQ(l.messages, "");
}

TEST(ElfSymbolsCorrupt, SymbolTableFields) {
  const std::string &good = object_bytes();
  auto sh = sections(good);
  const Shdr &symtab = find(sh, ".symtab");
  size_t last = symtab.offset + symtab.size - 24;  // the last symbol, a global
  {
    SCOPED_TRACE("string offset out of range");
    std::string b = good;
    // st_name is the first field of a symbol. The bad offset costs the symbol its name but not its
    // place in the table.
    put(b, last, 4, 0xfffffff0u);
    Outcome o = read_all(b);
    ASSERT_GT(o.symbols, 0);
    EXPECT_EQ(o.names.back(), "(null)");
    EXPECT_TRUE(contains(o.messages, "invalid string offset")) << o.messages;
  }
  {
    SCOPED_TRACE("sh_link to a section that holds no strings");
    std::string b = good;
    // Refusing the table is accepted as well; if it is read, no name may be made up from the bytes
    // of .text.
    put(b, symtab.at + 0x28, 4, index_of(sh, ".text"));
    Outcome o = read_all(b);
    if (o.symbols >= 0)
      for (const std::string &n : o.names)
        EXPECT_TRUE(n == "(null)" || n == ".text" || n.empty()) << n;
  }
  {
    SCOPED_TRACE("table runs past the end of the file");
    std::string b = good;
    // The size stays a multiple of the 24-byte entry, 2^30 symbols in all, so it is the length of
    // the file and not the entry size that rules it out.
    put(b, symtab.at + 0x20, 8, uint64_t{24} << 30);
    std::string path = xol_test::temp_path("long-symtab.o");
    xol_test::write_file(path, b);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    if (xol_check_format(abfd, xol_format_object)) {
      // The upper bound, which sizes the caller's array, is refused.
      EXPECT_EQ(xol_get_symtab_upper_bound(abfd), -1);
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
      // The null array shows that the call has to fail before it stores a symbol.
      EXPECT_EQ(xol_canonicalize_symtab(abfd, nullptr), -1);
    }
    xol_close(abfd);
  }
  {
    SCOPED_TRACE("globals inside the local range");
    std::string b = good;
    // sh_info is the index of the first non-local symbol. Set to the number of entries, it claims
    // that the whole table is local, the global f included.
    put(b, symtab.at + 0x2c, 4, symtab.size / 24);
    Outcome o = read_all(b);
    ASSERT_GT(o.symbols, 0);
    EXPECT_TRUE(contains(o.messages, "corrupted local symbol `f'")) << o.messages;
  }
  {
    SCOPED_TRACE("an extended section index without SHT_SYMTAB_SHNDX");
    std::string b = good;
    // st_shndx lies 6 bytes into a symbol, and 0xffff (SHN_XINDEX) says that the real index is in
    // a separate section. Since there is none, the whole read fails, not just this symbol.
    put(b, last + 6, 2, 0xffff);
    Outcome o = read_all(b);
    EXPECT_EQ(o.symbols, -1);
    EXPECT_EQ(o.symbol_error, xol_error_bad_value);
    EXPECT_TRUE(contains(o.messages, "references nonexistent SHT_SYMTAB_SHNDX section"))
        << o.messages;
  }
  {
    SCOPED_TRACE("bindings 3 (secondary) and 10 (unique), and one with no flag");
    struct Bind {
      unsigned bind;
      uint32_t flag;
    } binds[] = {{3, SYMF_SECONDARY}, {10, SYMF_UNIQUE}, {12, 0}};
    for (const Bind &bd : binds) {
      std::string b = good;
      // Byte 4 is st_info, with the binding in the high four bits and the type in the low four.
      // Binding 10 on a symbol of type 1 gives 0xa1.
      b[last + 4] = static_cast<char>((bd.bind << 4) | (b[last + 4] & 0xf));
      std::string path = xol_test::temp_path("binding.o");
      xol_test::write_file(path, b);
      xol *abfd = xol_openr(path.c_str(), nullptr);
      ASSERT_TRUE(abfd && xol_check_format(abfd, xol_format_object));
      std::vector<xol_symbol *> syms;
      ASSERT_TRUE(xol_dump::read_symbols(abfd, false, &syms));
      uint32_t f = syms.back()->flags;
      // The mask leaves out the type flags, so just the binding is compared. Binding 12 must set
      // none of these five.
      EXPECT_EQ(f & (SYMF_LOCAL | SYMF_GLOBAL | SYMF_WEAK | SYMF_SECONDARY | SYMF_UNIQUE), bd.flag)
          << bd.bind;
      xol_close(abfd);
    }
  }
  {
    SCOPED_TRACE("a section index that names no section");
    std::string b = good;
    // 0xfeff is the largest index below the reserved range that starts at 0xff00, so it counts as
    // an ordinary section number, far above what this object has.
    put(b, last + 6, 2, 0xfeff);
    Outcome o = read_all(b);
    ASSERT_GT(o.symbols, 0);
  }
}

TEST(ElfSymbolsCorrupt, RelocationSymbolIndices) {
  const std::string &good = object_bytes();
  auto sh = sections(good);
  const Shdr &symtab = find(sh, ".symtab");
  const Shdr &rela = find(sh, ".rela.text");
  // The null symbol at index 0 is left out of the canonical list. With a table of 240 bytes there
  // are 10 entries and count is 9: index 9 is still the last symbol, and 10 is the first bad one.
  uint64_t count = symtab.size / 24 - 1;  // canonical symbols
  Outcome base = read_all(good);
  for (uint64_t index : {count, count + 1, uint64_t{0xffffffff}}) {
    std::string b = good;
    // r_info is the second field of a relocation entry, with the symbol index in the upper 32 bits
    // and the type in the lower. The type is kept, so the symbol is all that changes.
    uint64_t info = get(b, rela.offset + 8, 8);
    put(b, rela.offset + 8, 8, (index << 32) | (info & 0xffffffff));
    Outcome o = read_all(b);
    // A relocation with a bad index is kept and tied to the absolute section, so the total must
    // not drop.
    ASSERT_EQ(o.relocs, base.relocs);
    if (index == count) {
      // The last symbol is a valid index.
      EXPECT_EQ(o.reloc_symbols[0], base.names.back());
      EXPECT_EQ(o.messages, "");
    } else {
      EXPECT_EQ(o.reloc_symbols[0], "*ABS*");
      EXPECT_TRUE(contains(o.messages, "relocation 0 has invalid symbol index " +
                                           std::to_string(static_cast<long>(index))))
          << o.messages;
    }
  }
}

// Entry sizes and counts that disagree fail with bad value (the section
// reader keeps such sections away, so the header is edited in memory).
TEST(ElfSymbolsCorrupt, RelocationEntrySizeAndCount) {
  // Each edit gets the open file after its format check and spoils the relocation data of .text
  // alone.
  struct Case {
    const char *what;
    std::function<void(xol *)> edit;
  } cases[] = {
      {"entry size of neither REL nor RELA",
       [](xol *abfd) {
         // ELFCLASS64 entries are 16 bytes for REL and 24 for RELA, and 5 matches neither.
         xol_section *text = xol_get_section_by_name(abfd, ".text");
         static_cast<elf_section_data *>(text->format_data)->rela.hdr->sh_entsize = 5;
       }},
      {"entry size 0",
       [](xol *abfd) {
         xol_section *text = xol_get_section_by_name(abfd, ".text");
         static_cast<elf_section_data *>(text->format_data)->rela.hdr->sh_entsize = 0;
       }},
      {"count larger than the table",
       [](xol *abfd) { xol_get_section_by_name(abfd, ".text")->reloc_count += 1; }},
      {"count smaller than the table",
       [](xol *abfd) { xol_get_section_by_name(abfd, ".text")->reloc_count -= 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = read_all(object_bytes(), c.edit);
    // Other sections may still read well; read_all keeps the error of .text through their success.
    EXPECT_EQ(o.reloc_error, xol_error_bad_value);
  }
}

// Version sections: each record must lie whole inside its section.
TEST(ElfSymbolsCorrupt, VersionRecords) {
  const std::string &good = library_bytes();
  auto sh = sections(good);
  const Shdr &vr = find(sh, ".gnu.version_r");
  const Shdr &vd = find(sh, ".gnu.version_d");
  const Shdr &vs = find(sh, ".gnu.version");
  struct Case {
    const char *what;
    // Where in the file to write, how many bytes and which value. fails tells whether the dynamic
    // symbols are then refused as a whole or still read.
    size_t at;
    int width;
    uint64_t value;
    bool fails;
  } cases[] = {
      // Verneed: vn_cnt at 2, vn_aux at 8, vn_next at 12; sh_info in the header.
      {"vn_next past the end", vr.offset + 12, 4, vr.size + 1, true},
      {"vn_aux leaves less than a record", vr.offset + 8, 4, vr.size - 8, true},
      {"vn_cnt beyond the section", vr.offset + 2, 2, 0xffff, true},
      {"need sh_info beyond the section", vr.at + 0x2c, 4, 0x7fffffff, true},
      {"need file name out of range", vr.offset + 4, 4, 0xfffffff0u, true},
      // Verdef: vd_ndx at 4, vd_cnt at 6, vd_aux at 12, vd_next at 16.
      {"vd_next leaves less than a record", vd.offset + 16, 4, vd.size - 10, true},
      {"vd_aux leaves less than a record", vd.offset + 12, 4, vd.size - 4, true},
      {"vd_cnt beyond the section", vd.offset + 6, 2, 0xffff, true},
      {"definition index 0", vd.offset + 4, 2, 0, true},
      {"definition sh_info beyond the section", vd.at + 0x2c, 4, 0x40000000, true},
      {"definition sh_info 0", vd.at + 0x2c, 4, 0, false},
      {"version table shorter than the symbols", vs.at + 0x20, 8, vs.size - 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    put(b, c.at, c.width, c.value);
    Outcome o = read_all(b);
    // -1 and not -2: the dynamic table was there and its read was attempted, but the bad version
    // record made it fail.
    if (c.fails) {
      EXPECT_EQ(o.dynamic, -1);
      EXPECT_EQ(o.dynamic_error, xol_error_bad_value);
    } else {
      EXPECT_GT(o.dynamic, 0);
    }
    // rfind at position 0 tests for a prefix. "vn" and "need" pick out the cases that damage the
    // version needs, after which no need may be left counted.
    if (std::string(c.what).rfind("vn", 0) == 0 || std::string(c.what).rfind("need", 0) == 0)
      EXPECT_EQ(o.verref_count, 0u);
    // Two bytes less is one version entry less than there are symbols. The symbols are still read,
    // but the version table is ignored as a whole and not just for the last symbol.
    if (std::string(c.what).find("shorter") != std::string::npos) {
      EXPECT_TRUE(contains(o.messages, "does not match symbol count")) << o.messages;
      EXPECT_FALSE(o.versions);
    }
  }
}

// Prefixes of the object and of the library, with every table read.
TEST(ElfSymbolsCorrupt, TruncatedFiles) {
  const std::string &obj = object_bytes();
  // 7 has no factor in common with 8 or 24, so the cuts fall at varying places inside fields and
  // entries. Nothing is compared; the test asks that each read comes back.
  for (size_t n = 0; n < obj.size(); n += 7) read_all(obj.substr(0, n));
  const std::string &lib = library_bytes();
  for (size_t n = 0; n < lib.size(); n += 97) read_all(lib.substr(0, n));
}

// The cache of local symbols by index.
TEST(ElfSymbolCache, SlotsAndFailedReads) {
  std::string src;
  for (int i = 0; i < 40; i++)
    src += "static int s" + std::to_string(i) + " __attribute__((used)) = " + std::to_string(i) +
           ";\n";
  std::string path = xol_test::compile(src, "cache.o", "-O0");
  std::string good = xol_test::read_file(path);
  auto sh = sections(good);
  const Shdr &symtab = find(sh, ".symtab");
  // Indices 37 and 38 are used below and must both exist.
  ASSERT_GT(symtab.size / 24, 38u);
  // Symbol 37 gets an extended section index with no SHT_SYMTAB_SHNDX, so
  // that reading it fails inside the swap, after part of it was read.
  std::string bad = good;
  // The cache has 32 slots and 37 % 32 = 5, so the failing symbol competes for the slot that
  // symbol 5 fills first.
  put(bad, symtab.offset + 37 * 24 + 6, 2, 0xffff);
  std::string bpath = xol_test::temp_path("cache-bad.o");
  xol_test::write_file(bpath, bad);

  xol *abfd = xol_openr(bpath.c_str(), nullptr);
  ASSERT_TRUE(abfd && xol_check_format(abfd, xol_format_object));
  // The cache starts zeroed, with no owner. The first lookup takes it over for abfd and marks the
  // other slots -1, since a zero there would look like a cached symbol 0.
  elf_sym_cache cache{};
  elf_internal_sym *s5 = xol_sym_from_r_symndx(&cache, abfd, 5);
  ASSERT_NE(s5, nullptr);
  // A copy, because the returned pointer leads into the cache, where a later lookup can overwrite
  // the entry.
  elf_internal_sym want5 = *s5;
  EXPECT_EQ(cache.owner, abfd);
  EXPECT_EQ(cache.indx[5], 5);
  for (int i = 0; i < 32; i++)
    if (i != 5) EXPECT_EQ(cache.indx[i], -1);
  {
    xol_test::StderrCapture quiet;
    EXPECT_EQ(xol_sym_from_r_symndx(&cache, abfd, 37), nullptr);
  }
  // The failed read left slot 5 as it was: a lookup of 5 is still right.
  elf_internal_sym *again = xol_sym_from_r_symndx(&cache, abfd, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::memcmp(again, &want5, sizeof want5), 0);
  // 6 and 38 share slot 6: the second lookup replaces the first.
  elf_internal_sym *s6 = xol_sym_from_r_symndx(&cache, abfd, 6);
  ASSERT_NE(s6, nullptr);
  // Saved now, as the lookup of 38 overwrites what s6 points to.
  uint32_t name6 = s6->st_name;
  elf_internal_sym *s38 = xol_sym_from_r_symndx(&cache, abfd, 38);
  // 38 % 32 = 6, so the same address comes back with another symbol in it.
  ASSERT_EQ(s38, s6);
  EXPECT_NE(s38->st_name, name6);
  EXPECT_EQ(cache.indx[6], 38);
  // An index past the table is refused and leaves the cache alone.
  EXPECT_EQ(xol_sym_from_r_symndx(&cache, abfd, symtab.size / 24), nullptr);
  EXPECT_EQ(cache.indx[6], 38);
  xol_close(abfd);
}

TEST(ElfSymbols, SmallQueries) {
  // The names that count as local start with ".L", ".." or "_.L_"; case matters, and a single "."
  // is not enough. The call gets a null file, so the name alone decides.
  struct Label {
    const char *name;
    bool local;
  } labels[] = {{".L1", true},  {"..x", true}, {"_.L_5", true}, {"_.L5", false},
                {".l1", false}, {"L1", false}, {"", false},     {".", false}};
  for (const Label &l : labels)
    EXPECT_EQ(_xol_elf_is_local_label_name(nullptr, l.name), l.local) << l.name;
  // A symbol type has four bits, so this covers all 16 values. 2 is STT_FUNC and 10 is
  // STT_GNU_IFUNC.
  for (unsigned type = 0; type < 16; type++)
    EXPECT_EQ(_xol_elf_is_function_type(type), type == 2 || type == 10) << type;
}

}  // namespace
