// The lookups shared by the x86 relocation tables: by ELF type through the
// table's type index, by generic code through the rows' codes in row
// order, and by name ignoring case.  Each machine's file adds only its own
// rules (the x32 R_X86_64_32 row).
#include <strings.h>

#include "core/messages.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 {

const xol_reloc_howto *howto_of_type(const RelocTableView &t, unsigned type) {
  if (type >= kTypeLimit || t.row_of_type[type] < 0) return nullptr;
  return &t.howto[t.row_of_type[type]];
}

int type_of_code(const RelocTableView &t, xol_reloc_code code) {
  if (code == 0) return -1;
  for (unsigned i = 0; i < t.count; i++) {
    const RelocRow &r = t.rows[i];
    if (!r.alternate && (r.code == code || r.code2 == code)) return static_cast<int>(r.type);
  }
  return -1;
}

const xol_reloc_howto *howto_of_name(const RelocTableView &t, const char *name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < t.count; i++) {
    const char *n = t.howto[i].name;
    if (n != nullptr && strcasecmp(n, name) == 0) return &t.howto[i];
  }
  return nullptr;
}

const xol_reloc_howto *invalid_type(const RelocTableView &t, xol *abfd, unsigned type) {
  xol_core::report("%B: invalid relocation type %d", abfd, static_cast<int>(type));
  return &t.howto[0];
}

}  // namespace xol_x86
