// The small hooks of the x86-64 family: large commons (section index
// SHN_X86_64_LCOMMON, kept apart from ordinary commons so that the
// medium and large code models can place them in large sections), the
// dynamic-relocation classes, which symbols stay out of the hash tables,
// the address of a synthetic PLT symbol, and the core-file notes of the
// x86-64 and x32 process layouts.
#include <cstdarg>
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "elf/elf-internal.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using xol_x86::ELF_STT_GNU_IFUNC;

namespace {

// Symbol and section point at each other, and this one static pair serves all files, so the hooks
// below can recognise the shared large-common section by its address alone.
xol_symbol large_com_symbol = {
    nullptr, "LARGE_COMMON", 0, SYMF_SECTION_SYM, &_xol_elf_large_com_section, {nullptr}};

// A null section, or one without ELF data, counts as ordinary, so callers need no test of their
// own before asking.
bool large_flag(const xol_section *sec) {
  const elf_section_data *d = sec != nullptr ? xol_elf::sdata(sec) : nullptr;
  return d != nullptr && (d->this_hdr.sh_flags & ELF_SHF_X86_64_LARGE) != 0;
}

// Assembles the value byte by byte, lowest first, so host byte order and alignment do not matter.
// The cast to unsigned char keeps a byte of 0x80 or more from spreading its sign; bytes 34 12
// (hex) with n = 2 give 0x1234. N must not exceed 8.
uint64_t get(const char *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}
// The inverse of get: only the low N bytes of V are stored, and higher bits are dropped without
// notice.
void put(char *p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; i++) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

extern "C" {

xol_section _xol_elf_large_com_section = {
    .name = "LARGE_COMMON",
    .id = 0,
    .index = 0,
    .flags = SECF_IS_COMMON,
    .gc_mark = 1,
    .output_section = &_xol_elf_large_com_section,
    .owner = nullptr,
    .symbol = &large_com_symbol,
    .symbol_slot = &_xol_elf_large_com_section.symbol,
};

// Only a symbol with the large-common index has its section and value replaced; the value becomes
// the size, as is usual for a common. All others leave *SECP and *VALP alone. False means that the
// section could not be made.
bool elf_x86_64_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                                const char **namep, uint32_t *flagsp, xol_section **secp,
                                xol_vma *valp) {
  if (sym->st_shndx == ELF_SHN_X86_64_LCOMMON) {
    xol_section *lcomm = xol_get_section_by_name(abfd, "LARGE_COMMON");
    // The first large common of a file makes the section; later ones find it by name and share it.
    if (lcomm == nullptr) {
      lcomm = xol_make_section_with_flags(abfd, "LARGE_COMMON",
                                          SECF_ALLOC | SECF_IS_COMMON | SECF_LINKER_CREATED);
      if (lcomm == nullptr) return false;
      // large_flag looks for this bit, so without it the section would be taken for an ordinary
      // common one when symbols are merged or written.
      xol_elf::sdata(lcomm)->this_hdr.sh_flags |= ELF_SHF_X86_64_LARGE;
    }
    *secp = lcomm;
    *valp = sym->st_size;
    return true;
  }
  unsigned type = sym->st_info & 0xf, bind = sym->st_info >> 4;
  // The mark is kept in the output's ELF data, hence the test that there is an ELF output before
  // it is set. Symbols of shared libraries do not count.
  if ((abfd->flags & FILEF_DYNAMIC) == 0 && (type == ELF_STT_GNU_IFUNC || bind == 10) &&
      info->output != nullptr && xol_elf::is_elf(info->output))
    xol_elf::tdata(info->output)->has_ifunc_unique_symbols = true;
  return true;
}

// Turns the special index into the static section, with the size as value, the form a common
// symbol has in memory. elf_x86_64_section_from_xol_section makes the way back.
void elf_x86_64_symbol_processing(xol *, xol_symbol *asym) {
  auto *esym = reinterpret_cast<elf_symbol *>(asym);
  if (esym->internal_elf_sym.st_shndx == ELF_SHN_X86_64_LCOMMON) {
    asym->section = &_xol_elf_large_com_section;
    asym->value = esym->internal_elf_sym.st_size;
    asym->flags &= ~SYMF_GLOBAL;
  }
}

bool elf_x86_64_section_from_xol_section(xol *, xol_section *sec, int *index) {
  // Compared by address: the per-file "LARGE_COMMON" sections made by the add-symbol hook do not
  // match here, and *INDEX is then left unset.
  if (sec != &_xol_elf_large_com_section) return false;
  *index = static_cast<int>(ELF_SHN_X86_64_LCOMMON);
  return true;
}

bool elf_x86_64_common_definition(elf_internal_sym *sym) {
  return sym->st_shndx == ELF_SHN_COMMON || sym->st_shndx == ELF_SHN_X86_64_LCOMMON ||
         _xol_elf_common_definition(sym);
}

uint32_t elf_x86_64_common_section_index(xol_section *sec) {
  return large_flag(sec) ? ELF_SHN_X86_64_LCOMMON : _xol_elf_common_section_index(sec);
}

xol_section *elf_x86_64_common_section(xol_section *sec) {
  return large_flag(sec) ? &_xol_elf_large_com_section : _xol_elf_common_section(sec);
}

// A common symbol met again as a common of the other kind: a large common
// followed by an ordinary one moves to the ordinary "COMMON" section of the
// file that made it; an ordinary one followed by a large one keeps the
// standard common section.
bool elf_x86_64_merge_symbol(xol_link_info *, elf_link_hash_entry **, elf_link_hash_entry *h,
                             elf_internal_sym *sym, xol_section **psec, xol_vma *, uint32_t *,
                             bool *, bool *, bool *, bool *, bool *, bool *newdef, bool *, bool *,
                             xol *, xol_section **sec, bool *, bool *olddef, bool *, bool *,
                             xol *oldfile, xol_section **oldsec) {
  xol_section *newsec = *sec;
  xol_section *old = *oldsec;
  // Only a clash of two commons in different sections goes further; a real definition on either
  // side leaves everything to the generic merge.
  if (*newdef || *olddef || h->root.type != xol_link_hash_type_common || newsec == nullptr ||
      old == nullptr || !xol_is_com_section(newsec) || newsec == old ||
      _xol_elf_common_section_index(old) != ELF_SHN_COMMON)
    return true;
  if (sym->st_shndx == ELF_SHN_COMMON && large_flag(old)) {
    // Without the file that made the old common, or without its common record, there is nothing to
    // move.
    if (oldfile == nullptr || h->root.common == nullptr) return true;
    xol_section *com = xol_make_section_old_way(oldfile, "COMMON");
    if (com == nullptr) return false;
    com->flags = SECF_ALLOC;
    h->root.common->section = com;
    return true;
  }
  // Both section pointers are changed together, so that the caller sees the incoming symbol as an
  // ordinary common.
  if (sym->st_shndx == ELF_SHN_X86_64_LCOMMON && !large_flag(old))
    *psec = *sec = xol_com_section_ptr;
  return true;
}

int elf_x86_64_reloc_type_class(const elf_internal_rela *rela) {
  // The x86-64 type numbers fit the low byte of r_info in both ELF classes, so one mask serves
  // 64-bit and x32 records.
  switch (rela->r_info & 0xff) {
    case xol_x86::R_X86_64_COPY: return 3;
    case xol_x86::R_X86_64_JUMP_SLOT: return 2;
    case xol_x86::R_X86_64_RELATIVE:
    case xol_x86::R_X86_64_RELATIVE64: return 1;
    default: return 0;
  }
}

bool elf_x86_64_hash_symbol(elf_link_hash_entry *h) {
  // Such a symbol has only a PLT entry here and nothing compares its address, so a lookup from
  // another module need not find it in this output.
  if (h->plt.offset != ~uint64_t{0} && !h->def_regular && !h->pointer_equality_needed) return false;
  return _xol_elf_hash_symbol(h);
}

xol_vma elf_x86_64_plt_entry_address(uint64_t i, const xol_section *plt, const xol_reloc *) {
  const elf_x86_64_plt_layout *l =
      plt->owner != nullptr ? xol_x86::plt_layout(plt->owner) : &xol_x86::x86_64_plt;
  // The first PLT entry is the reserved one, hence i + 1: with 16-byte entries, relocation 0
  // belongs to the entry at vma + 16. A section without an owner is measured with the standard
  // layout.
  return plt->vma + (i + 1) * l->plt_entry_size;
}

// The descriptor size alone picks the layout: 336 bytes for 64-bit processes, 296 for x32. Any
// other size is refused before the core data is touched.
bool elf_x86_64_read_prstatus_note(xol *abfd, elf_internal_note *note) {
  uint64_t pid_at, regs_at;
  if (note->descsz == 336) {
    pid_at = 32;
    regs_at = 112;
  } else if (note->descsz == 296) {
    pid_at = 24;
    regs_at = 72;
  } else {
    return false;
  }
  elf_core_data *c = xol_elf::tdata(abfd)->core;
  if (c == nullptr || note->descdata == nullptr) return false;
  // The first thread's note carries the process's signal and id; later
  // threads' notes leave them.
  if (c->signal == 0) c->signal = static_cast<int16_t>(get(note->descdata + 12, 2));
  c->lwpid = static_cast<int32_t>(get(note->descdata + pid_at, 4));
  if (c->pid == 0) c->pid = c->lwpid;
  // Both layouts hold 27 registers of 8 bytes, so 216 fits each: 112 + 216 = 328 of 336, and 72 +
  // 216 = 288 of 296. The section refers to the file position, not to the note in memory.
  return _xol_elfcore_make_pseudosection(abfd, ".reg", 216, note->descpos + regs_at);
}

bool elf_x86_64_read_psinfo_note(xol *abfd, elf_internal_note *note) {
  uint64_t pid_at, fname_at, args_at;
  if (note->descsz == 136) {
    pid_at = 24;
    fname_at = 40;
    args_at = 56;
  } else if (note->descsz == 124) {
    pid_at = 12;
    fname_at = 28;
    args_at = 44;
  } else {
    return false;
  }
  elf_core_data *c = xol_elf::tdata(abfd)->core;
  if (c == nullptr || note->descdata == nullptr) return false;
  c->pid = static_cast<int32_t>(get(note->descdata + pid_at, 4));
  // The fields have fixed widths and may be full without a terminator, so the copies are bounded:
  // 16 bytes from 40 end at 56, and 80 more end at 136, the whole note.
  c->program = _xol_elfcore_strndup(abfd, note->descdata + fname_at, 16);
  c->command = _xol_elfcore_strndup(abfd, note->descdata + args_at, 80);
  if (c->command != nullptr) {
    size_t n = std::strlen(c->command);
    // Just one trailing space is dropped.
    if (n > 0 && c->command[n - 1] == ' ') c->command[n - 1] = '\0';
  }
  return true;
}

// The variable arguments depend on NOTE_TYPE: two strings for NT_PRPSINFO; a long, an int and a
// register block for NT_PRSTATUS. Callers must pass exactly these types. Any other note type
// returns null and leaves BUF alone.
char *elf_x86_64_write_core_note(xol *abfd, char *buf, int *bufsiz, int note_type, ...) {
  // The machine of the header, or of the target while none is written.
  const elf_file_data *td = xol_elf::tdata(abfd);
  unsigned machine = td != nullptr ? td->elf_header.e_machine : 0;
  if (machine == 0) machine = xol_elf::backend(abfd)->elf_machine_code;
  bool class32 = xol_elf::backend(abfd)->size_info->elf_class == ELF_CLASS32;
  va_list ap;
  va_start(ap, note_type);
  char *result = nullptr;
  if (note_type == 3 /* NT_PRPSINFO */) {
    const char *fname = va_arg(ap, const char *);
    const char *psargs = va_arg(ap, const char *);
    // Sized for the larger layout and zeroed, so fields not filled here, and the tail of short
    // strings, are written as zeros.
    char data[136] = {};
    size_t size = class32 ? 124 : 136;
    size_t fname_at = class32 ? 28 : 40, args_at = class32 ? 44 : 56;
    if (fname != nullptr) std::strncpy(data + fname_at, fname, 16);
    if (psargs != nullptr) std::strncpy(data + args_at, psargs, 80);
    result = elfcore_write_note(abfd, buf, bufsiz, "CORE", note_type, data, static_cast<int>(size));
  } else if (note_type == 1 /* NT_PRSTATUS */) {
    long pid = va_arg(ap, long);
    int cursig = va_arg(ap, int);
    const void *regs = va_arg(ap, const void *);
    char data[336] = {};
    size_t size, pid_at, regs_at, regs_size;
    // The class alone cannot tell x32 from a plain 32-bit process, which has smaller registers;
    // the machine number decides between them.
    if (class32 && machine == ELF_EM_X86_64) {
      size = 296, pid_at = 24, regs_at = 72, regs_size = 27 * 8;
    } else if (class32) {
      size = 144, pid_at = 24, regs_at = 72, regs_size = 68;
    } else {
      size = 336, pid_at = 32, regs_at = 112, regs_size = 27 * 8;
    }
    put(data + 12, static_cast<uint64_t>(cursig), 2);
    put(data + pid_at, static_cast<uint64_t>(pid), 4);
    // REGS must point to at least regs_size bytes, 216 or 68; a null pointer leaves the registers
    // zero.
    if (regs != nullptr) std::memcpy(data + regs_at, regs, regs_size);
    result = elfcore_write_note(abfd, buf, bufsiz, "CORE", note_type, data, static_cast<int>(size));
  }
  va_end(ap);
  return result;
}

}  // extern "C"
