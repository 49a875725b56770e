// Input-section flags: the ELF flag names of a script's
// INPUT_SECTION_FLAGS clause matched against an input section's sh_flags;
// whether two sections are of one ELF type; and the order of SHF_LINK_ORDER
// sections, which follow the output addresses of the sections they are
// linked to.
#include <cstring>

#include <xol/elf.h>
#include <xol/section.h>

#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

struct FlagName {
  const char *name;
  uint32_t value;
};

// An entry may cover several bits: SHF_MASKOS spans eight, so requiring it demands all eight,
// while forbidding it rejects a section that has even one.
constexpr FlagName kFlags[] = {
    {"SHF_WRITE", 0x1},        {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},    {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},     {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},  {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},      {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0xff00000}, {"SHF_EXCLUDE", 0x80000000u},
};

// Turns the clause's names into two masks, which are stored only once every name is known. On an
// unknown name the clause stays unresolved and false is returned.
bool resolve(xol_link_info *info, xol_section_flag_match *m) {
  const elf_backend_record *be =
      info->output != nullptr && info->output->target->flavour == xol_flavour_elf
          ? backend(info->output)
          : nullptr;
  uint32_t required = 0, forbidden = 0;
  for (xol_section_flag_name *n = m->names; n != nullptr; n = n->next) {
    uint32_t bits = 0;
    // The backend is asked first, so it can add names or redefine those in the table. An answer
    // with no bits counts as unknown and falls through to the table.
    if (be != nullptr && be->lookup_section_flags_hook != nullptr &&
        be->lookup_section_flags_hook(const_cast<char *>(n->name), &bits) && bits != 0) {
      n->recognised = true;
    } else {
      for (const FlagName &f : kFlags)
        if (std::strcmp(f.name, n->name) == 0) {
          bits = f.value;
          n->recognised = true;
          break;
        }
    }
    if (!n->recognised) {
      einfo(info, "Unrecognized INPUT_SECTION_FLAG %s\n", n->name);
      return false;
    }
    (n->polarity == 0 ? required : forbidden) |= bits;
  }
  m->resolved = true;
  m->required_flags |= required;
  m->forbidden_flags |= forbidden;
  return true;
}

}  // namespace

extern "C" {

bool xol_elf_lookup_section_flags(xol_link_info *info, xol_section_flag_match *m,
                                  xol_section *section) {
  // No clause means no restriction, so the section matches.
  if (m == nullptr) return true;
  if (!m->resolved && !resolve(info, m)) return false;
  elf_section_data *sd = section != nullptr ? sdata(section) : nullptr;
  // A section without ELF data counts as having no flags, so it fails if the clause requires one
  // but passes if it only forbids.
  uint64_t flags = sd != nullptr ? sd->this_hdr.sh_flags : 0;
  // Requiring SHF_ALLOC and forbidding SHF_WRITE gives the masks 2 and 1: flags 6 match, since 6 &
  // 2 is 2 and 6 & 1 is 0, but flags 3 fail on the second test.
  return (flags & m->required_flags) == m->required_flags && (flags & m->forbidden_flags) == 0;
}

bool _xol_elf_match_sections_by_type(xol *abfd_a, const xol_section *a, xol *abfd_b,
                                     const xol_section *b) {
  // Sections that cannot be compared as ELF count as matching, so a false result always means two
  // known, differing types.
  if (a == nullptr || b == nullptr || !is_elf(abfd_a) || !is_elf(abfd_b)) return true;
  const elf_section_data *da = sdata(a), *db = sdata(b);
  if (da == nullptr || db == nullptr) return true;
  return da->this_hdr.sh_type == db->this_hdr.sh_type;
}

}  // extern "C"

namespace xol_elflink {

// The result is meaningful only once the linked section's output address and offset are assigned:
// an address of 0x1000 and an offset of 0x40 give 0x1040.
xol_vma elf_linked_section_address(xol_section *sec) {
  xol *abfd = sec->owner;
  const elf_section_data *sd = sdata(sec);
  uint32_t link = sd != nullptr ? sd->this_hdr.sh_link : 0;
  xol_section *linked = nullptr;
  // The index comes from the input file, so it is checked against the section count before the
  // lookup.
  if (link != 0 && is_elf(abfd) && link < tdata(abfd)->num_sections)
    linked = xol_section_from_elf_index(abfd, link);
  // No usable link: the producer left it unset, or it names no section
  // that reaches the output.
  if (linked == nullptr || linked->output_section == nullptr ||
      linked->output_section == xol_abs_section_ptr) {
    const elf_backend_record *be = is_elf(abfd) ? backend(abfd) : nullptr;
    if (be != nullptr && be->link_order_error_handler != nullptr)
      be->link_order_error_handler(
          xol_core::translate("%B: warning: sh_link not set for section `%A'"), abfd, sec);
    // Zero places a section without a usable link ahead of those linked to higher addresses.
    return 0;
  }
  return linked->output_section->vma + linked->output_offset;
}

int elf_order_by_linked_address(const xol_link_order *a, const xol_link_order *b) {
  xol_vma x = elf_linked_section_address(a->section);
  xol_vma y = elf_linked_section_address(b->section);
  // The addresses are compared rather than subtracted, because their difference may not fit an
  // int. Equal addresses give 0, leaving their order to the sort.
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace xol_elflink
