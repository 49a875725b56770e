// Fuzz target: ELF images rebuilt from process memory.  The input is the
// other process's memory from address kBase on (reads outside it fail with
// EFAULT); the file header lies at kBase.  The image is rebuilt with an
// x86-64 and an i386 template, and the result is recognised and its
// sections and symbols read as a client would.
//
// The rebuilt image is as large as the headers say, which can be far
// more than the fuzzer's memory limit allows; inputs whose loaded
// segments end beyond kMaxImage are left out before the call.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/target.h>

#include "fuzz/walk.h"

namespace {

constexpr uint64_t kBase = 0x10000;
constexpr uint64_t kMaxImage = 64u << 20;
const uint8_t *memory;
size_t memory_size;

int read_memory(xol_vma at, unsigned char *to, size_t len) {
  if (at < kBase || at - kBase > memory_size || len > memory_size - (at - kBase)) return EFAULT;
  std::memcpy(to, memory + (at - kBase), len);
  return 0;
}

uint64_t word(const uint8_t *p, unsigned width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);  // little-endian host; the templates are little-endian
  return v;
}

// Whether every PT_LOAD of the input ends (page-rounded) within kMaxImage.
bool small_image(const uint8_t *data, size_t size) {
  if (size < 64 || data[4] < 1 || data[4] > 2) return false;
  bool is64 = data[4] == 2;
  unsigned ent = is64 ? 56 : 32;
  uint64_t phoff = word(data + (is64 ? 32 : 28), is64 ? 8 : 4);
  uint64_t phnum = word(data + (is64 ? 56 : 44), 2);
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t p = phoff + i * ent;
    if (phoff > size || p > size || ent > size - p) return true;  // the read fails first
    const uint8_t *h = data + p;
    uint64_t off = word(h + (is64 ? 8 : 4), is64 ? 8 : 4);
    uint64_t filesz = word(h + (is64 ? 32 : 16), is64 ? 8 : 4);
    uint64_t align = word(h + (is64 ? 48 : 28), is64 ? 8 : 4);
    if (word(h, 4) == 1 && (off > kMaxImage || filesz > kMaxImage || align > kMaxImage))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  if (!small_image(data, size)) return 0;
  memory = data;
  memory_size = size;
  for (const char *target : {"elf64-x86-64", "elf32-i386"}) {
    xol *templ = xol_create("template", nullptr);
    if (templ == nullptr) return 0;
    templ->target = xol_find_target(target, nullptr);
    xol_vma base = 0;
    xol *abfd = templ->target != nullptr
                    ? xol_elf_xol_from_remote_memory(templ, kBase, &base, read_memory)
                    : nullptr;
    _xol_delete_xol(templ);
    if (abfd == nullptr) continue;
    if (xol_check_format(abfd, xol_format_object)) xol_fuzz::read_object(abfd, size);
    xol_close(abfd);
  }
  return 0;
}
