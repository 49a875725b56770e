/* ELF object files: the host-form ELF records shared by the ELF reader,
   writer and linker and by the x86 back ends, the per-class size-and-swap
   record, the per-target back-end record, the per-file and per-section
   data of ELF descriptors, and the exported ELF operations.

   Host-form records hold every field in host byte order and at the widest
   width either class uses; ELFCLASS32 files fill the same records.  Section
   indices are 32-bit: the reserved external range 0xff00..0xffff is held
   as 0xffffff00..0xffffffff so that real indices above 0xfeff (extended
   numbering) stay distinct. */
#ifndef XOL_ELF_H
#define XOL_ELF_H

#include <stdio.h>

#include <xol/arch.h>
#include <xol/common.h>
#include <xol/reloc.h>
#include <xol/symbol.h>

/* Describes ELF files in one host form that both classes share, so code above the swap layer need
   not care about file width or byte order. A target reaches its behaviour through
   elf_backend_record, whose size_info points at the 32-bit or 64-bit elf_size_info with the
   external sizes and swap functions. On input, the swaps fill the internal records, which
   elf_file_data then holds per file and elf_section_data per section. On output, elf_output_data
   carries the segment map, string table and file position while the layout is settled, and the
   swaps turn the records back into file bytes. */
XOL_BEGIN_DECLS

/* Records of the ELF linker, declared for the hook slots below. */
typedef struct elf_link_hash_table elf_link_hash_table;
/* Pointers to these types are enough for the hook signatures, so the bodies can come later. The
   two version records at the end of this list get their bodies further down by struct tag alone,
   because C before C11 rejects a repeated typedef. */
typedef struct elf_link_hash_entry elf_link_hash_entry;
typedef struct elf_strtab elf_strtab;
typedef struct elf_dyn_relocs elf_dyn_relocs;
typedef struct elf_internal_verdef elf_internal_verdef;
typedef struct elf_internal_verneed elf_internal_verneed;

/* ---------------------------------------------------------------------
   ELF constants (System V gABI and the GNU extensions the library reads).
   --------------------------------------------------------------------- */

enum {
  ELF_EI_NIDENT = 16,
  ELF_EI_MAG0 = 0,
  ELF_EI_MAG1 = 1,
  ELF_EI_MAG2 = 2,
  ELF_EI_MAG3 = 3,
  ELF_EI_CLASS = 4,
  ELF_EI_DATA = 5,
  ELF_EI_VERSION = 6,
  ELF_EI_OSABI = 7,
  ELF_EI_ABIVERSION = 8,

  /* The class byte selects the external record layout, 32-bit or 64-bit, while the data byte
     selects the byte order. The two are independent, so a reader has to check both before it swaps
     anything wider than a byte. */
  ELF_CLASS32 = 1,
  ELF_CLASS64 = 2,
  ELF_DATA2LSB = 1,
  ELF_DATA2MSB = 2,
  ELF_EV_CURRENT = 1,

  ELF_ET_NONE = 0,
  ELF_ET_REL = 1,
  ELF_ET_EXEC = 2,
  ELF_ET_DYN = 3,
  ELF_ET_CORE = 4,

  ELF_EM_386 = 3,
  ELF_EM_X86_64 = 62,
  ELF_EM_L1OM = 180,
  ELF_EM_K1OM = 181,

  /* An external e_phnum of 0xffff means that the count did not fit in 16 bits and that the true
     one is in sh_info of section header 0. The host e_phnum is 32 bits wide and can hold that true
     count. */
  ELF_PN_XNUM = 0xffff
};

/* Section indices: the external reserved values and their internal forms. */
#define ELF_SHN_UNDEF 0u
#define ELF_SHN_LORESERVE 0xff00u
/* The names up to ELF_SHN_XINDEX_EXT are 16-bit file values. Comparing one of them with a host
   st_shndx would match a real section of that number, so widen first: a reserved value gains
   0xffff0000, and 0xfff1 becomes 0xfffffff1. */
#define ELF_SHN_BEFORE 0xff00u
#define ELF_SHN_AFTER 0xff01u
#define ELF_SHN_ABS_EXT 0xfff1u
#define ELF_SHN_COMMON_EXT 0xfff2u
#define ELF_SHN_XINDEX_EXT 0xffffu
#define ELF_SHN_BAD 0xffffff00u /* first internal reserved index */
/* With the reserved range moved to the top, one test, index >= ELF_SHN_BAD, separates it from real
   sections. Real section 0xfff1 of a file with extended numbering stays 0x0000fff1 and does not
   collide with this value. */
#define ELF_SHN_ABS 0xfffffff1u
#define ELF_SHN_COMMON 0xfffffff2u
/* Processor-specific index 0xff02 in its widened form. It marks common symbols of the large model
   and is distinct from ELF_SHN_COMMON, so a test for common symbols on x86-64 has to consider
   both. */
#define ELF_SHN_X86_64_LCOMMON 0xffffff02u
#define ELF_SHN_SHARABLE_COMMON 0xffffff2au
/* Widened form of 0xffff, an escape rather than a section. In a symbol it says that the real index
   is in the matching entry of the SHT_SYMTAB_SHNDX section. In e_shstrndx it says that the index
   is in sh_link of section header 0. */
#define ELF_SHN_XINDEX 0xffffffffu

/* Section types. */
#define ELF_SHT_NULL 0u
#define ELF_SHT_PROGBITS 1u
#define ELF_SHT_SYMTAB 2u
#define ELF_SHT_STRTAB 3u
/* RELA entries carry their addend in the record. SHT_REL entries have none, and the addend is the
   value already stored at the place to be relocated. */
#define ELF_SHT_RELA 4u
#define ELF_SHT_HASH 5u
#define ELF_SHT_DYNAMIC 6u
#define ELF_SHT_NOTE 7u
/* Such a section takes up memory but no file bytes. Its sh_size must not be used to read from the
   file or to advance a file position. */
#define ELF_SHT_NOBITS 8u
#define ELF_SHT_REL 9u
#define ELF_SHT_SHLIB 10u
#define ELF_SHT_DYNSYM 11u
#define ELF_SHT_INIT_ARRAY 14u
#define ELF_SHT_FINI_ARRAY 15u
#define ELF_SHT_PREINIT_ARRAY 16u
#define ELF_SHT_GROUP 17u
/* Holds one 32-bit word per symbol of the symbol table it belongs to, in the same order. Dropping
   or reordering symbols without doing the same here gives symbols the wrong sections. */
#define ELF_SHT_SYMTAB_SHNDX 18u
/* Entries are a packed mix of addresses and bitmaps that describe relative relocations, so they do
   not map one to one onto elf_internal_rela. */
#define ELF_SHT_RELR 19u
/* Types from here up to 0x6fffffff belong to the operating system, which is where the GNU types
   below sit. From ELF_SHT_LOPROC they belong to the processor, so the same number can mean
   different things under different e_machine values. */
#define ELF_SHT_LOOS 0x60000000u
#define ELF_SHT_GNU_ATTRIBUTES 0x6ffffff5u
#define ELF_SHT_GNU_HASH 0x6ffffff6u
#define ELF_SHT_GNU_LIBLIST 0x6ffffff7u
#define ELF_SHT_GNU_OBJECT_ONLY 0x6ffffff8u
#define ELF_SHT_GNU_VERDEF 0x6ffffffdu
#define ELF_SHT_GNU_VERNEED 0x6ffffffeu
#define ELF_SHT_GNU_VERSYM 0x6fffffffu
#define ELF_SHT_LOPROC 0x70000000u
#define ELF_SHT_LOUSER 0x80000000u

/* Section flags. */
#define ELF_SHF_WRITE 0x1u
#define ELF_SHF_ALLOC 0x2u
#define ELF_SHF_EXECINSTR 0x4u
/* Equal elements of sh_entsize bytes may be folded into one. Together with ELF_SHF_STRINGS the
   elements are null-terminated strings whose characters are sh_entsize bytes wide. Offsets into
   such a section can therefore change in a link. */
#define ELF_SHF_MERGE 0x10u
#define ELF_SHF_STRINGS 0x20u
/* Says that sh_info holds a section index, which has to be translated when sections are renumbered
   on output. */
#define ELF_SHF_INFO_LINK 0x40u
/* The section must keep the same relative order as the section named by its sh_link, so that index
   has to stay correct through renumbering as well. */
#define ELF_SHF_LINK_ORDER 0x80u
#define ELF_SHF_OS_NONCONFORMING 0x100u
#define ELF_SHF_GROUP 0x200u
#define ELF_SHF_TLS 0x400u
/* The contents begin with a compression header and sh_size counts the compressed bytes. The
   original size and alignment are in that header. */
#define ELF_SHF_COMPRESSED 0x800u
#define ELF_SHF_SHARABLE 0x01000000u
#define ELF_SHF_X86_64_LARGE 0x10000000u
/* These flags are 32-bit constants but sh_flags has 64 bits. Widen before inverting:
   ~ELF_SHF_WRITE is 0xfffffffe, and masking sh_flags with it would also clear bits 32 to 63. */
#define ELF_SHF_EXCLUDE 0x80000000u

/* Set in the first word of an SHT_GROUP section, whose remaining words are member section indices.
   Of several COMDAT groups with the same signature, the linker keeps one and drops the others
   whole. */
#define ELF_GRP_COMDAT 0x1u

/* Program header types and flags. */
#define ELF_PT_NULL 0u
#define ELF_PT_LOAD 1u
#define ELF_PT_DYNAMIC 2u
#define ELF_PT_INTERP 3u
#define ELF_PT_NOTE 4u
#define ELF_PT_SHLIB 5u
#define ELF_PT_PHDR 6u
#define ELF_PT_TLS 7u
#define ELF_PT_GNU_EH_FRAME 0x6474e550u
#define ELF_PT_GNU_STACK 0x6474e551u
#define ELF_PT_GNU_RELRO 0x6474e552u
/* Segment permissions do not use the bit order of the section flags: value 1 is execute here but
   write in ELF_SHF_WRITE. Translate the bits one by one instead of copying them. */
#define ELF_PF_X 0x1u
#define ELF_PF_W 0x2u
#define ELF_PF_R 0x4u

/* ---------------------------------------------------------------------
   Host-form records.
   --------------------------------------------------------------------- */

typedef struct elf_internal_ehdr {
  /* Single bytes, so they need no swapping. They have to be read first, because the class and data
     bytes decide how the rest of the header is decoded. */
  unsigned char e_ident[16];
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  /* Wider than the 16-bit external field, since a file with 0xff00 or more sections stores 0 there
     and the true count in sh_size of section header 0. */
  uint32_t e_shnum;
  uint32_t e_shstrndx;
} elf_internal_ehdr;

typedef struct elf_internal_shdr {
  /* Byte offset of the name in the section-name string table, the section numbered by e_shstrndx,
     and not a pointer. */
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  /* The meaning depends on sh_type. For a symbol table it is the index of the first non-local
     symbol; for SHT_REL and SHT_RELA it is the section that the relocations apply to. */
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  /* This link and the contents pointer below exist in host form alone, as the ELF header has no
     such fields. They cannot be obtained by swapping in a header from the file. */
  xol_section *xol_section;
  unsigned char *contents;
} elf_internal_shdr;

/* One member of an SHT_GROUP section: its header and the group's index in
   the file's list of group sections.  */
typedef struct elf_group_member {
  /* Points at the header itself, so a member is identified by the address of its header and not by
     a section index. */
  elf_internal_shdr *member;
  uint32_t group;
} elf_group_member;

typedef struct elf_internal_phdr {
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  /* For a loaded segment p_filesz may be smaller than p_memsz, and the difference is zero-filled
     memory. With 0x200 file bytes and 0x500 in memory, the last 0x300 bytes are zero and must not
     be read from the file. */
  uint64_t p_filesz;
  uint64_t p_memsz;
  /* For a loadable segment p_offset and p_vaddr must leave the same remainder modulo p_align. With
     an alignment of 0x1000, address 0x401234 can sit at offset 0x1234 but not at 0x1200. */
  uint64_t p_align;
} elf_internal_phdr;

typedef struct elf_internal_sym {
  /* An address in executables and shared objects, an offset within the section in relocatable
     files, and the required alignment for a common symbol in a relocatable file. */
  uint64_t st_value;
  uint64_t st_size;
  uint32_t st_name;
  /* Binding in the high four bits and type in the low four: 0x12 is binding 1, global, with type
     2, function. */
  unsigned char st_info;
  unsigned char st_other;
  /* The external symbol record has no field for this value, so it lives in the host form and is
     not part of the standard file layout. */
  uint16_t st_target_internal;
  /* Widened index, compared with the internal ELF_SHN_ values and not with their external forms. */
  uint32_t st_shndx;
} elf_internal_sym;

typedef struct elf_internal_rela {
  /* An offset into the target section in relocatable files, but a virtual address in executables
     and shared objects. */
  uint64_t r_offset;
  /* Symbol index and type packed in the layout of the file's class. Nothing in this record says
     which class that is, so unpack it with the accessor that matches the file. */
  uint64_t r_info;
  /* Signed, because offsets such as -4 are common in PC-relative relocations. REL records share
     this host type although their file form has no addend. */
  int64_t r_addend;
} elf_internal_rela;

typedef struct elf_internal_dyn {
  /* Signed as in the file format. The value beside it serves for both integers and addresses, and
     the tag decides which one it is. */
  int64_t d_tag;
  uint64_t d_val;
} elf_internal_dyn;

typedef struct elf_internal_note {
  /* Lengths without padding. A name of 5 bytes, such as CORE with its null, takes 8 bytes in the
     file with 4-byte alignment, so step to the next part with the rounded length and not with this
     one. */
  uint64_t namesz;
  uint64_t descsz;
  uint64_t type;
  char *namedata;
  char *descdata;
  uint64_t descpos;
} elf_internal_note;

/* ---------------------------------------------------------------------
   The class record: external record sizes and swap operations.
   --------------------------------------------------------------------- */

typedef struct elf_size_info {
  /* A byte is wide enough for these sizes: the largest external record here is 64 bytes, the
     ELFCLASS64 file or section header. Use these values for file arithmetic, since sizeof of a
     host record gives a different number. */
  unsigned char sizeof_ehdr, sizeof_phdr, sizeof_shdr;
  unsigned char sizeof_rel, sizeof_rela, sizeof_sym, sizeof_dyn, sizeof_note;
  /* Separate from the class because the word size of SHT_HASH is not tied to it: it is normally 4
     bytes, but some 64-bit ABIs use 8. */
  unsigned char sizeof_hash_entry;
  unsigned char int_rels_per_ext_rel;
  /* The alignment is held as a power of two, so 3 stands for 8 bytes. */
  unsigned char arch_size, log_file_align;
  unsigned char elf_class, ev_current;
  int (*write_out_phdrs)(xol *, const elf_internal_phdr *, unsigned int);
  bool (*write_shdrs_and_ehdr)(xol *);
  bool (*checksum_contents)(xol *, void (*)(const void *, size_t, void *), void *);
  void (*write_relocs)(xol *, xol_section *, void *);
  /* Takes two sources, because a symbol whose index is 0xffff needs its entry from the separate
     extended-index table. Unlike the other swap slots it returns a result, which has to be checked
     before the symbol is used. */
  bool (*swap_symbol_in)(xol *, const void *, const void *, elf_internal_sym *);
  /* The two destinations are the symbol record and its extended-index entry. The second is needed
     when the section index is too large for the 16-bit field. */
  void (*swap_symbol_out)(xol *, const elf_internal_sym *, void *, void *);
  bool (*slurp_reloc_table)(xol *, xol_section *, xol_symbol **, bool);
  long (*slurp_symbol_table)(xol *, xol_symbol **, bool);
  void (*swap_dyn_in)(xol *, const void *, elf_internal_dyn *);
  void (*swap_dyn_out)(xol *, const elf_internal_dyn *, void *);
  /* The REL and RELA slots share one host record but read file records of different sizes. Pairing
     the wrong slot with a table misreads it from the second record on. */
  void (*swap_reloc_in)(xol *, const unsigned char *, elf_internal_rela *);
  void (*swap_reloc_out)(xol *, const elf_internal_rela *, unsigned char *);
  void (*swap_reloca_in)(xol *, const unsigned char *, elf_internal_rela *);
  void (*swap_reloca_out)(xol *, const elf_internal_rela *, unsigned char *);
} elf_size_info;

XOL_API extern const elf_size_info _xol_elf64_size_info;
XOL_API extern const elf_size_info _xol_elf32_size_info;

/* The section of x86-64 large common symbols (section index
   SHN_X86_64_LCOMMON), the large counterpart of the common section. */
XOL_API extern xol_section _xol_elf_large_com_section;

/* One row of a special-section table; a table ends with a null prefix. */
typedef struct elf_special_section {
  const char *prefix;
  int32_t prefix_length;
  /* For the prefix .bss, 0 accepts .bss alone, -2 also accepts .bss.x but not .bssx, and -1
     accepts both. */
  int32_t suffix_length; /* 0 exact; -1 any tail; -2 exact or "."; n > 0 suffix */
  uint32_t sh_type;
  uint64_t sh_flags;
} elf_special_section;

/* Identity of the back end that made a per-file record or link table. */
typedef enum elf_target_id {
  /* The same numbers label per-file records and link tables. Compare the identity before casting
     either of them to a back end's own larger type, since the generic part looks the same for
     them. */
  elf_target_id_i386 = 10,
  elf_target_id_x86_64 = 28,
  elf_target_id_generic = 33
} elf_target_id;

/* ---------------------------------------------------------------------
   Object attributes.
   --------------------------------------------------------------------- */

#define ELF_NUM_KNOWN_OBJ_ATTRIBUTES 71
/* The two vendor numbers index known_attributes and other_attributes in elf_file_data directly.
   FIRST and LAST are both valid, so a loop over vendors runs with <= LAST. */
#define ELF_OBJ_ATTR_PROC 0
#define ELF_OBJ_ATTR_GNU 1
#define ELF_OBJ_ATTR_FIRST 0
#define ELF_OBJ_ATTR_LAST 1
/* Bits that can be combined: 3 means that an attribute has both an integer and a string, as the
   compatibility tag does. */
#define ELF_ATTR_TYPE_FLAG_INT_VAL 1
#define ELF_ATTR_TYPE_FLAG_STR_VAL 2
#define ELF_ATTR_TYPE_FLAG_NO_DEFAULT 4
#define ELF_TAG_COMPATIBILITY 32
#define ELF_TAG_FILE 1

typedef struct elf_obj_attribute {
  /* Mask of the ELF_ATTR_TYPE_FLAG_ bits. It tells whether i, s or both carry the value, so look
     here before using either. */
  int32_t type;
  uint32_t i;
  char *s;
} elf_obj_attribute;

typedef struct elf_obj_attribute_list {
  struct elf_obj_attribute_list *next;
  int32_t tag;
  elf_obj_attribute attr;
} elf_obj_attribute_list;

/* ---------------------------------------------------------------------
   The back-end record.
   --------------------------------------------------------------------- */

typedef struct elf_backend_record {
  xol_architecture arch;
  elf_target_id target_id;
  uint32_t elf_machine_code;
  uint32_t elf_osabi;
  /* Segments are laid out so that address and file offset agree modulo this size, which lets the
     file be mapped on systems whose pages are that large or smaller. The value must be a power of
     two. */
  uint64_t maxpagesize;
  uint64_t minpagesize;
  uint64_t commonpagesize;
  uint32_t dynamic_sec_flags;
  const void *arch_data;

  /* This slot and the next receive the same host record, so the caller has to choose by whether
     the entry came from a RELA or a REL table. Both can fail, for example on an unknown relocation
     type. */
  bool (*elf_info_to_howto)(xol *, xol_reloc *, elf_internal_rela *);
  bool (*elf_info_to_howto_rel)(xol *, xol_reloc *, elf_internal_rela *);
  bool (*sym_is_global)(xol *, xol_symbol *);
  bool (*object_p)(xol *);
  void (*symbol_processing)(xol *, xol_symbol *);
  bool (*symbol_table_processing)(xol *, xol_symbol *, unsigned int);
  int (*symbol_type_hook)(elf_internal_sym *, int);
  elf_link_hash_entry *(*archive_symbol_lookup)(xol *, xol_link_info *, const char *);
  bool (*name_local_section_symbols)(xol *);
  bool (*section_processing)(xol *, elf_internal_shdr *);
  bool (*section_from_shdr)(xol *, elf_internal_shdr *, const char *, int);
  bool (*section_flags)(uint32_t *, const elf_internal_shdr *);
  const elf_special_section *(*get_sec_type_attr)(xol *, xol_section *);
  bool (*section_from_phdr)(xol *, elf_internal_phdr *, int, const char *);
  bool (*fake_sections)(xol *, elf_internal_shdr *, xol_section *);
  bool (*section_from_xol_section)(xol *, xol_section *, int *);
  /* Name, flags, section and value are passed by address, so a back end can replace them before
     the symbol is entered. The caller has to go on with the updated variables and not with the
     fields of the raw symbol. */
  bool (*add_symbol_hook)(xol *, xol_link_info *, elf_internal_sym *, const char **, uint32_t *,
                          xol_section **, xol_vma *);
  int (*link_output_symbol_hook)(xol_link_info *, const char *, elf_internal_sym *, xol_section *,
                                 elf_link_hash_entry *);
  bool (*create_dynamic_sections)(xol *, xol_link_info *);
  bool (*omit_section_dynsym)(xol *, xol_link_info *, xol_section *);
  bool (*relocs_compatible)(const xol_target *, const xol_target *);
  bool (*check_relocs)(xol *, xol_link_info *, xol_section *, const elf_internal_rela *);
  bool (*symbols_added_hook)(xol *, xol_link_info *);
  bool (*as_needed_cleanup)(xol *, xol_link_info *);
  bool (*adjust_dynamic_symbol)(xol_link_info *, elf_link_hash_entry *);
  bool (*always_size_sections)(xol *, xol_link_info *);
  bool (*size_dynamic_sections)(xol *, xol_link_info *);
  void (*init_index_section)(xol *, xol_link_info *);
  /* Works on the section contents in the caller's buffer, which is passed writable so that
     relocated values can be patched in place. */
  int (*relocate_section)(xol *, xol_link_info *, xol *, xol_section *, unsigned char *,
                          elf_internal_rela *, elf_internal_sym *, xol_section **);
  bool (*finish_dynamic_symbol)(xol *, xol_link_info *, elf_link_hash_entry *, elf_internal_sym *);
  bool (*finish_dynamic_sections)(xol *, xol_link_info *);
  void (*begin_write_processing)(xol *, xol_link_info *);
  void (*final_write_processing)(xol *, bool);
  int (*additional_program_headers)(xol *, xol_link_info *);
  bool (*modify_segment_map)(xol *, xol_link_info *);
  bool (*modify_program_headers)(xol *, xol_link_info *);
  void (*gc_keep)(xol_link_info *);
  bool (*gc_mark_dynamic_ref)(elf_link_hash_entry *, void *);
  /* A relocation refers either to a global symbol, given by its hash entry, or to a local one,
     given by its symbol record. The result is the section that the reference reaches and that must
     therefore survive garbage collection. */
  xol_section *(*gc_mark_hook)(xol_section *, xol_link_info *, elf_internal_rela *,
                               elf_link_hash_entry *, elf_internal_sym *);
  bool (*gc_mark_extra_sections)(xol_link_info *, void *);
  bool (*gc_sweep_hook)(xol *, xol_link_info *, xol_section *, const elf_internal_rela *);
  void (*post_process_headers)(xol *, xol_link_info *);
  const char *(*print_symbol_all)(xol *, void *, xol_symbol *);
  bool (*output_arch_local_syms)(xol *, xol_link_info *, void *, void *);
  bool (*output_arch_syms)(xol *, xol_link_info *, void *, void *);
  void (*copy_indirect_symbol)(xol_link_info *, elf_link_hash_entry *, elf_link_hash_entry *);
  void (*hide_symbol)(xol_link_info *, elf_link_hash_entry *, bool);
  bool (*fixup_symbol)(xol_link_info *, elf_link_hash_entry *);
  void (*merge_symbol_attribute)(elf_link_hash_entry *, const elf_internal_sym *, bool, bool);
  const char *(*get_target_dtag)(uint64_t);
  bool (*ignore_undef_symbol)(elf_link_hash_entry *);
  bool (*emit_relocs)(xol *, xol_section *, elf_internal_shdr *, elf_internal_rela *,
                      elf_link_hash_entry **);
  unsigned int (*count_relocs)(xol_link_info *, xol_section *);
  bool (*parse_prstatus_note)(xol *, elf_internal_note *);
  bool (*parse_psinfo_note)(xol *, elf_internal_note *);
  /* The compiler cannot check the arguments after the note type. They must have exactly the types
     that the implementation reads for that note: passing an int where a long is read is undefined
     behaviour. */
  char *(*write_core_note)(xol *, char *, int *, int, ...);
  bool (*lookup_section_flags_hook)(char *, uint32_t *);
  int (*reloc_type_class)(const elf_internal_rela *);
  bool (*discard_info)(xol *, void *, xol_link_info *);
  bool (*ignore_discarded_relocs)(xol_section *);
  unsigned int (*action_discarded)(xol_section *);
  unsigned int (*eh_frame_address_size)(xol *, xol_section *);
  bool (*can_make_relative_eh_frame)(xol *, xol_link_info *, xol_section *);
  bool (*can_make_lsda_relative_eh_frame)(xol *, xol_link_info *, xol_section *);
  unsigned int (*encode_eh_address)(xol *, xol_link_info *, xol_section *, xol_vma, xol_section *,
                                    xol_vma, xol_vma *);
  bool (*write_section)(xol *, xol_link_info *, xol_section *, unsigned char *);
  xol *(*xol_from_remote_memory)(xol *, xol_vma, xol_vma *,
                                 int (*)(xol_vma, unsigned char *, size_t));
  xol_vma (*plt_sym_val)(uint64_t, const xol_section *, const xol_reloc *);
  bool (*common_definition)(elf_internal_sym *);
  uint32_t (*common_section_index)(xol_section *);
  xol_section *(*common_section)(xol_section *);
  /* The whole state of a resolution, by address: info, &entry, h, symbol,
     &section, &value, &old_alignment (null for an alias), &skip,
     &override, &type_change_ok, &size_change_ok, &newdyn, &newdef,
     &newdyncommon, &newweak, input, &new section, &olddyn, &olddef,
     &olddyncommon, &oldweak, oldfile, &oldsec. */
  bool (*merge_symbol)(xol_link_info *, elf_link_hash_entry **, elf_link_hash_entry *,
                       elf_internal_sym *, xol_section **, xol_vma *, uint32_t *, bool *, bool *,
                       bool *, bool *, bool *, bool *, bool *, bool *, xol *, xol_section **,
                       bool *, bool *, bool *, bool *, xol *, xol_section **);
  bool (*hash_symbol)(elf_link_hash_entry *);
  bool (*is_function_type)(unsigned int);
  xol_vma (*maybe_function_sym)(const xol_symbol *, xol_section *, xol_vma *);
  void (*link_order_error_handler)(const char *, ...);
  const char *relplt_name;

  uint32_t elf_machine_alt1;
  uint32_t elf_machine_alt2;
  const elf_size_info *size_info;
  const elf_special_section *special_sections;
  uint64_t got_header_size;
  uint64_t (*got_elt_size)(xol *, xol_link_info *, elf_link_hash_entry *, xol *, uint64_t);
  const char *obj_attrs_vendor;
  const char *obj_attrs_section;
  int (*obj_attrs_arg_type)(int);
  uint32_t obj_attrs_section_type;
  int (*obj_attrs_order)(int);
  bool (*obj_attrs_handle_unknown)(xol *, int);
  uint32_t static_tls_alignment;
  uint32_t stack_align;

  /* Flag bytes: see the ELF_BE_* accessors' names. */
  unsigned collect : 1;
  /* Single-bit values, so storing a wider number keeps just its lowest bit: assigning 2 gives 0.
     Normalise a condition to 0 or 1 first. */
  unsigned type_change_ok : 1;
  unsigned may_use_rel : 1;
  unsigned may_use_rela : 1;
  /* Matters where both may_use_rel and may_use_rela are set and a form has to be picked for new
     relocation sections. */
  unsigned default_use_rela : 1;
  unsigned rela_plts_and_copies : 1;
  unsigned rela_normal : 1;
  /* Where set, a 32-bit address with its top bit on is widened with ones: 0x80000000 becomes
     0xffffffff80000000. Comparing it with a zero-extended address would then fail. */
  unsigned sign_extend_vma : 1;
  unsigned want_got_plt : 1;
  unsigned plt_readonly : 1;
  unsigned want_plt_sym : 1;
  unsigned plt_not_loaded : 1;
  /* Four bits hold 0 to 15, which is enough for a power-of-two exponent but not for a byte count:
     4 stands for 16 bytes, while 16 itself would be stored as 0. */
  unsigned plt_alignment : 4;
  unsigned can_gc_sections : 1;
  unsigned can_refcount : 1;
  unsigned want_got_sym : 1;
  unsigned want_dynbss : 1;
  unsigned want_p_paddr_set_to_zero : 1;
  unsigned default_execstack : 1;
  /* The named flags take 22 bits and these two fill up 24. With the five reserved bytes that makes
     eight bytes of flags, so a new flag should use up a bit here rather than lengthen the record. */
  unsigned : 2;
  unsigned char flag_reserved[5];
} elf_backend_record;

/* ---------------------------------------------------------------------
   Per-file, per-section and per-symbol data.
   --------------------------------------------------------------------- */

typedef struct elf_core_data {
  int32_t signal;
  /* Kept apart from the thread id below, since a core file of a threaded process has a status note
     per thread and the two numbers then differ. */
  int32_t pid;
  int32_t lwpid;
  char *program;
  char *command;
} elf_core_data;

typedef struct elf_segment_map elf_segment_map;

typedef struct elf_output_data {
  /* Head of the segment list. The program headers are derived from it, so a change to the list
     after file positions are assigned leaves the two out of step. */
  elf_segment_map *segment_map;
  /* The section-name table is still a builder at this stage, so names are known by builder index
     until it is finalized and offsets exist. */
  elf_strtab *shstrtab;
  xol_symbol **section_symbols;
  xol_section *eh_frame_hdr;
  bool (*after_write_hook)(xol *);
  void *client_word1;
  void *client_word2;
  int64_t program_header_size;
  /* Running end of the laid-out file. A part placed late has to start here and then move this
     forward, or the next part would overlap it. */
  uint64_t next_file_pos;
  uint32_t num_section_syms;
  uint32_t shstrtab_section;
  uint32_t strtab_section;
  uint32_t stack_flags;
  bool made_by_linker;
  bool flags_initialized;
} elf_output_data;

/* A block of descriptor bytes with their length: the build id. */
typedef struct elf_build_id {
  uint64_t size;
  /* The array really extends for size bytes, so allocate from the offset of data: a 20-byte id
     needs offsetof(elf_build_id, data) + 20. Copying the struct by assignment would take no more
     than its declared size. */
  unsigned char data[1];
} elf_build_id;

/* One SystemTap note, newest first. */
typedef struct elf_sdt_note {
  struct elf_sdt_note *next;
  uint64_t size;
  /* Runs past its declared length in the same way as the build id, with size giving the number of
     bytes. */
  unsigned char data[1];
} elf_sdt_note;

typedef struct elf_file_data {
  elf_internal_ehdr elf_header;
  /* An array of pointers by section index. An entry can refer to a header stored elsewhere, such
     as this_hdr of a section or one of the embedded headers below, so changing a header through
     one path shows up through the other. */
  elf_internal_shdr **section_headers;
  elf_internal_phdr *program_headers;
  elf_internal_shdr symtab_hdr;
  elf_internal_shdr shstrtab_hdr;
  elf_internal_shdr strtab_hdr;
  elf_internal_shdr dynsymtab_hdr;
  elf_internal_shdr dynstrtab_hdr;
  elf_internal_shdr dynversym_hdr;
  elf_internal_shdr dynverref_hdr;
  elf_internal_shdr dynverdef_hdr;
  elf_internal_shdr symtab_shndx_hdr;
  uint64_t gp;
  uint32_t gp_size;
  uint32_t num_sections;
  elf_link_hash_entry **sym_hashes;
  void *local_got;
  const char *dt_name;
  const char *dt_audit;
  void *stab_line_info;
  void *dwarf1_line_info;
  void *dwarf2_line_info;
  void *function_cache;
  uint32_t verdef_count;
  uint32_t verref_count;
  elf_internal_verdef *verdef;
  elf_internal_verneed *verref;
  xol_section *eh_frame_section;
  void *symbol_buffer;
  /* Indexed by vendor and then by tag, with tags 0 to 70 in range. A tag from a file must be
     checked against the bound before it is used as an index. */
  elf_obj_attribute known_attributes[2][ELF_NUM_KNOWN_OBJ_ATTRIBUTES];
  /* One list per vendor for tags that the fixed table has no room for, that is 71 and above. */
  elf_obj_attribute_list *other_attributes[2];
  elf_build_id *build_id;
  elf_sdt_note *sdt_notes;
  elf_internal_shdr **group_sections;
  uint32_t group_count;
  /* Group membership, sorted by member header: GROUP_MEMBER_COUNT pairs of
     a member's header and the index in GROUP_SECTIONS of a group that
     lists it.  */
  elf_group_member *group_members;
  /* Counts pairs and not distinct members: a section listed by two groups has two pairs, which
     stand next to each other. The sort order allows a binary search, so a pair added later must go
     in at its place. */
  uint64_t group_member_count;
  /* Section indices of the special tables. Index 0 is the reserved null header and cannot be a
     table, so 0 is free to mean that there is none. */
  uint32_t symtab_section;
  uint32_t symtab_shndx_section;
  uint32_t dynsymtab_section;
  uint32_t dynversym_section;
  uint32_t dynverdef_section;
  uint32_t dynverref_section;
  /* Tells which back end allocated the record and thus which larger type it may be cast to. */
  elf_target_id object_id;
  uint32_t dyn_lib_class;
  uint32_t bad_symtab;
  bool has_ifunc_unique_symbols;
  elf_core_data *core;
  elf_output_data *output;
} elf_file_data;

typedef struct elf_reloc_data {
  /* Points to the header of the relocation section, whose own index is kept in idx so that other
     headers can refer to it. */
  elf_internal_shdr *hdr;
  uint32_t count;
  uint32_t idx;
  elf_link_hash_entry **hashes;
} elf_reloc_data;

typedef struct elf_section_data {
  elf_internal_shdr this_hdr;
  /* REL and RELA state are separate because one section can have relocation tables of both kinds.
     Code that counts or writes relocations has to look at both. */
  elf_reloc_data rel;
  elf_reloc_data rela;
  uint32_t this_idx;
  uint32_t dynindx;
  xol_section *linked_to;
  elf_internal_rela *relocs;
  elf_dyn_relocs *local_dynrel;
  xol_section *sreloc;
  union {
    /* The two members share storage and nothing in the union says which one was stored. Reading
       the other one yields a pointer of the wrong type, so a change from name to symbol must reach
       the readers too. */
    const char *name;
    xol_symbol *id;
  } group;
  xol_section *sec_group;
  xol_section *next_in_group;
  void *fde_list;
  void *sec_info;
} elf_section_data;

typedef struct elf_symbol {
  /* Must stay the first member. A pointer to the generic symbol is then also a pointer to this
     record, which is how ELF code gets from an xol_symbol to the fields below. */
  xol_symbol symbol;
  elf_internal_sym internal_elf_sym;
  void *tc_data;
  uint16_t version; /* .gnu.version entry: index in bits 0-14, hidden in bit 15 */
} elf_symbol;

struct elf_segment_map {
  struct elf_segment_map *next;
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_paddr;
  uint64_t p_vaddr_offset;
  uint64_t p_align;
  uint64_t p_size;
  uint64_t header_size;
  uint32_t bits;
  uint32_t count;
  /* The array has count entries, so a map for 3 sections needs room for 2 pointers beyond the
     struct. For a segment without sections, count - 1 wraps round in unsigned arithmetic, so treat
     0 separately. */
  xol_section *sections[1];
};

/* ---------------------------------------------------------------------
   Exported operations.
   --------------------------------------------------------------------- */

/* Swaps (ELFCLASS64 and ELFCLASS32). */
XOL_API bool xol_elf64_swap_symbol_in(xol *, const void *, const void *, elf_internal_sym *);
/* The last two arguments are the destinations for the symbol and for its extended-index word,
   which are both untyped and easy to confuse. */
XOL_API void xol_elf64_swap_symbol_out(xol *, const elf_internal_sym *, void *, void *);
XOL_API void xol_elf64_swap_reloc_in(xol *, const unsigned char *, elf_internal_rela *);
XOL_API void xol_elf64_swap_reloc_out(xol *, const elf_internal_rela *, unsigned char *);
XOL_API void xol_elf64_swap_reloca_in(xol *, const unsigned char *, elf_internal_rela *);
XOL_API void xol_elf64_swap_reloca_out(xol *, const elf_internal_rela *, unsigned char *);
XOL_API void xol_elf64_swap_dyn_in(xol *, const void *, elf_internal_dyn *);
XOL_API void xol_elf64_swap_dyn_out(xol *, const elf_internal_dyn *, void *);
XOL_API void xol_elf64_swap_phdr_in(xol *, const void *, elf_internal_phdr *);
XOL_API void xol_elf64_swap_phdr_out(xol *, const elf_internal_phdr *, void *);
XOL_API bool xol_elf32_swap_symbol_in(xol *, const void *, const void *, elf_internal_sym *);
XOL_API void xol_elf32_swap_symbol_out(xol *, const elf_internal_sym *, void *, void *);
XOL_API void xol_elf32_swap_reloc_in(xol *, const unsigned char *, elf_internal_rela *);
XOL_API void xol_elf32_swap_reloc_out(xol *, const elf_internal_rela *, unsigned char *);
XOL_API void xol_elf32_swap_reloca_in(xol *, const unsigned char *, elf_internal_rela *);
XOL_API void xol_elf32_swap_reloca_out(xol *, const elf_internal_rela *, unsigned char *);
XOL_API void xol_elf32_swap_dyn_in(xol *, const void *, elf_internal_dyn *);
XOL_API void xol_elf32_swap_dyn_out(xol *, const elf_internal_dyn *, void *);
XOL_API void xol_elf32_swap_phdr_in(xol *, const void *, elf_internal_phdr *);
XOL_API void xol_elf32_swap_phdr_out(xol *, const elf_internal_phdr *, void *);

/* The 64-bit format puts the symbol in the upper 32 bits and the type in the lower 32: symbol 5
   with type 2 is 0x500000002. */
XOL_API uint64_t elf64_r_info(uint64_t sym, uint64_t type);
XOL_API uint64_t elf64_r_sym(uint64_t info);
/* The 32-bit format leaves 24 bits for the symbol and 8 for the type: symbol 5 with type 2 is
   0x502. A symbol index above 0xffffff or a type above 0xff does not fit in the file field. */
XOL_API uint64_t elf32_r_info(uint64_t sym, uint64_t type);
/* Inverse of the packing above for the symbol part. Given a 64-bit r_info it would return part of
   the type mixed in with the symbol, so choose by the class of the file. */
XOL_API uint64_t elf32_r_sym(uint64_t info);

/* Constructors. */
XOL_API bool xol_elf_allocate_object(xol *, size_t, elf_target_id);
/* Takes no size or identity, unlike xol_elf_allocate_object, which a back end with a larger
   per-file record needs in order to get room for its extra fields. */
XOL_API bool xol_elf_make_object(xol *);
XOL_API bool xol_elf_mkcorefile(xol *);
XOL_API bool _xol_elf_close_and_cleanup(xol *);
XOL_API bool _xol_elf_new_section_hook(xol *, xol_section *);
XOL_API xol_symbol *_xol_elf_make_empty_symbol(xol *);

/* Recognition and reading. */
XOL_API const xol_target *xol_elf64_object_p(xol *);
XOL_API const xol_target *xol_elf32_object_p(xol *);
XOL_API const xol_target *xol_elf64_core_file_p(xol *);
XOL_API const xol_target *xol_elf32_core_file_p(xol *);
XOL_API const char *xol_elf64_core_file_failing_command(xol *);
XOL_API int xol_elf64_core_file_failing_signal(xol *);
XOL_API int xol_elf64_core_file_pid(xol *);
XOL_API bool xol_elf64_core_file_matches_executable_p(xol *, xol *);
XOL_API const char *xol_elf32_core_file_failing_command(xol *);
XOL_API int xol_elf32_core_file_failing_signal(xol *);
XOL_API int xol_elf32_core_file_pid(xol *);
XOL_API bool xol_elf32_core_file_matches_executable_p(xol *, xol *);
XOL_API char *xol_elf_string_from_elf_section(xol *, unsigned int, unsigned int);
XOL_API bool _xol_elf_setup_sections(xol *);
XOL_API bool _xol_elf_set_arch_mach(xol *, xol_architecture, uint64_t);

/* Sections from section headers. */
XOL_API bool xol_section_from_shdr(xol *, unsigned int);
XOL_API bool _xol_elf_make_section_from_shdr(xol *, elf_internal_shdr *, const char *, int);
XOL_API const elf_special_section *_xol_elf_get_special_section(const char *,
                                                                const elf_special_section *, bool);
XOL_API const elf_special_section *_xol_elf_get_sec_type_attr(xol *, xol_section *);
XOL_API int xol_elf_get_default_section_type(uint32_t);
XOL_API xol_section *xol_section_from_elf_index(xol *, unsigned int);
XOL_API bool xol_elf_is_group_section(xol *, const xol_section *);

/* Program headers, notes and core pseudo-sections. */
XOL_API bool xol_section_from_phdr(xol *, elf_internal_phdr *, int);
XOL_API bool _xol_elf_make_section_from_phdr(xol *, elf_internal_phdr *, int, const char *);
XOL_API bool elf_note_buffer_parse(xol *, char *, size_t, uint64_t);
XOL_API bool _xol_elfcore_make_pseudosection(xol *, const char *, size_t, uint64_t);
/* Takes a length because text fields in core notes have a fixed width and may fill it with no
   terminating null, where a plain strdup would read on into the next field. */
XOL_API char *_xol_elfcore_strndup(xol *, const char *, size_t);
XOL_API bool elfcore_alias_section(xol *, const char *, xol_section *);
XOL_API bool elfcore_lwp_section(xol *, size_t, uint64_t, long, const char *);
/* Call this before xol_get_elf_phdrs to size the buffer, as that function gets an untyped pointer
   and no length and so cannot check the room itself. */
XOL_API long xol_get_elf_phdr_upper_bound(xol *);
XOL_API int xol_get_elf_phdrs(xol *, void *);

/* Core-file note writers.  Each appends one note to the caller's heap
   buffer BUF of *BUFSIZ bytes, growing it with realloc, and returns its new
   address; null when it could not be grown (or the note's sizes would not
   fit), with BUF and *BUFSIZ as they were. */
typedef struct elf_linux_prpsinfo {
  char pr_state;
  char pr_sname;
  char pr_zomb;
  char pr_nice;
  /* The fields have the widest form in use. The 32-bit and 64-bit writers below convert them to
     their own external layouts, so this struct must not be written to a note as it stands. */
  uint64_t pr_flag;
  uint32_t pr_uid;
  uint32_t pr_gid;
  int32_t pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16];
  /* The Linux note has 80 bytes for the arguments. The extra byte here leaves room for a
     terminating null when all 80 are used. */
  char pr_psargs[81];
} elf_linux_prpsinfo;

/* Keep the result in a second variable: assigning it straight to the buffer pointer loses the old
   buffer when null comes back. A note named CORE with 20 descriptor bytes adds 12 for the header,
   8 for the padded name and 20, so 40 bytes in total. */
XOL_API char *elfcore_write_note(xol *, char *, int *, const char *, int, const void *, int);
XOL_API char *elfcore_write_prpsinfo(xol *, char *, int *, const char *, const char *);
XOL_API char *elfcore_write_linux_prpsinfo32(xol *, char *, int *, const elf_linux_prpsinfo *);
XOL_API char *elfcore_write_linux_prpsinfo64(xol *, char *, int *, const elf_linux_prpsinfo *);
XOL_API char *elfcore_write_prstatus(xol *, char *, int *, long, int, const void *);
XOL_API char *elfcore_write_prfpreg(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_prxfpreg(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_xstatereg(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_ppc_vmx(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_ppc_vsx(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_timer(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_todcmp(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_todpreg(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_ctrs(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_prefix(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_last_break(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_system_call(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_tdb(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_vxrs_low(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_s390_vxrs_high(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_arm_vfp(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_aarch_tls(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_aarch_hw_break(xol *, char *, int *, const void *, int);
XOL_API char *elfcore_write_aarch_hw_watch(xol *, char *, int *, const void *, int);
/* Selects the note by a string instead of by function name, which lets a caller treat register
   sets uniformly. The growth and failure rules for the buffer are the same. */
XOL_API char *elfcore_write_register_note(xol *, char *, int *, const char *, const void *, int);

/* An ELF image rebuilt from another process's memory.  READ_MEMORY copies
   LEN bytes at an address of that process and returns 0, or an error
   number.  The result is a read-only descriptor in memory ("<in-memory>")
   of TEMPL's target; *LOADBASE, when asked, gets the image's load bias. */
XOL_API xol *xol_elf_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_vma *loadbase,
                                            int (*read_memory)(xol_vma, unsigned char *, size_t));
XOL_API xol *_xol_elf64_xol_from_remote_memory(xol *, xol_vma, xol_vma *,
                                               int (*)(xol_vma, unsigned char *, size_t));
XOL_API xol *_xol_elf32_xol_from_remote_memory(xol *, xol_vma, xol_vma *,
                                               int (*)(xol_vma, unsigned char *, size_t));

/* String-table builder. */
XOL_API elf_strtab *_xol_elf_strtab_init(void);
XOL_API void _xol_elf_strtab_free(elf_strtab *);
/* Returns a handle for the string and not its offset in the table. Use it with the reference-count
   calls below, and do not store it as an sh_name or st_name. */
XOL_API size_t _xol_elf_strtab_add(elf_strtab *, const char *, bool);
XOL_API void _xol_elf_strtab_addref(elf_strtab *, size_t);
XOL_API void _xol_elf_strtab_delref(elf_strtab *, size_t);
XOL_API unsigned int _xol_elf_strtab_refcount(elf_strtab *, size_t);
XOL_API void _xol_elf_strtab_clear_all_refs(elf_strtab *);
XOL_API void _xol_elf_strtab_restore_size(elf_strtab *, size_t);
XOL_API uint64_t _xol_elf_strtab_size(elf_strtab *);
/* Turns a handle into the offset that goes into the file. Call it after finalizing, because
   strings may still be dropped or share storage before that: bar can be the tail of foobar. */
XOL_API uint64_t _xol_elf_strtab_offset(elf_strtab *, size_t);
XOL_API bool _xol_elf_strtab_emit(xol *, elf_strtab *);
XOL_API void _xol_elf_strtab_finalize(elf_strtab *);

/* Object attributes. */
XOL_API uint64_t xol_elf_obj_attr_size(xol *);
/* The buffer must have the size that xol_elf_obj_attr_size reported. An attribute added between
   the two calls makes that size stale. */
XOL_API void xol_elf_set_obj_attr_contents(xol *, unsigned char *, uint64_t);
XOL_API int xol_elf_get_obj_attr_int(xol *, int, unsigned int);
/* The integer after the file is the vendor, ELF_OBJ_ATTR_PROC or ELF_OBJ_ATTR_GNU, followed by the
   tag and the value. Tag and value have the same type, so the compiler will not notice a swap. */
XOL_API void xol_elf_add_obj_attr_int(xol *, int, unsigned int, unsigned int);
XOL_API void xol_elf_add_obj_attr_string(xol *, int, unsigned int, const char *);
XOL_API void xol_elf_add_obj_attr_int_string(xol *, int, unsigned int, unsigned int, const char *);
XOL_API char *_xol_elf_attr_strdup(xol *, const char *);
XOL_API int _xol_elf_obj_attrs_arg_type(xol *, int, unsigned int);
XOL_API void _xol_elf_copy_obj_attributes(xol *, xol *);
XOL_API void _xol_elf_parse_attributes(xol *, elf_internal_shdr *);
XOL_API bool _xol_elf_merge_object_attributes(xol *, xol *);
XOL_API bool _xol_elf_merge_unknown_attribute_low(xol *, xol *, int);
XOL_API bool _xol_elf_merge_unknown_attribute_list(xol *, xol *);

/* ---------------------------------------------------------------------
   Symbol versions (".gnu.version_d", ".gnu.version_r", ".gnu.version").
   The link fields (owner, names, next pointers) are filled by the reader;
   the swaps copy only the fields of the external records.
   --------------------------------------------------------------------- */

#define ELF_VERSYM_HIDDEN 0x8000u
/* An entry 0x8003 gives version 3 under this mask and has the hidden bit set. Mask before
   comparing with vd_ndx, or a hidden version will not be found. */
#define ELF_VERSYM_VERSION 0x7fffu

typedef struct elf_internal_verdaux {
  uint64_t vda_name;
  /* Byte offset from the start of this record to the next one, with 0 at the end of the chain. It
     comes from the file, so check it against the section size before following it. */
  uint64_t vda_next;
  const char *vda_nodename;
  struct elf_internal_verdaux *vda_nextptr;
} elf_internal_verdaux;

struct elf_internal_verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  /* The number that .gnu.version entries use for this version. It is not the position in the
     section, so a lookup has to compare it or place records by it. */
  uint16_t vd_ndx;
  /* Number of auxiliary records. The first one names the version itself, and the others name the
     versions it inherits from. */
  uint16_t vd_cnt;
  /* The gABI hash of the version name, which has to be recomputed if the name changes. For ab it
     goes 0x61, then 0x61 * 16 + 0x62 = 0x672. */
  uint64_t vd_hash;
  /* Offset from the start of this definition to its first auxiliary record, while vd_next leads
     from the same start to the next definition. */
  uint64_t vd_aux;
  uint64_t vd_next;
  xol *vd_owner;
  const char *vd_nodename;
  struct elf_internal_verdef *vd_nextdef;
  elf_internal_verdaux *vd_auxptr;
  uint32_t vd_exp;
};

typedef struct elf_internal_vernaux {
  uint64_t vna_hash;
  uint16_t vna_flags;
  /* The version index that .gnu.version entries use for this needed version. Definitions and needs
     share one numbering in a file, so a new index must be free in both. */
  uint16_t vna_other;
  uint64_t vna_name;
  uint64_t vna_next;
  const char *vna_nodename;
  struct elf_internal_vernaux *vna_nextptr;
} elf_internal_vernaux;

struct elf_internal_verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  /* String-table offset of the library's name; vn_filename holds the resolved text. The versions
     wanted from that library hang on vn_auxptr. */
  uint64_t vn_file;
  uint64_t vn_aux;
  uint64_t vn_next;
  xol *vn_owner;
  const char *vn_filename;
  elf_internal_vernaux *vn_auxptr;
  struct elf_internal_verneed *vn_nextref;
};

typedef struct elf_internal_versym {
  /* One entry per dynamic symbol and in the same order, so this table must be reordered together
     with the dynamic symbol table. */
  uint16_t vs_vers;
} elf_internal_versym;

/* Sizes of the external version records. */
#define ELF_SIZEOF_VERDEF 20u
/* The same for both classes, as the fields are 2 and 4 bytes wide in either. That is why the
   version swaps below have no 32-bit and 64-bit variants. Step through a section by these sizes or
   its offsets, not by sizeof of the host records. */
#define ELF_SIZEOF_VERDAUX 8u
#define ELF_SIZEOF_VERNEED 16u
#define ELF_SIZEOF_VERNAUX 16u
#define ELF_SIZEOF_VERSYM 2u

/* Symbol versions and ELF hashes. */
XOL_API void _xol_elf_swap_verdef_in(xol *, const void *, elf_internal_verdef *);
XOL_API void _xol_elf_swap_verdef_out(xol *, const elf_internal_verdef *, void *);
XOL_API void _xol_elf_swap_verdaux_in(xol *, const void *, elf_internal_verdaux *);
XOL_API void _xol_elf_swap_verdaux_out(xol *, const elf_internal_verdaux *, void *);
XOL_API void _xol_elf_swap_verneed_in(xol *, const void *, elf_internal_verneed *);
XOL_API void _xol_elf_swap_verneed_out(xol *, const elf_internal_verneed *, void *);
XOL_API void _xol_elf_swap_vernaux_in(xol *, const void *, elf_internal_vernaux *);
XOL_API void _xol_elf_swap_vernaux_out(xol *, const elf_internal_vernaux *, void *);
XOL_API void _xol_elf_swap_versym_in(xol *, const void *, elf_internal_versym *);
XOL_API void _xol_elf_swap_versym_out(xol *, const elf_internal_versym *, void *);
XOL_API bool _xol_elf_slurp_version_tables(xol *, bool);
XOL_API uint32_t xol_elf_hash(const char *);
XOL_API uint32_t xol_elf_qor_hash(const char *);

/* Symbol tables. */
typedef struct elf_sym_cache {
  xol *owner;
  /* Runs parallel to syms and tells which symbol a slot holds. The numbers mean something for the
     file in owner alone, so a change of file makes the cached entries invalid. */
  int64_t indx[32];
  /* Stored by value inside the cache. A pointer from xol_sym_from_r_symndx can refer to a slot
     here, so copy the symbol if it is needed after a further lookup. */
  elf_internal_sym syms[32];
} elf_sym_cache;

XOL_API long xol_elf64_slurp_symbol_table(xol *, xol_symbol **, bool);
XOL_API long xol_elf32_slurp_symbol_table(xol *, xol_symbol **, bool);
XOL_API int64_t _xol_elf_get_symtab_upper_bound(xol *);
XOL_API int64_t _xol_elf_get_dynamic_symtab_upper_bound(xol *);
/* Fills a pointer array supplied by the caller and is given no length, so size the array with the
   matching upper-bound call first. The dynamic table has its own pair, and the sizes are not
   interchangeable. */
XOL_API int64_t _xol_elf_canonicalize_symtab(xol *, xol_symbol **);
XOL_API int64_t _xol_elf_canonicalize_dynamic_symtab(xol *, xol_symbol **);
XOL_API elf_internal_sym *xol_elf_get_elf_syms(xol *, elf_internal_shdr *, size_t, size_t,
                                               elf_internal_sym *, void *, void *);
XOL_API const char *xol_elf_sym_name(xol *, elf_internal_shdr *, elf_internal_sym *, xol_section *);
XOL_API elf_internal_sym *xol_sym_from_r_symndx(elf_sym_cache *, xol *, unsigned long);
XOL_API void _xol_elf_get_symbol_info(xol *, xol_symbol *, xol_symbol_summary *);
XOL_API bool _xol_elf_is_local_label_name(xol *, const char *);
XOL_API bool _xol_elf_is_function_type(unsigned int);
XOL_API xol_vma _xol_elf_maybe_function_sym(const xol_symbol *, xol_section *, xol_vma *);

/* Relocations (reading). */
XOL_API bool xol_elf64_slurp_reloc_table(xol *, xol_section *, xol_symbol **, bool);
XOL_API bool xol_elf32_slurp_reloc_table(xol *, xol_section *, xol_symbol **, bool);
XOL_API int64_t _xol_elf_get_reloc_upper_bound(xol *, xol_section *);
/* Follows the same two-step use as the symbol tables: get the bound for this section, allocate,
   then fill. The symbol array must be the one that the relocations refer to, as they point into
   it. */
XOL_API int64_t _xol_elf_canonicalize_reloc(xol *, xol_section *, xol_reloc **, xol_symbol **);
XOL_API int64_t _xol_elf_get_dynamic_reloc_upper_bound(xol *);
XOL_API int64_t _xol_elf_canonicalize_dynamic_reloc(xol *, xol_reloc **, xol_symbol **);
XOL_API elf_internal_shdr *_xol_elf_single_rel_hdr(xol_section *);
XOL_API xol_reloc_status xol_elf_generic_reloc(xol *, xol_reloc *, xol_symbol *, void *,
                                               xol_section *, xol *, char **);
XOL_API xol_reloc_status _xol_elf_rel_vtable_reloc_fn(xol *, xol_reloc *, xol_symbol *, void *,
                                                      xol_section *, xol *, char **);
XOL_API bool _xol_elf_no_info_to_howto(xol *, xol_reloc *, elf_internal_rela *);
XOL_API int _xol_elf_reloc_type_class(const elf_internal_rela *);

/* Writing: section headers, numbering and groups. */
XOL_API void elf_fake_sections(xol *, xol_section *, void *);
XOL_API uint32_t _xol_elf_section_from_xol_section(xol *, xol_section *);
/* Returns nothing, so a failure can be passed on through the untyped last argument alone. The
   caller has to look there afterwards. */
XOL_API void xol_elf_set_group_contents(xol *, xol_section *, void *);

/* Writing: the symbol table. */
XOL_API int _xol_elf_symbol_from_xol_symbol(xol *, xol_symbol **);
XOL_API bool elf_sym_is_global(xol *, xol_symbol *);
XOL_API bool elf_ignore_section_sym(xol *, xol_symbol *);
XOL_API xol_strtab *_xol_elf_stringtab_init(void);

/* Writing: relocations. */
XOL_API void xol_elf64_write_relocs(xol *, xol_section *, void *);
XOL_API void xol_elf32_write_relocs(xol *, xol_section *, void *);
XOL_API bool _xol_elf_validate_reloc(xol *, xol_reloc *);
XOL_API bool _xol_elf_init_reloc_shdr(xol *, elf_reloc_data *, xol_section *, bool);
/* Gets the section and the relocation by address, so both can be adjusted when the symbol's data
   has moved, as in a merged section. Read them again after the call. */
XOL_API xol_vma _xol_elf_rela_local_sym(xol *, elf_internal_sym *, xol_section **,
                                        elf_internal_rela *);
/* The REL counterpart receives the addend as a number, because it has been read from the section
   contents and there is no record field to update. */
XOL_API xol_vma _xol_elf_rel_local_sym(xol *, elf_internal_sym *, xol_section **, xol_vma);
XOL_API xol_vma _xol_elf_section_offset(xol *, xol_link_info *, xol_section *, xol_vma);

/* Writing: segment maps. */
XOL_API bool _xol_elf_map_sections_to_segments(xol *, xol_link_info *);
XOL_API uint64_t elf_program_header_size(xol *, xol_link_info *);
/* Has the shape qsort wants, whose arguments are addresses of array elements. When sorting an
   array of section pointers they are pointers to pointers. */
XOL_API int elf_section_lma_order(const void *, const void *);
XOL_API elf_segment_map *elf_make_load_mapping(xol *, xol_section **, unsigned int, unsigned int,
                                               bool);
XOL_API elf_segment_map *_xol_elf_make_dynamic_segment(xol *, xol_section *);
XOL_API elf_internal_phdr *_xol_elf_find_segment_containing_section(xol *, xol_section *);
/* Native Client: the headers in the first read-only data segment. */
XOL_API bool nacl_modify_segment_map(xol *, xol_link_info *);
/* Both functions fit the back-end slots modify_segment_map and modify_program_headers. The first
   changes the segment list and the second the headers made from it, so a change to the one usually
   has to be matched in the other. */
XOL_API bool nacl_modify_program_headers(xol *, xol_link_info *);

/* Writing: layout and output. */
XOL_API bool _xol_elf_compute_section_file_positions(xol *, xol_link_info *);
XOL_API bool _xol_elf_write_object_contents(xol *);
XOL_API bool _xol_elf_write_corefile_contents(xol *);
/* The signed argument is an offset within the section and the last one a byte count. The section's
   own file position is added to the offset, so the layout has to be fixed by the time bytes are
   written. */
XOL_API bool _xol_elf_set_section_contents(xol *, xol_section *, const void *, int64_t, uint64_t);
XOL_API int _xol_elf_sizeof_headers(xol *, xol_link_info *);
/* Takes the current file position and returns the next free one, which the caller must carry on to
   the following section. With alignment 16, position 0x105 is raised to 0x110, and a section of
   0x20 bytes then ends at 0x130. */
XOL_API uint64_t _xol_elf_assign_file_position_for_section(elf_internal_shdr *, uint64_t, bool);
XOL_API void _xol_elf_assign_file_positions_for_relocs(xol *);
XOL_API bool xol_elf64_write_shdrs_and_ehdr(xol *);
XOL_API bool xol_elf32_write_shdrs_and_ehdr(xol *);
XOL_API int xol_elf64_write_out_phdrs(xol *, const elf_internal_phdr *, unsigned int);
XOL_API int xol_elf32_write_out_phdrs(xol *, const elf_internal_phdr *, unsigned int);
/* Hands the file's data to the callback as pieces with a length and passes the last argument
   through. The digest depends on the order of the pieces, so changing that order changes build ids
   for the same output. */
XOL_API bool xol_elf64_checksum_contents(xol *, void (*)(const void *, size_t, void *), void *);
XOL_API bool xol_elf32_checksum_contents(xol *, void (*)(const void *, size_t, void *), void *);
XOL_API void _xol_elf_set_osabi(xol *, xol_link_info *);

/* Private data: copying and printing. */
XOL_API bool _xol_elf_copy_private_xol_data(xol *, xol *);
XOL_API bool _xol_elf_init_private_section_data(xol *, xol_section *, xol *, xol_section *,
                                                xol_link_info *);
XOL_API bool _xol_elf_copy_private_section_data(xol *, xol_section *, xol *, xol_section *);
XOL_API bool _xol_elf_copy_private_symbol_data(xol *, xol_symbol *, xol *, xol_symbol *);
XOL_API bool _xol_elf_copy_private_header_data(xol *, xol *);
XOL_API bool _xol_elf_fixup_group_sections(xol *, xol_section *);
XOL_API bool _xol_elf_print_private_xol_data(xol *, FILE *);
XOL_API void xol_elf_print_symbol(xol *, FILE *, xol_symbol *, xol_print_symbol_kind);
XOL_API const char *elf_segment_type_name(uint64_t);

/* The generic ELF targets' relocation mapping and link wrappers. */
XOL_API bool xol_elf64_generic_info_to_howto(xol *, xol_reloc *, elf_internal_rela *);
XOL_API bool xol_elf64_generic_info_to_howto_rel(xol *, xol_reloc *, elf_internal_rela *);
XOL_API bool xol_elf32_generic_info_to_howto(xol *, xol_reloc *, elf_internal_rela *);
XOL_API bool xol_elf32_generic_info_to_howto_rel(xol *, xol_reloc *, elf_internal_rela *);
XOL_API bool xol_elf64_generic_link_add_symbols(xol *, xol_link_info *);
XOL_API bool xol_elf32_generic_link_add_symbols(xol *, xol_link_info *);

/* Source lines and synthetic PLT symbols. */
bool _xol_elf_find_nearest_line(xol *, xol_section *, xol_symbol **, xol_vma, const char **,
                                const char **, unsigned int *);
/* The functions in this group are declared without XOL_API, unlike the ones above. The
   discriminator variants add one more output, which tells apart blocks that share a source line. */
bool _xol_elf_find_nearest_line_discriminator(xol *, xol_section *, xol_symbol **, xol_vma,
                                              const char **, const char **, unsigned int *,
                                              unsigned int *);
bool _xol_elf_find_line(xol *, xol_symbol **, xol_symbol *, const char **, unsigned int *);
bool _xol_elf_find_line_discriminator(xol *, xol_symbol **, xol_symbol *, const char **,
                                      unsigned int *, unsigned int *);
/* Takes no address, so it can only continue from the preceding nearest-line lookup on the same
   file. Call it after that one, and without another lookup in between. */
bool _xol_elf_find_inliner_info(xol *, const char **, const char **, unsigned int *);
void *_xol_elf_get_lineno(xol *, xol_symbol *);
void _xol_elf_free_line_info(xol *);
/* The two count and array pairs are the normal and the dynamic symbols. The last argument has the
   same type as those arrays but is an output for the new symbols, so a swapped argument compiles
   without a warning. */
int64_t _xol_elf_get_synthetic_symtab(xol *, int64_t, xol_symbol **, int64_t, xol_symbol **,
                                      xol_symbol **);

/* The include that follows has to stay below the records, since the linker header is then read
   with their definitions in place. Moved up among the other includes, it would be read before
   these types exist. */
XOL_END_DECLS

#include <xol/elf-link.h>

#endif
