// The link slots of targets that link through the generic linker (the
// S-record, hex and binary formats): a constexpr helper their vectors
// call.
#ifndef XOL_CORE_LINK_GENERIC_SLOTS_H
#define XOL_CORE_LINK_GENERIC_SLOTS_H

#include <xol/link.h>
#include <xol/target.h>

namespace xol_core {

constexpr void set_generic_link_slots(xol_target &t) {
  t.link_hash_table_create = _xol_generic_link_hash_table_create;
  t.link_hash_table_free = _xol_generic_link_hash_table_free;
  t.link_add_symbols = _xol_generic_link_add_symbols;
  t.link_just_syms = _xol_generic_link_just_syms;
  t.copy_link_hash_symbol_type = _xol_generic_copy_link_hash_symbol_type;
  t.final_link = _xol_generic_final_link;
  t.link_split_section = _xol_generic_link_split_section;
  t.section_already_linked = _xol_generic_section_already_linked;
  t.define_common_symbol = xol_generic_define_common_symbol;
}

}  // namespace xol_core

#endif
