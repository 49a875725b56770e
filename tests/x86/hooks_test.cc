// The small hooks of the x86-64 family: large commons read from an
// object (section index 0xff02), the dynamic-relocation classes, and the
// process notes of cores written and read back in both layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "x86/elf-x86-64-link.h"

namespace {

using namespace xol_test;
using namespace xol_x86;

// Checks the hooks on small hand-made inputs: objects patched to use the large-common index,
// relocation records built in memory, and core notes written to a buffer and parsed back. The
// object tests pass a file from make_large_common to the library's reader or linker; the core
// tests go from a note writer through last_note to the matching reader. Both sides pick fields out
// of raw bytes with get, which yields zero when a field would run past the end and copies in host
// byte order, so a little-endian host is assumed.
template <typename T>
T get(const std::string &s, size_t at) {
  T v{};
  if (at + sizeof v <= s.size()) std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// OBJ with the common symbol NAME moved to the large-common index.
std::string make_large_common(const std::string &obj, const char *name) {
  // Edits the ELF64 file as raw bytes. The file header gives the section table's offset, entry
  // size and entry count, in that order below.
  std::string f = read_file(obj);
  uint64_t shoff = get<uint64_t>(f, 0x28);
  uint16_t shentsize = get<uint16_t>(f, 0x3a), shnum = get<uint16_t>(f, 0x3c);
  for (uint16_t i = 0; i < shnum; i++) {
    size_t sh = shoff + size_t{i} * shentsize;
    if (get<uint32_t>(f, sh + 4) != 2) continue;  // SHT_SYMTAB
    uint64_t off = get<uint64_t>(f, sh + 0x18), size = get<uint64_t>(f, sh + 0x20);
    // A symbol table's link field is the index of its string table, whose file offset is needed to
    // turn name offsets into text.
    uint32_t link = get<uint32_t>(f, sh + 0x28);
    uint64_t stroff = get<uint64_t>(f, shoff + size_t{link} * shentsize + 0x18);
    // An ELF64 symbol takes 24 bytes: the name offset is at 0 and the section index at 6. The
    // bound leaves out a partial entry at the end.
    for (uint64_t s = off; s + 24 <= off + size; s += 24) {
      uint32_t n = get<uint32_t>(f, s);
      if (std::strcmp(f.c_str() + stroff + n, name) == 0 && get<uint16_t>(f, s + 6) == 0xfff2) {
        // 0xff02 is stored low byte first, so 0x02 goes before 0xff. Testing for 0xfff2, the
        // ordinary common index, leaves a defined symbol of the same name alone.
        f[s + 6] = 0x02;
        f[s + 7] = static_cast<char>(0xff);
      }
    }
  }
  // The result goes to a new file, so the unpatched object stays usable; the merge test links
  // both.
  std::string out = obj + ".large.o";
  write_file(out, f);
  return out;
}

TEST(X86_64Hooks, LargeCommonRead) {
  xol_init();
  std::string obj =
      compile("  .comm big, 32, 8\n  .comm small, 8, 8\n", "lcomm.o", "", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string large = make_large_common(obj, "big");
  EXPECT_NE(run_output("llvm-readelf -s " + large).find("big"), std::string::npos);
  xol *in = open_object(large);
  ASSERT_TRUE(in != nullptr);
  int64_t bytes = xol_get_symtab_upper_bound(in);
  ASSERT_GT(bytes, 0);
  // The upper bound is in bytes, so it is divided by the pointer size to get slots; the later
  // count n says how many were filled.
  std::vector<xol_symbol *> syms(static_cast<size_t>(bytes) / sizeof(xol_symbol *));
  int64_t n = xol_canonicalize_symtab(in, syms.data());
  ASSERT_GT(n, 0);
  bool seen_big = false, seen_small = false;
  for (int64_t i = 0; i < n; i++) {
    xol_symbol *s = syms[i];
    if (std::strcmp(s->name, "big") == 0) {
      seen_big = true;
      EXPECT_EQ(s->section, &_xol_elf_large_com_section);
      // A common symbol's value is its size here: `.comm big, 32, 8' gives 32, not the alignment
      // 8.
      EXPECT_EQ(s->value, 32u);
      EXPECT_EQ(s->flags & SYMF_GLOBAL, 0u);
    } else if (std::strcmp(s->name, "small") == 0) {
      seen_small = true;
      EXPECT_EQ(s->section, xol_com_section_ptr);
    }
  }
  // Without this, the checks in the loop would pass unnoticed if a symbol were absent.
  EXPECT_TRUE(seen_big && seen_small);
  // The section maps back to its index, and common definitions include it.
  int index = 0;
  EXPECT_TRUE(elf_x86_64_section_from_xol_section(in, &_xol_elf_large_com_section, &index));
  EXPECT_EQ(static_cast<uint32_t>(index), ELF_SHN_X86_64_LCOMMON);
  elf_internal_sym sym{};
  sym.st_shndx = ELF_SHN_X86_64_LCOMMON;
  EXPECT_TRUE(elf_x86_64_common_definition(&sym));
  xol_close(in);
}

TEST(X86_64Hooks, RelocationClasses) {
  const std::pair<unsigned, int> rows[] = {{R_X86_64_COPY, 3},     {R_X86_64_JUMP_SLOT, 2},
                                           {R_X86_64_RELATIVE, 1}, {R_X86_64_RELATIVE64, 1},
                                           {R_X86_64_GLOB_DAT, 0}, {R_X86_64_IRELATIVE, 0},
                                           {R_X86_64_64, 0}};
  for (auto [type, cls] : rows) {
    elf_internal_rela r{};
    // The symbol number 5 is arbitrary; the expected class follows from the relocation type alone.
    r.r_info = elf64_r_info(5, type);
    EXPECT_EQ(elf_x86_64_reloc_type_class(&r), cls) << type;
  }
}

// Holds one core file opened for writing and a growing note buffer. A test calls open, sets start_
// to size_, lets a writer append a note, stores the returned buffer in buf_, and then parses the
// note with last_note.
class CoreNotes : public ::testing::Test {
 protected:
  void open(const char *target) {
    xol_init();
    path_ = temp_path(std::string("core-") + target);
    core_ = xol_openw(path_.c_str(), target);
    ASSERT_TRUE(core_ != nullptr && xol_set_format(core_, xol_format_core));
  }
  void TearDown() override {
    std::free(buf_);
    if (core_ != nullptr) xol_close(core_);
  }
  // The descriptor of the last note in buf_.
  elf_internal_note last_note() {
    // A note is three 32-bit words (name size, descriptor size, type), then the name padded to 4
    // bytes, then the descriptor. A name size of 5 pads to 8, so the descriptor begins 12 + 8 = 20
    // bytes after start_. The pointers returned point into buf_ and last only as long as it does.
    elf_internal_note n{};
    uint32_t namesz = get<uint32_t>(std::string(buf_ + start_, 12), 0);
    uint32_t descsz = get<uint32_t>(std::string(buf_ + start_, 12), 4);
    n.namesz = namesz;
    n.descsz = descsz;
    n.type = get<uint32_t>(std::string(buf_ + start_, 12), 8);
    n.namedata = buf_ + start_ + 12;
    n.descdata = buf_ + start_ + 12 + ((namesz + 3) & ~3u);
    // Pretends that the buffer sits at file offset 0x1000, so a descriptor 20 bytes in gets
    // position 0x1014. The status test checks the register section's offset against this.
    n.descpos = 0x1000 + static_cast<uint64_t>(n.descdata - buf_);
    return n;
  }
  std::string path_;
  xol *core_ = nullptr;
  // Released with std::free. The writers take the current buffer and return the one to use from
  // then on.
  char *buf_ = nullptr;
  // size_ is the number of bytes used, advanced by the writers; start_ is where the latest note
  // begins, so it must be set before the write.
  int size_ = 0, start_ = 0;
};

TEST_F(CoreNotes, StatusWrittenAndReadBack) {
  struct Case {
    const char *target;
    uint64_t size;
  };
  for (const Case &c : {Case{"elf64-x86-64", 336}, Case{"elf32-x86-64", 296}}) {
    SCOPED_TRACE(c.target);
    open(c.target);
    unsigned char regs[216];
    // Each byte differs from its neighbours, so registers copied from a shifted position would
    // fail the comparison below.
    for (int i = 0; i < 216; i++) regs[i] = static_cast<unsigned char>(i);
    start_ = size_;
    char *b = elfcore_write_prstatus(core_, buf_, &size_, 4321, 11, regs);
    ASSERT_TRUE(b != nullptr);
    buf_ = b;
    elf_internal_note n = last_note();
    EXPECT_EQ(n.descsz, c.size);
    EXPECT_EQ(n.type, 1u);
    EXPECT_EQ(std::string(n.namedata, 4), "CORE");
    ASSERT_TRUE(elf_x86_64_read_prstatus_note(core_, &n));
    elf_core_data *cd = static_cast<elf_file_data *>(core_->format_data)->core;
    EXPECT_EQ(cd->signal, 11);
    EXPECT_EQ(cd->lwpid, 4321);
    xol_section *reg = xol_get_section_by_name(core_, ".reg");
    ASSERT_TRUE(reg != nullptr);
    EXPECT_EQ(reg->size, 216u);
    // The registers start 112 bytes into the 336-byte descriptor and 72 bytes into the 296-byte
    // one, and .reg must point at them in the file.
    EXPECT_EQ(reg->file_offset, static_cast<int64_t>(n.descpos + (c.size == 336 ? 112 : 72)));
    EXPECT_EQ(std::memcmp(n.descdata + (c.size == 336 ? 112 : 72), regs, 216), 0);
    // Another size is not this layout.
    n.descsz = 144;
    EXPECT_FALSE(elf_x86_64_read_prstatus_note(core_, &n));
    // Each pass needs its own core file, so the fixture is torn down by hand. The pointers are
    // then cleared because gtest calls TearDown once more at the end, which would otherwise free
    // and close them twice.
    TearDown();
    buf_ = nullptr;
    size_ = 0;
    core_ = nullptr;
  }
}

TEST_F(CoreNotes, ProcessInfoWrittenAndReadBack) {
  struct Case {
    const char *target;
    const char *args;
    const char *stored;
    uint64_t size;
  };
  // One trailing space is dropped from the stored arguments: "prog -x " loses its space, two
  // spaces leave one, and text without any is unchanged.
  const Case cases[] = {{"elf64-x86-64", "prog -x ", "prog -x", 136},
                        {"elf32-x86-64", "prog -x  ", "prog -x ", 124},
                        {"elf64-x86-64", "prog", "prog", 136}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " '" + c.args + "'");
    open(c.target);
    start_ = size_;
    char *b = elfcore_write_prpsinfo(core_, buf_, &size_, "a-rather-long-program-name", c.args);
    ASSERT_TRUE(b != nullptr);
    buf_ = b;
    elf_internal_note n = last_note();
    EXPECT_EQ(n.descsz, c.size);
    ASSERT_TRUE(elf_x86_64_read_psinfo_note(core_, &n));
    elf_core_data *cd = static_cast<elf_file_data *>(core_->format_data)->core;
    EXPECT_STREQ(cd->program, "a-rather-long-pr");  // 16 bytes, no terminator kept
    EXPECT_STREQ(cd->command, c.stored);
    // Neither layout has a 128-byte descriptor, so the reader must refuse on size alone; the
    // note's bytes are unchanged.
    n.descsz = 128;
    EXPECT_FALSE(elf_x86_64_read_psinfo_note(core_, &n));
    TearDown();
    buf_ = nullptr;
    size_ = 0;
    core_ = nullptr;
  }
}

}  // namespace

namespace {

// Returning true lets the link carry on after the linker reports a repeated common symbol.
bool any_common(xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type, xol_vma) {
  return true;
}
bool any_definition(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma) {
  return true;
}

// One common symbol met as large and as ordinary common, in both orders.
TEST(X86_64Hooks, LargeAndOrdinaryCommonMerge) {
  // Zeroed first, so callbacks other than the two set here stay null.
  xol_link_callbacks cb{};
  cb.multiple_common = any_common;
  cb.multiple_definition = any_definition;
  xol_init();
  std::string plain = compile("  .comm big, 32, 8\n", "merge-plain.o", "", "assembler");
  ASSERT_FALSE(plain.empty());
  std::string large = make_large_common(plain, "big");
  for (bool large_first : {true, false}) {
    SCOPED_TRACE(large_first ? "large first" : "ordinary first");
    std::string out_path = temp_path("merge-out.o");
    xol *out = xol_openw(out_path.c_str(), "elf64-x86-64");
    ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
    xol_link_info info{};
    info.output = out;
    info.executable = 1;
    info.callbacks = &cb;
    info.hash = xol_link_hash_table_create(out);
    ASSERT_TRUE(info.hash != nullptr);
    xol *a = open_object(large_first ? large : plain);
    xol *b = open_object(large_first ? plain : large);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_TRUE(xol_link_add_symbols(a, &info));
    // The second file brings the same name in again, which is where the two kinds of common are
    // merged.
    ASSERT_TRUE(xol_link_add_symbols(b, &info));
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, "big", false, false, true);
    ASSERT_TRUE(h != nullptr && h->type == xol_link_hash_type_common && h->common != nullptr);
    xol_section *s = h->common->section;
    ASSERT_TRUE(s != nullptr);
    auto *d = static_cast<elf_section_data *>(s->format_data);
    // A section without ELF data has no header flags to test, so it counts as not large.
    bool is_large = d != nullptr && (d->this_hdr.sh_flags & ELF_SHF_X86_64_LARGE) != 0;
    EXPECT_FALSE(is_large) << s->name;
    // When the large common came first, the merge has to move the symbol to an ordinary "COMMON"
    // section, still owned by the first file and flagged only as allocated.
    if (large_first) {
      EXPECT_STREQ(s->name, "COMMON");
      EXPECT_EQ(s->owner, a);
      EXPECT_EQ(s->flags, SECF_ALLOC);
    }
    // The table is freed through the output file, so this must come before the output is closed.
    xol_link_hash_table_free(out, info.hash);
    xol_close(out);
    xol_close(b);
    xol_close(a);
  }
}

}  // namespace
