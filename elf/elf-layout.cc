// ELF output: file layout and writing.
//
// Layout runs once, before the first section contents are written (or at
// close): it prepares every header (elf-output-headers.cc), builds the
// symbol table of a file written without a link (elf-output-symbols.cc),
// plans the segments of executables, shared objects and cores
// (elf-segments.cc), gives every section its file position and writes the
// program headers and the string tables.  Writing then puts the
// relocations, the cached section contents, the section headers and the
// file header at their places.  Section contents from the client go straight
// to their positions.
//
// A relocatable object is laid out in section-header order from the end
// of the file header; the tables whose size is known only when writing
// (relocations, symbols, strings) go after the section header table.  In
// a loadable file every PT_LOAD segment's file offset is congruent to its
// address modulo its alignment, so that the loader can map it page by
// page; sections of no segment follow.
#include "core/messages.h"
#include "core/view.h"
#include "elf/elf-output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace xol_elf {
namespace {

// These headers get no offset during layout, because their sizes are still open then. A relocation
// header counts only when no client section stands behind it; one that is itself a section is
// placed in order like the rest. The symbol and string tables are recognised by address, as they
// are members of the file's ELF data.
bool is_later_table(const elf_file_data *t, const elf_internal_shdr *h) {
  return (h->xol_section == nullptr && (h->sh_type == ELF_SHT_REL || h->sh_type == ELF_SHT_RELA)) ||
         h == &t->symtab_hdr || h == &t->symtab_shndx_hdr || h == &t->strtab_hdr;
}

// Walks the headers in index order from 1, since entry 0 is the reserved null header. A later
// table is marked kOffsetLater and does not move OFF, so the sections around it close up as if it
// were absent.
void assign_positions_relocatable(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  uint64_t off = t->elf_header.e_ehsize;
  for (uint32_t i = 1; i < t->num_sections; i++) {
    elf_internal_shdr *h = t->section_headers[i];
    if (is_later_table(t, h))
      h->sh_offset = kOffsetLater;
    else
      off = _xol_elf_assign_file_position_for_section(h, off, true);
  }
  // compute_section_file_positions continues from here with the section header table and then the
  // symbol tables; relocations follow once they are written.
  odata(abfd)->next_file_pos = off;
}

// The distance that moves OFF up to the residue of VMA modulo ALIGN.
uint64_t page_bias(uint64_t vma, uint64_t off, uint64_t align) {
  // The subtraction may wrap when OFF is above VMA, and the remainder is still right for a power
  // of two, which divides 2^64. With vma 0x401234, off 0x1000 and align 0x1000 the result is
  // 0x234, so the offset becomes 0x1234. An ALIGN of 0 or 1 returns early and so never divides by
  // zero.
  return align <= 1 ? 0 : (vma - off) % align;
}

// Zero needs its own test, because 0 & (0 - 1) is 0 as well.
bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool section_has_file_contents(const elf_internal_shdr *h) { return h->sh_type != ELF_SHT_NOBITS; }

elf_internal_shdr *hdr_of(xol_section *s) { return &sdata(s)->this_hdr; }

// Fills COUNT bytes from POS with zeros. place_segment calls it for the gaps between sections, so
// it runs during layout, before the contents themselves are written.
bool write_zeros(xol *abfd, uint64_t pos, uint64_t count) {
  // Large blocks keep the number of writes small for wide gaps.
  static const unsigned char zeros[65536] = {};
  uint64_t end;
  // xol_seek takes a signed offset, so an end that wraps or lies above INT64_MAX could not be
  // reached and is refused before anything is written.
  if (__builtin_add_overflow(pos, count, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
    xol_set_error(xol_error_file_too_big);
    return false;
  }
  // An in-memory output grows zero-filled, in one step, when a seek goes
  // past its end: only what it already holds of the gap is written.
  if ((abfd->flags & FILEF_IN_MEMORY) != 0 && abfd->stream != nullptr) {
    // The size has to be read before the seek, which may enlarge the buffer.
    uint64_t held = static_cast<const xol_in_memory *>(abfd->stream)->size;
    if (end > held) {
      if (xol_seek(abfd, static_cast<int64_t>(end), SEEK_SET) != 0) {
        xol_set_error(xol_error_no_memory);
        return false;
      }
      // Only the overlap with the old contents still needs zeros. With 100 bytes held, pos 80 and
      // count 50, the seek grows the buffer to 130 and 20 bytes are left to write; with pos at or
      // past 100 none are.
      count = held > pos ? held - pos : 0;
    }
  }
  // In the in-memory case this also moves the position back from the end to the start of the gap.
  if (xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  while (count > 0) {
    // A gap of 70000 bytes takes two writes, 65536 and 4464.
    uint64_t n = count < sizeof zeros ? count : sizeof zeros;
    if (xol_bwrite(zeros, n, abfd) != static_cast<int64_t>(n)) return false;
    count -= n;
  }
  return true;
}

// Diagnostic only: it sets no error, and place_segment carries on after calling it. Standard
// output is flushed first so that the section list on standard error comes after what was printed
// before it.
void report_segment_contents(xol *abfd, const elf_segment_map *m, unsigned j, xol_section *s) {
  xol_core::report("%B: section `%A' can't be allocated in segment %d", abfd, s, j);
  std::fflush(stdout);
  char buf[32];
  std::fprintf(stderr, "%s:", segment_type_text(m->p_type, buf, sizeof buf));
  for (uint32_t i = 0; i < m->count; i++) std::fprintf(stderr, " %s", m->sections[i]->name);
  std::fputc('\n', stderr);
}

// Places the sections of one segment record and fills its program header.
bool place_segment(xol *abfd, elf_segment_map *m, elf_internal_phdr *p, unsigned j, uint64_t *offp,
                   uint64_t maxpagesize0, uint64_t header_pad, unsigned alloc) {
  // OFFP is the running file offset shared by successive segments. It is worked on in a local copy
  // and stored back only on success. MAXPAGESIZE0 is the default modulus for offsets, HEADER_PAD
  // the unused room after the program header table, and ALLOC the number of program header slots
  // reserved, which may exceed the number in use.
  elf_file_data *t = tdata(abfd);
  const elf_size_info *si = size_info(abfd);
  bool core = abfd->format == xol_format_core;
  uint64_t off = *offp;
  uint64_t maxpagesize = maxpagesize0;
  bool demand = (abfd->flags & FILEF_DEMAND_PAGED) != 0;

  // The placing loop below takes the array order as the order in memory, so the sections are
  // sorted first; the stable sort keeps the given order of those that compare equal. The notes of
  // a core are left alone because their first section is treated specially.
  if (!(core && m->p_type == ELF_PT_NOTE) && m->count > 1)
    std::stable_sort(m->sections, m->sections + m->count, [](xol_section *a, xol_section *b) {
      return elf_section_lma_order(&a, &b) < 0;
    });
  p->p_type = m->p_type;
  p->p_flags = m->p_flags;

  // An empty segment has no section to take an address from. finish_other_phdrs may later borrow
  // one from the loadable segment that covers the headers.
  if (m->count == 0) {
    p->p_vaddr = 0;
    p->p_paddr = (m->bits & kSegPaddrValid) ? m->p_paddr : 0;
  } else {
    // p_vaddr_offset is the distance from the segment's start to its first section: a section at
    // 0x401010 with an offset of 0x10 starts the segment at 0x401000. A physical address recorded
    // in the map wins over the derived one.
    p->p_vaddr = m->sections[0]->vma - m->p_vaddr_offset;
    p->p_paddr = (m->bits & kSegPaddrValid) ? m->p_paddr : m->sections[0]->lma - m->p_vaddr_offset;
  }

  if (m->bits & kSegAlignValid) {
    // A copied alignment is a modulus: 0 stands for 1.
    uint64_t a = m->p_align == 0 ? 1 : m->p_align;
    // The wrapped subtraction in page_bias gives the right residue only for powers of two, so any
    // other modulus is refused here.
    if (!is_pow2(a)) {
      xol_core::report("%B: segment %d has an alignment of %#lx, not a power of two", abfd, j,
                       static_cast<unsigned long>(m->p_align));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  }
  // This is the modulus used for arithmetic, while p_align below keeps the recorded value, even a
  // 0. It stays 0 here when the map records no alignment.
  uint64_t align_valid = (m->bits & kSegAlignValid) ? (m->p_align == 0 ? 1 : m->p_align) : 0;
  if (p->p_type == ELF_PT_LOAD && demand) {
    if (m->bits & kSegAlignValid) {
      p->p_align = m->p_align;
      maxpagesize = align_valid;
    } else {
      p->p_align = maxpagesize;
    }
  } else if (m->bits & kSegAlignValid) {
    p->p_align = m->p_align;
  } else if (m->count == 0) {
    p->p_align = uint64_t{1} << si->log_file_align;
  } else {
    // A provisional value: once the sections have been walked it is raised to the largest section
    // alignment.
    p->p_align = 0;
  }

  uint64_t nobits_pad = 0;
  bool all_nobits = m->count > 0;
  if (p->p_type == ELF_PT_LOAD && m->count > 0) {
    // The file offset must suit the page size and also the strictest section, so the larger of the
    // two becomes the modulus.
    uint64_t align = maxpagesize;
    for (uint32_t i = 0; i < m->count; i++) {
      xol_section *s = m->sections[i];
      // The type is corrected before it is tested, so that a section with nothing to load does not
      // make the segment look as if it had file bytes.
      if (!(s->flags & (SECF_LOAD | SECF_HAS_CONTENTS))) hdr_of(s)->sh_type = ELF_SHT_NOBITS;
      if (section_has_file_contents(hdr_of(s))) all_nobits = false;
      // Keeps the shift inside the width of the type; a power of 63 or more counts as no
      // alignment.
      uint64_t sa = s->alignment_power < 63 ? uint64_t{1} << s->alignment_power : 0;
      if (sa > align) align = sa;
    }
    // A recorded alignment replaces the computed one even when a section asks for more.
    if (m->bits & kSegAlignValid) align = align_valid;
    // With p_vaddr 0x403e00, off 0x2100 and align 0x1000 the adjustment is 0xd00. The offset
    // becomes 0x2e00, which has the same residue, 0xe00, as the address.
    uint64_t adjust = page_bias(p->p_vaddr, off, align);
    off += adjust;
    // A segment of NOBITS sections alone stores nothing, so this padding is remembered and handed
    // back after the loop instead of leaving a hole in the file.
    if (all_nobits) nobits_pad = adjust;
  }

  // PT_DYNAMIC must point at the dynamic array itself, so after sorting that section has to come
  // first. A segment of one section is not checked by name.
  if (p->p_type == ELF_PT_DYNAMIC && m->count > 1 &&
      std::strcmp(m->sections[0]->name, ".dynamic") != 0) {
    xol_core::report("%B: The first section in the PT_DYNAMIC segment is not the .dynamic section",
                     abfd);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (p->p_type == ELF_PT_NOTE)
    for (uint32_t i = 0; i < m->count; i++) hdr_of(m->sections[i])->sh_type = ELF_SHT_NOTE;

  p->p_offset = 0;
  p->p_filesz = 0;
  p->p_memsz = 0;
  // Counts the reserved slots and not just the used ones, because the whole reserved table is
  // written and lies before the first section.
  uint64_t headers = static_cast<uint64_t>(alloc) * si->sizeof_phdr;
  // A segment that holds the file header begins at file offset 0, so p_offset stays 0 and the
  // sizes start with the header.
  if (m->bits & kSegIncludesFilehdr) {
    if (!(m->bits & kSegFlagsValid)) p->p_flags |= ELF_PF_R;
    p->p_filesz = p->p_memsz = si->sizeof_ehdr;
    if (m->count > 0) {
      // The start address has to move down by the distance from offset 0 to the first section. If
      // the address is smaller than that, the segment would begin below address 0.
      if (p->p_vaddr < off) {
        xol_core::report("%B: Not enough room for program headers, try linking with -N", abfd);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      // With the first section at 0x401000 and file offset 0x1000, the segment now starts at
      // 0x400000. A recorded physical address is not moved.
      p->p_vaddr -= off;
      if (!(m->bits & kSegPaddrValid)) p->p_paddr -= off;
    }
  }
  if (m->bits & kSegIncludesPhdrs) {
    if (!(m->bits & kSegFlagsValid)) p->p_flags |= ELF_PF_R;
    // With the program headers but not the file header, the segment begins right after the file
    // header. For a 64-byte header and a first section at offset 0x1000 and address 0x401000, the
    // address moves down by 0xfc0 to 0x400040.
    if (!(m->bits & kSegIncludesFilehdr)) {
      p->p_offset = si->sizeof_ehdr;
      if (m->count > 0) {
        uint64_t down = off - si->sizeof_ehdr;
        if (p->p_vaddr < down) {
          xol_core::report("%B: Not enough room for program headers, try linking with -N", abfd);
          xol_set_error(xol_error_bad_value);
          return false;
        }
        p->p_vaddr -= down;
        if (!(m->bits & kSegPaddrValid)) p->p_paddr -= down;
      }
    }
    p->p_filesz += headers;
    p->p_memsz += headers;
    // The padding is counted only when sections follow it; without any, the segment ends with the
    // table.
    if (m->count > 0) {
      p->p_filesz += header_pad;
      p->p_memsz += header_pad;
    }
  }

  if (p->p_type == ELF_PT_LOAD || (core && p->p_type == ELF_PT_NOTE)) {
    if (!(m->bits & (kSegIncludesFilehdr | kSegIncludesPhdrs))) {
      p->p_offset = off;
    } else {
      // Stretches the segment from the end of its headers to the first section. Headers of 176
      // bytes with the first section at 0x1000 add 3920, bringing the end to 0x1000. An empty or
      // all-NOBITS segment grows only in memory, as it has no section bytes in the file.
      uint64_t adjust = off - (p->p_offset + p->p_filesz);
      if (m->count > 0 && !all_nobits) p->p_filesz += adjust;
      p->p_memsz += adjust;
    }
  }

  uint64_t max_align = 0;
  for (uint32_t i = 0; i < m->count; i++) {
    xol_section *s = m->sections[i];
    elf_internal_shdr *h = hdr_of(s);
    uint64_t sa = s->alignment_power < 63 ? uint64_t{1} << s->alignment_power : 0;
    if (sa > max_align) max_align = sa;
    bool tls = (s->flags & SECF_THREAD_LOCAL) != 0;

    if (p->p_type == ELF_PT_LOAD || p->p_type == ELF_PT_TLS || p->p_type == 0x6474e554u) {
      if (section_has_file_contents(h) ||
          ((s->flags & SECF_ALLOC) && (!tls || p->p_type == ELF_PT_TLS))) {
        // The load address the segment has reached so far. A section that asks for less would
        // overlap its predecessor, so it is moved up to this point and the change is reported.
        uint64_t point = p->p_paddr + p->p_memsz;
        if (s->lma < point || point < p->p_paddr) {
          xol_core::report("%B: section %A lma %#lx adjusted to %#lx", abfd, s,
                           static_cast<unsigned long>(s->lma), static_cast<unsigned long>(point));
          s->lma = point;
        }
        // For p_paddr 0x1000, p_memsz 0x250 and a section at 0x1300 the gap is 0xb0, which becomes
        // part of the segment's memory.
        uint64_t gap = s->lma - point;
        p->p_memsz += gap;
        if (p->p_type == ELF_PT_LOAD && section_has_file_contents(h) && gap != 0) {
          if (p->p_filesz + gap > p->p_memsz) gap = p->p_memsz - p->p_filesz;
          if (!write_zeros(abfd, off, gap)) return false;
          off += gap;
          p->p_filesz += gap;
        }
      }
    }

    // In a core the first section stands for the whole note segment: it alone supplies the offset
    // and size. The others are emptied and lose their flags, so that they add no bytes of their
    // own. p_memsz is 0 because notes in a core are not mapped.
    if (core && p->p_type == ELF_PT_NOTE) {
      if (i == 0) {
        s->file_offset = static_cast<int64_t>(off);
        h->sh_offset = off;
        p->p_filesz = s->size;
        p->p_memsz = 0;
        p->p_align = 1;
        off += s->size;
      } else {
        s->file_offset = 0;
        h->sh_offset = 0;
        s->size = 0;
        s->flags = 0;
      }
      continue;
    }
    // Only a loadable segment hands out file positions. A NOBITS section is given the current
    // offset too but does not advance it. Contents without SECF_ALLOC take file space but no
    // memory, and .tbss takes neither.
    if (p->p_type == ELF_PT_LOAD) {
      s->file_offset = static_cast<int64_t>(off);
      h->sh_offset = off;
      if (section_has_file_contents(h)) {
        off += h->sh_size;
        p->p_filesz += h->sh_size;
        if (s->flags & SECF_ALLOC) p->p_memsz += h->sh_size;
      } else if ((s->flags & SECF_ALLOC) && !tls) {
        p->p_memsz += h->sh_size;
      }
    } else {
      if (tls && !section_has_file_contents(h) && s->file_offset == 0) {
        // .tbss outside every PT_LOAD: no bytes, but an offset with the
        // residue of its address.
        uint64_t at = off + page_bias(s->vma, off, sa);
        s->file_offset = static_cast<int64_t>(at);
        h->sh_offset = at;
      }
      // For segments that are not loadable these sums matter mainly for p_memsz:
      // finish_other_phdrs sets p_offset and p_filesz anew from the sections' final offsets.
      if (section_has_file_contents(h)) {
        p->p_filesz += h->sh_size;
        if (s->flags & SECF_ALLOC) p->p_memsz += h->sh_size;
      } else if ((s->flags & SECF_ALLOC) && (!tls || p->p_type == ELF_PT_TLS)) {
        p->p_memsz += h->sh_size;
      }
    }
  }
  // Runs after the loop, so the NOBITS sections keep the padded offset while the next segment
  // starts from the unpadded one.
  if (nobits_pad != 0) off -= nobits_pad;

  // A recorded alignment and the page alignment of a demand-paged segment stand as they are; other
  // segments must be at least as aligned as their strictest section.
  if (!(m->bits & kSegAlignValid) && !(p->p_type == ELF_PT_LOAD && demand) &&
      p->p_align < max_align)
    p->p_align = max_align;
  // Without recorded flags the permissions are the union of what the sections need: always
  // readable, executable or writable as soon as one section is.
  if (!(m->bits & kSegFlagsValid)) {
    p->p_flags |= ELF_PF_R;
    for (uint32_t i = 0; i < m->count; i++) {
      elf_internal_shdr *h = hdr_of(m->sections[i]);
      if (h->sh_flags & ELF_SHF_EXECINSTR) p->p_flags |= ELF_PF_X;
      if (h->sh_flags & ELF_SHF_WRITE) p->p_flags |= ELF_PF_W;
    }
  }

  // A last check that each section lies inside the file and memory ranges just computed. A section
  // outside them is reported, but the layout does not fail for it.
  if (p->p_type == ELF_PT_LOAD && !core) {
    for (uint32_t i = 0; i < m->count; i++) {
      xol_section *s = m->sections[i];
      elf_internal_shdr *h = hdr_of(s);
      bool in_file =
          !section_has_file_contents(h) ||
          (h->sh_offset >= p->p_offset && h->sh_offset + h->sh_size <= p->p_offset + p->p_filesz);
      // Neighbours at the same address, both non-empty, are taken as overlapping on purpose, so
      // the later one is not tested against the memory range.
      bool shared = i > 0 && m->sections[i - 1]->vma == s->vma && s->size != 0 &&
                    m->sections[i - 1]->size != 0;
      uint64_t ssize =
          (s->flags & SECF_THREAD_LOCAL) && !section_has_file_contents(h) ? 0 : h->sh_size;
      bool in_mem = shared || !(s->flags & SECF_ALLOC) ||
                    (s->vma >= p->p_vaddr && s->vma + ssize <= p->p_vaddr + p->p_memsz);
      // A .tbss in a loadable segment takes neither file nor memory there
      // (its memory is each thread's block): its alignment may put its
      // address past the segment's end, which is no fault.
      bool tbss = (s->flags & SECF_THREAD_LOCAL) && !section_has_file_contents(h);
      if (!tbss && (!in_file || !in_mem)) report_segment_contents(abfd, m, j, s);
    }
  }
  (void)t;
  *offp = off;
  return true;
}

// Places the headers that no segment placed.
void place_remaining(xol *abfd, uint64_t *offp) {
  // Runs after the segments are placed, so the offsets found here are final for what the segments
  // hold and OFF lies behind them.
  elf_file_data *t = tdata(abfd);
  uint64_t maxpagesize = (abfd->flags & FILEF_DEMAND_PAGED) ? backend(abfd)->maxpagesize : 1;
  uint64_t off = *offp;
  for (uint32_t i = 1; i < t->num_sections; i++) {
    elf_internal_shdr *h = t->section_headers[i];
    xol_section *s = h->xol_section;
    // A nonzero file offset shows that a segment placed the section. A NOBITS section without
    // cached contents is passed over as well, since it has no bytes to place.
    if (s != nullptr &&
        (s->file_offset != 0 || (h->sh_type == ELF_SHT_NOBITS && h->contents == nullptr))) {
      XOL_ASSERT(h->sh_offset == static_cast<uint64_t>(s->file_offset));
      continue;
    }
    if (!(h->sh_flags & ELF_SHF_ALLOC)) {
      if (is_later_table(t, h))
        h->sh_offset = kOffsetLater;
      else
        off = _xol_elf_assign_file_position_for_section(h, off, true);
      continue;
    }
    if (s != nullptr && h->sh_size != 0 && h->sh_type != ELF_SHT_NOBITS)
      xol_core::report("%B: warning: allocated section `%s' not in segment", abfd,
                       s->name != nullptr ? s->name : "*unknown*");
    // The offset of an allocated section gets the residue of its address: sh_addr 0x5010 with off
    // 0x3100 and a page of 0x1000 moves to 0x4010. It is then placed without rounding, because
    // aligning the offset on its own could undo that residue.
    uint64_t align =
        (abfd->flags & FILEF_DEMAND_PAGED) && h->sh_size != 0 ? maxpagesize : h->sh_addralign;
    off += page_bias(h->sh_addr, off, align);
    off = _xol_elf_assign_file_position_for_section(h, off, false);
  }
  *offp = off;
}

// Fills the program headers of records that hold no loadable contents.
void finish_other_phdrs(xol *abfd, xol_link_info *info) {
  // Needs the final section offsets, so it runs after place_remaining. The program headers lie in
  // the order of the segment map, which lets J walk both together.
  elf_file_data *t = tdata(abfd);
  const elf_size_info *si = size_info(abfd);
  uint64_t maxpagesize = (abfd->flags & FILEF_DEMAND_PAGED) ? backend(abfd)->maxpagesize : 1;
  elf_internal_phdr *phdrs = t->program_headers;
  unsigned j = 0;
  for (elf_segment_map *m = odata(abfd)->segment_map; m != nullptr; m = m->next, j++) {
    elf_internal_phdr *p = &phdrs[j];
    if (p->p_type == ELF_PT_GNU_RELRO) {
      elf_internal_phdr *load = nullptr;
      if (info != nullptr) {
        // The loadable segment that starts inside the relro range covers
        // it up to relro_end.
        unsigned k = 0;
        for (elf_segment_map *lm = odata(abfd)->segment_map; lm != nullptr; lm = lm->next, k++)
          if (phdrs[k].p_type == ELF_PT_LOAD && lm->count > 0 &&
              phdrs[k].p_vaddr < info->relro_end && lm->sections[0]->vma >= info->relro_start) {
            // The first match is taken, so the order of the map decides when several segments
            // qualify.
            load = &phdrs[k];
            break;
          }
        if (load != nullptr) {
          p->p_vaddr = load->p_vaddr;
          p->p_paddr = load->p_paddr;
          p->p_offset = load->p_offset;
          // The range ends at relro_end, not at the segment's end: a start of 0x403db0 and an end
          // of 0x404000 give 0x250 bytes.
          p->p_filesz = p->p_memsz = info->relro_end - load->p_vaddr;
          if (!(m->bits & kSegAlignValid)) p->p_align = 1;
          // The range is meant to be read-only once relocation is done, so the write permission of
          // the segment around it is dropped.
          if (!(m->bits & kSegFlagsValid)) p->p_flags = load->p_flags & ~uint64_t{ELF_PF_W};
          continue;
        }
      } else if (m->bits & kSegSizeValid) {
        // Without a link there is no relro range to consult, only the recorded address and size. A
        // segment starting at exactly that physical address is preferred; failing that, one that
        // contains it is looked for.
        for (unsigned k = 0; k < t->elf_header.e_phnum; k++)
          if (phdrs[k].p_type == ELF_PT_LOAD && phdrs[k].p_paddr == p->p_paddr &&
              (m->bits & kSegPaddrValid)) {
            load = &phdrs[k];
            break;
          }
        if (load == nullptr)
          for (unsigned k = 0; k < t->elf_header.e_phnum; k++)
            if (phdrs[k].p_type == ELF_PT_LOAD && m->p_paddr >= phdrs[k].p_paddr &&
                m->p_paddr < phdrs[k].p_paddr + phdrs[k].p_memsz) {
              load = &phdrs[k];
              break;
            }
      }
      // The header is expressed relative to the segment found. A recorded address of 0x403e10 in a
      // segment at 0x403000 with offset 0x2000 gives a delta of 0xe10 and an offset of 0x2e10.
      // With no segment found the header is cleared, which leaves a null entry (type 0) in its
      // slot.
      if (load != nullptr) {
        uint64_t delta = (m->bits & kSegPaddrValid) ? m->p_paddr - load->p_paddr : 0;
        p->p_vaddr = load->p_vaddr + delta;
        p->p_paddr = load->p_paddr + delta;
        p->p_offset = load->p_offset + delta;
        p->p_filesz = p->p_memsz = m->p_size;
        if (!(m->bits & kSegAlignValid)) p->p_align = 1;
        if (!(m->bits & kSegFlagsValid)) p->p_flags = load->p_flags & ~uint64_t{ELF_PF_W};
      } else {
        *p = elf_internal_phdr{};
      }
      continue;
    }
    // This segment normally has no sections to sum up, so a recorded size is carried over
    // directly.
    if (p->p_type == ELF_PT_GNU_STACK && (m->bits & kSegSizeValid)) p->p_memsz = m->p_size;
    if (p->p_type == ELF_PT_LOAD || (abfd->format == xol_format_core && p->p_type == ELF_PT_NOTE))
      continue;
    if (m->count == 0) {
      if (m->bits & kSegIncludesFilehdr) {
        // The file header is at offset 0, so the loadable segment that starts there supplies its
        // address.
        for (unsigned k = 0; k < t->elf_header.e_phnum; k++)
          if (phdrs[k].p_type == ELF_PT_LOAD && phdrs[k].p_offset == 0) {
            p->p_vaddr = phdrs[k].p_vaddr;
            if (!(m->bits & kSegPaddrValid)) p->p_paddr = phdrs[k].p_paddr;
            break;
          }
      } else if (m->bits & kSegIncludesPhdrs) {
        p->p_offset = si->sizeof_ehdr;
        bool found = false;
        for (unsigned k = 0; k < t->elf_header.e_phnum; k++) {
          const elf_internal_phdr &l = phdrs[k];
          // The segment has to contain the whole table, from the end of the file header to the
          // table's last byte. One that starts at offset 0 and address 0x400000 puts a table after
          // a 64-byte header at 0x400040.
          if (l.p_type == ELF_PT_LOAD && l.p_offset <= si->sizeof_ehdr &&
              l.p_offset + l.p_filesz >= si->sizeof_ehdr + p->p_filesz) {
            uint64_t add = si->sizeof_ehdr - l.p_offset;
            p->p_vaddr = l.p_vaddr + add;
            if (!(m->bits & kSegPaddrValid)) p->p_paddr = l.p_paddr + add;
            found = true;
            break;
          }
        }
        // When no loadable segment maps the table, it gets a nominal address of one page plus the
        // file header: 0x1040 for a page of 0x1000 and a 64-byte header.
        if (!found) {
          p->p_vaddr = maxpagesize + si->sizeof_ehdr;
          if (!(m->bits & kSegPaddrValid)) p->p_paddr = p->p_vaddr;
        }
      }
      continue;
    }
    p->p_offset = hdr_of(m->sections[0])->sh_offset;
    p->p_filesz = 0;
    // Walks back to the last section with file contents and measures to its end, so gaps between
    // sections count and trailing NOBITS sections do not. Sections at 0x2000 (0x10 bytes) and
    // 0x2020 (8 bytes) give 0x28. With NOBITS sections alone the size stays 0.
    for (uint32_t i = m->count; i-- > 0;) {
      elf_internal_shdr *h = hdr_of(m->sections[i]);
      if (section_has_file_contents(h)) {
        p->p_filesz = h->sh_offset + h->sh_size - p->p_offset;
        break;
      }
    }
  }
}

// A program can read its own headers through __ehdr_start.  When a link
// maps the file header in a loadable segment, a reference to that name
// (never defined by an input) is defined at the header's address: in the
// first section of the first segment that has sections, so that the
// symbol moves with it, or as an absolute value in a map without sections.
void define_ehdr_start(xol *abfd, xol_link_info *info) {
  // The entry found below is cast to the ELF entry type, which is valid only for a table of that
  // type.
  if (info == nullptr || info->hash == nullptr || info->hash->type != xol_link_hash_table_type_elf)
    return;
  const elf_internal_phdr *phdrs = tdata(abfd)->program_headers;
  const elf_internal_phdr *header_load = nullptr;
  unsigned j = 0;
  for (elf_segment_map *m = odata(abfd)->segment_map; m != nullptr; m = m->next, j++)
    if (phdrs[j].p_type == ELF_PT_LOAD && (m->bits & kSegIncludesFilehdr)) {
      header_load = &phdrs[j];
      break;
    }
  if (header_load == nullptr) return;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(info->hash, "__ehdr_start", false, false, true));
  if (h == nullptr) return;
  uint8_t type = h->root.type;
  // A symbol that already has a definition is left alone.
  if (type != xol_link_hash_type_new && type != xol_link_hash_type_undefined &&
      type != xol_link_hash_type_undefweak && type != xol_link_hash_type_common)
    return;
  xol_section *first = nullptr;
  for (elf_segment_map *m = odata(abfd)->segment_map; m != nullptr && first == nullptr; m = m->next)
    if (m->count > 0) first = m->sections[0];
  h->root.type = xol_link_hash_type_defined;
  if (first != nullptr) {
    h->root.section = first;
    // The value is relative to the section and may wrap. A header at 0x400000 and a first section
    // at 0x401000 give -0x1000 as an unsigned number, and adding the section's address restores
    // 0x400000.
    h->root.value = header_load->p_vaddr - first->vma;
  } else {
    h->root.section = xol_abs_section_ptr;
    h->root.value = header_load->p_vaddr;
  }
  h->def_regular = 1;
  h->non_elf = 0;
}

// Plans the whole loadable file and writes its program headers. Only a file written without a link
// has its segment map built here; a link's map is used as it stands.
bool assign_positions_loadable(xol *abfd, xol_link_info *info) {
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  const elf_size_info *si = size_info(abfd);
  const elf_backend_record *be = backend(abfd);
  if (info == nullptr && !_xol_elf_map_sections_to_segments(abfd, info)) return false;

  unsigned n = 0;
  uint64_t header_size = 0;
  for (elf_segment_map *m = o->segment_map; m != nullptr; m = m->next, n++)
    if (m->header_size != 0) header_size = m->header_size;
  elf_internal_ehdr *eh = &t->elf_header;
  // With no segments there is no program header table: its fields in the file header are zeroed
  // and the sections start right behind that header.
  if (n == 0) {
    eh->e_phoff = 0;
    eh->e_phentsize = 0;
    eh->e_phnum = 0;
    o->next_file_pos = si->sizeof_ehdr;
    place_remaining(abfd, &o->next_file_pos);
    return true;
  }
  eh->e_phoff = si->sizeof_ehdr;
  eh->e_phentsize = si->sizeof_phdr;
  eh->e_phnum = n;
  int64_t need = static_cast<int64_t>(n) * si->sizeof_phdr;
  // A value of -1 means that no room was reserved yet. Otherwise _xol_elf_sizeof_headers has fixed
  // the size, and section addresses may rest on it, so it cannot grow now: it must hold every
  // segment and be a whole number of entries.
  if (o->program_header_size == -1) {
    o->program_header_size = need;
  } else if (o->program_header_size < need || o->program_header_size % si->sizeof_phdr != 0) {
    xol_core::report("%B: Not enough room for program headers, try linking with -N", abfd);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // May be more than the segments need. A reservation of 504 bytes with 56-byte entries gives 9
  // slots, even if 7 are used; the spare ones stay zeroed from the allocation and are written as
  // null entries.
  unsigned alloc = static_cast<unsigned>(o->program_header_size / si->sizeof_phdr);
  auto *phdrs =
      static_cast<elf_internal_phdr *>(xol_zalloc2(abfd, alloc, sizeof(elf_internal_phdr)));
  if (phdrs == nullptr) return false;
  t->program_headers = phdrs;

  uint64_t maxpagesize = (abfd->flags & FILEF_DEMAND_PAGED) ? be->maxpagesize : 1;
  if (maxpagesize == 0) maxpagesize = 1;
  uint64_t off = si->sizeof_ehdr + static_cast<uint64_t>(alloc) * si->sizeof_phdr;
  uint64_t header_pad = 0;
  // The map can ask for a larger header area than the headers fill. With 64 + 9 * 56 = 568 bytes
  // used and 4096 asked for, 3528 bytes are left as padding.
  if (header_size > off) {
    header_pad = header_size - off;
    off += header_pad;
  }
  unsigned j = 0;
  for (elf_segment_map *m = o->segment_map; m != nullptr; m = m->next, j++)
    if (!place_segment(abfd, m, &phdrs[j], j, &off, maxpagesize, header_pad, alloc)) return false;
  // The order matters from here on. The other sections need the offset after the last segment, the
  // remaining program headers need those sections' offsets, and __ehdr_start needs the final
  // address of the header's segment. The back end's hook comes last, so its changes are still in
  // time for the write below.
  o->next_file_pos = off;
  place_remaining(abfd, &o->next_file_pos);
  finish_other_phdrs(abfd, info);
  define_ehdr_start(abfd, info);
  if (be->modify_program_headers != nullptr && !be->modify_program_headers(abfd, info))
    return false;
  if (xol_seek(abfd, si->sizeof_ehdr, SEEK_SET) != 0) return false;
  return si->write_out_phdrs(abfd, phdrs, alloc) == 0;
}

// Writes the file header at offset 0 and the section header table at e_shoff, both from the
// host-form headers. It comes near the end of writing, since relocations and hooks may change
// those headers until then.
template <typename C>
bool write_shdrs_and_ehdr(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  bool big = big_endian(abfd);
  elf_internal_ehdr *eh = &t->elf_header;
  typename C::Ehdr x;
  swap_ehdr_out<C>(big, *eh, &x);
  if (xol_seek(abfd, 0, SEEK_SET) != 0 || xol_bwrite(&x, sizeof x, abfd) != sizeof x) return false;
  elf_internal_shdr **hdrs = t->section_headers;
  // The count and index fields of the file header are 16 bits wide. By the ELF extension for large
  // files, values that do not fit are kept in section header 0, so they must be stored before that
  // header is swapped out below: 0x12000 sections, for example, go into its sh_size.
  if (eh->e_phnum >= 0xffff) hdrs[0]->sh_info = eh->e_phnum;
  if (eh->e_shnum >= 0xff00) hdrs[0]->sh_size = eh->e_shnum;
  if (eh->e_shstrndx >= 0xff00) hdrs[0]->sh_link = eh->e_shstrndx;
  uint64_t bytes;
  if (mul_overflows(eh->e_shnum, sizeof(typename C::Shdr), &bytes)) return false;
  // At least one byte is requested, so that a null result can only mean failure.
  auto *block = static_cast<typename C::Shdr *>(xol_alloc(abfd, bytes ? bytes : 1));
  if (block == nullptr) return false;
  // The table is built in one block and written at once, which takes a single seek and write
  // however many sections there are.
  for (uint32_t i = 0; i < eh->e_shnum; i++) swap_shdr_out<C>(big, *hdrs[i], &block[i]);
  if (xol_seek(abfd, static_cast<int64_t>(eh->e_shoff), SEEK_SET) != 0) return false;
  return xol_bwrite(block, bytes, abfd) == static_cast<int64_t>(bytes);
}

// Writes COUNT headers at the current position, so the caller seeks first. The back end's
// arch_size selects the swap and C the record's size, and the two must agree. Returns 0 on success
// and -1 on a short write, unlike the bool functions around it.
template <typename C>
int write_out_phdrs(xol *abfd, const elf_internal_phdr *phdr, unsigned count) {
  const elf_size_info *si = size_info(abfd);
  for (unsigned i = 0; i < count; i++) {
    typename C::Phdr x;
    si->arch_size == 64 ? xol_elf64_swap_phdr_out(abfd, &phdr[i], &x)
                        : xol_elf32_swap_phdr_out(abfd, &phdr[i], &x);
    if (xol_bwrite(&x, sizeof x, abfd) != sizeof x) return -1;
  }
  return 0;
}

// Passes the file header, program headers, section headers and section contents to PROCESS, in
// file form and in a fixed order. The offsets of the two header tables and of the sections are
// passed as 0, while program headers go in unchanged.
template <typename C>
bool checksum_contents(xol *abfd, void (*process)(const void *, size_t, void *), void *arg) {
  elf_file_data *t = tdata(abfd);
  bool big = big_endian(abfd);
  elf_internal_ehdr eh = t->elf_header;
  eh.e_phoff = 0;
  eh.e_shoff = 0;
  typename C::Ehdr x;
  swap_ehdr_out<C>(big, eh, &x);
  process(&x, sizeof x, arg);
  for (uint32_t i = 0; t->program_headers != nullptr && i < t->elf_header.e_phnum; i++) {
    typename C::Phdr px;
    C::arch_size == 64 ? xol_elf64_swap_phdr_out(abfd, &t->program_headers[i], &px)
                       : xol_elf32_swap_phdr_out(abfd, &t->program_headers[i], &px);
    process(&px, sizeof px, arg);
  }
  for (uint32_t i = 0; t->section_headers != nullptr && i < t->num_sections; i++) {
    // A copy is altered, so the real offset stays in the original header, where the read from the
    // file below needs it.
    elf_internal_shdr h = *t->section_headers[i];
    h.sh_offset = 0;
    typename C::Shdr sx;
    swap_shdr_out<C>(big, h, &sx);
    process(&sx, sizeof sx, arg);
    if (h.sh_type == ELF_SHT_NOBITS || h.sh_size == 0) continue;
    elf_internal_shdr *orig = t->section_headers[i];
    // Contents still in memory are preferred, first those cached in the header and then the
    // section's own if they are long enough; the file is read only when neither exists.
    if (orig->contents != nullptr) {
      process(orig->contents, h.sh_size, arg);
      continue;
    }
    xol_section *s = orig->xol_section;
    if (s != nullptr && s->contents != nullptr && s->size >= h.sh_size) {
      process(s->contents, h.sh_size, arg);
      continue;
    }
    if (s != nullptr) s->flags &= ~SECF_IN_MEMORY;
    xol_core::View bytes = xol_core::View::read(abfd, orig->sh_offset, h.sh_size);
    if (!bytes) continue;
    process(bytes.data(), h.sh_size, arg);
  }
  return true;
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

// Gives H its offset and returns the first offset after it. The client section's file_offset is
// set together with sh_offset, an agreement that place_remaining asserts.
uint64_t _xol_elf_assign_file_position_for_section(elf_internal_shdr *h, uint64_t off, bool align) {
  if (align && h->sh_addralign > 1) {
    uint64_t a = h->sh_addralign;
    // R / A * A rounds up to a multiple: 0x1235 with alignment 16 gives 0x1240, and 100 with
    // alignment 12 gives 108. If the addition overflows, the offset becomes kOffsetLater.
    uint64_t r;
    if (add_overflows(off, a - 1, &r))
      off = kOffsetLater;
    else
      off = r / a * a;  // sh_addralign need not be a power of two in a copied header
  }
  h->sh_offset = off;
  if (h->xol_section != nullptr) h->xol_section->file_offset = static_cast<int64_t>(off);
  // NOBITS sections take no room in the file, and kOffsetLater is a marker to which no size may be
  // added.
  if (h->sh_type != ELF_SHT_NOBITS && off != kOffsetLater) off += h->sh_size;
  return off;
}

// Called once the relocations have been written into their headers' contents and their sizes are
// known. It picks up only relocation headers still marked kOffsetLater; the other marked tables
// are left alone.
void _xol_elf_assign_file_positions_for_relocs(xol *abfd) {
  elf_file_data *t = tdata(abfd);
  uint64_t off = odata(abfd)->next_file_pos;
  for (uint32_t i = 1; i < t->num_sections; i++) {
    elf_internal_shdr *h = t->section_headers[i];
    if (h->sh_offset == kOffsetLater && (h->sh_type == ELF_SHT_REL || h->sh_type == ELF_SHT_RELA))
      off = _xol_elf_assign_file_position_for_section(h, off, true);
  }
  odata(abfd)->next_file_pos = off;
}

}  // extern "C"

namespace xol_elf {
namespace {

// A failed layout or write leaves an output that is only discarded; the
// section-name builder is freed at once, as a discarding close does not
// reach the target's clean-up.
void drop_builder(xol *abfd) {
  // Clearing the pointer after the free makes a second call harmless, and the tests let it run on
  // an output whose layout stopped before the builder existed.
  if (!is_elf(abfd) || odata(abfd) == nullptr || odata(abfd)->shstrtab == nullptr) return;
  _xol_elf_strtab_free(odata(abfd)->shstrtab);
  odata(abfd)->shstrtab = nullptr;
}

// Lays out the file once. Headers are prepared first, then sections get their headers and numbers,
// and only then can positions be given out by index. A nonnull INFO means a link, for which no
// symbol table is built here.
bool compute_section_file_positions(xol *abfd, xol_link_info *info) {
  if (!is_elf(abfd) || odata(abfd) == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  if (be->begin_write_processing != nullptr) be->begin_write_processing(abfd, info);
  if (!prep_headers(abfd, info)) return false;
  FakeState st{info, false};
  xol_map_over_sections(abfd, elf_fake_sections, &st);
  if (st.failed) return false;
  if (!assign_section_numbers(abfd, info)) return false;

  // This function owns the string table until it is written, so each failure path after it is
  // built has to free it.
  xol_strtab *strtab = nullptr;
  bool symtab = info == nullptr && wants_symtab(abfd, info);
  if (symtab) {
    if (!build_symbol_table(abfd, &strtab)) return false;
    // The callback returns nothing to the section walk, so failure comes back through the flag.
    bool failed = false;
    xol_map_over_sections(abfd, xol_elf_set_group_contents, &failed);
    if (failed) {
      _xol_stringtab_free(strtab);
      return false;
    }
  }

  elf_internal_shdr *sh = &t->shstrtab_hdr;
  sh->sh_type = ELF_SHT_STRTAB;
  sh->sh_flags = 0;
  sh->sh_addr = 0;
  sh->sh_entsize = 0;
  sh->sh_link = 0;
  sh->sh_info = 0;
  sh->sh_addralign = 1;

  // Executables, shared objects and cores need segments; anything else is laid out as a
  // relocatable object.
  bool loadable =
      (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) || abfd->format == xol_format_core;
  if (!loadable)
    assign_positions_relocatable(abfd);
  else if (!assign_positions_loadable(abfd, info)) {
    if (strtab != nullptr) _xol_stringtab_free(strtab);
    return false;
  }

  // The section names are final once the headers are numbered: the table
  // is written now and its builder freed, so that an output discarded
  // before it is written leaves nothing behind.
  if (xol_seek(abfd, static_cast<int64_t>(t->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
      !_xol_elf_strtab_emit(abfd, o->shstrtab)) {
    if (strtab != nullptr) _xol_stringtab_free(strtab);
    return false;
  }
  _xol_elf_strtab_free(o->shstrtab);
  o->shstrtab = nullptr;

  uint64_t a = uint64_t{1} << si->log_file_align;
  // Rounds up to the class's file alignment: with an alignment of 8, 0x2345 becomes 0x2348.
  uint64_t shoff = (o->next_file_pos + a - 1) / a * a;
  t->elf_header.e_shoff = shoff;
  o->next_file_pos = shoff + static_cast<uint64_t>(t->elf_header.e_shnum) * si->sizeof_shdr;

  if (symtab) {
    // The symbol tables follow the section header table. The extended index table is placed only
    // when it has entries, and the strings come last.
    uint64_t off = o->next_file_pos;
    off = _xol_elf_assign_file_position_for_section(&t->symtab_hdr, off, true);
    if (t->symtab_shndx_hdr.sh_size != 0)
      off = _xol_elf_assign_file_position_for_section(&t->symtab_shndx_hdr, off, true);
    off = _xol_elf_assign_file_position_for_section(&t->strtab_hdr, off, true);
    o->next_file_pos = off;
    bool ok = xol_seek(abfd, static_cast<int64_t>(t->strtab_hdr.sh_offset), SEEK_SET) == 0 &&
              _xol_stringtab_emit(abfd, strtab);
    // Freed before the result is tested, so that a failed write does not leak it.
    _xol_stringtab_free(strtab);
    if (!ok) return false;
  }
  // Set only after the whole layout succeeded. Later callers test it to avoid laying the file out
  // again.
  abfd->output_started = 1;
  return true;
}

// Writes what is still held in memory. A file to which no contents were ever written has its
// layout done here first.
bool write_object_contents(xol *abfd) {
  if (!abfd->output_started && !_xol_elf_compute_section_file_positions(abfd, nullptr))
    return false;
  elf_file_data *t = tdata(abfd);
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  bool failed = false;
  // Relocations are converted before their positions are assigned, because a table can be placed
  // only when its size is known.
  xol_map_over_sections(abfd, si->write_relocs, &failed);
  if (failed) return false;
  _xol_elf_assign_file_positions_for_relocs(abfd);
  for (uint32_t i = 1; i < t->num_sections; i++) {
    elf_internal_shdr *h = t->section_headers[i];
    // The hook runs before the contents are written, so it can still change the header or its
    // cached bytes.
    if (be->section_processing != nullptr) be->section_processing(abfd, h);
    if (h->contents != nullptr && h->sh_size != 0) {
      if (xol_seek(abfd, static_cast<int64_t>(h->sh_offset), SEEK_SET) != 0 ||
          xol_bwrite(h->contents, h->sh_size, abfd) != static_cast<int64_t>(h->sh_size))
        return false;
    }
  }
  elf_output_data *o = odata(abfd);
  // A normal layout has already written and cleared the builder, so this step applies only if one
  // is present again.
  if (o->shstrtab != nullptr) {
    if (xol_seek(abfd, static_cast<int64_t>(t->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !_xol_elf_strtab_emit(abfd, o->shstrtab))
      return false;
  }
  // Runs before the file header and section headers are written, so that changes the back end
  // makes to them reach the file.
  if (be->final_write_processing != nullptr) be->final_write_processing(abfd, o->made_by_linker);
  if (!si->write_shdrs_and_ehdr(abfd)) return false;
  return o->after_write_hook != nullptr ? o->after_write_hook(abfd) : true;
}

}  // namespace
}  // namespace xol_elf

extern "C" {

// Layout happens at most once: when output has started, the existing positions stand and this
// succeeds without doing anything.
bool _xol_elf_compute_section_file_positions(xol *abfd, xol_link_info *info) {
  if (abfd->output_started) return true;
  if (compute_section_file_positions(abfd, info)) return true;
  drop_builder(abfd);
  return false;
}

bool _xol_elf_write_object_contents(xol *abfd) {
  if (write_object_contents(abfd)) return true;
  drop_builder(abfd);
  return false;
}

bool _xol_elf_write_corefile_contents(xol *abfd) { return _xol_elf_write_object_contents(abfd); }

bool _xol_elf_set_section_contents(xol *abfd, xol_section *sec, const void *data, int64_t offset,
                                   uint64_t count) {
  // The first call fixes the layout of the whole file, even when COUNT is 0, so section sizes and
  // flags must be settled before any contents are set.
  if (!abfd->output_started && !_xol_elf_compute_section_file_positions(abfd, nullptr))
    return false;
  if (count == 0) return true;
  elf_internal_shdr *h = &sdata(sec)->this_hdr;
  uint64_t pos;
  // Refuses a negative offset, a sum that wraps and a position that does not fit the signed
  // argument of xol_seek.
  if (offset < 0 || add_overflows(h->sh_offset, static_cast<uint64_t>(offset), &pos) ||
      pos > static_cast<uint64_t>(INT64_MAX)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  return xol_bwrite(data, count, abfd) == static_cast<int64_t>(count);
}

// Besides answering, this reserves: the program header size found is stored, and
// assign_positions_loadable later fails if the segments need more. A relocatable link has no
// program headers and returns the file header's size without storing anything.
int _xol_elf_sizeof_headers(xol *abfd, xol_link_info *info) {
  const elf_size_info *si = size_info(abfd);
  int64_t ret = si->sizeof_ehdr;
  if (info != nullptr && info->relocatable) return static_cast<int>(ret);
  elf_output_data *o = odata(abfd);
  if (o == nullptr) return static_cast<int>(ret);
  int64_t phsize = o->program_header_size;
  // An existing segment map gives an exact count; before there is one, the size comes from
  // elf_program_header_size. With a 64-byte file header and nine 56-byte entries the result is
  // 568.
  if (phsize == -1) {
    if (o->segment_map != nullptr) {
      phsize = 0;
      for (elf_segment_map *m = o->segment_map; m != nullptr; m = m->next)
        phsize += si->sizeof_phdr;
    } else {
      phsize = static_cast<int64_t>(elf_program_header_size(abfd, info));
    }
    o->program_header_size = phsize;
  }
  return static_cast<int>(ret + phsize);
}

void _xol_elf_set_osabi(xol *abfd, xol_link_info *info) {
  (void)info;
  // Symbols that need the extended OS/ABI are considered only when the back end names none of its
  // own.
  elf_internal_ehdr *eh = &tdata(abfd)->elf_header;
  const elf_backend_record *be = backend(abfd);
  // A back end of one OS/ABI writes it; otherwise a byte a copy gave the
  // header stays.
  if (be->elf_osabi != 0)
    eh->e_ident[ELF_EI_OSABI] = static_cast<unsigned char>(be->elf_osabi);
  else if (tdata(abfd)->has_ifunc_unique_symbols)
    eh->e_ident[ELF_EI_OSABI] = 3;
}

// These exported functions fix the template's class, giving each class plain functions that can be
// called through a pointer, as write_object_contents does with the size record.
bool xol_elf64_write_shdrs_and_ehdr(xol *abfd) { return write_shdrs_and_ehdr<ElfClass64>(abfd); }
bool xol_elf32_write_shdrs_and_ehdr(xol *abfd) { return write_shdrs_and_ehdr<ElfClass32>(abfd); }
int xol_elf64_write_out_phdrs(xol *abfd, const elf_internal_phdr *p, unsigned int n) {
  return write_out_phdrs<ElfClass64>(abfd, p, n);
}
int xol_elf32_write_out_phdrs(xol *abfd, const elf_internal_phdr *p, unsigned int n) {
  return write_out_phdrs<ElfClass32>(abfd, p, n);
}
bool xol_elf64_checksum_contents(xol *abfd, void (*f)(const void *, size_t, void *), void *arg) {
  return checksum_contents<ElfClass64>(abfd, f, arg);
}
bool xol_elf32_checksum_contents(xol *abfd, void (*f)(const void *, size_t, void *), void *arg) {
  return checksum_contents<ElfClass32>(abfd, f, arg);
}

}  // extern "C"
