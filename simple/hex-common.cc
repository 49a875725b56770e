// The pieces of hex-internal.h that are not inline: the messages the text
// formats share.
#include <cinttypes>
#include <cstdio>

#include "core/messages.h"
#include "simple/hex-internal.h"

namespace xol_hex __attribute__((__visibility__("hidden"))) {

void report_address_out_of_range(xol *abfd, uint64_t address, const char *format_name) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIx64, address);
  _xol_error_handler(xol_core::translate("%s: address 0x%s out of range for %s file"),
                     abfd->filename != nullptr ? abfd->filename : "", digits, format_name);
  xol_set_error(xol_error_bad_value);
}

const char *character_text(int c, char *buffer) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    buffer[0] = static_cast<char>(u);
    buffer[1] = '\0';
  } else {
    std::snprintf(buffer, 5, "\\%03o", u);
  }
  return buffer;
}

}  // namespace xol_hex
