// Separate debug files and the object-only section.
//
// ".gnu_debuglink" names a file that holds an object's debugging
// information: the file's base name, NUL, zero padding to a multiple of 4,
// then the CRC-32 of the whole debug file in the target's byte order.
// ".gnu_debugaltlink" names a file of debugging information shared by
// several objects: a NUL-terminated name, then (at the next multiple of 4)
// a 32-bit value handed to the caller.  The named file is looked for
// beside the object, in the ".debug" subdirectory there, and under a
// global directory that mirrors the object's real directory.
//
// The name is a base name: a link whose name holds a '/' names no file
// here (it could reach outside the three places).  A candidate must be a
// regular file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/sundry.h>
#include <xol/target.h>

namespace {

constexpr uint32_t kDebuglinkFlags = SECF_HAS_CONTENTS | SECF_READONLY | SECF_DEBUGGING;

struct CrcTable {
  uint32_t v[256];
  constexpr CrcTable() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

// The CRC of a whole file, read in chunks.
bool file_crc(const char *path, uint32_t *crc) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  static unsigned char buffer[8192];
  uint32_t c = 0;
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    c = xol_calc_qor_debuglink_crc32(c, buffer, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  *crc = c;
  return ok;
}

bool is_regular_file(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool debuglink_file_matches(const char *path, uint32_t crc) {
  uint32_t actual;
  return is_regular_file(path) && file_crc(path, &actual) && actual == crc;
}

bool debugaltlink_file_exists(const char *path, uint32_t) {
  if (!is_regular_file(path)) return false;
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Reads SECTION_NAME: a NUL-terminated name bounded by the section, then a
// 32-bit value at the next multiple of 4.
char *read_link(xol *abfd, const char *section_name, uint32_t *value) {
  xol_section *sect = xol_get_section_by_name(abfd, section_name);
  if (sect == nullptr) return nullptr;
  unsigned char *contents = nullptr;
  if (!xol_malloc_and_get_section(abfd, sect, &contents)) {
    std::free(contents);
    return nullptr;
  }
  uint64_t size = sect->size;
  const void *nul = size != 0 ? std::memchr(contents, 0, size) : nullptr;
  uint64_t at = nul != nullptr ? static_cast<const unsigned char *>(nul) - contents : size;
  uint64_t value_at = (at + 4) & ~uint64_t{3};
  if (nul == nullptr || value_at + 4 > size) {
    std::free(contents);
    return nullptr;
  }
  *value = static_cast<uint32_t>(abfd->target->get32(contents + value_at));
  return reinterpret_cast<char *>(contents);
}

char *join(const char *a, const char *b, const char *c) {
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  char *r = static_cast<char *>(std::malloc(la + lb + lc + 1));
  if (r == nullptr) return nullptr;
  std::memcpy(r, a, la);
  std::memcpy(r + la, b, lb);
  std::memcpy(r + la + lb, c, lc + 1);
  return r;
}

char *search_debug_file(xol *abfd, const char *global_dir, char *(*get)(xol *, uint32_t *),
                        bool (*check)(const char *, uint32_t)) {
  if (abfd->filename == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  if (global_dir == nullptr) global_dir = ".";
  uint32_t value = 0;
  char *name = get(abfd, &value);
  if (name == nullptr) return nullptr;
  if (name[0] == 0) {
    std::free(name);
    xol_set_error(xol_error_no_debug_section);
    return nullptr;
  }
  if (std::strchr(name, '/') != nullptr) {
    std::free(name);
    return nullptr;
  }
  const char *slash = std::strrchr(abfd->filename, '/');
  size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - abfd->filename) + 1 : 0;
  char *dir = static_cast<char *>(std::malloc(dir_len + 1));
  char *canon = lrealpath(abfd->filename);
  char *result = nullptr;
  if (dir != nullptr && canon != nullptr) {
    std::memcpy(dir, abfd->filename, dir_len);
    dir[dir_len] = 0;
    if (char *cut = std::strrchr(canon, '/'))
      cut[1] = 0;
    else
      canon[0] = 0;
    size_t gl = std::strlen(global_dir);
    bool sep = gl > 1 && global_dir[gl - 1] != '/' && canon[0] != '/';
    char *candidates[3] = {join(dir, "", name), join(dir, ".debug/", name), nullptr};
    char *gdir = join(global_dir, sep ? "/" : "", canon);
    if (gdir != nullptr) candidates[2] = join(gdir, "", name);
    std::free(gdir);
    for (char *&cand : candidates) {
      if (result == nullptr && cand != nullptr && check(cand, value)) {
        result = cand;
        cand = nullptr;
      }
      std::free(cand);
    }
  }
  std::free(dir);
  std::free(canon);
  std::free(name);
  return result;
}

}  // namespace

extern "C" {

uint32_t xol_calc_qor_debuglink_crc32(uint32_t crc, const unsigned char *bytes, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kCrc.v[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

char *xol_read_debuglink(xol *abfd, uint32_t *crc) {
  return read_link(abfd, ".gnu_debuglink", crc);
}

char *xol_get_alt_debug_link_info(xol *abfd, uint32_t *value) {
  return read_link(abfd, ".gnu_debugaltlink", value);
}

char *xol_follow_qor_debuglink(xol *abfd, const char *global_dir) {
  return search_debug_file(abfd, global_dir, xol_read_debuglink, debuglink_file_matches);
}

char *xol_follow_qor_debugaltlink(xol *abfd, const char *global_dir) {
  return search_debug_file(abfd, global_dir, xol_get_alt_debug_link_info, debugaltlink_file_exists);
}

xol_section *xol_create_qor_debuglink_section(xol *abfd, const char *filename) {
  if (abfd == nullptr || filename == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  if (xol_get_section_by_name(abfd, ".gnu_debuglink") != nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  xol_section *sect = xol_make_section_with_flags(abfd, ".gnu_debuglink", kDebuglinkFlags);
  if (sect == nullptr) return nullptr;
  uint64_t n = std::strlen(lbasename(filename));
  if (!xol_set_section_size(abfd, sect, ((n + 4) & ~uint64_t{3}) + 4)) return nullptr;
  return sect;
}

bool xol_fill_in_qor_debuglink_section(xol *abfd, xol_section *section, const char *filename) {
  if (abfd == nullptr || section == nullptr || filename == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint32_t crc;
  if (!file_crc(filename, &crc)) {
    xol_set_error(xol_error_system_call);
    return false;
  }
  const char *base = lbasename(filename);
  size_t n = std::strlen(base);
  size_t crc_at = (n + 4) & ~size_t{3};
  auto *contents = static_cast<unsigned char *>(std::calloc(crc_at + 4, 1));
  if (contents == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  std::memcpy(contents, base, n);
  abfd->target->put32(crc, contents + crc_at);
  bool ok = xol_set_section_contents(abfd, section, contents, 0, crc_at + 4);
  std::free(contents);
  return ok;
}

char *xol_extract_object_only_section(xol *abfd) {
  xol_section *sect = abfd->object_only_section;
  if (sect == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  // The file is made and written through one descriptor: a name in a
  // shared temporary directory is never opened a second time.
  static const char kSuffix[] = ".obj-only.o";
  const char *tmpdir = choose_tmpdir();
  char *path =
      static_cast<char *>(std::malloc(std::strlen(tmpdir) + sizeof "ccXXXXXX" + sizeof kSuffix));
  if (path == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  std::strcpy(path, tmpdir);
  std::strcat(path, "ccXXXXXX");
  std::strcat(path, kSuffix);
  int fd = ::mkstemps(path, static_cast<int>(sizeof kSuffix - 1));
  FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      ::close(fd);
      std::remove(path);
    }
    std::free(path);
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  unsigned char *contents = nullptr;
  bool ok = xol_get_full_section_contents(abfd, sect, &contents);
  if (ok) {
    uint64_t left = sect->size;
    const unsigned char *p = contents;
    while (left > 0) {
      size_t w = std::fwrite(p, 1, left, f);
      if (w == 0) {
        xol_set_error(xol_error_system_call);
        ok = false;
        break;
      }
      p += w;
      left -= w;
    }
  }
  std::free(contents);
  if (std::fclose(f) != 0 && ok) {
    xol_set_error(xol_error_system_call);
    ok = false;
  }
  if (!ok) {
    std::remove(path);
    std::free(path);
    return nullptr;
  }
  return path;
}

}  // extern "C"
