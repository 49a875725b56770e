/* Settings of the S-record writer.

   Chunk is the largest number of data bytes one S1, S2 or S3 record
   carries (default 16).  The writer lowers a value above what a record can
   hold (253 less the address bytes of the records) and raises 0 to 1, and
   stores the adjusted value back, so it holds for later files too.
   S3Forced, when non-zero, makes every data record an S3 record with a
   32-bit address (default 0: the narrowest class that holds every address
   of the file). */
#ifndef XOL_HEX_H
#define XOL_HEX_H

#include <xol/common.h>

XOL_BEGIN_DECLS

XOL_API extern int Chunk;
XOL_API extern int S3Forced;

XOL_END_DECLS

#endif
