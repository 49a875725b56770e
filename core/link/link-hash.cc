// The link hash table: the global symbols of a link, and the pieces of
// output sections.
//
// A link hash table is a string hash table (core/hash.cc) whose entries begin
// with xol_link_hash_entry.  Every format's table embeds it and chains the
// entry constructor below.  Entries that were ever undefined are kept on a
// singly linked list through their `next` field, in the order they were
// added, so that archive searches can walk the references still open.
//
// Indirect and warning entries stand in the table under their own name and
// point to another entry (`link`): lookups may follow them, and traversal
// hands a warning entry's target to its callback instead of the entry.
//
// Wrapping: with a wrap table, a reference to a wrapped name NAME resolves
// to "__wrap_NAME" and a reference to "__real_NAME" resolves to NAME.  The
// target's leading character (or the client's wrap character) stays in
// front of the changed name.
#include <xol/link.h>

#include <cstdlib>
#include <cstring>
#include <cstddef>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/target.h>

// The flag bits of xol_link_info are numbered from bit 0 of the first byte;
// the fields behind them start at the eighth byte.
static_assert(offsetof(xol_link_info, wrap_char) == 7);
static_assert(offsetof(xol_link_hash_entry, root) == 0);
static_assert(offsetof(xol_link_hash_table, table) == 0);
static_assert(sizeof(xol_link_hash_table_type) == 4 && sizeof(xol_link_order_type) == 4);

extern "C" bool _xol_link_hash_table_init(xol_link_hash_table *table, xol *abfd,
                                          xol_hash_entry *(*newfunc)(xol_hash_entry *,
                                                                     xol_hash_table *,
                                                                     const char *),
                                          unsigned int entry_size) {
  (void)abfd;
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->type = xol_link_hash_table_type_generic;
  return xol_hash_table_init(&table->table, newfunc, entry_size);
}

extern "C" xol_hash_entry *_xol_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                  const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(xol_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<xol_link_hash_entry *>(entry);
  h->type = xol_link_hash_type_new;
  h->real_ref = 0;
  h->secondary = 0;
  h->next = nullptr;
  // Clear every view of the union.
  h->link = nullptr;
  h->warning = nullptr;
  return entry;
}

extern "C" xol_link_hash_entry *xol_link_hash_lookup(xol_link_hash_table *table, const char *string,
                                                     bool create, bool copy, bool follow) {
  if (table == nullptr) return nullptr;
  auto *h =
      reinterpret_cast<xol_link_hash_entry *>(xol_hash_lookup(&table->table, string, create, copy));
  if (h != nullptr && follow) {
    while (h->type == xol_link_hash_type_indirect || h->type == xol_link_hash_type_warning)
      h = h->link;
  }
  return h;
}

namespace {

// PREFIX (when not NUL), then the strings of PARTS; null after setting
// xol_error_no_memory.
char *join_name(char prefix, const char *a, const char *b) {
  size_t la = std::strlen(a), lb = b ? std::strlen(b) : 0;
  char *name = static_cast<char *>(std::malloc(la + lb + 2));
  if (name == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  char *p = name;
  if (prefix != 0) *p++ = prefix;
  std::memcpy(p, a, la);
  p += la;
  if (lb) std::memcpy(p, b, lb);
  p[lb] = 0;
  return name;
}

}  // namespace

extern "C" xol_link_hash_entry *xol_wrapped_link_hash_lookup(xol *abfd, xol_link_info *info,
                                                             const char *string, bool create,
                                                             bool copy, bool follow) {
  if (info->wrap_hash == nullptr)
    return xol_link_hash_lookup(info->hash, string, create, copy, follow);

  static constexpr char wrap[] = "__wrap_";
  static constexpr char real[] = "__real_";
  // Strip the leading character only when there is one: an empty name has
  // nothing in front of its NUL.
  char prefix = 0;
  const char *l = string;
  const char leading = (abfd != nullptr && abfd->target != nullptr)
                           ? static_cast<char>(abfd->target->symbol_leading_char)
                           : 0;
  if (*l != 0 && (*l == leading || *l == info->wrap_char)) {
    prefix = *l;
    ++l;
  }

  if (xol_hash_lookup(info->wrap_hash, l, false, false) != nullptr) {
    // The name is built in a temporary buffer: the entry must copy it.
    char *name = join_name(prefix, wrap, l);
    if (name == nullptr) return nullptr;
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, create, true, follow);
    std::free(name);
    return h;
  }

  if (std::strncmp(l, real, sizeof real - 1) == 0 &&
      xol_hash_lookup(info->wrap_hash, l + sizeof real - 1, false, false) != nullptr) {
    char *name = join_name(prefix, l + sizeof real - 1, nullptr);
    if (name == nullptr) return nullptr;
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, create, true, follow);
    std::free(name);
    return h;
  }

  return xol_link_hash_lookup(info->hash, string, create, copy, follow);
}

namespace {

struct TraverseClosure {
  bool (*func)(xol_link_hash_entry *, void *);
  void *data;
};

bool traverse_one(xol_hash_entry *entry, void *data) {
  auto *closure = static_cast<TraverseClosure *>(data);
  auto *h = reinterpret_cast<xol_link_hash_entry *>(entry);
  // A warning entry stands in for the real one: hand over its target.
  if (h->type == xol_link_hash_type_warning) h = h->link;
  return closure->func(h, closure->data);
}

}  // namespace

extern "C" void xol_link_hash_traverse(xol_link_hash_table *table,
                                       bool (*func)(xol_link_hash_entry *, void *), void *data) {
  TraverseClosure closure{func, data};
  xol_hash_traverse(&table->table, traverse_one, &closure);
}

extern "C" void xol_link_add_undef(xol_link_hash_table *table, xol_link_hash_entry *h) {
  if (h->next != nullptr) xol_assert(__FILE__, __LINE__);
  if (table->undefs_tail != nullptr)
    table->undefs_tail->next = h;
  else
    table->undefs = h;
  table->undefs_tail = h;
}

extern "C" void xol_link_repair_undef_list(xol_link_hash_table *table) {
  xol_link_hash_entry **link = &table->undefs;
  xol_link_hash_entry *last_kept = nullptr;
  while (*link != nullptr) {
    xol_link_hash_entry *h = *link;
    if (h->type == xol_link_hash_type_new || h->type == xol_link_hash_type_undefweak) {
      *link = h->next;
      h->next = nullptr;
    } else {
      last_kept = h;
      link = &h->next;
    }
  }
  // The tail is the last entry still listed (null for an empty list).
  table->undefs_tail = last_kept;
}

extern "C" xol *link_hash_entry_owner(xol_link_hash_entry *h) {
  for (;;) {
    switch (h->type) {
      case xol_link_hash_type_undefined:
      case xol_link_hash_type_undefweak: return h->ref_file;
      case xol_link_hash_type_defined:
      case xol_link_hash_type_defweak: return h->section != nullptr ? h->section->owner : nullptr;
      case xol_link_hash_type_common:
        return (h->common != nullptr && h->common->section != nullptr) ? h->common->section->owner
                                                                       : nullptr;
      case xol_link_hash_type_warning:
        if (h->link == nullptr) return nullptr;
        h = h->link;
        continue;
      default: return nullptr;
    }
  }
}

extern "C" xol_link_order *xol_new_link_order(xol *output, xol_section *section) {
  auto *order = static_cast<xol_link_order *>(xol_zalloc(output, sizeof(xol_link_order)));
  if (order == nullptr) return nullptr;
  order->type = xol_link_order_type_undefined;
  if (section->link_order_tail != nullptr)
    section->link_order_tail->next = order;
  else
    section->link_order_head = order;
  section->link_order_tail = order;
  return order;
}

extern "C" unsigned int _xol_count_link_order_relocs(xol_link_order *link_order) {
  unsigned int count = 0;
  for (xol_link_order *l = link_order; l != nullptr; l = l->next)
    if (l->type == xol_link_order_type_section_reloc || l->type == xol_link_order_type_symbol_reloc)
      ++count;
  return count;
}
