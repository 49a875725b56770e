// Section garbage collection for ELF links, and the relocation cookie the
// walks over an input section's relocations share.
//
// Collection runs after every input's symbols are added and before the
// dynamic sections are sized.  It starts from roots: sections the client
// keeps (SECF_KEEP: its KEEP list, the sections of -u and entry symbols,
// the sections of dynamically referenced or exported symbols), notes that
// are in no group, and whatever the back end adds.  From each marked
// section it follows the relocations to the sections their symbols are
// defined in, marks those, and goes on from them; a section of a COMDAT
// group brings the rest of its group.  Frame records of .eh_frame are not
// followed from the .eh_frame section itself but from the code they
// describe, so that the record of removed code does not keep anything.
// Unmarked sections are then excluded from the output, and global symbols
// defined only in them are hidden.
//
// Marking keeps its own work list: the chains of relocations in a large
// program are deep, and marking is re-entered from the frame code, so a
// call made while a marking is running only queues its section.
//
// Virtual tables: the GNU VTINHERIT and VTENTRY relocations (which a
// compiler emits under -fvtable-gc) name a table's parent and the slots
// code uses; the back ends' scanners record them here, and before marking
// every table's used slots are merged with its parents' and the
// relocations of slots nobody uses are made null, so that the functions
// only those slots name can go.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elflink/elflink.h"
#include "elflink/final-link.h"
#include "elflink/reloc-scan.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

constexpr unsigned kStbLocal = 0;

const elf_size_info *size_info(const xol *abfd) { return backend(abfd)->size_info; }

uint64_t symtab_count(const xol *abfd) {
  const elf_internal_shdr &hdr = tdata(abfd)->symtab_hdr;
  unsigned sym = size_info(abfd)->sizeof_sym;
  return sym != 0 ? hdr.sh_size / sym : 0;
}

bool defined(const elf_link_hash_entry *h) { return is_defined(h); }

}  // namespace

// ---------------------------------------------------------------------
// The relocation cookie.

extern "C" bool elf_open_reloc_scan(elf_reloc_scan *cookie, xol_link_info *info, xol_section *sec) {
  xol *abfd = sec->owner;
  elf_file_data *td = tdata(abfd);
  *cookie = elf_reloc_scan{};
  cookie->file = abfd;
  cookie->sym_hashes = td->sym_hashes;
  cookie->bad_symtab = td->bad_symtab != 0;
  const uint64_t symcount = symtab_count(abfd);
  if (cookie->bad_symtab) {
    cookie->local_count = symcount;
    cookie->first_global = 0;
  } else {
    cookie->local_count = std::min<uint64_t>(td->symtab_hdr.sh_info, symcount);
    cookie->first_global = cookie->local_count;
  }
  cookie->symbol_shift = size_info(abfd)->elf_class == ELF_CLASS64 ? 32 : 8;
  elf_internal_shdr *symtab = &td->symtab_hdr;
  if (cookie->local_count != 0) {
    cookie->local_syms = reinterpret_cast<elf_internal_sym *>(symtab->contents);
    if (cookie->local_syms == nullptr) {
      elf_internal_sym *syms =
          xol_elf_get_elf_syms(abfd, symtab, cookie->local_count, 0, nullptr, nullptr, nullptr);
      if (syms == nullptr) {
        einfo(info, "%P%X: can not read symbols: %E\n");
        return false;
      }
      if (info->keep_memory) {
        // Cached in the file's memory, which its close frees.
        auto *kept = static_cast<elf_internal_sym *>(
            xol_alloc2(abfd, cookie->local_count, sizeof(elf_internal_sym)));
        if (kept != nullptr) {
          std::memcpy(kept, syms, cookie->local_count * sizeof(elf_internal_sym));
          std::free(syms);
          syms = kept;
          symtab->contents = reinterpret_cast<unsigned char *>(kept);
        }
      }
      cookie->local_syms = syms;
    }
  }
  if (sec->reloc_count != 0 && (sec->flags & SECF_RELOCS) != 0) {
    cookie->first_rel = _xol_elf_link_read_relocs(abfd, sec, nullptr, nullptr, info->keep_memory);
    if (cookie->first_rel == nullptr) {
      if (reinterpret_cast<unsigned char *>(cookie->local_syms) != symtab->contents)
        std::free(cookie->local_syms);
      cookie->local_syms = nullptr;
      return false;
    }
    const unsigned per_ext = size_info(abfd)->int_rels_per_ext_rel;
    cookie->end_rel = cookie->first_rel + uint64_t{sec->reloc_count} * (per_ext != 0 ? per_ext : 1);
  }
  cookie->current_rel = cookie->first_rel;
  return true;
}

extern "C" void elf_close_reloc_scan(elf_reloc_scan *cookie, xol_section *sec) {
  if (cookie->first_rel != nullptr && cookie->first_rel != sdata(sec)->relocs)
    std::free(cookie->first_rel);
  if (cookie->local_syms != nullptr && cookie->file != nullptr &&
      reinterpret_cast<unsigned char *>(cookie->local_syms) !=
          tdata(cookie->file)->symtab_hdr.contents)
    std::free(cookie->local_syms);
  cookie->first_rel = cookie->current_rel = cookie->end_rel = nullptr;
  cookie->local_syms = nullptr;
}

// ---------------------------------------------------------------------
// Marking.

namespace {

// The sections marked but not yet walked, while a marking runs.  The
// library is not re-entrant, so one list serves.
std::vector<xol_section *> *g_pending = nullptr;

bool is_elf_input(const xol *abfd) {
  return abfd != nullptr && is_elf(abfd) && (abfd->flags & FILEF_DYNAMIC) == 0;
}

// Walks one marked section: its group's next member, its relocations and
// the frame records of its code.
bool walk_section(xol_link_info *info, xol_section *sec, elf_gc_mark_hook_fn hook,
                  std::vector<xol_section *> &pending) {
  elf_section_data *d = sdata(sec);
  if (d == nullptr) return true;
  xol_section *next = d->next_in_group;
  if (next != nullptr && next != sec && !next->gc_mark) {
    next->gc_mark = 1;
    pending.push_back(next);
  }
  xol *abfd = sec->owner;
  elf_file_data *td = tdata(abfd);
  // The frame section itself is not walked: its records are reached from
  // the code they describe (the code section's FDE list), so that the
  // record of removed code keeps nothing.
  if ((sec->flags & SECF_RELOCS) != 0 && sec->reloc_count != 0 && sec != td->eh_frame_section) {
    elf_reloc_scan cookie;
    if (!elf_open_reloc_scan(&cookie, info, sec)) return false;
    bool ok = true;
    for (; ok && cookie.current_rel < cookie.end_rel; cookie.current_rel++)
      ok = _xol_elf_gc_mark_reloc(info, sec, hook, &cookie);
    elf_close_reloc_scan(&cookie, sec);
    if (!ok) return false;
  }
  if (td->eh_frame_section != nullptr && d->fde_list != nullptr) {
    elf_reloc_scan cookie;
    if (!elf_open_reloc_scan(&cookie, info, td->eh_frame_section)) return false;
    bool ok = _xol_elf_gc_mark_fdes(info, sec, hook, &cookie);
    elf_close_reloc_scan(&cookie, td->eh_frame_section);
    if (!ok) return false;
  }
  return true;
}

// Marks, through COOKIE of the frame section, the relocations of the
// entry E: those from its first relocation while they lie inside it.
bool mark_entry_relocs(xol_link_info *info, xol_section *frames, elf_gc_mark_hook_fn hook,
                       elf_reloc_scan *cookie, const eh_cie_fde *e) {
  if (cookie->first_rel == nullptr) return true;
  uint64_t count = static_cast<uint64_t>(cookie->end_rel - cookie->first_rel);
  if (e->reloc_index >= count) return true;
  uint64_t end = uint64_t{e->offset} + e->size;
  for (cookie->current_rel = cookie->first_rel + e->reloc_index;
       cookie->current_rel < cookie->end_rel && cookie->current_rel->r_offset < end;
       cookie->current_rel++)
    if (!_xol_elf_gc_mark_reloc(info, frames, hook, cookie)) return false;
  return true;
}

}  // namespace

extern "C" {

bool _xol_elf_gc_mark(xol_link_info *info, xol_section *sec, elf_gc_mark_hook_fn hook) {
  sec->gc_mark = 1;
  if (g_pending != nullptr) {
    // A marking is running (reached from the frame code, or a hook): the
    // section joins its list.
    g_pending->push_back(sec);
    return true;
  }
  std::vector<xol_section *> pending{sec};
  g_pending = &pending;
  bool ok = true;
  while (ok && !pending.empty()) {
    xol_section *s = pending.back();
    pending.pop_back();
    ok = walk_section(info, s, hook, pending);
  }
  g_pending = nullptr;
  return ok;
}

bool _xol_elf_gc_mark_fdes(xol_link_info *info, xol_section *code, elf_gc_mark_hook_fn hook,
                           elf_reloc_scan *cookie) {
  elf_section_data *d = code != nullptr ? sdata(code) : nullptr;
  if (d == nullptr || code->owner == nullptr || cookie == nullptr) return true;
  xol_section *frames = tdata(code->owner)->eh_frame_section;
  if (frames == nullptr) return true;
  for (auto *fde = static_cast<eh_cie_fde *>(d->fde_list); fde != nullptr;
       fde = fde->u.fde.next_for_section) {
    if (!mark_entry_relocs(info, frames, hook, cookie, fde)) return false;
    eh_cie_fde *cie = fde->u.fde.cie_inf;
    if (cie != nullptr && !cie->u.cie.gc_mark) {
      cie->u.cie.gc_mark = 1;
      if (!mark_entry_relocs(info, frames, hook, cookie, cie)) return false;
    }
  }
  return true;
}

xol_section *_xol_elf_gc_mark_rsec(xol_link_info *info, xol_section *sec, elf_gc_mark_hook_fn hook,
                                   elf_reloc_scan *cookie) {
  if (cookie->current_rel == nullptr) return nullptr;
  uint64_t r_symndx = cookie->current_rel->r_info >> cookie->symbol_shift;
  if (r_symndx == 0) return nullptr;
  bool global =
      r_symndx >= cookie->local_count ||
      (cookie->local_syms != nullptr && (cookie->local_syms[r_symndx].st_info >> 4) != kStbLocal);
  if (global) {
    if (r_symndx < cookie->first_global || cookie->sym_hashes == nullptr ||
        cookie->file == nullptr || r_symndx >= symtab_count(cookie->file))
      return nullptr;
    elf_link_hash_entry *h = cookie->sym_hashes[r_symndx - cookie->first_global];
    // Indirect and warning links were checked for loops when made; the
    // walk is bounded all the same.
    for (int guard = 0; h != nullptr && guard < 1 << 20 &&
                        (h->root.type == xol_link_hash_type_indirect ||
                         h->root.type == xol_link_hash_type_warning);
         guard++)
      h = elf_entry(h->root.link);
    if (h == nullptr) return nullptr;
    h->mark = 1;
    // The non-weak definition of a library's weak symbol keeps the
    // dynamic information of both.
    if (h->u.strong_alias != nullptr && h->def_dynamic && !h->def_regular)
      h->u.strong_alias->mark = 1;
    return hook(sec, info, cookie->current_rel, h, nullptr);
  }
  if (cookie->local_syms == nullptr) return nullptr;
  return hook(sec, info, cookie->current_rel, nullptr, &cookie->local_syms[r_symndx]);
}

bool _xol_elf_gc_mark_reloc(xol_link_info *info, xol_section *sec, elf_gc_mark_hook_fn hook,
                            elf_reloc_scan *cookie) {
  xol_section *rsec = _xol_elf_gc_mark_rsec(info, sec, hook, cookie);
  if (rsec == nullptr || rsec->gc_mark) return true;
  xol *owner = rsec->owner;
  if (owner == nullptr || !is_elf_input(owner)) {
    rsec->gc_mark = 1;
    return true;
  }
  return _xol_elf_gc_mark(info, rsec, hook);
}

xol_section *_xol_elf_gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *,
                                   elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    switch (h->root.type) {
      case xol_link_hash_type_defined:
      case xol_link_hash_type_defweak: return h->root.section;
      case xol_link_hash_type_common: return h->root.common->section;
      case xol_link_hash_type_undefined:
      case xol_link_hash_type_undefweak: {
        const char *name = h->root.root.string;
        const char *sec_name = nullptr;
        if (std::strncmp(name, "__start_", 8) == 0)
          sec_name = name + 8;
        else if (std::strncmp(name, "__stop_", 7) == 0)
          sec_name = name + 7;
        if (sec_name == nullptr || *sec_name == '\0') return nullptr;
        // The first section of that name in every input is kept.
        for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
          xol_section *s = xol_get_section_by_name(in, sec_name);
          if (s != nullptr) s->flags |= SECF_KEEP;
        }
        return nullptr;
      }
      default: return nullptr;
    }
  }
  if (sym == nullptr) return nullptr;
  return xol_section_from_elf_index(sec->owner, sym->st_shndx);
}

bool _xol_elf_gc_mark_extra_sections(xol_link_info *info, void *) {
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (!is_elf_input(in)) continue;
    bool some_marked = false;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_LINKER_CREATED) != 0)
        s->gc_mark = 1;
      else if (s->gc_mark)
        some_marked = true;
    }
    if (!some_marked) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      elf_section_data *d = sdata(s);
      bool first_of_group = d == nullptr || d->next_in_group == nullptr || d->next_in_group == s;
      if (!first_of_group) continue;
      if ((s->flags & SECF_DEBUGGING) != 0 ||
          (s->flags & (SECF_ALLOC | SECF_LOAD | SECF_RELOCS)) == 0)
        s->gc_mark = 1;
    }
  }
  return true;
}

bool xol_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<xol_link_info *>(data);
  if (!defined(h)) return true;
  bool exported = !(info->executable && !info->export_dynamic) && h->def_regular &&
                  (visibility(h->other) == 0 || visibility(h->other) == 3) &&
                  (std::strchr(h->root.root.string, '@') != nullptr ||
                   !xol_hide_sym_by_version(info->version_info, h->root.root.string));
  // The standard sections (an absolute symbol's) are shared and always kept.
  if ((h->ref_dynamic || exported) && h->root.section->owner != nullptr)
    h->root.section->flags |= SECF_KEEP;
  return true;
}

void _xol_elf_gc_keep(xol_link_info *info) {
  for (xol_link_name_list *n = info->gc_symbols; n != nullptr; n = n->next) {
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, n->name, false, false, false);
    if (h == nullptr) continue;
    if ((h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak) &&
        !xol_is_abs_section(h->section))
      h->section->flags |= SECF_KEEP;
  }
}

}  // extern "C"

// ---------------------------------------------------------------------
// Virtual tables.

namespace {

unsigned slot_size(const xol *abfd) { return 1u << size_info(abfd)->log_file_align; }

elf_vtable_usage *vtable_of(xol *abfd, elf_link_hash_entry *h) {
  if (h->vtable == nullptr) h->vtable = xol_zalloc(abfd, sizeof(elf_vtable_usage));
  return static_cast<elf_vtable_usage *>(h->vtable);
}

bool has_parent(const elf_vtable_usage *v) {
  return v != nullptr && v->parent != nullptr && v->parent != ELF_VTABLE_PARENT_UNKNOWN;
}

// Merges the used slots of H's ancestors into H's: the ancestors first,
// on an explicit list (a chain of parents may be long, and may loop in a
// bad input: a table already on the list is not taken again).
void inherit_vtable_slots(elf_link_hash_entry *h, unsigned slot) {
  std::vector<elf_link_hash_entry *> chain;
  for (elf_link_hash_entry *e = h; e != nullptr;) {
    auto *v = static_cast<elf_vtable_usage *>(e->vtable);
    if (v == nullptr || !has_parent(v) || (v->used != nullptr && v->used[-1] != 0)) break;
    if (std::find(chain.begin(), chain.end(), e) != chain.end()) break;
    chain.push_back(e);
    e = v->parent;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto *v = static_cast<elf_vtable_usage *>((*it)->vtable);
    auto *pv = static_cast<elf_vtable_usage *>(v->parent->vtable);
    if (v->used != nullptr && v->used[-1] != 0) continue;
    if (v->used == nullptr) {
      if (pv != nullptr) {
        v->used = pv->used;
        v->size = pv->size;
      }
      continue;
    }
    v->used[-1] = 1;
    if (pv == nullptr || pv->used == nullptr) continue;
    uint64_t n = std::min(pv->size, v->size) / slot;
    for (uint64_t i = 0; i < n; i++)
      if (pv->used[i] != 0) v->used[i] = 1;
  }
}

// Makes the relocations of the unused slots of H's table null.
bool null_unused_vtable_relocs(elf_link_hash_entry *h, xol_link_info *) {
  auto *v = static_cast<elf_vtable_usage *>(h->vtable);
  if (!has_parent(v)) return true;
  XOL_ASSERT(defined(h));
  if (!defined(h)) return true;
  xol_section *sec = h->root.section;
  if (sec == nullptr || sec->owner == nullptr || !is_elf(sec->owner)) return true;
  if ((sec->flags & SECF_RELOCS) == 0 || sec->reloc_count == 0) return true;
  elf_internal_rela *rels = _xol_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true);
  if (rels == nullptr) return false;
  const unsigned slot = slot_size(sec->owner);
  const unsigned per_ext = size_info(sec->owner)->int_rels_per_ext_rel;
  uint64_t n = uint64_t{sec->reloc_count} * (per_ext != 0 ? per_ext : 1);
  uint64_t start = h->root.value, end;
  if (add_overflows(start, h->size, &end)) end = UINT64_MAX;
  for (uint64_t i = 0; i < n; i++) {
    elf_internal_rela &r = rels[i];
    if (r.r_offset < start || r.r_offset >= end) continue;
    // A slot no entry relocation named (none at all, or past the slots
    // recorded) is unused.
    uint64_t at = r.r_offset - start;
    if (v->used != nullptr && at < v->size && v->used[at / slot] != 0) continue;
    r.r_offset = r.r_info = 0;
    r.r_addend = 0;
  }
  return true;
}

bool for_each_vtable(xol_link_info *info, bool (*fn)(elf_link_hash_entry *, xol_link_info *)) {
  struct Walk {
    xol_link_info *info;
    bool (*fn)(elf_link_hash_entry *, xol_link_info *);
    bool ok;
  } w{info, fn, true};
  xol_link_hash_traverse(
      info->hash,
      [](xol_link_hash_entry *e, void *data) {
        auto *w = static_cast<Walk *>(data);
        elf_link_hash_entry *h = elf_entry(e);
        if (has_parent(static_cast<elf_vtable_usage *>(h->vtable)) && !w->fn(h, w->info)) {
          w->ok = false;
          return false;
        }
        return true;
      },
      &w);
  return w.ok;
}

}  // namespace

extern "C" {

bool xol_elf_gc_record_vtinherit(xol *input, xol_section *sec, elf_link_hash_entry *h,
                                 uint64_t offset) {
  // The child: the first global of the input defined at OFFSET in SEC.
  elf_file_data *td = tdata(input);
  uint64_t symcount = symtab_count(input);
  uint64_t first = td->bad_symtab ? 0 : std::min<uint64_t>(td->symtab_hdr.sh_info, symcount);
  elf_link_hash_entry *child = nullptr;
  for (uint64_t i = 0; td->sym_hashes != nullptr && i < symcount - first; i++) {
    elf_link_hash_entry *e = td->sym_hashes[i];
    if (e != nullptr && defined(e) && e->root.section == sec && e->root.value == offset) {
      child = e;
      break;
    }
  }
  if (child == nullptr) {
    xol_core::report("%B: %A+%lu: No symbol found for INHERIT", input, sec,
                     static_cast<unsigned long>(offset));
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_vtable_usage *v = vtable_of(input, child);
  if (v == nullptr) return false;
  v->parent = h != nullptr ? h : ELF_VTABLE_PARENT_UNKNOWN;
  return true;
}

bool xol_elf_gc_record_vtentry(xol *input, xol_section *sec, elf_link_hash_entry *h,
                               uint64_t addend) {
  const unsigned slot = slot_size(input);
  // The slot must lie inside the table: within the symbol's size when the
  // table is defined here with a size, else within a bound no real table
  // reaches.
  constexpr uint64_t kUnsizedLimit = uint64_t{1} << 24;
  uint64_t limit = defined(h) && h->size != 0 ? h->size : kUnsizedLimit * slot;
  uint64_t grown;
  if (addend >= limit || add_overflows(addend, slot, &grown)) {
    xol_core::report("%B: %A: virtual table entry offset %lu outside its table", input, sec,
                     static_cast<unsigned long>(addend));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  elf_vtable_usage *v = vtable_of(input, h);
  if (v == nullptr) return false;
  if (addend >= v->size || v->used == nullptr) {
    uint64_t size;
    if (!defined(h))
      size = std::max(grown, v->size * 2);  // an unsized table grows by doubling
    else if (addend >= h->size)
      size = grown;
    else
      size = h->size;
    size = std::max(std::min(size, limit + slot), v->size);
    size = (size + slot - 1) / slot * slot;
    uint64_t n = size / slot + 1;
    auto *block = static_cast<uint32_t *>(xol_zalloc2(input, n, sizeof(uint32_t)));
    if (block == nullptr) return false;
    // The old flags, the done flag at index -1 included, carry over; the
    // old block stays in the input's memory until it is closed.
    if (v->used != nullptr)
      std::memcpy(block, v->used - 1, (v->size / slot + 1) * sizeof(uint32_t));
    v->used = block + 1;
    v->size = size;
  }
  v->used[addend / slot] = 1;
  return true;
}

}  // extern "C"

// ---------------------------------------------------------------------
// The collection.

namespace {

bool mark_roots(xol_link_info *info, elf_gc_mark_hook_fn hook, bool *marked_any) {
  *marked_any = false;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (!is_elf_input(in)) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if (s->gc_mark || (s->flags & SECF_EXCLUDE) != 0) continue;
      elf_section_data *d = sdata(s);
      bool note =
          d != nullptr && d->this_hdr.sh_type == ELF_SHT_NOTE && d->next_in_group == nullptr;
      if ((s->flags & SECF_KEEP) == 0 && !note) continue;
      *marked_any = true;
      if (!_xol_elf_gc_mark(info, s, hook)) return false;
    }
  }
  return true;
}

bool sweep(xol_link_info *info, const elf_backend_record *be) {
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (!is_elf_input(in)) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      elf_section_data *d = sdata(s);
      if ((s->flags & SECF_GROUP) != 0 && d != nullptr && d->next_in_group != nullptr)
        s->gc_mark = d->next_in_group->gc_mark;
      if (s->gc_mark || (s->flags & SECF_EXCLUDE) != 0) continue;
      s->flags |= SECF_EXCLUDE;
      // A duplicate COMDAT or link-once copy was discarded before, not
      // found unused: it is not reported.
      bool duplicate = s->kept_section != nullptr;
      if (info->print_gc_sections && s->size != 0 && !duplicate)
        xol_core::report("Removing unused section '%s' in file '%B'", in, s->name);
      // The counts the scan took for the section's relocations are given
      // back: the scan saw every section not yet discarded (one a client
      // has not placed yet too), bar debugging sections stripped.
      const bool strip_debug =
          info->strip == xol_strip_mode_debugger || info->strip == xol_strip_mode_all;
      if (be->gc_sweep_hook != nullptr && (s->flags & SECF_RELOCS) != 0 && s->reloc_count != 0 &&
          !xol_is_abs_section(s->output_section) &&
          !((s->flags & SECF_DEBUGGING) != 0 && strip_debug)) {
        elf_internal_rela *rels =
            _xol_elf_link_read_relocs(in, s, nullptr, nullptr, info->keep_memory);
        if (rels == nullptr) return false;
        bool ok = be->gc_sweep_hook(in, info, s, rels);
        if (rels != d->relocs) std::free(rels);
        if (!ok) return false;
      }
    }
  }
  return true;
}

struct HideWalk {
  xol_link_info *info;
};

bool hide_unmarked(xol_link_hash_entry *e, void *data) {
  auto *w = static_cast<HideWalk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->mark) return true;
  bool hide_it = is_undefined(h) || (defined(h) && !(h->def_regular && h->root.section->gc_mark));
  if (!hide_it) return true;
  hide(w->info, h, true);
  h->def_regular = 0;
  h->ref_regular = 0;
  h->ref_regular_nonweak = 0;
  return true;
}

}  // namespace

extern "C" bool xol_elf_gc_sections(xol *output, xol_link_info *info) {
  const elf_backend_record *be =
      output != nullptr && output->target->flavour == xol_flavour_elf ? backend(output) : nullptr;
  elf_link_hash_table *t = elf_table(info);
  if (be == nullptr || !be->can_gc_sections || t == nullptr) {
    xol_core::report("Warning: gc-sections option ignored");
    return true;
  }
  if (be->gc_keep != nullptr)
    be->gc_keep(info);
  else
    _xol_elf_gc_keep(info);

  // Frame sections: each input's .eh_frame is parsed, and the first one
  // parsed becomes the input's frame section, whose relocations marking
  // does not follow (its records are reached from the code they
  // describe).  A section that does not parse is an ordinary section.
  _xol_elf_begin_eh_frame_parsing(info);
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (!is_elf_input(in)) continue;
    for (xol_section *s = xol_get_section_by_name(in, ".eh_frame"); s != nullptr;
         s = xol_get_next_section_by_name(s)) {
      if (s->owner != in) continue;
      elf_reloc_scan cookie;
      if (!elf_open_reloc_scan(&cookie, info, s)) break;
      _xol_elf_parse_eh_frame(in, info, s, &cookie);
      if (s->info_kind == xol_section_info_kind_eh_frame &&
          (s->flags & SECF_LINKER_CREATED) == 0 && tdata(in)->eh_frame_section == nullptr)
        tdata(in)->eh_frame_section = s;
      elf_close_reloc_scan(&cookie, s);
    }
  }
  _xol_elf_end_eh_frame_parsing(info);

  if (!for_each_vtable(info, [](elf_link_hash_entry *h, xol_link_info *i) {
        inherit_vtable_slots(h, slot_size(i->output));
        return true;
      }))
    return false;
  if (!for_each_vtable(info, null_unused_vtable_relocs)) return false;

  if (t->dynamic_sections_created) {
    auto fn = be->gc_mark_dynamic_ref != nullptr ? be->gc_mark_dynamic_ref
                                                 : xol_elf_gc_mark_dynamic_ref_symbol;
    struct Dyn {
      bool (*fn)(elf_link_hash_entry *, void *);
      xol_link_info *info;
    } dyn{fn, info};
    xol_link_hash_traverse(
        info->hash,
        [](xol_link_hash_entry *e, void *data) {
          auto *d = static_cast<Dyn *>(data);
          return d->fn(elf_entry(e), d->info);
        },
        &dyn);
  }

  elf_gc_mark_hook_fn hook = be->gc_mark_hook != nullptr ? be->gc_mark_hook : _xol_elf_gc_mark_hook;
  // A __start_/__stop_ reference keeps sections while marking runs; the
  // roots are taken again until no new one appears.
  for (bool again = true; again;)
    if (!mark_roots(info, hook, &again)) return false;
  bool (*extra)(xol_link_info *, void *) = be->gc_mark_extra_sections != nullptr
                                               ? be->gc_mark_extra_sections
                                               : _xol_elf_gc_mark_extra_sections;
  if (!extra(info, reinterpret_cast<void *>(hook))) return false;

  if (!sweep(info, be)) return false;
  HideWalk w{info};
  xol_link_hash_traverse(info->hash, hide_unmarked, &w);
  // Hidden symbols left the dynamic symbol table: the rest are numbered
  // again (and once more when the dynamic sections are sized).
  uint64_t section_syms = 0;
  elf_renumber_dynamic_symbols(output, info, &section_syms);
  return true;
}

// ---------------------------------------------------------------------
// GOT offsets for back ends that count GOT references.

extern "C" {

uint64_t _xol_elf_default_got_elt_size(xol *output, xol_link_info *, elf_link_hash_entry *, xol *,
                                       uint64_t) {
  return size_info(output)->arch_size / 8;
}

bool xol_elf_gc_common_finalize_got_offsets(xol *output, xol_link_info *info) {
  XOL_ASSERT(output == info->output);
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  const elf_backend_record *be = backend(output);
  auto elt = be->got_elt_size != nullptr ? be->got_elt_size : _xol_elf_default_got_elt_size;
  uint64_t gotoff = be->want_got_plt ? 0 : be->got_header_size;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (!is_elf(in)) continue;
    auto *local_got = static_cast<int64_t *>(tdata(in)->local_got);
    if (local_got == nullptr) continue;
    uint64_t count = symtab_count(in);
    uint64_t locals =
        tdata(in)->bad_symtab ? count : std::min<uint64_t>(tdata(in)->symtab_hdr.sh_info, count);
    for (uint64_t i = 0; i < locals; i++) {
      if (local_got[i] > 0) {
        local_got[i] = static_cast<int64_t>(gotoff);
        gotoff += elt(output, info, nullptr, in, i);
      } else {
        local_got[i] = -1;
      }
    }
  }
  struct Walk {
    xol *output;
    xol_link_info *info;
    uint64_t (*elt)(xol *, xol_link_info *, elf_link_hash_entry *, xol *, uint64_t);
    uint64_t gotoff;
  } w{output, info, elt, gotoff};
  xol_link_hash_traverse(
      info->hash,
      [](xol_link_hash_entry *e, void *data) {
        auto *w = static_cast<Walk *>(data);
        elf_link_hash_entry *h = elf_entry(e);
        if (h->got.refcount > 0) {
          h->got.offset = w->gotoff;
          w->gotoff += w->elt(w->output, w->info, h, nullptr, 0);
        } else {
          h->got.offset = static_cast<uint64_t>(-1);
        }
        return true;
      },
      &w);
  return true;
}

bool xol_elf_gc_common_final_link(xol *output, xol_link_info *info) {
  if (!xol_elf_gc_common_finalize_got_offsets(output, info)) return false;
  return xol_elf_final_link(output, info);
}

}  // extern "C"
