// The generic ELF targets "elf64-little", "elf64-big", "elf32-little" and
// "elf32-big": any machine, recognised after the machine-specific vectors
// by their worse match priority.  Their records hold the generic
// constants; the relocation hooks of these targets come with their own
// relocation code.
#include "elf/elf-internal.h"
#include "elf/elf-target.h"

namespace {

constexpr elf_backend_record generic_record(bool is64) {
  elf_backend_record r{};
  r.arch = xol_arch_unknown;
  r.target_id = elf_target_id_generic;
  r.elf_machine_code = 0;
  r.maxpagesize = 1;
  r.minpagesize = 1;
  r.commonpagesize = 1;
  r.dynamic_sec_flags = 0x104103;
  r.section_from_shdr = _xol_elf_make_section_from_shdr;
  r.get_sec_type_attr = _xol_elf_get_sec_type_attr;
  r.section_from_phdr = _xol_elf_make_section_from_phdr;
  r.link_order_error_handler = _xol_default_error_handler;
  r.size_info = is64 ? &_xol_elf64_size_info : &_xol_elf32_size_info;
  r.obj_attrs_section_type = ELF_SHT_GNU_ATTRIBUTES;
  r.static_tls_alignment = 1;
  r.stack_align = 16;
  r.may_use_rela = 1;
  r.default_use_rela = 1;
  r.rela_plts_and_copies = 1;
  r.plt_alignment = 2;
  r.want_got_sym = 1;
  r.want_dynbss = 1;
  r.default_execstack = 1;
  return r;
}

constexpr elf_backend_record generic64 = generic_record(true);
constexpr elf_backend_record generic32 = generic_record(false);

}  // namespace

extern "C" {

extern const xol_target xol_elf64_little_generic_vec =
    xol_elf::elf_target("elf64-little", xol_endian_little, 64, 2, &generic64);
extern const xol_target xol_elf64_big_generic_vec =
    xol_elf::elf_target("elf64-big", xol_endian_big, 64, 2, &generic64);
extern const xol_target xol_elf32_little_generic_vec =
    xol_elf::elf_target("elf32-little", xol_endian_little, 32, 2, &generic32);
extern const xol_target xol_elf32_big_generic_vec =
    xol_elf::elf_target("elf32-big", xol_endian_big, 32, 2, &generic32);

}  // extern "C"
