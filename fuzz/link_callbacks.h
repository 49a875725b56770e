// Shared pieces of the fuzz targets that link: permissive link callbacks
// (every question answered yes, every message dropped), the archive
// member taken onto the link's input list, and commons defined in place.
#ifndef XOL_FUZZ_LINK_CALLBACKS_H
#define XOL_FUZZ_LINK_CALLBACKS_H

#include <cstdint>

#include <xol/xol.h>

namespace xol_fuzz {

inline bool take_element(xol_link_info *info, xol *member, const char *, xol **) {
  *info->inputs_tail = member;
  info->inputs_tail = &member->next_link_input;
  return true;
}
inline bool yes_def(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma) {
  return true;
}
inline bool yes_common(xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type, xol_vma) {
  return true;
}
inline bool yes_set(xol_link_info *, xol_link_hash_entry *, xol_reloc_code, xol *, xol_section *,
                    xol_vma) {
  return true;
}
inline bool yes_ctor(xol_link_info *, bool, const char *, xol *, xol_section *, xol_vma) {
  return true;
}
inline bool yes_warning(xol_link_info *, const char *, const char *, xol *, xol_section *,
                        xol_vma) {
  return true;
}
inline bool yes_notice(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma,
                       uint32_t, const char *) {
  return true;
}
inline bool yes_undefined(xol_link_info *, const char *, xol *, xol_section *, xol_vma, bool) {
  return true;
}
inline bool yes_overflow(xol_link_info *, xol_link_hash_entry *, const char *, const char *,
                         xol_vma, xol *, xol_section *, xol_vma) {
  return true;
}
inline bool yes_dangerous(xol_link_info *, const char *, xol *, xol_section *, xol_vma) {
  return true;
}
inline bool yes_unattached(xol_link_info *, const char *, xol *, xol_section *, xol_vma) {
  return true;
}
inline void no_einfo(const char *, ...) {}

// Link callbacks that accept every definition, common, set element,
// constructor, warning, undefined symbol and relocation complaint, and
// take every archive member offered.  Notices stay off.
inline xol_link_callbacks permissive_callbacks() {
  xol_link_callbacks cb{};
  cb.add_archive_element = take_element;
  cb.multiple_definition = yes_def;
  cb.multiple_common = yes_common;
  cb.add_to_set = yes_set;
  cb.constructor = yes_ctor;
  cb.warning = yes_warning;
  cb.undefined_symbol = yes_undefined;
  cb.reloc_overflow = yes_overflow;
  cb.reloc_dangerous = yes_dangerous;
  cb.unattached_reloc = yes_unattached;
  cb.einfo = no_einfo;
  return cb;
}

// A hash traversal that gives every common symbol its place.
inline bool define_common(xol_link_hash_entry *h, void *data) {
  auto *info = static_cast<xol_link_info *>(data);
  if (h->type == xol_link_hash_type_common) xol_define_common_symbol(info->output, info, h);
  return true;
}

}  // namespace xol_fuzz

#endif  // XOL_FUZZ_LINK_CALLBACKS_H
