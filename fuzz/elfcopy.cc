// Fuzz target: copying ELF objects.  The input is read as an object, its
// sections, symbols, relocations, contents and private data are copied
// into an in-memory output (as xol-copy does), the output is written and
// then read back and recognised.  Inputs whose sections would make an
// output far larger than themselves are refused before writing (the cap),
// and a failing copy must fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include "fuzz/walk.h"

namespace {

constexpr uint64_t kCapFactor = 64, kCapBase = 1 << 20;

// Alignments and segment sizes that would spread the output over more
// than the cap (gaps inside a segment are filled with zeros).
constexpr unsigned kMaxAlignPower = 20;
constexpr uint64_t kMaxSegmentAlign = 1 << 20;
constexpr uint32_t kMaxSegments = 64;

bool within_cap(xol *ibfd, uint64_t cap) {
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next)
    if (s->alignment_power > kMaxAlignPower) return false;
  // Gaps between the load addresses of a segment's sections are written
  // as zeros: the load addresses of sections and loadable segments
  // together span at most the cap, and the segments are few.
  auto *t = static_cast<elf_file_data *>(ibfd->format_data);
  if (t->program_headers != nullptr && t->elf_header.e_phnum > kMaxSegments) return false;
  uint64_t low = UINT64_MAX, high = 0, loaded = 0;
  auto span = [&](uint64_t start, uint64_t size) {
    uint64_t end;
    if (__builtin_add_overflow(start, size, &end)) return false;
    if (start < low) low = start;
    if (end > high) high = end;
    return true;
  };
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next)
    if ((s->flags & SECF_ALLOC) != 0 && !span(s->lma, s->size)) return false;
  for (uint32_t i = 0; t->program_headers != nullptr && i < t->elf_header.e_phnum; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    if (p.p_align > kMaxSegmentAlign || p.p_memsz > cap || p.p_filesz > cap) return false;
    if (p.p_type != ELF_PT_LOAD) continue;
    if ((loaded += p.p_memsz) > cap || !span(p.p_paddr, p.p_memsz)) return false;
  }
  return low >= high || high - low <= cap;
}

bool copy(xol *ibfd, xol *obfd, uint64_t cap) {
  if (!xol_set_format(obfd, xol_format_object)) return false;
  obfd->flags = (obfd->flags & FILEF_IN_MEMORY) | (ibfd->flags & obfd->target->object_flags);
  obfd->start_address = ibfd->start_address;
  int64_t bound = xol_get_symtab_upper_bound(ibfd);
  if (bound < 0) return false;
  // Relocations point into the symbol arrays until the output is
  // written, so they live in the output's memory.
  auto *syms = static_cast<xol_symbol **>(xol_alloc(obfd, static_cast<uint64_t>(bound) + 8));
  if (syms == nullptr) return false;
  int64_t nsyms = xol_canonicalize_symtab(ibfd, syms);
  if (nsyms < 0) return false;
  uint64_t total = 0;
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (s->size > cap || (total += s->size) > cap) return false;
    xol_section *o = xol_make_section_anyway_with_flags(obfd, s->name, s->flags);
    if (o == nullptr || !xol_set_section_size(obfd, o, s->size)) return false;
    o->vma = s->vma;
    o->lma = s->lma;
    o->alignment_power = s->alignment_power;
    s->output_section = o;
    s->output_offset = 0;
    if (!xol_copy_private_section_data(ibfd, s, obfd, o)) return false;
  }
  if (!xol_copy_private_header_data(ibfd, obfd) || !xol_copy_private_xol_data(ibfd, obfd))
    return false;
  auto **out = static_cast<xol_symbol **>(
      xol_alloc2(obfd, static_cast<uint64_t>(nsyms) + 1, sizeof(xol_symbol *)));
  if (out == nullptr) return false;
  unsigned n = 0;
  for (int64_t i = 0; i < nsyms; i++) {
    xol_section *sec = syms[i]->section;
    if (sec->owner != nullptr && sec->output_section == nullptr) continue;
    xol_copy_private_symbol_data(ibfd, syms[i], obfd, syms[i]);
    out[n++] = syms[i];
  }
  out[n] = nullptr;
  if (!xol_set_symtab(obfd, out, n)) return false;
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    xol_section *o = s->output_section;
    int64_t bytes = (s->flags & SECF_RELOCS) ? xol_get_reloc_upper_bound(ibfd, s) : 0;
    if (bytes <= 0 || static_cast<uint64_t>(bytes) > cap) {
      o->flags &= ~SECF_RELOCS;
      continue;
    }
    auto **rel = static_cast<xol_reloc **>(xol_alloc(obfd, static_cast<uint64_t>(bytes)));
    int64_t count = rel != nullptr ? xol_canonicalize_reloc(ibfd, s, rel, syms) : -1;
    if (count < 0) return false;
    o->output_relocs = rel;
    o->reloc_count = static_cast<unsigned>(count);
    if (count == 0) o->flags &= ~SECF_RELOCS;
  }
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!(s->flags & SECF_HAS_CONTENTS) || (s->flags & SECF_GROUP) || s->size == 0) continue;
    std::vector<unsigned char> buf(s->size);
    if (!xol_get_section_contents(ibfd, s, buf.data(), 0, s->size)) continue;
    if (!xol_set_section_contents(obfd, s->output_section, buf.data(), 0, s->size)) return false;
  }
  return true;
}

}  // namespace

// Allocations the output's memory cannot make fail as they would on the
// host, instead of ending the run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  xol_fuzz::Input in{data, size};
  xol *ibfd = xol_fuzz::open(&in, "fuzz");
  if (ibfd == nullptr) return 0;
  if (!xol_check_format(ibfd, xol_format_object) || ibfd->target->flavour != xol_flavour_elf ||
      !within_cap(ibfd, kCapBase + kCapFactor * size)) {
    xol_close(ibfd);
    return 0;
  }
  xol *obfd = xol_create("fuzz-copy", nullptr);
  if (obfd != nullptr) obfd->target = ibfd->target;
  if (obfd != nullptr && xol_make_writable(obfd)) {
    uint64_t cap = kCapBase + kCapFactor * size;
    if (copy(ibfd, obfd, cap) && xol_make_readable(obfd)) {
      // The written object reads back.
      for (xol_section *s = obfd->sections; s != nullptr; s = s->next) {
        unsigned char buf[64];
        uint64_t n = s->size < sizeof buf ? s->size : sizeof buf;
        xol_get_section_contents(obfd, s, buf, 0, n);
      }
      xol_close(obfd);
    } else {
      xol_close_all_done(obfd);
    }
  } else if (obfd != nullptr) {
    xol_close_all_done(obfd);
  }
  xol_close(ibfd);
  return 0;
}
