// The checked view's reads (core/view.h): bytes of a descriptor served from
// a mapping of its file, or copied to the heap by a seek and a read where
// the descriptor cannot be mapped (memory blocks, client callbacks, pipes,
// files open for writing).
#include "core/view.h"

#include <xol/error.h>

#include <sys/stat.h>

#include <cstdlib>

namespace xol_core {
namespace {

bool truncated() {
  xol_set_error(xol_error_file_truncated);
  return false;
}

// Seeks to POS and reads SIZE bytes into BUF.
bool seek_and_read(xol *abfd, uint64_t pos, void *buf, uint64_t size) {
  if (pos > static_cast<uint64_t>(INT64_MAX)) return truncated();
  if (xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  if (static_cast<uint64_t>(xol_bread(buf, size, abfd)) != size) {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_file_truncated);
    return false;
  }
  return true;
}

// Views of fewer bytes are copied: making and dropping a mapping costs more
// than reading them.
constexpr uint64_t kMapAtLeast = 256 * 1024;

}  // namespace

void View::drop() {
  std::free(heap_);
  if (map_base_ != nullptr) unmap_range(map_base_, map_length_);
  heap_ = nullptr;
  map_base_ = nullptr;
  map_length_ = 0;
}

View View::read(xol *abfd, uint64_t pos, uint64_t size) {
  uint64_t end;
  if (add_overflows(pos, size, &end)) {
    truncated();
    return {};
  }
  MappedRange m;
  if (size >= kMapAtLeast && map_range(abfd, pos, size, &m)) {
    if (!m.fits) {
      truncated();
      return {};
    }
    View v(m.data, size);
    v.map_base_ = m.base;
    v.map_length_ = m.length;
    return v;
  }
  // A copy: the size is checked against the file's first, so that a size
  // read from the file cannot ask for more memory than the file holds.
  struct stat st;
  if (xol_stat(abfd, &st) == 0 && end > static_cast<uint64_t>(st.st_size)) {
    truncated();
    return {};
  }
  auto *buf = static_cast<unsigned char *>(std::malloc(size ? size : 1));
  if (buf == nullptr) {
    xol_set_error(xol_error_no_memory);
    return {};
  }
  if (!seek_and_read(abfd, pos, buf, size)) {
    std::free(buf);
    return {};
  }
  return adopt(buf, size);
}

bool read_bytes(xol *abfd, uint64_t pos, void *buf, uint64_t size) {
  return seek_and_read(abfd, pos, buf, size);
}

}  // namespace xol_core
