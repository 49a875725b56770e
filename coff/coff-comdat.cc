// COMDAT sections: finding the symbol that names a section marked
// IMAGE_SCN_LNK_COMDAT, and its selection rule.
//
// The symbols of a COMDAT section come in a fixed order: first the
// section symbol (class static, type 0, value 0) whose first aux entry (a
// section definition) holds the selection, then the COMDAT symbol.  When
// the section's name has a "$" suffix (".text$foo"), the COMDAT symbol is
// the first later symbol of that name (for i386 after its leading
// underscore).  The walk reads the raw symbol entries, stepping over aux
// runs, each checked against the table.
#include "coff/coff-internal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace xol_coff {

namespace {

// The symbol entries of each section number, in table order (pairs of
// section number and entry sorted), made on the first COMDAT section of a
// file so that the walks of many COMDAT sections do not each read the
// whole table.  An entry whose aux run
// leaves the table ends the lists (the walk of a section that reaches it
// is malformed).
struct ComdatIndex {
  const unsigned char *entries = nullptr;
  std::vector<std::pair<int, uint64_t>> by_section;  // (section number, entry), sorted
  uint64_t broken_at = UINT64_MAX;
};
thread_local ComdatIndex comdat_index;

const ComdatIndex &index_of(coff_file_data *cf) {
  ComdatIndex &ix = comdat_index;
  if (ix.entries == cf->external_entries) return ix;
  ix = ComdatIndex{};
  ix.entries = cf->external_entries;
  for (uint64_t i = 0; i < cf->entry_count;) {
    const unsigned char *e = cf->external_entries + i * kSymbolSize;
    unsigned aux_count = e[17];
    L16 number;
    std::memcpy(&number, e + 12, 2);
    ix.by_section.emplace_back(static_cast<int16_t>(number.get()), i);
    if (!aux_in_table(i, aux_count, cf->entry_count)) {
      ix.broken_at = i;
      break;
    }
    i += 1 + aux_count;
  }
  std::sort(ix.by_section.begin(), ix.by_section.end());
  return ix;
}

bool malformed(xol *abfd, const char *section_name) {
  COFF_REPORT("%B: warning: malformed COMDAT section %s", abfd, section_name);
  return false;
}

}  // namespace

bool handle_comdat(xol *abfd, xol_section *section, const char *name, uint32_t *flags) {
  coff_file_data *cf = coff_data(abfd);
  if (!_xol_coff_get_external_symbols(abfd) || cf->external_entries == nullptr) {
    xol_set_error(xol_error_no_error);
    return true;
  }
  View table(cf->external_entries, cf->entry_count * kSymbolSize);
  int state = 0;
  const char *wanted = nullptr;
  const ComdatIndex &ix = index_of(cf);
  auto first = std::lower_bound(ix.by_section.begin(), ix.by_section.end(),
                                std::make_pair(section->target_index, uint64_t{0}));
  for (auto it = first; it != ix.by_section.end() && it->first == section->target_index; ++it) {
    uint64_t index = it->second;
    const ExtSymbol *sym = table.at<ExtSymbol>(index * kSymbolSize);
    unsigned aux_count = sym->NumberOfAuxSymbols;
    if (index == ix.broken_at) return malformed(abfd, name);
    char buf[9];
    const char *sym_name = raw_symbol_name(abfd, sym, buf);
    if (sym_name == nullptr) return malformed(abfd, name);
    if (state == 0) {
      uint8_t cls = sym->StorageClass;
      if ((cls != C_EXT && cls != C_STAT) || (sym->Type.get() & 0xf) != 0 ||
          sym->Value.get() != 0 || aux_count < 1)
        return malformed(abfd, name);
      if (cls == C_STAT && std::strcmp(sym_name, name) != 0)
        COFF_REPORT("%B: warning: COMDAT symbol '%s' does not match section name '%s'", abfd,
                    sym_name, name);
      const unsigned char *aux = cf->external_entries + (index + 1) * kAuxSize;
      switch (aux[14]) {
        case IMAGE_COMDAT_SELECT_NODUPLICATES:
        case IMAGE_COMDAT_SELECT_ASSOCIATIVE: *flags &= ~SECF_LINK_ONCE; break;
        case IMAGE_COMDAT_SELECT_SAME_SIZE: *flags |= SECF_LINK_DUPLICATES_SAME_SIZE; break;
        case IMAGE_COMDAT_SELECT_EXACT_MATCH: *flags |= SECF_LINK_DUPLICATES_SAME_CONTENTS; break;
        default: break;
      }
      const char *dollar = std::strchr(name, '$');
      if (dollar != nullptr) {
        wanted = dollar + 1;
        state = 2;
      } else {
        state = 1;
      }
      continue;
    }
    if (state == 2) {
      const char *compared = sym_name;
      if (!is_x86_64(abfd) && compared[0] != 0) compared++;
      if (std::strcmp(compared, wanted) != 0) continue;
    }
    auto *info = static_cast<coff_comdat_info *>(xol_zalloc(abfd, sizeof(coff_comdat_info)));
    coff_section_data *cs = static_cast<coff_section_data *>(section->format_data);
    if (info == nullptr || cs == nullptr) return false;
    info->name = coff_copy_name(abfd, sym_name, std::strlen(sym_name));
    info->symbol = index;
    cs->comdat = info;
    return true;
  }
  // The walk would have reached an aux run that leaves the table.
  if (ix.broken_at != UINT64_MAX) return malformed(abfd, name);
  return true;
}

void forget_comdat_index() { comdat_index = ComdatIndex{}; }

coff_symbol_class pe_classify_symbol(xol *abfd, coff_internal_syment *s) {
  switch (s->storage_class) {
    case C_EXT:
    case C_SYSTEM:
    case C_NT_WEAK:
    case C_WEAKEXT:
      if (s->section_number != N_UNDEF) return coff_symbol_class_global;
      return s->value != 0 ? coff_symbol_class_common : coff_symbol_class_undefined;
    case C_SECTION:
      s->value = 0;
      return s->section_number != N_UNDEF ? coff_symbol_class_pe_section
                                          : coff_symbol_class_undefined;
    case C_STAT: return coff_symbol_class_local;
    default:
      if (s->section_number == N_UNDEF) {
        char buf[9];
        const char *name = _xol_coff_internal_syment_name(abfd, s, buf);
        COFF_REPORT("warning: %B: local symbol `%s' has no section", abfd,
                    name != nullptr ? name : "<corrupt>");
      }
      return coff_symbol_class_local;
  }
}

}  // namespace xol_coff
