/* Target vectors, target selection and format recognition.

   A target is one file format on one machine family, described by a
   constant xol_target: a few constants followed by a fixed table of
   operations.  Every descriptor points to one target and every
   format-specific action of the library is a call through one of its
   slots.  Formats fill the slots they implement with their own functions
   and the others with the generic fillers and stubs declared here.

   Recognition probes a file with the check_format slots of the targets of
   the search list xol_target_vector and keeps the best match: lower
   match_priority wins, the default target wins at once, archives whose
   members belong to another target count as weak matches, and several
   equally good matches are an ambiguity reported with their names. */
#ifndef XOL_TARGET_H
#define XOL_TARGET_H

#include <stdio.h>

#include <xol/arch.h>
#include <xol/common.h>
#include <xol/descriptor.h>
#include <xol/reloc-codes.h>
#include <xol/symbol.h>

/* Gives format-neutral code one way to reach format-specific behaviour: a wrapper takes a
   descriptor, picks up its xol_target and calls the matching slot. The target is chosen first,
   either by name through xol_find_target or by probing the search list through xol_check_format.
   Reading, symbol, relocation and link wrappers then all run through that one table. Targets are
   shared constants, so per-file state lives in the descriptor and the slots receive it as an
   argument. The default-target selection and the ELF page sizes are the process-wide settings
   here, and changing them affects later users of the same targets. */
XOL_BEGIN_DECLS

struct stat;
/* These tags are declared at file scope because, in C, a struct first named inside a parameter
   list is a separate type local to that list, and slot and function pointers would then fail to
   match. */
struct xol_armap_entry;
struct xol_flag_info;

/* The values are explicit and have gaps (3, 4, 6 to 8), so a table indexed by flavour needs 13
   entries with holes. Zero covers formats with no family of their own; the raw binary target uses
   it. */
typedef enum xol_flavour {
  xol_flavour_unknown = 0,
  xol_flavour_aout = 1,
  xol_flavour_coff = 2,
  xol_flavour_elf = 5,
  xol_flavour_tekhex = 9,
  xol_flavour_srec = 10,
  xol_flavour_verilog = 11,
  xol_flavour_ihex = 12
} xol_flavour;

/* Big is zero, so a zero-filled target reads as big-endian, not as unknown. Test against the names
   and not for truth. */
typedef enum xol_endian {
  xol_endian_big = 0,
  xol_endian_little = 1,
  xol_endian_unknown = 2
} xol_endian;

/* A format normally starts from a filled template, overrides the slots it implements and stores
   the result as a constant. The binary target does this in a constexpr function, so its vector is
   ready before any dynamic initialisation runs. A new slot must be filled in every template, since
   a slot left null would crash the call that goes through it. */
struct xol_target {
  const char *name;
  xol_flavour flavour;
  xol_endian byte_order;
  /* Kept apart from byte_order because headers and section data may be stored in different orders.
     Code must pick the accessor group that matches what it reads: the plain one for contents, the
     header_ one for file structures. */
  xol_endian header_byte_order;
  /* The flags a file and a section of this format may carry. The binary target, for instance,
     lists only FILEF_EXECUTABLE for the file. */
  uint32_t object_flags;
  uint32_t section_flags;
  unsigned char symbol_leading_char;
  unsigned char ar_pad_char;
  /* A single byte, so the limit on a name in an archive header cannot exceed 255. */
  unsigned char ar_max_namelen;
  /* Zero is the strongest match and 255 the weakest this type can hold. The binary target takes
     255, so any more specific format that also matches is preferred to it. */
  unsigned char match_priority;

  /* Data byte order. */
  uint64_t (*get64)(const void *);
  /* The accessors receive no length, so the caller must first check that the whole field lies
     inside its buffer. The signed forms matter for fields narrower than the result: a 32-bit field
     of all ones is 4294967295 through get32 but -1 through get_signed_32. */
  int64_t (*get_signed_64)(const void *);
  /* The value comes first and the destination second, the reverse of memcpy. All the put slots
     take a 64-bit value even for narrow fields, so a caller must check the range itself if lost
     high bits matter. */
  void (*put64)(uint64_t, void *);
  uint64_t (*get32)(const void *);
  int64_t (*get_signed_32)(const void *);
  void (*put32)(uint64_t, void *);
  uint64_t (*get16)(const void *);
  int64_t (*get_signed_16)(const void *);
  void (*put16)(uint64_t, void *);
  /* Header byte order. */
  uint64_t (*header_get64)(const void *);
  /* Same contracts as the data group above, applied to fields of the file's own headers and
     tables. Swapping the groups goes unnoticed on targets where both orders agree and shows only
     where they differ. */
  int64_t (*header_get_signed_64)(const void *);
  void (*header_put64)(uint64_t, void *);
  uint64_t (*header_get32)(const void *);
  int64_t (*header_get_signed_32)(const void *);
  void (*header_put32)(uint64_t, void *);
  uint64_t (*header_get16)(const void *);
  int64_t (*header_get_signed_16)(const void *);
  void (*header_put16)(uint64_t, void *);

  /* Indexed by xol_format. */
  const xol_target *(*check_format[xol_format_end])(xol *);
  /* Prepares a descriptor for writing in the given format. A format the target cannot produce gets
     a failing stub: binary accepts objects here but has xol_false in its archive entry. The index
     must be below xol_format_end, which is the array's bound and not a format. */
  bool (*set_format[xol_format_end])(xol *);
  /* Finishes the output file. A target whose set_section_contents has already written everything
     can use xol_true, as binary does; one with headers or tables has to emit them here. */
  bool (*write_contents[xol_format_end])(xol *);

  /* Generic. */
  bool (*close_and_cleanup)(xol *);
  bool (*free_cached_info)(xol *);
  bool (*new_section_hook)(xol *, xol_section *);
  /* The offset is relative to the section, and the result is false unless all COUNT bytes arrive.
     Binary can seek straight to OFFSET because its single section starts at file position 0; a
     format with headers must add the section's file_offset. */
  bool (*get_section_contents)(xol *, xol_section *, void *buffer, int64_t offset, uint64_t count);
  bool (*get_section_contents_in_window)(xol *, xol_section *, void *window, int64_t offset,
                                         uint64_t count);

  /* Private data copying. */
  bool (*copy_private_xol_data)(xol *input, xol *output);
  bool (*reserved_private_hook_a)(xol *);
  bool (*init_private_section_data)(xol *input, xol_section *input_section, xol *output,
                                    xol_section *output_section, xol_link_info *info);
  bool (*copy_private_section_data)(xol *input, xol_section *input_section, xol *output,
                                    xol_section *output_section);
  bool (*copy_private_symbol_data)(xol *input, xol_symbol *input_symbol, xol *output,
                                   xol_symbol *output_symbol);
  bool (*copy_private_header_data)(xol *input, xol *output);
  bool (*reserved_private_hook_b)(xol *);
  bool (*print_private_xol_data)(xol *, FILE *stream);

  /* Core files. */
  const char *(*core_file_failing_command)(xol *);
  int (*core_file_failing_signal)(xol *);
  bool (*core_file_matches_executable_p)(xol *core, xol *executable);
  int (*core_file_pid)(xol *);

  /* Archives. */
  bool (*slurp_armap)(xol *);
  bool (*slurp_extended_name_table)(xol *);
  bool (*construct_extended_name_table)(xol *, char **table, uint64_t *size,
                                        const char **table_name);
  void (*truncate_arname)(xol *, const char *path, char *header);
  bool (*write_armap)(xol *, unsigned int elength, struct xol_armap_entry *map,
                      unsigned int map_count, int stridx);
  void *(*read_ar_hdr)(xol *);
  bool (*write_ar_hdr)(xol *archive, xol *member);
  xol *(*openr_next_archived_file)(xol *archive, xol *previous);
  xol *(*get_elt_at_index)(xol *archive, uint64_t index);
  int (*stat_arch_elt)(xol *member, struct stat *buf);
  bool (*update_armap_timestamp)(xol *);

  /* Symbols. */
  int64_t (*get_symtab_upper_bound)(xol *);
  /* Call get_symtab_upper_bound first and allocate that many bytes, not that many entries. Binary
     has 3 symbols and reports 4 pointers, 32 bytes with 8-byte pointers, because the slot also
     stores a null terminator. The return value is the count without the terminator, here 3, or -1
     on failure, so test the sign before using it as a length. */
  int64_t (*canonicalize_symtab)(xol *, xol_symbol **symbols);
  /* Symbols handed to a format's other slots should come from here. A format may place xol_symbol
     at the start of a larger record, and a bare xol_symbol would be too short when the format
     reads its own fields. */
  xol_symbol *(*make_empty_symbol)(xol *);
  void (*print_symbol)(xol *, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how);
  void (*get_symbol_info)(xol *, xol_symbol *symbol, xol_symbol_summary *summary);
  bool (*is_local_label_name)(xol *, const char *name);
  bool (*reserved_symbol_test)(xol *);
  void *(*get_lineno)(xol *, xol_symbol *symbol);
  bool (*find_nearest_line)(xol *, xol_section *section, xol_symbol **symbols, xol_vma offset,
                            const char **file_name, const char **function_name, unsigned int *line);
  bool (*find_nearest_line_discriminator)(xol *, xol_section *section, xol_symbol **symbols,
                                          xol_vma offset, const char **file_name,
                                          const char **function_name, unsigned int *line,
                                          unsigned int *discriminator);
  /* Starts from a symbol, where the nearest-line slots start from a section and an offset in it. */
  bool (*find_line)(xol *, xol_symbol **symbols, xol_symbol *symbol, const char **file_name,
                    unsigned int *line);
  /* Takes no section or offset, so the answer depends on what an earlier line lookup left in the
     descriptor. Call it right after find_nearest_line for the address of interest, before another
     lookup replaces that state. */
  bool (*find_inliner_info)(xol *, const char **file_name, const char **function_name,
                            unsigned int *line);
  xol_symbol *(*make_debug_symbol)(xol *, void *data, unsigned long size);
  /* The elements are opaque: step through the array by *ELEMENT_SIZE bytes and turn each one into
     a symbol with minisymbol_to_symbol of the same target and the same DYNAMIC value. Casting the
     array to symbol pointers would tie the caller to one format's layout. */
  int64_t (*read_minisymbols)(xol *, bool dynamic, void **minisymbols, unsigned int *element_size);
  xol_symbol *(*minisymbol_to_symbol)(xol *, bool dynamic, const void *minisymbol,
                                      xol_symbol *scratch);

  /* Relocations. */
  int64_t (*get_reloc_upper_bound)(xol *, xol_section *section);
  /* Follows the two-step protocol of the symbol table: size the array with get_reloc_upper_bound,
     then fill it. SYMBOLS should be the canonical table of the same file, so that relocations can
     refer to its entries. */
  int64_t (*canonicalize_reloc)(xol *, xol_section *section, xol_reloc **relocs,
                                xol_symbol **symbols);
  const xol_reloc_howto *(*reloc_type_lookup)(xol *, xol_reloc_code code);
  const xol_reloc_howto *(*reloc_name_lookup)(xol *, const char *name);

  /* Writing. */
  bool (*set_arch_mach)(xol *, xol_architecture arch, uint64_t machine);
  /* May fix the layout on its first use, so section sizes and load addresses must be final before
     any contents are written. Binary computes all file offsets on the first call with a nonzero
     COUNT: loaded sections at 0x1000 and 0x1200 go to offsets 0 and 0x200. Changing an address
     afterwards would not move the section. A call with COUNT 0 succeeds without triggering the
     layout. */
  bool (*set_section_contents)(xol *, xol_section *section, const void *data, int64_t offset,
                               uint64_t count);

  /* Linking. */
  int (*sizeof_headers)(xol *, xol_link_info *info);
  unsigned char *(*get_relocated_section_contents)(xol *, xol_link_info *info,
                                                   xol_link_order *link_order, unsigned char *data,
                                                   bool relocatable, xol_symbol **symbols);
  /* The return value tells success or failure; whether another pass is wanted comes back
     separately in *AGAIN. A caller has to look at both. */
  bool (*relax_section)(xol *, xol_section *section, xol_link_info *info, bool *again);
  xol_link_hash_table *(*link_hash_table_create)(xol *);
  /* Receives only the table, so it must be the counterpart of the link_hash_table_create that made
     it; another target's function may expect a different layout. */
  void (*link_hash_table_free)(xol_link_hash_table *table);
  bool (*link_add_symbols)(xol *, xol_link_info *info);
  /* Unlike its neighbours this slot gets no descriptor, only the section and the link information.
     lookup_section_flags below is the same. */
  void (*link_just_syms)(xol_section *section, xol_link_info *info);
  void (*copy_link_hash_symbol_type)(xol *, xol_link_hash_entry *destination,
                                     xol_link_hash_entry *source);
  bool (*final_link)(xol *, xol_link_info *info);
  bool (*link_split_section)(xol *, xol_section *section);
  bool (*gc_sections)(xol *, xol_link_info *info);
  bool (*lookup_section_flags)(xol_link_info *info, struct xol_flag_info *flag_info,
                               xol_section *section);
  bool (*merge_sections)(xol *, xol_link_info *info);
  bool (*is_group_section)(xol *, const xol_section *section);
  bool (*discard_group)(xol *, xol_section *section);
  bool (*section_already_linked)(xol *, xol_section *section, xol_link_info *info);
  bool (*define_common_symbol)(xol *, xol_link_info *info, xol_link_hash_entry *entry);

  /* Dynamic linking. */
  int64_t (*get_dynamic_symtab_upper_bound)(xol *);
  int64_t (*canonicalize_dynamic_symtab)(xol *, xol_symbol **symbols);
  /* The counts are signed like the results of the canonicalize slots, so a caller must deal with a
     -1 from those before passing it on. */
  int64_t (*get_synthetic_symtab)(xol *, int64_t symbol_count, xol_symbol **symbols,
                                  int64_t dynamic_count, xol_symbol **dynamic_symbols,
                                  xol_symbol **result);
  int64_t (*get_dynamic_reloc_upper_bound)(xol *);
  int64_t (*canonicalize_dynamic_reloc)(xol *, xol_reloc **relocs, xol_symbol **dynamic_symbols);

  /* Links the two byte orders of one machine family. The page-size setters follow this chain, so
     that both variants keep the same setting. */
  const xol_target *opposite_endian_target;
  /* Untyped because its layout belongs to the format: check the flavour before casting it.
     Although the pointer is to const, the page-size setters change ELF records reached through it,
     so values read from there should not be cached across a setter call. */
  const void *backend_record;
};

/* Generic stubs. */
XOL_API bool xol_false(xol *abfd);
/* Fits directly only slots that take a single descriptor, such as write_contents. A slot with more
   parameters needs a stub of its exact type, since calling a function through a mismatched pointer
   type is undefined; binary's print_symbol uses a template stub generated from the slot's own
   type. */
XOL_API bool xol_true(xol *abfd);
XOL_API void *xol_nullvoidptr(xol *abfd);
/* The zero stubs differ in return type alone, so that each can fill a slot of the same type
   without a cast. */
XOL_API int xol_0(xol *abfd);
XOL_API unsigned int xol_0u(xol *abfd);
XOL_API long xol_0l(xol *abfd);
XOL_API long _xol_n1(xol *abfd);
XOL_API void xol_void(xol *abfd);
XOL_API int64_t _xol_norelocs_get_reloc_upper_bound(xol *abfd, xol_section *section);
XOL_API int64_t _xol_norelocs_canonicalize_reloc(xol *abfd, xol_section *section,
                                                 xol_reloc **relocs, xol_symbol **symbols);
/* These four match the core-file slots one for one, for targets that do not read core files. */
XOL_API const char *_xol_nocore_core_file_failing_command(xol *abfd);
XOL_API int _xol_nocore_core_file_failing_signal(xol *abfd);
XOL_API bool _xol_nocore_core_file_matches_executable_p(xol *core, xol *executable);
XOL_API int _xol_nocore_core_file_pid(xol *abfd);
/* Has the signature of a check_format entry, so it can stand in for a format that the target does
   not recognise. */
XOL_API const xol_target *_xol_dummy_target(xol *abfd);
XOL_API bool _xol_generic_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                                    const char **file_name, unsigned int *line);
XOL_API bool _xol_generic_find_nearest_line_discriminator(
    xol *abfd, xol_section *section, xol_symbol **symbols, xol_vma offset, const char **file_name,
    const char **function_name, unsigned int *line, unsigned int *discriminator);
XOL_API bool _xol_generic_init_private_section_data(xol *input, xol_section *input_section,
                                                    xol *output, xol_section *output_section,
                                                    xol_link_info *info);
/* Matches the core_file_matches_executable_p slot, so a core format can install it in place of a
   test of its own. */
XOL_API bool generic_core_file_matches_executable_p(xol *core, xol *executable);

/* Dispatching operations: each calls the slot of the descriptor's
   target. */
XOL_API bool xol_copy_private_xol_data(xol *input, xol *output);
XOL_API bool xol_init_private_section_data(xol *input, xol_section *input_section, xol *output,
                                           xol_section *output_section, xol_link_info *info);
XOL_API bool xol_copy_private_section_data(xol *input, xol_section *input_section, xol *output,
                                           xol_section *output_section);
XOL_API bool xol_copy_private_symbol_data(xol *input, xol_symbol *input_symbol, xol *output,
                                          xol_symbol *output_symbol);
XOL_API bool xol_copy_private_header_data(xol *input, xol *output);
XOL_API bool xol_print_private_xol_data(xol *abfd, FILE *stream);
XOL_API const char *xol_core_file_failing_command(xol *abfd);
XOL_API int xol_core_file_failing_signal(xol *abfd);
XOL_API bool core_file_matches_executable_p(xol *core, xol *executable);
XOL_API int xol_core_file_pid(xol *abfd);
XOL_API xol *xol_openr_next_archived_file(xol *archive, xol *previous);
XOL_API int xol_stat_arch_elt(xol *member, struct stat *buf);
XOL_API int64_t xol_get_symtab_upper_bound(xol *abfd);
XOL_API int64_t xol_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
XOL_API xol_symbol *xol_make_empty_symbol(xol *abfd);
XOL_API void xol_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol,
                              xol_print_symbol_kind how);
XOL_API void xol_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
XOL_API bool xol_is_local_label_name(xol *abfd, const char *name);
XOL_API void *xol_get_lineno(xol *abfd, xol_symbol *symbol);
XOL_API bool xol_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                                   xol_vma offset, const char **file_name,
                                   const char **function_name, unsigned int *line);
XOL_API bool xol_find_nearest_line_discriminator(xol *abfd, xol_section *section,
                                                 xol_symbol **symbols, xol_vma offset,
                                                 const char **file_name, const char **function_name,
                                                 unsigned int *line, unsigned int *discriminator);
XOL_API bool xol_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                           const char **file_name, unsigned int *line);
XOL_API bool xol_find_inliner_info(xol *abfd, const char **file_name, const char **function_name,
                                   unsigned int *line);
XOL_API xol_symbol *xol_make_debug_symbol(xol *abfd, void *data, unsigned long size);
XOL_API int64_t xol_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                                     unsigned int *element_size);
XOL_API xol_symbol *xol_minisymbol_to_symbol(xol *abfd, bool dynamic, const void *minisymbol,
                                             xol_symbol *scratch);
/* Only for objects; otherwise xol_error_invalid_operation and -1. */
XOL_API int64_t xol_get_reloc_upper_bound(xol *abfd, xol_section *section);
XOL_API int64_t xol_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                                       xol_symbol **symbols);
XOL_API bool xol_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
XOL_API int xol_sizeof_headers(xol *abfd, xol_link_info *info);
/* Calls the target of the link order's input section when it has an
   owner, else ABFD's; ABFD is passed as the first argument either way. */
XOL_API unsigned char *xol_get_relocated_section_contents(xol *abfd, xol_link_info *info,
                                                          xol_link_order *link_order,
                                                          unsigned char *data, bool relocatable,
                                                          xol_symbol **symbols);
XOL_API bool xol_relax_section(xol *abfd, xol_section *section, xol_link_info *info, bool *again);
XOL_API xol_link_hash_table *xol_link_hash_table_create(xol *abfd);
/* ABFD serves to find the slot, which itself takes only the table. Pass a descriptor of the target
   that created the table, or the wrong function will release it. */
XOL_API void xol_link_hash_table_free(xol *abfd, xol_link_hash_table *table);
XOL_API bool xol_link_add_symbols(xol *abfd, xol_link_info *info);
/* ABFD selects the target and is not passed on, since the slot takes only the section and INFO. */
XOL_API void xol_link_just_syms(xol *abfd, xol_section *section, xol_link_info *info);
XOL_API void xol_copy_link_hash_symbol_type(xol *abfd, xol_link_hash_entry *destination,
                                            xol_link_hash_entry *source);
XOL_API bool xol_final_link(xol *abfd, xol_link_info *info);
XOL_API bool xol_link_split_section(xol *abfd, xol_section *section);
XOL_API bool xol_gc_sections(xol *abfd, xol_link_info *info);
XOL_API bool xol_lookup_section_flags(xol *abfd, xol_link_info *info,
                                      struct xol_flag_info *flag_info, xol_section *section);
XOL_API bool xol_merge_sections(xol *abfd, xol_link_info *info);
XOL_API bool xol_is_group_section(xol *abfd, const xol_section *section);
XOL_API bool xol_discard_group(xol *abfd, xol_section *section);
XOL_API bool xol_section_already_linked(xol *abfd, xol_section *section, xol_link_info *info);
XOL_API bool xol_define_common_symbol(xol *abfd, xol_link_info *info, xol_link_hash_entry *entry);
XOL_API int64_t xol_get_dynamic_symtab_upper_bound(xol *abfd);
XOL_API int64_t xol_canonicalize_dynamic_symtab(xol *abfd, xol_symbol **symbols);
XOL_API int64_t xol_get_synthetic_symtab(xol *abfd, int64_t symbol_count, xol_symbol **symbols,
                                         int64_t dynamic_count, xol_symbol **dynamic_symbols,
                                         xol_symbol **result);
XOL_API int64_t xol_get_dynamic_reloc_upper_bound(xol *abfd);
XOL_API int64_t xol_canonicalize_dynamic_reloc(xol *abfd, xol_reloc **relocs,
                                               xol_symbol **dynamic_symbols);

/* The search list (null-terminated), its size with the terminator, the
   default target and the list of targets that win an ambiguity among
   themselves. */
XOL_API extern const xol_target *const *xol_target_vector;
/* Counts the terminator, so a list of 19 targets gives 20. Loops over the targets must stop at the
   null pointer or one short of this number. */
XOL_API extern const size_t _xol_target_vector_entries;
/* The pointers here are not const, unlike those of the search list, so the default can be replaced
   at run time while the targets themselves stay read-only. */
XOL_API extern const xol_target *xol_default_vector[2];
XOL_API extern const xol_target *const *xol_associated_vector;

/* The vectors of the search list. */
XOL_API extern const xol_target xol_elf64_x86_64_vec;
XOL_API extern const xol_target xol_elf32_i386_vec;
XOL_API extern const xol_target xol_elf32_x86_64_vec;
XOL_API extern const xol_target i386linux_vec;
XOL_API extern const xol_target i386pei_vec;
XOL_API extern const xol_target x86_64pei_vec;
XOL_API extern const xol_target xol_elf64_l1om_vec;
XOL_API extern const xol_target xol_elf64_k1om_vec;
XOL_API extern const xol_target xol_elf64_little_generic_vec;
XOL_API extern const xol_target xol_elf64_big_generic_vec;
XOL_API extern const xol_target xol_elf32_little_generic_vec;
XOL_API extern const xol_target xol_elf32_big_generic_vec;
XOL_API extern const xol_target plugin_vec;
XOL_API extern const xol_target srec_vec;
XOL_API extern const xol_target symbolsrec_vec;
XOL_API extern const xol_target verilog_vec;
XOL_API extern const xol_target tekhex_vec;
/* Its probe fails with xol_error_wrong_format when the descriptor's target was defaulted, so its
   place in the list does not make every unknown file match. When named explicitly it accepts any
   file whose size can be read, even an empty one. */
XOL_API extern const xol_target binary_vec;
XOL_API extern const xol_target ihex_vec;

/* The x86 ELF variants that stand in no list: a client names them. */
XOL_API extern const xol_target xol_elf64_x86_64_freebsd_vec;
XOL_API extern const xol_target xol_elf64_x86_64_sol2_vec;
XOL_API extern const xol_target xol_elf64_x86_64_nacl_vec;
XOL_API extern const xol_target xol_elf32_x86_64_nacl_vec;
XOL_API extern const xol_target xol_elf64_l1om_freebsd_vec;
XOL_API extern const xol_target xol_elf64_k1om_freebsd_vec;
XOL_API extern const xol_target xol_elf32_i386_freebsd_vec;
XOL_API extern const xol_target xol_elf32_i386_sol2_vec;
XOL_API extern const xol_target xol_elf32_i386_nacl_vec;
XOL_API extern const xol_target xol_elf32_i386_vxworks_vec;

/* Target selection.  A null NAME stands for $QORTARGET; null or
   "default" selects the default target. */
XOL_API const xol_target *xol_find_target(const char *name, xol *abfd);
/* Changes state shared by the whole process, so set it before opening files that rely on the
   default. */
XOL_API bool xol_set_default_target(const char *name);
XOL_API const xol_target *xol_get_target_info(const char *name, xol *abfd, bool *is_bigendian,
                                              int *underscoring, const char **default_arch);
/* The names of the search list in a null-terminated heap array the
   caller frees. */
XOL_API const char **xol_target_list(void);
/* DATA is handed to the callback as given, which lets a search carry its criteria without global
   variables. */
XOL_API const xol_target *xol_search_for_target(int (*search_func)(const xol_target *, void *),
                                                void *data);

/* Recognition.  On ambiguity *MATCHING (when given) receives a
   null-terminated heap array of the candidate names, which the caller
   frees. */
XOL_API bool xol_check_format(xol *abfd, xol_format format);
/* A caller that passes MATCHING must free only an array it really received, so set the pointer to
   null beforehand. */
XOL_API bool xol_check_format_matches(xol *abfd, xol_format format, char ***matching);
/* The writing counterpart of recognition: the format is declared, not detected, and the target's
   set_format entry can refuse it. */
XOL_API bool xol_set_format(xol *abfd, xol_format format);
XOL_API const char *xol_format_string(xol_format format);
XOL_API void xol_init(void);

/* The ELF page sizes of the target NAME (null: the default); setting
   changes the back-end records along the opposite-endian chain. */
XOL_API uint64_t xol_emul_get_maxpagesize(const char *name);
XOL_API uint64_t xol_emul_get_commonpagesize(const char *name);
/* The change reaches shared back-end records and so applies to every descriptor using that target
   or its opposite-endian partner, including ones already open. Set page sizes before any layout
   that depends on them. */
XOL_API void xol_emul_set_maxpagesize(const char *name, uint64_t size);
XOL_API void xol_emul_set_commonpagesize(const char *name, uint64_t size);

XOL_END_DECLS

#endif
