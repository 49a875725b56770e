// The canonical symbols of COFF files: one coff_symbol per symbol entry
// of the normalised table, with flags from its storage class, and the
// symbol operations of the PE vectors (upper bound, canonicalize, empty
// and debugging symbols, symbol information, printing, local labels) and
// the accessors of a symbol's native entry.
//
// Values are taken as they stand: in a PE file a symbol's value is
// already relative to its section.  Line numbers are read with the
// symbols (coff-lines.cc).
#include "coff/coff-internal.h"

#include <cinttypes>
#include <cstdio>

namespace xol_coff {

// Builds the symbol array of a COFF file once, on the first call that needs it, and answers the
// symbol calls from it afterwards. coff_slurp_symbol_table walks the normalised entries, links
// each symbol to its native entry and back, and lets set_flags choose flags, value and, for some
// classes, the section; canonicalizing hands out pointers into that same array. Where fix bits say
// that a field names another entry by pointer, the information, printing and accessor functions
// turn it back into a table index through entry_index and leave the stored entry as it is. Line
// numbers are read last, once the array and the conversion table are in place.
bool read_line_numbers(xol *abfd);

namespace {

// The caller has already cleared the flags and set the section from the section number, so a case
// that returns early or writes only some fields leaves those settings standing.
void set_flags(xol *abfd, coff_symbol *cs, coff_internal_syment &s) {
  xol_symbol &sym = cs->symbol;
  bool function = is_function_type(s.type);
  switch (s.storage_class) {
    case C_NULL:
      // An entry with no type, value or section passes silently without flags. A C_NULL entry with
      // any of them set is reported and kept as a debugging symbol.
      if (s.type == 0 && s.value == 0 && s.section_number == 0) return;
      [[fallthrough]];
    default:
      COFF_REPORT("%B: Unrecognized storage class %d for %s symbol `%s'", abfd, s.storage_class,
                  sym.section->name, sym.name);
      sym.flags = SYMF_DEBUGGING;
      sym.value = s.value;
      return;
    case C_EXT:
    case C_SYSTEM:
    case C_SECTION:
    case C_NT_WEAK:
    case C_WEAKEXT:
      // The storage class alone does not tell a definition from a reference here, so the backend
      // decides. Common and undefined symbols move to the shared sections and get no flags from
      // this switch.
      switch (backend(abfd)->classify_symbol(abfd, &s)) {
        case coff_symbol_class_global:
          sym.flags = SYMF_GLOBAL | (function ? SYMF_FUNCTION | SYMF_KEEP_POSITION : 0);
          sym.value = s.value;
          break;
        case coff_symbol_class_common:
          sym.section = xol_com_section_ptr;
          sym.value = s.value;
          break;
        case coff_symbol_class_undefined:
          sym.section = xol_und_section_ptr;
          sym.value = 0;
          break;
        case coff_symbol_class_local:
          sym.flags = SYMF_LOCAL | (function ? SYMF_FUNCTION | SYMF_KEEP_POSITION : 0);
          sym.value = s.value;
          break;
        case coff_symbol_class_pe_section:
          sym.flags |= SYMF_SECTION_SYM | SYMF_GLOBAL;
          sym.value = 0;
          break;
      }
      // Weakness is added to what the classifier gave: a defined global ends as SYMF_GLOBAL |
      // SYMF_WEAK, an undefined symbol as SYMF_WEAK alone.
      if (s.storage_class == C_NT_WEAK || s.storage_class == C_WEAKEXT) sym.flags |= SYMF_WEAK;
      // This assigns instead of adding, so it has to follow the switch: a C_SECTION symbol with
      // section number 2 ends as SYMF_LOCAL alone, whatever the classifier chose.
      if (s.storage_class == C_SECTION && s.section_number >= 1) sym.flags = SYMF_LOCAL;
      return;
    case C_STAT:
    case C_LABEL:
      sym.flags = s.section_number == N_DEBUG ? SYMF_DEBUGGING : SYMF_LOCAL;
      sym.value = s.value;
      return;
    case C_LASTENT:
      sym.flags = SYMF_GLOBAL;
      sym.value = s.value;
      return;
    case C_BLOCK:
    case C_FCN:
    case C_EFCN:
      sym.value = s.value;
      // The extra flag on ".bf" matters when writing: coff_renumber_symbols copies the value of a
      // plain debugging symbol unchanged, but relocates one that has SYMF_DEBUGGING_RELOC with its
      // section.
      sym.flags = SYMF_DEBUGGING | (std::strcmp(sym.name, ".bf") == 0 ? SYMF_DEBUGGING_RELOC : 0);
      return;
    case C_AUTO:
    case C_REG:
    case C_MOS:
    case C_ARG:
    case C_STRTAG:
    case C_MOU:
    case C_UNTAG:
    case C_TPDEF:
    case C_ENTAG:
    case C_MOE:
    case C_REGPARM:
    case C_FIELD:
    case C_AUTOARG:
    case C_EOS:
    case C_FILE:
      sym.flags = SYMF_DEBUGGING;
      sym.value = s.value;
      return;
  }
}

// The index in the table of the entry a fixed-up pointer names.
uint64_t entry_index(xol *abfd, const coff_combined_entry *e) {
  // Pointer subtraction counts whole entries, so the result has meaning only for a pointer into
  // this object's own table; the seventh entry gives 6.
  return static_cast<uint64_t>(e - coff_data(abfd)->combined_entries);
}

}  // namespace

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

bool coff_slurp_symbol_table(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  if (cf->symbols != nullptr) return true;
  uint64_t n = cf->entry_count;
  coff_combined_entry *table = n != 0 ? coff_get_normalized_symtab(abfd) : nullptr;
  if (n != 0 && table == nullptr) return false;
  // At least one element is allocated even for an empty table, because a non-null cf->symbols is
  // what marks the work as done.
  auto *symbols = static_cast<coff_symbol *>(xol_zalloc2(abfd, n ? n : 1, sizeof(coff_symbol)));
  auto *conversion = static_cast<int32_t *>(xol_zalloc2(abfd, n ? n : 1, sizeof(int32_t)));
  if (symbols == nullptr || conversion == nullptr) return false;
  uint32_t count = 0;
  // The step skips the aux entries: a symbol at index 4 with two of them puts the next symbol at
  // 7. Normalising has already checked that each run ends inside the table.
  for (uint64_t i = 0; i < n; i += 1 + table[i].u.syment.aux_count) {
    coff_internal_syment &s = table[i].u.syment;
    coff_symbol *cs = &symbols[count];
    // Maps an entry index to a symbol number. The slots of aux entries stay zero, so a lookup is
    // meaningful only for an index where a symbol starts.
    conversion[i] = static_cast<int32_t>(count);
    cs->symbol.owner = abfd;
    cs->symbol.name = s.name_pointer;
    cs->symbol.section = coff_section_from_xol_index(abfd, s.section_number);
    cs->symbol.flags = 0;
    cs->native = &table[i];
    s.symbol = cs;
    set_flags(abfd, cs, s);
    count++;
  }
  // The results are stored only now, so a failure above leaves cf->symbols null and the next call
  // starts again.
  cf->symbols = symbols;
  cf->conversion_table = conversion;
  abfd->symbol_count = count;
  // The result is not passed on: the symbols count as loaded whether or not their line numbers
  // could be read.
  read_line_numbers(abfd);
  return true;
}

int64_t coff_get_symtab_upper_bound(xol *abfd) {
  if (!coff_slurp_symbol_table(abfd)) return -1;
  // One pointer more than there are symbols, for the null that coff_canonicalize_symtab puts at
  // the end; three symbols need room for four pointers.
  return static_cast<int64_t>((abfd->symbol_count + 1) * sizeof(xol_symbol *));
}

int64_t coff_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  if (!coff_slurp_symbol_table(abfd)) return -1;
  coff_symbol *cs = coff_data(abfd)->symbols;
  // The pointers lead into the array kept with the file, so repeated calls give the same symbols
  // and a change made through one is seen by all.
  for (uint32_t i = 0; i < abfd->symbol_count; i++) symbols[i] = &cs[i].symbol;
  symbols[abfd->symbol_count] = nullptr;
  return abfd->symbol_count;
}

xol_symbol *coff_make_empty_symbol(xol *abfd) {
  auto *cs = static_cast<coff_symbol *>(xol_zalloc(abfd, sizeof(coff_symbol)));
  if (cs == nullptr) return nullptr;
  cs->symbol.owner = abfd;
  return &cs->symbol;
}

xol_symbol *coff_xol_make_debug_symbol(xol *abfd, void *, unsigned long) {
  // The cast back relies on the xol_symbol lying at the very start of coff_symbol, as
  // coff_symbol_from does too.
  auto *cs = reinterpret_cast<coff_symbol *>(coff_make_empty_symbol(abfd));
  if (cs == nullptr) return nullptr;
  // A symbol's aux entries are looked for directly behind its native entry, so the block leaves
  // nine zeroed entries for them after the first.
  cs->native =
      static_cast<coff_combined_entry *>(xol_zalloc2(abfd, 10, sizeof(coff_combined_entry)));
  if (cs->native == nullptr) return nullptr;
  cs->symbol.section = xol_abs_section_ptr;
  cs->symbol.flags = SYMF_DEBUGGING;
  return &cs->symbol;
}

void coff_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
  coff_symbol *cs = coff_symbol_from(abfd, symbol);
  // With COFF_FIX_VALUE set the value refers to another entry, so the summary gets that entry's
  // index in place of the value filled in above.
  if (cs != nullptr && cs->native != nullptr && (cs->native->fix & COFF_FIX_VALUE) != 0 &&
      cs->native->value_entry != nullptr)
    summary->value = entry_index(abfd, cs->native->value_entry);
}

bool _xol_coff_is_local_label_name(xol *, const char *name) {
  // The second character is read only after a leading dot, so an empty name is simply not local.
  return name[0] == '.' && name[1] == 'L';
}
bool coff_i386_is_local_label_name(xol *abfd, const char *name) {
  // Accepts a bare L as well, so both "L5" and ".L5" are local here, while the generic test takes
  // only the second.
  return name[0] == 'L' || _xol_coff_is_local_label_name(abfd, name);
}
bool coff_amd64_is_local_label_name(xol *abfd, const char *name) {
  return name[0] == 'L' || _xol_coff_is_local_label_name(abfd, name);
}

void coff_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how) {
  coff_symbol *cs = coff_symbol_from(abfd, symbol);
  switch (how) {
    case xol_print_symbol_name: std::fputs(symbol->name, stream); return;
    case xol_print_symbol_more:
      std::fprintf(stream, "coff %s %s", cs != nullptr && cs->native ? "n" : "g",
                   cs != nullptr && cs->lineno ? "l" : " ");
      return;
    case xol_print_symbol_all: break;
  }
  // Without a native entry or a loaded table there are no indexes to print, so the generic form is
  // used, with n or g for a native entry and l for line numbers.
  if (cs == nullptr || cs->native == nullptr || !is_coff_file(abfd) ||
      coff_data(abfd)->combined_entries == nullptr) {
    xol_print_symbol_vandf(abfd, stream, symbol);
    std::fprintf(stream, " %-5s %s %s %s", symbol->section->name,
                 cs != nullptr && cs->native ? "n" : "g", cs != nullptr && cs->lineno ? "l" : " ",
                 symbol->name);
    return;
  }
  coff_combined_entry *e = cs->native;
  coff_internal_syment &s = e->u.syment;
  uint64_t value = s.value;
  if ((e->fix & COFF_FIX_VALUE) != 0 && e->value_entry != nullptr)
    value = entry_index(abfd, e->value_entry);
  std::fprintf(stream, "[%3ld]", static_cast<long>(entry_index(abfd, e)));
  std::fprintf(stream, "(sec %2d)(fl 0x%02x)(ty %3x)(scl %3d) (nx %d) 0x", s.section_number,
               s.owner_flags, s.type, s.storage_class, s.aux_count);
  xol_fprintf_vma(abfd, stream, value);
  std::fprintf(stream, " %s", symbol->name);
  for (unsigned k = 0; k < s.aux_count; k++) {
    coff_combined_entry *aux = e + 1 + k;
    const coff_internal_auxent &a = aux->u.auxent;
    std::fputc('\n', stream);
    coff_backend_record *be = backend(abfd);
    // A true result means that the backend has printed this aux entry itself, so the generic forms
    // below are skipped.
    if (be->print_aux != nullptr &&
        be->print_aux(abfd, stream, coff_data(abfd)->combined_entries, e, aux, k))
      continue;
    // The fix bit tells whether the tag is held as a pointer or still as a plain index;
    // normalising leaves an index of zero or one beyond the table unresolved.
    long tag = (aux->fix & COFF_FIX_TAG) != 0
                   ? static_cast<long>(entry_index(abfd, a.sym.tag_entry))
                   : static_cast<long>(a.sym.tag_index);
    long end = (aux->fix & COFF_FIX_END) != 0
                   ? static_cast<long>(entry_index(abfd, a.sym.end_entry))
                   : static_cast<long>(a.sym.end_index);
    if (s.storage_class == C_FILE) {
      std::fputs("File ", stream);
    } else if (s.storage_class == C_STAT && s.type == 0) {
      // Only a static symbol of type 0 has the section form; a static function has a non-zero type
      // and goes on to the function form below.
      std::fprintf(stream, "AUX scnlen 0x%lx nreloc %d nlnno %d",
                   static_cast<unsigned long>(a.section.length), a.section.reloc_count,
                   a.section.lineno_count);
      if (a.section.checksum != 0 || a.section.associated_section != 0 ||
          a.section.comdat_selection != 0)
        std::fprintf(stream, " checksum 0x%lx assoc %d comdat %d",
                     static_cast<unsigned long>(a.section.checksum), a.section.associated_section,
                     a.section.comdat_selection);
    } else if ((s.storage_class == C_EXT || s.storage_class == 111 || s.storage_class == C_STAT) &&
               is_function_type(s.type)) {
      std::fprintf(stream, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", tag,
                   static_cast<unsigned long>(a.sym.total_size),
                   static_cast<long>(a.sym.lineno_pointer), end);
    } else {
      std::fprintf(stream, "AUX lnno %d size 0x%x tagndx %ld", a.sym.line_number, a.sym.size, tag);
      if ((aux->fix & COFF_FIX_END) != 0) std::fprintf(stream, " endndx %ld", end);
    }
  }
  if (cs->lineno != nullptr) {
    std::fprintf(
        stream, "\n%s :",
        cs->lineno->function != nullptr ? cs->lineno->function->symbol.name : symbol->name);
    // The first record is the opener that names the function, so printing starts behind it and
    // stops at the next line number of zero.
    for (coff_lineno_entry *l = cs->lineno + 1; l->line_number != 0; l++) {
      std::fprintf(stream, "\n%4d : ", l->line_number);
      xol_fprintf_vma(abfd, stream, l->offset + symbol->section->vma);
    }
  }
}

bool xol_coff_get_syment(xol *abfd, xol_symbol *symbol, coff_internal_syment *out) {
  coff_symbol *cs = coff_symbol_from(abfd, symbol);
  if (cs == nullptr || cs->native == nullptr || out == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  *out = cs->native->u.syment;
  // The copy still carries the unresolved value, so the index is put into the copy only and the
  // table keeps its pointer.
  if ((cs->native->fix & COFF_FIX_VALUE) != 0 && cs->native->value_entry != nullptr)
    out->value = entry_index(abfd, cs->native->value_entry);
  return true;
}

bool xol_coff_get_auxent(xol *abfd, xol_symbol *symbol, int index, coff_internal_auxent *out) {
  coff_symbol *cs = coff_symbol_from(abfd, symbol);
  // The index counts from zero behind the symbol: with two aux entries, 0 and 1 are accepted and 2
  // is an invalid operation.
  if (cs == nullptr || cs->native == nullptr || out == nullptr || index < 0 ||
      index >= cs->native->u.syment.aux_count) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_combined_entry *aux = cs->native + 1 + index;
  *out = aux->u.auxent;
  // Each fix bit is tested by itself, as an aux entry may have both its tag and its end resolved;
  // the caller thus receives indexes and no pointers into the table.
  if ((aux->fix & COFF_FIX_TAG) != 0)
    out->sym.tag_index = entry_index(abfd, aux->u.auxent.sym.tag_entry);
  if ((aux->fix & COFF_FIX_END) != 0)
    out->sym.end_index = entry_index(abfd, aux->u.auxent.sym.end_entry);
  if ((aux->fix & COFF_FIX_LENGTH) != 0)
    out->section.length = entry_index(abfd, aux->u.auxent.section.length_entry);
  return true;
}

bool xol_coff_set_symbol_class(xol *abfd, xol_symbol *symbol, unsigned int storage_class) {
  coff_symbol *cs = coff_symbol_from(abfd, symbol);
  if (cs == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // An existing entry changes its class only; type, value, section number and aux entries stay as
  // they were.
  if (cs->native != nullptr) {
    cs->native->u.syment.storage_class = static_cast<uint8_t>(storage_class);
    return true;
  }
  auto *e = static_cast<coff_combined_entry *>(xol_zalloc(abfd, sizeof(coff_combined_entry)));
  if (e == nullptr) return false;
  coff_internal_syment &s = e->u.syment;
  s.storage_class = static_cast<uint8_t>(storage_class);
  xol_section *sec = symbol->section;
  // These symbols have no place in an output section, so the value is taken over without any
  // offset.
  if (xol_is_und_section(sec) || xol_is_com_section(sec)) {
    s.section_number = 0;
    s.value = symbol->value;
  } else {
    // A section not yet mapped to an output stands for itself. With value 0x10, output offset
    // 0x200 and vma 0x1000, a PE file gets 0x210 and any other COFF file 0x1210.
    xol_section *out = sec->output_section != nullptr ? sec->output_section : sec;
    s.section_number = static_cast<int16_t>(out->target_index);
    s.value = symbol->value + sec->output_offset;
    if (!coff_data(abfd)->pe) s.value += out->vma;
    s.owner_flags = static_cast<uint16_t>(symbol->owner->flags);
  }
  cs->native = e;
  return true;
}

}  // extern "C"
