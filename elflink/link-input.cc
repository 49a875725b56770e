// Relocating and writing one ELF input during the final link.
//
// An input's symbol table holds its local symbols first (sh_info of them)
// and its globals after; a relocation names a symbol by that index.  The
// locals are written to the output symbol table as the input is
// processed, each with its section's output index and its output
// address; the globals are the link hash table's (sym_hashes of the
// input, from adding its symbols).  Each section that goes to the output
// is read, its relocations checked against discarded sections and handed
// to the back end's relocate_section, which patches the contents.
// Relocations that stay in the output (-r, --emit-relocs) are moved to
// output offsets and output symbol indices; a relocation against a global
// keeps the entry until the globals are written (final-link.cc).  Then the
// contents go to the output section at the input's output offset.
#include "elflink/final-link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/merge.h>

#include "elf/elf-constants.h"
#include "elf/elf-output.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

// A missing header or a zero entry size counts as no records, so callers can add the REL and RELA
// counts without testing either header, and nothing divides by zero.
uint64_t entry_count(const elf_internal_shdr *h) {
  return h == nullptr || h->sh_entsize == 0 ? 0 : h->sh_size / h->sh_entsize;
}

bool is_discarded(const xol_section *s) {
  // Dropped sections are mapped to the absolute output section. Merged and just-symbols sections
  // can be mapped there too without being discarded, hence the two exceptions.
  return s != nullptr && !xol_is_abs_section(s) && s->output_section != nullptr &&
         xol_is_abs_section(s->output_section) && s->info_kind != xol_section_info_kind_merge &&
         s->info_kind != xol_section_info_kind_just_symbols;
}

bool is_special(const xol_section *s) {
  return xol_is_und_section(s) || xol_is_abs_section(s) || xol_is_com_section(s) ||
         xol_is_ind_section(s);
}

// The kept copy of a discarded link-once or group member, when it has the
// same size (a copy of another size cannot stand for it).
xol_section *kept_copy(xol_section *sec) {
  xol_section *k = sec->kept_section;
  if (k == nullptr || k->size != sec->size) return nullptr;
  return k;
}

// Reads one relocation header's records into OUT.
bool read_reloc_hdr(xol *abfd, xol_section *sec, elf_internal_shdr *hdr, elf_internal_rela *out) {
  const elf_size_info *si = size_info(abfd);
  bool rela;
  // The entry size, not the section type, decides which record format is read; a size that fits
  // neither format is an error.
  if (hdr->sh_entsize == si->sizeof_rela)
    rela = true;
  else if (hdr->sh_entsize == si->sizeof_rel)
    rela = false;
  else {
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  View v = View::read(abfd, hdr->sh_offset, hdr->sh_size);
  if (!v) return false;
  elf_file_data *t = tdata(abfd);
  uint64_t symcount =
      t->symtab_section != 0 && si->sizeof_sym != 0 ? t->symtab_hdr.sh_size / si->sizeof_sym : 0;
  // ELF32 keeps the symbol index above an 8-bit type in r_info, ELF64 above a 32-bit one.
  unsigned shift = si->elf_class == ELF_CLASS32 ? 8 : 32;
  uint64_t n = hdr->sh_size / hdr->sh_entsize;
  for (uint64_t i = 0; i < n; i++) {
    elf_internal_rela *r = out + i * si->int_rels_per_ext_rel;
    const unsigned char *p = v.data() + i * hdr->sh_entsize;
    if (rela)
      si->swap_reloca_in(abfd, p, r);
    else
      si->swap_reloc_in(abfd, p, r);
    for (unsigned k = 1; k < si->int_rels_per_ext_rel; k++)
      r[k] = elf_internal_rela{r->r_offset, 0, 0};
    uint64_t sym = r->r_info >> shift;
    if (t->symtab_section != 0 && symcount != 0) {
      // With 10 symbols, indices 0 to 9 pass. Later steps index the symbol, section and hash
      // arrays by this number and rely on the check made here.
      if (sym >= symcount) {
        xol_core::report(
            "%B: bad reloc symbol index (0x%lx >= 0x%lx) for offset 0x%lx in section `%A'", abfd,
            sec, static_cast<unsigned long>(sym), static_cast<unsigned long>(symcount),
            static_cast<unsigned long>(r->r_offset));
        xol_set_error(xol_error_bad_value);
        return false;
      }
    } else if (sym != 0) {
      xol_core::report(
          "%B: non-zero symbol index (0x%lx) for offset 0x%lx in section `%A' when the object "
          "file has no symbol table",
          abfd, sec, static_cast<unsigned long>(sym), static_cast<unsigned long>(r->r_offset));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Returns a section's relocations in internal form. The result belongs to the caller if it
// supplied INTERNAL, to the input's memory if KEEP is set, and otherwise is a malloc block for the
// caller to free. Null also comes back for a section without relocations, so a caller must look at
// its count to tell that from an error.
elf_internal_rela *_xol_elf_link_read_relocs(xol *abfd, xol_section *sec, void *external,
                                             elf_internal_rela *internal, bool keep) {
  (void)external;  // records are read through a checked view of the file
  elf_section_data *d = sdata(sec);
  if (d == nullptr) return nullptr;
  // An earlier call with KEEP left its array here, and that same array is handed out again,
  // including changes made to it since.
  if (d->relocs != nullptr) return d->relocs;
  if ((sec->flags & SECF_RELOCS) == 0 || sec->reloc_count == 0) return nullptr;
  const elf_size_info *si = size_info(abfd);
  // The headers must hold the section's count of records, inside the
  // file, before anything is sized from them.
  for (const elf_internal_shdr *h : {d->rel.hdr, d->rela.hdr})
    if (h != nullptr && !fits_file(abfd, h->sh_offset, h->sh_size)) {
      xol_set_error(xol_error_file_truncated);
      return nullptr;
    }
  uint64_t n_rel = entry_count(d->rel.hdr), n_rela = entry_count(d->rela.hdr);
  // The headers and the section must agree on the number of records, because callers size their
  // buffers from one or the other.
  if (n_rel + n_rela != sec->reloc_count) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  uint64_t total = (n_rel + n_rela) * si->int_rels_per_ext_rel;
  if (total == 0) return nullptr;
  elf_internal_rela *buf = internal;
  bool heap = false;
  if (buf == nullptr) {
    uint64_t bytes;
    if (mul_overflows(total, sizeof(elf_internal_rela), &bytes)) {
      xol_set_error(xol_error_file_too_big);
      return nullptr;
    }
    if (keep) {
      buf = static_cast<elf_internal_rela *>(xol_alloc(abfd, bytes));
    } else {
      buf = static_cast<elf_internal_rela *>(std::malloc(bytes));
      heap = true;
      if (buf == nullptr) xol_set_error(xol_error_no_memory);
    }
    if (buf == nullptr) return nullptr;
  }
  // REL records come first and RELA records follow directly: with 2 REL records and one internal
  // record each, RELA starts at element 2. emit_relocs splits the array at the same point.
  if ((d->rel.hdr != nullptr && n_rel != 0 && !read_reloc_hdr(abfd, sec, d->rel.hdr, buf)) ||
      (d->rela.hdr != nullptr && n_rela != 0 &&
       !read_reloc_hdr(abfd, sec, d->rela.hdr, buf + n_rel * si->int_rels_per_ext_rel))) {
    if (heap) std::free(buf);
    return nullptr;
  }
  // The pointer is remembered even if the buffer came from the caller, so with KEEP such a buffer
  // has to outlive the section's data.
  if (keep) d->relocs = buf;
  return buf;
}

// Appends one input header's relocations to the output section's. The entry size picks the
// matching output header, and that header's running count says where the next record goes.
bool _xol_elf_link_output_relocs(xol *output, xol_section *input_section,
                                 elf_internal_shdr *input_rel_hdr, elf_internal_rela *relocs,
                                 elf_link_hash_entry **rel_hash) {
  (void)rel_hash;
  xol_section *o = input_section->output_section;
  elf_section_data *od = sdata(o);
  elf_reloc_data *rd;
  if (od->rel.hdr != nullptr && od->rel.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    rd = &od->rel;
  else if (od->rela.hdr != nullptr && od->rela.hdr->sh_entsize == input_rel_hdr->sh_entsize)
    rd = &od->rela;
  else {
    xol_core::report("%B: relocation size mismatch in %B section %A", output, input_section->owner,
                     input_section);
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  const elf_size_info *si = size_info(output);
  uint64_t n = entry_count(input_rel_hdr);
  uint64_t cap = entry_count(rd->hdr);
  // The output contents were sized beforehand, so the records must fit in what is left: with room
  // for 10 and 8 already there, 3 more are refused before a byte is written.
  if (rd->count + n > cap || rd->hdr->contents == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  bool rela = rd->hdr->sh_type == ELF_SHT_RELA;
  for (uint64_t i = 0; i < n; i++) {
    unsigned char *dst = rd->hdr->contents + (rd->count + i) * rd->hdr->sh_entsize;
    if (rela)
      si->swap_reloca_out(output, relocs + i * si->int_rels_per_ext_rel, dst);
    else
      si->swap_reloc_out(output, relocs + i * si->int_rels_per_ext_rel, dst);
  }
  // The count moves on only after the records are written. emit_relocs took its hash slots from
  // the old count, which keeps slot and record at the same position.
  rd->count += static_cast<uint32_t>(n);
  return true;
}

// The result is a bit set: 1 reports the reference, 2 redirects it to the kept copy. Debugging
// sections redirect silently, the two exception-frame sections do neither, and others do both.
unsigned int _xol_elf_default_action_discarded(xol_section *sec) {
  if ((sec->flags & SECF_DEBUGGING) != 0) return 2;
  if (std::strcmp(sec->name, ".eh_frame") == 0 || std::strcmp(sec->name, ".gcc_except_table") == 0)
    return 0;
  return 3;
}

}  // extern "C"

namespace {

constexpr unsigned kDiscardReport = 1, kDiscardRedirect = 2;

// The input being processed and what every step needs of it.
struct Input {
  elf_final_link_state *st;
  xol *abfd;
  elf_file_data *t;
  elf_internal_shdr *symtab;
  uint64_t symcount = 0;
  // Number of leading symbols treated as local; with a bad symbol table this is the whole table,
  // globals included.
  uint64_t locals = 0;
  // Set when the input's locals include a file symbol; if they do not, write_local makes one from
  // the file name.
  bool has_file_symbol = false;
  bool file_symbol_written = false;
};

// The output section index and value of local symbol I; false for a bad
// index.
bool local_output_value(Input &in, uint64_t i, elf_internal_sym *out) {
  elf_final_link_state *st = in.st;
  xol_section *sec = st->sections[i];
  *out = st->local_syms[i];
  // Symbols in the special sections have no place in an output section, so only their index is set
  // and the value stays as it was.
  if (xol_is_und_section(sec)) {
    out->st_shndx = ELF_SHN_UNDEF;
  } else if (xol_is_abs_section(sec)) {
    out->st_shndx = ELF_SHN_ABS;
  } else if (xol_is_com_section(sec)) {
    out->st_shndx = ELF_SHN_COMMON;
  } else {
    xol_section *o = sec->output_section;
    // A section without an output section gets the same bad-index mark that a failed lookup
    // returns, so one test covers both.
    uint32_t idx = o != nullptr ? _xol_elf_section_from_xol_section(st->output, o) : 0xfffffeffu;
    if (idx == 0xfffffeffu) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    out->st_shndx = idx;
    // In a relocatable output a value is relative to its output section: 0x10 in an input placed
    // at 0x200 becomes 0x210. A final link adds the section's address, so at 0x400000 it is
    // 0x400210.
    out->st_value += sec->output_offset;
    if (!st->info->relocatable) {
      out->st_value += o->vma;
      if (elf_st_type(out->st_info) == ELF_STT_TLS) {
        elf_link_hash_table *t = elf_table(st->info);
        if (t == nullptr || t->tls_sec == nullptr) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        // Thread-local symbols are offsets from the start of the thread-local segment in a linked
        // output, not addresses, so the address just added is brought back to that base.
        out->st_value -= tls_start(st->info);
      }
    }
  }
  return true;
}

// Writes local symbol I now; its output index is noted.
bool write_local(Input &in, uint64_t i, const char *name) {
  elf_final_link_state *st = in.st;
  // Locals follow the file symbol that names their source, so an input without one gets a file
  // symbol just before its first written local. An input that writes no locals gets none.
  if (!in.has_file_symbol && !in.file_symbol_written) {
    elf_internal_sym f{};
    f.st_info = static_cast<unsigned char>(ELF_STB_LOCAL << 4 | ELF_STT_FILE);
    f.st_shndx = ELF_SHN_ABS;
    const char *fname = in.abfd->filename != nullptr ? in.abfd->filename : "";
    if (elf_write_output_symbol(st, fname, &f, xol_abs_section_ptr, nullptr) == 0) return false;
    in.file_symbol_written = true;
    st->file_symbol_count++;
  }
  elf_internal_sym sym;
  if (!local_output_value(in, i, &sym)) return false;
  // The count before the write is the index the symbol will have, so it must be read first.
  int64_t index = st->output->symbol_count;
  int r = elf_write_output_symbol(st, name, &sym, st->sections[i], nullptr);
  if (r == 0) return false;
  // 0 is failure and 1 means written. With another result the symbol was left out and its index
  // stays -1, which callers that need the index check for.
  if (r == 1) {
    st->indices[i] = index;
    if (elf_st_type(sym.st_info) == ELF_STT_FILE) st->file_symbol_count++;
  }
  return true;
}

bool read_locals(Input &in) {
  elf_final_link_state *st = in.st;
  const elf_size_info *si = size_info(in.abfd);
  in.symtab = &in.t->symtab_hdr;
  in.symcount = in.t->symtab_section != 0 ? in.symtab->sh_size / si->sizeof_sym : 0;
  // In a bad symbol table sh_info does not separate locals from globals, so every symbol is read
  // here and output_locals sorts them by binding.
  if (in.t->bad_symtab)
    in.locals = in.symcount;
  else if (in.symtab->sh_info > in.symcount) {
    xol_set_error(xol_error_bad_value);
    return false;
  } else
    in.locals = in.symtab->sh_info;
  // Resets the three arrays, clearing what the previous input left. The -1 stands for not written,
  // the null section for not resolved.
  st->local_syms.assign(in.locals, elf_internal_sym{});
  st->indices.assign(in.locals, -1);
  st->sections.assign(in.locals, nullptr);
  if (in.locals != 0 && xol_elf_get_elf_syms(in.abfd, in.symtab, in.locals, 0,
                                             st->local_syms.data(), nullptr, nullptr) == nullptr)
    return false;
  // Symbol 0 is the null symbol and is skipped.
  for (uint64_t i = 1; i < in.locals; i++)
    if (elf_st_type(st->local_syms[i].st_info) == ELF_STT_FILE) in.has_file_symbol = true;
  return true;
}

bool output_locals(Input &in) {
  elf_final_link_state *st = in.st;
  xol_link_info *info = st->info;
  xol *output = st->output;
  for (uint64_t i = 0; i < in.locals; i++) {
    elf_internal_sym &isym = st->local_syms[i];
    // The section of a skipped global stays null, and that null is how is_global_index later
    // recognises globals in a bad symbol table.
    if (in.t->bad_symtab && elf_st_bind(isym.st_info) != ELF_STB_LOCAL) continue;
    xol_section *sec;
    if (isym.st_shndx == ELF_SHN_UNDEF)
      sec = xol_und_section_ptr;
    else if (isym.st_shndx == ELF_SHN_ABS)
      sec = xol_abs_section_ptr;
    else if (isym.st_shndx == ELF_SHN_COMMON)
      sec = xol_com_section_ptr;
    else
      sec = xol_section_from_elf_index(in.abfd, isym.st_shndx);
    if (sec == nullptr) continue;
    // Merging moves strings and constants, so the symbol's value is translated to the new place,
    // and the call may also change SEC. Section symbols are left alone: there the relocation's
    // addend selects the item.
    if (elf_st_type(isym.st_info) != ELF_STT_SECTION &&
        sec->info_kind == xol_section_info_kind_merge && sdata(sec) != nullptr)
      isym.st_value = _xol_merged_section_offset(output, &sec, sdata(sec)->sec_info, isym.st_value);
    // Recorded before the filters below, because relocations need the section even of symbols that
    // are not written.
    st->sections[i] = sec;
    // Input section symbols are not copied; relocations against them are turned to the output
    // section's own symbol in emit_relocs.
    if (i == 0 || elf_st_type(isym.st_info) == ELF_STT_SECTION ||
        info->strip == xol_strip_mode_all || info->discard == xol_discard_mode_all)
      continue;
    // A symbol is dropped when its section has no output section, was discarded, or goes to a
    // different output file.
    if (!is_special(sec) &&
        (sec->output_section == nullptr || is_discarded(sec) ||
         (!xol_is_abs_section(sec->output_section) && sec->output_section->owner != output)))
      continue;
    const char *name = xol_elf_string_from_elf_section(in.abfd, in.symtab->sh_link, isym.st_name);
    if (name == nullptr) return false;
    if (info->strip == xol_strip_mode_some &&
        (info->keep_hash == nullptr ||
         xol_hash_lookup(info->keep_hash, name, false, false) == nullptr))
      continue;
    bool label = *name != 0 && xol_is_local_label_name(in.abfd, name);
    // Local labels are dropped when all labels are to be discarded, or in a final link when they
    // lie in a mergeable section, where the text they marked may have been combined with other
    // copies.
    if (label && (info->discard == xol_discard_mode_labels ||
                  (info->discard == xol_discard_mode_merge_labels &&
                   (sec->flags & SECF_MERGE) != 0 && !info->relocatable)))
      continue;
    if (!write_local(in, i, name)) return false;
  }
  return true;
}

// The signature of a group that a relocatable output keeps.
bool set_group_signature(Input &in, xol_section *o) {
  elf_final_link_state *st = in.st;
  elf_internal_shdr *gh = &sdata(o)->this_hdr;
  elf_internal_shdr *out = &sdata(o->output_section)->this_hdr;
  // A group section's sh_info is the input index of its signature symbol; the output header needs
  // the output index instead. The three branches handle a global, a section symbol and another
  // local.
  uint64_t symndx = gh->sh_info;
  if (symndx >= in.locals || (in.t->bad_symtab && st->sections[symndx] == nullptr)) {
    // The hash array starts at the first global, so with 5 locals symbol 7 is slot 2. With a bad
    // symbol table it is indexed by the full symbol number.
    uint64_t g = symndx - (in.t->bad_symtab ? 0 : in.locals);
    if (symndx >= in.symcount || in.t->sym_hashes == nullptr || in.t->sym_hashes[g] == nullptr) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    elf_link_hash_entry *h = follow(in.t->sym_hashes[g]);
    // Globals are written after the inputs, so the index is not known yet. The -2 on the entry
    // asks for the symbol to be written, and the -2 in the header holds the place of its index.
    h->indx = -2;
    out->sh_info = static_cast<uint32_t>(-2);
  } else if (elf_st_type(st->local_syms[symndx].st_info) == ELF_STT_SECTION) {
    xol_section *s = st->sections[symndx];
    if (s == nullptr || s->output_section == nullptr) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // target_index is the output index of that section's symbol.
    out->sh_info = static_cast<uint32_t>(s->output_section->target_index);
  } else {
    // The signature may have been stripped or discarded by output_locals; the group still needs
    // it, so it is written now.
    if (st->indices[symndx] == -1) {
      const char *name = xol_elf_string_from_elf_section(in.abfd, in.symtab->sh_link,
                                                         st->local_syms[symndx].st_name);
      if (name == nullptr || st->sections[symndx] == nullptr || !write_local(in, symndx, name))
        return false;
    }
    if (st->indices[symndx] < 0) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    out->sh_info = static_cast<uint32_t>(st->indices[symndx]);
  }
  return true;
}

// Matches the base name itself or the base followed by a dot: ".ctors" and ".ctors.100" match
// ".ctors", while ".ctorsx" does not.
bool has_name(const char *name, const char *base) {
  size_t n = std::strlen(base);
  return std::strncmp(name, base, n) == 0 && (name[n] == 0 || name[n] == '.');
}

// The global entry of relocation symbol SYMNDX, or null after the report.
elf_link_hash_entry *global_of(Input &in, xol_section *o, const elf_internal_rela &r,
                               uint64_t symndx) {
  // Slot numbering is the same as in set_group_signature. The range test below comes first in its
  // condition, so the slot is not read for an index past the symbol table.
  uint64_t g = symndx - (in.t->bad_symtab ? 0 : in.locals);
  if (symndx >= in.symcount || in.t->sym_hashes == nullptr || in.t->sym_hashes[g] == nullptr) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.r_info));
    xol_core::report(
        "error: %B contains a reloc (0x%s) for section %A that references a non-existent global "
        "symbol",
        in.abfd, o, hex);
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  // Aliases are followed, so callers mark and read the final entry.
  return follow(in.t->sym_hashes[g]);
}

bool is_global_index(Input &in, uint64_t symndx) {
  // In a well-formed table the index alone decides; in a bad one a null section marks what
  // output_locals passed over.
  return symndx >= in.locals || (in.t->bad_symtab && in.st->sections[symndx] == nullptr);
}

// Complex symbols become absolute; relocations against symbols of
// discarded sections are reported or redirected.
bool check_relocs(Input &in, xol_section *o, elf_internal_rela *relocs, uint64_t count) {
  elf_final_link_state *st = in.st;
  xol_link_info *info = st->info;
  const elf_backend_record *be = backend(in.abfd);
  const elf_size_info *si = size_info(in.abfd);
  unsigned shift = si->elf_class == ELF_CLASS32 ? 8 : 32;
  int action =
      static_cast<int>(be->action_discarded != nullptr ? be->action_discarded(o)
                                                       : _xol_elf_default_action_discarded(o));
  // Stabs and frame sections drop records for discarded code in their own editors, and the back
  // end can exempt more. All of them skip the checks on discarded sections.
  if (o->info_kind == xol_section_info_kind_stabs ||
      o->info_kind == xol_section_info_kind_eh_frame ||
      (be->ignore_discarded_relocs != nullptr && be->ignore_discarded_relocs(o)))
    action = -1;
  for (uint64_t i = 0; i < count; i += si->int_rels_per_ext_rel) {
    elf_internal_rela &r = relocs[i];
    uint64_t symndx = r.r_info >> shift;
    // Symbol 0 means the relocation names no symbol, so there is nothing to check.
    if (symndx == 0) continue;
    elf_link_hash_entry *h = nullptr;
    xol_section *sec = nullptr;
    const char *name;
    unsigned type;
    if (is_global_index(in, symndx)) {
      h = global_of(in, o, r, symndx);
      if (h == nullptr) return false;
      if (is_defined(h)) sec = h->root.section;
      name = h->root.root.string;
      type = h->type;
    } else {
      sec = st->sections[symndx];
      name = xol_elf_sym_name(in.abfd, in.symtab, &st->local_syms[symndx], sec);
      type = elf_st_type(st->local_syms[symndx].st_info);
    }
    if (!info->relocatable && (type == ELF_STT_RELC || type == ELF_STT_SRELC)) {
      // The final address of the field being relocated, for expressions that refer to the current
      // location.
      xol_vma dot = r.r_offset + o->output_offset + o->output_section->vma;
      // The name of a complex symbol is itself the expression to evaluate.
      const char *expr = h != nullptr ? h->root.root.string : name;
      uint64_t value;
      if (expr == nullptr ||
          !elf_eval_complex_symbol(&value, &expr, in.abfd, st, dot, st->local_syms.data(),
                                   in.locals, type == ELF_STT_SRELC))
        return false;
      // The result is stored as an absolute symbol, so the back end relocates against it like any
      // other constant.
      if (h != nullptr) {
        h->root.type = xol_link_hash_type_defined;
        h->root.section = xol_abs_section_ptr;
        h->root.value = value;
      } else {
        st->local_syms[symndx].st_shndx = ELF_SHN_ABS;
        st->local_syms[symndx].st_value = value;
        st->sections[symndx] = xol_abs_section_ptr;
      }
      continue;
    }
    // The -1 has to be tested by itself: all its bits are set, so the masks below would otherwise
    // both report and redirect.
    if (action == -1 || !is_discarded(sec)) continue;
    if ((action & kDiscardReport) != 0)
      einfo(info,
            "%X`%s' referenced in section `%A' of %B: defined in discarded section `%A' of %B\n",
            name, o, in.abfd, sec, sec->owner);
    if ((action & kDiscardRedirect) != 0) {
      // Points the symbol at the kept copy, which works because equal size is taken as equal
      // layout. Without such a copy the symbol stays in the discarded section. For a global the
      // change is on the shared entry, so later inputs see it too.
      xol_section *kept = kept_copy(sec);
      if (kept != nullptr) {
        if (h != nullptr)
          h->root.section = kept;
        else
          st->sections[symndx] = kept;
      }
    }
  }
  return true;
}

// Moves the relocations of O that stay in the output to output offsets
// and symbols, and emits them.
bool emit_relocs(Input &in, xol_section *o, elf_internal_rela *relocs) {
  elf_final_link_state *st = in.st;
  xol *output = st->output;
  xol_link_info *info = st->info;
  const elf_size_info *si = size_info(in.abfd);
  const elf_backend_record *obe = backend(output);
  xol_section *osec = o->output_section;
  elf_section_data *od = sdata(osec);
  elf_section_data *d = sdata(o);
  unsigned shift = si->elf_class == ELF_CLASS32 ? 8 : 32;
  uint64_t type_mask = si->elf_class == ELF_CLASS32 ? 0xffu : 0xffffffffu;
  uint64_t n_rel = entry_count(d->rel.hdr), n_rela = entry_count(d->rela.hdr);
  unsigned per = si->int_rels_per_ext_rel;

  // The entry arrays from their current counts; the slots must exist.
  auto slots = [&](elf_reloc_data *rd, uint64_t n) -> elf_link_hash_entry ** {
    // Null when the output header has no hash array or too little room for N more records.
    // Checking up front means the loop below can fill the slots without a test.
    if (rd->hdr == nullptr || rd->hashes == nullptr || rd->count + n > entry_count(rd->hdr))
      return nullptr;
    return rd->hashes + rd->count;
  };
  auto pick = [&](elf_internal_shdr *ih) -> elf_reloc_data * {
    // The same choice by entry size as in _xol_elf_link_output_relocs, so hash slots and records
    // end up under one header.
    if (od->rel.hdr != nullptr && od->rel.hdr->sh_entsize == ih->sh_entsize) return &od->rel;
    return &od->rela;
  };
  elf_link_hash_entry **rel_hash = nullptr, **rela_hash = nullptr;
  if (n_rel != 0 && (rel_hash = slots(pick(d->rel.hdr), n_rel)) == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (n_rela != 0 && (rela_hash = slots(pick(d->rela.hdr), n_rela)) == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Relocations in a relocatable output count from the start of the output section; those kept in
  // a linked output hold addresses.
  xol_vma base = o->output_offset + (info->relocatable ? 0 : osec->vma);
  // A deleted record's relocation becomes a null one at the previous
  // relocation's offset; for the first, the section's start.
  xol_vma last_offset = base;
  for (uint64_t e = 0; e < n_rel + n_rela; e++) {
    bool in_rela = e >= n_rel;
    bool rela_normal = in_rela && obe->rela_normal;
    elf_link_hash_entry **slot = in_rela ? rela_hash + (e - n_rel) : rel_hash + e;
    elf_internal_rela *r = relocs + e * per;
    xol_vma off = _xol_elf_section_offset(output, info, o, r->r_offset);
    // Both values mean that the field is gone from the output, as when a frame record was deleted.
    // The record still has to be filled, since the space was counted in advance, and reusing the
    // last offset keeps the offsets in order.
    if (off == static_cast<xol_vma>(-1) || off == static_cast<xol_vma>(-2)) {
      for (unsigned k = 0; k < per; k++) r[k] = elf_internal_rela{last_offset, 0, 0};
      continue;
    }
    off += base;
    for (unsigned k = 0; k < per; k++) r[k].r_offset = off;
    last_offset = off;
    uint64_t symndx = r->r_info >> shift;
    if (symndx == 0) continue;
    uint64_t index;
    if (is_global_index(in, symndx)) {
      elf_link_hash_entry *h = global_of(in, o, *r, symndx);
      if (h == nullptr) return false;
      // A global's output index is not known yet. The -2 makes sure it is written, the slot
      // remembers the entry, and index 0 in the record holds the place until then.
      h->indx = -2;
      *slot = h;
      index = 0;
    } else {
      elf_internal_sym &isym = st->local_syms[symndx];
      xol_section *sec = st->sections[symndx];
      if (elf_st_type(isym.st_info) == ELF_STT_SECTION) {
        if (sec == nullptr || xol_is_abs_section(sec)) {
          index = 0;
        } else if (sec->owner == nullptr || sec->output_section == nullptr) {
          xol_set_error(xol_error_bad_value);
          return false;
        } else {
          xol_section *out = sec->output_section;
          if (xol_is_abs_section(out)) {
            // A discarded section's relocations name nothing.
            index = 0;
          } else {
            index = static_cast<uint64_t>(out->target_index);
            // An output section without a symbol of its own borrows that of a nearby section, and
            // the addend makes up the distance: a section at 0x2000 using one at 0x1f00 adds
            // 0x100.
            if (index == 0) {
              xol_section *near = _xol_nearby_section(output, out, out->vma);
              if (near == nullptr) {
                xol_set_error(xol_error_bad_value);
                return false;
              }
              index = static_cast<uint64_t>(near->target_index);
              r->r_addend += static_cast<int64_t>(out->vma - near->vma);
            }
            // The symbol now stands for the whole output section, so the addend grows by the
            // input's place in it: 8 in an input placed at 0x40 becomes 0x48. REL records hold
            // their addend in the contents and are not changed here.
            if (rela_normal) r->r_addend += static_cast<int64_t>(sec->output_offset);
          }
        }
      } else {
        // A local that was filtered out is written after all when a kept relocation names it. If
        // all symbols are stripped that is impossible, and the link fails.
        if (st->indices[symndx] == -1) {
          if (info->strip == xol_strip_mode_all) {
            xol_set_error(xol_error_invalid_operation);
            return false;
          }
          const char *name =
              xol_elf_string_from_elf_section(in.abfd, in.symtab->sh_link, isym.st_name);
          if (name == nullptr || sec == nullptr || !write_local(in, symndx, name)) return false;
        }
        // Still negative when the write succeeded but left the symbol out.
        if (st->indices[symndx] < 0) {
          xol_set_error(xol_error_invalid_operation);
          return false;
        }
        index = static_cast<uint64_t>(st->indices[symndx]);
      }
    }
    // Puts the new index above the unchanged type: in ELF32, index 5 with type 2 gives 0x502.
    r->r_info = index << shift | (r->r_info & type_mask);
  }
  auto emit = obe->emit_relocs != nullptr ? obe->emit_relocs : _xol_elf_link_output_relocs;
  // The records are emitted after the whole array has been converted; the RELA part starts behind
  // the REL records, as _xol_elf_link_read_relocs laid them out.
  if (n_rel != 0 && !emit(output, o, d->rel.hdr, relocs, rel_hash)) return false;
  if (n_rela != 0 && !emit(output, o, d->rela.hdr, relocs + n_rel * per, rela_hash)) return false;
  return true;
}

bool write_contents(Input &in, xol_section *o, unsigned char *contents, uint64_t have) {
  elf_final_link_state *st = in.st;
  xol *output = st->output;
  xol_link_info *info = st->info;
  const elf_backend_record *obe = backend(output);
  // A back end that returns true has written the section itself, and nothing more is done.
  if (obe->write_section != nullptr && obe->write_section(output, info, o, contents)) return true;
  elf_link_hash_table *table = elf_table(info);
  switch (o->info_kind) {
    case xol_section_info_kind_stabs:
      return _xol_write_section_stabs(output, &table->stab_info, o, &sdata(o)->sec_info, contents);
    case xol_section_info_kind_merge:
      // CONTENTS is not passed on: the merged data comes from the section's merge information.
      return _xol_write_merged_section(output, o, sdata(o)->sec_info);
    case xol_section_info_kind_eh_frame:
      // The editor moves the kept records to their new places, which
      // needs room for the larger of the old and new sizes.
      if (have < std::max(o->raw_size, o->size)) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      return _xol_elf_write_section_eh_frame(output, info, o, contents);
    default: break;
  }
  // Frame sections the frame editor did not take over are copied as
  // they are, like any other section.
  if ((o->flags & SECF_EXCLUDE) != 0) return true;
  // Never takes more than the buffer holds, even if the section's size has grown past what was
  // read.
  uint64_t size = std::min(o->size, have);
  if ((o->flags & SECF_REVERSE_COPY) != 0) {
    // Reverses the order of the words but not the bytes inside them. With 8-byte words and 24
    // bytes, the words at 0, 8 and 16 go to 16, 8 and 0. Constructors in .ctors run from last to
    // first and those in .init_array from first to last, so this keeps their order.
    unsigned w = size_info(output)->arch_size / 8;
    std::vector<unsigned char> rev(size);
    for (uint64_t i = 0; i + w <= size; i += w) std::memcpy(&rev[size - i - w], contents + i, w);
    return xol_set_section_contents(output, o->output_section, rev.data(),
                                    static_cast<int64_t>(o->output_offset), size);
  }
  return xol_set_section_contents(output, o->output_section, contents,
                                  static_cast<int64_t>(o->output_offset), size);
}

bool link_section(Input &in, xol_section *o) {
  elf_final_link_state *st = in.st;
  xol *output = st->output;
  xol_link_info *info = st->info;
  const elf_size_info *si = size_info(in.abfd);
  const elf_backend_record *obe = backend(output);
  elf_section_data *d = sdata(o);

  // The signature is set before the tests below, which return early for sections without contents
  // to copy.
  if (info->relocatable && d->this_hdr.sh_type == ELF_SHT_GROUP &&
      (o->flags & SECF_LINKER_CREATED) == 0 && o->output_section != nullptr &&
      !xol_is_abs_section(o->output_section) && !set_group_signature(in, o))
    return false;
  // An empty section still goes on if it has relocations, as those may have to be emitted.
  if ((o->flags & SECF_HAS_CONTENTS) == 0 || (o->size == 0 && (o->flags & SECF_RELOCS) == 0) ||
      (o->flags & SECF_LINKER_CREATED) != 0)
    return true;
  if (o->output_section == nullptr || xol_is_abs_section(o->output_section)) return true;

  // Contents.
  unsigned char *contents = d->this_hdr.contents;
  // raw_size, when set, is the size in the input and size the one after editing. The buffer takes
  // the larger, since the frame editor needs room for both.
  uint64_t have = o->raw_size != 0 ? std::max(o->raw_size, o->size) : o->size;
  if (contents == nullptr) {
    uint64_t read = o->raw_size != 0 ? o->raw_size : o->size;
    // Compressed contents grow at most about a thousandfold (zlib's
    // limit); plain ones lie in the file.
    int64_t fs = file_size(in.abfd);
    bool fits = o->compress_status == compress_status_none
                    ? fits_file(in.abfd, d->this_hdr.sh_offset, std::max(read, o->size))
                    : fs < 0 || std::max(read, o->size) / 1100 <= static_cast<uint64_t>(fs);
    if (!fits) {
      xol_set_error(xol_error_file_truncated);
      return false;
    }
    // One buffer serves section after section. Filling it with zeros clears the previous section's
    // bytes, including any tail beyond what is read.
    st->contents.assign(std::max(read, o->size), 0);
    if (read != 0 && !xol_get_section_contents(in.abfd, o, st->contents.data(), 0, read))
      return false;
    contents = st->contents.data();
    have = st->contents.size();
  }

  // Relocations.
  elf_internal_rela *relocs = nullptr;
  uint64_t count = 0;
  if ((o->flags & SECF_RELOCS) != 0 && o->reloc_count != 0) {
    for (elf_internal_shdr *h : {d->rel.hdr, d->rela.hdr})
      if (h != nullptr && !fits_file(in.abfd, h->sh_offset, h->sh_size)) {
        xol_set_error(xol_error_file_truncated);
        return false;
      }
    uint64_t ext = entry_count(d->rel.hdr) + entry_count(d->rela.hdr);
    count = ext * si->int_rels_per_ext_rel;
    // The shared array is offered as the destination, but if the section already has cached
    // relocations those are returned instead, so the code below must use RELOCS and not
    // st->relocs.
    st->relocs.assign(count, elf_internal_rela{});
    relocs = _xol_elf_link_read_relocs(in.abfd, o, nullptr, st->relocs.data(), false);
    // Null is an error only when records were expected.
    if (relocs == nullptr && count != 0) return false;
    const char *oname = o->output_section->name;
    unsigned w = si->arch_size / 8;
    bool ctors = has_name(o->name, ".ctors") && std::strcmp(oname, ".init_array") == 0;
    bool dtors = has_name(o->name, ".dtors") && std::strcmp(oname, ".fini_array") == 0;
    // A single word reads the same in both directions and needs no reversal.
    if ((ctors || dtors) && o->size > w) {
      // Reversing works on whole address-sized words with one relocation apiece: 24 bytes of
      // 8-byte words must have exactly 3. Anything else is an error.
      if (ext * w != o->size) {
        xol_core::report("error: %B: size of section %A is not multiple of address size", in.abfd,
                         o);
        xol_set_error(xol_error_on_input, in.abfd, xol_error_bad_value);
        return false;
      }
      o->flags |= SECF_REVERSE_COPY;
    }
    // Runs before the back end, which then sees complex symbols as constants and discarded targets
    // already redirected.
    if (!check_relocs(in, o, relocs, count)) return false;
  }

  // The back end relocates.
  int ret = 1;
  if (count != 0) {
    if (obe->relocate_section != nullptr) {
      // The back end patches CONTENTS. It returns 0 for failure, and 2 asks for the relocations to
      // be emitted even if the link as a whole does not keep them.
      ret = obe->relocate_section(output, info, in.abfd, o, contents, relocs, st->local_syms.data(),
                                  st->sections.data());
      if (ret == 0) return false;
    } else if (!info->relocatable) {
      // Without a back end to apply them the fields would stay unrelocated.
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    // Emission follows relocate_section because it rewrites the records to output offsets and
    // symbols, while the back end needs them in input terms.
    if (ret == 2 || st->emit_relocs) {
      if (!emit_relocs(in, o, relocs)) return false;
    }
  }
  return write_contents(in, o, contents, have);
}

}  // namespace

namespace xol_elflink {

bool elf_link_input_xol(elf_final_link_state *st, xol *input) {
  // A shared library is only referred to; none of its sections or local symbols are copied to the
  // output.
  if ((input->flags & FILEF_DYNAMIC) != 0) return true;
  Input in{st, input, tdata(input), nullptr};
  // Locals go first: group signatures and relocations look up the section and output index of each
  // local in the arrays filled here.
  if (!read_locals(in) || !output_locals(in)) return false;
  for (xol_section *o = input->sections; o != nullptr; o = o->next) {
    // Sections that were not marked for this link are passed over.
    if (!o->linker_mark) continue;
    if (!link_section(in, o)) return false;
  }
  return true;
}

}  // namespace xol_elflink
