// The two PE image targets, "pei-i386" and "pei-x86-64", and their COFF
// back-end records.
//
// The vectors read PE images: recognition (pe-headers.cc,
// coff-object.cc), sections, symbols, line numbers and COFF relocations
// (coff-relocs.cc); they write images and objects (pe-write.cc,
// pe-write-headers.cc).  Linking: the COFF link hash table and symbol
// adding (coff-link-hash.cc, coff-link-add.cc) with the generic pieces,
// the final link (coff-final-link.cc, coff-link-input.cc) and its PE
// postscript (pe-link-postscript.cc).  The
// back-end records are writable process-wide data, because reading a long
// section name switches on their long-section-names flag for later
// writing with the target.
#include "coff/coff-final-link.h"

#include <cstddef>
#include <cstdlib>

#include "core/archive-internal.h"
#include "core/compress-internal.h"
#include "core/target-internal.h"

namespace xol_coff {

namespace {

// The generic COFF code reaches the back end by field, and clients that
// build their own records rely on the order: every field follows the
// previous one directly (after its alignment padding).
template <typename T>
constexpr size_t next_offset(size_t offset, size_t size) {
  // Rounds the end of one field up to the alignment of the next. A 4-byte field at offset 56
  // followed by an 8-byte-aligned pointer gives (56 + 4 + 7) / 8 * 8 = 64, so four padding bytes
  // are accepted and nothing more.
  return (offset + size + alignof(T) - 1) / alignof(T) * alignof(T);
}
// Checks one neighbouring pair at compile time. Inserting or reordering fields so that b moves
// away from the end of a breaks the build, and the message names b.
#define XOL_NEXT(a, b)                                                                     \
  static_assert(offsetof(coff_backend_record, b) ==                                        \
                    next_offset<decltype(coff_backend_record::b)>(                         \
                        offsetof(coff_backend_record, a), sizeof(coff_backend_record::a)), \
                #b)
// Anchors the chain: with the first field at offset 0, the pairwise checks below fix the offset of
// each later field in turn.
static_assert(offsetof(coff_backend_record, swap_aux_in) == 0);
XOL_NEXT(swap_aux_in, swap_sym_in);
XOL_NEXT(swap_sym_in, swap_lineno_in);
XOL_NEXT(swap_lineno_in, swap_aux_out);
XOL_NEXT(swap_aux_out, swap_sym_out);
XOL_NEXT(swap_sym_out, swap_lineno_out);
XOL_NEXT(swap_lineno_out, swap_reloc_out);
XOL_NEXT(swap_reloc_out, swap_filehdr_out);
XOL_NEXT(swap_filehdr_out, swap_aouthdr_out);
XOL_NEXT(swap_aouthdr_out, swap_scnhdr_out);
XOL_NEXT(swap_scnhdr_out, filehdr_size);
XOL_NEXT(filehdr_size, aouthdr_size);
XOL_NEXT(aouthdr_size, scnhdr_size);
XOL_NEXT(scnhdr_size, syment_size);
XOL_NEXT(syment_size, auxent_size);
XOL_NEXT(auxent_size, reloc_size);
XOL_NEXT(reloc_size, lineno_size);
XOL_NEXT(lineno_size, file_name_length);
XOL_NEXT(file_name_length, long_file_names);
XOL_NEXT(long_file_names, long_section_names);
XOL_NEXT(long_section_names, set_long_section_names);
XOL_NEXT(set_long_section_names, default_section_alignment_power);
XOL_NEXT(default_section_alignment_power, names_always_in_strings);
XOL_NEXT(names_always_in_strings, debug_name_prefix_size);
XOL_NEXT(debug_name_prefix_size, swap_filehdr_in);
XOL_NEXT(swap_filehdr_in, swap_aouthdr_in);
XOL_NEXT(swap_aouthdr_in, swap_scnhdr_in);
XOL_NEXT(swap_scnhdr_in, swap_reloc_in);
XOL_NEXT(swap_reloc_in, bad_format_hook);
XOL_NEXT(bad_format_hook, set_arch_mach_hook);
XOL_NEXT(set_arch_mach_hook, mkobject_hook);
XOL_NEXT(mkobject_hook, styp_to_sec_flags);
XOL_NEXT(styp_to_sec_flags, set_alignment_hook);
XOL_NEXT(set_alignment_hook, slurp_symbol_table);
XOL_NEXT(slurp_symbol_table, name_in_debug_section);
XOL_NEXT(name_in_debug_section, resolve_aux_hook);
XOL_NEXT(resolve_aux_hook, print_aux);
XOL_NEXT(print_aux, reloc16_extra_cases);
XOL_NEXT(reloc16_extra_cases, reloc16_estimate);
XOL_NEXT(reloc16_estimate, classify_symbol);
XOL_NEXT(classify_symbol, compute_section_file_positions);
XOL_NEXT(compute_section_file_positions, start_final_link);
XOL_NEXT(start_final_link, relocate_section);
XOL_NEXT(relocate_section, rtype_to_howto);
XOL_NEXT(rtype_to_howto, adjust_symndx);
XOL_NEXT(adjust_symndx, link_add_one_symbol);
XOL_NEXT(link_add_one_symbol, link_output_has_begun);
XOL_NEXT(link_output_has_begun, final_link_postscript);
XOL_NEXT(final_link_postscript, print_pdata);
// Closes the chain by requiring the record to end right after print_pdata, so a field appended
// later fails here until the chain is extended to it.
static_assert(sizeof(coff_backend_record) ==
              offsetof(coff_backend_record, print_pdata) + sizeof(void *));
#undef XOL_NEXT

// Releases the heap copies of the symbol and string tables and the
// line lookup's cache.
bool pe_close_and_cleanup(xol *abfd) {
  // The format test comes first because coff_data is only meaningful for a COFF object. An archive
  // closed through this same slot skips straight to the shared close below.
  if (abfd->format == xol_format_object && is_coff_file(abfd)) {
    coff_free_line_info(abfd);
    coff_file_data *cf = coff_data(abfd);
    // Either table may never have been read, which is harmless because free accepts null. Clearing
    // each pointer afterwards keeps a later cleanup from freeing the block twice.
    std::free(cf->external_entries);
    cf->external_entries = nullptr;
    std::free(cf->strings);
    cf->strings = nullptr;
    // Debugging sections compressed on reading hold their new contents in
    // heap blocks of their own.
    if (xol_core::sections_made_in_memory != 0)
      xol_core::free_section_heap_contents(abfd, abfd->sections);
  }
  // Runs for every format, and its result is the one the caller gets; the releases above cannot
  // fail the close.
  return _xol_archive_close_and_cleanup(abfd);
}

bool no_debug_section_names(xol *, coff_internal_syment *) { return false; }
// Prints nothing and answers false for whatever aux entry it is given, so the record has a
// callable print_aux hook that claims no entry.
bool declines_aux(xol *, FILE *, coff_combined_entry *, coff_combined_entry *,
                  coff_combined_entry *, unsigned int) {
  return false;
}
// The flag is set at the very end of a successful coff_compute_section_file_positions, so this
// tells whether the layout is done. A layout that fails part way leaves it clear.
bool output_has_begun(xol *abfd, void *) { return abfd->output_started; }

// Being constexpr, this lets both records below be initialised without running code at startup.
// The x86_64 flag selects the header sizes, swappers and hooks that differ between the two
// machines.
constexpr coff_backend_record make_record(bool x86_64) {
  // Value-initialised, so a field added to the record but not assigned here reads as zero or null.
  coff_backend_record r{};
  r.swap_aux_in = swap_aux_in;
  r.swap_sym_in = swap_sym_in;
  r.swap_lineno_in = swap_lineno_in;
  r.swap_aux_out = swap_aux_out;
  r.swap_sym_out = swap_sym_out;
  r.swap_lineno_out = swap_lineno_out;
  // Must equal what swap_filehdr_out returns: coff_write_object_contents compares the two and
  // fails the write on a mismatch. It covers the DOS header, stub and signature as well as the
  // COFF header.
  r.filehdr_size = kFileHeaderSize;
  // 224 bytes for PE32 and 240 for PE32+. The layout adds this after the file header for
  // executables, so i386 section headers start at 152 + 224 = 376. The optional header writer must
  // return the same size or the write fails.
  r.aouthdr_size = x86_64 ? sizeof(ExtOptional64) : sizeof(ExtOptional32);
  r.scnhdr_size = kSectionHeaderSize;
  r.syment_size = kSymbolSize;
  r.auxent_size = kAuxSize;
  r.reloc_size = kRelocSize;
  r.lineno_size = kLinenoSize;
  r.file_name_length = kFileNameLength;
  r.long_file_names = true;
  // While this is off, the writer cuts section names to 8 bytes. Once on, a longer name goes to
  // the string table: the first, say ".debug_info", is written as "/4", and the next offset is 4 +
  // 11 + 1 = 16.
  r.long_section_names = false;
  r.set_long_section_names = pe_set_long_section_names;
  // A power of two, so the default is 4-byte alignment.
  r.default_section_alignment_power = 2;
  r.names_always_in_strings = false;
  r.debug_name_prefix_size = 2;
  r.swap_filehdr_in = swap_filehdr_in;
  r.swap_aouthdr_in = x86_64 ? pe32plus_swap_aouthdr_in : pe32_swap_aouthdr_in;
  r.swap_scnhdr_in = swap_scnhdr_in;
  r.bad_format_hook = x86_64 ? x86_64_bad_format_hook : i386_bad_format_hook;
  r.set_arch_mach_hook = x86_64 ? x86_64_set_arch_mach_hook : i386_set_arch_mach_hook;
  r.mkobject_hook = pe_mkobject_hook;
  r.styp_to_sec_flags = pe_styp_to_sec_flags;
  r.set_alignment_hook = pe_set_alignment_hook;
  r.slurp_symbol_table = coff_slurp_symbol_table;
  r.name_in_debug_section = no_debug_section_names;
  r.resolve_aux_hook = nullptr;
  r.print_aux = declines_aux;
  r.classify_symbol = pe_classify_symbol;
  r.swap_reloc_in = swap_reloc_in;
  r.swap_reloc_out = swap_reloc_out;
  // Both names forward to the same image header writer, which puts the DOS header in front and
  // stamps the current time.
  r.swap_filehdr_out = x86_64 ? _xol_pex64i_only_swap_filehdr_out : _xol_pei_only_swap_filehdr_out;
  // Two instantiations of one template: the PE32 form cuts relative addresses to 32 bits and fills
  // BaseOfData, while the PE32+ form does neither.
  r.swap_aouthdr_out = x86_64 ? _xol_pex64i_swap_aouthdr_out : _xol_pei_swap_aouthdr_out;
  // A return of 0 means a line count did not fit, and makes coff_write_object_contents fail.
  r.swap_scnhdr_out = x86_64 ? _xol_pex64i_swap_scnhdr_out : _xol_pei_swap_scnhdr_out;
  // Called through this field by both the contents setter and the final writer, each only while
  // output_started is clear, so a successful layout is not repeated.
  r.compute_section_file_positions = coff_compute_section_file_positions;
  r.rtype_to_howto = coff_rtype_to_howto;
  r.relocate_section = coff_relocate_section;
  r.reloc16_extra_cases = coff_reloc16_extra_cases;
  r.reloc16_estimate = coff_reloc16_estimate;
  // This hook and the next are null rather than stubs, so code reaching them through the record
  // has to test before calling.
  r.start_final_link = nullptr;
  r.adjust_symndx = nullptr;
  r.link_add_one_symbol = _xol_generic_link_add_one_symbol;
  r.link_output_has_begun = output_has_begun;
  r.final_link_postscript =
      x86_64 ? _xol_pex64i_final_link_postscript : _xol_pei_final_link_postscript;
  // Only x86-64 has a printer for this slot; i386 leaves it null.
  r.print_pdata = x86_64 ? pei_x86_64_print_pdata : nullptr;
  return r;
}

// Stores the address of the record without reading it, which is why a writable record can still be
// used in a constant-initialised vector.
constexpr xol_target make_vector(const char *name, bool x86_64, const coff_backend_record *be) {
  // Has to come first: it fills the slots with stubs, and whatever is not assigned below keeps its
  // stub.
  xol_target t = xol_core::stub_target(name, xol_flavour_coff);
  xol_core::set_byte_order(t, xol_endian_little, xol_endian_little);
  t.object_flags = FILEF_HAS_RELOCS | FILEF_EXECUTABLE | FILEF_HAS_LINENOS | FILEF_HAS_DEBUG |
                   FILEF_HAS_SYMBOLS | FILEF_HAS_LOCALS | FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED |
                   FILEF_COMPRESS_DEBUG | FILEF_DECOMPRESS_DEBUG;
  t.section_flags = SECF_ALLOC | SECF_LOAD | SECF_RELOCS | SECF_READONLY | SECF_CODE | SECF_DATA |
                    SECF_HAS_CONTENTS | SECF_DEBUGGING | SECF_EXCLUDE | SECF_LINK_ONCE |
                    SECF_DUPLICATES;
  t.ar_pad_char = '/';
  // Together with the one-character '/' terminator, 15 characters fill the 16-byte name field of
  // an archive member header.
  t.ar_max_namelen = 15;
  t.match_priority = 0;
  // C symbols on i386 carry a leading underscore, so main appears as _main; x86-64 names have no
  // prefix.
  t.symbol_leading_char = x86_64 ? 0 : '_';
  t.check_format[xol_format_object] = pe_object_p;
  t.check_format[xol_format_core] = pe_object_p;
  t.set_format[xol_format_object] = pe_mkobject;
  t.write_contents[xol_format_object] = coff_write_object_contents;
  xol_ar::set_generic_archive_slots(t, false);
  t.close_and_cleanup = pe_close_and_cleanup;
  t.free_cached_info = xol_true;
  t.new_section_hook = pe_new_section_hook;
  t.get_section_contents = _xol_generic_get_section_contents;
  t.get_section_contents_in_window = _xol_generic_get_section_contents_in_window;
  t.copy_private_xol_data = pe_copy_private_xol_data;
  t.init_private_section_data = _xol_generic_init_private_section_data;
  // Carries the virtual size and PE flags across a copy. The layout replaces a virtual size only
  // when it is 0, so a copied 0x1234 survives even though the raw size is padded to 0x1400 at
  // 512-byte alignment.
  t.copy_private_section_data =
      x86_64 ? _xol_pex64_xol_copy_private_section_data : _xol_pe_xol_copy_private_section_data;
  // There is nothing to copy for symbols, and answering success rather than failure lets the copy
  // go on.
  t.copy_private_symbol_data = xol_core::stub_for<decltype(t.copy_private_symbol_data)>::succeed;
  t.copy_private_header_data = xol_core::stub_for<decltype(t.copy_private_header_data)>::succeed;
  t.get_symtab_upper_bound = coff_get_symtab_upper_bound;
  t.canonicalize_symtab = coff_canonicalize_symtab;
  t.make_empty_symbol = coff_make_empty_symbol;
  t.print_private_xol_data = pe_print_private_xol_data;
  t.get_reloc_upper_bound = coff_get_reloc_upper_bound;
  t.canonicalize_reloc = coff_canonicalize_reloc;
  t.reloc_type_lookup = x86_64 ? coff_amd64_reloc_type_lookup : coff_i386_reloc_type_lookup;
  t.reloc_name_lookup = x86_64 ? coff_amd64_reloc_name_lookup : coff_i386_reloc_name_lookup;
  t.print_symbol = coff_print_symbol;
  t.get_symbol_info = coff_get_symbol_info;
  t.is_local_label_name = x86_64 ? coff_amd64_is_local_label_name : coff_i386_is_local_label_name;
  t.get_lineno = coff_get_lineno;
  t.find_nearest_line = coff_find_nearest_line;
  t.find_nearest_line_discriminator = coff_find_nearest_line_discriminator;
  t.find_line = _xol_generic_find_line;
  t.find_inliner_info = coff_find_inliner_info;
  t.make_debug_symbol = coff_xol_make_debug_symbol;
  t.read_minisymbols = _xol_generic_read_minisymbols;
  t.minisymbol_to_symbol = _xol_generic_minisymbol_to_symbol;
  t.set_arch_mach = pe_set_arch_mach;
  // The first store lays out the whole file, so section sizes, addresses and alignments must be
  // final before it.
  t.set_section_contents = coff_set_section_contents;
  // Counts empty sections too, and leaves out the optional header only for a relocatable link.
  // Three i386 sections give 152 + 224 + 3 * 40 = 496.
  t.sizeof_headers = coff_sizeof_headers;
  t.get_relocated_section_contents = xol_generic_get_relocated_section_contents;
  t.relax_section = xol_generic_relax_section;
  t.link_hash_table_create = _xol_coff_link_hash_table_create;
  t.link_hash_table_free = _xol_generic_link_hash_table_free;
  t.link_add_symbols = _xol_coff_link_add_symbols;
  t.link_just_syms = _xol_generic_link_just_syms;
  t.final_link = _xol_coff_final_link;
  t.copy_link_hash_symbol_type = _xol_generic_copy_link_hash_symbol_type;
  t.link_split_section = _xol_generic_link_split_section;
  t.gc_sections = xol_generic_gc_sections;
  t.lookup_section_flags = xol_generic_lookup_section_flags;
  t.merge_sections = xol_generic_merge_sections;
  t.is_group_section = xol_generic_is_group_section;
  t.discard_group = xol_generic_discard_group;
  t.define_common_symbol = xol_generic_define_common_symbol;
  t.section_already_linked = _xol_coff_section_already_linked;
  // No dynamic symbols or relocations: the five dynamic slots keep the
  // stubs, which answer -1 with "Invalid operation".
  t.backend_record = be;
  return t;
}

}  // namespace

// One record per target, shared by all descriptors using it: a change made through one shows in
// the others, but not in the x86-64 record.
coff_backend_record i386_record = make_record(false);
coff_backend_record x86_64_record = make_record(true);

}  // namespace xol_coff

extern "C" {

// The extern gives the const object external linkage, and constinit makes the build fail if it
// would need code at startup, so other static initialisers can use it.
extern const constinit xol_target i386pei_vec =
    xol_coff::make_vector("pei-i386", false, &xol_coff::i386_record);
// The flag here must match the one its record was made with; otherwise the vector's relocation
// lookups and the record's header formats would belong to different machines.
extern const constinit xol_target x86_64pei_vec =
    xol_coff::make_vector("pei-x86-64", true, &xol_coff::x86_64_record);

}  // extern "C"
