// Placeholders behind pending-targets.h until the ELF and COFF readers
// (group names) land.
#include "core/pending-targets.h"

namespace xol_core __attribute__((__visibility__("hidden"))) {

const char *section_group_name(const xol_section *) { return nullptr; }

}  // namespace xol_core
