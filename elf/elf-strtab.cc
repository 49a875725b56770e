// The ELF string-table builder: collects the strings of one ELF string
// table (".shstrtab", ".strtab", ".dynstr") while a file is built.
//
// Each distinct string gets a stable index when it is first added and a
// reference count of the users that still need its offset.  Finalising
// drops unreferenced strings, stores every string that is a suffix of a
// longer one inside it (tail merging: "bcd" and "d" live inside "abcd"),
// and turns indices into byte offsets.  Every offset request consumes a
// reference; emitting checks that all were consumed.  Index 0 is the empty
// string at offset 0.
//
// Tail merging sorts the strings by their reversed text, so that a suffix
// sorts directly before the strings it ends; walking the sorted array from
// the end, each string either fits in the tail of the current container or
// becomes the new container.
#include "elf/elf-internal.h"

#include <cstdlib>
#include <cstring>

struct elf_strtab_entry {
  xol_hash_entry root;
  int32_t len;  // length with NUL; 0 = not indexed; < 0 = stored as a suffix
  uint32_t refcount;
  union {
    size_t index;              // before finalising
    elf_strtab_entry *suffix;  // while finalising: the container
    uint64_t offset;           // after finalising
  } u;
};

struct elf_strtab {
  xol_hash_table table;
  uint64_t size;
  uint64_t alloced;
  uint64_t sec_size;
  elf_strtab_entry **array;
};

namespace {

xol_hash_entry *elf_strtab_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                   const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(elf_strtab_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *e = reinterpret_cast<elf_strtab_entry *>(entry);
    e->len = 0;
    e->refcount = 0;
    e->u.index = static_cast<size_t>(-1);
  }
  return entry;
}

// Compares two strings by their reversed text: from the last characters
// backwards over the shorter length; a suffix sorts before its container.
int cmp_reversed(const void *pa, const void *pb) {
  const auto *a = *static_cast<elf_strtab_entry *const *>(pa);
  const auto *b = *static_cast<elf_strtab_entry *const *>(pb);
  int la = a->len, lb = b->len;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(a->root.string) + la;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(b->root.string) + lb;
  int n = la < lb ? la : lb;
  while (n-- > 0) {
    int c = *--s - *--t;
    if (c != 0) return c;
  }
  return la - lb;
}

bool finalized(const elf_strtab *tab) { return tab->sec_size != 0; }

}  // namespace

extern "C" {

elf_strtab *_xol_elf_strtab_init(void) {
  auto *tab = static_cast<elf_strtab *>(std::calloc(1, sizeof(elf_strtab)));
  if (tab == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!xol_hash_table_init(&tab->table, elf_strtab_newfunc, sizeof(elf_strtab_entry))) {
    std::free(tab);
    return nullptr;
  }
  tab->sec_size = 0;
  tab->size = 1;
  tab->alloced = 64;
  tab->array = static_cast<elf_strtab_entry **>(std::calloc(64, sizeof(elf_strtab_entry *)));
  if (tab->array == nullptr) {
    xol_hash_table_free(&tab->table);
    std::free(tab);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return tab;
}

void _xol_elf_strtab_free(elf_strtab *tab) {
  if (tab == nullptr) return;
  xol_hash_table_free(&tab->table);
  std::free(tab->array);
  std::free(tab);
}

size_t _xol_elf_strtab_add(elf_strtab *tab, const char *str, bool copy) {
  if (*str == '\0') return 0;
  XOL_ASSERT(!finalized(tab));
  auto *entry = reinterpret_cast<elf_strtab_entry *>(xol_hash_lookup(&tab->table, str, true, copy));
  if (entry == nullptr) return static_cast<size_t>(-1);
  entry->refcount++;
  if (entry->len == 0) {
    size_t n = std::strlen(str) + 1;
    XOL_ASSERT(n > 0 && n <= INT32_MAX);
    entry->len = static_cast<int32_t>(n);
    if (tab->size == tab->alloced) {
      uint64_t grown;
      if (xol_elf::mul_overflows(tab->alloced, 2 * sizeof(elf_strtab_entry *), &grown)) {
        xol_set_error(xol_error_no_memory);
        return static_cast<size_t>(-1);
      }
      auto *a = static_cast<elf_strtab_entry **>(std::realloc(tab->array, grown));
      if (a == nullptr) {
        xol_set_error(xol_error_no_memory);
        return static_cast<size_t>(-1);
      }
      tab->array = a;
      tab->alloced *= 2;
    }
    entry->u.index = tab->size++;
    tab->array[entry->u.index] = entry;
  }
  return entry->u.index;
}

void _xol_elf_strtab_addref(elf_strtab *tab, size_t idx) {
  if (idx == 0 || idx == static_cast<size_t>(-1)) return;
  XOL_ASSERT(!finalized(tab));
  XOL_ASSERT(idx < tab->size);
  if (idx < tab->size) tab->array[idx]->refcount++;
}

void _xol_elf_strtab_delref(elf_strtab *tab, size_t idx) {
  if (idx == 0 || idx == static_cast<size_t>(-1)) return;
  XOL_ASSERT(!finalized(tab));
  XOL_ASSERT(idx < tab->size);
  if (idx >= tab->size) return;
  XOL_ASSERT(tab->array[idx]->refcount > 0);
  if (tab->array[idx]->refcount > 0) tab->array[idx]->refcount--;
}

unsigned int _xol_elf_strtab_refcount(elf_strtab *tab, size_t idx) {
  return idx < tab->size && idx != 0 ? tab->array[idx]->refcount : 0;
}

void _xol_elf_strtab_clear_all_refs(elf_strtab *tab) {
  for (uint64_t i = 1; i < tab->size; i++) tab->array[i]->refcount = 0;
}

void _xol_elf_strtab_restore_size(elf_strtab *tab, size_t size) {
  XOL_ASSERT(!finalized(tab));
  XOL_ASSERT(size <= tab->size);
  if (size > tab->size) return;
  for (uint64_t i = size; i < tab->size; i++) {
    tab->array[i]->len = 0;
    tab->array[i]->refcount = 0;
  }
  tab->size = size;
}

uint64_t _xol_elf_strtab_size(elf_strtab *tab) {
  return finalized(tab) ? tab->sec_size : tab->size;
}

uint64_t _xol_elf_strtab_offset(elf_strtab *tab, size_t idx) {
  if (idx == 0) return 0;
  XOL_ASSERT(idx < tab->size);
  if (idx >= tab->size) return 0;
  XOL_ASSERT(finalized(tab));
  elf_strtab_entry *e = tab->array[idx];
  XOL_ASSERT(e->refcount > 0);
  if (e->refcount > 0) e->refcount--;
  return e->u.offset;
}

bool _xol_elf_strtab_emit(xol *abfd, elf_strtab *tab) {
  uint64_t written = 1;
  if (xol_bwrite("", 1, abfd) != 1) return false;
  for (uint64_t i = 1; i < tab->size; i++) {
    elf_strtab_entry *e = tab->array[i];
    XOL_ASSERT(e->refcount == 0);
    if (e->len <= 0) continue;
    uint64_t n = static_cast<uint64_t>(e->len);
    if (xol_bwrite(e->root.string, n, abfd) != static_cast<int64_t>(n)) return false;
    written += n;
  }
  XOL_ASSERT(written == tab->sec_size);
  return true;
}

void _xol_elf_strtab_finalize(elf_strtab *tab) {
  uint64_t n = tab->size;
  auto **sorted = static_cast<elf_strtab_entry **>(std::malloc(n * sizeof(elf_strtab_entry *)));
  if (sorted != nullptr) {
    uint64_t count = 0;
    for (uint64_t i = 1; i < n; i++) {
      elf_strtab_entry *e = tab->array[i];
      if (e->refcount != 0) {
        sorted[count++] = e;
        e->len--;  // compare without the NUL
      } else {
        e->len = 0;
      }
    }
    std::qsort(sorted, count, sizeof *sorted, cmp_reversed);
    if (count > 0) {
      elf_strtab_entry *container = sorted[count - 1];
      container->len++;
      for (uint64_t k = count - 1; k-- > 0;) {
        elf_strtab_entry *e = sorted[k];
        e->len++;
        int32_t lc = container->len, le = e->len;
        if (le < lc &&
            std::memcmp(e->root.string, container->root.string + (lc - le), le - 1) == 0) {
          e->u.suffix = container;
          e->len = -le;
        } else {
          container = e;
        }
      }
    }
    std::free(sorted);
  } else {
    // Without the sort array every referenced string is written whole.
    for (uint64_t i = 1; i < n; i++)
      if (tab->array[i]->refcount == 0) tab->array[i]->len = 0;
  }

  uint64_t offset = 1;
  for (uint64_t i = 1; i < n; i++) {
    elf_strtab_entry *e = tab->array[i];
    if (e->refcount != 0 && e->len > 0) {
      e->u.offset = offset;
      offset += static_cast<uint64_t>(e->len);
    }
  }
  tab->sec_size = offset;
  for (uint64_t i = 1; i < n; i++) {
    elf_strtab_entry *e = tab->array[i];
    if (e->refcount != 0 && e->len < 0) {
      elf_strtab_entry *c = e->u.suffix;
      e->u.offset = c->u.offset + static_cast<uint64_t>(c->len) - static_cast<uint64_t>(-e->len);
    }
  }
}

}  // extern "C"
