// Writing the COFF symbol table: renumbering the output symbols, turning
// the combined entries' pointers back into indexes, placing names inline
// or in the string table, and writing the entries and the string table.
//
// Output order puts functions, local symbols and symbols that keep their
// place first, then the other defined symbols, then the undefined ones;
// each symbol and its aux entries take consecutive entry indexes (the
// combined entry's `offset`).  Names of up to 8 bytes (file names up to
// 18, in the first aux entry) are stored inline; longer ones go to the
// string table, whose offsets count its 4-byte length word.
#include "coff/coff-internal.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace xol_coff {

namespace {

// Turns the symbols of an output file into symbol entries, line numbers and a string table.
// coff_renumber_symbols must run first, as it orders the symbols and gives each native entry its
// output index; coff_mangle_symbols then replaces entry pointers by those indexes, and
// coff_write_symbols writes the result. Long names are handled in two steps that share a running
// size: an offset is reserved while an entry is written, and the bytes are collected afterwards in
// the same order. A change to the order or the length limits in one step must be made in the other
// as well.
void put_name(coff_internal_syment &s, const char *name, uint64_t *string_size, size_t room) {
  size_t len = std::strlen(name);
  // Clearing first pads a short name with NULs, and an empty name becomes an all-zero field even
  // when the room is 0.
  std::memset(&s.name, 0, sizeof s.name);
  // A name that fills the room exactly is stored without a NUL, so readers must stop at 8 bytes.
  if (len <= room) {
    std::memcpy(s.name.inline_name, name, len);
    return;
  }
  s.name.table.zeroes = 0;
  // The running size leaves out the length word, hence the 4. From size 0 a nine-letter name gets
  // offset 4 and raises the size to 10, so the next one gets 14.
  s.name.table.offset = *string_size + 4;
  *string_size += len + 1;
}

xol_section *out_section(xol_section *s) {
  return s->output_section != nullptr ? s->output_section : s;
}

bool is_discarded(xol *abfd, const xol_symbol *sym) {
  coff_file_data *cf = coff_data(abfd);
  // Symbols are dropped only when no link information is attached: then a section whose output is
  // the absolute section, without being absolute itself, counts as removed.
  bool strip = cf->link_info == nullptr;
  return strip && sym->section != nullptr && !xol_is_abs_section(sym->section) &&
         sym->section->output_section != nullptr &&
         xol_is_abs_section(sym->section->output_section);
}

// Gives a symbol's line numbers their output form: the opener holds the
// symbol's output index, the function's first aux entry the position of
// its lines, every line its address; the output section's running line
// position moves past them.
void place_lines(coff_symbol *cs, uint64_t output_index) {
  xol_section *sec = cs->symbol.section;
  // lines_placed keeps a second call from adding the section address to the same lines again. The
  // caller must have made sure that the native entry exists.
  if (cs->lineno == nullptr || cs->lines_placed || sec == nullptr || sec->owner == nullptr) return;
  xol_section *out = out_section(sec);
  coff_lineno_entry *l = cs->lineno;
  l->offset = output_index;
  if (cs->native->u.syment.aux_count > 0)
    cs->native[1].u.auxent.sym.lineno_pointer = static_cast<uint64_t>(out->moving_lineno_offset);
  // The count starts at 1 for the opener, which takes a record of its own: three lines move the
  // position by four records.
  uint64_t count = 1;
  // A line at 0x10 in a section placed 0x200 into an output at 0x1000 becomes 0x1210.
  for (l++; l->line_number != 0; l++, count++) l->offset += out->vma + sec->output_offset;
  cs->lines_placed = 1;
  if (out->owner != nullptr) out->moving_lineno_offset += static_cast<int64_t>(kLinenoSize * count);
}

bool write_bytes(xol *abfd, const void *data, size_t size) {
  // A short write counts as failure, so callers need not look at the byte count.
  return static_cast<size_t>(xol_bwrite(data, size, abfd)) == size;
}

}  // namespace

unsigned int swap_sym_out(xol *, const void *internal, void *external) {
  auto *s = static_cast<const coff_internal_syment *>(internal);
  ExtSymbol x;
  std::memset(&x, 0, sizeof x);
  // A zero first word marks a name in the string table; those four bytes are already zero from the
  // memset, so only the offset is stored. An empty name also comes this way, with offset 0.
  if (s->name.table.zeroes == 0) {
    L32 offset;
    offset.set(static_cast<uint32_t>(s->name.table.offset));
    std::memcpy(x.Name + 4, &offset, 4);
  } else {
    std::memcpy(x.Name, s->name.inline_name, 8);
  }
  x.Value.set(static_cast<uint32_t>(s->value));
  x.SectionNumber.set(static_cast<uint16_t>(s->section_number));
  x.Type.set(s->type);
  x.StorageClass = s->storage_class;
  x.NumberOfAuxSymbols = s->aux_count;
  std::memcpy(external, &x, sizeof x);
  return sizeof x;
}

// The inverse of swap_aux_in: class and type must be those of the owning symbol, since they alone
// choose the layout, and the tests must stay in step with the reader's.
unsigned int swap_aux_out(xol *, const void *internal, int type, int storage_class, int, int,
                          void *external) {
  auto *a = static_cast<const coff_internal_auxent *>(internal);
  auto *b = static_cast<unsigned char *>(external);
  // No layout below fills all the bytes in every case, so the rest must not keep what an earlier
  // entry left in the buffer.
  std::memset(b, 0, kAuxSize);
  auto p16 = [b](int at, uint64_t v) {
    L16 f;
    f.set(static_cast<uint16_t>(v));
    std::memcpy(b + at, &f, 2);
  };
  auto p32 = [b](int at, uint64_t v) {
    L32 f;
    f.set(static_cast<uint32_t>(v));
    std::memcpy(b + at, &f, 4);
  };
  if (storage_class == C_FILE) {
    L32 word;
    std::memcpy(&word, a->file.file_name, 4);
    // As in the symbol name, a zero first word means that the name is in the string table and its
    // offset follows at byte 4.
    if (word.get() == 0)
      p32(4, a->file.name_offset);
    else
      std::memcpy(b, a->file.file_name, sizeof a->file.file_name);
    return kAuxSize;
  }
  if ((storage_class == C_STAT || storage_class == C_HIDDEN || storage_class == C_LEAFSTAT) &&
      type == 0) {
    p32(0, a->section.length);
    p16(4, a->section.reloc_count);
    p16(6, a->section.lineno_count);
    p32(8, a->section.checksum);
    p16(12, a->section.associated_section);
    b[14] = a->section.comdat_selection;
    return kAuxSize;
  }
  p32(0, a->sym.tag_index);
  p16(16, a->sym.type_index);
  bool function = is_function_type(static_cast<uint16_t>(type));
  // Bytes 8 to 15 hold either a line pointer and an end index or four 16-bit array dimensions,
  // never both.
  if (storage_class == C_BLOCK || storage_class == C_FCN || function || storage_class == C_STRTAG ||
      storage_class == C_UNTAG || storage_class == C_ENTAG) {
    p32(8, a->sym.lineno_pointer);
    p32(12, a->sym.end_index);
  } else {
    for (int i = 0; i < 4; i++) p16(8 + 2 * i, a->sym.dimensions[i]);
  }
  // Bytes 4 to 7 are shared in the same way: one 32-bit size for a function, otherwise a line
  // number and a 16-bit size.
  if (function) {
    p32(4, a->sym.total_size);
  } else {
    p16(4, a->sym.line_number);
    p16(6, a->sym.size);
  }
  return kAuxSize;
}

unsigned int swap_lineno_out(xol *, const void *internal, void *external) {
  auto *l = static_cast<const coff_lineno_entry *>(internal);
  ExtLineno x;
  // This field is a symbol index in an opener, whose line number is 0, and an address in the other
  // records; the caller has already put the right one in offset.
  x.SymbolTableIndexOrAddress.set(static_cast<uint32_t>(l->offset));
  x.Linenumber.set(static_cast<uint16_t>(l->line_number));
  std::memcpy(external, &x, sizeof x);
  return sizeof x;
}

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

// Installed by coff_write_symbols around the classifier, so that asking for a symbol's class
// prints no messages.
void coff_null_error_handler(const char *, ...) {}

// Three passes over the old list take each symbol exactly once and keep the old order within each
// group. An undefined u, global data g, a local l and a function f come out as l, f, g, u, with
// *first_undef at 3.
bool coff_renumber_symbols(xol *abfd, int *first_undef) {
  uint32_t count = abfd->symbol_count;
  auto *ordered = static_cast<xol_symbol **>(xol_alloc2(abfd, count + 1, sizeof(xol_symbol *)));
  if (ordered == nullptr) return false;
  uint32_t at = 0;
  xol_symbol **old = abfd->symbols;
  for (uint32_t i = 0; i < count; i++) {
    xol_symbol *s = old[i];
    bool defined = !xol_is_und_section(s->section) && !xol_is_com_section(s->section);
    if ((s->flags & SYMF_KEEP_POSITION) != 0 ||
        (defined &&
         ((s->flags & SYMF_FUNCTION) != 0 || (s->flags & (SYMF_GLOBAL | SYMF_WEAK)) == 0)))
      ordered[at++] = s;
  }
  // This condition must stay the exact complement of the first pass among symbols that are not
  // undefined, or symbols would be lost or listed twice. Common symbols land here.
  for (uint32_t i = 0; i < count; i++) {
    xol_symbol *s = old[i];
    bool defined = !xol_is_und_section(s->section) && !xol_is_com_section(s->section);
    if ((s->flags & SYMF_KEEP_POSITION) == 0 && !xol_is_und_section(s->section) &&
        !(defined &&
          ((s->flags & SYMF_FUNCTION) != 0 || (s->flags & (SYMF_GLOBAL | SYMF_WEAK)) == 0)))
      ordered[at++] = s;
  }
  *first_undef = static_cast<int>(at);
  for (uint32_t i = 0; i < count; i++) {
    xol_symbol *s = old[i];
    if ((s->flags & SYMF_KEEP_POSITION) == 0 && xol_is_und_section(s->section)) ordered[at++] = s;
  }
  ordered[count] = nullptr;
  abfd->symbols = ordered;

  // From here on entries are counted, not symbols: one with two aux entries moves the index by 3.
  uint32_t index = 0;
  coff_combined_entry *last_file = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    xol_symbol *sym = ordered[i];
    // For now this is the position in the list; coff_emit_symbol later replaces it with the entry
    // index.
    sym->scratch.i = i;
    coff_symbol *cs = coff_symbol_from(abfd, sym);
    if (cs == nullptr || cs->native == nullptr) {
      index++;
      continue;
    }
    coff_internal_syment &s = cs->native->u.syment;
    if (s.storage_class == C_FILE) {
      // File symbols form a chain in which each value is the index of the next one: with files at
      // 0 and 7 the first gets 7. The last keeps the value it had.
      if (last_file != nullptr) last_file->u.syment.value = index;
      last_file = cs->native;
    } else if (sym->section == nullptr) {
      s.section_number = N_ABS;
      s.value = sym->value;
    } else if (xol_is_com_section(sym->section)) {
      s.section_number = 0;
      s.value = sym->value;
    } else if ((sym->flags & SYMF_DEBUGGING) != 0 && (sym->flags & SYMF_DEBUGGING_RELOC) == 0) {
      // This has to be tested before the section cases below, so that a debugging value that is no
      // address is not moved with a section.
      s.value = sym->value;
    } else if (xol_is_und_section(sym->section)) {
      s.section_number = 0;
      s.value = 0;
    } else if (!xol_is_abs_section(sym->section)) {
      // The value is rebuilt from the generic symbol, not adjusted in place, so renumbering again
      // does not add the offset twice. Absolute symbols match no case and keep their entry's
      // value.
      xol_section *out = out_section(sym->section);
      s.value = sym->value + sym->section->output_offset;
      s.section_number = static_cast<int16_t>(out->target_index);
      if (!coff_data(abfd)->pe) s.value += out->vma;
    }
    // The aux entries get indexes too, right behind their symbol; coff_mangle_symbols reads these
    // offsets.
    for (unsigned k = 0; k <= s.aux_count; k++) cs->native[k].offset = index++;
  }
  coff_data(abfd)->conversion_table_size = index;
  return true;
}

// Needs the offsets set by coff_renumber_symbols. Each fix bit is cleared with its conversion, so
// a second call changes nothing and later readers take the field as a plain number.
void coff_mangle_symbols(xol *abfd) {
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    coff_symbol *cs = coff_symbol_from(abfd, abfd->symbols[i]);
    if (cs == nullptr || cs->native == nullptr) continue;
    coff_combined_entry *e = cs->native;
    if ((e->fix & COFF_FIX_VALUE) != 0 && e->value_entry != nullptr) {
      e->u.syment.value = e->value_entry->offset;
      e->fix &= ~COFF_FIX_VALUE;
    }
    // Aux entries are counted from 1 because e[0] is the symbol itself.
    for (unsigned k = 1; k <= e->u.syment.aux_count; k++) {
      coff_combined_entry &a = e[k];
      if ((a.fix & COFF_FIX_TAG) != 0) {
        a.u.auxent.sym.tag_index = a.u.auxent.sym.tag_entry->offset;
        a.fix &= ~COFF_FIX_TAG;
      }
      if ((a.fix & COFF_FIX_END) != 0) {
        a.u.auxent.sym.end_index = a.u.auxent.sym.end_entry->offset;
        a.fix &= ~COFF_FIX_END;
      }
      if ((a.fix & COFF_FIX_LENGTH) != 0) {
        a.u.auxent.section.length = a.u.auxent.section.length_entry->offset;
        a.fix &= ~COFF_FIX_LENGTH;
      }
    }
  }
}

// Only reserves room in the string table by raising *string_size; the name's bytes are added at
// the end of coff_write_symbols, which must come to the same choice for each name.
bool coff_fix_symbol_name(xol *abfd, xol_symbol *symbol, coff_combined_entry *native,
                          uint64_t *string_size) {
  coff_backend_record *be = backend(abfd);
  coff_internal_syment &s = native->u.syment;
  const char *name = symbol->name != nullptr ? symbol->name : "strange";
  if (s.storage_class == C_FILE && s.aux_count > 0) {
    // The symbol itself is always called ".file"; the real file name goes into the first aux
    // entry.
    put_name(s, ".file", string_size, be->names_always_in_strings ? 0 : 8);
    coff_internal_auxent &a = native[1].u.auxent;
    size_t len = std::strlen(name);
    std::memset(a.file.file_name, 0, sizeof a.file.file_name);
    // Where the backend has no long file names, a longer name is cut to the size of the field.
    if (len <= be->file_name_length || !be->long_file_names) {
      std::memcpy(a.file.file_name, name,
                  len < sizeof a.file.file_name ? len : sizeof a.file.file_name);
    } else {
      // The field was cleared above, so its first word stays zero and swap_aux_out writes the
      // offset instead of the name.
      a.file.name_offset = *string_size + 4;
      *string_size += len + 1;
    }
    return true;
  }
  put_name(s, name, string_size, be->names_always_in_strings ? 0 : 8);
  return true;
}

bool coff_emit_symbol(xol *abfd, xol_symbol *symbol, coff_combined_entry *native, uint64_t *written,
                      uint64_t *string_size) {
  coff_backend_record *be = backend(abfd);
  coff_internal_syment &s = native->u.syment;
  // Set before the section number is chosen, so that a file symbol without a section, or in the
  // absolute one, gets N_DEBUG and not N_ABS.
  if (s.storage_class == C_FILE) symbol->flags |= SYMF_DEBUGGING;
  xol_section *sec = symbol->section;
  if (sec == nullptr || xol_is_abs_section(sec))
    s.section_number = (symbol->flags & SYMF_DEBUGGING) != 0 ? N_DEBUG : N_ABS;
  else if (xol_is_und_section(sec) || xol_is_com_section(sec))
    s.section_number = N_UNDEF;
  else
    s.section_number = static_cast<int16_t>(out_section(sec)->target_index);
  // Must come before the swap, which copies the name field as it stands.
  if (!coff_fix_symbol_name(abfd, symbol, native, string_size)) return false;
  unsigned char buf[kSymbolSize];
  be->swap_sym_out(abfd, &s, buf);
  if (!write_bytes(abfd, buf, sizeof buf)) return false;
  for (unsigned k = 0; k < s.aux_count; k++) {
    be->swap_aux_out(abfd, &native[1 + k].u.auxent, s.type, s.storage_class, static_cast<int>(k),
                     s.aux_count, buf);
    if (!write_bytes(abfd, buf, sizeof buf)) return false;
  }
  // Recorded before the count moves on, so it is the index of the symbol's own entry: with 5
  // entries written and one aux entry, it is 5 and the count becomes 7.
  symbol->scratch.i = *written;
  *written += 1 + s.aux_count;
  return true;
}

bool coff_write_alien_symbol(xol *abfd, xol_symbol *symbol, coff_internal_syment *out,
                             uint64_t *written, uint64_t *string_size) {
  // A dropped symbol writes nothing and leaves both counters alone. Its empty name keeps the
  // string table pass from adding bytes that no entry refers to.
  if (is_discarded(abfd, symbol)) {
    symbol->name = "";
    if (out != nullptr) *out = coff_internal_syment{};
    return true;
  }
  // One entry for the symbol and one for the aux entry that a file symbol needs; both start
  // zeroed, as no native entry exists to copy from.
  coff_combined_entry entries[2] = {};
  coff_internal_syment &s = entries[0].u.syment;
  xol_section *sec = symbol->section;
  if (xol_is_und_section(sec) || xol_is_com_section(sec)) {
    s.section_number = 0;
    s.value = symbol->value;
  } else if ((symbol->flags & SYMF_FILE) != 0) {
    s.section_number = N_DEBUG;
    s.aux_count = 1;
  } else if ((symbol->flags & SYMF_DEBUGGING) != 0) {
    symbol->name = "";
    if (out != nullptr) *out = coff_internal_syment{};
    return true;
  } else {
    xol_section *o = out_section(sec);
    s.section_number = static_cast<int16_t>(o->target_index);
    s.value = symbol->value + sec->output_offset;
    if (!coff_data(abfd)->pe) s.value += o->vma;
    if (is_coff_file(symbol->owner)) s.owner_flags = static_cast<uint16_t>(symbol->owner->flags);
  }
  s.type = 0;
  if ((symbol->flags & SYMF_FILE) != 0)
    s.storage_class = C_FILE;
  else if ((symbol->flags & SYMF_LOCAL) != 0)
    s.storage_class = C_STAT;
  else if ((symbol->flags & SYMF_WEAK) == 0)
    s.storage_class = C_EXT;
  else
    s.storage_class = coff_data(abfd)->pe ? C_NT_WEAK : C_WEAKEXT;
  if (!coff_emit_symbol(abfd, symbol, entries, written, string_size)) return false;
  // Copied after emitting, so the caller sees the final section number and name field.
  if (out != nullptr) *out = s;
  return true;
}

uint64_t coff_count_linenumbers(xol *abfd) {
  uint64_t total = 0;
  // Without a symbol list the counts already in the sections are taken as they are.
  if (abfd->symbols == nullptr) {
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) total += s->lineno_count;
    return total;
  }
  // The counts are rebuilt from the symbols, so they start from zero and a repeated call does not
  // add to the earlier result.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) s->lineno_count = 0;
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    coff_symbol *cs = coff_symbol_from(abfd, abfd->symbols[i]);
    if (cs == nullptr || cs->lineno == nullptr || cs->symbol.section == nullptr ||
        cs->symbol.section->owner == nullptr)
      continue;
    xol_section *out = out_section(cs->symbol.section);
    uint64_t count = 1;
    for (coff_lineno_entry *l = cs->lineno + 1; l->line_number != 0; l++) count++;
    total += count;
    // Lines whose output section has no owner count in the total but in no section.
    if (out->owner != nullptr) out->lineno_count += static_cast<unsigned int>(count);
  }
  return total;
}

bool coff_write_linenumbers(xol *abfd) {
  coff_backend_record *be = backend(abfd);
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (s->lineno_count == 0) continue;
    if (xol_seek(abfd, s->lineno_file_offset, SEEK_SET) != 0) return false;
    // Going through the symbols in list order matches the order in which place_lines hands out
    // positions, so each function's lines land where its aux entry points.
    for (uint32_t i = 0; i < abfd->symbol_count; i++) {
      xol_symbol *sym = abfd->symbols[i];
      if (sym->section == nullptr || out_section(sym->section) != s || sym->owner == nullptr)
        continue;
      // Asked through the owner's target because the symbol may come from a file of another
      // format.
      auto *l = static_cast<coff_lineno_entry *>(sym->owner->target->get_lineno(sym->owner, sym));
      if (l == nullptr) continue;
      unsigned char buf[kLinenoSize];
      // The opener goes out with line number 0 and the symbol's output index, which is in
      // l->offset only after place_lines has run.
      coff_lineno_entry opener{0, nullptr, l->offset};
      be->swap_lineno_out(abfd, &opener, buf);
      if (!write_bytes(abfd, buf, sizeof buf)) return false;
      for (l++; l->line_number != 0; l++) {
        be->swap_lineno_out(abfd, l, buf);
        if (!write_bytes(abfd, buf, sizeof buf)) return false;
      }
    }
  }
  return true;
}

bool coff_write_symbols(xol *abfd) {
  coff_backend_record *be = backend(abfd);
  coff_file_data *cf = coff_data(abfd);
  uint64_t string_size = 0, written = 0;
  // Long section names come first in the string table, so their bytes are counted before any
  // symbol is given an offset.
  if (be->long_section_names)
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
      if (std::strlen(s->name) > 8) string_size += std::strlen(s->name) + 1;
  if (xol_seek(abfd, static_cast<int64_t>(cf->symbol_file_offset), SEEK_SET) != 0) return false;
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    xol_symbol *sym = abfd->symbols[i];
    coff_symbol *cs = coff_symbol_from(abfd, sym);
    if (cs == nullptr || cs->native == nullptr) {
      if (!coff_write_alien_symbol(abfd, sym, nullptr, &written, &string_size)) return false;
      continue;
    }
    coff_internal_syment &s = cs->native->u.syment;
    if (be->classify_symbol != nullptr) {
      // The classifier may report on odd entries, and only its answer is wanted here; the previous
      // handler is put back at once.
      xol_error_handler_type saved = xol_set_error_handler(coff_null_error_handler);
      coff_symbol_class c = be->classify_symbol(abfd, &s);
      xol_set_error_handler(saved);
      // The generic flags win over the class in the entry. Weak is tested first, and a C_EXT
      // symbol that has since been flagged local goes out as C_STAT.
      if ((sym->flags & SYMF_WEAK) != 0)
        s.storage_class = cf->pe ? C_NT_WEAK : C_WEAKEXT;
      else if ((sym->flags & SYMF_LOCAL) != 0 && c != coff_symbol_class_local)
        s.storage_class = C_STAT;
      else if ((sym->flags & SYMF_GLOBAL) != 0 &&
               (c != coff_symbol_class_global || s.storage_class == C_WEAKEXT))
        s.storage_class = C_EXT;
    }
    if (is_discarded(abfd, sym)) {
      sym->name = "";
      continue;
    }
    // Must precede coff_emit_symbol, which writes the aux entry that receives the line position;
    // written is at this moment the symbol's own index.
    place_lines(cs, written);
    if (!coff_emit_symbol(abfd, sym, cs->native, &written, &string_size)) return false;
  }
  cf->entry_count = written;

  // The string table, in the order the names were placed.
  std::string table(4, '\0');
  L32 length;
  // The length includes its own word, so a table without names has length 4.
  length.set(static_cast<uint32_t>(string_size + 4));
  std::memcpy(&table[0], &length, 4);
  if (be->long_section_names)
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
      if (std::strlen(s->name) > 8) table.append(s->name, std::strlen(s->name) + 1);
  // Repeats the placement choices made while emitting: the same order, the same limits and a NUL
  // after each name, or the offsets already written would point at the wrong bytes.
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    xol_symbol *sym = abfd->symbols[i];
    coff_symbol *cs = coff_symbol_from(abfd, sym);
    bool file = cs != nullptr && cs->native != nullptr &&
                cs->native->u.syment.storage_class == C_FILE && cs->native->u.syment.aux_count > 0;
    // When even short names go to the table, ".file" was placed before the file's real name; 6
    // counts its NUL.
    if (file && be->names_always_in_strings) table.append(".file", 6);
    size_t room = file ? be->file_name_length : (be->names_always_in_strings ? 0 : 8);
    if (sym->name == nullptr || (is_discarded(abfd, sym) && sym->name[0] == 0)) continue;
    size_t len = std::strlen(sym->name);
    if (len > room) table.append(sym->name, len + 1);
  }
  // No seek is needed: the last entry has just been written, and the string table belongs directly
  // behind it.
  return write_bytes(abfd, table.data(), table.size());
}

}  // extern "C"
