// Adding the symbols of an ELF input to a link.  An object or shared
// library enters each of its global symbols into the link hash table:
// first compared with the existing entry by the ELF resolution, then
// resolved by the generic action table, then given its ELF attributes
// (type, size, visibility, the regular/dynamic reference and definition
// flags, dynamic index).  A shared library's dynamic section gives its
// soname and DT_NEEDED list, and its version tables turn its names into
// NAME@VERSION (hidden) and NAME@@VERSION (default, with the plain NAME
// as an alias).  An archive is searched through its symbol map, pass
// after pass, until a pass pulls in no member.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <xol/archive.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/objalloc.h>
#include <xol/section.h>
#include <xol/target.h>

#include "core/archive-internal.h"
#include "elf/elf-constants.h"
#include "elf/elf-output.h"
#include "elflink/elflink.h"
#include "elflink/final-link.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

// Null when there is no output or the output is not ELF, so a caller needs a fallback;
// add_archive_symbols then takes the archive's own back end.
const elf_backend_record *out_backend(const xol_link_info *info) {
  return info->output != nullptr && info->output->target->flavour == xol_flavour_elf
             ? backend(info->output)
             : nullptr;
}

// Whether the back end BE of ABFD can scan ABFD's relocations for the
// output; a back end without the hook takes only its own vector.
bool relocs_compatible(const elf_backend_record *be, const xol *abfd, const xol_link_info *info) {
  if (be->relocs_compatible != nullptr)
    return be->relocs_compatible(abfd->target, info->output->target);
  return abfd->target == info->output->target;
}

// Copies S into ABFD's memory.
char *copy_string(xol *abfd, const char *s, size_t n) {
  char *c = static_cast<char *>(xol_alloc(abfd, n + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// The entry and its copy of NAME both come from ABFD's memory, so neither is freed on its own. The
// entry is returned unlinked, with a null next, and null means an allocation failed.
elf_needed_entry *new_needed(xol *abfd, const char *name) {
  auto *n = static_cast<elf_needed_entry *>(xol_alloc(abfd, sizeof(elf_needed_entry)));
  if (n == nullptr) return nullptr;
  n->next = nullptr;
  n->from_file = abfd;
  n->name = copy_string(abfd, name, std::strlen(name));
  return n->name != nullptr ? n : nullptr;
}

// Walking a pointer to the link, not to the entry, lets an empty list work like a full one. E may
// be a whole chain or null: read_dynamic hands over its complete run path list in one call, and a
// null leaves the list as it was.
void append(elf_needed_entry **list, elf_needed_entry *e) {
  while (*list != nullptr) list = &(*list)->next;
  *list = e;
}

// Reads a shared library's dynamic section: soname, DT_NEEDED entries (to
// the table), run paths and the audit string.  Whole entries only; the
// strings go through the checked string reader.
bool read_dynamic(xol *abfd, elf_link_hash_table *t, const char **soname, const char **audit) {
  // A library without a dynamic section is accepted with both results untouched, and the caller
  // then finds a soname elsewhere.
  xol_section *s = xol_get_section_by_name(abfd, ".dynamic");
  if (s == nullptr) return true;
  elf_section_data *sd = sdata(s);
  elf_file_data *td = tdata(abfd);
  // The string offsets below are resolved in the section that sh_link names, so index 0 and any
  // index past the section table are refused before an entry is read.
  uint32_t link = sd != nullptr ? sd->this_hdr.sh_link : 0;
  if (link == 0 || link >= td->num_sections) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(abfd, s, &buf)) return false;
  const elf_size_info *si = size_info(abfd);
  // The two run path lists are built here and joined to the table after the loop, because which
  // one counts is known only once all entries have been seen.
  elf_needed_entry *runpath = nullptr, *rpath = nullptr;
  bool ok = true;
  // With 16-byte entries and a size of 40, the entries at 0 and 16 are read and the 8 bytes left
  // over are ignored. Failures inside the loop break instead of returning, so that the buffer is
  // freed below.
  for (uint64_t off = 0; off + si->sizeof_dyn <= s->size; off += si->sizeof_dyn) {
    elf_internal_dyn dyn;
    si->swap_dyn_in(abfd, buf + off, &dyn);
    if (dyn.d_tag == ELF_DT_NULL) break;
    if (dyn.d_tag != ELF_DT_SONAME && dyn.d_tag != ELF_DT_NEEDED && dyn.d_tag != ELF_DT_RUNPATH &&
        dyn.d_tag != ELF_DT_RPATH && dyn.d_tag != 0x6ffffefc)
      continue;
    // The string reader is given an unsigned offset; without this test a value such as 0x100000001
    // would be narrowed to 1 and name some other string.
    if (dyn.d_val > 0xffffffffu) {
      xol_set_error(xol_error_bad_value);
      ok = false;
      break;
    }
    const char *str = xol_elf_string_from_elf_section(abfd, link, static_cast<unsigned>(dyn.d_val));
    if (str == nullptr) {
      ok = false;
      break;
    }
    // If the tag is repeated, the last soname wins; the same holds for the audit string.
    if (dyn.d_tag == ELF_DT_SONAME) {
      *soname = str;
    } else if (dyn.d_tag == 0x6ffffefc) {
      *audit = str;
    } else {
      elf_needed_entry *n = new_needed(abfd, str);
      if (n == nullptr) {
        ok = false;
        break;
      }
      if (dyn.d_tag == ELF_DT_NEEDED)
        append(&t->needed, n);
      else if (dyn.d_tag == ELF_DT_RUNPATH)
        append(&runpath, n);
      else if (runpath == nullptr)
        append(&rpath, n);
    }
  }
  std::free(buf);
  // DT_RUNPATH beats DT_RPATH in either order: an rpath after a runpath is not collected, and one
  // collected earlier is left out here.
  if (ok) append(&t->runpath, runpath != nullptr ? runpath : rpath);
  return ok;
}

// Records SONAME for DT_NEEDED.  The name joins the dynamic strings; a
// second reference to it means a library of that soname may already have
// its DT_NEEDED entry: 1 when it has (nothing done).  Without DO_IT the
// name's reference is dropped again: 0.  Otherwise the dynamic sections
// are made and the entry appended: 0, or -1 on failure.
int add_needed_tag(xol *abfd, xol_link_info *info, const char *soname, bool do_it) {
  elf_link_hash_table *t = elf_table(info);
  // The first library to get here becomes the holder of the linker's dynamic sections if no other
  // file has that role yet.
  if (t->dynobj == nullptr) t->dynobj = abfd;
  if (t->dynstr == nullptr) {
    t->dynstr = _xol_elf_strtab_init();
    if (t->dynstr == nullptr) return -1;
  }
  size_t index = _xol_elf_strtab_add(t->dynstr, soname, false);
  if (index == static_cast<size_t>(-1)) return -1;
  // A count of 1 means that the string was new, so no entry can refer to it and the scan is
  // skipped. The .dynamic section may also not exist yet, or have no contents.
  if (_xol_elf_strtab_refcount(t->dynstr, index) > 1) {
    xol_section *dyn = xol_get_linker_section(t->dynobj, ".dynamic");
    if (dyn != nullptr && dyn->contents != nullptr) {
      const elf_size_info *si = size_info(t->dynobj);
      for (uint64_t off = 0; off + si->sizeof_dyn <= dyn->size; off += si->sizeof_dyn) {
        elf_internal_dyn d;
        si->swap_dyn_in(t->dynobj, dyn->contents + off, &d);
        if (d.d_tag == ELF_DT_NEEDED && d.d_val == index) {
          // Gives back the reference that the add above took; the existing DT_NEEDED entry keeps
          // its own.
          _xol_elf_strtab_delref(t->dynstr, index);
          return 1;
        }
      }
    }
  }
  // The call made without DO_IT serves just to detect a library that is already recorded. If a
  // symbol of the library is used later, add_one calls again with DO_IT set.
  if (!do_it) {
    _xol_elf_strtab_delref(t->dynstr, index);
    return 0;
  }
  // On success the new entry keeps the string reference taken above.
  if (!_xol_elf_link_create_dynamic_sections(t->dynobj, info) ||
      !_xol_elf_add_dynamic_entry(info, ELF_DT_NEEDED, index))
    return -1;
  return 0;
}

// The state of the table before an as-needed library's symbols, to put
// back when the library turns out unneeded.
struct Snapshot {
  void *mark = nullptr;  // the first allocation of the table's memory after it
  xol_hash_entry **buckets = nullptr;
  uint32_t size = 0, count = 0;
  // The heads are saved besides the array pointer because new entries change them in place. If the
  // table moves to another array meanwhile, restoring needs the old array to be still allocated.
  std::vector<xol_hash_entry *> bucket_heads;
  // The input's own symbol slots, which add_one overwrites one by one.
  std::vector<elf_link_hash_entry *> sym_hashes;
  std::vector<unsigned char> entries;  // every entry's bytes, in bucket order
  xol_link_hash_entry *undefs = nullptr, *undefs_tail = nullptr;
  // Dynamic indices from this number upwards were handed out after the snapshot.
  uint64_t dynsymcount = 0;
  size_t dynstr_size = 0;
};

bool take_snapshot(Snapshot &snap, xol_link_info *info, elf_link_hash_entry **hashes,
                   uint64_t count) {
  elf_link_hash_table *t = elf_table(info);
  xol_hash_table &ht = info->hash->table;
  // This one-byte block is a position marker in the table's memory: freeing it later also releases
  // whatever was allocated after it, including the entries and names the library added.
  snap.mark = xol_hash_allocate(&ht, 1);
  if (snap.mark == nullptr) return false;
  snap.buckets = ht.buckets;
  snap.size = ht.size;
  snap.count = ht.count;
  snap.bucket_heads.assign(ht.buckets, ht.buckets + ht.size);
  snap.sym_hashes.assign(hashes, hashes + count);
  // The table's own entry size is used, not sizeof of the ELF entry, because a back end may extend
  // the entry with fields that must be restored too.
  size_t esize = ht.entry_size;
  for (uint32_t i = 0; i < ht.size; i++)
    for (xol_hash_entry *e = ht.buckets[i]; e != nullptr; e = e->next) {
      const auto *p = reinterpret_cast<const unsigned char *>(e);
      snap.entries.insert(snap.entries.end(), p, p + esize);
      auto *h = reinterpret_cast<xol_link_hash_entry *>(e);
      // A warning entry stands in front of the real symbol, which is reached through its link. The
      // real one's bytes are stored directly after it, and restore_snapshot reads them back in the
      // same order.
      if (h->type == xol_link_hash_type_warning) {
        p = reinterpret_cast<const unsigned char *>(h->link);
        snap.entries.insert(snap.entries.end(), p, p + esize);
      }
    }
  snap.undefs = info->hash->undefs;
  snap.undefs_tail = info->hash->undefs_tail;
  snap.dynsymcount = t->dynsymcount;
  // Zero when the string table does not exist yet; one created while the library is read is then
  // cut back to that size.
  snap.dynstr_size = t->dynstr != nullptr ? _xol_elf_strtab_size(t->dynstr) : 0;
  return true;
}

// Drops the dynamic string reference an entry took after the snapshot.
void drop_new_dynstr(elf_link_hash_table *t, const Snapshot &snap, elf_link_hash_entry *h) {
  // A string at or beyond the saved size disappears when the string table is cut back, so only a
  // reference to an older string must be dropped. With a saved count of 5 and size of 10, an entry
  // with index 7 and string 4 loses a reference, while one with string 12 needs nothing.
  if (t->dynstr != nullptr && h->dynindx != -1 &&
      static_cast<uint64_t>(h->dynindx) >= snap.dynsymcount && h->dynstr_index < snap.dynstr_size)
    _xol_elf_strtab_delref(t->dynstr, h->dynstr_index);
}

// Puts the table back as the snapshot found it; common entries keep the
// larger size and alignment they reached meanwhile.
void restore_snapshot(const Snapshot &snap, xol_link_info *info, elf_link_hash_entry **hashes) {
  elf_link_hash_table *t = elf_table(info);
  xol_hash_table &ht = info->hash->table;
  // The array, its size and its heads go back before the walk below, so that the walk starts from
  // the entries the snapshot saw.
  ht.buckets = snap.buckets;
  ht.size = snap.size;
  ht.count = snap.count;
  std::copy(snap.bucket_heads.begin(), snap.bucket_heads.end(), ht.buckets);
  std::copy(snap.sym_hashes.begin(), snap.sym_hashes.end(), hashes);
  info->hash->undefs = snap.undefs;
  info->hash->undefs_tail = snap.undefs_tail;
  if (t->dynstr != nullptr) _xol_elf_strtab_restore_size(t->dynstr, snap.dynstr_size);
  size_t esize = ht.entry_size;
  // OLD advances through the saved bytes in step with the walk. The two stay matched because each
  // copy also restores the entry's next pointer before the loop follows it, which leaves out
  // entries inserted since.
  const unsigned char *old = snap.entries.data();
  for (uint32_t i = 0; i < ht.size; i++)
    for (xol_hash_entry *e = ht.buckets[i]; e != nullptr; e = e->next) {
      auto *h = reinterpret_cast<elf_link_hash_entry *>(e);
      const auto *saved = reinterpret_cast<const elf_link_hash_entry *>(old);
      // The dynamic index and string index of the live entry are needed here, so this must come
      // before the copy that overwrites them.
      drop_new_dynstr(t, snap, h);
      if (saved->root.type == xol_link_hash_type_warning)
        drop_new_dynstr(t, snap, elf_entry(saved->root.link));
      // The size and alignment are picked up before the copy, and only if the entry was common
      // both at the snapshot and now. A common of 8 bytes that the library raised to 16 therefore
      // stays at 16.
      bool common = h->root.type == xol_link_hash_type_common &&
                    saved->root.type == xol_link_hash_type_common;
      xol_vma size = common ? h->root.size : 0;
      uint32_t power = common ? h->root.common->alignment_power : 0;
      std::memcpy(static_cast<void *>(h), old, esize);
      old += esize;
      if (h->root.type == xol_link_hash_type_warning) {
        std::memcpy(static_cast<void *>(h->root.link), old, esize);
        old += esize;
      }
      if (common) {
        if (size > h->root.size) h->root.size = size;
        if (power > h->root.common->alignment_power) h->root.common->alignment_power = power;
      }
    }
  t->dynsymcount = snap.dynsymcount;
}

// The stage number travels in the callback's address argument, with the name and section arguments
// null. A missing callback counts as success, while a false result from one ends the adding of the
// input.
bool notice_stage(xol_link_info *info, xol *abfd, xol_as_needed_notice stage) {
  if (info->callbacks == nullptr || info->callbacks->notice == nullptr) return true;
  return info->callbacks->notice(info, nullptr, abfd, nullptr, static_cast<xol_vma>(stage), 0,
                                 nullptr);
}

// The state one input carries through its add_one calls. Some of it is used only after the last
// symbol: nondeflt and weaks collect work that needs all symbols to be entered first.
struct Input {
  xol *abfd;
  xol_link_info *info;
  elf_link_hash_table *table;  // null for a table of another format
  const elf_backend_record *be;
  bool dynamic;
  // True from the start for a regular object and for a library linked unconditionally. For others
  // it turns true in add_one when a definition is used, and at the end it decides whether the file
  // joins the loaded list.
  bool add_needed;
  const char *soname;
  // Indexed like the symbol slots, from the first global symbol; empty when the file has no
  // version words.
  std::vector<uint16_t> versym;
  std::vector<elf_link_hash_entry *> nondeflt;
  // Head of a chain threaded through u.strong_alias, whose last entry points to itself. The field
  // has this meaning only until link_weak_aliases has run.
  elf_link_hash_entry *weaks = nullptr;
};

// Whether NAME is a DT_NEEDED string of a library already read.
bool on_needed_list(const char *name, const elf_needed_entry *list) {
  for (; list != nullptr; list = list->next)
    if (std::strcmp(list->name, name) == 0) return true;
  return false;
}

// Accepts null, since the file that held a symbol before may be unknown.
bool is_plugin(const xol *abfd) { return abfd != nullptr && (abfd->flags & FILEF_PLUGIN) != 0; }

// The version name of symbol SYM with word VERNUM, or null after a report.
bool version_name(Input &in, const char *name, bool undefined, unsigned vernum,
                  const char **verstr) {
  // A reference looks for its number among the needed versions, while a definition uses it as an
  // index into the version definitions. Numbers below 2 give a definition an empty version, so a
  // hidden `foo' with number 1 becomes `foo@'.
  elf_file_data *td = tdata(in.abfd);
  if (undefined) {
    for (elf_internal_verneed *vn = td->verref; vn != nullptr; vn = vn->vn_nextref)
      for (elf_internal_vernaux *a = vn->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        if (a->vna_other == vernum) {
          *verstr = a->vna_nodename;
          if (*verstr != nullptr) return true;
        }
    xol_core::report("%B: %s: invalid needed version %d", in.abfd, name, static_cast<int>(vernum));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Version N is kept at index N - 1, so this bound must hold before the array is read.
  if (vernum > td->verdef_count) {
    xol_core::report("%B: %s: invalid version %u (max %d)", in.abfd, name, vernum,
                     static_cast<int>(td->verdef_count));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (vernum < 2) {
    *verstr = "";
    return true;
  }
  *verstr = td->verdef != nullptr ? td->verdef[vernum - 1].vd_nodename : nullptr;
  // The definitions array starts zeroed and is filled by index. A gap in the file's numbering
  // leaves an entry without a name, which is refused here.
  if (*verstr == nullptr) {
    xol_core::report("%B: %s: invalid version %u (max %d)", in.abfd, name, vernum,
                     static_cast<int>(td->verdef_count));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return true;
}

// Decides again, once an alias has passed its flags on, whether the symbol must be dynamic. A
// regular input of a non-executable link always says yes, an executable needs a shared library to
// be involved, and a library's symbol needs a regular reference.
bool recompute_dynsym(Input &in, elf_link_hash_entry *r, bool exec_needs_ref_dynamic_only) {
  if (!in.dynamic) {
    if (!in.info->executable) return true;
    return exec_needs_ref_dynamic_only ? r->ref_dynamic != 0 : (r->ref_dynamic || r->def_dynamic);
  }
  return r->ref_regular != 0;
}

// NAME@@VERSION was defined: NAME and NAME@VERSION become its aliases.
bool add_default_aliases(Input &in, elf_link_hash_entry *h, const char *name, elf_internal_sym *sym,
                         xol_section *sec, xol_vma value, bool override, bool old_secondary,
                         bool &dynsym) {
  // NAME must contain "@@". The first pass handles the plain name and the second the one with a
  // single `@'. DYNSYM can be raised here but is never cleared.
  xol_link_info *info = in.info;
  // When an existing symbol won the merge, the full name may already lead to H through a chain of
  // indirect entries. The aliases are then left alone.
  if (override) {
    auto *full = elf_entry(xol_link_hash_lookup(info->hash, name, true, false, false));
    for (elf_link_hash_entry *e = full; e != nullptr;
         e = e->root.type == xol_link_hash_type_indirect ? elf_entry(e->root.link) : nullptr)
      if (e == h) return true;
  }
  const char *at = std::strstr(name, "@@");
  size_t base = static_cast<size_t>(at - name);
  // The alias names are allocated in the table's memory because entries keep pointing at them, and
  // so they are also released with the rest when an as-needed library is dropped.
  char *shortname = static_cast<char *>(xol_hash_allocate(&info->hash->table, base + 1));
  if (shortname == nullptr) return false;
  std::memcpy(shortname, name, base);
  shortname[base] = '\0';
  for (int pass = 0; pass < 2; pass++) {
    const char *alias = shortname;
    if (pass == 1) {
      // Dropping one `@' makes room for the terminator, so N bytes are exact. For `foo@@V1', N is
      // 7 and BASE is 3: four bytes `foo@' and then three bytes `V1' with its terminator.
      size_t n = std::strlen(name);
      char *one = static_cast<char *>(xol_hash_allocate(&info->hash->table, n));
      if (one == nullptr) return false;
      std::memcpy(one, name, base + 1);
      std::memcpy(one + base + 1, at + 2, n - base - 2 + 1);
      alias = one;
    }
    // Each pass merges on fresh copies, since the merge may change the section and value and the
    // second pass needs the originals.
    xol_section *s = sec;
    xol_vma v = value;
    bool skip, override2, tco = in.be->type_change_ok, sco = false;
    elf_link_hash_entry *hi = nullptr;
    if (!_xol_elf_merge_symbol(in.abfd, info, alias, sym, &s, &v, nullptr, nullptr, old_secondary,
                               &hi, &skip, &override2, &tco, &sco))
      return false;
    if (skip) continue;
    if (pass == 0) {
      elf_link_hash_entry *r;
      if (override2) {
        // The plain name already has a definition that takes precedence, so the link goes the
        // other way round: the versioned entry becomes indirect and points to the existing one.
        hi = follow(hi);
        h->root.type = xol_link_hash_type_indirect;
        h->root.link = &hi->root;
        // The library's definition has lost and now counts as a dynamic reference to the winner.
        // If a regular file refers to or defines the winner, it must be in the dynamic symbol
        // table for the library to find it.
        if (h->def_dynamic) {
          h->def_dynamic = 0;
          hi->ref_dynamic = 1;
          if ((hi->ref_regular || hi->def_regular) && !xol_elf_link_record_dynamic_symbol(info, hi))
            return false;
        }
        r = h;
      } else {
        // The usual case: the plain name is entered as an indirect symbol that leads to the full
        // versioned name.
        xol_link_hash_entry *res = &hi->root;
        if (!_xol_generic_link_add_one_symbol(info, in.abfd, alias, SYMF_INDIRECT,
                                              xol_ind_section_ptr, 0, name, false, in.be->collect,
                                              &res))
          return false;
        r = elf_entry(res);
        if (r->root.type == xol_link_hash_type_warning) r = elf_entry(r->root.link);
      }
      // References gathered under the alias have to move to the symbol it leads to, otherwise they
      // would be lost when that symbol's need for a dynamic entry is judged.
      if (r->root.type == xol_link_hash_type_indirect) {
        copy_indirect(info, elf_entry(r->root.link), r);
        if (!dynsym) dynsym = recompute_dynsym(in, r, false);
      }
    } else {
      if (!override2) {
        xol_link_hash_entry *res = &hi->root;
        if (!_xol_generic_link_add_one_symbol(info, in.abfd, alias, SYMF_INDIRECT,
                                              xol_ind_section_ptr, 0, name, false, in.be->collect,
                                              &res))
          return false;
        hi = elf_entry(res);
        if (hi->root.type == xol_link_hash_type_indirect) {
          copy_indirect(info, h, hi);
          if (!dynsym) dynsym = recompute_dynsym(in, hi, true);
        }
      } else if (!is_defined(hi)) {
        // Only reported: the link goes on and the existing entry stays as it is.
        xol_core::report("%B: unexpected redefinition of indirect versioned symbol `%s'", in.abfd,
                         alias);
      }
    }
  }
  return true;
}

// The smallest power P with 2^P not below V: 8 gives 3, 12 gives 4, and both 0 and 1 give 0. The
// limit of 63 keeps the shift within 64 bits.
uint32_t log2_of(uint64_t v) {
  uint32_t p = 0;
  while (p < 63 && (uint64_t{1} << p) < v) p++;
  return p;
}

// Made at the first thread-local common of a file and shared by the later ones; null when it
// cannot be made.
xol_section *tls_common(xol *abfd) {
  xol_section *s = xol_get_section_by_name(abfd, ".tcommon");
  if (s == nullptr)
    s = xol_make_section_with_flags(
        abfd, ".tcommon", SECF_ALLOC | SECF_THREAD_LOCAL | SECF_IS_COMMON | SECF_LINKER_CREATED);
  return s;
}

// Enters one symbol. Its section, flags and versioned name are settled first, then it is merged
// and resolved, and only then are the ELF fields of the resulting entry updated. SLOT must be an
// element of the file's sym_hashes; it stays null for a symbol that gets no entry.
bool add_one(Input &in, elf_internal_sym *isym, elf_link_hash_entry **slot, const char *strname,
             elf_internal_shdr *hdr) {
  xol *abfd = in.abfd;
  xol_link_info *info = in.info;
  *slot = nullptr;
  // A back end may have common section indices of its own, so its hook is asked before the
  // standard index is compared.
  bool common = in.be->common_definition != nullptr ? in.be->common_definition(isym)
                                                    : isym->st_shndx == ELF_SHN_COMMON;
  uint32_t flags = 0;
  xol_section *sec = nullptr;
  xol_vma value = isym->st_value;
  unsigned bind = isym->st_info >> 4;
  switch (bind) {
    // Locals turn up here when the symbol table is marked bad, because the caller then starts at
    // symbol 0.
    case ELF_STB_LOCAL: return true;
    case ELF_STB_GLOBAL:
      // Undefined and common globals carry no flag; their section alone tells the generic code
      // what they are.
      if (isym->st_shndx != ELF_SHN_UNDEF && !common) flags = SYMF_GLOBAL;
      break;
    case ELF_STB_WEAK: flags = SYMF_WEAK; break;
    case ELF_STB_SECONDARY: flags = SYMF_SECONDARY; break;
    case ELF_STB_GNU_UNIQUE: flags = SYMF_GLOBAL | SYMF_UNIQUE; break;
    default: break;
  }
  if (isym->st_shndx == ELF_SHN_UNDEF) {
    sec = xol_und_section_ptr;
  } else if (isym->st_shndx == ELF_SHN_ABS) {
    sec = xol_abs_section_ptr;
  } else if (isym->st_shndx == ELF_SHN_COMMON) {
    sec = xol_com_section_ptr;
    // For a common symbol the generic code takes the size as its value. st_value holds the
    // alignment instead and is used further down.
    value = isym->st_size;
  } else {
    sec = xol_section_from_elf_index(abfd, isym->st_shndx);
    // A section index without a section behind it makes the symbol absolute, not an error.
    if (sec == nullptr) {
      sec = xol_abs_section_ptr;
    } else if (sec->output_section == xol_abs_section_ptr &&
               sec->info_kind != xol_section_info_kind_merge &&
               sec->info_kind != xol_section_info_kind_just_symbols) {
      // The section was discarded (a duplicate group member).
      sec = xol_und_section_ptr;
      // The symbol record is changed as well, because the merge and the visibility code receive it
      // and must see a reference too.
      isym->st_shndx = ELF_SHN_UNDEF;
    } else if ((abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0) {
      // Linked files store addresses, while the table holds offsets into sections: address
      // 0x401020 in a section at 0x401000 becomes 0x20.
      value -= sec->vma;
    }
  }
  const char *name = xol_elf_string_from_elf_section(abfd, hdr->sh_link, isym->st_name);
  if (name == nullptr) return false;
  if (isym->st_shndx == ELF_SHN_COMMON) {
    if (is_plugin(abfd)) {
      // A plug-in input's commons are kept apart from the real objects'.
      sec = xol_get_section_by_name(abfd, "COMMON");
      if (sec == nullptr)
        sec = xol_make_section_with_flags(abfd, "COMMON",
                                          SECF_ALLOC | SECF_IS_COMMON | SECF_EXCLUDE | SECF_KEEP);
      if (sec == nullptr) return false;
    } else if ((isym->st_info & 0xfu) == ELF_STT_TLS && !info->relocatable) {
      // In a relocatable link a thread-local common stays in the general common section; otherwise
      // it is kept apart from the ordinary commons.
      sec = tls_common(abfd);
      if (sec == nullptr) return false;
    }
  }
  if (in.be->add_symbol_hook != nullptr) {
    // The hook may replace the name, flags, section and value. A null name drops the symbol
    // without an error, and a null section, which none of the branches above can leave, is refused
    // below.
    if (!in.be->add_symbol_hook(abfd, info, isym, &name, &flags, &sec, &value)) return false;
    if (name == nullptr) return true;
  }
  if (sec == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  bool definition = !xol_is_und_section(sec) && !xol_is_com_section(sec);
  bool type_change_ok = in.be->type_change_ok, size_change_ok = false;
  bool old_weak = false, override = false, dynsym = false;
  uint32_t old_alignment = 0;
  xol *old_file = nullptr;
  elf_link_hash_entry *h = nullptr;
  unsigned stype = isym->st_info & 0xfu;
  unsigned vernum = 0;
  bool old_secondary = false;

  if (in.table != nullptr) {
    // Remembers which file left the name undefined, for the message about a library missing from
    // the command line. It is tried with the plain name first and with the versioned name later;
    // an existing definition or common then takes its place.
    auto undef_owner = [&](const char *n) {
      xol_link_hash_entry *e = xol_link_hash_lookup(info->hash, n, false, false, false);
      if (e != nullptr && e->type == xol_link_hash_type_undefined) old_file = e->ref_file;
    };
    if (definition) undef_owner(name);
    uint16_t word = 0;
    // The slot's distance from the start of the array is the symbol's number among the globals,
    // which is also its place in the version words.
    size_t gi = static_cast<size_t>(slot - tdata(abfd)->sym_hashes);
    // Without version words, a link that asks for default imported versions uses the last version
    // definition, the entry that make_default_version names by the soname.
    if (!in.versym.empty())
      word = in.versym[gi];
    else if (info->default_imported_version)
      word = static_cast<uint16_t>(tdata(abfd)->verdef_count);
    // The low 15 bits are the version and the top bit marks it hidden: 0x8003 is version 3,
    // hidden.
    vernum = word & 0x7fffu;
    bool hidden = (word & 0x8000u) != 0;
    // Checked here too: the absolute case below never reaches the name.
    // (Words 0 and 1, local and global, name no definition.)
    if (definition && in.dynamic && vernum >= 2 && vernum > tdata(abfd)->verdef_count) {
      xol_core::report("%B: %s: invalid version %u (max %d)", abfd, name, vernum,
                       static_cast<int>(tdata(abfd)->verdef_count));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // Absolute symbols that are not functions keep their plain name unless they are hidden.
    if (hidden || (vernum >= 2 && (!xol_is_abs_section(sec) || is_function(abfd, stype)))) {
      const char *ver;
      if (!version_name(in, name, xol_is_und_section(sec), vernum, &ver)) return false;
      size_t nl = std::strlen(name), vl = std::strlen(ver);
      // References and hidden definitions are spelled `foo@V1', default definitions `foo@@V1'. The
      // three extra bytes below cover two `@' signs and the terminator.
      bool one_at = xol_is_und_section(sec) || hidden;
      char *full = static_cast<char *>(xol_hash_allocate(&info->hash->table, nl + vl + 3));
      if (full == nullptr) return false;
      std::memcpy(full, name, nl);
      size_t p = nl;
      full[p++] = '@';
      if (!one_at) full[p++] = '@';
      std::memcpy(full + p, ver, vl + 1);
      name = full;
    }
    if (!xol_is_und_section(sec) && old_file == nullptr) undef_owner(name);
    bool skip;
    // The ELF rules compare the symbol with the existing entry. They can replace the section and
    // value, tell the caller to skip the symbol, or let the existing definition override it.
    if (!_xol_elf_merge_symbol(abfd, info, name, isym, &sec, &value, &old_weak, &old_alignment,
                               false, slot, &skip, &override, &type_change_ok, &size_change_ok))
      return false;
    if (skip) {
      *slot = nullptr;
      return true;
    }
    // The existing definition stays, so from here on this symbol counts as a mere reference.
    if (override) definition = false;
    h = follow(*slot);
    xol *of = nullptr;
    old_alignment = 0;
    // The owner and alignment of the existing entry must be read now, because the generic adder
    // below may overwrite them.
    switch (h->root.type) {
      case xol_link_hash_type_defined:
      case xol_link_hash_type_defweak:
        of = h->root.section != nullptr ? h->root.section->owner : nullptr;
        break;
      case xol_link_hash_type_common:
        of = h->root.common->section->owner;
        old_alignment = h->root.common->alignment_power;
        break;
      default: break;
    }
    if (of != nullptr) old_file = of;
    if (tdata(abfd)->verdef != nullptr && vernum >= 2 && definition)
      h->verinfo.lib_version = &tdata(abfd)->verdef[vernum - 1];
    // Saved before the entry is resolved anew; a library definition that follows a secondary one
    // clears the regular-definition flag further down.
    old_secondary = h->root.secondary;
  }

  xol_link_hash_entry *res = *slot != nullptr ? &(*slot)->root : nullptr;
  if (!_xol_generic_link_add_one_symbol(info, abfd, name, flags, sec, value, nullptr, false,
                                        in.be->collect, &res))
    return false;
  // HI is the entry of the name itself and H the one it leads to. They differ for aliases, so the
  // dynamic flags below are set on both.
  elf_link_hash_entry *hi = elf_entry(res);
  h = follow(hi);
  *slot = h;
  // Entries of another format's table have no ELF fields, so nothing below may touch them.
  if (in.table == nullptr) return true;
  (void)strname;

  bool new_weakdef = false;
  if (in.dynamic && definition && (flags & SYMF_WEAK) != 0 && !is_function(abfd, stype) &&
      h->u.strong_alias == nullptr) {
    // Weak data definitions are chained for link_weak_aliases. Ending the chain with a
    // self-reference keeps null free to mean "not on the chain", which the test above relies on.
    h->u.strong_alias = in.weaks != nullptr ? in.weaks : h;  // list end is itself
    in.weaks = h;
    new_weakdef = true;
  }
  if (common && h->root.type == xol_link_hash_type_common) {
    // The st_value of a common is its alignment, kept as a power of two, and the stricter one
    // wins: 16 gives 4, which replaces an old 3.
    uint32_t a = log2_of(isym->st_value);
    h->root.common->alignment_power = a > old_alignment ? a : old_alignment;
  } else if (xol_is_com_section(sec) && h->root.type == xol_link_hash_type_common) {
    // A common that the back end's test did not claim takes the alignment of its section instead.
    uint32_t a = sec->alignment_power;
    h->root.common->alignment_power = a > old_alignment ? a : old_alignment;
  }
  // Size.
  if (isym->st_size != 0 && !xol_is_und_section(sec) && (definition || h->size == 0)) {
    // A definition replaces a known size, whereas a mere common fills in a size that is still
    // zero. The warning needs two different non-zero sizes, a known earlier file, and no
    // permission from the merge to change the size.
    if (definition && h->size != 0 && h->size != isym->st_size && !size_change_ok &&
        old_file != nullptr)
      xol_core::report("Warning: size of symbol `%s' changed from %lu in %B to %lu in %B", old_file,
                       abfd, name, static_cast<unsigned long>(h->size),
                       static_cast<unsigned long>(isym->st_size));
    h->size = isym->st_size;
  }
  // For a symbol that is still common, the size settled by the generic resolution overrides the
  // one just stored.
  if (h->root.type == xol_link_hash_type_common) h->size = h->root.size;
  // Type.
  if (stype != ELF_STT_NOTYPE &&
      ((definition && bind != ELF_STB_WEAK) ||
       (old_weak && h->root.type == xol_link_hash_type_common) || h->type == ELF_STT_NOTYPE)) {
    unsigned t = stype;
    // An indirect function inside a shared library is an ordinary function to the output being
    // linked, since its target is chosen at run time.
    if (in.dynamic && t == ELF_STT_GNU_IFUNC) t = ELF_STT_FUNC;
    if (h->type != t) {
      if (h->type != ELF_STT_NOTYPE && !type_change_ok)
        xol_core::report("Warning: type of symbol `%s' changed from %d to %d in %B", abfd, name,
                         static_cast<int>(h->type), static_cast<int>(t));
      h->type = static_cast<uint8_t>(t);
    }
  }
  merge_symbol_visibility(abfd, h, isym, definition, in.dynamic);
  bool weak_or_secondary = bind == ELF_STB_WEAK || bind == ELF_STB_SECONDARY;
  if (!in.dynamic) {
    if (!definition) {
      h->ref_regular = 1;
      // Weak and secondary references are not counted as strong ones, so the entry can tell
      // whether any regular file insists on the symbol.
      if (!weak_or_secondary) h->ref_regular_nonweak = 1;
    } else if (!(h->def_dynamic && bind == ELF_STB_SECONDARY)) {
      // A regular definition takes over from a library's, which is kept as a dynamic reference
      // because the library still expects to find the symbol. A secondary definition does not
      // displace a library's and skips this branch.
      h->def_regular = 1;
      if (h->def_dynamic) {
        h->def_dynamic = 0;
        h->ref_dynamic = 1;
      }
    }
    // A regular file's symbol is a candidate for the dynamic table unless its alias was forced
    // local. In an executable, a shared library must also refer to it or define it.
    dynsym = !((hi != h && hi->forced_local) ||
               (info->executable && !h->ref_dynamic && !h->def_dynamic));
  } else {
    if (definition) {
      h->def_dynamic = hi->def_dynamic = 1;
      if (old_secondary) h->def_regular = hi->def_regular = 0;
    } else {
      h->ref_dynamic = hi->ref_dynamic = 1;
    }
    // If the strong symbol at the same place is already dynamic, its weak name has to be as well.
    // For a symbol chained just above, the field is a list link and not an alias, hence the
    // new_weakdef test.
    elf_link_hash_entry *sa = h->u.strong_alias;
    dynsym =
        !(hi != h && hi->forced_local) &&
        (h->ref_regular || h->def_regular || (sa != nullptr && !new_weakdef && sa->dynindx != -1));
  }
  // Symbols of debugging sections in a final link, and all symbols of plug-in inputs, are kept out
  // of the dynamic table.
  if ((definition && (sec->flags & SECF_DEBUGGING) != 0 && !info->relocatable) ||
      (abfd->flags & FILEF_PLUGIN) != 0)
    dynsym = false;
  if (definition) {
    h->target_internal = static_cast<uint8_t>(isym->st_target_internal);
    h->unique_global = (flags & SYMF_UNIQUE) != 0;
  }
  // A default version gets its aliases at once. A single `@' in a regular file is put off, because
  // the plain NAME may appear later in the same symbol table.
  const char *at = std::strchr(name, '@');
  if (at != nullptr && (definition || h->root.type == xol_link_hash_type_common) && at[1] == '@') {
    if (!add_default_aliases(in, h, name, isym, sec, value, override, old_secondary, dynsym))
      return false;
  } else if (at != nullptr && !in.dynamic && definition) {
    in.nondeflt.push_back(h);
  }
  // An index of -1 means not in the dynamic table. Values 1 and 2 are ELF's internal and hidden
  // visibility; a symbol that was given an index earlier is hidden again when it turns out to have
  // one of them.
  if (dynsym && h->dynindx == -1) {
    if (!xol_elf_link_record_dynamic_symbol(info, h)) return false;
  } else if (h->dynindx != -1 && (visibility(h->other) == 1 || visibility(h->other) == 2)) {
    hide(info, h, true);
  }
  // A library not yet recorded as needed becomes needed when one of its
  // definitions satisfies a regular reference, or (named as needed) a
  // reference of a shared library that does not list it itself.
  if (!in.add_needed && definition) {
    uint32_t cls = tdata(abfd)->dyn_lib_class;
    // A reference from a plug-in input does not make a library needed.
    bool regular = dynsym && h->ref_regular && !is_plugin(old_file);
    if (regular || (h->ref_dynamic && (cls & elf_dyn_lib_class_as_needed) != 0 &&
                    !on_needed_list(in.soname, in.table->needed))) {
      // A library of the no-needed class may not satisfy the reference, so the link fails and
      // names both the file that refers and the library.
      if (old_file != nullptr && (cls & elf_dyn_lib_class_no_needed) != 0) {
        xol_core::report("%B: undefined reference to symbol '%s'", old_file, name);
        xol_core::report(
            "note: '%s' is defined in DSO %B so try adding it to the linker command line", abfd,
            name);
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      // Clearing the as-needed bit tells add_object_symbols that the library was used, so it keeps
      // the new entries instead of restoring the snapshot.
      tdata(abfd)->dyn_lib_class = cls & ~static_cast<uint32_t>(elf_dyn_lib_class_as_needed);
      in.add_needed = true;
      if (add_needed_tag(abfd, info, in.soname, true) < 0) return false;
    }
  }
  return true;
}

// Weak definitions of a shared library get the strong definition at the
// same place as their alias (ordered by value, section, size).
bool link_weak_aliases(Input &in, size_t count) {
  // Only strong data definitions can serve as an alias; functions are left out here just as they
  // were when the weak chain was built.
  std::vector<elf_link_hash_entry *> defs;
  elf_link_hash_entry **hashes = tdata(in.abfd)->sym_hashes;
  for (size_t i = 0; i < count; i++) {
    elf_link_hash_entry *h = hashes[i];
    if (h != nullptr && h->root.type == xol_link_hash_type_defined &&
        !is_function(in.abfd, h->type))
      defs.push_back(h);
  }
  auto less = [](const elf_link_hash_entry *a, const elf_link_hash_entry *b) {
    if (a->root.value != b->root.value) return a->root.value < b->root.value;
    if (a->root.section->id != b->root.section->id)
      return a->root.section->id < b->root.section->id;
    return a->size < b->size;
  };
  std::sort(defs.begin(), defs.end(), less);
  elf_link_hash_entry *w = in.weaks;
  while (w != nullptr) {
    // The next link is read before the field is reused for the alias; an entry that points to
    // itself ends the chain.
    elf_link_hash_entry *next = w->u.strong_alias == w ? nullptr : w->u.strong_alias;
    // A weak symbol without a strong partner must end up with null, not with a leftover list link.
    w->u.strong_alias = nullptr;
    if (is_defined(w)) {
      // The sort puts larger sizes later, so the search runs backwards: with strong definitions of
      // 4 and 8 bytes at the same place, the 8-byte one is chosen.
      for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
        elf_link_hash_entry *d = *it;
        if (d->root.value != w->root.value || d->root.section != w->root.section || d == w)
          continue;
        w->u.strong_alias = d;
        // If one name of the pair is dynamic the other must be too, so that both still mean the
        // same object at run time.
        if (w->dynindx != -1 && d->dynindx == -1 && !xol_elf_link_record_dynamic_symbol(in.info, d))
          return false;
        if (d->dynindx != -1 && w->dynindx == -1 && !xol_elf_link_record_dynamic_symbol(in.info, w))
          return false;
        break;
      }
    }
    w = next;
  }
  return true;
}

// Adds one object or shared library. The order matters: a library's dynamic section comes first,
// then its version tables and words, then the symbols, and last the aliases and relocation scan
// that need every symbol entered.
bool add_object_symbols(xol *abfd, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  bool dynamic = (abfd->flags & FILEF_DYNAMIC) != 0;
  // A shared library cannot become part of a relocatable output.
  if (dynamic && info->relocatable) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (dynamic && (t == nullptr || abfd->target != info->output->target)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  // Checked before the back end and the ELF data are fetched, as these are meaningful for an ELF
  // file only.
  if (!is_elf(abfd)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  const elf_backend_record *be = backend(abfd);
  elf_file_data *td = tdata(abfd);
  if (info->warn_alternate_machine && td->elf_header.e_machine != be->elf_machine_code &&
      ((be->elf_machine_alt1 != 0 && td->elf_header.e_machine == be->elf_machine_alt1) ||
       (be->elf_machine_alt2 != 0 && td->elf_header.e_machine == be->elf_machine_alt2)))
    einfo(info, "%P: alternate ELF machine code found (%d) in %B, expecting %d\n",
          static_cast<int>(td->elf_header.e_machine), abfd, static_cast<int>(be->elf_machine_code));

  // Warning sections: ".gnu.warning.NAME" warns on every use of NAME.
  if (info->shared || info->executable) {
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      if (std::strncmp(s->name, ".gnu.warning.", 13) != 0) continue;
      const char *sym = s->name + 13;
      if (dynamic && t != nullptr) {
        // If an earlier input already defines the symbol, the library's warning does not apply and
        // its section is emptied.
        xol_link_hash_entry *e = xol_link_hash_lookup(info->hash, sym, false, false, true);
        if (e != nullptr &&
            (e->type == xol_link_hash_type_defined || e->type == xol_link_hash_type_defweak)) {
          s->size = 0;
          continue;
        }
      }
      // The text is read from the file: a size beyond it is refused
      // before the buffer is sized.
      int64_t fsize = xol_elf::file_size(abfd);
      if (fsize >= 0 && s->size > static_cast<uint64_t>(fsize)) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
      // The extra byte terminates the text, which lives in the file's memory because it is handed
      // to the warning entry without being copied.
      char *text = static_cast<char *>(xol_alloc(abfd, s->size + 1));
      if (text == nullptr) return false;
      if (!xol_get_section_contents(abfd, s, text, 0, static_cast<int64_t>(s->size))) return false;
      text[s->size] = '\0';
      xol_link_hash_entry *res = nullptr;
      if (!_xol_generic_link_add_one_symbol(info, abfd, sym, SYMF_WARNING, s, 0, text, false,
                                            be->collect, &res))
        return false;
      if (!info->relocatable) {
        // The text now belongs to the hash table, so the section itself is kept out of the output.
        s->flags |= SECF_EXCLUDE;
        s->size = 0;
      }
    }
  }

  Input in{abfd, info, t, be, dynamic, true, nullptr, {}, {}, nullptr};
  elf_internal_shdr *hdr = &td->symtab_hdr;
  if (dynamic) {
    if (abfd->sections != nullptr &&
        abfd->sections->info_kind == xol_section_info_kind_just_symbols) {
      // A shared library only for its symbols' addresses is not supported.
      xol_set_error(xol_error_bad_value);
      return false;
    }
    const char *soname = nullptr, *audit = nullptr;
    // Must run before the section list is emptied, since it finds .dynamic by name. Emptying the
    // list keeps the library's contents out of the output; add_one still reaches the sections by
    // their ELF index.
    if (!read_dynamic(abfd, t, &soname, &audit)) return false;
    abfd->sections = nullptr;
    abfd->last_section = nullptr;
    abfd->section_count = 0;
    // Without a usable DT_SONAME, an already known name serves, and then the file name. The result
    // is stored in dt_name before the version tables are read, as make_default_version takes its
    // name from there.
    if (soname == nullptr || *soname == '\0')
      soname = td->dt_name != nullptr && *td->dt_name != '\0' ? td->dt_name : abfd->filename;
    td->dt_name = soname;
    in.soname = soname;
    in.add_needed =
        (td->dyn_lib_class & (elf_dyn_lib_class_as_needed | elf_dyn_lib_class_from_needed |
                              elf_dyn_lib_class_no_needed)) == 0;
    // A positive result means that a library of this soname is already recorded, so this one's
    // symbols are not added again.
    int r = add_needed_tag(abfd, info, soname, in.add_needed);
    if (r < 0) return false;
    if (r > 0) return true;
    td->dt_audit = audit;
    if (td->dynsymtab_section != 0) hdr = &td->dynsymtab_hdr;
  } else if (info->shared && t != nullptr && info->output != nullptr &&
             abfd->target == info->output->target && !t->dynamic_sections_created) {
    // A shared output has its dynamic sections whatever it links: they
    // are made in its first regular input.
    if (!_xol_elf_link_create_dynamic_sections(abfd, info)) return false;
  }

  const elf_size_info *si = size_info(abfd);
  uint64_t symcount = si->sizeof_sym != 0 ? hdr->sh_size / si->sizeof_sym : 0;
  // sh_info is the index of the first global symbol: of 40 symbols with sh_info 12, the last 28
  // are added. A bad symbol table is read from 0. Limiting FIRST to the total keeps the
  // subtraction below from wrapping.
  uint64_t first = td->bad_symtab ? 0 : hdr->sh_info;
  if (first > symcount) first = symcount;
  uint64_t count = symcount - first;
  // A file without global symbols still has its relocations scanned and
  // its stabs registered below.
  elf_internal_sym *syms = nullptr;
  elf_link_hash_entry **hashes = nullptr;
  bool ok = true;
  if (count != 0) {
    syms = xol_elf_get_elf_syms(abfd, hdr, count, first, nullptr, nullptr, nullptr);
    if (syms == nullptr) return false;
    // The slots live as long as the file, unlike the symbols, which are freed after the loop. They
    // must be in the ELF data before add_one runs, because it derives a symbol's number from them.
    hashes = static_cast<elf_link_hash_entry **>(xol_zalloc(abfd, count * sizeof(void *)));
    ok = hashes != nullptr;
    if (ok) td->sym_hashes = hashes;
  }
  if (ok && dynamic) {
    ok = _xol_elf_slurp_version_tables(abfd, info->default_imported_version);
    if (ok && td->dynversym_section != 0) {
      // The version words, one per symbol of the dynamic symbol table.
      const elf_internal_shdr &vh = td->dynversym_hdr;
      int64_t fsize = file_size(abfd);
      if (vh.sh_size / 2 < symcount) {
        xol_set_error(xol_error_bad_value);
        ok = false;
      } else if (fsize >= 0 && (vh.sh_offset > static_cast<uint64_t>(fsize) ||
                                vh.sh_size > static_cast<uint64_t>(fsize) - vh.sh_offset)) {
        // Not read whole: the file does not hold it.
        xol_set_error(xol_error_file_truncated);
        ok = false;
      } else {
        std::vector<unsigned char> raw(vh.sh_size);
        ok = xol_core::read_bytes(abfd, vh.sh_offset, raw.data(), vh.sh_size);
        if (ok) {
          in.versym.resize(count);
          bool big = big_endian(abfd);
          for (uint64_t i = 0; i < count; i++) {
            // The words start at symbol 0 but the vector at the first global: with FIRST at 1,
            // entry 0 comes from bytes 2 and 3.
            const unsigned char *p = &raw[(first + i) * 2];
            in.versym[i] = static_cast<uint16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
          }
        }
      }
    }
  }
  // An as-needed library: what the table holds now is put back if none of
  // the library's definitions is used.
  Snapshot snap;
  // Taken before the loop, since add_one clears the class bit once the library is used.
  bool as_needed = ok && dynamic && (td->dyn_lib_class & elf_dyn_lib_class_as_needed) != 0;
  if (as_needed) {
    // The slots must exist by now and no symbol may have been added yet, or the snapshot would not
    // match the state to return to.
    ok = take_snapshot(snap, info, hashes, count) &&
         notice_stage(info, abfd, xol_as_needed_notice_start);
  }
  for (uint64_t i = 0; ok && i < count; i++) ok = add_one(in, &syms[i], &hashes[i], nullptr, hdr);
  std::free(syms);
  if (!ok) return false;

  // A bit that is still set means that no definition was used.
  if (as_needed && (td->dyn_lib_class & elf_dyn_lib_class_as_needed) != 0) {
    if (be->as_needed_cleanup != nullptr && !be->as_needed_cleanup(abfd, info)) return false;
    // The table must stop pointing at the library's entries before the memory that holds them is
    // freed below. The early return also keeps the file off the loaded list.
    restore_snapshot(snap, info, hashes);
    if (!notice_stage(info, abfd, xol_as_needed_notice_not_needed)) return false;
    objalloc_free_block(info->hash->table.memory, snap.mark);
    return true;
  }
  if (as_needed && !notice_stage(info, abfd, xol_as_needed_notice_needed)) return false;

  if (t != nullptr) {
    // NAME@VERSION defined alongside an equal NAME: NAME is its alias.
    for (elf_link_hash_entry *h : in.nondeflt) {
      if (!is_defined(h)) continue;
      const char *n = h->root.root.string;
      // Cuts `foo@V1' to `foo'. The plain name becomes an alias only if its type, value and
      // section all match those of the versioned one.
      std::string base(n, std::strchr(n, '@') - n);
      auto *hi = elf_entry(xol_link_hash_lookup(info->hash, base.c_str(), false, false, false));
      if (hi == nullptr || hi->root.type != h->root.type || hi->root.value != h->root.value ||
          hi->root.section != h->root.section)
        continue;
      hide(info, hi, true);
      hi->root.type = xol_link_hash_type_indirect;
      hi->root.link = &h->root;
      copy_indirect(info, h, hi);
      // The slot that held the plain entry is redirected, so that later uses through the file's
      // symbol table reach the versioned one.
      for (uint64_t i = 0; i < count; i++)
        if (hashes[i] == hi) {
          hashes[i] = h;
          break;
        }
    }
    if (in.weaks != nullptr && !link_weak_aliases(in, count)) return false;
  }
  if (be->symbols_added_hook != nullptr && !be->symbols_added_hook(abfd, info)) return false;
  if (t == nullptr) return true;
  bool strip_debug = info->strip == xol_strip_mode_debugger || info->strip == xol_strip_mode_all;
  // The scan needs a regular input whose ELF data belongs to the same back end as the table,
  // because the hook works on that back end's own fields.
  if (!dynamic && be->check_relocs != nullptr && t->hash_table_id == td->object_id &&
      relocs_compatible(be, abfd, info)) {
    // The back end counts what each section's relocations need (GOT and
    // PLT entries, dynamic relocations, copies).
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_RELOCS) == 0 || s->reloc_count == 0 ||
          ((s->flags & SECF_DEBUGGING) != 0 && strip_debug) ||
          s->output_section == xol_abs_section_ptr)
        continue;
      // The array is the section's cached one, or read here: kept with the
      // section when the client keeps memory, else freed after the scan.
      elf_section_data *sd = sdata(s);
      // Read before the relocations are fetched; comparing it with the result shows whether the
      // array belongs to the section and must not be freed here.
      elf_internal_rela *cached = sd != nullptr ? sd->relocs : nullptr;
      elf_internal_rela *relocs =
          _xol_elf_link_read_relocs(abfd, s, nullptr, nullptr, info->keep_memory);
      if (relocs == nullptr) return false;
      bool kept = relocs == cached || info->keep_memory;
      bool fine = be->check_relocs(abfd, info, s, relocs);
      if (!kept) std::free(relocs);
      if (!fine) return false;
    }
  }
  if (!dynamic && !info->traditional_format && !strip_debug) {
    xol_section *stabstr = xol_get_section_by_name(abfd, ".stabstr");
    // Carried from one stab section to the next, since all of them use the file's single .stabstr.
    uint64_t string_offset = 0;
    for (xol_section *s = abfd->sections; stabstr != nullptr && s != nullptr; s = s->next) {
      const char *n = s->name;
      // Accepts `.stab' and names such as `.stab.1'; `.stabstr' fails because its sixth character
      // is neither the end nor a dot.
      if (std::strncmp(n, ".stab", 5) != 0 ||
          !(n[5] == '\0' || (n[5] == '.' && n[6] >= '0' && n[6] <= '9')) ||
          (s->flags & SECF_MERGE) != 0 || s->output_section == xol_abs_section_ptr)
        continue;
      elf_section_data *sd = sdata(s);
      if (sd == nullptr) continue;
      if (!_xol_link_section_stabs(abfd, &t->stab_info, s, stabstr, &sd->sec_info, &string_offset))
        return false;
      if (sd->sec_info != nullptr) s->info_kind = xol_section_info_kind_stabs;
    }
  }
  // The newest file goes to the front. Libraries that never became needed are left out.
  if (in.add_needed) {
    auto *l = static_cast<elf_loaded_entry *>(xol_alloc(abfd, sizeof(elf_loaded_entry)));
    if (l == nullptr) return false;
    l->file = abfd;
    l->next = t->loaded;
    t->loaded = l;
  }
  return true;
}

// Whether the member holding map entry SYM really defines its name.
bool member_defines(xol *archive, const xol_archive_symbol *sym, bool tentative) {
  // A failure of any kind counts as "no", as does a member that was already loaded.
  xol *m = _xol_get_elt_at_filepos(archive, sym->member_offset);
  if (m == nullptr || !xol_check_format(m, xol_format_object) || m->archive_pass != 0 || !is_elf(m))
    return false;
  elf_file_data *td = tdata(m);
  elf_internal_shdr *hdr = (m->flags & FILEF_DYNAMIC) != 0 && td->dynsymtab_section != 0
                               ? &td->dynsymtab_hdr
                               : &td->symtab_hdr;
  const elf_size_info *si = size_info(m);
  uint64_t symcount = hdr->sh_size / si->sizeof_sym;
  uint64_t first = td->bad_symtab ? 0 : hdr->sh_info;
  if (first >= symcount) return false;
  uint64_t count = symcount - first;
  elf_internal_sym *syms = xol_elf_get_elf_syms(m, hdr, count, first, nullptr, nullptr, nullptr);
  if (syms == nullptr) return false;
  bool result = false;
  const elf_backend_record *be = backend(m);
  for (uint64_t i = 0; i < count; i++) {
    const char *n = xol_elf_string_from_elf_section(m, hdr->sh_link, syms[i].st_name);
    if (n == nullptr) break;
    // The first symbol of that name decides, and the search stops there.
    if (std::strcmp(n, sym->name) != 0) continue;
    elf_internal_sym &s = syms[i];
    unsigned bind = s.st_info >> 4;
    bool common =
        be->common_definition != nullptr ? be->common_definition(&s) : s.st_shndx == ELF_SHN_COMMON;
    // The binding must be global or in the range from 10 up, and the symbol defined. When
    // TENTATIVE is false, functions, commons and section indices 0xffffff00 to 0xfffffff0 are
    // refused too, so that an existing common is replaced by real data only.
    result = (bind == ELF_STB_GLOBAL || bind >= 10) && s.st_shndx != ELF_SHN_UNDEF &&
             (tentative || (!is_function(m, s.st_info & 0xfu) && !common &&
                            (s.st_shndx < 0xffffff00u || s.st_shndx > 0xfffffff0u)));
    break;
  }
  std::free(syms);
  return result;
}

// Marks a failed allocation during the lookup, as distinct from null, which means that the table
// has no such name.
elf_link_hash_entry *const kLookupFailed = reinterpret_cast<elf_link_hash_entry *>(-1);

bool add_archive_symbols(xol *archive, xol_link_info *info) {
  if (!archive->has_symbol_map) {
    // An archive without a symbol map is accepted only if it has no first member, that is, if it
    // is empty.
    if (xol_openr_next_archived_file(archive, nullptr) == nullptr) return true;
    xol_set_error(xol_error_no_archive_index);
    return false;
  }
  xol_archive_data *ad = xol_ar::archive_data(archive);
  uint64_t n = ad->symbol_count;
  if (n == 0) return true;
  // Two reasons to pass over a map entry from now on: its symbol is already defined, or its member
  // has been loaded.
  std::vector<uint8_t> defined(n), included(n);
  const elf_backend_record *be = out_backend(info);
  if (be == nullptr) be = backend(archive);
  bool again;
  // Members may refer to each other in any order, so a member loaded late can need one listed
  // early in the map; another pass finds it.
  do {
    again = false;
    int64_t last = -1;
    for (uint64_t i = 0; i < n; i++) {
      if (defined[i] || included[i]) continue;
      const xol_archive_symbol *sym = &ad->symbols[i];
      // Map entries that directly follow those of the member just loaded need no lookup.
      if (sym->member_offset == last) {
        included[i] = 1;
        continue;
      }
      elf_link_hash_entry *h = be != nullptr && be->archive_symbol_lookup != nullptr
                                   ? be->archive_symbol_lookup(archive, info, sym->name)
                                   : _xol_elf_archive_symbol_lookup(archive, info, sym->name);
      if (h == kLookupFailed) return false;
      if (h == nullptr) continue;
      if (h->root.type == xol_link_hash_type_common) {
        // A common symbol is already usable, so a member is loaded for it only if it holds a real
        // data definition.
        if (!member_defines(archive, sym, false)) continue;
      } else if (h->root.type == xol_link_hash_type_undefined || h->root.secondary) {
        if (h->root.type == xol_link_hash_type_defweak && !member_defines(archive, sym, true))
          continue;
      } else {
        // A weak undefined symbol does not pull in a member, but a later file may refer to it
        // strongly, so its map entry stays open for the next pass.
        if (h->root.type != xol_link_hash_type_undefweak) defined[i] = 1;
        continue;
      }
      xol *m = _xol_get_elt_at_filepos(archive, sym->member_offset);
      if (m == nullptr || !xol_check_format(m, xol_format_object)) return false;
      if (m->archive_pass != 0) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // Set before the member's symbols are added, so that it is not loaded twice and
      // member_defines passes it over.
      m->archive_pass = 1;
      // A change of the tail shows that the member brought new undefined symbols, and that is what
      // calls for another pass.
      xol_link_hash_entry *tail = info->hash->undefs_tail;
      xol *use = m;
      // The callback is required. It may put another file in the member's place, and that file's
      // own target then adds the symbols.
      if (info->callbacks == nullptr || info->callbacks->add_archive_element == nullptr ||
          !info->callbacks->add_archive_element(info, m, sym->name, &use) || use == nullptr)
        return false;
      if (use->target->link_add_symbols == nullptr || !use->target->link_add_symbols(use, info))
        return false;
      if (tail != info->hash->undefs_tail) again = true;
      // Marks this entry and the neighbours before it that belong to the same member. If entries 4
      // to 6 share a member and 5 matched, this marks 5 and 4, and LAST takes care of 6.
      for (int64_t j = static_cast<int64_t>(i);
           j >= 0 && ad->symbols[j].member_offset == sym->member_offset; j--)
        included[j] = 1;
      last = sym->member_offset;
    }
  } while (again);
  return true;
}

}  // namespace

extern "C" {

bool xol_elf_link_add_symbols(xol *abfd, xol_link_info *info) {
  if (elf_table(info) == nullptr) {
    // A link whose table is another format's (a generic final link into a
    // binary image, or through the generic ELF targets) works on the
    // canonical symbols: the generic adder reads them and ties each to
    // its entry, as the generic final link expects.  A shared library
    // cannot join such a link.
    if (abfd->format == xol_format_object && (abfd->flags & FILEF_DYNAMIC) != 0) {
      xol_set_error(info->relocatable ? xol_error_invalid_operation : xol_error_wrong_format);
      return false;
    }
    return _xol_generic_link_add_symbols(abfd, info);
  }
  switch (abfd->format) {
    case xol_format_object: return add_object_symbols(abfd, info);
    case xol_format_archive: return add_archive_symbols(abfd, info);
    default: xol_set_error(xol_error_wrong_format); return false;
  }
}

elf_link_hash_entry *_xol_elf_archive_symbol_lookup(xol *archive, xol_link_info *info,
                                                    const char *name) {
  // A map name `foo@@V1' is looked up as it stands, then as `foo@V1', then as `foo', because
  // references may have been entered in any of these forms.
  auto *h = elf_entry(xol_link_hash_lookup(info->hash, name, false, false, true));
  if (h != nullptr) return h;
  const char *at = std::strchr(name, '@');
  if (at == nullptr || at[1] != '@') return nullptr;
  size_t len = std::strlen(name);
  // One `@' less makes room for the terminator: `foo@@V1' has 7 characters, and `foo@V1' with its
  // terminator takes 7 bytes.
  char *copy = static_cast<char *>(xol_alloc(archive, len));
  if (copy == nullptr) return kLookupFailed;
  size_t base = static_cast<size_t>(at - name);
  std::memcpy(copy, name, base + 1);
  std::memcpy(copy + base + 1, at + 2, len - base - 1);
  h = elf_entry(xol_link_hash_lookup(info->hash, copy, false, false, true));
  if (h == nullptr) {
    // Overwriting the remaining `@' shortens the same copy to the plain name.
    copy[base] = '\0';
    h = elf_entry(xol_link_hash_lookup(info->hash, copy, false, false, true));
  }
  xol_release(archive, copy);
  return h;
}

bool _xol_elf_common_definition(elf_internal_sym *sym) { return sym->st_shndx == ELF_SHN_COMMON; }
uint32_t _xol_elf_common_section_index(xol_section *) { return ELF_SHN_COMMON; }
xol_section *_xol_elf_common_section(xol_section *) { return xol_com_section_ptr; }

bool _xol_elf_default_relocs_compatible(const xol_target *input, const xol_target *output) {
  return input == output;
}

bool _xol_elf_relocs_compatible(const xol_target *input, const xol_target *output) {
  if (input == output) return true;
  if (input->flavour != xol_flavour_elf || output->flavour != xol_flavour_elf) return false;
  // Different vectors are accepted when both back ends serve the same architecture and share the
  // same compatibility hook.
  const elf_backend_record *a = backend(input), *b = backend(output);
  return a != nullptr && b != nullptr && a->arch == b->arch &&
         a->relocs_compatible == b->relocs_compatible;
}

}  // extern "C"
