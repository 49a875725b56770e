// Differential check against llvm-cxxfilt, an independent Itanium demangler,
// on a sample of real names taken from the LLVM libraries of this machine
// (corpus-sample.txt).  Our text is first mapped to llvm-cxxfilt's spelling
// where the two print the same thing differently by design (lambda and
// unnamed-type names, clone suffixes, {parm#N}, the TLS and reference-
// temporary texts, "decltype (", __vector(N), decltype(nullptr)).  Every
// name must then print the same, or be listed with its reason in
// known-differences.txt.  differential.py runs the same comparison over a
// whole corpus by hand.
#include <xol/demangle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Demangles every name of a sample, rewrites the result into llvm-cxxfilt's spelling and compares
// it with that tool's output line by line. Each pair falls into a bucket, and any bucket other
// than "equal" must match the entry for that name in the list of known differences. The spelling
// step runs as a chain of regex passes over one string, so later passes see the text left by
// earlier ones. The replacement helper copies the text between matches and calls a function for
// each match.
std::string replace_all(const std::string &text, const std::regex &re,
                        const std::function<std::string(const std::smatch &)> &fn) {
  std::string out;
  auto begin = text.cbegin();
  std::smatch m;
  while (std::regex_search(begin, text.cend(), m, re)) {
    out.append(begin, m[0].first);
    out += fn(m);
    // The search goes on after the match in the original text, so replacement text is not scanned
    // again. A pattern must consume at least one character, or this loop would not advance.
    begin = m[0].second;
  }
  out.append(begin, text.cend());
  return out;
}

// llvm-cxxfilt leaves the first one without a number and counts from 0 after it, so 1 gives
// 'lambda', 2 gives 'lambda0' and 3 gives 'lambda1'.
std::string numbered(const char *word, const std::string &n) {
  int v = std::stoi(n);
  return std::string("'") + word + (v == 1 ? "" : std::to_string(v - 2)) + "'";
}

std::string normalise(std::string s) {
  static const std::regex clones(R"((?: \[clone [^\]]*\])+)");
  static const std::regex one_clone(R"( \[clone ([^\]]*)\])");
  // The parameter part admits one level of nested braces, so that a lambda whose parameters
  // mention {parm#1} or an unnamed type still matches as a whole.
  static const std::regex lambda(R"(\{lambda\(((?:[^{}]|\{[^{}]*\})*?)\)#(\d+)\})");
  static const std::regex unnamed(R"(\{unnamed type#(\d+)\})");
  static const std::regex parm(R"(\{parm#(\d+)\})");
  static const std::regex default_arg(R"(\{default arg#\d+\}::)");
  static const std::regex ref_temp(R"(reference temporary #\d+ for )");
  static const std::regex vec(R"( __vector\(([^)]*)\))");
  // A run of suffixes is joined into one pair of parentheses: " [clone .isra.0] [clone .cold]"
  // becomes " (.isra.0.cold)". The match is copied to a string first because the iterator keeps
  // pointing into it.
  s = replace_all(s, clones, [](const std::smatch &m) {
    std::string all = m[0], joined;
    for (std::sregex_iterator it(all.begin(), all.end(), one_clone), end; it != end; ++it)
      joined += (*it)[1];
    return " (" + joined + ")";
  });
  // "{lambda(int)#2}" becomes "'lambda0'(int)". The parameters are copied unchanged, and the later
  // passes rewrite unnamed types and {parm#N} inside them.
  s = replace_all(s, lambda, [](const std::smatch &m) {
    return numbered("lambda", m[2]) + "(" + m[1].str() + ")";
  });
  s = replace_all(s, unnamed, [](const std::smatch &m) { return numbered("unnamed", m[1]); });
  // The numbering has the same shift as for lambdas: 1 is "fp", 2 is "fp0" and 3 is "fp1".
  s = replace_all(s, parm, [](const std::smatch &m) {
    int v = std::stoi(m[1]);
    return v == 1 ? std::string("fp") : "fp" + std::to_string(v - 2);
  });
  s = std::regex_replace(s, default_arg, "");
  s = std::regex_replace(s, ref_temp, "reference temporary for ");
  s = std::regex_replace(s, std::regex("TLS init function for "),
                         "thread-local initialization routine for ");
  s = std::regex_replace(s, std::regex("TLS wrapper function for "),
                         "thread-local wrapper routine for ");
  s = std::regex_replace(s, std::regex(R"(decltype \()"), "decltype(");
  s = std::regex_replace(s, vec, " vector[$1]");
  s = std::regex_replace(s, std::regex(R"(decltype\(nullptr\))"), "std::nullptr_t");
  // The blank that keeps an operator apart from its template arguments is dropped, so "operator<<
  // <int>" becomes "operator<<<int>".
  s = std::regex_replace(s, std::regex("operator(<<?) <"), "operator$1<");
  return s;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Blank lines are kept, because names and answers are matched by their position.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Differential, SampleAgreesWithLlvmCxxfilt) {
  std::string sample = XOL_SOURCE_DIR "/tests/demangle/corpus-sample.txt";
  int status = 0;
  std::string theirs_text = xol_test::run_output("llvm-cxxfilt < '" + sample + "'", &status);
  if (status != 0) GTEST_SKIP() << "llvm-cxxfilt is not available";
  std::vector<std::string> names = lines(xol_test::read_file(sample));
  std::vector<std::string> theirs = lines(theirs_text);
  // The answers carry no names of their own, so one line more or less would shift every later
  // pair.
  ASSERT_EQ(names.size(), theirs.size());

  std::map<std::string, std::string> known;  // name -> bucket
  for (const std::string &line :
       lines(xol_test::read_file(XOL_SOURCE_DIR "/tests/demangle/known-differences.txt"))) {
    if (line.empty() || line[0] == '#') continue;
    // Fields are separated by tabs: name, bucket, reason. When the second tab is absent, the
    // length becomes very large and substr takes the rest of the line as the bucket.
    size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
    known[line.substr(0, tab)] = line.substr(tab + 1, tab2 - tab - 1);
  }

  int equal = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &name = names[i];
    char *raw = cplus_demangle_v3(name.c_str(), DEMANGLE_OPT_PARAMS);
    // A name we cannot demangle stands for itself, as llvm-cxxfilt echoes what it cannot read.
    // When both give up, the pair counts as equal.
    std::string ours = raw ? normalise(raw) : name;
    std::free(raw);
    // The order decides the bucket: equality comes first, and our failure is tested before an echo
    // by llvm-cxxfilt.
    std::string bucket = ours == theirs[i]   ? "equal"
                         : !raw              ? "we-fail"
                         : theirs[i] == name ? "llvm-fails"
                                             : "differ";
    auto k = known.find(name);
    if (bucket == "equal") {
      ++equal;
      // The list may not go stale: an entry whose name now agrees fails the test until it is
      // removed.
      EXPECT_EQ(k, known.end()) << name << " is listed as a difference but now agrees";
    } else {
      ASSERT_NE(k, known.end()) << name << "\n  ours: " << ours << "\n  llvm: " << theirs[i];
      EXPECT_EQ(k->second, bucket) << name;
    }
  }
  // Listing differences cannot hide a broad decline, since more than eight tenths must agree. With
  // 1000 names that means at least 801.
  EXPECT_GT(equal, int(names.size() * 8 / 10));
}

}  // namespace
