// Line lookup from stabs.
//
// ".stab" is a table of 12-byte entries: name offset (4 bytes, into the
// strings of the entry's compilation unit in ".stabstr"), type (1), other
// (1), description (2; the line of a line entry) and value (4), in the
// target's byte order.  A type-0 entry heads each compilation unit and
// gives the size of its strings, so the name offsets of the next unit count
// from the end of this one's.  The types read here: 0x64 source file (two
// in a row are directory and file; an empty name ends a file), 0x84
// included file, 0x24 function, 0x44/0x46/0x48 line entries (relative to
// their function's address inside a function).
//
// The first lookup reads and relocates both sections and builds an index
// of functions (and of files without functions) sorted by address; each
// lookup then binary-searches it and scans the line entries of one index
// entry, or continues from the entry the previous lookup stopped at.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"

namespace {

constexpr unsigned kStabSize = 12;
enum : unsigned char {
  N_UNDF = 0x00,
  N_FUN = 0x24,
  N_SLINE = 0x44,
  N_DSLINE = 0x46,
  N_BSLINE = 0x48,
  N_SO = 0x64,
  N_SOL = 0x84,
};

struct xol_stab_index_entry {
  xol_vma address;
  const unsigned char *stab;
  const char *string_base;
  const char *directory_name;
  const char *file_name;
  const char *function_name;
};

struct xol_stab_find_info {
  xol_section *stab_section;
  xol_section *string_section;
  unsigned char *stabs;
  unsigned char *strings;
  xol_stab_index_entry *index;
  int32_t index_size;
  xol_stab_index_entry *cached_index;
  xol_vma cached_offset;
  const unsigned char *cached_stab;
  const char *cached_file_name;
  char *file_name_buffer;
  // Bounds of the contents, for checking name offsets.
  uint64_t stab_size;
  uint64_t string_size;
};

uint64_t section_size(const xol_section *s) { return s->raw_size != 0 ? s->raw_size : s->size; }

// The name at OFFSET from BASE, or "" when it does not lie (with its NUL)
// inside the string contents.
const char *name_at(const xol_stab_find_info *info, const char *base, uint64_t offset) {
  const char *strings = reinterpret_cast<const char *>(info->strings);
  uint64_t at = static_cast<uint64_t>(base - strings);
  if (at > info->string_size || offset >= info->string_size - at) return "";
  const char *p = base + offset;
  if (std::memchr(p, 0, info->string_size - at - offset) == nullptr) return "";
  return p;
}

bool relocate_stabs(xol *abfd, xol_stab_find_info *info, xol_symbol **symbols) {
  // Without a symbol table the relocations have nothing to resolve against.
  if (symbols == nullptr) return true;
  int64_t bound = xol_get_reloc_upper_bound(abfd, info->stab_section);
  if (bound < 0) return false;
  if (bound == 0) return true;
  auto **relocs = static_cast<xol_reloc **>(std::malloc(static_cast<size_t>(bound)));
  if (relocs == nullptr) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  int64_t n = xol_canonicalize_reloc(abfd, info->stab_section, relocs, symbols);
  if (n < 0) {
    std::free(relocs);
    return false;
  }
  for (int64_t i = 0; i < n; ++i) {
    const xol_reloc *r = relocs[i];
    const xol_reloc_howto *h = r->howto;
    if (h != nullptr && h->dst_mask == 0) continue;
    if (h == nullptr || h->rightshift != 0 || h->size != 2 || h->bitsize != 32 || h->pc_relative ||
        h->bitpos != 0 || h->dst_mask != 0xffffffffu || r->offset > info->stab_size ||
        info->stab_size - r->offset < 4) {
      (*_xol_error_handler)(xol_core::translate("Unsupported .stab relocation"));
      xol_set_error(xol_error_invalid_operation);
      std::free(relocs);
      return false;
    }
    unsigned char *p = info->stabs + r->offset;
    const xol_symbol *sym = *r->symbol;
    uint64_t v = abfd->target->get32(p);
    v = (v & h->src_mask) + sym->value + sym->section->vma + r->addend;
    abfd->target->put32(v, p);
  }
  std::free(relocs);
  return true;
}

// Builds the index; false on failure, true with INFO->index null when
// there is nothing to index.
bool build_index(xol *abfd, xol_stab_find_info *info) {
  const xol_target *t = abfd->target;
  const unsigned char *stabs = info->stabs;
  const unsigned char *end = stabs + info->stab_size / kStabSize * kStabSize;

  // Count functions, and files without functions, plus the end marker.
  int64_t count = 0;
  bool saw_function = true;
  for (const unsigned char *p = stabs; p < end; p += kStabSize) {
    if (p[4] == N_SO) {
      if (t->get32(p) == 0) continue;
      if (!saw_function) ++count;
      saw_function = false;
      if (p + kStabSize < end && p[kStabSize + 4] == N_SO) p += kStabSize;
    } else if (p[4] == N_FUN) {
      saw_function = true;
      ++count;
    }
  }
  if (!saw_function) ++count;
  if (count == 0) return true;
  ++count;  // the end marker
  if (count > INT32_MAX) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  auto *index = static_cast<xol_stab_index_entry *>(
      xol_alloc2(abfd, static_cast<uint64_t>(count), sizeof(xol_stab_index_entry)));
  if (index == nullptr) return false;

  // Fill, keeping the last slot for the end marker whatever the passes
  // disagree on.
  const int64_t room = count - 1;
  int64_t n = 0;
  const char *strings = reinterpret_cast<const char *>(info->strings);
  const char *base = strings;
  uint64_t unit_size = 0;
  const char *directory = nullptr, *file = nullptr;
  const unsigned char *last_file = nullptr;
  saw_function = true;
  auto add_file = [&] {
    if (n < room && last_file != nullptr)
      index[n++] = {t->get32(last_file + 8), last_file, base, directory, file, nullptr};
  };
  for (const unsigned char *p = stabs; p < end && n < room; p += kStabSize) {
    uint64_t name_offset = t->get32(p);
    switch (p[4]) {
      case N_UNDF: {
        uint64_t left = info->string_size - static_cast<uint64_t>(base - strings);
        if (left >= unit_size) {
          base += unit_size;
          unit_size = t->get32(p + 8);
        }
        break;
      }
      case N_SO: {
        if (!saw_function) add_file();
        saw_function = false;
        const char *name = name_at(info, base, name_offset);
        if (*name == 0) {
          directory = file = nullptr;
          saw_function = true;
          break;
        }
        last_file = p;
        if (p + kStabSize < end && p[kStabSize + 4] == N_SO) {
          directory = name;
          p += kStabSize;
          file = name_at(info, base, t->get32(p));
        } else {
          directory = nullptr;
          file = name;
        }
        break;
      }
      case N_SOL: file = name_at(info, base, name_offset); break;
      case N_FUN: {
        const char *name = name_at(info, base, name_offset);
        if (*name != 0) index[n++] = {t->get32(p + 8), p, base, directory, file, name};
        saw_function = true;
        break;
      }
      default: break;
    }
  }
  if (!saw_function) add_file();
  index[n++] = {~xol_vma{0}, end, base, nullptr, nullptr, nullptr};
  std::sort(index, index + n, [](const xol_stab_index_entry &a, const xol_stab_index_entry &b) {
    return a.address < b.address;
  });
  info->index = index;
  info->index_size = static_cast<int32_t>(n);
  return true;
}

bool first_call(xol *abfd, xol_symbol **symbols, void **slot) {
  auto *info = static_cast<xol_stab_find_info *>(xol_zalloc(abfd, sizeof(xol_stab_find_info)));
  if (info == nullptr) return false;
  info->stab_section = xol_get_section_by_name(abfd, ".stab");
  info->string_section = xol_get_section_by_name(abfd, ".stabstr");
  if (info->stab_section == nullptr || info->string_section == nullptr) {
    info->stab_section = xol_get_section_by_name(abfd, "$TRV_SYMBOLS$");
    info->string_section = xol_get_section_by_name(abfd, "$TRV_STRINGS$");
  }
  if (info->stab_section == nullptr || info->string_section == nullptr) {
    *slot = info;
    return true;
  }
  info->stab_size = section_size(info->stab_section);
  info->string_size = section_size(info->string_section);
  const uint64_t file_size = xol_get_size(abfd);
  if (info->stab_size > file_size || info->string_size > file_size) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  info->stabs = static_cast<unsigned char *>(xol_alloc(abfd, info->stab_size + 1));
  info->strings = static_cast<unsigned char *>(xol_alloc(abfd, info->string_size + 1));
  if (info->stabs == nullptr || info->strings == nullptr) return false;
  if (!xol_get_section_contents(abfd, info->stab_section, info->stabs, 0, info->stab_size) ||
      !xol_get_section_contents(abfd, info->string_section, info->strings, 0, info->string_size))
    return false;
  if (!relocate_stabs(abfd, info, symbols)) return false;
  if (!build_index(abfd, info)) return false;
  if (info->index == nullptr) return true;  // nothing to index: start again next time
  *slot = info;
  return true;
}

}  // namespace

extern "C" bool _xol_stab_section_find_nearest_line(xol *abfd, xol_symbol **symbols,
                                                    xol_section *section, xol_vma offset,
                                                    bool *found, const char **file_name,
                                                    const char **function_name, unsigned int *line,
                                                    void **slot) {
  *found = false;
  *file_name = abfd->filename;
  *function_name = nullptr;
  *line = 0;
  if (*slot == nullptr && !first_call(abfd, symbols, slot)) return false;
  auto *info = static_cast<xol_stab_find_info *>(*slot);
  if (info == nullptr || info->index == nullptr || info->index_size < 2) return true;
  const xol_target *t = abfd->target;
  xol_vma address = offset + section->vma;

  const unsigned char *stab;
  const char *file;
  xol_stab_index_entry *entry;
  if (info->cached_index != nullptr && info->cached_offset <= address &&
      address < info->cached_index[1].address) {
    entry = info->cached_index;
    stab = info->cached_stab;
    file = info->cached_file_name;
  } else {
    int32_t low = 0, high = info->index_size - 1;
    entry = nullptr;
    while (low < high) {
      int32_t mid = (low + high) / 2;
      if (info->index[mid].address > address)
        high = mid;
      else if (info->index[mid + 1].address <= address)
        low = mid + 1;
      else {
        entry = &info->index[mid];
        break;
      }
    }
    if (entry == nullptr) return true;
    stab = entry->stab + kStabSize;
    file = entry->file_name;
  }

  const unsigned char *stop = entry[1].stab;
  bool saw_line = false, saw_function = false;
  for (; stab < stop && stab + kStabSize <= info->stabs + info->stab_size; stab += kStabSize) {
    unsigned char type = stab[4];
    if (type == N_SOL) {
      if (t->get32(stab + 8) <= address) {
        file = name_at(info, entry->string_base, t->get32(stab));
        *line = 0;
      }
    } else if (type == N_SLINE || type == N_DSLINE || type == N_BSLINE) {
      xol_vma value = t->get32(stab + 8);
      if (entry->function_name != nullptr) value += entry->address;
      if (!saw_line || value <= address) {
        *line = static_cast<unsigned>(t->get16(stab + 6));
        info->cached_stab = stab;
        info->cached_offset = value;
        info->cached_file_name = file;
        info->cached_index = entry;
      }
      if (value > address) break;
      saw_line = true;
    } else if (type == N_FUN || type == N_SO) {
      if (saw_function || saw_line) break;
      saw_function = true;
    }
  }

  *found = true;
  if (file == nullptr || file[0] == '/' || entry->directory_name == nullptr) {
    *file_name = file;
  } else {
    size_t dl = std::strlen(entry->directory_name), fl = std::strlen(file);
    if (info->file_name_buffer == nullptr ||
        std::strncmp(info->file_name_buffer, entry->directory_name, dl) != 0 ||
        std::strcmp(info->file_name_buffer + dl, file) != 0) {
      char *buf = static_cast<char *>(xol_alloc(abfd, dl + fl + 1));
      if (buf == nullptr) return false;
      std::memcpy(buf, entry->directory_name, dl);
      std::memcpy(buf + dl, file, fl + 1);
      info->file_name_buffer = buf;
    }
    *file_name = info->file_name_buffer;
  }
  if (entry->function_name != nullptr) {
    char *colon = std::strchr(const_cast<char *>(entry->function_name), ':');
    if (colon != nullptr) *colon = 0;
    *function_name = entry->function_name;
  }
  return true;
}
