// a.out symbols and the string table.
//
// The symbol table is an array of 12-byte nlist records (name offset,
// type, other, desc, value) after the relocations; the string table
// follows it and starts with its own total size, those 4 bytes included,
// so that name offset 0 names nothing.  The type byte holds the section
// kind (N_TEXT, N_DATA, N_BSS, N_ABS, N_UNDF with a value for commons),
// the external bit, the weak, set, indirect and warning kinds, or a stabs
// debugging type (any of the bits 0xe0).  Values of text, data and bss
// symbols are addresses; canonical symbols hold them relative to their
// section.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <xol/hash.h>
#include <xol/merge.h>

#include "aout/aout-internal.h"
#include "core/messages.h"
#include "core/view.h"

namespace xol_aout {

// Converts a.out symbols between their file records and canonical symbols, and answers line and
// symbol queries from them. Reading goes in two stages: slurp_raw_tables caches the raw records
// and strings in the file's aout data, then the translation step turns each record into an
// aout_symbol whose section and flags come from classify. Writing reverses this through
// translate_out, emitting all records before the string table their offsets point into. Canonical
// names point straight into the cached strings, so that buffer must outlive the symbols. Large
// symbol tables can skip the canonical array and be handed out as raw records, translated one at a
// time.
unsigned char weak_type(unsigned char section_type) {
  switch (section_type) {
    case 0: return N_WEAKU;
    case 2: return N_WEAKA;
    case 4: return N_WEAKT;
    case 6: return N_WEAKD;
    case 8: return N_WEAKB;
    default: return N_WEAKA;
  }
}

// Loads the raw records and the string table into the aout data, each only if it is not there yet,
// so repeated calls are cheap and one table can be reloaded without the other. Records stay cached
// even when loading the strings then fails.
bool slurp_raw_tables(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  const aout_exec_header *exec = ad->exec_header;
  // Integer division drops a partial trailing record: a symbol area of 30 bytes gives 2 records of
  // 12 bytes and ignores the last 6.
  uint64_t count = exec->syms / AOUT_NLIST_SIZE;
  if (ad->external_symbols == nullptr) {
    if (count == 0) return true;
    if (ad->symbol_file_offset < 0) {
      xol_set_error(xol_error_file_truncated);
      return false;
    }
    unsigned char *raw =
        read_heap(abfd, static_cast<uint64_t>(ad->symbol_file_offset), count * AOUT_NLIST_SIZE);
    if (raw == nullptr) return false;
    ad->external_symbols = raw;
    ad->external_symbol_count = count;
  }
  // The strings are kept when the records are released, so a later call may read only the records
  // and stop here.
  if (ad->external_strings != nullptr || exec->syms == 0) return true;
  unsigned char word[4];
  if (ad->string_file_offset < 0 ||
      !read_at(abfd, static_cast<uint64_t>(ad->string_file_offset), word, 4))
    return false;
  uint64_t size = abfd->target->header_get32(word);
  // The size word counts itself, so a value below 4 is impossible, and size - 4 below would wrap
  // around to a huge length.
  if (size < 4) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  // The names are checked against the file before the buffer is made; it
  // keeps the size word's place (zeroed) and one NUL past the end.
  xol_core::View names =
      xol_core::View::read(abfd, static_cast<uint64_t>(ad->string_file_offset) + 4, size - 4);
  if (!names) return false;
  // The buffer keeps file numbering: a name at offset n in the file is at raw + n. With a size of
  // 20, 16 bytes are read and copied to raw + 4, and 21 bytes are allocated.
  auto *raw = static_cast<unsigned char *>(std::malloc(size + 1));
  if (raw == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  std::memset(raw, 0, 4);
  if (size > 4) std::memcpy(raw + 4, names.data(), size - 4);
  raw[size] = '\0';
  // Ends the last name inside the counted size even if the file leaves it open, so an offset below
  // the size always reaches a NUL within the buffer.
  raw[size - 1] = '\0';
  ad->external_strings = reinterpret_cast<char *>(raw);
  ad->external_string_size = size;
  return true;
}

}  // namespace xol_aout

using namespace xol_aout;

namespace {

// The section a type's section kind (type & N_TYPE) names.
xol_section *section_of_kind(aout_file_data *ad, unsigned kind) {
  switch (kind) {
    case N_TEXT: return ad->text_section;
    case N_DATA: return ad->data_section;
    case N_BSS: return ad->bss_section;
    default: return xol_abs_section_ptr;
  }
}

// Sets the flags and section of SYM from its type, its value relative to
// the section where the type says so.
void classify(aout_file_data *ad, aout_symbol *sym) {
  unsigned type = sym->type;
  uint32_t local = (type & N_EXT) ? SYMF_GLOBAL : SYMF_LOCAL;
  xol_symbol *s = &sym->symbol;
  auto relative = [&](xol_section *section, uint32_t flags) {
    s->section = section;
    s->flags = flags;
    // With no such section the value stays as the file gave it, and the symbol's section is null,
    // a case translate_out rejects.
    if (section != nullptr) s->value -= section->vma;
  };
  // Stabs are tested first because their low bits still name a section kind. N_SO is 0x64, and
  // 0x64 & N_TYPE is 4, N_TEXT, so its value becomes text-relative, which is what the line lookup
  // compares with its offset.
  if (type & N_STAB) return relative(section_of_kind(ad, type & N_TYPE), SYMF_DEBUGGING);
  // Matches the whole type byte instead of masking the external bit: N_FN (0x1f) would otherwise
  // look like an external N_WARNING (0x1e), and the weak types have odd values of their own too.
  switch (type) {
    case N_FN:
      s->section = xol_abs_section_ptr;
      s->flags = SYMF_DEBUGGING;
      return;
    case N_UNDF | N_EXT:
      // A nonzero value on an undefined external is the size of a common, so it is left
      // unadjusted; zero means a plain reference.
      if (s->value != 0) {
        s->section = xol_com_section_ptr;
        s->flags = SYMF_GLOBAL;
      } else {
        s->section = xol_und_section_ptr;
        s->flags = 0;
      }
      return;
    case N_TEXT:
    case N_TEXT | N_EXT: return relative(ad->text_section, local);
    case N_DATA:
    case N_DATA | N_EXT:
    case N_SETV:
    case N_SETV | N_EXT: return relative(ad->data_section, local);
    case N_BSS:
    case N_BSS | N_EXT: return relative(ad->bss_section, local);
    // An indirect symbol is also marked as debugging, which makes translate_out write its original
    // type byte back.
    case N_INDR:
    case N_INDR | N_EXT:
      s->section = xol_ind_section_ptr;
      s->flags = local | SYMF_INDIRECT | SYMF_DEBUGGING;
      return;
    case N_WEAKU:
      s->section = xol_und_section_ptr;
      s->flags = SYMF_WEAK;
      return;
    case N_WEAKA:
      s->section = xol_abs_section_ptr;
      s->flags = SYMF_WEAK;
      return;
    case N_WEAKT: return relative(ad->text_section, SYMF_WEAK);
    case N_WEAKD: return relative(ad->data_section, SYMF_WEAK);
    case N_WEAKB: return relative(ad->bss_section, SYMF_WEAK);
    case N_SETA:
    case N_SETA | N_EXT:
    case N_SETT:
    case N_SETT | N_EXT:
    case N_SETD:
    case N_SETD | N_EXT:
    case N_SETB:
    case N_SETB | N_EXT: {
      static constexpr unsigned kSetKind[] = {N_ABS, N_TEXT, N_DATA, N_BSS};
      // The set kinds are two apart, leaving room for the external bit, so the masked difference
      // halves to an index. For N_SETT | N_EXT, 0x17 masks to 0x16, less 0x14 is 2, giving index
      // 1, N_TEXT.
      s->section = section_of_kind(ad, kSetKind[((type & N_TYPE) - N_SETA) / 2]);
      s->flags = SYMF_CONSTRUCTOR;
      return;
    }
    case N_WARNING:
      s->section = xol_abs_section_ptr;
      s->flags = SYMF_WARNING | SYMF_DEBUGGING;
      return;
    default:  // 0x00, 0x02, 0x03, 0x0c, 0x12, 0x13
      s->section = xol_abs_section_ptr;
      s->flags = local;
      return;
  }
}

// The output section and offset a written symbol or relocation refers to.
xol_section *output_of(xol_section *section, uint64_t *offset) {
  if (section->output_section != nullptr) {
    *offset = section->output_offset;
    return section->output_section;
  }
  *offset = 0;
  return section;
}

// The a.out type of SYM's own record, or 0 for a symbol of another kind.
unsigned char own_type(const xol_symbol *sym) {
  if (sym->owner == nullptr || sym->owner->target->flavour != xol_flavour_aout ||
      (sym->flags & SYMF_SYNTHETIC) != 0)
    return 0;
  return reinterpret_cast<const aout_symbol *>(sym)->type;
}

// Translates one output symbol into the nlist OUT; false (with the
// message) when the symbol cannot be represented.
bool translate_out(xol *abfd, xol_symbol *sym, aout_nlist *out) {
  bool from_aout = sym->owner != nullptr && sym->owner->target->flavour == xol_flavour_aout &&
                   (sym->flags & SYMF_SYNTHETIC) == 0;
  const aout_symbol *as = reinterpret_cast<const aout_symbol *>(sym);
  unsigned type = 0;
  if (from_aout) {
    out->desc = static_cast<uint16_t>(as->desc);
    out->other = as->other;
    // Only the stab and external bits carry over; the section kind is found anew because the
    // symbol's section may have gone to a different output section.
    type = as->type & (N_STAB | N_EXT);
  }
  if (sym->section == nullptr) {
    xol_core::report("%s: can not represent section for symbol `%s' in a.out object file format",
                     abfd->filename, sym->name != nullptr ? sym->name : "*unknown*");
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  uint64_t output_offset;
  xol_section *section = output_of(sym->section, &output_offset);
  aout_file_data *ad = aout_data(abfd);
  // The absolute, text, data and bss branches add to the kept bits, while undefined, indirect and
  // common replace them, since those kinds are written with a fixed type. Other sections lying
  // between text and data count as text.
  if (xol_is_abs_section(section))
    type |= N_ABS;
  else if (section == ad->text_section)
    type |= N_TEXT;
  else if (section == ad->data_section)
    type |= N_DATA;
  else if (section == ad->bss_section)
    type |= N_BSS;
  else if (xol_is_und_section(section))
    type = N_UNDF | N_EXT;
  else if (xol_is_ind_section(section))
    type = N_INDR;
  else if (xol_is_com_section(section))
    type = N_UNDF | N_EXT;
  else if (between_text_and_data(abfd, section))
    type |= N_TEXT;
  else {
    xol_core::report("%s: can not represent section `%s' in a.out object file format",
                     abfd->filename, section->name);
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  // The written value is an address again. With an output section at 0x1000, an input section
  // placed at 0x200 in it and a symbol value of 0x10, the record holds 0x1210, cut to 32 bits.
  uint64_t base = section->vma;
  if (sym->flags & SYMF_WARNING) type = N_WARNING;
  // Debugging symbols take back their whole original type, so stabs survive unchanged. One from
  // another format has no such type and is written as 0. Symbols with none of these three flags,
  // such as undefined ones, keep the type chosen above.
  if (sym->flags & SYMF_DEBUGGING)
    type = own_type(sym);
  else if (sym->flags & SYMF_GLOBAL)
    type |= N_EXT;
  else if (sym->flags & SYMF_LOCAL)
    type &= ~unsigned{N_EXT};
  if (sym->flags & SYMF_CONSTRUCTOR) {
    type = own_type(sym);
    // Turns a plain section type into its set counterpart. A symbol read from a set record already
    // has a set type and passes through the default.
    switch (type) {
      case N_TEXT: type = N_SETT; break;
      case N_ABS: type = N_SETA; break;
      case N_DATA: type = N_SETD; break;
      case N_BSS: type = N_SETB; break;
      default: break;
    }
  }
  // Runs last because weak types have no external bit and replace the whole byte: N_TEXT | N_EXT
  // is 5, masks to 4 and becomes N_WEAKT.
  if (sym->flags & SYMF_WEAK) type = weak_type(type & N_TYPE);
  out->type = static_cast<uint8_t>(type);
  // The output offset is part of the base once (the input section's place
  // in its output section).
  out->value = static_cast<int32_t>(static_cast<uint32_t>(base + sym->value + output_offset));
  return true;
}

// Collects the line lookup's state while walking the symbols.
struct LineWalk {
  // The file and directory most recently named by the stabs. They keep changing as the walk moves
  // on, so they may no longer match the best line found.
  const char *file = nullptr, *directory = nullptr;
  // Copies of the file and directory taken when the best line was recorded.
  const char *line_file = nullptr, *line_directory = nullptr;
  const char *function = nullptr;
  // Values of the closest line and function entries accepted so far; later candidates have to
  // reach them to count.
  uint64_t low_line = 0, low_func = 0;
  unsigned line = 0;
  bool line_known = false;
};

bool ends_in_dot_o(const char *name) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  return n >= 2 && name[n - 2] == '.' && name[n - 1] == 'o';
}

}  // namespace

extern "C" {

void aout_32_swap_nlist_in(xol *abfd, const void *raw, aout_nlist *nlist) {
  xol_core::swap_in(kNlist, raw, nlist, header_big(abfd));
}

void aout_32_swap_nlist_out(xol *abfd, const aout_nlist *nlist, void *raw) {
  xol_core::swap_out(kNlist, *nlist, raw, header_big(abfd));
}

// Fills count caller-provided symbols and stops with false at the first bad name offset, leaving
// earlier entries filled. It sets no error code, so callers that need one set it themselves. The
// names point into strings and are not copied.
bool aout_32_translate_symbol_table(xol *abfd, aout_symbol *out, const void *nlists, uint64_t count,
                                    const char *strings, uint64_t string_size, bool dynamic) {
  aout_file_data *ad = aout_data(abfd);
  const auto *raw = static_cast<const unsigned char *>(nlists);
  for (uint64_t i = 0; i < count; i++) {
    aout_nlist n;
    aout_32_swap_nlist_in(abfd, raw + i * AOUT_NLIST_SIZE, &n);
    aout_symbol *sym = &out[i];
    sym->symbol.owner = abfd;
    // Offset 0 means no name in an ordinary table; in a dynamic one it is looked up like any other
    // offset.
    if (n.strx == 0 && !dynamic) {
      sym->symbol.name = "";
    } else {
      // Checks only where the name starts; its end relies on the NUL that slurp_raw_tables puts at
      // the end of the strings.
      if (n.strx >= string_size || strings == nullptr) return false;
      sym->symbol.name = strings + n.strx;
    }
    // Widening goes through a signed type, so a negative record value is sign-extended.
    sym->symbol.value = static_cast<xol_vma>(static_cast<int64_t>(n.value));
    sym->desc = static_cast<int16_t>(n.desc);
    sym->other = n.other;
    sym->type = n.type;
    sym->symbol.scratch.i = 0;
    classify(ad, sym);
    if (dynamic) sym->symbol.flags |= SYMF_DYNAMIC;
  }
  return true;
}

// Builds the canonical array once and keeps it in the aout data. The array is published only after
// every record has been translated, so a failure never leaves a partly filled one behind. A file
// with no symbols succeeds with a null array.
bool aout_32_slurp_symbol_table(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  if (ad == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (ad->symbols != nullptr) return true;
  // Noted before loading, so that the cleanup at the end releases only records this call read
  // itself.
  bool had_raw = ad->external_symbols != nullptr;
  if (!slurp_raw_tables(abfd)) return false;
  uint64_t count = ad->external_symbol_count;
  if (count != 0) {
    auto *array = static_cast<aout_symbol *>(std::calloc(count, sizeof(aout_symbol)));
    if (array == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    if (!aout_32_translate_symbol_table(abfd, array, ad->external_symbols, count,
                                        ad->external_strings, ad->external_string_size, false)) {
      std::free(array);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    abfd->symbol_count = static_cast<uint32_t>(count);
    ad->symbols = array;
  }
  // The raw records are no longer needed once translated, but the strings must stay, as every
  // symbol name points into them.
  if (!had_raw) {
    std::free(ad->external_symbols);
    ad->external_symbols = nullptr;
    ad->external_symbol_count = 0;
  }
  return true;
}

// The caller's array needs room for one pointer more than the count, for the closing null;
// aout_32_get_symtab_upper_bound gives that size in bytes. The pointers refer to the shared cached
// symbols, not copies.
int64_t aout_32_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  if (!aout_32_slurp_symbol_table(abfd)) return -1;
  aout_file_data *ad = aout_data(abfd);
  uint32_t count = ad->symbols != nullptr ? abfd->symbol_count : 0;
  for (uint32_t i = 0; i < count; i++) symbols[i] = &ad->symbols[i].symbol;
  symbols[count] = nullptr;
  return count;
}

int64_t aout_32_get_symtab_upper_bound(xol *abfd) {
  if (!aout_32_slurp_symbol_table(abfd)) return -1;
  return (static_cast<int64_t>(abfd->symbol_count) + 1) * static_cast<int64_t>(sizeof(void *));
}

// Allocates the larger aout_symbol and returns its embedded canonical part, so code here can cast
// the pointer back and reach the type, desc and other fields.
xol_symbol *aout_32_make_empty_symbol(xol *abfd) {
  auto *sym = static_cast<aout_symbol *>(xol_zalloc(abfd, sizeof(aout_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = abfd;
  return &sym->symbol;
}

bool aout_32_emit_stringtab(xol *abfd, xol_strtab *table) {
  unsigned char word[4];
  // The size word includes its own 4 bytes: 10 bytes of strings are announced as 14.
  abfd->target->header_put32(_xol_stringtab_size(table) + 4, word);
  if (xol_bwrite(word, 4, abfd) != 4) return false;
  return _xol_stringtab_emit(abfd, table);
}

// Writes at the current file position: all the records, then the string table. The strings are
// collected during the loop and can only be written after it, when their total size is known.
bool aout_32_write_syms(xol *abfd) {
  xol_strtab *strings = _xol_stringtab_init();
  if (strings == nullptr) return false;
  bool hash = (abfd->flags & FILEF_TRADITIONAL_FORMAT) == 0;
  bool ok = true;
  for (uint32_t i = 0; ok && i < abfd->symbol_count; i++) {
    xol_symbol *sym = abfd->symbols[i];
    aout_nlist n{};
    if (sym->name != nullptr && sym->name[0] != '\0') {
      uint64_t at = _xol_stringtab_add(strings, sym->name, hash, false);
      if (at == static_cast<uint64_t>(-1)) {
        ok = false;
        break;
      }
      // Shifts past the size word: the first string, at table offset 0, gets name offset 4.
      // Unnamed symbols keep offset 0 from the zeroed record.
      n.strx = static_cast<uint32_t>(at + 4);
    }
    if (!translate_out(abfd, sym, &n)) {
      ok = false;
      break;
    }
    unsigned char raw[AOUT_NLIST_SIZE];
    aout_32_swap_nlist_out(abfd, &n, raw);
    if (xol_bwrite(raw, sizeof raw, abfd) != static_cast<int64_t>(sizeof raw)) ok = false;
    // Leaves the symbol's index in the written table on the symbol itself.
    sym->scratch.i = i;
  }
  if (ok) ok = aout_32_emit_stringtab(abfd, strings);
  _xol_stringtab_free(strings);
  return ok;
}

void aout_32_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
  // Only symbols the general code cannot class, shown by '?', are described as stabs; the a.out
  // fields are read for those alone.
  if (summary->symbol_class != '?') return;
  const aout_symbol *as = reinterpret_cast<const aout_symbol *>(symbol);
  summary->symbol_class = '-';
  summary->stab_type = as->type;
  summary->stab_other = static_cast<signed char>(as->other);
  summary->stab_desc = as->desc;
  // A type without a name is shown by its number.
  summary->stab_name = xol_get_stab_name(as->type);
  if (summary->stab_name == nullptr) {
    // Shared by all calls, so a numeric name lasts only until the next type without a name. The
    // longest text, "(255)", fits with its NUL.
    static char buffer[10];
    std::snprintf(buffer, sizeof buffer, "(%d)", as->type);
    summary->stab_name = buffer;
  }
}

void aout_32_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how) {
  const aout_symbol *as = reinterpret_cast<const aout_symbol *>(symbol);
  switch (how) {
    case xol_print_symbol_name:
      if (symbol->name != nullptr) std::fputs(symbol->name, stream);
      break;
    case xol_print_symbol_more:
      // Going through 16 bits keeps a negative desc to four digits: -1 prints as ffff, not
      // ffffffff.
      std::fprintf(stream, "%4x %2x %2x", static_cast<unsigned>(static_cast<uint16_t>(as->desc)),
                   as->other, as->type);
      break;
    case xol_print_symbol_all:
      xol_print_symbol_vandf(abfd, stream, symbol);
      std::fprintf(stream, " %-5s %04x %02x %02x",
                   symbol->section != nullptr ? symbol->section->name : "",
                   static_cast<unsigned>(static_cast<uint16_t>(as->desc)), as->other, as->type);
      if (symbol->name != nullptr) std::fprintf(stream, " %s", symbol->name);
      break;
  }
}

void *aout_32_get_lineno(xol *, xol_symbol *) { return nullptr; }

// Small and dynamic tables use the generic form; larger ones return the raw 12-byte records,
// avoiding a canonical symbol for each.
int64_t aout_32_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                                 unsigned int *element_size) {
  // aout_32_minisymbol_to_symbol must use this same test, as it decides which of the two forms an
  // element has.
  if (dynamic || abfd->symbol_count <= 20832)
    return _xol_generic_read_minisymbols(abfd, dynamic, minisymbols, element_size);
  if (!slurp_raw_tables(abfd)) return -1;
  aout_file_data *ad = aout_data(abfd);
  *minisymbols = ad->external_symbols;
  // Ownership of the records passes to the caller. Clearing the pointer and the count makes a
  // later slurp read them afresh instead of using memory that is no longer its own. The strings
  // stay behind for translating names.
  ad->external_symbols = nullptr;
  *element_size = AOUT_NLIST_SIZE;
  int64_t count = static_cast<int64_t>(ad->external_symbol_count);
  ad->external_symbol_count = 0;
  return count;
}

// For raw records, scratch must have the size of an aout_symbol, such as one from
// aout_32_make_empty_symbol, since the whole of it is cleared and filled. Each call overwrites the
// previous result.
xol_symbol *aout_32_minisymbol_to_symbol(xol *abfd, bool dynamic, const void *minisymbol,
                                         xol_symbol *scratch) {
  if (dynamic || abfd->symbol_count <= 20832)
    return _xol_generic_minisymbol_to_symbol(abfd, dynamic, minisymbol, scratch);
  aout_file_data *ad = aout_data(abfd);
  auto *sym = reinterpret_cast<aout_symbol *>(scratch);
  std::memset(sym, 0, sizeof *sym);
  if (!aout_32_translate_symbol_table(abfd, sym, minisymbol, 1, ad->external_strings,
                                      ad->external_string_size, false))
    return nullptr;
  return scratch;
}

bool aout_32_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                               xol_vma offset, const char **file_name, const char **function_name,
                               unsigned int *line) {
  *file_name = abfd->filename;
  *function_name = nullptr;
  *line = 0;
  aout_file_data *ad = aout_data(abfd);
  LineWalk w;
  const aout_symbol *func = nullptr;
  if (symbols != nullptr) {
    for (xol_symbol **p = symbols; *p != nullptr; p++) {
      const aout_symbol *q = reinterpret_cast<const aout_symbol *>(*p);
      xol_vma value = q->symbol.value;
      bool done = false;
      switch (q->type) {
        case N_SO:
          // A source file starting at or below offset, but past the best line or function, shows
          // that those belong to an earlier file, so they are dropped.
          if (value <= offset) {
            if (value > w.low_line) {
              w.line = 0;
              w.line_file = nullptr;
              w.line_known = false;
            }
            if (value > w.low_func) func = nullptr;
          }
          w.file = q->symbol.name;
          w.directory = nullptr;
          // Two N_SO entries in a row give the directory and then the file. The second is consumed
          // here so that it is not taken for a new source file.
          if (p[1] != nullptr && reinterpret_cast<const aout_symbol *>(p[1])->type == N_SO) {
            p++;
            w.directory = w.file;
            w.file = (*p)->name;
            if (section != ad->text_section) done = true;
          } else if (p[1] == nullptr) {
            done = true;
          }
          break;
        case N_SOL: w.file = q->symbol.name; break;
        case N_SLINE:
        case N_DSLINE:
        case N_BSLINE:
          // Equal values are accepted, so of several lines at one address the last wins. With
          // offset 0x20 and lines at 0x10, 0x18 and 0x24, the one at 0x18 is kept.
          if (w.low_line <= value && value <= offset) {
            w.line = static_cast<unsigned>(static_cast<int>(q->desc));
            w.line_known = true;
            // Saved now because a later N_SOL or N_SO may change the current file before the walk
            // ends.
            w.line_file = w.file;
            w.line_directory = w.directory;
            w.low_line = value;
          }
          break;
        case N_FUN:
          if (value < w.low_func) {
            if (value > offset) done = true;
          } else if (value > offset) {
            // A function starting beyond offset ends the search, which relies on functions
            // appearing in rising address order.
            done = true;
          } else {
            func = q;
            w.low_func = value;
          }
          break;
        case N_TEXT:
          // A text symbol named like an object file marks where that object's code begins. Lines
          // and functions found before it belong to another object and must not be reported for an
          // offset inside this one.
          if (value <= offset && ends_in_dot_o(q->symbol.name) &&
              ((value > w.low_line && (w.line_known || w.line_file != nullptr)) ||
               (value > w.low_func && func != nullptr))) {
            if (value > w.low_line) {
              w.line = 0;
              w.line_known = false;
              w.line_file = nullptr;
            }
            if (value > w.low_func) func = nullptr;
          }
          break;
        default: break;
      }
      if (done) break;
    }
  }
  // Without a line entry no file was saved, so the last one seen is used.
  if (!w.line_known) {
    w.line_file = w.file;
    w.line_directory = w.directory;
  }
  *line = w.line;
  // The buffer from the previous call is released here, so names returned earlier may become
  // invalid with each new lookup on the same file.
  std::free(ad->line_buffer);
  ad->line_buffer = nullptr;
  const char *fname = func != nullptr ? func->symbol.name : nullptr;
  // An absolute file name, or one without a directory, is returned as it stands. Otherwise the two
  // are joined with nothing in between: "/src/" and "a.c" give "/src/a.c".
  bool join = w.line_file != nullptr && w.line_file[0] != '/' && w.line_directory != nullptr;
  size_t needed = (join ? std::strlen(w.line_directory) + std::strlen(w.line_file) : 0) +
                  (fname != nullptr ? std::strlen(fname) : 0);
  char *buf = nullptr;
  // Empty names still take their NULs (and the function its leading
  // character) in the buffer.
  if (join || fname != nullptr) {
    // The 3 extra bytes are the two NULs and the leading character.
    buf = static_cast<char *>(std::malloc(needed + 3));
    if (buf == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    ad->line_buffer = buf;
  }
  char *cursor = buf;
  if (w.line_file != nullptr) {
    if (join) {
      std::sprintf(cursor, "%s%s", w.line_directory, w.line_file);
      *file_name = cursor;
      cursor += std::strlen(cursor) + 1;
    } else {
      *file_name = w.line_file;
    }
  }
  if (fname != nullptr) {
    char *start = cursor;
    char lead = static_cast<char>(abfd->target->symbol_leading_char);
    if (lead != 0) *cursor++ = lead;
    // A function stab carries its type after a colon, so "main:F1" is cut to "main", or gives
    // "_main" when the target's leading character is an underscore.
    size_t n = std::strcspn(fname, ":");
    std::memcpy(cursor, fname, n);
    cursor[n] = '\0';
    *function_name = start;
  }
  return true;
}

}  // extern "C"
