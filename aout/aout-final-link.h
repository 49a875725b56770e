// What the two halves of the a.out final link share: the state of one
// final link, the address rules of linked symbols and sections, and the
// steps that aout-link-relocate.cc (relocating input sections, writing
// the client's relocation pieces) offers aout-final-link.cc (the driver
// and the symbol tables), and back.
#ifndef XOL_AOUT_AOUT_FINAL_LINK_H
#define XOL_AOUT_AOUT_FINAL_LINK_H

#include "aout/aout-internal.h"

namespace xol_aout {

// One final link: the running file positions of the three tables, the
// output string table and the scratch buffers, sized from the largest
// a.out input.  FAILED records a failure met where no result can be
// returned (a hash traversal), and stops the traversal.
struct FinalLinkState {
  xol_link_info *info;
  xol *output;
  int64_t text_reloc_offset, data_reloc_offset, symbol_offset;
  // Where the text and data relocation tables end.
  int64_t text_reloc_end, data_reloc_end;
  xol_hash_table includes;
  xol_strtab *strtab;
  unsigned char *contents;
  unsigned char *relocs;
  int32_t *symbol_map;
  unsigned char *output_symbols;
  bool failed;
};

inline aout_link_hash_entry *ah(xol_link_hash_entry *h) {
  return reinterpret_cast<aout_link_hash_entry *>(h);
}

inline bool defined(const xol_link_hash_entry *h) {
  return h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak;
}

// The final address of a defined entry.
inline uint64_t definition_address(const xol_link_hash_entry *h) {
  xol_section *s = h->section;
  uint64_t base = s->output_section != nullptr ? s->output_section->vma : 0;
  return base + h->value + s->output_offset;
}

// The section type of an output section: text 4, data 6, bss 8, else 2.
inline unsigned output_type(xol *output, const xol_section *os) {
  aout_file_data *ad = aout_data(output);
  if (os == ad->text_section) return N_TEXT;
  if (os == ad->data_section) return N_DATA;
  if (os == ad->bss_section) return N_BSS;
  return N_ABS;
}

// An input section's move from its own address to its output address.
inline uint64_t adjustment(const xol_section *s) {
  if (s == nullptr || s->output_section == nullptr) return 0;
  return s->output_offset + s->output_section->vma - s->vma;
}

// The section of a type index (null: absolute).
inline xol_section *section_of_index(aout_file_data *ad, unsigned index) {
  switch (index & N_TYPE) {
    case N_TEXT: return ad->text_section;
    case N_DATA: return ad->data_section;
    case N_BSS: return ad->bss_section;
    default: return nullptr;
  }
}

inline bool seek_to(xol *abfd, int64_t pos) {
  return pos >= 0 && xol_seek(abfd, pos, SEEK_SET) == 0;
}

// Relocates SECTION of INPUT (the input's records of RELOC_SIZE bytes)
// and writes it to its place in the output; in a relocatable link the
// rewritten records go to *RELOC_OFFSET, which advances.
bool link_relocate_section(FinalLinkState &st, xol *input, xol_section *section,
                           int64_t *reloc_offset, uint64_t reloc_size);

// Writes the record of one relocation piece of the output section OS.
bool write_reloc_link_order(FinalLinkState &st, xol_section *os, xol_link_order *p);

}  // namespace xol_aout

extern "C" {
// Writes one global symbol that no input wrote (a hash traversal
// callback; DATA is the final-link state).
bool aout_link_write_other_symbol(xol_link_hash_entry *entry, void *data);
}

#endif
