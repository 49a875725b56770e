// ELF symbol resolution: before a global symbol of an ELF input meets the
// generic resolution, it is compared with the entry of the same name and
// the ELF questions are settled here: whether a shared library's
// definition yields, whether a regular definition takes over from one,
// how weak, common and common-like library data combine, which type and
// size changes pass silently, and whether thread-local and ordinary
// symbols clash.  The new symbol's section and value may be rewritten (so
// the generic code sees an undefined or common symbol) and the existing
// entry's state may change.
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elflink/elflink.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

// True for space that takes up memory but has no contents to load, as .bss does. This is the test
// that makes library data common-like; a null section answers false.
bool sec_alloc_not_load(const xol_section *s) {
  return s != nullptr && (s->flags & SECF_ALLOC) != 0 && (s->flags & SECF_LOAD) == 0;
}

// The last element of the undefs list has a null next just like an entry that is not listed, so
// the tail must be compared as well.
bool on_undef_list(const xol_link_hash_table *t, const xol_link_hash_entry *h) {
  return h->next != nullptr || t->undefs_tail == h;
}

// The backend may choose its own common section based on the one the existing entry used; without
// such a hook the generic common section serves.
xol_section *common_section_of(const xol *abfd, xol_section *oldsec) {
  const elf_backend_record *be = backend(abfd);
  if (be != nullptr && be->common_section != nullptr) return be->common_section(oldsec);
  return xol_com_section_ptr;
}

// The referencing file (undefined) or owner of the definition or common.
void old_file_and_section(elf_link_hash_entry *h, xol **file, xol_section **sec) {
  *file = nullptr;
  *sec = nullptr;
  // An undefined entry yields a file but no section, while definitions and commons yield the
  // section and, through it, its owner. Other states, and sections without an owner, leave null,
  // which callers must handle.
  switch (h->root.type) {
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak: *file = h->root.ref_file; break;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak:
      *sec = h->root.section;
      *file = *sec != nullptr ? (*sec)->owner : nullptr;
      break;
    case xol_link_hash_type_common:
      *sec = h->root.common != nullptr ? h->root.common->section : nullptr;
      *file = *sec != nullptr ? (*sec)->owner : nullptr;
      break;
    default: break;
  }
}

// A missing callback counts as success; a false result from the callback makes the merge fail.
bool call_multiple_common(xol_link_info *info, elf_link_hash_entry *h, xol *abfd, xol_vma size) {
  if (info->callbacks == nullptr || info->callbacks->multiple_common == nullptr) return true;
  return info->callbacks->multiple_common(info, &h->root, abfd, xol_link_hash_type_common, size);
}

}  // namespace

// Classifies both sides as dynamic, weak, defined or function, then applies the rules in order,
// each seeing what earlier ones changed. False means an error. On true, *skip tells the caller to
// drop the symbol and *override that a library's definition was turned into a reference or a
// common. *type_change_ok and *size_change_ok are not initialised here, so the caller must set
// them beforehand.
extern "C" bool _xol_elf_merge_symbol(xol *abfd, xol_link_info *info, const char *name,
                                      elf_internal_sym *sym, xol_section **psec, xol_vma *pvalue,
                                      bool *pold_weak, uint32_t *pold_alignment, bool old_secondary,
                                      elf_link_hash_entry **sym_hash, bool *skip, bool *override,
                                      bool *type_change_ok, bool *size_change_ok) {
  *skip = false;
  *override = false;
  xol_section *sec = *psec;
  // The high four bits of st_info hold the binding and the low four the type: 0x12 gives binding 1
  // (global) and type 2 (function).
  unsigned bind = sym->st_info >> 4;
  unsigned stype = sym->st_info & 0xfu;

  // This comes before the lookup, so no hash entry is made for the name and *sym_hash stays unset.
  if (stype == ELF_STT_TLS && sec->info_kind == xol_section_info_kind_just_symbols) {
    *skip = true;
    return true;
  }
  // Only references go through the wrapped lookup; definitions and commons are looked up under the
  // name as given.
  xol_link_hash_entry *looked =
      xol_is_und_section(sec) ? xol_wrapped_link_hash_lookup(abfd, info, name, true, false, false)
                              : xol_link_hash_lookup(info->hash, name, true, false, false);
  if (looked == nullptr) return false;
  elf_link_hash_entry *hi = elf_entry(looked);
  *sym_hash = hi;

  const elf_backend_record *obe = backend(info->output);
  // With incompatible relocations the entry is handed back without being compared or changed.
  if (obe != nullptr && obe->relocs_compatible != nullptr &&
      !obe->relocs_compatible(abfd->target, info->output->target))
    return true;

  // From here hi is the entry found under the name and h the one it finally leads to. They differ
  // when hi is indirect, for example an unversioned name leading to a versioned one, so reference
  // flags are set on both.
  elf_link_hash_entry *h = follow(hi);
  mark_dynamic_by_list(info, h, sym);

  bool newdyn = (abfd->flags & FILEF_DYNAMIC) != 0;
  // Binding 3 is grouped with weak here, but the takeover further down tests for it separately and
  // refuses it.
  bool newweak = bind == ELF_STB_WEAK || bind == 3;
  if (newdyn) {
    if (!xol_is_und_section(sec)) {
      h->dynamic_def = 1;
      hi->dynamic_def = 1;
    } else if (!newweak) {
      h->ref_dynamic_nonweak = 1;
      hi->ref_dynamic_nonweak = 1;
    }
  }
  // A fresh entry has nothing to conflict with, so the generic resolution can enter the symbol as
  // it is.
  if (h->root.type == xol_link_hash_type_new) {
    h->non_elf = 0;
    return true;
  }

  xol *oldfile;
  xol_section *oldsec;
  old_file_and_section(h, &oldfile, &oldsec);
  if (h->root.secondary) old_secondary = true;
  bool oldweak = old_secondary || h->root.type == xol_link_hash_type_defweak ||
                 h->root.type == xol_link_hash_type_undefweak;
  // This reports the weakness as found; the later adjustments of oldweak do not reach the caller.
  if (pold_weak != nullptr) *pold_weak = oldweak;

  // One file giving the same symbol twice, with a weak side, needs no settling. For a shared
  // library this holds only while no regular file defines the symbol.
  if (abfd == oldfile && (newweak || oldweak) &&
      ((abfd->flags & FILEF_DYNAMIC) == 0 || !h->def_regular))
    return true;

  bool olddyn;
  // A section without an owner has no file to ask, so the flag on its section symbol decides; with
  // neither, the entry counts as regular.
  if (oldfile != nullptr)
    olddyn = (oldfile->flags & FILEF_DYNAMIC) != 0;
  else if (oldsec != nullptr && oldsec->symbol != nullptr)
    olddyn = (oldsec->symbol->flags & SYMF_DYNAMIC) != 0;
  else
    olddyn = false;
  // A common symbol is neither undefined nor a definition here, so the rules below test for it
  // separately.
  bool newdef = !xol_is_und_section(sec) && !xol_is_com_section(sec);
  bool olddef = is_defined(h);
  bool newfunc = stype != ELF_STT_NOTYPE && is_function(abfd, stype);
  bool oldfunc = h->type != ELF_STT_NOTYPE && is_function(abfd, h->type);

  // A default-version alias whose type clashes with a regular definition.
  if (pold_alignment == nullptr && !info->shared && !info->export_dynamic && !h->ref_dynamic &&
      newdyn && newdef && !olddyn && (olddef || h->root.type == xol_link_hash_type_common) &&
      stype != ELF_STT_NOTYPE && h->type != ELF_STT_NOTYPE && stype != h->type &&
      !(newfunc && oldfunc)) {
    *skip = true;
    return true;
  }

  // Types from a plugin's file are not compared, so this branch also bypasses the thread-local
  // check.
  if (oldfile != nullptr && (oldfile->flags & FILEF_PLUGIN) != 0) {
    *type_change_ok = true;
  } else if ((stype == ELF_STT_TLS) != (h->type == ELF_STT_TLS)) {
    // The messages name the thread-local side first, so the two sides are sorted by kind rather
    // than by arrival. A new thread-local reference against an old ordinary definition gives tdef
    // false and ndef true, and so the last message.
    bool new_tls = stype == ELF_STT_TLS;
    xol *tfile = new_tls ? abfd : oldfile, *nfile = new_tls ? oldfile : abfd;
    xol_section *tsec = new_tls ? sec : oldsec, *nsec = new_tls ? oldsec : sec;
    bool tdef = new_tls ? newdef : olddef, ndef = new_tls ? olddef : newdef;
    // The handler takes the %B and %A arguments first, then the rest; a
    // reference made by no file (a client's undefined name) names the input.
    if (tfile == nullptr) tfile = abfd;
    if (nfile == nullptr) nfile = abfd;
    if (tsec == nullptr) tsec = xol_und_section_ptr;
    if (nsec == nullptr) nsec = xol_und_section_ptr;
    if (tdef && ndef)
      xol_core::report(
          "%s: TLS definition in %B section %A mismatches non-TLS definition in %B section %A",
          tfile, tsec, nfile, nsec, name);
    else if (!tdef && !ndef)
      xol_core::report("%s: TLS reference in %B mismatches non-TLS reference in %B", tfile, nfile,
                       name);
    else if (tdef)
      xol_core::report("%s: TLS definition in %B section %A mismatches non-TLS reference in %B",
                       tfile, tsec, nfile, name);
    else
      xol_core::report("%s: TLS reference in %B mismatches non-TLS definition in %B section %A",
                       tfile, nfile, nsec, name);
    xol_set_error(xol_error_bad_value);
    return false;
  }

  if (newdyn) {
    // An entry with non-default visibility cannot be satisfied from a library, so the library's
    // definition is dropped and kept only as a dynamic reference. Protected symbols (3) remain
    // visible to other modules and therefore still get a dynamic symbol.
    if (visibility(h->other) != 0 && !xol_is_und_section(sec)) {
      *skip = true;
      h->ref_dynamic = 1;
      hi->ref_dynamic = 1;
      if (visibility(h->other) == 3) return xol_elf_link_record_dynamic_symbol(info, h);
      return true;
    }
    // Against a library's symbol an existing weak definition stands as firmly as a strong one, so
    // its weakness must not by itself excuse type or size changes below.
    if (olddef && !old_secondary) oldweak = false;
  } else {
    if (visibility(sym->st_other) != 0 && h->def_dynamic) {
      // A regular non-default-visibility symbol removes the library's
      // definition.
      if (hi->root.type == xol_link_hash_type_indirect) {
        // If regular files already refer to h, the link is reversed: hi takes over its state and h
        // becomes the indirect one. The type must be copied before h is overwritten. Without such
        // references hi is simply detached. Either way the reset below works on hi.
        if (h->ref_regular) {
          hi->root.type = h->root.type;
          hi->root.ref_file = h->root.ref_file;
          h->root.type = xol_link_hash_type_indirect;
          h->root.link = &hi->root;
          copy_indirect(info, hi, h);
          if (visibility(sym->st_other) == 3)
            h->ref_dynamic = 1;
          else {
            hide(info, h, true);
            h->forced_local = 0;
            h->ref_dynamic = 0;
          }
          h->size = 0;
          h->type = 0;
          h->def_dynamic = 0;
        }
        h = hi;
      }
      // An entry still linked into the undefs list has to stay undefined; any other can go back to
      // new, as if the name had not been seen.
      if (on_undef_list(info->hash, &h->root)) {
        h->root.type = xol_link_hash_type_undefined;
        h->root.ref_file = abfd;
      } else {
        h->root.type = xol_link_hash_type_new;
        h->root.ref_file = nullptr;
      }
      if (visibility(sym->st_other) == 3)
        h->ref_dynamic = 1;
      else {
        // Hiding is called with its force argument, so forced_local is cleared afterwards; the
        // entry is not left marked local before the regular symbol is entered.
        hide(info, h, true);
        h->forced_local = 0;
        h->ref_dynamic = 0;
      }
      // The library's size and type are forgotten so that the regular symbol is not measured
      // against them.
      h->size = 0;
      h->type = 0;
      h->def_dynamic = 0;
      return true;
    }
    // A weak regular definition still beats a library's. With newweak cleared, the rule that drops
    // weak duplicates does not apply, and the takeover below turns the old definition into an
    // undefined entry for the new one to fill.
    if (newdef && olddyn) newweak = false;
  }

  if (newfunc && oldfunc) *type_change_ok = true;
  // A weak side, or a definition filling an undefined entry, may change both type and size. Where
  // only the type was already allowed to change, the size follows.
  if (oldweak || newweak || (newdef && h->root.type == xol_link_hash_type_undefined)) {
    *type_change_ok = true;
    *size_change_ok = true;
  } else if (*type_change_ok || h->root.type == xol_link_hash_type_undefined) {
    *size_change_ok = true;
  }

  // Uninitialised, sized, non-function data in a library may have begun as a common symbol, so it
  // is combined by size like one. The old side must be a strong definition to qualify.
  bool newdyncommon =
      newdef && newdyn && !newweak && sec_alloc_not_load(sec) && sym->st_size != 0 && !newfunc;
  bool olddyncommon = olddyn && olddef && h->root.type == xol_link_hash_type_defined &&
                      h->def_dynamic && sec_alloc_not_load(h->root.section) && h->size != 0 &&
                      !oldfunc;

  // The backend receives pointers to most of the local state and may rewrite it, so the rules
  // below must use the variables as they stand after this call.
  if (obe != nullptr && obe->merge_symbol != nullptr &&
      !obe->merge_symbol(info, sym_hash, h, sym, psec, pvalue, pold_alignment, skip, override,
                         type_change_ok, size_change_ok, &newdyn, &newdef, &newdyncommon, &newweak,
                         abfd, &sec, &olddyn, &olddef, &olddyncommon, &oldweak, oldfile, &oldsec))
    return false;

  if (olddyncommon && newdyncommon && sym->st_size != h->size) {
    if (!call_multiple_common(info, h, abfd, sym->st_size)) return false;
    // The larger size is kept: 8 bytes followed by 16 leaves 16. The new symbol then still yields
    // to the old one in the next rule.
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // A library's definition yields to an existing definition, and to a common if it is weak or a
  // function. It goes on as an undefined symbol, and newdef is cleared so that the later rules do
  // not treat it as a definition.
  if (newdyn && newdef && !old_secondary &&
      (olddef || (h->root.type == xol_link_hash_type_common && (newweak || newfunc)))) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *psec = sec = xol_und_section_ptr;
    *size_change_ok = true;
    if (h->root.type == xol_link_hash_type_common) *type_change_ok = true;
  } else if (newdyncommon && h->root.type == xol_link_hash_type_common) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *pvalue = sym->st_size;
    *psec = sec = common_section_of(abfd, oldsec);
    *size_change_ok = true;
  }

  // With the library cases settled above, this is normally a second, weak definition beside a
  // regular one, and the first stays. The exception is a first definition from a plugin's file,
  // which a real object may replace.
  if (newdef && olddef && newweak && !old_secondary) {
    if (!(oldfile != nullptr && (oldfile->flags & FILEF_PLUGIN) != 0 &&
          (abfd->flags & FILEF_PLUGIN) == 0)) {
      *skip = true;
      newdef = false;
    }
    // A skipped definition still contributes its visibility. If that makes the symbol internal (1)
    // or hidden (2), it must lose the dynamic index it may already have.
    merge_symbol_visibility(abfd, h, sym, newdef, newdyn);
    if (h->dynindx != -1 && (visibility(h->other) == 1 || visibility(h->other) == 2))
      hide(info, h, true);
  }

  elf_link_hash_entry *flip = nullptr;
  // A regular definition takes over from a library's, or from a secondary one. A common does so
  // only when the old symbol is a function or weak. The old entry becomes undefined, so the
  // generic code sees a plain first definition.
  if (((!newdyn && olddyn && h->def_dynamic) || old_secondary) && bind != 3 &&
      (newdef || (xol_is_com_section(sec) && (oldfunc || oldweak))) && olddef) {
    h->root.type = xol_link_hash_type_undefined;
    h->root.ref_file = h->root.section != nullptr ? h->root.section->owner : nullptr;
    olddef = false;
    olddyncommon = false;
    *size_change_ok = true;
    if (xol_is_com_section(sec)) {
      *type_change_ok = true;
      // The new symbol is data, so the function type must not carry over to it.
      if (oldfunc) {
        h->def_dynamic = 0;
        h->type = ELF_STT_NOTYPE;
      }
    }
    // An indirect name has its link reversed at the end; a direct one only drops the version it
    // got from the library.
    if (hi->root.type == xol_link_hash_type_indirect)
      flip = hi;
    else
      h->verinfo.lib_version = nullptr;
  }

  if (!newdyn && xol_is_com_section(sec) && olddyncommon) {
    if (!call_multiple_common(info, h, abfd, sym->st_size)) return false;
    // The common must be large enough for the library's view as well: a common of 24 bytes against
    // library data of 40 is raised to 40.
    if (h->size > *pvalue) *pvalue = h->size;
    // The alias calls pass no alignment: nothing to record there.
    if (pold_alignment != nullptr) *pold_alignment = h->root.section->alignment_power;
    // The section is fetched before the entry becomes undefined, because its owner is then
    // recorded as the referencing file.
    xol_section *s = h->root.section;
    h->root.type = xol_link_hash_type_undefined;
    h->root.ref_file = s != nullptr ? s->owner : nullptr;
    olddef = false;
    olddyncommon = false;
    *size_change_ok = true;
    *type_change_ok = true;
    if (hi->root.type == xol_link_hash_type_indirect)
      flip = hi;
    else
      h->verinfo.lib_version = nullptr;
  }

  // The name used by the regular file becomes the real entry and the former target points to it.
  // flip must copy the state before h is made indirect. A library definition left on h then counts
  // only as a dynamic reference on flip.
  if (flip != nullptr) {
    flip->root.type = h->root.type;
    flip->root.ref_file = h->root.ref_file;
    h->root.type = xol_link_hash_type_indirect;
    h->root.link = &flip->root;
    copy_indirect(info, flip, h);
    if (h->def_dynamic) {
      h->def_dynamic = 0;
      flip->ref_dynamic = 1;
    }
  }
  (void)olddef;
  (void)olddyncommon;
  (void)newdyncommon;
  return true;
}
