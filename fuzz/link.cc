// Fuzz target: the generic linker.  The input is read as an object or an
// archive and linked beside a fixed object (a raw "binary" input) into a
// "binary" output written to /dev/null: symbol resolution, archive
// search, link-once sections, commons, the final link with relocation of
// every placed section; its mergeable sections are merged and every
// offset mapped, and its stabs are merged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xol/merge.h>
#include <xol/xol.h>

#include "fuzz/link_callbacks.h"
#include "fuzz/walk.h"

namespace {

// Runs each input through the generic linker, after trying the section and stabs mergers on it
// when it is a relocatable object. The link lists the fixed object and then the input on
// info.inputs; archive members join that list through yes_element while symbols are added. Commons
// get their place next, lay_out turns the finished list into offsets and link orders, and
// xol_final_link writes the result. One ok flag carries failure forward, so later steps are
// skipped while the cleanup still runs. The 16 MiB limit bounds both the laid-out image and the
// sections given to the mergers.
constexpr uint64_t kMaxImage = 1 << 24;

// Appends the member at the tail, as the entry point does for a plain object, and offers its
// sections to the link-once check, so that lay_out can leave out those with kept_section set.
bool yes_element(xol_link_info *info, xol *member, const char *, xol **) {
  *info->inputs_tail = member;
  info->inputs_tail = &member->next_link_input;
  for (xol_section *s = member->sections; s != nullptr; s = s->next)
    xol_section_already_linked(member, s, info);
  return true;
}

// Every allocated section with contents goes to one output section.
bool lay_out(xol *output, xol_link_info *info) {
  xol_section *o =
      xol_make_section_with_flags(output, ".data", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  if (o == nullptr) return false;
  o->vma = o->lma = 0x10000;
  uint64_t size = 0;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      // Sections without allocated contents, with a kept duplicate, or with an alignment above 4
      // KiB go to the absolute section and get no link order, so they add nothing to the image.
      if ((s->flags & (SECF_ALLOC | SECF_HAS_CONTENTS)) != (SECF_ALLOC | SECF_HAS_CONTENTS) ||
          s->kept_section != nullptr || s->alignment_power > 12) {
        s->output_section = xol_abs_section_ptr;
        continue;
      }
      uint64_t a = uint64_t{1} << s->alignment_power;
      // Rounds up to a multiple of a: with size 5 and alignment_power 3, a is 8 and at becomes (5
      // + 7) & ~7 = 8.
      uint64_t at = (size + a - 1) & ~(a - 1);
      // The section's size is tested alone first, so a huge value is refused before it could wrap
      // the sum.
      if (s->size > kMaxImage || at + s->size > kMaxImage) return false;
      s->output_section = o;
      s->output_offset = at;
      size = at + s->size;
      if (s->size == 0) continue;
      xol_link_order *p = xol_new_link_order(output, o);
      if (p == nullptr) return false;
      p->type = xol_link_order_type_indirect;
      p->offset = at;
      p->size = s->size;
      p->section = s;
    }
  }
  return xol_set_section_size(output, o, size);
}

// infos holds one slot per section, matched by position: both loops must step i even for a section
// they skip, or offsets would be mapped with another section's record. The mapping has to come
// after the merge and before the groups are freed.
void merge_and_stabs(xol *in) {
  merge_info *groups = nullptr;
  std::vector<void *> infos(in->section_count + 1, nullptr);
  std::vector<xol_section *> merged;
  size_t i = 0;
  for (xol_section *s = in->sections; s != nullptr && i < infos.size(); s = s->next, ++i) {
    if ((s->flags & SECF_MERGE) == 0 || s->size > kMaxImage) continue;
    _xol_add_merge_section(in, &groups, s, &infos[i]);
    merged.push_back(s);
  }
  _xol_merge_sections(in, nullptr, groups, nullptr);
  i = 0;
  for (xol_section *s = in->sections; s != nullptr && i < infos.size(); s = s->next, ++i) {
    if (infos[i] == nullptr) continue;
    // The offset just past the end is mapped too: a raw_size of 10 gives 11 lookups.
    for (uint64_t off = 0; off <= s->raw_size && off < 4096; ++off) {
      xol_section *where = s;
      _xol_merged_section_offset(in, &where, infos[i], off);
    }
  }
  _xol_merge_sections_free(groups);

  xol_section *stab = xol_get_section_by_name(in, ".stab");
  xol_section *stabstr = xol_get_section_by_name(in, ".stabstr");
  if (stab != nullptr && stabstr != nullptr && stab->size <= kMaxImage &&
      stabstr->size <= kMaxImage) {
    stab_info sinfo{};
    void *info = nullptr;
    uint64_t base = 0;
    if (_xol_link_section_stabs(in, &sinfo, stab, stabstr, &info, &base) && info != nullptr) {
      // A stab record is 12 bytes long, so the lookups fall on record starts: 0, 12, 24.
      for (uint64_t off = 0; off < stab->raw_size && off < 4096; off += 12)
        _xol_stab_section_offset(stab, info, off);
    }
    if (sinfo.strings != nullptr) _xol_stringtab_free(sinfo.strings);
    if (sinfo.stabstr != nullptr) xol_hash_table_free(&sinfo.includes);
  }
}

const unsigned char kFixed[] = "fixed input of the fuzz link";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  xol_fuzz::Input in{data, size};
  xol *input = xol_fuzz::open(&in, "fuzz.o", nullptr);
  if (input == nullptr) return 0;
  if (!xol_check_format(input, xol_format_object) && !xol_check_format(input, xol_format_archive)) {
    xol_close(input);
    return 0;
  }
  // Merging is for relocatable inputs (a shared object's sections are
  // not the merger's to register).
  if (input->format == xol_format_object && (input->flags & FILEF_DYNAMIC) == 0)
    merge_and_stabs(input);

  xol_fuzz::Input fixed_in{kFixed, sizeof kFixed};
  xol *fixed = xol_fuzz::open(&fixed_in, "fixed.bin", "binary");
  xol *output = xol_openw("/dev/null", "binary");
  xol_link_callbacks cb = xol_fuzz::permissive_callbacks();
  cb.add_archive_element = yes_element;
  xol_link_info info{};
  info.callbacks = &cb;
  info.output = output;
  // The tail starts at the list head, so the first append fills info.inputs and each later one
  // fills the previous file's next_link_input.
  info.inputs_tail = &info.inputs;
  bool ok = fixed != nullptr && output != nullptr && xol_check_format(fixed, xol_format_object) &&
            xol_set_format(output, xol_format_object) && xol_section_already_linked_table_init();
  if (ok) info.hash = xol_link_hash_table_create(output);
  ok = ok && info.hash != nullptr;
  for (xol *f : {fixed, input}) {
    if (!ok) break;
    if (f->format == xol_format_object) {
      *info.inputs_tail = f;
      info.inputs_tail = &f->next_link_input;
      for (xol_section *s = f->sections; s != nullptr; s = s->next)
        xol_section_already_linked(f, s, &info);
    }
    ok = xol_link_add_symbols(f, &info);
  }
  if (ok) {
    // Commons are placed before lay_out runs, because it reads each section's size and flags just
    // once.
    xol_link_hash_traverse(info.hash, xol_fuzz::define_common, &info);
    if (lay_out(output, &info)) xol_final_link(output, &info);
  }
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  xol_section_already_linked_table_free();
  if (output != nullptr) xol_close(output);
  if (fixed != nullptr) xol_close(fixed);
  xol_close(input);
  return 0;
}
