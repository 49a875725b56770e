// The open-file cache: the I/O vector of every descriptor backed by a host
// file, and the ring that keeps at most ten host files open.
//
// The ring is circular and ordered by use: the head is the most recently
// used descriptor with an open host file, cache_next leads to less recently
// used ones and the head's cache_prev is the least recently used.  When an
// eleventh file is needed, the least recently used descriptor that was
// opened by name (cacheable) has its host position saved and its stream
// closed; its next use reopens the file ("r", or "r+" for output, never
// truncating) and seeks back.  Descriptors opened from a host descriptor or
// stream cannot be reopened and are never evicted.
//
// Archive members never enter the ring: their operations resolve to the
// file that holds them (see holding_file), which is the one kept open,
// reopened and moved to the head.
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/sundry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io-internal.h"
#include "core/messages.h"
#include "core/view.h"

namespace {

constexpr int max_open_files = 10;
constexpr int64_t max_chunk = 0x800000;

xol *cache_head = nullptr;
int open_files = 0;
uint64_t page_mask = 0;

// The status of the last host file opened for reading that was asked for
// it: readers ask for the file's size before most reads, and the file is
// taken not to change while it is open.  Forgotten when its stream closes.
const xol *stat_owner = nullptr;
struct stat stat_saved;

// Read windows of host files opened for reading.  While a file has one,
// its reads and seeks run on a position of the window's own: a seek costs
// no system call and a read one pread of a window at most, where the
// stream would seek the host file as well as refill its buffer.  Like the
// stream's buffer, the window keeps its bytes over a seek inside it.
// The stream's own position is stale meanwhile; it is set again whenever
// the window goes and the stream takes over (a write, a seek from the end,
// the stream handed out), and the window's position is what an eviction
// saves.  A window goes with its stream.
constexpr int window_slots = max_open_files;
constexpr int64_t window_size = 0x2000;
// Reads of this many bytes or more skip the window: a table or a section
// is read once, and filling a window around it would copy more than it
// holds, to be thrown away by the next read elsewhere.
constexpr int64_t direct_read_size = 0x800;

//
// A regular file is mapped whole while its window lasts, when it can be:
// its reads are then copies out of the mapping, with no system call.
struct read_window {
  const xol *owner;
  int64_t pos;    // the host file position
  int64_t start;  // the file offset of data[0]
  int64_t len;    // the bytes of data that hold the file's bytes
  unsigned char *data;
  const unsigned char *map;  // the whole file, or null
  int64_t map_len;           // its size when mapped
};
read_window windows[window_slots];

read_window *window_of(const xol *holder) {
  for (read_window &w : windows)
    if (w.owner == holder) return &w;
  return nullptr;
}

// The window of HOLDER (whose stream F is open), made when there is none
// and HOLDER was opened for reading; null when none can be had.
read_window *use_window(const xol *holder, FILE *f) {
  if (read_window *w = window_of(holder)) return w;
  if (holder->direction != xol_direction_read) return nullptr;
  for (read_window &w : windows)
    if (w.owner == nullptr) {
      if (w.data == nullptr) w.data = static_cast<unsigned char *>(malloc(window_size));
      if (w.data == nullptr) return nullptr;
      int64_t pos = real_ftell(f);
      if (pos < 0) return nullptr;
      w.owner = holder;
      w.pos = pos;
      w.start = 0;
      w.len = 0;
      w.map = nullptr;
      w.map_len = 0;
      struct stat st;
      if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
          static_cast<uint64_t>(st.st_size) <= SIZE_MAX) {
        void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE,
                       fileno(f), 0);
        if (m != MAP_FAILED) {
          w.map = static_cast<const unsigned char *>(m);
          w.map_len = st.st_size;
        }
      }
      return &w;
    }
  return nullptr;
}

// Ends HOLDER's window, if any; with SYNC its stream F is first moved to
// the window's position.  False when that seek fails.
bool end_window(const xol *holder, FILE *f, bool sync) {
  read_window *w = window_of(holder);
  if (w == nullptr) return true;
  w->owner = nullptr;
  if (w->map != nullptr) munmap(const_cast<unsigned char *>(w->map), static_cast<size_t>(w->map_len));
  w->map = nullptr;
  return !sync || real_fseek(f, w->pos, SEEK_SET) == 0;
}

// The write gather of a regular host file opened by name for writing.
// Such a stream is unbuffered (a buffered update stream reads a block back at
// every seek before it writes), and its writes and seeks run on a
// position of the gather's own: a write that continues the bytes gathered
// so far is appended, any other first sends them to the file with one
// pwrite, and a seek costs no system call.  Whatever else uses the
// stream (a read, a seek from the end, a status, a flush, a close, the
// stream handed out) sends the gathered bytes first and moves the
// stream to the gather's position.  One file gathers at a time: another
// writer takes the gather over after sending what it holds.
//
// Writes that fall inside the first image_size bytes of the file go to an
// image of that part instead, wherever they are: a link writes its output
// section by section and piece by piece out of order, and the image sends
// each run of written bytes with one pwrite when the gather ends.  The
// image is reserved address space whose pages are taken as they are
// written and given back when it is sent; its written runs are kept as
// disjoint, non-touching ranges.
constexpr int64_t gather_size = 0x10000;
constexpr int64_t image_size = int64_t{1} << 27;

struct write_gather {
  xol *owner;
  int64_t pos;    // the host file position
  int64_t start;  // the file offset of data[0]
  int64_t len;    // the bytes gathered
  unsigned char *data;
  unsigned char *image;                // file offsets [0, image_size), or null
  std::map<int64_t, int64_t> written;  // the image's written runs: start -> end
};
write_gather gather;

// Whether the image holds written bytes in [START, END).
bool overlaps_written(int64_t start, int64_t end) {
  auto next = gather.written.upper_bound(start);
  if (next != gather.written.end() && next->first < end) return true;
  return next != gather.written.begin() && std::prev(next)->second > start;
}

// Records the bytes [START, END) of the image as written.
void mark_written(int64_t start, int64_t end) {
  auto &runs = gather.written;
  auto next = runs.upper_bound(start);
  if (next != runs.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= start) {
      if (prev->second >= end) return;
      start = prev->first;
      next = runs.erase(prev);
    }
  }
  while (next != runs.end() && next->first <= end) {
    if (next->second > end) end = next->second;
    next = runs.erase(next);
  }
  runs.emplace_hint(next, start, end);
}

// The open streams that gather: outputs opened by name on regular files
// (a pipe or a terminal takes no pwrite and keeps its buffered stream).
const xol *gathering[max_open_files];

bool gathers(const xol *holder) {
  for (const xol *g : gathering)
    if (g == holder) return true;
  return false;
}

// Makes the new stream F of ABFD gather when it should.
void start_gathering(xol *abfd, FILE *f) {
  if (!abfd->cacheable ||
      (abfd->direction != xol_direction_write && abfd->direction != xol_direction_both))
    return;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (const xol *&g : gathering)
    if (g == nullptr) {
      if (setvbuf(f, nullptr, _IONBF, 0) == 0) g = abfd;
      return;
    }
}

void stop_gathering(const xol *abfd) {
  for (const xol *&g : gathering)
    if (g == abfd) g = nullptr;
}

// Writes COUNT bytes of DATA at OFFSET of the host descriptor FD.
bool write_at(int fd, const unsigned char *data, int64_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, data, static_cast<size_t>(count < max_chunk ? count : max_chunk),
                       static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      xol_set_error(xol_error_system_call);
      return false;
    }
    data += n;
    count -= n;
    offset += n;
  }
  return true;
}

// Sends the gathered bytes of the gather's owner to its file.
bool send_gathered() {
  if (gather.owner == nullptr) return true;
  int fd = fileno(static_cast<FILE *>(gather.owner->stream));
  bool ok = true;
  if (!gather.written.empty()) {
    for (const auto &[start, end] : gather.written)
      if (ok) ok = write_at(fd, gather.image + start, end - start, start);
    gather.written.clear();
    madvise(gather.image, static_cast<size_t>(image_size), MADV_DONTNEED);
  }
  if (gather.len == 0) return ok;
  int64_t len = gather.len;
  gather.len = 0;
  return write_at(fd, gather.data, len, gather.start) && ok;
}

// Ends HOLDER's gather, if it has it: the bytes are sent and, with SYNC,
// the stream moved to the gather's position.
bool end_gather(const xol *holder, bool sync) {
  if (gather.owner == nullptr || gather.owner != holder) return true;
  bool ok = send_gathered();
  FILE *f = static_cast<FILE *>(gather.owner->stream);
  gather.owner = nullptr;
  if (ok && sync && real_fseek(f, gather.pos, SEEK_SET) != 0) {
    xol_set_error(xol_error_system_call);
    ok = false;
  }
  return ok;
}

// The gather of HOLDER (whose stream F is open), taken over when another
// file has it; null when HOLDER does not gather or no gather can be had.
write_gather *use_gather(xol *holder, FILE *f) {
  if (gather.owner == holder) return &gather;
  if (!gathers(holder)) return nullptr;
  if (gather.owner != nullptr && !end_gather(gather.owner, true)) return nullptr;
  if (gather.data == nullptr) gather.data = static_cast<unsigned char *>(malloc(gather_size));
  if (gather.data == nullptr) return nullptr;
  if (gather.image == nullptr) {
    void *m = mmap(nullptr, static_cast<size_t>(image_size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) gather.image = static_cast<unsigned char *>(m);
  }
  int64_t pos = real_ftell(f);
  if (pos < 0) return nullptr;
  gather.owner = holder;
  gather.pos = pos;
  gather.start = pos;
  gather.len = 0;
  return &gather;
}

void insert(xol *abfd) {
  if (cache_head == nullptr) {
    abfd->cache_next = abfd;
    abfd->cache_prev = abfd;
  } else {
    abfd->cache_next = cache_head;
    abfd->cache_prev = cache_head->cache_prev;
    abfd->cache_prev->cache_next = abfd;
    cache_head->cache_prev = abfd;
  }
  cache_head = abfd;
}

void snip(xol *abfd) {
  abfd->cache_prev->cache_next = abfd->cache_next;
  abfd->cache_next->cache_prev = abfd->cache_prev;
  if (cache_head == abfd) {
    cache_head = abfd->cache_next;
    if (cache_head == abfd) cache_head = nullptr;
  }
  abfd->cache_next = nullptr;
  abfd->cache_prev = nullptr;
}

bool xol_cache_drop(xol *abfd) {
  bool ok = end_gather(abfd, false);
  stop_gathering(abfd);
  if (abfd->stream != nullptr && fclose(static_cast<FILE *>(abfd->stream)) != 0) {
    ok = false;
    xol_set_error(xol_error_system_call);
  }
  end_window(abfd, nullptr, false);
  snip(abfd);
  abfd->stream = nullptr;
  open_files--;
  if (stat_owner == abfd) stat_owner = nullptr;
  return ok;
}

bool xol_cache_evict_one() {
  if (cache_head == nullptr) return true;
  xol *victim = nullptr;
  for (xol *p = cache_head->cache_prev;; p = p->cache_prev) {
    if (p->cacheable) {
      victim = p;
      break;
    }
    if (p == cache_head) break;
  }
  if (victim == nullptr) return true;
  read_window *w = window_of(victim);
  victim->position = w != nullptr             ? w->pos
                     : gather.owner == victim ? gather.pos
                                              : real_ftell(static_cast<FILE *>(victim->stream));
  return xol_cache_drop(victim);
}

bool is_open(const xol *abfd) { return abfd->stream != nullptr && abfd->cache_next != nullptr; }

FILE *lookup_stream(xol *abfd, cache_flag flags);

FILE *stream_of(xol *abfd, int flags) {
  if (abfd == cache_head) return static_cast<FILE *>(abfd->stream);
  return lookup_stream(abfd, static_cast<cache_flag>(flags));
}

// Reads COUNT bytes at the window's position into BUFFER, as fread would
// from the stream: fewer at the end of the file (file_truncated), -1 when
// nothing could be read for an error.
int64_t window_read(read_window *w, FILE *f, void *buffer, int64_t count) {
  int fd = fileno(f);
  auto *out = static_cast<unsigned char *>(buffer);
  int64_t total = 0;
  if (w->map != nullptr) {
    if (w->pos >= w->map_len) {
      xol_set_error(xol_error_file_truncated);
      return 0;
    }
    int64_t n = count < w->map_len - w->pos ? count : w->map_len - w->pos;
    memcpy(out, w->map + w->pos, static_cast<size_t>(n));
    w->pos += n;
    if (n < count) xol_set_error(xol_error_file_truncated);
    return n;
  }
  while (total < count) {
    int64_t want = count - total;
    if (w->pos >= w->start && w->pos - w->start < w->len) {
      int64_t have = w->len - (w->pos - w->start);
      int64_t n = want < have ? want : have;
      memcpy(out + total, w->data + (w->pos - w->start), static_cast<size_t>(n));
      total += n;
      w->pos += n;
      continue;
    }
    // A read of direct_read_size or more goes straight to the caller's buffer;
    // a smaller one fills the window.
    bool direct = want >= direct_read_size;
    int64_t size = direct ? (want < max_chunk ? want : max_chunk) : window_size;
    ssize_t got;
    do
      got = pread(fd, direct ? out + total : w->data, static_cast<size_t>(size),
                  static_cast<off_t>(w->pos));
    while (got < 0 && errno == EINTR);
    // As the stream's buffer, the window is empty after a read that
    // found the end of the file or failed.
    if (got < 0) {
      w->len = 0;
      xol_set_error(xol_error_system_call);
      return total == 0 ? -1 : total;
    }
    if (got == 0) {
      w->len = 0;
      xol_set_error(xol_error_file_truncated);
      return total;
    }
    if (direct) {
      total += got;
      w->pos += got;
    } else {
      w->start = w->pos;
      w->len = got;
    }
  }
  return total;
}

int64_t cache_bread(xol *abfd, void *buffer, int64_t count) {
  if (count <= 0) return 0;
  if (xol_core::holding_file(abfd)->direction == xol_direction_read) {
    FILE *f = stream_of(abfd, 0);
    if (f == nullptr) return 0;
    if (read_window *w = use_window(xol_core::holding_file(abfd), f))
      return window_read(w, f, buffer, count);
  }
  if (!end_gather(xol_core::holding_file(abfd), true)) return -1;
  int64_t total = 0;
  while (total < count) {
    int64_t chunk = count - total < max_chunk ? count - total : max_chunk;
    FILE *f = stream_of(abfd, 0);
    int64_t got = 0;
    if (f != nullptr) {
      clearerr(f);
      got = static_cast<int64_t>(fread(static_cast<char *>(buffer) + total, 1, chunk, f));
      if (got < chunk) {
        if (ferror(f)) {
          xol_set_error(xol_error_system_call);
          got = -1;
        } else
          xol_set_error(xol_error_file_truncated);
      }
    }
    if (got <= 0) return total == 0 ? got : total;
    total += got;
    if (got < chunk) break;
  }
  return total;
}

int64_t cache_bwrite(xol *abfd, const void *buffer, int64_t count) {
  FILE *f = stream_of(abfd, 0);
  if (f == nullptr) return 0;
  if (count <= 0) return 0;
  if (!end_window(xol_core::holding_file(abfd), f, true)) {
    xol_set_error(xol_error_system_call);
    return -1;
  }
  if (write_gather *g = use_gather(xol_core::holding_file(abfd), f)) {
    int64_t end;
    if (__builtin_add_overflow(g->pos, count, &end)) {
      xol_set_error(xol_error_file_too_big);
      return -1;
    }
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    if (g->image != nullptr && end <= image_size && (count < gather_size || overlaps_written(g->pos, end))) {
      // Into the image, unless it would overlap what the buffer holds.
      if (g->len != 0 && g->start < end && g->start + g->len > g->pos && !send_gathered())
        return -1;
      memcpy(g->image + g->pos, bytes, static_cast<size_t>(count));
      mark_written(g->pos, end);
      g->pos = end;
      return count;
    }
    if (g->pos < image_size && overlaps_written(g->pos, end) && !send_gathered()) return -1;
    if (g->len != 0 && (g->start + g->len != g->pos || g->len + count > gather_size) &&
        !send_gathered())
      return -1;
    if (count >= gather_size) {
      if (!write_at(fileno(f), bytes, count, g->pos)) return -1;
    } else {
      if (g->len == 0) g->start = g->pos;
      memcpy(g->data + g->len, bytes, static_cast<size_t>(count));
      g->len += count;
    }
    g->pos = end;
    return count;
  }
  clearerr(f);
  int64_t written = static_cast<int64_t>(fwrite(buffer, 1, count, f));
  if (written < count && ferror(f)) {
    xol_set_error(xol_error_system_call);
    return -1;
  }
  return written;
}

int64_t cache_btell(xol *abfd) {
  FILE *f = stream_of(abfd, cache_flag_no_open);
  if (f == nullptr)
    // Closed: the host position saved when the holding file was evicted.
    return xol_core::holding_file(abfd)->position;
  if (const read_window *w = window_of(xol_core::holding_file(abfd))) return w->pos;
  if (gather.owner == xol_core::holding_file(abfd)) return gather.pos;
  return real_ftell(f);
}

int cache_bseek(xol *abfd, int64_t offset, int whence) {
  FILE *f = stream_of(abfd, whence == SEEK_CUR ? 0 : cache_flag_no_seek);
  if (f == nullptr) return -1;
  xol *holder = xol_core::holding_file(abfd);
  if (whence == SEEK_SET || whence == SEEK_CUR)
    if (read_window *w = use_window(holder, f)) {
      int64_t target = offset;
      if (whence == SEEK_CUR && __builtin_add_overflow(w->pos, offset, &target)) {
        errno = EOVERFLOW;
        return -1;
      }
      if (target < 0) {
        errno = EINVAL;
        return -1;
      }
      // As with the stream, what was read before a seek is read again
      // after it: the file may have changed meanwhile.
      w->pos = target;
      if (target < w->start || target - w->start >= w->len) w->len = 0;
      return 0;
    }
  if (gather.owner == holder && (whence == SEEK_SET || whence == SEEK_CUR)) {
    int64_t target = offset;
    if (whence == SEEK_CUR && __builtin_add_overflow(gather.pos, offset, &target)) {
      errno = EOVERFLOW;
      return -1;
    }
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    gather.pos = target;
    return 0;
  }
  if (!end_gather(holder, true)) return -1;
  if (!end_window(holder, f, true)) return -1;
  return real_fseek(f, offset, whence);
}

int cache_bclose(xol *abfd) { return xol_cache_close(abfd) ? 0 : -1; }

int cache_bflush(xol *abfd) {
  FILE *f = stream_of(abfd, cache_flag_no_open);
  if (f == nullptr) return 0;
  if (!end_gather(xol_core::holding_file(abfd), true)) return -1;
  int r = fflush(f);
  if (r < 0) xol_set_error(xol_error_system_call);
  return r;
}

int cache_bstat(xol *abfd, struct stat *sb) {
  FILE *f = stream_of(abfd, cache_flag_no_seek_error);
  if (f == nullptr) return -1;
  const xol *holder = xol_core::holding_file(abfd);
  if (!end_gather(holder, true)) return -1;
  if (holder == stat_owner) {
    *sb = stat_saved;
    return 0;
  }
  int r = fstat(fileno(f), sb);
  if (r < 0)
    xol_set_error(xol_error_system_call);
  else if (holder->direction == xol_direction_read) {
    stat_saved = *sb;
    stat_owner = holder;
  }
  return r;
}

void *cache_bmmap(xol *abfd, void *addr, uint64_t len, int prot, int flags, int64_t offset,
                  void **map_addr, uint64_t *map_len) {
  void *failed = reinterpret_cast<void *>(-1);
  if (abfd->flags & FILEF_IN_MEMORY) _xol_abort("cache.cc", __LINE__, "cache_bmmap");
  FILE *f = stream_of(abfd, cache_flag_no_seek_error);
  if (f == nullptr) return failed;
  if (!end_gather(xol_core::holding_file(abfd), true)) return failed;
  // The range must lie inside the descriptor's own bytes: the member for
  // an archive member, the file otherwise.
  uint64_t end;
  if (offset < 0 || __builtin_add_overflow(static_cast<uint64_t>(offset), len, &end)) {
    xol_set_error(xol_error_file_truncated);
    return failed;
  }
  uint64_t limit;
  if (abfd->member_data != nullptr)
    limit = xol_core::member_parsed_size(abfd);
  else {
    struct stat st;
    if (fstat(fileno(f), &st) < 0) {
      xol_set_error(xol_error_system_call);
      return failed;
    }
    limit = static_cast<uint64_t>(st.st_size);
  }
  uint64_t base;
  uint64_t file_offset;
  if (end > limit || !xol_core::member_base(abfd, &base) ||
      __builtin_add_overflow(static_cast<uint64_t>(offset), base, &file_offset) ||
      file_offset > static_cast<uint64_t>(INT64_MAX)) {
    xol_set_error(xol_error_file_truncated);
    return failed;
  }
  if (page_mask == 0) page_mask = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) - 1;
  uint64_t page_offset = file_offset & ~page_mask;
  uint64_t page_len;
  if (__builtin_add_overflow(len, (file_offset - page_offset) + page_mask, &page_len)) {
    xol_set_error(xol_error_file_truncated);
    return failed;
  }
  page_len &= ~page_mask;
  void *mapped = mmap(addr, page_len, prot, flags, fileno(f), static_cast<off_t>(page_offset));
  if (mapped == MAP_FAILED) {
    xol_set_error(xol_error_system_call);
    return failed;
  }
  *map_addr = mapped;
  *map_len = page_len;
  return static_cast<char *>(mapped) + (file_offset & page_mask);
}

}  // namespace

namespace xol_core {

// A view's mapping (core/view.h): the range is checked against the size the
// holding file has now, so no mapped page lies past its end when the view
// is made.
bool map_range(xol *abfd, uint64_t pos, uint64_t size, MappedRange *out) {
  if (abfd->iovec != &cache_iovec || (abfd->flags & FILEF_IN_MEMORY) != 0 || size == 0)
    return false;
  xol *holder = holding_file(abfd);
  if (holder->direction != xol_direction_read) return false;
  uint64_t base, start, end;
  if (!member_base(abfd, &base) || __builtin_add_overflow(base, pos, &start) ||
      __builtin_add_overflow(start, size, &end))
    return false;
  FILE *f = stream_of(abfd, 0);
  if (f == nullptr) return false;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  out->fits = end <= static_cast<uint64_t>(st.st_size);
  if (!out->fits) return true;
  if (page_mask == 0) page_mask = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) - 1;
  uint64_t page_offset = start & ~page_mask;
  size_t length = static_cast<size_t>(end - page_offset);
  void *p =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fileno(f), static_cast<off_t>(page_offset));
  if (p == MAP_FAILED) return false;
  out->base = p;
  out->length = length;
  out->data = static_cast<unsigned char *>(p) + (start - page_offset);
  return true;
}

void unmap_range(void *base, size_t length) { munmap(base, length); }

const xol_iovec cache_iovec = {
    cache_bread,  cache_bwrite, cache_btell, cache_bseek,
    cache_bclose, cache_bflush, cache_bstat, cache_bmmap,
};

}  // namespace xol_core

extern "C" {

FILE *real_fopen(const char *filename, const char *mode) {
  if (filename == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *f = fopen(filename, mode);
  if (f != nullptr) {
    int fd = fileno(f);
    int fdflags = fcntl(fd, F_GETFD, 0);
    if (fdflags >= 0) (void)fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
  }
  return f;
}

int64_t real_ftell(FILE *stream) { return static_cast<int64_t>(ftello(stream)); }

int real_fseek(FILE *stream, int64_t offset, int whence) {
  return fseeko(stream, static_cast<off_t>(offset), whence);
}

bool xol_cache_init(xol *abfd) {
  XOL_ASSERT(abfd->stream != nullptr);
  if (open_files >= max_open_files && !xol_cache_evict_one()) return false;
  abfd->iovec = &xol_core::cache_iovec;
  insert(abfd);
  open_files++;
  return true;
}

FILE *xol_open_file(xol *abfd) {
  abfd->cacheable = 1;
  if (open_files >= max_open_files && !xol_cache_evict_one()) return nullptr;
  FILE *f = nullptr;
  switch (abfd->direction) {
    case xol_direction_none:
    case xol_direction_read: f = real_fopen(abfd->filename, "r"); break;
    case xol_direction_write:
    case xol_direction_both:
      if (abfd->opened_once)
        // The file holds what was written before: reopen it without
        // truncating, and fail rather than start an empty one.
        f = real_fopen(abfd->filename, "r+");
      else {
        struct stat st;
        if (abfd->filename != nullptr && stat(abfd->filename, &st) == 0 && st.st_size != 0)
          unlink_if_ordinary(abfd->filename);
        f = real_fopen(abfd->filename, "w+");
        abfd->opened_once = 1;
      }
      break;
  }
  if (f == nullptr) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  abfd->stream = f;
  if (!xol_cache_init(abfd)) {
    fclose(f);
    abfd->stream = nullptr;
    return nullptr;
  }
  // An output's writes are gathered here, not in the stream (which has
  // seen no I/O yet).
  start_gathering(abfd, f);
  return f;
}

FILE *xol_cache_lookup_worker(xol *abfd, enum cache_flag flags) {
  // The caller may use the stream itself: it takes over from the window.
  FILE *f = lookup_stream(abfd, flags);
  if (f != nullptr && (!end_gather(xol_core::holding_file(abfd), true) ||
                       !end_window(xol_core::holding_file(abfd), f, true))) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  return f;
}

}  // extern "C"

namespace {

FILE *lookup_stream(xol *abfd, cache_flag flags) {
  if (abfd->flags & FILEF_IN_MEMORY) _xol_abort("cache.cc", __LINE__, "xol_cache_lookup_worker");
  xol *holder = xol_core::holding_file(abfd);
  if (is_open(holder)) {
    if (holder != cache_head) {
      snip(holder);
      insert(holder);
    }
    return static_cast<FILE *>(holder->stream);
  }
  if (flags & cache_flag_no_open) return nullptr;
  FILE *f = xol_open_file(holder);
  if (f != nullptr) {
    if (flags & cache_flag_no_seek) return f;
    if (real_fseek(f, holder->position, SEEK_SET) == 0) return f;
    if (flags & cache_flag_no_seek_error) return f;
    xol_set_error(xol_error_system_call);
  }
  const char *text = xol_errmsg(xol_get_error());
  xol_core::report("reopening %B: %s\n", abfd, text);
  if (xol_get_error() == xol_error_on_input) free(const_cast<char *>(text));
  return nullptr;
}

}  // namespace

extern "C" {

bool xol_cache_close(xol *abfd) {
  if (abfd->iovec != &xol_core::cache_iovec || !is_open(abfd)) return true;
  return xol_cache_drop(abfd);
}

bool xol_cache_close_all(void) {
  bool ok = true;
  while (cache_head != nullptr) ok &= xol_cache_drop(cache_head);
  return ok;
}

}  // extern "C"
