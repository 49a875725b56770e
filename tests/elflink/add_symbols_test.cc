// Adding ELF inputs to a link, on objects and libraries made at test time:
// an unused as-needed library leaves the table as it was, a used one
// stays with its DT_NEEDED entry, a library that may not satisfy regular
// references refuses, the back end's relocation scan sees every section's
// relocations as llvm-readelf lists them, and stabs sections join the
// shared stabs strings.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/elf_patch.h"

namespace {

using namespace xol_test;

// Holds format strings exactly as passed, with %B and %s unexpanded, so tests compare message
// templates rather than final text. This and the two records below are globals because the hooks
// that fill them are plain functions with no fixture pointer; SetUp empties all three before each
// test.
std::vector<std::string> g_errors;
void collect_error(const char *format, ...) { g_errors.push_back(format); }

std::vector<unsigned> g_stages;
// A null entry marks a call that reports a stage of as-needed loading, with the stage number
// carried in value. Calls about a symbol have an entry and are ignored, so g_stages holds just the
// stages, in order.
bool record_notice(xol_link_info *, xol_link_hash_entry *h, xol *, xol_section *, xol_vma value,
                   uint32_t, const char *) {
  if (h == nullptr) g_stages.push_back(static_cast<unsigned>(value));
  return true;
}

// Relocations the back end's scan was given: section name -> offsets.
std::map<std::string, std::vector<uint64_t>> g_scanned;
// Sections that share a name pool their offsets under one key. Indexing the map makes the key even
// when reloc_count is 0, so a scan of a section without relocations would show up as an extra
// entry.
bool record_relocs(xol *, xol_link_info *, xol_section *sec, const elf_internal_rela *relocs) {
  auto &v = g_scanned[sec->name];
  for (unsigned i = 0; i < sec->reloc_count; i++) v.push_back(relocs[i].r_offset);
  return true;
}

// Each test links through its own copies of the x86-64 target and back-end record. A test can then
// replace a back-end hook through be_ without changing the library's global records for the tests
// that follow.
class AddSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    xol_init();
    dir_ = temp_path("add-symbols");
    ASSERT_EQ(run("mkdir -p '" + dir_ + "'"), 0);
    be_ = *static_cast<const elf_backend_record *>(xol_elf64_x86_64_vec.backend_record);
    vec_ = xol_elf64_x86_64_vec;
    // The copied target still points at the library's record until this line, so without it later
    // changes to be_ would have no effect.
    vec_.backend_record = &be_;
    out_path_ = dir_ + "/out";
    out_ = xol_openw(out_path_.c_str(), "elf64-x86-64");
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    // Opening by name picks the library's own target, so the copy is put in afterwards, but before
    // the hash table is made from this output.
    out_->target = &vec_;
    cb_.notice = record_notice;
    cb_.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type,
                             xol_vma) { return true; };
    info_.callbacks = &cb_;
    info_.output = out_;
    info_.executable = 1;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    g_errors.clear();
    g_stages.clear();
    g_scanned.clear();
    old_handler_ = xol_set_error_handler(collect_error);
  }
  // The table is freed while the output is still open, because freeing takes both, and before the
  // inputs are closed, because its entries can point at their sections. The null checks matter
  // because gtest runs TearDown even after a fatal failure in SetUp.
  void TearDown() override {
    xol_set_error_handler(old_handler_);
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    for (xol *f : inputs_) xol_close(f);
    if (out_ != nullptr) xol_close(out_);
  }
  elf_link_hash_table *table() { return reinterpret_cast<elf_link_hash_table *>(info_.hash); }
  std::string object(const std::string &name, const std::string &source,
                     const std::string &flags = "-O1", const std::string &language = "c") {
    return compile(source, dir_ + "/" + name + ".o", flags, language);
  }
  // A shared library of SOURCE with soname SONAME.
  std::string library(const std::string &name, const std::string &source,
                      const std::string &soname) {
    // The intermediate object is NAME.o in the same directory, so a library and an object of one
    // test need different names or the later one overwrites the earlier.
    std::string o = object(name, source, "-O1 -fPIC");
    std::string so = dir_ + "/" + name + ".so";
    // EXPECT is used since gtest's ASSERT macros return without a value and so can't stand in a
    // function that returns a string.
    EXPECT_EQ(run("ld.lld -shared " + o + " -soname " + soname + " -o " + so), 0);
    return so;
  }
  xol *open(const std::string &path) {
    // Appending to a deque doesn't move its elements, so pointers into earlier paths stay valid
    // for as long as the fixture lives.
    paths_.push_back(path);
    xol *f = open_object(paths_.back());
    EXPECT_TRUE(f != nullptr) << path;
    if (f != nullptr) {
      inputs_.push_back(f);
      // Inputs get the same target copy as the output, so both sides of the link use be_ and any
      // hook set there.
      f->target = &vec_;
    }
    return f;
  }
  bool add(xol *f) { return f != nullptr && xol_elf_link_add_symbols(f, &info_); }
  // The DT_NEEDED entries made in the dynamic object.
  unsigned needed_entries() {
    // Without a dynamic object there can be no entries, so the count is 0 rather than a failure.
    if (table()->dynobj == nullptr) return 0;
    xol_section *dyn = xol_get_linker_section(table()->dynobj, ".dynamic");
    unsigned n = 0;
    // Steps over 16-byte entries, an 8-byte tag and an 8-byte value. The bound leaves out a
    // trailing part shorter than an entry, and a null section skips the loop.
    for (uint64_t off = 0; dyn != nullptr && off + 16 <= dyn->size; off += 16) {
      uint64_t tag = 0;
      std::memcpy(&tag, dyn->contents + off, 8);
      if (tag == 1) n++;
    }
    return n;
  }
  // Every entry's bytes, by name, and the undefined list.
  std::map<std::string, std::string> entries() {
    // Copies entry_size raw bytes from each entry, chain pointer and back-end fields included, so
    // a change to any field shows when two snapshots are compared. The copies hold addresses, so
    // only snapshots of the same table can be compared.
    std::map<std::string, std::string> out;
    xol_hash_table &ht = info_.hash->table;
    for (uint32_t i = 0; i < ht.size; i++)
      for (xol_hash_entry *e = ht.buckets[i]; e != nullptr; e = e->next)
        out[e->string] = std::string(reinterpret_cast<const char *>(e), ht.entry_size);
    return out;
  }
  std::vector<std::string> undefs() {
    std::vector<std::string> out;
    for (xol_link_hash_entry *h = info_.hash->undefs; h != nullptr; h = h->next)
      out.push_back(h->root.string);
    return out;
  }
  std::string dir_, out_path_;
  elf_backend_record be_{};
  xol_target vec_{};
  xol *out_ = nullptr;
  xol_link_callbacks cb_{};
  xol_link_info info_{};
  std::deque<std::string> paths_;
  std::vector<xol *> inputs_;
  xol_error_handler_type old_handler_ = nullptr;
};

TEST_F(AddSymbols, AsNeededLibraryLeavesOrStays) {
  std::string a = object("a", "int which(void); int main(void) { return which(); }");
  // The unused library references and defines names of its own and
  // references the program's.
  std::string u = library("u",
                          "extern int main(void); int u_helper(void);"
                          "int unrelated(void) { return u_helper() + main(); }",
                          "libu.so.1");
  std::string s = library("s", "int which(void) { return 4; }", "libs.so.1");
  ASSERT_TRUE(add(open(a)));
  // Taken after the program is added and before the library is, so the entry for main, which the
  // library also references, is part of what must come back unchanged.
  auto before = entries();
  auto before_undefs = undefs();
  uint64_t dynsyms = table()->dynsymcount;
  uint32_t count = info_.hash->table.count;

  xol *lu = open(u);
  xol_elf_set_dyn_lib_class(lu, elf_dyn_lib_class_as_needed);
  ASSERT_TRUE(add(lu));
  EXPECT_EQ(g_stages,
            (std::vector<unsigned>{xol_as_needed_notice_start, xol_as_needed_notice_not_needed}));
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(undefs(), before_undefs);
  EXPECT_EQ(table()->dynsymcount, dynsyms);
  EXPECT_EQ(info_.hash->table.count, count);
  EXPECT_EQ(needed_entries(), 0u);
  // A library that was not needed keeps its as-needed class, while the needed one below has its
  // class cleared to 0.
  EXPECT_EQ(xol_elf_get_dyn_lib_class(lu), unsigned{elf_dyn_lib_class_as_needed});

  g_stages.clear();
  xol *ls = open(s);
  xol_elf_set_dyn_lib_class(ls, elf_dyn_lib_class_as_needed);
  ASSERT_TRUE(add(ls));
  EXPECT_EQ(g_stages,
            (std::vector<unsigned>{xol_as_needed_notice_start, xol_as_needed_notice_needed}));
  EXPECT_EQ(xol_elf_get_dyn_lib_class(ls), 0u);
  EXPECT_EQ(needed_entries(), 1u);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info_.hash, "which", false, false, false));
  ASSERT_TRUE(h != nullptr);
  EXPECT_EQ(h->root.type, xol_link_hash_type_defined);
  EXPECT_TRUE(h->def_dynamic);
  EXPECT_EQ(xol_link_hash_lookup(info_.hash, "unrelated", false, false, false), nullptr);

  // The same soname again adds nothing.
  xol *again = open(
      library("s2", "int which(void) { return 5; } int more(void) { return 0; }", "libs.so.1"));
  // This library is not marked as-needed, so it is the repeated soname that keeps it out: the
  // missing "more" shows that its symbols were not entered at all.
  ASSERT_TRUE(add(again));
  EXPECT_EQ(needed_entries(), 1u);
  EXPECT_EQ(xol_link_hash_lookup(info_.hash, "more", false, false, false), nullptr);
}

TEST_F(AddSymbols, LibraryNotNamedRefusesRegularReference) {
  std::string a = object("a", "int which(void); int main(void) { return which(); }");
  std::string s = library("s", "int which(void) { return 4; }", "libs.so.1");
  ASSERT_TRUE(add(open(a)));
  xol *ls = open(s);
  xol_elf_set_dyn_lib_class(ls, elf_dyn_lib_class_no_needed | elf_dyn_lib_class_from_needed);
  // Cleared first so that the code read after the refusal can only come from this call.
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(add(ls));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(g_errors, (std::vector<std::string>{
                          "%B: undefined reference to symbol '%s'",
                          "note: '%s' is defined in DSO %B so try adding it to the linker command "
                          "line"}));
}

// What llvm-readelf -r lists: relocated section -> number of relocations.
std::map<std::string, size_t> readelf_relocs(const std::string &path) {
  std::map<std::string, size_t> out;
  // The capture drops the .rel or .rela prefix, so '.rela.text.g' is listed under ".text.g", the
  // name the scan reports. Ending at "entr" accepts both "entry" and "entries".
  std::regex head("Relocation section '\\.rela?([^']+)' at offset \\S+ contains (\\d+) entr");
  std::smatch m;
  // Must be a named variable: the regex iterators below point into it for the whole loop.
  std::string text = run_output("llvm-readelf -r " + path);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator();
       ++it)
    out[(*it)[1]] = std::stoul((*it)[2]);
  return out;
}

TEST_F(AddSymbols, RelocationScanSeesEverySection) {
  // The scan runs for inputs of the table's own back end (the table's
  // identifier is set as the x86-64 back end's own table has it).
  be_.check_relocs = record_relocs;
  std::string a = object("a",
                         "extern int ext; int f(void); int g(void) { return f() + ext; }"
                         "int *p = &ext;",
                         "-O1 -g -ffunction-sections");
  auto listed = readelf_relocs(a);
  // Makes sure the listing has code, data and debugging relocations, since a comparison with an
  // empty list would prove nothing.
  ASSERT_TRUE(listed.count(".text.g") && listed.count(".data") && listed.count(".debug_info"));
  for (unsigned strip : {0u, 1u}) {
    SCOPED_TRACE(strip ? "strip debugger" : "no strip");
    g_scanned.clear();
    // Each pass needs a fresh table, or the symbols of the first pass would still be in it during
    // the second. The identifier belongs to the table, so it is set again each time.
    xol_link_hash_table_free(out_, info_.hash);
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    table()->hash_table_id = elf_target_id_x86_64;
    info_.strip = strip;
    info_.keep_memory = strip == 0;
    xol *f = open(a);
    ASSERT_TRUE(add(f));
    std::map<std::string, size_t> scanned;
    for (auto &[name, offsets] : g_scanned) scanned[name] = offsets.size();
    std::map<std::string, size_t> want;
    // When stripping, sections whose names start with ".debug" must not be scanned: ".debug_info"
    // drops out of the expected map while ".text.g" and ".data" stay.
    for (auto &[name, n] : listed)
      if (!(strip && name.rfind(".debug", 0) == 0)) want[name] = n;
    EXPECT_EQ(scanned, want);
    // Kept on the section when the client keeps memory.
    xol_section *text = xol_get_section_by_name(f, ".text.g");
    ASSERT_TRUE(text != nullptr);
    auto *sd = static_cast<elf_section_data *>(text->format_data);
    EXPECT_EQ(sd->relocs != nullptr, strip == 0);
  }
}

TEST_F(AddSymbols, BadRelocationSymbolIndexRefused) {
  be_.check_relocs = record_relocs;
  table()->hash_table_id = elf_target_id_x86_64;
  std::string a = object("bad", "extern int ext; int g(void) { return ext; }");
  // The symbol index of the first relocation of .rela.text, far out.
  std::string b = read_file(a);
  // Builds a little-endian value from its highest byte down: bytes 34 12 give 0x12, then 0x1234.
  // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended.
  auto get = [&](size_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
    return v;
  };
  uint64_t shoff = get(0x28, 8), shnum = get(0x3c, 2);
  // The header index at 0x3e selects the section name table, and offset 24 of that 64-byte header
  // gives its place in the file.
  uint64_t names = get(shoff + 64 * get(0x3e, 2) + 24, 8);
  size_t at = 0;
  // From the section's file offset, 8 skips r_offset and 4 more skips the type in the low half of
  // r_info. A section at 0x200 gives 0x20c. If no name matches, at stays 0 and the assertion below
  // stops the test before it edits the ELF header.
  for (uint64_t i = 0; i < shnum; i++)
    if (std::strcmp(b.c_str() + names + get(shoff + 64 * i, 4), ".rela.text") == 0)
      at = get(shoff + 64 * i + 24, 8) + 8 + 4;  // the first record's symbol index
  ASSERT_NE(at, 0u);
  // Sets the two low bytes of the index, making it at least 0x7f7f, or 32639, far more symbols
  // than this small object has.
  b[at] = b[at + 1] = static_cast<char>(0x7f);
  write_file(a, b);
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(add(open(a)));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(g_errors, (std::vector<std::string>{"%B: bad reloc symbol index (0x%lx >= 0x%lx) for "
                                                "offset 0x%lx in section `%A'"}));
}

TEST_F(AddSymbols, StabsSectionsJoinTheSharedStrings) {
  // One compilation unit's stabs: the header record (its string-table
  // size as value) and a function.
  const char *const kStabs =
      ".section .stab,\"\",@progbits\n"
      ".long 1\n .byte 0, 0\n .short 1\n .long 8\n"
      ".long 5\n .byte 0x24, 0\n .short 0\n .long 0\n"
      ".section .stabstr,\"\",@progbits\n"
      ".byte 0\n .asciz \"a.c\"\n .asciz \"%s\"\n"
      ".text\n .globl %s\n %s: ret\n";
  std::vector<xol *> files;
  // Function names must be two characters long. The strings then take 1 + 4 + 3 = 8 bytes, the
  // size written in the header record, and the name starts at 1 + 4 = 5, the offset in the
  // function's record.
  for (const char *fn : {"f1", "f2"}) {
    char src[512];
    std::snprintf(src, sizeof src, kStabs, fn, fn, fn);
    files.push_back(open(object(fn, src, "", "assembler")));
  }
  struct Row {
    bool traditional;
    unsigned kind;
  } rows[] = {{true, 0}, {false, xol_section_info_kind_stabs}};
  // The traditional row has to come first: both rows share one table, and once the merged row has
  // created the shared strings, the check that they are absent would fail.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.traditional ? "traditional" : "merged");
    info_.traditional_format = r.traditional;
    xol *f = files[r.traditional ? 0 : 1];
    ASSERT_TRUE(add(f));
    xol_section *stab = xol_get_section_by_name(f, ".stab");
    ASSERT_TRUE(stab != nullptr);
    EXPECT_EQ(stab->info_kind, r.kind);
    EXPECT_EQ(table()->stab_info.stabstr != nullptr, !r.traditional);
  }
}

TEST_F(AddSymbols, CommonsOfPluginsAndThreadLocalCommonsGetTheirSections) {
  // The assembler gives a thread-local common no TLS type: patched in.
  std::string t = object("tcommon", ".comm tls,4,4\n .comm plain,4,4\n", "", "assembler");
  patch_symbol(t, "tls", 4, 1, 0x16);  // STB_GLOBAL, STT_TLS
  // Each row gives the kind of link or input and the section names expected for the two commons.
  struct Row {
    const char *title;
    bool plugin, relocatable;
    const char *plain, *tls;  // sections of the two commons' records
    uint32_t plain_flags;     // the plug-in's own "COMMON" section's flags
  } rows[] = {
      {"final link", false, false, "COMMON", ".tcommon", 0},
      {"relocatable link", false, true, "COMMON", "COMMON", 0},
      {"plug-in input", true, false, "COMMON", "COMMON",
       SECF_ALLOC | SECF_IS_COMMON | SECF_EXCLUDE | SECF_KEEP},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.title);
    xol_link_hash_table_free(out_, info_.hash);
    info_.relocatable = r.relocatable;
    info_.executable = !r.relocatable;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    // Opened again for each row, so every pass has an input whose flags and sections the earlier
    // passes have not touched.
    xol *f = open(t);
    ASSERT_TRUE(f != nullptr);
    // Set before the symbols are added, because it affects which section the commons are given.
    if (r.plugin) f->flags |= FILEF_PLUGIN;
    ASSERT_TRUE(add(f));
    for (auto [name, want] : {std::pair{"plain", r.plain}, std::pair{"tls", r.tls}}) {
      xol_link_hash_entry *h = xol_link_hash_lookup(info_.hash, name, false, false, false);
      ASSERT_TRUE(h != nullptr) << name;
      // Fatal, because the common record read on the next line is meaningful only for an entry of
      // this type.
      ASSERT_EQ(h->type, xol_link_hash_type_common) << name;
      EXPECT_STREQ(h->common->section->name, want) << name;
    }
    // Needs no null check, as the loop above has already ended the test if either symbol was
    // absent or not common.
    xol_section *plain =
        xol_link_hash_lookup(info_.hash, "plain", false, false, false)->common->section;
    // Tests that the listed flags are all present and allows others. Rows with 0 pass whatever the
    // flags are.
    EXPECT_EQ(plain->flags & r.plain_flags, r.plain_flags);
    // Holds for every row: even an ordinary common is recorded in a section owned by the input
    // file, not in one shared by all files.
    EXPECT_EQ(plain->owner, f);
    xol_section *tls =
        xol_link_hash_lookup(info_.hash, "tls", false, false, false)->common->section;
    // Compares the whole flag word, unlike the check on the plain common, so an extra flag on the
    // linker-made section fails too.
    if (std::strcmp(r.tls, ".tcommon") == 0)
      EXPECT_EQ(tls->flags, SECF_ALLOC | SECF_THREAD_LOCAL | SECF_IS_COMMON | SECF_LINKER_CREATED);
  }
}

}  // namespace
