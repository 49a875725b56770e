// Sizing and finishing of a dynamic link of the x86-64 family, driven
// in-process on a clang object: PLT entries, .got.plt slots and their
// jump-slot relocations, GOT entries and their GLOB_DAT relocations, the
// first PLT entry, the .got.plt header and the dynamic tags the back end
// fills, all checked against the PLT layout's rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/final-link.h"
#include "x86/elf-x86-64-link.h"

namespace {

using namespace xol_test;
using namespace xol_x86;

uint32_t get32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const unsigned char *p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }

bool adjust_each(xol_link_hash_entry *e, void *data) {
  auto *info = static_cast<xol_link_info *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(e);
  if (h->root.type != xol_link_hash_type_indirect && h->ref_regular)
    EXPECT_TRUE(elf_x86_64_adjust_dynamic_symbol(info, h)) << e->root.string;
  return true;
}

TEST(X86_64Dynamic, SharedLibraryPltAndGot) {
  xol_init();
  std::string out_path = temp_path("dynamic-out.so");
  xol *out = xol_openw(out_path.c_str(), "elf64-x86-64");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
  xol_link_info info{};
  info.output = out;
  info.shared = 1;
  info.keep_memory = 1;
  info.hash = xol_link_hash_table_create(out);
  ASSERT_TRUE(info.hash != nullptr);
  std::string obj = compile(
      "  .text\n  .globl f\nf:\n  call f1@PLT\n  call f2@PLT\n  call f3@PLT\n"
      "  movq g@GOTPCREL(%rip), %rax\n  movq h@GOTPCREL(%rip), %rax\n  ret\n"
      "  .data\n  .globl h\n  .hidden h\nh: .quad 0\n",
      "dynamic.o", "", "assembler");
  ASSERT_FALSE(obj.empty());
  xol *in = open_object(obj);
  ASSERT_TRUE(in != nullptr);
  info.inputs = in;
  ASSERT_TRUE(xol_link_add_symbols(in, &info));
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out, &info));
  elf_x86_64_link_hash_table *htab = x86_64_table(&info);
  ASSERT_TRUE(htab->plt_eh_frame != nullptr);
  // Adding the symbols scanned the relocations and, memory being kept,
  // left them on the section, where the sizing rewrites them.
  xol_section *text = xol_get_section_by_name(in, ".text");
  elf_internal_rela *relocs = static_cast<elf_section_data *>(text->format_data)->relocs;
  ASSERT_TRUE(relocs != nullptr);
  xol_link_hash_traverse(info.hash, adjust_each, &info);
  ASSERT_TRUE(elf_x86_64_size_dynamic_sections(out, &info));

  auto entry = [&](const char *name) {
    return reinterpret_cast<elf_x86_64_link_hash_entry *>(
        xol_link_hash_lookup(info.hash, name, false, false, true));
  };
  xol_section *plt = htab->elf.splt, *gotplt = htab->elf.sgotplt, *got = htab->elf.sgot;
  EXPECT_EQ(plt->size, 4u * 16);
  EXPECT_EQ(gotplt->size, 24u + 3 * 8);
  EXPECT_EQ(htab->elf.srelplt->size, 3u * 24);
  // g keeps its GOT entry; the hidden h's mov became a lea.
  EXPECT_EQ(got->size, 8u);
  EXPECT_EQ(entry("h")->elf.got.refcount <= 0 || entry("h")->elf.got.offset == ~uint64_t{0}, true);
  unsigned lea = 0;
  for (uint64_t i = 0; i < text->reloc_count; i++)
    if ((relocs[i].r_info & 0xff) == R_X86_64_PC32) lea++;
  EXPECT_EQ(lea, 1u);
  EXPECT_EQ(htab->elf.srelgot->size, 24u);

  // Places for the finishing writes.
  const std::map<std::string, uint64_t> at = {
      {".plt", 0x1000},      {".got", 0x2000},      {".got.plt", 0x3000}, {".dynamic", 0x4000},
      {".rela.plt", 0x5000}, {".rela.got", 0x5100}, {".eh_frame", 0x6000}};
  // The scan made the linker's sections in the input it met first.
  ASSERT_TRUE(htab->elf.dynobj != nullptr);
  for (xol_section *s = htab->elf.dynobj->sections; s != nullptr; s = s->next) {
    s->output_section = s;
    s->output_offset = 0;
    auto f = at.find(s->name);
    if (f != at.end()) s->vma = f->second;
  }
  for (const char *name : {"f1", "f2", "f3", "g"})
    ASSERT_TRUE(elf_x86_64_finish_dynamic_symbol(out, &info, &entry(name)->elf, nullptr)) << name;
  ASSERT_TRUE(elf_x86_64_finish_dynamic_sections(out, &info));

  const elf_size_info *si = &_xol_elf64_size_info;
  std::set<uint32_t> indices;
  for (const char *name : {"f1", "f2", "f3"}) {
    SCOPED_TRACE(name);
    elf_link_hash_entry *h = &entry(name)->elf;
    uint64_t off = h->plt.offset;
    ASSERT_TRUE(off >= 16 && off % 16 == 0 && off < plt->size);
    const unsigned char *e = plt->contents + off;
    uint64_t slot = (off / 16 + 2) * 8;
    EXPECT_EQ(e[0], 0xff);
    EXPECT_EQ(e[1], 0x25);
    EXPECT_EQ(get32(e + 2), uint32_t(0x3000 + slot - (0x1000 + off) - 6));
    // The index pushed is the one the entry's record was given, in the
    // order the entries are finished; the record names the entry's slot.
    uint32_t index = get32(e + 7);
    ASSERT_LT(index, 3u);
    EXPECT_TRUE(indices.insert(index).second);
    EXPECT_EQ(get32(e + 12), uint32_t(-(off + 16)));
    EXPECT_EQ(get64(gotplt->contents + slot), 0x1000 + off + 6);
    elf_internal_rela r;
    si->swap_reloca_in(out, htab->elf.srelplt->contents + index * 24, &r);
    EXPECT_EQ(r.r_offset, 0x3000 + slot);
    EXPECT_EQ(r.r_info, elf64_r_info(static_cast<uint64_t>(h->dynindx), R_X86_64_JUMP_SLOT));
  }
  // The third entry: slot 40, index 2, back by 64.
  elf_link_hash_entry *third = nullptr;
  for (const char *name : {"f1", "f2", "f3"})
    if (entry(name)->elf.plt.offset == 48) third = &entry(name)->elf;
  ASSERT_TRUE(third != nullptr);
  EXPECT_EQ(get32(plt->contents + 48 + 12), uint32_t(-64));
  // The first entry pushes .got.plt + 8 and jumps through .got.plt + 16.
  EXPECT_EQ(get32(plt->contents + 2), uint32_t(0x3000 + 8 - (0x1000 + 6)));
  EXPECT_EQ(get32(plt->contents + 8), uint32_t(0x3000 + 16 - (0x1000 + 12)));
  EXPECT_EQ(get64(gotplt->contents), 0x4000u);
  // g: a GLOB_DAT record and a zero word.
  elf_internal_rela r;
  si->swap_reloca_in(out, htab->elf.srelgot->contents, &r);
  EXPECT_EQ(r.r_offset, 0x2000u);
  EXPECT_EQ(r.r_info,
            elf64_r_info(static_cast<uint64_t>(entry("g")->elf.dynindx), R_X86_64_GLOB_DAT));
  // Dynamic tags: PLTGOT, JMPREL and PLTRELSZ filled; RELASZ without the
  // PLT relocations.
  std::map<int64_t, uint64_t> tags;
  xol_section *dyn = xol_get_linker_section(htab->elf.dynobj, ".dynamic");
  for (uint64_t p = 0; p + 16 <= dyn->size; p += 16) {
    elf_internal_dyn d;
    si->swap_dyn_in(out, dyn->contents + p, &d);
    tags[d.d_tag] = d.d_val;
  }
  EXPECT_EQ(tags[3], 0x3000u);
  EXPECT_EQ(tags[23], 0x5000u);
  EXPECT_EQ(tags[2], 3u * 24);
  EXPECT_EQ(tags[20], 7u);
  EXPECT_EQ(tags.count(21), 0u);  // no DT_DEBUG in a library

  xol_link_hash_table_free(out, info.hash);
  xol_close(out);
  xol_close(in);
}

}  // namespace

namespace {

// One input sized as a shared library (or executable) in-process.
struct SizedLink {
  xol *out = nullptr, *in = nullptr;
  xol_link_info info{};
  bool ok = false;

  SizedLink(const std::string &src, const std::string &name, bool shared, uint64_t dt_flags) {
    xol_init();
    std::string path = temp_path(name + ".out");
    out = xol_openw(path.c_str(), "elf64-x86-64");
    if (out == nullptr || !xol_set_format(out, xol_format_object)) return;
    info.output = out;
    info.shared = shared;
    info.executable = !shared;
    info.dt_flags = dt_flags;
    info.keep_memory = 1;
    info.hash = xol_link_hash_table_create(out);
    std::string obj = compile(src, name + ".o", "", "assembler");
    if (obj.empty() || info.hash == nullptr) return;
    in = open_object(obj);
    if (in == nullptr) return;
    info.inputs = in;
    // Adding the symbols scans the relocations.
    if (!xol_link_add_symbols(in, &info) || !_xol_elf_link_create_dynamic_sections(out, &info))
      return;
    xol_link_hash_traverse(info.hash, adjust_each, &info);
    ok = elf_x86_64_size_dynamic_sections(out, &info);
  }
  ~SizedLink() {
    if (info.hash != nullptr) xol_link_hash_table_free(out, info.hash);
    // Dynamic relocation sections carry names made in the input: the
    // output goes first.
    if (out != nullptr) xol_close(out);
    if (in != nullptr) xol_close(in);
  }
  elf_x86_64_link_hash_table *htab() { return x86_64_table(&info); }
};

// A TLS descriptor and no PLT calls: the reserved first entry and the
// lazy trampoline, unless binding is immediate.
TEST(X86_64Dynamic, TlsDescriptorTrampoline) {
  const char *src = "  .text\nf:\n  leaq v@tlsdesc(%rip), %rax\n  call *v@tlscall(%rax)\n  ret\n";
  {
    SizedLink l(src, "tlsdesc-lazy", true, 0);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.htab()->elf.splt->size, 32u);
    EXPECT_EQ(l.htab()->tlsdesc_plt, 16u);
    EXPECT_EQ(l.htab()->tlsdesc_got, 0u);
    EXPECT_EQ(l.htab()->elf.sgot->size, 8u);
    EXPECT_EQ(l.htab()->elf.sgotplt->size, 24u + 16);
    EXPECT_EQ(l.htab()->elf.srelplt->size, 24u);
  }
  {
    SizedLink l(src, "tlsdesc-now", true, 8 /* DF_BIND_NOW */);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.htab()->tlsdesc_plt, 0u);
    EXPECT_TRUE((l.htab()->elf.splt->flags & SECF_EXCLUDE) != 0);
  }
}

// A .got.plt holding only its header, with no reference to
// _GLOBAL_OFFSET_TABLE_, is dropped; a hidden undefined weak symbol
// loses its dynamic relocations in a library.
TEST(X86_64Dynamic, EmptyGotPltAndHiddenWeak) {
  SizedLink l("  .text\nf:\n  ret\n  .data\n  .weak w\n  .hidden w\n  .quad w\n", "gotplt", true,
              0);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.htab()->elf.sgotplt->size, 0u);
  EXPECT_TRUE((l.htab()->elf.sgotplt->flags & SECF_EXCLUDE) != 0);
  auto *w = reinterpret_cast<elf_x86_64_link_hash_entry *>(
      xol_link_hash_lookup(l.info.hash, "w", false, false, true));
  ASSERT_TRUE(w != nullptr);
  EXPECT_EQ(w->dyn_relocs, nullptr);
  xol_section *rela_data = xol_get_linker_section(l.htab()->elf.dynobj, ".rela.data");
  ASSERT_TRUE(rela_data != nullptr);  // the scan counted one
  EXPECT_EQ(rela_data->size, 0u);
}

}  // namespace
