// Fuzz target: ELF object and core recognition, section headers, program
// headers, notes, groups and attributes, the string reader over every
// section header the reader kept, and for objects the symbol tables, the
// dynamic symbols with their versions and every relocation table.
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include "fuzz/walk.h"

namespace {

void ignore_errors(const char *, ...) {}

// Symbols, dynamic symbols (with versions) and every relocation table,
// touching each record the readers hand out.
void touch_relocs(xol_reloc **rel, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    volatile uint64_t sink = rel[i]->offset + rel[i]->addend;
    (void)sink;
    if (rel[i]->howto != nullptr) (void)std::strlen(rel[i]->howto->name);
    if (rel[i]->symbol != nullptr && *rel[i]->symbol != nullptr)
      (void)std::strlen((*rel[i]->symbol)->name);
  }
}

// Relocation sections may overlap, each claiming the same bytes for
// another section; tables are read only while the relocations read stay
// within one per 8 bytes of the input, so one input's work stays in
// proportion to its size.
void read_tables(xol *abfd, size_t input_size) {
  uint64_t budget = input_size / 8 + 64;
  std::vector<xol_symbol *> syms, dynsyms;
  bool have = false, have_dyn = false;
  int64_t bytes = xol_get_symtab_upper_bound(abfd);
  if (bytes >= 0) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
    int64_t n = xol_canonicalize_symtab(abfd, syms.data());
    have = n >= 0;
    for (int64_t i = 0; i < n; i++) {
      xol_symbol_summary info;
      xol_get_symbol_info(abfd, syms[i], &info);
      (void)std::strlen(syms[i]->name);
    }
  }
  bytes = xol_get_dynamic_symtab_upper_bound(abfd);
  if (bytes >= 0) {
    dynsyms.resize(static_cast<size_t>(bytes) / sizeof(xol_symbol *) + 1);
    int64_t n = xol_canonicalize_dynamic_symtab(abfd, dynsyms.data());
    have_dyn = n >= 0;
    for (int64_t i = 0; i < n; i++) (void)std::strlen(dynsyms[i]->name);
  }
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    int64_t rb = xol_get_reloc_upper_bound(abfd, s);
    if (rb <= 8 || !have) continue;
    if (static_cast<uint64_t>(rb) / sizeof(xol_reloc *) > budget) return;
    budget -= static_cast<uint64_t>(rb) / sizeof(xol_reloc *);
    std::vector<xol_reloc *> rel(static_cast<size_t>(rb) / sizeof(xol_reloc *) + 1);
    touch_relocs(rel.data(), xol_canonicalize_reloc(abfd, s, rel.data(), syms.data()));
  }
  if (have_dyn) {
    int64_t rb = xol_get_dynamic_reloc_upper_bound(abfd);
    if (rb > 8 && static_cast<uint64_t>(rb) / sizeof(xol_reloc *) <= budget) {
      std::vector<xol_reloc *> rel(static_cast<size_t>(rb) / sizeof(xol_reloc *) + 1);
      touch_relocs(rel.data(), xol_canonicalize_dynamic_reloc(abfd, rel.data(), dynsyms.data()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    xol_set_error_handler(ignore_errors);
    return true;
  }();
  (void)init;
  for (xol_format format : {xol_format_object, xol_format_core}) {
    xol_fuzz::Input in{data, size};
    xol *abfd = xol_fuzz::open(&in, "fuzz");
    if (abfd == nullptr) return 0;
    if (xol_check_format(abfd, format)) {
      auto *t = static_cast<elf_file_data *>(abfd->format_data);
      if (abfd->target->flavour == xol_flavour_elf && t != nullptr) {
        for (uint32_t i = 0; i < t->num_sections; i++)
          xol_elf_string_from_elf_section(abfd, t->elf_header.e_shstrndx,
                                          t->section_headers[i]->sh_name);
        long bound = xol_get_elf_phdr_upper_bound(abfd);
        (void)bound;
      }
      if (format == xol_format_object) read_tables(abfd, size);
      for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
        unsigned char buf[64];
        uint64_t n = s->size < sizeof buf ? s->size : sizeof buf;
        xol_get_section_contents(abfd, s, buf, 0, n);
      }
    }
    xol_close(abfd);
  }
  return 0;
}
