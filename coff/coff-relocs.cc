// COFF relocations of the two PE targets: the 21-row howto tables of
// i386 and AMD64 indexed by the COFF relocation type, the 10-byte records
// and their host form, reading a section's records into canonical
// relocations, the lookups by generic code and by name, the addend
// corrections of the COFF linker and the special functions the generic
// engine calls for every row.
//
// A relocation record is VirtualAddress (the field's address in the
// section's address space), SymbolTableIndex (-1 for the absolute
// section) and Type.  COFF fields hold their addend in place, so the
// canonical addend read here cancels the symbol's own value: the engine
// adds the symbol's value and the special function takes it out again.
#include "coff/coff-final-link.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>

#include <xol/arch.h>
#include <xol/link.h>
#include <xol/reloc.h>

namespace xol_coff {

namespace {

// Both tables have this many rows, so one comparison of a record's type against it guards the
// indexing of either.
constexpr unsigned kHowtoCount = 21;
// The two machines number rva32 differently but share the number of secrel32, which is why
// is_rva32 needs the descriptor and a secrel32 test does not.
constexpr uint16_t kI386Rva32 = 7, kAmd64Rva32 = 3, kSecrel32 = 11;

// Fills a type number that the machine does not use. Indexing still yields a valid pointer, so a
// null name is what tells such a row from a real one; its zero masks and null special function
// mean it describes no field.
constexpr xol_reloc_howto empty_row(uint32_t type) {
  return xol_reloc_howto{type,    0,       0,     0, 0, 0,    xol_overflow_check_none,
                         nullptr, nullptr, false, 0, 0, false};
}
// The size argument is a code, not a byte count: 0 is an 8-bit field, 1 is 16, 2 is 32 and 4 is
// 64. The one mask serves as both source and destination mask, because the addend is read out of
// the same bits the result is written to.
constexpr xol_reloc_howto row(uint32_t type, const char *name, int size, unsigned bits, bool pcrel,
                              xol_overflow_check check, uint64_t mask, bool pcrel_offset,
                              xol_reloc_special_function fn) {
  return xol_reloc_howto{type, 0,    size, bits, pcrel, 0,           check,
                         fn,   name, true, mask, mask,  pcrel_offset};
}

}  // namespace

namespace {

constexpr auto kBit = xol_overflow_check_bitfield;
constexpr auto kSigned = xol_overflow_check_signed;
constexpr uint64_t k8 = 0xff, k16 = 0xffff, k32 = 0xffffffff, k64 = ~uint64_t{0};

// The position of a row must equal its type: records index the table directly, and
// coff_i386_reloc_type_lookup names rows by number. Moving or dropping a row would silently change
// the meaning of those after it.
const xol_reloc_howto kI386Howtos[kHowtoCount] = {
    empty_row(0),
    empty_row(1),
    empty_row(2),
    empty_row(3),
    empty_row(4),
    empty_row(5),
    row(6, "dir32", 2, 32, false, kBit, k32, true, coff_i386_reloc),
    row(7, "rva32", 2, 32, false, kBit, k32, false, coff_i386_reloc),
    empty_row(8),
    empty_row(9),
    empty_row(10),
    row(11, "secrel32", 2, 32, false, kBit, k32, true, coff_i386_reloc),
    empty_row(12),
    empty_row(13),
    empty_row(14),
    row(15, "8", 0, 8, false, kBit, k8, true, coff_i386_reloc),
    row(16, "16", 1, 16, false, kBit, k16, true, coff_i386_reloc),
    row(17, "32", 2, 32, false, kBit, k32, true, coff_i386_reloc),
    row(18, "DISP8", 0, 8, true, kSigned, k8, true, coff_i386_reloc),
    row(19, "DISP16", 1, 16, true, kSigned, k16, true, coff_i386_reloc),
    row(20, "DISP32", 2, 32, true, kSigned, k32, true, coff_i386_reloc),
};

// Rows 5 to 9 are 32-bit pc-relative fields followed by 1 to 5 more bytes of the instruction;
// coff_rtype_to_howto turns that distance into an addend. Rows 4 and 20 carry the same name, so
// their order decides which one a lookup by name finds.
const xol_reloc_howto kAmd64Howtos[kHowtoCount] = {
    empty_row(0),
    row(1, "R_X86_64_64", 4, 64, false, kBit, k64, true, coff_amd64_reloc),
    row(2, "R_X86_64_32", 2, 32, false, kBit, k32, true, coff_amd64_reloc),
    row(3, "rva32", 2, 32, false, kBit, k32, false, coff_amd64_reloc),
    row(4, "R_X86_64_PC32", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    row(5, "DISP32+1", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    row(6, "DISP32+2", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    row(7, "DISP32+3", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    row(8, "DISP32+4", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    row(9, "DISP32+5", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
    empty_row(10),
    row(11, "secrel32", 2, 32, false, kBit, k32, true, coff_amd64_reloc),
    empty_row(12),
    empty_row(13),
    row(14, "R_X86_64_PC64", 4, 64, true, kSigned, k64, true, coff_amd64_reloc),
    row(15, "R_X86_64_8", 0, 8, false, kBit, k8, true, coff_amd64_reloc),
    row(16, "R_X86_64_16", 1, 16, false, kBit, k16, true, coff_amd64_reloc),
    row(17, "R_X86_64_32S", 2, 32, false, kBit, k32, true, coff_amd64_reloc),
    row(18, "R_X86_64_PC8", 0, 8, true, kSigned, k8, true, coff_amd64_reloc),
    row(19, "R_X86_64_PC16", 1, 16, true, kSigned, k16, true, coff_amd64_reloc),
    row(20, "R_X86_64_PC32", 2, 32, true, kSigned, k32, true, coff_amd64_reloc),
};

const xol_reloc_howto *table_of(const xol *abfd) {
  return is_x86_64(abfd) ? kAmd64Howtos : kI386Howtos;
}

// The machine has to be asked first, since type 7 is rva32 on i386 but DISP32+3 on AMD64. The name
// test keeps an empty row from matching.
bool is_rva32(const xol *abfd, const xol_reloc_howto *howto) {
  return howto->type == (is_x86_64(abfd) ? kAmd64Rva32 : kI386Rva32) && howto->name != nullptr;
}

// Creates the zeroed record on first use, from the descriptor's memory, so it is not freed
// separately. The result is null when that allocation fails.
coff_section_data *section_data(xol *abfd, xol_section *section) {
  if (section->format_data == nullptr)
    section->format_data = xol_zalloc(abfd, sizeof(coff_section_data));
  return static_cast<coff_section_data *>(section->format_data);
}

// The ImageBase of OUTPUT when it is a COFF-flavour descriptor, else 0.
xol_vma image_base_of(xol *output) {
  // A result of 0 lets callers subtract the base without asking what kind of output they have.
  if (output == nullptr || !is_coff_file(output) || !coff_data(output)->pe) return 0;
  return pe_data(output)->optional_header.ImageBase;
}

// Reads COUNT records at the section's relocation position into a heap
// buffer (EXTERNAL when given); null with the error set.
unsigned char *read_external(xol *abfd, xol_section *section, unsigned char *external) {
  uint64_t bytes;
  // The byte count is worked out in 64 bits with an overflow check, and a negative file position
  // is refused before the casts below could turn it into a huge offset.
  if (mul_overflows(section->reloc_count, kRelocSize, &bytes) || section->reloc_file_offset < 0) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  // The caller owns a buffer allocated here and must free it. With its own buffer it gets the same
  // pointer back, so comparing the two tells whether there is anything to free.
  if (external == nullptr)
    return read_heap(abfd, static_cast<uint64_t>(section->reloc_file_offset), bytes);
  return read_at(abfd, static_cast<uint64_t>(section->reloc_file_offset), external, bytes)
             ? external
             : nullptr;
}

// The special function of both tables.
xol_reloc_status apply_coff_reloc(xol *abfd, xol_reloc *reloc, xol_symbol *symbol, void *data,
                                  xol_section *section, xol *output, bool x86_64) {
  // Computes a correction, diff, and adds it to the field in place before the engine does its own
  // arithmetic. A null output means a final link, a non-null one a relocatable output. Every
  // outcome but a field outside the section returns continue, so the engine still goes on with the
  // relocation.
  const xol_reloc_howto *howto = reloc->howto;
  // For an ordinary absolute field in a final link diff is the negated addend: a symbol at 0x10 in
  // a section at 0x1000 was read with addend -0x1010, so 0x1010 goes into the field and balances
  // the addend the engine applies. A 4-byte pc-relative field gets -4 instead, whatever its
  // addend.
  xol_vma diff;
  if (xol_is_com_section(symbol->section)) {
    diff = reloc->addend;
  } else if (output == nullptr) {
    // The engine subtracts the field's own place from a pc-relative value;
    // the processor counts from the end of the field.
    if (howto->pc_relative && howto->pcrel_offset)
      diff = -static_cast<xol_vma>(xol_get_reloc_size(howto));
    else if ((symbol->flags & SYMF_WEAK) != 0)
      diff = reloc->addend - symbol->value;
    else
      diff = -reloc->addend;
  } else {
    diff = reloc->addend;
  }
  // An rva32 field counts from the image base, so the base comes out here when there is an output
  // descriptor. The subtraction wraps modulo 2^64, which the destination mask later cuts to the
  // field's width.
  if (is_rva32(abfd, howto) && output != nullptr) diff -= image_base_of(output);
  // With nothing to add, the field is neither read nor checked against the section's bounds.
  if (diff == 0) return xol_reloc_status_continue;

  // The field's place comes from the file: it must lie in the section
  // before it is read.
  unsigned width = xol_get_reloc_size(howto);
  // While reading, the buffer holds the section's raw contents, whose length can differ from size,
  // so a nonzero raw_size is the bound.
  uint64_t limit = section->raw_size != 0 && abfd->direction == xol_direction_read
                       ? section->raw_size
                       : section->size;
  // Written as a subtraction so that a huge offset cannot wrap the sum. With limit 0x10, offset
  // 0xe and width 4, only 2 bytes remain and the field is refused.
  if (reloc->offset > limit || width > limit - reloc->offset) return xol_reloc_status_out_of_range;
  auto *p = static_cast<uint8_t *>(data) + reloc->offset;
  const xol_target *t = abfd->target;
  uint64_t field;
  switch (width) {
    case 1: field = p[0]; break;
    case 2: field = t->get16(p); break;
    case 4: field = t->get32(p); break;
    case 8:
      // The i386 table has no 8-byte row, so this width is left untouched there.
      if (!x86_64) return xol_reloc_status_continue;
      field = t->get64(p);
      break;
    default: return xol_reloc_status_continue;
  }
  // Bits outside the destination mask are kept and a carry out of the field is dropped: 0xfffffffe
  // plus 4 under a 32-bit mask gives 2. No overflow is reported from here.
  field = (field & ~howto->dst_mask) | (((field & howto->src_mask) + diff) & howto->dst_mask);
  switch (width) {
    case 1: p[0] = static_cast<uint8_t>(field); break;
    case 2: t->put16(field, p); break;
    case 4: t->put32(field, p); break;
    case 8: t->put64(field, p); break;
  }
  return xol_reloc_status_continue;
}

}  // namespace

// Picks the row for one record and builds the addend the COFF linker needs with it. It also writes
// to the record, and on a null return the addend may be partly built and must not be used.
const xol_reloc_howto *coff_rtype_to_howto(xol *abfd, xol_section *section, void *relocation,
                                           xol_link_hash_entry *entry, coff_internal_syment *syment,
                                           xol_vma *addend) {
  auto *rel = static_cast<coff_internal_reloc *>(relocation);
  if (rel->type >= kHowtoCount) {
    xol_set_error(xol_error_bad_value);
    return nullptr;
  }
  bool x86_64 = is_x86_64(abfd);
  // Taken before the type is rewritten below, so a record of type 5 to 9 still yields its own row
  // although it leaves here with type 4. The addend for those is 4 minus the type: -1 for type 5,
  // down to -5 for type 9.
  const xol_reloc_howto *howto = &table_of(abfd)[rel->type];
  *addend = 0;
  if (x86_64 && rel->type >= 5 && rel->type <= 9) {
    *addend = static_cast<xol_vma>(4 - static_cast<int>(rel->type));
    rel->type = 4;
  }
  // On i386 the caller must supply the symbol's native entry; on AMD64 it may be null, hence the
  // null tests that follow.
  if (!x86_64) XOL_ASSERT(syment != nullptr);
  // For type 5 in a section at 0x1000 the addend becomes -1 + 0x1000 - 4 = 0xffb, less the
  // symbol's value when it has a section.
  if (howto->pc_relative) {
    *addend += section->vma;
    // Section number 0 with a nonzero value is a common symbol, its value being the size. It must
    // have a hash entry, since the native entry gives it no address.
    if (syment != nullptr && syment->section_number == 0 && syment->value != 0)
      XOL_ASSERT(entry != nullptr);
    // The processor counts from the end of the field.
    *addend -= xol_get_reloc_size(howto);
    // Left out for section number 0, where the value is not an address: zero for an undefined
    // symbol, a size for a common one.
    if (syment != nullptr && syment->section_number != 0) *addend -= syment->value;
  }
  xol *output = section->output_section != nullptr ? section->output_section->owner : nullptr;
  if (is_rva32(abfd, howto) && output != nullptr && output->target != nullptr &&
      output->target->flavour == xol_flavour_coff)
    *addend -= image_base_of(output);
  // A secrel32 field is an offset from the start of the output section, so that section's address
  // is taken off: with the section at 0x403000, an address of 0x403010 ends up as 0x10.
  if (howto->type == kSecrel32 && howto->name != nullptr) {
    xol_section *target = nullptr;
    // The hash entry goes first because the link may have settled on a definition in another
    // input. The native entry is the fallback, and only positive section numbers name a real
    // section; 0 and the negative ones are special.
    if (entry != nullptr &&
        (entry->type == xol_link_hash_type_defined || entry->type == xol_link_hash_type_defweak))
      target = entry->section;
    else if (syment != nullptr && syment->section_number > 0)
      target = coff_section_from_xol_index(abfd, syment->section_number);
    // Nothing names the section the offset is taken in: refused.
    if (target == nullptr || target->output_section == nullptr || xol_is_und_section(target) ||
        xol_is_abs_section(target) || xol_is_com_section(target)) {
      xol_set_error(xol_error_bad_value);
      return nullptr;
    }
    *addend -= target->output_section->vma;
  }
  return howto;
}

// Only an info that asks for relocatable output skips the work; a null info is treated like a
// final link.
bool coff_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *section,
                           unsigned char *contents, void *relocs, coff_internal_syment *symbols,
                           xol_section **sections) {
  // A relocatable link keeps the fields as they are: the records go on.
  if (info != nullptr && info->relocatable) return true;
  return _xol_coff_generic_relocate_section(output, info, input, section, contents,
                                            static_cast<coff_internal_reloc *>(relocs), symbols,
                                            sections);
}

// This hook and the estimate below have no implementation for these targets. Neither may return:
// the estimate has no result to give.
void coff_reloc16_extra_cases(xol *, xol_link_info *, xol_link_order *, xol_reloc *,
                              unsigned char *, size_t *, size_t *) {
  XOL_ABORT();
}
int coff_reloc16_estimate(xol *, xol_section *, xol_reloc *, unsigned int, xol_link_info *) {
  XOL_ABORT();
}

// The record is copied out first because 10-byte records in a row cannot all be aligned for their
// 32-bit fields. The signed cast turns a stored index of 0xffffffff into the -1 that
// coff_canonicalize_reloc tests for.
void swap_reloc_in(xol *, const void *external, void *internal) {
  ExtReloc x;
  std::memcpy(&x, external, sizeof x);
  auto *r = static_cast<coff_internal_reloc *>(internal);
  r->virtual_address = x.VirtualAddress.get();
  r->symbol_index = static_cast<int32_t>(x.SymbolTableIndex.get());
  r->type = x.Type.get();
}

// The inverse of swap_reloc_in. The address is cut to the 32 bits a record can hold, and the
// returned record size lets the caller step to the next one.
unsigned int swap_reloc_out(xol *, const void *internal, void *external) {
  auto *r = static_cast<const coff_internal_reloc *>(internal);
  ExtReloc x;
  x.VirtualAddress.set(static_cast<uint32_t>(r->virtual_address));
  x.SymbolTableIndex.set(static_cast<uint32_t>(r->symbol_index));
  x.Type.set(r->type);
  std::memcpy(external, &x, sizeof x);
  return kRelocSize;
}

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

xol_reloc_status coff_i386_reloc(xol *abfd, xol_reloc *reloc, xol_symbol *symbol, void *data,
                                 xol_section *section, xol *output, char **) {
  return apply_coff_reloc(abfd, reloc, symbol, data, section, output, false);
}
xol_reloc_status coff_amd64_reloc(xol *abfd, xol_reloc *reloc, xol_symbol *symbol, void *data,
                                  xol_section *section, xol *output, char **) {
  return apply_coff_reloc(abfd, reloc, symbol, data, section, output, true);
}

// True for a field that holds an absolute address and so must be adjusted when the image is loaded
// at another base. Pc-relative, image-relative and section-relative values do not change with the
// base.
bool coff_i386_in_reloc_p(xol *, const xol_reloc_howto *howto) {
  return !howto->pc_relative && howto->type != kI386Rva32 && howto->type != kSecrel32;
}
bool coff_amd64_in_reloc_p(xol *, const xol_reloc_howto *howto) {
  return !howto->pc_relative && howto->type != kAmd64Rva32 && howto->type != kSecrel32;
}

int64_t coff_get_reloc_upper_bound(xol *abfd, xol_section *section) {
  if (abfd->format != xol_format_object) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  // Records that cannot all be in the file are refused before anything is
  // sized from their count.
  uint64_t bytes;
  if (mul_overflows(section->reloc_count, kRelocSize, &bytes) || bytes > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    return -1;
  }
  // The extra pointer is for the null that ends the list: 3 relocations need 4 pointers, 32 bytes
  // where a pointer has 8. The count is widened before the addition so that it cannot wrap.
  return static_cast<int64_t>((uint64_t{section->reloc_count} + 1) * sizeof(xol_reloc *));
}

// Converts the records on the first call and keeps the result in the section; later calls only
// hand out pointers to it. The caller's array needs room for the count plus a terminating null, as
// coff_get_reloc_upper_bound reports. Returns the count, or -1 with nothing kept in the section.
int64_t coff_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                                xol_symbol **symbols) {
  // A constructor section's relocations are made by the linker, not read.
  if ((section->flags & SECF_CONSTRUCTOR) != 0) {
    relocs[0] = nullptr;
    return 0;
  }
  if (section->relocs == nullptr && section->reloc_count != 0) {
    // Needed only for the first conversion, but the relocations keep pointers into this very
    // array, so it must stay in place as long as they are used.
    if (symbols == nullptr) {
      xol_set_error(xol_error_invalid_operation);
      return -1;
    }
    // Has to come before the loop, which uses the conversion table and native symbols that belong
    // to the loaded symbol table.
    if (!coff_slurp_symbol_table(abfd)) return -1;
    unsigned char *raw = read_external(abfd, section, nullptr);
    if (raw == nullptr) return -1;
    auto *out =
        static_cast<xol_reloc *>(xol_zalloc2(abfd, section->reloc_count, sizeof(xol_reloc)));
    if (out == nullptr) {
      std::free(raw);
      return -1;
    }
    coff_file_data *cf = coff_data(abfd);
    const xol_reloc_howto *table = table_of(abfd);
    for (unsigned i = 0; i < section->reloc_count; i++) {
      coff_internal_reloc rel;
      swap_reloc_in(abfd, raw + i * kRelocSize, &rel);
      xol_reloc &r = out[i];
      // Turns an address into a section offset: 0x1010 in a section at 0x1000 gives 0x10.
      r.offset = rel.virtual_address - section->vma;
      xol_symbol *sym = nullptr;
      // For the absolute section sym stays null, so the addend remains 0 and the pc-relative step
      // below is skipped too. A bad symbol index ends up the same way after a warning, and does
      // not fail the read.
      if (rel.symbol_index == -1) {
        r.symbol = xol_abs_section_ptr->symbol_slot;
      } else if (rel.symbol_index < 0 || cf->conversion_table == nullptr ||
                 static_cast<uint64_t>(rel.symbol_index) >= cf->conversion_table_size) {
        COFF_REPORT("%B: warning: illegal symbol index %ld in relocs", abfd,
                    static_cast<long>(rel.symbol_index));
        r.symbol = xol_abs_section_ptr->symbol_slot;
      } else {
        // A record's index counts auxiliary entries as well, so it cannot index the caller's array
        // directly.
        int32_t slot = cf->conversion_table[rel.symbol_index];
        r.symbol = symbols + slot;
        sym = *r.symbol;
      }
      r.addend = 0;
      if (sym != nullptr) {
        // The COFF symbol whose native entry decides: this descriptor's own
        // record at the same place for a symbol of another descriptor.
        coff_symbol *cs = nullptr;
        if (sym->owner != abfd) {
          uint64_t at = static_cast<uint64_t>(r.symbol - symbols);
          if (at < abfd->symbol_count) cs = &cf->symbols[at];
        } else {
          cs = coff_symbol_from(abfd, sym);
        }
        // For a common symbol the value is its size, and that is what gets cancelled. A symbol of
        // this descriptor with a section cancels its full address: 0x10 in a section at 0x1000
        // gives -0x1010. Otherwise the addend stays 0.
        if (cs != nullptr && cs->native != nullptr && cs->native->u.syment.section_number == 0)
          r.addend = -cs->native->u.syment.value;
        else if (sym->owner == abfd && sym->section != nullptr)
          r.addend = -(sym->section->vma + sym->value);
      }
      // Unlike a bad symbol index this fails the whole read, since there is no row to point at. An
      // unused type below the limit passes and gets an empty row.
      if (rel.type >= kHowtoCount) {
        COFF_REPORT("%B: illegal relocation type %d at address 0x%lx", abfd,
                    static_cast<int>(rel.type), static_cast<unsigned long>(rel.virtual_address));
        std::free(raw);
        xol_set_error(xol_error_bad_value);
        return -1;
      }
      r.howto = &table[rel.type];
      if (sym != nullptr && r.howto->pc_relative) r.addend += section->vma;
    }
    std::free(raw);
    // Set only after every record has been converted, so a failed call leaves no half-filled list
    // for the next one to find.
    section->relocs = out;
  }
  unsigned i = 0;
  if (section->relocs != nullptr)
    for (; i < section->reloc_count; i++) relocs[i] = &section->relocs[i];
  relocs[i] = nullptr;
  return i;
}

// Returns the records in host form from one of three places: the section's cache, the caller's
// internal buffer, or a new heap array. The caller may free only an array that is neither its own
// buffer nor cached.
coff_internal_reloc *_xol_coff_read_internal_relocs(xol *abfd, xol_section *section, bool cache,
                                                    unsigned char *external, bool require_internal,
                                                    coff_internal_reloc *internal) {
  // With no records the result is the caller's pointer, which may be null without any error, so
  // the count must be looked at before null is taken as failure.
  if (section->reloc_count == 0) return internal;
  coff_section_data *cs = static_cast<coff_section_data *>(section->format_data);
  if (cs != nullptr && cs->relocs != nullptr) {
    auto *cached = static_cast<coff_internal_reloc *>(cs->relocs);
    // Without require_internal the cached array itself is returned even if a buffer was passed,
    // and changes to it, such as the type rewrite in coff_rtype_to_howto, stay in the cache. With
    // it, internal must be a buffer large enough for all records.
    if (!require_internal) return cached;
    std::memcpy(internal, cached, section->reloc_count * sizeof(coff_internal_reloc));
    return internal;
  }
  unsigned char *raw = read_external(abfd, section, external);
  if (raw == nullptr) return nullptr;
  coff_internal_reloc *out = internal;
  if (out == nullptr) {
    out = static_cast<coff_internal_reloc *>(
        std::calloc(section->reloc_count, sizeof(coff_internal_reloc)));
    if (out == nullptr) {
      if (raw != external) std::free(raw);
      xol_set_error(xol_error_no_memory);
      return nullptr;
    }
  }
  for (unsigned i = 0; i < section->reloc_count; i++)
    swap_reloc_in(abfd, raw + i * kRelocSize, &out[i]);
  if (raw != external) std::free(raw);
  // Only an array allocated here is cached; a caller's buffer could go away while the section
  // still pointed to it. Once cached, the array belongs to the section data.
  if (cache && internal == nullptr) {
    cs = section_data(abfd, section);
    if (cs == nullptr) {
      std::free(out);
      return nullptr;
    }
    cs->relocs = out;
    cs->keep_relocs = 1;
  }
  return out;
}

// Each number is both row and COFF type. A code without a row, such as a 64-bit one, trips the
// assertion and then gives null.
const xol_reloc_howto *coff_i386_reloc_type_lookup(xol *, xol_reloc_code code) {
  switch (code) {
    case XOL_RELOC_32: return &kI386Howtos[6];
    case XOL_RELOC_16: return &kI386Howtos[16];
    case XOL_RELOC_8: return &kI386Howtos[15];
    case XOL_RELOC_32_PCREL: return &kI386Howtos[20];
    case XOL_RELOC_16_PCREL: return &kI386Howtos[19];
    case XOL_RELOC_8_PCREL: return &kI386Howtos[18];
    case XOL_RELOC_32_SECREL: return &kI386Howtos[11];
    case XOL_RELOC_RVA: return &kI386Howtos[7];
    default: XOL_ASSERT(false); return nullptr;
  }
}

// The 32-bit pc-relative code picks row 4, not row 20 of the same name. Rows 5 to 9 are not
// reachable by a generic code; they are met only in records read from a file or by name.
const xol_reloc_howto *coff_amd64_reloc_type_lookup(xol *, xol_reloc_code code) {
  switch (code) {
    case XOL_RELOC_64: return &kAmd64Howtos[1];
    case XOL_RELOC_32: return &kAmd64Howtos[2];
    case XOL_RELOC_16: return &kAmd64Howtos[16];
    case XOL_RELOC_8: return &kAmd64Howtos[15];
    case XOL_RELOC_64_PCREL: return &kAmd64Howtos[14];
    case XOL_RELOC_32_PCREL: return &kAmd64Howtos[4];
    case XOL_RELOC_16_PCREL: return &kAmd64Howtos[19];
    case XOL_RELOC_8_PCREL: return &kAmd64Howtos[18];
    case XOL_RELOC_32_SECREL: return &kAmd64Howtos[11];
    case XOL_RELOC_RVA: return &kAmd64Howtos[3];
    case XOL_RELOC_X86_64_32S: return &kAmd64Howtos[17];
    default: XOL_ASSERT(false); return nullptr;
  }
}

namespace {
// Ignores case and takes the first match, so "r_x86_64_pc32" finds row 4 before row 20. Empty rows
// are skipped because their null name must not reach strcasecmp. An unknown name gives null
// without setting an error.
const xol_reloc_howto *name_lookup(const xol_reloc_howto *table, const char *name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < kHowtoCount; i++)
    if (table[i].name != nullptr && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}
}  // namespace

const xol_reloc_howto *coff_i386_reloc_name_lookup(xol *, const char *name) {
  return name_lookup(kI386Howtos, name);
}
const xol_reloc_howto *coff_amd64_reloc_name_lookup(xol *, const char *name) {
  return name_lookup(kAmd64Howtos, name);
}

}  // extern "C"
