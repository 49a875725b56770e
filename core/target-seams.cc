// What the descriptor, I/O and error layers need of targets and sections,
// behind the seams of pending-targets.h.
#include "core/pending-targets.h"

#include <xol/bytes.h>

namespace xol_core __attribute__((__visibility__("hidden"))) {

bool target_write_contents(xol *abfd) { return abfd->target->write_contents[abfd->format](abfd); }
bool target_close_and_cleanup(xol *abfd) { return abfd->target->close_and_cleanup(abfd); }
int target_byte_order(const xol_target *target) { return target->byte_order; }
void target_put16(xol *abfd, uint64_t value, void *where) { abfd->target->put16(value, where); }
const char *section_name(const xol_section *section) { return section->name; }

}  // namespace xol_core
