// The lookups shared by the x86 relocation tables: by ELF type through the
// table's type index, by generic code through the rows' codes in row
// order, and by name ignoring case.  Each machine's file adds only its own
// rules (the x32 R_X86_64_32 row).  Also the global-symbol resolution
// both machines' relocate_section passes share.
#include <strings.h>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 {

// Finds howto rows by indexing or scanning a RelocTableView, and turns a global symbol into its
// output address. The howto pointers returned point into the table itself, so the caller does not
// own them. A failed lookup yields null or -1, whereas invalid_type reports the type and still
// returns a row.
const xol_reloc_howto *howto_of_type(const RelocTableView &t, unsigned type) {
  // The bound is tested first because row_of_type has just 256 entries: type 256 returns null
  // without an array read.
  if (type >= kTypeLimit || t.row_of_type[type] < 0) return nullptr;
  return &t.howto[t.row_of_type[type]];
}

int type_of_code(const RelocTableView &t, xol_reloc_code code) {
  // Rows without a second generic code hold 0 in code2, so searching for 0 would match the first
  // such row.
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

// *unresolved is only ever set to true and *relocation is not written on every successful path, so
// the caller must initialise both.
bool resolve_global(xol_link_info *info, xol *input, xol_section *sec, const elf_internal_rela *rel,
                    elf_link_hash_entry *h, elf_link_hash_entry **out, xol_section **sym_sec,
                    xol_vma *relocation, uint64_t *st_size, bool *unresolved) {
  while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                          h->root.type == xol_link_hash_type_warning))
    h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
  if (h == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  *st_size = h->size;
  if (h->root.type == xol_link_hash_type_defined || h->root.type == xol_link_hash_type_defweak) {
    *sym_sec = h->root.section;
    // With value 0x10, output section vma 0x401000 and output offset 0x200, the address is
    // 0x401210.
    if (*sym_sec == nullptr || (*sym_sec)->output_section == nullptr)
      *unresolved = true;
    else
      *relocation = h->root.value + (*sym_sec)->output_section->vma + (*sym_sec)->output_offset;
  } else if (h->root.type == xol_link_hash_type_undefweak) {
    *relocation = 0;
  } else if (!info->relocatable) {
    // Any non-default visibility counts here, and it overrides the ignore mode below, since such a
    // symbol cannot be supplied by another module at run time.
    bool fatal_vis = ELF_ST_VISIBILITY(h->other) != 0;
    if (info->unresolved_in_objects == xol_report_mode_ignore && !fatal_vis) {
      *relocation = 0;
    } else if (info->callbacks != nullptr && info->callbacks->undefined_symbol != nullptr) {
      bool fatal = info->unresolved_in_objects == xol_report_mode_error || fatal_vis ||
                   info->unresolved_in_objects == xol_report_mode_ignore;
      if (!info->callbacks->undefined_symbol(info, h->root.root.string, input, sec, rel->r_offset,
                                             fatal))
        return false;
    }
  }
  *out = h;
  return true;
}

}  // namespace xol_x86
