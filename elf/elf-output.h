// Private interface between the pieces of the ELF writer: preparing the
// file header and the section headers (elf-output-headers.cc), the symbol
// table (elf-output-symbols.cc), the segment map (elf-segments.cc) and the
// layout driver that runs them in order (elf-layout.cc).
#ifndef XOL_ELF_OUTPUT_H
#define XOL_ELF_OUTPUT_H

#include <xol/hash.h>
#include <xol/link.h>

#include "elf/elf-internal.h"

namespace xol_elf {

// The state elf_fake_sections passes from section to section.
struct FakeState {
  xol_link_info *info;
  bool failed;
};

// Sections that stand for no section of the file but for one of the
// per-file tables get their offsets after the others: relocation headers
// without a section and the symbol, section-index and string tables.
constexpr uint64_t kOffsetLater = ~uint64_t{0};

inline elf_output_data *odata(const xol *abfd) { return tdata(abfd)->output; }
inline const elf_size_info *size_info(const xol *abfd) { return backend(abfd)->size_info; }

// True when the output gets a symbol table: it has symbols, or it is a
// relocatable object written without a link.
inline bool wants_symtab(const xol *abfd, const xol_link_info *info) {
  return abfd->symbol_count > 0 ||
         (info == nullptr && (abfd->flags & (FILEF_HAS_RELOCS | FILEF_EXECUTABLE |
                                             FILEF_DYNAMIC)) == FILEF_HAS_RELOCS);
}

// The ELF symbol record behind a generic symbol, when it came from an ELF
// file; null otherwise.
inline elf_symbol *elf_symbol_of(const xol_symbol *sym) {
  if (sym == nullptr || !is_elf(sym->owner)) return nullptr;
  return reinterpret_cast<elf_symbol *>(const_cast<xol_symbol *>(sym));
}

// The bits of elf_segment_map.bits.
constexpr uint32_t kSegFlagsValid = 1, kSegPaddrValid = 2, kSegAlignValid = 4, kSegSizeValid = 8,
                   kSegIncludesFilehdr = 16, kSegIncludesPhdrs = 32;

// Prepares the file header and enters the names of the per-file tables.
bool prep_headers(xol *abfd, xol_link_info *info);
// Numbers the section headers, builds section_headers and sets the links.
bool assign_section_numbers(xol *abfd, xol_link_info *info);
// Builds ".symtab" (and ".symtab_shndx") from the output symbols; *STRTAB
// receives the symbol string table, written later by the layout driver.
bool build_symbol_table(xol *abfd, xol_strtab **strtab);

// The name of a program header type for messages and listings.
const char *segment_type_text(uint64_t type, char *buf, size_t len);

}  // namespace xol_elf

#endif
