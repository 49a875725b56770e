// ELF output: the symbol table of a file written without a link (by a
// copier or an assembler), built from the descriptor's output symbols.
//
// ELF wants the local symbols first and sh_info of ".symtab" to be the
// index of the first global one.  Every output section needs a section
// symbol for relocations against it; a section that no symbol of the
// output stands for gets its own.  Each written symbol keeps its 1-based
// output index in its scratch word, which is how relocations and groups
// find their symbol indices afterwards.
//
// A symbol whose section index does not fit the 16-bit st_shndx
// (extended numbering) puts the real index in ".symtab_shndx" and 0xffff
// (SHN_XINDEX) in the symbol.  A copied absolute symbol that stood for one
// of the input's own tables carries a marker (0xffffff40..44) and gets the
// index of the same table of the output.
#include "core/messages.h"
#include "elf/elf-output.h"

#include <cstring>
#include <vector>

namespace xol_elf {
namespace {

constexpr uint32_t kMarkSymtab = 0xffffff40u;
constexpr uint32_t kMarkShndx = 0xffffff44u;

uint8_t st_info(unsigned bind, unsigned type) { return static_cast<uint8_t>((bind << 4) | type); }

constexpr unsigned kSTB_LOCAL = 0, kSTB_GLOBAL = 1, kSTB_WEAK = 2, kSTB_SECONDARY = 3,
                   kSTB_GNU_UNIQUE = 10;
constexpr unsigned kSTT_NOTYPE = 0, kSTT_OBJECT = 1, kSTT_FUNC = 2, kSTT_SECTION = 3, kSTT_FILE = 4,
                   kSTT_TLS = 6, kSTT_GNU_IFUNC = 10;

// The section of the output a symbol's section stands for.
xol_section *output_of(xol *abfd, xol_section *sec) {
  if (sec->owner != abfd && sec->output_section != nullptr) return sec->output_section;
  return sec;
}

// The output index of a table that a copied absolute symbol's marker names.
uint32_t marker_index(xol *abfd, uint32_t marker) {
  elf_file_data *t = tdata(abfd);
  switch (marker - kMarkSymtab) {
    case 0: return t->symtab_section;
    case 1: return t->dynsymtab_section;
    case 2: return odata(abfd)->strtab_section;
    case 3: return odata(abfd)->shstrtab_section;
    default: return t->symtab_shndx_section;
  }
}

unsigned symbol_type(const xol_symbol *sym, xol_section *sec) {
  uint32_t f = sym->flags;
  if ((f & SYMF_THREAD_LOCAL) || (sec != nullptr && (sec->flags & SECF_THREAD_LOCAL)))
    return kSTT_TLS;
  if (f & SYMF_INDIRECT_FUNCTION) return kSTT_GNU_IFUNC;
  if (f & SYMF_FUNCTION) return kSTT_FUNC;
  if (f & SYMF_OBJECT) return kSTT_OBJECT;
  if (f & SYMF_ELF_TYPE_8) return 8;
  if (f & SYMF_ELF_TYPE_9) return 9;
  return kSTT_NOTYPE;
}

// The alignment written as the value of a common symbol.
uint64_t common_alignment(const elf_symbol *es, uint64_t size) {
  if (es != nullptr && es->internal_elf_sym.st_value != 0) return es->internal_elf_sym.st_value;
  if (size >= 16) return 16;
  uint64_t a = 1;
  while (a < size) a <<= 1;
  return a;
}

// The section index of SYM in the output, or false after reporting.
bool section_index(xol *abfd, xol_symbol *sym, const elf_symbol *es, uint32_t *out) {
  xol_section *sec = sym->section;
  if (xol_is_abs_section(sec) && es != nullptr && es->internal_elf_sym.st_shndx != 0) {
    uint32_t v = es->internal_elf_sym.st_shndx;
    *out = v >= kMarkSymtab && v <= kMarkShndx ? marker_index(abfd, v) : ELF_SHN_ABS;
    return true;
  }
  sec = output_of(abfd, sec);
  uint32_t idx = _xol_elf_section_from_xol_section(abfd, sec);
  if (idx != 0xfffffeffu) {
    *out = idx;
    return true;
  }
  xol_section *same = xol_get_section_by_name(abfd, sec->name);
  if (same == nullptr) {
    xol_core::report("Unable to find equivalent output section for symbol '%s' from section '%s'",
                     sym->name != nullptr ? sym->name : "<Local sym>", sec->name);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  idx = _xol_elf_section_from_xol_section(abfd, same);
  if (idx == 0xfffffeffu) {
    // A section without an index cannot be named by any symbol.
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  *out = idx;
  return true;
}

bool fill_symbol(xol *abfd, xol_symbol *sym, xol_strtab *strtab, elf_internal_sym *out) {
  const elf_backend_record *be = backend(abfd);
  const elf_symbol *es = elf_symbol_of(sym);
  uint32_t f = sym->flags;
  xol_section *sec = sym->section;
  bool section_sym = (f & SYMF_SECTION_SYM) != 0;
  *out = elf_internal_sym{};

  if (section_sym && !(f & SYMF_GLOBAL) &&
      !(be->name_local_section_symbols != nullptr && be->name_local_section_symbols(abfd))) {
    out->st_name = 0;
  } else {
    uint64_t n = _xol_stringtab_add(strtab, sym->name != nullptr ? sym->name : "", true, false);
    if (n == static_cast<uint64_t>(-1)) return false;
    out->st_name = static_cast<uint32_t>(n);
  }
  if (es != nullptr) {
    out->st_size = es->internal_elf_sym.st_size;
    out->st_other = es->internal_elf_sym.st_other;
    out->st_target_internal = es->internal_elf_sym.st_target_internal;
  }

  bool common = !section_sym && xol_is_com_section(sec);
  if (common) {
    out->st_size = sym->value;
    out->st_value = common_alignment(es, sym->value);
    out->st_shndx = _xol_elf_section_from_xol_section(abfd, sec);
  } else {
    uint64_t value = sym->value;
    xol_section *os = sec;
    if (sec->output_section != nullptr) {
      value += sec->output_offset;
      os = sec->output_section;
    }
    if (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) value += os->vma;
    out->st_value = value;
    if (!section_index(abfd, sym, es, &out->st_shndx)) return false;
  }

  unsigned type = symbol_type(sym, sec);
  if (es != nullptr && be->symbol_type_hook != nullptr)
    type = static_cast<unsigned>(be->symbol_type_hook(
        const_cast<elf_internal_sym *>(&es->internal_elf_sym), static_cast<int>(type)));
  unsigned bind;
  if (section_sym) {
    type = kSTT_SECTION;
    bind = (f & SYMF_GLOBAL) ? kSTB_GLOBAL : kSTB_LOCAL;
  } else if (common) {
    bind = kSTB_GLOBAL;
  } else if (xol_is_und_section(sec)) {
    bind = (f & (SYMF_WEAK | SYMF_SECONDARY)) ? kSTB_WEAK : kSTB_GLOBAL;
  } else if (f & SYMF_FILE) {
    type = kSTT_FILE;
    bind = kSTB_LOCAL;
  } else if (f & SYMF_LOCAL) {
    bind = kSTB_LOCAL;
  } else if (f & SYMF_UNIQUE) {
    bind = kSTB_GNU_UNIQUE;
  } else if (f & SYMF_SECONDARY) {
    bind = kSTB_SECONDARY;
  } else if (f & SYMF_WEAK) {
    bind = kSTB_WEAK;
  } else if (f & SYMF_GLOBAL) {
    bind = kSTB_GLOBAL;
  } else {
    bind = kSTB_LOCAL;
  }
  out->st_info = st_info(bind, type);
  return true;
}

}  // namespace

bool build_symbol_table(xol *abfd, xol_strtab **strtab_out) {
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  const elf_size_info *si = size_info(abfd);
  *strtab_out = nullptr;

  // Section symbols by the generic index of their output section.
  uint32_t slots = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (static_cast<uint32_t>(s->index) + 1 > slots) slots = static_cast<uint32_t>(s->index) + 1;
  auto **sect_syms =
      static_cast<xol_symbol **>(xol_zalloc2(abfd, slots ? slots : 1, sizeof(void *)));
  if (sect_syms == nullptr) return false;
  o->section_symbols = sect_syms;
  o->num_section_syms = slots;

  xol_symbol **syms = abfd->symbols;
  uint32_t symcount = abfd->symbol_count;
  for (uint32_t i = 0; i < symcount; i++) {
    xol_symbol *sym = syms[i];
    if (!(sym->flags & SYMF_SECTION_SYM) || sym->value != 0 || elf_ignore_section_sym(abfd, sym) ||
        xol_is_abs_section(sym->section))
      continue;
    xol_section *sec = output_of(abfd, sym->section);
    if (sec->owner == abfd && static_cast<uint32_t>(sec->index) < slots)
      sect_syms[sec->index] = sym;
  }

  // Locals first, then globals, each in the order of the output symbols;
  // the new section symbols follow within their class.
  std::vector<xol_symbol *> locals, globals;
  for (uint32_t i = 0; i < symcount; i++) {
    xol_symbol *sym = syms[i];
    if (elf_ignore_section_sym(abfd, sym)) continue;
    (elf_sym_is_global(abfd, sym) ? globals : locals).push_back(sym);
  }
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (static_cast<uint32_t>(s->index) >= slots || sect_syms[s->index] != nullptr) continue;
    xol_symbol *sym = s->symbol;
    if (sym == nullptr) continue;
    sect_syms[s->index] = sym;
    (elf_sym_is_global(abfd, sym) ? globals : locals).push_back(sym);
  }
  uint64_t n = locals.size() + globals.size();
  auto **order = static_cast<xol_symbol **>(xol_alloc2(abfd, n + 1, sizeof(void *)));
  if (order == nullptr) return false;
  uint64_t k = 0;
  for (xol_symbol *s : locals) order[k++] = s;
  for (xol_symbol *s : globals) order[k++] = s;
  order[n] = nullptr;
  for (uint64_t i = 0; i < n; i++) order[i]->scratch.i = i + 1;
  abfd->symbols = order;
  abfd->symbol_count = static_cast<uint32_t>(n);

  uint64_t size;
  if (mul_overflows(n + 1, si->sizeof_sym, &size)) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  elf_internal_shdr *sh = &t->symtab_hdr;
  sh->sh_type = ELF_SHT_SYMTAB;
  sh->sh_entsize = si->sizeof_sym;
  sh->sh_info = static_cast<uint32_t>(locals.size() + 1);
  sh->sh_size = size;
  sh->sh_addralign = uint64_t{1} << si->log_file_align;
  sh->contents = static_cast<unsigned char *>(xol_zalloc(abfd, size));
  if (sh->contents == nullptr) return false;
  unsigned char *shndx = nullptr;
  if (t->symtab_shndx_section != 0) {
    elf_internal_shdr *xh = &t->symtab_shndx_hdr;
    xh->sh_type = ELF_SHT_SYMTAB_SHNDX;
    xh->sh_size = (n + 1) * 4;
    xh->sh_entsize = 4;
    xh->sh_addralign = 4;
    xh->contents = static_cast<unsigned char *>(xol_zalloc(abfd, xh->sh_size));
    if (xh->contents == nullptr) return false;
    shndx = xh->contents;
  }

  xol_strtab *strtab = _xol_elf_stringtab_init();
  if (strtab == nullptr) return false;
  for (uint64_t i = 0; i < n; i++) {
    elf_internal_sym isym;
    if (!fill_symbol(abfd, order[i], strtab, &isym)) {
      _xol_stringtab_free(strtab);
      return false;
    }
    si->swap_symbol_out(abfd, &isym, sh->contents + (i + 1) * si->sizeof_sym,
                        shndx != nullptr ? shndx + (i + 1) * 4 : nullptr);
  }

  elf_internal_shdr *st = &t->strtab_hdr;
  st->sh_type = ELF_SHT_STRTAB;
  st->sh_size = _xol_stringtab_size(strtab);
  st->sh_flags = 0;
  st->sh_addr = 0;
  st->sh_entsize = 0;
  st->sh_link = 0;
  st->sh_info = 0;
  st->sh_addralign = 1;
  *strtab_out = strtab;
  return true;
}

}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

xol_strtab *_xol_elf_stringtab_init(void) {
  xol_strtab *tab = _xol_stringtab_init();
  if (tab == nullptr) return nullptr;
  if (_xol_stringtab_add(tab, "", true, false) == static_cast<uint64_t>(-1)) {
    _xol_stringtab_free(tab);
    return nullptr;
  }
  return tab;
}

bool elf_sym_is_global(xol *abfd, xol_symbol *sym) {
  const elf_backend_record *be = backend(abfd);
  if (be->sym_is_global != nullptr) return be->sym_is_global(abfd, sym);
  return (sym->flags & (SYMF_GLOBAL | SYMF_WEAK | SYMF_UNIQUE | SYMF_SECONDARY)) != 0 ||
         xol_is_und_section(sym->section) || xol_is_com_section(sym->section);
}

bool elf_ignore_section_sym(xol *abfd, xol_symbol *sym) {
  if (!(sym->flags & SYMF_SECTION_SYM)) return false;
  const elf_symbol *es = elf_symbol_of(sym);
  xol_section *sec = sym->section;
  if (es != nullptr && es->internal_elf_sym.st_shndx != 0 && xol_is_abs_section(sec)) return true;
  if (xol_is_abs_section(sec)) return false;
  if (sec->owner == abfd) return false;
  xol_section *out = sec->output_section;
  return !(out != nullptr && out->owner == abfd && sec->output_offset == 0);
}

int _xol_elf_symbol_from_xol_symbol(xol *abfd, xol_symbol **symptr) {
  xol_symbol *sym = *symptr;
  uint64_t idx = sym->scratch.i;
  if (idx == 0 && (sym->flags & SYMF_SECTION_SYM) && sym->section != nullptr) {
    xol_section *sec = output_of(abfd, sym->section);
    elf_output_data *o = odata(abfd);
    if (sec->owner == abfd && o->section_symbols != nullptr &&
        static_cast<uint32_t>(sec->index) < o->num_section_syms &&
        o->section_symbols[sec->index] != nullptr) {
      idx = o->section_symbols[sec->index]->scratch.i;
      sym->scratch.i = idx;
    }
  }
  if (idx == 0 || idx > 0x7fffffffu) {
    xol_core::report("%B: symbol `%s' required but not present", abfd,
                     sym->name != nullptr ? sym->name : "");
    xol_set_error(xol_error_no_symbols);
    return -1;
  }
  return static_cast<int>(idx);
}

}  // extern "C"
