/* The string hash table and the string-table builder.

   xol_hash_table is a chained hash table keyed by NUL-terminated strings,
   the base of every symbol-like table of the library (section names, link
   hash tables, merge tables, ...).  A user embeds the table as the first
   member of its own table record and supplies an entry constructor that
   builds entries of its own type, whose first member is xol_hash_entry.
   All memory of a table (buckets, entries, copied keys) comes from one
   object allocator owned by the table and is freed in one step by
   xol_hash_table_free; entries are never freed one by one.

   Entry constructors chain: given null, a constructor allocates its full
   entry with xol_hash_allocate; then it calls its base type's constructor
   on that entry and initialises its own fields.  It returns null when a
   step fails.

   xol_strtab builds a string table in the order strings are added, with
   optional de-duplication; each string gets the byte offset at which it
   will stand when the table is written. */
#ifndef XOL_HASH_H
#define XOL_HASH_H

#include <xol/common.h>

XOL_BEGIN_DECLS

struct objalloc;

/* Head of every entry. */
struct xol_hash_entry {
  struct xol_hash_entry *next; /* next entry of the same bucket */
  const char *string;          /* the key */
  uint64_t hash;               /* full hash value of the key */
};

typedef xol_hash_entry *(*xol_hash_newfunc_type)(xol_hash_entry *entry, xol_hash_table *table,
                                                 const char *string);

struct xol_hash_table {
  xol_hash_entry **buckets;      /* SIZE bucket heads */
  xol_hash_newfunc_type newfunc; /* the entry constructor */
  struct objalloc *memory;       /* all of the table's memory */
  uint32_t size;                 /* number of buckets */
  uint32_t count;                /* entries ever inserted */
  uint32_t entry_size;           /* recorded only */
  unsigned int frozen : 1;       /* while set the buckets never grow */
};

XOL_API bool xol_hash_table_init_n(xol_hash_table *table, xol_hash_newfunc_type newfunc,
                                   unsigned int entry_size, unsigned int size);
XOL_API bool xol_hash_table_init(xol_hash_table *table, xol_hash_newfunc_type newfunc,
                                 unsigned int entry_size);
/* Sets the bucket count of later xol_hash_table_init calls to the first
   prime of the internal list not below REQUESTED; returns it. */
XOL_API unsigned long xol_hash_set_default_size(unsigned long requested);
XOL_API void xol_hash_table_free(xol_hash_table *table);

/* The entry for STRING, or null.  With CREATE a missing key is inserted
   (with COPY the key is copied into the table's memory first). */
XOL_API xol_hash_entry *xol_hash_lookup(xol_hash_table *table, const char *string, bool create,
                                        bool copy);
/* A new entry for STRING with HASH, whether or not the key exists. */
XOL_API xol_hash_entry *xol_hash_insert(xol_hash_table *table, const char *string, uint64_t hash);
/* Gives ENTRY the key STRING (not copied) and moves it to its bucket. */
XOL_API void xol_hash_rename(xol_hash_table *table, const char *string, xol_hash_entry *entry);
/* Puts NEW_ENTRY in OLD_ENTRY's place; NEW_ENTRY already carries the old
   entry's hash and next link. */
XOL_API void xol_hash_replace(xol_hash_table *table, xol_hash_entry *old_entry,
                              xol_hash_entry *new_entry);
/* SIZE bytes (rounded up to 8) of the table's memory, or null. */
XOL_API void *xol_hash_allocate(xol_hash_table *table, unsigned int size);
/* The base entry constructor. */
XOL_API xol_hash_entry *xol_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                         const char *string);
/* Calls FUNC for every entry until it returns false. */
XOL_API void xol_hash_traverse(xol_hash_table *table,
                               bool (*func)(xol_hash_entry *entry, void *data), void *data);

/* String tables. */
struct xol_strtab_entry {
  xol_hash_entry root;
  int64_t index;                 /* offset in the table; -1 until placed */
  struct xol_strtab_entry *next; /* next in emission order */
};
typedef struct xol_strtab_entry xol_strtab_entry;

struct xol_strtab {
  xol_hash_table table;           /* entries are xol_strtab_entry */
  uint64_t size;                  /* bytes of the written table */
  xol_strtab_entry *first, *last; /* emission list */
  int32_t length_prefix;          /* each string preceded by a 2-byte length */
};

XOL_API xol_hash_entry *_xol_stringtab_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                               const char *string);
XOL_API xol_strtab *_xol_stringtab_init(void);
XOL_API xol_strtab *_xol_xcoff_stringtab_init(void);
XOL_API void _xol_stringtab_free(xol_strtab *table);
/* Places STRING and returns its offset, or (uint64_t) -1 when memory runs
   out.  With HASH an equal string placed before is reused. */
XOL_API uint64_t _xol_stringtab_add(xol_strtab *table, const char *string, bool hash, bool copy);
XOL_API uint64_t _xol_stringtab_size(xol_strtab *table);
/* Writes the table at OUTPUT's current position. */
XOL_API bool _xol_stringtab_emit(xol *output, xol_strtab *table);

XOL_END_DECLS

#endif
