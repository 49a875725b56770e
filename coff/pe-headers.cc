// PE image headers: the first step of recognising an image, and the
// swaps of the COFF file header and of the two optional headers.
//
// An image begins with the 64-byte MS-DOS header; its e_lfanew word (at
// offset 60) gives the position of the "PE\0\0" signature, which the
// 20-byte COFF file header follows, then the optional header (PE32,
// magic 0x10b, for i386; PE32+, magic 0x20b, for x86-64) and the section
// headers.  Linkers place the signature anywhere from 0x40 on (lld-link
// writes 0x78), so the headers are read where e_lfanew puts them: the
// generic reader receives the 152-byte header record (DOS header, stub
// area, signature, COFF header at 132) assembled from the DOS header and
// the 24 bytes at e_lfanew, with the optional header following at
// e_lfanew + 24.
//
// The optional header's generic part holds absolute addresses: a
// non-zero entry point, and the bases of code and data when the code and
// data are present, have ImageBase added (PE32 keeps the low 32 bits).
#include "coff/coff-internal.h"

#include <cstdlib>

#include "core/io-internal.h"

namespace xol_coff {

uint64_t file_size(xol *abfd) {
  if (abfd->member_data != nullptr) return xol_core::member_parsed_size(abfd);
  return xol_get_size(abfd);
}

bool read_at(xol *abfd, uint64_t pos, void *buffer, uint64_t size) {
  if (pos > static_cast<uint64_t>(INT64_MAX) ||
      xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0) {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_file_truncated);
    return false;
  }
  if (static_cast<uint64_t>(xol_bread(buffer, size, abfd)) != size) {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_file_truncated);
    return false;
  }
  return true;
}

unsigned char *read_heap(xol *abfd, uint64_t pos, uint64_t size) {
  uint64_t end;
  if (add_overflows(pos, size, &end) || end > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  auto *buffer = static_cast<unsigned char *>(std::malloc(size ? size : 1));
  if (buffer == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  if (!read_at(abfd, pos, buffer, size)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

void swap_filehdr_in(xol *, const void *external, void *internal) {
  auto *bytes = static_cast<const unsigned char *>(external);
  auto *h = static_cast<coff_internal_filehdr *>(internal);
  ExtDosHeader dos;
  std::memcpy(&dos, bytes, sizeof dos);
  ExtFileHeader f;
  std::memcpy(&f, bytes + kCoffHeaderAt, sizeof f);
  *h = coff_internal_filehdr{};
  h->e_magic = dos.e_magic.get();
  h->e_lfanew = dos.e_lfanew.get();
  L32 signature;
  std::memcpy(&signature, bytes + 128, sizeof signature);
  h->nt_signature = signature.get();
  h->Machine = f.Machine.get();
  h->NumberOfSections = f.NumberOfSections.get();
  h->TimeDateStamp = static_cast<int32_t>(f.TimeDateStamp.get());
  h->PointerToSymbolTable = f.PointerToSymbolTable.get();
  h->NumberOfSymbols = f.NumberOfSymbols.get();
  h->SizeOfOptionalHeader = f.SizeOfOptionalHeader.get();
  h->Characteristics = f.Characteristics.get();
  // A count without a table: no symbols, and the locals count as stripped.
  if (h->NumberOfSymbols != 0 && h->PointerToSymbolTable == 0) {
    h->NumberOfSymbols = 0;
    h->Characteristics |= IMAGE_FILE_LOCAL_SYMS_STRIPPED;
  }
}

namespace {

// The two layouts: the external record and the width of the sums with
// ImageBase.
template <typename Ext, bool kPlus>
void swap_aouthdr(xol *abfd, const void *external, void *internal) {
  Ext x;
  std::memcpy(&x, external, sizeof x);
  auto *a = static_cast<coff_internal_aouthdr *>(internal);
  *a = coff_internal_aouthdr{};
  pe_optional_header &pe = a->pe;
  if constexpr (kPlus)
    xol_core::swap_in(kOptional64, x, &pe, false);
  else
    xol_core::swap_in(kOptional32, x, &pe, false);
  if (pe.NumberOfRvaAndSizes > 16) {
    COFF_REPORT("%B: aout header specifies an invalid number of data-directory entries: %d", abfd,
                static_cast<int>(pe.NumberOfRvaAndSizes));
    xol_set_error(xol_error_bad_value);
    pe.NumberOfRvaAndSizes = 0;
  }
  for (int i = 0; i < 16; i++) {
    pe.DataDirectory[i].Size = x.DataDirectory[i].Size.get();
    pe.DataDirectory[i].VirtualAddress =
        pe.DataDirectory[i].Size != 0 ? x.DataDirectory[i].VirtualAddress.get() : 0;
  }

  auto absolute = [&](uint64_t rva) -> uint64_t {
    uint64_t sum = rva + pe.ImageBase;
    return kPlus ? sum : (sum & 0xffffffffu);
  };
  a->magic = pe.Magic;
  a->version_stamp = static_cast<uint16_t>(pe.MajorLinkerVersion | pe.MinorLinkerVersion << 8);
  a->text_size = pe.SizeOfCode;
  a->data_size = pe.SizeOfInitializedData;
  a->bss_size = pe.SizeOfUninitializedData;
  a->entry = pe.AddressOfEntryPoint != 0 ? absolute(pe.AddressOfEntryPoint) : 0;
  a->text_start = pe.SizeOfCode != 0 ? absolute(pe.BaseOfCode) : pe.BaseOfCode;
  if constexpr (!kPlus)
    a->data_start = pe.SizeOfInitializedData != 0 ? absolute(pe.BaseOfData) : pe.BaseOfData;
}

}  // namespace

void pe32_swap_aouthdr_in(xol *abfd, const void *external, void *internal) {
  swap_aouthdr<ExtOptional32, false>(abfd, external, internal);
}
void pe32plus_swap_aouthdr_in(xol *abfd, const void *external, void *internal) {
  swap_aouthdr<ExtOptional64, true>(abfd, external, internal);
}

// The generic reader after the header record is assembled
// (coff-object.cc).
const xol_target *coff_object_p_at(xol *abfd, const unsigned char *header,
                                   uint64_t optional_header_at);

}  // namespace xol_coff

using namespace xol_coff;

extern "C" const xol_target *pe_object_p(xol *abfd) {
  auto wrong = [] {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
    return static_cast<const xol_target *>(nullptr);
  };
  unsigned char header[kFileHeaderSize] = {};
  L32 first;
  if (!read_at(abfd, 0, &first, sizeof first)) return wrong();
  // An Import Library Format member stands for a small object.
  if (first.get() == kIlfSignature) return pe_ILF_object_p(abfd);
  if (!read_at(abfd, 0, header, sizeof(ExtDosHeader))) return wrong();
  ExtDosHeader dos;
  std::memcpy(&dos, header, sizeof dos);
  if (dos.e_magic.get() != kDosMagic) return wrong();
  uint64_t lfanew = dos.e_lfanew.get();
  uint64_t end = lfanew + 4 + sizeof(ExtFileHeader);
  if (lfanew < kMinLfanew || end > file_size(abfd)) return wrong();
  if (!read_at(abfd, lfanew, header + 128, 4 + sizeof(ExtFileHeader))) return wrong();
  L32 signature;
  std::memcpy(&signature, header + 128, sizeof signature);
  if (signature.get() != kPeSignature) return wrong();
  return coff_object_p_at(abfd, header, end);
}
