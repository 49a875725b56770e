// a.out objects: the exec header, recognition once a target has accepted
// a header, the three fixed sections, the machine field, and the packing
// that fixes sizes and addresses before a file is written.
//
// The exec header is eight 32-bit words: info (magic in bits 0-15,
// machine in 16-23, flags in 24-31), the text, data and bss sizes, the
// symbol table size, the entry address and the two relocation table sizes.
// The magic chooses the layout: OMAGIC puts data right after text, NMAGIC
// starts data on a segment boundary, ZMAGIC pads text and data to pages
// for demand paging, and QMAGIC is ZMAGIC with the header counted inside
// the first text page.  Where the sections start in the file and in memory
// when a file is read is the target's placement callback (i386linux.cc).
#include <sys/stat.h>

#include <cstring>

#include <xol/arch.h>

#include "aout/aout-internal.h"
#include "core/messages.h"
#include "core/view.h"

namespace xol_aout {

// Gives -1 when the size can't be found, which fits_file takes as unknown, not as an error.
int64_t file_size(xol *abfd) {
  struct stat st;
  if (xol_stat(abfd, &st) != 0) return -1;
  return st.st_size;
}

bool fits_file(xol *abfd, uint64_t pos, uint64_t size) {
  int64_t fsize = file_size(abfd);
  uint64_t end;
  // A range may end exactly at the end of the file: in 100 bytes, position 60 with size 40 fits
  // and size 41 does not. When the file size is unknown, only the overflow test and the signed
  // 64-bit limit remain.
  if (__builtin_add_overflow(pos, size, &end) || end > static_cast<uint64_t>(INT64_MAX) ||
      (fsize >= 0 && end > static_cast<uint64_t>(fsize))) {
    xol_set_error(xol_error_file_truncated);
    return false;
  }
  return true;
}

bool read_at(xol *abfd, uint64_t pos, void *buf, uint64_t size) {
  return xol_core::read_bytes(abfd, pos, buf, size);
}

// Returns malloc memory that the caller must free, holding size bytes from the file followed by
// extra zero bytes. The zeros can serve, for example, to terminate a string table.
unsigned char *read_heap(xol *abfd, uint64_t pos, uint64_t size, uint64_t extra) {
  uint64_t total;
  if (__builtin_add_overflow(size, extra, &total)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  // The range is checked against the file before anything is allocated.
  xol_core::View view = xol_core::View::read(abfd, pos, size);
  if (!view) return nullptr;
  // A request for zero bytes still allocates one, so null always means failure.
  auto *buf = static_cast<unsigned char *>(std::malloc(total ? total : 1));
  if (buf == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (size != 0) std::memcpy(buf, view.data(), size);
  if (extra != 0) std::memset(buf + size, 0, extra);
  return buf;
}

// A demand-paged file maps the stretch from text to data in one piece, so a read-only section with
// contents can live in the gap without a header field of its own.
bool between_text_and_data(xol *abfd, const xol_section *section) {
  aout_file_data *data = aout_data(abfd);
  const xol_section *text = data->text_section, *dat = data->data_section;
  if ((section->flags & (SECF_HAS_CONTENTS | SECF_READONLY)) != (SECF_HAS_CONTENTS | SECF_READONLY))
    return false;
  if (text == nullptr || dat == nullptr || (abfd->flags & FILEF_DEMAND_PAGED) == 0) return false;
  uint64_t end;
  // Both edges may touch. With text at 0x1000 of size 0x500 and data at 0x2000, a section at
  // 0x1500 of size 0xb00 just fits. A section whose end wraps around is refused.
  return section->vma >= text->vma + text->size &&
         !__builtin_add_overflow(section->vma, section->size, &end) && end <= dat->vma;
}

}  // namespace xol_aout

using namespace xol_aout;

namespace {

// Makes a zeroed per-file data record whose header pointer is its own.
aout_file_data *new_file_data(xol *abfd) {
  // exec_header points into the record itself, so a record copied bytewise must have this pointer
  // set again, as aout_32_some_aout_object_p does.
  auto *data = static_cast<aout_file_data *>(xol_zalloc(abfd, sizeof(aout_file_data)));
  if (data != nullptr) data->exec_header = &data->exec_header_storage;
  return data;
}

// The layout of an OMAGIC output.
void pack_omagic(xol *abfd, aout_file_data *ad) {
  // Works in the order text, data, bss, because each default address comes from the end of the
  // section before. Addresses marked vma_set are left alone.
  aout_exec_header *exec = ad->exec_header;
  xol_section *text = ad->text_section, *data = ad->data_section, *bss = ad->bss_section;
  text->file_offset = ad->exec_header_size;
  if (!text->vma_set) text->vma = 0;
  if (!data->vma_set) data->vma = text->vma + text->size;
  // Data follows text directly in the file, even when its address was set elsewhere in memory.
  data->file_offset = static_cast<int64_t>(ad->exec_header_size + text->size);
  if (!bss->vma_set) {
    bss->vma = data->vma + data->size;
  } else if (bss->vma > data->vma + data->size) {
    // The gap between data and bss is filled in the file.
    int32_t gap = static_cast<int32_t>(bss->vma - (data->vma + data->size));
    data->size += static_cast<int64_t>(gap);
  }
  bss->file_offset = data->file_offset + static_cast<int64_t>(data->size);
  exec->text = text->size;
  exec->data = data->size;
  exec->bss = bss->size;
  // Only the low half, the magic, is replaced; the machine and flag bits above it stay.
  exec->info = (exec->info & 0xffff0000u) | OMAGIC;
}

// The layout of an NMAGIC output.
void pack_nmagic(xol *abfd, aout_file_data *ad) {
  aout_exec_header *exec = ad->exec_header;
  xol_section *text = ad->text_section, *data = ad->data_section, *bss = ad->bss_section;
  text->file_offset = ad->exec_header_size;
  if (!text->vma_set) text->vma = 0;
  data->file_offset = static_cast<int64_t>(ad->exec_header_size + text->size);
  // The segment gap exists in memory only: the file offset above was taken without it.
  if (!data->vma_set) data->vma = align_up(text->vma + text->size, ad->segment_size);
  uint64_t unpadded = data->size;
  uint32_t end = static_cast<uint32_t>(data->vma + data->size);
  uint32_t align = uint32_t{1} << bss->alignment_power;
  // Bytes from the end of data to the next boundary of the bss alignment. An end of 0x2005 with
  // alignment 4 gives 3; an aligned end gives 0. The sum is done in 32 bits, the width of an a.out
  // address.
  uint32_t pad = ((end + align - 1) & ~(align - 1)) - end;
  data->size += static_cast<int64_t>(static_cast<int32_t>(pad));
  if (!bss->vma_set) bss->vma = data->vma + unpadded;
  exec->text = text->size;
  exec->data = data->size;
  exec->bss = bss->size;
  exec->info = (exec->info & 0xffff0000u) | NMAGIC;
}

// The layout of a ZMAGIC or QMAGIC output.
void pack_zmagic(xol *abfd, aout_file_data *ad) {
  // Text is settled first, since its padded size decides where data goes in memory and in the
  // file. The section sizes and the header sizes part ways here: the header counts whole pages,
  // and may count the exec header as text.
  aout_exec_header *exec = ad->exec_header;
  const aout_backend_record *be = backend(abfd);
  xol_section *text = ad->text_section, *data = ad->data_section, *bss = ad->bss_section;
  uint64_t h = ad->exec_header_size, page = ad->page_size;
  bool relocatable = (abfd->flags & FILEF_HAS_RELOCS) != 0;
  // A ZMAGIC file whose entry lies beyond the header in its page is read
  // as one of the new style, with the header in the first text page (a
  // copy of such a file has that entry), so it is written that way too:
  // the old layout would put its text where the reader does not look.
  bool entry_past_header = page != 0 && (abfd->start_address & (page - 1)) >= h;
  // Three separate grounds put the header in the first text page: the target's rule, the QMAGIC
  // format, or the entry address.
  bool inside = (be != nullptr && be->header_counted_in_text) ||
                ad->subformat == aout_subformat_qmagic || entry_past_header;
  uint64_t default_text = be != nullptr ? be->default_text_address : 0;
  uint64_t pad = 0;
  if (inside) {
    text->file_offset = static_cast<int64_t>(h);
    if (!text->vma_set)
      text->vma = relocatable ? 0 : h + default_text;
    else
      pad = (h - text->vma) & (page - 1);
    // Header and text together fill whole pages, and the header's share is then taken off. A
    // header of 0x20 and text of 0x1500 make 0x1520, rounded to 0x2000, so text becomes 0x1fe0.
    text->size = pad + align_up(h + text->size, page) - h;
  } else {
    text->file_offset = static_cast<int64_t>(ad->zmagic_text_offset);
    if (!text->vma_set)
      text->vma = relocatable ? 0 : default_text;
    else
      pad = (0 - text->vma) & (page - 1);
    text->size = pad + align_up(text->size, page);
  }
  if (!data->vma_set) data->vma = align_up(text->vma + text->size, ad->segment_size);
  // For targets that want it, text is stretched to reach data, so the file has no hole between
  // them. This must come before the data file offset is derived from the text size.
  if (be != nullptr && be->zmagic_text_to_data && data->vma - text->vma != text->size)
    text->size = data->vma - text->vma;
  data->file_offset = text->file_offset + static_cast<int64_t>(text->size);
  exec->text = text->size;
  // Puts the header's share back in the size field only: the section's 0x1fe0 is written as
  // 0x2000. The section size itself must not change, as the data offset was built on it.
  if (inside && (be == nullptr || !be->header_outside_text_size)) exec->text += h;
  exec->info =
      (exec->info & 0xffff0000u) | (ad->subformat == aout_subformat_qmagic ? QMAGIC : ZMAGIC);
  data->size = align_up(data->size, uint64_t{1} << bss->alignment_power);
  // The header gives data in whole pages, while the section keeps its smaller size.
  exec->data = align_up(data->size, page);
  if (!bss->vma_set) bss->vma = data->vma + data->size;
  // When bss follows data directly, the zeros that fill data's last page already cover the start
  // of bss, so the header asks for less. Data of 0x1234 is written as 0x2000, leaving 0xdcc; a bss
  // of 0x1000 then needs 0x234, and one of 0x500 needs 0.
  if (align_up(bss->vma, uint64_t{1} << bss->alignment_power) == data->vma + data->size) {
    uint64_t padding = exec->data - data->size;
    exec->bss = padding > bss->size ? 0 : bss->size - padding;
  } else {
    // A bss placed apart from data gets nothing from that padding and keeps its full size.
    exec->bss = bss->size;
  }
}

}  // namespace

extern "C" {

// Cleared first, so a field that the layout table does not fill reads as zero. Byte order comes
// from header_big, which may be asked separately from the data's order.
void aout_32_swap_exec_header_in(xol *abfd, const void *raw, aout_exec_header *exec) {
  std::memset(exec, 0, sizeof *exec);
  xol_core::swap_in(kExecHeader, raw, exec, header_big(abfd));
}

void aout_32_swap_exec_header_out(xol *abfd, const aout_exec_header *exec, void *raw) {
  xol_core::swap_out(kExecHeader, *exec, raw, header_big(abfd));
}

// Starts a file with an empty record: no sections yet and the magic undecided, so that the packing
// can still choose a layout.
bool aout_32_mkobject(xol *abfd) {
  aout_file_data *data = new_file_data(abfd);
  if (data == nullptr) return false;
  abfd->format_data = data;
  return true;
}

// Can be called repeatedly: slots already filled are skipped. Reading and packing both rely on it,
// since they use the three sections without testing for null.
bool aout_32_make_sections(xol *abfd) {
  aout_file_data *data = aout_data(abfd);
  struct Slot {
    xol_section *aout_file_data::*member;
    const char *name;
    int index;
  };
  static constexpr Slot kSlots[] = {{&aout_file_data::text_section, ".text", 4},
                                    {&aout_file_data::data_section, ".data", 6},
                                    {&aout_file_data::bss_section, ".bss", 8}};
  for (const Slot &slot : kSlots) {
    if (data->*slot.member != nullptr) continue;
    // Making the section may run aout_32_new_section_hook, which can fill the slot itself; hence
    // the second test further down.
    xol_section *section = xol_make_section(abfd, slot.name);
    if (section == nullptr) return false;
    // The new-section hook takes the section only for an object.
    if (data->*slot.member == nullptr) {
      data->*slot.member = section;
      section->target_index = slot.index;
    }
  }
  return true;
}

// The first section of each fixed name takes the slot, and a later one with the same name is an
// ordinary section. The target indexes 4, 6 and 8 must agree with the table in
// aout_32_make_sections.
bool aout_32_new_section_hook(xol *abfd, xol_section *section) {
  if (abfd->arch != nullptr) section->alignment_power = abfd->arch->section_align_power;
  aout_file_data *data = aout_data(abfd);
  if (abfd->format == xol_format_object && data != nullptr) {
    if (std::strcmp(section->name, ".text") == 0 && data->text_section == nullptr) {
      data->text_section = section;
      section->target_index = 4;
    } else if (std::strcmp(section->name, ".data") == 0 && data->data_section == nullptr) {
      data->data_section = section;
      section->target_index = 6;
    } else if (std::strcmp(section->name, ".bss") == 0 && data->bss_section == nullptr) {
      data->bss_section = section;
      section->target_index = 8;
    }
  }
  return _xol_generic_new_section_hook(abfd, section);
}

// Builds a fresh record and installs it in the file, since the section code and the callback reach
// it through abfd. The callback has the last word; until it accepts, the former record is kept for
// putting back.
const xol_target *aout_32_some_aout_object_p(xol *abfd, const aout_exec_header *exec,
                                             aout_placement_callback callback) {
  void *old = abfd->format_data;
  aout_file_data *data = static_cast<aout_file_data *>(xol_zalloc(abfd, sizeof(aout_file_data)));
  if (data == nullptr) return nullptr;
  // Carries over what an earlier step stored. The copied exec_header would still point into the
  // old record, so it is set anew right after.
  if (old != nullptr) std::memcpy(data, old, sizeof *data);
  data->exec_header = &data->exec_header_storage;
  *data->exec_header = *exec;
  abfd->format_data = data;

  // Flags left from an earlier attempt are dropped except the saved ones; the rest is worked out
  // from this header.
  uint32_t flags = abfd->flags & FILEF_FLAGS_SAVED;
  if (exec->trsize != 0 || exec->drsize != 0) flags |= FILEF_HAS_RELOCS;
  if (exec->syms != 0)
    flags |= FILEF_HAS_LINENOS | FILEF_HAS_DEBUG | FILEF_HAS_SYMBOLS | FILEF_HAS_LOCALS;
  if ((exec->info & AOUT_DYNAMIC_FLAG) != 0) flags |= FILEF_DYNAMIC;

  const xol_target *result = nullptr;
  switch (exec->info & 0xffff) {
    // QMAGIC differs only in its subformat and otherwise shares the demand-paged handling of
    // ZMAGIC.
    case QMAGIC: data->subformat = aout_subformat_qmagic; [[fallthrough]];
    case ZMAGIC:
      flags |= FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED;
      data->magic = aout_magic_zmagic;
      break;
    case NMAGIC:
      flags |= FILEF_TEXT_READONLY;
      data->magic = aout_magic_nmagic;
      break;
    case OMAGIC:
    case AOUT_OMAGIC_ALT: data->magic = aout_magic_omagic; break;
    default: xol_set_error(xol_error_wrong_format); goto undo;
  }
  abfd->flags = flags;
  abfd->start_address = exec->entry;
  // These pointers may have come along with the copied record, and the tables of this header have
  // not been read yet.
  data->symbols = nullptr;
  // Division drops an incomplete last entry: with 12-byte nlists, 25 bytes count as 2 symbols.
  abfd->symbol_count = static_cast<uint32_t>(exec->syms / AOUT_NLIST_SIZE);
  data->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  data->symbol_entry_size = AOUT_NLIST_SIZE;
  data->external_symbols = nullptr;
  data->external_strings = nullptr;
  data->symbol_hashes = nullptr;

  if (!aout_32_make_sections(abfd)) goto undo;
  // Data and bss sizes come straight from the header. The text size is not set here, because it
  // depends on where the header is counted, which the callback knows.
  data->data_section->size = exec->data;
  data->bss_section->size = exec->bss;
  data->text_section->flags = SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_HAS_CONTENTS;
  if (exec->trsize != 0) data->text_section->flags |= SECF_RELOCS;
  data->data_section->flags = SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS;
  if (exec->drsize != 0) data->data_section->flags |= SECF_RELOCS;
  data->bss_section->flags = SECF_ALLOC;

  // Called once flags, sizes and sections are in place, so it can read and adjust them. Null
  // rejects the file.
  result = callback(abfd);
  if (result == nullptr) goto undo;
  // A nonzero entry is enough. Entry 0 counts only if text covers address 0 and there are no
  // relocations, which tells a program starting at 0 from a plain object file.
  if (exec->entry != 0 || (exec->entry >= data->text_section->vma &&
                           exec->entry < data->text_section->vma + data->text_section->size &&
                           exec->trsize == 0 && exec->drsize == 0))
    abfd->flags |= FILEF_EXECUTABLE;
  return result;

undo:
  // The record goes back to the file's memory and the former one is installed again, so another
  // target can try the file.
  xol_release(abfd, data);
  abfd->format_data = old;
  return nullptr;
}

// Zero is both a valid code and the answer for an unsupported pair, so callers must look at
// *unknown to tell them apart. It starts as true, and only known() clears it.
unsigned int aout_32_machine_type(xol_architecture arch, uint64_t machine, bool *unknown) {
  *unknown = true;
  auto known = [&](unsigned code) {
    *unknown = false;
    return code;
  };
  switch (static_cast<unsigned>(arch)) {
    case 9:
      if (machine == 0 || machine == 4 || machine == 5) return known(AOUT_MACHINE_I386);
      break;
    case 2:
      if (machine == 0 || machine == 3) return known(1);
      if (machine == 4) return known(2);
      if (machine == 1) return known(0);
      break;
    case 3:
    case 18: return known(0);
    case 6:
      if (machine == 2) return known(131);
      // Machine 2 has already returned 131 above, so this covers 0, 1 and 3 to 10.
      if (machine <= 10) return known(3);
      break;
    case 8: {
      if (machine == 0 || machine == 3000 || machine == 3900) return known(151);
      static constexpr uint64_t k152[] = {5,     16,    32,    33,    64,     65,      4000, 4010,
                                          4100,  4300,  4400,  4600,  4650,   6000,    8000, 9000,
                                          10000, 12000, 14000, 16000, 887682, 12310201};
      for (uint64_t m : k152)
        if (machine == m) return known(152);
      break;
    }
    case 38:
      if (machine == 0) return known(103);
      break;
    case 39:
      if (machine == 0 || machine == 32532) return known(69);
      if (machine == 32032) return known(64);
      break;
    case 70:
      if (machine == 0 || machine == 255) return known(255);
      break;
    default: break;
  }
  return 0;
}

bool aout_32_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  if (!xol_default_set_arch_mach(abfd, arch, machine)) return false;
  // An unknown architecture is accepted without a machine code; any other must have one, or the
  // call fails.
  if (arch != xol_arch_unknown) {
    bool unknown;
    aout_32_machine_type(arch, machine, &unknown);
    if (unknown) return false;
  }
  aout_file_data *data = aout_data(abfd);
  if (data == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // Architectures 6 and 8 use the extended relocation entries. This is set before the target's
  // hook runs, so the hook can rely on it or replace it.
  data->reloc_entry_size = (arch == 6 || arch == 8) ? AOUT_EXT_RELOC_SIZE : AOUT_STD_RELOC_SIZE;
  const aout_backend_record *be = backend(abfd);
  return be != nullptr && be->set_sizes_hook != nullptr ? be->set_sizes_hook(abfd) : true;
}

// Fixes the layout once per file. Later calls find the magic decided and return early without
// writing *text_size, and the padding is not added a second time.
bool aout_32_adjust_sizes_and_vmas(xol *abfd, uint64_t *text_size, int64_t *) {
  if (!aout_32_make_sections(abfd)) return false;
  aout_file_data *ad = aout_data(abfd);
  if (ad->magic != aout_magic_undecided) return true;
  xol_section *text = ad->text_section;
  // Must precede the packing, which places data from the end of text. A size of 0x105 with
  // alignment power 2 becomes 0x108.
  text->size = align_up(text->size, uint64_t{1} << text->alignment_power);
  *text_size = text->size;
  // Tested before the read-only flag, because demand-paged files carry both and would otherwise be
  // laid out as NMAGIC.
  if ((abfd->flags & FILEF_DEMAND_PAGED) != 0) {
    ad->magic = aout_magic_zmagic;
    pack_zmagic(abfd, ad);
  } else if ((abfd->flags & FILEF_TEXT_READONLY) != 0) {
    ad->magic = aout_magic_nmagic;
    pack_nmagic(abfd, ad);
  } else {
    ad->magic = aout_magic_omagic;
    pack_omagic(abfd, ad);
  }
  return true;
}

bool aout_32_set_section_contents(xol *abfd, xol_section *section, const void *bytes,
                                  int64_t offset, uint64_t count) {
  aout_file_data *ad = aout_data(abfd);
  if (ad == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // File offsets are unknown until the layout is fixed, so the first write triggers it. Section
  // sizes must be final by then.
  if (!abfd->output_started) {
    uint64_t text_size;
    int64_t text_end;
    if (!aout_32_adjust_sizes_and_vmas(abfd, &text_size, &text_end)) return false;
  }
  // Bss takes no room in the file, so there is nowhere to write its bytes.
  if (section == ad->bss_section) {
    xol_set_error(xol_error_no_contents);
    return false;
  }
  if (section != ad->text_section && section != ad->data_section) {
    if (!between_text_and_data(abfd, section)) {
      xol_core::report("%s: can not represent section `%s' in a.out object file format",
                       abfd->filename, section->name);
      xol_set_error(xol_error_nonrepresentable_section);
      return false;
    }
    // The file offset mirrors the distance from text in memory: with text at 0x1000 and file
    // offset 0x20, a section at 0x1500 goes to 0x520.
    section->file_offset =
        static_cast<int64_t>(section->vma - ad->text_section->vma) + ad->text_section->file_offset;
  }
  // An empty write succeeds, but only after the layout and the section have been checked.
  if (count == 0) return true;
  int64_t position;
  if (offset < 0 || __builtin_add_overflow(section->file_offset, offset, &position)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (xol_seek(abfd, position, SEEK_SET) != 0) return false;
  // A short write counts as failure.
  return xol_bwrite(bytes, count, abfd) == static_cast<int64_t>(count);
}

// The size comes from the per-file record, so a file without one gives 0.
int aout_32_sizeof_headers(xol *abfd, xol_link_info *) {
  aout_file_data *ad = aout_data(abfd);
  return ad != nullptr ? static_cast<int>(ad->exec_header_size) : 0;
}

bool aout_32_xol_free_cached_info(xol *abfd) {
  // Other formats keep a different kind of record in format_data, which must not be read as a.out
  // data.
  if (abfd->format != xol_format_object || abfd->format_data == nullptr) return true;
  aout_file_data *ad = aout_data(abfd);
  std::free(ad->symbols);
  // Each pointer is cleared after its free, so calling this again, or freeing the tables elsewhere
  // later, does no harm.
  ad->symbols = nullptr;
  std::free(ad->external_symbols);
  ad->external_symbols = nullptr;
  std::free(ad->external_strings);
  ad->external_strings = nullptr;
  std::free(ad->line_buffer);
  ad->line_buffer = nullptr;
  // Relocations are cached per section, not in the file record, so they need a walk of their own.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    std::free(s->relocs);
    s->relocs = nullptr;
  }
  return true;
}

}  // extern "C"
