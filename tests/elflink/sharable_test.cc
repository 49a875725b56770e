// Sharable data: objects compiled with commons and data, patched to carry
// the sharable common index (0xff2a) or the sharable section flag
// (0x01000000), added to a link through an x86-64 vector whose back end
// uses the sharable hooks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/elf_patch.h"

namespace {

using namespace xol_test;

// The formats reported, without their arguments.
std::vector<std::string> g_errors;
void collect_error(const char *format, ...) { g_errors.push_back(format); }

// Links inputs into one hash table through private copies of the x86-64 vector and its back end
// record, with the sharable hooks put in. A test calls object, patches the file on disk where
// needed, calls add, and then reads the result through entry. A test that loops over rows runs
// TearDown, empties inputs_ and calls SetUp itself, because the framework does this setup just
// once per test.
class Sharable : public ::testing::Test {
 protected:
  void SetUp() override {
    xol_init();
    be_ = *static_cast<const elf_backend_record *>(xol_elf64_x86_64_vec.backend_record);
    be_.add_symbol_hook = _xol_elf_add_sharable_symbol;
    be_.section_from_xol_section = _xol_elf_sharable_section_from_xol_section;
    be_.symbol_processing = _xol_elf_sharable_symbol_processing;
    be_.common_definition = _xol_elf_sharable_common_definition;
    be_.common_section_index = _xol_elf_sharable_common_section_index;
    be_.common_section = _xol_elf_sharable_common_section;
    be_.merge_symbol = _xol_elf_sharable_merge_symbol;
    vec_ = xol_elf64_x86_64_vec;
    vec_.backend_record = &be_;
    out_path_ = temp_path("sharable-out.o");
    out_ = xol_openw(out_path_.c_str(), "elf64-x86-64");
    ASSERT_TRUE(out_ != nullptr && xol_set_format(out_, xol_format_object));
    // Opening by name picks the built-in vector, so the copy is put in afterwards, and before the
    // hash table is created from out_.
    out_->target = &vec_;
    cb_.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type,
                             xol_vma) { return true; };
    info_.callbacks = &cb_;
    info_.output = out_;
    info_.executable = 1;
    info_.hash = xol_link_hash_table_create(out_);
    ASSERT_TRUE(info_.hash != nullptr);
    g_errors.clear();
    old_handler_ = xol_set_error_handler(collect_error);
  }
  void TearDown() override {
    xol_set_error_handler(old_handler_);
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    // The inputs close after the table is freed, since its entries point to sections that the
    // inputs own.
    for (xol *f : inputs_) xol_close(f);
    if (out_ != nullptr) xol_close(out_);
  }
  // Compiles SOURCE to NAME.o and lets PATCH change the file.
  std::string object(const std::string &name, const std::string &source) {
    // -fcommon leaves an uninitialised global as a common symbol; without it pool would be defined
    // in .bss and have no common index to patch.
    paths_.push_back(compile(source, temp_path("sharable-" + name + ".o"), "-fcommon -O1"));
    return paths_.back();
  }
  bool add(const std::string &path) {
    xol *f = open_object(path);
    EXPECT_TRUE(f != nullptr) << path;
    if (f == nullptr) return false;
    // Recorded before the symbols are added, so TearDown also closes an input whose add fails.
    inputs_.push_back(f);
    // The hooks are reached through the target, so the swap has to come before the symbols are
    // added.
    f->target = &vec_;
    return xol_elf_link_add_symbols(f, &info_);
  }
  elf_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, false));
  }
  elf_backend_record be_{};
  xol_target vec_{};
  std::string out_path_;
  xol *out_ = nullptr;
  xol_link_callbacks cb_{};
  xol_link_info info_{};
  std::vector<std::string> paths_;
  // Kept in the order of the add calls, which lets tests name an owner by its index.
  std::vector<xol *> inputs_;
  xol_error_handler_type old_handler_ = nullptr;
};

TEST_F(Sharable, CommonsGatherInTheirInputsSharableSection) {
  // The larger common takes over; the first input's is the larger but in
  // the last row.
  struct Row {
    const char *title;
    bool first_sharable, second_sharable;
    int second_count;  // ints of the second input's common (the first has 8)
    int owner;         // which input's SHARABLE_COMMON holds the common
  } rows[] = {
      {"both sharable", true, true, 4, 0},
      {"ordinary then sharable", false, true, 4, 0},
      {"sharable then ordinary", true, false, 4, 0},
      {"sharable then a larger ordinary", true, false, 16, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.title);
    TearDown();
    // These handles are closed by now; left in the list, they would be closed again by the next
    // TearDown.
    inputs_.clear();
    SetUp();
    std::string a = object("a", "int pool[8]; int get_a(void) { return pool[0]; }");
    std::string b = object("b", "int pool[" + std::to_string(r.second_count) +
                                    "]; int get_b(void) { return pool[1]; }");
    if (r.first_sharable) patch_symbol_index(a, "pool", 0xff2a);
    if (r.second_sharable) patch_symbol_index(b, "pool", 0xff2a);
    ASSERT_TRUE(add(a));
    ASSERT_TRUE(add(b));
    elf_link_hash_entry *h = entry("pool");
    ASSERT_TRUE(h != nullptr);
    ASSERT_EQ(h->root.type, xol_link_hash_type_common);
    // The size is in bytes, with 4-byte ints: 8 against 4 gives 32, and 8 against 16 gives 64, the
    // one row where the second input becomes the owner.
    EXPECT_EQ(h->root.size, 4u * (r.second_count > 8 ? r.second_count : 8));
    xol_section *s = h->root.common->section;
    EXPECT_STREQ(s->name, "SHARABLE_COMMON");
    EXPECT_EQ(s->owner, inputs_[r.owner]);
    EXPECT_EQ(s->flags & (SECF_ALLOC | SECF_IS_COMMON | SECF_LINKER_CREATED),
              SECF_ALLOC | SECF_IS_COMMON | SECF_LINKER_CREATED);
    // Each input has its own section of this name, but the hooks map it back to the one reserved
    // index and the one canonical section.
    EXPECT_EQ(_xol_elf_sharable_common_section_index(s), ELF_SHN_SHARABLE_COMMON);
    EXPECT_EQ(_xol_elf_sharable_common_section(s), &_xol_elf_sharable_com_section);
    EXPECT_TRUE(g_errors.empty());
  }
}

TEST_F(Sharable, DefinitionsMustAgree) {
  // The sharable side is named first, whichever input it is.
  for (bool sharable_first : {true, false}) {
    SCOPED_TRACE(sharable_first ? "sharable first" : "sharable second");
    TearDown();
    inputs_.clear();
    SetUp();
    std::string a = object("a", "int flag = 1; int get_a(void) { return flag; }");
    std::string b = object("b", "int flag = 2; int get_b(void) { return flag; }");
    // The non-zero initialiser puts flag in .data, so marking that section makes one of the two
    // definitions sharable.
    patch_section_flags(sharable_first ? a : b, ".data", 0x01000000);
    ASSERT_TRUE(add(a));
    // Cleared so that the error code checked below comes from the failing add and not from earlier
    // work.
    xol_set_error(xol_error_no_error);
    EXPECT_FALSE(add(b));
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    ASSERT_EQ(g_errors.size(), 1u);
    // Just the format is recorded, so one text serves both orders; the names filled in are not
    // compared.
    EXPECT_EQ(g_errors[0],
              "%s: sharable symbol in %B section %A mismatches non-shrable symbol in %B section "
              "%A");
  }
}

TEST_F(Sharable, SharableDataAgreesWithItself) {
  // Sharable definitions and references of one kind pass; an ordinary
  // common meeting a sharable definition becomes sharable and yields.
  std::string a = object("a", "int flag = 1; int get_a(void) { return flag; }");
  std::string b = object("b", "extern int flag; int get_b(void) { return flag; }");
  // With -fcommon this is an ordinary common, left unpatched. It must not displace the definition
  // from a, so the owner stays inputs_[0].
  std::string c = object("c", "int flag; int get_c(void) { return flag; }");
  patch_section_flags(a, ".data", 0x01000000);
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(add(c));
  EXPECT_TRUE(g_errors.empty());
  elf_link_hash_entry *h = entry("flag");
  ASSERT_EQ(h->root.type, xol_link_hash_type_defined);
  EXPECT_EQ(h->root.section->owner, inputs_[0]);
}

// Calls the hooks directly, with no fixture or link, on both sharable and ordinary input.
TEST(SharableHooks, SlotsOnTheirOwn) {
  elf_internal_sym sym{};
  struct Row {
    uint32_t shndx;
    bool common;
  } rows[] = {{ELF_SHN_COMMON, true}, {ELF_SHN_SHARABLE_COMMON, true}, {1, false}, {0, false}};
  for (const Row &r : rows) {
    sym.st_shndx = r.shndx;
    EXPECT_EQ(_xol_elf_sharable_common_definition(&sym), r.common) << r.shndx;
  }
  // Sections without ELF data are ordinary.
  EXPECT_EQ(_xol_elf_sharable_common_section_index(xol_com_section_ptr), 0xfffffff2u);
  EXPECT_EQ(_xol_elf_sharable_common_section(xol_com_section_ptr), xol_com_section_ptr);
  int index = 0;
  EXPECT_TRUE(
      _xol_elf_sharable_section_from_xol_section(nullptr, &_xol_elf_sharable_com_section, &index));
  // In memory a reserved 16-bit index has its upper half set: 0xff2a in the file becomes
  // 0xffffff2a, just as 0xfff2 becomes 0xfffffff2 above.
  EXPECT_EQ(static_cast<uint32_t>(index), 0xffffff2au);
  EXPECT_FALSE(_xol_elf_sharable_section_from_xol_section(nullptr, xol_com_section_ptr, &index));
  const xol_section &s = _xol_elf_sharable_com_section;
  EXPECT_STREQ(s.name, "SHARABLE_COMMON");
  // An exact comparison: the canonical section lacks the SECF_ALLOC and SECF_LINKER_CREATED flags
  // that the sections made for the inputs carry.
  EXPECT_EQ(s.flags, SECF_IS_COMMON);
  EXPECT_TRUE(s.gc_mark);
  EXPECT_EQ(s.output_section, &s);

  // A canonical symbol of the sharable index: local, in the canonical
  // section, its size as value.
  elf_symbol es{};
  es.symbol.flags = SYMF_GLOBAL;
  es.internal_elf_sym.st_shndx = ELF_SHN_SHARABLE_COMMON;
  es.internal_elf_sym.st_size = 24;
  // The hook receives just the generic symbol, yet the index and size are set in internal_elf_sym,
  // so the symbol has to sit inside an elf_symbol.
  _xol_elf_sharable_symbol_processing(nullptr, &es.symbol);
  EXPECT_EQ(es.symbol.flags & SYMF_GLOBAL, 0u);
  EXPECT_EQ(es.symbol.section, &_xol_elf_sharable_com_section);
  EXPECT_EQ(es.symbol.value, 24u);
}

}  // namespace
