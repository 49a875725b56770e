// Symbols: classes, the summary, the value-and-flags print, local labels,
// the output symbol table and the generic minisymbols.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "tests/core/test_vector.h"

namespace {

// Checks how symbols are classified, summarised, printed and handed out. Most tests build symbols
// and sections by hand, set the few fields the call reads and compare the result with a table; the
// last compiles real objects and compares the letters with those of llvm-nm. Sections come from a
// helper that zeroes all but the name and flags, and it stores the name pointer as given, so the
// string must outlive the section. Descriptors made without a file get their target, format and
// direction assigned directly, and are deleted rather than closed.
xol_section section_named(const char *name, uint32_t flags) {
  xol_section s{};
  s.name = name;
  s.flags = flags;
  return s;
}

// Well-known section-name prefixes decide the class before the section's
// flags; a name that differs from a prefix anywhere, or is shorter, does not.
TEST(Symbols, ClassesFromSectionNamePrefixes) {
  // Each section here has flags of zero, for which the fallback letter is 'b', so any other letter
  // can only have come from the name. For example ".rodata.cst8" gives 'r' by its prefix, while
  // ".tex" is one character short of ".text" and falls back.
  const struct {
    const char *name;
    char expected;
  } cases[] = {
      {".bss", 'b'},
      {"code", 't'},
      {".data.rel", 'd'},
      {"*DEBUG*", 'N'},
      {".debug_info", 'N'},
      {".drectve", 'i'},
      {".edata", 'e'},
      {".fini_array", 't'},
      {".idata$2", 'i'},
      {".init", 't'},
      {".pdata", 'p'},
      {".rdata", 'r'},
      {".rodata.cst8", 'r'},
      {".sbss", 's'},
      {".scommon", 'c'},
      {".sdata2", 'g'},
      {".text.hot", 't'},
      {"vars", 'd'},
      {"zerovars", 'b'},
      // No prefix: the flags (none here: no contents) give 'b'.
      {"", 'b'},
      {".", 'b'},
      {".tex", 'b'},
      {".dbss", 'b'},
      {"codf", 'b'},
      {"xvars", 'b'},
      {"*DEBUG", 'b'},
      {".Text", 'b'},
  };
  for (const auto &c : cases) {
    xol_section section = section_named(c.name, 0);
    xol_symbol symbol{};
    symbol.name = "s";
    symbol.section = &section;
    // A local symbol keeps the lower-case letter; a global one would turn 't' into 'T'. The 'N' of
    // debugging sections is a capital even here.
    symbol.flags = SYMF_LOCAL;
    EXPECT_EQ(xol_decode_symclass(&symbol), c.expected) << '"' << c.name << '"';
  }
}

TEST(Symbols, Classes) {
  xol_section text_startup = section_named(".text.startup", SECF_CODE);
  xol_section rodata = section_named(".rodata.str1.1", SECF_DATA | SECF_READONLY);
  // From here on the names mostly match no known prefix, so that the section flags alone decide
  // the letter.
  xol_section code = section_named("mycode", SECF_CODE | SECF_HAS_CONTENTS);
  xol_section debug = section_named("mydebug", SECF_HAS_CONTENTS | SECF_DEBUGGING);
  xol_section note = section_named(".comment", SECF_HAS_CONTENTS | SECF_READONLY);
  xol_section other = section_named("other", SECF_HAS_CONTENTS);
  xol_section small = section_named("tiny", SECF_SMALL_DATA);
  xol_section zero = section_named("zeros", SECF_ALLOC);
  xol_section data = section_named("mydata", SECF_DATA);
  xol_section sdata = section_named("small", SECF_DATA | SECF_SMALL_DATA);
  xol_section common = section_named("COMMON", SECF_IS_COMMON);
  // The flags lack SECF_SMALL_DATA on purpose: the 'g' expected for this section must come from
  // its name, whereas the 'G' for sdata comes from the flag.
  xol_section sdata_named = section_named(".sdata", SECF_DATA);
  // Weak symbols show the order of the checks: in the undefined section they give 'v' or 'w', in a
  // defined one 'V' or 'W', whatever letter the section would have had. A symbol neither local nor
  // global gives '?', as does a null section or one with contents but no telling flag.
  struct Case {
    xol_section *section;
    uint32_t flags;
    char expected;
  } cases[] = {
      {xol_und_section_ptr, SYMF_WEAK | SYMF_OBJECT, 'v'},
      {xol_und_section_ptr, SYMF_WEAK | SYMF_FUNCTION, 'w'},
      {xol_und_section_ptr, 0, 'U'},
      {&data, SYMF_WEAK | SYMF_OBJECT, 'V'},
      {&data, SYMF_WEAK, 'W'},
      {&text_startup, SYMF_GLOBAL, 'T'},
      {&rodata, SYMF_GLOBAL, 'R'},
      {&code, SYMF_LOCAL, 't'},
      {&debug, SYMF_LOCAL, 'N'},
      {&note, SYMF_LOCAL, 'n'},
      {&other, SYMF_GLOBAL, '?'},
      {&small, SYMF_LOCAL, 's'},
      {&zero, SYMF_GLOBAL, 'B'},
      {&data, SYMF_LOCAL, 'd'},
      {&sdata, SYMF_GLOBAL, 'G'},
      {&sdata_named, SYMF_LOCAL, 'g'},
      {&data, 0, '?'},
      {&data, SYMF_GLOBAL | SYMF_INDIRECT_FUNCTION, 'i'},
      {&data, SYMF_GLOBAL | SYMF_UNIQUE, 'u'},
      {&data, SYMF_SECONDARY | SYMF_OBJECT, 'Y'},
      {&data, SYMF_SECONDARY, 'S'},
      {xol_abs_section_ptr, SYMF_GLOBAL, 'A'},
      {xol_abs_section_ptr, SYMF_LOCAL, 'a'},
      {xol_com_section_ptr, SYMF_GLOBAL, 'C'},
      {&common, 0, 'C'},
      {xol_ind_section_ptr, SYMF_GLOBAL, 'I'},
      {nullptr, SYMF_GLOBAL, '?'},
  };
  for (const Case &c : cases) {
    xol_symbol symbol{};
    symbol.name = "s";
    symbol.section = c.section;
    symbol.flags = c.flags;
    // The failure message has to allow for the row without a section.
    EXPECT_EQ(xol_decode_symclass(&symbol), c.expected)
        << (c.section ? c.section->name : "(none)") << " flags " << std::hex << c.flags;
  }
  EXPECT_TRUE(xol_is_undefined_symclass('U'));
  EXPECT_TRUE(xol_is_undefined_symclass('w'));
  EXPECT_TRUE(xol_is_undefined_symclass('v'));
  // Case carries the meaning here: 'V' is a weak object that has a definition, 'v' one that has
  // none.
  EXPECT_FALSE(xol_is_undefined_symclass('V'));
}

TEST(Symbols, SummaryAndPrint) {
  xol_section text = section_named(".text", SECF_CODE);
  // The summary adds the section's address to the symbol's value: 0x1000 + 0x20 = 0x1020.
  text.vma = 0x1000;
  xol_symbol symbol{};
  symbol.name = "main";
  symbol.value = 0x20;
  symbol.section = &text;
  symbol.flags = SYMF_GLOBAL | SYMF_FUNCTION;
  xol_symbol_summary summary{};
  xol_symbol_info(&symbol, &summary);
  EXPECT_EQ(summary.symbol_class, 'T');
  EXPECT_EQ(summary.value, 0x1020u);
  EXPECT_STREQ(summary.name, "main");
  xol_symbol undefined = symbol;
  // The copy still holds 0x20, yet an undefined symbol must be reported with value 0.
  undefined.section = xol_und_section_ptr;
  xol_symbol_info(&undefined, &summary);
  EXPECT_EQ(summary.value, 0u);

  // No file stands behind this descriptor, so it is released with _xol_delete_xol and not
  // xol_close.
  xol *abfd = _xol_new_xol();
  ASSERT_NE(abfd, nullptr);
  abfd->target = &xol_elf64_x86_64_vec;
  // After a blank come seven fixed columns: scope, weak, constructor, warning, indirect, debugging
  // or dynamic, and kind. A flag that is not set leaves its column blank, so positions do not
  // shift. Local and global together print '!' in the scope column.
  struct Case {
    uint32_t flags;
    const char *columns;
  } cases[] = {
      {SYMF_GLOBAL | SYMF_FUNCTION, " g     F"},
      {SYMF_LOCAL | SYMF_OBJECT, " l     O"},
      {SYMF_LOCAL | SYMF_GLOBAL, " !      "},
      {SYMF_WEAK | SYMF_CONSTRUCTOR | SYMF_WARNING | SYMF_INDIRECT | SYMF_DEBUGGING | SYMF_FILE,
       "  wCWIdf"},
      {SYMF_UNIQUE | SYMF_INDIRECT_FUNCTION | SYMF_DYNAMIC, " u   iD "},
      {SYMF_SECONDARY, " s      "},
  };
  for (const Case &c : cases) {
    symbol.flags = c.flags;
    char *text_out = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text_out, &length);
    xol_print_symbol_vandf(abfd, stream, &symbol);
    // The memory stream sets the pointer and length only on a flush or close, so the text may be
    // read only after this. The buffer it allocated is freed below.
    std::fclose(stream);
    // Sixteen digits of section address plus value come first, then the columns.
    EXPECT_EQ(std::string(text_out), std::string("0000000000001020") + c.columns);
    std::free(text_out);
  }
  // A 32-bit target prints eight digits of the low half.
  abfd->target = &xol_elf32_i386_vec;
  char buffer[20];
  // Only bit 32 is set, so the low half is all zeros; any other digit would mean that the upper
  // half had leaked into the output.
  xol_sprintf_vma(abfd, buffer, 0x100000000u);
  EXPECT_STREQ(buffer, "00000000");
  // The width follows the target at the time of the call, so the same descriptor now prints
  // sixteen digits.
  abfd->target = &xol_elf64_x86_64_vec;
  xol_sprintf_vma(abfd, buffer, 0x100000000u);
  EXPECT_STREQ(buffer, "0000000100000000");
  _xol_delete_xol(abfd);
}

TEST(Symbols, LocalLabels) {
  xol *abfd = _xol_new_xol();
  ASSERT_NE(abfd, nullptr);
  abfd->target = &xol_test::test_vector;
  // The prefix of a local label depends on the target's leading character: ".L" for the test
  // vector, a bare "L" where names begin with '_'. Each form is refused on the other target.
  EXPECT_TRUE(xol_generic_is_local_label_name(abfd, ".L1"));
  EXPECT_FALSE(xol_generic_is_local_label_name(abfd, "L1"));
  abfd->target = &i386pei_vec;  // a leading '_' target
  EXPECT_TRUE(xol_generic_is_local_label_name(abfd, "L1"));
  EXPECT_FALSE(xol_generic_is_local_label_name(abfd, ".L1"));
  abfd->target = &xol_test::test_vector;
  xol_symbol symbol{};
  symbol.name = ".Ltmp";
  symbol.flags = SYMF_LOCAL;
  EXPECT_TRUE(xol_is_local_label(abfd, &symbol));
  // Any one of these flags rules a symbol out, even though its name is still .Ltmp and SYMF_LOCAL
  // is also set.
  for (uint32_t flag : {SYMF_GLOBAL, SYMF_WEAK, SYMF_SECTION_SYM, SYMF_FILE}) {
    symbol.flags = SYMF_LOCAL | flag;
    EXPECT_FALSE(xol_is_local_label(abfd, &symbol)) << flag;
  }
  symbol.flags = SYMF_LOCAL;
  // A symbol without a name is answered with false; the name must not be read first.
  symbol.name = nullptr;
  EXPECT_FALSE(xol_is_local_label(abfd, &symbol));
  _xol_delete_xol(abfd);
}

// A target whose symbol table is two symbols made here.
xol_symbol table_symbols[2];
// The bound is in bytes and counts the closing null: two symbols need three pointers.
int64_t table_bound(xol *) { return 3 * sizeof(xol_symbol *); }
// Writes three slots but returns 2, since the null terminator is not counted; the caller's array
// must therefore be as large as table_bound says.
int64_t table_fill(xol *, xol_symbol **out) {
  out[0] = &table_symbols[0];
  out[1] = &table_symbols[1];
  out[2] = nullptr;
  return 2;
}
// Stands for a dynamic symbol table that cannot be read, with an error that differs from the one
// the minisymbol reader is expected to report.
int64_t failing_bound(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}

TEST(Symbols, SymtabAndMinisymbols) {
  static const xol_target with_table = [] {
    xol_target t = xol_test::make_test_vector("elf64-table");
    // The plain and the dynamic bound hooks behave differently, so the result shows which table
    // the reader's bool argument chose.
    t.get_symtab_upper_bound = table_bound;
    t.canonicalize_symtab = table_fill;
    t.get_dynamic_symtab_upper_bound = failing_bound;
    t.read_minisymbols = _xol_generic_read_minisymbols;
    t.minisymbol_to_symbol = _xol_generic_minisymbol_to_symbol;
    return t;
  }();
  xol *abfd = _xol_new_xol();
  ASSERT_NE(abfd, nullptr);
  abfd->target = &with_table;
  void *minis = nullptr;
  unsigned int size = 0;
  // The generic reader asks for the bound, fills an array through canonicalize_symtab and returns
  // the count with the array.
  ASSERT_EQ(xol_read_minisymbols(abfd, false, &minis, &size), 2);
  // A generic minisymbol is simply a symbol pointer, which fixes the element size.
  EXPECT_EQ(size, sizeof(xol_symbol *));
  auto *array = static_cast<xol_symbol **>(minis);
  // The converter is given the address of the element, not the symbol, and returns the pointer
  // stored there.
  EXPECT_EQ(xol_minisymbol_to_symbol(abfd, false, &array[1], nullptr), &table_symbols[1]);
  // Only the array belongs to the caller; the symbols it points to are the static ones above.
  std::free(minis);
  EXPECT_EQ(xol_read_minisymbols(abfd, true, &minis, &size), -1);
  // The hook set xol_error_invalid_operation, but the reader replaces it with its own error.
  EXPECT_EQ(xol_get_error(), xol_error_no_symbols);

  xol_symbol *made = xol_make_empty_symbol(abfd);
  // test_vector's make_empty_symbol is the generic one.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->owner, abfd);
  EXPECT_EQ(made->flags, 0u);

  xol_symbol *symbols[1] = {made};
  // Setting an output table is refused on a descriptor that is being read; only the direction
  // changes before the same call succeeds.
  abfd->direction = xol_direction_read;
  abfd->format = xol_format_object;
  EXPECT_FALSE(xol_set_symtab(abfd, symbols, 1));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  abfd->direction = xol_direction_write;
  EXPECT_TRUE(xol_set_symtab(abfd, symbols, 1));
  // The descriptor keeps the caller's array itself, not a copy, so the array must live as long as
  // it is in use. Here it is local, and the pointer is cleared before the descriptor is deleted.
  EXPECT_EQ(abfd->symbols, symbols);
  EXPECT_EQ(abfd->symbol_count, 1u);
  abfd->symbols = nullptr;
  _xol_delete_xol(abfd);
}

}  // namespace

namespace {

// The classes of the symbols of clang objects for the three x86 ELF
// targets agree with llvm-nm's letters.
TEST(SymbolsOfRealFiles, ClassesAgreeWithLlvmNm) {
  // The declarations cover defined, undefined, weak, common, constant and indirect-function
  // symbols, both local and global. The absolute and unique symbols are written in assembly, and
  // global_fn refers to the undefined names so that they enter the symbol table.
  const char *source =
      "int global_data = 1;\n"
      "static int local_data = 2;\n"
      "int bss_var;\n"
      "static int local_bss;\n"
      "const int ro_data = 3;\n"
      "__attribute__((common)) int common_var;\n"
      "__attribute__((weak)) int weak_data = 4;\n"
      "__attribute__((weak)) void weak_fn(void) {}\n"
      "extern int undef_var;\n"
      "extern void undef_fn(void);\n"
      "__attribute__((weak)) extern int weak_undef_var;\n"
      "__attribute__((weak)) void weak_undef_fn(void);\n"
      "static void local_fn(void) {}\n"
      "static void *resolver(void) { return 0; }\n"
      "void ifunc_fn(void) __attribute__((ifunc(\"resolver\")));\n"
      "__asm__(\".globl abs_sym\\n.set abs_sym, 0x1234\\n\"\n"
      "        \".data\\n.globl uniq\\n.type uniq, @gnu_unique_object\\nuniq: .long 1\\n\");\n"
      "int global_fn(void) {\n"
      "  local_fn(); undef_fn(); weak_undef_fn();\n"
      "  return undef_var + local_data + local_bss + (int)(long)&weak_undef_var;\n"
      "}\n";
  // The third target is x86-64 code in a 32-bit ELF file, so word size and machine vary
  // separately.
  for (const char *triple : {"x86_64-linux-gnu", "i386-linux-gnu", "x86_64-linux-gnux32"}) {
    SCOPED_TRACE(triple);
    std::string obj = xol_test::compile(source, std::string("classes-") + triple + ".o",
                                        std::string("--target=") + triple);
    ASSERT_FALSE(obj.empty());
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    // The file was opened without naming a target, so it has to be recognised before its symbol
    // table can be asked for.
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    ASSERT_GT(bound, 0);
    // The bound is in bytes, so it is divided by the pointer size; one spare slot is added.
    std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
    int64_t count = xol_canonicalize_symtab(abfd, symbols.data());
    ASSERT_GE(count, 0);

    std::map<std::string, char> nm;
    std::istringstream lines(xol_test::run_output("llvm-nm " + obj));
    std::string line;
    while (std::getline(lines, line)) {
      // "<address> T name" or "<blanks> U name"; the address has 8 or 16
      // digits.
      size_t blank = line.rfind(' ');
      // In "0000000000000000 T global_fn" the last blank is at 18, the letter at 17 and another
      // blank at 16. Lines without that shape are skipped, and the test for less than 2 keeps the
      // index from going below zero.
      if (blank == std::string::npos || blank < 2 || line[blank - 2] != ' ') continue;
      nm[line.substr(blank + 1)] = line[blank - 1];
    }
    // Without this, empty output from llvm-nm would leave nothing to compare and still pass.
    ASSERT_GT(nm.size(), 10u);
    int compared = 0;
    for (int64_t i = 0; i < count; i++) {
      const xol_symbol *s = symbols[static_cast<size_t>(i)];
      // Symbols that llvm-nm does not list are passed over. Testing with count first also matters
      // because nm[...] would insert a missing name and change the size compared at the end.
      if (s->name == nullptr || nm.count(s->name) == 0) continue;
      EXPECT_EQ(static_cast<char>(xol_decode_symclass(s)), nm[s->name]) << s->name;
      compared++;
    }
    // Skipping must not hide a loss: every name llvm-nm printed has to have been met in the
    // library's table.
    EXPECT_EQ(compared, static_cast<int>(nm.size()));
    EXPECT_TRUE(xol_close(abfd));
  }
}

}  // namespace
