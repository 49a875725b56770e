// The small symbol and section operations of the PE vectors: local-label
// names, storage-class changes, the "all" print form, and the default
// alignment of new sections.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Both targets share one expectation table. The hook gets a null descriptor, so its answer must
// rest on the name alone. "L1" and ".Lx" count as local, while "_L1" does not even on i386, where
// C names carry a leading underscore.
TEST(CoffOps, LocalLabelNames) {
  struct Case {
    const char *name;
    bool local;
  };
  const Case cases[] = {{"L1", true}, {".Lx", true}, {"_L1", false}, {".x", false}, {"", false}};
  for (const xol_target *t : {&i386pei_vec, &x86_64pei_vec})
    for (const Case &c : cases)
      EXPECT_EQ(t->is_local_label_name(nullptr, c.name), c.local) << c.name;
}

TEST(CoffOps, StorageClassAndPrinting) {
  std::string path = pe_test::make_image("i686", false, "", "-ops");
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  // The upper bound is a size in bytes, so it is divided by the pointer size to get the number of
  // slots.
  std::vector<xol_symbol *> syms(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
  int64_t n = xol_canonicalize_symtab(abfd, syms.data());
  ASSERT_GT(n, 0);
  xol_symbol *sym = syms[0];
  coff_internal_syment se;
  // The native entry is read before the class is changed below, so the expected text is built from
  // the same values that the printer saw.
  ASSERT_TRUE(xol_coff_get_syment(abfd, sym, &se));

  // "all": index, section, flags, type, class, aux count, value, name;
  // then "more": native entry, no line numbers.
  std::string out = xol_test::temp_path("print.txt");
  FILE *fp = std::fopen(out.c_str(), "w");
  // Both forms go to one stream with nothing between them, so the expected string is the two
  // outputs run together: the "more" text starts directly after the symbol's name.
  xol_print_symbol(abfd, fp, sym, xol_print_symbol_all);
  xol_print_symbol(abfd, fp, sym, xol_print_symbol_more);
  // Closing flushes the stream; the file is read back by path afterwards.
  std::fclose(fp);
  char want[200];
  // Index, flags and aux count are literal zeros, so the image's first symbol must have none of
  // them set. The other fields are padded: section 1 prints as "sec  1", class 2 as "scl   2" and
  // value 0x1000 as 0x00001000.
  std::snprintf(want, sizeof want,
                "[  0](sec %2d)(fl 0x00)(ty %3x)(scl %3d) (nx 0) 0x%08lx %scoff n  ",
                se.section_number, se.type, se.storage_class, static_cast<unsigned long>(se.value),
                sym->name);
  EXPECT_EQ(xol_test::read_file(out), want);

  ASSERT_TRUE(xol_coff_set_symbol_class(abfd, sym, 105));
  ASSERT_TRUE(xol_coff_get_syment(abfd, sym, &se));
  EXPECT_EQ(se.storage_class, 105);
  // A symbol of another flavour has no native entry to change.
  xol_symbol other{};
  EXPECT_FALSE(xol_coff_set_symbol_class(abfd, &other, 2));
  // The error code is checked before the next library call, which could replace it.
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(xol_coff_get_syment(abfd, &other, &se));
  xol_close(abfd);
}

// Alignments are powers of two: 4 means 16 bytes, 2 means 4 bytes and 0 means no alignment beyond
// a byte.
TEST(CoffOps, NewSectionAlignment) {
  struct Case {
    const char *name;
    unsigned i386_power, x86_64_power;
  };
  // A "$" suffix does not change the result for its base name. ".stabstr" beside ".stab" shows
  // that the longer name must not fall under the shorter one's rule, and ".other" shows the value
  // for a name with no special rule.
  const Case cases[] = {
      {".bss", 2, 4},     {".data$x", 2, 4}, {".rdata", 2, 4},      {".text$mn", 2, 4},
      {".idata$5", 2, 2}, {".pdata", 2, 2},  {".debug_info", 0, 0}, {".stabstr", 0, 0},
      {".stab", 2, 2},    {".ctors", 2, 2},  {".other", 2, 2},
  };
  for (const xol_target *t : {&i386pei_vec, &x86_64pei_vec}) {
    std::string path = xol_test::temp_path(std::string("new-") + t->name);
    xol *abfd = xol_openw(path.c_str(), t->name);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
    for (const Case &c : cases) {
      xol_section *s = xol_make_section(abfd, c.name);
      ASSERT_NE(s, nullptr);
      // The target's address picks the expected column, so a third target in the loop would need a
      // column of its own.
      EXPECT_EQ(s->alignment_power, t == &i386pei_vec ? c.i386_power : c.x86_64_power)
          << t->name << " " << c.name;
    }
    xol_close_all_done(abfd);
  }
}

}  // namespace

namespace {

// The nearest line's file name comes from the file symbol whose
// following symbols in the section start nearest below the address.
TEST(CoffOps, NearestLineFileName) {
  // The assembled bytes are nop at 0, nop at 1 and ret at 2. The file name has 38 characters, so
  // it needs three 18-byte aux entries.
  std::string obj = xol_test::compile(
      ".file \"nearest_source_file_with_a_long_name.c\"\n"
      ".text\n.globl f\nf: nop\nnop\nret\n",
      "nearest.obj", "--target=x86_64-pc-windows-msvc", "assembler");
  std::string path = xol_test::temp_path("nearest.exe");
  xol_test::write_file(path, pe_test::wrap_object(xol_test::read_file(obj)));
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  std::vector<xol_symbol *> syms(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
  ASSERT_GT(xol_canonicalize_symtab(abfd, syms.data()), 0);
  const char *file = nullptr, *function = nullptr;
  // The non-zero start value proves that the call itself stores 0 when there is no line
  // information.
  unsigned line = 7;
  xol_section *text = xol_get_section_by_name(abfd, ".text");
  // Offset 2 is the ret, past the start of f at 0. The lookup succeeds with a file name alone,
  // leaving the function null.
  ASSERT_TRUE(xol_find_nearest_line(abfd, text, syms.data(), 2, &file, &function, &line));
  EXPECT_STREQ(file, "nearest_source_file_with_a_long_name.c");
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0u);
  xol_close(abfd);
}

}  // namespace

#include <zlib.h>

namespace {

// A ".zdebug_" section holding a zlib stream behind its "ZLIB" header is
// renamed ".debug_" and reads decompressed when the descriptor asks for
// decompression.
TEST(CoffOps, CompressedDebugSection) {
  std::string path = pe_test::make_image("x86_64", false, "/debug:dwarf", "-zdebug", "-gdwarf-4");
  std::string bytes = xol_test::read_file(path);
  pe_test::Layout l = pe_test::layout(bytes);
  // The first DWARF section (its header names it "/N").
  size_t header = std::string::npos;
  // Section headers are 40 bytes each and start with an 8-byte name field. A name too long for it
  // is stored as "/" and an offset into the string table.
  for (unsigned i = 0; i < l.section_count; i++)
    if (bytes[l.sections + 40 * i] == '/') {
      header = l.sections + 40 * i;
      break;
    }
  ASSERT_NE(header, std::string::npos);
  uint32_t raw_at = pe_test::get32(bytes, header + 20),
           raw_size = pe_test::get32(bytes, header + 16);
  // The virtual size, not the raw size, gives the length of the DWARF data, since the raw size may
  // include file-alignment padding.
  uint32_t size = pe_test::get32(bytes, header + 8);
  std::string plain = bytes.substr(raw_at, size);
  // compressBound gives the worst-case size, so the output buffer cannot be too small; compress2
  // then stores the real length in packed_size.
  uLongf packed_size = compressBound(plain.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(&packed[0]), &packed_size,
                      reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 9),
            Z_OK);
  packed.resize(packed_size);
  std::string contents = "ZLIB" + std::string(8, '\0') + packed;
  // The uncompressed size is stored big-endian in bytes 4 to 11. For 0x1234, byte 10 becomes 0x12,
  // byte 11 becomes 0x34 and the rest stay zero.
  for (int i = 0; i < 8; i++) contents[4 + i] = static_cast<char>(plain.size() >> (56 - 8 * i));
  // The stream overwrites the section in place. It has to fit the old raw size, or it would run
  // into the data that follows.
  ASSERT_LE(contents.size(), raw_size);
  bytes.replace(raw_at, contents.size(), contents);
  // The new name is exactly eight characters, so it fills the field without a terminator and no
  // longer refers to the string table.
  std::memcpy(&bytes[header], ".zdebug_", 8);
  // The virtual size now covers the header and the stream, which is the size the second open
  // expects to see.
  pe_test::put32(bytes, header + 8, static_cast<uint32_t>(contents.size()));
  std::string edited = xol_test::temp_path("zdebug.exe");
  xol_test::write_file(edited, bytes);

  xol *abfd = xol_openr(edited.c_str(), nullptr);
  // The flag is set before the format check, so it is already there when the sections are read in.
  abfd->flags |= FILEF_DECOMPRESS_DEBUG;
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  xol_section *s = xol_get_section_by_name(abfd, ".debug_");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, plain.size());
  unsigned char *got = nullptr;
  ASSERT_TRUE(xol_get_full_section_contents(abfd, s, &got));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), plain.size()), plain);
  // The contents call allocated this buffer, and the caller frees it.
  std::free(got);
  xol_close(abfd);

  // Without the request the section keeps its name and its bytes.
  abfd = xol_openr(edited.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  s = xol_get_section_by_name(abfd, ".zdebug_");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, contents.size());
  xol_close(abfd);
}

}  // namespace
