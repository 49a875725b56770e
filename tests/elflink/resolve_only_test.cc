// xol-link --resolve-only against ld.lld on one command line: the files
// loaded (--trace), the uses of traced names (-y), the DT_NEEDED list, and
// the winner of each contested name, which the ld.lld-linked program
// reports when run (every candidate definition of which() returns its own
// tag).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

struct Source {
  std::string name;  // the object made from it: NAME.o
  std::string code;
  std::string flags;
};

struct Scenario {
  const char *title;
  std::vector<Source> sources;
  // Archives "lib.a=m1.o,m2.o" and shared libraries
  // "libx.so=x.o[|version-script][|soname]", made before the link.
  std::vector<std::string> archives;
  std::vector<std::string> shared;
  std::string args;  // the inputs and options of both links
  int winner;        // which() of the linked program; 0: not run
  // DT_NEEDED entries beyond ld.lld's: an as-needed library that satisfies
  // another library's reference is needed unless a library lists it;
  // ld.lld counts only the references of regular objects.
  std::vector<std::string> more_needed = {};
};

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

class ResolveOnly : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResolveOnly, MatchesLld) {
  const Scenario &sc = GetParam();
  std::string dir = temp_path(std::string("ro-") + sc.title);
  ASSERT_EQ(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
  for (const Source &s : sc.sources)
    ASSERT_FALSE(compile(s.code, dir + "/" + s.name + ".o", "-O1 " + s.flags).empty());
  std::string cd = "cd '" + dir + "' && ";
  for (const std::string &a : sc.archives) {
    auto parts = split(a, '=');
    std::string members;
    for (const std::string &m : split(parts[1], ',')) members += " " + m;
    ASSERT_EQ(run(cd + "llvm-ar rcs " + parts[0] + members), 0);
  }
  for (const std::string &d : sc.shared) {
    auto parts = split(d, '=');
    auto spec = split(parts[1], '|');
    std::string cmd = cd + "ld.lld -shared " + spec[0] + " -o " + parts[0];
    if (spec.size() > 1 && !spec[1].empty()) {
      write_file(dir + "/" + parts[0] + ".map", spec[1]);
      cmd += " --version-script=" + parts[0] + ".map";
    }
    if (spec.size() > 2) cmd += " -soname " + spec[2];
    ASSERT_EQ(run(cmd), 0) << cmd;
    // The loader finds the library under its soname.
    if (spec.size() > 2 && spec[2] != parts[0]) run(cd + "ln -sf " + parts[0] + " " + spec[2]);
  }
  std::string traced = " -y which -y helper";
  int st = 0;
  std::string ours =
      run_output(cd + build_program("xol-link") + " --resolve-only --trace --print-resolution" +
                     traced + " " + sc.args + " 2>&1",
                 &st);
  ASSERT_EQ(st, 0) << ours;
  std::string theirs =
      run_output(cd + "ld.lld --trace -e main" + traced + " " + sc.args + " -o lld.out 2>&1", &st);
  ASSERT_EQ(st, 0) << theirs;

  // --trace: the lines naming no symbol, in order.  -y: as sets; a
  // library's definition that a regular one overrides reaches the notice
  // as a reference, so the uses by shared libraries are compared by file.
  std::vector<std::string> our_trace, lld_trace;
  std::set<std::string> our_y, lld_y, our_so, lld_so;
  std::map<std::string, std::string> definer;
  std::vector<std::string> needed;
  for (const std::string &l : lines(ours)) {
    if (l.rfind("needed ", 0) == 0) {
      needed.push_back(l.substr(7));
    } else if (l.find(": ") != std::string::npos) {
      std::string file = l.substr(0, l.find(": "));
      (file.find(".so") != std::string::npos ? our_so : our_y)
          .insert(file.find(".so") != std::string::npos ? file : l);
    } else if (l.find(' ') == std::string::npos) {
      our_trace.push_back(l);
    } else {
      auto f = split(l, ' ');
      // An alias names its target: "NAME indirect - -> TARGET ...".
      if (f.size() > 4 && f[1] == "indirect")
        definer[f[0]] = "=" + f[4];
      else if (f.size() > 2)
        definer[f[0]] = f[2];
    }
  }
  for (const std::string &l : lines(theirs)) {
    // ld.lld also lists archive map entries ("lazy definition") and its
    // own references ("<internal>"): no input's symbol stands for them.
    if (l.find(": lazy definition of ") != std::string::npos || l.rfind("<internal>:", 0) == 0)
      continue;
    if (l.find(": ") != std::string::npos) {
      std::string file = l.substr(0, l.find(": "));
      (file.find(".so") != std::string::npos ? lld_so : lld_y)
          .insert(file.find(".so") != std::string::npos ? file : l);
    } else {
      lld_trace.push_back(l);
    }
  }
  EXPECT_EQ(our_trace, lld_trace) << ours << "\n--- ld.lld:\n" << theirs;
  EXPECT_EQ(our_y, lld_y) << ours << "\n--- ld.lld:\n" << theirs;
  EXPECT_EQ(our_so, lld_so) << ours << "\n--- ld.lld:\n" << theirs;

  // DT_NEEDED as ld.lld writes it.
  std::vector<std::string> lld_needed;
  for (const std::string &l : lines(run_output(cd + "llvm-readobj --dynamic-table lld.out"))) {
    auto p = l.find("Shared library: [");
    if (p != std::string::npos) lld_needed.push_back(l.substr(p + 17, l.find(']', p) - p - 17));
  }
  lld_needed.insert(lld_needed.end(), sc.more_needed.begin(), sc.more_needed.end());
  EXPECT_EQ(needed, lld_needed) << ours;

  if (sc.winner != 0) {
    // The program ld.lld links (with the C start files) reports the
    // definition it bound; ours names the same file.
    std::string prog = cd + "clang -fuse-ld=lld -fintegrated-as -Wl,-rpath," + dir + " " + sc.args +
                       " -o prog && ./prog";
    int status = run(prog);
    EXPECT_EQ(status, sc.winner) << prog;
    std::string tag_file;
    for (const Source &s : sc.sources)
      if (s.code.find("return " + std::to_string(sc.winner) + ";") != std::string::npos)
        tag_file = s.name + ".o";
    ASSERT_FALSE(tag_file.empty());
    std::string who = definer["which"];
    for (int hops = 0; hops < 4 && !who.empty() && who[0] == '='; hops++)
      who = definer[who.substr(1)];
    for (const std::string &d : sc.shared)
      if (who == split(d, '=')[0]) who = split(split(d, '=')[1], '|')[0];
    EXPECT_NE(who.find(tag_file), std::string::npos) << "ours: " << who << "\n" << ours;
  }
}

const char *const kMain = "int which(void); int main(void) { return which(); }";
const char *const kWeakMain =
    "__attribute__((weak)) int which(void) { return 1; } int main(void) { return which(); }";

// The shared-library sources keep their tag in the library's name: the
// winner check maps a library definition to the object it was made of.
const Scenario kScenarios[] = {
    {"strong_after_weak",
     {{"a", kWeakMain, ""}, {"b", "int which(void) { return 2; }", ""}},
     {},
     {},
     "a.o b.o",
     2},
    {"archive_chain",
     {{"a", kMain, ""},
      {"m1", "int helper(void); int which(void) { return 3 + helper() * 0; }", ""},
      {"m2", "int helper(void) { return 0; }", ""},
      {"m3", "int unused(void) { return 9; }", ""}},
     {"lib.a=m3.o,m1.o,m2.o"},
     {},
     "a.o lib.a",
     0},
    {"regular_beats_shared",
     {{"a", kMain, ""},
      {"s", "int which(void) { return 4; }", "-fPIC"},
      {"b", "int which(void) { return 2; }", ""}},
     {},
     {"libs.so=s.o"},
     "a.o libs.so b.o",
     2},
    {"shared_before_archive",
     {{"a", kMain, ""},
      {"s", "int which(void) { return 4; }", "-fPIC"},
      {"m", "int which(void) { return 5; }", ""}},
     {"libm.a=m.o"},
     {"libs.so=s.o"},
     "a.o libs.so libm.a",
     4},
    {"weak_undefined_pulls_nothing",
     {{"a", "__attribute__((weak)) int which(void); int main(void) { return which ? 1 : 0; }", ""},
      {"m", "int which(void) { return 5; }", ""}},
     {"libm.a=m.o"},
     {},
     "a.o libm.a",
     0},
    {"default_version_wins",
     {{"a", kMain, ""},
      {"v",
       "int w1(void) { return 6; } int w2(void) { return 7; }"
       "__asm__(\".symver w1,which@V1\"); __asm__(\".symver w2,which@@V2\");",
       "-fPIC"}},
     {},
     {"libv.so=v.o|V1 { global: which; local: *; }; V2 { global: which; } V1;|libv.so.2"},
     "a.o libv.so",
     7},
    {"as_needed",
     {{"a", kMain, ""},
      {"s", "int which(void) { return 4; }", "-fPIC"},
      {"u", "int unrelated(void) { return 0; }", "-fPIC"}},
     {},
     {"libs.so=s.o||libs.so.1", "libu.so=u.o||libu.so.1"},
     "a.o --as-needed libu.so libs.so --no-as-needed",
     0},
    {"as_needed_for_a_library",
     {{"a", kMain, ""},
      {"s", "int foo(void); int which(void) { return foo(); }", "-fPIC"},
      {"f", "int foo(void) { return 3; }", "-fPIC"}},
     {},
     {"libs.so=s.o||libs.so.1", "libf.so=f.o||libf.so.1"},
     "a.o --as-needed libf.so libs.so libf.so --no-as-needed",
     0,
     {"libf.so.1"}},
    {"soname_twice",
     {{"a", kMain, ""}, {"s", "int which(void) { return 4; }", "-fPIC"}},
     {},
     {"libs.so=s.o||libsame.so", "libt.so=s.o||libsame.so"},
     "a.o libs.so libt.so",
     4},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ResolveOnly, ::testing::ValuesIn(kScenarios),
                         [](const auto &i) { return std::string(i.param.title); });

}  // namespace

namespace {

// A shared link: the names given dynamic indices are the dynamic symbols
// of the library ld.lld makes from the same inputs.
TEST(ResolveOnlyShared, DynamicNamesMatchLld) {
  std::string dir = temp_path("ro-shared");
  ASSERT_EQ(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
  std::string cd = "cd '" + dir + "' && ";
  ASSERT_FALSE(compile("extern int lib_f(void); extern int m1(void); int common_x;"
                       "__attribute__((weak)) int w(void) { return 1; }"
                       "__attribute__((visibility(\"hidden\"))) int h(void) { return 2; }"
                       "static int s(void) { return 3; }"
                       "int main(void) { return lib_f() + m1() + w() + h() + s() + common_x; }",
                       dir + "/a.o", "-fPIC")
                   .empty());
  ASSERT_FALSE(
      compile("int lib_f(void) { return 1; } int other(void) { return 0; }", dir + "/l.o", "-fPIC")
          .empty());
  ASSERT_EQ(run(cd + "ld.lld -shared l.o -o libl.so && ld.lld -shared a.o libl.so -o out.so"), 0);
  int st = 0;
  std::string ours = run_output(
      cd + build_program("xol-link") + " --resolve-only -shared --print-resolution a.o libl.so",
      &st);
  ASSERT_EQ(st, 0) << ours;
  std::set<std::string> our_dyn, lld_dyn;
  for (const std::string &l : lines(ours)) {
    auto f = split(l, ' ');
    for (const std::string &w : f)
      if (w == "dynamic") our_dyn.insert(f[0].substr(0, f[0].find('@')));
  }
  for (const std::string &l : lines(run_output(cd + "llvm-nm -D out.so"))) {
    auto f = split(l, ' ');
    lld_dyn.insert(f.back().substr(0, f.back().find('@')));
  }
  EXPECT_EQ(our_dyn, lld_dyn) << ours;
}

}  // namespace

namespace {

// Inline functions that differ between two objects (COMDAT groups): the
// first object's group stays, the second's is discarded with its members,
// and the program ld.lld links runs the first's copy.
TEST(ResolveOnlyComdat, FirstGroupWins) {
  std::string dir = temp_path("ro-comdat");
  ASSERT_EQ(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
  std::string cd = "cd '" + dir + "' && ";
  ASSERT_FALSE(compile("inline int tag() { return 11; } int from_a() { return tag(); }"
                       "int from_b(); int main() { return from_a() + from_b() * 0; }",
                       dir + "/a.o", "-O0", "c++")
                   .empty());
  ASSERT_FALSE(compile("inline int tag() { return 12; } int from_b() { return tag(); }",
                       dir + "/b.o", "-O0", "c++")
                   .empty());
  int st = 0;
  std::string ours = run_output(
      cd + build_program("xol-link") + " --resolve-only --print-resolution a.o b.o", &st);
  ASSERT_EQ(st, 0) << ours;
  EXPECT_NE(ours.find("kept a.o .group"), std::string::npos) << ours;
  EXPECT_NE(ours.find("discarded b.o .group"), std::string::npos) << ours;
  EXPECT_NE(ours.find("_Z3tagv defweak a.o .text._Z3tagv"), std::string::npos) << ours;
  EXPECT_EQ(run(cd + "clang++ -fuse-ld=lld -fintegrated-as a.o b.o -o prog && ./prog"), 11);
}

}  // namespace

namespace {

// A tool of this build linked from its object against the library and the
// C and C++ runtimes, inputs named by path as the compiler driver would
// give them to the linker (the runtimes' linker scripts spelled out, their
// as-needed parts as needed): the files loaded and the DT_NEEDED list are
// ld.lld's, and the library's and the runtimes' names bind where ld.lld
// binds them.
TEST(ResolveOnlyReal, ToolOfThisBuildWithTheRuntimes) {
  auto file = [](const char *name) {
    std::string p = run_output(std::string("clang++ -print-file-name=") + name);
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  };
  std::string object = build_program("CMakeFiles/xol-link.dir/tools/xol-link.cc.o");
  std::string lib = build_program("libxol.so");
  if (!file_exists(object) || !file_exists(lib)) GTEST_SKIP() << "no object or shared library";
  // A sanitizer build's objects need its runtime, which ld.lld is not given.
  if (run("llvm-nm -u '" + object + "' | grep -q __asan_") == 0)
    GTEST_SKIP() << "the tool is built with a sanitizer";
  std::string cxx = run_output("readlink -f " + file("libstdc++.so"));
  cxx.pop_back();
  std::string args = "-pie " + file("Scrt1.o") + " " + file("crti.o") + " " + file("crtbeginS.o") +
                     " " + object + " " + lib + " " + cxx + " " + file("libm.so.6") +
                     " --as-needed " + file("libmvec.so.1") + " --no-as-needed " +
                     file("libgcc_s.so.1") + " " + file("libgcc.a") + " " + file("libc.so.6") +
                     " " + file("libc_nonshared.a") + " --as-needed " +
                     file("ld-linux-x86-64.so.2") + " --no-as-needed " + file("libgcc_s.so.1") +
                     " " + file("libgcc.a") + " " + file("crtendS.o") + " " + file("crtn.o");
  std::string dir = temp_path("ro-real");
  ASSERT_EQ(run("mkdir -p '" + dir + "'"), 0);
  int st = 0;
  std::string ours = run_output(
      build_program("xol-link") + " --resolve-only --trace --print-resolution " + args, &st);
  ASSERT_EQ(st, 0) << ours;
  std::string theirs = run_output("ld.lld --trace -dynamic-linker /lib64/ld-linux-x86-64.so.2 " +
                                      args + " -o '" + dir + "/lld.out'",
                                  &st);
  ASSERT_EQ(st, 0) << theirs;
  std::vector<std::string> our_trace, needed, lld_needed;
  std::map<std::string, std::string> definer;
  for (const std::string &l : lines(ours)) {
    if (l.rfind("needed ", 0) == 0)
      needed.push_back(l.substr(7));
    else if (l.find(' ') == std::string::npos)
      our_trace.push_back(l);
    else
      definer[l.substr(0, l.find(' '))] = split(l, ' ')[2];
  }
  EXPECT_EQ(our_trace, lines(theirs));
  for (const std::string &l :
       lines(run_output("llvm-readobj --dynamic-table '" + dir + "/lld.out'"))) {
    auto p = l.find("Shared library: [");
    if (p != std::string::npos) lld_needed.push_back(l.substr(p + 17, l.find(']', p) - p - 17));
  }
  EXPECT_EQ(needed, lld_needed);
  EXPECT_EQ(definer["main"], object);
  EXPECT_EQ(definer["xol_init"], lib);
  EXPECT_EQ(definer["fputs@@GLIBC_2.2.5"], file("libc.so.6"));
}

}  // namespace
