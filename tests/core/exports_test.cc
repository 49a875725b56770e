// The shared library exports every function and data object of the
// target, byte-order, architecture, section and symbol interfaces under
// its C name, as llvm-nm sees them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "common/testutil.h"

namespace {

// Compares two hand-kept lists of names with the dynamic symbol table of the built library. The
// test runs llvm-nm once, sorts its output into a set of functions and a set of objects, then
// looks up each listed name in the matching set and reports the absent ones. Adjacent literals
// join into one string that is split at white space, so the space before each closing quote is
// needed: without it the last name of one line and the first of the next would fuse into one
// unknown name.
const char *const functions =
    "_xol_dummy_target _xol_generic_find_line _xol_generic_find_nearest_line_discriminator "
    "_xol_generic_get_section_contents _xol_generic_get_section_contents_in_window "
    "_xol_generic_init_private_section_data _xol_generic_make_empty_symbol "
    "_xol_generic_minisymbol_to_symbol _xol_generic_new_section_hook _xol_generic_read_minisymbols "
    "_xol_generic_set_section_contents _xol_n1 _xol_nocore_core_file_failing_command "
    "_xol_nocore_core_file_failing_signal _xol_nocore_core_file_matches_executable_p "
    "_xol_nocore_core_file_pid _xol_norelocs_canonicalize_reloc _xol_norelocs_get_reloc_upper_bound "
    "core_file_matches_executable_p generic_core_file_matches_executable_p read_signed_leb128 "
    "read_unsigned_leb128 xol_0 xol_0l xol_0u xol_arch_bits_per_address xol_arch_bits_per_byte "
    "xol_arch_default_fill xol_arch_get_compatible xol_arch_i386_fill_with_nops "
    "xol_arch_i386_long_nop_fill xol_arch_i386_short_nop_fill xol_arch_list "
    "xol_arch_mach_octets_per_byte xol_cache_section_contents xol_canonicalize_dynamic_reloc "
    "xol_canonicalize_dynamic_symtab xol_canonicalize_reloc xol_canonicalize_symtab xol_check_format "
    "xol_check_format_matches xol_compress_section_contents xol_copy_link_hash_symbol_type "
    "xol_copy_private_header_data xol_copy_private_section_data xol_copy_private_symbol_data "
    "xol_copy_private_xol_data xol_core_file_failing_command xol_core_file_failing_signal "
    "xol_core_file_pid xol_decode_symclass xol_default_compatible xol_default_scan "
    "xol_default_set_arch_mach xol_define_common_symbol xol_discard_group xol_false xol_final_link "
    "xol_find_inliner_info xol_find_line xol_find_nearest_line xol_find_nearest_line_discriminator "
    "xol_find_target xol_format_string xol_fprintf_vma xol_gc_sections xol_generic_discard_group "
    "xol_generic_is_group_section xol_generic_is_local_label_name xol_get_arch xol_get_arch_info "
    "xol_get_bits xol_get_dynamic_reloc_upper_bound xol_get_dynamic_symtab_upper_bound "
    "xol_get_full_section_contents xol_get_lineno xol_get_linker_section xol_get_mach "
    "xol_get_next_section_by_name xol_get_reloc_upper_bound xol_get_relocated_section_contents "
    "xol_get_section_by_name xol_get_section_by_name_if xol_get_section_contents xol_get_symbol_info "
    "xol_get_symtab_upper_bound xol_get_synthetic_symtab xol_get_target_info "
    "xol_get_unique_section_name xol_getb16 xol_getb32 xol_getb64 xol_getb_signed_16 "
    "xol_getb_signed_32 xol_getb_signed_64 xol_getl16 xol_getl32 xol_getl64 xol_getl_signed_16 "
    "xol_getl_signed_32 xol_getl_signed_64 xol_i386_compatible xol_init "
    "xol_init_private_section_data xol_init_section_compress_status "
    "xol_init_section_decompress_status xol_is_group_section xol_is_local_label "
    "xol_is_local_label_name xol_is_section_compressed xol_is_undefined_symclass "
    "xol_leb128_terminated xol_link_add_symbols xol_link_hash_table_create xol_link_hash_table_free "
    "xol_link_just_syms xol_link_split_section xol_log2 xol_lookup_arch xol_lookup_section_flags "
    "xol_make_debug_symbol xol_make_empty_symbol xol_make_section xol_make_section_anyway "
    "xol_make_section_anyway_with_flags xol_make_section_old_way xol_make_section_with_flags "
    "xol_malloc xol_malloc2 xol_malloc_and_get_section xol_map_over_sections xol_merge_sections "
    "xol_minisymbol_to_symbol xol_nullvoidptr xol_octets_per_byte xol_openr_next_archived_file "
    "xol_print_private_xol_data xol_print_symbol xol_print_symbol_vandf xol_printable_arch_mach "
    "xol_printable_name xol_put_bits xol_putb16 xol_putb32 xol_putb64 xol_putl16 xol_putl32 "
    "xol_putl64 xol_read_minisymbols xol_realloc xol_realloc2 xol_realloc_or_free xol_relax_section "
    "xol_rename_section xol_scan_arch xol_search_for_target xol_section_already_linked "
    "xol_section_hash_newfunc xol_section_list_clear xol_sections_find_if xol_set_arch_info "
    "xol_set_arch_mach xol_set_default_target xol_set_format xol_set_section_contents "
    "xol_set_section_flags xol_set_section_size xol_set_symtab xol_sizeof_headers xol_sprintf_vma "
    "xol_stat_arch_elt xol_symbol_info xol_target_list xol_true xol_void "
    "xol_write_bigendian_4byte_int xol_zmalloc xol_zmalloc2 "
    ;

// Kept apart from the functions because the kind letter decides the set: a name here that turned
// into a function would be found in the text set and still be reported as missing.
const char *const data =
    "_xol_std_section xol_target_vector _xol_target_vector_entries xol_default_vector "
    "xol_associated_vector xol_i386_arch xol_l1om_arch xol_k1om_arch xol_plugin_arch "
    "xol_default_arch_struct xol_elf64_x86_64_vec xol_elf32_i386_vec xol_elf32_x86_64_vec "
    "i386linux_vec i386pei_vec x86_64pei_vec xol_elf64_l1om_vec xol_elf64_k1om_vec "
    "xol_elf64_little_generic_vec xol_elf64_big_generic_vec xol_elf32_little_generic_vec "
    "xol_elf32_big_generic_vec plugin_vec srec_vec symbolsrec_vec verilog_vec tekhex_vec "
    "binary_vec ihex_vec ";

TEST(Exports, CoreInterfaces) {
  int status = 0;
  // The -D option reads the dynamic symbols, those a program linked with the library can bind to,
  // so a function that merely exists in the static table does not count as exported.
  std::string out = xol_test::run_output(
      std::string("llvm-nm -D --defined-only ") + XOL_BINARY_DIR + "/libxol.so", &status);
  // Stops here when the tool fails, since empty output would otherwise report every listed name as
  // missing and hide the real cause.
  ASSERT_EQ(status, 0);
  // The text set serves twice: for the lookups below and for the last loop, which rejects mangled
  // names that start with the namespace xol_core.
  std::set<std::string> text, objects;
  std::istringstream lines(out);
  std::string address, kind, name;
  // Relies on three columns a line. Undefined symbols have no address and would shift the columns,
  // which is why the command asks for defined ones only.
  while (lines >> address >> kind >> name) {
    // Capital letters are global symbols: T is code, D, R and B are writable, read-only and
    // zero-initialized data. Other kinds, such as weak W, are dropped, so a listed function that
    // became weak is reported as missing.
    if (kind == "T") text.insert(name);
    else if (kind == "D" || kind == "R" || kind == "B") objects.insert(name);
  }
  // EXPECT rather than ASSERT lets one run list all the absent names.
  std::istringstream f(functions);
  while (f >> name) EXPECT_TRUE(text.count(name)) << "missing function " << name;
  // Reusing name is harmless, as each extraction overwrites it.
  std::istringstream d(data);
  while (d >> name) EXPECT_TRUE(objects.count(name)) << "missing data " << name;
  // Helpers of the implementation stay local.
  for (const std::string &n : text) EXPECT_NE(n.rfind("_ZN8xol_core", 0), 0u) << n;
}

}  // namespace
