// Sections: the four standard sections, creation and lookup through the
// descriptor's section table, unique names, renaming, walking, and the
// front end and generic fillers for section contents.
//
// A descriptor keeps its sections twice: in a list in creation order and
// in its section table, a string hash table whose entries are a hash head
// followed directly by the section (xol_section_hash_entry).  Several
// sections may share a name: the later entries are chained directly
// behind the first, which stays the one found by name.  Entries made by a
// lookup that did not become a section have a null name.
//
// A reader makes every section of a file with xol_make_section_anyway*,
// and most files are never asked for a section by name, so those sections
// enter the table only when it is next consulted: until then each is
// marked as pending (its hash link holds the pending mark), and as they
// are always the newest sections, they are found from the end of the list.
// Every use of the table first links them, oldest first, exactly as they
// would have been linked when made.
#include <xol/section.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/bytes.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"
#include "core/hash-internal.h"
#include "core/section-internal.h"

struct xol_section_hash_entry {
  xol_hash_entry root;
  xol_section section;
};

namespace {

// The process-wide identifier counter: 0-3 are the standard sections.
int next_section_id = 16;

constexpr const char *std_names[4] = {"*COM*", "*UND*", "*ABS*", "*IND*"};

xol_section_hash_entry *entry_of(xol_section *section) {
  return reinterpret_cast<xol_section_hash_entry *>(reinterpret_cast<char *>(section) -
                                                    offsetof(xol_section_hash_entry, section));
}

// The hash link of a section not yet in the table.
char pending_mark;
xol_hash_entry *const kPending = reinterpret_cast<xol_hash_entry *>(&pending_mark);

bool is_pending(xol_section *section) { return entry_of(section)->root.next == kPending; }

// Links the pending entry E into the table as making its section with
// xol_make_section_anyway* would have: behind the first section of the
// same name, else at the head of its bucket.
bool link_pending(xol *abfd, xol_section_hash_entry *e) {
  const char *name = e->root.string;
  auto *first = reinterpret_cast<xol_section_hash_entry *>(
      xol_hash_lookup(&abfd->section_table, name, false, false));
  if (first != nullptr && first->section.name != nullptr) {
    e->root.next = first->root.next;
    e->root.hash = first->root.hash;
    first->root.next = &e->root;
    return true;
  }
  // An entry without a section (a refused one) would have been taken over;
  // an entry in front of it is found first just the same.
  if (!xol_core::hash_link(&abfd->section_table, &e->root, xol_core::hash_string(name))) {
    e->root.next = nullptr;
    return false;
  }
  return true;
}

// Links the pending sections of ABFD, oldest first.
bool link_pending_sections(xol *abfd) {
  xol_section *first = abfd->last_section;
  if (first == nullptr || !is_pending(first)) return true;
  while (first->prev != nullptr && is_pending(first->prev)) first = first->prev;
  for (xol_section *s = first; s != nullptr; s = s->next)
    if (!link_pending(abfd, entry_of(s))) return false;
  return true;
}

xol_section_hash_entry *lookup(xol *abfd, const char *name, bool create) {
  if (!link_pending_sections(abfd)) return nullptr;
  return reinterpret_cast<xol_section_hash_entry *>(
      xol_hash_lookup(&abfd->section_table, name, create, false));
}

int std_index(const char *name) {
  for (int i = 0; i < 4; i++)
    if (std::strcmp(name, std_names[i]) == 0) return i;
  return -1;
}

bool refuse_after_output(const xol *abfd) {
  if (abfd->output_started) {
    xol_set_error(xol_error_invalid_operation);
    return true;
  }
  return false;
}

// Numbers a named entry, asks the target for its per-section data and
// appends it to the list.  A refused section keeps its table entry but
// loses its name, so lookups do not find a section that is not in the list.
xol_section *xol_section_init(xol *abfd, xol_section *section) {
  section->id = next_section_id;
  section->index = static_cast<int>(abfd->section_count);
  section->owner = abfd;
  if (!abfd->target->new_section_hook(abfd, section)) {
    section->name = nullptr;
    return nullptr;
  }
  next_section_id++;
  abfd->section_count++;
  section->prev = abfd->last_section;
  section->next = nullptr;
  if (abfd->last_section != nullptr)
    abfd->last_section->next = section;
  else
    abfd->sections = section;
  abfd->last_section = section;
  return section;
}

// The read limit of a section's contents: the size before relaxation for
// a descriptor that is read, the size otherwise.
uint64_t contents_limit(const xol *abfd, const xol_section *section) {
  if (abfd->direction != xol_direction_write && section->raw_size != 0) return section->raw_size;
  return section->size;
}

bool range_fits(int64_t offset, uint64_t count, uint64_t limit) {
  uint64_t end;
  if (offset < 0) return false;
  if (__builtin_add_overflow(static_cast<uint64_t>(offset), count, &end)) return false;
  return end <= limit;
}

}  // namespace

extern "C" {

// The standard sections and their section symbols, shared by every
// descriptor.
static xol_symbol std_symbols[4] = {
    {nullptr, "*COM*", 0, SYMF_SECTION_SYM, &_xol_std_section[0], {nullptr}},
    {nullptr, "*UND*", 0, SYMF_SECTION_SYM, &_xol_std_section[1], {nullptr}},
    {nullptr, "*ABS*", 0, SYMF_SECTION_SYM, &_xol_std_section[2], {nullptr}},
    {nullptr, "*IND*", 0, SYMF_SECTION_SYM, &_xol_std_section[3], {nullptr}},
};

#define XOL_STD_SECTION(i, section_flags)                                                \
  {                                                                                      \
    .name = std_names[i], .id = i, .index = 0, .flags = section_flags, .gc_mark = 1,     \
    .output_section = &_xol_std_section[i], .owner = nullptr, .symbol = &std_symbols[i], \
    .symbol_slot = &_xol_std_section[i].symbol,                                          \
  }
xol_section _xol_std_section[4] = {
    XOL_STD_SECTION(0, SECF_IS_COMMON),
    XOL_STD_SECTION(1, 0),
    XOL_STD_SECTION(2, 0),
    XOL_STD_SECTION(3, 0),
};
#undef XOL_STD_SECTION

xol_hash_entry *xol_section_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                         const char *name) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(xol_section_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = xol_hash_newfunc(entry, table, name);
  if (entry != nullptr)
    std::memset(&reinterpret_cast<xol_section_hash_entry *>(entry)->section, 0,
                sizeof(xol_section));
  return entry;
}

// A standard name gives the shared section.  The descriptor's
// new-section hook is not run on it: the standard sections are
// process-wide, and a hook would put the descriptor's memory (its section
// symbol) into them, to dangle once the descriptor is closed.
xol_section *xol_make_section_old_way(xol *abfd, const char *name) {
  if (refuse_after_output(abfd)) return nullptr;
  int standard = std_index(name);
  if (standard >= 0) return &_xol_std_section[standard];
  xol_section_hash_entry *entry = lookup(abfd, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section.name != nullptr) return &entry->section;
  entry->section.name = name;
  return xol_section_init(abfd, &entry->section);
}

xol_section *xol_make_section_anyway_with_flags(xol *abfd, const char *name, uint32_t flags) {
  if (refuse_after_output(abfd)) return nullptr;
  // Linked into the table when it is next used.
  auto *entry = reinterpret_cast<xol_section_hash_entry *>(
      xol_section_hash_newfunc(nullptr, &abfd->section_table, name));
  if (entry == nullptr) return nullptr;
  entry->root.string = name;
  entry->root.hash = 0;
  entry->root.next = kPending;
  xol_section *section = &entry->section;
  section->flags = flags;
  section->name = name;
  return xol_section_init(abfd, section);
}

xol_section *xol_make_section_anyway(xol *abfd, const char *name) {
  return xol_make_section_anyway_with_flags(abfd, name, 0);
}

xol_section *xol_make_section_with_flags(xol *abfd, const char *name, uint32_t flags) {
  if (refuse_after_output(abfd)) return nullptr;
  if (std_index(name) >= 0) return nullptr;
  xol_section_hash_entry *entry = lookup(abfd, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section.name != nullptr) return nullptr;
  entry->section.name = name;
  entry->section.flags = flags;
  return xol_section_init(abfd, &entry->section);
}

xol_section *xol_make_section(xol *abfd, const char *name) {
  return xol_make_section_with_flags(abfd, name, 0);
}

bool _xol_generic_new_section_hook(xol *abfd, xol_section *section) {
  xol_symbol *symbol = abfd->target->make_empty_symbol(abfd);
  if (symbol == nullptr) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = SYMF_SECTION_SYM;
  symbol->section = section;
  section->symbol = symbol;
  section->symbol_slot = &section->symbol;
  return true;
}

xol_section *xol_get_section_by_name(xol *abfd, const char *name) {
  xol_section_hash_entry *entry = lookup(abfd, name, false);
  if (entry == nullptr || entry->section.name == nullptr) return nullptr;
  return &entry->section;
}

xol_section *xol_get_next_section_by_name(xol_section *section) {
  // The standard sections are in no table.
  if (section->owner == nullptr) return nullptr;
  if (!link_pending_sections(section->owner)) return nullptr;
  xol_section_hash_entry *entry = entry_of(section);
  for (xol_hash_entry *next = entry->root.next; next != nullptr; next = next->next) {
    auto *candidate = reinterpret_cast<xol_section_hash_entry *>(next);
    if (next->hash == entry->root.hash && std::strcmp(next->string, entry->root.string) == 0 &&
        candidate->section.name != nullptr)
      return &candidate->section;
  }
  return nullptr;
}

xol_section *xol_get_linker_section(xol *abfd, const char *name) {
  xol_section *section = xol_get_section_by_name(abfd, name);
  while (section != nullptr && (section->flags & SECF_LINKER_CREATED) == 0)
    section = xol_get_next_section_by_name(section);
  return section;
}

xol_section *xol_get_section_by_name_if(xol *abfd, const char *name,
                                        bool (*predicate)(xol *, xol_section *, void *),
                                        void *data) {
  xol_section_hash_entry *entry = lookup(abfd, name, false);
  if (entry == nullptr) return nullptr;
  uint64_t hash = entry->root.hash;
  for (xol_hash_entry *e = &entry->root; e != nullptr; e = e->next) {
    if (e->hash != hash || std::strcmp(e->string, name) != 0) break;
    xol_section *section = &reinterpret_cast<xol_section_hash_entry *>(e)->section;
    if (section->name != nullptr && predicate(abfd, section, data)) return section;
  }
  return nullptr;
}

char *xol_get_unique_section_name(xol *abfd, const char *templat, int *count) {
  size_t length = std::strlen(templat);
  // ".%d" of any int fits in 12 bytes.
  auto *name = static_cast<char *>(xol_malloc(length + 13));
  if (name == nullptr) return nullptr;
  std::memcpy(name, templat, length);
  int number = count != nullptr ? *count : 1;
  for (; number <= 999999; number++) {
    std::snprintf(name + length, 13, ".%d", number);
    if (lookup(abfd, name, false) == nullptr) {
      if (count != nullptr) *count = number + 1;
      return name;
    }
  }
  std::free(name);
  return nullptr;
}

void xol_rename_section(xol *abfd, xol_section *section, const char *newname) {
  link_pending_sections(abfd);
  xol_hash_rename(&abfd->section_table, newname, &entry_of(section)->root);
  section->name = newname;
}

void xol_section_list_clear(xol *abfd) {
  abfd->sections = nullptr;
  abfd->last_section = nullptr;
  abfd->section_count = 0;
  if (abfd->section_table.buckets != nullptr)
    std::memset(abfd->section_table.buckets, 0,
                abfd->section_table.size * sizeof(xol_hash_entry *));
  abfd->section_table.count = 0;
}

void xol_map_over_sections(xol *abfd, void (*operation)(xol *, xol_section *, void *), void *data) {
  uint32_t seen = 0;
  for (xol_section *section = abfd->sections; section != nullptr; section = section->next) {
    operation(abfd, section, data);
    seen++;
  }
  if (seen != abfd->section_count) _xol_abort(__FILE__, __LINE__, __func__);
}

xol_section *xol_sections_find_if(xol *abfd, bool (*predicate)(xol *, xol_section *, void *),
                                  void *data) {
  for (xol_section *section = abfd->sections; section != nullptr; section = section->next)
    if (predicate(abfd, section, data)) return section;
  return nullptr;
}

bool xol_set_section_flags(xol *, xol_section *section, uint32_t flags) {
  section->flags = flags;
  return true;
}

bool xol_set_section_size(xol *abfd, xol_section *section, uint64_t size) {
  if (refuse_after_output(abfd)) return false;
  section->size = size;
  return true;
}

bool xol_get_section_contents(xol *abfd, xol_section *section, void *buffer, int64_t offset,
                              uint64_t count) {
  if (section->flags & SECF_CONSTRUCTOR) {
    std::memset(buffer, 0, count);
    return true;
  }
  if (!range_fits(offset, count, contents_limit(abfd, section))) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (count == 0) return true;
  if ((section->flags & SECF_HAS_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  if (section->flags & SECF_IN_MEMORY) {
    if (section->contents == nullptr) {
      section->flags &= ~SECF_IN_MEMORY;
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    std::memmove(buffer, section->contents + offset, count);
    return true;
  }
  return abfd->target->get_section_contents(abfd, section, buffer, offset, count);
}

bool xol_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                              uint64_t count) {
  if ((section->flags & SECF_HAS_CONTENTS) == 0) {
    xol_set_error(xol_error_no_contents);
    return false;
  }
  if (!range_fits(offset, count, section->size)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (abfd->direction != xol_direction_write && abfd->direction != xol_direction_both) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (section->contents != nullptr && data != section->contents + offset && count != 0)
    std::memmove(section->contents + offset, data, count);
  if (!abfd->target->set_section_contents(abfd, section, data, offset, count)) return false;
  abfd->output_started = 1;
  return true;
}

bool xol_malloc_and_get_section(xol *abfd, xol_section *section, unsigned char **buffer) {
  *buffer = nullptr;
  return xol_get_full_section_contents(abfd, section, buffer);
}

bool _xol_generic_get_section_contents(xol *abfd, xol_section *section, void *buffer,
                                       int64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (section->compress_status != compress_status_none) {
    xol_core::report("%B: unable to get decompressed section %A", abfd, section);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  int64_t position;
  if (!range_fits(offset, count, contents_limit(abfd, section)) ||
      __builtin_add_overflow(section->file_offset, offset, &position)) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (xol_seek(abfd, position, SEEK_SET) != 0) return false;
  return xol_bread(buffer, count, abfd) == static_cast<int64_t>(count);
}

bool _xol_generic_get_section_contents_in_window(xol *, xol_section *, void *, int64_t, uint64_t) {
  _xol_abort(__FILE__, __LINE__, __func__);
}

bool _xol_generic_set_section_contents(xol *abfd, xol_section *section, const void *data,
                                       int64_t offset, uint64_t count) {
  if (count == 0) return true;
  int64_t position;
  if (offset < 0 || __builtin_add_overflow(section->file_offset, offset, &position)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (xol_seek(abfd, position, SEEK_SET) != 0) return false;
  return xol_bwrite(data, count, abfd) == static_cast<int64_t>(count);
}

bool xol_generic_is_group_section(xol *, const xol_section *) { return false; }
bool xol_generic_discard_group(xol *, xol_section *) { return true; }

}  // extern "C"

namespace xol_core {

bool init_section_table(xol_hash_table *table) {
  constexpr unsigned int buckets = 13;
  return xol_hash_table_init_n(table, xol_section_hash_newfunc, sizeof(xol_section_hash_entry),
                               buckets);
}

}  // namespace xol_core
