/* Symbols.  Every format presents its symbols as xol_symbol records; a
   format embeds the record at the start of a larger one of its own and
   allocates it through its make_empty_symbol slot.  A symbol's value is
   relative to the address of its section; common, undefined, absolute and
   indirect symbols live in the shared standard sections. */
#ifndef XOL_SYMBOL_H
#define XOL_SYMBOL_H

#include <stdio.h>

#include <xol/common.h>

XOL_BEGIN_DECLS

#define SYMF_LOCAL 0x1u
#define SYMF_GLOBAL 0x2u
#define SYMF_DEBUGGING 0x4u
#define SYMF_FUNCTION 0x8u
#define SYMF_WEAK 0x80u
#define SYMF_SECTION_SYM 0x100u
#define SYMF_WAS_COMMON 0x200u
#define SYMF_KEEP_POSITION 0x400u
#define SYMF_CONSTRUCTOR 0x800u
#define SYMF_WARNING 0x1000u
#define SYMF_INDIRECT 0x2000u
#define SYMF_FILE 0x4000u
#define SYMF_DYNAMIC 0x8000u
#define SYMF_OBJECT 0x10000u
#define SYMF_DEBUGGING_RELOC 0x20000u
#define SYMF_THREAD_LOCAL 0x40000u
#define SYMF_ELF_TYPE_8 0x80000u
#define SYMF_ELF_TYPE_9 0x100000u
#define SYMF_SYNTHETIC 0x200000u
#define SYMF_INDIRECT_FUNCTION 0x400000u
#define SYMF_UNIQUE 0x800000u
#define SYMF_SECONDARY 0x1000000u

struct xol_symbol {
  xol *owner;
  const char *name;
  xol_vma value;
  uint32_t flags;
  xol_section *section;
  /* Free for the format's own use. */
  union {
    void *p;
    uint64_t i;
  } scratch;
};

/* What the get_symbol_info slot reports of a symbol.  `symbol_class` is
   the one-letter class of symbol listers ('T', 'U', ...); the stab fields
   are filled only by formats that carry stab symbols. */
struct xol_symbol_summary {
  xol_vma value;
  char symbol_class;
  const char *name;
  unsigned char stab_type;
  signed char stab_other;
  short stab_desc;
  const char *stab_name;
};

typedef enum xol_print_symbol_kind {
  xol_print_symbol_name = 0,
  xol_print_symbol_more = 1,
  xol_print_symbol_all = 2
} xol_print_symbol_kind;

/* The one-letter class of a symbol, as symbol listers show it. */
XOL_API int xol_decode_symclass(const xol_symbol *symbol);
/* True for the classes of undefined symbols: 'U', 'w' and 'v'. */
XOL_API bool xol_is_undefined_symclass(int symbol_class);
XOL_API void xol_symbol_info(const xol_symbol *symbol, xol_symbol_summary *summary);
/* Prints the value and seven flag columns of a symbol. */
XOL_API void xol_print_symbol_vandf(xol *abfd, FILE *stream, const xol_symbol *symbol);
XOL_API bool xol_is_local_label(xol *abfd, const xol_symbol *symbol);
XOL_API bool xol_generic_is_local_label_name(xol *abfd, const char *name);
/* Sets the output symbol table of an object opened for writing; the
   array stays the caller's. */
XOL_API bool xol_set_symtab(xol *abfd, xol_symbol **symbols, unsigned int count);

XOL_API xol_symbol *_xol_generic_make_empty_symbol(xol *abfd);
XOL_API int64_t _xol_generic_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                                              unsigned int *element_size);
XOL_API xol_symbol *_xol_generic_minisymbol_to_symbol(xol *abfd, bool dynamic,
                                                      const void *minisymbol, xol_symbol *scratch);

/* Prints an address with 8 hexadecimal digits for a 32-bit target and 16
   otherwise. */
XOL_API void xol_fprintf_vma(xol *abfd, FILE *stream, xol_vma value);
XOL_API void xol_sprintf_vma(xol *abfd, char *buffer, xol_vma value);

/* NAME demangled with the target's conventions (leading character, '.'
   and '$' prefixes, '@' version suffix kept); a heap string or null. */
XOL_API char *xol_demangle(xol *abfd, const char *name, int options);
/* The signature symbol of an ELF group section, or null. */
XOL_API xol_symbol *xol_group_signature(xol_section *group, xol_symbol **symbols);

XOL_END_DECLS

#endif
