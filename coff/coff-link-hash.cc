// The link hash table of links with a PE output, and the string table of
// debug type descriptions that the final link merges.
//
// A COFF link hash entry is the generic entry followed by what the output
// symbol table needs of a global: its index there once written, the COFF
// type and storage class of the definition (or best reference) seen, and
// a copy of that symbol's auxiliary entries together with the input they
// came from.  The table adds the stabs-merging state shared by every
// input's ".stab" sections.
#include "coff/coff-internal.h"

#include <cstdlib>

static_assert(sizeof(coff_link_hash_entry) == 96, "a COFF link hash entry is 96 bytes");

extern "C" {

xol_hash_entry *_xol_coff_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                            const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(coff_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *e = reinterpret_cast<coff_link_hash_entry *>(entry);
    e->indx = -1;
    e->type = 0;
    e->symbol_class = 0;
    e->numaux = 0;
    e->aux_owner = nullptr;
    e->aux = nullptr;
    e->flags = 0;
  }
  return entry;
}

bool _xol_coff_link_hash_table_init(coff_link_hash_table *table, xol *abfd,
                                    xol_hash_entry *(*newfunc)(xol_hash_entry *, xol_hash_table *,
                                                               const char *),
                                    unsigned int entry_size) {
  std::memset(&table->stab_info, 0, sizeof table->stab_info);
  return _xol_link_hash_table_init(&table->root, abfd, newfunc, entry_size);
}

xol_link_hash_table *_xol_coff_link_hash_table_create(xol *abfd) {
  auto *table = static_cast<coff_link_hash_table *>(std::calloc(1, sizeof(coff_link_hash_table)));
  if (table == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!_xol_coff_link_hash_table_init(table, abfd, _xol_coff_link_hash_newfunc,
                                      sizeof(coff_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  return &table->root;
}

xol_hash_entry *_xol_coff_debug_merge_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                   const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(
        xol_hash_allocate(table, sizeof(coff_debug_merge_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<coff_debug_merge_hash_entry *>(entry)->types = nullptr;
  return entry;
}

}  // extern "C"
