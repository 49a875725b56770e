// Edited images: where the PE header may lie, characteristics that reject
// a section or only warn, the relocation-overflow record, short and odd
// optional headers, bad symbol and string tables, and every prefix of an
// image (which must never crash or read out of bounds).
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstring>
#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using pe_test::get16;
using pe_test::get32;
using pe_test::put16;
using pe_test::put32;

const std::string &image64() {
  static std::string bytes = xol_test::read_file(pe_test::make_image("x86_64", false));
  return bytes;
}
const std::string &image32() {
  static std::string bytes = xol_test::read_file(pe_test::make_image("i686", true));
  return bytes;
}

// Opens BYTES as an object; null when it is not recognised.  MESSAGES
// receives what was reported.
struct Opened {
  std::string path;  // the descriptor keeps the name's storage
  xol *abfd = nullptr;
  std::string messages;
  xol_error error = xol_error_no_error;
  ~Opened() {
    if (abfd != nullptr) xol_close(abfd);
  }
};
void open_bytes(const std::string &bytes, Opened &out, const char *name = "edited.exe") {
  out.path = xol_test::temp_path(name);
  xol_test::write_file(out.path, bytes);
  xol_test::StderrCapture capture;
  xol *abfd = xol_openr(out.path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  if (xol_check_format(abfd, xol_format_object)) {
    out.abfd = abfd;
  } else {
    out.error = xol_get_error();
    xol_close(abfd);
  }
  out.messages = capture.finish();
}

// Moves the PE header block (signature, COFF and optional headers,
// section headers) to TO and points e_lfanew at it.
std::string move_header(const std::string &bytes, size_t to) {
  pe_test::Layout l = pe_test::layout(bytes);
  size_t length = l.sections + 40 * l.section_count - l.lfanew;
  std::string out = bytes;
  std::string block = bytes.substr(l.lfanew, length);
  std::memset(&out[l.lfanew], 0, length);
  out.replace(to, length, block);
  put32(out, 60, static_cast<uint32_t>(to));
  return out;
}

TEST(PeCorrupt, HeaderPosition) {
  struct Case {
    const char *what;
    long lfanew;    // -1: keep lld-link's; else move the header there
    uint32_t poke;  // non-zero: e_lfanew written as this, header not moved
    bool accepted;
  };
  const Case cases[] = {
      {"lld-link's 0x78", -1, 0, true},
      {"right behind the DOS header", 0x40, 0, true},
      {"at 0x80", 0x80, 0, true},
      {"inside the DOS header", -1, 0x3c, false},
      {"past the end", -1, 0x7ffffff0, false},
      {"pointing at no signature", -1, 0x100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = image64();
    if (c.lfanew >= 0) bytes = move_header(bytes, static_cast<size_t>(c.lfanew));
    if (c.poke != 0) put32(bytes, 60, c.poke);
    Opened o;
    open_bytes(bytes, o);
    EXPECT_EQ(o.abfd != nullptr, c.accepted);
    if (o.abfd != nullptr) {
      EXPECT_EQ(o.abfd->section_count, pe_test::layout(image64()).section_count);
      EXPECT_GT(o.abfd->start_address, 0x140000000u);
    }
  }
}

TEST(PeCorrupt, SectionCharacteristics) {
  struct Case {
    uint32_t bit;
    const char *message;  // expected in the report
    bool accepted;
  };
  const Case cases[] = {
      {0x1, "(.text): Section flag STYP_DSECT (0x1) ignored", false},
      {0x4, "(.text): Section flag STYP_GROUP (0x4) ignored", false},
      {0x10, "(.text): Section flag STYP_COPY (0x10) ignored", false},
      {0x100, "(.text): Section flag IMAGE_SCN_LNK_OTHER (0x100) ignored", false},
      {0x400, "(.text): Section flag STYP_OVER (0x400) ignored", false},
      {0x4000000, "(.text): Section flag IMAGE_SCN_MEM_NOT_CACHED (0x4000000) ignored", false},
      {0x8000000, "Warning: Ignoring section flag IMAGE_SCN_MEM_NOT_PAGED in section .text", true},
      {0x8, "", true},  // IMAGE_SCN_TYPE_NO_PAD: no effect
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bit);
    std::string bytes = image64();
    size_t text = pe_test::section_header(bytes, ".text");
    ASSERT_NE(text, std::string::npos);
    put32(bytes, text + 36, get32(bytes, text + 36) | c.bit);
    Opened o;
    open_bytes(bytes, o);
    EXPECT_EQ(o.abfd != nullptr, c.accepted);
    if (!c.accepted) EXPECT_EQ(o.error, xol_error_format_not_recognized);
    EXPECT_NE(o.messages.find(c.message), std::string::npos) << o.messages;
  }
  // Flags of a plain code and a plain data header.
  std::string bytes = image64();
  size_t data = pe_test::section_header(bytes, ".data");
  Opened o;
  open_bytes(bytes, o);
  ASSERT_NE(o.abfd, nullptr);
  xol_section *text_s = xol_get_section_by_name(o.abfd, ".text");
  xol_section *data_s = xol_get_section_by_name(o.abfd, ".data");
  EXPECT_EQ(get32(bytes, data + 36), 0xc0000040u);
  EXPECT_EQ(text_s->flags, SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_CODE | SECF_HAS_CONTENTS);
  EXPECT_EQ(data_s->flags, SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS);
}

// IMAGE_SCN_LNK_NRELOC_OVFL: the first record holds the count, itself
// included.
TEST(PeCorrupt, RelocationOverflowRecord) {
  struct Case {
    uint32_t count;
    unsigned records_in_file;
    unsigned want_relocs;
    bool warns;
  };
  const Case cases[] = {
      {4, 4, 3, false},         {1, 1, 0, false}, {0, 1, 0, true},  // would wrap to 2^64 - 1
      {70001, 2, 0, true},  // records past the end of the file
      {0xffffffff, 1, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    std::string bytes = image64();
    size_t text = pe_test::section_header(bytes, ".text");
    uint32_t at = static_cast<uint32_t>(bytes.size());
    std::string records(10 * c.records_in_file, '\0');
    put32(records, 0, c.count);
    bytes += records;
    put32(bytes, text + 24, at);
    put32(bytes, text + 36, get32(bytes, text + 36) | 0x1000000);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    xol_section *s = xol_get_section_by_name(o.abfd, ".text");
    EXPECT_EQ(s->reloc_count, c.want_relocs);
    if (c.want_relocs != 0) EXPECT_EQ(s->reloc_file_offset, at + 10);
    EXPECT_EQ(o.messages.find("bad relocation overflow count") != std::string::npos, c.warns)
        << o.messages;
  }
}

// NumberOfRelocations of an image carries the high half of the line count.
TEST(PeCorrupt, LineCountHighHalf) {
  std::string bytes = image64();
  size_t text = pe_test::section_header(bytes, ".text");
  put16(bytes, text + 32, 1);
  put16(bytes, text + 34, 2);
  Opened o;
  open_bytes(bytes, o);
  ASSERT_NE(o.abfd, nullptr);
  xol_section *s = xol_get_section_by_name(o.abfd, ".text");
  EXPECT_EQ(s->lineno_count, 65538u);
  EXPECT_EQ(s->reloc_count, 0u);
  // The table is not in the file: reading the symbols warns and goes on.
  xol_test::StderrCapture capture;
  EXPECT_GT(xol_get_symtab_upper_bound(o.abfd), 0);
  EXPECT_NE(capture.finish().find("line number table read failed"), std::string::npos);
}

TEST(PeCorrupt, OptionalHeader) {
  // NumberOfRvaAndSizes above 16: reported, stored as 0, directories read.
  for (const std::string *image : {&image64(), &image32()}) {
    std::string bytes = *image;
    pe_test::Layout l = pe_test::layout(bytes);
    bool plus = get16(bytes, l.optional) == 0x20b;
    size_t count_at = l.optional + (plus ? 108 : 92);
    put32(bytes, count_at, 17);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    EXPECT_NE(o.messages.find("aout header specifies an invalid number of data-directory "
                              "entries: 17"),
              std::string::npos)
        << o.messages;
    auto *pe = static_cast<pe_file_data *>(o.abfd->format_data);
    EXPECT_EQ(pe->optional_header.NumberOfRvaAndSizes, 0u);
    EXPECT_EQ(pe->optional_header.DataDirectory[5].VirtualAddress,
              get32(bytes, count_at + 4 + 5 * 8));
  }
  // A short optional header (no directories): the rest reads as zero,
  // the section headers follow it.
  {
    std::string bytes = image64();
    pe_test::Layout l = pe_test::layout(bytes);
    std::string headers = bytes.substr(l.sections, 40 * l.section_count);
    put16(bytes, l.coff + 16, 112);
    bytes.replace(l.optional + 112, headers.size(), headers);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    auto *pe = static_cast<pe_file_data *>(o.abfd->format_data);
    EXPECT_EQ(pe->optional_header.ImageBase, 0x140000000u);
    for (const pe_data_directory &d : pe->optional_header.DataDirectory) {
      EXPECT_EQ(d.VirtualAddress, 0u);
      EXPECT_EQ(d.Size, 0u);
    }
    EXPECT_EQ(o.abfd->section_count, l.section_count);
    EXPECT_STREQ(o.abfd->sections->name, ".text");
  }
  // Larger than the target's optional header: not this target's.
  {
    std::string bytes = image32();
    put16(bytes, pe_test::layout(bytes).coff + 16, 240);
    Opened o;
    open_bytes(bytes, o);
    EXPECT_EQ(o.abfd, nullptr);
  }
}

// Reads every symbol of an opened image; -1 when the table is refused.
int64_t read_symbols(xol *abfd, std::vector<xol_symbol *> &symbols) {
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound < 0) return -1;
  symbols.resize(bound / sizeof(xol_symbol *));
  return xol_canonicalize_symtab(abfd, symbols.data());
}

TEST(PeCorrupt, SymbolAndStringTables) {
  const std::string &good = image64();
  pe_test::Layout l = pe_test::layout(good);
  ASSERT_GT(l.symbol_count, 1u);
  size_t strings = l.symtab + 18 * l.symbol_count;
  size_t last = l.symtab + 18 * (l.symbol_count - 1);
  // The first symbol whose name is in the string table.
  size_t long_named = 0;
  for (uint32_t i = 0; i < l.symbol_count; i++)
    if (get32(good, l.symtab + 18 * i) == 0) long_named = l.symtab + 18 * i;
  ASSERT_NE(long_named, 0u);

  // Aux entries that run past the table fail the table.
  {
    std::string bytes = good;
    bytes[last + 17] = 3;
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    EXPECT_EQ(read_symbols(o.abfd, symbols), -1);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  }
  // Names outside the string table, or into its length word.
  for (uint32_t offset : {0x7fffffffu, 2u, static_cast<uint32_t>(get32(good, strings))}) {
    SCOPED_TRACE(offset);
    std::string bytes = good;
    put32(bytes, long_named + 4, offset);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    ASSERT_EQ(read_symbols(o.abfd, symbols), l.symbol_count);
    bool corrupt = false;
    for (uint32_t i = 0; i < l.symbol_count; i++)
      corrupt |= std::strcmp(symbols[i]->name, "<corrupt>") == 0;
    EXPECT_TRUE(corrupt);
  }
  // A string table without its last NUL.
  {
    std::string bytes = good.substr(0, strings + get32(good, strings));
    bytes.back() = 'x';
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    EXPECT_EQ(read_symbols(o.abfd, symbols), l.symbol_count);
  }
  // A length below 4.
  {
    std::string bytes = good;
    put32(bytes, strings, 3);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    xol_test::StderrCapture capture;
    EXPECT_EQ(read_symbols(o.abfd, symbols), l.symbol_count);
    EXPECT_NE(capture.finish().find("bad string table size 3"), std::string::npos);
  }
  // A table that ends with the file has an empty string table.
  {
    std::string bytes = good.substr(0, strings);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    EXPECT_EQ(read_symbols(o.abfd, symbols), l.symbol_count);
  }
  // A symbol count past the file.
  {
    std::string bytes = good;
    put32(bytes, l.coff + 12, 0x10000000);
    Opened o;
    open_bytes(bytes, o);
    ASSERT_NE(o.abfd, nullptr);
    std::vector<xol_symbol *> symbols;
    EXPECT_EQ(read_symbols(o.abfd, symbols), -1);
  }
}

// Every prefix of an image, and every byte of its headers and symbol
// table set to a few values: errors or readable results, never a crash.
TEST(PeCorrupt, PrefixesAndFieldSweep) {
  auto exercise = [](const std::string &bytes) {
    std::string path = xol_test::temp_path("sweep.exe");
    xol_test::write_file(path, bytes);
    xol *abfd = xol_openr(path.c_str(), "pei-x86-64");
    if (abfd == nullptr) return;
    if (xol_check_format(abfd, xol_format_object)) {
      std::vector<xol_symbol *> symbols;
      int64_t n = read_symbols(abfd, symbols);
      for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
        const char *file, *function;
        unsigned line;
        xol_find_nearest_line(abfd, s, n > 0 ? symbols.data() : nullptr, 0x10, &file, &function,
                              &line);
        xol_coff_get_comdat_section(abfd, s);
      }
      for (int64_t i = 0; i < n; i++) {
        coff_internal_auxent aux;
        xol_coff_get_auxent(abfd, symbols[i], 0, &aux);
      }
    }
    xol_close(abfd);
  };
  const std::string &good = image64();
  xol_test::StderrCapture quiet;
  for (size_t n = 0; n < good.size(); n += (n < 0x400 ? 1 : 7)) exercise(good.substr(0, n));
  pe_test::Layout l = pe_test::layout(good);
  size_t header_end = l.sections + 40 * l.section_count;
  for (size_t at = 0; at < good.size(); at++) {
    if (at >= header_end && at < l.symtab) continue;
    for (unsigned char v : {0x00, 0x01, 0x7f, 0xff}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(v);
      exercise(bytes);
    }
  }
}

}  // namespace
