// The ELF link hash table's entry operations and binding tests, on a
// table made by the x86-64 output's create slot; resolution cases and
// hostile shared libraries through xol-link --resolve-only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// Checks the linker's symbol bookkeeping at two levels. The fixture's cases place entries in a
// hash table by hand and call the library's functions on them, so no input file is read. The later
// cases compile small sources, make a shared library with ld.lld and run xol-link as a separate
// process, judging it by exit status and printed text. In the fixture info_ ties things together:
// SetUp stores the output and its table there, entry() and table() reach the table through it, and
// the functions under test take its address.
class ElfLinkHash : public ::testing::Test {
 protected:
  void SetUp() override {
    xol_init();
    path_ = temp_path("elf-link-hash.o");
    out_ = xol_openw(path_.c_str(), "elf64-x86-64");
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    info_.output = out_;
    info_.executable = 1;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    // The casts in table() and entry() are unchecked and rely on this type.
    ASSERT_EQ(info_.hash->type, xol_link_hash_table_type_elf);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed assertion in SetUp, so either pointer may still be
    // null. The table goes first because freeing it takes the output, which must still be open.
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    if (out_ != nullptr) xol_close(out_);
  }
  elf_link_hash_table *table() { return reinterpret_cast<elf_link_hash_table *>(info_.hash); }
  // Finds or creates NAME, then overwrites its type and visibility. A repeated name gives the same
  // entry with its other fields kept. VIS is the ELF visibility: 0 default, 1 internal, 2 hidden,
  // 3 protected.
  elf_link_hash_entry *entry(const char *name, xol_link_hash_type type, unsigned vis = 0) {
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, true, true, false));
    h->root.type = type;
    if (type == xol_link_hash_type_defined || type == xol_link_hash_type_defweak) {
      h->root.section = xol_abs_section_ptr;
      h->root.value = 0;
    }
    h->other = static_cast<uint8_t>(vis);
    return h;
  }
  std::string path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
};

TEST_F(ElfLinkHash, NewEntryDefaults) {
  elf_link_hash_entry *h = entry("fresh", xol_link_hash_type_new);
  EXPECT_EQ(h->indx, -1);
  EXPECT_EQ(h->dynindx, -1);
  // x86-64 counts references: the initial count is 0.
  EXPECT_EQ(h->got.refcount, 0);
  EXPECT_EQ(h->plt.refcount, 0);
  EXPECT_TRUE(h->non_elf);
  EXPECT_FALSE(h->def_regular || h->ref_regular || h->forced_local);
  // The count starts at 1 because ELF reserves index 0 of a symbol table for the null symbol.
  EXPECT_EQ(table()->dynsymcount, 1u);
  EXPECT_EQ(table()->init_got_offset, -1);
}

// A hidden or internal definition becomes local and gets no index, while an undefined hidden name
// still gets one; in a relocatable executable a hidden definition gets both. The rows share one
// table, so the count runs 1, 2, 2, 2, 3, 4, 5 and each row compares with the value just before
// its call.
TEST_F(ElfLinkHash, RecordDynamicSymbol) {
  struct Row {
    const char *name;
    xol_link_hash_type type;
    unsigned vis;
    bool relocatable_executable;
    bool indexed;
    bool forced_local;
  } rows[] = {
      {"def_default", xol_link_hash_type_defined, 0, false, true, false},
      {"def_hidden", xol_link_hash_type_defined, 2, false, false, true},
      {"def_internal", xol_link_hash_type_defined, 1, false, false, true},
      {"undef_hidden", xol_link_hash_type_undefined, 2, false, true, false},
      {"def_hidden_relexec", xol_link_hash_type_defined, 2, true, true, true},
      {"def_protected", xol_link_hash_type_defined, 3, false, true, false},
  };
  for (const Row &r : rows) {
    table()->is_relocatable_executable = r.relocatable_executable;
    elf_link_hash_entry *h = entry(r.name, r.type, r.vis);
    uint64_t before = table()->dynsymcount;
    ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, h)) << r.name;
    EXPECT_EQ(h->dynindx != -1, r.indexed) << r.name;
    EXPECT_EQ(table()->dynsymcount, before + (r.indexed ? 1 : 0)) << r.name;
    EXPECT_EQ(h->forced_local != 0, r.forced_local) << r.name;
    // A second call changes nothing.
    int64_t idx = h->dynindx;
    ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, h));
    // For rows without an index idx is -1, so this also shows that a repeated call does not hand
    // one out late.
    EXPECT_EQ(h->dynindx, idx);
  }
}

TEST_F(ElfLinkHash, VersionedNameEntersDynstrUnversioned) {
  elf_link_hash_entry *v = entry("sym@@V2", xol_link_hash_type_defined);
  elf_link_hash_entry *p = entry("sym", xol_link_hash_type_defined);
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, v));
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, p));
  // Equal offsets mean that both names were entered as "sym" and share one string.
  EXPECT_EQ(v->dynstr_index, p->dynstr_index);
  // Only the dynamic string loses its version; the entry's own name must stay whole.
  EXPECT_STREQ(v->root.root.string, "sym@@V2");
}

TEST_F(ElfLinkHash, CopyIndirectAndHide) {
  elf_link_hash_entry *dir = entry("dir", xol_link_hash_type_defined);
  elf_link_hash_entry *ind = entry("ind", xol_link_hash_type_indirect);
  // entry() fills in nothing for an indirect symbol, so its target is linked by hand.
  ind->root.link = &dir->root;
  ind->ref_regular = 1;
  // Counts at the initial value stay as they are.
  _xol_elf_link_hash_copy_indirect(&info_, dir, ind);
  EXPECT_EQ(dir->got.refcount, 0);
  EXPECT_EQ(ind->got.refcount, 0);
  EXPECT_TRUE(dir->ref_regular);
  ind->got.refcount = 3;
  dir->got.refcount = 2;
  ind->plt.refcount = 1;
  // Gives the alias an index while the target still has -1, so the next copy has one to move.
  ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, ind));
  int64_t idx = ind->dynindx;
  _xol_elf_link_hash_copy_indirect(&info_, dir, ind);
  // The counts are added, 2 + 3 = 5, and the alias returns to 0, so its references are not held
  // twice. The index likewise moves, leaving one owner for the dynamic symbol.
  EXPECT_EQ(dir->got.refcount, 5);
  EXPECT_EQ(ind->got.refcount, 0);
  EXPECT_EQ(dir->plt.refcount, 1);
  EXPECT_EQ(dir->dynindx, idx);
  EXPECT_EQ(ind->dynindx, -1);

  dir->needs_plt = 1;
  _xol_elf_link_hash_hide_symbol(&info_, dir, true);
  EXPECT_TRUE(dir->forced_local);
  EXPECT_FALSE(dir->needs_plt);
  EXPECT_EQ(dir->dynindx, -1);
  // The count drops from 1 to -1, not to the initial 0, which keeps a hidden symbol distinct from
  // one that merely has no PLT references yet.
  EXPECT_EQ(dir->plt.refcount, -1);
}

TEST_F(ElfLinkHash, BindingTests) {
  info_.executable = 0;
  info_.shared = 1;
  // The two answers are not opposites. A protected function (type 2) cannot be preempted, so it is
  // not dynamic, yet its address may be a PLT entry in the executable, so references are not local
  // either. Protected data (type 1) has no such case.
  struct Row {
    const char *name;
    unsigned vis;
    unsigned type;
    bool def_regular, def_dynamic;
    bool symbolic;
    bool refs_local;  // _xol_elf_symbol_refs_local_p, local_protected false
    bool dynamic;     // _xol_elf_dynamic_symbol_p, not_local_protected false
  } rows[] = {
      {"default_def", 0, 2, true, false, false, false, true},
      {"default_def_symbolic", 0, 2, true, false, true, true, false},
      {"hidden_def", 2, 1, true, false, false, true, false},
      {"protected_func", 3, 2, true, false, false, false, false},
      {"protected_data", 3, 1, true, false, false, true, false},
      {"shared_only", 0, 2, false, true, false, false, true},
  };
  for (const Row &r : rows) {
    info_.symbolic = r.symbolic;
    elf_link_hash_entry *h = entry(r.name, xol_link_hash_type_defined, r.vis);
    h->type = static_cast<uint8_t>(r.type);
    h->def_regular = r.def_regular;
    h->def_dynamic = r.def_dynamic;
    // Stands for a symbol already recorded; what matters is that it is not -1. The table's count
    // is not kept in step.
    h->dynindx = 5;
    EXPECT_EQ(_xol_elf_symbol_refs_local_p(h, &info_, false), r.refs_local) << r.name;
    EXPECT_EQ(_xol_elf_dynamic_symbol_p(h, &info_, false), r.dynamic) << r.name;
  }
  // A symbol only a shared library defines is dynamic in an executable too.
  info_.shared = 0;
  info_.executable = 1;
  info_.symbolic = 0;
  // This is the entry of the last row again: def_dynamic and the index 5 remain from the loop.
  elf_link_hash_entry *h = entry("shared_only", xol_link_hash_type_defined);
  EXPECT_TRUE(_xol_elf_dynamic_symbol_p(h, &info_, false));
  EXPECT_FALSE(_xol_elf_symbol_refs_local_p(h, &info_, false));
}

// ---- resolution cases and hostile libraries, through the client ----

struct Files {
  std::string dir;
  // Each command starts its own shell, so the directory change has to be part of it. Relative
  // names also keep the printed file names short enough to match, such as "a.o".
  std::string cd() const { return "cd '" + dir + "' && "; }
};

Files make_dir(const std::string &name) {
  Files f{temp_path(name)};
  // Clearing the directory keeps objects and libraries of an earlier run out of this one.
  run("rm -rf '" + f.dir + "' && mkdir -p '" + f.dir + "'");
  return f;
}

std::string resolve(const Files &f, const std::string &args, int *status) {
  return run_output(
      f.cd() + build_program("xol-link") + " --resolve-only --print-resolution " + args + " 2>&1",
      status);
}

TEST(ElfResolution, TlsDefinitionAgainstLibraryObject) {
  Files f = make_dir("tls");
  // The nonzero initial value puts v in .tdata, which the message below names; a zero one would go
  // to .tbss.
  ASSERT_FALSE(compile("__thread int v = 1; int main(void) { return v; }", f.dir + "/a.o").empty());
  ASSERT_FALSE(compile("int v = 2;", f.dir + "/s.o", "-fPIC").empty());
  ASSERT_EQ(run(f.cd() + "ld.lld -shared s.o -o libs.so"), 0);
  int st = 0;
  std::string out = resolve(f, "a.o libs.so", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("v: TLS definition in a.o section .tdata"), std::string::npos) << out;
  EXPECT_NE(out.find("mismatches non-TLS definition in libs.so"), std::string::npos) << out;
}

TEST(ElfResolution, HiddenReferenceDropsLibraryDefinition) {
  Files f = make_dir("hidden-ref");
  ASSERT_FALSE(compile("__attribute__((visibility(\"hidden\"))) extern int which(void);"
                       "int main(void) { return which(); }",
                       f.dir + "/a.o")
                   .empty());
  ASSERT_FALSE(compile("int which(void) { return 4; }", f.dir + "/s.o", "-fPIC").empty());
  ASSERT_EQ(run(f.cd() + "ld.lld -shared s.o -o libs.so"), 0);
  int st = 0;
  // The library comes first: its definition is taken back by the hidden
  // reference, which leaves the name undefined and not dynamic.
  std::string out = resolve(f, "libs.so a.o", &st);
  EXPECT_EQ(st, 0) << out;
  // The file shown is the referring a.o, not libs.so, which shows that the library's definition is
  // gone.
  EXPECT_NE(out.find("which undefined a.o - 0x0 0 0 global - -"), std::string::npos) << out;
}

// Patches the 64-bit little-endian ELF file PATH: FIELD of the first
// section header of type TYPE becomes VALUE (offsets of Elf64_Shdr).
void patch_section(const std::string &path, uint32_t type, size_t field, uint64_t value) {
  std::string b = read_file(path);
  uint64_t shoff;
  uint16_t shentsize, shnum;
  // These are e_shoff, e_shentsize and e_shnum of the ELF header. The bytes are copied in host
  // order, which must therefore be little-endian too.
  std::memcpy(&shoff, &b[0x28], 8);
  std::memcpy(&shentsize, &b[0x3a], 2);
  std::memcpy(&shnum, &b[0x3c], 2);
  for (uint16_t i = 0; i < shnum; i++) {
    size_t h = shoff + static_cast<size_t>(i) * shentsize;
    uint32_t t;
    std::memcpy(&t, &b[h + 4], 4);
    if (t != type) continue;
    // Eight bytes are written whatever the field. At 0x20 that is sh_size; at 0x28 it covers the
    // four-byte sh_link and the sh_info after it, so 0xffff sets the link and zeroes sh_info.
    std::memcpy(&b[h + field], &value, 8);
    write_file(path, b);
    return;
  }
  // Reached only when no header matched; without this failure a test would go on with an unpatched
  // library.
  ADD_FAILURE() << "no section of type " << type << " in " << path;
}

TEST(ElfResolution, HostileLibrariesAreRefused) {
  // Each row damages one header field of a valid library. A size of 2 leaves a single 16-bit
  // version word, while the dynamic symbols include at least the null symbol and which.
  struct Row {
    const char *title;
    uint32_t type;
    size_t field;
    uint64_t value;
  } rows[] = {
      // .gnu.version with fewer words than symbols.
      {"short-versym", 0x6fffffffu, 0x20, 2},
      // .gnu.version larger than the file.
      {"huge-versym", 0x6fffffffu, 0x20, 0x7fffffff0},
      // .dynamic whose string table link is out of range.
      {"dynamic-link", 6, 0x28, 0xffff},
      // .dynamic claiming more bytes than the file holds.
      {"dynamic-size", 6, 0x20, 0x7fffffff0},
  };
  for (const Row &r : rows) {
    Files f = make_dir(std::string("hostile-") + r.title);
    ASSERT_FALSE(
        compile("int which(void); int main(void) { return which(); }", f.dir + "/a.o").empty());
    ASSERT_FALSE(compile("int which(void) { return 4; }", f.dir + "/s.o", "-fPIC").empty());
    // The version script makes ld.lld emit .gnu.version, which the versym rows need to find.
    write_file(f.dir + "/v.map", "V1 { global: which; local: *; };");
    ASSERT_EQ(run(f.cd() + "ld.lld -shared s.o --version-script=v.map -o libs.so"), 0);
    patch_section(f.dir + "/libs.so", r.type, r.field, r.value);
    int st = 0;
    std::string out = resolve(f, "a.o libs.so", &st);
    // Exactly 1 is wanted, not just any failure: a crash would end with another status.
    EXPECT_EQ(st, 1) << r.title << ": " << out;
    EXPECT_NE(out.find("error"), std::string::npos) << r.title << ": " << out;
  }
}

}  // namespace
