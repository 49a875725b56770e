/* Link records: what a client linker tells the library about a link, the
   callbacks through which the library reports link events, and the link
   hash table that holds the global symbols of a link.

   The client builds one xol_link_info for the whole link and passes it to
   every link operation; it points to the client's xol_link_callbacks.  The
   global symbols live in an xol_link_hash_table, a string hash table of
   xol_link_hash_entry records; every format extends both (its table and
   entry begin with these records, and its entry constructor chains
   _xol_link_hash_newfunc).  The pieces of an output section are
   xol_link_order records. */
#ifndef XOL_LINK_H
#define XOL_LINK_H

#include <stdio.h>

#include <xol/common.h>
#include <xol/hash.h>
#include <xol/reloc-codes.h>

XOL_BEGIN_DECLS

/* Which symbols are dropped from the output. */
typedef enum xol_strip_mode {
  xol_strip_mode_none = 0,
  xol_strip_mode_debugger = 1, /* debugging symbols */
  xol_strip_mode_some = 2,     /* all but the names in keep_hash */
  xol_strip_mode_all = 3
} xol_strip_mode;

/* Which local symbols are dropped from the output. */
typedef enum xol_discard_mode {
  /* In a final link, local labels of SECF_MERGE sections. */
  xol_discard_mode_merge_labels = 0,
  xol_discard_mode_none = 1,
  xol_discard_mode_labels = 2, /* what the target calls local labels */
  xol_discard_mode_all = 3
} xol_discard_mode;

/* Whether a text or data definition in an archive member pulls the member
   in for a common symbol (a.out archive search). */
typedef enum xol_common_skip {
  xol_common_skip_default = 0,
  xol_common_skip_text = 1,
  xol_common_skip_data = 2,
  xol_common_skip_all = 3
} xol_common_skip;

/* How undefined symbols are reported. */
typedef enum xol_report_mode {
  xol_report_mode_unset = 0,
  xol_report_mode_ignore = 1,
  xol_report_mode_warning = 2,
  xol_report_mode_error = 3
} xol_report_mode;

/* The state of a link hash entry. */
typedef enum xol_link_hash_type {
  xol_link_hash_type_new = 0, /* created, no information yet */
  xol_link_hash_type_undefined = 1,
  xol_link_hash_type_undefweak = 2,
  xol_link_hash_type_defined = 3,
  xol_link_hash_type_defweak = 4,
  xol_link_hash_type_common = 5,
  xol_link_hash_type_indirect = 6, /* an alias: uses go to link */
  xol_link_hash_type_warning = 7   /* uses give the warning, then go to link */
} xol_link_hash_type;

typedef enum xol_link_hash_table_type {
  xol_link_hash_table_type_generic = 0, /* generic, a.out and COFF tables */
  xol_link_hash_table_type_elf = 1
} xol_link_hash_table_type;

/* The kind of a piece of an output section. */
typedef enum xol_link_order_type {
  xol_link_order_type_undefined = 0,     /* fresh; no handler accepts it */
  xol_link_order_type_indirect = 1,      /* copy an input section */
  xol_link_order_type_data = 2,          /* fill bytes */
  xol_link_order_type_section_reloc = 3, /* a relocation against a section */
  xol_link_order_type_symbol_reloc = 4   /* a relocation against a symbol */
} xol_link_order_type;

/* Allocated from the table's memory when an entry first becomes common. */
typedef struct xol_link_hash_common {
  uint32_t alignment_power;
  xol_section *section; /* the section the common will live in */
} xol_link_hash_common;

/* One global symbol of a link; the base of every format's entry. */
struct xol_link_hash_entry {
  xol_hash_entry root; /* the name is root.string */
  uint8_t type;        /* xol_link_hash_type */
  /* Set only by the client, for a symbol that an input other than a
     plug-in input references. */
  unsigned int real_ref : 1;
  /* Last defined or referenced by a secondary symbol: acts as weak. */
  unsigned int secondary : 1;
  unsigned int : 6;
  /* Link in the table's undefined list. */
  xol_link_hash_entry *next;
  /* The view depends on type. */
  union {
    /* undefined, undefweak: the first reference. */
    struct {
      xol *ref_file;
    };
    /* defined, defweak: value relative to section. */
    struct {
      xol_section *section;
      xol_vma value;
    };
    /* common */
    struct {
      xol_link_hash_common *common;
      xol_vma size;
    };
    /* indirect, warning */
    struct {
      xol_link_hash_entry *link;
      const char *warning; /* warning entries only */
    };
  };
};

/* The global symbol table of a link; the base of every format's table. */
struct xol_link_hash_table {
  xol_hash_table table;
  /* Entries that were ever undefined, linked through their next. */
  xol_link_hash_entry *undefs;
  xol_link_hash_entry *undefs_tail;
  xol_link_hash_table_type type;
};

/* A relocation made by the client (section and symbol relocation pieces). */
typedef struct xol_link_order_reloc {
  xol_reloc_code reloc;
  xol_section *section; /* section relocation: the target section */
  const char *name;     /* symbol relocation: looked up with the wrap rules */
  int64_t addend;
} xol_link_order_reloc;

/* One piece of an output section. */
struct xol_link_order {
  xol_link_order *next;
  xol_link_order_type type;
  uint64_t offset; /* in the output section */
  uint64_t size;
  union {
    xol_section *section;    /* indirect: the input section */
    struct {                 /* data: PATTERN repeated over the piece */
      uint32_t pattern_size; /* 0: the architecture's fill */
      uint8_t *pattern;
    };
    xol_link_order_reloc *reloc; /* section and symbol relocations */
  };
};

/* The client's list of symbol names that section garbage collection keeps. */
typedef struct xol_link_name_list {
  struct xol_link_name_list *next;
  const char *name;
} xol_link_name_list;

/* The client's dynamic list (read by the ELF linker). */
typedef struct xol_dynamic_list xol_dynamic_list;

/* The client's table of callbacks.  Boolean results are true to go on;
   false makes the library operation that called the callback fail. */
struct xol_link_callbacks {
  /* An archive member is to be included because it defines NAME; the
     client may replace it through *SUBSTITUTE. */
  bool (*add_archive_element)(xol_link_info *info, xol *member, const char *name, xol **substitute);
  /* A definition meets an existing one. */
  bool (*multiple_definition)(xol_link_info *info, xol_link_hash_entry *entry, xol *nbfd,
                              xol_section *nsec, xol_vma nval);
  /* A common meets a common or a definition (NTYPE says which). */
  bool (*multiple_common)(xol_link_info *info, xol_link_hash_entry *entry, xol *nbfd,
                          xol_link_hash_type ntype, xol_vma nsize);
  /* A set element (always XOL_RELOC_CTOR). */
  bool (*add_to_set)(xol_link_info *info, xol_link_hash_entry *entry, xol_reloc_code code,
                     xol *abfd, xol_section *section, xol_vma value);
  /* A constructor (or, with CONSTRUCTOR false, a destructor) when collecting. */
  bool (*constructor)(xol_link_info *info, bool constructor, const char *name, xol *abfd,
                      xol_section *section, xol_vma value);
  /* A symbol with a warning is referenced or defined. */
  bool (*warning)(xol_link_info *info, const char *warning, const char *symbol, xol *abfd,
                  xol_section *section, xol_vma address);
  bool (*undefined_symbol)(xol_link_info *info, const char *name, xol *abfd, xol_section *section,
                           xol_vma address, bool is_fatal);
  /* A relocated value does not fit its field. */
  bool (*reloc_overflow)(xol_link_info *info, xol_link_hash_entry *entry, const char *name,
                         const char *reloc_name, xol_vma addend, xol *abfd, xol_section *section,
                         xol_vma address);
  bool (*reloc_dangerous)(xol_link_info *info, const char *message, xol *abfd, xol_section *section,
                          xol_vma address);
  /* A relocation against a symbol that is not in the table. */
  bool (*unattached_reloc)(xol_link_info *info, const char *name, xol *abfd, xol_section *section,
                           xol_vma address);
  bool (*notice)(xol_link_info *info, xol_link_hash_entry *entry, xol *abfd, xol_section *section,
                 xol_vma value, uint32_t flags, const char *string);
  /* Every diagnostic of the link code; the format takes the client's
     directives (%P, %X, %F, %E, %B, %A, %R). */
  void (*einfo)(const char *format, ...);
  /* Two slots for the client's own use; the library never calls them. */
  void (*client_slot_a)(const char *format, ...);
  void (*client_slot_b)(const char *format, ...);
  /* ELF segment mapping, when not null: the result replaces the decision
     whether SECTION starts a new segment. */
  bool (*override_segment_assignment)(xol_link_info *info, xol *output, xol_section *section,
                                      xol_section *previous, bool new_segment);
};

/* The link information record, built and owned by the client.  The flag
   bits come first, numbered from bit 0 of the first byte upwards. */
struct xol_link_info {
  unsigned int shared : 1; /* bit 0 */
  unsigned int executable : 1;
  unsigned int pie : 1;
  unsigned int relocatable : 1;
  unsigned int symbolic : 1;
  unsigned int no_copy_relocs : 1;
  unsigned int export_dynamic : 1;
  unsigned int create_default_version : 1;
  unsigned int gc_sections : 1; /* bit 8 */
  unsigned int notice_all : 1;
  unsigned int loading_plugin_outputs : 1;
  unsigned int strip_discarded : 1;
  unsigned int dynamic_data : 1;
  unsigned int strip : 2;                 /* bits 13-14: xol_strip_mode */
  unsigned int discard : 2;               /* bits 15-16: xol_discard_mode */
  unsigned int archive_common_skip : 2;   /* bits 17-18: xol_common_skip */
  unsigned int unresolved_in_objects : 2; /* bits 19-20: xol_report_mode */
  unsigned int unresolved_in_shared : 2;  /* bits 21-22: xol_report_mode */
  unsigned int : 1;                       /* bit 23 */
  unsigned int keep_memory : 1;           /* bit 24 */
  unsigned int emit_relocs : 1;
  unsigned int relro : 1;
  unsigned int eh_frame_hdr : 1;
  unsigned int warn_shared_textrel : 1;
  unsigned int error_textrel : 1;
  unsigned int emit_hash : 1;
  unsigned int emit_qor_hash : 1;       /* bit 31 */
  unsigned int secondary_in_shared : 1; /* bit 32 */
  unsigned int reduce_memory : 1;
  unsigned int traditional_format : 1;
  unsigned int combine_relocs : 1;
  unsigned int default_imported_version : 1;
  unsigned int new_dtags : 1;
  unsigned int no_linker_unwind_info : 1;
  unsigned int task_link : 1;               /* bit 39 */
  unsigned int : 3;                         /* bits 40-42 */
  unsigned int allow_undefined_version : 1; /* bit 43 */
  unsigned int dynamic_list_in_use : 1;
  unsigned int sharable_sections : 1;
  unsigned int exec_stack : 1;
  unsigned int no_exec_stack : 1;
  unsigned int optimize : 1; /* bit 48 */
  unsigned int print_gc_sections : 1;
  unsigned int warn_alternate_machine : 1;
  unsigned int explicit_segment_map : 1; /* bit 51 */
  unsigned int : 4;                      /* bits 52-55 */

  /* A character that a symbol name may carry in front of a wrapped name
     (besides the target's symbol_leading_char). */
  char wrap_char;
  /* Requested stack-segment size; negative counts as 0. */
  int64_t stack_size;
  const xol_link_callbacks *callbacks;
  xol_link_hash_table *hash;
  /* Names kept with xol_strip_mode_some. */
  xol_hash_table *keep_hash;
  /* Names for which the notice callback is called; null for none. */
  xol_hash_table *notice_hash;
  /* Names to wrap; null for none. */
  xol_hash_table *wrap_hash;
  xol *output;
  /* The inputs, chained through their next_link_input; INPUTS_TAIL points
     to the last link of the chain. */
  xol *inputs;
  xol **inputs_tail;
  /* Each input gets a local file symbol at its first input section placed
     in this output section (generic final link). */
  xol_section *object_symbols_section;
  xol_link_name_list *gc_symbols;
  /* Receives the address of every field that needs a base relocation
     (COFF), or null. */
  FILE *base_file;
  const char *init_function;
  const char *fini_function;
  /* Non-zero: the archive search also looks for "__imp_" + the name. */
  int32_t pe_auto_import;
  /* Extra empty dynamic entries to reserve. */
  uint32_t spare_dynamic_tags;
  uint64_t dt_flags;
  uint64_t dt_flags_1;
  xol_vma relro_start;
  xol_vma relro_end;
  xol_dynamic_list *dynamic_list;
  xol_version_tree *version_info;
};

/* Initialises TABLE: empty undefined list, type generic, and the string
   hash table with the default bucket count. */
XOL_API bool _xol_link_hash_table_init(xol_link_hash_table *table, xol *abfd,
                                       xol_hash_entry *(*newfunc)(xol_hash_entry *entry,
                                                                  xol_hash_table *table,
                                                                  const char *string),
                                       unsigned int entry_size);

/* The base entry constructor. */
XOL_API xol_hash_entry *_xol_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                               const char *string);

/* The entry for STRING (made when CREATE; the key copied when COPY); with
   FOLLOW, indirect and warning entries are followed to their target. */
XOL_API xol_link_hash_entry *xol_link_hash_lookup(xol_link_hash_table *table, const char *string,
                                                  bool create, bool copy, bool follow);

/* The lookup with the wrap rules of INFO's wrap_hash: with "malloc"
   wrapped, "malloc" finds "__wrap_malloc" and "__real_malloc" finds
   "malloc" (behind the target's leading character or INFO's wrap_char). */
XOL_API xol_link_hash_entry *xol_wrapped_link_hash_lookup(xol *abfd, xol_link_info *info,
                                                          const char *string, bool create,
                                                          bool copy, bool follow);

/* Calls FUNC for every entry (a warning entry is replaced by its link)
   until it returns false. */
XOL_API void xol_link_hash_traverse(xol_link_hash_table *table,
                                    bool (*func)(xol_link_hash_entry *entry, void *data),
                                    void *data);

/* Appends ENTRY to the undefined list. */
XOL_API void xol_link_add_undef(xol_link_hash_table *table, xol_link_hash_entry *entry);

/* Drops from the undefined list the entries that are new or undefweak. */
XOL_API void xol_link_repair_undef_list(xol_link_hash_table *table);

/* The descriptor to name in a message about ENTRY, or null. */
XOL_API xol *link_hash_entry_owner(xol_link_hash_entry *entry);

/* A zeroed link order of type undefined, appended to SECTION's list. */
XOL_API xol_link_order *xol_new_link_order(xol *output, xol_section *section);

/* The number of relocation pieces in the list from LINK_ORDER. */
XOL_API unsigned int _xol_count_link_order_relocs(xol_link_order *link_order);

/* The entry of a generic link hash table (the generic, S-record, hex and
   binary linkers). */
typedef struct xol_generic_link_hash_entry {
  xol_link_hash_entry root;
  uint32_t written; /* given to the output symbol table */
  xol_symbol *sym;  /* the input symbol that stands for it, or null */
} xol_generic_link_hash_entry;

/* Generic symbol resolution: adds one global symbol of ABFD and resolves
   it against the table.  STRING is the target of an indirect symbol or the
   text of a warning; with COPY names are copied into the table; with
   COLLECT constructor and destructor names go to the constructor callback.
   *ENTRY, when not null, is used instead of a lookup; it receives the
   entry resolved (null after a failed lookup). */
XOL_API bool _xol_generic_link_add_one_symbol(xol_link_info *info, xol *abfd, const char *name,
                                              uint32_t flags, xol_section *section, xol_vma value,
                                              const char *string, bool copy, bool collect,
                                              xol_link_hash_entry **entry);

/* The generic linker's slot fillers. */
XOL_API xol_hash_entry *_xol_generic_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                       const char *string);
XOL_API xol_link_hash_table *_xol_generic_link_hash_table_create(xol *abfd);
XOL_API void _xol_generic_link_hash_table_free(xol_link_hash_table *table);
XOL_API bool _xol_generic_link_add_symbols(xol *abfd, xol_link_info *info);
XOL_API bool _xol_generic_link_add_symbols_collect(xol *abfd, xol_link_info *info);
XOL_API bool _xol_generic_final_link(xol *output, xol_link_info *info);
XOL_API void _xol_generic_link_just_syms(xol_section *section, xol_link_info *info);
XOL_API void _xol_generic_copy_link_hash_symbol_type(xol *abfd, xol_link_hash_entry *destination,
                                                     xol_link_hash_entry *source);
XOL_API bool _xol_generic_link_split_section(xol *abfd, xol_section *section);
XOL_API bool xol_generic_define_common_symbol(xol *output, xol_link_info *info,
                                              xol_link_hash_entry *entry);

/* Pieces the format linkers share. */
/* Reads and caches ABFD's canonical symbol table (symbols, symbol_count). */
XOL_API bool xol_generic_link_read_symbols(xol *abfd);
/* Searches ARCHIVE's symbol map for the link's open references; CHECK
   decides for one member whether it is needed (and adds it). */
XOL_API bool _xol_generic_link_add_archive_symbols(xol *archive, xol_link_info *info,
                                                   bool (*check)(xol *member, xol_link_info *info,
                                                                 bool *needed));
/* Appends INPUT's symbols to OUTPUT's symbol array, whose room is
   *CAPACITY entries. */
XOL_API bool _xol_generic_link_output_symbols(xol *output, xol *input, xol_link_info *info,
                                              size_t *capacity);
/* Hash traversal: appends ENTRY's symbol (DATA: the output descriptor). */
XOL_API bool _xol_generic_link_write_global_symbol(xol_generic_link_hash_entry *entry, void *data);
XOL_API bool _xol_default_link_order(xol *output, xol_link_info *info, xol_section *output_section,
                                     xol_link_order *link_order);
XOL_API bool _xol_generic_reloc_link_order(xol *output, xol_link_info *info,
                                           xol_section *output_section, xol_link_order *link_order);
/* The output section that takes the symbols of the removed section
   SECTION at ADDRESS. */
XOL_API xol_section *_xol_nearby_section(xol *output, xol_section *section, xol_vma address);
/* Moves the symbols of removed output sections to nearby sections. */
XOL_API void _xol_fix_excluded_sec_syms(xol *output, xol_link_info *info);

/* Already-linked sections: a process-wide table from a signature (a
   section name or group signature) to the sections kept under it. */
struct xol_section_already_linked {
  struct xol_section_already_linked *next;
  xol_section *sec;
};

typedef struct xol_section_already_linked_hash_entry {
  xol_hash_entry root;                      /* the signature */
  struct xol_section_already_linked *entry; /* the kept sections, newest first */
} xol_section_already_linked_hash_entry;

XOL_API bool xol_section_already_linked_table_init(void);
XOL_API void xol_section_already_linked_table_free(void);
XOL_API void xol_section_already_linked_table_traverse(bool (*func)(xol_hash_entry *entry,
                                                                    void *data),
                                                       void *data);
/* The entry of SIGNATURE, made when absent (the string is not copied). */
XOL_API xol_section_already_linked_hash_entry *xol_section_already_linked_table_lookup(
    const char *signature);
XOL_API bool xol_section_already_linked_table_insert(xol_section_already_linked_hash_entry *entry,
                                                     xol_section *section);
/* Applies SECTION's duplicate rule against the kept section of KEPT;
   true when SECTION was discarded. */
XOL_API bool _xol_handle_already_linked(xol_section *section,
                                        struct xol_section_already_linked *kept,
                                        xol_link_info *info);
/* The slot of targets without groups: link-once sections by name. */
XOL_API bool _xol_generic_section_already_linked(xol *abfd, xol_section *section,
                                                 xol_link_info *info);

/* The client's version script. */
typedef struct xol_version_expr {
  struct xol_version_expr *next;
  const char *pattern;      /* a name, a glob or "*" */
  unsigned int literal : 1; /* the pattern is a plain name */
  unsigned int symver : 1;  /* stands for an existing versioned definition */
  unsigned int script : 1;  /* set by the lookup on every global match */
} xol_version_expr;

typedef struct xol_version_expr_head {
  xol_version_expr *list;
} xol_version_expr_head;

typedef struct xol_version_deps {
  struct xol_version_deps *next;
  xol_version_tree *version_needed;
} xol_version_deps;

struct xol_version_tree {
  xol_version_tree *next;
  const char *name;
  unsigned int vernum;
  xol_version_expr_head globals;
  xol_version_expr_head locals;
  xol_version_deps *deps;
  unsigned int name_indx;
  bool used;
  /* The next expression of HEAD after PREVIOUS (null: from the start)
     that matches SYMBOL, or null. */
  xol_version_expr *(*match)(xol_version_expr_head *head, xol_version_expr *previous,
                             const char *symbol);
};

/* The version node SYMBOL belongs to, or null (*HIDE then unchanged). */
XOL_API xol_version_tree *xol_find_version_for_sym(xol_version_tree *verdefs, const char *symbol,
                                                   bool *hide);
XOL_API bool xol_hide_sym_by_version(xol_version_tree *verdefs, const char *symbol);

XOL_END_DECLS

#endif
