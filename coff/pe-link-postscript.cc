// The last step of a PE final link before the global symbols are written:
// the import table (directory 1), the import address table (directory 12)
// and the thread-local-storage table (directory 9) of the optional header
// are filled from where the link placed the symbols that mark them, and
// the x86-64 function table (".pdata") is sorted by begin address, as the
// loader's binary search over it needs.
//
// The import tables are found in one of two ways.  An import library's
// header object defines the PE section symbols ".idata$2" (the directory
// entries), ".idata$4" (the lookup tables, which follow the directory),
// ".idata$5" (the address table) and ".idata$6" (the hint/name table,
// which follows it); the client's linker script may instead bracket the
// address tables with "__IAT_start__" and "__IAT_end__".
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "support/alloc-seam.h"

namespace xol_coff {

namespace {

constexpr unsigned int kImportDirectory = 1;
constexpr unsigned int kTlsDirectory = 9;
constexpr unsigned int kImportAddressDirectory = 12;
constexpr uint64_t kPdataRecordSize = 12;

// The entry NAME when it is defined (or weakly defined) in a section that
// has been placed in the output; an entry in a section the link did not
// place has no address, so it counts as missing.
xol_link_hash_entry *placed(xol_link_info *info, const char *name) {
  xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, true);
  if (h == nullptr) return nullptr;
  if (h->type != xol_link_hash_type_defined && h->type != xol_link_hash_type_defweak)
    return nullptr;
  if (h->section == nullptr || h->section->output_section == nullptr) return nullptr;
  return h;
}

xol_vma address(const xol_link_hash_entry *h) {
  return h->value + h->section->output_section->vma + h->section->output_offset;
}

// Directories 1 and 12 from the import library's section symbols.
bool fill_from_idata_symbols(xol *abfd, xol_link_info *info, pe_optional_header &pe) {
  bool ok = true;
  xol_link_hash_entry *idata2 = placed(info, ".idata$2");
  if (idata2 != nullptr) {
    pe.DataDirectory[kImportDirectory].VirtualAddress = address(idata2) - pe.ImageBase;
  } else {
    COFF_REPORT("%B: unable to fill in DataDictionary[1] because .idata$2 is missing", abfd);
    ok = false;
  }
  xol_link_hash_entry *idata4 = placed(info, ".idata$4");
  if (idata4 != nullptr && idata2 != nullptr) {
    pe.DataDirectory[kImportDirectory].Size = address(idata4) - address(idata2);
  } else if (idata4 == nullptr) {
    COFF_REPORT("%B: unable to fill in DataDictionary[1] because .idata$4 is missing", abfd);
    ok = false;
  }
  xol_link_hash_entry *idata5 = placed(info, ".idata$5");
  if (idata5 != nullptr) {
    pe.DataDirectory[kImportAddressDirectory].VirtualAddress = address(idata5) - pe.ImageBase;
  } else {
    COFF_REPORT("%B: unable to fill in DataDictionary[12] because .idata$5 is missing", abfd);
    ok = false;
  }
  xol_link_hash_entry *idata6 = placed(info, ".idata$6");
  if (idata6 != nullptr && idata5 != nullptr) {
    pe.DataDirectory[kImportAddressDirectory].Size = address(idata6) - address(idata5);
  } else if (idata6 == nullptr) {
    COFF_REPORT(
        "%B: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] because .idata$6 is "
        "missing",
        abfd);
    ok = false;
  }
  return ok;
}

// Directory 12 from the client's bracketing symbols.  An empty range
// leaves the address as it was.
bool fill_from_iat_bounds(xol *abfd, xol_link_info *info, xol_link_hash_entry *start,
                          pe_optional_header &pe) {
  xol_link_hash_entry *end = placed(info, "__IAT_end__");
  if (end == nullptr) {
    COFF_REPORT(
        "%B: unable to fill in DataDictionary[PE_IMPORT_ADDRESS_TABLE (12)] because __IAT_end__ is "
        "missing",
        abfd);
    return false;
  }
  const xol_vma size = address(end) - address(start);
  pe.DataDirectory[kImportAddressDirectory].Size = size;
  if (size != 0)
    pe.DataDirectory[kImportAddressDirectory].VirtualAddress = address(start) - pe.ImageBase;
  return true;
}

// Directory 9 from the TLS directory record "_tls_used" (with the
// target's leading character).  Without an entry of that name the image
// has no TLS directory and directory 9 stays as it is.
bool fill_tls(xol *abfd, xol_link_info *info, pe_optional_header &pe, bool x86_64) {
  const char *name = x86_64 ? "_tls_used" : "__tls_used";
  xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, true);
  if (h == nullptr) return true;
  bool ok = true;
  if (xol_link_hash_entry *tls = placed(info, name)) {
    pe.DataDirectory[kTlsDirectory].VirtualAddress = address(tls) - pe.ImageBase;
  } else {
    COFF_REPORT("%B: unable to fill in DataDictionary[9] because __tls_used is missing", abfd);
    ok = false;
  }
  pe.DataDirectory[kTlsDirectory].Size = x86_64 ? 40 : 24;
  return ok;
}

int compare_begin_address(const void *a, const void *b) {
  const uint32_t x = static_cast<const L32 *>(a)->get();
  const uint32_t y = static_cast<const L32 *>(b)->get();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Sorts the whole records of ".pdata" by their begin address (a trailing
// partial record stays where it is).  The table is only read and written
// back: when it cannot be read, or no buffer can be had, the image is
// still correct apart from the order, so the link goes on with a message;
// a failed write leaves the section half-written and fails the link.
bool sort_pdata(xol *abfd) {
  xol_section *pdata = xol_get_section_by_name(abfd, ".pdata");
  if (pdata == nullptr || pdata->raw_size == 0) return true;
  const uint64_t size = pdata->raw_size;
  auto *bytes =
      static_cast<unsigned char *>(size <= SIZE_MAX ? xol_support::sys_malloc(size) : nullptr);
  if (bytes == nullptr) {
    xol_set_error(xol_error_no_memory);
    COFF_REPORT("%B: no memory to sort section .pdata; the function table is left unsorted", abfd);
    return true;
  }
  if (!xol_get_section_contents(abfd, pdata, bytes, 0, size)) {
    COFF_REPORT("%B: cannot read section .pdata; the function table is left unsorted", abfd);
    std::free(bytes);
    return true;
  }
  std::qsort(bytes, size / kPdataRecordSize, kPdataRecordSize, compare_begin_address);
  const bool written = xol_set_section_contents(abfd, pdata, bytes, 0, size);
  std::free(bytes);
  if (!written) COFF_REPORT("%B: cannot write the sorted section .pdata", abfd);
  return written;
}

bool postscript(xol *abfd, bool x86_64) {
  if (!is_coff_file(abfd) || !coff_data(abfd)->pe || coff_data(abfd)->link_info == nullptr ||
      coff_data(abfd)->link_info->hash == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  xol_link_info *info = coff_data(abfd)->link_info;
  pe_optional_header &pe = pe_data(abfd)->optional_header;
  bool ok = true;

  if (xol_link_hash_lookup(info->hash, ".idata$2", false, false, true) != nullptr) {
    ok = fill_from_idata_symbols(abfd, info, pe);
  } else {
    xol_link_hash_entry *start =
        xol_link_hash_lookup(info->hash, "__IAT_start__", false, false, true);
    if (start != nullptr &&
        (start->type == xol_link_hash_type_defined || start->type == xol_link_hash_type_defweak) &&
        start->section != nullptr) {
      // A start in a section the link did not place has no address: the
      // x86-64 back end leaves directory 12 alone then, and so does this
      // one for i386, whose address could not be computed either.
      if (start->section->output_section != nullptr && !fill_from_iat_bounds(abfd, info, start, pe))
        ok = false;
    }
  }
  if (!fill_tls(abfd, info, pe, x86_64)) ok = false;
  if (x86_64 && !sort_pdata(abfd)) ok = false;
  return ok;
}

}  // namespace

}  // namespace xol_coff

bool _xol_pei_final_link_postscript(xol *abfd, void *) { return xol_coff::postscript(abfd, false); }

bool _xol_pex64i_final_link_postscript(xol *abfd, void *) {
  return xol_coff::postscript(abfd, true);
}
