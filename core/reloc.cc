// The generic relocation engine.
//
// A howto describes one relocation type: the field is 1, 2, 4 or 8 bytes
// (the size code), read in the target's data byte order; the value is
// shifted right by `rightshift` and left by `bitpos`, added to the bits of
// the field under `src_mask` (the addend stored in place) and written back
// under `dst_mask`.  Overflow is judged on the value before it is shifted
// into place, in one of three ways (signed, unsigned, bitfield), within the
// target's address size.
//
// Two kinds of callers apply relocations here: readers that want contents
// relocated for a final result (debug readers, the generic linker), which
// go through xol_perform_relocation with no output descriptor, and linkers
// writing relocatable output, which adjust the relocation records instead
// (xol_perform_relocation with an output, xol_install_relocation).  Back
// ends of a final link call _xol_final_link_relocate and
// _xol_relocate_contents directly.
//
// Every field written here is first checked to lie inside the bytes the
// caller handed over; a field outside them is "out of range" and nothing
// is touched.  Masks and shifts are computed for every width from 0 to 64
// bits without relying on shifts by the word size.
#include <xol/reloc.h>

#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"

namespace {

// The low N bits set; every bit for 0 and for 64 or more.
constexpr uint64_t low_bits(unsigned int n) {
  return (n == 0 || n >= 64) ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Logical shifts that give 0 for a count of 64 or more.
constexpr uint64_t shift_right(uint64_t value, unsigned int count) {
  return count >= 64 ? 0 : value >> count;
}
constexpr uint64_t shift_left(uint64_t value, unsigned int count) {
  return count >= 64 ? 0 : value << count;
}

[[noreturn]] void internal_error(int line, const char *function) {
  _xol_abort(__FILE__, line, function);
}

// Reads the field of BYTES bytes at P in ABFD's data byte order; false for a
// width the readers do not have.
bool read_field(const xol *abfd, unsigned int bytes, const uint8_t *p, uint64_t *x) {
  const xol_target *t = abfd->target;
  switch (bytes) {
    case 1: *x = p[0]; return true;
    case 2: *x = t->get16(p); return true;
    case 4: *x = t->get32(p); return true;
    case 8: *x = t->get64(p); return true;
    default: return false;
  }
}

void write_field(const xol *abfd, unsigned int bytes, uint8_t *p, uint64_t x) {
  const xol_target *t = abfd->target;
  switch (bytes) {
    case 1: p[0] = static_cast<uint8_t>(x); break;
    case 2: t->put16(x, p); break;
    case 4: t->put32(x, p); break;
    case 8: t->put64(x, p); break;
  }
}

// Bytes of SECTION available to relocation, in octets.
uint64_t section_limit_octets(const xol *abfd, const xol_section *section) {
  bool writing = abfd->direction == xol_direction_write || abfd->direction == xol_direction_both;
  uint64_t size = (!writing && section->raw_size != 0) ? section->raw_size : section->size;
  unsigned int opb = xol_octets_per_byte(abfd);
  if (opb == 0) opb = 1;
  return size / opb * opb;
}

// Whether a field of FIELD octets at octet OCTETS lies within LIMIT octets.
bool field_fits(uint64_t octets, uint64_t field, uint64_t limit) {
  return octets <= limit && field <= limit - octets;
}

// OFFSET (in bytes of the section) in octets; false on overflow.
bool offset_octets(const xol *abfd, xol_vma offset, uint64_t *octets) {
  unsigned int opb = xol_octets_per_byte(abfd);
  if (opb == 0) opb = 1;
  return !__builtin_mul_overflow(offset, static_cast<uint64_t>(opb), octets);
}

// x = (x & ~dst_mask) | (((x & src_mask) + value) & dst_mask).
uint64_t merge_field(const xol_reloc_howto *howto, uint64_t x, uint64_t value) {
  return (x & ~howto->dst_mask) | (((x & howto->src_mask) + value) & howto->dst_mask);
}

// Applies VALUE (not yet shifted) to the field at LOCATION for one of the
// size codes in HANDLED; other codes give xol_reloc_status_other.
xol_reloc_status apply_value(const xol *abfd, const xol_reloc_howto *howto, uint64_t value,
                             uint8_t *location, bool handle_negative_short) {
  value = shift_left(shift_right(value, howto->rightshift), howto->bitpos);
  uint64_t x;
  switch (howto->size) {
    case 0:
    case 1:
    case 2:
    case 4: {
      unsigned int bytes = xol_get_reloc_size(howto);
      read_field(abfd, bytes, location, &x);
      write_field(abfd, bytes, location, merge_field(howto, x, value));
      return xol_reloc_status_ok;
    }
    case -1:
      if (!handle_negative_short) return xol_reloc_status_other;
      read_field(abfd, 2, location, &x);
      write_field(abfd, 2, location, merge_field(howto, x, -value));
      return xol_reloc_status_ok;
    case -2:
      read_field(abfd, 4, location, &x);
      write_field(abfd, 4, location, merge_field(howto, x, -value));
      return xol_reloc_status_ok;
    case 3: return xol_reloc_status_ok;
    default: return xol_reloc_status_other;
  }
}

bool is_coff_but_not_intel(const xol *abfd) {
  const xol_target *t = abfd->target;
  return t->flavour == xol_flavour_coff && std::strcmp(t->name, "coff-Intel-little") != 0 &&
         std::strcmp(t->name, "coff-Intel-big") != 0;
}

xol_vma output_vma(const xol_section *section) {
  return section->output_section != nullptr ? section->output_section->vma : 0;
}

}  // namespace

extern "C" unsigned int xol_get_reloc_size(const xol_reloc_howto *howto) {
  switch (howto->size) {
    case 0: return 1;
    case 1:
    case -1: return 2;
    case 2:
    case -2: return 4;
    case 3: return 0;
    case 4: return 8;
    case 8: return 16;
    default: internal_error(__LINE__, __func__);
  }
}

extern "C" xol_reloc_status xol_check_overflow(xol_overflow_check check, unsigned int bitsize,
                                               unsigned int rightshift, unsigned int addrsize,
                                               xol_vma relocation) {
  const uint64_t fieldmask = low_bits(bitsize);
  const uint64_t addrmask = low_bits(addrsize) | shift_left(fieldmask, rightshift);
  const uint64_t a = shift_right(relocation & addrmask, rightshift);
  uint64_t signmask;
  switch (check) {
    case xol_overflow_check_none: return xol_reloc_status_ok;
    case xol_overflow_check_unsigned:
      return (a & ~fieldmask) != 0 ? xol_reloc_status_overflow : xol_reloc_status_ok;
    case xol_overflow_check_signed: signmask = ~(fieldmask >> 1); break;
    case xol_overflow_check_bitfield: signmask = ~fieldmask; break;
    default: internal_error(__LINE__, __func__);
  }
  const uint64_t s = a & signmask;
  if (s != 0 && s != (shift_right(addrmask, rightshift) & signmask))
    return xol_reloc_status_overflow;
  return xol_reloc_status_ok;
}

extern "C" xol_reloc_status _xol_relocate_contents(const xol_reloc_howto *howto, xol *input,
                                                   xol_vma relocation, uint8_t *location) {
  const unsigned int bytes = xol_get_reloc_size(howto);
  uint64_t x;
  if (!read_field(input, bytes, location, &x)) internal_error(__LINE__, __func__);
  if (howto->size < 0) relocation = -relocation;

  xol_reloc_status flag = xol_reloc_status_ok;
  if (howto->overflow_check != xol_overflow_check_none) {
    const unsigned int rightshift = howto->rightshift;
    const unsigned int bitpos = howto->bitpos;
    const uint64_t fieldmask = low_bits(howto->bitsize);
    const uint64_t addrmask =
        low_bits(xol_arch_bits_per_address(input)) | shift_left(fieldmask, rightshift);
    const uint64_t m = shift_right(addrmask, rightshift);
    const uint64_t a = shift_right(relocation & addrmask, rightshift);
    uint64_t b = shift_right(x & howto->src_mask & addrmask, bitpos);
    uint64_t signmask;
    switch (howto->overflow_check) {
      case xol_overflow_check_unsigned:
        if (((a | b | (m & (a + b))) & ~fieldmask) != 0) flag = xol_reloc_status_overflow;
        break;
      case xol_overflow_check_signed:
      case xol_overflow_check_bitfield: {
        signmask =
            howto->overflow_check == xol_overflow_check_signed ? ~(fieldmask >> 1) : ~fieldmask;
        const uint64_t ss = a & signmask;
        if (ss != 0 && ss != (m & signmask)) flag = xol_reloc_status_overflow;
        // Sign-extend the addend in the field from the top bit of its mask.
        const uint64_t field_src = shift_right(howto->src_mask, bitpos);
        if (field_src != 0) {
          const uint64_t top = uint64_t{1} << (63 - __builtin_clzll(field_src));
          b = (b ^ top) - top;
        }
        const uint64_t sum = a + b;
        if ((~(a ^ b) & (a ^ sum) & signmask & m) != 0) flag = xol_reloc_status_overflow;
        break;
      }
      default: internal_error(__LINE__, __func__);
    }
  }

  const uint64_t value = shift_left(shift_right(relocation, howto->rightshift), howto->bitpos);
  write_field(input, bytes, location, merge_field(howto, x, value));
  return flag;
}

extern "C" xol_reloc_status _xol_final_link_relocate(const xol_reloc_howto *howto, xol *input,
                                                     xol_section *input_section, uint8_t *contents,
                                                     xol_vma offset, xol_vma value,
                                                     xol_vma addend) {
  uint64_t octets;
  if (!offset_octets(input, offset, &octets) ||
      !field_fits(octets, xol_get_reloc_size(howto), section_limit_octets(input, input_section)))
    return xol_reloc_status_out_of_range;

  xol_vma relocation = value + addend;
  if (howto->pc_relative) {
    relocation -= output_vma(input_section) + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= offset;
  }
  return _xol_relocate_contents(howto, input, relocation, contents + octets);
}

extern "C" void _xol_clear_contents(const xol_reloc_howto *howto, xol *input,
                                    xol_section *input_section, uint8_t *location) {
  const unsigned int bytes = xol_get_reloc_size(howto);
  uint64_t x;
  if (!read_field(input, bytes, location, &x)) internal_error(__LINE__, __func__);
  x &= ~howto->dst_mask;
  // A zero pair would end a range list early: use all ones there.
  if (input_section != nullptr && input_section->name != nullptr &&
      std::strcmp(input_section->name, ".debug_ranges") == 0)
    x |= howto->dst_mask;
  write_field(input, bytes, location, x);
}

extern "C" xol_reloc_status xol_perform_relocation(xol *abfd, xol_reloc *reloc, void *data,
                                                   xol_section *input_section, xol *output,
                                                   char **error_message) {
  const xol_reloc_howto *howto = reloc->howto;
  xol_symbol *symbol = *reloc->symbol;

  if (xol_is_abs_section(symbol->section) && output != nullptr) {
    reloc->offset += input_section->output_offset;
    return xol_reloc_status_ok;
  }

  xol_reloc_status flag = xol_reloc_status_ok;
  if (xol_is_und_section(symbol->section) && (symbol->flags & SYMF_WEAK) == 0 && output == nullptr)
    flag = xol_reloc_status_undefined;

  if (howto == nullptr) return xol_reloc_status_other;
  if (howto->special_function != nullptr) {
    xol_reloc_status cont =
        howto->special_function(abfd, reloc, symbol, data, input_section, output, error_message);
    if (cont != xol_reloc_status_continue) return cont;
  }

  // The field's place, from the offset as the relocation gave it.
  uint64_t octets;
  if (!offset_octets(abfd, reloc->offset, &octets) ||
      !field_fits(octets, xol_get_reloc_size(howto), section_limit_octets(abfd, input_section)))
    return xol_reloc_status_out_of_range;

  xol_vma relocation = xol_is_com_section(symbol->section) ? 0 : symbol->value;
  xol_section *reloc_target_output = symbol->section->output_section;
  if (reloc_target_output != nullptr && (output == nullptr || howto->partial_inplace))
    relocation += reloc_target_output->vma;
  relocation += symbol->section->output_offset;
  relocation += reloc->addend;

  if (howto->pc_relative) {
    relocation -= output_vma(input_section) + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= reloc->offset;
  }

  if (output != nullptr) {
    reloc->offset += input_section->output_offset;
    if (!howto->partial_inplace) {
      // The value goes into the relocation; the contents stay as they are.
      reloc->addend = relocation;
      return flag;
    }
    if (is_coff_but_not_intel(abfd)) {
      relocation -= reloc->addend;
      reloc->addend = 0;
    } else {
      reloc->addend = relocation;
    }
  } else {
    reloc->addend = 0;
  }

  if (howto->overflow_check != xol_overflow_check_none && flag == xol_reloc_status_ok)
    flag = xol_check_overflow(howto->overflow_check, howto->bitsize, howto->rightshift,
                              xol_arch_bits_per_address(abfd), relocation);

  xol_reloc_status applied =
      apply_value(abfd, howto, relocation, static_cast<uint8_t *>(data) + octets, true);
  return applied == xol_reloc_status_ok ? flag : applied;
}

extern "C" xol_reloc_status xol_install_relocation(xol *abfd, xol_reloc *reloc, void *data_start,
                                                   xol_vma data_start_offset,
                                                   xol_section *input_section,
                                                   char **error_message) {
  const xol_reloc_howto *howto = reloc->howto;
  xol_symbol *symbol = *reloc->symbol;

  if (xol_is_abs_section(symbol->section)) {
    reloc->offset += input_section->output_offset;
    return xol_reloc_status_ok;
  }

  if (howto == nullptr) return xol_reloc_status_other;
  if (howto->special_function != nullptr) {
    // The special function sees the buffer as if it held the section from
    // its start.
    void *data = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(data_start) -
                                          static_cast<uintptr_t>(data_start_offset));
    xol_reloc_status cont =
        howto->special_function(abfd, reloc, symbol, data, input_section, abfd, error_message);
    if (cont != xol_reloc_status_continue) return cont;
  }

  // The field must lie within the section and within the caller's buffer,
  // which holds the section from DATA_START_OFFSET on.
  uint64_t octets;
  if (!offset_octets(abfd, reloc->offset, &octets) || octets < data_start_offset ||
      !field_fits(octets, xol_get_reloc_size(howto), section_limit_octets(abfd, input_section)))
    return xol_reloc_status_out_of_range;

  xol_vma relocation = xol_is_com_section(symbol->section) ? 0 : symbol->value;
  if (howto->partial_inplace && symbol->section->output_section != nullptr)
    relocation += symbol->section->output_section->vma;
  relocation += symbol->section->output_offset;
  relocation += reloc->addend;

  if (howto->pc_relative) {
    relocation -= output_vma(input_section) + input_section->output_offset;
    if (howto->pcrel_offset && howto->partial_inplace) relocation -= reloc->offset;
  }

  reloc->offset += input_section->output_offset;
  if (!howto->partial_inplace) {
    reloc->addend = relocation;
    return xol_reloc_status_ok;
  }
  if (is_coff_but_not_intel(abfd)) {
    relocation -= reloc->addend;
    if (std::strcmp(abfd->target->name, "coff-z8k") != 0) reloc->addend = 0;
  } else {
    reloc->addend = relocation;
  }

  xol_reloc_status flag = xol_reloc_status_ok;
  if (howto->overflow_check != xol_overflow_check_none)
    flag = xol_check_overflow(howto->overflow_check, howto->bitsize, howto->rightshift,
                              xol_arch_bits_per_address(abfd), relocation);

  uint8_t *location = static_cast<uint8_t *>(data_start) + (octets - data_start_offset);
  xol_reloc_status applied = apply_value(abfd, howto, relocation, location, false);
  return applied == xol_reloc_status_ok ? flag : applied;
}

namespace {

// The constructor howto: a 32-bit address, as wide as the address on a
// 32-bit target.
const xol_reloc_howto ctor_howto = {
    .type = 0,
    .rightshift = 0,
    .size = 2,
    .bitsize = 32,
    .pc_relative = false,
    .bitpos = 0,
    .overflow_check = xol_overflow_check_none,
    .special_function = nullptr,
    .name = "VRT32",
    .partial_inplace = false,
    .src_mask = 0xffffffff,
    .dst_mask = 0xffffffff,
    .pcrel_offset = true,
};

// The no-op howto of relocations against discarded sections.
const xol_reloc_howto none_howto = {
    .type = 0,
    .rightshift = 0,
    .size = 0,
    .bitsize = 0,
    .pc_relative = false,
    .bitpos = 0,
    .overflow_check = xol_overflow_check_none,
    .special_function = nullptr,
    .name = "unused",
    .partial_inplace = false,
    .src_mask = 0,
    .dst_mask = 0,
    .pcrel_offset = false,
};

}  // namespace

extern "C" const xol_reloc_howto *xol_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  return abfd->target->reloc_type_lookup(abfd, code);
}

extern "C" const xol_reloc_howto *xol_reloc_name_lookup(xol *abfd, const char *name) {
  return abfd->target->reloc_name_lookup(abfd, name);
}

extern "C" const xol_reloc_howto *xol_default_reloc_type_lookup(xol *abfd, xol_reloc_code code) {
  // A constructor entry is as wide as an address: only the 32-bit howto
  // exists, so 64-bit targets get none rather than a truncated field.
  if (code == XOL_RELOC_CTOR && xol_arch_bits_per_address(abfd) == 32) return &ctor_howto;
  xol_assert(__FILE__, __LINE__);
  return nullptr;
}

extern "C" bool xol_generic_relax_section(xol *abfd, xol_section *section, xol_link_info *info,
                                          bool *again) {
  (void)abfd;
  (void)section;
  if (info->relocatable)
    info->callbacks->einfo(xol_core::translate("%P%F: --relax and -r may not be used together\n"));
  *again = false;
  return true;
}

extern "C" bool xol_generic_gc_sections(xol *abfd, xol_link_info *info) {
  (void)abfd;
  (void)info;
  return true;
}

extern "C" bool xol_generic_merge_sections(xol *abfd, xol_link_info *info) {
  (void)abfd;
  (void)info;
  return true;
}

extern "C" bool xol_generic_lookup_section_flags(xol_link_info *info,
                                                 struct xol_flag_info *flaginfo,
                                                 xol_section *section) {
  (void)info;
  (void)section;
  if (flaginfo == nullptr) return true;
  xol_core::report("INPUT_SECTION_FLAGS are not supported.\n");
  return false;
}

extern "C" uint8_t *xol_generic_get_relocated_section_contents(xol *abfd, xol_link_info *info,
                                                               xol_link_order *link_order,
                                                               uint8_t *data, bool relocatable,
                                                               xol_symbol **symbols) {
  xol_section *input_section = link_order->section;
  xol *input_bfd = input_section->owner;
  uint8_t *const given = data;

  int64_t reloc_size = xol_get_reloc_upper_bound(input_bfd, input_section);
  if (reloc_size < 0) return nullptr;
  if (!xol_get_full_section_contents(input_bfd, input_section, &data)) return nullptr;
  if (reloc_size == 0) return data;

  xol_reloc **relocs = static_cast<xol_reloc **>(std::malloc(static_cast<size_t>(reloc_size)));
  int64_t reloc_count = -1;
  const uint64_t limit = section_limit_octets(input_bfd, input_section);
  if (relocs == nullptr) {
    xol_set_error(xol_error_no_memory);
    goto fail;
  }
  reloc_count = xol_canonicalize_reloc(input_bfd, input_section, relocs, symbols);
  if (reloc_count < 0) goto fail;

  for (int64_t i = 0; i < reloc_count; ++i) {
    xol_reloc *reloc = relocs[i];
    char *error_message = nullptr;
    xol_reloc_status status;
    xol_symbol *symbol = *reloc->symbol;
    xol_section *symbol_section = symbol->section;

    // A relocation without a howto (a type the reader could not map)
    // cannot be applied.
    if (reloc->howto == nullptr) {
      xol_set_error(xol_error_bad_value);
      goto fail;
    }

    if (!xol_is_abs_section(symbol_section) && symbol_section->output_section != nullptr &&
        xol_is_abs_section(symbol_section->output_section) &&
        symbol_section->info_kind != xol_section_info_kind_merge &&
        symbol_section->info_kind != xol_section_info_kind_just_symbols) {
      // Against a discarded section: the field becomes a neutral value and
      // the relocation a no-op against the absolute section.
      uint64_t octets;
      if (!offset_octets(input_bfd, reloc->offset, &octets) ||
          !field_fits(octets, xol_get_reloc_size(reloc->howto), limit)) {
        status = xol_reloc_status_out_of_range;
      } else {
        _xol_clear_contents(reloc->howto, input_bfd, input_section, data + octets);
        reloc->symbol = xol_abs_section_ptr->symbol_slot;
        reloc->addend = 0;
        reloc->howto = &none_howto;
        status = xol_reloc_status_ok;
      }
    } else {
      status = xol_perform_relocation(input_bfd, reloc, data, input_section,
                                      relocatable ? abfd : nullptr, &error_message);
    }

    if (relocatable) {
      xol_section *os = input_section->output_section;
      os->output_relocs[os->reloc_count++] = reloc;
    }

    switch (status) {
      case xol_reloc_status_ok: break;
      case xol_reloc_status_undefined:
        if (!info->callbacks->undefined_symbol(info, (*reloc->symbol)->name, input_bfd,
                                               input_section, reloc->offset, true))
          goto fail;
        break;
      case xol_reloc_status_dangerous:
        if (error_message == nullptr) xol_assert(__FILE__, __LINE__);
        if (!info->callbacks->reloc_dangerous(info, error_message, input_bfd, input_section,
                                              reloc->offset))
          goto fail;
        break;
      case xol_reloc_status_overflow:
        if (!info->callbacks->reloc_overflow(info, nullptr, (*reloc->symbol)->name,
                                             reloc->howto->name, reloc->addend, input_bfd,
                                             input_section, reloc->offset))
          goto fail;
        break;
      case xol_reloc_status_out_of_range:
        info->callbacks->einfo(
            xol_core::translate("%X%P: %B(%A): relocation \"%R\" goes out of range\n"), abfd,
            input_section, reloc);
        goto fail;
      default: internal_error(__LINE__, __func__);
    }
  }

  std::free(relocs);
  return data;

fail:
  std::free(relocs);
  if (data != given) std::free(data);
  return nullptr;
}
