/* The support utilities: allocation wrappers that end the process when
   memory runs out, the exit hook, error texts, string and file-name
   utilities, paths, temporary files and the locale-independent character
   tables. */
#ifndef XOL_SUNDRY_H
#define XOL_SUNDRY_H

#include <xol/common.h>

XOL_BEGIN_DECLS

/* Allocation wrappers: never return null.  On failure they write
   "out of memory allocating N bytes after a total of M bytes" to standard
   error and end the process through xexit(1). */
XOL_API void xmalloc_set_program_name(const char *name);
XOL_API void *xmalloc(size_t size);
XOL_API void *xcalloc(size_t count, size_t size);
XOL_API void *xrealloc(void *pointer, size_t size);
XOL_API char *xstrdup(const char *string);
XOL_API XOL_NORETURN void xmalloc_failed(size_t size);

/* Exit with the client's cleanup hook run first. */
XOL_API extern void (*_xexit_cleanup)(void);
XOL_API XOL_NORETURN void xexit(int status);

/* The C library's text for an error number, or "undocumented error #N"
   in a static buffer that the next such call overwrites. */
XOL_API const char *xstrerror(int error_number);

/* String lists: every operation takes NUL-terminated strings ended by a
   null pointer.  concat and reconcat allocate with xmalloc. */
XOL_API extern char *sundry_concat_ptr; /* the buffer that concat_copy2 fills */
XOL_API size_t concat_length(const char *first, ...);
XOL_API char *concat_copy(char *destination, const char *first, ...);
XOL_API char *concat_copy2(const char *first, ...);
XOL_API char *concat(const char *first, ...);
XOL_API char *reconcat(char *old, const char *first, ...);

/* File names, compared byte for byte; filename_hash folds case and '\\'
   so that equal names always hash equally.  filename_eq and filename_hash
   fit the hash table's function types. */
XOL_API int filename_cmp(const char *a, const char *b);
XOL_API int filename_ncmp(const char *a, const char *b, size_t n);
XOL_API int filename_eq(const void *a, const void *b);
XOL_API uint32_t filename_hash(const void *name);

/* The text after the last directory separator ('/'; also '\\' and a
   leading drive letter for dos_lbasename). */
XOL_API const char *lbasename(const char *path);
XOL_API const char *unix_lbasename(const char *path);
XOL_API const char *dos_lbasename(const char *path);

/* Paths.  lrealpath: the canonical absolute path, or a copy of PATH when it
   cannot be resolved; null only when memory runs out; the caller frees it.
   getpwd: the current directory, decided once per process, not to be
   freed; null with errno set on failure.  make_relative_prefix: PREFIX
   relocated from BIN_PREFIX to the directory of the running program, a
   string from malloc, or null when no relocation applies. */
XOL_API char *lrealpath(const char *path);
XOL_API char *getpwd(void);
XOL_API char *make_relative_prefix(const char *program_name, const char *bin_prefix,
                                   const char *prefix);
XOL_API char *make_relative_prefix_ignore_links(const char *program_name, const char *bin_prefix,
                                                const char *prefix);

/* Temporary files.  choose_tmpdir: the directory, ending in '/', chosen once
   per process from TMPDIR, TMP, TEMP, /tmp, /var/tmp, /usr/tmp or ".".
   make_temp_file: creates a new empty file there (mode 0600) and returns its
   name from xmalloc; ends the process when it cannot.  unlink_if_ordinary:
   unlinks a regular file or symbolic link (unlink's result), else returns 1
   and leaves the path alone. */
XOL_API const char *choose_tmpdir(void);
XOL_API char *make_temp_file(const char *suffix);
XOL_API int unlink_if_ordinary(const char *path);

/* Locale-independent character tables, indexed by (unsigned char) c.
   Bytes 128-255 belong to no class and are never case-mapped. */
enum {
  SCH_BLANK = 0x0001,       /* space, tab */
  SCH_CNTRL = 0x0002,       /* 0-31, 127 */
  SCH_DIGIT = 0x0004,       /* 0-9 */
  SCH_LOWER = 0x0008,       /* a-z */
  SCH_PRINT = 0x0010,       /* 32-126 */
  SCH_PUNCT = 0x0020,       /* printable, neither letter nor digit */
  SCH_SPACE = 0x0040,       /* space, \t \n \v \f \r */
  SCH_UPPER = 0x0080,       /* A-Z */
  SCH_XDIGIT = 0x0100,      /* 0-9 a-f A-F */
  SCH_IDSTART = 0x0200,     /* letters and '_' */
  SCH_LINE_END = 0x0400,    /* \n \r */
  SCH_INLINE_SPACE = 0x0800 /* NUL \t \v \f space */
};
XOL_API extern const unsigned short _sch_istable[256];
XOL_API extern const unsigned char _sch_toupper[256];
XOL_API extern const unsigned char _sch_tolower[256];

/* Hex digit values: 0-15 for hex digits, 99 for every other byte.
   hex_init prepares the table (it is static data, so it does nothing). */
XOL_API extern const unsigned char _hex_value[256];
XOL_API void hex_init(void);

XOL_END_DECLS

#endif
