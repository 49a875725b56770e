// Helpers shared by the files of the ELF linker.
#ifndef XOL_ELFLINK_ELFLINK_H
#define XOL_ELFLINK_ELFLINK_H

#include <xol/elf.h>
#include <xol/link.h>

#include "core/messages.h"
#include "elf/elf-internal.h"

namespace xol_elflink {

// The table of INFO when it is an ELF link hash table, else null.
inline elf_link_hash_table *elf_table(const xol_link_info *info) {
  if (info == nullptr || info->hash == nullptr || info->hash->type != xol_link_hash_table_type_elf)
    return nullptr;
  return reinterpret_cast<elf_link_hash_table *>(info->hash);
}

inline elf_link_hash_entry *elf_entry(xol_link_hash_entry *h) {
  return reinterpret_cast<elf_link_hash_entry *>(h);
}

// H followed through indirect and warning entries.
inline elf_link_hash_entry *follow(elf_link_hash_entry *h) {
  while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                          h->root.type == xol_link_hash_type_warning))
    h = elf_entry(h->root.link);
  return h;
}

inline unsigned visibility(uint8_t other) { return other & 3u; }

inline bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == xol_link_hash_type_defined || h->root.type == xol_link_hash_type_defweak;
}
inline bool is_undefined(const elf_link_hash_entry *h) {
  return h->root.type == xol_link_hash_type_undefined ||
         h->root.type == xol_link_hash_type_undefweak;
}

// The back end's function test, with the ELF default.
bool is_function(const xol *abfd, unsigned type);

// Reports through the client's einfo when there is one.
template <typename... Args>
void einfo(xol_link_info *info, const char *format, Args... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(xol_core::translate(format), args...);
}

// The visibility merge and the dynamic-list mark.
void merge_symbol_visibility(xol *abfd, elf_link_hash_entry *h, elf_internal_sym *sym,
                             bool definition, bool dynamic);
void mark_dynamic_by_list(xol_link_info *info, elf_link_hash_entry *h, const elf_internal_sym *sym);

// The back end's hide hook of the output (the ELF default otherwise).
void hide(xol_link_info *info, elf_link_hash_entry *h, bool force_local);
void copy_indirect(xol_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);

// The symbolic-binding test: the client's -Bsymbolic, or a dynamic list
// that does not name H.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info);
// The output address of the section an SHF_LINK_ORDER section is linked
// to (0, after the back end's warning, when there is none), and the sort
// comparison of such sections' link orders by it.
xol_vma elf_linked_section_address(xol_section *sec);
int elf_order_by_linked_address(const xol_link_order *a, const xol_link_order *b);

}  // namespace xol_elflink

extern "C" {
// Numbers the dynamic symbols (section symbols, forced-local entries,
// local dynamic symbols, the rest) and stores the count, 0 when there is
// none, in the table's dynsymcount; *SECTION_SYM_COUNT receives the
// number of section symbols.
uint64_t elf_renumber_dynamic_symbols(xol *output, xol_link_info *info,
                                      uint64_t *section_sym_count);
// The bucket count of a hash table of N symbols with HASHCODES (0 when
// the search cannot allocate).
uint64_t elf_choose_bucket_count(xol_link_info *info, const uint64_t *hashcodes, uint64_t n,
                                 bool for_qor_hash);
}

#endif
