// PE image headers, writing: the MS-DOS header and stub, the COFF file
// header, the optional header (PE32 and PE32+ from one template, driven by
// the same field lists as the reader) and the section headers.
//
// The writer recomputes what follows from the sections: SizeOfHeaders,
// SizeOfCode, SizeOfInitializedData, SizeOfImage, the data directories of
// ".edata", ".idata", ".rsrc", ".pdata" and ".reloc", the relative forms of
// the entry point and the code and data bases, and the timestamp.  The
// DOS header is always the fixed one below, with the signature at 0x80.
#include <ctime>
#include <xol/link.h>

#include "coff/coff-internal.h"

namespace xol_coff {

// The linker version written into every optional header: low byte major,
// high byte minor.
uint16_t pe_linker_version = 0x000e;

time_t (*clock_now)() = [] { return std::time(nullptr); };

namespace {

constexpr uint32_t kDosStub[16] = {
    0x0eba1f0e, 0xcd09b400, 0x4c01b821, 0x685421cd, 0x70207369, 0x72676f72, 0x63206d61, 0x6f6e6e61,
    0x65622074, 0x6e757220, 0x206e6920, 0x20534f44, 0x65646f6d, 0x0a0d0d2e, 0x24,       0};

// The COFF file header at P.
void write_coff_header(const coff_internal_filehdr &h, uint16_t characteristics, int32_t stamp,
                       unsigned char *p) {
  ExtFileHeader f;
  f.Machine.set(h.Machine);
  f.NumberOfSections.set(h.NumberOfSections);
  f.TimeDateStamp.set(static_cast<uint32_t>(stamp));
  f.PointerToSymbolTable.set(static_cast<uint32_t>(h.PointerToSymbolTable));
  f.NumberOfSymbols.set(static_cast<uint32_t>(h.NumberOfSymbols));
  f.SizeOfOptionalHeader.set(h.SizeOfOptionalHeader);
  f.Characteristics.set(characteristics);
  std::memcpy(p, &f, sizeof f);
}

unsigned int image_filehdr_out(xol *abfd, const void *internal, void *external) {
  const auto &h = *static_cast<const coff_internal_filehdr *>(internal);
  auto *out = static_cast<unsigned char *>(external);
  pe_file_data *pe = pe_data(abfd);
  uint16_t characteristics = h.Characteristics;
  if (pe->reloc_section_present || pe->keep_relocs_flag)
    characteristics &= static_cast<uint16_t>(~IMAGE_FILE_RELOCS_STRIPPED);
  if (pe->dll) characteristics |= IMAGE_FILE_DLL;

  ExtDosHeader dos;
  std::memset(&dos, 0, sizeof dos);
  dos.e_magic.set(kDosMagic);
  dos.e_cblp.set(0x90);
  dos.e_cp.set(3);
  dos.e_cparhdr.set(4);
  dos.e_maxalloc.set(0xffff);
  dos.e_sp.set(0xb8);
  dos.e_lfarlc.set(0x40);
  dos.e_lfanew.set(128);
  std::memcpy(out, &dos, sizeof dos);
  for (int i = 0; i < 16; i++) {
    L32 word;
    word.set(kDosStub[i]);
    std::memcpy(out + sizeof dos + 4 * i, &word, 4);
  }
  L32 signature;
  signature.set(kPeSignature);
  std::memcpy(out + 128, &signature, 4);
  write_coff_header(h, characteristics, static_cast<int32_t>(clock_now()), out + kCoffHeaderAt);
  return kFileHeaderSize;
}

unsigned int bare_filehdr_out(xol *, const void *internal, void *external) {
  const auto &h = *static_cast<const coff_internal_filehdr *>(internal);
  write_coff_header(h, h.Characteristics, h.TimeDateStamp, static_cast<unsigned char *>(external));
  return sizeof(ExtFileHeader);
}

uint64_t round_up(uint64_t x, uint64_t to) { return to == 0 ? x : (x + to - 1) / to * to; }

pe_section_data *section_pe_data(xol_section *s) {
  auto *cs = static_cast<coff_section_data *>(s->format_data);
  return cs != nullptr ? cs->pe_data : nullptr;
}

template <typename Ext, bool kPlus>
unsigned int aouthdr_out(xol *abfd, const void *internal, void *external) {
  const auto &a = *static_cast<const coff_internal_aouthdr *>(internal);
  pe_optional_header &pe = pe_data(abfd)->optional_header;
  const uint64_t sa = pe.SectionAlignment, fa = pe.FileAlignment, ib = pe.ImageBase;
  auto relative = [&](uint64_t address) -> uint64_t {
    uint64_t v = address - ib;
    return kPlus ? v : (v & 0xffffffffu);
  };

  pe.Magic = a.magic;
  pe.BaseOfCode = a.text_size != 0 ? relative(a.text_start) : a.text_start;
  if constexpr (!kPlus) pe.BaseOfData = a.data_size != 0 ? relative(a.data_start) : a.data_start;
  pe.AddressOfEntryPoint = a.entry != 0 ? relative(a.entry) : 0;
  pe.SizeOfUninitializedData = round_up(a.bss_size, fa);

  // The directories of the named sections are filled from them, unless
  // the record already holds one: a copied image keeps its own (a
  // section may be larger than its table: the base relocations of
  // ".reloc" can end before its virtual size, and a directory of that
  // size would make a loader read the padding as relocation blocks).
  pe.NumberOfRvaAndSizes = 16;
  auto fill = [&](int index, const char *name) {
    if (pe.DataDirectory[index].VirtualAddress == 0) add_data_entry(abfd, &pe, index, name, ib);
  };
  fill(0, ".edata");
  fill(2, ".rsrc");
  fill(3, ".pdata");
  fill(1, ".idata");
  if (pe_data(abfd)->reloc_section_present) fill(5, ".reloc");

  uint64_t headers = 0, code = 0, data = 0, image = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (headers == 0 && s->file_offset != 0) headers = static_cast<uint64_t>(s->file_offset);
    uint64_t size = round_up(static_cast<uint32_t>(s->size), fa);
    if (s->flags & SECF_CODE) code += size;
    if (s->flags & SECF_DATA) data += size;
    if (pe_section_data *psd = section_pe_data(s))
      image = s->vma - ib + round_up(round_up(psd->virtual_size, fa), sa);
  }
  pe.SizeOfHeaders = headers;
  pe.SizeOfCode = code;
  pe.SizeOfInitializedData = data;
  pe.SizeOfImage = image;
  pe.MajorLinkerVersion = static_cast<uint8_t>(pe_linker_version & 0xff);
  pe.MinorLinkerVersion = static_cast<uint8_t>(pe_linker_version >> 8);

  Ext x;
  std::memset(&x, 0, sizeof x);
  if constexpr (kPlus)
    xol_core::swap_out(kOptional64, pe, &x, false);
  else
    xol_core::swap_out(kOptional32, pe, &x, false);
  for (int i = 0; i < 16; i++) {
    x.DataDirectory[i].VirtualAddress.set(
        static_cast<uint32_t>(pe.DataDirectory[i].VirtualAddress));
    x.DataDirectory[i].Size.set(static_cast<uint32_t>(pe.DataDirectory[i].Size));
  }
  std::memcpy(external, &x, sizeof x);
  return sizeof x;
}

// The flags a section of each standard name must carry.
struct RequiredFlags {
  const char *name;
  uint32_t flags;
};
constexpr RequiredFlags kRequiredFlags[] = {
    {".arch", 0x42400040},  {".bss", 0xc0000080},   {".data", 0xc0000040},  {".edata", 0x40000040},
    {".idata", 0xc0000040}, {".pdata", 0x40000040}, {".rdata", 0x40000040}, {".reloc", 0x42000040},
    {".rsrc", 0xc0000040},  {".text", 0x60000020},  {".tls", 0xc0000040},   {".xdata", 0x40000040},
};

bool name_is(const char name[8], const char *want) {
  return std::strncmp(name, want, 8) == 0 && std::strlen(want) <= 8;
}

}  // namespace

uint32_t pe_required_section_flags(xol *abfd, const char name[8], uint32_t flags) {
  for (const RequiredFlags &r : kRequiredFlags) {
    if (!name_is(name, r.name)) continue;
    if (!name_is(name, ".text") || (abfd->flags & FILEF_TEXT_READONLY))
      flags &= ~IMAGE_SCN_MEM_WRITE;
    return flags | r.flags;
  }
  return flags;
}

void add_data_entry(xol *abfd, pe_optional_header *header, int index, const char *name,
                    uint64_t image_base) {
  xol_section *s = xol_get_section_by_name(abfd, name);
  if (s == nullptr) return;
  pe_section_data *psd = section_pe_data(s);
  if (psd == nullptr) return;
  header->DataDirectory[index].Size = psd->virtual_size;
  if (psd->virtual_size != 0) {
    header->DataDirectory[index].VirtualAddress = static_cast<uint32_t>(s->vma - image_base);
    s->flags |= SECF_DATA;
  }
}

unsigned int pe_swap_scnhdr_out(xol *abfd, const void *internal, void *external) {
  const auto &h = *static_cast<const coff_internal_scnhdr *>(internal);
  ExtSectionHeader x;
  std::memcpy(x.Name, h.name, sizeof x.Name);
  x.VirtualAddress.set(
      static_cast<uint32_t>(h.virtual_address - pe_data(abfd)->optional_header.ImageBase));
  if (h.characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA) {
    x.VirtualSize.set(static_cast<uint32_t>(h.size));
    x.SizeOfRawData.set(0);
  } else {
    x.VirtualSize.set(static_cast<uint32_t>(h.physical_address));
    x.SizeOfRawData.set(static_cast<uint32_t>(h.size));
  }
  x.PointerToRawData.set(static_cast<uint32_t>(h.contents_offset));
  x.PointerToRelocations.set(static_cast<uint32_t>(h.relocs_offset));
  x.PointerToLinenumbers.set(static_cast<uint32_t>(h.linenos_offset));
  uint32_t characteristics = pe_required_section_flags(abfd, h.name, h.characteristics);
  unsigned int result = sizeof x;

  xol_link_info *info = coff_data(abfd)->link_info;
  if (name_is(h.name, ".text") && info != nullptr && !info->relocatable && !info->shared) {
    // A linked image keeps the high half of the line count in the
    // relocation count.
    x.NumberOfLinenumbers.set(static_cast<uint16_t>(h.lineno_count & 0xffff));
    x.NumberOfRelocations.set(static_cast<uint16_t>((h.lineno_count >> 16) & 0xffff));
  } else {
    if (h.lineno_count <= 0xffff) {
      x.NumberOfLinenumbers.set(static_cast<uint16_t>(h.lineno_count));
    } else {
      COFF_REPORT("%s: line number overflow: 0x%lx > 0xffff", abfd->filename,
                  static_cast<unsigned long>(h.lineno_count));
      xol_set_error(xol_error_file_truncated);
      x.NumberOfLinenumbers.set(0xffff);
      result = 0;
    }
    if (h.reloc_count < 0xffff) {
      x.NumberOfRelocations.set(static_cast<uint16_t>(h.reloc_count));
    } else {
      x.NumberOfRelocations.set(0xffff);
      characteristics |= IMAGE_SCN_LNK_NRELOC_OVFL;
    }
  }
  x.Characteristics.set(characteristics);
  std::memcpy(external, &x, sizeof x);
  return result;
}

namespace {

// Header data of one PE descriptor carried over to another: the DLL mark;
// the subsystem only between descriptors of one target; the base
// relocation directory only when the output keeps a ".reloc" section;
// and an input that has no ".reloc" yet was not marked as stripped of
// relocations keeps the output unmarked too.
bool copy_private_common(xol *input, xol *output) {
  if (!is_coff_file(input) || !is_coff_file(output)) return true;
  pe_file_data *in = pe_data(input), *out = pe_data(output);
  out->dll = in->dll;
  if (input->target != output->target) out->optional_header.Subsystem = 0;
  if (xol_get_section_by_name(output, ".reloc") == nullptr)
    out->optional_header.DataDirectory[5] = {};
  if (xol_get_section_by_name(input, ".reloc") == nullptr &&
      (in->real_flags & IMAGE_FILE_RELOCS_STRIPPED) == 0)
    out->keep_relocs_flag = 1;
  return true;
}

// The vectors' slot: the large-address-aware mark goes with the rest.
bool copy_private_data(xol *input, xol *output) {
  if (is_coff_file(input) && is_coff_file(output))
    pe_data(output)->real_flags |= pe_data(input)->real_flags & IMAGE_FILE_LARGE_ADDRESS_AWARE;
  return copy_private_common(input, output);
}

// A section's virtual size and PE flags go to its copy.
bool copy_private_section(xol *input, xol_section *isec, xol *output, xol_section *osec) {
  if (!is_coff_file(input) || !is_coff_file(output)) return true;
  pe_section_data *from = section_pe_data(isec);
  if (from == nullptr) return true;
  auto *cs = static_cast<coff_section_data *>(osec->format_data);
  if (cs == nullptr) {
    cs = static_cast<coff_section_data *>(xol_zalloc(output, sizeof(coff_section_data)));
    if (cs == nullptr) return false;
    osec->format_data = cs;
  }
  if (cs->pe_data == nullptr) {
    cs->pe_data = static_cast<pe_section_data *>(xol_zalloc(output, sizeof(pe_section_data)));
    if (cs->pe_data == nullptr) return false;
  }
  cs->pe_data->virtual_size = from->virtual_size;
  cs->pe_data->pe_flags = from->pe_flags;
  return true;
}

}  // namespace

bool pe_copy_private_xol_data(xol *input, xol *output) { return copy_private_data(input, output); }

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {
unsigned int _xol_pei_only_swap_filehdr_out(xol *abfd, const void *in, void *out) {
  return image_filehdr_out(abfd, in, out);
}
unsigned int _xol_pex64i_only_swap_filehdr_out(xol *abfd, const void *in, void *out) {
  return image_filehdr_out(abfd, in, out);
}
unsigned int _xol_pe_only_swap_filehdr_out(xol *abfd, const void *in, void *out) {
  return bare_filehdr_out(abfd, in, out);
}
unsigned int _xol_pex64_only_swap_filehdr_out(xol *abfd, const void *in, void *out) {
  return bare_filehdr_out(abfd, in, out);
}
unsigned int _xol_pei_swap_aouthdr_out(xol *abfd, const void *in, void *out) {
  return aouthdr_out<ExtOptional32, false>(abfd, in, out);
}
unsigned int _xol_pex64i_swap_aouthdr_out(xol *abfd, const void *in, void *out) {
  return aouthdr_out<ExtOptional64, true>(abfd, in, out);
}
unsigned int _xol_pei_swap_scnhdr_out(xol *abfd, const void *in, void *out) {
  return pe_swap_scnhdr_out(abfd, in, out);
}
unsigned int _xol_pex64i_swap_scnhdr_out(xol *abfd, const void *in, void *out) {
  return pe_swap_scnhdr_out(abfd, in, out);
}
bool _xol_pe_xol_copy_private_xol_data_common(xol *input, xol *output) {
  return copy_private_common(input, output);
}
bool _xol_pex64_xol_copy_private_xol_data_common(xol *input, xol *output) {
  return copy_private_common(input, output);
}
bool _xol_pe_xol_copy_private_section_data(xol *input, xol_section *isec, xol *output,
                                           xol_section *osec) {
  return copy_private_section(input, isec, output, osec);
}
bool _xol_pex64_xol_copy_private_section_data(xol *input, xol_section *isec, xol *output,
                                              xol_section *osec) {
  return copy_private_section(input, isec, output, osec);
}
}
