// The hooks of the VxWorks targets.  VxWorks loads programs and shared
// objects with a loader of its own, which differs from the usual ELF
// dynamic loader in four ways the linker must serve:
//   - the symbols __GOTT_BASE__ and __GOTT_INDEX__ (the global offset
//     table's table and this module's index in it) are resolved by the
//     loader: a shared object takes them weak;
//   - the loader relocates the PLT of a non-shared executable itself, with
//     relocations kept in the non-allocated ".rel.plt.unloaded" (or
//     ".rela.plt.unloaded"), whose sh_link is the symbol table and whose
//     sh_info is the PLT's section index;
//   - the thread-variable sections ".tls_data" and ".tls_vars" are
//     described by five dynamic entries (DT_VX_WRTLS_*);
//   - relocations emitted into an executable never name a symbol defined
//     only in a shared library: they are made against the section that
//     holds the definition's place (the PLT entry, for a function).
#include <cstring>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/symbol.h>

#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "elflink/elflink.h"
#include "elflink/final-link.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

unsigned char with_binding(unsigned char info, unsigned binding) {
  return static_cast<unsigned char>((binding << 4) | (info & 0xfu));
}

const char *unloaded_name(bool rela) { return rela ? ".rela.plt.unloaded" : ".rel.plt.unloaded"; }

xol_section *unloaded_section(xol *abfd) {
  xol_section *s = xol_get_section_by_name(abfd, unloaded_name(false));
  return s != nullptr ? s : xol_get_section_by_name(abfd, unloaded_name(true));
}

}  // namespace

extern "C" {

bool elf_vxworks_is_gott_symbol(xol *abfd, const char *name) {
  char lead = abfd != nullptr && abfd->target != nullptr ? abfd->target->symbol_leading_char : 0;
  if (lead != 0) {
    if (name[0] != lead) return false;
    name++;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

bool elf_vxworks_add_symbol_hook(xol *abfd, xol_link_info *info, elf_internal_sym *sym,
                                 const char **name, uint32_t *flags, xol_section **, xol_vma *) {
  if ((info->shared || (abfd->flags & FILEF_DYNAMIC) != 0) &&
      elf_vxworks_is_gott_symbol(abfd, *name)) {
    sym->st_info = with_binding(sym->st_info, ELF_STB_WEAK);
    *flags |= SYMF_WEAK;
  }
  return true;
}

int elf_vxworks_link_output_symbol_hook(xol_link_info *, const char *name, elf_internal_sym *sym,
                                        xol_section *, elf_link_hash_entry *h) {
  if (h != nullptr && h->root.type == xol_link_hash_type_undefweak && name != nullptr &&
      elf_vxworks_is_gott_symbol(h->root.ref_file, name))
    sym->st_info = with_binding(sym->st_info, ELF_STB_GLOBAL);
  return 1;
}

bool elf_vxworks_create_dynamic_sections(xol *dynobj, xol_link_info *info, xol_section **srelplt2) {
  const elf_backend_record *be = backend(dynobj);
  if (!info->shared) {
    // Made once: a back end's own creation hook may have made it already.
    xol_section *s = xol_get_linker_section(dynobj, unloaded_name(be->default_use_rela));
    if (s == nullptr)
      s = xol_make_section_anyway_with_flags(
          dynobj, unloaded_name(be->default_use_rela),
          SECF_READONLY | SECF_HAS_CONTENTS | SECF_IN_MEMORY | SECF_LINKER_CREATED);
    if (s == nullptr) return false;
    s->alignment_power = be->size_info->log_file_align;
    *srelplt2 = s;
  }
  auto *got =
      elf_entry(xol_link_hash_lookup(info->hash, "_GLOBAL_OFFSET_TABLE_", false, false, false));
  if (got != nullptr) {
    // The loader needs the table's address: a dynamic symbol of default
    // visibility, written always.
    got->other = static_cast<uint8_t>(got->other & ~3u);
    got->forced_local = 0;
    got->indx = -2;
    if (!xol_elf_link_record_dynamic_symbol(info, got)) return false;
  }
  auto *plt =
      elf_entry(xol_link_hash_lookup(info->hash, "_PROCEDURE_LINKAGE_TABLE_", false, false, false));
  if (plt != nullptr) {
    plt->indx = -2;
    plt->type = ELF_STT_FUNC;
  }
  return true;
}

bool elf_vxworks_emit_relocs(xol *output, xol_section *input_section,
                             elf_internal_shdr *input_rel_hdr, elf_internal_rela *internal_relocs,
                             elf_link_hash_entry **rel_hash) {
  if ((output->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0 && input_rel_hdr != nullptr &&
      input_rel_hdr->sh_entsize != 0 && rel_hash != nullptr && internal_relocs != nullptr) {
    const elf_size_info *si = backend(output)->size_info;
    const unsigned per_ext = si->int_rels_per_ext_rel != 0 ? si->int_rels_per_ext_rel : 1;
    const unsigned shift = si->elf_class == ELF_CLASS64 ? 32 : 8;
    const uint64_t type_mask = (uint64_t{1} << shift) - 1;
    uint64_t count = input_rel_hdr->sh_size / input_rel_hdr->sh_entsize;
    for (uint64_t i = 0; i < count; i++) {
      elf_link_hash_entry *h = rel_hash[i];
      if (h == nullptr || !is_defined(h) || !h->def_dynamic || h->def_regular) continue;
      xol_section *sec = h->root.section;
      if (sec == nullptr || sec->output_section == nullptr) continue;
      // Against the output section holding the definition's place.
      elf_internal_rela *r = internal_relocs + i * per_ext;
      for (unsigned j = 0; j < per_ext; j++) {
        r[j].r_info = (static_cast<uint64_t>(sec->output_section->target_index) << shift) |
                      (r[j].r_info & type_mask);
        r[j].r_addend += static_cast<int64_t>(h->root.value + sec->output_offset);
      }
      rel_hash[i] = nullptr;
    }
  }
  return _xol_elf_link_output_relocs(output, input_section, input_rel_hdr, internal_relocs,
                                     rel_hash);
}

void elf_vxworks_final_write_processing(xol *abfd, bool) {
  xol_section *unloaded = unloaded_section(abfd);
  if (unloaded == nullptr || sdata(unloaded) == nullptr) return;
  elf_internal_shdr &hdr = sdata(unloaded)->this_hdr;
  hdr.sh_link = tdata(abfd)->symtab_section;
  xol_section *plt = xol_get_section_by_name(abfd, ".plt");
  if (plt != nullptr && sdata(plt) != nullptr) hdr.sh_info = sdata(plt)->this_idx;
}

bool elf_vxworks_add_dynamic_entries(xol *output, xol_link_info *info) {
  if (xol_get_section_by_name(output, ".tls_data") != nullptr &&
      (!_xol_elf_add_dynamic_entry(info, ELF_DT_VX_WRTLS_DATA_START, 0) ||
       !_xol_elf_add_dynamic_entry(info, ELF_DT_VX_WRTLS_DATA_SIZE, 0) ||
       !_xol_elf_add_dynamic_entry(info, ELF_DT_VX_WRTLS_DATA_ALIGN, 0)))
    return false;
  if (xol_get_section_by_name(output, ".tls_vars") != nullptr &&
      (!_xol_elf_add_dynamic_entry(info, ELF_DT_VX_WRTLS_VARS_START, 0) ||
       !_xol_elf_add_dynamic_entry(info, ELF_DT_VX_WRTLS_VARS_SIZE, 0)))
    return false;
  return true;
}

bool elf_vxworks_finish_dynamic_entry(xol *output, elf_internal_dyn *dyn) {
  const char *name;
  switch (dyn->d_tag) {
    case ELF_DT_VX_WRTLS_DATA_START:
    case ELF_DT_VX_WRTLS_DATA_SIZE:
    case ELF_DT_VX_WRTLS_DATA_ALIGN: name = ".tls_data"; break;
    case ELF_DT_VX_WRTLS_VARS_START:
    case ELF_DT_VX_WRTLS_VARS_SIZE: name = ".tls_vars"; break;
    default: return false;
  }
  // The entries exist only for sections the output has.
  xol_section *s = xol_get_section_by_name(output, name);
  dyn->d_val = 0;
  if (s == nullptr) return true;
  switch (dyn->d_tag) {
    case ELF_DT_VX_WRTLS_DATA_START:
    case ELF_DT_VX_WRTLS_VARS_START: dyn->d_val = s->vma; break;
    case ELF_DT_VX_WRTLS_DATA_SIZE:
    case ELF_DT_VX_WRTLS_VARS_SIZE: dyn->d_val = s->size; break;
    default: dyn->d_val = uint64_t{1} << s->alignment_power; break;
  }
  return true;
}

}  // extern "C"
