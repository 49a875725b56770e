// DWARF 2-4 lookups: the per-descriptor cache, temporary section
// addresses for relocatable files, the nearest-line and symbol lookups,
// the inliner chain and clean-up.
//
// Units are parsed lazily, in file order, and only as far as a lookup
// needs; a unit's line program and entries are decoded on the first
// question to it.  In a relocatable file every section sits at address 0,
// so before anything is read each lookup gives the code and info
// sections temporary addresses (laid end to end) and sets them back to 0
// on the way out.  The placement is made before the first relocated read:
// the relocated info and line buffers hold addresses of that one
// placement, which every later lookup restores.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <xol/error.h>
#include <xol/hash.h>
#include <xol/target.h>

#include "core/debug/dwarf2.h"

// Answers address-to-line, symbol-to-line and inlined-caller questions from one cache kept in the
// caller's slot. make_cache finds and loads the info contents once; find_line then wraps
// run_lookup between placing and unplacing the section addresses. run_lookup asks the units
// already parsed, or the name tables once enough symbol lookups have been made, and parses further
// units until one answers. A nearest-line lookup also sets inliner_chain, which
// _xol_dwarf2_find_inliner_info consumes, so that call belongs right after its lookup. The name
// table that follows is indexed by position, as in names[debug_info], so its order matters.
extern "C" const dwarf_debug_section dwarf_debug_sections[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {nullptr, nullptr},
};

namespace xol_debug {

struct dwarf2_name_table {
  xol_hash_table table;
};

namespace {

// The hash table hands out pointers to root, which are cast back to NameEntry, so root must stay
// the first member. head chains the items entered under one name, newest first.
struct NameEntry {
  xol_hash_entry root;
  dwarf2_name_node *head;
};

// Called by the hash table to make an entry. The space is allocated here, before the base
// initialiser runs, because the entry needs room for head as well as for the root.
xol_hash_entry *name_newfunc(xol_hash_entry *entry, xol_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(NameEntry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<NameEntry *>(entry)->head = nullptr;
  return entry;
}

// The size pass and the read pass in make_cache, the placement, and the section-end test in
// run_lookup all have to agree on a section's length, so each takes it from here.
uint64_t section_size(const xol_section *s) { return s->raw_size != 0 ? s->raw_size : s->size; }

bool is_relocatable(const xol *abfd) {
  return (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) == 0;
}

xol_section *next_info_section(const dwarf_debug_section *names, xol_section *after, xol *abfd) {
  for (xol_section *s = after ? after->next : abfd->sections; s != nullptr; s = s->next)
    if (is_info_section_name(names, s->name, false)) return s;
  return nullptr;
}

// Tries the plain name, then the compressed one, then the first link-once info section. Returns
// null if the file has none of them, which make_cache takes as the cue to look for a separate
// debug file.
xol_section *first_info_section(const dwarf_debug_section *names, xol *abfd) {
  xol_section *s = xol_get_section_by_name(abfd, names[debug_info].uncompressed_name);
  if (s == nullptr && names[debug_info].compressed_name != nullptr)
    s = xol_get_section_by_name(abfd, names[debug_info].compressed_name);
  if (s == nullptr)
    for (s = abfd->sections; s != nullptr; s = s->next)
      if (std::strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) break;
  return s;
}

// Gives the sections of a relocatable file their temporary addresses:
// built on the first lookup, set again on later ones.
bool place_sections(xol *abfd, dwarf2_cache *cache) {
  if (!is_relocatable(abfd)) return true;
  if (!cache->placed_built) {
    uint32_t n = 0;
    // The count bounds the array; the extra element allocated below keeps the request above zero
    // bytes for a file without sections.
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) ++n;
    cache->placed = static_cast<dwarf2_placed *>(xol_zalloc(abfd, (n + 1) * sizeof(dwarf2_placed)));
    if (cache->placed == nullptr) return false;
    uint64_t info_at = 0, load_end = 0;
    bool first_load = true;
    for (xol_section *s = abfd->sections; s != nullptr && cache->placed_count < n; s = s->next) {
      uint64_t size = section_size(s);
      // Only sections at address 0 are recorded, which is what lets unplace_sections restore them
      // by writing 0. A section that already has an address keeps it throughout.
      if (s->vma != 0 || size == 0) continue;
      bool info = is_info_section_name(cache->section_names, s->name, true);
      if (!info && (s->flags & SECF_LOAD) == 0) continue;
      uint64_t at;
      // Info sections and loaded sections are laid out by separate counters, both from 0, so the
      // two groups may share addresses. Info sections are packed without padding, as make_cache
      // packs their contents in its buffer; hence the check that they ask for no alignment.
      if (info) {
        if (s->alignment_power != 0) xol_assert(__FILE__, __LINE__);
        at = info_at;
        info_at += size;
      } else {
        if (first_load) {
          at = 0;
          first_load = false;
        } else {
          // Capping the power at 63 keeps the shift defined for a 64-bit value.
          unsigned p = s->alignment_power < 63 ? s->alignment_power : 63;
          uint64_t align = uint64_t{1} << p;
          // Rounds up to the next multiple of the alignment. With load_end 0x13 and power 4, align
          // is 16 and the section goes to (0x13 + 0xf) & ~0xf = 0x20.
          at = (load_end + align - 1) & ~(align - 1);
        }
        load_end = at + size;
      }
      cache->placed[cache->placed_count++] = {s, at};
    }
    // Set only when the list is complete, so an allocation failure above leaves the next lookup
    // free to try again.
    cache->placed_built = true;
  }
  for (uint32_t i = 0; i < cache->placed_count; ++i)
    cache->placed[i].section->vma = cache->placed[i].address;
  return true;
}

// Must run on each way out of a lookup once the sections have been placed. With no list built the
// count is 0 and nothing happens.
void unplace_sections(dwarf2_cache *cache) {
  for (uint32_t i = 0; i < cache->placed_count; ++i) cache->placed[i].section->vma = 0;
}

// Creates the cache and loads the info contents, once per slot. The slot is filled before the
// steps that can fail, so callers can unplace sections and clean up after a failure. A later call
// finds the slot filled and returns true without trying again; a null info_memory then tells
// run_lookup that there is nothing to search.
bool make_cache(xol *abfd, xol *debug_file, const dwarf_debug_section *names, xol_symbol **symbols,
                void **slot) {
  if (*slot != nullptr) return true;
  auto *cache = static_cast<dwarf2_cache *>(xol_zalloc(abfd, sizeof(dwarf2_cache)));
  if (cache == nullptr) return false;
  cache->section_names = names;
  cache->symbols = symbols;
  *slot = cache;
  if (!place_sections(abfd, cache)) return false;

  xol *file = debug_file != nullptr ? debug_file : abfd;
  xol_section *info = first_info_section(names, file);
  if (info == nullptr) {
    // A debug file named by the caller is taken as the final word: if it has no info section, no
    // debug link is followed.
    if (debug_file != nullptr && debug_file != abfd) return false;
    char *name = xol_follow_qor_debuglink(abfd, "/usr/lib64/debug");
    if (name == nullptr) return false;
    xol *sep = xol_openr(name, nullptr);
    if (sep == nullptr) {
      std::free(name);
      return false;
    }
    if (!xol_check_format(sep, xol_format_object) ||
        (info = first_info_section(names, sep)) == nullptr) {
      xol_close(sep);
      std::free(name);
      return false;
    }
    // The descriptor keeps a pointer to its name for its whole life.
    char *kept = alloc_string(sep, name);
    if (kept != nullptr) sep->filename = kept;
    std::free(name);
    // Marks the separate file as opened here, so that clean-up closes it. A debug file passed in
    // by the caller never gets this mark.
    cache->close_on_cleanup = true;
    // The separate file's sections are not relocated through the
    // original's symbols.
    cache->symbols = nullptr;
    file = sep;
  }
  cache->debug_file = file;

  unsigned char *buffer = nullptr;
  uint64_t total = 0;
  // With several info sections, the contents are joined in one buffer so that units can be parsed
  // straight through. The first pass adds up the sizes, the second reads each section in at its
  // offset. A single section takes the simpler path through read_debug_section.
  if (next_info_section(names, info, file) != nullptr) {
    const uint64_t file_size = xol_get_size(file);
    for (xol_section *s = info; s != nullptr; s = next_info_section(names, s, file)) {
      uint64_t size = section_size(s);
      // Stored sections cannot be larger than the file holding them.
      if (s->compress_status == compress_status_none && !xol_is_section_compressed(file, s) &&
          size > file_size) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      // A wrapped total would give a buffer smaller than the sections read into it.
      if (__builtin_add_overflow(total, size, &total)) {
        xol_set_error(xol_error_file_too_big);
        return false;
      }
    }
    // At least one byte is requested, because malloc(0) may return null and would then pass for a
    // failure.
    buffer = static_cast<unsigned char *>(std::malloc(total != 0 ? total : 1));
    if (buffer == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    uint64_t at = 0;
    for (xol_section *s = info; s != nullptr; s = next_info_section(names, s, file)) {
      uint64_t size = section_size(s);
      if (size == 0) continue;
      if (s->compress_status == compress_status_none && xol_is_section_compressed(file, s))
        xol_init_section_decompress_status(file, s);
      // The buffer was sized from the first pass, so a section whose size no longer matches is
      // refused before it can be written past its share.
      if (section_size(s) != size || xol_simple_get_relocated_section_contents(
                                         file, s, buffer + at, cache->symbols) == nullptr) {
        std::free(buffer);
        return false;
      }
      at += size;
    }
  } else {
    uint64_t size = 0;
    if (!read_debug_section(file, cache, debug_info, cache->symbols, 0, &buffer, &size))
      return false;
    total = size;
  }
  // Reached only when all contents are loaded. info_ptr is the parse position and moves on as
  // units are read, while info_section_start marks where the current section's contents begin in
  // the buffer.
  cache->info_memory = buffer;
  cache->info_ptr = cache->info_section_start = buffer;
  cache->info_end = buffer + total;
  cache->info_section = info;
  return true;
}

// Decodes a unit on first use: the line program, then the entries, so line_table is already set
// while the entries are scanned. A failure sets error, which makes later calls fail at once
// instead of decoding again. A unit without a line program counts as a failure, even if it has
// entries.
bool decode_unit_details(dwarf2_unit *u) {
  if (u->error) return false;
  if (u->line_table == nullptr) {
    if (!u->has_lines) {
      u->error = 1;
      return false;
    }
    u->line_table = decode_line_program(u);
    if (u->line_table == nullptr) {
      u->error = 1;
      return false;
    }
    // Sits inside the first-time branch so that the entries are scanned once; a second scan could
    // add the same functions and variables again. A unit with no child entries has nothing to
    // scan.
    if (u->first_child < u->end && !scan_unit_for_symbols(u)) {
      u->error = 1;
      return false;
    }
  }
  return true;
}

// One question and the places for its answer. Either symbol is set or a section and offset were
// given; run_lookup turns both forms into address before a unit is asked.
struct Query {
  bool symbol_lookup;
  xol_vma address;
  xol_symbol *symbol;
  const char **file_name;
  const char **function_name;
  unsigned int *line;
  unsigned int *discriminator;
};

// The function among the unit's whose ranges hold ADDRESS most tightly:
// the one whose range holding the address is shortest.  (Its range, not
// its first one: a function split into several ranges would otherwise
// win or lose against the functions nested in it by the length of a piece
// that does not hold the address.)  On equal lengths the function found
// last in the unit, which comes first in the list, stays: an inlined
// subroutine is found after the function it is inlined in.
const dwarf2_range *holding_range(const dwarf2_function *f, uint64_t address) {
  for (const dwarf2_range *r = &f->ranges; r != nullptr; r = r->next)
    if (r->low <= address && address < r->high) return r;
  return nullptr;
}

// Keeps the shortest holding range seen so far; length means nothing until function is set. For
// address 0x144, a function at 0x100-0x200 gives length 0x100, and a subroutine inlined at
// 0x140-0x150 then replaces it with 0x10.
struct BestFunction {
  dwarf2_function *function = nullptr;
  uint64_t length = 0;
  void consider(dwarf2_function *f, uint64_t address) {
    const dwarf2_range *r = holding_range(f, address);
    if (r == nullptr) return;
    if (function == nullptr || r->high - r->low < length) {
      function = f;
      length = r->high - r->low;
    }
  }
};

dwarf2_function *best_function(dwarf2_function *list, uint64_t address, const xol_symbol *sym) {
  BestFunction best;
  for (dwarf2_function *f = list; f != nullptr; f = f->prev) {
    // With a symbol, the name must match and the function must not be bound to another section. A
    // null section means not yet bound, so it matches any. Without a symbol the filter is off.
    if (sym != nullptr && ((f->section != nullptr && f->section != sym->section) ||
                           f->name == nullptr || std::strcmp(f->name, sym->name) != 0))
      continue;
    best.consider(f, address);
  }
  return best.function;
}

// The unit's function ranges, sorted; false on allocation failure.
bool build_function_ranges(dwarf2_unit *u) {
  u->function_ranges_built = true;
  uint64_t n = 0;
  for (dwarf2_function *f = u->functions; f != nullptr; f = f->prev)
    for (const dwarf2_range *r = &f->ranges; r != nullptr; r = r->next)
      if (r->low < r->high) ++n;
  // The count stays 0, and nearest_function's loops then end at once with no function.
  if (n == 0) return true;
  auto *v =
      static_cast<dwarf2_function_range *>(xol_alloc2(u->file, n, sizeof(dwarf2_function_range)));
  if (v == nullptr) return false;
  uint64_t i = 0;
  uint32_t order = 0;
  // Sorting loses the list order, so each range carries its function's position in the list for
  // breaking ties later.
  for (dwarf2_function *f = u->functions; f != nullptr; f = f->prev, ++order)
    for (const dwarf2_range *r = &f->ranges; r != nullptr; r = r->next)
      if (r->low < r->high) v[i++] = {r->low, r->high, 0, f, order};
  std::sort(v, v + n, [](const dwarf2_function_range &a, const dwarf2_function_range &b) {
    return a.low < b.low;
  });
  uint64_t max_high = 0;
  // max_high is the highest end among this range and all those sorted before it. Once it is at or
  // below an address, no earlier range can reach that address, which is what ends the downward
  // walk in nearest_function.
  for (i = 0; i < n; ++i) v[i].max_high = max_high = std::max(max_high, v[i].high);
  u->function_ranges = v;
  u->function_range_count = n;
  return true;
}

// The same choice as best_function, from the sorted ranges: the shortest
// range holding the address, the earlier function of the list on a tie.
// (A function holds the address in at most one of its ranges, which do not
// overlap, so each function is met once.)
dwarf2_function *nearest_function(dwarf2_unit *u, uint64_t address) {
  if (!u->function_ranges_built && !build_function_ranges(u))
    return best_function(u->functions, address, nullptr);
  const dwarf2_function_range *v = u->function_ranges;
  uint64_t n = u->function_range_count;
  // The first entry whose low is above the address.
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (v[mid].low <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  const dwarf2_function_range *best = nullptr;
  // Walks down from the last range starting at or below the address. For ranges 0-100, 10-20 and
  // 30-40 and address 25, lo is 2: 10-20 ends too early and is skipped, but its max_high of 100
  // keeps the walk going to 0-100, which is chosen.
  for (uint64_t i = lo; i-- > 0 && v[i].max_high > address;) {
    if (v[i].high <= address) continue;
    uint64_t len = v[i].high - v[i].low;
    uint64_t best_len = best != nullptr ? best->high - best->low : 0;
    if (best == nullptr || len < best_len || (len == best_len && v[i].order < best->order))
      best = &v[i];
  }
  return best != nullptr ? best->function : nullptr;
}

// The rows of SEQ in ascending order; false on allocation failure.
bool sequence_rows(xol *abfd, dwarf2_sequence *seq) {
  if (seq->rows != nullptr) return true;
  uint32_t n = 0;
  for (dwarf2_line_row *r = seq->last_row; r != nullptr; r = r->prev) ++n;
  auto **rows = static_cast<dwarf2_line_row **>(xol_alloc2(abfd, n, sizeof(dwarf2_line_row *)));
  if (rows == nullptr) return false;
  uint32_t i = n;
  for (dwarf2_line_row *r = seq->last_row; r != nullptr; r = r->prev) rows[--i] = r;
  seq->rows = rows;
  seq->row_count = n;
  return true;
}

// The row a walk down from the last row stops at: the highest row whose
// address is at most ADDRESS, or null.
dwarf2_line_row *row_at(xol *abfd, dwarf2_sequence *seq, uint64_t address) {
  if (!sequence_rows(abfd, seq)) {
    dwarf2_line_row *row = seq->last_row;
    while (row != nullptr && row->address > address) row = row->prev;
    return row;
  }
  // Finds the first row above the address and returns the one before it. With rows at 0x10, 0x14,
  // 0x14 and 0x20 and address 0x16, lo ends at 3 and the later of the two 0x14 rows is returned.
  // Falls back to the linked walk above, with the same result, if the array cannot be allocated.
  uint32_t lo = 0, hi = seq->row_count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (seq->rows[mid]->address <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 ? seq->rows[lo - 1] : nullptr;
}

// Looks for the function and the line row independently; either one alone makes the lookup
// succeed. The file name may therefore be null after a true result.
bool unit_find_nearest_line(dwarf2_unit *u, Query &q) {
  if (!decode_unit_details(u)) return false;
  bool found_function = false, found_line = false;
  if (dwarf2_function *best = nearest_function(u, q.address)) {
    *q.function_name = best->name;
    // Only an inlined subroutine starts a chain. For an ordinary function inliner_chain stays
    // null, as run_lookup left it, and the inliner query reports nothing.
    if (best->tag == static_cast<int32_t>(DW_TAG_inlined_subroutine))
      u->cache->inliner_chain = best;
    found_function = true;
  }
  dwarf2_line_table *t = u->line_table;
  uint32_t low = 0, high = t->sequence_count;
  dwarf2_sequence *seq = nullptr;
  // Binary search, which relies on the sequences being sorted by address and not overlapping. A
  // sequence covers its low address up to, but not including, the address of its last row.
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    seq = &t->sequences[mid];
    if (q.address < seq->low)
      high = mid;
    else if (q.address >= seq->last_row->address)
      low = mid + 1;
    else
      break;
  }
  // The search can also end with seq on the last sequence it probed without a match, so the bounds
  // are tested again.
  if (seq != nullptr && seq->low <= q.address && q.address < seq->last_row->address) {
    dwarf2_line_row *row = row_at(u->file, seq, q.address);
    // The end row only marks where the sequence stops and describes no code, so it never supplies
    // a line.
    if (row != nullptr && !row->end_sequence && row != seq->last_row) {
      *q.file_name = row->file_name;
      *q.line = row->line;
      if (q.discriminator != nullptr) *q.discriminator = row->discriminator;
      found_line = true;
    }
  }
  if (!found_line) *q.file_name = nullptr;
  return found_line || found_function;
}

bool unit_find_symbol_line(dwarf2_unit *u, Query &q) {
  if (!decode_unit_details(u)) return false;
  if (q.symbol->flags & SYMF_FUNCTION) {
    dwarf2_function *best = best_function(u->functions, q.address, q.symbol);
    if (best == nullptr) return false;
    // Binds the function to the symbol's section, so that a later symbol of the same name in
    // another section does not match it.
    best->section = q.symbol->section;
    *q.file_name = best->file;
    *q.line = static_cast<unsigned>(best->line);
    return true;
  }
  for (dwarf2_variable *v = u->variables; v != nullptr; v = v->prev) {
    // Variables on the stack have no fixed address to compare with a symbol's. The others need an
    // exact address match, unlike functions, which are matched by range.
    if (v->stack || v->file == nullptr || v->name == nullptr || v->addr != q.address ||
        (v->section != nullptr && v->section != q.symbol->section) ||
        std::strcmp(v->name, q.symbol->name) != 0)
      continue;
    v->section = q.symbol->section;
    *q.file_name = v->file;
    *q.line = static_cast<unsigned>(v->line);
    return true;
  }
  return false;
}

// A cheap test that spares decoding a unit. Unit ranges describe code, so they cannot rule a unit
// out for a data symbol, and a unit whose first range has a high of 0 has no known ranges and must
// be asked.
bool unit_may_answer(const dwarf2_unit *u, const Query &q) {
  if (q.symbol_lookup && (q.symbol->flags & SYMF_FUNCTION) == 0) return true;
  if (u->ranges.high == 0) return true;
  return !u->error && range_holds(&u->ranges, q.address);
}

bool ask_unit(dwarf2_unit *u, Query &q) {
  if (!unit_may_answer(u, q)) return false;
  return q.symbol_lookup ? unit_find_symbol_line(u, q) : unit_find_nearest_line(u, q);
}

dwarf2_name_table *new_name_table(xol *abfd) {
  auto *t = static_cast<dwarf2_name_table *>(xol_zalloc(abfd, sizeof(dwarf2_name_table)));
  if (t == nullptr) return nullptr;
  if (!xol_hash_table_init(&t->table, name_newfunc, sizeof(NameEntry))) {
    xol_release(abfd, t);
    return nullptr;
  }
  return t;
}

bool enter_name(xol *abfd, dwarf2_name_table *t, const char *name, void *item) {
  auto *e = reinterpret_cast<NameEntry *>(xol_hash_lookup(&t->table, name, true, false));
  if (e == nullptr) return false;
  auto *n = static_cast<dwarf2_name_node *>(xol_alloc(abfd, sizeof(dwarf2_name_node)));
  if (n == nullptr) return false;
  n->item = item;
  // Entries go in at the head, so the last one entered for a name is met first.
  n->next = e->head;
  e->head = n;
  return true;
}

bool enter_functions(xol *abfd, dwarf2_name_table *t, dwarf2_unit *u) {
  // Walk iteratively: a unit may hold many thousands of functions.
  size_t n = 0;
  for (dwarf2_function *f = u->functions; f != nullptr; f = f->prev) ++n;
  // The extra element keeps the request above zero for a unit without functions; a null from
  // malloc(0) would otherwise count as a failure and end the use of the tables.
  auto **v = static_cast<dwarf2_function **>(std::malloc((n + 1) * sizeof(void *)));
  if (v == nullptr) return false;
  size_t i = n;
  // The list runs from newest to oldest. Filling the array backwards lets the functions be entered
  // oldest first, and since enter_name prepends, same-named ones end up newest first again: list
  // C, B, A is entered A, B, C and chained C, B, A.
  for (dwarf2_function *f = u->functions; f != nullptr; f = f->prev) v[--i] = f;
  bool ok = true;
  for (i = 0; i < n && ok; ++i)
    if (v[i]->name != nullptr) ok = enter_name(abfd, t, v[i]->name, v[i]);
  std::free(v);
  return ok;
}

bool enter_variables(xol *abfd, dwarf2_name_table *t, dwarf2_unit *u) {
  size_t n = 0;
  for (dwarf2_variable *f = u->variables; f != nullptr; f = f->prev) ++n;
  auto **v = static_cast<dwarf2_variable **>(std::malloc((n + 1) * sizeof(void *)));
  if (v == nullptr) return false;
  size_t i = n;
  for (dwarf2_variable *f = u->variables; f != nullptr; f = f->prev) v[--i] = f;
  bool ok = true;
  for (i = 0; i < n && ok; ++i)
    if (!v[i]->stack && v[i]->file != nullptr && v[i]->name != nullptr)
      ok = enter_name(abfd, t, v[i]->name, v[i]);
  std::free(v);
  return ok;
}

// Enters the units parsed since the last call. hashed_units is the newest unit already entered and
// prev leads to newer ones; the first call starts from last_unit, the oldest. A failure to enter
// names sets the status to 2, and lookups go back to scanning the units, as half-filled tables
// would miss names.
void update_name_tables(xol *abfd, dwarf2_cache *cache) {
  if (cache->hashed_units == cache->units) return;
  dwarf2_unit *u = cache->hashed_units != nullptr ? cache->hashed_units->prev : cache->last_unit;
  for (; u != nullptr; u = u->prev) {
    if (!decode_unit_details(u)) {
      // A unit that cannot be decoded holds no names: it is passed over.
      if (u->error) {
        u->hashed = 1;
        continue;
      }
      cache->name_table_status = 2;
      return;
    }
    if (!enter_functions(abfd, cache->function_names, u) ||
        !enter_variables(abfd, cache->variable_names, u)) {
      cache->name_table_status = 2;
      return;
    }
    u->hashed = 1;
  }
  cache->hashed_units = cache->units;
}

// The name is settled by the hash lookup, so only section and address remain to be checked.
// Functions compete by shortest range, while the first variable that fits is taken. The match is
// bound to the symbol's section as in unit_find_symbol_line.
bool lookup_in_name_tables(dwarf2_cache *cache, Query &q) {
  const xol_symbol *sym = q.symbol;
  bool function = (sym->flags & SYMF_FUNCTION) != 0;
  dwarf2_name_table *t = function ? cache->function_names : cache->variable_names;
  auto *e = reinterpret_cast<NameEntry *>(xol_hash_lookup(&t->table, sym->name, false, false));
  if (e == nullptr) return false;
  if (function) {
    BestFunction pick;
    for (dwarf2_name_node *n = e->head; n != nullptr; n = n->next) {
      auto *f = static_cast<dwarf2_function *>(n->item);
      if (f->section != nullptr && f->section != sym->section) continue;
      pick.consider(f, q.address);
    }
    dwarf2_function *best = pick.function;
    if (best == nullptr) return false;
    best->section = sym->section;
    *q.file_name = best->file;
    *q.line = static_cast<unsigned>(best->line);
    return true;
  }
  for (dwarf2_name_node *n = e->head; n != nullptr; n = n->next) {
    auto *v = static_cast<dwarf2_variable *>(n->item);
    if (v->addr != q.address || (v->section != nullptr && v->section != sym->section)) continue;
    v->section = sym->section;
    *q.file_name = v->file;
    *q.line = static_cast<unsigned>(v->line);
    return true;
  }
  return false;
}

bool run_lookup(xol *abfd, dwarf2_cache *cache, xol_section *section, xol_vma offset, Query &q) {
  if (q.symbol_lookup) {
    section = q.symbol->section;
    offset = q.symbol->value;
  }
  // A section assigned to an output section uses its address in the output; otherwise its own vma
  // applies, which for a relocatable file is the temporary one.
  if (section->output_section != nullptr)
    q.address = offset + section->output_section->vma + section->output_offset;
  else
    q.address = offset + section->vma;
  if (cache->info_memory == nullptr) return false;
  // Drops the chain of the previous lookup, which would otherwise be reported as the callers of
  // this address if nothing is found.
  cache->inliner_chain = nullptr;

  bool searched = false;
  if (q.symbol_lookup) {
    if (cache->name_table_status == 0) {
      // Status 0 means no tables yet, 1 in use and 2 given up. The counter is compared before it
      // is raised, so the first 100 symbol lookups scan the units and the 101st makes the tables.
      if (cache->lookup_count++ > 99) {
        cache->function_names = new_name_table(abfd);
        cache->variable_names = new_name_table(abfd);
        cache->name_table_status =
            (cache->function_names != nullptr && cache->variable_names != nullptr) ? 1 : 2;
      }
    }
    if (cache->name_table_status == 1) {
      update_name_tables(abfd, cache);
      if (cache->name_table_status == 1) {
        if (lookup_in_name_tables(cache, q)) return true;
        // The tables cover the units parsed so far, so a miss there makes the scan below needless
        // and only unparsed units remain.
        searched = true;
      }
    }
  }
  if (!searched)
    for (dwarf2_unit *u = cache->units; u != nullptr; u = u->next)
      if (ask_unit(u, q)) return true;

  while (cache->info_ptr < cache->info_end) {
    bool failed = false;
    dwarf2_unit *u = parse_unit(cache, &failed);
    if (u == nullptr) {
      if (!failed) continue;  // an empty unit
      return false;
    }
    // The answer is held back until the section bookkeeping below is done, because the next lookup
    // resumes parsing from the state left here.
    bool answered = ask_unit(u, q);
    // Units of the next info section begin where this one ended.
    if (cache->info_section != nullptr &&
        static_cast<uint64_t>(cache->info_ptr - cache->info_section_start) ==
            section_size(cache->info_section)) {
      // With sections of 0x80 and 0x40 bytes, reaching offset 0x80 moves info_section to the
      // second and info_section_start to 0x80; that one then ends 0x40 bytes later.
      cache->info_section =
          next_info_section(cache->section_names, cache->info_section, cache->debug_file);
      cache->info_section_start = cache->info_ptr;
    }
    if (answered) return true;
  }
  return false;
}

// Shared body of both lookups. Results are cleared first, so a failed lookup leaves no stale
// values in them.
bool find_line(xol *abfd, const dwarf_debug_section *names, xol_symbol **symbols,
               xol_symbol *symbol, xol_section *section, xol_vma offset, const char **file_name,
               const char **function_name, unsigned int *line, unsigned int *discriminator,
               unsigned int addr_size, void **slot) {
  *file_name = nullptr;
  if (function_name != nullptr) *function_name = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;
  // Exactly two call shapes are accepted: section with offset and a function name to fill, or a
  // symbol alone. A mix of the two aborts.
  bool nearest = section != nullptr && function_name != nullptr && symbol == nullptr;
  bool by_symbol =
      symbol != nullptr && section == nullptr && offset == 0 && function_name == nullptr;
  if (!nearest && !by_symbol) _xol_abort(__FILE__, __LINE__, __func__);
  if (addr_size == 0) addr_size = 4;
  if (addr_size != 4 && addr_size != 8) xol_assert(__FILE__, __LINE__);

  // Temporary addresses go in before anything is read, so that relocated
  // buffers hold the addresses every lookup then sees.
  bool made = make_cache(abfd, nullptr, names, symbols, slot);
  auto *cache = static_cast<dwarf2_cache *>(*slot);
  // No cache means that its allocation failed, before any section was placed, so there is nothing
  // to undo.
  if (cache == nullptr) return false;
  if (!made || !place_sections(abfd, cache)) {
    // make_cache places the sections before it reads, so they may hold temporary addresses even
    // though it failed.
    unplace_sections(cache);
    return false;
  }

  Query q{};
  q.symbol_lookup = by_symbol;
  q.symbol = symbol;
  q.file_name = file_name;
  q.function_name = function_name;
  q.line = line;
  q.discriminator = discriminator;
  const char *dummy_function = nullptr;
  // A symbol lookup has no function name to return; the local gives the query a valid target all
  // the same.
  if (q.function_name == nullptr) q.function_name = &dummy_function;
  bool result = run_lookup(abfd, cache, section, offset, q);
  unplace_sections(cache);
  return result;
}

}  // namespace
}  // namespace xol_debug

using namespace xol_debug;

extern "C" bool _xol_dwarf2_slurp_debug_info(xol *abfd, xol *debug_file,
                                             const dwarf_debug_section *section_names,
                                             xol_symbol **symbols, void **slot) {
  // Loads the contents ahead of any lookup. The sections are set back to 0 whether or not this
  // succeeds; find_line places them again when it needs them.
  bool made = make_cache(abfd, debug_file, section_names, symbols, slot);
  if (*slot != nullptr) unplace_sections(static_cast<dwarf2_cache *>(*slot));
  return made;
}

extern "C" bool _xol_dwarf2_find_nearest_line(xol *abfd, const dwarf_debug_section *names,
                                              xol_section *section, xol_symbol **symbols,
                                              xol_vma offset, const char **file_name,
                                              const char **function_name, unsigned int *line,
                                              unsigned int *discriminator, unsigned int addr_size,
                                              void **cache) {
  return find_line(abfd, names, symbols, nullptr, section, offset, file_name, function_name, line,
                   discriminator, addr_size, cache);
}

extern "C" bool _xol_dwarf2_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                                      const char **file_name, unsigned int *line,
                                      unsigned int *discriminator, unsigned int addr_size,
                                      void **cache) {
  return find_line(abfd, dwarf_debug_sections, symbols, symbol, nullptr, 0, file_name, nullptr,
                   line, discriminator, addr_size, cache);
}

// Each call reports one caller and moves one level outward. If C is inlined in B and B in A, a
// lookup that found C is followed by B, then A, then false. The file and line are those of the
// call site, which is why they come from the inlined function and not from its caller.
extern "C" bool _xol_dwarf2_find_inliner_info(xol *abfd, const char **file_name,
                                              const char **function_name, unsigned int *line,
                                              void **slot) {
  auto *cache = static_cast<dwarf2_cache *>(*slot);
  if (cache == nullptr) return false;
  dwarf2_function *c = cache->inliner_chain;
  if (c == nullptr || c->caller == nullptr) return false;
  *file_name = c->caller_file;
  *function_name = c->caller->name;
  *line = static_cast<unsigned>(c->caller_line);
  cache->inliner_chain = c->caller;
  return true;
}

// Frees the heap blocks one by one; the units, tables and cache were allocated on a descriptor and
// are not freed here. The units are walked first, as their attribute arrays and file lists are
// reachable only through them.
extern "C" void _xol_dwarf2_cleanup_debug_info(xol *abfd, void **slot) {
  if (abfd == nullptr || slot == nullptr || *slot == nullptr) return;
  auto *cache = static_cast<dwarf2_cache *>(*slot);
  for (dwarf2_unit *u = cache->units; u != nullptr; u = u->next) {
    if (u->abbrevs != nullptr)
      for (unsigned i = 0; i < kAbbrevBuckets; ++i)
        for (dwarf2_abbrev *a = u->abbrevs[i]; a != nullptr; a = a->next) std::free(a->attrs);
    if (u->line_table != nullptr) {
      std::free(u->line_table->dirs);
      std::free(u->line_table->files);
    }
  }
  // Either table may be null: they are made only after many symbol lookups, and one can fail
  // without the other.
  for (dwarf2_name_table *t : {cache->function_names, cache->variable_names})
    if (t != nullptr) xol_hash_table_free(&t->table);
  std::free(cache->abbrev);
  std::free(cache->line);
  std::free(cache->str);
  std::free(cache->ranges);
  std::free(cache->info_memory);
  std::free(cache->alt_str);
  std::free(cache->alt_info);
  std::free(cache->alt_abbrev);
  if (cache->alt_file != nullptr) xol_close(cache->alt_file);
  if (cache->close_on_cleanup && cache->debug_file != nullptr) xol_close(cache->debug_file);
}
