// a.out relocations: the standard 8-byte and the extended 12-byte record,
// the two howto tables, and reading and writing a section's table.
//
// Both records hold the field's address, a 24-bit index and a byte of bit
// fields.  The index is a symbol index when the record is external (or,
// in the standard form, base-relative), else the section type of what is
// referred to (N_TEXT, N_DATA, N_BSS, anything else absolute), whose
// address the field then already holds.  The standard record's bits are
// pc-relative, a 2-bit length (field of 2^length bytes), external,
// base-relative, jump-table and relative; they pick the row length +
// 4 pcrel + 8 baserel + 16 jmptable + 32 relative of the standard table.
// The extended record has a 5-bit type (its row of the extended table), an
// external bit and an explicit addend.  Big-endian headers store the index
// high byte first and the bit fields from the top bit down.
#include <strings.h>

#include <cstring>

#include <xol/arch.h>

#include "aout/aout-internal.h"

namespace {

// Turns relocation records in either of two on-disk forms into in-memory relocations and back
// again, with two constant tables describing the field each kind of record patches. Reading runs
// from the size query through canonicalizing to the slurp step, which loads a section's table
// once, decodes every record and caches the result on the section for later calls. Each record
// passes through two layers: one unpacks bytes and bits, the other resolves the index to a symbol
// slot and adjusts the addend. Writing takes the same layers in reverse. The file's entry size
// picks the record form, and its header picks the byte order. Symbols need their output indexes
// before any relocations are written.
constexpr xol_reloc_howto row(uint32_t type, uint32_t rightshift, int32_t size, uint32_t bitsize,
                              bool pcrel, xol_overflow_check check, const char *name, bool inplace,
                              uint64_t src, uint64_t dst, bool pcrel_offset) {
  return {type,    rightshift, size,    bitsize, pcrel, 0,           check,
          nullptr, name,       inplace, src,     dst,   pcrel_offset};
}
// Fills the gaps in the standard table. The type of -1 is what std_howto tests for, and the null
// name is what the name lookup has to skip.
constexpr xol_reloc_howto kEmpty = {static_cast<uint32_t>(-1),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    xol_overflow_check_none,
                                    nullptr,
                                    nullptr,
                                    false,
                                    0,
                                    0,
                                    false};
constexpr auto B = xol_overflow_check_bitfield;
constexpr auto S = xol_overflow_check_signed;
constexpr auto N = xol_overflow_check_none;

// A chain node of the relocations a link builds for a constructor section.
struct RelocChain {
  xol_reloc relent;
  RelocChain *next;
};

bool big_order(const xol *abfd) { return xol_aout::header_big(abfd); }

// Five bit fields can add up to 63, while the standard table's last row is 40, so the bound has to
// be tested before the row is touched. A combination that lands in a gap, such as 11, gives null
// just as one past the end does.
const xol_reloc_howto *std_howto(unsigned index) {
  if (index >= AOUT_STD_HOWTO_COUNT) return nullptr;
  const xol_reloc_howto *h = &aout_32_std_howto_table[index];
  return h->type == static_cast<uint32_t>(-1) ? nullptr : h;
}

// The section a record's section type names, or null for absolute.
xol_section *section_of_type(aout_file_data *ad, uint32_t index) {
  // The external bit is masked off first, so a type matches with or without it. Null is not an
  // error here: callers answer it with the absolute section's symbol.
  switch (index & ~uint32_t{N_EXT}) {
    case N_TEXT: return ad->text_section;
    case N_DATA: return ad->data_section;
    case N_BSS: return ad->bss_section;
    default: return nullptr;
  }
}

// log2 of a howto's field size, as the standard record's length stores it.
unsigned length_of(const xol_reloc_howto *howto) {
  switch (xol_get_reloc_size(howto)) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    // One-byte fields land here, as does any size that has no length of its own.
    default: return 0;
  }
}

// Only the low 24 bits are stored, so an index of 2^24 or more loses its top byte without notice.
// Index 0x012345 becomes 01 23 45 in big order and 45 23 01 in little order.
void put_index(bool big, uint32_t index, unsigned char *p) {
  if (big) {
    p[0] = static_cast<unsigned char>(index >> 16);
    p[1] = static_cast<unsigned char>(index >> 8);
    p[2] = static_cast<unsigned char>(index);
  } else {
    p[0] = static_cast<unsigned char>(index);
    p[1] = static_cast<unsigned char>(index >> 8);
    p[2] = static_cast<unsigned char>(index >> 16);
  }
}
// The inverse of put_index. The result never exceeds 0xffffff, but it is still unchecked against
// the symbol count, which the callers compare it with.
uint32_t get_index(bool big, const unsigned char *p) {
  return big ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
             : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

}  // namespace

using namespace xol_aout;

extern "C" {

// A row's position must equal its bit sum, because std_howto indexes directly; that is why the
// gaps are filled in rather than left out. A pc-relative 4-byte field is 2 + 4, row 6, and
// relative with base-relative is 32 + 8, row 40. Rows 0 to 7 work in place with equal source and
// destination masks, since the standard record has no addend and the field's own contents serve as
// one.
const xol_reloc_howto aout_32_std_howto_table[AOUT_STD_HOWTO_COUNT] = {
    row(0, 0, 0, 8, false, B, "8", true, 0xff, 0xff, false),
    row(1, 0, 1, 16, false, B, "16", true, 0xffff, 0xffff, false),
    row(2, 0, 2, 32, false, B, "32", true, 0xffffffff, 0xffffffff, false),
    row(3, 0, 4, 64, false, B, "64", true, 0xdeaddead, 0xdeaddead, false),
    row(4, 0, 0, 8, true, S, "DISP8", true, 0xff, 0xff, false),
    row(5, 0, 1, 16, true, S, "DISP16", true, 0xffff, 0xffff, false),
    row(6, 0, 2, 32, true, S, "DISP32", true, 0xffffffff, 0xffffffff, false),
    row(7, 0, 4, 64, true, S, "DISP64", true, 0xfeedface, 0xfeedface, false),
    row(8, 0, 2, 0, false, B, "GOT_REL", false, 0, 0, false),
    row(9, 0, 1, 16, false, B, "BASE16", false, 0xffffffff, 0xffffffff, false),
    row(10, 0, 2, 32, false, B, "BASE32", false, 0xffffffff, 0xffffffff, false),
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    row(16, 0, 2, 0, false, B, "JMP_TABLE", false, 0, 0, false),
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    row(32, 0, 2, 0, false, B, "RELATIVE", false, 0, 0, false),
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    row(40, 0, 2, 0, false, B, "BASEREL", false, 0, 0, false),
};

// Source masks are zero and nothing is in place, because the addend comes from the record and the
// old field contents are ignored. The record's type is used directly as the position, so rows
// can't be reordered. Shifts drop low bits before storing: for 0x12345678, HI22 stores 0x48d15
// (the value shifted right by 10) and LO10 stores the remaining 0x278. LO10 has no overflow check
// because it discards the high bits on purpose.
const xol_reloc_howto aout_32_ext_howto_table[AOUT_EXT_HOWTO_COUNT] = {
    row(0, 0, 0, 8, false, B, "8", false, 0, 0xff, false),
    row(1, 0, 1, 16, false, B, "16", false, 0, 0xffff, false),
    row(2, 0, 2, 32, false, B, "32", false, 0, 0xffffffff, false),
    row(3, 0, 0, 8, true, S, "DISP8", false, 0, 0xff, false),
    row(4, 0, 1, 16, true, S, "DISP16", false, 0, 0xffff, false),
    row(5, 0, 2, 32, true, S, "DISP32", false, 0, 0xffffffff, false),
    row(6, 2, 2, 30, true, S, "WDISP30", false, 0, 0x3fffffff, false),
    row(7, 2, 2, 22, true, S, "WDISP22", false, 0, 0x3fffff, false),
    row(8, 10, 2, 22, false, B, "HI22", false, 0, 0x3fffff, false),
    row(9, 0, 2, 22, false, B, "22", false, 0, 0x3fffff, false),
    row(10, 0, 2, 13, false, B, "13", false, 0, 0x1fff, false),
    row(11, 0, 2, 10, false, N, "LO10", false, 0, 0x3ff, false),
    row(12, 0, 2, 32, false, B, "SFA_BASE", false, 0, 0xffffffff, false),
    row(13, 0, 2, 32, false, B, "SFA_OFF13", false, 0, 0xffffffff, false),
    row(14, 0, 2, 10, false, N, "BASE10", false, 0, 0x3ff, false),
    row(15, 0, 2, 13, false, S, "BASE13", false, 0, 0x1fff, false),
    row(16, 10, 2, 22, false, B, "BASE22", false, 0, 0x3fffff, false),
    row(17, 0, 2, 10, true, N, "PC10", false, 0, 0x3ff, true),
    row(18, 10, 2, 22, true, S, "PC22", false, 0, 0x3fffff, true),
    row(19, 2, 2, 30, true, S, "JMP_TBL", false, 0, 0x3fffffff, false),
    row(20, 0, 2, 0, false, B, "SEGOFF16", false, 0, 0, false),
    row(21, 0, 2, 0, false, B, "GLOB_DAT", false, 0, 0, false),
    row(22, 0, 2, 0, false, B, "JMP_SLOT", false, 0, 0, false),
    row(23, 0, 2, 0, false, B, "RELATIVE", false, 0, 0, false),
    row(0, 0, 0, 0, false, N, "R_SPARC_NONE", false, 0, 0, true),
    row(0, 0, 0, 0, false, N, "R_SPARC_NONE", false, 0, 0, true),
    row(26, 0, 2, 32, false, N, "R_SPARC_REV32", false, 0, 0xffffffff, false),
};

// Unpacks the fields without judging them; whether the bits name a real row is settled later by
// std_howto. The same record has a different bit byte in each order: pc-relative, length 2 and
// external is 0xd0 in big order and 0x0d in little order.
void aout_32_swap_std_reloc_record_in(xol *abfd, const void *raw, aout_std_reloc *r) {
  const auto *ext = static_cast<const StdReloc *>(raw);
  bool big = big_order(abfd);
  r->address = ext->address.get(big);
  r->index = get_index(big, ext->index);
  unsigned b = ext->bits;
  if (big) {
    r->pcrel = (b >> 7) & 1;
    r->length = (b >> 5) & 3;
    r->is_extern = (b >> 4) & 1;
    r->baserel = (b >> 3) & 1;
    r->jmptable = (b >> 2) & 1;
    r->relative = (b >> 1) & 1;
  } else {
    r->pcrel = b & 1;
    r->length = (b >> 1) & 3;
    r->is_extern = (b >> 3) & 1;
    r->baserel = (b >> 4) & 1;
    r->jmptable = (b >> 5) & 1;
    r->relative = (b >> 6) & 1;
  }
}

// Must stay the exact mirror of the reader above. Each field is masked to its width, so an
// oversized value can't spill into its neighbour, and the one bit that belongs to no field is
// written as zero.
void aout_32_swap_std_reloc_record_out(xol *abfd, const aout_std_reloc *r, void *raw) {
  auto *ext = static_cast<StdReloc *>(raw);
  bool big = big_order(abfd);
  ext->address.set(r->address, big);
  put_index(big, r->index, ext->index);
  unsigned b;
  if (big)
    b = (r->pcrel & 1u) << 7 | (r->length & 3u) << 5 | (r->is_extern & 1u) << 4 |
        (r->baserel & 1u) << 3 | (r->jmptable & 1u) << 2 | (r->relative & 1u) << 1;
  else
    b = (r->pcrel & 1u) | (r->length & 3u) << 1 | (r->is_extern & 1u) << 3 |
        (r->baserel & 1u) << 4 | (r->jmptable & 1u) << 5 | (r->relative & 1u) << 6;
  ext->bits = static_cast<unsigned char>(b);
}

// Type 7 with the external bit is 0x87 in big order and 0x39 in little order. Two bits of the byte
// belong to neither field and are ignored.
void aout_32_swap_ext_reloc_record_in(xol *abfd, const void *raw, aout_ext_reloc *r) {
  const auto *ext = static_cast<const ExtReloc *>(raw);
  bool big = big_order(abfd);
  // Address and addend are both taken as signed 32-bit values, so the later widening to 64 bits
  // extends the sign.
  r->address = static_cast<int32_t>(ext->address.get(big));
  r->index = get_index(big, ext->index);
  unsigned b = ext->bits;
  r->is_extern = big ? (b >> 7) & 1 : b & 1;
  r->type = big ? b & 0x1f : b >> 3;
  r->addend = static_cast<int32_t>(ext->addend.get(big));
}

void aout_32_swap_ext_reloc_record_out(xol *abfd, const aout_ext_reloc *r, void *raw) {
  auto *ext = static_cast<ExtReloc *>(raw);
  bool big = big_order(abfd);
  ext->address.set(static_cast<uint32_t>(r->address), big);
  put_index(big, r->index, ext->index);
  // Masking the type to five bits keeps it clear of the external bit, so a type above 31 would be
  // stored as a different, smaller one.
  unsigned e = r->is_extern & 1u, t = r->type & 0x1fu;
  ext->bits = static_cast<unsigned char>(big ? (e << 7 | t) : (t << 3 | e));
  ext->addend.set(static_cast<uint32_t>(r->addend), big);
}

// Maps a generic relocation code to a row of whichever table suits the file's entry size. A file
// without a.out data gets the standard table. A code with no mapping returns null and sets no
// error, so the caller has to report it.
const xol_reloc_howto *aout_32_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  aout_file_data *ad = aout_data(abfd);
  bool ext = ad != nullptr && ad->reloc_entry_size == AOUT_EXT_RELOC_SIZE;
  const xol_reloc_howto *table = ext ? aout_32_ext_howto_table : aout_32_std_howto_table;
  // A constructor entry is an address-sized pointer. Row 2 is the plain 32-bit field in both
  // tables, so it fits only an architecture with 32-bit addresses; others, or none set, get null.
  if (code == XOL_RELOC_CTOR) {
    if (abfd->arch != nullptr && abfd->arch->bits_per_address == 32) return &table[2];
    return nullptr;
  }
  // The indexes below are positions in the chosen table and don't carry over between the two: 6 is
  // DISP32 in the standard table but WDISP30 in the extended one.
  int index = -1;
  if (!ext) {
    switch (code) {
      case XOL_RELOC_32: index = 2; break;
      case XOL_RELOC_16: index = 1; break;
      case XOL_RELOC_8: index = 0; break;
      case XOL_RELOC_32_PCREL: index = 6; break;
      case XOL_RELOC_16_PCREL: index = 5; break;
      case XOL_RELOC_8_PCREL: index = 4; break;
      case XOL_RELOC_32_BASEREL: index = 10; break;
      case XOL_RELOC_16_BASEREL: index = 9; break;
      default: break;
    }
  } else {
    switch (code) {
      case XOL_RELOC_32: index = 2; break;
      case XOL_RELOC_16: index = 1; break;
      case XOL_RELOC_8: index = 0; break;
      case XOL_RELOC_32_PCREL_S2: index = 6; break;
      case XOL_RELOC_HI22: index = 8; break;
      case XOL_RELOC_LO10: index = 11; break;
      case XOL_RELOC_SPARC_WDISP22: index = 7; break;
      case XOL_RELOC_SPARC13: index = 10; break;
      case XOL_RELOC_SPARC_GOT10: index = 14; break;
      case XOL_RELOC_SPARC_GOT13:
      case XOL_RELOC_SPARC_BASE13: index = 15; break;
      case XOL_RELOC_SPARC_GOT22: index = 16; break;
      case XOL_RELOC_SPARC_PC10: index = 17; break;
      case XOL_RELOC_SPARC_PC22: index = 18; break;
      case XOL_RELOC_SPARC_WPLT30: index = 19; break;
      case XOL_RELOC_SPARC_REV32: index = 26; break;
      default: break;
    }
  }
  return index < 0 ? nullptr : &table[index];
}

// Searches the same table that the code lookup would use, ignoring case. When several rows share a
// name, the first one wins.
const xol_reloc_howto *aout_32_reloc_name_lookup(xol *abfd, const char *name) {
  aout_file_data *ad = aout_data(abfd);
  bool ext = ad != nullptr && ad->reloc_entry_size == AOUT_EXT_RELOC_SIZE;
  const xol_reloc_howto *table = ext ? aout_32_ext_howto_table : aout_32_std_howto_table;
  unsigned count = ext ? AOUT_EXT_HOWTO_COUNT : AOUT_STD_HOWTO_COUNT;
  for (unsigned i = 0; i < count; i++)
    if (table[i].name != nullptr && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

// Decodes one standard record into a generic relocation. The howto is left null when the bits
// select no row, so users of the result must be ready for that. The symbol pointer refers into the
// caller's array, which therefore has to outlive the relocation.
void aout_32_swap_std_reloc_in(xol *abfd, const void *raw, xol_reloc *reloc, xol_symbol **symbols,
                               uint64_t symbol_count) {
  aout_std_reloc r;
  aout_32_swap_std_reloc_record_in(abfd, raw, &r);
  reloc->offset = r.address;
  reloc->howto =
      std_howto(r.length + 4u * r.pcrel + 8u * r.baserel + 16u * r.jmptable + 32u * r.relative);
  reloc->addend = 0;
  aout_file_data *ad = aout_data(abfd);
  // A base-relative record holds a symbol index even when its external bit is clear. With no
  // symbol array, or an index past its end, control falls through to the absolute symbol at the
  // bottom.
  if (r.is_extern || r.baserel) {
    if (symbols != nullptr && r.index < symbol_count) {
      reloc->symbol = &symbols[r.index];
      return;
    }
  } else if (xol_section *s = section_of_type(ad, r.index); s != nullptr) {
    reloc->symbol = s->symbol_slot;
    // The field already holds the full address and the section symbol will contribute the
    // section's address again, so the addend cancels one of them. With the section at 0x2000 and a
    // field of 0x2010, 0x2000 - 0x2000 + 0x2010 gives 0x2010. The subtraction wraps as unsigned
    // arithmetic, which is intended.
    reloc->addend = 0 - s->vma;
    return;
  }
  reloc->symbol = xol_abs_section_ptr->symbol_slot;
}

// The extended counterpart of the standard decoder, with the same rules for a null howto and for
// the lifetime of the symbol array.
void aout_32_swap_ext_reloc_in(xol *abfd, const void *raw, xol_reloc *reloc, xol_symbol **symbols,
                               uint64_t symbol_count) {
  aout_ext_reloc r;
  aout_32_swap_ext_reloc_record_in(abfd, raw, &r);
  reloc->offset = static_cast<xol_vma>(static_cast<int64_t>(r.address));
  // Five bits reach 31, beyond the last row, so the type needs a bound check before it is used as
  // a position.
  reloc->howto = r.type < AOUT_EXT_HOWTO_COUNT ? &aout_32_ext_howto_table[r.type] : nullptr;
  // Widening through a signed type keeps a negative addend negative: -4 stays -4 in 64 bits
  // instead of turning into 0xfffffffc.
  reloc->addend = static_cast<xol_vma>(static_cast<int64_t>(r.addend));
  aout_file_data *ad = aout_data(abfd);
  // Types 14, 15 and 16 are the BASE10, BASE13 and BASE22 rows, whose index is a symbol index
  // whatever the external bit says.
  if (r.is_extern || r.type == 14 || r.type == 15 || r.type == 16) {
    reloc->symbol = symbols != nullptr && r.index < symbol_count ? &symbols[r.index]
                                                                 : xol_abs_section_ptr->symbol_slot;
    return;
  }
  if (xol_section *s = section_of_type(ad, r.index); s != nullptr) {
    reloc->symbol = s->symbol_slot;
    // The stored addend is a full address, so the section's own address is taken out to leave an
    // offset from the section symbol. An addend of 0x2010 in a section at 0x2000 becomes 0x10.
    // aout_32_swap_ext_reloc_out adds the address back.
    reloc->addend -= s->vma;
    return;
  }
  reloc->symbol = xol_abs_section_ptr->symbol_slot;
}

// Encodes one relocation as a standard record. The howto and the symbol must both be set, as they
// are followed without a test. The record has no room for an addend, so reloc->addend isn't
// consulted and the section contents must already include it.
void aout_32_swap_std_reloc_out(xol *abfd, const xol_reloc *reloc, void *raw) {
  aout_std_reloc r{};
  const xol_reloc_howto *howto = reloc->howto;
  xol_symbol *sym = *reloc->symbol;
  r.address = static_cast<uint32_t>(reloc->offset);
  // A row of the standard table is stored as its own bits, so that a copy
  // gives back the row it read (the 32-bit field of GOT_REL, JMP_TABLE,
  // RELATIVE and BASEREL is not a length of 2); other howtos store the
  // length of their field.
  if (howto >= aout_32_std_howto_table && howto < aout_32_std_howto_table + AOUT_STD_HOWTO_COUNT)
    r.length = howto->type & 3;
  else
    r.length = static_cast<unsigned char>(length_of(howto));
  r.pcrel = howto->pc_relative ? 1 : 0;
  // These three flags are bits 3, 4 and 5 of the row number. Row 40 gives base-relative 1,
  // jump-table 0 and relative 1, which reads back as 8 + 32.
  r.baserel = (howto->type >> 3) & 1;
  r.jmptable = (howto->type >> 4) & 1;
  r.relative = (howto->type >> 5) & 1;
  // A symbol without a section is written as absolute.
  xol_section *section = sym->section != nullptr ? sym->section : xol_abs_section_ptr;
  // During a link the record must describe the section the input ends up in; a section with no
  // output section stands for itself.
  xol_section *out = section->output_section != nullptr ? section->output_section : section;
  // Common, absolute, undefined and weak symbols have to be named by symbol, because their final
  // address isn't fixed by an output section. The absolute section's own symbol is the exception
  // and is written as a plain absolute type.
  if (xol_is_com_section(out) || xol_is_abs_section(out) || xol_is_und_section(out) ||
      (sym->flags & SYMF_WEAK) != 0) {
    if (sym == xol_abs_section_ptr->symbol) {
      r.index = N_ABS;
      r.is_extern = 0;
    } else {
      r.index = static_cast<uint32_t>(sym->scratch.i);  // its output index
      r.is_extern = 1;
    }
  } else {
    // Any other symbol, global ones included, is reduced to its output section's type, since the
    // field already holds the address.
    r.index = static_cast<uint32_t>(out->target_index);
    r.is_extern = 0;
  }
  aout_32_swap_std_reloc_record_out(abfd, &r, raw);
}

void aout_32_swap_ext_reloc_out(xol *abfd, const xol_reloc *reloc, void *raw) {
  aout_ext_reloc r{};
  xol_symbol *sym = *reloc->symbol;
  r.address = static_cast<int32_t>(static_cast<uint32_t>(reloc->offset));
  r.type = static_cast<unsigned char>(reloc->howto->type);
  uint64_t addend = reloc->addend;
  xol_section *section = sym->section != nullptr ? sym->section : xol_abs_section_ptr;
  // Undoes the subtraction made on reading, but with the output section's address. An addend of
  // 0x10 against a section now placed at 0x3000 is stored as 0x3010.
  if (sym->flags & SYMF_SECTION_SYM) {
    xol_section *out = section->output_section != nullptr ? section->output_section : section;
    addend += out->vma;
    r.index = xol_is_abs_section(section) ? N_ABS : static_cast<uint32_t>(out->target_index);
    r.is_extern = 0;
  } else if (xol_is_abs_section(section)) {
    r.index = N_ABS;
    r.is_extern = 0;
  } else {
    r.index = static_cast<uint32_t>(sym->scratch.i);
    r.is_extern = (xol_is_und_section(section) || (sym->flags & SYMF_GLOBAL) != 0) ? 1 : 0;
  }
  // The sum is cut to its low 32 bits, so a negative addend keeps its two's complement form in the
  // record.
  r.addend = static_cast<int32_t>(static_cast<uint32_t>(addend));
  aout_32_swap_ext_reloc_record_out(abfd, &r, raw);
}

// Loads and decodes a section's table once. Later calls return at the first test, so the symbols
// passed on the first successful call are the ones the relocations keep pointing to. A symbol
// array, if given, must have at least abfd->symbol_count entries, as that is the limit the
// decoders check against.
bool aout_32_slurp_reloc_table(xol *abfd, xol_section *section, xol_symbol **symbols) {
  if (section->relocs != nullptr || (section->flags & SECF_CONSTRUCTOR) != 0) return true;
  aout_file_data *ad = aout_data(abfd);
  uint64_t size;
  if (section == ad->text_section)
    size = ad->exec_header->trsize;
  else if (section == ad->data_section)
    size = ad->exec_header->drsize;
  else if (section == ad->bss_section)
    return true;
  else {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (size == 0) return true;
  uint64_t entry = static_cast<uint64_t>(ad->reloc_entry_size);
  // Insisting on one of the two known sizes also keeps the division below from dividing by zero.
  if (entry != AOUT_STD_RELOC_SIZE && entry != AOUT_EXT_RELOC_SIZE) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  // Trailing bytes that don't fill a record are dropped: 20 bytes of 8-byte records count as 2.
  uint64_t count = size / entry;
  if (count == 0) return true;
  // The offset is cast to unsigned for the read, where a negative value would turn into a huge
  // one, so it is rejected first.
  if (section->reloc_file_offset < 0) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  // The table is checked against the file before anything is allocated.
  unsigned char *raw =
      read_heap(abfd, static_cast<uint64_t>(section->reloc_file_offset), count * entry);
  if (raw == nullptr) return false;
  auto *relocs = static_cast<xol_reloc *>(std::calloc(count, sizeof(xol_reloc)));
  if (relocs == nullptr) {
    std::free(raw);
    xol_set_error(xol_error_no_memory);
    return false;
  }
  for (uint64_t i = 0; i < count; i++) {
    if (entry == AOUT_STD_RELOC_SIZE)
      aout_32_swap_std_reloc_in(abfd, raw + i * entry, &relocs[i], symbols, abfd->symbol_count);
    else
      aout_32_swap_ext_reloc_in(abfd, raw + i * entry, &relocs[i], symbols, abfd->symbol_count);
  }
  std::free(raw);
  // The table is attached only after every record is decoded. A failure earlier leaves the section
  // untouched, so a later call tries again. The array comes from calloc and must be released with
  // free.
  section->relocs = relocs;
  section->reloc_count = static_cast<unsigned>(count);
  return true;
}

// Fills the caller's array with pointers and a closing null, and returns the count, or -1 on
// failure. The array must have room for one more than the count, which is what
// aout_32_get_reloc_upper_bound allows for. The pointers refer to storage held by the section, not
// to copies.
int64_t aout_32_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                                   xol_symbol **symbols) {
  aout_file_data *ad = aout_data(abfd);
  if (ad != nullptr && section == ad->bss_section) {
    relocs[0] = nullptr;
    return 0;
  }
  if (!aout_32_slurp_reloc_table(abfd, section, symbols)) return -1;
  unsigned count = section->reloc_count;
  if (section->flags & SECF_CONSTRUCTOR) {
    auto *chain = static_cast<RelocChain *>(section->reloc_chain);
    unsigned i = 0;
    for (; i < count && chain != nullptr; i++, chain = chain->next) relocs[i] = &chain->relent;
    // A chain shorter than the recorded count lowers the count, so the closing null comes right
    // after the last real entry.
    count = i;
  } else if (section->relocs == nullptr) {
    // An empty or never-loaded table leaves relocs null, and reloc_count can't be relied on then.
    count = 0;
  } else {
    for (unsigned i = 0; i < count; i++) relocs[i] = &section->relocs[i];
  }
  relocs[count] = nullptr;
  return count;
}

// Returns bytes, not entries, with one extra slot for the closing null. A 24-byte table of 8-byte
// records holds 3, so with 8-byte pointers the answer is 32. It works from the header sizes alone
// and so can be called before the table is loaded.
int64_t aout_32_get_reloc_upper_bound(xol *abfd, xol_section *section) {
  aout_file_data *ad = aout_data(abfd);
  if (abfd->format != xol_format_object || ad == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  constexpr int64_t kPtr = sizeof(xol_reloc *);
  // A constructor section's relocations are built in memory, so the bound comes from its running
  // count and not from the header.
  if (section->flags & SECF_CONSTRUCTOR) return (int64_t{section->reloc_count} + 1) * kPtr;
  uint64_t size;
  if (section == ad->data_section)
    size = ad->exec_header->drsize;
  else if (section == ad->text_section)
    size = ad->exec_header->trsize;
  else if (section == ad->bss_section)
    return kPtr;
  else {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  // Guards the division below. This is looser than the loader, which accepts only the two known
  // record sizes.
  if (ad->reloc_entry_size <= 0) {
    xol_set_error(xol_error_bad_value);
    return -1;
  }
  // A table the file cannot hold is refused before a caller sizes for it.
  uint64_t count = size / static_cast<uint64_t>(ad->reloc_entry_size);
  if (count != 0 && (section->reloc_file_offset < 0 ||
                     !fits_file(abfd, static_cast<uint64_t>(section->reloc_file_offset),
                                count * static_cast<uint64_t>(ad->reloc_entry_size))))
    return -1;
  return static_cast<int64_t>(count + 1) * kPtr;
}

// Encodes all of a section's output relocations into one buffer and writes it with a single call.
// It doesn't seek, so the caller must have positioned the file at the section's table. Having no
// relocations, or no output array, is success with nothing written.
bool aout_32_squirt_out_relocs(xol *abfd, xol_section *section) {
  unsigned count = section->reloc_count;
  if (count == 0 || section->output_relocs == nullptr) return true;
  aout_file_data *ad = aout_data(abfd);
  uint64_t entry = static_cast<uint64_t>(ad->reloc_entry_size);
  if (entry != AOUT_STD_RELOC_SIZE && entry != AOUT_EXT_RELOC_SIZE) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  auto *buffer = static_cast<unsigned char *>(xol_alloc2(abfd, count, entry));
  if (buffer == nullptr) return false;
  for (unsigned i = 0; i < count; i++) {
    if (entry == AOUT_STD_RELOC_SIZE)
      aout_32_swap_std_reloc_out(abfd, section->output_relocs[i], buffer + i * entry);
    else
      aout_32_swap_ext_reloc_out(abfd, section->output_relocs[i], buffer + i * entry);
  }
  // A short write counts as failure. The result is kept in a variable so that the buffer is
  // released on both outcomes.
  bool ok = xol_bwrite(buffer, count * entry, abfd) == static_cast<int64_t>(count * entry);
  xol_release(abfd, buffer);
  return ok;
}

}  // extern "C"
