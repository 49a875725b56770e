// Placeholders behind pending-targets.h.  They give the descriptor and I/O
// layers something to call until targets, sections, architectures and
// archives land: no target is known, the section list is empty and every
// slot reports success without doing anything.
#include "core/pending-targets.h"

#include <xol/error.h>

#include <cstring>

extern "C" {

struct xol_arch_info {
  int placeholder;
};
const xol_arch_info xol_default_arch_struct = {0};

// With no targets yet, the default name resolves to a placeholder record
// that the slot seams below never look into; other names are unknown.
static const int placeholder_target = 0;

const xol_target *xol_find_target(const char *target_name, xol *abfd)
{
  bool defaulted = target_name == nullptr || strcmp(target_name, "default") == 0;
  if (!defaulted && strcmp(target_name, "elf64-x86-64") != 0)
    {
      xol_set_error(xol_error_invalid_target);
      return nullptr;
    }
  auto *target = reinterpret_cast<const xol_target *>(&placeholder_target);
  if (abfd != nullptr)
    {
      abfd->target_defaulted = defaulted;
      abfd->target = target;
    }
  return target;
}

bool xol_set_format(xol *abfd, xol_format format)
{
  if (abfd->direction == xol_direction_read || abfd->direction == xol_direction_both)
    {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
  abfd->format = format;
  return true;
}

bool xol_check_format(xol *abfd, xol_format format)
{
  xol_set_error(xol_error_format_not_recognized);
  return false;
}

void xol_section_list_clear(xol *abfd)
{
  abfd->sections = nullptr;
  abfd->last_section = nullptr;
  abfd->section_count = 0;
  if (abfd->section_table.buckets != nullptr)
    {
      for (uint32_t i = 0; i < abfd->section_table.size; i++)
        abfd->section_table.buckets[i] = nullptr;
    }
  abfd->section_table.count = 0;
}

xol_hash_entry *xol_section_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                         const char *string)
{
  return xol_hash_newfunc(entry, table, string);
}

}  // extern "C"

namespace xol_core __attribute__((__visibility__("hidden"))) {

bool target_write_contents(xol *) { return true; }
bool target_close_and_cleanup(xol *) { return true; }
int target_byte_order(const xol_target *) { return endian_unknown; }
void target_put16(xol *, uint64_t value, void *where)
{
  auto *p = static_cast<unsigned char *>(where);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}
const char *section_name(const xol_section *) { return ""; }
const char *section_group_name(const xol_section *) { return nullptr; }
unsigned int section_hash_entry_size() { return sizeof(xol_hash_entry); }

// An archive member's record begins with a pointer to its raw header and
// its parsed size.
uint64_t member_parsed_size(const xol *abfd)
{
  struct member_prefix {
    const char *header;
    uint64_t parsed_size;
  };
  return static_cast<const member_prefix *>(abfd->member_data)->parsed_size;
}

}  // namespace xol_core
