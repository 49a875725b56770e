// The i386 family's link hash table: the ELF table with the state of the
// dynamic-linking back end, and entries that carry the dynamic relocations
// a symbol may need, its GOT kind and TLS-descriptor offset.  Local
// STT_GNU_IFUNC symbols need PLT and GOT space like globals; they get
// entries of the same type in a table of their own, keyed by (input
// identifier, symbol index), the index being r_info >> 8 in REL records.
#include <cstdlib>
#include <cstring>

#include <xol/error.h>
#include <xol/hash.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"

namespace xol_x86 {

elf_i386_link_hash_table *i386_table(const xol_link_info *info) {
  if (info == nullptr || info->hash == nullptr || info->hash->type != xol_link_hash_table_type_elf)
    return nullptr;
  // The order of the two tests matters: hash_table_id is a member of the ELF table only, so the
  // generic type must be known to be ELF before it is read. The id then shows that the allocation
  // has the larger i386 layout. Both casts rely on the base table being the first member.
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t->hash_table_id != elf_target_id_i386) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

const elf_i386_arch_data *i386_arch(const xol *output) {
  // The target id is not tested before the cast, so OUTPUT must be an ELF descriptor of this
  // family. A record without constants of its own gets the standard set.
  const void *d = xol_elf::backend(output)->arch_data;
  return d != nullptr ? static_cast<const elf_i386_arch_data *>(d) : &i386_arch_data;
}

uint64_t i386_dtpoff_base(xol_link_info *info) {
  // Only the null case is tested, not the table's type: the caller must be in an ELF link.
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  return t != nullptr && t->tls_sec != nullptr ? t->tls_sec->vma : 0;
}

}  // namespace xol_x86

extern "C" {

uint32_t elf_i386_local_ifunc_hash(const void *p);
int elf_i386_local_ifunc_eq(const void *a, const void *b);

// Both callbacks go to htab_try_create below and must agree: entries that compare equal have to
// hash alike, or a lookup would miss an existing entry.
uint32_t elf_i386_local_ifunc_hash(const void *p) {
  return xol_x86::local_ifunc_hash<elf_i386_link_hash_entry>(p);
}

int elf_i386_local_ifunc_eq(const void *a, const void *b) {
  return xol_x86::local_ifunc_eq<elf_i386_link_hash_entry>(a, b);
}

}  // extern "C"

namespace xol_x86 {

elf_i386_link_hash_entry *i386_get_local_sym_hash(elf_i386_link_hash_table *table, xol *abfd,
                                                  const elf_internal_rela *rel, bool create) {
  // An r_info of 0x52a, for example, splits into symbol index 5 and relocation type 0x2a.
  return local_ifunc_entry<elf_i386_link_hash_entry>(table, abfd, rel->r_info >> 8, create);
}

unsigned i386_tls_get_addr_call_type(const elf_internal_shdr *symtab_hdr,
                                     elf_link_hash_entry **sym_hashes, const elf_internal_rela *rel,
                                     const elf_internal_rela *relend) {
  if (rel + 1 >= relend || sym_hashes == nullptr) return 0;
  const elf_internal_rela *next = rel + 1;
  uint64_t symndx = next->r_info >> 8;
  // A zero entry size gives a count of 0, which makes the range test below refuse every index
  // instead of dividing by zero.
  uint64_t count = symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  if (symndx < symtab_hdr->sh_info || symndx >= count) return 0;
  // SYM_HASHES covers global symbols only, and those start at sh_info. With sh_info 10 and 20
  // symbols, index 12 reads slot 2, while 9 and 20 are refused above.
  elf_link_hash_entry *h = sym_hashes[symndx - symtab_hdr->sh_info];
  // Comparing 15 characters is a prefix test, so a name with a version suffix such as
  // "___tls_get_addr@VER" matches too.
  if (h == nullptr || h->root.root.string == nullptr ||
      std::strncmp(h->root.root.string, "___tls_get_addr", 15) != 0)
    return 0;
  return static_cast<unsigned>(next->r_info & 0xff);
}

namespace {

const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(i386_relocs, type);
  // A type without a howto yields an empty string, so the failure message never receives a null
  // name.
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

}  // namespace

// Asks i386_tls_decide for the target type, then checks the instruction bytes if the decision
// calls for it. *R_TYPE is written only after both steps succeed, so a failed transition leaves
// the caller's type as it was.
bool i386_tls_transition(xol *abfd, xol_link_info *info, xol_section *sec, const uint8_t *contents,
                         const elf_internal_shdr *symtab_hdr, elf_link_hash_entry **sym_hashes,
                         unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                         const elf_internal_rela *relend, elf_link_hash_entry *h,
                         uint64_t r_symndx) {
  unsigned from = *r_type;
  I386TlsDecision d = i386_tls_decide(from, info->executable, h, tls_type, contents != nullptr);
  if (d.to == from) return true;
  if (d.check) {
    const uint8_t *code = transition_code(abfd, sec, contents);
    unsigned call = i386_tls_get_addr_call_type(symtab_hdr, sym_hashes, rel, relend);
    // The null test must come first, since the span is built over sec->size bytes of CODE.
    if (code == nullptr || !i386_tls_sequence_ok(std::span<const uint8_t>(code, sec->size),
                                                 rel->r_offset, from, call)) {
      // The table is needed here only for its symbol cache, which goes to the failure report.
      elf_i386_link_hash_table *t = i386_table(info);
      return transition_failed(abfd, sec, symtab_hdr, t != nullptr ? &t->sym_cache : nullptr, h,
                               r_symndx, rel->r_offset, reloc_name(from), reloc_name(d.to));
    }
  }
  *r_type = d.to;
  return true;
}

}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

xol_hash_entry *elf_i386_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                           const char *string) {
  return x86_link_hash_newfunc<elf_i386_link_hash_entry>(entry, table, string);
}

xol_link_hash_table *elf_i386_link_hash_table_create(xol *abfd) {
  // Zeroed memory matters: members not yet set up are null if the table has to be freed halfway.
  auto *t =
      static_cast<elf_i386_link_hash_table *>(std::calloc(1, sizeof(elf_i386_link_hash_table)));
  if (t == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!_xol_elf_link_hash_table_init(&t->elf, abfd, elf_i386_link_hash_newfunc,
                                     sizeof(elf_i386_link_hash_entry), elf_target_id_i386)) {
    // The base table was not set up, so only the raw allocation is released; later failures go
    // through the full free function.
    std::free(t);
    return nullptr;
  }
  // Zero here means no uses counted yet; -1 takes on the meaning of "none" only once the field
  // holds an offset.
  t->tls_ldm_got = 0;
  // With a null delete callback, the hash table does not free its entries when it is deleted.
  t->loc_hash_table =
      htab_try_create(1024, elf_i386_local_ifunc_hash, elf_i386_local_ifunc_eq, nullptr);
  t->loc_hash_memory = objalloc_create();
  if (t->loc_hash_table == nullptr || t->loc_hash_memory == nullptr) {
    // Either of the two may be null at this point, so the free function has to cope with a
    // half-built table. The error is set after the cleanup, so nothing done there can replace it.
    elf_i386_link_hash_table_free(&t->elf.root);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return &t->elf.root;
}

void elf_i386_link_hash_table_free(xol_link_hash_table *table) {
  x86_link_hash_table_free<elf_i386_link_hash_table>(table);
}

void elf_i386_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                      elf_link_hash_entry *ind) {
  x86_link_hash_copy_indirect<elf_i386_link_hash_entry>(info, dir, ind);
}

// A symbol reached through a PLT entry of this output, not defined here and
// not compared by address, goes without a hash-table entry.
bool elf_i386_hash_symbol(elf_link_hash_entry *h) {
  // An all-ones offset means the symbol has no PLT entry; such a symbol skips this exception and
  // follows the generic ELF rule.
  if (h->plt.offset != ~uint64_t{0} && !h->def_regular && !h->pointer_equality_needed) return false;
  return _xol_elf_hash_symbol(h);
}

}  // extern "C"
