// Relocation scanning of the i386 family: while an input is added to a
// link, every relocation of its allocated sections is counted towards what
// the link will need at the end (GOT entries and their kind, PLT entries,
// dynamic relocations per input section, the local-dynamic module word).
// When section garbage collection removes a section, the sweep takes its
// counts back, never below 0; the mark hook says which sections a
// relocation keeps alive.  R_386_GOT32X is R_386_GOT32 here.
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

// Looks at the relocation type alone, because an input read later may still turn the symbol into
// an indirect function. R_386_GOT32X needs no mention: the scan folds it into R_386_GOT32 before
// asking.
bool may_need_ifunc(unsigned t) {
  return t == R_386_32 || t == R_386_PC32 || t == R_386_GOT32 || t == R_386_PLT32 ||
         t == R_386_GOTOFF;
}

// Whether references from inside the output stay with its own definition: under symbolic binding,
// or under a dynamic list that does not name the symbol. A unique global is exempt, since one
// definition must serve the whole process.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info) {
  return !h->unique_global && (info->symbolic || (info->dynamic_list_in_use && !h->dynamic));
}

// What one scan knows of its input.
struct Input {
  xol *abfd;
  xol_link_info *info;
  xol_section *sec;
  elf_i386_link_hash_table *htab;
  // Its sh_info is the index of the first global symbol and so splits local from global indices.
  elf_internal_shdr *symtab_hdr;
  // Indexed from the first global: symbol R is at R - sh_info.
  elf_link_hash_entry **sym_hashes;
  // Bound for the symbol indices of relocations; 0 when the symbol size is unknown, which makes
  // any index fail the check.
  uint64_t symcount;
};

// Must succeed before the other helpers use IN, as they rely on the table and the symbol header
// set here. The ELF test comes before the object id is read, because the ELF data of a foreign
// input cannot be interpreted.
bool setup(Input &in, xol *abfd, xol_link_info *info, xol_section *sec) {
  in.abfd = abfd;
  in.info = info;
  in.sec = sec;
  in.htab = i386_table(info);
  if (in.htab == nullptr || !xol_elf::is_elf(abfd) ||
      xol_elf::tdata(abfd)->object_id != elf_target_id_i386) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  elf_file_data *td = xol_elf::tdata(abfd);
  in.symtab_hdr = &td->symtab_hdr;
  in.sym_hashes = td->sym_hashes;
  const elf_size_info *si = xol_elf::backend(abfd)->size_info;
  in.symcount = si->sizeof_sym != 0 ? in.symtab_hdr->sh_size / si->sizeof_sym : 0;
  return true;
}

// The entry of global symbol R_SYMNDX followed through indirect and
// warning links; null when the input has none for it.
elf_link_hash_entry *global_entry(const Input &in, uint64_t r_symndx) {
  if (in.sym_hashes == nullptr) return nullptr;
  // The caller has to make sure that r_symndx is at least sh_info: the subtraction is unsigned and
  // would wrap for a local symbol. With sh_info 5, symbol 7 is slot 2.
  elf_link_hash_entry *h = in.sym_hashes[r_symndx - in.symtab_hdr->sh_info];
  while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                          h->root.type == xol_link_hash_type_warning))
    h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
  return h;
}

// Name for messages: the hash entry's first, then the one in the input's string table. The
// fallback is an empty string, so that the result can go straight to a `%s'.
const char *symbol_name(const Input &in, elf_link_hash_entry *h, elf_internal_sym *isym) {
  if (h != nullptr && h->root.root.string != nullptr) return h->root.root.string;
  if (isym != nullptr) {
    const char *n = xol_elf_sym_name(in.abfd, in.symtab_hdr, isym, nullptr);
    if (n != nullptr) return n;
  }
  return "";
}

// Can be called for each relocation that needs a GOT: once the section exists it returns at once.
// The first input to ask becomes the owner of the dynamic sections if none was chosen yet.
bool make_got(const Input &in) {
  if (in.htab->elf.sgot != nullptr) return true;
  if (in.htab->elf.dynobj == nullptr) in.htab->elf.dynobj = in.abfd;
  return _xol_elf_create_got_section(in.htab->elf.dynobj, in.info);
}

// One GOT kind per local symbol, beside the local reference counts. The cast holds for i386
// objects, which setup has checked; the scan reads the array after make_local_got has succeeded.
char *local_tls_types(xol *abfd) {
  return reinterpret_cast<elf_x86_file_data *>(xol_elf::tdata(abfd))->local_got_tls_type;
}

}  // namespace

extern "C" {

// Works relocation by relocation: find the symbol, let the TLS transition choose the final type,
// count by that type, then decide on a dynamic relocation. Counts go to the hash entry when there
// is one and otherwise to the input's local arrays. On failure the counts already made stay.
bool elf_i386_scan_relocs(xol *abfd, xol_link_info *info, xol_section *sec,
                          const elf_internal_rela *relocs) {
  if (info->relocatable) return true;
  Input in{};
  if (!setup(in, abfd, info, sec)) return false;
  elf_i386_link_hash_table *htab = in.htab;
  // Made at the first relocation that needs it and then reused for the rest of this section.
  xol_section *sreloc = nullptr;
  const elf_internal_rela *relend = relocs + sec->reloc_count;
  for (const elf_internal_rela *rel = relocs; rel < relend; rel++) {
    // The low 8 bits are the type, the rest the symbol: 0x702 is type 2 (R_386_PC32) against
    // symbol 7.
    uint64_t r_symndx = rel->r_info >> 8;
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    if (r_type == R_386_GOT32X) r_type = R_386_GOT32;
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *isym = nullptr;
    if (!scan_reloc_symbol<Input, elf_i386_link_hash_table, elf_i386_link_hash_entry,
                           i386_get_local_sym_hash>(in, htab, abfd, rel, r_symndx, &h, &isym))
      return false;

    if (h != nullptr) {
      // The sections are made on suspicion, without a look at the symbol's type; sizing decides
      // later whether they hold anything.
      if (may_need_ifunc(r_type)) {
        if (htab->elf.dynobj == nullptr) htab->elf.dynobj = abfd;
        if (!_xol_elf_create_ifunc_sections(htab->elf.dynobj, info)) return false;
      }
      h->ref_regular = 1;
    }

    // The transition below changes r_type in place. The type as written is kept to tell a
    // rewritten sequence from one that was in this form from the start.
    unsigned written = r_type;
    unsigned tls_type_now = h != nullptr ? i386_entry(h)->tls_type : I386_TLS_UNKNOWN;
    if (!i386_tls_transition(abfd, info, sec, nullptr, in.symtab_hdr, in.sym_hashes, &r_type,
                             tls_type_now, rel, relend, h, r_symndx))
      return false;
    // A general or local dynamic sequence rewritten for an executable no
    // longer calls `___tls_get_addr': its call's relocation asks for no
    // PLT entry.
    bool call_dropped = (written == R_386_TLS_GD || written == R_386_TLS_LDM) && r_type != written;

    bool need_got = false, dynreloc = false, pc = false;
    switch (r_type) {
      case R_386_TLS_LDM:
        // All local-dynamic code shares one module entry, so this is a count for the link and not
        // for a symbol. Sizing replaces it with the entry's GOT offset.
        htab->tls_ldm_got += 1;
        need_got = true;
        break;

      case R_386_PLT32:
        // A call to a plain local symbol has no hash entry and is resolved directly, without a PLT
        // entry.
        if (h != nullptr) {
          h->needs_plt = 1;
          h->plt.refcount += 1;
        }
        break;

      case R_386_TLS_IE:
      case R_386_TLS_GOTIE:
      case R_386_TLS_IE_32:
        // Initial-exec code in a library needs room in the TLS area laid out at program start,
        // which the loader has to learn from the dynamic flags.
        if (!info->executable) info->dt_flags |= 0x10 /* DF_STATIC_TLS */;
        [[fallthrough]];
      case R_386_GOT32:
      case R_386_TLS_GD:
      case R_386_TLS_GOTDESC:
      case R_386_TLS_DESC_CALL: {
        unsigned tls_type;
        switch (r_type) {
          case R_386_GOT32: tls_type = I386_TLS_NORMAL; break;
          case R_386_TLS_GD: tls_type = I386_TLS_GD; break;
          case R_386_TLS_GOTDESC:
          case R_386_TLS_DESC_CALL: tls_type = I386_TLS_GDESC; break;
          case R_386_TLS_IE_32:
            // Code written with R_386_TLS_IE_32 subtracts the offset and needs it negated. Where
            // the transition produced this type, the code is still to be rewritten and can use
            // either sign, so the kind stays the neutral I386_TLS_IE.
            tls_type = written == R_386_TLS_IE_32 ? I386_TLS_IE_NEG : I386_TLS_IE;
            break;
          default: tls_type = I386_TLS_IE_POS; break;
        }
        unsigned old_type;
        if (h != nullptr) {
          h->got.refcount += 1;
          old_type = i386_entry(h)->tls_type;
        } else {
          // Has to come before the two array accesses below, since an input has no local counters
          // until its first local GOT reference.
          if (!make_local_got(abfd)) return false;
          local_got_refcounts(abfd)[r_symndx] += 1;
          old_type = static_cast<uint8_t>(local_tls_types(abfd)[r_symndx]);
        }
        unsigned merged;
        // One symbol can be reached through several TLS models, and the merged kind must serve
        // them all. Mixing ordinary and TLS access has no common entry and ends the scan.
        if (!i386_tls_merge(old_type, tls_type, &merged)) {
          xol_core::report("%B: `%s' accessed both as normal and thread local symbol", abfd,
                           symbol_name(in, h, isym));
          xol_set_error(xol_error_bad_value);
          return false;
        }
        if (merged != old_type) {
          if (h != nullptr)
            i386_entry(h)->tls_type = static_cast<uint8_t>(merged);
          else
            local_tls_types(abfd)[r_symndx] = static_cast<char>(merged);
        }
        need_got = true;
        // An absolute GOT address needs a dynamic relocation in an output
        // that loads anywhere.
        if (r_type == R_386_TLS_IE && !info->executable) dynreloc = true;
        break;
      }

      case R_386_GOTOFF:
        // An indirect function's GOT-relative address is its PLT entry's.
        if (h != nullptr && h->type == ELF_STT_GNU_IFUNC) {
          h->needs_plt = 1;
          h->plt.refcount += 1;
        }
        // No GOT entry is counted: the section just has to exist, because its base is what the
        // offset is measured from. The same holds for R_386_GOTPC.
        need_got = true;
        break;

      case R_386_GOTPC: need_got = true; break;

      case R_386_TLS_LE:
      case R_386_TLS_LE_32:
        // An executable's thread-pointer offsets are fixed at link time. In a library they depend
        // on where the loader puts its TLS block, hence the flag and the dynamic relocation.
        if (info->executable) break;
        info->dt_flags |= 0x10 /* DF_STATIC_TLS */;
        dynreloc = true;
        break;

      case R_386_SIZE32:
        dynreloc = true;
        // A size does not move with the load address, so it is treated like a PC-relative value:
        // in position-independent output it needs the loader only if the symbol may be defined
        // elsewhere.
        pc = true;
        break;

      case R_386_32:
      case R_386_PC32:
        // The symbol may turn out to live in a library. Data would then need a copy relocation and
        // a function a PLT entry to stand for its address, so both are noted now and settled at
        // sizing. An absolute reference may also be compared as a pointer, which a PC-relative one
        // is not taken to do.
        if (h != nullptr && info->executable) {
          h->non_got_ref = 1;
          h->plt.refcount += 1;
          if (r_type != R_386_PC32) h->pointer_equality_needed = 1;
        }
        dynreloc = true;
        pc = r_type == R_386_PC32;
        break;

      case R_386_GNU_VTINHERIT:
        // The vtable hierarchy belongs to the collector; nothing to count.
        break;

      case R_386_GNU_VTENTRY:
        if (h == nullptr) {
          xol_core::report("%B: R_386_GNU_VTENTRY against a local symbol in section `%A'", abfd,
                           sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        break;

      default: break;
    }

    if (need_got && !make_got(in)) return false;

    // Sections that are not loaded, such as debugging data, get no loader relocations. In
    // position-independent output an absolute R_386_32 counts even against a local symbol, while
    // R_386_PC32 counts just for a global whose definition may lie outside. In a fixed output the
    // symbol must be weakly defined or have no regular definition so far.
    if (dynreloc && (sec->flags & SECF_ALLOC) != 0) {
      bool needed;
      if (pic_output(info))
        needed = !pc ||
                 (h != nullptr && (!binds_symbolically(h, info) ||
                                   h->root.type == xol_link_hash_type_defweak || !h->def_regular));
      else
        needed = h != nullptr && (h->root.type == xol_link_hash_type_defweak || !h->def_regular);
      if (needed) {
        if (sreloc == nullptr) {
          if (htab->elf.dynobj == nullptr) htab->elf.dynobj = abfd;
          sreloc = _xol_elf_make_dynamic_reloc_section(sec, htab->elf.dynobj, 2, abfd, false);
          if (sreloc == nullptr) return false;
        }
        // References to a global are kept on its own entry, so that sizing can drop them when the
        // final binding is known. The PC-relative share is passed along because it can be dropped
        // separately.
        if (!count_dyn_reloc(abfd, htab->elf.dynobj, sec,
                             h != nullptr ? &i386_entry(h)->dyn_relocs : nullptr, isym, pc))
          return false;
      }
    }
    // Steps over the call's relocation, on top of the loop's own step. It stands last because
    // everything above still reads the current one.
    if (call_dropped) rel++;
  }
  return true;
}

// Walks the section as the scan did and must map types and skip calls in the same way, or a count
// would be taken from the wrong place. It has to run before sizing, while the fields still hold
// counts and not offsets.
bool elf_i386_gc_sweep_hook(xol *abfd, xol_link_info *info, xol_section *sec,
                            const elf_internal_rela *relocs) {
  if (info->relocatable) return true;
  Input in{};
  if (!setup(in, abfd, info, sec)) return false;
  elf_i386_link_hash_table *htab = in.htab;
  // The section's own list goes as a whole; the lists of hash entries lose their records for this
  // section in the loop.
  if (elf_section_data *d = xol_elf::sdata(sec)) d->local_dynrel = nullptr;
  int64_t *local_got = local_got_refcounts(abfd);
  const elf_internal_rela *relend = relocs + sec->reloc_count;
  for (const elf_internal_rela *rel = relocs; rel < relend; rel++) {
    uint64_t r_symndx = rel->r_info >> 8;
    // Checked first, as the index is used below to reach the symbol table, the hash array and the
    // local counters.
    if (r_symndx >= in.symcount) {
      xol_core::report("%B: bad symbol index: %d", abfd, static_cast<int>(r_symndx));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    elf_link_hash_entry *h = nullptr;
    if (r_symndx >= in.symtab_hdr->sh_info) {
      h = global_entry(in, r_symndx);
    } else {
      elf_internal_sym *isym = xol_sym_from_r_symndx(&htab->sym_cache, abfd, r_symndx);
      if (isym != nullptr && (isym->st_info & 0xf) == ELF_STT_GNU_IFUNC) {
        // A local indirect function is counted on a hash entry, like a global. The scan should
        // have left one, so a missing entry is an error and none is made here.
        elf_i386_link_hash_entry *e = i386_get_local_sym_hash(htab, abfd, rel, false);
        if (e == nullptr) {
          xol_core::report("%B: local STT_GNU_IFUNC symbol without an entry in section `%A'", abfd,
                           sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        h = &e->elf;
      }
    }
    if (h != nullptr) drop_section_dyn_relocs(&i386_entry(h)->dyn_relocs, sec);
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    if (r_type == R_386_GOT32X) r_type = R_386_GOT32;
    // The scan counted under the type after the transition, so the switch below needs that type
    // and not the one in the file.
    if (!i386_tls_transition(abfd, info, sec, nullptr, in.symtab_hdr, in.sym_hashes, &r_type,
                             I386_TLS_UNKNOWN, rel, relend, h, r_symndx))
      return false;
    // The scan skipped the call of a rewritten dynamic sequence too.
    unsigned written = static_cast<unsigned>(rel->r_info & 0xff);
    if ((written == R_386_TLS_GD || written == R_386_TLS_LDM) && r_type != written) rel++;
    auto dec = [](int64_t &n) {
      if (n > 0) n -= 1;
    };
    switch (r_type) {
      case R_386_TLS_LDM: dec(htab->tls_ldm_got); break;
      case R_386_GOT32:
      case R_386_TLS_IE:
      case R_386_TLS_GOTIE:
      case R_386_TLS_GD:
      case R_386_TLS_IE_32:
      case R_386_TLS_GOTDESC:
      case R_386_TLS_DESC_CALL:
        if (h != nullptr) {
          dec(h->got.refcount);
          if (h->type == ELF_STT_GNU_IFUNC) dec(h->plt.refcount);
        } else if (local_got != nullptr && r_symndx < in.symtab_hdr->sh_info) {
          dec(local_got[r_symndx]);
        }
        break;
      case R_386_GOTOFF:
        // The scan counted a PLT use of an indirect function only.
        if (h != nullptr && h->type == ELF_STT_GNU_IFUNC) dec(h->plt.refcount);
        break;
      case R_386_32:
      case R_386_PC32:
      case R_386_SIZE32:
        if (h != nullptr && (!info->shared || h->type == ELF_STT_GNU_IFUNC)) dec(h->plt.refcount);
        break;
      case R_386_PLT32:
        if (h != nullptr) dec(h->plt.refcount);
        break;
      default: break;
    }
  }
  return true;
}

// Returns the section a relocation keeps alive, or null for none. The two vtable types describe
// class hierarchy and table use, and would keep unused functions if they were followed as
// references; the rest takes the generic path.
xol_section *elf_i386_gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *rel,
                                   elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    unsigned t = static_cast<unsigned>(rel->r_info & 0xff);
    if (t == R_386_GNU_VTINHERIT || t == R_386_GNU_VTENTRY) return nullptr;
  }
  return _xol_elf_gc_mark_hook(sec, info, rel, h, sym);
}

}  // extern "C"
