// Sizing the dynamic sections: the flag entries per client setting, the
// version definitions a version script gives (read back after the string
// table is final), versions taken from "@"/"@@" names, the undefined-
// version check, the stack flags of real inputs, version references to
// the system's C library against ld.lld's, script assignments and the
// legacy stack-size symbol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elf/versioned_library.h"

namespace {

using namespace xol_test;

// Tag numbers from the ELF and GNU dynamic section definitions. entry() compares them with d_tag,
// so they are int64_t like the tag it takes.
constexpr int64_t kDtSymbolic = 16, kDtBindNow = 24, kDtRunpath = 29, kDtRpath = 15, kDtSoname = 14,
                  kDtFlags = 30, kDtFlags1 = 0x6ffffffb, kDtVerdef = 0x6ffffffc,
                  kDtVerdefnum = 0x6ffffffd, kDtVerneed = 0x6ffffffe, kDtVerneednum = 0x6fffffff;

// The client's pattern matcher: literal names and "*".
xol_version_expr *match(xol_version_expr_head *head, xol_version_expr *prev, const char *sym) {
  // A null PREV starts at the head of the list. Otherwise the search resumes after PREV, so a
  // caller that passes back each result walks through all patterns that match SYM, in script
  // order.
  for (xol_version_expr *e = prev != nullptr ? prev->next : head->list; e != nullptr; e = e->next)
    if (std::strcmp(e->pattern, "*") == 0 || std::strcmp(e->pattern, sym) == 0) return e;
  // Null means no further match, which also ends such a walk.
  return nullptr;
}

// These callbacks return true so the link carries on. The tests judge by the library's return
// value, its error code and the state it leaves, not by what was called.
bool cb_true_archive(xol_link_info *, xol *, const char *, xol **) { return true; }
bool cb_true_multiple(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma) {
  return true;
}
bool cb_true_undefined(xol_link_info *, const char *, xol *, xol_section *, xol_vma, bool) {
  return true;
}
bool cb_true_warning(xol_link_info *, const char *, const char *, xol *, xol_section *, xol_vma) {
  return true;
}
void cb_einfo(const char *, ...) {}

// Fixture that holds one output and its link state. A test calls open() first, then dynamic() if
// it needs the dynamic sections, fills the hash table with define(), add_input() and node(), and
// runs size(). After that entries() and entry() decode what was written. Tests that loop over rows
// call TearDown() themselves at the end of each row, so that the next open() starts from an empty
// link.
class SizeDynamic : public ::testing::Test {
 protected:
  // Builds everything from scratch except the containers that own nodes, patterns and paths, which
  // grow until the fixture is destroyed. SHARED picks between a library and an executable and also
  // goes into the file name.
  void open(bool shared, const char *target = "elf64-x86-64") {
    xol_init();
    path_ = temp_path(std::string("sizedyn-") + (shared ? "so" : "exe"));
    out_ = xol_openw(path_.c_str(), target);
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    callbacks_ = xol_link_callbacks{};
    callbacks_.add_archive_element = cb_true_archive;
    callbacks_.multiple_definition = cb_true_multiple;
    callbacks_.undefined_symbol = cb_true_undefined;
    callbacks_.warning = cb_true_warning;
    callbacks_.einfo = cb_einfo;
    // Clearing the whole structure also drops the version_info chain of the row before, so node()
    // counts from 1 again.
    info_ = xol_link_info{};
    info_.output = out_;
    info_.shared = shared;
    info_.executable = !shared;
    info_.emit_qor_hash = 1;
    info_.callbacks = &callbacks_;
    // The tail points into info_ itself, so it has to be set after the reset above. While the list
    // is empty, the first append through it writes info_.inputs.
    info_.inputs_tail = &info_.inputs;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    text_ = xol_make_section_with_flags(out_, ".text", SECF_ALLOC | SECF_CODE | SECF_HAS_CONTENTS);
    ASSERT_TRUE(text_ != nullptr);
    // The section serves as its own output section. Symbols from define() sit directly in it, with
    // no input section between.
    text_->output_section = text_;
  }
  void dynamic() { ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_)); }
  // Also run by gtest after the test body, hence a second time for tests that call it in a loop.
  // The null checks and the resets at the end make that second call do nothing.
  void TearDown() override {
    // The table is freed while the output it was created for is still open, because the call takes
    // both.
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    if (out_ != nullptr) xol_close(out_);
    // Inputs go last and in reverse order of opening, once the table that was filled from them is
    // gone.
    for (auto it = inputs_.rbegin(); it != inputs_.rend(); ++it) xol_close(*it);
    inputs_.clear();
    out_ = nullptr;
    info_.hash = nullptr;
  }
  // Makes a symbol look like a four-byte function (type 2 is STT_FUNC) defined by a regular object
  // at the start of .text. NAME may carry an "@" or "@@" version, which is stored as part of the
  // name and left for the sizing to split.
  elf_link_hash_entry *define(const char *name, bool dynamic = true) {
    // The cast relies on the generic entry being the first member, root, of the ELF entry. The
    // first two true arguments ask for the entry to be created and the name to be copied.
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, true, true, false));
    h->root.type = xol_link_hash_type_defined;
    h->root.section = text_;
    h->root.value = 0;
    h->def_regular = 1;
    h->non_elf = 0;
    h->type = 2;
    h->size = 4;
    // Gives the symbol a dynamic index. ScriptVersions later sees that index go back to -1 for a
    // name the script makes local.
    if (dynamic) EXPECT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, h));
    return h;
  }
  // Creates nothing, so a null result proves that the name was never entered. LinkAssignments
  // depends on this for the unused PROVIDE.
  elf_link_hash_entry *lookup(const char *name) {
    return reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, false));
  }
  void add_input(const std::string &path) {
    paths_.push_back(path);
    xol *in = open_object(paths_.back());
    ASSERT_TRUE(in != nullptr) << path;
    inputs_.push_back(in);
    // Shared libraries contribute symbols but stay off the input list, which holds just the
    // regular objects in the order they were added.
    if (in->format == xol_format_object && (in->flags & FILEF_DYNAMIC) == 0) {
      *info_.inputs_tail = in;
      // The tail moves to the new object's link field, so the next append lands behind it without
      // walking the list.
      info_.inputs_tail = &in->next_link_input;
    }
    ASSERT_TRUE(xol_link_add_symbols(in, &info_)) << path;
  }
  // Runs the step under test with a library name and a run path, both optional. The section
  // returned through the last argument is required by the call but not examined.
  bool size(const char *soname = nullptr, const char *rpath = nullptr) {
    xol_section *interp = nullptr;
    return xol_elf_size_dynamic_sections(out_, soname, rpath, nullptr, nullptr, nullptr, nullptr,
                                         &info_, &interp);
  }
  std::vector<elf_internal_dyn> entries() {
    std::vector<elf_internal_dyn> v;
    xol_section *dyn = xol_get_linker_section(out_, ".dynamic");
    // An ELF64 dynamic entry is 16 bytes, an 8-byte tag and an 8-byte value, so a size of 48 gives
    // entries at 0, 16 and 32. The loop covers the full size and does not stop at a null tag.
    // Without a .dynamic section the result is empty.
    for (uint64_t off = 0; dyn != nullptr && off < dyn->size; off += 16) {
      elf_internal_dyn d{};
      xol_elf64_swap_dyn_in(out_, dyn->contents + off, &d);
      v.push_back(d);
    }
    return v;
  }
  // The first entry of TAG, kept for the rest of the test; null if none.
  const elf_internal_dyn *entry(int64_t tag) {
    // The section is decoded anew on each call. A string entry fetched before the string table is
    // final holds an index and one fetched afterwards an offset, so callers ask again after that
    // step instead of reusing an older pointer.
    for (const elf_internal_dyn &d : entries())
      if (d.d_tag == tag) return &found_.emplace_back(d);
    return nullptr;
  }
  // The finished ".dynstr" as the final link writes it; every string
  // index handed out must have been turned into an offset by then.
  std::string emitted_dynstr() {
    // Static because the handler is a plain function pointer and its lambda can capture nothing.
    // It is reset on every call, as the count would otherwise carry over.
    static int asserts;
    asserts = 0;
    // The handler is replaced just around the emit, and the one found here is put back before the
    // count is checked.
    auto previous =
        xol_set_assert_handler([](const char *, const char *, const char *, int) { ++asserts; });
    std::string path = temp_path("dynstr.bin");
    xol *scratch = xol_openw(path.c_str(), "binary");
    EXPECT_NE(scratch, nullptr);
    auto *t = reinterpret_cast<elf_link_hash_table *>(info_.hash);
    EXPECT_TRUE(_xol_elf_strtab_emit(scratch, t->dynstr));
    xol_close_all_done(scratch);
    xol_set_assert_handler(previous);
    EXPECT_EQ(asserts, 0) << "string references left or missing";
    // Read after the close, when the bytes have reached the file.
    return read_file(path);
  }
  // Returns the text from OFFSET up to the next NUL. In a table of NUL, "abc", NUL, offset 1 gives
  // "abc" and offset 3 gives "c", so strings that share a tail read correctly. An offset past the
  // end yields a marker that makes the comparison fail with a readable message.
  static std::string at(const std::string &table, uint64_t offset) {
    return offset < table.size() ? std::string(table.c_str() + offset) : "<out of range>";
  }
  // Appends a version node to the script, as a version script block would. Names and patterns are
  // borrowed pointers, so callers pass string literals. Nodes must be added in script order,
  // because the position decides the version number.
  xol_version_tree *node(const char *name, std::vector<const char *> globals,
                         std::vector<const char *> locals = {}) {
    nodes_.push_back(std::make_unique<xol_version_tree>());
    xol_version_tree *t = nodes_.back().get();
    *t = xol_version_tree{};
    t->name = name;
    t->match = match;
    // One loop body fills both pattern lists. Each pair joins the strings to the head they belong
    // to, and LINK trails the last element so that the given order is kept.
    for (auto [list, head] : {std::pair{&globals, &t->globals}, std::pair{&locals, &t->locals}}) {
      xol_version_expr **link = &head->list;
      for (const char *p : *list) {
        exprs_.push_back(std::make_unique<xol_version_expr>());
        xol_version_expr *e = exprs_.back().get();
        *e = xol_version_expr{};
        e->pattern = p;
        // Everything except "*" counts as a literal name, in line with what match() accepts.
        e->literal = std::strcmp(p, "*") != 0;
        *link = e;
        link = &e->next;
      }
    }
    xol_version_tree **link = &info_.version_info;
    unsigned n = 1;
    // Walks to the end of the chain while counting, so the first node gets 1 and the third gets 3.
    // The base definition takes index 1 in the output, which is why ScriptVersions expects V1 at
    // index 2.
    for (; *link != nullptr; link = &(*link)->next) ++n;
    t->vernum = n;
    *link = t;
    return t;
  }
  std::string path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
  xol_link_callbacks callbacks_{};
  xol_section *text_ = nullptr;
  // A list, because entry() hands out addresses of its elements and these must stay valid as more
  // are added.
  std::list<elf_internal_dyn> found_;
  // Held by pointer, since info_ and other nodes refer to the trees by address and a growing
  // vector would move plain elements.
  std::vector<std::unique_ptr<xol_version_tree>> nodes_;
  std::vector<std::unique_ptr<xol_version_expr>> exprs_;
  std::vector<std::string> paths_;
  std::vector<xol *> inputs_;
};

// Checks which tag carries each flag. Value 8 (bind now) becomes DT_FLAGS with new_dtags and the
// older DT_BIND_NOW without. 0x18 needs DT_FLAGS even without new_dtags, as its bit 0x10 has no
// older tag. A symbolic library gets both DT_SYMBOLIC and bit 2 in DT_FLAGS.
TEST_F(SizeDynamic, FlagEntries) {
  struct Row {
    bool shared, new_dtags, symbolic;
    uint64_t dt_flags, dt_flags_1;
    int64_t flags;    // expected DT_FLAGS value, -1 for none
    bool bind_now;    // DT_BIND_NOW written
    // An executable loses bit 8 here, yet the entry is still written: input 8 gives 0, not a
    // missing entry. A library keeps the 8, and 0x8000001 passes through an executable unchanged.
    int64_t flags_1;  // expected DT_FLAGS_1 value, -1 for none
  } rows[] = {
      {true, true, false, 0, 0, -1, false, -1},
      {true, false, false, 8, 0, -1, true, -1},
      {true, true, false, 8, 0, 8, false, -1},
      {true, false, false, 0x18, 0, 0x18, false, -1},
      {true, true, true, 0, 0, 2, false, -1},
      {false, false, false, 0, 8, -1, false, 0},
      {true, false, false, 0, 8, -1, false, 8},
      {false, false, false, 0, 0x8000001, -1, false, 0x8000001},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "shared " << r.shared << " new " << r.new_dtags
                                      << " flags " << r.dt_flags << " flags_1 " << r.dt_flags_1);
    open(r.shared);
    dynamic();
    info_.new_dtags = r.new_dtags;
    info_.symbolic = r.symbolic;
    info_.dt_flags = r.dt_flags;
    info_.dt_flags_1 = r.dt_flags_1;
    ASSERT_TRUE(size());
    const elf_internal_dyn *f = entry(kDtFlags);
    // The cast to a signed type lets -1 stand for a missing entry, which stays distinct from an
    // entry whose value is 0.
    EXPECT_EQ(f != nullptr ? int64_t(f->d_val) : -1, r.flags);
    EXPECT_EQ(entry(kDtBindNow) != nullptr, r.bind_now);
    EXPECT_EQ(entry(kDtSymbolic) != nullptr, r.symbolic);
    const elf_internal_dyn *f1 = entry(kDtFlags1);
    EXPECT_EQ(f1 != nullptr ? int64_t(f1->d_val) : -1, r.flags_1);
    TearDown();
  }
}

// The run path goes into one of DT_RUNPATH and DT_RPATH, depending on new_dtags, and the other tag
// must be absent.
TEST_F(SizeDynamic, StringEntries) {
  for (bool new_dtags : {false, true}) {
    open(true);
    dynamic();
    info_.new_dtags = new_dtags;
    ASSERT_TRUE(size("libx.so.1", "/opt/lib"));
    EXPECT_NE(entry(kDtSoname), nullptr);
    EXPECT_EQ(entry(kDtRunpath) != nullptr, new_dtags);
    EXPECT_EQ(entry(kDtRpath) != nullptr, !new_dtags);
    // Once the strings are final, DT_STRSZ is the table's size and the
    // string entries are offsets within it.
    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
    const elf_internal_dyn *strsz = entry(10);
    ASSERT_NE(strsz, nullptr);
    uint64_t dynstr = xol_get_linker_section(out_, ".dynstr")->size;
    EXPECT_EQ(strsz->d_val, dynstr);
    // The lower bound is the leading empty string plus both names with their NULs: 1 + 9 + 1 + 8 +
    // 1 = 20 bytes.
    EXPECT_GE(dynstr, 1 + std::strlen("libx.so.1") + 1 + std::strlen("/opt/lib") + 1);
    for (int64_t tag : {kDtSoname, new_dtags ? kDtRunpath : kDtRpath})
      EXPECT_LT(entry(tag)->d_val, dynstr);
    // Compares the recorded size and offsets with the bytes really written, so an error shared by
    // the section size and DT_STRSZ would show up here.
    std::string text = emitted_dynstr();
    EXPECT_EQ(text.size(), dynstr);
    EXPECT_EQ(at(text, entry(kDtSoname)->d_val), "libx.so.1");
    EXPECT_EQ(at(text, entry(new_dtags ? kDtRunpath : kDtRpath)->d_val), "/opt/lib");
    TearDown();
  }
}

// The records of ".gnu.version_d" once the strings are final.
struct Verdef {
  // The aux and next values are byte offsets counted from the start of the record that holds them,
  // not from the start of the section.
  uint16_t flags, ndx, cnt;
  uint32_t hash, aux, next;
  // Runs in step with aux_name, one element per Verdaux read. Both may be shorter than cnt when
  // the chain or the section ends early.
  std::vector<uint32_t> aux_next;
  std::vector<uint32_t> aux_name;
};

// Follows the chain as a loader would, through vd_next and vda_next, instead of assuming that
// records lie back to back. That matters where two definitions share one Verdaux.
std::vector<Verdef> read_verdefs(xol *out, xol_section *s) {
  std::vector<Verdef> v;
  uint64_t off = 0;
  for (;;) {
    // A Verdef takes 20 bytes and a Verdaux 8. Both loops check that a whole record fits before
    // decoding it.
    if (off + 20 > s->size) break;
    elf_internal_verdef d{};
    _xol_elf_swap_verdef_in(out, s->contents + off, &d);
    Verdef r{d.vd_flags,          d.vd_ndx, d.vd_cnt, uint32_t(d.vd_hash), uint32_t(d.vd_aux),
             uint32_t(d.vd_next), {}};
    uint64_t a = off + d.vd_aux;
    for (unsigned i = 0; i < d.vd_cnt && a + 8 <= s->size; ++i) {
      elf_internal_verdaux x{};
      _xol_elf_swap_verdaux_in(out, s->contents + a, &x);
      r.aux_next.push_back(uint32_t(x.vda_next));
      r.aux_name.push_back(uint32_t(x.vda_name));
      if (x.vda_next == 0) break;
      a += x.vda_next;
    }
    v.push_back(r);
    // A zero offset marks the last record. Without this test the loop would read the same record
    // for ever.
    if (d.vd_next == 0) break;
    off += d.vd_next;
  }
  return v;
}

// With no script but a default version requested, the library's own name serves as both the base
// definition and the one real version.
TEST_F(SizeDynamic, DefaultVersionWithoutNodes) {
  open(true);
  dynamic();
  info_.create_default_version = 1;
  ASSERT_TRUE(size("libd.so"));
  xol_section *vd = xol_get_linker_section(out_, ".gnu.version_d");
  // Two 20-byte Verdefs share a single 8-byte Verdaux: 20 + 20 + 8 = 48. It sits at offset 40,
  // which is 40 from the first record and 20 from the second, as the aux values below confirm.
  ASSERT_EQ(vd->size, 48u);
  EXPECT_EQ(vd->flags & SECF_EXCLUDE, 0u);
  ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
  std::vector<Verdef> defs = read_verdefs(out_, vd);
  ASSERT_EQ(defs.size(), 2u);
  uint32_t h = xol_elf_hash("libd.so");
  EXPECT_EQ(defs[0].flags, 1);
  EXPECT_EQ(defs[0].ndx, 1);
  EXPECT_EQ(defs[0].aux, 40u);
  EXPECT_EQ(defs[0].next, 20u);
  EXPECT_EQ(defs[0].hash, h);
  EXPECT_EQ(defs[1].flags, 0);
  EXPECT_EQ(defs[1].ndx, 2);
  EXPECT_EQ(defs[1].aux, 20u);
  EXPECT_EQ(defs[1].next, 0u);
  // The version name is also entered as a symbol in the hash table.
  EXPECT_NE(lookup("libd.so"), nullptr);
  EXPECT_NE(entry(kDtVerdef), nullptr);
  EXPECT_EQ(entry(kDtVerdefnum)->d_val, 2u);
  std::string dynstr = emitted_dynstr();
  ASSERT_EQ(defs[1].aux_name.size(), 1u);
  EXPECT_EQ(at(dynstr, defs[1].aux_name[0]), "libd.so");
  EXPECT_EQ(at(dynstr, entry(kDtSoname)->d_val), "libd.so");
}

// Three script nodes, with V2 inheriting V1. Symbols get their node through a pattern or through
// the version in their name, and the records are read back from the section.
TEST_F(SizeDynamic, ScriptVersions) {
  open(true);
  dynamic();
  elf_link_hash_entry *f = define("f");
  elf_link_hash_entry *g = define("g");
  elf_link_hash_entry *hid = define("hid");
  // No pattern covers this name. The "@V1" suffix alone ties it to the node, and the single "@"
  // makes it a hidden, non-default version.
  define("g_old@V1");
  xol_version_tree *v1 = node("V1", {"f"}, {"hid"});
  xol_version_tree *v2 = node("V2", {"g"});
  // Has no patterns and no dependencies, and no symbol uses it. Such a node is still written, with
  // flag 2 (weak) set.
  node("V3", {});
  // The node keeps a bare pointer to this object, so it has to live until the records have been
  // written.
  auto dep = std::make_unique<xol_version_deps>();
  dep->version_needed = v1;
  v2->deps = dep.get();
  ASSERT_TRUE(size("libv.so"));
  EXPECT_EQ(f->verinfo.script_version, v1);
  EXPECT_EQ(g->verinfo.script_version, v2);
  EXPECT_TRUE(hid->forced_local);
  EXPECT_EQ(hid->dynindx, -1);
  EXPECT_EQ(lookup("g_old@V1")->verinfo.script_version, v1);
  EXPECT_TRUE(lookup("g_old@V1")->hidden);

  xol_section *vd = xol_get_linker_section(out_, ".gnu.version_d");
  // Each definition takes 20 + 8 bytes, once for the base and once per node. V2 needs a further 8
  // for the Verdaux naming its parent V1, giving 28 + 84 + 8 = 120.
  ASSERT_EQ(vd->size, 28u + 3 * 28 + 8);
  ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
  std::vector<Verdef> defs = read_verdefs(out_, vd);
  ASSERT_EQ(defs.size(), 4u);
  // Index 1 with flag 1 belongs to the base, which is named after the library. V2 has two Verdaux,
  // so its next record begins 20 + 2 * 8 = 36 bytes on, while the others advance by 28.
  struct Want {
    uint16_t flags, ndx, cnt;
    const char *name;
    uint32_t next;
  } want[] = {
      {1, 1, 1, "libv.so", 28}, {0, 2, 1, "V1", 28}, {0, 3, 2, "V2", 36}, {2, 4, 1, "V3", 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(defs[i].flags, want[i].flags);
    EXPECT_EQ(defs[i].ndx, want[i].ndx);
    EXPECT_EQ(defs[i].cnt, want[i].cnt);
    EXPECT_EQ(defs[i].hash, xol_elf_hash(want[i].name));
    EXPECT_EQ(defs[i].aux, 20u);
    EXPECT_EQ(defs[i].next, want[i].next);
  }
  // The second Verdaux lies directly behind the first, and its zero ends the chain.
  EXPECT_EQ(defs[2].aux_next, (std::vector<uint32_t>{8, 0}));
  std::string dynstr = emitted_dynstr();
  // The first name of each record is the version itself, followed by the versions it inherits.
  const std::vector<std::vector<std::string>> names = {{"libv.so"}, {"V1"}, {"V2", "V1"}, {"V3"}};
  for (size_t i = 0; i < 4; ++i) {
    std::vector<std::string> got;
    for (uint32_t o : defs[i].aux_name) got.push_back(at(dynstr, o));
    EXPECT_EQ(got, names[i]);
  }
  // The count includes the base definition.
  EXPECT_EQ(static_cast<elf_file_data *>(out_->format_data)->verdef_count, 4u);
}

// No script is given, so the name alone decides. An empty version makes no node: "@" hides the
// symbol and "@@" leaves it visible. An unknown version gets a new node in an executable but is an
// error in a library, where versions have to come from a script.
TEST_F(SizeDynamic, VersionsFromNames) {
  struct Row {
    bool shared;
    const char *name;
    bool ok, hidden, node_made;
  } rows[] = {
      {true, "plain@", true, true, false},      {true, "dflt@@", true, false, false},
      {false, "exe@@VNEW", true, false, true},  {false, "exe_hidden@VNEW", true, true, true},
      {true, "lib@@VNEW", false, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    open(r.shared);
    dynamic();
    elf_link_hash_entry *h = define(r.name);
    StderrCapture err;
    // Cleared so that the code checked after a failure comes from this call.
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(size(), r.ok);
    std::string text = err.finish();
    EXPECT_EQ(bool(h->hidden), r.hidden);
    if (!r.ok) {
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
      EXPECT_NE(text.find("version node not found for symbol lib@@VNEW"), std::string::npos)
          << text;
    }
    // The chain started out empty, so a node found here was made by the sizing itself. Being the
    // first, it is numbered 1.
    xol_version_tree *t = info_.version_info;
    EXPECT_EQ(t != nullptr, r.node_made);
    if (t != nullptr) {
      EXPECT_STREQ(t->name, "VNEW");
      EXPECT_EQ(t->vernum, 1u);
      EXPECT_TRUE(t->used);
      EXPECT_EQ(h->verinfo.script_version, t);
    }
    TearDown();
  }
}

// A literal name in the script with no matching symbol fails the sizing unless
// allow_undefined_version is set. Searching for "present:" makes sure the defined name is not
// reported along with it.
TEST_F(SizeDynamic, UndefinedVersion) {
  for (bool allow : {false, true}) {
    open(true);
    dynamic();
    define("present");
    node("V1", {"present", "absent"});
    info_.allow_undefined_version = allow;
    StderrCapture err;
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(size(), allow);
    std::string text = err.finish();
    EXPECT_EQ(text.find("absent: undefined version: V1") != std::string::npos, !allow) << text;
    EXPECT_EQ(text.find("present:"), std::string::npos) << text;
    if (!allow) EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    TearDown();
  }
}

TEST_F(SizeDynamic, StackFlagsFromInputs) {
  std::string plain = compile("int f(void) { return 0; }\n", "stack-plain.o");
  // The "x" flag on the note asks for an executable stack. One such object among the inputs is
  // enough to turn the result from 6 to 7.
  std::string exec = compile(".section .note.GNU-stack,\"x\",@progbits\n.text\ng: ret\n",
                             "stack-exec.o", "", "assembler");
  std::string bare = compile(".text\nh: ret\n", "stack-bare.o", "", "assembler");
  ASSERT_FALSE(plain.empty() || exec.empty() || bare.empty());
  struct Row {
    std::vector<std::string> inputs;
    // An explicit setting overrides the notes: exec gives 7 despite a plain input, and noexec
    // gives 6 despite an executable one.
    bool exec_stack, no_exec_stack;
    // Without any note the flags stay 0, meaning undecided, unless a size is given. A size needs a
    // stack header, so the default of 7 is then filled in.
    int64_t stack_size;
    uint32_t flags;
  } rows[] = {
      {{plain}, false, false, 0, 6},
      {{plain, exec}, false, false, 0, 7},
      // Without a note the back end's default decides: x86-64 stacks are
      // executable by default.
      {{bare}, false, false, 0, 0},
      {{bare}, false, false, 0x100000, 7},
      {{exec}, false, true, 0, 6},
      {{plain}, true, false, 0, 7},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.inputs.size() << " inputs, exec " << r.exec_stack
                                      << " noexec " << r.no_exec_stack);
    open(false);
    // These rows never call dynamic(). The stack flags have to be settled for an output without
    // dynamic sections as well.
    for (const std::string &p : r.inputs) add_input(p);
    info_.exec_stack = r.exec_stack;
    info_.no_exec_stack = r.no_exec_stack;
    info_.stack_size = r.stack_size;
    ASSERT_TRUE(size());
    // The values are program header permissions: read and write make 6, and execute adds 1.
    EXPECT_EQ(static_cast<elf_file_data *>(out_->format_data)->output->stack_flags, r.flags);
    TearDown();
  }
}

// The versions a library's references use in other libraries, one
// Verneed per library, as ld.lld lists them for the same inputs: the
// system's C library and a library of two versions (one inheriting the
// other), alone and together.
using VersionSet = std::set<std::tuple<std::string, uint32_t, unsigned>>;  // name, hash, flags

// Links INPUTS with ld.lld and returns the version needs of the result, keyed by library name.
// Sets make the comparison independent of the order in which either linker lists versions.
std::map<std::string, VersionSet> lld_version_needs(const std::vector<std::string> &inputs,
                                                    const std::string &out) {
  std::string cmd = "ld.lld -shared -o " + out;
  for (const std::string &i : inputs) cmd += " " + i;
  EXPECT_EQ(run(cmd), 0) << cmd;
  // The report nests each file's data under a key. Taking the first member avoids having to know
  // how that key is spelled.
  auto doc = nlohmann::json::parse(
      run_output("llvm-readobj --elf-output-style=JSON --version-info " + out));
  std::map<std::string, VersionSet> needs;
  for (auto &dep : doc[0].begin().value()["VersionRequirements"])
    for (auto &e : dep["Dependency"]["Entries"])
      needs[dep["Dependency"]["FileName"]].emplace(e["Entry"]["Name"], e["Entry"]["Hash"],
                                                   e["Entry"]["Flags"]["RawFlags"]);
  return needs;
}

TEST_F(SizeDynamic, VersionReferencesAgreeWithLld) {
  const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
  if (!file_exists(libc)) GTEST_SKIP() << "no x86-64 C library at " << libc;
  const std::string &libv = elf_test::versioned_library();
  ASSERT_FALSE(libv.empty());
  std::string obj = compile(
      "#include <stdio.h>\n#include <stdlib.h>\n"
      "int foo(void); int bar(void); extern int hidden_data;\n"
      "int use(void) { printf(\"x\"); puts(\"y\"); exit(foo() + bar() + hidden_data); }\n",
      "verneed.o", "-fPIC");
  ASSERT_FALSE(obj.empty());
  struct Row {
    std::vector<std::string> libs;
  } rows[] = {{{libc}}, {{libv}}, {{libv, libc}}};
  for (const Row &r : rows) {
    std::vector<std::string> inputs{obj};
    inputs.insert(inputs.end(), r.libs.begin(), r.libs.end());
    SCOPED_TRACE(::testing::PrintToString(inputs));
    std::map<std::string, VersionSet> want = lld_version_needs(inputs, temp_path("libneeds.so"));
    // Guards the comparison: an empty or partial answer from the reference linker must not pass as
    // agreement.
    ASSERT_EQ(want.size(), r.libs.size());

    open(true);
    dynamic();
    for (const std::string &i : inputs) add_input(i);
    ASSERT_TRUE(size("libneeds.so"));
    elf_file_data *td = static_cast<elf_file_data *>(out_->format_data);
    std::map<std::string, VersionSet> ours;
    // Compared with count further down. If two references shared an index, the set would be the
    // smaller of the two.
    std::set<uint16_t> indices;
    size_t count = 0;
    // Walks the in-memory records first, one per library with its versions chained below. The
    // encoded section is checked separately after the strings are final.
    for (elf_internal_verneed *n = td->verref; n != nullptr; n = n->vn_nextref) {
      VersionSet &v = ours[xol_elf_get_dt_soname(n->vn_owner)];
      for (elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
        v.emplace(a->vna_nodename, uint32_t(a->vna_hash), a->vna_flags);
        indices.insert(a->vna_other);
        ++count;
      }
    }
    EXPECT_EQ(ours, want);
    EXPECT_EQ(td->verref_count, r.libs.size());
    // Aliases of versioned names stay out of the dynamic symbols.
    int indexed_aliases = 0;
    xol_link_hash_traverse(
        info_.hash,
        [](xol_link_hash_entry *e, void *data) {
          auto *h = reinterpret_cast<elf_link_hash_entry *>(e);
          if (e->type == xol_link_hash_type_indirect && h->dynindx != -1)
            ++*static_cast<int *>(data);
          return true;
        },
        &indexed_aliases);
    EXPECT_EQ(indexed_aliases, 0);
    // Output version indices follow the base definition: 2, 3, ... once each.
    ASSERT_EQ(indices.size(), count);
    // The set is sorted and holds count distinct values, so a minimum of 2 and a maximum of count
    // + 1 leave no gaps. Three versions must be numbered 2, 3 and 4.
    EXPECT_EQ(*indices.begin(), 2u);
    EXPECT_EQ(*indices.rbegin(), count + 1);
    EXPECT_NE(entry(kDtVerneed), nullptr);
    EXPECT_EQ(entry(kDtVerneednum)->d_val, r.libs.size());
    // This output defines no versions of its own, so the definition section is dropped. The
    // per-symbol version table has to stay, because it carries the indices of the references.
    EXPECT_TRUE(xol_get_linker_section(out_, ".gnu.version_d")->flags & SECF_EXCLUDE);
    EXPECT_FALSE(xol_get_linker_section(out_, ".gnu.version")->flags & SECF_EXCLUDE);
    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
    xol_section *vr = xol_get_linker_section(out_, ".gnu.version_r");
    // Verneed and Vernaux records are 16 bytes each, so two libraries with three versions between
    // them take 16 * 5 = 80.
    EXPECT_EQ(vr->size, 16u * (r.libs.size() + count));
    // The records as the loader reads them, names through the final table.
    std::string dynstr = emitted_dynstr();
    std::map<std::string, std::set<std::string>> written, expected;
    // Reduced to names, since hashes and flags were already compared on the in-memory records.
    for (auto &[file, set] : want)
      for (auto &v : set) expected[file].insert(std::get<0>(v));
    for (uint64_t off = 0; off + 16 <= vr->size;) {
      elf_internal_verneed n{};
      _xol_elf_swap_verneed_in(out_, vr->contents + off, &n);
      // As with definitions, vn_aux and vn_next count from this Verneed and vna_next from its own
      // Vernaux.
      uint64_t a = off + n.vn_aux;
      for (unsigned k = 0; k < n.vn_cnt && a + 16 <= vr->size; ++k) {
        elf_internal_vernaux x{};
        _xol_elf_swap_vernaux_in(out_, vr->contents + a, &x);
        written[at(dynstr, n.vn_file)].insert(at(dynstr, x.vna_name));
        a += x.vna_next;
      }
      if (n.vn_next == 0) break;
      off += n.vn_next;
    }
    EXPECT_EQ(written, expected);
    TearDown();
  }
}

// The last two arguments of the assignment call are PROVIDE and hidden, in that order.
TEST_F(SizeDynamic, LinkAssignments) {
  open(true);
  dynamic();
  // PROVIDE of a name nobody uses makes nothing.
  EXPECT_TRUE(xol_elf_record_link_assignment(out_, &info_, "nobody", true, false));
  EXPECT_EQ(lookup("nobody"), nullptr);
  // A referenced name becomes a regular definition, dynamic in a library.
  auto *u = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info_.hash, "used", true, true, false));
  u->root.type = xol_link_hash_type_undefined;
  u->root.ref_file = nullptr;
  // Put on the table's list of undefined symbols, as a reference from an object would be, so that
  // the assignment finds the entry in the state it would have in a link.
  xol_link_add_undef(info_.hash, &u->root);
  EXPECT_TRUE(xol_elf_record_link_assignment(out_, &info_, "used", true, false));
  // The call receives no value or section, so the entry goes back to new while def_regular already
  // marks it as defined by the link.
  EXPECT_EQ(u->root.type, xol_link_hash_type_new);
  EXPECT_TRUE(u->def_regular);
  EXPECT_NE(u->dynindx, -1);
  // Hidden: forced local, no dynamic index.
  EXPECT_TRUE(xol_elf_record_link_assignment(out_, &info_, "secret", false, true));
  EXPECT_TRUE(lookup("secret")->forced_local);
  EXPECT_EQ(lookup("secret")->dynindx, -1);
  // A warning symbol takes no assignment.
  auto *w = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info_.hash, "warned", true, true, false));
  w->root.type = xol_link_hash_type_warning;
  // A warning entry refers to another symbol through link, so it is given a real one to point at.
  w->root.link = &u->root;
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(xol_elf_record_link_assignment(out_, &info_, "warned", false, false));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
}

// The size comes from the symbol if it is absolute and no size was preset. A preset size wins with
// a message, and a symbol in a section is reported and replaced by the default of 0x1000. If the
// symbol is merely referenced, the call defines it with the size chosen.
TEST_F(SizeDynamic, LegacyStackSymbol) {
  struct Row {
    bool absolute, defined;
    int64_t preset;
    int64_t want;
    const char *message;
  } rows[] = {
      {true, true, 0, 0x4000, nullptr},
      {false, true, 0, 0x1000, "__stacksize not absolute"},
      {true, true, 0x2000, 0x2000, "stack size specified and __stacksize set"},
      {true, false, 0, 0x1000, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.absolute << r.defined << r.preset);
    open(false);
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, "__stacksize", true, true, false));
    if (r.defined) {
      h->root.type = xol_link_hash_type_defined;
      h->root.section = r.absolute ? xol_abs_section_ptr : text_;
      h->root.value = 0x4000;
      h->def_regular = 1;
    } else {
      h->root.type = xol_link_hash_type_undefined;
      h->root.ref_file = nullptr;
    }
    info_.stack_size = r.preset;
    StderrCapture err;
    ASSERT_TRUE(xol_elf_stack_segment_size(out_, &info_, "__stacksize", 0x1000));
    std::string text = err.finish();
    EXPECT_EQ(info_.stack_size, r.want);
    if (r.message != nullptr)
      EXPECT_NE(text.find(r.message), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
    // Type 1 is STT_OBJECT. The symbol is marked as data in every row, including those that report
    // a message.
    EXPECT_EQ(h->type, 1u);
    if (!r.defined) {
      EXPECT_EQ(h->root.type, xol_link_hash_type_defined);
      EXPECT_EQ(h->root.value, 0x1000u);
      EXPECT_TRUE(h->def_regular);
    }
    TearDown();
  }
}

// The array entries follow the output sections that received input; a
// library refuses ".preinit_array", naming the input that has one.
TEST_F(SizeDynamic, ArrayEntries) {
  // Supplies an input with a .preinit_array section, which the error message has to name. It is
  // added in every row.
  std::string arrays = compile(
      "static void f(void) {}\n"
      "__attribute__((section(\".preinit_array\"), used)) static void (*p)(void) = f;\n",
      "preinit.o");
  ASSERT_FALSE(arrays.empty());
  struct Row {
    bool shared;
    // Names the output sections marked as having received input. The library row with .init_array
    // alone passes although the object holds a .preinit_array, which shows that the refusal
    // depends on this mark.
    std::vector<const char *> with_input;
    bool ok;
    // Each array section brings a pair of tags: 25 and 27 for .init_array, 26 and 28 for
    // .fini_array, 32 and 33 for .preinit_array. The refused library expects none, not even for
    // its .init_array.
    std::vector<int64_t> tags;
  } rows[] = {
      {false, {".init_array", ".fini_array"}, true, {25, 27, 26, 28}},
      {false, {".preinit_array"}, true, {32, 33}},
      {true, {".init_array"}, true, {25, 27}},
      {true, {".preinit_array", ".init_array"}, false, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "shared " << r.shared << " " << r.with_input[0]);
    open(r.shared);
    dynamic();
    add_input(arrays);
    for (const char *name : {".init_array", ".fini_array", ".preinit_array"}) {
      xol_section *s = xol_make_section_with_flags(out_, name, SECF_ALLOC | SECF_HAS_CONTENTS);
      ASSERT_NE(s, nullptr);
      // Set by hand, since no layout has assigned input sections to these outputs. All three
      // sections exist in every row, so existence alone must not produce an entry.
      for (const char *w : r.with_input) s->has_input |= std::strcmp(w, name) == 0;
    }
    StderrCapture err;
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(size(), r.ok);
    std::string text = err.finish();
    if (!r.ok) {
      EXPECT_EQ(xol_get_error(), xol_error_nonrepresentable_section);
      EXPECT_NE(text.find("preinit.o: .preinit_array section is not allowed in DSO"),
                std::string::npos)
          << text;
    }
    // Goes through all six tags so that unexpected entries fail as well as missing ones.
    for (int64_t tag : {25, 26, 27, 28, 32, 33}) {
      bool want = std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
      EXPECT_EQ(entry(tag) != nullptr, want) << tag;
    }
    TearDown();
  }
}

// Linker sections the sizing fills must exist: without them the step
// fails rather than going on.
TEST_F(SizeDynamic, MissingLinkerSectionsFail) {
  // Static for the same reason as in emitted_dynstr(): the handler cannot capture.
  static int asserts;
  asserts = 0;
  auto previous =
      xol_set_assert_handler([](const char *, const char *, const char *, int) { ++asserts; });
  for (const char *name : {".interp", ".gnu.version_d", ".gnu.version_r", ".gnu.version"}) {
    SCOPED_TRACE(name);
    open(false);
    dynamic();
    // Without this flag the section no longer counts as made by the linker, so the sizing does not
    // find it although it is still in the output.
    xol_get_linker_section(out_, name)->flags &= ~SECF_LINKER_CREATED;
    xol_set_error(xol_error_no_error);
    // The counter runs on across the rows, so each row compares with its own starting value.
    int before = asserts;
    EXPECT_FALSE(size());
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
    EXPECT_GT(asserts, before);
    TearDown();
  }
  xol_set_assert_handler(previous);
}

}  // namespace
