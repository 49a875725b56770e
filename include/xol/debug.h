/* Debugging information: the DWARF 2-4 line and function lookup behind the
   object readers' line-lookup operations, the table of debugging-section
   names those lookups take, separate debug files found through the
   ".gnu_debuglink" and ".gnu_debugaltlink" sections, and the relocated
   contents of a relocatable object's debugging sections. */
#ifndef XOL_DEBUG_H
#define XOL_DEBUG_H

#include <xol/common.h>

XOL_BEGIN_DECLS

/* One kind of DWARF section: its name and the name of its ".zdebug"
   compressed form. */
typedef struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
} dwarf_debug_section;

/* The rows of dwarf_debug_sections, in order. */
enum dwarf_debug_section_enum {
  debug_abbrev = 0,
  debug_aranges,
  debug_frame,
  debug_info,
  debug_info_alt,
  debug_line,
  debug_loc,
  debug_macinfo,
  debug_macro,
  debug_pubnames,
  debug_pubtypes,
  debug_ranges,
  debug_static_func,
  debug_static_vars,
  debug_str,
  debug_str_alt,
  debug_types,
  debug_sfnames,
  debug_srcinfo,
  debug_funcnames,
  debug_typenames,
  debug_varnames,
  debug_weaknames,
  debug_max
};

/* The standard table, ended by a row of two nulls. */
XOL_API extern const dwarf_debug_section dwarf_debug_sections[];

/* DWARF 2-4 lookups, for the object readers.  CACHE is the reader's
   per-descriptor slot; the answers point into the cache and stay valid
   until _xol_dwarf2_cleanup_debug_info. */
bool _xol_dwarf2_slurp_debug_info(xol *abfd, xol *debug_file,
                                  const dwarf_debug_section *section_names, xol_symbol **symbols,
                                  void **cache);
bool _xol_dwarf2_find_nearest_line(xol *abfd, const dwarf_debug_section *section_names,
                                   xol_section *section, xol_symbol **symbols, xol_vma offset,
                                   const char **file_name, const char **function_name,
                                   unsigned int *line, unsigned int *discriminator,
                                   unsigned int addr_size, void **cache);
bool _xol_dwarf2_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                           const char **file_name, unsigned int *line, unsigned int *discriminator,
                           unsigned int addr_size, void **cache);
bool _xol_dwarf2_find_inliner_info(xol *abfd, const char **file_name, const char **function_name,
                                   unsigned int *line, void **cache);
void _xol_dwarf2_cleanup_debug_info(xol *abfd, void **cache);

/* DWARF 1 (".debug" and ".line"): the unit's name, function and line of
   OFFSET in SECTION.  SLOT is the reader's cache. */
bool _xol_dwarf1_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                                   xol_vma offset, const char **file_name,
                                   const char **function_name, unsigned int *line, void **slot);

/* Stabs: the source file, function and line of OFFSET in SECTION from
   ".stab"/".stabstr".  False only on a read or allocation failure; *FOUND
   says whether an answer was produced.  SLOT is the reader's record. */
bool _xol_stab_section_find_nearest_line(xol *abfd, xol_symbol **symbols, xol_section *section,
                                         xol_vma offset, bool *found, const char **file_name,
                                         const char **function_name, unsigned int *line,
                                         void **slot);

/* Separate debug files.  The CRC-32 of ISO 3309, continuable from CRC (0
   for a new computation). */
XOL_API uint32_t xol_calc_qor_debuglink_crc32(uint32_t crc, const unsigned char *bytes,
                                              size_t length);
/* The debug file's base name (heap; the caller frees it) and its CRC. */
XOL_API char *xol_read_debuglink(xol *abfd, uint32_t *crc);
XOL_API char *xol_get_alt_debug_link_info(xol *abfd, uint32_t *value);
/* The path of the separate file found beside ABFD, in its ".debug"
   subdirectory or under GLOBAL_DIR (null: "."); heap, or null. */
XOL_API char *xol_follow_qor_debuglink(xol *abfd, const char *global_dir);
XOL_API char *xol_follow_qor_debugaltlink(xol *abfd, const char *global_dir);
XOL_API xol_section *xol_create_qor_debuglink_section(xol *abfd, const char *filename);
XOL_API bool xol_fill_in_qor_debuglink_section(xol *abfd, xol_section *section,
                                               const char *filename);
/* Writes the object-only section to a new temporary file; its heap path. */
XOL_API char *xol_extract_object_only_section(xol *abfd);

/* SECTION's contents with its relocations applied as for a link of the
   object onto itself, debugging sections at offset 0 of themselves.  Into
   BUFFER when not null, else a heap block the caller frees. */
XOL_API unsigned char *xol_simple_get_relocated_section_contents(xol *abfd, xol_section *section,
                                                                 unsigned char *buffer,
                                                                 xol_symbol **symbols);

XOL_END_DECLS

#endif
