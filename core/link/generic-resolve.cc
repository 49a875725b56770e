// Generic symbol resolution: one global symbol of an input meets what the
// link hash table already holds for its name.
//
// The incoming symbol has a kind (undefined, weak undefined, definition,
// weak definition, common, indirect alias, warning, set element) and the
// existing entry a state (its xol_link_hash_type).  A table indexed by
// both gives the action; the follow actions move on to the entry an
// indirect or warning entry points at and decide again.  Every linker
// that works on canonical symbols adds its symbols through here.
//
// "Referenced": an entry on the undefined list has been referenced; one
// off the list is marked by pointing its `next` at itself, so that a
// warning given for a later definition knows whether to wait.
#include <xol/link.h>

#include <cstring>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/symbol.h>

#include "core/messages.h"

namespace {

enum Kind { kUndef, kUndefWeak, kDef, kDefWeak, kCommon, kIndirect, kWarning, kSet };

enum Action {
  FAIL,  // not in the table: an internal error
  MKUNDEF,
  MKUWEAK,
  MKDEF,
  MKDWEAK,
  MKCOMMON,
  NOTEREF,
  COMREPORT,
  COMTODEF,
  SKIP,
  COMGROW,
  DUPDEF,
  DUPIND,
  MKIND,
  COMTOIND,
  ADDSET,
  MKWARN,
  GIVEWARN,
  WARNLATER,
  FOLLOW,
  REFFOLLOW,
  WARNFOLLOW
};

// Rows by kind; columns by state: new, undefined, undefweak, defined,
// defweak, common, indirect, warning.
constexpr Action kActions[8][8] = {
    /* undef */ {MKUNDEF, SKIP, MKUNDEF, NOTEREF, NOTEREF, SKIP, REFFOLLOW, WARNFOLLOW},
    /* undefweak */ {MKUWEAK, SKIP, SKIP, NOTEREF, NOTEREF, SKIP, REFFOLLOW, WARNFOLLOW},
    /* def */ {MKDEF, MKDEF, MKDEF, DUPDEF, MKDEF, COMTODEF, DUPDEF, FOLLOW},
    /* defweak */ {MKDWEAK, MKDWEAK, MKDWEAK, SKIP, SKIP, SKIP, SKIP, FOLLOW},
    /* common */
    {MKCOMMON, MKCOMMON, MKCOMMON, COMREPORT, MKCOMMON, COMGROW, REFFOLLOW, WARNFOLLOW},
    /* indirect */ {MKIND, MKIND, MKIND, DUPDEF, MKIND, COMTOIND, DUPIND, FOLLOW},
    /* warning */ {MKWARN, GIVEWARN, GIVEWARN, WARNLATER, WARNLATER, GIVEWARN, WARNLATER, SKIP},
    /* set */ {ADDSET, ADDSET, ADDSET, ADDSET, ADDSET, ADDSET, FOLLOW, FOLLOW},
};

Kind kind_of(uint32_t flags, const xol_section *section) {
  if (xol_is_ind_section(section) || (flags & SYMF_INDIRECT) != 0) return kIndirect;
  if ((flags & SYMF_WARNING) != 0) return kWarning;
  if ((flags & SYMF_CONSTRUCTOR) != 0) return kSet;
  if (xol_is_und_section(section)) return (flags & SYMF_WEAK) != 0 ? kUndefWeak : kUndef;
  if ((flags & SYMF_WEAK) != 0) return kDefWeak;
  if (xol_is_com_section(section)) return kCommon;
  return kDef;
}

int state_of(const xol_link_hash_entry *h) {
  if (h->secondary) {
    if (h->type == xol_link_hash_type_undefined) return xol_link_hash_type_undefweak;
    if (h->type == xol_link_hash_type_defined) return xol_link_hash_type_defweak;
  }
  return h->type;
}

bool is_referenced(const xol_link_hash_table *table, const xol_link_hash_entry *h) {
  return h->next != nullptr || table->undefs_tail == h;
}

void mark_referenced(xol_link_hash_table *table, xol_link_hash_entry *h) {
  if (!is_referenced(table, h)) h->next = h;
}

// Puts H on the undefined list unless it is already there; a reference
// mark gives way to the list link.
void list_undefined(xol_link_hash_table *table, xol_link_hash_entry *h) {
  if (h->next == h) h->next = nullptr;
  if (h->next != nullptr || table->undefs_tail == h) return;
  xol_link_add_undef(table, h);
}

// One or more underscores, "GLOBAL_", a character C, "I" or "D", C again:
// the name of a constructor (I) or destructor (D) to collect.
int constructor_kind(const char *name) {
  const char *s = name;
  if (*s != '_') return 0;
  while (*s == '_') ++s;
  if (std::strncmp(s, "GLOBAL_", 7) != 0) return 0;
  s += 7;
  if (s[0] == 0 || (s[1] != 'I' && s[1] != 'D') || s[2] != s[0]) return 0;
  return s[1];
}

// The alignment power of a common of SIZE bytes: the size rounded up to a
// power of two, at most 16.
unsigned int common_power(xol_vma size) {
  unsigned int power = xol_log2(size);
  return power > 4 ? 4 : power;
}

}  // namespace

namespace xol_core {

// The section a common symbol of ABFD in SECTION will live in: its own
// common section when the format gave it one, else "COMMON" (or a section
// named after SECTION) made in ABFD.
xol_section *common_home(xol *abfd, xol_section *section) {
  if (section != xol_com_section_ptr && xol_is_com_section(section) && section->owner == abfd)
    return section;
  const char *name = section == xol_com_section_ptr ? "COMMON" : section->name;
  xol_section *home = xol_make_section_old_way(abfd, name);
  if (home != nullptr) home->flags |= SECF_ALLOC;
  return home;
}

// Makes H a common entry of SIZE bytes homed in ABFD; false when out of
// memory.
bool make_common(xol_link_hash_table *table, xol_link_hash_entry *h, xol *abfd,
                 xol_section *section, xol_vma size) {
  auto *common = static_cast<xol_link_hash_common *>(
      xol_hash_allocate(&table->table, sizeof(xol_link_hash_common)));
  if (common == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  h->type = xol_link_hash_type_common;
  h->common = common;
  h->size = size;
  common->alignment_power = common_power(size);
  common->section = common_home(abfd, section);
  return common->section != nullptr;
}

}  // namespace xol_core

namespace {

struct Resolver {
  xol_link_info *info;
  xol *abfd;
  const char *name;
  uint32_t flags;
  xol_section *section;
  xol_vma value;
  const char *string;
  bool copy;
  bool collect;
  xol_link_hash_entry **out;

  xol_link_hash_table *table() const { return info->hash; }
  const xol_link_callbacks *cb() const { return info->callbacks; }

  bool make_def(xol_link_hash_entry *h, bool weak) {
    h->type = weak ? xol_link_hash_type_defweak : xol_link_hash_type_defined;
    h->section = section;
    h->value = value;
    h->secondary = (flags & SYMF_SECONDARY) != 0;
    // A constructor is passed once, when its name is first defined: a weak
    // definition already passed it, so a strong one replacing it does not.
    if (collect && !weak_before) {
      int c = constructor_kind(name);
      if (c != 0 && !cb()->constructor(info, c == 'I', h->root.string, abfd, section, value))
        return false;
    }
    return true;
  }

  // The target of an indirect symbol: STRING, which must not lead back to
  // H through any chain of aliases.
  bool make_indirect(xol_link_hash_entry *h, bool was_new, bool *follow_refs) {
    xol_link_hash_entry *target =
        xol_wrapped_link_hash_lookup(abfd, info, string, true, copy, false);
    if (target == nullptr) return false;
    for (xol_link_hash_entry *t = target;; t = t->link) {
      if (t == h) {
        _xol_error_handler(xol_core::translate("%B: indirect symbol `%s' to `%s' is a loop"), abfd,
                           name, string);
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      if (t->type != xol_link_hash_type_indirect && t->type != xol_link_hash_type_warning) break;
      if (t->link == nullptr) break;
    }
    if (target->type == xol_link_hash_type_new) {
      target->type = xol_link_hash_type_undefined;
      target->ref_file = abfd;
      list_undefined(table(), target);
    }
    h->type = xol_link_hash_type_indirect;
    h->link = target;
    h->warning = nullptr;
    *follow_refs = !was_new;
    return true;
  }

  bool make_warning(xol_link_hash_entry *h) {
    xol_hash_table *t = &table()->table;
    auto *sub = reinterpret_cast<xol_link_hash_entry *>(t->newfunc(nullptr, t, h->root.string));
    if (sub == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    *sub = *h;
    sub->type = xol_link_hash_type_warning;
    sub->link = h;
    const char *text = string;
    if (copy && string != nullptr) {
      size_t len = std::strlen(string) + 1;
      char *w = static_cast<char *>(xol_hash_allocate(t, static_cast<unsigned int>(len)));
      if (w == nullptr) {
        xol_set_error(xol_error_no_memory);
        return false;
      }
      std::memcpy(w, string, len);
      text = w;
    }
    sub->warning = text;
    xol_hash_replace(t, &h->root, &sub->root);
    *out = sub;
    return true;
  }

  bool give_warning(xol_link_hash_entry *h) {
    return cb()->warning(info, string, h->root.string, link_hash_entry_owner(h), nullptr, 0);
  }

  bool run(xol_link_hash_entry *h, Kind kind);

  bool weak_before = false;
};

bool Resolver::run(xol_link_hash_entry *h, Kind kind) {
  // A resolution step either ends or moves to another entry; a chain of
  // aliases is never longer than the table.
  for (uint64_t steps = 0;; ++steps) {
    int state = state_of(h);
    Action action = kActions[kind][state];
    weak_before = state == xol_link_hash_type_defweak;
    switch (action) {
      case MKUNDEF:
        h->type = xol_link_hash_type_undefined;
        h->ref_file = abfd;
        list_undefined(table(), h);
        return true;
      case MKUWEAK:
        h->type = xol_link_hash_type_undefweak;
        h->ref_file = abfd;
        return true;
      case MKDEF:
      case MKDWEAK: return make_def(h, action == MKDWEAK);
      case MKCOMMON:
        if (h->type == xol_link_hash_type_new) list_undefined(table(), h);
        return xol_core::make_common(table(), h, abfd, section, value);
      case NOTEREF: mark_referenced(table(), h); return true;
      case COMREPORT: return cb()->multiple_common(info, h, abfd, xol_link_hash_type_common, value);
      case COMTODEF:
        XOL_ASSERT(h->type == xol_link_hash_type_common);
        if (!cb()->multiple_common(info, h, abfd, xol_link_hash_type_defined, 0)) return false;
        return make_def(h, false);
      case SKIP: return true;
      case COMGROW:
        XOL_ASSERT(h->type == xol_link_hash_type_common);
        if (!cb()->multiple_common(info, h, abfd, xol_link_hash_type_common, value)) return false;
        if (value > h->size) {
          h->size = value;
          h->common->alignment_power = common_power(value);
          h->common->section = xol_core::common_home(abfd, section);
          if (h->common->section == nullptr) return false;
        }
        return true;
      case DUPIND:
        if (h->link != nullptr && string != nullptr &&
            std::strcmp(h->link->root.string, string) == 0)
          return true;
        [[fallthrough]];
      case DUPDEF: return cb()->multiple_definition(info, h, abfd, section, value);
      case COMTOIND:
      case MKIND: {
        bool was_new = h->type == xol_link_hash_type_new;
        if (action == COMTOIND) {
          XOL_ASSERT(h->type == xol_link_hash_type_common);
          if (!cb()->multiple_common(info, h, abfd, xol_link_hash_type_indirect, 0)) return false;
        }
        bool follow_refs = false;
        if (!make_indirect(h, was_new, &follow_refs)) return false;
        if (!follow_refs) return true;
        // The references made to this name so far now reach the target.
        kind = kUndef;
        mark_referenced(table(), h);
        h = h->link;
        continue;
      }
      case ADDSET: return cb()->add_to_set(info, h, XOL_RELOC_CTOR, abfd, section, value);
      case MKWARN: return make_warning(h);
      case GIVEWARN: return give_warning(h);
      case WARNLATER:
        if (is_referenced(table(), h)) return give_warning(h);
        return make_warning(h);
      case REFFOLLOW: mark_referenced(table(), h); [[fallthrough]];
      case FOLLOW: break;
      case WARNFOLLOW:
        if (h->warning != nullptr) {
          if (!cb()->warning(info, h->warning, h->root.string, abfd, nullptr, 0)) return false;
          h->warning = nullptr;
        }
        break;
      default: XOL_ABORT();
    }
    // Follow the link; a missing one (a table made by hand) ends here.
    if (h->link == nullptr || steps > info->hash->table.count) {
      xol_assert(__FILE__, __LINE__);
      return true;
    }
    h = h->link;
  }
}

}  // namespace

extern "C" bool _xol_generic_link_add_one_symbol(xol_link_info *info, xol *abfd, const char *name,
                                                 uint32_t flags, xol_section *section,
                                                 xol_vma value, const char *string, bool copy,
                                                 bool collect, xol_link_hash_entry **entry) {
  if (section == nullptr) {
    xol_assert(__FILE__, __LINE__);
    section = xol_und_section_ptr;
  }
  Kind kind = kind_of(flags, section);

  xol_link_hash_entry *h = entry != nullptr ? *entry : nullptr;
  if (h == nullptr) {
    if (kind == kUndef || kind == kUndefWeak)
      h = xol_wrapped_link_hash_lookup(abfd, info, name, true, copy, false);
    else
      h = xol_link_hash_lookup(info->hash, name, true, copy, false);
    if (h == nullptr) {
      if (entry != nullptr) *entry = nullptr;
      return false;
    }
  }

  if (info->notice_all || (info->notice_hash != nullptr &&
                           xol_hash_lookup(info->notice_hash, name, false, false) != nullptr)) {
    if (!info->callbacks->notice(info, h, abfd, section, value, flags, string)) return false;
  }

  if ((flags & SYMF_SECONDARY) != 0) {
    if (kind == kUndef) kind = kUndefWeak;
    if (kind == kDef) kind = kDefWeak;
  }
  xol_link_hash_entry *dummy = nullptr;
  xol_link_hash_entry **out = entry != nullptr ? entry : &dummy;
  *out = h;

  Resolver r{info, abfd, name, flags, section, value, string, copy, collect, out};
  return r.run(h, kind);
}
