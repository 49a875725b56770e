// Byte helpers of the library's own readers, beside the exported ones of
// <xol/bytes.h>.
#ifndef XOL_CORE_BYTES_INTERNAL_H
#define XOL_CORE_BYTES_INTERNAL_H

#include <xol/bytes.h>

// Whether the BYTES_READ bytes at BYTES end in a terminating LEB128 byte
// (one without bit 7); false for 0 bytes.  A number that read_unsigned_leb128
// or read_signed_leb128 cut at the end of its buffer fails this test.
extern "C" bool xol_leb128_terminated(const unsigned char *bytes, unsigned int bytes_read);

#endif
