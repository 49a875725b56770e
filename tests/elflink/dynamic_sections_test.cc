// The linker-created sections of a dynamic link, per output kind and ELF
// class, against the flags and alignments ld.lld gives the same sections;
// dynamic entries and relocations appended and read back, and the
// refusals when the space for them is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "tests/elflink/link_output.h"

namespace {

using namespace xol_test;

enum class Mode { executable, pie, shared };

// A file-level counter, because the assert handler is a plain function with no argument for test
// state. A test sets it to zero just before the call it expects to fail.
int assert_count = 0;
void count_assert(const char *, const char *, const char *, int) { ++assert_count; }

// Opens one output at a time for a chosen target and link mode. Tests that loop over targets or
// modes call TearDown at the end of each pass, and gtest calls it again after the body.
class DynamicSections : public LinkOutputTest {
 protected:
  void open(const char *target, Mode mode) {
    ASSERT_NO_FATAL_FAILURE(open_output(std::string("dynsec-") + target + ".o", target));
    // All the mode flags are assigned on each call, so none lingers from an earlier mode. A PIE
    // sets both executable and pie.
    info_.executable = mode != Mode::shared;
    info_.pie = mode == Mode::pie;
    info_.shared = mode == Mode::shared;
  }
  // Walks the whole section list instead of looking the name up, so that a second section of the
  // same name shows as 2.
  int count(const char *name) {
    int n = 0;
    for (xol_section *s = out_->sections; s != nullptr; s = s->next)
      n += !std::strcmp(s->name, name);
    return n;
  }
};

struct Expect {
  const char *name;
  bool writable, code;
  // Powers of two: 3 means 8 bytes, 2 means 4 and 0 means no alignment.
  unsigned power64, power32;  // alignment power per class
};

// What ld.lld makes of these sections: writable ones lose SECF_READONLY,
// the PLT is code.  Alignment powers follow the class's file alignment.
const Expect kSections[] = {
    {".gnu.version_d", false, false, 3, 2}, {".gnu.version", false, false, 1, 1},
    {".gnu.version_r", false, false, 3, 2}, {".dynsym", false, false, 3, 2},
    {".dynamic", true, false, 3, 2},        {".got", true, false, 3, 2},
    {".got.plt", true, false, 3, 2},        {".plt", false, true, 4, 4},
    {".dynbss", true, false, 0, 0},
};

TEST_F(DynamicSections, MadeOncePerModeAndClass) {
  for (const char *target : {"elf64-x86-64", "elf32-i386"}) {
    // The fourth character of the target name tells the class: '6' in "elf64-x86-64", '3' in
    // "elf32-i386".
    bool is64 = target[3] == '6';
    for (Mode mode : {Mode::executable, Mode::pie, Mode::shared}) {
      SCOPED_TRACE(std::string(target) + " mode " + std::to_string(int(mode)));
      open(target, mode);
      // The GNU hash table is asked for in each mode, since its entry size is checked below. The
      // older table is asked for only in shared mode, so the .hash count sees the switch both on
      // and off.
      info_.emit_qor_hash = 1;
      info_.emit_hash = mode == Mode::shared;
      ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
      // The second call must succeed and add nothing; a repeated creation would turn the counts of
      // 1 below into 2.
      ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
      EXPECT_EQ(table()->dynobj, out_);
      EXPECT_EQ(count(".dynamic"), 1);
      // A shared library names no program interpreter and takes no copy relocations, so .interp
      // and the .bss relocation section belong to the two executable modes only.
      EXPECT_EQ(count(".interp"), mode == Mode::shared ? 0 : 1);
      const char *copy_rel = is64 ? ".rela.bss" : ".rel.bss";
      EXPECT_EQ(count(copy_rel), mode == Mode::shared ? 0 : 1);
      EXPECT_EQ(count(is64 ? ".rela.plt" : ".rel.plt"), 1);
      EXPECT_EQ(count(".hash"), mode == Mode::shared ? 1 : 0);
      for (const Expect &e : kSections) {
        xol_section *s = xol_get_linker_section(out_, e.name);
        ASSERT_TRUE(s != nullptr) << e.name;
        EXPECT_EQ((s->flags & SECF_READONLY) == 0, e.writable) << e.name;
        EXPECT_EQ((s->flags & SECF_CODE) != 0, e.code) << e.name;
        EXPECT_EQ(s->alignment_power, is64 ? e.power64 : e.power32) << e.name;
      }
      xol_section *gnu_hash = xol_get_linker_section(out_, ".gnu.hash");
      ASSERT_TRUE(gnu_hash != nullptr);
      // The 64-bit table mixes 8-byte Bloom filter words with 4-byte words, so it has no single
      // entry size and records 0. In the 32-bit class each word is 4 bytes.
      EXPECT_EQ(static_cast<elf_section_data *>(gnu_hash->format_data)->this_hdr.sh_entsize,
                is64 ? 0u : 4u);
      // The GOT header of the PLT's GOT, and the two linkage symbols.
      EXPECT_EQ(table()->sgotplt->size, is64 ? 24u : 12u);
      ASSERT_TRUE(table()->hdynamic != nullptr && table()->hgot != nullptr);
      EXPECT_EQ(table()->hdynamic->root.section, xol_get_linker_section(out_, ".dynamic"));
      // The GOT symbol marks the start of .got.plt, offset 0, so the reserved header of three
      // words lies right at the symbol.
      EXPECT_EQ(table()->hgot->root.section, table()->sgotplt);
      EXPECT_EQ(table()->hgot->root.value, 0u);
      EXPECT_TRUE(table()->hdynamic->def_regular);
      // The low two bits of the symbol's other byte hold its ELF visibility; 2 is hidden.
      EXPECT_EQ(table()->hdynamic->other & 3u, 2u);
      TearDown();
    }
  }
}

TEST_F(DynamicSections, EntriesAppendInOrderAndNeedDynamic) {
  open("elf64-x86-64", Mode::pie);
  // Without the dynamic sections there is nowhere to put the entry.
  EXPECT_FALSE(_xol_elf_add_dynamic_entry(&info_, 1, 7));
  // With dynobj set by hand the table has an owner for dynamic sections but still no .dynamic
  // section, which is a second way for the entry to have no place.
  table()->dynobj = out_;
  EXPECT_FALSE(_xol_elf_add_dynamic_entry(&info_, 1, 7));
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
  // The tags are not in numeric order, 0 coming last, so reading them back shows that entries keep
  // the order of the calls.
  const uint64_t tags[][2] = {{1, 0x10}, {12, 0x1000}, {0x6ffffffb, 0x8000001}, {0, 0}};
  for (auto &t : tags) ASSERT_TRUE(_xol_elf_add_dynamic_entry(&info_, t[0], t[1]));
  xol_section *dyn = xol_get_linker_section(out_, ".dynamic");
  // An ELF64 dynamic entry is an 8-byte tag and an 8-byte value, so four calls grow the section to
  // 64 bytes.
  ASSERT_EQ(dyn->size, 4 * 16u);
  for (int i = 0; i < 4; ++i) {
    elf_internal_dyn d{};
    xol_elf64_swap_dyn_in(out_, dyn->contents + 16 * i, &d);
    EXPECT_EQ(uint64_t(d.d_tag), tags[i][0]);
    EXPECT_EQ(d.d_val, tags[i][1]);
  }
}

TEST_F(DynamicSections, RelocationsStayWithinTheSection) {
  // The handler outlives this test's output files, so the previous one is kept and put back at the
  // end.
  auto previous = xol_set_assert_handler(count_assert);
  for (const char *target : {"elf64-x86-64", "elf32-i386"}) {
    SCOPED_TRACE(target);
    bool is64 = target[3] == '6';
    open(target, Mode::shared);
    xol_section *text = xol_make_section_with_flags(out_, ".text", SECF_ALLOC | SECF_CODE);
    ASSERT_TRUE(text != nullptr);
    xol_section *r = _xol_elf_make_dynamic_reloc_section(text, out_, 3, out_, is64);
    ASSERT_TRUE(r != nullptr);
    EXPECT_STREQ(r->name, is64 ? ".rela.text" : ".rel.text");
    EXPECT_EQ(r->flags, 0x10410bu);
    EXPECT_EQ(_xol_elf_get_dynamic_reloc_section(out_, text, is64), r);
    // An ELF64 record with addend is three 8-byte words; an ELF32 one without is two 4-byte words.
    unsigned rec = is64 ? 24 : 8;
    // The size allows two records, while the buffer holds a third filled with 0xee. A write past
    // the size would land in that spare record and show up as a changed byte.
    r->size = 2 * rec;
    r->contents = static_cast<unsigned char *>(xol_alloc(out_, r->size + rec));
    std::memset(r->contents, 0xee, r->size + rec);
    elf_internal_rela rel{};
    auto append = is64 ? elf_append_rela : elf_append_rel;
    for (uint64_t off : {0x100u, 0x200u}) {
      rel.r_offset = off;
      // Symbol 5, type 1. ELF64 keeps the symbol in the upper 32 bits, giving 0x500000001; ELF32
      // keeps it above an 8-bit type, giving 0x501.
      rel.r_info = is64 ? (uint64_t{5} << 32 | 1) : (5u << 8 | 1);
      EXPECT_TRUE(append(out_, r, &rel));
    }
    assert_count = 0;
    rel.r_offset = 0x300;
    EXPECT_FALSE(append(out_, r, &rel));
    EXPECT_EQ(assert_count, 1);
    EXPECT_EQ(r->reloc_count, 2u);
    EXPECT_EQ(r->contents[2 * rec], 0xee);  // nothing past the section written
    elf_internal_rela back{};
    // Reads the second record, at byte 24 or 8, to show that the second append did not overwrite
    // the first.
    if (is64)
      xol_elf64_swap_reloca_in(out_, r->contents + rec, &back);
    else
      xol_elf32_swap_reloc_in(out_, r->contents + rec, &back);
    EXPECT_EQ(back.r_offset, 0x200u);
    TearDown();
  }
  xol_set_assert_handler(previous);
}

TEST_F(DynamicSections, CopyPlacementAndTls) {
  open("elf64-x86-64", Mode::executable);
  xol_section *data = xol_make_section_with_flags(out_, ".data", SECF_ALLOC | SECF_LOAD);
  xol_section *bss = xol_make_section_with_flags(out_, ".bss", SECF_ALLOC);
  ASSERT_TRUE(data != nullptr && bss != nullptr);
  data->alignment_power = 4;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info_.hash, "copied", true, false, false));
  h->root.type = xol_link_hash_type_defined;
  h->root.section = data;
  // The section allows 16-byte alignment, but 0x1004 is a multiple of 4 and not of 8, so the copy
  // needs only power 2. The .bss size of 3 rounds up to 4, which becomes the symbol's new value,
  // and the 12 bytes of the symbol bring the size to 16.
  h->root.value = 0x1004;
  h->size = 12;
  bss->size = 3;
  EXPECT_TRUE(_xol_elf_adjust_dynamic_copy(h, bss));
  EXPECT_EQ(bss->alignment_power, 2u);
  EXPECT_EQ(h->root.section, bss);
  EXPECT_EQ(h->root.value, 4u);
  EXPECT_EQ(bss->size, 16u);
  // The TLS segment starts at the first thread-local section, aligned for
  // the whole run of them.
  EXPECT_EQ(_xol_elf_tls_setup(out_, &info_), nullptr);
  xol_section *tdata = xol_make_section_with_flags(out_, ".tdata", SECF_ALLOC | SECF_THREAD_LOCAL);
  xol_section *tbss = xol_make_section_with_flags(out_, ".tbss", SECF_ALLOC | SECF_THREAD_LOCAL);
  ASSERT_TRUE(tdata != nullptr && tbss != nullptr);
  tdata->alignment_power = 3;
  // The later section has the stricter alignment, 64 bytes against 8, so the result differs from
  // what the first section alone would give.
  tbss->alignment_power = 6;
  EXPECT_EQ(_xol_elf_tls_setup(out_, &info_), tdata);
  EXPECT_EQ(table()->tls_sec, tdata);
  EXPECT_EQ(tdata->alignment_power, 6u);
}

// The same sections of a program (or library) that ld.lld links against a
// shared library: the writable, code and alignment bits agree wherever
// ld.lld makes the section too.
TEST_F(DynamicSections, FlagsAgreeWithLld) {
  std::string lib_o = compile("int f(void) { return 1; }", "dynsec-lib.o", "-fPIC");
  // Leaving f undefined here makes the image import it from the library. Position-independent code
  // lets the same object go into all three kinds of output.
  std::string main_o =
      compile("extern int f(void); int g(void) { return f(); } int main(void) { return g(); }",
              "dynsec-main.o", "-fPIC");
  ASSERT_FALSE(lib_o.empty() || main_o.empty());
  std::string lib = link({lib_o}, temp_path("libdynsec.so"), "-shared");
  ASSERT_FALSE(lib.empty());
  struct Row {
    Mode mode;
    const char *flags;
  } rows[] = {{Mode::executable, "-no-pie"}, {Mode::pie, "-pie"}, {Mode::shared, "-shared"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.flags);
    std::string image = link({main_o, lib}, temp_path("dynsec-image"),
                             std::string(row.flags) + " -Wl,--hash-style=both");
    ASSERT_FALSE(image.empty());
    auto doc = nlohmann::json::parse(
        run_output("llvm-readobj --sections --elf-output-style=JSON " + image));
    std::map<std::string, nlohmann::json> lld;
    for (auto &file : doc[0])
      for (auto &sec : file["Sections"]) lld[sec["Section"]["Name"]["Value"]] = sec["Section"];
    open("elf64-x86-64", row.mode);
    // Both hash tables are asked for, to match --hash-style=both in the ld.lld link.
    info_.emit_hash = info_.emit_qor_hash = 1;
    ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
    // Counts the sections found on both sides, so that the test cannot pass by matching no names
    // at all.
    int compared = 0;
    for (xol_section *s = out_->sections; s != nullptr; s = s->next) {
      auto it = lld.find(s->name);
      if (it == lld.end()) continue;
      ++compared;
      // In the ELF section flags, bit 1 is writable and bit 4 is executable.
      uint64_t raw = it->second["Flags"]["RawFlags"];
      EXPECT_EQ((s->flags & SECF_READONLY) == 0, (raw & 1) != 0) << s->name;
      EXPECT_EQ((s->flags & SECF_CODE) != 0, (raw & 4) != 0) << s->name;
      // ld.lld aligns ".hash" and ".gnu.version_r" to their 4-byte words;
      // this linker gives every such table the class's file alignment.
      std::string name = s->name;
      if (name == ".hash" || name == ".gnu.version_r") continue;
      // ELF lets an alignment of 0 mean the same as 1, so 0 is raised to 1 before it is compared
      // with the power of two.
      EXPECT_EQ(uint64_t{1} << s->alignment_power,
                std::max<uint64_t>(1, it->second["AddressAlignment"]))
          << s->name;
    }
    EXPECT_EQ(lld.count(".interp"), row.mode == Mode::shared ? 0u : 1u);
    EXPECT_GE(compared, 8);
    TearDown();
  }
}

}  // namespace
