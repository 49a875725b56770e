// The generic ELF targets "elf64-little", "elf64-big", "elf32-little" and
// "elf32-big": any machine, recognised after the machine-specific vectors
// by their worse match priority.  Their records hold the generic
// constants; the relocation hooks of these targets come with their own
// relocation code.
#include "elf/elf-internal.h"
#include "elf/elf-target.h"

namespace {

constexpr elf_backend_record generic_record(unsigned elf_class) {
  elf_backend_record r = xol_elf::elf_backend(elf_class);
  r.may_use_rela = 1;
  r.default_use_rela = 1;
  r.rela_plts_and_copies = 1;
  r.plt_alignment = 2;
  return r;
}

// Writable: the page-size setters change the records at run time.
constinit elf_backend_record generic64 = generic_record(64);
constinit elf_backend_record generic32 = generic_record(32);

}  // namespace

extern "C" {

extern const xol_target xol_elf64_little_generic_vec =
    xol_elf::elf_target("elf64-little", xol_endian_little, 64, 2, &generic64);
extern const xol_target xol_elf64_big_generic_vec =
    xol_elf::elf_target("elf64-big", xol_endian_big, 64, 2, &generic64);
extern const xol_target xol_elf32_little_generic_vec =
    xol_elf::elf_target("elf32-little", xol_endian_little, 32, 2, &generic32);
extern const xol_target xol_elf32_big_generic_vec =
    xol_elf::elf_target("elf32-big", xol_endian_big, 32, 2, &generic32);

}  // extern "C"
