// The x86-64 relocation table, shared by every x86-64-family target
// (x86-64, x32, L1OM, K1OM and their OS variants).
//
// x86-64 files use RELA relocations: the addend lives in the relocation
// record, so no row is partial-in-place and every source mask only says
// which bits of the field the type covers.  The rows follow the psABI's
// type numbers 0-38; then come the two GNU vtable types (250 and 251), a
// second R_X86_64_32 with bitfield overflow checking for x32 files (a
// 32-bit address there may be negative as a 64-bit number), and the two
// relaxable GOT loads of the psABI, R_X86_64_GOTPCRELX (41) and
// R_X86_64_REX_GOTPCRELX (42).  A linker that does not relax them must
// treat them as R_X86_64_GOTPCREL, so their rows carry exactly its
// semantics; compilers emit them by default.
#include <cstring>
#include <strings.h>

#include <xol/error.h>
#include <xol/target.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 __attribute__((__visibility__("hidden"))) {
namespace {

constexpr uint64_t kM8 = 0xff, kM16 = 0xffff, kM32 = 0xffffffff, kM64 = ~uint64_t{0};

constexpr xol_reloc_howto row(uint32_t type, int32_t size, uint32_t bitsize, bool pcrel,
                              xol_overflow_check check, const char *name, uint64_t mask,
                              xol_reloc_special_function fn = xol_elf_generic_reloc) {
  return xol_reloc_howto{type, 0, size, bitsize, pcrel, 0, check, fn, name,
                         false, mask, mask, pcrel};
}

constexpr auto kNone = xol_overflow_check_none;
constexpr auto kBit = xol_overflow_check_bitfield;
constexpr auto kSigned = xol_overflow_check_signed;
constexpr auto kUnsigned = xol_overflow_check_unsigned;

// Row numbers of the entries after the psABI's dense range 0-38.
constexpr unsigned kRowVtInherit = 39, kRowVtEntry = 40, kRowX32_32 = 41, kRowGotpcrelx = 42,
                   kRowRexGotpcrelx = 43;
constexpr unsigned kLastDenseType = 38;

}  // namespace

const xol_reloc_howto x86_64_howto_table[] = {
    row(0, 0, 0, false, kNone, "R_X86_64_NONE", 0),
    row(1, 4, 64, false, kBit, "R_X86_64_64", kM64),
    row(2, 2, 32, true, kSigned, "R_X86_64_PC32", kM32),
    row(3, 2, 32, false, kSigned, "R_X86_64_GOT32", kM32),
    row(4, 2, 32, true, kSigned, "R_X86_64_PLT32", kM32),
    row(5, 2, 32, false, kBit, "R_X86_64_COPY", kM32),
    row(6, 4, 64, false, kBit, "R_X86_64_GLOB_DAT", kM64),
    row(7, 4, 64, false, kBit, "R_X86_64_JUMP_SLOT", kM64),
    row(8, 4, 64, false, kBit, "R_X86_64_RELATIVE", kM64),
    row(9, 2, 32, true, kSigned, "R_X86_64_GOTPCREL", kM32),
    row(10, 2, 32, false, kUnsigned, "R_X86_64_32", kM32),
    row(11, 2, 32, false, kSigned, "R_X86_64_32S", kM32),
    row(12, 1, 16, false, kBit, "R_X86_64_16", kM16),
    row(13, 1, 16, true, kBit, "R_X86_64_PC16", kM16),
    row(14, 0, 8, false, kBit, "R_X86_64_8", kM8),
    row(15, 0, 8, true, kSigned, "R_X86_64_PC8", kM8),
    row(16, 4, 64, false, kBit, "R_X86_64_DTPMOD64", kM64),
    row(17, 4, 64, false, kBit, "R_X86_64_DTPOFF64", kM64),
    row(18, 4, 64, false, kBit, "R_X86_64_TPOFF64", kM64),
    row(19, 2, 32, true, kSigned, "R_X86_64_TLSGD", kM32),
    row(20, 2, 32, true, kSigned, "R_X86_64_TLSLD", kM32),
    row(21, 2, 32, false, kSigned, "R_X86_64_DTPOFF32", kM32),
    row(22, 2, 32, true, kSigned, "R_X86_64_GOTTPOFF", kM32),
    row(23, 2, 32, false, kSigned, "R_X86_64_TPOFF32", kM32),
    row(24, 4, 64, true, kBit, "R_X86_64_PC64", kM64),
    row(25, 4, 64, false, kBit, "R_X86_64_GOTOFF64", kM64),
    row(26, 2, 32, true, kSigned, "R_X86_64_GOTPC32", kM32),
    row(27, 4, 64, false, kSigned, "R_X86_64_GOT64", kM64),
    row(28, 4, 64, true, kSigned, "R_X86_64_GOTPCREL64", kM64),
    row(29, 4, 64, true, kSigned, "R_X86_64_GOTPC64", kM64),
    row(30, 4, 64, false, kSigned, "R_X86_64_GOTPLT64", kM64),
    row(31, 4, 64, false, kSigned, "R_X86_64_PLTOFF64", kM64),
    row(32, 2, 32, false, kUnsigned, "R_X86_64_SIZE32", kM32),
    row(33, 4, 64, false, kUnsigned, "R_X86_64_SIZE64", kM64),
    row(34, 2, 32, true, kBit, "R_X86_64_GOTPC32_TLSDESC", kM32),
    row(35, 0, 0, false, kNone, "R_X86_64_TLSDESC_CALL", 0),
    row(36, 4, 64, false, kBit, "R_X86_64_TLSDESC", kM64),
    row(37, 4, 64, false, kBit, "R_X86_64_IRELATIVE", kM64),
    row(38, 4, 64, false, kBit, "R_X86_64_RELATIVE64", kM64),
    row(250, 4, 0, false, kNone, "R_X86_64_GNU_VTINHERIT", 0, nullptr),
    row(251, 4, 0, false, kNone, "R_X86_64_GNU_VTENTRY", 0, _xol_elf_rel_vtable_reloc_fn),
    row(10, 2, 32, false, kBit, "R_X86_64_32", kM32),
    row(41, 2, 32, true, kSigned, "R_X86_64_GOTPCRELX", kM32),
    row(42, 2, 32, true, kSigned, "R_X86_64_REX_GOTPCRELX", kM32),
};

const unsigned x86_64_howto_count = sizeof x86_64_howto_table / sizeof x86_64_howto_table[0];
static_assert(sizeof x86_64_howto_table / sizeof x86_64_howto_table[0] == kRowRexGotpcrelx + 1);

namespace {

struct CodeMap {
  xol_reloc_code code;
  unsigned type;
};

constexpr CodeMap kCodeMap[] = {
    {XOL_RELOC_NONE, 0},
    {XOL_RELOC_64, 1},
    {XOL_RELOC_32_PCREL, 2},
    {XOL_RELOC_X86_64_GOT32, 3},
    {XOL_RELOC_X86_64_PLT32, 4},
    {XOL_RELOC_X86_64_COPY, 5},
    {XOL_RELOC_X86_64_GLOB_DAT, 6},
    {XOL_RELOC_X86_64_JUMP_SLOT, 7},
    {XOL_RELOC_X86_64_RELATIVE, 8},
    {XOL_RELOC_X86_64_GOTPCREL, 9},
    {XOL_RELOC_32, 10},
    {XOL_RELOC_X86_64_32S, 11},
    {XOL_RELOC_16, 12},
    {XOL_RELOC_16_PCREL, 13},
    {XOL_RELOC_8, 14},
    {XOL_RELOC_8_PCREL, 15},
    {XOL_RELOC_X86_64_DTPMOD64, 16},
    {XOL_RELOC_X86_64_DTPOFF64, 17},
    {XOL_RELOC_X86_64_TPOFF64, 18},
    {XOL_RELOC_X86_64_TLSGD, 19},
    {XOL_RELOC_X86_64_TLSLD, 20},
    {XOL_RELOC_X86_64_DTPOFF32, 21},
    {XOL_RELOC_X86_64_GOTTPOFF, 22},
    {XOL_RELOC_X86_64_TPOFF32, 23},
    {XOL_RELOC_64_PCREL, 24},
    {XOL_RELOC_X86_64_GOTOFF64, 25},
    {XOL_RELOC_X86_64_GOTPC32, 26},
    {XOL_RELOC_X86_64_GOT64, 27},
    {XOL_RELOC_X86_64_GOTPCREL64, 28},
    {XOL_RELOC_X86_64_GOTPC64, 29},
    {XOL_RELOC_X86_64_GOTPLT64, 30},
    {XOL_RELOC_X86_64_PLTOFF64, 31},
    {XOL_RELOC_SIZE32, 32},
    {XOL_RELOC_SIZE64, 33},
    {XOL_RELOC_X86_64_GOTPC32_TLSDESC, 34},
    {XOL_RELOC_X86_64_TLSDESC_CALL, 35},
    {XOL_RELOC_X86_64_TLSDESC, 36},
    {XOL_RELOC_X86_64_IRELATIVE, 37},
    {XOL_RELOC_VTABLE_INHERIT, 250},
    {XOL_RELOC_VTABLE_ENTRY, 251},
};
static_assert(sizeof kCodeMap / sizeof kCodeMap[0] == 40);

bool is_elf64(const xol *abfd) {
  const elf_backend_record *be = xol_elf::backend(abfd);
  return be != nullptr && be->size_info != nullptr && be->size_info->elf_class == ELF_CLASS64;
}

}  // namespace
}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *abfd, unsigned int r_type) {
  unsigned row;
  if (r_type == 10)
    row = is_elf64(abfd) ? 10 : kRowX32_32;
  else if (r_type <= kLastDenseType)
    row = r_type;
  else if (r_type == 250)
    row = kRowVtInherit;
  else if (r_type == 251)
    row = kRowVtEntry;
  else if (r_type == 41)
    row = kRowGotpcrelx;
  else if (r_type == 42)
    row = kRowRexGotpcrelx;
  else {
    xol_core::report("%B: invalid relocation type %d", abfd,
                     static_cast<int>(r_type));
    return &x86_64_howto_table[0];
  }
  XOL_ASSERT(x86_64_howto_table[row].type == r_type);
  return &x86_64_howto_table[row];
}

bool elf_x86_64_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst) {
  unsigned r_type = static_cast<unsigned>(dst->r_info & 0xff);
  cache_ptr->howto = elf_x86_64_rtype_to_howto(abfd, r_type);
  XOL_ASSERT(cache_ptr->howto->type == r_type || cache_ptr->howto == &x86_64_howto_table[0]);
  return true;
}

const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  for (const CodeMap &m : kCodeMap)
    if (m.code == code) return elf_x86_64_rtype_to_howto(abfd, m.type);
  return nullptr;
}

const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *abfd, const char *name) {
  if (name == nullptr) return nullptr;
  if (!is_elf64(abfd) && strcasecmp(name, "R_X86_64_32") == 0)
    return &x86_64_howto_table[kRowX32_32];
  for (unsigned i = 0; i < x86_64_howto_count; i++) {
    const char *n = x86_64_howto_table[i].name;
    if (n != nullptr && strcasecmp(n, name) == 0) return &x86_64_howto_table[i];
  }
  return nullptr;
}

}  // extern "C"
