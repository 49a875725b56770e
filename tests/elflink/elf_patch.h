// Patches of little-endian ELF64 objects made at test time: a symbol's
// fields, a section's flags.
#ifndef XOL_TESTS_ELFLINK_ELF_PATCH_H
#define XOL_TESTS_ELFLINK_ELF_PATCH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace xol_test {

// Little-endian ELF64 field access in a file image.
inline uint64_t get(const std::string &b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
inline void put(std::string &b, size_t off, int n, uint64_t v) {
  for (int i = 0; i < n; i++) b[off + i] = static_cast<char>(v >> (8 * i));
}

struct Shdr {
  size_t at;  // offset of the header in the file
  uint32_t name, type, link;
  uint64_t offset, size;
};
inline std::vector<Shdr> headers(const std::string &b) {
  std::vector<Shdr> out;
  uint64_t shoff = get(b, 0x28, 8);
  unsigned n = static_cast<unsigned>(get(b, 0x3c, 2)), entsize = 64;
  for (unsigned i = 0; i < n; i++) {
    size_t at = shoff + i * entsize;
    out.push_back(
        {at, static_cast<uint32_t>(get(b, at, 4)), static_cast<uint32_t>(get(b, at + 4, 4)),
         static_cast<uint32_t>(get(b, at + 40, 4)), get(b, at + 24, 8), get(b, at + 32, 8)});
  }
  return out;
}
inline std::string section_name(const std::string &b, const std::vector<Shdr> &h, uint32_t name) {
  const Shdr &strs = h[get(b, 0x3e, 2)];
  return std::string(b.c_str() + strs.offset + name);
}

// Sets the SIZE-byte field at OFFSET of symbol SYM's record in the
// object at PATH (4: st_info, 5: st_other, 6: st_shndx).
inline void patch_symbol(const std::string &path, const char *sym, int offset, int size,
                         uint64_t value) {
  std::string b = read_file(path);
  std::vector<Shdr> h = headers(b);
  for (const Shdr &s : h) {
    if (s.type != 2) continue;  // SHT_SYMTAB
    for (uint64_t off = s.offset; off + 24 <= s.offset + s.size; off += 24) {
      const char *name = b.c_str() + h[s.link].offset + get(b, off, 4);
      if (std::strcmp(name, sym) == 0) {
        put(b, off + offset, size, value);
        write_file(path, b);
        return;
      }
    }
  }
  ADD_FAILURE() << sym << " not in " << path;
}

inline void patch_symbol_index(const std::string &path, const char *sym, uint16_t shndx) {
  patch_symbol(path, sym, 6, 2, shndx);
}

// Or's FLAGS into the sh_flags of section SECTION of the object at PATH.
inline void patch_section_flags(const std::string &path, const char *section, uint64_t flags) {
  std::string b = read_file(path);
  std::vector<Shdr> h = headers(b);
  for (const Shdr &s : h)
    if (section_name(b, h, s.name) == section) {
      put(b, s.at + 8, 8, get(b, s.at + 8, 8) | flags);
      write_file(path, b);
      return;
    }
  ADD_FAILURE() << section << " not in " << path;
}

}  // namespace xol_test

#endif
