// Import Library Format members: import libraries made by llvm-dlltool
// for both machines, their members and symbols against llvm-ar and
// llvm-readobj, the built objects' bytes and relocations, and edited
// records.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/xol.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Checks that short import records are turned into full objects, with sections, symbols and
// relocations. One test builds a library per machine from this export list, walks its members, and
// compares what each yields with the LLVM tools' listings and with expected bytes. The other
// hand-builds single records, some malformed, and checks acceptance and the diagnostic printed.
// Both reduce an accepted object to a Member through summarise, so the checks work on plain
// strings. The four exports stand in the order that the first test indexes its members by: code by
// name, data, ordinal only, decorated name.
const char kDef[] =
    "LIBRARY user32.dll\n"
    "EXPORTS\n"
    "foo\n"
    "bar DATA\n"
    "baz @5 NONAME\n"
    "qux@8\n";

// TAG must differ between calls, since it alone separates the file names. A failed tool run is
// recorded but does not stop the caller, which still gets the path.
std::string make_library(const std::string &machine, const std::string &tag,
                         const std::string &options = "") {
  std::string def = xol_test::temp_path("ilf-" + tag + ".def");
  xol_test::write_file(def, kDef);
  std::string lib = xol_test::temp_path("ilf-" + tag + ".lib");
  int status = 0;
  std::string out = xol_test::run_output(
      "llvm-dlltool -m " + machine + " -d '" + def + "' -l '" + lib + "' " + options + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return lib;
}

std::string bytes_of(xol *abfd, xol_section *s) {
  std::string b(s->size, '\0');
  EXPECT_TRUE(xol_get_section_contents(abfd, s, b.data(), 0, s->size));
  return b;
}

// One recognised member, summarised.
struct Member {
  // Names whose symbols lack SYMF_LOCAL.
  std::set<std::string> symbols;  // not the section symbols
  // Filled for each section, even one without relocations, so a missing key means that the object
  // has no such section.
  std::map<std::string, std::string> contents;
  // section -> "offset type symbol" of each relocation
  std::map<std::string, std::vector<std::string>> relocs;
};

Member summarise(xol *m) {
  Member out;
  // The bound is in bytes, so it is divided by the pointer size to get the slot count.
  std::vector<xol_symbol *> syms(xol_get_symtab_upper_bound(m) / sizeof(xol_symbol *));
  int64_t n = xol_canonicalize_symtab(m, syms.data());
  EXPECT_GT(n, 0);
  for (int64_t i = 0; i < n; i++)
    if ((syms[i]->flags & SYMF_LOCAL) == 0) out.symbols.insert(syms[i]->name);
  for (xol_section *s = m->sections; s != nullptr; s = s->next) {
    out.contents[s->name] = bytes_of(m, s);
    std::vector<xol_reloc *> rel(xol_get_reloc_upper_bound(m, s) / sizeof(xol_reloc *));
    // The relocations are resolved against syms, so the symbol table has to be read first. A
    // section without relocations never gets a key in relocs, which the ordinal check relies on.
    int64_t k = xol_canonicalize_reloc(m, s, rel.data(), syms.data());
    for (int64_t i = 0; i < k; i++)
      out.relocs[s->name].push_back(std::to_string(rel[i]->offset) + " " +
                                    std::to_string(rel[i]->howto->type) + " " +
                                    (*rel[i]->symbol)->name);
  }
  return out;
}

// "Symbol: NAME" lines of llvm-readobj for each import member, in order.
std::vector<std::set<std::string>> readobj_import_symbols(const std::string &lib) {
  std::istringstream in(xol_test::run_output("llvm-readobj '" + lib + "'"));
  std::vector<std::set<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    // Each import member opens a new set; symbol lines before the first one are dropped.
    if (line == "Format: COFF-import-file") out.emplace_back();
    // Matching at position 0 skips indented lines; 8 is the length of "Symbol: ".
    if (line.rfind("Symbol: ", 0) == 0 && !out.empty()) out.back().insert(line.substr(8));
  }
  return out;
}

TEST(PeIlf, DlltoolLibraries) {
  struct Case {
    const char *machine, *tag, *options, *prefix;
    bool x86_64;
  };
  // The i386 names carry a leading underscore, and -k changes how the decorated export is
  // recorded.
  const Case cases[] = {{"i386:x86-64", "64", "", "", true}, {"i386", "32", "-k", "_", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    std::string lib = make_library(c.machine, c.tag, c.options);
    std::string listed = xol_test::run_output("llvm-ar t '" + lib + "'");
    std::vector<std::set<std::string>> want = readobj_import_symbols(lib);
    // One set per export in kDef. This has to stop the test, as want[i] is indexed below.
    ASSERT_EQ(want.size(), 4u);

    xol *ar = xol_openr(lib.c_str(), c.x86_64 ? "pei-x86-64" : "pei-i386");
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(xol_check_format(ar, xol_format_archive));
    std::string names;
    std::vector<Member> members;
    for (xol *m = xol_openr_next_archived_file(ar, nullptr); m != nullptr;
         m = xol_openr_next_archived_file(ar, m)) {
      // Recorded before the format check, so that rejected members also count in the comparison
      // with llvm-ar's list.
      names += std::string(m->filename) + "\n";
      // The first members are plain COFF objects, which these targets do
      // not read.
      if (xol_check_format(m, xol_format_object)) {
        EXPECT_STREQ(m->target->name, c.x86_64 ? "pei-x86-64" : "pei-i386");
        members.push_back(summarise(m));
      }
    }
    EXPECT_EQ(names, listed);
    // With the counts equal and both lists in archive order, members[i] pairs with want[i].
    ASSERT_EQ(members.size(), 4u);

    const std::string p = c.prefix;
    const std::string descriptor = "__IMPORT_DESCRIPTOR_user32";
    for (size_t i = 0; i < 4; i++) {
      std::set<std::string> expect = want[i];
      // The record itself does not list this symbol; the built object adds it, named after the DLL
      // without ".dll".
      expect.insert(descriptor);
      EXPECT_EQ(members[i].symbols, expect) << i;
    }
    // The length is explicit because the bytes include zeros. The four zero bytes at offset 2 are
    // the field that text_reloc applies to.
    const std::string stub("\xff\x25\0\0\0\0\x90\x90", 8);
    // Written as summarise formats it: offset, type number, symbol. Type numbers differ between
    // the machines.
    const std::string text_reloc = c.x86_64 ? "2 4 __imp_foo" : "2 6 __imp__foo";
    const std::string rva = c.x86_64 ? "0 3 .idata$6" : "0 7 .idata$6";
    // Width in bytes of one lookup or address table entry.
    size_t entry = c.x86_64 ? 8 : 4;

    // foo: code by name.
    const Member &foo = members[0];
    EXPECT_EQ(foo.contents.at(".text"), stub);
    EXPECT_EQ(foo.relocs.at(".text"), std::vector<std::string>{text_reloc});
    EXPECT_EQ(foo.relocs.at(".idata$4"), std::vector<std::string>{rva});
    EXPECT_EQ(foo.relocs.at(".idata$5"), std::vector<std::string>{rva});
    EXPECT_EQ(foo.contents.at(".idata$4"), std::string(entry, '\0'));
    std::string hint = foo.contents.at(".idata$6");
    // The size follows the prefixed symbol, not the stored text: 0 + 3 + 4 = 7 for x86-64 and 1 +
    // 3 + 4 = 8 for i386.
    EXPECT_EQ(hint.size(), p.size() + 3 + 4);
    // The name starts after the two-byte hint and ends at its NUL; on i386 the underscore is gone.
    EXPECT_EQ(std::string(hint.c_str() + 2), "foo");

    // bar: data, no stub; it still defines its address entry.
    const Member &bar = members[1];
    EXPECT_EQ(bar.contents.count(".text"), 0u);
    EXPECT_EQ(bar.symbols.count("__imp_" + p + "bar"), 1u);

    // baz: by ordinal 5, no hint/name entry.
    const Member &baz = members[2];
    EXPECT_EQ(baz.contents.count(".idata$6"), 0u);
    std::string ordinal =
        c.x86_64 ? std::string("\x05\0\0\0\0\0\0\x80", 8) : std::string("\x05\0\0\x80", 4);
    // The ordinal is stored little-endian with the entry's top bit set, 0x80000005 on i386. It is
    // a plain number and not an address, hence no relocation.
    EXPECT_EQ(baz.contents.at(".idata$4"), ordinal);
    EXPECT_EQ(baz.contents.at(".idata$5"), ordinal);
    EXPECT_EQ(baz.relocs.count(".idata$4"), 0u);

    // qux@8: with -k (name type 3) the hint/name entry holds the
    // undecorated name, else the name as it stands.
    EXPECT_EQ(std::string(members[3].contents.at(".idata$6").c_str() + 2),
              c.x86_64 ? "qux@8" : "qux");
    xol_close(ar);
  }
}

// A record as llvm-dlltool writes it, for editing.
std::string record(uint16_t machine, uint16_t ordinal, uint16_t types, const std::string &names) {
  // The fixed header is 20 bytes; fields not set here stay zero.
  std::string r(20, '\0');
  pe_test::put16(r, 2, 0xffff);
  pe_test::put16(r, 6, machine);
  // Counts the bytes after the header, terminators included: 18 for "_foo@8" and "user32.dll".
  pe_test::put32(r, 12, static_cast<uint32_t>(names.size()));
  pe_test::put16(r, 16, ordinal);
  // The low two bits are the import type and the next three the name type: 0xc gives 0 and 3, 4
  // gives 0 and 1, 6 gives 2 and 1, 0x14 gives 0 and 5.
  pe_test::put16(r, 18, types);
  return r + names;
}

TEST(PeIlf, EditedRecords) {
  const std::string names("_foo@8\0user32.dll\0", 18);
  struct Case {
    const char *what;
    std::string bytes;
    const char *target;
    bool recognised;
    const char *message;
  };
  std::string huge = record(0x14c, 0, 4, names);
  // The size field now claims far more than the 18 bytes that follow.
  pe_test::put32(huge, 12, 0xfffffff0);
  std::string unterminated = record(0x14c, 0, 4, "_foo");
  // The symbol name is terminated but no DLL name follows it.
  std::string one_name = record(0x14c, 0, 4, std::string("_foo\0", 5));
  const Case cases[] = {
      {"undecorated", record(0x14c, 3, 0xc, names), "pei-i386", true, ""},
      {"nodot", record(0x14c, 3, 4, std::string("_foo\0user32\0", 12)), "pei-i386", true, ""},
      {"arm", record(0x1c0, 0, 4, names), "pei-i386", false,
       "Recognised but unhandled machine type (0x1c0) in Import Library Format archive"},
      {"unknown", record(0x1234, 0, 4, names), "pei-i386", false,
       "Unrecognised machine type (0x1234) in Import Library Format archive"},
      {"zero", record(0x14c, 0, 4, ""), "pei-i386", false,
       "size field is zero in Import Library Format header"},
      {"huge", huge, "pei-i386", false, ""},
      {"unterminated", unterminated, "pei-i386", false,
       "string not null terminated in ILF object file."},
      {"one name", one_name, "pei-i386", false, "string not null terminated in ILF object file."},
      {"const", record(0x14c, 0, 6, names), "pei-i386", false, "Unhandled import type; 2"},
      {"type 3", record(0x14c, 0, 7, names), "pei-i386", false, "Unrecognised import type; 3"},
      {"name type 5", record(0x14c, 0, 0x14, names), "pei-i386", false,
       "Unrecognised import name type; 5"},
      {"ordinal 0", record(0x8664, 0, 0, names), "pei-x86-64", false, ""},
      // Probed with the search list, the other machine's target declines
      // without a word.
      {"probed", record(0x8664, 3, 4, names), nullptr, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = xol_test::temp_path(std::string("ilf-edit-") + c.what);
    xol_test::write_file(path, c.bytes);
    xol *abfd = xol_openr(path.c_str(), c.target);
    ASSERT_NE(abfd, nullptr);
    // Started just before the probe, so that err holds what the format check printed.
    xol_test::StderrCapture capture;
    bool ok = xol_check_format(abfd, xol_format_object);
    std::string err = capture.finish();
    EXPECT_EQ(ok, c.recognised) << err;
    // An empty message is found in any text, so those cases test only the verdict.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.target == nullptr) EXPECT_EQ(err, "");
    if (ok) {
      Member m = summarise(abfd);
      // Name type 3 drops the leading underscore and the decoration; the
      // descriptor symbol is named by the DLL without its extension.
      if (std::string(c.what) == "undecorated") {
        EXPECT_EQ(std::string(m.contents.at(".idata$6").c_str() + 2), "foo");
        // The hint is the record's ordinal field, 3, in little-endian order.
        EXPECT_EQ(m.contents.at(".idata$6").substr(0, 2), std::string("\x03\0", 2));
        // Only the hint/name entry is undecorated; the symbols keep "_foo@8" whole.
        EXPECT_EQ(m.symbols,
                  (std::set<std::string>{"__imp__foo@8", "_foo@8", "__IMPORT_DESCRIPTOR_user32"}));
      } else {
        EXPECT_EQ(m.symbols.count("__IMPORT_DESCRIPTOR_user32"), 1u);
        // Name type 1: the name as it stands.
        EXPECT_EQ(std::string(m.contents.at(".idata$6").c_str() + 2).substr(0, 4), "_foo");
      }
    }
    xol_close(abfd);
  }
}

}  // namespace
