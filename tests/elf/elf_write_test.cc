// ELF writing from the library's own records: bad or inconsistent
// requests fail with the error the writer names instead of writing a
// broken file, and the edge cases of numbering and layout.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/link.h>
#include <xol/xol.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using xol_test::run_output;
using xol_test::temp_path;

std::string q(const std::string &s) { return "'" + s + "'"; }

elf_file_data *tdata(xol *f) { return static_cast<elf_file_data *>(f->format_data); }
elf_section_data *sdata(xol_section *s) { return static_cast<elf_section_data *>(s->format_data); }

constexpr uint32_t kText = SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_READONLY | SECF_HAS_CONTENTS;

struct Output {
  std::string path;
  xol *f = nullptr;
  Output(const std::string &name, const char *target, uint32_t flags = 0) : path(temp_path(name)) {
    f = xol_openw(path.c_str(), target);
    EXPECT_NE(f, nullptr);
    EXPECT_TRUE(xol_set_format(f, xol_format_object));
    f->flags = flags;
  }
  xol_section *section(const char *name, uint32_t flags, uint64_t size, uint64_t vma = 0) {
    xol_section *s = xol_make_section_anyway_with_flags(f, name, flags);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(xol_set_section_size(f, s, size));
    s->vma = s->lma = vma;
    return s;
  }
  xol_symbol *symbol(const char *name, xol_section *sec, uint32_t flags) {
    xol_symbol *s = xol_make_empty_symbol(f);
    s->name = name;
    s->section = sec;
    s->flags = flags;
    return s;
  }
  // Closes the output; false with the error when writing failed.
  bool close(std::string *messages = nullptr) {
    xol_test::StderrCapture cap;
    bool ok = xol_close(f);
    if (!ok) xol_close_all_done(f);
    f = nullptr;
    std::string text = cap.finish();
    if (messages != nullptr) *messages = text;
    return ok;
  }
};

// A group whose member list is longer than the group section is refused
// before any member word is stored.
TEST(ElfWrite, GroupSmallerThanItsMembersFails) {
  for (uint64_t size : {4u, 12u}) {
    SCOPED_TRACE(size);
    Output o("group-" + std::to_string(size) + ".o", "elf64-x86-64", FILEF_HAS_SYMBOLS);
    xol_section *a = o.section(".text.a", kText, 4), *b = o.section(".text.b", kText, 4);
    xol_section *g = o.section(".group", SECF_GROUP | SECF_HAS_CONTENTS | SECF_EXCLUDE, size);
    xol_symbol *sig = o.symbol("sig", a, SYMF_GLOBAL);
    sdata(g)->next_in_group = a;
    sdata(a)->next_in_group = b;
    sdata(b)->next_in_group = a;
    sdata(a)->group.name = sdata(b)->group.name = "sig";
    sdata(g)->group.id = sig;
    g->flags |= SECF_LINK_ONCE;
    xol_symbol *syms[] = {sig, nullptr};
    ASSERT_TRUE(xol_set_symtab(o.f, syms, 1));
    static const unsigned char code[4] = {0x90, 0x90, 0x90, 0xc3};
    std::string err;
    if (size == 4) {
      xol_set_error(xol_error_no_error);
      EXPECT_FALSE(xol_set_section_contents(o.f, a, code, 0, 4));
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
      EXPECT_FALSE(o.close(&err));
      EXPECT_NE(err.find("group section `.group'"), std::string::npos) << err;
    } else {
      ASSERT_TRUE(xol_set_section_contents(o.f, a, code, 0, 4));
      ASSERT_TRUE(xol_set_section_contents(o.f, b, code, 0, 4));
      ASSERT_TRUE(o.close(&err)) << err;
      std::string groups = run_output("llvm-readelf --section-groups " + q(o.path));
      EXPECT_NE(groups.find("COMDAT group section [    1] `.group' [sig] contains 2 sections"),
                std::string::npos)
          << groups;
    }
  }
}

// An empty thread-local section of a copy (no link pieces) keeps its
// size and type.
TEST(ElfWrite, EmptyThreadLocalSectionWithoutPieces) {
  Output o("tbss.o", "elf64-x86-64");
  o.section(".tbss", SECF_ALLOC | SECF_THREAD_LOCAL, 0);
  ASSERT_TRUE(o.close());
  std::string s = run_output("llvm-readelf -S " + q(o.path));
  EXPECT_NE(s.find(".tbss             NOBITS          0000000000000000 000040 000000"),
            std::string::npos)
      << s;
}

// Program headers: a reserved size below what the segments need, and
// copied alignments that are not powers of two, fail with bad value.
TEST(ElfWrite, ProgramHeaderRoomAndAlignment) {
  struct Row {
    const char *name;
    int64_t phsize;
    uint64_t align;  // 0: no valid alignment
    bool ok;
  } rows[] = {
      {"room", 10, 0, false},
      {"align0", -1, 1ull << 63, true},
      {"align3", -1, 3, false},
      {"align4k", -1, 0x1000, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Output o(std::string("phdr-") + r.name, "elf64-x86-64", FILEF_EXECUTABLE | FILEF_DEMAND_PAGED);
    xol_section *t = o.section(".text", kText, 16, 0x401000);
    o.f->start_address = 0x401000;
    ASSERT_TRUE(_xol_elf_map_sections_to_segments(o.f, nullptr));
    elf_output_data *od = tdata(o.f)->output;
    ASSERT_NE(od->segment_map, nullptr);
    xol_link_info *info = nullptr;
    xol_link_info link{};
    if (r.phsize >= 0) {
      od->program_header_size = r.phsize;
      info = &link;  // a link keeps the size it reserved
    }
    if (r.align != 0) {
      od->segment_map->bits |= 4;  // p_align valid
      od->segment_map->p_align = r.align == (1ull << 63) ? 0 : r.align;
    }
    xol_test::StderrCapture cap;
    xol_set_error(xol_error_no_error);
    bool ok = _xol_elf_compute_section_file_positions(o.f, info);
    std::string err = cap.finish();
    EXPECT_EQ(ok, r.ok) << err;
    if (!r.ok) {
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
      if (r.phsize >= 0)
        EXPECT_NE(err.find("Not enough room for program headers"), std::string::npos);
      o.close();
      continue;
    }
    static const unsigned char code[16] = {0xc3};
    ASSERT_TRUE(xol_set_section_contents(o.f, t, code, 0, 16));
    ASSERT_TRUE(o.close());
    std::string l = run_output("llvm-readelf -l " + q(o.path));
    EXPECT_NE(l.find("LOAD"), std::string::npos) << l;
  }
}

// ELFCLASS32 r_info has 24 bits for the symbol index; a larger index is
// refused instead of being cut.
TEST(ElfWrite, SymbolIndexBeyondElf32RelocationField) {
  Output o("bigindex.o", "elf32-i386", FILEF_HAS_RELOCS | FILEF_HAS_SYMBOLS);
  xol_section *t = o.section(".text", kText | SECF_RELOCS, 8);
  xol_symbol *local = o.symbol("here", t, SYMF_LOCAL);
  xol_symbol *far = o.symbol("far", t, SYMF_GLOBAL);
  far->scratch.i = 0x1000000;  // an output index that needs 25 bits
  xol_symbol *syms[] = {local, nullptr};
  ASSERT_TRUE(xol_set_symtab(o.f, syms, 1));
  static xol_symbol *slot;
  slot = far;
  xol_reloc rel{&slot, 0, 0, xol_reloc_type_lookup(o.f, XOL_RELOC_32)};
  ASSERT_NE(rel.howto, nullptr);
  static xol_reloc *relp;
  relp = &rel;
  t->output_relocs = &relp;
  t->reloc_count = 1;
  static const unsigned char code[8] = {};
  ASSERT_TRUE(xol_set_section_contents(o.f, t, code, 0, 8));
  xol_set_error(xol_error_no_error);
  std::string err;
  EXPECT_FALSE(o.close(&err));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_NE(err.find("does not fit r_info"), std::string::npos) << err;
}

// A symbol of a section that has no place in the output is reported.
TEST(ElfWrite, SymbolOfSectionOutsideTheOutput) {
  Output other("other.o", "elf64-x86-64");
  xol_section *foreign = other.section(".foreign", kText, 4);
  Output o("orphan.o", "elf64-x86-64", FILEF_HAS_SYMBOLS);
  o.section(".text", kText, 4);
  xol_symbol *s = o.symbol("lost", foreign, SYMF_GLOBAL);
  xol_symbol *syms[] = {s, nullptr};
  ASSERT_TRUE(xol_set_symtab(o.f, syms, 1));
  xol_set_error(xol_error_no_error);
  std::string err;
  EXPECT_FALSE(o.close(&err));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_NE(err.find("Unable to find equivalent output section for symbol 'lost' from section "
                     "'.foreign'"),
            std::string::npos)
      << err;
  other.close();
}

TEST(ElfWrite, HeaderSizes) {
  Output a("sz64.o", "elf64-x86-64"), b("sz32.o", "elf32-i386");
  xol_link_info info{};
  info.relocatable = 1;
  EXPECT_EQ(_xol_elf_sizeof_headers(a.f, &info), 64);
  EXPECT_EQ(_xol_elf_sizeof_headers(b.f, &info), 52);
  EXPECT_STREQ(elf_segment_type_name(ELF_PT_GNU_RELRO), "RELRO");
  EXPECT_EQ(elf_segment_type_name(0x60000001u), nullptr);
  a.close();
  b.close();
}

// The dynamic entries are read up to the end of ".dynamic" when no
// DT_NULL ends them.
TEST(ElfWrite, DynamicListWithoutTerminator) {
  std::string src = temp_path("dynlist.c");
  xol_test::write_file(src, "int f(void) { return 1; }\n");
  std::string lib = temp_path("libdynlist.so");
  ASSERT_EQ(
      xol_test::run("clang -fintegrated-as -fuse-ld=lld -shared -fPIC " + q(src) + " -o " + q(lib)),
      0);
  xol *f = xol_openr(lib.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(f, xol_format_object));
  xol_section *dyn = xol_get_section_by_name(f, ".dynamic");
  ASSERT_NE(dyn, nullptr);
  int64_t off = dyn->file_offset;
  uint64_t size = dyn->size;
  xol_close(f);
  std::string bytes = xol_test::read_file(lib);
  for (uint64_t at = 0; at + 16 <= size; at += 16) {
    uint64_t tag = 21;  // DT_DEBUG
    std::memcpy(&bytes[off + at], &tag, 8);
  }
  std::string patched = temp_path("libdynlist-patched.so");
  xol_test::write_file(patched, bytes);
  f = xol_openr(patched.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(f, xol_format_object));
  std::string listing = temp_path("dynlist.txt");
  FILE *out = std::fopen(listing.c_str(), "w");
  EXPECT_TRUE(xol_print_private_xol_data(f, out));
  std::fclose(out);
  std::string text = xol_test::read_file(listing);
  size_t n = 0;
  for (size_t p = 0; (p = text.find("  DEBUG", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, size / 16);
  xol_close(f);
}

}  // namespace

namespace {

// An executable made from scratch gets the default segment map: a
// read-only text segment and a writable data segment in pages of their
// own, with offsets congruent to their addresses, and it runs.
TEST(ElfWrite, ExecutableFromScratchRuns) {
  Output o("scratch.exe", "elf64-x86-64", FILEF_EXECUTABLE | FILEF_DEMAND_PAGED);
  ASSERT_TRUE(xol_set_arch_mach(o.f, xol_arch_i386, XOL_MACH_X86_64));
  // mov $60,%eax; mov counter(%rip) -> %edi; syscall
  static const unsigned char code[] = {0xb8, 0x3c, 0x00, 0x00, 0x00, 0x8b, 0x3d,
                                       0x00, 0x00, 0x00, 0x00, 0x0f, 0x05};
  static const unsigned char data[4] = {42, 0, 0, 0};
  xol_section *text = o.section(".text", kText, sizeof code, 0x401000);
  text->alignment_power = 4;
  xol_section *d =
      o.section(".data", SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS, 4, 0x600000);
  d->alignment_power = 2;
  o.f->start_address = 0x401000;
  unsigned char patched[sizeof code];
  std::memcpy(patched, code, sizeof code);
  int32_t rel = static_cast<int32_t>(0x600000 - (0x401000 + 11));
  std::memcpy(patched + 7, &rel, 4);
  ASSERT_TRUE(xol_set_section_contents(o.f, text, patched, 0, sizeof patched));
  ASSERT_TRUE(xol_set_section_contents(o.f, d, data, 0, 4));
  ASSERT_TRUE(o.close());
  ASSERT_EQ(xol_test::run("chmod +x " + q(o.path)), 0);
  EXPECT_EQ(xol_test::run(q(o.path)), 42);
  std::string l = run_output("llvm-readelf -lW " + q(o.path));
  EXPECT_NE(l.find("LOAD           0x000000 0x0000000000400000 0x0000000000400000"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(" R E 0x200000"), std::string::npos) << l;
  EXPECT_NE(l.find(" RW  0x200000"), std::string::npos) << l;
}

// A relocation whose symbol comes from a file of another target must be
// expressible by the output's target; the generic targets know no
// relocation types, so the copy is refused and leaves no file.
TEST(ElfWrite, ForeignRelocationsThroughAGenericTarget) {
  std::string obj = xol_test::compile("extern int g; int f(void) { return g; }\n", "foreign.o",
                                      "--target=x86_64-linux-gnu -O1");
  ASSERT_FALSE(obj.empty());
  std::string out = temp_path("foreign.copy.o");
  int rc = xol_test::run(q(xol_test::build_program("xol-copy")) + " -O elf64-little " + q(obj) +
                         " " + q(out) + " 2>" + q(out + ".err"));
  EXPECT_NE(rc, 0);
  EXPECT_NE(xol_test::read_file(out + ".err").find("unsupported relocation type R_X86_64_"),
            std::string::npos)
      << xol_test::read_file(out + ".err");
  EXPECT_FALSE(xol_test::file_exists(out));
}

}  // namespace

namespace {

void fnv(const void *p, size_t n, void *arg) {
  auto *h = static_cast<uint64_t *>(arg);
  for (size_t i = 0; i < n; i++)
    *h = (*h ^ static_cast<const unsigned char *>(p)[i]) * 0x100000001b3ull;
}

// The checksum leaves out file offsets and is the same on every call.
TEST(ElfWrite, ChecksumIsStable) {
  std::string obj = xol_test::compile("int v = 1; int f(void) { return v; }\n", "sum.o",
                                      "--target=x86_64-linux-gnu -O1");
  ASSERT_FALSE(obj.empty());
  xol *f = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(f, xol_format_object));
  uint64_t a = 0xcbf29ce484222325ull, b = a;
  EXPECT_TRUE(xol_elf64_checksum_contents(f, fnv, &a));
  EXPECT_TRUE(xol_elf64_checksum_contents(f, fnv, &b));
  EXPECT_EQ(a, b);
  xol_close(f);
}

}  // namespace

namespace {

// The generic targets cannot link inputs with relocations: one message
// per relocated section, and the wrong-format error.  Their relocations
// read with the "UNKNOWN" howto and keep the file's type.
TEST(ElfGeneric, RelocationsAreKeptButNotLinked) {
  std::string obj = xol_test::compile("extern int g; int f(void) { return g; }\nint *p = &g;\n",
                                      "generic-link.o", "--target=aarch64-linux-gnu -O1");
  ASSERT_FALSE(obj.empty());
  xol *f = xol_openr(obj.c_str(), nullptr);
  ASSERT_TRUE(xol_check_format(f, xol_format_object));
  ASSERT_STREQ(f->target->name, "elf64-little");
  xol_section *text = xol_get_section_by_name(f, ".text");
  ASSERT_NE(text, nullptr);
  std::vector<xol_symbol *> syms(
      static_cast<size_t>(xol_get_symtab_upper_bound(f)) / sizeof(void *) + 1);
  ASSERT_GE(xol_canonicalize_symtab(f, syms.data()), 0);
  std::vector<xol_reloc *> rel(
      static_cast<size_t>(xol_get_reloc_upper_bound(f, text)) / sizeof(void *) + 1);
  int64_t n = xol_canonicalize_reloc(f, text, rel.data(), syms.data());
  ASSERT_GT(n, 0);
  for (int64_t i = 0; i < n; i++) {
    EXPECT_STREQ(rel[i]->howto->name, "UNKNOWN");
    EXPECT_NE(rel[i]->howto->type, 0u);  // R_AARCH64_* types, not R_*_NONE
    EXPECT_EQ(rel[i]->howto->dst_mask, 0u);
  }
  xol_link_info info{};
  xol_test::StderrCapture cap;
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(xol_link_add_symbols(f, &info));
  std::string err = cap.finish();
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  size_t count = 0;
  for (size_t p = 0; (p = err.find("Relocations in generic ELF (EM: 183)", p)) != std::string::npos;
       p++)
    count++;
  size_t relocated = 0;
  for (xol_section *s = f->sections; s != nullptr; s = s->next)
    if (s->flags & SECF_RELOCS) relocated++;
  EXPECT_GE(relocated, 2u);
  EXPECT_EQ(count, relocated) << err;
  xol_close(f);
}

}  // namespace
