// The x86-64 family's link hash table: the ELF table with the state of
// the dynamic-linking back end, and entries that carry the dynamic
// relocations a symbol may need, its TLS access kind and TLS-descriptor
// offset.  Local STT_GNU_IFUNC symbols need PLT and GOT space like
// globals; they get entries of the same type in a table of their own,
// keyed by (input identifier, symbol index).
#include <cstdlib>
#include <cstring>

#include <xol/error.h>
#include <xol/hash.h>

#include "elf/elf-internal.h"
#include "x86/elf-x86-64-link.h"

namespace xol_x86 {

// Both tests must pass before the cast: first that the table is an ELF one, then that its id is
// this family's, since another back end's ELF table has a different layout behind the common part.
elf_x86_64_link_hash_table *x86_64_table(const xol_link_info *info) {
  if (info == nullptr || info->hash == nullptr || info->hash->type != xol_link_hash_table_type_elf)
    return nullptr;
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t->hash_table_id != elf_target_id_x86_64) return nullptr;
  return reinterpret_cast<elf_x86_64_link_hash_table *>(t);
}

bool output_is64(const xol *output) {
  return xol_elf::backend(output)->size_info->elf_class == ELF_CLASS64;
}

const elf_x86_64_plt_layout *plt_layout(const xol *output) {
  return static_cast<const elf_x86_64_plt_layout *>(xol_elf::backend(output)->arch_data);
}

namespace {

uint32_t local_htab_hash(const void *p) { return local_ifunc_hash<elf_x86_64_link_hash_entry>(p); }

int local_htab_eq(const void *a, const void *b) {
  return local_ifunc_eq<elf_x86_64_link_hash_entry>(a, b);
}

}  // namespace

elf_x86_64_link_hash_entry *get_local_sym_hash(elf_x86_64_link_hash_table *table, xol *abfd,
                                               const elf_internal_rela *rel, bool create) {
  // The symbol index is taken with the table's r_sym, because the two ELF classes keep it in
  // different bits of r_info.
  return local_ifunc_entry<elf_x86_64_link_hash_entry>(table, abfd, table->r_sym(rel->r_info),
                                                       create);
}

// Safe to repeat: a file that has its block keeps it. The block holds N offsets, N descriptor
// offsets and N kind bytes, so N = 3 takes 51 bytes with the parts at 0, 24 and 48.
bool make_local_got(xol *abfd) {
  elf_file_data *td = xol_elf::tdata(abfd);
  if (td->local_got != nullptr) return true;
  uint64_t n = td->symtab_hdr.sh_info;
  // A file without local symbols still gets one slot, so the block is never of size zero.
  if (n == 0) n = 1;
  // The bound keeps n * 17 from overflowing.
  if (n > (uint64_t{1} << 40)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  auto *block = static_cast<char *>(xol_zalloc(abfd, n * 17));
  if (block == nullptr) return false;
  td->local_got = block;
  auto *x = reinterpret_cast<elf_x86_file_data *>(td);
  // The 8-byte arrays come before the byte array, which keeps both aligned for any N.
  x->local_tlsdesc_got = reinterpret_cast<uint64_t *>(block + n * 8);
  x->local_got_tls_type = block + n * 16;
  return true;
}

}  // namespace xol_x86

using namespace xol_x86;

extern "C" {

xol_hash_entry *elf_x86_64_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                             const char *string) {
  return x86_link_hash_newfunc<elf_x86_64_link_hash_entry>(entry, table, string);
}

xol_link_hash_table *elf_x86_64_link_hash_table_create(xol *abfd) {
  // Zeroed memory gives null or zero to each field that is not set below.
  auto *t =
      static_cast<elf_x86_64_link_hash_table *>(std::calloc(1, sizeof(elf_x86_64_link_hash_table)));
  if (t == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  // On failure only the bare allocation is released, because the ELF part was not set up.
  if (!_xol_elf_link_hash_table_init(&t->elf, abfd, elf_x86_64_link_hash_newfunc,
                                     sizeof(elf_x86_64_link_hash_entry), elf_target_id_x86_64)) {
    std::free(t);
    return nullptr;
  }
  if (output_is64(abfd)) {
    // Everything that differs between 64-bit and x32 output is chosen once here; the relocation
    // code then builds its records through these pointers. pointer_r_type is the relocation that
    // fills a whole pointer.
    t->r_info = elf64_r_info;
    t->r_sym = elf64_r_sym;
    t->pointer_r_type = R_X86_64_64;
    t->dynamic_interpreter = "/lib/ld64.so.1";
    t->dynamic_interpreter_size = sizeof "/lib/ld64.so.1";
  } else {
    t->r_info = elf32_r_info;
    t->r_sym = elf32_r_sym;
    t->pointer_r_type = R_X86_64_32;
    t->dynamic_interpreter = "/lib/ldx32.so.1";
    t->dynamic_interpreter_size = sizeof "/lib/ldx32.so.1";
  }
  t->tls_ld_got = 0;
  t->loc_hash_table = htab_try_create(1024, local_htab_hash, local_htab_eq, nullptr);
  t->loc_hash_memory = objalloc_create();
  if (t->loc_hash_table == nullptr || t->loc_hash_memory == nullptr) {
    // The ELF part is initialised by now, so the table's own release routine is needed instead of
    // a plain free.
    elf_x86_64_link_hash_table_free(&t->elf.root);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  // The embedded root is handed out; x86_64_table casts it back, so `elf' must stay the first
  // member of the table.
  return &t->elf.root;
}

void elf_x86_64_link_hash_table_free(xol_link_hash_table *table) {
  x86_link_hash_table_free<elf_x86_64_link_hash_table>(table);
}

void elf_x86_64_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                        elf_link_hash_entry *ind) {
  x86_link_hash_copy_indirect<elf_x86_64_link_hash_entry>(info, dir, ind);
}

}  // extern "C"
