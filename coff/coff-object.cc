// Recognition of a COFF-flavour file after its header record is found,
// and the section headers: reading them, their names, their
// characteristics as section flags, their alignment and PE data.
//
// A section header (40 bytes) names its section inline (8 bytes, NUL
// padded) or as "/N", N the decimal offset of the name in the string
// table.  In an image the header's VirtualAddress is relative to
// ImageBase (added here), NumberOfRelocations carries the high half of
// the line-number count, and a section with more than 0xffff relocations
// sets IMAGE_SCN_LNK_NRELOC_OVFL and keeps the true count (itself
// included) in the VirtualAddress field of its first relocation record.
#include "coff/coff-internal.h"
#include "core/compress-internal.h"

#include <cstdlib>
#include <iterator>

namespace xol_coff {

namespace {

// Compares just the length of the prefix, so a name equal to the prefix matches as well as one
// that extends it.
bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The result decides in pe_styp_to_sec_flags whether initialised data is debugging data or
// loadable data. These are prefix tests, so ".stab" also covers ".stabstr".
bool is_debug_name(const char *name) {
  return starts_with(name, ".debug") || starts_with(name, ".zdebug") ||
         starts_with(name, ".gnu.linkonce.wi.") || starts_with(name, ".gnu.linkonce.wt.") ||
         starts_with(name, ".stab");
}

// "/N" with N a complete decimal number of at most 7 digits: the offset.
bool long_name_offset(const char name[8], uint64_t *offset) {
  // The field need not end in NUL, so the scan is bounded by the 8 bytes as well as by a NUL.
  // "/123" gives 123, while "/" alone and "/12a" are refused and leave *offset untouched. Seven
  // digits reach at most 9999999, so the value cannot overflow.
  if (name[0] != '/') return false;
  uint64_t value = 0;
  int digits = 0;
  for (int i = 1; i < 8 && name[i] != 0; i++, digits++) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (digits == 0) return false;
  *offset = value;
  return true;
}

// The name of a section header in the descriptor's memory, or null.
char *section_name_of(xol *abfd, const coff_internal_scnhdr &h) {
  uint64_t offset;
  // A "/N" name is looked up in the string table first. If the table cannot be read or N does not
  // lead to a string, control falls through to the inline copy, so a section literally called "/N"
  // still gets a name.
  if (long_name_offset(h.name, &offset)) {
    const char *table = _xol_coff_read_string_table(abfd);
    coff_file_data *cf = coff_data(abfd);
    if (table != nullptr) {
      const char *s = View(table, cf->strings_size).string(offset);
      // An offset into the length word or past the table keeps the
      // header's own bytes as the name.
      if (s != nullptr && offset >= 4) {
        // Finding one usable "/N" name is enough to switch long section names on in the backend.
        backend(abfd)->set_long_section_names(abfd, 1);
        size_t len = std::strlen(s);
        auto *copy = static_cast<char *>(xol_alloc(abfd, len + 1));
        if (copy != nullptr) std::memcpy(copy, s, len + 1);
        // This may be null when the allocation failed. The caller then gives up on the section
        // instead of falling back to the inline name.
        return copy;
      }
    }
    // The failed lookup is not fatal, so its error is cleared; otherwise coff_object_p_at could
    // later take it for the reason of some other failure.
    xol_set_error(xol_error_no_error);
  }
  // The ninth byte holds the terminator, because a name of exactly 8 characters fills the header
  // field and has no NUL of its own.
  auto *copy = static_cast<char *>(xol_alloc(abfd, 9));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, h.name, 8);
  copy[8] = 0;
  return copy;
}

// Compressed debug sections are initialised as the descriptor asks.
bool init_debug_compression(xol *abfd, xol_section *section) {
  // Relies on section->flags being final, since a section without SECF_DEBUGGING is passed over.
  // The prefixes tested here include the underscore, so they are narrower than those of
  // is_debug_name.
  const char *name = section->name;
  if ((section->flags & SECF_DEBUGGING) == 0 ||
      !(starts_with(name, ".debug_") || starts_with(name, ".zdebug_")))
    return true;
  if (xol_is_section_compressed(abfd, section)) {
    // Without a request to decompress, a compressed section keeps both its contents and its name.
    if ((abfd->flags & FILEF_DECOMPRESS_DEBUG) == 0) return true;
    if (!xol_init_section_decompress_status(abfd, section)) {
      COFF_REPORT("%B: unable to initialize decompress status for section %s", abfd, name);
      return false;
    }
    if (starts_with(name, ".zdebug_")) {
      size_t len = std::strlen(name);
      // Dropping the "z" shortens the name by one, so len bytes hold it with its NUL.
      // ".zdebug_info" has length 12: one byte for the dot, then 11 bytes copied from "debug_info"
      // and its terminator.
      auto *renamed = static_cast<char *>(xol_alloc(abfd, len));
      if (renamed == nullptr) return false;
      renamed[0] = '.';
      std::memcpy(renamed + 1, name + 2, len - 1);
      xol_rename_section(abfd, section, renamed);
    }
  } else if ((abfd->flags & FILEF_COMPRESS_DEBUG) != 0 && section->size != 0) {
    if (!xol_init_section_compress_status(abfd, section)) {
      COFF_REPORT("%B: unable to initialize compress status for section %s", abfd, name);
      return false;
    }
    if (starts_with(name, ".debug_")) {
      size_t len = std::strlen(name);
      // The new name is one character longer, plus the NUL. For ".debug_info", of length 11, 13
      // bytes are taken: ".z" and then the 11 bytes of "debug_info" with its terminator.
      auto *renamed = static_cast<char *>(xol_alloc(abfd, len + 2));
      if (renamed == nullptr) return false;
      std::memcpy(renamed, ".z", 2);
      std::memcpy(renamed + 2, name + 1, len);
      xol_rename_section(abfd, section, renamed);
    }
  }
  return true;
}

// Makes the section of header INDEX (1-based).
bool make_section(xol *abfd, const coff_internal_scnhdr &h, int index) {
  // Copies the header into the section first, then lets the backend hooks refine it. A false
  // result makes coff_object_p_at drop the whole list of sections, so a partly filled section
  // needs no undoing here.
  coff_backend_record *be = backend(abfd);
  char *name = section_name_of(abfd, h);
  if (name == nullptr) return false;
  xol_section *s = xol_make_section_anyway(abfd, name);
  if (s == nullptr) return false;
  s->vma = h.virtual_address;
  // Provisional for PE: physical_address holds the virtual size there, and pe_set_alignment_hook
  // replaces lma with the virtual address.
  s->lma = h.physical_address;
  s->size = h.size;
  s->file_offset = static_cast<int64_t>(h.contents_offset);
  s->reloc_file_offset = static_cast<int64_t>(h.relocs_offset);
  s->reloc_count = static_cast<unsigned int>(h.reloc_count);
  s->lineno_file_offset = static_cast<int64_t>(h.linenos_offset);
  s->lineno_count = static_cast<unsigned int>(h.lineno_count);
  s->client_data = nullptr;
  s->target_index = index;
  // Must run after the fields above are set and before the flags are worked out, because it may
  // replace reloc_count and reloc_file_offset, and SECF_RELOCS below depends on the final count.
  be->set_alignment_hook(abfd, s, &h);
  uint32_t flags = 0;
  // The outcome is held back in ok so that the section is completed first. The flags are filled in
  // even when the result is false.
  bool ok = be->styp_to_sec_flags(abfd, &h, name, s, &flags);
  if ((flags & SECF_COFF_SHARED_LIBRARY) != 0) s->lineno_count = 0;
  if (s->reloc_count != 0) flags |= SECF_RELOCS;
  // The file offset decides this, not the size: a section with a size but no offset, such as
  // uninitialised data, has no contents in the file.
  if (h.contents_offset != 0) flags |= SECF_HAS_CONTENTS;
  // Has to precede init_debug_compression, which reads the flags from the section.
  s->flags = flags;
  if (!init_debug_compression(abfd, s)) return false;
  return ok;
}

}  // namespace

// Returns the descriptor's target on a match, or null with the descriptor's flags, start address
// and format data put back. Hooks run in a fixed order: the optional header is decoded first,
// mkobject_hook stores it, and only then can section headers be swapped in, since they need
// ImageBase.
const xol_target *coff_object_p_at(xol *abfd, const unsigned char *header,
                                   uint64_t optional_header_at) {
  coff_backend_record *be = backend(abfd);
  auto wrong = [] {
    xol_set_error(xol_error_wrong_format);
    return static_cast<const xol_target *>(nullptr);
  };
  coff_internal_filehdr fh;
  be->swap_filehdr_in(abfd, header, &fh);
  // Despite its name, bad_format_hook returns true when the machine type is accepted. The size
  // limit also bounds the read into the fixed buffer below.
  if (!be->bad_format_hook(abfd, &fh) || fh.SizeOfOptionalHeader > be->aouthdr_size) return wrong();

  coff_internal_aouthdr ah{};
  bool have_aouthdr = fh.SizeOfOptionalHeader != 0;
  if (have_aouthdr) {
    // A short optional header reads as zeros past its end.
    unsigned char buffer[sizeof(ExtOptional64)] = {};
    if (!read_at(abfd, optional_header_at, buffer, fh.SizeOfOptionalHeader)) {
      if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
      return nullptr;
    }
    // A bad directory count is reported and recorded; reading goes on.
    be->swap_aouthdr_in(abfd, buffer, &ah);
  }

  // Saved for a failure after this point.
  uint32_t saved_flags = abfd->flags;
  xol_vma saved_start = abfd->start_address;
  void *saved_data = abfd->format_data;
  // The heap copies of the symbol and string tables that the section
  // names and COMDAT walks read are released when recognition ends: a
  // later reader reads them again.
  auto release_tables = [&] {
    // The test against saved_data tells whether this attempt installed its own format data. If
    // not, the tables belong to whatever was there before and are left alone. Clearing the
    // pointers and the size makes a later reader load them again instead of using freed memory.
    forget_comdat_index();
    if (abfd->format_data != saved_data) {
      coff_file_data *cf = coff_data(abfd);
      std::free(cf->external_entries);
      cf->external_entries = nullptr;
      std::free(cf->strings);
      cf->strings = nullptr;
      cf->strings_size = 0;
    }
  };
  // The order matters: the tables are reached through the new format_data, so they must be
  // released before the old pointer is restored, and heap contents must be freed while the section
  // list still exists.
  auto fail = [&] {
    release_tables();
    xol_core::free_section_heap_contents(abfd, abfd->sections);
    xol_section_list_clear(abfd);
    abfd->flags = saved_flags;
    abfd->start_address = saved_start;
    abfd->format_data = saved_data;
    return static_cast<const xol_target *>(nullptr);
  };

  // The STRIPPED bits are negative, so a clear bit means the information may be present and the
  // flag is set.
  if ((fh.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) == 0) abfd->flags |= FILEF_HAS_RELOCS;
  if ((fh.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0)
    abfd->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
  if ((fh.Characteristics & IMAGE_FILE_LINE_NUMS_STRIPPED) == 0) abfd->flags |= FILEF_HAS_LINENOS;
  if ((fh.Characteristics & IMAGE_FILE_LOCAL_SYMS_STRIPPED) == 0) abfd->flags |= FILEF_HAS_LOCALS;
  abfd->symbol_count = static_cast<uint32_t>(fh.NumberOfSymbols);
  if (fh.NumberOfSymbols != 0) abfd->flags |= FILEF_HAS_SYMBOLS;
  abfd->start_address = have_aouthdr ? ah.entry : 0;

  void *data = be->mkobject_hook(abfd, &fh, have_aouthdr ? &ah : nullptr);
  if (data == nullptr) return fail();
  abfd->format_data = data;

  // Section headers follow the optional header directly. With the optional header at 152 and 240
  // bytes long, three 40-byte headers start at 392 and end at 512. Each step is checked for
  // overflow, and the end is compared with the file size before anything is allocated.
  uint64_t count = fh.NumberOfSections, bytes, headers_at, end;
  if (add_overflows(optional_header_at, fh.SizeOfOptionalHeader, &headers_at) ||
      mul_overflows(count, be->scnhdr_size, &bytes) || add_overflows(headers_at, bytes, &end) ||
      end > file_size(abfd)) {
    xol_set_error(xol_error_wrong_format);
    return fail();
  }
  unsigned char *raw = nullptr;
  if (count != 0) {
    raw = read_heap(abfd, headers_at, bytes);
    if (raw == nullptr) {
      if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
      return fail();
    }
  }
  // From here until the loop is done, raw is owned by this function and fail() does not know of
  // it, so each early exit frees it first.
  if (!be->set_arch_mach_hook(abfd, &fh)) {
    std::free(raw);
    return fail();
  }
  for (uint64_t i = 0; i < count; i++) {
    coff_internal_scnhdr h;
    be->swap_scnhdr_in(abfd, raw + i * be->scnhdr_size, &h);
    // Section numbers start at 1, hence i + 1.
    if (!make_section(abfd, h, static_cast<int>(i + 1))) {
      std::free(raw);
      // make_section can fail without setting an error, for example on a rejected characteristic,
      // so wrong format is supplied as the reason.
      if (xol_get_error() == xol_error_no_error) xol_set_error(xol_error_wrong_format);
      return fail();
    }
  }
  std::free(raw);
  release_tables();
  return abfd->target;
}

void swap_scnhdr_in(xol *abfd, const void *external, void *internal) {
  ExtSectionHeader x;
  std::memcpy(&x, external, sizeof x);
  auto *h = static_cast<coff_internal_scnhdr *>(internal);
  *h = coff_internal_scnhdr{};
  std::memcpy(h->name, x.Name, sizeof h->name);
  // This header field holds the virtual size, so physical_address means a size and not an address
  // in the code that follows.
  h->physical_address = x.VirtualSize.get();
  h->virtual_address = x.VirtualAddress.get();
  h->size = x.SizeOfRawData.get();
  h->contents_offset = x.PointerToRawData.get();
  h->relocs_offset = x.PointerToRelocations.get();
  h->linenos_offset = x.PointerToLinenumbers.get();
  // The relocation field supplies the upper 16 bits: 1 there and 2 in the line-number field give
  // 65538. The relocation count therefore starts at 0, and the overflow record read in
  // pe_set_alignment_hook can replace it.
  h->lineno_count =
      x.NumberOfLinenumbers.get() + (static_cast<uint64_t>(x.NumberOfRelocations.get()) << 16);
  h->reloc_count = 0;
  h->characteristics = x.Characteristics.get();
  // An address of 0 stays 0 instead of becoming ImageBase. Otherwise 0x1000 with an ImageBase of
  // 0x400000 becomes 0x401000, and for 32-bit targets the sum wraps to 32 bits.
  if (h->virtual_address != 0) {
    h->virtual_address += pe_data(abfd)->optional_header.ImageBase;
    if (!is_x86_64(abfd)) h->virtual_address &= 0xffffffffu;
  }
  // Raw size is padded for file alignment, so it is cut to the virtual size: 0x200 raw with 0x1a4
  // virtual gives 0x1a4. Uninitialised data with a raw size of 0 takes the virtual size instead.
  // Initialised data whose raw size is the smaller keeps it.
  if (h->physical_address != 0 &&
      (((h->characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA) != 0 && h->size == 0) ||
       h->size > h->physical_address))
    h->size = h->physical_address;
}

bool i386_bad_format_hook(xol *, const void *filehdr) {
  uint16_t m = static_cast<const coff_internal_filehdr *>(filehdr)->Machine;
  return m == IMAGE_FILE_MACHINE_I386 || m == IMAGE_FILE_MACHINE_I386_PTX ||
         m == IMAGE_FILE_MACHINE_I386_AIX || m == IMAGE_FILE_MACHINE_I386_LYNX;
}
bool x86_64_bad_format_hook(xol *, const void *filehdr) {
  return static_cast<const coff_internal_filehdr *>(filehdr)->Machine == IMAGE_FILE_MACHINE_AMD64;
}
// Never fails: an unknown machine is recorded as xol_arch_obscure. The machine test is shared with
// the format hook, so both accept the same values.
bool i386_set_arch_mach_hook(xol *abfd, const void *filehdr) {
  bool ours = i386_bad_format_hook(abfd, filehdr);
  xol_default_set_arch_mach(abfd, ours ? xol_arch_i386 : xol_arch_obscure, 0);
  return true;
}
bool x86_64_set_arch_mach_hook(xol *abfd, const void *filehdr) {
  bool ours = x86_64_bad_format_hook(abfd, filehdr);
  // x86-64 is a machine of the i386 architecture here, which is why pe_set_arch_mach can test for
  // xol_arch_i386 alone.
  xol_default_set_arch_mach(abfd, ours ? xol_arch_i386 : xol_arch_obscure,
                            ours ? XOL_MACH_X86_64 : 0);
  return true;
}

void *pe_mkobject_hook(xol *abfd, const void *filehdr, const void *aouthdr) {
  auto *fh = static_cast<const coff_internal_filehdr *>(filehdr);
  if (!pe_mkobject(abfd)) return nullptr;
  pe_file_data *pe = pe_data(abfd);
  coff_file_data &cf = pe->coff;
  cf.symbol_file_offset = fh->PointerToSymbolTable;
  // These split a symbol's type: the low 4 bits are the base type and each 2 bits above them one
  // derivation. Type 0x24 has base 4 and first derivation (0x24 & 48) >> 4 = 2.
  cf.base_type_mask = 15;
  cf.base_type_shift = 4;
  cf.derived_type_mask = 48;
  cf.derived_type_shift = 2;
  cf.symbol_entry_size = kSymbolSize;
  cf.aux_entry_size = kAuxSize;
  cf.lineno_entry_size = kLinenoSize;
  cf.timestamp = fh->TimeDateStamp;
  cf.entry_count = static_cast<uint64_t>(fh->NumberOfSymbols);
  cf.conversion_table_size = static_cast<uint32_t>(fh->NumberOfSymbols);
  pe->real_flags = fh->Characteristics;
  if ((fh->Characteristics & IMAGE_FILE_DLL) != 0) pe->dll = 1;
  if ((fh->Characteristics & IMAGE_FILE_DEBUG_STRIPPED) == 0) abfd->flags |= FILEF_HAS_DEBUG;
  // Without an optional header the zero-filled record stays, so ImageBase is 0 and section
  // addresses are not shifted.
  if (aouthdr != nullptr)
    pe->optional_header = static_cast<const coff_internal_aouthdr *>(aouthdr)->pe;
  return pe;
}

namespace {

// Creates the record on first use, zeroed and in the descriptor's memory, so nobody frees it
// separately. Returns null when that allocation fails.
coff_section_data *section_data(xol *abfd, xol_section *section) {
  if (section->format_data == nullptr)
    section->format_data = xol_zalloc(abfd, sizeof(coff_section_data));
  return static_cast<coff_section_data *>(section->format_data);
}

}  // namespace

void pe_set_alignment_hook(xol *abfd, xol_section *section, const void *scnhdr) {
  auto *h = static_cast<const coff_internal_scnhdr *>(scnhdr);
  // The field is the power of two plus one: 5 gives power 4, or 16 bytes, and 14 gives 8192 bytes.
  // Values 0 and 15 state no alignment, and the section keeps the power it already had.
  unsigned field = (h->characteristics & IMAGE_SCN_ALIGN_MASK) >> 20;
  if (field >= 1 && field <= 14) section->alignment_power = field - 1;
  coff_section_data *cs = section_data(abfd, section);
  if (cs != nullptr) {
    if (cs->pe_data == nullptr)
      cs->pe_data = static_cast<pe_section_data *>(xol_zalloc(abfd, sizeof(pe_section_data)));
    if (cs->pe_data != nullptr) {
      // Keeps the virtual size and raw characteristics as the header had them, since section->size
      // may have been adjusted and the section flags do not carry every bit.
      cs->pe_data->virtual_size = h->physical_address;
      cs->pe_data->pe_flags = h->characteristics;
    }
  }
  section->lma = h->virtual_address;
  if ((h->characteristics & IMAGE_SCN_LNK_NRELOC_OVFL) == 0) return;
  // Reading the first relocation can move the file position, so it is noted here and restored at
  // the end.
  int64_t saved = xol_tell(abfd);
  ExtReloc first;
  if (read_at(abfd, h->relocs_offset, &first, sizeof first)) {
    // The first record counts itself; a count of 0, or records that would
    // run past the file, give no relocations.
    uint64_t total = first.VirtualAddress.get(), bytes, end;
    if (total == 0 || mul_overflows(total, kRelocSize, &bytes) ||
        add_overflows(h->relocs_offset, bytes, &end) || end > file_size(abfd)) {
      COFF_REPORT("%B: warning: section %s: bad relocation overflow count %lu", abfd, section->name,
                  static_cast<unsigned long>(total));
    } else {
      // A stored total of 70000 means 69999 real relocations, which begin one record further on.
      section->reloc_count = static_cast<unsigned int>(total - 1);
      section->reloc_file_offset = static_cast<int64_t>(h->relocs_offset + kRelocSize);
    }
  }
  // This hook returns nothing, so a failed read is dropped instead of leaving an error behind for
  // the caller to misread.
  xol_set_error(xol_error_no_error);
  if (saved >= 0) xol_seek(abfd, saved, SEEK_SET);
}

bool pe_set_long_section_names(xol *abfd, int enable) {
  // The setting is kept in the backend record and not in the descriptor's own data.
  backend(abfd)->long_section_names = enable != 0;
  return true;
}

namespace {

struct FlagRow {
  uint32_t bit;
  const char *name;
};
// The characteristics that make an object unusable here.
constexpr FlagRow kRejected[] = {
    {STYP_DSECT, "STYP_DSECT"}, {STYP_GROUP, "STYP_GROUP"},
    {STYP_COPY, "STYP_COPY"},   {IMAGE_SCN_LNK_OTHER, "IMAGE_SCN_LNK_OTHER"},
    {STYP_OVER, "STYP_OVER"},   {IMAGE_SCN_MEM_NOT_CACHED, "IMAGE_SCN_MEM_NOT_CACHED"},
};

}  // namespace

// Translates characteristics one bit at a time, starting from read-only and adjusting as bits are
// met. *flags_out is written on failure too. A bit with neither a case nor a row in kRejected,
// such as an alignment bit, passes without a report.
bool pe_styp_to_sec_flags(xol *abfd, const void *scnhdr, const char *name, xol_section *section,
                          uint32_t *flags_out) {
  auto *h = static_cast<const coff_internal_scnhdr *>(scnhdr);
  uint32_t styp = h->characteristics;
  uint32_t flags = SECF_READONLY;
  if ((styp & IMAGE_SCN_MEM_READ) == 0) flags |= SECF_COFF_NOREAD;
  bool debug = is_debug_name(name);
  bool ok = true;
  // Takes the lowest set bit each round and then clears it. 0x60000020 yields code, execute and
  // read in turn, ending as read-only, allocated, loaded code. The ascending order matters: write
  // is the top bit, so it removes SECF_READONLY even if the discardable case has just set it.
  for (uint32_t bits = styp; bits != 0; bits &= bits - 1) {
    uint32_t bit = bits & -bits;
    switch (bit) {
      case IMAGE_SCN_TYPE_NOLOAD: flags |= SECF_BIT9; break;
      case IMAGE_SCN_CNT_CODE: flags |= SECF_CODE | SECF_ALLOC | SECF_LOAD; break;
      case IMAGE_SCN_CNT_INITIALIZED_DATA:
        // Debug data is left without SECF_ALLOC and SECF_LOAD, so it takes no room in memory.
        flags |= debug ? SECF_DEBUGGING : (SECF_DATA | SECF_ALLOC | SECF_LOAD);
        break;
      case IMAGE_SCN_CNT_UNINITIALIZED_DATA: flags |= SECF_ALLOC; break;
      case IMAGE_SCN_LNK_INFO: flags |= SECF_DEBUGGING; break;
      case IMAGE_SCN_LNK_REMOVE:
        // Debug sections escape exclusion even when marked for removal.
        if (!debug) flags |= SECF_EXCLUDE;
        break;
      case IMAGE_SCN_LNK_COMDAT:
        flags |= SECF_LINK_ONCE;
        // Receives the flags gathered from lower bits and may change them; bits above this one are
        // still applied afterwards. A failure is remembered while the loop goes on.
        if (!handle_comdat(abfd, section, name, &flags)) ok = false;
        break;
      case IMAGE_SCN_MEM_DISCARDABLE:
        if (debug || std::strcmp(name, ".comment") == 0) flags |= SECF_DEBUGGING | SECF_READONLY;
        break;
      case IMAGE_SCN_MEM_NOT_PAGED:
        COFF_REPORT("%B: Warning: Ignoring section flag IMAGE_SCN_MEM_NOT_PAGED in section %s",
                    abfd, name);
        break;
      case IMAGE_SCN_MEM_SHARED: flags |= SECF_COFF_SHARED; break;
      case IMAGE_SCN_MEM_EXECUTE: flags |= SECF_CODE; break;
      case IMAGE_SCN_MEM_READ: flags &= ~SECF_COFF_NOREAD; break;
      case IMAGE_SCN_MEM_WRITE: flags &= ~SECF_READONLY; break;
      default:
        for (const FlagRow &row : kRejected)
          if (row.bit == bit) {
            COFF_REPORT("%B (%s): Section flag %s (0x%x) ignored", abfd, name, row.name,
                        static_cast<unsigned>(bit));
            // The section is refused, and with it the file, but the loop continues so that further
            // rejected bits are reported too.
            ok = false;
          }
        break;
    }
  }
  // The name alone is enough for link-once treatment, with or without the COMDAT characteristic.
  if (starts_with(name, ".gnu.linkonce")) flags |= SECF_LINK_ONCE;
  *flags_out = flags;
  return ok;
}

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

const xol_target *coff_object_p(xol *abfd) {
  // The descriptor is positioned at the header record.
  unsigned char header[kFileHeaderSize];
  int64_t at = xol_tell(abfd);
  // A system call error is kept as the more precise reason; a short read or other failure becomes
  // wrong format, so the file is simply not recognised.
  if (at < 0 || xol_bread(header, sizeof header, abfd) != static_cast<int64_t>(sizeof header)) {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  return coff_object_p_at(abfd, header, static_cast<uint64_t>(at) + sizeof header);
}

bool pe_mkobject(xol *abfd) {
  auto *pe = static_cast<pe_file_data *>(xol_zalloc(abfd, sizeof(pe_file_data)));
  if (pe == nullptr) return false;
  // Replaces any earlier format data without freeing it; coff_object_p_at keeps the old pointer
  // for a failed attempt.
  abfd->format_data = pe;
  pe->coff.pe = 1;
  // A descriptor with no target yet gets the i386 test, and the null check keeps is_x86_64 from
  // being asked about it.
  pe->in_reloc_p =
      abfd->target != nullptr && is_x86_64(abfd) ? coff_amd64_in_reloc_p : coff_i386_in_reloc_p;
  return true;
}

bool pe_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine) {
  // The default setter runs first because the last test looks at the architecture it stored.
  // Unknown is accepted as is.
  if (!xol_default_set_arch_mach(abfd, arch, machine)) return false;
  if (arch == xol_arch_unknown) return true;
  return abfd->arch != nullptr && abfd->arch->arch == xol_arch_i386;
}

// Sets a default alignment from the section's name and gives its symbol a native entry. When a
// file is read, pe_set_alignment_hook may later replace the alignment with the one in the header.
bool pe_new_section_hook(xol *abfd, xol_section *section) {
  struct AlignRow {
    const char *name;
    size_t compare;  // 0: the whole name
    int minimum, maximum;
    unsigned power;
  };
  static constexpr AlignRow kX86_64Rows[] = {
      {".bss", 0, -1, -1, 4},
      {".data", 5, -1, -1, 4},
      {".rdata", 6, -1, -1, 4},
      {".text", 5, -1, -1, 4},
  };
  // The first match wins, so ".stabstr" must stand before ".stab", whose 5-character prefix would
  // match it as well.
  static constexpr AlignRow kRows[] = {
      {".idata", 6, -1, -1, 2},  {".pdata", 0, -1, -1, 2},
      {".debug", 6, -1, -1, 0},  {".gnu.linkonce.wi.", 17, -1, -1, 0},
      {".stabstr", 8, 1, -1, 0}, {".stab", 5, 3, -1, 2},
      {".ctors", 0, 3, -1, 2},   {".dtors", 0, 3, -1, 2},
  };
  constexpr unsigned kDefault = 2;
  section->alignment_power = kDefault;
  // The generic hook must come before the native entry is attached, since that step goes through
  // section->symbol.
  if (!_xol_generic_new_section_hook(abfd, section)) return false;
  auto *native =
      static_cast<coff_combined_entry *>(xol_zalloc2(abfd, 10, sizeof(coff_combined_entry)));
  if (native == nullptr) return false;
  native->u.syment.storage_class = C_STAT;
  native->u.syment.type = 0;
  reinterpret_cast<coff_symbol *>(section->symbol)->native = native;

  auto search = [&](const AlignRow *rows, size_t n) -> int {
    for (size_t i = 0; i < n; i++) {
      const AlignRow &r = rows[i];
      // A nonzero compare makes a prefix test, so ".text$mn" matches ".text"; with 0, ".bss$x"
      // does not match ".bss".
      bool match = r.compare != 0 ? std::strncmp(section->name, r.name, r.compare) == 0
                                  : std::strcmp(section->name, r.name) == 0;
      if (!match) continue;
      // The bounds are checked against the default power 2, with -1 meaning no bound. ".stabstr"
      // has minimum 1 and gets power 0; ".ctors" has minimum 3, so its row is not applied. The
      // search ends at the matching row either way.
      if ((r.minimum < 0 || r.minimum <= static_cast<int>(kDefault)) &&
          (r.maximum < 0 || r.maximum >= static_cast<int>(kDefault)))
        section->alignment_power = r.power;
      return 1;
    }
    return 0;
  };
  // The x86-64 rows take precedence, and the common rows serve names they do not match.
  if (is_x86_64(abfd) && search(kX86_64Rows, std::size(kX86_64Rows))) return true;
  search(kRows, std::size(kRows));
  return true;
}

coff_comdat_info *xol_coff_get_comdat_section(xol *abfd, xol_section *section) {
  // The flavour is checked before the cast because format_data has this layout for COFF sections.
  // The record is zeroed when created, so the result is also null until COMDAT data has been
  // stored.
  if (abfd == nullptr || abfd->target == nullptr || abfd->target->flavour != xol_flavour_coff ||
      section == nullptr || section->format_data == nullptr)
    return nullptr;
  return static_cast<coff_section_data *>(section->format_data)->comdat;
}

}  // extern "C"
