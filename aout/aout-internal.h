// What the a.out sources share: the external records on the record layer,
// the byte order of a descriptor's headers, and the checked reads of the
// tables that follow the segments.
#ifndef XOL_AOUT_AOUT_INTERNAL_H
#define XOL_AOUT_AOUT_INTERNAL_H

#include <cstdlib>

#include <xol/aout.h>
#include <xol/target.h>

#include "core/record.h"

namespace xol_aout {

using xol_core::U16;
using xol_core::U32;
using xol_core::U8;

// The exec header: eight words in the header byte order.
struct ExecHeader {
  U32 info, text, data, bss, syms, entry, trsize, drsize;
};
static_assert(sizeof(ExecHeader) == AOUT_EXEC_HEADER_SIZE);
constexpr auto kExecHeader =
    xol_core::fields(xol_core::bind(&ExecHeader::info, &aout_exec_header::info),
                     xol_core::bind(&ExecHeader::text, &aout_exec_header::text),
                     xol_core::bind(&ExecHeader::data, &aout_exec_header::data),
                     xol_core::bind(&ExecHeader::bss, &aout_exec_header::bss),
                     xol_core::bind(&ExecHeader::syms, &aout_exec_header::syms),
                     xol_core::bind(&ExecHeader::entry, &aout_exec_header::entry),
                     xol_core::bind(&ExecHeader::trsize, &aout_exec_header::trsize),
                     xol_core::bind(&ExecHeader::drsize, &aout_exec_header::drsize));

// The nlist: name offset, type, other, desc and a signed value.
struct Nlist {
  U32 strx;
  U8 type, other;
  U16 desc;
  U32 value;
};
static_assert(sizeof(Nlist) == AOUT_NLIST_SIZE);
constexpr auto kNlist = xol_core::fields(xol_core::bind(&Nlist::strx, &aout_nlist::strx),
                                         xol_core::bind(&Nlist::type, &aout_nlist::type),
                                         xol_core::bind(&Nlist::other, &aout_nlist::other),
                                         xol_core::bind(&Nlist::desc, &aout_nlist::desc),
                                         xol_core::bind_signed(&Nlist::value, &aout_nlist::value));

// The relocation records: a word, a 24-bit index and a byte of bit
// fields, whose packing depends on the byte order (relocs.cc); the
// extended record adds an addend word.
struct StdReloc {
  U32 address;
  unsigned char index[3];
  unsigned char bits;
};
static_assert(sizeof(StdReloc) == AOUT_STD_RELOC_SIZE);
struct ExtReloc {
  U32 address;
  unsigned char index[3];
  unsigned char bits;
  U32 addend;
};
static_assert(sizeof(ExtReloc) == AOUT_EXT_RELOC_SIZE);

// Whether the descriptor's target stores its headers big-endian.
inline bool header_big(const xol *abfd) {
  return abfd->target->header_byte_order == xol_endian_big;
}

// The target's a.out constants and hooks.
inline const aout_backend_record *backend(const xol *abfd) {
  return static_cast<const aout_backend_record *>(abfd->target->backend_record);
}

// The size of the descriptor's file (for a member: of the member), or -1
// when it cannot be told.
int64_t file_size(xol *abfd);

// Whether [POS, POS + SIZE) lies inside the file; sets "file truncated"
// when it does not.
bool fits_file(xol *abfd, uint64_t pos, uint64_t size);

// Reads SIZE bytes at POS into BUF (the checked view's read); false with
// "file truncated" (or the host's error) when the file does not hold them.
bool read_at(xol *abfd, uint64_t pos, void *buf, uint64_t size);

// The SIZE bytes at POS, read through the checked view, in a new heap
// block of SIZE + EXTRA bytes (the extra bytes zeroed).  Null on failure;
// the block is freed with free().
unsigned char *read_heap(xol *abfd, uint64_t pos, uint64_t size, uint64_t extra = 0);

// The weak type of a section type (writing).
unsigned char weak_type(unsigned char section_type);

// Whether SECTION is a read-only section with contents that a
// demand-paged output places between its text and data.
bool between_text_and_data(xol *abfd, const xol_section *section);

// Reads the raw symbol and string tables into the per-file data.
bool slurp_raw_tables(xol *abfd);

// Aligns V up to ALIGN (a power of two); all ones when that overflows.
inline uint64_t align_up(uint64_t v, uint64_t align) {
  if (align == 0) return v;
  uint64_t r;
  if (__builtin_add_overflow(v, align - 1, &r)) return ~uint64_t{0};
  return r & ~(align - 1);
}

// Whether the descriptor's target is an a.out one with per-file data.
inline bool is_aout(const xol *abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == xol_flavour_aout &&
         abfd->format_data != nullptr;
}

// The i386 Linux shared-library fix-ups (i386linux-fixups.cc): the
// symbol-adding and end-of-link hooks, and the sizing traversal callback.
bool i386linux_add_one_symbol(xol_link_info *info, xol *abfd, const char *name, uint32_t flags,
                              xol_section *section, xol_vma value, const char *string, bool copy,
                              bool collect, xol_link_hash_entry **entry);
bool linux_tally_symbols(xol_link_hash_entry *entry, void *data);
bool i386linux_finish_dynamic_link(xol *output, xol_link_info *info);

}  // namespace xol_aout

#endif
