/*
 * Turns a description of an a.out file into its bytes. build first encodes relocations, symbols
 * and names into buffers of their own, because the header in front needs their sizes, and then
 * joins header, text, data and tables in file order. The put functions append to a buffer in the
 * byte order chosen by big. A raw override changes just the stored word; the bytes it describes
 * are written as they are.
 */
#include "fixture.h"

namespace aout_fixture {

void put32(std::vector<uint8_t> &out, uint32_t v, bool big) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}
void put16(std::vector<uint8_t> &out, uint16_t v, bool big) {
  for (int i = 0; i < 2; i++) out.push_back(static_cast<uint8_t>(v >> (big ? 8 - 8 * i : 8 * i)));
}

namespace {

// With magic 0413 the entry point decides: 0x1020 has the low bits 0x20, which is 32, so the
// header counts as text; 0x1000 gives 0, and the text moves to offset 1024.
bool header_in_text(const File &f) {
  return f.magic == 0314 || (f.magic == 0413 && (f.entry & 0xfff) >= 32);
}

void put_index(std::vector<uint8_t> &out, uint32_t index, bool big) {
  for (int i = 0; i < 3; i++)
    out.push_back(static_cast<uint8_t>(index >> (big ? 16 - 8 * i : 8 * i)));
}

void put_reloc(std::vector<uint8_t> &out, const Reloc &r, bool big) {
  put32(out, r.address, big);
  put_index(out, r.index, big);
  // The two orders pack the bits from opposite ends: a pcrel, extern record of length 2 gives 0xd0
  // big-endian and 0x0d little-endian.
  unsigned b;
  if (big)
    b = r.pcrel << 7 | (r.length & 3) << 5 | r.is_extern << 4 | r.baserel << 3 | r.jmptable << 2 |
        r.relative << 1;
  else
    b = r.pcrel | (r.length & 3) << 1 | r.is_extern << 3 | r.baserel << 4 | r.jmptable << 5 |
        r.relative << 6;
  out.push_back(static_cast<uint8_t>(b));
}

void put_ext_reloc(std::vector<uint8_t> &out, const ExtReloc &r, bool big) {
  put32(out, r.address, big);
  put_index(out, r.index, big);
  // Type 2 with is_extern set gives 0x82 big-endian and 0x11 little-endian.
  out.push_back(static_cast<uint8_t>(big ? (r.is_extern << 7 | (r.type & 0x1f))
                                         : ((r.type & 0x1f) << 3 | r.is_extern)));
  put32(out, static_cast<uint32_t>(r.addend), big);
}

}  // namespace

uint32_t text_file_offset(const File &f) {
  return f.magic == 0413 && !header_in_text(f) ? 1024 : 32;
}

std::vector<uint8_t> build(const File &f) {
  bool big = f.big;
  std::vector<uint8_t> trel, drel, syms, strs;
  if (!f.ext_text_relocs.empty())
    for (const ExtReloc &r : f.ext_text_relocs) put_ext_reloc(trel, r, big);
  else
    for (const Reloc &r : f.text_relocs) put_reloc(trel, r, big);
  for (const Reloc &r : f.data_relocs) put_reloc(drel, r, big);
  std::vector<uint8_t> names;
  for (const Symbol &s : f.symbols) {
    uint32_t strx = 0;
    if (!s.name.empty()) {
      // Offsets count from the start of the table, whose length word takes 4 bytes: the names
      // "a.c" and "_main" get 4 and 8.
      strx = static_cast<uint32_t>(4 + names.size());
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
    put32(syms, s.raw_strx.value_or(strx), big);
    syms.push_back(s.type);
    syms.push_back(s.other);
    put16(syms, s.desc, big);
    put32(syms, s.value, big);
  }
  put32(strs, f.raw_string_size.value_or(static_cast<uint32_t>(names.size() + 4)), big);
  strs.insert(strs.end(), names.begin(), names.end());

  uint32_t text_words = static_cast<uint32_t>(f.text.size()) + (header_in_text(f) ? 32 : 0);
  std::vector<uint8_t> out;
  // The defaults give 0x00640107: magic 0407 in the low half and machine 100 (0x64) above it.
  put32(out, f.magic | f.machine << 16 | f.flags << 24, big);
  put32(out, f.raw_text.value_or(text_words), big);
  put32(out, static_cast<uint32_t>(f.data.size()), big);
  put32(out, f.bss, big);
  put32(out, f.raw_syms.value_or(static_cast<uint32_t>(syms.size())), big);
  put32(out, f.entry, big);
  put32(out, f.raw_trsize.value_or(static_cast<uint32_t>(trel.size())), big);
  put32(out, f.raw_drsize.value_or(static_cast<uint32_t>(drel.size())), big);
  // The header words take 32 bytes, so this adds 992 zero bytes when the text starts at 1024 and
  // nothing otherwise.
  out.resize(text_file_offset(f), 0);
  for (const std::vector<uint8_t> *part :
       {&f.text, &f.data, &static_cast<const std::vector<uint8_t> &>(trel),
        &static_cast<const std::vector<uint8_t> &>(drel),
        &static_cast<const std::vector<uint8_t> &>(syms)})
    out.insert(out.end(), part->begin(), part->end());
  // No header word holds the string table's size, so leaving the table out changes nothing before
  // it.
  if (!f.no_string_table && !f.symbols.empty()) out.insert(out.end(), strs.begin(), strs.end());
  return out;
}

std::string to_string(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace aout_fixture
