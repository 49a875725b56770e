// The i386 relocation table (i386-relocs.def), shared by every target of
// the i386 family, and its hooks.  The table alone decides every lookup:
// the row of a type, the type of a generic code (R_386_32 also stands for
// XOL_RELOC_CTOR) and the row of a name.
#include <xol/target.h>

#include "elf/elf-internal.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 {
namespace {

constexpr uint64_t M8 = 0xff, M16 = 0xffff, M32 = 0xffffffff;
constexpr xol_reloc_code NOCODE = static_cast<xol_reloc_code>(0);

constexpr RelocRow kRows[] = {
#define RELOC(name, type, size, bits, pcrel, overflow, mask, inplace, apply, code, code2) \
  {#name, type,    size,         bits, pcrel, xol_overflow_check_##overflow,              \
   mask,  inplace, Apply::apply, code, code2, false},
#include "x86/i386-relocs.def"
#undef RELOC
};

constexpr RelocTable kTable(kRows);

}  // namespace

constinit const RelocTableView i386_relocs = view(kTable);
const xol_reloc_howto *const i386_howto_table = kTable.howto.data();
const unsigned i386_howto_count = std::size(kRows);

}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

const xol_reloc_howto *elf_i386_rtype_to_howto(xol *abfd, unsigned int r_type) {
  const xol_reloc_howto *h = howto_of_type(i386_relocs, r_type);
  if (h == nullptr) return invalid_type(i386_relocs, abfd, r_type);
  XOL_ASSERT(h->type == r_type);
  return h;
}

bool elf_i386_info_to_howto(xol *abfd, xol_reloc *cache_ptr, elf_internal_rela *dst) {
  cache_ptr->howto = elf_i386_rtype_to_howto(abfd, static_cast<unsigned>(dst->r_info & 0xff));
  return true;
}

const xol_reloc_howto *elf_i386_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  int type = type_of_code(i386_relocs, code);
  if (type < 0) return nullptr;
  return elf_i386_rtype_to_howto(abfd, static_cast<unsigned>(type));
}

const xol_reloc_howto *elf_i386_reloc_name_lookup(xol *, const char *name) {
  return howto_of_name(i386_relocs, name);
}

}  // extern "C"
