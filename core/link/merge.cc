// Merging of mergeable sections (SECF_MERGE): constants of a fixed size,
// or (SECF_STRINGS) strings of fixed-size characters ending in one zero
// character.
//
// Each group has a hash table of entities whose keys point into copies
// of the input sections' contents.  A string section's copy carries one
// zero character more than the section, so the last string always ends
// inside the copy.  Merging enters every entity of every section in
// order (strings with the alignment their offset allows), drops for
// strings those that are the tail of a longer one (a sort that compares
// strings from their ends brings each tail next to its longer string),
// and lays out each section's surviving entities; an offset of an input
// section then maps to the place of its entity's kept copy.
#include <xol/merge.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"

namespace {

constexpr unsigned int kBuckets = 16699;

// The hash of the string table, over LEN bytes, with CHARS characters
// added at the end for strings.
uint64_t entity_hash(const unsigned char *p, uint32_t len, bool strings, uint32_t chars) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < len; ++i) {
    unsigned int c = p[i];
    h += c + (static_cast<uint64_t>(c) << 17);
    h ^= h >> 2;
  }
  if (strings) {
    h += static_cast<uint32_t>(chars + (chars << 17));
    h ^= h >> 2;
  }
  return h;
}

bool all_zero(const unsigned char *p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The length in bytes of the entity at P (strings: with the terminator);
// END bounds the copy, which always holds a terminator for strings.
uint32_t entity_length(const merge_table *t, const unsigned char *p, const unsigned char *end,
                       uint32_t *chars) {
  const uint32_t e = t->entsize;
  if (!t->strings) {
    *chars = 0;
    return e;
  }
  if (e == 1) {
    // The copy always holds a terminator.
    const void *z = std::memchr(p, 0, static_cast<size_t>(end - p));
    const uint32_t n = z != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char *>(z) - p)
                                    : static_cast<uint32_t>(end - p);
    *chars = n;
    return n + 1;
  }
  uint32_t n = 0;
  const unsigned char *q = p;
  while (q + e <= end && !all_zero(q, e)) {
    q += e;
    ++n;
  }
  *chars = n;
  return (n + 1) * e;
}

xol_hash_entry *entity_newfunc(xol_hash_entry *entry, xol_hash_table *table, const char *s) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(merge_entity)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, s);
  if (entry != nullptr) {
    auto *m = reinterpret_cast<merge_entity *>(entry);
    m->len = 0;
    m->alignment = 0;
    m->u.index = 0;
    m->secinfo = nullptr;
    m->next = nullptr;
  }
  return entry;
}

// The entity at P of SECINFO's copy: found with at least ALIGNMENT, or
// made (when CREATE).  A match of smaller alignment is retired.
// The key of the entity at P: its length and hash.
struct entity_key {
  const unsigned char *p;
  uint32_t len;
  uint32_t alignment;
  uint64_t hash;
};

entity_key key_of(const merge_table *t, const unsigned char *p, const unsigned char *end,
                  uint32_t alignment) {
  uint32_t chars;
  const uint32_t len = entity_length(t, p, end, &chars);
  const uint32_t hashed = t->strings ? chars * t->entsize : len;
  return {p, len, alignment, entity_hash(p, hashed, t->strings, chars)};
}

merge_entity *lookup_key(merge_table *t, merge_section *secinfo, const entity_key &key,
                         bool create) {
  const unsigned char *p = key.p;
  const uint32_t len = key.len, alignment = key.alignment;
  const uint64_t hash = key.hash;
  if (t->table.size != 0) {
    for (xol_hash_entry *h = t->table.buckets[hash % t->table.size]; h != nullptr; h = h->next) {
      auto *m = reinterpret_cast<merge_entity *>(h);
      if (h->hash != hash || m->len != len || std::memcmp(h->string, p, len) != 0) continue;
      if (m->alignment >= alignment) return m;
      if (!create) return nullptr;
      m->len = 0;
      m->alignment = 0;
      break;
    }
  }
  if (!create) return nullptr;
  auto *m = reinterpret_cast<merge_entity *>(
      xol_hash_insert(&t->table, reinterpret_cast<const char *>(p), hash));
  if (m == nullptr) return nullptr;
  m->len = len;
  m->alignment = alignment;
  m->secinfo = secinfo;
  ++t->count;
  if (t->last != nullptr)
    t->last->next = m;
  else
    t->first = m;
  t->last = m;
  return m;
}

merge_entity *lookup(merge_table *t, merge_section *secinfo, const unsigned char *p,
                     const unsigned char *end, uint32_t alignment, bool create) {
  return lookup_key(t, secinfo, key_of(t, p, end, alignment), create);
}

// Whether entity size E suits alignment A for a section of SIZE bytes.
bool mergeable(const xol_section *s) {
  const uint64_t e = s->entsize;
  if (s->size == 0 || (s->flags & SECF_EXCLUDE) != 0 || e == 0 || (s->flags & SECF_RELOCS) != 0)
    return false;
  if (s->alignment_power >= 32) return false;
  const uint64_t a = uint64_t{1} << s->alignment_power;
  if (e < a && ((s->flags & SECF_STRINGS) == 0 || (e & (e - 1)) != 0)) return false;
  if (e > a && e % a != 0) return false;
  // A section that does not hold whole entities would be read past its
  // copy: it stays as it is.
  if (s->size % e != 0) return false;
  return e <= UINT32_MAX / 2;
}

void unmerge_group(merge_info *g) {
  if (g->chain == nullptr) return;
  merge_section *s = g->chain;
  do {
    if (s->psecinfo != nullptr) *s->psecinfo = nullptr;
    s = s->next;
  } while (s != g->chain);
}

// Enters the entities of one section.
bool enter_section(merge_table *t, merge_section *secinfo) {
  xol_section *sec = secinfo->sec;
  const uint32_t e = t->entsize;
  const unsigned char *begin = secinfo->contents;
  const unsigned char *end = begin + sec->size + (t->strings ? e : 0);
  const unsigned char *stop = begin + sec->size;
  if (!t->strings) {
    for (const unsigned char *p = begin; p + e <= stop; p += e)
      if (lookup(t, secinfo, p, end, 1, true) == nullptr) return false;
    return true;
  }
  const uint64_t a = uint64_t{1} << sec->alignment_power;
  bool empty_entered = false;
  for (const unsigned char *p = begin; p < stop;) {
    const uint64_t off = static_cast<uint64_t>(p - begin);
    if (all_zero(p, e)) {
      if (!empty_entered && off % a == 0) {
        if (lookup(t, secinfo, p, end, static_cast<uint32_t>(a), true) == nullptr) return false;
        empty_entered = true;
      }
      p += e;
      continue;
    }
    uint64_t align = off == 0 ? a : (off & -off);
    if (align > a) align = a;
    // The entity found or made has the length of the one at P.
    merge_entity *m = lookup(t, secinfo, p, end, static_cast<uint32_t>(align), true);
    if (m == nullptr) return false;
    p += m->len;
  }
  return true;
}

// Tail merging: strings that end another string live inside it.
void merge_tails(merge_table *t) {
  std::vector<merge_entity *> live;
  for (merge_entity *m = t->first; m != nullptr; m = m->next)
    if (m->alignment != 0) live.push_back(m);
  if (live.empty()) return;
  const uint32_t e = t->entsize;
  uint32_t common = live[0]->alignment;
  for (merge_entity *m : live)
    if (m->alignment != common) common = 0;
  const uint32_t modulo = common > e ? common : 0;

  auto cmp = [e, modulo](const merge_entity *a, const merge_entity *b) {
    const uint32_t la = a->len - e, lb = b->len - e;
    if (modulo != 0 && la % modulo != lb % modulo) return la % modulo < lb % modulo;
    const auto *pa = reinterpret_cast<const unsigned char *>(a->root.string) + la;
    const auto *pb = reinterpret_cast<const unsigned char *>(b->root.string) + lb;
    uint32_t n = std::min(la, lb);
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char ca = *--pa, cb = *--pb;
      if (ca != cb) return ca < cb;
    }
    return la < lb;
  };
  std::stable_sort(live.begin(), live.end(), cmp);

  merge_entity *longest = live.back();
  for (size_t i = live.size() - 1; i-- > 0;) {
    merge_entity *s = live[i];
    if (s->alignment <= longest->alignment && s->len < longest->len &&
        (longest->len - s->len) % s->alignment == 0 &&
        std::memcmp(longest->root.string + (longest->len - s->len), s->root.string, s->len) == 0) {
      s->u.suffix = longest;
      s->alignment = 0;
    } else {
      longest = s;
    }
  }
}

// Places the live entities of each section and sets the sections' sizes.
void lay_out(merge_table *t) {
  merge_section *current = nullptr;
  uint64_t size = 0;
  for (merge_entity *m = t->first; m != nullptr; m = m->next) {
    if (m->secinfo != current) {
      if (current != nullptr) current->sec->size = size;
      current = m->secinfo;
      size = 0;
    }
    if (m->alignment == 0) continue;
    if (current->first == nullptr) {
      current->first = m;
      size = 0;
    }
    size = (size + m->alignment - 1) & ~(uint64_t{m->alignment} - 1);
    m->u.index = size;
    size += m->len;
  }
  if (current == nullptr) return;
  current->sec->size = size;
  if (t->strings && current->sec->alignment_power != 0) {
    const uint64_t a = uint64_t{1} << current->sec->alignment_power;
    current->sec->size = (current->sec->size + a - 1) & ~(a - 1);
  }
}

// Tails leave the list and take their place inside the longer string.
void place_tails(merge_table *t) {
  merge_entity **link = &t->first;
  merge_entity *last = nullptr;
  while (*link != nullptr) {
    merge_entity *m = *link;
    if (m->alignment == 0 && m->len != 0 && m->u.suffix != nullptr && t->strings) {
      merge_entity *longer = m->u.suffix;
      *link = m->next;
      m->next = nullptr;
      m->secinfo = longer->secinfo;
      m->alignment = longer->alignment;
      m->u.index = longer->u.index + (longer->len - m->len);
      continue;
    }
    last = m;
    link = &m->next;
  }
  t->last = last;
}

}  // namespace

extern "C" bool _xol_add_merge_section(xol *abfd, merge_info **list, xol_section *sec,
                                       void **psecinfo) {
  if ((abfd->flags & FILEF_DYNAMIC) != 0 || (sec->flags & SECF_MERGE) == 0)
    _xol_abort("merge.c", __LINE__, __func__);
  if (!mergeable(sec)) return true;

  merge_info *group = nullptr;
  for (merge_info *g = *list; g != nullptr; g = g->next) {
    xol_section *n = g->chain->sec;
    if (((n->flags ^ sec->flags) & (SECF_MERGE | SECF_STRINGS)) == 0 &&
        n->entsize == sec->entsize && n->alignment_power == sec->alignment_power &&
        n->output_section == sec->output_section) {
      group = g;
      break;
    }
  }
  if (group == nullptr) {
    group = static_cast<merge_info *>(xol_alloc(abfd, sizeof(merge_info)));
    auto *table = static_cast<merge_table *>(std::calloc(1, sizeof(merge_table)));
    if (group == nullptr || table == nullptr ||
        !xol_hash_table_init_n(&table->table, entity_newfunc, sizeof(merge_entity), kBuckets)) {
      std::free(table);
      if (table != nullptr) xol_set_error(xol_error_no_memory);
      *psecinfo = nullptr;
      return false;
    }
    table->entsize = sec->entsize;
    table->strings = (sec->flags & SECF_STRINGS) != 0;
    group->table = table;
    group->chain = nullptr;
    group->next = *list;
    *list = group;
  }

  const uint64_t extra = (sec->flags & SECF_STRINGS) != 0 ? sec->entsize : 0;
  uint64_t bytes;
  if (__builtin_add_overflow(sizeof(merge_section), sec->size, &bytes) ||
      __builtin_add_overflow(bytes, extra, &bytes)) {
    xol_set_error(xol_error_no_memory);
    *psecinfo = nullptr;
    return false;
  }
  auto *record = static_cast<merge_section *>(xol_alloc(abfd, bytes));
  if (record == nullptr) {
    *psecinfo = nullptr;
    return false;
  }
  record->sec = sec;
  record->psecinfo = psecinfo;
  record->table = group->table;
  record->first = nullptr;
  record->contents = reinterpret_cast<unsigned char *>(record + 1);
  std::memset(record->contents + sec->size, 0, extra);
  if (group->chain == nullptr) {
    record->next = record;
  } else {
    record->next = group->chain->next;
    group->chain->next = record;
  }
  group->chain = record;
  *psecinfo = record;
  sec->raw_size = sec->size;
  unsigned char *contents = record->contents;
  if (!xol_get_full_section_contents(sec->owner, sec, &contents)) {
    // The record stays in the ring without entities; the section is not
    // merged.
    record->psecinfo = nullptr;
    *psecinfo = nullptr;
    return false;
  }
  return true;
}

extern "C" bool _xol_merge_sections(xol *abfd, xol_link_info *info, merge_info *list,
                                    void (*remove)(xol *, xol_section *)) {
  (void)info;
  for (merge_info *g = list; g != nullptr; g = g->next) {
    if (g->chain == nullptr) continue;
    merge_table *t = g->table;
    merge_section *first = g->chain->next;
    bool ok = true;
    merge_section *s = first;
    do {
      if ((s->sec->flags & SECF_EXCLUDE) != 0) {
        if (s->psecinfo != nullptr) *s->psecinfo = nullptr;
        if (remove != nullptr) remove(abfd, s->sec);
      } else if (s->psecinfo != nullptr && *s->psecinfo == s) {
        ok = enter_section(t, s);
      }
      s = s->next;
    } while (ok && s != first);
    if (!ok) {
      unmerge_group(g);
      continue;
    }
    if (t->strings) merge_tails(t);
    lay_out(t);
    if (t->strings) place_tails(t);
    s = first;
    do {
      if (s->first == nullptr && s->psecinfo != nullptr && *s->psecinfo == s)
        s->sec->flags |= SECF_EXCLUDE | SECF_KEEP;
      s = s->next;
    } while (s != first);
  }
  return true;
}

extern "C" bool _xol_write_merged_section(xol *output, xol_section *sec, void *psecinfo) {
  auto *secinfo = static_cast<merge_section *>(psecinfo);
  if (secinfo == nullptr) return false;
  if (secinfo->first == nullptr) return true;
  xol_section *o = sec->output_section;
  int64_t pos;
  if (o == nullptr ||
      __builtin_add_overflow(o->file_offset, static_cast<int64_t>(sec->output_offset), &pos) ||
      xol_seek(output, pos, SEEK_SET) != 0)
    return false;
  const uint64_t out_align = o->alignment_power < 63 ? uint64_t{1} << o->alignment_power : 1;
  static const unsigned char zeros[64] = {};
  auto pad = [&](uint64_t n) {
    while (n > 0) {
      uint64_t k = n < sizeof zeros ? n : sizeof zeros;
      if (xol_bwrite(zeros, k, output) != static_cast<int64_t>(k)) return false;
      n -= k;
    }
    return true;
  };
  uint64_t written = 0;
  for (merge_entity *m = secinfo->first; m != nullptr && m->secinfo == secinfo; m = m->next) {
    if (m->alignment == 0) continue;
    uint64_t at = (written + m->alignment - 1) & ~(uint64_t{m->alignment} - 1);
    if (m->alignment > out_align) xol_assert(__FILE__, __LINE__);
    if (!pad(at - written)) return false;
    if (xol_bwrite(m->root.string, m->len, output) != static_cast<int64_t>(m->len)) return false;
    written = at + m->len;
  }
  if (o->alignment_power != 0 && sec->size > written && !pad(sec->size - written)) return false;
  return true;
}

extern "C" xol_vma _xol_merged_section_offset(xol *, xol_section **psec, void *psecinfo,
                                              xol_vma offset) {
  auto *secinfo = static_cast<merge_section *>(psecinfo);
  if (secinfo == nullptr) return offset;
  xol_section *sec = *psec;
  if (offset >= sec->raw_size) {
    if (offset > sec->raw_size)
      _xol_error_handler(xol_core::translate("%s: access beyond end of merged section (%ld)"),
                         sec->owner != nullptr ? sec->owner->filename : "",
                         static_cast<long>(offset));
    return secinfo->first != nullptr ? sec->size : 0;
  }
  merge_table *t = secinfo->table;
  const uint32_t e = t->entsize;
  const unsigned char *begin = secinfo->contents;
  const unsigned char *end = begin + sec->raw_size + (t->strings ? e : 0);
  // Offsets from relocations may point anywhere: inside a character, or
  // at padding.  Take them to the entity holding them.
  uint64_t at = offset - offset % e;
  const unsigned char *p = begin + at;
  if (t->strings) {
    if (e == 1) {
      while (p > begin && p[-1] != 0) --p;
    } else {
      while (p > begin && !all_zero(p - e, e)) p -= e;
    }
  }
  merge_entity *m = lookup(t, secinfo, p, end, 0, false);
  if (m == nullptr) {
    // Padding between strings: the offset lands on the terminator of
    // the group's first entity.
    merge_entity *f = t->first;
    if (f == nullptr || f->secinfo == nullptr) return 0;
    *psec = f->secinfo->sec;
    return f->u.index + (f->len >= e ? f->len - e : 0);
  }
  *psec = m->secinfo->sec;
  return m->u.index + (offset - static_cast<uint64_t>(p - begin));
}

extern "C" void _xol_merge_sections_free(merge_info *list) {
  for (merge_info *g = list; g != nullptr; g = g->next) {
    if (g->table == nullptr) continue;
    xol_hash_table_free(&g->table->table);
    std::free(g->table);
    g->table = nullptr;
  }
}
