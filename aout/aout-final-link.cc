// The a.out final link: fixes the output layout, copies and relocates the
// text and data of every a.out input, writes each input's symbols (a
// repeated include-file block becomes one N_EXCL symbol), then the global
// symbols no input wrote, and finally the string table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aout/aout-final-link.h"
#include "core/messages.h"

using namespace xol_aout;

namespace {

// Stab types that open, close and replace an include block. All three have N_STAB bits set, and
// masked with N_TYPE each gives 2 (N_ABS), so the type tests in write_input_symbols leave their
// values unmoved.
constexpr unsigned kBincl = 0x82, kEincl = 0xa2, kExcl = 0xc2;

// One distinct content seen for an include file, known only by its sum. Nodes are allocated from
// the includes table and go away with it, so nothing frees them singly.
struct IncludeChecksum {
  IncludeChecksum *next;
  uint64_t sum;
};

// All contents seen so far under one include-file name, newest first. The root must stay the first
// member: the hash table hands out xol_hash_entry pointers that are cast to this type.
struct IncludeEntry {
  xol_hash_entry root;
  IncludeChecksum *checksums;
};

using State = FinalLinkState;

// Places NAME in the output string table; the strx to store, or -1.
int64_t add_name(State &st, const char *name, bool copy) {
  // Offset 0 stands for "no name", so an empty name takes no room in the table.
  if (name == nullptr || *name == 0) return 0;
  bool hash = (st.output->flags & FILEF_TRADITIONAL_FORMAT) == 0;
  uint64_t off = _xol_stringtab_add(st.strtab, name, hash, copy);
  if (off == static_cast<uint64_t>(-1)) return -1;
  // Offsets count from the start of the file's string table, whose first four bytes hold its
  // length: the string at table offset 0 gets strx 4, which also keeps it apart from the 0 of an
  // unnamed symbol.
  return static_cast<int64_t>(off + 4);
}

}  // namespace

// Writes one global symbol that no input wrote; failures are recorded in
// the state and stop the traversal.
extern "C" bool aout_link_write_other_symbol(xol_link_hash_entry *entry, void *data) {
  auto &st = *static_cast<State *>(data);
  xol_link_hash_entry *h = entry;
  // A warning entry only wraps the real one. If that is still new, nothing defined or referenced
  // it and there is nothing to write.
  if (h->type == xol_link_hash_type_warning) {
    h = h->link;
    if (h == nullptr || h->type == xol_link_hash_type_new) return true;
  }
  const aout_backend_record *be = backend(st.output);
  // The hook runs before the written test, so it also sees symbols that an input wrote, and it can
  // see one entry twice, as with __DYNAMIC, which is passed here early and met again in the
  // traversal.
  if (be != nullptr && be->write_dynamic_symbol_hook != nullptr &&
      !be->write_dynamic_symbol_hook(st.output, st.info, h)) {
    st.failed = true;
    return false;
  }
  aout_link_hash_entry *a = ah(h);
  if (a->written) return true;
  // Set before the strip tests, so a stripped symbol also counts as dealt with. A caller that
  // needs it after all must clear this flag as well as set the index to -2.
  a->written = 1;
  // An index of -2 is the mark of the relocation code: a record in a relocatable output refers to
  // this symbol, so it is written whatever the strip mode says.
  if (a->output_index != -2) {
    if (st.info->strip == xol_strip_mode_all) return true;
    if (st.info->strip == xol_strip_mode_some &&
        (st.info->keep_hash == nullptr ||
         xol_hash_lookup(st.info->keep_hash, h->root.string, false, false) == nullptr))
      return true;
  }
  unsigned type;
  uint64_t value = 0;
  switch (h->type) {
    case xol_link_hash_type_undefined: type = N_UNDF | N_EXT; break;
    case xol_link_hash_type_undefweak: type = N_WEAKU; break;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak: {
      xol_section *os = h->section->output_section;
      // A strong symbol in the output text section gets 4 | 1 = 5. With that section at 0x1000,
      // the input section at offset 0x100 in it and a symbol value of 0x20, the value written is
      // 0x1120.
      unsigned t = os != nullptr ? output_type(st.output, os) : N_ABS;
      type = h->type == xol_link_hash_type_defined ? (t | N_EXT) : weak_type(t);
      value = definition_address(h);
      break;
    }
    case xol_link_hash_type_common:
      // In a.out a common symbol is an undefined external whose value is not zero; the value is
      // its size.
      type = N_UNDF | N_EXT;
      value = h->size;
      break;
    // Other kinds, such as new or indirect entries, write no symbol and keep a negative output
    // index, which callers must test for even though the result is true.
    default: return true;
  }
  // The name is not copied: it belongs to the hash entry, which outlives the string table of this
  // link.
  int64_t strx = add_name(st, h->root.string, false);
  if (strx < 0) {
    st.failed = true;
    return false;
  }
  aout_nlist n{static_cast<uint32_t>(strx), static_cast<uint8_t>(type), 0, 0,
               static_cast<int32_t>(static_cast<uint32_t>(value))};
  unsigned char raw[AOUT_NLIST_SIZE];
  aout_32_swap_nlist_out(st.output, &n, raw);
  // Seek each time, because section contents and relocation records are written to the same file
  // between symbols. The offset and the count advance only after a full write, so they stay in
  // step.
  if (!seek_to(st.output, st.symbol_offset) ||
      xol_bwrite(raw, AOUT_NLIST_SIZE, st.output) != AOUT_NLIST_SIZE) {
    st.failed = true;
    return false;
  }
  st.symbol_offset += AOUT_NLIST_SIZE;
  aout_data(st.output)->external_symbol_count++;
  // The index is the count before this symbol: with 7 symbols already out, this one is number 7
  // and the count becomes 8.
  a->output_index = static_cast<int32_t>(aout_data(st.output)->external_symbol_count - 1);
  return true;
}

namespace {

// The checksum of the include block whose N_BINCL is symbol I; *END gets
// the index of its N_EINCL (or the table's end).
uint64_t include_sum(xol *input, const unsigned char *nlists, uint64_t count, const char *strings,
                     uint64_t string_size, uint64_t i, uint64_t *end) {
  // Only names directly in this block count. Names inside nested blocks are left out, since each
  // nested block is summed on its own when the main loop reaches it. The name of the opening
  // N_BINCL is not summed either; it is the key of the includes table.
  uint64_t sum = 0;
  int depth = 0;
  uint64_t j = i + 1;
  for (; j < count; ++j) {
    aout_nlist n;
    aout_32_swap_nlist_in(input, nlists + j * AOUT_NLIST_SIZE, &n);
    if (n.type == kBincl) {
      ++depth;
    } else if (n.type == kEincl) {
      if (depth == 0) break;
      --depth;
    }
    if (depth != 0 || n.strx >= string_size) continue;
    bool skip_digits = false;
    for (const char *p = strings + n.strx; *p != 0; ++p) {
      // Digits right after "(" are a file number that can differ between inputs including the same
      // file, so they are left out. "(3,17)" and "(12,17)" both add 40 + 44 + 49 + 55 + 41 = 229;
      // the digits after the comma do count.
      if (skip_digits && *p >= '0' && *p <= '9') continue;
      skip_digits = *p == '(';
      // Going through signed char gives bytes above 127 the same negative value on every host,
      // whether its plain char is signed or not.
      sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    }
  }
  *end = j;
  return sum;
}

// Without a keep table no name is kept, so strip "some" then drops everything that is tested here.
bool is_kept_name(xol_link_info *info, const char *name) {
  return info->keep_hash != nullptr &&
         xol_hash_lookup(info->keep_hash, name, false, false) != nullptr;
}

// Writes the symbols of one input into output_symbols and flushes them.
bool write_input_symbols(State &st, xol *input) {
  aout_file_data *ad = aout_data(input);
  xol_link_info *info = st.info;
  const auto *nlists = static_cast<const unsigned char *>(ad->external_symbols);
  uint64_t count = ad->external_symbol_count;
  const char *strings = ad->external_strings;
  uint64_t string_size = ad->external_string_size;
  unsigned char *out = st.output_symbols;
  uint64_t written = 0;
  // A reference to the output's running total, so the indexes put in symbol_map and in the hash
  // entries are final output indexes, not positions within this input.
  uint64_t &counter = aout_data(st.output)->external_symbol_count;
  auto emit = [&](unsigned type, uint8_t other, uint16_t desc, uint64_t value,
                  const char *name) -> bool {
    // Names are copied when memory is not kept, because process_input then frees the input's
    // string table long before the output's is written.
    int64_t strx = add_name(st, name, !info->keep_memory);
    if (strx < 0) return false;
    aout_nlist n{static_cast<uint32_t>(strx), static_cast<uint8_t>(type), other, desc,
                 static_cast<int32_t>(static_cast<uint32_t>(value))};
    aout_32_swap_nlist_out(st.output, &n, out + written * AOUT_NLIST_SIZE);
    ++written;
    // The counter moves here, so the index of a symbol has to be taken from it before the call to
    // emit.
    ++counter;
    return true;
  };

  bool strip_all = info->strip == xol_strip_mode_all;
  bool strip_some = info->strip == xol_strip_mode_some;
  // The input gets a local text symbol named after its file, placed where its text lands. No input
  // symbol maps to it, which is why output_symbols has room for one more than the largest input
  // table.
  if (!strip_all && !(strip_some && !is_kept_name(info, input->filename)) &&
      info->discard != xol_discard_mode_all) {
    xol_section *text = ad->text_section;
    uint64_t value =
        text->output_section != nullptr ? text->output_section->vma + text->output_offset : 0;
    if (!emit(N_TEXT, 0, 0, value, input->filename)) return false;
  }

  // During the loop, 0 means not reached yet and -1 means not written; anything else is the output
  // index. Each symbol is set to -1 on arrival, so whatever is dropped later stays -1, and the
  // relocation code relies on that.
  for (uint64_t i = 0; i < count; ++i) st.symbol_map[i] = 0;
  // An N_INDR or N_WARNING symbol is followed by a second one that belongs to it. This tells the
  // next round to copy that partner unchanged or to drop it, so a pair is never split.
  enum { kNone, kCopyNext, kSkipNext } pending = kNone;
  for (uint64_t i = 0; i < count; ++i) {
    // Already ruled out as part of a repeated include block.
    if (st.symbol_map[i] == -1) continue;
    st.symbol_map[i] = -1;
    aout_nlist n;
    aout_32_swap_nlist_in(input, nlists + i * AOUT_NLIST_SIZE, &n);
    if (n.strx >= string_size) {
      xol_core::report("%B: symbol name offset %u outside the string table", input,
                       static_cast<unsigned>(n.strx));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    const char *name = strings + n.strx;
    unsigned type = n.type;
    uint64_t value = static_cast<uint32_t>(n.value);
    if (pending == kCopyNext) {
      pending = kNone;
      st.symbol_map[i] = static_cast<int32_t>(counter);
      if (!emit(type, n.other, n.desc, value, name)) return false;
      continue;
    }
    if (pending == kSkipNext) {
      pending = kNone;
      continue;
    }
    unsigned t = type & N_TYPE;
    bool indirect_or_warning = t == N_INDR || type == N_WARNING;
    xol_link_hash_entry *h = ad->symbol_hashes != nullptr ? ad->symbol_hashes[i] : nullptr;
    // Follow indirect and warning links to the real entry and store it back: relocation reads the
    // same array and then works with the resolved entry directly.
    if (h != nullptr) {
      while (h->type == xol_link_hash_type_indirect || h->type == xol_link_hash_type_warning)
        h = h->link;
      ad->symbol_hashes[i] = h;
      // A global goes out once. Later inputs that mention it only map to the index it already has,
      // and the partner of an indirect or warning symbol is dropped with it.
      if (ah(h)->written) {
        st.symbol_map[i] = ah(h)->output_index;
        if (indirect_or_warning) pending = kSkipNext;
        continue;
      }
    }
    bool stab = (type & N_STAB) != 0;
    bool skip = strip_all || (strip_some && !is_kept_name(info, name)) ||
                (info->strip == xol_strip_mode_debugger && stab);
    if (skip) {
      // Marking it written keeps the closing traversal from bringing the stripped symbol back.
      if (h != nullptr) ah(h)->written = 1;
      if (indirect_or_warning) pending = kSkipNext;
      continue;
    }
    // Value and type.
    auto moved = [&](xol_section *s) {
      // A symbol of an unplaced section becomes 0 and does not keep its old address. Otherwise,
      // for an input section at 0x200 put at offset 0x80 of an output section at 0x2000, the value
      // 0x210 becomes 0x210 + 0x1e80 = 0x2090.
      return s == nullptr || s->output_section == nullptr ? uint64_t{0} : value + adjustment(s);
    };
    // The mask drops the stab bits, so stabs holding addresses move too: type 0x24 masks to 4 and
    // follows the text section. The weak types are compared whole.
    if (t == N_TEXT || type == N_WEAKT) {
      value = moved(ad->text_section);
    } else if (t == N_DATA || type == N_WEAKD) {
      value = moved(ad->data_section);
    } else if (t == N_BSS || type == N_WEAKB) {
      value = moved(ad->bss_section);
    } else if (t == N_ABS || type == N_WEAKA) {
    } else if ((t == N_INDR &&
                (h == nullptr || !(defined(h) || h->type == xol_link_hash_type_common))) ||
               type == N_WARNING) {
      // The pair stays a pair in the output: this symbol keeps its value and the next is copied as
      // it stands.
      pending = kCopyNext;
    } else if (!stab) {
      // The indirection is resolved, so this symbol takes the definition of its target and the
      // partner naming that target is not needed.
      if (t == N_INDR) pending = kSkipNext;
      if (h == nullptr) {
        // Set elements run from N_SETA to N_SETB, plus one for the external bit. Subtracting 0x12
        // gives the plain section type: 0x17 masks to 0x16, less 0x12 is 4, the text section. An
        // absolute element has no section and keeps its value.
        if (type >= N_SETA && type <= N_SETB + 1) {
          xol_section *s = section_of_index(ad, t - 0x12);
          if (s != nullptr) value = moved(s);
        } else {
          value = 0;
        }
      } else if (defined(h)) {
        value = definition_address(h);
        xol_section *os = h->section->output_section;
        unsigned st_type = os != nullptr ? output_type(st.output, os) : N_ABS;
        // A reference resolved by the link is written as a definition: an undefined external of
        // type 1 whose definition lies in text becomes 1 | 4 = 5.
        type = h->type == xol_link_hash_type_defined ? ((type & (N_STAB | N_EXT)) | st_type)
                                                     : weak_type(st_type);
      } else if (h->type == xol_link_hash_type_common) {
        // The size comes from the hash entry, not from this input's own symbol.
        value = h->size;
      } else {
        value = 0;
        if (h->type == xol_link_hash_type_undefweak) type = N_WEAKU;
      }
    }
    if (h != nullptr) {
      // The index is recorded before emit advances the counter. Symbols with an entry skip the
      // discard rules below, which concern locals.
      ah(h)->written = 1;
      ah(h)->output_index = static_cast<int32_t>(counter);
    } else if (!(type >= N_SETA && type <= N_SETB + 1)) {
      bool keep;
      switch (info->discard) {
        case xol_discard_mode_labels: keep = stab || !xol_is_local_label_name(input, name); break;
        case xol_discard_mode_all: keep = false; break;
        default: keep = true; break;
      }
      // A global that made no entry (a set element) is written too.
      if ((type & N_EXT) != 0 && !stab) keep = true;
      if (!keep) {
        // The first half of the pair is dropped, so the second must not be copied on its own.
        if (pending == kCopyNext) pending = kSkipNext;
        continue;
      }
    }
    if (type == kBincl) {
      uint64_t end;
      uint64_t sum = include_sum(input, nlists, count, strings, string_size, i, &end);
      auto *inc = reinterpret_cast<IncludeEntry *>(
          xol_hash_lookup(&st.includes, name, true, !info->keep_memory));
      if (inc == nullptr) return false;
      IncludeChecksum *c = inc->checksums;
      while (c != nullptr && c->sum != sum) c = c->next;
      // The sum is stored as the value of the N_BINCL and of each later N_EXCL, which lets a
      // reader of the output match the two.
      value = sum;
      if (c != nullptr) {
        type = kExcl;
        // The block up to and including its N_EINCL is not written.
        int depth = 0;
        // Nested blocks are not marked: the depth rises before the test at their N_BINCL and falls
        // after it at their N_EINCL. The main loop then writes or excludes each of them by its own
        // sum. If the block is never closed, this runs to the end of the table.
        for (uint64_t j = i + 1; j < count && j <= end; ++j) {
          aout_nlist m;
          aout_32_swap_nlist_in(input, nlists + j * AOUT_NLIST_SIZE, &m);
          if (m.type == kBincl) ++depth;
          if (depth == 0) st.symbol_map[j] = -1;
          if (m.type == kEincl && depth > 0) --depth;
        }
      } else {
        c = static_cast<IncludeChecksum *>(xol_hash_allocate(&st.includes, sizeof *c));
        if (c == nullptr) return false;
        c->sum = sum;
        c->next = inc->checksums;
        inc->checksums = c;
      }
    }
    const char *out_name = h != nullptr && !info->keep_memory ? h->root.string : name;
    st.symbol_map[i] = static_cast<int32_t>(counter);
    if (!emit(type, n.other, n.desc, value, out_name)) return false;
  }
  if (written == 0) return true;
  // One write per input. The counter has already moved past these symbols while the file offset
  // has not, so no other symbol may be written between the first emit and this point.
  if (!seek_to(st.output, st.symbol_offset) ||
      xol_bwrite(out, written * AOUT_NLIST_SIZE, st.output) !=
          static_cast<int64_t>(written * AOUT_NLIST_SIZE))
    return false;
  st.symbol_offset += static_cast<int64_t>(written * AOUT_NLIST_SIZE);
  return true;
}

bool process_input(State &st, xol *input) {
  if (input->format != xol_format_object) {
    xol_core::report("%B: internal inconsistency: an a.out input that is not an object", input);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  const aout_backend_record *be = backend(st.output);
  // A dynamic object is left entirely to the back end's hook when there is one: none of its
  // symbols or sections pass through the steps below.
  if ((input->flags & FILEF_DYNAMIC) != 0 && be != nullptr &&
      be->link_dynamic_object_hook != nullptr)
    return be->link_dynamic_object_hook(st.info, input);
  aout_file_data *ad = aout_data(input);
  if (!slurp_raw_tables(input)) return false;
  // Symbols come first: relocating the sections reads symbol_map and the resolved hash entries
  // that this call fills in.
  bool ok = write_input_symbols(st, input);
  // Only sections placed by a link order are relocated. The size passed is that of the input's own
  // records, and the offset advances as they are appended in a relocatable link.
  if (ok && ad->text_section->linker_mark)
    ok = link_relocate_section(st, input, ad->text_section, &st.text_reloc_offset,
                               ad->exec_header->trsize);
  if (ok && ad->data_section->linker_mark)
    ok = link_relocate_section(st, input, ad->data_section, &st.data_reloc_offset,
                               ad->exec_header->drsize);
  // The raw tables are released after a failure too. No name in the output string table points
  // into them, since emit copied the names under this same keep_memory setting.
  if (!st.info->keep_memory && ad->symbols == nullptr) {
    std::free(ad->external_symbols);
    std::free(ad->external_strings);
    ad->external_symbols = nullptr;
    ad->external_strings = nullptr;
    ad->external_symbol_count = 0;
    ad->external_string_size = 0;
  }
  return ok;
}

}  // namespace

extern "C" {

xol_hash_entry *aout_32_link_includes_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                              const char *string) {
  // The table passes null to have an entry made; the larger size leaves room for the checksum list
  // behind the root.
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(IncludeEntry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<IncludeEntry *>(entry)->checksums = nullptr;
  return entry;
}

bool aout_32_final_link(xol *output, xol_link_info *info, aout_final_link_callback callback) {
  aout_file_data *od = aout_data(output);
  if (od == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (info->shared) output->flags |= FILEF_DYNAMIC;
  // Zeroing the state matters: the cleanup at the end frees all its buffers even if a failure came
  // before they were allocated.
  State st{};
  st.info = info;
  st.output = output;
  if (!xol_hash_table_init_n(&st.includes, aout_32_link_includes_newfunc, sizeof(IncludeEntry),
                             251))
    return false;

  // Every input section that a link order places is marked.
  for (xol_section *os = output->sections; os != nullptr; os = os->next)
    for (xol_link_order *p = os->link_order_head; p != nullptr; p = p->next)
      if (p->type == xol_link_order_type_indirect) p->section->linker_mark = 1;
  uint64_t trsize = 0, drsize = 0, max_contents = 0, max_relocs = 0, max_syms = 0;
  bool ok = true;
  for (xol *in = info->inputs; in != nullptr && ok; in = in->next_link_input) {
    bool aout = is_aout(in);
    // Relocations of another format cannot be turned into a.out records. In a final link such
    // inputs are allowed and go through the default link order.
    if (info->relocatable && !aout) {
      info->callbacks->einfo("%s: relocatable link from %s to %s not supported\n", output->filename,
                             in->target->name, output->target->name);
      xol_set_error(xol_error_invalid_operation);
      ok = false;
      break;
    }
    if (!aout) continue;
    aout_file_data *ad = aout_data(in);
    const aout_exec_header *e = ad->exec_header;
    // The buffers are sized from these figures: each must be backed by the
    // input's file.
    xol_section *text = ad->text_section, *data = ad->data_section;
    if (!fits_file(in, static_cast<uint64_t>(text->file_offset), text->size) ||
        !fits_file(in, static_cast<uint64_t>(data->file_offset), data->size) ||
        !fits_file(in, static_cast<uint64_t>(text->reloc_file_offset), e->trsize) ||
        !fits_file(in, static_cast<uint64_t>(data->reloc_file_offset), e->drsize) ||
        (e->syms != 0 && !fits_file(in, static_cast<uint64_t>(ad->symbol_file_offset), e->syms))) {
      xol_core::report("%B: section or table sizes exceed the file", in);
      ok = false;
      break;
    }
    // Only the records of placed sections are written: the tables are
    // sized for them alone, leaving no unwritten records behind.
    if (info->relocatable) {
      if (text->linker_mark) trsize += e->trsize;
      if (data->linker_mark) drsize += e->drsize;
    }
    // One buffer of each kind serves every section in turn, so the largest single size is enough,
    // not the sum.
    max_contents = std::max({max_contents, text->size, data->size});
    max_relocs = std::max({max_relocs, e->trsize, e->drsize});
    max_syms = std::max(max_syms, e->syms / AOUT_NLIST_SIZE);
  }
  if (!ok) {
    xol_hash_table_free(&st.includes);
    return false;
  }
  // Relocation pieces of the client become records of the relocatable
  // output's tables; a final link puts their values in the contents.
  uint64_t entry_size = static_cast<uint64_t>(od->reloc_entry_size);
  // Only the two known record sizes pass, which also rules out a zero divisor when the records are
  // counted at the end.
  if (entry_size != AOUT_STD_RELOC_SIZE && entry_size != AOUT_EXT_RELOC_SIZE) {
    xol_core::report("%B: relocation records of %u bytes", output,
                     static_cast<unsigned>(entry_size));
    ok = false;
  }
  for (xol_section *os = output->sections; os != nullptr; os = os->next) {
    unsigned n = _xol_count_link_order_relocs(os->link_order_head);
    if (n == 0) continue;
    // Only text and data have relocation tables. In a relocatable link each piece enlarges its
    // table: three pieces of 8 bytes add 24.
    if (os != od->text_section && os != od->data_section) {
      xol_core::report("%B: relocation pieces in section %A, which has no relocation table", output,
                       os);
      ok = false;
    } else if (info->relocatable) {
      (os == od->text_section ? trsize : drsize) += n * entry_size;
    }
  }
  if (!ok) {
    xol_set_error(xol_error_bad_value);
    xol_hash_table_free(&st.includes);
    return false;
  }
  // The table sizes are final here and must be in the header before the layout and the callback
  // below, which gives the file offsets of the three tables.
  od->exec_header->trsize = trsize;
  od->exec_header->drsize = drsize;
  od->exec_header->entry = output->start_address;
  uint64_t text_size;
  int64_t text_end;
  ok = aout_32_adjust_sizes_and_vmas(output, &text_size, &text_end) &&
       callback(output, &st.text_reloc_offset, &st.data_reloc_offset, &st.symbol_offset);
  if (ok) {
    od->text_section->reloc_file_offset = st.text_reloc_offset;
    od->data_section->reloc_file_offset = st.data_reloc_offset;
    od->symbol_file_offset = st.symbol_offset;
    // The writers of relocation records check these ends and fail before running past a table: one
    // at 0x1000 with 24 bytes ends at 0x1018.
    st.text_reloc_end = st.text_reloc_offset + static_cast<int64_t>(trsize);
    st.data_reloc_end = st.data_reloc_offset + static_cast<int64_t>(drsize);
    // From here on the count is the running number of symbols written, and so also the index of
    // the next one.
    od->external_symbol_count = 0;
    st.strtab = _xol_stringtab_init();
    ok = st.strtab != nullptr;
  }
  if (ok) {
    // A size of 0 becomes 1, since malloc(0) may return null, which would look like a lack of
    // memory.
    st.contents = static_cast<unsigned char *>(std::malloc(max_contents ? max_contents : 1));
    st.relocs = static_cast<unsigned char *>(std::malloc(max_relocs ? max_relocs : 1));
    st.symbol_map =
        static_cast<int32_t *>(std::malloc((max_syms ? max_syms : 1) * sizeof(int32_t)));
    st.output_symbols = static_cast<unsigned char *>(std::malloc((max_syms + 1) * AOUT_NLIST_SIZE));
    ok = st.contents && st.relocs && st.symbol_map && st.output_symbols;
    if (!ok) xol_set_error(xol_error_no_memory);
  }
  bool have_reloc_orders = false;
  if (ok) {
    // When it exists and is not stripped, __DYNAMIC is written before any input's symbols and so
    // takes index 0.
    xol_link_hash_entry *dyn = xol_link_hash_lookup(info->hash, "__DYNAMIC", false, false, false);
    if (dyn != nullptr) ok = aout_link_write_other_symbol(dyn, &st) && !st.failed;
  }
  if (ok) {
    // Several link orders can name sections of the same input. The first one met processes the
    // whole input, its symbols and both sections, and this flag makes the others do nothing.
    for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) in->output_started = 0;
    for (xol_section *os = output->sections; os != nullptr && ok; os = os->next) {
      for (xol_link_order *p = os->link_order_head; p != nullptr && ok; p = p->next) {
        if (p->type == xol_link_order_type_indirect && is_aout(p->section->owner)) {
          xol *in = p->section->owner;
          if (!in->output_started) {
            ok = process_input(st, in);
            in->output_started = 1;
          }
        } else if (p->type == xol_link_order_type_indirect || p->type == xol_link_order_type_data) {
          ok = _xol_default_link_order(output, info, os, p);
        } else if (p->type == xol_link_order_type_section_reloc ||
                   p->type == xol_link_order_type_symbol_reloc) {
          // Only noted here and handled in a later pass, which is left out when there are no such
          // pieces.
          have_reloc_orders = true;
        }
      }
    }
  }
  if (ok) {
    // By now the inputs have marked what they wrote, so only the remaining globals are added. The
    // traversal's outcome is read from the state's failed flag.
    xol_link_hash_traverse(info->hash, aout_link_write_other_symbol, &st);
    ok = !st.failed;
  }
  // The relocation pieces, after every input's records.
  for (xol_section *os = output->sections; ok && have_reloc_orders && os != nullptr; os = os->next)
    for (xol_link_order *p = os->link_order_head; ok && p != nullptr; p = p->next)
      if (p->type == xol_link_order_type_section_reloc ||
          p->type == xol_link_order_type_symbol_reloc)
        ok = write_reloc_link_order(st, os, p);
  std::free(st.contents);
  std::free(st.relocs);
  std::free(st.symbol_map);
  std::free(st.output_symbols);
  xol_hash_table_free(&st.includes);
  const aout_backend_record *be = backend(output);
  if (ok && be != nullptr && be->finish_dynamic_link_hook != nullptr)
    ok = be->finish_dynamic_link_hook(output, info);
  if (ok) {
    // Counted only now, because the traversal and the relocation pieces can still add symbols. The
    // string table starts right after them: 10 symbols of 12 bytes put it 120 bytes past the
    // symbol offset.
    uint64_t count = od->external_symbol_count;
    output->symbol_count = static_cast<uint32_t>(count);
    od->exec_header->syms = count * AOUT_NLIST_SIZE;
    od->string_file_offset = od->symbol_file_offset + static_cast<int64_t>(count * AOUT_NLIST_SIZE);
    od->text_section->reloc_count = static_cast<unsigned>(trsize / entry_size);
    od->data_section->reloc_count = static_cast<unsigned>(drsize / entry_size);
    ok = seek_to(output, od->string_file_offset);
    if (ok && count != 0) {
      ok = aout_32_emit_stringtab(output, st.strtab);
    } else if (ok) {
      // With no symbols there are no names, and a zero length word stands in for the string table.
      static const unsigned char zero[4] = {0, 0, 0, 0};
      ok = xol_bwrite(zero, 4, output) == 4;
    }
  }
  // The count was only a running number for this link; no raw symbol table was loaded for the
  // output to go with it.
  od->external_symbol_count = 0;
  if (st.strtab != nullptr) _xol_stringtab_free(st.strtab);
  return ok;
}

}  // extern "C"
