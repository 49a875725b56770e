// Java names: Itanium-mangled names demangled with the Java options, through
// java_demangle_v3, its callback form and cplus_demangle's Java style.
//
// No tool here prints Java forms, so each expected text is written twice:
// once by hand, and once worked out by java_text() from a description of the
// method (class path, name, parameter and return types) with the Java
// printing rules: parts joined by '.', references print no '*', the Java
// names of the builtin types, arrays as "T[]", the return type right after
// the parameter list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <xol/demangle.h>

#include "common/testutil.h"

namespace {

// A Java type: a builtin code ('i', 'b' ...) or a dotted class, with array
// dimensions.
struct JType {
  std::string name;  // one letter: a builtin code; otherwise a dotted class
  int dims = 0;
};

std::string type_text(const JType &t) {
  std::string s;
  if (t.name.size() == 1) {
    switch (t.name[0]) {
      case 'b': s = "boolean"; break;
      case 'c': s = "byte"; break;
      case 'w': s = "char"; break;
      case 'x': s = "long"; break;
      case 'l': s = "long"; break;
      case 'j': s = "unsigned"; break;
      case 'i': s = "int"; break;
      case 's': s = "short"; break;
      case 'd': s = "double"; break;
      case 'f': s = "float"; break;
      default: s = "?"; break;
    }
  } else {
    s = t.name;
  }
  for (int i = 0; i < t.dims; ++i) s += "[]";
  return s;
}

struct JMethod {
  std::string cls;     // dotted class
  std::string method;  // empty: a constructor
  std::vector<JType> params;
  std::optional<JType> ret;
};

std::string java_text(const JMethod &m) {
  std::string s = m.cls + ".";
  if (m.method.empty()) {
    size_t dot = m.cls.rfind('.');
    s += dot == std::string::npos ? m.cls : m.cls.substr(dot + 1);
  } else {
    s += m.method;
  }
  s += "(";
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (i) s += ", ";
    s += type_text(m.params[i]);
  }
  s += ")";
  if (m.ret) s += type_text(*m.ret);
  return s;
}

struct Case {
  const char *mangled;
  const char *expected;
  std::optional<JMethod> method;  // the second derivation, where it applies
};

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"_ZN4java4lang6Object8hashCodeEv", "java.lang.Object.hashCode()",
       JMethod{"java.lang.Object", "hashCode", {}, {}}},
      {"_ZN4java4lang6Object6equalsEPS1_", "java.lang.Object.equals(java.lang.Object)",
       JMethod{"java.lang.Object", "equals", {{"java.lang.Object"}}, {}}},
      {"_ZN4java4lang6StringC1EPS1_", "java.lang.String.String(java.lang.String)",
       JMethod{"java.lang.String", "", {{"java.lang.String"}}, {}}},
      {"_ZN3Foo3barEbcwxjdfsl",
       "Foo.bar(boolean, byte, char, long, unsigned, double, float, short, long)",
       JMethod{"Foo", "bar", {{"b"}, {"c"}, {"w"}, {"x"}, {"j"}, {"d"}, {"f"}, {"s"}, {"l"}}, {}}},
      {"_ZN3Foo3barEP6JArrayIiE", "Foo.bar(int[])", JMethod{"Foo", "bar", {{"i", 1}}, {}}},
      {"_ZN3Foo3barEP6JArrayIPS0_IiEE", "Foo.bar(int[][])", JMethod{"Foo", "bar", {{"i", 2}}, {}}},
      {"_ZN3Foo3barEP6JArrayIPN4java4lang6StringEE", "Foo.bar(java.lang.String[])",
       JMethod{"Foo", "bar", {{"java.lang.String", 1}}, {}}},
      {"_ZN3Foo10a__U41_bcdEv", "Foo.aAbcd()", JMethod{"Foo", "aAbcd", {}, {}}},
      {"_ZN3Foo$3barEv", "Foo.bar()", JMethod{"Foo", "bar", {}, {}}},
      {"_ZN3Foo3barEJiv", "Foo.bar()int", JMethod{"Foo", "bar", {}, JType{"i"}}},
      {"_ZN3Foo3barEJP6JArrayIiEi", "Foo.bar(int)int[]",
       JMethod{"Foo", "bar", {{"i"}}, JType{"i", 1}}},
      {"_ZN3pkg5Inner3getEJPS0_x", "pkg.Inner.get(long)pkg.Inner",
       JMethod{"pkg.Inner", "get", {{"x"}}, JType{"pkg.Inner"}}},
      {"_ZTJ3Foo", "java Class for Foo", {}},
      {"_ZGr9_foo$Sbar", "java resource foo/bar", {}},
      {"_ZGr12_foo$_bar$$x", "java resource foo.bar$x", {}},
      // Not Java names, or malformed ones.
      {"_ZGr20_foo", nullptr, {}},
      {"_ZGr9_foo$qbar", nullptr, {}},
      {"bar__3foo", nullptr, {}},
  };
  return c;
}

bool itanium_available() {
  char *r = cplus_demangle_v3("_Z1fv", DEMANGLE_OPT_PARAMS);
  std::free(r);
  return r != nullptr;
}

using xol_test::take_string;

TEST(Java, DerivationsAgree) {
  for (const Case &c : cases())
    if (c.method) EXPECT_EQ(java_text(*c.method), c.expected) << c.mangled;
}

TEST(Java, Demangle) {
  ASSERT_TRUE(itanium_available());
  for (const Case &c : cases()) {
    std::string want = c.expected ? c.expected : "(null)";
    EXPECT_EQ(take_string(java_demangle_v3(c.mangled)), want) << c.mangled;
    EXPECT_EQ(take_string(cplus_demangle_v3(c.mangled, 0x25)), want) << c.mangled;
    if (c.expected)
      EXPECT_EQ(take_string(cplus_demangle(c.mangled, DEMANGLE_OPT_JAVA)), want) << c.mangled;

    std::string pieces;
    int ok = java_demangle_v3_callback(
        c.mangled,
        [](const char *t, size_t n, void *o) { static_cast<std::string *>(o)->append(t, n); },
        &pieces);
    EXPECT_EQ(ok, c.expected ? 1 : 0) << c.mangled;
    if (c.expected) EXPECT_EQ(pieces, want) << c.mangled;
  }
}

TEST(Java, ThroughTheJavaStyle) {
  ASSERT_TRUE(itanium_available());
  demangle_style saved = current_demangling_style;
  ASSERT_EQ(cplus_demangle_set_style(cplus_demangle_name_to_style("java")), DEMANGLE_OPT_JAVA);
  EXPECT_EQ(take_string(cplus_demangle("_ZN3Foo3barEP6JArrayIiE", 0)), "Foo.bar(int[])");
  cplus_demangle_set_style(saved);
}

}  // namespace
