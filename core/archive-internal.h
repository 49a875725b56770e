// Private records of the archive reader and writer (core/archive-read.cc,
// core/archive-write.cc): the member record every archive member carries
// as its member_data, the member cache entries and the header layout.
#ifndef XOL_CORE_ARCHIVE_INTERNAL_H
#define XOL_CORE_ARCHIVE_INTERNAL_H

#include <xol/archive.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/htab.h>
#include <xol/target.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

// The record of one archive member (the member descriptor's member_data).
// One heap block: the record, then the copied name when it needs one.
struct xol_member_data {
  char *header;           // points to raw_header
  uint64_t parsed_size;   // data size (header size less a BSD 4.4 name)
  uint64_t extra_size;    // length of a BSD 4.4 name stored after the header
  char *name;             // NUL-terminated member name
  int64_t nested_offset;  // header offset inside a nested archive (thin)
  struct htab *parent_cache;
  int64_t cache_key;
  char raw_header[60];
  char *name_copy;  // storage for a copied name (after the record)
};

struct xol_member_cache_entry {
  int64_t key;  // file offset of the member's header
  xol *member;
};

namespace xol_ar {

// The clock of map and member headers (time(), unless a test replaces it).
extern time_t (*clock_now)();

inline constexpr char kMagic[] = "!<arch>\n";
inline constexpr char kThinMagic[] = "!<thin>\n";
inline constexpr char kBoutMagic[] = "!<bout>\n";
inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kHeaderSize = 60;
inline constexpr char kHeaderEnd[] = "`\n";

// Field offsets and widths of the 60-byte header.
inline constexpr size_t kNameOff = 0, kNameLen = 16;
inline constexpr size_t kDateOff = 16, kDateLen = 12;
inline constexpr size_t kUidOff = 28, kUidLen = 6;
inline constexpr size_t kGidOff = 34, kGidLen = 6;
inline constexpr size_t kModeOff = 40, kModeLen = 8;
inline constexpr size_t kSizeOff = 48, kSizeLen = 10;
inline constexpr size_t kFmagOff = 58;

// Parses an unsigned number in BASE from FIELD[0, LEN): leading spaces are
// skipped, then at least one digit is needed.  Stops at the first other
// character.  False when there is no digit or the value overflows.  *END
// (when given) receives the index just past the digits.
inline bool parse_number(const char *field, size_t len, unsigned base, uint64_t *value,
                         size_t *end = nullptr) {
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < len; ++i, ++digits) {
    unsigned c = static_cast<unsigned char>(field[i]);
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else
      break;
    if (d >= base) break;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return false;
  }
  if (digits == 0) return false;
  *value = v;
  if (end) *end = i;
  return true;
}

inline xol_member_data *member_data(const xol *d) {
  return static_cast<xol_member_data *>(d->member_data);
}

inline xol_archive_data *archive_data(const xol *d) {
  return static_cast<xol_archive_data *>(d->format_data);
}

// Sets CODE unless a system error is pending, which is more precise.
inline void set_error_keep_system(xol_error code) {
  if (xol_get_error() != xol_error_system_call) xol_set_error(code);
}

inline int64_t round_even(int64_t v) { return v + (v & 1); }

// The generic archive slots of a target vector: the SysV/COFF flavour
// ("//" long names, "/" map) of the ELF, PE and plug-in targets, or the
// BSD flavour ("ARFILENAMES/", "__.SYMDEF", truncated names) of a.out.
constexpr void set_generic_archive_slots(xol_target &t, bool bsd) {
  t.check_format[xol_format_archive] = xol_generic_archive_p;
  t.set_format[xol_format_archive] = _xol_generic_mkarchive;
  t.write_contents[xol_format_archive] = _xol_write_archive_contents;
  t.slurp_armap = xol_slurp_armap;
  t.slurp_extended_name_table = _xol_slurp_extended_name_table;
  t.construct_extended_name_table = bsd ? _xol_archive_bsd_construct_extended_name_table
                                        : _xol_archive_coff_construct_extended_name_table;
  t.truncate_arname = bsd ? xol_bsd_truncate_arname : xol_dont_truncate_arname;
  t.write_armap = bsd ? bsd_write_armap : coff_write_armap;
  t.read_ar_hdr = _xol_generic_read_ar_hdr;
  t.write_ar_hdr = _xol_generic_write_ar_hdr;
  t.openr_next_archived_file = xol_generic_openr_next_archived_file;
  t.get_elt_at_index = _xol_generic_get_elt_at_index;
  t.stat_arch_elt = xol_generic_stat_arch_elt;
  t.update_armap_timestamp = bsd ? _xol_archive_bsd_update_armap_timestamp : xol_true;
}

}  // namespace xol_ar

#endif
