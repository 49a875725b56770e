// Fuzz target: the ELF reader under the options a client or a linker sets,
// chosen by the last byte of the input (the whole input is the file, so
// seeds stay valid objects):
//   bit 0  FILEF_DECOMPRESS_DEBUG, bit 1  FILEF_COMPRESS_DEBUG (the
//          compressed-section handling of section setup, ".zdebug" names);
//   bit 2  FILEF_PLUGIN (common symbols go to the file's "COMMON" section);
//   bit 3  version tables read with a default version made;
//   bit 4  allocation failure: the byte before the last arms the support
//          allocation countdown (bit 5: every later allocation fails too).
// What is recognised as an object is then read as a client reads it (its
// section contents and dynamic symbols), and each relocation table is applied to a copy of its section's contents,
// as a final link and as a relocatable one would; symbols are fetched
// through the symbol cache by relocation index, and relocation howtos are
// looked up by name and by code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/elf.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "fuzz/walk.h"
#include "support/alloc-seam.h"

namespace {

// Applies each relocation of every section to a copy of the section's
// contents, once without and once with an output descriptor.  Bounded
// like the relocation listing: at most one relocation per 8 input bytes.
void apply_relocations(xol *abfd, size_t input_size, const uint8_t *data, size_t size) {
  std::vector<xol_symbol *> syms;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound > 0 && static_cast<uint64_t>(bound) / sizeof(xol_symbol *) <= input_size / 8 + 64) {
    syms.assign(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1, nullptr);
    if (xol_canonicalize_symtab(abfd, syms.data()) < 0) syms.clear();
  }
  if (syms.empty()) return;
  uint64_t budget = input_size / 8 + 64;
  std::vector<xol_reloc *> rel;
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    int64_t bytes = xol_get_reloc_upper_bound(abfd, sec);
    if (bytes <= 8 || sec->size > (1u << 20)) continue;
    uint64_t count = static_cast<uint64_t>(bytes) / sizeof(xol_reloc *);
    if (count > budget) return;
    budget -= count;
    rel.assign(count + 1, nullptr);
    int64_t n = xol_canonicalize_reloc(abfd, sec, rel.data(), syms.data());
    if (n <= 0) continue;
    std::vector<uint8_t> contents(sec->size + 1);
    if ((sec->flags & SECF_HAS_CONTENTS) != 0 &&
        !xol_get_section_contents(abfd, sec, contents.data(), 0, static_cast<int64_t>(sec->size)))
      continue;
    for (int64_t i = 0; i < n; i++) {
      xol_reloc *r = rel[static_cast<size_t>(i)];
      if (r == nullptr || r->symbol == nullptr || *r->symbol == nullptr) continue;
      char *message = nullptr;
      xol_perform_relocation(abfd, r, contents.data(), sec, nullptr, &message);
      message = nullptr;
      xol_perform_relocation(abfd, r, contents.data(), sec, abfd, &message);
      if (r->howto != nullptr && r->howto->name != nullptr)
        (void)xol_reloc_name_lookup(abfd, r->howto->name);
    }
  }
  // Codes taken from the input's first bytes, and a few names.
  for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
    unsigned code = (data[i] | data[i + 1] << 8) % (XOL_RELOC_CODE_COUNT + 2);
    (void)xol_reloc_type_lookup(abfd, static_cast<xol_reloc_code>(code));
  }
  for (const char *name : {"R_X86_64_PC32", "R_386_GOT32X", "r_x86_64_plt32", "R_X86_64_NONE", ""})
    (void)xol_reloc_name_lookup(abfd, name);
}

// The symbol cache, asked for the symbols named by the input's bytes (as
// relocation symbol indexes), each twice so the second answer is cached.
void cached_symbols(xol *abfd, const uint8_t *data, size_t size) {
  if (abfd->target->flavour != xol_flavour_elf) return;
  elf_sym_cache cache;
  std::memset(&cache, 0, sizeof cache);
  for (int i = 0; i < 32; i++) cache.indx[i] = -1;
  for (size_t i = 0; i + 3 < size && i < 256; i += 4) {
    unsigned long index = data[i] | data[i + 1] << 8 | (data[i + 2] & 0x0f) << 16;
    if ((data[i + 3] & 1) != 0) index %= 64;
    (void)xol_sym_from_r_symndx(&cache, abfd, index);
    (void)xol_sym_from_r_symndx(&cache, abfd, index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  if (size < 2) return 0;
  const unsigned options = data[size - 1];
  xol_fuzz::Input in{data, size};
  xol *abfd = xol_fuzz::open(&in, "fuzz.o");
  if (abfd == nullptr) return 0;
  if (options & 1) abfd->flags |= FILEF_DECOMPRESS_DEBUG;
  if (options & 2) abfd->flags |= FILEF_COMPRESS_DEBUG;
  if (options & 4) abfd->flags |= FILEF_PLUGIN;
  if (options & 0x10) xol_support::arm_alloc_failure(data[size - 2] + 1u, (options & 0x20) != 0);
  if (xol_check_format(abfd, xol_format_object)) {
    auto *t = static_cast<elf_file_data *>(abfd->format_data);
    if ((options & 8) && abfd->target->flavour == xol_flavour_elf && t != nullptr &&
        t->verdef == nullptr && t->verref == nullptr)
      (void)_xol_elf_slurp_version_tables(abfd, true);
    // Relocations keep pointers into the symbol table they were first
    // read with, so they are read once, here, with the table they are
    // applied with.
    xol_fuzz::read_sections(abfd);
    std::vector<xol_symbol *> dynsyms;
    if (xol_dump::read_symbols(abfd, true, &dynsyms) && xol_fuzz::sink() != nullptr)
      xol_dump::print_nm(xol_fuzz::sink(), abfd, dynsyms);
    apply_relocations(abfd, size, data, size);
    cached_symbols(abfd, data, size);
  }
  xol_support::disarm_alloc_failure();
  xol_close(abfd);
  return 0;
}
