// Exception-frame editing: parsing every input ".eh_frame" into one record
// per CIE, FDE or terminator, dropping the FDEs of discarded code, merging
// equal CIEs across inputs, and mapping input offsets (relocations) to
// the edited layout.  eh-frame-write.cc writes the edited bytes and the
// ".eh_frame_hdr" table; discard.cc drives the passes.
//
// The section is a run of entries, each a 32-bit length and that many
// bytes.  A CIE (second word 0) holds a version (1, 3 or 4), an
// augmentation string, the code and data alignment, the return-address
// column, the augmentation data its letters describe ('z' a size first,
// 'L' the LSDA pointer encoding, 'R' the FDE pointer encoding, 'P' the
// personality encoding and pointer, 'S' a signal frame) and the initial
// call-frame instructions.  An FDE (second word the distance back to its
// CIE) holds the PC begin and range in the CIE's FDE encoding, with 'z'
// the augmentation data (the LSDA pointer first) and its instructions.
// Trailing DW_CFA_nop (zero) bytes pad an entry; the editor drops them
// and pads again to the address size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/htab.h>
#include <xol/section.h>

#include "elflink/eh-frame.h"
#include "elflink/elflink.h"

namespace xol_elflink {

unsigned eh_frame_ptr_size(xol *abfd, xol_section *sec) {
  const elf_backend_record *be = xol_elf::backend(abfd);
  if (be != nullptr && be->eh_frame_address_size != nullptr)
    return be->eh_frame_address_size(abfd, sec);
  return _xol_elf_eh_frame_address_size(abfd, sec);
}

namespace {

using xol_elf::backend;
using xol_elf::sdata;

constexpr uint8_t kCfaNop = 0x00;
constexpr uint8_t kCfaSetLoc = 0x01;
constexpr size_t kMaxStoredInsns = sizeof(((cie *)nullptr)->initial_instructions);

// A position-keeping reader over [pos, end) of the section bytes; every
// read checks the bound first.
struct Cursor {
  const unsigned char *base;
  uint64_t pos, end;

  bool skip(uint64_t n) {
    if (n > end - pos) return false;
    pos += n;
    return true;
  }
  bool byte(uint8_t *out) {
    if (pos >= end) return false;
    *out = base[pos++];
    return true;
  }
  bool uleb(uint64_t *out) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      if (pos >= end) return false;
      uint8_t b = base[pos++];
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    *out = v;
    return true;
  }
  bool sleb(int64_t *out) {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b;
    do {
      if (pos >= end) return false;
      b = base[pos++];
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
    *out = static_cast<int64_t>(v);
    return true;
  }
};

// Walks the call-frame instructions of [c.pos, c.end).  Returns false for
// an unknown or truncated instruction, and for DW_CFA_set_loc when
// SET_LOC is null (a CIE); otherwise the offsets of the set_loc operands
// go to SET_LOC and *LAST_END is the end of the last instruction that is
// not a DW_CFA_nop.
bool walk_instructions(Cursor c, unsigned set_loc_width, std::vector<uint64_t> *set_loc,
                       uint64_t *last_end) {
  *last_end = c.pos;
  while (c.pos < c.end) {
    uint8_t op = c.base[c.pos++];
    uint64_t u;
    int64_t s;
    bool ok = true;
    switch (op & 0xc0) {
      case 0x40: break;                   // DW_CFA_advance_loc
      case 0x80: ok = c.uleb(&u); break;  // DW_CFA_offset
      case 0xc0: break;                   // DW_CFA_restore
      default:
        switch (op) {
          case kCfaNop: continue;
          case kCfaSetLoc:
            if (set_loc == nullptr) return false;
            set_loc->push_back(c.pos);
            ok = c.skip(set_loc_width);
            break;
          case 0x02: ok = c.skip(1); break;  // advance_loc1
          case 0x03: ok = c.skip(2); break;  // advance_loc2
          case 0x04: ok = c.skip(4); break;  // advance_loc4
          case 0x1d: ok = c.skip(8); break;  // advance_loc8 (MIPS)
          case 0x0a:                         // remember_state
          case 0x0b:                         // restore_state
          case 0x2d: break;                  // GNU_window_save
          case 0x06:                         // restore_extended
          case 0x07:                         // undefined
          case 0x08:                         // same_value
          case 0x0d:                         // def_cfa_register
          case 0x0e:                         // def_cfa_offset
          case 0x2e: ok = c.uleb(&u); break;  // GNU_args_size
          case 0x13: ok = c.sleb(&s); break;  // def_cfa_offset_sf
          case 0x05:                          // offset_extended
          case 0x09:                          // register
          case 0x0c:                          // def_cfa
          case 0x14:                          // val_offset
          case 0x2f: ok = c.uleb(&u) && c.uleb(&u); break;  // GNU_negative_offset_extended
          case 0x11:                                        // offset_extended_sf
          case 0x12:                                        // def_cfa_sf
          case 0x15: ok = c.uleb(&u) && c.sleb(&s); break;  // val_offset_sf
          case 0x0f: ok = c.uleb(&u) && c.skip(u); break;   // def_cfa_expression
          case 0x10:                                        // expression
          case 0x16: ok = c.uleb(&u) && c.uleb(&u) && c.skip(u); break;  // val_expression
          default: return false;
        }
    }
    if (!ok) return false;
    *last_end = c.pos;
  }
  return true;
}

// The relocations of the cookie, consumed in offset order.
struct Relocs {
  elf_reloc_scan *cookie;
  elf_internal_rela *rel;

  bool at(uint64_t pos) const { return rel < cookie->end_rel && rel->r_offset == pos; }
  void skip_below(uint64_t pos) {
    while (rel < cookie->end_rel && rel->r_offset < pos) ++rel;
  }
  // No live relocation (non-zero r_info) below POS; those passed over are
  // consumed.
  bool none_below(uint64_t pos) {
    for (; rel < cookie->end_rel && rel->r_offset < pos; ++rel)
      if (rel->r_info != 0) return false;
    return true;
  }
  uint32_t index() const { return static_cast<uint32_t>(rel - cookie->first_rel); }
};

bool is_shared_link(const xol_link_info *info) { return info->shared || info->pie; }

bool can_make_relative(xol *abfd, xol_link_info *info, xol_section *sec, bool lsda) {
  const elf_backend_record *be = backend(abfd);
  auto hook = lsda ? be->can_make_lsda_relative_eh_frame : be->can_make_relative_eh_frame;
  return hook != nullptr ? hook(abfd, info, sec) : _xol_elf_can_make_relative(abfd, info, sec);
}

// The section the relocation at the cookie's current place refers to:
// a global symbol's defining section (its entry gets the mark bit) or a
// local symbol's section; null for symbol 0 or an undefined symbol.
// This is the rule of the garbage collector's default mark hook, which
// the link code does not provide yet.
xol_section *fde_code_section(elf_reloc_scan *cookie, const elf_internal_rela *rel) {
  uint64_t index = rel->r_info >> cookie->symbol_shift;
  if (index == 0) return nullptr;
  bool global = index >= cookie->local_count ||
                (cookie->local_syms != nullptr && (cookie->local_syms[index].st_info >> 4) != 0);
  if (global) {
    if (cookie->sym_hashes == nullptr || index < cookie->first_global) return nullptr;
    elf_link_hash_entry *h = follow(cookie->sym_hashes[index - cookie->first_global]);
    if (h == nullptr) return nullptr;
    h->mark = 1;
    if (is_defined(h)) return h->root.section;
    return nullptr;
  }
  if (cookie->local_syms == nullptr) return nullptr;
  return xol_section_from_elf_index(cookie->file, cookie->local_syms[index].st_shndx);
}

// Parses the entries of one section.  False: malformed.
class Parser {
 public:
  Parser(xol *abfd, xol_link_info *info, xol_section *sec, elf_reloc_scan *cookie,
         const unsigned char *buf, uint64_t size, unsigned ptr_size)
      : abfd_(abfd), info_(info), sec_(sec), buf_(buf), size_(size), ptr_size_(ptr_size),
        rel_{cookie, cookie->first_rel}, cookie_(cookie) {}

  eh_frame_sec_info *parse() {
    uint32_t count = 0, ncies = 0;
    if (!count_entries(&count, &ncies)) return nullptr;
    auto *info = static_cast<eh_frame_sec_info *>(xol_zalloc(
        abfd_, sizeof(eh_frame_sec_info) + uint64_t{count} * sizeof(eh_cie_fde)));
    cie *cies = ncies == 0 ? nullptr
                           : static_cast<cie *>(xol_zalloc(abfd_, uint64_t{ncies} * sizeof(cie)));
    if (info == nullptr || (ncies != 0 && cies == nullptr)) return nullptr;
    info->count = count;
    cies_ = cies;
    uint64_t pos = 0;
    for (uint32_t i = 0; i < count; i++) {
      eh_cie_fde *e = &info->entry[i];
      if (!parse_entry(e, &pos)) return nullptr;
    }
    if (pos != size_) return nullptr;
    info->cies = cies;
    return info;
  }

 private:
  uint32_t word(uint64_t pos) const { return static_cast<uint32_t>(get_word(abfd_, buf_ + pos, 4)); }

  // The counting pass: entries by their length words, up to a zero length.
  bool count_entries(uint32_t *count, uint32_t *ncies) {
    uint64_t pos = 0;
    while (pos < size_) {
      if (size_ - pos < 4) return false;
      uint32_t len = word(pos);
      ++*count;
      if (len == 0) break;
      // 0xffffffff announces 64-bit DWARF; below 4 there is no CIE-id word.
      if (len == 0xffffffffu || len < 4 || len > size_ - pos - 4) return false;
      if (word(pos + 4) == 0) ++*ncies;
      pos += uint64_t{len} + 4;
    }
    return true;
  }

  bool parse_entry(eh_cie_fde *e, uint64_t *ppos) {
    uint64_t pos = *ppos;
    if (size_ - pos < 4) return false;
    uint32_t len = word(pos);
    e->offset = static_cast<uint32_t>(pos);
    e->size = len + 4;
    e->removed = 1;
    rel_.skip_below(pos);
    e->reloc_index = rel_.index();
    uint64_t end = pos + 4 + uint64_t{len};
    *ppos = end;
    if (len == 0) return end == size_ && rel_.none_below(end);
    Cursor c{buf_, pos + 8, end};
    if (word(pos + 4) == 0) return parse_cie(e, c);
    return parse_fde(e, c);
  }

  bool parse_cie(eh_cie_fde *e, Cursor c) {
    cie *r = &cies_[ncies_parsed_++];
    aug_size_bytes_ = 0;
    cie_offsets_.push_back(e->offset);
    cie_entries_.push_back(e);
    e->cie = 1;
    e->u.cie.u.full_cie = r;
    r->cie_inf = e;
    r->length = e->size - 4;
    r->per_encoding = r->lsda_encoding = r->fde_encoding = kPeOmit;
    if (!c.byte(&r->version) || (r->version != 1 && r->version != 3 && r->version != 4))
      return false;
    uint64_t s = c.pos;
    while (s < c.end && buf_[s] != 0) ++s;
    if (s >= c.end || s - c.pos >= sizeof r->augmentation) return false;
    std::memcpy(r->augmentation, buf_ + c.pos, s - c.pos);
    c.pos = s + 1;
    if (!rel_.none_below(c.pos)) return false;
    const char *aug = r->augmentation;
    bool eh = aug[0] == 'e' && aug[1] == 'h';
    if (eh) {
      if (!c.skip(ptr_size_)) return false;
      rel_.skip_below(c.pos);
    }
    if (r->version == 4) {
      uint8_t address_size, segment_size;
      if (!c.byte(&address_size) || address_size != ptr_size_ || !c.byte(&segment_size) ||
          segment_size != 0)
        return false;
    }
    if (!c.uleb(&r->code_align) || !c.sleb(&r->data_align)) return false;
    if (r->version == 1) {
      uint8_t ra;
      if (!c.byte(&ra)) return false;
      r->ra_column = ra;
    } else if (!c.uleb(&r->ra_column)) {
      return false;
    }
    if (!rel_.none_below(c.pos)) return false;
    if (!eh && !parse_augmentation(e, r, &c)) return false;

    if (is_shared_link(info_) && can_make_relative(abfd_, info_, sec_, false)) {
      if (r->fde_encoding != kPeOmit && (r->fde_encoding & kPeApplication) == kPeAbsptr)
        e->make_relative = 1;
      // The writer adds 'R' after a leading 'z' (or both to an empty
      // string) and grows a one-byte augmentation size.
      bool room = aug[0] == 0 ||
                  (aug[0] == 'z' && aug_size_bytes_ == 1 && r->augmentation_size + 2 < 0x80);
      if (r->fde_encoding == kPeOmit && (r->per_encoding & kPeApplication) != kPeAligned && room) {
        e->u.cie.add_fde_encoding = 1;
        e->make_relative = 1;
        if (aug[0] == 0) e->add_augmentation_size = 1;
      }
    }
    if (is_shared_link(info_) && r->lsda_encoding != kPeOmit &&
        (r->lsda_encoding & kPeApplication) == kPeAbsptr &&
        can_make_relative(abfd_, info_, sec_, true))
      r->can_make_lsda_relative = 1;
    if (r->fde_encoding == kPeOmit) r->fde_encoding = kPeAbsptr;

    uint64_t insns = c.pos, last;
    if (!walk_instructions(c, 0, nullptr, &last) || !rel_.none_below(c.end)) return false;
    e->size = static_cast<uint32_t>(last - e->offset);
    uint64_t n = last - insns;
    if (n <= kMaxStoredInsns) {
      r->initial_insn_length = static_cast<uint8_t>(n);
      std::memcpy(r->initial_instructions, buf_ + insns, n);
    } else {
      // Only the first bytes would be compared: such a CIE is kept apart.
      r->long_instructions = 1;
    }
    e->u.cie.per_encoding_relative = (r->per_encoding & kPeApplication) == kPePcrel;
    e->fde_encoding = r->fde_encoding;
    e->lsda_encoding = r->lsda_encoding;
    return true;
  }

  static bool valid_pointer_encoding(uint8_t enc) {
    if ((enc & 0x60) == 0x60) return false;
    unsigned low = enc & 7;
    return low == 0 || low == 2 || low == 3 || low == 4;
  }

  bool parse_augmentation(eh_cie_fde *e, cie *r, Cursor *c) {
    const char *p = r->augmentation;
    if (*p == 'z') {
      uint64_t before = c->pos;
      if (!c->uleb(&r->augmentation_size) || !rel_.none_below(c->pos)) return false;
      aug_size_bytes_ = c->pos - before;
      ++p;
    }
    for (; *p != 0; ++p) {
      switch (*p) {
        case 'L':
        case 'R': {
          uint8_t enc;
          if (!rel_.none_below(c->pos) || !c->byte(&enc) || !valid_pointer_encoding(enc))
            return false;
          (*p == 'L' ? r->lsda_encoding : r->fde_encoding) = enc;
          break;
        }
        case 'S': break;
        case 'P': {
          uint8_t enc;
          if (!rel_.none_below(c->pos) || !c->byte(&enc) || (enc & 0x60) == 0x60) return false;
          unsigned width = encoded_width(enc, ptr_size_);
          if (width == 0 || (enc & 7) == 1) return false;
          if ((enc & kPeApplication) == kPeAligned) {
            uint64_t aligned = (c->pos + width - 1) / width * width;
            if (!c->skip(aligned - c->pos)) return false;
          }
          uint64_t at = c->pos - e->offset;
          if (at > 0xff || !rel_.none_below(c->pos) || !rel_.at(c->pos)) return false;
          r->per_encoding = enc;
          e->u.cie.personality_offset = static_cast<uint8_t>(at);
          r->personality.reloc_index = rel_.index();
          while (rel_.at(c->pos)) ++rel_.rel;
          if (!c->skip(width)) return false;
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool parse_fde(eh_cie_fde *e, Cursor c) {
    // The CIE pointer counts back from its own field.
    uint64_t back = word(e->offset + 4);
    if (back > uint64_t{e->offset} + 4) return false;
    uint64_t target = uint64_t{e->offset} + 4 - back;
    auto it = std::lower_bound(cie_offsets_.begin(), cie_offsets_.end(), target);
    if (it == cie_offsets_.end() || *it != target) return false;
    eh_cie_fde *ce = cie_entries_[it - cie_offsets_.begin()];
    cie *r = ce->u.cie.u.full_cie;
    e->u.fde.cie_inf = ce;
    e->make_relative = ce->make_relative;
    e->add_augmentation_size = ce->add_augmentation_size;
    uint64_t pc_begin = c.pos;
    if (!rel_.none_below(pc_begin)) return false;
    bool bare = (sec_->flags & SECF_LINKER_CREATED) != 0 && cookie_->first_rel == cookie_->end_rel;
    if (!bare) {
      if (!rel_.at(pc_begin)) return false;
      xol_section *code = fde_code_section(cookie_, rel_.rel);
      if (code != nullptr) {
        if (code->owner != abfd_ || sdata(code) == nullptr) return false;
        e->u.fde.next_for_section = static_cast<eh_cie_fde *>(sdata(code)->fde_list);
        sdata(code)->fde_list = e;
      }
    }
    unsigned width = encoded_width(r->fde_encoding, ptr_size_);
    if (!c.skip(2 * uint64_t{width})) return false;
    uint64_t aug_end = c.end;
    if (r->augmentation[0] == 'z') {
      uint64_t n;
      if (!c.uleb(&n) || n > c.end - c.pos) return false;
      aug_end = c.pos + n;
    }
    if (r->lsda_encoding != kPeOmit) {
      uint64_t at = c.pos - pc_begin;
      unsigned lw = encoded_width(r->lsda_encoding, ptr_size_);
      if (at > 0xff || lw > aug_end - c.pos) return false;
      e->lsda_offset = static_cast<uint8_t>(at);
      rel_.skip_below(c.pos);  // past the PC-begin relocation
      if (r->can_make_lsda_relative && rel_.at(c.pos)) ce->u.cie.make_lsda_relative = 1;
    }
    if (r->augmentation[0] == 'z') c.pos = aug_end;

    std::vector<uint64_t> set_loc;
    uint64_t last;
    if (!walk_instructions(c, width, &set_loc, &last)) return false;
    e->size = static_cast<uint32_t>(last - e->offset);
    if (!set_loc.empty() &&
        ((r->fde_encoding & kPeApplication) == kPePcrel || e->make_relative)) {
      auto *list = static_cast<uint32_t *>(xol_alloc2(abfd_, set_loc.size() + 1, 4));
      if (list == nullptr) return false;
      list[0] = static_cast<uint32_t>(set_loc.size());
      for (size_t i = 0; i < set_loc.size(); i++)
        list[i + 1] = static_cast<uint32_t>(set_loc[i] - pc_begin);
      e->set_loc = list;
    }
    e->fde_encoding = r->fde_encoding;
    e->lsda_encoding = r->lsda_encoding;
    return true;
  }

  xol *abfd_;
  xol_link_info *info_;
  xol_section *sec_;
  const unsigned char *buf_;
  uint64_t size_;
  unsigned ptr_size_;
  Relocs rel_;
  elf_reloc_scan *cookie_;
  cie *cies_ = nullptr;
  uint32_t ncies_parsed_ = 0;
  uint64_t aug_size_bytes_ = 0;
  std::vector<uint64_t> cie_offsets_;
  std::vector<eh_cie_fde *> cie_entries_;
};

// The merge key's hash: over the fields that equality compares.
uint32_t cie_compute_hash(const cie *c) {
  uint32_t h = iterative_hash(&c->length, sizeof c->length, 0);
  h = iterative_hash(&c->version, sizeof c->version, h);
  h = iterative_hash(c->augmentation, std::strlen(c->augmentation) + 1, h);
  h = iterative_hash(&c->code_align, sizeof c->code_align, h);
  h = iterative_hash(&c->data_align, sizeof c->data_align, h);
  h = iterative_hash(&c->ra_column, sizeof c->ra_column, h);
  h = iterative_hash(&c->augmentation_size, sizeof c->augmentation_size, h);
  h = iterative_hash(&c->personality, sizeof c->personality, h);
  h = iterative_hash(&c->output_sec, sizeof c->output_sec, h);
  h = iterative_hash(&c->per_encoding, sizeof c->per_encoding, h);
  h = iterative_hash(&c->lsda_encoding, sizeof c->lsda_encoding, h);
  h = iterative_hash(&c->fde_encoding, sizeof c->fde_encoding, h);
  h = iterative_hash(&c->initial_insn_length, sizeof c->initial_insn_length, h);
  return iterative_hash(c->initial_instructions, c->initial_insn_length, h);
}

uint32_t cie_hash(const void *e) { return static_cast<const cie *>(e)->hash; }

int cie_eq(const void *a, const void *b) {
  auto *c1 = static_cast<const cie *>(a);
  auto *c2 = static_cast<const cie *>(b);
  return c1->hash == c2->hash && c1->length == c2->length && c1->version == c2->version &&
         c1->local_personality == c2->local_personality &&
         std::strcmp(c1->augmentation, c2->augmentation) == 0 &&
         std::strcmp(c1->augmentation, "eh") != 0 && c1->code_align == c2->code_align &&
         c1->data_align == c2->data_align && c1->ra_column == c2->ra_column &&
         c1->augmentation_size == c2->augmentation_size &&
         c1->personality.val == c2->personality.val && c1->output_sec == c2->output_sec &&
         c1->per_encoding == c2->per_encoding && c1->lsda_encoding == c2->lsda_encoding &&
         c1->fde_encoding == c2->fde_encoding &&
         c1->initial_insn_length == c2->initial_insn_length &&
         c1->long_instructions == 0 && c2->long_instructions == 0 &&
         std::memcmp(c1->initial_instructions, c2->initial_instructions,
                     c1->initial_insn_length) == 0;
}

void cie_free(void *e) { std::free(e); }

// Resolves the personality of C from its relocation: false when the CIE
// must stay unmerged (a local personality without an output place).
bool resolve_personality(xol *abfd, xol_link_info *info, xol_section *sec, elf_reloc_scan *cookie,
                         eh_cie_fde *cie_inf, cie *c) {
  uint64_t ri = c->personality.reloc_index;
  if (cookie == nullptr || cookie->first_rel + ri >= cookie->end_rel) return false;
  uint64_t index = cookie->first_rel[ri].r_info >> cookie->symbol_shift;
  bool absolute = (c->per_encoding & kPeApplication) == kPeAbsptr;
  bool local = index < cookie->local_count && cookie->local_syms != nullptr &&
               (cookie->local_syms[index].st_info >> 4) == 0;
  c->personality.val = 0;
  bool binds_locally;
  if (local) {
    const elf_internal_sym &sym = cookie->local_syms[index];
    xol_section *s = xol_section_from_elf_index(cookie->file, sym.st_shndx);
    if (s == nullptr) return false;
    if (s->kept_section != nullptr) s = s->kept_section;
    if (s->output_section == nullptr) return false;
    c->local_personality = 1;
    c->personality.val = sym.st_value + s->output_offset + s->output_section->vma;
    binds_locally = true;
  } else {
    if (cookie->sym_hashes == nullptr || index < cookie->first_global) return false;
    elf_link_hash_entry *h = follow(cookie->sym_hashes[index - cookie->first_global]);
    c->personality.h = h;
    binds_locally = h != nullptr && _xol_elf_symbol_refs_local_p(h, info, false);
  }
  if (is_shared_link(info) && absolute && binds_locally &&
      can_make_relative(abfd, info, sec, false)) {
    cie_inf->u.cie.make_per_encoding_relative = 1;
    cie_inf->u.cie.per_encoding_relative = 1;
  }
  return true;
}

// The CIE entry a kept FDE of SEC points to once CIEs are merged.
eh_cie_fde *find_merged_cie(xol *abfd, xol_link_info *info, xol_section *sec,
                            elf_reloc_scan *cookie, eh_cie_fde *cie_inf) {
  if (!cie_inf->removed) return cie_inf;
  if (cie_inf->u.cie.merged) return cie_inf->u.cie.u.merged_with;
  cie *c = cie_inf->u.cie.u.full_cie;
  cie_inf->removed = 0;
  cie_inf->u.cie.u.sec = sec;
  if (c == nullptr || c->long_instructions) return cie_inf;
  if (cie_inf->u.cie.personality_offset != 0 &&
      !resolve_personality(abfd, info, sec, cookie, cie_inf, c))
    return cie_inf;
  c->output_sec = sec->output_section;
  c->hash = cie_compute_hash(c);
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  if (hi->cies == nullptr) hi->cies = htab_try_create(1, cie_hash, cie_eq, cie_free);
  if (hi->cies == nullptr) return cie_inf;
  void **slot = htab_find_slot_with_hash(hi->cies, c, c->hash, HTAB_ADD);
  if (slot == nullptr) return cie_inf;
  if (*slot == HTAB_EMPTY_SLOT || *slot == HTAB_DELETED_SLOT) {
    auto *copy = static_cast<cie *>(std::malloc(sizeof(cie)));
    if (copy == nullptr) return cie_inf;
    *copy = *c;
    copy->cie_inf = cie_inf;
    *slot = copy;
    return cie_inf;
  }
  eh_cie_fde *kept = static_cast<cie *>(*slot)->cie_inf;
  cie_inf->removed = 1;
  cie_inf->u.cie.merged = 1;
  cie_inf->u.cie.u.merged_with = kept;
  if (cie_inf->u.cie.make_lsda_relative) kept->u.cie.make_lsda_relative = 1;
  return kept;
}

// Whether SEC is the last input section of its output section.
bool last_in_output(xol_link_info *info, xol_section *sec) {
  xol_section *o = sec->output_section;
  if (o == nullptr) return true;
  xol_section *last = nullptr;
  if (o->link_order_head != nullptr) {
    for (xol_link_order *lo = o->link_order_head; lo != nullptr; lo = lo->next)
      if (lo->type == xol_link_order_type_indirect) last = lo->section;
    return last == sec;
  }
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input)
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == o) last = s;
  return last == nullptr || last == sec;
}

// Bytes an entry takes in the edited section.
uint32_t output_size(const eh_cie_fde *e, unsigned ptr_size) {
  if (e->removed) return 0;
  if (e->size == 4) return 4;
  uint64_t n = e->size;
  if (e->cie)
    n += 2 * (e->add_augmentation_size + e->u.cie.add_fde_encoding);
  else
    n += e->add_augmentation_size;
  return static_cast<uint32_t>((n + ptr_size - 1) / ptr_size * ptr_size);
}

// Whether the data-relative base of the output's machine is known: the
// GOT symbol, defined (the gp value on the one machine that uses it).
bool datarel_base_known(xol_link_info *info) {
  constexpr int kArchUsingGp = 59;
  if (info->output != nullptr && info->output->arch != nullptr &&
      static_cast<int>(info->output->arch->arch) == kArchUsingGp)
    return true;
  auto *h = elf_entry(
      xol_link_hash_lookup(info->hash, "_GLOBAL_OFFSET_TABLE_", false, false, true));
  return h != nullptr && is_defined(h);
}

struct Forget {
  htab *table;
  const eh_frame_sec_info *si;
};

int forget_cie(void **slot, void *data) {
  auto *f = static_cast<Forget *>(data);
  const eh_cie_fde *e = static_cast<cie *>(*slot)->cie_inf;
  if (e >= f->si->entry && e < f->si->entry + f->si->count) htab_clear_slot(f->table, slot);
  return 1;
}

// Takes back what removal and merging decided for SEC, which then stays
// as it is in the input.  Only SEC's own FDEs can point to the merged CIEs
// it contributed, as later sections are not edited yet.
void unedit(xol_link_info *info, xol_section *sec, eh_frame_sec_info *si) {
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  for (uint32_t i = 0; i < si->count; i++) {
    const eh_cie_fde *e = &si->entry[i];
    if (!e->cie && e->size != 4 && !e->removed) hi->fde_count--;
  }
  if (hi->cies != nullptr) {
    Forget f{hi->cies, si};
    htab_traverse_noresize(hi->cies, forget_cie, &f);
  }
  sdata(sec)->sec_info = nullptr;
  sec->info_kind = xol_section_info_kind_none;
}

}  // namespace
}  // namespace xol_elflink

using namespace xol_elflink;

extern "C" {

void _xol_elf_begin_eh_frame_parsing(xol_link_info *info) {
  if (elf_table(info) == nullptr) return;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  hi->merge_cies = !info->relocatable;
  // The search table is possible until an input shows otherwise; once
  // parsing has ended the decisions made stay.
  if (!hi->parsed_eh_frames) hi->table = true;
}

void _xol_elf_end_eh_frame_parsing(xol_link_info *info) {
  if (elf_table(info) == nullptr) return;
  hdr_info(info)->parsed_eh_frames = true;
}

void _xol_elf_parse_eh_frame(xol *abfd, xol_link_info *info, xol_section *sec,
                             elf_reloc_scan *cookie) {
  if (elf_table(info) == nullptr || !xol_elf::is_elf(abfd) || sdata(sec) == nullptr) return;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  if (hi->parsed_eh_frames || sec->size == 0 || sec->info_kind != xol_section_info_kind_none ||
      (sec->output_section != nullptr && xol_is_abs_section(sec->output_section)))
    return;
  unsigned char *buf = nullptr;
  bool ok = xol_malloc_and_get_section(abfd, sec, &buf);
  uint64_t size = sec->raw_size != 0 ? sec->raw_size : sec->size;
  bool no_relocs = cookie == nullptr || cookie->first_rel == cookie->end_rel;
  if (ok && size >= 4 && get_word(abfd, buf, 4) == 0 && no_relocs) {
    // A bare terminator.
    std::free(buf);
    return;
  }
  unsigned ptr_size = eh_frame_ptr_size(abfd, sec);
  elf_reloc_scan empty{};
  if (cookie == nullptr) cookie = &empty;
  // The per-entry offsets are 32-bit.
  eh_frame_sec_info *parsed = nullptr;
  if (ok && ptr_size != 0 && size <= 0xffffffffu) {
    // Remember the FDE chains so that a failure leaves them as they were.
    std::vector<std::pair<elf_section_data *, void *>> chains;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
      if (sdata(s) != nullptr) chains.emplace_back(sdata(s), sdata(s)->fde_list);
    Parser p(abfd, info, sec, cookie, buf, size, ptr_size);
    parsed = p.parse();
    if (parsed == nullptr)
      for (auto &[d, list] : chains) d->fde_list = list;
  }
  std::free(buf);
  if (parsed == nullptr) {
    einfo(info, "%P: error in %B(%A); no .eh_frame_hdr table will be created.\n", abfd, sec);
    hi->table = false;
    return;
  }
  if (!hi->merge_cies) {
    for (uint32_t i = 0; i < parsed->count; i++)
      if (parsed->entry[i].cie) parsed->entry[i].u.cie.u.full_cie = nullptr;
    parsed->cies = nullptr;
  }
  sdata(sec)->sec_info = parsed;
  sec->info_kind = xol_section_info_kind_eh_frame;
}

unsigned int _xol_elf_eh_frame_address_size(xol *abfd, xol_section *) {
  return xol_elf::tdata(abfd) != nullptr && xol_elf::tdata(abfd)->elf_header.e_ident[4] == 2 ? 8
                                                                                               : 4;
}

bool _xol_elf_can_make_relative(xol *, xol_link_info *, xol_section *) { return true; }

}  // extern "C"

extern "C" {

bool _xol_elf_discard_section_eh_frame(xol *abfd, xol_link_info *info, xol_section *sec,
                                       bool (*deleted)(xol_vma, void *), elf_reloc_scan *cookie) {
  if (elf_table(info) == nullptr || sec->info_kind != xol_section_info_kind_eh_frame) return false;
  auto *si = static_cast<eh_frame_sec_info *>(sdata(sec)->sec_info);
  if (si == nullptr) return false;
  elf_eh_frame_hdr_info *hi = hdr_info(info);
  unsigned ptr_size = eh_frame_ptr_size(abfd, sec);
  if (ptr_size == 0) return false;
  bool bare = (sec->flags & SECF_LINKER_CREATED) != 0 &&
              (cookie == nullptr || cookie->first_rel == cookie->end_rel);
  for (uint32_t i = 0; i < si->count; i++) {
    eh_cie_fde *e = &si->entry[i];
    if (e->size == 4) {
      e->removed = !last_in_output(info, sec);
      continue;
    }
    // CIEs live through their FDEs; an FDE kept by an earlier call is
    // counted once.
    if (e->cie || !e->removed) continue;
    bool keep;
    uint64_t pc_begin = uint64_t{e->offset} + 8;
    if (bare) {
      unsigned w = encoded_width(e->fde_encoding, ptr_size);
      keep = w != 0 && sec->contents != nullptr && pc_begin + 2 * w <= e->offset + e->size &&
             get_word(abfd, sec->contents + pc_begin + w, w) != 0;
    } else {
      if (cookie == nullptr || deleted == nullptr) return false;
      cookie->current_rel = cookie->first_rel + e->reloc_index;
      bool at = cookie->current_rel < cookie->end_rel && cookie->current_rel->r_offset == pc_begin;
      XOL_ASSERT(at);
      keep = at && !deleted(pc_begin, cookie);
    }
    if (!keep) continue;
    uint8_t app = e->fde_encoding & kPeApplication;
    // Besides the encodings a shared object cannot index, the search
    // table needs the start address of every FDE: text-relative ones have
    // no base here, data-relative ones need the GOT symbol.
    if ((is_shared_link(info) && ((app == kPeAbsptr && !e->make_relative) || app == kPeAligned)) ||
        app == kPeTextrel || (app == kPeDatarel && !datarel_base_known(info))) {
      einfo(info, "%P: fde encoding in %B(%A) prevents .eh_frame_hdr table being created.\n", abfd,
            sec);
      hi->table = false;
    }
    e->removed = 0;
    hi->fde_count++;
    e->u.fde.cie_inf = find_merged_cie(abfd, info, sec, cookie, e->u.fde.cie_inf);
  }
  si->cies = nullptr;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < si->count; i++) {
    eh_cie_fde *e = &si->entry[i];
    if (e->removed) continue;
    e->new_offset = static_cast<uint32_t>(offset);
    offset += output_size(e, ptr_size);
  }
  if (offset % ptr_size != 0) {
    // Only a kept 4-byte terminator among entries padded to 8 bytes gets
    // here: the section is written as it came, without a search table.
    unedit(info, sec, si);
    einfo(info, "%P: error in %B(%A); no .eh_frame_hdr table will be created.\n", abfd, sec);
    hi->table = false;
    return false;
  }
  if (sec->raw_size == 0) sec->raw_size = sec->size;
  sec->size = offset;
  return sec->size != sec->raw_size;
}

xol_vma _xol_elf_eh_frame_section_offset(xol *, xol_link_info *, xol_section *sec,
                                         xol_vma offset) {
  if (sec->info_kind != xol_section_info_kind_eh_frame || sdata(sec) == nullptr) return offset;
  auto *si = static_cast<eh_frame_sec_info *>(sdata(sec)->sec_info);
  if (si == nullptr) return offset;
  uint64_t raw = sec->raw_size != 0 ? sec->raw_size : sec->size;
  if (offset >= raw) return offset - raw + sec->size;
  uint32_t lo = 0, hi = si->count;
  const eh_cie_fde *e = nullptr;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const eh_cie_fde *m = &si->entry[mid];
    if (offset < m->offset)
      hi = mid;
    else if (offset >= uint64_t{m->offset} + m->size)
      lo = mid + 1;
    else {
      e = m;
      break;
    }
  }
  if (e == nullptr) {
    XOL_ASSERT(e != nullptr);
    return static_cast<xol_vma>(-1);
  }
  if (e->removed) return static_cast<xol_vma>(-1);
  constexpr xol_vma kDropped = static_cast<xol_vma>(-2);
  uint64_t pc_begin = uint64_t{e->offset} + 8;
  if (e->cie) {
    if (e->u.cie.make_per_encoding_relative && offset == e->offset + e->u.cie.personality_offset)
      return kDropped;
  } else {
    if (e->make_relative && offset == pc_begin) return kDropped;
    if (e->u.fde.cie_inf != nullptr && e->u.fde.cie_inf->u.cie.make_lsda_relative &&
        offset == pc_begin + e->lsda_offset)
      return kDropped;
    if (e->make_relative && e->set_loc != nullptr)
      for (uint32_t i = 1; i <= e->set_loc[0]; i++)
        if (offset == pc_begin + e->set_loc[i]) return kDropped;
  }
  xol_vma moved = offset - e->offset + e->new_offset;
  if (e->cie) return moved + 2 * (e->add_augmentation_size + e->u.cie.add_fde_encoding);
  return moved + e->add_augmentation_size;
}

bool _xol_elf_eh_frame_present(xol_link_info *info) {
  if (info == nullptr || info->output == nullptr) return false;
  xol_section *o = xol_get_section_by_name(info->output, ".eh_frame");
  if (o == nullptr) return false;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input)
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      if (s->output_section == o && s->size > 8) return true;
  return false;
}

}  // extern "C"
