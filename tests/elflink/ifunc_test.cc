// Indirect functions: the sections made for them per output kind and
// class, and the sizing of one STT_GNU_IFUNC symbol (PLT entry, slot,
// relocation, dynamic relocations, GOT entry) in the cases that decide it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "tests/elflink/link_output.h"

namespace {

using namespace xol_test;

// How the output is linked. A pie counts as an executable too, so open() sets both flags for it,
// yet the section table below expects it to get the same single section as a shared library.
enum class Mode { executable, pie, shared };

std::vector<std::string> g_einfo;
// Keeps the format string alone and drops the arguments, so a test matches the text with its %F
// and %P still unexpanded.
void record_einfo(const char *format, ...) { g_einfo.push_back(format); }

// Flags common to the sections made for indirect functions. The tests add SECF_CODE or
// SECF_READONLY to it and compare the whole word, so an extra flag fails as well as a missing one.
constexpr uint32_t kBase =
    SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_IN_MEMORY | SECF_LINKER_CREATED;
constexpr unsigned char kSttGnuIfunc = 10;

class Ifunc : public LinkOutputTest {
 protected:
  // Starts a link with no input objects: the symbols and counts that adding inputs would produce
  // are set by hand in the tests. A failed assertion here leaves only this function, not the test
  // that called it.
  void open(const char *target, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(open_output(std::string("ifunc-") + target + ".o", target));
    callbacks_.einfo = record_einfo;
    info_.callbacks = &callbacks_;
    info_.executable = mode != Mode::shared;
    info_.pie = mode == Mode::pie;
    info_.shared = mode == Mode::shared;
    // The output itself holds the linker-created sections, which is why count() and the lookups by
    // name search out_.
    table()->dynobj = out_;
    code_ = xol_make_section_with_flags(out_, ".text.resolver",
                                        SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_HAS_CONTENTS);
    ASSERT_TRUE(code_ != nullptr);
    g_einfo.clear();
  }
  // An indirect function defined by a regular object.
  elf_link_hash_entry *ifunc(const char *name) {
    // The first true creates the entry when the name is new. It is then filled in as a defined
    // symbol, while the reference counts are left to the test, since they decide the sizing.
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, true, true, false));
    h->root.type = xol_link_hash_type_defined;
    h->root.section = code_;
    h->type = kSttGnuIfunc;
    h->def_regular = h->ref_regular = 1;
    return h;
  }
  int count() {
    int n = 0;
    for (xol_section *s = out_->sections; s != nullptr; s = s->next) n++;
    return n;
  }
  // info_ keeps a pointer to this, so it is a member and not a local of open().
  xol_link_callbacks callbacks_{};
  xol_section *code_ = nullptr;
};

struct SectionCase {
  const char *target;
  Mode mode;
  std::vector<std::string> names;  // in order: PLT, relocations, slots, or the one section
  // A power of two: 3 means 8-byte alignment for the 64-bit class, 2 means 4-byte for the 32-bit
  // one.
  unsigned file_align;
};

TEST_F(Ifunc, SectionsPerOutputKindAndClass) {
  const SectionCase cases[] = {
      {"elf64-x86-64", Mode::executable, {".iplt", ".rela.iplt", ".igot.plt"}, 3},
      {"elf32-i386", Mode::executable, {".iplt", ".rel.iplt", ".igot.plt"}, 2},
      {"elf64-x86-64", Mode::shared, {".rela.ifunc"}, 3},
      {"elf64-x86-64", Mode::pie, {".rela.ifunc"}, 3},
      {"elf32-i386", Mode::shared, {".rel.ifunc"}, 2},
  };
  for (const SectionCase &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.names[0]);
    open(c.target, c.mode);
    int before = count();
    ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
    EXPECT_EQ(count(), before + static_cast<int>(c.names.size()));
    // A second call must succeed and add nothing, so the count stays where the first call left it.
    ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
    EXPECT_EQ(count(), before + static_cast<int>(c.names.size()));
    if (c.names.size() == 1) {
      ASSERT_TRUE(table()->irelifunc != nullptr);
      EXPECT_STREQ(table()->irelifunc->name, c.names[0].c_str());
      EXPECT_EQ(table()->irelifunc->flags, kBase | SECF_READONLY);
      EXPECT_EQ(table()->irelifunc->alignment_power, c.file_align);
      EXPECT_EQ(table()->iplt, nullptr);
    } else {
      xol_section *plt = table()->iplt, *rel = table()->irelplt, *got = table()->igotplt;
      ASSERT_TRUE(plt != nullptr && rel != nullptr && got != nullptr);
      EXPECT_STREQ(plt->name, c.names[0].c_str());
      EXPECT_STREQ(rel->name, c.names[1].c_str());
      EXPECT_STREQ(got->name, c.names[2].c_str());
      EXPECT_EQ(plt->flags, kBase | SECF_CODE | SECF_READONLY);
      EXPECT_EQ(plt->alignment_power, 4u);
      EXPECT_EQ(rel->flags, kBase | SECF_READONLY);
      EXPECT_EQ(rel->alignment_power, c.file_align);
      // No SECF_READONLY here: the slots are filled in at run time with the addresses the
      // resolvers return.
      EXPECT_EQ(got->flags, kBase);
      EXPECT_EQ(got->alignment_power, c.file_align);
      EXPECT_EQ(table()->irelifunc, nullptr);
    }
    // Each case needs a fresh output and hash table, or the null checks above would see sections
    // of an earlier case. The framework runs TearDown again after the body, so it has to bear a
    // repeated call.
    TearDown();
  }
}

// A static program calling an indirect function: one entry in each of
// .iplt, .igot.plt and .rela.iplt, no .plt and no GOT entry.
TEST_F(Ifunc, StaticCallGetsOneEntryOfEach) {
  open("elf64-x86-64", Mode::executable);
  ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
  elf_link_hash_entry *h = ifunc("resolve_me");
  h->plt.refcount = 1;
  h->got.refcount = 0;
  // Three relocations counted against code_. The call is expected to discard them and leave the
  // list empty, because the PLT entry's own relocation is enough here.
  elf_dyn_relocs node{nullptr, code_, 3, 0};
  elf_dyn_relocs *head = &node;
  ASSERT_TRUE(_xol_elf_allocate_ifunc_dyn_relocs(&info_, h, &head, 16, 8));
  EXPECT_EQ(h->plt.offset, 0u);
  EXPECT_EQ(h->got.offset, ~uint64_t{0});
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(table()->iplt->size, 16u);
  EXPECT_EQ(table()->igotplt->size, 8u);
  // One ELF64 relocation with addend takes 24 bytes.
  EXPECT_EQ(table()->irelplt->size, 24u);
  EXPECT_EQ(table()->irelplt->reloc_count, 1u);
  EXPECT_EQ(xol_get_section_by_name(out_, ".plt"), nullptr);

  // The function's address taken where pointers must compare equal: a GOT
  // entry holding the PLT entry's address.
  ASSERT_TRUE(_xol_elf_create_got_section(out_, &info_));
  // Read rather than taken as zero, since creating the GOT may already have reserved space in it.
  uint64_t got_before = table()->sgot->size;
  elf_link_hash_entry *p = ifunc("address_taken");
  p->plt.refcount = 1;
  p->got.refcount = 1;
  p->pointer_equality_needed = 1;
  head = nullptr;
  ASSERT_TRUE(_xol_elf_allocate_ifunc_dyn_relocs(&info_, p, &head, 16, 8));
  EXPECT_EQ(p->plt.offset, 16u);
  EXPECT_EQ(p->got.offset, got_before);
  EXPECT_EQ(table()->sgot->size, got_before + 8);
  // Two PLT entries, two relocations: the GOT entry of the second symbol adds none to this
  // section.
  EXPECT_EQ(table()->irelplt->reloc_count, 2u);
}

// An indirect function whose references all went (garbage collection)
// gets its words reset and no space.
TEST_F(Ifunc, UnreferencedSymbolTakesNoSpace) {
  open("elf64-x86-64", Mode::executable);
  ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
  elf_link_hash_entry *h = ifunc("gone");
  h->plt.refcount = 0;
  // Zero and negative counts both mean unreferenced. The list below still holds a counted
  // relocation, which must be dropped and not keep the symbol alive.
  h->got.refcount = -1;
  elf_dyn_relocs node{nullptr, code_, 1, 1};
  elf_dyn_relocs *head = &node;
  ASSERT_TRUE(_xol_elf_allocate_ifunc_dyn_relocs(&info_, h, &head, 16, 8));
  EXPECT_EQ(static_cast<int64_t>(h->got.offset), table()->init_got_offset);
  EXPECT_EQ(static_cast<int64_t>(h->plt.offset), table()->init_plt_offset);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(table()->iplt->size, 0u);
  EXPECT_EQ(table()->irelplt->reloc_count, 0u);
}

TEST_F(Ifunc, DynamicSymbolWithPointerEqualityInAnExecutableIsFatal) {
  open("elf64-x86-64", Mode::executable);
  ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
  elf_link_hash_entry *h = ifunc("exported_ifunc");
  h->plt.refcount = 1;
  h->pointer_equality_needed = 1;
  // An index other than -1 makes the symbol dynamic, which together with pointer equality is the
  // refused combination.
  h->dynindx = 1;
  elf_dyn_relocs *head = nullptr;
  EXPECT_FALSE(_xol_elf_allocate_ifunc_dyn_relocs(&info_, h, &head, 16, 8));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  ASSERT_EQ(g_einfo.size(), 1u);
  // rfind with position 0 tests for a prefix. The size check after it shows that the refusal comes
  // before any PLT space is taken.
  EXPECT_EQ(g_einfo[0].rfind("%F%P: dynamic STT_GNU_IFUNC symbol", 0), 0u);
  EXPECT_EQ(table()->iplt->size, 0u);
}

// A shared library whose non-PIC code takes its own indirect function's
// address: the counted dynamic relocations go to .rela.ifunc, the entry
// to the regular PLT (after its header).
TEST_F(Ifunc, SharedNonPicReferenceCountsDynamicRelocations) {
  open("elf64-x86-64", Mode::shared);
  // Has to come before the sizing, which places the entry in the regular .plt made here.
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
  ASSERT_TRUE(_xol_elf_create_ifunc_sections(out_, &info_));
  elf_link_hash_entry *h = ifunc("own_ifunc");
  // Both counts are zero, so only the relocations recorded below keep the symbol. The sizing finds
  // them and sets non_got_ref itself.
  h->plt.refcount = 0;
  h->got.refcount = 0;
  xol_section *data = xol_make_section_with_flags(out_, ".data.ptrs", SECF_ALLOC | SECF_LOAD);
  ASSERT_TRUE(data != nullptr);
  elf_dyn_relocs *head = nullptr;
  xol_section *sreloc = _xol_elf_create_ifunc_dyn_reloc(out_, &info_, data, nullptr, &head);
  ASSERT_TRUE(sreloc != nullptr);
  EXPECT_STREQ(sreloc->name, ".rela.data.ptrs");
  // Passing the section back reuses it and raises the count of the existing node for data to 2.
  // The next call names another section and so adds a node, with count 1.
  EXPECT_EQ(_xol_elf_create_ifunc_dyn_reloc(out_, &info_, data, sreloc, &head), sreloc);
  ASSERT_TRUE(_xol_elf_create_ifunc_dyn_reloc(out_, &info_, code_, sreloc, &head) != nullptr);
  // One node per section, newest first.
  ASSERT_TRUE(head != nullptr && head->next != nullptr && head->next->next == nullptr);
  EXPECT_EQ(head->sec, code_);
  EXPECT_EQ(head->count, 1);
  EXPECT_EQ(head->next->sec, data);
  EXPECT_EQ(head->next->count, 2);

  ASSERT_TRUE(_xol_elf_allocate_ifunc_dyn_relocs(&info_, h, &head, 16, 8));
  EXPECT_TRUE(h->non_got_ref);
  // The counts 2 and 1 give three relocations of 24 bytes, 72 in all, charged to .rela.ifunc and
  // not to .rela.data.ptrs.
  EXPECT_EQ(table()->irelifunc->size, 3 * 24u);
  EXPECT_EQ(h->plt.offset, 16u);
  // A 16-byte header and one 16-byte entry, which puts the entry at offset 16.
  EXPECT_EQ(table()->splt->size, 32u);
  EXPECT_EQ(h->got.offset, ~uint64_t{0});
  // Unlike in the static case the list survives, as these relocations are still to be emitted.
  EXPECT_TRUE(head != nullptr);
}

}  // namespace
