// Source lines and PLT names of ELF files: the line-lookup slots of every
// ELF vector and its synthetic-symbol slot.
//
// A nearest-line question goes to the DWARF 1 reader, to the DWARF 2-4
// reader with the file's cache (elf_file_data.dwarf2_line_info), then to
// the stabs reader; when
// the debugging information names no function, the symbol table does: the function symbol of the
// section that starts closest below the offset (the larger one of two at
// one offset), with the name of the FILE symbol before it for a local
// function.
//
// The synthetic symbols name the entries of the procedure linkage table:
// one per relocation of the PLT relocation section, "name@plt" (or
// "name+0xADDEND@plt"), at the address the back end's plt_sym_val gives.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/error.h>

#include "elf/elf-internal.h"

namespace xol_elf {
namespace {

// Holds the answer of the last symbol-table scan, one per file, hung on
// elf_file_data.function_cache. The fields describe a single symbol and change together: a null
// func means the last scan found nothing, or that none has run yet.
struct elf_find_function_cache {
  xol_section *last_section;
  xol_symbol *func;
  const char *filename;
  xol_vma func_size;
};

// Answers from the cached function if it covers the offset, else rescans the symbols and refills
// the cache. Offsets count from the start of the section. The scan does not check that the offset
// lies before the function's end, so padding after a function is still credited to it.
bool elf_find_function(xol *abfd, xol_section *section, xol_symbol **symbols, xol_vma offset,
                       const char **filename_ptr, const char **functionname_ptr) {
  if (symbols == nullptr) return false;
  elf_file_data *t = tdata(abfd);
  auto *cache = static_cast<elf_find_function_cache *>(t->function_cache);
  if (cache == nullptr) {
    cache = static_cast<elf_find_function_cache *>(xol_zalloc(abfd, sizeof *cache));
    if (cache == nullptr) return false;
    t->function_cache = cache;
  }
  const elf_backend_record *be = backend(abfd);
  // Gives a symbol's code size and stores its start in off; zero means the symbol is not a
  // function of this section. A back end hook, where set, takes the place of the generic test.
  auto code_size = [&](xol_symbol *s, xol_vma *off) -> xol_vma {
    if (be->maybe_function_sym != nullptr) return be->maybe_function_sym(s, section, off);
    return _xol_elf_maybe_function_sym(s, section, off);
  };
  bool hit = false;
  // With a cached function at 0x40 of size 0x20, offsets 0x40 to 0x5f are answered here, while
  // 0x60 forces a new scan because a later function may start there.
  if (cache->last_section == section && cache->func != nullptr) {
    xol_vma off;
    if (code_size(cache->func, &off) != 0 && off <= offset && offset < off + cache->func_size)
      hit = true;
  }
  if (!hit) {
    // Records whether a FILE symbol has turned up after an ordinary one. Once that happens, the
    // latest FILE name no longer says anything about a global symbol, which need not stand next to
    // its own file.
    enum { nothing_seen, symbol_seen, file_after_symbol } state = nothing_seen;
    const char *filename = nullptr;
    xol_vma low_func = 0;
    // The old answer is dropped before the scan, since func_size must start at zero for the
    // comparison below and an unsuccessful scan must leave func null.
    cache->last_section = section;
    cache->func = nullptr;
    cache->filename = nullptr;
    cache->func_size = 0;
    for (xol_symbol **p = symbols; *p != nullptr; ++p) {
      xol_symbol *sym = *p;
      if (sym->flags & SYMF_FILE) {
        filename = sym->name;
        if (state == symbol_seen) state = file_after_symbol;
        continue;
      }
      if (state == nothing_seen) state = symbol_seen;
      xol_vma code_off = 0;
      xol_vma size = code_size(sym, &code_off);
      // The highest start not above the offset wins. As low_func begins at 0, a function at offset
      // 0 is taken through the equality branch, its size being larger than the initial 0. For
      // offset 0x50, starts of 0x10, 0x40 and 0x60 yield 0x40.
      if (size != 0 && code_off <= offset &&
          (code_off > low_func || (code_off == low_func && size > cache->func_size))) {
        cache->func = sym;
        cache->func_size = size;
        cache->filename = nullptr;
        low_func = code_off;
        // A local function takes the name of the FILE symbol before it. A global one takes it only
        // while no FILE symbol has followed another symbol, as in a table with one leading FILE
        // entry.
        if (filename != nullptr && ((sym->flags & SYMF_LOCAL) != 0 || state != file_after_symbol))
          cache->filename = filename;
      }
    }
  }
  if (cache->func == nullptr) return false;
  if (filename_ptr != nullptr) *filename_ptr = cache->filename;
  if (functionname_ptr != nullptr) *functionname_ptr = cache->func->name;
  return true;
}

// Sections flagged SHF_COMPRESSED are read decompressed: the debug readers
// want their whole uncompressed contents.
void prepare_compressed_sections(xol *abfd) {
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    const elf_section_data *d = sdata(s);
    if (d == nullptr || (d->this_hdr.sh_flags & ELF_SHF_COMPRESSED) == 0) continue;
    // A section that already has a decompression status, a raw size or loaded contents is left
    // alone, so its state is not set up twice.
    if (s->compress_status != compress_status_none || s->raw_size != 0 || s->contents != nullptr)
      continue;
    xol_init_section_decompress_status(abfd, s);
  }
}

// Returns the address of the slot, not its value, so that the DWARF 2 reader can store its state
// there. Compressed sections are prepared only while the slot is empty, which has to happen before
// the reader first loads their contents.
void *dwarf2_cache_slot(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  if (t->dwarf2_line_info == nullptr) prepare_compressed_sections(abfd);
  return &t->dwarf2_line_info;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

bool _xol_elf_find_nearest_line_discriminator(xol *abfd, xol_section *section, xol_symbol **symbols,
                                              xol_vma offset, const char **filename_ptr,
                                              const char **functionname_ptr, unsigned int *line_ptr,
                                              unsigned int *discriminator_ptr) {
  const char *file = nullptr, *func = nullptr;
  unsigned int line = 0;
  // Cleared up front because only the DWARF 2 reader is handed this pointer; an answer from any
  // other source leaves it at 0.
  if (discriminator_ptr != nullptr) *discriminator_ptr = 0;
  if (_xol_dwarf1_find_nearest_line(abfd, section, symbols, offset, filename_ptr, functionname_ptr,
                                    line_ptr, &tdata(abfd)->dwarf1_line_info))
    return true;
  // Results go into locals first, so the symbol table can fill gaps before the caller's variables
  // are written.
  if (_xol_dwarf2_find_nearest_line(abfd, dwarf_debug_sections, section, symbols, offset, &file,
                                    &func, &line, discriminator_ptr, 0,
                                    static_cast<void **>(dwarf2_cache_slot(abfd)))) {
    if (func == nullptr) {
      const char *sym_file = nullptr;
      // The symbol table supplies the missing function name, but its file name is used only if
      // DWARF gave none.
      if (elf_find_function(abfd, section, symbols, offset, &sym_file, &func) && file == nullptr)
        file = sym_file;
    }
    *filename_ptr = file;
    *functionname_ptr = func;
    *line_ptr = line;
    return true;
  }
  bool found = false;
  // A false return ends the whole lookup without trying the symbol table; a mere lack of stabs
  // data is reported through found instead.
  if (!_xol_stab_section_find_nearest_line(abfd, symbols, section, offset, &found, filename_ptr,
                                           functionname_ptr, line_ptr,
                                           &tdata(abfd)->stab_line_info))
    return false;
  // A stabs match with neither a function nor a line is too little to return, so its partial
  // results are wiped and the symbol table is asked.
  if (found && (*functionname_ptr != nullptr || *line_ptr != 0)) return true;
  *filename_ptr = nullptr;
  *functionname_ptr = nullptr;
  *line_ptr = 0;
  if (symbols != nullptr &&
      elf_find_function(abfd, section, symbols, offset, filename_ptr, functionname_ptr)) {
    *line_ptr = 0;
    return true;
  }
  return false;
}

bool _xol_elf_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols,
                                xol_vma offset, const char **filename_ptr,
                                const char **functionname_ptr, unsigned int *line_ptr) {
  return _xol_elf_find_nearest_line_discriminator(abfd, section, symbols, offset, filename_ptr,
                                                  functionname_ptr, line_ptr, nullptr);
}

// Asks the DWARF 2 reader alone, with no fallback to stabs or the symbol table.
bool _xol_elf_find_line_discriminator(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                                      const char **filename_ptr, unsigned int *line_ptr,
                                      unsigned int *discriminator_ptr) {
  return _xol_dwarf2_find_line(abfd, symbols, symbol, filename_ptr, line_ptr, discriminator_ptr, 0,
                               static_cast<void **>(dwarf2_cache_slot(abfd)));
}

bool _xol_elf_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol,
                        const char **filename_ptr, unsigned int *line_ptr) {
  return _xol_elf_find_line_discriminator(abfd, symbols, symbol, filename_ptr, line_ptr, nullptr);
}

// Works from the state an earlier lookup left in the slot, and so does not prepare compressed
// sections itself.
bool _xol_elf_find_inliner_info(xol *abfd, const char **filename_ptr, const char **functionname_ptr,
                                unsigned int *line_ptr) {
  return _xol_dwarf2_find_inliner_info(abfd, filename_ptr, functionname_ptr, line_ptr,
                                       &tdata(abfd)->dwarf2_line_info);
}

void *_xol_elf_get_lineno(xol *, xol_symbol *) {
  // ELF attaches no line-number tables to symbols.
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

// Frees the line-lookup caches; the ELF close operation calls it.
void _xol_elf_free_line_info(xol *abfd) {
  // tdata is meaningful only for an ELF file, so others are turned away first.
  if (!is_elf(abfd)) return;
  elf_file_data *t = tdata(abfd);
  _xol_dwarf2_cleanup_debug_info(abfd, &t->dwarf2_line_info);
  // An empty slot makes the next lookup prepare the sections and read the debugging information
  // anew.
  t->dwarf2_line_info = nullptr;
}

// Returns the number of symbols, 0 if the file has none to offer, or -1 on failure. Symbols and
// names share one malloc block passed out through ret, so the caller releases them with a single
// free.
int64_t _xol_elf_get_synthetic_symtab(xol *abfd, int64_t, xol_symbol **, int64_t dynamic_count,
                                      xol_symbol **dynamic_symbols, xol_symbol **ret) {
  *ret = nullptr;
  if ((abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) == 0 || dynamic_count <= 0 ||
      !is_elf(abfd))
    return 0;
  const elf_backend_record *be = backend(abfd);
  if (be->plt_sym_val == nullptr) return 0;
  const char *relplt_name = be->relplt_name != nullptr ? be->relplt_name
                            : be->rela_plts_and_copies ? ".rela.plt"
                                                       : ".rel.plt";
  xol_section *relplt = xol_get_section_by_name(abfd, relplt_name);
  if (relplt == nullptr || relplt->format_data == nullptr) return 0;
  const elf_internal_shdr &hdr = sdata(relplt)->this_hdr;
  elf_file_data *t = tdata(abfd);
  // The relocations must refer to the dynamic symbol table, because their symbol indexes are
  // resolved against dynamic_symbols.
  if (hdr.sh_link != t->dynsymtab_section ||
      (hdr.sh_type != ELF_SHT_REL && hdr.sh_type != ELF_SHT_RELA))
    return 0;
  xol_section *plt = xol_get_section_by_name(abfd, ".plt");
  if (plt == nullptr) return 0;

  // The relocations are read afresh against the caller's symbols: ones
  // cached by an earlier reader may point into a symbol array that is gone.
  const elf_size_info *si = be->size_info;
  xol_reloc *cached = relplt->relocs;
  unsigned cached_count = relplt->reloc_count;
  relplt->relocs = nullptr;
  bool read = si->slurp_reloc_table(abfd, relplt, dynamic_symbols, true);
  xol_reloc *relocs = relplt->relocs;
  // The count has to be taken before the section's earlier fields are put back, which happens even
  // when the read failed.
  uint64_t count = relocs != nullptr ? relplt->reloc_count : 0;
  relplt->relocs = cached;
  relplt->reloc_count = cached_count;
  if (!read) return -1;
  // Caps the count at what the section header allows: size 0x60 with entries of 0x18 gives at most
  // 4.
  if (hdr.sh_entsize != 0 && count > hdr.sh_size / hdr.sh_entsize)
    count = hdr.sh_size / hdr.sh_entsize;

  // The class decides the width of an addend: 64-bit addends of ELFCLASS64
  // print in up to 16 digits, 32-bit ones in up to 8.
  const bool is64 = si->elf_class == ELF_CLASS64;
  const size_t addend_room = is64 ? 16 : 8;
  uint64_t size = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const xol_reloc &r = relocs[i];
    // sizeof "@plt" is 5, which includes the terminating null. For "puts" with addend 0x10 in a
    // 64-bit file, 4 + 5 + 3 + 16 = 28 name bytes are reserved and "puts+0x10@plt" uses 14.
    size += sizeof(xol_symbol) + std::strlen((*r.symbol)->name) + sizeof "@plt";
    if (r.addend != 0) size += sizeof "+0x" - 1 + addend_room;
  }
  auto *block = static_cast<unsigned char *>(std::malloc(size != 0 ? size : 1));
  if (block == nullptr) {
    xol_set_error(xol_error_no_memory);
    return -1;
  }
  auto *syms = reinterpret_cast<xol_symbol *>(block);
  // Names begin after room for count symbols, not n, since the final n is unknown until the loop
  // ends.
  char *names = reinterpret_cast<char *>(block + count * sizeof(xol_symbol));
  char *names_end = reinterpret_cast<char *>(block + size);
  int64_t n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const xol_reloc *r = &relocs[i];
    xol_vma addr = be->plt_sym_val(i, plt, r);
    // An address of -1 marks a relocation without a PLT entry. As n stays put, the returned
    // symbols have no gaps.
    if (addr == static_cast<xol_vma>(-1)) continue;
    xol_symbol *s = &syms[n];
    *s = **r->symbol;
    if ((s->flags & SYMF_LOCAL) == 0) s->flags |= SYMF_GLOBAL;
    s->flags |= SYMF_SYNTHETIC;
    s->section = plt;
    // Symbol values are relative to their section: address 0x1030 in a .plt at 0x1020 becomes
    // 0x10.
    s->value = addr - plt->vma;
    s->scratch.p = nullptr;
    s->name = names;
    size_t room = static_cast<size_t>(names_end - names);
    int len;
    if (r->addend != 0) {
      // Masking keeps a sign-extended 32-bit addend within its 8 digits: 0xfffffffffffffff0 prints
      // as fffffff0.
      uint64_t addend = is64 ? r->addend : (r->addend & 0xffffffffu);
      len = std::snprintf(names, room, "%s+0x%" PRIx64 "@plt", (*r->symbol)->name, addend);
    } else {
      len = std::snprintf(names, room, "%s@plt", (*r->symbol)->name);
    }
    // snprintf's result leaves out the terminator, so a length equal to room already means a
    // cut-off name. The loop then ends with the n symbols completed so far.
    if (len < 0 || static_cast<size_t>(len) >= room) break;
    names += len + 1;
    ++n;
  }
  *ret = syms;
  return n;
}

}  // extern "C"
