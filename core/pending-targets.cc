// The group name the error handler prints for a section: the ELF group of
// a section read from an ELF file; the COFF COMDAT name is a placeholder
// until the COFF reader lands.
#include "core/pending-targets.h"

#include <xol/elf.h>

namespace xol_core __attribute__((__visibility__("hidden"))) {

const char *section_group_name(const xol_section *section)
{
  const xol *owner = section->owner;
  if (owner == nullptr || owner->target == nullptr)
    return nullptr;
  if (owner->target->flavour == xol_flavour_elf)
    {
      // A member of a group, not the group section itself.
      auto *data = static_cast<const elf_section_data *>(section->format_data);
      if (data != nullptr && data->next_in_group != nullptr && (section->flags & SECF_GROUP) == 0)
        return data->group.name;
    }
  return nullptr;
}

}  // namespace xol_core
