// COMDAT groups and link-once sections: the first group (or link-once
// section) of a key is kept and every later one is discarded, a group as a
// whole.  The key is a group's signature, the part of a ".gnu.linkonce."
// name after its kind, or the section name.
#include <cstring>

#include <xol/elf.h>
#include <xol/section.h>

#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

bool is_group(const xol_section *s) {
  const elf_section_data *d = sdata(s);
  return d != nullptr && d->this_hdr.sh_type == ELF_SHT_GROUP;
}

// Every member of GROUP goes nowhere, kept as KEPT.
void discard_group(xol_section *group, xol_section *kept) {
  group->output_section = xol_abs_section_ptr;
  group->kept_section = kept;
  xol_section *first = sdata(group)->next_in_group;
  xol_section *m = first;
  while (m != nullptr) {
    m->output_section = xol_abs_section_ptr;
    m->kept_section = kept;
    m = sdata(m)->next_in_group;
    if (m == first) break;
  }
}

bool from_plugin(const xol_section *s) {
  return s->owner != nullptr && (s->owner->flags & FILEF_PLUGIN) != 0;
}

}  // namespace

extern "C" bool _xol_elf_section_already_linked(xol *abfd, xol_section *sec, xol_link_info *info) {
  if (sec->output_section == xol_abs_section_ptr || (sec->flags & SECF_LINK_ONCE) == 0 ||
      !is_elf(abfd) || sdata(sec) == nullptr || sdata(sec)->sec_group != nullptr)
    return false;
  bool group = is_group(sec);
  const char *key = sec->name;
  if (group) {
    xol_section *first = sdata(sec)->next_in_group;
    if (first != nullptr && sdata(first)->group.name != nullptr) key = sdata(first)->group.name;
  } else if (std::strncmp(key, ".gnu.linkonce.", 14) == 0) {
    const char *dot = std::strchr(key + 14, '.');
    if (dot != nullptr) key = dot + 1;
  }
  xol_section_already_linked_hash_entry *entry = xol_section_already_linked_table_lookup(key);
  if (entry == nullptr) {
    einfo(info, "%F%P: already_linked_table: %E\n");
    return false;
  }
  for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
    bool lgroup = is_elf(l->sec->owner) && is_group(l->sec);
    bool same_kind =
        (group && lgroup) || (!group && !lgroup && std::strcmp(sec->name, l->sec->name) == 0);
    if (!same_kind && !from_plugin(l->sec)) continue;
    if (!_xol_handle_already_linked(sec, l, info)) return false;
    if (group) discard_group(sec, l->sec);
    return true;
  }
  // Read-only link-once data goes with the code of another file's
  // link-once text of the same key.
  if (std::strncmp(sec->name, ".gnu.linkonce.r.", 16) == 0) {
    for (struct xol_section_already_linked *l = entry->entry; l != nullptr; l = l->next)
      if (!is_group(l->sec) && std::strncmp(l->sec->name, ".gnu.linkonce.t.", 16) == 0) {
        if (l->sec->owner != abfd) {
          sec->output_section = xol_abs_section_ptr;
          sec->kept_section = l->sec;
        }
        break;
      }
  }
  if (!xol_section_already_linked_table_insert(entry, sec))
    einfo(info, "%F%P: already_linked_table: %E\n");
  return sec->output_section == xol_abs_section_ptr;
}
