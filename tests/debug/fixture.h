// A writer of DWARF test inputs as assembly: compilation units, abbreviation
// tables, line programs and range lists written from the format's
// description as data directives, with references to code and between the
// debugging sections as symbol expressions, so that the assembler emits
// real relocations (RELA for x86-64, REL for i386).  The cases clang never
// emits (rows out of order, overlapping sequences, odd compilation
// directories, bad versions and sizes) are written this way.
#ifndef XOL_TESTS_DEBUG_FIXTURE_H
#define XOL_TESTS_DEBUG_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace xol_test {

class DwarfAsm {
 public:
  explicit DwarfAsm(bool is64) : is64_(is64) {}

  unsigned addr_size() const { return is64_ ? 8 : 4; }
  // An address-sized datum.
  std::string addr(const std::string &expr) const {
    return (is64_ ? "  .quad " : "  .long ") + expr + "\n";
  }
  static std::string byte(int v) { return "  .byte " + std::to_string(v) + "\n"; }
  static std::string half(int v) { return "  .short " + std::to_string(v) + "\n"; }
  static std::string word(const std::string &expr) { return "  .long " + expr + "\n"; }
  static std::string uleb(uint64_t v) { return "  .uleb128 " + std::to_string(v) + "\n"; }
  static std::string sleb(int64_t v) { return "  .sleb128 " + std::to_string(v) + "\n"; }
  static std::string str(const std::string &s) { return "  .asciz \"" + s + "\"\n"; }

  // Line-program opcodes.
  std::string set_address(const std::string &expr) const {
    return byte(0) + uleb(1 + addr_size()) + byte(2) + addr(expr);
  }
  static std::string advance_line(int64_t n) { return byte(3) + sleb(n); }
  static std::string copy() { return byte(1); }
  static std::string set_file(unsigned n) { return byte(4) + uleb(n); }
  static std::string end_sequence() { return byte(0) + uleb(1) + byte(1); }

  // A version 4 (or VERSION) line program at label NAME with the given
  // directories and files (name, directory index) and program bytes.
  static std::string line_program(const std::string &name, int version,
                                  const std::vector<std::string> &dirs,
                                  const std::vector<std::pair<std::string, int>> &files,
                                  const std::string &program, int line_range = 14,
                                  int opcode_base = 13);

  std::string text;    // ".text" contents
  std::string abbrev;  // ".debug_abbrev"
  std::string info;    // ".debug_info"
  std::string line;    // ".debug_line"
  std::string ranges;  // ".debug_ranges"

  // The whole file.
  std::string assembly() const;

 private:
  bool is64_;
};

// Assembles SOURCE for x86-64 or i386 into temp_path(NAME); "" after a
// test failure.
std::string assemble(const std::string &source, const std::string &name, bool is64);

}  // namespace xol_test

#endif
