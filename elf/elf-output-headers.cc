// ELF output: the file header, one section header per output section,
// the numbering of the headers, their links, the contents of section
// groups and the ELF index of a generic section.
//
// While headers are made, sh_name holds an index in the section-name
// builder; numbering gives every numbered header one reference to its
// name, and the final pass swaps each index for its offset.  Numbers run
// from 1: in a relocatable output the SHT_GROUP sections first (a group
// must precede its members), then each section followed by its REL and
// RELA headers, then ".shstrtab", ".symtab", ".symtab_shndx" (only when
// the section count reaches the reserved range 0xff00) and ".strtab".
//
// A group section holds a flag word (GRP_COMDAT) followed by one 32-bit
// member index per member; the member list is the circular next_in_group
// chain of the group's per-section data.
#include "core/messages.h"
#include "elf/elf-output.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace xol_elf {
namespace {

bool is_relocatable_output(const xol_link_info *info) {
  return info == nullptr || info->relocatable;
}

// The section of ABFD named NAME, when it has an ELF index.
uint32_t index_of_named(xol *abfd, const char *name) {
  xol_section *s = xol_get_section_by_name(abfd, name);
  if (s == nullptr || s->format_data == nullptr) return 0;
  return sdata(s)->this_idx;
}

void set_entsize_by_type(xol *abfd, xol_section *asect, elf_internal_shdr *h) {
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  elf_file_data *t = tdata(abfd);
  switch (h->sh_type) {
    case ELF_SHT_RELA:
      if (be->may_use_rela) h->sh_entsize = si->sizeof_rela;
      break;
    case ELF_SHT_REL:
      if (be->may_use_rel) h->sh_entsize = si->sizeof_rel;
      break;
    case ELF_SHT_HASH: h->sh_entsize = si->sizeof_hash_entry; break;
    case ELF_SHT_DYNAMIC: h->sh_entsize = si->sizeof_dyn; break;
    case ELF_SHT_DYNSYM: h->sh_entsize = si->sizeof_sym; break;
    case ELF_SHT_GROUP: h->sh_entsize = 4; break;
    case ELF_SHT_GNU_HASH: h->sh_entsize = si->arch_size == 64 ? 0 : 4; break;
    case ELF_SHT_GNU_VERSYM: h->sh_entsize = 2; break;
    case ELF_SHT_GNU_VERDEF:
    case ELF_SHT_GNU_VERNEED: {
      h->sh_entsize = 0;
      uint32_t count = h->sh_type == ELF_SHT_GNU_VERDEF ? t->verdef_count : t->verref_count;
      if (h->sh_info == 0)
        h->sh_info = count;
      else
        XOL_ASSERT(count == 0 || h->sh_info == count);
      break;
    }
    default: break;
  }
  (void)asect;
}

void set_flags(xol_section *asect, elf_internal_shdr *h) {
  uint32_t f = asect->flags;
  if (f & SECF_ALLOC) h->sh_flags |= ELF_SHF_ALLOC;
  if (!(f & SECF_READONLY)) h->sh_flags |= ELF_SHF_WRITE;
  if (f & SECF_CODE) h->sh_flags |= ELF_SHF_EXECINSTR;
  if (f & SECF_MERGE) {
    h->sh_flags |= ELF_SHF_MERGE;
    h->sh_entsize = asect->entsize;
    if (f & SECF_STRINGS) h->sh_flags |= ELF_SHF_STRINGS;
  }
  elf_section_data *d = sdata(asect);
  if (!(f & SECF_GROUP) && d->group.name != nullptr) h->sh_flags |= ELF_SHF_GROUP;
  if (f & SECF_THREAD_LOCAL) {
    h->sh_flags |= ELF_SHF_TLS;
    // An empty thread-local section made by a link takes its size from
    // its pieces; a section without pieces (a copy) keeps its size.
    if (asect->size == 0 && !(f & SECF_HAS_CONTENTS) && asect->link_order_tail != nullptr) {
      const xol_link_order *lo = asect->link_order_tail;
      h->sh_size = lo->offset + lo->size;
      if (h->sh_size != 0) h->sh_type = ELF_SHT_NOBITS;
    }
  }
  if ((f & (SECF_GROUP | SECF_EXCLUDE)) == SECF_EXCLUDE) h->sh_flags |= ELF_SHF_EXCLUDE;
}

bool make_reloc_headers(xol *abfd, xol_section *asect, const xol_link_info *info) {
  if (!(asect->flags & SECF_RELOCS)) return true;
  elf_section_data *d = sdata(asect);
  if (info != nullptr && (info->relocatable || info->emit_relocs) &&
      (d->rel.count != 0 || d->rela.count != 0)) {
    if (d->rel.count != 0 && d->rel.hdr == nullptr &&
        !_xol_elf_init_reloc_shdr(abfd, &d->rel, asect, false))
      return false;
    if (d->rela.count != 0 && d->rela.hdr == nullptr &&
        !_xol_elf_init_reloc_shdr(abfd, &d->rela, asect, true))
      return false;
    return true;
  }
  bool rela = asect->use_rela;
  elf_reloc_data *rd = rela ? &d->rela : &d->rel;
  if (rd->hdr != nullptr) return true;
  return _xol_elf_init_reloc_shdr(abfd, rd, asect, rela);
}

// Removes SEC from ABFD's section list (a linker-made group).
void unlink_section(xol *abfd, xol_section *sec) {
  if (sec->prev != nullptr)
    sec->prev->next = sec->next;
  else
    abfd->sections = sec->next;
  if (sec->next != nullptr)
    sec->next->prev = sec->prev;
  else
    abfd->last_section = sec->prev;
  abfd->section_count--;
}

void number_header(elf_strtab *names, uint32_t *next, uint32_t *slot, uint32_t sh_name) {
  *slot = (*next)++;
  _xol_elf_strtab_addref(names, sh_name);
}

// sh_link of an SHF_LINK_ORDER section: the index of the output section
// that holds the linked section.  In a link, a linked section discarded
// as a duplicate is reported and its kept copy's output section is used.
bool set_link_order(xol *abfd, xol_section *sec, const xol_link_info *info) {
  elf_section_data *d = sdata(sec);
  const elf_backend_record *be = backend(abfd);
  xol_section *s = d->linked_to;
  if (s == nullptr) {
    if (be->link_order_error_handler != nullptr)
      be->link_order_error_handler(
          xol_core::translate("%B: warning: sh_link not set for section `%A'"), abfd, sec);
    return true;
  }
  if (s->owner != abfd) {
    xol_section *out = s->output_section;
    if (out == nullptr || out->owner != abfd || out->format_data == nullptr) {
      if (info == nullptr)
        xol_core::report("%B: sh_link of section `%A' points to removed section `%A' of `%B'", abfd,
                         sec, s, s->owner);
      else
        xol_core::report("%B: sh_link of section `%A' points to discarded section `%A' of `%B'",
                         abfd, sec, s, s->owner);
      // The member of the kept group (or the kept section) standing in
      // for the discarded one, when its original size is the same.
      xol_section *kept = info != nullptr
                              ? _xol_elf_check_kept_section(s, const_cast<xol_link_info *>(info))
                              : nullptr;
      out = kept != nullptr ? kept->output_section : nullptr;
      if (out == nullptr || out->owner != abfd || out->format_data == nullptr) {
        xol_set_error(xol_error_bad_value);
        return false;
      }
    }
    s = out;
  }
  if (s->format_data != nullptr) d->this_hdr.sh_link = sdata(s)->this_idx;
  return true;
}

void set_link_by_type(xol *abfd, xol_section *sec) {
  elf_file_data *t = tdata(abfd);
  elf_internal_shdr *h = &sdata(sec)->this_hdr;
  const char *name = sec->name;
  switch (h->sh_type) {
    case ELF_SHT_STRTAB: {
      // ".stabFOOstr" is the string table of ".stabFOO".
      size_t len = std::strlen(name);
      if (len > 8 && std::strncmp(name, ".stab", 5) == 0 &&
          std::strcmp(name + len - 3, "str") == 0) {
        char *base = static_cast<char *>(xol_alloc(abfd, len - 2));
        if (base == nullptr) return;
        std::memcpy(base, name, len - 3);
        base[len - 3] = '\0';
        xol_section *stab = xol_get_section_by_name(abfd, base);
        if (stab != nullptr && stab->format_data != nullptr) {
          elf_internal_shdr *sh = &sdata(stab)->this_hdr;
          sh->sh_link = sdata(sec)->this_idx;
          if (sh->sh_entsize == 0) sh->sh_entsize = 4 + 2 * (size_info(abfd)->arch_size / 8);
        }
      }
      break;
    }
    case ELF_SHT_DYNAMIC:
    case ELF_SHT_DYNSYM:
    case ELF_SHT_GNU_VERDEF:
    case ELF_SHT_GNU_VERNEED: {
      uint32_t i = index_of_named(abfd, ".dynstr");
      if (i != 0) h->sh_link = i;
      break;
    }
    case ELF_SHT_HASH:
    case ELF_SHT_GNU_HASH:
    case ELF_SHT_GNU_VERSYM: {
      uint32_t i = index_of_named(abfd, ".dynsym");
      if (i != 0) h->sh_link = i;
      break;
    }
    case ELF_SHT_REL:
    case ELF_SHT_RELA: {
      uint32_t i = index_of_named(abfd, ".dynsym");
      if (i != 0) h->sh_link = i;
      size_t skip = h->sh_type == ELF_SHT_REL ? 4 : 5;
      if (std::strlen(name) > skip) {
        uint32_t target = index_of_named(abfd, name + skip);
        if (target != 0) h->sh_info = target;
      }
      break;
    }
    case ELF_SHT_GNU_LIBLIST: {
      uint32_t i = index_of_named(abfd, (h->sh_flags & ELF_SHF_ALLOC) ? ".dynstr" : ".gnu.libstr");
      if (i != 0) h->sh_link = i;
      break;
    }
    case ELF_SHT_GROUP: h->sh_link = t->symtab_section; break;
    default: break;
  }
}

}  // namespace

bool prep_headers(xol *abfd, xol_link_info *info) {
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  if (o == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (o->shstrtab == nullptr) {
    o->shstrtab = _xol_elf_strtab_init();
    if (o->shstrtab == nullptr) return false;
  }
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  elf_internal_ehdr *h = &t->elf_header;
  h->e_ident[ELF_EI_MAG0] = 0x7f;
  h->e_ident[ELF_EI_MAG1] = 'E';
  h->e_ident[ELF_EI_MAG2] = 'L';
  h->e_ident[ELF_EI_MAG3] = 'F';
  h->e_ident[ELF_EI_CLASS] = si->elf_class;
  h->e_ident[ELF_EI_DATA] = big_endian(abfd) ? ELF_DATA2MSB : ELF_DATA2LSB;
  h->e_ident[ELF_EI_VERSION] = si->ev_current;
  if (abfd->flags & FILEF_DYNAMIC)
    h->e_type = ELF_ET_DYN;
  else if (abfd->flags & FILEF_EXECUTABLE)
    h->e_type = ELF_ET_EXEC;
  else if (abfd->format == xol_format_core)
    h->e_type = ELF_ET_CORE;
  else
    h->e_type = ELF_ET_REL;
  // A back end of one machine writes its code; the generic back ends
  // (machine code 0) keep the machine a copy gave the header.
  bool known = abfd->arch != nullptr && abfd->arch->arch != xol_arch_unknown;
  if (be->elf_machine_code != 0)
    h->e_machine = known ? static_cast<uint16_t>(be->elf_machine_code) : 0;
  h->e_version = si->ev_current;
  h->e_entry = abfd->start_address;
  h->e_phoff = 0;
  h->e_phentsize = 0;
  h->e_phnum = 0;
  h->e_ehsize = si->sizeof_ehdr;
  h->e_shentsize = si->sizeof_shdr;

  size_t a = _xol_elf_strtab_add(o->shstrtab, ".symtab", false);
  size_t b = _xol_elf_strtab_add(o->shstrtab, ".strtab", false);
  size_t c = _xol_elf_strtab_add(o->shstrtab, ".shstrtab", false);
  if (a == static_cast<size_t>(-1) || b == static_cast<size_t>(-1) || c == static_cast<size_t>(-1))
    return false;
  t->symtab_hdr.sh_name = static_cast<uint32_t>(a);
  t->strtab_hdr.sh_name = static_cast<uint32_t>(b);
  t->shstrtab_hdr.sh_name = static_cast<uint32_t>(c);
  if (be->post_process_headers != nullptr) be->post_process_headers(abfd, info);
  return true;
}

bool assign_section_numbers(xol *abfd, xol_link_info *info) {
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  elf_strtab *names = o->shstrtab;
  _xol_elf_strtab_clear_all_refs(names);

  uint32_t next = 1;
  bool relocatable = is_relocatable_output(info);
  if (relocatable) {
    for (xol_section *sec = abfd->sections, *nx; sec != nullptr; sec = nx) {
      nx = sec->next;
      elf_section_data *d = sdata(sec);
      if (d->this_hdr.sh_type != ELF_SHT_GROUP) continue;
      if (sec->flags & SECF_LINKER_CREATED) {
        unlink_section(abfd, sec);
        d->this_idx = 0;
        continue;
      }
      number_header(names, &next, &d->this_idx, d->this_hdr.sh_name);
    }
  }
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = sdata(sec);
    if (!relocatable || d->this_hdr.sh_type != ELF_SHT_GROUP)
      number_header(names, &next, &d->this_idx, d->this_hdr.sh_name);
    d->rel.idx = 0;
    d->rela.idx = 0;
    if (d->rel.hdr != nullptr) number_header(names, &next, &d->rel.idx, d->rel.hdr->sh_name);
    if (d->rela.hdr != nullptr) number_header(names, &next, &d->rela.idx, d->rela.hdr->sh_name);
  }
  number_header(names, &next, &o->shstrtab_section, t->shstrtab_hdr.sh_name);
  t->elf_header.e_shstrndx = o->shstrtab_section;

  t->symtab_section = t->symtab_shndx_section = o->strtab_section = 0;
  if (wants_symtab(abfd, info)) {
    number_header(names, &next, &t->symtab_section, t->symtab_hdr.sh_name);
    if (next >= 0xfeff) {
      size_t n = _xol_elf_strtab_add(names, ".symtab_shndx", false);
      if (n == static_cast<size_t>(-1)) return false;
      t->symtab_shndx_hdr.sh_name = static_cast<uint32_t>(n);
      t->symtab_shndx_section = next++;
    }
    number_header(names, &next, &o->strtab_section, t->strtab_hdr.sh_name);
  }
  if (next > 0xfffffeffu) {
    xol_core::report("%B: too many sections: %u", abfd, next);
    xol_set_error(xol_error_bad_value);
    return false;
  }

  _xol_elf_strtab_finalize(names);
  t->shstrtab_hdr.sh_size = _xol_elf_strtab_size(names);
  t->num_sections = next;
  t->elf_header.e_shnum = next;

  auto **hdrs = static_cast<elf_internal_shdr **>(xol_zalloc2(abfd, next, sizeof(void *)));
  if (hdrs == nullptr) return false;
  hdrs[0] = static_cast<elf_internal_shdr *>(xol_zalloc(abfd, sizeof(elf_internal_shdr)));
  if (hdrs[0] == nullptr) return false;
  t->section_headers = hdrs;
  hdrs[o->shstrtab_section] = &t->shstrtab_hdr;
  if (t->symtab_section != 0) {
    hdrs[t->symtab_section] = &t->symtab_hdr;
    t->symtab_hdr.sh_link = o->strtab_section;
  }
  if (t->symtab_shndx_section != 0) {
    hdrs[t->symtab_shndx_section] = &t->symtab_shndx_hdr;
    t->symtab_shndx_hdr.sh_link = t->symtab_section;
  }
  if (o->strtab_section != 0) hdrs[o->strtab_section] = &t->strtab_hdr;
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = sdata(sec);
    hdrs[d->this_idx] = &d->this_hdr;
    if (d->rel.idx != 0) hdrs[d->rel.idx] = d->rel.hdr;
    if (d->rela.idx != 0) hdrs[d->rela.idx] = d->rela.hdr;
  }

  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *d = sdata(sec);
    for (elf_internal_shdr *r : {d->rel.hdr, d->rela.hdr}) {
      if (r == nullptr) continue;
      r->sh_link = t->symtab_section;
      r->sh_info = d->this_idx;
    }
    if ((d->this_hdr.sh_flags & ELF_SHF_LINK_ORDER) && !set_link_order(abfd, sec, info))
      return false;
    set_link_by_type(abfd, sec);
  }

  for (uint32_t i = 1; i < next; i++) {
    if (hdrs[i] == nullptr) {
      hdrs[i] = hdrs[0];
      continue;
    }
    hdrs[i]->sh_name = static_cast<uint32_t>(_xol_elf_strtab_offset(names, hdrs[i]->sh_name));
  }
  return true;
}

}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

void elf_fake_sections(xol *abfd, xol_section *asect, void *state) {
  auto *st = static_cast<FakeState *>(state);
  if (st->failed) return;
  elf_section_data *d = sdata(asect);
  elf_internal_shdr *h = &d->this_hdr;
  const elf_backend_record *be = backend(abfd);

  size_t name = _xol_elf_strtab_add(odata(abfd)->shstrtab, asect->name, false);
  if (name == static_cast<size_t>(-1)) {
    st->failed = true;
    return;
  }
  h->sh_name = static_cast<uint32_t>(name);
  h->sh_addr = (asect->flags & SECF_ALLOC) || asect->vma_set ? asect->vma : 0;
  h->sh_offset = 0;
  h->sh_size = asect->size;
  // sh_info may hold what a copy gave it (symbol tables, version
  // sections); the links are set when the sections are numbered.
  h->sh_link = 0;
  h->sh_addralign = asect->alignment_power < 63 ? uint64_t{1} << asect->alignment_power : 0;
  h->contents = nullptr;
  h->xol_section = asect;

  int deflt = xol_elf_get_default_section_type(asect->flags);
  if (h->sh_type == ELF_SHT_NULL) {
    h->sh_type = (asect->flags & SECF_GROUP) ? ELF_SHT_GROUP : static_cast<uint32_t>(deflt);
  } else if (h->sh_type == ELF_SHT_NOBITS && deflt == ELF_SHT_PROGBITS &&
             (asect->flags & SECF_ALLOC)) {
    xol_core::report("warning: section `%A' type changed to PROGBITS", asect);
    h->sh_type = ELF_SHT_PROGBITS;
  }
  set_entsize_by_type(abfd, asect, h);
  set_flags(asect, h);
  if (!make_reloc_headers(abfd, asect, st->info)) {
    st->failed = true;
    return;
  }
  // The relocations of a group member belong to the group too.
  if (!(asect->flags & SECF_GROUP) && d->group.name != nullptr)
    for (elf_internal_shdr *r : {d->rel.hdr, d->rela.hdr})
      if (r != nullptr) r->sh_flags |= ELF_SHF_GROUP;
  uint32_t type_before = h->sh_type;
  if (be->fake_sections != nullptr && !be->fake_sections(abfd, h, asect)) st->failed = true;
  if (type_before == ELF_SHT_NOBITS && asect->size != 0) h->sh_type = ELF_SHT_NOBITS;
}

uint32_t _xol_elf_section_from_xol_section(xol *abfd, xol_section *sec) {
  if (sec->owner != nullptr && is_elf(sec->owner) && sec->format_data != nullptr &&
      sdata(sec)->this_idx != 0)
    return sdata(sec)->this_idx;
  int index;
  if (xol_is_abs_section(sec))
    index = static_cast<int>(ELF_SHN_ABS);
  else if (xol_is_com_section(sec))
    index = static_cast<int>(ELF_SHN_COMMON);
  else if (xol_is_und_section(sec))
    index = 0;
  else
    index = -1;
  const elf_backend_record *be = backend(abfd);
  if (be->section_from_xol_section != nullptr && be->section_from_xol_section(abfd, sec, &index))
    return static_cast<uint32_t>(index);
  if (index == -1) {
    xol_set_error(xol_error_nonrepresentable_section);
    return 0xfffffeffu;
  }
  return static_cast<uint32_t>(index);
}

void xol_elf_set_group_contents(xol *abfd, xol_section *sec, void *failedptr) {
  bool *failed = static_cast<bool *>(failedptr);
  if (*failed || !(sec->flags & SECF_GROUP) || (sec->flags & SECF_LINKER_CREATED) ||
      sec->format_data == nullptr)
    return;
  elf_section_data *d = sdata(sec);
  elf_output_data *o = odata(abfd);
  if (d->this_hdr.sh_info == 0) {
    uint64_t symindx = d->group.id != nullptr ? d->group.id->scratch.i : 0;
    if (symindx == 0) {
      xol_symbol **syms = o->section_symbols;
      if (syms == nullptr || static_cast<uint32_t>(sec->index) >= o->num_section_syms ||
          syms[sec->index] == nullptr) {
        xol_core::report("%B: symbol `%s' required but not present", abfd, sec->name);
        xol_set_error(xol_error_no_symbols);
        *failed = true;
        return;
      }
      symindx = syms[sec->index]->scratch.i;
    }
    d->this_hdr.sh_info = static_cast<uint32_t>(symindx);
  }
  // -2: the signature is a global symbol of the input group, whose output
  // index is known only once the global symbols are written.  The first
  // member leads back to the input group section and its symbol.
  if (d->this_hdr.sh_info == static_cast<uint32_t>(-2)) {
    xol_section *member = d->next_in_group;
    xol_section *igroup =
        member != nullptr && member->format_data != nullptr ? sdata(member)->sec_group : nullptr;
    elf_link_hash_entry *h = nullptr;
    if (igroup != nullptr && igroup->format_data != nullptr && igroup->owner != nullptr &&
        igroup->owner->format_data != nullptr) {
      xol *in = igroup->owner;
      const elf_file_data *it = tdata(in);
      const elf_size_info *isi = size_info(in);
      uint64_t symndx = sdata(igroup)->this_hdr.sh_info;
      uint64_t extsymoff = it->bad_symtab ? 0 : it->symtab_hdr.sh_info;
      uint64_t count = isi->sizeof_sym != 0 ? it->symtab_hdr.sh_size / isi->sizeof_sym : 0;
      if (it->sym_hashes != nullptr && symndx >= extsymoff && symndx < count) {
        h = it->sym_hashes[symndx - extsymoff];
        while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                                h->root.type == xol_link_hash_type_warning))
          h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
      }
    }
    if (h == nullptr || h->indx < 0 || h->indx > 0xffffffff) {
      xol_core::report("%B: symbol `%s' required but not present", abfd, sec->name);
      xol_set_error(xol_error_bad_value);
      *failed = true;
      return;
    }
    d->this_hdr.sh_info = static_cast<uint32_t>(h->indx);
  }

  // The member words, in list order: each member followed by its
  // relocation sections, which belong to the group too.  A list longer
  // than the section could hold is refused before anything is stored.
  bool assembled = sec->contents != nullptr;
  std::vector<uint32_t> words;
  uint64_t relocs = 0, limit = sec->size / 4 * 3 + 3;
  xol_section *first = d->next_in_group;
  for (xol_section *elt = first; elt != nullptr && words.size() <= limit;) {
    xol_section *s = assembled || elt->owner == abfd ? elt : elt->output_section;
    if (s != nullptr && !xol_is_abs_section(s) && s->format_data != nullptr) {
      // Words are stored from the end backwards, so the relocation
      // sections go in first to land after their member.
      for (uint32_t r : {sdata(s)->rela.idx, sdata(s)->rel.idx})
        if (r != 0 && (sdata(s)->this_hdr.sh_flags & ELF_SHF_GROUP)) {
          words.push_back(r);
          relocs++;
        }
      words.push_back(sdata(s)->this_idx);
    }
    if (elt->format_data == nullptr) break;
    elt = sdata(elt)->next_in_group;
    if (elt == first) break;
  }
  uint64_t need = 4 * (words.size() + 1);
  // A read group counts no relocation sections; the written one lists
  // them, so it grows by their words.
  if (!assembled && need != sec->size && need == sec->size + 4 * relocs) {
    sec->size = need;
    d->this_hdr.sh_size = need;
  }
  if (need != sec->size) {
    xol_core::report("%B: group section `%A' does not match its members", abfd, sec);
    xol_set_error(xol_error_bad_value);
    *failed = true;
    return;
  }
  unsigned char *contents = sec->contents;
  if (!assembled) {
    contents = static_cast<unsigned char *>(xol_zalloc(abfd, sec->size));
    if (contents == nullptr) {
      *failed = true;
      return;
    }
    d->this_hdr.contents = contents;
  }
  void (*put32)(uint64_t, void *) = abfd->target->header_put32;
  unsigned char *loc = contents + sec->size;
  for (uint32_t w : words) {
    loc -= 4;
    put32(w, loc);
  }
  loc -= 4;
  put32((sec->flags & SECF_LINK_ONCE) ? ELF_GRP_COMDAT : 0, loc);
}

}  // extern "C"
