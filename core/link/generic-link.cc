// The generic linker: the link implementation of formats without a linker
// of their own (S-records, hex formats, raw binary), and the pieces that
// the format linkers share.
//
// It works on canonical symbols and relocations only.  Adding an input
// reads its symbol table once (cached in the descriptor) and resolves each
// global through generic-resolve.cc; the symbol's scratch word remembers
// its entry.  An archive is searched through its symbol map for the names
// still undefined, member by member, until a pass includes nothing.  The
// final link writes the output's symbol table as an array of symbol
// pointers (locals per input, then every global from the table) and runs
// the link orders of every output section: input-section copies, which
// relocate the input's contents through the input's own slot, fill data,
// and relocations made by the client.
#include <xol/link.h>

#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/archive.h>
#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"

namespace xol_core {
xol_section *common_home(xol *abfd, xol_section *section);
bool make_common(xol_link_hash_table *table, xol_link_hash_entry *h, xol *abfd,
                 xol_section *section, xol_vma size);
}  // namespace xol_core

namespace {

constexpr uint32_t kGlobalish =
    SYMF_GLOBAL | SYMF_WEAK | SYMF_INDIRECT | SYMF_WARNING | SYMF_CONSTRUCTOR;

bool is_globalish(const xol_symbol *sym) {
  return (sym->flags & kGlobalish) != 0 || xol_is_und_section(sym->section) ||
         xol_is_com_section(sym->section) || xol_is_ind_section(sym->section);
}

xol_generic_link_hash_entry *generic(xol_link_hash_entry *h) {
  return reinterpret_cast<xol_generic_link_hash_entry *>(h);
}

bool undefined_or_common(const xol_link_hash_entry *h) {
  return h->type == xol_link_hash_type_undefined || h->type == xol_link_hash_type_common;
}

// ---------------------------------------------------------------- adding

// Adds the symbols of ABFD (already read) to the table.
bool add_symbol_list(xol *abfd, xol_link_info *info, bool collect) {
  xol_symbol **syms = abfd->symbols;
  const uint32_t count = abfd->symbol_count;
  const bool same_target = info->output != nullptr && abfd->target == info->output->target;
  for (uint32_t i = 0; i < count; ++i) {
    xol_symbol *p = syms[i];
    if (!is_globalish(p)) continue;
    const char *name = p->name;
    const char *string = nullptr;
    if ((p->flags & SYMF_INDIRECT) != 0 || xol_is_ind_section(p->section)) {
      // The next symbol names the target (an indirect symbol last in its
      // table stands for its own name).
      if (i + 1 < count) {
        string = syms[++i]->name;
      } else {
        string = name;
      }
    } else if ((p->flags & SYMF_WARNING) != 0) {
      // The warning's own name is its text; the next symbol is the one
      // warned about.
      string = name;
      if (i + 1 < count) name = syms[++i]->name;
    }
    if (name == nullptr) name = "";

    xol_link_hash_entry *h = nullptr;
    if (!_xol_generic_link_add_one_symbol(info, abfd, name, p->flags, p->section, p->value, string,
                                          false, collect, &h))
      return false;

    if ((p->flags & SYMF_CONSTRUCTOR) != 0 && (h == nullptr || h->type == xol_link_hash_type_new)) {
      p->scratch.p = nullptr;
      continue;
    }
    if (same_target && h != nullptr) {
      xol_generic_link_hash_entry *g = generic(h);
      bool take = g->sym == nullptr;
      if (!take && !xol_is_und_section(p->section) && !xol_is_com_section(p->section)) take = true;
      if (!take && xol_is_com_section(p->section) && xol_is_und_section(g->sym->section))
        take = true;
      if (take) {
        g->sym = p;
        if (xol_is_com_section(p->section)) p->flags |= SYMF_WAS_COMMON;
      }
    }
    p->scratch.p = h;
  }
  return true;
}

// Whether MEMBER must be included for the table's open references; when it
// must, its symbols are added.
bool generic_archive_member_check(xol *member, xol_link_info *info, bool *needed, bool collect) {
  *needed = false;
  if (!xol_generic_link_read_symbols(member)) return false;
  for (uint32_t i = 0; i < member->symbol_count; ++i) {
    xol_symbol *p = member->symbols[i];
    if (!xol_is_com_section(p->section) &&
        (p->flags & (SYMF_GLOBAL | SYMF_WEAK | SYMF_INDIRECT)) == 0)
      continue;
    if (p->name == nullptr) continue;
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, p->name, false, false, true);
    if (h == nullptr || !undefined_or_common(h)) continue;

    const bool common = xol_is_com_section(p->section);
    if (!common || (h->type == xol_link_hash_type_undefined && h->ref_file == nullptr)) {
      xol *chosen = member;
      if (!info->callbacks->add_archive_element(info, member, p->name, &chosen)) return false;
      if (chosen != member && !xol_generic_link_read_symbols(chosen)) return false;
      if (!add_symbol_list(chosen, info, collect)) return false;
      *needed = true;
      return true;
    }
    if (h->type == xol_link_hash_type_undefined) {
      // A common in a member meets an open reference: the entry becomes
      // common in the referring input, without the member.
      xol_vma size = p->value + p->section->vma;
      if (!xol_core::make_common(info->hash, h, h->ref_file, p->section, size)) return false;
    } else if (p->value > h->size) {
      h->size = p->value;
    }
  }
  return true;
}

bool member_check_plain(xol *member, xol_link_info *info, bool *needed) {
  return generic_archive_member_check(member, info, needed, false);
}

bool member_check_collect(xol *member, xol_link_info *info, bool *needed) {
  return generic_archive_member_check(member, info, needed, true);
}

bool add_symbols(xol *abfd, xol_link_info *info, bool collect) {
  switch (abfd->format) {
    case xol_format_object:
      return xol_generic_link_read_symbols(abfd) && add_symbol_list(abfd, info, collect);
    case xol_format_archive:
      return _xol_generic_link_add_archive_symbols(
          abfd, info, collect ? member_check_collect : member_check_plain);
    default: xol_set_error(xol_error_wrong_format); return false;
  }
}

// The names of an archive's map, each with the map indices in map order.
struct MapName {
  xol_hash_entry root;
  uint64_t first;  // the name's first map index; the others are chained
};

xol_hash_entry *map_name_newfunc(xol_hash_entry *entry, xol_hash_table *table, const char *s) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(MapName)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, s);
  if (entry != nullptr) reinterpret_cast<MapName *>(entry)->first = UINT64_MAX;
  return entry;
}

}  // namespace

// ------------------------------------------------------------ the table

extern "C" xol_hash_entry *_xol_generic_link_hash_newfunc(xol_hash_entry *entry,
                                                          xol_hash_table *table,
                                                          const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(
        xol_hash_allocate(table, sizeof(xol_generic_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *g = reinterpret_cast<xol_generic_link_hash_entry *>(entry);
    g->written = 0;
    g->sym = nullptr;
  }
  return entry;
}

extern "C" xol_link_hash_table *_xol_generic_link_hash_table_create(xol *abfd) {
  auto *table = static_cast<xol_link_hash_table *>(std::malloc(sizeof(xol_link_hash_table)));
  if (table == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!_xol_link_hash_table_init(table, abfd, _xol_generic_link_hash_newfunc,
                                 sizeof(xol_generic_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  return table;
}

extern "C" void _xol_generic_link_hash_table_free(xol_link_hash_table *table) {
  if (table == nullptr) return;
  xol_hash_table_free(&table->table);
  std::free(table);
}

extern "C" bool xol_generic_link_read_symbols(xol *abfd) {
  if (abfd->symbols != nullptr) return true;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound < 0) return false;
  // Room for the terminating null even when the table is empty.
  uint64_t room = bound > 0 ? static_cast<uint64_t>(bound) : sizeof(xol_symbol *);
  auto *syms = static_cast<xol_symbol **>(xol_alloc(abfd, room));
  if (syms == nullptr) return false;
  int64_t count = xol_canonicalize_symtab(abfd, syms);
  if (count < 0) return false;
  abfd->symbols = syms;
  abfd->symbol_count = static_cast<uint32_t>(count);
  return true;
}

extern "C" bool _xol_generic_link_add_symbols(xol *abfd, xol_link_info *info) {
  return add_symbols(abfd, info, false);
}

extern "C" bool _xol_generic_link_add_symbols_collect(xol *abfd, xol_link_info *info) {
  return add_symbols(abfd, info, true);
}

// ---------------------------------------------------------- archives

extern "C" bool _xol_generic_link_add_archive_symbols(xol *archive, xol_link_info *info,
                                                      bool (*check)(xol *, xol_link_info *,
                                                                    bool *)) {
  auto *ar = static_cast<xol_archive_data *>(archive->format_data);
  if (!archive->has_symbol_map || ar == nullptr) {
    xol_set_error(xol_error_no_error);
    if (xol_openr_next_archived_file(archive, nullptr) != nullptr) {
      xol_set_error(xol_error_no_archive_index);
      return false;
    }
    // An empty archive has nothing to offer; a first member that cannot
    // be read leaves its error.
    return xol_get_error() == xol_error_no_more_members;
  }

  // Name -> map indices.  The indices of one name are chained through an
  // array parallel to the map, in map order.
  xol_hash_table names;
  if (!xol_hash_table_init(&names, map_name_newfunc, sizeof(MapName))) return false;
  const uint64_t count = ar->symbol_count;
  uint64_t *chain = static_cast<uint64_t *>(xol_malloc2(count ? count : 1, sizeof(uint64_t)));
  uint64_t *last = static_cast<uint64_t *>(xol_malloc2(count ? count : 1, sizeof(uint64_t)));
  bool ok = chain != nullptr && last != nullptr;
  for (uint64_t i = 0; ok && i < count; ++i) {
    chain[i] = UINT64_MAX;
    const char *name = ar->symbols[i].name;
    if (name == nullptr) continue;
    auto *m = reinterpret_cast<MapName *>(xol_hash_lookup(&names, name, true, false));
    if (m == nullptr) {
      ok = false;
      break;
    }
    // `last` is indexed by the first index of the name: the tail of its
    // chain.
    if (m->first == UINT64_MAX) {
      m->first = i;
    } else {
      chain[last[m->first]] = i;
    }
    last[m->first] = i;
  }
  std::free(last);

  int32_t pass = archive->archive_pass + 1;
  xol_link_hash_table *table = info->hash;
  xol_link_hash_entry **link = &table->undefs;
  while (ok && *link != nullptr) {
    xol_link_hash_entry *h = *link;
    if (!undefined_or_common(h)) {
      // Settled: off the list, unless it is the tail new entries hang on.
      if (h != table->undefs_tail) {
        *link = h->next;
        h->next = nullptr;
        continue;
      }
      link = &h->next;
      continue;
    }
    auto *m = reinterpret_cast<MapName *>(xol_hash_lookup(&names, h->root.string, false, false));
    if (m == nullptr && info->pe_auto_import) {
      size_t len = std::strlen(h->root.string);
      char *imp = static_cast<char *>(std::malloc(len + 7));
      if (imp == nullptr) {
        xol_set_error(xol_error_no_memory);
        ok = false;
        break;
      }
      std::memcpy(imp, "__imp_", 6);
      std::memcpy(imp + 6, h->root.string, len + 1);
      m = reinterpret_cast<MapName *>(xol_hash_lookup(&names, imp, false, false));
      std::free(imp);
    }
    for (uint64_t idx = m != nullptr ? m->first : UINT64_MAX;
         ok && idx != UINT64_MAX && undefined_or_common(h); idx = chain[idx]) {
      xol *member = archive->target->get_elt_at_index(archive, idx);
      if (member == nullptr) {
        ok = false;
        break;
      }
      if (member->archive_pass == -1 || member->archive_pass == pass) continue;
      if (!xol_check_format(member, xol_format_object)) {
        member->archive_pass = -1;
        continue;
      }
      bool needed = false;
      if (!check(member, info, &needed)) {
        ok = false;
        break;
      }
      if (needed) {
        member->archive_pass = -1;
        ++pass;
      } else {
        member->archive_pass = pass;
      }
    }
    if (!ok) break;
    if (*link == h) link = &h->next;
  }

  xol_hash_table_free(&names);
  std::free(chain);
  if (!ok) return false;
  archive->archive_pass = pass;
  return true;
}
