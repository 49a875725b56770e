// Fuzz target for format recognition: the input is offered, as an object,
// an archive and a core file, to every target of the search list through
// xol_check_format_matches; what is recognised has its sections read and
// its compressed debugging sections decompressed.  The target grows with
// every reader that lands in the search list.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <xol/xol.h>

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
};

void *open_input(xol *, void *closure) { return closure; }

int64_t pread_input(xol *, void *stream, void *buffer, int64_t count, int64_t offset) {
  auto *in = static_cast<Input *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= in->size) return 0;
  uint64_t n = in->size - static_cast<uint64_t>(offset);
  if (static_cast<uint64_t>(count) < n) n = static_cast<uint64_t>(count);
  std::memcpy(buffer, in->data + offset, n);
  return static_cast<int64_t>(n);
}

int stat_input(xol *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Input *>(stream)->size);
  return 0;
}

void read_sections(xol *abfd) {
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & SECF_HAS_CONTENTS) == 0 || s->size > (1u << 24)) continue;
    if (s->name != nullptr && (std::strncmp(s->name, ".zdebug", 7) == 0 ||
                               std::strncmp(s->name, ".debug", 6) == 0))
      xol_init_section_decompress_status(abfd, s);
    unsigned char *contents = nullptr;
    if (s->size <= (1u << 24) && xol_malloc_and_get_section(abfd, s, &contents))
      std::free(contents);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  for (xol_format format : {xol_format_object, xol_format_archive, xol_format_core}) {
    xol *abfd =
        xol_openr_iovec("fuzz.bin", nullptr, open_input, &in, pread_input, nullptr, stat_input);
    if (abfd == nullptr) return 0;
    char **matching = nullptr;
    if (xol_check_format_matches(abfd, format, &matching)) {
      if (format == xol_format_object) read_sections(abfd);
    } else {
      std::free(matching);
    }
    xol_close(abfd);
  }
  return 0;
}
