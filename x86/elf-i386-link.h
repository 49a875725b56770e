// The i386 family's link pieces: the TLS access kinds of a GOT entry and
// their merge, the TLS transition decision, the check that the code around
// a TLS relocation is one of the i386 ABI's fixed sequences, and the bytes
// each transition writes over it (pure functions over a section's bytes),
// and the hooks the i386 back-end records point to.
#ifndef XOL_X86_ELF_I386_LINK_H
#define XOL_X86_ELF_I386_LINK_H

#include <cstdint>
#include <span>

#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/htab.h>
#include <xol/link.h>
#include <xol/objalloc.h>

#include "elf/elf-constants.h"
#include "x86/elf-x86.h"
#include "x86/elf-x86-relocs.h"

// An i386 link hash entry: the dynamic relocations the symbol may need per
// input section, its GOT kind (the I386_TLS_* values) and the offset of its
// TLS descriptor in .got.plt before the jump slots are put in front of it
// (-1: none).
struct elf_i386_link_hash_entry {
  elf_link_hash_entry elf;
  elf_dyn_relocs *dyn_relocs;
  uint8_t tls_type;
  int64_t tlsdesc_got;
};

// The i386 link hash table: the ELF table and the state of the
// dynamic-linking back end.
struct elf_i386_link_hash_table {
  elf_link_hash_table elf;
  xol_section *sdynbss, *srelbss;
  xol_section *plt_eh_frame;
  // Uses of the local-dynamic module word while scanning, then its GOT
  // offset (-1: none; the low bit marks it written).
  int64_t tls_ldm_got;
  // Bytes of .got.plt the jump slots take, 4 per PLT record.
  uint64_t sgotplt_jump_table_size;
  elf_sym_cache sym_cache;
  elf_link_hash_entry *tls_module_base;
  htab *loc_hash_table;
  objalloc *loc_hash_memory;
  xol_section *srelplt2;  // VxWorks: .rel.plt.unloaded
  uint64_t next_tls_desc_index;
  uint64_t next_jump_slot_index;
  uint64_t next_irelative_index;
  xol_section *sdynsharablebss, *srelsharablebss;
};

namespace xol_x86 {

// How the GOT entry of an i386 symbol is used.  Bit 4 marks every
// initial-exec form; 7 holds both the positive and the negative word.
enum : uint8_t {
  I386_TLS_UNKNOWN = 0,
  I386_TLS_NORMAL = 1,
  I386_TLS_GD = 2,
  I386_TLS_IE = 4,
  I386_TLS_IE_POS = 5,
  I386_TLS_IE_NEG = 6,
  I386_TLS_IE_BOTH = 7,
  I386_TLS_GDESC = 8,
  I386_TLS_GD_BOTH = 10,
};

inline bool i386_tls_ie_p(unsigned t) { return (t & I386_TLS_IE) != 0; }
inline bool i386_tls_gdesc_p(unsigned t) { return (t & I386_TLS_GDESC) != 0; }
inline bool i386_tls_gd_p(unsigned t) { return t == I386_TLS_GD || t == I386_TLS_GD_BOTH; }

// The kind of a GOT entry used as OLD before and as NEW now, in *OUT;
// false when the two uses cannot share an entry (a normal and a
// thread-local access).
bool i386_tls_merge(unsigned old_type, unsigned new_type, unsigned *out);

struct I386TlsDecision {
  unsigned to;
  bool check;
};

// The target type of a relocation of type FROM against entry H (null for a
// local symbol) with GOT kind TLS_TYPE, in an executable link or not, with
// the section contents at hand (the relocation pass) or not (the scans).
I386TlsDecision i386_tls_decide(unsigned from, bool executable, const elf_link_hash_entry *h,
                                unsigned tls_type, bool with_contents);

// Whether the bytes around R_OFFSET in CODE are an accepted sequence of
// relocation type FROM.  CALL_TYPE is the type of the section's next
// relocation when it is against `___tls_get_addr', else 0; the general
// and local dynamic forms need a PLT32 or PC32 call there.
bool i386_tls_sequence_ok(std::span<const uint8_t> code, uint64_t r_offset, unsigned from,
                          unsigned call_type);

// Rewrites the sequence of FROM at R_OFFSET into the one of TO
// (R_386_TLS_LE_32, R_386_TLS_IE_32 or R_386_TLS_GOTIE).  TPOFF is the
// thread-pointer offset (the distance of the symbol below the thread
// pointer), GOT_OFF the GOT word's offset from .got.plt, TLS_TYPE the
// entry's GOT kind.  The sequence is checked first; false, CODE
// untouched, when it does not match.  *SKIP_NEXT is set when the call of
// `___tls_get_addr' was replaced.
bool i386_tls_rewrite(std::span<uint8_t> code, uint64_t r_offset, unsigned from, unsigned to,
                      unsigned tls_type, unsigned call_type, uint32_t tpoff, uint32_t got_off,
                      bool *skip_next);

// The distance of ADDRESS below the thread pointer of the output's static
// TLS block (0 without a TLS segment).
uint64_t i386_tpoff(xol_link_info *info, uint64_t address);

// Moves the addend stored in the field at R_OFFSET of CONTENTS (SIZE
// bytes), a HOWTO-sized reference to local section symbol SYM of SYM_SEC,
// to the referenced bytes' place in the output: by the section's output
// offset in a relocatable link, through the merge map otherwise.  The
// stored value is sign-extended, and a pc-relative field's own size is
// added while it is moved.  False when the field does not lie in CONTENTS.
bool i386_adjust_inplace_addend(xol *output, const xol_reloc_howto *howto, unsigned char *contents,
                                uint64_t size, uint64_t r_offset, elf_internal_sym *sym,
                                xol_section *sym_sec, bool relocatable);

// The table of a link when it is an i386 one, else null.
elf_i386_link_hash_table *i386_table(const xol_link_info *info);

inline elf_i386_link_hash_entry *i386_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<elf_i386_link_hash_entry *>(h);
}

// The i386 constants of an output (its back-end record's).
const elf_i386_arch_data *i386_arch(const xol *output);

// The entry of the local STT_GNU_IFUNC symbol REL refers to in ABFD
// (symbol index r_info >> 8), made when CREATE.
elf_i386_link_hash_entry *i386_get_local_sym_hash(elf_i386_link_hash_table *table, xol *abfd,
                                                  const elf_internal_rela *rel, bool create);

// The type of the relocation after REL when it is a call of
// `___tls_get_addr' (a global symbol whose name starts with it), else 0.
unsigned i386_tls_get_addr_call_type(const elf_internal_shdr *symtab_hdr,
                                     elf_link_hash_entry **sym_hashes, const elf_internal_rela *rel,
                                     const elf_internal_rela *relend);

// The full transition of a relocation for the scans (CONTENTS null: the
// section's cached contents are taken or read) and the relocation pass:
// stores the target type in *R_TYPE; false, with the transition message and
// bad value, when the code is not an accepted sequence.
bool i386_tls_transition(xol *abfd, xol_link_info *info, xol_section *sec, const uint8_t *contents,
                         const elf_internal_shdr *symtab_hdr, elf_link_hash_entry **sym_hashes,
                         unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                         const elf_internal_rela *relend, elf_link_hash_entry *h,
                         uint64_t r_symndx);

// Whether H is an absolute symbol that binds locally: its GOT word holds
// its value wherever the output is loaded, without a relative relocation.
inline bool i386_absolute_local(const elf_link_hash_entry *h, xol_link_info *info) {
  return h->def_regular && h->root.section == xol_abs_section_ptr &&
         (h->root.type == xol_link_hash_type_defined ||
          h->root.type == xol_link_hash_type_defweak) &&
         _xol_elf_symbol_refs_local_p(const_cast<elf_link_hash_entry *>(h), info, false);
}

// The dynamic-TLS base: the address of the output's TLS segment, 0 without.
uint64_t i386_dtpoff_base(xol_link_info *info);

// VxWorks PLT relocations (".rel.plt.unloaded", two R_386_32 records per
// PLT entry and two for the first entry): the section's size for
// PLT_ENTRIES entries after the first.
uint64_t i386_vxworks_unloaded_size(uint64_t plt_entries);

// Whether SEC goes to the VxWorks thread-variable section ".tls_vars",
// whose relocations in a shared object get no dynamic relocations.
bool i386_vxworks_tls_vars(const xol_section *sec);

// The two records of PLT entry ENTRY (1 for the first after the header):
// the absolute slot address at GOT_FIELD against symbol GOT_SYM
// (`_GLOBAL_OFFSET_TABLE_'), the slot at SLOT against PLT_SYM
// (`_PROCEDURE_LINKAGE_TABLE_'), both output symbol-table indices.  False
// with a message when the records do not lie in UNLOADED.
bool i386_vxworks_unloaded_entry(xol *output, xol_section *unloaded, uint64_t entry,
                                 uint64_t got_field, uint64_t slot, uint64_t got_sym,
                                 uint64_t plt_sym);

// The first PLT entry's two records (its absolute addresses of .got.plt + 4
// at GOT1_FIELD and + 8 at GOT2_FIELD, against GOT_SYM), and the symbols of
// every later pair set to GOT_SYM and PLT_SYM.
bool i386_vxworks_unloaded_first(xol *output, xol_section *unloaded, uint64_t got1_field,
                                 uint64_t got2_field, uint64_t got_sym, uint64_t plt_sym);

}  // namespace xol_x86

extern "C" {
xol_link_hash_table *elf_i386_link_hash_table_create(xol *abfd);
void elf_i386_link_hash_table_free(xol_link_hash_table *table);
xol_hash_entry *elf_i386_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                           const char *string);
void elf_i386_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                      elf_link_hash_entry *ind);
bool elf_i386_hash_symbol(elf_link_hash_entry *h);
bool elf_i386_scan_relocs(xol *abfd, xol_link_info *info, xol_section *sec,
                          const elf_internal_rela *relocs);
bool elf_i386_gc_sweep_hook(xol *abfd, xol_link_info *info, xol_section *sec,
                            const elf_internal_rela *relocs);
xol_section *elf_i386_gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *rel,
                                   elf_link_hash_entry *h, elf_internal_sym *sym);
bool elf_i386_create_dynamic_sections(xol *dynobj, xol_link_info *info);
bool elf_i386_adjust_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h);
bool elf_i386_define_tls_module_base(xol *output, xol_link_info *info);
bool elf_i386_size_dynamic_sections(xol *output, xol_link_info *info);
bool elf_i386_finish_dynamic_symbol(xol *output, xol_link_info *info, elf_link_hash_entry *h,
                                    elf_internal_sym *sym);
bool elf_i386_finish_dynamic_sections(xol *output, xol_link_info *info);
int elf_i386_reloc_type_class(const elf_internal_rela *rela);
xol_vma elf_i386_plt_entry_address(uint64_t i, const xol_section *plt, const xol_reloc *rel);
bool elf_i386_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                              const char **namep, uint32_t *flagsp, xol_section **secp,
                              xol_vma *valp);
bool elf_i386_read_prstatus_note(xol *abfd, elf_internal_note *note);
bool elf_i386_read_psinfo_note(xol *abfd, elf_internal_note *note);
int elf_i386_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *sec,
                              unsigned char *contents, elf_internal_rela *relocs,
                              elf_internal_sym *local_syms, xol_section **local_sections);
}

#endif
