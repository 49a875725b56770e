// Helpers shared by the text formats (S-records, Intel hex, Tektronix hex,
// Verilog hex) and raw binary: the sorted list of chunks that the writers
// collect, a buffered character reader over a descriptor, upper-case hex
// output, the "unexpected character" rendering of the readers, and the
// slot groups their target vectors have in common.
//
// The chunk lists of S-records, Intel hex and Verilog hex all hold the
// same thing: a copy of the bytes handed to set_section_contents and the
// load address they belong at, kept sorted by address so that the writers
// can emit them in one pass.  Each format names its own record (srec_chunk,
// ihex_chunk, verilog_chunk); the list code is a template over them.
#ifndef XOL_SIMPLE_HEX_INTERNAL_H
#define XOL_SIMPLE_HEX_INTERNAL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <xol/hex.h>
#include <xol/sundry.h>
#include <xol/xol.h>

#include "core/target-internal.h"

extern "C" {

// S-records.
bool srec_mkobject(xol *abfd);
const xol_target *srec_object_p(xol *abfd);
const xol_target *symbolsrec_object_p(xol *abfd);
bool srec_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                               uint64_t count);
bool srec_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count);
bool srec_write_object_contents(xol *abfd);
bool symbolsrec_write_object_contents(xol *abfd);
int64_t srec_get_symtab_upper_bound(xol *abfd);
int64_t srec_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
bool srec_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
void srec_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how);
void srec_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
int srec_sizeof_headers(xol *abfd, xol_link_info *info);

// Intel hex.
bool ihex_mkobject(xol *abfd);
const xol_target *ihex_object_p(xol *abfd);
bool ihex_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                               uint64_t count);
bool ihex_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count);
bool ihex_write_object_contents(xol *abfd);
bool ihex_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
int ihex_sizeof_headers(xol *abfd, xol_link_info *info);

// Tektronix hex.
bool tekhex_mkobject(xol *abfd);
const xol_target *tekhex_object_p(xol *abfd);
bool tekhex_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                                 uint64_t count);
bool tekhex_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                 uint64_t count);
bool tekhex_write_object_contents(xol *abfd);
int64_t tekhex_get_symtab_upper_bound(xol *abfd);
int64_t tekhex_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
xol_symbol *tekhex_make_empty_symbol(xol *abfd);
void tekhex_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how);
void tekhex_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
bool tekhex_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
int tekhex_sizeof_headers(xol *abfd, xol_link_info *info);

// Verilog hex.
bool verilog_mkobject(xol *abfd);
bool verilog_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                  uint64_t count);
bool verilog_write_object_contents(xol *abfd);
bool verilog_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);

// Raw binary.
bool binary_mkobject(xol *abfd);
const xol_target *binary_object_p(xol *abfd);
bool binary_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                                 uint64_t count);
bool binary_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                 uint64_t count);
int64_t binary_get_symtab_upper_bound(xol *abfd);
int64_t binary_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
void binary_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
int binary_sizeof_headers(xol *abfd, xol_link_info *info);

}  // extern "C"

namespace xol_hex {

// The chunks are kept in the order they were handed over, and put in
// address order by sort_chunks before writing.  The order is the one that
// inserting each chunk into a sorted list gives, when a chunk is appended
// if its address is not below the last one's and otherwise placed before
// the first chunk whose address is not below its own: among chunks of one
// address, the appended ones follow in arrival order, the others precede
// them, the latest first.  Sorting once keeps a file of many sections in
// no particular order from costing quadratic time.
template <typename Chunk>
void append_chunk(Chunk *&head, Chunk *&tail, Chunk *chunk) {
  chunk->next = nullptr;
  if (tail == nullptr)
    head = chunk;
  else
    tail->next = chunk;
  tail = chunk;
}

template <typename Chunk>
void sort_chunks(Chunk *&head, Chunk *&tail) {
  struct keyed {
    uint64_t address;
    int64_t order;
    Chunk *chunk;
  };
  std::vector<keyed> all;
  bool first = true;
  uint64_t highest = 0;
  int64_t n = 0;
  for (Chunk *c = head; c != nullptr; c = c->next, n++) {
    bool appended = first || c->address >= highest;
    all.push_back({c->address, appended ? n : -n - 1, c});
    if (first || c->address > highest) highest = c->address;
    first = false;
  }
  std::sort(all.begin(), all.end(), [](const keyed &a, const keyed &b) {
    return a.address != b.address ? a.address < b.address : a.order < b.order;
  });
  head = tail = nullptr;
  for (const keyed &k : all) append_chunk(head, tail, k.chunk);
}

// Copies BYTES into a new chunk at the section's load address + OFFSET and
// inserts it.  The record is allocated first, so that a failed allocation
// fails even the calls that are accepted and ignored: an empty range and a
// section that is not loaded (without both SECF_ALLOC and SECF_LOAD).
template <typename Chunk>
bool collect_chunk(xol *abfd, Chunk *&head, Chunk *&tail, xol_section *section, const void *bytes,
                   int64_t offset, uint64_t count) {
  auto *chunk = static_cast<Chunk *>(xol_alloc(abfd, sizeof(Chunk)));
  if (chunk == nullptr) return false;
  if (count == 0 || (section->flags & (SECF_ALLOC | SECF_LOAD)) != (SECF_ALLOC | SECF_LOAD))
    return true;
  auto *copy = static_cast<unsigned char *>(xol_alloc(abfd, count));
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes, count);
  chunk->bytes = copy;
  chunk->address = section->lma + static_cast<uint64_t>(offset);
  chunk->size = count;
  append_chunk(head, tail, chunk);
  return true;
}

// The contents slot of the writers that only collect chunks: DATA is the
// per-file record (null when the descriptor was not made for writing:
// "Invalid operation"); a negative OFFSET is a bad value.
template <typename Data>
bool collect_contents(xol *abfd, Data *data, xol_section *section, const void *bytes,
                      int64_t offset, uint64_t count) {
  if (data == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (offset < 0) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return collect_chunk(abfd, data->chunks_head, data->chunks_tail, section, bytes, offset, count);
}

// True when [ADDRESS, ADDRESS + SIZE) lies within the 32-bit address space
// (a range of 0 bytes is checked as its first address).
inline bool fits_32(uint64_t address, uint64_t size) {
  if (address > 0xffffffffu) return false;
  return size == 0 || size - 1 <= 0xffffffffu - address;
}

// Reports that ADDRESS cannot be expressed in FORMAT_NAME files, with the
// error code xol_error_bad_value.
void report_address_out_of_range(xol *abfd, uint64_t address, const char *format_name);

// The contents slot of the formats that decode a section on first use:
// OFFSET and COUNT must lie inside SECTION ("Invalid operation" otherwise);
// READ decodes the whole section once, and the bytes are kept as the
// section's format data for the calls that follow.
bool decoded_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                              uint64_t count, unsigned char *(*read)(xol *, xol_section *));

// Reads a descriptor byte by byte through a buffer.  get() answers the next
// character, or end_of_file at the end or on a read error (failed() tells
// the two apart); position() is the descriptor position of the next
// character.  The descriptor must not be moved while the reader is in use.
class reader {
 public:
  static constexpr int end_of_file = -1;

  explicit reader(xol *abfd) : abfd_(abfd), start_(xol_tell(abfd)) {}

  int get() {
    if (next_ == filled_ && !refill()) return end_of_file;
    return buffer_[next_++];
  }
  // Reads COUNT characters into OUT; false when fewer were there.
  bool read(char *out, size_t count) {
    for (size_t i = 0; i < count; i++) {
      int c = get();
      if (c == end_of_file) return false;
      out[i] = static_cast<char>(c);
    }
    return true;
  }
  int64_t position() const { return start_ + consumed_ - static_cast<int64_t>(filled_ - next_); }
  bool failed() const { return failed_; }

 private:
  bool refill() {
    if (at_end_) return false;
    int64_t got = xol_bread(buffer_, sizeof buffer_, abfd_);
    if (got < 0) failed_ = true;
    if (got <= 0) {
      at_end_ = true;
      return false;
    }
    consumed_ += got;
    filled_ = static_cast<size_t>(got);
    next_ = 0;
    return true;
  }

  xol *abfd_;
  int64_t start_;
  int64_t consumed_ = 0;
  unsigned char buffer_[4096];
  size_t next_ = 0;
  size_t filled_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};

inline bool is_hex(int c) { return c >= 0 && c < 256 && _hex_value[c] < 16; }
inline unsigned hex_digit(int c) { return _hex_value[static_cast<unsigned char>(c)]; }
// The value of two hex digits (both checked by the caller).
inline unsigned hex_byte(const char *p) { return hex_digit(p[0]) << 4 | hex_digit(p[1]); }

// Appends VALUE as DIGITS upper-case hex digits (most significant first).
inline void put_hex(std::string &out, uint64_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// The text that names character C in messages: the character itself when
// printable, else a backslash and three octal digits.  BUFFER holds 5.
const char *character_text(int c, char *buffer);

// Writes TEXT; false (with the error of the failed write) when it was not
// written whole.
inline bool write_text(xol *abfd, const std::string &text) {
  return xol_bwrite(text.data(), text.size(), abfd) == static_cast<int64_t>(text.size());
}

// The slots every hex target shares: the generic section hook, private-data
// copies that have nothing to copy, no core files, the archive make and
// write operations with stubs for reading, no relocations and the generic
// parts of linking that exist.  The big-endian byte-order operations fill
// the byte-order slots of these formats, which have no byte order.
constexpr xol_target hex_target(const char *name, xol_flavour flavour) {
  xol_target t = xol_core::stub_target(name, flavour);
  xol_core::set_byte_order(t, xol_endian_big, xol_endian_big);
  t.byte_order = xol_endian_unknown;
  t.header_byte_order = xol_endian_unknown;
  t.symbol_leading_char = 0;
  t.ar_pad_char = ' ';
  t.ar_max_namelen = 16;
  t.match_priority = 0;
#define XOL_SUCCEED(slot) t.slot = &xol_core::stub_for<decltype(t.slot)>::succeed
  t.new_section_hook = _xol_generic_new_section_hook;
  t.get_section_contents = _xol_generic_get_section_contents;
  XOL_SUCCEED(copy_private_xol_data);
  t.init_private_section_data = _xol_generic_init_private_section_data;
  XOL_SUCCEED(copy_private_section_data);
  XOL_SUCCEED(copy_private_symbol_data);
  XOL_SUCCEED(copy_private_header_data);
  XOL_SUCCEED(print_private_xol_data);
  t.set_format[xol_format_archive] = _xol_generic_mkarchive;
  t.write_contents[xol_format_archive] = _xol_write_archive_contents;
  t.make_empty_symbol = _xol_generic_make_empty_symbol;
  t.is_local_label_name = xol_generic_is_local_label_name;
  t.find_line = _xol_generic_find_line;
  t.find_nearest_line_discriminator = _xol_generic_find_nearest_line_discriminator;
  t.read_minisymbols = _xol_generic_read_minisymbols;
  t.minisymbol_to_symbol = _xol_generic_minisymbol_to_symbol;
  t.set_arch_mach = xol_default_set_arch_mach;
  t.get_relocated_section_contents = xol_generic_get_relocated_section_contents;
  t.relax_section = xol_generic_relax_section;
  t.gc_sections = xol_generic_gc_sections;
  t.lookup_section_flags = xol_generic_lookup_section_flags;
  t.merge_sections = xol_generic_merge_sections;
  t.is_group_section = xol_generic_is_group_section;
  t.discard_group = xol_generic_discard_group;
#undef XOL_SUCCEED
  return t;
}

template <typename F>
constexpr F succeed_stub() {
  return &xol_core::stub_for<F>::succeed;
}

}  // namespace xol_hex

#endif
