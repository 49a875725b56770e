// Compressed section contents.
//
// Debugging sections may be stored compressed with zlib in two forms:
//
//   ".zdebug" form: the ASCII bytes "ZLIB", the uncompressed size as an
//     8-byte big-endian number, then one or more complete zlib streams;
//   ELF form (SHF_COMPRESSED, gABI): an Elf32_Chdr {ch_type, ch_size,
//     ch_addralign} or Elf64_Chdr {ch_type, ch_reserved, ch_size,
//     ch_addralign} in the file's byte order with ch_type ELFCOMPRESS_ZLIB
//     (1), then the zlib stream.
//
// A section read from an ELF file says which form it has: SHF_COMPRESSED
// in its header means the ELF form (whatever its first bytes are), no flag
// means the ".zdebug" form.  A section of an ELF target that was not read
// from a section header, and does not begin with "ZLIB", is taken to carry
// a compression header of the target's class.  A section in
// decompress-on-read state holds the stored size in compressed_size and
// the uncompressed size in size; its contents are inflated straight into
// the caller's buffer when they are asked for.
//
// Both sizes come from the file.  Before anything is allocated the stored
// size is checked against the file's size and the uncompressed size
// against what deflate can produce from the stored bytes (at most 1032
// bytes per input byte), and the decompressed bytes must fill the buffer
// exactly: a stream that ends early or has more to give is bad data
// (bytes after the last complete stream are padding and are left alone).
#include <xol/section.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/target.h>

#include "core/compress-internal.h"

namespace xol_core {
uint64_t sections_made_in_memory = 0;

void free_section_heap_contents(const xol *abfd, xol_section *list) {
  if (abfd->direction != xol_direction_read && abfd->direction != xol_direction_both) return;
  for (xol_section *s = list; s != nullptr; s = s->next)
    if (s->compress_status == compress_status_in_memory && s->contents != nullptr) {
      std::free(s->contents);
      s->contents = nullptr;
    }
}
}  // namespace xol_core

namespace {

constexpr unsigned zlib_header_size = 12;
constexpr unsigned elf32_chdr_size = 12;
constexpr unsigned elf64_chdr_size = 24;
constexpr unsigned elfcompress_zlib = 1;
// Deflate's largest expansion: a 258-byte match in one bit, and a little.
constexpr uint64_t max_inflate_ratio = 1032;

// The compression header of a section: its size and the announced
// uncompressed size.
struct header_info {
  unsigned size;
  uint64_t uncompressed_size;
};

// The size of an ELF compression header for the descriptor's class, 0 for
// a target that is not ELF.  An ELF vector's back-end record gives its
// class; a vector without one is named for its class.
unsigned elf_chdr_size(const xol *abfd) {
  const xol_target *target = abfd->target;
  if (target == nullptr || target->flavour != xol_flavour_elf) return 0;
  auto *backend = static_cast<const elf_backend_record *>(target->backend_record);
  if (backend != nullptr && backend->size_info != nullptr) {
    if (backend->size_info->elf_class == ELF_CLASS64) return elf64_chdr_size;
    if (backend->size_info->elf_class == ELF_CLASS32) return elf32_chdr_size;
    return 0;
  }
  if (std::strncmp(target->name, "elf64", 5) == 0) return elf64_chdr_size;
  if (std::strncmp(target->name, "elf32", 5) == 0) return elf32_chdr_size;
  return 0;
}

// Whether SECTION was read from an ELF section header flagged
// SHF_COMPRESSED.  The sections of a vector with a back-end record carry
// the ELF section data, header included.
bool elf_flagged(const xol *abfd, const xol_section *section) {
  if (elf_chdr_size(abfd) == 0 || abfd->target->backend_record == nullptr) return false;
  auto *data = static_cast<const elf_section_data *>(section->format_data);
  return data != nullptr && (data->this_hdr.sh_flags & ELF_SHF_COMPRESSED) != 0;
}

// Reads the stored bytes of SECTION from OFFSET, bypassing the
// compression state.
bool read_stored(xol *abfd, xol_section *section, void *buffer, uint64_t count) {
  unsigned saved_status = section->compress_status;
  uint64_t saved_size = section->size;
  if (saved_status == compress_status_decompress_on_read) section->size = section->compressed_size;
  section->compress_status = compress_status_none;
  bool ok = xol_get_section_contents(abfd, section, buffer, 0, count);
  section->compress_status = saved_status;
  section->size = saved_size;
  return ok;
}

// Parses the compression header at the start of STORED (LENGTH bytes of
// SECTION); false when there is none.
bool parse_header(const xol *abfd, const xol_section *section, const unsigned char *stored,
                  uint64_t length, header_info *info) {
  if (!elf_flagged(abfd, section) && length >= zlib_header_size &&
      std::memcmp(stored, "ZLIB", 4) == 0) {
    *info = {zlib_header_size, xol_getb64(stored + 4)};
    return true;
  }
  unsigned chdr = elf_chdr_size(abfd);
  if (chdr == 0 || length < chdr) return false;
  bool big = abfd->target->header_byte_order == xol_endian_big;
  auto get32 = big ? xol_getb32 : xol_getl32;
  auto get64 = big ? xol_getb64 : xol_getl64;
  if (get32(stored) != elfcompress_zlib) return false;
  uint64_t size = chdr == elf64_chdr_size ? get64(stored + 8) : get32(stored + 4);
  *info = {chdr, size};
  return true;
}

// Whether a section of STORED bytes with header INFO could hold what it
// claims.
bool plausible(xol *abfd, const xol_section *section, uint64_t stored, const header_info &info) {
  uint64_t payload = stored - info.size;
  uint64_t limit;
  if (__builtin_mul_overflow(payload, max_inflate_ratio, &limit)) limit = UINT64_MAX;
  if (info.uncompressed_size > limit) return false;
  if (info.uncompressed_size > SIZE_MAX) return false;
  return true;
}

// Whether COUNT stored bytes of SECTION can exist in the file: a section
// read from the file cannot be larger than the file.
bool stored_size_fits(xol *abfd, const xol_section *section, uint64_t count) {
  if (section->flags & SECF_IN_MEMORY) return true;
  if ((section->flags & SECF_HAS_CONTENTS) == 0) return true;
  uint64_t file_size = xol_get_size(abfd);
  if (file_size == 0) return count <= SIZE_MAX;
  return count <= file_size;
}

// Inflates the zlib streams of IN into exactly OUT_SIZE bytes at OUT.
bool inflate_exactly(const unsigned char *in, uint64_t in_size, unsigned char *out,
                     uint64_t out_size) {
  z_stream stream{};
  if (inflateInit_(&stream, "1.2.8", static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  int rc = Z_OK;
  uint64_t in_left = in_size;
  uint64_t out_left = out_size;
  const unsigned char *next_in = in;
  unsigned char *next_out = out;
  // zlib counts in 32-bit units; feed it in pieces for larger sections.
  while (in_left > 0 && out_left > 0) {
    stream.next_in = const_cast<unsigned char *>(next_in);
    stream.avail_in = static_cast<uInt>(in_left > 0x40000000 ? 0x40000000 : in_left);
    stream.next_out = next_out;
    stream.avail_out = static_cast<uInt>(out_left > 0x40000000 ? 0x40000000 : out_left);
    uInt given_in = stream.avail_in;
    uInt given_out = stream.avail_out;
    bool last_piece = given_in == in_left && given_out == out_left;
    rc = inflate(&stream, last_piece ? Z_FINISH : Z_NO_FLUSH);
    uint64_t used_in = given_in - stream.avail_in;
    uint64_t made_out = given_out - stream.avail_out;
    next_in += used_in;
    in_left -= used_in;
    next_out += made_out;
    out_left -= made_out;
    if (rc == Z_STREAM_END) {
      // Another stream may follow.
      rc = inflateReset(&stream);
      if (rc != Z_OK) break;
      continue;
    }
    if (rc == Z_OK && !last_piece && (used_in != 0 || made_out != 0)) continue;
    // Anything else before the end of a stream: truncated, corrupt, or
    // more output than announced.
    rc = Z_DATA_ERROR;
    break;
  }
  bool ended_between_streams = rc == Z_OK && stream.total_in == 0;
  inflateEnd(&stream);
  // The output must be full and the last stream complete (a reset stream
  // has consumed nothing yet).  Bytes after the last stream are padding:
  // llvm-objcopy leaves 12 of them behind a 32-bit ELF header.
  return rc == Z_OK && out_left == 0 && ended_between_streams;
}

}  // namespace

extern "C" {

bool xol_is_section_compressed(xol *abfd, xol_section *section) {
  unsigned char header[zlib_header_size];
  unsigned saved_status = section->compress_status;
  section->compress_status = compress_status_none;
  bool ok = xol_get_section_contents(abfd, section, header, 0, sizeof header);
  section->compress_status = saved_status;
  return ok && std::memcmp(header, "ZLIB", 4) == 0;
}

bool xol_init_section_decompress_status(xol *abfd, xol_section *section) {
  if (section->raw_size != 0 || section->contents != nullptr ||
      section->compress_status != compress_status_none) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  unsigned char header[elf64_chdr_size];
  // The first 12 bytes, or the 24 of a 64-bit ELF header when there are
  // that many.
  uint64_t want = section->size >= sizeof header ? sizeof header : zlib_header_size;
  if (!xol_get_section_contents(abfd, section, header, 0, want)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  header_info info;
  if (!parse_header(abfd, section, header, want, &info)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  if (!plausible(abfd, section, section->size, info)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  section->compressed_size = section->size;
  section->size = info.uncompressed_size;
  section->compress_status = compress_status_decompress_on_read;
  return true;
}

bool xol_compress_section_contents(xol *abfd, xol_section *section, unsigned char *buffer,
                                   uint64_t size) {
  uLong bound = compressBound(size);
  auto *out = static_cast<unsigned char *>(xol_malloc(bound + zlib_header_size));
  if (out == nullptr) return false;
  uLongf length = bound;
  if (compress(out + zlib_header_size, &length, buffer, size) != Z_OK) {
    std::free(out);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  std::memcpy(out, "ZLIB", 4);
  xol_putb64(size, out + 4);
  if (buffer == section->contents) std::free(buffer);
  section->contents = out;
  section->size = length + zlib_header_size;
  section->compress_status = compress_status_in_memory;
  xol_core::sections_made_in_memory++;
  return true;
}

bool xol_init_section_compress_status(xol *abfd, xol_section *section) {
  if ((abfd->direction != xol_direction_read && abfd->direction != xol_direction_both) ||
      section->size == 0 || section->raw_size != 0 || section->contents != nullptr ||
      section->compress_status != compress_status_none) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!stored_size_fits(abfd, section, section->size)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  auto *contents = static_cast<unsigned char *>(xol_malloc(section->size));
  if (contents == nullptr) return false;
  if (!xol_get_section_contents(abfd, section, contents, 0, section->size)) {
    std::free(contents);
    return false;
  }
  bool ok = xol_compress_section_contents(abfd, section, contents, section->size);
  std::free(contents);
  return ok;
}

bool xol_get_full_section_contents(xol *abfd, xol_section *section, unsigned char **buffer) {
  uint64_t size = (abfd->direction != xol_direction_write && section->raw_size != 0)
                      ? section->raw_size
                      : section->size;
  if (size == 0) return true;
  if (size > SIZE_MAX) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  unsigned char *out = *buffer;
  switch (section->compress_status) {
    case compress_status_none: {
      if (out == nullptr) {
        if (!stored_size_fits(abfd, section, size)) {
          xol_set_error(xol_error_file_truncated);
          return false;
        }
        out = static_cast<unsigned char *>(xol_malloc(size));
        if (out == nullptr) return false;
      }
      if (!xol_get_section_contents(abfd, section, out, 0, size)) {
        if (*buffer == nullptr) std::free(out);
        return false;
      }
      break;
    }
    case compress_status_in_memory: {
      if (section->contents == nullptr) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      if (out == nullptr) {
        out = static_cast<unsigned char *>(xol_malloc(size));
        if (out == nullptr) return false;
      }
      std::memcpy(out, section->contents, size);
      break;
    }
    case compress_status_decompress_on_read: {
      uint64_t stored_size = section->compressed_size;
      if (!stored_size_fits(abfd, section, stored_size)) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      auto *stored = static_cast<unsigned char *>(xol_malloc(stored_size));
      if (stored == nullptr) return false;
      if (!read_stored(abfd, section, stored, stored_size)) {
        std::free(stored);
        return false;
      }
      header_info info;
      if (!parse_header(abfd, section, stored, stored_size, &info) ||
          info.uncompressed_size != size || !plausible(abfd, section, stored_size, info)) {
        std::free(stored);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      bool allocated = out == nullptr;
      if (allocated) {
        out = static_cast<unsigned char *>(xol_malloc(size));
        if (out == nullptr) {
          std::free(stored);
          return false;
        }
      }
      bool ok = inflate_exactly(stored + info.size, stored_size - info.size, out, size);
      std::free(stored);
      if (!ok) {
        if (allocated) std::free(out);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      break;
    }
    default: _xol_abort(__FILE__, __LINE__, __func__);
  }
  *buffer = out;
  return true;
}

void xol_cache_section_contents(xol_section *section, void *contents) {
  if (section->compress_status == compress_status_decompress_on_read) {
    section->compress_status = compress_status_in_memory;
    xol_core::sections_made_in_memory++;
  }
  section->contents = static_cast<unsigned char *>(contents);
  section->flags |= SECF_IN_MEMORY;
}

}  // extern "C"
