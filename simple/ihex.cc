// Intel hex: the "ihex" target.
//
// One record per line, all in hex digits after the colon:
//
//   :<count><address><type><data...><checksum>
//
// with a one-byte count of data bytes, a 16-bit big-endian address, a
// one-byte type and a checksum that makes the sum of every byte of the
// record zero modulo 256.  Type 00 carries data, 01 ends the file, 02 and
// 04 move the 64 KiB window that record addresses are relative to (a
// segment base of segment x 16 and a linear base of upper half x 65536,
// which a reader adds), and 03 and 05 give the start address (CS:IP, or
// 32 bits).
//
// Reading makes one section ".secN" of every run of data records whose
// addresses continue each other; a window or start record ends a run.
// Writing collects the contents of the loaded sections as chunks sorted by
// load address and writes records of 16 bytes that never cross a 64 KiB
// boundary, moving the window as the addresses need: with segment records
// below 1 MiB, with linear records above.
#include <cstdio>

#include "core/link/generic-slots.h"
#include "core/messages.h"
#include "simple/hex-internal.h"

namespace {

// Reading takes two passes: ihex_object_p checks the first nine bytes and runs ihex_scan, which
// compares checksums and notes the address, size and file offset of each section without keeping
// its data; read_section goes back to that offset and decodes the bytes when contents are first
// asked for. Both passes parse through read_record. For writing, ihex_mkobject makes the per-file
// record, ihex_set_section_contents gathers chunks in it, and ihex_write_object_contents sorts
// them and emits every line through write_record. The ihex_vec table connects these functions to
// the target's slots.
struct ihex_chunk {
  ihex_chunk *next;
  unsigned char *bytes;
  xol_vma address;
  uint64_t size;
};

// Hangs off the descriptor's format_data. Both pointers must start null, because append_chunk
// takes a null tail to mean an empty list; ihex_mkobject gets this from a zeroed allocation.
struct ihex_file_data {
  ihex_chunk *chunks_head;
  ihex_chunk *chunks_tail;
};

bool hex_ready = false;

ihex_file_data *file_data(xol *abfd) { return static_cast<ihex_file_data *>(abfd->format_data); }

// The format must name the file first and the line second, as the arguments are passed in that
// order.
void report_bad(xol *abfd, const char *format, unsigned line) {
  xol_core::report(format, abfd, line);
  xol_set_error(xol_error_bad_value);
}

// After a read error the code set by the failed read is kept; only a plain early end of input
// counts as truncation.
void report_truncated(const xol_hex::reader &r) {
  if (!r.failed()) xol_set_error(xol_error_file_truncated);
}

// The record types.
enum : unsigned {
  kData = 0,
  kEndOfFile = 1,
  kExtendedSegmentAddress = 2,
  kStartSegmentAddress = 3,
  kExtendedLinearAddress = 4,
  kStartLinearAddress = 5,
};

// The count is a single byte, so 255 data bytes are the most a record can hold. Only the first
// count entries of bytes are filled. The sum is kept beside the checksum so that the caller can
// compare the two.
struct record {
  unsigned count = 0;
  unsigned address = 0;
  unsigned type = 0;
  unsigned char bytes[255];
  unsigned checksum = 0;
  unsigned sum = 0;  // of every byte before the checksum
};

// Reads a record after its ':'.  Every character must be a hex digit.
bool read_record(xol *abfd, xol_hex::reader &r, unsigned line, record &rec) {
  // The fixed part is eight digits: two for the count, four for the address and two for the type.
  // The count must be decoded first, since it decides how much more to read.
  char head[8];
  if (!r.read(head, 8)) {
    report_truncated(r);
    return false;
  }
  for (char c : head)
    if (!xol_hex::is_hex(static_cast<unsigned char>(c))) {
      char text[5];
      xol_core::report("%B:%d: unexpected character `%s' in Intel Hex file", abfd, line,
                       xol_hex::character_text(static_cast<unsigned char>(c), text));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  rec.count = xol_hex::hex_byte(head);
  rec.address = xol_hex::hex_byte(head + 2) << 8 | xol_hex::hex_byte(head + 4);
  rec.type = xol_hex::hex_byte(head + 6);
  // The longest body is 255 data bytes and the checksum byte, 512 digits in all, so no count can
  // overrun this array.
  char body[2 * 255 + 2];
  unsigned digits = rec.count * 2 + 2;
  if (!r.read(body, digits)) {
    report_truncated(r);
    return false;
  }
  for (unsigned i = 0; i < digits; i++)
    if (!xol_hex::is_hex(static_cast<unsigned char>(body[i]))) {
      char text[5];
      xol_core::report("%B:%d: unexpected character `%s' in Intel Hex file", abfd, line,
                       xol_hex::character_text(static_cast<unsigned char>(body[i]), text));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  // The address enters as two separate bytes because the checksum is defined over bytes. For the
  // digits 10010000 the sum starts as 0x10 + 0x01 + 0x00 + 0x00 = 0x11.
  rec.sum = rec.count + (rec.address >> 8) + (rec.address & 0xff) + rec.type;
  for (unsigned i = 0; i < rec.count; i++) {
    rec.bytes[i] = static_cast<unsigned char>(xol_hex::hex_byte(body + 2 * i));
    rec.sum += rec.bytes[i];
  }
  rec.checksum = xol_hex::hex_byte(body + 2 * rec.count);
  return true;
}

// Joins the data bytes most significant first, so 12 34 gives 0x1234. More than four bytes would
// push the first ones out of the value, so callers check the count beforehand.
unsigned data_value(const record &rec) {
  unsigned value = 0;
  for (unsigned i = 0; i < rec.count; i++) value = value << 8 | rec.bytes[i];
  return value;
}

bool ihex_scan(xol *abfd) {
  // The probe in ihex_object_p has already consumed nine bytes, so the scan has to start over.
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return false;
  xol_hex::reader r(abfd);
  unsigned line = 1;
  uint64_t segment_base = 0, linear_base = 0;
  uint64_t start = 0;
  xol_section *current = nullptr;
  for (;;) {
    // Taken before the character is read, so that for a record it is the position of the colon,
    // where read_section must start.
    int64_t where = r.position();
    int c = r.get();
    if (c == xol_hex::reader::end_of_file) {
      if (r.failed()) return false;
      break;
    }
    // Not counted as a line, so a CR LF pair advances the line number once.
    if (c == '\r') continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') {
      char text[5];
      xol_core::report("%B:%d: unexpected character `%s' in Intel Hex file", abfd, line,
                       xol_hex::character_text(c, text));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    record rec;
    if (!read_record(abfd, r, line, rec)) return false;
    // A sum of 0x1fe has the low byte 0xfe and needs the checksum 0x02. The outer mask turns 0x100
    // into 0 when the low byte is already zero.
    unsigned expected = (0x100 - (rec.sum & 0xff)) & 0xff;
    if (expected != rec.checksum) {
      xol_core::report("%B:%u: bad checksum in Intel Hex file (expected %u, found %u)", abfd, line,
                       expected, rec.checksum);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    switch (rec.type) {
      case kData: {
        uint64_t address = linear_base + segment_base + rec.address;
        // With 16 bytes at 0x100 in the current section, a record at 0x110 extends it, while one
        // at 0x120 opens a new section. An empty record never opens one.
        if (current != nullptr && current->vma + current->size == address) {
          current->size += rec.count;
        } else if (rec.count > 0) {
          char name[24];
          std::snprintf(name, sizeof name, ".sec%u", abfd->section_count + 1);
          // The name is copied into memory obtained from the descriptor, since the local array is
          // gone at the end of this block.
          auto *copy = static_cast<char *>(xol_alloc(abfd, std::strlen(name) + 1));
          if (copy == nullptr) return false;
          std::strcpy(copy, name);
          current =
              xol_make_section_with_flags(abfd, copy, SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
          if (current == nullptr) return false;
          current->vma = current->lma = address;
          current->size = rec.count;
          current->file_offset = where;
        }
        break;
      }
      case kEndOfFile:
        // The address field of the end record serves as the start address only if no earlier start
        // record gave a nonzero one. Whatever follows the end record is not scanned.
        if (start == 0) start = rec.address;
        abfd->start_address = start;
        return true;
      case kExtendedSegmentAddress:
        if (rec.count != 2) {
          report_bad(abfd, "%B:%u: bad extended address record length in Intel Hex file", line);
          return false;
        }
        segment_base = static_cast<uint64_t>(data_value(rec)) << 4;
        // The run ends even if the next address would continue it: read_section accepts nothing
        // but data records inside a section.
        current = nullptr;
        break;
      case kStartSegmentAddress:
        if (rec.count != 4) {
          report_bad(abfd, "%B:%u: bad extended start address length in Intel Hex file", line);
          return false;
        }
        // The upper half is CS and the lower half IP: with start still 0, the value 0x10002345
        // gives 0x10000 + 0x2345 = 0x12345.
        start += (static_cast<uint64_t>(data_value(rec) >> 16) << 4) + (data_value(rec) & 0xffff);
        current = nullptr;
        break;
      case kExtendedLinearAddress:
        if (rec.count != 2) {
          report_bad(abfd, "%B:%u: bad extended linear address record length in Intel Hex file",
                     line);
          return false;
        }
        linear_base = static_cast<uint64_t>(data_value(rec)) << 16;
        current = nullptr;
        break;
      case kStartLinearAddress:
        if (rec.count != 2 && rec.count != 4) {
          report_bad(abfd, "%B:%u: bad extended linear start address length in Intel Hex file",
                     line);
          return false;
        }
        // A two-byte value is an upper half, so 0x0800 adds 0x08000000; a four-byte value replaces
        // the start address whole.
        if (rec.count == 2)
          start += static_cast<uint64_t>(data_value(rec)) << 16;
        else
          start = data_value(rec);
        current = nullptr;
        break;
      default:
        xol_core::report("%B:%u: unrecognized ihex type %u in Intel Hex file", abfd, line,
                         rec.type);
        xol_set_error(xol_error_bad_value);
        return false;
    }
  }
  // Input that stops without an end record is accepted too, with the start address gathered so
  // far.
  abfd->start_address = start;
  return true;
}

// Decodes SECTION from its first record: the data of the records that
// follow, up to the section's size.  Each record is bounded by what
// remains of the section.
unsigned char *read_section(xol *abfd, xol_section *section) {
  auto *buffer = static_cast<unsigned char *>(xol_alloc(abfd, section->size));
  if (buffer == nullptr) return nullptr;
  if (xol_seek(abfd, section->file_offset, SEEK_SET) != 0) return nullptr;
  xol_hex::reader r(abfd);
  uint64_t filled = 0;
  // Ends as soon as the section is full, so the records behind it are not looked at.
  while (filled < section->size) {
    int c = r.get();
    if (c == '\r' || c == '\n') continue;
    if (c != ':') {
      if (c == xol_hex::reader::end_of_file && r.failed()) return nullptr;
      xol_core::report("%B: bad section length in ihex_read_section", abfd);
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    record rec;
    // This pass does not count lines, hence the 0. The checksum is not compared here, as ihex_scan
    // has done so for these records.
    if (!read_record(abfd, r, 0, rec)) return nullptr;
    if (rec.type != kData) {
      xol_core::report("%B: internal error in ihex_read_section", abfd);
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    // The loop condition keeps filled below the size, so the subtraction cannot wrap, and the test
    // keeps the copy below inside the buffer.
    if (rec.count > section->size - filled) {
      xol_core::report("%B: bad section length in ihex_read_section", abfd);
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    std::memcpy(buffer + filled, rec.bytes, rec.count);
    filled += rec.count;
  }
  return buffer;
}

// The address must fit 16 bits and the count 8, because put_hex emits just the low digits while
// the sum uses the full values. Data may be null when the count is 0.
bool write_record(xol *abfd, unsigned type, unsigned address, const unsigned char *data,
                  unsigned count) {
  std::string text = ":";
  unsigned sum = count + (address >> 8) + (address & 0xff) + type;
  xol_hex::put_hex(text, count, 2);
  xol_hex::put_hex(text, address, 4);
  xol_hex::put_hex(text, type, 2);
  for (unsigned i = 0; i < count; i++) {
    xol_hex::put_hex(text, data[i], 2);
    sum += data[i];
  }
  // For the end record the sum is 1, the checksum FF and the whole line :00000001FF.
  xol_hex::put_hex(text, (0x100 - (sum & 0xff)) & 0xff, 2);
  text += "\r\n";
  return xol_hex::write_text(abfd, text);
}

}  // namespace

extern "C" {

// Serves both directions: it is the target's set_format slot for writing, and ihex_object_p calls
// it before scanning.
bool ihex_mkobject(xol *abfd) {
  auto *tdata = static_cast<ihex_file_data *>(xol_zalloc(abfd, sizeof(ihex_file_data)));
  if (tdata == nullptr) return false;
  abfd->format_data = tdata;
  return true;
}

const xol_target *ihex_object_p(xol *abfd) {
  // Must come before the first is_hex test below; later probes skip it.
  if (!hex_ready) {
    hex_init();
    hex_ready = true;
  }
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return nullptr;
  // Nine bytes are the colon and the eight digits before the data. A file starting :10010000
  // passes, while a first record of type 06 is refused as a wrong format.
  unsigned char head[9];
  int64_t got = xol_bread(head, sizeof head, abfd);
  bool good = got == static_cast<int64_t>(sizeof head) && head[0] == ':';
  for (int i = 1; i < 9 && good; i++) good = xol_hex::is_hex(head[i]);
  if (!good || (xol_hex::hex_digit(head[7]) << 4 | xol_hex::hex_digit(head[8])) > 5) {
    if (got < 0) return nullptr;  // The read error stays.
    // Not ours: leave the descriptor where it was found.
    xol_seek(abfd, 0, SEEK_SET);
    // Set after the seek, so that an error from the seek cannot replace it.
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  // Kept so that a failed scan puts the descriptor's earlier format data back.
  void *old = abfd->format_data;
  if (!ihex_mkobject(abfd) || !ihex_scan(abfd)) {
    abfd->format_data = old;
    return nullptr;
  }
  return abfd->target;
}

bool ihex_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                               uint64_t count) {
  return xol_hex::decoded_section_contents(abfd, section, buffer, offset, count, read_section);
}

// The bytes are copied, so the caller may reuse its buffer at once. Nothing reaches the file until
// ihex_write_object_contents runs.
bool ihex_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count) {
  return xol_hex::collect_contents(abfd, file_data(abfd), section, data, offset, count);
}

bool ihex_write_object_contents(xol *abfd) {
  ihex_file_data *tdata = file_data(abfd);
  if (tdata == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint64_t segment_base = 0, linear_base = 0;
  // The window only moves upwards in the loop below, so the chunks must be in address order first.
  xol_hex::sort_chunks(tdata->chunks_head, tdata->chunks_tail);
  for (ihex_chunk *chunk = tdata->chunks_head; chunk != nullptr; chunk = chunk->next) {
    uint64_t where = chunk->address;
    const unsigned char *p = chunk->bytes;
    uint64_t count = chunk->size;
    while (count > 0) {
      unsigned now = count > 16 ? 16 : static_cast<unsigned>(count);
      // The window covers 64 KiB from the sum of both bases. It is tested for every record, since
      // a long chunk can run out of it midway.
      if (where > segment_base + linear_base + 0xffff) {
        if (where <= 0xfffff) {
          // For 0x2abcd the base becomes 0x20000 and the record carries 20 00, which a reader
          // multiplies by 16 to get 0x20000 again.
          segment_base = where & 0xf0000;
          unsigned char window[2] = {static_cast<unsigned char>(segment_base >> 12), 0};
          if (!write_record(abfd, kExtendedSegmentAddress, 0, window, 2)) return false;
        } else {
          // Readers add both bases, so a segment base left over from below 1 MiB would shift every
          // address under the new linear base.
          if (segment_base != 0) {
            unsigned char zero[2] = {0, 0};
            if (!write_record(abfd, kExtendedSegmentAddress, 0, zero, 2)) return false;
            segment_base = 0;
          }
          if (where > 0xffffffffu) {
            xol_hex::report_address_out_of_range(abfd, where, "Intel Hex");
            return false;
          }
          // For 0x08001234 the record carries 08 00, and the data record that follows has the
          // address 0x1234.
          linear_base = where & 0xffff0000u;
          unsigned char window[2] = {static_cast<unsigned char>(where >> 24),
                                     static_cast<unsigned char>(where >> 16)};
          if (!write_record(abfd, kExtendedLinearAddress, 0, window, 2)) return false;
        }
      } else if (where < segment_base + linear_base) {
        // Chunks ascend, so an address below the window is one the window
        // moved past; it cannot be expressed any more.
        xol_hex::report_address_out_of_range(abfd, where, "Intel Hex");
        return false;
      }
      uint64_t address = where - segment_base - linear_base;
      // With 16 bytes due at 0xfff8 only 8 are written; the next round starts at 0x10000 and moves
      // the window first.
      if (address + now > 0x10000) now = static_cast<unsigned>(0x10000 - address);
      if (!write_record(abfd, kData, static_cast<unsigned>(address), p, now)) return false;
      where += now;
      p += now;
      count -= now;
    }
  }
  uint64_t start = abfd->start_address;
  if (start > 0xffffffffu) {
    xol_hex::report_address_out_of_range(abfd, start, "Intel Hex");
    return false;
  }
  // A start address of 0 needs no record: a reader then takes the address of the end record, which
  // is written as 0.
  if (start != 0) {
    unsigned char data[4];
    if (start >= 0x100000) {
      data[0] = static_cast<unsigned char>(start >> 24);
      data[1] = static_cast<unsigned char>(start >> 16);
      data[2] = static_cast<unsigned char>(start >> 8);
      data[3] = static_cast<unsigned char>(start);
      if (!write_record(abfd, kStartLinearAddress, 0, data, 4)) return false;
    } else {
      // CS keeps only the top four of the 20 address bits, and IP holds the rest: 0x12345 becomes
      // CS 0x1000 and IP 0x2345.
      uint64_t cs = (start & 0xf0000) >> 4;
      uint64_t ip = start & 0xffff;
      data[0] = static_cast<unsigned char>(cs >> 8);
      data[1] = static_cast<unsigned char>(cs);
      data[2] = static_cast<unsigned char>(ip >> 8);
      data[3] = static_cast<unsigned char>(ip);
      if (!write_record(abfd, kStartSegmentAddress, 0, data, 4)) return false;
    }
  }
  return write_record(abfd, kEndOfFile, 0, nullptr, 0);
}

// An unknown architecture is accepted even when the default function refuses it, as the records
// have no field that names one.
bool ihex_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  return xol_default_set_arch_mach(abfd, arch, machine) || arch == xol_arch_unknown;
}

int ihex_sizeof_headers(xol *, xol_link_info *) { return 0; }

}  // extern "C"

namespace {

// Starts from the slots all hex targets share, so the assignments must follow that call to
// override them, as with get_section_contents. The records carry no symbols, which is why the
// symbol slots get stubs.
constexpr xol_target make_ihex() {
  xol_target t = xol_hex::hex_target("ihex", xol_flavour_ihex);
  t.object_flags = 0;
  t.section_flags = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
  t.check_format[xol_format_object] = ihex_object_p;
  t.set_format[xol_format_object] = ihex_mkobject;
  t.write_contents[xol_format_object] = ihex_write_object_contents;
  t.get_section_contents = ihex_get_section_contents;
  t.get_symtab_upper_bound = xol_hex::succeed_stub<decltype(t.get_symtab_upper_bound)>();
  t.canonicalize_symtab = xol_hex::succeed_stub<decltype(t.canonicalize_symtab)>();
  t.print_symbol = xol_hex::succeed_stub<decltype(t.print_symbol)>();
  t.get_symbol_info = xol_hex::succeed_stub<decltype(t.get_symbol_info)>();
  t.minisymbol_to_symbol = xol_core::invalid_stub<decltype(t.minisymbol_to_symbol)>();
  t.set_arch_mach = ihex_set_arch_mach;
  t.set_section_contents = ihex_set_section_contents;
  t.sizeof_headers = ihex_sizeof_headers;
  xol_core::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern "C" {

// Being constinit, the table is built at compile time and is ready before any dynamic
// initialization runs. The extern gives the constant external linkage, which a const object would
// otherwise lack.
extern const constinit xol_target ihex_vec = make_ihex();

}  // extern "C"
