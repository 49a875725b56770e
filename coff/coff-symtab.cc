// The COFF symbol table as it lies in the file, its string table, and the
// combined-entry form in which the whole table lives in memory.
//
// The table is a run of 18-byte entries: each symbol (name, value,
// section number, type, storage class, aux count) is followed by its
// auxiliary entries, read by the symbol's class and type as a file name
// (class 103), a section definition (a static symbol of type 0) or the
// symbol form (tag and end indexes, sizes, line numbers).  The string
// table follows the last entry: a 4-byte length counting itself, then
// NUL-terminated names; a name stored there is an offset from the start
// of the length word.
//
// Normalising turns every entry into a coff_combined_entry, resolves aux
// indexes that name entries of the table into pointers (with their fix
// bits), and gives every symbol a NUL-terminated name.  Every aux run is
// checked against the entry count before it is read, and every string
// offset against the table; a name that lies outside the table reads as
// "<corrupt>".
#include "coff/coff-internal.h"

#include <cstdlib>

namespace xol_coff {

namespace {

constexpr const char kCorruptName[] = "<corrupt>";

bool is_section_definition(uint8_t storage_class, uint16_t type) {
  return (storage_class == C_STAT || storage_class == C_HIDDEN || storage_class == C_LEAFSTAT) &&
         type == 0;
}

bool has_end_and_tag(uint8_t storage_class, uint16_t type) {
  return is_function_type(type) || storage_class == C_STRTAG || storage_class == C_UNTAG ||
         storage_class == C_ENTAG || storage_class == C_BLOCK || storage_class == C_FCN;
}

// The string at OFFSET of the string table, or null outside it.
const char *table_string(xol *abfd, uint64_t offset) {
  const char *table = _xol_coff_read_string_table(abfd);
  if (table == nullptr || offset < 4) return nullptr;
  return View(table, coff_data(abfd)->strings_size).string(offset);
}

}  // namespace

bool aux_in_table(uint64_t index, unsigned aux_count, uint64_t entry_count) {
  uint64_t last;
  return !add_overflows(index, aux_count, &last) && last < entry_count;
}

void swap_sym_in(xol *, const void *external, void *internal) {
  ExtSymbol x;
  std::memcpy(&x, external, sizeof x);
  auto *s = static_cast<coff_internal_syment *>(internal);
  *s = coff_internal_syment{};
  L32 zeroes, offset;
  std::memcpy(&zeroes, x.Name, 4);
  std::memcpy(&offset, x.Name + 4, 4);
  if (zeroes.get() == 0) {
    s->name.table.zeroes = 0;
    s->name.table.offset = offset.get();
  } else {
    std::memcpy(s->name.inline_name, x.Name, 8);
  }
  s->value = x.Value.get();
  s->section_number = static_cast<int16_t>(x.SectionNumber.get());
  s->type = x.Type.get();
  s->storage_class = x.StorageClass;
  s->aux_count = x.NumberOfAuxSymbols;
}

void swap_aux_in(xol *, const void *external, int type, int storage_class, int, int,
                 void *internal) {
  auto *b = static_cast<const unsigned char *>(external);
  auto *a = static_cast<coff_internal_auxent *>(internal);
  std::memset(a, 0, sizeof *a);
  auto u16 = [b](int at) {
    L16 v;
    std::memcpy(&v, b + at, 2);
    return v.get();
  };
  auto u32 = [b](int at) {
    L32 v;
    std::memcpy(&v, b + at, 4);
    return v.get();
  };
  if (storage_class == C_FILE) {
    std::memcpy(a->file.file_name, b, sizeof a->file.file_name);
    if (u32(0) == 0) a->file.name_offset = u32(4);
    return;
  }
  if (is_section_definition(static_cast<uint8_t>(storage_class), static_cast<uint16_t>(type))) {
    a->section.length = u32(0);
    a->section.reloc_count = u16(4);
    a->section.lineno_count = u16(6);
    a->section.checksum = u32(8);
    a->section.associated_section = u16(12);
    a->section.comdat_selection = b[14];
    return;
  }
  a->sym.tag_index = u32(0);
  a->sym.type_index = u16(16);
  bool function = is_function_type(static_cast<uint16_t>(type));
  if (storage_class == C_BLOCK || storage_class == C_FCN || function) {
    a->sym.lineno_pointer = u32(8);
    a->sym.end_index = u32(12);
  } else if (storage_class == C_STRTAG || storage_class == C_UNTAG || storage_class == C_ENTAG) {
    a->sym.lineno_pointer = u32(8);
    a->sym.end_index = u32(12);
  } else {
    for (int i = 0; i < 4; i++) a->sym.dimensions[i] = u16(8 + 2 * i);
  }
  if (function) {
    a->sym.total_size = u32(4);
  } else {
    a->sym.line_number = u16(4);
    a->sym.size = u16(6);
  }
}

void swap_lineno_in(xol *, const void *external, void *internal) {
  ExtLineno x;
  std::memcpy(&x, external, sizeof x);
  auto *l = static_cast<coff_lineno_entry *>(internal);
  l->line_number = x.Linenumber.get();
  l->offset = x.SymbolTableIndexOrAddress.get();
  l->function = nullptr;
}

const char *raw_symbol_name(xol *abfd, const ExtSymbol *symbol, char *buf) {
  L32 zeroes, offset;
  std::memcpy(&zeroes, symbol->Name, 4);
  std::memcpy(&offset, symbol->Name + 4, 4);
  if (zeroes.get() != 0) {
    std::memcpy(buf, symbol->Name, 8);
    buf[8] = 0;
    return buf;
  }
  if (offset.get() == 0) return "";
  return table_string(abfd, offset.get());
}

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

bool _xol_coff_get_external_symbols(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  if (cf->external_entries != nullptr || cf->entry_count == 0) return true;
  uint64_t bytes;
  if (mul_overflows(cf->entry_count, kSymbolSize, &bytes)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  cf->external_entries = read_heap(abfd, cf->symbol_file_offset, bytes);
  return cf->external_entries != nullptr;
}

const char *_xol_coff_read_string_table(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  if (cf->strings != nullptr) return cf->strings;
  if (cf->symbol_file_offset == 0) {
    xol_set_error(xol_error_no_symbols);
    return nullptr;
  }
  uint64_t bytes, at;
  if (mul_overflows(cf->entry_count, kSymbolSize, &bytes) ||
      add_overflows(cf->symbol_file_offset, bytes, &at)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  uint64_t length = 4;
  L32 word;
  uint64_t end;
  if (!add_overflows(at, 4, &end) && end <= file_size(abfd)) {
    if (!read_at(abfd, at, &word, sizeof word)) return nullptr;
    length = word.get();
    if (length < 4) {
      COFF_REPORT("%B: bad string table size %lu", abfd, static_cast<unsigned long>(length));
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
  }
  // A file that ends right behind the symbols has an empty table.
  char *table;
  if (length > 4) {
    auto *rest = read_heap(abfd, at + 4, length - 4);
    if (rest == nullptr) return nullptr;
    table = static_cast<char *>(std::malloc(length));
    if (table == nullptr) {
      std::free(rest);
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    std::memcpy(table + 4, rest, length - 4);
    std::free(rest);
  } else {
    table = static_cast<char *>(std::malloc(4));
    if (table == nullptr) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
  }
  std::memset(table, 0, 4);
  cf->strings = table;
  cf->strings_size = length;
  return table;
}

const char *_xol_coff_internal_syment_name(xol *abfd, const coff_internal_syment *syment,
                                           char *buffer) {
  if (syment->name_pointer != nullptr) return syment->name_pointer;
  if (syment->name.table.zeroes != 0) {
    std::memcpy(buffer, syment->name.inline_name, 8);
    buffer[8] = 0;
    return buffer;
  }
  if (syment->name.table.offset == 0) return "";
  return table_string(abfd, syment->name.table.offset);
}

bool _xol_coff_free_symbols(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  if (cf == nullptr) return true;
  if (cf->external_entries != nullptr && !cf->keep_external_entries) {
    std::free(cf->external_entries);
    cf->external_entries = nullptr;
  }
  if (cf->strings != nullptr && !cf->keep_strings) {
    std::free(cf->strings);
    cf->strings = nullptr;
    cf->strings_size = 0;
  }
  return true;
}

char *coff_copy_name(xol *abfd, const char *bytes, size_t max_length) {
  size_t len = 0;
  while (len < max_length && bytes[len] != 0) len++;
  auto *copy = static_cast<char *>(xol_alloc(abfd, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes, len);
  copy[len] = 0;
  return copy;
}

coff_combined_entry *coff_get_normalized_symtab(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  if (cf->combined_entries != nullptr) return cf->combined_entries;
  uint64_t n = cf->entry_count;
  if (n == 0) return nullptr;
  // The entries are read (and so checked against the file) before the
  // count sizes an allocation.
  if (!_xol_coff_get_external_symbols(abfd)) return nullptr;
  auto *table =
      static_cast<coff_combined_entry *>(xol_zalloc2(abfd, n, sizeof(coff_combined_entry)));
  if (table == nullptr) return nullptr;
  coff_backend_record *be = backend(abfd);
  const unsigned char *raw = cf->external_entries;

  // Pass 1: swap in, resolve aux indexes.
  for (uint64_t i = 0; i < n;) {
    coff_combined_entry *sym = &table[i];
    be->swap_sym_in(abfd, raw + i * kSymbolSize, &sym->u.syment);
    coff_internal_syment &s = sym->u.syment;
    if (!aux_in_table(i, s.aux_count, n)) {
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    for (unsigned k = 0; k < s.aux_count; k++) {
      coff_combined_entry *aux = &table[i + 1 + k];
      aux->is_aux = 1;
      be->swap_aux_in(abfd, raw + (i + 1 + k) * kAuxSize, s.type, s.storage_class,
                      static_cast<int>(k), s.aux_count, &aux->u.auxent);
      if (be->resolve_aux_hook != nullptr && be->resolve_aux_hook(abfd, table, sym, k, aux))
        continue;
      if (is_section_definition(s.storage_class, s.type) || s.storage_class == C_FILE) continue;
      auto &a = aux->u.auxent.sym;
      if (has_end_and_tag(s.storage_class, s.type) && a.end_index > 0 && a.end_index < n) {
        a.end_entry = &table[a.end_index];
        aux->fix |= COFF_FIX_END;
      }
      if (a.tag_index > 0 && a.tag_index < n) {
        a.tag_entry = &table[a.tag_index];
        aux->fix |= COFF_FIX_TAG;
      }
    }
    i += 1 + s.aux_count;
  }

  cf->keep_strings = 1;
  std::free(cf->external_entries);
  cf->external_entries = nullptr;

  // Pass 2: names.
  for (uint64_t i = 0; i < n; i += 1 + table[i].u.syment.aux_count) {
    coff_internal_syment &s = table[i].u.syment;
    const char *name = nullptr;
    if (s.storage_class == C_FILE && s.aux_count > 0) {
      const coff_internal_auxent &first = table[i + 1].u.auxent;
      L32 word;
      std::memcpy(&word, first.file.file_name, 4);
      if (word.get() == 0) {
        name = table_string(abfd, first.file.name_offset);
        if (name == nullptr) name = kCorruptName;
      } else {
        // A PE file name runs on through the following aux entries.
        size_t room = s.aux_count > 1 ? kAuxSize * s.aux_count : kFileNameLength;
        char *joined = static_cast<char *>(xol_alloc(abfd, room + 1));
        if (joined == nullptr) return nullptr;
        for (unsigned k = 0; k < s.aux_count && k * kAuxSize < room; k++)
          std::memcpy(joined + k * kAuxSize, table[i + 1 + k].u.auxent.file.file_name, kAuxSize);
        joined[room] = 0;
        name = coff_copy_name(abfd, joined, room);
        if (name == nullptr) return nullptr;
      }
    } else if (s.name.table.zeroes != 0) {
      name = coff_copy_name(abfd, s.name.inline_name, 8);
      if (name == nullptr) return nullptr;
      std::memset(s.name.inline_name, 0, sizeof s.name.inline_name);
    } else if (s.name.table.offset == 0) {
      name = "";
    } else {
      name = table_string(abfd, s.name.table.offset);
      if (name == nullptr) name = kCorruptName;
    }
    s.name_pointer = name;
  }
  xol_set_error(xol_error_no_error);
  cf->combined_entries = table;
  return table;
}

coff_symbol *coff_symbol_from(xol *, xol_symbol *symbol) {
  if (symbol == nullptr || symbol->owner == nullptr || !is_coff_file(symbol->owner)) return nullptr;
  return reinterpret_cast<coff_symbol *>(symbol);
}

xol_section *coff_section_from_xol_index(xol *abfd, int section_number) {
  if (section_number == N_UNDEF) return xol_und_section_ptr;
  if (section_number == N_ABS || section_number == N_DEBUG) return xol_abs_section_ptr;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (s->target_index == section_number) return s;
  return xol_und_section_ptr;
}

}  // extern "C"
