// Native Client segment layout.  A Native Client program's first load
// segment is its code, which the sandbox validates instruction by
// instruction: it may hold nothing else, so the file header and the
// program headers cannot sit at its start as they do in an ordinary
// executable.  They go instead at the start of the first read-only data
// segment, whose first section lies far enough into its page to leave them
// room.  Two back-end hooks do this:
//   - after the default segment map is built, the header bits move from
//     the code segment to that data segment, and the code segment's record
//     moves behind the last PT_LOAD record, so that file positions, which
//     follow the map's order, put the headers at file offset 0 inside the
//     data segment and the code after the other segments;
//   - after file positions are assigned, the code segment's program header
//     moves back in front of the headers' segment, since the program
//     header table lists PT_LOAD entries in address order.  The map record
//     moves with it: record i of the map describes program header i.
// A map the client supplied is its own and is left as it is.
#include <cstring>

#include <xol/elf.h>
#include <xol/link.h>
#include <xol/section.h>
#include <xol/target.h>

#include "elf/elf-output.h"

using namespace xol_elf;

namespace {

// Whether the first load segment M holds code: its flags when they were
// given, else its sections.
bool is_code_segment(const elf_segment_map *m) {
  if (m->bits & kSegFlagsValid) return (m->p_flags & ELF_PF_X) != 0;
  for (uint32_t i = 0; i < m->count; i++)
    if (m->sections[i]->flags & SECF_CODE) return true;
  return false;
}

// Whether load segment M can hold HEADER_SIZE bytes of headers in front of
// its first section: read-only data only, something with contents, and
// room before the first section in its page.
bool can_hold_headers(const elf_segment_map *m, uint64_t header_size, uint64_t maxpagesize) {
  if (m->count == 0) return false;
  uint64_t into_page = maxpagesize != 0 ? m->sections[0]->lma % maxpagesize : m->sections[0]->lma;
  if (into_page < header_size) return false;
  bool contents = false;
  for (uint32_t i = 0; i < m->count; i++) {
    uint32_t flags = m->sections[i]->flags;
    if ((flags & SECF_READONLY) == 0 || (flags & SECF_CODE) != 0) return false;
    if (flags & SECF_HAS_CONTENTS) contents = true;
  }
  return contents;
}

}  // namespace

extern "C" {

bool nacl_modify_segment_map(xol *abfd, xol_link_info *info) {
  uint64_t header_size = 0;
  if (info != nullptr) {
    int size = abfd->target->sizeof_headers(abfd, info);
    header_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (info->explicit_segment_map) return true;
  }
  const elf_backend_record *be = backend(abfd);
  elf_output_data *o = odata(abfd);
  if (o == nullptr) return true;

  elf_segment_map **code_link = nullptr;  // the link that points at the code segment
  elf_segment_map **last_load_link = nullptr;
  bool chosen = false;
  for (elf_segment_map **mp = &o->segment_map; *mp != nullptr; mp = &(*mp)->next) {
    elf_segment_map *m = *mp;
    if (m->p_type != ELF_PT_LOAD) continue;
    last_load_link = mp;
    if (code_link == nullptr) {
      if (!is_code_segment(m)) return true;
      code_link = mp;
      continue;
    }
    if (chosen || !can_hold_headers(m, header_size, be->maxpagesize)) continue;
    for (elf_segment_map *k = *code_link; k != m; k = k->next)
      if (k->p_type == ELF_PT_LOAD) k->bits &= ~(kSegIncludesFilehdr | kSegIncludesPhdrs);
    m->bits |= kSegIncludesFilehdr | kSegIncludesPhdrs;
    chosen = true;
  }
  if (!chosen) return true;

  // The code segment goes directly behind the last PT_LOAD record.
  elf_segment_map *code = *code_link;
  elf_segment_map *last = *last_load_link;
  *code_link = code->next;
  code->next = last->next;
  last->next = code;
  return true;
}

bool nacl_modify_program_headers(xol *abfd, xol_link_info *info) {
  if (info != nullptr && info->explicit_segment_map) return true;
  elf_file_data *t = tdata(abfd);
  elf_output_data *o = t->output;
  if (o == nullptr || t->program_headers == nullptr) return true;
  elf_internal_phdr *phdrs = t->program_headers;

  // The record that holds the file header, H at slot h.
  elf_segment_map **h_link = &o->segment_map;
  unsigned h = 0;
  while (*h_link != nullptr &&
         !((*h_link)->p_type == ELF_PT_LOAD && ((*h_link)->bits & kSegIncludesFilehdr))) {
    h_link = &(*h_link)->next;
    h++;
  }
  elf_segment_map *hm = *h_link;
  if (hm == nullptr || hm->next == nullptr) return true;

  // The first later load segment placed below it, C at slot c.
  elf_segment_map **c_link = &hm->next;
  unsigned c = h + 1;
  while (*c_link != nullptr &&
         !(phdrs[c].p_type == ELF_PT_LOAD && phdrs[c].p_vaddr < phdrs[h].p_vaddr)) {
    c_link = &(*c_link)->next;
    c++;
  }
  elf_segment_map *cm = *c_link;
  if (cm == nullptr) return true;

  elf_internal_phdr moved = phdrs[c];
  std::memmove(&phdrs[h + 1], &phdrs[h], (c - h) * sizeof *phdrs);
  phdrs[h] = moved;

  *c_link = cm->next;
  cm->next = hm;
  *h_link = cm;
  return true;
}

}  // extern "C"
