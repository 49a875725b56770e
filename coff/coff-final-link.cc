// The COFF final link: the driver shared by both PE targets, the
// relocation of one input section, the global symbols written after every
// input, and the client's relocation pieces.
//
// A COFF output file holds, after the section contents: the relocation
// records of every section (relocatable links only; a section of 0xffff
// or more records in a PE file starts with an overflow record holding the
// count + 1), the line numbers of every section, the symbol table (18-byte
// entries: each input's local symbols and functions in input order, then
// the globals of the link hash table) and the string table (a 4-byte
// length counting itself, then the strings).  The driver fixes those
// positions before any input is processed, so each input's entries and
// line numbers are written straight to their place; the file symbols and
// ".bf" entries that chain across inputs are written again when the next
// one turns up.  The headers are written afterwards, when the output is
// closed (pe-write.cc), from the counts left here.
#include "coff/coff-final-link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace xol_coff;

namespace xol_coff {

// Positions are unsigned here but the seek takes a signed offset, so anything above INT64_MAX is
// refused before the cast could turn it negative. A short write counts as failure. A zero size
// still seeks, then succeeds without calling the writer.
bool write_at(xol *output, uint64_t pos, const void *data, uint64_t size) {
  if (pos > static_cast<uint64_t>(INT64_MAX) ||
      xol_seek(output, static_cast<int64_t>(pos), SEEK_SET) != 0)
    return false;
  return size == 0 || xol_bwrite(data, size, output) == static_cast<int64_t>(size);
}

// Returns the offset as a COFF symbol entry needs it, measured from the start of the table
// including its 4-byte length word, so a string at table index 0 gets offset 4. Failure gives -1,
// which callers test as a negative value. The hash argument is off when traditional_format is set.
int64_t add_string(coff_final_link_info *flinfo, const char *name, bool copy) {
  bool hash = !flinfo->info->traditional_format;
  uint64_t index = _xol_stringtab_add(flinfo->strtab, name, hash, copy);
  if (index == static_cast<uint64_t>(-1)) return -1;
  return static_cast<int64_t>(index + 4);
}

}  // namespace xol_coff

namespace {

using State = coff_final_link_info;

inline bool defined(const xol_link_hash_entry *h) {
  return h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak;
}

// The address a defined entry stands for (null section pieces give 0).
uint64_t entry_address(const xol_link_hash_entry *h) {
  xol_section *s = h->section;
  if (s == nullptr || s->output_section == nullptr) return 0;
  // For example, value 0x10 in an input section placed at offset 0x200 of an output section with
  // vma 0x1000 gives 0x1210.
  return h->value + s->output_section->vma + s->output_offset;
}

// The field is cleared first so that short names are padded with zeros. A name of exactly 8 bytes
// fills the field and has no terminator, so readers must not treat it as a C string.
void set_inline_name(coff_internal_syment &sym, const char *name) {
  std::memset(&sym.name, 0, sizeof sym.name);
  std::strncpy(sym.name.inline_name, name, 8);
}

// Names up to 8 bytes stay in the entry, longer ones go to the table.
bool set_name(State &st, coff_internal_syment &sym, const char *name) {
  if (std::strlen(name) <= 8) {
    set_inline_name(sym, name);
    return true;
  }
  int64_t offset = add_string(&st, name, false);
  if (offset < 0) return false;
  // Clearing the whole name leaves zero in everything but the offset. Leading zero bytes are how
  // COFF tells a string table reference from an inline name.
  std::memset(&sym.name, 0, sizeof sym.name);
  sym.name.table.offset = static_cast<uint64_t>(offset);
  return true;
}

// The PE weak class counts as external only when the output is PE. The task-link pass uses this
// answer to pick which globals it turns into static symbols.
bool is_external_class(const xol *output, unsigned storage_class) {
  return storage_class == C_EXT || storage_class == C_WEAKEXT ||
         (coff_data(const_cast<xol *>(output))->pe && storage_class == C_NT_WEAK);
}

// The index counts auxiliary entries as well as symbols, since both take one slot of the same
// size. Passing entry_count gives the first byte behind the last entry, which is where the string
// table goes.
uint64_t symbol_position(xol *output, uint64_t index) {
  return coff_data(output)->symbol_file_offset + index * kSymbolSize;
}

// The section-definition aux entry of a global section symbol gets the
// output section's final figures.
void fill_section_aux(State &st, coff_link_hash_entry *h, coff_internal_auxent *aux) {
  xol_section *os = h->root.section != nullptr ? h->root.section->output_section : nullptr;
  if (os == nullptr) return;
  aux->section.length = os->size;
  // The two count fields below are 16 bits wide and keep the low half of a larger count. In a
  // final PE link a larger count is accepted without a message; otherwise it is reported, but the
  // link goes on.
  bool pe_final = coff_data(st.output)->pe && !st.info->relocatable;
  if (os->reloc_count > 0xffff && !pe_final)
    COFF_REPORT("%s: %s: reloc overflow: 0x%lx > 0xffff", st.output->filename, os->name,
                static_cast<unsigned long>(os->reloc_count));
  if (os->lineno_count > 0xffff && !pe_final)
    COFF_REPORT("%s: warning: %s: line number overflow: 0x%lx > 0xffff", st.output->filename,
                os->name, static_cast<unsigned long>(os->lineno_count));
  aux->section.reloc_count = static_cast<uint16_t>(os->reloc_count);
  aux->section.lineno_count = static_cast<uint16_t>(os->lineno_count);
  aux->section.checksum = 0;
  aux->section.associated_section = 0;
  aux->section.comdat_selection = 0;
}

// Relocation pieces: the offset of the record to fill in the output
// section's arrays, or null (with the error set and reported).
coff_link_section_info *section_info_of(State &st, xol_section *os) {
  // The array is indexed directly by target_index, so the number is checked against the array size
  // first. A null relocs pointer means the layout pass counted no relocations for this section. No
  // error is set here; both callers set one when they get null.
  if (!st.info->relocatable || st.section_info == nullptr || os->target_index < 0 ||
      static_cast<uint64_t>(os->target_index) >= st.section_info_count)
    return nullptr;
  coff_link_section_info *si = &st.section_info[os->target_index];
  return si->relocs != nullptr ? si : nullptr;
}

// Decides which local symbols of a non-COFF input reach the output. The modes that strip or
// discard everything are not tested here, because run_final_link skips these inputs altogether in
// those modes.
bool is_other_flavour_kept(State &st, xol *input, xol_symbol *sym) {
  xol_link_info *info = st.info;
  uint32_t f = sym->flags;
  if ((f & SYMF_LOCAL) == 0) return false;
  if (f & (SYMF_SECTION_SYM | SYMF_DEBUGGING_RELOC | SYMF_THREAD_LOCAL | SYMF_ELF_TYPE_8 |
           SYMF_ELF_TYPE_9 | SYMF_SYNTHETIC))
    return false;
  // File symbols pass even when they are marked as debugging, because they are needed for the file
  // chain; other debugging symbols are dropped.
  if ((f & SYMF_DEBUGGING) && (f & SYMF_FILE) == 0) return false;
  const char *name = sym->name != nullptr ? sym->name : "";
  // With partial stripping a symbol survives only if its name is in keep_hash, and a missing table
  // keeps nothing.
  if (info->strip == xol_strip_mode_some &&
      (info->keep_hash == nullptr ||
       xol_hash_lookup(info->keep_hash, name, false, false) == nullptr))
    return false;
  bool label = xol_is_local_label_name(input, name);
  if (info->discard == xol_discard_mode_labels && label) return false;
  // This mode drops local labels only in mergeable sections and only in a final link. A
  // relocatable link keeps them.
  if (info->discard == xol_discard_mode_merge_labels && !info->relocatable && label &&
      sym->section != nullptr && (sym->section->flags & SECF_MERGE))
    return false;
  return true;
}

// Points the last file symbol at INDEX, rewriting it where it stands.
bool chain_file_symbol(State &st, int64_t index) {
  // A file symbol's value is the index of the next file symbol, known only once that one turns up.
  // With file symbols at 0 and 12, entry 0 is written again with value 12. An index of -1 means no
  // file symbol has been written yet, and an unchanged value saves the write.
  if (st.last_file_index == -1 || st.last_file.value == static_cast<uint64_t>(index)) return true;
  st.last_file.value = static_cast<uint64_t>(index);
  unsigned char raw[kSymbolSize];
  backend(st.output)->swap_sym_out(st.output, &st.last_file, raw);
  return write_at(st.output, symbol_position(st.output, static_cast<uint64_t>(st.last_file_index)),
                  raw, kSymbolSize);
}

// The local symbols of an input of another flavour, written as alien
// symbols; file symbols chain like COFF ones.
bool write_other_flavour_locals(State &st, xol *input) {
  if (!xol_generic_link_read_symbols(input)) return false;
  coff_file_data *of = coff_data(st.output);
  coff_backend_record *be = backend(st.output);
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    xol_symbol *sym = input->symbols[i];
    if (sym == nullptr || !is_other_flavour_kept(st, input, sym)) continue;
    coff_internal_syment out{};
    const char *name = sym->name != nullptr ? sym->name : "";
    if (!set_name(st, out, name)) return false;
    bool file = (sym->flags & SYMF_FILE) != 0;
    if (file) {
      out.section_number = N_DEBUG;
      out.storage_class = C_FILE;
    } else {
      xol_section *s = sym->section;
      xol_section *os = s != nullptr ? s->output_section : nullptr;
      out.storage_class = C_STAT;
      // With no output section to be relative to, the symbol becomes absolute and keeps its value
      // unadjusted.
      if (s == nullptr || xol_is_abs_section(s) || os == nullptr) {
        out.section_number = N_ABS;
        out.value = sym->value;
      } else {
        out.section_number = static_cast<int16_t>(os->target_index);
        // PE symbol values are relative to the output section, while other COFF values are full
        // addresses and include its vma. For value 4, offset 0x20 and vma 0x1000, PE stores 0x24
        // and the others 0x1024.
        out.value = sym->value + s->output_offset + (of->pe ? 0 : os->vma);
      }
    }
    int64_t index = static_cast<int64_t>(of->entry_count);
    if (file) {
      // The previous file symbol must be chained before last_file and last_file_index are
      // replaced, since the rewrite uses both to rebuild that entry and find its place.
      if (!chain_file_symbol(st, index)) return false;
      st.last_file_index = index;
      st.last_file = out;
    }
    unsigned char raw[kSymbolSize];
    be->swap_sym_out(st.output, &out, raw);
    if (!write_at(st.output, symbol_position(st.output, of->entry_count), raw, kSymbolSize))
      return false;
    of->entry_count++;
  }
  return true;
}

// Runs after success and after failure at any step, so each pointer may still be null, which free
// accepts. The section_info array starts zeroed, so a half-built one can be walked too. The string
// table is not released here but by _xol_coff_final_link.
void free_state(State &st) {
  if (st.section_info != nullptr) {
    for (uint64_t i = 0; i < st.section_info_count; i++) {
      std::free(st.section_info[i].relocs);
      std::free(st.section_info[i].rel_hashes);
    }
    std::free(st.section_info);
    st.section_info = nullptr;
  }
  std::free(st.internal_syms);
  std::free(st.sec_ptrs);
  std::free(st.sym_indices);
  std::free(st.outsyms);
  std::free(st.linenos);
  std::free(st.contents);
  std::free(st.external_relocs);
  std::free(st.internal_relocs);
  st.internal_syms = nullptr;
  st.sec_ptrs = nullptr;
  st.sym_indices = nullptr;
  st.outsyms = st.linenos = st.contents = st.external_relocs = nullptr;
  st.internal_relocs = nullptr;
  // The merge table is held by value, so a flag rather than a null pointer tells whether it needs
  // freeing. The normal path frees it in step 9 and clears the flag.
  if (st.debug_merge_made) {
    xol_hash_table_free(&st.debug_merge);
    st.debug_merge_made = false;
  }
  delete st.line_room;
  st.line_room = nullptr;
}

template <typename T>
T *scratch(uint64_t count) {
  // A zero count still asks for one element, so that null means out of memory and nothing else.
  // The memory is zeroed and no constructor runs, so T must be a type for which all-zero bytes are
  // a valid start.
  void *p = std::calloc(count != 0 ? count : 1, sizeof(T));
  if (p == nullptr) xol_set_error(xol_error_no_memory);
  return static_cast<T *>(p);
}

// The scratch buffers are sized from an input section's figures: its
// contents, relocations and line numbers must be backed by its file.
bool tables_fit_file(xol_section *sec) {
  xol *in = sec->owner;
  const uint64_t size = file_size(in);
  // Both the product and the sum are checked for overflow before the end is compared. In a file of
  // 1000 bytes, 11 records of 10 bytes at position 900 would end at 1010 and are refused. With a
  // zero count the position is ignored, as it need not mean anything.
  auto fits = [size](int64_t pos, uint64_t count, uint64_t width) {
    uint64_t bytes, end;
    return count == 0 || (pos >= 0 && !mul_overflows(count, width, &bytes) &&
                          !add_overflows(static_cast<uint64_t>(pos), bytes, &end) && end <= size);
  };
  // Section contents are checked only when they are read from the file as they stand; in-memory or
  // compressed contents do not occupy sec->size bytes at that position.
  bool contents_in_file = (sec->flags & SECF_HAS_CONTENTS) != 0 &&
                          (sec->flags & SECF_IN_MEMORY) == 0 &&
                          sec->compress_status == compress_status_none;
  if (fits(sec->reloc_file_offset, sec->reloc_count, kRelocSize) &&
      fits(sec->lineno_file_offset, sec->lineno_count, kLinenoSize) &&
      (!contents_in_file || fits(sec->file_offset, sec->size, 1)))
    return true;
  COFF_REPORT("%B: section %A: its contents, relocations or line numbers pass the end of the file",
              in, sec);
  xol_set_error(xol_error_bad_value);
  return false;
}

// Steps 2-4: counts, relocation and line-number positions.
bool lay_out_tables(State &st) {
  xol *output = st.output;
  xol_link_info *info = st.info;
  coff_file_data *of = coff_data(output);
  coff_backend_record *be = backend(output);
  const bool pe = of->pe != 0;
  // The first pass over the output sections counts records and hands out relocation positions.
  // Line-number positions must wait for a second pass, because they start where the last section's
  // relocations end.
  uint64_t rel_pos = of->relocation_base;
  int max_target = 0;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    o->reloc_count = 0;
    o->lineno_count = 0;
    // The sums are kept in 64 bits so that the check after the loop can see a total too large for
    // the 32-bit section counts.
    uint64_t relocs = 0, lines = 0;
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      if (p->type == xol_link_order_type_indirect) {
        xol_section *sec = p->section;
        if (sec == nullptr) continue;
        sec->linker_mark = 1;
        bool coff = is_coff_input(sec->owner);
        if (info->relocatable && !coff) {
          COFF_REPORT("%B: relocatable link from %s to %s not supported", sec->owner,
                      sec->owner->target->name, output->target->name);
          xol_set_error(xol_error_invalid_operation);
          return false;
        }
        // The line numbers, relocations and scratch buffers are those of
        // COFF inputs; the generic link-order handler copies the others.
        if (!coff) continue;
        if (!tables_fit_file(sec)) return false;
        if (info->strip == xol_strip_mode_none || info->strip == xol_strip_mode_some)
          lines += sec->lineno_count;
        if (info->relocatable) relocs += sec->reloc_count;
        // The buffer must hold the larger of the two sizes, since either may be the number of
        // bytes a section needs while it is processed.
        if (sec->flags & SECF_HAS_CONTENTS)
          st.max_contents_size = std::max({st.max_contents_size, sec->size, sec->raw_size});
        st.max_lineno_count = std::max<uint64_t>(st.max_lineno_count, sec->lineno_count);
        st.max_reloc_count = std::max<uint64_t>(st.max_reloc_count, sec->reloc_count);
      } else if (p->type == xol_link_order_type_section_reloc ||
                 p->type == xol_link_order_type_symbol_reloc) {
        if (info->relocatable) relocs++;
      }
    }
    if (relocs > 0xffffffffu || lines > 0xffffffffu) {
      xol_set_error(xol_error_file_too_big);
      return false;
    }
    o->reloc_count = static_cast<unsigned>(relocs);
    o->lineno_count = static_cast<unsigned>(lines);
    if (o->reloc_count != 0) {
      o->flags |= SECF_RELOCS;
      o->reloc_file_offset = static_cast<int64_t>(rel_pos);
      // The extra slot is the PE overflow record. A section with 0xfffe relocations takes 0xfffe
      // records, but one with 0xffff takes 0x10000. The test must agree with the one in
      // write_relocations, or the records would run into the next section's.
      rel_pos += static_cast<uint64_t>(be->reloc_size) *
                 (o->reloc_count + (pe && o->reloc_count >= 0xffff ? 1 : 0));
    }
    max_target = std::max(max_target, o->target_index);
  }
  // Section names that do not fit in 8 bytes share the string table with the symbols.
  // run_final_link repeats this test later, so that the table is written even if the link produces
  // no symbols.
  if (be->long_section_names)
    for (xol_section *o = output->sections; o != nullptr; o = o->next)
      if (std::strlen(o->name) > 8 && add_string(&st, o->name, false) < 0) return false;

  // Step 3: the output relocations of a relocatable link.
  if (info->relocatable) {
    // One more than the highest section number, so that target_index can be used as the index
    // without adjustment.
    st.section_info_count = static_cast<uint64_t>(max_target) + 1;
    st.section_info = scratch<coff_link_section_info>(st.section_info_count);
    if (st.section_info == nullptr) return false;
    for (xol_section *o = output->sections; o != nullptr; o = o->next) {
      if (o->reloc_count == 0) continue;
      coff_link_section_info &si = st.section_info[o->target_index];
      if (o->target_index < 0 || si.relocs != nullptr) {
        // Two sections sharing a number (empty ones all take 1).
        COFF_REPORT("%B: section %A has relocations but no section number of its own", output, o);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      si.relocs = scratch<coff_internal_reloc>(o->reloc_count);
      si.rel_hashes = scratch<coff_link_hash_entry *>(o->reloc_count);
      if (si.relocs == nullptr || si.rel_hashes == nullptr) return false;
      // The planned count becomes the limit for the records added later, because o->reloc_count is
      // reset to zero below and then counts what has really been stored.
      si.capacity = o->reloc_count;
    }
  }
  // Step 4: line numbers after the relocations, then the symbols.
  uint64_t line_pos = rel_pos;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    if (o->lineno_count != 0) {
      o->lineno_file_offset = static_cast<int64_t>(line_pos);
      // The moving offset starts at the section's first line-number record, and line_room keeps
      // the planned count after lineno_count is cleared.
      o->moving_lineno_offset = static_cast<int64_t>(line_pos);
      (*st.line_room)[o] = o->lineno_count;
      line_pos += static_cast<uint64_t>(be->lineno_size) * o->lineno_count;
    } else {
      o->lineno_file_offset = 0;
    }
    // From here on the counts mean records produced so far, not records expected.
    // _xol_coff_reloc_link_order uses reloc_count as its next free slot, so leaving the planned
    // value here would make its capacity check fail at once.
    o->reloc_count = 0;
    o->lineno_count = 0;
  }
  // COFF headers hold the symbol table position in 32 bits, so a larger one cannot be expressed.
  if (line_pos > 0xffffffffu) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  of->symbol_file_offset = line_pos;
  return true;
}

// Step 5: the scratch buffers, sized from the largest input.
bool make_scratch(State &st) {
  uint64_t max_syms = 0;
  for (xol *in = st.info->inputs; in != nullptr; in = in->next_link_input) {
    uint64_t n = is_coff_input(in) ? coff_data(in)->entry_count : 2;
    max_syms = std::max(max_syms, n);
    // Cleared for each input so that process_link_orders can use the flag to tell whether that
    // input has been handled.
    in->output_started = 0;
  }
  st.max_sym_count = max_syms;
  st.internal_syms = scratch<coff_internal_syment>(max_syms);
  st.sec_ptrs = scratch<xol_section *>(max_syms);
  st.sym_indices = scratch<int64_t>(max_syms);
  st.outsyms = scratch<unsigned char>((max_syms + 1) * kSymbolSize);
  st.linenos = scratch<unsigned char>(st.max_lineno_count * kLinenoSize);
  st.contents = scratch<unsigned char>(st.max_contents_size);
  st.external_relocs = scratch<unsigned char>(st.max_reloc_count * kRelocSize);
  // A relocatable link has no use for this buffer and leaves it null, so the final test must not
  // take that null for a failed allocation.
  st.internal_relocs =
      st.info->relocatable ? nullptr : scratch<coff_internal_reloc>(st.max_reloc_count);
  return st.internal_syms && st.sec_ptrs && st.sym_indices && st.outsyms && st.linenos &&
         st.contents && st.external_relocs && (st.info->relocatable || st.internal_relocs);
}

// Step 6: every link order.
bool process_link_orders(State &st) {
  // A COFF input is linked as a whole when its first section comes up, not section by section. If
  // an input supplies both a code and a data section, the order for the first does all the work
  // and the order for the second finds the input begun and does nothing.
  for (xol_section *o = st.output->sections; o != nullptr; o = o->next) {
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      bool ok = true;
      if (p->type == xol_link_order_type_indirect && p->section != nullptr &&
          is_coff_input(p->section->owner)) {
        xol *in = p->section->owner;
        coff_backend_record *be = backend(in);
        // A backend may supply its own test for whether the input was handled; without one, the
        // output_started flag cleared in make_scratch decides.
        bool begun = be->link_output_has_begun != nullptr ? be->link_output_has_begun(in, &st)
                                                          : in->output_started;
        if (!begun) {
          ok = _xol_coff_link_input_xol(&st, in);
          in->output_started = 1;
        }
      } else if (p->type == xol_link_order_type_section_reloc ||
                 p->type == xol_link_order_type_symbol_reloc) {
        ok = _xol_coff_reloc_link_order(st.output, &st, o, p);
      } else if (p->type == xol_link_order_type_indirect || p->type == xol_link_order_type_data) {
        // Takes plain data orders and the sections of non-COFF inputs, which need none of the
        // scratch buffers.
        ok = _xol_default_link_order(st.output, st.info, o, p);
      } else {
        COFF_REPORT("%B: unknown link order in section %A", st.output, o);
        xol_set_error(xol_error_bad_value);
        ok = false;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// Step 11: the relocation records of a relocatable link.
bool write_relocations(State &st) {
  xol *output = st.output;
  coff_backend_record *be = backend(output);
  const bool pe = coff_data(output)->pe != 0;
  std::vector<unsigned char> buf;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    if (o->reloc_count == 0) continue;
    coff_link_section_info *si = section_info_of(st, o);
    // Having more records than the layout counted would mean reading past the arrays, so the link
    // fails instead.
    if (si == nullptr || o->reloc_count > si->capacity) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t count = o->reloc_count + (pe && o->reloc_count > 0xfffe ? 1 : 0);
    buf.assign(count * be->reloc_size, 0);
    unsigned char *out = buf.data();
    if (pe && o->reloc_count > 0xfffe) {
      coff_internal_reloc first{};
      // The count in the overflow record includes the record itself. For 0xffff relocations it
      // holds 0x10000, and 0x10000 records are written.
      first.virtual_address = static_cast<uint64_t>(o->reloc_count) + 1;
      be->swap_reloc_out(output, &first, out);
      out += be->reloc_size;
    }
    for (unsigned i = 0; i < o->reloc_count; i++) {
      coff_internal_reloc r = si->relocs[i];
      // A relocation against a global may be recorded before that global has an index. Its hash
      // entry is kept beside the record and the index is filled in here, which is why this step
      // must follow the writing of the globals. A null entry means the record already holds its
      // final index.
      if (coff_link_hash_entry *h = si->rel_hashes[i]; h != nullptr) {
        XOL_ASSERT(h->indx >= 0);
        r.symbol_index = h->indx >= 0 ? h->indx : 0;
      }
      be->swap_reloc_out(output, &r, out);
      out += be->reloc_size;
    }
    if (!write_at(output, static_cast<uint64_t>(o->reloc_file_offset), buf.data(), buf.size()))
      return false;
  }
  return true;
}

// Step 13: the string table behind the last entry.
bool write_string_table(State &st, bool long_names) {
  coff_file_data *of = coff_data(st.output);
  // Without symbols or long section names nothing can refer to the table, so it is left out and
  // strings_written stays as it was.
  if (of->entry_count == 0 && !long_names) return true;
  unsigned char length[4];
  uint64_t size = _xol_stringtab_size(st.strtab) + 4;
  if (size > 0xffffffffu) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  st.output->target->put32(size, length);
  // The strings are emitted at the current file position, so they must directly follow the write
  // of the length word. An empty table still has length 4.
  if (!write_at(st.output, symbol_position(st.output, of->entry_count), length, 4) ||
      !_xol_stringtab_emit(st.output, st.strtab))
    return false;
  of->strings_written = 1;
  return true;
}

bool run_final_link(State &st) {
  xol *output = st.output;
  xol_link_info *info = st.info;
  coff_file_data *of = coff_data(output);
  coff_backend_record *be = backend(output);
  // Step 1.
  of->link_info = info;
  st.strtab = _xol_stringtab_init();
  if (st.strtab == nullptr) return false;
  if (!xol_hash_table_init(&st.debug_merge, _xol_coff_debug_merge_hash_newfunc,
                           sizeof(coff_debug_merge_hash_entry)))
    return false;
  st.debug_merge_made = true;
  st.line_room = new std::unordered_map<xol_section *, uint64_t>();
  if (!output->output_started && !be->compute_section_file_positions(output)) return false;
  if (!lay_out_tables(st) || !make_scratch(st)) return false;
  // From here entry_count is the index of the next free symbol slot. Inputs, foreign locals and
  // globals each write at it and then advance it, so the order of the steps below is the order of
  // the symbol table.
  of->entry_count = 0;
  if (be->start_final_link != nullptr && !be->start_final_link(output, info)) return false;
  if (!process_link_orders(st)) return false;
  // Step 7.
  if (info->strip != xol_strip_mode_all && info->discard != xol_discard_mode_all)
    for (xol *in = info->inputs; in != nullptr; in = in->next_link_input)
      if (!is_coff_input(in) && in->format == xol_format_object &&
          !write_other_flavour_locals(st, in))
        return false;
  // Step 8.
  if (be->final_link_postscript != nullptr && !be->final_link_postscript(output, &st)) return false;
  // Step 9.
  if (st.debug_merge_made) {
    xol_hash_table_free(&st.debug_merge);
    st.debug_merge_made = false;
  }
  // Every local is written by now, so the last file symbol is pointed at the slot where the
  // globals begin.
  if (!chain_file_symbol(st, static_cast<int64_t>(of->entry_count))) return false;
  // Step 10.
  if (info->task_link) {
    // The task pass gives the defined globals it writes an index, and the general pass after it
    // skips entries that have one. Reversing the two would leave those symbols external. Failures
    // inside a traversal are passed back through st.failed.
    xol_link_hash_traverse(info->hash, _xol_coff_write_task_globals, &st);
    if (st.failed) return false;
  }
  xol_link_hash_traverse(info->hash, _xol_coff_write_global_sym, &st);
  if (st.failed) return false;
  // Steps 11-13.
  if (info->relocatable && !write_relocations(st)) return false;
  if (has_coff_table(info)) {
    auto *table = reinterpret_cast<coff_link_hash_table *>(info->hash);
    if (table->stab_info.stabstr != nullptr && !_xol_write_stab_strings(output, &table->stab_info))
      return false;
  }
  bool long_names = false;
  if (be->long_section_names)
    for (xol_section *o = output->sections; o != nullptr; o = o->next)
      if (std::strlen(o->name) > 8) long_names = true;
  return write_string_table(st, long_names);
}

}  // namespace

extern "C" {

bool _xol_coff_final_link(xol *output, xol_link_info *info) {
  if (!is_coff_file(output) || info == nullptr || info->hash == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!has_coff_table(info)) {
    COFF_REPORT("%B: the link hash table was not made for a COFF output", output);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  State st{};
  st.info = info;
  st.output = output;
  // The state starts zeroed, but 0 is a valid symbol index, so -1 has to mark that no file symbol
  // or ".bf" entry has been written yet.
  st.last_file_index = -1;
  st.last_bf_index = -1;
  bool ok = run_final_link(st);
  free_state(st);
  if (st.strtab != nullptr) _xol_stringtab_free(st.strtab);
  // Closing the output writes no symbols again: the final link wrote them.
  output->symbol_count = 0;
  return ok;
}

// Applies the relocations of one input section to contents. The syms and sections arrays are both
// indexed by the input's raw symbol index. For each record it works out the target address and an
// addend, lets the backend choose the howto and adjust the addend, and then patches the bytes. An
// index of -1 means no symbol, with a target of 0.
bool _xol_coff_generic_relocate_section(xol *output, xol_link_info *info, xol *input,
                                        xol_section *section, unsigned char *contents,
                                        coff_internal_reloc *relocs, coff_internal_syment *syms,
                                        xol_section **sections) {
  coff_file_data *cf = coff_data(input);
  coff_backend_record *be = backend(input);
  for (unsigned i = 0; i < section->reloc_count; i++) {
    coff_internal_reloc *rel = &relocs[i];
    int64_t symndx = rel->symbol_index;
    coff_link_hash_entry *h = nullptr;
    coff_internal_syment *sym = nullptr;
    xol_section *sec = nullptr;
    if (symndx != -1) {
      if (symndx < 0 || static_cast<uint64_t>(symndx) >= cf->entry_count ||
          (sec = sections[symndx]) == nullptr) {
        // (An index naming an aux entry or a merged debug member has no
        // section and no symbol either.)
        COFF_REPORT("%B: illegal symbol index %ld in relocs", input, static_cast<long>(symndx));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (cf->sym_hashes != nullptr)
        h = reinterpret_cast<coff_link_hash_entry *>(cf->sym_hashes[symndx]);
      sym = &syms[symndx];
    }
    // Cancels the symbol's own value, which is added again below as part of the target address.
    // With value 0x20 in a PE section placed at 0x1100, the target is 0x1120 and the addend -0x20,
    // so the field moves by 0x1100. The backend receives the addend's address and may change it.
    // Undefined and common symbols have section number 0 and start from 0.
    xol_vma addend = sym != nullptr && sym->section_number != 0 ? -sym->value : 0;
    const xol_reloc_howto *howto =
        be->rtype_to_howto(input, section, rel, h != nullptr ? &h->root : nullptr, sym, &addend);
    if (howto == nullptr) {
      COFF_REPORT("%B: unsupported relocation type 0x%x in section %A", input,
                  static_cast<unsigned>(rel->type), section);
      return false;
    }
    // For this kind of howto the symbol value is put back into the addend, undoing the subtraction
    // above. In a relocatable link the field is left as it is.
    if (howto->pc_relative && howto->pcrel_offset) {
      if (info->relocatable) continue;
      if (sym != nullptr && sym->section_number != 0) addend += sym->value;
    }
    xol_vma value = 0;
    if (h == nullptr) {
      if (symndx != -1 && sec->output_section != nullptr) {
        value = sec->output_section->vma + sec->output_offset + sym->value;
        // Outside PE an input symbol's value already includes its section's vma, which must come
        // off before the output address is used.
        if (!cf->pe) value -= sec->vma;
      }
    } else if (defined(&h->root)) {
      value = entry_address(&h->root);
    } else if (h->root.type == xol_link_hash_type_undefweak) {
      if (h->symbol_class == C_NT_WEAK && h->numaux == 1 && h->aux != nullptr &&
          is_coff_file(h->aux_owner)) {
        // The weak external's default: a symbol entry of the input the
        // aux entry came from, when that one is defined.
        coff_file_data *owner = coff_data(h->aux_owner);
        uint64_t tag = h->aux[0].sym.tag_index;
        xol_link_hash_entry *h2 = nullptr;
        if (tag > 0 && tag < owner->entry_count && owner->sym_hashes != nullptr)
          h2 = owner->sym_hashes[tag];
        // Indirect and warning entries only forward to another entry, so the links are followed to
        // the real one. If that is not defined, the value stays 0, as for a plain undefined weak
        // symbol.
        while (h2 != nullptr &&
               (h2->type == xol_link_hash_type_indirect || h2->type == xol_link_hash_type_warning))
          h2 = h2->link;
        if (h2 != nullptr && defined(h2)) value = entry_address(h2);
      }
    } else if (!info->relocatable) {
      // The callback decides what an undefined symbol means: false stops the link, true carries on
      // with a target of 0. A relocatable link does not ask, since the symbol may be defined
      // later.
      if (!info->callbacks->undefined_symbol(info, h->root.root.string, input, section,
                                             rel->virtual_address - section->vma, true))
        return false;
    }
    if (info->base_file != nullptr && sym != nullptr && is_coff_file(output) &&
        pe_data(output)->in_reloc_p != nullptr && pe_data(output)->in_reloc_p(output, howto)) {
      // Records where each relocation accepted by in_reloc_p lands in the output, less the image
      // base for PE. The address is written as a raw 8-byte value in host byte order.
      uint64_t address = rel->virtual_address - section->vma + section->output_offset +
                         (section->output_section != nullptr ? section->output_section->vma : 0);
      if (coff_data(output)->pe) address -= pe_data(output)->optional_header.ImageBase;
      if (std::fwrite(&address, 1, sizeof address, info->base_file) != sizeof address) {
        xol_set_error(xol_error_system_call);
        return false;
      }
    }
    // A relocation's address includes the input section's vma, while contents starts at the
    // section's first byte, hence the subtraction.
    xol_reloc_status status = _xol_final_link_relocate(
        howto, input, section, contents, rel->virtual_address - section->vma, value, addend);
    switch (status) {
      case xol_reloc_status_ok: break;
      case xol_reloc_status_out_of_range:
        COFF_REPORT("%B: bad reloc address 0x%lx in section `%A'", input,
                    static_cast<unsigned long>(rel->virtual_address), section);
        xol_set_error(xol_error_bad_value);
        return false;
      // An overflow is not fatal in itself: the callback is told and the link goes on if it
      // returns true. For a global the hash entry is passed and the name stays null; for a local
      // the name is read from its symbol entry.
      case xol_reloc_status_overflow: {
        const char *name = nullptr;
        char buf[9];
        if (symndx == -1)
          name = "*ABS*";
        else if (h == nullptr &&
                 (name = _xol_coff_internal_syment_name(input, sym, buf)) == nullptr)
          return false;
        if (!info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, name,
                                             howto->name, 0, input, section,
                                             rel->virtual_address - section->vma))
          return false;
        break;
      }
      default:
        COFF_REPORT("%B: relocation at 0x%lx in section `%A' could not be applied", input,
                    static_cast<unsigned long>(rel->virtual_address), section);
        xol_set_error(xol_error_bad_value);
        return false;
    }
  }
  return true;
}

// Writes one hash table entry as a symbol and stores its index in indx. The traversal passes no
// result back, so failures set st.failed as well as returning false. Entries that are merely
// skipped return true to keep the traversal going.
bool _xol_coff_write_global_sym(xol_link_hash_entry *entry, void *data) {
  State &st = *static_cast<State *>(data);
  xol *output = st.output;
  xol_link_info *info = st.info;
  coff_file_data *of = coff_data(output);
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  if (h->root.type == xol_link_hash_type_warning) {
    h = reinterpret_cast<coff_link_hash_entry *>(h->root.link);
    if (h == nullptr || h->root.type == xol_link_hash_type_new) return true;
  }
  // A non-negative indx means the symbol is already in the output, for instance from the task
  // pass.
  if (h->indx >= 0) return true;
  // The value -2 marks a symbol that an output relocation refers to. It has to be written whatever
  // the strip mode, or the relocation would have no index to name.
  if (h->indx != -2 &&
      (info->strip == xol_strip_mode_all ||
       (info->strip == xol_strip_mode_some &&
        (info->keep_hash == nullptr ||
         xol_hash_lookup(info->keep_hash, h->root.root.string, false, false) == nullptr))))
    return true;
  coff_internal_syment isym{};
  switch (h->root.type) {
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak:
      isym.section_number = N_UNDEF;
      isym.value = 0;
      break;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak: {
      xol_section *os = h->root.section != nullptr ? h->root.section->output_section : nullptr;
      if (os == nullptr || xol_is_abs_section(os))
        isym.section_number = N_ABS;
      else
        isym.section_number = static_cast<int16_t>(os->target_index);
      isym.value =
          h->root.value + (h->root.section != nullptr ? h->root.section->output_offset : 0);
      if (!of->pe && os != nullptr) isym.value += os->vma;
      break;
    }
    case xol_link_hash_type_common:
      isym.section_number = N_UNDEF;
      // COFF has no section for a common symbol: it is written as undefined with its size as the
      // value. A nonzero value tells it from a true undefined symbol, which gets 0 above.
      isym.value = h->root.size;
      break;
    case xol_link_hash_type_indirect: return true;
    default:
      // A name looked up with create but never defined or referenced.
      COFF_REPORT("%B: symbol `%s' is neither defined nor referenced", output, h->root.root.string);
      xol_set_error(xol_error_bad_value);
      st.failed = true;
      return false;
  }
  if (!set_name(st, isym, h->root.root.string)) {
    st.failed = true;
    return false;
  }
  isym.storage_class = h->symbol_class != C_NULL ? h->symbol_class : C_EXT;
  isym.type = h->type;
  if (st.global_to_static) {
    // In the task pass a symbol that is not external is left alone with indx unchanged, so the
    // general pass that follows can still write it under its own class.
    if (!is_external_class(output, isym.storage_class)) return true;
    isym.storage_class = C_STAT;
  }
  // A finished executable needs no weak marking, so weak symbols become ordinary externals. Shared
  // and relocatable outputs keep the weak class for later links or loading.
  if (!info->shared && !info->relocatable &&
      (isym.storage_class == C_WEAKEXT || (of->pe && isym.storage_class == C_NT_WEAK)))
    isym.storage_class = C_EXT;
  isym.aux_count = h->numaux;
  coff_backend_record *be = backend(output);
  // The symbol and its auxiliary entries must be adjacent in the table, so they are built in one
  // buffer and written together. Auxiliary entries without stored data start as zeros.
  std::vector<unsigned char> raw((1 + isym.aux_count) * kSymbolSize, 0);
  be->swap_sym_out(output, &isym, raw.data());
  for (unsigned i = 0; i < isym.aux_count; i++) {
    coff_internal_auxent aux{};
    if (h->aux != nullptr) aux = h->aux[i];
    // A static or hidden symbol of type 0 with an auxiliary entry is a section symbol, whose first
    // entry describes the section. The figures are also stored back in the hash entry.
    if (i == 0 && (isym.storage_class == C_STAT || isym.storage_class == C_HIDDEN) &&
        isym.type == 0 && defined(&h->root)) {
      fill_section_aux(st, h, &aux);
      if (h->aux != nullptr) h->aux[0] = aux;
    }
    be->swap_aux_out(output, &aux, isym.type, isym.storage_class, static_cast<int>(i),
                     isym.aux_count, raw.data() + (1 + i) * kSymbolSize);
  }
  if (!write_at(output, symbol_position(output, of->entry_count), raw.data(), raw.size())) {
    st.failed = true;
    return false;
  }
  // The index is set only after the write has succeeded. Auxiliary entries use up slots too: a
  // symbol at index 40 with one of them leaves 42 as the next free slot.
  h->indx = static_cast<int64_t>(of->entry_count);
  of->entry_count += 1 + isym.aux_count;
  return true;
}

// Writes defined globals as static symbols by calling the general writer with global_to_static
// set. The flag is on only for that one call, so the general pass that runs afterwards is not
// affected.
bool _xol_coff_write_task_globals(xol_link_hash_entry *entry, void *data) {
  State &st = *static_cast<State *>(data);
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  if (h->root.type == xol_link_hash_type_warning) {
    h = reinterpret_cast<coff_link_hash_entry *>(h->root.link);
    if (h == nullptr) return true;
  }
  if (h->indx >= 0 || !defined(&h->root)) return true;
  st.global_to_static = true;
  bool ok = _xol_coff_write_global_sym(&h->root, data);
  st.global_to_static = false;
  return ok;
}

bool _xol_coff_reloc_link_order(xol *output, coff_final_link_info *flinfo,
                                xol_section *output_section, xol_link_order *link_order) {
  State &st = *flinfo;
  xol_link_order_reloc *r = link_order->reloc;
  if (link_order->type == xol_link_order_type_section_reloc) {
    COFF_REPORT("%B: relocation pieces against a section are not supported in COFF output", output);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  coff_link_section_info *si = section_info_of(st, output_section);
  // The current count is the slot about to be filled, so it must be below the capacity set by the
  // layout pass.
  if (si == nullptr || output_section->reloc_count >= si->capacity) {
    COFF_REPORT("%B: relocation pieces in section %A are supported only in a relocatable link",
                output, output_section);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (r == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  const xol_reloc_howto *howto = xol_reloc_type_lookup(output, r->reloc);
  if (howto == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // A COFF relocation record has no addend field, so a nonzero addend is stored in the section
  // contents at the place being relocated. The buffer starts as zeros and is as wide as the
  // howto's field, so it ends up holding the addend alone. A zero addend writes nothing.
  if (r->addend != 0) {
    unsigned size = xol_get_reloc_size(howto);
    std::vector<uint8_t> buf(size != 0 ? size : 1, 0);
    xol_reloc_status status =
        _xol_relocate_contents(howto, output, static_cast<xol_vma>(r->addend), buf.data());
    if (status == xol_reloc_status_overflow &&
        !st.info->callbacks->reloc_overflow(st.info, nullptr, r->name, howto->name,
                                            static_cast<xol_vma>(r->addend), nullptr, nullptr, 0))
      return false;
    if (!xol_set_section_contents(output, output_section, buf.data(),
                                  static_cast<int64_t>(link_order->offset), size))
      return false;
  }
  coff_internal_reloc *irel = &si->relocs[output_section->reloc_count];
  coff_link_hash_entry **slot = &si->rel_hashes[output_section->reloc_count];
  *irel = coff_internal_reloc{};
  *slot = nullptr;
  irel->virtual_address = output_section->vma + link_order->offset;
  auto *h = reinterpret_cast<coff_link_hash_entry *>(
      xol_wrapped_link_hash_lookup(output, st.info, r->name, false, false, true));
  if (h != nullptr) {
    if (h->indx >= 0) {
      irel->symbol_index = h->indx;
    } else {
      // The symbol has no index yet. Marking it -2 makes the global pass write it even when
      // stripping, and the saved entry lets write_relocations fetch the index afterwards.
      h->indx = -2;
      *slot = h;
    }
  } else if (!st.info->callbacks->unattached_reloc(st.info, r->name, nullptr, nullptr, 0)) {
    return false;
  }
  irel->type = static_cast<uint16_t>(howto->type);
  // Counted last, so that a piece that failed on the way is never taken for a finished record.
  output_section->reloc_count++;
  return true;
}

}  // extern "C"
