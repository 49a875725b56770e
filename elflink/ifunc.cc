// Indirect functions (STT_GNU_IFUNC): a symbol of that type names a
// resolver, and the address a program uses is what the resolver returns
// when the dynamic loader (or, in a static program, its start-up code)
// runs it.  Every reference therefore goes through a PLT entry and its
// .got.plt slot, filled through an IRELATIVE relocation.
//
// Links with a regular PLT put these entries there.  Position-dependent
// links without one get sections of their own in the dynamic object:
// ".iplt" for the entries, ".igot.plt" for the slots and ".rela.iplt" (or
// ".rel.iplt") for the relocations, which a static program's start-up
// code walks between __rela_iplt_start and __rela_iplt_end.
// Position-independent links (shared libraries and PIEs) keep the dynamic
// relocations of indirect functions in ".rela.ifunc" (or ".rel.ifunc").
//
// Here "a position-independent link" is a shared library or a PIE (the
// link information's shared or pie bit), and a PIE is an executable with
// the pie bit.
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "elf/elf-internal.h"
#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

xol_section *make(xol *abfd, const char *name, uint32_t flags, unsigned power) {
  xol_section *s = xol_make_section_anyway_with_flags(abfd, name, flags);
  if (s != nullptr) s->alignment_power = power;
  return s;
}

bool pic(const xol_link_info *info) { return info->shared || info->pie; }

}  // namespace

extern "C" {

bool _xol_elf_create_ifunc_sections(xol *abfd, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (t->irelifunc != nullptr || t->iplt != nullptr) return true;
  const elf_backend_record *be = backend(abfd);
  const uint32_t flags = be->dynamic_sec_flags;
  const unsigned align = be->size_info->log_file_align;
  const bool rela = be->rela_plts_and_copies;
  if (pic(info)) {
    t->irelifunc = make(abfd, rela ? ".rela.ifunc" : ".rel.ifunc", flags | SECF_READONLY, align);
    return t->irelifunc != nullptr;
  }
  uint32_t pltflags = flags;
  if (be->plt_not_loaded)
    pltflags &= ~(SECF_CODE | SECF_LOAD | SECF_HAS_CONTENTS);
  else
    pltflags |= SECF_ALLOC | SECF_LOAD | SECF_CODE;
  if (be->plt_readonly) pltflags |= SECF_READONLY;
  t->iplt = make(abfd, ".iplt", pltflags, be->plt_alignment);
  if (t->iplt == nullptr) return false;
  t->irelplt = make(abfd, rela ? ".rela.iplt" : ".rel.iplt", flags | SECF_READONLY, align);
  if (t->irelplt == nullptr) return false;
  t->igotplt = make(abfd, be->want_got_plt ? ".igot.plt" : ".igot", flags, align);
  return t->igotplt != nullptr;
}

xol_section *_xol_elf_create_ifunc_dyn_reloc(xol *abfd, xol_link_info *info, xol_section *sec,
                                             xol_section *sreloc, elf_dyn_relocs **head) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  if (sreloc == nullptr) {
    const elf_backend_record *be = backend(abfd);
    if (t->dynobj == nullptr) t->dynobj = abfd;
    sreloc = _xol_elf_make_dynamic_reloc_section(sec, t->dynobj, be->size_info->log_file_align,
                                                 abfd, be->rela_plts_and_copies);
    if (sreloc == nullptr) return nullptr;
  }
  elf_dyn_relocs *p = *head;
  if (p == nullptr || p->sec != sec) {
    p = static_cast<elf_dyn_relocs *>(xol_zalloc(t->dynobj, sizeof(elf_dyn_relocs)));
    if (p == nullptr) return nullptr;
    p->next = *head;
    p->sec = sec;
    *head = p;
  }
  p->count++;
  return sreloc;
}

bool _xol_elf_allocate_ifunc_dyn_relocs(xol_link_info *info, elf_link_hash_entry *h,
                                        elf_dyn_relocs **head, unsigned int plt_entry_size,
                                        unsigned int got_entry_size) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr || info->output == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  const elf_backend_record *be = backend(info->output);
  const elf_size_info *si = be->size_info;
  const unsigned relsize = be->rela_plts_and_copies ? si->sizeof_rela : si->sizeof_rel;
  const bool shared = pic(info);

  // A non-PIC reference from a shared object keeps the symbol whatever
  // its counts say.
  bool keep = false;
  if (shared && h->ref_regular && !h->non_got_ref)
    for (elf_dyn_relocs *p = *head; p != nullptr && !keep; p = p->next)
      if (p->count != 0) keep = h->non_got_ref = 1;

  if (!keep) {
    if (!shared && (h->dynindx != -1 || info->export_dynamic) && h->pointer_equality_needed) {
      xol *owner = h->root.section != nullptr ? h->root.section->owner : nullptr;
      einfo(info,
            "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%B' can not be "
            "used when making an executable; recompile with -fPIE and relink with -pie\n",
            h->root.root.string, owner);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (h->plt.refcount <= 0 && h->got.refcount <= 0) {
      h->got.offset = static_cast<uint64_t>(t->init_got_offset);
      h->plt.offset = static_cast<uint64_t>(t->init_plt_offset);
      *head = nullptr;
      return true;
    }
    if (!h->ref_regular) {
      // Counts come only from the scans of regular objects.
      XOL_ASSERT(h->ref_regular);
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }

  // The PLT entry, its slot and its relocation.
  xol_section *plt, *gotplt, *relplt;
  if (t->splt != nullptr) {
    plt = t->splt;
    gotplt = t->sgotplt;
    relplt = t->srelplt;
    // The first entry of a regular PLT is its header.
    if (plt->size == 0) plt->size = plt_entry_size;
  } else {
    plt = t->iplt;
    gotplt = t->igotplt;
    relplt = t->irelplt;
  }
  if (plt == nullptr || gotplt == nullptr || relplt == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  h->plt.offset = plt->size;
  plt->size += plt_entry_size;
  gotplt->size += got_entry_size;
  relplt->size += relsize;
  relplt->reloc_count++;

  // Dynamic relocations against the symbol stay only for the non-PIC
  // references of a position-independent link.
  if (shared && h->non_got_ref) {
    uint64_t count = 0;
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next)
      count += static_cast<uint64_t>(p->count > 0 ? p->count : 0);
    if (count != 0) {
      if (t->irelifunc == nullptr) {
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      t->irelifunc->size += count * relsize;
    }
  } else {
    *head = nullptr;
  }

  // A GOT entry, holding the PLT entry's address as the function's
  // address, only where the address must be shared.
  bool no_got = h->got.refcount <= 0 || (shared && (h->dynindx == -1 || h->forced_local)) ||
                (!shared && !h->pointer_equality_needed) || (info->executable && info->pie) ||
                t->sgot == nullptr;
  if (no_got) {
    h->got.offset = static_cast<uint64_t>(-1);
    return true;
  }
  h->got.offset = t->sgot->size;
  t->sgot->size += got_entry_size;
  if (shared) {
    if (t->srelgot == nullptr) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    t->srelgot->size += relsize;
  }
  return true;
}

}  // extern "C"
