// Helpers of the PE tests: images made with clang and lld-link at test
// time, a reader of llvm-readobj's default (text) output for COFF, and
// byte edits of an image's headers.
#ifndef XOL_TESTS_COFF_PE_HELPERS_H
#define XOL_TESTS_COFF_PE_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pe_test {

// One block of llvm-readobj's text output: its "Key: value" lines and
// its nested blocks ("Name {" ... "}", "Name [" ... "]") in order.
struct Block {
  std::string value;  // the text after "Name [" (e.g. "(0x60000020)")
  std::map<std::string, std::string> fields;
  std::vector<std::string> child_names;
  std::vector<Block> children;
  const Block *child(const std::string &name) const;
  std::vector<const Block *> all(const std::string &name) const;
  std::string get(const std::string &key) const;  // "" when absent
  uint64_t number(const std::string &key) const;  // leading number (hex or decimal)
};
Block parse_readobj(const std::string &text);
// llvm-readobj ARGS FILE, parsed.
Block readobj(const std::string &file, const std::string &args);

// The C program the images are linked from.
extern const char kProgram[];
// An image linked by lld-link from kProgram for MACHINE ("x86_64" or
// "i686"); DLL selects /dll; EXTRA are more lld-link options.
// CFLAGS are more clang options; TAG keeps the file names apart.
std::string make_image(const std::string &machine, bool dll, const std::string &extra = "",
                       const std::string &tag = "", const std::string &cflags = "");

// Little-endian field access on file bytes.
uint32_t get32(const std::string &b, size_t at);
uint16_t get16(const std::string &b, size_t at);
void put32(std::string &b, size_t at, uint32_t v);
void put16(std::string &b, size_t at, uint16_t v);

// Positions in an image.
struct Layout {
  size_t lfanew, coff, optional, sections;
  unsigned section_count, optional_size;
  uint32_t symtab, symbol_count;
};
Layout layout(const std::string &b);
// The position of the header of the section named NAME (npos if none).
size_t section_header(const std::string &b, const std::string &name);

}  // namespace pe_test

namespace pe_test {

// A COFF object in the image form read by the PE targets: a DOS header
// whose e_lfanew is 0x80, "PE\0\0", then the object with every file
// offset moved by 132.  Relocations are dropped (an image's
// NumberOfRelocations is the high half of its line count), unless
// KEEP_RELOCS: then each section's records are copied to the end of the
// file behind an overflow record holding their count plus one, and the
// section is marked IMAGE_SCN_LNK_NRELOC_OVFL, the one way an image
// carries relocations.
std::string wrap_object(const std::string &object, bool keep_relocs = false);
// A COFF object written by a PE target, as the plain COFF object it
// holds: the file from its COFF header on, file positions moved back.
std::string unwrap_object(const std::string &b);
// The checksum of the published algorithm: the file as 16-bit words with
// the CheckSum field taken as 0, folded into 16 bits, plus the length.
uint32_t image_checksum(std::string b);

// The defined globals of an image (llvm-nm), by name.
std::map<std::string, uint64_t> image_symbols(const std::string &image);

// An image's bytes with its section table, for reading at an address.
struct Image {
  std::string bytes;
  uint64_t image_base = 0;
  struct Sec {
    uint64_t va, size, raw, at;
  };
  std::vector<Sec> sections;
  explicit Image(const std::string &path);
  bool is64() const;
  // The file offset of address VA (npos when no section holds it).
  size_t offset(uint64_t va, unsigned width) const;
  uint64_t read(uint64_t va, unsigned width) const;
};

// The relocations of an object (llvm-readobj): section number, offset,
// type, symbol.
struct Reloc {
  int section;
  uint64_t offset;
  std::string type, symbol;
};
std::vector<Reloc> object_relocs(const std::string &obj);

// Where each relocation of the objects ORIGINALS against a global lands in
// IMAGE, as "site+delta TYPE -> symbol+delta", the site seen through the
// global that holds it; sorted, one line per relocation.
std::vector<std::string> resolved(const std::vector<std::string> &originals,
                                  const std::string &image);

}  // namespace pe_test

#endif
