// Seams from the descriptor, I/O and error layers to the parts of the core
// that build on them: the target's slots, the section fields the error
// handler prints, and the archive member record.  Those defined in
// target-seams.cc are real, an archive member's size is in archive-read.cc;
// the one left in pending-targets.cc (the group name of a section) is a
// placeholder until the ELF and COFF readers land.
#ifndef XOL_CORE_PENDING_TARGETS_H
#define XOL_CORE_PENDING_TARGETS_H

#include <xol/descriptor.h>
#include <xol/hash.h>

#include <xol/arch.h>
#include <xol/section.h>
#include <xol/target.h>

namespace xol_core __attribute__((__visibility__("hidden"))) {

// Byte orders as the target record stores them.
constexpr int endian_big = 0;
constexpr int endian_little = 1;
constexpr int endian_unknown = 2;

// Slots of the descriptor's target.
bool target_write_contents(xol *abfd);     // write_contents[abfd->format]
bool target_close_and_cleanup(xol *abfd);  // close_and_cleanup
int target_byte_order(const xol_target *target);
void target_put16(xol *abfd, uint64_t value, void *where);

// The section fields the error handler prints: the name and, for a
// section of an ELF group or COFF COMDAT group, the group's name (null
// when there is none).
const char *section_name(const xol_section *section);
const char *section_group_name(const xol_section *section);
// Bytes of one section-table entry (recorded by the table only).
unsigned int section_hash_entry_size();

// The parsed data size of an archive member (its member_data record).
uint64_t member_parsed_size(const xol *abfd);

}  // namespace xol_core

#endif
