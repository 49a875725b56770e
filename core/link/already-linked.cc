// Already-linked sections and version lookup.
//
// Link-once and COMDAT sections: several inputs carry the same code or
// data under one signature (a section name, or a group's signature), and
// one copy reaches the output.  The process-wide table maps a signature
// to the sections kept under it; a later section of the same signature
// is checked against the kept one by its duplicate rule (the two
// SECF_DUPLICATES bits: discard, one only, same size, same contents),
// reported through the client's einfo when the rule is broken, and
// discarded: its kept_section points to the copy kept and its output
// section is the absolute section.  One link at a time uses the table.
//
// Version lookup walks the client's version script: which node a symbol
// name belongs to, and whether the script hides it.
#include <xol/link.h>

#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"

namespace {

xol_hash_table g_already_linked;
bool g_already_linked_ready = false;

xol_hash_entry *already_linked_newfunc(xol_hash_entry *, xol_hash_table *table,
                                       const char *string) {
  // Always a fresh entry from the table.
  auto *entry = static_cast<xol_section_already_linked_hash_entry *>(
      xol_hash_allocate(table, sizeof(xol_section_already_linked_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry->entry = nullptr;
  return xol_hash_newfunc(&entry->root, table, string);
}

bool from_placeholder(const xol_section *s) {
  return s->owner != nullptr && (s->owner->flags & FILEF_PLUGIN) != 0;
}

void report(xol_link_info *info, const char *format, xol *abfd, xol_section *section) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(xol_core::translate(format), abfd, section);
}

// Reads S and its kept twin K in full and reports a difference, or the
// section that could not be read.
void compare_contents(xol_link_info *info, xol_section *s, xol_section *k) {
  unsigned char *a = nullptr, *b = nullptr;
  bool have_a = xol_malloc_and_get_section(s->owner, s, &a);
  if (!have_a) {
    report(info, "%B: could not read contents of section `%A'\n", s->owner, s);
  } else if (!xol_malloc_and_get_section(k->owner, k, &b)) {
    report(info, "%B: could not read contents of section `%A'\n", k->owner, k);
  } else if (std::memcmp(a, b, s->size) != 0) {
    report(info, "%B: duplicate section `%A' has different contents\n", s->owner, s);
  }
  std::free(a);
  std::free(b);
}

}  // namespace

extern "C" bool xol_section_already_linked_table_init(void) {
  if (g_already_linked_ready) xol_hash_table_free(&g_already_linked);
  g_already_linked_ready = xol_hash_table_init_n(&g_already_linked, already_linked_newfunc,
                                                 sizeof(xol_section_already_linked_hash_entry), 42);
  return g_already_linked_ready;
}

extern "C" void xol_section_already_linked_table_free(void) {
  if (!g_already_linked_ready) return;
  xol_hash_table_free(&g_already_linked);
  g_already_linked_ready = false;
}

extern "C" void xol_section_already_linked_table_traverse(bool (*func)(xol_hash_entry *, void *),
                                                          void *data) {
  if (g_already_linked_ready) xol_hash_traverse(&g_already_linked, func, data);
}

extern "C" xol_section_already_linked_hash_entry *xol_section_already_linked_table_lookup(
    const char *signature) {
  if (!g_already_linked_ready) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return reinterpret_cast<xol_section_already_linked_hash_entry *>(
      xol_hash_lookup(&g_already_linked, signature, true, false));
}

extern "C" bool xol_section_already_linked_table_insert(
    xol_section_already_linked_hash_entry *entry, xol_section *section) {
  auto *node = static_cast<xol_section_already_linked *>(
      xol_hash_allocate(&g_already_linked, sizeof(xol_section_already_linked)));
  if (node == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  node->sec = section;
  node->next = entry->entry;
  entry->entry = node;
  return true;
}

extern "C" bool _xol_handle_already_linked(xol_section *s, xol_section_already_linked *l,
                                           xol_link_info *info) {
  xol_section *k = l->sec;
  switch (s->flags & SECF_DUPLICATES) {
    case SECF_LINK_DUPLICATES_DISCARD:
      if (info != nullptr && info->loading_plugin_outputs && from_placeholder(k)) {
        // The real code behind a plug-in's placeholder takes its place.
        l->sec = s;
        return false;
      }
      break;
    case SECF_LINK_DUPLICATES_ONE_ONLY:
      report(info, "%B: ignoring duplicate section `%A'\n", s->owner, s);
      break;
    case SECF_LINK_DUPLICATES_SAME_SIZE:
      if (!from_placeholder(k) && s->size != k->size)
        report(info, "%B: duplicate section `%A' has different size\n", s->owner, s);
      break;
    case SECF_LINK_DUPLICATES_SAME_CONTENTS:
      if (from_placeholder(k)) break;
      if (s->size != k->size)
        report(info, "%B: duplicate section `%A' has different size\n", s->owner, s);
      else if (s->size != 0)
        compare_contents(info, s, k);
      break;
  }
  s->kept_section = k;
  s->output_section = xol_abs_section_ptr;
  return true;
}

extern "C" bool _xol_generic_section_already_linked(xol *, xol_section *s, xol_link_info *info) {
  if ((s->flags & SECF_LINK_ONCE) == 0 || (s->flags & SECF_GROUP) != 0) return false;
  xol_section_already_linked_hash_entry *entry = xol_section_already_linked_table_lookup(s->name);
  if (entry == nullptr) {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->einfo != nullptr)
      info->callbacks->einfo(xol_core::translate("%F%P: already_linked_table: %E\n"));
    return false;
  }
  if (entry->entry != nullptr) return _xol_handle_already_linked(s, entry->entry, info);
  if (!xol_section_already_linked_table_insert(entry, s)) {
    if (info != nullptr && info->callbacks != nullptr && info->callbacks->einfo != nullptr)
      info->callbacks->einfo(xol_core::translate("%F%P: already_linked_table: %E\n"));
  }
  return false;
}

// ------------------------------------------------------------- versions

extern "C" xol_version_tree *xol_find_version_for_sym(xol_version_tree *verdefs, const char *symbol,
                                                      bool *hide) {
  xol_version_tree *exist_ver = nullptr, *star_local = nullptr, *star_global = nullptr,
                   *local_ver = nullptr, *global_ver = nullptr;
  for (xol_version_tree *t = verdefs; t != nullptr; t = t->next) {
    if (t->match == nullptr) continue;
    if (t->globals.list != nullptr) {
      for (xol_version_expr *d = t->match(&t->globals, nullptr, symbol); d != nullptr;
           d = t->match(&t->globals, d, symbol)) {
        d->script = 1;
        if (d->symver) exist_ver = t;
        if (d->literal) {
          // A plain name settles the search.
          global_ver = t;
          goto done;
        }
        if (d->pattern != nullptr && std::strcmp(d->pattern, "*") == 0)
          star_global = t;
        else
          global_ver = t;
      }
    }
    if (t->locals.list != nullptr) {
      for (xol_version_expr *d = t->match(&t->locals, nullptr, symbol); d != nullptr;
           d = t->match(&t->locals, d, symbol)) {
        if (d->literal) {
          *hide = true;
          return t;
        }
        if (d->pattern != nullptr && std::strcmp(d->pattern, "*") == 0)
          star_local = t;
        else
          local_ver = t;
      }
    }
  }
done:
  if (global_ver != nullptr) {
    *hide = exist_ver == global_ver;
    return global_ver;
  }
  if (local_ver != nullptr) {
    *hide = true;
    return local_ver;
  }
  if (star_global != nullptr) {
    *hide = exist_ver == star_global;
    return star_global;
  }
  if (star_local != nullptr) {
    *hide = true;
    return star_local;
  }
  return nullptr;
}

extern "C" bool xol_hide_sym_by_version(xol_version_tree *verdefs, const char *symbol) {
  bool hide = false;
  xol_find_version_for_sym(verdefs, symbol, &hide);
  return hide;
}
