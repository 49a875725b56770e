// Fuzz target: the text formats (S-records with and without a symbol
// block, Intel hex, Tektronix hex) and raw binary: recognition by probing
// and by name, every section's contents (the first 4 KiB of each, then a
// window at its end) and the symbol table.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/xol.h>

namespace {

struct Buffer {
  const uint8_t *data;
  size_t size;
};

void *open_buffer(xol *, void *closure) { return closure; }

int64_t pread_buffer(xol *, void *stream, void *buf, int64_t count, int64_t offset) {
  auto *b = static_cast<Buffer *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= b->size) return 0;
  size_t n = b->size - static_cast<size_t>(offset);
  if (static_cast<uint64_t>(count) < n) n = static_cast<size_t>(count);
  std::memcpy(buf, b->data + offset, n);
  return static_cast<int64_t>(n);
}

int close_buffer(xol *, void *) { return 0; }

int stat_buffer(xol *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Buffer *>(stream)->size);
  return 0;
}

void ignore_errors(const char *, ...) {}

void exercise(const uint8_t *data, size_t size, const char *target) {
  Buffer b{data, size};
  xol *abfd = xol_openr_iovec("fuzz", target, open_buffer, &b, pread_buffer, close_buffer,
                              stat_buffer);
  if (abfd == nullptr) return;
  if (xol_check_format(abfd, xol_format_object)) {
    unsigned char buf[4096];
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      uint64_t n = s->size < sizeof buf ? s->size : sizeof buf;
      xol_get_section_contents(abfd, s, buf, 0, n);
      if (s->size > sizeof buf)
        xol_get_section_contents(abfd, s, buf, static_cast<int64_t>(s->size - n) & INT64_MAX, n);
    }
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound > 0 && bound < (1 << 24)) {
      std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
      xol_canonicalize_symtab(abfd, symbols.data());
    }
  }
  xol_close(abfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xol_set_error_handler(ignore_errors);
    return true;
  }();
  (void)init;
  exercise(data, size, nullptr);
  for (const char *target : {"srec", "symbolsrec", "ihex", "tekhex", "binary"})
    exercise(data, size, target);
  return 0;
}
