// Reading ELF symbol tables into canonical symbols.
//
// An ELF file has at most one static symbol table (SHT_SYMTAB, with an
// SHT_SYMTAB_SHNDX companion when some symbol's section index does not fit
// 16 bits) and one dynamic symbol table (SHT_DYNSYM, with ".gnu.version"
// giving each dynamic symbol its version index).  Entry 0 of both is the
// null symbol and is never handed out.  Local symbols come first: sh_info
// is the index of the first non-local entry.
//
// Each entry becomes an elf_symbol: the canonical xol_symbol (name, value,
// flags, section) followed by the host-form ELF symbol and its version.
// Values of executables and shared objects are virtual addresses; they are
// made relative to the symbol's section, as in relocatable objects.
//
// The lower-level readers here serve the linker and the back ends too: a
// bulk reader of host-form symbols, a name lookup and a direct-mapped
// cache of 32 symbols by index for relocation processing.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/symbol.h>

#include "core/messages.h"
#include "elf/elf-internal.h"

namespace xol_elf {
namespace {

constexpr unsigned kSTB_LOCAL = 0, kSTB_GLOBAL = 1, kSTB_WEAK = 2, kSTB_SECONDARY = 3,
                   kSTB_GNU_UNIQUE = 10;
constexpr unsigned kSTT_OBJECT = 1, kSTT_FUNC = 2, kSTT_SECTION = 3, kSTT_FILE = 4, kSTT_COMMON = 5,
                   kSTT_TLS = 6, kSTT_TYPE_8 = 8, kSTT_TYPE_9 = 9, kSTT_GNU_IFUNC = 10;

inline unsigned st_bind(unsigned char info) { return info >> 4; }
inline unsigned st_type(unsigned char info) { return info & 0xf; }

const elf_size_info *size_info(const xol *abfd) { return backend(abfd)->size_info; }

// The number of entries of a symbol table section.
uint64_t entry_count(const xol *abfd, const elf_internal_shdr &hdr) {
  return hdr.sh_size / size_info(abfd)->sizeof_sym;
}

uint32_t binding_flags(unsigned bind, const xol_section *sec) {
  switch (bind) {
    case kSTB_LOCAL: return SYMF_LOCAL;
    case kSTB_GLOBAL: return xol_is_und_section(sec) || xol_is_com_section(sec) ? 0 : SYMF_GLOBAL;
    case kSTB_WEAK: return SYMF_WEAK;
    case kSTB_SECONDARY: return SYMF_SECONDARY;
    case kSTB_GNU_UNIQUE: return SYMF_UNIQUE;
    default: return 0;
  }
}

uint32_t type_flags(unsigned type) {
  switch (type) {
    case kSTT_OBJECT:
    case kSTT_COMMON: return SYMF_OBJECT;
    case kSTT_FUNC: return SYMF_FUNCTION;
    case kSTT_SECTION: return SYMF_SECTION_SYM | SYMF_DEBUGGING;
    case kSTT_FILE: return SYMF_FILE | SYMF_DEBUGGING;
    case kSTT_TLS: return SYMF_THREAD_LOCAL;
    case kSTT_TYPE_8: return SYMF_ELF_TYPE_8;
    case kSTT_TYPE_9: return SYMF_ELF_TYPE_9;
    case kSTT_GNU_IFUNC: return SYMF_INDIRECT_FUNCTION;
    default: return 0;
  }
}

// The section of a plug-in file that receives its common symbols.
xol_section *plugin_common_section(xol *abfd) {
  xol_section *sec = xol_get_section_by_name(abfd, "COMMON");
  if (sec != nullptr) return sec;
  return xol_make_section_with_flags(abfd, "COMMON",
                                     SECF_ALLOC | SECF_IS_COMMON | SECF_EXCLUDE | SECF_KEEP);
}

// The ".gnu.version" entries of a dynamic symbol table with COUNT entries:
// an empty view with *FAILED clear when the table has no usable versions,
// a failed one with *FAILED set on a read failure.
View read_versions(xol *abfd, const elf_internal_shdr *verhdr, uint64_t count, bool *failed) {
  *failed = false;
  if (verhdr == nullptr) return {};
  uint64_t vcount = verhdr->sh_size / ELF_SIZEOF_VERSYM;
  if (vcount != count) {
    xol_core::report("%s: version count (%ld) does not match symbol count (%ld)", abfd->filename,
                     static_cast<long>(vcount), static_cast<long>(count));
    return {};
  }
  if (count == 0) return {};
  View v = View::read(abfd, verhdr->sh_offset, verhdr->sh_size);
  if (!v) *failed = true;
  return v;
}

long slurp_symbol_table(xol *abfd, xol_symbol **symptrs, bool dynamic) {
  elf_file_data *t = tdata(abfd);
  const elf_backend_record *be = backend(abfd);
  const elf_internal_shdr *verhdr = nullptr;
  elf_internal_shdr *hdr;
  if (dynamic) {
    hdr = &t->dynsymtab_hdr;
    if (t->dynversym_section != 0) verhdr = &t->dynversym_hdr;
    if (((t->dynverdef_section != 0 && t->verdef == nullptr) ||
         (t->dynverref_section != 0 && t->verref == nullptr)) &&
        !_xol_elf_slurp_version_tables(abfd, false))
      return -1;
  } else {
    hdr = &t->symtab_hdr;
  }

  uint64_t count = entry_count(abfd, *hdr);
  elf_symbol *records = nullptr;
  long result = 0;
  if (count > 1) {
    elf_internal_sym *isyms = xol_elf_get_elf_syms(abfd, hdr, count, 0, nullptr, nullptr, nullptr);
    if (isyms == nullptr) return -1;
    // The bulk reader's heap block, given back on every way out.
    auto give_back = [](elf_internal_sym *p) { std::free(p); };
    std::unique_ptr<elf_internal_sym, decltype(give_back)> owned(
        reinterpret_cast<unsigned char *>(isyms) != hdr->contents ? isyms : nullptr, give_back);
    // Every field of a record is set below.
    records = static_cast<elf_symbol *>(xol_alloc2(abfd, count - 1, sizeof(elf_symbol)));
    if (records == nullptr) return -1;
    bool failed;
    View versions = read_versions(abfd, verhdr, count, &failed);
    if (failed) return -1;

    bool rebase = (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0;
    bool big = big_endian(abfd);
    for (uint64_t i = 1; i < count; i++) {
      elf_symbol *sym = &records[i - 1];
      elf_internal_sym *isym = &isyms[i];
      sym->internal_elf_sym = *isym;
      sym->tc_data = nullptr;
      sym->version = 0;
      sym->symbol.scratch.i = 0;
      sym->symbol.owner = abfd;
      sym->symbol.name = xol_elf_sym_name(abfd, hdr, isym, nullptr);
      sym->symbol.value = isym->st_value;

      xol_section *sec;
      if (isym->st_shndx == ELF_SHN_UNDEF) {
        sec = xol_und_section_ptr;
      } else if (isym->st_shndx == ELF_SHN_ABS) {
        sec = xol_abs_section_ptr;
      } else if (isym->st_shndx == ELF_SHN_COMMON) {
        sec = xol_com_section_ptr;
        if ((abfd->flags & FILEF_PLUGIN) != 0) {
          sec = plugin_common_section(abfd);
          if (sec == nullptr) return -1;
        }
        sym->symbol.value = isym->st_size;
      } else {
        sec = xol_section_from_elf_index(abfd, isym->st_shndx);
        if (sec == nullptr) sec = xol_abs_section_ptr;
      }
      sym->symbol.section = sec;
      if (rebase) sym->symbol.value -= sec->vma;

      if (t->bad_symtab == 0 && i < hdr->sh_info && st_bind(isym->st_info) != kSTB_LOCAL) {
        xol_core::report("%s: corrupted local symbol `%s'", abfd->filename, sym->symbol.name);
        isym->st_info = static_cast<unsigned char>(st_type(isym->st_info));
        sym->internal_elf_sym.st_info = isym->st_info;
      }

      uint32_t flags = binding_flags(st_bind(isym->st_info), sec);
      flags |= type_flags(st_type(isym->st_info));
      if (dynamic) flags |= SYMF_DYNAMIC;
      sym->symbol.flags = flags;
      if (const Versym *v = versions.at<Versym>(i * ELF_SIZEOF_VERSYM)) sym->version = v->get(big);
      if (be->symbol_processing != nullptr) be->symbol_processing(abfd, &sym->symbol);
    }
    result = static_cast<long>(count - 1);
    if (be->symbol_table_processing != nullptr)
      be->symbol_table_processing(abfd, &records[0].symbol, static_cast<unsigned>(result));
  }

  if (symptrs != nullptr) {
    for (long i = 0; i < result; i++) symptrs[i] = &records[i].symbol;
    symptrs[result] = nullptr;
  }
  return result;
}

int64_t upper_bound(xol *abfd, const elf_internal_shdr &hdr) {
  // The bound sizes the caller's array: a table larger than the file is
  // refused before it can ask for more memory than the file could fill.
  int64_t fsize = file_size(abfd);
  if (fsize >= 0 && hdr.sh_size > static_cast<uint64_t>(fsize)) {
    xol_set_error(xol_error_file_truncated);
    return -1;
  }
  uint64_t count = entry_count(abfd, hdr);
  // The null entry is not returned, but its slot holds the terminator.
  if (count == 0) return 8;
  uint64_t bytes;
  if (mul_overflows(count, 8, &bytes) || bytes > INT64_MAX) {
    xol_set_error(xol_error_file_too_big);
    return -1;
  }
  return static_cast<int64_t>(bytes);
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

long xol_elf64_slurp_symbol_table(xol *abfd, xol_symbol **symptrs, bool dynamic) {
  return slurp_symbol_table(abfd, symptrs, dynamic);
}

long xol_elf32_slurp_symbol_table(xol *abfd, xol_symbol **symptrs, bool dynamic) {
  return slurp_symbol_table(abfd, symptrs, dynamic);
}

int64_t _xol_elf_get_symtab_upper_bound(xol *abfd) {
  return upper_bound(abfd, tdata(abfd)->symtab_hdr);
}

int64_t _xol_elf_get_dynamic_symtab_upper_bound(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  if (t->dynsymtab_section == 0) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return upper_bound(abfd, t->dynsymtab_hdr);
}

int64_t _xol_elf_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  long count = size_info(abfd)->slurp_symbol_table(abfd, symbols, false);
  if (count >= 0) abfd->symbol_count = static_cast<uint32_t>(count);
  return count;
}

int64_t _xol_elf_canonicalize_dynamic_symtab(xol *abfd, xol_symbol **symbols) {
  long count = size_info(abfd)->slurp_symbol_table(abfd, symbols, true);
  if (count >= 0) abfd->dynamic_symbol_count = static_cast<uint32_t>(count);
  return count;
}

elf_internal_sym *xol_elf_get_elf_syms(xol *abfd, elf_internal_shdr *symtab_hdr, size_t symcount,
                                       size_t symoffset, elf_internal_sym *intsym_buf,
                                       void *extsym_buf, void *extshndx_buf) {
  if (symcount == 0) return intsym_buf;
  elf_file_data *t = tdata(abfd);
  const elf_size_info *si = size_info(abfd);
  const uint64_t extsym_size = si->sizeof_sym;

  // Position and size of the entries, checked against overflow; the read
  // itself fails on a file shorter than they claim.
  uint64_t skip, pos, bytes, ibytes;
  if (mul_overflows(symoffset, extsym_size, &skip) ||
      add_overflows(symtab_hdr->sh_offset, skip, &pos) ||
      mul_overflows(symcount, extsym_size, &bytes) ||
      mul_overflows(symcount, sizeof(elf_internal_sym), &ibytes)) {
    xol_set_error(xol_error_file_too_big);
    return nullptr;
  }

  const elf_internal_shdr *shndx_hdr = nullptr;
  if (symtab_hdr == &t->symtab_hdr && t->symtab_shndx_hdr.sh_size != 0)
    shndx_hdr = &t->symtab_shndx_hdr;

  // The entries, and their section-index words, in the caller's buffers
  // or in views of the file.
  View ext_view, shndx_view;
  const unsigned char *ext = static_cast<unsigned char *>(extsym_buf);
  if (ext == nullptr) {
    // The whole table may be at hand from reading the group signatures.
    if (symoffset == 0 && bytes == symtab_hdr->sh_size)
      ext_view = take_group_symbols(abfd, pos, bytes);
    if (!ext_view) ext_view = View::read(abfd, pos, bytes);
    if (!ext_view) return nullptr;
    ext = ext_view.data();
  } else if (!read_bytes(abfd, pos, extsym_buf, bytes)) {
    return nullptr;
  }

  const unsigned char *shndx = nullptr;
  if (shndx_hdr != nullptr) {
    uint64_t spos, sbytes;
    if (mul_overflows(symoffset, 4, &skip) || add_overflows(shndx_hdr->sh_offset, skip, &spos) ||
        mul_overflows(symcount, 4, &sbytes)) {
      xol_set_error(xol_error_file_too_big);
      return nullptr;
    }
    if (extshndx_buf == nullptr) {
      shndx_view = View::read(abfd, spos, sbytes);
      if (!shndx_view) return nullptr;
      shndx = shndx_view.data();
    } else if (!read_bytes(abfd, spos, extshndx_buf, sbytes)) {
      return nullptr;
    } else {
      shndx = static_cast<unsigned char *>(extshndx_buf);
    }
  }

  elf_internal_sym *isyms = intsym_buf;
  bool allocated = false;
  if (isyms == nullptr) {
    isyms = static_cast<elf_internal_sym *>(std::malloc(ibytes));
    if (isyms == nullptr) {
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
    allocated = true;
  }
  for (size_t i = 0; i < symcount; i++) {
    if (!si->swap_symbol_in(abfd, ext + i * extsym_size, shndx ? shndx + i * 4 : nullptr,
                            &isyms[i])) {
      xol_core::report("%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", abfd,
                       static_cast<unsigned long>(symoffset + i));
      xol_set_error(xol_error_bad_value);
      if (allocated) std::free(isyms);
      isyms = nullptr;
      break;
    }
  }
  return isyms;
}

const char *xol_elf_sym_name(xol *abfd, elf_internal_shdr *symtab_hdr, elf_internal_sym *isym,
                             xol_section *sym_sec) {
  elf_file_data *t = tdata(abfd);
  unsigned iname = isym->st_name;
  unsigned shindex = symtab_hdr->sh_link;
  if (iname == 0 && st_type(isym->st_info) == kSTT_SECTION && isym->st_shndx < t->num_sections &&
      t->section_headers != nullptr && t->section_headers[isym->st_shndx] != nullptr) {
    iname = t->section_headers[isym->st_shndx]->sh_name;
    shindex = t->elf_header.e_shstrndx;
  }
  const char *name = xol_elf_string_from_elf_section(abfd, shindex, iname);
  if (name == nullptr) return "(null)";
  if (sym_sec != nullptr && *name == '\0') return sym_sec->name;
  return name;
}

elf_internal_sym *xol_sym_from_r_symndx(elf_sym_cache *cache, xol *abfd, unsigned long symndx) {
  unsigned ent = static_cast<unsigned>(symndx % 32);
  if (cache->owner == abfd && cache->indx[ent] == static_cast<int64_t>(symndx))
    return &cache->syms[ent];

  elf_internal_shdr *symtab_hdr = &tdata(abfd)->symtab_hdr;
  if (symndx >= entry_count(abfd, *symtab_hdr)) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }

  // Read into a temporary first: a failed read must leave no slot that a
  // later lookup could take for a good symbol.
  elf_internal_sym sym;
  unsigned char esym[sizeof(ElfClass64::Sym)];
  unsigned char eshndx[4];
  if (xol_elf_get_elf_syms(abfd, symtab_hdr, 1, symndx, &sym, esym, eshndx) == nullptr)
    return nullptr;

  if (cache->owner != abfd) {
    for (int64_t &i : cache->indx) i = -1;
    cache->owner = abfd;
  }
  cache->syms[ent] = sym;
  cache->indx[ent] = static_cast<int64_t>(symndx);
  return &cache->syms[ent];
}

void _xol_elf_get_symbol_info(xol *, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
}

bool _xol_elf_is_local_label_name(xol *, const char *name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  return name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_';
}

bool _xol_elf_is_function_type(unsigned int type) {
  return type == kSTT_FUNC || type == kSTT_GNU_IFUNC;
}

xol_vma _xol_elf_maybe_function_sym(const xol_symbol *sym, xol_section *sec, xol_vma *code_off) {
  constexpr uint32_t kNotCode = SYMF_SECTION_SYM | SYMF_FILE | SYMF_OBJECT | SYMF_THREAD_LOCAL |
                                SYMF_ELF_TYPE_8 | SYMF_ELF_TYPE_9;
  if ((sym->flags & kNotCode) != 0 || sym->section != sec) return 0;
  *code_off = sym->value;
  if ((sym->flags & SYMF_SYNTHETIC) != 0) return 1;
  xol_vma size = reinterpret_cast<const elf_symbol *>(sym)->internal_elf_sym.st_size;
  return size == 0 ? 1 : size;
}

}  // extern "C"
