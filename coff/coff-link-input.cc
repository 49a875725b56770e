// The COFF final link of one input: its linker directives, the symbols it
// gives the output (in input order, with debug type descriptions that an
// earlier input already wrote merged away and the indexes inside aux
// entries renumbered), its line numbers, and the contents of its sections
// with relocations applied.
//
// Every index an input holds (relocation symbol indexes, aux tag and end
// indexes, line-number symbol indexes) is checked against the input's
// entry count before it selects anything.  The output index of each input
// entry (-1: not written) lives in the link state's sym_indices, so later
// steps renumber without looking again.  File symbols point at the next
// file symbol, and ".bf" entries at the next ".bf": the previous one of
// each chain is rewritten in place, in the output file when an earlier
// input wrote it.
//
// ".drectve" holds the compiler's directives to the linker as text:
// "-attr NAME LETTERS" (W, R, S, X) gives an input section code or
// read-only flags, "-heap R[,C]" and "-stack R[,C]" set the image's heap
// and stack sizes, "-aligncomm:" is stepped over.
#include "coff/coff-final-link.h"

#include <cstdlib>
#include <vector>

using namespace xol_coff;

namespace {

using State = coff_final_link_info;

// These classes open a structure, union or enumeration description. Such a symbol with exactly one
// aux entry is a candidate for merge_debug_type, and its end index is renumbered by
// fix_aux_entries.
bool is_tag_class(unsigned c) { return c == C_STRTAG || c == C_UNTAG || c == C_ENTAG; }

// --- directives ---

// The next blank-delimited word of [P, END): *WORD points at it (the text
// ends at END, a NUL); the position after it.
char *next_word(char *p, char *end, char **word) {
  while (p < end && *p == ' ') p++;
  *word = p;
  while (p < end && *p != 0 && *p != ' ') p++;
  // The blank becomes a NUL, so the word can be used as a C string in place. A word that reaches
  // END is already closed by the NUL stored there, and the position returned does not go past END.
  if (p < end) *p++ = 0;
  return p;
}

// "-heap"/"-stack": a reserve and an optional commit, each a 32-bit
// value.  The value is unsigned: PE32+ holds these sizes in 64-bit fields,
// and a reserve of 2 GiB or more must not be sign-extended into them.
uint32_t size_value(char *p, char **after) {
  // Base 0 lets the text choose its radix: "0x100000" and "1048576" give the same value. Only the
  // low 32 bits are kept. *AFTER is left at the first character that is not part of the number.
  return static_cast<uint32_t>(std::strtoul(p, after, 0));
}

// P stands just behind the option word. For "-heap 0x200000,0x1000" the reserve becomes 2097152
// and the commit 4096. Without a comma right after the first number the commit field keeps its
// value. The result is where the scan of the directives resumes.
char *size_directive(char *p, char *end, pe_optional_header &h, bool heap) {
  char *after = p;
  uint32_t value = size_value(p, &after);
  if (after > end) after = end;
  (heap ? h.SizeOfHeapReserve : h.SizeOfStackReserve) = value;
  if (after < end && *after == ',') {
    value = size_value(after + 1, &after);
    if (after > end) after = end;
    (heap ? h.SizeOfHeapCommit : h.SizeOfStackCommit) = value;
  }
  return after;
}

// The length is tested first, so the comparison does not read past END. This is a prefix test:
// whatever follows WORD is not looked at.
bool starts(const char *p, const char *end, const char *word) {
  size_t n = std::strlen(word);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// The sizes go into the optional header of the output, which all inputs share, so a later "-heap"
// or "-stack" replaces the value of an earlier one, whether from this input or a previous one. The
// attributes go to a section of this input. An input without directives succeeds at once.
bool process_directives(State &st, xol *input) {
  xol_section *sec = xol_get_section_by_name(input, ".drectve");
  if (sec == nullptr || sec->size == 0) return true;
  // The text is copied with a NUL behind it, so no scan passes its end.
  std::vector<char> text(sec->size + 1, 0);
  if (!xol_get_section_contents(input, sec, text.data(), 0, sec->size)) return false;
  char *p = text.data();
  char *end = text.data() + sec->size;
  pe_optional_header &h = pe_data(st.output)->optional_header;
  while (p < end) {
    if (*p != '-') {
      p++;
    } else if (starts(p, end, "-attr")) {
      char *name, *letters;
      p = next_word(p + 5, end, &name);
      p = next_word(p, end, &letters);
      // With "-attr .text XR" the name is ".text" and the letters are "XR": X adds SECF_CODE, and
      // the missing W adds SECF_READONLY. Reading stops at the first character that is none of the
      // four letters. R and S are accepted but change no flag themselves.
      bool write = false, exec = false;
      for (char *l = letters; *l == 'W' || *l == 'R' || *l == 'S' || *l == 'X'; l++) {
        if (*l == 'W') write = true;
        if (*l == 'X') exec = true;
      }
      if (xol_section *target = xol_get_section_by_name(input, name); target != nullptr) {
        if (exec) target->flags |= SECF_CODE;
        if (!write) target->flags |= SECF_READONLY;
      }
    } else if (starts(p, end, "-heap")) {
      p = size_directive(p + 5, end, h, true);
    } else if (starts(p, end, "-stack")) {
      p = size_directive(p + 6, end, h, false);
    } else if (starts(p, end, "-aligncomm:")) {
      p += 11;
    } else {
      // An unknown directive is passed by stepping over its dash; the branch for other characters
      // then eats the rest up to the next dash.
      p++;
    }
  }
  return true;
}

// --- symbols ---

struct Input {
  State &st;
  xol *input;
  coff_file_data *cf;
  coff_backend_record *be;
  uint64_t count;         // entries of the input
  uint64_t syment_base;   // the first output index of this input
  // Moves in step with outsym: output_index - syment_base is the number of entry slots, aux
  // entries included, already taken in the outsyms buffer. chain_file, chain_bf and
  // copy_line_numbers turn an output index into a buffer position on that basis.
  int64_t output_index;   // the next output index
  unsigned char *outsym;  // where the next output entry goes
  bool marking;           // relocatable link that strips or discards
  bool copy;              // names are copied into the string table
  const unsigned char *entry(uint64_t i) const { return cf->external_entries + i * kSymbolSize; }
  // Null when no hash entries were kept for this input or the symbol did not resolve to one, as
  // with local symbols. Like entry(), it does not check the index, so callers pass one below
  // count.
  xol_link_hash_entry *hash(uint64_t i) const {
    return cf->sym_hashes != nullptr ? cf->sym_hashes[i] : nullptr;
  }
};

// The input's relocations of section A, into BUFFER.
coff_internal_reloc *read_relocs(Input &in, xol_section *a, coff_internal_reloc *buffer) {
  return _xol_coff_read_internal_relocs(in.input, a, false, in.st.external_relocs, true, buffer);
}

// Step 2: the symbols the kept sections' relocations name are needed.
bool mark_relocs(Input &in) {
  std::vector<coff_internal_reloc> relocs;
  for (xol_section *a = in.input->sections; a != nullptr; a = a->next) {
    if ((a->flags & SECF_RELOCS) == 0 || a->reloc_count == 0 || !a->linker_mark ||
        a->output_section == nullptr || xol_is_abs_section(a->output_section))
      continue;
    relocs.assign(a->reloc_count, coff_internal_reloc{});
    if (read_relocs(in, a, relocs.data()) == nullptr) return false;
    // link_input has set each slot to 0, so -1 here means "named by a relocation". write_symbols
    // turns that into its needed flag before it reuses the slot for the output index. Indexes
    // outside the table are passed over here; adjust_output_relocs rejects them, apart from -1,
    // which stands for no symbol.
    for (const coff_internal_reloc &r : relocs)
      if (r.symbol_index >= 0 && static_cast<uint64_t>(r.symbol_index) < in.count)
        in.st.sym_indices[r.symbol_index] = -1;
  }
  return true;
}

// With an absolute section number these classes describe variables, registers, arguments and
// members for a debugger, so stripping debug symbols drops them. An absolute symbol of another
// class is kept by that test.
bool is_debug_class_in_abs(unsigned c) {
  switch (c) {
    case C_AUTO:
    case C_REG:
    case C_MOS:
    case C_MOE:
    case C_MOU:
    case C_ARG:
    case C_REGPARM:
    case C_FIELD:
    case C_EOS: return true;
    default: return false;
  }
}

// (External definitions and undefined labels, classes the PE back ends
// otherwise never name.)
constexpr unsigned C_EXTDEF = 5, C_ULABEL = 7;

// Whether the values of class C move with their section: plain symbols
// and labels, and every class from 19 up but .eos and .file; members,
// arguments, registers, tags and the like keep theirs.
bool value_moves(unsigned c) {
  if (c == C_NULL || c == C_EXT || c == C_STAT || c == C_EXTDEF || c == C_LABEL || c == C_ULABEL)
    return true;
  // The value of a file symbol is the index of the next file symbol, set by chain_file; adding a
  // section offset to it would break the chain.
  return c >= C_AUTOARG && c != C_EOS && c != C_FILE;
}

// Debug type merging: the tag at INDEX (with its one aux entry) and its
// members.  *SKIP_TO is set when an earlier input wrote the same type.
bool merge_debug_type(Input &in, uint64_t index, const coff_internal_syment &isym, const char *name,
                      int64_t *merged_index, uint64_t *skip_to) {
  State &st = in.st;
  *merged_index = -1;
  // On targets that put a character before each symbol name, the test below also looks behind that
  // character.
  char lead = in.input->target->symbol_leading_char;
  if (*name == '~' || *name == '.' || *name == '$' ||
      (lead != 0 && *name == lead && (name[1] == '~' || name[1] == '.' || name[1] == '$')))
    name = "";
  // The entry holds a list of the types seen so far under this name, since different inputs may
  // use one name for different types. The entry is created when missing, so null means that memory
  // ran out.
  auto *mh = reinterpret_cast<coff_debug_merge_hash_entry *>(
      xol_hash_lookup(&st.debug_merge, name, true, true));
  if (mh == nullptr) return false;
  coff_internal_auxent aux;
  in.be->swap_aux_in(in.input, in.entry(index + 1), isym.type, isym.storage_class, 0,
                     isym.aux_count, &aux);
  // The members run up to the end index, which must lie past the tag and
  // inside the table.
  uint64_t end = std::min<uint64_t>(aux.sym.end_index, in.count);
  if (end <= index) return true;
  auto *mt = static_cast<coff_debug_merge_type *>(
      xol_hash_allocate(&st.debug_merge, sizeof(coff_debug_merge_type)));
  if (mt == nullptr) return false;
  mt->type_class = isym.storage_class;
  mt->input = in.input;
  mt->elements = nullptr;
  coff_debug_merge_element **epp = &mt->elements;
  // Entry INDEX is the tag and INDEX + 1 its aux entry; the caller has made sure that there is
  // exactly one.
  uint64_t j = index + 2;
  while (j < end) {
    // The members are decoded into internal_syms and not into a local. When the type is merged,
    // write_symbols jumps over them, yet fix_aux_entries still walks them and needs their aux
    // counts to step correctly.
    coff_internal_syment *islp = &st.internal_syms[j];
    in.be->swap_sym_in(in.input, in.entry(j), islp);
    if (!aux_in_table(j, islp->aux_count, in.count)) {
      COFF_REPORT("%B: symbol %lu: its %u auxiliary entries pass the end of the symbol table",
                  in.input, static_cast<unsigned long>(j), static_cast<unsigned>(islp->aux_count));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    char buf[9];
    const char *element_name = _xol_coff_internal_syment_name(in.input, islp, buf);
    if (element_name == nullptr) return false;
    auto *e = static_cast<coff_debug_merge_element *>(
        xol_hash_allocate(&st.debug_merge, sizeof(coff_debug_merge_element)));
    size_t len = std::strlen(element_name) + 1;
    auto *copy =
        static_cast<char *>(xol_hash_allocate(&st.debug_merge, static_cast<unsigned>(len)));
    if (e == nullptr || copy == nullptr) return false;
    std::memcpy(copy, element_name, len);
    e->next = nullptr;
    e->name = copy;
    e->type = islp->type;
    e->tagndx = 0;
    if (islp->aux_count >= 1 && islp->type != 0 && islp->storage_class != C_EOS) {
      coff_internal_auxent eaux;
      in.be->swap_aux_in(in.input, in.entry(j + 1), islp->type, islp->storage_class, 0,
                         islp->aux_count, &eaux);
      // Tags are compared by output index, because input indexes of two files have nothing in
      // common. Only a tag before this one has its final index by now; a later tag, or one that
      // was not written, counts as 0.
      uint64_t tag = eaux.sym.tag_index;
      if (tag > 0 && tag < index) e->tagndx = std::max<int64_t>(st.sym_indices[tag], 0);
    }
    *epp = e;
    epp = &e->next;
    // This is final only for a merged type. Otherwise write_symbols reaches the members afterwards
    // and sets their sections again.
    for (unsigned k = 1; k <= islp->aux_count; k++) st.sec_ptrs[j + k] = nullptr;
    st.sec_ptrs[j] = nullptr;
    j += 1 + islp->aux_count;
  }
  // A tag without members is written as it stands.
  if (mt->elements == nullptr) return true;
  coff_debug_merge_type *mtl = mh->types;
  // Two types are equal when the class matches and the members agree in order by name, type and
  // tag. Both pointers being null after the walk means equal length as well; if one list is
  // shorter, the other pointer is still set and the search goes on.
  for (; mtl != nullptr; mtl = mtl->next) {
    if (mtl->type_class != mt->type_class) continue;
    coff_debug_merge_element *me = mt->elements, *mel = mtl->elements;
    for (; me != nullptr && mel != nullptr; me = me->next, mel = mel->next)
      if (std::strcmp(me->name, mel->name) != 0 || me->type != mel->type ||
          me->tagndx != mel->tagndx)
        break;
    if (me == nullptr && mel == nullptr) break;
  }
  // A match at or above syment_base was written by this same input and is not merged with. The new
  // description goes to the head of the list. Its index is already right, because write_symbols
  // writes the tag at output_index next, with nothing written in between.
  if (mtl == nullptr || static_cast<uint64_t>(mtl->indx) >= in.syment_base) {
    mt->indx = in.output_index;
    mt->next = mh->types;
    mh->types = mt;
    return true;
  }
  *merged_index = mtl->indx;
  *skip_to = j;
  // For a tag at 10 with its aux entry at 11 and members from 12 to 15, *SKIP_TO is 16.
  // write_symbols then advances by 6 entries and writes none of them.
  return true;
}

// Rewrites the previous file symbol to point at the one being written.
bool chain_file(Input &in) {
  State &st = in.st;
  if (st.last_file_index != -1 && st.last_file.value != static_cast<uint64_t>(in.output_index)) {
    st.last_file.value = static_cast<uint64_t>(in.output_index);
    // Entries from syment_base up are still in the outsyms buffer, and earlier ones have gone to
    // the file. With syment_base 100, a previous file symbol at 104 is patched in buffer slot 4,
    // while one at 40 is rewritten on disk.
    if (static_cast<uint64_t>(st.last_file_index) >= in.syment_base) {
      in.be->swap_sym_out(st.output, &st.last_file,
                          st.outsyms + (st.last_file_index - in.syment_base) * kSymbolSize);
    } else {
      unsigned char raw[kSymbolSize];
      in.be->swap_sym_out(st.output, &st.last_file, raw);
      if (!write_at(st.output,
                    coff_data(st.output)->symbol_file_offset + st.last_file_index * kSymbolSize,
                    raw, kSymbolSize))
        return false;
    }
  }
  return true;
}

// Step 3: which symbols are written, with their output values.
bool write_symbols(Input &in) {
  State &st = in.st;
  xol_link_info *info = st.info;
  for (uint64_t i = 0; i < in.count;) {
    coff_internal_syment *isymp = &st.internal_syms[i];
    in.be->swap_sym_in(in.input, in.entry(i), isymp);
    if (!aux_in_table(i, isymp->aux_count, in.count)) {
      COFF_REPORT("%B: symbol %lu: its %u auxiliary entries pass the end of the symbol table",
                  in.input, static_cast<unsigned long>(i), static_cast<unsigned>(isymp->aux_count));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // isym is turned into the output form below. The entry in internal_syms keeps the input's
    // section number, value and name, which the aux, line number and relocation steps still read.
    coff_internal_syment isym = *isymp;
    coff_symbol_class classification = in.be->classify_symbol(in.input, &isym);
    xol_section *sec;
    switch (classification) {
      case coff_symbol_class_common: sec = xol_com_section_ptr; break;
      case coff_symbol_class_undefined: sec = xol_und_section_ptr; break;
      default: sec = coff_section_from_xol_index(in.input, isym.section_number); break;
    }
    st.sec_ptrs[i] = sec;
    // The mark of mark_relocs must be read before the next line overwrites the slot. A needed
    // symbol escapes the strip and discard tests below, so that the relocation written for it has
    // a symbol to name.
    bool needed = in.marking && st.sym_indices[i] != 0;
    st.sym_indices[i] = -1;
    uint64_t add = 1 + isym.aux_count;
    bool skip = info->strip == xol_strip_mode_all && !needed;
    bool global = false;
    if (!skip) {
      // Of the globals, only functions can be written in this pass, next to the local debug
      // entries that belong to them. The others are skipped, and relocations against them go
      // through the hash entry in adjust_output_relocs.
      switch (classification) {
        case coff_symbol_class_global:
        case coff_symbol_class_common:
        case coff_symbol_class_pe_section:
          global = true;
          if (!is_function_type(isym.type)) skip = true;
          break;
        case coff_symbol_class_undefined:
          global = true;
          skip = true;
          break;
        case coff_symbol_class_local:
          if (info->discard == xol_discard_mode_all && !needed) skip = true;
          break;
      }
    }
    // A global function of a discarded duplicate (a COMDAT copy) is not
    // the definition its entry stands for: the kept one is written.
    if (!skip && global &&
        (sec->output_section == nullptr || xol_is_abs_section(sec->output_section)))
      skip = true;
    // A static symbol of type 0 with aux entries describes a section. It is dropped when that
    // section has no place in the output, unless a relocation names it.
    if (!skip && !needed && isym.storage_class == C_STAT && isym.type == 0 && isym.aux_count > 0 &&
        (sec->output_section == nullptr || xol_is_abs_section(sec->output_section) ||
         (sec->output_section->owner == st.output &&
          section_removed(st.output, sec->output_section))))
      skip = true;
    if (!skip && info->strip == xol_strip_mode_debugger && !needed &&
        (isym.section_number == N_DEBUG ||
         (isym.section_number == N_ABS && is_debug_class_in_abs(isym.storage_class))))
      skip = true;
    char buf[9];
    const char *name = nullptr;
    // The name is looked up at most once, and only if some test needs it. The first lookup has to
    // come before the name offset in isym is replaced by one into the output's string table.
    auto symbol_name = [&]() -> const char * {
      if (name == nullptr) name = _xol_coff_internal_syment_name(in.input, &isym, buf);
      return name;
    };
    if (!skip && (info->strip == xol_strip_mode_some || info->discard == xol_discard_mode_labels)) {
      if (symbol_name() == nullptr) return false;
      // When stripping selectively, a name must be in keep_hash to stay, and without that table
      // nothing stays. When discarding labels, only local symbols with a local label name go. A
      // needed symbol is exempt from both.
      if (!needed && ((info->strip == xol_strip_mode_some &&
                       (info->keep_hash == nullptr ||
                        xol_hash_lookup(info->keep_hash, name, false, false) == nullptr)) ||
                      (!global && info->discard == xol_discard_mode_labels &&
                       xol_is_local_label_name(in.input, name))))
        skip = true;
    }
    if (!skip && !info->traditional_format && is_tag_class(isym.storage_class) &&
        isym.aux_count == 1) {
      if (symbol_name() == nullptr) return false;
      int64_t merged;
      uint64_t skip_to = i + add;
      if (!merge_debug_type(in, i, isym, name, &merged, &skip_to)) return false;
      // The tag takes the index of the copy already written, so later references to it from this
      // input lead there. Its members are stepped over together with it.
      if (merged >= 0) {
        st.sym_indices[i] = merged;
        skip = true;
        add = skip_to - i;
      }
    }
    if (!skip) {
      // Zero first bytes with an offset mean that the name lies in the input's string table, so it
      // is added to the output's table and the offset replaced. A short name held in the entry
      // itself needs no change.
      if (isym.name.table.zeroes == 0 && isym.name.table.offset != 0) {
        if (symbol_name() == nullptr) return false;
        int64_t offset = add_string(&st, name, in.copy);
        if (offset < 0) return false;
        isym.name.table.offset = static_cast<uint64_t>(offset);
      }
      xol_section *os = sec->output_section;
      bool bf = isym.storage_class == C_FCN && isym.name.table.zeroes != 0 &&
                std::strncmp(isym.name.inline_name, ".bf", 8) == 0;
      if (isym.storage_class == C_FILE) {
        if (!chain_file(in)) return false;
        st.last_file_index = in.output_index;
        st.last_file = isym;
      } else if (isym.storage_class == C_FCN && in.cf->pe && !bf && isym.section_number > 0) {
        // For PE, the value of a function record other than ".bf" is not an address. Only its
        // section number changes.
        if (os != nullptr) isym.section_number = static_cast<int16_t>(os->target_index);
      } else if (value_moves(isym.storage_class) || isym.storage_class == C_FCN) {
        // Special numbers such as absolute and debug are not positive and have no section to move
        // with.
        if (isym.section_number > 0 && os != nullptr) {
          isym.section_number = static_cast<int16_t>(os->target_index);
          // Non-PE values include the section address, PE values are relative to the section. From
          // non-PE to non-PE, value 0x1010 in a section at 0x1000, placed at offset 0x200 of an
          // output section at 0x400000, becomes 0x400210. From PE to PE, value 0x10 becomes 0x210.
          isym.value += sec->output_offset;
          if (!in.cf->pe) isym.value -= sec->vma;
          if (!coff_data(st.output)->pe) isym.value += os->vma;
        }
      }
      // A task link turns the globals written here into static symbols, so other links do not see
      // them.
      if (info->task_link && (isym.storage_class == C_EXT || isym.storage_class == C_WEAKEXT ||
                              (in.cf->pe && isym.storage_class == C_NT_WEAK)))
        isym.storage_class = C_STAT;
      in.be->swap_sym_out(st.output, &isym, in.outsym);
      st.sym_indices[i] = in.output_index;
      if (global) {
        auto *h = reinterpret_cast<coff_link_hash_entry *>(in.hash(i));
        if (h == nullptr || !has_coff_table(info)) {
          COFF_REPORT("%B: symbol %lu is global but has no link hash entry", in.input,
                      static_cast<unsigned long>(i));
          xol_set_error(xol_error_bad_value);
          return false;
        }
        // adjust_output_relocs uses this index directly, so the global needs no later fixing
        // there.
        h->indx = in.output_index;
      }
      // Room for the aux entries is taken now but not filled. fix_aux_entries writes them once all
      // indexes of this input are known, since they may point forward.
      in.output_index += static_cast<int64_t>(add);
      in.outsym += add * kSymbolSize;
    }
    // Aux entries (and the members of a merged type) have no output
    // index and no section.
    for (uint64_t k = 1; k < add; k++) {
      st.sec_ptrs[i + k] = nullptr;
      st.sym_indices[i + k] = -1;
      if (k <= isym.aux_count) st.internal_syms[i + k] = coff_internal_syment{};
    }
    i += add;
  }
  return true;
}

// The output index of the first entry at or after INDEX written from
// this input, or the index that follows this input's entries.
int64_t next_written(Input &in, uint64_t index) {
  // A merged tag holds an index below syment_base, which lies in an earlier input, so it is passed
  // over like an unwritten one. If entries 5 and 6 were dropped and 7 was written as 107, asking
  // for 5 gives 107.
  while (index < in.count && (in.st.sym_indices[index] < 0 ||
                              static_cast<uint64_t>(in.st.sym_indices[index]) < in.syment_base))
    ++index;
  return index >= in.count ? in.output_index : in.st.sym_indices[index];
}

// Chains a written ".bf" aux entry to the previous one.
bool chain_bf(Input &in, const coff_internal_syment &isym, int64_t index, coff_internal_auxent *aux,
              unsigned char *aux_out) {
  State &st = in.st;
  // INDEX is the output index of the ".bf" symbol, but last_bf_index is that of an aux entry,
  // because the aux entry is what gets rewritten. As with file symbols, it is patched in the
  // buffer or on disk depending on syment_base.
  if (st.last_bf_index != -1) {
    st.last_bf.sym.end_index = static_cast<uint64_t>(index);
    if (static_cast<uint64_t>(st.last_bf_index) >= in.syment_base) {
      in.be->swap_aux_out(st.output, &st.last_bf, isym.type, isym.storage_class, 0, isym.aux_count,
                          st.outsyms + (st.last_bf_index - in.syment_base) * kSymbolSize);
    } else {
      unsigned char raw[kAuxSize];
      in.be->swap_aux_out(st.output, &st.last_bf, isym.type, isym.storage_class, 0, isym.aux_count,
                          raw);
      if (!write_at(st.output,
                    coff_data(st.output)->symbol_file_offset + st.last_bf_index * kSymbolSize, raw,
                    kAuxSize))
        return false;
    }
  }
  // A nonzero end index already points at the next ".bf" of the same input, so nothing is left to
  // patch. A zero marks the last one of the input, which waits for the first ".bf" of a later
  // input.
  if (aux->sym.end_index != 0) {
    st.last_bf_index = -1;
  } else {
    st.last_bf = *aux;
    // An aux entry three slots into the buffer, with syment_base 100, gets index 103.
    st.last_bf_index = static_cast<int64_t>((aux_out - st.outsyms) / kSymbolSize + in.syment_base);
  }
  return true;
}

// Step 4: the aux entries of every symbol written from this input, and
// of the globals whose hash entries took their aux entries from it.
bool fix_aux_entries(Input &in) {
  State &st = in.st;
  unsigned char *outsym = st.outsyms;
  for (uint64_t i = 0; i < in.count;) {
    const coff_internal_syment &isym = st.internal_syms[i];
    uint64_t add = 1 + isym.aux_count;
    int64_t index = st.sym_indices[i];
    auto *h =
        has_coff_table(st.info) ? reinterpret_cast<coff_link_hash_entry *>(in.hash(i)) : nullptr;
    // A merged tag has an index below syment_base. Its aux entry was written with the earlier
    // input and must not be written again.
    bool written_here = index >= 0 && static_cast<uint64_t>(index) >= in.syment_base;
    if (!written_here && (h == nullptr || h->aux_owner != in.input)) {
      i += add;
      continue;
    }
    if (written_here) {
      // Two cases share the loop below. For a symbol written here, the aux entries come from the
      // raw input and go to outsyms. Otherwise h stays set, and the copies in the hash entry are
      // renumbered in place without touching outsyms.
      h = nullptr;
      outsym += kSymbolSize;
    } else {
      XOL_ASSERT(isym.aux_count == 0 || h->numaux == 0 || h->numaux == isym.aux_count);
    }
    for (unsigned k = 0; k < isym.aux_count; k++) {
      coff_internal_auxent local;
      coff_internal_auxent *auxp = &local;
      if (h != nullptr && h->aux != nullptr && h->numaux > k)
        auxp = &h->aux[k];
      else
        in.be->swap_aux_in(in.input, in.entry(i + 1 + k), isym.type, isym.storage_class,
                           static_cast<int>(k), isym.aux_count, &local);
      if (isym.storage_class == C_FILE) {
        // Four zero bytes with an offset mark a file name kept in the string table. It moves to
        // the output's table, and an offset past the input's table yields a placeholder name.
        if (auxp->file.name_offset != 0 && std::memcmp(auxp->file.file_name, "\0\0\0\0", 4) == 0) {
          XOL_ASSERT(auxp->file.name_offset >= 4);
          const char *strings = _xol_coff_read_string_table(in.input);
          if (strings == nullptr) return false;
          const char *file = auxp->file.name_offset < in.cf->strings_size
                                 ? strings + auxp->file.name_offset
                                 : "<corrupt>";
          int64_t offset = add_string(&st, file, true);
          if (offset < 0) return false;
          auxp->file.name_offset = static_cast<uint64_t>(offset);
        }
      } else if (!(isym.storage_class == C_STAT && isym.type == 0) &&
                 isym.storage_class != C_NT_WEAK) {
        if (is_function_type(isym.type) || is_tag_class(isym.storage_class) ||
            isym.storage_class == C_BLOCK || isym.storage_class == C_FCN) {
          // The end index names the first entry after the function, block or type. That entry may
          // have been dropped, so the next one written from this input takes its place.
          uint64_t end = auxp->sym.end_index;
          if (end > 0 && end < in.count)
            auxp->sym.end_index = static_cast<uint64_t>(next_written(in, end));
        }
        uint64_t tag = auxp->sym.tag_index;
        // A tag that was not written becomes 0, meaning no tag; a merged one leads to the copy
        // from the earlier input.
        if (tag > 0 && tag < in.count)
          auxp->sym.tag_index = static_cast<uint64_t>(std::max<int64_t>(st.sym_indices[tag], 0));
        bool bf = isym.storage_class == C_FCN && isym.name.table.zeroes != 0 &&
                  std::strncmp(isym.name.inline_name, ".bf", 8) == 0;
        if (k == 0 && h == nullptr && bf && !chain_bf(in, isym, index, auxp, outsym)) return false;
      }
      if (h == nullptr) {
        in.be->swap_aux_out(st.output, auxp, isym.type, isym.storage_class, static_cast<int>(k),
                            isym.aux_count, outsym);
        outsym += kSymbolSize;
      }
    }
    i += add;
  }
  return true;
}

// Step 5: the input's line numbers, moved to the output.
bool copy_line_numbers(Input &in) {
  State &st = in.st;
  xol_link_info *info = st.info;
  if (info->strip != xol_strip_mode_none && info->strip != xol_strip_mode_some) return true;
  for (xol_section *o = in.input->sections; o != nullptr; o = o->next) {
    xol_section *os = o->output_section;
    if (o->lineno_count == 0 || !o->linker_mark || os == nullptr ||
        (os->flags & SECF_HAS_CONTENTS) == 0)
      continue;
    // line_room gives the number of line records each output section has room for. Checking
    // against it keeps the write below inside the area of this section, and max_lineno_count does
    // the same for the scratch buffer.
    auto room = st.line_room->find(os);
    if (o->lineno_count > st.max_lineno_count || room == st.line_room->end() ||
        os->lineno_count + static_cast<uint64_t>(o->lineno_count) > room->second) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (o->lineno_file_offset < 0 ||
        !read_at(in.input, static_cast<uint64_t>(o->lineno_file_offset), st.linenos,
                 static_cast<uint64_t>(o->lineno_count) * kLinenoSize))
      return false;
    const uint64_t offset = os->vma + o->output_offset - o->vma;
    const uint64_t base = static_cast<uint64_t>(os->lineno_file_offset) +
                          static_cast<uint64_t>(os->lineno_count) * kLinenoSize;
    // The records are compacted in the buffer they were read into. OUT moves at most as fast as
    // the reading position, so no unread record is overwritten.
    unsigned char *out = st.linenos;
    bool skipping = false;
    for (unsigned n = 0; n < o->lineno_count; n++) {
      coff_lineno_entry line;
      in.be->swap_lineno_in(in.input, st.linenos + n * kLinenoSize, &line);
      if (line.line_number != 0) {
        line.offset += offset;
      } else if (line.offset < in.count) {
        // A record with line number 0 starts a function and holds its symbol index in place of an
        // address. If that symbol was not written, this record and the lines after it are dropped
        // until a function that was.
        int64_t index = st.sym_indices[line.offset];
        if (index < 0) {
          skipping = true;
        } else {
          skipping = false;
          uint64_t rel = static_cast<uint64_t>(index) - in.syment_base;
          uint64_t written = static_cast<uint64_t>(in.output_index) - in.syment_base;
          // The symbol must lie in this input's part of the buffer with at least one slot behind
          // it, because the aux entry there is about to be changed.
          if (static_cast<uint64_t>(index) >= in.syment_base && rel + 1 < written) {
            coff_internal_syment is;
            in.be->swap_sym_in(st.output, st.outsyms + rel * kSymbolSize, &is);
            if ((is_function_type(is.type) || is.storage_class == C_BLOCK) && is.aux_count >= 1) {
              unsigned char *auxptr = st.outsyms + (rel + 1) * kSymbolSize;
              coff_internal_auxent ia;
              in.be->swap_aux_in(st.output, auxptr, is.type, is.storage_class, 0, is.aux_count,
                                 &ia);
              // The function's aux entry gets the file position of its first line record, which is
              // where OUT stands now, not where the record was read.
              ia.sym.lineno_pointer = base + static_cast<uint64_t>(out - st.linenos);
              in.be->swap_aux_out(st.output, &ia, is.type, is.storage_class, 0, is.aux_count,
                                  auxptr);
            }
          }
        }
        line.offset = static_cast<uint64_t>(index);
      }
      if (!skipping) {
        in.be->swap_lineno_out(st.output, &line, out);
        out += kLinenoSize;
      }
    }
    uint64_t bytes = static_cast<uint64_t>(out - st.linenos);
    if (!write_at(st.output, base, st.linenos, bytes)) return false;
    // The next section that goes to the same output section computes its base from this count, so
    // its records follow these directly.
    os->lineno_count += static_cast<unsigned>(bytes / kLinenoSize);
  }
  return true;
}

// Relocations against a global defined in an excluded section.
void report_discarded(Input &in, xol_section *o, const coff_internal_reloc *relocs) {
  for (unsigned n = 0; n < o->reloc_count; n++) {
    int64_t symndx = relocs[n].symbol_index;
    if (symndx < 0 || static_cast<uint64_t>(symndx) >= in.count) continue;
    xol_link_hash_entry *h = in.hash(static_cast<uint64_t>(symndx));
    // Indirect and warning entries only forward to another entry; the definition is at the end of
    // the chain.
    while (h != nullptr &&
           (h->type == xol_link_hash_type_indirect || h->type == xol_link_hash_type_warning))
      h = h->link;
    if (h == nullptr ||
        (h->type != xol_link_hash_type_defined && h->type != xol_link_hash_type_defweak))
      continue;
    xol_section *ps = h->section;
    if (ps != nullptr && (ps->flags & SECF_EXCLUDE))
      in.st.info->callbacks->einfo(
          xol_core::translate(
              "%X`%s' referenced in section `%A' of %B: defined in discarded section `%A' of %B\n"),
          h->root.string, o, in.input, ps, ps->owner);
  }
}

// In a relocatable link, the section's records moved to the output.
bool adjust_output_relocs(Input &in, xol_section *o, coff_internal_reloc *relocs,
                          coff_link_hash_entry **rel_hash) {
  State &st = in.st;
  const uint64_t offset = o->output_section->vma + o->output_offset - o->vma;
  for (unsigned n = 0; n < o->reloc_count; n++) {
    coff_internal_reloc *irel = &relocs[n];
    rel_hash[n] = nullptr;
    // The record moves with the section: address 0x1010 in a section at 0x1000, placed at offset
    // 0x200 of an output section at 0, becomes 0x210.
    irel->virtual_address += offset;
    if (irel->symbol_index == -1) continue;
    if (irel->symbol_index < 0 || static_cast<uint64_t>(irel->symbol_index) >= in.count) {
      COFF_REPORT("%B: illegal symbol index %ld in relocs", in.input,
                  static_cast<long>(irel->symbol_index));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t symndx = static_cast<uint64_t>(irel->symbol_index);
    auto *h = has_coff_table(st.info) ? reinterpret_cast<coff_link_hash_entry *>(in.hash(symndx))
                                      : nullptr;
    if (h != nullptr) {
      if (h->indx >= 0) {
        irel->symbol_index = h->indx;
      } else {
        // The global has no output index yet. Its entry is remembered in the slot that runs
        // parallel to the record, so the index can be filled in later, and -2 sets it apart from
        // the initial -1 as one that a relocation needs.
        rel_hash[n] = h;
        h->indx = -2;
      }
      continue;
    }
    int64_t index = st.sym_indices[symndx];
    // Local symbols have their final index since write_symbols. A symbol left at -1 has nothing to
    // point at, and the callback decides whether the link goes on.
    if (index != -1) {
      irel->symbol_index = index;
      continue;
    }
    char buf[9];
    const char *name = _xol_coff_internal_syment_name(in.input, &st.internal_syms[symndx], buf);
    if (name == nullptr) return false;
    if (!st.info->callbacks->unattached_reloc(st.info, name, in.input, o, irel->virtual_address))
      return false;
  }
  return true;
}

// Step 7: the contents of every kept section.
bool copy_sections(Input &in) {
  State &st = in.st;
  xol_link_info *info = st.info;
  for (xol_section *o = in.input->sections; o != nullptr; o = o->next) {
    if (!o->linker_mark || (o->flags & SECF_LINKER_CREATED)) continue;
    if ((o->flags & SECF_HAS_CONTENTS) == 0 || (o->size == 0 && (o->flags & SECF_RELOCS) == 0)) {
      if ((o->flags & SECF_RELOCS) && o->reloc_count != 0) {
        COFF_REPORT("%B: relocs in section `%A', but it has no contents", in.input, o);
        xol_set_error(xol_error_no_contents);
        return false;
      }
      continue;
    }
    xol_section *os = o->output_section;
    if (os == nullptr) {
      COFF_REPORT("%B: section %A is placed but has no output section", in.input, o);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    auto *secdata = static_cast<coff_section_data *>(o->format_data);
    unsigned char *contents;
    // Contents already held in memory are used as they are, and the size limit of the scratch
    // buffer does not apply to them.
    if (secdata != nullptr && secdata->contents != nullptr) {
      contents = secdata->contents;
    } else {
      if (o->size > st.max_contents_size) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      contents = st.contents;
      if (!xol_get_full_section_contents(in.input, o, &contents)) return false;
    }
    if ((o->flags & SECF_RELOCS) && o->reloc_count != 0) {
      if (o->reloc_count > st.max_reloc_count) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      coff_internal_reloc *buffer = st.internal_relocs;
      coff_link_section_info *si = nullptr;
      if (info->relocatable) {
        if (os->target_index >= 0 &&
            static_cast<uint64_t>(os->target_index) < st.section_info_count)
          si = &st.section_info[os->target_index];
        if (si == nullptr || si->relocs == nullptr ||
            os->reloc_count + static_cast<uint64_t>(o->reloc_count) > si->capacity) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        // In a relocatable link the records are read straight into the output section's array,
        // behind those of earlier inputs. If 20 are there already, this section's begin at element
        // 20. The capacity check above has to come first.
        buffer = si->relocs + os->reloc_count;
      }
      coff_internal_reloc *relocs = read_relocs(in, o, buffer);
      if (relocs == nullptr) return false;
      // This and relocate_section look symbols up by the input's indexes, so both must run before
      // adjust_output_relocs replaces those indexes with the output's.
      report_discarded(in, o, relocs);
      if (!in.be->relocate_section(st.output, info, in.input, o, contents, relocs, st.internal_syms,
                                   st.sec_ptrs))
        return false;
      if (info->relocatable) {
        if (!adjust_output_relocs(in, o, relocs, si->rel_hashes + os->reloc_count)) return false;
        // Raised only after the records are adjusted, because the position in rel_hashes just used
        // is the old count.
        os->reloc_count += o->reloc_count;
      }
    }
    // Ordinary contents are copied to their offset in the output section. Sections registered for
    // stabs merging are written through the merging state in the link hash table instead.
    if (secdata == nullptr || secdata->stab_info == nullptr) {
      if (!xol_set_section_contents(st.output, os, contents, static_cast<int64_t>(o->output_offset),
                                    o->size))
        return false;
    } else if (!has_coff_table(info) ||
               !_xol_write_section_stabs(
                   st.output, &reinterpret_cast<coff_link_hash_table *>(info->hash)->stab_info, o,
                   &secdata->stab_info, contents)) {
      return false;
    }
  }
  return true;
}

bool link_input(Input &in) {
  State &st = in.st;
  xol_link_info *info = st.info;
  if (coff_data(st.output)->pe && !process_directives(st, in.input)) return false;
  if (!_xol_coff_get_external_symbols(in.input)) return false;
  // The scratch arrays were sized for max_sym_count entries, and each step below indexes them by
  // input entry.
  if (in.count > st.max_sym_count) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The arrays are shared by all inputs, so what the previous one left must go. The zeros in
  // sym_indices also matter to mark_relocs, whose mark is a nonzero value.
  for (uint64_t i = 0; i < in.count; i++) {
    st.sym_indices[i] = 0;
    st.sec_ptrs[i] = nullptr;
    st.internal_syms[i] = coff_internal_syment{};
  }
  // Only a relocatable link passes relocations on to the output, and only stripping or discarding
  // could remove a symbol that they name.
  in.marking = info->relocatable &&
               (info->strip != xol_strip_mode_none || info->discard != xol_discard_mode_none);
  if (in.marking && !mark_relocs(in)) return false;
  // The order matters: aux entries need the complete sym_indices, and the line number step patches
  // aux entries that are already in the buffer. All three work on outsyms before it is written to
  // the file.
  if (!write_symbols(in) || !fix_aux_entries(in) || !copy_line_numbers(in)) return false;
  // Step 6.
  uint64_t bytes = static_cast<uint64_t>(in.outsym - st.outsyms);
  if (bytes != 0) {
    coff_file_data *of = coff_data(st.output);
    if (!write_at(st.output, of->symbol_file_offset + in.syment_base * kSymbolSize, st.outsyms,
                  bytes))
      return false;
    XOL_ASSERT(of->entry_count + bytes / kSymbolSize == static_cast<uint64_t>(in.output_index));
    // The next input takes this count as its syment_base, so its entries follow these in the file.
    of->entry_count = static_cast<uint64_t>(in.output_index);
  }
  return copy_sections(in);
}

}  // namespace

// Both syment_base and output_index start at the number of entries the output has so far. Inputs
// must therefore be linked one after another, each finished before the next begins.
extern "C" bool _xol_coff_link_input_xol(coff_final_link_info *flinfo, xol *input) {
  coff_file_data *cf = coff_data(input);
  Input in{*flinfo,
           input,
           cf,
           backend(input),
           cf->entry_count,
           coff_data(flinfo->output)->entry_count,
           static_cast<int64_t>(coff_data(flinfo->output)->entry_count),
           flinfo->outsyms,
           false,
           !flinfo->info->keep_memory};
  // The raw entries stay while the input is processed.
  uint32_t keep = cf->keep_external_entries;
  cf->keep_external_entries = 1;
  bool ok = link_input(in);
  // The caller's setting is put back on failure too, and before the symbols are freed below.
  cf->keep_external_entries = keep;
  // Step 8.
  if (!flinfo->info->keep_memory) {
    _xol_coff_free_symbols(input);
    forget_comdat_index();
  }
  return ok;
}
