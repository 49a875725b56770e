// Writing a.out objects through the library: each layout read back, the
// bytes of a description against the fixture writer's, the packing edge
// cases on the header, symbol types and relocation records written.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testutil.h"
#include "helpers.h"

using aout_fixture::File;
using aout_fixture::Reloc;
using aout_fixture::Symbol;
using aout_test::Handle;

namespace {

struct OutSymbol {
  std::string name;
  int section;  // 0 text, 1 data, 2 bss, 3 abs, 4 und, 5 com
  uint64_t value;
  uint32_t flags;
  uint8_t type = 0;  // the a.out type of a debugging or constructor symbol
};

struct OutReloc {
  int section;  // 0 text, 1 data
  uint64_t offset;
  int symbol;  // index into the symbols, or -1 - n for section n's symbol
  const xol_reloc_howto *howto;
  uint64_t addend = 0;
};

struct Description {
  uint32_t flags = 0;
  bool qmagic = false;
  std::vector<uint8_t> text, data;
  uint64_t bss = 0;
  uint64_t entry = 0;
  std::vector<OutSymbol> symbols;
  std::vector<OutReloc> relocs;
};

// Keeps the storage the output descriptor points to until it is closed.
struct Output {
  std::string path;
  Handle handle;
  xol_section *sections[3] = {};
  std::vector<xol_symbol *> symbols;
  std::vector<xol_reloc> relocs[2];
  std::vector<xol_reloc *> reloc_ptrs[2];
  std::vector<xol_symbol *> slots;
};

xol_section *standard_section(int n) {
  return n == 3 ? xol_abs_section_ptr : n == 4 ? xol_und_section_ptr : xol_com_section_ptr;
}

// Opens NAME for writing and describes D on it, up to the contents.
void start(Output &o, const Description &d, const std::string &name) {
  o.path = xol_test::temp_path(name);
  o.handle.reset(xol_openw(o.path.c_str(), "a.out-i386-linux"));
  ASSERT_NE(o.handle, nullptr);
  xol *abfd = o.handle.get();
  ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
  ASSERT_TRUE(xol_set_arch_mach(abfd, xol_arch_i386, 0));
  abfd->flags |= d.flags;
  if (d.qmagic) aout_data(abfd)->subformat = aout_subformat_qmagic;
  abfd->start_address = d.entry;
  const char *names[3] = {".text", ".data", ".bss"};
  const uint32_t flags[3] = {SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_HAS_CONTENTS,
                             SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS, SECF_ALLOC};
  const uint64_t sizes[3] = {d.text.size(), d.data.size(), d.bss};
  for (int i = 0; i < 3; i++) {
    o.sections[i] = xol_make_section_with_flags(abfd, names[i], flags[i]);
    ASSERT_NE(o.sections[i], nullptr);
    ASSERT_TRUE(xol_set_section_size(abfd, o.sections[i], sizes[i]));
  }
  for (const OutSymbol &s : d.symbols) {
    xol_symbol *sym = xol_make_empty_symbol(abfd);
    sym->name = s.name.c_str();
    sym->section = s.section < 3 ? o.sections[s.section] : standard_section(s.section);
    sym->value = s.value;
    sym->flags = s.flags;
    reinterpret_cast<aout_symbol *>(sym)->type = s.type;
    o.symbols.push_back(sym);
  }
  o.slots = o.symbols;
  for (int i = 0; i < 3; i++) o.slots.push_back(o.sections[i]->symbol);
  for (int i = 0; i < 2; i++) o.relocs[i].reserve(d.relocs.size());
  for (const OutReloc &r : d.relocs) {
    size_t slot = r.symbol >= 0 ? r.symbol : o.symbols.size() + (-1 - r.symbol);
    o.relocs[r.section].push_back({&o.slots[slot], r.offset, r.addend, r.howto});
  }
  for (int i = 0; i < 2; i++) {
    for (xol_reloc &r : o.relocs[i]) o.reloc_ptrs[i].push_back(&r);
    o.sections[i]->output_relocs = o.reloc_ptrs[i].data();
    o.sections[i]->reloc_count = static_cast<unsigned>(o.relocs[i].size());
    if (!o.relocs[i].empty()) abfd->flags |= FILEF_HAS_RELOCS;
  }
  ASSERT_TRUE(xol_set_symtab(abfd, o.symbols.data(), static_cast<unsigned>(o.symbols.size())));
}

// Writes D to NAME and returns the file's bytes; VMAS receives the
// addresses the packing gave text, data and bss.
std::vector<uint8_t> write(const Description &d, const std::string &name,
                           uint64_t *vmas = nullptr) {
  Output o;
  start(o, d, name);
  if (o.handle == nullptr) return {};
  xol *abfd = o.handle.get();
  if (!d.text.empty())
    EXPECT_TRUE(xol_set_section_contents(abfd, o.sections[0], d.text.data(), 0, d.text.size()));
  if (!d.data.empty())
    EXPECT_TRUE(xol_set_section_contents(abfd, o.sections[1], d.data.data(), 0, d.data.size()));
  for (int i = 0; vmas != nullptr && i < 3; i++) vmas[i] = o.sections[i]->vma;
  EXPECT_TRUE(xol_close(o.handle.release()));
  std::string bytes = xol_test::read_file(o.path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Description sample() {
  Description d;
  d.text = {0x90, 0x90, 0xc3, 0x00, 0xe8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
  d.data = {1, 2, 3, 4, 5, 6, 7, 8};
  d.bss = 16;
  d.symbols = {{"_main", 0, 0, SYMF_GLOBAL},
               {"_local", 0, 4, SYMF_LOCAL},
               {"_d", 1, 4, SYMF_GLOBAL},
               {"_b", 2, 8, SYMF_LOCAL},
               {"_ext", 4, 0, 0},
               {"_com", 5, 32, SYMF_GLOBAL},
               {"_abs", 3, 0x1234, SYMF_GLOBAL}};
  d.relocs = {{0, 5, 4, &aout_32_std_howto_table[6]},
              {0, 0, -1 - 1, &aout_32_std_howto_table[2]},
              {1, 4, 2, &aout_32_std_howto_table[2]}};
  return d;
}

TEST(AoutWrite, EachLayoutReadsBackEqual) {
  struct Case {
    const char *name;
    uint32_t flags;
    bool qmagic;
    unsigned magic;
  } cases[] = {{"omagic", 0, false, 0407},
               {"nmagic", FILEF_TEXT_READONLY, false, 0410},
               {"zmagic", FILEF_DEMAND_PAGED, false, 0413},
               {"qmagic", FILEF_DEMAND_PAGED, true, 0314}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Description d = sample();
    d.flags = c.flags;
    d.qmagic = c.qmagic;
    uint64_t vmas[3];
    std::vector<uint8_t> bytes = write(d, std::string("w-") + c.name, vmas);
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_EQ((bytes[0] | bytes[1] << 8), static_cast<int>(c.magic));
    EXPECT_EQ(bytes[2], 100);
    Handle h = aout_test::open_bytes(bytes, std::string("r-") + c.name);
    ASSERT_TRUE(xol_check_format(h.get(), xol_format_object)) << xol_errmsg(xol_get_error());
    xol *abfd = h.get();
    aout_file_data *ad = aout_data(abfd);
    std::vector<uint8_t> text(ad->text_section->size), data(ad->data_section->size);
    ASSERT_GE(text.size(), d.text.size());
    ASSERT_GE(data.size(), d.data.size());
    ASSERT_TRUE(xol_get_section_contents(abfd, ad->text_section, text.data(), 0, text.size()));
    ASSERT_TRUE(xol_get_section_contents(abfd, ad->data_section, data.data(), 0, data.size()));
    EXPECT_TRUE(std::equal(d.text.begin(), d.text.end(), text.begin()));
    EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), data.begin()));
    auto syms = aout_test::symbols(abfd);
    ASSERT_EQ(syms.size(), d.symbols.size());
    xol_section *sections[] = {ad->text_section, ad->data_section, ad->bss_section};
    for (size_t i = 0; i < syms.size(); i++) {
      const OutSymbol &s = d.symbols[i];
      SCOPED_TRACE(s.name);
      EXPECT_STREQ(syms[i]->name, s.name.c_str());
      // Addresses survive; the reader places demand-paged sections by its
      // own rules (a relocatable QMAGIC text is read at 0x1020, bss after
      // the page-padded data), so values relative to them may differ.
      if (s.section < 3)
        EXPECT_EQ(static_cast<uint32_t>(syms[i]->section->vma + syms[i]->value),
                  static_cast<uint32_t>(vmas[s.section] + s.value));
      else
        EXPECT_EQ(syms[i]->value, s.value);
      EXPECT_EQ(syms[i]->section,
                s.section < 3 ? sections[s.section] : standard_section(s.section));
      EXPECT_EQ(syms[i]->flags, s.flags);
    }
    syms.push_back(nullptr);
    xol_reloc *relocs[4];
    ASSERT_EQ(xol_canonicalize_reloc(abfd, ad->text_section, relocs, syms.data()), 2);
    EXPECT_EQ(relocs[0]->offset, 5u);
    EXPECT_EQ(relocs[0]->howto, &aout_32_std_howto_table[6]);
    EXPECT_EQ(*relocs[0]->symbol, syms[4]);
    EXPECT_EQ(relocs[1]->howto, &aout_32_std_howto_table[2]);
    EXPECT_EQ(*relocs[1]->symbol, ad->data_section->symbol);
    EXPECT_EQ(relocs[1]->addend, 0 - ad->data_section->vma);
    // A relocation against a defined global becomes one against its section.
    ASSERT_EQ(xol_canonicalize_reloc(abfd, ad->data_section, relocs, syms.data()), 1);
    EXPECT_EQ(*relocs[0]->symbol, ad->data_section->symbol);
  }
}

TEST(AoutWrite, BytesEqualTheFixtureWriters) {
  Description d;
  d.text = {0x90, 0x90, 0xc3, 0x00, 0x90, 0x90, 0x90, 0x90};
  d.data = {1, 2, 3, 4};
  d.symbols = {{"_f", 0, 0, SYMF_GLOBAL}};
  d.relocs = {{0, 0, -1 - 0, &aout_32_std_howto_table[2]}};
  File f;
  f.text = d.text;
  f.data = d.data;
  f.text_relocs = {Reloc{0, N_TEXT, false, 2}};
  f.symbols = {Symbol{"_f", N_TEXT | N_EXT, 0, 0, 0}};
  EXPECT_EQ(write(d, "fixture-equal"), aout_fixture::build(f));
  // Without symbols there is neither a symbol nor a string table.
  d.symbols.clear();
  d.relocs.clear();
  f.symbols.clear();
  f.text_relocs.clear();
  EXPECT_EQ(write(d, "fixture-nosyms"), aout_fixture::build(f));
}

TEST(AoutWrite, ZmagicPackingOfDataAndBss) {
  for (uint64_t bss : {5000u, 3000u}) {
    SCOPED_TRACE(bss);
    Description d;
    d.flags = FILEF_DEMAND_PAGED;
    d.text.assign(16, 0);
    d.data.assign(100, 0);
    d.bss = bss;
    Output o;
    start(o, d, "zpack" + std::to_string(bss));
    o.sections[2]->alignment_power = 0;
    uint64_t text_size;
    int64_t text_end;
    ASSERT_TRUE(aout_32_adjust_sizes_and_vmas(o.handle.get(), &text_size, &text_end));
    const aout_exec_header *exec = aout_data(o.handle.get())->exec_header;
    EXPECT_EQ(exec->info & 0xffff, 0413u);
    EXPECT_EQ(exec->text, 4096u);
    EXPECT_EQ(o.sections[0]->file_offset, 1024);
    EXPECT_EQ(exec->data, 4096u);
    EXPECT_EQ(exec->bss, bss == 5000 ? 1004u : 0u);
    EXPECT_EQ(o.sections[1]->vma, 4096u);
    EXPECT_EQ(o.sections[1]->size, 100u);
  }
}

TEST(AoutWrite, SectionsBetweenTextAndDataOnlyWhenDemandPaged) {
  for (bool paged : {true, false}) {
    SCOPED_TRACE(paged);
    Description d;
    d.flags = paged ? FILEF_DEMAND_PAGED : 0;
    d.text.assign(16, 0x90);
    d.data.assign(16, 1);
    Output o;
    start(o, d, paged ? "ro-paged" : "ro-omagic");
    xol *abfd = o.handle.get();
    xol_section *ro = xol_make_section_with_flags(
        abfd, ".rodata", SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_HAS_CONTENTS);
    ASSERT_TRUE(xol_set_section_size(abfd, ro, 4));
    // The layout is fixed by hand: text [0, 16), the section at 16, data
    // at 4096.  (The Linux packing stretches text up to data.)
    abfd->output_started = 1;
    o.sections[0]->vma = 0;
    o.sections[0]->file_offset = 32;
    o.sections[1]->vma = 4096;
    ro->vma = 16;
    xol_test::StderrCapture capture;
    bool ok = xol_set_section_contents(abfd, ro, "abcd", 0, 4);
    std::string err = capture.finish();
    EXPECT_EQ(ok, paged);
    if (!paged) {
      EXPECT_EQ(xol_get_error(), xol_error_nonrepresentable_section);
      EXPECT_NE(err.find("can not represent section `.rodata' in a.out object file format"),
                std::string::npos)
          << err;
    }
  }
}

TEST(AoutWrite, SymbolTypesAndRelocationRecords) {
  Description d;
  d.text.assign(32, 0);
  d.data.assign(8, 0);
  d.symbols = {{"_wt", 0, 4, SYMF_WEAK},
               {"_wu", 4, 0, SYMF_WEAK},
               {"_ctor", 1, 0, SYMF_CONSTRUCTOR, N_DATA},
               {"_g", 0, 8, SYMF_GLOBAL}};
  // Rows whose own bits are not the length of their field, and "64".
  d.relocs = {{0, 0, 0, &aout_32_std_howto_table[6]},    // against a weak text symbol
              {0, 4, 3, &aout_32_std_howto_table[8]},    // GOT_REL
              {0, 8, 3, &aout_32_std_howto_table[16]},   // JMP_TABLE
              {0, 12, 3, &aout_32_std_howto_table[32]},  // RELATIVE
              {0, 16, 3, &aout_32_std_howto_table[40]},  // BASEREL
              {0, 20, 3, &aout_32_std_howto_table[3]}};  // 64
  Output o;
  start(o, d, "types");
  // A symbol of an input section placed at 8 in the output's text.
  xol_section input{};
  input.output_section = o.sections[0];
  input.output_offset = 8;
  o.symbols[3]->section = &input;
  ASSERT_TRUE(xol_set_symtab(o.handle.get(), o.symbols.data(), 4));
  ASSERT_TRUE(xol_set_section_contents(o.handle.get(), o.sections[0], d.text.data(), 0, 32));
  ASSERT_TRUE(xol_close(o.handle.release()));
  std::string bytes = xol_test::read_file(o.path);
  // OMAGIC: relocations after text and data, then the nlists.
  const unsigned char *rel = reinterpret_cast<const unsigned char *>(bytes.data()) + 32 + 40;
  EXPECT_EQ(rel[7], 0x0d);       // pcrel, length 2, extern (weak)
  EXPECT_EQ(rel[8 + 7], 0x10);   // baserel, length 0
  EXPECT_EQ(rel[16 + 7], 0x20);  // jmptable
  EXPECT_EQ(rel[24 + 7], 0x40);  // relative
  EXPECT_EQ(rel[32 + 7], 0x50);  // BASEREL: baserel and relative
  EXPECT_EQ(rel[40 + 7], 0x06);  // length 3
  const unsigned char *nl = rel + 48;
  EXPECT_EQ(nl[4], N_WEAKT);
  EXPECT_EQ(nl[12 + 4], N_WEAKU);
  EXPECT_EQ(nl[24 + 4], N_SETD);
  EXPECT_EQ(nl[36 + 4], N_TEXT | N_EXT);
  uint32_t value;
  std::memcpy(&value, nl + 36 + 8, 4);
  EXPECT_EQ(value, 16u);  // text at 0 + value 8 + output offset 8, once
  // The rows read back as written.
  Handle h = aout_test::open_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), "types-r");
  ASSERT_TRUE(xol_check_format(h.get(), xol_format_object));
  auto syms = aout_test::symbols(h.get());
  syms.push_back(nullptr);
  xol_reloc *relocs[8];
  ASSERT_EQ(xol_canonicalize_reloc(h.get(), aout_data(h.get())->text_section, relocs, syms.data()),
            6);
  const int rows[] = {6, 8, 16, 32, 40, 3};
  for (int i = 0; i < 6; i++) EXPECT_EQ(relocs[i]->howto, &aout_32_std_howto_table[rows[i]]) << i;
}

TEST(AoutWrite, CopyCarriesTheQmagicSubformat) {
  File f;
  f.magic = 0314;
  f.entry = 0x1020;
  f.text.assign(16, 0);
  Handle in = aout_test::open_object(f, "q-in");
  ASSERT_NE(in, nullptr);
  Output o;
  start(o, Description{}, "q-out");
  ASSERT_TRUE(xol_copy_private_section_data(in.get(), aout_data(in.get())->text_section,
                                            o.handle.get(), o.sections[0]));
  EXPECT_EQ(aout_data(o.handle.get())->subformat, aout_subformat_qmagic);
}

}  // namespace

namespace {

// Reads a fixture and writes it again through the library: sections,
// symbols (stabs, weak, set, indirect and warning kinds among them) and
// relocations of several rows.  The layout is canonical, so the copy has
// the fixture's bytes.
TEST(AoutWrite, CopyKeepsTheBytesOfACanonicalObject) {
  File f = aout_test::canonical_object();
  std::vector<uint8_t> original = aout_fixture::build(f);
  Handle in = aout_test::open_bytes(original, "copy-in");
  ASSERT_TRUE(xol_check_format(in.get(), xol_format_object));
  aout_file_data *ad = aout_data(in.get());
  auto syms = aout_test::symbols(in.get());
  ASSERT_EQ(syms.size(), f.symbols.size());
  syms.push_back(nullptr);

  std::string path = xol_test::temp_path("copy-out");
  Handle out(xol_openw(path.c_str(), "a.out-i386-linux"));
  xol *obfd = out.get();
  ASSERT_TRUE(xol_set_format(obfd, xol_format_object));
  ASSERT_TRUE(xol_set_arch_mach(obfd, xol_arch_i386, 0));
  xol_section *inputs[3] = {ad->text_section, ad->data_section, ad->bss_section};
  std::vector<xol_reloc *> relocs[2];
  for (int i = 0; i < 3; i++) {
    xol_section *o = xol_make_section_with_flags(obfd, inputs[i]->name, inputs[i]->flags);
    ASSERT_TRUE(xol_set_section_size(obfd, o, inputs[i]->size));
    inputs[i]->output_section = o;
    if (i == 2) break;
    relocs[i].resize(static_cast<size_t>(xol_get_reloc_upper_bound(in.get(), inputs[i])) /
                     sizeof(xol_reloc *));
    int64_t n = xol_canonicalize_reloc(in.get(), inputs[i], relocs[i].data(), syms.data());
    ASSERT_GE(n, 0);
    o->output_relocs = relocs[i].data();
    o->reloc_count = static_cast<unsigned>(n);
  }
  obfd->flags |= FILEF_HAS_RELOCS;
  ASSERT_TRUE(xol_set_symtab(obfd, syms.data(), static_cast<unsigned>(syms.size() - 1)));
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> bytes(inputs[i]->size);
    ASSERT_TRUE(xol_get_section_contents(in.get(), inputs[i], bytes.data(), 0, bytes.size()));
    ASSERT_TRUE(
        xol_set_section_contents(obfd, inputs[i]->output_section, bytes.data(), 0, bytes.size()));
  }
  ASSERT_TRUE(xol_close(out.release()));
  std::string copy = xol_test::read_file(path);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end()), original);
}

}  // namespace
