// Linking a.out files: the link hash table, adding the external symbols of
// objects and of the archive members a link needs, and the member test.
//
// Every external nlist of an input becomes one call of the adding
// operation; symbol_hashes keeps, per raw symbol, the entry it resolved
// to, which the final link reads to relocate and to write symbols.
#include <cstdlib>
#include <cstring>

#include <xol/bytes.h>

#include "aout/aout-internal.h"
#include "core/messages.h"

using namespace xol_aout;

namespace {

// Borrowed view of an input's raw tables, so nothing here frees them. count is in nlists, while
// string_size is in bytes and is the bound that name_at tests.
struct Raw {
  const unsigned char *nlists;
  uint64_t count;
  const char *strings;
  uint64_t string_size;
};

// The pointers are copied out of the file data, so a Raw goes stale as soon as free_raw_tables
// runs on the same file.
Raw raw_tables(xol *abfd) {
  aout_file_data *ad = aout_data(abfd);
  return {static_cast<const unsigned char *>(ad->external_symbols), ad->external_symbol_count,
          ad->external_strings, ad->external_string_size};
}

// The name at STRX, or null (with bad value and a message) when the
// offset lies outside the string table.
const char *name_at(xol *abfd, const Raw &raw, uint32_t strx) {
  // With a string_size of 10, offset 9 is accepted and offset 10 fails. An input without a string
  // table fails for every offset, 0 included.
  if (raw.strings == nullptr || strx >= raw.string_size) {
    xol_core::report("%B: symbol name offset %u outside the string table", abfd,
                     static_cast<unsigned>(strx));
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  return raw.strings + strx;
}

// The section of a symbol type's section kind.
xol_section *section_of(aout_file_data *ad, unsigned kind) {
  // N_ABS has no case of its own: it and every other kind fall to the absolute section, whose
  // symbols keep their value unadjusted.
  switch (kind) {
    case N_TEXT: return ad->text_section;
    case N_DATA: return ad->data_section;
    case N_BSS: return ad->bss_section;
    default: return xol_abs_section_ptr;
  }
}

// Walks the nlists once, maps each type to flags, section and value, and hands the result to the
// adding operation. Slot i of symbol_hashes belongs to raw symbol i, so types that are skipped
// must leave their slot null instead of closing the gap.
bool add_object_symbols(xol *abfd, xol_link_info *info) {
  aout_file_data *ad = aout_data(abfd);
  const aout_backend_record *be = backend(abfd);
  void *nlists = ad->external_symbols;
  uint64_t count = ad->external_symbol_count;
  char *strings = ad->external_strings;
  uint64_t string_size = ad->external_string_size;
  // The hook receives the addresses of local copies and may swap in other tables. The walk below
  // therefore reads the locals, not the fields of ad.
  if (be != nullptr && be->add_dynamic_symbols_hook != nullptr &&
      !be->add_dynamic_symbols_hook(abfd, info, &nlists, &count, &strings, &string_size))
    return false;
  // With no symbols, symbol_hashes keeps whatever value it had.
  if (count == 0) return true;
  // Zeroed memory matters: stabs, locals and the second half of a warning pair are never assigned
  // a slot and have to read as null.
  auto **hashes =
      static_cast<xol_link_hash_entry **>(xol_zalloc2(abfd, count, sizeof(xol_link_hash_entry *)));
  if (hashes == nullptr) return false;
  ad->symbol_hashes = hashes;
  auto add = be != nullptr && be->add_one_symbol_hook != nullptr ? be->add_one_symbol_hook
                                                                 : _xol_generic_link_add_one_symbol;
  // Names point into the string table, which free_raw_tables releases when keep_memory is off. In
  // that case the hash table is asked to make its own copies.
  bool copy = !info->keep_memory;
  Raw raw{static_cast<const unsigned char *>(nlists), count, strings, string_size};
  for (uint64_t i = 0; i < count; ++i) {
    aout_nlist n;
    aout_32_swap_nlist_in(abfd, raw.nlists + i * AOUT_NLIST_SIZE, &n);
    unsigned type = n.type;
    if ((type & N_STAB) != 0) continue;
    // The cast through 32 bits keeps an address such as 0x80000000 from being sign-extended in the
    // 64-bit value.
    uint64_t value = static_cast<uint32_t>(n.value);
    uint32_t flags = SYMF_GLOBAL;
    xol_section *section = nullptr;
    const char *string = nullptr;
    switch (type) {
      case N_UNDF | N_EXT:
        // An undefined external with a nonzero value is a common symbol, and the value is its
        // size. With zero it is a plain reference, which carries no flags.
        if (value == 0) {
          flags = 0;
          section = xol_und_section_ptr;
        } else {
          section = xol_com_section_ptr;
        }
        break;
      case N_ABS | N_EXT: section = xol_abs_section_ptr; break;
      case N_TEXT | N_EXT:
      case N_DATA | N_EXT:
      case N_BSS | N_EXT:
      case 0x1d:
        // Type 0x1d is handled as data. The nlist holds an address, but the hash table wants an
        // offset in the section: 0x1010 in a section at 0x1000 becomes 0x10.
        section = section_of(ad, type == 0x1d ? N_DATA : (type & N_TYPE));
        value -= section->vma;
        break;
      case N_INDR:
        ++i;  // this and the next symbol are skipped
        continue;
      case N_INDR | N_EXT:
      case N_WARNING: {
        // Both types take their meaning from the nlist that follows, so one in the last place has
        // nothing to act on. Symbols added before it stay added.
        if (i + 1 >= count) return true;  // no target: the walk ends
        aout_nlist next;
        aout_32_swap_nlist_in(abfd, raw.nlists + (i + 1) * AOUT_NLIST_SIZE, &next);
        const char *next_name = name_at(abfd, raw, next.strx);
        if (next_name == nullptr) return false;
        if (type == N_WARNING) {
          flags = SYMF_WARNING | SYMF_GLOBAL;
          section = xol_und_section_ptr;
          string = name_at(abfd, raw, n.strx);
          if (string == nullptr) return false;
          // The symbol named is the next one; this one's name is the text.
          if (!add(info, abfd, next_name, flags, section, value, string, copy, false, &hashes[i]))
            return false;
          // The following nlist only named the symbol to warn about. Stepping over it keeps it
          // from being added as a symbol too, and its slot stays null.
          ++i;
          continue;
        }
        // Here the first nlist names the alias and the next one its target. The index is not
        // advanced, so the target gets its own turn in the loop.
        flags = SYMF_INDIRECT | SYMF_GLOBAL;
        section = xol_ind_section_ptr;
        string = next_name;
        break;
      }
      case N_WEAKU:
        flags = SYMF_WEAK;
        section = xol_und_section_ptr;
        break;
      case N_WEAKA:
        flags = SYMF_WEAK;
        section = xol_abs_section_ptr;
        break;
      case N_WEAKT:
      case N_WEAKD:
      case N_WEAKB:
        flags = SYMF_WEAK;
        section = section_of(ad, type == N_WEAKT ? N_TEXT : type == N_WEAKD ? N_DATA : N_BSS);
        value -= section->vma;
        break;
      case 0x13: section = xol_com_section_ptr; break;
      case N_SETA:
      case N_SETA | N_EXT:
      case N_SETT:
      case N_SETT | N_EXT:
      case N_SETD:
      case N_SETD | N_EXT:
      case N_SETB:
      case N_SETB | N_EXT:
        flags = SYMF_CONSTRUCTOR | SYMF_GLOBAL;
        // The set types lie 0x12 above the plain section types: N_SETT, 0x16, gives 4, which is
        // N_TEXT. N_SETA ends up in the absolute section, where the value is kept as it is.
        section = section_of(ad, (type & N_TYPE) - 0x12);
        if (section != xol_abs_section_ptr) value -= section->vma;
        break;
      default: continue;  // locals and the rest
    }
    // Looked up only after the switch, so a bad name offset in a stab or a local symbol does not
    // fail the link.
    const char *name = name_at(abfd, raw, n.strx);
    if (name == nullptr) return false;
    if (!add(info, abfd, name, flags, section, value, string, copy, false, &hashes[i]))
      return false;
    xol_link_hash_entry *h = hashes[i];
    if (h == nullptr) continue;
    // The alignment of a common is limited to what the architecture gives its sections: a power of
    // 4 under a section limit of 2 becomes 2.
    if (h->type == xol_link_hash_type_common && abfd->arch != nullptr &&
        h->common->alignment_power > abfd->arch->section_align_power)
      h->common->alignment_power = abfd->arch->section_align_power;
    // A set element is no definition of its set's symbol: it keeps no
    // entry, also when the name was referenced before (the final link
    // would otherwise take it for that symbol, already written, and drop
    // the element).
    if (h->type == xol_link_hash_type_new || (flags & SYMF_CONSTRUCTOR) != 0) hashes[i] = nullptr;
  }
  return true;
}

// Frees the raw tables unless the link keeps them (or the canonical
// symbols, which may point into them, exist).
void free_raw_tables(xol *abfd, xol_link_info *info) {
  aout_file_data *ad = aout_data(abfd);
  // Does nothing when there is no file data, so callers may use it on any exit path.
  if (info->keep_memory || ad == nullptr || ad->symbols != nullptr) return;
  std::free(ad->external_symbols);
  std::free(ad->external_strings);
  // Clearing the pointers and counts makes a second call harmless and lets raw_tables report an
  // empty table.
  ad->external_symbols = nullptr;
  ad->external_symbol_count = 0;
  ad->external_strings = nullptr;
  ad->external_string_size = 0;
}

// Whether MEMBER's symbols make the link need it; adds it when so.
bool member_needed(xol *abfd, xol_link_info *info, bool *needed) {
  Raw raw = raw_tables(abfd);
  for (uint64_t i = 0; i < raw.count; ++i) {
    aout_nlist n;
    aout_32_swap_nlist_in(abfd, raw.nlists + i * AOUT_NLIST_SIZE, &n);
    unsigned type = n.type;
    bool external = (type & N_EXT) != 0 && (type & N_STAB) == 0 && type < 0x20 && type != N_FN;
    // The range leaves out N_WEAKU, so a weak reference in a member never pulls it in.
    bool weak_def = type >= N_WEAKA && type <= N_WEAKB;
    if (!external && !weak_def) {
      // These types come in pairs, and the second nlist must not be judged as a symbol of its own.
      if (type == N_INDR || type == N_WARNING) ++i;
      continue;
    }
    if (type == N_WARNING) {
      ++i;
      continue;
    }
    const char *name = name_at(abfd, raw, n.strx);
    if (name == nullptr) return false;
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, true);
    // Only names still undefined or common can call for a member. A name the link has never met
    // gives null, and one already defined needs nothing more.
    if (h == nullptr ||
        (h->type != xol_link_hash_type_undefined && h->type != xol_link_hash_type_common)) {
      continue;
    }
    if (type == (N_INDR | N_EXT)) ++i;
    bool pull = false;
    switch (type) {
      case N_ABS | N_EXT:
      case N_TEXT | N_EXT:
      case N_DATA | N_EXT:
      case N_BSS | N_EXT:
      case N_INDR | N_EXT:
        // Any of these definitions satisfies an undefined name. One that is already common depends
        // on the link's archive_common_skip setting.
        if (h->type == xol_link_hash_type_undefined) {
          pull = true;
        } else if (info->archive_common_skip == xol_common_skip_text) {
          pull = type != (N_TEXT | N_EXT);
        } else if (info->archive_common_skip == xol_common_skip_data) {
          pull = type != (N_DATA | N_EXT);
        }
        break;
      case N_UNDF | N_EXT: {
        uint64_t value = static_cast<uint32_t>(n.value);
        // Value zero is a plain reference, which can't satisfy anything. Past this point the value
        // is the size of a common.
        if (value == 0) break;
        if (h->type == xol_link_hash_type_undefined) {
          xol *ref = h->ref_file;
          // Without a referring input there is no file to hold a COMMON section, so the member
          // itself is taken.
          if (ref == nullptr) {
            pull = true;
            break;
          }
          // The common is made in the input that referred to it.
          auto *common = static_cast<xol_link_hash_common *>(
              xol_hash_allocate(&info->hash->table, sizeof(xol_link_hash_common)));
          if (common == nullptr) return false;
          // The alignment follows from the size, up to the architecture's section limit: 16 bytes
          // give power 4, or 2 where that is the limit.
          unsigned power = xol_log2(value);
          if (abfd->arch != nullptr && power > abfd->arch->section_align_power)
            power = abfd->arch->section_align_power;
          common->alignment_power = power;
          common->section = xol_make_section_old_way(ref, "COMMON");
          if (common->section == nullptr) return false;
          common->section->flags |= SECF_IS_COMMON;
          // The entry changes type only after the allocation and the section have succeeded, so a
          // failure leaves it undefined.
          h->type = xol_link_hash_type_common;
          h->common = common;
          h->size = value;
        } else if (value > h->size) {
          h->size = value;
        }
        break;
      }
      // A weak definition answers an undefined name but does not replace a common.
      default: pull = weak_def && h->type == xol_link_hash_type_undefined; break;
    }
    if (!pull) continue;
    xol *substitute = abfd;
    if (!info->callbacks->add_archive_element(info, abfd, name, &substitute)) return false;
    *needed = true;
    // The callback may hand back another file to link in the member's place. The old tables go
    // first, which also ends the life of name, and the new file's tables must be read before its
    // symbols can be added.
    if (substitute != abfd) {
      free_raw_tables(abfd, info);
      abfd = substitute;
      if (!slurp_raw_tables(abfd)) return false;
    }
    bool ok = add_object_symbols(abfd, info);
    free_raw_tables(abfd, info);
    return ok;
  }
  free_raw_tables(abfd, info);
  return true;
}

// Callback for the generic archive walk. A member that is not needed returns true with *needed
// false; false stands for an error.
bool check_member(xol *abfd, xol_link_info *info, bool *needed) {
  *needed = false;
  if (!is_aout(abfd) || !slurp_raw_tables(abfd)) return false;
  if (!member_needed(abfd, info, needed)) {
    free_raw_tables(abfd, info);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// A null entry means this type is the outermost and allocates itself. A table with a larger entry
// type passes in memory it has already allocated. The cast below relies on the generic entry being
// at the start of the structure.
xol_hash_entry *aout_32_link_hash_newfunc(xol_hash_entry *entry, xol_hash_table *table,
                                          const char *string) {
  if (entry == nullptr) {
    entry = static_cast<xol_hash_entry *>(xol_hash_allocate(table, sizeof(aout_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _xol_link_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *e = reinterpret_cast<aout_link_hash_entry *>(entry);
    e->written = 0;
    // No place in the output symbol table yet; a negative number can't be mistaken for an index.
    e->output_index = -1;
  }
  return entry;
}

// entry_size must be the size of the type that newfunc builds.
bool aout_32_link_hash_table_init(aout_link_hash_table *table, xol *abfd,
                                  xol_hash_newfunc_type newfunc, unsigned int entry_size) {
  return _xol_link_hash_table_init(&table->root, abfd, newfunc, entry_size);
}

xol_link_hash_table *aout_32_link_hash_table_create(xol *abfd) {
  auto *table = static_cast<aout_link_hash_table *>(std::calloc(1, sizeof(aout_link_hash_table)));
  if (table == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  // The caller gets a pointer to the embedded root, and until that is returned the table belongs
  // to this function, so a failed init frees it here.
  if (!aout_32_link_hash_table_init(table, abfd, aout_32_link_hash_newfunc,
                                    sizeof(aout_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  return &table->root;
}

// An object adds all its symbols at once. An archive is walked by the generic code, which asks
// check_member about members.
bool aout_32_link_add_symbols(xol *abfd, xol_link_info *info) {
  switch (abfd->format) {
    case xol_format_object: {
      if (!is_aout(abfd) || !slurp_raw_tables(abfd)) return false;
      bool ok = add_object_symbols(abfd, info);
      // Runs whether or not the adding succeeded, so a failed object does not keep its tables.
      free_raw_tables(abfd, info);
      return ok;
    }
    case xol_format_archive: return _xol_generic_link_add_archive_symbols(abfd, info, check_member);
    default: xol_set_error(xol_error_wrong_format); return false;
  }
}

}  // extern "C"
