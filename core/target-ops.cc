// The generic stubs that fill the slots a target does not implement, and
// the front-end operations that do nothing but call a slot of the
// descriptor's target (a few check the descriptor's format first).
//
// The layout of xol_target is fixed: formats and clients index it by slot
// name, but the order is part of the interface, so it is checked here.
#include <cstddef>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/section.h>
#include <xol/target.h>

#include "core/target-internal.h"

namespace {

// Every slot follows the previous one directly: a slot moved, dropped or
// added out of order breaks one of these.
#define XOL_NEXT(a, b) \
  static_assert(offsetof(xol_target, b) == offsetof(xol_target, a) + sizeof(void *), #b)
// The one absolute offset in the chain. XOL_NEXT only ties a slot to its predecessor, so this
// anchors the rest: 18 byte-order slots of 8 bytes put check_format at 32 + 144 = 176. A change to
// the fields before get64 that moves it fails here instead of silently shifting the slots behind
// it.
static_assert(offsetof(xol_target, get64) == 32);
XOL_NEXT(get64, get_signed_64);
XOL_NEXT(get_signed_64, put64);
XOL_NEXT(put64, get32);
XOL_NEXT(get32, get_signed_32);
XOL_NEXT(get_signed_32, put32);
XOL_NEXT(put32, get16);
XOL_NEXT(get16, get_signed_16);
XOL_NEXT(get_signed_16, put16);
XOL_NEXT(put16, header_get64);
XOL_NEXT(header_get64, header_get_signed_64);
XOL_NEXT(header_get_signed_64, header_put64);
XOL_NEXT(header_put64, header_get32);
XOL_NEXT(header_get32, header_get_signed_32);
XOL_NEXT(header_get_signed_32, header_put32);
XOL_NEXT(header_put32, header_get16);
XOL_NEXT(header_get16, header_get_signed_16);
XOL_NEXT(header_get_signed_16, header_put16);
XOL_NEXT(header_put16, check_format);
// The three per-format tables are arrays of four pointers, so XOL_NEXT, which steps by one
// pointer, does not fit. With 8-byte pointers they start at 176, 208 and 240, and
// close_and_cleanup follows at 272. Giving a table a fifth format breaks these checks.
static_assert(offsetof(xol_target, set_format) ==
              offsetof(xol_target, check_format) + 4 * sizeof(void *));
static_assert(offsetof(xol_target, write_contents) ==
              offsetof(xol_target, set_format) + 4 * sizeof(void *));
static_assert(offsetof(xol_target, close_and_cleanup) ==
              offsetof(xol_target, write_contents) + 4 * sizeof(void *));
XOL_NEXT(close_and_cleanup, free_cached_info);
XOL_NEXT(free_cached_info, new_section_hook);
XOL_NEXT(new_section_hook, get_section_contents);
XOL_NEXT(get_section_contents, get_section_contents_in_window);
XOL_NEXT(get_section_contents_in_window, copy_private_xol_data);
XOL_NEXT(copy_private_xol_data, reserved_private_hook_a);
XOL_NEXT(reserved_private_hook_a, init_private_section_data);
XOL_NEXT(init_private_section_data, copy_private_section_data);
XOL_NEXT(copy_private_section_data, copy_private_symbol_data);
XOL_NEXT(copy_private_symbol_data, copy_private_header_data);
XOL_NEXT(copy_private_header_data, reserved_private_hook_b);
XOL_NEXT(reserved_private_hook_b, print_private_xol_data);
XOL_NEXT(print_private_xol_data, core_file_failing_command);
XOL_NEXT(core_file_failing_command, core_file_failing_signal);
XOL_NEXT(core_file_failing_signal, core_file_matches_executable_p);
XOL_NEXT(core_file_matches_executable_p, core_file_pid);
XOL_NEXT(core_file_pid, slurp_armap);
XOL_NEXT(slurp_armap, slurp_extended_name_table);
XOL_NEXT(slurp_extended_name_table, construct_extended_name_table);
XOL_NEXT(construct_extended_name_table, truncate_arname);
XOL_NEXT(truncate_arname, write_armap);
XOL_NEXT(write_armap, read_ar_hdr);
XOL_NEXT(read_ar_hdr, write_ar_hdr);
XOL_NEXT(write_ar_hdr, openr_next_archived_file);
XOL_NEXT(openr_next_archived_file, get_elt_at_index);
XOL_NEXT(get_elt_at_index, stat_arch_elt);
XOL_NEXT(stat_arch_elt, update_armap_timestamp);
XOL_NEXT(update_armap_timestamp, get_symtab_upper_bound);
XOL_NEXT(get_symtab_upper_bound, canonicalize_symtab);
XOL_NEXT(canonicalize_symtab, make_empty_symbol);
XOL_NEXT(make_empty_symbol, print_symbol);
XOL_NEXT(print_symbol, get_symbol_info);
XOL_NEXT(get_symbol_info, is_local_label_name);
XOL_NEXT(is_local_label_name, reserved_symbol_test);
XOL_NEXT(reserved_symbol_test, get_lineno);
XOL_NEXT(get_lineno, find_nearest_line);
XOL_NEXT(find_nearest_line, find_nearest_line_discriminator);
XOL_NEXT(find_nearest_line_discriminator, find_line);
XOL_NEXT(find_line, find_inliner_info);
XOL_NEXT(find_inliner_info, make_debug_symbol);
XOL_NEXT(make_debug_symbol, read_minisymbols);
XOL_NEXT(read_minisymbols, minisymbol_to_symbol);
XOL_NEXT(minisymbol_to_symbol, get_reloc_upper_bound);
XOL_NEXT(get_reloc_upper_bound, canonicalize_reloc);
XOL_NEXT(canonicalize_reloc, reloc_type_lookup);
XOL_NEXT(reloc_type_lookup, reloc_name_lookup);
XOL_NEXT(reloc_name_lookup, set_arch_mach);
XOL_NEXT(set_arch_mach, set_section_contents);
XOL_NEXT(set_section_contents, sizeof_headers);
XOL_NEXT(sizeof_headers, get_relocated_section_contents);
XOL_NEXT(get_relocated_section_contents, relax_section);
XOL_NEXT(relax_section, link_hash_table_create);
XOL_NEXT(link_hash_table_create, link_hash_table_free);
XOL_NEXT(link_hash_table_free, link_add_symbols);
XOL_NEXT(link_add_symbols, link_just_syms);
XOL_NEXT(link_just_syms, copy_link_hash_symbol_type);
XOL_NEXT(copy_link_hash_symbol_type, final_link);
XOL_NEXT(final_link, link_split_section);
XOL_NEXT(link_split_section, gc_sections);
XOL_NEXT(gc_sections, lookup_section_flags);
XOL_NEXT(lookup_section_flags, merge_sections);
XOL_NEXT(merge_sections, is_group_section);
XOL_NEXT(is_group_section, discard_group);
XOL_NEXT(discard_group, section_already_linked);
XOL_NEXT(section_already_linked, define_common_symbol);
XOL_NEXT(define_common_symbol, get_dynamic_symtab_upper_bound);
XOL_NEXT(get_dynamic_symtab_upper_bound, canonicalize_dynamic_symtab);
XOL_NEXT(canonicalize_dynamic_symtab, get_synthetic_symtab);
XOL_NEXT(get_synthetic_symtab, get_dynamic_reloc_upper_bound);
XOL_NEXT(get_dynamic_reloc_upper_bound, canonicalize_dynamic_reloc);
XOL_NEXT(canonicalize_dynamic_reloc, opposite_endian_target);
XOL_NEXT(opposite_endian_target, backend_record);
static_assert(sizeof(xol_target) == offsetof(xol_target, backend_record) + sizeof(void *));
// The size once more as a plain sum: 32 + 144 + 96 + 568 + 16 = 856 bytes. The literal 8s also
// stop a build for a platform whose pointers have another size. The 71 counts the single slots
// from close_and_cleanup to canonicalize_dynamic_reloc, so a new slot there must raise it.
static_assert(sizeof(xol_target) == 32 + 18 * 8 + 3 * 4 * 8 + 71 * 8 + 2 * 8);
#undef XOL_NEXT

// Returns a pointer into PATH, not a copy, so the result lives as long as PATH. "/usr/bin/app"
// gives "app", "app" gives itself, and a path ending in '/' gives the empty string.
const char *last_component(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

extern "C" {

// Besides failing, it records why, so a caller can tell a missing operation from one that ran and
// said no. stub_target uses it for set_format and write_contents in every format.
bool xol_false(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
// Leaves the error code alone, so an error recorded earlier survives a close that ends up here.
bool xol_true(xol *) { return true; }
void *xol_nullvoidptr(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
// The three zero stubs set no error: zero is meant as an answer, whereas xol_nullvoidptr and
// _xol_n1 report a failure.
int xol_0(xol *) { return 0; }
unsigned int xol_0u(xol *) { return 0; }
long xol_0l(xol *) { return 0; }
// Suits slots that return a count or size, where 0 would be a valid answer and -1 has to signal
// the failure.
long _xol_n1(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return -1;
}
void xol_void(xol *) {}

// A size in bytes, not a count: room for the one null pointer that
// _xol_norelocs_canonicalize_reloc stores. Answering 0 would let a caller allocate nothing and
// have that store run past the array.
int64_t _xol_norelocs_get_reloc_upper_bound(xol *, xol_section *) { return sizeof(xol_reloc *); }
// An empty list is still null-terminated, so RELOCS must hold at least one pointer. The terminator
// is not counted in the result.
int64_t _xol_norelocs_canonicalize_reloc(xol *, xol_section *, xol_reloc **relocs, xol_symbol **) {
  relocs[0] = nullptr;
  return 0;
}

// When the call comes through xol_core_file_failing_command, the format has already been checked,
// so this answers for a core descriptor whose target cannot name the command.
const char *_xol_nocore_core_file_failing_command(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}
int _xol_nocore_core_file_failing_signal(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return 0;
}
// Fails outright, unlike generic_core_file_matches_executable_p, which answers true when it has
// too little to compare.
bool _xol_nocore_core_file_matches_executable_p(xol *, xol *) {
  xol_set_error(xol_error_invalid_operation);
  return false;
}
int _xol_nocore_core_file_pid(xol *) {
  xol_set_error(xol_error_invalid_operation);
  return 0;
}

// Wrong format rather than invalid operation: to a caller probing targets, null with this error
// means the file is not recognised, not that the probe broke down.
const xol_target *_xol_dummy_target(xol *) {
  xol_set_error(xol_error_wrong_format);
  return nullptr;
}

// Reports that no line was found without setting an error, and leaves the outputs unwritten. A
// caller must not read them after false.
bool _xol_generic_find_line(xol *, xol_symbol **, xol_symbol *, const char **, unsigned int *) {
  return false;
}
bool _xol_generic_find_nearest_line_discriminator(xol *, xol_section *, xol_symbol **, xol_vma,
                                                  const char **, const char **, unsigned int *,
                                                  unsigned int *) {
  return false;
}
bool _xol_generic_init_private_section_data(xol *, xol_section *, xol *, xol_section *,
                                            xol_link_info *) {
  return true;
}

// Gives the benefit of the doubt: a missing descriptor, command or file name counts as a match, so
// false means that two known names differ. Only the last components are compared, so a core from
// "/usr/bin/app" matches an executable opened as "build/app".
bool generic_core_file_matches_executable_p(xol *core, xol *executable) {
  if (core == nullptr || executable == nullptr) return true;
  const char *command = xol_core_file_failing_command(core);
  if (command == nullptr) return true;
  if (executable->filename == nullptr) return true;
  // File names on this host compare byte by byte.
  return std::strcmp(last_component(command), last_component(executable->filename)) == 0;
}

// Thin dispatchers.

bool xol_copy_private_xol_data(xol *input, xol *output) {
  // The input's target is chosen, and nothing checks that the output shares it. A hook must
  // therefore look at the output's target before it treats the output's private data as its own
  // layout. The section, symbol and header hooks below are dispatched the same way.
  return input->target->copy_private_xol_data(input, output);
}
bool xol_init_private_section_data(xol *input, xol_section *input_section, xol *output,
                                   xol_section *output_section, xol_link_info *info) {
  return input->target->init_private_section_data(input, input_section, output, output_section,
                                                  info);
}
bool xol_copy_private_section_data(xol *input, xol_section *input_section, xol *output,
                                   xol_section *output_section) {
  return input->target->copy_private_section_data(input, input_section, output, output_section);
}
bool xol_copy_private_symbol_data(xol *input, xol_symbol *input_symbol, xol *output,
                                  xol_symbol *output_symbol) {
  return input->target->copy_private_symbol_data(input, input_symbol, output, output_symbol);
}
bool xol_copy_private_header_data(xol *input, xol *output) {
  return input->target->copy_private_header_data(input, output);
}
bool xol_print_private_xol_data(xol *abfd, FILE *stream) {
  return abfd->target->print_private_xol_data(abfd, stream);
}

const char *xol_core_file_failing_command(xol *abfd) {
  // A target can serve several formats, so having a core slot does not prove that this descriptor
  // was recognised as a core file. The check keeps the slot from reading private data of another
  // kind.
  if (abfd->format != xol_format_core) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return abfd->target->core_file_failing_command(abfd);
}
int xol_core_file_failing_signal(xol *abfd) {
  if (abfd->format != xol_format_core) {
    xol_set_error(xol_error_invalid_operation);
    return 0;
  }
  return abfd->target->core_file_failing_signal(abfd);
}
int xol_core_file_pid(xol *abfd) {
  if (abfd->format != xol_format_core) {
    xol_set_error(xol_error_invalid_operation);
    return 0;
  }
  return abfd->target->core_file_pid(abfd);
}
bool core_file_matches_executable_p(xol *core, xol *executable) {
  // Both roles are checked, so swapped arguments fail. The error is wrong format here, where the
  // single-descriptor core calls set invalid operation.
  if (core->format != xol_format_core || executable->format != xol_format_object) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  return core->target->core_file_matches_executable_p(core, executable);
}

int xol_stat_arch_elt(xol *member, struct stat *buf) {
  return member->target->stat_arch_elt(member, buf);
}

// Asked first, so that the caller can size the array for xol_canonicalize_symtab. There is no
// format check, unlike the reloc pair: a target that keeps the stub answers -1 with invalid
// operation.
int64_t xol_get_symtab_upper_bound(xol *abfd) { return abfd->target->get_symtab_upper_bound(abfd); }
int64_t xol_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  return abfd->target->canonicalize_symtab(abfd, symbols);
}
xol_symbol *xol_make_empty_symbol(xol *abfd) { return abfd->target->make_empty_symbol(abfd); }
// Returns nothing, so a target that keeps the stub shows up only in the error code. The same holds
// for xol_get_symbol_info, whose SUMMARY then stays unwritten.
void xol_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how) {
  abfd->target->print_symbol(abfd, stream, symbol, how);
}
void xol_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary) {
  abfd->target->get_symbol_info(abfd, symbol, summary);
}
bool xol_is_local_label_name(xol *abfd, const char *name) {
  return abfd->target->is_local_label_name(abfd, name);
}
void *xol_get_lineno(xol *abfd, xol_symbol *symbol) {
  return abfd->target->get_lineno(abfd, symbol);
}
// A false result may or may not carry an error: a stub sets invalid operation, while the generic
// function for the discriminator variant sets none. The outputs are meaningful only after true.
bool xol_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols, xol_vma offset,
                           const char **file_name, const char **function_name, unsigned int *line) {
  return abfd->target->find_nearest_line(abfd, section, symbols, offset, file_name, function_name,
                                         line);
}
bool xol_find_nearest_line_discriminator(xol *abfd, xol_section *section, xol_symbol **symbols,
                                         xol_vma offset, const char **file_name,
                                         const char **function_name, unsigned int *line,
                                         unsigned int *discriminator) {
  return abfd->target->find_nearest_line_discriminator(abfd, section, symbols, offset, file_name,
                                                       function_name, line, discriminator);
}
bool xol_find_line(xol *abfd, xol_symbol **symbols, xol_symbol *symbol, const char **file_name,
                   unsigned int *line) {
  return abfd->target->find_line(abfd, symbols, symbol, file_name, line);
}
// Takes no section or offset, so the target must know from its own state which lookup is meant,
// such as one left by an earlier line search.
bool xol_find_inliner_info(xol *abfd, const char **file_name, const char **function_name,
                           unsigned int *line) {
  return abfd->target->find_inliner_info(abfd, file_name, function_name, line);
}
xol_symbol *xol_make_debug_symbol(xol *abfd, void *data, unsigned long size) {
  return abfd->target->make_debug_symbol(abfd, data, size);
}
// The array's layout belongs to the target. ELEMENT_SIZE gives the step from one element to the
// next, and an element is turned into a full symbol by xol_minisymbol_to_symbol.
int64_t xol_read_minisymbols(xol *abfd, bool dynamic, void **minisymbols,
                             unsigned int *element_size) {
  return abfd->target->read_minisymbols(abfd, dynamic, minisymbols, element_size);
}
xol_symbol *xol_minisymbol_to_symbol(xol *abfd, bool dynamic, const void *minisymbol,
                                     xol_symbol *scratch) {
  return abfd->target->minisymbol_to_symbol(abfd, dynamic, minisymbol, scratch);
}

int64_t xol_get_reloc_upper_bound(xol *abfd, xol_section *section) {
  // Relocs are read from object files only. -1 marks the failure, distinct from the
  // sizeof(xol_reloc *) that a target without relocs answers.
  if (abfd->format != xol_format_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return abfd->target->get_reloc_upper_bound(abfd, section);
}
int64_t xol_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                               xol_symbol **symbols) {
  // On this failure RELOCS is left untouched, without even a terminator, so a caller must test for
  // -1 before walking it.
  if (abfd->format != xol_format_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  return abfd->target->canonicalize_reloc(abfd, section, relocs, symbols);
}

bool xol_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  return abfd->target->set_arch_mach(abfd, arch, machine);
}
int xol_sizeof_headers(xol *abfd, xol_link_info *info) {
  return abfd->target->sizeof_headers(abfd, info);
}

unsigned char *xol_get_relocated_section_contents(xol *abfd, xol_link_info *info,
                                                  xol_link_order *link_order, unsigned char *data,
                                                  bool relocatable, xol_symbol **symbols) {
  // Starts from ABFD's target, but an indirect link order takes its bytes from an input section,
  // and it is the target of that section's owner that knows how to read and relocate them. Linking
  // an ELF object into an S-record output thus runs the ELF slot, with ABFD still the S-record
  // descriptor.
  const xol_target *target = abfd->target;
  if (link_order != nullptr && link_order->type == xol_link_order_type_indirect &&
      link_order->section != nullptr && link_order->section->owner != nullptr)
    target = link_order->section->owner->target;
  return target->get_relocated_section_contents(abfd, info, link_order, data, relocatable, symbols);
}

bool xol_relax_section(xol *abfd, xol_section *section, xol_link_info *info, bool *again) {
  return abfd->target->relax_section(abfd, section, info, again);
}
xol_link_hash_table *xol_link_hash_table_create(xol *abfd) {
  return abfd->target->link_hash_table_create(abfd);
}
// The slot receives just the table; ABFD serves to pick the target. It must be the target that
// created the table, since each may allocate a table of its own kind.
void xol_link_hash_table_free(xol *abfd, xol_link_hash_table *table) {
  abfd->target->link_hash_table_free(table);
}
bool xol_link_add_symbols(xol *abfd, xol_link_info *info) {
  return abfd->target->link_add_symbols(abfd, info);
}
// ABFD picks the target and is not passed on; a slot that needs a descriptor has to reach it
// through SECTION or INFO.
void xol_link_just_syms(xol *abfd, xol_section *section, xol_link_info *info) {
  abfd->target->link_just_syms(section, info);
}
void xol_copy_link_hash_symbol_type(xol *abfd, xol_link_hash_entry *destination,
                                    xol_link_hash_entry *source) {
  abfd->target->copy_link_hash_symbol_type(abfd, destination, source);
}
bool xol_final_link(xol *abfd, xol_link_info *info) { return abfd->target->final_link(abfd, info); }
bool xol_link_split_section(xol *abfd, xol_section *section) {
  return abfd->target->link_split_section(abfd, section);
}
bool xol_gc_sections(xol *abfd, xol_link_info *info) {
  return abfd->target->gc_sections(abfd, info);
}
bool xol_lookup_section_flags(xol *abfd, xol_link_info *info, struct xol_flag_info *flag_info,
                              xol_section *section) {
  return abfd->target->lookup_section_flags(info, flag_info, section);
}
bool xol_merge_sections(xol *abfd, xol_link_info *info) {
  return abfd->target->merge_sections(abfd, info);
}
bool xol_is_group_section(xol *abfd, const xol_section *section) {
  return abfd->target->is_group_section(abfd, section);
}
bool xol_discard_group(xol *abfd, xol_section *section) {
  return abfd->target->discard_group(abfd, section);
}
bool xol_section_already_linked(xol *abfd, xol_section *section, xol_link_info *info) {
  return abfd->target->section_already_linked(abfd, section, info);
}
bool xol_define_common_symbol(xol *abfd, xol_link_info *info, xol_link_hash_entry *entry) {
  return abfd->target->define_common_symbol(abfd, info, entry);
}
// The dynamic calls mirror the static ones: the bound first, then the array. No check for dynamic
// information is made here, so the target must reject a file that has none.
int64_t xol_get_dynamic_symtab_upper_bound(xol *abfd) {
  return abfd->target->get_dynamic_symtab_upper_bound(abfd);
}
int64_t xol_canonicalize_dynamic_symtab(xol *abfd, xol_symbol **symbols) {
  return abfd->target->canonicalize_dynamic_symtab(abfd, symbols);
}
int64_t xol_get_synthetic_symtab(xol *abfd, int64_t symbol_count, xol_symbol **symbols,
                                 int64_t dynamic_count, xol_symbol **dynamic_symbols,
                                 xol_symbol **result) {
  return abfd->target->get_synthetic_symtab(abfd, symbol_count, symbols, dynamic_count,
                                            dynamic_symbols, result);
}
// Covers the whole descriptor, hence no section argument, and leaves the format check to the
// target, unlike xol_get_reloc_upper_bound.
int64_t xol_get_dynamic_reloc_upper_bound(xol *abfd) {
  return abfd->target->get_dynamic_reloc_upper_bound(abfd);
}
int64_t xol_canonicalize_dynamic_reloc(xol *abfd, xol_reloc **relocs,
                                       xol_symbol **dynamic_symbols) {
  return abfd->target->canonicalize_dynamic_reloc(abfd, relocs, dynamic_symbols);
}

}  // extern "C"
