// Fuzz target: exception-frame editing.  The input is read as an x86-64
// ELF object and added to a link (an executable, or a shared link when
// the last byte is odd); its .eh_frame sections go to the output's
// .eh_frame, everything else allocated to a section without contents, so
// that the discard pass parses, merges and edits the frames; each frame
// section is then written in its edited layout and the .eh_frame_hdr
// table after it, into an in-memory output.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"

namespace {

bool refuse_element(xol_link_info *, xol *, const char *, xol **) { return false; }

xol *memory_output(const xol_target *target) {
  xol *o = xol_create("fuzz-out", nullptr);
  if (o == nullptr) return nullptr;
  o->target = target;
  if (!xol_make_writable(o) || !xol_set_format(o, xol_format_object)) {
    xol_close_all_done(o);
    return nullptr;
  }
  return o;
}

void edit(xol *in, uint64_t file_size, bool shared) {
  xol *out = memory_output(in->target);
  xol *maker = memory_output(in->target);
  xol_link_callbacks cb{};
  cb.add_archive_element = refuse_element;
  cb.multiple_definition = xol_fuzz::yes_def;
  cb.multiple_common = xol_fuzz::yes_common;
  cb.warning = xol_fuzz::yes_warning;
  cb.einfo = xol_fuzz::no_einfo;
  xol_link_info info{};
  info.callbacks = &cb;
  info.shared = shared;
  info.executable = !shared;
  info.eh_frame_hdr = 1;
  info.output = out;
  info.inputs = in;
  info.inputs_tail = &in->next_link_input;
  if (out != nullptr && maker != nullptr) info.hash = xol_link_hash_table_create(out);
  if (info.hash != nullptr && info.hash->type != xol_link_hash_table_type_elf) {
    xol_link_hash_table_free(out, info.hash);
    info.hash = nullptr;
  }
  xol_section *eh = nullptr, *rest = nullptr, *hdr_out = nullptr, *hdr = nullptr;
  if (info.hash != nullptr) {
    eh = xol_make_section_with_flags(out, ".eh_frame", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
    hdr_out = xol_make_section_with_flags(out, ".eh_frame_hdr",
                                          SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
    rest = xol_make_section_with_flags(out, ".text", SECF_ALLOC);
    hdr = xol_make_section_with_flags(
        maker, ".eh_frame_hdr",
        SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_LINKER_CREATED | SECF_IN_MEMORY);
  }
  if (eh != nullptr && hdr_out != nullptr && rest != nullptr && hdr != nullptr &&
      xol_section_already_linked_table_init()) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      xol_section_already_linked(in, s, &info);
    if (xol_link_add_symbols(in, &info)) {
      eh->vma = 0x10000;
      hdr_out->vma = 0x8000;
      hdr->output_section = hdr_out;
      reinterpret_cast<elf_link_hash_table *>(info.hash)->eh_info.hdr_sec = hdr;
      for (xol_section *s = in->sections; s != nullptr; s = s->next) {
        if (s->output_section != nullptr || (s->flags & SECF_ALLOC) == 0) continue;
        // A frame section can only be as large as the file that holds it.
        bool frames = std::strcmp(s->name, ".eh_frame") == 0 && s->size <= file_size;
        xol_section *o = frames ? eh : rest;
        s->output_section = o;
        s->output_offset = o->size;
        o->size += s->size;
      }
      xol_elf_discard_info(out, &info);
      _xol_elf_maybe_strip_eh_frame_hdr(&info);
      eh->size = 0;
      for (xol_section *s = in->sections; s != nullptr; s = s->next)
        if (s->output_section == eh) {
          s->output_offset = eh->size;
          eh->size += s->size;
        }
      hdr_out->size = hdr->size;
      for (xol_section *s = in->sections; s != nullptr; s = s->next) {
        if (s->output_section != eh) continue;
        uint64_t raw = s->raw_size != 0 ? s->raw_size : s->size;
        std::vector<unsigned char> buf(raw > s->size ? raw : s->size);
        if (buf.empty() || !xol_get_section_contents(in, s, buf.data(), 0, raw)) continue;
        _xol_elf_write_section_eh_frame(out, &info, s, buf.data());
      }
      _xol_elf_write_section_eh_frame_hdr(out, &info);
    }
    xol_section_already_linked_table_free();
  }
  if (info.hash != nullptr) xol_link_hash_table_free(out, info.hash);
  if (out != nullptr && !xol_close(out)) xol_close_all_done(out);
  if (maker != nullptr) xol_close_all_done(maker);
}

}  // namespace

extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.o", "elf64-x86-64");
  if (abfd == nullptr) return 0;
  // Recognition may settle on a generic ELF target, whose link table is
  // not the ELF linker's.
  if (xol_check_format(abfd, xol_format_object) &&
      std::strcmp(abfd->target->name, "elf64-x86-64") == 0 && (abfd->flags & FILEF_DYNAMIC) == 0)
    edit(abfd, size, size != 0 && (data[size - 1] & 1) != 0);
  xol_close(abfd);
  return 0;
}
