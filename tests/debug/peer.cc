/*
 * Gets line-lookup answers from two command-line tools, xol-lines and llvm-symbolizer, and
 * compares them address by address. ours() and theirs() feed an address list to their tool on
 * standard input and send its text through one parser, which makes an Answer of Frames per
 * address. compare_answers() matches the two by index, so both queries must use the same order.
 * Other helpers read dwarfdump, nm and linker map output to find what to ask about. Failures are
 * recorded through gtest in here, so a test must be running.
 */
#include "debug/peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "common/testutil.h"

namespace xol_test {

std::string lines_input(const std::string &name) {
  return std::string(XOL_TEST_INPUTS) + "/lines/" + name;
}

// Standard error is merged in so that a failure shows the tool's own message. The failure recorded
// is not fatal: the caller must test the result to stop.
bool build(const std::string &command) {
  int status = 0;
  std::string out = run_output(command + " 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << command << "\n" << out;
    return false;
  }
  return true;
}

std::vector<uint64_t> row_addresses(const std::string &file) {
  std::string text = run_output("llvm-dwarfdump --debug-line '" + file + "'");
  std::set<uint64_t> seen;
  std::istringstream in(text);
  std::string line;
  // A row starts with 0x, 16 hex digits and a space, which puts the space at index 18; other lines
  // are passed over. The set sorts the addresses and drops repeats.
  while (std::getline(in, line))
    if (line.rfind("0x", 0) == 0 && line.size() > 18 && line[18] == ' ')
      seen.insert(std::stoull(line.substr(2, 16), nullptr, 16));
  return {seen.begin(), seen.end()};
}

std::set<std::string> function_symbols(const std::string &file) {
  std::string text = run_output("llvm-nm --defined-only '" + file + "'");
  std::set<std::string> names;
  std::istringstream in(text);
  std::string addr, kind, name;
  // Weak symbols count too, since C++ template instances and inline functions are emitted as weak.
  while (in >> addr >> kind >> name)
    if (kind == "t" || kind == "T" || kind == "W" || kind == "w") names.insert(name);
  return names;
}

std::vector<Answer> parse_answers(const std::string &text, bool with_column) {
  std::vector<Answer> all;
  Answer cur;
  std::istringstream in(text);
  std::string function, where;
  while (std::getline(in, function)) {
    // A blank line ends one address. It adds an answer even when no frame came before, which keeps
    // indexes in step with the addresses.
    if (function.empty()) {
      all.push_back(cur);
      cur.clear();
      continue;
    }
    if (!std::getline(in, where)) break;
    Frame f;
    f.function = function;
    // file:line, or file:line:column; the file may hold ':' itself.
    if (with_column) where = where.substr(0, where.rfind(':'));
    size_t c = where.rfind(':');
    f.file = where.substr(0, c);
    if (c != std::string::npos) f.line = std::stoul(where.substr(c + 1));
    cur.push_back(f);
  }
  if (!cur.empty()) all.push_back(cur);
  return all;
}

namespace {

std::string address_file(const std::vector<uint64_t> &addresses, const std::string &name) {
  std::string path = temp_path(name);
  std::string text;
  char buf[32];
  for (uint64_t a : addresses) {
    std::snprintf(buf, sizeof buf, "0x%llx\n", static_cast<unsigned long long>(a));
    text += buf;
  }
  write_file(path, text);
  return path;
}

}  // namespace

std::vector<Answer> ours(const std::string &file, const std::vector<uint64_t> &addresses,
                         const std::string &section, std::string *err) {
  std::string list = address_file(addresses, "ours.addresses");
  std::string errfile = temp_path("ours.err");
  std::string cmd = "'" + build_program("xol-lines") + "' --inlines ";
  // With a section, the addresses are offsets into it.
  if (!section.empty()) cmd += "--section '" + section + "' ";
  cmd += "'" + file + "' < '" + list + "' 2>'" + errfile + "'";
  std::vector<Answer> a = parse_answers(run_output(cmd), false);
  if (err != nullptr) *err = read_file(errfile);
  return a;
}

std::vector<Answer> theirs(const std::string &file, const std::vector<uint64_t> &addresses) {
  std::string list = address_file(addresses, "theirs.addresses");
  return parse_answers(run_output("llvm-symbolizer --functions=linkage --no-demangle --inlines "
                                  "-e '" +
                                  file + "' < '" + list + "'"),
                       true);
}

size_t compare_answers(const std::string &what, const std::vector<uint64_t> &addresses,
                       const std::vector<Answer> &ours, const std::vector<Answer> &theirs,
                       const std::set<std::string> &functions) {
  EXPECT_EQ(ours.size(), addresses.size()) << what;
  EXPECT_EQ(theirs.size(), addresses.size()) << what;
  size_t agreed = 0;
  for (size_t i = 0; i < addresses.size() && i < ours.size() && i < theirs.size(); ++i) {
    const Answer &o = ours[i], &t = theirs[i];
    bool unknown = t.size() == 1 && t[0].function == "??" && t[0].line == 0;
    bool ok;
    if (unknown)
      ok = o.size() == 1 && o[0].line == 0 &&
           (o[0].function == "??" || functions.count(o[0].function) != 0);
    else
      ok = o == t;
    if (ok) {
      ++agreed;
      continue;
    }
    std::ostringstream s;
    s << what << " at 0x" << std::hex << addresses[i] << std::dec << ":\n";
    for (const Frame &f : o)
      s << "  ours   " << f.function << " " << f.file << ":" << f.line << "\n";
    for (const Frame &f : t)
      s << "  theirs " << f.function << " " << f.file << ":" << f.line << "\n";
    ADD_FAILURE() << s.str();
  }
  return agreed;
}

std::map<std::string, uint64_t> mapped_sections(const std::string &map, const std::string &object) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(read_file(map));
  std::string line;
  std::string key = object + ":(";
  while (std::getline(in, line)) {
    size_t k = line.find(key);
    if (k == std::string::npos || line.back() != ')') continue;
    std::istringstream f(line);
    std::string vma;
    f >> vma;
    // From "x.o:(.text.main)" this takes ".text.main": what follows the key, less the closing
    // parenthesis. The object must be spelled as the map spells it.
    std::string name = line.substr(k + key.size(), line.size() - 1 - (k + key.size()));
    out[name] = std::stoull(vma, nullptr, 16);
  }
  return out;
}

}  // namespace xol_test
