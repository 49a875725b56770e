// Fuzz target: adding an ELF input's symbols to an ELF link.  The input
// is read for the x86-64 target as an object, a shared library or an
// archive and added to a link whose table is the x86-64 output's ELF link
// hash table, once as an executable and once as a shared link, after a
// few undefined names that archive members and libraries may satisfy;
// unused sections are collected, and the table is then walked and freed.
// An object is also linked to the end, as a relocatable output and as a
// static executable, with xol-link's layout into /dev/null.  A third
// link takes a shared library only as needed (its symbols are withdrawn
// again when none is used).
#include <cstddef>
#include <cstdint>

#include <xol/elf.h>
#include <xol/xol.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"
#include "tools/xol-link-elf.h"

namespace {

bool touch(xol_link_hash_entry *h, void *data) {
  auto *info = static_cast<xol_link_info *>(data);
  auto *e = reinterpret_cast<elf_link_hash_entry *>(h);
  _xol_elf_dynamic_symbol_p(e, info, false);
  _xol_elf_symbol_refs_local_p(e, info, true);
  return true;
}

void link_once(const uint8_t *data, size_t size, bool shared, bool as_needed) {
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.o", "elf64-x86-64");
  if (abfd == nullptr) return;
  xol *output = xol_openw("/dev/null", "elf64-x86-64");
  if (output == nullptr || !xol_set_format(output, xol_format_object)) {
    if (output != nullptr) xol_close(output);
    xol_close(abfd);
    return;
  }
  xol_link_callbacks cb{};
  cb.add_archive_element = xol_fuzz::take_element;
  cb.multiple_definition = xol_fuzz::yes_def;
  cb.multiple_common = xol_fuzz::yes_common;
  // Inputs of other formats reach the table too (an a.out set element, a
  // collected constructor): the client answers every callback.
  cb.add_to_set = xol_fuzz::yes_set;
  cb.constructor = xol_fuzz::yes_ctor;
  cb.warning = xol_fuzz::yes_warning;
  cb.notice = xol_fuzz::yes_notice;
  cb.einfo = xol_fuzz::no_einfo;
  xol_link_info info{};
  info.shared = shared;
  info.executable = !shared;
  info.callbacks = &cb;
  info.output = output;
  info.inputs_tail = &info.inputs;
  info.notice_all = 1;
  info.hash = xol_link_hash_table_create(output);
  if (info.hash != nullptr) {
    for (const char *u : {"main", "foo", "bar", "foo@@V1"}) {
      xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, u, true, true, false);
      if (h != nullptr && h->type == xol_link_hash_type_new) {
        h->type = xol_link_hash_type_undefined;
        h->ref_file = nullptr;
        xol_link_add_undef(info.hash, h);
      }
    }
    if (xol_check_format(abfd, xol_format_object) || xol_check_format(abfd, xol_format_archive)) {
      if (abfd->format == xol_format_object) {
        *info.inputs_tail = abfd;
        info.inputs_tail = &abfd->next_link_input;
        if (as_needed && (abfd->flags & FILEF_DYNAMIC) != 0)
          xol_elf_set_dyn_lib_class(abfd, elf_dyn_lib_class_as_needed);
      }
      if (xol_link_add_symbols(abfd, &info)) {
        // Section garbage collection from "main", through the relocations
        // read for it (kept in memory in the shared link).
        xol_link_name_list root{nullptr, "main"};
        info.gc_symbols = &root;
        info.keep_memory = shared;
        xol_gc_sections(output, &info);
        info.gc_symbols = nullptr;
      }
      xol_link_hash_traverse(info.hash, touch, &info);
    }
    xol_link_hash_table_free(output, info.hash);
  }
  xol_close(output);
  xol_close(abfd);
}

void final_once(const uint8_t *data, size_t size, bool relocatable) {
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.o", "elf64-x86-64");
  if (abfd == nullptr) return;
  if (!xol_check_format(abfd, xol_format_object)) {
    xol_close(abfd);
    return;
  }
  xol *output = xol_openw("/dev/null", "elf64-x86-64");
  if (output == nullptr || !xol_set_format(output, xol_format_object)) {
    if (output != nullptr) xol_close(output);
    xol_close(abfd);
    return;
  }
  if (!relocatable) output->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
  xol_link_callbacks cb{};
  cb.add_archive_element = xol_fuzz::take_element;
  cb.multiple_definition = xol_fuzz::yes_def;
  cb.multiple_common = xol_fuzz::yes_common;
  cb.add_to_set = xol_fuzz::yes_set;
  cb.constructor = xol_fuzz::yes_ctor;
  cb.warning = xol_fuzz::yes_warning;
  cb.notice = xol_fuzz::yes_notice;
  cb.einfo = xol_fuzz::no_einfo;
  cb.undefined_symbol = xol_fuzz::yes_undefined;
  cb.reloc_overflow = xol_fuzz::yes_overflow;
  cb.unattached_reloc = xol_fuzz::yes_unattached;
  xol_link_info info{};
  info.executable = !relocatable;
  info.relocatable = relocatable;
  info.emit_relocs = 1;
  info.callbacks = &cb;
  info.output = output;
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(output);
  bool linked = false;
  if (info.hash != nullptr && xol_section_already_linked_table_init()) {
    *info.inputs_tail = abfd;
    info.inputs_tail = &abfd->next_link_input;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
      xol_section_already_linked(abfd, s, &info);
    if (xol_link_add_symbols(abfd, &info)) {
      if (!relocatable) xol_link_hash_traverse(info.hash, xol_fuzz::define_common, &info);
      linked = xol_link_elf::elf_lay_out(output, &info) && xol_final_link(output, &info);
    }
    xol_section_already_linked_table_free();
  }
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  // A failed link's output is discarded unwritten.
  if (!linked) {
    output->target->close_and_cleanup(output);
    xol_close_all_done(output);
  } else {
    xol_close(output);
  }
  xol_close(abfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  link_once(data, size, false, false);
  link_once(data, size, true, false);
  link_once(data, size, false, true);
  final_once(data, size, true);
  final_once(data, size, false);
  return 0;
}
