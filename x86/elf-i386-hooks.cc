// The small hooks of the i386 family: the dynamic-relocation classes, the
// address of a synthetic PLT symbol, the symbol-adding hook of the plain
// target, the core-file notes of Linux and FreeBSD processes, and the
// pieces of the VxWorks PLT that the i386 finishing writes.
//
// Core notes.  A Linux i386 process status (NT_PRSTATUS) is a fixed
// 144-byte record: the signal as 16 bits at 12, the thread id at 24 and
// the 17 general registers (68 bytes) at 72; its process information
// (NT_PRPSINFO) is 124 bytes: the pid at 12, the program name (16 bytes)
// at 28 and the command line (80 bytes) at 44.  FreeBSD's notes, of owner
// "FreeBSD", carry a version word first and their own sizes: a version 1
// status holds the register block's size at 8, the signal at 20, the
// thread id at 24 and the registers from 28 on; a version 1 information
// record the program name (17 bytes) at 8 and the command line (81 bytes)
// at 25.  A note too short for the fields it names is refused.
//
// VxWorks.  The VxWorks loader relocates a non-shared executable's PLT
// itself from the non-allocated ".rel.plt.unloaded": two R_386_32 records
// for the first PLT entry's two absolute .got.plt addresses, then two per
// entry, one for the entry's absolute slot address (relative to
// `_GLOBAL_OFFSET_TABLE_') and one for the slot's initial value, an address
// in the PLT (relative to `_PROCEDURE_LINKAGE_TABLE_').  The thread
// variables of ".tls_vars" are resolved by that loader too: they get no
// dynamic relocations in a shared object.
#include <cstring>

#include <xol/elf-link.h>
#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-relocs.h"
#include "x86/elf-x86.h"

namespace {

using xol_elf::ELF_STT_GNU_IFUNC;

constexpr unsigned kLinuxPrstatusSize = 144, kLinuxPsinfoSize = 124;
constexpr uint64_t kFreebsdRegsAt = 28, kFreebsdPsinfoSize = 25 + 81;

uint32_t get32(const char *p) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint16_t get16(const char *p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1])
                                                                      << 8);
}

void put32(unsigned char *p, uint32_t v) {
  for (unsigned i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool freebsd_note(const elf_internal_note *note) {
  return note->namesz == 8 && note->namedata != nullptr &&
         std::memcmp(note->namedata, "FreeBSD", 8) == 0;
}

// The process's signal and id come from the first thread's status; every
// status gives its thread's id.
void set_status(elf_core_data *c, int32_t signal, int32_t lwpid) {
  if (c->signal == 0) c->signal = signal;
  c->lwpid = lwpid;
  if (c->pid == 0) c->pid = lwpid;
}

// The i386 PLT layout of OWNER's target, the standard one for a descriptor
// of another family.
const elf_i386_plt_layout *i386_layout(const xol *owner) {
  const elf_backend_record *be = owner != nullptr ? xol_elf::backend(owner) : nullptr;
  if (be == nullptr || be->target_id != elf_target_id_i386 || be->arch_data == nullptr)
    return &xol_x86::i386_plt;
  return static_cast<const elf_i386_arch_data *>(be->arch_data)->plt;
}

// One R_386_32 record against symbol SYM_INDEX at R_OFFSET, at record
// INDEX of the VxWorks PLT relocations; bounded by the section's size.
bool put_unloaded(xol *output, xol_section *unloaded, uint64_t index, uint64_t r_offset,
                  uint64_t sym_index) {
  uint64_t at;
  if (unloaded == nullptr || unloaded->contents == nullptr ||
      __builtin_mul_overflow(index, uint64_t{8}, &at) || at > unloaded->size ||
      unloaded->size - at < 8 || sym_index > 0xffffff) {
    xol_core::report("%B: PLT relocation %lu lies outside `%s'", output,
                     static_cast<unsigned long>(index), ".rel.plt.unloaded");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  put32(unloaded->contents + at, static_cast<uint32_t>(r_offset));
  put32(unloaded->contents + at + 4, static_cast<uint32_t>(sym_index << 8 | xol_x86::R_386_32));
  return true;
}

}  // namespace

namespace xol_x86 {

uint64_t i386_vxworks_unloaded_size(uint64_t plt_entries) {
  return plt_entries == 0 ? 0 : (plt_entries + 1) * 2 * 8;
}

bool i386_vxworks_tls_vars(const xol_section *sec) {
  return sec != nullptr && sec->output_section != nullptr && sec->output_section->name != nullptr &&
         std::strcmp(sec->output_section->name, ".tls_vars") == 0;
}

bool i386_vxworks_unloaded_entry(xol *output, xol_section *unloaded, uint64_t entry,
                                 uint64_t got_field, uint64_t slot, uint64_t got_sym,
                                 uint64_t plt_sym) {
  if (entry == 0) {
    xol_core::report("%B: PLT relocation %lu lies outside `%s'", output, 0ul, ".rel.plt.unloaded");
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t index = 2 + 2 * (entry - 1);
  return put_unloaded(output, unloaded, index, got_field, got_sym) &&
         put_unloaded(output, unloaded, index + 1, slot, plt_sym);
}

bool i386_vxworks_unloaded_first(xol *output, xol_section *unloaded, uint64_t got1_field,
                                 uint64_t got2_field, uint64_t got_sym, uint64_t plt_sym) {
  if (!put_unloaded(output, unloaded, 0, got1_field, got_sym) ||
      !put_unloaded(output, unloaded, 1, got2_field, got_sym))
    return false;
  // The later pairs were written before the symbol table was: their
  // symbols get the final indices.
  for (uint64_t at = 16; at + 16 <= unloaded->size; at += 16) {
    put32(unloaded->contents + at + 4, static_cast<uint32_t>(got_sym << 8 | R_386_32));
    put32(unloaded->contents + at + 12, static_cast<uint32_t>(plt_sym << 8 | R_386_32));
  }
  return true;
}

}  // namespace xol_x86

extern "C" {

int elf_i386_reloc_type_class(const elf_internal_rela *rela) {
  switch (rela->r_info & 0xff) {
    case xol_x86::R_386_COPY: return 3;
    case xol_x86::R_386_JUMP_SLOT: return 2;
    case xol_x86::R_386_RELATIVE: return 1;
    default: return 0;
  }
}

xol_vma elf_i386_plt_entry_address(uint64_t i, const xol_section *plt, const xol_reloc *) {
  return plt->vma + (i + 1) * i386_layout(plt->owner)->plt_entry_size;
}

bool elf_i386_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                              const char **namep, uint32_t *flagsp, xol_section **secp,
                              xol_vma *valp) {
  unsigned type = sym->st_info & 0xf, bind = sym->st_info >> 4;
  if ((abfd->flags & FILEF_DYNAMIC) == 0 && (type == ELF_STT_GNU_IFUNC || bind == 10) &&
      info->output != nullptr && xol_elf::is_elf(info->output))
    xol_elf::tdata(info->output)->has_ifunc_unique_symbols = true;
  return _xol_elf_add_sharable_symbol(abfd, info, sym, namep, flagsp, secp, valp);
}

bool elf_i386_read_prstatus_note(xol *abfd, elf_internal_note *note) {
  elf_core_data *c = xol_elf::tdata(abfd)->core;
  if (c == nullptr || note->descdata == nullptr) return false;
  const char *d = note->descdata;
  if (freebsd_note(note)) {
    if (note->descsz < kFreebsdRegsAt || get32(d) != 1) return false;
    uint64_t size = get32(d + 8);
    if (size > note->descsz - kFreebsdRegsAt) return false;
    set_status(c, static_cast<int32_t>(get32(d + 20)), static_cast<int32_t>(get32(d + 24)));
    return _xol_elfcore_make_pseudosection(abfd, ".reg", size, note->descpos + kFreebsdRegsAt);
  }
  if (note->descsz != kLinuxPrstatusSize) return false;
  set_status(c, static_cast<int16_t>(get16(d + 12)), static_cast<int32_t>(get32(d + 24)));
  return _xol_elfcore_make_pseudosection(abfd, ".reg", 68, note->descpos + 72);
}

bool elf_i386_read_psinfo_note(xol *abfd, elf_internal_note *note) {
  elf_core_data *c = xol_elf::tdata(abfd)->core;
  if (c == nullptr || note->descdata == nullptr) return false;
  const char *d = note->descdata;
  if (freebsd_note(note)) {
    if (note->descsz < kFreebsdPsinfoSize || get32(d) != 1) return false;
    c->program = _xol_elfcore_strndup(abfd, d + 8, 17);
    c->command = _xol_elfcore_strndup(abfd, d + 25, 81);
  } else {
    if (note->descsz != kLinuxPsinfoSize) return false;
    c->pid = static_cast<int32_t>(get32(d + 12));
    c->program = _xol_elfcore_strndup(abfd, d + 28, 16);
    c->command = _xol_elfcore_strndup(abfd, d + 44, 80);
  }
  if (c->command != nullptr) {
    size_t n = std::strlen(c->command);
    if (n > 0 && c->command[n - 1] == ' ') c->command[n - 1] = '\0';
  }
  return true;
}

}  // extern "C"
