// Dynamic symbols and section sizing of the x86-64 family: between symbol
// resolution and the final link, the counts of the scan become sizes and
// offsets.  Each symbol gets its PLT entry, .got.plt slot, GOT words and
// TLS descriptor, or a copy relocation; each input section its dynamic
// relocations; then .interp, .plt, .got, .got.plt, the dynamic relocation
// sections, .dynbss and the PLT's .eh_frame get their sizes and contents,
// and the dynamic entries this back end fills are added.  Before sizing, a
// GOT load (mov) of a symbol that binds locally becomes an address
// computation (lea), so that it needs no GOT entry.
#include <cstdlib>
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

// All ones marks an offset that was never given out; kNone - 1, which reads as -2 when signed,
// marks a symbol whose sole GOT use is a TLS descriptor.
constexpr uint64_t kNone = ~uint64_t{0};

// Taken from the output's ELF class, since one family covers both: an ELF64 Rela is 24 bytes, an
// ELF32 one 12.
uint64_t rela_size(const xol *output) { return xol_elf::backend(output)->size_info->sizeof_rela; }

// Whether S lands in a read-only output section.  A client may size the
// dynamic sections before its layout gives the inputs their output
// sections: a read-only input then stands for its output section, which
// takes no writable input unless it is writable itself.
bool is_readonly_output(const xol_section *s) {
  if (s == nullptr) return false;
  // Both flags are needed: a read-only section that is not allocated is never loaded, so no
  // run-time relocation can write to it.
  if (s->output_section == nullptr)
    return (s->flags & (SECF_ALLOC | SECF_READONLY)) == (SECF_ALLOC | SECF_READONLY);
  return (s->output_section->flags & SECF_READONLY) != 0;
}

// The x86-64 family's sizing parameters: 8-byte GOT words; the output is
// position-independent as a library or a PIE.
struct X86_64Sizing {
  static constexpr uint64_t kWord = 8;
  static bool pic(const xol_link_info *info) { return pic_output(info); }
  static bool readonly_output(const xol_section *s) { return is_readonly_output(s); }
  static bool ifunc_no_got(const xol_link_info *) { return false; }
};

// Supplies the shared IFUNC sizing with this output's PLT entry and relocation sizes; false means
// failure, which the caller must record in its Sizing state.
bool allocate_ifunc(xol_link_info *info, elf_x86_64_link_hash_table *htab,
                    elf_x86_64_link_hash_entry *eh) {
  xol *output = info->output;
  return allocate_ifunc_symbol<X86_64Sizing>(info, htab, eh, plt_layout(output)->plt_entry_size,
                                             rela_size(output));
}

using Sizing = SizingState<elf_x86_64_link_hash_table>;

// Hash table callback that turns one global symbol's counts into offsets and grows the sections to
// match. Failure goes into st->failed as well as the return value, because the caller tests the
// flag after the walk. It must run after convert_got_loads has lowered the counts of every input.
bool allocate_dynrelocs(xol_link_hash_entry *entry, void *data) {
  auto *st = static_cast<Sizing *>(data);
  xol_link_info *info = st->info;
  elf_x86_64_link_hash_table *htab = st->htab;
  auto *eh = reinterpret_cast<elf_x86_64_link_hash_entry *>(entry);
  elf_link_hash_entry *h = &eh->elf;
  // An indirect entry just points at another symbol, which holds the counts and has an entry of
  // its own.
  if (h->root.type == xol_link_hash_type_indirect) return true;
  xol *output = info->output;
  const elf_x86_64_plt_layout *plt = plt_layout(output);
  uint64_t rsize = rela_size(output);
  bool dyn = htab->elf.dynamic_sections_created;
  auto fail = [&]() {
    st->failed = true;
    return false;
  };

  // An IFUNC defined in a regular object is sized entirely by the shared helper; falling through
  // would reserve its PLT and GOT space a second time.
  if (h->type == ELF_STT_GNU_IFUNC && h->def_regular)
    return allocate_ifunc(info, htab, eh) ? true : fail();

  if (dyn && h->plt.refcount > 0) {
    // Recording comes before the test below, which reads dynindx: a symbol that has just become
    // dynamic must already count as such there.
    if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
      return fail();
    if (pic_output(info) || (h->dynindx != -1 && !h->forced_local)) {
      xol_section *s = htab->elf.splt;
      // The first user reserves one entry at the start of .plt for the common header. With 16-byte
      // entries the first symbol lands at offset 16 and the size becomes 32.
      if (s->size == 0) s->size = plt->plt_entry_size;
      h->plt.offset = s->size;
      // In a fixed-position output the PLT entry becomes the address of a function defined
      // elsewhere, so that a function pointer taken here equals one taken in a shared library.
      if (!pic_output(info) && !h->def_regular) {
        h->root.section = s;
        h->root.value = h->plt.offset;
      }
      s->size += plt->plt_entry_size;
      // PLT entry, .got.plt word and relocation grow in step. reloc_count counts jump slots and
      // leaves descriptors out, which the tlsdesc_got arithmetic below depends on.
      htab->elf.sgotplt->size += 8;
      htab->elf.srelplt->size += rsize;
      htab->elf.srelplt->reloc_count++;
    } else {
      // The call binds at link time in a fixed-position output, so it goes straight to its target
      // and needs no entry.
      h->plt.offset = kNone;
      h->needs_plt = 0;
    }
  } else {
    h->plt.offset = kNone;
    h->needs_plt = 0;
  }

  eh->tlsdesc_got = -1;
  if (h->got.refcount > 0) {
    unsigned tls_type = eh->tls_type;
    // An executable knows the thread-pointer offset of its own TLS variable at link time, so the
    // access needs no GOT word.
    if (info->executable && h->dynindx == -1 && tls_type == GOT_TLS_IE) {
      h->got.offset = kNone;
    } else {
      if (h->dynindx == -1 && !h->forced_local && !xol_elf_link_record_dynamic_symbol(info, h))
        return fail();
      if (got_tls_gdesc_p(tls_type)) {
        // Descriptors follow all the jump slots, whose number is not known yet, so the offset
        // leaves out the slots counted so far. With a 24-byte header, two slots and one earlier
        // descriptor, the size is 56 and 40 is stored; if the link ends with five slots, adding
        // their 40 bytes gives 80, just past the header, the slots and the first descriptor.
        eh->tlsdesc_got =
            static_cast<int64_t>(htab->elf.sgotplt->size - 8 * htab->elf.srelplt->reloc_count);
        htab->elf.sgotplt->size += 16;
        // Marks a symbol with a descriptor alone; the next block overwrites it when the symbol
        // also needs an ordinary or other TLS GOT entry.
        h->got.offset = kNone - 1;
      }
      // A general-dynamic entry is a pair of words, module and offset, hence the second 8 bytes;
      // the other kinds take a single word.
      if (tls_type != GOT_TLS_GDESC) {
        h->got.offset = htab->elf.sgot->size;
        htab->elf.sgot->size += 8;
        if (got_tls_gd_p(tls_type)) htab->elf.sgot->size += 8;
      }
      // Relocations for the words just reserved. A general-dynamic pair needs two for a dynamic
      // symbol, but one for a local symbol, whose offset within the module is already known. An
      // initial-exec word needs one. An ordinary word needs one if its address is settled at load
      // time, which excludes a weak undefined symbol of non-default visibility and an absolute
      // value bound here.
      uint64_t n = 0;
      if (got_tls_gd_p(tls_type))
        n = h->dynindx == -1 ? 1 : 2;
      else if (tls_type == GOT_TLS_IE)
        n = 1;
      else if (tls_type != GOT_TLS_GDESC &&
               (ELF_ST_VISIBILITY(h->other) == 0 || h->root.type != xol_link_hash_type_undefweak) &&
               (pic_output(info) || (dyn && h->dynindx != -1 && !h->forced_local)) &&
               !absolute_local(h, info))
        n = 1;
      htab->elf.srelgot->size += n * rsize;
      if (got_tls_gdesc_p(tls_type)) {
        // The descriptor's relocation joins .rela.plt by size alone; raising reloc_count would
        // make it pass for a jump slot. The marker set next asks the sizing function for the
        // shared descriptor PLT entry.
        htab->elf.srelplt->size += rsize;
        htab->tlsdesc_plt = kTlsdescPltNeeded;
      }
    }
  } else {
    h->got.offset = kNone;
  }

  if (eh->dyn_relocs == nullptr) return true;
  if (pic_output(info)) {
    // The distance to a symbol that binds locally is fixed at link time, so its pc-relative
    // relocations need no run-time counterpart; absolute ones still do.
    if (_xol_elf_symbol_refs_local_p(h, info, true)) drop_pc_relative(&eh->dyn_relocs);
    // An absolute value the output binds itself moves with no load
    // address.
    if (absolute_local(h, info)) eh->dyn_relocs = nullptr;
    if (!undefweak_dyn_relocs(info, h, &eh->dyn_relocs)) return fail();
  } else if (!keep_fixed_dyn_relocs(info, h, dyn, &eh->dyn_relocs)) {
    return fail();
  }
  // Runs last, so that just the relocations that survived the pruning above are given space.
  return size_dyn_relocs(eh->dyn_relocs, rsize) ? true : fail();
}

// Callback for the table of local IFUNC symbols. It takes the same Sizing state as
// allocate_dynrelocs, and the caller checks that state's failed flag after the walk.
int allocate_local_ifunc(void **slot, void *data) {
  xol *output = static_cast<Sizing *>(data)->info->output;
  return allocate_local_ifunc_slot<X86_64Sizing, elf_x86_64_link_hash_table,
                                   elf_x86_64_link_hash_entry>(
      slot, data, plt_layout(output)->plt_entry_size, rela_size(output));
}

// DATA is the xol_link_info itself here, not the Sizing state that the two sizing callbacks take.
bool note_readonly_dynrelocs(xol_link_hash_entry *entry, void *data) {
  return note_readonly_dyn_relocs<X86_64Sizing, elf_x86_64_link_hash_entry>(entry, data);
}

// The GOT loads of SEC turned into address computations where the symbol
// binds locally.
bool convert_got_loads(xol *abfd, xol_section *sec, xol_link_info *info,
                       elf_x86_64_link_hash_table *htab) {
  // A section the collector removed gave its counts back already.
  if ((sec->flags & (SECF_RELOCS | SECF_CODE)) != (SECF_RELOCS | SECF_CODE) ||
      (sec->flags & SECF_EXCLUDE) != 0 || sec->reloc_count == 0 ||
      sec->output_section == xol_abs_section_ptr)
    return true;
  // Relocations already held by the section are edited in place; ones read here belong to this
  // function, which must free them on each way out.
  elf_section_data *d = xol_elf::sdata(sec);
  elf_internal_rela *relocs = d->relocs;
  bool own_relocs = false;
  uint64_t count = sec->reloc_count;
  if (relocs == nullptr) {
    relocs = _xol_elf_link_read_relocs(abfd, sec, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    own_relocs = true;
  }
  unsigned char *contents = sec->contents;
  bool own_contents = false;
  uint64_t size = sec->size;
  bool changed_relocs = false, changed_contents = false;
  elf_file_data *td = xol_elf::tdata(abfd);
  const elf_internal_shdr *symtab_hdr = &td->symtab_hdr;
  // The two ELF classes pack the symbol index into r_info differently, while the relocation type
  // can be read from the low byte in both.
  bool in64 = xol_elf::backend(abfd)->size_info->elf_class == ELF_CLASS64;
  uint64_t symcount =
      symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  int64_t *local_got = local_got_refcounts(abfd);
  // A relocation that misses any test is skipped with its GOT count untouched, so instruction,
  // relocation and count change together or not at all. In the bounds test the offset is compared
  // with the size before the subtraction, which could otherwise wrap: in a 10-byte section a field
  // at 6 passes and one at 7 does not.
  for (uint64_t i = 0; i < count; i++) {
    elf_internal_rela &rel = relocs[i];
    unsigned r_type = static_cast<unsigned>(rel.r_info & 0xff);
    if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCRELX &&
        r_type != R_X86_64_REX_GOTPCRELX)
      continue;
    // A mov from the GOT with the field at its end: addend -4, the opcode
    // two bytes before, the whole field inside the section.
    if (rel.r_offset < 2 || rel.r_offset > size || size - rel.r_offset < 4 || rel.r_addend != -4)
      continue;
    uint64_t r_symndx = in64 ? elf64_r_sym(rel.r_info) : elf32_r_sym(rel.r_info);
    if (r_symndx >= symcount) continue;
    if (contents == nullptr) {
      // Kept on the section when changed: in the descriptor's memory.
      contents = kept_contents(abfd, sec);
      if (contents == nullptr) {
        if (own_relocs) std::free(relocs);
        return false;
      }
      own_contents = true;
    }
    // A mov from the GOT becomes a lea.  An indirect call or jump through
    // the GOT that the assembler marked relaxable becomes a direct one: a
    // static position-independent program calls its C library's start
    // through the GOT before anything has relocated the GOT.
    const unsigned char opcode = contents[rel.r_offset - 2], modrm = contents[rel.r_offset - 1];
    const bool mov = opcode == 0x8b;
    // ModRM 0x15 is the rip-relative indirect call and 0x25 the matching jump. Both are six bytes
    // long, so the five-byte direct forms need one byte of padding.
    const bool branch =
        r_type == R_X86_64_GOTPCRELX && opcode == 0xff && (modrm == 0x15 || modrm == 0x25);
    if (!mov && !branch) continue;
    int64_t *count_slot = nullptr;
    // sh_info is the index of the first non-local symbol: lower indexes are looked up in the
    // file's own symbol table, the rest in sym_hashes, which starts at that index.
    if (r_symndx < symtab_hdr->sh_info) {
      elf_internal_sym *isym = xol_sym_from_r_symndx(&htab->sym_cache, abfd, r_symndx);
      // An IFUNC's address comes from running its resolver, so a link-time address computation
      // cannot replace the load.
      if (isym == nullptr || (isym->st_info & 0xf) == ELF_STT_GNU_IFUNC) continue;
      // An absolute symbol's address is no pc-relative value when the
      // output may load anywhere.
      if (isym->st_shndx == ELF_SHN_ABS && pic_output(info)) continue;
      if (local_got == nullptr) continue;
      count_slot = &local_got[r_symndx];
    } else {
      if (td->sym_hashes == nullptr) continue;
      elf_link_hash_entry *h = td->sym_hashes[r_symndx - symtab_hdr->sh_info];
      // The flags and the count that matter are those of the symbol at the end of the chain.
      while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                              h->root.type == xol_link_hash_type_warning))
        h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
      // The definition must be in a regular object and bind within the output; otherwise another
      // module could supply the address and the GOT load has to stay.
      if (h == nullptr || !h->def_regular || h->type == ELF_STT_GNU_IFUNC ||
          h == htab->elf.hdynamic || !_xol_elf_symbol_refs_local_p(h, info, false))
        continue;
      if (pic_output(info) && h->root.section == xol_abs_section_ptr) continue;
      count_slot = &h->got.refcount;
    }
    if (mov) {
      // mov and lea share the ModRM byte and displacement, so changing the opcode is enough, and
      // the field stays in place.
      contents[rel.r_offset - 2] = 0x8d;
    } else if (modrm == 0x15) {
      // call *sym@GOTPCREL(%rip) -> addr32 call sym
      contents[rel.r_offset - 2] = 0x67;
      // The 0x67 prefix fills the spare byte in front, so the displacement keeps its offset and
      // still ends the instruction.
      contents[rel.r_offset - 1] = 0xe8;
    } else {
      // jmp *sym@GOTPCREL(%rip) -> jmp sym; nop: the field moves one byte
      // back.
      std::memmove(contents + rel.r_offset - 1, contents + rel.r_offset, 4);
      // Suppose the jump occupies bytes 10 to 15 with its field at 12. The field moves to 11, 0xe9
      // goes to 10 and the nop to 15. The offset is lowered last, as the writes before it use the
      // old value; addend -4 still fits, since the new jump ends at 15, four bytes past its field.
      contents[rel.r_offset - 2] = 0xe9;
      contents[rel.r_offset + 3] = 0x90;
      rel.r_offset -= 1;
    }
    // The field now holds the distance to the symbol itself instead of the distance to its GOT
    // word.
    rel.r_info = htab->r_info(r_symndx, R_X86_64_PC32);
    changed_relocs = changed_contents = true;
    // Gives back the reference counted for this load. At zero the later sizing assigns no GOT
    // entry, while references that could not be converted keep theirs.
    if (*count_slot > 0) *count_slot -= 1;
  }
  // Changed bytes must stay with the section: a fresh read would bring back the GOT instruction
  // beside a relocation that no longer matches it.
  if (own_contents && (changed_contents || info->keep_memory))
    xol_cache_section_contents(sec, contents);
  if (own_relocs) {
    // Changed relocations stay with the section, in its descriptor's
    // memory, which the descriptor frees when it is closed.
    if (changed_relocs) {
      // One external relocation may expand to several internal ones, so the copy has to cover
      // count times that factor.
      size_t bytes = count * xol_elf::backend(abfd)->size_info->int_rels_per_ext_rel *
                     sizeof(elf_internal_rela);
      auto *kept = static_cast<elf_internal_rela *>(xol_alloc(abfd, bytes));
      if (kept == nullptr) {
        std::free(relocs);
        return false;
      }
      std::memcpy(kept, relocs, bytes);
      d->relocs = kept;
    }
    std::free(relocs);
  }
  return true;
}

}  // namespace

extern "C" {

// The generic sections must exist first, since the lookups below find .dynbss and .rela.bss by
// name and fail the link if they are absent.
bool elf_x86_64_create_dynamic_sections(xol *dynobj, xol_link_info *info) {
  if (!_xol_elf_create_dynamic_sections(dynobj, info)) return false;
  elf_x86_64_link_hash_table *htab = x86_64_table(info);
  if (htab == nullptr) return true;
  htab->sdynbss = xol_get_linker_section(dynobj, ".dynbss");
  if (htab->sdynbss == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Copy relocations are used in fixed-position outputs alone, so a position-independent one needs
  // none of these sections.
  if (!pic_output(info)) {
    htab->srelbss = xol_get_linker_section(dynobj, ".rela.bss");
    // Made only when the link has sharable sections.
    htab->sdynsharablebss = xol_get_section_by_name(dynobj, ".dynsharablebss");
    htab->srelsharablebss = xol_get_section_by_name(dynobj, ".rela.sharable_bss");
    if (htab->srelbss == nullptr) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  // The PLT's unwind data gets a section of its own even if another .eh_frame exists; the null
  // test keeps a second call from adding one more. Alignment power 3 means 8 bytes.
  if (!info->no_linker_unwind_info && htab->elf.splt != nullptr && htab->plt_eh_frame == nullptr) {
    uint32_t flags = SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_HAS_CONTENTS | SECF_IN_MEMORY |
                     SECF_LINKER_CREATED;
    htab->plt_eh_frame = xol_make_section_anyway_with_flags(dynobj, ".eh_frame", flags);
    if (htab->plt_eh_frame == nullptr) return false;
    htab->plt_eh_frame->alignment_power = 3;
  }
  return true;
}

// Decides whether a variable defined in a shared library is copied into the executable. That is
// the last resort: functions and aliases are settled first, then the cases where dynamic
// relocations can stay at the references.
bool elf_x86_64_adjust_dynamic_symbol(xol_link_info *info, elf_link_hash_entry *h) {
  elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
  if (adjust_function_or_alias(info, h, &eh->dyn_relocs)) return true;
  if (pic_output(info) || !h->non_got_ref) return true;
  // Clearing non_got_ref records that the references keep their dynamic relocations and no copy is
  // made.
  if (info->no_copy_relocs) {
    h->non_got_ref = 0;
    return true;
  }
  bool readonly = false;
  for (elf_dyn_relocs *p = eh->dyn_relocs; p != nullptr; p = p->next)
    if (is_readonly_output(p->sec)) readonly = true;
  // Relocations in writable sections can be applied at load time without touching read-only pages,
  // so a copy is worth making just when one falls in read-only output.
  if (!readonly) {
    h->non_got_ref = 0;
    return true;
  }
  elf_x86_64_link_hash_table *htab = x86_64_table(info);
  if (htab == nullptr) return false;
  return allocate_copy_reloc(htab, h, rela_size(info->output));
}

bool elf_x86_64_define_tls_module_base(xol *output, xol_link_info *info) {
  return define_tls_module_base<elf_x86_64_link_hash_table, x86_64_table>(output, info);
}

// The order matters: inputs first, as the conversion lowers counts and local GOT entries are
// assigned; then global symbols and local IFUNCs; then what depends on the final jump slot count;
// and last the contents and dynamic entries, which need final sizes.
bool elf_x86_64_size_dynamic_sections(xol *output, xol_link_info *info) {
  elf_x86_64_link_hash_table *htab = x86_64_table(info);
  if (htab == nullptr) return false;
  xol *dynobj = htab->elf.dynobj;
  if (dynobj == nullptr) {
    // Nothing was made that needs sizing.
    return true;
  }
  const elf_x86_64_plt_layout *plt = plt_layout(output);
  uint64_t rsize = rela_size(output);
  bool dyn = htab->elf.dynamic_sections_created;

  if (dyn && info->executable) {
    // A static position-independent executable has no interpreter.
    xol_section *interp = xol_get_linker_section(dynobj, ".interp");
    if (interp != nullptr && interp->contents == nullptr) {
      auto *c = static_cast<unsigned char *>(xol_alloc(dynobj, htab->dynamic_interpreter_size));
      if (c == nullptr) return false;
      std::memcpy(c, htab->dynamic_interpreter, htab->dynamic_interpreter_size);
      interp->size = htab->dynamic_interpreter_size;
      interp->contents = c;
    }
  }

  for (xol *ibfd = info->inputs; ibfd != nullptr; ibfd = ibfd->next_link_input) {
    // The cast to elf_x86_file_data below is valid just for files of this back end, so others are
    // passed over.
    if (!xol_elf::is_elf(ibfd) || xol_elf::tdata(ibfd)->object_id != elf_target_id_x86_64) continue;
    if ((ibfd->flags & FILEF_DYNAMIC) != 0) continue;
    for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
      if (!convert_got_loads(ibfd, s, info, htab)) return false;
      elf_section_data *d = xol_elf::sdata(s);
      if (d == nullptr) continue;
      for (elf_dyn_relocs *p = d->local_dynrel; p != nullptr; p = p->next) {
        // Relocations against a discarded section are never emitted and get no space.
        if (p->count == 0 || p->sec->output_section == xol_abs_section_ptr) continue;
        xol_section *srel = xol_elf::sdata(p->sec)->sreloc;
        if (srel == nullptr) continue;
        srel->size += static_cast<uint64_t>(p->count) * rsize;
        // The bit is tested before it is set, so the warning appears at most once here. Once set,
        // it also makes the symbol walk near the end unnecessary.
        if (is_readonly_output(p->sec)) {
          if ((info->dt_flags & 4) == 0 && info->warn_shared_textrel && pic_output(info))
            link_einfo(info, "%P: %B: warning: relocation in readonly section `%A'.\n",
                       p->sec->owner, p->sec);
          info->dt_flags |= 4;
        }
      }
    }
    // Read after the section loop because convert_got_loads has been lowering these same counts.
    // From here each element changes from a reference count to a GOT offset, with -1 for none.
    int64_t *local_got = local_got_refcounts(ibfd);
    if (local_got == nullptr) continue;
    auto *x = reinterpret_cast<elf_x86_file_data *>(xol_elf::tdata(ibfd));
    uint64_t n = xol_elf::tdata(ibfd)->symtab_hdr.sh_info;
    for (uint64_t i = 0; i < n; i++) {
      x->local_tlsdesc_got[i] = kNone;
      unsigned t = static_cast<uint8_t>(x->local_got_tls_type[i]);
      if (local_got[i] <= 0) {
        local_got[i] = -1;
        continue;
      }
      if (htab->elf.sgot == nullptr || htab->elf.srelgot == nullptr) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (got_tls_gdesc_p(t)) {
        if (htab->elf.sgotplt == nullptr || htab->elf.srelplt == nullptr) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        // Leaves out the jump slots counted so far, as for global symbols, because descriptors are
        // placed after the whole jump table.
        x->local_tlsdesc_got[i] = htab->elf.sgotplt->size - 8 * htab->elf.srelplt->reloc_count;
        htab->elf.sgotplt->size += 16;
        local_got[i] = -2;
      }
      if (t != GOT_TLS_GDESC) {
        local_got[i] = static_cast<int64_t>(htab->elf.sgot->size);
        htab->elf.sgot->size += 8;
        if (got_tls_gd_p(t)) htab->elf.sgot->size += 8;
      }
      if (got_tls_gdesc_p(t)) {
        htab->elf.srelplt->size += rsize;
        htab->tlsdesc_plt = kTlsdescPltNeeded;
      }
      // One relocation is enough even for a general-dynamic pair: the symbol is local, so its
      // offset in the module is known and just the module word waits for the loader.
      if (t != GOT_TLS_GDESC && (pic_output(info) || got_tls_gd_p(t) || t == GOT_TLS_IE))
        htab->elf.srelgot->size += rsize;
    }
  }

  // The local-dynamic model shares a single module-and-offset pair across the output, hence 16
  // bytes and one relocation however many references were counted. The field changes from a count
  // to an offset, or to -1.
  if (htab->tls_ld_got > 0 && htab->elf.sgot != nullptr && htab->elf.srelgot != nullptr) {
    htab->tls_ld_got = static_cast<int64_t>(htab->elf.sgot->size);
    htab->elf.sgot->size += 16;
    htab->elf.srelgot->size += rsize;
  } else {
    htab->tls_ld_got = -1;
  }

  Sizing st{info, htab, false};
  xol_link_hash_traverse(info->hash, allocate_dynrelocs, &st);
  if (st.failed) return false;
  htab_traverse(htab->loc_hash_table, allocate_local_ifunc, &st);
  if (st.failed) return false;

  if (htab->elf.srelplt != nullptr) {
    // Valid only after both walks, when the slot count is final. Five slots give a table of 40
    // bytes and a last index of 4.
    htab->sgotplt_jump_table_size = 8 * uint64_t{htab->elf.srelplt->reloc_count};
    htab->next_irelative_index = uint64_t{htab->elf.srelplt->reloc_count} - 1;
  } else if (htab->elf.irelplt != nullptr) {
    htab->next_irelative_index = uint64_t{htab->elf.irelplt->reloc_count} - 1;
  }

  if (htab->tlsdesc_plt == kTlsdescPltNeeded) {
    // The descriptor PLT entry serves lazy resolution; with immediate binding the loader resolves
    // descriptors at startup, so the request is dropped.
    if ((info->dt_flags & 8 /* DF_BIND_NOW */) != 0 || htab->elf.splt == nullptr ||
        htab->elf.sgot == nullptr) {
      htab->tlsdesc_plt = 0;
    } else {
      htab->tlsdesc_got = htab->elf.sgot->size;
      htab->elf.sgot->size += 8;
      // Reserving the header first also keeps the offset from being 0, the value that means no
      // descriptor entry when the dynamic entries are added.
      if (htab->elf.splt->size == 0) htab->elf.splt->size = plt->plt_entry_size;
      htab->tlsdesc_plt = htab->elf.splt->size;
      htab->elf.splt->size += plt->plt_entry_size;
    }
  }

  if (htab->elf.sgotplt != nullptr) {
    elf_link_hash_entry *got = htab->elf.hgot;
    bool referenced = got != nullptr && got->ref_regular_nonweak;
    auto empty = [](xol_section *s) { return s == nullptr || s->size == 0; };
    // A .got.plt holding nothing but its header is dropped, unless a regular object has a strong
    // reference to the GOT symbol or a PLT or GOT section in use may rely on the header.
    if (!referenced && htab->elf.sgotplt->size == xol_elf::backend(output)->got_header_size &&
        empty(htab->elf.splt) && empty(htab->elf.sgot) && empty(htab->elf.iplt) &&
        empty(htab->elf.igotplt))
      htab->elf.sgotplt->size = 0;
  }

  // Has to follow the last growth of .plt and precede the loop that allocates contents;
  // fill_plt_eh_frame then writes into that memory.
  size_plt_eh_frame(htab, info, plt);

  bool relocs = false;
  for (xol_section *s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SECF_LINKER_CREATED) == 0) continue;
    bool handled = s == htab->elf.splt || s == htab->elf.sgot || s == htab->elf.sgotplt ||
                   s == htab->elf.iplt || s == htab->elf.igotplt || s == htab->plt_eh_frame ||
                   s == htab->sdynbss || (s == htab->sdynsharablebss && s != nullptr);
    if (!handled && std::strncmp(s->name, ".rela", 5) == 0) {
      // .rela.plt does not count here, because it is described by the PLT group of dynamic entries
      // rather than the general relocation group.
      if (s->size != 0 && s != htab->elf.srelplt) relocs = true;
      if (s != htab->elf.srelplt) s->reloc_count = 0;
      handled = true;
    }
    if (!handled) continue;
    // An empty section is excluded from the output, and no memory is allocated for it.
    if (s->size == 0) {
      s->flags |= SECF_EXCLUDE;
      continue;
    }
    if ((s->flags & SECF_HAS_CONTENTS) == 0) continue;
    // Zeroed memory matters for the relocation sections: a reserved record that is never written
    // reads as type 0, R_X86_64_NONE, which the loader ignores.
    s->contents = static_cast<unsigned char *>(xol_zalloc(dynobj, s->size));
    if (s->contents == nullptr) return false;
  }

  fill_plt_eh_frame(htab, plt);

  // Entries are added now because they determine the size of the dynamic section; most carry 0
  // until the final addresses and sizes are known.
  if (dyn) {
    if (info->executable && !_xol_elf_add_dynamic_entry(info, 21, 0)) return false;
    if (htab->elf.splt != nullptr && htab->elf.splt->size != 0) {
      if (!_xol_elf_add_dynamic_entry(info, 3, 0) || !_xol_elf_add_dynamic_entry(info, 2, 0) ||
          !_xol_elf_add_dynamic_entry(info, 20, 7) || !_xol_elf_add_dynamic_entry(info, 23, 0))
        return false;
      if (htab->tlsdesc_plt != 0 && (!_xol_elf_add_dynamic_entry(info, 0x6ffffef6, 0) ||
                                     !_xol_elf_add_dynamic_entry(info, 0x6ffffef7, 0)))
        return false;
    }
    if (relocs) {
      if (!_xol_elf_add_dynamic_entry(info, 7, 0) || !_xol_elf_add_dynamic_entry(info, 8, 0) ||
          !_xol_elf_add_dynamic_entry(info, 9, rsize))
        return false;
      // Local relocations may already have set the bit; if not, the global symbols are searched
      // for a relocation in read-only output before the entry that depends on it is added.
      if ((info->dt_flags & 4) == 0)
        xol_link_hash_traverse(info->hash, note_readonly_dynrelocs, info);
      if ((info->dt_flags & 4) != 0 && !_xol_elf_add_dynamic_entry(info, 22, 0)) return false;
    }
  }
  return true;
}

}  // extern "C"
