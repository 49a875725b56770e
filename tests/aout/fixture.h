// A writer of a.out files for the tests, written from the format's layout
// and sharing nothing with the library: the exec header, the segments
// placed by magic, both relocation forms with their bit packing, the
// nlist records and the string table, in either byte order.  Every header
// field can be given raw, so that bad files are made from good ones.
#ifndef XOL_TESTS_AOUT_FIXTURE_H
#define XOL_TESTS_AOUT_FIXTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aout_fixture {

struct Reloc {
  uint32_t address = 0;
  uint32_t index = 0;
  bool pcrel = false;
  unsigned length = 2;
  bool is_extern = false, baserel = false, jmptable = false, relative = false;
};

struct ExtReloc {
  uint32_t address = 0;
  uint32_t index = 0;
  bool is_extern = false;
  unsigned type = 0;
  int32_t addend = 0;
};

struct Symbol {
  std::string name;  // empty: strx 0
  uint8_t type = 0;
  uint8_t other = 0;
  uint16_t desc = 0;
  uint32_t value = 0;
  std::optional<uint32_t> raw_strx;
};

struct File {
  bool big = false;
  uint32_t magic = 0407;
  uint32_t machine = 100;
  uint32_t flags = 0;  // bits 24-31 of info
  uint32_t entry = 0;
  std::vector<uint8_t> text, data;
  uint32_t bss = 0;
  std::vector<Reloc> text_relocs, data_relocs;
  std::vector<ExtReloc> ext_text_relocs;  // used instead when not empty
  std::vector<Symbol> symbols;
  // Raw overrides of header words (after the layout is computed).
  std::optional<uint32_t> raw_text, raw_syms, raw_trsize, raw_drsize;
  std::optional<uint32_t> raw_string_size;
  bool no_string_table = false;
};

// The text file offset the layout gives: 1024 for old-style ZMAGIC, else 32.
uint32_t text_file_offset(const File &f);
// The file's bytes.  The header's text size is the text bytes, plus 32 for
// QMAGIC and new-style ZMAGIC (the header counts inside the first page).
std::vector<uint8_t> build(const File &f);
std::string to_string(const std::vector<uint8_t> &bytes);

void put32(std::vector<uint8_t> &out, uint32_t v, bool big);
void put16(std::vector<uint8_t> &out, uint16_t v, bool big);

}  // namespace aout_fixture

#endif
