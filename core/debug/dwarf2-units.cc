// DWARF 2-4 compilation units: section buffers, attribute values,
// abbreviation tables, range lists, unit headers and the functions and
// variables among a unit's entries.
//
// ".debug_info" is a sequence of units.  Each starts with a length (4
// bytes; 0xffffffff announces 64-bit DWARF and an 8-byte length), then a
// 2-byte version, the offset of its abbreviation table in ".debug_abbrev"
// (4 or 8 bytes, the unit's offset size) and a 1-byte address size.  Then
// come the entries: each an abbreviation number (unsigned LEB128; 0 ends a
// list of children) whose abbreviation gives the entry's tag, whether it
// has children, and its attributes as (name, form) pairs; the form says
// how the value is stored.  The first entry is the unit's own (its
// name, compilation directory, code ranges and line-program offset).
//
// Functions are DW_TAG_subprogram, DW_TAG_entry_point and
// DW_TAG_inlined_subroutine entries: the nesting of entries gives the
// caller of an inlined subroutine.  Names may come from another entry
// (DW_AT_abstract_origin, DW_AT_specification), found by offset within the
// unit (ref1..ref_udata), within the info buffer (ref_addr) or within the
// alternate file's ".debug_info" (GNU_ref_alt); such an entry is decoded
// with the abbreviations of the unit that holds it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/bytes.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/target.h>

#include "core/debug/dwarf2.h"
#include "core/messages.h"

namespace xol_debug {

// The text is formatted first and then handed to the handler through "%s", so a percent sign
// inside it is never read as a directive. Messages longer than 511 characters are cut. Because the
// format is translated before its arguments are applied, a translated format must take the same
// arguments in the same order.
void report(const char *format, ...) {
  // The handler takes the library's own directives; the DWARF messages
  // use plain printf conversions only, so the text is formatted here.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, xol_core::translate(format), ap);
  va_end(ap);
  (*_xol_error_handler)("%s", text);
}

// A read that take() refuses gives 0 and leaves the position alone, here and in the wider reads
// below. A stored 0 looks the same, so callers test bad before relying on a value.
uint64_t Cursor::u8() { return take(1) ? *pos++ : 0; }
uint64_t Cursor::u16() {
  if (!take(2)) return 0;
  uint64_t v = file->target->get16(pos);
  pos += 2;
  return v;
}
uint64_t Cursor::u32() {
  if (!take(4)) return 0;
  uint64_t v = file->target->get32(pos);
  pos += 4;
  return v;
}
uint64_t Cursor::u64() {
  if (!take(8)) return 0;
  uint64_t v = file->target->get64(pos);
  pos += 8;
  return v;
}
// Reads a value whose width is known only at run time, such as an offset of 4 or 8 bytes. Any
// width other than 1, 2, 4 or 8 marks the cursor bad instead of reading something.
uint64_t Cursor::uint(unsigned bytes) {
  switch (bytes) {
    case 1: return u8();
    case 2: return u16();
    case 4: return u32();
    case 8: return u64();
    default: bad = true; return 0;
  }
}
// Besides the length, this sets the offset size that later reads in the unit depend on. The
// returned length counts from the cursor's position after the call, not from the start of the
// length field.
uint64_t Cursor::initial_length(unsigned *offset_size, bool old_64bit_form) {
  uint64_t length = u32();
  *offset_size = 4;
  if (length == 0xffffffff) {
    length = u64();
    *offset_size = 8;
  } else if (length == 0 && old_64bit_form) {
    // Older 64-bit producers wrote a plain 8-byte big-endian length with no escape, so its upper
    // half reads as 0 here. Bytes 00 00 00 00 00 00 01 00 give length 0x100 with 8-byte offsets.
    // Eight zero bytes still give length 0, which parse_unit treats as an empty unit.
    length = u32();
    *offset_size = 8;
  }
  return length;
}
// Each byte adds seven bits, lowest first, and its top bit says whether another follows. Bytes AC
// 02 give 0x2c + (2 << 7) = 300.
uint64_t Cursor::uleb() {
  uint64_t result = 0;
  unsigned shift = 0;
  while (true) {
    if (!take(1)) return 0;
    unsigned char b = *pos++;
    // Bits beyond the 64th are dropped, since shifting by 64 or more is undefined, but their bytes
    // are still consumed so that the cursor ends up after the number.
    if (shift < 64) result |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
    if ((b & 0x80) == 0) return result;
  }
}
int64_t Cursor::sleb() {
  uint64_t result = 0;
  unsigned shift = 0;
  unsigned char b;
  do {
    if (!take(1)) return 0;
    b = *pos++;
    if (shift < 64) result |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  } while (b & 0x80);
  // Bit 0x40 of the last byte is the sign and is copied into all higher bits. The single byte 7E
  // has shift 7 and the bit set, so 0x7e | (~0 << 7) gives -2. With 64 or more bits already read
  // there is nothing left to fill.
  if (shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
  return static_cast<int64_t>(result);
}
// Returns a pointer into the section buffer, not a copy, so the string lives only as long as that
// buffer. Without a terminating zero before the end, the cursor is marked bad and moved to the
// end, so no caller can run past the data.
const char *Cursor::cstr() {
  if (bad) return nullptr;
  const void *nul = std::memchr(pos, 0, left());
  if (nul == nullptr) {
    bad = true;
    pos = end;
    return nullptr;
  }
  const char *s = reinterpret_cast<const char *>(pos);
  pos = static_cast<const unsigned char *>(nul) + 1;
  return s;
}
void Cursor::skip(uint64_t n) {
  // Clamping matters where size_t has 32 bits: a length of 0x100000004 would otherwise be cut to 4
  // and accepted. As SIZE_MAX it exceeds what any buffer has left, so nothing is skipped.
  if (take(n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n))) pos += n;
}

// The copy comes from the allocator of ABFD, so callers don't free it themselves. Null means the
// allocation failed.
char *alloc_string(xol *abfd, const char *s) {
  size_t n = std::strlen(s) + 1;
  char *r = static_cast<char *>(xol_alloc(abfd, n));
  if (r != nullptr) std::memcpy(r, s, n);
  return r;
}

// Joins up to three parts with slashes; a null B or C is left out together with its slash. A must
// not be null.
char *concat_path(xol *abfd, const char *a, const char *b, const char *c) {
  size_t la = std::strlen(a), lb = b ? std::strlen(b) : 0, lc = c ? std::strlen(c) : 0;
  // The 3 covers two slashes and the terminating zero. "/src", "lib" and "a.c" need 4 + 3 + 3 + 3
  // = 13 bytes for "/src/lib/a.c".
  char *r = static_cast<char *>(xol_alloc(abfd, la + lb + lc + 3));
  if (r == nullptr) return nullptr;
  char *p = r;
  std::memcpy(p, a, la), p += la;
  if (b) *p++ = '/', std::memcpy(p, b, lb), p += lb;
  if (c) *p++ = '/', std::memcpy(p, c, lc), p += lc;
  *p = 0;
  return r;
}

// EXACT only rules out the compressed name. The link-once names are matched by their 17-character
// prefix in both modes, because a differing suffix follows it.
bool is_info_section_name(const dwarf_debug_section *names, const char *name, bool exact) {
  if (name == nullptr) return false;
  if (std::strcmp(name, names[debug_info].uncompressed_name) == 0) return true;
  if (!exact && names[debug_info].compressed_name != nullptr &&
      std::strcmp(name, names[debug_info].compressed_name) == 0)
    return true;
  return std::strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
}

namespace {

xol_section *find_row_section(xol *abfd, const dwarf_debug_section &row) {
  xol_section *s = xol_get_section_by_name(abfd, row.uncompressed_name);
  if (s == nullptr && row.compressed_name != nullptr)
    s = xol_get_section_by_name(abfd, row.compressed_name);
  return s;
}

}  // namespace

// Reads a debugging section whole, decompressed and (with symbols)
// relocated, into *BUFFER unless it is already there.
bool read_debug_section(xol *abfd, dwarf2_cache *cache, int row, xol_symbol **symbols,
                        uint64_t offset, unsigned char **buffer, uint64_t *size) {
  // A buffer that is already filled skips the lookup and the reading, but the offset check below
  // still runs for each call, since callers share one buffer and ask for different offsets.
  const dwarf_debug_section &r = cache->section_names[row];
  if (*buffer == nullptr) {
    xol_section *s = find_row_section(abfd, r);
    if (s == nullptr) {
      report("Dwarf Error: Can't find %s section.", r.uncompressed_name);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // The decompression state is set up before the size is taken and the contents are read, and
    // only for a section whose state is still unset.
    if (s->compress_status == compress_status_none && xol_is_section_compressed(abfd, s))
      xol_init_section_decompress_status(abfd, s);
    uint64_t sz = s->raw_size != 0 ? s->raw_size : s->size;
    unsigned char *data = nullptr;
    if (symbols != nullptr) {
      data = xol_simple_get_relocated_section_contents(abfd, s, nullptr, symbols);
    } else if (!xol_get_full_section_contents(abfd, s, &data)) {
      data = nullptr;
    }
    // The cache fields are written only once the contents are in hand. After a failure the buffer
    // stays null, so a later call tries again.
    if (data == nullptr) return false;
    *buffer = data;
    *size = sz;
  }
  // Offset 0 passes even when the section is empty. A caller about to read at the offset needs its
  // own bounds, as string_at and read_range_list have.
  if (offset != 0 && offset >= *size) {
    report("Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
           static_cast<unsigned long>(offset), r.uncompressed_name,
           static_cast<unsigned long>(*size));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

uint64_t read_address(const dwarf2_unit *unit, Cursor &c) {
  unsigned n = unit->addr_size;
  // parse_unit and header_unit_at admit only these sizes, so another value here means a unit that
  // was not built by them.
  if (n != 2 && n != 4 && n != 8) _xol_abort(__FILE__, __LINE__, __func__);
  bool sext = false;
  const xol *f = unit->file;
  if (f->target->flavour == xol_flavour_elf && f->target->backend_record != nullptr)
    sext = static_cast<const elf_backend_record *>(f->target->backend_record)->sign_extend_vma;
  uint64_t v = c.uint(n);
  // Some ELF targets treat addresses as signed, so narrow ones are widened with their top bit. For
  // 4 bytes, 0x80001000 ^ 0x80000000 is 0x1000, and subtracting 0x80000000 gives
  // 0xffffffff80001000; 0x1000 comes back unchanged.
  if (sext && n < 8) {
    unsigned bits = n * 8;
    uint64_t top = uint64_t{1} << (bits - 1);
    v = (v ^ top) - top;
  }
  return v;
}

bool open_alt_file(dwarf2_cache *cache, xol *from) {
  if (cache->alt_file != nullptr) return true;
  if (cache->alt_tried) return false;
  // Set before the attempt, so that a link which can't be followed costs one try and not one for
  // each attribute that refers to the alternate file.
  cache->alt_tried = true;
  char *name = xol_follow_qor_debugaltlink(from, "/usr/lib64/debug");
  if (name == nullptr) return false;
  xol *alt = xol_openr(name, nullptr);
  if (alt == nullptr) {
    std::free(name);
    return false;
  }
  if (!xol_check_format(alt, xol_format_object)) {
    xol_close(alt);
    std::free(name);
    return false;
  }
  // The descriptor keeps the name pointer: it lives as long as the file.
  cache->alt_file = alt;
  char *kept = alloc_string(alt, name);
  if (kept != nullptr) alt->filename = kept;
  std::free(name);
  return true;
}

namespace {

// Returns null for an offset out of range, for a string with no terminator inside the section, and
// for an empty string. Callers can therefore take null as "no name".
const char *string_at(const unsigned char *buf, uint64_t size, uint64_t offset) {
  if (buf == nullptr || offset >= size) return nullptr;
  const void *nul = std::memchr(buf + offset, 0, size - offset);
  if (nul == nullptr) return nullptr;
  const char *s = reinterpret_cast<const char *>(buf + offset);
  return *s ? s : nullptr;
}

}  // namespace

// Decodes one value and leaves the cursor on the next. Attributes carry no length of their own, so
// an entry's values must be read in abbreviation order, including those the caller ignores.
// Strings and blocks in V point into the section buffers. A false result means the cursor can't be
// used for the rest of the entry.
bool read_form_value(dwarf2_unit *unit, uint32_t name, uint32_t form, int64_t implicit, Cursor &c,
                     AttrValue *v) {
  dwarf2_cache *cache = unit->cache;
  *v = AttrValue{};
  v->name = name;
  v->form = form;
  // DW_FORM_indirect may not chain without end: a form read from the data
  // is taken once.
  if (form == DW_FORM_indirect) {
    // The form actually used is also stored in V, because callers decide by it whether a high_pc
    // is an address or a length. A second indirect becomes form 0, which ends in the error case
    // below.
    form = static_cast<uint32_t>(c.uleb());
    v->form = form;
    if (form == DW_FORM_indirect) form = 0;
  }
  switch (form) {
    case DW_FORM_addr: v->u = read_address(unit, c); break;
    case DW_FORM_block2: v->block_size = c.u16(); goto block;
    case DW_FORM_block4: v->block_size = c.u32(); goto block;
    case DW_FORM_block:
    case DW_FORM_exprloc: v->block_size = c.uleb(); goto block;
    case DW_FORM_block1:
      v->block_size = c.u8();
      goto block;
    block:
      // The block's start is kept before skipping it. If the size runs past the data, the cursor
      // turns bad and the check at the end rejects the value, so a returned block lies within the
      // unit.
      v->block = c.pos;
      c.skip(v->block_size);
      break;
    case DW_FORM_data2:
    case DW_FORM_ref2: v->u = c.u16(); break;
    case DW_FORM_data4:
    case DW_FORM_ref4: v->u = c.u32(); break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8: v->u = c.u64(); break;
    case DW_FORM_string:
      v->str = c.cstr();
      // An inline empty string is turned into null, to match what string_at does for strings kept
      // in a section.
      if (v->str != nullptr && *v->str == 0) v->str = nullptr;
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1: v->u = c.u8(); break;
    case DW_FORM_sdata:
      v->s = c.sleb();
      v->u = static_cast<uint64_t>(v->s);
      break;
    case DW_FORM_strp: {
      // The offset is consumed before the string section is looked at. When that section is
      // missing or the offset is out of range, only the string stays null and the entry can still
      // be decoded.
      v->u = c.uint(unit->offset_size);
      if (c.bad) break;
      if (unit->file != cache->debug_file && unit->file == cache->alt_file) {
        // An entry of the alternate file names its own strings.
        if (read_debug_section(cache->alt_file, cache, debug_str_alt, nullptr, v->u,
                               &cache->alt_str, &cache->alt_str_size))
          v->str = string_at(cache->alt_str, cache->alt_str_size, v->u);
      } else if (read_debug_section(cache->debug_file, cache, debug_str, cache->symbols, v->u,
                                    &cache->str, &cache->str_size)) {
        v->str = string_at(cache->str, cache->str_size, v->u);
      }
      break;
    }
    case DW_FORM_udata:
    case DW_FORM_ref_udata: v->u = c.uleb(); break;
    // Version 2 stored this reference with the size of an address; from version 3 on it has the
    // unit's offset size. Taking the wrong width would misplace every later attribute of the
    // entry.
    case DW_FORM_ref_addr:
      if (unit->version <= 2)
        v->u = read_address(unit, c);
      else
        v->u = c.uint(unit->offset_size);
      break;
    case DW_FORM_sec_offset:
    case DW_FORM_GNU_ref_alt: v->u = c.uint(unit->offset_size); break;
    case DW_FORM_flag_present: v->u = 1; break;
    // The offset refers to the string section of the alternate file, which is opened on first
    // need. If it can't be opened, the string stays null and reading goes on.
    case DW_FORM_GNU_strp_alt: {
      v->u = c.uint(unit->offset_size);
      if (c.bad) break;
      if (open_alt_file(cache, unit->file) &&
          read_debug_section(cache->alt_file, cache, debug_str_alt, nullptr, v->u, &cache->alt_str,
                             &cache->alt_str_size))
        v->str = string_at(cache->alt_str, cache->alt_str_size, v->u);
      break;
    }
    // With an unknown form the size of the value is unknown too, so the attributes after it can't
    // be found and the entry has to be given up.
    default:
      report("Dwarf Error: Invalid or unhandled FORM value: %u.", form);
      xol_set_error(xol_error_bad_value);
      return false;
  }
  (void)implicit;
  // One test covers all the reads above, since bad stays set once a read has gone past the end.
  if (c.bad) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// Ranges are half open: for [0x10, 0x20) address 0x10 is inside and 0x20 is not. An unused list
// head has low and high 0 and so holds nothing.
bool range_holds(const dwarf2_range *r, uint64_t address) {
  for (; r != nullptr; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

// LIST is a head embedded in a unit or a function, not an allocated node. A head whose high is 0
// counts as unused and is filled first. Empty ranges are accepted and dropped.
bool add_range(dwarf2_unit *unit, dwarf2_range *list, uint64_t low, uint64_t high) {
  if (low == high) return true;
  if (list->high == 0) {
    list->low = low;
    list->high = high;
    return true;
  }
  for (dwarf2_range *r = list; r != nullptr; r = r->next) {
    // A range that touches an existing one extends it: [0x10, 0x20) followed by [0x20, 0x30)
    // becomes [0x10, 0x30). Only the first match grows, so two nodes that come to touch through
    // this stay separate.
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  auto *n = static_cast<dwarf2_range *>(xol_alloc(unit->file, sizeof(dwarf2_range)));
  if (n == nullptr) return false;
  n->low = low;
  n->high = high;
  // New nodes go right behind the head, which can't move because its owner contains it. The list
  // is thus not sorted by address.
  n->next = list->next;
  list->next = n;
  return true;
}

namespace {

// ".debug_ranges": pairs of addresses of the unit's size, relative to a
// base; (0, 0) ends a list; (all ones, X) makes X the base.
bool read_range_list(dwarf2_unit *unit, dwarf2_range *list, uint64_t offset) {
  dwarf2_cache *cache = unit->cache;
  if (!read_debug_section(cache->debug_file, cache, debug_ranges, cache->symbols, 0, &cache->ranges,
                          &cache->ranges_size))
    return false;
  // The section is loaded with offset 0 above, so the real offset is checked here, quietly and
  // without a report.
  if (offset >= cache->ranges_size) return false;
  Cursor c{cache->ranges + offset, cache->ranges + cache->ranges_size, unit->file};
  // Pairs are relative to the unit's low_pc until the list itself names another base.
  uint64_t base = unit->base_address;
  // The mask compares only the bits an address really has, since read_address may have
  // sign-extended them. For 4-byte addresses it is 0xffffffff; the 8-byte case is separate because
  // a shift by 64 is undefined.
  const uint64_t ones =
      unit->addr_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (unit->addr_size * 8)) - 1;
  while (true) {
    uint64_t lo = read_address(unit, c);
    uint64_t hi = read_address(unit, c);
    if (c.bad) return false;  // a list without its end
    // The end marker is tested on the stored pair, before the base is added. With base 0x1000, a
    // pair (0x10, 0x30) adds [0x1010, 0x1030), while (0, 0) ends the list and adds nothing.
    if (lo == 0 && hi == 0) return true;
    if ((lo & ones) == ones && (hi & ones) != ones) {
      base = hi;
      continue;
    }
    if (!add_range(unit, list, base + lo, base + hi)) return false;
  }
}

// Only the attribute arrays come from realloc and need freeing. The nodes and the bucket array
// belong to the file's allocator and are left to it.
void free_table(dwarf2_abbrev **table) {
  for (unsigned i = 0; i < kAbbrevBuckets; ++i)
    for (dwarf2_abbrev *a = table[i]; a != nullptr; a = a->next) std::free(a->attrs);
}

// Reads the abbreviation table at OFFSET of ".debug_abbrev".
dwarf2_abbrev **read_abbrevs(dwarf2_cache *cache, xol *abfd, uint64_t offset) {
  // The alternate file's entries use its own ".debug_abbrev", read as
  // stored.
  bool alt = abfd != cache->debug_file && abfd == cache->alt_file;
  unsigned char **buffer = alt ? &cache->alt_abbrev : &cache->abbrev;
  uint64_t *size = alt ? &cache->alt_abbrev_size : &cache->abbrev_size;
  if (!read_debug_section(abfd, cache, debug_abbrev, alt ? nullptr : cache->symbols, offset, buffer,
                          size))
    return nullptr;
  auto **table =
      static_cast<dwarf2_abbrev **>(xol_zalloc(abfd, kAbbrevBuckets * sizeof(dwarf2_abbrev *)));
  if (table == nullptr) return nullptr;
  Cursor c{*buffer + offset, *buffer + *size, abfd};
  // Reading stops at number 0, at the end of the section, on a bad read or at a repeated number. A
  // table cut short is still returned with what was read; an entry that needs a lost abbreviation
  // is then reported when it is looked up.
  uint64_t number = c.uleb();
  auto lookup = [&](uint64_t n) {
    for (dwarf2_abbrev *a = table[n % kAbbrevBuckets]; a != nullptr; a = a->next)
      if (a->number == n) return a;
    return static_cast<dwarf2_abbrev *>(nullptr);
  };
  while (number != 0 && !c.bad) {
    auto *a = static_cast<dwarf2_abbrev *>(xol_zalloc(abfd, sizeof(dwarf2_abbrev)));
    if (a == nullptr) {
      free_table(table);
      return nullptr;
    }
    a->number = static_cast<uint32_t>(number);
    a->tag = static_cast<uint32_t>(c.uleb());
    a->has_children = static_cast<uint32_t>(c.u8());
    uint32_t cap = 0;
    while (!c.bad) {
      uint32_t name = static_cast<uint32_t>(c.uleb());
      uint32_t form = static_cast<uint32_t>(c.uleb());
      // A pair with name 0 ends the list. Its form is read before the test so that the cursor is
      // past both halves.
      if (name == 0) break;
      if (a->attr_count == cap) {
        cap += 4;
        void *grown = std::realloc(a->attrs, cap * sizeof(dwarf2_attr_spec));
        if (grown == nullptr) {
          // This abbreviation is not in a bucket yet, so free_table would not reach its array. The
          // failed realloc has left the old array in place, and it is freed here.
          std::free(a->attrs);
          free_table(table);
          xol_set_error(xol_error_no_memory);
          return nullptr;
        }
        a->attrs = static_cast<dwarf2_attr_spec *>(grown);
      }
      a->attrs[a->attr_count++] = {name, form, 0};
    }
    a->next = table[number % kAbbrevBuckets];
    table[number % kAbbrevBuckets] = a;
    if (c.left() == 0) break;
    number = c.uleb();
    // A number seen before ends the table, and the first definition stays. This happens when a
    // table lacks its closing 0 and the reader runs into the next one, which starts numbering
    // again.
    if (lookup(number) != nullptr) break;
  }
  return table;
}

dwarf2_abbrev *lookup_abbrev(dwarf2_abbrev **table, uint64_t number) {
  for (dwarf2_abbrev *a = table[number % kAbbrevBuckets]; a != nullptr; a = a->next)
    if (a->number == number) return a;
  return nullptr;
}

// The units whose entry holds POS, for references out of the asking unit:
// the unit is parsed when it was not yet (only its header and abbrevs).
dwarf2_unit *unit_holding(dwarf2_cache *cache, const unsigned char *pos) {
  for (dwarf2_unit *u = cache->units; u != nullptr; u = u->next)
    if (u->unit_start <= pos && pos < u->end) return u;
  return nullptr;
}

// Reads just the header of the unit holding POS in the buffer [start, end)
// into a scratch unit so that the entry at POS is decoded with its own
// abbreviations.  False when no unit holds POS.
bool header_unit_at(dwarf2_cache *cache, xol *abfd, const unsigned char *start,
                    const unsigned char *end, const unsigned char *pos, dwarf2_unit *out) {
  Cursor c{start, end, abfd};
  while (c.left() > 0) {
    const unsigned char *unit_start = c.pos;
    unsigned offset_size;
    uint64_t length = c.initial_length(&offset_size, false);
    if (c.bad || length > c.left()) return false;
    const unsigned char *unit_end = c.pos + length;
    // Units before the one wanted are stepped over by length alone; their version and
    // abbreviations are not looked at. The walk starts at the front of the buffer each time.
    if (pos >= unit_end) {
      c.pos = unit_end;
      continue;
    }
    uint32_t version = static_cast<uint32_t>(c.u16());
    uint64_t abbrev_offset = c.uint(offset_size);
    unsigned addr_size = static_cast<unsigned>(c.u8());
    // The last test rejects a position inside the header itself, where no entry can start.
    if (c.bad || version < 2 || version > 4 ||
        (addr_size != 2 && addr_size != 4 && addr_size != 8) || pos < c.pos)
      return false;
    // The caller owns the attribute arrays of this table and releases them with free_abbrevs. It
    // also sets section_start; the other fields of OUT keep the zeros they came with, which is
    // enough for finding names.
    out->abbrevs = read_abbrevs(cache, abfd, abbrev_offset);
    if (out->abbrevs == nullptr) return false;
    out->file = abfd;
    out->cache = cache;
    out->unit_start = unit_start;
    out->end = unit_end;
    out->version = version;
    out->addr_size = static_cast<uint8_t>(addr_size);
    out->offset_size = static_cast<uint8_t>(offset_size);
    out->buffer_start = start;
    out->buffer_end = end;
    return true;
  }
  return false;
}

void free_abbrevs(dwarf2_abbrev **table) {
  if (table == nullptr) return;
  for (unsigned i = 0; i < kAbbrevBuckets; ++i)
    for (dwarf2_abbrev *a = table[i]; a != nullptr; a = a->next) std::free(a->attrs);
}

// Entries may refer to each other in a circle. Counting from depth 0, at most 17 entries are
// followed before the lookup gives up with no name.
constexpr int kMaxOriginDepth = 16;

// What a function entry takes from the entry its DW_AT_abstract_origin or
// DW_AT_specification names: the name, and the declaration's file number
// and line when that entry lies in the asking unit (a file number means
// something only in the line table of its own unit).
struct Origin {
  // Zero means that the referenced entry gave no file or line. The scan uses these numbers only to
  // fill gaps in the function's own data.
  const char *name = nullptr;
  uint64_t decl_file = 0;
  uint64_t decl_line = 0;
};

// Declared ahead because it and entry_name call each other: a referenced entry may itself refer to
// a further one.
const char *find_abstract_instance_name(dwarf2_unit *unit, const AttrValue &attr, int depth,
                                        Origin *origin);

// Decodes the entry at POS of UNIT for its name (and, with ORIGIN, its
// declaration).
const char *entry_name(dwarf2_unit *unit, const unsigned char *pos, int depth, Origin *origin) {
  Cursor c{pos, unit->end, unit->file};
  uint64_t number = c.uleb();
  if (c.bad || number == 0) return nullptr;
  dwarf2_abbrev *a = lookup_abbrev(unit->abbrevs, number);
  if (a == nullptr) {
    report("Dwarf Error: Could not find abbrev number %u.", static_cast<unsigned>(number));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  const char *name = nullptr;
  bool linkage = false;
  for (uint32_t i = 0; i < a->attr_count; ++i) {
    AttrValue v;
    // An unreadable attribute ends the lookup but not the scan that asked for it; the name found
    // so far is still returned.
    if (!read_form_value(unit, a->attrs[i].name, a->attrs[i].form, 0, c, &v)) return name;
    switch (v.name) {
      case DW_AT_name:
        if (name == nullptr) name = v.str;
        break;
      case DW_AT_specification: {
        // The entry's own linkage name stays, whichever comes first.
        const char *spec = find_abstract_instance_name(unit, v, depth + 1, origin);
        if (!linkage) name = spec;
        break;
      }
      case DW_AT_decl_file:
        if (origin != nullptr) origin->decl_file = v.u;
        break;
      case DW_AT_decl_line:
        if (origin != nullptr) origin->decl_line = v.u;
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        // A linkage name replaces a plain name found earlier, and the flag keeps a later
        // specification from replacing it in turn.
        if (v.str != nullptr) {
          name = v.str;
          linkage = true;
        }
        break;
      default: break;
    }
  }
  return name;
}

const char *find_abstract_instance_name(dwarf2_unit *unit, const AttrValue &attr, int depth,
                                        Origin *origin) {
  dwarf2_cache *cache = unit->cache;
  if (depth > kMaxOriginDepth) return nullptr;
  if (attr.form == DW_FORM_ref_addr) {
    // An offset into the info section holding the unit; the entry belongs
    // to whichever unit covers it.
    const unsigned char *start = unit->section_start;
    const unsigned char *end = cache->info_end;
    if (attr.u >= static_cast<uint64_t>(end - start)) return nullptr;
    const unsigned char *pos = start + attr.u;
    // A target in the same unit needs no search, and only here can ORIGIN be passed on. For
    // targets in other units it is null, since their file numbers belong to another line table.
    if (unit->unit_start <= pos && pos < unit->end) return entry_name(unit, pos, depth, origin);
    if (dwarf2_unit *holder = unit_holding(cache, pos))
      return entry_name(holder, pos, depth, nullptr);
    // The target's unit isn't parsed yet. It is not added to the cache; a temporary unit is built
    // for this one lookup, and its attribute arrays are freed afterwards.
    dwarf2_unit scratch{};
    if (!header_unit_at(cache, unit->file, start, end, pos, &scratch)) return nullptr;
    scratch.section_start = start;
    const char *name = entry_name(&scratch, pos, depth, nullptr);
    free_abbrevs(scratch.abbrevs);
    return name;
  }
  if (attr.form == DW_FORM_GNU_ref_alt) {
    if (!open_alt_file(cache, unit->file) ||
        !read_debug_section(cache->alt_file, cache, debug_info_alt, nullptr, attr.u,
                            &cache->alt_info, &cache->alt_info_size)) {
      report("Dwarf Error: Unable to read alt ref %u.", static_cast<unsigned>(attr.u));
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    const unsigned char *start = cache->alt_info;
    const unsigned char *end = start + cache->alt_info_size;
    dwarf2_unit scratch{};
    if (!header_unit_at(cache, cache->alt_file, start, end, start + attr.u, &scratch))
      return nullptr;
    scratch.section_start = start;
    const char *name = entry_name(&scratch, start + attr.u, depth, nullptr);
    free_abbrevs(scratch.abbrevs);
    return name;
  }
  // A reference within the unit.
  if (attr.u >= static_cast<uint64_t>(unit->end - unit->unit_start)) return nullptr;
  return entry_name(unit, unit->unit_start + attr.u, depth, origin);
}

}  // namespace

// Parses the unit at info_ptr and moves info_ptr past it, so repeated calls walk the section. When
// null is returned, FAILED tells an error from a zero-length unit, for which it is false. The
// unit's children are not read here; scan_unit_for_symbols does that later.
dwarf2_unit *parse_unit(dwarf2_cache *cache, bool *failed) {
  *failed = true;
  xol *abfd = cache->debug_file;
  Cursor c{cache->info_ptr, cache->info_end, abfd};
  const unsigned char *unit_start = c.pos;
  unsigned offset_size;
  uint64_t length = c.initial_length(&offset_size, true);
  if (c.bad || length > c.left()) {
    // A unit running past the buffer: nothing after it can be trusted.
    cache->info_ptr = cache->info_end;
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  const unsigned char *unit_end = c.pos + length;
  // Whatever happens below, later lookups resume after this unit.
  cache->info_ptr = unit_end;
  if (length == 0) {
    *failed = false;
    return nullptr;
  }
  // From here on the cursor ends with the unit, so a damaged header or entry can't make reads
  // spill into the next one.
  c.end = unit_end;

  uint32_t version = static_cast<uint32_t>(c.u16());
  uint64_t abbrev_offset = c.uint(offset_size);
  unsigned addr_size = static_cast<unsigned>(c.u8());
  if (c.bad) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (version < 2 || version > 4) {
    report(
        "Dwarf Error: found dwarf version '%u', this reader only handles version 2, 3 and 4 "
        "information.",
        version);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (addr_size > 8) {
    report(
        "Dwarf Error: found address size '%u', this reader can not handle sizes greater than "
        "'%u'.",
        addr_size, 8u);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Dwarf Error: found address size '%u', this reader can only handle address "
                  "sizes '2', '4' and '8'.",
                  addr_size);
    (*_xol_error_handler)("%s", text);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  dwarf2_abbrev **abbrevs = read_abbrevs(cache, abfd, abbrev_offset);
  if (abbrevs == nullptr) return nullptr;
  uint64_t number = c.uleb();
  if (c.bad || number == 0) {
    report("Dwarf Error: Bad abbrev number: %u.", 0u);
    xol_set_error(xol_error_bad_value);
    // The comma expression frees the attribute arrays and yields null. Each later failure has to
    // do the same, as the unit owns the table only once it is returned.
    return free_abbrevs(abbrevs), nullptr;
  }
  dwarf2_abbrev *a = lookup_abbrev(abbrevs, number);
  if (a == nullptr) {
    report("Dwarf Error: Could not find abbrev number %u.", static_cast<unsigned>(number));
    xol_set_error(xol_error_bad_value);
    return free_abbrevs(abbrevs), nullptr;
  }

  // Zeroed memory matters: a range head with high 0 counts as unused, and null names and lists
  // count as absent.
  auto *u = static_cast<dwarf2_unit *>(xol_zalloc(abfd, sizeof(dwarf2_unit)));
  if (u == nullptr) return free_abbrevs(abbrevs), nullptr;
  u->file = abfd;
  u->cache = cache;
  u->unit_start = unit_start;
  u->version = version;
  u->addr_size = static_cast<uint8_t>(addr_size);
  u->offset_size = static_cast<uint8_t>(offset_size);
  u->abbrevs = abbrevs;
  u->end = unit_end;
  u->section_start = cache->info_section_start;
  u->buffer_start = cache->info_memory;
  u->buffer_end = cache->info_end;

  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < a->attr_count; ++i) {
    AttrValue v;
    if (!read_form_value(u, a->attrs[i].name, a->attrs[i].form, 0, c, &v))
      return free_abbrevs(abbrevs), nullptr;
    switch (v.name) {
      case DW_AT_low_pc:
        low = v.u;
        if (a->tag == DW_TAG_compile_unit) u->base_address = low;
        break;
      case DW_AT_name: u->name = v.str; break;
      case DW_AT_stmt_list:
        u->has_lines = 1;
        u->line_offset = v.u;
        break;
      case DW_AT_comp_dir: {
        const char *dir = v.str;
        if (dir != nullptr) {
          const char *colon = std::strchr(dir, ':');
          // Some producers put a host in front of the directory. In "host.:/src" the colon follows
          // a dot and precedes a slash, so "/src" is kept; a directory with any other colon stays
          // whole.
          if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/')
            dir = colon + 1;
        }
        u->comp_dir = dir;
        break;
      }
      case DW_AT_high_pc:
        high = v.u;
        // A high_pc stored as an address is absolute; in any other form it is a length from
        // low_pc. The sum is made after the loop because high_pc may come before low_pc: low
        // 0x1000 with length 0x20 gives 0x1020.
        high_relative = v.form != DW_FORM_addr;
        break;
      case DW_AT_ranges:
        if (!read_range_list(u, &u->ranges, v.u)) return free_abbrevs(abbrevs), nullptr;
        break;
      default: break;
    }
  }
  if (high_relative) high += low;
  // A high of 0 means the unit gave no single range. A unit whose low and high are equal passes
  // this test, but add_range drops it.
  if (high != 0 && !add_range(u, &u->ranges, low, high)) return free_abbrevs(abbrevs), nullptr;

  // The cursor now stands just behind the unit's own entry, where its children start.
  u->first_child = c.pos;
  u->next = cache->units;
  if (cache->units != nullptr) cache->units->prev = u;
  cache->units = u;
  // New units go to the front of the list, so last_unit is set once, by the first unit parsed, and
  // marks the tail.
  if (cache->last_unit == nullptr) cache->last_unit = u;
  return u;
}

// Walks the unit's entries in storage order and puts each function and variable at the front of
// its list, so the last one read comes first. File names come out null unless line_table was set
// beforehand. After a failure, the entries read so far stay on the lists.
bool scan_unit_for_symbols(dwarf2_unit *unit) {
  xol *abfd = unit->file;
  size_t cap = 32;
  auto **stack = static_cast<dwarf2_function **>(std::calloc(cap, sizeof(void *)));
  if (stack == nullptr) return false;
  // Slot N holds the latest function at nesting depth N, or null when the latest entry there is
  // something else. The unit's children are at depth 1, so slot 0 is unused and reaching level 0
  // ends the scan.
  size_t level = 1;
  stack[1 % cap] = nullptr;
  Cursor c{unit->first_child, unit->end, abfd};
  auto fail = [&] {
    std::free(stack);
    return false;
  };
  while (level > 0 && c.left() > 0) {
    uint64_t number = c.uleb();
    if (c.bad) return fail();
    // Number 0 closes the current list of children and has no attributes. The parent's slot is
    // still in place, so its next sibling is read one level up.
    if (number == 0) {
      --level;
      continue;
    }
    dwarf2_abbrev *a = lookup_abbrev(unit->abbrevs, number);
    if (a == nullptr) {
      report("Dwarf Error: Could not find abbrev number %u.", static_cast<unsigned>(number));
      xol_set_error(xol_error_bad_value);
      return fail();
    }
    dwarf2_function *func = nullptr;
    dwarf2_variable *var = nullptr;
    if (a->tag == DW_TAG_subprogram || a->tag == DW_TAG_entry_point ||
        a->tag == DW_TAG_inlined_subroutine) {
      func = static_cast<dwarf2_function *>(xol_zalloc(abfd, sizeof(dwarf2_function)));
      if (func == nullptr) return fail();
      func->tag = static_cast<int32_t>(a->tag);
      func->prev = unit->functions;
      unit->functions = func;
      if (a->tag == DW_TAG_inlined_subroutine)
        for (size_t i = level - 1; i >= 1 && func->caller == nullptr; --i) func->caller = stack[i];
      stack[level] = func;
    } else if (a->tag == DW_TAG_variable) {
      var = static_cast<dwarf2_variable *>(xol_zalloc(abfd, sizeof(dwarf2_variable)));
      if (var == nullptr) return fail();
      var->tag = static_cast<int32_t>(a->tag);
      // A variable counts as a stack one until a fixed address or an external flag shows
      // otherwise.
      var->stack = 1;
      var->prev = unit->variables;
      unit->variables = var;
      stack[level] = nullptr;
    } else {
      stack[level] = nullptr;
    }

    uint64_t low = 0, high = 0;
    bool high_relative = false;
    Origin origin;
    bool var_linkage_named = false, func_linkage_named = false;
    for (uint32_t i = 0; i < a->attr_count; ++i) {
      AttrValue v;
      // Attributes of entries that are neither functions nor variables are decoded too, because
      // this is the only way to find where the next entry starts.
      if (!read_form_value(unit, a->attrs[i].name, a->attrs[i].form, 0, c, &v)) return fail();
      if (func != nullptr) {
        switch (v.name) {
          case DW_AT_call_file:
            func->caller_file = unit->line_table ? make_file_name(unit->line_table, v.u) : nullptr;
            break;
          case DW_AT_call_line: func->caller_line = static_cast<int32_t>(v.u); break;
          case DW_AT_abstract_origin:
          case DW_AT_specification: {
            // The entry's own linkage name stays, whichever comes first.
            const char *name = find_abstract_instance_name(unit, v, 0, &origin);
            if (!func_linkage_named) func->name = name;
            break;
          }
          case DW_AT_name:
            if (func->name == nullptr) func->name = v.str;
            break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name:
            if (v.str != nullptr) {
              func->name = v.str;
              func_linkage_named = true;
            }
            break;
          case DW_AT_low_pc: low = v.u; break;
          case DW_AT_high_pc:
            high = v.u;
            high_relative = v.form != DW_FORM_addr;
            break;
          case DW_AT_ranges:
            if (!read_range_list(unit, &func->ranges, v.u)) return fail();
            break;
          case DW_AT_decl_file:
            func->file = unit->line_table ? make_file_name(unit->line_table, v.u) : nullptr;
            break;
          case DW_AT_decl_line: func->line = static_cast<int32_t>(v.u); break;
          default: break;
        }
      } else if (var != nullptr) {
        switch (v.name) {
          case DW_AT_decl_file:
            var->file = unit->line_table ? make_file_name(unit->line_table, v.u) : nullptr;
            break;
          case DW_AT_decl_line: var->line = static_cast<int32_t>(v.u); break;
          case DW_AT_name:
            // A plain name never replaces a linkage name, whichever of the two comes first.
            if (var->name == nullptr || !var_linkage_named) var->name = v.str;
            break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name:
            // The symbol of a C++ variable carries its linkage name.
            if (v.str != nullptr) {
              var->name = v.str;
              var_linkage_named = true;
            }
            break;
          case DW_AT_location:
            // The form is checked as well, since only these forms store an expression here. Other
            // forms hold an offset to a location list.
            if (v.block != nullptr && v.block_size > 0 &&
                (v.form == DW_FORM_block1 || v.form == DW_FORM_block2 || v.form == DW_FORM_block4 ||
                 v.form == DW_FORM_block || v.form == DW_FORM_exprloc) &&
                v.block[0] == DW_OP_addr) {
              var->stack = 0;
              // The address is taken only when the expression is the opcode and one address, for
              // example 1 + 8 = 9 bytes in a unit with 8-byte addresses. A longer expression still
              // clears the stack flag but leaves addr at 0.
              if (v.block_size == uint64_t{unit->addr_size} + 1) {
                Cursor b{v.block + 1, v.block + v.block_size, abfd};
                var->addr = b.uint(unit->addr_size);
              }
            }
            break;
          case DW_AT_external:
            if (v.u != 0) var->stack = 0;
            break;
          default: break;
        }
      }
    }
    if (func != nullptr) {
      // A definition out of its class declares only what differs from
      // the declaration: the rest comes from the declaration.
      if (func->file == nullptr && origin.decl_file != 0 && unit->line_table != nullptr)
        func->file = make_file_name(unit->line_table, origin.decl_file);
      if (func->line == 0 && origin.decl_line != 0)
        func->line = static_cast<int32_t>(origin.decl_line);
      // As for the unit itself, the length is added only after all attributes are read, because
      // their order isn't fixed. A function may have this range as well as those of DW_AT_ranges;
      // all go into the same list.
      if (high_relative) high += low;
      if (high != 0 && !add_range(unit, &func->ranges, low, high)) return fail();
    }
    // The entries that follow are this entry's children until a matching 0. Growing before the
    // slot is written keeps level below cap at each store to the stack.
    if (a->has_children) {
      ++level;
      if (level >= cap) {
        size_t ncap = cap * 2;
        void *grown = std::realloc(stack, ncap * sizeof(void *));
        if (grown == nullptr) return fail();
        stack = static_cast<dwarf2_function **>(grown);
        cap = ncap;
      }
      // realloc does not clear the added part, and the slot may also hold a function from an
      // earlier list at this depth. Clearing it keeps the search for a caller from finding a stale
      // one.
      stack[level] = nullptr;
    }
  }
  std::free(stack);
  return true;
}

}  // namespace xol_debug
