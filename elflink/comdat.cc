// COMDAT groups and link-once sections: the first group (or link-once
// section) of a key is kept and every later one is discarded, a group as a
// whole.  The key is a group's signature, the part of a ".gnu.linkonce."
// name after its kind, or the section name.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "elf/elf-output.h"
#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

bool is_group(const xol_section *s) {
  const elf_section_data *d = sdata(s);
  return d != nullptr && d->this_hdr.sh_type == ELF_SHT_GROUP;
}

// Every member of GROUP goes nowhere, kept as KEPT.
void discard_group(xol_section *group, xol_section *kept) {
  group->output_section = xol_abs_section_ptr;
  group->kept_section = kept;
  xol_section *first = sdata(group)->next_in_group;
  xol_section *m = first;
  while (m != nullptr) {
    m->output_section = xol_abs_section_ptr;
    m->kept_section = kept;
    m = sdata(m)->next_in_group;
    if (m == first) break;
  }
}

bool from_plugin(const xol_section *s) {
  return s->owner != nullptr && (s->owner->flags & FILEF_PLUGIN) != 0;
}

// The symbol summary of a file: its symbols grouped by section index.  One
// heap block: a head holding the number of heads, then one head per
// distinct section index (ascending), then the symbol records the heads
// point into.  Symbols of section index 0 are left out.
struct SummarySym {
  uint64_t st_name;
  uint8_t st_info;
  uint8_t st_other;
};
struct SummaryHead {
  SummarySym *first;
  uint64_t count;
  uint32_t shndx;
};

// Builds FILE's summary; null when its symbols cannot be read.
SummaryHead *make_summary(xol *abfd) {
  elf_file_data *td = tdata(abfd);
  elf_internal_shdr *hdr = &td->symtab_hdr;
  const elf_size_info *si = size_info(abfd);
  uint64_t n = si->sizeof_sym != 0 ? hdr->sh_size / si->sizeof_sym : 0;
  if (n == 0) return nullptr;
  elf_internal_sym *syms = xol_elf_get_elf_syms(abfd, hdr, n, 0, nullptr, nullptr, nullptr);
  if (syms == nullptr) return nullptr;
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < n; i++)
    if (syms[i].st_shndx != 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return syms[a].st_shndx < syms[b].st_shndx; });
  uint64_t heads = 0;
  for (size_t i = 0; i < order.size(); i++)
    if (i == 0 || syms[order[i]].st_shndx != syms[order[i - 1]].st_shndx) heads++;
  size_t bytes = (heads + 1) * sizeof(SummaryHead) + order.size() * sizeof(SummarySym);
  auto *block = static_cast<SummaryHead *>(std::malloc(bytes));
  if (block == nullptr) {
    std::free(syms);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  block[0] = {nullptr, heads, 0};
  auto *recs = reinterpret_cast<SummarySym *>(block + heads + 1);
  SummaryHead *h = block;
  for (size_t i = 0; i < order.size(); i++) {
    const elf_internal_sym &sym = syms[order[i]];
    if (i == 0 || sym.st_shndx != syms[order[i - 1]].st_shndx) *++h = {&recs[i], 0, sym.st_shndx};
    recs[i] = {sym.st_name, sym.st_info, sym.st_other};
    h->count++;
  }
  std::free(syms);
  return block;
}

const SummaryHead *find_head(const SummaryHead *block, uint32_t shndx) {
  const SummaryHead *lo = block + 1, *hi = block + 1 + block[0].count;
  const SummaryHead *it =
      std::lower_bound(lo, hi, shndx, [](const SummaryHead &h, uint32_t v) { return h.shndx < v; });
  return it != hi && it->shndx == shndx ? it : nullptr;
}

// The symbols of SEC's index, paired with their names and sorted by name;
// false when a name cannot be read.
bool named_symbols(xol *abfd, const SummaryHead *head,
                   std::vector<std::pair<const char *, SummarySym>> *out) {
  uint32_t strtab = tdata(abfd)->symtab_hdr.sh_link;
  for (uint64_t i = 0; i < head->count; i++) {
    const SummarySym &r = head->first[i];
    if (r.st_name > UINT32_MAX) return false;
    const char *name =
        xol_elf_string_from_elf_section(abfd, strtab, static_cast<unsigned>(r.st_name));
    if (name == nullptr) return false;
    out->push_back({name, r});
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const auto &x, const auto &y) { return std::strcmp(x.first, y.first) < 0; });
  return true;
}

// ABFD's summary: with CACHE the cached one, made on first use; without,
// a fresh one that *OWNED takes.
SummaryHead *summary_of(xol *abfd, bool cache, SummaryHead **owned) {
  elf_file_data *td = tdata(abfd);
  if (cache && td->symbol_buffer != nullptr) return static_cast<SummaryHead *>(td->symbol_buffer);
  SummaryHead *s = make_summary(abfd);
  if (s == nullptr) return nullptr;
  if (cache)
    td->symbol_buffer = s;
  else
    *owned = s;
  return s;
}

// Whether sections A and B define the same symbols: names, binding, type
// and st_other pairwise equal.
bool match_section_symbols(xol_section *a, xol_section *b, xol_link_info *info) {
  xol *fa = a->owner, *fb = b->owner;
  if (!is_elf(fa) || !is_elf(fb) || sdata(a) == nullptr || sdata(b) == nullptr ||
      sdata(a)->this_hdr.sh_type != sdata(b)->this_hdr.sh_type || sdata(a)->this_idx == 0 ||
      sdata(b)->this_idx == 0 || tdata(fa)->symtab_hdr.sh_size == 0 ||
      tdata(fb)->symtab_hdr.sh_size == 0)
    return false;
  bool cache = info == nullptr || !info->reduce_memory;
  SummaryHead *own_a = nullptr, *own_b = nullptr;
  SummaryHead *sa = summary_of(fa, cache, &own_a);
  SummaryHead *sb = sa != nullptr ? summary_of(fb, cache, &own_b) : nullptr;
  bool result = false;
  if (sa != nullptr && sb != nullptr) {
    const SummaryHead *ha = find_head(sa, sdata(a)->this_idx);
    const SummaryHead *hb = find_head(sb, sdata(b)->this_idx);
    std::vector<std::pair<const char *, SummarySym>> la, lb;
    if (ha != nullptr && hb != nullptr && ha->count == hb->count && ha->count != 0 &&
        named_symbols(fa, ha, &la) && named_symbols(fb, hb, &lb)) {
      result = true;
      for (size_t i = 0; result && i < la.size(); i++)
        result = la[i].second.st_info == lb[i].second.st_info &&
                 la[i].second.st_other == lb[i].second.st_other &&
                 std::strcmp(la[i].first, lb[i].first) == 0;
    }
  }
  std::free(own_a);
  std::free(own_b);
  return result;
}

// The only member of GROUP, or null when it has none or several.
xol_section *single_member(const xol_section *group) {
  xol_section *first = sdata(group)->next_in_group;
  if (first == nullptr || sdata(first) == nullptr || sdata(first)->next_in_group != first)
    return nullptr;
  return first;
}

uint64_t original_size(const xol_section *s) { return s->raw_size != 0 ? s->raw_size : s->size; }

}  // namespace

extern "C" bool _xol_elf_section_already_linked(xol *abfd, xol_section *sec, xol_link_info *info) {
  if (sec->output_section == xol_abs_section_ptr || (sec->flags & SECF_LINK_ONCE) == 0 ||
      !is_elf(abfd) || sdata(sec) == nullptr || sdata(sec)->sec_group != nullptr)
    return false;
  bool group = is_group(sec);
  const char *key = sec->name;
  if (group) {
    xol_section *first = sdata(sec)->next_in_group;
    if (first != nullptr && sdata(first)->group.name != nullptr) key = sdata(first)->group.name;
  } else if (std::strncmp(key, ".gnu.linkonce.", 14) == 0) {
    const char *dot = std::strchr(key + 14, '.');
    if (dot != nullptr) key = dot + 1;
  }
  xol_section_already_linked_hash_entry *entry = xol_section_already_linked_table_lookup(key);
  if (entry == nullptr) {
    einfo(info, "%F%P: already_linked_table: %E\n");
    return false;
  }
  for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
    bool lgroup = is_elf(l->sec->owner) && is_group(l->sec);
    bool same_kind =
        (group && lgroup) || (!group && !lgroup && std::strcmp(sec->name, l->sec->name) == 0);
    if (!same_kind && !from_plugin(l->sec)) continue;
    if (!_xol_handle_already_linked(sec, l, info)) return false;
    if (group) discard_group(sec, l->sec);
    return true;
  }
  // A single-member group and a link-once section of the same key stand in
  // for each other when they define the same symbols.
  if (group) {
    if (xol_section *member = single_member(sec))
      for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next)
        if (!(is_elf(l->sec->owner) && is_group(l->sec)) &&
            match_section_symbols(l->sec, member, info)) {
          member->output_section = xol_abs_section_ptr;
          member->kept_section = l->sec;
          sec->output_section = xol_abs_section_ptr;
          sec->kept_section = l->sec;
          break;
        }
  } else {
    for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
      if (!is_elf(l->sec->owner) || !is_group(l->sec)) continue;
      xol_section *member = single_member(l->sec);
      if (member != nullptr && match_section_symbols(member, sec, info)) {
        sec->output_section = xol_abs_section_ptr;
        sec->kept_section = member;
        break;
      }
    }
  }
  // Read-only link-once data goes with the code of another file's
  // link-once text of the same key.
  if (std::strncmp(sec->name, ".gnu.linkonce.r.", 16) == 0) {
    for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next)
      if (!is_group(l->sec) && std::strncmp(l->sec->name, ".gnu.linkonce.t.", 16) == 0) {
        if (l->sec->owner != abfd) {
          sec->output_section = xol_abs_section_ptr;
          sec->kept_section = l->sec;
        }
        break;
      }
  }
  if (!xol_section_already_linked_table_insert(entry, sec))
    einfo(info, "%F%P: already_linked_table: %E\n");
  return sec->output_section == xol_abs_section_ptr;
}

extern "C" xol_section *_xol_elf_check_kept_section(xol_section *sec, xol_link_info *info) {
  xol_section *kept = sec->kept_section;
  if (kept == nullptr) return nullptr;
  if (is_elf(kept->owner) && is_group(kept)) {
    // The member of the kept group that stands in for SEC.
    xol_section *first = sdata(kept)->next_in_group, *found = nullptr;
    for (xol_section *m = first; m != nullptr && sdata(m) != nullptr;) {
      if (match_section_symbols(m, sec, info)) {
        found = m;
        break;
      }
      m = sdata(m)->next_in_group;
      if (m == first) break;
    }
    if (found == nullptr) {
      sec->kept_section = nullptr;
      return nullptr;
    }
    kept = found;
  }
  if (original_size(sec) != original_size(kept)) return nullptr;
  sec->kept_section = kept;
  return kept;
}
