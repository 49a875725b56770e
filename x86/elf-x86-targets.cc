// The fifteen x86 ELF targets and their back-end records.
//
// A record is built in three steps, each a constexpr function of the one
// before:
//   1. the base ELF record of the class (elf/elf-target.h, elf_backend);
//   2. the machine: x86_record(kX86_64 / kX32 / kL1OM / kK1OM / kI386) sets
//      what every target of the machine's family holds (the psABI's
//      constants, the family's hooks) and what the machine itself decides
//      (architecture, e_machine, recogniser hook);
//   3. an operating-system variant, if any: freebsd(), sol2(), nacl(),
//      vxworks() change the few fields that variant changes.
// A vector is then its name and its record (x86_vector): the class, the
// family's slots and the match priority (an OS/ABI-specific variant, which
// recognises only files of its OS/ABI, beats the plain vector) all follow
// from the record.  Adding a hook for the whole family is one line in
// x86_record; for one variant, one line in its modifier.
//
// The records carry the hooks that reading uses (recognition, per-file
// data, the x86-64 large-model special sections and unwind sections), the
// two header hooks of writing (large-model segments, ".reloc") and the PLT
// layouts of elf-x86-plt.cc; the link-time hooks join them with the x86
// linker.
#include <cstring>

#include <xol/arch.h>
#include <xol/elf-link.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "elf/elf-target.h"
#include "x86/elf-x86.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-relocs.h"

namespace {

using xol_elf::ELF_OSABI_FREEBSD;
using xol_elf::ELF_SHT_X86_64_UNWIND;

bool elf_x86_64_mkobject(xol *abfd) {
  return xol_elf_allocate_object(abfd, sizeof(elf_x86_file_data), elf_target_id_x86_64);
}

bool elf_i386_mkobject(xol *abfd) {
  return xol_elf_allocate_object(abfd, sizeof(elf_x86_file_data), elf_target_id_i386);
}

}  // namespace

extern "C" {

// The recognisers' hooks: the architecture and machine of a file the ELF
// recogniser accepted.  A failure to set them does not refuse the file.
bool elf_x86_64_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_i386, XOL_MACH_X86_64);
  return true;
}

bool elf_x86_64_x32_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_i386, XOL_MACH_X64_32);
  return true;
}

bool elf_x86_64_l1om_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_l1om, XOL_MACH_L1OM);
  return true;
}

bool elf_x86_64_k1om_object_p(xol *abfd) {
  xol_default_set_arch_mach(abfd, xol_arch_k1om, XOL_MACH_K1OM);
  return true;
}

bool elf_x86_64_section_from_shdr(xol *abfd, elf_internal_shdr *hdr, const char *name,
                                  int shindex) {
  if (hdr->sh_type != ELF_SHT_X86_64_UNWIND) return false;
  return _xol_elf_make_section_from_shdr(abfd, hdr, name, shindex);
}

// Relocations of an x86 file are scanned for an x86 output of the same
// ELF class only: an x32 file's 32-bit records do not fit a 64-bit link.
bool elf_x86_64_relocs_compatible(const xol_target *input, const xol_target *output) {
  if (input->flavour != xol_flavour_elf || output->flavour != xol_flavour_elf) return false;
  const elf_backend_record *a = xol_elf::backend(input), *b = xol_elf::backend(output);
  return a != nullptr && b != nullptr && a->size_info != nullptr && b->size_info != nullptr &&
         a->size_info->elf_class == b->size_info->elf_class &&
         _xol_elf_relocs_compatible(input, output);
}

// Large-model data (".lrodata", ".ldata") is loaded by segments of its own:
// one more program header for each of the two that an output loads.
int elf_x86_64_count_large_segments(xol *abfd, xol_link_info *) {
  int count = 0;
  for (const char *name : {".lrodata", ".ldata"}) {
    xol_section *s = xol_get_section_by_name(abfd, name);
    if (s != nullptr && (s->flags & SECF_LOAD)) count++;
  }
  return count;
}

// An output section named exactly ".reloc" (a PE relocation section kept in
// an ELF file) is written as plain data.
bool elf_i386_fake_section_header(xol *, elf_internal_shdr *hdr, xol_section *sec) {
  if (std::strcmp(sec->name, ".reloc") == 0) hdr->sh_type = ELF_SHT_PROGBITS;
  return true;
}

// i386 assemblers also make local labels starting with ".X".
bool elf_i386_is_local_label_name(xol *abfd, const char *name) {
  if (name[0] == '.' && name[1] == 'X') return true;
  return _xol_elf_is_local_label_name(abfd, name);
}

}  // extern "C"

namespace {

// The PLT entry of relocation I: after the 16-byte header, 16 bytes each.
xol_vma elf_x86_plt_sym_val(uint64_t i, const xol_section *plt, const xol_reloc *) {
  return plt->vma + (i + 1) * 16;
}

// i386 outputs put no section symbols in .dynsym and need no index
// section for them.
bool omit_every_section_dynsym(xol *, xol_link_info *, xol_section *) { return true; }
void no_index_section(xol *, xol_link_info *) {}

// Machine traits: what one machine of the x86 family decides.
struct X86Machine {
  unsigned elf_class;
  uint32_t e_machine;
  xol_architecture arch;
  bool x86_64_family;  // x86-64, x32, L1OM and K1OM; else i386
  bool (*object_p)(xol *);
};

constexpr X86Machine kX86_64{64, ELF_EM_X86_64, xol_arch_i386, true, elf_x86_64_object_p};
constexpr X86Machine kX32{32, ELF_EM_X86_64, xol_arch_i386, true, elf_x86_64_x32_object_p};
constexpr X86Machine kL1OM{64, ELF_EM_L1OM, xol_arch_l1om, true, elf_x86_64_l1om_object_p};
constexpr X86Machine kK1OM{64, ELF_EM_K1OM, xol_arch_k1om, true, elf_x86_64_k1om_object_p};
constexpr X86Machine kI386{32, ELF_EM_386, xol_arch_i386, false, nullptr};

// The record of a machine's plain target.
constexpr elf_backend_record x86_record(const X86Machine &m) {
  bool x86_64 = m.x86_64_family;
  elf_backend_record r = xol_elf::elf_backend(m.elf_class);
  r.arch = m.arch;
  r.elf_machine_code = m.e_machine;
  r.object_p = m.object_p;
  r.target_id = x86_64 ? elf_target_id_x86_64 : elf_target_id_i386;
  r.maxpagesize = x86_64 ? 0x200000 : 0x1000;
  r.minpagesize = 0x1000;
  r.commonpagesize = 0x1000;
  r.elf_info_to_howto = x86_64 ? elf_x86_64_info_to_howto : elf_i386_info_to_howto;
  r.elf_info_to_howto_rel = x86_64 ? nullptr : elf_i386_info_to_howto;
  r.is_function_type = _xol_elf_is_function_type;
  r.maybe_function_sym = _xol_elf_maybe_function_sym;
  r.reloc_type_class = _xol_elf_reloc_type_class;
  r.plt_sym_val = elf_x86_plt_sym_val;
  r.section_from_shdr = x86_64 ? elf_x86_64_section_from_shdr : _xol_elf_make_section_from_shdr;
  r.special_sections = x86_64 ? _xol_elf_x86_64_special_sections : nullptr;
  r.additional_program_headers = x86_64 ? elf_x86_64_count_large_segments : nullptr;
  r.fake_sections = x86_64 ? nullptr : elf_i386_fake_section_header;
  r.relocs_compatible = x86_64 ? elf_x86_64_relocs_compatible : _xol_elf_relocs_compatible;
  r.got_header_size = x86_64 ? 24 : 12;
  r.arch_data = x86_64 ? static_cast<const void *>(&xol_x86::x86_64_plt)
                       : static_cast<const void *>(&xol_x86::i386_arch_data);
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
  if (x86_64) {
    // The x86-64 family's link hooks.
    r.check_relocs = elf_x86_64_scan_relocs;
    r.gc_sweep_hook = elf_x86_64_gc_sweep_hook;
    r.gc_mark_hook = elf_x86_64_gc_mark_hook;
    r.copy_indirect_symbol = elf_x86_64_link_hash_copy_indirect;
    r.create_dynamic_sections = elf_x86_64_create_dynamic_sections;
    r.adjust_dynamic_symbol = elf_x86_64_adjust_dynamic_symbol;
    r.always_size_sections = elf_x86_64_define_tls_module_base;
    r.size_dynamic_sections = elf_x86_64_size_dynamic_sections;
    r.relocate_section = elf_x86_64_relocate_section;
    r.finish_dynamic_symbol = elf_x86_64_finish_dynamic_symbol;
    r.finish_dynamic_sections = elf_x86_64_finish_dynamic_sections;
    r.reloc_type_class = elf_x86_64_reloc_type_class;
    r.hash_symbol = elf_x86_64_hash_symbol;
    r.plt_sym_val = elf_x86_64_plt_entry_address;
    r.parse_prstatus_note = elf_x86_64_read_prstatus_note;
    r.parse_psinfo_note = elf_x86_64_read_psinfo_note;
    r.write_core_note = elf_x86_64_write_core_note;
    r.add_symbol_hook = elf_x86_64_add_symbol_hook;
    r.symbol_processing = elf_x86_64_symbol_processing;
    r.section_from_xol_section = elf_x86_64_section_from_xol_section;
    r.common_definition = elf_x86_64_common_definition;
    r.common_section_index = elf_x86_64_common_section_index;
    r.common_section = elf_x86_64_common_section;
    r.merge_symbol = elf_x86_64_merge_symbol;
  } else {
    // The i386 family's link hooks.
    r.check_relocs = elf_i386_scan_relocs;
    r.gc_sweep_hook = elf_i386_gc_sweep_hook;
    r.gc_mark_hook = elf_i386_gc_mark_hook;
    r.copy_indirect_symbol = elf_i386_link_hash_copy_indirect;
    r.create_dynamic_sections = elf_i386_create_dynamic_sections;
    r.adjust_dynamic_symbol = elf_i386_adjust_dynamic_symbol;
    r.always_size_sections = elf_i386_define_tls_module_base;
    r.size_dynamic_sections = elf_i386_size_dynamic_sections;
    r.relocate_section = elf_i386_relocate_section;
    r.finish_dynamic_symbol = elf_i386_finish_dynamic_symbol;
    r.finish_dynamic_sections = elf_i386_finish_dynamic_sections;
    r.hash_symbol = elf_i386_hash_symbol;
    // The i386 family's small hooks and sharable-data slots.
    r.reloc_type_class = elf_i386_reloc_type_class;
    r.plt_sym_val = elf_i386_plt_entry_address;
    r.parse_prstatus_note = elf_i386_read_prstatus_note;
    r.parse_psinfo_note = elf_i386_read_psinfo_note;
    r.add_symbol_hook = elf_i386_add_symbol_hook;
    r.symbol_processing = _xol_elf_sharable_symbol_processing;
    r.section_from_xol_section = _xol_elf_sharable_section_from_xol_section;
    r.common_definition = _xol_elf_sharable_common_definition;
    r.common_section_index = _xol_elf_sharable_common_section_index;
    r.common_section = _xol_elf_sharable_common_section;
    r.merge_symbol = _xol_elf_sharable_merge_symbol;
    r.omit_section_dynsym = omit_every_section_dynsym;
    r.init_index_section = no_index_section;
  }
  return r;
}

// The operating-system variants.
constexpr elf_backend_record freebsd(elf_backend_record r) {
  r.elf_osabi = ELF_OSABI_FREEBSD;
  if (r.target_id == elf_target_id_i386) r.add_symbol_hook = nullptr;
  return r;
}

constexpr elf_backend_record sol2(elf_backend_record r) {
  if (r.target_id == elf_target_id_i386) r.add_symbol_hook = nullptr;
  r.static_tls_alignment = r.target_id == elf_target_id_x86_64 ? 16 : 8;
  r.want_plt_sym = 1;
  return r;
}

// Native Client: 64 KiB pages and a PLT of 32-byte bundles.
constexpr elf_backend_record nacl(elf_backend_record r) {
  r.maxpagesize = r.minpagesize = r.commonpagesize = 0x10000;
  r.plt_alignment = 5;
  if (r.target_id == elf_target_id_i386) r.add_symbol_hook = nullptr;
  // The headers leave the code segment for the first read-only data one.
  r.modify_segment_map = nacl_modify_segment_map;
  r.modify_program_headers = nacl_modify_program_headers;
  r.arch_data = r.target_id == elf_target_id_x86_64
                    ? static_cast<const void *>(&xol_x86::x86_64_nacl_plt)
                    : static_cast<const void *>(&xol_x86::i386_nacl_arch_data);
  return r;
}

constexpr elf_backend_record vxworks(elf_backend_record r) {
  r.maxpagesize = r.minpagesize = r.commonpagesize = 0x10000;
  r.want_plt_sym = 1;
  r.arch_data = &xol_x86::i386_vxworks_arch_data;
  // The VxWorks loader's symbols, PLT relocations and emitted relocations.
  r.add_symbol_hook = elf_vxworks_add_symbol_hook;
  r.link_output_symbol_hook = elf_vxworks_link_output_symbol_hook;
  r.relocs_compatible = _xol_elf_default_relocs_compatible;
  r.final_write_processing = elf_vxworks_final_write_processing;
  r.emit_relocs = elf_vxworks_emit_relocs;
  r.post_process_headers = nullptr;
  return r;
}

// The vector of a record.  Its constants come from the record's constant
// IMAGE, so the vector is initialised at compile time (a vector read from a
// writable record would be set up by a static constructor, and a client's
// own static constructor could copy it before then); the vector points at
// the writable copy BE.
constexpr xol_target x86_vector(const char *name, const elf_backend_record &image,
                                const elf_backend_record *be) {
  bool x86_64 = image.target_id == elf_target_id_x86_64;
  unsigned char priority = image.elf_osabi != 0 ? 0 : 1;
  xol_target t =
      xol_elf::elf_target(name, xol_endian_little, xol_elf::elf_class_of(image), priority, be);
  t.set_format[xol_format_object] = x86_64 ? elf_x86_64_mkobject : elf_i386_mkobject;
  if (!x86_64) t.is_local_label_name = elf_i386_is_local_label_name;
  t.link_hash_table_create =
      x86_64 ? elf_x86_64_link_hash_table_create : elf_i386_link_hash_table_create;
  t.link_hash_table_free = x86_64 ? elf_x86_64_link_hash_table_free : elf_i386_link_hash_table_free;
  t.reloc_type_lookup = x86_64 ? elf_x86_64_reloc_type_lookup : elf_i386_reloc_type_lookup;
  t.reloc_name_lookup = x86_64 ? elf_x86_64_reloc_name_lookup : elf_i386_reloc_name_lookup;
  return t;
}

constexpr elf_backend_record x86_64_record_image = x86_record(kX86_64);
constexpr elf_backend_record x86_64_freebsd_record_image = freebsd(x86_64_record_image);
constexpr elf_backend_record x86_64_sol2_record_image = sol2(x86_64_record_image);
constexpr elf_backend_record x86_64_nacl_record_image = nacl(x86_64_record_image);
constexpr elf_backend_record x32_record_image = x86_record(kX32);
constexpr elf_backend_record x32_nacl_record_image = nacl(x32_record_image);
constexpr elf_backend_record l1om_record_image = x86_record(kL1OM);
constexpr elf_backend_record l1om_freebsd_record_image = freebsd(l1om_record_image);
constexpr elf_backend_record k1om_record_image = x86_record(kK1OM);
constexpr elf_backend_record k1om_freebsd_record_image = freebsd(k1om_record_image);
constexpr elf_backend_record i386_record_image = x86_record(kI386);
constexpr elf_backend_record i386_freebsd_record_image = freebsd(i386_record_image);
constexpr elf_backend_record i386_sol2_record_image = sol2(i386_record_image);
constexpr elf_backend_record i386_nacl_record_image = nacl(i386_record_image);
constexpr elf_backend_record i386_vxworks_record_image = vxworks(i386_record_image);

// The records the vectors use are writable copies: the page-size setters
// change them at run time.
constinit elf_backend_record x86_64_record = x86_64_record_image;
constinit elf_backend_record x86_64_freebsd_record = x86_64_freebsd_record_image;
constinit elf_backend_record x86_64_sol2_record = x86_64_sol2_record_image;
constinit elf_backend_record x86_64_nacl_record = x86_64_nacl_record_image;
constinit elf_backend_record x32_record = x32_record_image;
constinit elf_backend_record x32_nacl_record = x32_nacl_record_image;
constinit elf_backend_record l1om_record = l1om_record_image;
constinit elf_backend_record l1om_freebsd_record = l1om_freebsd_record_image;
constinit elf_backend_record k1om_record = k1om_record_image;
constinit elf_backend_record k1om_freebsd_record = k1om_freebsd_record_image;
constinit elf_backend_record i386_record = i386_record_image;
constinit elf_backend_record i386_freebsd_record = i386_freebsd_record_image;
constinit elf_backend_record i386_sol2_record = i386_sol2_record_image;
constinit elf_backend_record i386_nacl_record = i386_nacl_record_image;
constinit elf_backend_record i386_vxworks_record = i386_vxworks_record_image;

}  // namespace

extern "C" {

extern const constinit xol_target xol_elf64_x86_64_vec =
    x86_vector("elf64-x86-64", x86_64_record_image, &x86_64_record);
extern const constinit xol_target xol_elf64_x86_64_freebsd_vec =
    x86_vector("elf64-x86-64-freebsd", x86_64_freebsd_record_image, &x86_64_freebsd_record);
extern const constinit xol_target xol_elf64_x86_64_sol2_vec =
    x86_vector("elf64-x86-64-sol2", x86_64_sol2_record_image, &x86_64_sol2_record);
extern const constinit xol_target xol_elf64_x86_64_nacl_vec =
    x86_vector("elf64-x86-64-nacl", x86_64_nacl_record_image, &x86_64_nacl_record);
extern const constinit xol_target xol_elf32_x86_64_nacl_vec =
    x86_vector("elf32-x86-64-nacl", x32_nacl_record_image, &x32_nacl_record);
extern const constinit xol_target xol_elf32_x86_64_vec =
    x86_vector("elf32-x86-64", x32_record_image, &x32_record);
extern const constinit xol_target xol_elf64_l1om_vec =
    x86_vector("elf64-l1om", l1om_record_image, &l1om_record);
extern const constinit xol_target xol_elf64_l1om_freebsd_vec =
    x86_vector("elf64-l1om-freebsd", l1om_freebsd_record_image, &l1om_freebsd_record);
extern const constinit xol_target xol_elf64_k1om_vec =
    x86_vector("elf64-k1om", k1om_record_image, &k1om_record);
extern const constinit xol_target xol_elf64_k1om_freebsd_vec =
    x86_vector("elf64-k1om-freebsd", k1om_freebsd_record_image, &k1om_freebsd_record);
extern const constinit xol_target xol_elf32_i386_vec =
    x86_vector("elf32-i386", i386_record_image, &i386_record);
extern const constinit xol_target xol_elf32_i386_freebsd_vec =
    x86_vector("elf32-i386-freebsd", i386_freebsd_record_image, &i386_freebsd_record);
extern const constinit xol_target xol_elf32_i386_sol2_vec =
    x86_vector("elf32-i386-sol2", i386_sol2_record_image, &i386_sol2_record);
extern const constinit xol_target xol_elf32_i386_nacl_vec =
    x86_vector("elf32-i386-nacl", i386_nacl_record_image, &i386_nacl_record);
extern const constinit xol_target xol_elf32_i386_vxworks_vec =
    x86_vector("elf32-i386-vxworks", i386_vxworks_record_image, &i386_vxworks_record);

}  // extern "C"
