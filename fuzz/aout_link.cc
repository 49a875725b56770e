// Fuzz target: the a.out linker.  The input is read with the i386 Linux
// target as an object or an archive and linked beside a fixed object
// (which defines _start and a data word, refers to foo and main and has a
// common) into an a.out output made in memory: symbol adding and the
// archive member test, commons, the fix-up sizing, the final link with
// its relocation and the symbol tables, once as a program and once
// relocatable; the output is then recognised and read.  For some input
// sizes the records are read as extended (12-byte) ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/aout.h>
#include <xol/xol.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"

namespace {

constexpr uint64_t kMaxSection = 1 << 20;

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fixed OMAGIC object: 16 bytes of text calling foo, 8 of data
// holding a pointer into the text, 4 of bss.
const std::vector<uint8_t> &fixed_object() {
  static const std::vector<uint8_t> bytes = [] {
    struct Sym {
      const char *name;
      uint8_t type;
      uint32_t value;
    };
    const Sym syms[] = {{"_start", N_TEXT | N_EXT, 0},   {"foo", N_UNDF | N_EXT, 0},
                        {"counter", N_DATA | N_EXT, 16}, {"shared", N_UNDF | N_EXT, 4},
                        {"main", N_UNDF | N_EXT, 0},     {"local", N_BSS, 24}};
    std::vector<uint8_t> strings, symtab;
    put32(strings, 0);
    for (const Sym &s : syms) {
      put32(symtab, static_cast<uint32_t>(strings.size()));
      symtab.push_back(s.type);
      symtab.push_back(0);
      symtab.push_back(0);
      symtab.push_back(0);
      put32(symtab, s.value);
      strings.insert(strings.end(), s.name, s.name + std::strlen(s.name) + 1);
    }
    uint32_t string_size = static_cast<uint32_t>(strings.size());
    std::memcpy(strings.data(), &string_size, 4);
    std::vector<uint8_t> out;
    for (uint32_t w :
         {uint32_t{0x00640107}, 16u, 8u, 4u, static_cast<uint32_t>(symtab.size()), 0u, 8u, 8u})
      put32(out, w);
    const uint8_t text[16] = {0xe8, 0xfc, 0xff, 0xff, 0xff, 0xc3};
    out.insert(out.end(), text, text + 16);
    put32(out, 0);  // data: a pointer to the text
    put32(out, 0);
    // A pc-relative call to foo (symbol 1), and the data pointer.
    put32(out, 1);
    out.insert(out.end(), {1, 0, 0, 0x0d});
    put32(out, 0);
    out.insert(out.end(), {N_TEXT, 0, 0, 0x04});
    out.insert(out.end(), symtab.begin(), symtab.end());
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
  }();
  return bytes;
}

// Each a.out input's text, data and bss after the previous inputs' ones
// (".linux-dynamic" after the data); false when an input is too large.
bool lay_out(xol *output, xol_link_info *info) {
  aout_file_data *od = aout_data(output);
  xol_section *osec[3] = {od->text_section, od->data_section, od->bss_section};
  uint64_t size[3] = {0, 0, 0};
  std::vector<xol_section *> extra;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if (in->target != &i386linux_vec || in->format_data == nullptr) continue;
    aout_file_data *ad = aout_data(in);
    xol_section *isec[3] = {ad->text_section, ad->data_section, ad->bss_section};
    for (int i = 0; i < 3; i++) {
      if (isec[i] == nullptr || isec[i]->size > kMaxSection) return false;
      isec[i]->output_section = osec[i];
      isec[i]->output_offset = size[i];
      if (i < 2 && isec[i]->size != 0) {
        xol_link_order *p = xol_new_link_order(output, osec[i]);
        if (p == nullptr) return false;
        p->type = xol_link_order_type_indirect;
        p->offset = size[i];
        p->size = isec[i]->size;
        p->section = isec[i];
      }
      size[i] += isec[i]->size;
    }
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      if (s != isec[0] && s != isec[1] && s != isec[2]) extra.push_back(s);
  }
  for (xol_section *s : extra) {
    // Commons and the fix-up section.
    int i = std::strcmp(s->name, ".linux-dynamic") == 0 ? 1 : 2;
    if (s->size > kMaxSection) return false;
    s->output_section = osec[i];
    s->output_offset = size[i];
    size[i] += s->size;
  }
  for (int i = 0; i < 3; i++) {
    osec[i]->flags |= i < 2 ? SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS : SECF_ALLOC;
    if (!xol_set_section_size(output, osec[i], size[i])) return false;
  }
  return true;
}

void link_once(const uint8_t *data, size_t size, bool relocatable) {
  xol_fuzz::Input fixed_in{fixed_object().data(), fixed_object().size()};
  xol_fuzz::Input in{data, size};
  xol *fixed = xol_fuzz::open(&fixed_in, "fixed.o", "a.out-i386-linux");
  xol *abfd = xol_fuzz::open(&in, "fuzz.o", "a.out-i386-linux");
  xol *output = fixed != nullptr ? xol_create("fuzz-out", fixed) : nullptr;
  bool ok = abfd != nullptr && output != nullptr && xol_check_format(fixed, xol_format_object) &&
            xol_make_writable(output) && xol_set_arch_mach(output, xol_arch_i386, 0) &&
            aout_32_make_sections(output);
  if (!ok) {
    if (output != nullptr) xol_close(output);
    if (abfd != nullptr) xol_close(abfd);
    if (fixed != nullptr) xol_close(fixed);
    return;
  }
  output->flags |= relocatable ? FILEF_HAS_RELOCS : FILEF_DEMAND_PAGED | FILEF_TEXT_READONLY;
  xol_link_callbacks cb = xol_fuzz::permissive_callbacks();
  xol_link_info info{};
  info.relocatable = relocatable;
  info.executable = !relocatable;
  // The modes vary with the input's size, leaving its bytes as they are.
  info.strip = static_cast<xol_strip_mode>(size % 4);
  info.discard = static_cast<xol_discard_mode>(size / 4 % 4);
  info.keep_memory = size / 16 % 2;
  info.archive_common_skip = static_cast<xol_common_skip>(size / 32 % 4);
  info.callbacks = &cb;
  info.output = output;
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(output);
  if (info.hash != nullptr) {
    *info.inputs_tail = fixed;
    info.inputs_tail = &fixed->next_link_input;
    ok = xol_link_add_symbols(fixed, &info);
    if (ok &&
        (xol_check_format(abfd, xol_format_object) || xol_check_format(abfd, xol_format_archive)) &&
        abfd->target == &i386linux_vec) {
      if (abfd->format == xol_format_object) {
        *info.inputs_tail = abfd;
        info.inputs_tail = &abfd->next_link_input;
      }
      ok = xol_link_add_symbols(abfd, &info);
      // Read as extended records, some of the time.
      if (size / 64 % 2 != 0)
        for (xol *in = info.inputs; in != nullptr; in = in->next_link_input)
          if (in->target == &i386linux_vec && in->format_data != nullptr)
            aout_data(in)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
      if (size / 64 % 2 != 0) aout_data(output)->reloc_entry_size = AOUT_EXT_RELOC_SIZE;
      if (ok && !relocatable) xol_link_hash_traverse(info.hash, xol_fuzz::define_common, &info);
      if (ok) ok = xol_i386linux_size_dynamic_sections(output, &info);
      aout_data(output)->text_section->vma = relocatable ? 0 : 0x1020;
      aout_data(output)->text_section->vma_set = 1;
      if (ok && lay_out(output, &info) && xol_final_link(output, &info) &&
          xol_make_readable(output) && xol_check_format(output, xol_format_object))
        xol_fuzz::read_object(output, 1u << 16);
    }
    xol_link_hash_table_free(output, info.hash);
  }
  xol_close(output);
  xol_close(abfd);
  xol_close(fixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  link_once(data, size, false);
  link_once(data, size, true);
  return 0;
}
