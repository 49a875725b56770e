// What the two halves of the COFF final link share: the state of one final
// link (string table, chains of file and ".bf" entries, per-section output
// relocations of a relocatable link, scratch buffers sized from the
// largest input) and the operations the driver (coff-final-link.cc) and
// the processing of one input (coff-link-input.cc) offer each other.
#ifndef XOL_COFF_COFF_FINAL_LINK_H
#define XOL_COFF_COFF_FINAL_LINK_H

#include <unordered_map>

#include "coff/coff-internal.h"

// The output relocations of one output section in a relocatable link, and
// per record the global whose output index is not known yet.
struct coff_link_section_info {
  coff_internal_reloc *relocs;
  coff_link_hash_entry **rel_hashes;
  uint64_t capacity;  // records reserved for the section
};

struct coff_final_link_info {
  xol_link_info *info;
  xol *output;
  // Set by the hash-table walkers on error (they cannot return one).
  bool failed;
  // While set, globals are written as static symbols (task links).
  bool global_to_static;
  xol_strtab *strtab;
  // Relocatable link: indexed by the output section's target_index.
  coff_link_section_info *section_info;
  uint64_t section_info_count;
  // The last file symbol written (-1: none), and the pending ".bf" aux.
  int64_t last_file_index;
  coff_internal_syment last_file;
  int64_t last_bf_index;
  coff_internal_auxent last_bf;
  // Scratch: per input entry the symbol as read, its section and its
  // output index (-1: not written); the output entries of one input.
  coff_internal_syment *internal_syms;
  xol_section **sec_ptrs;
  int64_t *sym_indices;
  unsigned char *outsyms;
  unsigned char *linenos;
  unsigned char *contents;
  unsigned char *external_relocs;
  coff_internal_reloc *internal_relocs;
  // The room of the buffers above, in entries, records or bytes.
  uint64_t max_sym_count, max_lineno_count, max_contents_size, max_reloc_count;
  // Line numbers reserved per output section.
  std::unordered_map<xol_section *, uint64_t> *line_room;
  xol_hash_table debug_merge;
  bool debug_merge_made;
};

namespace xol_coff {

inline bool is_coff_input(const xol *abfd) {
  return is_coff_file(abfd) && abfd->format == xol_format_object;
}
// Whether INFO's table holds COFF entries.
inline bool has_coff_table(const xol_link_info *info) {
  return info->hash != nullptr && info->hash->table.newfunc == _xol_coff_link_hash_newfunc;
}
// Whether an output section was taken off the output's section list.
inline bool section_removed(xol *output, const xol_section *s) {
  return s->next == nullptr ? output->last_section != s : s->next->prev != s;
}
// Writes SIZE bytes at POS of OUTPUT.
bool write_at(xol *output, uint64_t pos, const void *data, uint64_t size);
// Enters NAME in the output string table: the offset to store (the
// length word counted), or -1.
int64_t add_string(coff_final_link_info *flinfo, const char *name, bool copy);

}  // namespace xol_coff

extern "C" {

bool _xol_coff_final_link(xol *output, xol_link_info *info);
bool _xol_coff_link_input_xol(coff_final_link_info *flinfo, xol *input);
bool _xol_coff_reloc_link_order(xol *output, coff_final_link_info *flinfo,
                                xol_section *output_section, xol_link_order *link_order);
bool _xol_coff_generic_relocate_section(xol *output, xol_link_info *info, xol *input,
                                        xol_section *section, unsigned char *contents,
                                        coff_internal_reloc *relocs, coff_internal_syment *syms,
                                        xol_section **sections);
bool _xol_coff_write_global_sym(xol_link_hash_entry *entry, void *data);
bool _xol_coff_write_task_globals(xol_link_hash_entry *entry, void *data);

}  // extern "C"

#endif
