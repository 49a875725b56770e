// The x86 ELF targets that the readers need now: "elf64-x86-64" (the
// default target), "elf32-x86-64" (x32) and "elf32-i386", with their
// back-end records.  The records carry the constants of the psABIs and the
// hooks that reading uses (recognition, per-file data, the x86-64
// special sections and unwind sections); the link-time hooks are left
// empty until the x86 linker lands.
#include <xol/arch.h>

#include "elf/elf-internal.h"
#include "elf/elf-target.h"
#include "x86/elf-x86.h"
#include "x86/elf-x86-relocs.h"

namespace {

constexpr uint32_t kSHT_X86_64_UNWIND = 0x70000001u;

bool elf_x86_64_mkobject(xol *abfd) {
  return xol_elf_allocate_object(abfd, sizeof(elf_x86_file_data), elf_target_id_x86_64);
}

bool elf_i386_mkobject(xol *abfd) {
  return xol_elf_allocate_object(abfd, sizeof(elf_x86_file_data), elf_target_id_i386);
}

}  // namespace

extern "C" {

bool elf_x86_64_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_i386, XOL_MACH_X86_64);
  return true;
}

bool elf_x86_64_x32_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_i386, XOL_MACH_X64_32);
  return true;
}

bool elf_x86_64_section_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name,
                                  int shindex) {
  if (hdr->sh_type != kSHT_X86_64_UNWIND) return false;
  return _xol_elf_make_section_from_shdr(abfd, hdr, name, shindex);
}

}  // extern "C"

namespace {

constexpr elf_backend_record x86_record(bool x86_64, bool is64) {
  elf_backend_record r{};
  r.arch = xol_arch_i386;
  r.target_id = x86_64 ? elf_target_id_x86_64 : elf_target_id_i386;
  r.elf_machine_code = x86_64 ? ELF_EM_X86_64 : ELF_EM_386;
  r.elf_osabi = 0;
  r.maxpagesize = x86_64 ? 0x200000 : 0x1000;
  r.minpagesize = 0x1000;
  r.commonpagesize = 0x1000;
  r.dynamic_sec_flags = 0x104103;
  r.elf_info_to_howto = x86_64 ? elf_x86_64_info_to_howto : elf_i386_info_to_howto;
  r.elf_info_to_howto_rel = x86_64 ? nullptr : elf_i386_info_to_howto;
  r.is_function_type = _xol_elf_is_function_type;
  r.maybe_function_sym = _xol_elf_maybe_function_sym;
  r.reloc_type_class = _xol_elf_reloc_type_class;
  r.object_p = x86_64 ? (is64 ? elf_x86_64_object_p : elf_x86_64_x32_object_p) : nullptr;
  r.section_from_shdr = x86_64 ? elf_x86_64_section_from_shdr : _xol_elf_make_section_from_shdr;
  r.get_sec_type_attr = _xol_elf_get_sec_type_attr;
  r.section_from_phdr = _xol_elf_make_section_from_phdr;
  r.link_order_error_handler = _xol_default_error_handler;
  r.size_info = is64 ? &_xol_elf64_size_info : &_xol_elf32_size_info;
  r.special_sections = x86_64 ? _xol_elf_x86_64_special_sections : nullptr;
  r.got_header_size = x86_64 ? 24 : 12;
  r.obj_attrs_section_type = ELF_SHT_GNU_ATTRIBUTES;
  r.static_tls_alignment = 1;
  r.stack_align = 16;
  r.may_use_rel = !x86_64;
  r.may_use_rela = x86_64;
  r.default_use_rela = x86_64;
  r.rela_plts_and_copies = x86_64;
  r.rela_normal = x86_64;
  r.want_got_plt = 1;
  r.plt_readonly = 1;
  r.plt_alignment = 4;
  r.can_gc_sections = 1;
  r.can_refcount = 1;
  r.want_got_sym = 1;
  r.want_dynbss = 1;
  r.default_execstack = 1;
  return r;
}

constexpr elf_backend_record x86_64_record = x86_record(true, true);
constexpr elf_backend_record x32_record = x86_record(true, false);
constexpr elf_backend_record i386_record = x86_record(false, false);

constexpr xol_target x86_vector(const char *name, unsigned elf_class,
                                const elf_backend_record *be, bool x86_64) {
  xol_target t = xol_elf::elf_target(name, xol_endian_little, elf_class, 1, be);
  t.set_format[xol_format_object] = x86_64 ? elf_x86_64_mkobject : elf_i386_mkobject;
  t.reloc_type_lookup = x86_64 ? elf_x86_64_reloc_type_lookup : elf_i386_reloc_type_lookup;
  t.reloc_name_lookup = x86_64 ? elf_x86_64_reloc_name_lookup : elf_i386_reloc_name_lookup;
  return t;
}

}  // namespace

extern "C" {

extern const xol_target xol_elf64_x86_64_vec = x86_vector("elf64-x86-64", 64, &x86_64_record, true);
extern const xol_target xol_elf32_x86_64_vec = x86_vector("elf32-x86-64", 32, &x32_record, true);
extern const xol_target xol_elf32_i386_vec = x86_vector("elf32-i386", 32, &i386_record, false);

}  // extern "C"
