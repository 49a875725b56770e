// DWARF 1 line lookup.
//
// The first version of DWARF keeps its entries in ".debug": each entry is
// a 4-byte length (counting itself), a 2-byte tag (for lengths of 6 or
// more) and attributes, each a 2-byte code whose low 4 bits give the form
// of the value after it.  Entries are chained by AT_sibling (an offset from
// the start of ".debug"); the children of an entry follow it directly.
// A compilation unit's line table in ".line" is a total length, a base
// address and 10-byte rows (line, position in the line, address offset
// from the base).  All addresses are 4 bytes.
//
// Units are parsed on demand and kept with their rows and functions.  A
// sibling that does not point past its own entry ends the walk it is on,
// so no input makes the parse go round.
#include <cstdlib>
#include <cstring>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/section.h>
#include <xol/target.h>

namespace {

// Maps an address to a file, function and line by walking the top-level entries of ".debug" just
// as far as each lookup needs. The state lives in a cache hung on the caller's slot: a lookup
// tries the units already parsed, then resumes the walk where the previous one stopped. The first
// unit whose range covers the address decides the answer, and its rows and functions are loaded at
// that point, once per unit. Attribute constants include their form in the low 4 bits, so
// comparing a whole code checks attribute and form together.
enum : uint16_t {
  FORM_ADDR = 1,
  FORM_REF = 2,
  FORM_BLOCK2 = 3,
  FORM_BLOCK4 = 4,
  FORM_DATA2 = 5,
  FORM_DATA4 = 6,
  FORM_DATA8 = 7,
  FORM_STRING = 8,

  AT_sibling = 0x0012,
  AT_name = 0x0038,
  AT_stmt_list = 0x0106,
  AT_low_pc = 0x0111,
  AT_high_pc = 0x0121,

  TAG_entry_point = 0x03,
  TAG_global_subroutine = 0x06,
  TAG_compile_unit = 0x11,
  TAG_subroutine = 0x14,
  TAG_inlined_subroutine = 0x1d,
};

// One decoded entry. Absent attributes stay zero or null, so an entry without a high_pc covers no
// address, and a sibling of 0 means there is none.
struct dwarf1_entry {
  uint64_t length;
  uint64_t sibling;
  uint64_t low_pc;
  uint64_t high_pc;
  uint64_t stmt_list_offset;
  const char *name;
  // Kept apart from the offset because 0 is a valid offset into ".line".
  int32_t has_stmt_list;
  uint16_t tag;
};

// Functions are pushed on the front of the unit's list, so the one read last is tried first. The
// name points into the cached ".debug" copy.
struct dwarf1_function {
  dwarf1_function *next;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
};

struct dwarf1_line {
  uint64_t address;
  uint64_t line;
};

// Ranges are half-open: low_pc belongs to the unit, high_pc does not.
struct dwarf1_unit {
  dwarf1_unit *next;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  int32_t has_stmt_list;
  uint64_t stmt_list_offset;
  // Null when the unit has no children to walk.
  const unsigned char *first_child;
  uint64_t line_count;
  dwarf1_line *lines;
  dwarf1_function *functions;
  bool lines_read;
  bool functions_read;
};

struct dwarf1_cache {
  xol *file;
  // Taken from the first lookup and used again when ".line" is loaded later, so the array must
  // stay valid until then.
  xol_symbol **symbols;
  dwarf1_unit *units;
  unsigned char *debug;
  unsigned char *debug_end;
  unsigned char *line;
  unsigned char *line_end;
  // Start of the next top-level entry to parse; it moves forward as lookups need more units.
  const unsigned char *current;
  bool line_tried;
};

uint64_t section_size(const xol_section *s) { return s->raw_size != 0 ? s->raw_size : s->size; }

// Relocated contents copied into the descriptor's memory; null on failure.
unsigned char *read_section(xol *abfd, xol_section *s, xol_symbol **symbols, uint64_t *size) {
  *size = section_size(s);
  unsigned char *heap = xol_simple_get_relocated_section_contents(abfd, s, nullptr, symbols);
  if (heap == nullptr) return nullptr;
  auto *kept = static_cast<unsigned char *>(xol_alloc(abfd, *size + 1));
  if (kept != nullptr) std::memcpy(kept, heap, *size);
  std::free(heap);
  return kept;
}

// Reads the entry at P; false for one of length 0 or one not within
// [P, END).
bool read_entry(const xol *abfd, const unsigned char *p, const unsigned char *end,
                dwarf1_entry *e) {
  const xol_target *t = abfd->target;
  *e = dwarf1_entry{};
  if (end - p < 4) return false;
  e->length = t->get32(p);
  // The length is checked against the bytes left here, so the attribute loop need only respect the
  // entry's own end.
  if (e->length == 0 || e->length > static_cast<uint64_t>(end - p)) return false;
  // Too short to hold a tag: the entry is accepted with tag 0 and no sibling, so a top-level walk
  // steps over it and a walk over children ends at it.
  if (e->length < 6) return true;
  const unsigned char *q = p + 6, *stop = p + e->length;
  e->tag = static_cast<uint16_t>(t->get16(p + 4));
  while (stop - q >= 2) {
    unsigned code = static_cast<unsigned>(t->get16(q));
    q += 2;
    uint64_t left = static_cast<uint64_t>(stop - q);
    // Reads N bytes and steps past them. If the entry has fewer left, it yields 0 and moves to the
    // end, which also finishes the attribute loop.
    auto value = [&](unsigned n) -> uint64_t {
      if (left < n) {
        q = stop;
        return 0;
      }
      uint64_t v = n == 4 ? t->get32(q) : n == 2 ? t->get16(q) : t->get64(q);
      q += n;
      return v;
    };
    switch (code & 0xf) {
      case FORM_ADDR: {
        uint64_t v = value(4);
        if (code == AT_low_pc) e->low_pc = v;
        if (code == AT_high_pc) e->high_pc = v;
        break;
      }
      case FORM_REF:
      case FORM_DATA4: {
        uint64_t v = value(4);
        if (code == AT_sibling) e->sibling = v;
        if (code == AT_stmt_list) {
          e->stmt_list_offset = v;
          e->has_stmt_list = 1;
        }
        break;
      }
      case FORM_BLOCK2: {
        uint64_t n = value(2);
        // The remaining room is measured again because reading the count has moved q. Comparing
        // lengths avoids forming a pointer beyond the entry.
        q = n <= static_cast<uint64_t>(stop - q) ? q + n : stop;
        break;
      }
      case FORM_BLOCK4: {
        uint64_t n = value(4);
        q = n <= static_cast<uint64_t>(stop - q) ? q + n : stop;
        break;
      }
      case FORM_DATA2: value(2); break;
      case FORM_DATA8: value(8); break;
      case FORM_STRING: {
        const void *nul = std::memchr(q, 0, static_cast<size_t>(stop - q));
        // A string with no NUL inside the entry is dropped, so a stored name is always terminated.
        if (nul == nullptr) {
          q = stop;
          break;
        }
        if (code == AT_name) e->name = reinterpret_cast<const char *>(q);
        q = static_cast<const unsigned char *>(nul) + 1;
        break;
      }
      default: break;
    }
  }
  return true;
}

bool is_function(uint16_t tag) {
  return tag == TAG_entry_point || tag == TAG_global_subroutine || tag == TAG_subroutine ||
         tag == TAG_inlined_subroutine;
}

bool read_lines(dwarf1_cache *c, dwarf1_unit *u) {
  xol *abfd = c->file;
  if (!c->line_tried) {
    // Set before the attempt, so a missing or unreadable ".line" is not looked for again; later
    // calls fail on the null pointer below.
    c->line_tried = true;
    xol_section *s = xol_get_section_by_name(abfd, ".line");
    if (s == nullptr) return false;
    uint64_t size;
    c->line = read_section(abfd, s, c->symbols, &size);
    if (c->line == nullptr) return false;
    c->line_end = c->line + size;
  }
  if (c->line == nullptr) return false;
  u->lines_read = true;
  uint64_t size = static_cast<uint64_t>(c->line_end - c->line);
  // The first test keeps the subtraction from wrapping. An unusable table still returns true with
  // no rows, so a function can be found without a line.
  if (u->stmt_list_offset >= size || size - u->stmt_list_offset < 8) return true;
  const xol_target *t = abfd->target;
  const unsigned char *p = c->line + u->stmt_list_offset;
  uint64_t total = t->get32(p);
  uint64_t base = t->get32(p + 4);
  if (total < 8) return true;
  // The total counts its own 8-byte header, and is cut to what the section holds. With size 60,
  // offset 12 and total 38, there are (38 - 8) / 10 = 3 rows and room for (60 - 12 - 8) / 10 = 4,
  // so 3 are read.
  uint64_t count = (total - 8) / 10;
  uint64_t room = (size - u->stmt_list_offset - 8) / 10;
  if (count > room) count = room;
  u->lines = static_cast<dwarf1_line *>(xol_alloc2(abfd, count + 1, sizeof(dwarf1_line)));
  if (u->lines == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char *row = p + 8 + i * 10;
    u->lines[i] = {base + t->get32(row + 6), t->get32(row)};
  }
  u->line_count = count;
  return true;
}

// Follows the sibling chain from the first child, so functions nested inside another child are not
// collected.
bool read_functions(dwarf1_cache *c, dwarf1_unit *u) {
  u->functions_read = true;
  const unsigned char *p = u->first_child;
  while (p != nullptr && p < c->debug_end) {
    dwarf1_entry e;
    if (!read_entry(c->file, p, c->debug_end, &e)) return false;
    if (is_function(e.tag)) {
      auto *f = static_cast<dwarf1_function *>(xol_zalloc(c->file, sizeof(dwarf1_function)));
      if (f == nullptr) return false;
      *f = {u->functions, e.name, e.low_pc, e.high_pc};
      u->functions = f;
    }
    const unsigned char *next = c->debug + e.sibling;
    // Requiring the next entry to lie beyond this one guarantees that the walk ends.
    if (e.sibling == 0 || e.sibling >= static_cast<uint64_t>(c->debug_end - c->debug) || next <= p)
      break;
    p = next;
  }
  return true;
}

// True if a line or a function was found, so either output may remain unset on success.
bool unit_nearest_line(dwarf1_cache *c, dwarf1_unit *u, uint64_t address, const char **file,
                       const char **function, unsigned *line) {
  if (address < u->low_pc || address >= u->high_pc || !u->has_stmt_list) return false;
  if (!u->lines_read && !read_lines(c, u)) return false;
  if (!u->functions_read && u->first_child != nullptr && u->first_child < c->debug_end &&
      !read_functions(c, u))
    return false;
  bool found_line = false;
  // Each row extends to the address of the next, and the last row serves just as an end. With rows
  // at 0x10, 0x18 and 0x20, address 0x1a gets the second row and 0x20 gets none.
  for (uint64_t i = 0; i + 1 < u->line_count; ++i) {
    if (u->lines[i].address <= address && address < u->lines[i + 1].address) {
      *file = u->name;
      *line = static_cast<unsigned>(u->lines[i].line);
      found_line = true;
      break;
    }
  }
  for (dwarf1_function *f = u->functions; f != nullptr; f = f->next)
    if (f->low_pc <= address && address < f->high_pc) {
      *function = f->name;
      return true;
    }
  return found_line;
}

}  // namespace

extern "C" bool _xol_dwarf1_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                                              xol_vma offset, const char **file_name,
                                              const char **function_name, unsigned int *line,
                                              void **slot) {
  *file_name = nullptr;
  *function_name = nullptr;
  *line = 0;
  xol_vma address = offset + section->vma;
  auto *c = static_cast<dwarf1_cache *>(*slot);
  // The slot is filled before ".debug" is loaded, so after a failed load later calls find a null
  // debug pointer and give up at once.
  if (c == nullptr) {
    c = static_cast<dwarf1_cache *>(xol_zalloc(abfd, sizeof(dwarf1_cache)));
    if (c == nullptr) return false;
    *slot = c;
    c->file = abfd;
    c->symbols = symbols;
    xol_section *s = xol_get_section_by_name(abfd, ".debug");
    if (s == nullptr) return false;
    uint64_t size;
    c->debug = read_section(abfd, s, symbols, &size);
    if (c->debug == nullptr) return false;
    c->debug_end = c->debug + size;
    c->current = c->debug;
  }
  if (c->debug == nullptr) return false;
  for (dwarf1_unit *u = c->units; u != nullptr; u = u->next)
    if (u->low_pc <= address && address < u->high_pc)
      return unit_nearest_line(c, u, address, file_name, function_name, line);

  while (c->current < c->debug_end) {
    const unsigned char *p = c->current;
    dwarf1_entry e;
    if (!read_entry(abfd, p, c->debug_end, &e)) return false;
    const unsigned char *after = p + e.length;
    const unsigned char *sibling = c->debug + e.sibling;
    bool forward = e.sibling != 0 && e.sibling <= static_cast<uint64_t>(c->debug_end - c->debug) &&
                   sibling > p;
    // Advanced before the unit is used, so the next lookup starts past it. A sibling skips the
    // unit's children; without a usable one the walk passes through them, ignoring tags other than
    // compile units.
    c->current = forward ? sibling : after;
    if (e.tag != TAG_compile_unit) continue;
    auto *u = static_cast<dwarf1_unit *>(xol_zalloc(abfd, sizeof(dwarf1_unit)));
    if (u == nullptr) return false;
    u->name = e.name;
    u->low_pc = e.low_pc;
    u->high_pc = e.high_pc;
    u->has_stmt_list = e.has_stmt_list;
    u->stmt_list_offset = e.stmt_list_offset;
    // A sibling directly after the entry means no children. For a unit at offset 0 with length 40,
    // sibling 40 gives null, while sibling 200 puts the first child at 40.
    u->first_child =
        (e.sibling == 0 || after >= c->debug_end || sibling == after) ? nullptr : after;
    u->next = c->units;
    c->units = u;
    if (u->low_pc <= address && address < u->high_pc)
      return unit_nearest_line(c, u, address, file_name, function_name, line);
  }
  return false;
}
