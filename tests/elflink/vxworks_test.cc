// The VxWorks hooks on the i386 VxWorks vector: the GOTT symbol test with
// and without a leading character, the bindings the two symbol hooks give,
// the unloaded PLT relocation section and its header links, and the
// thread-variable dynamic entries.
#include <gtest/gtest.h>

#include <string>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "tests/elflink/link_output.h"

namespace {

using namespace xol_test;

// A symbol's st_info holds its binding in the high four bits and its type in the low four, so a
// global function is kGlobal << 4 | kFunc = 0x12. kWeak and kFunc share the value 2 but belong to
// different halves.
constexpr unsigned char kWeak = 2, kGlobal = 1, kFunc = 2;

// Each test calls open() first, because the hooks work on the output descriptor and link
// information it prepares. A test that loops over several links ends each round with TearDown(),
// so that the next open() starts afresh.
class VxWorks : public LinkOutputTest {
 protected:
  void open(bool shared) {
    // The VxWorks vector is in no search list: the descriptor is opened
    // for i386 and given the record before its format is set.
    ASSERT_NO_FATAL_FAILURE(open_output("vxworks.out", "elf32-i386", &xol_elf32_i386_vxworks_vec));
    info_.shared = shared;
    info_.executable = !shared;
  }
  // Looks a symbol up without creating it, so null means that the code under test never entered
  // the name. The cast relies on the generic hash entry being the first member of the ELF one.
  elf_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, false));
  }
};

TEST_F(VxWorks, GottSymbolsBehindTheLeadingCharacter) {
  open(false);
  struct Row {
    char lead;
    const char *name;
    bool gott;
  };
  // The leading character must be present and is removed exactly once. With '_', "___GOTT_BASE__"
  // loses one of its three underscores and matches, while "__GOTT_BASE__" is left with one too
  // few. With no leading character the results are the other way round. The 'x' row shows that the
  // first character is compared, not merely skipped.
  const Row rows[] = {
      {0, "__GOTT_BASE__", true},     {0, "__GOTT_INDEX__", true},   {0, "___GOTT_BASE__", false},
      {0, "__GOTT_BASE", false},      {0, "__GOTT_BASE__x", false},  {'_', "___GOTT_BASE__", true},
      {'_', "___GOTT_INDEX__", true}, {'_', "__GOTT_BASE__", false}, {'_', "x__GOTT_BASE__", false},
  };
  const xol_target *real = out_->target;
  // The vector is shared and const, so a local copy carries the changed leading character.
  xol_target underscored = *real;
  underscored.symbol_leading_char = '_';
  for (const Row &r : rows) {
    out_->target = r.lead != 0 ? &underscored : real;
    EXPECT_EQ(elf_vxworks_is_gott_symbol(out_, r.name), r.gott) << r.lead << r.name;
  }
  // The copy dies with this function, so the descriptor must point at the real vector again before
  // the fixture is torn down.
  out_->target = real;
}

TEST_F(VxWorks, GottSymbolsAreWeakOnlyInSharedLinksOrLibraries) {
  struct Row {
    bool shared, dynamic_input;
    const char *name;
    unsigned char binding;
  };
  // Either a shared link or a dynamic input is enough to make a GOTT name weak. The last row keeps
  // the shared link and changes only the name, which then stays global.
  const Row rows[] = {
      {true, false, "__GOTT_BASE__", kWeak},
      {false, true, "__GOTT_INDEX__", kWeak},
      {false, false, "__GOTT_INDEX__", kGlobal},
      {true, false, "other", kGlobal},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    open(r.shared);
    uint32_t saved = out_->flags;
    // The output descriptor also plays the input file handed to the hook, so the dynamic flag is
    // set on it and taken off again before teardown.
    if (r.dynamic_input) out_->flags |= FILEF_DYNAMIC;
    elf_internal_sym sym{};
    sym.st_info = static_cast<unsigned char>(kGlobal << 4 | kFunc);
    const char *name = r.name;
    uint32_t flags = SYMF_GLOBAL;
    xol_section *sec = xol_und_section_ptr;
    xol_vma value = 0;
    EXPECT_TRUE(elf_vxworks_add_symbol_hook(out_, &info_, &sym, &name, &flags, &sec, &value));
    EXPECT_EQ(sym.st_info >> 4, r.binding);
    EXPECT_EQ(sym.st_info & 0xf, kFunc);
    // The weak binding has to appear both in the ELF symbol and in the generic flags, while the
    // type in the low half of st_info stays as it was.
    EXPECT_EQ((flags & SYMF_WEAK) != 0, r.binding == kWeak);
    out_->flags = saved;
    TearDown();
  }
}

TEST_F(VxWorks, WeakUndefinedGottSymbolIsWrittenGlobal) {
  open(false);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info_.hash, "__GOTT_BASE__", true, true, false));
  // The state that symbol reading would leave behind is set by hand: a weak undefined entry with a
  // file that refers to it.
  h->root.type = xol_link_hash_type_undefweak;
  h->root.ref_file = out_;
  elf_internal_sym sym{};
  sym.st_info = static_cast<unsigned char>(kWeak << 4);
  EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&info_, "__GOTT_BASE__", &sym, nullptr, h), 1);
  EXPECT_EQ(sym.st_info >> 4, kGlobal);
  // The first call rewrote the binding, so it is made weak again. The same hash entry is passed
  // with another name, which shows that the name argument decides.
  sym.st_info = static_cast<unsigned char>(kWeak << 4);
  EXPECT_EQ(elf_vxworks_link_output_symbol_hook(&info_, "other", &sym, nullptr, h), 1);
  EXPECT_EQ(sym.st_info >> 4, kWeak);
}

TEST_F(VxWorks, UnloadedPltRelocationsAndTheLinkageSymbols) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "executable");
    open(shared);
    ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
    xol_section *slot = nullptr;
    ASSERT_TRUE(elf_vxworks_create_dynamic_sections(out_, &info_, &slot));
    xol_section *unloaded = xol_get_section_by_name(out_, ".rel.plt.unloaded");
    // In a shared link both sides are null, so this holds there too; the next check tells the two
    // cases apart.
    EXPECT_EQ(slot, unloaded);
    EXPECT_EQ(unloaded == nullptr, shared);
    if (unloaded != nullptr) {
      EXPECT_EQ(unloaded->flags,
                SECF_READONLY | SECF_HAS_CONTENTS | SECF_IN_MEMORY | SECF_LINKER_CREATED);
      EXPECT_EQ(unloaded->alignment_power, 2u);
    }
    elf_link_hash_entry *got = entry("_GLOBAL_OFFSET_TABLE_");
    ASSERT_TRUE(got != nullptr);
    // The low two bits are the symbol's visibility, and zero is the default one.
    EXPECT_EQ(got->other & 3u, 0u);
    EXPECT_FALSE(got->forced_local);
    EXPECT_EQ(got->indx, -2);
    EXPECT_NE(got->dynindx, -1);
    elf_link_hash_entry *plt = entry("_PROCEDURE_LINKAGE_TABLE_");
    ASSERT_TRUE(plt != nullptr);
    EXPECT_EQ(plt->indx, -2);
    EXPECT_EQ(plt->type, kFunc);
    if (unloaded != nullptr) {
      // Written: linked to the symbol table, applying to the PLT.
      auto *td = static_cast<elf_file_data *>(out_->format_data);
      // No section numbering has run here, so two distinct made-up indices, 9 and 4, stand for the
      // symbol table and the PLT. Being different, they would reveal swapped header fields.
      td->symtab_section = 9;
      static_cast<elf_section_data *>(table()->splt->format_data)->this_idx = 4;
      elf_vxworks_final_write_processing(out_, true);
      const elf_internal_shdr &hdr =
          static_cast<elf_section_data *>(unloaded->format_data)->this_hdr;
      EXPECT_EQ(hdr.sh_link, 9u);
      EXPECT_EQ(hdr.sh_info, 4u);
    }
    TearDown();
  }
}

TEST_F(VxWorks, ThreadVariableEntriesOnlyForSectionsPresent) {
  open(false);
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
  xol_section *tls = xol_make_section_with_flags(out_, ".tls_data", SECF_ALLOC | SECF_LOAD);
  ASSERT_TRUE(tls != nullptr);
  tls->vma = 0x8000;
  tls->size = 0x24;
  tls->alignment_power = 3;
  ASSERT_TRUE(elf_vxworks_add_dynamic_entries(out_, &info_));
  xol_section *dyn = xol_get_linker_section(out_, ".dynamic");
  ASSERT_TRUE(dyn != nullptr);
  // A 32-bit dynamic entry takes 8 bytes, a 4-byte tag and a 4-byte value, so the size also proves
  // that nothing but the three entries was added.
  ASSERT_EQ(dyn->size, 3 * 8u);
  const int64_t tags[] = {ELF_DT_VX_WRTLS_DATA_START, ELF_DT_VX_WRTLS_DATA_SIZE,
                          ELF_DT_VX_WRTLS_DATA_ALIGN};
  // Address and size are taken over as they are, but the alignment is stored as a power: 3 becomes
  // 1 << 3 = 8.
  const uint64_t values[] = {0x8000, 0x24, 8};
  for (int i = 0; i < 3; i++) {
    elf_internal_dyn d{};
    xol_elf32_swap_dyn_in(out_, dyn->contents + 8 * i, &d);
    EXPECT_EQ(d.d_tag, tags[i]);
    // Entries are added with value zero; finishing fills in the section's figures.
    EXPECT_EQ(d.d_val, 0u);
    EXPECT_TRUE(elf_vxworks_finish_dynamic_entry(out_, &d));
    EXPECT_EQ(d.d_val, values[i]);
  }
  // For a tag it does not handle, the function must return false and leave the value alone.
  elf_internal_dyn other{ELF_DT_VX_WRTLS_DATA_ALIGN + 1, 5};
  EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(out_, &other));
  EXPECT_EQ(other.d_val, 5u);
}

}  // namespace
