// COFF line numbers: reading each section's table and attaching it to the
// function symbols, and the nearest-line lookup: stabs first, then DWARF
// 2-4 (both with the file's caches in coff_file_data), and only when
// neither answers the COFF tables and the file symbols.
//
// A section's table is a run of 6-byte entries at its line-number
// position: an entry with line 0 opens a function and holds the function
// symbol's table index, any other holds the line's address.  In memory a
// section's list ends with a line-0 entry of no function; when the
// functions came out of address order the list is rebuilt so that the
// openers are sorted by their symbols' values, each followed by its own
// lines.
//
// A line's address field is 32 bits wide: its offset from the section is
// taken modulo 2^32, so that the addresses of PE32+ images (above 4 GiB)
// give the offsets they mean.
//
// A bad opener index (negative, past the table, or naming an auxiliary
// entry) is reported; its lines go to the symbol of entry 0, and with no
// symbols at all the section gets no lines.
#include "coff/coff-internal.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace xol_coff {

namespace {

// The entries of one function in a section's list: [first, end).
struct Run {
  uint64_t first, end;
};

bool read_section_lines(xol *abfd, xol_section *section) {
  coff_file_data *cf = coff_data(abfd);
  uint64_t count = section->lineno_count, bytes;
  if (mul_overflows(count, kLinenoSize, &bytes)) return false;
  auto *raw = static_cast<unsigned char *>(
      coff_alloc_and_read(abfd, static_cast<uint64_t>(section->lineno_file_offset), bytes));
  if (raw == nullptr) {
    COFF_REPORT("%B: warning: line number table read failed", abfd);
    xol_set_error(xol_error_no_error);
    return false;
  }
  auto *lines =
      static_cast<coff_lineno_entry *>(xol_zalloc2(abfd, count + 1, sizeof(coff_lineno_entry)));
  if (lines == nullptr) return false;
  coff_backend_record *be = backend(abfd);
  bool ordered = true;
  xol_vma last_value = 0;
  bool seen_function = false;
  for (uint64_t i = 0; i < count; i++) {
    coff_lineno_entry &l = lines[i];
    be->swap_lineno_in(abfd, raw + i * kLinenoSize, &l);
    if (l.line_number != 0) {
      // The 32-bit field holds the low half of the line's address.
      l.offset = static_cast<uint32_t>(l.offset - section->vma);
      continue;
    }
    int64_t index = static_cast<int32_t>(l.offset);
    l.offset = 0;
    if (index < 0 || static_cast<uint64_t>(index) >= cf->entry_count ||
        cf->combined_entries[index].is_aux) {
      COFF_REPORT("%B: warning: illegal symbol index %ld in line numbers", abfd,
                  static_cast<long>(index));
      index = 0;
    }
    coff_symbol *sym = cf->combined_entries[index].u.syment.symbol;
    if (sym == nullptr) continue;
    if (sym->lineno != nullptr)
      COFF_REPORT("%B: warning: duplicate line number information for `%s'", abfd,
                  sym->symbol.name);
    l.function = sym;
    sym->lineno = &l;
    if (seen_function && sym->symbol.value < last_value) ordered = false;
    last_value = sym->symbol.value;
    seen_function = true;
  }
  section->linenos = lines;
  if (ordered) return true;

  // Sort the functions by value, each with the lines that followed it.
  std::vector<Run> runs;
  std::vector<coff_lineno_entry> copy(lines, lines + count);
  for (uint64_t i = 0; i < count; i++) {
    if (copy[i].line_number == 0 && copy[i].function != nullptr)
      runs.push_back({i, i + 1});
    else if (!runs.empty())
      runs.back().end = i + 1;
  }
  std::sort(runs.begin(), runs.end(), [&](const Run &a, const Run &b) {
    return copy[a.first].function->symbol.value < copy[b.first].function->symbol.value;
  });
  uint64_t at = 0;
  // Lines ahead of the first opener keep their place.
  while (at < count && !(copy[at].line_number == 0 && copy[at].function != nullptr)) at++;
  for (const Run &r : runs)
    for (uint64_t i = r.first; i < r.end; i++) {
      lines[at] = copy[i];
      if (lines[at].line_number == 0) lines[at].function->lineno = &lines[at];
      at++;
    }
  return true;
}

}  // namespace

bool read_line_numbers(xol *abfd) {
  coff_file_data *cf = coff_data(abfd);
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (s->lineno_count == 0 || s->linenos != nullptr) continue;
    if (cf->combined_entries == nullptr) {
      COFF_REPORT("%B: warning: illegal symbol index %ld in line numbers", abfd, 0L);
      continue;
    }
    read_section_lines(abfd, s);
  }
  return true;
}

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

void *coff_get_lineno(xol *, xol_symbol *symbol) {
  return reinterpret_cast<coff_symbol *>(symbol)->lineno;
}

bool coff_find_nearest_line_with_names(xol *abfd, xol_symbol **symbols, xol_section *section,
                                       xol_vma offset, const char **file_name,
                                       const char **function_name, unsigned int *line,
                                       const dwarf_debug_section *section_names) {
  *file_name = nullptr;
  *function_name = nullptr;
  *line = 0;
  if (!is_coff_file(abfd)) return false;
  coff_file_data *cf = coff_data(abfd);

  bool found = false;
  if (!_xol_stab_section_find_nearest_line(abfd, symbols, section, offset, &found, file_name,
                                           function_name, line, &cf->stabs_cache))
    return false;
  if (found) return true;
  if (_xol_dwarf2_find_nearest_line(abfd, section_names, section, symbols, offset, file_name,
                                    function_name, line, nullptr, 0, &cf->dwarf_cache))
    return true;

  *file_name = nullptr;
  *function_name = nullptr;
  *line = 0;
  coff_combined_entry *table = cf->combined_entries;
  if (table == nullptr) return false;
  uint64_t n = cf->entry_count;
  xol_vma target = section->vma + offset;

  // The file: the nearest file symbol whose following symbols in this
  // section start at or below the address.
  uint64_t i = 0;
  while (i < n && table[i].u.syment.storage_class != C_FILE) i += 1 + table[i].u.syment.aux_count;
  if (i < n) {
    *file_name = table[i].u.syment.name_pointer;
    xol_vma best = ~static_cast<xol_vma>(0);
    for (;;) {
      uint64_t next = table[i].u.syment.value;
      for (uint64_t j = i + 1 + table[i].u.syment.aux_count; j < n;
           j += 1 + table[j].u.syment.aux_count) {
        const coff_internal_syment &s = table[j].u.syment;
        if (s.storage_class == C_FILE) break;
        if (s.section_number <= 0) continue;
        xol_section *sec = coff_section_from_xol_index(abfd, s.section_number);
        if (sec != section) continue;
        xol_vma address = s.value + sec->vma;
        if (address <= target && target - address <= best) {
          *file_name = table[i].u.syment.name_pointer;
          best = target - address;
        }
        break;
      }
      if (next <= i || next >= n || table[next].is_aux ||
          table[next].u.syment.storage_class != C_FILE)
        break;
      i = next;
    }
  }

  // The line, from the section's list, with the per-section cache.
  auto *lines = static_cast<coff_lineno_entry *>(section->linenos);
  auto *cs = static_cast<coff_section_data *>(section->format_data);
  if (lines == nullptr) return true;
  uint64_t position = 0;
  int32_t line_base = 0;
  if (cs != nullptr && cs->last_position != 0 && offset >= cs->last_offset) {
    position = cs->last_position;
    *function_name = cs->last_function;
    line_base = cs->line_base;
  }
  coff_lineno_entry *passed = nullptr;
  coff_lineno_entry *l = lines + position;
  bool ran_off = true;
  for (; !(l->line_number == 0 && l->function == nullptr); l++) {
    if (l->line_number == 0) {
      coff_symbol *f = l->function;
      if (f->symbol.value > offset) {
        ran_off = false;
        break;
      }
      *function_name = f->symbol.name;
      passed = l;
      // The line base is the line number in the aux entry of the symbol
      // after the function (its ".bf").
      coff_combined_entry *e = f->native;
      uint64_t follower = static_cast<uint64_t>(e - table) + 1 + e->u.syment.aux_count;
      if (follower < n && table[follower].u.syment.section_number == N_DEBUG)
        follower += 1 + table[follower].u.syment.aux_count;
      if (follower < n && table[follower].u.syment.aux_count > 0 && follower + 1 < n) {
        line_base = table[follower + 1].u.auxent.sym.line_number;
        *line = static_cast<unsigned>(line_base);
      }
    } else {
      if (l->offset > offset) {
        ran_off = false;
        break;
      }
      *line = l->line_number + static_cast<unsigned>(line_base) - 1;
    }
  }
  if (ran_off && passed != nullptr && passed->function->symbol.value != 0 &&
      offset - passed->function->symbol.value > 0x100) {
    *function_name = nullptr;
    *line = 0;
  }
  if (cs != nullptr) {
    cs->last_offset = offset;
    cs->last_position = l > lines ? static_cast<uint32_t>(l - lines - 1) : 0;
    cs->last_function = *function_name;
    cs->line_base = line_base;
  }
  return true;
}

bool coff_find_nearest_line_discriminator(xol *abfd, xol_section *section, xol_symbol **symbols,
                                          xol_vma offset, const char **file_name,
                                          const char **function_name, unsigned int *line,
                                          unsigned int *discriminator) {
  if (discriminator != nullptr) *discriminator = 0;
  return coff_find_nearest_line_with_names(abfd, symbols, section, offset, file_name, function_name,
                                           line, dwarf_debug_sections);
}

bool coff_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols, xol_vma offset,
                            const char **file_name, const char **function_name,
                            unsigned int *line) {
  return coff_find_nearest_line_discriminator(abfd, section, symbols, offset, file_name,
                                              function_name, line, nullptr);
}

bool coff_find_inliner_info(xol *abfd, const char **file_name, const char **function_name,
                            unsigned int *line) {
  if (!is_coff_file(abfd)) return false;
  return _xol_dwarf2_find_inliner_info(abfd, file_name, function_name, line,
                                       &coff_data(abfd)->dwarf_cache);
}

// Frees the DWARF lookup's cache; the close operation calls it.
void coff_free_line_info(xol *abfd) {
  if (!is_coff_file(abfd)) return;
  coff_file_data *cf = coff_data(abfd);
  _xol_dwarf2_cleanup_debug_info(abfd, &cf->dwarf_cache);
  cf->dwarf_cache = nullptr;
}

}  // extern "C"
