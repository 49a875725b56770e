// Shared pieces of the fuzz targets: the input as an I/O vector, and the
// reading a client does after recognition (section contents, decompressed
// debugging sections, symbol tables, dynamic symbols with their versions,
// relocations, core facts, archive members recognised one by one), each
// bounded so that one input costs little more than its own size.
#ifndef XOL_FUZZ_WALK_H
#define XOL_FUZZ_WALK_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/xol.h>

#include "tools/xol-dump-symbols.h"

namespace xol_fuzz {

struct Input {
  const uint8_t *data;
  size_t size;
};

inline void *open_input(xol *, void *closure) { return closure; }

inline int64_t pread_input(xol *, void *stream, void *buffer, int64_t count, int64_t offset) {
  auto *in = static_cast<Input *>(stream);
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) >= in->size) return 0;
  uint64_t n = in->size - static_cast<uint64_t>(offset);
  if (static_cast<uint64_t>(count) < n) n = static_cast<uint64_t>(count);
  std::memcpy(buffer, in->data + offset, n);
  return static_cast<int64_t>(n);
}

inline int stat_input(xol *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<Input *>(stream)->size);
  return 0;
}

// A descriptor over the input, for TARGET (by name; null: recognition
// decides).
inline xol *open(Input *in, const char *name = "fuzz.bin", const char *target = nullptr) {
  return xol_openr_iovec(name, target, open_input, in, pread_input, nullptr, stat_input);
}

// Error messages are not shown: like the listings, they are produced for
// the code paths, not read.
inline void ignore_errors(const char *, ...) {}

inline void silence_errors() {
  static bool done = (xol_set_error_handler(ignore_errors), true);
  (void)done;
}

// Where the listings go: they are produced for the code paths, not read.
inline FILE *sink() {
  static FILE *fp = std::fopen("/dev/null", "w");
  return fp;
}

// Section contents, whole for sections of at most 16 MiB, with debugging
// sections decompressed as a debugger would ask for them.
inline void read_sections(xol *abfd) {
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & SECF_HAS_CONTENTS) == 0 || s->size > (1u << 24)) continue;
    if (s->name != nullptr &&
        (std::strncmp(s->name, ".zdebug", 7) == 0 || std::strncmp(s->name, ".debug", 6) == 0))
      xol_init_section_decompress_status(abfd, s);
    unsigned char *contents = nullptr;
    if (xol_malloc_and_get_section(abfd, s, &contents)) std::free(contents);
  }
}

// Symbols and dynamic symbols listed as xol-dump lists them, then the
// relocation tables.  Relocation sections may overlap, each claiming the
// same bytes for another section, so a small file can name far more
// relocations than it holds; tables are read only while the relocations
// read so far stay within one per 8 bytes of the input (a sound file holds
// no more), which keeps the work of one input in proportion to its size.
inline void read_tables(xol *abfd, size_t input_size) {
  FILE *fp = sink();
  if (fp == nullptr) return;
  std::vector<xol_symbol *> syms, dynsyms;
  bool have_syms = xol_dump::read_symbols(abfd, false, &syms);
  if (have_syms) xol_dump::print_nm(fp, abfd, syms);
  bool have_dyn = xol_dump::read_symbols(abfd, true, &dynsyms);
  if (have_dyn) xol_dump::print_nm(fp, abfd, dynsyms);
  syms.push_back(nullptr);
  dynsyms.push_back(nullptr);
  uint64_t budget = input_size / 8 + 64;
  std::vector<xol_reloc *> rel;
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    int64_t bytes = xol_get_reloc_upper_bound(abfd, sec);
    if (bytes <= 8) continue;
    uint64_t count = static_cast<uint64_t>(bytes) / sizeof(xol_reloc *);
    if (count > budget) return;
    budget -= count;
    rel.assign(count + 1, nullptr);
    int64_t n = xol_canonicalize_reloc(abfd, sec, rel.data(), have_syms ? syms.data() : nullptr);
    if (n > 0) xol_dump::print_relocs(fp, abfd, sec, rel.data(), n);
  }
  if (!have_dyn) return;
  int64_t bytes = xol_get_dynamic_reloc_upper_bound(abfd);
  if (bytes <= 8) return;
  uint64_t count = static_cast<uint64_t>(bytes) / sizeof(xol_reloc *);
  if (count > budget) return;
  rel.assign(count + 1, nullptr);
  int64_t n = xol_canonicalize_dynamic_reloc(abfd, rel.data(), dynsyms.data());
  if (n > 0) xol_dump::print_relocs(fp, abfd, nullptr, rel.data(), n);
}

inline void read_core(xol *abfd) {
  const char *command = xol_core_file_failing_command(abfd);
  if (command != nullptr) (void)std::strlen(command);
  (void)xol_core_file_failing_signal(abfd);
  (void)xol_core_file_pid(abfd);
}

inline void read_object(xol *abfd, size_t input_size) {
  read_sections(abfd);
  read_tables(abfd, input_size);
}

// The first members of an archive, each recognised as an object and read;
// a member that is itself an archive is walked in turn, one level deep.
// Thin archives name files of the host and are not walked.
inline void walk_members(xol *archive, int limit, size_t input_size, int depth = 0) {
  if (archive->thin_archive) return;
  xol *prev = nullptr;
  for (int i = 0; i < limit; ++i) {
    xol *m = xol_openr_next_archived_file(archive, prev);
    if (m == nullptr) break;
    struct stat st;
    (void)xol_stat_arch_elt(m, &st);
    if (xol_check_format(m, xol_format_object))
      read_object(m, input_size);
    else if (depth == 0 && xol_check_format(m, xol_format_archive))
      walk_members(m, limit, input_size, depth + 1);
    prev = m;
  }
}

}  // namespace xol_fuzz

#endif
