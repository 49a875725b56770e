// Shared libraries without GOT references, linked by xol-link and by
// ld.lld from the same inputs: the dynamic symbols, versions, dynamic
// tags and both hash tables as llvm-readobj reads them, every defined
// dynamic symbol found through each table as the loader looks it up, and
// a C program linked by ld.lld against each library run under the system
// loader.  Expected differences: section symbols in ".dynsym" (this
// linker numbers one per kept output section, ld.lld none), version index
// 0 for unversioned undefined symbols (ld.lld gives 1), the bucket
// and Bloom sizes of the hash tables, and the absolute symbols naming the
// versions of a version script (defined here, not by ld.lld).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <xol/elf.h>

#include "common/testutil.h"
#include "tests/elflink/hash_lookup.h"

namespace {

using namespace xol_test;
using nlohmann::json;

const char kLibrary[] =
    "int counter = 3;\n"
    "int add(int a, int b) { return a + b; }\n"
    "int twice(int a) { return add(a, a); }\n"
    "const char *greeting(void) { return \"hello\"; }\n"
    "__attribute__((visibility(\"hidden\"))) int inner(void) { return 7; }\n"
    "int outer(void) { return inner(); }\n";

const char kProgram[] =
    "#include <stdio.h>\n"
    "int add(int, int); int twice(int); int outer(void); const char *greeting(void);\n"
    "int main(void) { printf(\"%d %d %d %s\\n\", add(2, 3), twice(4), outer(), greeting());"
    " return 0; }\n";

struct Case {
  const char *name;
  const char *flags;  // the same for both linkers
  bool version_script;
};

const Case kCases[] = {
    {"sysv", "--hash-style=sysv -soname libt.so.1", false},
    {"gnu", "--hash-style=gnu", false},
    {"both", "--hash-style=both -soname libt.so.1", false},
    {"versioned", "--hash-style=both -soname libt.so.1", true},
};

json readobj(const std::string &file) {
  std::string out = run_output(
      "llvm-readobj --elf-output-style=JSON --dyn-syms --version-info --hash-table "
      "--gnu-hash-table " +
      file);
  // A version definition's predecessors come out in the text form inside
  // the JSON: dropped.
  for (size_t p; (p = out.find("Predecessors: [")) != std::string::npos;) {
    size_t end = out.find("]\n", p);
    out.erase(p, end == std::string::npos ? std::string::npos : end + 2 - p);
  }
  return json::parse(out)[0].begin().value();
}

// Defined dynamic symbols other than section symbols: name -> type,
// binding, size, section.
std::map<std::string, std::string> defined_symbols(const json &f) {
  std::map<std::string, std::string> m;
  for (auto &e : f["DynamicSymbols"]) {
    auto &s = e["Symbol"];
    if (s["Section"]["Value"] == "Undefined" || s["Type"]["Value"] == "Section") continue;
    m[s["Name"]["Value"]] = s["Type"]["Value"].get<std::string>() + " " +
                            s["Binding"]["Value"].get<std::string>() + " " +
                            std::to_string(s["Size"].get<uint64_t>()) + " " +
                            s["Section"]["Value"].get<std::string>();
  }
  return m;
}

// The tag names of the dynamic table (its JSON form is not JSON: the
// text form is read).
std::multiset<std::string> dynamic_tags(const std::string &file) {
  std::multiset<std::string> tags;
  std::string text = run_output("llvm-readobj --dynamic-table " + file);
  size_t pos = 0;
  while ((pos = text.find("\n  0x", pos)) != std::string::npos) {
    size_t type = text.find_first_not_of("0123456789abcdefABCDEFx", pos + 3);
    type = text.find_first_not_of(' ', type);
    size_t end = text.find(' ', type);
    tags.insert(text.substr(type, end - type));
    pos = end;
  }
  return tags;
}

// Every defined dynamic symbol found at its index through each table the
// file has.
void check_lookups(const json &f, const std::string &which) {
  std::vector<std::string> names;
  std::vector<bool> defined;
  for (auto &e : f["DynamicSymbols"]) {
    // llvm-readobj shows the version after the name; the tables hash the name.
    std::string name = e["Symbol"]["Name"]["Value"];
    names.push_back(name.substr(0, name.find('@')));
    defined.push_back(e["Symbol"]["Section"]["Value"] != "Undefined" &&
                      e["Symbol"]["Type"]["Value"] != "Section");
  }
  bool have_sysv = f.contains("HashTable") && f["HashTable"].contains("Buckets");
  bool have_gnu = f.contains("GnuHashTable") && f["GnuHashTable"].contains("Buckets");
  EXPECT_TRUE(have_sysv || have_gnu) << which;
  SysvHashTable sysv;
  if (have_sysv) {
    for (auto &b : f["HashTable"]["Buckets"])
      sysv.buckets.push_back(std::stoul(b.get<std::string>()));
    for (auto &c : f["HashTable"]["Chains"])
      sysv.chains.push_back(std::stoul(c.get<std::string>()));
    EXPECT_EQ(sysv.chains.size(), names.size()) << which;
  }
  GnuHashTable gnu;
  if (have_gnu) {
    auto &g = f["GnuHashTable"];
    gnu.nbuckets = g["Num Buckets"];
    gnu.symoffset = g["First Hashed Symbol Index"];
    gnu.shift = g["Shift Count"];
    for (auto &w : g["Bloom Filter"]) gnu.bloom.push_back(w.get<uint64_t>());
    for (auto &b : g["Buckets"]) gnu.buckets.push_back(std::stoul(b.get<std::string>()));
    for (auto &v : g["Values"]) gnu.chains.push_back(v.get<uint32_t>());
    EXPECT_EQ(gnu.symoffset + gnu.chains.size(), names.size()) << which;
  }
  for (uint32_t i = 1; i < names.size(); ++i) {
    if (!defined[i]) continue;
    auto is_name = [&](uint32_t k) { return k < names.size() && names[k] == names[i]; };
    std::string why;
    if (have_sysv)
      EXPECT_EQ(sysv_lookup(sysv, xol_elf_hash(names[i].c_str()), is_name, &why), i)
          << which << " .hash " << names[i] << ": " << why;
    if (have_gnu)
      EXPECT_EQ(gnu_lookup(gnu, xol_elf_qor_hash(names[i].c_str()), is_name, &why), i)
          << which << " .gnu.hash " << names[i] << ": " << why;
  }
}

// Version of each defined dynamic symbol, and the definitions.
std::map<std::string, std::string> symbol_versions(const json &f) {
  std::map<std::string, std::string> m;
  for (auto &e : f["VersionSymbols"]) {
    auto &s = e["Symbol"];
    if (s["Version"].get<int>() > 1) m[s["Name"]] = std::to_string(s["Version"].get<int>());
  }
  for (auto &e : f["VersionDefinitions"]) {
    auto &d = e["Definition"];
    m["def " + d["Name"].get<std::string>()] = std::to_string(d["Index"].get<int>()) + " " +
                                               std::to_string(d["Flags"]["RawFlags"].get<int>()) +
                                               " " + std::to_string(d["Hash"].get<uint64_t>());
  }
  return m;
}

// The absolute symbols this linker defines for the version names of a
// script (NAME@@NAME), which ld.lld does not define, left out.
std::map<std::string, std::string> without_version_names(std::map<std::string, std::string> m) {
  for (auto it = m.begin(); it != m.end();) {
    const std::string &k = it->first;
    size_t at = k.find("@@");
    bool own = at != std::string::npos && k.substr(0, at) == k.substr(at + 2);
    it = own ? m.erase(it) : std::next(it);
  }
  return m;
}

TEST(SharedLibrary, AgreesWithLld) {
  std::string obj = compile(kLibrary, "shlib.o", "-fPIC -ffunction-sections");
  std::string prog = compile(kProgram, "shlib-main.o", "-fPIE");
  ASSERT_FALSE(obj.empty() || prog.empty());
  std::string map = temp_path("shlib.map");
  write_file(
      map,
      "T_1 { global: add; counter; local: *; };\nT_2 { global: twice; greeting; outer; } T_1;\n");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string flags = std::string(c.flags) + (c.version_script ? " --version-script=" + map : "");
    std::string ours = temp_path(std::string("libours-") + c.name + ".so");
    std::string theirs = temp_path(std::string("liblld-") + c.name + ".so");
    ASSERT_EQ(run(build_program("xol-link") + " -m elf_x86_64 -shared " + flags + " " + obj +
                  " -o " + ours),
              0);
    ASSERT_EQ(run("ld.lld -shared " + flags + " " + obj + " -o " + theirs), 0);
    json a = readobj(ours), b = readobj(theirs);
    EXPECT_EQ(without_version_names(defined_symbols(a)), defined_symbols(b));
    EXPECT_EQ(dynamic_tags(ours), dynamic_tags(theirs));
    EXPECT_EQ(without_version_names(symbol_versions(a)), symbol_versions(b));
    check_lookups(a, "ours");
    check_lookups(b, "ld.lld");
    // The same program against each library, under the system loader.
    std::string out_ours, out_theirs;
    for (auto [lib, out] : {std::pair{&ours, &out_ours}, std::pair{&theirs, &out_theirs}}) {
      // Found as -lt, under its soname or file name, through the run path.
      std::string dir = *lib + ".d", exe = *lib + ".exe";
      ASSERT_EQ(run("mkdir -p " + dir + " && cp " + *lib + " " + dir + "/libt.so && cp " + *lib +
                    " " + dir + "/libt.so.1"),
                0);
      ASSERT_EQ(run("clang -fuse-ld=lld -fintegrated-as -pie " + prog + " -L" + dir +
                    " -lt -Wl,-rpath," + dir + " -o " + exe),
                0);
      int status = -1;
      *out = run_output(exe, &status);
      EXPECT_EQ(status, 0) << exe;
    }
    EXPECT_EQ(out_ours, "5 8 7 hello\n");
    EXPECT_EQ(out_ours, out_theirs);
  }
}

// Version scripts xol-link cannot read stop the link before any output.
TEST(SharedLibrary, VersionScriptErrors) {
  std::string obj = compile(kLibrary, "shlib-err.o", "-fPIC");
  ASSERT_FALSE(obj.empty());
  struct Row {
    const char *script, *message;
  } rows[] = {
      {"V1 { global: add local: *; };", "expected ';' after add"},
      {"V1 { global: add; };\nV2 { global: twice; } V9;", "unknown version V9"},
      {"V1 { global: extern \"C++\" { x; }; };", "extern blocks are not supported"},
      {"V1 { global: add; }", "expected ';' after a version"},
      {"V1 { global: add; };\n{ local: *; };", "an anonymous version must be alone"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.script);
    std::string map = temp_path("bad.map"), out = temp_path("libbad.so");
    write_file(map, r.script);
    std::string err = run_output(build_program("xol-link") + " -shared --version-script=" + map +
                                 " " + obj + " -o " + out + " 2>&1");
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot start"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(out));
  }
}

}  // namespace

// --whole-archive links every member of the archives it covers, wanted or
// not; after --no-whole-archive an archive gives only members a
// reference pulls.  The library's defined dynamic symbols and dynamic
// tags are ld.lld's.
TEST(SharedLibrary, WholeArchiveMembersAgreeWithLld) {
  std::string a =
      compile("int first(void) { return 1; }\nint shared_data = 4;\n", "wa-a.o", "-fPIC");
  // Constructors and destructors: the library's .init_array and
  // .fini_array need their dynamic tags.
  std::string b = compile(
      "static int set;\n__attribute__((constructor)) static void up(void) { set = 2; }\n"
      "__attribute__((destructor)) static void down(void) { set = 0; }\n"
      "int second(void) { return set; }\n",
      "wa-b.o", "-fPIC");
  std::string c = compile("int third(void) { return 3; }\n", "wa-c.o", "-fPIC");
  std::string prog = compile(
      "#include <stdio.h>\nint first(void), second(void);\n"
      "int main(void) { printf(\"%d %d\\n\", first(), second()); return 0; }\n",
      "wa-main.o", "-fPIE");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty() || prog.empty());
  std::string whole = temp_path("libwa-whole.a"), plain = temp_path("libwa-plain.a");
  ASSERT_EQ(run("llvm-ar rcs " + whole + " " + a + " " + b), 0);
  ASSERT_EQ(run("llvm-ar rcs " + plain + " " + c), 0);
  for (const char *flags : {"--whole-archive %W --no-whole-archive %P", "%P --whole-archive %W"}) {
    std::string args = flags;
    args.replace(args.find("%W"), 2, whole);
    args.replace(args.find("%P"), 2, plain);
    SCOPED_TRACE(args);
    std::string ours = temp_path("libwa-ours.so"), theirs = temp_path("libwa-lld.so");
    ASSERT_EQ(run(build_program("xol-link") + " -m elf_x86_64 -shared " + args + " -o " + ours), 0);
    ASSERT_EQ(run("ld.lld -shared " + args + " -o " + theirs), 0);
    std::map<std::string, std::string> mine = defined_symbols(readobj(ours));
    EXPECT_EQ(mine, defined_symbols(readobj(theirs)));
    // ld.lld counts the relative relocations (RELACOUNT); this linker does not.
    std::multiset<std::string> lld_tags = dynamic_tags(theirs);
    lld_tags.erase("RELACOUNT");
    EXPECT_EQ(dynamic_tags(ours), lld_tags);
    EXPECT_TRUE(mine.count("first") && mine.count("second") && mine.count("shared_data"));
    EXPECT_FALSE(mine.count("third"));
    // The loader runs the library's constructor.
    std::string exe = temp_path("libwa-main");
    ASSERT_EQ(run("clang -fuse-ld=lld -fintegrated-as -pie " + prog + " " + ours + " -Wl,-rpath," +
                  temp_dir() + " -o " + exe),
              0);
    int status = -1;
    EXPECT_EQ(run_output(exe, &status), "1 2\n");
    EXPECT_EQ(status, 0);
  }
}
