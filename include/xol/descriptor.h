/* The descriptor: one open file, archive, archive member or image built in
   memory, with the operations that open and close it, allocate its memory
   and move its bytes.

   Every byte of a descriptor goes through its I/O vector (xol_iovec), an
   eight-operation table chosen when it is opened: the cache vector for host
   files (a ring of at most ten open host files, the least recently used
   closed when more are needed and reopened transparently later), the
   memory vector for descriptors that live in memory, and the vector that
   forwards to client callbacks (xol_openr_iovec).  The front end
   (xol_bread, xol_seek, xol_tell, ...) keeps each descriptor's position
   relative to its own first byte: an archive member's position is relative
   to the member, and the front end adds the origins of the member and of
   its enclosing archives when it talks to the vector.

   Descriptors keep the caller's file-name pointer without copying it. */
#ifndef XOL_DESCRIPTOR_H
#define XOL_DESCRIPTOR_H

#include <stdio.h>

#include <xol/common.h>
#include <xol/error.h>
#include <xol/hash.h>

XOL_BEGIN_DECLS

struct stat;
struct objalloc;

/* How a descriptor was opened. */
enum xol_direction {
  xol_direction_none = 0,
  xol_direction_read = 1,
  xol_direction_write = 2,
  xol_direction_both = 3
};
typedef enum xol_direction xol_direction;

/* What a descriptor holds. */
enum xol_format {
  xol_format_unknown = 0,
  xol_format_object = 1,
  xol_format_archive = 2,
  xol_format_core = 3,
  xol_format_end = 4 /* number of formats; never stored */
};
typedef enum xol_format xol_format;

/* Link-time-optimisation content of an object. */
enum xol_lto_kind {
  xol_lto_kind_unset = 0,
  xol_lto_kind_plain = 1,
  xol_lto_kind_lto = 2,
  xol_lto_kind_object_only = 3
};
typedef enum xol_lto_kind xol_lto_kind;

/* The file flags (xol.flags). */
#define FILEF_HAS_RELOCS 0x1u
#define FILEF_EXECUTABLE 0x2u
#define FILEF_HAS_LINENOS 0x4u
#define FILEF_HAS_DEBUG 0x8u
#define FILEF_HAS_SYMBOLS 0x10u
#define FILEF_HAS_LOCALS 0x20u
#define FILEF_DYNAMIC 0x40u
#define FILEF_TEXT_READONLY 0x80u
#define FILEF_DEMAND_PAGED 0x100u
#define FILEF_TRADITIONAL_FORMAT 0x400u
#define FILEF_IN_MEMORY 0x800u
#define FILEF_LINKER_MADE 0x2000u
#define FILEF_DETERMINISTIC 0x4000u
#define FILEF_COMPRESS_DEBUG 0x8000u
#define FILEF_DECOMPRESS_DEBUG 0x10000u
#define FILEF_PLUGIN 0x20000u
/* The bits recognition keeps between attempts. */
#define FILEF_FLAGS_SAVED \
  (FILEF_IN_MEMORY | FILEF_COMPRESS_DEBUG | FILEF_DECOMPRESS_DEBUG | FILEF_PLUGIN)

/* The I/O vector.  Positions are file positions (origins included). */
struct xol_iovec {
  /* Reads up to COUNT bytes; bytes read or -1. */
  int64_t (*bread)(xol *abfd, void *buffer, int64_t count);
  /* Writes COUNT bytes; bytes written or -1. */
  int64_t (*bwrite)(xol *abfd, const void *buffer, int64_t count);
  int64_t (*btell)(xol *abfd);
  /* WHENCE is SEEK_SET or SEEK_CUR; 0 on success. */
  int (*bseek)(xol *abfd, int64_t offset, int whence);
  int (*bclose)(xol *abfd);
  int (*bflush)(xol *abfd);
  /* 0 on success, negative on failure. */
  int (*bstat)(xol *abfd, struct stat *sb);
  /* The address of the first requested byte, or (void *) -1. */
  void *(*bmmap)(xol *abfd, void *addr, uint64_t len, int prot, int flags, int64_t offset,
                 void **map_addr, uint64_t *map_len);
};

/* The descriptor. */
struct xol {
  uint32_t id;                  /* unique in the process */
  const char *filename;         /* the caller's storage */
  const xol_target *target;     /* the target vector */
  void *stream;                 /* what the I/O vector works on */
  const xol_iovec *iovec;       /* null for xol_create */
  xol *cache_prev, *cache_next; /* links in the ring of open host files */
  int64_t position;             /* relative to this descriptor's first byte */
  int64_t mtime;                /* valid when mtime_set */
  xol_format format;
  xol_direction direction;
  uint32_t flags;               /* FILEF_ bits */
  uint64_t origin;              /* position of the first byte in the holding file */
  uint64_t entry_offset;        /* archive member: position behind its header */
  xol_hash_table section_table; /* sections by name */
  xol_section *sections;        /* the section list, in creation order */
  xol_section *last_section;
  xol_section *object_only_section;
  uint32_t section_count;
  xol_vma start_address;
  uint32_t symbol_count;
  xol_symbol **symbols;
  uint32_t dynamic_symbol_count;
  const xol_arch_info *arch;
  void *member_data; /* heap record of an archive member */
  xol *archive;      /* the archive holding this member */
  xol *next_member;
  xol *first_member;
  xol *nested_archives;
  xol *next_link_input;
  int32_t archive_pass;
  void *format_data;
  void *client_data;
  struct objalloc *memory; /* the descriptor's object allocator */
  unsigned int cacheable : 1;
  unsigned int target_defaulted : 1;
  unsigned int opened_once : 1;
  unsigned int mtime_set : 1;
  unsigned int not_exported : 1;
  unsigned int output_started : 1;
  unsigned int has_symbol_map : 1;
  unsigned int thin_archive : 1;
  unsigned int lto_kind : 2; /* xol_lto_kind */
};

/* Non-zero: the next descriptors take reserved identifiers (counting down
   from 0xffffffff), one per unit of the variable. */
XOL_API extern int xol_use_reserved_id;

/* Creation and deletion, for the format back ends. */
XOL_API xol *_xol_new_xol(void);
XOL_API xol *_xol_new_xol_contained_in(xol *container);
XOL_API void _xol_delete_xol(xol *abfd);
XOL_API bool _xol_free_cached_info(xol *abfd);

/* Opening.  TARGET names a target; null or "default" selects the default
   target.  Each returns the new descriptor or null with the error set. */
XOL_API xol *xol_fopen(const char *filename, const char *target, const char *mode, int fd);
XOL_API xol *xol_openr(const char *filename, const char *target);
XOL_API xol *xol_fdopenr(const char *filename, const char *target, int fd);
/* STREAM is read in place and closed when the descriptor is closed. */
XOL_API xol *xol_openstreamr(const char *filename, const char *target, FILE *stream);
XOL_API xol *xol_openr_iovec(const char *filename, const char *target,
                             void *(*open_func)(xol *abfd, void *open_closure), void *open_closure,
                             int64_t (*pread_func)(xol *abfd, void *stream, void *buffer,
                                                   int64_t count, int64_t offset),
                             int (*close_func)(xol *abfd, void *stream),
                             int (*stat_func)(xol *abfd, void *stream, struct stat *sb));
XOL_API xol *xol_openw(const char *filename, const char *target);
XOL_API xol *xol_create(const char *filename, xol *templ);

/* In-memory writing, then reading back. */
XOL_API bool xol_make_writable(xol *abfd);
XOL_API bool xol_make_readable(xol *abfd);

/* Closing.  xol_close writes pending output first; on failure the
   descriptor stays open and usable. */
XOL_API bool xol_close(xol *abfd);
XOL_API bool xol_close_all_done(xol *abfd);

/* The descriptor's memory: sizes rounded up to 8 (0 counts as 8), freed
   when the descriptor is closed. */
XOL_API void *xol_alloc(xol *abfd, uint64_t size);
XOL_API void *xol_alloc2(xol *abfd, uint64_t count, uint64_t size);
XOL_API void *xol_zalloc(xol *abfd, uint64_t size);
XOL_API void *xol_zalloc2(xol *abfd, uint64_t count, uint64_t size);
/* Frees BLOCK and everything allocated from ABFD after it. */
XOL_API void xol_release(xol *abfd, void *block);

/* The front end of the I/O layer. */
XOL_API int64_t xol_bread(void *buffer, uint64_t count, xol *abfd);
XOL_API int64_t xol_bwrite(const void *buffer, uint64_t count, xol *abfd);
XOL_API int64_t xol_tell(xol *abfd);
XOL_API int xol_seek(xol *abfd, int64_t offset, int whence);
XOL_API int xol_flush(xol *abfd);
XOL_API int xol_stat(xol *abfd, struct stat *sb);
XOL_API int64_t xol_get_mtime(xol *abfd);
XOL_API uint64_t xol_get_size(xol *abfd);
XOL_API void *xol_mmap(xol *abfd, void *addr, uint64_t len, int prot, int flags, int64_t offset,
                       void **map_addr, uint64_t *map_len);

/* Host streams opened close-on-exec. */
XOL_API FILE *real_fopen(const char *filename, const char *mode);

/* The open-file cache. */
enum cache_flag {
  cache_flag_no_open = 1,      /* do not reopen a closed file */
  cache_flag_no_seek = 2,      /* after reopening, do not seek */
  cache_flag_no_seek_error = 4 /* after reopening, ignore a failed seek */
};
XOL_API bool xol_cache_init(xol *abfd);
XOL_API FILE *xol_open_file(xol *abfd);
XOL_API FILE *xol_cache_lookup_worker(xol *abfd, enum cache_flag flags);
XOL_API bool xol_cache_close(xol *abfd);
XOL_API bool xol_cache_close_all(void);

/* The stream of a descriptor that lives in memory.  The block's capacity
   is SIZE rounded up to 128; the bytes past SIZE are zero. */
struct xol_in_memory {
  uint64_t size;
  uint8_t *buffer;
};
typedef struct xol_in_memory xol_in_memory;

/* The memory vector. */
XOL_API extern const xol_iovec _xol_memory_iovec;

/* Accessors of one property of a descriptor (ELF values come from the
   back-end record or the per-file data). */
XOL_API bool xol_set_file_flags(xol *abfd, uint32_t flags);
XOL_API bool xol_set_start_address(xol *abfd, xol_vma address);
XOL_API int xol_get_arch_size(xol *abfd);
XOL_API int xol_get_sign_extend_vma(xol *abfd);
XOL_API unsigned int xol_get_gp_size(xol *abfd);
XOL_API void xol_set_gp_size(xol *abfd, unsigned int size);
XOL_API xol_vma _xol_get_gp_value(xol *abfd);
XOL_API void _xol_set_gp_value(xol *abfd, xol_vma value);
XOL_API xol_vma xol_scan_vma(const char *string, const char **end, int base);
/* Stores the back end's machine code (0) or alternative 1 or 2 in the ELF
   header; false when there is none. */
XOL_API bool xol_alt_mach_code(xol *abfd, int alternative);
/* Appends a program header request to ABFD's ELF segment map. */
XOL_API bool xol_record_phdr(xol *abfd, uint64_t type, bool flags_valid, uint64_t flags,
                             bool at_valid, xol_vma at, bool includes_filehdr, bool includes_phdrs,
                             unsigned int count, xol_section **sections);

XOL_END_DECLS

#endif
