/* COFF and PE: the host forms of the records of PE images (file header,
   optional header, section headers, symbol table, line numbers), the
   per-file and per-section data of the two PE targets, the back-end
   record through which the generic COFF code reaches the format details,
   and the accessors that let a client read and change the native COFF
   entry of a symbol.

   A PE image starts with an MS-DOS header whose e_lfanew word gives the
   position of the "PE\0\0" signature; the 20-byte COFF file header
   follows it, then the optional header (PE32 for "pei-i386", PE32+ for
   "pei-x86-64"), then the 40-byte section headers.  The COFF symbol table
   (18-byte entries, each symbol followed by its auxiliary entries) and
   the string table behind it are present in images linked with their
   symbols kept.  Every number is little-endian. */
#ifndef XOL_COFF_H
#define XOL_COFF_H

#include <stdio.h>

#include <xol/common.h>
#include <xol/link.h>
#include <xol/merge.h>
#include <xol/symbol.h>

XOL_BEGIN_DECLS

typedef struct coff_symbol coff_symbol;
typedef struct coff_combined_entry coff_combined_entry;
typedef struct coff_lineno_entry coff_lineno_entry;

/* The COFF file header with the MS-DOS fields written in front of it. */
typedef struct coff_internal_filehdr {
  uint16_t e_magic, e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum,
      e_ip, e_cs, e_lfarlc, e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid, e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;
  uint32_t dos_message[16];
  uint32_t nt_signature;
  uint16_t Machine;
  uint16_t NumberOfSections;
  int32_t TimeDateStamp;
  uint64_t PointerToSymbolTable;
  int64_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
} coff_internal_filehdr;

typedef struct pe_data_directory {
  uint64_t VirtualAddress;
  uint64_t Size;
} pe_data_directory;

/* The PE part of the optional header, one record for PE32 and PE32+. */
typedef struct pe_optional_header {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint64_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint,
      BaseOfCode, BaseOfData, ImageBase, SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion,
      MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
  uint64_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit, LoaderFlags,
      NumberOfRvaAndSizes;
  pe_data_directory DataDirectory[16];
} pe_optional_header;

/* The optional header: the generic a.out-like part (entry, text_start and
   data_start as absolute addresses), then the PE part. */
typedef struct coff_internal_aouthdr {
  uint16_t magic;
  uint16_t version_stamp;
  uint64_t text_size, data_size, bss_size, entry, text_start, data_start;
  pe_optional_header pe;
} coff_internal_aouthdr;

/* A section header.  In an image the NumberOfRelocations field carries
   the high half of the line-number count. */
typedef struct coff_internal_scnhdr {
  char name[8];
  uint64_t physical_address; /* VirtualSize */
  uint64_t virtual_address;  /* ImageBase included once read */
  uint64_t size;
  uint64_t contents_offset;
  uint64_t relocs_offset;
  uint64_t linenos_offset;
  uint64_t reloc_count;
  uint64_t lineno_count;
  uint32_t characteristics;
} coff_internal_scnhdr;

/* A relocation record: the field's address in the section's address
   space, the symbol-table index of its symbol (-1 for the absolute
   section) and the COFF relocation type. */
typedef struct coff_internal_reloc {
  uint64_t virtual_address;
  int64_t symbol_index;
  uint16_t type;
} coff_internal_reloc;

/* A symbol entry.  The name is either inline (up to 8 bytes, not always
   NUL-terminated) or, with a zero first word, an offset into the string
   table.  Normalisation gives every entry a NUL-terminated name_pointer
   and a back pointer to the canonical symbol made for it. */
typedef struct coff_internal_syment {
  union {
    char inline_name[16];
    struct {
      uint64_t zeroes;
      uint64_t offset;
    } table;
  } name;
  const char *name_pointer;
  coff_symbol *symbol;
  uint64_t value;
  int16_t section_number;
  uint16_t owner_flags;
  uint16_t type;
  uint8_t storage_class;
  uint8_t aux_count;
} coff_internal_syment;

/* An auxiliary entry, in the form its symbol's class and type select: the
   file form for file symbols (class 103), the section form for section
   definitions (static symbols of type 0), the symbol form otherwise.
   Indexes from the file and the combined entries they name once resolved
   are kept in separate fields: tag_entry, end_entry and length_entry are
   set with the matching fix bit of the entry. */
typedef union coff_internal_auxent {
  struct {
    uint64_t tag_index;
    coff_combined_entry *tag_entry;
    uint64_t total_size;
    uint64_t lineno_pointer;
    uint64_t end_index;
    coff_combined_entry *end_entry;
    uint16_t line_number;
    uint16_t size;
    uint16_t dimensions[4];
    uint16_t type_index;
  } sym;
  struct {
    /* The 18 bytes as they stand (a name runs on through the following
       entries); with a zero first word, name_offset is the name's
       string-table offset. */
    char file_name[18];
    uint64_t name_offset;
  } file;
  struct {
    uint64_t length;
    coff_combined_entry *length_entry;
    uint64_t checksum;
    uint16_t reloc_count;
    uint16_t lineno_count;
    uint16_t associated_section;
    uint8_t comdat_selection;
  } section;
} coff_internal_auxent;

#define COFF_FIX_VALUE 0x01u
#define COFF_FIX_TAG 0x02u
#define COFF_FIX_END 0x04u
#define COFF_FIX_LENGTH 0x08u
#define COFF_FIX_LINE 0x10u

/* One entry of the symbol table in memory (symbols and aux entries alike,
   in file order).  value_entry is the entry the value names when
   COFF_FIX_VALUE is set. */
struct coff_combined_entry {
  uint32_t offset;
  unsigned char fix; /* COFF_FIX_* */
  unsigned char is_aux;
  coff_combined_entry *value_entry;
  union {
    coff_internal_syment syment;
    coff_internal_auxent auxent;
  } u;
};

/* The canonical symbol of COFF files. */
struct coff_symbol {
  xol_symbol symbol;
  coff_combined_entry *native;
  coff_lineno_entry *lineno;
  uint32_t lines_placed;
};

/* A line-number entry in memory; a section's list ends with line 0.  An
   entry with line 0 opens the function `function`; the others hold the
   offset of the line from the section's address. */
struct coff_lineno_entry {
  uint32_t line_number;
  coff_symbol *function;
  uint64_t offset;
};

typedef enum coff_symbol_class {
  coff_symbol_class_global = 0,
  coff_symbol_class_common = 1,
  coff_symbol_class_undefined = 2,
  coff_symbol_class_local = 3,
  coff_symbol_class_pe_section = 4
} coff_symbol_class;

/* The per-file data of a COFF-flavour descriptor. */
typedef struct coff_file_data {
  coff_symbol *symbols;
  int32_t *conversion_table;
  uint32_t conversion_table_size;
  uint64_t symbol_file_offset;
  coff_combined_entry *combined_entries;
  uint64_t entry_count;
  uint64_t relocation_base;
  uint32_t base_type_mask, base_type_shift, derived_type_mask, derived_type_shift;
  uint32_t symbol_entry_size, aux_entry_size, lineno_entry_size;
  unsigned char *external_entries;
  uint32_t keep_external_entries;
  char *strings;
  uint64_t strings_size; /* bytes of `strings`, its length word included */
  uint32_t keep_strings;
  uint32_t strings_written;
  uint32_t pe;
  xol_link_hash_entry **sym_hashes;
  xol_link_info *link_info;
  void *stabs_cache;
  void *dwarf_cache;
  int32_t timestamp;
} coff_file_data;

/* The per-file data of the two PE targets. */
typedef struct pe_file_data {
  coff_file_data coff;
  pe_optional_header optional_header;
  uint32_t dll;
  uint32_t reloc_section_present;
  uint32_t keep_relocs_flag;
  bool (*in_reloc_p)(xol *abfd, const xol_reloc_howto *howto);
  uint32_t real_flags;
} pe_file_data;

typedef struct coff_comdat_info {
  const char *name;
  uint64_t symbol;
} coff_comdat_info;

typedef struct pe_section_data {
  uint64_t virtual_size;
  uint64_t pe_flags;
} pe_section_data;

/* The per-section data of a COFF section (xol_section.format_data). */
typedef struct coff_section_data {
  void *relocs;
  uint32_t keep_relocs;
  unsigned char *contents;
  uint32_t keep_contents;
  uint64_t last_offset;
  uint32_t last_position;
  const char *last_function;
  coff_comdat_info *comdat;
  int32_t line_base;
  void *stab_info;
  pe_section_data *pe_data;
} coff_section_data;

/* The table of record sizes, swaps and hooks of a COFF back end.  The swap
   routines take the external bytes and the host record as untyped
   pointers, the record type being fixed by the slot. */
typedef struct coff_backend_record {
  void (*swap_aux_in)(xol *, const void *external, int type, int storage_class, int index,
                      int count, void *internal);
  void (*swap_sym_in)(xol *, const void *external, void *internal);
  void (*swap_lineno_in)(xol *, const void *external, void *internal);
  unsigned int (*swap_aux_out)(xol *, const void *internal, int type, int storage_class, int index,
                               int count, void *external);
  unsigned int (*swap_sym_out)(xol *, const void *internal, void *external);
  unsigned int (*swap_lineno_out)(xol *, const void *internal, void *external);
  unsigned int (*swap_reloc_out)(xol *, const void *internal, void *external);
  unsigned int (*swap_filehdr_out)(xol *, const void *internal, void *external);
  unsigned int (*swap_aouthdr_out)(xol *, const void *internal, void *external);
  unsigned int (*swap_scnhdr_out)(xol *, const void *internal, void *external);
  unsigned int filehdr_size;
  unsigned int aouthdr_size;
  unsigned int scnhdr_size;
  unsigned int syment_size;
  unsigned int auxent_size;
  unsigned int reloc_size;
  unsigned int lineno_size;
  unsigned int file_name_length;
  bool long_file_names;
  bool long_section_names;
  bool (*set_long_section_names)(xol *, int enable);
  unsigned int default_section_alignment_power;
  bool names_always_in_strings;
  unsigned int debug_name_prefix_size;
  void (*swap_filehdr_in)(xol *, const void *external, void *internal);
  void (*swap_aouthdr_in)(xol *, const void *external, void *internal);
  void (*swap_scnhdr_in)(xol *, const void *external, void *internal);
  void (*swap_reloc_in)(xol *, const void *external, void *internal);
  bool (*bad_format_hook)(xol *, const void *internal_filehdr);
  bool (*set_arch_mach_hook)(xol *, const void *internal_filehdr);
  void *(*mkobject_hook)(xol *, const void *internal_filehdr, const void *internal_aouthdr);
  bool (*styp_to_sec_flags)(xol *, const void *internal_scnhdr, const char *name,
                            xol_section *section, uint32_t *flags);
  void (*set_alignment_hook)(xol *, xol_section *section, const void *internal_scnhdr);
  bool (*slurp_symbol_table)(xol *);
  bool (*name_in_debug_section)(xol *, coff_internal_syment *syment);
  bool (*resolve_aux_hook)(xol *, coff_combined_entry *table, coff_combined_entry *symbol,
                           unsigned int aux_index, coff_combined_entry *aux);
  bool (*print_aux)(xol *, FILE *stream, coff_combined_entry *table, coff_combined_entry *symbol,
                    coff_combined_entry *aux, unsigned int aux_index);
  void (*reloc16_extra_cases)(xol *, xol_link_info *info, xol_link_order *link_order,
                              xol_reloc *reloc, unsigned char *data, size_t *source,
                              size_t *destination);
  int (*reloc16_estimate)(xol *, xol_section *section, xol_reloc *reloc, unsigned int shrink,
                          xol_link_info *info);
  coff_symbol_class (*classify_symbol)(xol *, coff_internal_syment *syment);
  bool (*compute_section_file_positions)(xol *);
  bool (*start_final_link)(xol *, xol_link_info *info);
  bool (*relocate_section)(xol *output, xol_link_info *info, xol *input, xol_section *section,
                           unsigned char *contents, void *relocs, coff_internal_syment *symbols,
                           xol_section **sections);
  const xol_reloc_howto *(*rtype_to_howto)(xol *, xol_section *section, void *reloc,
                                           xol_link_hash_entry *entry, coff_internal_syment *syment,
                                           xol_vma *addend);
  bool (*adjust_symndx)(xol *output, xol_link_info *info, xol *input, xol_section *section,
                        void *reloc, bool *adjusted);
  bool (*link_add_one_symbol)(xol_link_info *info, xol *abfd, const char *name, uint32_t flags,
                              xol_section *section, xol_vma value, const char *string, bool copy,
                              bool collect, xol_link_hash_entry **hash_entry);
  bool (*link_output_has_begun)(xol *, void *final_link_info);
  bool (*final_link_postscript)(xol *, void *final_link_info);
  bool (*print_pdata)(xol *, void *stream);
} coff_backend_record;

/* The COMDAT information of SECTION, or null when ABFD is not a COFF
   file or the section has none. */
XOL_API coff_comdat_info *xol_coff_get_comdat_section(xol *abfd, xol_section *section);
/* Copies the native symbol entry of SYMBOL; pointers come back as entry
   indexes.  xol_error_invalid_operation for a symbol without one. */
XOL_API bool xol_coff_get_syment(xol *abfd, xol_symbol *symbol, coff_internal_syment *out);
/* Copies auxiliary entry INDEX (0-based) of SYMBOL's native entry. */
XOL_API bool xol_coff_get_auxent(xol *abfd, xol_symbol *symbol, int index,
                                 coff_internal_auxent *out);
/* Replaces (or gives) SYMBOL's storage class. */
XOL_API bool xol_coff_set_symbol_class(xol *abfd, xol_symbol *symbol, unsigned int storage_class);

/* Prints the ".pdata" section of a PE image as the older compressed
   8-byte function-table records to STREAM (a FILE *); the i386 and x86-64
   forms differ only in the width of the addresses.  False when ".pdata"
   cannot be read. */
XOL_API bool _xol_pe_print_ce_compressed_pdata(xol *abfd, void *stream);
XOL_API bool _xol_pex64_print_ce_compressed_pdata(xol *abfd, void *stream);

/* The writers of the PE headers.  The image forms (pei, pex64i) write the
   MS-DOS header and stub, the signature and the COFF file header (152
   bytes, the current time as TimeDateStamp) and return 152; the bare forms (pe, pex64)
   only the 20-byte COFF file header.  The optional-header writers return
   224 (PE32) or 240 (PE32+); the section-header writers 40, or 0 after a
   line-number count that does not fit. */
XOL_API unsigned int _xol_pei_only_swap_filehdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pex64i_only_swap_filehdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pe_only_swap_filehdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pex64_only_swap_filehdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pei_swap_aouthdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pex64i_swap_aouthdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pei_swap_scnhdr_out(xol *abfd, const void *in, void *out);
XOL_API unsigned int _xol_pex64i_swap_scnhdr_out(xol *abfd, const void *in, void *out);

/* Copying PE header data from INPUT to OUTPUT (both PE descriptors, else
   nothing is done): the DLL mark, the subsystem when both have one
   target, the base-relocation directory only when OUTPUT has a ".reloc"
   section, and the "keep relocations" mark when INPUT has no ".reloc"
   section yet was not stripped of relocations.  The optional header
   itself is not copied. */
XOL_API bool _xol_pe_xol_copy_private_xol_data_common(xol *input, xol *output);
XOL_API bool _xol_pex64_xol_copy_private_xol_data_common(xol *input, xol *output);
/* Copies a section's virtual size and PE flags to its copy; false when
   the copy's section data cannot be made. */
XOL_API bool _xol_pe_xol_copy_private_section_data(xol *input, xol_section *input_section,
                                                   xol *output, xol_section *output_section);
XOL_API bool _xol_pex64_xol_copy_private_section_data(xol *input, xol_section *input_section,
                                                      xol *output, xol_section *output_section);

/* The link hash table of a link with a PE output: the generic table with
   entries that remember the COFF class, type and auxiliary entries of
   each global symbol and its index in the output symbol table, and the
   state of stabs merging. */

/* The entry came from a PE section symbol (class 104). */
#define COFF_LINK_HASH_PE_SECTION_SYMBOL 0x1u

typedef struct coff_link_hash_entry {
  xol_link_hash_entry root;
  /* The index in the output symbol table; -1 while not written, -2 when
     a relocation needs it written as a global. */
  int64_t indx;
  uint16_t type;
  uint8_t symbol_class; /* 0: none yet */
  uint8_t numaux;
  xol *aux_owner; /* the input the aux entries came from */
  coff_internal_auxent *aux;
  uint16_t flags; /* COFF_LINK_HASH_* */
} coff_link_hash_entry;

typedef struct coff_link_hash_table {
  xol_link_hash_table root;
  stab_info stab_info;
} coff_link_hash_table;

/* One element of a debug type description (a member of a structure,
   union or enumeration tag) and the description itself, remembered by
   the final link to write each such type once. */
typedef struct coff_debug_merge_element {
  struct coff_debug_merge_element *next;
  const char *name;
  unsigned int type;
  int64_t tagndx;
} coff_debug_merge_element;

typedef struct coff_debug_merge_type {
  struct coff_debug_merge_type *next;
  int type_class;
  int64_t indx; /* where the tag was written */
  xol *input;
  coff_debug_merge_element *elements;
} coff_debug_merge_type;

typedef struct coff_debug_merge_hash_entry {
  xol_hash_entry root;
  coff_debug_merge_type *types; /* newest first */
} coff_debug_merge_hash_entry;

XOL_API xol_hash_entry *_xol_coff_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                                    const char *string);
XOL_API bool _xol_coff_link_hash_table_init(coff_link_hash_table *table, xol *abfd,
                                            xol_hash_entry *(*newfunc)(xol_hash_entry *,
                                                                       xol_hash_table *,
                                                                       const char *),
                                            unsigned int entry_size);
/* A heap table, freed by the generic free slot. */
XOL_API xol_link_hash_table *_xol_coff_link_hash_table_create(xol *abfd);
XOL_API xol_hash_entry *_xol_coff_debug_merge_hash_newfunc(xol_hash_entry *entry,
                                                           xol_hash_table *table,
                                                           const char *string);
/* Adds the global symbols of an object, or searches an archive for the
   members the link needs; other files: xol_error_wrong_format. */
XOL_API bool _xol_coff_link_add_symbols(xol *abfd, xol_link_info *info);
/* Link-once and COMDAT sections: keyed by COMDAT name, else by name
   (after ".gnu.linkonce.x."); a duplicate goes to the generic handler. */
XOL_API bool _xol_coff_section_already_linked(xol *abfd, xol_section *section, xol_link_info *info);

XOL_END_DECLS

#endif
