// ada_demangle: GNAT names to dotted Ada names, unknown names in angle
// brackets, and robustness on every prefix and byte flip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <xol/demangle.h>

#include "common/testutil.h"

namespace {

// Demangles Ada names from a table and compares the text, then uses the same table as seed for
// damaged input. The helper passes each name to ada_demangle, expects a result even for unknown
// names, and hands it to take_string to become a std::string. Further tests reach the same scheme
// through cplus_demangle and check a result far longer than its input.
std::string ada(const std::string &name) {
  char *r = ada_demangle(name.c_str(), 0);
  EXPECT_NE(r, nullptr) << name;
  return xol_test::take_string(r);
}

struct Case {
  const char *mangled;
  const char *expected;
};

// Overload numbers and the body markers after them are dropped, so "pkg__proc__12_3" gives
// "pkg.proc". A name that cannot be read comes back whole in brackets, except that a leading
// "_ada_" is already gone: "_ada_Foo" gives "<Foo>". A name already in brackets gets no second
// pair.
const Case kCases[] = {
    {"_ada_hello", "hello"},
    {"pkg__proc", "pkg.proc"},
    {"pkg__proc__2", "pkg.proc"},
    {"pkg__proc__12_3", "pkg.proc"},
    {"pkg__proc__2Xnb", "pkg.proc"},
    {"pkg__Oadd", "pkg.\"+\""},
    {"pkg__Oexpon", "pkg.\"**\""},
    {"pkg__Osubtract__2", "pkg.\"-\""},
    {"pkg__Ozz", "<pkg__Ozz>"},
    {"pkg___elabb", "pkg'Elab_Body"},
    {"pkg___elabs", "pkg'Elab_Spec"},
    {"pkg__t___size", "pkg.t'Size"},
    {"pkg__t___alignment", "pkg.t'Alignment"},
    {"pkg__t___assign", "pkg.t.\":=\""},
    {"pkg___elabbxyz", "pkg'Elab_Body"},
    {"pkg___nosuch", "<pkg___nosuch>"},
    {"pkg__tSR", "pkg.t'Read"},
    {"pkg__tSW", "pkg.t'Write"},
    {"pkg__tSI", "pkg.t'Input"},
    {"pkg__tSO__2", "pkg.t'Output"},
    {"pkg__tSQ", "<pkg__tSQ>"},
    {"pkg__typeDF", "pkg.type.Finalize"},
    {"pkg__typeDA", "pkg.type.Adjust"},
    {"pkg__typeDX", "<pkg__typeDX>"},
    {"pkg__procX", "pkg.proc"},
    {"pkg__procXnnb", "pkg.proc"},
    {"pkg__procP", "pkg.proc"},
    {"pkg__procN", "pkg.proc"},
    {"pkg__procE", "<pkg__procE>"},
    {"pkg__procS", "<pkg__procS>"},
    {"pkg__tTKB", "pkg.t"},
    {"pkg__tTK__proc", "pkg.t.proc"},
    {"pkg__tTKX", "<pkg__tTKX>"},
    {"pkg__task__entry_B12s", "pkg.task.entry"},
    {"pkg__task__entry_E3s", "pkg.task.entry"},
    {"pkg__task__entry_B12", "<pkg__task__entry_B12>"},
    {"pkg__proc.12", "pkg.proc"},
    {"pkg__proc.x", "<pkg__proc.x>"},
    {"pkg__a_b1__c", "pkg.a_b1.c"},
    {"pkg__a_", "<pkg__a_>"},
    {"pkg__xSO__ySO__zSO", "pkg.x'Output.y'Output.z'Output"},
    {"Foo", "<Foo>"},
    {"<Foo>", "<Foo>"},
    {"_ada_Foo", "<Foo>"},
    {"", "<>"},
    {"_ada_", "<>"},
    {"pkg__", "<pkg__>"},
};

TEST(Ada, Table) {
  for (const Case &c : kCases) EXPECT_EQ(ada(c.mangled), c.expected) << c.mangled;
}

TEST(Ada, ThroughCplusDemangle) {
  char *r = cplus_demangle("pkg__proc__2", DEMANGLE_STYLE_TARN);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "pkg.proc");
  std::free(r);
  // Ada never refuses: a name it does not know comes back in brackets.
  r = cplus_demangle("_start", DEMANGLE_STYLE_TARN);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "<_start>");
  std::free(r);
}

// Suffixes make the result longer than the input by more than a constant.
TEST(Ada, OutputLongerThanInput) {
  // Each round adds 5 characters to the name and 9 to the result, so 200 rounds turn 1003
  // characters into 1803. A result buffer sized as the input plus a fixed reserve would be too
  // small.
  std::string name = "pkg", want = "pkg";
  for (int i = 0; i < 200; ++i) {
    name += "__xSO";
    want += ".x'Output";
  }
  EXPECT_EQ(ada(name), want);
}

TEST(Ada, PrefixesAndFlips) {
  // Most of these characters have a meaning in the encoding, so a flip often starts a suffix or
  // operator that the rest of the name does not complete.
  const char flips[] = {'_', 'O', 'X', 'S', 'D', 'T', 'K', 'B', 'E', '.', '1', 'a', 'n'};
  for (const Case &c : kCases) {
    std::string n = c.mangled;
    // The range includes both the empty prefix and the whole name. The results are only freed,
    // since the point is that every cut is survived.
    for (size_t len = 0; len <= n.size(); ++len)
      std::free(ada_demangle(n.substr(0, len).c_str(), 0));
    for (size_t i = 0; i < n.size(); ++i)
      for (char f : flips) {
        std::string m = n;
        m[i] = f;
        char *r = ada_demangle(m.c_str(), 0);
        // Even a damaged name must give text, bracketed or not; null would break the promise the
        // helper above relies on.
        ASSERT_NE(r, nullptr);
        std::free(r);
      }
  }
}

}  // namespace
