// Dynamic symbols and section sizing of the i386 family: between symbol
// resolution and the final link, the counts of the scan become sizes and
// offsets.  Each symbol gets its PLT entry, 4-byte .got.plt slot, GOT words
// and TLS descriptor, or a copy relocation; each input section its dynamic
// relocations, 8-byte REL records whose addend stays in the relocated word;
// then .interp, .plt, .got, .got.plt, the dynamic relocation sections,
// .dynbss and the PLT's .eh_frame get their sizes and contents, and the
// dynamic entries this back end fills are added.  Before sizing, a GOT load
// (mov) of a symbol that binds locally becomes an address computation
// relative to the GOT (lea with R_386_GOTOFF), so that it needs no GOT
// entry.
#include <cstdlib>
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "elflink/final-link.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;

namespace {

// Marks an offset as absent. The value one below, kNone - 1, marks a symbol that has a TLS
// descriptor but no ordinary GOT entry; in the signed local arrays the two appear as -1 and -2.
constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint64_t kRel = 8;  // an Elf32_Rel record

// Whether S lands in read-only memory: its output section's flags once it
// is placed, its own before (symbols are adjusted before the layout).
bool is_readonly_output(const xol_section *s) {
  if (s == nullptr) return false;
  // A section mapped to the absolute section has no real place in the output, so its own flags
  // decide here as well.
  const xol_section *o = s->output_section != nullptr && s->output_section != xol_abs_section_ptr
                             ? s->output_section
                             : s;
  return (o->flags & SECF_READONLY) != 0;
}

// False until the section has been placed, since the name tested is that of the output section.
bool is_tls_vars(const xol_section *s) {
  return s != nullptr && s->output_section != nullptr && s->output_section->name != nullptr &&
         std::strcmp(s->output_section->name, ".tls_vars") == 0;
}

bool vxworks(const xol *output) { return i386_arch(output)->is_vxworks != 0; }

// The result is in bytes: 8 for a general-dynamic pair (module and offset) or for an initial-exec
// offset kept in both signs, 4 for a single word.
uint64_t gd_words(unsigned t) { return i386_tls_gd_p(t) || t == I386_TLS_IE_BOTH ? 8 : 4; }

// The i386 family's sizing parameters: 4-byte GOT words; the output is
// position-independent as a library only.  A GOT entry of an indirect
// function in an output marked both shared and executable is left out.
struct I386Sizing {
  static constexpr uint64_t kWord = 4;
  static bool pic(const xol_link_info *info) { return info->shared; }
  static bool readonly_output(const xol_section *s) { return is_readonly_output(s); }
  static bool ifunc_no_got(const xol_link_info *info) { return info->shared && info->executable; }
};

bool allocate_ifunc(xol_link_info *info, elf_i386_link_hash_table *htab,
                    elf_i386_link_hash_entry *eh) {
  return allocate_ifunc_symbol<I386Sizing>(info, htab, eh,
                                           i386_arch(info->output)->plt->plt_entry_size, kRel);
}

using Sizing = SizingState<elf_i386_link_hash_table>;

// Called for each hash entry by the traversal. It settles the PLT entry, then the GOT entry, then
// the symbol's remaining dynamic relocations. Returning false ends the walk, and st->failed is how
// the caller learns that it ended in an error.
bool allocate_dynrelocs(xol_link_hash_entry *entry, void *data) {
  auto *st = static_cast<Sizing *>(data);
  xol_link_info *info = st->info;
  elf_i386_link_hash_table *htab = st->htab;
  auto *eh = reinterpret_cast<elf_i386_link_hash_entry *>(entry);
  elf_link_hash_entry *h = &eh->elf;
  // Just a link to another entry; sizing it too would reserve space twice.
  if (h->root.type == xol_link_hash_type_indirect) return true;
  xol *output = info->output;
  const elf_i386_plt_layout *plt = i386_arch(output)->plt;
  bool dyn = htab->elf.dynamic_sections_created;
  auto fail = [&]() {
    st->failed = true;
    return false;
  };

  // An indirect function defined here has rules of its own for PLT, GOT and relocations, so none
  // of the code below applies to it.
  if (h->type == ELF_STT_GNU_IFUNC && h->def_regular)
    return allocate_ifunc(info, htab, eh) ? true : fail();

  if (dyn && h->plt.refcount > 0) {
    // The loader binds the entry by name, so the symbol must be in the dynamic symbol table before
    // its PLT entry is reserved.
    if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
      return fail();
    // In an executable a symbol that did not become dynamic is called directly, and its PLT count
    // is dropped in the else branch.
    if (info->shared || (h->dynindx != -1 && !h->forced_local)) {
      xol_section *s = htab->elf.splt;
      if (s == nullptr || htab->elf.sgotplt == nullptr || htab->elf.srelplt == nullptr) {
        xol_core::report("%P: PLT entry of `%s' without a PLT", entry_name(h));
        xol_set_error(xol_error_bad_value);
        return fail();
      }
      // The first entry is reserved for the code that enters the loader. With 16-byte entries the
      // first symbol gets offset 16 and the section grows to 32; the next symbol gets offset 32.
      if (s->size == 0) s->size = plt->plt_entry_size;
      h->plt.offset = s->size;
      // The executable makes the PLT entry the function's address, so that pointers to it compare
      // equal in the program and in its libraries.
      if (!info->shared && !h->def_regular) {
        h->root.section = s;
        h->root.value = h->plt.offset;
      }
      s->size += plt->plt_entry_size;
      // One jump slot and one relocation go with each PLT entry. reloc_count is raised for jump
      // slots here but not for TLS descriptors, and the offset calculations below depend on that
      // difference.
      htab->elf.sgotplt->size += 4;
      htab->elf.srelplt->size += kRel;
      htab->elf.srelplt->reloc_count++;
      if (vxworks(output) && !info->shared && htab->srelplt2 != nullptr) {
        // Two loader relocations per entry, two more for the first one.
        if (h->plt.offset == plt->plt_entry_size) htab->srelplt2->size += 2 * kRel;
        htab->srelplt2->size += 2 * kRel;
      }
    } else {
      h->plt.offset = kNone;
      h->needs_plt = 0;
    }
  } else {
    h->plt.offset = kNone;
    h->needs_plt = 0;
  }

  eh->tlsdesc_got = -1;
  if (h->got.refcount > 0) {
    unsigned tls_type = eh->tls_type;
    // Initial-exec access to a symbol of the executable itself becomes local-exec, where the
    // offset is a constant in the code and no GOT word is read.
    if (info->executable && h->dynindx == -1 && i386_tls_ie_p(tls_type)) {
      h->got.offset = kNone;
    } else {
      if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
        return fail();
      xol_section *sgot = htab->elf.sgot, *srelgot = htab->elf.srelgot;
      if (sgot == nullptr || srelgot == nullptr) {
        xol_core::report("%P: GOT entry of `%s' without a GOT", entry_name(h));
        xol_set_error(xol_error_bad_value);
        return fail();
      }
      if (i386_tls_gdesc_p(tls_type)) {
        if (htab->elf.sgotplt == nullptr || htab->elf.srelplt == nullptr) {
          xol_core::report("%P: TLS descriptor of `%s' without .got.plt", entry_name(h));
          xol_set_error(xol_error_bad_value);
          return fail();
        }
        // Descriptors follow the jump slots in .got.plt, but more slots may still be added, so the
        // offset is stored without them. With a 12-byte header and 3 slots the size is 24 and 24 -
        // 12 = 12 is stored; if the link ends with 5 slots, their 20 bytes put the descriptor at
        // 32.
        eh->tlsdesc_got =
            static_cast<int64_t>(htab->elf.sgotplt->size - 4 * htab->elf.srelplt->reloc_count);
        htab->elf.sgotplt->size += 8;
        // Stands if the symbol has descriptor accesses alone; a mixed kind gets a real offset just
        // below.
        h->got.offset = kNone - 1;
      }
      if (tls_type != I386_TLS_GDESC) {
        h->got.offset = sgot->size;
        sgot->size += gd_words(tls_type);
      }
      // Number of .rel.got records. A general-dynamic pair needs one for the module and, if the
      // symbol is dynamic, one for the offset; a local offset is known now. I386_TLS_IE_BOTH has
      // two words to relocate. An ordinary word needs one if the address is not final, except for
      // an undefined weak symbol of non-default visibility, which resolves to zero, and for a
      // local absolute one.
      uint64_t n = 0;
      if (i386_tls_gd_p(tls_type))
        n = h->dynindx == -1 ? 1 : 2;
      else if (tls_type == I386_TLS_IE_BOTH)
        n = 2;
      else if (i386_tls_ie_p(tls_type))
        n = 1;
      else if (tls_type != I386_TLS_GDESC &&
               (ELF_ST_VISIBILITY(h->other) == 0 || h->root.type != xol_link_hash_type_undefweak) &&
               (pic_output(info) || (dyn && h->dynindx != -1 && !h->forced_local)) &&
               !i386_absolute_local(h, info))
        n = 1;
      srelgot->size += n * kRel;
      // The descriptor's relocation goes to .rel.plt, which grows in size while its reloc_count
      // stays the number of jump slots.
      if (i386_tls_gdesc_p(tls_type)) htab->elf.srelplt->size += kRel;
    }
  } else {
    h->got.offset = kNone;
  }

  if (eh->dyn_relocs == nullptr) return true;
  if (pic_output(info)) {
    // The distance to a symbol that binds locally is fixed at link time, so its PC-relative
    // relocations are not left to the loader. The absolute ones stay, as they change with the load
    // address.
    if (_xol_elf_symbol_refs_local_p(h, info, true)) drop_pc_relative(&eh->dyn_relocs);
    if (vxworks(output)) {
      // Relocations of the TLS variables' table are the VxWorks loader's.
      for (elf_dyn_relocs **pp = &eh->dyn_relocs; *pp != nullptr;)
        if (is_tls_vars((*pp)->sec))
          *pp = (*pp)->next;
        else
          pp = &(*pp)->next;
    }
    if (!undefweak_dyn_relocs(info, h, &eh->dyn_relocs)) return fail();
  } else if (!keep_fixed_dyn_relocs(info, h, dyn, &eh->dyn_relocs)) {
    return fail();
  }
  // Comes last because the steps above may shorten the list; what is reserved here must match what
  // remains.
  return size_dyn_relocs(eh->dyn_relocs, kRel) ? true : fail();
}

// Gives local indirect functions the treatment allocate_ifunc gives global ones. The hash table of
// local entries calls it with a slot, and an error reaches the caller through the state's failed
// flag.
int allocate_local_ifunc(void **slot, void *data) {
  xol *output = static_cast<Sizing *>(data)->info->output;
  return allocate_local_ifunc_slot<I386Sizing, elf_i386_link_hash_table, elf_i386_link_hash_entry>(
      slot, data, i386_arch(output)->plt->plt_entry_size, kRel);
}

// DATA is the link info here, not the Sizing state the other callbacks receive.
bool note_readonly_dynrelocs(xol_link_hash_entry *entry, void *data) {
  return note_readonly_dyn_relocs<I386Sizing, elf_i386_link_hash_entry>(entry, data);
}

}  // namespace

namespace xol_x86 {

// The GOT loads of SEC turned into GOT-relative address computations where
// the symbol binds locally: `mov disp(%reg), %r' (8b, ModRM with a base
// register and a 32-bit displacement) becomes `lea disp(%reg), %r' (8d)
// with R_386_GOTOFF.  A load without a base register holds the GOT word's
// absolute address and stays.
bool i386_convert_got_loads(xol *abfd, xol_section *sec, xol_link_info *info,
                            elf_i386_link_hash_table *htab) {
  // Other sections are left alone and count as success: without code there is no instruction to
  // change, and a section mapped to the absolute section is not part of the output.
  if ((sec->flags & (SECF_RELOCS | SECF_CODE | SECF_ALLOC)) !=
          (SECF_RELOCS | SECF_CODE | SECF_ALLOC) ||
      sec->reloc_count == 0 || sec->output_section == xol_abs_section_ptr)
    return true;
  elf_section_data *d = xol_elf::sdata(sec);
  if (d == nullptr) return true;
  elf_internal_rela *relocs = d->relocs;
  // Set when the relocations were read here, so that each way out knows whether to free them. A
  // list that already belongs to the section is changed in place.
  bool own_relocs = false;
  uint64_t count = sec->reloc_count;
  if (relocs == nullptr) {
    relocs = _xol_elf_link_read_relocs(abfd, sec, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    own_relocs = true;
  }
  unsigned char *contents = sec->contents;
  bool own_contents = false;
  uint64_t size = sec->size;
  bool changed_relocs = false, changed_contents = false;
  elf_file_data *td = xol_elf::tdata(abfd);
  const elf_internal_shdr *symtab_hdr = &td->symtab_hdr;
  uint64_t symcount =
      symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  int64_t *local_got = local_got_refcounts(abfd);
  for (uint64_t i = 0; i < count; i++) {
    elf_internal_rela &rel = relocs[i];
    unsigned r_type = static_cast<unsigned>(rel.r_info & 0xff);
    if (r_type != R_386_GOT32 && r_type != R_386_GOT32X) continue;
    // The opcode two bytes before the field, the whole field inside the
    // section.
    if (rel.r_offset < 2 || rel.r_offset > size || size - rel.r_offset < 4) continue;
    uint64_t r_symndx = rel.r_info >> 8;
    if (r_symndx >= symcount) continue;
    // Read at the first relocation that might be converted, so that sections without a candidate
    // cost no read.
    if (contents == nullptr) {
      contents = kept_contents(abfd, sec);
      if (contents == nullptr) {
        if (own_relocs) std::free(relocs);
        return false;
      }
      own_contents = true;
    }
    uint8_t modrm = contents[rel.r_offset - 1];
    // The ModRM byte must have mod 2, a 32-bit displacement, and an rm other than 4, which would
    // mean that a SIB byte follows. `8b 83' (%ebx to %eax) qualifies: 0x83 & 0xc0 is 0x80 and 0x83
    // & 7 is 3. `8b 05' has mod 0, thus no base register, and stays a load.
    if (contents[rel.r_offset - 2] != 0x8b || (modrm & 0xc0) != 0x80 || (modrm & 7) == 4) continue;
    int64_t *count_slot = nullptr;
    if (r_symndx < symtab_hdr->sh_info) {
      elf_internal_sym *isym = xol_sym_from_r_symndx(&htab->sym_cache, abfd, r_symndx);
      // The address of an indirect function is known only after its resolver has run, so the code
      // must go on reading it from memory.
      if (isym == nullptr || (isym->st_info & 0xf) == ELF_STT_GNU_IFUNC) continue;
      // An absolute symbol's address is no GOT-relative value when the
      // output may load anywhere.
      if (isym->st_shndx == ELF_SHN_ABS && pic_output(info)) continue;
      if (local_got == nullptr) continue;
      count_slot = &local_got[r_symndx];
    } else {
      if (td->sym_hashes == nullptr) continue;
      elf_link_hash_entry *h = td->sym_hashes[r_symndx - symtab_hdr->sh_info];
      while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                              h->root.type == xol_link_hash_type_warning))
        h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
      // The definition has to be in this link and out of reach of any other module, because the
      // distance from the GOT is about to be fixed in the code. The symbol in hdynamic keeps its
      // load as well.
      if (h == nullptr || !h->def_regular || h->type == ELF_STT_GNU_IFUNC ||
          h == htab->elf.hdynamic || !_xol_elf_symbol_refs_local_p(h, info, false))
        continue;
      if (pic_output(info) && h->root.section == xol_abs_section_ptr) continue;
      count_slot = &h->got.refcount;
    }
    // One opcode byte changes, `8b 83' to `8d 83'; registers, length and displacement field stay.
    // The opcode and the relocation type must change together: lea with the old type would give
    // the address of the GOT word, and mov with the new one would read the symbol's contents.
    contents[rel.r_offset - 2] = 0x8d;
    rel.r_info = (r_symndx << 8) | R_386_GOTOFF;
    changed_relocs = changed_contents = true;
    // Gives back the reference the scan counted. When the last one goes, sizing reserves no GOT
    // entry, which is why conversion must come before the counts are turned into offsets.
    if (*count_slot > 0) *count_slot -= 1;
  }
  // The changed bytes have to be kept with the section, or the final link would read the old
  // opcodes from the input again and pair them with the new relocations.
  if (own_contents && (changed_contents || info->keep_memory))
    xol_cache_section_contents(sec, contents);
  if (own_relocs) {
    // Changed relocations stay with the section, in its descriptor's
    // memory, which the descriptor frees when it is closed.
    if (changed_relocs) {
      // The internal array can hold several records for one external relocation, so the copy is
      // sized by that factor too.
      size_t bytes = count * xol_elf::backend(abfd)->size_info->int_rels_per_ext_rel *
                     sizeof(elf_internal_rela);
      auto *kept = static_cast<elf_internal_rela *>(xol_alloc(abfd, bytes));
      if (kept == nullptr) {
        std::free(relocs);
        return false;
      }
      std::memcpy(kept, relocs, bytes);
      d->relocs = kept;
    }
    std::free(relocs);
  }
  return true;
}

}  // namespace xol_x86

extern "C" {

// The generic code makes the common sections first; the rest looks up or adds those that this back
// end fills, and an expected section that is absent is an error.
bool elf_i386_create_dynamic_sections(xol *dynobj, xol_link_info *info) {
  if (!_xol_elf_create_dynamic_sections(dynobj, info)) return false;
  elf_i386_link_hash_table *htab = i386_table(info);
  if (htab == nullptr) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  htab->sdynbss = xol_get_linker_section(dynobj, ".dynbss");
  if (htab->sdynbss == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Copy relocations are made for executables alone, so a library has no use for their relocation
  // section.
  if (!info->shared) {
    htab->srelbss = xol_get_linker_section(dynobj, ".rel.bss");
    // Made only when the link has sharable sections.
    htab->sdynsharablebss = xol_get_section_by_name(dynobj, ".dynsharablebss");
    htab->srelsharablebss = xol_get_section_by_name(dynobj, ".rel.sharable_bss");
    if (htab->srelbss == nullptr) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  if (i386_arch(info->output)->is_vxworks &&
      !elf_vxworks_create_dynamic_sections(dynobj, info, &htab->srelplt2))
    return false;
  // A section of its own is added even if another .eh_frame exists, since it describes the PLT and
  // is sized with it. The null test keeps a second call from adding another.
  if (!info->no_linker_unwind_info && htab->elf.splt != nullptr && htab->plt_eh_frame == nullptr) {
    uint32_t flags = SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_HAS_CONTENTS | SECF_IN_MEMORY |
                     SECF_LINKER_CREATED;
    htab->plt_eh_frame = xol_make_section_anyway_with_flags(dynobj, ".eh_frame", flags);
    if (htab->plt_eh_frame == nullptr) return false;
    // A power of two: 2 means 4-byte alignment.
    htab->plt_eh_frame->alignment_power = 2;
  }
  return true;
}

// Decides how an executable reaches data defined in a library: through dynamic relocations at the
// places of use, or through a copy in its own memory. Clearing non_got_ref records the first
// choice, and sizing then keeps the relocations.
bool elf_i386_adjust_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h) {
  elf_i386_link_hash_entry *eh = i386_entry(h);
  // True means that the symbol was a function or an alias and is dealt with.
  if (adjust_function_or_alias(info, h, &eh->dyn_relocs)) return true;
  // A library makes no copies, and a symbol reached through the GOT alone needs none.
  if (info->shared || !h->non_got_ref) return true;
  if (info->no_copy_relocs) {
    h->non_got_ref = 0;
    return true;
  }
  elf_i386_link_hash_table *htab = i386_table(info);
  if (htab == nullptr) return false;
  // Without a dynamic relocation in a read-only section the references
  // stay dynamic relocations; VxWorks always copies.
  if (!vxworks(info->output)) {
    bool readonly = false;
    // One read-only place of use is enough to prefer the copy, because the loader would have to
    // write to that page.
    for (elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next)
      if (is_readonly_output(p->sec)) readonly = true;
    if (!readonly) {
      h->non_got_ref = 0;
      return true;
    }
  }
  return allocate_copy_reloc(htab, h, kRel);
}

bool elf_i386_define_tls_module_base(xol *output, xol_link_info *info) {
  return define_tls_module_base<elf_i386_link_hash_table, i386_table>(output, info);
}

// The order matters. GOT loads are converted and local symbols sized input by input, then the
// module entry, global symbols and local indirect functions follow; once all sizes are final the
// contents are allocated and the dynamic entries added.
bool elf_i386_size_dynamic_sections(xol *output, xol_link_info *info) {
  elf_i386_link_hash_table *htab = i386_table(info);
  if (htab == nullptr) return false;
  xol *dynobj = htab->elf.dynobj;
  if (dynobj == nullptr) return true;  // nothing was made that needs sizing
  const elf_i386_arch_data *arch = i386_arch(output);
  const elf_i386_plt_layout *plt = arch->plt;
  bool dyn = htab->elf.dynamic_sections_created;

  if (dyn && info->executable) {
    xol_section *interp = xol_get_linker_section(dynobj, ".interp");
    // A path that was set earlier is kept. The size includes the ending null byte, 19 bytes for
    // this one.
    if (interp != nullptr && interp->contents == nullptr) {
      static const char kInterp[] = "/usr/lib/libc.so.1";
      auto *c = static_cast<unsigned char *>(xol_alloc(dynobj, sizeof kInterp));
      if (c == nullptr) return false;
      std::memcpy(c, kInterp, sizeof kInterp);
      interp->size = sizeof kInterp;
      interp->contents = c;
    }
  }

  for (xol *ibfd = info->inputs; ibfd != nullptr; ibfd = ibfd->next_link_input) {
    // Local counters exist in i386 objects alone, and a shared library's sections are not copied
    // to the output, so both are passed over.
    if (!xol_elf::is_elf(ibfd) || xol_elf::tdata(ibfd)->object_id != elf_target_id_i386) continue;
    if ((ibfd->flags & FILEF_DYNAMIC) != 0) continue;
    for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
      // Comes before this input's local counts are read below, and for all inputs before the
      // globals are visited, so that a released GOT reference is no longer counted.
      if (!i386_convert_got_loads(ibfd, s, info, htab)) return false;
      elf_section_data *d = xol_elf::sdata(s);
      if (d == nullptr) continue;
      for (elf_dyn_relocs *p = d->local_dynrel; p != nullptr; p = p->next) {
        // The record names the section that holds the relocated words, p->sec, which need not be
        // S. If that section is left out of the output, its relocations go with it.
        if (p->count == 0 || p->sec->output_section == xol_abs_section_ptr) continue;
        if (vxworks(output) && is_tls_vars(p->sec)) continue;
        xol_section *srel = xol_elf::sdata(p->sec)->sreloc;
        if (srel == nullptr) continue;
        srel->size += static_cast<uint64_t>(p->count) * kRel;
        if (is_readonly_output(p->sec)) {
          // The flag set below also keeps the warning from being repeated for further sections.
          if ((info->dt_flags & 4) == 0 && info->warn_shared_textrel && info->shared)
            link_einfo(info, "%P: %B: warning: relocation in readonly section `%A'.\n",
                       p->sec->owner, p->sec);
          info->dt_flags |= 4;
        }
      }
    }
    int64_t *local_got = local_got_refcounts(ibfd);
    if (local_got == nullptr) continue;
    auto *x = reinterpret_cast<elf_x86_file_data *>(xol_elf::tdata(ibfd));
    uint64_t n = xol_elf::tdata(ibfd)->symtab_hdr.sh_info;
    // Turns each local count into its final meaning: -1 for no entry, -2 for a descriptor alone,
    // otherwise the offset in .got.
    for (uint64_t i = 0; i < n; i++) {
      x->local_tlsdesc_got[i] = kNone;
      unsigned t = static_cast<uint8_t>(x->local_got_tls_type[i]);
      if (local_got[i] <= 0) {
        local_got[i] = -1;
        continue;
      }
      if (htab->elf.sgot == nullptr || htab->elf.srelgot == nullptr) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (i386_tls_gdesc_p(t)) {
        if (htab->elf.sgotplt == nullptr || htab->elf.srelplt == nullptr) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        // Stored without the jump slots, in the same way as for a global symbol.
        x->local_tlsdesc_got[i] = htab->elf.sgotplt->size - 4 * htab->elf.srelplt->reloc_count;
        htab->elf.sgotplt->size += 8;
        local_got[i] = -2;
      }
      if (t != I386_TLS_GDESC) {
        // Replaces the -2 when the symbol is used through a descriptor and through another model
        // as well.
        local_got[i] = static_cast<int64_t>(htab->elf.sgot->size);
        htab->elf.sgot->size += gd_words(t);
      }
      // An absolute local symbol's word needs no relative relocation.
      bool absolute = false;
      if (t == I386_TLS_NORMAL && pic_output(info)) {
        elf_internal_sym *isym = xol_sym_from_r_symndx(&htab->sym_cache, ibfd, i);
        absolute = isym != nullptr && isym->st_shndx == ELF_SHN_ABS;
      }
      // An ordinary word needs a relocation when the load address is open. A TLS word needs one in
      // fixed output too; a local general-dynamic pair takes a single record for the module,
      // because its offset is known.
      if ((pic_output(info) && !absolute) || i386_tls_gd_p(t) || i386_tls_ie_p(t)) {
        if (t == I386_TLS_IE_BOTH)
          htab->elf.srelgot->size += 2 * kRel;
        else if (t != I386_TLS_GDESC)
          htab->elf.srelgot->size += kRel;
      }
      if (i386_tls_gdesc_p(t)) htab->elf.srelplt->size += kRel;
    }
  }

  // The shared local-dynamic entry takes two words but one relocation, for the module; the offset
  // word needs none. From here on tls_ldm_got is an offset, or -1 without an entry.
  if (htab->tls_ldm_got > 0 && htab->elf.sgot != nullptr && htab->elf.srelgot != nullptr) {
    htab->tls_ldm_got = static_cast<int64_t>(htab->elf.sgot->size);
    htab->elf.sgot->size += 8;
    htab->elf.srelgot->size += kRel;
  } else {
    htab->tls_ldm_got = -1;
  }

  Sizing st{info, htab, false};
  xol_link_hash_traverse(info->hash, allocate_dynrelocs, &st);
  if (st.failed) return false;
  htab_traverse(htab->loc_hash_table, allocate_local_ifunc, &st);
  if (st.failed) return false;

  if (htab->elf.srelplt != nullptr) {
    // All jump slots are counted by now, so the layout can be fixed. With 5 slots the descriptors'
    // relocations start at index 5, the jump table takes 20 bytes and the indirect index starts at
    // 4. This must come before the loop below that sets reloc_count to 0.
    htab->next_tls_desc_index = htab->elf.srelplt->reloc_count;
    htab->sgotplt_jump_table_size = 4 * uint64_t{htab->elf.srelplt->reloc_count};
    htab->next_irelative_index = uint64_t{htab->elf.srelplt->reloc_count} - 1;
  } else if (htab->elf.irelplt != nullptr) {
    htab->next_irelative_index = uint64_t{htab->elf.irelplt->reloc_count} - 1;
  }

  if (htab->elf.sgotplt != nullptr) {
    elf_link_hash_entry *got = htab->elf.hgot;
    bool referenced = got != nullptr && got->ref_regular_nonweak;
    auto empty = [](xol_section *s) { return s == nullptr || s->size == 0; };
    // A .got.plt that holds just its header, with no strong reference to the GOT symbol and no
    // other PLT or GOT content, is dropped by giving it size 0.
    if (!referenced && htab->elf.sgotplt->size == xol_elf::backend(output)->got_header_size &&
        empty(htab->elf.splt) && empty(htab->elf.sgot) && empty(htab->elf.iplt) &&
        empty(htab->elf.igotplt))
      htab->elf.sgotplt->size = 0;
  }

  // Needs the final PLT size and must come before the allocation loop, which gives the section its
  // memory.
  size_plt_eh_frame(htab, info, plt);

  bool relocs = false;
  for (xol_section *s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SECF_LINKER_CREATED) == 0) continue;
    bool handled = s == htab->elf.splt || s == htab->elf.sgot || s == htab->elf.sgotplt ||
                   s == htab->elf.iplt || s == htab->elf.igotplt || s == htab->plt_eh_frame ||
                   s == htab->sdynbss || (s == htab->sdynsharablebss && s != nullptr);
    // REL sections are recognised by name; the second comparison keeps `.rela' names out. The
    // PLT's relocations do not set `relocs', because they are announced by dynamic entries of
    // their own.
    if (!handled && std::strncmp(s->name, ".rel", 4) == 0 &&
        std::strncmp(s->name, ".rela", 5) != 0) {
      if (s->size != 0 && s != htab->elf.srelplt && s != htab->srelplt2) relocs = true;
      // The count starts again from 0, while the size keeps the space reserved.
      s->reloc_count = 0;
      handled = true;
    }
    // Sections this back end does not size, such as the dynamic symbol table, are left to the
    // generic code.
    if (!handled) continue;
    if (s->size == 0) {
      s->flags |= SECF_EXCLUDE;
      continue;
    }
    // Sections like .dynbss take up memory at run time but have no bytes to allocate here.
    if ((s->flags & SECF_HAS_CONTENTS) == 0) continue;
    // Zeroed memory matters for the relocation sections: a reserved record that is not written
    // then reads as R_386_NONE, which the loader ignores.
    s->contents = static_cast<unsigned char *>(xol_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  // Writes into the memory just allocated, so it cannot move above the loop.
  fill_plt_eh_frame(htab, plt);

  // The entries are added now because they determine the size of the dynamic section; addresses
  // and sizes are not final yet, so those values are passed as 0.
  if (dyn) {
    if (info->executable && !_xol_elf_add_dynamic_entry(info, 21, 0)) return false;
    // TLS descriptors live in .rel.plt too: a library with descriptors and
    // no PLT entry still lists the PLT relocations for the loader.
    if ((htab->elf.splt != nullptr && htab->elf.splt->size != 0) ||
        (htab->elf.srelplt != nullptr && htab->elf.srelplt->size != 0)) {
      if (!_xol_elf_add_dynamic_entry(info, 3, 0) || !_xol_elf_add_dynamic_entry(info, 2, 0) ||
          !_xol_elf_add_dynamic_entry(info, 20, 17) || !_xol_elf_add_dynamic_entry(info, 23, 0))
        return false;
    }
    if (relocs) {
      if (!_xol_elf_add_dynamic_entry(info, 17, 0) || !_xol_elf_add_dynamic_entry(info, 18, 0) ||
          !_xol_elf_add_dynamic_entry(info, 19, kRel))
        return false;
      // If a local relocation has already set the flag, the walk over the global symbols can tell
      // nothing new and is skipped.
      if ((info->dt_flags & 4) == 0)
        xol_link_hash_traverse(info->hash, note_readonly_dynrelocs, info);
      if ((info->dt_flags & 4) != 0 && !_xol_elf_add_dynamic_entry(info, 22, 0)) return false;
    }
    if (arch->is_vxworks && !elf_vxworks_add_dynamic_entries(output, info)) return false;
  }
  return true;
}

}  // extern "C"
