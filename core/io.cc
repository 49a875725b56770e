// The front end of the I/O layer, the memory vector and the vector that
// forwards to client callbacks.
//
// Every descriptor keeps its position relative to its own first byte.  The
// front end turns it into a file position only when it calls the vector:
// a SEEK_SET on an archive member adds the origins of the member and of
// its enclosing archives, xol_tell subtracts them again, and reads of a
// member are clamped to the member's size.
//
// A descriptor in memory owns an xol_in_memory block whose capacity is its
// size rounded up to 128 bytes, the bytes past the size always zero.  The
// members of an archive in memory share their archive's block; their
// vector positions are file positions inside that block.
#include <xol/descriptor.h>
#include <xol/error.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/io-internal.h"
#include "support/alloc-seam.h"

namespace {

// The client record behind xol_openr_iovec.
struct opncls_stream {
  void *stream;
  // Called without a null check, so a client must supply it; close and stat may be null.
  int64_t (*pread)(xol *abfd, void *stream, void *buffer, int64_t count, int64_t offset);
  int (*close)(xol *abfd, void *stream);
  int (*stat)(xol *abfd, void *stream, struct stat *sb);
  // File position of the next read. It is kept apart from the descriptor's own position because an
  // archive and its members share one record.
  int64_t position;
};

// Must stay a power of two, since round_capacity rounds with a bit mask.
constexpr uint64_t memory_block_unit = 128;

bool round_capacity(uint64_t size, uint64_t *capacity) {
  // Adding 127 and clearing the low seven bits rounds up: 1 becomes 128, 128 stays 128, 129
  // becomes 256 and 0 stays 0. Sizes within 127 of the 64-bit limit would wrap, so they fail.
  if (__builtin_add_overflow(size, memory_block_unit - 1, capacity)) return false;
  *capacity &= ~(memory_block_unit - 1);
  return true;
}

// The block that holds ABFD's bytes and the file position of its first
// byte inside it.
xol_in_memory *memory_block(xol *abfd, uint64_t *base) {
  *base = 0;
  // A descriptor with a stream of its own has base 0. A member in memory has none, so its block is
  // found through the archive links.
  if (abfd->stream != nullptr) return static_cast<xol_in_memory *>(abfd->stream);
  if (!xol_core::member_base(abfd, base)) return nullptr;
  return static_cast<xol_in_memory *>(xol_core::holding_file(abfd)->stream);
}

// Grows BIM to NEW_SIZE bytes of contents.  On failure the block and its
// size stay as they were.
bool memory_grow(xol_in_memory *bim, uint64_t new_size) {
  // The block stores no capacity; it is worked out again from the size, so every allocation of the
  // buffer has to follow the same rounding.
  uint64_t old_capacity, new_capacity;
  if (!round_capacity(bim->size, &old_capacity) || !round_capacity(new_size, &new_capacity))
    return false;
  // Growing from 100 to 120 bytes stays within 128, so only the size changes; the bytes it takes
  // in are already zero.
  if (new_capacity > old_capacity) {
    if (new_capacity > SIZE_MAX) return false;
    auto *block = static_cast<uint8_t *>(xol_support::sys_realloc(bim->buffer, new_capacity));
    if (block == nullptr) return false;
    // Only the added part is cleared, which keeps the bytes past the size zero for later growth
    // and for gaps left by seeks.
    memset(block + old_capacity, 0, new_capacity - old_capacity);
    bim->buffer = block;
  }
  bim->size = new_size;
  return true;
}

int64_t memory_bread(xol *abfd, void *buffer, int64_t count) {
  uint64_t base;
  xol_in_memory *bim = memory_block(abfd, &base);
  if (bim == nullptr || count <= 0) return 0;
  // The descriptor's position is relative to its first byte, so the base turns it into an index
  // into the shared block. The caller, xol_bread, advances the position afterwards.
  uint64_t position = base + static_cast<uint64_t>(abfd->position);
  uint64_t get = static_cast<uint64_t>(count);
  // Comparing with the remainder avoids overflow in position + get. With size 100, position 90 and
  // count 20, the error is set and 10 bytes are still copied; from position 100 on, the result is
  // 0.
  if (position >= bim->size || get > bim->size - position) {
    xol_set_error(xol_error_file_truncated);
    get = position < bim->size ? bim->size - position : 0;
  }
  if (get != 0) memcpy(buffer, bim->buffer + position, get);
  return static_cast<int64_t>(get);
}

int64_t memory_bwrite(xol *abfd, const void *buffer, int64_t count) {
  uint64_t base;
  xol_in_memory *bim = memory_block(abfd, &base);
  if (bim == nullptr || count <= 0) return 0;
  uint64_t position = base + static_cast<uint64_t>(abfd->position);
  uint64_t end;
  // The block grows before anything is copied, so a failed write leaves the contents alone. A
  // write that starts past the size leaves a gap of zeros.
  if (__builtin_add_overflow(position, static_cast<uint64_t>(count), &end) ||
      (end > bim->size && !memory_grow(bim, end))) {
    xol_set_error(xol_error_no_memory);
    return -1;
  }
  memcpy(bim->buffer + position, buffer, static_cast<size_t>(count));
  return count;
}

int64_t memory_btell(xol *abfd) {
  uint64_t base;
  memory_block(abfd, &base);
  // Returns a file position, from which xol_tell subtracts the same base.
  return static_cast<int64_t>(base) + abfd->position;
}

// Checks the target and grows the block if needed, but on success leaves the descriptor's position
// for xol_seek to set.
int memory_bseek(xol *abfd, int64_t offset, int whence) {
  uint64_t base;
  xol_in_memory *bim = memory_block(abfd, &base);
  if (bim == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // For SEEK_SET the offset already includes the base, added by xol_seek; a relative seek has to
  // add the base here.
  int64_t where;
  if (whence == SEEK_SET)
    where = offset;
  else if (__builtin_add_overflow(static_cast<int64_t>(base) + abfd->position, offset, &where)) {
    errno = EINVAL;
    return -1;
  }
  if (where < 0) {
    abfd->position = 0;
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(where) > bim->size) {
    // A writable descriptor may seek past the end: the block is extended with zeros up to the
    // target.
    if (abfd->direction == xol_direction_write || abfd->direction == xol_direction_both) {
      if (!memory_grow(bim, static_cast<uint64_t>(where))) {
        errno = ENOMEM;
        return -1;
      }
    } else {
      // A failed seek when reading stops at the end of the block, expressed relative to the
      // member: with base 100 and size 300 the position becomes 200. A base past the end gives 0.
      abfd->position = static_cast<int64_t>(bim->size - (base < bim->size ? base : bim->size));
      errno = EINVAL;
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  return 0;
}

int memory_bclose(xol *abfd) {
  // Only the descriptor that owns the block frees it; members share it.
  auto *bim = static_cast<xol_in_memory *>(abfd->stream);
  if (bim != nullptr) {
    free(bim->buffer);
    free(bim);
  }
  abfd->stream = nullptr;
  return 0;
}

int memory_bflush(xol *) { return 0; }

int memory_bstat(xol *abfd, struct stat *sb) {
  uint64_t base;
  xol_in_memory *bim = memory_block(abfd, &base);
  memset(sb, 0, sizeof *sb);
  // This is the size of the whole block, also when asked for a member. The other fields stay zero,
  // so the modification time reads as 0.
  if (bim != nullptr) sb->st_size = static_cast<off_t>(bim->size);
  return 0;
}

void *memory_bmmap(xol *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  // The value of MAP_FAILED, so callers see an ordinary mmap failure.
  return reinterpret_cast<void *>(-1);
}

int64_t opncls_bread(xol *abfd, void *buffer, int64_t count) {
  auto *vec = static_cast<opncls_stream *>(abfd->stream);
  int64_t got = vec->pread(abfd, vec->stream, buffer, count, vec->position);
  if (got > count) {
    // The client claims more than was asked for.
    errno = EIO;
    xol_set_error(xol_error_system_call);
    return -1;
  }
  // A negative result from the client is passed on with the position unchanged.
  int64_t next = vec->position;
  if (got >= 0 && __builtin_add_overflow(vec->position, got, &next)) {
    errno = EIO;
    xol_set_error(xol_error_system_call);
    return -1;
  }
  vec->position = next;
  return got;
}

// Client streams are read-only.
int64_t opncls_bwrite(xol *, const void *, int64_t) { return -1; }

int64_t opncls_btell(xol *abfd) { return static_cast<opncls_stream *>(abfd->stream)->position; }

int opncls_bseek(xol *abfd, int64_t offset, int whence) {
  auto *vec = static_cast<opncls_stream *>(abfd->stream);
  switch (whence) {
    case SEEK_SET: vec->position = offset; return 0;
    case SEEK_CUR: {
      int64_t next;
      if (__builtin_add_overflow(vec->position, offset, &next)) {
        errno = EINVAL;
        return -1;
      }
      vec->position = next;
      return 0;
    }
    // There is no seek from the end, as the record does not know the stream's size.
    default: return -1;
  }
}

int opncls_bclose(xol *abfd) {
  auto *vec = static_cast<opncls_stream *>(abfd->stream);
  int status = 0;
  // Members share their archive's client record: only the descriptor that
  // opened the client's stream closes it.
  if (vec != nullptr && abfd->archive == nullptr && vec->close != nullptr)
    status = vec->close(abfd, vec->stream);
  // The record is not freed here because it lies in the descriptor's own memory.
  abfd->stream = nullptr;
  return status;
}

int opncls_bflush(xol *) { return 0; }

int opncls_bstat(xol *abfd, struct stat *sb) {
  auto *vec = static_cast<opncls_stream *>(abfd->stream);
  memset(sb, 0, sizeof *sb);
  // Without a stat callback the call succeeds with a zeroed result, so xol_get_size returns 0.
  if (vec->stat == nullptr) return 0;
  return vec->stat(abfd, vec->stream, sb);
}

void *opncls_bmmap(xol *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  return reinterpret_cast<void *>(-1);
}

}  // namespace

namespace xol_core {

// The initialisers are positional and must follow the field order of xol_iovec.
const xol_iovec opncls_iovec = {
    opncls_bread,  opncls_bwrite, opncls_btell, opncls_bseek,
    opncls_bclose, opncls_bflush, opncls_bstat, opncls_bmmap,
};

// Builds the client record of xol_openr_iovec in ABFD's memory.
bool attach_opncls(xol *abfd, void *stream,
                   int64_t (*pread_func)(xol *, void *, void *, int64_t, int64_t),
                   int (*close_func)(xol *, void *),
                   int (*stat_func)(xol *, void *, struct stat *)) {
  auto *vec = static_cast<opncls_stream *>(xol_zalloc(abfd, sizeof(opncls_stream)));
  if (vec == nullptr) return false;
  vec->stream = stream;
  vec->pread = pread_func;
  vec->close = close_func;
  vec->stat = stat_func;
  vec->position = 0;
  // The descriptor is changed only once the record is complete; if the allocation fails it keeps
  // its old stream and vector.
  abfd->stream = vec;
  abfd->iovec = &opncls_iovec;
  return true;
}

}  // namespace xol_core

extern "C" {

const xol_iovec _xol_memory_iovec = {
    memory_bread,  memory_bwrite, memory_btell, memory_bseek,
    memory_bclose, memory_bflush, memory_bstat, memory_bmmap,
};

int64_t xol_bread(void *buffer, uint64_t count, xol *abfd) {
  if (abfd->member_data != nullptr) {
    uint64_t size = xol_core::member_parsed_size(abfd);
    // At or past the member's end the read returns 0 without setting an error, so the next
    // member's bytes are not returned.
    if (abfd->position < 0 || static_cast<uint64_t>(abfd->position) >= size) return 0;
    uint64_t left = size - static_cast<uint64_t>(abfd->position);
    // A member of 50 bytes read at position 40 with count 20 is cut to 10.
    if (count > left) count = left;
  }
  if (abfd->iovec == nullptr) return 0;
  // The vectors take a signed count.
  if (count > static_cast<uint64_t>(INT64_MAX)) count = INT64_MAX;
  int64_t got = abfd->iovec->bread(abfd, buffer, static_cast<int64_t>(count));
  int64_t next = abfd->position;
  if (got != -1 && __builtin_add_overflow(abfd->position, got, &next)) {
    xol_set_error(xol_error_file_too_big);
    return -1;
  }
  abfd->position = next;
  return got;
}

int64_t xol_bwrite(const void *buffer, uint64_t count, xol *abfd) {
  int64_t written = 0;
  if (abfd->iovec != nullptr)
    written = abfd->iovec->bwrite(
        abfd, buffer,
        count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(count));
  int64_t next = abfd->position;
  if (written != -1 && __builtin_add_overflow(abfd->position, written, &next)) {
    xol_set_error(xol_error_file_too_big);
    return -1;
  }
  abfd->position = next;
  // A short write is reported as a full device. Without a vector, written stays 0, so a nonzero
  // count ends here too.
  if (static_cast<uint64_t>(written) != count) {
    errno = ENOSPC;
    xol_set_error(xol_error_system_call);
  }
  return written;
}

int64_t xol_tell(xol *abfd) {
  int64_t position = 0;
  if (abfd->iovec != nullptr) {
    position = abfd->iovec->btell(abfd);
    if (position < 0) return position;
    uint64_t base;
    if (!xol_core::member_base(abfd, &base)) return -1;
    // With a base of 1100 and a file position of 1108 the result is 8, which also refreshes the
    // stored position.
    position -= static_cast<int64_t>(base);
  }
  abfd->position = position;
  return position;
}

int xol_seek(xol *abfd, int64_t offset, int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR) {
    xol_assert("io.cc", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  if (whence == SEEK_CUR && offset == 0) return 0;
  // The shortcut leaves out archives and members: they can share one underlying stream, so another
  // descriptor may have moved it since this position was stored.
  if (abfd->format != xol_format_archive && abfd->archive == nullptr && whence == SEEK_SET &&
      offset == abfd->position)
    return 0;
  if (abfd->iovec == nullptr) return -1;
  // Only an absolute seek needs the base. For a member at 100 in an archive that itself starts at
  // 1000 in an outer one, offset 8 becomes 1108; a relative offset is the same in both systems.
  int64_t file_position = offset;
  if (whence == SEEK_SET) {
    uint64_t base;
    if (!xol_core::member_base(abfd, &base) ||
        __builtin_add_overflow(offset, static_cast<int64_t>(base), &file_position)) {
      xol_set_error(xol_error_file_truncated);
      return -1;
    }
  }
  int result = abfd->iovec->bseek(abfd, file_position, whence);
  if (result != 0) {
    // xol_tell brings the stored position back in line with the vector and may change errno, so
    // errno is saved first.
    int saved = errno;
    xol_tell(abfd);
    if (saved == EINVAL)
      xol_set_error(xol_error_file_truncated);
    else {
      xol_set_error(xol_error_system_call);
      errno = saved;
    }
    return result;
  }
  if (whence == SEEK_SET)
    abfd->position = offset;
  else {
    // A relative seek moves the stored position by the same distance as the vector.
    int64_t next;
    if (__builtin_add_overflow(abfd->position, offset, &next)) {
      xol_set_error(xol_error_file_too_big);
      return -1;
    }
    abfd->position = next;
  }
  return 0;
}

int xol_flush(xol *abfd) {
  if (abfd->iovec == nullptr) return 0;
  return abfd->iovec->bflush(abfd);
}

int xol_stat(xol *abfd, struct stat *sb) {
  if (abfd->iovec == nullptr) return -1;
  int result = abfd->iovec->bstat(abfd, sb);
  if (result < 0) xol_set_error(xol_error_system_call);
  return result;
}

int64_t xol_get_mtime(xol *abfd) {
  // A time set explicitly wins over the file's. The value stored below does not set mtime_set, so
  // a later call asks the vector again.
  if (abfd->mtime_set) return abfd->mtime;
  if (abfd->iovec == nullptr) return 0;
  struct stat st;
  if (abfd->iovec->bstat(abfd, &st) != 0) return 0;
  abfd->mtime = st.st_mtime;
  return abfd->mtime;
}

uint64_t xol_get_size(xol *abfd) {
  if (abfd->iovec == nullptr) return 0;
  struct stat st;
  if (abfd->iovec->bstat(abfd, &st) != 0) return 0;
  // 0 stands for an empty file as well as for a size that could not be found.
  return st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

void *xol_mmap(xol *abfd, void *addr, uint64_t len, int prot, int flags, int64_t offset,
               void **map_addr, uint64_t *map_len) {
  if (abfd->iovec == nullptr) return reinterpret_cast<void *>(-1);
  return abfd->iovec->bmmap(abfd, addr, len, prot, flags, offset, map_addr, map_len);
}

}  // extern "C"
