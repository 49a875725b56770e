// The record swaps and the small lookups of the ELF reader: section-index
// encoding, r_info packing, address extension, the header escapes of
// extended numbering, the special-section tables and the sections made
// from program headers.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <cstring>
#include <set>
#include <string>

#include "common/testutil.h"
#include "elf/elf-internal.h"
#include "elf/elf-internal.h"

namespace {

// An ELF descriptor of the given class and byte order to swap through.
xol *descriptor(const char *triple) {
  // The descriptor keeps the name's storage: it must outlive it.
  static std::set<std::string> names;
  const std::string &obj =
      *names
           .insert(xol_test::compile("int x;\n", std::string("rec-") + triple + ".o",
                                     std::string("--target=") + triple))
           .first;
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  EXPECT_TRUE(xol_check_format(abfd, xol_format_object));
  return abfd;
}

TEST(ElfRecords, SymbolSectionIndices) {
  xol *d32 = descriptor("i386-linux-gnu");
  xol *d64 = descriptor("powerpc64-linux-gnu");  // big-endian
  // ELFCLASS32: SHN_ABS reads as the internal form and is written back.
  unsigned char ext32[16] = {};
  ext32[14] = 0xf1;
  ext32[15] = 0xff;
  elf_internal_sym sym;
  ASSERT_TRUE(xol_elf32_swap_symbol_in(d32, ext32, nullptr, &sym));
  EXPECT_EQ(sym.st_shndx, 0xfffffff1u);
  unsigned char out32[16];
  xol_elf32_swap_symbol_out(d32, &sym, out32, nullptr);
  EXPECT_EQ(std::memcmp(out32, ext32, 16), 0);
  // ELFCLASS64, big-endian: SHN_XINDEX takes the extended word.
  unsigned char ext64[24] = {};
  ext64[6] = 0xff;
  ext64[7] = 0xff;
  const unsigned char word[4] = {0, 1, 0x11, 0x70};  // 70000
  EXPECT_FALSE(xol_elf64_swap_symbol_in(d64, ext64, nullptr, &sym));
  ASSERT_TRUE(xol_elf64_swap_symbol_in(d64, ext64, word, &sym));
  EXPECT_EQ(sym.st_shndx, 70000u);
  unsigned char out64[24], word_out[4];
  xol_elf64_swap_symbol_out(d64, &sym, out64, word_out);
  EXPECT_EQ(std::memcmp(out64, ext64, 24), 0);
  EXPECT_EQ(std::memcmp(word_out, word, 4), 0);
  xol_close(d32);
  xol_close(d64);
}

TEST(ElfRecords, RelocationsAndAddresses) {
  EXPECT_EQ(elf32_r_info(5, 0x1ff), 0x5ffu);
  EXPECT_EQ(elf64_r_info(5, 7), 0x500000007u);
  EXPECT_EQ(elf64_r_sym(0x500000007u), 5u);
  EXPECT_EQ(elf32_r_sym(0x5ff), 5u);
  xol *d32 = descriptor("i386-linux-gnu");
  // A REL entry has no addend; a RELA addend is signed.
  const unsigned char rel[8] = {0, 0, 0, 0x80, 0x02, 0x05, 0, 0};
  elf_internal_rela r;
  xol_elf32_swap_reloc_in(d32, rel, &r);
  EXPECT_EQ(r.r_offset, 0x80000000u);  // zero-extended: sign_extend_vma is clear
  EXPECT_EQ(r.r_info, 0x502u);
  EXPECT_EQ(r.r_addend, 0);
  const unsigned char rela[12] = {4, 0, 0, 0, 1, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff};
  xol_elf32_swap_reloca_in(d32, rela, &r);
  EXPECT_EQ(r.r_addend, -4);
  unsigned char back[12];
  xol_elf32_swap_reloca_out(d32, &r, back);
  EXPECT_EQ(std::memcmp(back, rela, 12), 0);
  // Program headers: p_flags sits after p_memsz in ELFCLASS32.
  unsigned char ph[32] = {};
  ph[0] = 1;
  ph[8] = 0;
  ph[11] = 0x80;  // p_vaddr 0x80000000
  ph[24] = 5;     // p_flags
  elf_internal_phdr p;
  xol_elf32_swap_phdr_in(d32, ph, &p);
  EXPECT_EQ(p.p_type, 1u);
  EXPECT_EQ(p.p_vaddr, 0x80000000u);
  EXPECT_EQ(p.p_flags, 5u);
  xol_close(d32);
}

TEST(ElfRecords, FileHeaderEscapes) {
  elf_internal_ehdr h{};
  h.e_shnum = 70000;
  h.e_shstrndx = 69999;
  h.e_phnum = 0x12345;
  xol_elf::ElfClass64::Ehdr x;
  xol_elf::swap_ehdr_out<xol_elf::ElfClass64>(false, h, &x);
  EXPECT_EQ(x.e_shnum.get(false), 0);
  EXPECT_EQ(x.e_shstrndx.get(false), 0xffff);
  EXPECT_EQ(x.e_phnum.get(false), 0xffff);
  h.e_shnum = 0xfeff;
  h.e_shstrndx = 3;
  xol_elf::swap_ehdr_out<xol_elf::ElfClass64>(false, h, &x);
  EXPECT_EQ(x.e_shnum.get(false), 0xfeff);
  EXPECT_EQ(x.e_shstrndx.get(false), 3);
}

TEST(ElfRecords, SpecialSectionRows) {
  struct Case {
    const char *name;
    bool rela;
    uint32_t type;  // 0: no row
    uint64_t flags;
  } cases[] = {
      {".tbss", false, ELF_SHT_NOBITS, ELF_SHF_WRITE | ELF_SHF_ALLOC | ELF_SHF_TLS},
      {".text.hot", false, ELF_SHT_PROGBITS, ELF_SHF_ALLOC | ELF_SHF_EXECINSTR},
      {".textual", false, 0, 0},
      {".stab.indexstr", false, ELF_SHT_STRTAB, 0},
      {".stabstr", false, ELF_SHT_STRTAB, 0},
      {".rela.text", true, ELF_SHT_RELA, 0},
      {".rel.text", true, 0, 0},  // a RELA section does not take the REL row
      {".rel.text", false, ELF_SHT_REL, 0},
      {".note.ABI-tag", false, ELF_SHT_NOTE, 0},
      {".note.GNU-stack", false, ELF_SHT_PROGBITS, 0},
      {".init_array", false, ELF_SHT_INIT_ARRAY, ELF_SHF_WRITE | ELF_SHF_ALLOC},
      {".gnu.version_r", false, ELF_SHT_GNU_VERNEED, 0},
  };
  // An i386 descriptor: only the generic tables apply.
  xol *abfd = descriptor("i386-linux-gnu");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xol_section sec{};
    sec.name = c.name;
    sec.use_rela = c.rela;
    const elf_special_section *r = _xol_elf_get_sec_type_attr(abfd, &sec);
    if (c.type == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->sh_type, c.type);
      EXPECT_EQ(r->sh_flags, c.flags);
    }
  }
  xol_close(abfd);
  // The x86-64 large-model rows.
  const elf_special_section *l =
      _xol_elf_get_special_section(".lbss.x", _xol_elf_x86_64_special_sections, false);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->sh_flags, 0x10000003u);
  EXPECT_EQ(xol_elf_get_default_section_type(SECF_ALLOC), static_cast<int>(ELF_SHT_NOBITS));
  EXPECT_EQ(xol_elf_get_default_section_type(SECF_ALLOC | SECF_LOAD),
            static_cast<int>(ELF_SHT_PROGBITS));
}

TEST(ElfRecords, SectionsFromProgramHeaders) {
  xol *abfd = descriptor("x86_64-linux-gnu");
  size_t before = abfd->section_count;
  elf_internal_phdr split{
      ELF_PT_LOAD, ELF_PF_R | ELF_PF_W, 0x1000, 0x400000, 0x400000, 0x100, 0x300, 0x1000};
  ASSERT_TRUE(xol_section_from_phdr(abfd, &split, 2));
  xol_section *a = xol_get_section_by_name(abfd, "load2a");
  xol_section *b = xol_get_section_by_name(abfd, "load2b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->size, 0x100u);
  EXPECT_TRUE(a->flags & SECF_HAS_CONTENTS);
  EXPECT_EQ(b->size, 0x200u);
  EXPECT_EQ(b->vma, 0x400100u);
  EXPECT_FALSE(b->flags & SECF_HAS_CONTENTS);
  EXPECT_EQ(b->alignment_power, 8u);  // the lowest set bit of 0x400100
  elf_internal_phdr bss{ELF_PT_LOAD, ELF_PF_R, 0, 0x600000, 0x600000, 0, 0x1000, 0x1000};
  ASSERT_TRUE(xol_section_from_phdr(abfd, &bss, 0));
  xol_section *z = xol_get_section_by_name(abfd, "load0");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->size, 0x1000u);
  EXPECT_TRUE(z->flags & SECF_READONLY);
  elf_internal_phdr tls{ELF_PT_TLS, ELF_PF_R, 0x2000, 0x402000, 0x402000, 8, 16, 8};
  ASSERT_TRUE(xol_section_from_phdr(abfd, &tls, 7));
  EXPECT_NE(xol_get_section_by_name(abfd, "proc7a"), nullptr);
  // The same names again are refused.
  EXPECT_FALSE(xol_section_from_phdr(abfd, &split, 2));
  EXPECT_EQ(abfd->section_count, before + 5);
  xol_close(abfd);
}

TEST(ElfRecords, StringReaderBounds) {
  xol *abfd = descriptor("x86_64-linux-gnu");
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  unsigned idx = t->elf_header.e_shstrndx;
  uint64_t size = t->section_headers[idx]->sh_size;
  EXPECT_STREQ(xol_elf_string_from_elf_section(abfd, idx, 0), "");
  EXPECT_STREQ(xol_elf_string_from_elf_section(abfd, 100000, 0), "");
  EXPECT_EQ(xol_elf_string_from_elf_section(abfd, 100000, 1), nullptr);
  EXPECT_NE(xol_elf_string_from_elf_section(abfd, idx, static_cast<unsigned>(size - 1)), nullptr);
  xol_test::StderrCapture err;
  EXPECT_EQ(xol_elf_string_from_elf_section(abfd, idx, static_cast<unsigned>(size)), nullptr);
  EXPECT_NE(err.finish().find("invalid string offset"), std::string::npos);
  // The architecture check of the x86-64 vector.
  // The x86-64 vector passes the unknown architecture on to the default
  // operation (which knows no record for it and sets the default one),
  // takes i386, and refuses L1OM before anything changes.
  EXPECT_TRUE(_xol_elf_set_arch_mach(abfd, xol_arch_i386, XOL_MACH_X86_64));
  EXPECT_FALSE(_xol_elf_set_arch_mach(abfd, xol_arch_l1om, 0));
  EXPECT_EQ(abfd->arch->mach, static_cast<uint64_t>(XOL_MACH_X86_64));
  _xol_elf_set_arch_mach(abfd, xol_arch_unknown, 0);
  EXPECT_EQ(abfd->arch->arch, xol_arch_unknown);
  xol_close(abfd);
}

}  // namespace

namespace {

// A per-file data request smaller than the record is reported and the
// whole record allocated, so the fields past the requested size are
// usable (the sanitizer build checks the writes) and zero.
TEST(ElfRecords, PerFileDataIsNeverSmallerThanItsRecord) {
  for (xol_direction direction : {xol_direction_read, xol_direction_write}) {
    std::string path = xol_test::temp_path("alloc.o");
    xol_test::write_file(path, "");
    xol *abfd = direction == xol_direction_read ? xol_openr(path.c_str(), "elf64-x86-64")
                                                : xol_openw(path.c_str(), "elf64-x86-64");
    ASSERT_NE(abfd, nullptr);
    xol_test::StderrCapture err;
    ASSERT_TRUE(xol_elf_allocate_object(abfd, 8, elf_target_id_generic));
    std::string text = err.finish();
    EXPECT_FALSE(text.empty());
    auto *t = static_cast<elf_file_data *>(abfd->format_data);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->object_id, elf_target_id_generic);
    EXPECT_EQ(t->num_sections, 0u);
    EXPECT_EQ(t->build_id, nullptr);
    t->build_id = nullptr;
    EXPECT_EQ(t->output != nullptr, direction == xol_direction_write);
    // A request of the record's size is taken silently.
    xol_test::StderrCapture err2;
    ASSERT_TRUE(xol_elf_allocate_object(abfd, sizeof(elf_file_data), elf_target_id_generic));
    EXPECT_EQ(err2.finish(), "");
    abfd->format_data = nullptr;
    xol_close(abfd);
  }
}

}  // namespace
