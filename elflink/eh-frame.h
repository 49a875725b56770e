// What the frame parser (eh-frame-parse.cc) and the frame writer
// (eh-frame-write.cc) share: the CIE merge key, the DW_EH_PE pointer
// encodings and the byte-order access to frame words.
//
// A pointer encoding byte (DW_EH_PE_*) has a format in its low four bits
// (0 a pointer of the target's address size, 2/3/4 unsigned 2/4/8 bytes,
// 0xa/0xb/0xc their signed forms) and an application in bits 4-6 (0x00
// absolute, 0x10 pc-relative, 0x20 text-relative, 0x30 data-relative,
// 0x50 aligned); 0xff means the field is absent.
#ifndef XOL_ELFLINK_EH_FRAME_H
#define XOL_ELFLINK_EH_FRAME_H

#include <cstdint>

#include <xol/elf.h>

#include "elf/elf-internal.h"

namespace xol_elflink {

constexpr uint8_t kPeAbsptr = 0x00;
constexpr uint8_t kPePcrel = 0x10;
constexpr uint8_t kPeTextrel = 0x20;
constexpr uint8_t kPeDatarel = 0x30;
constexpr uint8_t kPeAligned = 0x50;
constexpr uint8_t kPeOmit = 0xff;
constexpr uint8_t kPeSdata2 = 0x0a;
constexpr uint8_t kPeSdata4 = 0x0b;
constexpr uint8_t kPeSdata8 = 0x0c;
constexpr uint8_t kPeApplication = 0x70;

// Bytes of a pointer of encoding ENC, 0 for an encoding without a fixed
// width.
inline unsigned encoded_width(uint8_t enc, unsigned ptr_size) {
  if ((enc & 0x60) == 0x60) return 0;
  switch (enc & 7) {
    case 0: return ptr_size;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}

// The signed DW_EH_PE format of a W-byte pointer, 0 for other widths.
inline uint8_t sdata_format(unsigned w) {
  return w == 2 ? kPeSdata2 : w == 4 ? kPeSdata4 : w == 8 ? kPeSdata8 : 0;
}

inline bool is_big(const xol *abfd) { return abfd->target->byte_order == xol_endian_big; }

inline uint64_t get_word(const xol *abfd, const unsigned char *p, unsigned width) {
  return xol_get_bits(p, static_cast<int>(width * 8), is_big(abfd));
}
inline void put_word(const xol *abfd, uint64_t value, unsigned char *p, unsigned width) {
  xol_put_bits(value, p, static_cast<int>(width * 8), is_big(abfd));
}
// A WIDTH-byte value read as signed when the encoding's format is.
inline uint64_t read_encoded(const xol *abfd, const unsigned char *p, unsigned width, uint8_t enc) {
  uint64_t v = get_word(abfd, p, width);
  if ((enc & 8) != 0 && width < 8) {
    uint64_t sign = uint64_t{1} << (width * 8 - 1);
    v = (v ^ sign) - sign;
  }
  return v;
}

// The frame state of the link of INFO.
inline elf_eh_frame_hdr_info *hdr_info(xol_link_info *info) {
  return &reinterpret_cast<elf_link_hash_table *>(info->hash)->eh_info;
}

// The address size of ABFD's frames, by the back end's hook.
unsigned eh_frame_ptr_size(xol *abfd, xol_section *sec);

}  // namespace xol_elflink

// One parsed CIE: the fields that decide whether two CIEs can be merged.
// Heap copies of kept records live in the link's table of merged CIEs.
struct cie {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_column;
  uint64_t augmentation_size;
  // The personality: the index of its relocation while parsing; then the
  // routine's global entry, or for a local symbol its output address.
  union {
    uint64_t reloc_index;
    elf_link_hash_entry *h;
    xol_vma val;
  } personality;
  xol_section *output_sec;
  eh_cie_fde *cie_inf;
  uint8_t per_encoding, lsda_encoding, fde_encoding;
  uint8_t initial_insn_length;
  uint8_t can_make_lsda_relative;
  // Set when the instructions did not fit: such a CIE is never merged.
  uint8_t long_instructions;
  uint8_t initial_instructions[50];
};

#endif
