// The Itanium C++ ABI demangler: printed forms of names, types, template
// arguments and expressions, the string and callback entry points, the
// component interface, and hostile input.
#include <xol/demangle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Pins down the exact text the Itanium demangler prints, mostly through tables of name, options
// and expected result. Further tests feed the same parser through other doors: the callback that
// receives text in pieces, the queries for constructors and destructors, and component trees built
// or parsed in storage owned by the caller. Malformed, truncated and overflowing names must fail
// cleanly by returning null or 0. The constant is the option that prints parameters, which most
// rows need.
constexpr int P = DEMANGLE_OPT_PARAMS;

std::string v3(const char *name, int options) {
  char *s = cplus_demangle_v3(name, options);
  if (!s) return "<null>";
  std::string r = s;
  std::free(s);
  return r;
}

struct Case {
  const char *name;
  int options;
  const char *expect;  // "<null>" when the name must not demangle
};

// All rows are checked even after a failure, and the message carries the options because one name
// may appear with several.
void check_table(const std::vector<Case> &cases) {
  for (const Case &c : cases)
    EXPECT_EQ(v3(c.name, c.options), c.expect) << c.name << " options " << c.options;
}

TEST(Itanium, NamesAndTypes) {
  // Options 0 drop parameters, trailing qualifiers and clone suffixes alike. A substitution with
  // nothing to refer to fails: in "_Z1fS0_" no candidate has been recorded yet. A bare type such
  // as "i" is read only when types are asked for, because otherwise a name must start with a known
  // prefix.
  check_table({
      {"_ZN3foo3barEv", P, "foo::bar()"},
      {"_ZN3foo3barEv", 0, "foo::bar"},
      {"_Z1fPKc", P, "f(char const*)"},
      {"_ZNK1A1fEv", P, "A::f() const"},
      {"_ZNK1A1fEv", 0, "A::f"},
      {"_ZNSs4sizeEv", P, "std::string::size()"},
      {"_ZNSsC1Ev", P,
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_ZNSs4sizeEv", P | DEMANGLE_OPT_VERBOSE,
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::size()"},
      {"_ZN12_GLOBAL__N_11fEv", P, "(anonymous namespace)::f()"},
      {"_Z1fv.constprop.0", P, "f() [clone .constprop.0]"},
      {"_Z1fv.isra.0.cold", P, "f() [clone .isra.0] [clone .cold]"},
      {"_Z1fv.constprop.0", 0, "f"},
      {"_Z1fv.avx2", P, "<null>"},
      {"_ZTV1A", 0, "vtable for A"},
      {"_ZTC1B0_1A", 0, "construction vtable for A-in-B"},
      {"_ZGVZ1fvE1x", 0, "guard variable for f()::x"},
      {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
      {"_ZTv0_n24_N1A1fEv", P, "virtual thunk to A::f()"},
      {"_ZTH1x", 0, "TLS init function for x"},
      {"_ZGR1x0", 0, "reference temporary #0 for x"},
      {"_ZGTt1fv", P, "transaction clone for f()"},
      {"_Z1fIiEvT_", P, "void f<int>(int)"},
      {"_Z1fS0_", P, "<null>"},
      {"_ZN1AB3fooC2Ev", P, "A[abi:foo]::A()"},
      {"_Z1fPFviE", P, "f(void (*)(int))"},
      {"_Z1fRA10_i", P, "f(int (&) [10])"},
      {"_Z1fKA5_i", P, "f(int const [5])"},
      {"_Z1fPA5_A6_i", P, "f(int (*) [5][6])"},
      {"_ZN1AcviEv", P, "A::operator int()"},
      {"_ZN1AplERKS_", P, "A::operator+(A const&)"},
      {"_Z1fIiEvRKT_", P, "void f<int>(int const&)"},
      {"_Z1fIRiEvRT_", P, "void f<int&>(int&)"},
      {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
      {"_ZNSt6vectorIS_IiEE4sizeEv", P, "std::vector<std::vector<int> >::size()"},
      {"_Z1fM1AFivE", P, "f(int (A::*)())"},
      {"_Z1fM1AKFivE", P, "f(int (A::*)() const)"},
      {"_Z1fM1Ai", P, "f(int A::*)"},
      {"_Z1fDv4_f", P, "f(float __vector(4))"},
      {"_Z1fDn", P, "f(decltype(nullptr))"},
      {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
      {"_ZZ1fvEN1A1gIiEEvv", P, "void f()::A::g<int>()"},
      {"_ZN1AUt_E", 0, "A::{unnamed type#1}"},
      {"_ZZ1fvEd_N1AC1Ev", P, "f()::{default arg#1}::A::A()"},
      {"_ZL1fIiEvT_", P, "void f<int>(int)"},
      {"_ZN1A1fEU8__vectori", P, "A::f(int __vector)"},
      {"_ZNK1AIiE1fIcEEvT_", P, "void A<int>::f<char>(char) const"},
      {"_Z1fIJEEvv", P, "void f<>()"},
      {"_Z1fIiLi5EEvv", P, "void f<int, 5>()"},
      {"_Z1fILb1EEvv", P, "void f<true>()"},
      {"_Z1fILin3EEvv", P, "void f<-3>()"},
      {"_Z1fILj3ELl4ELy5EEvv", P, "void f<3u, 4l, 5ull>()"},
      {"_Z1fILd3ff00000EEvv", P, "void f<(double)[3ff00000]>()"},
      {"_Z1fIJicEEvDpT_", P, "void f<int, char>(int, char)"},
      {"_Z1fIXadL_Z1gvEEEvv", P, "void f<&(g())>()"},
      {"_Z1fIXadL_ZN1A1gEvEEEvv", P, "void f<&A::g>()"},
      {"_Z1fIXgtLi1ELi2EEEvv", P, "void f<((1)>(2))>()"},
      {"_Z1fIiEDTcl1gfp_EET_", P, "decltype (g({parm#1})) f<int>(int)"},
      {"_Z1fIiEDTstT_ET_", P, "decltype (sizeof (int)) f<int>(int)"},
      {"_Z1fIiEDTpp_fp_ET_", P, "decltype (++{parm#1}) f<int>(int)"},
      {"_Z1fIiEDTppfp_ET_", P, "decltype ({parm#1}++) f<int>(int)"},
      {"_Z1fIXzzLi1EEEvv", P, "<null>"},
      {"_Z1fIiEvT_", P | DEMANGLE_OPT_RET_POSTFIX, "f<int>(int)void"},
      {"_Z1fIiEvT_", P | DEMANGLE_OPT_RET_DROP, "f<int>(int)"},
      {"_GLOBAL__I__Z1fv", P, "global constructors keyed to f()"},
      {"_GLOBAL__D_foo", 0, "global destructors keyed to foo"},
      {"_GLOBAL__I_", 0, "<null>"},
      {"i", 0, "<null>"},
      {"i", DEMANGLE_OPT_TYPES, "int"},
      {"PKc", DEMANGLE_OPT_TYPES, "char const*"},
      {"", DEMANGLE_OPT_TYPES, "<null>"},
      {"f", 0, "<null>"},
  });
}

// Faults of the straightforward reading that the demangler avoids.
TEST(Itanium, MendedFaults) {
  // For the qualified function type the candidates are S_ for f, S0_ for the const function type
  // and S1_ for the pointer to it, so PS1_ prints as a double pointer. Were the plain function
  // type recorded as well, S1_ would name the function and one star would be lost.
  check_table({
      // Complex and imaginary words follow the type after a blank.
      {"_Z1fCd", P, "f(double complex)"},
      {"_Z1fGf", P, "f(float imaginary)"},
      // Taking back ", " after an empty pack restores the last character,
      // so the closing '>' still gets its blank.
      {"_Z1fIJ1AIiEEJEEvv", P, "void f<A<int> >()"},
      // An empty pack in the middle of a list leaves no empty slot.
      {"_Z1fIJEJiEEvDpT_T0_", P, "void f<int>(int)"},
      {"_Z1fIJEEviDpT_c", P, "void f<>(int, char)"},
      // Qualifiers before a function type make one substitution candidate.
      {"_Z1fIiEvPKFvvEPS1_", P, "void f<int>(void (*)() const, void (**)() const)"},
      // A lambda is not a candidate of its own; the scope that holds it is.
      {"_ZN1A1BIZ1fvEUlvE_S1_EE", 0, "A::B<f()::{lambda()#1}, f()::{lambda()#1}>"},
      // A template member of a local class has its return type and its
      // template arguments in scope.
      {"_ZZ1fvEN1A1gIiEEvT_", P, "void f()::A::g<int>(int)"},
      // Numbers that overflow fail instead of wrapping.
      {"_Z1fiS4294967295_", P, "<null>"},
      {"_Z1fiSZZZZZZZZZZZZZZZ_", P, "<null>"},
      {"_Z1fIiEvT99999999999999999999_", P, "<null>"},
      {"_Z1f99999999999999999999i", P, "<null>"},
  });
  // An ABI tag after the structor code must not hide it from the queries.
  EXPECT_EQ(is_qor_v3_mangled_ctor("_ZN1AC2B5cxx11Ev"), CTOR_BASE);
  EXPECT_EQ(is_qor_v3_mangled_dtor("_ZN1AD1B5cxx11Ev"), DTOR_COMPLETE);
}

TEST(Itanium, JavaForms) {
  // Java text uses dots, drops the pointer star and reads __U0041_ as the hexadecimal code of 'A',
  // while the escape with 1234 stays as written. In resource names "$S" stands for a slash and
  // "$_" for a dot. Their count includes the leading underscore, so "_a$Sb$_c" is 8 long and a
  // count of 9 fails, as does a "$" with nothing after it.
  check_table({
      {"_ZN4java4lang6Object8toStringEv", P | DEMANGLE_OPT_JAVA, "java.lang.Object.toString()"},
      {"_ZN1A1fEPS_b", P | DEMANGLE_OPT_JAVA, "A.f(A, boolean)"},
      {"_ZN1A1fEP6JArrayIiE", P | DEMANGLE_OPT_JAVA, "A.f(int[])"},
      {"_ZN1A10f__U0041_gEv", P | DEMANGLE_OPT_JAVA, "A.fAg()"},
      {"_ZN1A6f__U_gEv", P | DEMANGLE_OPT_JAVA, "A.f__U_g()"},  // no digits: no escape
      {"_ZN1A10f__U1234_gEv", P | DEMANGLE_OPT_JAVA, "A.f__U1234_g()"},
      {"_ZN1A1fEJbv", P | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RET_POSTFIX, "A.f()boolean"},
      {"_ZGr8_a$Sb$_c", 0, "java resource a/b.c"},
      {"_ZGr9_a$Sb$_c", 0, "<null>"},  // count past the end
      {"_ZGr3_a$", 0, "<null>"},
      {"_ZTJ1A", 0, "java Class for A"},
  });
  // This entry point takes no options and prints the return type after the parameters. The J marks
  // that the first type, b, is the return type, which leaves i as the only parameter.
  char *s = java_demangle_v3("_ZN1A1fEJbi");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "A.f(int)boolean");
  std::free(s);
}

// Each query answers with the kind read from the code, C2 or D0 for example, and with 0 for the
// opposite sort of structor, for ordinary functions, for the unsupported C4 and for text that is
// no mangled name.
TEST(Itanium, StructorQueries) {
  EXPECT_EQ(is_qor_v3_mangled_ctor("_ZN1AC2Ev"), CTOR_BASE);
  EXPECT_EQ(is_qor_v3_mangled_dtor("_ZN1AC2Ev"), 0);
  EXPECT_EQ(is_qor_v3_mangled_dtor("_ZN1AD0Ev"), DTOR_DELETING);
  EXPECT_EQ(is_qor_v3_mangled_ctor("_ZN1AIiEC5Ev"), CTOR_GROUP);
  EXPECT_EQ(is_qor_v3_mangled_ctor("_ZNK1A1fEv"), 0);
  EXPECT_EQ(is_qor_v3_mangled_ctor("_ZN1AC4Ev"), 0);
  EXPECT_EQ(is_qor_v3_mangled_ctor(nullptr), 0);
  EXPECT_EQ(is_qor_v3_mangled_dtor("garbage"), 0);
}

struct Pieces {
  std::vector<std::string> parts;
  std::vector<size_t> lengths;
};

// A piece is given with its length and must also end in a NUL at that position. The text is copied
// at once, so nothing here depends on the buffer after the callback returns.
void collect(const char *text, size_t len, void *opaque) {
  auto *p = static_cast<Pieces *>(opaque);
  EXPECT_EQ(text[len], '\0');
  p->parts.emplace_back(text, len);
  p->lengths.push_back(len);
}

TEST(Itanium, CallbackDeliversPiecesOf255) {
  // A name whose text is well over 255 characters.
  std::string name = "_Z1f";
  std::string expect = "f(";
  // Forty parameters of 10 characters, 39 separators of 2 and the 3 characters around them make
  // 481, so the text cannot fit in one piece of 255.
  for (int i = 0; i < 40; ++i) {
    name += "10abcdefghij";
    expect += i ? ", abcdefghij" : "abcdefghij";
  }
  expect += ")";
  Pieces pieces;
  ASSERT_EQ(cplus_demangle_v3_callback(name.c_str(), P, collect, &pieces), 1);
  ASSERT_GE(pieces.parts.size(), 2u);
  EXPECT_EQ(pieces.lengths[0], 255u);
  std::string joined;
  for (auto &s : pieces.parts) joined += s;
  // The pieces must join without loss or repetition at the borders.
  EXPECT_EQ(joined, expect);

  Pieces failed;
  // Unreadable, null and truncated names are reported by the return value 0.
  EXPECT_EQ(cplus_demangle_v3_callback("_Z1fS0_", P, collect, &failed), 0);
  EXPECT_EQ(cplus_demangle_v3_callback(nullptr, P, collect, &failed), 0);
  EXPECT_EQ(java_demangle_v3_callback("_Z", collect, &failed), 0);
}

TEST(Itanium, ComponentInterface) {
  demangle_component c[4];
  // The fill functions check their arguments and return 0 on refusal: here an empty name, a null
  // record, an unaccepted constructor kind and a negative argument count.
  EXPECT_EQ(cplus_demangle_fill_name(&c[0], "abc", 0), 0);
  EXPECT_EQ(cplus_demangle_fill_name(nullptr, "abc", 3), 0);
  ASSERT_EQ(cplus_demangle_fill_name(&c[0], "abc", 3), 1);
  EXPECT_EQ(cplus_demangle_fill_ctor(&c[1], qor_v3_ctor_kinds(5), &c[0]), 0);
  ASSERT_EQ(cplus_demangle_fill_dtor(&c[1], DTOR_BASE, &c[0]), 1);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&c[2], -1, &c[0]), 0);
  // The tree is put together by hand. The name record serves twice, as the scope and inside the
  // destructor, which gives "abc::~abc". The records must outlive the print, since the tree only
  // points to them.
  c[2].kind = DCK_QUALIFIED;
  c[2].u.s_binary.left = &c[0];
  c[2].u.s_binary.right = &c[1];
  // Starting from a value other than 0 shows that the call really stores a size, both on success
  // and on failure.
  size_t allocated = 99;
  char *s = cplus_demangle_print(0, &c[2], 3, &allocated);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc::~abc");
  // The text has 9 characters, and the reported size has to cover its NUL too.
  EXPECT_GE(allocated, 10u);
  std::free(s);
  // Operand records outside their parents and a null tree fail.
  c[3].kind = DCK_BINARY_OPERANDS;
  c[3].u.s_binary.left = c[3].u.s_binary.right = &c[0];
  EXPECT_EQ(cplus_demangle_print(0, &c[3], 0, &allocated), nullptr);
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(cplus_demangle_print(0, nullptr, 0, &allocated), nullptr);
  // A kind outside the known ones must make the print fail and not be taken for some other record.
  c[3].kind = 200;
  EXPECT_EQ(cplus_demangle_print(0, &c[3], 0, &allocated), nullptr);

  // Parse through the public state with caller storage.
  const char *m = "_ZN1A1fIiEEvT_";
  size_t n = std::strlen(m);
  demangle_info di;
  cplus_demangle_init_info(m, P, n, &di);
  // The name has 14 characters, so the parse asks for at most 28 components and 14 substitutions.
  // The sizes come from the init call, but the storage is the caller's.
  EXPECT_EQ(di.arena_size, int(2 * n));
  EXPECT_EQ(di.sub_size, int(n));
  std::vector<demangle_component> arena(2 * n);
  std::vector<demangle_component *> subs(n);
  // Both pointers are set after the init call and before the parse, which stores its components
  // and candidates through them.
  di.arena = arena.data();
  di.sub_table = subs.data();
  demangle_component *root = cplus_demangle_mangled_name(&di, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, unsigned(DCK_TYPED));
  // The components lie in the arena, so it has to stay alive until the tree has been printed.
  s = cplus_demangle_print(P, root, 0, &allocated);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "void A::f<int>(int)");
  std::free(s);

  // A full arena fails the parse instead of overrunning it.
  cplus_demangle_init_info(m, P, n, &di);
  di.arena = arena.data();
  di.sub_table = subs.data();
  di.arena_size = 3;
  EXPECT_EQ(cplus_demangle_mangled_name(&di, 1), nullptr);
  EXPECT_LE(di.arena_used, 3);
}

TEST(Itanium, TablesAreOrdered) {
  int rows = 0;
  for (const demangle_operator_info *op = cplus_demangle_operators; op->code; ++op, ++rows) {
    EXPECT_EQ(int(std::strlen(op->name)), op->len) << op->code;
    // Comparison with the row before starts at the second row. Strict order rules out duplicate
    // codes as well as misplaced ones.
    if (rows) EXPECT_LT(std::strcmp(op[-1].code, op->code), 0) << op->code;
  }
  EXPECT_EQ(rows, 61);
  // The first 26 entries are indexed by the letter of the type code: 10 is 'k', which names no
  // type, and 'w' is 22. Entries beyond the letters hold types without a one-letter code, such as
  // the one at 32.
  EXPECT_EQ(cplus_demangle_builtin_types[10].name, nullptr);
  EXPECT_STREQ(cplus_demangle_builtin_types['w' - 'a'].java_name, "char");
  EXPECT_STREQ(cplus_demangle_builtin_types[32].name, "decltype(nullptr)");
}

}  // namespace
