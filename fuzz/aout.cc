// Fuzz target: a.out objects read with the i386 Linux target: recognition
// and placement, section contents, symbols and strings, minisymbols,
// relocations, line lookup through stabs, and a copy written into memory
// and recognised again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xol/aout.h>
#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

// Expands an even sample of the compact symbols, not the whole table. The integer step keeps the
// sample between 64 and 127 once there are that many: 127 symbols give step 1 and 127 visits, 128
// give step 2 and 64 visits, 1000 give step 15 and 67.
void minisymbols(xol *abfd) {
  void *block = nullptr;
  unsigned size = 0;
  int64_t n = xol_read_minisymbols(abfd, false, &block, &size);
  if (n > 0 && block != nullptr) {
    // One symbol is refilled on each pass; if it can't be made, the loop doesn't run and the block
    // is still freed.
    xol_symbol *scratch = xol_make_empty_symbol(abfd);
    int64_t step = n > 64 ? n / 64 : 1;
    for (int64_t i = 0; scratch != nullptr && i < n; i += step)
      xol_minisymbol_to_symbol(abfd, false, static_cast<char *>(block) + i * size, scratch);
  }
  std::free(block);
}

// Expects a list ending in a null pointer, which the caller appends.
void lines(xol *abfd, std::vector<xol_symbol *> &syms) {
  aout_file_data *ad = aout_data(abfd);
  for (xol_section *s : {ad->text_section, ad->data_section}) {
    if (s == nullptr) continue;
    // Start, middle and one past the last byte: a size of 10 gives 0, 5 and 10, and an empty
    // section gives 0 three times.
    for (xol_vma offset : {xol_vma{0}, s->size / 2, s->size}) {
      const char *file, *function;
      unsigned line;
      xol_find_nearest_line(abfd, s, syms.data(), offset, &file, &function, &line);
    }
  }
}

// Writes the object's sections and symbols into a new in-memory a.out
// object and recognises the result.
void copy(xol *abfd, std::vector<xol_symbol *> &syms) {
  aout_file_data *ad = aout_data(abfd);
  xol *out = xol_create("copy", abfd);
  if (out == nullptr) return;
  if (!xol_make_writable(out) || !xol_set_arch_mach(out, xol_arch_i386, 0)) {
    xol_close(out);
    return;
  }
  out->flags |= abfd->flags & (FILEF_DEMAND_PAGED | FILEF_TEXT_READONLY);
  xol_section *in_sections[3] = {ad->text_section, ad->data_section, ad->bss_section};
  const char *names[3] = {".text", ".data", ".bss"};
  std::vector<unsigned char> contents[3];
  bool ok = true;
  for (int i = 0; ok && i < 3; i++) {
    xol_section *in = in_sections[i];
    // Caps the buffers below at 1 MiB each, as the size comes from the input. From here on a
    // failure only clears ok, so that the clean-up at the end still runs.
    if (in == nullptr || in->size > (1u << 20)) {
      ok = false;
      break;
    }
    xol_section *o = xol_make_section_with_flags(out, names[i], in->flags);
    ok = o != nullptr && xol_set_section_size(out, o, in->size);
    if (!ok) break;
    in->output_section = o;
    in->output_offset = 0;
    // The third section, bss, has a size but no bytes to read.
    if (i < 2 && in->size != 0) {
      contents[i].resize(in->size);
      ok = xol_get_section_contents(abfd, in, contents[i].data(), 0, in->size);
    }
  }
  std::vector<xol_symbol *> table(syms.begin(), syms.end());
  // The terminator must not be counted as a symbol; only this copy of the list loses it.
  if (!table.empty() && table.back() == nullptr) table.pop_back();
  if (ok) ok = xol_set_symtab(out, table.data(), static_cast<unsigned>(table.size()));
  for (int i = 0; ok && i < 2; i++)
    if (!contents[i].empty())
      ok = xol_set_section_contents(out, in_sections[i]->output_section, contents[i].data(), 0,
                                    contents[i].size());
  if (ok && xol_make_readable(out) && xol_check_format(out, xol_format_object))
    xol_fuzz::read_object(out, 1u << 16);
  // These pointers lead to sections owned by the output, so they are cleared before it is closed;
  // the input outlives it.
  for (xol_section *in : in_sections)
    if (in != nullptr) in->output_section = nullptr;
  xol_close(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.aout", "a.out-i386-linux");
  if (abfd == nullptr) return 0;
  // Recognition may settle on another target (S-records are tried for any
  // name); only a.out descriptors are walked here.
  if (xol_check_format(abfd, xol_format_object) && abfd->target == &i386linux_vec &&
      abfd->format_data != nullptr) {
    xol_fuzz::read_object(abfd, size);
    minisymbols(abfd);
    std::vector<xol_symbol *> syms;
    if (xol_dump::read_symbols(abfd, false, &syms)) {
      // Added after reading, so even an object without symbols passes a valid, terminated list.
      syms.push_back(nullptr);
      lines(abfd, syms);
      copy(abfd, syms);
    }
  }
  xol_close(abfd);
  return 0;
}
