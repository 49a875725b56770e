// Sizing the dynamic sections once every input is added and before the
// output sections are laid out: the stack segment's flags, the dynamic
// entries whose presence is now known (their values come with the final
// link), the symbols exported, the version of every definition, the back
// end's decision on each dynamic symbol (PLT, copy relocation), and the
// two version sections.
//
// ".gnu.version_d" holds one Verdef (20 bytes) per version this object
// defines, each followed by its Verdaux records (8 bytes): the first
// names the version, the others the versions it depends on.  The first
// definition is the base version, named after the object (its soname).
// ".gnu.version_r" holds one Verneed (16 bytes) per shared library whose
// versions the output's symbols use, each followed by one Vernaux
// (16 bytes) per version used.  Names are ".dynstr" indices here; the
// sizing of the dynamic symbol table turns them into offsets.
//
// Also here: the client's notes on symbols its script assigns, and the
// stack size taken from a legacy symbol.
#include <cstdlib>
#include <cstring>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/sundry.h>

#include "core/messages.h"
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "elflink/elflink.h"

using namespace xol_elflink;
using xol_core::report;

namespace {

constexpr uint16_t kVerFlagBase = 1, kVerFlagWeak = 2;
constexpr uint64_t kDfSymbolic = 0x2, kDfBindNow = 0x8, kDfStaticTls = 0x10;
// DF_1_NODELETE, DF_1_INITFIRST and DF_1_NOOPEN mean nothing in an
// executable.
constexpr uint64_t kDf1LibraryOnly = 0x8 | 0x20 | 0x40;

// State handed through the hash table walks. The results of the walks themselves are not looked
// at, so a callback that fails must set failed before it returns false; the caller tests that flag
// after each walk.
struct Walk {
  xol *output;
  xol_link_info *info;
  elf_link_hash_table *table;
  bool failed = false;
  uint32_t next_version = 0;  // version needs: the next output reference number
  bool links_libraries = false;  // a shared library joins the link
};

// Whether a shared library was loaded into the link.
bool links_libraries(const elf_link_hash_table *t) {
  // Entries without a file are passed over; one loaded file with the dynamic flag settles the
  // answer. The result is taken once, before the symbol walks, and kept in Walk so that the list
  // is not searched again for each symbol.
  for (const elf_loaded_entry *l = t->loaded; l != nullptr; l = l->next)
    if (l->file != nullptr && (l->file->flags & FILEF_DYNAMIC) != 0) return true;
  return false;
}

// A missing linker section or a broken invariant: reported as an
// internal inconsistency, and the step fails.
bool inconsistent(int line) {
  xol_assert(__FILE__, line);
  xol_set_error(xol_error_invalid_operation);
  return false;
}

// Tolerates a null file and a file with no target, since linker-made and absolute sections may
// have no owner. Both count as not ELF.
bool from_elf(const xol *abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == xol_flavour_elf;
}

// The version node list without an anonymous first node.
xol_version_tree *named_versions(xol_link_info *info) {
  // Vernum 0 marks the anonymous node. The definition count, the indices and the writing loops all
  // pass over such nodes, so the numbering of named versions starts at 1.
  xol_version_tree *t = info->version_info;
  if (t != nullptr && t->vernum == 0) t = t->next;
  return t;
}

bool record_dynamic(Walk *w, elf_link_hash_entry *h) {
  if (xol_elf_link_record_dynamic_symbol(w->info, h)) return true;
  w->failed = true;
  return false;
}

// NAME with its version part removed, in a heap copy the caller frees.
char *bare_name(const char *name, const char *at) {
  // AT points into NAME at its first '@'. For "foo@@V1" the length is 3 and the copy is "foo", the
  // form that the patterns of a version script are matched against.
  size_t n = static_cast<size_t>(at - name);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  return copy;
}

// Brings the regular and dynamic flags of one symbol up to date before anything is decided from
// them. The version walk and the later settling walk both call it on the same entry, so each
// change here has to be harmless when repeated. A false return stops the walk.
bool elf_settle_symbol_flags(elf_link_hash_entry *h, void *data) {
  auto *w = static_cast<Walk *>(data);
  xol_link_info *info = w->info;
  if (h->non_elf) {
    // The flags belong to the entry an alias stands for.
    while (h->root.type == xol_link_hash_type_indirect) h = elf_entry(h->root.link);
    // A symbol first seen outside ELF input carries no reliable flags, so they are rebuilt:
    // undefined, or defined in an ELF file, means that a regular file refers to it; otherwise the
    // non-ELF input or the linker itself defines it.
    if (!is_defined(h) || from_elf(h->root.section->owner)) {
      h->ref_regular = 1;
      h->ref_regular_nonweak = 1;
    } else {
      h->def_regular = 1;
    }
    // Once a shared library is known to define or use the name, it needs a dynamic symbol, which
    // the non-ELF input had no occasion to request.
    if (h->dynindx == -1 && (h->ref_dynamic || h->def_dynamic) && !record_dynamic(w, h))
      return false;
  } else if (is_defined(h)) {
    xol_section *sec = h->root.section;
    xol *owner = sec->owner;
    if (h->root.real_ref && (sec->flags & SECF_LINKER_CREATED) == 0 && owner != nullptr &&
        (owner->flags & FILEF_PLUGIN) != 0) {
      // Only the plug-in's placeholder defines it: a real input must.
      h->root.type = xol_link_hash_type_undefined;
      // The type change turns the definition into an undefined reference, so the field for the
      // referring file has to be filled at the same time; the plug-in's file is recorded there.
      h->root.ref_file = owner;
    } else if (!h->def_regular &&
               ((owner != nullptr && !from_elf(owner)) ||
                (owner == nullptr && xol_is_abs_section(sec) && !h->def_dynamic))) {
      // Catches definitions that non_elf does not reveal: the name was met in an ELF file first
      // but is defined by a non-ELF one, or it is an absolute value without an owner that no
      // library defines.
      h->def_regular = 1;
    }
  }

  // The back end's hook runs after the flags are rebuilt and before the visibility decisions
  // below, so what it changes is taken into account by them.
  const elf_backend_record *be = xol_elf::backend(w->output);
  if (be->fixup_symbol != nullptr && !be->fixup_symbol(info, h)) {
    w->failed = true;
    return false;
  }

  // A common the linker allocated.
  if (h->root.type == xol_link_hash_type_defined && h->ref_regular && !h->def_regular &&
      !h->def_dynamic &&
      (h->root.section->owner == nullptr || (h->root.section->owner->flags & FILEF_DYNAMIC) == 0))
    h->def_regular = 1;

  // Visibility values are the ELF ones: 0 default, 1 internal, 2 hidden, 3 protected. A locally
  // defined function in a shared object that cannot be overridden needs no PLT entry for
  // interposition; internal and hidden ones are also forced local, while a protected one stays
  // exported.
  unsigned vis = visibility(h->other);
  if (h->needs_plt && info->shared && (binds_symbolically(h, info) || vis != 0) && h->def_regular)
    hide(info, h, vis == 1 || vis == 2);
  // A position-independent program that loads no library has nothing
  // that could define an undefined weak symbol at run time: it stays zero
  // and needs no dynamic symbol or relocation, as if it were hidden.
  if (h->root.type == xol_link_hash_type_undefweak && vis == 0 && info->pie && !info->shared &&
      !w->links_libraries) {
    // The two low bits of other hold the visibility, and the remaining bits are kept: 0x00 becomes
    // 0x02, and 0x60 becomes 0x62. Setting vis too makes the next test hide the symbol in the same
    // pass.
    h->other = static_cast<uint8_t>((h->other & ~3u) | 2u);
    vis = 2;
  }
  if (h->root.type == xol_link_hash_type_undefweak && vis != 0) hide(info, h, true);

  if (elf_link_hash_entry *sa = h->u.strong_alias) {
    // When a regular file defines the strong name, the library's pair no longer shares one address
    // in the output, so the link between the names is cut. Otherwise the references gathered on
    // the weak name are copied to the strong one, which is the one to be placed.
    if (sa->def_regular) {
      h->u.strong_alias = nullptr;
    } else {
      elf_link_hash_entry *r = h;
      while (r->root.type == xol_link_hash_type_indirect) r = elf_entry(r->root.link);
      if (!is_defined(r) || !sa->def_dynamic || !is_defined(sa)) {
        // Not the pair of library definitions an alias joins: reported,
        // and the alias is dropped rather than followed.
        xol_assert(__FILE__, __LINE__);
        h->u.strong_alias = nullptr;
        return true;
      }
      copy_indirect(info, sa, h);
    }
  }
  return true;
}

// Gives the back end its say on a symbol that needs a PLT entry or that regular code takes from a
// shared library. Flags are settled first, because the tests that follow rest on them. Indirect
// entries are skipped, as the entry they point to is visited on its own.
bool elf_settle_dynamic_symbol(xol_link_hash_entry *e, void *data) {
  auto *w = static_cast<Walk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->root.type == xol_link_hash_type_indirect) return true;
  if (!elf_settle_symbol_flags(h, w)) return false;
  elf_link_hash_entry *sa = h->u.strong_alias;
  if (!h->needs_plt && h->type != xol_elf::ELF_STT_GNU_IFUNC &&
      (h->def_regular || !h->def_dynamic ||
       (!h->ref_regular && (sa == nullptr || sa->dynindx == -1)))) {
    // Nothing has to be made for this symbol: it is defined here, or no library defines it, or no
    // regular file needs it. The initial offset replaces whatever the union held, so that a
    // leftover reference count is not later read as a PLT offset.
    h->plt.offset = static_cast<uint64_t>(w->table->init_plt_offset);
    return true;
  }
  if (h->dynamic_adjusted) return true;
  // Set before the recursion below, so that the strong alias, which the table walk also reaches by
  // itself, is handed to the back end once, and so that a chain of aliases cannot loop.
  h->dynamic_adjusted = 1;
  if (sa != nullptr) {
    // The strong definition goes first, so that when the back end handles the weak name, the place
    // of the real one, such as its copy relocation, is already decided. Marking it as referenced
    // keeps it from leaving at the early test above when regular code uses the weak name alone.
    sa->ref_regular = 1;
    if (!elf_settle_dynamic_symbol(&sa->root, w)) return false;
  }
  if (h->size == 0 && h->type == xol_elf::ELF_STT_NOTYPE && !h->needs_plt)
    report("warning: type and size of dynamic symbol `%s' are not defined", h->root.root.string);
  const elf_backend_record *be = xol_elf::backend(w->output);
  if (be->adjust_dynamic_symbol != nullptr && !be->adjust_dynamic_symbol(w->info, h)) {
    w->failed = true;
    return false;
  }
  return true;
}

// A version named in the symbol: the node of that name, or one made for
// it in an executable.
bool version_from_name(Walk *w, elf_link_hash_entry *h, const char *at) {
  // The part after the first '@' picks the version. "foo@V1" gives V1 and a hidden symbol,
  // "foo@@V1" gives V1 as the default version. An empty version, as in "foo@", sets no node and at
  // most the hidden flag.
  xol_link_info *info = w->info;
  const char *name = h->root.root.string;
  bool hidden = true;
  const char *v = at + 1;
  if (*v == '@') {
    hidden = false;
    ++v;
  }
  if (*v == '\0') {
    if (hidden) h->hidden = 1;
    return true;
  }
  xol_version_tree *t = info->version_info;
  while (t != nullptr && (t->name == nullptr || std::strcmp(t->name, v) != 0)) t = t->next;
  if (t != nullptr) {
    h->verinfo.script_version = t;
    // A node in use is not written as weak in ".gnu.version_d", even when its pattern lists are
    // empty.
    t->used = true;
    char *bare = bare_name(name, at);
    if (bare == nullptr) {
      w->failed = true;
      return false;
    }
    // Global patterns are tried before local ones, so a name matched by both stays visible. A
    // match among the locals hides the symbol when it already has a dynamic index, unless the
    // client exports everything.
    xol_version_expr *d = nullptr;
    if (t->match != nullptr && t->globals.list != nullptr) d = t->match(&t->globals, nullptr, bare);
    if (d == nullptr && t->match != nullptr && t->locals.list != nullptr) {
      d = t->match(&t->locals, nullptr, bare);
      if (d != nullptr && h->dynindx != -1 && !info->export_dynamic) hide(info, h, true);
    }
    std::free(bare);
  } else if (info->executable) {
    // An executable may define versions without a script, but a symbol that is not dynamic has no
    // version to record, so no node is made for it.
    if (h->dynindx == -1) return true;
    auto *node = static_cast<xol_version_tree *>(xol_zalloc(w->output, sizeof(xol_version_tree)));
    if (node == nullptr) {
      w->failed = true;
      return false;
    }
    node->name = v;
    node->name_indx = static_cast<unsigned>(-1);
    node->used = true;
    // Numbers the new node after those in the list. An empty list gives 1, and two named nodes
    // give 3. With an anonymous first node the count starts at 0, so that this node takes no
    // number: anonymous plus one named node gives 2. The loop also leaves link at the end of the
    // list, where the node is added.
    unsigned vernum = 1;
    xol_version_tree **link = &info->version_info;
    if (*link != nullptr && (*link)->name != nullptr && (*link)->name[0] == '\0') vernum = 0;
    for (; *link != nullptr; link = &(*link)->next) ++vernum;
    node->vernum = vernum;
    *link = node;
    h->verinfo.script_version = node;
  } else {
    // A shared library's versions must come from its script, so an unknown one is an error here
    // instead of being created.
    report("%B: version node not found for symbol %s", w->output, name);
    xol_set_error(xol_error_bad_value);
    w->failed = true;
    return false;
  }
  if (hidden) h->hidden = 1;
  return true;
}

// Picks a version for symbols that regular input defines. A version spelled in the name wins over
// the script, and a node that is already set is kept. Without an '@', the script's patterns
// decide, and they may also ask for the symbol to be hidden.
bool elf_pick_symbol_version(xol_link_hash_entry *e, void *data) {
  auto *w = static_cast<Walk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (!elf_settle_symbol_flags(h, w)) {
    w->failed = true;
    return false;
  }
  if (!h->def_regular) return true;
  const char *name = h->root.root.string;
  const char *at = std::strchr(name, '@');
  if (at != nullptr && h->verinfo.script_version == nullptr) return version_from_name(w, h, at);
  if (h->verinfo.script_version == nullptr && w->info->version_info != nullptr) {
    bool hide_it = false;
    h->verinfo.script_version = xol_find_version_for_sym(w->info->version_info, name, &hide_it);
    if (h->verinfo.script_version != nullptr && hide_it) hide(w->info, h, true);
  }
  return true;
}

// Gives a dynamic index to symbols that regular files define or refer to, when the whole link
// exports its symbols or the single symbol is marked dynamic. Names the version script makes local
// are left out, so they do not enter the table only to be hidden later.
bool elf_export_dynamic_symbol(xol_link_hash_entry *e, void *data) {
  auto *w = static_cast<Walk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (h->root.type == xol_link_hash_type_indirect) return true;
  if ((w->info->export_dynamic || h->dynamic) && h->dynindx == -1 &&
      (h->def_regular || h->ref_regular) &&
      !xol_hide_sym_by_version(w->info->version_info, h->root.root.string))
    return record_dynamic(w, h);
  return true;
}

// Records the library version that one dynamic symbol binds to, provided a library alone defines
// the symbol. The records form a list per library under the output's verref, and a version that is
// already listed there is not added twice.
bool elf_collect_version_needs(xol_link_hash_entry *e, void *data) {
  auto *w = static_cast<Walk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  if (!h->def_dynamic || h->def_regular || h->dynindx == -1) return true;
  elf_internal_verdef *def = h->verinfo.lib_version;
  // A library's version index may name a slot its table left empty: the
  // symbol is then taken as unversioned.
  if (def == nullptr || def->vd_owner == nullptr || def->vd_nodename == nullptr ||
      !xol_elf::is_elf(def->vd_owner))
    return true;
  elf_file_data *td = xol_elf::tdata(w->output);
  // Libraries are told apart by their file, and versions by the address of the name string, not by
  // its text. That works because symbols of one version share the same definition record of their
  // library.
  elf_internal_verneed *need = td->verref;
  while (need != nullptr && need->vn_owner != def->vd_owner) need = need->vn_nextref;
  if (need != nullptr)
    for (elf_internal_vernaux *a = need->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      if (a->vna_nodename == def->vd_nodename) return true;
  if (need == nullptr) {
    need = static_cast<elf_internal_verneed *>(xol_zalloc(w->output, sizeof *need));
    if (need == nullptr) {
      w->failed = true;
      return false;
    }
    // New libraries and versions are put at the front of their lists, so the section shows them in
    // the reverse of the order in which the walk met them.
    need->vn_owner = def->vd_owner;
    need->vn_nextref = td->verref;
    td->verref = need;
  }
  auto *a =
      static_cast<elf_internal_vernaux *>(xol_zalloc(w->output, sizeof(elf_internal_vernaux)));
  if (a == nullptr) {
    w->failed = true;
    return false;
  }
  a->vna_nodename = def->vd_nodename;
  a->vna_flags = def->vd_flags;
  a->vna_nextptr = need->vn_auxptr;
  need->vn_auxptr = a;
  // The two numbers differ by one: vd_exp keeps the counter before the step and vna_other the
  // counter after it. With the counter at 1, the first version needed gets vd_exp 1 and vna_other
  // 2. Code that reads vd_exp has to allow for this.
  def->vd_exp = w->next_version++;
  a->vna_other = static_cast<uint16_t>(w->next_version);
  return true;
}

// The entry's value is the string's index in ".dynstr", not an offset. INDEX, when given, lets the
// caller name the same string again, as the base version does with the soname.
bool add_string_entry(xol_link_info *info, elf_link_hash_table *t, int64_t tag, const char *s,
                      size_t *index = nullptr) {
  size_t i = _xol_elf_strtab_add(t->dynstr, s, true);
  if (i == static_cast<size_t>(-1)) return false;
  if (index != nullptr) *index = i;
  return _xol_elf_add_dynamic_entry(info, static_cast<uint64_t>(tag), i);
}

// Step 5: PT_GNU_STACK's flags from the inputs' ".note.GNU-stack".
void settle_stack_flags(xol *output, xol_link_info *info) {
  elf_output_data *od = xol_elf::tdata(output)->output;
  if (od == nullptr) return;
  // An explicit request by the client wins over the inputs, and the executable request is tested
  // before its opposite.
  if (info->exec_stack) {
    od->stack_flags = ELF_PF_R | ELF_PF_W | ELF_PF_X;
    return;
  }
  if (info->no_exec_stack) {
    od->stack_flags = ELF_PF_R | ELF_PF_W;
    return;
  }
  const elf_backend_record *be = xol_elf::backend(output);
  xol_section *note = nullptr;
  uint32_t exec = 0;
  constexpr uint32_t kSkip = FILEF_EXECUTABLE | FILEF_DYNAMIC | FILEF_PLUGIN | FILEF_LINKER_MADE;
  // One regular input is enough to make the stack executable: either its note section is marked as
  // code, or it has no note and the back end's default is an executable stack. With one plain note
  // and one file without a note, the flags become read, write and execute under such a default,
  // and read and write otherwise.
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if ((in->flags & kSkip) != 0) continue;
    xol_section *s = xol_get_section_by_name(in, ".note.GNU-stack");
    if (s != nullptr) {
      note = s;
      if ((s->flags & SECF_CODE) != 0) exec = ELF_PF_X;
    } else if (be->default_execstack) {
      exec = ELF_PF_X;
    }
  }
  // With neither a note nor a stack size the flags stay as they were. In a relocatable link the
  // demand for an executable stack has to survive into the next link, so the output's note section
  // is marked as code.
  if (note != nullptr || info->stack_size > 0) od->stack_flags = ELF_PF_R | ELF_PF_W | exec;
  if (note != nullptr && exec != 0 && info->relocatable && note->output_section != nullptr &&
      !xol_is_abs_section(note->output_section))
    note->output_section->flags |= SECF_CODE;
}

// Step 7.4: a literal global pattern of the script that names an existing
// versioned definition stands for it.
bool mark_symver_patterns(xol *output, xol_link_info *info) {
  char lead = static_cast<char>(output->target->symbol_leading_char);
  for (xol_version_tree *t = info->version_info; t != nullptr; t = t->next) {
    if (t->name == nullptr) continue;
    for (xol_version_expr *d = t->globals.list; d != nullptr; d = d->next) {
      if (!d->literal || d->symver || d->pattern == nullptr) continue;
      size_t plen = std::strlen(d->pattern), vlen = std::strlen(t->name);
      // The four spare bytes hold a leading character, the two of "@@" and the terminating zero.
      // For pattern "foo" in version "V1", the names looked up are "foo@V1" and then "foo@@V1".
      auto *buf = static_cast<char *>(std::malloc(plen + vlen + 4));
      if (buf == nullptr) {
        xol_set_error(xol_error_no_memory);
        return false;
      }
      for (const char *sep : {"@", "@@"}) {
        char *p = buf;
        if (lead != '\0') *p++ = lead;
        std::memcpy(p, d->pattern, plen);
        p += plen;
        std::memcpy(p, sep, std::strlen(sep));
        p += std::strlen(sep);
        std::memcpy(p, t->name, vlen + 1);
        elf_link_hash_entry *h =
            elf_entry(xol_link_hash_lookup(info->hash, buf, false, false, false));
        // A definition from a shared library does not satisfy the pattern. The mark set here is
        // what keeps the check for undefined versions from reporting it, so this step has to come
        // first.
        if (h != nullptr && is_defined(h) && !h->def_dynamic) {
          d->symver = 1;
          break;
        }
      }
      std::free(buf);
    }
  }
  return true;
}

// Step 7.6: every literal global pattern nothing defines.
bool check_undefined_versions(xol_link_info *info) {
  // Reports all offending patterns before failing, so that one link shows the whole list. Patterns
  // with wildcards are exempt, since matching nothing is not an error for them.
  if (info->allow_undefined_version) return true;
  bool bad = false;
  for (xol_version_tree *t = info->version_info; t != nullptr; t = t->next)
    for (xol_version_expr *d = t->globals.list; d != nullptr; d = d->next)
      if (d->literal && !d->symver && !d->script && d->pattern != nullptr) {
        report("%s: undefined version: %s", d->pattern, t->name != nullptr ? t->name : "");
        bad = true;
      }
  if (bad) xol_set_error(xol_error_bad_value);
  return !bad;
}

// Goes by input having been placed in the output section, not by its size, because the layout is
// still to come.
bool has_input(xol *output, const char *name) {
  xol_section *s = xol_get_section_by_name(output, name);
  return s != nullptr && s->has_input;
}

// Step 7.9: the array entries, refusing ".preinit_array" in a library.
bool array_entries(xol *output, xol_link_info *info) {
  using namespace xol_elf;
  if (has_input(output, ".preinit_array")) {
    if (!info->executable) {
      // One message is given per offending ELF input, then the step fails. The output section
      // cannot tell which files contributed, so the inputs are searched by section type.
      for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
        if (!xol_elf::is_elf(in)) continue;
        for (xol_section *s = in->sections; s != nullptr; s = s->next) {
          elf_section_data *d = xol_elf::sdata(s);
          if (d != nullptr && d->this_hdr.sh_type == ELF_SHT_PREINIT_ARRAY) {
            report("%B: .preinit_array section is not allowed in DSO", in);
            break;
          }
        }
      }
      xol_set_error(xol_error_nonrepresentable_section);
      return false;
    }
    if (!_xol_elf_add_dynamic_entry(info, ELF_DT_PREINIT_ARRAY, 0) ||
        !_xol_elf_add_dynamic_entry(info, ELF_DT_PREINIT_ARRAYSZ, 0))
      return false;
  }
  if (has_input(output, ".init_array") &&
      (!_xol_elf_add_dynamic_entry(info, ELF_DT_INIT_ARRAY, 0) ||
       !_xol_elf_add_dynamic_entry(info, ELF_DT_INIT_ARRAYSZ, 0)))
    return false;
  if (has_input(output, ".fini_array") &&
      (!_xol_elf_add_dynamic_entry(info, ELF_DT_FINI_ARRAY, 0) ||
       !_xol_elf_add_dynamic_entry(info, ELF_DT_FINI_ARRAYSZ, 0)))
    return false;
  return true;
}

// The client always has names for the start and end functions. The dynamic entry is wanted when a
// regular file defines or refers to the symbol; the lookup is made without creating an entry, so
// asking leaves no trace.
bool names_used_function(xol_link_info *info, const char *name) {
  if (name == nullptr) return false;
  auto *h = elf_entry(xol_link_hash_lookup(info->hash, name, false, false, false));
  return h != nullptr && (h->ref_regular || h->def_regular);
}

struct Names {
  const char *soname, *rpath, *filter, *audit, *depaudit;
  const char *const *aux_filters;
};

// Step 7: the entries of a link with dynamic sections.
bool dynamic_entries(xol *output, xol_link_info *info, Walk &w, const Names &n,
                     size_t *soname_index) {
  using namespace xol_elf;
  elf_link_hash_table *t = w.table;
  if (n.soname != nullptr && !add_string_entry(info, t, ELF_DT_SONAME, n.soname, soname_index))
    return false;
  if (info->symbolic) {
    if (!_xol_elf_add_dynamic_entry(info, ELF_DT_SYMBOLIC, 0)) return false;
    info->dt_flags |= kDfSymbolic;
  }
  if (n.rpath != nullptr &&
      !add_string_entry(info, t, info->new_dtags ? ELF_DT_RUNPATH : ELF_DT_RPATH, n.rpath))
    return false;
  if (n.filter != nullptr && !add_string_entry(info, t, ELF_DT_FILTER, n.filter)) return false;
  if (n.aux_filters != nullptr)
    for (const char *const *p = n.aux_filters; *p != nullptr; ++p)
      if (!add_string_entry(info, t, ELF_DT_AUXILIARY, *p)) return false;
  if (n.audit != nullptr && !add_string_entry(info, t, ELF_DT_AUDIT, n.audit)) return false;
  if (n.depaudit != nullptr && !add_string_entry(info, t, ELF_DT_DEPAUDIT, n.depaudit))
    return false;

  // The walks depend on their order. Exporting first gives symbols their dynamic index, which the
  // version walk tests before it hides a local match. Versions come before settling, so that a
  // symbol the script hides is already local when the back end decides on its PLT entry or copy
  // relocation.
  if (info->export_dynamic || (info->executable && info->dynamic_list_in_use)) {
    xol_link_hash_traverse(&t->root, elf_export_dynamic_symbol, &w);
    if (w.failed) return false;
  }
  if (!mark_symver_patterns(output, info)) return false;
  xol_link_hash_traverse(&t->root, elf_pick_symbol_version, &w);
  if (w.failed) return false;
  if (!check_undefined_versions(info)) return false;
  xol_link_hash_traverse(&t->root, elf_settle_dynamic_symbol, &w);
  if (w.failed) return false;

  if (names_used_function(info, info->init_function) &&
      !_xol_elf_add_dynamic_entry(info, ELF_DT_INIT, 0))
    return false;
  if (names_used_function(info, info->fini_function) &&
      !_xol_elf_add_dynamic_entry(info, ELF_DT_FINI, 0))
    return false;
  if (!array_entries(output, info)) return false;

  xol_section *dynstr = xol_get_linker_section(t->dynobj, ".dynstr");
  // An absolute output section means that ".dynstr" was discarded, and entries describing the
  // hash, string and symbol tables would then point at nothing.
  if (dynstr != nullptr && !xol_is_abs_section(dynstr->output_section)) {
    const elf_size_info *si = xol_elf::backend(output)->size_info;
    if ((info->emit_hash && !_xol_elf_add_dynamic_entry(info, ELF_DT_HASH, 0)) ||
        (info->emit_qor_hash && !_xol_elf_add_dynamic_entry(info, ELF_DT_GNU_HASH, 0)) ||
        !_xol_elf_add_dynamic_entry(info, ELF_DT_STRTAB, 0) ||
        !_xol_elf_add_dynamic_entry(info, ELF_DT_SYMTAB, 0) ||
        !_xol_elf_add_dynamic_entry(info, ELF_DT_STRSZ, _xol_elf_strtab_size(t->dynstr)) ||
        !_xol_elf_add_dynamic_entry(info, ELF_DT_SYMENT, si->sizeof_sym))
      return false;
  }
  return true;
}

// A global absolute symbol NAME made in DYNOBJ for a version definition.
elf_link_hash_entry *define_version_symbol(xol *dynobj, xol_link_info *info, const char *name,
                                           xol_version_tree *node) {
  // The symbol is entered as if a regular object had defined it: clearing non_elf and setting
  // def_regular spares it the rebuilding of flags meant for foreign input. A null NODE is used for
  // the default version, which has no node of its own.
  xol_link_hash_entry *bh = nullptr;
  if (!_xol_generic_link_add_one_symbol(info, dynobj, name, SYMF_GLOBAL, xol_abs_section_ptr, 0,
                                        nullptr, false, xol_elf::backend(dynobj)->collect, &bh))
    return nullptr;
  elf_link_hash_entry *h = elf_entry(bh);
  h->non_elf = 0;
  h->def_regular = 1;
  h->type = xol_elf::ELF_STT_OBJECT;
  h->verinfo.script_version = node;
  if (!xol_elf_link_record_dynamic_symbol(info, h)) return nullptr;
  return h;
}

// The dynstr index naming H, one more reference taken.
size_t name_index(elf_link_hash_table *t, elf_link_hash_entry *h, const char *name) {
  // A symbol without a dynamic index has no string of its own in the table, so the name is added;
  // otherwise its string is shared. Either way the table holds one reference for the version
  // record.
  if (h->dynindx == -1) return _xol_elf_strtab_add(t->dynstr, name, false);
  _xol_elf_strtab_addref(t->dynstr, h->dynstr_index);
  return h->dynstr_index;
}

// Writes records one after another and moves p by their size in the file. Nothing here compares p
// with the end of the section, so the calls must match the size computed beforehand, and their
// order must match the vd_aux and vd_next offsets passed in.
struct VerdefWriter {
  xol *output;
  unsigned char *p;
  void def(uint16_t flags, uint16_t ndx, uint16_t cnt, const char *name, uint64_t aux,
           uint64_t next) {
    elf_internal_verdef d{};
    d.vd_version = 1;
    d.vd_flags = flags;
    d.vd_ndx = ndx;
    d.vd_cnt = cnt;
    d.vd_hash = xol_elf_hash(name);
    d.vd_aux = aux;
    d.vd_next = next;
    _xol_elf_swap_verdef_out(output, &d, p);
    p += ELF_SIZEOF_VERDEF;
  }
  void aux(uint64_t name, uint64_t next) {
    elf_internal_verdaux a{};
    a.vda_name = name;
    a.vda_next = next;
    _xol_elf_swap_verdaux_out(output, &a, p);
    p += ELF_SIZEOF_VERDAUX;
  }
};

// Used for both sizing and writing, so that the space reserved and vd_cnt agree with the records
// written.
unsigned dep_count(const xol_version_tree *t) {
  unsigned n = 0;
  for (const xol_version_deps *d = t->deps; d != nullptr; d = d->next) ++n;
  return n;
}

// Step 9: ".gnu.version_d".
bool size_version_definitions(xol *output, xol_link_info *info, elf_link_hash_table *t,
                              const char *soname, size_t soname_index) {
  xol_section *s = xol_get_linker_section(t->dynobj, ".gnu.version_d");
  if (s == nullptr) return inconsistent(__LINE__);
  xol_version_tree *nodes = named_versions(info);
  bool cdv = info->create_default_version;
  if (nodes == nullptr && !cdv) {
    s->flags |= SECF_EXCLUDE;
    return true;
  }
  // The base definition takes 20 + 8 bytes. The default version adds 20 and shares the base's name
  // record. A node with one dependency adds 20 + 2 * 8 = 36, so a script with that node alone
  // gives 64 bytes and two definitions.
  uint64_t size = ELF_SIZEOF_VERDEF + ELF_SIZEOF_VERDAUX + (cdv ? ELF_SIZEOF_VERDEF : 0);
  unsigned cdefs = 1 + (cdv ? 1 : 0);
  for (xol_version_tree *n = nodes; n != nullptr; n = n->next) {
    if (n->vernum == 0) continue;
    size += ELF_SIZEOF_VERDEF + ELF_SIZEOF_VERDAUX * (1 + uint64_t{dep_count(n)});
    ++cdefs;
  }
  s->size = size;
  s->contents = static_cast<unsigned char *>(xol_zalloc(output, size));
  if (s->contents == nullptr) return false;

  const char *name;
  size_t indx;
  if (soname != nullptr) {
    name = soname;
    indx = soname_index;
    // The soname's string is already used by its dynamic entry; the base version takes a second
    // reference to it.
    _xol_elf_strtab_addref(t->dynstr, indx);
  } else {
    name = lbasename(output->filename != nullptr ? output->filename : "");
    indx = _xol_elf_strtab_add(t->dynstr, name, false);
    if (indx == static_cast<size_t>(-1)) return false;
  }
  bool more = false;
  for (xol_version_tree *n = nodes; n != nullptr && !more; n = n->next) more = n->vernum != 0;

  VerdefWriter wr{output, s->contents};
  // Offsets count from the start of the record. With a default version, two definitions stand
  // before the one name record at byte 40: the base reaches it by 2 * 20 and the second, at byte
  // 20, by 20. Without one, the name follows at 20 and the next definition at 28.
  wr.def(kVerFlagBase, 1, 1, name, cdv ? 2 * ELF_SIZEOF_VERDEF : ELF_SIZEOF_VERDEF,
         cdv ? ELF_SIZEOF_VERDEF : ELF_SIZEOF_VERDEF + ELF_SIZEOF_VERDAUX);
  if (cdv) {
    if (define_version_symbol(t->dynobj, info, name, nullptr) == nullptr) return false;
    wr.def(0, 2, 1, name, ELF_SIZEOF_VERDEF, more ? ELF_SIZEOF_VERDEF + ELF_SIZEOF_VERDAUX : 0);
  }
  wr.aux(indx, 0);

  // Each node's name first, so that a dependency on any node finds it.
  for (xol_version_tree *n = nodes; n != nullptr; n = n->next) {
    if (n->vernum == 0) continue;
    elf_link_hash_entry *h = define_version_symbol(t->dynobj, info, n->name, n);
    if (h == nullptr) return false;
    size_t i = name_index(t, h, n->name);
    if (i == static_cast<size_t>(-1)) return false;
    n->name_indx = static_cast<unsigned>(i);
  }
  for (xol_version_tree *n = nodes; n != nullptr; n = n->next) {
    if (n->vernum == 0) continue;
    unsigned cnt = dep_count(n) + 1;
    // A version with no patterns and no symbol bound to it is written as weak.
    bool weak = n->globals.list == nullptr && n->locals.list == nullptr && !n->used;
    bool follows = false;
    for (xol_version_tree *m = n->next; m != nullptr && !follows; m = m->next)
      follows = m->vernum != 0;
    // Index 1 is the base, and the default version takes 2 when there is one, so node 1 becomes
    // index 2 or 3. A node with one dependency has a count of 2 and its successor 36 bytes further
    // on; the last one has a next offset of 0.
    wr.def(weak ? kVerFlagWeak : 0, static_cast<uint16_t>(n->vernum + 1 + (cdv ? 1 : 0)),
           static_cast<uint16_t>(cnt), n->name, ELF_SIZEOF_VERDEF,
           follows ? ELF_SIZEOF_VERDEF + ELF_SIZEOF_VERDAUX * uint64_t{cnt} : 0);
    wr.aux(n->name_indx, n->deps != nullptr ? ELF_SIZEOF_VERDAUX : 0);
    for (xol_version_deps *d = n->deps; d != nullptr; d = d->next) {
      xol_version_tree *need = d->version_needed;
      uint64_t dep_name = 0;
      // A dependency that is missing or anonymous is written with name 0, which keeps the number
      // of records equal to the count given in the definition.
      if (need != nullptr && need->vernum != 0) {
        dep_name = need->name_indx;
        _xol_elf_strtab_addref(t->dynstr, need->name_indx);
      }
      wr.aux(dep_name, d->next != nullptr ? ELF_SIZEOF_VERDAUX : 0);
    }
  }
  if (!_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_VERDEF, 0) ||
      !_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_VERDEFNUM, cdefs))
    return false;
  xol_elf::tdata(output)->verdef_count = cdefs;
  return true;
}

// Step 10: DT_FLAGS, DT_BIND_NOW, DT_FLAGS_1.
bool flag_entries(xol_link_info *info) {
  using namespace xol_elf;
  // With the new tags all bits go into DT_FLAGS. Without them, DT_FLAGS is still used when static
  // TLS is among the bits, as no older tag expresses it, and binding at start alone becomes
  // DT_BIND_NOW: 0x18 gives DT_FLAGS, 0x8 gives DT_BIND_NOW.
  if (info->new_dtags) {
    if (info->dt_flags != 0 && !_xol_elf_add_dynamic_entry(info, ELF_DT_FLAGS, info->dt_flags))
      return false;
  } else if ((info->dt_flags & kDfStaticTls) != 0) {
    if (!_xol_elf_add_dynamic_entry(info, ELF_DT_FLAGS, info->dt_flags)) return false;
  } else if ((info->dt_flags & kDfBindNow) != 0) {
    if (!_xol_elf_add_dynamic_entry(info, ELF_DT_BIND_NOW, 0)) return false;
  }
  if (info->dt_flags_1 != 0) {
    if (info->executable) info->dt_flags_1 &= ~kDf1LibraryOnly;
    if (!_xol_elf_add_dynamic_entry(info, ELF_DT_FLAGS_1, info->dt_flags_1)) return false;
  }
  return true;
}

// Step 11: ".gnu.version_r".
bool size_version_references(xol *output, xol_link_info *info, Walk &w) {
  elf_link_hash_table *t = w.table;
  xol_section *s = xol_get_linker_section(t->dynobj, ".gnu.version_r");
  if (s == nullptr) return inconsistent(__LINE__);
  elf_file_data *td = xol_elf::tdata(output);
  // Needed versions are numbered after those defined here, as both share one index space in
  // ".gnu.version". Two definitions use 1 and 2, so the first needed version gets 3; with no
  // definitions it gets 2, since 1 stands for unversioned global symbols. The definitions must
  // therefore be sized first.
  w.next_version = td->verdef_count != 0 ? td->verdef_count : 1;
  xol_link_hash_traverse(&t->root, elf_collect_version_needs, &w);
  if (w.failed) return false;
  if (td->verref == nullptr) {
    s->flags |= SECF_EXCLUDE;
    return true;
  }
  uint64_t size = 0;
  unsigned crefs = 0;
  for (elf_internal_verneed *n = td->verref; n != nullptr; n = n->vn_nextref) {
    ++crefs;
    size += ELF_SIZEOF_VERNEED;
    for (elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      size += ELF_SIZEOF_VERNAUX;
  }
  s->size = size;
  s->contents = static_cast<unsigned char *>(xol_zalloc(output, size));
  if (s->contents == nullptr) return false;
  unsigned char *p = s->contents;
  for (elf_internal_verneed *n = td->verref; n != nullptr; n = n->vn_nextref) {
    unsigned cnt = 0;
    for (elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) ++cnt;
    n->vn_version = 1;
    n->vn_cnt = static_cast<uint16_t>(cnt);
    // The name recorded for the library is preferred, because it is what the dynamic loader will
    // look for; the last part of the file's path serves when there is none.
    const char *file = xol_elf::tdata(n->vn_owner)->dt_name;
    if (file == nullptr)
      file = lbasename(n->vn_owner->filename != nullptr ? n->vn_owner->filename : "");
    size_t fi = _xol_elf_strtab_add(t->dynstr, file, false);
    if (fi == static_cast<size_t>(-1)) return false;
    n->vn_file = fi;
    n->vn_aux = ELF_SIZEOF_VERNEED;
    // The distance covers this record and its versions: 16 * (2 + 1) = 48 for a library with two
    // of them. Zero ends the list.
    n->vn_next = n->vn_nextref != nullptr ? ELF_SIZEOF_VERNEED * (uint64_t{cnt} + 1) : 0;
    _xol_elf_swap_verneed_out(output, n, p);
    p += ELF_SIZEOF_VERNEED;
    for (elf_internal_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
      a->vna_hash = xol_elf_hash(a->vna_nodename);
      size_t ni = _xol_elf_strtab_add(t->dynstr, a->vna_nodename, false);
      if (ni == static_cast<size_t>(-1)) return false;
      a->vna_name = ni;
      a->vna_next = a->vna_nextptr != nullptr ? ELF_SIZEOF_VERNAUX : 0;
      _xol_elf_swap_vernaux_out(output, a, p);
      p += ELF_SIZEOF_VERNAUX;
    }
  }
  if (!_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_VERNEED, 0) ||
      !_xol_elf_add_dynamic_entry(info, xol_elf::ELF_DT_VERNEEDNUM, crefs))
    return false;
  td->verref_count = crefs;
  return true;
}

// The frame editor keeps ".eh_frame_hdr" when the output has frames to
// index and the client asked for the table; otherwise it leaves the link.
bool frame_header_check(xol *, xol_link_info *info) {
  return _xol_elf_maybe_strip_eh_frame_hdr(info);
}

}  // namespace

extern "C" {

// Non-ELF inputs are passed over, and the first input whose groups cannot be adjusted ends the
// step. It is run for relocatable links, where section groups survive into the output.
bool _xol_elf_size_group_sections(xol_link_info *info) {
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input)
    if (from_elf(in) && !_xol_elf_fixup_group_sections(in, xol_abs_section_ptr)) return false;
  return true;
}

bool xol_elf_size_dynamic_sections(xol *output, const char *soname, const char *rpath,
                                   const char *filter_shlib, const char *audit,
                                   const char *depaudit, const char *const *auxiliary_filters,
                                   xol_link_info *info, xol_section **sinterp) {
  if (sinterp != nullptr) *sinterp = nullptr;
  elf_link_hash_table *t = elf_table(info);
  // A link whose hash table is not an ELF one has nothing to size here, which counts as success.
  if (t == nullptr) return true;
  if (!xol_elf::is_elf(output)) {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  // Reference counting ends here and offsets take over, so the starting value for counts is
  // replaced by the one for offsets. A symbol entered later, such as those naming versions, then
  // does not start with a count that would be read as an offset.
  t->init_got_refcount = t->init_got_offset;
  t->init_plt_refcount = t->init_plt_offset;
  if (info->relocatable && !_xol_elf_size_group_sections(info)) return false;
  const elf_backend_record *be = xol_elf::backend(output);
  if (be->always_size_sections != nullptr && !be->always_size_sections(output, info)) return false;
  settle_stack_flags(output, info);

  // Without a file holding the linker's dynamic sections, the frame index is all that remains to
  // be decided.
  if (t->dynobj == nullptr) return frame_header_check(output, info);

  Walk w{output, info, t};
  w.links_libraries = links_libraries(t);
  size_t soname_index = 0;
  if (t->dynamic_sections_created) {
    if (t->dynstr == nullptr) return inconsistent(__LINE__);
    xol_section *interp = xol_get_linker_section(t->dynobj, ".interp");
    if (interp == nullptr && info->executable && !info->shared) return inconsistent(__LINE__);
    if (sinterp != nullptr) *sinterp = interp;
    Names names{soname, rpath, filter_shlib, audit, depaudit, auxiliary_filters};
    if (!dynamic_entries(output, info, w, names, &soname_index)) return false;
  }
  // The back end sizes its own sections after the symbols are settled, since those decisions
  // determine its PLT, GOT and relocation space. It may also set bits in dt_flags, which is why
  // the flag entries are written afterwards.
  if (be->size_dynamic_sections != nullptr && !be->size_dynamic_sections(output, info))
    return false;
  if (!frame_header_check(output, info)) return false;
  if (!t->dynamic_sections_created) return true;

  if (!size_version_definitions(output, info, t, soname, soname_index)) return false;
  if (!flag_entries(info)) return false;
  if (!size_version_references(output, info, w)) return false;

  xol_section *versym = xol_get_linker_section(t->dynobj, ".gnu.version");
  if (versym == nullptr) return inconsistent(__LINE__);
  elf_file_data *td = xol_elf::tdata(output);
  uint64_t sections = 0;
  // Symbol versions are pointless when nothing is defined or needed, so the section is dropped
  // without renumbering. Otherwise the symbols are renumbered first, and the section also goes
  // when that leaves no dynamic symbol.
  if ((td->verdef_count == 0 && td->verref_count == 0) ||
      elf_renumber_dynamic_symbols(output, info, &sections) == 0)
    versym->flags |= SECF_EXCLUDE;
  return true;
}

bool xol_elf_record_link_assignment(xol *, xol_link_info *info, const char *name, bool provide,
                                    bool hidden) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return true;
  // A provided symbol is looked up without being created, so a missing entry means that nobody
  // wants it and the call succeeds. For a plain assignment the entry is created, and null is a
  // failure.
  auto *h = elf_entry(xol_link_hash_lookup(info->hash, name, !provide, true, false));
  if (h == nullptr) return provide;
  switch (h->root.type) {
    case xol_link_hash_type_new:
      mark_dynamic_by_list(info, h, nullptr);
      h->non_elf = 0;
      break;
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak: {
      // An entry is on the undefined list when it has a successor or is the tail. Its type is
      // changed first, so that the repair finds it no longer undefined and unlinks it.
      bool listed = h->root.next != nullptr || info->hash->undefs_tail == &h->root;
      h->root.type = xol_link_hash_type_new;
      if (listed) xol_link_repair_undef_list(info->hash);
      break;
    }
    case xol_link_hash_type_indirect: {
      // A versioned name of a shared library: this name becomes the
      // definition and the versioned one its alias.
      elf_link_hash_entry *real = h;
      while (real->root.type == xol_link_hash_type_indirect) real = elf_entry(real->root.link);
      // The roles are swapped: "foo", which pointed at "foo@@V1", becomes the real entry, and the
      // versioned one points to it. What was gathered on the old target is then copied over, so
      // that its references and dynamic index are not lost.
      h->root.type = xol_link_hash_type_undefined;
      h->root.ref_file = nullptr;
      real->root.type = xol_link_hash_type_indirect;
      real->root.link = &h->root;
      copy_indirect(info, h, real);
      break;
    }
    case xol_link_hash_type_warning:
      // A value for a symbol that carries a warning has no meaning.
      xol_set_error(xol_error_bad_value);
      return false;
    default: break;
  }
  // The script takes the symbol over from a library. A provided one is made undefined, so that the
  // script's value will be used instead of the library's; for a plain assignment the library's
  // version is dropped, as it no longer applies.
  if (h->def_dynamic && !h->def_regular) {
    if (provide)
      h->root.type = xol_link_hash_type_undefined;
    else
      h->verinfo.lib_version = nullptr;
  }
  h->def_regular = 1;
  if (hidden) {
    h->other = static_cast<uint8_t>((h->other & ~3u) | 2u);
    hide(info, h, true);
  }
  unsigned vis = visibility(h->other);
  // Covers a symbol that was hidden or internal by its own visibility and already had a dynamic
  // index; a relocatable link leaves the decision to the final one.
  if (!info->relocatable && h->dynindx != -1 && (vis == 1 || vis == 2)) h->forced_local = 1;
  if ((h->def_dynamic || h->ref_dynamic || info->shared ||
       (info->executable && t->is_relocatable_executable)) &&
      h->dynindx == -1) {
    if (!xol_elf_link_record_dynamic_symbol(info, h)) return false;
    // The strong name behind a weak one has to be dynamic as well, so that both can refer to the
    // same place at run time.
    elf_link_hash_entry *sa = h->u.strong_alias;
    if (sa != nullptr && sa->dynindx == -1 && !xol_elf_link_record_dynamic_symbol(info, sa))
      return false;
  }
  return true;
}

bool xol_elf_stack_segment_size(xol *output, xol_link_info *info, const char *legacy_symbol,
                                xol_vma default_size) {
  elf_link_hash_entry *h = nullptr;
  if (legacy_symbol != nullptr && elf_table(info) != nullptr)
    h = elf_entry(xol_link_hash_lookup(info->hash, legacy_symbol, false, false, false));
  // The old symbol counts when a regular file defines it as data or without a type. Its value is
  // taken if it is absolute and no size was requested: an absolute 0x200000 becomes the stack
  // size. In the other cases a message is given and the size is left alone.
  if (h != nullptr && is_defined(h) && h->def_regular &&
      (h->type == xol_elf::ELF_STT_NOTYPE || h->type == xol_elf::ELF_STT_OBJECT)) {
    h->type = xol_elf::ELF_STT_OBJECT;
    if (info->stack_size != 0)
      report("%B: stack size specified and %s set", output, legacy_symbol);
    else if (!xol_is_abs_section(h->root.section))
      report("%B: %s not absolute", output, legacy_symbol);
    else
      info->stack_size = static_cast<int64_t>(h->root.value);
  }
  // Zero means that nobody chose a size. A negative size is therefore kept, and is shown below as
  // 0 in the symbol's value.
  if (info->stack_size == 0) info->stack_size = static_cast<int64_t>(default_size);
  // Input that refers to the old symbol without defining it receives the chosen size as an
  // absolute symbol. This must follow the choice of the default, or the symbol could be given 0.
  if (h != nullptr && is_undefined(h)) {
    xol_link_hash_entry *bh = &h->root;
    xol_vma value = info->stack_size < 0 ? 0 : static_cast<xol_vma>(info->stack_size);
    if (!_xol_generic_link_add_one_symbol(info, output, legacy_symbol, SYMF_GLOBAL,
                                          xol_abs_section_ptr, value, nullptr, false, false, &bh))
      return false;
    h = elf_entry(bh);
    h->def_regular = 1;
    h->type = xol_elf::ELF_STT_OBJECT;
  }
  return true;
}

}  // extern "C"
