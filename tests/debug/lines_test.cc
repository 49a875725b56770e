// Line lookup against llvm-symbolizer: every row address of the line
// tables of clang-built, ld.lld-linked programs (DWARF 2, 3 and 4, 32- and
// 64-bit DWARF, -O0 and -O2, C and C++, i386, -ffunction-sections,
// -fdebug-compilation-dir, one cross-unit -flto link), objects through the
// placement of an ld.lld map, and the file-level behaviour around them:
// DWARF 5 units, compressed debugging sections, separate debug files,
// symbol definitions and @plt symbols.
#include <gtest/gtest.h>
#include <zlib.h>

#include <xol/debug.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/testutil.h"
#include "debug/peer.h"

using namespace xol_test;

namespace {

// The name serves as both output file and gtest parameter name, so it must be unique and hold just
// letters, digits and underscores. Flags reach the shell unquoted and may hold several options;
// sources is split at spaces.
struct ProgramCase {
  const char *name;
  const char *compiler;
  const char *flags;
  const char *sources;
};

const ProgramCase kPrograms[] = {
    {"c_dwarf4_O0", "clang", "-gdwarf-4 -O0", "lines.c"},
    {"c_dwarf4_O2", "clang", "-gdwarf-4 -O2", "lines.c"},
    {"c_dwarf2_O2", "clang", "-gdwarf-2 -O2", "lines.c"},
    {"c_dwarf3_O1", "clang", "-gdwarf-3 -O1", "lines.c"},
    {"c_dwarf64_O2", "clang", "-gdwarf-4 -gdwarf64 -O2", "lines.c"},
    {"c_i386_O2", "clang", "--target=i386-linux-gnu -gdwarf-4 -O2", "lines.c"},
    {"c_i386_dwarf2_O0", "clang", "--target=i386-linux-gnu -gdwarf-2 -O0", "lines.c"},
    {"c_compdir_O2", "clang", "-gdwarf-4 -O2 -fdebug-compilation-dir=.", "lines.c"},
    {"cxx_dwarf4_O0", "clang++", "-gdwarf-4 -O0", "lines.cc"},
    {"cxx_dwarf4_O2_sections", "clang++", "-gdwarf-4 -O2 -ffunction-sections", "lines.cc"},
    {"cxx_dwarf3_O2", "clang++", "-gdwarf-3 -O2", "lines.cc"},
    {"cxx_dwarf64_O2", "clang++", "-gdwarf-4 -gdwarf64 -O2", "lines.cc"},
    {"c_lto_cross_unit", "clang", "-gdwarf-4 -O2 -flto", "lto-main.c lto-part.c"},
};

// Compiles and links a case in one driver command and returns the program's path. An empty string
// means the build failed; build() has then already recorded the failure, so the caller just has to
// stop.
std::string build_program_case(const ProgramCase &c) {
  std::string out = temp_path(c.name);
  std::string cmd = std::string(c.compiler) + " -fuse-ld=lld -fintegrated-as " + c.flags + " -I'" +
                    lines_input("include") + "' -o '" + out + "'";
  std::istringstream srcs(c.sources);
  std::string s;
  while (srcs >> s) cmd += " '" + lines_input(s) + "'";
  return build(cmd) ? out : "";
}

// The row addresses and the function starts of FILE.
std::vector<uint64_t> addresses_of(const std::string &file) {
  // Rows come back sorted and without repeats, but the function starts appended behind them can
  // repeat a row. That does no harm, because answers are matched to addresses by position.
  std::vector<uint64_t> a = row_addresses(file);
  // Three words are read per symbol. --defined-only keeps the reading in step: an undefined symbol
  // has no address column, and its line would shift the words of those after it.
  std::string nm = run_output("llvm-nm --defined-only '" + file + "'");
  std::istringstream in(nm);
  std::string addr, kind, name;
  while (in >> addr >> kind >> name)
    if (kind == "t" || kind == "T") a.push_back(std::stoull(addr, nullptr, 16));
  return a;
}

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

class Programs : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Programs, EveryRowAddressAgreesWithSymbolizer) {
  const ProgramCase &c = GetParam();
  std::string exe = build_program_case(c);
  ASSERT_FALSE(exe.empty());
  std::vector<uint64_t> addrs = addresses_of(exe);
  // Guards against an empty pass: if no rows were read, there would be nothing to compare and no
  // mismatch to report.
  ASSERT_GT(addrs.size(), 10u);
  std::string err;
  auto o = ours(exe, addrs, "", &err);
  auto t = theirs(exe, addrs);
  // The function symbols matter where the symbolizer knows nothing: there a name from the symbol
  // table is accepted as well.
  size_t agreed = compare_answers(c.name, addrs, o, t, function_symbols(exe));
  EXPECT_EQ(err, "");
  RecordProperty("addresses", static_cast<int>(addrs.size()));
  RecordProperty("agreed", static_cast<int>(agreed));
  std::printf("%s: %zu of %zu addresses agree\n", c.name, agreed, addrs.size());
}

INSTANTIATE_TEST_SUITE_P(Lines, Programs, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return std::string(info.param.name); });

// Objects: every code section of a relocatable object starts at 0.  The
// object is linked alone into a shared object with a map; each row address
// of the shared object becomes (input section, offset), which the library
// answers from the object itself.
struct ObjectCase {
  const char *name;
  const char *compiler;
  const char *flags;
  const char *source;
};

const ObjectCase kObjects[] = {
    {"obj_c_O2_sections", "clang", "-gdwarf-4 -O2 -ffunction-sections", "lines.c"},
    {"obj_cxx_O2_sections", "clang++", "-gdwarf-4 -O2 -ffunction-sections", "lines.cc"},
    {"obj_cxx_O0", "clang++", "-gdwarf-4 -O0", "lines.cc"},
    {"obj_c_i386_O2_sections", "clang", "--target=i386-linux-gnu -gdwarf-4 -O2 -ffunction-sections",
     "lines.c"},
    {"obj_c_dwarf3_O2", "clang", "-gdwarf-3 -O2", "lines.c"},
};

void PrintTo(const ObjectCase &c, std::ostream *os) { *os << c.name; }

class Objects : public ::testing::TestWithParam<ObjectCase> {};

// The library is asked about the object and the symbolizer about the shared object, for the same
// instructions. With .text.walk placed at 0x1000, row address 0x1014 becomes offset 0x14 in
// .text.walk for the library and stays 0x1014 for the symbolizer.
TEST_P(Objects, SectionOffsetsAgreeWithTheLinkedCopy) {
  const ObjectCase &c = GetParam();
  std::string obj = temp_path(std::string(c.name) + ".o");
  std::string so = temp_path(std::string(c.name) + ".so");
  std::string map = temp_path(std::string(c.name) + ".map");
  std::string target = std::strstr(c.flags, "i386") ? " -m elf_i386" : "";
  ASSERT_TRUE(build(std::string(c.compiler) + " -fintegrated-as -fPIC -c " + c.flags + " -I'" +
                    lines_input("include") + "' -o '" + obj + "' '" + lines_input(c.source) + "'"));
  ASSERT_TRUE(
      build("ld.lld" + target + " -shared -o '" + so + "' -Map '" + map + "' '" + obj + "'"));
  auto placed = mapped_sections(map, obj);
  // Two parallel lists per input section: offsets into the object's section, then the matching
  // addresses in the shared object. Index i means the same instruction in both, so they must grow
  // together.
  std::map<std::string, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> by_section;
  std::string sections = run_output("llvm-readelf -S -W '" + obj + "'");
  for (uint64_t a : row_addresses(so)) {
    // The input section holding A: the one placed highest at or below it.
    std::string best;
    uint64_t best_vma = 0;
    // On equal addresses the later section wins because of the >=. The map runs in name order, so
    // an empty .text at the same address as .text.walk gives way to .text.walk, which holds the
    // code.
    for (const auto &[name, vma] : placed)
      if (name.rfind(".text", 0) == 0 && vma <= a && (best.empty() || vma >= best_vma)) {
        best = name;
        best_vma = vma;
      }
    // An address below all the placed text sections has no section to ask about; it is left out of
    // both lists and of the total.
    if (best.empty()) continue;
    by_section[best].first.push_back(a - best_vma);
    by_section[best].second.push_back(a);
  }
  ASSERT_FALSE(by_section.empty());
  size_t total = 0, agreed = 0;
  auto functions = function_symbols(obj);
  for (const auto &[section, lists] : by_section) {
    auto o = ours(obj, lists.first, section);
    auto t = theirs(so, lists.second);
    agreed += compare_answers(std::string(c.name) + " " + section, lists.second, o, t, functions);
    total += lists.second.size();
  }
  std::printf("%s: %zu of %zu addresses agree\n", c.name, agreed, total);
}

INSTANTIATE_TEST_SUITE_P(Lines, Objects, ::testing::ValuesIn(kObjects),
                         [](const auto &info) { return std::string(info.param.name); });

// A big-endian shared object (64-bit PowerPC, read by the generic
// "elf64-big" target): every row address.
TEST(LinesFile, BigEndianSharedObjectAgreesWithSymbolizer) {
  std::string obj = temp_path("be.o"), so = temp_path("be.so");
  ASSERT_TRUE(
      build("clang -fintegrated-as --target=powerpc64-linux-gnu -fPIC -c -gdwarf-4 -O2 -I'" +
            lines_input("include") + "' -o '" + obj + "' '" + lines_input("lines.c") + "'"));
  // A shared object may leave symbols undefined, so this link needs no PowerPC C library.
  ASSERT_TRUE(build("ld.lld -shared -o '" + so + "' '" + obj + "'"));
  auto addrs = row_addresses(so);
  ASSERT_GT(addrs.size(), 10u);
  size_t agreed = compare_answers("big-endian", addrs, ours(so, addrs), theirs(so, addrs),
                                  function_symbols(so));
  std::printf("big-endian: %zu of %zu addresses agree\n", agreed, addrs.size());
}

// Opens FILE and reads its symbols; the caller frees the array.
struct Opened {
  // Null when the file cannot be opened. After a failed format check it is still set while symbols
  // is null, so a test that needs symbols asserts on symbols.
  xol *abfd = nullptr;
  xol_symbol **symbols = nullptr;
  explicit Opened(const std::string &file) {
    abfd = xol_openr(file.c_str(), nullptr);
    if (abfd == nullptr || !xol_check_format(abfd, xol_format_object)) return;
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound > 0) {
      // The bound is a size in bytes and goes to malloc as it is. Zero or less leaves symbols
      // null.
      symbols = static_cast<xol_symbol **>(std::malloc(bound));
      // Resetting the pointer on failure makes symbol() find nothing and keeps the destructor from
      // freeing the array a second time.
      if (xol_canonicalize_symtab(abfd, symbols) < 0) {
        std::free(symbols);
        symbols = nullptr;
      }
    }
  }
  ~Opened() {
    if (abfd != nullptr) xol_close(abfd);
    std::free(symbols);
  }
  // Returns the first symbol of that name, or null if there is none or no table was read. The walk
  // relies on the null pointer that ends the array.
  xol_symbol *symbol(const char *name) const {
    for (xol_symbol **p = symbols; p && *p; ++p)
      if (std::strcmp((*p)->name, name) == 0) return *p;
    return nullptr;
  }
};

TEST(LinesObject, SectionsAreBackAtZeroAfterEachLookup) {
  std::string obj = temp_path("zero.o");
  ASSERT_TRUE(build("clang -fintegrated-as -c -gdwarf-4 -O2 -ffunction-sections -I'" +
                    lines_input("include") + "' -o '" + obj + "' '" + lines_input("lines.c") +
                    "'"));
  Opened f(obj);
  ASSERT_NE(f.symbols, nullptr);
  xol_symbol *main_sym = f.symbol("main");
  ASSERT_NE(main_sym, nullptr);
  // main's section comes after walk's: found at its own offset 0.
  for (int round = 0; round < 2; ++round) {
    // Both rounds ask the same question, so an address left on a section by the first lookup would
    // show in the section loop or in the second answer.
    const char *file = nullptr, *func = nullptr;
    unsigned line = 0;
    ASSERT_TRUE(
        xol_find_nearest_line(f.abfd, main_sym->section, f.symbols, 0, &file, &func, &line));
    EXPECT_STREQ(func, "main");
    // The 27 is tied to the text of lines.c: moving main there means changing it here.
    EXPECT_EQ(line, 27u);
    for (xol_section *s = f.abfd->sections; s != nullptr; s = s->next)
      EXPECT_EQ(s->vma, 0u) << s->name;
  }
}

TEST(LinesFile, Dwarf5UnitsGetTheVersionMessage) {
  std::string exe = temp_path("dwarf5");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -gdwarf-5 -O0 -I'" +
                    lines_input("include") + "' -o '" + exe + "' '" + lines_input("lines.c") +
                    "'"));
  std::string nm = run_output("llvm-nm '" + exe + "' | awk '$3==\"main\"{print $1}'");
  std::string err;
  auto o = ours(exe, {std::stoull(nm, nullptr, 16)}, "", &err);
  EXPECT_NE(err.find("Dwarf Error: found dwarf version '5', this reader only handles version 2, "
                     "3 and 4 information."),
            std::string::npos)
      << err;
  ASSERT_EQ(o.size(), 1u);
  // The symbol table still names the function.
  EXPECT_EQ(o[0], (Answer{{"main", "??", 0}}));
}

// The reference is the library's own answer for the uncompressed program. Compressing debugging
// sections leaves the code addresses as they were, so one address list serves the copies too.
TEST(LinesFile, CompressedDebugSectionsAnswerAlike) {
  ProgramCase c{"compressed_src", "clang", "-gdwarf-4 -O2", "lines.c"};
  std::string exe = build_program_case(c);
  ASSERT_FALSE(exe.empty());
  auto addrs = addresses_of(exe);
  auto plain = ours(exe, addrs);
  // The forms differ in the file: zlib marks a section with SHF_COMPRESSED and a header, while
  // zlib-gnu renames it to .zdebug_*.
  for (const char *kind : {"zlib", "zlib-gnu"}) {
    std::string copy = exe + "." + kind;
    // Uses run() because build() would record a test failure when the tool lacks the form.
    int status = run("llvm-objcopy --compress-debug-sections=" + std::string(kind) + " '" + exe +
                     "' '" + copy + "' 2>/dev/null");
    if (status != 0) continue;  // this llvm-objcopy does not write the form
    std::string err;
    EXPECT_EQ(ours(copy, addrs, "", &err), plain) << kind;
    EXPECT_EQ(err, "") << kind;
  }
}

// The steps depend on each other: the one good debug file moves from beside the program to .debug/
// and then to the global directory, while a wrong file takes its first place. Reordering them
// changes what each lookup can find.
TEST(LinesFile, SeparateDebugFileIsFoundBesideAndInDotDebug) {
  ProgramCase c{"linked_src", "clang", "-gdwarf-4 -O2", "lines.c"};
  std::string exe = build_program_case(c);
  ASSERT_FALSE(exe.empty());
  // Row addresses only: stripping the debugging sections also drops the
  // FILE symbols that name the files of functions without lines.
  auto addrs = row_addresses(exe);
  auto plain = ours(exe, addrs);
  std::string dir = temp_path("dbg");
  ASSERT_EQ(run("mkdir -p '" + dir + "/.debug' '" + dir + "/beside'"), 0);
  std::string debug = dir + "/prog.debug";
  ASSERT_TRUE(build("llvm-objcopy --only-keep-debug '" + exe + "' '" + debug + "'"));
  std::string stripped = dir + "/prog";
  // The link stores the debug file's base name and the CRC of its contents, so the debug file must
  // be complete before this command runs.
  ASSERT_TRUE(build("llvm-objcopy --strip-debug --add-gnu-debuglink='" + debug + "' '" + exe +
                    "' '" + stripped + "'"));
  EXPECT_EQ(ours(stripped, addrs), plain);
  {
    Opened f(stripped);
    // The global directory given does not exist, so the result has to come from beside the
    // program.
    EXPECT_EQ(take_string(xol_follow_qor_debuglink(f.abfd, "/nonexistent")), debug);
    // The stored CRC is zlib's CRC-32 of the whole debug file.
    uint32_t crc = 0;
    EXPECT_EQ(take_string(xol_read_debuglink(f.abfd, &crc)), "prog.debug");
    std::string bytes = read_file(debug);
    EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
    EXPECT_EQ(xol_calc_qor_debuglink_crc32(0, reinterpret_cast<const unsigned char *>(bytes.data()),
                                           bytes.size()),
              crc);
  }
  // In .debug/ when not beside.
  ASSERT_EQ(run("mv '" + debug + "' '" + dir + "/.debug/prog.debug'"), 0);
  EXPECT_EQ(ours(stripped, addrs), plain);
  // A file of the right name with another CRC is skipped: beside is
  // wrong, .debug/ is right.
  write_file(debug, "not the debug file");
  EXPECT_EQ(ours(stripped, addrs), plain);
  {
    Opened f(stripped);
    // The wrong file still lies beside the program, so the path returned must be that of the file
    // whose CRC matched, not of the first one that exists.
    EXPECT_EQ(take_string(xol_follow_qor_debuglink(f.abfd, nullptr)), dir + "/.debug/prog.debug");
  }
  // The global directory mirrors the real directory of the file.
  std::string global = temp_path("global");
  // dir is appended without a separator, so it must be an absolute path. After the move .debug/ no
  // longer holds the file and the one beside still has the wrong CRC, which leaves the global copy
  // as the one match.
  ASSERT_EQ(run("mkdir -p '" + global + dir + "' && mv '" + dir + "/.debug/prog.debug' '" + global +
                dir + "/'"),
            0);
  {
    Opened f(stripped);
    EXPECT_EQ(take_string(xol_follow_qor_debuglink(f.abfd, global.c_str())),
              global + dir + "/prog.debug");
  }
}

TEST(LinesDebuglink, CrcAndSectionSizes) {
  // This is the standard CRC-32 of "abc", so it pins the algorithm and its start value without
  // needing a file.
  EXPECT_EQ(xol_calc_qor_debuglink_crc32(0, reinterpret_cast<const unsigned char *>("abc"), 3),
            0x352441c2u);
  // Continuable: two halves give the CRC of the whole.
  uint32_t half = xol_calc_qor_debuglink_crc32(0, reinterpret_cast<const unsigned char *>("a"), 1);
  EXPECT_EQ(xol_calc_qor_debuglink_crc32(half, reinterpret_cast<const unsigned char *>("bc"), 2),
            0x352441c2u);
}

// Symbol definitions against llvm-dwarfdump's decl_file/decl_line, past the
// lookup count at which the name tables take over.
TEST(LinesFile, FindLineOfFunctionsAgreesWithDwarfdump) {
  ProgramCase c{"findline", "clang++", "-gdwarf-4 -O0", "lines.cc"};
  std::string exe = build_program_case(c);
  ASSERT_FALSE(exe.empty());
  Opened f(exe);
  ASSERT_NE(f.symbols, nullptr);
  struct Want {
    const char *symbol;
    unsigned line;
  };
  // The lines follow the text of lines.cc and move with it. Names are mangled, as they stand in
  // the symbol table; the last one is a template instance for double.
  const Want wants[] = {{"_ZNK3geo3Box3getEv", 12},
                        {"_ZN3geo3Box5twiceEi", 13},
                        {"_Z7computei", 22},
                        {"main", 28},
                        {"_ZNK3geo3Box5scaleIdEET_S2_", 10}};
  for (const Want &w : wants) {
    // The table itself is checked first: the dump prints a line as "DW_AT_decl_line (12)", so a
    // stale entry fails here, apart from any error in the library's lookup.
    std::string dd = run_output("llvm-dwarfdump --name=" + std::string(w.symbol) + " '" + exe +
                                "' | grep DW_AT_decl_line");
    EXPECT_NE(dd.find("(" + std::to_string(w.line) + ")"), std::string::npos) << w.symbol << dd;
  }
  // 30 rounds over 5 symbols make 150 lookups through one handle, and late ones must answer as
  // early ones do.
  for (int round = 0; round < 30; ++round) {
    for (const Want &w : wants) {
      xol_symbol *s = f.symbol(w.symbol);
      ASSERT_NE(s, nullptr) << w.symbol;
      const char *file = nullptr;
      unsigned line = 0;
      ASSERT_TRUE(xol_find_line(f.abfd, f.symbols, s, &file, &line)) << w.symbol << " " << round;
      EXPECT_EQ(line, w.line) << w.symbol;
      ASSERT_NE(file, nullptr) << w.symbol;
      EXPECT_EQ(std::string(file), lines_input("lines.cc"));
    }
  }
  // A variable: its definition by address.
  xol_symbol *table = f.symbol("_ZL7counter");
  ASSERT_NE(table, nullptr);
  const char *file = nullptr;
  unsigned line = 0;
  EXPECT_TRUE(xol_find_line(f.abfd, f.symbols, table, &file, &line));
  EXPECT_EQ(line, 20u);
}

// @plt names against llvm-objdump's labels.
TEST(LinesPlt, SyntheticSymbolsMatchObjdumpLabels) {
  // The loops build four files, plt64, plt32, plt64.so and plt32.so, with names that keep them
  // from overwriting one another.
  for (const char *target : {"", "--target=i386-linux-gnu"}) {
    for (const char *kind : {"", "-shared -fPIC"}) {
      std::string out =
          temp_path(std::string("plt") + (target[0] ? "32" : "64") + (kind[0] ? ".so" : ""));
      ASSERT_TRUE(build(std::string("clang -fuse-ld=lld -fintegrated-as -g0 -O1 ") + target + " " +
                        kind + " -I'" + lines_input("include") + "' -o '" + out + "' '" +
                        lines_input("lines.c") + "'"));
      std::map<uint64_t, std::string> want;
      std::istringstream in(run_output("llvm-objdump -d --no-show-raw-insn '" + out + "'"));
      std::string l;
      while (std::getline(in, l)) {
        // In "0000000000001650 <puts@plt>:" lt is 16 and at is 22, so the name starts at 18 and
        // has 22 + 4 - 16 - 2 = 8 characters, "puts@plt". The colon in the pattern keeps out call
        // instructions that mention the same label.
        size_t lt = l.find(" <"), at = l.find("@plt>:");
        if (lt != std::string::npos && at != std::string::npos)
          want[std::stoull(l.substr(0, lt), nullptr, 16)] = l.substr(lt + 2, at + 4 - lt - 2);
      }
      ASSERT_FALSE(want.empty()) << out;
      xol *abfd = xol_openr(out.c_str(), nullptr);
      ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
      int64_t bound = xol_get_dynamic_symtab_upper_bound(abfd);
      ASSERT_GT(bound, 0);
      auto **dyn = static_cast<xol_symbol **>(std::malloc(bound));
      int64_t ndyn = xol_canonicalize_dynamic_symtab(abfd, dyn);
      ASSERT_GT(ndyn, 0);
      xol_symbol *syn = nullptr;
      // No static symbols are passed, just the dynamic ones. A negative count skips the loop and
      // leaves got empty, which the comparison with want then reports.
      int64_t n = xol_get_synthetic_symtab(abfd, 0, nullptr, ndyn, dyn, &syn);
      std::map<uint64_t, std::string> got;
      for (int64_t i = 0; i < n; ++i) {
        EXPECT_NE(syn[i].flags & SYMF_SYNTHETIC, 0u);
        EXPECT_STREQ(syn[i].section->name, ".plt");
        // Symbol values are relative to their section, so the section's address is added to reach
        // the address objdump prints.
        got[syn[i].value + syn[i].section->vma] = syn[i].name;
      }
      EXPECT_EQ(got, want) << out;
      // The dump reads the dynamic relocations before it asks, with a
      // symbol array of its own that is gone by then.
      std::map<uint64_t, std::string> dumped;
      std::istringstream dump(
          run_output("'" + build_program("xol-dump") + "' --synthetic '" + out + "'"));
      // Set between the heading and the next blank line, so the rest of the dump is passed over. A
      // list line is split at its first space into a hexadecimal address and a name.
      bool in_list = false;
      while (std::getline(dump, l)) {
        if (l == "Synthetic symbols:")
          in_list = true;
        else if (l.empty())
          in_list = false;
        else if (in_list)
          dumped[std::stoull(l.substr(0, l.find(' ')), nullptr, 16)] = l.substr(l.find(' ') + 1);
      }
      EXPECT_EQ(dumped, want) << out;
      std::free(syn);
      std::free(dyn);
      xol_close(abfd);
    }
  }
}

// Without debugging information the symbol table answers the function.
TEST(LinesFile, SymbolFallbackWithoutDebugInfo) {
  std::string exe = temp_path("nodebug");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -g0 -O1 -I'" + lines_input("include") +
                    "' -o '" + exe + "' '" + lines_input("lines.c") + "'"));
  std::vector<uint64_t> starts;
  std::vector<std::string> names;
  std::istringstream in(run_output("llvm-nm --defined-only '" + exe + "'"));
  std::string addr, kind, name;
  while (in >> addr >> kind >> name)
    if (kind == "t" || kind == "T") {
      // One byte past the start, so the lookup has to find the function containing the address;
      // matching a symbol's exact address is not enough.
      starts.push_back(std::stoull(addr, nullptr, 16) + 1);
      names.push_back(name);
    }
  ASSERT_FALSE(starts.empty());
  auto o = ours(exe, starts);
  auto t = theirs(exe, starts);
  ASSERT_EQ(o.size(), starts.size());
  ASSERT_EQ(t.size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    ASSERT_EQ(o[i].size(), 1u);
    EXPECT_EQ(o[i][0].line, 0u);
    // The symbolizer's answer is the measure, not the nm name, since several symbols can share one
    // address. The nm name just labels a failure.
    EXPECT_EQ(o[i][0].function, t[i][0].function) << names[i];
  }
}

}  // namespace

namespace {

// A PLT relocation with an addend names its entry "symbol+0xADDEND@plt",
// the addend at the width of the file's class: 0x10, and -8 as the 64-bit
// value it is.  The addends are written into a linked program's
// ".rela.plt" here (ld.lld writes none).
TEST(LinesPlt, AddendsInNames) {
  std::string exe = temp_path("plt-addend");
  ASSERT_TRUE(build("clang -fuse-ld=lld -fintegrated-as -g0 -O1 -I'" + lines_input("include") +
                    "' -o '" + exe + "' '" + lines_input("lines.c") + "'"));
  // Offset and entry size of .rela.plt.
  std::istringstream in(run_output("llvm-readelf -S -W '" + exe + "'"));
  std::string l;
  uint64_t offset = 0, size = 0;
  while (std::getline(in, l)) {
    // Reading starts at the name, not at the start of the line, because the index column prints as
    // "[ 9]" or "[10]" and would split into a varying number of words.
    size_t at = l.find(".rela.plt ");
    if (at == std::string::npos) continue;
    std::istringstream f(l.substr(at));
    std::string name, type, addr, off, sz;
    f >> name >> type >> addr >> off >> sz;
    offset = std::stoull(off, nullptr, 16);
    size = std::stoull(sz, nullptr, 16);
  }
  ASSERT_GE(size, 48u);  // two entries of 24 bytes
  std::string bytes = read_file(exe);
  // Stores V low byte first: 0x10 becomes the byte 0x10 and seven zeros, -8 becomes 0xf8 and seven
  // bytes of 0xff.
  auto put64 = [&](uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  // An Elf64_Rela entry is three 8-byte fields, r_offset, r_info and r_addend, so the first addend
  // lies at 16 and the second at 24 + 16 = 40.
  put64(offset + 16, 0x10);
  put64(offset + 24 + 16, static_cast<uint64_t>(-8));
  std::string patched = exe + ".addends";
  write_file(patched, bytes);
  xol *abfd = xol_openr(patched.c_str(), nullptr);
  ASSERT_TRUE(abfd != nullptr && xol_check_format(abfd, xol_format_object));
  int64_t bound = xol_get_dynamic_symtab_upper_bound(abfd);
  ASSERT_GT(bound, 0);
  auto **dyn = static_cast<xol_symbol **>(std::malloc(bound));
  int64_t ndyn = xol_canonicalize_dynamic_symtab(abfd, dyn);
  xol_symbol *syn = nullptr;
  int64_t n = xol_get_synthetic_symtab(abfd, 0, nullptr, ndyn, dyn, &syn);
  ASSERT_GE(n, 2);
  // Relies on the symbols coming in relocation order: entry 0 carries the first patched addend,
  // entry 1 the second.
  std::string first = syn[0].name, second = syn[1].name;
  EXPECT_EQ(first.substr(first.find('+')), "+0x10@plt") << first;
  EXPECT_EQ(second.substr(second.find('+')), "+0xfffffffffffffff8@plt") << second;
  std::free(syn);
  std::free(dyn);
  xol_close(abfd);
}

}  // namespace
