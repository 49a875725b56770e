/*
 * Links fixture files inside the test process and hands back what came out. link_objects opens the
 * inputs, enters their symbols in a hash table, has the fix-ups sized if asked, places the
 * sections with lay_out and runs the final link, then reopens the closed output to read it back.
 * The error handler and the callbacks append their text to one global string, which the next link
 * clears, so links must not run at the same time.
 */
#include "link_runner.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/testutil.h"

namespace aout_test {
namespace {

std::string g_messages;

// Formats as the library's handler does: the file (%B) and section (%A)
// arguments come first, in the order of their directives.
void collect(const char *format, ...) {
  // Works in two steps on one argument list: the loop takes the file and section arguments and
  // puts their names into the text, then vsnprintf takes the remaining arguments from where the
  // loop stopped. An %A or %B argument placed after another kind would therefore be read wrongly.
  va_list ap;
  va_start(ap, format);
  std::string expanded;
  for (const char *p = format; *p != 0; p++) {
    if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) {
      const char *name =
          p[1] == 'B' ? va_arg(ap, xol *)->filename : va_arg(ap, xol_section *)->name;
      // The expanded text serves as a format again, so a percent sign in a name is doubled: a%b
      // goes in as a%%b and prints as a%b.
      for (const char *n = name != nullptr ? name : "(null)"; *n != 0; n++)
        expanded += *n == '%' ? std::string("%%") : std::string(1, *n);
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      // Both characters stay for vsnprintf to reduce, and skipping the second keeps the B of %%B
      // from being read as a directive.
      expanded += "%%";
      p++;
    } else {
      expanded += *p;
    }
  }
  // Longer messages are cut to 511 characters.
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, expanded.c_str(), ap);
  va_end(ap);
  g_messages += buffer;
}

bool add_element(xol_link_info *, xol *, const char *, xol **) { return true; }
bool add_to_set(xol_link_info *, xol_link_hash_entry *, xol_reloc_code, xol *, xol_section *,
                xol_vma) {
  return true;
}
bool undefined(xol_link_info *, const char *name, xol *, xol_section *, xol_vma, bool) {
  g_messages += std::string("undefined ") + name + "\n";
  return true;
}
bool overflow(xol_link_info *, xol_link_hash_entry *, const char *name, const char *, xol_vma,
              xol *, xol_section *, xol_vma) {
  g_messages += std::string("overflow ") + (name != nullptr ? name : "") + "\n";
  return true;
}
bool unattached(xol_link_info *, const char *name, xol *, xol_section *, xol_vma) {
  g_messages += std::string("unattached ") + (name != nullptr ? name : "") + "\n";
  return true;
}

// Places every input's three sections after the previous inputs' ones.
xol_section *lay_out(xol *out, std::vector<Handle> &inputs, LinkResult &r) {
  aout_file_data *od = aout_data(out);
  xol_section *osec[3] = {od->text_section, od->data_section, od->bss_section};
  uint64_t size[3] = {0, 0, 0};
  xol_section *fixups = nullptr;
  for (Handle &h : inputs) {
    if (h == nullptr) continue;
    aout_file_data *ad = aout_data(h.get());
    xol_section *isec[3] = {ad->text_section, ad->data_section, ad->bss_section};
    for (int i = 0; i < 3; i++) {
      isec[i]->output_section = osec[i];
      // The running size is the next free offset: with two inputs of 32 text bytes, the second
      // lands at 32 and the total becomes 64.
      isec[i]->output_offset = size[i];
      // Link orders copy bytes, so bss and empty sections get none.
      if (i < 2 && isec[i]->size != 0) {
        xol_link_order *p = xol_new_link_order(out, osec[i]);
        p->type = xol_link_order_type_indirect;
        p->offset = size[i];
        p->size = isec[i]->size;
        p->section = isec[i];
      }
      size[i] += isec[i]->size;
    }
    // If several inputs have this section, the last one is used.
    if (xol_section *s = xol_get_section_by_name(h.get(), ".linux-dynamic")) fixups = s;
  }
  if (fixups != nullptr) {
    // The fix-up bytes are the linker's own: no link order copies them.
    r.fixup_offset = size[1];
    fixups->output_section = osec[1];
    fixups->output_offset = size[1];
    size[1] += fixups->size;
  }
  for (int i = 0; i < 3; i++) {
    osec[i]->flags |= i < 2 ? SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS : SECF_ALLOC;
    xol_set_section_size(out, osec[i], size[i]);
  }
  return fixups;
}

}  // namespace

const std::string &link_messages() { return g_messages; }

// Reads little-endian order. The top byte is widened to unsigned first, since shifting an int of
// 0x80 or more by 24 would reach the sign bit.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// A short read returns just the bytes that were there, and a file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, uint64_t size) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(size);
  f.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(f.gcount()));
  return bytes;
}

LinkResult link_objects(const std::vector<aout_fixture::File> &files, const std::string &name,
                        const LinkOptions &opt) {
  g_messages.clear();
  // The earlier handler has to be put back on every way out, which both the early return and the
  // end of the link do.
  xol_error_handler_type saved = xol_set_error_handler(collect);
  LinkResult r;
  std::vector<Handle> inputs;
  // The late files are opened along with the others and numbered after them, so an index from
  // files.size() on means a late input.
  for (size_t i = 0; i < files.size() + opt.late.size(); i++) {
    const aout_fixture::File &f = i < files.size() ? files[i] : opt.late[i - files.size()];
    inputs.push_back(open_object(f, name + "-in" + std::to_string(i) + ".o"));
    EXPECT_TRUE(inputs.back() != nullptr) << name << " input " << i;
  }
  r.path = xol_test::temp_path(name + ".aout");
  xol *out = xol_openw(r.path.c_str(), "a.out-i386-linux");
  EXPECT_TRUE(out != nullptr && xol_set_format(out, xol_format_object) &&
              xol_set_arch_mach(out, xol_arch_i386, 0) && aout_32_make_sections(out));
  if (out == nullptr) {
    xol_set_error_handler(saved);
    return r;
  }
  if (opt.relocatable)
    out->flags |= FILEF_HAS_RELOCS;
  else
    out->flags |= FILEF_DEMAND_PAGED | FILEF_TEXT_READONLY;
  if (opt.prepare) {
    // The hook gets plain pointers, null for an input that failed to open; inputs keeps ownership.
    std::vector<xol *> raw;
    for (Handle &h : inputs) raw.push_back(h.get());
    opt.prepare(raw, out);
  }
  xol_link_callbacks cb{};
  cb.add_archive_element = add_element;
  cb.add_to_set = add_to_set;
  cb.undefined_symbol = undefined;
  cb.reloc_overflow = overflow;
  cb.unattached_reloc = unattached;
  cb.einfo = collect;
  xol_link_info info{};
  info.executable = !opt.relocatable;
  info.relocatable = opt.relocatable;
  info.keep_memory = opt.keep_memory;
  info.strip = opt.strip;
  info.discard = opt.discard;
  info.callbacks = &cb;
  info.output = out;
  // inputs_tail points at the link to fill next. It starts at the list head, so the first input
  // needs no special case.
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(out);
  bool ok = info.hash != nullptr;
  for (size_t i = 0; i < inputs.size() && ok; i++) {
    // With 2 files and 1 late file, sizing happens at i = 2: the symbols of both files are in,
    // those of the late one are not. Without late files the loop ends before this index, and the
    // sizing after the loop takes over.
    if (i == files.size() && opt.size_fixups) {
      r.sized = xol_i386linux_size_dynamic_sections(out, &info);
      // Read at once, before later library calls can change the error.
      r.size_error = xol_get_error();
    }
    if (inputs[i] == nullptr) ok = false;
    if (!ok) break;
    *info.inputs_tail = inputs[i].get();
    info.inputs_tail = &inputs[i]->next_link_input;
    ok = xol_link_add_symbols(inputs[i].get(), &info);
  }
  if (ok && opt.size_fixups && opt.late.empty()) {
    r.sized = xol_i386linux_size_dynamic_sections(out, &info);
    r.size_error = xol_get_error();
  }
  // Foreign handles join the input list without having their symbols added or their sections
  // placed here.
  for (xol *f : opt.foreign) {
    *info.inputs_tail = f;
    info.inputs_tail = &f->next_link_input;
  }
  aout_file_data *od = aout_data(out);
  od->text_section->vma = opt.relocatable ? 0 : 0x1020;
  od->text_section->vma_set = 1;
  // Must follow the sizing, because the fix-up section's size goes into the data layout.
  xol_section *fixups = lay_out(out, inputs, r);
  if (ok && opt.before_final) ok = opt.before_final(out, &info);
  // The final link is skipped if adding symbols, the sizing or the before_final hook failed.
  ok = ok && r.sized && xol_final_link(out, &info);
  uint64_t fixup_size = fixups != nullptr ? fixups->size : 0;
  xol_link_hash_table_free(out, info.hash);
  // Closed even after a failed link, and before the reopening below, so that the file is read in
  // its finished state.
  bool closed = xol_close(out);
  xol_set_error_handler(saved);
  r.ok = ok && closed;
  if (!r.ok) return r;
  r.output.reset(xol_openr(r.path.c_str(), "a.out-i386-linux"));
  EXPECT_TRUE(r.output != nullptr && xol_check_format(r.output.get(), xol_format_object));
  std::vector<uint8_t> bytes(fixup_size);
  EXPECT_TRUE(fixup_size == 0 ||
              xol_get_section_contents(r.output.get(), aout_data(r.output.get())->data_section,
                                       bytes.data(), static_cast<int64_t>(r.fixup_offset),
                                       fixup_size));
  // Splits the fix-up bytes into whole words; a remainder of fewer than 4 bytes is ignored, so 10
  // bytes give 2 words.
  for (size_t k = 0; k + 4 <= bytes.size(); k += 4) r.fixup_words.push_back(get32(&bytes[k]));
  return r;
}

}  // namespace aout_test
