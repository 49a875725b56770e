// The a.out final link over hand-made objects: bad relocation records,
// strip modes and include-file deduplication, linked in process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/testutil.h"
#include "helpers.h"
#include "link_runner.h"

namespace {

using aout_fixture::File;
using aout_fixture::Reloc;
using aout_fixture::Symbol;
using aout_test::Handle;

using aout_test::link_messages;
using aout_test::link_objects;
using aout_test::LinkOptions;
using aout_test::LinkResult;

// Links small a.out objects and checks the outcome through the output file, its symbols and the
// collected messages. Tests describe their inputs with object_with, pass them to link_objects and
// read the LinkResult, whose output handle must stay open while sections and symbols are read
// through it. The archive member test goes another way: it runs only the symbol-adding phase with
// its own callbacks, counts pulled members in g_pulled and drops messages through this empty
// einfo.
void einfo(const char *, ...) {}

// Text is 16 bytes, so data starts at input address 16, and the N_DATA symbols below use values
// from there up. The records apply to text only, where a 4-byte field holds 0x90909090 unless the
// test overwrites it.
File object_with(std::vector<Reloc> relocs, std::vector<Symbol> symbols) {
  File f;
  f.text.assign(16, 0x90);
  f.data.assign(8, 0);
  f.text_relocs = std::move(relocs);
  f.symbols = std::move(symbols);
  return f;
}

TEST(AoutLinkTable, BadRelocationRecordsFailTheLink) {
  struct Case {
    const char *name;
    Reloc reloc;
    const char *message;
  };
  Reloc empty_row;
  // The row comes from the record's bits: length 3 plus 8 for baserel gives 11.
  empty_row.length = 3;
  empty_row.baserel = true;  // row 11: no howto
  Reloc outside;
  outside.address = 14;  // a 4-byte field from 14 leaves the 16-byte text
  Reloc bad_index;
  bad_index.is_extern = true;
  // The cases link an object with a single symbol, index 0, so 7 lies past the table's end.
  bad_index.index = 7;
  const Case cases[] = {
      {"empty-row", empty_row, "unexpected relocation type"},
      {"outside", outside, "outside section"},
      {"bad-index", bad_index, "outside the symbol table"},
  };
  for (const Case &c : cases) {
    LinkResult r = link_objects({object_with({c.reloc}, {{"_start", N_TEXT | N_EXT, 0, 0, 0}})},
                                std::string("bad-") + c.name);
    EXPECT_FALSE(r.ok) << c.name;
    // The link has to fail for the expected reason; a failure with some other message does not
    // pass.
    EXPECT_NE(link_messages().find(c.message), std::string::npos)
        << c.name << ": " << link_messages();
  }
}

TEST(AoutLinkTable, DataRelocationMovesWithItsSection) {
  Reloc r;
  r.address = 0;
  // is_extern stays unset, so the index is a segment type and not a symbol number.
  r.index = N_DATA;  // against data, which the input holds at 16
  File f = object_with({r}, {{"_start", N_TEXT | N_EXT, 0, 0, 0}});
  // The field holds an input address, 16 + 4 = 0x14. The link has to add the distance data moved,
  // which gives the output data's vma + 4 wherever data lands.
  f.text[0] = 0x14, f.text[1] = f.text[2] = f.text[3] = 0;  // data + 4
  LinkResult res = link_objects({f}, "data-reloc");
  ASSERT_TRUE(res.ok) << link_messages();
  aout_file_data *ad = aout_data(res.output.get());
  uint8_t bytes[4];
  ASSERT_TRUE(xol_get_section_contents(res.output.get(), ad->text_section, bytes, 0, 4));
  // Little-endian; the top byte is widened first because a value of 0x80 or more shifted by 24
  // does not fit an int.
  uint32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
  EXPECT_EQ(v, ad->data_section->vma + 4);
}

TEST(AoutLinkTable, StripAllLeavesAnEmptyStringTable) {
  LinkOptions strip;
  strip.strip = xol_strip_mode_all;
  LinkResult r = link_objects(
      {object_with({}, {{"_start", N_TEXT | N_EXT, 0, 0, 0}, {"local", N_DATA, 0, 0, 16}})},
      "strip-all", strip);
  ASSERT_TRUE(r.ok) << link_messages();
  aout_file_data *ad = aout_data(r.output.get());
  EXPECT_EQ(ad->exec_header->syms, 0u);
  // The string table is its length word alone, 0.
  std::string bytes = xol_test::read_file(r.path);
  // The string table ends the file, so a lone 4-byte length word puts the file's end at
  // string_file_offset + 4.
  ASSERT_EQ(static_cast<uint64_t>(ad->string_file_offset) + 4, bytes.size());
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\0'));
}

TEST(AoutLinkTable, RepeatedIncludeBlockBecomesExcl) {
  // 0x82 opens an include block, 0xa2 closes it and 0x80 is a type stab inside it. The global in
  // slot 0 is not part of the block.
  std::vector<Symbol> block = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
                               {"hdr.h", 0x82, 0, 0, 0},
                               {"t:t(1,2)=r(1,2);0;9;", 0x80, 0, 0, 0},
                               {"", 0xa2, 0, 0, 0}};
  File a = object_with({}, block);
  // Each file defines a differently named global, so the three inputs do not clash; slots 1 to 3
  // stay the same.
  block[0] = {"other", N_TEXT | N_EXT, 0, 0, 4};
  File b = object_with({}, block);
  // b was built from its own copy of the vector, so this change reaches only c.
  block[2].name = "t:t(3,2)=r(5,2);0;9;";  // differs only in the numbers after '('
  block[0] = {"third", N_TEXT | N_EXT, 0, 0, 8};
  File c = object_with({}, block);
  LinkResult r = link_objects({a, b, c}, "bincl");
  ASSERT_TRUE(r.ok) << link_messages();
  int bincl = 0, excl = 0, stabs = 0;
  for (xol_symbol *s : aout_test::symbols(r.output.get())) {
    auto *as = reinterpret_cast<aout_symbol *>(s);
    bincl += as->type == 0x82;
    excl += as->type == 0xc2;
    stabs += as->type == 0x80;
  }
  // The first block is kept and the two later ones become one 0xc2 symbol each. If the numbers
  // after '(' were compared, c's block would count as new and the three counts would be 2, 1 and
  // 2.
  EXPECT_EQ(bincl, 1);
  EXPECT_EQ(excl, 2);
  EXPECT_EQ(stabs, 1);
}

// Set back to 0 before each case's search, so a count belongs to one case.
int g_pulled = 0;
bool count_element(xol_link_info *, xol *, const char *, xol **) {
  ++g_pulled;
  return true;
}

// The archive member test: whether a member is pulled for a symbol that
// is common (or undefined) in the link, per common-skip mode.
TEST(AoutLinkTable, MemberTestFollowsTheCommonSkipMode) {
  struct Case {
    const char *name;
    uint8_t link_type;  // the symbol in the object: common (0x01, 4) or undefined
    // An N_UNDF | N_EXT symbol with a nonzero value is a common of that many bytes, and with 0 a
    // plain undefined reference. The member's value reads the same way.
    uint32_t link_value;
    uint8_t member_type;
    uint32_t member_value;
    xol_common_skip skip;
    bool pulled;
    uint64_t common_size;  // after the search, when still common
  };
  // A text definition leaves a 4-byte common alone under skip_text and the default, but pulls the
  // member under skip_data. A larger common does not pull its member; the entry just grows from 4
  // to 8. An undefined symbol pulls the member even under skip_text, and even for a weak
  // definition.
  const Case cases[] = {
      {"text-def-skip-text", N_UNDF | N_EXT, 4, N_TEXT | N_EXT, 0, xol_common_skip_text, false, 4},
      {"text-def-skip-data", N_UNDF | N_EXT, 4, N_TEXT | N_EXT, 0, xol_common_skip_data, true, 0},
      {"text-def-default", N_UNDF | N_EXT, 4, N_TEXT | N_EXT, 0, xol_common_skip_default, false, 4},
      {"text-def-undefined", N_UNDF | N_EXT, 0, N_TEXT | N_EXT, 0, xol_common_skip_text, true, 0},
      {"larger-common", N_UNDF | N_EXT, 4, N_UNDF | N_EXT, 8, xol_common_skip_default, false, 8},
      {"weak-def-undefined", N_UNDF | N_EXT, 0, N_WEAKT, 0, xol_common_skip_default, true, 0},
  };
  for (const Case &c : cases) {
    File obj;
    obj.symbols = {{"_x", c.link_type, 0, 0, c.link_value}};
    Handle in = aout_test::open_object(obj, std::string("skip-") + c.name + ".o");
    File mem;
    mem.text.assign(8, 0x90);
    mem.symbols = {{"_x", c.member_type, 0, 0, c.member_value}};
    std::string mpath = xol_test::temp_path(std::string("skip-") + c.name + "-m.o");
    xol_test::write_file(mpath, aout_fixture::to_string(aout_fixture::build(mem)));
    xol *m = xol_openr(mpath.c_str(), "a.out-i386-linux");
    std::string apath = xol_test::temp_path(std::string("skip-") + c.name + ".a");
    // Removes an archive left at this path by an earlier run.
    unlink(apath.c_str());
    xol *arch = xol_openw(apath.c_str(), "a.out-i386-linux");
    ASSERT_TRUE(m && arch && xol_set_format(arch, xol_format_archive));
    arch->has_symbol_map = 1;
    ASSERT_TRUE(xol_set_archive_head(arch, m));
    ASSERT_TRUE(xol_close(arch));
    // The archive's head is m, so m stays open until the archive has been closed.
    xol_close(m);
    Handle ar(xol_openr(apath.c_str(), "a.out-i386-linux"));
    ASSERT_TRUE(ar && xol_check_format(ar.get(), xol_format_archive));

    xol_link_callbacks cb{};
    cb.add_archive_element = count_element;
    cb.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type,
                            xol_vma) { return true; };
    cb.multiple_definition = [](xol_link_info *, xol_link_hash_entry *, xol *, xol_section *,
                                xol_vma) { return true; };
    cb.einfo = einfo;
    xol_link_info info{};
    info.callbacks = &cb;
    info.archive_common_skip = c.skip;
    // No output is written in this test, so the input also serves as the output that the hash
    // table is created for and later freed with.
    info.output = in.get();
    info.hash = xol_link_hash_table_create(in.get());
    g_pulled = 0;
    // The object goes first: _x must already be in the table as common or undefined when the
    // archive is searched for it.
    ASSERT_TRUE(xol_link_add_symbols(in.get(), &info)) << c.name;
    ASSERT_TRUE(xol_link_add_symbols(ar.get(), &info)) << c.name;
    EXPECT_EQ(g_pulled != 0, c.pulled) << c.name;
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, "_x", false, false, true);
    ASSERT_NE(h, nullptr);
    // For a pulled member only the count is checked; the common_size of 0 in those rows is not
    // read.
    if (!c.pulled) {
      ASSERT_EQ(h->type, xol_link_hash_type_common) << c.name;
      EXPECT_EQ(h->size, c.common_size) << c.name;
    }
    // Freed while in is still open; its Handle closes it at the end of the iteration.
    xol_link_hash_table_free(in.get(), info.hash);
  }
}

struct OutSym {
  std::string name;
  unsigned type;
  bool operator==(const OutSym &) const = default;
};

// Lets gtest print a mismatch readably, with the type in hex like the stab constants.
std::ostream &operator<<(std::ostream &os, const OutSym &s) {
  return os << s.name << ":" << std::hex << s.type;
}

// The output's symbols, a file name symbol as "FILE".
std::vector<OutSym> out_symbols(xol *abfd) {
  std::vector<OutSym> out;
  for (xol_symbol *s : aout_test::symbols(abfd)) {
    std::string n = s->name;
    // A file name symbol carries the input's path, which depends on the temporary directory. The
    // slash tells it from the symbols these tests define, none of which contains one.
    if (n.find('/') != std::string::npos) n = "FILE";
    // The cast holds only for symbols of an a.out file, so abfd must be one.
    out.push_back({n, reinterpret_cast<aout_symbol *>(s)->type});
  }
  return out;
}

// The symbols of one input written under the strip and discard modes,
// and the table's special members.
TEST(AoutLinkTable, OutputSymbolsFollowTheModes) {
  // One symbol for each kind the modes treat differently: a global, a local label starting with L,
  // a plain local, a line number stab and the special name.
  const std::vector<Symbol> syms = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
                                    {"Llabel", N_TEXT, 0, 0, 4},
                                    {"local", N_DATA, 0, 0, 16},
                                    {"", N_SLINE, 0, 3, 2},
                                    {"__DYNAMIC", N_DATA | N_EXT, 0, 0, 20}};
  struct Case {
    const char *name;
    xol_strip_mode strip;
    xol_discard_mode discard;
    bool keep_memory;
    std::vector<Symbol> symbols;
    std::vector<OutSym> want;
  };
  const OutSym dyn{"__DYNAMIC", N_DATA | N_EXT}, start{"_start", N_TEXT | N_EXT},
      file{"FILE", N_TEXT}, label{"Llabel", N_TEXT}, local{"local", N_DATA}, sline{"", N_SLINE};
  // Discarding labels drops Llabel alone, while discarding all locals also drops the file name,
  // local and the stab. Stripping debugger symbols removes just the stab, and stripping all
  // removes even __DYNAMIC. keep_memory must not change the result. The comparison covers order as
  // well as content.
  const Case cases[] = {
      // "__DYNAMIC" is written first, before the input's own symbols.
      {"none",
       xol_strip_mode_none,
       xol_discard_mode_none,
       false,
       syms,
       {dyn, file, start, label, local, sline}},
      {"keep-memory",
       xol_strip_mode_none,
       xol_discard_mode_none,
       true,
       syms,
       {dyn, file, start, label, local, sline}},
      {"labels",
       xol_strip_mode_none,
       xol_discard_mode_labels,
       false,
       syms,
       {dyn, file, start, local, sline}},
      {"discard-all", xol_strip_mode_none, xol_discard_mode_all, false, syms, {dyn, start}},
      {"strip-debugger",
       xol_strip_mode_debugger,
       xol_discard_mode_none,
       false,
       syms,
       {dyn, file, start, label, local}},
      {"strip-all", xol_strip_mode_all, xol_discard_mode_none, false, syms, {}},
      // An indirect or warning symbol that ends the table has no target.
      {"indirect-last",
       xol_strip_mode_none,
       xol_discard_mode_none,
       false,
       {{"_start", N_TEXT | N_EXT, 0, 0, 0}, {"_alias", N_INDR | N_EXT, 0, 0, 0}},
       {file, start, {"_alias", N_INDR | N_EXT}}},
      {"warning-last",
       xol_strip_mode_none,
       xol_discard_mode_none,
       false,
       {{"_start", N_TEXT | N_EXT, 0, 0, 0}, {"beware", N_WARNING, 0, 0, 0}},
       {file, start, {"beware", N_WARNING}}},
  };
  for (const Case &c : cases) {
    LinkOptions o;
    o.strip = c.strip;
    o.discard = c.discard;
    o.keep_memory = c.keep_memory;
    LinkResult r = link_objects({object_with({}, c.symbols)}, std::string("modes-") + c.name, o);
    ASSERT_TRUE(r.ok) << c.name << ": " << link_messages();
    EXPECT_EQ(out_symbols(r.output.get()), c.want) << c.name;
  }
}

TEST(AoutLinkTable, RelocatableLinkRefusesOtherFormats) {
  std::string elf = xol_test::compile("int x = 1;", "foreign.o", "--target=i386-linux-gnu");
  // With a null target the library finds the format itself, and xol_check_format settles it before
  // the link sees the file.
  Handle foreign(xol_openr(elf.c_str(), nullptr));
  ASSERT_TRUE(foreign && xol_check_format(foreign.get(), xol_format_object));
  LinkOptions o;
  o.relocatable = true;
  // The options hold a bare pointer; the Handle above keeps ownership and has to outlive the link.
  o.foreign = {foreign.get()};
  LinkResult r =
      link_objects({object_with({}, {{"_start", N_TEXT | N_EXT, 0, 0, 0}})}, "foreign", o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_NE(
      link_messages().find("relocatable link from elf32-i386 to a.out-i386-linux not supported"),
      std::string::npos)
      << link_messages();
}

// An indirect symbol makes its name an alias of the next symbol's name: a
// reference to the alias reaches the target's definition, here in a
// later input.
TEST(AoutLinkTable, IndirectSymbolReachesItsTarget) {
  Reloc r;
  r.address = 0;
  r.index = 1;  // _alias
  r.is_extern = true;
  // _target has to stay directly after _alias, since the entry that follows an indirect symbol
  // names its target.
  File a = object_with({r}, {{"_start", N_TEXT | N_EXT, 0, 0, 0},
                             {"_alias", N_INDR | N_EXT, 0, 0, 0},
                             {"_target", N_UNDF | N_EXT, 0, 0, 0}});
  // Clears the 0x90 filler, because the field's old content is the addend and would be added to
  // the address.
  a.text.assign(16, 0);
  File b = object_with({}, {{"_target", N_TEXT | N_EXT, 0, 0, 4}});
  LinkResult res = link_objects({a, b}, "indirect", LinkOptions{});
  ASSERT_TRUE(res.ok) << link_messages();
  EXPECT_EQ(link_messages(), "");
  aout_file_data *ad = aout_data(res.output.get());
  uint8_t bytes[4];
  ASSERT_TRUE(xol_get_section_contents(res.output.get(), ad->text_section, bytes, 0, 4));
  // Output text starts at 0x1020, b's text follows a's 16 bytes and _target is 4 bytes into it, so
  // the field holds 0x1034.
  EXPECT_EQ(aout_test::get32(bytes), 0x1020u + 16 + 4);
}

}  // namespace
