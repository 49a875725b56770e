// Placeholder vectors for the targets of the search list whose readers
// are not written yet.  Each carries its target's constants, so that name
// lookup, priorities and listings already behave as they will, and a
// recogniser that answers "File in wrong format" for every file.  A
// format's own file replaces its placeholder here when it lands.
#include "core/archive-internal.h"
#include "core/target-internal.h"

namespace {

constexpr xol_target placeholder(const char *name, xol_flavour flavour, xol_endian data,
                                 xol_endian header, unsigned char priority,
                                 unsigned char leading_char, unsigned char pad_char,
                                 unsigned char max_namelen) {
  xol_target t = xol_core::stub_target(name, flavour);
  // Formats without a byte order hold the big-endian operations.
  xol_core::set_byte_order(t, data == xol_endian_unknown ? xol_endian_big : data,
                      header == xol_endian_unknown ? xol_endian_big : header);
  t.byte_order = data;
  t.header_byte_order = header;
  t.match_priority = priority;
  t.symbol_leading_char = leading_char;
  t.ar_pad_char = pad_char;
  t.ar_max_namelen = max_namelen;
  return t;
}

constexpr xol_endian L = xol_endian_little;

// Targets that hold archives read and write them with the generic archive
// slots already; a member closed on its own leaves its archive's cache.
constexpr xol_target with_archives(xol_target t, bool bsd) {
  xol_ar::set_generic_archive_slots(t, bsd);
  t.close_and_cleanup = _xol_archive_close_and_cleanup;
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target i386linux_vec = with_archives(
    placeholder("a.out-i386-linux", xol_flavour_aout, L, L, 0, '_', ' ', 15), true);

}  // extern "C"
