// Fuzz target: ELF object and core recognition, section headers, program
// headers, notes, groups and attributes, the string reader over every
// section header the reader kept, and for objects the symbol tables, the
// dynamic symbols with their versions and every relocation table.
#include <cstdint>
#include <initializer_list>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include "fuzz/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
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
      if (format == xol_format_object) xol_fuzz::read_tables(abfd, size);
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
