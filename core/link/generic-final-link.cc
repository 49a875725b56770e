// The generic final link: the output symbol table, the link orders of the
// output sections, common symbols, and symbols of removed sections.
//
// The output's symbol table is an array of symbol pointers ending in a
// null pointer.  Each input contributes its local symbols in place (and
// any global whose position must be kept); a global symbol of an input is
// first brought up to date from its link hash entry, so that the input's
// relocations, which point into the same array, see the final definition.
// Every other global is written at the end from the table, once.
//
// A link order is one piece of an output section: the copy of an input
// section (relocated through the input's own relocated-contents slot),
// fill bytes, or a relocation the client asked for.
#include <xol/link.h>

#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"

namespace {

// Turns the inputs and link hash table of a link into the output's symbol array, relocation
// records and section contents. _xol_generic_final_link drives it in a fixed order: input symbols,
// leftover globals from the hash table, relocation slots for a relocatable link, then the link
// orders. The steps share the output's symbol array with its capacity counter, and a written flag
// in each hash entry that stops a global from being appended twice. Link orders run last because
// they need the finished symbol array and the relocation slots. The remaining entry points place
// common symbols and move symbols whose output section has been removed.
constexpr size_t kFirstCapacity = 124;
// Flags that send a symbol through the link hash table. The code that tests this mask also tests
// for the undefined, common and indirect sections, since a symbol can belong there without
// carrying one of these flags.
constexpr uint32_t kGlobalish =
    SYMF_GLOBAL | SYMF_WEAK | SYMF_INDIRECT | SYMF_WARNING | SYMF_CONSTRUCTOR;

xol_generic_link_hash_entry *generic(xol_link_hash_entry *h) {
  return reinterpret_cast<xol_generic_link_hash_entry *>(h);
}

// Appends SYM to OUTPUT's heap array of *CAPACITY slots (one kept for the
// terminating null).
bool append_symbol(xol *output, size_t *capacity, xol_symbol *sym) {
  // The + 1 keeps the null's slot free: with 124 slots, the call that finds 123 symbols already
  // stored grows the array to 248.
  if (output->symbols == nullptr || output->symbol_count + 1 >= *capacity) {
    size_t room = *capacity == 0 ? kFirstCapacity : *capacity * 2;
    auto *grown = static_cast<xol_symbol **>(
        output->symbols == nullptr ? xol_malloc2(room, sizeof(xol_symbol *))
                                   : std::realloc(output->symbols, room * sizeof(xol_symbol *)));
    // After a failed realloc the old array is still valid and still held by output->symbols, so
    // the final link can free it on its error path.
    if (grown == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    output->symbols = grown;
    *capacity = room;
  }
  output->symbols[output->symbol_count++] = sym;
  return true;
}

// Whether SECTION is still on OUTPUT's section list.
bool in_output(const xol *output, const xol_section *section) {
  // A removed section can still hold its old prev pointer, so the test asks whether the neighbour
  // points back. A section without a predecessor is on the list only if it is the head.
  if (section->owner != output) return false;
  if (section->prev != nullptr) return section->prev->next == section;
  return output->sections == section;
}

// In the "some" mode a name survives only if it is in keep_hash, so a missing table or a null name
// means the symbol is dropped. Modes other than "all" and "some" keep the symbol here; debugging
// symbols get a further test in output_decision.
bool kept_by_strip(const xol_link_info *info, const char *name) {
  if (info->strip == xol_strip_mode_all) return false;
  if (info->strip == xol_strip_mode_some &&
      (info->keep_hash == nullptr || name == nullptr ||
       xol_hash_lookup(info->keep_hash, name, false, false) == nullptr))
    return false;
  return true;
}

// Brings SYM up to date from entry H (the symbol-from-entry rule).
void set_symbol_from_entry(xol_symbol *sym, xol_link_hash_entry *h) {
  // Unlike resolve_from_entry, this accepts a symbol with no section yet, as
  // _xol_generic_link_write_global_symbol creates them, and it resets undefined symbols to the
  // undefined section with value 0. It does not set SYMF_GLOBAL; that is left to the caller.
  switch (h->type) {
    case xol_link_hash_type_new:
      // An entry still marked new has no definition to copy. A symbol without a section becomes an
      // absolute constructor symbol of value 0; one that has a section is expected to be a
      // constructor already.
      if (sym->section == nullptr) {
        sym->flags |= SYMF_CONSTRUCTOR;
        sym->section = xol_abs_section_ptr;
        sym->value = 0;
      } else if ((sym->flags & SYMF_CONSTRUCTOR) == 0) {
        xol_assert(__FILE__, __LINE__);
      }
      break;
    case xol_link_hash_type_undefweak: sym->flags |= SYMF_WEAK; [[fallthrough]];
    case xol_link_hash_type_undefined:
      sym->section = xol_und_section_ptr;
      sym->value = 0;
      break;
    case xol_link_hash_type_defweak: sym->flags |= SYMF_WEAK; [[fallthrough]];
    case xol_link_hash_type_defined:
      sym->section = h->section;
      sym->value = h->value;
      break;
    case xol_link_hash_type_common:
      // A common symbol has no address yet, so its value field carries its size.
      sym->value = h->size;
      // A symbol already in some common section stays there, which preserves a target's own common
      // section; only a null or undefined section is replaced by the standard one.
      if (sym->section == nullptr || !xol_is_com_section(sym->section)) {
        if (sym->section != nullptr && !xol_is_und_section(sym->section))
          xol_assert(__FILE__, __LINE__);
        sym->section = xol_com_section_ptr;
      }
      break;
    case xol_link_hash_type_indirect:
    case xol_link_hash_type_warning: break;
    default: XOL_ABORT();
  }
}

// The resolve step of an input's symbol: H's definition moves into SYM.
void resolve_from_entry(xol_symbol *sym, xol_link_hash_entry *h) {
  switch (h->type) {
    // The input's own symbol already describes an undefined reference, so nothing is copied.
    case xol_link_hash_type_undefined: break;
    case xol_link_hash_type_undefweak: sym->flags |= SYMF_WEAK; break;
    case xol_link_hash_type_defweak:
    case xol_link_hash_type_defined:
      sym->flags |= h->type == xol_link_hash_type_defweak ? SYMF_WEAK : SYMF_GLOBAL;
      // Once a real definition is known the symbol must stop counting as a constructor, or
      // output_decision could treat it as one.
      sym->flags &= ~SYMF_CONSTRUCTOR;
      sym->section = h->section;
      sym->value = h->value;
      break;
    case xol_link_hash_type_common:
      sym->flags |= SYMF_GLOBAL;
      sym->value = h->size;
      if (!xol_is_com_section(sym->section)) {
        if (!xol_is_und_section(sym->section)) xol_assert(__FILE__, __LINE__);
        sym->section = xol_com_section_ptr;
      }
      break;
    case xol_link_hash_type_indirect: {
      // The alias takes the definition at the end of its chain.
      xol_link_hash_entry *t = h->link;
      // The limit of 1000 steps ends the walk if the links form a cycle. If the walk stops on
      // anything but a definition, the symbol is left unchanged.
      for (uint32_t n = 0;
           t != nullptr && n < 1000 &&
           (t->type == xol_link_hash_type_indirect || t->type == xol_link_hash_type_warning);
           ++n)
        t = t->link;
      if (t != nullptr &&
          (t->type == xol_link_hash_type_defined || t->type == xol_link_hash_type_defweak)) {
        sym->flags |= SYMF_GLOBAL;
        sym->flags &= ~SYMF_CONSTRUCTOR;
        sym->section = t->section;
        sym->value = t->value;
      }
      break;
    }
    default:
      // A new entry, or a warning entry left open: the symbol stays as
      // the input gave it.
      break;
  }
}

// Whether SYM of INPUT goes into the output's table here.
bool output_decision(xol *output, xol *input, xol_link_info *info, xol_symbol *sym) {
  // The order of the tests matters: stripping overrides everything, and the global test comes
  // before the section tests, so an undefined or common global that must keep its position can
  // still be accepted.
  if (!kept_by_strip(info, sym->name)) return false;
  const uint32_t flags = sym->flags;
  // Globals normally wait for the hash table pass. The owner test matters because the input's slot
  // may by now point to another file's symbol, which that file alone may write in place.
  if ((flags & (SYMF_GLOBAL | SYMF_WEAK)) != 0)
    return sym->owner == input && (flags & SYMF_KEEP_POSITION) != 0;
  if (xol_is_ind_section(sym->section)) return false;
  // Debugging symbols survive only when nothing is stripped, even if the "some" mode lists their
  // names.
  if ((flags & SYMF_DEBUGGING) != 0) return info->strip == xol_strip_mode_none;
  if (xol_is_und_section(sym->section) || xol_is_com_section(sym->section)) return false;
  if ((flags & SYMF_LOCAL) != 0) {
    if ((flags & SYMF_WARNING) != 0) return false;
    switch (info->discard) {
      case xol_discard_mode_none: return true;
      case xol_discard_mode_labels: return !xol_is_local_label(input, sym);
      case xol_discard_mode_all: return false;
      case xol_discard_mode_merge_labels:
      default:
        // Local labels are dropped only from mergeable sections and only in a final link; a
        // relocatable link keeps them.
        return info->relocatable || (sym->section->flags & SECF_MERGE) == 0 ||
               !xol_is_local_label(input, sym);
    }
  }
  if ((flags & SYMF_CONSTRUCTOR) != 0) return info->strip != xol_strip_mode_all;
  if (flags == 0 && (input->flags & FILEF_PLUGIN) != 0) return false;
  // Any other binding (a unique or secondary definition, for one) is
  // written as a global symbol.
  sym->flags |= SYMF_GLOBAL;
  return true;
}

// State handed through the hash table traversal. The capacity is a pointer because the same
// counter was already advanced by the input pass, and ok carries a failure out, since the
// traversal's own result is not used.
struct GlobalWriter {
  xol *output;
  xol_link_info *info;
  size_t *capacity;
  bool ok;
};

bool write_global_trampoline(xol_link_hash_entry *h, void *data) {
  return _xol_generic_link_write_global_symbol(generic(h), data);
}

// Input sections with relocations bound for OUTPUT_SECTION: the count of
// its relocation slots, or -1.
int64_t count_output_relocs(xol_section *o) {
  // This must count at least as many records as the link orders will later store, because the slot
  // array is allocated once from the result and not grown. Requested relocations take one slot
  // each; a copied input section takes as many as its canonical relocations.
  int64_t count = 0;
  for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
    if (p->type == xol_link_order_type_section_reloc ||
        p->type == xol_link_order_type_symbol_reloc) {
      ++count;
    } else if (p->type == xol_link_order_type_indirect) {
      xol_section *in = p->section;
      xol *input = in->owner;
      if (in->reloc_count == 0) continue;
      int64_t size = xol_get_reloc_upper_bound(input, in);
      if (size < 0) return -1;
      // The upper bound is a size in bytes. Asking for at least 1 byte avoids malloc(0), which may
      // return null and would look like a lack of memory.
      auto *relocs = static_cast<xol_reloc **>(std::malloc(size > 0 ? size : 1));
      if (relocs == nullptr) {
        xol_set_error(xol_error_no_memory);
        return -1;
      }
      // Canonical relocations refer to entries of the input's symbol array, so the symbols must be
      // read first.
      if (!xol_generic_link_read_symbols(input)) {
        std::free(relocs);
        return -1;
      }
      int64_t n = xol_canonicalize_reloc(input, in, relocs, input->symbols);
      // Only the count is wanted here, so the pointer array is released at once, before the result
      // is checked.
      std::free(relocs);
      if (n < 0) return -1;
      if (static_cast<uint64_t>(n) != in->reloc_count) xol_assert(__FILE__, __LINE__);
      count += n;
    }
  }
  return count;
}

// Copies the input section of an indirect piece into OUTPUT.
bool indirect_link_order(xol *output, xol_link_info *info, xol_section *o, xol_link_order *p,
                         bool generic_linker) {
  XOL_ASSERT((o->flags & SECF_HAS_CONTENTS) != 0);
  xol_section *in = p->section;
  if (in->size == 0) return true;
  // The input section's recorded placement must agree with the link order, because the write below
  // uses the section's output_offset and size rather than those of the piece.
  XOL_ASSERT(in->output_section == o && in->output_offset == p->offset && in->size == p->size);
  xol *input = in->owner;

  // Without a slot array there is nowhere to put the relocations of this input. The final link
  // allocates one beforehand, so this stops callers that come here without having done so.
  if (info->relocatable && in->reloc_count > 0 && o->output_relocs == nullptr) {
    _xol_error_handler(
        xol_core::translate("Attempt to do relocatable link with %s input and %s output"),
        input->target->name, output->target->name);
    xol_set_error(xol_error_wrong_format);
    return false;
  }

  // In the generic link _xol_generic_link_output_symbols has already resolved the input's symbols.
  // For callers through _xol_default_link_order that has not happened, so they are updated here,
  // before relocation reads them.
  if (!generic_linker) {
    if (!xol_generic_link_read_symbols(input)) return false;
    for (uint32_t i = 0; i < input->symbol_count; ++i) {
      xol_symbol *sym = input->symbols[i];
      // Plain local symbols already have their final definition and need no lookup.
      if ((sym->flags & kGlobalish) == 0 && !xol_is_und_section(sym->section) &&
          !xol_is_com_section(sym->section) && !xol_is_ind_section(sym->section))
        continue;
      xol_link_hash_entry *h =
          xol_is_und_section(sym->section)
              ? xol_wrapped_link_hash_lookup(input, info, sym->name, false, false, false)
              : xol_link_hash_lookup(info->hash, sym->name, false, false, false);
      if (h != nullptr) set_symbol_from_entry(sym, h);
    }
  }

  const unsigned int opb = xol_octets_per_byte(output);
  if ((o->flags & (SECF_GROUP | SECF_LINKER_CREATED)) == SECF_GROUP) {
    // Writing a single zero byte starts the output. It has to come before o->contents is read
    // below, because that pointer is only relied on once output has begun.
    if (!output->output_started) {
      const unsigned char zero = 0;
      if (!xol_set_section_contents(output, o, &zero, 0, 1)) return false;
    }
    if (o->contents == nullptr) {
      xol_assert(__FILE__, __LINE__);
      return true;
    }
    return xol_set_section_contents(output, o, o->contents, 0, in->size);
  }

  // The stored size and the final size can differ, so the buffer takes the larger: raw_size 0x40
  // with size 0x30 gives 0x40 bytes, of which only 0x30 are written out.
  uint64_t size = in->size > in->raw_size ? in->size : in->raw_size;
  // A size read from a file is checked against the file before a buffer
  // of that size is made (compressed sections grow when read).
  if (in->compress_status == 0 && (in->flags & SECF_IN_MEMORY) == 0 && in->contents == nullptr &&
      size > xol_get_size(input)) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  auto *buffer = static_cast<unsigned char *>(xol_malloc(size));
  if (buffer == nullptr) return false;
  if (!xol_generic_link_read_symbols(input)) {
    std::free(buffer);
    return false;
  }
  unsigned char *contents = xol_get_relocated_section_contents(output, info, p, buffer,
                                                               info->relocatable, input->symbols);
  bool ok = contents != nullptr;
  uint64_t offset = 0;
  // Output offsets count in the target's bytes and the file write counts in octets: offset 0x10
  // with 2 octets per byte is written at 0x20. A product that does not fit is an error, not a
  // wrapped position.
  if (ok && __builtin_mul_overflow(in->output_offset, opb, &offset)) {
    xol_set_error(xol_error_bad_value);
    ok = false;
  }
  if (ok)
    ok = xol_set_section_contents(output, o, contents, static_cast<int64_t>(offset), in->size);
  // The relocation call may return a different buffer from the one passed in. Both then belong to
  // this function and are released separately.
  if (contents != nullptr && contents != buffer) std::free(contents);
  std::free(buffer);
  return ok;
}

}  // namespace

// Resolves one input's symbols and appends those that output_decision accepts. The input's array
// is updated even for symbols that are not written, because relocation later reads definitions
// through it. CAPACITY must be the counter that belongs to output->symbols, carried over from
// input to input.
extern "C" bool _xol_generic_link_output_symbols(xol *output, xol *input, xol_link_info *info,
                                                 size_t *capacity) {
  if (!xol_generic_link_read_symbols(input)) return false;

  // When the link asks for object symbols, the input gets one local file symbol, attached to its
  // first section that goes to the chosen output section. The break keeps it to one per input.
  if (info->object_symbols_section != nullptr) {
    for (xol_section *s = input->sections; s != nullptr; s = s->next) {
      if (s->output_section != info->object_symbols_section) continue;
      xol_symbol *file = xol_make_empty_symbol(input);
      if (file == nullptr) return false;
      file->name = input->filename;
      file->value = 0;
      file->flags = SYMF_LOCAL | SYMF_FILE;
      file->section = s;
      if (!append_symbol(output, capacity, file)) return false;
      break;
    }
  }

  const bool same_target = input->target == output->target;
  for (uint32_t i = 0; i < input->symbol_count; ++i) {
    xol_symbol *sym = input->symbols[i];
    xol_link_hash_entry *h = nullptr;
    if ((sym->flags & kGlobalish) != 0 || xol_is_und_section(sym->section) ||
        xol_is_com_section(sym->section) || xol_is_ind_section(sym->section)) {
      // An entry already attached to the symbol is used directly. Otherwise it is looked up by
      // name, which constructor symbols and unnamed symbols skip.
      if (sym->scratch.p != nullptr) {
        h = static_cast<xol_link_hash_entry *>(sym->scratch.p);
      } else if ((sym->flags & SYMF_CONSTRUCTOR) == 0 && sym->name != nullptr) {
        h = xol_is_und_section(sym->section)
                ? xol_wrapped_link_hash_lookup(input, info, sym->name, false, false, true)
                : xol_link_hash_lookup(info->hash, sym->name, false, false, true);
      }
      if (h != nullptr) {
        xol_generic_link_hash_entry *g = generic(h);
        // Replacing the slot makes relocations of different inputs share one symbol per global.
        // This is done only when input and output have the same target; otherwise the input keeps
        // its own symbol and just receives the definition.
        if (same_target && g->sym != nullptr) {
          sym = g->sym;
          input->symbols[i] = sym;
        }
        resolve_from_entry(sym, h);
      }
    }

    bool output_it = output_decision(output, input, info, sym);
    if (!output_it) continue;
    xol_section *s = sym->section;
    // Absolute symbols need no output section. Others are dropped if their section was not placed,
    // or if its output section has since been taken off the output's list.
    if (!xol_is_abs_section(s) &&
        (s == nullptr || s->output_section == nullptr || !in_output(output, s->output_section)))
      continue;
    if (!append_symbol(output, capacity, sym)) return false;
    // Marked only after a successful append. A global that was skipped above stays unmarked, so
    // the hash table pass can still write it.
    if (h != nullptr) generic(h)->written = 1;
  }
  return true;
}

// Traversal callback that appends one hash entry's symbol unless an input already did. Returning
// false signals failure to the traversal, and w->ok records it for the final link.
extern "C" bool _xol_generic_link_write_global_symbol(xol_generic_link_hash_entry *g, void *data) {
  auto *w = static_cast<GlobalWriter *>(data);
  if (g->written) return true;
  // Set before the strip test, so a stripped global also counts as written.
  // _xol_generic_reloc_link_order therefore still has to search the symbol array for its slot.
  g->written = 1;
  xol_link_hash_entry *h = &g->root;
  if (!kept_by_strip(w->info, h->root.string)) return true;
  xol_symbol *sym = g->sym;
  // An entry with no symbol from an input gets a new one. Its null section tells
  // set_symbol_from_entry that there is no earlier placement to respect.
  if (sym == nullptr) {
    sym = xol_make_empty_symbol(w->output);
    if (sym == nullptr) {
      w->ok = false;
      return false;
    }
    sym->name = h->root.string;
    sym->flags = 0;
    sym->section = nullptr;
    sym->value = 0;
  }
  set_symbol_from_entry(sym, h);
  sym->flags |= SYMF_GLOBAL;
  if (!append_symbol(w->output, w->capacity, sym)) {
    w->ok = false;
    return false;
  }
  return true;
}

// Runs the whole link and returns false at the first step that fails. The caller must have
// attached the link orders to the output sections and filled the hash table, since both are only
// read here.
extern "C" bool _xol_generic_final_link(xol *output, xol_link_info *info) {
  // A table set earlier lives in the output's memory: it is only dropped.
  output->symbols = nullptr;
  output->symbol_count = 0;
  size_t capacity = 0;

  for (xol_section *o = output->sections; o != nullptr; o = o->next)
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next)
      if (p->type == xol_link_order_type_indirect && p->section != nullptr)
        p->section->linker_mark = 1;

  bool ok = true;
  for (xol *input = info->inputs; ok && input != nullptr; input = input->next_link_input)
    ok = _xol_generic_link_output_symbols(output, input, info, &capacity);

  GlobalWriter writer{output, info, &capacity, true};
  if (ok) {
    xol_link_hash_traverse(info->hash, write_global_trampoline, &writer);
    ok = writer.ok;
  }
  // The array always has room for its terminating null.
  if (ok && output->symbols == nullptr) {
    // With no symbols at all, appending a null forces the array to exist; the count then returns
    // to 0, so the null is not counted as a symbol.
    ok = append_symbol(output, &capacity, nullptr);
    output->symbol_count = 0;
  }
  if (!ok) {
    std::free(output->symbols);
    output->symbols = nullptr;
    output->symbol_count = 0;
    return false;
  }
  output->symbols[output->symbol_count] = nullptr;

  // The array moves into the output's memory, which lives as long as the
  // output does.
  const uint64_t bytes = (uint64_t{output->symbol_count} + 1) * sizeof(xol_symbol *);
  // The move must come before the link orders: _xol_generic_reloc_link_order stores the addresses
  // of slots in this array, which would dangle if the array were freed later. For 3 symbols, 4
  // pointers are copied, the last being the null.
  auto *kept = static_cast<xol_symbol **>(xol_alloc(output, bytes));
  if (kept != nullptr) std::memcpy(kept, output->symbols, bytes);
  std::free(output->symbols);
  output->symbols = kept;
  if (kept == nullptr) {
    output->symbol_count = 0;
    return false;
  }

  if (info->relocatable) {
    for (xol_section *o = output->sections; o != nullptr; o = o->next) {
      // All slot arrays are allocated before any link order runs, since indirect_link_order
      // refuses a relocatable copy that has relocations but no array.
      int64_t count = count_output_relocs(o);
      if (count < 0) return false;
      if (count == 0) continue;
      o->output_relocs = static_cast<xol_reloc **>(
          xol_alloc(output, static_cast<uint64_t>(count) * sizeof(xol_reloc *)));
      if (o->output_relocs == nullptr) return false;
      o->flags |= SECF_RELOCS;
      // The count restarts at 0 because it now serves as the index of the next free slot while the
      // link orders run.
      o->reloc_count = 0;
    }
  }

  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      bool done;
      switch (p->type) {
        case xol_link_order_type_indirect:
          done = indirect_link_order(output, info, o, p, true);
          break;
        case xol_link_order_type_section_reloc:
        case xol_link_order_type_symbol_reloc:
          done = _xol_generic_reloc_link_order(output, info, o, p);
          break;
        default: done = _xol_default_link_order(output, info, o, p); break;
      }
      if (!done) return false;
    }
  }
  return true;
}

// Handles the link orders that need no relocation record: input copies, which are passed on as
// coming from outside the generic link, and fill data. Any other type aborts.
extern "C" bool _xol_default_link_order(xol *output, xol_link_info *info, xol_section *o,
                                        xol_link_order *p) {
  if (p->type == xol_link_order_type_indirect)
    return indirect_link_order(output, info, o, p, false);
  if (p->type != xol_link_order_type_data) XOL_ABORT();

  XOL_ASSERT((o->flags & SECF_HAS_CONTENTS) != 0);
  const uint64_t size = p->size;
  if (size == 0) return true;
  unsigned char *fill;
  if (p->pattern_size == 0) {
    const xol_arch_info *arch = output->arch;
    const bool big = output->target->byte_order == xol_endian_big;
    // With no pattern given, the architecture chooses the fill and is told whether the section
    // holds code. The default fill is always asked for the non-code kind.
    fill = static_cast<unsigned char *>(arch != nullptr && arch->fill != nullptr
                                            ? arch->fill(size, big, (o->flags & SECF_CODE) != 0)
                                            : xol_arch_default_fill(size, big, false));
    if (fill == nullptr) return false;
  } else {
    fill = static_cast<unsigned char *>(xol_malloc(size));
    if (fill == nullptr) return false;
    if (p->pattern_size >= size) {
      std::memcpy(fill, p->pattern, size);
    } else if (p->pattern_size == 1) {
      std::memset(fill, p->pattern[0], size);
    } else {
      // Repeats the pattern and cuts the last copy short: size 10 with a 4-byte pattern copies 4
      // bytes at 0, 4 bytes at 4 and 2 bytes at 8.
      for (uint64_t i = 0; i < size; i += p->pattern_size)
        std::memcpy(fill + i, p->pattern, size - i < p->pattern_size ? size - i : p->pattern_size);
    }
  }
  uint64_t offset = 0;
  bool ok = !__builtin_mul_overflow(p->offset, xol_octets_per_byte(output), &offset);
  if (!ok) xol_set_error(xol_error_bad_value);
  if (ok) ok = xol_set_section_contents(output, o, fill, static_cast<int64_t>(offset), size);
  std::free(fill);
  return ok;
}

// Builds one relocation requested by the client and stores it in the section's next slot. It needs
// a relocatable link and a slot array sized by count_output_relocs. The slot is taken last, so a
// failure leaves reloc_count unchanged.
extern "C" bool _xol_generic_reloc_link_order(xol *output, xol_link_info *info, xol_section *o,
                                              xol_link_order *p) {
  if (!info->relocatable || o->output_relocs == nullptr) XOL_ABORT();
  xol_link_order_reloc *lr = p->reloc;
  const xol_reloc_howto *howto = xol_reloc_type_lookup(output, lr->reloc);
  if (howto == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The record lives in the output's memory because output_relocs still refers to it after this
  // function returns.
  auto *r = static_cast<xol_reloc *>(xol_alloc(output, sizeof(xol_reloc)));
  if (r == nullptr) return false;
  r->offset = p->offset;
  r->howto = howto;
  const char *name;
  if (p->type == xol_link_order_type_section_reloc) {
    r->symbol = lr->section->symbol_slot;
    name = lr->section->name;
  } else {
    name = lr->name;
    xol_link_hash_entry *h = xol_wrapped_link_hash_lookup(output, info, name, false, false, true);
    // A relocation can only name a symbol that has been handled for the output. The callback
    // reports the problem, but the link fails whatever it returns.
    if (h == nullptr || !generic(h)->written) {
      if (!info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0)) return false;
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // The entry's output symbol: find its slot in the output's array.
    xol_symbol **slot = nullptr;
    for (uint32_t i = 0; i < output->symbol_count; ++i) {
      xol_symbol *s = output->symbols[i];
      // The comparison uses the entry's name, not the requested one, because wrapping or an alias
      // may have led to another entry. The binding test keeps a local symbol of the same name from
      // being picked.
      if (s != nullptr && s->name != nullptr && std::strcmp(s->name, h->root.string) == 0 &&
          (s->flags & (SYMF_GLOBAL | SYMF_WEAK)) != 0) {
        slot = &output->symbols[i];
        break;
      }
    }
    if (slot == nullptr) {
      if (!info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0)) return false;
      xol_set_error(xol_error_bad_value);
      return false;
    }
    r->symbol = slot;
  }

  // For this kind of relocation the addend is kept in the section contents, so it is encoded into
  // a zeroed field and written at the relocated place, and the record's addend becomes 0.
  // Otherwise the record itself carries it.
  if (howto->partial_inplace) {
    const unsigned int size = xol_get_reloc_size(howto);
    auto *buf = static_cast<uint8_t *>(std::calloc(1, size ? size : 1));
    if (buf == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    xol_reloc_status status = _xol_relocate_contents(howto, output, lr->addend, buf);
    bool ok = true;
    // On overflow the callback decides: if it returns true, the encoded bytes are still written
    // and the link goes on.
    if (status == xol_reloc_status_overflow)
      ok = info->callbacks->reloc_overflow(info, nullptr, name, howto->name, lr->addend, nullptr,
                                           nullptr, 0);
    else if (status != xol_reloc_status_ok)
      XOL_ABORT();
    uint64_t offset = 0;
    if (ok && __builtin_mul_overflow(p->offset, xol_octets_per_byte(output), &offset)) {
      xol_set_error(xol_error_bad_value);
      ok = false;
    }
    if (ok) ok = xol_set_section_contents(output, o, buf, static_cast<int64_t>(offset), size);
    std::free(buf);
    if (!ok) return false;
    r->addend = 0;
  } else {
    r->addend = lr->addend;
  }
  o->output_relocs[o->reloc_count++] = r;
  return true;
}

// Turns a common symbol into a defined one by reserving aligned space at the end of its section.
// The entry and section change only after both overflow checks pass, so a failure leaves them as
// they were.
extern "C" bool xol_generic_define_common_symbol(xol *output, xol_link_info *info,
                                                 xol_link_hash_entry *h) {
  (void)info;
  XOL_ASSERT(h->type == xol_link_hash_type_common);
  if (h->type != xol_link_hash_type_common || h->common == nullptr) return true;
  const xol_vma size = h->size;
  const unsigned int power = h->common->alignment_power;
  xol_vma alignment = xol_vma{xol_octets_per_byte(output)} << power;
  XOL_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
  xol_section *section = h->common->section;
  // A size from a file may be anything: the rounded place and the grown
  // section must both fit in an address.
  xol_vma place, end;
  // Rounds the section size up to the alignment: size 0x15 with alignment 8 gives 0x1c, masked to
  // 0x18. A symbol of 4 bytes is then placed at 0x18 and the section ends at 0x1c.
  if (__builtin_add_overflow(section->size, alignment - 1, &place) ||
      (place &= ~(alignment - 1), __builtin_add_overflow(place, size, &end))) {
    _xol_error_handler(xol_core::translate("%B: common symbol `%s' of size %lu does not fit"),
                       section->owner, h->root.string, static_cast<unsigned long>(size));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  section->size = place;
  // The section's alignment is only ever raised, so symbols placed earlier keep theirs.
  if (section->alignment_power < power) section->alignment_power = power;
  h->type = xol_link_hash_type_defined;
  h->section = section;
  h->value = place;
  section->size = end;
  // The section now holds allocated data, so it must no longer be treated as a common section.
  section->flags |= SECF_ALLOC;
  section->flags &= ~SECF_IS_COMMON;
  return true;
}

// Makes a section supply symbols without copying its contents. Its output is the absolute section
// at an offset equal to its own vma, so its symbols keep the addresses they had in the input.
extern "C" void _xol_generic_link_just_syms(xol_section *section, xol_link_info *info) {
  (void)info;
  section->info_kind = xol_section_info_kind_just_symbols;
  section->output_section = xol_abs_section_ptr;
  section->output_offset = section->vma;
}

extern "C" void _xol_generic_copy_link_hash_symbol_type(xol *, xol_link_hash_entry *,
                                                        xol_link_hash_entry *) {}

extern "C" bool _xol_generic_link_split_section(xol *, xol_section *) { return false; }

namespace {

constexpr uint32_t kPlacement = SECF_ALLOC | SECF_LOAD | SECF_THREAD_LOCAL;

bool usable(const xol *output, const xol_section *s) {
  return (s->flags & SECF_EXCLUDE) == 0 && in_output(output, s);
}

}  // namespace

// Picks the output section that best stands in for S, which may already be off the list. The
// nearest usable sections on either side are compared by placement flags, then read-only state,
// then code, and finally by address. With no candidate the absolute section is returned.
extern "C" xol_section *_xol_nearby_section(xol *output, xol_section *s, xol_vma address) {
  xol_section *before = nullptr, *after = nullptr;
  for (xol_section *p = s->prev; p != nullptr; p = p->prev)
    if (usable(output, p)) {
      before = p;
      break;
    }
  // If S was unlinked, its old predecessor's next pointer leads to what followed S; without a
  // predecessor the search starts at the list head. The p != s test covers an S that is still
  // linked.
  for (xol_section *p = s->prev != nullptr ? s->prev->next : output->sections; p != nullptr;
       p = p->next)
    if (p != s && usable(output, p)) {
      after = p;
      break;
    }
  if (before == nullptr && after == nullptr) return xol_abs_section_ptr;
  if (before == nullptr) return after;
  if (after == nullptr) return before;

  if ((before->flags & kPlacement) == (after->flags & kPlacement)) {
    // The two neighbours differ in this flag, so exactly one of them agrees with S, and that one
    // is chosen.
    if (((before->flags ^ after->flags) & SECF_READONLY) != 0)
      return ((before->flags ^ s->flags) & SECF_READONLY) == 0 ? before : after;
    if (((before->flags ^ after->flags) & SECF_CODE) != 0)
      return ((before->flags ^ s->flags) & SECF_CODE) == 0 ? before : after;
    return address < after->vma ? before : after;
  }
  // The neighbours differ in placement here. The following section is ruled out if its allocation
  // or thread-local state differs from that of S.
  if (((after->flags ^ s->flags) & (SECF_ALLOC | SECF_THREAD_LOCAL)) != 0) return before;
  // A loaded predecessor gives way only to a loaded successor: between loaded data and an unloaded
  // section after it, the data section wins.
  if ((before->flags & SECF_LOAD) != 0) return (after->flags & SECF_LOAD) != 0 ? after : before;
  return after;
}

namespace {

// Moves one defined symbol out of an output section that is both excluded and off the list; all
// other entries are left alone.
bool fix_one(xol_link_hash_entry *h, void *data) {
  auto *output = static_cast<xol *>(data);
  if (h->type != xol_link_hash_type_defined && h->type != xol_link_hash_type_defweak) return true;
  xol_section *s = h->section;
  if (s == nullptr || s->output_section == nullptr) return true;
  xol_section *o = s->output_section;
  if ((o->flags & SECF_EXCLUDE) == 0 || in_output(output, o)) return true;
  // The final address is kept while the base changes: offset 0x20, value 4 and vma 0x1000 give
  // 0x1024, and against a nearby section at 0x800 the new value is 0x824. The value may wrap if
  // that section lies above the address.
  xol_vma address = s->output_offset + h->value + o->vma;
  xol_section *near = _xol_nearby_section(output, o, address);
  h->section = near;
  h->value = address - near->vma;
  return true;
}

}  // namespace

// Must run after the excluded sections have been unlinked, because fix_one skips symbols whose
// output section is still on the list.
extern "C" void _xol_fix_excluded_sec_syms(xol *output, xol_link_info *info) {
  xol_link_hash_traverse(info->hash, fix_one, output);
}
