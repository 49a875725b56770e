// The PLT layouts of the x86 back ends: the instruction templates of the
// lazy-binding PLT and the .eh_frame that describes it, for the standard
// and the Native Client forms of both families.
//
// A PLT starts with one special entry that pushes the second word of
// .got.plt (the link map) and jumps through the third (the resolver); every
// other entry jumps through its own .got.plt slot, which at first points
// back into the entry, at a push of the entry's relocation index and a jump
// to the first entry.  The four bytes of each patched field are zero here.
// Native Client entries are 32-byte bundles that mask the target address
// before the indirect jump, padded with no-ops.
//
// The .eh_frame templates hold one CIE ("zR", pc-relative signed 4-byte
// pointers) and one FDE whose PC begin (offset 32) and range (offset 36)
// the linker fills.  Its CFA expression follows the position in an entry:
// past the push of the relocation index (offset 11 of a 16-byte entry, 37
// of a 64-byte one), the stack holds one more word.
#include "x86/elf-x86.h"

namespace xol_x86 {
namespace {

constexpr unsigned char kPlt0[] = {
    0xff, 0x35, 0x08, 0,    0, 0,  // push .got.plt+8(%rip)
    0xff, 0x25, 0x10, 0,    0, 0,  // jmp *.got.plt+16(%rip)
    0x0f, 0x1f, 0x40, 0x00,        // nopl 0(%rax)
};
constexpr unsigned char kPltEntry[] = {
    0xff, 0x25, 0, 0, 0, 0,  // jmp *slot(%rip)
    0x68, 0,    0, 0, 0,     // push $index
    0xe9, 0,    0, 0, 0,     // jmp first entry
};

constexpr unsigned char kNaclPlt0[] = {
    0xff, 0x35, 0x08, 0,    0,    0,                    // push .got.plt+8(%rip)
    0x4c, 0x8b, 0x1d, 0x10, 0,    0,    0,              // mov .got.plt+16(%rip), %r11
    0x41, 0x83, 0xe3, 0xe0,                             // and $-32, %r11d
    0x4d, 0x01, 0xfb,                                   // add %r15, %r11
    0x41, 0xff, 0xe3,                                   // jmp *%r11
    0x2e, 0x0f, 0x1f, 0x84, 0,    0,    0,    0,    0,  // no-op padding to the bundle's end
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0,    0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0,    0, 0, 0, 0, 0x66, 0x90,
};
constexpr unsigned char kNaclPltEntry[] = {
    0x4c, 0x8b, 0x1d, 0,    0,    0,    0,  // mov slot(%rip), %r11
    0x41, 0x83, 0xe3, 0xe0,                 // and $-32, %r11d
    0x4d, 0x01, 0xfb,                       // add %r15, %r11
    0x41, 0xff, 0xe3,                       // jmp *%r11
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0,
    0,    0,    0,    0,    0x68, 0,    0,    0,    0,  // offset 32: push $index
    0xe9, 0,    0,    0,    0,                          // jmp first entry
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0,
    0,    0,    0,    0,    0x0f, 0x1f, 0x80, 0,    0,    0,    0,
};

// The CIE of the PLT's .eh_frame for a family: data alignment, return
// column, the CFA at entry and the return address's rule.
#define CIE(align, column, cfa_reg, cfa_off, ra_rule)                             \
  0x14, 0, 0, 0,              /* length 20 */                                     \
      0, 0, 0, 0,             /* CIE id */                                        \
      1, 'z', 'R', 0,         /* version, augmentation */                         \
      1, align, column,       /* code and data alignment, return column */        \
      1, 0x1b,                /* augmentation data: pc-relative signed 4-byte */  \
      0x0c, cfa_reg, cfa_off, /* DW_CFA_def_cfa */                                \
      ra_rule, 1,             /* DW_CFA_offset: return address at CFA - 1 word */ \
      0, 0
// The FDE header: length 36, CIE pointer 28, PC begin and range (patched),
// no augmentation data.
#define FDE 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

constexpr unsigned char kEhFramePlt[] = {
    CIE(0x78, 16, 7, 8, 0x90),
    FDE,
    0x0e,
    16,    // DW_CFA_def_cfa_offset: 16 after the first push
    0x46,  // DW_CFA_advance_loc: 6
    0x0e,
    24,    // DW_CFA_def_cfa_offset: 24 after the second
    0x4a,  // DW_CFA_advance_loc: 10
    // DW_CFA_def_cfa_expression: rsp + 8 + (((rip & 15) >= 11) << 3)
    0x0f,
    11,
    0x77,
    8,
    0x80,
    0,
    0x3f,
    0x1a,
    0x3b,
    0x2a,
    0x33,
    0x24,
    0x22,
    0,
    0,
    0,
    0,
};
constexpr unsigned char kNaclEhFramePlt[] = {
    CIE(0x78, 16, 7, 8, 0x90),
    FDE,
    0x0e,
    16,
    0x46,
    0x0e,
    24,
    0x7a,  // DW_CFA_advance_loc: 58
    // DW_CFA_def_cfa_expression: rsp + 8 + (((rip & 63) >= 37) << 3)
    0x0f,
    13,
    0x77,
    8,
    0x80,
    0,
    8,
    0x3f,
    0x1a,
    8,
    0x25,
    0x2a,
    0x33,
    0x24,
    0x22,
    0,
    0,
};
constexpr unsigned char kI386EhFramePlt[] = {
    CIE(0x7c, 8, 4, 4, 0x88),
    FDE,
    0x0e,
    8,
    0x46,
    0x0e,
    12,
    0x4a,
    // DW_CFA_def_cfa_expression: esp + 4 + (((eip & 15) >= 11) << 2)
    0x0f,
    11,
    0x74,
    4,
    0x78,
    0,
    0x3f,
    0x1a,
    0x3b,
    0x2a,
    0x32,
    0x24,
    0x22,
    0,
    0,
    0,
    0,
};
constexpr unsigned char kI386NaclEhFramePlt[] = {
    CIE(0x7c, 8, 4, 4, 0x88),
    FDE,
    0x0e,
    8,
    0x46,
    0x0e,
    12,
    0x7a,
    // DW_CFA_def_cfa_expression: esp + 4 + (((eip & 63) >= 37) << 2)
    0x0f,
    13,
    0x74,
    4,
    0x78,
    0,
    8,
    0x3f,
    0x1a,
    8,
    0x25,
    0x2a,
    0x32,
    0x24,
    0x22,
    0,
    0,
};
#undef CIE
#undef FDE

constexpr unsigned char kI386Plt0[] = {
    0xff, 0x35, 0, 0, 0, 0,  // push .got.plt+4
    0xff, 0x25, 0, 0, 0, 0,  // jmp *.got.plt+8
};
constexpr unsigned char kI386PltEntry[] = {
    0xff, 0x25, 0, 0, 0, 0,  // jmp *slot
    0x68, 0,    0, 0, 0,     // push $reloc_offset
    0xe9, 0,    0, 0, 0,     // jmp first entry
};
constexpr unsigned char kI386PicPlt0[] = {
    0xff, 0xb3, 4, 0, 0, 0,  // push 4(%ebx)
    0xff, 0xa3, 8, 0, 0, 0,  // jmp *8(%ebx)
};
constexpr unsigned char kI386PicPltEntry[] = {
    0xff, 0xa3, 0, 0, 0, 0,  // jmp *slot(%ebx)
    0x68, 0,    0, 0, 0,     // push $reloc_offset
    0xe9, 0,    0, 0, 0,     // jmp first entry
};

#define NOP4 0x90, 0x90, 0x90, 0x90
#define NOP21 NOP4, NOP4, NOP4, NOP4, NOP4, 0x90
#define NOP22 NOP21, 0x90
constexpr unsigned char kI386NaclPlt0[] = {
    0xff, 0x35, 0,    0, 0, 0,  // push .got.plt+4
    0x8b, 0x0d, 0,    0, 0, 0,  // mov .got.plt+8, %ecx
    0x83, 0xe1, 0xe0,           // and $-32, %ecx
    0xff, 0xe1,                 // jmp *%ecx
};
constexpr unsigned char kI386NaclPltEntry[] = {
    0x8b,  0x0d, 0,    0, 0, 0,  // mov slot, %ecx
    0x83,  0xe1, 0xe0,           // and $-32, %ecx
    0xff,  0xe1,                 // jmp *%ecx
    NOP21, 0x68, 0,    0, 0, 0,  // offset 32: push $reloc_offset
    0xe9,  0,    0,    0, 0,     // jmp first entry
    NOP22,
};
constexpr unsigned char kI386NaclPicPlt0[] = {
    0xff, 0x73, 4,     // push 4(%ebx)
    0x8b, 0x4b, 8,     // mov 8(%ebx), %ecx
    0x83, 0xe1, 0xe0,  // and $-32, %ecx
    0xff, 0xe1,        // jmp *%ecx
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
};
constexpr unsigned char kI386NaclPicPltEntry[] = {
    0x8b,  0x8b, 0,    0, 0, 0,  // mov slot(%ebx), %ecx
    0x83,  0xe1, 0xe0,           // and $-32, %ecx
    0xff,  0xe1,                 // jmp *%ecx
    NOP21, 0x68, 0,    0, 0, 0,  // push $reloc_offset
    0xe9,  0,    0,    0, 0,     // jmp first entry
    NOP22,
};
#undef NOP4
#undef NOP21
#undef NOP22

// Every template has the size of its entry.
static_assert(sizeof kPlt0 == 16);
static_assert(sizeof kPltEntry == 16);
static_assert(sizeof kNaclPlt0 == 64);
static_assert(sizeof kNaclPltEntry == 64);
static_assert(sizeof kEhFramePlt == 64);
static_assert(sizeof kNaclEhFramePlt == 64);
static_assert(sizeof kI386EhFramePlt == 64);
static_assert(sizeof kI386NaclEhFramePlt == 64);
static_assert(sizeof kI386Plt0 == 12);
static_assert(sizeof kI386PltEntry == 16);
static_assert(sizeof kI386PicPlt0 == 12);
static_assert(sizeof kI386PicPltEntry == 16);
static_assert(sizeof kI386NaclPlt0 == 17);
static_assert(sizeof kI386NaclPltEntry == 64);
static_assert(sizeof kI386NaclPicPlt0 == 17);
static_assert(sizeof kI386NaclPicPltEntry == 64);

}  // namespace

constexpr elf_x86_64_plt_layout x86_64_plt = {
    kPlt0, kPltEntry, 16, 2, 8, 12, 2, 7, 12, 6, 16, 6, kEhFramePlt, sizeof kEhFramePlt};
constexpr elf_x86_64_plt_layout x86_64_nacl_plt = {
    kNaclPlt0,       kNaclPltEntry,         64, 2, 9, 13, 3, 33, 38, 7, 42, 32,
    kNaclEhFramePlt, sizeof kNaclEhFramePlt};

constexpr elf_i386_plt_layout i386_plt = {kI386Plt0,
                                          sizeof kI386Plt0,
                                          2,
                                          8,
                                          kI386PltEntry,
                                          16,
                                          2,
                                          7,
                                          12,
                                          6,
                                          kI386PicPlt0,
                                          kI386PicPltEntry,
                                          kI386EhFramePlt,
                                          sizeof kI386EhFramePlt};
constexpr elf_i386_plt_layout i386_nacl_plt = {kI386NaclPlt0,
                                               sizeof kI386NaclPlt0,
                                               2,
                                               8,
                                               kI386NaclPltEntry,
                                               64,
                                               2,
                                               33,
                                               38,
                                               32,
                                               kI386NaclPicPlt0,
                                               kI386NaclPicPltEntry,
                                               kI386NaclEhFramePlt,
                                               sizeof kI386NaclEhFramePlt};

constexpr elf_i386_arch_data i386_arch_data = {&i386_plt, 0x00, 0};
constexpr elf_i386_arch_data i386_nacl_arch_data = {&i386_nacl_plt, 0x90, 0};
constexpr elf_i386_arch_data i386_vxworks_arch_data = {&i386_plt, 0x90, 1};

}  // namespace xol_x86
