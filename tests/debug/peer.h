// Helpers of the line-lookup tests: building the inputs of
// tests/inputs/lines with clang and lld, the row addresses of a file's line
// table as llvm-dwarfdump lists them, and the answers of xol-lines and of
// llvm-symbolizer in one shape for comparison.
#ifndef XOL_TESTS_DEBUG_PEER_H
#define XOL_TESTS_DEBUG_PEER_H

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace xol_test {

struct Frame {
  std::string function;
  std::string file;
  unsigned line = 0;
  bool operator==(const Frame &) const = default;
};
inline void PrintTo(const Frame &f, std::ostream *os) {
  *os << f.function << " " << f.file << ":" << f.line;
}
// The frames printed for one address, innermost first.
using Answer = std::vector<Frame>;

std::string lines_input(const std::string &name);

// Runs a build command; fails the test and returns false when it fails.
bool build(const std::string &command);

// Unique row addresses of the line table of FILE (llvm-dwarfdump
// --debug-line), in hexadecimal.
std::vector<uint64_t> row_addresses(const std::string &file);

// Names of the defined function symbols of FILE (llvm-nm).
std::set<std::string> function_symbols(const std::string &file);

// Blocks of "function\nfile:line[:column]\n...\n\n" into answers.
std::vector<Answer> parse_answers(const std::string &text, bool with_column);

// xol-lines --inlines on ADDRESSES (offsets into SECTION when not empty).
std::vector<Answer> ours(const std::string &file, const std::vector<uint64_t> &addresses,
                         const std::string &section = "", std::string *err = nullptr);
// llvm-symbolizer --functions=linkage --inlines --no-demangle.
std::vector<Answer> theirs(const std::string &file, const std::vector<uint64_t> &addresses);

// Compares answer by answer; where llvm-symbolizer knows nothing of an
// address (one past the end of a function), ours may name a function
// symbol of FUNCTIONS with no line.  Returns how many addresses agreed.
size_t compare_answers(const std::string &what, const std::vector<uint64_t> &addresses,
                       const std::vector<Answer> &ours, const std::vector<Answer> &theirs,
                       const std::set<std::string> &functions);

// The input sections of OBJECT placed by an ld.lld map file: name -> vma.
std::map<std::string, uint64_t> mapped_sections(const std::string &map, const std::string &object);

}  // namespace xol_test

#endif
