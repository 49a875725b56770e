// The ELF final link: after the client has added every input, sized the
// dynamic sections and laid out the output sections, xol_elf_final_link
// writes the output's contents.
//
// The order of the work follows the file: relocations are counted per
// output section so that their REL/RELA sections can be placed, the file
// is laid out (elf-layout.cc), the symbol table is opened after the
// section header table and filled as the link goes on: the null symbol,
// one STT_SECTION symbol per output section, each input's local symbols
// (link-input.cc, while its sections are relocated and copied), the
// globals that became local, then the globals.  ELF requires every local
// before the first global; ".symtab"'s sh_info is the index of the first
// global.  Relocations kept in the output (-r, --emit-relocs) name their
// global symbols by entry until every symbol has an index; they are then
// rewritten.  A dynamic link finally gets its ".dynamic" values, the back
// end's finishing touches and the linker-made sections of the dynamic
// object copied out.
#include "elflink/final-link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xol/merge.h>

#include "elf/elf-constants.h"
#include "elf/elf-output.h"

using namespace xol_elf;

namespace xol_elflink {

// TLS symbol values are measured from this address. Without a TLS section it is 0, so subtracting
// it changes nothing.
xol_vma tls_start(const xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  return t != nullptr && t->tls_sec != nullptr ? t->tls_sec->vma : 0;
}

// Returns 0 on failure and 1 when the symbol was written; other values come from the back end's
// hook and mean that no entry was made. A written symbol's index is the value output->symbol_count
// had before the call, which is why callers read that count first.
int elf_write_output_symbol(elf_final_link_state *st, const char *name, elf_internal_sym *sym,
                            xol_section *sec, elf_link_hash_entry *h) {
  xol *output = st->output;
  const elf_backend_record *be = backend(output);
  if (be->link_output_symbol_hook != nullptr) {
    int r = be->link_output_symbol_hook(st->info, name, sym, sec, h);
    if (r != 1) return r;
  }
  // A symbol without a name, or one in an excluded section, adds nothing to the string table and
  // takes name offset 0.
  if (name == nullptr || *name == 0 || (sec != nullptr && (sec->flags & SECF_EXCLUDE) != 0)) {
    sym->st_name = 0;
  } else {
    uint64_t n = _xol_stringtab_add(st->symbol_strings, name, true, false);
    if (n == static_cast<uint64_t>(-1)) return 0;
    sym->st_name = static_cast<uint32_t>(n);
  }
  // The flush has to come before the swap below, which writes to slot out_sym_count. With a
  // capacity of 20, the 21st symbol first sends the buffered 20 to the file and then lands in slot
  // 0.
  if (st->out_sym_count == st->out_sym_capacity && !elf_flush_output_symbols(st)) return 0;
  const elf_size_info *si = size_info(output);
  void *shndx = nullptr;
  if (st->use_shndx) {
    // The extended index table is addressed by the symbol's final index, not by its buffer slot,
    // because it stays in memory until write_symbol_tables writes it whole. If flushes came only
    // from a full buffer of 20, symbol 25 would use slot 5 of out_syms but byte 100 of out_shndx.
    uint64_t at = static_cast<uint64_t>(output->symbol_count) * 4;
    if (at + 4 > st->out_shndx.size())
      st->out_shndx.resize(std::max(st->out_shndx.size() * 2, at + 4), 0);
    shndx = st->out_shndx.data() + at;
  } else if (sym->st_shndx >= ELF_SHN_LORESERVE && sym->st_shndx < ELF_SHN_BAD) {
    // Without the extended table, a section index in the reserved range cannot be expressed in the
    // symbol, so the link fails here and no entry is written.
    xol_set_error(xol_error_nonrepresentable_section);
    return 0;
  }
  si->swap_symbol_out(output, sym, st->out_syms.data() + st->out_sym_count * si->sizeof_sym, shndx);
  // The two counts part at the first flush: out_sym_count is the fill level of the buffer and
  // returns to 0, while symbol_count runs on and gives the next symbol's index.
  st->out_sym_count++;
  output->symbol_count++;
  return 1;
}

// Appends the buffered symbols to ".symtab" in the file. The header's sh_size counts the bytes
// already written, so sh_offset + sh_size is where the next batch belongs. The seek is repeated
// for each batch because section contents are written elsewhere in the file in between. An empty
// buffer is a success.
bool elf_flush_output_symbols(elf_final_link_state *st) {
  if (st->out_sym_count == 0) return true;
  elf_internal_shdr *h = &tdata(st->output)->symtab_hdr;
  uint64_t bytes = st->out_sym_count * size_info(st->output)->sizeof_sym;
  uint64_t pos = h->sh_offset + h->sh_size;
  if (xol_seek(st->output, static_cast<int64_t>(pos), SEEK_SET) != 0 ||
      xol_bwrite(st->out_syms.data(), bytes, st->output) != static_cast<int64_t>(bytes))
    return false;
  // Size and fill level change only after the write succeeded, so sh_size never counts symbols
  // that did not reach the file.
  h->sh_size += bytes;
  st->out_sym_count = 0;
  return true;
}

}  // namespace xol_elflink

using namespace xol_elflink;

namespace {

// A section of an input that the link dropped (its output section is the
// absolute section), other than the absolute section itself and merged or
// symbols-only sections.
bool is_discarded(const xol_section *s) {
  return s != nullptr && !xol_is_abs_section(s) && s->output_section != nullptr &&
         xol_is_abs_section(s->output_section) && s->info_kind != xol_section_info_kind_merge &&
         s->info_kind != xol_section_info_kind_just_symbols;
}

// A section the linker made: no owner, the output as owner, a
// linker-created section, or one of a linker-made input.
bool linker_made(const xol *output, const xol_section *s) {
  // The null-owner test must stay first, since the last test reads the owner's flags.
  return s->owner == nullptr || s->owner == output || (s->flags & SECF_LINKER_CREATED) != 0 ||
         (s->owner->flags & FILEF_LINKER_MADE) != 0;
}

// A section can have a REL header, a RELA header or both. The result is null for a kind it lacks,
// which entry_count takes as no entries.
elf_internal_shdr *reloc_hdr_of(xol_section *s, bool rela) {
  elf_section_data *d = sdata(s);
  return rela ? d->rela.hdr : d->rel.hdr;
}

// For example, 72 bytes of 24-byte entries give 3. A missing header or a zero entry size gives 0
// and avoids a division by zero.
uint64_t entry_count(const elf_internal_shdr *h) {
  return h == nullptr || h->sh_entsize == 0 ? 0 : h->sh_size / h->sh_entsize;
}

// ------------------------------------------------------------ counting

struct Counts {
  // Set once a piece of the output comes from a SECF_MERGE section; final_link walks the hash
  // table to remap symbols only then.
  bool merged = false;
};

// Walks each output section's pieces and totals their relocations, split into REL and RELA, so
// that size_output_reloc_header can size the relocation sections before the layout is finished. It
// also marks the input sections in use and sets or clears SECF_RELOCS, which later steps test to
// find the sections with relocations.
bool count_relocs(elf_final_link_state *st, Counts *c) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  const elf_backend_record *be = backend(output);
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    elf_section_data *od = sdata(o);
    o->reloc_count = 0;
    od->rel.count = od->rela.count = 0;
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      unsigned count = 0;
      bool from_elf_input = false;
      if (p->type == xol_link_order_type_indirect) {
        xol_section *sec = p->section;
        sec->linker_mark = 1;
        if ((sec->flags & SECF_MERGE) != 0) c->merged = true;
        // An output section that itself consists of relocation records gets no relocation section
        // of its own, so the relocations of its inputs count as none.
        uint32_t otype = od->this_hdr.sh_type;
        if (otype == ELF_SHT_RELA || otype == ELF_SHT_REL)
          count = 0;
        else if (st->emit_relocs)
          count = sec->reloc_count;
        else if (be->count_relocs != nullptr)
          count = be->count_relocs(info, sec);
        // Every format spends at least 8 bytes on a relocation: a count
        // the input's size cannot hold is a bad input.
        if (count != 0 && sec->owner != nullptr &&
            !fits_file(sec->owner, 0, static_cast<uint64_t>(count) * 8)) {
          xol_set_error(xol_error_file_truncated);
          return false;
        }
        from_elf_input = is_elf(sec->owner) && sec->format_data != nullptr &&
                         sec->owner->target->flavour == xol_flavour_elf;
        // When relocations are kept, the split into REL and RELA comes from the input's own
        // headers, as a section may have both kinds. Both headers must lie inside the input file
        // before their sizes are used as counts.
        if (st->emit_relocs && from_elf_input && count != 0) {
          for (bool rela : {false, true}) {
            elf_internal_shdr *h = reloc_hdr_of(sec, rela);
            if (h != nullptr && !fits_file(sec->owner, h->sh_offset, h->sh_size)) {
              xol_set_error(xol_error_file_truncated);
              return false;
            }
          }
          od->rel.count += static_cast<uint32_t>(entry_count(reloc_hdr_of(sec, false)));
          od->rela.count += static_cast<uint32_t>(entry_count(reloc_hdr_of(sec, true)));
          o->reloc_count += count;
          // The entries are already counted by kind; falling through would add them a second time
          // under the output section's preferred kind.
          continue;
        }
      } else if (p->type == xol_link_order_type_section_reloc ||
                 p->type == xol_link_order_type_symbol_reloc) {
        // A relocation requested by the client is one entry, which reloc_link_order writes later.
        count = 1;
      }
      o->reloc_count += count;
      // Where no input headers tell the kind, the output section's use_rela decides which counter
      // grows.
      if (o->use_rela)
        od->rela.count += count;
      else
        od->rel.count += count;
    }
    if (o->reloc_count > 0)
      o->flags |= SECF_RELOCS;
    else
      o->flags &= ~SECF_RELOCS;
    if ((o->flags & SECF_ALLOC) == 0 && !o->vma_set) o->vma = 0;
  }
  return true;
}

// The defined entries of merged sections take their place in the merged
// contents.
bool remap_merged_symbol(xol_link_hash_entry *bh, void *data) {
  auto *output = static_cast<xol *>(data);
  // Only these two types carry a section and a value to move. Returning true in the other cases
  // just lets the traversal go on to the next entry.
  if (bh->type != xol_link_hash_type_defined && bh->type != xol_link_hash_type_defweak) return true;
  xol_section *sec = bh->section;
  if (sec == nullptr || sec->info_kind != xol_section_info_kind_merge) return true;
  elf_section_data *d = sdata(sec);
  if (d == nullptr) return true;
  // The section is passed by address, so the call can move the entry to another section as well as
  // return its new offset. This has to happen before output_extsym turns section and value into an
  // address.
  bh->value = _xol_merged_section_offset(output, &bh->section, d->sec_info, bh->value);
  return true;
}

// Turns the number of counted relocations into a section size, such as 3 entries of 24 bytes into
// 72, and allocates what the link fills in later: the zeroed record bytes, and one hash entry
// pointer per relocation. A product that overflows is reported as a file that is too big.
bool size_output_reloc_header(xol *output, elf_reloc_data *rd) {
  elf_internal_shdr *h = rd->hdr;
  if (h == nullptr) {
    // Counted relocations need a header of the kind counted.
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint64_t size;
  if (mul_overflows(rd->count, h->sh_entsize, &size)) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  h->sh_size = size;
  h->contents = static_cast<unsigned char *>(xol_zalloc(output, size));
  if (h->contents == nullptr && size != 0) return false;
  // The pointers must start as null: adjust_relocs takes null to mean that the record already has
  // its final symbol index. The array comes from calloc and is released by free_state.
  if (rd->hashes == nullptr && rd->count != 0) {
    rd->hashes =
        static_cast<elf_link_hash_entry **>(std::calloc(rd->count, sizeof(elf_link_hash_entry *)));
    if (rd->hashes == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ TLS and order

void set_tls_size(xol_link_info *info) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr || t->tls_sec == nullptr) return;
  xol_section *first = t->tls_sec, *last = first;
  // The TLS segment is taken as the unbroken run of thread-local sections starting at tls_sec; the
  // first section without the flag ends it. Its size is therefore the span from the start of the
  // first to the end of the last, including gaps for alignment.
  for (xol_section *s = first; s != nullptr && (s->flags & SECF_THREAD_LOCAL) != 0; s = s->next)
    last = s;
  uint64_t size = last->size;
  // A last section without contents may still have size 0 here. The end of its last piece then
  // gives the size.
  if (size == 0 && (last->flags & SECF_HAS_CONTENTS) == 0 && last->link_order_tail != nullptr)
    size = last->link_order_tail->offset + last->link_order_tail->size;
  xol_vma end = last->vma + size;
  const elf_backend_record *be = backend(info->output);
  if (be->static_tls_alignment == 1) {
    // The end is rounded up to the first section's alignment. With alignment power 4, a is 16 and
    // an end of 0x1035 becomes 0x1040; for a start of 0x1000 the TLS size is then 0x40. Powers of
    // 63 and up count as alignment 1, which keeps the shift in range.
    uint64_t a = first->alignment_power < 63 ? uint64_t{1} << first->alignment_power : 1;
    end = (end + a - 1) & ~(a - 1);
  }
  t->tls_size = end - first->vma;
}

// The output section of the section an SHF_LINK_ORDER input links to, or
// null when the link is not usable (out of range, no live output section).
xol_section *linked_output(xol *output, xol_section *sec) {
  // The format and class tests come first because the code after them reads ELF data of the owner.
  // The value returned is the linked input section itself, already checked to have a live output
  // section, so order_sections can compute its address without further tests.
  if (!is_elf(sec->owner) || sec->owner->target->flavour != xol_flavour_elf ||
      size_info(sec->owner)->elf_class != size_info(output)->elf_class)
    return nullptr;
  elf_internal_shdr *h = &sdata(sec)->this_hdr;
  if ((h->sh_flags & ELF_SHF_LINK_ORDER) == 0) return nullptr;
  // Link 0 names no section, and an index at or past the section count is out of the table; both
  // make the section count as unordered.
  if (h->sh_link == 0 || h->sh_link >= tdata(sec->owner)->num_sections) return nullptr;
  xol_section *l = xol_section_from_elf_index(sec->owner, h->sh_link);
  if (l == nullptr || l->output_section == nullptr || xol_is_abs_section(l->output_section))
    return nullptr;
  return l;
}

// Places SHF_LINK_ORDER inputs in the order of the sections they link to, by giving them new
// offsets within their output section. It needs the addresses of the layout, and must run before
// process_link_orders, which copies the contents to those offsets. The list of pieces itself is
// not rearranged.
bool order_sections(xol *output) {
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    std::vector<xol_link_order *> ordered;
    xol_link_order *unordered = nullptr;
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      // Remembering the first unordered piece is enough, since one of them beside an ordered piece
      // already makes the output section an error. Sections without ordered pieces are left as
      // they are.
      if (p->type == xol_link_order_type_indirect && linked_output(output, p->section) != nullptr)
        ordered.push_back(p);
      else if (unordered == nullptr)
        unordered = p;
    }
    if (ordered.empty()) continue;
    if (unordered != nullptr) {
      if (unordered->type == xol_link_order_type_indirect)
        xol_core::report("%A has both ordered [`%A' in %B] and unordered [`%A' in %B] sections", o,
                         ordered[0]->section, ordered[0]->section->owner, unordered->section,
                         unordered->section->owner);
      else
        xol_core::report("%A has both ordered and unordered sections", o);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // Calling linked_output again cannot give null here: the pieces in the vector were chosen by
    // that same test.
    auto addr = [&](xol_link_order *p) {
      xol_section *l = linked_output(output, p->section);
      return l->output_section->vma + l->output_offset;
    };
    // The sort is stable, so pieces linked to the same address keep their link order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](xol_link_order *a, xol_link_order *b) { return addr(a) < addr(b); });
    uint64_t off = 0;
    for (xol_link_order *p : ordered) {
      xol_section *s = p->section;
      uint64_t a = s->alignment_power < 63 ? uint64_t{1} << s->alignment_power : 1;
      // Offsets are packed anew from 0, each rounded up to the section's alignment: after 10
      // bytes, a section with alignment power 3 goes to offset 16. Both the section's and the
      // piece's offset are set, so they agree.
      off = (off + a - 1) & ~(a - 1);
      s->output_offset = off;
      p->offset = off;
      off += s->size;
    }
    // The order may need more room than the client gave the section.
    if (off > o->size) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ globals

struct GlobalState {
  elf_final_link_state *st;
  // The traversal is told to stop by a false return, but traverse_globals learns of an error only
  // from this flag, so it has to be set before each such return.
  bool failed = false;
  // Chooses which entries a traversal handles: those forced local when true, the others when
  // false. An entry thus belongs to one kind of pass, and the locals can be written before sh_info
  // is fixed.
  bool forced_local_pass = false;
  // Set when the first local pass holds back a symbol of a linker-made section;
  // write_symbol_tables then runs the pass again after the file symbol.
  bool second_pass_needed = false;
  bool in_second_pass = false;
};

// Whether a hidden versioned definition of a library that was loaded
// because another library needs it satisfies H.  Same-named definitions
// without the hidden bit (which would have resolved H when the symbols
// were added) answer false.
bool check_versioned_symbol(xol_link_info *info, elf_link_hash_entry *h) {
  elf_link_hash_table *t = elf_table(info);
  if (t == nullptr) return false;
  while (h->root.type == xol_link_hash_type_indirect) h = elf_entry(h->root.link);
  xol *exclude = nullptr;
  switch (h->root.type) {
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak:
      // An undefined entry qualifies only if the file that refers to it is a shared library loaded
      // because another library needs it. That file is then left out of the search, as is the
      // defining file in the cases below.
      exclude = h->root.ref_file;
      if (exclude == nullptr || (exclude->flags & FILEF_DYNAMIC) == 0 || !is_elf(exclude) ||
          (tdata(exclude)->dyn_lib_class & elf_dyn_lib_class_from_needed) == 0)
        return false;
      break;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak: exclude = h->root.section->owner; break;
    case xol_link_hash_type_common: exclude = h->root.common->section->owner; break;
    default: return false;
  }
  const char *name = h->root.root.string;
  for (elf_loaded_entry *l = t->loaded; l != nullptr; l = l->next) {
    xol *lib = l->file;
    if (lib == exclude || (lib->flags & FILEF_DYNAMIC) == 0 || !is_elf(lib)) continue;
    elf_file_data *td = tdata(lib);
    // A library without a version table or without dynamic symbols cannot hold a hidden versioned
    // definition.
    if (td->dynversym_section == 0 || td->dynsymtab_section == 0) continue;
    const elf_size_info *si = size_info(lib);
    elf_internal_shdr *hdr = &td->dynsymtab_hdr;
    uint64_t count = hdr->sh_size / si->sizeof_sym;
    // In a dynamic symbol table sh_info is the index of the first non-local symbol, so only the
    // symbols from there on are read.
    uint64_t first = hdr->sh_info;
    if (first >= count) continue;
    uint64_t n = count - first;
    uint64_t vbytes;
    // The version table has one 2-byte word per dynamic symbol, locals included. If it is too
    // short for all of them, the search ends with false rather than going on to the next library.
    if (mul_overflows(count, 2, &vbytes) || td->dynversym_hdr.sh_size < vbytes) return false;
    elf_internal_sym *syms = xol_elf_get_elf_syms(lib, hdr, n, first, nullptr, nullptr, nullptr);
    if (syms == nullptr) return false;
    View versym = View::read(lib, td->dynversym_hdr.sh_offset, vbytes);
    if (!versym) {
      std::free(syms);
      return false;
    }
    bool found = false;
    for (uint64_t i = 0; i < n && !found; i++) {
      elf_internal_sym &s = syms[i];
      if (elf_st_bind(s.st_info) == ELF_STB_LOCAL || s.st_shndx == ELF_SHN_UNDEF) continue;
      const char *sn = xol_elf_string_from_elf_section(lib, hdr->sh_link, s.st_name);
      if (sn == nullptr || std::strcmp(sn, name) != 0) continue;
      uint16_t v = 0;
      // The symbols were read from index first on, but the version words start at symbol 0. With
      // first 3 and i 2, the word is at byte 10.
      const unsigned char *p = versym.data() + (first + i) * 2;
      v = big_endian(lib) ? static_cast<uint16_t>(p[0] << 8 | p[1])
                          : static_cast<uint16_t>(p[1] << 8 | p[0]);
      bool hidden = (v & ELF_VERSYM_HIDDEN) != 0;
      // A definition without the hidden bit counts only when the output defines the symbol itself
      // and has forced it local.
      if (!hidden && !(h->def_regular && h->forced_local)) continue;
      unsigned idx = v & ELF_VERSYM_VERSION;
      // The word 0x8002, for instance, is hidden with version index 2 and matches; hidden index 3
      // does not.
      if (idx == 1 || idx == 2) found = true;
    }
    std::free(syms);
    if (found) return true;
  }
  return false;
}

// ".dynsym" entries are written without an extended index table, so the section index has to fit
// in the symbol itself. An index in the reserved range cannot be expressed there and ends the
// link.
bool check_dynsym_index(xol *output, uint32_t shndx) {
  if (shndx >= ELF_SHN_LORESERVE && shndx < ELF_SHN_BAD) {
    xol_core::report("%B: Too many sections: %d (>= %d)", output,
                     static_cast<int>(tdata(output)->num_sections), 0xff00);
    xol_set_error(xol_error_nonrepresentable_section);
    return false;
  }
  return true;
}

// Stores the low size bytes of v in the byte order of abfd: 0x1234 with size 2 becomes 34 12 in a
// little-endian file and 12 34 in a big-endian one. The size is a parameter because hash table
// words vary in width, while version words have 2 bytes.
void put_word(xol *abfd, unsigned char *p, uint64_t v, unsigned size) {
  bool big = big_endian(abfd);
  for (unsigned i = 0; i < size; i++)
    p[big ? size - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}
// The inverse of put_word, with the same byte order and width.
uint64_t get_word(xol *abfd, const unsigned char *p, unsigned size) {
  bool big = big_endian(abfd);
  uint64_t v = 0;
  for (unsigned i = 0; i < size; i++) v |= uint64_t{p[big ? size - 1 - i : i]} << (8 * i);
  return v;
}

// Writes the ".dynsym" entry of H, its ".hash" chain link and its version
// word.
bool output_dynamic_symbol(GlobalState *g, elf_link_hash_entry *h, elf_internal_sym sym) {
  elf_final_link_state *st = g->st;
  xol *output = st->output;
  const char *name = h->root.root.string;
  const char *at = std::strrchr(name, '@');
  // The last '@' decides, and only with text after it: "f@@V1" needs a version section, "f@" does
  // not.
  if (at != nullptr && at[1] != 0 && st->versym_section == nullptr) {
    xol_core::report("%B: No symbol version section for versioned symbol `%s'", output, name);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  const elf_size_info *si = size_info(output);
  xol_section *dynsym = st->dynsym_section;
  uint64_t at_byte;
  // The entry must lie wholly within the section, whose size was fixed before the link. The caller
  // has already ruled out a dynindx of -1.
  if (mul_overflows(static_cast<uint64_t>(h->dynindx), si->sizeof_sym, &at_byte) ||
      at_byte + si->sizeof_sym > dynsym->size || dynsym->contents == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // The dynamic table has its own string table, hence another name offset. The symbol was passed
  // by value, so the caller's copy for ".symtab" is not affected.
  sym.st_name = static_cast<uint32_t>(h->dynstr_index);
  if (!check_dynsym_index(output, sym.st_shndx)) return false;
  si->swap_symbol_out(output, &sym, dynsym->contents + at_byte, nullptr);

  elf_link_hash_table *t = elf_table(st->info);
  xol_section *hash = st->hash_section;
  if (hash != nullptr && hash->contents != nullptr && t->bucketcount != 0) {
    unsigned ent = sdata(hash)->this_hdr.sh_entsize != 0
                       ? static_cast<unsigned>(sdata(hash)->this_hdr.sh_entsize)
                       : si->sizeof_hash_entry;
    // The hash table is two header words, then the buckets, then one chain word per dynamic
    // symbol. With 3 buckets, 4-byte words, hash value 10 and dynindx 5, the bucket is 1 at byte
    // 12 and the chain word is at byte 40.
    uint64_t bucket = h->u.dynhash_value % t->bucketcount;
    uint64_t bpos = (2 + bucket) * ent;
    uint64_t cpos = (2 + t->bucketcount + static_cast<uint64_t>(h->dynindx)) * ent;
    if (bpos + ent <= hash->size && cpos + ent <= hash->size) {
      // The symbol goes to the front of its bucket's chain: the old head becomes its chain link,
      // then the bucket names the symbol. The old head must be read before the bucket is
      // overwritten. A bucket that was 0 gives a link of 0, which ends the chain.
      uint64_t chain = get_word(output, hash->contents + bpos, ent);
      put_word(output, hash->contents + cpos, chain, ent);
      put_word(output, hash->contents + bpos, static_cast<uint64_t>(h->dynindx), ent);
    }
  }
  xol_section *versym = st->versym_section;
  if (versym != nullptr && versym->contents != nullptr &&
      (static_cast<uint64_t>(h->dynindx) + 1) * 2 <= versym->size) {
    uint16_t v;
    // A symbol that only a library defines takes its version number from that library's version
    // record, or 0 if it has none.
    if (h->def_dynamic && !h->def_regular) {
      v = h->verinfo.lib_version != nullptr
              ? static_cast<uint16_t>(h->verinfo.lib_version->vd_exp + 1)
              : 0;
    } else {
      // Version word 1 stands for a global symbol without a version. A version from the script is
      // numbered after it: vernum 1 gives 2, or 3 when a default version is created as well.
      v = 1;
      if (h->verinfo.script_version != nullptr) {
        v = static_cast<uint16_t>(h->verinfo.script_version->vernum + 1);
        if (st->info->create_default_version) v++;
      }
    }
    if (h->hidden) v |= ELF_VERSYM_HIDDEN;
    put_word(output, versym->contents + static_cast<uint64_t>(h->dynindx) * 2, v, 2);
  }
  return true;
}

// One global entry of the traversal.
bool output_extsym(xol_link_hash_entry *bh, void *data) {
  // Returning true means go on to the next entry, also for entries that write nothing; each false
  // return is preceded by setting failed. An entry can be kept out of ".symtab" and still get its
  // dynamic symbol, so the strip decision in step 4 is applied in full only in step 10.
  auto *g = static_cast<GlobalState *>(data);
  elf_final_link_state *st = g->st;
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_link_hash_table *table = elf_table(info);
  const elf_backend_record *be = backend(output);
  elf_link_hash_entry *h = elf_entry(bh);
  // A warning entry only wraps the symbol it warns about, so the work is done on the entry it
  // links to.
  if (h->root.type == xol_link_hash_type_warning) {
    h = elf_entry(h->root.link);
    if (h == nullptr || h->root.type == xol_link_hash_type_new) return true;
  }
  if (h->root.type == xol_link_hash_type_new) return true;
  const char *name = h->root.root.string;

  // 1. The pass.
  if (g->forced_local_pass) {
    if (!h->forced_local) return true;
    // The second pass takes just the symbols the first one may have held back, those defined in
    // linker-made sections. The other forced-local entries are already written and would otherwise
    // appear twice.
    if (g->in_second_pass && !(is_defined(h) && h->root.section->output_section != nullptr &&
                               linker_made(output, h->root.section)))
      return true;
  } else if (h->forced_local) {
    return true;
  }

  // 2. Undefined symbols that shared libraries reference.
  if (h->root.type == xol_link_hash_type_undefined && h->ref_dynamic &&
      (!h->ref_regular || info->gc_sections) &&
      !(be->ignore_undef_symbol != nullptr && be->ignore_undef_symbol(h)) &&
      info->unresolved_in_shared != xol_report_mode_ignore && !check_versioned_symbol(info, h)) {
    // The referring file is passed on only when the reference does not come from a regular input.
    // A false answer from the callback ends the link; a true one lets the symbol be written as
    // undefined.
    if (!info->callbacks->undefined_symbol(info, name, h->ref_regular ? nullptr : h->root.ref_file,
                                           nullptr, 0,
                                           info->unresolved_in_shared == xol_report_mode_error)) {
      xol_set_error(xol_error_bad_value);
      g->failed = true;
      return false;
    }
  }

  // 3. Local definitions an executable's libraries need.
  if (info->executable && !info->relocatable && h->forced_local && h->def_regular &&
      h->ref_dynamic && h->ref_dynamic_nonweak && !h->dynamic_def &&
      !check_versioned_symbol(info, h)) {
    // The executable defines the symbol but has made it local, while a shared library has a strong
    // reference to it. At run time the library could not find it, so the link fails here. The
    // visibility only picks the wording.
    const char *fmt;
    switch (visibility(h->other)) {
      case 1: fmt = "%B: internal symbol `%s' in %B is referenced by DSO"; break;
      case 2: fmt = "%B: hidden symbol `%s' in %B is referenced by DSO"; break;
      default: fmt = "%B: local symbol `%s' in %B is referenced by DSO"; break;
    }
    // An absolute symbol has no input section whose owner could be named, so the message names the
    // output instead.
    xol *definer = xol_is_abs_section(h->root.section) ? output : h->root.section->owner;
    xol_core::report(fmt, output, definer, name);
    xol_set_error(xol_error_bad_value);
    g->failed = true;
    return false;
  }

  // 4. Whether the entry stays out of ".symtab".
  bool strip;
  bool defined = is_defined(h);
  // An index of -2 marks a symbol that a kept relocation refers to. It has to reach ".symtab"
  // whatever the strip settings say, because adjust_relocs aborts on a negative index.
  if (h->indx == -2)
    strip = false;
  else if ((h->def_dynamic || h->ref_dynamic || h->root.type == xol_link_hash_type_new) &&
           !h->def_regular && !h->ref_regular)
    strip = true;
  else if (info->strip == xol_strip_mode_all)
    strip = true;
  else if (info->strip == xol_strip_mode_some &&
           (info->keep_hash == nullptr ||
            xol_hash_lookup(info->keep_hash, name, false, false) == nullptr))
    strip = true;
  else if (defined && info->strip_discarded && is_discarded(h->root.section))
    strip = true;
  else if (defined && h->root.section->owner != nullptr &&
           (h->root.section->owner->flags & FILEF_PLUGIN) != 0)
    strip = true;
  else if (is_undefined(h) && h->root.ref_file != nullptr &&
           (h->root.ref_file->flags & FILEF_PLUGIN) != 0)
    strip = true;
  else
    strip = false;
  // A stripped entry is finished here unless it has a dynamic symbol, is an IFUNC or is forced
  // local. Those go on, since the back end or ".dynsym" may still need them.
  if (strip && h->dynindx == -1 && h->type != ELF_STT_GNU_IFUNC && !h->forced_local) return true;

  // 5. The symbol.
  elf_internal_sym sym{};
  sym.st_size = h->size;
  sym.st_other = h->other;
  sym.st_target_internal = h->target_internal;
  unsigned bind;
  // Visibility has no meaning for a local symbol, so the low two bits of st_other are cleared: 2
  // (hidden) becomes 0.
  if (h->forced_local) {
    bind = ELF_STB_LOCAL;
    sym.st_other &= static_cast<unsigned char>(~3u);
  } else if (h->unique_global && h->def_regular) {
    bind = ELF_STB_GNU_UNIQUE;
  } else if (h->root.type == xol_link_hash_type_undefweak ||
             h->root.type == xol_link_hash_type_defweak) {
    bind = ELF_STB_WEAK;
    if (h->root.type == xol_link_hash_type_defweak && h->root.secondary &&
        (info->relocatable || (!info->executable && info->secondary_in_shared)))
      bind = ELF_STB_SECONDARY;
  } else {
    bind = ELF_STB_GLOBAL;
  }
  unsigned type = h->type;
  // Binding goes in the high four bits and type in the low four, so a global function (1 and 2)
  // gives 0x12.
  sym.st_info = static_cast<unsigned char>(bind << 4 | (type & 0xf));

  // 6. Section and value.
  xol_section *input_sec = nullptr;
  switch (h->root.type) {
    case xol_link_hash_type_undefined:
    case xol_link_hash_type_undefweak:
      input_sec = xol_und_section_ptr;
      sym.st_shndx = ELF_SHN_UNDEF;
      break;
    case xol_link_hash_type_defined:
    case xol_link_hash_type_defweak: {
      input_sec = h->root.section;
      xol_section *o = input_sec->output_section;
      // A definition whose section has no place in the output is written as undefined.
      if (o == nullptr) {
        sym.st_shndx = ELF_SHN_UNDEF;
        input_sec = xol_und_section_ptr;
        break;
      }
      uint32_t idx = _xol_elf_section_from_xol_section(output, o);
      if (idx == 0xfffffeffu) {
        xol_core::report("%B: could not find output section %A for input section %A", output, o,
                         input_sec);
        xol_set_error(xol_error_nonrepresentable_section);
        g->failed = true;
        return false;
      }
      sym.st_shndx = idx;
      // In a relocatable output the value stays relative to the section. Value 0x10 in an input
      // placed at 0x40 gives 0x50; a final link adds the section's address, 0x1000 say, for
      // 0x1050. A TLS symbol then has the start of the TLS segment taken off again.
      sym.st_value = h->root.value + input_sec->output_offset;
      if (!info->relocatable) {
        sym.st_value += o->vma;
        if (type == ELF_STT_TLS) {
          // Without a TLS segment only a collected section may hold one.
          if (table->tls_sec == nullptr && !(info->gc_sections && !input_sec->gc_mark)) {
            xol_set_error(xol_error_bad_value);
            g->failed = true;
            return false;
          }
          sym.st_value -= tls_start(info);
        }
      }
      // With one file symbol counted, write_symbol_tables writes a nameless file symbol between
      // the two local passes. Symbols of linker-made sections wait for it, so that they do not
      // seem to belong to the last input's source file. Returning here, before step 7, keeps the
      // later steps from running twice for them.
      if (g->forced_local_pass && st->file_symbol_count == 1) {
        bool late = linker_made(output, input_sec);
        if (late && !g->in_second_pass) {
          g->second_pass_needed = true;
          return true;
        }
      }
      break;
    }
    case xol_link_hash_type_common:
      input_sec = h->root.common->section;
      sym.st_shndx = be->common_section_index != nullptr ? be->common_section_index(input_sec)
                                                         : ELF_SHN_COMMON;
      // The value of a common symbol is its alignment rather than an address: alignment power 4
      // gives 16.
      sym.st_value = uint64_t{1} << h->root.common->alignment_power;
      break;
    default: return true;  // an indirect entry: its target is written under its own name
  }

  // 7. The back end's dynamic symbol.
  bool dyn_sections = table != nullptr && table->dynamic_sections_created;
  // Two kinds of symbol go to the back end: IFUNCs defined in a regular input of a final link, and
  // symbols of a dynamic link that are dynamic or were forced local in a shared or PIE output. An
  // undefined weak symbol that is forced local and has non-default visibility is left out. The
  // hook can change the symbol, so it runs before either table is written.
  if ((type == ELF_STT_GNU_IFUNC && h->def_regular && !info->relocatable) ||
      ((h->dynindx != -1 || h->forced_local) && dyn_sections &&
       (!h->forced_local ||
        ((info->shared || info->pie) &&
         !(h->root.type == xol_link_hash_type_undefweak && visibility(h->other) != 0))))) {
    if (be->finish_dynamic_symbol != nullptr && !be->finish_dynamic_symbol(output, info, h, &sym)) {
      g->failed = true;
      return false;
    }
  }

  // 8. Undefined results.
  if (sym.st_shndx == ELF_SHN_UNDEF && h->ref_regular &&
      (elf_st_bind(sym.st_info) == ELF_STB_GLOBAL || elf_st_bind(sym.st_info) == ELF_STB_WEAK ||
       elf_st_bind(sym.st_info) == ELF_STB_SECONDARY)) {
    // The binding of an undefined symbol follows the references of the regular inputs, not the
    // definition a library may have: one strong reference makes it global, otherwise it is weak.
    // An IFUNC becomes a plain function, as its resolver is not in this output.
    unsigned t = elf_st_type(sym.st_info);
    if (t == ELF_STT_GNU_IFUNC) t = ELF_STT_FUNC;
    unsigned b = h->ref_regular_nonweak ? ELF_STB_GLOBAL : ELF_STB_WEAK;
    sym.st_info = static_cast<unsigned char>(b << 4 | t);
  }
  // The size known here comes from the library's definition and does not belong on an undefined
  // symbol.
  if (sym.st_shndx == ELF_SHN_UNDEF && h->def_dynamic && !h->def_regular) sym.st_size = 0;
  // Non-default visibility says that the definition must be in this output, so no library can
  // supply it at run time. A strong reference of this kind without a definition is an error; a
  // weak one may stay undefined.
  if (!info->relocatable && sym.st_shndx == ELF_SHN_UNDEF && !h->def_regular &&
      visibility(sym.st_other) != 0 && elf_st_bind(sym.st_info) != ELF_STB_WEAK &&
      !h->forced_local) {
    const char *fmt = visibility(sym.st_other) == 3   ? "%B: protected symbol `%s' isn't defined"
                      : visibility(sym.st_other) == 1 ? "%B: internal symbol `%s' isn't defined"
                                                      : "%B: hidden symbol `%s' isn't defined";
    xol_core::report(fmt, output, name);
    xol_set_error(xol_error_bad_value);
    g->failed = true;
    return false;
  }

  // 9. The dynamic symbol table.
  if (st->dynsym_section != nullptr && h->dynindx != -1 && dyn_sections &&
      !output_dynamic_symbol(g, h, sym)) {
    g->failed = true;
    return false;
  }

  // 10. ".symtab".
  if (strip || (input_sec != nullptr && (input_sec->flags & SECF_EXCLUDE) != 0)) return true;
  // The index has to be taken before the write, which advances the count.
  int64_t index = output->symbol_count;
  int r = elf_write_output_symbol(st, name, &sym, input_sec, h);
  if (r == 0) {
    g->failed = true;
    return false;
  }
  // Any result other than 0 and 1 means the hook kept the symbol out of the table. That is fine
  // unless a kept relocation needs its index, in which case no correct record could be written.
  if (r == 1)
    h->indx = index;
  else if (h->indx == -2)
    XOL_ABORT();
  return true;
}

// Success is judged by the failed flag alone; the callback sets it before it stops the walk.
bool traverse_globals(GlobalState *g) {
  xol_link_hash_traverse(g->st->info->hash, output_extsym, g);
  return !g->failed;
}

// A nameless file symbol ends the group of locals that belongs to the file symbol before it, so
// locals written afterwards are not credited to the last input's source.
bool write_file_symbol(elf_final_link_state *st) {
  elf_internal_sym sym{};
  sym.st_info = static_cast<unsigned char>(ELF_STB_LOCAL << 4 | ELF_STT_FILE);
  sym.st_shndx = ELF_SHN_ABS;
  return elf_write_output_symbol(st, nullptr, &sym, xol_abs_section_ptr, nullptr) != 0;
}

// ------------------------------------------------------------ dynamic locals

bool output_dynamic_locals(elf_final_link_state *st) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_link_hash_table *t = elf_table(info);
  xol_section *dynsym = st->dynsym_section;
  // No dynamic symbol table, or one whose section was dropped, leaves nothing to write and is not
  // an error.
  if (dynsym == nullptr || dynsym->contents == nullptr ||
      (dynsym->output_section != nullptr && xol_is_abs_section(dynsym->output_section)))
    return true;
  const elf_size_info *si = size_info(output);
  int64_t last = 0;
  // Symbols go to indices assigned earlier, so the order of the calls does not matter. The highest
  // index written is kept, as sh_info is derived from it.
  auto put = [&](int64_t index, elf_internal_sym *sym) {
    uint64_t at;
    if (index < 0 || mul_overflows(static_cast<uint64_t>(index), si->sizeof_sym, &at) ||
        at + si->sizeof_sym > dynsym->size) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (!check_dynsym_index(output, sym->st_shndx)) return false;
    si->swap_symbol_out(output, sym, dynsym->contents + at, nullptr);
    last = std::max(last, index);
    return true;
  };
  if (info->shared || t->is_relocatable_executable) {
    for (xol_section *o = output->sections; o != nullptr; o = o->next) {
      int64_t di = sdata(o)->dynindx;
      // Index 0 is the null symbol, so 0 or less means that the section has no dynamic symbol.
      if (di <= 0) continue;
      elf_internal_sym sym{};
      sym.st_info = static_cast<unsigned char>(ELF_STB_LOCAL << 4 | ELF_STT_SECTION);
      sym.st_shndx = sdata(o)->this_idx;
      sym.st_value = o->vma;
      // Section index 0 would turn the section symbol into an undefined one.
      if (sym.st_shndx == 0) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (!put(di, &sym)) return false;
    }
  }
  for (elf_dynamic_local_record *e = t->dynlocal; e != nullptr; e = e->next) {
    if (e->symbol == nullptr) continue;
    // The changes go to a copy. The record keeps the input's section index and value, which the
    // lines below still read after the copy's index has been replaced.
    elf_internal_sym sym = *e->symbol;
    sym.st_other &= static_cast<unsigned char>(~3u);
    xol_section *s = xol_section_from_elf_index(e->input, e->symbol->st_shndx);
    // The section number and value are moved from the input to the output. A symbol whose index
    // names no such section, or one without an output section, keeps both as they were.
    if (s != nullptr && s->output_section != nullptr) {
      sym.st_shndx = sdata(s->output_section)->this_idx;
      sym.st_value = s->output_section->vma + s->output_offset + e->symbol->st_value;
    }
    if (!put(e->dynindx, &sym)) return false;
  }
  // One past the highest local index: 5 if the last local is 4. With no locals written it is 1,
  // since the null symbol counts as local.
  sdata(dynsym->output_section != nullptr ? dynsym->output_section : dynsym)->this_hdr.sh_info =
      static_cast<uint32_t>(last + 1);
  return true;
}

// ------------------------------------------------------------ relocations

// The relocation a client made (a section or symbol relocation piece).
bool reloc_link_order(elf_final_link_state *st, xol_section *o, xol_link_order *p) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  xol_link_order_reloc *lr = p->reloc;
  // A null howto means that the output format has no such relocation, and the link stops.
  const xol_reloc_howto *howto = xol_reloc_type_lookup(output, lr->reloc);
  if (howto == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  int64_t addend = lr->addend;
  elf_section_data *od = sdata(o);
  elf_reloc_data *rd = od->rel.hdr != nullptr ? &od->rel : &od->rela;
  // The count was reset to 0 after sizing and now serves as the number of records written so far.
  // This test makes sure that one more record fits in the space that count_relocs reserved.
  if (rd->hdr == nullptr || rd->hashes == nullptr || rd->hdr->contents == nullptr ||
      (static_cast<uint64_t>(rd->count) + 1) * rd->hdr->sh_entsize > rd->hdr->sh_size) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  uint64_t indx = 0;
  if (p->type == xol_link_order_type_section_reloc) {
    // target_index is the index of the output section's own symbol, set in step 8 of final_link. A
    // value of 0 means that there is none to refer to.
    if (lr->section == nullptr || lr->section->target_index == 0) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    indx = static_cast<uint64_t>(lr->section->target_index);
  } else {
    elf_link_hash_entry *h =
        elf_entry(xol_wrapped_link_hash_lookup(output, info, lr->name, false, false, true));
    // A symbol defined in the output is replaced by the symbol of its output section, with the
    // section's place added to the addend. That index is already known, so the hashes slot stays
    // null and adjust_relocs leaves the record alone.
    if (h != nullptr && is_defined(h) && h->root.section->output_section != nullptr) {
      xol_section *s = h->root.section;
      indx = static_cast<uint64_t>(s->output_section->target_index);
      addend += static_cast<int64_t>(s->output_section->vma + s->output_offset);
    } else if (h != nullptr) {
      // The symbol's index is not known yet. The -2 makes output_extsym write it in spite of
      // stripping, and the hashes slot lets adjust_relocs put in the index later; until then the
      // record holds symbol 0.
      h->indx = -2;
      rd->hashes[rd->count] = h;
    } else {
      // The name is unknown to the link. The callback decides whether to go on, in which case the
      // record refers to symbol 0.
      if (!info->callbacks->unattached_reloc(info, lr->name, nullptr, nullptr, 0)) return false;
    }
  }

  // This kind of relocation keeps its addend in the section contents, so the relocated field is
  // built in a zeroed buffer and written at the piece's offset. On overflow the callback decides
  // whether the link continues.
  if (howto->partial_inplace && addend != 0) {
    unsigned size = xol_get_reloc_size(howto);
    std::vector<unsigned char> buf(size ? size : 1, 0);
    xol_reloc_status r =
        _xol_relocate_contents(howto, output, static_cast<xol_vma>(addend), buf.data());
    if (r == xol_reloc_status_overflow &&
        !info->callbacks->reloc_overflow(
            info, nullptr,
            p->type == xol_link_order_type_section_reloc ? lr->section->name : lr->name,
            howto->name, static_cast<xol_vma>(addend), nullptr, nullptr, 0))
      return false;
    if (!xol_set_section_contents(output, o, buf.data(), static_cast<int64_t>(p->offset), size))
      return false;
  }

  const elf_size_info *si = size_info(output);
  elf_internal_rela irel[3] = {};
  // Relocation offsets are relative to the section in a relocatable output and addresses
  // otherwise: offset 0x20 in a section at 0x1000 becomes 0x1020 in a final link.
  xol_vma offset = p->offset + (info->relocatable ? 0 : o->vma);
  // Some formats keep several internal relocations in one external record. They share the offset,
  // but only the first gets the symbol and type.
  for (unsigned i = 0; i < si->int_rels_per_ext_rel && i < 3; i++) irel[i].r_offset = offset;
  // The symbol index sits above the type, by 8 bits in 32-bit files and by 32 in 64-bit ones.
  // Index 5 with type 2 gives 0x502 or 0x500000002.
  irel[0].r_info =
      si->elf_class == ELF_CLASS32 ? (indx << 8 | howto->type) : (indx << 32 | howto->type);
  unsigned char *dst = rd->hdr->contents + static_cast<uint64_t>(rd->count) * rd->hdr->sh_entsize;
  if (rd->hdr->sh_type == ELF_SHT_REL) {
    si->swap_reloc_out(output, irel, dst);
  } else {
    // Only RELA records have a field for the addend.
    irel[0].r_addend = addend;
    si->swap_reloca_out(output, irel, dst);
  }
  rd->count++;
  return true;
}

bool adjust_relocs(xol *output, elf_reloc_data *rd) {
  // Works through the records written during the link and fills in the symbol indices that were
  // unknown then. It can run only after all globals are written, because output_extsym sets indx
  // as it writes each one.
  elf_internal_shdr *h = rd->hdr;
  if (h == nullptr || rd->hashes == nullptr) return true;
  const elf_size_info *si = size_info(output);
  bool rela;
  // The entry size tells which record format the section holds; no other size can be decoded, so
  // it aborts.
  if (h->sh_entsize == si->sizeof_rel)
    rela = false;
  else if (h->sh_entsize == si->sizeof_rela)
    rela = true;
  else
    XOL_ABORT();
  unsigned shift = si->elf_class == ELF_CLASS32 ? 8 : 32;
  uint64_t type_mask = si->elf_class == ELF_CLASS32 ? 0xffu : 0xffffffffu;
  for (uint32_t i = 0; i < rd->count; i++) {
    elf_link_hash_entry *e = rd->hashes[i];
    if (e == nullptr) continue;
    // A negative index means that the symbol never reached ".symtab", so the record would name a
    // wrong one.
    if (e->indx < 0) XOL_ABORT();
    unsigned char *p = h->contents + static_cast<uint64_t>(i) * h->sh_entsize;
    elf_internal_rela r{};
    if (rela)
      si->swap_reloca_in(output, p, &r);
    else
      si->swap_reloc_in(output, p, &r);
    // The type bits are kept and the symbol bits replaced. In a 32-bit file, type 2 with index 9
    // gives 0x902.
    r.r_info = static_cast<uint64_t>(e->indx) << shift | (r.r_info & type_mask);
    if (rela)
      si->swap_reloca_out(output, &r, p);
    else
      si->swap_reloc_out(output, &r, p);
  }
  return true;
}

// ------------------------------------------------------------ dynamic relocations

struct DynRel {
  uint64_t sym_mask;  // symbol bits, then the offset of the first of its run
  // The back end's class for the relocation, or 0 without a hook. Class 1 goes to the front and is
  // what the relative count covers; classes 2 and 3 come after the others of the same symbol.
  int type_class;
  elf_internal_rela rela;
};

int64_t sort_dynamic_relocs(xol *output, xol_link_info *info, xol_section **psec) {
  // Reads the records of all pieces into one array, sorts it and writes them back over the same
  // slots, so records can move from one input piece to another. Returns how many class 1 records
  // lead the section. *psec is set only when the sort was done; on 0 without it the section is as
  // it was.
  const elf_size_info *si = size_info(output);
  const elf_backend_record *be = backend(output);
  xol_section *rela_dyn = xol_get_section_by_name(output, ".rela.dyn");
  xol_section *rel_dyn = xol_get_section_by_name(output, ".rel.dyn");
  bool use_rela;
  xol_section *dyn;
  if (rela_dyn != nullptr && rela_dyn->size != 0 && rel_dyn != nullptr && rel_dyn->size != 0) {
    // Both sections have data, so the piece sizes must show which record size is in use. With
    // records of 24 and 16 bytes, a piece of 72 votes for RELA, one of 32 for REL, 48 fits both
    // and says nothing, and 20 fits neither and is an error.
    bool vote_rel = false, vote_rela = false;
    for (xol_section *o : {rela_dyn, rel_dyn})
      for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
        if (p->type != xol_link_order_type_indirect) continue;
        uint64_t sz = p->section->size;
        bool a = sz % si->sizeof_rela == 0, b = sz % si->sizeof_rel == 0;
        if (a && !b) vote_rela = true;
        if (b && !a) vote_rel = true;
        if (!a && !b) {
          xol_core::report("%B: Unable to sort relocs - they are of an unknown size", output);
          xol_set_error(xol_error_invalid_operation);
          return 0;
        }
      }
    if (vote_rel && vote_rela) {
      xol_core::report("%B: Unable to sort relocs - they are in more than one size", output);
      xol_set_error(xol_error_invalid_operation);
      return 0;
    }
    // If no piece gave a clear vote, RELA is assumed.
    use_rela = !vote_rel;
    dyn = use_rela ? rela_dyn : rel_dyn;
  } else if (rela_dyn != nullptr && rela_dyn->size != 0) {
    use_rela = true;
    dyn = rela_dyn;
  } else if (rel_dyn != nullptr && rel_dyn->size != 0) {
    use_rela = false;
    dyn = rel_dyn;
  } else {
    return 0;
  }
  unsigned rec = use_rela ? si->sizeof_rela : si->sizeof_rel;
  uint64_t total = 0;
  for (xol_link_order *p = dyn->link_order_head; p != nullptr; p = p->next)
    if (p->type == xol_link_order_type_indirect) total += p->section->size;
  // The slot arithmetic below needs pieces that fill the section completely. With gaps or other
  // kinds of pieces in it, the section is left unsorted.
  if (total != dyn->size) return 0;
  uint64_t count = dyn->size / rec;
  if (count == 0) return 0;
  std::vector<DynRel> elts(count);
  // Masks the type out of r_info, leaving the symbol bits as the sort key.
  uint64_t mask = si->elf_class == ELF_CLASS32 ? ~uint64_t{0xff} : ~uint64_t{0xffffffff};
  for (xol_link_order *p = dyn->link_order_head; p != nullptr; p = p->next) {
    if (p->type != xol_link_order_type_indirect) continue;
    xol_section *s = p->section;
    if (s->contents == nullptr && s->size != 0) return 0;
    // A piece's slots follow from its offset in the output section: at offset 48 with 24-byte
    // records it starts at slot 2. The write-back loop uses the same formula, so it covers exactly
    // the slots read here.
    uint64_t first = s->output_offset / rec;
    for (uint64_t off = 0; off + rec <= s->size; off += rec) {
      uint64_t i = first + off / rec;
      if (i >= count) return 0;
      if (use_rela)
        si->swap_reloca_in(output, s->contents + off, &elts[i].rela);
      else
        si->swap_reloc_in(output, s->contents + off, &elts[i].rela);
      elts[i].type_class =
          be->reloc_type_class != nullptr ? be->reloc_type_class(&elts[i].rela) : 0;
      elts[i].sym_mask = elts[i].rela.r_info & mask;
    }
  }
  // The first sort puts class 1 in front and brings the records of one symbol together in order of
  // offset. The loop that follows depends on both.
  std::stable_sort(elts.begin(), elts.end(), [](const DynRel &a, const DynRel &b) {
    bool ra = a.type_class == 1, rb = b.type_class == 1;
    if (ra != rb) return ra;
    if (a.sym_mask != b.sym_mask) return a.sym_mask < b.sym_mask;
    return a.rela.r_offset < b.rela.r_offset;
  });
  uint64_t relative = 0;
  while (relative < count && elts[relative].type_class == 1) relative++;
  // Each symbol's key is replaced by the lowest offset in its run, which is the first one after
  // the sort. If A has offsets 0x30 and 0x50 and B has 0x10, the keys are 0x30 and 0x10, so B's
  // run will come before A's.
  for (uint64_t i = relative; i < count;) {
    uint64_t j = i;
    uint64_t first_off = elts[i].rela.r_offset;
    uint64_t sym = elts[i].sym_mask;
    while (j < count && elts[j].sym_mask == sym) elts[j++].sym_mask = first_off;
    i = j;
  }
  // Ranks the classes for the second sort: 3 last, 2 before it, the rest first. It matters only
  // between records with equal keys.
  auto rank = [](int c) { return c == 3 ? 2 : c == 2 ? 1 : 0; };
  // The second sort orders the runs by their first offset but keeps the records of one symbol
  // together, which lets the dynamic linker reuse a symbol lookup. The class 1 records at the
  // front are not touched.
  std::stable_sort(elts.begin() + static_cast<int64_t>(relative), elts.end(),
                   [&](const DynRel &a, const DynRel &b) {
                     if (a.sym_mask != b.sym_mask) return a.sym_mask < b.sym_mask;
                     if (rank(a.type_class) != rank(b.type_class))
                       return rank(a.type_class) < rank(b.type_class);
                     return a.rela.r_offset < b.rela.r_offset;
                   });
  for (xol_link_order *p = dyn->link_order_head; p != nullptr; p = p->next) {
    if (p->type != xol_link_order_type_indirect) continue;
    xol_section *s = p->section;
    uint64_t first = s->output_offset / rec;
    for (uint64_t off = 0; off + rec <= s->size; off += rec) {
      uint64_t i = first + off / rec;
      if (use_rela)
        si->swap_reloca_out(output, &elts[i].rela, s->contents + off);
      else
        si->swap_reloc_out(output, &elts[i].rela, s->contents + off);
    }
  }
  (void)info;
  *psec = dyn;
  return static_cast<int64_t>(relative);
}

// The ".dynamic" values the link knows only now.
bool fill_dynamic(elf_final_link_state *st, int64_t relative, xol_section *sorted) {
  // Goes through ".dynamic" in memory and rewrites the entries whose values depend on the finished
  // layout. Within the switch, continue leaves an entry as it is, while break goes on to store it.
  // finish_dynamic copies the section to the file afterwards.
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_link_hash_table *t = elf_table(info);
  xol_section *dyn = xol_get_section_by_name(t->dynobj, ".dynamic");
  if (dyn == nullptr || dyn->contents == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  const elf_size_info *si = size_info(output);
  unsigned ent = si->sizeof_dyn;
  bool relcount_done = false;
  for (uint64_t off = 0; off + ent <= dyn->size; off += ent) {
    elf_internal_dyn d;
    si->swap_dyn_in(t->dynobj, dyn->contents + off, &d);
    const char *name = nullptr;
    bool want_size = false;
    switch (d.d_tag) {
      case ELF_DT_NULL:
        // The first null entry is turned into the relative count, but only if another entry
        // follows, because the table must still end with a null one. With 16-byte entries and a
        // table of 0x100 bytes, offset 0xe0 can be used and 0xf0 cannot.
        if (relative > 0 && !relcount_done && off + 2 * ent <= dyn->size && sorted != nullptr) {
          d.d_tag =
              sdata(sorted)->this_hdr.sh_type == ELF_SHT_RELA ? ELF_DT_RELACOUNT : ELF_DT_RELCOUNT;
          d.d_val = static_cast<uint64_t>(relative);
          relcount_done = true;
          break;
        }
        continue;
      case ELF_DT_INIT:
      case ELF_DT_FINI: {
        const char *fn = d.d_tag == ELF_DT_INIT ? info->init_function : info->fini_function;
        // Without a function name, or when the name is not defined, the entry keeps the value it
        // had.
        if (fn == nullptr) continue;
        elf_link_hash_entry *h =
            elf_entry(xol_link_hash_lookup(info->hash, fn, false, false, true));
        if (h == nullptr || !is_defined(h)) continue;
        xol_section *s = h->root.section;
        d.d_val = s->output_section != nullptr
                      ? h->root.value + s->output_section->vma + s->output_offset
                      : 0;
        break;
      }
      case ELF_DT_PREINIT_ARRAYSZ:
        name = ".preinit_array";
        want_size = true;
        break;
      case ELF_DT_INIT_ARRAYSZ:
        name = ".init_array";
        want_size = true;
        break;
      case ELF_DT_FINI_ARRAYSZ:
        name = ".fini_array";
        want_size = true;
        break;
      case ELF_DT_PREINIT_ARRAY: name = ".preinit_array"; break;
      case ELF_DT_INIT_ARRAY: name = ".init_array"; break;
      case ELF_DT_FINI_ARRAY: name = ".fini_array"; break;
      case ELF_DT_HASH: name = ".hash"; break;
      case ELF_DT_GNU_HASH: name = ".gnu.hash"; break;
      case ELF_DT_STRTAB: name = ".dynstr"; break;
      case ELF_DT_SYMTAB: name = ".dynsym"; break;
      case ELF_DT_VERDEF: name = ".gnu.version_d"; break;
      case ELF_DT_VERNEED: name = ".gnu.version_r"; break;
      case ELF_DT_VERSYM: name = ".gnu.version"; break;
      case ELF_DT_REL:
      case ELF_DT_RELA:
      case ELF_DT_RELSZ:
      case ELF_DT_RELASZ: {
        uint32_t type =
            d.d_tag == ELF_DT_REL || d.d_tag == ELF_DT_RELSZ ? ELF_SHT_REL : ELF_SHT_RELA;
        bool size = d.d_tag == ELF_DT_RELSZ || d.d_tag == ELF_DT_RELASZ;
        // Several allocated sections may hold records of the same kind: the size tags get their
        // sum, the address tags the lowest address. Sections at 0x400 of 0x60 bytes and at 0x500
        // of 0x30 give address 0x400 and size 0x90. During the address search, 0 means that none
        // was found yet.
        d.d_val = 0;
        for (xol_section *o = output->sections; o != nullptr; o = o->next) {
          elf_internal_shdr *h = &sdata(o)->this_hdr;
          if (h->sh_type != type || (o->flags & SECF_ALLOC) == 0) continue;
          if (size)
            d.d_val += o->size;
          else if (d.d_val == 0 || h->sh_addr < d.d_val)
            d.d_val = h->sh_addr;
        }
        break;
      }
      default: continue;
    }
    if (name != nullptr) {
      xol_section *o = xol_get_section_by_name(output, name);
      // The tag promises a section, so its absence is an error; an existing section of size 0 only
      // draws a warning.
      if (o == nullptr) {
        xol_core::report("%B: could not find output section %s", output, name);
        xol_set_error(xol_error_invalid_operation);
        return false;
      }
      if (want_size) {
        d.d_val = o->size;
        if (o->size == 0) xol_core::report("warning: %s section has zero size", name);
      } else {
        if (sdata(o)->this_hdr.sh_type == ELF_SHT_NOTE) {
          xol_core::report("warning: section '%s' is being made into a note", name);
          xol_set_error(xol_error_nonrepresentable_section);
          return false;
        }
        d.d_val = o->vma;
      }
    }
    si->swap_dyn_out(output, &d, dyn->contents + off);
  }
  return true;
}

// Lets the back end complete its sections first, so that what it changes in their contents is
// still copied out by the loop below. That loop writes the linker-made sections of the dynamic
// object, which no input file's pass has written.
bool finish_dynamic(elf_final_link_state *st) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_link_hash_table *t = elf_table(info);
  const elf_backend_record *be = backend(output);
  xol *dynobj = t->dynobj;
  if (be->finish_dynamic_sections != nullptr && !be->finish_dynamic_sections(output, info))
    return false;
  if ((info->shared && info->warn_shared_textrel) || info->error_textrel) {
    xol_section *dyn = xol_get_section_by_name(dynobj, ".dynamic");
    const elf_size_info *si = size_info(output);
    if (dyn != nullptr && dyn->contents != nullptr)
      for (uint64_t off = 0; off + si->sizeof_dyn <= dyn->size; off += si->sizeof_dyn) {
        elf_internal_dyn d;
        si->swap_dyn_in(dynobj, dyn->contents + off, &d);
        // One DT_TEXTREL entry is enough for the message, so the search stops at the first.
        if (d.d_tag != ELF_DT_TEXTREL) continue;
        if (info->error_textrel)
          einfo(info, "%P%X: read-only segment has dynamic relocations.\n");
        else
          einfo(info, "%P: warning: creating a DT_TEXTREL in a shared object.\n");
        break;
      }
  }
  xol_section *stabstr = t->stab_info.stabstr;
  xol_section *hdr = odata(output) != nullptr ? odata(output)->eh_frame_hdr : nullptr;
  for (xol_section *s = dynobj->sections; s != nullptr; s = s->next) {
    // The stabs strings and the frame-header table are skipped because final_link writes both
    // after this function. Empty, contentless and dropped sections have nothing to copy.
    if ((s->flags & SECF_HAS_CONTENTS) == 0 || s->size == 0 ||
        (s->flags & SECF_LINKER_CREATED) == 0 || s->output_section == nullptr ||
        xol_is_abs_section(s->output_section) || s == stabstr || s == hdr ||
        (hdr != nullptr && s->output_section == hdr))
      continue;
    if (std::strcmp(s->name, ".dynstr") == 0) {
      // The dynamic strings are kept in a string table object rather than in the section's
      // contents, so they are emitted directly at the output section's place in the file.
      elf_internal_shdr *oh = &sdata(s->output_section)->this_hdr;
      if (t->dynstr == nullptr) continue;
      if (xol_seek(output, static_cast<int64_t>(oh->sh_offset), SEEK_SET) != 0 ||
          !_xol_elf_strtab_emit(output, t->dynstr))
        return false;
      continue;
    }
    if (s->contents == nullptr) continue;
    // A frame section the link made (the PLT's) was edited with the
    // inputs' frames: its kept records move to their new places, inside
    // the buffer of its unedited size.
    if (s->info_kind == xol_section_info_kind_eh_frame) {
      if (s->raw_size != 0 && s->size > s->raw_size) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (!_xol_elf_write_section_eh_frame(output, info, s, s->contents)) return false;
      continue;
    }
    if (!xol_set_section_contents(output, s->output_section, s->contents,
                                  static_cast<int64_t>(s->output_offset), s->size))
      return false;
  }
  return true;
}

// ------------------------------------------------------------ the driver

void free_state(elf_final_link_state *st) {
  // Runs after success and failure alike, so it must cope with a link that stopped before anything
  // was allocated: null pointers are fine for free, and sections without ELF data are passed over.
  // The pointers are cleared because the section data outlives this link state.
  if (st->symbol_strings != nullptr) _xol_stringtab_free(st->symbol_strings);
  st->symbol_strings = nullptr;
  for (xol_section *o = st->output->sections; o != nullptr; o = o->next) {
    elf_section_data *d = sdata(o);
    if (d == nullptr) continue;
    std::free(d->rel.hashes);
    std::free(d->rela.hashes);
    d->rel.hashes = d->rela.hashes = nullptr;
  }
}

// The object-attribute section: its inputs are merged, not copied.
xol_section *set_up_attributes(xol *output) {
  const elf_backend_record *be = backend(output);
  xol_section *attr = nullptr;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    bool named =
        (be->obj_attrs_section != nullptr && std::strcmp(o->name, be->obj_attrs_section) == 0) ||
        std::strcmp(o->name, ".gnu.attributes") == 0;
    if (!named) continue;
    // The inputs lose SECF_HAS_CONTENTS, and below the output section loses its pieces, so nothing
    // is copied for them. final_link writes the merged attributes at the end. This has to come
    // before the layout, which needs the merged size.
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next)
      if (p->type == xol_link_order_type_indirect) p->section->flags &= ~SECF_HAS_CONTENTS;
    uint64_t size = xol_elf_obj_attr_size(output);
    if (size != 0) {
      o->size = size;
      o->link_order_head = o->link_order_tail = nullptr;
      attr = o;
    } else {
      // With no attributes to write, the section is left out of the output.
      o->flags |= SECF_EXCLUDE;
    }
  }
  return attr;
}

// The first piece from a matching ELF input makes elf_link_input_xol handle that whole file;
// output_started then makes its later pieces pass at once. Pieces the client asked for as
// relocations go to reloc_link_order, and the rest to the generic copy.
bool process_link_orders(elf_final_link_state *st) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  // The marks are cleared first, since a mark still set would make the loop skip the whole input.
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) in->output_started = 0;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    for (xol_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      if (p->type == xol_link_order_type_indirect) {
        xol *in = p->section->owner;
        // An input of another format or ELF class cannot go through the ELF path and falls to the
        // generic copy below.
        if (in != nullptr && is_elf(in) && in->target->flavour == xol_flavour_elf &&
            size_info(in)->elf_class == size_info(output)->elf_class) {
          if (!in->output_started) {
            if (!elf_link_input_xol(st, in)) return false;
            in->output_started = 1;
          }
          continue;
        }
      } else if (p->type == xol_link_order_type_section_reloc ||
                 p->type == xol_link_order_type_symbol_reloc) {
        if (!reloc_link_order(st, o, p)) return false;
        continue;
      }
      if (!_xol_default_link_order(output, info, o, p)) {
        if (p->type == xol_link_order_type_indirect && p->section->owner != nullptr &&
            is_elf(p->section->owner)) {
          xol *in = p->section->owner;
          // The class message is added only when the generic copy of an ELF input's piece has
          // failed.
          auto cls = [](xol *f) {
            return size_info(f)->elf_class == ELF_CLASS32 ? "ELFCLASS32" : "ELFCLASS64";
          };
          xol_core::report("%B: file class %s incompatible with %s", in, cls(in), cls(output));
          xol_set_error(xol_error_wrong_format);
        }
        return false;
      }
    }
  }
  return true;
}

// Writes what remains of ".symtab" after the inputs' symbols, in an order that cannot be changed:
// all locals, then sh_info, then the globals, then the flush. Only after that are the table's end
// and the size of the string table known, so the extended index table and the strings are placed
// last.
bool write_symbol_tables(elf_final_link_state *st) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_file_data *t = tdata(output);
  const elf_backend_record *be = backend(output);
  const elf_size_info *si = be->size_info;
  elf_link_hash_table *table = elf_table(info);

  // Globals that became local.
  GlobalState g{st};
  g.forced_local_pass = true;
  // With more than one file symbol counted, the nameless one comes before all the forced locals.
  // With exactly one, it comes after the first pass, and only the symbols of linker-made sections
  // follow it in a second pass.
  if (st->file_symbol_count > 1 && !write_file_symbol(st)) return false;
  if (!traverse_globals(&g)) return false;
  if (st->file_symbol_count == 1 && !write_file_symbol(st)) return false;
  if (g.second_pass_needed) {
    g.in_second_pass = true;
    if (!traverse_globals(&g)) return false;
  }
  if (be->output_arch_local_syms != nullptr &&
      !be->output_arch_local_syms(output, info, st,
                                  reinterpret_cast<void *>(&elf_write_output_symbol)))
    return false;
  // The count is now the number of locals, null symbol included, and so the index of the first
  // global. No local may be written to ".symtab" after this line.
  t->symtab_hdr.sh_info = output->symbol_count;

  // These symbols go to ".dynsym" only and do not affect the counts of ".symtab".
  if (table->dynamic_sections_created && table->dynobj != nullptr && !output_dynamic_locals(st))
    return false;

  GlobalState gg{st};
  if (!traverse_globals(&gg)) return false;
  if (be->output_arch_syms != nullptr &&
      !be->output_arch_syms(output, info, st, reinterpret_cast<void *>(&elf_write_output_symbol)))
    return false;
  // The next lines take the end of ".symtab" from sh_size, which counts only flushed symbols.
  if (!elf_flush_output_symbols(st)) return false;

  elf_output_data *o = odata(output);
  uint64_t off = t->symtab_hdr.sh_offset + t->symtab_hdr.sh_size;
  if (t->symtab_shndx_section != 0) {
    elf_internal_shdr *h = &t->symtab_shndx_hdr;
    h->sh_type = ELF_SHT_SYMTAB_SHNDX;
    h->sh_entsize = 4;
    h->sh_addralign = 4;
    // The table needs one 4-byte entry per symbol. The buffer is extended with zeros if it is
    // shorter, as the write below reads the full size.
    h->sh_size = uint64_t{output->symbol_count} * 4;
    if (st->out_shndx.size() < h->sh_size) st->out_shndx.resize(h->sh_size, 0);
    off = _xol_elf_assign_file_position_for_section(h, off, true);
    if (xol_seek(output, static_cast<int64_t>(h->sh_offset), SEEK_SET) != 0 ||
        xol_bwrite(st->out_shndx.data(), h->sh_size, output) != static_cast<int64_t>(h->sh_size))
      return false;
  }
  elf_internal_shdr *sh = &t->strtab_hdr;
  sh->sh_type = ELF_SHT_STRTAB;
  sh->sh_flags = 0;
  sh->sh_addr = 0;
  sh->sh_entsize = 0;
  sh->sh_link = 0;
  sh->sh_info = 0;
  sh->sh_addralign = 1;
  // The size is final only now, since each named symbol may have added a string.
  sh->sh_size = _xol_stringtab_size(st->symbol_strings);
  off = _xol_elf_assign_file_position_for_section(sh, off, true);
  o->next_file_pos = off;
  if (output->symbol_count > 0 &&
      (xol_seek(output, static_cast<int64_t>(sh->sh_offset), SEEK_SET) != 0 ||
       !_xol_stringtab_emit(output, st->symbol_strings)))
    return false;
  (void)si;
  return true;
}

// Runs the link's steps in order and stops at the first failure, leaving the cleanup to the
// caller. Much of the order is forced: counts before layout, layout before any address is used,
// all symbols before the kept relocations are rewritten, and dynamic values before the dynamic
// sections are copied out.
bool final_link(elf_final_link_state *st) {
  xol *output = st->output;
  xol_link_info *info = st->info;
  elf_link_hash_table *table = elf_table(info);
  elf_file_data *t = tdata(output);
  const elf_backend_record *be = backend(output);
  const elf_size_info *si = be->size_info;

  // 1-2.
  if (info->shared) output->flags |= FILEF_DYNAMIC;
  st->emit_relocs = info->relocatable || info->emit_relocs;
  st->symbol_strings = _xol_elf_stringtab_init();
  if (st->symbol_strings == nullptr) return false;
  xol_section *attr = set_up_attributes(output);
  if (table->dynamic_sections_created && table->dynobj != nullptr) {
    st->dynsym_section = xol_get_section_by_name(table->dynobj, ".dynsym");
    st->hash_section = xol_get_section_by_name(table->dynobj, ".hash");
    st->versym_section = xol_get_section_by_name(table->dynobj, ".gnu.version");
    // A version section without a buffer cannot take version words, so it is treated as not there.
    if (st->versym_section != nullptr && st->versym_section->contents == nullptr)
      st->versym_section = nullptr;
  }

  // 3-4.
  Counts c;
  if (!count_relocs(st, &c)) return false;
  if (!info->relocatable && c.merged)
    xol_link_hash_traverse(info->hash, remap_merged_symbol, output);

  // 5. The layout, then the relocation sections.
  output->symbol_count = info->strip == xol_strip_mode_all ? 0 : 1;
  // Until the layout is done, symbol_count is only a sign that there will be a symbol table. Kept
  // relocations need one even when all symbols are stripped. It is reset to 0 below, before real
  // symbols are counted.
  if (info->strip == xol_strip_mode_all && st->emit_relocs) output->symbol_count = 1;
  if (output->output_started) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!_xol_elf_compute_section_file_positions(output, info)) return false;
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    if ((o->flags & SECF_RELOCS) == 0) continue;
    elf_section_data *d = sdata(o);
    if (d->rel.count != 0 && !size_output_reloc_header(output, &d->rel)) return false;
    if (d->rela.count != 0 && !size_output_reloc_header(output, &d->rela)) return false;
    // From here on these fields count the records written and give each new record its slot.
    // Without the reset, reloc_link_order would find its section already full.
    d->rel.count = d->rela.count = 0;
  }
  _xol_elf_assign_file_positions_for_relocs(output);
  output->symbol_count = 0;

  // 6. ".symtab" goes after everything placed so far.
  elf_internal_shdr *symtab = &t->symtab_hdr;
  symtab->sh_type = ELF_SHT_SYMTAB;
  symtab->sh_entsize = si->sizeof_sym;
  symtab->sh_addralign = uint64_t{1} << si->log_file_align;
  // The table is placed while still empty, and each flush adds to its size. Nothing else may be
  // placed behind it until write_symbol_tables knows where it ends.
  symtab->sh_size = 0;
  odata(output)->next_file_pos =
      _xol_elf_assign_file_position_for_section(symtab, odata(output)->next_file_pos, true);

  // 7.
  st->out_sym_capacity = 20;
  // The buffer holds as many symbols as the capacity says; elf_write_output_symbol flushes it when
  // it is full.
  st->out_syms.assign(st->out_sym_capacity * si->sizeof_sym, 0);
  st->use_shndx = t->symtab_shndx_section != 0;
  // The first size is only a guess with room for 1000 symbols beyond the sections; the buffer
  // grows as needed.
  if (st->use_shndx) st->out_shndx.assign(uint64_t{t->num_sections + 1000} * 4, 0);

  // 8. The null symbol and the section symbols.
  bool write_syms = info->strip != xol_strip_mode_all || st->emit_relocs;
  if (write_syms) {
    elf_internal_sym sym{};
    // Index 0 must be the null symbol, so here a symbol dropped by the hook is a failure too,
    // unlike for the section symbols below.
    if (elf_write_output_symbol(st, nullptr, &sym, xol_und_section_ptr, nullptr) != 1) return false;
    for (uint32_t i = 1; i < t->num_sections; i++) {
      xol_section *o = xol_section_from_elf_index(output, i);
      if (o == nullptr || o->owner != output) continue;
      sym = elf_internal_sym{};
      sym.st_info = static_cast<unsigned char>(ELF_STB_LOCAL << 4 | ELF_STT_SECTION);
      sym.st_shndx = i;
      sym.st_value = info->relocatable ? 0 : o->vma;
      int64_t index = output->symbol_count;
      int r = elf_write_output_symbol(st, nullptr, &sym, o, nullptr);
      if (r == 0) return false;
      // Kept relocations against this section refer to its symbol through target_index, so it must
      // be set before process_link_orders runs.
      o->target_index = static_cast<int>(index);
    }
  }

  // 9-10.
  set_tls_size(info);
  // Both this and the TLS size need final addresses, and the new offsets must be in place before
  // any input is relocated or copied.
  if (!order_sections(output)) return false;

  // 11-12. Every input.
  if (!process_link_orders(st)) return false;
  if (!info->reduce_memory)
    for (xol *in = info->inputs; in != nullptr; in = in->next_link_input)
      if (is_elf(in) && tdata(in)->symbol_buffer != nullptr) {
        std::free(tdata(in)->symbol_buffer);
        tdata(in)->symbol_buffer = nullptr;
      }

  // 13-17. The remaining symbols and the string table.
  if (!write_symbol_tables(st)) return false;

  // 18. Kept relocations get their symbols' final indices.
  for (xol_section *o = output->sections; o != nullptr; o = o->next) {
    if ((o->flags & SECF_RELOCS) == 0) continue;
    elf_section_data *d = sdata(o);
    if (!adjust_relocs(output, &d->rel) || !adjust_relocs(output, &d->rela)) return false;
    // The records are already in their final form in the relocation section's contents, so the
    // section keeps no count of its own.
    o->reloc_count = 0;
  }

  // 19-21. The dynamic sections.
  if (table->dynamic_sections_created && table->dynobj != nullptr) {
    int64_t relative = 0;
    xol_section *sorted = nullptr;
    // Sorting comes before fill_dynamic, which stores the number of relative relocations, and
    // before finish_dynamic, which copies the sorted bytes to the file.
    if (info->combine_relocs) relative = sort_dynamic_relocs(output, info, &sorted);
    if (!fill_dynamic(st, relative, sorted)) return false;
  }
  if (table->dynobj != nullptr && !finish_dynamic(st)) return false;

  // 22. Groups of a relocatable output; merged stabs strings; the
  // frame-header table.
  if (info->relocatable) {
    // The callback cannot stop the walk over the sections, so it reports failure through this
    // flag.
    bool failed = false;
    xol_map_over_sections(output, xol_elf_set_group_contents, &failed);
    if (failed) return false;
  }
  if (table->stab_info.stabstr != nullptr && !_xol_write_stab_strings(output, &table->stab_info))
    return false;
  // The frame-header table, from the FDEs the frame writer recorded.
  if (!_xol_elf_write_section_eh_frame_hdr(output, info)) return false;

  // 23.
  odata(output)->made_by_linker = true;
  if (attr != nullptr) {
    // set_up_attributes returns a section only when its size is not 0, so a null result here does
    // mean that memory ran out.
    auto *contents = static_cast<unsigned char *>(std::malloc(attr->size));
    if (contents == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    xol_elf_set_obj_attr_contents(output, contents, attr->size);
    bool ok = xol_set_section_contents(output, attr, contents, 0, attr->size);
    std::free(contents);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Entry point of the link. The state lives on the stack for one call, and free_state runs whether
// the link succeeded or not. Without ELF link tables or ELF output data the call fails before it
// touches the output.
extern "C" bool xol_elf_final_link(xol *output, xol_link_info *info) {
  if (elf_table(info) == nullptr || !is_elf(output) || odata(output) == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_final_link_state st;
  st.info = info;
  st.output = output;
  bool ok = final_link(&st);
  free_state(&st);
  // An output not laid out holds no symbols of its own: closing it must
  // not take the link's count for a symbol table.
  if (!ok && !output->output_started) output->symbol_count = 0;
  return ok;
}
