// The older C++ demanglers through cplus_demangle: tables of names in each
// style, the operator-name conversions, and hostile inputs (every prefix and
// byte flip of the table names, huge repeat counts, deep nesting, exploding
// back-references, unfilled back-reference slots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xol/demangle.h>

#include "common/testutil.h"

namespace {

// Feeds fixed and generated strings to the demangler and compares the text that comes back, with
// refusals compared as the text "(null)". Most tests go through dm() and pick the style with
// option bits, while one test sets the global current style and another the global marker
// character, and both put a value back before they end. The two case tables serve twice: they are
// checked row by row, and then their names seed the sweep of prefixes and flips at the end. A new
// row therefore also adds to that sweep.
constexpr int P = DEMANGLE_OPT_PARAMS;
// Without this flag const is dropped from types: "__pl__3fooRC3foo" gives "foo const &" with it
// and "foo &" without. The const after a method's parameter list is printed either way, as the
// "get__C3foo" row shows.
constexpr int A = DEMANGLE_OPT_ANSI;
// Style bits are or-ed with P and A in one options word. If no style bit is given, the current
// style decides.
constexpr int QOR = DEMANGLE_STYLE_QOR;
constexpr int ARM = DEMANGLE_STYLE_ARM;
constexpr int LUCID = DEMANGLE_STYLE_LUCID;
constexpr int HP = DEMANGLE_STYLE_HP;
constexpr int EDG = DEMANGLE_STYLE_EDG;
constexpr int AUTO = DEMANGLE_STYLE_AUTO;

// A null result becomes the text "(null)", so refused names and demangled ones share one expected
// column.
std::string dm(const std::string &name, int options) {
  return xol_test::take_string(cplus_demangle(name.c_str(), options));
}

// The options belong to the row because one name can have several right answers; a name that must
// be refused has "(null)" as its expected text, not a null pointer.
struct Case {
  const char *mangled;
  int options;
  const char *expected;
};

// In "bar__3foo" the function name ends at "__" and 3 is the length of the class name. QOR prints
// the absent parameter list as "(void)", ARM prints none. In "f__FiN20" the 2 is the repeat count
// and the 0 the argument repeated, hence three ints; "f__FiN21" fails because only argument 0
// exists by then.
const Case kCases[] = {
    // Function names, signatures, constructors and destructors.
    {"bar__3foo", QOR | P, "foo::bar(void)"},
    {"bar__3foo", QOR, "foo::bar"},
    {"bar__3foo", ARM | P, "foo::bar"},
    {"_$_3foo", QOR | P, "foo::~foo(void)"},
    {"_._3foo", QOR | P, "foo::~foo(void)"},
    {"__3foo", QOR | P, "foo::foo(void)"},
    {"__3fooi", QOR | P, "foo::foo(int)"},
    {"__Q23foo3bar", QOR | P, "foo::bar::bar(void)"},
    {"_$_Q23foo3bar", QOR | P, "foo::bar::~bar(void)"},
    {"get__Q23foo3bar", QOR | P, "foo::bar::get(void)"},
    {"get__Q_2_3foo3bar", QOR | P, "foo::bar::get(void)"},
    {"f__Fv", QOR | P, "f(void)"},
    {"f__Fie", QOR | P, "f(int,...)"},
    {"f__Fe", QOR | P, "f(...)"},
    {"get__C3foo", QOR | P, "foo::get(void) const"},
    {"get__CV3foo", QOR | P, "foo::get(void) const volatile"},
    {"get__S3foo", QOR | P, "foo::get(void) static"},
    {"foo___3bar", QOR | P, "bar::foo_(void)"},
    {"main", QOR | P, "(null)"},
    {"", QOR | P, "(null)"},
    {"__", QOR | P, "(null)"},
    // Special names and prefixes.
    {"_vt$3foo", QOR | P, "foo virtual table"},
    {"_vt.3foo", QOR | P, "foo virtual table"},
    {"__vt_Q23foo3bar", QOR | P, "foo::bar virtual table"},
    {"_vt$3foo$3bar", QOR | P, "foo::bar virtual table"},
    {"_3foo$bar", QOR | P, "foo::bar"},
    {"_Q23foo3bar$baz", QOR | P, "foo::bar::baz"},
    {"_16_GLOBAL_$N$hello$x", QOR | P, "{anonymous}::x"},
    {"_GLOBAL_$I$foo", QOR | P, "global constructors keyed to foo"},
    {"_GLOBAL_$D$foo", QOR | P, "global destructors keyed to foo"},
    {"_GLOBAL_$I$bar__3foo", QOR | P, "global constructors keyed to foo::bar(void)"},
    {"__thunk_4_bar__3foo", QOR | P, "virtual function thunk (delta:-4) for foo::bar(void)"},
    {"__thunk_4_", QOR | P, "(null)"},
    {"__thunk_4", QOR | P, "(null)"},
    {"_imp__bar__3foo", QOR | P, "import stub for foo::bar(void)"},
    {"__imp_bar__3foo", QOR | P, "import stub for foo::bar(void)"},
    {"__ti3foo", QOR | P, "foo type_info node"},
    {"__tfQ23foo3bar", QOR | P, "foo::bar type_info function"},
    {"__ti3foox", QOR | P, "(null)"},
    // Operators and conversions.
    {"__opi__3foo", QOR | P, "foo::operator int(void)"},
    {"__pl__3fooRC3foo", QOR | P | A, "foo::operator+(foo const &)"},
    {"__pl__3fooRC3foo", QOR | P, "foo::operator+(foo &)"},
    {"__apl__3fooi", QOR | P, "foo::operator+=(int)"},
    {"__aml__3foo", QOR | P, "foo::operator*=(void)"},
    {"__nw__3fooUi", QOR | P, "foo::operator new(unsigned int)"},
    {"op$assign_pl__3fooi", QOR | P, "foo::operator+=(int)"},
    {"op$plus__3fooi", QOR | P, "foo::operator+(int)"},
    {"type$i__3foo", QOR | P, "foo::operator int(void)"},
    {"__zz__3foo", QOR | P, "foo::__zz(void)"},
    // Types.
    {"f__FPFi_v", QOR | P, "f(void (*)(int))"},
    {"f__FPA10_i", QOR | P, "f(int (*)[10])"},
    {"f__FA3_i", QOR | P, "f(int [3])"},
    {"f__FRC3foo", QOR | P | A, "f(foo const &)"},
    {"f__FRC3foo", QOR | P, "f(foo &)"},
    {"f__FPCc", QOR | P | A, "f(char const *)"},
    {"f__FUi", QOR | P, "f(unsigned int)"},
    {"f__FScUsJd", QOR | P, "f(signed char, unsigned short, __complex double)"},
    {"f__FbcwdfrilsvxUl", QOR | P,
     "f(bool, char, wchar_t, double, float, long double, int, long, short, void, long long, "
     "unsigned long)"},
    {"f__FI20", QOR | P, "f(int32_t)"},
    {"f__FI_40_", QOR | P, "f(int64_t)"},
    {"f__FUG208", QOR | P, "f(unsigned int8_t)"},
    {"f__FG2I8", QOR | P, "f(I8)"},  // a leading G is skipped
    {"f__FI_0123456789012345678901234567890123456_", QOR | P, "(null)"},
    {"f__FPM3fooFi_v", QOR | P, "f(void (foo::*)(int))"},
    {"f__FPM3fooCFi_v", QOR | P | A, "f(void (foo::*)(int) const)"},
    {"f__FPO3foo_i", QOR | P, "f(int (foo::*))"},
    {"f__FPMQ23foo3barFv_i", QOR | P, "f(int (foo::bar::*)(void))"},
    {"f__FPq", QOR | P, "(null)"},
    // Back-references and repeats (0-based in the maker's scheme).
    {"f__FiT0", QOR | P, "f(int, int)"},
    {"f__FiN20", QOR | P, "f(int, int, int)"},
    {"f__FiN21", QOR | P, "(null)"},
    {"f__Fin3", QOR | P, "f(int, int, int, int)"},
    {"f__Fin12_", QOR | P, "f(int, int, int, int, int, int, int, int, int, int, int, int, int)"},
    {"f__Fin12", QOR | P, "(null)"},
    {"f__Fn2", QOR | P, "(null)"},
    {"f__Fin0", QOR | P, "(null)"},
    {"f__3fooiB0", QOR | P, "foo::f(int, foo)"},
    {"f__3fooiB1", QOR | P, "(null)"},
    {"f__3fooB0", QOR | P, "foo::foo::f(void)"},  // 'B' in the signature: a class
    {"f__Q23foo3bariK0", QOR | P, "foo::bar::f(int, foo)"},
    {"f__Q23foo3bariK1", QOR | P, "foo::bar::f(int, foo::bar)"},
    {"f__Q23foo3bariB2", QOR | P, "foo::bar::f(int, foo::bar)"},
    {"f__Q23foo3bariK2", QOR | P, "(null)"},
    {"f__Q23foo3bariK_1_", QOR | P, "foo::bar::f(int, foo::bar)"},
    {"f__FiT0T0T0T0T0T0T0T0T0T0T9", QOR | P,
     "f(int, int, int, int, int, int, int, int, int, int, int, int)"},
    // Templates and template values.
    {"f__t3foo1Zi", QOR | P, "foo<int>::f(void)"},
    {"f__t3foo2ZiZc", QOR | P, "foo<int, char>::f(void)"},
    {"f__t3foo1Zt3bar1Zi", QOR | P, "foo<bar<int> >::f(void)"},
    {"f__t3foo0", QOR | P, "(null)"},
    {"f__t3foo1c65", QOR | P, "foo<'A'>::f(void)"},
    {"f__t3foo1cm65", QOR | P, "foo<-'A'>::f(void)"},
    {"f__t3foo1b1", QOR | P, "foo<true>::f(void)"},
    {"f__t3foo1b0", QOR | P, "foo<false>::f(void)"},
    {"f__t3foo1b2", QOR | P, "(null)"},
    {"f__t3foo1i42", QOR | P, "foo<42>::f(void)"},
    {"f__t3foo1im42", QOR | P, "foo<-42>::f(void)"},
    {"f__t3foo1i_m42_", QOR | P, "foo<-42>::f(void)"},
    {"f__t3foo1i_12_", QOR | P, "foo<12>::f(void)"},
    {"f__t3foo1d1.5e3", QOR | P, "foo<1.5e3>::f(void)"},
    {"f__t3foo1PC3bar0", QOR | P, "foo<0>::f(void)"},
    {"f__t3foo1Pi3bar", QOR | P, "foo<&bar>::f(void)"},
    {"f__t3foo1Pi9bar__3baz", QOR | P, "foo<&baz::bar(void)>::f(void)"},
    {"f__t3foo1Pi4bar", QOR | P, "(null)"},
    {"f__t3foo1iE1pl2W", QOR | P, "foo<(1 + 2)>::f(void)"},
    {"f__t3foo1iE1zz2W", QOR | P, "(null)"},
    {"f__t3foo1zX00", QOR | P, "(null)"},
    {"f__t3foo1z1Z3bar", QOR | P, "foo<template <class> class bar>::f(void)"},
    {"__t3foo1Zi", QOR | P, "foo<int>::foo(void)"},
    {"_$_t3foo1Zi", QOR | P, "foo<int>::~foo(void)"},
    {"f__tz1X00", QOR | P, "(null)"},
    // Template functions: the arguments, 'X' references to them, the return
    // type after '_'.
    {"foo__H1Zi_X01_v", QOR | P, "void foo<int>(int)"},
    {"foo__H2ZiZc_X11_i", QOR | P, "int foo<int, char>(char)"},
    {"foo__H1Zi_X11_v", QOR | P, "(null)"},
    {"foo__H1Zi_X01_X01", QOR | P, "int foo<int>(int)"},
    // A failed try must drop what it read: the template arguments of the
    // first separator's try are gone when the second one succeeds.
    {"f__H1Zi_X01_v__X01", QOR | P, "f__H1Zi_X01_v(T0)"},
    // Unbounded-looking counts that do not fit.
    {"f__F99999999999foo", QOR | P, "(null)"},
    {"f__t99999999999foo1Zi", QOR | P, "(null)"},
    {"f__FA99999999999_i", QOR | P, "(null)"},
};

// A wrong row does not stop the loop, so one run reports every mismatch. The options are part of
// the message because names such as "bar__3foo" occur in several rows.
TEST(OldSchemes, Table) {
  for (const Case &c : kCases)
    EXPECT_EQ(dm(c.mangled, c.options), c.expected) << c.mangled << " options " << c.options;
}

// The cfront-derived styles.
const Case kCfrontCases[] = {
    {"f__3fooFiT1", ARM | P, "foo::f(int, int)"},
    {"f__3fooFiT0", ARM | P, "(null)"},
    {"f__FiN21", ARM | P, "f(int, int, int)"},
    {"f__3fooFi", ARM | P, "foo::f(int)"},
    {"f__3fooFi", LUCID | P, "foo::f(int)"},
    {"f__3fooFi", EDG | P, "foo::f(int)"},
    {"f__3fooFi", HP | P, "foo::f(int)"},
    {"f__3foo", LUCID | P, "foo::f"},
    {"__ct__3fooFi", ARM | P, "foo::foo(int)"},
    {"__dt__3fooFv", ARM | P, "foo::~foo(void)"},
    {"__dt__Q23foo3barFv", ARM | P, "foo::bar::~bar(void)"},
    {"__pl__3fooFRC3foo", ARM | P | A, "foo::operator+(foo const &)"},
    {"__2x", ARM | P, "x"},
    {"__3xyz", LUCID | P, "xyz"},
    {"__vtbl__3foo", ARM | P, "foo virtual table"},
    {"__vtbl__3foo__3bar", ARM | P, "bar::foo virtual table"},
    {"__std__foo", ARM | P, "global destructors keyed to foo"},
    {"__sti__foo", EDG | P, "global constructors keyed to foo"},
    {"f__12foo__pt__2_iFi", ARM | P, "foo<int>::f(int)"},
    {"f__17foo__pt__7_iXiL12Fv", ARM | P, "foo<int,(int)12>::f(void)"},
    {"f__16foo__pt__6_L1Xi9Fv", ARM | P, "foo<1,>::f(void)"},
    // An argument that reads nothing leaves the position at the name.
    {"f__15foo__pt__5_L1_9Fv", ARM | P, "(null)"},
    {"__ct__12foo__pt__2_iFv", ARM | P, "foo<int>::foo(void)"},
    {"f__12foo__tm__2_iFi", EDG | P, "foo<int>::f(int)"},
    {"f__Q2_2ns3fooFi", EDG | P, "ns::foo::f(int)"},
    {"foo__pt__2_i", ARM | P, "foo<int>"},
    {"f__3fooXTi_Fi", HP | P, "foo<int>::f(int)"},
    {"f__3fooXSP12_Fi", HP | P, "foo<12>::f(int)"},
    {"f__3fooXUN3SMTc_Fi", HP | P, "foo<-3U,-2147483648,char>::f(int)"},
    {"f__3fooXA3bar_Fi", HP | P, "foo<&bar>::f(int)"},
    {"f__XTi_3fooFi", HP | P, "foo::f<int>(int)"},
    {"f__XSP1TPc_3fooFi", HP | P, "foo::f<1,char *>(int)"},
    {"f__XZ_3fooFi", HP | P, "(null)"},
    {"f__3fooLfoo_Fi", HP | P, "foo::f(int)"},
    {"f__3fooLfoo", HP | P, "(null)"},
    {"f__3foo_12Fi", HP | P, "foo::f(int)"},
    // The class name is forgotten at 'F': a reference to it fails.
    {"f__3fooFT1T2", ARM | P, "(null)"},
};

// Here argument references count from 1, so "f__3fooFiT1" repeats the int and T0 is refused.
// Template lengths nest: in "f__12foo__pt__2_iFi" the 12 covers "foo__pt__2_i" and the 2 covers
// "_i", which leaves "Fi" as the signature.
TEST(OldSchemes, CfrontStyles) {
  for (const Case &c : kCfrontCases)
    EXPECT_EQ(dm(c.mangled, c.options), c.expected) << c.mangled << " options " << c.options;
}

// Every style of the table reached through the current style.
TEST(OldSchemes, EachStyleOfTheTable) {
  // The style is given by name, so each row also exercises cplus_demangle_name_to_style.
  struct Row {
    const char *style;
    const char *mangled;
    const char *expected;
  };
  // The same name shows how far the styles differ: "bar__3foo" gains "(void)" in qor, loses it in
  // arm, is refused by qor-v3, comes back in angle brackets from tarn and unchanged from none.
  const Row rows[] = {
      {"auto", "bar__3foo", "foo::bar(void)"},
      {"auto", "__pl__3fooRC3foo", "foo::operator+(foo &)"},
      {"qor", "bar__3foo", "foo::bar(void)"},
      {"qor", "__thunk_4_bar__3foo", "virtual function thunk (delta:-4) for foo::bar(void)"},
      {"lucid", "bar__3foo", "foo::bar"},
      {"arm", "bar__3foo", "foo::bar"},
      {"arm", "f__3fooFiT1", "foo::f(int, int)"},
      {"hp", "f__3fooXTi_Fi", "foo<int>::f(int)"},
      {"edg", "f__12foo__tm__2_iFi", "foo<int>::f(int)"},
      {"qor-v3", "bar__3foo", "(null)"},
      {"tarn", "pkg__proc", "pkg.proc"},
      {"tarn", "bar__3foo", "<bar__3foo>"},
      {"none", "bar__3foo", "bar__3foo"},
  };
  // The current style is global, so a value left behind would change any later call that passes no
  // style bits.
  demangle_style saved = current_demangling_style;
  for (const Row &r : rows) {
    demangle_style style = cplus_demangle_name_to_style(r.style);
    // The setter returns the style now in force. A mismatch ends the test, since the comparison
    // below would then run under the wrong style.
    ASSERT_EQ(cplus_demangle_set_style(style), style) << r.style;
    // Only P is passed; a style bit here would bypass the current style that this test is about.
    EXPECT_EQ(dm(r.mangled, P), r.expected) << r.style << " " << r.mangled;
  }
  cplus_demangle_set_style(saved);
}

TEST(OldSchemes, MarkerCharacter) {
  // The marker is global state too, and it stays '#' until the second call below.
  set_cplus_marker_for_demangling('#');
  EXPECT_EQ(dm("_vt#3foo", QOR | P), "foo virtual table");
  EXPECT_EQ(dm("_#_3foo", QOR | P), "foo::~foo(void)");
  EXPECT_EQ(dm("_vt$3foo", QOR | P), "foo virtual table");  // '$' and '.' stay markers
  // Sets '$' again for the tests that follow, and at the same time prepares the last check.
  set_cplus_marker_for_demangling('$');
  // With '#' no longer the marker the name is refused, so a new marker replaces the one set before
  // and is not added to it.
  EXPECT_EQ(dm("_vt#3foo", QOR | P), "(null)");
}

// Converts operator names alone, without a class or signature. The whole name has to be used up:
// "__pl" is accepted, "__plx" is not.
TEST(OldSchemes, Opname) {
  struct Row {
    const char *name;
    int options;
    const char *expected;  // null: refused
  };
  // An 'a' before a two-letter code makes the assigning form, so "__apl" gives "+="; "assign_"
  // does the same in the "op$" spelling. In "type$PC3foo" P is a pointer and C a const, and the
  // const prints only with the ANSI flag.
  const Row rows[] = {
      {"__pl", 0, "operator+"},
      {"__apl", 0, "operator+="},
      {"__nw", 0, "operator new"},
      {"__vd", 0, "operator delete []"},
      {"__sz", 0, "operatorsizeof "},
      {"op$plus", 0, "operator+"},
      {"op.truth_andif", 0, "operator&&"},
      {"op$assign_plus", 0, "operator+="},
      {"op$assign_", 0, nullptr},
      {"op$plusx", 0, nullptr},
      {"type$i", 0, "operator int"},
      {"type$PC3foo", DEMANGLE_OPT_ANSI, "operator foo const *"},
      {"__opUl", 0, "operator unsigned long"},
      {"__zz", 0, nullptr},
      {"__plx", 0, nullptr},
      {"op", 0, nullptr},
      {"foo", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Row &r : rows) {
    char buf[DEMANGLE_OPNAME_MAX];
    // The fill leaves no zero byte in the buffer, so a match below shows that the call wrote both
    // the text and its terminator.
    std::memset(buf, 'x', sizeof buf);
    int ok = cplus_demangle_opname(r.name, buf, r.options);
    if (r.expected) {
      EXPECT_EQ(ok, 1) << r.name;
      EXPECT_STREQ(buf, r.expected) << r.name;
    } else {
      // After a refusal only the return value is checked; nothing is assumed about what the buffer
      // holds.
      EXPECT_EQ(ok, 0) << r.name;
    }
  }
  // A conversion whose text would not fit the documented bound is refused;
  // one that just fits is written.
  char buf[DEMANGLE_OPNAME_MAX];
  // Builds a conversion to a template with an n-letter name and one int argument: n = 3 gives
  // "type$t3aaa1Zi", which reads as "operator aaa<int>". The output length thus grows by one with
  // n.
  auto conversion = [](size_t n) {
    return "type$t" + std::to_string(n) + std::string(n, 'a') + "1Zi";
  };
  // "operator " + name + "<int>" + NUL
  size_t fits = DEMANGLE_OPNAME_MAX - std::strlen("operator <int>") - 1;
  // The fixed text is 9 characters before the name and 5 after it, so this name gives 14 +
  // (DEMANGLE_OPNAME_MAX - 15) characters, one less than the buffer size.
  EXPECT_EQ(cplus_demangle_opname(conversion(fits).c_str(), buf, 0), 1);
  EXPECT_EQ(std::strlen(buf), size_t(DEMANGLE_OPNAME_MAX - 1));
  // One more letter would need DEMANGLE_OPNAME_MAX + 1 bytes with the terminator, so this pair of
  // calls pins the limit to the exact byte.
  EXPECT_EQ(cplus_demangle_opname(conversion(fits + 1).c_str(), buf, 0), 0);
  EXPECT_EQ(cplus_demangle_opname(conversion(100000).c_str(), buf, 0), 0);
}

// Goes from the operator's symbol to its code, and the ANSI flag chooses between the short and the
// long spelling: "pl" or "plus". It is not a strict inverse of demangling: "*=" gives "amu", while
// the table above also accepts "aml".
TEST(OldSchemes, MangleOpname) {
  EXPECT_STREQ(cplus_mangle_opname("+", DEMANGLE_OPT_ANSI), "pl");
  EXPECT_STREQ(cplus_mangle_opname("+", 0), "plus");
  EXPECT_STREQ(cplus_mangle_opname("*=", DEMANGLE_OPT_ANSI), "amu");
  EXPECT_STREQ(cplus_mangle_opname(" new", 0), "new");
  EXPECT_STREQ(cplus_mangle_opname("->", DEMANGLE_OPT_ANSI), "pt");
  EXPECT_STREQ(cplus_mangle_opname("", 0), "nop");
  // The assigning form of plus has no single long-spelling code here, so the lookup gives null
  // when the ANSI flag is absent.
  EXPECT_EQ(cplus_mangle_opname("+=", 0), nullptr);
  // The whole string has to match; a known operator with something after it, even a space, is
  // refused.
  EXPECT_EQ(cplus_mangle_opname("++x", DEMANGLE_OPT_ANSI), nullptr);
  EXPECT_EQ(cplus_mangle_opname("+ ", DEMANGLE_OPT_ANSI), nullptr);
}

// ---- Hostile input ----------------------------------------------------

TEST(OldSchemesHostile, HugeRepeatCountsFail) {
  // The counts stand in different places: N repeats a numbered argument, n the previous one, t
  // counts template arguments and Q_ class levels. 2147483647 and 2147483648 lie on both sides of
  // the largest 32-bit signed int.
  for (const char *name : {"f__FiN9999999_0", "f__Fin999999999_", "f__FiN2147483647_0",
                           "f__Fin2147483648_", "f__t3foo9999999_Zi", "f__Q_999999999_3foo"}) {
    EXPECT_EQ(dm(name, QOR | P), "(null)") << name;
    // The refusal must not depend on whether the parameter list is printed.
    EXPECT_EQ(dm(name, QOR), "(null)") << name;
  }
}

// Each argument repeats the previous one twice: the printed text doubles
// with every argument while the name grows by a few bytes.  The work cap
// ends it.
TEST(OldSchemesHostile, ExplodingBackReferencesAreCapped) {
  // The int is argument 0, so the first function pointer added below becomes argument 1, and step
  // k can always refer to the argument just before it.
  std::string name = "f__Fi";
  // Step k doubles the number of ints in the last argument: 2 after k = 0, 4 after k = 1, and 2^40
  // after the last step.
  for (int k = 0; k < 40; ++k) {
    std::string i = std::to_string(k);
    // An index of two digits needs a closing '_'. For k = 10 this gives "PFT10_T10__v": one '_'
    // closes each index and the third starts the return type. For k = 0 it is "PFT0T0_v".
    name += k >= 10 ? "PFT" + i + "_T" + i + "__v" : "PFT" + i + "T" + i + "_v";
  }
  // Hitting the cap yields null, not a shortened text.
  EXPECT_EQ(dm(name, QOR | P), "(null)");
  // The same shape with a few levels is an ordinary name.
  EXPECT_EQ(dm("f__FiPFT0T0_vPFT1T1_v", QOR | P),
            "f(int, void (*)(int, int), void (*)(void (*)(int, int), void (*)(int, int)))");
}

TEST(OldSchemesHostile, DeepNestingFails) {
  std::string fn = "f__F";
  std::string tpl = "f__";
  std::string q = "f__F";
  // Each string nests through another construct: function pointers as parameters, templates as
  // template arguments, and qualified names inside qualified names. Three rounds of tpl with the
  // final i would spell "foo<foo<foo<int> > >".
  for (int i = 0; i < 5000; ++i) {
    fn += "PF";
    tpl += "t3foo1Z";
    q += "Q1";
  }
  fn += "i";
  tpl += "i";
  EXPECT_EQ(dm(fn, QOR | P), "(null)");
  EXPECT_EQ(dm(tpl, QOR | P), "(null)");
  EXPECT_EQ(dm(q, QOR | P), "(null)");
  // Thunks of thunks go through the same depth count.
  std::string thunk;
  // What follows a thunk prefix is demangled as a complete name of its own, so every prefix adds a
  // level.
  for (int i = 0; i < 5000; ++i) thunk += "__thunk_1_";
  thunk += "bar__3foo";
  EXPECT_EQ(dm(thunk, QOR | P), "(null)");
  // Two levels are accepted, so nesting as such is legal and only its depth is limited. The '_'
  // after 1 ends the first delta, and the next two belong to the second prefix.
  EXPECT_EQ(dm("__thunk_1___thunk_2_bar__3foo", QOR | P),
            "virtual function thunk (delta:-1) for virtual function thunk (delta:-2) for "
            "foo::bar(void)");
}

// A back-reference to a slot reserved for a name still being read.
TEST(OldSchemesHostile, UnfilledSlotsFail) {
  // Slot 0 is reserved for "foo__pt__3_B0" while its argument B0 is read.
  EXPECT_EQ(dm("f__F13foo__pt__3_B0", ARM | P), "f(foo<>)");
  // Here bar has already filled slot 0 when B0 is read inside the template, so the reference
  // resolves.
  EXPECT_EQ(dm("f__F3bar13foo__pt__3_B0", ARM | P), "f(bar, foo<bar>)");
  // The template arguments of a template function are not yet known while
  // they are read.
  EXPECT_EQ(dm("foo__H2ZiZX11_X01_v", QOR | P), "(null)");
  // The same self-reference in a value argument: the second argument has type i, and its value
  // refers to argument 1, which is itself.
  EXPECT_EQ(dm("foo__H2ZiiY11_X01_v", QOR | P), "(null)");
  // A reference back to argument 0 is fine, as that one is complete: the second argument becomes
  // int, and X11 in the signature then prints it.
  EXPECT_EQ(dm("foo__H2ZiZX01_X11_v", QOR | P), "void foo<int, int>(int)");
}

// Every prefix and byte flip of the table names: no crash, no read past
// the end (run under the sanitizers), every style.
TEST(OldSchemesHostile, PrefixesAndFlips) {
  // Collects the names of both tables without their options, so each name also runs under styles
  // it was not written for.
  std::vector<std::string> names;
  for (const Case &c : kCases) names.push_back(c.mangled);
  for (const Case &c : kCfrontCases) names.push_back(c.mangled);
  // The last two entries are mixtures: Java together with auto, and all the older styles at once.
  const int styles[] = {
      QOR, AUTO, LUCID, ARM, HP, EDG, DEMANGLE_OPT_JAVA | AUTO, QOR | ARM | HP | EDG | LUCID};
  // These bytes carry meaning in the names above, so a flip can turn a valid name into a different
  // construct and reach other parsing branches.
  const char flips[] = {'_', '$', 'Q', 'K', 'B', 't', 'T', 'N', 'n', 'X', 'Y',
                        'z', 'Z', 'F', 'H', 'M', 'E', 'W', '0', '9', 'P', 'A'};
  for (const std::string &n : names) {
    for (int style : styles) {
      // Together with the 8 styles and 22 flip bytes, a name of 9 characters costs 16 * (10 + 9 *
      // 22) = 3328 calls, which is worth knowing before adding long names.
      for (int opts : {P | A, 0}) {
        // The bounds take in both the empty string and the full name. The results are not
        // compared; they are only freed, and free() accepts the null of a refused name.
        for (size_t len = 0; len <= n.size(); ++len)
          std::free(cplus_demangle(n.substr(0, len).c_str(), style | opts));
        for (size_t i = 0; i < n.size(); ++i)
          for (char f : flips) {
            // A fresh copy for each flip keeps the damage to one byte at a time.
            std::string m = n;
            m[i] = f;
            std::free(cplus_demangle(m.c_str(), style | opts));
          }
      }
    }
  }
}

}  // namespace
