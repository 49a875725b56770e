/* The object allocator: a chunked allocator for many small objects that are
   freed all together (objalloc_free) or back to a mark
   (objalloc_free_block).

   Small objects are carved upwards from a shared chunk of 4064 bytes
   (16 bytes of header, 4048 of object space); an object whose rounded size
   is 512 bytes or more and does not fit gets a chunk of its own.  Every
   object is aligned to 8 and every size is rounded up to a multiple of 8;
   a request of 0 bytes counts as 8.  Allocation failure returns null and
   leaves the allocator as it was; nothing is printed. */
#ifndef XOL_OBJALLOC_H
#define XOL_OBJALLOC_H

#include <xol/common.h>

XOL_BEGIN_DECLS

struct objalloc {
  char *next_free;     /* first free byte of the current shared chunk */
  uint32_t bytes_left; /* free bytes from next_free to its end */
  void *newest_chunk;  /* newest chunk; chunks link from newest to oldest */
};
typedef struct objalloc objalloc;

/* Alignment and rounding unit of every object. */
#define OBJALLOC_ALIGN 8

/* A new allocator, or null when memory runs out. */
XOL_API struct objalloc *objalloc_create(void);

/* At least LEN bytes aligned to 8, or null. */
XOL_API void *_objalloc_alloc(struct objalloc *o, size_t len);

/* Frees every chunk and the allocator itself. */
XOL_API void objalloc_free(struct objalloc *o);

/* Frees BLOCK and everything allocated from O after it; BLOCK is the next
   address handed out.  A block that O does not hold ends the process. */
XOL_API void objalloc_free_block(struct objalloc *o, void *block);

/* The inline fast path: carves from the current shared chunk when the
   rounded size fits, else calls _objalloc_alloc.  A size whose rounding
   wraps falls through to _objalloc_alloc, which answers null. */
static inline void *objalloc_quick_alloc(struct objalloc *o, size_t len) {
  size_t n = len == 0 ? (size_t)OBJALLOC_ALIGN
                      : (len + (OBJALLOC_ALIGN - 1)) & ~(size_t)(OBJALLOC_ALIGN - 1);
  if (n != 0 && n <= o->bytes_left) {
    char *r = o->next_free;
    o->next_free = r + n;
    o->bytes_left -= (uint32_t)n;
    return r;
  }
  return _objalloc_alloc(o, len);
}

XOL_END_DECLS

#endif
