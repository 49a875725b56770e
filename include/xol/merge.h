/* Merging of mergeable sections, and stab merging.

   Input sections flagged SECF_MERGE hold entities of a fixed size
   (constants) or, with SECF_STRINGS, strings of fixed-size characters.
   The sections of one output section with the same flags, entity size
   and alignment form a merge group (merge_info): every distinct entity
   is kept once, a string that is the tail of a longer one is kept only
   inside it, and every offset into an input section maps to the kept
   copy.  A format linker registers its sections, merges after reading
   all inputs, writes the merged sections, and maps symbol values and
   relocation addends through _xol_merged_section_offset. */
#ifndef XOL_MERGE_H
#define XOL_MERGE_H

#include <xol/common.h>
#include <xol/hash.h>

XOL_BEGIN_DECLS

struct merge_section;

/* One distinct entity of a group. */
typedef struct merge_entity {
  xol_hash_entry root; /* the key points to the bytes in a section's copy */
  uint32_t len;        /* bytes; strings include the terminating character */
  uint32_t alignment;  /* 0: dead, or kept as the tail of another */
  union {
    uint64_t index;               /* offset in its section's merged contents */
    struct merge_entity *suffix;  /* the longer entity it is the tail of */
  } u;
  struct merge_section *secinfo;  /* the section whose copy holds it */
  struct merge_entity *next;      /* insertion order */
} merge_entity;

/* The entities of one group. */
typedef struct merge_table {
  xol_hash_table table;
  uint64_t count;
  merge_entity *first, *last;
  uint32_t entsize; /* entity or character size */
  bool strings;
} merge_table;

/* One input section of a group, with a copy of its contents. */
typedef struct merge_section {
  struct merge_section *next; /* ring */
  xol_section *sec;
  void **psecinfo;     /* the caller's slot holding this record */
  merge_table *table;
  merge_entity *first; /* the first entity it contributes, or null */
  unsigned char *contents; /* the copy (strings: one zero character more) */
} merge_section;

/* One merge group; the list belongs to the link. */
typedef struct merge_info {
  struct merge_info *next;
  merge_section *chain; /* ring of sections, pointing to the newest */
  merge_table *table;
} merge_info;

/* Registers SECTION of ABFD in the groups of *LIST; *PSECINFO receives
   its record, or null when the section is left alone. */
bool _xol_add_merge_section(xol *abfd, merge_info **list, xol_section *section, void **psecinfo);
/* Merges every group; REMOVE is called for sections excluded meanwhile. */
bool _xol_merge_sections(xol *abfd, xol_link_info *info, merge_info *list,
                         void (*remove)(xol *abfd, xol_section *section));
bool _xol_write_merged_section(xol *output, xol_section *section, void *secinfo);
/* Maps OFFSET of *SECTION to the kept copy: *SECTION becomes the section
   that holds it, the result is the offset there. */
xol_vma _xol_merged_section_offset(xol *output, xol_section **section, void *secinfo,
                                   xol_vma offset);
void _xol_merge_sections_free(merge_info *list);

XOL_END_DECLS

#endif
