/* Byte order, bit fields, LEB128 numbers, the ceiling logarithm and the
   heap allocation wrappers that report memory exhaustion through the
   library's error code.

   Every integer read from or written to a file goes through these
   operations: they take a pointer to bytes that need not be aligned.  The
   "b" forms are big-endian, the "l" forms little-endian; every read gives
   a 64-bit value, signed reads sign-extend from the field's top bit. */
#ifndef XOL_BYTES_H
#define XOL_BYTES_H

#include <xol/common.h>

XOL_BEGIN_DECLS

XOL_API uint64_t xol_getb16(const void *bytes);
XOL_API uint64_t xol_getl16(const void *bytes);
XOL_API int64_t xol_getb_signed_16(const void *bytes);
XOL_API int64_t xol_getl_signed_16(const void *bytes);
XOL_API void xol_putb16(uint64_t value, void *bytes);
XOL_API void xol_putl16(uint64_t value, void *bytes);

XOL_API uint64_t xol_getb32(const void *bytes);
XOL_API uint64_t xol_getl32(const void *bytes);
XOL_API int64_t xol_getb_signed_32(const void *bytes);
XOL_API int64_t xol_getl_signed_32(const void *bytes);
XOL_API void xol_putb32(uint64_t value, void *bytes);
XOL_API void xol_putl32(uint64_t value, void *bytes);

XOL_API uint64_t xol_getb64(const void *bytes);
XOL_API uint64_t xol_getl64(const void *bytes);
XOL_API int64_t xol_getb_signed_64(const void *bytes);
XOL_API int64_t xol_getl_signed_64(const void *bytes);
XOL_API void xol_putb64(uint64_t value, void *bytes);
XOL_API void xol_putl64(uint64_t value, void *bytes);

/* Writes the low 32 bits of VALUE big-endian at the descriptor's current
   position; true when all four bytes were written. */
XOL_API bool xol_write_bigendian_4byte_int(xol *abfd, unsigned int value);

/* Stores the low BITS bits of VALUE into BITS / 8 bytes, most significant
   byte first when BIG_P.  BITS must be a multiple of 8 no larger than 64
   (anything else is an internal error). */
XOL_API void xol_put_bits(uint64_t value, void *bytes, int bits, bool big_p);
/* The inverse of xol_put_bits. */
XOL_API uint64_t xol_get_bits(const void *bytes, int bits, bool big_p);

/* LEB128 numbers as DWARF and object attributes store them.  The reader
   stops at the first byte without bit 7 or at END (exclusive), whichever
   comes first, and stores the number of bytes consumed in *BYTES_READ
   (when not null).  A number that reaches END without its last byte is
   truncated: *BYTES_READ is then the number of bytes up to END and the
   caller treats the number as bad data (its last byte still has bit 7
   set).  END may be null for a buffer the caller
   already knows to hold a terminated number.  Bits beyond the 64th are
   dropped. */
XOL_API uint64_t read_unsigned_leb128(xol *abfd, const unsigned char *bytes,
                                      unsigned int *bytes_read, const unsigned char *end);
XOL_API int64_t read_signed_leb128(xol *abfd, const unsigned char *bytes, unsigned int *bytes_read,
                                   const unsigned char *end);
/* The smallest n with 2^n >= X; 0 for X below 2. */
XOL_API unsigned int xol_log2(uint64_t x);

/* Heap allocation; the blocks belong to the caller, who frees them with
   free().  Failure sets xol_error_no_memory and returns null.  The "2"
   forms multiply COUNT by SIZE and fail when the product overflows. */
XOL_API void *xol_malloc(size_t size);
XOL_API void *xol_malloc2(size_t count, size_t size);
XOL_API void *xol_zmalloc(size_t size);
XOL_API void *xol_zmalloc2(size_t count, size_t size);
XOL_API void *xol_realloc(void *block, size_t size);
XOL_API void *xol_realloc2(void *block, size_t count, size_t size);
/* Like xol_realloc, but a null result frees BLOCK (exactly once); a SIZE
   of 0 frees BLOCK and returns null without an error. */
XOL_API void *xol_realloc_or_free(void *block, size_t size);

XOL_END_DECLS

#endif
