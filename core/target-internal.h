// Helpers for defining target vectors.
//
// A vector is one constant xol_target.  Most slots of a new vector hold
// stubs, so a vector starts from stub_target(), which fills every slot with
// a stub that fails with "Invalid operation" (and every recogniser with
// one that answers "File in wrong format"), and then states what is its
// own:
//
//   constexpr xol_target make_srec() {
//     xol_target t = xol_core::stub_target("srec", xol_flavour_srec);
//     xol_core::set_byte_order(t, xol_endian_unknown, xol_endian_unknown);
//     t.check_format[xol_format_object] = srec_object_p;
//     ...
//     return t;
//   }
//   extern "C" const xol_target srec_vec = make_srec();
//
// The stubs are typed for each slot (stub_for deduces the slot's type),
// so no function is ever called through a pointer of another type.
#ifndef XOL_CORE_TARGET_INTERNAL_H
#define XOL_CORE_TARGET_INTERNAL_H

#include <type_traits>

#include <xol/bytes.h>
#include <xol/error.h>
#include <xol/target.h>

namespace xol_core {

template <typename R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_same_v<R, bool>)
    return false;
  else if constexpr (std::is_same_v<R, int64_t>)
    return -1;
  else
    return R{};
}

template <typename F>
struct stub_for;

template <typename R, typename... A>
struct stub_for<R (*)(A...)> {
  // Sets xol_error_invalid_operation and returns the slot's failure value
  // (false, null, -1 for counts and sizes, 0 otherwise).
  static R invalid(A...) {
    xol_set_error(xol_error_invalid_operation);
    if constexpr (!std::is_void_v<R>) return failure_value<R>();
  }
  // Succeeds without doing anything.
  static R succeed(A...) {
    if constexpr (std::is_same_v<R, bool>)
      return true;
    else if constexpr (!std::is_void_v<R>)
      return R{};
  }
};

template <typename F>
constexpr F invalid_stub() {
  return &stub_for<F>::invalid;
}

// Stores the byte-order functions of the given orders in the 18 slots.
constexpr void set_byte_order(xol_target &t, xol_endian data, xol_endian header) {
  auto fill = [](xol_endian order, auto &g64, auto &gs64, auto &p64, auto &g32, auto &gs32,
                 auto &p32, auto &g16, auto &gs16, auto &p16) {
    bool big = order == xol_endian_big;
    g64 = big ? xol_getb64 : xol_getl64;
    gs64 = big ? xol_getb_signed_64 : xol_getl_signed_64;
    p64 = big ? xol_putb64 : xol_putl64;
    g32 = big ? xol_getb32 : xol_getl32;
    gs32 = big ? xol_getb_signed_32 : xol_getl_signed_32;
    p32 = big ? xol_putb32 : xol_putl32;
    g16 = big ? xol_getb16 : xol_getl16;
    gs16 = big ? xol_getb_signed_16 : xol_getl_signed_16;
    p16 = big ? xol_putb16 : xol_putl16;
  };
  t.byte_order = data;
  t.header_byte_order = header;
  fill(data, t.get64, t.get_signed_64, t.put64, t.get32, t.get_signed_32, t.put32, t.get16,
       t.get_signed_16, t.put16);
  fill(header, t.header_get64, t.header_get_signed_64, t.header_put64, t.header_get32,
       t.header_get_signed_32, t.header_put32, t.header_get16, t.header_get_signed_16,
       t.header_put16);
}

// A vector whose every operation is a stub: recognisers answer "File in
// wrong format", closing has nothing to release, everything else fails
// with "Invalid operation", the
// reserved hooks hold what every target stores there, and the byte-order
// slots are the little-endian ones.
constexpr xol_target stub_target(const char *name, xol_flavour flavour) {
  xol_target t{};
  t.name = name;
  t.flavour = flavour;
  t.ar_pad_char = '/';
  t.ar_max_namelen = 15;
  t.match_priority = 1;
  set_byte_order(t, xol_endian_little, xol_endian_little);
  for (int f = 0; f < xol_format_end; f++) {
    t.check_format[f] = _xol_dummy_target;
    t.set_format[f] = xol_false;
    t.write_contents[f] = xol_false;
  }
#define XOL_STUB(slot) t.slot = invalid_stub<decltype(t.slot)>()
  // Nothing to release: a descriptor of any target can be closed.
  t.close_and_cleanup = xol_true;
  t.free_cached_info = _xol_free_cached_info;
  XOL_STUB(new_section_hook);
  XOL_STUB(get_section_contents);
  XOL_STUB(get_section_contents_in_window);
  XOL_STUB(copy_private_xol_data);
  t.reserved_private_hook_a = xol_true;
  XOL_STUB(init_private_section_data);
  XOL_STUB(copy_private_section_data);
  XOL_STUB(copy_private_symbol_data);
  XOL_STUB(copy_private_header_data);
  t.reserved_private_hook_b = xol_true;
  XOL_STUB(print_private_xol_data);
  t.core_file_failing_command = _xol_nocore_core_file_failing_command;
  t.core_file_failing_signal = _xol_nocore_core_file_failing_signal;
  t.core_file_matches_executable_p = _xol_nocore_core_file_matches_executable_p;
  t.core_file_pid = _xol_nocore_core_file_pid;
  XOL_STUB(slurp_armap);
  XOL_STUB(slurp_extended_name_table);
  XOL_STUB(construct_extended_name_table);
  XOL_STUB(truncate_arname);
  XOL_STUB(write_armap);
  XOL_STUB(read_ar_hdr);
  XOL_STUB(write_ar_hdr);
  XOL_STUB(openr_next_archived_file);
  XOL_STUB(get_elt_at_index);
  XOL_STUB(stat_arch_elt);
  XOL_STUB(update_armap_timestamp);
  XOL_STUB(get_symtab_upper_bound);
  XOL_STUB(canonicalize_symtab);
  XOL_STUB(make_empty_symbol);
  XOL_STUB(print_symbol);
  XOL_STUB(get_symbol_info);
  XOL_STUB(is_local_label_name);
  t.reserved_symbol_test = xol_false;
  XOL_STUB(get_lineno);
  XOL_STUB(find_nearest_line);
  XOL_STUB(find_nearest_line_discriminator);
  XOL_STUB(find_line);
  XOL_STUB(find_inliner_info);
  XOL_STUB(make_debug_symbol);
  XOL_STUB(read_minisymbols);
  XOL_STUB(minisymbol_to_symbol);
  t.get_reloc_upper_bound = _xol_norelocs_get_reloc_upper_bound;
  t.canonicalize_reloc = _xol_norelocs_canonicalize_reloc;
  XOL_STUB(reloc_type_lookup);
  XOL_STUB(reloc_name_lookup);
  XOL_STUB(set_arch_mach);
  XOL_STUB(set_section_contents);
  XOL_STUB(sizeof_headers);
  XOL_STUB(get_relocated_section_contents);
  XOL_STUB(relax_section);
  XOL_STUB(link_hash_table_create);
  XOL_STUB(link_hash_table_free);
  XOL_STUB(link_add_symbols);
  XOL_STUB(link_just_syms);
  XOL_STUB(copy_link_hash_symbol_type);
  XOL_STUB(final_link);
  XOL_STUB(link_split_section);
  XOL_STUB(gc_sections);
  XOL_STUB(lookup_section_flags);
  XOL_STUB(merge_sections);
  XOL_STUB(is_group_section);
  XOL_STUB(discard_group);
  XOL_STUB(section_already_linked);
  XOL_STUB(define_common_symbol);
  XOL_STUB(get_dynamic_symtab_upper_bound);
  XOL_STUB(canonicalize_dynamic_symtab);
  XOL_STUB(get_synthetic_symtab);
  XOL_STUB(get_dynamic_reloc_upper_bound);
  XOL_STUB(canonicalize_dynamic_reloc);
#undef XOL_STUB
  t.opposite_endian_target = nullptr;
  t.backend_record = nullptr;
  return t;
}

}  // namespace xol_core

#endif
