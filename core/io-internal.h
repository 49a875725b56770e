// What the descriptor, cache and I/O sources share: the cache and
// client-callback vectors and the walk to the file that holds a member.
#ifndef XOL_CORE_IO_INTERNAL_H
#define XOL_CORE_IO_INTERNAL_H

#include <xol/descriptor.h>

namespace xol_core {

extern const xol_iovec cache_iovec;
extern const xol_iovec opncls_iovec;

// Makes ABFD read through the client's callbacks (xol_openr_iovec); the
// client record comes from ABFD's memory.  False when memory runs out.
bool attach_opncls(xol *abfd, void *stream,
                   int64_t (*pread_func)(xol *, void *, void *, int64_t, int64_t),
                   int (*close_func)(xol *, void *),
                   int (*stat_func)(xol *, void *, struct stat *));

// The data size of an archive member, from its header (archive-read.cc).
uint64_t member_parsed_size(const xol *abfd);

// The descriptor whose host file (or memory block) holds ABFD's bytes: the
// outermost archive reached through the archive links.  A member of a thin
// archive lives in a file of its own, so the walk stops there.
inline xol *holding_file(xol *abfd) {
  while (abfd->archive != nullptr && !abfd->archive->thin_archive) abfd = abfd->archive;
  return abfd;
}

// The sum of the origins of ABFD and of its enclosing archives but the
// holding file, i.e. the file position of ABFD's first byte.  False when
// it overflows.
inline bool member_base(const xol *abfd, uint64_t *base) {
  uint64_t sum = 0;
  while (abfd->archive != nullptr && !abfd->archive->thin_archive) {
    if (__builtin_add_overflow(sum, abfd->origin, &sum)) return false;
    abfd = abfd->archive;
  }
  *base = sum;
  return true;
}

}  // namespace xol_core

// The host's 64-bit tell and seek of a stream.
extern "C" int64_t real_ftell(FILE *stream);
extern "C" int real_fseek(FILE *stream, int64_t offset, int whence);

#endif
