/* Sections.  A section is a named, contiguous piece of a file's contents
   with addresses, flags, relocations and a file position.  A descriptor
   keeps its sections in a list in creation order and in its section
   table, a string hash table keyed by name that allows several sections of
   one name.  Four standard sections ("*COM*", "*UND*", "*ABS*", "*IND*")
   are shared by all descriptors and compared by identity.

   Contents may be stored compressed: behind a 12-byte header ("ZLIB" and
   the big-endian uncompressed size) for ".zdebug" sections, or behind the
   ELF compression header (Elf32_Chdr / Elf64_Chdr, ELFCOMPRESS_ZLIB) for
   sections flagged SHF_COMPRESSED.  xol_get_full_section_contents
   decompresses either form. */
#ifndef XOL_SECTION_H
#define XOL_SECTION_H

#include <xol/common.h>

XOL_BEGIN_DECLS

#define SECF_ALLOC 0x1u
#define SECF_LOAD 0x2u
#define SECF_RELOCS 0x4u
#define SECF_READONLY 0x8u
#define SECF_CODE 0x10u
#define SECF_DATA 0x20u
#define SECF_BIT6 0x40u
#define SECF_CONSTRUCTOR 0x80u
#define SECF_HAS_CONTENTS 0x100u
#define SECF_BIT9 0x200u
#define SECF_THREAD_LOCAL 0x400u
#define SECF_IS_COMMON 0x1000u
#define SECF_DEBUGGING 0x2000u
#define SECF_IN_MEMORY 0x4000u
#define SECF_EXCLUDE 0x8000u
#define SECF_BIT16 0x10000u
#define SECF_LINK_ONCE 0x20000u
#define SECF_DUPLICATES 0xc0000u
#define SECF_LINK_DUPLICATES_DISCARD 0x0u
#define SECF_LINK_DUPLICATES_ONE_ONLY 0x40000u
#define SECF_LINK_DUPLICATES_SAME_SIZE 0x80000u
#define SECF_LINK_DUPLICATES_SAME_CONTENTS 0xc0000u
#define SECF_LINKER_CREATED 0x100000u
#define SECF_KEEP 0x200000u
#define SECF_SMALL_DATA 0x400000u
#define SECF_MERGE 0x800000u
#define SECF_STRINGS 0x1000000u
#define SECF_GROUP 0x2000000u
#define SECF_REVERSE_COPY 0x4000000u
#define SECF_COFF_SHARED_LIBRARY 0x4000000u
#define SECF_COFF_SHARED 0x8000000u
#define SECF_COFF_NOREAD 0x40000000u

typedef enum xol_section_info_kind {
  xol_section_info_kind_none = 0,
  xol_section_info_kind_stabs = 1,
  xol_section_info_kind_merge = 2,
  xol_section_info_kind_eh_frame = 3,
  xol_section_info_kind_just_symbols = 4
} xol_section_info_kind;

/* The state of a section's compressed contents (`compress_status`). */
enum {
  compress_status_none = 0,
  compress_status_in_memory = 1,
  compress_status_decompress_on_read = 2
};

struct xol_section {
  const char *name;
  int id;
  int index;
  xol_section *next;
  xol_section *prev;
  uint32_t flags;
  /* State bits. */
  unsigned int vma_set : 1;
  unsigned int linker_mark : 1;
  unsigned int has_input : 1;
  unsigned int gc_mark : 1;
  unsigned int compress_status : 2;
  unsigned int in_segment : 1;
  unsigned int info_kind : 3;
  unsigned int use_rela : 1;
  xol_vma vma;
  xol_vma lma;
  uint64_t size;
  uint64_t raw_size;
  uint64_t compressed_size;
  uint64_t output_offset;
  xol_section *output_section;
  unsigned int alignment_power;
  xol_reloc *relocs;
  xol_reloc **output_relocs;
  unsigned int reloc_count;
  int64_t file_offset;
  int64_t reloc_file_offset;
  int64_t lineno_file_offset;
  void *client_data;
  unsigned char *contents;
  void *linenos;
  unsigned int lineno_count;
  unsigned int entsize;
  xol_section *kept_section;
  int64_t moving_lineno_offset;
  int target_index;
  void *format_data;
  void *reloc_chain;
  xol *owner;
  xol_symbol *symbol;
  xol_symbol **symbol_slot;
  xol_link_order *link_order_head;
  xol_link_order *link_order_tail;
};

/* "*COM*", "*UND*", "*ABS*", "*IND*". */
XOL_API extern xol_section _xol_std_section[4];
#define xol_com_section_ptr (&_xol_std_section[0])
#define xol_und_section_ptr (&_xol_std_section[1])
#define xol_abs_section_ptr (&_xol_std_section[2])
#define xol_ind_section_ptr (&_xol_std_section[3])
#define xol_is_com_section(sec) (((sec)->flags & SECF_IS_COMMON) != 0)
#define xol_is_und_section(sec) ((sec) == xol_und_section_ptr)
#define xol_is_abs_section(sec) ((sec) == xol_abs_section_ptr)
#define xol_is_ind_section(sec) ((sec) == xol_ind_section_ptr)

/* The entry of a descriptor's section table: the hash-table head followed
   by the section. */
typedef struct xol_section_hash_entry xol_section_hash_entry;

/* Creation.  All refuse with xol_error_invalid_operation once output has
   started on the descriptor. */
XOL_API xol_section *xol_make_section_old_way(xol *abfd, const char *name);
XOL_API xol_section *xol_make_section_anyway_with_flags(xol *abfd, const char *name,
                                                        uint32_t flags);
XOL_API xol_section *xol_make_section_anyway(xol *abfd, const char *name);
XOL_API xol_section *xol_make_section_with_flags(xol *abfd, const char *name, uint32_t flags);
XOL_API xol_section *xol_make_section(xol *abfd, const char *name);
XOL_API bool _xol_generic_new_section_hook(xol *abfd, xol_section *section);

/* Lookup and naming. */
XOL_API xol_section *xol_get_section_by_name(xol *abfd, const char *name);
XOL_API xol_section *xol_get_next_section_by_name(xol_section *section);
XOL_API xol_section *xol_get_linker_section(xol *abfd, const char *name);
XOL_API xol_section *xol_get_section_by_name_if(xol *abfd, const char *name,
                                                bool (*predicate)(xol *, xol_section *, void *),
                                                void *data);
/* TEMPLATE followed by ".N" for the first free N from *COUNT (or 1), in a
   heap string the caller frees; *COUNT becomes N + 1. */
XOL_API char *xol_get_unique_section_name(xol *abfd, const char *templat, int *count);
XOL_API void xol_rename_section(xol *abfd, xol_section *section, const char *newname);
XOL_API void xol_section_list_clear(xol *abfd);

/* Walking. */
XOL_API void xol_map_over_sections(xol *abfd, void (*operation)(xol *, xol_section *, void *),
                                   void *data);
XOL_API xol_section *xol_sections_find_if(xol *abfd,
                                          bool (*predicate)(xol *, xol_section *, void *),
                                          void *data);

/* Setting. */
XOL_API bool xol_set_section_flags(xol *abfd, xol_section *section, uint32_t flags);
XOL_API bool xol_set_section_size(xol *abfd, xol_section *section, uint64_t size);

/* Contents. */
XOL_API bool xol_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                                      uint64_t count);
XOL_API bool xol_set_section_contents(xol *abfd, xol_section *section, const void *data,
                                      int64_t offset, uint64_t count);
XOL_API bool xol_malloc_and_get_section(xol *abfd, xol_section *section, unsigned char **buffer);
XOL_API bool _xol_generic_get_section_contents(xol *abfd, xol_section *section, void *buffer,
                                               int64_t offset, uint64_t count);
XOL_API bool _xol_generic_get_section_contents_in_window(xol *abfd, xol_section *section,
                                                         void *window, int64_t offset,
                                                         uint64_t count);
XOL_API bool _xol_generic_set_section_contents(xol *abfd, xol_section *section, const void *data,
                                               int64_t offset, uint64_t count);
XOL_API bool xol_generic_is_group_section(xol *abfd, const xol_section *section);
XOL_API bool xol_generic_discard_group(xol *abfd, xol_section *section);

/* Compressed contents. */
XOL_API bool xol_is_section_compressed(xol *abfd, xol_section *section);
XOL_API bool xol_init_section_decompress_status(xol *abfd, xol_section *section);
XOL_API bool xol_init_section_compress_status(xol *abfd, xol_section *section);
XOL_API bool xol_compress_section_contents(xol *abfd, xol_section *section, unsigned char *buffer,
                                           uint64_t size);
/* The whole contents, uncompressed.  *BUFFER is used when not null (it
   must hold the section's size); otherwise a heap buffer is allocated and
   handed to the caller. */
XOL_API bool xol_get_full_section_contents(xol *abfd, xol_section *section, unsigned char **buffer);
XOL_API void xol_cache_section_contents(xol_section *section, void *contents);

XOL_END_DECLS

#endif
