// The ELF link hash table: the generic link hash table whose entries carry
// the ELF attributes of a global symbol (type, visibility, size, dynamic
// index, GOT and PLT bookkeeping, version) and whose table carries the
// link-wide ELF state.  Also the small operations on entries the rest of
// the ELF linker and the back ends share: making an entry an alias,
// hiding it, giving it a dynamic index, and the tests whether a symbol is
// dynamic or binds locally.
#include <cstdlib>
#include <cstring>

#include <xol/elf.h>
#include <xol/htab.h>
#include <xol/error.h>
#include <xol/merge.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elflink/elflink.h"

using namespace xol_elf;

namespace xol_elflink {

// The back end's own test wins when it has one. With a null file, or a back end without the hook,
// the generic ELF test decides.
bool is_function(const xol *abfd, unsigned type) {
  const elf_backend_record *be = abfd != nullptr ? xol_elf::backend(abfd) : nullptr;
  if (be != nullptr && be->is_function_type != nullptr) return be->is_function_type(type);
  return _xol_elf_is_function_type(type);
}

// Folds the visibility of one more appearance of a symbol into its entry. The back end's hook runs
// before the early return, so it also sees symbols from shared libraries, whose visibility
// otherwise leaves the entry alone.
void merge_symbol_visibility(xol *abfd, elf_link_hash_entry *h, elf_internal_sym *sym,
                             bool definition, bool dynamic) {
  const elf_backend_record *be = xol_elf::backend(abfd);
  if (be != nullptr && be->merge_symbol_attribute != nullptr)
    be->merge_symbol_attribute(h, sym, definition, dynamic);
  if (dynamic) return;
  // A definition from a file whose symbols are not exported is hidden.
  bool not_exported =
      abfd->not_exported || (abfd->archive != nullptr && abfd->archive->not_exported);
  // Internal visibility (1) is stricter than hidden (2) and is kept; the mask preserves the bits
  // of st_other above the two visibility bits.
  if (definition && not_exported && visibility(sym->st_other) != 1)
    sym->st_other = static_cast<uint8_t>((sym->st_other & ~3u) | 2u);
  unsigned symvis = visibility(sym->st_other);
  if (symvis == 0) return;
  unsigned hvis = visibility(h->other);
  // The non-default values run from internal (1) through hidden (2) to protected (3), so the
  // smaller one is the stricter. Default (0) must be kept out of the comparison or it would win:
  // an entry at 3 meeting a symbol at 2 becomes 2, and an entry at 0 meeting 3 becomes 3.
  unsigned v = hvis == 0 ? symvis : (symvis < hvis ? symvis : hvis);
  h->other = static_cast<uint8_t>((h->other & ~3u) | v);
}

void mark_dynamic_by_list(xol_link_info *info, elf_link_hash_entry *h,
                          const elf_internal_sym *sym) {
  if (h->dynamic || info->relocatable) return;
  // The entry's type counts once it is known; until then the type in the low four bits of the
  // incoming symbol's st_info stands in, if a symbol was given.
  unsigned type = h->type != ELF_STT_NOTYPE || sym == nullptr ? h->type : (sym->st_info & 0xfu);
  if (info->dynamic_data && type == ELF_STT_OBJECT) {
    h->dynamic = 1;
    return;
  }
  // The client's dynamic list has no matcher in this library yet: only
  // the dynamic-data rule marks entries.
}

// Entry point for hiding a symbol: an ELF output whose back end has its own hook gets that,
// otherwise the generic routine below runs. Callers that went straight to the generic routine
// would bypass the back end's bookkeeping.
void hide(xol_link_info *info, elf_link_hash_entry *h, bool force_local) {
  const elf_backend_record *be = info->output != nullptr ? xol_elf::backend(info->output) : nullptr;
  if (be != nullptr && info->output->target->flavour == xol_flavour_elf &&
      be->hide_symbol != nullptr)
    be->hide_symbol(info, h, force_local);
  else
    _xol_elf_link_hash_hide_symbol(info, h, force_local);
}

void copy_indirect(xol_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind) {
  const elf_backend_record *be = info->output != nullptr ? xol_elf::backend(info->output) : nullptr;
  if (be != nullptr && info->output->target->flavour == xol_flavour_elf &&
      be->copy_indirect_symbol != nullptr)
    be->copy_indirect_symbol(info, dir, ind);
  else
    _xol_elf_link_hash_copy_indirect(info, dir, ind);
}

namespace {

// Defined locally: by a regular object, or by the linker itself.
bool defined_locally(const elf_link_hash_entry *h) {
  // The second half catches symbols the linker defined itself: no regular object and no shared
  // library has set a definition flag, yet the generic entry is defined. A weak definition does
  // not pass that half.
  return h->def_regular || (!h->def_dynamic && h->root.type == xol_link_hash_type_defined);
}

}  // namespace

// True when references inside the output bind to its own definition: under a symbolic link, or
// when a dynamic list is in use and does not mark the entry. A unique global is exempt, since it
// must resolve to one definition across the whole process.
bool binds_symbolically(const elf_link_hash_entry *h, const xol_link_info *info) {
  return !h->unique_global && (info->symbolic || (info->dynamic_list_in_use && !h->dynamic));
}
}  // namespace xol_elflink

using namespace xol_elflink;

extern "C" {

xol_hash_entry *_xol_elf_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                           const char *string) {
  // A table with larger entries allocates its own and passes it in; with null, an entry of this
  // size comes from the table's memory and lives as long as the table.
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(entry);
  auto *t = reinterpret_cast<elf_link_hash_table *>(table);
  // Clears just the ELF part. The generic part in front was filled by the call above and must
  // survive, so the order of the two steps matters.
  std::memset(reinterpret_cast<char *>(h) + sizeof(xol_link_hash_entry), 0,
              sizeof(elf_link_hash_entry) - sizeof(xol_link_hash_entry));
  // -1 means no index yet in either symbol table. Zero could not serve as the mark, because index
  // 0 is the reserved null symbol.
  h->indx = -1;
  h->dynindx = -1;
  // The starting counts come from the table, so the table's values have to be set before its first
  // entry is made.
  h->got.refcount = t->init_got_refcount;
  h->plt.refcount = t->init_plt_refcount;
  h->non_elf = 1;
  return entry;
}

bool _xol_elf_link_hash_table_init(elf_link_hash_table *table, xol *abfd,
                                   xol_hash_entry *(*newfunc)(xol_hash_entry *, xol_hash_table *,
                                                              const char *),
                                   unsigned int entry_size, uint32_t target_id) {
  const elf_backend_record *be =
      abfd != nullptr && abfd->target != nullptr ? xol_elf::backend(abfd) : nullptr;
  // A back end that counts references starts at 0; otherwise -1 marks the count as unused.
  // _xol_elf_link_hash_copy_indirect compares against this start value to see whether an alias has
  // collected references.
  int64_t init = be != nullptr && be->can_refcount ? 0 : -1;
  table->init_got_refcount = init;
  table->init_plt_refcount = init;
  table->init_got_offset = -1;
  table->init_plt_offset = -1;
  // Dynamic symbol 0 is the null symbol ELF requires, so the first recorded symbol gets index 1.
  table->dynsymcount = 1;
  if (!_xol_link_hash_table_init(&table->root, abfd, newfunc, entry_size)) return false;
  table->hash_table_id = target_id;
  table->root.type = xol_link_hash_table_type_elf;
  return true;
}

// The table starts zeroed, so pointers such as dynstr and the stabs strings are null until
// something creates them, and the free routine can test for that.
xol_link_hash_table *_xol_elf_link_hash_table_create(xol *abfd) {
  auto *t = static_cast<elf_link_hash_table *>(std::calloc(1, sizeof(elf_link_hash_table)));
  if (t == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!_xol_elf_link_hash_table_init(t, abfd, _xol_elf_link_hash_newfunc,
                                     sizeof(elf_link_hash_entry), elf_target_id_generic)) {
    std::free(t);
    return nullptr;
  }
  return &t->root;
}

void _xol_elf_link_hash_table_free(xol_link_hash_table *table) {
  if (table == nullptr) return;
  // The generic table is the first member, which is what lets create return &t->root and this cast
  // lead back to the whole object. Parts held by pointer go first, then the embedded hash tables,
  // and the structure that holds them last.
  auto *t = reinterpret_cast<elf_link_hash_table *>(table);
  if (t->dynstr != nullptr) _xol_elf_strtab_free(t->dynstr);
  _xol_merge_sections_free(t->merge_info);
  if (t->eh_info.cies != nullptr) htab_delete(t->eh_info.cies);
  std::free(t->eh_info.array);
  // The stabs strings when no final link wrote them.
  if (t->stab_info.strings != nullptr) _xol_stringtab_free(t->stab_info.strings);
  xol_hash_table_free(&t->stab_info.includes);
  xol_hash_table_free(&t->root.table);
  std::free(t);
}

// Moves what is known about IND to DIR. Called for a true alias, it transfers everything below;
// for an entry that is not indirect, only the reference flags are merged, since that entry keeps
// its own counts and dynamic index.
void _xol_elf_link_hash_copy_indirect(xol_link_info *info, elf_link_hash_entry *dir,
                                      elf_link_hash_entry *ind) {
  dir->ref_dynamic |= ind->ref_dynamic;
  dir->ref_regular |= ind->ref_regular;
  dir->ref_regular_nonweak |= ind->ref_regular_nonweak;
  dir->non_got_ref |= ind->non_got_ref;
  dir->needs_plt |= ind->needs_plt;
  dir->pointer_equality_needed |= ind->pointer_equality_needed;
  if (ind->root.type != xol_link_hash_type_indirect) return;
  elf_link_hash_table *t = elf_table(info);
  int64_t got0 = t != nullptr ? t->init_got_refcount : -1;
  int64_t plt0 = t != nullptr ? t->init_plt_refcount : -1;
  // Adds the alias's references to the target and resets the alias, so nothing is counted twice.
  // With a start value of 0, 3 on the alias and 2 on the target give 5 and 0. A target still at -1
  // is first raised to 0, or one reference would be lost.
  if (ind->got.refcount > got0) {
    if (dir->got.refcount < 0) dir->got.refcount = 0;
    dir->got.refcount += ind->got.refcount;
    ind->got.refcount = got0;
  }
  if (ind->plt.refcount > plt0) {
    if (dir->plt.refcount < 0) dir->plt.refcount = 0;
    dir->plt.refcount += ind->plt.refcount;
    ind->plt.refcount = plt0;
  }
  // The alias's dynamic index and name reference move over together. If the target already had a
  // name in the dynamic string table, that reference is dropped first, so the count there matches
  // the entries still using it.
  if (ind->dynindx != -1) {
    if (dir->dynindx != -1 && t != nullptr && t->dynstr != nullptr)
      _xol_elf_strtab_delref(t->dynstr, dir->dynstr_index);
    dir->dynindx = ind->dynindx;
    dir->dynstr_index = ind->dynstr_index;
    ind->dynindx = -1;
    ind->dynstr_index = 0;
  }
}

void _xol_elf_link_hash_hide_symbol(xol_link_info *info, elf_link_hash_entry *h, bool force_local) {
  elf_link_hash_table *t = elf_table(info);
  // An indirect function keeps its PLT entry even when hidden, because its address is only known
  // after its resolver has run, and calls reach it through that entry.
  if (h->type != ELF_STT_GNU_IFUNC) {
    h->needs_plt = 0;
    h->plt.refcount = t != nullptr ? t->init_plt_offset : -1;
  }
  if (force_local) {
    h->forced_local = 1;
    // Gives back the dynamic index and the name's reference. dynsymcount is not lowered, so it
    // counts indices handed out rather than entries that are still dynamic.
    if (h->dynindx != -1) {
      h->dynindx = -1;
      if (t != nullptr && t->dynstr != nullptr) _xol_elf_strtab_delref(t->dynstr, h->dynstr_index);
    }
  }
}

// Gives the entry a dynamic index and a name in the dynamic string table. A second call for the
// same entry returns at once, so neither the count nor the name is added twice. Without an ELF
// table there is nothing to record, and that counts as success.
bool xol_elf_link_record_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h) {
  if (h->dynindx != -1) return true;
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return true;
  unsigned vis = visibility(h->other);
  // A defined hidden or internal symbol cannot be seen from outside, so it becomes local instead
  // of dynamic. A relocatable executable still gives it an index. An undefined one goes on, as its
  // definition is not here.
  if ((vis == 1 || vis == 2) && !is_undefined(h)) {
    h->forced_local = 1;
    if (!t->is_relocatable_executable) return true;
  }
  h->dynindx = static_cast<int64_t>(t->dynsymcount);
  ++t->dynsymcount;
  if (t->dynstr == nullptr) {
    t->dynstr = _xol_elf_strtab_init();
    if (t->dynstr == nullptr) return false;
  }
  const char *name = h->root.root.string;
  // A versioned name carries its version after the first '@': "foo@@V1" is entered as "foo", n
  // being 3. The version itself does not belong in the dynamic name.
  const char *at = std::strchr(name, '@');
  size_t index;
  if (at != nullptr) {
    // The dynamic name stops at the version: a shorter copy.
    size_t n = static_cast<size_t>(at - name);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    std::memcpy(copy, name, n);
    copy[n] = '\0';
    // The string table is asked to copy, since the buffer is freed on the next line. An
    // unversioned name below is used in place, because the entry's own string stays.
    index = _xol_elf_strtab_add(t->dynstr, copy, true);
    std::free(copy);
  } else {
    index = _xol_elf_strtab_add(t->dynstr, name, false);
  }
  if (index == static_cast<size_t>(-1)) return false;
  h->dynstr_index = index;
  return true;
}

// Returns 1 when the local symbol is recorded or already was, 0 on failure, and 2 when its section
// does not go to the output, so that no dynamic symbol can name it.
int xol_elf_link_record_local_dynamic_symbol(xol_link_info *info, xol *input, int64_t input_indx) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr || !xol_elf::is_elf(input) || input_indx < 0) return 0;
  for (elf_dynamic_local_record *r = t->dynlocal; r != nullptr; r = r->next)
    if (r->input == input && r->symbol_index == input_indx) return 1;
  elf_file_data *td = xol_elf::tdata(input);
  elf_internal_shdr *hdr = &td->symtab_hdr;
  // Record and symbol share one block from the input's memory: one release frees both, and the
  // list entry stays valid as long as the input does.
  auto *rec = static_cast<elf_dynamic_local_record *>(
      xol_alloc(input, sizeof(elf_dynamic_local_record) + sizeof(elf_internal_sym)));
  if (rec == nullptr) return 0;
  rec->symbol = reinterpret_cast<elf_internal_sym *>(rec + 1);
  if (xol_elf_get_elf_syms(input, hdr, 1, static_cast<size_t>(input_indx), rec->symbol, nullptr,
                           nullptr) == nullptr) {
    xol_release(input, rec);
    return 0;
  }
  uint32_t shndx = rec->symbol->st_shndx;
  if (shndx != ELF_SHN_UNDEF && shndx < 0xffffff00u) {
    xol_section *s = xol_section_from_elf_index(input, shndx);
    if (s == nullptr || s->output_section == xol_abs_section_ptr) {
      xol_release(input, rec);
      return 2;
    }
  }
  if (t->dynstr == nullptr) {
    t->dynstr = _xol_elf_strtab_init();
    if (t->dynstr == nullptr) return 0;
  }
  const char *name = xol_elf_string_from_elf_section(input, hdr->sh_link, rec->symbol->st_name);
  if (name == nullptr) return 0;
  size_t index = _xol_elf_strtab_add(t->dynstr, name, false);
  if (index == static_cast<size_t>(-1)) return 0;
  // From here on st_name refers to the output's dynamic strings and no longer to the input's
  // string table.
  rec->symbol->st_name = static_cast<uint32_t>(index);
  rec->next = t->dynlocal;
  t->dynlocal = rec;
  rec->input = input;
  rec->symbol_index = input_indx;
  // Index 0 means recorded but not numbered yet; _xol_elf_link_lookup_local_dynindx hands it out
  // as it stands, while -1 there means not recorded.
  rec->dynindx = 0;
  ++t->dynsymcount;
  // Keeps the type and clears the binding bits, which makes the binding local: 0x12, a global
  // function, becomes 0x02.
  rec->symbol->st_info = static_cast<unsigned char>(rec->symbol->st_info & 0xfu);
  return 1;
}

int64_t _xol_elf_link_lookup_local_dynindx(xol_link_info *info, xol *input, int64_t input_indx) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return -1;
  for (elf_dynamic_local_record *r = t->dynlocal; r != nullptr; r = r->next)
    if (r->input == input && r->symbol_index == input_indx) return r->dynindx;
  return -1;
}

bool _xol_elf_link_hash_fixup_symbol(xol_link_info *info, elf_link_hash_entry *h) {
  // In a position-independent executable an undefined weak symbol gets a dynamic index, so that
  // the dynamic linker can still find a definition at run time.
  if (info->pie && h->dynindx == -1 && h->root.type == xol_link_hash_type_undefweak)
    return xol_elf_link_record_dynamic_symbol(info, h);
  return true;
}

// Tells whether references to H have to be left to the dynamic linker. Aliases are followed first,
// because the flags and the index that count are those of the final entry.
bool _xol_elf_dynamic_symbol_p(elf_link_hash_entry *h, xol_link_info *info,
                               bool not_local_protected) {
  if (h == nullptr) return false;
  h = follow(h);
  if (h->dynindx == -1 || h->forced_local) return false;
  bool stays_local = info->executable || binds_symbolically(h, info);
  switch (visibility(h->other)) {
    case 1:
    case 2: return false;
    case 3: {
      if (elf_table(info) == nullptr) return false;
      bool func = info->output != nullptr && is_function(info->output, h->type);
      // Protected symbols bind locally, except that a caller may ask for functions to be treated
      // like default ones; comparing function addresses across modules needs that.
      if (!(not_local_protected && func)) stays_local = true;
      break;
    }
    default: break;
  }
  // Without a definition in the output the symbol must come from elsewhere, whatever the binding
  // rules said above.
  if (!defined_locally(h)) return true;
  return !stays_local;
}

// Tells whether a reference is settled inside the output. It is not the plain opposite of
// _xol_elf_dynamic_symbol_p: it takes H without following aliases, counts hidden symbols as local
// even when undefined, and leaves protected functions to LOCAL_PROTECTED.
bool _xol_elf_symbol_refs_local_p(elf_link_hash_entry *h, xol_link_info *info,
                                  bool local_protected) {
  if (h == nullptr) return true;
  unsigned vis = visibility(h->other);
  if (vis == 1 || vis == 2) return true;
  if (!defined_locally(h)) return false;
  if (h->forced_local || h->dynindx == -1 || info->executable || binds_symbolically(h, info))
    return true;
  // What remains is a dynamic definition in a shared output; with default visibility another
  // module may take its place.
  if (vis == 0) return false;
  if (elf_table(info) == nullptr) return true;
  if (info->output != nullptr && is_function(info->output, h->type)) return local_protected;
  return true;
}

// Selects entries for the dynamic hash table. Lookups there search for definitions, so undefined
// symbols are left out, as are definitions whose section has no place in the output.
bool _xol_elf_hash_symbol(elf_link_hash_entry *h) {
  if (h->forced_local) return false;
  switch (h->root.type) {
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak: return false;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak:
      return h->root.section != nullptr && h->root.section->output_section != nullptr;
    default: return true;
  }
}

void _xol_elf_copy_link_hash_symbol_type(xol *abfd, xol_link_hash_entry *dest,
                                         xol_link_hash_entry *source) {
  elf_link_hash_entry *d = elf_entry(dest), *s = elf_entry(source);
  d->type = s->type;
  d->target_internal = s->target_internal;
  // Visibility goes through the usual merge by way of a made-up symbol, so the stricter of the two
  // wins instead of the source's simply replacing the destination's: a hidden destination stays
  // hidden when the source is protected.
  elf_internal_sym sym{};
  sym.st_other = s->other;
  merge_symbol_visibility(abfd, d, &sym, true, false);
}

}  // extern "C"
