// Symbol tables with auxiliary entries: clang objects wrapped into the
// image form (see pe_test::wrap_object) read against llvm-readobj
// --symbols on the original object: names, values, sections, classes,
// section definitions with their COMDAT selections, weak externals, long
// file names over several aux entries; the COMDAT symbol of each COMDAT
// section; storage-class flags.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Each declaration aims at one kind of symbol: an inline function for a COMDAT section, a weak
// definition, an undefined reference and a static variable. The calls and reads matter, because
// clang does not emit an unused inline function or an unused extern.
const char kSource[] =
    "inline int twice(int x) { return 2 * x; }\n"
    "int use(int y) { return twice(y); }\n"
    "__attribute__((weak)) int weakfn(void) { return 1; }\n"
    "extern int undefined_thing;\n"
    "int common_thing;\n"
    "static int s_local = 5;\n"
    "int uses_undef(void) { return undefined_thing + s_local + weakfn(); }\n";

// The name has 65 characters, so at 18 bytes an entry it fills four aux entries.
const char kFileAsm[] =
    ".file \"a_very_long_source_file_name_that_runs_over_several_aux_entries.c\"\n"
    ".text\n.globl f\nf: ret\n";

// When assembly is set the source is kFileAsm and flags is not used.
struct ObjectCase {
  const char *target;
  const char *flags;
  bool assembly;
};
// Covers both machines under both the MSVC and the MinGW conventions, which differ in how they
// name COMDAT sections.
constexpr ObjectCase kObjects[] = {
    {"x86_64-pc-windows-msvc", "-ffunction-sections", false},
    {"i686-pc-windows-msvc", "-ffunction-sections", false},
    {"x86_64-w64-mingw32", "-ffunction-sections -fcommon", false},
    {"i686-w64-mingw32", "-fcommon", false},
    {"x86_64-pc-windows-msvc", "", true},
};

// "Name (N)" or "IMAGE_SYM_UNDEFINED (0)": N.
long paren_number(const std::string &v) {
  // The last parenthesis is used, so ".text (1)" gives 1 even if the name has parentheses of its
  // own. A negative number keeps its sign, and text without a parenthesis gives 0.
  size_t p = v.rfind('(');
  return p == std::string::npos ? 0 : std::strtol(v.c_str() + p + 1, nullptr, 0);
}

// Adds no state of its own; it exists to carry the parameter.
class WrappedObjects : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(WrappedObjects, SymbolsMatchReadobj) {
  const ObjectCase &c = GetParam();
  // Two cases share one target, so the suffix keeps the assembled one from overwriting the other's
  // files.
  std::string tag = std::string(c.target) + (c.assembly ? "-asm" : "");
  std::string obj =
      c.assembly ? xol_test::compile(kFileAsm, "w-" + tag + ".obj",
                                     std::string("--target=") + c.target, "assembler")
                 : xol_test::compile(kSource, "w-" + tag + ".obj",
                                     std::string("--target=") + c.target + " " + c.flags, "c++");
  ASSERT_FALSE(obj.empty());
  pe_test::Block ro = pe_test::readobj(obj, "--symbols --sections");
  std::string wrapped = xol_test::temp_path("w-" + tag + ".exe");
  xol_test::write_file(wrapped, pe_test::wrap_object(xol_test::read_file(obj)));
  xol *abfd = xol_openr(wrapped.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
  std::vector<xol_symbol *> symbols(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
  int64_t count = xol_canonicalize_symtab(abfd, symbols.data());
  // These pointers refer into ro, which has to stay alive until the end of the test.
  std::vector<const pe_test::Block *> want = ro.child("Symbols")->all("Symbol");
  // The loop pairs the two lists by index, so a difference in length has to stop the test here.
  // Aux entries are not symbols and add nothing to either count.
  ASSERT_EQ(count, static_cast<int64_t>(want.size()));

  for (int64_t i = 0; i < count; i++) {
    const pe_test::Block &w = *want[i];
    xol_symbol *sym = symbols[i];
    SCOPED_TRACE(w.get("Name"));
    coff_internal_syment se;
    ASSERT_TRUE(xol_coff_get_syment(abfd, sym, &se));
    // A file symbol is named by its file name.
    const pe_test::Block *file = w.child("AuxFileRecord");
    EXPECT_EQ(sym->name, file != nullptr ? file->get("FileName") : w.get("Name"));
    EXPECT_EQ(se.value, w.number("Value"));
    EXPECT_EQ(se.section_number, paren_number(w.get("Section")));
    EXPECT_EQ(se.storage_class, w.number("StorageClass"));
    EXPECT_EQ(se.aux_count, w.number("AuxSymbolCount"));
    // Flags by class.
    switch (se.storage_class) {
      case 2:
        // External symbols fall into three groups: a positive section number means defined,
        // section 0 with a non-zero value means common with the value as its size, and section 0
        // with value 0 means undefined.
        if (se.section_number > 0)
          EXPECT_NE(sym->flags & SYMF_GLOBAL, 0u);
        else if (se.value != 0)
          EXPECT_TRUE(xol_is_com_section(sym->section));
        else
          EXPECT_TRUE(xol_is_und_section(sym->section));
        break;
      case 3: EXPECT_NE(sym->flags & (SYMF_LOCAL | SYMF_DEBUGGING), 0u); break;
      case 105: EXPECT_NE(sym->flags & SYMF_WEAK, 0u); break;
      case 103: EXPECT_EQ(sym->flags, SYMF_DEBUGGING); break;
    }
    if (const pe_test::Block *sd = w.child("AuxSectionDef")) {
      coff_internal_auxent aux;
      ASSERT_TRUE(xol_coff_get_auxent(abfd, sym, 0, &aux));
      EXPECT_EQ(aux.section.length, sd->number("Length"));
      EXPECT_EQ(aux.section.checksum, sd->number("Checksum"));
      EXPECT_EQ(aux.section.associated_section, sd->number("Number"));
      EXPECT_EQ(aux.section.comdat_selection, sd->number("Selection"));
    }
    if (const pe_test::Block *we = w.child("AuxWeakExternal")) {
      coff_internal_auxent aux;
      ASSERT_TRUE(xol_coff_get_auxent(abfd, sym, 0, &aux));
      // The tag index is compared with the number that llvm-readobj prints after the linked
      // symbol's name.
      EXPECT_EQ(static_cast<long>(aux.sym.tag_index), paren_number(we->get("Linked")));
    }
    coff_internal_auxent past;
    // Valid aux indexes run from 0 to aux_count - 1. A symbol with one aux entry fails at index 1,
    // and a symbol with none already fails at 0.
    EXPECT_FALSE(xol_coff_get_auxent(abfd, sym, se.aux_count, &past));
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  }

  // The COMDAT symbol of each COMDAT section follows its section symbol.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    // The section's native flags are kept in the backend's own data, which is reached through
    // format_data.
    auto *cs = static_cast<coff_section_data *>(s->format_data);
    uint64_t ch = cs->pe_data->pe_flags;
    coff_comdat_info *info = xol_coff_get_comdat_section(abfd, s);
    // Bit 0x1000 in the PE section flags marks a COMDAT section. Others must give no COMDAT
    // information at all.
    if ((ch & 0x1000) == 0) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    SCOPED_TRACE(s->name);
    const char *expected = nullptr;
    uint64_t selection = 0;
    int seen = 0;
    for (const pe_test::Block *w : want) {
      // A symbol's section number is the section's target_index, which ties the library's sections
      // to the symbols llvm-readobj lists.
      if (paren_number(w->get("Section")) != s->target_index) continue;
      // The first symbol of a section is its section symbol, and its aux record holds the
      // selection. It is then skipped as a candidate for the COMDAT symbol.
      if (seen == 0) selection = w->child("AuxSectionDef")->number("Selection");
      if (seen++ == 0) continue;
      // With a "$" in the section name the symbol is the one named by the
      // text after it (i386 names after their leading underscore);
      // otherwise the next symbol.
      const std::string &name = w->fields.at("Name");
      const char *dollar = std::strchr(s->name, '$');
      bool i386 = c.target[0] == 'i';
      // On i386 the symbol "_foo" is compared as "foo" with what follows the "$" in ".text$foo".
      // The test for an empty name comes first because substr(1) throws on an empty string.
      if (dollar != nullptr && (name.empty() || name.substr(i386 ? 1 : 0) != dollar + 1)) continue;
      // The pointer stays valid after the loop because name refers to a string stored in ro.
      expected = name.c_str();
      break;
    }
    // When no symbol qualifies, the library must find none either, although the section is marked
    // COMDAT.
    if (expected == nullptr) {
      EXPECT_EQ(info, nullptr);
    } else {
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info->name, expected);
      // %A names the section with its COMDAT symbol.
      xol_test::StderrCapture capture;
      _xol_error_handler("%A", s);
      EXPECT_NE(capture.finish().find(std::string(s->name) + "[" + expected + "]"),
                std::string::npos);
    }
    // No-duplicates and associative sections are not link-once.
    EXPECT_EQ((s->flags & SECF_LINK_ONCE) != 0, selection != 1 && selection != 5);
    // SECF_DUPLICATES is a mask over a field with several values, so the masked result is compared
    // for equality and not just for being non-zero.
    if (selection == 3) EXPECT_EQ(s->flags & SECF_DUPLICATES, SECF_LINK_DUPLICATES_SAME_SIZE);
  }
  EXPECT_TRUE(xol_close(abfd));
}

INSTANTIATE_TEST_SUITE_P(Clang, WrappedObjects, ::testing::ValuesIn(kObjects),
                         [](const auto &info) {
                           std::string n = info.param.target;
                           // Test names may hold only letters, digits and underscores, so the
                           // dashes of the target triple are replaced.
                           for (char &ch : n)
                             if (ch == '-') ch = '_';
                           // Names must also be unique within the suite; the suffix separates the
                           // two cases that share a target.
                           return n + (info.param.assembly ? "_asm" : "");
                         });

}  // namespace

#include "coff/coff-internal.h"

namespace {

// A wrapped object's symbols renumbered and written, spliced into a copy
// of the original object in place of its table, read back by
// llvm-readobj.
TEST(CoffWrite, RenumberedSymbolsReadBack) {
  struct Case {
    const char *source;
    const char *language;
    const char *flags;
  };
  const Case cases[] = {
      {kSource, "c++", "--target=x86_64-w64-mingw32 -ffunction-sections -fcommon"},
      {kSource, "c++", "--target=i686-pc-windows-msvc"},
      {kFileAsm, "assembler", "--target=x86_64-pc-windows-msvc"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // The counter gives each case its own set of files.
    std::string tag = "rw" + std::to_string(n++);
    std::string obj = xol_test::compile(c.source, tag + ".obj", c.flags, c.language);
    ASSERT_FALSE(obj.empty());
    std::string original = xol_test::read_file(obj);
    std::string wrapped = xol_test::temp_path(tag + ".exe");
    xol_test::write_file(wrapped, pe_test::wrap_object(original));
    xol *in = xol_openr(wrapped.c_str(), nullptr);
    ASSERT_TRUE(xol_check_format(in, xol_format_object));
    std::vector<xol_symbol *> symbols(xol_get_symtab_upper_bound(in) / sizeof(xol_symbol *));
    int64_t count = xol_canonicalize_symtab(in, symbols.data());
    ASSERT_GT(count, 0);

    std::string table_path = xol_test::temp_path(tag + ".symtab");
    // The output uses the input's target, so the entries are written in the format they were read
    // in.
    xol *out = xol_openw(table_path.c_str(), in->target->name);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(xol_set_format(out, xol_format_object));
    // The output borrows the input's symbols instead of copying them, so both the vector and the
    // input descriptor have to stay alive while it is written.
    out->symbols = symbols.data();
    out->symbol_count = static_cast<uint32_t>(count);
    int first_undef = -1;
    ASSERT_TRUE(coff_renumber_symbols(out, &first_undef));
    // Renumbering puts the undefined symbols last, and first_undef is the index where they begin.
    // With ten symbols and first_undef at 7, exactly 7, 8 and 9 are undefined.
    for (int64_t i = 0; i < count; i++)
      EXPECT_EQ(xol_is_und_section(out->symbols[i]->section), i >= first_undef) << i;
    // Mangling follows renumbering and comes before writing, so the positions are settled by the
    // time the entries go out.
    coff_mangle_symbols(out);
    ASSERT_TRUE(coff_write_symbols(out));
    // Taken before the close, while the backend data still exists. This counts table entries with
    // their aux records, so it can be larger than count.
    uint64_t entries = static_cast<coff_file_data *>(out->format_data)->entry_count;
    ASSERT_TRUE(xol_close_all_done(out));

    // The original object with the written table in place of its own.
    pe_test::Layout l{};
    // Offset 8 of a COFF object's header holds the position of the symbol table, and offset 12
    // holds the number of entries.
    uint32_t symtab = pe_test::get32(original, 8);
    // Everything from the old table on is dropped, including the old string table, so the written
    // file has to supply the strings for long names as well.
    std::string spliced = original.substr(0, symtab) + xol_test::read_file(table_path);
    pe_test::put32(spliced, 12, static_cast<uint32_t>(entries));
    (void)l;
    std::string spliced_path = xol_test::temp_path(tag + "-spliced.obj");
    xol_test::write_file(spliced_path, spliced);
    // Turns each symbol into one line of text. A multiset is used because renumbering changes the
    // order, and equal rows still have to match in number.
    auto rows = [](const pe_test::Block &b) {
      std::multiset<std::string> out;
      for (const pe_test::Block *s : b.child("Symbols")->all("Symbol")) {
        // Sections by number: the headers' "/N" names point into the
        // original string table.
        std::string row = s->get("Name") + " " + s->get("Value") + " " +
                          std::to_string(paren_number(s->get("Section"))) + " " +
                          s->get("StorageClass") + " " + s->get("AuxSymbolCount");
        if (const pe_test::Block *sd = s->child("AuxSectionDef"))
          row += " " + sd->get("Length") + " " + sd->get("Checksum") + " " + sd->get("Number") +
                 " " + sd->get("Selection");
        // A file name longer than an aux entry is written to the string
        // table, which llvm-readobj does not follow: checked below.
        if (const pe_test::Block *w = s->child("AuxWeakExternal")) {
          std::string linked = w->get("Linked");
          // "name (12)" is cut to "name": renumbering may move the linked symbol, so its index can
          // differ while its name must not.
          row += " " + linked.substr(0, linked.rfind(" ("));
        }
        out.insert(row);
      }
      return out;
    };
    EXPECT_EQ(rows(pe_test::readobj(spliced_path, "--symbols")),
              rows(pe_test::readobj(obj, "--symbols")));
    // Read back by the library, every name is the original's.
    std::string back = xol_test::temp_path(tag + "-back.exe");
    // The spliced object is wrapped again because the library reads the image form.
    xol_test::write_file(back, pe_test::wrap_object(spliced));
    xol *again = xol_openr(back.c_str(), nullptr);
    ASSERT_TRUE(xol_check_format(again, xol_format_object));
    std::vector<xol_symbol *> back_symbols(xol_get_symtab_upper_bound(again) /
                                           sizeof(xol_symbol *));
    ASSERT_EQ(xol_canonicalize_symtab(again, back_symbols.data()), count);
    // The order differs after renumbering and several symbols can share a name, so the names are
    // compared as multisets.
    std::multiset<std::string> names_in, names_back;
    for (int64_t i = 0; i < count; i++) {
      names_in.insert(symbols[i]->name);
      names_back.insert(back_symbols[i]->name);
    }
    EXPECT_EQ(names_back, names_in);
    xol_close(again);
    // The input is closed last, since the names compared above come from its symbols.
    xol_close(in);
  }
}

}  // namespace
