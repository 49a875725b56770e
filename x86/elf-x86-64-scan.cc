// Relocation scanning of the x86-64 family: while an input is added to a
// link, every relocation of its allocated sections is counted towards
// what the link will need at the end (GOT entries and their TLS kind, PLT
// entries, dynamic relocations per input section, the local-dynamic
// module pair), and relocations the requested output cannot hold are
// refused.  When section garbage collection removes a section, the sweep
// takes its counts back; the mark hook says which sections a relocation
// keeps alive.
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "elflink/final-link.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

using namespace xol_x86;

namespace {

// These types fill or compute 64-bit fields, while x32 keeps pointers and GOT slots at 32 bits.
// The test runs on the type as read from the input, before any TLS rewriting.
bool is_x32_refused(unsigned t) {
  switch (t) {
    case R_X86_64_DTPOFF64:
    case R_X86_64_TPOFF64:
    case R_X86_64_PC64:
    case R_X86_64_GOTOFF64:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOTPLT64:
    case R_X86_64_PLTOFF64: return true;
    default: return false;
  }
}

// The scan asks this for global symbols only. A true answer has it create the ifunc sections
// without looking at the symbol's type, so an ordinary call through R_X86_64_PLT32 also creates
// them.
bool may_need_ifunc(unsigned t) {
  switch (t) {
    case R_X86_64_64:
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_32:
    case R_X86_64_32S:
    case R_X86_64_PC64:
    case R_X86_64_GOTPCREL64: return true;
    default: return false;
  }
}

// Separates fields that hold a distance from those that hold an address. A distance inside one
// output stays the same wherever the output is loaded, so it often needs no dynamic relocation.
bool is_pc_relative(unsigned t) {
  return t == R_X86_64_PC8 || t == R_X86_64_PC16 || t == R_X86_64_PC32 || t == R_X86_64_PC64;
}

// The TLS kind a GOT relocation asks for; GOT_UNKNOWN when it is no GOT
// relocation.
unsigned got_kind(unsigned t) {
  switch (t) {
    case R_X86_64_GOT32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPLT64: return GOT_NORMAL;
    case R_X86_64_TLSGD: return GOT_TLS_GD;
    case R_X86_64_GOTTPOFF: return GOT_TLS_IE;
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL: return GOT_TLS_GDESC;
    default: return GOT_UNKNOWN;
  }
}

// True when a reference from inside the output cannot be taken over by another module: under
// symbolic binding, or when a dynamic list is in use and the symbol is not marked dynamic. A
// unique global symbol never qualifies, whatever the options.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info) {
  return !h->unique_global && (info->symbolic || (info->dynamic_list_in_use && !h->dynamic));
}

// Never returns null, so the result can go straight to a %s in a message; an unknown type gives an
// empty string.
const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(x86_64_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

// What one scan knows of its input.
struct Input {
  xol *abfd;
  xol_link_info *info;
  xol_section *sec;
  elf_x86_64_link_hash_table *htab;
  elf_internal_shdr *symtab_hdr;
  // Holds global symbols only: slot 0 belongs to symbol index sh_info, the first one past the
  // locals. May be null.
  elf_link_hash_entry **sym_hashes;
  uint64_t symcount;
  // False for x32, whose inputs are 32-bit ELF. Decides how r_info is split and which relocation
  // types are accepted.
  bool is64;
};

// Fills IN for one section. It fails with wrong_format unless the link's hash table is the x86-64
// one and the input is an ELF file of the same target, because the hooks cast symbols and file
// data to x86-64 types afterwards.
bool setup(Input &in, xol *abfd, xol_link_info *info, xol_section *sec) {
  in.abfd = abfd;
  in.info = info;
  in.sec = sec;
  in.htab = x86_64_table(info);
  if (in.htab == nullptr || !xol_elf::is_elf(abfd) ||
      xol_elf::tdata(abfd)->object_id != elf_target_id_x86_64) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  elf_file_data *td = xol_elf::tdata(abfd);
  in.symtab_hdr = &td->symtab_hdr;
  in.sym_hashes = td->sym_hashes;
  const elf_size_info *si = xol_elf::backend(abfd)->size_info;
  // For example, a table of 240 bytes with 24-byte symbols gives 10. An entry size of zero gives
  // 0, and the sweep then rejects every symbol index.
  in.symcount = si->sizeof_sym != 0 ? in.symtab_hdr->sh_size / si->sizeof_sym : 0;
  in.is64 = si->elf_class == ELF_CLASS64;
  return true;
}

// The two ELF classes split r_info differently: 0x500000002 in a 64-bit input and 0x502 in an x32
// one both mean symbol 5, type 2. The type is in the low byte either way, so callers mask with
// 0xff without asking for the class.
uint64_t r_sym(const Input &in, const elf_internal_rela *rel) {
  return in.is64 ? elf64_r_sym(rel->r_info) : elf32_r_sym(rel->r_info);
}

// The entry of global symbol R_SYMNDX followed through indirect and
// warning links; null when the input has none for it.
elf_link_hash_entry *global_entry(const Input &in, uint64_t r_symndx) {
  if (in.sym_hashes == nullptr) return nullptr;
  elf_link_hash_entry *h = in.sym_hashes[r_symndx - in.symtab_hdr->sh_info];
  while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                          h->root.type == xol_link_hash_type_warning))
    h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
  return h;
}

// For messages only: tries the hash entry first, then the input's symbol table, and ends with an
// empty string rather than null.
const char *symbol_name(const Input &in, elf_link_hash_entry *h, elf_internal_sym *isym) {
  if (h != nullptr && h->root.root.string != nullptr) return h->root.root.string;
  if (isym != nullptr) {
    const char *n = xol_elf_sym_name(in.abfd, in.symtab_hdr, isym, nullptr);
    if (n != nullptr) return n;
  }
  return "";
}

// Creates the GOT sections once per link; later calls see sgot and return. If no input owns the
// linker-created sections yet, this one becomes the owner.
bool make_got(const Input &in) {
  if (in.htab->elf.sgot != nullptr) return true;
  if (in.htab->elf.dynobj == nullptr) in.htab->elf.dynobj = in.abfd;
  return _xol_elf_create_got_section(in.htab->elf.dynobj, in.info);
}

// The merged TLS kind of a GOT entry used as OLD and now as NEW; false
// for a normal use mixed with a thread-local one.
bool merge_tls_kind(unsigned old_type, unsigned new_type, unsigned *out) {
  if (old_type == GOT_UNKNOWN || old_type == new_type) {
    *out = new_type;
    return true;
  }
  if (got_tls_gd_any_p(old_type) && new_type == GOT_TLS_IE) {
    *out = GOT_TLS_IE;
    return true;
  }
  if (old_type == GOT_TLS_IE && got_tls_gd_any_p(new_type)) {
    *out = GOT_TLS_IE;
    return true;
  }
  if (got_tls_gd_any_p(old_type) && got_tls_gd_any_p(new_type)) {
    *out = old_type | new_type;
    return true;
  }
  return false;
}

// The relocation of the __tls_get_addr call that follows a general- or
// local-dynamic sequence.
bool is_tls_call(unsigned t) {
  return t == R_X86_64_PLT32 || t == R_X86_64_PC32 || t == R_X86_64_PLTOFF64 ||
         t == R_X86_64_GOTPCREL || t == R_X86_64_GOTPCRELX || t == R_X86_64_REX_GOTPCRELX;
}

}  // namespace

extern "C" {

// Walks the section's relocations once, in order: find the symbol, refuse what x32 cannot hold,
// let tls_transition pick the final type, count by that type, then create the GOT or a dynamic
// relocation if one is needed. Any failure ends the scan at once and leaves the counts made so far
// in place.
bool elf_x86_64_scan_relocs(xol *abfd, xol_link_info *info, xol_section *sec,
                            const elf_internal_rela *relocs) {
  // A relocatable link passes relocations on to its output, so there is nothing to count.
  if (info->relocatable) return true;
  Input in{};
  if (!setup(in, abfd, info, sec)) return false;
  elf_x86_64_link_hash_table *htab = in.htab;
  xol_section *sreloc = nullptr;
  const elf_internal_rela *relend = relocs + sec->reloc_count;
  // A dynamic sequence rewritten for the program calls __tls_get_addr no
  // more: the call's relocation needs no PLT entry.
  bool call_gone = false;
  for (const elf_internal_rela *rel = relocs; rel < relend; rel++) {
    uint64_t r_symndx = r_sym(in, rel);
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    // The flag covers just the relocation right after the sequence, so it is cleared even when
    // that one turns out not to be the call.
    if (call_gone) {
      call_gone = false;
      if (is_tls_call(r_type)) continue;
    }
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *isym = nullptr;
    if (!scan_reloc_symbol<Input, elf_x86_64_link_hash_table, elf_x86_64_link_hash_entry,
                           get_local_sym_hash>(in, htab, abfd, rel, r_symndx, &h, &isym))
      return false;

    if (!in.is64 && is_x32_refused(r_type)) {
      xol_core::report("%B: relocation %s against symbol `%s' isn't supported in x32 mode", abfd,
                       reloc_name(r_type), symbol_name(in, h, isym));
      xol_set_error(xol_error_bad_value);
      return false;
    }

    if (h != nullptr) {
      if (may_need_ifunc(r_type)) {
        if (htab->elf.dynobj == nullptr) htab->elf.dynobj = abfd;
        if (!_xol_elf_create_ifunc_sections(htab->elf.dynobj, info)) return false;
      }
      h->ref_regular = 1;
    }

    // The kind gathered for this symbol from relocations scanned earlier. Local symbols without an
    // entry pass GOT_UNKNOWN here, although their kind is kept in the per-file array.
    unsigned tls_type_now = h != nullptr ? x86_64_entry(h)->tls_type : GOT_UNKNOWN;
    const unsigned original = r_type;
    // May replace r_type, and the switch below counts the replacement. If a TLSGD comes back as
    // TPOFF32, for instance, no GOT entry is counted, and call_gone makes the next round skip the
    // call.
    if (!tls_transition(abfd, info, sec, nullptr, in.symtab_hdr, in.sym_hashes, &r_type,
                        tls_type_now, rel, relend, h, r_symndx))
      return false;
    call_gone = (original == R_X86_64_TLSGD || original == R_X86_64_TLSLD) && r_type != original;

    bool need_got = false, dynreloc = false, size_reloc = false;
    switch (r_type) {
      case R_X86_64_TLSLD:
        // One counter for the whole link, not per symbol: all local-dynamic code shares a single
        // module pair in the GOT.
        htab->tls_ld_got += 1;
        need_got = true;
        break;

      case R_X86_64_TPOFF32:
        // The offset from the thread pointer is fixed at link time only for the executable's own
        // TLS block, so a 64-bit shared object is refused.
        if (!info->executable && in.is64) {
          xol_core::report(
              "%B: relocation %s against `%s' can not be used when making a shared "
              "object; recompile with -fPIC",
              abfd, reloc_name(r_type), symbol_name(in, h, isym));
          xol_set_error(xol_error_bad_value);
          return false;
        }
        break;

      case R_X86_64_GOTTPOFF:
        // A shared object using initial-exec needs room in the static TLS block, and the flag
        // tells the dynamic loader so.
        if (!info->executable) info->dt_flags |= 0x10 /* DF_STATIC_TLS */;
        [[fallthrough]];
      case R_X86_64_GOT32:
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX:
      case R_X86_64_TLSGD:
      case R_X86_64_GOT64:
      case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64:
      case R_X86_64_GOTPC32_TLSDESC:
      case R_X86_64_TLSDESC_CALL: {
        unsigned tls_type = got_kind(r_type), old_type;
        if (h != nullptr) {
          // This type takes part in both counts, so the sweep has to lower both as well.
          if (r_type == R_X86_64_GOTPLT64) {
            h->needs_plt = 1;
            h->plt.refcount += 1;
          }
          h->got.refcount += 1;
          old_type = x86_64_entry(h)->tls_type;
        } else {
          // Local symbols have no hash entry; their counts and kinds sit in per-file arrays
          // indexed by symbol number, which must exist before the next line touches them.
          if (!make_local_got(abfd)) return false;
          local_got_refcounts(abfd)[r_symndx] += 1;
          old_type =
              static_cast<uint8_t>(reinterpret_cast<elf_x86_file_data *>(xol_elf::tdata(abfd))
                                       ->local_got_tls_type[r_symndx]);
        }
        unsigned merged;
        if (!merge_tls_kind(old_type, tls_type, &merged)) {
          xol_core::report("%B: '%s' accessed both as normal and thread local symbol", abfd,
                           symbol_name(in, h, isym));
          xol_set_error(xol_error_bad_value);
          return false;
        }
        if (merged != old_type) {
          if (h != nullptr)
            x86_64_entry(h)->tls_type = static_cast<uint8_t>(merged);
          else
            reinterpret_cast<elf_x86_file_data *>(xol_elf::tdata(abfd))
                ->local_got_tls_type[r_symndx] = static_cast<char>(merged);
        }
        need_got = true;
        break;
      }

      // These measure from the GOT's address and use no slot, so the section must exist but no
      // reference is counted.
      case R_X86_64_GOTOFF64:
      case R_X86_64_GOTPC32:
      case R_X86_64_GOTPC64: need_got = true; break;

      case R_X86_64_PLT32:
        // A local symbol is called directly and needs no PLT entry. A local ifunc symbol does have
        // an entry and is counted here.
        if (h != nullptr) {
          h->needs_plt = 1;
          h->plt.refcount += 1;
        }
        break;

      case R_X86_64_PLTOFF64:
        if (h != nullptr) {
          h->needs_plt = 1;
          h->plt.refcount += 1;
        }
        need_got = true;
        break;

      case R_X86_64_SIZE32:
      case R_X86_64_SIZE64:
        size_reloc = true;
        dynreloc = true;
        break;

      case R_X86_64_32:
        // In x32 a pointer is 32 bits wide, so this is an ordinary address the loader can
        // relocate. It skips the check below, which is meant for fields too narrow for an address.
        if (!in.is64) goto pointer;
        [[fallthrough]];
      case R_X86_64_8:
      case R_X86_64_16:
      case R_X86_64_32S:
        // A position-independent output has no final address to put in a narrow field. Only
        // loaded, read-only sections are refused here; others go on to the common counting.
        if (pic_output(info) &&
            (sec->flags & (SECF_ALLOC | SECF_READONLY)) == (SECF_ALLOC | SECF_READONLY)) {
          xol_core::report(
              "%B: relocation %s against `%s' can not be used when making a shared "
              "object; recompile with -fPIC",
              abfd, reloc_name(r_type), symbol_name(in, h, isym));
          xol_set_error(xol_error_bad_value);
          return false;
        }
        [[fallthrough]];
      case R_X86_64_PC8:
      case R_X86_64_PC16:
      case R_X86_64_PC32:
      case R_X86_64_PC64:
      case R_X86_64_64:
      pointer:
        // In an executable the symbol may turn out to be a function from a shared library, whose
        // PLT entry then stands in for its address. An absolute use can have that address compared
        // with one taken elsewhere, hence pointer_equality_needed; PC32 and PC64 are exempt, being
        // the usual form of a plain call.
        if (h != nullptr && info->executable) {
          h->non_got_ref = 1;
          h->plt.refcount += 1;
          if (r_type != R_X86_64_PC32 && r_type != R_X86_64_PC64) h->pointer_equality_needed = 1;
        }
        dynreloc = true;
        break;

      case R_X86_64_GNU_VTINHERIT:
        // The vtable hierarchy belongs to the collector; nothing to count.
        break;

      case R_X86_64_GNU_VTENTRY:
        if (h == nullptr) { xol_assert(__FILE__, __LINE__); }
        break;

      default: break;
    }

    if (need_got && !make_got(in)) return false;

    // Sections that are not loaded, such as debug information, get no dynamic relocations.
    if (dynreloc && (sec->flags & SECF_ALLOC) != 0) {
      bool pc = is_pc_relative(r_type);
      bool needed;
      // In position-independent output every absolute field counts, even against a local symbol,
      // because the load address must be added. A PC-relative one counts only if its symbol may
      // end up in another module: PC32 to a local symbol does not, PC32 to an undefined global
      // does. Otherwise only weak definitions and symbols no regular object has defined so far
      // count.
      if (pic_output(info))
        needed = !pc ||
                 (h != nullptr && (!binds_symbolically(h, info) ||
                                   h->root.type == xol_link_hash_type_defweak || !h->def_regular));
      else
        needed = h != nullptr && (h->root.type == xol_link_hash_type_defweak || !h->def_regular);
      if (needed) {
        // Made on the first relocation that needs it and reused for the rest of this section.
        if (sreloc == nullptr) {
          if (htab->elf.dynobj == nullptr) htab->elf.dynobj = abfd;
          sreloc = _xol_elf_make_dynamic_reloc_section(sec, htab->elf.dynobj, in.is64 ? 3 : 2, abfd,
                                                       true);
          if (sreloc == nullptr) return false;
        }
        // Global symbols keep their counts on the hash entry; for a local one the list pointer is
        // null and isym identifies the symbol. Size relocations are flagged together with the
        // PC-relative ones.
        if (!count_dyn_reloc(abfd, htab->elf.dynobj, sec,
                             h != nullptr ? &x86_64_entry(h)->dyn_relocs : nullptr, isym,
                             pc || size_reloc))
          return false;
      }
    }
  }
  return true;
}

// Walks the relocations of a removed section the way the scan did and lowers the counts. It must
// pair up the same TLS sequences and use the same symbol entries, or a count would be taken from
// the wrong place.
bool elf_x86_64_gc_sweep_hook(xol *abfd, xol_link_info *info, xol_section *sec,
                              const elf_internal_rela *relocs) {
  if (info->relocatable) return true;
  Input in{};
  if (!setup(in, abfd, info, sec)) return false;
  elf_x86_64_link_hash_table *htab = in.htab;
  // Counts against local symbols hang off the section itself, so they go in one step; those of
  // global symbols are removed one symbol at a time in the loop.
  if (elf_section_data *d = xol_elf::sdata(sec)) d->local_dynrel = nullptr;
  int64_t *local_got = local_got_refcounts(abfd);
  const elf_internal_rela *relend = relocs + sec->reloc_count;
  bool call_gone = false;
  for (const elf_internal_rela *rel = relocs; rel < relend; rel++) {
    uint64_t r_symndx = r_sym(in, rel);
    // Checked before the index is used on the symbol hashes or the local arrays.
    if (r_symndx >= in.symcount) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    elf_link_hash_entry *h = nullptr;
    if (r_symndx >= in.symtab_hdr->sh_info) {
      h = global_entry(in, r_symndx);
    } else {
      elf_internal_sym *isym = xol_sym_from_r_symndx(&htab->sym_cache, abfd, r_symndx);
      if (isym != nullptr && (isym->st_info & 0xf) == ELF_STT_GNU_IFUNC) {
        // The last argument asks for lookup without creation: the sweep should find the entry the
        // scan counted on, not start an empty one.
        elf_x86_64_link_hash_entry *e = get_local_sym_hash(htab, abfd, rel, false);
        if (e == nullptr) {
          // The scan made one for every such relocation it saw; a section
          // it never saw has nothing to take back.
          xol_core::report("%B: local STT_GNU_IFUNC symbol without an entry in section `%A'", abfd,
                           sec);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        h = &e->elf;
      }
    }
    // Done before the skip below, so the symbol of a rewritten call also loses what this section
    // recorded on it.
    if (h != nullptr) drop_section_dyn_relocs(&x86_64_entry(h)->dyn_relocs, sec);
    unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
    // As the scan did: the call of a rewritten dynamic sequence was not
    // counted.
    if (call_gone) {
      call_gone = false;
      if (is_tls_call(r_type)) continue;
    }
    const unsigned original = r_type;
    if (!tls_transition(abfd, info, sec, nullptr, in.symtab_hdr, in.sym_hashes, &r_type,
                        GOT_UNKNOWN, rel, relend, h, r_symndx))
      return false;
    call_gone = (original == R_X86_64_TLSGD || original == R_X86_64_TLSLD) && r_type != original;
    // Stops at zero, so a count that was never raised cannot go negative.
    auto dec = [](int64_t &n) {
      if (n > 0) n -= 1;
    };
    switch (r_type) {
      case R_X86_64_TLSLD: dec(htab->tls_ld_got); break;
      case R_X86_64_TLSGD:
      case R_X86_64_GOTPC32_TLSDESC:
      case R_X86_64_TLSDESC_CALL:
      case R_X86_64_GOTTPOFF:
      case R_X86_64_GOT32:
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX:
      case R_X86_64_GOT64:
      case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64:
        if (h != nullptr) {
          if (r_type == R_X86_64_GOTPLT64) dec(h->plt.refcount);
          dec(h->got.refcount);
          if (h->type == ELF_STT_GNU_IFUNC) dec(h->plt.refcount);
        } else if (local_got != nullptr && r_symndx < in.symtab_hdr->sh_info) {
          dec(local_got[r_symndx]);
        }
        break;
      case R_X86_64_64:
      case R_X86_64_PC32:
      case R_X86_64_32:
      case R_X86_64_32S:
      case R_X86_64_16:
      case R_X86_64_PC16:
      case R_X86_64_8:
      case R_X86_64_PC8:
      case R_X86_64_PC64:
      case R_X86_64_SIZE32:
      case R_X86_64_SIZE64:
        if (h != nullptr && (!pic_output(info) || h->type == ELF_STT_GNU_IFUNC))
          dec(h->plt.refcount);
        break;
      case R_X86_64_PLT32:
      case R_X86_64_PLTOFF64:
        if (h != nullptr) dec(h->plt.refcount);
        break;
      default: break;
    }
  }
  return true;
}

// Vtable relocations describe the class hierarchy and are no real use, so they keep no section
// alive; returning null says so. Everything else is left to the generic ELF hook.
xol_section *elf_x86_64_gc_mark_hook(xol_section *sec, xol_link_info *info, elf_internal_rela *rel,
                                     elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    unsigned t = static_cast<unsigned>(rel->r_info & 0xff);
    if (t == R_X86_64_GNU_VTINHERIT || t == R_X86_64_GNU_VTENTRY) return nullptr;
  }
  return _xol_elf_gc_mark_hook(sec, info, rel, h, sym);
}

}  // extern "C"
