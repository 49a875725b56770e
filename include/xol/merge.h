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
    uint64_t index;              /* offset in its section's merged contents */
    struct merge_entity *suffix; /* the longer entity it is the tail of */
  } u;
  struct merge_section *secinfo; /* the section whose copy holds it */
  struct merge_entity *next;     /* insertion order */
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
  void **psecinfo; /* the caller's slot holding this record */
  merge_table *table;
  merge_entity *first;     /* the first entity it contributes, or null */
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
XOL_API bool _xol_add_merge_section(xol *abfd, merge_info **list, xol_section *section,
                                    void **psecinfo);
/* Merges every group; REMOVE is called for sections excluded meanwhile. */
XOL_API bool _xol_merge_sections(xol *abfd, xol_link_info *info, merge_info *list,
                                 void (*remove)(xol *abfd, xol_section *section));
XOL_API bool _xol_write_merged_section(xol *output, xol_section *section, void *secinfo);
/* Maps OFFSET of *SECTION to the kept copy: *SECTION becomes the section
   that holds it, the result is the offset there. */
XOL_API xol_vma _xol_merged_section_offset(xol *output, xol_section **section, void *secinfo,
                                           xol_vma offset);
XOL_API void _xol_merge_sections_free(merge_info *list);

/* Stabs: ".stab" sections of 12-byte records (n_strx 4 bytes, n_type,
   n_other, n_desc 2 bytes, n_value 4 bytes) and their ".stabstr"
   strings.  A link merges every input's strings into one shared
   ".stabstr", drops the unit headers but the first, writes repeated
   include files as one N_EXCL record, and drops the stabs of discarded
   functions. */
typedef struct stab_include_total {
  struct stab_include_total *next;
  uint64_t sum;    /* the checksum of the include's strings */
  uint64_t length; /* bytes of SYMBOLS */
  char *symbols;   /* the include's strings, concatenated (table memory) */
} stab_include_total;

typedef struct stab_info {
  struct xol_strtab *strings; /* the shared strings, de-duplicated */
  xol_hash_table includes;    /* include names -> their totals */
  xol_section *stabstr;       /* the shared output string section */
} stab_info;

typedef struct stab_excl_list {
  struct stab_excl_list *next;
  uint64_t offset; /* of the N_BINCL record in the section */
  uint64_t val;    /* the checksum */
  int type;        /* N_BINCL, or N_EXCL when the include is replaced */
} stab_excl_list;

typedef struct stab_section_info {
  stab_excl_list *excls;
  /* Null until records are removed; else per original record the bytes
     removed before it. */
  uint64_t *cumulative_skips;
  /* Per original record its index in the shared strings; UINT64_MAX
     (-1) when the record is removed. */
  uint64_t *stridxs;
} stab_section_info;

XOL_API bool _xol_link_section_stabs(xol *abfd, stab_info *info, xol_section *stab,
                                     xol_section *stabstr, void **psecinfo,
                                     uint64_t *pstring_offset);
XOL_API bool _xol_discard_section_stabs(xol *abfd, xol_section *stab, void *psecinfo,
                                        bool (*deleted)(uint64_t offset, void *cookie),
                                        void *cookie);
XOL_API bool _xol_write_section_stabs(xol *output, stab_info *info, xol_section *stab,
                                      void **psecinfo, unsigned char *contents);
XOL_API bool _xol_write_stab_strings(xol *output, stab_info *info);
/* The offset after removals of OFFSET in STAB, or (xol_vma) -1. */
XOL_API xol_vma _xol_stab_section_offset(xol_section *stab, void *psecinfo, xol_vma offset);
/* The name of stab type TYPE ("FUN", "SLINE", ...), or null. */
XOL_API const char *xol_get_stab_name(int type);

XOL_END_DECLS

#endif
