// Symbols: the one-letter classes of symbol listers, the symbol summary,
// printing of a symbol's value and flags, local labels, the output symbol
// table, and the generic slot fillers for empty symbols and minisymbols.
//
// A symbol's class comes first from its section (common, undefined,
// indirect), then from its flags (indirect function, weak, unique,
// secondary binding), and otherwise from its section: the absolute
// section, a table of well-known section-name prefixes, and finally the
// section's flags.  Global symbols get the letter in upper case.
#include <xol/symbol.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/target.h>

namespace {

// Whether NAME begins with PREFIX, compared a character at a time: most
// names differ from a prefix in its first few characters, where a call to
// strncmp would cost more than the comparison.
bool has_prefix(const char *name, const char *prefix) {
  for (; *prefix != '\0'; name++, prefix++)
    if (*name != *prefix) return false;
  return true;
}

struct prefix_class {
  const char *prefix;
  char symbol_class;
};

constexpr prefix_class section_prefix_classes[] = {
    {".bss", 'b'},     {"code", 't'},   {".data", 'd'},   {"*DEBUG*", 'N'},  {".debug", 'N'},
    {".drectve", 'i'}, {".edata", 'e'}, {".fini", 't'},   {".idata", 'i'},   {".init", 't'},
    {".pdata", 'p'},   {".rdata", 'r'}, {".rodata", 'r'}, {".sbss", 's'},    {".scommon", 'c'},
    {".sdata", 'g'},   {".text", 't'},  {"vars", 'd'},    {"zerovars", 'b'},
};

// For each second character of a name, the rows (bit N for row N) whose
// prefix has it, so a name is compared with those rows only, in the table's
// order.
struct row_index {
  uint32_t rows[256] = {};
  constexpr row_index() {
    static_assert(sizeof(section_prefix_classes) / sizeof(section_prefix_classes[0]) <= 32);
    unsigned n = 0;
    for (const prefix_class &row : section_prefix_classes)
      rows[static_cast<unsigned char>(row.prefix[1])] |= uint32_t{1} << n++;
  }
  constexpr uint32_t operator[](unsigned char c) const { return rows[c]; }
};
constexpr row_index rows_by_second;

char class_of_section(const xol_section *section) {
  // Every prefix has at least two characters, so the first two decide
  // which rows can match before any comparison of the rest.
  const char *name = section->name;
  if (name != nullptr && name[0] != '\0')
    for (uint32_t rows = rows_by_second[static_cast<unsigned char>(name[1])]; rows != 0;
         rows &= rows - 1) {
      const prefix_class &row = section_prefix_classes[__builtin_ctz(rows)];
      if (row.prefix[0] == name[0] && has_prefix(name + 2, row.prefix + 2)) return row.symbol_class;
    }
  uint32_t flags = section->flags;
  if (flags & SECF_CODE) return 't';
  if (flags & SECF_DATA) {
    if (flags & SECF_READONLY) return 'r';
    if (flags & SECF_SMALL_DATA) return 'g';
    return 'd';
  }
  if (flags & SECF_HAS_CONTENTS) {
    if (flags & SECF_DEBUGGING) return 'N';
    if (flags & SECF_READONLY) return 'n';
    return '?';
  }
  if (flags & SECF_SMALL_DATA) return 's';
  return 'b';
}

}  // namespace

extern "C" {

int xol_decode_symclass(const xol_symbol *symbol) {
  const xol_section *section = symbol->section;
  uint32_t flags = symbol->flags;
  if (section != nullptr) {
    if (section->flags & SECF_IS_COMMON) return 'C';
    if (section == xol_und_section_ptr) {
      if (flags & SYMF_WEAK) return (flags & SYMF_OBJECT) ? 'v' : 'w';
      return 'U';
    }
    if (section == xol_ind_section_ptr) return 'I';
  }
  if (flags & SYMF_INDIRECT_FUNCTION) return 'i';
  if (flags & SYMF_WEAK) return (flags & SYMF_OBJECT) ? 'V' : 'W';
  if (flags & SYMF_UNIQUE) return 'u';
  if (flags & SYMF_SECONDARY) return (flags & SYMF_OBJECT) ? 'Y' : 'S';
  if ((flags & (SYMF_LOCAL | SYMF_GLOBAL)) == 0) return '?';

  char c;
  if (section == xol_abs_section_ptr)
    c = 'a';
  else if (section == nullptr)
    return '?';
  else
    c = class_of_section(section);
  if ((flags & SYMF_GLOBAL) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

bool xol_is_undefined_symclass(int symbol_class) {
  return symbol_class == 'U' || symbol_class == 'w' || symbol_class == 'v';
}

void xol_symbol_info(const xol_symbol *symbol, xol_symbol_summary *summary) {
  summary->symbol_class = static_cast<char>(xol_decode_symclass(symbol));
  if (xol_is_undefined_symclass(summary->symbol_class))
    summary->value = 0;
  else
    summary->value = (symbol->section != nullptr ? symbol->section->vma : 0) + symbol->value;
  summary->name = symbol->name;
}

void xol_print_symbol_vandf(xol *abfd, FILE *stream, const xol_symbol *symbol) {
  xol_vma value = symbol->value;
  if (symbol->section != nullptr) value += symbol->section->vma;
  xol_fprintf_vma(abfd, stream, value);
  uint32_t f = symbol->flags;
  char binding = ' ';
  if ((f & SYMF_LOCAL) && (f & SYMF_GLOBAL))
    binding = '!';
  else if (f & SYMF_LOCAL)
    binding = 'l';
  else if (f & SYMF_GLOBAL)
    binding = 'g';
  else if (f & SYMF_SECONDARY)
    binding = 's';
  else if (f & SYMF_UNIQUE)
    binding = 'u';
  char indirect = (f & SYMF_INDIRECT) ? 'I' : (f & SYMF_INDIRECT_FUNCTION) ? 'i' : ' ';
  char debug = (f & SYMF_DEBUGGING) ? 'd' : (f & SYMF_DYNAMIC) ? 'D' : ' ';
  char kind = (f & SYMF_FUNCTION) ? 'F' : (f & SYMF_FILE) ? 'f' : (f & SYMF_OBJECT) ? 'O' : ' ';
  std::fprintf(stream, " %c%c%c%c%c%c%c", binding, (f & SYMF_WEAK) ? 'w' : ' ',
               (f & SYMF_CONSTRUCTOR) ? 'C' : ' ', (f & SYMF_WARNING) ? 'W' : ' ', indirect, debug,
               kind);
}

bool xol_is_local_label(xol *abfd, const xol_symbol *symbol) {
  if (symbol->flags & (SYMF_GLOBAL | SYMF_WEAK | SYMF_SECTION_SYM | SYMF_FILE)) return false;
  if (symbol->name == nullptr) return false;
  return xol_is_local_label_name(abfd, symbol->name);
}

bool xol_generic_is_local_label_name(xol *abfd, const char *name) {
  char local = abfd->target->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == local;
}

bool xol_set_symtab(xol *abfd, xol_symbol **symbols, unsigned int count) {
  if (abfd->format != xol_format_object || abfd->direction == xol_direction_read ||
      abfd->direction == xol_direction_both) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  abfd->symbols = symbols;
  abfd->symbol_count = count;
  return true;
}

xol_symbol *_xol_generic_make_empty_symbol(xol *abfd) {
  auto *symbol = static_cast<xol_symbol *>(xol_zalloc(abfd, sizeof(xol_symbol)));
  if (symbol == nullptr) return nullptr;
  symbol->owner = abfd;
  return symbol;
}

int64_t _xol_generic_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                                      unsigned int *element_size) {
  xol_symbol **symbols = nullptr;
  int64_t storage =
      dynamic ? xol_get_dynamic_symtab_upper_bound(abfd) : xol_get_symtab_upper_bound(abfd);
  int64_t count;
  if (storage < 0) goto fail;
  if (storage == 0) return 0;
  symbols = static_cast<xol_symbol **>(xol_malloc(static_cast<size_t>(storage)));
  if (symbols == nullptr) goto fail;
  count = dynamic ? xol_canonicalize_dynamic_symtab(abfd, symbols)
                  : xol_canonicalize_symtab(abfd, symbols);
  if (count < 0) goto fail;
  *minisymbols = symbols;
  *element_size = sizeof(xol_symbol *);
  return count;

fail:
  xol_set_error(xol_error_no_symbols);
  std::free(symbols);
  return -1;
}

xol_symbol *_xol_generic_minisymbol_to_symbol(xol *, bool, const void *minisymbol, xol_symbol *) {
  return *static_cast<xol_symbol *const *>(minisymbol);
}

}  // extern "C"
