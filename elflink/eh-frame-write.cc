// Writing the edited ".eh_frame" input sections and the ".eh_frame_hdr"
// search table.  eh-frame-parse.cc decided which entries stay, where
// they go (new_offset) and which pointers become pc-relative; here the
// relocated bytes of one input section are rearranged in place and
// stored at the section's place in the output, and one search-table pair
// is collected per kept FDE.
//
// ".eh_frame_hdr" (all fields in the target's byte order):
//   0  version 1
//   1  eh_frame_ptr_enc (0x1b: pc-relative signed 4-byte)
//   2  fde_count_enc    (0x03: unsigned 4-byte; 0xff: no table)
//   3  table_enc        (0x3b: data-relative signed 4-byte; 0xff: no table)
//   4  eh_frame_ptr     the address of ".eh_frame", encoded
//   8  fde_count
//  12  fde_count pairs (function start, FDE address), each relative to
//      the start of ".eh_frame_hdr" and sorted by function start.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/htab.h>
#include <xol/section.h>

#include "elflink/eh-frame.h"
#include "elflink/elflink.h"

namespace xol_elflink {
namespace {

using xol_elf::sdata;

constexpr int kArchUsingGp = 59;
constexpr int kArchGotBased = 54;

xol_vma address_of(const xol_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) + sec->output_offset;
}

// ENC turned into its pc-relative form.  An absolute pointer takes the
// signed format of the address size; an unsigned format becomes the
// signed one of its width, so that a target below the field can be
// reached (readers of a 64-bit image do not wrap an unsigned offset).
uint8_t make_pc_relative(uint8_t enc, unsigned ptr_size) {
  if ((enc & 0x7f) == kPeAbsptr) enc |= sdata_format(ptr_size);
  unsigned format = enc & 0x0f;
  if (format == 2 || format == 3 || format == 4) enc |= 0x08;
  return enc | kPePcrel;
}

unsigned skip_leb(const unsigned char *p, const unsigned char *end) {
  unsigned n = 0;
  while (p + n < end && (p[n] & 0x80) != 0) ++n;
  return p + n < end ? n + 1 : n;
}

// Rewrites the augmentation of the kept CIE E, now at BUF with NEW_SIZE
// bytes (its first E->size bytes the input's): 'z' and 'R' inserted with
// their data, encodings made pc-relative, the personality pointer moved
// or made relative.  Every step stays inside the entry.
void rewrite_cie(xol *abfd, xol_section *sec, unsigned char *contents, const eh_cie_fde *e,
                 unsigned ptr_size) {
  unsigned char *buf = contents + e->new_offset;
  unsigned char *end = buf + e->size;
  unsigned pad = e->add_augmentation_size + e->u.cie.add_fde_encoding;
  uint8_t version = buf[8];
  unsigned char *aug = buf + 9;
  size_t aug_len = strnlen(reinterpret_cast<char *>(aug), end - aug);
  unsigned char *p = aug + aug_len + 1;
  if (version == 4) p += 2;  // address and segment-selector sizes
  p += skip_leb(p, end);
  p += skip_leb(p, end);
  p += version == 1 ? 1 : skip_leb(p, end);
  if (p > end) return;
  if (*aug == 'z') {
    *p++ += static_cast<unsigned char>(pad);
    ++aug;
  }
  if (pad != 0) {
    // Room for PAD letters in the string and PAD bytes of data.
    std::memmove(p + 2 * pad, p, end - p);
    std::memmove(aug + pad, aug, p - aug);
    p += pad;
    end += 2 * pad;
  }
  if (e->add_augmentation_size) {
    *aug++ = 'z';
    *p++ = static_cast<unsigned char>(pad - 1);
  }
  unsigned action = (e->make_relative ? 1u : 0u) | (e->u.cie.make_lsda_relative ? 2u : 0u) |
                    (e->u.cie.per_encoding_relative ? 4u : 0u);
  if (e->u.cie.add_fde_encoding) {
    XOL_ASSERT(e->make_relative);
    *aug++ = 'R';
    *p++ = ptr_size == 2 || ptr_size == 4 || ptr_size == 8 ? make_pc_relative(kPeAbsptr, ptr_size)
                                                            : kPePcrel;
    action &= ~1u;
  }
  while (action != 0 && *aug != 0 && p < end) {
    switch (*aug++) {
      case 'L':
        if (action & 2) {
          XOL_ASSERT(*p == e->lsda_encoding);
          *p = make_pc_relative(*p, ptr_size);
          action &= ~2u;
        }
        ++p;
        break;
      case 'R':
        if (action & 1) {
          XOL_ASSERT(*p == e->fde_encoding);
          *p = make_pc_relative(*p, ptr_size);
          action &= ~1u;
        }
        ++p;
        break;
      case 'P': {
        if (e->u.cie.make_per_encoding_relative) *p = make_pc_relative(*p, ptr_size);
        uint8_t enc = *p++;
        unsigned w = encoded_width(enc, ptr_size);
        if (w == 0) return;
        if ((enc & kPeApplication) == kPeAligned) {
          uint64_t at = p - contents;
          p = contents + (at + w - 1) / w * w;
        }
        if (p + w > end) return;
        if (action & 4) {
          uint64_t v = read_encoded(abfd, p, w, enc);
          if (e->u.cie.make_per_encoding_relative)
            v -= address_of(sec) + (p - contents);
          else
            v += uint64_t{e->offset} - e->new_offset - 2 * pad;
          put_word(abfd, v, p, w);
          action &= ~4u;
        }
        p += w;
        break;
      }
      case 'S': break;
      default: XOL_ASSERT(false); return;
    }
  }
}

// The start address that the PC-begin VALUE of an FDE stands for, by the
// application bits of ENC.
xol_vma fde_start(xol *output, xol_link_info *info, uint8_t enc, uint64_t value,
                  xol_vma pcrel_base) {
  switch (enc & kPeApplication) {
    case kPeTextrel: return value;
    case kPeDatarel: {
      int arch = output->arch != nullptr ? output->arch->arch : 0;
      if (arch == kArchUsingGp) return value + xol_elf::tdata(output)->gp;
      if (arch != xol_arch_i386 && arch != kArchGotBased)
        einfo(info, "%P: DW_EH_PE_datarel unspecified for this architecture.\n");
      auto *h = elf_entry(
          xol_link_hash_lookup(info->hash, "_GLOBAL_OFFSET_TABLE_", false, false, true));
      // Without the symbol the search table was turned off when the
      // section was edited; the value only fills the pair nobody reads.
      if (h == nullptr || !is_defined(h)) return value;
      return value + h->root.value + address_of(h->root.section);
    }
    case kPePcrel: return pcrel_base + value;
    default: return value;
  }
}

void write_fde(xol *output, xol_link_info *info, xol_section *sec, unsigned char *contents,
               eh_cie_fde *e, unsigned ptr_size) {
  xol *abfd = sec->owner;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  unsigned char *buf = contents + e->new_offset;
  xol_vma here = address_of(sec) + e->new_offset;
  const eh_cie_fde *ce = e->u.fde.cie_inf;
  xol_vma cie_at = address_of(ce->u.cie.u.sec) + ce->new_offset;
  put_word(abfd, here + 4 - cie_at, buf + 4, 4);

  unsigned w = encoded_width(e->fde_encoding, ptr_size);
  unsigned char *pc = buf + 8;
  uint64_t value = read_encoded(abfd, pc, w, e->fde_encoding);
  xol_vma start = 0;
  if (value != 0) {
    start = fde_start(output, info, e->fde_encoding, value, address_of(sec) + e->offset + 8);
    if ((e->fde_encoding & kPeApplication) == kPePcrel) value += uint64_t{e->offset} - e->new_offset;
    if (e->make_relative) value = start - (here + 8);
    put_word(abfd, value, pc, w);
  }
  if (hi->array != nullptr && hi->array_count < hi->fde_count) {
    eh_frame_array_ent &a = hi->array[hi->array_count++];
    a.initial_loc = ptr_size == 4 ? start & 0xffffffffu : start;
    a.fde = here;
  }

  unsigned aug_byte = 0;
  if (e->lsda_encoding != kPeOmit &&
      ((e->lsda_encoding & kPeApplication) == kPePcrel || ce->u.cie.make_lsda_relative)) {
    unsigned lw = encoded_width(e->lsda_encoding, ptr_size);
    unsigned char *lp = pc + e->lsda_offset;
    uint64_t v = read_encoded(abfd, lp, lw, e->lsda_encoding);
    if (v != 0) {
      if ((e->lsda_encoding & kPeApplication) == kPePcrel)
        v += uint64_t{e->offset} - e->new_offset;
      else
        v -= here + 8 + e->lsda_offset;
      put_word(abfd, v, lp, lw);
    }
  } else if (e->add_augmentation_size) {
    unsigned char *at = pc + 2 * w;
    std::memmove(at + 1, at, e->size - (at - buf));
    *at = 0;
    aug_byte = 1;
  }

  if (e->set_loc != nullptr) {
    for (uint32_t i = 1; i <= e->set_loc[0]; i++) {
      unsigned char *sp = pc + aug_byte + e->set_loc[i];
      uint64_t v = read_encoded(abfd, sp, w, e->fde_encoding);
      if (v == 0) continue;
      if ((e->fde_encoding & kPeApplication) == kPePcrel)
        v += uint64_t{e->offset} - (e->new_offset + aug_byte);
      else if (e->make_relative)
        v -= here + 8 + aug_byte + e->set_loc[i];
      put_word(abfd, v, sp, w);
    }
  }
}

}  // namespace
}  // namespace xol_elflink

using namespace xol_elflink;

extern "C" {

bool _xol_elf_maybe_strip_eh_frame_hdr(xol_link_info *info) {
  if (elf_table(info) == nullptr) return true;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  xol_section *sec = hi->hdr_sec;
  if (sec == nullptr) return true;
  // The table flag itself was set when frame parsing began and cleared by
  // any input that cannot be indexed; it is not set again here.
  if (sec->output_section != nullptr && !xol_is_abs_section(sec->output_section) &&
      info->eh_frame_hdr && _xol_elf_eh_frame_present(info))
    return true;
  sec->flags |= SECF_EXCLUDE;
  hi->hdr_sec = nullptr;
  return true;
}

bool _xol_elf_discard_section_eh_frame_hdr(xol *output, xol_link_info *info) {
  if (elf_table(info) == nullptr) return false;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  if (hi->cies != nullptr) {
    htab_delete(hi->cies);
    hi->cies = nullptr;
  }
  xol_section *sec = hi->hdr_sec;
  if (sec == nullptr) return false;
  sec->size = 8;
  if (hi->table) sec->size += 4 + uint64_t{hi->fde_count} * 8;
  if (xol_elf::is_elf(output) && xol_elf::tdata(output)->output != nullptr)
    xol_elf::tdata(output)->output->eh_frame_hdr = sec;
  return true;
}

bool _xol_elf_write_section_eh_frame(xol *output, xol_link_info *info, xol_section *sec,
                                     unsigned char *contents) {
  auto store = [&] {
    return xol_set_section_contents(output, sec->output_section, contents,
                                    static_cast<int64_t>(sec->output_offset), sec->size);
  };
  if (elf_table(info) == nullptr || sec->info_kind != xol_section_info_kind_eh_frame ||
      sdata(sec) == nullptr || sdata(sec)->sec_info == nullptr)
    return store();
  auto *si = static_cast<eh_frame_sec_info *>(sdata(sec)->sec_info);
  unsigned ptr_size = eh_frame_ptr_size(sec->owner, sec);
  XOL_ASSERT(ptr_size != 0);
  if (ptr_size == 0) return false;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  if (hi->table && hi->array == nullptr) {
    hi->array = static_cast<eh_frame_array_ent *>(
        std::calloc(hi->fde_count != 0 ? hi->fde_count : 1, sizeof(eh_frame_array_ent)));
    hi->array_count = 0;
  }

  for (uint32_t i = si->count; i-- > 0;) {
    const eh_cie_fde *e = &si->entry[i];
    if (!e->removed && e->new_offset > e->offset)
      std::memmove(contents + e->new_offset, contents + e->offset, e->size);
  }
  for (uint32_t i = 0; i < si->count; i++) {
    const eh_cie_fde *e = &si->entry[i];
    if (!e->removed && e->new_offset < e->offset)
      std::memmove(contents + e->new_offset, contents + e->offset, e->size);
  }

  for (uint32_t i = 0; i < si->count; i++) {
    eh_cie_fde *e = &si->entry[i];
    if (e->removed) continue;
    if (e->size == 4) {
      XOL_ASSERT(i + 1 == si->count);
      continue;
    }
    uint64_t n = e->size;
    n += e->cie ? 2 * (e->add_augmentation_size + e->u.cie.add_fde_encoding)
                : e->add_augmentation_size;
    uint64_t new_size = (n + ptr_size - 1) / ptr_size * ptr_size;
    unsigned char *buf = contents + e->new_offset;
    put_word(sec->owner, new_size - 4, buf, 4);
    std::memset(buf + e->size, 0, new_size - e->size);
    if (e->cie) {
      if (e->make_relative || e->u.cie.make_lsda_relative || e->u.cie.per_encoding_relative)
        rewrite_cie(sec->owner, sec, contents, e, ptr_size);
    } else {
      write_fde(output, info, sec, contents, e, ptr_size);
    }
  }
  XOL_ASSERT(sec->size % ptr_size == 0);
  return store();
}

bool _xol_elf_write_section_eh_frame_hdr(xol *output, xol_link_info *info) {
  if (elf_table(info) == nullptr) return true;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  auto drop_array = [hi] {
    std::free(hi->array);
    hi->array = nullptr;
    hi->array_count = 0;
  };
  xol_section *sec = hi->hdr_sec;
  if (!info->eh_frame_hdr || sec == nullptr) {
    drop_array();
    return true;
  }
  xol_section *eh = xol_get_section_by_name(output, ".eh_frame");
  if (eh == nullptr) {
    drop_array();
    return false;
  }
  bool table = hi->array != nullptr && hi->array_count == hi->fde_count;
  uint64_t size = table ? 12 + uint64_t{hi->fde_count} * 8 : 8;
  if (size > sec->size) {
    // Sized without the table: the header alone fits.
    table = false;
    size = 8;
  }
  auto *buf = static_cast<unsigned char *>(std::calloc(size, 1));
  if (buf == nullptr) {
    drop_array();
    xol_set_error(xol_error_no_memory);
    return false;
  }
  const elf_backend_record *be = xol_elf::backend(output);
  auto encode = be != nullptr && be->encode_eh_address != nullptr ? be->encode_eh_address
                                                                   : _xol_elf_encode_eh_address;
  xol_vma value = 0;
  buf[0] = 1;
  buf[1] = static_cast<unsigned char>(encode(output, info, eh, 0, sec, 4, &value));
  buf[2] = table ? 0x03 : kPeOmit;
  buf[3] = table ? 0x3b : kPeOmit;
  put_word(output, value, buf + 4, 4);
  if (table) {
    put_word(output, hi->fde_count, buf + 8, 4);
    std::sort(hi->array, hi->array + hi->fde_count,
              [](const eh_frame_array_ent &a, const eh_frame_array_ent &b) {
                return a.initial_loc != b.initial_loc ? a.initial_loc < b.initial_loc
                                                      : a.fde < b.fde;
              });
    xol_vma base = address_of(sec);
    for (uint32_t i = 0; i < hi->fde_count; i++) {
      put_word(output, hi->array[i].initial_loc - base, buf + 12 + 8 * uint64_t{i}, 4);
      put_word(output, hi->array[i].fde - base, buf + 16 + 8 * uint64_t{i}, 4);
    }
  }
  bool ok = xol_set_section_contents(output, sec->output_section, buf,
                                     static_cast<int64_t>(sec->output_offset), size);
  std::free(buf);
  drop_array();
  return ok;
}

unsigned int _xol_elf_encode_eh_address(xol *, xol_link_info *, xol_section *osec, xol_vma offset,
                                        xol_section *loc_sec, xol_vma loc_offset,
                                        xol_vma *encoded) {
  *encoded = osec->vma + offset - (address_of(loc_sec) + loc_offset);
  return kPePcrel | kPeSdata4;
}

}  // extern "C"
