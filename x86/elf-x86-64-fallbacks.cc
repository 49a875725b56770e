// Stand-ins for ELF-linker operations the x86-64 link code needs that the
// ELF linker does not offer yet (the indirect-function sections, the
// garbage collector's mark hook and vtable records, reading a section's
// relocations in internal form).  Each does what the ELF linker's own will
// do for the x86-64 family; the calls switch to the ELF linker's once it
// has them.
#include <cstdlib>
#include <cstring>
#include <string>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "core/view.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-64-fallbacks.h"
#include "x86/elf-x86-64-link.h"

namespace xol_x86::fallback {

bool create_ifunc_sections(xol *abfd, xol_link_info *info) {
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t->irelifunc != nullptr || t->iplt != nullptr) return true;
  const elf_backend_record *be = xol_elf::backend(abfd);
  uint32_t flags = be->dynamic_sec_flags;
  unsigned align = be->size_info->log_file_align;
  const char *rel = be->rela_plts_and_copies ? ".rela" : ".rel";
  auto make = [&](const char *name, uint32_t f, unsigned power) {
    xol_section *s = xol_make_section_anyway_with_flags(abfd, name, f);
    if (s != nullptr) s->alignment_power = power;
    return s;
  };
  std::string name;
  if (info->shared) {
    name = std::string(rel) + ".ifunc";
    char *n = static_cast<char *>(xol_alloc(abfd, name.size() + 1));
    if (n == nullptr) return false;
    std::memcpy(n, name.c_str(), name.size() + 1);
    t->irelifunc = make(n, flags | SECF_READONLY, align);
    return t->irelifunc != nullptr;
  }
  uint32_t pflags = be->plt_not_loaded
                        ? flags & ~(SECF_CODE | SECF_LOAD | SECF_HAS_CONTENTS)
                        : flags | SECF_ALLOC | SECF_LOAD | SECF_CODE;
  if (be->plt_readonly) pflags |= SECF_READONLY;
  t->iplt = make(".iplt", pflags, be->plt_alignment);
  if (t->iplt == nullptr) return false;
  t->irelplt = make(be->rela_plts_and_copies ? ".rela.iplt" : ".rel.iplt", flags | SECF_READONLY,
                    align);
  if (t->irelplt == nullptr) return false;
  t->igotplt = make(be->want_got_plt ? ".igot.plt" : ".igot", flags, align);
  return t->igotplt != nullptr;
}

xol_section *gc_mark_hook(xol_section *sec, xol_link_info *, elf_internal_rela *,
                          elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    switch (h->root.type) {
      case xol_link_hash_type_defined:
      case xol_link_hash_type_defweak:
        return h->root.section;
      case xol_link_hash_type_common:
        return h->root.section;
      default:
        return nullptr;
    }
  }
  if (sym == nullptr) return nullptr;
  return xol_section_from_elf_index(sec->owner, sym->st_shndx);
}

elf_internal_rela *read_relocs(xol *abfd, xol_section *sec, uint64_t *count) {
  *count = 0;
  elf_section_data *d = xol_elf::sdata(sec);
  if (d == nullptr) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  const elf_size_info *si = xol_elf::backend(abfd)->size_info;
  const elf_internal_shdr *hdrs[2] = {d->rel.hdr, d->rela.hdr};
  // The records are read first, each range checked against the file, so
  // that no size from the headers sizes an allocation by itself.
  xol_core::View views[2];
  uint64_t total = 0;
  for (int k = 0; k < 2; k++) {
    const elf_internal_shdr *h = hdrs[k];
    if (h == nullptr) continue;
    if (h->sh_entsize != si->sizeof_rel && h->sh_entsize != si->sizeof_rela) {
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    uint64_t m = h->sh_size / h->sh_entsize;
    if (m == 0) continue;
    views[k] = xol_core::View::read(abfd, h->sh_offset, m * h->sh_entsize);
    if (!views[k]) return nullptr;
    total += m;
  }
  auto *out = static_cast<elf_internal_rela *>(
      std::calloc(total != 0 ? total : 1, sizeof(elf_internal_rela)));
  if (out == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  uint64_t n = 0;
  for (int k = 0; k < 2; k++) {
    const elf_internal_shdr *h = hdrs[k];
    if (h == nullptr || !views[k]) continue;
    bool rela = h->sh_entsize == si->sizeof_rela;
    for (uint64_t off = 0; off + h->sh_entsize <= views[k].size(); off += h->sh_entsize) {
      const unsigned char *p = views[k].data() + off;
      if (rela)
        si->swap_reloca_in(abfd, p, &out[n]);
      else
        si->swap_reloc_in(abfd, p, &out[n]);
      n++;
    }
  }
  *count = n;
  return out;
}

}  // namespace xol_x86::fallback
