// COFF line numbers (no tool here writes them): hand-made tables added to
// an lld-link image, with functions out of order, an illegal index and a
// duplicate, against hand-computed lists; the nearest-line lookup over
// them; and malformed COMDAT sections.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstring>
#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using pe_test::get32;
using pe_test::put16;
using pe_test::put32;

struct Line {
  int32_t index_or_address;
  uint16_t line;
};

struct Image {
  std::string bytes;
  // Table indexes and section-relative values of the lowest and highest
  // function of .text.
  uint32_t low_index = 0, high_index = 0;
  uint64_t low_value = 0, high_value = 0;
  uint64_t text_vma = 0;
};

const Image &image() {
  static Image img = [] {
    Image m;
    std::string path = pe_test::make_image("x86_64", false, "", "-lines");
    m.bytes = xol_test::read_file(path);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    EXPECT_TRUE(xol_check_format(abfd, xol_format_object));
    std::vector<xol_symbol *> syms(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
    int64_t n = xol_canonicalize_symtab(abfd, syms.data());
    bool first = true;
    for (int64_t i = 0; i < n; i++) {
      coff_internal_syment se;
      xol_coff_get_syment(abfd, syms[i], &se);
      EXPECT_EQ(se.aux_count, 0);  // entry index = symbol index
      if (std::strcmp(syms[i]->section->name, ".text") != 0) continue;
      m.text_vma = syms[i]->section->vma;
      if (first || syms[i]->value < m.low_value) m.low_value = syms[i]->value, m.low_index = i;
      if (first || syms[i]->value > m.high_value) m.high_value = syms[i]->value, m.high_index = i;
      first = false;
    }
    xol_close(abfd);
    return m;
  }();
  return img;
}

// The image with LINES as the line table of .text.
std::string with_lines(const std::vector<Line> &lines) {
  std::string bytes = image().bytes;
  size_t text = pe_test::section_header(bytes, ".text");
  uint32_t at = static_cast<uint32_t>(bytes.size());
  for (const Line &l : lines) {
    std::string e(6, '\0');
    put32(e, 0, static_cast<uint32_t>(l.index_or_address));
    put16(e, 4, l.line);
    bytes += e;
  }
  put32(bytes, text + 28, at);
  put16(bytes, text + 34, static_cast<uint16_t>(lines.size()));
  return bytes;
}

// The image with lines for both functions, the higher one's first: lines
// 20 and 21 at 1 and 3 bytes into it, then line 10 two bytes into the lower.
std::string high_function_first() {
  const Image &m = image();
  uint32_t base = static_cast<uint32_t>(m.text_vma);
  return with_lines({
      {static_cast<int32_t>(m.high_index), 0},
      {static_cast<int32_t>(base + m.high_value + 1), 20},
      {static_cast<int32_t>(base + m.high_value + 3), 21},
      {static_cast<int32_t>(m.low_index), 0},
      {static_cast<int32_t>(base + m.low_value + 2), 10},
  });
}

struct Read {
  std::string path;  // the descriptor keeps the name's storage
  xol *abfd = nullptr;
  std::vector<xol_symbol *> symbols;
  std::string messages;
  ~Read() {
    if (abfd) xol_close(abfd);
  }
};
void read(const std::string &bytes, Read &r) {
  r.path = xol_test::temp_path("lines.exe");
  xol_test::write_file(r.path, bytes);
  xol_test::StderrCapture capture;
  r.abfd = xol_openr(r.path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(r.abfd, xol_format_object));
  int64_t bound = xol_get_symtab_upper_bound(r.abfd);
  ASSERT_GT(bound, 0);
  r.symbols.resize(bound / sizeof(xol_symbol *));
  ASSERT_GT(xol_canonicalize_symtab(r.abfd, r.symbols.data()), 0);
  r.messages = capture.finish();
}

// (line, offset) pairs of a symbol's list after its opener.
std::vector<std::pair<unsigned, uint64_t>> lines_of(xol *abfd, xol_symbol *sym) {
  std::vector<std::pair<unsigned, uint64_t>> out;
  auto *l = static_cast<coff_lineno_entry *>(xol_get_lineno(abfd, sym));
  if (l == nullptr) return out;
  EXPECT_EQ(l->line_number, 0u);
  EXPECT_EQ(&l->function->symbol, sym);
  for (l++; l->line_number != 0; l++) out.emplace_back(l->line_number, l->offset);
  return out;
}

TEST(CoffLines, OutOfOrderFunctionsAreSorted) {
  const Image &m = image();
  ASSERT_LT(m.low_value, m.high_value);
  std::string bytes = high_function_first();
  Read r;
  read(bytes, r);
  EXPECT_EQ(r.messages, "");
  xol_section *text = xol_get_section_by_name(r.abfd, ".text");
  auto *list = static_cast<coff_lineno_entry *>(text->linenos);
  ASSERT_NE(list, nullptr);
  // Sorted: low opener, its line, high opener, its two lines, the end.
  EXPECT_EQ(list[0].function, reinterpret_cast<coff_symbol *>(r.symbols[m.low_index]));
  EXPECT_EQ(list[2].function, reinterpret_cast<coff_symbol *>(r.symbols[m.high_index]));
  EXPECT_EQ(list[5].line_number, 0u);
  EXPECT_EQ(list[5].function, nullptr);
  using V = std::vector<std::pair<unsigned, uint64_t>>;
  EXPECT_EQ(lines_of(r.abfd, r.symbols[m.low_index]), (V{{10, m.low_value + 2}}));
  EXPECT_EQ(lines_of(r.abfd, r.symbols[m.high_index]),
            (V{{20, m.high_value + 1}, {21, m.high_value + 3}}));

  // Nearest line: the function whose opener precedes the offset; with no
  // ".bf" entry the line base is 0, so the line is the entry's minus 1.
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  ASSERT_TRUE(xol_find_nearest_line(r.abfd, text, r.symbols.data(), m.high_value + 3, &file,
                                    &function, &line));
  EXPECT_STREQ(function, r.symbols[m.high_index]->name);
  EXPECT_EQ(line, 20u);
  ASSERT_TRUE(xol_find_nearest_line(r.abfd, text, r.symbols.data(), m.low_value + 2, &file,
                                    &function, &line));
  EXPECT_STREQ(function, r.symbols[m.low_index]->name);
  EXPECT_EQ(line, 9u);
}

TEST(CoffLines, IllegalIndexAndDuplicate) {
  const Image &m = image();
  uint32_t base = static_cast<uint32_t>(m.text_vma);
  for (int32_t bad : {-1, 0x7fffffff}) {
    SCOPED_TRACE(bad);
    std::string bytes = with_lines({
        {static_cast<int32_t>(m.low_index), 0},
        {static_cast<int32_t>(base + m.low_value + 1), 10},
        {bad, 0},
        {static_cast<int32_t>(base + m.low_value + 2), 11},
        {static_cast<int32_t>(m.low_index), 0},
        {static_cast<int32_t>(base + m.low_value + 3), 12},
    });
    Read r;
    read(bytes, r);
    EXPECT_NE(r.messages.find("warning: illegal symbol index " + std::to_string(bad) +
                              " in line numbers"),
              std::string::npos)
        << r.messages;
    EXPECT_NE(r.messages.find("warning: duplicate line number information for `" +
                              std::string(r.symbols[m.low_index]->name) + "'"),
              std::string::npos)
        << r.messages;
  }
}

TEST(CoffLines, NoSymbolsMeansNoLines) {
  std::string bytes = with_lines({{0, 0}, {0x1000, 3}});
  // No symbol table at all.
  pe_test::Layout l = pe_test::layout(bytes);
  put32(bytes, l.coff + 12, 0);
  std::string path = xol_test::temp_path("nolines.exe");
  xol_test::write_file(path, bytes);
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  xol_test::StderrCapture capture;
  std::vector<xol_symbol *> syms(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
  EXPECT_EQ(xol_canonicalize_symtab(abfd, syms.data()), 0);
  EXPECT_NE(capture.finish().find("illegal symbol index"), std::string::npos);
  EXPECT_EQ(xol_get_section_by_name(abfd, ".text")->linenos, nullptr);
  xol_close(abfd);
}

// A COMDAT section whose first symbol is not a proper section symbol is
// malformed and rejects the file; one without an aux entry too.
TEST(CoffComdat, MalformedSectionSymbol) {
  std::string obj = xol_test::compile(
      "inline int f(int x) { return x + 1; }\n"
      "int g(int y) { return f(y); }\n",
      "comdat.obj", "--target=x86_64-pc-windows-msvc", "c++");
  std::string good = pe_test::wrap_object(xol_test::read_file(obj));
  pe_test::Layout l = pe_test::layout(good);
  // The section symbol of the first COMDAT section.
  int comdat_index = -1;
  for (unsigned i = 0; i < l.section_count; i++)
    if (get32(good, l.sections + 40 * i + 36) & 0x1000) {
      comdat_index = static_cast<int>(i + 1);
      break;
    }
  ASSERT_GT(comdat_index, 0);
  size_t symbol = 0;
  for (uint32_t i = 0; i < l.symbol_count;
       i += 1 + static_cast<unsigned char>(good[l.symtab + 18 * i + 17]))
    if (static_cast<int16_t>(pe_test::get16(good, l.symtab + 18 * i + 12)) == comdat_index) {
      symbol = l.symtab + 18 * i;
      break;
    }
  ASSERT_NE(symbol, 0u);
  struct Edit {
    const char *what;
    size_t at;
    int value;
  };
  const Edit edits[] = {
      {"class 6", 16, 6},
      {"a value", 8, 4},
      {"a base type", 14, 4},
      {"no aux entry", 17, 0},
  };
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::string bytes = good;
    bytes[symbol + e.at] = static_cast<char>(e.value);
    std::string path = xol_test::temp_path("comdat.exe");
    xol_test::write_file(path, bytes);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    xol_test::StderrCapture capture;
    EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
    EXPECT_NE(capture.finish().find("malformed COMDAT section"), std::string::npos);
    xol_close(abfd);
  }
}

}  // namespace

#include "coff/coff-internal.h"

namespace {

// Line numbers counted and written for an output whose .text takes the
// input's: openers carry the symbols' output indexes, lines their
// addresses, and the function's lines follow each other in output order.
TEST(CoffLines, CountedAndWritten) {
  const Image &m = image();
  uint32_t base = static_cast<uint32_t>(m.text_vma);
  std::string bytes = high_function_first();
  Read r;
  read(bytes, r);
  std::string path = xol_test::temp_path("lines-out.bin");
  xol *out = xol_openw(path.c_str(), "pei-x86-64");
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  xol_section *in_text = xol_get_section_by_name(r.abfd, ".text");
  xol_section *out_text = xol_make_section(out, ".text");
  out_text->vma = in_text->vma;
  in_text->output_section = out_text;
  out->symbols = r.symbols.data();
  out->symbol_count = static_cast<uint32_t>(r.symbols.size() - 1);
  static_cast<coff_file_data *>(out->format_data)->symbol_file_offset = 0x100;
  int first_undef;
  ASSERT_TRUE(coff_renumber_symbols(out, &first_undef));
  EXPECT_EQ(coff_count_linenumbers(out), 5u);
  EXPECT_EQ(out_text->lineno_count, 5u);
  ASSERT_TRUE(coff_write_symbols(out));
  ASSERT_TRUE(coff_write_linenumbers(out));
  // Output indexes of the two functions.
  uint64_t low_out = 0, high_out = 0;
  for (uint32_t i = 0; i < out->symbol_count; i++) {
    if (out->symbols[i] == r.symbols[m.low_index]) low_out = out->symbols[i]->scratch.i;
    if (out->symbols[i] == r.symbols[m.high_index]) high_out = out->symbols[i]->scratch.i;
  }
  ASSERT_TRUE(xol_close_all_done(out));
  std::string written = xol_test::read_file(path);
  ASSERT_GE(written.size(), 30u);
  // In the output the functions come in symbol order: the lower first.
  const uint32_t want[5][2] = {{static_cast<uint32_t>(low_out), 0},
                               {base + static_cast<uint32_t>(m.low_value) + 2, 10},
                               {static_cast<uint32_t>(high_out), 0},
                               {base + static_cast<uint32_t>(m.high_value) + 1, 20},
                               {base + static_cast<uint32_t>(m.high_value) + 3, 21}};
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get32(written, 6 * i), want[i][0]);
    EXPECT_EQ(pe_test::get16(written, 6 * i + 4), want[i][1]);
  }
}

}  // namespace
