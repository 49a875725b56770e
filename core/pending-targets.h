// Seams to the parts of the core that build on the descriptor: target
// lookup and the target's slots, format recognition, the section list and
// its hash entries, the default architecture record, and the archive
// member record.  The definitions in pending-targets.cc are placeholders
// until those parts land; each is removed when the real one arrives.
#ifndef XOL_CORE_PENDING_TARGETS_H
#define XOL_CORE_PENDING_TARGETS_H

#include <xol/descriptor.h>
#include <xol/hash.h>

extern "C" {

// Target selection and recognition.
const xol_target *xol_find_target(const char *target_name, xol *abfd);
bool xol_set_format(xol *abfd, xol_format format);
bool xol_check_format(xol *abfd, xol_format format);

// Sections: empties a descriptor's section list and table; the entry
// constructor of the section table.
void xol_section_list_clear(xol *abfd);
xol_hash_entry *xol_section_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                         const char *string);

// The architecture record new descriptors point to.
extern const xol_arch_info xol_default_arch_struct;
}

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
