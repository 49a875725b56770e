// Tektronix extended hex: the "tekhex" target.
//
// A record is '%', two hex digits of length (the characters after the '%'
// up to the line end), a type character, two hex digits of checksum and
// the body.  The checksum is the low byte of the sum of the values of the
// length digits, the type and the body characters, by this table:
// '0'-'9' 0-9, 'A'-'Z' 10-35, '$' 36, '%' 37, '.' 38, '_' 39, 'a'-'z'
// 40-65, everything else 0.  Readers do not check it.
//
// Bodies are made of two kinds of fields: a number is one hex digit giving
// the count of digits that follow (0 standing for 16) and those digits; a
// string is one hex digit giving its length (0 for 16) and the characters.
// Type '6' carries data: a number (the address) and the bytes as digit
// pairs.  Type '3' carries symbol information for one section: its name,
// then items: '1' with two numbers (the section's start and end), or a
// symbol type digit, a name and a value.  Type '8' ends the file.
//
// Contents live in a sparse memory of small blocks that remember which
// bytes were ever set, so sections are views of address ranges of it
// wherever the data records fall.  Blocks are looked up in a hash table;
// reading never makes blocks for a range, and writing makes them only for
// the bytes it stores.  The blocks are 256 bytes (eight of the 32-byte
// rows of the data records written): a file of scattered one-byte records
// then costs memory in proportion to its size, not 8 KiB a record.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/link/generic-slots.h"
#include "core/messages.h"
#include "simple/hex-internal.h"

namespace {

constexpr uint64_t block_size = 256;

struct tekhex_chunk {
  unsigned char bytes[block_size];
  unsigned char initialised[block_size / 8];  // one bit per byte
  xol_vma address;
  tekhex_chunk *next;
};

struct tekhex_symbol {
  xol_symbol symbol;
  tekhex_symbol *prev;
};

struct tekhex_file_data {
  tekhex_symbol *symbols;  // newest first
  tekhex_chunk *chunks;    // newest first
  // Open-addressing table of the blocks by address (a power of two of
  // slots, at most half full), and the block found last.
  tekhex_chunk **table;
  uint64_t table_size;
  uint64_t table_used;
  tekhex_chunk *last;
};

bool tables_ready = false;

constexpr unsigned char checksum_value(int c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 10);
  if (c == '$') return 36;
  if (c == '%') return 37;
  if (c == '.') return 38;
  if (c == '_') return 39;
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 40);
  return 0;
}

struct checksum_table {
  unsigned char value[256];
  constexpr checksum_table() : value() {
    for (int c = 0; c < 256; c++) value[c] = checksum_value(c);
  }
};
constexpr checksum_table sum_values;

void init_once() {
  if (!tables_ready) {
    hex_init();
    tables_ready = true;
  }
}

tekhex_file_data *file_data(xol *abfd) {
  return static_cast<tekhex_file_data *>(abfd->format_data);
}

uint64_t slot_of(xol_vma address, uint64_t size) {
  uint64_t key = address / block_size;
  key *= 0x9e3779b97f4a7c15ull;
  return (key >> 20) & (size - 1);
}

// The block holding ADDRESS, or null when there is none.
tekhex_chunk *find_block(tekhex_file_data *tdata, xol_vma address) {
  xol_vma base = address & ~(block_size - 1);
  if (tdata->last != nullptr && tdata->last->address == base) return tdata->last;
  if (tdata->table == nullptr) return nullptr;
  for (uint64_t i = slot_of(base, tdata->table_size);; i = (i + 1) & (tdata->table_size - 1)) {
    tekhex_chunk *chunk = tdata->table[i];
    if (chunk == nullptr) return nullptr;
    if (chunk->address == base) return tdata->last = chunk;
  }
}

void table_put(tekhex_chunk **table, uint64_t size, tekhex_chunk *chunk) {
  uint64_t i = slot_of(chunk->address, size);
  while (table[i] != nullptr) i = (i + 1) & (size - 1);
  table[i] = chunk;
}

// The block holding ADDRESS, made and pushed at the head of the list when
// missing; null when it cannot be allocated.
tekhex_chunk *find_or_make_block(xol *abfd, xol_vma address) {
  tekhex_file_data *tdata = file_data(abfd);
  tekhex_chunk *chunk = find_block(tdata, address);
  if (chunk != nullptr) return chunk;
  if (2 * (tdata->table_used + 1) > tdata->table_size) {
    uint64_t size = tdata->table_size == 0 ? 64 : 2 * tdata->table_size;
    auto **table = static_cast<tekhex_chunk **>(xol_zalloc2(abfd, size, sizeof(tekhex_chunk *)));
    if (table == nullptr) return nullptr;
    for (tekhex_chunk *c = tdata->chunks; c != nullptr; c = c->next) table_put(table, size, c);
    tdata->table = table;
    tdata->table_size = size;
  }
  chunk = static_cast<tekhex_chunk *>(xol_zalloc(abfd, sizeof(tekhex_chunk)));
  if (chunk == nullptr) return nullptr;
  chunk->address = address & ~(block_size - 1);
  chunk->next = tdata->chunks;
  tdata->chunks = chunk;
  table_put(tdata->table, tdata->table_size, chunk);
  tdata->table_used++;
  return tdata->last = chunk;
}

bool store_byte(xol *abfd, xol_vma address, unsigned char byte) {
  tekhex_chunk *chunk = find_or_make_block(abfd, address);
  if (chunk == nullptr) return false;
  uint64_t i = address - chunk->address;
  chunk->bytes[i] = byte;
  chunk->initialised[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
  return true;
}

// Reads the fields of one record body, never past its end.
class body_reader {
 public:
  body_reader(const char *p, size_t size) : p_(p), end_(p + size) {}
  bool at_end() const { return p_ == end_; }
  bool character(int &c) {
    if (p_ == end_) return false;
    c = static_cast<unsigned char>(*p_++);
    return true;
  }
  bool length(unsigned &n) {
    int c;
    if (!character(c) || !xol_hex::is_hex(c)) return false;
    n = xol_hex::hex_digit(c);
    if (n == 0) n = 16;
    return true;
  }
  bool number(uint64_t &value) {
    unsigned n;
    if (!length(n) || static_cast<size_t>(end_ - p_) < n) return false;
    value = 0;
    for (unsigned i = 0; i < n; i++) {
      int c = static_cast<unsigned char>(*p_++);
      if (!xol_hex::is_hex(c)) return false;
      value = value << 4 | xol_hex::hex_digit(c);
    }
    return true;
  }
  bool string(const char *&s, unsigned &n) {
    if (!length(n) || static_cast<size_t>(end_ - p_) < n) return false;
    s = p_;
    p_ += n;
    return true;
  }
  const char *rest() const { return p_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const char *p_;
  const char *end_;
};

char *copy_name(xol *abfd, const char *s, unsigned n) {
  auto *copy = static_cast<char *>(xol_alloc(abfd, n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

bool malformed() {
  xol_set_error(xol_error_wrong_format);
  return false;
}

bool apply_symbol_record(xol *abfd, body_reader &b) {
  const char *s;
  unsigned n;
  if (!b.string(s, n)) return malformed();
  std::string name(s, n);
  // The standard names ("*ABS*", ...) give the shared sections, whose
  // ranges a file cannot set.
  xol_section *section = xol_get_section_by_name(abfd, name.c_str());
  if (section == nullptr) {
    char *copy = copy_name(abfd, s, n);
    if (copy == nullptr) return false;
    section = xol_make_section_old_way(abfd, copy);
    if (section == nullptr) return false;
  }
  bool shared = section->owner != abfd;
  while (!b.at_end()) {
    int type;
    b.character(type);
    if (type == '1') {
      uint64_t start, end;
      if (shared || !b.number(start) || !b.number(end) || end < start) return malformed();
      section->vma = section->lma = start;
      section->size = end - start;
      section->flags = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
    } else if (type == '0' || type == '2' || type == '3' || type == '4' || type == '6' ||
               type == '7' || type == '8') {
      const char *sym_name;
      unsigned sym_size;
      uint64_t value;
      if (!b.string(sym_name, sym_size) || !b.number(value)) return malformed();
      auto *symbol = reinterpret_cast<tekhex_symbol *>(tekhex_make_empty_symbol(abfd));
      char *copy = copy_name(abfd, sym_name, sym_size);
      if (symbol == nullptr || copy == nullptr) return false;
      symbol->symbol.name = copy;
      symbol->symbol.section = section;
      symbol->symbol.flags = type < '5' ? SYMF_GLOBAL : SYMF_LOCAL;
      symbol->symbol.value = value - section->vma;
      tekhex_file_data *tdata = file_data(abfd);
      symbol->prev = tdata->symbols;
      tdata->symbols = symbol;
      abfd->symbol_count++;
      abfd->flags |= FILEF_HAS_SYMBOLS;
    } else {
      return malformed();
    }
  }
  return true;
}

bool apply_data_record(xol *abfd, body_reader &b) {
  uint64_t address;
  if (!b.number(address)) return malformed();
  const char *p = b.rest();
  size_t pairs = b.left() / 2;  // A final unpaired digit is ignored.
  for (size_t i = 0; i < pairs; i++) {
    int hi = static_cast<unsigned char>(p[2 * i]), lo = static_cast<unsigned char>(p[2 * i + 1]);
    if (!xol_hex::is_hex(hi) || !xol_hex::is_hex(lo)) return malformed();
    if (!store_byte(
            abfd, address + i,
            static_cast<unsigned char>(xol_hex::hex_digit(hi) << 4 | xol_hex::hex_digit(lo))))
      return false;
  }
  return true;
}

bool tekhex_pass(xol *abfd) {
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return false;
  xol_hex::reader r(abfd);
  for (;;) {
    int c = r.get();
    if (c == xol_hex::reader::end_of_file) return !r.failed();
    if (c != '%') continue;
    char head[5];
    if (!r.read(head, 5)) {
      if (!r.failed()) xol_set_error(xol_error_file_truncated);
      return false;
    }
    if (!xol_hex::is_hex(static_cast<unsigned char>(head[0])) ||
        !xol_hex::is_hex(static_cast<unsigned char>(head[1])))
      return true;
    unsigned length = xol_hex::hex_byte(head);
    if (length < 5) return malformed();
    unsigned body_size = length - 5;  // at most 250
    char body[256];
    if (!r.read(body, body_size)) {
      if (!r.failed()) xol_set_error(xol_error_file_truncated);
      return false;
    }
    body_reader b(body, body_size);
    if (head[2] == '3') {
      if (!apply_symbol_record(abfd, b)) return false;
    } else if (head[2] == '6') {
      if (!apply_data_record(abfd, b)) return false;
    }
  }
}

bool loadable_section(const xol_section *section) {
  if ((section->flags & (SECF_ALLOC | SECF_LOAD)) != 0) return true;
  xol_set_error(xol_error_invalid_operation);
  return false;
}

// The record with TYPE and BODY, with its length and checksum.
std::string make_record(char type, const std::string &body) {
  unsigned length = static_cast<unsigned>(body.size()) + 5;
  std::string digits;
  xol_hex::put_hex(digits, length, 2);
  unsigned sum = sum_values.value[static_cast<unsigned char>(digits[0])] +
                 sum_values.value[static_cast<unsigned char>(digits[1])] +
                 sum_values.value[static_cast<unsigned char>(type)];
  for (char c : body) sum += sum_values.value[static_cast<unsigned char>(c)];
  std::string text = "%";
  text += digits;
  text += type;
  xol_hex::put_hex(text, sum & 0xff, 2);
  text += body;
  text += '\n';
  return text;
}

// A number field; false (reported) when VALUE needs more than 32 bits.
bool put_number(xol *abfd, std::string &out, uint64_t value) {
  if (value > 0xffffffffu) {
    xol_hex::report_address_out_of_range(abfd, value, "Tektronix Hex");
    return false;
  }
  int digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) digits++;
  xol_hex::put_hex(out, static_cast<uint64_t>(digits), 1);
  xol_hex::put_hex(out, value, digits);
  return true;
}

void put_string(std::string &out, const char *s) {
  size_t n = s != nullptr ? std::strlen(s) : 0;
  if (n == 0) {
    out += "1$";
    return;
  }
  if (n > 16) n = 16;
  xol_hex::put_hex(out, n == 16 ? 0 : n, 1);
  out.append(s, n);
}

// The symbol type digit of a class letter, or 0 for symbols that are not
// written.
char type_digit(int symbol_class) {
  switch (symbol_class) {
    case 'A': return '2';
    case 'T':
    case 'W':
    case 'i': return '3';
    case 'B':
    case 'D':
    case 'O':
    case 'R':
    case 'S':
    case 'G':
    case 'V': return '4';
    case 'a': return '6';
    case 't': return '7';
    case 'b':
    case 'd':
    case 'o':
    case 'r':
    case 's':
    case 'g': return '8';
    default: return 0;
  }
}

bool write_records(xol *abfd) {
  tekhex_file_data *tdata = file_data(abfd);
  std::vector<const tekhex_chunk *> blocks;
  for (const tekhex_chunk *c = tdata->chunks; c != nullptr; c = c->next) blocks.push_back(c);
  std::sort(blocks.begin(), blocks.end(),
            [](const tekhex_chunk *a, const tekhex_chunk *b) { return a->address < b->address; });
  for (const tekhex_chunk *c : blocks) {
    for (uint64_t row = 0; row < block_size; row += 32) {
      bool any = false;
      for (uint64_t i = row / 8; i < (row + 32) / 8; i++) any |= c->initialised[i] != 0;
      if (!any) continue;
      std::string body;
      if (!put_number(abfd, body, c->address + row)) return false;
      for (uint64_t i = row; i < row + 32; i++) xol_hex::put_hex(body, c->bytes[i], 2);
      if (!xol_hex::write_text(abfd, make_record('6', body))) return false;
    }
  }
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    std::string body;
    put_string(body, s->name);
    body += '1';
    uint64_t end;
    if (__builtin_add_overflow(s->vma, s->size, &end) || !put_number(abfd, body, s->vma) ||
        !put_number(abfd, body, end)) {
      if (xol_get_error() != xol_error_bad_value)
        xol_hex::report_address_out_of_range(abfd, s->vma, "Tektronix Hex");
      return false;
    }
    if (!xol_hex::write_text(abfd, make_record('3', body))) return false;
  }
  if (abfd->symbols != nullptr) {
    for (uint32_t i = 0; i < abfd->symbol_count; i++) {
      xol_symbol *sym = abfd->symbols[i];
      int symbol_class = xol_decode_symclass(sym);
      if (symbol_class == '?') continue;
      if (symbol_class == 'C' || symbol_class == 'U') {
        xol_set_error(xol_error_wrong_format);
        return false;
      }
      char digit = type_digit(symbol_class);
      if (digit == 0) continue;
      std::string body;
      put_string(body, sym->section->name);
      body += digit;
      put_string(body, sym->name);
      if (!put_number(abfd, body, sym->section->vma + sym->value)) return false;
      if (!xol_hex::write_text(abfd, make_record('3', body))) return false;
    }
  }
  return xol_hex::write_text(abfd, "%0781010\n");
}

}  // namespace

extern "C" {

bool tekhex_mkobject(xol *abfd) {
  auto *tdata = static_cast<tekhex_file_data *>(xol_zalloc(abfd, sizeof(tekhex_file_data)));
  if (tdata == nullptr) return false;
  abfd->format_data = tdata;
  return true;
}

const xol_target *tekhex_object_p(xol *abfd) {
  init_once();
  if (xol_seek(abfd, 0, SEEK_SET) != 0) return nullptr;
  unsigned char head[4];
  if (xol_bread(head, 4, abfd) != 4 || head[0] != '%' || !xol_hex::is_hex(head[1]) ||
      !xol_hex::is_hex(head[2]) || !xol_hex::is_hex(head[3])) {
    // Not ours: leave the descriptor where it was found.
    xol_seek(abfd, 0, SEEK_SET);
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (!tekhex_mkobject(abfd) || !tekhex_pass(abfd)) return nullptr;
  return abfd->target;
}

bool tekhex_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                                 uint64_t count) {
  tekhex_file_data *tdata = file_data(abfd);
  if (tdata == nullptr || offset < 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!loadable_section(section)) return false;
  auto *out = static_cast<unsigned char *>(buffer);
  xol_vma address = section->vma + static_cast<uint64_t>(offset);
  uint64_t done = 0;
  while (done < count) {
    xol_vma at = address + done;
    uint64_t in_block = at & (block_size - 1);
    uint64_t now = std::min<uint64_t>(count - done, block_size - in_block);
    const tekhex_chunk *chunk = find_block(tdata, at);
    if (chunk == nullptr) {
      std::memset(out + done, 0, now);
    } else {
      for (uint64_t i = 0; i < now; i++) {
        uint64_t j = in_block + i;
        out[done + i] = (chunk->initialised[j / 8] >> (j % 8)) & 1 ? chunk->bytes[j] : 0;
      }
    }
    done += now;
  }
  return true;
}

bool tekhex_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                 uint64_t count) {
  tekhex_file_data *tdata = file_data(abfd);
  if (tdata == nullptr || offset < 0) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!loadable_section(section)) return false;
  const auto *bytes = static_cast<const unsigned char *>(data);
  xol_vma address = section->vma + static_cast<uint64_t>(offset);
  for (uint64_t i = 0; i < count; i++) {
    xol_vma at = address + i;
    if (bytes[i] != 0) {
      if (!store_byte(abfd, at, bytes[i])) return false;
    } else if (tekhex_chunk *chunk = find_block(tdata, at)) {
      chunk->bytes[at - chunk->address] = 0;
    }
  }
  return true;
}

bool tekhex_write_object_contents(xol *abfd) {
  if (file_data(abfd) == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return write_records(abfd);
}

int64_t tekhex_get_symtab_upper_bound(xol *abfd) {
  return (static_cast<int64_t>(abfd->symbol_count) + 1) *
         static_cast<int64_t>(sizeof(xol_symbol *));
}

int64_t tekhex_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  tekhex_file_data *tdata = file_data(abfd);
  uint32_t count = 0;
  if (tdata != nullptr)
    for (tekhex_symbol *s = tdata->symbols; s != nullptr && count < abfd->symbol_count; s = s->prev)
      count++;
  // The list is newest first; the table is in reading order.
  uint32_t i = count;
  symbols[count] = nullptr;
  if (tdata != nullptr)
    for (tekhex_symbol *s = tdata->symbols; s != nullptr && i > 0; s = s->prev)
      symbols[--i] = &s->symbol;
  return count;
}

xol_symbol *tekhex_make_empty_symbol(xol *abfd) {
  auto *symbol = static_cast<tekhex_symbol *>(xol_zalloc(abfd, sizeof(tekhex_symbol)));
  if (symbol == nullptr) return nullptr;
  symbol->symbol.owner = abfd;
  return &symbol->symbol;
}

void tekhex_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how) {
  switch (how) {
    case xol_print_symbol_name: std::fputs(symbol->name, stream); break;
    case xol_print_symbol_all:
      xol_print_symbol_vandf(abfd, stream, symbol);
      std::fprintf(stream, " %-5s %s", symbol->section->name, symbol->name);
      break;
    case xol_print_symbol_more: break;
  }
}

void tekhex_get_symbol_info(xol *, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
}

bool tekhex_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  return xol_default_set_arch_mach(abfd, arch, machine);
}

int tekhex_sizeof_headers(xol *, xol_link_info *) { return 0; }

}  // extern "C"

namespace {

constexpr xol_target make_tekhex() {
  xol_target t = xol_hex::hex_target("tekhex", xol_flavour_tekhex);
  t.object_flags = 0x1bf;
  t.section_flags = 0x177;
  t.check_format[xol_format_object] = tekhex_object_p;
  t.set_format[xol_format_object] = tekhex_mkobject;
  t.write_contents[xol_format_object] = tekhex_write_object_contents;
  t.get_section_contents = tekhex_get_section_contents;
  t.get_symtab_upper_bound = tekhex_get_symtab_upper_bound;
  t.canonicalize_symtab = tekhex_canonicalize_symtab;
  t.make_empty_symbol = tekhex_make_empty_symbol;
  t.print_symbol = tekhex_print_symbol;
  t.get_symbol_info = tekhex_get_symbol_info;
  t.set_arch_mach = tekhex_set_arch_mach;
  t.set_section_contents = tekhex_set_section_contents;
  t.sizeof_headers = tekhex_sizeof_headers;
  xol_core::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target tekhex_vec = make_tekhex();

}  // extern "C"
