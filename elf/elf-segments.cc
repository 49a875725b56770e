// ELF output: segment maps.  Before file positions are assigned, the
// program headers of an executable, shared object or core are planned as
// a list of elf_segment_map records: a segment type, its flags and the
// output sections it covers.  The default map puts PT_PHDR and PT_INTERP
// first when there is an ".interp", then one PT_LOAD per run of sections
// that the loader can map together, then PT_DYNAMIC, PT_NOTE, PT_TLS,
// the sharable-data segments, PT_GNU_EH_FRAME, PT_GNU_STACK and
// PT_GNU_RELRO.  A map may also come from the client or from a copy of an
// input's program headers (elf-copy.cc); the layout driver honours the
// valid bits of each record.
#include "core/messages.h"
#include "elf/elf-output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xol_elf {
namespace {

constexpr uint32_t kPT_SHARABLE = 0x6474e554u;

bool loaded(const xol_section *s) { return (s->flags & SECF_LOAD) != 0; }

bool named_note(const xol_section *s) {
  return loaded(s) && std::strncmp(s->name, ".note", 5) == 0;
}

// The struct already holds one section slot, so only count - 1 more are added; counts of 0 and 1
// both take the bare struct. map_of sets just type, count and sections, so flags, bits and the
// next link rely on the zeroed allocation.
elf_segment_map *new_map(xol *abfd, uint32_t count) {
  size_t size = sizeof(elf_segment_map) + (count > 0 ? count - 1 : 0) * sizeof(xol_section *);
  return static_cast<elf_segment_map *>(xol_zalloc(abfd, size));
}

// Copies the section pointers into the record, so callers may pass a local vector or the address
// of a local variable. A null secs is fine when count is 0.
elf_segment_map *map_of(xol *abfd, uint64_t type, xol_section *const *secs, uint32_t count) {
  elf_segment_map *m = new_map(abfd, count);
  if (m == nullptr) return nullptr;
  m->p_type = type;
  m->count = count;
  for (uint32_t i = 0; i < count; i++) m->sections[i] = secs[i];
  return m;
}

// Divides instead of masking, so the alignment need not be a power of two: 0x1234 with 0x1000
// gives 0x2000. Alignments 0 and 1 return v unchanged.
uint64_t round_up(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

// Whether SEC starts a new PT_LOAD after LAST.
bool starts_new_segment(xol *abfd, xol_section *sec, xol_section *last, uint64_t last_size,
                        bool writable, uint64_t maxpagesize, uint64_t addr_mask) {
  bool demand = (abfd->flags & FILEF_DEMAND_PAGED) != 0;
  // Masking to the address width makes a 32-bit section that ends at the 4 GiB mark give last_end
  // 0, which the wrap test below then catches.
  uint64_t last_end = (last->lma + last_size) & addr_mask;
  // A segment has a single virtual and a single physical start address, so all its sections must
  // share one lma - vma offset.
  if (sec->lma - sec->vma != last->lma - last->vma) return true;
  if (sec->lma < last_end || last_end < last->lma) return true;
  // Splits when at least one whole page would lie unused between the two. With 0x1000 pages and
  // last_end 0x1234, a section at 0x3000 starts a new segment and one at 0x2fff does not.
  if (round_up(last_end, maxpagesize) + maxpagesize <= sec->lma) return true;
  auto page = [&](uint64_t v) { return maxpagesize <= 1 ? v : v / maxpagesize; };
  // Loaded data after zero-fill space would force those zero bytes into the file. This is accepted
  // only in demand-paged output when both touch the same page.
  if (!(last->flags & (SECF_LOAD | SECF_THREAD_LOCAL)) &&
      (sec->flags & (SECF_LOAD | SECF_THREAD_LOCAL))) {
    if (!(demand && page(last_end - 1) == page(sec->lma))) return true;
  }
  // The first writable section after a read-only run splits unless it shares a page with the run's
  // last byte. If last_end is 0x2000, that byte is on page 1, so a section at 0x2000 splits; with
  // last_end 0x1f00, one at 0x1f10 stays.
  if (demand && !writable && !(sec->flags & SECF_READONLY) &&
      page(last_end == 0 ? 0 : last_end - 1) != page(sec->lma))
    return true;
  return false;
}

// Collects the records in a vector and links them into o->segment_map only at the end, so a failed
// allocation returns false with the old map pointer untouched.
bool build_default_map(xol *abfd, xol_link_info *info) {
  elf_output_data *o = odata(abfd);
  const elf_backend_record *be = backend(abfd);
  const elf_size_info *si = be->size_info;
  uint64_t addr_mask = si->arch_size == 64 ? ~uint64_t{0} : 0xffffffffu;

  std::vector<xol_section *> secs;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (s->flags & SECF_ALLOC) secs.push_back(s);
  // Sorts a separate vector; the abfd->sections list keeps its own order, which the note, TLS and
  // sharable loops below follow.
  std::stable_sort(secs.begin(), secs.end(), [](xol_section *a, xol_section *b) {
    return elf_section_lma_order(&a, &b) < 0;
  });
  // Highest end address among sections that run past the top of the address space. In 32-bit
  // output, lma 0xfffff000 with size 0x2000 ends at 0x1000. The headers must not be mapped over
  // that range.
  uint64_t wrap_to = 0;
  for (xol_section *s : secs) {
    uint64_t end = (s->lma + s->size) & addr_mask;
    if (end < s->lma && end > wrap_to) wrap_to = end;
  }

  std::vector<elf_segment_map *> maps;
  xol_section *interp = xol_get_section_by_name(abfd, ".interp");
  if (interp != nullptr && loaded(interp)) {
    elf_segment_map *ph = map_of(abfd, ELF_PT_PHDR, nullptr, 0);
    elf_segment_map *in = map_of(abfd, ELF_PT_INTERP, &interp, 1);
    if (ph == nullptr || in == nullptr) return false;
    ph->p_flags = ELF_PF_R | ELF_PF_X;
    ph->bits = kSegFlagsValid | kSegIncludesPhdrs;
    maps.push_back(ph);
    maps.push_back(in);
  }

  if (!secs.empty()) {
    uint64_t maxpagesize = be->maxpagesize ? be->maxpagesize : 1;
    int64_t phsize = o->program_header_size;
    // The map that fixes the real header count does not exist yet, so -1 falls back to an
    // estimate. The size is needed now to decide whether the first PT_LOAD can hold the headers.
    if (phsize == -1) phsize = static_cast<int64_t>(elf_program_header_size(abfd, info));
    uint64_t headers = si->sizeof_ehdr + static_cast<uint64_t>(phsize);
    xol_section *first = secs[0];
    // The headers must fit below the first section and within the part of its page that precedes
    // it. With 64-byte file and 56-byte program headers, nine entries make 0x238 bytes: a first
    // section at 0x400238 passes, one at 0x400100 fails.
    bool phdr_in_segment = (abfd->flags & FILEF_DEMAND_PAGED) && headers <= first->lma &&
                           headers % maxpagesize <= first->lma % maxpagesize &&
                           wrap_to <= first->lma / maxpagesize * maxpagesize;
    size_t start = 0;
    xol_section *last = nullptr;
    uint64_t last_size = 0;
    bool writable = false;
    bool first_load = true;
    // Closes the run [from, to) as one PT_LOAD. Only the first call can carry the file and program
    // headers.
    auto emit = [&](size_t from, size_t to) {
      elf_segment_map *m =
          elf_make_load_mapping(abfd, secs.data(), static_cast<unsigned>(from),
                                static_cast<unsigned>(to), first_load && phdr_in_segment);
      if (m != nullptr && !(first_load && phdr_in_segment))
        m->bits &= ~(kSegIncludesFilehdr | kSegIncludesPhdrs);
      first_load = false;
      if (m != nullptr) maps.push_back(m);
      return m != nullptr;
    };
    for (size_t i = 0; i < secs.size(); i++) {
      xol_section *s = secs[i];
      if (last != nullptr) {
        bool fresh = starts_new_segment(abfd, s, last, last_size, writable, maxpagesize, addr_mask);
        // The linker callback receives the computed answer and has the final say.
        if (info != nullptr && info->callbacks != nullptr &&
            info->callbacks->override_segment_assignment != nullptr)
          fresh = info->callbacks->override_segment_assignment(info, abfd, s, last, fresh);
        if (fresh) {
          // Section i is not part of the emitted run; it opens the next one, so writable is
          // cleared before i's own flags are looked at.
          if (!emit(start, i)) return false;
          start = i;
          writable = false;
        }
      }
      if (!(s->flags & SECF_READONLY)) writable = true;
      last = s;
      // Unloaded TLS data takes no address space in the load image. Counting its size as 0 lets
      // the next section start at the same address without looking like an overlap.
      last_size = (s->flags & SECF_THREAD_LOCAL) && !loaded(s) ? 0 : s->size;
    }
    // A final run of just one unloaded TLS section gets no PT_LOAD; the PT_TLS record below still
    // covers it.
    bool lone_tbss = secs.size() - start == 1 && (secs[start]->flags & SECF_THREAD_LOCAL) &&
                     !loaded(secs[start]);
    if (!lone_tbss && !emit(start, secs.size())) return false;
  }

  xol_section *dyn = xol_get_section_by_name(abfd, ".dynamic");
  if (dyn != nullptr && loaded(dyn)) {
    elf_segment_map *m = _xol_elf_make_dynamic_segment(abfd, dyn);
    if (m == nullptr) return false;
    maps.push_back(m);
  }

  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (!named_note(s)) continue;
    std::vector<xol_section *> run{s};
    XOL_ASSERT(!(s->flags & SECF_THREAD_LOCAL));
    // Only 4-byte-aligned notes are merged, and each must start exactly at the rounded end of the
    // one before: lma 0x200 with size 0x1d needs the next at 0x220. Moving s itself makes the
    // outer loop resume after the run.
    if (s->alignment_power == 2) {
      while (s->next != nullptr && named_note(s->next) && s->next->alignment_power == 2 &&
             s->next->lma == round_up(s->lma + s->size, 4)) {
        s = s->next;
        run.push_back(s);
      }
    }
    elf_segment_map *m = map_of(abfd, ELF_PT_NOTE, run.data(), static_cast<uint32_t>(run.size()));
    if (m == nullptr) return false;
    maps.push_back(m);
  }

  std::vector<xol_section *> tls;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (s->flags & SECF_THREAD_LOCAL) tls.push_back(s);
  if (!tls.empty()) {
    elf_segment_map *m = map_of(abfd, ELF_PT_TLS, tls.data(), static_cast<uint32_t>(tls.size()));
    if (m == nullptr) return false;
    m->p_flags = ELF_PF_R;
    m->bits = kSegFlagsValid;
    maps.push_back(m);
  }

  // At most one segment per section type, file-backed data before zero-fill. The section headers'
  // type and flags must already be filled in here.
  for (uint32_t type : {ELF_SHT_PROGBITS, ELF_SHT_NOBITS}) {
    std::vector<xol_section *> run;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      const elf_internal_shdr &h = sdata(s)->this_hdr;
      if ((h.sh_flags & ELF_SHF_SHARABLE) && h.sh_type == type) run.push_back(s);
    }
    if (run.empty()) continue;
    elf_segment_map *m = map_of(abfd, kPT_SHARABLE, run.data(), static_cast<uint32_t>(run.size()));
    if (m == nullptr) return false;
    m->p_flags = ELF_PF_R;
    m->bits = kSegFlagsValid;
    maps.push_back(m);
  }

  xol_section *eh = o->eh_frame_hdr;
  if (eh != nullptr && eh->output_section != nullptr && loaded(eh->output_section)) {
    xol_section *os = eh->output_section;
    elf_segment_map *m = map_of(abfd, ELF_PT_GNU_EH_FRAME, &os, 1);
    if (m == nullptr) return false;
    maps.push_back(m);
  }

  if (o->stack_flags != 0) {
    elf_segment_map *m = map_of(abfd, ELF_PT_GNU_STACK, nullptr, 0);
    if (m == nullptr) return false;
    m->p_flags = o->stack_flags;
    m->bits = kSegFlagsValid;
    // Alignment and size are marked valid only when a value is known; a zero or negative
    // stack_size records none.
    if (be->stack_align != 0) {
      m->p_align = be->stack_align;
      m->bits |= kSegAlignValid;
    }
    if (info != nullptr && info->stack_size > 0) {
      m->p_size = static_cast<uint64_t>(info->stack_size);
      m->bits |= kSegSizeValid;
    }
    maps.push_back(m);
  }

  // Makes at most one PT_GNU_RELRO, for the first PT_LOAD whose first section starts inside
  // [relro_start, relro_end) and which holds some loaded contents.
  if (info != nullptr && info->relro) {
    for (elf_segment_map *m : maps) {
      if (m->p_type != ELF_PT_LOAD || m->count == 0) continue;
      uint64_t a = m->sections[0]->vma;
      if (a < info->relro_start || a >= info->relro_end) continue;
      bool has = false;
      for (uint32_t i = 0; i < m->count; i++)
        if ((m->sections[i]->flags & (SECF_LOAD | SECF_HAS_CONTENTS)) ==
            (SECF_LOAD | SECF_HAS_CONTENTS))
          has = true;
      if (!has) continue;
      elf_segment_map *r = map_of(abfd, ELF_PT_GNU_RELRO, nullptr, 0);
      if (r == nullptr) return false;
      r->p_flags = ELF_PF_R;
      r->bits = kSegFlagsValid;
      maps.push_back(r);
      // The push_back may reallocate the vector being iterated, so the loop has to end right here.
      break;
    }
  }

  // Vector order becomes program header order.
  elf_segment_map **tail = &o->segment_map;
  for (elf_segment_map *m : maps) {
    *tail = m;
    tail = &m->next;
  }
  *tail = nullptr;
  return true;
}

}  // namespace

// Returns either a static name or buf, so the result must not be freed and may live only as long
// as buf. Known GNU types are matched before the range tests; 0x70000001 gives "LOPROC+0000001".
const char *segment_type_text(uint64_t type, char *buf, size_t len) {
  const char *name = elf_segment_type_name(type);
  if (name != nullptr) return name;
  if (type >= 0x70000000u && type <= 0x7fffffffu)
    std::snprintf(buf, len, "LOPROC+%7.7lx", static_cast<unsigned long>(type - 0x70000000u));
  else if (type >= 0x60000000u && type <= 0x6fffffffu)
    std::snprintf(buf, len, "LOOS+%7.7lx", static_cast<unsigned long>(type - 0x60000000u));
  else
    std::snprintf(buf, len, "%8.8lx", static_cast<unsigned long>(type));
  return buf;
}

}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

const char *elf_segment_type_name(uint64_t type) {
  static const char *const low[] = {"NULL", "LOAD",  "DYNAMIC", "INTERP",
                                    "NOTE", "SHLIB", "PHDR",    "TLS"};
  if (type < 8) return low[type];
  if (type == ELF_PT_GNU_EH_FRAME) return "EH_FRAME";
  if (type == ELF_PT_GNU_STACK) return "STACK";
  if (type == ELF_PT_GNU_RELRO) return "RELRO";
  return nullptr;
}

// Orders by load address, then virtual address. Values are compared, not subtracted, because a
// 64-bit difference need not fit the int result.
int elf_section_lma_order(const void *pa, const void *pb) {
  const xol_section *a = *static_cast<xol_section *const *>(pa);
  const xol_section *b = *static_cast<xol_section *const *>(pb);
  if (a->lma != b->lma) return a->lma < b->lma ? -1 : 1;
  if (a->vma != b->vma) return a->vma < b->vma ? -1 : 1;
  // At equal addresses, sections with neither load nor TLS flag go last, so zero-fill space
  // follows file contents.
  bool la = (a->flags & (SECF_LOAD | SECF_THREAD_LOCAL)) != 0;
  bool lb = (b->flags & (SECF_LOAD | SECF_THREAD_LOCAL)) != 0;
  if (la != lb) return la ? -1 : 1;
  if (!la && a->target_index != b->target_index) return a->target_index < b->target_index ? -1 : 1;
  // Smaller sizes go first: an empty section placed after a 0x200-byte one at the same address
  // would count as overlapping and split the segment. Unloaded TLS counts as 0 here too.
  uint64_t sa = loaded(a) ? a->size : 0, sb = loaded(b) ? b->size : 0;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (a->target_index != b->target_index) return a->target_index < b->target_index ? -1 : 1;
  return 0;
}

// Estimates the header size from the sections alone, starting with two PT_LOADs. For 56-byte
// entries, .interp, .dynamic and a stack segment give 2 + 2 + 1 + 1 = 6 headers, 336 bytes.
uint64_t elf_program_header_size(xol *abfd, xol_link_info *info) {
  const elf_backend_record *be = backend(abfd);
  uint64_t n = 2;
  xol_section *interp = xol_get_section_by_name(abfd, ".interp");
  if (interp != nullptr && loaded(interp)) n += 2;
  if (xol_get_section_by_name(abfd, ".dynamic") != nullptr) n++;
  if (info != nullptr && info->relro) n++;
  if (odata(abfd)->eh_frame_hdr != nullptr) n++;
  if (odata(abfd)->stack_flags != 0) n++;
  bool tls = false, share_bits = false, share_nobits = false;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (named_note(s)) {
      n++;
      if (s->alignment_power == 2)
        while (s->next != nullptr && named_note(s->next) && s->next->alignment_power == 2)
          s = s->next;
    }
  }
  // Needs its own pass, since the note loop above jumps over merged sections.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (s->flags & SECF_THREAD_LOCAL) tls = true;
    const elf_internal_shdr &h = sdata(s)->this_hdr;
    if (h.sh_flags & ELF_SHF_SHARABLE) {
      if (h.sh_type == ELF_SHT_PROGBITS) share_bits = true;
      if (h.sh_type == ELF_SHT_NOBITS) share_nobits = true;
    }
  }
  n += tls + share_bits + share_nobits;
  if (be->additional_program_headers != nullptr) {
    // A negative answer from the backend adds nothing.
    int extra = be->additional_program_headers(abfd, info);
    if (extra > 0) n += static_cast<uint64_t>(extra);
  }
  return n * be->size_info->sizeof_phdr;
}

elf_segment_map *elf_make_load_mapping(xol *abfd, xol_section **sections, unsigned from,
                                       unsigned to, bool phdr) {
  elf_segment_map *m = map_of(abfd, ELF_PT_LOAD, sections + from, to - from);
  if (m == nullptr) return nullptr;
  // Headers precede all sections, so only a mapping that starts at index 0 can include them.
  if (from == 0 && phdr) m->bits |= kSegIncludesFilehdr | kSegIncludesPhdrs;
  return m;
}

elf_segment_map *_xol_elf_make_dynamic_segment(xol *abfd, xol_section *dynsec) {
  return map_of(abfd, ELF_PT_DYNAMIC, &dynsec, 1);
}

// Relies on program_headers being parallel to the segment map. The first match wins: in a default
// map, .interp yields its PT_INTERP entry, not the PT_LOAD. Returns null before headers exist or
// when no segment lists the section.
elf_internal_phdr *_xol_elf_find_segment_containing_section(xol *abfd, xol_section *sec) {
  elf_file_data *t = tdata(abfd);
  if (t->output == nullptr || t->program_headers == nullptr) return nullptr;
  unsigned j = 0;
  for (elf_segment_map *m = t->output->segment_map; m != nullptr; m = m->next, j++)
    for (uint32_t i = 0; i < m->count; i++)
      if (m->sections[i] == sec) return &t->program_headers[j];
  return nullptr;
}

bool _xol_elf_map_sections_to_segments(xol *abfd, xol_link_info *info) {
  elf_output_data *o = odata(abfd);
  const elf_backend_record *be = backend(abfd);
  // Must be recorded before the default map is built, or every map would look explicit.
  if (info != nullptr) info->explicit_segment_map = o->segment_map != nullptr;
  bool made = false;
  if (o->segment_map == nullptr && abfd->sections != nullptr) {
    if (!build_default_map(abfd, info)) return false;
    made = true;
  }
  // Walks by link pointer so a record can be unlinked in place.
  for (elf_segment_map **mp = &o->segment_map; *mp != nullptr;) {
    elf_segment_map *m = *mp;
    uint32_t k = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      xol_section *s = m->sections[i];
      if ((s->flags & SECF_EXCLUDE) || (m->p_type == ELF_PT_LOAD && !(s->flags & SECF_ALLOC)))
        continue;
      // Compacts the array in place; k never passes i, so no unread entry is overwritten.
      m->sections[k++] = s;
    }
    m->count = k;
    // Only PT_LOADs of a map built here are dropped when empty; a supplied map keeps its own.
    // After unlinking, *mp is already the next record, so mp stays put.
    if (made && m->p_type == ELF_PT_LOAD && m->count == 0) {
      *mp = m->next;
      continue;
    }
    mp = &m->next;
  }
  // Runs after pruning and before counting, so segments the backend adds or removes are reflected
  // in program_header_size.
  if (be->modify_segment_map != nullptr && !be->modify_segment_map(abfd, info)) return false;
  uint32_t n = 0;
  for (elf_segment_map *m = o->segment_map; m != nullptr; m = m->next) n++;
  o->program_header_size = static_cast<int64_t>(n) * be->size_info->sizeof_phdr;
  return true;
}

}  // extern "C"
