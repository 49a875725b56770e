// The pieces of hex-internal.h that are not inline: the messages the text
// formats share and the contents slot of the decoding readers.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/messages.h"
#include "simple/hex-internal.h"

namespace xol_hex {

// Supports the text formats by reporting addresses they cannot express, serving byte ranges from a
// section that is decoded once and then cached in its format_data, and rendering single characters
// for messages.
void report_address_out_of_range(xol *abfd, uint64_t address, const char *format_name) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIx64, address);
  xol_core::report("%s: address 0x%s out of range for %s file",
                   abfd->filename != nullptr ? abfd->filename : "", digits, format_name);
  xol_set_error(xol_error_bad_value);
}

bool decoded_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                              uint64_t count, unsigned char *(*read)(xol *, xol_section *)) {
  if (count == 0) return true;
  uint64_t end;
  // The end is exclusive, so a range may finish exactly at the section size. The overflow check
  // stops a huge count from wrapping round to a small end.
  if (offset < 0 || __builtin_add_overflow(static_cast<uint64_t>(offset), count, &end) ||
      end > section->size) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (section->format_data == nullptr) {
    section->format_data = read(abfd, section);
    // A failed decode leaves the slot null, so the next call decodes again.
    if (section->format_data == nullptr) return false;
  }
  std::memcpy(buffer, static_cast<unsigned char *>(section->format_data) + offset, count);
  return true;
}

const char *character_text(int c, char *buffer) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    buffer[0] = static_cast<char>(u);
    buffer[1] = '\0';
  } else {
    // A newline, 0x0a, becomes \012: four characters and the terminating null fill all 5 bytes.
    std::snprintf(buffer, 5, "\\%03o", u);
  }
  return buffer;
}

}  // namespace xol_hex
