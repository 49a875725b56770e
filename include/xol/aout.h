/* The 32-bit a.out format: the exec header, the per-file data every a.out
   descriptor carries, the symbol (nlist) and relocation records, and the
   aout_32_ operations that the a.out target vector is made of.

   An a.out file is a 32-byte exec header followed by the text and data
   segments, the text and data relocations, the symbol table and the
   string table, in that order; the header's sizes say where each begins.
   The magic number in the header's first word chooses how text and data
   are placed in the file and in memory. */
#ifndef XOL_AOUT_H
#define XOL_AOUT_H

#include <xol/arch.h>
#include <xol/common.h>
#include <xol/descriptor.h>
#include <xol/hash.h>
#include <xol/link.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>

XOL_BEGIN_DECLS

/* Magic numbers (the low 16 bits of the header's info word). */
#define OMAGIC 0407          /* impure: text and data contiguous */
#define NMAGIC 0410          /* pure: data on a segment boundary */
#define ZMAGIC 0413          /* demand-paged */
#define QMAGIC 0314          /* demand-paged, header inside the first text page */
#define AOUT_OMAGIC_ALT 0415 /* taken as OMAGIC by the generic recogniser */
#define AOUT_MACHINE_I386 100
#define AOUT_DYNAMIC_FLAG 0x80000000u
#define AOUT_EXEC_HEADER_SIZE 32

/* The exec header in host form: the eight header words, zero-extended. */
struct aout_exec_header {
  uint64_t info;   /* magic, machine (bits 16-23) and flags (bits 24-31) */
  uint64_t text;   /* text size in the file */
  uint64_t data;   /* data size */
  uint64_t bss;    /* zero-filled size */
  uint64_t syms;   /* symbol table size in bytes */
  uint64_t entry;  /* entry address */
  uint64_t trsize; /* text relocation size in bytes */
  uint64_t drsize; /* data relocation size in bytes */
};
typedef struct aout_exec_header aout_exec_header;

typedef enum aout_magic_kind {
  aout_magic_undecided = 0,
  aout_magic_zmagic = 1,
  aout_magic_omagic = 2,
  aout_magic_nmagic = 3
} aout_magic_kind;

typedef enum aout_subformat {
  aout_subformat_default = 0,
  aout_subformat_qmagic = 2
} aout_subformat;

struct aout_symbol;

/* The per-file data of an a.out descriptor (its format_data). */
struct aout_file_data {
  aout_exec_header *exec_header; /* points at exec_header_storage */
  struct aout_symbol *symbols;   /* canonical symbols, in file order */
  xol_section *text_section;
  xol_section *data_section;
  xol_section *bss_section;
  int64_t symbol_file_offset;
  int64_t string_file_offset;
  int32_t reloc_entry_size;  /* 8 standard, 12 extended */
  int32_t symbol_entry_size; /* 12 */
  uint64_t page_size;
  uint64_t segment_size;
  uint64_t zmagic_text_offset;
  uint32_t exec_header_size;
  aout_subformat subformat;
  aout_magic_kind magic;
  char *line_buffer;
  void *external_symbols; /* the raw 12-byte records */
  uint64_t external_symbol_count;
  char *external_strings; /* the string table, size word included */
  uint64_t external_string_size;
  xol_link_hash_entry **symbol_hashes;
  aout_exec_header exec_header_storage;
};
typedef struct aout_file_data aout_file_data;

/* The placement callback a target hands to the recogniser. */
typedef const xol_target *(*aout_placement_callback)(xol *abfd);

/* What a target adds to the generic a.out code (its backend_record). */
struct aout_backend_record {
  unsigned char zmagic_text_to_data;
  unsigned char header_counted_in_text;
  unsigned char text_address_from_entry;
  uint64_t default_text_address;
  bool (*set_sizes_hook)(xol *abfd);
  unsigned char header_outside_text_size;
  bool (*add_dynamic_symbols_hook)(xol *abfd, xol_link_info *info, void *symbols, uint64_t *count,
                                   char **strings, uint64_t *string_size);
  bool (*add_one_symbol_hook)(xol_link_info *info, xol *abfd, const char *name, uint32_t flags,
                              xol_section *section, xol_vma value, const char *string, bool copy,
                              bool collect, xol_link_hash_entry **entry);
  bool (*link_dynamic_object_hook)(xol_link_info *info, xol *abfd);
  bool (*write_dynamic_symbol_hook)(xol *output, xol_link_info *info, xol_link_hash_entry *entry);
  bool (*check_dynamic_reloc_hook)(xol_link_info *info, xol *input, xol_section *section,
                                   xol_link_hash_entry *entry, void *reloc, uint8_t *contents,
                                   bool *skip, xol_vma *relocation);
  bool (*finish_dynamic_link_hook)(xol *output, xol_link_info *info);
};
typedef struct aout_backend_record aout_backend_record;

/* The external symbol record (nlist) in host form. */
#define AOUT_NLIST_SIZE 12
#define N_UNDF 0x00
#define N_EXT 0x01
#define N_ABS 0x02
#define N_TEXT 0x04
#define N_DATA 0x06
#define N_BSS 0x08
#define N_INDR 0x0a
#define N_WEAKU 0x0d
#define N_WEAKA 0x0e
#define N_WEAKT 0x0f
#define N_WEAKD 0x10
#define N_WEAKB 0x11
#define N_SETA 0x14
#define N_SETT 0x16
#define N_SETD 0x18
#define N_SETB 0x1a
#define N_SETV 0x1c
#define N_WARNING 0x1e
#define N_FN 0x1f
#define N_TYPE 0x1e
#define N_STAB 0xe0
#define N_FUN 0x24
#define N_SLINE 0x44
#define N_DSLINE 0x46
#define N_BSLINE 0x48
#define N_SO 0x64
#define N_SOL 0x84

struct aout_nlist {
  uint32_t strx;
  uint8_t type;
  uint8_t other;
  uint16_t desc;
  int32_t value;
};
typedef struct aout_nlist aout_nlist;

/* The canonical symbol of an a.out file. */
struct aout_symbol {
  xol_symbol symbol;
  int16_t desc;
  uint8_t other;
  uint8_t type;
};
typedef struct aout_symbol aout_symbol;

/* Relocation record sizes. */
#define AOUT_STD_RELOC_SIZE 8
#define AOUT_EXT_RELOC_SIZE 12

/* The standard relocation record in host form. */
struct aout_std_reloc {
  uint32_t address;
  uint32_t index; /* 24 bits */
  unsigned char pcrel, length, is_extern, baserel, jmptable, relative;
};
typedef struct aout_std_reloc aout_std_reloc;

/* The extended relocation record in host form. */
struct aout_ext_reloc {
  int32_t address;
  uint32_t index; /* 24 bits */
  unsigned char is_extern;
  unsigned char type; /* 5 bits */
  int32_t addend;
};
typedef struct aout_ext_reloc aout_ext_reloc;

#define AOUT_STD_HOWTO_COUNT 41
#define AOUT_EXT_HOWTO_COUNT 27
XOL_API extern const xol_reloc_howto aout_32_std_howto_table[AOUT_STD_HOWTO_COUNT];
XOL_API extern const xol_reloc_howto aout_32_ext_howto_table[AOUT_EXT_HOWTO_COUNT];

/* The per-file data of an a.out descriptor. */
#define aout_data(abfd) ((aout_file_data *)(abfd)->format_data)

/* Headers and objects. */
XOL_API void aout_32_swap_exec_header_in(xol *abfd, const void *raw, aout_exec_header *exec);
XOL_API void aout_32_swap_exec_header_out(xol *abfd, const aout_exec_header *exec, void *raw);
XOL_API const xol_target *aout_32_some_aout_object_p(xol *abfd, const aout_exec_header *exec,
                                                     aout_placement_callback callback);
XOL_API bool aout_32_mkobject(xol *abfd);
XOL_API bool aout_32_make_sections(xol *abfd);
XOL_API bool aout_32_new_section_hook(xol *abfd, xol_section *section);
XOL_API unsigned int aout_32_machine_type(xol_architecture arch, uint64_t machine, bool *unknown);
XOL_API bool aout_32_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
XOL_API bool aout_32_adjust_sizes_and_vmas(xol *abfd, uint64_t *text_size, int64_t *text_end);
XOL_API bool aout_32_set_section_contents(xol *abfd, xol_section *section, const void *data,
                                          int64_t offset, uint64_t count);
XOL_API int aout_32_sizeof_headers(xol *abfd, xol_link_info *info);
XOL_API bool aout_32_xol_free_cached_info(xol *abfd);

/* Symbols and strings. */
XOL_API void aout_32_swap_nlist_in(xol *abfd, const void *raw, aout_nlist *nlist);
XOL_API void aout_32_swap_nlist_out(xol *abfd, const aout_nlist *nlist, void *raw);
XOL_API bool aout_32_translate_symbol_table(xol *abfd, aout_symbol *out, const void *nlists,
                                            uint64_t count, const char *strings,
                                            uint64_t string_size, bool dynamic);
XOL_API bool aout_32_slurp_symbol_table(xol *abfd);
XOL_API int64_t aout_32_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
XOL_API int64_t aout_32_get_symtab_upper_bound(xol *abfd);
XOL_API xol_symbol *aout_32_make_empty_symbol(xol *abfd);
XOL_API bool aout_32_write_syms(xol *abfd);
XOL_API bool aout_32_emit_stringtab(xol *abfd, xol_strtab *table);
XOL_API void aout_32_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
XOL_API void aout_32_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol,
                                  xol_print_symbol_kind how);
XOL_API void *aout_32_get_lineno(xol *abfd, xol_symbol *symbol);
XOL_API int64_t aout_32_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                                         unsigned int *element_size);
XOL_API xol_symbol *aout_32_minisymbol_to_symbol(xol *abfd, bool dynamic, const void *minisymbol,
                                                 xol_symbol *scratch);
XOL_API bool aout_32_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                                       xol_vma offset, const char **file_name,
                                       const char **function_name, unsigned int *line);

/* Relocations. */
XOL_API void aout_32_swap_std_reloc_record_in(xol *abfd, const void *raw, aout_std_reloc *reloc);
XOL_API void aout_32_swap_std_reloc_record_out(xol *abfd, const aout_std_reloc *reloc, void *raw);
XOL_API void aout_32_swap_ext_reloc_record_in(xol *abfd, const void *raw, aout_ext_reloc *reloc);
XOL_API void aout_32_swap_ext_reloc_record_out(xol *abfd, const aout_ext_reloc *reloc, void *raw);
XOL_API const xol_reloc_howto *aout_32_reloc_type_lookup(xol *abfd, xol_reloc_code code);
XOL_API const xol_reloc_howto *aout_32_reloc_name_lookup(xol *abfd, const char *name);
XOL_API void aout_32_swap_std_reloc_in(xol *abfd, const void *raw, xol_reloc *reloc,
                                       xol_symbol **symbols, uint64_t symbol_count);
XOL_API void aout_32_swap_ext_reloc_in(xol *abfd, const void *raw, xol_reloc *reloc,
                                       xol_symbol **symbols, uint64_t symbol_count);
XOL_API void aout_32_swap_std_reloc_out(xol *abfd, const xol_reloc *reloc, void *raw);
XOL_API void aout_32_swap_ext_reloc_out(xol *abfd, const xol_reloc *reloc, void *raw);
XOL_API bool aout_32_slurp_reloc_table(xol *abfd, xol_section *section, xol_symbol **symbols);
XOL_API int64_t aout_32_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                                           xol_symbol **symbols);
XOL_API int64_t aout_32_get_reloc_upper_bound(xol *abfd, xol_section *section);
XOL_API bool aout_32_squirt_out_relocs(xol *abfd, xol_section *section);

/* The entry of an a.out link hash table. */
struct aout_link_hash_entry {
  xol_link_hash_entry root;
  uint32_t written;     /* written to the output symbol table, or stripped */
  int32_t output_index; /* output symbol index; -1 unknown, -2 needed by a relocation */
};
typedef struct aout_link_hash_entry aout_link_hash_entry;

/* The a.out link hash table. */
struct aout_link_hash_table {
  xol_link_hash_table root;
};
typedef struct aout_link_hash_table aout_link_hash_table;

/* The i386 Linux table: the a.out table and the shared-library fix-ups. */
struct i386linux_fixup;
struct i386linux_link_hash_table {
  aout_link_hash_table root;
  xol *fixup_owner;
  uint64_t fixup_count;
  uint64_t builtin_separator;
  struct i386linux_fixup *fixup_list;
};
typedef struct i386linux_link_hash_table i386linux_link_hash_table;

XOL_API xol_hash_entry *aout_32_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                  const char *string);
XOL_API bool aout_32_link_hash_table_init(aout_link_hash_table *table, xol *abfd,
                                          xol_hash_newfunc_type newfunc, unsigned int entry_size);
XOL_API xol_link_hash_table *aout_32_link_hash_table_create(xol *abfd);
XOL_API bool aout_32_link_add_symbols(xol *abfd, xol_link_info *info);

/* The placement callback of a final link: the file positions of the text
   relocations, the data relocations and the symbols. */
typedef bool (*aout_final_link_callback)(xol *output, int64_t *text_reloc_offset,
                                         int64_t *data_reloc_offset, int64_t *symbol_offset);

XOL_API bool aout_32_final_link(xol *output, xol_link_info *info,
                                aout_final_link_callback callback);
XOL_API xol_hash_entry *aout_32_link_includes_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                      const char *string);
/* Sizes the i386 Linux fix-up section; called by the client after all
   inputs were added and before the final link. */
XOL_API bool xol_i386linux_size_dynamic_sections(xol *output, xol_link_info *info);

/* The i386 Linux target. */
XOL_API extern const xol_target i386linux_vec;

XOL_END_DECLS

#endif
