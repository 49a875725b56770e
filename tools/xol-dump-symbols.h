// The symbol and relocation views of xol-dump and of the benchmark
// clients: symbol tables listed as llvm-nm lists them (value, the class
// letter of xol_decode_symclass, name; dynamic symbols with their version
// as name@VERSION or name@@VERSION) and as llvm-objdump -t lists them, and
// relocations as llvm-objdump -r
// lists them (offset, howto name, symbol with the addend; dynamic
// relocations as llvm-objdump -R does, without versions).
#ifndef XOL_TOOLS_XOL_DUMP_SYMBOLS_H
#define XOL_TOOLS_XOL_DUMP_SYMBOLS_H

#include <xol/demangle.h>
#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace xol_dump {

// --demangle: symbol names are shown demangled (xol_demangle, with the
// target's conventions), as llvm-nm -C and llvm-objdump -C show them.
inline bool demangle_names = false;

inline std::string display_name(xol *abfd, const char *name) {
  if (name == nullptr) return "";
  if (!demangle_names) return name;
  char *d = xol_demangle(abfd, name, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
  if (d == nullptr) return name;
  std::string out = d;
  std::free(d);
  return out;
}

inline bool is_elf_file(const xol *abfd) {
  return abfd->target->flavour == xol_flavour_elf && abfd->format_data != nullptr;
}

// The version of a dynamic ELF symbol as a suffix of its name: "" when it
// has none (index 0 or 1, or not a dynamic ELF symbol), "@NAME" for a
// hidden definition or a version needed from another file, "@@NAME" for a
// default definition.
inline std::string version_suffix(xol *abfd, const xol_symbol *sym) {
  if (!is_elf_file(abfd) || (sym->flags & SYMF_DYNAMIC) == 0) return "";
  const auto *esym = reinterpret_cast<const elf_symbol *>(sym);
  unsigned index = esym->version & ELF_VERSYM_VERSION;
  bool hidden = (esym->version & ELF_VERSYM_HIDDEN) != 0;
  if (index <= 1) return "";
  const auto *t = static_cast<const elf_file_data *>(abfd->format_data);
  if (t->verdef != nullptr && index <= t->verdef_count && t->verdef[index - 1].vd_nodename &&
      t->verdef[index - 1].vd_ndx != 0)
    return std::string(hidden ? "@" : "@@") + t->verdef[index - 1].vd_nodename;
  for (uint32_t i = 0; i < t->verref_count; i++)
    for (const elf_internal_vernaux *a = t->verref[i].vn_auxptr; a; a = a->vna_nextptr)
      if (a->vna_other == index && a->vna_nodename) return std::string("@") + a->vna_nodename;
  return "";
}

// Reads the static or dynamic symbol table; false when the file has none
// or reading fails.
inline bool read_symbols(xol *abfd, bool dynamic, std::vector<xol_symbol *> *out) {
  out->clear();
  int64_t bytes =
      dynamic ? xol_get_dynamic_symtab_upper_bound(abfd) : xol_get_symtab_upper_bound(abfd);
  if (bytes < 0) return false;
  out->resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
  int64_t n = dynamic ? xol_canonicalize_dynamic_symtab(abfd, out->data())
                      : xol_canonicalize_symtab(abfd, out->data());
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

inline unsigned address_digits(const xol *abfd) {
  if (is_elf_file(abfd))
    return static_cast<const elf_file_data *>(abfd->format_data)
                       ->elf_header.e_ident[ELF_EI_CLASS] == ELF_CLASS32
               ? 8
               : 16;
  return abfd->arch != nullptr && abfd->arch->bits_per_address <= 32 ? 8 : 16;
}

// One line per symbol, as "llvm-nm --no-sort" prints them: section and
// file symbols are left out; undefined symbols get a blank value.
inline void print_nm(FILE *fp, xol *abfd, const std::vector<xol_symbol *> &syms) {
  unsigned digits = address_digits(abfd);
  std::string line;
  for (xol_symbol *sym : syms) {
    if ((sym->flags & (SYMF_SECTION_SYM | SYMF_FILE)) != 0) continue;
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, sym, &info);
    char buf[40];
    if (xol_is_undefined_symclass(info.symbol_class))
      std::snprintf(buf, sizeof buf, "%*s %c ", static_cast<int>(digits), "", info.symbol_class);
    else
      std::snprintf(buf, sizeof buf, "%0*" PRIx64 " %c ", static_cast<int>(digits),
                    static_cast<uint64_t>(info.value), info.symbol_class);
    line = buf;
    line += display_name(abfd, sym->name);
    if (sym->flags & SYMF_DYNAMIC) line += version_suffix(abfd, sym);
    line += '\n';
    std::fputs(line.c_str(), fp);
  }
}

// One line of "llvm-objdump -t": value, the seven flag columns of
// xol_print_symbol_vandf, section, size (the alignment of a common
// symbol), visibility and name.
inline std::string symbol_table_line(xol *abfd, xol_symbol *sym) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  if (fp == nullptr) return "";
  xol_print_symbol_vandf(abfd, fp, sym);
  std::fclose(fp);
  std::string line(buf, len);
  std::free(buf);
  uint64_t size = 0;
  const char *visibility = "";
  if (is_elf_file(abfd)) {
    const elf_internal_sym &isym = reinterpret_cast<const elf_symbol *>(sym)->internal_elf_sym;
    size = isym.st_size;
    static const char *const names[] = {"", ".internal ", ".hidden ", ".protected "};
    visibility = names[isym.st_other & 3];
    // A common symbol's value is its size; the size column shows its
    // alignment.
    if (sym->section != nullptr && xol_is_com_section(sym->section)) size = isym.st_value;
  }
  char tail[48];
  std::snprintf(tail, sizeof tail, "\t%0*" PRIx64 " ", static_cast<int>(address_digits(abfd)),
                size);
  line += ' ';
  // The plug-in target's common section has no name.
  const char *section = sym->section != nullptr ? sym->section->name : "*UND*";
  line += section != nullptr ? section : "";
  line += tail;
  line += visibility;
  line += display_name(abfd, sym->name);
  return line;
}

// The symbol a relocation names, as llvm-objdump -r shows it.
inline std::string reloc_symbol_name(const xol_reloc *r) {
  if (r->symbol == nullptr || *r->symbol == nullptr) return "*unknown*";
  const xol_symbol *s = *r->symbol;
  if (s == xol_abs_section_ptr->symbol) return "*ABS*";
  return s->name != nullptr ? s->name : "";
}

// Relocations of one section, or the dynamic relocations when SEC is null.
inline void print_relocs(FILE *fp, xol *abfd, xol_section *sec, xol_reloc **relocs, int64_t n) {
  unsigned digits = address_digits(abfd);
  if (sec != nullptr)
    std::fprintf(fp, "RELOCATION RECORDS FOR [%s]:\n", sec->name);
  else
    std::fprintf(fp, "DYNAMIC RELOCATION RECORDS\n");
  std::fprintf(fp, "%-*s %-24s VALUE\n", static_cast<int>(digits), "OFFSET", "TYPE");
  for (int64_t i = 0; i < n; i++) {
    const xol_reloc *r = relocs[i];
    const char *type =
        r->howto != nullptr && r->howto->name != nullptr ? r->howto->name : "*unknown*";
    std::string value = reloc_symbol_name(r);
    int64_t addend = static_cast<int64_t>(r->addend);
    char buf[32];
    if (addend > 0) {
      std::snprintf(buf, sizeof buf, "+0x%" PRIx64, static_cast<uint64_t>(addend));
      value += buf;
    } else if (addend < 0) {
      std::snprintf(buf, sizeof buf, "-0x%" PRIx64, -static_cast<uint64_t>(addend));
      value += buf;
    }
    std::fprintf(fp, "%0*" PRIx64 " %-24s %s\n", static_cast<int>(digits),
                 static_cast<uint64_t>(r->offset), type, value.c_str());
  }
  std::fputc('\n', fp);
}

// Every section's relocations, then the dynamic relocations; false when
// a read fails.
inline bool dump_relocs(FILE *fp, xol *abfd) {
  std::vector<xol_symbol *> syms, dynsyms;
  bool have_syms = read_symbols(abfd, false, &syms);
  bool ok = true;
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    int64_t bytes = xol_get_reloc_upper_bound(abfd, sec);
    if (bytes <= 8) continue;
    std::vector<xol_reloc *> rel(static_cast<size_t>(bytes) / sizeof(xol_reloc *) + 1);
    syms.push_back(nullptr);
    int64_t n = xol_canonicalize_reloc(abfd, sec, rel.data(), have_syms ? syms.data() : nullptr);
    syms.pop_back();
    if (n < 0) {
      ok = false;
      continue;
    }
    if (n > 0) print_relocs(fp, abfd, sec, rel.data(), n);
  }
  if (read_symbols(abfd, true, &dynsyms)) {
    int64_t bytes = xol_get_dynamic_reloc_upper_bound(abfd);
    if (bytes > 8) {
      std::vector<xol_reloc *> rel(static_cast<size_t>(bytes) / sizeof(xol_reloc *) + 1);
      dynsyms.push_back(nullptr);
      int64_t n = xol_canonicalize_dynamic_reloc(abfd, rel.data(), dynsyms.data());
      if (n < 0)
        ok = false;
      else if (n > 0)
        print_relocs(fp, abfd, nullptr, rel.data(), n);
    }
  }
  return ok;
}

}  // namespace xol_dump

#endif
