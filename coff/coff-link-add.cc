// Adding the global symbols of COFF inputs to a link: objects, the
// archive members a link needs, stabs sections for merging, and link-once
// (COMDAT) sections.
//
// The raw symbol entries of an input are walked in order (each symbol
// with its aux run, checked against the table).  Every external symbol
// goes through the generic resolution; sym_hashes keeps per entry the
// hash entry it resolved to, for the final link.  PE adds rules of its
// own: a section symbol (class 104) names a whole section and is entered
// once however many inputs carry it; a weak external (class 105) is a
// weak reference whose aux entry names its default; a pooled constant
// ("??_C@..." strings of the Microsoft compilers) sits in a COMDAT section
// of its own name and is taken from the first input only.  When the
// output is COFF too, the entry keeps the COFF type, class and aux
// entries of the symbol for the output symbol table.
#include "coff/coff-internal.h"

#include <cstdlib>

#include <xol/archive.h>
#include <xol/merge.h>

using namespace xol_coff;

namespace {

constexpr uint16_t kBaseTypeMask = 0xf, kDerivedTypeMask = 0x30;

// Whether INFO's table holds COFF entries (only then do the COFF fields
// of an entry exist).
bool is_coff_table(const xol_link_info *info) {
  return info->hash != nullptr && info->hash->table.newfunc == _xol_coff_link_hash_newfunc;
}

bool same_flavour_output(const xol_link_info *info, const xol *abfd) {
  return info->output != nullptr && info->output->target->flavour == abfd->target->flavour;
}

coff_comdat_info *comdat_of(xol_section *section) {
  if (section == nullptr || section->owner == nullptr || !is_coff_file(section->owner) ||
      section->format_data == nullptr)
    return nullptr;
  return static_cast<coff_section_data *>(section->format_data)->comdat;
}

// The symbol at INDEX read from the raw entries: swapped in, with its
// name (copied into BUF when inline; *INLINE_NAME then says so).
struct RawSymbol {
  coff_internal_syment sym;
  const char *name;
  bool name_in_entry;
  char buf[9];
};

bool read_symbol(xol *abfd, uint64_t index, RawSymbol &out) {
  coff_file_data *cf = coff_data(abfd);
  const unsigned char *entry = cf->external_entries + index * kSymbolSize;
  backend(abfd)->swap_sym_in(abfd, entry, &out.sym);
  if (!aux_in_table(index, out.sym.aux_count, cf->entry_count)) {
    COFF_REPORT("%B: symbol %lu: its %u auxiliary entries pass the end of the symbol table", abfd,
                static_cast<unsigned long>(index), static_cast<unsigned>(out.sym.aux_count));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

bool read_name(xol *abfd, uint64_t index, RawSymbol &out) {
  out.name_in_entry = out.sym.name.table.zeroes != 0 || out.sym.name.table.offset == 0;
  out.name = _xol_coff_internal_syment_name(abfd, &out.sym, out.buf);
  if (out.name == nullptr) {
    // With the table read, the offset is what is wrong.
    if (coff_data(abfd)->strings != nullptr) {
      COFF_REPORT("%B: symbol %lu: name offset %lu outside the string table", abfd,
                  static_cast<unsigned long>(index),
                  static_cast<unsigned long>(out.sym.name.table.offset));
      xol_set_error(xol_error_bad_value);
    }
    return false;
  }
  return true;
}

// A pooled constant already defined by an earlier input in a COMDAT
// section of the same name is not added again.
bool pooled_constant_present(xol_link_info *info, const RawSymbol &s, xol_section *section,
                             xol_link_hash_entry **slot) {
  coff_comdat_info *mine = comdat_of(section);
  if (mine == nullptr || mine->name == nullptr || std::strncmp(s.name, "??_", 3) != 0 ||
      std::strcmp(s.name, mine->name) != 0)
    return false;
  if (*slot == nullptr) *slot = xol_link_hash_lookup(info->hash, s.name, false, false, false);
  xol_link_hash_entry *h = *slot;
  if (h == nullptr || h->type != xol_link_hash_type_defined) return false;
  coff_comdat_info *theirs = comdat_of(h->section);
  return theirs != nullptr && theirs->name != nullptr && std::strcmp(theirs->name, mine->name) == 0;
}

// Takes the COFF type, class and aux entries of the symbol at INDEX into
// its entry when the entry knows no better.
bool merge_coff_details(xol *abfd, xol_link_info *info, uint64_t index, const RawSymbol &s,
                        coff_link_hash_entry *h) {
  const coff_internal_syment &sym = s.sym;
  bool defined =
      h->root.type == xol_link_hash_type_defined || h->root.type == xol_link_hash_type_defweak;
  if (!((h->symbol_class == 0 && h->type == 0) || sym.section_number != 0 ||
        (sym.value != 0 && !defined)))
    return true;
  h->symbol_class = sym.storage_class;
  if (sym.type != 0) {
    if (h->type != 0 && h->type != sym.type &&
        !((h->type & kDerivedTypeMask) == (sym.type & kDerivedTypeMask) &&
          ((h->type & kBaseTypeMask) == 0 || (sym.type & kBaseTypeMask) == 0)))
      // The handler takes the %B argument ahead of the printf ones.
      COFF_REPORT("Warning: type of symbol `%s' changed from %d to %d in %B", abfd, s.name,
                  static_cast<int>(h->type), static_cast<int>(sym.type));
    // A known base type is not traded for none.
    if ((sym.type & kBaseTypeMask) != 0 || h->type == 0) h->type = sym.type;
  }
  h->aux_owner = abfd;
  h->numaux = sym.aux_count;
  h->aux = nullptr;
  if (sym.aux_count == 0) return true;
  auto *aux = static_cast<coff_internal_auxent *>(
      xol_hash_allocate(&info->hash->table, sym.aux_count * sizeof(coff_internal_auxent)));
  if (aux == nullptr) return false;
  const unsigned char *raw = coff_data(abfd)->external_entries + (index + 1) * kSymbolSize;
  for (unsigned k = 0; k < sym.aux_count; k++)
    backend(abfd)->swap_aux_in(abfd, raw + k * kAuxSize, sym.type, sym.storage_class,
                               static_cast<int>(k), sym.aux_count, &aux[k]);
  h->aux = aux;
  return true;
}

// One external symbol: its flags, section and value, then resolution.
bool add_one(xol *abfd, xol_link_info *info, uint64_t index, RawSymbol &s,
             coff_symbol_class classification, bool coff_table) {
  coff_file_data *cf = coff_data(abfd);
  coff_backend_record *be = backend(abfd);
  xol_link_hash_entry **slot = &cf->sym_hashes[index];
  if (!read_name(abfd, index, s)) return false;
  bool copy = !info->keep_memory || s.name_in_entry;
  uint32_t flags = 0;
  xol_section *section = nullptr;
  xol_vma value = s.sym.value;
  bool section_symbol = false;
  switch (classification) {
    case coff_symbol_class_global:
      flags = SYMF_GLOBAL;
      section = coff_section_from_xol_index(abfd, s.sym.section_number);
      if (!cf->pe) value -= section->vma;
      break;
    case coff_symbol_class_undefined: section = xol_und_section_ptr; break;
    case coff_symbol_class_common:
      flags = SYMF_GLOBAL;
      section = xol_com_section_ptr;
      break;
    case coff_symbol_class_pe_section:
      flags = SYMF_SECTION_SYM | SYMF_GLOBAL;
      section = coff_section_from_xol_index(abfd, s.sym.section_number);
      section_symbol = true;
      break;
    default: return true;
  }
  if (s.sym.storage_class == C_WEAKEXT || (cf->pe && s.sym.storage_class == C_NT_WEAK))
    flags = SYMF_WEAK;

  bool add = true;
  if (section_symbol) {
    // One entry for a section name, however many inputs carry it.
    *slot = xol_link_hash_lookup(info->hash, s.name, false, copy, false);
    if (*slot != nullptr) {
      add = false;
      xol_link_hash_entry *h = *slot;
      bool from_section = coff_table && (reinterpret_cast<coff_link_hash_entry *>(h)->flags &
                                         COFF_LINK_HASH_PE_SECTION_SYMBOL) != 0;
      if (!from_section && h->type != xol_link_hash_type_undefined &&
          h->type != xol_link_hash_type_undefweak)
        COFF_REPORT("Warning: symbol `%s' is both section and non-section", s.name);
    }
  }
  if (add && cf->pe &&
      (classification == coff_symbol_class_global ||
       classification == coff_symbol_class_pe_section) &&
      pooled_constant_present(info, s, section, slot))
    add = false;
  if (add && !be->link_add_one_symbol(info, abfd, s.name, flags, section, value, nullptr, copy,
                                      false, slot))
    return false;
  xol_link_hash_entry *h = *slot;
  if (h == nullptr) return true;
  auto *ch = coff_table ? reinterpret_cast<coff_link_hash_entry *>(h) : nullptr;
  if (section_symbol && ch != nullptr) ch->flags |= COFF_LINK_HASH_PE_SECTION_SYMBOL;
  if (classification == coff_symbol_class_common && h->type == xol_link_hash_type_common &&
      h->common->alignment_power > be->default_section_alignment_power)
    h->common->alignment_power = be->default_section_alignment_power;
  if (ch != nullptr && same_flavour_output(info, abfd) &&
      !merge_coff_details(abfd, info, index, s, ch))
    return false;
  if (section_symbol && ch != nullptr && ch->numaux != 0) {
    // The section definition's length sizes a section that has none.
    XOL_ASSERT(ch->numaux == 1);
    // (Only a section of this input: a number naming none gives the
    // shared undefined section.)
    if (section->owner == abfd && section->size == 0) section->size = ch->aux[0].section.length;
  }
  return true;
}

bool is_stab_name(const char *name) {
  if (std::strncmp(name, ".stab", 5) != 0) return false;
  return name[5] == 0 || (name[5] == '.' && name[6] >= '0' && name[6] <= '9');
}

// Registers the input's stabs sections for merging.
bool register_stabs(xol *abfd, xol_link_info *info) {
  if (info->relocatable || info->traditional_format || !same_flavour_output(info, abfd) ||
      info->strip == xol_strip_mode_all || info->strip == xol_strip_mode_debugger ||
      !is_coff_table(info))
    return true;
  xol_section *stabstr = xol_get_section_by_name(abfd, ".stabstr");
  if (stabstr == nullptr) return true;
  auto *table = reinterpret_cast<coff_link_hash_table *>(info->hash);
  uint64_t string_offset = 0;
  for (xol_section *stab = abfd->sections; stab != nullptr; stab = stab->next) {
    if (!is_stab_name(stab->name)) continue;
    if (stab->format_data == nullptr) {
      stab->format_data = xol_zalloc(abfd, sizeof(coff_section_data));
      if (stab->format_data == nullptr) return false;
    }
    auto *cs = static_cast<coff_section_data *>(stab->format_data);
    if (!_xol_link_section_stabs(abfd, &table->stab_info, stab, stabstr, &cs->stab_info,
                                 &string_offset))
      return false;
  }
  return true;
}

void free_external_symbols(xol *abfd) {
  _xol_coff_free_symbols(abfd);
  // The COMDAT walk remembers the table it indexed by its address.
  forget_comdat_index();
}

}  // namespace

extern "C" {

bool coff_link_add_symbols(xol *abfd, xol_link_info *info) {
  coff_file_data *cf = coff_data(abfd);
  if (cf->entry_count == 0) return true;
  // The entries stay while this runs.
  uint32_t keep = cf->keep_external_entries;
  cf->keep_external_entries = 1;
  bool ok = [&] {
    if (!_xol_coff_get_external_symbols(abfd) || cf->external_entries == nullptr) return false;
    auto **hashes = static_cast<xol_link_hash_entry **>(
        xol_zalloc2(abfd, cf->entry_count, sizeof(xol_link_hash_entry *)));
    if (hashes == nullptr) return false;
    cf->sym_hashes = hashes;
    coff_backend_record *be = backend(abfd);
    bool coff_table = is_coff_table(info);
    for (uint64_t i = 0; i < cf->entry_count;) {
      RawSymbol s;
      if (!read_symbol(abfd, i, s)) return false;
      coff_symbol_class c = be->classify_symbol(abfd, &s.sym);
      if (c != coff_symbol_class_local && !add_one(abfd, info, i, s, c, coff_table)) return false;
      i += 1 + s.sym.aux_count;
    }
    return register_stabs(abfd, info);
  }();
  cf->keep_external_entries = keep;
  return ok;
}

bool coff_link_check_archive_member(xol *abfd, xol_link_info *info, bool *needed) {
  *needed = false;
  if (abfd->format != xol_format_object || !is_coff_file(abfd)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  coff_file_data *cf = coff_data(abfd);
  if (!_xol_coff_get_external_symbols(abfd)) return false;
  coff_backend_record *be = backend(abfd);
  for (uint64_t i = 0; i < cf->entry_count;) {
    RawSymbol s;
    uint64_t index = i;
    if (!read_symbol(abfd, index, s)) {
      free_external_symbols(abfd);
      return false;
    }
    i += 1 + s.sym.aux_count;
    coff_symbol_class c = be->classify_symbol(abfd, &s.sym);
    if (c != coff_symbol_class_global && c != coff_symbol_class_common) continue;
    if (!read_name(abfd, index, s)) {
      free_external_symbols(abfd);
      return false;
    }
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, s.name, false, false, true);
    // With automatic imports, "__imp_foo" of a member answers a "foo".
    if (h == nullptr && info->pe_auto_import != 0 && std::strncmp(s.name, "__imp_", 6) == 0)
      h = xol_link_hash_lookup(info->hash, s.name + 6, false, false, true);
    if (h == nullptr || h->type != xol_link_hash_type_undefined) continue;
    xol *member = abfd;
    if (!info->callbacks->add_archive_element(info, abfd, s.name, &member)) {
      free_external_symbols(abfd);
      return false;
    }
    *needed = true;
    if (member != abfd) {
      if (!info->keep_memory) free_external_symbols(abfd);
      abfd = member;
      if (!is_coff_file(abfd)) {
        xol_set_error(xol_error_wrong_format);
        return false;
      }
      if (!_xol_coff_get_external_symbols(abfd)) return false;
    }
    bool ok = coff_link_add_symbols(abfd, info);
    if (!info->keep_memory || !ok) free_external_symbols(abfd);
    return ok;
  }
  free_external_symbols(abfd);
  return true;
}

bool _xol_coff_link_add_symbols(xol *abfd, xol_link_info *info) {
  switch (abfd->format) {
    case xol_format_object: {
      if (!is_coff_file(abfd)) {
        xol_set_error(xol_error_wrong_format);
        return false;
      }
      if (!_xol_coff_get_external_symbols(abfd)) return false;
      bool ok = coff_link_add_symbols(abfd, info);
      if (!info->keep_memory) free_external_symbols(abfd);
      return ok;
    }
    case xol_format_archive:
      return _xol_generic_link_add_archive_symbols(abfd, info, coff_link_check_archive_member);
    default: xol_set_error(xol_error_wrong_format); return false;
  }
}

bool _xol_coff_section_already_linked(xol *abfd, xol_section *section, xol_link_info *info) {
  if ((section->flags & SECF_LINK_ONCE) == 0 || (section->flags & SECF_GROUP) != 0) return false;
  const char *name = section->name;
  coff_comdat_info *comdat = xol_coff_get_comdat_section(abfd, section);
  const char *key = name;
  constexpr char kLinkOnce[] = ".gnu.linkonce.";
  if (comdat != nullptr && comdat->name != nullptr) {
    key = comdat->name;
  } else if (std::strncmp(name, kLinkOnce, sizeof kLinkOnce - 1) == 0) {
    const char *dot = std::strchr(name + sizeof kLinkOnce - 1, '.');
    if (dot != nullptr) key = dot + 1;
  }
  auto fatal = [info] {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->einfo != nullptr)
      info->callbacks->einfo(xol_core::translate("%F%P: already_linked_table: %E\n"));
  };
  xol_section_already_linked_hash_entry *entry = xol_section_already_linked_table_lookup(key);
  if (entry == nullptr) {
    fatal();
    return false;
  }
  for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
    xol_section *kept = l->sec;
    bool kept_comdat = xol_coff_get_comdat_section(kept->owner, kept) != nullptr;
    if ((kept_comdat == (comdat != nullptr) && std::strcmp(name, kept->name) == 0) ||
        (kept->owner->flags & FILEF_PLUGIN) != 0)
      return _xol_handle_already_linked(section, l, info);
  }
  if (!xol_section_already_linked_table_insert(entry, section)) fatal();
  return false;
}

}  // extern "C"
