// The slots that every ELF target vector shares, as one constexpr helper:
// a vector states its name, byte order, class and back-end record, and
// gets the ELF recognisers, constructors and readers.  Slots that belong
// to code not in the library yet keep the stubs of the core.
#ifndef XOL_ELF_TARGET_H
#define XOL_ELF_TARGET_H

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include <xol/archive.h>
#include <xol/link.h>
#include <xol/reloc.h>

#include "core/archive-internal.h"
#include "core/target-internal.h"
#include "elf/elf-internal.h"

namespace xol_elf {

// The base of every ELF back-end record: the generic hooks and constants
// of the ELF reader for files of class ELF_CLASS (32 or 64), any machine.
// A back end starts from it and sets what is its own: its machine, page
// sizes, target id and hooks (x86/elf-x86-targets.cc; the generic targets
// of elf-generic-targets.cc change only a few flags).  Hooks that the
// generic ELF code provides for every target are set here once.
constexpr elf_backend_record elf_backend(unsigned elf_class) {
  elf_backend_record r{};
  r.arch = xol_arch_unknown;
  r.target_id = elf_target_id_generic;
  r.elf_machine_code = 0;
  r.maxpagesize = 1;
  r.minpagesize = 1;
  r.commonpagesize = 1;
  r.dynamic_sec_flags =
      SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_IN_MEMORY | SECF_LINKER_CREATED;
  r.section_from_shdr = _xol_elf_make_section_from_shdr;
  r.get_sec_type_attr = _xol_elf_get_sec_type_attr;
  r.section_from_phdr = _xol_elf_make_section_from_phdr;
  r.link_order_error_handler = _xol_default_error_handler;
  r.post_process_headers = _xol_elf_set_osabi;
  r.create_dynamic_sections = _xol_elf_create_dynamic_sections;
  r.omit_section_dynsym = _xol_elf_link_omit_section_dynsym;
  r.gc_keep = _xol_elf_gc_keep;
  r.gc_mark_dynamic_ref = xol_elf_gc_mark_dynamic_ref_symbol;
  r.gc_mark_hook = _xol_elf_gc_mark_hook;
  r.gc_mark_extra_sections = _xol_elf_gc_mark_extra_sections;
  r.got_elt_size = _xol_elf_default_got_elt_size;
  r.eh_frame_address_size = _xol_elf_eh_frame_address_size;
  r.can_make_relative_eh_frame = _xol_elf_can_make_relative;
  r.can_make_lsda_relative_eh_frame = _xol_elf_can_make_relative;
  r.encode_eh_address = _xol_elf_encode_eh_address;
  r.size_info = elf_class == 64 ? &_xol_elf64_size_info : &_xol_elf32_size_info;
  r.xol_from_remote_memory =
      elf_class == 64 ? _xol_elf64_xol_from_remote_memory : _xol_elf32_xol_from_remote_memory;
  r.obj_attrs_section_type = ELF_SHT_GNU_ATTRIBUTES;
  r.static_tls_alignment = 1;
  r.stack_align = 16;
  r.want_got_sym = 1;
  r.want_dynbss = 1;
  r.default_execstack = 1;
  return r;
}

// The ELF class a back-end record reads and writes: 32 or 64.
constexpr unsigned elf_class_of(const elf_backend_record &r) {
  return r.size_info == &_xol_elf64_size_info ? 64 : 32;
}

constexpr xol_target elf_target(const char *name, xol_endian order, unsigned elf_class,
                                unsigned char priority, const elf_backend_record *backend) {
  xol_target t = xol_core::stub_target(name, xol_flavour_elf);
  xol_core::set_byte_order(t, order, order);
  t.object_flags = 0x181ff;
  t.section_flags = 0x3c1a13f;
  t.symbol_leading_char = 0;
  t.ar_pad_char = '/';
  t.ar_max_namelen = 15;
  t.match_priority = priority;
  bool is64 = elf_class == 64;
  t.check_format[xol_format_object] = is64 ? xol_elf64_object_p : xol_elf32_object_p;
  t.check_format[xol_format_core] = is64 ? xol_elf64_core_file_p : xol_elf32_core_file_p;
  t.set_format[xol_format_object] = xol_elf_make_object;
  t.set_format[xol_format_core] = xol_elf_mkcorefile;
  t.new_section_hook = _xol_elf_new_section_hook;
  t.get_section_contents = _xol_generic_get_section_contents;
  t.make_empty_symbol = _xol_elf_make_empty_symbol;
  t.get_symtab_upper_bound = _xol_elf_get_symtab_upper_bound;
  t.canonicalize_symtab = _xol_elf_canonicalize_symtab;
  t.get_symbol_info = _xol_elf_get_symbol_info;
  t.is_local_label_name = _xol_elf_is_local_label_name;
  t.get_dynamic_symtab_upper_bound = _xol_elf_get_dynamic_symtab_upper_bound;
  t.canonicalize_dynamic_symtab = _xol_elf_canonicalize_dynamic_symtab;
  t.get_reloc_upper_bound = _xol_elf_get_reloc_upper_bound;
  t.canonicalize_reloc = _xol_elf_canonicalize_reloc;
  t.get_dynamic_reloc_upper_bound = _xol_elf_get_dynamic_reloc_upper_bound;
  t.canonicalize_dynamic_reloc = _xol_elf_canonicalize_dynamic_reloc;
  t.core_file_failing_command =
      is64 ? xol_elf64_core_file_failing_command : xol_elf32_core_file_failing_command;
  t.core_file_failing_signal =
      is64 ? xol_elf64_core_file_failing_signal : xol_elf32_core_file_failing_signal;
  t.core_file_matches_executable_p =
      is64 ? xol_elf64_core_file_matches_executable_p : xol_elf32_core_file_matches_executable_p;
  t.core_file_pid = is64 ? xol_elf64_core_file_pid : xol_elf32_core_file_pid;
  t.set_arch_mach = _xol_elf_set_arch_mach;
  t.is_group_section = xol_elf_is_group_section;
  // The ELF link hash table and the ELF symbol adder; inputs of a link
  // whose table is another format's join it through the generic code.
  t.link_hash_table_create = _xol_elf_link_hash_table_create;
  t.link_hash_table_free = _xol_elf_link_hash_table_free;
  t.link_add_symbols = xol_elf_link_add_symbols;
  t.copy_link_hash_symbol_type = _xol_elf_copy_link_hash_symbol_type;
  t.lookup_section_flags = xol_elf_lookup_section_flags;
  t.section_already_linked = _xol_elf_section_already_linked;
  t.final_link = xol_elf_final_link;
  t.define_common_symbol = xol_generic_define_common_symbol;
  t.gc_sections = xol_elf_gc_sections;
  t.merge_sections = _xol_elf_merge_sections;
  t.get_relocated_section_contents = xol_generic_get_relocated_section_contents;
  // ELF objects are kept in System V archives.
  xol_ar::set_generic_archive_slots(t, false);
  t.close_and_cleanup = _xol_elf_close_and_cleanup;
  t.write_contents[xol_format_object] = _xol_elf_write_object_contents;
  t.write_contents[xol_format_core] = _xol_elf_write_corefile_contents;
  t.set_section_contents = _xol_elf_set_section_contents;
  t.sizeof_headers = _xol_elf_sizeof_headers;
  t.copy_private_xol_data = _xol_elf_copy_private_xol_data;
  t.init_private_section_data = _xol_elf_init_private_section_data;
  t.copy_private_section_data = _xol_elf_copy_private_section_data;
  t.copy_private_symbol_data = _xol_elf_copy_private_symbol_data;
  t.copy_private_header_data = _xol_elf_copy_private_header_data;
  t.print_private_xol_data = _xol_elf_print_private_xol_data;
  t.print_symbol = xol_elf_print_symbol;
  t.get_lineno = _xol_elf_get_lineno;
  t.find_nearest_line = _xol_elf_find_nearest_line;
  t.find_nearest_line_discriminator = _xol_elf_find_nearest_line_discriminator;
  t.find_line = _xol_elf_find_line;
  t.find_inliner_info = _xol_elf_find_inliner_info;
  t.get_synthetic_symtab = _xol_elf_get_synthetic_symtab;
  t.backend_record = backend;
  return t;
}

}  // namespace xol_elf

#endif
