// The working record of an ELF final link, shared by the driver
// (final-link.cc), the per-input relocation and output (link-input.cc)
// and the evaluation of complex relocations (complex-relocs.cc).
//
// The output symbol table is written straight to the file: symbols are
// swapped into a buffer and flushed at the ".symtab" file offset plus the
// bytes written so far, so that no table of the whole output is held.
#ifndef XOL_ELFLINK_FINAL_LINK_H
#define XOL_ELFLINK_FINAL_LINK_H

#include <vector>

#include <xol/hash.h>

#include "elflink/elflink.h"

struct elf_final_link_state {
  xol_link_info *info = nullptr;
  xol *output = nullptr;
  xol_strtab *symbol_strings = nullptr;
  xol_section *dynsym_section = nullptr, *hash_section = nullptr, *versym_section = nullptr;
  // Per-input buffers, reused from input to input.
  std::vector<unsigned char> contents;
  std::vector<elf_internal_sym> local_syms;
  std::vector<int64_t> indices;         // output index per local symbol; -1 not written
  std::vector<xol_section *> sections;  // section per local symbol; null: skipped
  std::vector<elf_internal_rela> relocs;
  // The buffered external output symbols and their section-index words.
  std::vector<unsigned char> out_syms;
  uint64_t out_sym_count = 0;
  uint64_t out_sym_capacity = 0;
  std::vector<unsigned char> out_shndx;  // 4 bytes per output symbol, when needed
  bool use_shndx = false;
  uint64_t file_symbol_count = 0;
  bool emit_relocs = false;
};

namespace xol_elflink {

// Writes one output symbol: 1 written, 2 skipped by the back end, 0 error.
int elf_write_output_symbol(elf_final_link_state *st, const char *name, elf_internal_sym *sym,
                            xol_section *sec, elf_link_hash_entry *h);
bool elf_flush_output_symbols(elf_final_link_state *st);

// Relocates and writes every section of INPUT (an ELF file of the output's
// class) and writes its local symbols.
bool elf_link_input_xol(elf_final_link_state *st, xol *input);

// Whether SIZE bytes at OFFSET lie inside ABFD (true when its size is
// unknown): sizes read from a file are checked before anything is
// allocated for them.
inline bool fits_file(xol *abfd, uint64_t offset, uint64_t size) {
  int64_t fs = xol_elf::file_size(abfd);
  if (fs < 0) return true;
  uint64_t n = static_cast<uint64_t>(fs);
  return offset <= n && size <= n - offset;
}

// The start of the TLS segment (0 without one).
xol_vma tls_start(const xol_link_info *info);

// Evaluates the expression of a complex-relocation symbol at *EXPR (its
// name), advancing *EXPR; DOT is the relocation's output address.
bool elf_eval_complex_symbol(uint64_t *result, const char **expr, xol *input,
                             elf_final_link_state *st, xol_vma dot, elf_internal_sym *locals,
                             uint64_t local_count, bool is_signed);

}  // namespace xol_elflink

// Default back-end slots of the ELF linker and the relocation reader the
// symbol adder, garbage collection and the back ends share.
extern "C" {
elf_internal_rela *_xol_elf_link_read_relocs(xol *abfd, xol_section *sec, void *external,
                                             elf_internal_rela *internal, bool keep);
bool _xol_elf_link_output_relocs(xol *output, xol_section *input_section,
                                 elf_internal_shdr *input_rel_hdr, elf_internal_rela *relocs,
                                 elf_link_hash_entry **rel_hash);
unsigned int _xol_elf_default_action_discarded(xol_section *sec);
}

#endif
