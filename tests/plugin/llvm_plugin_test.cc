// LLVM's linker plug-in read through the "plugin" target: the symbols of
// clang -flto objects, alone and in llvm-ar archives (plain, thin and
// nested), against llvm-nm's view of the same files.  Skipped when the
// plug-in is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <xol/xol.h>

#include "common/testutil.h"
#include "plugin/helpers.h"

namespace {

using namespace xol_plugin_test;
using xol_test::run;
using xol_test::write_file;

// Gives the plug-in's path, or an empty string when llvm-config prints nothing or the file is not
// in its library directory.
std::string llvm_plugin() {
  std::string dir = xol_test::run_output("llvm-config --libdir 2>/dev/null");
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  std::string path = dir + "/LLVMgold.so";
  struct stat sb;
  // An empty directory is ruled out first, as the path would then be "/LLVMgold.so" in the root
  // directory.
  return !dir.empty() && stat(path.c_str(), &sb) == 0 ? path : "";
}

// GTEST_SKIP returns from the function it stands in, so this must be a macro used directly in a
// test's body, before anything that needs the plug-in. It also declares the variable it is given.
#define NEED_PLUGIN(var)           \
  std::string var = llvm_plugin(); \
  if (var.empty()) GTEST_SKIP() << "LLVM's linker plug-in is not installed"

// A symbol's kind from its one-letter class; "" for a local symbol.
std::string kind_of(char c) {
  // The weak letters need their own cases: the default would call 'W' and 'V' plainly defined and
  // drop 'w' and 'v' as local. With it 'T' gives "defined" and 't' gives "".
  switch (c) {
    case 'U': return "undefined";
    case 'w':
    case 'v': return "weak undefined";
    case 'W':
    case 'V': return "weak";
    case 'C': return "common";
    default: return c >= 'A' && c <= 'Z' ? "defined" : "";
  }
}

using Kinds = std::set<std::pair<std::string, std::string>>;

// The (name, kind) pairs of a listing in llvm-nm's form.
Kinds listed_kinds(const std::string &listing) {
  Kinds kinds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The class is the word before the last, which works with or without an address: "0000 T f"
    // and "U ext" both fit. Blank lines and headings such as "a.o:" have too few words and are
    // passed over.
    if (w.size() < 2 || w[w.size() - 2].size() != 1) continue;
    std::string kind = kind_of(w[w.size() - 2][0]);
    if (!kind.empty()) kinds.insert({w.back(), kind});
  }
  return kinds;
}

// Error output is dropped, so a failed llvm-nm looks like a file without symbols; a test that
// relies on this should also check that a set it expects to be filled is not empty.
Kinds nm_kinds(const std::string &file) {
  return listed_kinds(xol_test::run_output("llvm-nm '" + file + "' 2>/dev/null"));
}

// Unlike listed_kinds, which drops local symbols, this fails the test on one. Being a set, the
// result hides order and repeated pairs.
Kinds our_kinds(const std::vector<Sym> &list) {
  Kinds kinds;
  for (const Sym &s : list) {
    std::string kind = kind_of(s.cls);
    EXPECT_FALSE(kind.empty()) << "a local symbol " << s.name;
    kinds.insert({s.name, kind});
  }
  return kinds;
}

// Covers the kinds in one file: g, ro and f are defined, ext is undefined, wf is weak and wu weak
// undefined. The static loc must not show up in the plug-in's list.
const char *const kSourceA =
    "int g = 1; int bss; int com; const int ro = 3; extern int ext;\n"
    "__attribute__((weak)) int wf(void) { return 0; }\n"
    "extern void wu(void) __attribute__((weak));\n"
    "static int loc(void) { return ext; }\n"
    "int f(void) { if (wu) wu(); return loc() + g + bss + com; }\n";
// h is defined in neither source; that does no harm, since the objects are only listed and never
// linked into a program.
const char *const kSourceB =
    "extern int g; __attribute__((weak)) int wv = 2; void h(void);\n"
    "int main(void) { h(); return g + wv; }\n";

struct Inputs {
  std::string dir, a, b, empty;
};

// Compiles the inputs on the first call and keeps them for the rest of the process. The tests call
// it before in_child, so the parent makes the files once and each child inherits their paths.
const Inputs &inputs() {
  static Inputs *made = [] {
    auto *in = new Inputs;
    in->dir = temp_path("lto");
    run("mkdir -p '" + in->dir + "'");
    // With -fcommon the uninitialised bss and com become common symbols, giving the "common" kind
    // something to match.
    in->a = xol_test::compile(kSourceA, in->dir + "/a.o", "-flto -fcommon");
    in->b = xol_test::compile(kSourceB, in->dir + "/b.o", "-flto");
    in->empty = xol_test::compile("static int unused;\n", in->dir + "/empty.o", "-flto");
    return in;
  }();
  return *made;
}

TEST(LlvmPlugin, ObjectsAgainstLlvmNm) {
  NEED_PLUGIN(plugin);
  const Inputs &in = inputs();
  // The plug-in is set inside the child, so the choice does not carry over to other tests. A
  // failed ASSERT leaves only this lambda; the child's exit status carries the failure to the
  // parent.
  in_child([&] {
    xol_plugin_set_plugin(plugin.c_str());
    for (const std::string &file : {in.a, in.b, in.empty}) {
      SCOPED_TRACE(file);
      xol *abfd = xol_openr(file.c_str(), nullptr);
      ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
      EXPECT_STREQ(abfd->target->name, "plugin");
      EXPECT_EQ(our_kinds(symbols_of(abfd)), nm_kinds(file));
      xol_close(abfd);
    }
  });
  // Two empty sets would also compare equal, so this makes sure that the comparison for a.o had
  // symbols in it.
  EXPECT_FALSE(nm_kinds(in.a).empty());
  EXPECT_TRUE(nm_kinds(in.empty).empty());
}

// Truncated or corrupt bitcode and ordinary objects are not claimed (the
// ordinary object is recognised by its own target all the same).
TEST(LlvmPlugin, NotClaimed) {
  NEED_PLUGIN(plugin);
  const Inputs &in = inputs();
  std::string bytes = xol_test::read_file(in.a);
  std::string truncated = in.dir + "/truncated.o", corrupt = in.dir + "/corrupt.o";
  write_file(truncated, bytes.substr(0, bytes.size() / 2));
  // The first quarter stays intact, so the file still starts like bitcode and the damage is met
  // further in.
  std::string broken = bytes;
  // The symbol table LLVM keeps at the end of the module, and the module.
  for (size_t i = broken.size() / 4; i < broken.size(); i++) broken[i] = '\xff';
  write_file(corrupt, broken);
  std::string elf = xol_test::compile(kSourceA, in.dir + "/plain.o", "-fcommon");
  in_child([&] {
    xol_plugin_set_plugin(plugin.c_str());
    for (const std::string &file : {truncated, corrupt, elf}) {
      SCOPED_TRACE(file);
      xol *abfd = xol_openr(file.c_str(), "plugin");
      bool ok = xol_check_format(abfd, xol_format_object);
      // The target's name is read only after a successful check.
      EXPECT_TRUE(!ok || std::string(abfd->target->name) != "plugin");
      EXPECT_EQ(ok, file == elf);
      xol_close(abfd);
    }
  });
}

// Members of plain, thin and nested archives.
TEST(LlvmPlugin, Archives) {
  NEED_PLUGIN(plugin);
  const Inputs &in = inputs();
  std::string d = in.dir;
  // Old archives are removed first because "llvm-ar r" updates an existing archive instead of
  // starting afresh. Running inside the directory keeps the member names free of it.
  ASSERT_EQ(
      run("cd '" + d +
          "' && rm -f fat.a thin.a inner.a outer.a && llvm-ar rc fat.a a.o b.o &&"
          " llvm-ar rcT thin.a a.o b.o && llvm-ar rc inner.a b.o && llvm-ar rc outer.a a.o inner.a"),
      0);
  struct Row {
    const char *archive;
    const char *members;  // the members in order, "inner.a/" for the nested one
  } rows[] = {{"fat.a", "a.o b.o "}, {"thin.a", "a.o b.o "}, {"outer.a", "a.o inner.a/b.o "}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.archive);
    std::string path = d + "/" + r.archive;
    Fresh f = in_child([&] {
      xol_plugin_set_plugin(plugin.c_str());
      xol *ar = xol_openr(path.c_str(), nullptr);
      ASSERT_TRUE(xol_check_format(ar, xol_format_archive));
      std::string seen;
      // A std::function, since the lambda calls itself for nested archives; prefix holds the
      // archives entered so far.
      std::function<void(xol *, const std::string &)> walk = [&](xol *archive,
                                                                 const std::string &prefix) {
        for (xol *m = xol_openr_next_archived_file(archive, nullptr); m != nullptr;
             m = xol_openr_next_archived_file(archive, m)) {
          std::string name = m->filename;
          // A member's file name may carry a directory; only the part after the last slash is
          // compared.
          if (name.find('/') != std::string::npos) name = name.substr(name.rfind('/') + 1);
          if (xol_check_format(m, xol_format_archive)) {
            // A nested archive adds no entry of its own. For outer.a the walk records "a.o ", then
            // enters with the prefix "inner.a/" and records "inner.a/b.o ".
            walk(m, prefix + name + "/");
            continue;
          }
          ASSERT_TRUE(xol_check_format(m, xol_format_object)) << name;
          seen += prefix + name + " ";
          EXPECT_EQ(our_kinds(symbols_of(m)), nm_kinds(d + "/" + name)) << name;
        }
      };
      walk(ar, "");
      EXPECT_EQ(seen, r.members);
      xol_close(ar);
    });
    EXPECT_EQ(f.err, "");
  }
}

// An object whose ".gnu_object_only" section holds an ordinary object:
// the plug-in's symbols first, then the object-only section's, without
// its local ones.
TEST(LlvmPlugin, ObjectOnlySection) {
  NEED_PLUGIN(plugin);
  const Inputs &in = inputs();
  std::string plain = xol_test::compile(
      "static int hidden_local(void) { return 1; }\nint oo_def(void) { return hidden_local(); }\n"
      "extern int oo_ext; int oo_use(void) { return oo_ext; }\nint oo_com;\n",
      in.dir + "/object-only.o", "-fcommon");
  // -fembed-bitcode gives an ordinary object with the bitcode in a section, so llvm-objcopy can
  // add another section to it.
  std::string embedded = xol_test::compile(kSourceB, in.dir + "/embedded.o", "-fembed-bitcode");
  std::string both = in.dir + "/both.o";
  ASSERT_EQ(run("llvm-objcopy --add-section .gnu_object_only='" + plain + "' '" + embedded + "' '" +
                both + "'"),
            0);
  Kinds first = nm_kinds(embedded), second = nm_kinds(plain);
  Fresh f = in_child([&] {
    xol_plugin_set_plugin(plugin.c_str());
    xol *abfd = xol_openr(both.c_str(), "plugin");
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    std::vector<xol_symbol *> one, two;
    std::vector<Sym> list = symbols_of(abfd, &one);
    symbols_of(abfd, &two);
    // This must stop the case on a mismatch: the split below steps first.size() entries into the
    // list and would run past the end of a shorter one.
    ASSERT_EQ(list.size(), first.size() + second.size()) << classes(list);
    std::vector<Sym> head(list.begin(), list.begin() + first.size());
    std::vector<Sym> tail(list.begin() + first.size(), list.end());
    EXPECT_EQ(our_kinds(head), first);
    EXPECT_EQ(our_kinds(tail), second);
    // The object-only symbols are made once and shared.
    EXPECT_EQ(one.back(), two.back());
    // The plug-in's own symbols, by contrast, are made anew for each listing, so pointers from two
    // calls differ.
    EXPECT_NE(one.front(), two.front());
    xol_close(abfd);
  });
  EXPECT_EQ(f.err, "");
}

// The clients list through the plug-in they are given.  What LLVM's
// plug-in still holds when a sanitized client exits is the plug-in's.
TEST(LlvmPlugin, Clients) {
  NEED_PLUGIN(plugin);
  const Inputs &in = inputs();
  std::string suppressions = temp_path("lsan-suppressions.txt");
  write_file(suppressions, "leak:LLVMgold.so\n");
  std::string env = "LSAN_OPTIONS=suppressions='" + suppressions + "' ";
  // Starts as a failure, so a status that was never filled in cannot pass for success.
  int status = -1;
  std::string listing = xol_test::run_output(
      env + xol_test::build_program("bench/xol-nm") + " --plugin '" + plugin + "' '" + in.a + "'",
      &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(listed_kinds(listing), nm_kinds(in.a)) << listing;
  std::string dump = xol_test::run_output(
      env + xol_test::build_program("xol-dump") + " --plugin '" + plugin + "' '" + in.a + "'",
      &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("file format plugin"), std::string::npos) << dump;
  // The newline ends the name, so a longer name starting with "com" does not match.
  EXPECT_NE(dump.find(" C com\n"), std::string::npos) << dump;
}

}  // namespace
