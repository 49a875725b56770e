// Relocation during an a.out final link: every marked text or data
// section of an a.out input is read, its records applied, and the section
// written at its place in the output; in a relocatable link the records
// are rewritten for the output instead (addresses moved by the section's
// output offset, symbol indexes renumbered to the output symbol table,
// references to defined symbols turned into references to the output
// section that holds them) and appended to the output's tables.  The
// client's relocation pieces (section and symbol relocation link orders)
// become records of their own here too.
//
// A standard (8-byte) record carries its field size, pc-relative and the
// other kinds as bits and takes its addend from the field; an extended
// (12-byte) record names a row of the extended table and carries its
// addend.  In both, INDEX is a symbol index when the record is external
// and a section type (N_TEXT, N_DATA, N_BSS, N_ABS) otherwise; the three
// base rows 14-16 of the extended table also name a symbol when they are
// not external.
#include <cstring>

#include <xol/bytes.h>

#include "aout/aout-final-link.h"
#include "core/messages.h"

using namespace xol_aout;

namespace {

using State = FinalLinkState;

constexpr unsigned kRev32 = 26;

const xol_reloc_howto *std_row(unsigned row) {
  if (row >= AOUT_STD_HOWTO_COUNT) return nullptr;
  const xol_reloc_howto *h = &aout_32_std_howto_table[row];
  return h->type == static_cast<uint32_t>(-1) ? nullptr : h;
}

// The base rows of the extended table, whose index names a symbol.
bool base_row(unsigned type) { return type >= 14 && type <= 16; }

bool unexpected_type(State &st, xol *input) {
  st.info->callbacks->einfo("%P: %B: unexpected relocation type\n", input);
  xol_set_error(xol_error_bad_value);
  return false;
}

bool bad_index(xol *input, xol_section *section) {
  xol_core::report("%B: relocation in section %A refers to a symbol outside the symbol table",
                   input, section);
  xol_set_error(xol_error_bad_value);
  return false;
}

// Whether the field of SIZE bytes at ADDRESS lies inside SECTION.
bool field_inside(xol *input, xol_section *section, uint64_t address, uint64_t size) {
  if (address <= section->size && size <= section->size - address) return true;
  xol_core::report("%B: relocation at 0x%llx outside section %A", input, section,
                   static_cast<unsigned long long>(address));
  xol_set_error(xol_error_bad_value);
  return false;
}

// One input section's records, with what every rule needs.
struct Pass {
  State &st;
  xol *input;
  xol_section *section;
  aout_file_data *ad;
  uint64_t nsyms;

  Pass(State &s, xol *in, xol_section *sec)
      : st(s), input(in), section(sec), ad(aout_data(in)), nsyms(ad->external_symbol_count) {}

  aout_nlist raw_symbol(uint32_t index) const {
    aout_nlist n;
    aout_32_swap_nlist_in(input,
                          static_cast<const unsigned char *>(ad->external_symbols) +
                              uint64_t{index} * AOUT_NLIST_SIZE,
                          &n);
    return n;
  }

  // The name of raw symbol INDEX (below nsyms).
  const char *raw_name(uint32_t index) const {
    aout_nlist n = raw_symbol(index);
    return n.strx < ad->external_string_size ? ad->external_strings + n.strx : "";
  }

  xol_link_hash_entry *entry(uint32_t index) const {
    return ad->symbol_hashes != nullptr ? ad->symbol_hashes[index] : nullptr;
  }

  const char *name_of(xol_link_hash_entry *h, uint32_t index) const {
    return h != nullptr ? h->root.string : raw_name(index);
  }

  // Relocatable link: the output index of the external symbol INDEX whose
  // entry is H (or none).  A symbol not written by its input takes its
  // entry's index, the entry being written now when it has none yet.
  bool output_index(xol_link_hash_entry *h, uint32_t index, uint64_t address, bool use_entry,
                    uint32_t *out) {
    int32_t i = st.symbol_map[index];
    if (i < 0 && h != nullptr && use_entry) {
      if (ah(h)->output_index < 0) {
        ah(h)->output_index = -2;
        ah(h)->written = 0;
        if (!aout_link_write_other_symbol(h, &st) || st.failed) return false;
      }
      i = ah(h)->output_index;
    }
    if (i < 0) {
      if (!st.info->callbacks->unattached_reloc(st.info, name_of(h, index), input, section,
                                                address))
        return false;
      i = 0;
    }
    *out = static_cast<uint32_t>(i);
    return true;
  }

  // Final link: the value of the external symbol behind H; *UNDEFINED
  // when it has none.
  static uint64_t extern_value(xol_link_hash_entry *h, bool *undefined) {
    *undefined = false;
    if (h != nullptr && defined(h)) return definition_address(h);
    if (h != nullptr && h->type == xol_link_hash_type_undefweak) return 0;
    *undefined = true;
    return 0;
  }

  // The back end's say on a record of a final link: false fails, *SKIP
  // leaves the record out.
  bool dynamic_hook(xol_link_hash_entry *h, void *record, uint64_t *relocation, bool *skip) {
    *skip = false;
    const aout_backend_record *be = backend(st.output);
    if (be == nullptr || be->check_dynamic_reloc_hook == nullptr) return true;
    xol_vma rel = *relocation;
    if (!be->check_dynamic_reloc_hook(st.info, input, section, h, record, st.contents, skip, &rel))
      return false;
    *relocation = rel;
    return true;
  }

  bool report_undefined(xol_link_hash_entry *h, uint32_t index, uint64_t address) {
    return st.info->callbacks->undefined_symbol(st.info, name_of(h, index), input, section, address,
                                                true);
  }

  // Applies a final-link relocation; an overflow goes to the client.
  bool apply(const xol_reloc_howto *howto, uint64_t address, uint64_t relocation, int64_t addend,
             xol_link_hash_entry *h, const char *name) {
    xol_reloc_status s = _xol_final_link_relocate(howto, input, section, st.contents, address,
                                                  relocation, static_cast<xol_vma>(addend));
    if (s == xol_reloc_status_overflow)
      return st.info->callbacks->reloc_overflow(
          st.info, h, name, howto->name, static_cast<xol_vma>(addend), input, section, address);
    if (s == xol_reloc_status_ok) return true;
    xol_core::report("%B: relocation at 0x%llx outside section %A", input, section,
                     static_cast<unsigned long long>(address));
    xol_set_error(xol_error_bad_value);
    return false;
  }

  // The name of the section a section record refers to.
  const char *index_section_name(uint32_t index) const {
    xol_section *ts = section_of_index(ad, index);
    return ts != nullptr ? ts->name : "*ABS*";
  }

  // A relocatable link: what a pc-relative field must lose as its
  // section moves.
  int64_t pcrel_move() const {
    return static_cast<int64_t>(section->vma - section->output_section->vma -
                                section->output_offset);
  }
};

// The standard records of one input section, held in st.relocs.
bool relocate_std(Pass &ps, uint64_t count) {
  State &st = ps.st;
  xol_link_info *info = st.info;
  for (uint64_t k = 0; k < count; ++k) {
    unsigned char *rec = st.relocs + k * AOUT_STD_RELOC_SIZE;
    aout_std_reloc r;
    aout_32_swap_std_reloc_record_in(ps.input, rec, &r);
    unsigned row = r.length + 4u * r.pcrel + 8u * r.baserel + 16u * r.jmptable + 32u * r.relative;
    const xol_reloc_howto *howto = std_row(row);
    if (howto == nullptr) return unexpected_type(st, ps.input);
    uint64_t address = r.address;
    if (!field_inside(ps.input, ps.section, address, xol_get_reloc_size(howto))) return false;
    if (r.is_extern && r.index >= ps.nsyms) return bad_index(ps.input, ps.section);
    xol_link_hash_entry *h = r.is_extern ? ps.entry(r.index) : nullptr;
    uint64_t relocation = 0;
    if (info->relocatable) {
      // The record as read names the symbol or section in messages.
      const aout_std_reloc read = r;
      r.address = static_cast<uint32_t>(address + ps.section->output_offset);
      if (r.is_extern && h != nullptr && defined(h)) {
        r.is_extern = 0;
        xol_section *os = h->section->output_section;
        r.index = os != nullptr ? output_type(st.output, os) : N_ABS;
        relocation = definition_address(h);
      } else if (r.is_extern) {
        if (!ps.output_index(h, r.index, address, true, &r.index)) return false;
      } else {
        relocation = adjustment(section_of_index(ps.ad, r.index));
      }
      if (r.pcrel) relocation += static_cast<uint64_t>(ps.pcrel_move());
      aout_32_swap_std_reloc_record_out(st.output, &r, rec);
      if (relocation != 0) {
        xol_reloc_status s =
            _xol_relocate_contents(howto, ps.input, relocation, st.contents + address);
        if (s == xol_reloc_status_overflow &&
            !info->callbacks->reloc_overflow(
                info, h,
                read.is_extern ? ps.name_of(h, read.index) : ps.index_section_name(read.index),
                howto->name, 0, ps.input, ps.section, address))
          return false;
      }
      continue;
    }
    bool undefined = false;
    if (!r.is_extern) {
      relocation = adjustment(section_of_index(ps.ad, r.index));
      if (r.pcrel) relocation += ps.section->vma;
    } else {
      relocation = Pass::extern_value(h, &undefined);
    }
    bool skip;
    if (!ps.dynamic_hook(h, rec, &relocation, &skip)) return false;
    if (skip) continue;
    if (undefined && !info->shared && !r.jmptable && !ps.report_undefined(h, r.index, address))
      return false;
    const char *name = r.is_extern ? ps.name_of(h, r.index) : ps.index_section_name(r.index);
    if (!ps.apply(howto, address, relocation, 0, h, name)) return false;
  }
  return true;
}

// The section adjustment of a raw symbol's section, by its type.
uint64_t symbol_section_adjustment(aout_file_data *ad, unsigned type) {
  unsigned t = type & N_TYPE;
  if (t == N_TEXT || type == N_WEAKT) return adjustment(ad->text_section);
  if (t == N_DATA || type == N_WEAKD) return adjustment(ad->data_section);
  if (t == N_BSS || type == N_WEAKB) return adjustment(ad->bss_section);
  return 0;
}

// The extended records of one input section, held in st.relocs.
bool relocate_ext(Pass &ps, uint64_t count) {
  State &st = ps.st;
  xol_link_info *info = st.info;
  for (uint64_t k = 0; k < count; ++k) {
    unsigned char *rec = st.relocs + k * AOUT_EXT_RELOC_SIZE;
    aout_ext_reloc r;
    aout_32_swap_ext_reloc_record_in(ps.input, rec, &r);
    if (r.type >= AOUT_EXT_HOWTO_COUNT) return unexpected_type(st, ps.input);
    const xol_reloc_howto *howto = &aout_32_ext_howto_table[r.type];
    // The address is signed: a negative one lies outside every section.
    uint64_t address = static_cast<uint64_t>(static_cast<int64_t>(r.address));
    uint64_t field = r.type == kRev32 ? 4 : xol_get_reloc_size(howto);
    if (!field_inside(ps.input, ps.section, address, field)) return false;
    bool base = !r.is_extern && base_row(r.type);
    if ((r.is_extern || base) && r.index >= ps.nsyms) return bad_index(ps.input, ps.section);
    xol_link_hash_entry *h = r.is_extern ? ps.entry(r.index) : nullptr;
    uint64_t relocation = 0;
    if (info->relocatable) {
      if (base_row(r.type) || (r.is_extern && h == nullptr)) {
        if (!ps.output_index(h, r.index, address, false, &r.index)) return false;
      } else if (r.is_extern && defined(h)) {
        r.is_extern = 0;
        xol_section *os = h->section->output_section;
        r.index = os != nullptr ? output_type(st.output, os) : N_ABS;
        relocation = definition_address(h);
      } else if (r.is_extern) {
        if (!ps.output_index(h, r.index, address, true, &r.index)) return false;
      } else {
        relocation = adjustment(section_of_index(ps.ad, r.index));
      }
      if (howto->pc_relative && !howto->pcrel_offset)
        relocation += static_cast<uint64_t>(ps.pcrel_move());
      if (relocation != 0)
        r.addend = static_cast<int32_t>(static_cast<uint32_t>(r.addend + relocation));
      r.address = static_cast<int32_t>(static_cast<uint32_t>(address + ps.section->output_offset));
      aout_32_swap_ext_reloc_record_out(st.output, &r, rec);
      continue;
    }
    bool undefined = false;
    if (base) {
      aout_nlist n = ps.raw_symbol(r.index);
      relocation = symbol_section_adjustment(ps.ad, n.type) + static_cast<uint32_t>(n.value);
    } else if (!r.is_extern) {
      relocation = adjustment(section_of_index(ps.ad, r.index));
      if (howto->pc_relative) relocation += ps.section->vma;
    } else {
      relocation = Pass::extern_value(h, &undefined);
    }
    bool skip;
    if (!ps.dynamic_hook(h, rec, &relocation, &skip)) return false;
    if (skip) continue;
    if (undefined && !info->shared && !base_row(r.type) &&
        !ps.report_undefined(h, r.index, address))
      return false;
    if (r.type == kRev32) {
      // The field in the input's byte order, written back little-endian.
      unsigned char *at = st.contents + address;
      uint64_t v = ps.input->target->byte_order == xol_endian_big ? xol_getb32(at) : xol_getl32(at);
      xol_putl32(v + relocation + static_cast<uint64_t>(static_cast<int64_t>(r.addend)), at);
      continue;
    }
    const char *name = r.is_extern ? ps.name_of(h, r.index) : ps.index_section_name(r.index);
    if (!ps.apply(howto, address, relocation, r.addend, h, name)) return false;
  }
  return true;
}

// The target section of a section piece must be one of the output's.
bool owned_by_output(xol *output, xol_section *target) {
  if (target->owner == output) return true;
  XOL_ASSERT(false);
  xol_core::report("%B: relocation piece against section %A of another file", output, target);
  xol_set_error(xol_error_bad_value);
  return false;
}

// Writes the field of a relocation piece of OS at the piece's offset:
// VALUE through the howto (the field's own bits kept), an overflow going
// to the client.
bool put_piece_field(State &st, xol_section *os, xol_link_order *p, const xol_reloc_howto *howto,
                     xol_link_hash_entry *h, const char *name, uint64_t value) {
  unsigned size = xol_get_reloc_size(howto);
  unsigned char field[8] = {};
  if (size > sizeof field || !field_inside(st.output, os, p->offset, size)) return false;
  xol_reloc_status s = _xol_relocate_contents(howto, st.output, value, field);
  if (s == xol_reloc_status_overflow &&
      !st.info->callbacks->reloc_overflow(st.info, h, name, howto->name, 0, nullptr, nullptr,
                                          p->offset))
    return false;
  return xol_set_section_contents(st.output, os, field, static_cast<int64_t>(p->offset), size);
}

// A final link has no relocation tables: a piece's value goes straight
// into the contents (the target's final address plus the addend, less
// the field's own address when pc-relative).
bool apply_reloc_link_order(State &st, xol_section *os, xol_link_order *p) {
  xol_link_info *info = st.info;
  xol_link_order_reloc *lr = p->reloc;
  const xol_reloc_howto *howto = xol_reloc_type_lookup(st.output, lr->reloc);
  if (howto == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint64_t value = 0;
  const char *name;
  xol_link_hash_entry *h = nullptr;
  if (p->type == xol_link_order_type_section_reloc) {
    name = lr->section->name;
    if (!xol_is_abs_section(lr->section)) {
      if (!owned_by_output(st.output, lr->section)) return false;
      value = lr->section->vma;
    }
  } else {
    name = lr->name;
    h = xol_wrapped_link_hash_lookup(st.output, info, name, false, false, true);
    if (h != nullptr && defined(h)) {
      value = definition_address(h);
    } else if (h == nullptr || h->type != xol_link_hash_type_undefweak) {
      if (!info->callbacks->unattached_reloc(info, name, nullptr, nullptr, p->offset)) return false;
    }
  }
  value += static_cast<uint64_t>(lr->addend);
  if (howto->pc_relative) value -= os->vma + p->offset;
  return put_piece_field(st, os, p, howto, h, name, value);
}

}  // namespace

namespace xol_aout {

bool link_relocate_section(State &st, xol *input, xol_section *section, int64_t *reloc_offset,
                           uint64_t reloc_size) {
  aout_file_data *ad = aout_data(input);
  aout_file_data *od = aout_data(st.output);
  uint64_t size = section->size;
  if (section->output_section == nullptr) {
    xol_core::report("%B: section %A is placed in no output section", input, section);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (size != 0 && !xol_get_section_contents(input, section, st.contents, 0, size)) return false;
  if (reloc_size != 0 &&
      !read_at(input, static_cast<uint64_t>(section->reloc_file_offset), st.relocs, reloc_size))
    return false;
  uint64_t entry = static_cast<uint64_t>(ad->reloc_entry_size);
  if (reloc_size != 0) {
    // The records are rewritten in place: input and output must share
    // their size and byte order.
    if (entry != static_cast<uint64_t>(od->reloc_entry_size) ||
        header_big(input) != header_big(st.output) ||
        (entry != AOUT_STD_RELOC_SIZE && entry != AOUT_EXT_RELOC_SIZE)) {
      XOL_ASSERT(false);
      xol_core::report("%B: relocation records of section %A do not match the output's", input,
                       section);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    Pass ps(st, input, section);
    uint64_t count = reloc_size / entry;
    if (!(entry == AOUT_STD_RELOC_SIZE ? relocate_std(ps, count) : relocate_ext(ps, count)))
      return false;
  }
  if (size != 0 && !xol_set_section_contents(st.output, section->output_section, st.contents,
                                             static_cast<int64_t>(section->output_offset), size))
    return false;
  if (st.info->relocatable && reloc_size != 0) {
    uint64_t n = reloc_size / entry * entry;
    int64_t end = reloc_offset == &st.text_reloc_offset ? st.text_reloc_end : st.data_reloc_end;
    if (*reloc_offset + static_cast<int64_t>(n) > end) {
      XOL_ASSERT(false);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (!seek_to(st.output, *reloc_offset) ||
        xol_bwrite(st.relocs, n, st.output) != static_cast<int64_t>(n))
      return false;
    *reloc_offset += static_cast<int64_t>(n);
  }
  return true;
}

bool write_reloc_link_order(State &st, xol_section *os, xol_link_order *p) {
  xol_link_info *info = st.info;
  xol *output = st.output;
  aout_file_data *od = aout_data(output);
  int64_t *offset, end;
  if (os == od->text_section) {
    offset = &st.text_reloc_offset;
    end = st.text_reloc_end;
  } else if (os == od->data_section) {
    offset = &st.data_reloc_offset;
    end = st.data_reloc_end;
  } else {
    // The driver refuses these before the link starts.
    xol_set_error(xol_error_bad_value);
    return false;
  }
  xol_link_order_reloc *lr = p->reloc;
  if (!info->relocatable) return apply_reloc_link_order(st, os, p);
  uint32_t index = 0;
  bool is_extern;
  const char *name;
  xol_link_hash_entry *h = nullptr;
  if (p->type == xol_link_order_type_section_reloc) {
    xol_section *target = lr->section;
    is_extern = false;
    name = target->name;
    if (xol_is_abs_section(target)) {
      index = N_ABS;
    } else if (!owned_by_output(output, target)) {
      return false;
    } else {
      index = static_cast<uint32_t>(target->target_index);
    }
  } else {
    is_extern = true;
    name = lr->name;
    h = xol_wrapped_link_hash_lookup(output, info, name, false, false, true);
    if (h != nullptr && ah(h)->output_index < 0) {
      ah(h)->output_index = -2;
      ah(h)->written = 0;
      if (!aout_link_write_other_symbol(h, &st) || st.failed) return false;
    }
    // An entry that writes no symbol (a new or indirect one) is as good as
    // none.
    if (h != nullptr && ah(h)->output_index >= 0) {
      index = static_cast<uint32_t>(ah(h)->output_index);
    } else {
      if (!info->callbacks->unattached_reloc(info, name, nullptr, nullptr, p->offset)) return false;
      index = 0;
    }
  }
  const xol_reloc_howto *howto = xol_reloc_type_lookup(output, lr->reloc);
  if (howto == nullptr) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  unsigned char raw[AOUT_EXT_RELOC_SIZE];
  uint64_t entry = static_cast<uint64_t>(od->reloc_entry_size);
  if (entry == AOUT_STD_RELOC_SIZE) {
    aout_std_reloc r{};
    r.address = static_cast<uint32_t>(p->offset);
    r.index = index;
    r.is_extern = is_extern;
    unsigned size = xol_get_reloc_size(howto);
    bool std_row =
        howto >= aout_32_std_howto_table && howto < aout_32_std_howto_table + AOUT_STD_HOWTO_COUNT;
    r.length = static_cast<unsigned char>(std_row     ? howto->type & 3
                                          : size == 8 ? 3
                                          : size == 4 ? 2
                                          : size == 2 ? 1
                                                      : 0);
    r.pcrel = howto->pc_relative ? 1 : 0;
    r.baserel = (howto->type >> 3) & 1;
    r.jmptable = (howto->type >> 4) & 1;
    r.relative = (howto->type >> 5) & 1;
    // The addend lives in the field.
    if (lr->addend != 0 &&
        !put_piece_field(st, os, p, howto, h, name, static_cast<uint64_t>(lr->addend)))
      return false;
    aout_32_swap_std_reloc_record_out(output, &r, raw);
  } else {
    aout_ext_reloc r{};
    r.address = static_cast<int32_t>(static_cast<uint32_t>(p->offset));
    r.index = index;
    r.is_extern = is_extern;
    r.type = static_cast<unsigned char>(howto->type);
    r.addend = static_cast<int32_t>(lr->addend);
    aout_32_swap_ext_reloc_record_out(output, &r, raw);
  }
  if (*offset + static_cast<int64_t>(entry) > end) {
    XOL_ASSERT(false);
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (!seek_to(output, *offset) || xol_bwrite(raw, entry, output) != static_cast<int64_t>(entry))
    return false;
  *offset += static_cast<int64_t>(entry);
  return true;
}

}  // namespace xol_aout
