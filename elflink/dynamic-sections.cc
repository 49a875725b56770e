// The linker-created sections of a dynamic link (program interpreter,
// dynamic symbol and string tables, version sections, hash tables,
// ".dynamic", GOT, PLT and the dynamic bss), the symbols defined on them,
// and the operations that append dynamic entries and relocations.
#include <cstring>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/section.h>

#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "elflink/elflink.h"

using namespace xol_elflink;

namespace {

// A section of DYNOBJ made with FLAGS and alignment power POWER; null
// when making it failed (the error set by the failing call).
xol_section *make(xol *dynobj, const char *name, uint32_t flags, int power) {
  // A negative power keeps the alignment the section was created with. Callers pass -1 for
  // sections such as ".interp" and ".dynstr".
  xol_section *s = xol_make_section_anyway_with_flags(dynobj, name, flags);
  if (s != nullptr && power >= 0) s->alignment_power = static_cast<unsigned>(power);
  return s;
}

const char *rel_name(bool rela, const char *rela_name, const char *rel) {
  return rela ? rela_name : rel;
}

// NAME prefixed with ".rela" or ".rel", in ABFD's memory.
char *reloc_name(xol *abfd, const char *name, bool is_rela) {
  const char *prefix = is_rela ? ".rela" : ".rel";
  size_t plen = std::strlen(prefix), nlen = std::strlen(name);
  auto *s = static_cast<char *>(xol_alloc(abfd, plen + nlen + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, prefix, plen);
  // Copying nlen + 1 bytes brings the terminating null along, which is why the allocation has one
  // byte beyond the two lengths.
  std::memcpy(s + plen, name, nlen + 1);
  return s;
}

// Whether SLOT of SIZE bytes lies within SEC's contents.
bool slot_fits(const xol_section *sec, uint64_t index, unsigned size) {
  // Dividing the size, rather than multiplying the index, cannot overflow, and it discards a
  // partial record at the end: 50 bytes of 24-byte records give 2, so only indices 0 and 1 fit.
  return sec->contents != nullptr && size != 0 && index < sec->size / size;
}

}  // namespace

// Defines NAME at offset 0 of SEC as a hidden object symbol and returns its entry, or null when
// the symbol cannot be added. The GOT, PLT and ".dynamic" creators use it for the symbols that
// mark their sections.
elf_link_hash_entry *_xol_elf_define_linkage_sym(xol *abfd, xol_link_info *info, xol_section *sec,
                                                 const char *name) {
  const elf_backend_record *be = xol_elf::backend(abfd);
  auto *h = elf_entry(xol_link_hash_lookup(info->hash, name, false, false, false));
  // A definition from an as-needed library that was dropped must not stay.
  if (h != nullptr) h->root.type = xol_link_hash_type_new;
  // An entry that already exists is handed in through bh, so references that hold it see the new
  // definition. With none, bh starts null and the call supplies the entry read back below.
  xol_link_hash_entry *bh = h != nullptr ? &h->root : nullptr;
  if (!_xol_generic_link_add_one_symbol(info, abfd, name, SYMF_GLOBAL, sec, 0, nullptr, false,
                                        be->collect, &bh))
    return nullptr;
  h = elf_entry(bh);
  h->def_regular = 1;
  h->non_elf = 0;
  h->type = xol_elf::ELF_STT_OBJECT;
  // Only the two visibility bits change and the rest of the byte is kept: 0x13 becomes 0x12.
  h->other = static_cast<uint8_t>((h->other & ~3u) | 2u) /* STV_HIDDEN */;
  if (be->hide_symbol != nullptr)
    be->hide_symbol(info, h, true);
  else
    _xol_elf_link_hash_hide_symbol(info, h, true);
  return h;
}

// Makes the GOT, its relocation section and, if the back end wants one, ".got.plt", recording each
// in the hash table.
bool _xol_elf_create_got_section(xol *abfd, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  const elf_backend_record *be = xol_elf::backend(abfd);
  // An existing ".got" ends the call with success, so a back end may create the GOT early and
  // _xol_elf_create_dynamic_sections can still call here without making a second one.
  if (xol_get_linker_section(abfd, ".got") != nullptr) return true;
  uint32_t flags = be->dynamic_sec_flags;
  int file_align = be->size_info->log_file_align;
  xol_section *s = make(abfd, rel_name(be->rela_plts_and_copies, ".rela.got", ".rel.got"),
                        flags | SECF_READONLY, file_align);
  if (s == nullptr) return false;
  t->srelgot = s;
  s = make(abfd, ".got", flags, file_align);
  if (s == nullptr) return false;
  t->sgot = s;
  // From here s is ".got.plt" if that section is wanted and ".got" otherwise. The header space and
  // _GLOBAL_OFFSET_TABLE_ below both go to whichever s names, so the order of these steps matters.
  if (be->want_got_plt) {
    s = make(abfd, ".got.plt", flags, file_align);
    if (s == nullptr) return false;
    t->sgotplt = s;
  }
  // The reserved header words of the GOT.
  s->size += be->got_header_size;
  if (be->want_got_sym) {
    elf_link_hash_entry *h = _xol_elf_define_linkage_sym(abfd, info, s, "_GLOBAL_OFFSET_TABLE_");
    t->hgot = h;
    if (h == nullptr) return false;
  }
  return true;
}

// Makes the PLT, its relocations, the GOT and the sections for copied data. It returns false at
// the first failure, leaving the sections made so far in place.
bool _xol_elf_create_dynamic_sections(xol *abfd, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  const elf_backend_record *be = xol_elf::backend(abfd);
  uint32_t flags = be->dynamic_sec_flags;
  int file_align = be->size_info->log_file_align;

  // The PLT starts from the common dynamic flags. A PLT that is not loaded loses its code, load
  // and contents bits; any other gains them as needed to be mapped and executed.
  uint32_t pltflags = flags;
  if (be->plt_not_loaded)
    pltflags &= ~(SECF_CODE | SECF_LOAD | SECF_HAS_CONTENTS);
  else
    pltflags |= SECF_ALLOC | SECF_LOAD | SECF_CODE;
  if (be->plt_readonly) pltflags |= SECF_READONLY;
  xol_section *s = make(abfd, ".plt", pltflags, be->plt_alignment);
  if (s == nullptr) return false;
  t->splt = s;
  if (be->want_plt_sym) {
    elf_link_hash_entry *h =
        _xol_elf_define_linkage_sym(abfd, info, s, "_PROCEDURE_LINKAGE_TABLE_");
    t->hplt = h;
    if (h == nullptr) return false;
  }
  s = make(abfd, rel_name(be->rela_plts_and_copies, ".rela.plt", ".rel.plt"), flags | SECF_READONLY,
           file_align);
  if (s == nullptr) return false;
  t->srelplt = s;
  if (!_xol_elf_create_got_section(abfd, info)) return false;

  if (be->want_dynbss) {
    // Space for data that the program copies out of shared libraries;
    // nothing of it is in the file.
    if (make(abfd, ".dynbss", SECF_ALLOC | SECF_LINKER_CREATED, -1) == nullptr) return false;
    // A shared object stops here, since the copy relocation sections below serve only a program
    // that takes over a library's data.
    if (info->shared) return true;
    if (make(abfd, rel_name(be->rela_plts_and_copies, ".rela.bss", ".rel.bss"),
             flags | SECF_READONLY, file_align) == nullptr)
      return false;
    if (info->sharable_sections) {
      s = xol_make_section(abfd, ".dynsharablebss");
      if (s == nullptr || !xol_set_section_flags(abfd, s, SECF_ALLOC | SECF_LINKER_CREATED))
        return false;
      s = xol_make_section(
          abfd, rel_name(be->default_use_rela, ".rela.sharable_bss", ".rel.sharable_bss"));
      if (s == nullptr || !xol_set_section_flags(abfd, s, flags | SECF_READONLY)) return false;
      s->alignment_power = static_cast<unsigned>(file_align);
    }
  }
  return true;
}

// Prepares a link for dynamic output: chooses the descriptor that owns the linker's sections,
// starts the dynamic string table, makes the general sections and then lets the back end add its
// own. Once it has succeeded, further calls return true at once.
bool _xol_elf_link_create_dynamic_sections(xol *abfd, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  if (t->dynamic_sections_created) return true;
  if (t->dynobj == nullptr) t->dynobj = abfd;
  if (t->dynstr == nullptr) {
    t->dynstr = _xol_elf_strtab_init();
    if (t->dynstr == nullptr) return false;
  }
  xol *dynobj = t->dynobj;
  // Whatever input triggered the call, everything is made in dynobj, because later lookups such as
  // the one in _xol_elf_add_dynamic_entry search only there.
  abfd = dynobj;
  const elf_backend_record *be = xol_elf::backend(abfd);
  uint32_t flags = be->dynamic_sec_flags;
  int file_align = be->size_info->log_file_align;

  // An output marked both executable and shared gets no ".interp" here.
  if (info->executable && !info->shared &&
      make(abfd, ".interp", flags | SECF_READONLY, -1) == nullptr)
    return false;
  // The alignment power 1 for ".gnu.version" matches its two-byte entries, one per dynamic symbol.
  if (make(abfd, ".gnu.version_d", flags | SECF_READONLY, file_align) == nullptr ||
      make(abfd, ".gnu.version", flags | SECF_READONLY, 1) == nullptr ||
      make(abfd, ".gnu.version_r", flags | SECF_READONLY, file_align) == nullptr ||
      make(abfd, ".dynsym", flags | SECF_READONLY, file_align) == nullptr ||
      make(abfd, ".dynstr", flags | SECF_READONLY, -1) == nullptr)
    return false;
  xol_section *dyn = make(abfd, ".dynamic", flags, file_align);
  if (dyn == nullptr) return false;
  elf_link_hash_entry *h = _xol_elf_define_linkage_sym(abfd, info, dyn, "_DYNAMIC");
  t->hdynamic = h;
  if (h == nullptr) return false;

  if (info->emit_hash) {
    xol_section *s = make(abfd, ".hash", flags | SECF_READONLY, file_align);
    if (s == nullptr) return false;
    // The hash table builder reads this entry size back to choose the width of its words, so it
    // must be set before sizing.
    xol_elf::sdata(s)->this_hdr.sh_entsize = be->size_info->sizeof_hash_entry;
  }
  if (info->emit_qor_hash) {
    xol_section *s = make(abfd, ".gnu.hash", flags | SECF_READONLY, file_align);
    if (s == nullptr) return false;
    // The 64-bit table mixes word sizes, so it states no entry size.
    xol_elf::sdata(s)->this_hdr.sh_entsize = be->size_info->elf_class == ELF_CLASS64 ? 0 : 4;
  }
  // The back end hook is mandatory: without one the call fails.
  if (be->create_dynamic_sections == nullptr || !be->create_dynamic_sections(abfd, info))
    return false;
  // Set last, because the early return above and the later sizing step take this flag to mean that
  // every section exists.
  t->dynamic_sections_created = true;
  return true;
}

// Appends one entry to ".dynamic". For tags that name a string, such as DT_NEEDED, the value is an
// index into the dynamic string table, turned into a byte offset when that table is finalised;
// such entries must therefore be added before then.
bool _xol_elf_add_dynamic_entry(xol_link_info *info, uint64_t tag, uint64_t value) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  xol_section *s = t->dynobj != nullptr ? xol_get_linker_section(t->dynobj, ".dynamic") : nullptr;
  // Entries go only into a ".dynamic" that the dynamic sections made.
  if (s == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  const elf_size_info *si = xol_elf::backend(t->dynobj)->size_info;
  uint64_t newsize = s->size + si->sizeof_dyn;
  // The contents live in the descriptor's memory, as every linker-made
  // section's do: the grown block is a fresh one holding the old entries.
  auto *contents = static_cast<unsigned char *>(xol_alloc(t->dynobj, newsize));
  if (contents == nullptr) return false;
  // An empty section may have no contents yet, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (s->size != 0) std::memcpy(contents, s->contents, s->size);
  s->contents = contents;
  elf_internal_dyn dyn{};
  dyn.d_tag = static_cast<int64_t>(tag);
  dyn.d_val = value;
  // The old size is still in s->size and gives the place of the new entry: with 16-byte entries
  // and two present, it goes at offset 32 and the size becomes 48. The size must be updated after
  // this.
  si->swap_dyn_out(t->dynobj, &dyn, contents + s->size);
  s->size = newsize;
  return true;
}

// Finds the dynamic relocation section for SEC by name in ABFD and never creates one. A hit is
// cached in the section data; a miss is not, so a later call searches again.
xol_section *_xol_elf_get_dynamic_reloc_section(xol *abfd, xol_section *sec, bool is_rela) {
  elf_section_data *d = xol_elf::sdata(sec);
  if (d == nullptr) return nullptr;
  if (d->sreloc != nullptr) return d->sreloc;
  char *name = reloc_name(abfd, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  xol_section *r = xol_get_linker_section(abfd, name);
  if (r != nullptr) d->sreloc = r;
  return r;
}

// Like the lookup above, but searches DYNOBJ and creates the section when absent. Input sections
// with the same name share one result: the ".text" of two inputs both lead to ".rela.text".
xol_section *_xol_elf_make_dynamic_reloc_section(xol_section *sec, xol *dynobj,
                                                 unsigned int alignment, xol *abfd, bool is_rela) {
  elf_section_data *d = xol_elf::sdata(sec);
  if (d == nullptr || dynobj == nullptr) return nullptr;
  if (d->sreloc != nullptr) return d->sreloc;
  char *name = reloc_name(abfd, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  xol_section *r = xol_get_linker_section(dynobj, name);
  if (r == nullptr) {
    uint32_t flags = SECF_LINKER_CREATED | SECF_IN_MEMORY | SECF_HAS_CONTENTS | SECF_READONLY;
    // Relocations for a section that is not in memory at run time need not be loaded either, so
    // they follow SEC's own allocation.
    if (sec->flags & SECF_ALLOC) flags |= SECF_ALLOC | SECF_LOAD;
    r = make(dynobj, name, flags, static_cast<int>(alignment));
  }
  // A failed creation stores null, which the check at the top treats as not cached, so the next
  // call tries again.
  d->sreloc = r;
  return r;
}

bool elf_append_rela(xol *abfd, xol_section *s, const elf_internal_rela *rel) {
  const elf_size_info *si = xol_elf::backend(abfd)->size_info;
  // The back end sized the section before filling it; a record past its
  // end is refused rather than written beyond the contents.
  if (!slot_fits(s, s->reloc_count, si->sizeof_rela)) {
    xol_assert(__FILE__, __LINE__);
    return false;
  }
  // reloc_count is the next free slot: at 3 with 24-byte records, the write goes to offset 72 and
  // the count becomes 4.
  si->swap_reloca_out(abfd, rel, s->contents + uint64_t{s->reloc_count++} * si->sizeof_rela);
  return true;
}

// The REL counterpart of elf_append_rela. Both advance the same reloc_count but scale it by
// different record sizes, so one section must hold only one kind.
bool elf_append_rel(xol *abfd, xol_section *s, const elf_internal_rela *rel) {
  const elf_size_info *si = xol_elf::backend(abfd)->size_info;
  if (!slot_fits(s, s->reloc_count, si->sizeof_rel)) {
    xol_assert(__FILE__, __LINE__);
    return false;
  }
  si->swap_reloc_out(abfd, rel, s->contents + uint64_t{s->reloc_count++} * si->sizeof_rel);
  return true;
}

// Moves the definition of H into DYNBSS, reserving aligned room for the program's copy of the
// data. H must be defined in a section on entry.
bool _xol_elf_adjust_dynamic_copy(elf_link_hash_entry *h, xol_section *dynbss) {
  xol_section *sec = h->root.section;
  unsigned power = sec->alignment_power;
  // Shifting a 64-bit one by 64 or more is undefined, so large powers use a fixed mask of 63 ones.
  uint64_t mask = power >= 63 ? ~uint64_t{0} >> 1 : (uint64_t{1} << power) - 1;
  // The largest power of two dividing the value, capped by the section's.
  while ((h->root.value & mask) != 0) {
    mask >>= 1;
    --power;
  }
  if (dynbss->alignment_power < power) dynbss->alignment_power = power;
  // Adding the mask and clearing its bits rounds the end of the section up: 0x14 with mask 7
  // becomes 0x18, the symbol's new offset.
  uint64_t size = dynbss->size + mask;
  size = size < dynbss->size ? ~uint64_t{0} : size & ~mask;
  h->root.section = dynbss;
  h->root.value = size;
  dynbss->size = size + h->size;
  return true;
}

// Tells whether output section P goes without a dynamic section symbol; true means omit. Its
// answer depends on how far the link has come, since choosing index sections narrows what is kept.
bool _xol_elf_link_omit_section_dynsym(xol *, xol_link_info *info, xol_section *p) {
  elf_link_hash_table *t = elf_table(info);
  elf_section_data *d = xol_elf::sdata(p);
  if (d == nullptr) return true;
  switch (d->this_hdr.sh_type) {
    case ELF_SHT_NULL:
    case ELF_SHT_PROGBITS:
    case ELF_SHT_NOBITS: break;
    default: return true;
  }
  if (t == nullptr) return false;
  if (t->tls_sec == p) return false;
  // Once index sections are chosen, they and the TLS section kept above are the only ones left
  // with symbols.
  if (t->text_index_section != nullptr)
    return p != t->text_index_section && p != t->data_index_section;
  // Before that choice, an output ".got", ".got.plt" or ".plt" is omitted only if the linker's own
  // section of that name was placed in it.
  if (t->dynobj != nullptr) {
    for (const char *name : {".got", ".got.plt", ".plt"}) {
      if (std::strcmp(p->name, name) != 0) continue;
      xol_section *ip = xol_get_linker_section(t->dynobj, name);
      return ip != nullptr && ip->output_section == p;
    }
  }
  return false;
}

namespace {

xol_section *first_index_section(xol *output, xol_link_info *info, uint32_t want, uint32_t refuse) {
  const elf_backend_record *be = xol_elf::backend(output);
  for (xol_section *s = output->sections; s != nullptr; s = s->next) {
    // Requires all wanted bits and none of the refused: wanting ALLOC and refusing READONLY, a
    // section with both yields ALLOC | READONLY, which differs from want and is skipped.
    if ((s->flags & (want | refuse)) != want) continue;
    bool omit = be->omit_section_dynsym != nullptr
                    ? be->omit_section_dynsym(output, info, s)
                    : _xol_elf_link_omit_section_dynsym(output, info, s);
    if (!omit) return s;
  }
  return nullptr;
}

}  // namespace

void _xol_elf_init_1_index_section(xol *output, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return;
  t->text_index_section = first_index_section(output, info, SECF_ALLOC, SECF_EXCLUDE);
}

void _xol_elf_init_2_index_sections(xol *output, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return;
  // The data section is searched for first, while text_index_section is normally still null. Were
  // the text section set earlier, the default omission test would reject every other section and
  // this search would find no writable one.
  t->data_index_section =
      first_index_section(output, info, SECF_ALLOC, SECF_READONLY | SECF_EXCLUDE);
  t->text_index_section =
      first_index_section(output, info, SECF_ALLOC | SECF_READONLY, SECF_EXCLUDE);
  // With no read-only candidate, one writable section serves both roles.
  if (t->text_index_section == nullptr) t->text_index_section = t->data_index_section;
}

// Records the first thread-local section of OUTPUT in the hash table and returns it, or null if
// there is none.
xol_section *_xol_elf_tls_setup(xol *output, xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return nullptr;
  xol_section *sec = output->sections;
  while (sec != nullptr && (sec->flags & SECF_THREAD_LOCAL) == 0) sec = sec->next;
  t->tls_sec = sec;
  if (sec != nullptr) {
    unsigned align = sec->alignment_power;
    // The walk ends at the first section that is not thread-local, so it relies on these being
    // adjacent. The first one takes the strictest alignment of the run: powers 3 and 5 give it 5.
    for (xol_section *s = sec->next; s != nullptr && (s->flags & SECF_THREAD_LOCAL); s = s->next)
      if (s->alignment_power > align) align = s->alignment_power;
    sec->alignment_power = align;
  }
  return sec;
}
