// DWARF 2-4 line programs (".debug_line").
//
// A unit's line program starts with a header: unit length (4 bytes, or
// 0xffffffff and 8 bytes), version (2-4), header length, minimum
// instruction length, (version 4) maximum operations per instruction,
// default_is_stmt, line base (signed), line range, opcode base, the operand
// counts of the standard opcodes 1 .. opcode base - 1, the include
// directories (strings up to an empty one) and the file entries (name,
// directory index, time, size; up to an empty name).  The program then
// runs a state machine whose rows map addresses to (file, line, column);
// an end_sequence row closes a run of addresses, a sequence.
//
// Rows are kept per sequence as a list from the highest row downwards, so
// rows arriving in address order are appended in constant time; a row out
// of order is placed by a search from a hint, the place of the last such
// row.  The sequences are then sorted and made free of overlaps so that a
// lookup is a binary search.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xol/error.h>

#include "core/debug/dwarf2.h"

namespace xol_debug {

const char *make_file_name(dwarf2_line_table *table, uint64_t file) {
  xol *abfd = table->file;
  if (file == 0 || file > table->file_count) {
    if (file != 0) report("Dwarf Error: mangled line number section (bad file number).");
    return alloc_string(abfd, "<unknown>");
  }
  const dwarf2_line_file &f = table->files[file - 1];
  if (f.name == nullptr) return alloc_string(abfd, "<unknown>");
  if (f.name[0] == '/') return alloc_string(abfd, f.name);
  // A directory index past the list is treated as no directory.
  const char *dir = nullptr;
  if (f.dir != 0 && f.dir <= table->dir_count) dir = table->dirs[f.dir - 1];
  if (dir != nullptr) {
    if (dir[0] == '/' || table->comp_dir == nullptr) return concat_path(abfd, dir, f.name, nullptr);
    return concat_path(abfd, table->comp_dir, dir, f.name);
  }
  if (table->comp_dir != nullptr) return concat_path(abfd, table->comp_dir, f.name, nullptr);
  return alloc_string(abfd, f.name);
}

namespace {

// Whether row A sorts after row B.
bool sorts_after(const dwarf2_line_row *a, const dwarf2_line_row *b) {
  if (a->address != b->address) return a->address > b->address;
  if (a->op_index != b->op_index) return a->op_index > b->op_index;
  return b->end_sequence && !a->end_sequence;
}

bool add_line_row(dwarf2_line_table *t, uint64_t address, unsigned op_index, const char *file_name,
                  uint32_t line, uint32_t column, uint32_t discriminator, bool end) {
  auto *row = static_cast<dwarf2_line_row *>(xol_zalloc(t->file, sizeof(dwarf2_line_row)));
  if (row == nullptr) return false;
  row->address = address;
  row->op_index = static_cast<uint8_t>(op_index);
  // The file names handed in live in descriptor memory for the table's
  // life, so rows share them.
  row->file_name = (file_name != nullptr && *file_name) ? file_name : nullptr;
  row->line = line;
  row->column = column;
  row->discriminator = discriminator;
  row->end_sequence = end;

  dwarf2_sequence *seq = t->current;
  if (seq != nullptr && seq->last_row->address == address &&
      seq->last_row->op_index == row->op_index &&
      seq->last_row->end_sequence == row->end_sequence) {
    row->prev = seq->last_row->prev;
    if (t->insert_hint == seq->last_row) t->insert_hint = row;
    seq->last_row = row;
    return true;
  }
  if (seq != nullptr && !seq->last_row->end_sequence) {
    if (sorts_after(row, seq->last_row)) {
      row->prev = seq->last_row;
      seq->last_row = row;
      if (t->insert_hint == nullptr) t->insert_hint = row;
      return true;
    }
    dwarf2_line_row *hint = t->insert_hint;
    if (hint != nullptr && !sorts_after(row, hint) &&
        (hint->prev == nullptr || sorts_after(row, hint->prev))) {
      row->prev = hint->prev;
      hint->prev = row;
    } else {
      dwarf2_line_row *upper = seq->last_row;
      while (upper->prev != nullptr && !sorts_after(row, upper->prev)) upper = upper->prev;
      row->prev = upper->prev;
      upper->prev = row;
      t->insert_hint = upper;
    }
    if (address < seq->low) seq->low = address;
    return true;
  }
  seq = static_cast<dwarf2_sequence *>(xol_zalloc(t->file, sizeof(dwarf2_sequence)));
  if (seq == nullptr) return false;
  seq->low = address;
  seq->last_row = row;
  seq->prev = t->current;
  t->current = seq;
  t->insert_hint = row;
  ++t->sequence_count;
  return true;
}

bool grow(void **array, uint32_t count, size_t elem) {
  if (count % 5 != 0) return true;
  void *n = std::realloc(*array, (count + 5) * elem);
  if (n == nullptr) return false;
  *array = n;
  return true;
}

bool add_file(dwarf2_line_table *t, const char *name, uint64_t dir, uint64_t time, uint64_t size) {
  if (!grow(reinterpret_cast<void **>(&t->files), t->file_count, sizeof(dwarf2_line_file)))
    return false;
  t->files[t->file_count++] = {(name && *name) ? name : nullptr, static_cast<uint32_t>(dir),
                               static_cast<uint32_t>(time), static_cast<uint32_t>(size)};
  return true;
}

void free_table_arrays(dwarf2_line_table *t) {
  std::free(t->dirs);
  std::free(t->files);
  t->dirs = nullptr;
  t->files = nullptr;
}

// Sorts the sequences and removes overlaps.
bool sort_sequences(dwarf2_line_table *t) {
  auto *seqs = static_cast<dwarf2_sequence *>(
      xol_alloc(t->file, t->sequence_count * sizeof(dwarf2_sequence)));
  if (seqs == nullptr) return false;
  uint32_t n = 0;
  for (dwarf2_sequence *s = t->current; s != nullptr && n < t->sequence_count; s = s->prev)
    seqs[n++] = {s->low, nullptr, s->last_row, nullptr, 0};
  std::sort(seqs, seqs + n, [](const dwarf2_sequence &a, const dwarf2_sequence &b) {
    if (a.low != b.low) return a.low < b.low;
    if (a.last_row->address != b.last_row->address)
      return a.last_row->address > b.last_row->address;
    return a.last_row->op_index > b.last_row->op_index;
  });
  uint32_t kept = n > 0 ? 1 : 0;
  uint64_t end = n > 0 ? seqs[0].last_row->address : 0;
  for (uint32_t i = 1; i < n; ++i) {
    uint64_t e = seqs[i].last_row->address;
    if (seqs[i].low < end) {
      if (e <= end) continue;
      seqs[i].low = end;
    }
    end = e;
    seqs[kept++] = seqs[i];
  }
  t->sequences = seqs;
  t->sequence_count = kept;
  return true;
}

struct Header {
  uint64_t min_insn;
  unsigned max_ops;
  int line_base;
  unsigned line_range;
  unsigned opcode_base;
  unsigned char lengths[256];
};

}  // namespace

dwarf2_line_table *decode_line_program(dwarf2_unit *unit) {
  dwarf2_cache *cache = unit->cache;
  xol *abfd = unit->file;
  if (!read_debug_section(abfd, cache, debug_line, cache->symbols, unit->line_offset, &cache->line,
                          &cache->line_size))
    return nullptr;
  auto *t = static_cast<dwarf2_line_table *>(xol_zalloc(abfd, sizeof(dwarf2_line_table)));
  if (t == nullptr) return nullptr;
  t->file = abfd;
  t->comp_dir = unit->comp_dir;

  auto bad = [&](const char *message) -> dwarf2_line_table * {
    if (message != nullptr) report("%s", message);
    xol_set_error(xol_error_bad_value);
    free_table_arrays(t);
    return nullptr;
  };

  Cursor c{cache->line + unit->line_offset, cache->line + cache->line_size, abfd};
  unsigned offset_size;
  // The older 64-bit form's zero escape is taken only from 8-byte-address
  // units.
  uint64_t length = c.initial_length(&offset_size, unit->addr_size == 8);
  if (c.bad || length > c.left()) return bad(nullptr);
  const unsigned char *end = c.pos + length;
  c.end = end;
  unsigned version = static_cast<unsigned>(c.u16());
  if (!c.bad && (version < 2 || version > 4)) {
    report("Dwarf Error: Unhandled .debug_line version %d.", static_cast<int>(version));
    return bad(nullptr);
  }
  c.uint(offset_size);
  Header h{};
  h.min_insn = c.u8();
  h.max_ops = 1;
  if (version >= 4) {
    h.max_ops = static_cast<unsigned>(c.u8());
    if (!c.bad && h.max_ops == 0)
      return bad("Dwarf Error: Invalid maximum operations per instruction.");
  }
  c.u8();  // default_is_stmt
  h.line_base = static_cast<signed char>(c.u8());
  h.line_range = static_cast<unsigned>(c.u8());
  h.opcode_base = static_cast<unsigned>(c.u8());
  h.lengths[0] = 1;
  for (unsigned i = 1; i < h.opcode_base && !c.bad; ++i)
    h.lengths[i] = static_cast<unsigned char>(c.u8());
  if (c.bad) return bad(nullptr);
  // A line range of 0 would divide by zero; an opcode base of 0 leaves no
  // room for the standard opcodes.  Neither describes a usable program.
  if (h.line_range == 0 || h.opcode_base == 0)
    return bad("Dwarf Error: mangled line number section.");

  while (true) {
    const char *dir = c.cstr();
    if (c.bad) return bad(nullptr);
    if (*dir == 0) break;
    if (!grow(reinterpret_cast<void **>(&t->dirs), t->dir_count, sizeof(char *)))
      return bad(nullptr);
    t->dirs[t->dir_count++] = dir;
  }
  while (true) {
    const char *name = c.cstr();
    if (c.bad) return bad(nullptr);
    if (*name == 0) break;
    uint64_t d = c.uleb(), tm = c.uleb(), sz = c.uleb();
    if (c.bad || !add_file(t, name, d, tm, sz)) return bad(nullptr);
  }

  while (c.left() > 0) {
    uint64_t address = 0;
    unsigned op_index = 0;
    const char *file_name = t->file_count > 0 ? make_file_name(t, 1) : nullptr;
    uint32_t line = 1, column = 0, discriminator = 0;
    uint64_t lowest = ~uint64_t{0}, highest = 0;
    bool done = false;
    auto advance = [&](uint64_t n) {
      if (h.max_ops == 1) {
        address += n * h.min_insn;
      } else {
        uint64_t t2 = op_index + n;
        address += (t2 / h.max_ops) * h.min_insn;
        op_index = static_cast<unsigned>(t2 % h.max_ops);
      }
    };
    auto row = [&](bool e) {
      if (!add_line_row(t, address, op_index, file_name, line, column, discriminator, e))
        return false;
      discriminator = 0;
      lowest = std::min(lowest, address);
      highest = std::max(highest, address);
      return true;
    };
    while (!done && c.left() > 0) {
      unsigned op = static_cast<unsigned>(c.u8());
      if (op >= h.opcode_base) {
        unsigned a = op - h.opcode_base;
        advance(a / h.line_range);
        line += h.line_base + static_cast<int>(a % h.line_range);
        if (!row(false)) return bad(nullptr);
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t len = c.uleb();
          if (c.bad) break;
          if (len == 0) {
            // No sub-opcode at all: nothing to decode.
            return bad("Dwarf Error: mangled line number section.");
          }
          const unsigned char *next = c.pos;
          unsigned sub = static_cast<unsigned>(c.u8());
          switch (sub) {
            case 1:
              if (!row(true)) return bad(nullptr);
              if (!add_range(unit, &unit->ranges, lowest, highest)) return bad(nullptr);
              done = true;
              break;
            case 2:
              op_index = 0;
              address = read_address(unit, c);
              break;
            case 3: {
              const char *name = c.cstr();
              uint64_t d = c.uleb(), tm = c.uleb(), sz = c.uleb();
              if (c.bad || !add_file(t, name, d, tm, sz)) return bad(nullptr);
              break;
            }
            case 4: discriminator = static_cast<uint32_t>(c.uleb()); break;
            case 0x80:
              c.pos = next + 1;
              c.skip(len - 1);
              break;
            default: return bad("Dwarf Error: mangled line number section.");
          }
          break;
        }
        case 1:
          if (!row(false)) return bad(nullptr);
          break;
        case 2: advance(c.uleb()); break;
        case 3: line += static_cast<uint32_t>(c.sleb()); break;
        case 4: file_name = make_file_name(t, c.uleb()); break;
        case 5: column = static_cast<uint32_t>(c.uleb()); break;
        case 6:
        case 7: break;
        case 8: advance((255 - h.opcode_base) / h.line_range); break;
        case 9:
          op_index = 0;
          address += c.u16();
          break;
        default:
          for (unsigned i = 0; i < h.lengths[op] && !c.bad; ++i) c.uleb();
          break;
      }
      if (c.bad) break;
    }
    if (c.bad) break;  // a truncated program keeps the rows decoded so far
  }
  t->current = t->current;
  if (t->sequence_count == 0) return t;
  if (!sort_sequences(t)) return bad(nullptr);
  return t;
}

}  // namespace xol_debug
