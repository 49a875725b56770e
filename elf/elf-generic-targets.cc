// The generic ELF targets "elf64-little", "elf64-big", "elf32-little" and
// "elf32-big": any machine, recognised after the machine-specific vectors
// by their worse match priority.  Their records hold the generic
// constants.  They know no relocation types: every relocation gets an
// "UNKNOWN" howto whose masks are 0 (applying it changes no bits) but
// which keeps the r_info type, so that a copy writes the relocation back
// as it was.  They cannot link inputs that carry relocations; other inputs
// join a link through the ELF symbol adder.
#include <xol/link.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "elf/elf-target.h"

namespace {

constexpr xol_reloc_howto kUnknownHowto = {
    0, 0, 0, 0, 0, 0, xol_overflow_check_none, nullptr, "UNKNOWN", false, 0, 0, false};

// Gives R the "UNKNOWN" howto of the relocation's type: the shared
// constant for type 0, else a copy of it made in the file's memory.
template <unsigned Shift>
bool unknown_howto(xol *abfd, xol_reloc *r, elf_internal_rela *rela) {
  uint64_t type = Shift == 32 ? rela->r_info & 0xffffffffu : rela->r_info & 0xffu;
  if (type == 0) {
    r->howto = &kUnknownHowto;
    return true;
  }
  auto *h = static_cast<xol_reloc_howto *>(xol_alloc(abfd, sizeof(xol_reloc_howto)));
  if (h == nullptr) return false;
  *h = kUnknownHowto;
  h->type = static_cast<uint32_t>(type);
  r->howto = h;
  return true;
}

struct AddSymbolsState {
  bool failed;
};

void refuse_relocs(xol *abfd, xol_section *sec, void *data) {
  if (!(sec->flags & SECF_RELOCS)) return;
  const auto *t = static_cast<const elf_file_data *>(abfd->format_data);
  xol_core::report("%B: Relocations in generic ELF (EM: %d)", abfd,
                   t != nullptr ? static_cast<int>(t->elf_header.e_machine) : 0);
  xol_set_error(xol_error_wrong_format);
  static_cast<AddSymbolsState *>(data)->failed = true;
}

bool generic_link_add_symbols(xol *abfd, xol_link_info *info) {
  AddSymbolsState st{false};
  xol_map_over_sections(abfd, refuse_relocs, &st);
  if (st.failed) return false;
  return xol_elf_link_add_symbols(abfd, info);
}

}  // namespace

extern "C" {

bool xol_elf64_generic_info_to_howto(xol *f, xol_reloc *r, elf_internal_rela *i) {
  return unknown_howto<32>(f, r, i);
}
bool xol_elf64_generic_info_to_howto_rel(xol *f, xol_reloc *r, elf_internal_rela *i) {
  return unknown_howto<32>(f, r, i);
}
bool xol_elf32_generic_info_to_howto(xol *f, xol_reloc *r, elf_internal_rela *i) {
  return unknown_howto<8>(f, r, i);
}
bool xol_elf32_generic_info_to_howto_rel(xol *f, xol_reloc *r, elf_internal_rela *i) {
  return unknown_howto<8>(f, r, i);
}
bool xol_elf64_generic_link_add_symbols(xol *f, xol_link_info *info) {
  return generic_link_add_symbols(f, info);
}
bool xol_elf32_generic_link_add_symbols(xol *f, xol_link_info *info) {
  return generic_link_add_symbols(f, info);
}

}  // extern "C"

namespace {

constexpr elf_backend_record generic_record(unsigned elf_class) {
  elf_backend_record r = xol_elf::elf_backend(elf_class);
  r.elf_info_to_howto =
      elf_class == 64 ? xol_elf64_generic_info_to_howto : xol_elf32_generic_info_to_howto;
  r.elf_info_to_howto_rel =
      elf_class == 64 ? xol_elf64_generic_info_to_howto_rel : xol_elf32_generic_info_to_howto_rel;
  r.may_use_rela = 1;
  r.default_use_rela = 1;
  r.rela_plts_and_copies = 1;
  r.plt_alignment = 2;
  return r;
}

constexpr xol_target generic_vector(const char *name, xol_endian order, unsigned elf_class,
                                    const elf_backend_record *be) {
  xol_target t = xol_elf::elf_target(name, order, elf_class, 2, be);
  t.reloc_type_lookup = xol_default_reloc_type_lookup;
  // These link through the generic link hash table and final link.
  t.link_hash_table_create = _xol_generic_link_hash_table_create;
  t.link_hash_table_free = _xol_generic_link_hash_table_free;
  t.link_add_symbols =
      elf_class == 64 ? xol_elf64_generic_link_add_symbols : xol_elf32_generic_link_add_symbols;
  t.final_link = _xol_generic_final_link;
  return t;
}

// Writable: the page-size setters change the records at run time.
constinit elf_backend_record generic64 = generic_record(64);
constinit elf_backend_record generic32 = generic_record(32);

}  // namespace

extern "C" {

extern const constinit xol_target xol_elf64_little_generic_vec =
    generic_vector("elf64-little", xol_endian_little, 64, &generic64);
extern const constinit xol_target xol_elf64_big_generic_vec =
    generic_vector("elf64-big", xol_endian_big, 64, &generic64);
extern const constinit xol_target xol_elf32_little_generic_vec =
    generic_vector("elf32-little", xol_endian_little, 32, &generic32);
extern const constinit xol_target xol_elf32_big_generic_vec =
    generic_vector("elf32-big", xol_endian_big, 32, &generic32);

}  // extern "C"
