// The descriptor's life cycle: creation with a unique identifier, the
// openers (by name, host descriptor, host stream, client callbacks, for
// writing, empty), switching an in-memory descriptor from writing to
// reading, closing, and the descriptor's object memory.
//
// A descriptor owns an object allocator (everything its operations
// allocate with xol_alloc lives there and goes when it is closed) and a
// section table with an allocator of its own.  Closing a written
// executable or shared object gives the file execute permission for those
// who may read it, as the umask allows.
#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/objalloc.h>
#include <xol/section.h>
#include <xol/target.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io-internal.h"
#include "core/section-internal.h"
#include "support/alloc-seam.h"

extern "C" {
int xol_use_reserved_id = 0;
}

namespace {

int32_t id_counter = 0;
uint32_t reserved_id_counter = 0;

// The process umask, read without changing it where the system says it.
mode_t current_umask() {
  if (FILE *f = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned int mask;
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A second descriptor of ABFD's host file when closing it must give the
// file execute permission, else -1.  It stays valid after the stream is
// closed, so that the mode is changed on the very file that was written.
int exec_fd_for(xol *abfd) {
  if (abfd->direction != xol_direction_write ||
      (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) == 0 ||
      (abfd->flags & FILEF_IN_MEMORY) != 0 || abfd->iovec != &xol_core::cache_iovec ||
      abfd->archive != nullptr)
    return -1;
  FILE *f = xol_cache_lookup_worker(abfd, cache_flag_no_seek_error);
  if (f == nullptr) return -1;
  return fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
}

void set_exec_bits(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    mode_t mask = current_umask();
    (void)fchmod(fd, (st.st_mode & 0777) | (0111 & ~mask));
  }
}

// Sets the direction from an fopen mode.
xol_direction direction_of(const char *mode) {
  switch (mode[0]) {
    case 'r': return mode[1] == '+' ? xol_direction_both : xol_direction_read;
    case 'w': return mode[1] == '+' ? xol_direction_both : xol_direction_write;
    case 'a': return mode[1] == '+' ? xol_direction_both : xol_direction_write;
    default: return xol_direction_write;
  }
}

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// A new descriptor with its target resolved, or null (then a given host
// descriptor FD is closed).
xol *new_with_target(const char *target, int fd) {
  xol *abfd = _xol_new_xol();
  if (abfd == nullptr) {
    if (fd != -1) close_keeping_errno(fd);
    return nullptr;
  }
  if (xol_find_target(target, abfd) == nullptr) {
    if (fd != -1) close_keeping_errno(fd);
    _xol_delete_xol(abfd);
    return nullptr;
  }
  return abfd;
}

// The end of both closes: the vector's own close (for a host file that is
// xol_cache_close; a block in memory is freed and a client's stream handed
// back, so that nothing the descriptor holds is left behind), the execute
// bits of a written executable through its still-open descriptor, and the
// descriptor's release.
bool close_stream_and_delete(xol *abfd) {
  int exec_fd = exec_fd_for(abfd);
  bool ok = abfd->iovec == nullptr || abfd->iovec->bclose(abfd) == 0;
  if (exec_fd != -1) {
    if (ok) set_exec_bits(exec_fd);
    close(exec_fd);
  }
  _xol_delete_xol(abfd);
  return ok;
}

// COUNT * SIZE in BYTES; an overflow is out of memory.
bool checked_product(uint64_t count, uint64_t size, uint64_t *bytes) {
  if (!__builtin_mul_overflow(count, size, bytes)) return true;
  xol_set_error(xol_error_no_memory);
  return false;
}

}  // namespace

extern "C" {

xol *_xol_new_xol(void) {
  auto *abfd = static_cast<xol *>(xol_support::sys_calloc(1, sizeof(xol)));
  if (abfd == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (xol_use_reserved_id != 0) {
    abfd->id = --reserved_id_counter;
    --xol_use_reserved_id;
  } else
    abfd->id = static_cast<uint32_t>(id_counter++);
  abfd->memory = objalloc_create();
  if (abfd->memory == nullptr) {
    xol_set_error(xol_error_no_memory);
    free(abfd);
    return nullptr;
  }
  abfd->arch = &xol_default_arch_struct;
  abfd->direction = xol_direction_none;
  abfd->format = xol_format_unknown;
  if (!xol_core::init_section_table(&abfd->section_table)) {
    objalloc_free(abfd->memory);
    free(abfd);
    return nullptr;
  }
  return abfd;
}

xol *_xol_new_xol_contained_in(xol *container) {
  xol *abfd = _xol_new_xol();
  if (abfd == nullptr) return nullptr;
  abfd->target = container->target;
  abfd->iovec = container->iovec;
  if (container->iovec == &xol_core::opncls_iovec) abfd->stream = container->stream;
  abfd->archive = container;
  abfd->direction = xol_direction_read;
  abfd->target_defaulted = container->target_defaulted;
  return abfd;
}

void _xol_delete_xol(xol *abfd) {
  if (abfd->memory != nullptr) {
    xol_hash_table_free(&abfd->section_table);
    objalloc_free(abfd->memory);
  }
  free(abfd->member_data);
  free(abfd);
}

bool _xol_free_cached_info(xol *abfd) {
  if (abfd->memory != nullptr) {
    xol_hash_table_free(&abfd->section_table);
    objalloc_free(abfd->memory);
    abfd->sections = nullptr;
    abfd->last_section = nullptr;
    abfd->symbols = nullptr;
    abfd->format_data = nullptr;
    abfd->client_data = nullptr;
    abfd->memory = nullptr;
  }
  return true;
}

xol *xol_fopen(const char *filename, const char *target, const char *mode, int fd) {
  xol *abfd = new_with_target(target, fd);
  if (abfd == nullptr) return nullptr;
  FILE *stream = fd != -1 ? fdopen(fd, mode) : real_fopen(filename, mode);
  if (stream == nullptr) {
    if (fd != -1) close_keeping_errno(fd);
    xol_set_error(xol_error_system_call);
    _xol_delete_xol(abfd);
    return nullptr;
  }
  abfd->stream = stream;
  abfd->filename = filename;
  abfd->direction = direction_of(mode);
  if (!xol_cache_init(abfd)) {
    fclose(stream);
    _xol_delete_xol(abfd);
    return nullptr;
  }
  abfd->opened_once = 1;
  abfd->cacheable = fd == -1;
  return abfd;
}

xol *xol_openr(const char *filename, const char *target) {
  return xol_fopen(filename, target, "r", -1);
}

xol *xol_fdopenr(const char *filename, const char *target, int fd) {
  int fdflags = fcntl(fd, F_GETFL);
  if (fdflags == -1) {
    close_keeping_errno(fd);
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  const char *mode;
  switch (fdflags & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY:
    case O_RDWR: mode = "r+"; break;
    default: _xol_abort("descriptor.cc", __LINE__, "xol_fdopenr");
  }
  return xol_fopen(filename, target, mode, fd);
}

xol *xol_openstreamr(const char *filename, const char *target, FILE *stream) {
  xol *abfd = new_with_target(target, -1);
  if (abfd == nullptr) return nullptr;
  abfd->stream = stream;
  abfd->filename = filename;
  abfd->direction = xol_direction_read;
  if (!xol_cache_init(abfd)) {
    // The stream stays the caller's.
    abfd->stream = nullptr;
    _xol_delete_xol(abfd);
    return nullptr;
  }
  return abfd;
}

xol *xol_openr_iovec(const char *filename, const char *target,
                     void *(*open_func)(xol *abfd, void *open_closure), void *open_closure,
                     int64_t (*pread_func)(xol *abfd, void *stream, void *buffer, int64_t count,
                                           int64_t offset),
                     int (*close_func)(xol *abfd, void *stream),
                     int (*stat_func)(xol *abfd, void *stream, struct stat *sb)) {
  xol *abfd = new_with_target(target, -1);
  if (abfd == nullptr) return nullptr;
  abfd->filename = filename;
  abfd->direction = xol_direction_read;
  void *stream = open_func(abfd, open_closure);
  if (stream == nullptr) {
    _xol_delete_xol(abfd);
    return nullptr;
  }
  if (!xol_core::attach_opncls(abfd, stream, pread_func, close_func, stat_func)) {
    // The client's stream was opened for this descriptor: give it back.
    if (close_func != nullptr) close_func(abfd, stream);
    _xol_delete_xol(abfd);
    return nullptr;
  }
  return abfd;
}

xol *xol_openw(const char *filename, const char *target) {
  xol *abfd = new_with_target(target, -1);
  if (abfd == nullptr) return nullptr;
  abfd->filename = filename;
  abfd->direction = xol_direction_write;
  if (xol_open_file(abfd) == nullptr) {
    xol_set_error(xol_error_system_call);
    _xol_delete_xol(abfd);
    return nullptr;
  }
  return abfd;
}

xol *xol_create(const char *filename, xol *templ) {
  xol *abfd = _xol_new_xol();
  if (abfd == nullptr) return nullptr;
  abfd->filename = filename;
  if (templ != nullptr) abfd->target = templ->target;
  abfd->direction = xol_direction_none;
  if (abfd->target != nullptr) xol_set_format(abfd, xol_format_object);
  return abfd;
}

bool xol_make_writable(xol *abfd) {
  if (abfd->direction != xol_direction_none) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  auto *bim = static_cast<xol_in_memory *>(xol_support::sys_malloc(sizeof(xol_in_memory)));
  if (bim == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  bim->size = 0;
  bim->buffer = nullptr;
  abfd->stream = bim;
  abfd->flags |= FILEF_IN_MEMORY;
  abfd->origin = 0;
  abfd->direction = xol_direction_write;
  abfd->position = 0;
  abfd->iovec = &_xol_memory_iovec;
  return true;
}

bool xol_make_readable(xol *abfd) {
  if (abfd->direction != xol_direction_write || (abfd->flags & FILEF_IN_MEMORY) == 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (abfd->target != nullptr &&
      (!abfd->target->write_contents[abfd->format](abfd) || !abfd->target->close_and_cleanup(abfd)))
    return false;
  abfd->position = 0;
  abfd->format = xol_format_unknown;
  abfd->archive = nullptr;
  abfd->origin = 0;
  abfd->arch = &xol_default_arch_struct;
  abfd->section_count = 0;
  abfd->client_data = nullptr;
  abfd->direction = xol_direction_read;
  abfd->sections = nullptr;
  abfd->symbol_count = 0;
  abfd->symbols = nullptr;
  abfd->format_data = nullptr;
  abfd->cacheable = 0;
  abfd->opened_once = 0;
  abfd->mtime_set = 0;
  abfd->output_started = 0;
  abfd->target_defaulted = 1;
  // What was built for writing (sections, symbols, relocations) is written
  // out now: both pools go, and the reading side starts with fresh ones.
  // The name moves into the new pool, as it may live in the old one.
  objalloc *pool = objalloc_create();
  xol_hash_table table;
  if (pool == nullptr || !xol_core::init_section_table(&table)) {
    if (pool != nullptr) objalloc_free(pool);
    xol_set_error(xol_error_no_memory);
    return false;
  }
  if (abfd->filename != nullptr) {
    size_t len = strlen(abfd->filename) + 1;
    auto *name = static_cast<char *>(objalloc_quick_alloc(pool, len));
    if (name == nullptr) {
      xol_hash_table_free(&table);
      objalloc_free(pool);
      xol_set_error(xol_error_no_memory);
      return false;
    }
    memcpy(name, abfd->filename, len);
    abfd->filename = name;
  }
  xol_hash_table_free(&abfd->section_table);
  objalloc_free(abfd->memory);
  abfd->memory = pool;
  abfd->section_table = table;
  xol_section_list_clear(abfd);
  xol_check_format(abfd, xol_format_object);
  return true;
}

bool xol_close(xol *abfd) {
  if (abfd->direction == xol_direction_write || abfd->direction == xol_direction_both)
    if (abfd->target != nullptr && !abfd->target->write_contents[abfd->format](abfd)) return false;
  if (abfd->target != nullptr && !abfd->target->close_and_cleanup(abfd)) return false;
  return close_stream_and_delete(abfd);
}

bool xol_close_all_done(xol *abfd) { return close_stream_and_delete(abfd); }

void *xol_alloc(xol *abfd, uint64_t size) {
  void *block = nullptr;
  if (abfd->memory != nullptr && size <= SIZE_MAX)
    block = objalloc_quick_alloc(abfd->memory, static_cast<size_t>(size));
  if (block == nullptr) xol_set_error(xol_error_no_memory);
  return block;
}

void *xol_alloc2(xol *abfd, uint64_t count, uint64_t size) {
  uint64_t bytes;
  return checked_product(count, size, &bytes) ? xol_alloc(abfd, bytes) : nullptr;
}

void *xol_zalloc(xol *abfd, uint64_t size) {
  void *block = xol_alloc(abfd, size);
  if (block != nullptr) memset(block, 0, static_cast<size_t>(size));
  return block;
}

void *xol_zalloc2(xol *abfd, uint64_t count, uint64_t size) {
  uint64_t bytes;
  return checked_product(count, size, &bytes) ? xol_zalloc(abfd, bytes) : nullptr;
}

void xol_release(xol *abfd, void *block) { objalloc_free_block(abfd->memory, block); }

}  // extern "C"
