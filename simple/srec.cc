// Motorola S-records: the "srec" and "symbolsrec" targets.
//
// An S-record file is text, one record per line:
//
//   S<type><count><address><data...><checksum>
//
// in hex digits, where the count (two digits) covers the address, the data
// and the checksum bytes, the address has 2, 3 or 4 bytes by type, and the
// checksum is the one's complement of the low byte of the sum of the count,
// address and data bytes.  Types 1, 2 and 3 carry data with 16-, 24- and
// 32-bit addresses; 7, 8 and 9 end the file with the start address (32-,
// 24- and 16-bit); 0 is a header (the writer puts the file name there); 5
// is a record count; 4 and 6 are reserved and skipped.
//
// "symbolsrec" files start with a block of symbols:
//
//   $$ <file name>
//     <name> $<value in hex>
//   $$
//
// Reading makes one section ".secN" of every run of data records whose
// addresses continue each other; the contents are decoded on first request
// from the section's first record.  Writing collects the contents of the
// loaded sections as chunks sorted by load address and writes them in
// records of at most Chunk bytes, of the narrowest address class that
// holds every address of the file (or S3 when S3Forced is set).
#include <cinttypes>
#include <cstdio>

#include "core/link/generic-slots.h"
#include "core/messages.h"
#include "simple/hex-internal.h"

extern "C" {

int Chunk = 16;
int S3Forced = 0;

}  // extern "C"

namespace {

struct srec_chunk {
  srec_chunk *next;
  unsigned char *bytes;
  xol_vma address;
  uint64_t size;
};

struct srec_read_symbol {
  srec_read_symbol *next;
  const char *name;
  uint64_t value;
};

struct srec_file_data {
  srec_chunk *chunks_head;
  srec_chunk *chunks_tail;
  int32_t address_class;
  srec_read_symbol *symbols_head;
  srec_read_symbol *symbols_tail;
  xol_symbol *canonical_symbols;
};

// The first-use flag of hex_init, shared by both S-record targets.
bool hex_ready = false;

void init_once() {
  if (!hex_ready) {
    hex_init();
    hex_ready = true;
  }
}

srec_file_data *file_data(xol *abfd) { return static_cast<srec_file_data *>(abfd->format_data); }

// Address bytes of the records of each type; 0 for types without an
// address that the reader decodes.
unsigned address_bytes(int type) {
  switch (type) {
    case '1':
    case '9': return 2;
    case '2':
    case '8': return 3;
    case '3':
    case '7': return 4;
    default: return 0;
  }
}

void report_unexpected(xol *abfd, unsigned line, int c) {
  char text[5];
  xol_core::report("%B:%d: Unexpected character `%s' in S-record file\n", abfd, line,
                   xol_hex::character_text(c, text));
  xol_set_error(xol_error_bad_value);
}

// End of file inside a construct: truncated, unless the read itself failed
// (whose error stays).
void report_truncated(const xol_hex::reader &r) {
  if (!r.failed()) xol_set_error(xol_error_file_truncated);
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// One decoded record: type, address, data.
struct record {
  int type = 0;
  uint64_t address = 0;
  unsigned char bytes[256];
  unsigned size = 0;      // data bytes
  unsigned checksum = 0;  // as found in the record
  unsigned sum = 0;       // of count, address and data
};

// Reads the rest of a record after its 'S': the type, the count and
// count x 2 digits, and decodes the address and data of the types that
// have them.  Reports bad input; false on failure.
bool read_record(xol *abfd, xol_hex::reader &r, unsigned line, record &rec) {
  char head[3];
  if (!r.read(head, 3)) {
    report_truncated(r);
    return false;
  }
  rec.type = static_cast<unsigned char>(head[0]);
  for (int i = 1; i < 3; i++)
    if (!xol_hex::is_hex(static_cast<unsigned char>(head[i]))) {
      report_unexpected(abfd, line, static_cast<unsigned char>(head[i]));
      return false;
    }
  unsigned count = xol_hex::hex_byte(head + 1);
  char body[2 * 255];
  if (!r.read(body, 2 * count)) {
    report_truncated(r);
    return false;
  }
  unsigned address_size = address_bytes(rec.type);
  if (address_size == 0) return true;  // Nothing of it is decoded.
  for (unsigned i = 0; i < 2 * count; i++)
    if (!xol_hex::is_hex(static_cast<unsigned char>(body[i]))) {
      report_unexpected(abfd, line, static_cast<unsigned char>(body[i]));
      return false;
    }
  if (count < address_size + 1) {
    xol_core::report("%B:%d: Bad byte count in S-record file\n", abfd, line);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  rec.sum = count;
  rec.address = 0;
  for (unsigned i = 0; i < address_size; i++) {
    unsigned byte = xol_hex::hex_byte(body + 2 * i);
    rec.sum += byte;
    rec.address = rec.address << 8 | byte;
  }
  rec.size = count - address_size - 1;
  for (unsigned i = 0; i < rec.size; i++) {
    unsigned byte = xol_hex::hex_byte(body + 2 * (address_size + i));
    rec.sum += byte;
    rec.bytes[i] = static_cast<unsigned char>(byte);
  }
  rec.checksum = xol_hex::hex_byte(body + 2 * (count - 1));
  return true;
}

bool check_sum(xol *abfd, unsigned line, const record &rec) {
  if (((~rec.sum) & 0xff) == rec.checksum) return true;
  xol_core::report("%B:%d: Bad checksum in S-record file\n", abfd, line);
  xol_set_error(xol_error_bad_value);
  return false;
}

// A symbol line (its first blank already read): NAME [$]VALUE pairs
// separated by blanks, up to the end of the line.
bool read_symbol_line(xol *abfd, xol_hex::reader &r, unsigned &line) {
  srec_file_data *tdata = file_data(abfd);
  int c = r.get();
  for (;;) {
    while (is_blank(c)) c = r.get();
    if (c == xol_hex::reader::end_of_file) {
      report_truncated(r);
      return false;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\n') line++;
      return true;
    }
    std::string name;
    while (c != xol_hex::reader::end_of_file && !is_blank(c) && c != '\n' && c != '\r') {
      name += static_cast<char>(c);
      c = r.get();
    }
    while (is_blank(c)) c = r.get();
    if (c == '$') c = r.get();
    // Leading zeros aside, a value has at most 16 digits; a digit that
    // would push one out is refused rather than wrapping the value.
    uint64_t value = 0;
    while (xol_hex::is_hex(c)) {
      if (value >> 60 != 0) {
        report_unexpected(abfd, line, c);
        return false;
      }
      value = value << 4 | xol_hex::hex_digit(c);
      c = r.get();
    }
    auto *copy = static_cast<char *>(xol_alloc(abfd, name.size() + 1));
    auto *symbol = static_cast<srec_read_symbol *>(xol_alloc(abfd, sizeof(srec_read_symbol)));
    if (copy == nullptr || symbol == nullptr) return false;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    symbol->next = nullptr;
    symbol->name = copy;
    symbol->value = value;
    if (tdata->symbols_tail != nullptr)
      tdata->symbols_tail->next = symbol;
    else
      tdata->symbols_head = symbol;
    tdata->symbols_tail = symbol;
    abfd->symbol_count++;
  }
}

// Skips the rest of a '$' line.
bool skip_line(xol_hex::reader &r, unsigned &line) {
  for (;;) {
    int c = r.get();
    if (c == xol_hex::reader::end_of_file) return !r.failed();
    if (c == '\n') {
      line++;
      return true;
    }
  }
}

bool srec_scan(xol *abfd) {
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return false;
  xol_hex::reader r(abfd);
  unsigned line = 1;
  xol_section *current = nullptr;
  for (;;) {
    int64_t where = r.position();
    int c = r.get();
    if (c == xol_hex::reader::end_of_file) return !r.failed();
    switch (c) {
      case '\r': break;
      case '\n': line++; break;
      case ' ':
        current = nullptr;
        if (!read_symbol_line(abfd, r, line)) return false;
        break;
      case '$':
        current = nullptr;
        if (!skip_line(r, line)) return false;
        break;
      case 'S': {
        record rec;
        if (!read_record(abfd, r, line, rec)) return false;
        switch (rec.type) {
          case '0':
          case '5': current = nullptr; break;
          case '1':
          case '2':
          case '3':
            if (current != nullptr && current->vma + current->size == rec.address) {
              current->size += rec.size;
            } else {
              char name[24];
              std::snprintf(name, sizeof name, ".sec%u", abfd->section_count + 1);
              auto *copy = static_cast<char *>(xol_alloc(abfd, std::strlen(name) + 1));
              if (copy == nullptr) return false;
              std::strcpy(copy, name);
              current = xol_make_section_with_flags(abfd, copy,
                                                    SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
              if (current == nullptr) return false;
              current->vma = current->lma = rec.address;
              current->size = rec.size;
              current->file_offset = where;
            }
            if (!check_sum(abfd, line, rec)) return false;
            break;
          case '7':
          case '8':
          case '9': abfd->start_address = rec.address; return check_sum(abfd, line, rec);
          default:
            // S4, S6 and unknown types: skipped, a run goes on past them.
            break;
        }
        break;
      }
      default: report_unexpected(abfd, line, c); return false;
    }
  }
}

const xol_target *srec_recognise(xol *abfd, bool symbols) {
  init_once();
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return nullptr;
  unsigned char head[4];
  int64_t want = symbols ? 2 : 4;
  if (xol_bread(head, want, abfd) != want ||
      (symbols ? (head[0] != '$' || head[1] != '$')
               : (head[0] != 'S' || !xol_hex::is_hex(head[1]) || !xol_hex::is_hex(head[2]) ||
                  !xol_hex::is_hex(head[3])))) {
    // Not ours: leave the descriptor where it was found.
    xol_seek(abfd, 0, SEEK_SET);
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  void *old = abfd->format_data;
  if (!srec_mkobject(abfd) || !srec_scan(abfd)) {
    // What the failed attempt allocated stays with the descriptor until it
    // is closed: sections of the attempt still name it.
    abfd->format_data = old;
    return nullptr;
  }
  if (abfd->symbol_count > 0) abfd->flags |= FILEF_HAS_SYMBOLS;
  return abfd->target;
}

// Decodes the whole of SECTION: the data records from its file offset on,
// as long as their addresses continue it, skipping what the scan skipped
// (line ends, S4, S6 and unknown records).  Each record is bounded by what
// remains of the section, and the section must be filled exactly.
unsigned char *read_section(xol *abfd, xol_section *section) {
  auto *buffer = static_cast<unsigned char *>(xol_alloc(abfd, section->size));
  if (buffer == nullptr) return nullptr;
  if (xol_seek(abfd, section->file_offset, SEEK_SET) != 0) return nullptr;
  xol_hex::reader r(abfd);
  unsigned line = 0;  // Unknown here; messages carry no line.
  uint64_t filled = 0;
  while (filled < section->size) {
    int c = r.get();
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') break;
    record rec;
    if (!read_record(abfd, r, line, rec)) return nullptr;
    if (rec.type == '1' || rec.type == '2' || rec.type == '3') {
      if (rec.address != section->vma + filled) break;
      if (rec.size > section->size - filled) {
        xol_set_error(xol_error_bad_value);
        return nullptr;
      }
      std::memcpy(buffer + filled, rec.bytes, rec.size);
      filled += rec.size;
    } else if (rec.type == '0' || rec.type == '5' || address_bytes(rec.type) != 0) {
      break;
    }
  }
  if (filled != section->size) {
    if (!r.failed()) xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  return buffer;
}

// Symbols of the "symbolsrec" block.
bool write_symbols(xol *abfd) {
  std::string text = "$$ ";
  text += abfd->filename != nullptr ? abfd->filename : "";
  text += "\r\n";
  for (uint32_t i = 0; i < abfd->symbol_count; i++) {
    xol_symbol *s = abfd->symbols[i];
    if ((s->flags & SYMF_DEBUGGING) != 0 || xol_is_local_label(abfd, s)) continue;
    xol_section *section = s->section != nullptr ? s->section : xol_abs_section_ptr;
    xol_section *output = section->output_section != nullptr ? section->output_section : section;
    uint64_t value = output->lma + section->output_offset + s->value;
    char digits[20];
    std::snprintf(digits, sizeof digits, "%" PRIx64, value);
    text += "  ";
    text += s->name != nullptr ? s->name : "";
    text += " $";
    text += digits;
    text += "\r\n";
  }
  text += "$$ \r\n";
  return xol_hex::write_text(abfd, text);
}

bool write_record(xol *abfd, int type, uint64_t address, const unsigned char *data, unsigned size) {
  unsigned address_size = type == '0' ? 2 : address_bytes(type);
  unsigned count = address_size + size + 1;
  unsigned sum = count;
  std::string text = "S";
  text += static_cast<char>(type);
  xol_hex::put_hex(text, count, 2);
  xol_hex::put_hex(text, address, static_cast<int>(2 * address_size));
  for (unsigned i = 0; i < address_size; i++) sum += (address >> (8 * i)) & 0xff;
  for (unsigned i = 0; i < size; i++) {
    xol_hex::put_hex(text, data[i], 2);
    sum += data[i];
  }
  xol_hex::put_hex(text, ~sum & 0xff, 2);
  text += "\r\n";
  return xol_hex::write_text(abfd, text);
}

bool write_object(xol *abfd, bool symbols) {
  srec_file_data *tdata = file_data(abfd);
  if (tdata == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The termination record carries the start address in the width of the
  // data records: a start address that needs more widens them all.
  uint64_t start = abfd->start_address;
  if (start > 0xffffffffu) {
    xol_hex::report_address_out_of_range(abfd, start, "S-record");
    return false;
  }
  if (start > 0xffffff)
    tdata->address_class = 3;
  else if (start > 0xffff && tdata->address_class < 2)
    tdata->address_class = 2;

  if (symbols && abfd->symbol_count > 0 && abfd->symbols != nullptr && !write_symbols(abfd))
    return false;

  const char *name = abfd->filename != nullptr ? abfd->filename : "";
  size_t name_size = std::strlen(name);
  if (name_size > 40) name_size = 40;
  if (!write_record(abfd, '0', 0, reinterpret_cast<const unsigned char *>(name),
                    static_cast<unsigned>(name_size)))
    return false;

  unsigned limit = static_cast<unsigned>(253 - tdata->address_class);
  if (Chunk == 0)
    Chunk = 1;
  else if (static_cast<unsigned>(Chunk) > limit)
    Chunk = static_cast<int>(limit);
  unsigned octets = xol_octets_per_byte(abfd);
  if (octets == 0) octets = 1;
  int type = '0' + tdata->address_class;
  xol_hex::sort_chunks(tdata->chunks_head, tdata->chunks_tail);
  for (srec_chunk *chunk = tdata->chunks_head; chunk != nullptr; chunk = chunk->next) {
    for (uint64_t done = 0; done < chunk->size;) {
      uint64_t left = chunk->size - done;
      unsigned now = left < static_cast<unsigned>(Chunk) ? static_cast<unsigned>(left)
                                                         : static_cast<unsigned>(Chunk);
      if (!write_record(abfd, type, chunk->address + done / octets, chunk->bytes + done, now))
        return false;
      done += now;
    }
  }
  return write_record(abfd, '0' + 10 - tdata->address_class, start, nullptr, 0);
}

}  // namespace

extern "C" {

bool srec_mkobject(xol *abfd) {
  init_once();
  auto *tdata = static_cast<srec_file_data *>(xol_zalloc(abfd, sizeof(srec_file_data)));
  if (tdata == nullptr) return false;
  tdata->address_class = 1;
  abfd->format_data = tdata;
  return true;
}

const xol_target *srec_object_p(xol *abfd) { return srec_recognise(abfd, false); }
const xol_target *symbolsrec_object_p(xol *abfd) { return srec_recognise(abfd, true); }

bool srec_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                               uint64_t count) {
  return xol_hex::decoded_section_contents(abfd, section, buffer, offset, count, read_section);
}

bool srec_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count) {
  srec_file_data *tdata = file_data(abfd);
  if (tdata == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (count != 0 && (section->flags & (SECF_ALLOC | SECF_LOAD)) == (SECF_ALLOC | SECF_LOAD)) {
    uint64_t first;
    if (offset < 0 || __builtin_add_overflow(section->lma, static_cast<uint64_t>(offset), &first) ||
        !xol_hex::fits_32(first, count)) {
      xol_hex::report_address_out_of_range(abfd, section->lma + static_cast<uint64_t>(offset),
                                           "S-record");
      return false;
    }
    uint64_t last = first + count - 1;
    if (S3Forced != 0 || last > 0xffffff)
      tdata->address_class = 3;
    else if (last > 0xffff && tdata->address_class < 3)
      tdata->address_class = 2;
  }
  return xol_hex::collect_chunk(abfd, tdata->chunks_head, tdata->chunks_tail, section, data, offset,
                                count);
}

bool srec_write_object_contents(xol *abfd) { return write_object(abfd, false); }
bool symbolsrec_write_object_contents(xol *abfd) { return write_object(abfd, true); }

int64_t srec_get_symtab_upper_bound(xol *abfd) {
  return (static_cast<int64_t>(abfd->symbol_count) + 1) *
         static_cast<int64_t>(sizeof(xol_symbol *));
}

int64_t srec_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  srec_file_data *tdata = file_data(abfd);
  // The symbols read from the file (an output descriptor's count is its
  // client's table).
  uint32_t count = 0;
  if (tdata != nullptr)
    for (srec_read_symbol *s = tdata->symbols_head; s != nullptr && count < abfd->symbol_count;
         s = s->next)
      count++;
  if (count == 0) {
    symbols[0] = nullptr;
    return 0;
  }
  if (tdata->canonical_symbols == nullptr) {
    auto *array = static_cast<xol_symbol *>(xol_zalloc2(abfd, count, sizeof(xol_symbol)));
    if (array == nullptr) return -1;
    uint32_t i = 0;
    for (srec_read_symbol *s = tdata->symbols_head; s != nullptr && i < count; s = s->next, i++) {
      array[i].owner = abfd;
      array[i].name = s->name;
      array[i].value = s->value;
      array[i].flags = SYMF_GLOBAL;
      array[i].section = xol_abs_section_ptr;
    }
    tdata->canonical_symbols = array;
  }
  for (uint32_t i = 0; i < count; i++) symbols[i] = &tdata->canonical_symbols[i];
  symbols[count] = nullptr;
  return count;
}

bool srec_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  if (arch == xol_arch_unknown) {
    abfd->arch = &xol_default_arch_struct;
    return true;
  }
  return xol_default_set_arch_mach(abfd, arch, machine);
}

void srec_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how) {
  if (how == xol_print_symbol_name) {
    std::fputs(symbol->name, stream);
    return;
  }
  xol_print_symbol_vandf(abfd, stream, symbol);
  std::fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
}

void srec_get_symbol_info(xol *, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
}

int srec_sizeof_headers(xol *, xol_link_info *) { return 0; }

}  // extern "C"

namespace {

constexpr xol_target make_srec(const char *name, bool symbols) {
  xol_target t = xol_hex::hex_target(name, xol_flavour_srec);
  t.object_flags = 0x1bf;
  t.section_flags = 0x177;
  t.check_format[xol_format_object] = symbols ? symbolsrec_object_p : srec_object_p;
  t.set_format[xol_format_object] = srec_mkobject;
  t.write_contents[xol_format_object] =
      symbols ? symbolsrec_write_object_contents : srec_write_object_contents;
  t.get_section_contents = srec_get_section_contents;
  t.get_symtab_upper_bound = srec_get_symtab_upper_bound;
  t.canonicalize_symtab = srec_canonicalize_symtab;
  t.print_symbol = srec_print_symbol;
  t.get_symbol_info = srec_get_symbol_info;
  t.set_arch_mach = srec_set_arch_mach;
  t.set_section_contents = srec_set_section_contents;
  t.sizeof_headers = srec_sizeof_headers;
  xol_core::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target srec_vec = make_srec("srec", false);
extern const constinit xol_target symbolsrec_vec = make_srec("symbolsrec", true);

}  // extern "C"
