// Reading archives: recognition, the symbol map in each of its forms, the
// long-name table, member headers, opening members (with a cache keyed by
// header offset), thin archives and the archives nested in them, and the
// clean-up when an archive or a member is closed.  Writing is in
// archive-write.cc.
//
// The format, as read here:
//
//   "!<arch>\n" (also "!<bout>\n") or "!<thin>\n", then members at even
//   offsets, each behind a 60-byte ASCII header:
//     name[16] date[12] uid[6] gid[6] mode[8] size[10] "`\n"
//   A thin archive stores only the headers; the data stays in the file the
//   member's (long) name gives.
//
//   Names: a plain name ends at a NUL, a "/" or a space; "/N" (or " N")
//   is offset N into the long-name table; "/N:M" in a thin archive names a
//   nested archive (long name N) whose member header is at M; "#1/N" keeps
//   an N-byte name right after the header, counted in the size.
//
//   Symbol maps: "/" (SysV: big-endian count, offsets, then the names in
//   order), "/SYM64/" (the same with 8-byte fields), "__.SYMDEF" (BSD:
//   byte count of {name offset, member offset} pairs in the target's header
//   byte order, string-area size, strings), the BSD map behind a "#1/N"
//   name, and a two-level form with a 2-byte count.  Long-name tables are
//   "//" (names end in "/\n") or "ARFILENAMES/" (names end in "\n").
//
// Every count, offset and size read from the file is checked against the
// bytes the file holds before it is used.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/archive-internal.h"
#include "core/io-internal.h"
#include "core/record.h"

using namespace xol_ar;
using xol_core::Be32;
using xol_core::Be64;
using xol_core::load;

namespace {

bool name_is(const char *field, const char (&text)[17]) { return memcmp(field, text, 16) == 0; }

// A big-endian word of the SysV maps: 4 bytes ("/") or 8 ("/SYM64/").
uint64_t map_word(const unsigned char *p, unsigned bytes) {
  return bytes == 8 ? load<Be64>(p) : load<Be32>(p);
}

bool read_exact(xol *abfd, void *buf, uint64_t n) {
  return xol_bread(buf, n, abfd) == static_cast<int64_t>(n);
}

// Whether SIZE bytes can follow the current position of ABFD: within the
// host file (when its size is known) and within ABFD itself when ABFD is
// an archive member.
bool fits_at_position(xol *abfd, uint64_t size) {
  int64_t pos = xol_tell(abfd);
  if (pos < 0) return false;
  uint64_t end;
  if (__builtin_add_overflow(static_cast<uint64_t>(pos), size, &end)) return false;
  if (abfd->member_data != nullptr && end > member_data(abfd)->parsed_size) return false;
  // The host file's size bounds every descriptor inside it; a member's own
  // position is relative to its origin, which the sum accounts for.
  uint64_t file_size = xol_get_size(abfd);
  if (file_size != 0) {
    uint64_t origin = 0;
    for (const xol *d = abfd; d != nullptr && d->archive != nullptr; d = d->archive)
      origin += d->origin;
    if (__builtin_add_overflow(end, origin, &end) || end > file_size) return false;
  }
  return true;
}

xol_member_data *read_header(xol *abfd) {
  return static_cast<xol_member_data *>(abfd->target->read_ar_hdr(abfd));
}

// Takes the parsed size of the member header at the current position and
// drops the record; false when there is no readable header.
bool read_header_size(xol *abfd, uint64_t *size) {
  xol_member_data *md = read_header(abfd);
  if (md == nullptr) return false;
  *size = md->parsed_size;
  free(md);
  return true;
}

// Reads the whole member at the current position (SIZE bytes) into a block
// of SIZE + 1 bytes in the archive's memory, the last byte NUL.
unsigned char *read_map_member(xol *abfd, uint64_t size) {
  if (!fits_at_position(abfd, size)) {
    set_error_keep_system(xol_error_malformed_archive);
    return nullptr;
  }
  auto *raw = static_cast<unsigned char *>(xol_alloc(abfd, size + 1));
  if (raw == nullptr) return nullptr;
  if (!read_exact(abfd, raw, size)) {
    set_error_keep_system(xol_error_malformed_archive);
    xol_release(abfd, raw);
    return nullptr;
  }
  raw[size] = 0;
  return raw;
}

// Makes the map of the BSD forms from COUNT pairs of 4-byte words in
// header byte order at PAIRS (a name offset into the STRING_SIZE bytes at
// STRINGS, a member offset); the map member RAW is released on failure.
bool take_offset_pairs(xol *abfd, unsigned char *raw, const unsigned char *pairs, uint64_t count,
                       const char *strings, uint64_t string_size) {
  xol_archive_data *ar = archive_data(abfd);
  auto *syms = static_cast<xol_archive_symbol *>(
      xol_alloc2(abfd, count == 0 ? 1 : count, sizeof(xol_archive_symbol)));
  if (syms == nullptr) {
    xol_release(abfd, raw);
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t name_off = abfd->target->header_get32(pairs + 8 * i);
    if (name_off >= string_size) {
      xol_set_error(xol_error_malformed_archive);
      xol_release(abfd, raw);
      return false;
    }
    syms[i].name = strings + name_off;
    syms[i].member_offset = static_cast<int64_t>(abfd->target->header_get32(pairs + 8 * i + 4));
  }
  ar->symbols = syms;
  ar->symbol_count = count;
  ar->first_member_offset = round_even(xol_tell(abfd));
  abfd->has_symbol_map = 1;
  return true;
}

// The BSD "__.SYMDEF" map: {byte count R} {R/8 pairs} {string size} strings.
bool slurp_bsd_armap(xol *abfd) {
  uint64_t size;
  if (!read_header_size(abfd, &size)) return false;
  // The two 4-byte counts must fit, and the pairs must end before the
  // string-area size.
  if (size < 8) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  unsigned char *raw = read_map_member(abfd, size);
  if (raw == nullptr) return false;
  uint64_t count = abfd->target->header_get32(raw) / 8;
  if (count > (size - 8) / 8) {
    xol_set_error(xol_error_wrong_format);
    xol_release(abfd, raw);
    return false;
  }
  const unsigned char *pairs = raw + 4;
  const char *strings = reinterpret_cast<const char *>(raw) + 8 + count * 8;
  uint64_t string_size = size - 8 - count * 8;
  return take_offset_pairs(abfd, raw, pairs, count, strings, string_size);
}

// The SysV/COFF "/" map (WIDTH 4) and the "/SYM64/" map (WIDTH 8): a
// big-endian count, that many big-endian member offsets, then the names.
bool slurp_sysv_armap(xol *abfd, unsigned width) {
  xol_archive_data *ar = archive_data(abfd);
  uint64_t size;
  if (!read_header_size(abfd, &size)) return false;
  unsigned char countbuf[8];
  if (size < width || !read_exact(abfd, countbuf, width)) {
    set_error_keep_system(xol_error_malformed_archive);
    return false;
  }
  uint64_t count = map_word(countbuf, width);
  // The offsets must fit the member; a count that does not is refused
  // before anything is sized from it.
  if (count > (size - width) / width) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  uint64_t string_size = size - width - count * width;
  if (!fits_at_position(abfd, size - width)) {
    set_error_keep_system(xol_error_malformed_archive);
    return false;
  }
  uint64_t block_size;
  if (__builtin_mul_overflow(count, sizeof(xol_archive_symbol), &block_size) ||
      __builtin_add_overflow(block_size, string_size + 1, &block_size)) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  auto *block = static_cast<char *>(xol_zalloc(abfd, block_size));
  if (block == nullptr) return false;
  std::unique_ptr<unsigned char[]> offsets(new unsigned char[count * width + 1]);
  char *strings = block + count * sizeof(xol_archive_symbol);
  if (!read_exact(abfd, offsets.get(), count * width) || !read_exact(abfd, strings, string_size)) {
    set_error_keep_system(xol_error_malformed_archive);
    xol_release(abfd, block);
    return false;
  }
  strings[string_size] = 0;
  auto *syms = reinterpret_cast<xol_archive_symbol *>(block);
  const char *p = strings, *end = strings + string_size;
  for (uint64_t i = 0; i < count; ++i) {
    // A string area with fewer names than entries is a truncated map.
    if (p >= end) {
      xol_set_error(xol_error_malformed_archive);
      xol_release(abfd, block);
      return false;
    }
    syms[i].name = p;
    syms[i].member_offset = static_cast<int64_t>(map_word(offsets.get() + i * width, width));
    p += strlen(p) + 1;
  }
  ar->symbols = count != 0 ? syms : nullptr;
  ar->symbol_count = count;
  ar->first_member_offset = round_even(xol_tell(abfd));
  abfd->has_symbol_map = 1;
  if (width == 8) return true;

  // Some COFF archives carry a second "/" member (the sorted linker map);
  // it is skipped.
  if (xol_seek(abfd, ar->first_member_offset, SEEK_SET) != 0) return true;
  xol_member_data *next = read_header(abfd);
  if (next != nullptr) {
    if (next->header[0] == '/' && next->header[1] == ' ') {
      uint64_t skip = kHeaderSize + next->parsed_size;
      ar->first_member_offset = round_even(ar->first_member_offset + static_cast<int64_t>(skip));
    }
    free(next);
  }
  return true;
}

// Reads the first 16 bytes at the current position and seeks back.
// Returns 1 when read, 0 for an empty archive, -1 on failure.
int peek_name(xol *abfd, char name[16]) {
  int64_t got = xol_bread(name, 16, abfd);
  if (got == 0) return 0;
  if (got != 16) return -1;
  if (xol_seek(abfd, -16, SEEK_CUR) != 0) return -1;
  return 1;
}

// Whether the header at the current position is a BSD 4.4 "#1/N" header
// whose name is a BSD map name ("__.SYMDEF" or "__.SYMDEF SORTED").  The
// position is left where it was.
int bsd44_map_at_position(xol *abfd, const char *field) {
  uint64_t n;
  size_t end;
  if (!parse_number(field + 3, 13, 10, &n, &end)) return 0;
  bool twenty = name_is(field, "#1/20           ");
  if (n < 9 || n > 64) return 0;
  char buf[kHeaderSize + 64];
  int64_t got = xol_bread(buf, kHeaderSize + n, abfd);
  if (got < 0) return -1;
  if (got > 0 && xol_seek(abfd, -got, SEEK_CUR) != 0) return -1;
  if (static_cast<uint64_t>(got) != kHeaderSize + n) return 0;
  const char *name = buf + kHeaderSize;
  if (twenty) return memcmp(name, "__.SYMDEF SORTED", 16) == 0 || memcmp(name, "__.SYMDEF", 9) == 0;
  // Other lengths (llvm-ar writes "#1/12"): the name up to its NUL padding
  // must be exactly a map name.
  size_t len = strnlen(name, n);
  for (size_t i = len; i < n; ++i)
    if (name[i] != 0) return 0;
  return (len == 9 && memcmp(name, "__.SYMDEF", 9) == 0) ||
         (len == 16 && memcmp(name, "__.SYMDEF SORTED", 16) == 0);
}

// The two-level map: {2-byte count n} {4-byte string size S} strings
// {n pairs of name offset, member offset}, all in header byte order.
bool slurp_two_level_armap(xol *abfd) {
  uint64_t size;
  if (!read_header_size(abfd, &size)) return false;
  if (size < 6) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  unsigned char *raw = read_map_member(abfd, size);
  if (raw == nullptr) return false;
  uint64_t count = abfd->target->header_get16(raw);
  uint64_t string_size = abfd->target->header_get32(raw + 2);
  if (string_size > size - 6 || (size - 6 - string_size) / 8 < count) {
    xol_set_error(xol_error_wrong_format);
    xol_release(abfd, raw);
    return false;
  }
  const char *strings = reinterpret_cast<const char *>(raw) + 6;
  const unsigned char *pairs = raw + 6 + string_size;
  return take_offset_pairs(abfd, raw, pairs, count, strings, string_size);
}

// ---- Member cache ----

uint32_t cache_hash(const void *entry) {
  return static_cast<uint32_t>(static_cast<const xol_member_cache_entry *>(entry)->key);
}

int cache_eq(const void *stored, const void *key) {
  return static_cast<const xol_member_cache_entry *>(stored)->key ==
         static_cast<const xol_member_cache_entry *>(key)->key;
}

// Takes MEMBER out of the cache it sits in (if any).
void leave_cache(xol *member) {
  xol_member_data *md = member_data(member);
  if (md == nullptr || md->parent_cache == nullptr) return;
  xol_member_cache_entry key{md->cache_key, nullptr};
  void **slot = htab_find_slot(md->parent_cache, &key, HTAB_NO_ADD);
  if (slot == nullptr || static_cast<xol_member_cache_entry *>(*slot)->member != member)
    xol_assert("archive.c", __LINE__);
  else
    htab_clear_slot(md->parent_cache, slot);
  md->parent_cache = nullptr;
}

int collect_member(void **slot, void *info) {
  auto *list = static_cast<std::vector<xol *> *>(info);
  list->push_back(static_cast<xol_member_cache_entry *>(*slot)->member);
  return 1;
}

bool same_file_name(const char *a, const char *b) {
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Opens the file a thin archive names, with the archive's target unless
// that was defaulted.
xol *open_thin_member_file(xol *archive, const char *filename) {
  xol *n = xol_openr(filename, nullptr);
  if (n == nullptr) {
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  // The archive's own target (which need not be a registered one) unless
  // the archive's target was defaulted.
  if (!archive->target_defaulted) {
    n->target = archive->target;
    n->target_defaulted = 0;
  }
  return n;
}

}  // namespace

extern "C" {

bool _xol_generic_mkarchive(xol *abfd) {
  auto *ar = static_cast<xol_archive_data *>(xol_zalloc(abfd, sizeof(xol_archive_data)));
  if (ar == nullptr) return false;
  ar->first_member_offset = static_cast<int64_t>(kMagicSize);
  abfd->format_data = ar;
  return true;
}

bool xol_slurp_armap(xol *abfd) {
  char name[16];
  int r = peek_name(abfd, name);
  if (r <= 0) return r == 0;
  if (name_is(name, "__.SYMDEF       ") || name_is(name, "__.SYMDEF/      "))
    return slurp_bsd_armap(abfd);
  if (name_is(name, "/               ")) return slurp_sysv_armap(abfd, 4);
  if (name_is(name, "/SYM64/         ")) return xol_elf64_archive_slurp_armap(abfd);
  if (memcmp(name, "#1/", 3) == 0 && name[3] >= '0' && name[3] <= '9') {
    int is_map = bsd44_map_at_position(abfd, name);
    if (is_map < 0) return false;
    if (is_map) return slurp_bsd_armap(abfd);
  }
  abfd->has_symbol_map = 0;
  return true;
}

bool xol_elf64_archive_slurp_armap(xol *abfd) {
  archive_data(abfd)->symbols = nullptr;
  char name[16];
  int r = peek_name(abfd, name);
  if (r <= 0) return r == 0;
  if (name_is(name, "/               ")) return xol_slurp_armap(abfd);
  if (name_is(name, "/SYM64/         ")) return slurp_sysv_armap(abfd, 8);
  abfd->has_symbol_map = 0;
  return true;
}

bool xol_slurp_bsd_armap_f2(xol *abfd) {
  char name[16];
  int r = peek_name(abfd, name);
  if (r <= 0) return r == 0;
  if (name_is(name, "__.SYMDEF       ") || name_is(name, "__.SYMDEF/      "))
    return slurp_bsd_armap(abfd);
  if (name_is(name, "/               ")) return slurp_two_level_armap(abfd);
  abfd->has_symbol_map = 0;
  return true;
}

bool _xol_slurp_extended_name_table(xol *abfd) {
  xol_archive_data *ar = archive_data(abfd);
  if (xol_seek(abfd, ar->first_member_offset, SEEK_SET) != 0) return false;
  char name[16];
  if (xol_bread(name, 16, abfd) != 16) return true;
  if (xol_seek(abfd, -16, SEEK_CUR) != 0) return false;
  if (!name_is(name, "ARFILENAMES/    ") && !name_is(name, "//              ")) {
    ar->long_names = nullptr;
    ar->long_names_size = 0;
    return true;
  }
  uint64_t size;
  if (!read_header_size(abfd, &size)) return false;
  if (size == UINT64_MAX || !fits_at_position(abfd, size)) {
    set_error_keep_system(xol_error_malformed_archive);
    ar->long_names = nullptr;
    ar->long_names_size = 0;
    return false;
  }
  auto *table = static_cast<char *>(xol_zalloc(abfd, size + 1));
  if (table == nullptr) return false;
  if (!read_exact(abfd, table, size)) {
    set_error_keep_system(xol_error_malformed_archive);
    xol_release(abfd, table);
    ar->long_names = nullptr;
    ar->long_names_size = 0;
    return false;
  }
  // Names end in "\n" (BSD) or "/\n" (SysV); both become a NUL.  A
  // backslash, a directory separator of other hosts, becomes "/".
  for (uint64_t i = 0; i < size; ++i) {
    if (table[i] == '\\')
      table[i] = '/';
    else if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = 0;
      else
        table[i] = 0;
    }
  }
  table[size] = 0;
  ar->long_names = table;
  ar->long_names_size = size;
  ar->first_member_offset = round_even(xol_tell(abfd));
  return true;
}

void *_xol_generic_read_ar_hdr(xol *abfd) { return _xol_generic_read_ar_hdr_mag(abfd, nullptr); }

void *_xol_generic_read_ar_hdr_mag(xol *abfd, const char *mag) {
  char hdr[kHeaderSize];
  if (!read_exact(abfd, hdr, kHeaderSize)) {
    set_error_keep_system(xol_error_no_more_members);
    return nullptr;
  }
  if (memcmp(hdr + kFmagOff, kHeaderEnd, 2) != 0 &&
      (mag == nullptr || memcmp(hdr + kFmagOff, mag, 2) != 0)) {
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  uint64_t size;
  if (!parse_number(hdr + kSizeOff, kSizeLen, 10, &size)) {
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  xol_archive_data *ar = archive_data(abfd);
  size_t maxname = abfd->target->ar_max_namelen;
  if (maxname > kNameLen) maxname = kNameLen;

  const char *long_name = nullptr;
  int64_t nested = 0;
  uint64_t extra = 0;
  size_t copy_len = 0;
  const char *copy_from = hdr;
  bool bsd44 = false;
  if ((hdr[0] == '/' || (hdr[0] == ' ' && memchr(hdr, '/', maxname) == nullptr)) && ar != nullptr &&
      ar->long_names != nullptr) {
    uint64_t off;
    size_t end;
    if (!parse_number(hdr + 1, kNameLen - 1, 10, &off, &end) || off >= ar->long_names_size) {
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    if (abfd->thin_archive && 1 + end < kNameLen && hdr[1 + end] == ':') {
      uint64_t m;
      size_t start = 1 + end + 1;
      if (!parse_number(hdr + start, kNameLen - start, 10, &m) || m > INT64_MAX) {
        xol_set_error(xol_error_malformed_archive);
        return nullptr;
      }
      nested = static_cast<int64_t>(m);
    }
    long_name = ar->long_names + off;
  } else if (hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && hdr[3] >= '0' && hdr[3] <= '9') {
    if (!parse_number(hdr + 3, kNameLen - 3, 10, &extra)) {
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    // The name is counted in the size and must be in the file.
    if (extra > size || !fits_at_position(abfd, extra)) {
      set_error_keep_system(xol_error_malformed_archive);
      return nullptr;
    }
    bsd44 = true;
    copy_len = extra;
  } else {
    const char *e = static_cast<const char *>(memchr(hdr, 0, maxname));
    if (e == nullptr) {
      e = static_cast<const char *>(memchr(hdr, '/', maxname));
      if (e == nullptr) e = static_cast<const char *>(memchr(hdr, ' ', maxname));
    }
    copy_len = e != nullptr ? static_cast<size_t>(e - hdr) : maxname;
  }

  size_t alloc = sizeof(xol_member_data) + (long_name ? 0 : copy_len + 1);
  auto *md = static_cast<xol_member_data *>(calloc(1, alloc));
  if (md == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  memcpy(md->raw_header, hdr, kHeaderSize);
  md->header = md->raw_header;
  md->parsed_size = size;
  md->nested_offset = nested;
  if (long_name != nullptr) {
    md->name = const_cast<char *>(long_name);
  } else {
    md->name_copy = reinterpret_cast<char *>(md + 1);
    md->name = md->name_copy;
    if (bsd44) {
      if (!read_exact(abfd, md->name_copy, copy_len)) {
        set_error_keep_system(xol_error_no_more_members);
        free(md);
        return nullptr;
      }
      md->parsed_size = size - extra;
      md->extra_size = extra;
    } else {
      memcpy(md->name_copy, copy_from, copy_len);
    }
    md->name_copy[copy_len] = 0;
  }
  return md;
}

xol *_xol_create_empty_archive_element_shell(xol *archive) {
  return _xol_new_xol_contained_in(archive);
}

xol *_xol_look_for_xol_in_cache(xol *archive, int64_t filepos) {
  xol_archive_data *ar = archive_data(archive);
  if (ar == nullptr || ar->member_cache == nullptr) return nullptr;
  xol_member_cache_entry key{filepos, nullptr};
  auto *e = static_cast<xol_member_cache_entry *>(htab_find(ar->member_cache, &key));
  return e != nullptr ? e->member : nullptr;
}

bool _xol_add_xol_to_archive_cache(xol *archive, int64_t filepos, xol *member) {
  xol_archive_data *ar = archive_data(archive);
  if (ar->member_cache == nullptr) {
    ar->member_cache = htab_create_alloc(16, cache_hash, cache_eq, nullptr, calloc, free);
    if (ar->member_cache == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  auto *entry =
      static_cast<xol_member_cache_entry *>(xol_alloc(archive, sizeof(xol_member_cache_entry)));
  if (entry == nullptr) return false;
  entry->key = filepos;
  entry->member = member;
  void **slot = htab_find_slot(ar->member_cache, entry, HTAB_ADD);
  if (slot == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  *slot = entry;
  xol_member_data *md = member_data(member);
  md->parent_cache = ar->member_cache;
  md->cache_key = filepos;
  return true;
}

const char *_xol_append_relative_path(xol *archive, const char *relative) {
  const char *arch_name = archive->filename != nullptr ? archive->filename : "";
  const char *slash = strrchr(arch_name, '/');
  if (slash == nullptr) return relative;
  size_t prefix = static_cast<size_t>(slash + 1 - arch_name);
  size_t len = strlen(relative);
  auto *path = static_cast<char *>(xol_alloc(archive, prefix + len + 1));
  if (path == nullptr) return nullptr;
  memcpy(path, arch_name, prefix);
  memcpy(path + prefix, relative, len + 1);
  return path;
}

xol *_xol_get_elt_at_filepos(xol *archive, int64_t filepos) {
  if (xol *cached = _xol_look_for_xol_in_cache(archive, filepos)) return cached;
  if (filepos < 0 || xol_seek(archive, filepos, SEEK_SET) != 0) return nullptr;
  xol_member_data *md = read_header(archive);
  if (md == nullptr) return nullptr;

  xol *n;
  if (archive->thin_archive) {
    const char *filename = md->name;
    if (filename[0] != '/') {
      filename = _xol_append_relative_path(archive, filename);
      if (filename == nullptr) {
        free(md);
        return nullptr;
      }
    }
    if (md->nested_offset != 0) {
      // The member lives in an ordinary archive that the thin archive
      // names.  Only ordinary archives may be nested: that bounds the depth
      // at one and rules out cycles (a thin archive naming itself, directly
      // or through others).
      if (same_file_name(filename, archive->filename)) {
        xol_set_error(xol_error_malformed_archive);
        free(md);
        return nullptr;
      }
      xol *nested = nullptr;
      for (xol *a = archive->nested_archives; a != nullptr; a = a->next_member)
        if (same_file_name(a->filename, filename)) {
          nested = a;
          break;
        }
      if (nested == nullptr) {
        nested = open_thin_member_file(archive, filename);
        if (nested == nullptr) {
          free(md);
          return nullptr;
        }
        nested->next_member = archive->nested_archives;
        archive->nested_archives = nested;
        if (!xol_check_format(nested, xol_format_archive) || nested->thin_archive) {
          xol_set_error(xol_error_malformed_archive);
          free(md);
          return nullptr;
        }
      } else if (nested->format != xol_format_archive || nested->thin_archive) {
        xol_set_error(xol_error_malformed_archive);
        free(md);
        return nullptr;
      }
      int64_t entry = xol_tell(archive);
      n = _xol_get_elt_at_filepos(nested, md->nested_offset);
      free(md);
      if (n == nullptr) return nullptr;
      n->entry_offset = static_cast<uint64_t>(entry);
      n->flags |= archive->flags & (FILEF_COMPRESS_DEBUG | FILEF_DECOMPRESS_DEBUG);
      return n;
    }
    n = open_thin_member_file(archive, filename);
    if (n == nullptr) {
      free(md);
      return nullptr;
    }
    n->entry_offset = static_cast<uint64_t>(xol_tell(archive));
    n->origin = 0;
  } else {
    // The member's data must lie inside the archive.
    if (!fits_at_position(archive, md->parsed_size)) {
      set_error_keep_system(xol_error_malformed_archive);
      free(md);
      return nullptr;
    }
    n = _xol_create_empty_archive_element_shell(archive);
    if (n == nullptr) {
      free(md);
      return nullptr;
    }
    n->entry_offset = static_cast<uint64_t>(xol_tell(archive));
    n->origin = n->entry_offset;
    n->filename = md->name;
  }
  n->member_data = md;
  n->flags |= archive->flags & (FILEF_COMPRESS_DEBUG | FILEF_DECOMPRESS_DEBUG);
  if (!_xol_add_xol_to_archive_cache(archive, filepos, n)) {
    xol_error saved = xol_get_error();
    free(md);
    n->member_data = nullptr;
    xol_close(n);
    xol_set_error(saved);
    return nullptr;
  }
  return n;
}

xol *xol_generic_openr_next_archived_file(xol *archive, xol *previous) {
  xol_archive_data *ar = archive_data(archive);
  if (ar == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  int64_t start;
  if (previous == nullptr) {
    start = ar->first_member_offset;
  } else {
    xol_member_data *md = member_data(previous);
    if (md == nullptr) {
      xol_set_error(xol_error_invalid_operation);
      return nullptr;
    }
    uint64_t next = previous->entry_offset;
    if (!archive->thin_archive && __builtin_add_overflow(next, md->parsed_size, &next)) {
      xol_set_error(xol_error_malformed_archive);
      return nullptr;
    }
    if (next >= static_cast<uint64_t>(INT64_MAX)) {
      xol_set_error(xol_error_no_more_members);
      return nullptr;
    }
    start = round_even(static_cast<int64_t>(next));
  }
  return _xol_get_elt_at_filepos(archive, start);
}

xol *xol_openr_next_archived_file(xol *archive, xol *previous) {
  if (archive->format != xol_format_archive || archive->direction == xol_direction_write) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return archive->target->openr_next_archived_file(archive, previous);
}

xol *_xol_generic_get_elt_at_index(xol *archive, uint64_t index) {
  xol_archive_data *ar = archive_data(archive);
  if (ar == nullptr || index >= ar->symbol_count) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return _xol_get_elt_at_filepos(archive, ar->symbols[index].member_offset);
}

int xol_generic_stat_arch_elt(xol *member, struct stat *buf) {
  xol_member_data *md = member_data(member);
  if (md == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  const char *h = md->header;
  uint64_t date, uid, gid, mode;
  if (!parse_number(h + kDateOff, kDateLen, 10, &date) ||
      !parse_number(h + kUidOff, kUidLen, 10, &uid) ||
      !parse_number(h + kGidOff, kGidLen, 10, &gid) ||
      !parse_number(h + kModeOff, kModeLen, 8, &mode))
    return -1;
  memset(buf, 0, sizeof *buf);
  buf->st_mtime = static_cast<time_t>(date);
  buf->st_uid = static_cast<uid_t>(uid);
  buf->st_gid = static_cast<gid_t>(gid);
  buf->st_mode = static_cast<mode_t>(mode);
  buf->st_size = static_cast<off_t>(md->parsed_size);
  return 0;
}

uint64_t xol_get_next_mapent(xol *archive, uint64_t previous, xol_archive_symbol **entry) {
  xol_archive_data *ar = archive_data(archive);
  if (!archive->has_symbol_map || ar == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return UINT64_MAX;
  }
  uint64_t next = previous == UINT64_MAX ? 0 : previous + 1;
  if (next >= ar->symbol_count) return UINT64_MAX;
  *entry = &ar->symbols[next];
  return next;
}

bool xol_set_archive_head(xol *archive, xol *first_member) {
  archive->first_member = first_member;
  return true;
}

const xol_target *xol_generic_archive_p(xol *abfd) {
  char magic[kMagicSize];
  if (!read_exact(abfd, magic, kMagicSize)) {
    set_error_keep_system(xol_error_wrong_format);
    return nullptr;
  }
  bool thin = memcmp(magic, kThinMagic, kMagicSize) == 0;
  abfd->thin_archive = thin;
  if (!thin && memcmp(magic, kMagic, kMagicSize) != 0 && memcmp(magic, kBoutMagic, kMagicSize) != 0)
    return nullptr;

  void *saved = abfd->format_data;
  auto *ar = static_cast<xol_archive_data *>(xol_zalloc(abfd, sizeof(xol_archive_data)));
  if (ar == nullptr) return nullptr;
  ar->first_member_offset = static_cast<int64_t>(kMagicSize);
  abfd->format_data = ar;
  if (!abfd->target->slurp_armap(abfd) || !abfd->target->slurp_extended_name_table(abfd)) {
    set_error_keep_system(xol_error_wrong_format);
    xol_release(abfd, ar);
    abfd->format_data = saved;
    abfd->thin_archive = 0;
    return nullptr;
  }

  if (abfd->has_symbol_map && abfd->target_defaulted) {
    // Check the first member: an archive whose members belong to another
    // target is only a weak match.  The member is closed again: the
    // recogniser may run once per candidate target and only the chosen
    // attempt's format data survives, so a member kept open here would be
    // lost with the discarded attempts.
    xol_error before = xol_get_error();
    xol *first = xol_openr_next_archived_file(abfd, nullptr);
    if (first != nullptr) {
      first->target_defaulted = 0;
      bool other = xol_check_format(first, xol_format_object) && first->target != abfd->target;
      leave_cache(first);
      xol_close(first);
      if (ar->member_cache != nullptr && htab_elements(ar->member_cache) == 0) {
        htab_delete(ar->member_cache);
        ar->member_cache = nullptr;
      }
      xol_set_error(other ? xol_error_wrong_member_format : before);
    }
  }
  return abfd->target;
}

bool _xol_archive_close_and_cleanup(xol *abfd) {
  if (abfd->format == xol_format_archive &&
      (abfd->direction == xol_direction_read || abfd->direction == xol_direction_both)) {
    xol *nested = abfd->nested_archives;
    abfd->nested_archives = nullptr;
    while (nested != nullptr) {
      xol *next = nested->next_member;
      xol_close(nested);
      nested = next;
    }
    xol_archive_data *ar = archive_data(abfd);
    if (ar != nullptr && ar->member_cache != nullptr) {
      std::vector<xol *> members;
      htab_traverse_noresize(ar->member_cache, collect_member, &members);
      htab_delete(ar->member_cache);
      ar->member_cache = nullptr;
      for (xol *m : members) {
        if (xol_member_data *md = member_data(m)) md->parent_cache = nullptr;
        xol_close(m);
      }
    }
  }
  // A member (an archive member may itself be an archive) leaves the cache
  // of the archive it came from.
  leave_cache(abfd);
  return true;
}

}  // extern "C"

namespace xol_core {

// The I/O layer bounds reads of a member by its data size.
uint64_t member_parsed_size(const xol *abfd) { return member_data(abfd)->parsed_size; }

}  // namespace xol_core
