// Printing addresses: 8 hexadecimal digits (of the low 32 bits) for a
// 32-bit target, 16 otherwise.  An ELF target is 32-bit when its class is
// (the ELF targets' names carry it: "elf32-..." and "elf64-..."); any other
// target when its descriptor's architecture has at most 32 address bits.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/symbol.h>
#include <xol/target.h>

namespace {

bool vma_is_32bit(const xol *abfd) {
  const xol_target *target = abfd->target;
  if (target != nullptr && target->flavour == xol_flavour_elf) {
    if (std::strncmp(target->name, "elf32", 5) == 0) return true;
    if (std::strncmp(target->name, "elf64", 5) == 0) return false;
  }
  return abfd->arch != nullptr && abfd->arch->bits_per_address <= 32;
}

}  // namespace

extern "C" {

void xol_sprintf_vma(xol *abfd, char *buffer, xol_vma value) {
  if (vma_is_32bit(abfd))
    std::snprintf(buffer, 9, "%08" PRIx64, value & 0xffffffffu);
  else
    std::snprintf(buffer, 17, "%016" PRIx64, value);
}

void xol_fprintf_vma(xol *abfd, FILE *stream, xol_vma value) {
  char buffer[17];
  xol_sprintf_vma(abfd, buffer, value);
  std::fputs(buffer, stream);
}

}  // extern "C"
