// Source lines of PE images that carry DWARF 4 (lld-link /debug:dwarf):
// xol-lines --inlines against llvm-symbolizer at every row address of the
// line table, for both PE targets, inlined frames included.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Row addresses of the line table (end-of-sequence rows left out: they
// lie past the code), unique, as llvm-dwarfdump prints them.
std::vector<std::string> row_addresses(const std::string &file) {
  std::istringstream in(xol_test::run_output("llvm-dwarfdump --debug-line '" + file + "'"));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("0x", 0) != 0 || l.find("end_sequence") != std::string::npos) continue;
    std::string a = l.substr(0, l.find(' '));
    if (out.empty() || out.back() != a) out.push_back(a);
  }
  return out;
}

class PeDwarfLines : public ::testing::TestWithParam<const char *> {};

TEST_P(PeDwarfLines, AgreeWithSymbolizerAtEveryRow) {
  const std::string machine = GetParam();
  const std::string base = "dwarf-" + machine;
  std::string obj = xol_test::compile(pe_test::kProgram, base + ".obj",
                                      "--target=" + machine + "-w64-mingw32 -O1 -gdwarf-4");
  ASSERT_FALSE(obj.empty());
  std::string exe = xol_test::temp_path(base + ".exe");
  int status = 0;
  std::string msg = xol_test::run_output(
      "lld-link -lldmingw /nodefaultlib /debug:dwarf /subsystem:console "
      "/entry:mainCRTStartup /out:'" +
          exe + "' '" + obj + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << msg;

  std::vector<std::string> rows = row_addresses(exe);
  ASSERT_GE(rows.size(), 8u);
  std::string list;
  for (const std::string &a : rows) list += " " + a;
  std::string ours = xol_test::run_output(xol_test::build_program("xol-lines") + " --inlines '" +
                                          exe + "'" + list);
  // llvm-symbolizer takes image addresses (image base + RVA) and adds the
  // column, which the library does not report.
  std::string theirs = xol_test::run_output(
      "llvm-symbolizer --functions=linkage --inlining --obj='" + exe + "'" + list);
  theirs = std::regex_replace(theirs, std::regex(R"((:\d+):\d+\n)"), "$1\n");
  EXPECT_EQ(ours, theirs);
  // The inlined frames were there to be compared.
  EXPECT_NE(ours.find("hidden_fn\n"), std::string::npos);
  EXPECT_NE(ours.find("\nexported\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, PeDwarfLines, ::testing::Values("x86_64", "i686"));

}  // namespace
