/* Archives: the records of an archive opened for reading (its symbol map and
   long-name table) and the operations that read and write archives.

   An archive is "!<arch>\n" (or "!<thin>\n" for a thin archive, whose
   members stay in files of their own) followed by members, each behind a
   60-byte text header.  Optional leading members hold a symbol map ("/",
   "/SYM64/" or "__.SYMDEF") and a long-name table ("//" or
   "ARFILENAMES/").  The target vectors reach everything here through their
   archive slots; the front end walks members with
   xol_openr_next_archived_file and builds archives for writing with
   xol_set_archive_head and the next_member links. */
#ifndef XOL_ARCHIVE_H
#define XOL_ARCHIVE_H

#include <xol/common.h>

XOL_BEGIN_DECLS

struct htab;
struct stat;

/* One entry of an archive's symbol map. */
struct xol_archive_symbol {
  const char *name;      /* NUL-terminated, in the archive's memory */
  int64_t member_offset; /* file offset of the defining member's header */
};

/* The format data of an archive descriptor. */
struct xol_archive_data {
  int64_t first_member_offset; /* header of the first real member */
  struct htab *member_cache;   /* open members by header offset, or null */
  xol_archive_symbol *symbols; /* the symbol map, or null */
  uint64_t symbol_count;
  char *long_names; /* the long-name table, names NUL-terminated, or null */
  uint64_t long_names_size;
  int64_t map_timestamp;   /* date written into a BSD map header */
  int64_t map_date_offset; /* file offset of that date field */
};

/* One symbol of a map being written. */
typedef struct xol_armap_entry {
  char **name;          /* points to a pointer to the name's copy */
  xol *member;          /* the member that defines the symbol */
  uint32_t name_offset; /* offset of the name in the map's string area */
} xol_armap_entry;

/* Reading (slot fillers and front-end operations). */
XOL_API const xol_target *xol_generic_archive_p(xol *archive);
XOL_API bool _xol_generic_mkarchive(xol *descriptor);
XOL_API bool xol_slurp_armap(xol *archive);
XOL_API bool xol_elf64_archive_slurp_armap(xol *archive);
XOL_API bool xol_slurp_bsd_armap_f2(xol *archive);
XOL_API bool _xol_slurp_extended_name_table(xol *archive);
XOL_API void *_xol_generic_read_ar_hdr(xol *archive);
XOL_API void *_xol_generic_read_ar_hdr_mag(xol *archive, const char *mag);
XOL_API xol *xol_generic_openr_next_archived_file(xol *archive, xol *previous);
XOL_API xol *xol_openr_next_archived_file(xol *archive, xol *previous);
XOL_API xol *_xol_get_elt_at_filepos(xol *archive, int64_t filepos);
XOL_API xol *_xol_generic_get_elt_at_index(xol *archive, uint64_t index);
XOL_API int xol_generic_stat_arch_elt(xol *member, struct stat *buf);
XOL_API bool _xol_archive_close_and_cleanup(xol *descriptor);
XOL_API uint64_t xol_get_next_mapent(xol *archive, uint64_t previous, xol_archive_symbol **entry);
XOL_API bool xol_set_archive_head(xol *archive, xol *first_member);
XOL_API xol *_xol_create_empty_archive_element_shell(xol *archive);
XOL_API xol *_xol_look_for_xol_in_cache(xol *archive, int64_t filepos);
XOL_API bool _xol_add_xol_to_archive_cache(xol *archive, int64_t filepos, xol *member);
XOL_API const char *_xol_append_relative_path(xol *archive, const char *relative);

/* Writing. */
XOL_API bool _xol_write_archive_contents(xol *archive);
XOL_API bool _xol_compute_and_write_armap(xol *archive, unsigned int elength);
XOL_API bool _xol_construct_extended_name_table(xol *archive, bool trailing_slash, char **table,
                                                uint64_t *length);
XOL_API bool _xol_archive_coff_construct_extended_name_table(xol *archive, char **table,
                                                             uint64_t *length, const char **name);
XOL_API bool _xol_archive_bsd_construct_extended_name_table(xol *archive, char **table,
                                                            uint64_t *length, const char **name);
XOL_API bool _xol_archive_bsd44_construct_extended_name_table(xol *archive, char **table,
                                                              uint64_t *length, const char **name);
XOL_API void xol_bsd_truncate_arname(xol *archive, const char *path, char *header);
XOL_API void xol_dont_truncate_arname(xol *archive, const char *path, char *header);
XOL_API void xol_qor_truncate_arname(xol *archive, const char *path, char *header);
XOL_API bool _xol_generic_write_ar_hdr(xol *archive, xol *member);
XOL_API bool _xol_bsd44_write_ar_hdr(xol *archive, xol *member);
XOL_API bool bsd_write_armap(xol *archive, unsigned int elength, xol_armap_entry *map,
                             unsigned int count, int stridx);
XOL_API bool coff_write_armap(xol *archive, unsigned int elength, xol_armap_entry *map,
                              unsigned int count, int stridx);
XOL_API bool xol_elf64_archive_write_armap(xol *archive, unsigned int elength, xol_armap_entry *map,
                                           unsigned int count, int stridx);
XOL_API bool _xol_archive_bsd_update_armap_timestamp(xol *archive);
XOL_API void _xol_ar_spacepad(char *field, size_t width, const char *format, long value);
XOL_API bool _xol_ar_sizepad(char *field, size_t width, uint64_t size);

XOL_END_DECLS

#endif
