// The ELF final link against ld.lld.  Static programs without a C library
// are compiled by clang, linked by the library (through the test back end
// of test_backend.h, in process, with xol-link's layout) and by ld.lld
// with the same inputs; both programs run and must end alike, and
// llvm-readobj's view of the two files must agree up to these expected
// differences:
//   - read-only data shares the code segment (ld.lld gives it a segment
//     of its own), so only writability and, for code, execution are
//     compared per section;
//   - the symbol table has one STT_SECTION symbol per output section and
//     an STT_FILE symbol per input, which ld.lld does not write; globals
//     and the named locals agree by name, type, binding, size and
//     section;
//   - addresses differ (other image base and page rules).
// Relocatable outputs are linked again by ld.lld and run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/test_backend.h"

#if XOL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

using namespace xol_test;
using xol_elflink_test::link_in_process;

namespace {

// Stands in for the C library: sys makes a raw system call with up to three arguments, and put
// counts the string's length and writes it to descriptor 1. The instruction itself overwrites rcx
// and r11, hence the clobbers. Both functions are static, so each source that includes the text
// has its own copy.
const char kSys[] =
    "static long sys(long n, long a, long b, long c) {\n"
    "  long r;\n"
    "  __asm__ volatile(\"syscall\" : \"=a\"(r) : \"a\"(n), \"D\"(a), \"S\"(b), \"d\"(c)\n"
    "                   : \"rcx\", \"r11\", \"memory\");\n"
    "  return r;\n"
    "}\n"
    "static void put(const char *s) { long n = 0; while (s[n]) n++; sys(1, 1, (long)s, n); }\n";

// One translation unit; its name becomes part of the object's file name.
struct Source {
  const char *name;
  const char *language;  // "c" or "c++"
  std::string text;
};

// Sources linked together and compiled with the same flags. The name serves both as file name
// prefix and as gtest parameter name, so it must be unique and hold only letters, digits and
// underscores.
struct Program {
  const char *name;
  std::vector<Source> sources;
  const char *flags;
};

// Each program shows link mistakes in its output or exit status. "functions" prints "one" and
// exits with 4 * 5 + 0 + 1 = 21, if both shared_common definitions merge into one zeroed common.
// "init_array" prints "123" and exits with 3 if constructor priorities order the table. "cxx"
// needs its dynamic initializer to set computed to 4, so the area is 16 and the status 32 + 2 =
// 34; both its files instantiate twice<int>.
std::vector<Program> programs() {
  return {
      {"functions",
       {{"main.c", "c",
         std::string(kSys) + "extern int counter; extern const char *names[]; int add(int, int);\n"
                             "int table[4] = {1, 2, 3, 4};\nint block[64];\nint shared_common;\n"
                             "void _start(void) {\n"
                             "  for (int i = 0; i < 4; i++) block[i] = table[i] * counter;\n"
                             "  put(names[1]); put(\"\\n\");\n"
                             "  sys(60, add(block[3], shared_common) & 0xff, 0, 0);\n}\n"},
        {"lib.c", "c",
         "int counter = 5;\nconst char *names[] = {\"zero\", \"one\", \"two\"};\n"
         "int shared_common;\n"
         "int add(int a, int b) { return a + b + 1; }\n"
         "int unused(int x) { return x * 3; }\n"}},
       "-O1 -ffunction-sections -fdata-sections -fcommon"},
      {"init_array",
       {{"init.c", "c",
         std::string(kSys) +
             "static int order[8]; static int n;\n"
             "__attribute__((constructor(101))) static void c1(void) { order[n++] = 1; }\n"
             "__attribute__((constructor(200))) static void c2(void) { order[n++] = 2; }\n"
             "__attribute__((constructor)) static void c3(void) { order[n++] = 3; }\n"
             "extern void (*__init_array_start[])(void) __attribute__((visibility(\"hidden\")));\n"
             "extern void (*__init_array_end[])(void) __attribute__((visibility(\"hidden\")));\n"
             "void _start(void) {\n"
             "  for (void (**f)(void) = __init_array_start; f < __init_array_end; f++) (*f)();\n"
             "  char buf[9]; for (int i = 0; i < n; i++) buf[i] = '0' + order[i];\n"
             "  buf[n] = '\\n'; buf[n + 1] = 0; put(buf); sys(60, n, 0, 0);\n}\n"}},
       "-O0"},
      {"cxx",
       {{"shapes.cc", "c++",
         std::string("extern \"C\" {\n") + kSys + "}\n" +
             "struct Shape { virtual int area() const = 0; };\n"
             "struct Square : Shape { int s; Square(int v) : s(v) {}\n"
             "  int area() const override { return s * s; } };\n"
             "template <typename T> T twice(T v) { return v + v; }\n"
             "int other();\n"
             "extern \"C\" void __cxa_pure_virtual() { for (;;) {} }\n"
             "static int computed = other();\n"
             "extern \"C\" void (*__init_array_start[])() __attribute__((visibility(\"hidden\")));\n"
             "extern \"C\" void (*__init_array_end[])() __attribute__((visibility(\"hidden\")));\n"
             "extern \"C\" void _start() {\n"
             "  for (void (**f)() = __init_array_start; f < __init_array_end; f++) (*f)();\n"
             "  Square sq(computed); const Shape &s = sq;\n"
             "  put(\"area\\n\"); sys(60, twice(s.area()) + twice(1), 0, 0);\n}\n"},
        {"other.cc", "c++",
         "template <typename T> T twice(T v) { return v + v; }\n"
         "int other() { return twice(2); }\n"}},
       "-O1 -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffunction-sections"},
  };
}

// Returns the objects in source order, which is also link order. The stack protector is off
// because its failure handler would come from a C library. No status is returned, so callers test
// HasFailure() before linking.
std::vector<std::string> compile_program(const Program &p) {
  std::vector<std::string> objects;
  for (const Source &s : p.sources) {
    objects.push_back(compile(s.text, std::string(p.name) + "-" + s.name + ".o",
                              std::string("-fno-pic -fno-stack-protector ") + p.flags, s.language));
  }
  return objects;
}

// Each path gets a leading blank and quotes, so the result can be appended straight to a command:
// a.o and b.o give " 'a.o' 'b.o'". Paths must not contain a single quote.
std::string join(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v) out += " '" + s + "'";
  return out;
}

// What two linked programs are compared by: exit status and captured output.
struct Outcome {
  int status;
  std::string out;
};

Outcome run_program(const std::string &path) {
  int status = 0;
  std::string out = run_output("'" + path + "'", &status);
  return {status, out};
}

#if XOL_HAVE_JSON
// The JSON is an array with one element for the one file; the value of that element's first member
// holds the "Sections" and "Symbols" lists used below. Output that is not JSON makes parse throw,
// which fails the test.
nlohmann::json readobj(const std::string &file, const std::string &what) {
  auto doc = nlohmann::json::parse(
      run_output("llvm-readobj " + what + " --elf-output-style=JSON '" + file + "'"));
  return doc[0].begin().value();
}

// Per allocated section: (writable, executable, size).
std::map<std::string, std::tuple<bool, bool, uint64_t>> alloc_sections(const nlohmann::json &f) {
  std::map<std::string, std::tuple<bool, bool, uint64_t>> out;
  for (auto &s : f["Sections"]) {
    auto &sec = s["Section"];
    uint64_t flags = sec["Flags"]["RawFlags"];
    // The bits are SHF_WRITE 1, SHF_ALLOC 2 and SHF_EXECINSTR 4. A ".text" with flags 6 is kept as
    // not writable and executable; a section without bit 2 takes no memory at run time and is
    // dropped.
    if ((flags & 2) == 0) continue;
    out[sec["Name"]["Value"]] = {(flags & 1) != 0, (flags & 4) != 0, sec["Size"]};
  }
  return out;
}

// Named symbols that are not section or file symbols: name -> (type,
// binding, size, section).
std::map<std::string, std::tuple<std::string, std::string, uint64_t, std::string>> symbols(
    const nlohmann::json &f) {
  std::map<std::string, std::tuple<std::string, std::string, uint64_t, std::string>> out;
  for (auto &s : f["Symbols"]) {
    auto &sym = s["Symbol"];
    std::string name = sym["Name"]["Value"];
    std::string type = sym["Type"]["Value"];
    if (name.empty() || type == "Section" || type == "File") continue;
    // Keyed by name, so when local symbols of several inputs share a name, such as sys, the last
    // one listed stands for them.
    out[name] = {type, sym["Binding"]["Value"], sym["Size"], sym["Section"]["Value"]};
  }
  return out;
}
#endif

// Links in this process through link_in_process, while the suites further down start the xol-link
// program.
class FinalLinkRun : public ::testing::TestWithParam<Program> {};

TEST_P(FinalLinkRun, RunsAndReadsLikeLld) {
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  // A fatal assertion inside a helper ends only that helper, so the test has to stop itself here.
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".lld");
  std::string ours = temp_path(std::string(p.name) + ".xol");
  // --no-rosegment makes ld.lld keep read-only data with the code, closer to the library's layout.
  // At -O0 ld.lld does not merge strings, which would otherwise change section sizes compared
  // below.
  ASSERT_EQ(run("ld.lld -O0 --no-rosegment" + join(objects) + " -o '" + lld + "'"), 0);
  auto r = link_in_process(objects, ours);
  ASSERT_TRUE(r.ok) << r.messages << xol_errmsg(r.error);
  Outcome a = run_program(lld), b = run_program(ours);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  // The order of the redirections matters: stderr is first sent to the captured pipe and then
  // stdout alone is discarded, leaving just the warnings.
  EXPECT_EQ(run_output("llvm-readelf -a '" + ours + "' 2>&1 >/dev/null"), "") << "readelf warns";
#if XOL_HAVE_JSON
  auto fl = readobj(lld, "--sections --symbols"), fo = readobj(ours, "--sections --symbols");
  auto sl = alloc_sections(fl), so = alloc_sections(fo);
  // Goes through ld.lld's sections only, so an additional section in our file is accepted here.
  // The symbol maps below are compared whole, and a name found on one side alone fails.
  for (auto &[name, want] : sl) {
    if (name == ".eh_frame" || name == ".comment") continue;  // ld.lld edits the frames
    auto it = so.find(name);
    // Has to be fatal, because the next lines dereference the iterator.
    ASSERT_NE(it, so.end()) << name;
    EXPECT_EQ(std::get<0>(it->second), std::get<0>(want)) << name;
    EXPECT_EQ(std::get<1>(it->second), std::get<1>(want)) << name;
    EXPECT_EQ(std::get<2>(it->second), std::get<2>(want)) << name;
  }
  EXPECT_EQ(symbols(fl), symbols(fo));
#endif
}

// Covers the FinalLinkRun tests defined after it too, as gtest combines tests and parameters when
// it is initialized.
INSTANTIATE_TEST_SUITE_P(Programs, FinalLinkRun, ::testing::ValuesIn(programs()),
                         [](const auto &info) { return std::string(info.param.name); });

// A relocatable output linked again by ld.lld runs like the program
// ld.lld links from the objects.
TEST_P(FinalLinkRun, RelocatableOutputRelinksAndRuns) {
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".r.lld");
  std::string rel = temp_path(std::string(p.name) + ".r.o");
  std::string relinked = temp_path(std::string(p.name) + ".r.relinked");
  ASSERT_EQ(run("ld.lld -O0" + join(objects) + " -o '" + lld + "'"), 0);
  // The third argument asks for a relocatable output. It cannot be run itself, so ld.lld finishes
  // the link, and wrong offsets, addends or symbols show up in the behaviour of the relinked
  // program.
  auto r = link_in_process(objects, rel, true);
  ASSERT_TRUE(r.ok) << r.messages << xol_errmsg(r.error);
  EXPECT_EQ(run_output("llvm-readelf -a '" + rel + "' 2>&1 >/dev/null"), "") << "readelf warns";
  ASSERT_EQ(run("ld.lld -O0 '" + rel + "' -o '" + relinked + "'"), 0);
  Outcome a = run_program(lld), b = run_program(relinked);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
}

// --emit-relocs keeps the input relocations at their output places: the
// program still runs, and every relocation ld.lld keeps is kept by type in
// each section.
TEST_P(FinalLinkRun, EmittedRelocationsMatchLld) {
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".q.lld");
  std::string ours = temp_path(std::string(p.name) + ".q.xol");
  ASSERT_EQ(run("ld.lld -O0 --emit-relocs" + join(objects) + " -o '" + lld + "'"), 0);
  // The flags are now false and true: a full link that also keeps its relocations.
  auto r = link_in_process(objects, ours, false, true);
  ASSERT_TRUE(r.ok) << r.messages << xol_errmsg(r.error);
  EXPECT_EQ(run_program(lld).status, run_program(ours).status);
  // Reduces the listing to section and type. A heading "Section (5) .rela.text {" sets the
  // section, and each relocation line below it adds an entry like ".rela.text { R_X86_64_PC32";
  // the brace stays, alike on both sides. Offsets and addends are left out because the two layouts
  // differ, and the multiset keeps the number of each type.
  auto relocs = [](const std::string &file) {
    std::multiset<std::string> out;
    std::string text = run_output("llvm-readobj -r '" + file + "'");
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // A last line without a newline moves pos to the end of the text, which stops the loop.
      pos = nl == std::string::npos ? text.size() : nl + 1;
      size_t s = line.find("Section (");
      if (s != std::string::npos) {
        section = line.substr(line.find(')') + 2);
        continue;
      }
      size_t t = line.find("R_X86_64_");
      // Frame relocations are left out here; FrameRelocationsLandLikeLld compares them by offset,
      // type and addend.
      if (t != std::string::npos && section.find(".eh_frame") == std::string::npos)
        out.insert(section + " " + line.substr(t, line.find(' ', t) - t));
    }
    return out;
  };
  EXPECT_EQ(relocs(lld), relocs(ours));
}

}  // namespace

namespace {

// xol-link itself, on the real x86-64 vector.
bool real_backend_relocates() {
  // The vector holds its record as an untyped pointer, so it is cast before use.
  // NoRelocatingBackEnd clears the hook in a copy, so that test cannot change this answer.
  auto *be = static_cast<const elf_backend_record *>(xol_elf64_x86_64_vec.backend_record);
  return be->relocate_section != nullptr;
}

// Runs the built xol-link as its own process, which also exercises its option handling and default
// back end.
class XolLinkElf : public ::testing::TestWithParam<Program> {};

// (B) A static program linked by xol-link runs like ld.lld's.
TEST_P(XolLinkElf, StaticProgramRunsLikeLld) {
  if (!real_backend_relocates()) GTEST_SKIP() << "(B) needs the x86-64 back end's relocate_section";
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".tool.lld");
  std::string ours = temp_path(std::string(p.name) + ".tool.xol");
  // One argument string for both linkers, so they get the same options and the same object order.
  std::string args = " -O0 --oformat elf64-x86-64" + join(objects);
  ASSERT_EQ(run("ld.lld" + args + " -o '" + lld + "'"), 0);
  int status = 0;
  std::string err =
      run_output("'" + build_program("xol-link") + "'" + args + " -o '" + ours + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << err;
  Outcome a = run_program(lld), b = run_program(ours);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
}

// xol-link -r: the output, linked again by ld.lld, runs like ld.lld's
// program from the objects; -r writes no program headers.
TEST_P(XolLinkElf, RelocatableOutputRelinksAndRuns) {
  // There is no skip for a missing relocate_section here: a relocatable link does not need the
  // hook, as NoRelocatingBackEnd also checks.
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".toolr.lld");
  std::string rel = temp_path(std::string(p.name) + ".toolr.o");
  std::string relinked = temp_path(std::string(p.name) + ".toolr.relinked");
  ASSERT_EQ(run("ld.lld -O0" + join(objects) + " -o '" + lld + "'"), 0);
  int status = 0;
  std::string err = run_output("'" + build_program("xol-link") + "' --oformat elf64-x86-64 -r" +
                                   join(objects) + " -o '" + rel + "' 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << err;
  // Program headers describe how a file is loaded, which has no meaning for an object that will be
  // linked again.
  EXPECT_NE(run_output("llvm-readelf -l '" + rel + "' 2>&1").find("There are 0 program headers"),
            std::string::npos);
  ASSERT_EQ(run("ld.lld -O0 '" + rel + "' -o '" + relinked + "'"), 0);
  Outcome a = run_program(lld), b = run_program(relinked);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, XolLinkElf, ::testing::ValuesIn(programs()),
                         [](const auto &info) { return std::string(info.param.name); });

class XolLinkElfGc : public ::testing::TestWithParam<Program> {};

// --gc-sections with --print-gc-sections: the sections removed are those
// ld.lld removes, each listed once, and the program (its constructors
// kept) still runs alike.
TEST_P(XolLinkElfGc, RemovesWhatLldRemoves) {
  const Program &p = GetParam();
  std::vector<std::string> objects = compile_program(p);
  ASSERT_FALSE(HasFailure());
  std::string lld = temp_path(std::string(p.name) + ".gc.lld");
  std::string ours = temp_path(std::string(p.name) + ".gc.xol");
  // The removal reports are read from the same run that writes the output, so list and program
  // belong to one link.
  std::string args =
      " -O0 --oformat elf64-x86-64 --gc-sections --print-gc-sections" + join(objects);
  std::string lld_list = run_output("ld.lld" + args + " -o '" + lld + "' 2>&1");
  int status = 0;
  std::string our_list =
      run_output("'" + build_program("xol-link") + "'" + args + " -o '" + ours + "' 2>&1", &status);
  // Both skips come before the status check, since a build without the collector or the hook
  // cannot link these programs and would be counted as a failure.
  if (our_list.find("garbage collection failed: Invalid operation") != std::string::npos)
    GTEST_SKIP() << "the ELF garbage collector is not in this build";
  if (!real_backend_relocates()) GTEST_SKIP() << "(B) needs the x86-64 back end's relocate_section";
  ASSERT_EQ(status, 0) << our_list;
  // ld.lld lists "removing unused section FILE:(SECTION)", the library
  // "Removing unused section 'SECTION' in file 'FILE'"; frame sections,
  // which ld.lld edits rather than collects, and empty sections, which
  // only ld.lld lists, are left out.
  std::set<std::string> empty;
  // Collects "object section" for every section of size zero. A row "[ 4] .bss NOBITS
  // 0000000000000000 000040 000000 ..." splits after "] " into name, type, address, offset and
  // size, so f[0] is the name and f[4] the size.
  for (const std::string &obj : objects) {
    std::string text = run_output("llvm-readelf -S -W '" + obj + "'");
    std::string base = obj.substr(obj.rfind('/') + 1);
    size_t pos = 0;
    while ((pos = text.find("] ", pos)) != std::string::npos) {
      size_t end = text.find('\n', pos);
      std::vector<std::string> f;
      size_t p = pos + 2;
      while (p < end) {
        while (p < end && text[p] == ' ') p++;
        size_t e = text.find(' ', p);
        // The last field of a row may have no blank after it; the next one found would lie in a
        // later row, so the field is cut at the row's end.
        if (e == std::string::npos || e > end) e = end;
        if (e > p) f.push_back(text.substr(p, e - p));
        p = e;
      }
      char *e = nullptr;
      // strtoull also returns 0 for text that is no number, so the end pointer must have moved and
      // reached the end of the field. This rejects the heading, whose fifth field is "Size". The
      // unnamed section 0 shifts by one field and adds a harmless "NULL" entry.
      if (f.size() > 4 && std::strtoull(f[4].c_str(), &e, 16) == 0 && e != f[4].c_str() && *e == 0)
        empty.insert(base + " " + f[0]);
      pos = end;
    }
  }
  // Turns either linker's report into "file section" entries, written the same way as those in
  // empty so that the lookup matches. It is a multiset so that a section reported twice differs
  // from one reported once.
  auto lines = [&](const std::string &text) {
    std::multiset<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      std::string file, section;
      // Leaving off the first letter matches both "Removing" and "removing"; the searched text is
      // 23 characters long, which is the amount skipped below.
      size_t a = line.find("emoving unused section ");
      if (a == std::string::npos) continue;
      std::string rest = line.substr(a + 23);
      // A quote right after the phrase marks the library's form: "'.text.unused' in file
      // '/t/lib.o'" gives section .text.unused and file /t/lib.o. The 9 is the length of "in file
      // '".
      if (!rest.empty() && rest[0] == '\'') {
        size_t q = rest.find('\'', 1);
        section = rest.substr(1, q - 1);
        size_t f = rest.find("in file '");
        if (f != std::string::npos) file = rest.substr(f + 9, rest.rfind('\'') - f - 9);
      } else {
        // In ld.lld's form "/t/lib.o:(.text.unused)" the last ":(" splits file from section, and
        // the 3 drops those two characters and the closing parenthesis.
        size_t colon = rest.rfind(":(");
        file = rest.substr(0, colon);
        section = rest.substr(colon + 2, rest.size() - colon - 3);
      }
      // Keeps only the base name. Without a slash rfind gives npos, and npos + 1 wraps to 0, so
      // the name stays whole.
      file = file.substr(file.rfind('/') + 1);
      if (section != ".eh_frame" && empty.count(file + " " + section) == 0)
        out.insert(file + " " + section);
    }
    return out;
  };
  EXPECT_EQ(lines(lld_list), lines(our_list));
  // Matching lists do not show that what was kept is enough, so both collected programs are also
  // run.
  Outcome a = run_program(lld), b = run_program(ours);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, XolLinkElfGc, ::testing::ValuesIn(programs()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
