// The demangler on hostile input: truncated and corrupted real names, names
// whose substitutions expand exponentially, deep nesting, long inputs.
// Nothing may crash, hang or write past the output cap.
#include <xol/demangle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int P = DEMANGLE_OPT_PARAMS;

std::vector<std::string> sample_names() {
  std::ifstream in(XOL_SOURCE_DIR "/tests/demangle/corpus-sample.txt");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

struct Counter {
  size_t total = 0;
  size_t calls = 0;
};

void count(const char *text, size_t len, void *opaque) {
  auto *c = static_cast<Counter *>(opaque);
  EXPECT_LT(len, 256u);
  EXPECT_EQ(text[len], '\0');
  c->total += len;
  ++c->calls;
}

// Demangles in every mode; the callback form checks the piece sizes and
// that the output stays below the cap.
void try_all(const std::string &name) {
  for (int options :
       {0, P, P | DEMANGLE_OPT_TYPES, P | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RET_POSTFIX}) {
    std::free(cplus_demangle_v3(name.c_str(), options));
    Counter c;
    cplus_demangle_v3_callback(name.c_str(), options, count, &c);
    EXPECT_LE(c.total, size_t(1) << 20) << name;
  }
  is_qor_v3_mangled_ctor(name.c_str());
  is_qor_v3_mangled_dtor(name.c_str());
}

TEST(Robustness, PrefixesAndByteFlipsOfRealNames) {
  std::vector<std::string> names = sample_names();
  ASSERT_FALSE(names.empty());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &name = names[i];
    for (size_t len = 0; len <= name.size(); ++len) try_all(name.substr(0, len));
    if (i % 4) continue;
    for (size_t pos = 0; pos < name.size(); pos += 3) {
      for (char flip : {'\x01', '\x20', '\x40'}) {
        std::string bad = name;
        bad[pos] = char(bad[pos] ^ flip);
        try_all(bad);
      }
    }
  }
}

// f(A<A, A>, A<A<A, A>, A<A, A> >, ...): each level refers twice to the one
// before, so the last parameter doubles in length with every level.
std::string exponential_name(int levels) {
  std::string name = "_Z1f1AIS_S_E";
  auto sub = [](int index) {  // S_ is entry 0, S0_ entry 1, ...
    if (index == 0) return std::string("S_");
    std::string digits;
    for (int v = index - 1; v || digits.empty(); v /= 36)
      digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
    return "S" + digits + "_";
  };
  for (int k = 2; k <= levels; ++k) name += "S_I" + sub(k - 1) + sub(k - 1) + "E";
  return name;
}

TEST(Robustness, ExponentialExpansionFailsCleanly) {
  // A few levels print in full.
  char *small = cplus_demangle_v3(exponential_name(3).c_str(), P);
  ASSERT_NE(small, nullptr);
  EXPECT_STREQ(small,
               "f(A<A, A>, A<A<A, A>, A<A, A> >, A<A<A<A, A>, A<A, A> >, A<A<A, A>, A<A, A> > >)");
  std::free(small);
  // Thirty levels would print gigabytes: the cap ends it.
  std::string big = exponential_name(30);
  EXPECT_EQ(cplus_demangle_v3(big.c_str(), P), nullptr);
  Counter c;
  EXPECT_EQ(cplus_demangle_v3_callback(big.c_str(), P, count, &c), 0);
  EXPECT_LE(c.total, size_t(1) << 20);
}

// f<>(A, B, C<X30, T_>...) with an empty pack T_, where X1 = A<B, B> and
// Xk = A<Xk-1, Xk-1>: the expansion prints nothing, but searching X30 for
// the pack visits 2^30 nodes unless the work budget ends it.
std::string pack_search_name(int levels) {
  auto sub = [](int index) {
    std::string digits;
    for (int v = index - 1; v || digits.empty(); v /= 36)
      digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
    return "S" + digits + "_";
  };
  std::string x = "S0_IS1_S1_E";  // entries: f, A, B, C, then X1 ...
  for (int k = 2; k <= levels; ++k) x = "S0_I" + x + sub(k + 2) + "E";
  return "_Z1fIJEEv1A1BDp1CI" + x + "T_E";
}

TEST(Robustness, PackSearchWithinWorkBudget) {
  char *small = cplus_demangle_v3(pack_search_name(3).c_str(), P);
  ASSERT_NE(small, nullptr);
  EXPECT_STREQ(small, "void f<>(A, B)");
  std::free(small);
  EXPECT_EQ(cplus_demangle_v3(pack_search_name(30).c_str(), P), nullptr);
}

TEST(Robustness, DeepNestingAndLongInput) {
  // Nesting beyond the depth limit fails instead of exhausting the stack.
  for (const char *unit : {"P", "A_", "1aI", "N1a", "Z1fvE", "FP", "M1a"}) {
    std::string name = "_Z1f";
    for (int i = 0; i < 100000; ++i) name += unit;
    name += "i";
    EXPECT_EQ(cplus_demangle_v3(name.c_str(), P), nullptr) << unit;
  }
  // A long but shallow name takes the heap path and prints in full.
  std::string name = "_Z1f", expect = "f(";
  for (int i = 0; i < 3000; ++i) {
    name += "1a";
    expect += i ? ", a" : "a";
  }
  expect += ")";
  char *s = cplus_demangle_v3(name.c_str(), P);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), expect);
  std::free(s);
}

TEST(Robustness, CountsBeyondTheInput) {
  for (const char *name : {"_Z999999999a", "_Z2a", "_ZGr2", "_ZGr99_ab", "_ZGr2_$", "_Z1fIiEvT9_",
                           "_Z1fL", "_Z1fLi", "_Z1fILi", "_Z1fDv9", "_ZTC1A", "_ZTh", "_ZTcv0_",
                           "_Z1fUt", "_Z1fUl", "_ZZ1fvEd", "_Z1fIXstE", "_Z1fIXnw_"}) {
    EXPECT_EQ(cplus_demangle_v3(name, P), nullptr) << name;
  }
}

}  // namespace
