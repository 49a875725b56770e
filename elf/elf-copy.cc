// ELF private data copying: what an object copier carries from an input
// ELF file to an output ELF file beyond the generic records.  File data
// (e_flags, gp, object attributes, OS/ABI), section data (types, the OS-
// and processor-specific flag bits, groups, SHF_LINK_ORDER links, entry
// sizes), the special section indices of copied symbols, and the program
// headers of executables and shared objects.
//
// Program headers are copied as they are when nothing that they describe
// changed (same target, every section of a segment copied with the same
// addresses, sizes, flags and alignment, no new section).  Otherwise they
// are rebuilt: each input segment keeps its type and flags and takes the
// output sections whose load addresses still lie inside it.  Either way
// the result is a segment map (elf-segments.cc) that the layout driver
// honours.  A copied group loses 4 bytes per member that was not copied.
#include "core/messages.h"
#include "elf/elf-output.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace xol_elf {
namespace {

// Moves ELF-only details from an input object to an output object through extern "C" hooks for the
// file, each section, each symbol and finally the headers. The header hook reads output_section
// links, addresses and sizes, so these must be settled before it runs. It tests whether the old
// program headers still hold, then builds a list of segment records in one of two ways, both
// asking SegmentIndex which sections a segment covers. Once the list is stored, group sections are
// shrunk. Input sections carry an in_segment flag that the rebuild uses as scratch state.
constexpr uint32_t kMarkSymtab = 0xffffff40u, kMarkDynsym = 0xffffff41u, kMarkStrtab = 0xffffff42u,
                   kMarkShstrtab = 0xffffff43u, kMarkShndx = 0xffffff44u;

// The copy hooks return true when this fails: a copy between different formats has nothing
// ELF-specific to carry, which is not an error.
bool both_elf(const xol *a, const xol *b) { return is_elf(a) && is_elf(b); }

// The larger size is needed because zero-fill data makes p_memsz exceed p_filesz, while a header
// that describes only file bytes may have p_memsz 0.
uint64_t seg_size(const elf_internal_phdr &p) { return std::max(p.p_filesz, p.p_memsz); }

// Whether input section S lies in segment P of the input.
bool in_segment(const xol *ibfd, const elf_internal_phdr &p, const xol_section *s) {
  // The section must have ELF data attached; SegmentIndex filters out those without format_data
  // before calling here.
  const elf_internal_shdr &h = sdata(s)->this_hdr;
  bool tls = (h.sh_flags & ELF_SHF_TLS) != 0;
  // Notes in a core file need not be allocated, so they are matched by file offset further down
  // instead of by address.
  bool core_note =
      ibfd->format == xol_format_core && p.p_type == ELF_PT_NOTE && h.sh_type == ELF_SHT_NOTE;
  if (!(h.sh_flags & ELF_SHF_ALLOC) && !core_note) return false;
  if (p.p_type == ELF_PT_GNU_STACK) return false;
  if (p.p_type == ELF_PT_TLS && !tls) return false;
  if (p.p_type != ELF_PT_TLS && p.p_type != ELF_PT_LOAD && p.p_type != ELF_PT_GNU_RELRO && tls &&
      h.sh_type == ELF_SHT_NOBITS)
    return false;
  // Zero-fill TLS data takes address space only in the PT_TLS template. In other segments it
  // counts as empty, since the sections after it may start at the same address.
  uint64_t size = (tls && h.sh_type == ELF_SHT_NOBITS && p.p_type != ELF_PT_TLS) ? 0 : h.sh_size;
  if (core_note) {
    return h.sh_offset >= p.p_offset && h.sh_offset + h.sh_size <= p.p_offset + p.p_filesz;
  }
  // The address space is chosen per segment: load addresses when p_paddr is set, virtual ones
  // otherwise. SegmentIndex::members makes the same choice and the two must stay in step.
  uint64_t addr = p.p_paddr != 0 ? s->lma : s->vma;
  uint64_t start = p.p_paddr != 0 ? p.p_paddr : p.p_vaddr;
  uint64_t len = seg_size(p);
  if (addr < start) return false;
  uint64_t rel = addr - start;
  // Comparing with len - rel avoids overflow in addr + size. With start 0x1000 and len 0x200, a
  // 0x100-byte section at 0x1100 fits and one at 0x1180 does not. An empty section at 0x1200 is
  // refused, because the end address belongs to whatever follows; an empty section at the start of
  // a zero-length segment is accepted.
  bool fits = size == 0 ? (rel < len || (len == 0 && rel == 0)) : (rel <= len && size <= len - rel);
  if (!fits) return false;
  // Sections with contents also lie within the segment's file bytes.
  if (h.sh_type != ELF_SHT_NOBITS && p.p_type == ELF_PT_LOAD && s->size != 0 &&
      (h.sh_offset < p.p_offset || h.sh_offset - p.p_offset + h.sh_size > p.p_filesz))
    return false;
  // An empty section that merely shares the start address of the dynamic segment is not part of
  // it, unless it is .dynamic itself.
  if (p.p_type == ELF_PT_DYNAMIC && size == 0 && rel == 0 && std::strcmp(s->name, ".dynamic") != 0)
    return false;
  return true;
}

// The file header sits at offset 0, so only a segment starting there and holding at least e_ehsize
// bytes can map it.
bool includes_filehdr(const elf_internal_ehdr &eh, const elf_internal_phdr &p) {
  return p.p_offset == 0 && p.p_filesz >= eh.e_ehsize;
}

// The whole table must lie in the segment's file bytes. In a 64-bit file with e_phoff 64 and nine
// entries of 56 bytes, the segment must reach offset 568.
bool includes_phdrs(const elf_internal_ehdr &eh, const elf_internal_phdr &p) {
  uint64_t end = eh.e_phoff + static_cast<uint64_t>(eh.e_phnum) * eh.e_phentsize;
  return eh.e_phnum != 0 && p.p_offset <= eh.e_phoff && p.p_offset + p.p_filesz >= end;
}

elf_segment_map *new_map(xol *abfd, uint32_t count) {
  // The record already has room for one section pointer, so three sections add two more and an
  // empty segment adds none. Callers rely on zeroed memory for the fields they leave unset, such
  // as header_size and p_vaddr_offset.
  size_t size = sizeof(elf_segment_map) + (count > 0 ? count - 1 : 0) * sizeof(xol_section *);
  return static_cast<elf_segment_map *>(xol_zalloc(abfd, size));
}

// True when the program headers can be copied as they are.
// The input sections a segment may hold, found by address: the allocated
// sections sorted by load and by virtual address, the position of each in
// the section list, and (for a core's notes, found by file offset) the
// rest.  members() gives, in section-list order, the sections of a segment
// that in_segment() accepts and KEEP passes.
class SegmentIndex {
 public:
  // The index is a snapshot: it must be built again if sections are added or their addresses
  // change.
  explicit SegmentIndex(xol *ibfd) : ibfd_(ibfd) {
    for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
      position_.push_back(s);
      if (s->format_data != nullptr && (sdata(s)->this_hdr.sh_flags & ELF_SHF_ALLOC) != 0) {
        by_lma_.push_back(s);
        by_vma_.push_back(s);
      }
    }
    // Ranks restore section-list order after a lookup by address.
    for (size_t i = 0; i < position_.size(); i++) rank_[position_[i]] = i;
    std::stable_sort(by_lma_.begin(), by_lma_.end(),
                     [](const xol_section *a, const xol_section *b) { return a->lma < b->lma; });
    std::stable_sort(by_vma_.begin(), by_vma_.end(),
                     [](const xol_section *a, const xol_section *b) { return a->vma < b->vma; });
  }

  template <typename Keep>
  std::vector<xol_section *> members(const elf_internal_phdr &p, Keep keep) const {
    std::vector<xol_section *> out;
    // Notes of a core file may lack an address, so the whole list is scanned; it is already in the
    // right order.
    if (ibfd_->format == xol_format_core && p.p_type == ELF_PT_NOTE) {
      for (xol_section *s : position_)
        if (s->format_data != nullptr && keep(s) && in_segment(ibfd_, p, s)) out.push_back(s);
      return out;
    }
    bool by_lma = p.p_paddr != 0;
    const std::vector<xol_section *> &sorted = by_lma ? by_lma_ : by_vma_;
    uint64_t start = by_lma ? p.p_paddr : p.p_vaddr, end;
    // A segment reaching past the top of the address space is clamped, or the wrapped end would
    // stop the scan below at once.
    if (__builtin_add_overflow(start, seg_size(p), &end)) end = UINT64_MAX;
    auto addr = [by_lma](const xol_section *s) { return by_lma ? s->lma : s->vma; };
    // Starting at the first address not below start loses nothing, since in_segment refuses lower
    // addresses.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), start,
                               [&](const xol_section *s, uint64_t a) { return addr(s) < a; });
    // The inclusive end lets a zero-length segment still find an empty section at its start. The
    // range only narrows the candidates, and in_segment decides.
    for (; it != sorted.end() && addr(*it) <= end; ++it)
      if (keep(*it) && in_segment(ibfd_, p, *it)) out.push_back(*it);
    std::sort(out.begin(), out.end(), [this](const xol_section *a, const xol_section *b) {
      return rank_.at(a) < rank_.at(b);
    });
    return out;
  }

 private:
  xol *ibfd_;
  std::vector<xol_section *> position_, by_lma_, by_vma_;
  std::unordered_map<const xol_section *, size_t> rank_;
};

// Compares each section held by an input segment with its output section, then looks for output
// sections that came from nowhere. One difference is enough to send the caller to
// rebuild_program_headers.
bool can_copy_unchanged(xol *ibfd, xol *obfd) {
  if (ibfd->target != obfd->target || backend(obfd)->want_p_paddr_set_to_zero) return false;
  elf_file_data *it = tdata(ibfd);
  for (unsigned i = 0; i < it->elf_header.e_phnum; i++) {
    const elf_internal_phdr &p = it->program_headers[i];
    // Such a header gives no usable address, so it cannot be kept as it is; for PT_INTERP the
    // rebuild looks the address up from a section.
    if ((p.p_type == ELF_PT_INTERP || p.p_type == ELF_PT_DYNAMIC) && p.p_paddr == 0 &&
        p.p_memsz == 0)
      return false;
  }
  std::unordered_set<const xol_section *> from_input, placed;
  SegmentIndex index(ibfd);
  for (unsigned i = 0; i < it->elf_header.e_phnum; i++)
    for (xol_section *s :
         index.members(it->program_headers[i], [](const xol_section *) { return true; }))
      placed.insert(s);
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    // Recorded before the placed test, so that output sections fed by unallocated input, such as
    // debug data, do not count as new.
    if (s->output_section != nullptr) from_input.insert(s->output_section);
    if (placed.count(s) == 0) continue;
    xol_section *o = s->output_section;
    // A section that was dropped from a segment has no output section, and that alone rules out an
    // unchanged copy.
    if (o == nullptr || o->flags != s->flags || o->lma != s->lma || o->vma != s->vma ||
        o->size != s->size || o->raw_size != s->raw_size ||
        o->alignment_power != s->alignment_power)
      return false;
  }
  for (xol_section *o = obfd->sections; o != nullptr; o = o->next)
    if (from_input.count(o) == 0) return false;
  return true;
}

// When p_paddr is zero in all headers, the field is taken as unused. One nonzero value makes it
// count for every header, including those where it is 0.
bool any_paddr(const elf_file_data *it) {
  for (unsigned i = 0; i < it->elf_header.e_phnum; i++)
    if (it->program_headers[i].p_paddr != 0) return true;
  return false;
}

// One record per input program header, listing the output sections of the
// input sections in it.
bool copy_program_headers(xol *ibfd, xol *obfd, elf_segment_map **out) {
  // Assumes can_copy_unchanged returned true, so input addresses and offsets can be used to
  // describe the output segments.
  elf_file_data *it = tdata(ibfd);
  const elf_internal_ehdr &eh = it->elf_header;
  bool paddr_valid = any_paddr(it);
  bool phdrs_done = false;
  elf_segment_map **tail = out;
  SegmentIndex index(ibfd);
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    const elf_internal_phdr &p = it->program_headers[i];
    std::vector<xol_section *> in =
        index.members(p, [](const xol_section *s) { return s->output_section != nullptr; });
    elf_segment_map *m = new_map(obfd, static_cast<uint32_t>(in.size()));
    if (m == nullptr) return false;
    m->p_type = p.p_type;
    m->p_flags = p.p_flags;
    m->p_paddr = p.p_paddr;
    m->p_align = p.p_align;
    m->bits = kSegFlagsValid | kSegAlignValid | (paddr_valid ? kSegPaddrValid : 0);
    // These sizes cannot be worked out from sections: a stack header has none, and a relro region
    // may end away from a section boundary.
    if (p.p_type == ELF_PT_GNU_STACK || p.p_type == ELF_PT_GNU_RELRO) {
      m->p_size = p.p_memsz;
      m->bits |= kSegSizeValid;
    }
    if (includes_filehdr(eh, p)) m->bits |= kSegIncludesFilehdr;
    // Only the first PT_LOAD that covers the header table claims it; other types, such as PT_PHDR,
    // may cover it as well.
    if (includes_phdrs(eh, p) && (p.p_type != ELF_PT_LOAD || !phdrs_done)) {
      m->bits |= kSegIncludesPhdrs;
      if (p.p_type == ELF_PT_LOAD) phdrs_done = true;
    }
    const xol_section *lowest = nullptr;
    for (size_t k = 0; k < in.size(); k++) {
      xol_section *s = in[k];
      m->sections[k] = s->output_section;
      if (s->flags & SECF_ALLOC) {
        // A loaded section is placed by file offset, one without file bytes by virtual address. If
        // p_offset is 0x1000, p_paddr 0x8000 and the section is at offset 0x1100, its load address
        // must be 0x8100. Any other value means p_paddr does not describe the segment, and it is
        // marked invalid.
        uint64_t in_seg =
            (s->flags & SECF_LOAD) ? sdata(s)->this_hdr.sh_offset - p.p_offset : s->vma - p.p_vaddr;
        if (s->lma - p.p_paddr != in_seg) m->bits &= ~kSegPaddrValid;
      }
      if (lowest == nullptr || s->lma < lowest->lma) lowest = s;
    }
    m->count = static_cast<uint32_t>(in.size());
    // Keeps the gap between segment start and first section: with p_vaddr 0x400000 and the lowest
    // section at 0x400238, 0x238 bytes stay reserved for headers.
    if ((m->bits & kSegIncludesFilehdr) && lowest != nullptr)
      m->header_size = lowest->vma - p.p_vaddr;
    // Without headers in front, a first section that does not start at p_paddr needs its distance
    // stored separately.
    if ((m->bits & kSegPaddrValid) && !(m->bits & (kSegIncludesFilehdr | kSegIncludesPhdrs)))
      m->p_vaddr_offset = (lowest != nullptr ? lowest->lma : 0) - p.p_paddr;
    *tail = m;
    tail = &m->next;
  }
  *tail = nullptr;
  return true;
}

// Merges overlapping PT_LOAD headers (in both address spaces) into the
// earlier-starting one; the other becomes PT_NULL.  Sorting keeps the
// work near n log n per pass however many headers overlap.
void merge_overlapping_loads(std::vector<elf_internal_phdr> &ph) {
  // Each merge turns one PT_LOAD into PT_NULL, which later passes skip, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<size_t> loads;
    for (size_t i = 0; i < ph.size(); i++)
      if (ph[i].p_type == ELF_PT_LOAD) loads.push_back(i);
    std::stable_sort(loads.begin(), loads.end(),
                     [&](size_t a, size_t b) { return ph[a].p_vaddr < ph[b].p_vaddr; });
    size_t cur = SIZE_MAX;
    for (size_t idx : loads) {
      elf_internal_phdr &q = ph[idx];
      if (cur != SIZE_MAX) {
        elf_internal_phdr &c = ph[cur];
        uint64_t cend = c.p_vaddr + seg_size(c), pend = c.p_paddr + seg_size(c);
        bool overlap_v = q.p_vaddr < cend;
        // Sorting is by virtual address only, so the physical test must look at both ends.
        // Overlays that share virtual addresses but load at different places stay apart.
        bool overlap_p = q.p_paddr < pend && c.p_paddr < q.p_paddr + seg_size(q);
        if (overlap_v && overlap_p) {
          // For example, 0x2000 bytes at 0x1000 and 0x2000 bytes at 0x2000 give an end of 0x4000
          // and a p_memsz of 0x3000.
          uint64_t end = std::max(cend, q.p_vaddr + seg_size(q));
          uint64_t fend = std::max(c.p_offset + c.p_filesz, q.p_offset + q.p_filesz);
          c.p_memsz = end - c.p_vaddr;
          // The file size is extended only when the other header starts at or after this one in
          // the file, because p_offset itself is not moved.
          if (q.p_offset >= c.p_offset) c.p_filesz = fend - c.p_offset;
          q.p_type = ELF_PT_NULL;
          changed = true;
          continue;
        }
      }
      cur = idx;
    }
  }
}

// Works on a private copy of the headers: repairs and merges them, then emits one record for a
// segment whose sections still fit, or several when they moved. Returns false on failed allocation
// or when headers have no room; the caller then stores no map.
bool rebuild_program_headers(xol *ibfd, xol *obfd, elf_segment_map **out) {
  elf_file_data *it = tdata(ibfd);
  const elf_internal_ehdr &eh = it->elf_header;
  const elf_backend_record *obe = backend(obfd);
  bool zero_paddr = obe->want_p_paddr_set_to_zero;
  // A page size of 0 would divide by zero in the run test below. With 1, any gap between two
  // sections starts a new run.
  uint64_t maxpagesize = obe->maxpagesize ? obe->maxpagesize : 1;
  if (ibfd->target == obfd->target) {
    // The largest input PT_LOAD alignment would become the target's page
    // size; the back-end records are constant here, so the copy keeps each
    // segment's own alignment instead.
    for (unsigned i = 0; i < eh.e_phnum; i++)
      if (it->program_headers[i].p_type == ELF_PT_LOAD && it->program_headers[i].p_align > 1 &&
          (maxpagesize == 1 || it->program_headers[i].p_align > maxpagesize))
        maxpagesize = it->program_headers[i].p_align;
  }
  bool paddr_valid = any_paddr(it);
  // The flag marks sections already given to a PT_LOAD, so values left from earlier work must be
  // cleared first.
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) s->in_segment = 0;

  std::vector<elf_internal_phdr> ph(it->program_headers, it->program_headers + eh.e_phnum);
  for (elf_internal_phdr &p : ph) {
    // An interpreter header with only a file range gets its addresses from the first section whose
    // contents lie in that range; otherwise the search by address would miss it.
    if (p.p_type == ELF_PT_INTERP && p.p_vaddr == 0 && p.p_paddr == 0 && p.p_memsz == 0 &&
        p.p_filesz != 0) {
      for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
        const elf_internal_shdr &h = sdata(s)->this_hdr;
        if ((s->flags & SECF_HAS_CONTENTS) && h.sh_offset >= p.p_offset &&
            h.sh_offset + h.sh_size <= p.p_offset + p.p_filesz) {
          p.p_vaddr = s->vma;
          p.p_paddr = s->lma;
          break;
        }
      }
    }
    // The rebuilt map has no relro record; only copy_program_headers carries that segment over.
    if (p.p_type == ELF_PT_GNU_RELRO) p.p_type = ELF_PT_NULL;
  }
  merge_overlapping_loads(ph);

  elf_segment_map **tail = out;
  bool phdrs_done = false;
  SegmentIndex index(ibfd);
  for (const elf_internal_phdr &p : ph) {
    if (p.p_type == ELF_PT_NULL) continue;
    // A section already claimed by an earlier PT_LOAD is passed over here, while segments of other
    // types may still list it.
    std::vector<xol_section *> in = index.members(p, [&p](const xol_section *s) {
      return s->output_section != nullptr && !(p.p_type == ELF_PT_LOAD && s->in_segment);
    });
    uint32_t hdr_bits = 0;
    if (includes_filehdr(eh, p)) hdr_bits |= kSegIncludesFilehdr;
    if (includes_phdrs(eh, p) && (p.p_type != ELF_PT_LOAD || !phdrs_done)) {
      hdr_bits |= kSegIncludesPhdrs;
      if (p.p_type == ELF_PT_LOAD) phdrs_done = true;
    }
    // Links the record as soon as it exists, so records keep header order and callers only fill in
    // sections and address changes. Null means the allocation failed.
    auto start_record = [&](uint32_t count, uint32_t bits) {
      elf_segment_map *m = new_map(obfd, count);
      if (m == nullptr) return m;
      m->count = count;
      m->p_type = p.p_type;
      m->p_flags = p.p_flags;
      m->p_paddr = p.p_paddr;
      m->bits = kSegFlagsValid | (paddr_valid ? kSegPaddrValid : 0) | bits;
      if (p.p_type == ELF_PT_GNU_STACK) {
        m->p_size = p.p_memsz;
        m->bits |= kSegSizeValid;
      }
      *tail = m;
      tail = &m->next;
      return m;
    };
    // Segments without sections are kept, since a header such as PT_GNU_STACK has meaning by
    // itself; only an empty PT_LOAD draws a warning.
    if (in.empty()) {
      if (start_record(0, hdr_bits) == nullptr) return false;
      if (p.p_type == ELF_PT_LOAD)
        xol_core::report("%B: warning: Empty loadable segment detected, is this intentional ?\n",
                         ibfd);
      continue;
    }
    uint64_t hdrs =
        ((hdr_bits & kSegIncludesFilehdr) ? eh.e_ehsize : 0) +
        ((hdr_bits & kSegIncludesPhdrs) ? static_cast<uint64_t>(eh.e_phnum) * eh.e_phentsize : 0);
    uint64_t paddr = p.p_paddr;
    // The input has no physical addresses, but its first section still sits right behind the
    // headers at the old virtual address. That address then serves as the load address, so the
    // segment can stay whole.
    if (!paddr_valid && p.p_vaddr != 0 && !zero_paddr &&
        in[0]->output_section->vma == p.p_vaddr + hdrs)
      paddr = p.p_vaddr;
    uint64_t len = seg_size(p);
    bool all = true;
    uint64_t lowest = ~uint64_t{0};
    for (xol_section *s : in) {
      xol_section *o = s->output_section;
      uint64_t a = zero_paddr ? o->vma : o->lma;
      // The test is on start addresses and includes the end: with paddr 0x8000 and len 0x1000,
      // 0x9000 matches and 0x9001 does not.
      bool match = a >= paddr && a - paddr <= len;
      if (match && a < lowest) lowest = a;
      if (!match) all = false;
    }
    if (all) {
      elf_segment_map *m = start_record(static_cast<uint32_t>(in.size()), hdr_bits);
      if (m == nullptr) return false;
      m->p_paddr = paddr;
      // A substituted address has to be marked valid here, because start_record saw only zero
      // p_paddr values.
      if (paddr != p.p_paddr) m->bits |= kSegPaddrValid;
      for (size_t k = 0; k < in.size(); k++) {
        m->sections[k] = in[k]->output_section;
        // A section belongs to one PT_LOAD, but also to the other
        // segments that cover it (PT_INTERP, PT_NOTE, PT_TLS, ...).
        if (p.p_type == ELF_PT_LOAD) in[k]->in_segment = 1;
      }
      if ((m->bits & kSegPaddrValid) && !zero_paddr && lowest != paddr &&
          !(hdr_bits & (kSegIncludesFilehdr | kSegIncludesPhdrs)))
        m->p_vaddr_offset = lowest - paddr;
      continue;
    }
    // The sections moved: one record per run that still fits a segment
    // at the run's own load address.
    size_t k = 0;
    uint32_t bits = hdr_bits;
    while (k < in.size()) {
      size_t end = k + 1;
      uint64_t base = in[k]->output_section->lma;
      while (end < in.size()) {
        xol_section *prev = in[end - 1]->output_section, *o = in[end]->output_section;
        uint64_t pe = prev->lma + prev->size;
        // Both addresses are rounded up to a page number. With 0x1000-byte pages, a section ending
        // at 0x1800 and one at 0x1900 both give 2 and stay together; one at 0x2100 gives 3 and
        // starts a new run.
        bool page_cross =
            (pe + maxpagesize - 1) / maxpagesize != (o->lma + maxpagesize - 1) / maxpagesize;
        // A section that goes back in address, or lies further from the run's base than the old
        // segment was long, also ends the run. A run has at least one section, so the outer loop
        // advances.
        if (o->lma < pe || page_cross || o->lma - base > len) break;
        end++;
      }
      uint64_t hdr_bytes =
          ((bits & kSegIncludesFilehdr) ? eh.e_ehsize : 0) +
          ((bits & kSegIncludesPhdrs) ? static_cast<uint64_t>(eh.e_phnum) * eh.e_phentsize : 0);
      // The headers go directly below the first section, so a base smaller than their size would
      // make the subtraction for p_paddr wrap.
      if (base < hdr_bytes) {
        xol_core::report(
            "%B: program headers do not fit before section `%A'; "
            "the layout of the input is inconsistent",
            ibfd, in[k]);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      elf_segment_map *m = start_record(static_cast<uint32_t>(end - k), bits);
      if (m == nullptr) return false;
      m->p_paddr = base - hdr_bytes;
      m->bits |= kSegPaddrValid;
      for (size_t i = k; i < end; i++) {
        m->sections[i - k] = in[i]->output_section;
        if (p.p_type == ELF_PT_LOAD) in[i]->in_segment = 1;
      }
      // File header and program headers can be mapped by the first run only; later records start
      // at their own sections.
      bits = 0;
      k = end;
    }
  }
  *tail = nullptr;
  return true;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

bool _xol_elf_copy_private_xol_data(xol *ibfd, xol *obfd) {
  if (!both_elf(ibfd, obfd)) return true;
  elf_file_data *it = tdata(ibfd), *ot = tdata(obfd);
  elf_output_data *o = ot->output;
  if (o != nullptr && o->flags_initialized && ot->elf_header.e_flags != it->elf_header.e_flags)
    xol_assert(__FILE__, __LINE__);
  ot->gp = it->gp;
  ot->elf_header.e_flags = it->elf_header.e_flags;
  // Marks e_flags as decided; a later copy into the same output compares its own flags with them.
  if (o != nullptr) o->flags_initialized = true;
  _xol_elf_copy_obj_attributes(ibfd, obfd);
  // An OS/ABI the output already has takes precedence, and the input's value only fills a zero.
  if (it->elf_header.e_ident[ELF_EI_OSABI] != 0 && ot->elf_header.e_ident[ELF_EI_OSABI] == 0)
    ot->elf_header.e_ident[ELF_EI_OSABI] = it->elf_header.e_ident[ELF_EI_OSABI];
  // A back end for any machine writes the machine of what it copies.
  if (backend(obfd)->elf_machine_code == 0) ot->elf_header.e_machine = it->elf_header.e_machine;
  return true;
}

// Serves both the linker and the copier; the copier passes a null INFO, which counts as not being
// a final link.
bool _xol_elf_init_private_section_data(xol *ibfd, xol_section *isec, xol *obfd, xol_section *osec,
                                        xol_link_info *info) {
  if (!both_elf(ibfd, obfd)) return true;
  if (osec->format_data == nullptr || isec->format_data == nullptr) {
    xol_assert(__FILE__, __LINE__);
    return true;
  }
  elf_section_data *id = sdata(isec), *od = sdata(osec);
  bool final_link = info != nullptr && !info->relocatable;
  // A type already chosen is kept. The input's type is taken only if the generic flags agree,
  // since a section that lost its contents, for example, can no longer have the old type. A final
  // link ignores relocation and duplicate-handling flags in this comparison.
  if (od->this_hdr.sh_type == ELF_SHT_NULL) {
    uint32_t ignore = final_link ? (SECF_RELOCS | SECF_LINK_ONCE | SECF_DUPLICATES) : 0;
    if (((isec->flags ^ osec->flags) & ~ignore) == 0) od->this_hdr.sh_type = id->this_hdr.sh_type;
  }
  // The mask covers bits 20 to 31, the ELF ranges for OS-specific (0x0ff00000) and
  // processor-specific (0xf0000000) flags.
  od->this_hdr.sh_flags |= id->this_hdr.sh_flags & 0xfff00000u;
  // Groups survive only in relocatable output or a copy. The links copied here still point at
  // input sections, not output ones.
  if (!final_link && (id->sec_group == nullptr || !(id->sec_group->flags & SECF_LINKER_CREATED))) {
    if (id->this_hdr.sh_flags & ELF_SHF_GROUP) od->this_hdr.sh_flags |= ELF_SHF_GROUP;
    od->next_in_group = id->next_in_group;
    od->group = id->group;
  }
  // As with groups, linked_to still names the input section after this.
  if (id->this_hdr.sh_flags & ELF_SHF_LINK_ORDER) {
    od->this_hdr.sh_flags |= ELF_SHF_LINK_ORDER;
    od->linked_to = id->linked_to;
  }
  osec->use_rela = isec->use_rela;
  return true;
}

bool _xol_elf_copy_private_section_data(xol *ibfd, xol_section *isec, xol *obfd,
                                        xol_section *osec) {
  if (!both_elf(ibfd, obfd)) return true;
  if (osec->format_data == nullptr || isec->format_data == nullptr) return true;
  elf_internal_shdr *ih = &sdata(isec)->this_hdr, *oh = &sdata(osec)->this_hdr;
  oh->sh_entsize = ih->sh_entsize;
  // The bytes of a compressed section are copied as they are, so the
  // flag that says how to read them goes with them.
  if (((isec->flags ^ osec->flags) & ~SECF_RELOCS) == 0)
    oh->sh_flags |= ih->sh_flags & ELF_SHF_COMPRESSED;
  // In these types sh_info is data, not a section index: the first non-local symbol for symbol
  // tables and the entry count for version sections. It stays true for contents copied as they
  // are.
  switch (ih->sh_type) {
    case ELF_SHT_SYMTAB:
    case ELF_SHT_DYNSYM:
    case ELF_SHT_GNU_VERDEF:
    case ELF_SHT_GNU_VERNEED: oh->sh_info = ih->sh_info; break;
    default: break;
  }
  return _xol_elf_init_private_section_data(ibfd, isec, obfd, osec, nullptr);
}

bool _xol_elf_copy_private_symbol_data(xol *ibfd, xol_symbol *isym, xol *obfd, xol_symbol *osym) {
  if (!both_elf(ibfd, obfd)) return true;
  elf_symbol *is = elf_symbol_of(isym), *os = elf_symbol_of(osym);
  // Symbols in ordinary sections follow their section; only an absolute symbol can hold the raw
  // index of a table that has no generic section.
  if (is == nullptr || os == nullptr || !xol_is_abs_section(isym->section)) return true;
  uint32_t shndx = is->internal_elf_sym.st_shndx;
  if (shndx == 0 || shndx >= ELF_SHN_BAD) return true;
  elf_file_data *it = tdata(ibfd);
  // Section numbers may differ in the output, so an index naming a special table is replaced by a
  // mark for its role. Any other index is kept. An absent table has index 0, which cannot match
  // because 0 returned above.
  uint32_t mark = shndx;
  if (shndx == it->symtab_section)
    mark = kMarkSymtab;
  else if (shndx == it->dynsymtab_section)
    mark = kMarkDynsym;
  else if (shndx == it->elf_header.e_shstrndx)
    mark = kMarkShstrtab;
  else if (shndx == it->symtab_shndx_section)
    mark = kMarkShndx;
  else if (it->symtab_section != 0 && it->symtab_section < it->num_sections &&
           shndx == it->section_headers[it->symtab_section]->sh_link)
    mark = kMarkStrtab;
  os->internal_elf_sym.st_shndx = mark;
  return true;
}

// Works in two modes. With DISCARDED, members sent to that section count as removed and the input
// group shrinks; with null, members without an output section count and the output group shrinks.
bool _xol_elf_fixup_group_sections(xol *ibfd, xol_section *discarded) {
  for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
    if (isec->format_data == nullptr || sdata(isec)->this_hdr.sh_type != ELF_SHT_GROUP) continue;
    xol_section *first = sdata(isec)->next_in_group;
    if (first == nullptr) continue;
    uint64_t removed = 0;
    bool group_gone = discarded != nullptr && isec->output_section == discarded;
    xol_section *s = first;
    // Members form a ring that normally ends back at the first one; the guard stops the walk on a
    // ring that never returns there.
    for (uint64_t guard = 0; s != nullptr && guard <= ibfd->section_count; guard++) {
      bool gone =
          discarded != nullptr ? s->output_section == discarded : s->output_section == nullptr;
      // When the group itself is discarded, members that have an output section must stop claiming
      // membership, or their flag would refer to no group.
      if (group_gone) {
        if (s->output_section != nullptr && s->output_section->format_data != nullptr) {
          sdata(s->output_section)->this_hdr.sh_flags &= ~uint64_t{ELF_SHF_GROUP};
          sdata(s->output_section)->group.name = nullptr;
        }
      } else if (gone) {
        // Group contents are one flag word and a 4-byte index per member, so a 16-byte group of
        // three becomes 12 bytes when one member goes.
        removed += 4;
      }
      if (s->format_data == nullptr) break;
      s = sdata(s)->next_in_group;
      if (s == first) break;
    }
    if (removed == 0) continue;
    if (discarded != nullptr) {
      // The original size is saved once, so repeated shrinking does not overwrite it.
      if (isec->raw_size == 0) isec->raw_size = isec->size;
      isec->size = isec->size > removed ? isec->size - removed : 0;
    } else if (isec->output_section != nullptr) {
      xol_section *o = isec->output_section;
      o->size = o->size > removed ? o->size - removed : 0;
    }
  }
  return true;
}

bool _xol_elf_copy_private_header_data(xol *ibfd, xol *obfd) {
  if (!both_elf(ibfd, obfd)) return true;
  elf_output_data *o = odata(obfd);
  if (o == nullptr) return true;
  // A map that is already set is kept, and the groups are not shrunk again in that case.
  if (o->segment_map != nullptr) return true;
  elf_file_data *it = tdata(ibfd);
  // Relocatable objects usually have no program headers, but they are where groups matter, so the
  // fixup still runs.
  if (it->elf_header.e_phnum == 0 || it->program_headers == nullptr)
    return _xol_elf_fixup_group_sections(ibfd, nullptr);
  elf_segment_map *map = nullptr;
  bool ok = can_copy_unchanged(ibfd, obfd) ? copy_program_headers(ibfd, obfd, &map)
                                           : rebuild_program_headers(ibfd, obfd, &map);
  if (!ok) return false;
  o->segment_map = map;
  return _xol_elf_fixup_group_sections(ibfd, nullptr);
}

}  // extern "C"
