// Linux a.out shared-library fix-ups.
//
// Linux a.out shared libraries live at fixed addresses.  When a program
// defines a symbol the library refers to, or redefines an absolute symbol
// the library exports, the dynamic loader patches the library at run time
// from a list of fix-ups the linker writes into ".linux-dynamic".  The
// library's stub objects drive this through reserved names:
//   __SHARABLE_CONFLICTS__   its definition makes the fix-up section;
//   __PLT_name, __GOT_name   absolute addresses of the jump slot and of the
//                            data slot for `name' in the library;
//   __NEEDS_SHRLIB_lib_ver   an undefined reference naming a library;
//   __BUILTIN_FIXUPS__       its address ends the section.
//
// The section holds 32-bit little-endian words: the pair count, the pairs,
// and the address of __BUILTIN_FIXUPS__ (or 0).  Ordinary fix-ups come
// first, then, when built-in ones exist, a zero pair and the built-in ones.
#include <cstring>
#include <string>

#include "aout/aout-internal.h"
#include "core/messages.h"

using namespace xol_aout;

struct i386linux_fixup {
  i386linux_fixup *next;
  aout_link_hash_entry *h;  // the entry whose final address is patched in
  uint64_t value;           // the address to patch, or the jump instruction's
  uint8_t jump;             // a jump slot
  uint8_t builtin;          // a built-in fix-up
};

namespace {

constexpr char kSharableConflicts[] = "__SHARABLE_CONFLICTS__";
constexpr char kPltPrefix[] = "__PLT_";
constexpr char kGotPrefix[] = "__GOT_";
constexpr char kNeedsPrefix[] = "__NEEDS_SHRLIB_";
constexpr char kBuiltinFixups[] = "__BUILTIN_FIXUPS__";
constexpr char kSectionName[] = ".linux-dynamic";

bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The Linux table of a link, or null when the output is of another target
// (whose table has no fix-up fields).
i386linux_link_hash_table *linux_table(xol_link_info *info) {
  if (info == nullptr || info->output == nullptr || info->output->target != &i386linux_vec ||
      info->hash == nullptr)
    return nullptr;
  return reinterpret_cast<i386linux_link_hash_table *>(info->hash);
}

bool is_defined(const xol_link_hash_entry *h) {
  return h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak;
}

bool defined_absolute(const xol_link_hash_entry *h) {
  return is_defined(h) && h->section == xol_abs_section_ptr;
}

// Allocates a fix-up from the table's memory and pushes it on the list.
i386linux_fixup *new_fixup(i386linux_link_hash_table *table, aout_link_hash_entry *h,
                           uint64_t value, bool builtin) {
  auto *f = static_cast<i386linux_fixup *>(
      xol_hash_allocate(&table->root.root.table, sizeof(i386linux_fixup)));
  if (f == nullptr) return nullptr;
  f->next = table->fixup_list;
  f->h = h;
  f->value = value;
  f->jump = 0;
  f->builtin = builtin ? 1 : 0;
  table->fixup_list = f;
  ++table->fixup_count;
  return f;
}

// The final address of a defined entry, modulo 2^32.
uint32_t final_address(const xol_link_hash_entry *h) {
  const xol_section *s = h->section;
  uint64_t at = h->value;
  if (s->output_section != nullptr)
    at += s->output_section->vma + s->output_offset;
  else
    at += s->vma;
  return static_cast<uint32_t>(at);
}

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The state of the tally traversal.
struct Tally {
  xol_link_info *info;
  i386linux_link_hash_table *table;
  xol_error error;  // xol_error_no_error while the tally goes on
};

}  // namespace

namespace xol_aout {

bool i386linux_add_one_symbol(xol_link_info *info, xol *abfd, const char *name, uint32_t flags,
                              xol_section *section, xol_vma value, const char *string, bool copy,
                              bool collect, xol_link_hash_entry **entry) {
  i386linux_link_hash_table *table = linux_table(info);
  bool own_target = table != nullptr && abfd->target == info->output->target;
  xol_section *made = nullptr;
  if (own_target && !info->relocatable && table->fixup_owner == nullptr &&
      (flags & SYMF_CONSTRUCTOR) != 0 && std::strcmp(name, kSharableConflicts) == 0) {
    made = xol_make_section_with_flags(abfd, kSectionName,
                                       SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_IN_MEMORY);
    if (made == nullptr) return false;
    made->alignment_power = 2;
    made->size = 0;
    made->contents = nullptr;
    table->fixup_owner = abfd;
  }
  // An absolute symbol redefining one the link already holds is not added:
  // the library is patched with the program's address instead.
  if (own_target && section == xol_abs_section_ptr) {
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, false);
    if (h != nullptr && is_defined(h)) {
      if (entry != nullptr) *entry = h;
      i386linux_fixup *f =
          new_fixup(table, reinterpret_cast<aout_link_hash_entry *>(h), value, false);
      if (f == nullptr) return false;
      if (starts_with(name, kPltPrefix))
        f->jump = 1;
      else
        f->builtin = 1;
      return true;
    }
  }
  if (!_xol_generic_link_add_one_symbol(info, abfd, name, flags, section, value, string, copy,
                                        collect, entry))
    return false;
  if (made == nullptr) return true;
  return _xol_generic_link_add_one_symbol(info, table->fixup_owner, kSharableConflicts,
                                          SYMF_GLOBAL | SYMF_CONSTRUCTOR, made, 0, nullptr, false,
                                          false, entry);
}

bool linux_tally_symbols(xol_link_hash_entry *entry, void *data) {
  auto *tally = static_cast<Tally *>(data);
  i386linux_link_hash_table *table = tally->table;
  const char *name = entry->root.string;
  if (name == nullptr) return true;
  if (entry->type == xol_link_hash_type_undefined && starts_with(name, kNeedsPrefix)) {
    const char *rest = name + std::strlen(kNeedsPrefix);
    const char *sep = std::strrchr(rest, '_');
    if (sep != nullptr) {
      std::string library(rest, static_cast<size_t>(sep - rest));
      xol_core::report("Output file requires shared library `%s.so.%s'\n", library.c_str(),
                       sep + 1);
    } else {
      xol_core::report("Output file requires shared library `%s'\n", rest);
    }
    tally->error = xol_error_bad_value;
    return false;
  }
  bool plt = starts_with(name, kPltPrefix);
  if (!plt && !starts_with(name, kGotPrefix)) return true;
  auto *h = reinterpret_cast<aout_link_hash_entry *>(entry);
  const char *target = name + std::strlen(kPltPrefix);  // both prefixes are 6 bytes
  xol_link_hash_entry *real = xol_link_hash_lookup(tally->info->hash, target, false, false, true);
  xol_link_hash_entry *raw = xol_link_hash_lookup(tally->info->hash, target, false, false, false);
  bool absolute = defined_absolute(entry);
  if (real != nullptr && ((is_defined(real) && real->section != xol_abs_section_ptr) ||
                          (raw != nullptr && raw->type == xol_link_hash_type_indirect))) {
    auto *r = reinterpret_cast<aout_link_hash_entry *>(real);
    bool took = false;
    for (i386linux_fixup *f = table->fixup_list; f != nullptr; f = f->next) {
      if ((f->jump == 0 && f->builtin == 0) || (f->h != h && f->h != r)) continue;
      if (!took && f->h == h && h != r && absolute) {
        i386linux_fixup *n = new_fixup(table, r, entry->value, false);
        if (n == nullptr) {
          tally->error = xol_error_no_memory;
          return false;
        }
        n->jump = plt ? 1 : 0;
      }
      took = true;
      f->h = r;
      f->jump = plt ? 1 : 0;
      f->builtin = 0;
    }
    if (!took && absolute) {
      i386linux_fixup *n = new_fixup(table, r, entry->value, false);
      if (n == nullptr) {
        tally->error = xol_error_no_memory;
        return false;
      }
      n->jump = plt ? 1 : 0;
    }
  }
  // The slot symbols themselves stay out of the output symbol table.
  if (absolute) h->written = 1;
  return true;
}

bool i386linux_finish_dynamic_link(xol *output, xol_link_info *info) {
  i386linux_link_hash_table *table = linux_table(info);
  if (table == nullptr || table->fixup_owner == nullptr) return true;
  xol_section *s = xol_get_section_by_name(table->fixup_owner, kSectionName);
  // Without contents the sizing never ran: the section's room is unknown.
  if (s == nullptr || s->contents == nullptr || s->size < 8) {
    xol_core::report("Fixup section %s was not sized\n", kSectionName);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // The bytes go where the section was placed in the output: never to a
  // position the output does not hold for them.
  if (s->output_section == nullptr || s->output_section->owner != output ||
      s->output_offset + s->size > s->output_section->size) {
    xol_core::report("Fixup section %s has no place in the output\n", kSectionName);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t room = (s->size - 8) / 8;
  unsigned char *c = s->contents;
  uint64_t written = 0;
  bool dropped = false;
  auto pair = [&](uint32_t first, uint32_t second) {
    if (written >= room) {
      dropped = true;
      return;
    }
    put32(c + 4 + 8 * written, first);
    put32(c + 8 + 8 * written, second);
    ++written;
  };
  auto write_fixups = [&](bool builtin) {
    for (i386linux_fixup *f = table->fixup_list; f != nullptr; f = f->next) {
      if ((f->builtin != 0) != builtin) continue;
      xol_link_hash_entry *h = &f->h->root;
      if (!is_defined(h)) {
        xol_core::report("Symbol %s not defined for fixups\n", h->root.string);
        continue;
      }
      uint32_t address = final_address(h);
      uint32_t value = static_cast<uint32_t>(f->value);
      if (f->jump != 0)
        pair(address - value - 5, value + 1);
      else
        pair(address, value);
    }
  };
  write_fixups(false);
  if (table->builtin_separator != 0) {
    pair(0, 0);
    write_fixups(true);
  }
  if (written < table->fixup_count || dropped) xol_core::report("Warning: fixup count mismatch\n");
  // The count matches the pairs the section has room for.
  uint64_t count = table->fixup_count < room ? table->fixup_count : room;
  put32(c, static_cast<uint32_t>(count));
  for (uint64_t k = written; k < room; ++k) {
    put32(c + 4 + 8 * k, 0);
    put32(c + 8 + 8 * k, 0);
  }
  xol_link_hash_entry *b = xol_link_hash_lookup(info->hash, kBuiltinFixups, false, false, false);
  put32(c + s->size - 4, b != nullptr && is_defined(b) ? final_address(b) : 0);
  int64_t at = s->output_section->file_offset + static_cast<int64_t>(s->output_offset);
  if (xol_seek(output, at, SEEK_SET) != 0) return false;
  return xol_bwrite(c, s->size, output) == static_cast<int64_t>(s->size);
}

}  // namespace xol_aout

extern "C" {

bool xol_i386linux_size_dynamic_sections(xol *output, xol_link_info *info) {
  if (output == nullptr || output->target != &i386linux_vec) return true;
  i386linux_link_hash_table *table = linux_table(info);
  if (table == nullptr) return true;
  Tally tally{info, table, xol_error_no_error};
  xol_link_hash_traverse(info->hash, linux_tally_symbols, &tally);
  if (tally.error != xol_error_no_error) {
    xol_set_error(tally.error);
    return false;
  }
  for (i386linux_fixup *f = table->fixup_list; f != nullptr; f = f->next) {
    if (f->builtin != 0) {
      ++table->fixup_count;
      ++table->builtin_separator;
      break;
    }
  }
  xol_section *s = table->fixup_owner == nullptr
                       ? nullptr
                       : xol_get_section_by_name(table->fixup_owner, kSectionName);
  if (s == nullptr) {
    if (table->fixup_count == 0) return true;
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t size = 8 + 8 * table->fixup_count;
  auto *contents = static_cast<unsigned char *>(xol_zalloc(output, size));
  if (contents == nullptr) return false;
  s->size = size;
  s->contents = contents;
  return true;
}

}  // extern "C"
