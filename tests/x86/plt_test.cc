// The PLT layouts of the x86 records: the templates and field offsets
// against the lazy-binding PLT that ld.lld writes for the same machine, and
// the .eh_frame templates as llvm-dwarfdump decodes them.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "x86/elf-x86.h"

namespace {

using namespace xol_x86;

// Hands back the record's backend pointer untyped, so layouts of different struct types can be
// compared by address. The cast relies on backend_record pointing to an elf_backend_record.
const void *arch_data(const xol_target &t) {
  return static_cast<const elf_backend_record *>(t.backend_record)->arch_data;
}

// These checks are about identity, not contents: records that share a layout must point to the
// same object. The x86-64 records point straight at a PLT layout, while the i386 ones point at a
// wrapper that holds the layout pointer, the padding byte and the VxWorks flag.
TEST(X86Plt, EachVariantHasItsLayout) {
  for (const xol_target *t :
       {&xol_elf64_x86_64_vec, &xol_elf64_x86_64_freebsd_vec, &xol_elf64_x86_64_sol2_vec,
        &xol_elf32_x86_64_vec, &xol_elf64_l1om_vec, &xol_elf64_k1om_freebsd_vec})
    EXPECT_EQ(arch_data(*t), &x86_64_plt) << t->name;
  EXPECT_EQ(arch_data(xol_elf64_x86_64_nacl_vec), &x86_64_nacl_plt);
  EXPECT_EQ(arch_data(xol_elf32_x86_64_nacl_vec), &x86_64_nacl_plt);
  for (const xol_target *t :
       {&xol_elf32_i386_vec, &xol_elf32_i386_freebsd_vec, &xol_elf32_i386_sol2_vec})
    EXPECT_EQ(arch_data(*t), &i386_arch_data) << t->name;
  EXPECT_EQ(arch_data(xol_elf32_i386_nacl_vec), &i386_nacl_arch_data);
  EXPECT_EQ(arch_data(xol_elf32_i386_vxworks_vec), &i386_vxworks_arch_data);
  // The NaCl and VxWorks first entries are padded with no-ops, the others
  // with zero bytes.
  EXPECT_EQ(i386_arch_data.plt0_pad_byte, 0x00);
  EXPECT_EQ(i386_nacl_arch_data.plt0_pad_byte, 0x90);
  EXPECT_EQ(i386_vxworks_arch_data.plt0_pad_byte, 0x90);
  EXPECT_TRUE(i386_vxworks_arch_data.is_vxworks);
  EXPECT_FALSE(i386_arch_data.is_vxworks || i386_nacl_arch_data.is_vxworks);
  // VxWorks uses the plain i386 templates; the padding byte and the flag checked above are what
  // set its wrapper apart.
  EXPECT_EQ(i386_vxworks_arch_data.plt, &i386_plt);
}

// A section's bytes and address in a linked file.
struct Section {
  std::vector<unsigned char> bytes;
  uint64_t vma = 0;
};
// Returns an empty Section with address 0 when the section is absent or its contents can't be
// read. The callers' size check on .plt turns that into a test failure before any byte is used.
Section section_of(xol *abfd, const char *name) {
  Section s;
  xol_section *sec = xol_get_section_by_name(abfd, name);
  if (sec == nullptr) return s;
  unsigned char *buf = nullptr;
  if (!xol_get_full_section_contents(abfd, sec, &buf)) return s;
  // The bytes are copied before the buffer is freed, so the result owns its data and doesn't
  // depend on that buffer.
  s.bytes.assign(buf, buf + sec->size);
  std::free(buf);
  s.vma = sec->vma;
  return s;
}

// Copies instead of casting, since instruction fields can sit at unaligned offsets. The result is
// unsigned, so a negative displacement comes back as a large value, which matters in the address
// sums below.
uint32_t word(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Compares N bytes of a template with lld's, except the 4-byte fields at
// the offsets given.
void expect_template(const unsigned char *tmpl, const unsigned char *lld, size_t n,
                     std::initializer_list<uint32_t> fields, const char *what) {
  // Marks the bytes the linker fills in. Fields {2, 8} exclude bytes 2 to 5 and 8 to 11; an empty
  // list compares all N bytes. The bound on k keeps a field near the end from marking past the
  // vector.
  std::vector<bool> patched(n);
  for (uint32_t f : fields)
    for (uint32_t k = f; k < f + 4 && k < n; k++) patched[k] = true;
  for (size_t k = 0; k < n; k++)
    if (!patched[k]) EXPECT_EQ(tmpl[k], lld[k]) << what << " byte " << k;
}

// A program that calls two functions of a shared library through the PLT,
// linked for TRIPLE with lazy binding.  PIC links a shared object instead.
std::string link_plt_user(const std::string &triple, bool pic) {
  // Returns the path of the linked file, or an empty string if either link fails. The two imported
  // functions, f and g, give the PLT two entries after the first one, which is the count both
  // template tests expect.
  std::string dir = xol_test::temp_dir() + "/";
  std::string cc = "clang --target=" + triple + " -fuse-ld=lld -fintegrated-as -nostdlib ";
  xol_test::write_file(dir + "plt-lib.c", "int f(void) { return 1; }\nint g(void) { return 2; }\n");
  xol_test::write_file(dir + "plt-use.c",
                       "int f(void);\nint g(void);\nint use(void) { return f() + g(); }\n");
  std::string lib = dir + "libplt-" + triple + ".so";
  std::string out = dir + "plt-" + triple + (pic ? ".so" : "");
  if (xol_test::run(cc + "-shared -fPIC " + dir + "plt-lib.c -o " + lib) != 0) return "";
  // With -nostdlib there is no _start, so the executable names use as its entry point. The two
  // modes also make the i386 link choose between absolute and GOT-relative PLT entries.
  std::string how = pic ? "-shared -fPIC " : "-fno-pic -no-pie -Wl,-e,use ";
  if (xol_test::run(cc + how + "-Wl,-z,lazy " + dir + "plt-use.c " + lib + " -o " + out) != 0)
    return "";
  return out;
}

TEST(X86Plt, X86_64TemplatesMatchLld) {
  std::string path = link_plt_user("x86_64-linux-gnu", false);
  ASSERT_FALSE(path.empty());
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_TRUE(abfd && xol_check_format(abfd, xol_format_object));
  Section plt = section_of(abfd, ".plt"), got = section_of(abfd, ".got.plt");
  const elf_x86_64_plt_layout &l = x86_64_plt;
  // One first entry plus one each for f and g.
  ASSERT_EQ(plt.bytes.size(), 3u * l.plt_entry_size);
  const unsigned char *p0 = plt.bytes.data();
  expect_template(l.plt0_entry, p0, l.plt_entry_size, {l.plt0_got1_offset, l.plt0_got2_offset},
                  "first entry");
  // The first entry's fields reach .got.plt + 8 and + 16 (rip-relative).
  EXPECT_EQ(plt.vma + l.plt0_got1_offset + 4 + word(p0 + l.plt0_got1_offset), got.vma + 8);
  // Rip-relative displacements count from the end of the instruction, hence the separate end
  // offset here, where the sum above simply adds the field's 4 bytes.
  EXPECT_EQ(plt.vma + l.plt0_got2_insn_end + word(p0 + l.plt0_got2_offset), got.vma + 16);
  for (unsigned i = 1; i < 3; i++) {
    const unsigned char *e = p0 + i * l.plt_entry_size;
    uint64_t at = plt.vma + i * l.plt_entry_size;
    expect_template(l.plt_entry, e, l.plt_entry_size,
                    {l.plt_got_offset, l.plt_reloc_offset, l.plt_plt_offset}, "entry");
    // The first three 8-byte slots of .got.plt are reserved, so entry 1 uses slot 3 at offset 24
    // and entry 2 uses slot 4 at offset 32.
    EXPECT_EQ(at + l.plt_got_insn_size + word(e + l.plt_got_offset), got.vma + 8 * (2 + i));
    // The x86-64 entry pushes a relocation index: 0 for entry 1, 1 for entry 2.
    EXPECT_EQ(word(e + l.plt_reloc_offset), i - 1);
    // The jump goes backwards, so its displacement is negative but was read unsigned. If entry 1
    // ends at .plt + 32, the field is 0xffffffe0 and the sum is 2^32 too high; cutting both sides
    // to 32 bits removes the excess.
    EXPECT_EQ(static_cast<uint32_t>(at + l.plt_plt_insn_end + word(e + l.plt_plt_offset)),
              static_cast<uint32_t>(plt.vma));
    // The lazy slot points at the entry's push.
    uint64_t slot;
    std::memcpy(&slot, got.bytes.data() + 8 * (2 + i), 8);
    // Until the symbol is bound, the entry's indirect jump therefore lands on its own push and
    // goes on to the first entry.
    EXPECT_EQ(slot, at + l.plt_lazy_offset);
  }
  xol_close(abfd);
}

TEST(X86Plt, I386TemplatesMatchLld) {
  // Executables and shared objects use different i386 templates, so both links are needed to cover
  // them.
  for (bool pic : {false, true}) {
    SCOPED_TRACE(pic ? "shared object" : "executable");
    std::string path = link_plt_user("i386-linux-gnu", pic);
    ASSERT_FALSE(path.empty());
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_TRUE(abfd && xol_check_format(abfd, xol_format_object));
    Section plt = section_of(abfd, ".plt"), got = section_of(abfd, ".got.plt");
    const elf_i386_plt_layout &l = i386_plt;
    ASSERT_EQ(plt.bytes.size(), 3u * l.plt_entry_size);
    const unsigned char *p0 = plt.bytes.data();
    if (pic) {
      // No fields are listed because the position-independent first entry has nothing to patch:
      // every byte must match.
      expect_template(l.pic_plt0_entry, p0, l.plt0_entry_size, {}, "first entry");
    } else {
      expect_template(l.plt0_entry, p0, l.plt0_entry_size, {l.plt0_got1_offset, l.plt0_got2_offset},
                      "first entry");
      // The i386 executable holds absolute addresses here, so no instruction end enters the sum.
      EXPECT_EQ(word(p0 + l.plt0_got1_offset), got.vma + 4);
      EXPECT_EQ(word(p0 + l.plt0_got2_offset), got.vma + 8);
    }
    for (unsigned i = 1; i < 3; i++) {
      const unsigned char *e = p0 + i * l.plt_entry_size;
      uint64_t at = plt.vma + i * l.plt_entry_size;
      expect_template(pic ? l.pic_plt_entry : l.plt_entry, e, l.plt_entry_size,
                      {l.plt_got_offset, l.plt_reloc_offset, l.plt_plt_offset}, "entry");
      // Slots are 4 bytes and the first three are reserved, giving offsets 12 and 16.
      // Position-independent entries store this offset itself; the others store the slot's
      // address.
      uint32_t slot = 4 * (2 + i);
      EXPECT_EQ(word(e + l.plt_got_offset), pic ? slot : got.vma + slot);
      // Unlike x86-64, i386 pushes a byte offset into the relocations, which are 8 bytes each: 0,
      // then 8.
      EXPECT_EQ(word(e + l.plt_reloc_offset), 8 * (i - 1));
      EXPECT_EQ(static_cast<uint32_t>(at + l.plt_plt_offset + 4 + word(e + l.plt_plt_offset)),
                static_cast<uint32_t>(plt.vma));
      EXPECT_EQ(word(got.bytes.data() + slot), at + l.plt_lazy_offset);
    }
    xol_close(abfd);
  }
}

// Each .eh_frame template, assembled into an object's .eh_frame, decodes as
// one CIE and one FDE with the call-frame program the layout describes.
TEST(X86Plt, EhFrameTemplatesDecode) {
  struct Case {
    const unsigned char *bytes;
    uint32_t size;
    const char *triple;
    // Substrings looked up one by one, so their order isn't checked. The expressions add one stack
    // slot once an entry's push has run: on x86-64, offset 11 in a 16-byte entry gives (11 & 15)
    // >= 11, and 1 << 3 adds 8, while offset 6 adds nothing. Native Client entries are 64 bytes
    // and the push ends at 0x25.
    std::vector<std::string> want;
  } cases[] = {
      {x86_64_plt.eh_frame_plt,
       x86_64_plt.eh_frame_plt_size,
       "x86_64-linux-gnu",
       {"DW_CFA_def_cfa: RSP +8", "DW_CFA_offset: RIP -8", "DW_CFA_def_cfa_offset: +16",
        "DW_CFA_advance_loc: 6", "DW_CFA_def_cfa_offset: +24", "DW_CFA_advance_loc: 10",
        "DW_CFA_def_cfa_expression: DW_OP_breg7 RSP+8, DW_OP_breg16 RIP+0, DW_OP_lit15, "
        "DW_OP_and, DW_OP_lit11, DW_OP_ge, DW_OP_lit3, DW_OP_shl, DW_OP_plus"}},
      {x86_64_nacl_plt.eh_frame_plt,
       x86_64_nacl_plt.eh_frame_plt_size,
       "x86_64-linux-gnu",
       {"DW_CFA_advance_loc: 58",
        "DW_CFA_def_cfa_expression: DW_OP_breg7 RSP+8, DW_OP_breg16 RIP+0, DW_OP_const1u 0x3f, "
        "DW_OP_and, DW_OP_const1u 0x25, DW_OP_ge, DW_OP_lit3, DW_OP_shl, DW_OP_plus"}},
      {i386_plt.eh_frame_plt,
       i386_plt.eh_frame_plt_size,
       "i386-linux-gnu",
       {"DW_CFA_def_cfa: ESP +4", "DW_CFA_offset: EIP -4", "DW_CFA_def_cfa_offset: +8",
        "DW_CFA_def_cfa_offset: +12",
        "DW_CFA_def_cfa_expression: DW_OP_breg4 ESP+4, DW_OP_breg8 EIP+0, DW_OP_lit15, "
        "DW_OP_and, DW_OP_lit11, DW_OP_ge, DW_OP_lit2, DW_OP_shl, DW_OP_plus"}},
      {i386_nacl_plt.eh_frame_plt,
       i386_nacl_plt.eh_frame_plt_size,
       "i386-linux-gnu",
       {"DW_CFA_advance_loc: 58",
        "DW_CFA_def_cfa_expression: DW_OP_breg4 ESP+4, DW_OP_breg8 EIP+0, DW_OP_const1u 0x3f, "
        "DW_OP_and, DW_OP_const1u 0x25, DW_OP_ge, DW_OP_lit2, DW_OP_shl, DW_OP_plus"}},
  };
  // Numbers the object files so that each case gets its own.
  int n = 0;
  for (const Case &c : cases) {
    // .eh_frame is SHT_X86_64_UNWIND on x86-64, SHT_PROGBITS on i386.
    bool x86_64 = std::string(c.triple).rfind("x86_64", 0) == 0;
    std::string src =
        std::string(".section .eh_frame,\"a\",@") + (x86_64 ? "unwind" : "progbits") + "\n";
    for (uint32_t k = 0; k < c.size; k++) src += ".byte " + std::to_string(c.bytes[k]) + "\n";
    std::string obj = xol_test::compile(src, "ehplt" + std::to_string(n++) + ".o",
                                        "--target=" + std::string(c.triple), "assembler");
    ASSERT_FALSE(obj.empty());
    std::string dump = xol_test::run_output("llvm-dwarfdump --eh-frame '" + obj + "'");
    // The offsets pin the record sizes. The CIE has length 0x14 plus a 4-byte length field, so the
    // FDE starts at 0x18. Its CIE pointer, at 0x1c, holds 0x1c and so leads back to offset 0.
    EXPECT_NE(dump.find("00000014 00000000 CIE"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Augmentation:          \"zR\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("00000024 0000001c FDE"), std::string::npos) << dump;
    for (const std::string &w : c.want)
      EXPECT_NE(dump.find(w), std::string::npos) << w << "\n" << dump;
  }
}

}  // namespace
