// The link pieces the x86-64 and i386 back ends share.  Both link hash
// entries carry the same fields after the ELF entry (the dynamic
// relocations a symbol may need per input section, its GOT kind, its
// TLS-descriptor offset), and both tables keep their local STT_GNU_IFUNC
// entries in a hash table of their own; the entry and table operations
// are templates over those types.  The sizing steps that agree but for the
// word size, the size of a dynamic relocation record and the idea of
// "position-independent output" are templates over a traits type naming
// them:
//
//   struct Traits {
//     static constexpr uint64_t kWord;          // a GOT word's size
//     static bool pic(const xol_link_info *);   // loadable anywhere
//     static bool readonly_output(const xol_section *);
//     // Whether an indirect function's GOT entry is left out beyond the
//     // shared conditions.
//     static bool ifunc_no_got(const xol_link_info *);
//   };
#ifndef XOL_X86_ELF_X86_LINK_COMMON_H
#define XOL_X86_ELF_X86_LINK_COMMON_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/htab.h>
#include <xol/link.h>
#include <xol/objalloc.h>

#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"

namespace xol_x86 {

// The name of H for messages: local indirect-function entries have none.
inline const char *entry_name(const elf_link_hash_entry *h) {
  return h->root.root.string != nullptr ? h->root.root.string : "(local STT_GNU_IFUNC)";
}

// A message through the link's own reporting callback, when it has one.
template <typename... Args>
void link_einfo(xol_link_info *info, const char *format, Args... args) {
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(xol_core::translate(format), args...);
}

// ---------------------------------------------------------------------
// The link hash table and its entries.

// Makes or initialises an entry of type ENTRY: no dynamic relocations, GOT
// kind unknown (0), no TLS descriptor.
template <typename Entry>
xol_hash_entry *x86_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                      const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(Entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_elf_link_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *e = reinterpret_cast<Entry *>(entry);
  e->dyn_relocs = nullptr;
  e->tls_type = 0;
  e->tlsdesc_got = -1;
  return entry;
}

// Frees a table of type TABLE with its local-IFUNC table and memory.
template <typename Table>
void x86_link_hash_table_free(xol_link_hash_table *table) {
  if (table == nullptr) return;
  auto *t = reinterpret_cast<Table *>(table);
  if (t->loc_hash_table != nullptr) htab_delete(t->loc_hash_table);
  if (t->loc_hash_memory != nullptr) objalloc_free(t->loc_hash_memory);
  t->loc_hash_table = nullptr;
  t->loc_hash_memory = nullptr;
  _xol_elf_link_hash_table_free(table);
}

// Moves what IND carries onto DIR: its dynamic relocations (nodes for the
// same section merged), its GOT kind when IND is an indirection and DIR
// has no GOT use yet, and the ELF entry's fields.
template <typename Entry>
void x86_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                 elf_link_hash_entry *ind) {
  auto *edir = reinterpret_cast<Entry *>(dir);
  auto *eind = reinterpret_cast<Entry *>(ind);
  if (eind->dyn_relocs != nullptr) {
    if (edir->dyn_relocs != nullptr) {
      // Fold the source's nodes for sections the destination lists.
      for (elf_dyn_relocs **pp = &eind->dyn_relocs; *pp != nullptr;) {
        elf_dyn_relocs *p = *pp, *q = edir->dyn_relocs;
        for (; q != nullptr; q = q->next)
          if (q->sec == p->sec) break;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
    }
    elf_dyn_relocs **tail = &eind->dyn_relocs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = edir->dyn_relocs;
    edir->dyn_relocs = eind->dyn_relocs;
    eind->dyn_relocs = nullptr;
  }
  if (ind->root.type == xol_link_hash_type_indirect && dir->got.refcount <= 0) {
    edir->tls_type = eind->tls_type;
    eind->tls_type = 0;
  }
  if (ind->root.type != xol_link_hash_type_indirect && dir->dynamic_adjusted) {
    // A weak definition copied onto an entry already adjusted: the
    // reference bits only.
    dir->ref_dynamic |= ind->ref_dynamic;
    dir->ref_regular |= ind->ref_regular;
    dir->ref_regular_nonweak |= ind->ref_regular_nonweak;
    dir->needs_plt |= ind->needs_plt;
    dir->pointer_equality_needed |= ind->pointer_equality_needed;
  } else {
    _xol_elf_link_hash_copy_indirect(info, dir, ind);
  }
}

// Local STT_GNU_IFUNC entries live in a hash table of their own, keyed by
// (input identifier, symbol index), kept in the ELF entry's indx and
// dynstr_index.
inline uint32_t local_ifunc_hash_of(uint64_t id, uint64_t symndx) {
  uint32_t i = static_cast<uint32_t>(id);
  return (((i & 0xffu) << 24) | ((i & 0xff00u) << 8)) ^ (i >> 16) ^ static_cast<uint32_t>(symndx);
}

template <typename Entry>
uint32_t local_ifunc_hash(const void *p) {
  auto *e = static_cast<const Entry *>(p);
  return local_ifunc_hash_of(static_cast<uint64_t>(e->elf.indx), e->elf.dynstr_index);
}

template <typename Entry>
int local_ifunc_eq(const void *a, const void *b) {
  auto *x = static_cast<const Entry *>(a);
  auto *y = static_cast<const Entry *>(b);
  return x->elf.indx == y->elf.indx && x->elf.dynstr_index == y->elf.dynstr_index;
}

// The local-IFUNC entry of symbol SYMNDX of ABFD in TABLE, made (zeroed,
// no dynamic symbol, no TLS descriptor) when CREATE; null when absent or
// out of memory.
template <typename Entry, typename Table>
Entry *local_ifunc_entry(Table *table, xol *abfd, uint64_t symndx, bool create) {
  Entry key{};
  key.elf.indx = static_cast<int64_t>(abfd->id);
  key.elf.dynstr_index = symndx;
  uint32_t h = local_ifunc_hash_of(abfd->id, symndx);
  void **slot =
      htab_find_slot_with_hash(table->loc_hash_table, &key, h, create ? HTAB_ADD : HTAB_NO_ADD);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<Entry *>(*slot);
  auto *e = static_cast<Entry *>(objalloc_quick_alloc(table->loc_hash_memory, sizeof(Entry)));
  if (e == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  std::memset(e, 0, sizeof *e);
  e->elf.indx = static_cast<int64_t>(abfd->id);
  e->elf.dynindx = -1;
  e->elf.dynstr_index = symndx;
  e->tlsdesc_got = -1;
  *slot = e;
  return e;
}

// ---------------------------------------------------------------------
// Scanning and sweeping.

// Counts one dynamic relocation of SEC (a pc-relative one when PC): on the
// node for SEC at the head of ENTRY_HEAD, the list of a global entry, or,
// for a local symbol (ENTRY_HEAD null), on the list of the section ISYM
// lies in (SEC when unknown).  New nodes are allocated in DYNOBJ; false
// when out of memory.
inline bool count_dyn_reloc(xol *abfd, xol *dynobj, xol_section *sec, elf_dyn_relocs **entry_head,
                            const elf_internal_sym *isym, bool pc) {
  elf_dyn_relocs **head = entry_head;
  if (head == nullptr) {
    xol_section *s = isym != nullptr ? xol_section_from_elf_index(abfd, isym->st_shndx) : nullptr;
    if (s == nullptr) s = sec;
    elf_section_data *d = xol_elf::sdata(s);
    if (d == nullptr) d = xol_elf::sdata(sec);
    head = &d->local_dynrel;
  }
  elf_dyn_relocs *p = *head;
  if (p == nullptr || p->sec != sec) {
    p = static_cast<elf_dyn_relocs *>(xol_alloc(dynobj, sizeof *p));
    if (p == nullptr) return false;
    p->next = *head;
    p->sec = sec;
    p->count = 0;
    p->pc_count = 0;
    *head = p;
  }
  p->count += 1;
  if (pc) p->pc_count += 1;
  return true;
}

// Takes SEC's node off the dynamic relocations at HEAD (the sweep of a
// removed section).
inline void drop_section_dyn_relocs(elf_dyn_relocs **head, const xol_section *sec) {
  for (elf_dyn_relocs **pp = head; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->sec == sec) {
      *pp = (*pp)->next;
      break;
    }
}

// ---------------------------------------------------------------------
// Sizing.

// Drops the pc-relative part of every node; nodes that fall to 0 go.
inline void drop_pc_relative(elf_dyn_relocs **head) {
  for (elf_dyn_relocs **pp = head; *pp != nullptr;) {
    elf_dyn_relocs *p = *pp;
    p->count -= p->pc_count;
    p->pc_count = 0;
    if (p->count <= 0)
      *pp = p->next;
    else
      pp = &p->next;
  }
}

// The dynamic relocations of H in an output loaded at a fixed address:
// kept only for a symbol another module defines or one left undefined in
// a dynamic link, and only once it has a dynamic symbol.  False when the
// symbol could not be made dynamic.
inline bool keep_fixed_dyn_relocs(xol_link_info *info, elf_link_hash_entry *h, bool dyn,
                                  elf_dyn_relocs **head) {
  bool keep = !h->non_got_ref && ((h->def_dynamic && !h->def_regular) ||
                                  (dyn && (h->root.type == xol_link_hash_type_undefweak ||
                                           h->root.type == xol_link_hash_type_undefined)));
  if (keep) {
    if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
      return false;
    if (h->dynindx == -1) keep = false;
  }
  if (!keep) *head = nullptr;
  return true;
}

// The dynamic relocations of an undefined weak H in a position-independent
// output: none when it is not default visibility, else a dynamic symbol.
inline bool undefweak_dyn_relocs(xol_link_info *info, elf_link_hash_entry *h,
                                 elf_dyn_relocs **head) {
  if (*head != nullptr && h->root.type == xol_link_hash_type_undefweak) {
    if (ELF_ST_VISIBILITY(h->other) != 0)
      *head = nullptr;
    else if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
      return false;
  }
  return true;
}

// Room for the records of every node in its section's relocation section,
// RSIZE bytes each.
inline bool size_dyn_relocs(const elf_dyn_relocs *head, uint64_t rsize) {
  for (const elf_dyn_relocs *p = head; p != nullptr; p = p->next) {
    xol_section *sreloc = xol_elf::sdata(p->sec)->sreloc;
    if (sreloc == nullptr) {
      xol_core::report("%B: dynamic relocations in section `%A' without a relocation section",
                       p->sec->owner, p->sec);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    sreloc->size += static_cast<uint64_t>(p->count) * rsize;
  }
  return true;
}

// The first steps of adjusting a dynamic symbol H with dynamic relocations
// at DYN_RELOCS: an indirect function referenced locally goes through its
// PLT entry (its pc-relative relocations dropped), a function or PLT user
// keeps its PLT entry only when it is used and binds elsewhere, and a weak
// alias of a definition takes its place.  True when H is settled by them;
// false when the caller goes on with the data symbol (its PLT offset then
// none).
inline bool adjust_function_or_alias(xol_link_info *info, elf_link_hash_entry *h,
                                     elf_dyn_relocs **dyn_relocs) {
  constexpr uint64_t kNone = ~uint64_t{0};
  if (h->type == xol_elf::ELF_STT_GNU_IFUNC) {
    if (h->ref_regular && _xol_elf_symbol_refs_local_p(h, info, true)) {
      int64_t pc = 0, all = 0;
      for (elf_dyn_relocs *p = *dyn_relocs; p != nullptr; p = p->next) {
        pc += p->pc_count;
        all += p->count;
      }
      drop_pc_relative(dyn_relocs);
      if (pc != 0 || all != 0) {
        h->needs_plt = 1;
        h->non_got_ref = 1;
        if (h->plt.refcount <= 0)
          h->plt.refcount = 1;
        else
          h->plt.refcount += 1;
      }
      return true;
    }
    if (h->plt.refcount <= 0) {
      h->plt.offset = kNone;
      h->needs_plt = 0;
    }
    return true;
  }
  if (h->type == xol_elf::ELF_STT_FUNC || h->needs_plt) {
    if (h->plt.refcount <= 0 || _xol_elf_symbol_refs_local_p(h, info, true) ||
        (ELF_ST_VISIBILITY(h->other) != 0 && h->root.type == xol_link_hash_type_undefweak)) {
      h->plt.offset = kNone;
      h->needs_plt = 0;
    }
    return true;
  }
  h->plt.offset = kNone;
  if (h->u.strong_alias != nullptr && h->u.strong_alias != h) {
    elf_link_hash_entry *alias = h->u.strong_alias;
    if (alias->root.type == xol_link_hash_type_defined ||
        alias->root.type == xol_link_hash_type_defweak) {
      h->root.section = alias->root.section;
      h->root.value = alias->root.value;
      h->non_got_ref = alias->non_got_ref;
      return true;
    }
  }
  return false;
}

// One indirect-function symbol defined in a regular object: its PLT entry
// (PLT_ENTRY_SIZE bytes in .plt, or .iplt without one), .got.plt slot,
// relocation record (RSIZE bytes), and the GOT and dynamic relocations a
// non-PIC reference needs.
template <typename Traits, typename Table, typename Entry>
bool allocate_ifunc_symbol(xol_link_info *info, Table *htab, Entry *eh, uint64_t plt_entry_size,
                           uint64_t rsize) {
  constexpr uint64_t kNone = ~uint64_t{0};
  elf_link_hash_entry *h = &eh->elf;
  bool pic = Traits::pic(info);
  if (pic && h->ref_regular && !h->non_got_ref)
    for (elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next)
      if (p->count != 0) {
        h->non_got_ref = 1;
        break;
      }
  if (!pic && (h->dynindx != -1 || info->export_dynamic) && h->pointer_equality_needed) {
    link_einfo(info,
               "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%B' can not be "
               "used when making an executable; recompile with -fPIE and relink with -pie\n",
               entry_name(h), h->root.section != nullptr ? h->root.section->owner : nullptr);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (h->plt.refcount <= 0 && h->got.refcount <= 0) {
    h->got.offset = static_cast<uint64_t>(htab->elf.init_got_offset);
    h->plt.offset = static_cast<uint64_t>(htab->elf.init_plt_offset);
    eh->dyn_relocs = nullptr;
    return true;
  }
  xol_section *splt = htab->elf.splt, *gotplt = htab->elf.sgotplt, *relplt = htab->elf.srelplt;
  if (splt == nullptr) {
    splt = htab->elf.iplt;
    gotplt = htab->elf.igotplt;
    relplt = htab->elf.irelplt;
  } else if (splt->size == 0) {
    splt->size = plt_entry_size;
  }
  if (splt == nullptr || gotplt == nullptr || relplt == nullptr) {
    xol_core::report("%P: STT_GNU_IFUNC symbol `%s' without indirect-function sections",
                     entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  h->plt.offset = splt->size;
  splt->size += plt_entry_size;
  gotplt->size += Traits::kWord;
  relplt->size += rsize;
  relplt->reloc_count++;
  if (pic && h->non_got_ref) {
    uint64_t n = 0;
    for (elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) n += p->count;
    if (htab->elf.irelifunc != nullptr) htab->elf.irelifunc->size += n * rsize;
  } else {
    eh->dyn_relocs = nullptr;
  }
  // A position-independent output's GOT entry holds the PLT entry, the
  // address its code takes, as a program's does where pointers are
  // compared.
  if (h->got.refcount <= 0 || (info->shared && (h->dynindx == -1 || h->forced_local)) ||
      (!pic && !h->pointer_equality_needed) || Traits::ifunc_no_got(info) ||
      htab->elf.sgot == nullptr) {
    h->got.offset = kNone;
  } else {
    h->got.offset = htab->elf.sgot->size;
    htab->elf.sgot->size += Traits::kWord;
    if (pic && htab->elf.srelgot != nullptr) htab->elf.srelgot->size += rsize;
  }
  return true;
}

// The sizing walk's state.
template <typename Table>
struct SizingState {
  xol_link_info *info;
  Table *htab;
  bool failed;
};

// One local indirect-function entry of the local-IFUNC table (a htab
// traversal callback over a SizingState): 0, failed set, when the entry is not
// a local definition or its space cannot be given.
template <typename Traits, typename Table, typename Entry>
int allocate_local_ifunc_slot(void **slot, void *data, uint64_t plt_entry_size, uint64_t rsize) {
  auto *st = static_cast<SizingState<Table> *>(data);
  auto *eh = static_cast<Entry *>(*slot);
  elf_link_hash_entry *h = &eh->elf;
  if (h->type != xol_elf::ELF_STT_GNU_IFUNC || !h->def_regular || !h->ref_regular ||
      !h->forced_local || h->root.type != xol_link_hash_type_defined) {
    st->failed = true;
    xol_set_error(xol_error_bad_value);
    return 0;
  }
  if (!allocate_ifunc_symbol<Traits>(st->info, st->htab, eh, plt_entry_size, rsize)) {
    st->failed = true;
    return 0;
  }
  return 1;
}

// A link hash traversal callback: sets DF_TEXTREL, with the warning when
// asked for, at the first dynamic relocation of an entry against a
// read-only section, and stops the walk.
template <typename Traits, typename Entry>
bool note_readonly_dyn_relocs(xol_link_hash_entry *entry, void *data) {
  auto *info = static_cast<xol_link_info *>(data);
  auto *eh = reinterpret_cast<Entry *>(entry);
  if (eh->elf.type == xol_elf::ELF_STT_GNU_IFUNC && eh->elf.forced_local) return true;
  for (elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next) {
    if (!Traits::readonly_output(p->sec)) continue;
    info->dt_flags |= 4;  // DF_TEXTREL
    if (info->warn_shared_textrel && Traits::pic(info))
      link_einfo(info, "%P: %B: warning: relocation against `%s' in readonly section `%A'.\n",
                 p->sec->owner, entry_name(&eh->elf), p->sec);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------
// TLS transitions and relocation.

// SEC's contents in ABFD's memory (kept as long as the section), or null
// with the error set.
unsigned char *kept_contents(xol *abfd, xol_section *sec);

// The bytes a transition check reads: CONTENTS in the relocation pass; in
// the scans, which see none, the section's cached copy, read and kept on
// the first need (null when it cannot be read).
inline const uint8_t *transition_code(xol *abfd, xol_section *sec, const uint8_t *contents) {
  if (contents != nullptr) return contents;
  if (sec->contents == nullptr) {
    unsigned char *buf = kept_contents(abfd, sec);
    if (buf != nullptr) xol_cache_section_contents(sec, buf);
  }
  return sec->contents;
}

// The message and error of a failed transition of the relocation at
// R_OFFSET of SEC from type FROM to TO (their names) against H, or the
// local symbol R_SYMNDX looked up through CACHE (null: none) when H is null.
inline bool transition_failed(xol *abfd, xol_section *sec, const elf_internal_shdr *symtab_hdr,
                              elf_sym_cache *cache, const elf_link_hash_entry *h, uint64_t r_symndx,
                              uint64_t r_offset, const char *from, const char *to) {
  const char *name = "*unknown*";
  if (h != nullptr && h->root.root.string != nullptr) {
    name = h->root.root.string;
  } else if (cache != nullptr) {
    elf_internal_sym *isym = xol_sym_from_r_symndx(cache, abfd, r_symndx);
    if (isym != nullptr) {
      const char *n =
          xol_elf_sym_name(abfd, const_cast<elf_internal_shdr *>(symtab_hdr), isym, nullptr);
      if (n != nullptr) name = n;
    }
  }
  xol_core::report("%B: TLS transition from %s to %s against `%s' at 0x%lx in section `%A' failed",
                   abfd, sec, from, to, name, static_cast<unsigned long>(r_offset));
  xol_set_error(xol_error_bad_value);
  return false;
}

// Whether the link itself writes the GOT word of H (no dynamic relocation
// fills it): no dynamic sections, a symbol forced local in a fixed-address
// output, one without a dynamic symbol, one that binds locally in a
// position-independent output (PIC), or an undefined weak of non-default
// visibility.
inline bool got_word_set_by_link(xol_link_info *info, elf_link_hash_entry *h, bool dyn, bool pic) {
  return !dyn || (!pic && h->forced_local) || (h->dynindx == -1 && !h->forced_local) ||
         (pic && _xol_elf_symbol_refs_local_p(h, info, false)) ||
         (ELF_ST_VISIBILITY(h->other) != 0 && h->root.type == xol_link_hash_type_undefweak);
}

// Finds the symbol of the relocation REL, whose symbol index is R_SYMNDX,
// for the relocation scan of ABFD: a local IFUNC symbol gets its entry in
// the local table (made here, through LOCAL_HASH) and *ISYM its local
// symbol; a global one the entry global_entry(IN, R_SYMNDX) gives.  False,
// with a message, on a bad symbol index.
template <typename Input, typename Table, typename Entry,
          Entry *(*LocalHash)(Table *, xol *, const elf_internal_rela *, bool)>
bool scan_reloc_symbol(const Input &in, Table *htab, xol *abfd, const elf_internal_rela *rel,
                       uint64_t r_symndx, elf_link_hash_entry **hp, elf_internal_sym **isymp) {
  if (r_symndx >= in.symcount) {
    xol_core::report("%B: bad symbol index: %d", abfd, static_cast<int>(r_symndx));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  elf_link_hash_entry *h = nullptr;
  elf_internal_sym *isym = nullptr;
  if (r_symndx < in.symtab_hdr->sh_info) {
    isym = xol_sym_from_r_symndx(&htab->sym_cache, abfd, r_symndx);
    if (isym == nullptr) return false;
    if ((isym->st_info & 0xf) == xol_elf::ELF_STT_GNU_IFUNC) {
      Entry *e = LocalHash(htab, abfd, rel, true);
      if (e == nullptr) return false;
      h = &e->elf;
      h->type = xol_elf::ELF_STT_GNU_IFUNC;
      h->ref_regular = 1;
      h->def_regular = 1;
      h->forced_local = 1;
      h->root.type = xol_link_hash_type_defined;
    }
  } else {
    h = global_entry(in, r_symndx);
    // A symbol past the local part that has no entry (a local symbol
    // among the globals, say): no local table has a slot for it.
    if (h == nullptr) {
      xol_core::report("%B: bad symbol index: %d", abfd, static_cast<int>(r_symndx));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  *hp = h;
  *isymp = isym;
  return true;
}

// Sizes the linker-made .eh_frame for the PLT, from the layout PLT, when
// the PLT has entries and some input keeps unwind information of its own.
template <typename Table, typename Layout>
void size_plt_eh_frame(Table *htab, xol_link_info *info, const Layout *plt) {
  if (htab->plt_eh_frame != nullptr && htab->elf.splt != nullptr && htab->elf.splt->size != 0 &&
      htab->elf.splt->output_section != xol_abs_section_ptr) {
    bool frames = false;
    for (xol *ibfd = info->inputs; ibfd != nullptr && !frames; ibfd = ibfd->next_link_input)
      if (xol_section *e = xol_get_section_by_name(ibfd, ".eh_frame"))
        frames = e->size != 0 && e->output_section != xol_abs_section_ptr;
    if (frames) htab->plt_eh_frame->size = plt->eh_frame_plt_size;
  }
}

// Fills the PLT's .eh_frame from the layout PLT and patches in the PLT's size.
template <typename Table, typename Layout>
void fill_plt_eh_frame(Table *htab, const Layout *plt) {
  if (htab->plt_eh_frame != nullptr && htab->plt_eh_frame->contents != nullptr &&
      htab->plt_eh_frame->size >= 40) {
    std::memcpy(htab->plt_eh_frame->contents, plt->eh_frame_plt, plt->eh_frame_plt_size);
    unsigned char *f = htab->plt_eh_frame->contents + 36;
    uint64_t v = htab->elf.splt->size;
    for (int i = 0; i < 4; i++) f[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// Gives a copy-relocated symbol H its place in the dynamic bss (the
// sharable one when H's section is sharable) and, when it has bytes to
// copy, a REL_SIZE-byte copy relocation.
template <typename Table>
bool allocate_copy_reloc(Table *htab, elf_link_hash_entry *h, uint64_t rel_size) {
  xol_section *def = h->root.section;
  bool sharable = def != nullptr && xol_elf::sdata(def) != nullptr &&
                  (xol_elf::sdata(def)->this_hdr.sh_flags & ELF_SHF_SHARABLE) != 0;
  xol_section *dynbss = sharable ? htab->sdynsharablebss : htab->sdynbss;
  xol_section *srel = sharable ? htab->srelsharablebss : htab->srelbss;
  if (dynbss == nullptr || srel == nullptr || def == nullptr) {
    xol_core::report("%P: copy relocation for `%s' without a dynamic bss section", entry_name(h));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if ((def->flags & SECF_ALLOC) != 0 && h->size != 0) {
    srel->size += rel_size;
    h->needs_copy = 1;
  }
  return _xol_elf_adjust_dynamic_copy(h, dynbss);
}

// Defines _TLS_MODULE_BASE_, when it is referenced as a TLS symbol, as a
// hidden local at the start of the TLS segment and records it in the
// table TABLE_OF gives.
template <typename Table, Table *(*TableOf)(const xol_link_info *)>
bool define_tls_module_base(xol *output, xol_link_info *info) {
  xol_section *tls = reinterpret_cast<elf_link_hash_table *>(info->hash)->tls_sec;
  if (tls == nullptr) return true;
  Table *htab = TableOf(info);
  if (htab == nullptr) return false;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info->hash, "_TLS_MODULE_BASE_", false, false, false));
  if (h == nullptr || h->type != xol_elf::ELF_STT_TLS) return true;
  xol_link_hash_entry *bh = &h->root;
  if (!_xol_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", SYMF_LOCAL, tls, 0,
                                        nullptr, false, xol_elf::backend(output)->collect, &bh))
    return false;
  h = reinterpret_cast<elf_link_hash_entry *>(bh);
  htab->tls_module_base = h;
  h->def_regular = 1;
  h->other = static_cast<uint8_t>((h->other & ~3u) | 2u);
  const elf_backend_record *be = xol_elf::backend(output);
  if (be->hide_symbol != nullptr)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  return true;
}

// ---------------------------------------------------------------------
// Finishing: the small helpers the writers of GOT words, PLT entries and
// dynamic relocation records share (a namespace of their own, taken in
// with a using-directive by the files that write them).
namespace x86_finish {

// The output address of input section S.
inline xol_vma addr(const xol_section *s) {
  return (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
}

// Whether N bytes at OFF lie in S's contents.
inline bool fits(const xol_section *s, uint64_t off, uint64_t n) {
  return s != nullptr && s->contents != nullptr && off <= s->size && n <= s->size - off;
}

inline void put32(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The message and error of a record of H (WHAT) that does not lie in the
// section sized for it.
inline bool unsized(const elf_link_hash_entry *h, const char *what) {
  xol_core::report("%s of `%s' lies outside its section", what, entry_name(h));
  xol_set_error(xol_error_bad_value);
  return false;
}

inline bool defined(const elf_link_hash_entry *h) {
  return h->root.type == xol_link_hash_type_defined || h->root.type == xol_link_hash_type_defweak;
}

inline xol_vma symbol_address(const elf_link_hash_entry *h) {
  return h->root.value + (h->root.section != nullptr ? addr(h->root.section) : 0);
}

// Appends a REL record (OFFSET, INFO) to S; false when S has no contents
// or no room.
inline bool append_rel(xol *output, xol_section *s, uint64_t offset, uint64_t info) {
  if (s == nullptr || s->contents == nullptr) return false;
  elf_internal_rela r{};
  r.r_offset = offset;
  r.r_info = info;
  return elf_append_rel(output, s, &r);
}

// A local-IFUNC table traversal callback: finishes the entry in *SLOT
// through FINISH; 0, with ok cleared, when that fails.
struct FinishLocal {
  xol *output;
  xol_link_info *info;
  bool ok;
};

template <typename Entry,
          bool (*Finish)(xol *, xol_link_info *, elf_link_hash_entry *, elf_internal_sym *)>
int finish_local_ifunc_slot(void **slot, void *data) {
  auto *st = static_cast<FinishLocal *>(data);
  auto *eh = static_cast<Entry *>(*slot);
  if (!Finish(st->output, st->info, &eh->elf, nullptr)) {
    st->ok = false;
    return 0;
  }
  return 1;
}

}  // namespace x86_finish

}  // namespace xol_x86

#endif
