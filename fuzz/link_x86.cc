// Fuzz target: the x86 link steps on one input object.  The input is
// read for the 64-bit, the x32 and the i386 target and added to a link (an
// executable, then a shared object); its relocations are scanned, its
// sections placed at made-up addresses and relocated by the back end, the
// collector's sweep takes the counts back, and the TLS sequence check
// and rewrites run over the raw bytes at every TLS relocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xol/elf.h>
#include <xol/section.h>
#include <xol/xol.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"
#include "elflink/final-link.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-64-link.h"

namespace {

// The back end's link steps of one family.
struct Steps {
  unsigned target_id;
  bool (*scan)(xol *, xol_link_info *, xol_section *, const elf_internal_rela *);
  int (*relocate)(xol *, xol_link_info *, xol *, xol_section *, unsigned char *,
                  elf_internal_rela *, elf_internal_sym *, xol_section **);
  bool (*sweep)(xol *, xol_link_info *, xol_section *, const elf_internal_rela *);
};
constexpr Steps kX86_64{elf_target_id_x86_64, elf_x86_64_scan_relocs, elf_x86_64_relocate_section,
                        elf_x86_64_gc_sweep_hook};
constexpr Steps kI386{elf_target_id_i386, elf_i386_scan_relocs, elf_i386_relocate_section,
                      elf_i386_gc_sweep_hook};

void link_once(const uint8_t *data, size_t size, const char *target, bool shared,
               const Steps &steps) {
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.o", target);
  if (abfd == nullptr) return;
  xol *output = xol_openw("/dev/null", target);
  // The input must be read as ELF: a named target still lets recognition
  // settle on another format (an S-record file, say).
  if (output == nullptr || !xol_set_format(output, xol_format_object) ||
      !xol_check_format(abfd, xol_format_object) || abfd->target->flavour != xol_flavour_elf ||
      static_cast<const elf_backend_record *>(abfd->target->backend_record)->target_id !=
          steps.target_id) {
    if (output != nullptr) xol_close(output);
    xol_close(abfd);
    return;
  }
  // Every callback the link may ask (set elements and warnings included).
  xol_link_callbacks cb = xol_fuzz::permissive_callbacks();
  cb.einfo = xol_fuzz::no_einfo;
  xol_link_info info{};
  info.shared = shared;
  info.executable = !shared;
  info.callbacks = &cb;
  info.output = output;
  info.inputs = abfd;
  info.inputs_tail = &abfd->next_link_input;
  info.hash = xol_link_hash_table_create(output);
  std::vector<std::pair<xol_section *, elf_internal_rela *>> relocs;
  if (info.hash != nullptr && xol_link_add_symbols(abfd, &info)) {
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_RELOCS) == 0) continue;
      elf_internal_rela *r = _xol_elf_link_read_relocs(abfd, s, nullptr, nullptr, false);
      if (r == nullptr) continue;
      relocs.push_back({s, r});
      if ((s->flags & SECF_ALLOC) != 0) steps.scan(abfd, &info, s, r);
    }
    // Every section placed at its own made-up address.
    uint64_t vma = 0x400000;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      s->output_section = s;
      s->output_offset = 0;
      s->vma = vma;
      vma += (s->size + 0xfff) & ~uint64_t{0xfff};
    }
    elf_file_data *td = static_cast<elf_file_data *>(abfd->format_data);
    uint64_t nlocal = td->symtab_hdr.sh_info;
    elf_internal_sym *locals =
        nlocal != 0 && nlocal < (1u << 20)
            ? xol_elf_get_elf_syms(abfd, &td->symtab_hdr, nlocal, 0, nullptr, nullptr, nullptr)
            : nullptr;
    if (locals != nullptr || nlocal == 0) {
      std::vector<xol_section *> local_secs(nlocal);
      for (uint64_t i = 0; i < nlocal; i++)
        local_secs[i] = xol_section_from_elf_index(abfd, locals[i].st_shndx);
      for (auto &[s, r] : relocs) {
        unsigned char *contents = nullptr;
        if (s->size > (1u << 24) || !xol_malloc_and_get_section(abfd, s, &contents)) continue;
        steps.relocate(output, &info, abfd, s, contents, r, locals, local_secs.data());
        std::free(contents);
      }
    }
    std::free(locals);
    for (auto &[s, r] : relocs)
      if ((s->flags & SECF_ALLOC) != 0) steps.sweep(abfd, &info, s, r);
  }
  // The sequences at each TLS relocation, over a copy of the raw bytes.
  for (auto &[s, r] : relocs) {
    unsigned char *contents = nullptr;
    if (s->size > (1u << 24) || !xol_malloc_and_get_section(abfd, s, &contents)) continue;
    std::span<uint8_t> code(contents, s->size);
    for (unsigned i = 0; i < s->reloc_count; i++) {
      unsigned type = static_cast<unsigned>(r[i].r_info & 0xff);
      bool skip = false;
      if (steps.target_id == elf_target_id_i386) {
        for (unsigned call : {0u, unsigned{xol_x86::R_386_PLT32}}) {
          xol_x86::i386_tls_sequence_ok(code, r[i].r_offset, type, call);
          for (unsigned to :
               {xol_x86::R_386_TLS_LE_32, xol_x86::R_386_TLS_IE_32, xol_x86::R_386_TLS_GOTIE})
            for (unsigned kind : {xol_x86::I386_TLS_IE, xol_x86::I386_TLS_IE_POS})
              xol_x86::i386_tls_rewrite(code, r[i].r_offset, type, to, kind, call, 1, 2, &skip);
        }
        continue;
      }
      for (bool is64 : {true, false}) {
        xol_x86::tls_sequence_ok(code, r[i].r_offset, type, is64, xol_x86::R_X86_64_PLT32);
        xol_x86::tls_rewrite(code, r[i].r_offset, type, xol_x86::R_X86_64_TPOFF32, is64,
                             xol_x86::R_X86_64_PLTOFF64, {1, 2, 3}, &skip);
        xol_x86::tls_rewrite(code, r[i].r_offset, type, xol_x86::R_X86_64_GOTTPOFF, is64,
                             xol_x86::R_X86_64_PC32, {1, 2, 3}, &skip);
      }
    }
    std::free(contents);
  }
  for (auto &[s, r] : relocs) std::free(r);
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  xol_close(output);
  xol_close(abfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  for (const char *target : {"elf64-x86-64", "elf32-x86-64"}) {
    link_once(data, size, target, false, kX86_64);
    link_once(data, size, target, true, kX86_64);
  }
  link_once(data, size, "elf32-i386", false, kI386);
  link_once(data, size, "elf32-i386", true, kI386);
  return 0;
}
