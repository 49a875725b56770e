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
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t->hash_table_id != elf_target_id_i386) return nullptr;
  return reinterpret_cast<elf_i386_link_hash_table *>(t);
}

const elf_i386_arch_data *i386_arch(const xol *output) {
  const void *d = xol_elf::backend(output)->arch_data;
  return d != nullptr ? static_cast<const elf_i386_arch_data *>(d) : &i386_arch_data;
}

uint64_t i386_dtpoff_base(xol_link_info *info) {
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  return t != nullptr && t->tls_sec != nullptr ? t->tls_sec->vma : 0;
}

}  // namespace xol_x86

extern "C" {

uint32_t elf_i386_local_ifunc_hash(const void *p);
int elf_i386_local_ifunc_eq(const void *a, const void *b);

namespace {

uint32_t local_hash(uint64_t id, uint64_t symndx) {
  uint32_t i = static_cast<uint32_t>(id);
  return (((i & 0xffu) << 24) | ((i & 0xff00u) << 8)) ^ (i >> 16) ^ static_cast<uint32_t>(symndx);
}

}  // namespace

uint32_t elf_i386_local_ifunc_hash(const void *p) {
  auto *e = static_cast<const elf_i386_link_hash_entry *>(p);
  return local_hash(static_cast<uint64_t>(e->elf.indx), e->elf.dynstr_index);
}

int elf_i386_local_ifunc_eq(const void *a, const void *b) {
  auto *x = static_cast<const elf_i386_link_hash_entry *>(a);
  auto *y = static_cast<const elf_i386_link_hash_entry *>(b);
  return x->elf.indx == y->elf.indx && x->elf.dynstr_index == y->elf.dynstr_index;
}

}  // extern "C"

namespace xol_x86 {

elf_i386_link_hash_entry *i386_get_local_sym_hash(elf_i386_link_hash_table *table, xol *abfd,
                                                  const elf_internal_rela *rel, bool create) {
  elf_i386_link_hash_entry key{};
  uint64_t symndx = rel->r_info >> 8;
  key.elf.indx = static_cast<int64_t>(abfd->id);
  key.elf.dynstr_index = symndx;
  uint32_t h = local_hash(abfd->id, symndx);
  void **slot =
      htab_find_slot_with_hash(table->loc_hash_table, &key, h, create ? HTAB_ADD : HTAB_NO_ADD);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<elf_i386_link_hash_entry *>(*slot);
  auto *e = static_cast<elf_i386_link_hash_entry *>(
      objalloc_quick_alloc(table->loc_hash_memory, sizeof(elf_i386_link_hash_entry)));
  if (e == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  std::memset(e, 0, sizeof *e);
  e->elf.indx = static_cast<int64_t>(abfd->id);
  e->elf.dynindx = -1;
  e->elf.dynstr_index = symndx;
  e->tlsdesc_got = -1;
  *slot = e;
  return e;
}

unsigned i386_tls_get_addr_call_type(const elf_internal_shdr *symtab_hdr,
                                     elf_link_hash_entry **sym_hashes, const elf_internal_rela *rel,
                                     const elf_internal_rela *relend) {
  if (rel + 1 >= relend || sym_hashes == nullptr) return 0;
  const elf_internal_rela *next = rel + 1;
  uint64_t symndx = next->r_info >> 8;
  uint64_t count = symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  if (symndx < symtab_hdr->sh_info || symndx >= count) return 0;
  elf_link_hash_entry *h = sym_hashes[symndx - symtab_hdr->sh_info];
  if (h == nullptr || h->root.root.string == nullptr ||
      std::strncmp(h->root.root.string, "___tls_get_addr", 15) != 0)
    return 0;
  return static_cast<unsigned>(next->r_info & 0xff);
}

namespace {

const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(i386_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

}  // namespace

bool i386_tls_transition(xol *abfd, xol_link_info *info, xol_section *sec, const uint8_t *contents,
                         const elf_internal_shdr *symtab_hdr, elf_link_hash_entry **sym_hashes,
                         unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                         const elf_internal_rela *relend, elf_link_hash_entry *h,
                         uint64_t r_symndx) {
  unsigned from = *r_type;
  I386TlsDecision d = i386_tls_decide(from, info->executable, h, tls_type, contents != nullptr);
  if (d.to == from) return true;
  if (d.check) {
    const uint8_t *code = contents;
    if (code == nullptr) {
      // The scans see no contents: take the cached copy or read and keep it.
      if (sec->contents == nullptr) {
        unsigned char *buf = kept_contents(abfd, sec);
        if (buf != nullptr) xol_cache_section_contents(sec, buf);
      }
      code = sec->contents;
    }
    unsigned call = i386_tls_get_addr_call_type(symtab_hdr, sym_hashes, rel, relend);
    if (code == nullptr || !i386_tls_sequence_ok(std::span<const uint8_t>(code, sec->size),
                                                 rel->r_offset, from, call)) {
      const char *name = "*unknown*";
      if (h != nullptr && h->root.root.string != nullptr) {
        name = h->root.root.string;
      } else if (elf_i386_link_hash_table *t = i386_table(info)) {
        elf_internal_sym *isym = xol_sym_from_r_symndx(&t->sym_cache, abfd, r_symndx);
        if (isym != nullptr) {
          const char *n =
              xol_elf_sym_name(abfd, const_cast<elf_internal_shdr *>(symtab_hdr), isym, nullptr);
          if (n != nullptr) name = n;
        }
      }
      xol_core::report(
          "%B: TLS transition from %s to %s against `%s' at 0x%lx in section `%A' failed", abfd,
          sec, reloc_name(from), reloc_name(d.to), name, static_cast<unsigned long>(rel->r_offset));
      xol_set_error(xol_error_bad_value);
      return false;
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
  if (entry == nullptr) {
    entry =
        static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(elf_i386_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_elf_link_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *e = reinterpret_cast<elf_i386_link_hash_entry *>(entry);
  e->dyn_relocs = nullptr;
  e->tls_type = I386_TLS_UNKNOWN;
  e->tlsdesc_got = -1;
  return entry;
}

xol_link_hash_table *elf_i386_link_hash_table_create(xol *abfd) {
  auto *t =
      static_cast<elf_i386_link_hash_table *>(std::calloc(1, sizeof(elf_i386_link_hash_table)));
  if (t == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!_xol_elf_link_hash_table_init(&t->elf, abfd, elf_i386_link_hash_newfunc,
                                     sizeof(elf_i386_link_hash_entry), elf_target_id_i386)) {
    std::free(t);
    return nullptr;
  }
  t->tls_ldm_got = 0;
  t->loc_hash_table =
      htab_try_create(1024, elf_i386_local_ifunc_hash, elf_i386_local_ifunc_eq, nullptr);
  t->loc_hash_memory = objalloc_create();
  if (t->loc_hash_table == nullptr || t->loc_hash_memory == nullptr) {
    elf_i386_link_hash_table_free(&t->elf.root);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return &t->elf.root;
}

void elf_i386_link_hash_table_free(xol_link_hash_table *table) {
  if (table == nullptr) return;
  auto *t = reinterpret_cast<elf_i386_link_hash_table *>(table);
  if (t->loc_hash_table != nullptr) htab_delete(t->loc_hash_table);
  if (t->loc_hash_memory != nullptr) objalloc_free(t->loc_hash_memory);
  t->loc_hash_table = nullptr;
  t->loc_hash_memory = nullptr;
  _xol_elf_link_hash_table_free(table);
}

void elf_i386_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                      elf_link_hash_entry *ind) {
  elf_i386_link_hash_entry *edir = i386_entry(dir), *eind = i386_entry(ind);
  if (eind->dyn_relocs != nullptr) {
    if (edir->dyn_relocs != nullptr) {
      // Fold the source's nodes for sections the destination lists.
      for (elf_dyn_relocs **pp = &eind->dyn_relocs; *pp != nullptr;) {
        elf_dyn_relocs *p = *pp, *q = edir->dyn_relocs;
        for (; q != nullptr; q = q->next)
          if (q->sec == p->sec) break;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
    }
    elf_dyn_relocs **tail = &eind->dyn_relocs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = edir->dyn_relocs;
    edir->dyn_relocs = eind->dyn_relocs;
    eind->dyn_relocs = nullptr;
  }
  if (ind->root.type == xol_link_hash_type_indirect && dir->got.refcount <= 0) {
    edir->tls_type = eind->tls_type;
    eind->tls_type = I386_TLS_UNKNOWN;
  }
  if (ind->root.type != xol_link_hash_type_indirect && dir->dynamic_adjusted) {
    // A weak definition copied onto an entry already adjusted: the
    // reference bits only.
    dir->ref_dynamic |= ind->ref_dynamic;
    dir->ref_regular |= ind->ref_regular;
    dir->ref_regular_nonweak |= ind->ref_regular_nonweak;
    dir->needs_plt |= ind->needs_plt;
    dir->pointer_equality_needed |= ind->pointer_equality_needed;
  } else {
    _xol_elf_link_hash_copy_indirect(info, dir, ind);
  }
}

// A symbol reached through a PLT entry of this output, not defined here and
// not compared by address, goes without a hash-table entry.
bool elf_i386_hash_symbol(elf_link_hash_entry *h) {
  if (h->plt.offset != ~uint64_t{0} && !h->def_regular && !h->pointer_equality_needed) return false;
  return _xol_elf_hash_symbol(h);
}

}  // extern "C"
