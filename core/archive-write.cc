// Writing archives: member headers, the long-name table (SysV "//", BSD
// "ARFILENAMES/" or BSD 4.4 names after the header), the symbol map in its
// BSD, SysV/COFF and 64-bit forms, the member contents, and the rewrite of
// the BSD map's date.  The layouts are the ones archive-read.cc reads.
//
// A map's member offsets are the file offsets of the member headers: the
// first member follows the magic (8), the map's header (60) and data, and
// the long-name member; each next one is 60 + its size further on, rounded
// up to even.  Thin archives hold headers only, so there the step is 60.
//
// Every header field is written through a bounded formatter: a value never
// runs past its field, and a size that does not fit fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <xol/section.h>
#include <xol/symbol.h>

#include "core/archive-internal.h"
#include "core/messages.h"

using namespace xol_ar;

namespace xol_ar {
// The clock sits behind a pointer so that another source of time can be put in its place.
// In-memory members and the COFF and 64-bit maps take their dates from it; the BSD map is dated
// from the archive file's own modification time instead.
time_t (*clock_now)() = [] { return time(nullptr); };
}  // namespace xol_ar

namespace {

bool deterministic(const xol *arch) { return (arch->flags & FILEF_DETERMINISTIC) != 0; }

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// An empty write succeeds without calling xol_bwrite, so callers can pass a zero-length name,
// padding or table without a test of their own. A short write counts as failure.
bool write_all(xol *arch, const void *data, uint64_t n) {
  return n == 0 || xol_bwrite(data, n, arch) == static_cast<int64_t>(n);
}

// Writes the most significant byte first whatever the host's order: 0x0102 in 4 bytes becomes 00
// 00 01 02. The COFF and 64-bit maps use this, while the BSD map follows the target's byte order
// through put_header32.
void put_be(std::string &out, uint64_t v, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The target's own header routine picks the byte order, so a BSD map differs between big-endian
// and little-endian targets.
void put_header32(xol *arch, std::string &out, uint64_t v) {
  unsigned char b[4];
  arch->target->header_put32(v, b);
  out.append(reinterpret_cast<char *>(b), 4);
}

// A fresh header with every byte a space and the terminator in place.
void blank_header(char *h) {
  memset(h, ' ', kHeaderSize);
  memcpy(h + kFmagOff, kHeaderEnd, 2);
}

// The header of a map member: NAME, date, uid, gid, mode, SIZE.
bool map_header(char *h, const char *name, long date, bool ids, uint64_t size) {
  blank_header(h);
  // The name goes in without a terminator; the spaces left by blank_header end it. There is no
  // length check here, so NAME must fit the name field, as "/" and "/SYM64/" do.
  memcpy(h, name, strlen(name));
  _xol_ar_spacepad(h + kDateOff, kDateLen, "%ld", date);
  if (ids) {
    _xol_ar_spacepad(h + kUidOff, kUidLen, "%ld", 0);
    _xol_ar_spacepad(h + kGidOff, kGidLen, "%ld", 0);
    _xol_ar_spacepad(h + kModeOff, kModeLen, "%-7lo", 0);
  }
  return _xol_ar_sizepad(h + kSizeOff, kSizeLen, size);
}

// The header offset of the member of each map entry.  FIRST is the offset
// of the first member's header; BSD adds the BSD 4.4 name lengths.  False
// (xol_error_invalid_operation) when an entry's member is not in the list.
bool member_offsets(xol *arch, uint64_t first, bool bsd, const xol_armap_entry *map, unsigned count,
                    std::vector<uint64_t> &offsets) {
  // The map and the member list are walked in step, so the entries must be grouped by member and
  // in list order, which is how _xol_compute_and_write_armap builds them. A member without entries
  // only moves the position on. The offsets therefore never decrease, and callers need to check
  // just the last one against 32 bits.
  offsets.assign(count, 0);
  uint64_t pos = first;
  unsigned i = 0;
  for (xol *cur = arch->first_member; cur != nullptr && i < count; cur = cur->next_member) {
    while (i < count && map[i].member == cur) offsets[i++] = pos;
    pos += kHeaderSize;
    if (!arch->thin_archive) {
      xol_member_data *md = member_data(cur);
      // The BSD 4.4 name lies between the header and the data and is counted in the stored size,
      // but parsed_size covers the data alone, so the name length is added here. With no such
      // name, a 5-byte member at 98 puts the next header at 98 + 60 + 5 = 163, rounded to 164.
      pos += md->parsed_size + (bsd ? md->extra_size : 0);
      pos += pos & 1;
    }
  }
  // The walk ended with entries left over: their member is not in the list, or the entries are out
  // of list order.
  if (i != count) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return true;
}

// The header of a member that comes from a file of its own (or from
// memory): date, ids and mode from its status, the size, and the name
// field written by the target's truncation rule.
xol_member_data *header_from_status(xol *arch, xol *member) {
  struct stat st;
  memset(&st, 0, sizeof st);
  uint64_t size;
  if (member->flags & FILEF_IN_MEMORY) {
    st.st_mtime = clock_now();
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mode = 0644;
    size = xol_get_size(member);
  } else {
    if (member->filename == nullptr || stat(member->filename, &st) != 0) {
      xol_set_error(xol_error_system_call);
      return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
  }
  // This overrides both branches above, so a deterministic archive depends on neither the clock,
  // the user nor the file's permissions. The size is kept, because it describes the contents.
  if (deterministic(arch)) {
    st.st_mtime = 0;
    st.st_uid = 0;
    st.st_gid = 0;
    st.st_mode = 0644;
  }
  size_t name_len = member->filename != nullptr ? strlen(member->filename) : 0;
  // The record and its copy of the name share one block, so a single free releases both. calloc
  // supplies the name's terminator and leaves extra_size at 0, which marks the member as having no
  // BSD 4.4 name yet.
  auto *md = static_cast<xol_member_data *>(calloc(1, sizeof(xol_member_data) + name_len + 1));
  if (md == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  md->header = md->raw_header;
  md->name_copy = reinterpret_cast<char *>(md + 1);
  if (name_len) memcpy(md->name_copy, member->filename, name_len);
  md->name = md->name_copy;
  char *h = md->raw_header;
  blank_header(h);
  _xol_ar_spacepad(h + kDateOff, kDateLen, "%-12ld", static_cast<long>(st.st_mtime));
  _xol_ar_spacepad(h + kUidOff, kUidLen, "%ld", static_cast<long>(st.st_uid));
  _xol_ar_spacepad(h + kGidOff, kGidLen, "%ld", static_cast<long>(st.st_gid));
  _xol_ar_spacepad(h + kModeOff, kModeLen, "%-8lo", static_cast<long>(st.st_mode));
  if (!_xol_ar_sizepad(h + kSizeOff, kSizeLen, size)) {
    free(md);
    return nullptr;
  }
  md->parsed_size = size;
  // This must follow blank_header, because the truncation routines write only the name and perhaps
  // a pad character and rely on spaces in the rest of the field. A name that is too long may be
  // left blank here, to be filled in when the long-name table is built.
  arch->target->truncate_arname(arch, member->filename != nullptr ? member->filename : "", h);
  return md;
}

// Writes P, then the long-name offset, into a header's name field.
bool put_long_name_ref(char *h, size_t maxname, char pad, uint64_t offset, bool nested,
                       uint64_t nested_pos) {
  // With '/' as the pad character, offset 120 gives "/120". For a member inside another archive
  // the position of its header in that archive follows a colon, as in "/120:4096". One byte of
  // MAXNAME goes to the pad character, so the digits have MAXNAME - 1 bytes, and a reference that
  // needs more fails instead of being cut to a wrong offset.
  h[0] = pad;
  if (!nested) {
    char text[24];
    int len = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(offset));
    if (len < 0 || static_cast<size_t>(len) > maxname - 1) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
    _xol_ar_spacepad(h + 1, maxname - 1, "%-ld", static_cast<long>(offset));
    return true;
  }
  char text[48];
  int len = snprintf(text, sizeof text, "%lu:%lu", static_cast<unsigned long>(offset),
                     static_cast<unsigned long>(nested_pos));
  if (len < 0 || static_cast<size_t>(len) > maxname - 1) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  memset(h + 1, ' ', maxname - 1);
  memcpy(h + 1, text, static_cast<size_t>(len));
  return true;
}

// The path of FILE relative to the directory of the thin archive ARCH_NAME.
// The result lives in a buffer that the next call reuses.
const char *archive_relative_path(const char *arch_name, const char *file) {
  // Callers must copy the returned text before asking for another path. The table builder does so
  // at once, and compares the members' own file strings, not this buffer, to detect repeats.
  static std::string result;
  char *real_file = realpath(file, nullptr);
  char *real_arch = realpath(arch_name, nullptr);
  const char *pathp = real_file != nullptr ? real_file : file;
  const char *refp = real_arch != nullptr ? real_arch : arch_name;
  const char *ref_start = refp;
  // Drop the leading components both share.
  for (;;) {
    // Components are compared whole, and only while both paths still have a slash ahead, so the
    // file names themselves are never dropped. For archive /a/b/lib.a and file /a/c/x.o the empty
    // first component and "a" go, leaving "b/lib.a" and "c/x.o".
    const char *e1 = pathp, *e2 = refp;
    while (*e1 && *e1 != '/') ++e1;
    while (*e2 && *e2 != '/') ++e2;
    if (*e1 == 0 || *e2 == 0 || e1 - pathp != e2 - refp || strncmp(pathp, refp, e1 - pathp) != 0)
      break;
    pathp = e1 + 1;
    refp = e2 + 1;
  }
  unsigned up = 0, down = 0;
  // Each directory left in the archive's path costs one "../" to climb out of. In the example
  // above "b/lib.a" holds one slash, so the result is "../c/x.o". A ".." component is counted
  // apart, since leaving it means going down into a directory whose name has to come from the
  // current directory.
  for (const char *p = refp; *p; ++p)
    if (*p == '/') {
      if (p >= ref_start + 2 && p[-1] == '.' && p[-2] == '.' &&
          (p == ref_start + 2 || p[-3] == '/'))
        ++down;
      else
        ++up;
    }
  result.clear();
  for (unsigned i = 0; i < up; ++i) result += "../";
  if (down != 0) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    const char *d = cwd + strlen(cwd);
    while (down != 0 && d > cwd) {
      --d;
      if (*d == '/') --down;
    }
    if (down != 0) xol_assert("archive.c", __LINE__);
    if (*d == '/') ++d;
    result += d;
    result += '/';
  }
  result += pathp;
  free(real_file);
  free(real_arch);
  return result.c_str();
}

// The file a thin-archive member refers to.
const char *thin_member_file(const xol *member) {
  if (member->archive != nullptr && !member->archive->thin_archive)
    return member->archive->filename;
  return member->filename != nullptr ? member->filename : "";
}

// An absolute path on either side is left as it is; a relative path is worked out only when both
// names are relative.
const char *thin_entry(const xol *arch, const char *file) {
  if (file[0] == '/' || (arch->filename != nullptr && arch->filename[0] == '/')) return file;
  return archive_relative_path(arch->filename, file);
}

// Tells a header whose name field is "#1/" and a digit, meaning that the real name follows the
// header. Writing and re-adding members both decide by this test.
bool is_bsd44_name(const char *h) {
  return h[0] == '#' && h[1] == '1' && h[2] == '/' && h[3] >= '0' && h[3] <= '9';
}

}  // namespace

extern "C" {

// Left-justifies the formatted value and fills the field with spaces, without a terminating NUL. A
// value wider than the field is cut and no error is raised, which is why sizes go through
// _xol_ar_sizepad.
void _xol_ar_spacepad(char *field, size_t width, const char *format, long value) {
  static char buf[32];
  int len = snprintf(buf, sizeof buf, format, value);
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  // snprintf returns the length the text would have had, which can exceed what is in the buffer,
  // so it is clamped before the copy.
  if (n > sizeof buf - 1) n = sizeof buf - 1;
  if (n >= width) {
    memcpy(field, buf, width);
  } else {
    memcpy(field, buf, n);
    memset(field + n, ' ', width - n);
  }
}

// Unlike _xol_ar_spacepad this fails when the number does not fit, since a cut size would make a
// reader look for the next header in the wrong place. In a 10-byte field 9999999999 is the largest
// size accepted. The field is untouched on failure.
bool _xol_ar_sizepad(char *field, size_t width, uint64_t size) {
  static char buf[32];
  int len = snprintf(buf, sizeof buf, "%-10lu", static_cast<unsigned long>(size));
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  if (n > width) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  memcpy(field, buf, n);
  memset(field + n, ' ', width - n);
  return true;
}

// Cuts the base name to the target's limit. The pad character is added only to names shorter than
// the limit: with a limit of 15 "a_very_long_name.o" becomes "a_very_long_nam" and has no pad. H
// must already hold a blank name field.
void xol_bsd_truncate_arname(xol *arch, const char *path, char *h) {
  const char *name = base_name(path);
  size_t len = strlen(name), max = arch->target->ar_max_namelen;
  if (max > kNameLen) max = kNameLen;
  memcpy(h, name, len < max ? len : max);
  if (len < max) h[len] = static_cast<char>(arch->target->ar_pad_char);
}

// A name over the limit is not stored at all, and its field keeps what it held, so that the
// long-name step can put a reference there. The traditional format has no long names and falls
// back to cutting.
void xol_dont_truncate_arname(xol *arch, const char *path, char *h) {
  if (arch->flags & FILEF_TRADITIONAL_FORMAT) {
    xol_bsd_truncate_arname(arch, path, h);
    return;
  }
  const char *name = base_name(path);
  size_t len = strlen(name), max = arch->target->ar_max_namelen;
  if (max > kNameLen) max = kNameLen;
  if (len <= max) memcpy(h, name, len);
  // A name of exactly the limit still gets its pad character when the field has a byte to spare;
  // one that fills the whole field ends with the field.
  if (len < max || (len == max && len < kNameLen))
    h[len] = static_cast<char>(arch->target->ar_pad_char);
}

// Cuts like the BSD rule but keeps a ".o" ending, so that a shortened object name still looks like
// one. With a limit of 14 "a_very_long_name.o" becomes "a_very_long_.o" followed by the pad
// character.
void xol_qor_truncate_arname(xol *arch, const char *path, char *h) {
  const char *name = base_name(path);
  size_t len = strlen(name), max = arch->target->ar_max_namelen;
  if (max > kNameLen) max = kNameLen;
  char pad = static_cast<char>(arch->target->ar_pad_char);
  if (len > max) {
    memcpy(h, name, max);
    if (max >= 2 && name[len - 2] == '.' && name[len - 1] == 'o') {
      h[max - 2] = '.';
      h[max - 1] = 'o';
    }
    if (max < kNameLen) h[max] = pad;
  } else {
    memcpy(h, name, len);
    if (len < kNameLen) h[len] = pad;
  }
}

// Works in two passes over the members: the first adds up the table's size and corrects short
// names in the headers, the second fills the table and points headers into it. Both must make the
// same choice for each member, or the text would not match the size allocated. The headers must
// exist already, and an archive that needs no table returns true with a null table and length 0.
bool _xol_construct_extended_name_table(xol *arch, bool trailing_slash, char **table,
                                        uint64_t *length) {
  size_t max = arch->target->ar_max_namelen;
  if (max > kNameLen) max = kNameLen;
  char pad = static_cast<char>(arch->target->ar_pad_char);
  bool traditional = (arch->flags & FILEF_TRADITIONAL_FORMAT) != 0;
  bool thin = arch->thin_archive;
  uint64_t total = 0;
  const char *last_file = nullptr;
  *table = nullptr;
  *length = 0;

  for (xol *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (thin) {
      const char *file = thin_member_file(cur);
      // Only neighbouring repeats are folded, as just the previous file is remembered. The second
      // pass repeats this test and reuses the offset. Members of a thin archive go into the table
      // whatever the length of their name.
      if (last_file != nullptr && strcmp(file, last_file) == 0) continue;
      total += strlen(thin_entry(arch, file)) + 1 + (trailing_slash ? 1 : 0);
      last_file = file;
      continue;
    }
    const char *normal = base_name(cur->filename != nullptr ? cur->filename : "");
    size_t len = strlen(normal);
    if (len > max && !traditional) {
      // The extra bytes are the newline and, in the SysV form, a slash before it: a 20-character
      // name takes 22 bytes there and 21 in the BSD form.
      total += len + 1 + (trailing_slash ? 1 : 0);
      continue;
    }
    // A name over the limit gets here only in the traditional format and is then cut to the limit.
    // The header is rewritten only if it does not already hold the name, as can happen when a
    // member was renamed after its header was made.
    size_t n = len > max ? max : len;
    char *h = member_data(cur)->raw_header;
    if (strncmp(normal, h, n) != 0 || (n < kNameLen && h[n] != pad)) {
      memset(h, ' ', kNameLen);
      memcpy(h, normal, n);
      if (n < max || (n == max && n < kNameLen)) h[n] = pad;
    }
  }
  if (total == 0) return true;

  auto *tab = static_cast<char *>(xol_zalloc(arch, total + 1));
  if (tab == nullptr) return false;
  char *p = tab;
  last_file = nullptr;
  uint64_t last_offset = 0;
  for (xol *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    uint64_t offset;
    if (thin) {
      const char *file = thin_member_file(cur);
      if (last_file != nullptr && strcmp(file, last_file) == 0) {
        offset = last_offset;
      } else {
        const char *entry = thin_entry(arch, file);
        size_t len = strlen(entry);
        offset = static_cast<uint64_t>(p - tab);
        memcpy(p, entry, len);
        p += len;
        if (trailing_slash) *p++ = '/';
        *p++ = '\n';
        last_file = file;
        last_offset = offset;
      }
    } else {
      const char *normal = base_name(cur->filename != nullptr ? cur->filename : "");
      size_t len = strlen(normal);
      if (len <= max || traditional) continue;
      offset = static_cast<uint64_t>(p - tab);
      memcpy(p, normal, len);
      p += len;
      if (trailing_slash) *p++ = '/';
      *p++ = '\n';
    }
    char *h = member_data(cur)->raw_header;
    bool nested = thin && cur->origin != 0;
    // The reference names the position of the member's header, and origin lies one header length
    // beyond it.
    uint64_t nested_pos = nested ? cur->origin - kHeaderSize : 0;
    memset(h, ' ', kNameLen);
    if (!put_long_name_ref(h, max, pad, offset, nested, nested_pos)) return false;
  }
  *table = tab;
  *length = total;
  return true;
}

bool _xol_archive_coff_construct_extended_name_table(xol *arch, char **table, uint64_t *length,
                                                     const char **name) {
  *name = "//";
  return _xol_construct_extended_name_table(arch, true, table, length);
}

bool _xol_archive_bsd_construct_extended_name_table(xol *arch, char **table, uint64_t *length,
                                                    const char **name) {
  *name = "ARFILENAMES/";
  return _xol_construct_extended_name_table(arch, false, table, length);
}

// There is no table member here: table, length and name stay empty, and the long name is written
// after its own header by _xol_bsd44_write_ar_hdr. This must run before the map is written,
// because member_offsets reads the extra_size set here. Names with a space are treated as long
// too, since spaces pad the field.
bool _xol_archive_bsd44_construct_extended_name_table(xol *arch, char **table, uint64_t *length,
                                                      const char **name) {
  size_t max = arch->target->ar_max_namelen;
  if (max > kNameLen) max = kNameLen;
  *table = nullptr;
  *length = 0;
  *name = nullptr;
  for (xol *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    const char *normal = base_name(cur->filename != nullptr ? cur->filename : "");
    size_t len = strlen(normal);
    if (len > max || strchr(normal, ' ') != nullptr) {
      xol_member_data *md = member_data(cur);
      // The stored length is rounded up to a multiple of 4: a 17-character name gives 20 and the
      // field "#1/20".
      md->extra_size = (len + 3) & ~static_cast<size_t>(3);
      memset(md->raw_header, ' ', kNameLen);
      _xol_ar_spacepad(md->raw_header, max, "#1/%lu", static_cast<long>(md->extra_size));
    }
  }
  return true;
}

bool _xol_generic_write_ar_hdr(xol *arch, xol *member) {
  return write_all(arch, member_data(member)->raw_header, kHeaderSize);
}

bool _xol_bsd44_write_ar_hdr(xol *arch, xol *member) {
  xol_member_data *md = member_data(member);
  if (!is_bsd44_name(md->raw_header)) return _xol_generic_write_ar_hdr(arch, member);
  const char *normal = base_name(member->filename != nullptr ? member->filename : "");
  size_t len = strlen(normal);
  size_t padded = (len + 3) & ~static_cast<size_t>(3);
  // The offsets in the map were worked out from extra_size, so a name whose length has changed
  // since then would shift every later member. Writing stops instead.
  if (padded != md->extra_size) {
    xol_assert("archive.c", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The size field counts name and data together: 100 bytes of data after a 20-byte name are
  // stored as 120. parsed_size itself stays at 100, so the copy loop reads only the data.
  if (!_xol_ar_sizepad(md->raw_header + kSizeOff, kSizeLen, md->parsed_size + md->extra_size))
    return false;
  static const char zeros[4] = {0, 0, 0, 0};
  return write_all(arch, md->raw_header, kHeaderSize) && write_all(arch, normal, len) &&
         write_all(arch, zeros, padded - len);
}

// The map is a big-endian count, one 4-byte offset per symbol, then the names in the same order.
// ELENGTH is the full space of the long-name member, its header included, or 0. With 3 symbols, 13
// bytes of names and no long names, mapsize is 4 + 12 + 13 + 1 = 30 and the first member starts at
// 30 + 8 + 60 = 98.
bool coff_write_armap(xol *arch, unsigned int elength, xol_armap_entry *map, unsigned int count,
                      int stridx) {
  uint64_t strings = static_cast<uint64_t>(stridx);
  uint64_t mapsize = 4 + 4 * static_cast<uint64_t>(count) + strings + (strings & 1);
  std::vector<uint64_t> offsets;
  if (!member_offsets(arch, elength + mapsize + kMagicSize + kHeaderSize, false, map, count,
                      offsets))
    return false;
  // Offsets beyond 32 bits need the 64-bit form of the map.
  if (mapsize > UINT32_MAX || (!offsets.empty() && offsets.back() > UINT32_MAX))
    return xol_elf64_archive_write_armap(arch, elength, map, count, stridx);

  char h[kHeaderSize];
  long date = deterministic(arch) ? 0 : static_cast<long>(clock_now());
  if (!map_header(h, "/", date, true, mapsize)) return false;
  std::string data;
  data.reserve(mapsize);
  put_be(data, count, 4);
  for (uint64_t off : offsets) put_be(data, off, 4);
  // Each name is copied with its NUL. STRIDX must be the sum of these lengths, or the data would
  // not match the size already put in the header.
  for (unsigned i = 0; i < count; ++i) data.append(*map[i].name, strlen(*map[i].name) + 1);
  if (strings & 1) data.push_back(0);
  return write_all(arch, h, kHeaderSize) && write_all(arch, data.data(), data.size());
}

// Same layout as the 32-bit map but with 8-byte numbers, and the whole is rounded up to 8: 3
// symbols with 13 bytes of names give 8 + 24 + 13 = 45, stored as 48. When coff_write_armap hands
// over, the offsets are computed afresh, because the larger map moves the members.
bool xol_elf64_archive_write_armap(xol *arch, unsigned int elength, xol_armap_entry *map,
                                   unsigned int count, int stridx) {
  uint64_t strings = static_cast<uint64_t>(stridx);
  uint64_t mapsize = 8 + 8 * static_cast<uint64_t>(count) + strings;
  mapsize = (mapsize + 7) & ~static_cast<uint64_t>(7);
  std::vector<uint64_t> offsets;
  if (!member_offsets(arch, elength + mapsize + kMagicSize + kHeaderSize, false, map, count,
                      offsets))
    return false;
  char h[kHeaderSize];
  // A deterministic archive gets date 0 here too, so that it is
  // reproducible.
  long date = deterministic(arch) ? 0 : static_cast<long>(clock_now());
  if (!map_header(h, "/SYM64/", date, true, mapsize)) return false;
  std::string data;
  data.reserve(mapsize);
  put_be(data, count, 8);
  for (uint64_t off : offsets) put_be(data, off, 8);
  for (unsigned i = 0; i < count; ++i) data.append(*map[i].name, strlen(*map[i].name) + 1);
  // Fills the rounding with zeros, so the data is exactly as long as the header says.
  data.resize(mapsize, 0);
  return write_all(arch, h, kHeaderSize) && write_all(arch, data.data(), data.size());
}

// The data is the byte length of the pair array, one pair of name offset and member offset per
// symbol, the byte length of the names, then the names. For 3 symbols and 13 bytes of names that
// is 4 + 24 + 4 + 14 = 46 bytes.
bool bsd_write_armap(xol *arch, unsigned int elength, xol_armap_entry *map, unsigned int count,
                     int stridx) {
  xol_archive_data *ar = archive_data(arch);
  uint64_t strings = static_cast<uint64_t>(stridx);
  uint64_t padded = strings + (strings & 1);
  uint64_t mapsize = 8 * static_cast<uint64_t>(count) + 8 + padded;
  long uid = 0, gid = 0;
  if (!deterministic(arch)) {
    struct stat st;
    if (arch->filename != nullptr && stat(arch->filename, &st) == 0)
      ar->map_timestamp = static_cast<int64_t>(st.st_mtime) + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  } else {
    ar->map_timestamp = 0;
  }
  // The map is the first member, so its date field follows the 8 bytes of magic and the 16-byte
  // name field: 8 + 16 = 24.
  ar->map_date_offset = 24;
  std::vector<uint64_t> offsets;
  if (!member_offsets(arch, elength + mapsize + kMagicSize + kHeaderSize, true, map, count,
                      offsets))
    return false;
  // This form has no 64-bit variant to fall back on, so an offset that does not fit in 32 bits is
  // an error.
  if (!offsets.empty() && offsets.back() > UINT32_MAX) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  if (8 * static_cast<uint64_t>(count) > UINT32_MAX || padded > UINT32_MAX) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  char h[kHeaderSize];
  blank_header(h);
  memcpy(h, "__.SYMDEF", 9);
  _xol_ar_spacepad(h + kDateOff, kDateLen, "%ld", static_cast<long>(ar->map_timestamp));
  _xol_ar_spacepad(h + kUidOff, kUidLen, "%ld", uid);
  _xol_ar_spacepad(h + kGidOff, kGidLen, "%ld", gid);
  if (!_xol_ar_sizepad(h + kSizeOff, kSizeLen, mapsize)) return false;
  std::string data;
  data.reserve(mapsize);
  put_header32(arch, data, 8 * static_cast<uint64_t>(count));
  for (unsigned i = 0; i < count; ++i) {
    put_header32(arch, data, map[i].name_offset);
    put_header32(arch, data, offsets[i]);
  }
  put_header32(arch, data, padded);
  for (unsigned i = 0; i < count; ++i) data.append(*map[i].name, strlen(*map[i].name) + 1);
  if (strings & 1) data.push_back(0);
  return write_all(arch, h, kHeaderSize) && write_all(arch, data.data(), data.size());
}

// The result tells the caller whether to stop: true means the date is good or cannot be mended,
// false means a new date was written and should be checked again. Failures are reported but also
// return true, so they do not make the whole write fail.
bool _xol_archive_bsd_update_armap_timestamp(xol *arch) {
  if (deterministic(arch)) return true;
  xol_archive_data *ar = archive_data(arch);
  struct stat st;
  // Buffered output has to reach the file first, or the modification time read next would not
  // reflect it.
  xol_flush(arch);
  if (xol_stat(arch, &st) != 0) {
    xol_perror("Reading archive file mod timestamp");
    return true;
  }
  if (ar->map_timestamp >= static_cast<int64_t>(st.st_mtime)) return true;
  ar->map_timestamp = static_cast<int64_t>(st.st_mtime) + 60;
  char field[kDateLen];
  _xol_ar_spacepad(field, kDateLen, "%ld", static_cast<long>(ar->map_timestamp));
  if (xol_seek(arch, ar->map_date_offset, SEEK_SET) != 0 || !write_all(arch, field, kDateLen)) {
    xol_perror("Writing updated armap timestamp");
    return true;
  }
  return false;
}

bool _xol_compute_and_write_armap(xol *arch, unsigned int elength) {
  // Turns the table's length into the space its member takes: 25 bytes become 26 + 60 = 86, and no
  // table takes 0. The map writers need this because the table follows the map and precedes the
  // first member.
  uint64_t e = elength == 0 ? 0 : elength + (elength & 1) + kHeaderSize;
  if (e > UINT_MAX) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  std::vector<xol_armap_entry> map;
  map.reserve(1024);
  // Marks the point to which xol_release goes back at the end. The name copies are allocated after
  // it and are needed only until write_armap returns.
  void *mark = xol_alloc(arch, 0);
  if (mark == nullptr) return false;

  // An old map is never written as a member.
  while (arch->first_member != nullptr && arch->first_member->filename != nullptr &&
         strcmp(arch->first_member->filename, "__.SYMDEF") == 0)
    arch->first_member = arch->first_member->next_member;

  uint64_t stridx = 0;
  bool ok = true;
  for (xol *cur = arch->first_member; ok && cur != nullptr; cur = cur->next_member) {
    if (!xol_check_format(cur, xol_format_object) || !(cur->flags & FILEF_HAS_SYMBOLS)) continue;
    int64_t storage = cur->target->get_symtab_upper_bound(cur);
    if (storage < 0) {
      ok = false;
      break;
    }
    if (storage == 0) continue;
    auto **syms = static_cast<xol_symbol **>(malloc(static_cast<size_t>(storage)));
    if (syms == nullptr) {
      xol_set_error(xol_error_no_memory);
      ok = false;
      break;
    }
    int64_t n = cur->target->canonicalize_symtab(cur, syms);
    if (n < 0) {
      free(syms);
      ok = false;
      break;
    }
    for (int64_t i = 0; i < n; ++i) {
      xol_symbol *sym = syms[i];
      // A symbol enters the map if it has one of these flags or lies in a common section, whatever
      // its flags then.
      const uint32_t wanted =
          SYMF_GLOBAL | SYMF_WEAK | SYMF_INDIRECT | SYMF_UNIQUE | SYMF_SECONDARY;
      const xol_section *sec = sym->section;
      if (sec == nullptr || sec == &_xol_std_section[1]) continue;
      if (!(sym->flags & wanted) && !(sec->flags & SECF_IS_COMMON)) continue;
      size_t len = strlen(sym->name);
      auto **slot = static_cast<char **>(xol_alloc(arch, sizeof(char *)));
      // The name is copied because the member's symbol data is let go by free_cached_info before
      // the map is written. The slot exists because a map entry holds a pointer to the name
      // pointer.
      auto *copy = static_cast<char *>(xol_alloc(arch, len + 1));
      if (slot == nullptr || copy == nullptr) {
        ok = false;
        break;
      }
      memcpy(copy, sym->name, len + 1);
      *slot = copy;
      // The running length is later passed as an int, so it must stay within INT_MAX.
      if (stridx > INT_MAX - len - 1 || map.size() >= UINT_MAX) {
        xol_set_error(xol_error_file_too_big);
        ok = false;
        break;
      }
      // The name offset is where the name starts in the string area: "foo" and "ba" get 0 and 4,
      // and the total becomes 7.
      map.push_back(xol_armap_entry{slot, cur, static_cast<uint32_t>(stridx)});
      stridx += len + 1;
    }
    // An error in the symbol loop leaves only that loop, so the symbol array is freed on that path
    // too.
    free(syms);
    if (ok && !cur->target->free_cached_info(cur)) ok = false;
  }
  if (ok)
    ok = arch->target->write_armap(arch, static_cast<unsigned>(e), map.data(),
                                   static_cast<unsigned>(map.size()), static_cast<int>(stridx));
  xol_release(arch, mark);
  return ok;
}

// Settles the member headers first, then the long-name table, then writes magic, map, table and
// members in that order. The table is built before the map although it is written after it,
// because the map's offsets depend on its length and on any BSD 4.4 name lengths. Members must be
// open for reading only.
bool _xol_write_archive_contents(xol *arch) {
  bool makemap = arch->has_symbol_map;
  bool hasobjects = false;
  for (xol *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (cur->direction == xol_direction_write || cur->direction == xol_direction_both) {
      xol_set_error(xol_error_on_input, cur, xol_error_invalid_operation);
      return false;
    }
    // No header yet means that the member was not read from an archive, so one is made from the
    // file's status. Otherwise the existing header is reused with its date, ids and mode.
    if (cur->member_data == nullptr) {
      xol_member_data *md = header_from_status(arch, cur);
      if (md == nullptr) {
        xol_error code = xol_get_error();
        xol_set_error(xol_error_on_input, cur, code);
        return false;
      }
      cur->member_data = md;
    } else if (member_data(cur)->extra_size != 0 && is_bsd44_name(member_data(cur)->raw_header)) {
      // A member taken from an archive with BSD 4.4 names: its header's
      // size counted the name, which is not copied; store the data size.
      xol_member_data *md = member_data(cur);
      if (!_xol_ar_sizepad(md->raw_header + kSizeOff, kSizeLen, md->parsed_size)) {
        xol_set_error(xol_error_on_input, cur, xol_error_file_too_big);
        return false;
      }
      // Clearing the field and extra_size makes the member look like one with an ordinary name, so
      // the archive's own target can choose afresh how to store it.
      memset(md->raw_header, ' ', kNameLen);
      md->extra_size = 0;
      arch->target->truncate_arname(arch, cur->filename != nullptr ? cur->filename : "",
                                    md->raw_header);
    }
    // One object is enough to call for a map, so the format check stops after the first is found.
    // An archive without objects gets no map even if one was asked for.
    if (makemap && !hasobjects) hasobjects = xol_check_format(cur, xol_format_object);
  }

  char *etable = nullptr;
  uint64_t elength = 0;
  const char *ename = nullptr;
  if (!arch->target->construct_extended_name_table(arch, &etable, &elength, &ename)) return false;
  // Leaves room for the 61 bytes that may be added later, one for rounding to even and 60 for the
  // header, so the sum still fits an unsigned int.
  if (elength > UINT_MAX - 61) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  if (xol_seek(arch, 0, SEEK_SET) != 0) return false;
  if (!write_all(arch, arch->thin_archive ? kThinMagic : kMagic, kMagicSize)) return false;

  bool wrote_map = false;
  if (makemap && hasobjects) {
    if (!_xol_compute_and_write_armap(arch, static_cast<unsigned>(elength))) return false;
    wrote_map = true;
  }
  if (elength != 0) {
    char h[kHeaderSize];
    blank_header(h);
    size_t nlen = ename != nullptr ? strlen(ename) : 0;
    memcpy(h, ename, nlen < kNameLen ? nlen : kNameLen);
    // The stored size includes the newline that pads an odd table, in line with the even length
    // used for the map's offsets.
    if (!_xol_ar_sizepad(h + kSizeOff, kSizeLen, elength + (elength & 1))) return false;
    if (!write_all(arch, h, kHeaderSize) || !write_all(arch, etable, elength)) return false;
    if ((elength & 1) && !write_all(arch, "\n", 1)) return false;
  }

  std::vector<char> buffer(8192);
  for (xol *cur = arch->first_member; cur != nullptr; cur = cur->next_member) {
    if (!cur->target->write_ar_hdr(arch, cur)) return false;
    if (arch->thin_archive) continue;
    if (xol_seek(cur, 0, SEEK_SET) != 0) {
      xol_error code = xol_get_error();
      xol_set_error(xol_error_on_input, cur, code);
      return false;
    }
    uint64_t remaining = member_data(cur)->parsed_size;
    while (remaining != 0) {
      // Copies in pieces of at most 8192 bytes: a 10000-byte member takes 8192 and then 1808. A
      // member that yields less than parsed_size is an error, since its header has already been
      // written with that size.
      uint64_t amt = remaining < buffer.size() ? remaining : buffer.size();
      if (xol_bread(buffer.data(), amt, cur) != static_cast<int64_t>(amt)) {
        set_error_keep_system(xol_error_file_truncated);
        xol_error code = xol_get_error();
        xol_set_error(xol_error_on_input, cur, code);
        return false;
      }
      if (!write_all(arch, buffer.data(), amt)) return false;
      remaining -= amt;
    }
    // Testing parsed_size alone is enough even after a BSD 4.4 name, whose padded length is a
    // multiple of 4 and cannot change odd to even. The newline keeps the next header where
    // member_offsets put it.
    if ((member_data(cur)->parsed_size & 1) && !write_all(arch, "\n", 1)) return false;
  }

  if (wrote_map) {
    // Rewriting the date modifies the file again, so the check is repeated, at most five times.
    // Running out of tries is not an error.
    for (int tries = 1; tries <= 5; ++tries) {
      if (arch->target->update_armap_timestamp(arch)) break;
      xol_core::report("Warning: writing archive was slow: rewriting timestamp\n");
    }
  }
  return true;
}

}  // extern "C"
