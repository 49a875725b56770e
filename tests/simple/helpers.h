// Writing and reading the hex and binary formats through the library's
// public interface, and copying the loaded sections of an ELF file.
#ifndef XOL_TESTS_SIMPLE_HELPERS_H
#define XOL_TESTS_SIMPLE_HELPERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <xol/xol.h>

namespace hex_test {

struct out_section {
  std::string name;
  uint64_t vma;
  uint64_t lma;
  std::vector<uint8_t> bytes;
  uint32_t flags = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
};

struct out_symbol {
  std::string name;
  int section;  // index into the sections, or -1 for absolute
  uint64_t value;
  uint32_t flags = SYMF_GLOBAL;
};

// Writes SECTIONS (and SYMBOLS) with TARGET to PATH and returns the file's
// text; with ok set to false (and the error in the returned text) when a
// step fails.
std::string write_file(const char *target, const std::string &path,
                       const std::vector<out_section> &sections, uint64_t start = 0,
                       const std::vector<out_symbol> &symbols = {}, bool *ok = nullptr);

struct in_section {
  std::string name;
  uint64_t vma;
  uint64_t size;
  uint32_t flags;
  std::vector<uint8_t> bytes;
};

struct read_result {
  bool ok = false;
  xol_error error = xol_error_no_error;
  std::string target;
  std::vector<in_section> sections;
  uint64_t start = 0;
  std::map<uint64_t, uint8_t> bytes;  // address -> byte over every section
  // Copies of the symbols (their names and sections are gone with the
  // descriptor, except the standard sections), their names and classes.
  std::vector<xol_symbol> symbols;
  std::vector<std::string> symbol_names;
  std::vector<char> symbol_classes;
};

// Opens PATH (naming TARGET, or probing when null), recognises it as an
// object and reads every section's contents and the symbols.
read_result read_file(const std::string &path, const char *target = nullptr);

// Files that must not read: each TEXT, written to a file named NAME in the
// test directory, fails to read with ERROR, and what was printed holds
// MESSAGE (when given).
struct bad_input {
  const char *what;
  std::string text;
  xol_error error;
  const char *message = nullptr;
};
void expect_read_failures(const std::string &name, const std::vector<bad_input> &cases);

// Copies the loaded sections (allocated, loaded, with contents) of the ELF
// file IN to OUT in TARGET with the library: same names, flags, addresses,
// sizes and contents, and the start address.  Returns "" or the failure.
std::string copy_elf(const std::string &in, const std::string &out, const char *target);

// Links an executable NAME (in the test directory) whose writable
// sections ".s0", ".s1", ... hold BYTES at the given addresses, with the
// entry point ENTRY; made with clang's assembler and ld.lld.  "" on
// failure (the test fails too).
struct elf_section {
  uint64_t address;
  std::vector<uint8_t> bytes;
};
std::string make_elf(const std::string &name, const std::vector<elf_section> &sections,
                     uint64_t entry);

// Bytes 0, 1, 2, ... (from FIRST) and a pattern that does not repeat
// every 256 bytes.
std::vector<uint8_t> iota(size_t n, uint8_t first = 0);
std::vector<uint8_t> pattern(size_t n, unsigned seed);

}  // namespace hex_test

#endif
