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
void xmalloc_set_program_name(const char *name);
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *pointer, size_t size);
char *xstrdup(const char *string);
XOL_NORETURN void xmalloc_failed(size_t size);

/* Exit with the client's cleanup hook run first. */
extern void (*_xexit_cleanup)(void);
XOL_NORETURN void xexit(int status);

/* The C library's text for an error number, or "undocumented error #N"
   in a static buffer that the next such call overwrites. */
const char *xstrerror(int error_number);

XOL_END_DECLS

#endif
