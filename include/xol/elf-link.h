/* Records of the ELF linker: the ELF link hash table and its entries, the
   lists of needed and loaded libraries, and the operations that add the
   symbols of ELF inputs to a link and resolve them.  Included by
   <xol/elf.h>. */
#ifndef XOL_ELF_LINK_H
#define XOL_ELF_LINK_H

#include <xol/elf.h>
#include <xol/link.h>
#include <xol/merge.h>

XOL_BEGIN_DECLS

/* One global symbol of an ELF link. */
struct elf_link_hash_entry {
  xol_link_hash_entry root;
  int64_t indx;    /* output symbol index; -1 not written, -2 write anyway */
  int64_t dynindx; /* dynamic symbol index; -1 not dynamic */
  union {
    int64_t refcount;
    uint64_t offset;
    void *list;
  } got, plt;
  uint64_t size;
  uint8_t type;  /* STT_* */
  uint8_t other; /* st_other: the low two bits are the visibility */
  uint8_t target_internal;
  unsigned int ref_regular : 1;
  unsigned int def_regular : 1;
  unsigned int ref_dynamic : 1;
  unsigned int def_dynamic : 1;
  unsigned int ref_regular_nonweak : 1;
  unsigned int dynamic_adjusted : 1;
  unsigned int needs_copy : 1;
  unsigned int needs_plt : 1;
  unsigned int non_elf : 1;
  unsigned int hidden : 1;
  unsigned int forced_local : 1;
  unsigned int dynamic : 1;
  unsigned int mark : 1;
  unsigned int non_got_ref : 1;
  unsigned int dynamic_def : 1;
  unsigned int ref_dynamic_nonweak : 1;
  unsigned int pointer_equality_needed : 1;
  unsigned int unique_global : 1;
  unsigned int : 14;
  uint64_t dynstr_index;
  union {
    struct elf_link_hash_entry *strong_alias; /* while a library's symbols are added */
    uint64_t dynhash_value;                   /* while the dynamic tables are built */
  } u;
  union {
    elf_internal_verdef *lib_version; /* defined by a shared library */
    xol_version_tree *script_version; /* a regular definition */
  } verinfo;
  void *vtable;
};

/* A DT_NEEDED (or run-path) string of a shared library read into the link. */
typedef struct elf_needed_entry {
  struct elf_needed_entry *next;
  xol *from_file;
  const char *name;
} elf_needed_entry;

/* An input whose symbols were added and that stays in the link. */
typedef struct elf_loaded_entry {
  struct elf_loaded_entry *next;
  xol *file;
} elf_loaded_entry;

/* A local symbol given a dynamic index. */
typedef struct elf_dynamic_local_record {
  struct elf_dynamic_local_record *next;
  xol *input;
  int64_t symbol_index;
  int64_t dynindx;
  elf_internal_sym *symbol; /* the copy, st_name in dynstr, binding local */
} elf_dynamic_local_record;

/* The class bits of a shared library (elf_file_data's dyn_lib_class). */
typedef enum elf_dyn_lib_class {
  elf_dyn_lib_class_as_needed = 0x1,
  elf_dyn_lib_class_from_needed = 0x2,
  elf_dyn_lib_class_no_needed = 0x8
} elf_dyn_lib_class;

/* What the notice callback receives, with a null entry, for an as-needed
   library. */
typedef enum xol_as_needed_notice {
  xol_as_needed_notice_start = 0,
  xol_as_needed_notice_not_needed = 1,
  xol_as_needed_notice_needed = 2
} xol_as_needed_notice;

/* The relocation cookie: a section's relocations with the symbols they
   name, walked in offset order by the section collector and the frame
   and stabs editors. */
/* Exception-frame editing.  An input ".eh_frame" holds CIEs (common
   information entries) and FDEs (frame description entries, one per
   function range), each a 32-bit length followed by that many bytes; a
   zero length ends the section.  The second word of an entry is 0 for a
   CIE and, for an FDE, the distance back to its CIE.  The linker parses
   every input's frames into one record per entry, drops the FDEs of
   discarded code, merges identical CIEs across inputs and writes the
   kept entries in their new layout; ".eh_frame_hdr" then gets a table of
   (function start, FDE address) pairs sorted for binary search. */

/* One pair of the search table. */
typedef struct eh_frame_array_ent {
  uint64_t initial_loc; /* the function's start address */
  uint64_t fde;         /* the output address of its FDE */
} eh_frame_array_ent;

/* The link-wide frame state, kept inside the ELF link hash table. */
typedef struct elf_eh_frame_hdr_info {
  struct htab *cies;    /* merged CIE records (struct cie) */
  xol_section *hdr_sec; /* the linker-made ".eh_frame_hdr", or null */
  uint32_t fde_count;   /* FDEs kept in the output */
  uint32_t array_count;
  eh_frame_array_ent *array;
  bool merge_cies;
  bool parsed_eh_frames;
  bool table; /* the search table will be written */
} elf_eh_frame_hdr_info;

struct cie;

/* One CIE, FDE or terminator of an input ".eh_frame". */
typedef struct eh_cie_fde {
  union {
    struct {
      struct eh_cie_fde *cie_inf;          /* its CIE's entry (the kept one once resolved) */
      struct eh_cie_fde *next_for_section; /* next FDE describing the same code section */
    } fde;
    struct {
      union {
        struct cie *full_cie;           /* while CIEs are merged */
        struct eh_cie_fde *merged_with; /* once merged into another */
        xol_section *sec;               /* once kept: the input section that writes it */
      } u;
      unsigned int personality_offset : 8; /* 0: no personality pointer */
      unsigned int gc_mark : 1;
      unsigned int make_lsda_relative : 1;
      unsigned int make_per_encoding_relative : 1;
      unsigned int per_encoding_relative : 1;
      unsigned int add_fde_encoding : 1;
      unsigned int merged : 1;
    } cie;
  } u;
  uint32_t reloc_index; /* first relocation at or after the entry */
  uint32_t size;        /* input bytes with the length word, trailing padding excluded */
  uint32_t offset;      /* in the input section */
  uint32_t new_offset;  /* in the edited section */
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset; /* of the LSDA pointer from the PC-begin field */
  unsigned int cie : 1;
  unsigned int removed : 1;
  unsigned int add_augmentation_size : 1;
  unsigned int make_relative : 1;
  /* Null, or a count followed by the offsets (from the PC-begin field) of
     the operands of the FDE's DW_CFA_set_loc instructions. */
  uint32_t *set_loc;
} eh_cie_fde;

/* The parsed frames of one input section (its sec_info). */
typedef struct eh_frame_sec_info {
  uint32_t count;
  struct cie *cies; /* this section's CIE records while merging, else null */
  eh_cie_fde entry[1];
} eh_frame_sec_info;

/* The relocation cookie (below). */
typedef struct elf_reloc_scan elf_reloc_scan;

/* The global symbols of an ELF link and the link-wide ELF state. */
struct elf_link_hash_table {
  xol_link_hash_table root; /* type xol_link_hash_table_type_elf */
  uint32_t hash_table_id;   /* elf_target_id of the creator */
  bool dynamic_sections_created;
  bool is_relocatable_executable;
  xol *dynobj;
  int64_t init_got_refcount, init_plt_refcount;
  int64_t init_got_offset, init_plt_offset;
  uint64_t dynsymcount;
  elf_strtab *dynstr;
  uint64_t bucketcount;
  elf_needed_entry *needed;
  xol_section *text_index_section, *data_index_section;
  elf_link_hash_entry *hgot, *hplt, *hdynamic;
  merge_info *merge_info;
  stab_info stab_info;
  elf_eh_frame_hdr_info eh_info;
  elf_dynamic_local_record *dynlocal;
  elf_needed_entry *runpath;
  xol_section *tls_sec;
  uint64_t tls_size;
  elf_loaded_entry *loaded;
  xol_section *sgot, *sgotplt, *srelgot, *splt, *srelplt, *igotplt, *iplt, *irelplt, *irelifunc;
};

/* The dynamic relocations one symbol (or the local symbols of one
   section) may need against one input section; allocated from the link's
   dynamic object. */
struct elf_dyn_relocs {
  struct elf_dyn_relocs *next;
  xol_section *sec;
  int64_t count;    /* dynamic relocations against sec */
  int64_t pc_count; /* of which pc-relative (or size) ones */
};

/* The visibility in st_other. */
#define ELF_ST_VISIBILITY(o) ((o)&3)

/* Table and entries. */
XOL_API xol_hash_entry *_xol_elf_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                   const char *string);
XOL_API bool _xol_elf_link_hash_table_init(elf_link_hash_table *table, xol *abfd,
                                           xol_hash_entry *(*newfunc)(xol_hash_entry *,
                                                                      xol_hash_table *,
                                                                      const char *),
                                           unsigned int entry_size, uint32_t target_id);
XOL_API xol_link_hash_table *_xol_elf_link_hash_table_create(xol *abfd);
XOL_API void _xol_elf_link_hash_table_free(xol_link_hash_table *table);
XOL_API void _xol_elf_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                              elf_link_hash_entry *ind);
XOL_API void _xol_elf_link_hash_hide_symbol(xol_link_info *info, elf_link_hash_entry *h,
                                            bool force_local);
XOL_API bool xol_elf_link_record_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h);
XOL_API int xol_elf_link_record_local_dynamic_symbol(xol_link_info *info, xol *input,
                                                     int64_t input_indx);
XOL_API int64_t _xol_elf_link_lookup_local_dynindx(xol_link_info *info, xol *input,
                                                   int64_t input_indx);
XOL_API bool _xol_elf_link_hash_fixup_symbol(xol_link_info *info, elf_link_hash_entry *h);
XOL_API bool _xol_elf_dynamic_symbol_p(elf_link_hash_entry *h, xol_link_info *info,
                                       bool not_local_protected);
XOL_API bool _xol_elf_symbol_refs_local_p(elf_link_hash_entry *h, xol_link_info *info,
                                          bool local_protected);
XOL_API bool _xol_elf_hash_symbol(elf_link_hash_entry *h);
XOL_API void _xol_elf_copy_link_hash_symbol_type(xol *abfd, xol_link_hash_entry *dest,
                                                 xol_link_hash_entry *source);

/* Resolution and adding symbols. */
XOL_API bool _xol_elf_merge_symbol(xol *abfd, xol_link_info *info, const char *name,
                                   elf_internal_sym *sym, xol_section **psec, xol_vma *pvalue,
                                   bool *pold_weak, uint32_t *pold_alignment, bool old_secondary,
                                   elf_link_hash_entry **sym_hash, bool *skip, bool *override,
                                   bool *type_change_ok, bool *size_change_ok);
XOL_API bool xol_elf_link_add_symbols(xol *abfd, xol_link_info *info);
XOL_API elf_link_hash_entry *_xol_elf_archive_symbol_lookup(xol *archive, xol_link_info *info,
                                                            const char *name);
XOL_API bool _xol_elf_common_definition(elf_internal_sym *sym);
XOL_API uint32_t _xol_elf_common_section_index(xol_section *sec);
XOL_API xol_section *_xol_elf_common_section(xol_section *sec);
XOL_API bool _xol_elf_default_relocs_compatible(const xol_target *input, const xol_target *output);
XOL_API bool _xol_elf_relocs_compatible(const xol_target *input, const xol_target *output);

/* The client's INPUT_SECTION_FLAGS clause: flag names turned into the
   sh_flags bits a section must have set (required) and clear (forbidden). */
typedef struct xol_section_flag_name {
  uint32_t polarity; /* 0: the flag must be set; 1: it must be clear */
  const char *name;
  bool recognised;
  struct xol_section_flag_name *next;
} xol_section_flag_name;

struct xol_flag_info {
  uint32_t required_flags;
  uint32_t forbidden_flags;
  xol_section_flag_name *names;
  bool resolved;
};
typedef struct xol_flag_info xol_section_flag_match;

/* Whether SECTION's sh_flags satisfy FLAGS (the names resolved on the
   first call). */
XOL_API bool xol_elf_lookup_section_flags(xol_link_info *info, xol_section_flag_match *flags,
                                          xol_section *section);
/* Whether two sections may be sorted together: equal sh_type, or not
   both ELF. */
XOL_API bool _xol_elf_match_sections_by_type(xol *abfd_a, const xol_section *a, xol *abfd_b,
                                             const xol_section *b);

/* Keeps the first COMDAT group or link-once section of each key and
   discards later ones (a group with all its members); true when SECTION
   was discarded. */
XOL_API bool _xol_elf_section_already_linked(xol *abfd, xol_section *section, xol_link_info *info);
/* The section that stands in for the discarded SECTION (a member of its
   kept group defining the same symbols, of the same size), or null. */
XOL_API xol_section *_xol_elf_check_kept_section(xol_section *section, xol_link_info *info);

/* The linker-created sections of a dynamic link, made in the table's
   dynobj, and the symbols and entries the linker puts in them. */
XOL_API bool _xol_elf_link_create_dynamic_sections(xol *abfd, xol_link_info *info);
XOL_API bool _xol_elf_create_got_section(xol *dynobj, xol_link_info *info);
XOL_API elf_link_hash_entry *_xol_elf_define_linkage_sym(xol *abfd, xol_link_info *info,
                                                         xol_section *sec, const char *name);
/* False, nothing written, when the dynobj has no ".dynamic". */
XOL_API bool _xol_elf_add_dynamic_entry(xol_link_info *info, uint64_t tag, uint64_t value);
XOL_API xol_section *_xol_elf_get_dynamic_reloc_section(xol *abfd, xol_section *sec, bool is_rela);
XOL_API xol_section *_xol_elf_make_dynamic_reloc_section(xol_section *sec, xol *dynobj,
                                                         unsigned int alignment, xol *abfd,
                                                         bool is_rela);
/* Swap REL out into the next slot of S; false, nothing written, when the
   slot is past S's size. */
XOL_API bool elf_append_rela(xol *output, xol_section *s, const elf_internal_rela *rel);
XOL_API bool elf_append_rel(xol *output, xol_section *s, const elf_internal_rela *rel);
XOL_API bool _xol_elf_adjust_dynamic_copy(elf_link_hash_entry *h, xol_section *dynbss);
XOL_API xol_section *_xol_elf_tls_setup(xol *output, xol_link_info *info);

/* The final link: relocates and writes every input into OUTPUT, whose
   sections the client has laid out, and writes the symbol tables. */
XOL_API bool xol_elf_final_link(xol *output, xol_link_info *info);
/* Patches the bit field that a complex relocation's addend describes in
   CONTENTS, the contents of SECTION, with VALUE; the field must lie in the
   section.  Overflow is reported in the result, the field written in any
   case. */
XOL_API xol_reloc_status xol_elf_perform_complex_relocation(
    xol *input, const xol_reloc_howto *howto, xol_section *section, unsigned char *contents,
    const elf_internal_rela *rel, xol_vma value);
/* Exception-frame editing. */
XOL_API void _xol_elf_begin_eh_frame_parsing(xol_link_info *info);
XOL_API void _xol_elf_end_eh_frame_parsing(xol_link_info *info);
XOL_API void _xol_elf_parse_eh_frame(xol *abfd, xol_link_info *info, xol_section *sec,
                                     elf_reloc_scan *cookie);
XOL_API bool _xol_elf_discard_section_eh_frame(xol *abfd, xol_link_info *info, xol_section *sec,
                                               bool (*reloc_symbol_deleted_p)(xol_vma, void *),
                                               elf_reloc_scan *cookie);
/* The place of OFFSET of SEC in its edited section; (xol_vma) -1 for a
   removed entry, -2 for a field that no longer needs its relocation. */
XOL_API xol_vma _xol_elf_eh_frame_section_offset(xol *output, xol_link_info *info, xol_section *sec,
                                                 xol_vma offset);
XOL_API bool _xol_elf_eh_frame_present(xol_link_info *info);
XOL_API unsigned int _xol_elf_eh_frame_address_size(xol *abfd, xol_section *sec);
XOL_API bool _xol_elf_can_make_relative(xol *abfd, xol_link_info *info, xol_section *sec);

/* Writing edited frames and ".eh_frame_hdr". */
XOL_API bool _xol_elf_maybe_strip_eh_frame_hdr(xol_link_info *info);
XOL_API bool _xol_elf_discard_section_eh_frame_hdr(xol *output, xol_link_info *info);
/* CONTENTS: the relocated input bytes, with room for the edited size
   (the larger of the section's raw size and size). */
XOL_API bool _xol_elf_write_section_eh_frame(xol *output, xol_link_info *info, xol_section *sec,
                                             unsigned char *contents);
XOL_API bool _xol_elf_write_section_eh_frame_hdr(xol *output, xol_link_info *info);
XOL_API unsigned int _xol_elf_encode_eh_address(xol *abfd, xol_link_info *info, xol_section *osec,
                                                xol_vma offset, xol_section *loc_sec,
                                                xol_vma loc_offset, xol_vma *encoded);

/* Discarding and merging input sections before layout. */
XOL_API bool xol_elf_discard_info(xol *output, xol_link_info *info);
XOL_API bool _xol_elf_merge_sections(xol *output, xol_link_info *info);
XOL_API bool xol_elf_reloc_symbol_deleted_p(xol_vma offset, void *cookie);
/* Sharable data: sections flagged ELF_SHF_SHARABLE and commons of index
   ELF_SHN_SHARABLE_COMMON, gathered in "SHARABLE_COMMON" sections.  A back
   end calls these from its common-symbol and resolution slots. */
XOL_API extern xol_section _xol_elf_sharable_com_section;
XOL_API bool _xol_elf_add_sharable_symbol(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                                          const char **namep, uint32_t *flagsp, xol_section **secp,
                                          xol_vma *valp);
XOL_API bool _xol_elf_sharable_section_from_xol_section(xol *abfd, xol_section *sec, int *index);
XOL_API void _xol_elf_sharable_symbol_processing(xol *abfd, xol_symbol *symbol);
XOL_API bool _xol_elf_sharable_common_definition(elf_internal_sym *sym);
XOL_API uint32_t _xol_elf_sharable_common_section_index(xol_section *sec);
XOL_API xol_section *_xol_elf_sharable_common_section(xol_section *sec);
XOL_API bool _xol_elf_sharable_merge_symbol(
    xol_link_info *info, elf_link_hash_entry **sym_hash, elf_link_hash_entry *h,
    elf_internal_sym *sym, xol_section **psec, xol_vma *pvalue, uint32_t *pold_alignment,
    bool *skip, bool *override, bool *type_change_ok, bool *size_change_ok, bool *newdyn,
    bool *newdef, bool *newdyncommon, bool *newweak, xol *abfd, xol_section **sec, bool *olddyn,
    bool *olddef, bool *olddyncommon, bool *oldweak, xol *oldfile, xol_section **oldsec);

/* The client linker's accessors. */
XOL_API void xol_elf_set_dt_needed_name(xol *abfd, const char *name);
XOL_API const char *xol_elf_get_dt_soname(xol *abfd);
XOL_API void xol_elf_set_dyn_lib_class(xol *abfd, uint32_t lib_class);
XOL_API uint32_t xol_elf_get_dyn_lib_class(xol *abfd);
XOL_API elf_needed_entry *xol_elf_get_needed_list(xol *output, xol_link_info *info);
XOL_API elf_needed_entry *xol_elf_get_runpath_list(xol *output, xol_link_info *info);
/* The DT_NEEDED names of the shared object ABFD, last first. */
XOL_API bool xol_elf_get_xol_needed_list(xol *abfd, elf_needed_entry **list);

/* The slots of a virtual table that entry relocations use (an entry's
   vtable).  USED has one flag per address-sized slot of SIZE bytes,
   preceded by the flag at index -1 that marks the table's inheritance as
   done.  PARENT is the parent table's entry, ELF_VTABLE_PARENT_UNKNOWN
   when the parent is not known, null without inheritance. */
typedef struct elf_vtable_usage {
  uint64_t size;
  uint32_t *used;
  elf_link_hash_entry *parent;
} elf_vtable_usage;
#define ELF_VTABLE_PARENT_UNKNOWN ((elf_link_hash_entry *)~(uintptr_t)0)

/* The section a relocation's symbol (an entry, or a local symbol) keeps. */
typedef xol_section *(*elf_gc_mark_hook_fn)(xol_section *section, xol_link_info *info,
                                            elf_internal_rela *rel, elf_link_hash_entry *h,
                                            elf_internal_sym *sym);

/* Section garbage collection. */
XOL_API bool xol_elf_gc_sections(xol *output, xol_link_info *info);
XOL_API bool _xol_elf_gc_mark(xol_link_info *info, xol_section *section,
                              elf_gc_mark_hook_fn mark_hook);
XOL_API bool _xol_elf_gc_mark_reloc(xol_link_info *info, xol_section *section,
                                    elf_gc_mark_hook_fn mark_hook, elf_reloc_scan *cookie);
XOL_API xol_section *_xol_elf_gc_mark_rsec(xol_link_info *info, xol_section *section,
                                           elf_gc_mark_hook_fn mark_hook, elf_reloc_scan *cookie);
/* Marks what the frame records of CODE reference (their relocations in
   the frame section of COOKIE, and their CIEs' personality routines). */
XOL_API bool _xol_elf_gc_mark_fdes(xol_link_info *info, xol_section *code,
                                   elf_gc_mark_hook_fn mark_hook, elf_reloc_scan *cookie);
XOL_API xol_section *_xol_elf_gc_mark_hook(xol_section *section, xol_link_info *info,
                                           elf_internal_rela *rel, elf_link_hash_entry *h,
                                           elf_internal_sym *sym);
XOL_API bool _xol_elf_gc_mark_extra_sections(xol_link_info *info, void *mark_hook);
XOL_API bool xol_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *info);
XOL_API void _xol_elf_gc_keep(xol_link_info *info);
XOL_API bool xol_elf_gc_record_vtinherit(xol *input, xol_section *section, elf_link_hash_entry *h,
                                         uint64_t offset);
XOL_API bool xol_elf_gc_record_vtentry(xol *input, xol_section *section, elf_link_hash_entry *h,
                                       uint64_t addend);
XOL_API bool xol_elf_gc_common_finalize_got_offsets(xol *output, xol_link_info *info);
XOL_API bool xol_elf_gc_common_final_link(xol *output, xol_link_info *info);
XOL_API uint64_t _xol_elf_default_got_elt_size(xol *output, xol_link_info *info,
                                               elf_link_hash_entry *h, xol *input, uint64_t symndx);

/* Indirect functions (STT_GNU_IFUNC). */
XOL_API bool _xol_elf_create_ifunc_sections(xol *abfd, xol_link_info *info);
XOL_API xol_section *_xol_elf_create_ifunc_dyn_reloc(xol *abfd, xol_link_info *info,
                                                     xol_section *sec, xol_section *sreloc,
                                                     elf_dyn_relocs **head);
XOL_API bool _xol_elf_allocate_ifunc_dyn_relocs(xol_link_info *info, elf_link_hash_entry *h,
                                                elf_dyn_relocs **head, unsigned int plt_entry_size,
                                                unsigned int got_entry_size);

/* The VxWorks hooks. */
#define ELF_DT_VX_WRTLS_DATA_START 0x60000010
#define ELF_DT_VX_WRTLS_DATA_SIZE 0x60000011
#define ELF_DT_VX_WRTLS_VARS_START 0x60000012
#define ELF_DT_VX_WRTLS_VARS_SIZE 0x60000013
#define ELF_DT_VX_WRTLS_DATA_ALIGN 0x60000015
XOL_API bool elf_vxworks_is_gott_symbol(xol *abfd, const char *name);
XOL_API bool elf_vxworks_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                                         const char **name, uint32_t *flags, xol_section **sec,
                                         xol_vma *value);
XOL_API int elf_vxworks_link_output_symbol_hook(xol_link_info *info, const char *name,
                                                elf_internal_sym *sym, xol_section *sec,
                                                elf_link_hash_entry *h);
XOL_API bool elf_vxworks_create_dynamic_sections(xol *dynobj, xol_link_info *info,
                                                 xol_section **srelplt2);
XOL_API bool elf_vxworks_emit_relocs(xol *output, xol_section *input_section,
                                     elf_internal_shdr *input_rel_hdr,
                                     elf_internal_rela *internal_relocs,
                                     elf_link_hash_entry **rel_hash);
XOL_API void elf_vxworks_final_write_processing(xol *abfd, bool linker);
XOL_API bool elf_vxworks_add_dynamic_entries(xol *output, xol_link_info *info);
XOL_API bool elf_vxworks_finish_dynamic_entry(xol *output, elf_internal_dyn *dyn);
/* Sizing the dynamic sections once every input is added: the stack
   flags, the dynamic entries now known, exported symbols, symbol versions
   and the version sections.  *SINTERP receives ".interp" (or null) for the
   client to fill.  AUXILIARY_FILTERS is a null-terminated list or null. */
XOL_API bool xol_elf_size_dynamic_sections(xol *output, const char *soname, const char *rpath,
                                           const char *filter_shlib, const char *audit,
                                           const char *depaudit,
                                           const char *const *auxiliary_filters,
                                           xol_link_info *info, xol_section **sinterp);
/* NAME is assigned by the client's script (PROVIDE when PROVIDE). */
XOL_API bool xol_elf_record_link_assignment(xol *output, xol_link_info *info, const char *name,
                                            bool provide, bool hidden);
/* The stack size from LEGACY_SYMBOL when it is set, else the client's or
   DEFAULT_SIZE; an undefined LEGACY_SYMBOL is defined to it. */
XOL_API bool xol_elf_stack_segment_size(xol *output, xol_link_info *info, const char *legacy_symbol,
                                        xol_vma default_size);
/* The group sections of every ELF input fixed up for a relocatable link. */
XOL_API bool _xol_elf_size_group_sections(xol_link_info *info);
/* After layout: numbers the dynamic symbols, sizes ".dynsym" and
   ".gnu.version", builds ".gnu.hash", sizes ".hash" and finishes
   ".dynstr". */
XOL_API bool xol_elf_size_dynsym_hash_dynstr(xol *output, xol_link_info *info);
/* The relocation cookie: what a walk over the relocations of one input
   section needs to find the symbol of each relocation.  Made on the
   caller's stack by the marker of section garbage collection, the frame
   editor and discard processing. */
typedef struct elf_reloc_scan {
  elf_internal_rela *first_rel, *current_rel, *end_rel; /* null: no relocations */
  elf_internal_sym *local_syms;
  xol *file;
  uint64_t local_count;  /* sh_info, or every symbol with bad_symtab */
  uint64_t first_global; /* sh_info, or 0 with bad_symtab */
  elf_link_hash_entry **sym_hashes;
  unsigned int symbol_shift; /* 8 for ELFCLASS32, 32 for ELFCLASS64 */
  bool bad_symtab;
} elf_reloc_scan;

XOL_END_DECLS

#endif
