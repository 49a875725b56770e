// Placeholders behind pending-targets.h until the ELF and COFF readers
// (group names) and the archive reader (member records) land.
#include "core/pending-targets.h"

namespace xol_core __attribute__((__visibility__("hidden"))) {

const char *section_group_name(const xol_section *) { return nullptr; }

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
