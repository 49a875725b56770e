// Relocation in the a.out final link over hand-made objects: extended
// 12-byte records (the inputs' and output's per-file data set to that
// record size) in final and relocatable links, and the client's
// relocation pieces written as records of a relocatable output.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testutil.h"
#include "helpers.h"
#include "link_runner.h"

namespace {

using aout_fixture::ExtReloc;
using aout_fixture::File;
using aout_fixture::Symbol;
using aout_test::link_messages;
using aout_test::link_objects;
using aout_test::LinkOptions;
using aout_test::LinkResult;

constexpr unsigned kRev32 = 26, kBase10 = 14;

// The first input: 16 bytes of text whose words the records patch, 8 of
// data (at input address 16), a global, an undefined and a local symbol.
File patched(std::vector<ExtReloc> relocs) {
  File f;
  f.text.assign(16, 0);
  f.text[12] = 0x00, f.text[13] = 0x01;  // 0x100 under the REV32 record
  f.data.assign(8, 0);
  f.ext_text_relocs = std::move(relocs);
  f.symbols = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
               {"_u", N_UNDF | N_EXT, 0, 0, 0},
               {"_local", N_DATA, 0, 0, 16}};
  return f;
}

// The second input: _f at 4 of its text.
File defining() {
  File f;
  f.text.assign(16, 0x90);
  f.symbols = {{"_f", N_TEXT | N_EXT, 0, 0, 4}};
  return f;
}

LinkOptions extended(bool relocatable) {
  LinkOptions o;
  o.relocatable = relocatable;
  o.prepare = [](std::vector<xol *> &inputs, xol *output) {
    for (xol *in : inputs) aout_data(in)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
    aout_data(output)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
  };
  return o;
}

std::vector<uint32_t> words(xol *abfd, xol_section *s, uint64_t count) {
  std::vector<uint8_t> bytes(count * 4);
  EXPECT_TRUE(xol_get_section_contents(abfd, s, bytes.data(), 0, bytes.size()));
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < count; i++) out.push_back(aout_test::get32(&bytes[i * 4]));
  return out;
}

TEST(AoutLinkReloc, ExtendedRecordsOfAFinalLink) {
  std::vector<ExtReloc> relocs = {
      {0, 0, true, 2, 5},                 // "32" against _f, addend 5
      {4, N_DATA, false, 2, 20},          // "32" against the input's data + 4
      {8, 0, true, 5, 0},                 // "DISP32" against _f, from the section
      {12, N_TEXT, false, kRev32, 0x10},  // REV32: text + 0x10 added to the field
  };
  // Record 0 and 2 name symbol 0 of the first input; make them name _f
  // through an undefined reference there.
  File a = patched(relocs);
  a.symbols[0] = {"_f", N_UNDF | N_EXT, 0, 0, 0};
  a.symbols.push_back({"_start", N_TEXT | N_EXT, 0, 0, 0});
  LinkResult r = link_objects({a, defining()}, "ext-final", extended(false));
  ASSERT_TRUE(r.ok) << link_messages();
  aout_file_data *ad = aout_data(r.output.get());
  uint64_t f = 0x1020 + 16 + 4, data = ad->data_section->vma;
  EXPECT_EQ(words(r.output.get(), ad->text_section, 4),
            (std::vector<uint32_t>{static_cast<uint32_t>(f + 5), static_cast<uint32_t>(data + 4),
                                   static_cast<uint32_t>(f - 0x1020),
                                   static_cast<uint32_t>(0x100 + 0x1020 + 0x10)}));
}

TEST(AoutLinkReloc, BadExtendedRecordsFailTheLink) {
  struct Case {
    const char *name;
    ExtReloc reloc;
    const char *message;
  };
  const Case cases[] = {
      {"type-27", {0, N_TEXT, false, 27, 0}, "unexpected relocation type"},
      {"rev32-outside", {14, N_TEXT, false, kRev32, 0}, "outside section"},
      {"negative-address", {0xfffffffc, N_TEXT, false, 2, 0}, "outside section"},
      {"extern-index", {0, 9, true, 2, 0}, "outside the symbol table"},
      {"base-index", {0, 9, false, kBase10, 0}, "outside the symbol table"},
  };
  for (bool relocatable : {false, true}) {
    for (const Case &c : cases) {
      LinkResult r = link_objects({patched({c.reloc})}, std::string("ext-bad-") + c.name,
                                  extended(relocatable));
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_NE(link_messages().find(c.message), std::string::npos)
          << c.name << ": " << link_messages();
    }
  }
}

// The records of a relocatable output, read from the file: they follow
// the text and data.
struct Ext {
  uint32_t address, index;
  bool is_extern;
  unsigned type;
  int32_t addend;
  bool operator==(const Ext &) const = default;
};

std::vector<Ext> text_records(const LinkResult &r, size_t count) {
  aout_file_data *ad = aout_data(r.output.get());
  uint64_t at = 32 + ad->text_section->size + ad->data_section->size;
  std::vector<uint8_t> raw = aout_test::file_bytes(r.path, at, count * AOUT_EXT_RELOC_SIZE);
  std::vector<Ext> out;
  for (size_t i = 0; i + AOUT_EXT_RELOC_SIZE <= raw.size(); i += AOUT_EXT_RELOC_SIZE) {
    const uint8_t *p = &raw[i];
    out.push_back({aout_test::get32(p), p[4] | p[5] << 8 | uint32_t{p[6]} << 16, (p[7] & 1) != 0,
                   unsigned{p[7]} >> 3, static_cast<int32_t>(aout_test::get32(p + 8))});
  }
  return out;
}

TEST(AoutLinkReloc, ExtendedRecordsOfARelocatableLink) {
  // The second input comes first, so that the patched text (20 bytes
  // here) moves to 16 and its data from 20 to 40 (after both texts,
  // padded to the text's alignment of 8).
  std::vector<ExtReloc> relocs = {
      {0, 3, true, 2, 5},          // against _f, defined by the other input
      {4, N_DATA, false, 2, 20},   // against the input's data
      {8, 1, true, 2, 7},          // against _u, undefined
      {12, 2, false, kBase10, 3},  // base row naming _local
      {16, 3, true, kBase10, 1},   // an external base row stays against _f
  };
  File a = patched(relocs);
  a.text.resize(20, 0);
  a.symbols.push_back({"_f", N_UNDF | N_EXT, 0, 0, 0});
  LinkResult r = link_objects({defining(), a}, "ext-rel", extended(true));
  ASSERT_TRUE(r.ok) << link_messages();
  // Output symbols: the second input's file name and _f (0, 1), then the
  // first input's file name, _start, _u, _local (2-5).
  const uint32_t data_move = 40 - 20;
  EXPECT_EQ(text_records(r, 5),
            (std::vector<Ext>{{16, N_TEXT, false, 2, 5 + 4},
                              {20, N_DATA, false, 2, static_cast<int32_t>(20 + data_move)},
                              {24, 4, true, 2, 7},
                              {28, 5, false, kBase10, 3},
                              {32, 1, true, kBase10, 1}}));
}

bool add_piece(xol *output, xol_section *os, xol_link_order_type type, uint64_t offset,
               xol_section *target, const char *name, int64_t addend) {
  xol_link_order *p = xol_new_link_order(output, os);
  auto *lr = static_cast<xol_link_order_reloc *>(xol_zalloc(output, sizeof(xol_link_order_reloc)));
  if (p == nullptr || lr == nullptr) return false;
  p->type = type;
  p->offset = offset;
  p->size = 4;
  lr->reloc = XOL_RELOC_32;
  lr->section = target;
  lr->name = name;
  lr->addend = addend;
  p->reloc = lr;
  return true;
}

struct Record {
  uint64_t offset;
  std::string symbol;
  bool operator==(const Record &) const = default;
};

std::vector<Record> data_relocs(xol *abfd) {
  std::vector<xol_symbol *> syms = aout_test::symbols(abfd);
  syms.push_back(nullptr);
  xol_section *data = aout_data(abfd)->data_section;
  std::vector<xol_reloc *> relocs(static_cast<size_t>(xol_get_reloc_upper_bound(abfd, data)) /
                                  sizeof(xol_reloc *));
  int64_t n = xol_canonicalize_reloc(abfd, data, relocs.data(), syms.data());
  std::vector<Record> out;
  for (int64_t i = 0; i < n; i++) out.push_back({relocs[i]->offset, (*relocs[i]->symbol)->name});
  return out;
}

// Pieces in the output's data: one against the text section, one against
// _f, one against a name no input defines.  The first input's data
// relocation comes first.
TEST(AoutLinkReloc, RelocationPiecesBecomeRecords) {
  File a;
  a.data.assign(16, 0);
  a.data_relocs = {{12, N_DATA, false, 2}};
  a.symbols = {{"_start", N_DATA | N_EXT, 0, 0, 0}};
  struct Case {
    const char *name;
    xol_strip_mode strip;
    std::vector<std::string> symbols;  // the output's, after the link
  };
  const Case cases[] = {
      // The input with text is processed first.
      {"all-symbols",
       xol_strip_mode_none,
       {"ext-piece-all-symbols-in1.o", "_f", "ext-piece-all-symbols-in0.o", "_start"}},
      // Under strip all only the symbol a piece needs is written.
      {"strip-all", xol_strip_mode_all, {"_f"}},
  };
  for (const Case &c : cases) {
    LinkOptions o;
    o.relocatable = true;
    o.strip = c.strip;
    o.before_final = [](xol *output, xol_link_info *) {
      aout_file_data *od = aout_data(output);
      return add_piece(output, od->data_section, xol_link_order_type_section_reloc, 0,
                       od->text_section, nullptr, 8) &&
             add_piece(output, od->data_section, xol_link_order_type_symbol_reloc, 4, nullptr, "_f",
                       0) &&
             add_piece(output, od->data_section, xol_link_order_type_symbol_reloc, 8, nullptr,
                       "_missing", 0);
    };
    LinkResult r = link_objects({a, defining()}, std::string("ext-piece-") + c.name, o);
    ASSERT_TRUE(r.ok) << c.name << ": " << link_messages();
    EXPECT_EQ(link_messages(), "unattached _missing\n") << c.name;
    std::vector<std::string> names;
    for (xol_symbol *s : aout_test::symbols(r.output.get())) {
      std::string n = s->name;
      names.push_back(n.substr(n.rfind('/') + 1));
    }
    EXPECT_EQ(names, c.symbols) << c.name;
    xol *out = r.output.get();
    std::vector<Record> recs = data_relocs(out);
    ASSERT_EQ(recs.size(), 4u) << c.name;
    EXPECT_EQ(recs[0].offset, 12u);
    EXPECT_EQ(recs[1], (Record{0, ".text"})) << c.name;
    EXPECT_EQ(recs[2], (Record{4, "_f"})) << c.name;
    EXPECT_EQ(recs[3].offset, 8u) << c.name;
    // The section piece's addend is in its field.
    EXPECT_EQ(words(out, aout_data(out)->data_section, 1)[0], 8u) << c.name;
  }
}

// A final link writes no records: the pieces' values go into the data.
TEST(AoutLinkReloc, RelocationPiecesOfAFinalLinkAreApplied) {
  File a;
  a.data.assign(16, 0xee);
  a.symbols = {{"_start", N_DATA | N_EXT, 0, 0, 0}};
  LinkOptions o;
  o.before_final = [](xol *output, xol_link_info *) {
    aout_file_data *od = aout_data(output);
    return add_piece(output, od->data_section, xol_link_order_type_section_reloc, 0,
                     od->text_section, nullptr, 8) &&
           add_piece(output, od->data_section, xol_link_order_type_symbol_reloc, 4, nullptr, "_f",
                     2) &&
           add_piece(output, od->data_section, xol_link_order_type_symbol_reloc, 8, nullptr,
                     "_missing", 0);
  };
  LinkResult r = link_objects({a, defining()}, "piece-final", o);
  ASSERT_TRUE(r.ok) << link_messages();
  EXPECT_EQ(link_messages(), "unattached _missing\n");
  aout_file_data *ad = aout_data(r.output.get());
  EXPECT_EQ(ad->exec_header->drsize, 0u);
  EXPECT_EQ(words(r.output.get(), ad->data_section, 4),
            (std::vector<uint32_t>{0x1020 + 8, 0x1020 + 4 + 2, 0, 0xeeeeeeee}));
}

TEST(AoutLinkReloc, PiecesWithoutARecordTableFailTheLink) {
  struct Case {
    const char *name;
    bool relocatable;
    bool in_bss;
    const char *message;
  };
  const Case cases[] = {
      {"bss-relocatable", true, true, "has no relocation table"},
      {"bss-final", false, true, "has no relocation table"},
  };
  for (const Case &c : cases) {
    LinkOptions o;
    o.relocatable = c.relocatable;
    bool in_bss = c.in_bss;
    o.before_final = [in_bss](xol *output, xol_link_info *) {
      aout_file_data *od = aout_data(output);
      return add_piece(output, in_bss ? od->bss_section : od->data_section,
                       xol_link_order_type_symbol_reloc, 0, nullptr, "_f", 0);
    };
    File a = defining();
    a.data.assign(8, 0);
    a.bss = 8;
    LinkResult r = link_objects({a}, std::string("piece-bad-") + c.name, o);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(link_messages().find(c.message), std::string::npos)
        << c.name << ": " << link_messages();
  }
}

// A relocatable link renumbers a record's symbol before the field is
// moved; an overflow then names the input's own symbol.
TEST(AoutLinkReloc, OverflowInARelocatableLinkNamesTheInputSymbol) {
  File b;
  b.text.assign(16, 0);
  b.text[0] = 0x80;  // -128 in a pc-relative byte that moves back by 16
  b.text_relocs = {{0, 0, true, 0, true}};
  b.symbols = {{"_loc", N_TEXT, 0, 0, 8}};
  LinkOptions o;
  o.relocatable = true;
  LinkResult r = link_objects({defining(), b}, "rel-overflow", o);
  ASSERT_TRUE(r.ok) << link_messages();
  EXPECT_EQ(link_messages(), "overflow _loc\n");
}

// Records of a section no link order places are not written, and the
// output's tables leave no room for them.
TEST(AoutLinkReloc, RecordsOfUnplacedSectionsTakeNoRoom) {
  File a;
  a.data.assign(8, 0);
  a.text_relocs = {{0, N_DATA, false, 2}};  // text is empty: never placed
  a.data_relocs = {{4, N_DATA, false, 2}};
  a.symbols = {{"_start", N_DATA | N_EXT, 0, 0, 0}};
  LinkOptions o;
  o.relocatable = true;
  LinkResult r = link_objects({a}, "unplaced", o);
  ASSERT_TRUE(r.ok) << link_messages();
  aout_file_data *ad = aout_data(r.output.get());
  EXPECT_EQ(ad->exec_header->trsize, 0u);
  EXPECT_EQ(ad->exec_header->drsize, 8u);
  EXPECT_EQ(data_relocs(r.output.get()).size(), 1u);
}

}  // namespace
