// The i386 relocation table, shared by every i386-family target.
//
// i386 files use REL relocations: the addend is stored in the field being
// relocated, so every row that changes bits is partial-in-place.  The psABI
// numbers its types in three dense runs (0-10, 14-23, 32-42) plus the GNU
// vtable types 250 and 251; the table keeps those runs in order and maps a
// type to its row by the run it falls in.  R_386_GOT32X (43), the
// relaxable GOT load that compilers emit by default, follows as the last
// row: a linker that does not relax it treats it as R_386_GOT32, so its row
// carries exactly R_386_GOT32's semantics.
#include <strings.h>

#include <xol/error.h>
#include <xol/target.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 __attribute__((__visibility__("hidden"))) {
namespace {

constexpr uint64_t kM8 = 0xff, kM16 = 0xffff, kM32 = 0xffffffff;

constexpr xol_reloc_howto row(uint32_t type, int32_t size, uint32_t bitsize, bool pcrel,
                              xol_overflow_check check, const char *name, uint64_t mask,
                              bool inplace = true,
                              xol_reloc_special_function fn = xol_elf_generic_reloc) {
  return xol_reloc_howto{type, 0, size, bitsize, pcrel, 0, check, fn, name,
                         inplace, mask, mask, pcrel};
}

constexpr auto kNone = xol_overflow_check_none;
constexpr auto kBit = xol_overflow_check_bitfield;
constexpr auto kSigned = xol_overflow_check_signed;
constexpr auto kUnsigned = xol_overflow_check_unsigned;

// ELF type 43 sits just above the last dense run.
constexpr unsigned kRowGot32x = 34;

}  // namespace

const xol_reloc_howto i386_howto_table[] = {
    row(0, 0, 0, false, kBit, "R_386_NONE", 0),
    row(1, 2, 32, false, kBit, "R_386_32", kM32),
    row(2, 2, 32, true, kBit, "R_386_PC32", kM32),
    row(3, 2, 32, false, kBit, "R_386_GOT32", kM32),
    row(4, 2, 32, true, kBit, "R_386_PLT32", kM32),
    row(5, 2, 32, false, kBit, "R_386_COPY", kM32),
    row(6, 2, 32, false, kBit, "R_386_GLOB_DAT", kM32),
    row(7, 2, 32, false, kBit, "R_386_JUMP_SLOT", kM32),
    row(8, 2, 32, false, kBit, "R_386_RELATIVE", kM32),
    row(9, 2, 32, false, kBit, "R_386_GOTOFF", kM32),
    row(10, 2, 32, true, kBit, "R_386_GOTPC", kM32),
    row(14, 2, 32, false, kBit, "R_386_TLS_TPOFF", kM32),
    row(15, 2, 32, false, kBit, "R_386_TLS_IE", kM32),
    row(16, 2, 32, false, kBit, "R_386_TLS_GOTIE", kM32),
    row(17, 2, 32, false, kBit, "R_386_TLS_LE", kM32),
    row(18, 2, 32, false, kBit, "R_386_TLS_GD", kM32),
    row(19, 2, 32, false, kBit, "R_386_TLS_LDM", kM32),
    row(20, 1, 16, false, kBit, "R_386_16", kM16),
    row(21, 1, 16, true, kBit, "R_386_PC16", kM16),
    row(22, 0, 8, false, kBit, "R_386_8", kM8),
    row(23, 0, 8, true, kSigned, "R_386_PC8", kM8),
    row(32, 2, 32, false, kBit, "R_386_TLS_LDO_32", kM32),
    row(33, 2, 32, false, kBit, "R_386_TLS_IE_32", kM32),
    row(34, 2, 32, false, kBit, "R_386_TLS_LE_32", kM32),
    row(35, 2, 32, false, kBit, "R_386_TLS_DTPMOD32", kM32),
    row(36, 2, 32, false, kBit, "R_386_TLS_DTPOFF32", kM32),
    row(37, 2, 32, false, kBit, "R_386_TLS_TPOFF32", kM32),
    row(38, 2, 32, false, kUnsigned, "R_386_SIZE32", kM32),
    row(39, 2, 32, false, kBit, "R_386_TLS_GOTDESC", kM32),
    row(40, 0, 0, false, kNone, "R_386_TLS_DESC_CALL", 0, false),
    row(41, 2, 32, false, kBit, "R_386_TLS_DESC", kM32),
    row(42, 2, 32, false, kBit, "R_386_IRELATIVE", kM32),
    row(250, 2, 0, false, kNone, "R_386_GNU_VTINHERIT", 0, false, nullptr),
    row(251, 2, 0, false, kNone, "R_386_GNU_VTENTRY", 0, false, _xol_elf_rel_vtable_reloc_fn),
    row(43, 2, 32, false, kBit, "R_386_GOT32X", kM32),
};

const unsigned i386_howto_count = sizeof i386_howto_table / sizeof i386_howto_table[0];
static_assert(sizeof i386_howto_table / sizeof i386_howto_table[0] == kRowGot32x + 1);

namespace {

// The row of an ELF type, or -1 when the type has none.
int row_of(unsigned r_type) {
  if (r_type <= 10) return static_cast<int>(r_type);
  if (r_type >= 14 && r_type <= 23) return static_cast<int>(r_type - 14 + 11);
  if (r_type >= 32 && r_type <= 42) return static_cast<int>(r_type - 32 + 21);
  if (r_type == 43) return kRowGot32x;
  if (r_type == 250) return 32;
  if (r_type == 251) return 33;
  return -1;
}

// The ELF type a generic code stands for, or -1.
int type_of(xol_reloc_code code) {
  switch (code) {
    case XOL_RELOC_NONE: return 0;
    case XOL_RELOC_32:
    case XOL_RELOC_CTOR: return 1;
    case XOL_RELOC_32_PCREL: return 2;
    case XOL_RELOC_386_GOT32: return 3;
    case XOL_RELOC_386_PLT32: return 4;
    case XOL_RELOC_386_COPY: return 5;
    case XOL_RELOC_386_GLOB_DAT: return 6;
    case XOL_RELOC_386_JUMP_SLOT: return 7;
    case XOL_RELOC_386_RELATIVE: return 8;
    case XOL_RELOC_386_GOTOFF: return 9;
    case XOL_RELOC_386_GOTPC: return 10;
    case XOL_RELOC_386_TLS_TPOFF: return 14;
    case XOL_RELOC_386_TLS_IE: return 15;
    case XOL_RELOC_386_TLS_GOTIE: return 16;
    case XOL_RELOC_386_TLS_LE: return 17;
    case XOL_RELOC_386_TLS_GD: return 18;
    case XOL_RELOC_386_TLS_LDM: return 19;
    case XOL_RELOC_16: return 20;
    case XOL_RELOC_16_PCREL: return 21;
    case XOL_RELOC_8: return 22;
    case XOL_RELOC_8_PCREL: return 23;
    case XOL_RELOC_386_TLS_LDO_32: return 32;
    case XOL_RELOC_386_TLS_IE_32: return 33;
    case XOL_RELOC_386_TLS_LE_32: return 34;
    case XOL_RELOC_386_TLS_DTPMOD32: return 35;
    case XOL_RELOC_386_TLS_DTPOFF32: return 36;
    case XOL_RELOC_386_TLS_TPOFF32: return 37;
    case XOL_RELOC_SIZE32: return 38;
    case XOL_RELOC_386_TLS_GOTDESC: return 39;
    case XOL_RELOC_386_TLS_DESC_CALL: return 40;
    case XOL_RELOC_386_TLS_DESC: return 41;
    case XOL_RELOC_386_IRELATIVE: return 42;
    case XOL_RELOC_VTABLE_INHERIT: return 250;
    case XOL_RELOC_VTABLE_ENTRY: return 251;
    default: return -1;
  }
}

}  // namespace
}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

const xol_reloc_howto *elf_i386_rtype_to_howto(xol *abfd, unsigned int r_type) {
  int row = row_of(r_type);
  if (row < 0) {
    xol_core::report("%B: invalid relocation type %d", abfd,
                     static_cast<int>(r_type));
    return &i386_howto_table[0];
  }
  XOL_ASSERT(i386_howto_table[row].type == r_type);
  return &i386_howto_table[row];
}

bool elf_i386_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst) {
  cache_ptr->howto = elf_i386_rtype_to_howto(abfd, static_cast<unsigned>(dst->r_info & 0xff));
  return true;
}

const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  int type = type_of(code);
  if (type < 0) return nullptr;
  return elf_i386_rtype_to_howto(abfd, static_cast<unsigned>(type));
}

const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *, const char *name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < i386_howto_count; i++) {
    const char *n = i386_howto_table[i].name;
    if (n != nullptr && strcasecmp(n, name) == 0) return &i386_howto_table[i];
  }
  return nullptr;
}

}  // extern "C"
