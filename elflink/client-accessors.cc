// The small entry points through which the client linker hands an ELF
// link its per-library settings (the name to record as DT_NEEDED, the
// library's class bits) and reads the lists the symbol pass collected.
#include <cstdlib>

#include <xol/elf.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elf/elf-output.h"
#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

// Gate and accessors for per-library ELF state. The dt_name and class calls, and the DT_NEEDED
// reader, touch a file's ELF data only after elf_object accepts it; other files get a no-op, null,
// zero or an empty list. The needed and runpath getters instead read the link's hash table and
// ignore their file argument.
bool elf_object(const xol *abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == xol_flavour_elf &&
         abfd->format == xol_format_object && abfd->format_data != nullptr;
}

}  // namespace

extern "C" {

// Stores the pointer itself, so the string must stay valid for as long as the name can be read
// back.
void xol_elf_set_dt_needed_name(xol *abfd, const char *name) {
  if (elf_object(abfd)) tdata(abfd)->dt_name = name;
}

const char *xol_elf_get_dt_soname(xol *abfd) {
  return elf_object(abfd) ? tdata(abfd)->dt_name : nullptr;
}

void xol_elf_set_dyn_lib_class(xol *abfd, uint32_t lib_class) {
  if (elf_object(abfd)) tdata(abfd)->dyn_lib_class = lib_class;
}

uint32_t xol_elf_get_dyn_lib_class(xol *abfd) {
  return elf_object(abfd) ? tdata(abfd)->dyn_lib_class : 0;
}

// Null means either no ELF hash table or an empty list; callers cannot tell which.
elf_needed_entry *xol_elf_get_needed_list(xol *, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  return t != nullptr ? t->needed : nullptr;
}

elf_needed_entry *xol_elf_get_runpath_list(xol *, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  return t != nullptr ? t->runpath : nullptr;
}

// Prepends each entry, so needed A then B comes back as B, A. On a failure inside the loop, *list
// still holds the entries read before it.
bool xol_elf_get_xol_needed_list(xol *abfd, elf_needed_entry **list) {
  *list = nullptr;
  if (!elf_object(abfd)) return true;
  xol_section *s = xol_get_section_by_name(abfd, ".dynamic");
  if (s == nullptr || s->size == 0) return true;
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(abfd, s, &buf)) return false;
  elf_section_data *sd = sdata(s);
  elf_file_data *td = tdata(abfd);
  uint32_t link = sd != nullptr ? sd->this_hdr.sh_link : 0;
  // Index 0 names no section, so the string table link must lie in 1 to num_sections - 1.
  if (sd == nullptr || link == 0 || link >= td->num_sections) {
    std::free(buf);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  const elf_size_info *si = size_info(abfd);
  bool ok = true;
  // A zero record size would never advance. A partial tail is skipped: 16-byte records in 40 bytes
  // are read at 0 and 16 only.
  for (uint64_t off = 0; si->sizeof_dyn != 0 && off + si->sizeof_dyn <= s->size;
       off += si->sizeof_dyn) {
    elf_internal_dyn dyn;
    si->swap_dyn_in(abfd, buf + off, &dyn);
    if (dyn.d_tag == ELF_DT_NULL) break;
    if (dyn.d_tag != ELF_DT_NEEDED) continue;
    // The cast would turn offset 0x100000005 into 5 and fetch the wrong string.
    const char *name = dyn.d_val <= 0xffffffffu ? xol_elf_string_from_elf_section(
                                                      abfd, link, static_cast<unsigned>(dyn.d_val))
                                                : nullptr;
    auto *n = name != nullptr
                  ? static_cast<elf_needed_entry *>(xol_alloc(abfd, sizeof(elf_needed_entry)))
                  : nullptr;
    if (n == nullptr) {
      ok = false;
      break;
    }
    n->from_file = abfd;
    n->name = name;
    n->next = *list;
    *list = n;
  }
  std::free(buf);
  return ok;
}

}  // extern "C"
