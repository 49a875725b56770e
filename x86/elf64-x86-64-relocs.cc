// The x86-64 relocation table (x86-64-relocs.def), shared by every target
// of the x86-64 family (x86-64, x32, L1OM, K1OM and their OS variants), and
// its hooks.
//
// x86-64 files use RELA relocations: the addend lives in the relocation
// record, so no row is partial-in-place and every source mask only says
// which bits of the field the type covers.  The one rule beyond the table:
// R_X86_64_32 of a 32-bit (x32) file is checked as a bit field, by the
// table's alternate row of that type.
#include <strings.h>

#include <xol/target.h>

#include "elf/elf-internal.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 {
namespace {

constexpr uint64_t M8 = 0xff, M16 = 0xffff, M32 = 0xffffffff, M64 = ~uint64_t{0};
constexpr xol_reloc_code NOCODE = static_cast<xol_reloc_code>(0);

constexpr RelocRow kRows[] = {
#define RELOC(name, type, size, bits, pcrel, overflow, mask, apply, code)   \
  {#name, type,  size,         bits, pcrel,  xol_overflow_check_##overflow, \
   mask,  false, Apply::apply, code, NOCODE, false},
#define ALT(name, type, size, bits, pcrel, overflow, mask, apply)             \
  {#name, type,  size,         bits,   pcrel,  xol_overflow_check_##overflow, \
   mask,  false, Apply::apply, NOCODE, NOCODE, true},
#include "x86/x86-64-relocs.def"
#undef RELOC
#undef ALT
};

constexpr RelocTable kTable(kRows);
constexpr int kRowX32_32 = kTable.alternate_row(R_X86_64_32);
static_assert(kRowX32_32 > 0);

bool is_elf64(const xol *abfd) {
  const elf_backend_record *be = xol_elf::backend(abfd);
  return be != nullptr && be->size_info != nullptr && be->size_info->elf_class == ELF_CLASS64;
}

}  // namespace

constinit const RelocTableView x86_64_relocs = view(kTable);
const xol_reloc_howto *const x86_64_howto_table = kTable.howto.data();
const unsigned x86_64_howto_count = std::size(kRows);

}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

const xol_reloc_howto *elf_x86_64_rtype_to_howto(xol *abfd, unsigned int r_type) {
  if (r_type == R_X86_64_32 && !is_elf64(abfd)) return &kTable.howto[kRowX32_32];
  const xol_reloc_howto *h = howto_of_type(x86_64_relocs, r_type);
  if (h == nullptr) return invalid_type(x86_64_relocs, abfd, r_type);
  XOL_ASSERT(h->type == r_type);
  return h;
}

bool elf_x86_64_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst) {
  unsigned r_type = static_cast<unsigned>(dst->r_info & 0xff);
  cache_ptr->howto = elf_x86_64_rtype_to_howto(abfd, r_type);
  XOL_ASSERT(cache_ptr->howto->type == r_type || cache_ptr->howto == &kTable.howto[0]);
  return true;
}

const xol_reloc_howto *elf_x86_64_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  int type = type_of_code(x86_64_relocs, code);
  if (type < 0) return nullptr;
  return elf_x86_64_rtype_to_howto(abfd, static_cast<unsigned>(type));
}

const xol_reloc_howto *elf_x86_64_reloc_name_lookup(xol *abfd, const char *name) {
  if (name == nullptr) return nullptr;
  if (!is_elf64(abfd) && strcasecmp(name, "R_X86_64_32") == 0) return &kTable.howto[kRowX32_32];
  return howto_of_name(x86_64_relocs, name);
}

}  // extern "C"
