// The demangler's entry points: the style table, the current style and how
// cplus_demangle chooses a scheme.
#include <xol/demangle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks how a demangling style is named, stored and used to pick a scheme. The style lives in a
// process-wide variable that cplus_demangle consults when the options carry no style bits, so the
// fixture puts it back to automatic after each test. The helper here turns a returned string into
// a std::string and frees it, with "<null>" standing for no result.
std::string take(char *s) {
  if (!s) return "<null>";
  std::string r = s;
  std::free(s);
  return r;
}

// Restores the process-wide style after each test.
class Entry : public ::testing::Test {
 protected:
  void TearDown() override { current_demangling_style = DEMANGLE_STYLE_AUTO; }
};

TEST_F(Entry, StyleTable) {
  static const struct {
    const char *name;
    int code;
  } rows[] = {{"none", -1},   {"auto", 0x100}, {"qor", 0x200},  {"lucid", 0x400},
              {"arm", 0x800}, {"hp", 0x1000},  {"edg", 0x2000}, {"qor-v3", 0x4000},
              {"java", 0x4},  {"tarn", 0x8000}};
  int i = 0;
  for (const auto &row : rows) {
    // A table that ends too early stops the test here, before the index runs past its closing row.
    ASSERT_NE(sundry_demanglers[i].demangling_style_name, nullptr);
    EXPECT_STREQ(sundry_demanglers[i].demangling_style_name, row.name);
    EXPECT_EQ(sundry_demanglers[i].demangling_style, row.code);
    EXPECT_NE(sundry_demanglers[i].demangling_style_doc, nullptr);
    EXPECT_EQ(cplus_demangle_name_to_style(row.name), row.code);
    ++i;
  }
  // After ten rows the index stands on the terminator, which has no name and the code 0.
  EXPECT_EQ(sundry_demanglers[i].demangling_style_name, nullptr);
  EXPECT_EQ(sundry_demanglers[i].demangling_style, 0);
  // Style names are matched with regard to case.
  EXPECT_EQ(cplus_demangle_name_to_style("QOR-V3"), DEMANGLE_STYLE_UNKNOWN);
  EXPECT_EQ(cplus_demangle_name_to_style(nullptr), DEMANGLE_STYLE_UNKNOWN);
  // The mask joins the bits 0x100 to 0x8000 with the Java bit 0x4. The code -1 of "none" is no bit
  // of its own, so that style is chosen through the variable.
  EXPECT_EQ(DEMANGLE_STYLE_MASK, 0xff04);
}

TEST_F(Entry, SetStyle) {
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_AUTO);
  // A code that is in no row is refused and leaves the current style as it was.
  EXPECT_EQ(cplus_demangle_set_style(0x1234), DEMANGLE_STYLE_UNKNOWN);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_AUTO);
  EXPECT_EQ(cplus_demangle_set_style(DEMANGLE_STYLE_ARM), DEMANGLE_STYLE_ARM);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_ARM);
  EXPECT_EQ(cplus_demangle_set_style(DEMANGLE_STYLE_NONE), DEMANGLE_STYLE_NONE);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_NONE);
  // Here the return value equals the argument, as it does on success, so only the unchanged style
  // on the next line shows the refusal.
  EXPECT_EQ(cplus_demangle_set_style(DEMANGLE_STYLE_UNKNOWN), DEMANGLE_STYLE_UNKNOWN);
  EXPECT_EQ(current_demangling_style, DEMANGLE_STYLE_NONE);
}

TEST_F(Entry, SchemeChoice) {
  EXPECT_EQ(take(cplus_demangle("_Z1fv", DEMANGLE_OPT_PARAMS)), "f()");
  // Without the parameter option the argument list is left out.
  EXPECT_EQ(take(cplus_demangle("_Z1fv", 0)), "f");
  EXPECT_EQ(take(cplus_demangle("_Z1fv", DEMANGLE_OPT_PARAMS | DEMANGLE_STYLE_QOR_V3)), "f()");
  // The old-style name is not tried under another scheme once the options have fixed the style.
  EXPECT_EQ(take(cplus_demangle("f__Fv", DEMANGLE_OPT_PARAMS | DEMANGLE_STYLE_QOR_V3)), "<null>");
  // The Java style goes to the Itanium scheme with the Java forms.
  EXPECT_EQ(take(cplus_demangle("_ZN1A1fEv", DEMANGLE_OPT_JAVA)), "A.f()");
  EXPECT_EQ(take(cplus_demangle(nullptr, DEMANGLE_OPT_PARAMS)), "<null>");

  // No style bits: the current style's are added.
  current_demangling_style = DEMANGLE_STYLE_QOR_V3;
  EXPECT_EQ(take(cplus_demangle("_Z1fv", DEMANGLE_OPT_PARAMS)), "f()");
  EXPECT_EQ(take(cplus_demangle("f__Fv", DEMANGLE_OPT_PARAMS)), "<null>");

  // With demangling off the result is a fresh copy of the name, which the caller frees like any
  // other; a null name still gives null.
  current_demangling_style = DEMANGLE_STYLE_NONE;
  EXPECT_EQ(take(cplus_demangle("_Z1fv", DEMANGLE_OPT_PARAMS)), "_Z1fv");
  EXPECT_EQ(take(cplus_demangle("anything", 0)), "anything");
  EXPECT_EQ(take(cplus_demangle(nullptr, 0)), "<null>");
}

TEST_F(Entry, NullNames) {
  EXPECT_EQ(cplus_demangle_v3(nullptr, DEMANGLE_OPT_PARAMS), nullptr);
  EXPECT_EQ(java_demangle_v3(nullptr), nullptr);
  // For the two queries 0 means that the name is no constructor or destructor, and null counts as
  // such a name.
  EXPECT_EQ(is_qor_v3_mangled_ctor(nullptr), 0);
  EXPECT_EQ(is_qor_v3_mangled_dtor(nullptr), 0);
}

}  // namespace
