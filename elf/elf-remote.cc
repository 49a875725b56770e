// An ELF image rebuilt from the memory of another process.
//
// A debugger that can read a process's memory but not the file behind a
// mapping (the vDSO has no file at all) gives the address of the mapped
// ELF file header and a function that copies bytes out of that process.
// The loaded segments of an ELF file lie in memory as they lie in the file
// (each PT_LOAD maps the pages from p_offset rounded down to p_align at
// p_vaddr rounded down likewise, plus the load bias of a shared object),
// so the file can be laid out again: read the header and the program
// headers, take the PT_LOAD that maps file offset 0 to find the load bias,
// and copy every PT_LOAD's pages back to their file offsets in a zeroed
// buffer.  Section headers survive only when they lie inside the copied
// bytes (the vDSO's do: its whole file is loaded); otherwise the copy's
// header no longer mentions them.  The result is a read-only descriptor
// over the buffer, opened with xol_check_format like any file.
//
// The other process's headers are outside input.  Sizes and offsets are
// 64-bit unsigned with overflow checks; each copy is clipped to the image,
// which always holds at least the file header and the program headers.
#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "elf/elf-internal.h"
#include "support/alloc-seam.h"

namespace xol_elf {
namespace {

using ReadMemory = int (*)(xol_vma, unsigned char *, size_t);

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

bool read_remote(ReadMemory read_memory, xol_vma at, void *to, size_t len) {
  int err = read_memory(at, static_cast<unsigned char *>(to), len);
  if (err == 0) return true;
  errno = err;
  xol_set_error(xol_error_system_call);
  return false;
}

bool wrong_format() {
  xol_set_error(xol_error_wrong_format);
  return false;
}

// X rounded down and up to ALIGN, a power of two.
uint64_t align_down(uint64_t x, uint64_t align) { return x & ~(align - 1); }
bool align_up(uint64_t x, uint64_t align, uint64_t *out) {
  if (__builtin_add_overflow(x, align - 1, out)) return false;
  *out = align_down(*out, align);
  return true;
}

// What the PT_LOAD headers tell: image size, last segment, load bias.
struct Loads {
  uint64_t rounded_size = 0;  // largest page-rounded file end
  const elf_internal_phdr *last = nullptr;
  bool have_base = false;
  xol_vma loadbase = 0;
};

// The alignment of a PT_LOAD: 0 stands for 1; anything else must be a
// power of two.
bool load_align(const elf_internal_phdr &p, uint64_t *align) {
  *align = p.p_align == 0 ? 1 : p.p_align;
  return (*align & (*align - 1)) == 0 || wrong_format();
}

bool scan_loads(const elf_internal_phdr *ph, unsigned n, xol_vma ehdr_vma, Loads *l) {
  for (unsigned i = 0; i < n; ++i) {
    const elf_internal_phdr &p = ph[i];
    if (p.p_type != ELF_PT_LOAD) continue;
    uint64_t align, end, rounded;
    if (!load_align(p, &align)) return false;
    if (__builtin_add_overflow(p.p_offset, p.p_filesz, &end) || !align_up(end, align, &rounded))
      return wrong_format();
    if (rounded > l->rounded_size) l->rounded_size = rounded;
    l->last = &p;
    if (!l->have_base && align_down(p.p_offset, align) == 0) {
      l->have_base = true;
      l->loadbase = ehdr_vma - align_down(p.p_vaddr, align);
    }
  }
  // Without a PT_LOAD there is nothing to copy; without one that maps
  // offset 0 the load bias, and so every segment's address, is unknown.
  if (l->last == nullptr || !l->have_base) return wrong_format();
  return true;
}

template <typename C>
xol *from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_vma *loadbasep, ReadMemory read_memory) {
  using Ehdr = typename C::Ehdr;
  using Phdr = typename C::Phdr;
  const bool big = templ->target->header_byte_order == xol_endian_big;

  // The file header.
  Ehdr x;
  if (!read_remote(read_memory, ehdr_vma, &x, sizeof x)) return nullptr;
  const unsigned char *id = x.e_ident;
  if (id[ELF_EI_MAG0] != 0x7f || id[ELF_EI_MAG1] != 'E' || id[ELF_EI_MAG2] != 'L' ||
      id[ELF_EI_MAG3] != 'F' || id[ELF_EI_VERSION] != ELF_EV_CURRENT ||
      id[ELF_EI_CLASS] != C::elf_class ||
      !((id[ELF_EI_DATA] == ELF_DATA2LSB && !big) || (id[ELF_EI_DATA] == ELF_DATA2MSB && big))) {
    wrong_format();
    return nullptr;
  }
  elf_internal_ehdr eh;
  swap_ehdr_in<C>(big, false, x, &eh);
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0) {
    wrong_format();
    return nullptr;
  }

  // The program headers.
  const unsigned phnum = static_cast<unsigned>(eh.e_phnum);
  const size_t phsize = size_t{phnum} * sizeof(Phdr);
  HeapPtr<Phdr> xph(static_cast<Phdr *>(xol_support::sys_malloc(phsize)));
  HeapPtr<elf_internal_phdr> ph(
      static_cast<elf_internal_phdr *>(xol_support::sys_malloc(phnum * sizeof(elf_internal_phdr))));
  if (xph == nullptr || ph == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!read_remote(read_memory, ehdr_vma + eh.e_phoff, xph.get(), phsize)) return nullptr;
  for (unsigned i = 0; i < phnum; ++i) swap_phdr_in<C>(big, false, xph.get()[i], &ph.get()[i]);

  // The PT_LOAD headers: image size, last segment, load bias.
  Loads l;
  if (!scan_loads(ph.get(), phnum, ehdr_vma, &l)) return nullptr;

  // The image size.  The section headers are kept when they lie in the
  // last segment's final page.
  uint64_t last_end = l.last->p_offset + l.last->p_filesz;  // checked in scan_loads
  uint64_t sh_size, sh_end = 0;
  bool sh_fits =
      !__builtin_mul_overflow(uint64_t{eh.e_shnum}, uint64_t{eh.e_shentsize}, &sh_size) &&
      !__builtin_add_overflow(eh.e_shoff, sh_size, &sh_end) && last_end < l.rounded_size &&
      sh_end <= l.rounded_size;
  uint64_t size = sh_fits && sh_end > last_end ? sh_end : last_end;
  uint64_t headers_end;
  if (__builtin_add_overflow(eh.e_phoff, uint64_t{phsize}, &headers_end)) {
    wrong_format();
    return nullptr;
  }
  if (headers_end < sizeof(Ehdr)) headers_end = sizeof(Ehdr);
  if (size < headers_end) size = headers_end;
  if (eh.e_shnum == 0) sh_fits = false;

  // The zeroed image (its capacity a multiple of 128 bytes, as the
  // memory vector keeps its blocks) and the segments copied into it.
  uint64_t capacity;
  if (!align_up(size, 128, &capacity) || capacity > INT64_MAX) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  HeapPtr<unsigned char> image(
      static_cast<unsigned char *>(xol_support::sys_calloc(1, static_cast<size_t>(capacity))));
  if (image == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  for (unsigned i = 0; i < phnum; ++i) {
    const elf_internal_phdr &p = ph.get()[i];
    if (p.p_type != ELF_PT_LOAD) continue;
    uint64_t align = p.p_align == 0 ? 1 : p.p_align, end;
    align_up(p.p_offset + p.p_filesz, align, &end);  // checked in scan_loads
    uint64_t start = align_down(p.p_offset, align);
    if (end > size) end = size;
    if (start >= end) continue;
    xol_vma from = align_down(l.loadbase + p.p_vaddr, align);
    if (!read_remote(read_memory, from, image.get() + start, static_cast<size_t>(end - start)))
      return nullptr;
  }

  // The program headers as read, and the header copy without section
  // headers that were not loaded.
  if (!sh_fits) {
    eh.e_shoff = 0;
    eh.e_shnum = 0;
    eh.e_shstrndx = 0;
  }
  std::memcpy(image.get() + eh.e_phoff, xph.get(), phsize);
  swap_ehdr_out<C>(big, eh, reinterpret_cast<Ehdr *>(image.get()));

  // The descriptor.
  auto *bim = static_cast<xol_in_memory *>(xol_support::sys_malloc(sizeof(xol_in_memory)));
  xol *abfd = bim != nullptr ? _xol_new_xol() : nullptr;
  if (abfd == nullptr) {
    free(bim);
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  bim->size = size;
  bim->buffer = image.release();
  abfd->filename = "<in-memory>";
  abfd->target = templ->target;
  abfd->flags |= FILEF_IN_MEMORY;
  abfd->iovec = &_xol_memory_iovec;
  abfd->stream = bim;
  abfd->direction = xol_direction_read;
  abfd->position = 0;
  abfd->origin = 0;
  abfd->mtime = static_cast<int64_t>(time(nullptr));
  abfd->mtime_set = 1;
  if (loadbasep != nullptr) *loadbasep = l.loadbase;
  return abfd;
}

}  // namespace
}  // namespace xol_elf

extern "C" {

xol *xol_elf_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_vma *loadbasep,
                                    int (*read_memory)(xol_vma, unsigned char *, size_t)) {
  if (templ == nullptr || templ->target == nullptr || templ->target->flavour != xol_flavour_elf ||
      templ->target->backend_record == nullptr || read_memory == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  const elf_backend_record *be = xol_elf::backend(templ->target);
  if (be->xol_from_remote_memory == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return be->xol_from_remote_memory(templ, ehdr_vma, loadbasep, read_memory);
}

xol *_xol_elf64_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_vma *loadbasep,
                                       int (*read_memory)(xol_vma, unsigned char *, size_t)) {
  return xol_elf::from_remote_memory<xol_elf::ElfClass64>(templ, ehdr_vma, loadbasep, read_memory);
}

xol *_xol_elf32_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma, xol_vma *loadbasep,
                                       int (*read_memory)(xol_vma, unsigned char *, size_t)) {
  return xol_elf::from_remote_memory<xol_elf::ElfClass32>(templ, ehdr_vma, loadbasep, read_memory);
}

}  // extern "C"
