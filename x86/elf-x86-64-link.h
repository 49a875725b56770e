// The x86-64 family's link records and the pieces its link hooks share:
// the link hash table and entry, the TLS access kinds of a GOT entry, the
// TLS transition decision and the byte rewrites of the TLS code sequences
// (pure functions over a section's bytes, so that tests can drive them
// without a link), and the hooks the back-end records point to.
#ifndef XOL_X86_ELF_X86_64_LINK_H
#define XOL_X86_ELF_X86_64_LINK_H

#include <cstdint>
#include <span>

#include <xol/elf.h>
#include <xol/descriptor.h>
#include <xol/htab.h>
#include <xol/link.h>
#include <xol/objalloc.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "x86/elf-x86.h"
#include "x86/elf-x86-link-common.h"
#include "x86/elf-x86-relocs.h"

// How the GOT entry of a symbol is used.
enum : uint8_t {
  GOT_UNKNOWN = 0,
  GOT_NORMAL = 1,     // the symbol's address
  GOT_TLS_GD = 2,     // module and offset, two words
  GOT_TLS_IE = 3,     // offset from the thread pointer, one word
  GOT_TLS_GDESC = 4,  // a TLS descriptor, two words in .got.plt
  GOT_TLS_GD_BOTH = GOT_TLS_GD | GOT_TLS_GDESC
};

inline bool got_tls_gdesc_p(unsigned t) { return (t & GOT_TLS_GDESC) != 0; }
inline bool got_tls_gd_p(unsigned t) { return t == GOT_TLS_GD || t == GOT_TLS_GD_BOTH; }
inline bool got_tls_gd_any_p(unsigned t) { return got_tls_gd_p(t) || got_tls_gdesc_p(t); }

struct elf_x86_64_link_hash_entry {
  elf_link_hash_entry elf;
  elf_dyn_relocs *dyn_relocs;
  uint8_t tls_type;
  // Offset in .got.plt of the TLS descriptor, before the jump slots are
  // added in front of it; -1 for none.
  int64_t tlsdesc_got;
};

struct elf_x86_64_link_hash_table {
  elf_link_hash_table elf;
  xol_section *sdynbss, *srelbss;
  xol_section *plt_eh_frame;
  // Uses of the local-dynamic module pair while scanning, then its GOT
  // offset (-1: none; the low bit marks it written).
  int64_t tls_ld_got;
  uint64_t sgotplt_jump_table_size;
  elf_sym_cache sym_cache;
  uint64_t (*r_info)(uint64_t sym, uint64_t type);
  uint64_t (*r_sym)(uint64_t info);
  uint32_t pointer_r_type;
  const char *dynamic_interpreter;
  uint32_t dynamic_interpreter_size;
  elf_link_hash_entry *tls_module_base;
  htab *loc_hash_table;
  objalloc *loc_hash_memory;
  uint64_t tlsdesc_plt;  // 0 none, all ones needed but not placed
  uint64_t tlsdesc_got;
  uint64_t next_jump_slot_index;
  uint64_t next_irelative_index;
  xol_section *sdynsharablebss, *srelsharablebss;
};

namespace xol_x86 {
using xol_elf::ELF_STT_FUNC;
using xol_elf::ELF_STT_GNU_IFUNC;
using xol_elf::ELF_STT_TLS;

inline constexpr uint64_t kTlsdescPltNeeded = ~uint64_t{0};

// Whether the output may be loaded at any address: a shared library or a
// position-independent executable.  Such an output needs dynamic
// relocations for every absolute address it holds.
inline bool pic_output(const xol_link_info *info) { return info->shared || info->pie; }

// Whether H is an absolute symbol the output binds itself: its address
// needs no dynamic relocation wherever the output is loaded.
inline bool absolute_local(elf_link_hash_entry *h, xol_link_info *info) {
  return (h->root.type == xol_link_hash_type_defined ||
          h->root.type == xol_link_hash_type_defweak) &&
         h->root.section == xol_abs_section_ptr && _xol_elf_symbol_refs_local_p(h, info, true);
}

// The table of a link when it is an x86-64 one, else null.
elf_x86_64_link_hash_table *x86_64_table(const xol_link_info *info);

inline elf_x86_64_link_hash_entry *x86_64_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<elf_x86_64_link_hash_entry *>(h);
}

// The per-file GOT data of the local symbols: one block of 17 bytes per
// local symbol (a reference count or offset, a TLS-descriptor offset, a
// TLS kind), made on the first need; null until then.
inline int64_t *local_got_refcounts(xol *abfd) {
  return static_cast<int64_t *>(static_cast<elf_file_data *>(abfd->format_data)->local_got);
}
bool make_local_got(xol *abfd);

// The x86-64 family's PLT layout of an output (its back-end record's).
const elf_x86_64_plt_layout *plt_layout(const xol *output);

// The class of the output's records: true for ELFCLASS64.
bool output_is64(const xol *output);

// The thread-pointer offset and the dynamic-TLS base of an address.
uint64_t tpoff(xol_link_info *info, uint64_t address);
uint64_t dtpoff_base(xol_link_info *info);

// ---------------------------------------------------------------------
// TLS code sequences.

// The target type of a transition and whether the code must be checked.
struct TlsDecision {
  unsigned to;
  bool check;
};

// The decision for a relocation of type FROM against entry H (null for a
// local symbol) with TLS kind TLS_TYPE, in an executable link or not, with
// the section contents at hand (the relocation pass) or not (the scans).
TlsDecision tls_decide(unsigned from, bool executable, const elf_link_hash_entry *h,
                       unsigned tls_type, bool with_contents);

// Whether the bytes around R_OFFSET in CODE are an accepted sequence of
// relocation type FROM, in the form of a 64-bit (IS64) or x32 input.
// CALL_TYPE is the type of the next relocation of the section when it is
// against `__tls_get_addr', else 0; the general and local dynamic forms
// need it.
bool tls_sequence_ok(std::span<const uint8_t> code, uint64_t r_offset, unsigned from, bool is64,
                     unsigned call_type);

// What a rewrite writes besides its fixed bytes.
struct TlsValues {
  uint32_t tpoff;  // the thread-pointer offset of the symbol
  uint64_t got;    // the address of the symbol's GOT entry
  uint64_t place;  // the address of the byte at r_offset
};

// Rewrites the sequence of FROM at R_OFFSET into the one of TO (TPOFF32 or
// GOTTPOFF) in the form of a 64-bit (IS64) or x32 output.  Bounds and
// bytes are checked first; false, CODE untouched, when they do not match.
// *SKIP_NEXT is set when the rewrite replaced the call of `__tls_get_addr'
// (its relocation is then skipped).
bool tls_rewrite(std::span<uint8_t> code, uint64_t r_offset, unsigned from, unsigned to, bool is64,
                 unsigned call_type, const TlsValues &values, bool *skip_next);

// The full transition of a relocation for the scans (CONTENTS null: the
// section's cached contents are taken or read) and the relocation pass:
// stores the target type in *R_TYPE; false, with the transition message and
// bad value, when the code is not an accepted sequence.
bool tls_transition(xol *abfd, xol_link_info *info, xol_section *sec, const uint8_t *contents,
                    const elf_internal_shdr *symtab_hdr, elf_link_hash_entry **sym_hashes,
                    unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                    const elf_internal_rela *relend, elf_link_hash_entry *h, uint64_t r_symndx);

// The type of the relocation after REL when it is a call of
// `__tls_get_addr' (a global symbol whose name starts with it), else 0.
unsigned tls_get_addr_call_type(xol *abfd, const elf_internal_shdr *symtab_hdr,
                                elf_link_hash_entry **sym_hashes, const elf_internal_rela *rel,
                                const elf_internal_rela *relend, bool is64);

// The local-IFUNC entry of the symbol REL refers to in ABFD.
elf_x86_64_link_hash_entry *get_local_sym_hash(elf_x86_64_link_hash_table *table, xol *abfd,
                                               const elf_internal_rela *rel, bool create);

}  // namespace xol_x86

extern "C" {
xol_link_hash_table *elf_x86_64_link_hash_table_create(xol *abfd);
void elf_x86_64_link_hash_table_free(xol_link_hash_table *table);
xol_hash_entry *elf_x86_64_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                             const char *string);
void elf_x86_64_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                        elf_link_hash_entry *ind);

bool elf_x86_64_scan_relocs(xol *abfd, xol_link_info *info, xol_section *sec,
                            const elf_internal_rela *relocs);
bool elf_x86_64_gc_sweep_hook(xol *abfd, xol_link_info *info, xol_section *sec,
                              const elf_internal_rela *relocs);
xol_section *elf_x86_64_gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *rel,
                                     elf_link_hash_entry *h, elf_internal_sym *sym);

bool elf_x86_64_create_dynamic_sections(xol *dynobj, xol_link_info *info);
bool elf_x86_64_adjust_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h);
bool elf_x86_64_define_tls_module_base(xol *output, xol_link_info *info);
bool elf_x86_64_size_dynamic_sections(xol *output, xol_link_info *info);
int elf_x86_64_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *sec,
                                unsigned char *contents, elf_internal_rela *relocs,
                                elf_internal_sym *local_syms, xol_section **local_sections);
bool elf_x86_64_finish_dynamic_symbol(xol *output, xol_link_info *info, elf_link_hash_entry *h,
                                      elf_internal_sym *sym);
bool elf_x86_64_finish_dynamic_sections(xol *output, xol_link_info *info);
int elf_x86_64_reloc_type_class(const elf_internal_rela *rela);
bool elf_x86_64_merge_symbol(xol_link_info *info, elf_link_hash_entry **sym_hash,
                             elf_link_hash_entry *h, elf_internal_sym *sym, xol_section **psec,
                             xol_vma *pvalue, uint32_t *pold_alignment, bool *skip, bool *override,
                             bool *type_change_ok, bool *size_change_ok, bool *newdyn, bool *newdef,
                             bool *newdyncommon, bool *newweak, xol *abfd, xol_section **sec,
                             bool *olddyn, bool *olddef, bool *olddyncommon, bool *oldweak,
                             xol *oldfile, xol_section **oldsec);
bool elf_x86_64_hash_symbol(elf_link_hash_entry *h);
xol_vma elf_x86_64_plt_entry_address(uint64_t i, const xol_section *plt, const xol_reloc *rel);
bool elf_x86_64_read_prstatus_note(xol *abfd, elf_internal_note *note);
bool elf_x86_64_read_psinfo_note(xol *abfd, elf_internal_note *note);
char *elf_x86_64_write_core_note(xol *abfd, char *buf, int *bufsiz, int note_type, ...);
void elf_x86_64_symbol_processing(xol *abfd, xol_symbol *asym);
bool elf_x86_64_section_from_xol_section(xol *abfd, xol_section *sec, int *index);
bool elf_x86_64_common_definition(elf_internal_sym *sym);
uint32_t elf_x86_64_common_section_index(xol_section *sec);
xol_section *elf_x86_64_common_section(xol_section *sec);
bool elf_x86_64_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                                const char **namep, uint32_t *flagsp, xol_section **secp,
                                xol_vma *valp);
}

#endif
