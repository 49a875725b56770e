// The checked view: every read of file data goes through one owning,
// bounds-checked span of bytes.
//
// A View is the bytes of a range of a descriptor's file.  It either borrows
// them (from a mapping of the file, or from another view) or owns a heap
// copy, and gives back what it owns when it goes, so a reader that fails
// half-way frees nothing by hand.  Every access names an offset and a
// length that are checked against the view, with overflow-checked
// arithmetic, before a byte is touched:
//
//   View v = View::read(abfd, hdr.sh_offset, hdr.sh_size);
//   if (!v) return false;                       // the error is set
//   const Verdef *d = v.at<Verdef>(pos);        // null unless it lies whole
//   View names = v.slice(off, len);             // borrows from v
//   const char *s = v.string(name_off);         // null unless NUL-terminated inside
//
// A large view of a file opened for reading from the host is served from a
// read-only mapping of its range, so reading it copies nothing; smaller
// ones are copied, which costs less than a mapping.  A mapped page past the
// end of a file faults when touched, so each mapping is made for one view,
// after the file's size is taken, and only when the file holds the whole
// range; it goes with the view.  A file that shrank since it was opened
// thus gives file_truncated.
#ifndef XOL_CORE_VIEW_H
#define XOL_CORE_VIEW_H

#include <xol/descriptor.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace xol_core {

// Overflow-checked arithmetic on sizes and offsets read from files: true
// when the result does not fit.
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t *r) {
  return __builtin_add_overflow(a, b, r);
}
inline bool mul_overflows(uint64_t a, uint64_t b, uint64_t *r) {
  return __builtin_mul_overflow(a, b, r);
}

// A read-only mapping of SIZE bytes at POS of a descriptor (the open-file
// cache makes it).
struct MappedRange {
  void *base = nullptr;  // what mmap returned
  size_t length = 0;     // what was mapped
  const unsigned char *data = nullptr;
  bool fits = false;  // the file holds the range
};
// False (no error set) when the descriptor cannot be mapped; true with
// OUT->fits clear when the file does not hold the range now, else true
// with the range mapped.
bool map_range(xol *abfd, uint64_t pos, uint64_t size, MappedRange *out);
void unmap_range(void *base, size_t length);

class View {
 public:
  // An empty, failed view.
  View() = default;
  // Borrows SIZE bytes at DATA.
  View(const void *data, uint64_t size)
      : data_(static_cast<const unsigned char *>(data)), size_(size), ok_(true) {}
  // Takes a heap block of SIZE bytes (allocated with malloc).
  static View adopt(unsigned char *heap, uint64_t size) {
    View v(heap, size);
    v.heap_ = heap;
    return v;
  }
  // The SIZE bytes at POS of ABFD: checked against the file's size,
  // borrowed from a mapping or read into a heap copy.  A failed view (with
  // the error set: file_truncated, no_memory, system_call) on failure.
  static View read(xol *abfd, uint64_t pos, uint64_t size);

  View(View &&o) noexcept { take(o); }
  View &operator=(View &&o) noexcept {
    if (this != &o) {
      drop();
      take(o);
    }
    return *this;
  }
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  ~View() { drop(); }

  explicit operator bool() const { return ok_; }
  // True when the view holds a heap copy of its bytes (which stay valid
  // whatever happens to the file).
  bool is_copy() const { return heap_ != nullptr; }
  const unsigned char *data() const { return data_; }
  uint64_t size() const { return size_; }

  // True when LEN bytes lie whole at offset OFF.
  bool fits(uint64_t off, uint64_t len) const {
    uint64_t end;
    return ok_ && !add_overflows(off, len, &end) && end <= size_;
  }
  // The record T (a struct of byte-aligned fields) at OFF, or null when it
  // does not lie whole inside the view.
  template <typename T>
  const T *at(uint64_t off) const {
    static_assert(alignof(T) == 1, "records in a view are byte-aligned");
    return fits(off, sizeof(T)) ? reinterpret_cast<const T *>(data_ + off) : nullptr;
  }
  // The COUNT records T from OFF, or null when they do not all fit.
  template <typename T>
  const T *array(uint64_t off, uint64_t count) const {
    static_assert(alignof(T) == 1, "records in a view are byte-aligned");
    uint64_t bytes;
    if (mul_overflows(count, sizeof(T), &bytes) || !fits(off, bytes)) return nullptr;
    return reinterpret_cast<const T *>(data_ + off);
  }
  // LEN bytes at OFF, borrowed from this view (which must outlive it); a
  // failed view when they do not fit.
  View slice(uint64_t off, uint64_t len) const {
    return fits(off, len) ? View(data_ + off, len) : View();
  }
  // The NUL-terminated string at OFF, or null when it does not end inside
  // the view.
  const char *string(uint64_t off) const {
    if (!ok_ || off >= size_) return nullptr;
    const void *nul = std::memchr(data_ + off, 0, size_ - off);
    return nul != nullptr ? reinterpret_cast<const char *>(data_ + off) : nullptr;
  }
  // The bytes from OFF up to the first NUL or the end of the view, at most
  // MAX of them; empty when OFF lies outside.
  std::string_view bounded_string(uint64_t off, uint64_t max = UINT64_MAX) const {
    if (!ok_ || off >= size_) return {};
    uint64_t len = size_ - off < max ? size_ - off : max;
    const char *p = reinterpret_cast<const char *>(data_ + off);
    const void *nul = std::memchr(p, 0, len);
    return {p, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - p) : len};
  }

 private:
  void take(View &o) {
    data_ = o.data_;
    size_ = o.size_;
    ok_ = o.ok_;
    heap_ = o.heap_;
    map_base_ = o.map_base_;
    map_length_ = o.map_length_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.ok_ = false;
    o.heap_ = nullptr;
    o.map_base_ = nullptr;
    o.map_length_ = 0;
  }
  void drop();

  const unsigned char *data_ = nullptr;
  uint64_t size_ = 0;
  bool ok_ = false;
  unsigned char *heap_ = nullptr;
  void *map_base_ = nullptr;
  size_t map_length_ = 0;
};

// Copies SIZE bytes at POS of ABFD into BUF by a seek and a read.  False
// with file_truncated (or the host's error) when the file does not hold
// them.
bool read_bytes(xol *abfd, uint64_t pos, void *buf, uint64_t size);

}  // namespace xol_core

#endif
