// The two symbol-name hashes of ELF hash sections: the System V hash of
// ".hash" (SHT_HASH, gABI) and the hash of ".gnu.hash" (SHT_GNU_HASH,
// Bernstein's h * 33 + c from 5381).  Both run over the bytes of the name
// as unsigned values up to its NUL.
#include <xol/elf.h>

extern "C" {

uint32_t xol_elf_hash(const char *namearg) {
  const unsigned char *name = reinterpret_cast<const unsigned char *>(namearg);
  uint32_t h = 0;
  for (unsigned char c; (c = *name) != 0; ++name) {
    h = (h << 4) + c;
    uint32_t g = h & 0xf0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

uint32_t xol_elf_qor_hash(const char *namearg) {
  const unsigned char *name = reinterpret_cast<const unsigned char *>(namearg);
  uint32_t h = 5381;
  for (unsigned char c; (c = *name) != 0; ++name) h = h * 33 + c;
  return h;
}

}  // extern "C"
