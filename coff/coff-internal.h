// Internal interface of the COFF/PE code: the external records as they lie
// in a file, the format constants, and the operations shared between the
// files of coff/.
//
// External records are structs of the record layer's little-endian fields
// (every PE number is little-endian), so they can be laid over any buffer.
//
// Reading goes through the checked view (core/view.h): every offset and
// length is checked, with overflow checks, before a byte is touched.
#ifndef XOL_COFF_INTERNAL_H
#define XOL_COFF_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <ctime>

#include <xol/coff.h>
#include <xol/debug.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include "core/messages.h"
#include "core/record.h"
#include "core/view.h"

namespace xol_coff {

using L16 = xol_core::Le16;
using L32 = xol_core::Le32;
using L64 = xol_core::Le64;
static_assert(sizeof(L32) == 4 && alignof(L32) == 1);

// The MS-DOS header (64 bytes); only e_magic and e_lfanew are read.
struct ExtDosHeader {
  L16 e_magic, e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip,
      e_cs, e_lfarlc, e_ovno;
  L16 e_res[4];
  L16 e_oemid, e_oeminfo;
  L16 e_res2[10];
  L32 e_lfanew;
};

// The 20-byte COFF file header.
struct ExtFileHeader {
  L16 Machine, NumberOfSections;
  L32 TimeDateStamp, PointerToSymbolTable, NumberOfSymbols;
  L16 SizeOfOptionalHeader, Characteristics;
};

struct ExtDataDirectory {
  L32 VirtualAddress, Size;
};

// The optional headers; Word is the width of ImageBase and the stack and
// heap sizes.
struct ExtOptional32 {
  L16 Magic;
  unsigned char MajorLinkerVersion, MinorLinkerVersion;
  L32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode,
      BaseOfData;
  L32 ImageBase, SectionAlignment, FileAlignment;
  L16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion,
      MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
  L32 Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  L16 Subsystem, DllCharacteristics;
  L32 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  L32 LoaderFlags, NumberOfRvaAndSizes;
  ExtDataDirectory DataDirectory[16];
};
struct ExtOptional64 {
  L16 Magic;
  unsigned char MajorLinkerVersion, MinorLinkerVersion;
  L32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode;
  L64 ImageBase;
  L32 SectionAlignment, FileAlignment;
  L16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion,
      MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
  L32 Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  L16 Subsystem, DllCharacteristics;
  L64 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  L32 LoaderFlags, NumberOfRvaAndSizes;
  ExtDataDirectory DataDirectory[16];
};
static_assert(sizeof(ExtDosHeader) == 64 && sizeof(ExtFileHeader) == 20);
static_assert(sizeof(ExtOptional32) == 224 && sizeof(ExtOptional64) == 240);

// The optional header's fields, one list for each flavour, driving the
// swaps in both directions; the data directories are swapped apart.
template <typename X, typename... Extra>
constexpr auto optional_fields(Extra... extra) {
  using H = pe_optional_header;
  using xol_core::bind;
  return xol_core::fields(
      bind(&X::Magic, &H::Magic), bind(&X::MajorLinkerVersion, &H::MajorLinkerVersion),
      bind(&X::MinorLinkerVersion, &H::MinorLinkerVersion), bind(&X::SizeOfCode, &H::SizeOfCode),
      bind(&X::SizeOfInitializedData, &H::SizeOfInitializedData),
      bind(&X::SizeOfUninitializedData, &H::SizeOfUninitializedData),
      bind(&X::AddressOfEntryPoint, &H::AddressOfEntryPoint), bind(&X::BaseOfCode, &H::BaseOfCode),
      bind(&X::ImageBase, &H::ImageBase), bind(&X::SectionAlignment, &H::SectionAlignment),
      bind(&X::FileAlignment, &H::FileAlignment),
      bind(&X::MajorOperatingSystemVersion, &H::MajorOperatingSystemVersion),
      bind(&X::MinorOperatingSystemVersion, &H::MinorOperatingSystemVersion),
      bind(&X::MajorImageVersion, &H::MajorImageVersion),
      bind(&X::MinorImageVersion, &H::MinorImageVersion),
      bind(&X::MajorSubsystemVersion, &H::MajorSubsystemVersion),
      bind(&X::MinorSubsystemVersion, &H::MinorSubsystemVersion),
      bind(&X::Win32VersionValue, &H::Win32VersionValue), bind(&X::SizeOfImage, &H::SizeOfImage),
      bind(&X::SizeOfHeaders, &H::SizeOfHeaders), bind(&X::CheckSum, &H::CheckSum),
      bind(&X::Subsystem, &H::Subsystem), bind(&X::DllCharacteristics, &H::DllCharacteristics),
      bind(&X::SizeOfStackReserve, &H::SizeOfStackReserve),
      bind(&X::SizeOfStackCommit, &H::SizeOfStackCommit),
      bind(&X::SizeOfHeapReserve, &H::SizeOfHeapReserve),
      bind(&X::SizeOfHeapCommit, &H::SizeOfHeapCommit), bind(&X::LoaderFlags, &H::LoaderFlags),
      bind(&X::NumberOfRvaAndSizes, &H::NumberOfRvaAndSizes), extra...);
}
inline constexpr auto kOptional32 = optional_fields<ExtOptional32>(
    xol_core::bind(&ExtOptional32::BaseOfData, &pe_optional_header::BaseOfData));
inline constexpr auto kOptional64 = optional_fields<ExtOptional64>();

struct ExtSectionHeader {
  char Name[8];
  L32 VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, PointerToRelocations,
      PointerToLinenumbers;
  L16 NumberOfRelocations, NumberOfLinenumbers;
  L32 Characteristics;
};
static_assert(sizeof(ExtSectionHeader) == 40);

struct ExtSymbol {
  unsigned char Name[8];
  L32 Value;
  L16 SectionNumber, Type;
  unsigned char StorageClass, NumberOfAuxSymbols;
};
static_assert(sizeof(ExtSymbol) == 18);

struct ExtLineno {
  L32 SymbolTableIndexOrAddress;
  L16 Linenumber;
};
static_assert(sizeof(ExtLineno) == 6);

struct ExtReloc {
  L32 VirtualAddress, SymbolTableIndex;
  L16 Type;
};
static_assert(sizeof(ExtReloc) == 10);

// Format constants.
constexpr uint16_t kDosMagic = 0x5a4d;          // "MZ"
constexpr uint32_t kPeSignature = 0x4550;       // "PE\0\0"
constexpr uint32_t kIlfSignature = 0xffff0000;  // an Import Library Format member
constexpr uint32_t kMinLfanew = 0x40;           // right behind the DOS header
constexpr unsigned kFileHeaderSize = 152;       // DOS header, stub, signature, COFF header
constexpr unsigned kCoffHeaderAt = 132;         // the COFF header's place in those bytes
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr unsigned kSymbolSize = 18, kAuxSize = 18, kLinenoSize = 6, kRelocSize = 10,
                   kSectionHeaderSize = 40, kFileNameLength = 18;

constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x14c;
constexpr uint16_t IMAGE_FILE_MACHINE_I386_PTX = 0x154;  // older i386 COFF machines
constexpr uint16_t IMAGE_FILE_MACHINE_I386_AIX = 0x175;
constexpr uint16_t IMAGE_FILE_MACHINE_I386_LYNX = 0x10d;
constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;

constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x1;
constexpr uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x2;
constexpr uint16_t IMAGE_FILE_LINE_NUMS_STRIPPED = 0x4;
constexpr uint16_t IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x8;
constexpr uint16_t IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x20;
constexpr uint16_t IMAGE_FILE_32BIT_MACHINE = 0x100;
constexpr uint16_t IMAGE_FILE_DEBUG_STRIPPED = 0x200;
constexpr uint16_t IMAGE_FILE_DLL = 0x2000;

constexpr uint32_t STYP_DSECT = 0x1;
constexpr uint32_t IMAGE_SCN_TYPE_NOLOAD = 0x2;
constexpr uint32_t STYP_GROUP = 0x4;
constexpr uint32_t IMAGE_SCN_TYPE_NO_PAD = 0x8;
constexpr uint32_t STYP_COPY = 0x10;
constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x20;
constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x40;
constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x80;
constexpr uint32_t IMAGE_SCN_LNK_OTHER = 0x100;
constexpr uint32_t IMAGE_SCN_LNK_INFO = 0x200;
constexpr uint32_t STYP_OVER = 0x400;
constexpr uint32_t IMAGE_SCN_LNK_REMOVE = 0x800;
constexpr uint32_t IMAGE_SCN_LNK_COMDAT = 0x1000;
constexpr uint32_t IMAGE_SCN_ALIGN_MASK = 0xf00000;
constexpr uint32_t IMAGE_SCN_LNK_NRELOC_OVFL = 0x1000000;
constexpr uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x2000000;
constexpr uint32_t IMAGE_SCN_MEM_NOT_CACHED = 0x4000000;
constexpr uint32_t IMAGE_SCN_MEM_NOT_PAGED = 0x8000000;
constexpr uint32_t IMAGE_SCN_MEM_SHARED = 0x10000000;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// Storage classes.
constexpr uint8_t C_NULL = 0, C_AUTO = 1, C_EXT = 2, C_STAT = 3, C_REG = 4, C_LABEL = 6, C_MOS = 8,
                  C_ARG = 9, C_STRTAG = 10, C_MOU = 11, C_UNTAG = 12, C_TPDEF = 13, C_ENTAG = 15,
                  C_MOE = 16, C_REGPARM = 17, C_FIELD = 18, C_AUTOARG = 19, C_LASTENT = 20,
                  C_SYSTEM = 23, C_BLOCK = 100, C_FCN = 101, C_EOS = 102, C_FILE = 103,
                  C_SECTION = 104, C_NT_WEAK = 105, C_HIDDEN = 106, C_LEAFSTAT = 113,
                  C_WEAKEXT = 127, C_EFCN = 255;
constexpr int N_UNDEF = 0, N_ABS = -1, N_DEBUG = -2;
constexpr uint16_t kDerivedFunction = 0x20;  // (type & 0x30) for a function
inline bool is_function_type(uint16_t type) { return (type & 0x30) == kDerivedFunction; }

// COMDAT selections.
constexpr uint8_t IMAGE_COMDAT_SELECT_NODUPLICATES = 1, IMAGE_COMDAT_SELECT_ANY = 2,
                  IMAGE_COMDAT_SELECT_SAME_SIZE = 3, IMAGE_COMDAT_SELECT_EXACT_MATCH = 4,
                  IMAGE_COMDAT_SELECT_ASSOCIATIVE = 5;

using xol_core::add_overflows;
using xol_core::mul_overflows;
// Bounds-checked views of bytes read from the file.
using xol_core::View;

// The descriptor's size (an archive member's own size).
uint64_t file_size(xol *abfd);
// Reads SIZE bytes at POS: false with xol_error_file_truncated (unless a
// system-call error is already set) when they are not all there.
bool read_at(xol *abfd, uint64_t pos, void *buffer, uint64_t size);
// SIZE bytes at POS in a heap buffer checked against the file first;
// null on failure with the error set.
unsigned char *read_heap(xol *abfd, uint64_t pos, uint64_t size);

// Reporting through the error handler and the message catalogue.
#define COFF_REPORT(format, ...) xol_core::report(format, __VA_ARGS__)

inline coff_file_data *coff_data(xol *abfd) {
  return static_cast<coff_file_data *>(abfd->format_data);
}
inline pe_file_data *pe_data(xol *abfd) { return static_cast<pe_file_data *>(abfd->format_data); }
inline coff_backend_record *backend(const xol *abfd) {
  return const_cast<coff_backend_record *>(
      static_cast<const coff_backend_record *>(abfd->target->backend_record));
}
inline bool is_coff_file(const xol *abfd) {
  return abfd != nullptr && abfd->target != nullptr && abfd->target->flavour == xol_flavour_coff &&
         abfd->format_data != nullptr;
}
inline bool is_x86_64(const xol *abfd) { return abfd->target->symbol_leading_char == 0; }

// The swaps of the PE back ends (pe-headers.cc, coff-symtab.cc).
void swap_filehdr_in(xol *abfd, const void *external, void *internal);
void pe32_swap_aouthdr_in(xol *abfd, const void *external, void *internal);
void pe32plus_swap_aouthdr_in(xol *abfd, const void *external, void *internal);
void swap_scnhdr_in(xol *abfd, const void *external, void *internal);
void swap_sym_in(xol *abfd, const void *external, void *internal);
void swap_aux_in(xol *abfd, const void *external, int type, int storage_class, int index, int count,
                 void *internal);
void swap_lineno_in(xol *abfd, const void *external, void *internal);
unsigned int swap_sym_out(xol *abfd, const void *internal, void *external);
unsigned int swap_lineno_out(xol *abfd, const void *internal, void *external);
unsigned int swap_aux_out(xol *abfd, const void *internal, int type, int storage_class, int index,
                          int count, void *external);

// The writing half of the PE headers (pe-write-headers.cc).
extern uint16_t pe_linker_version;
// The clock of the images' TimeDateStamp (tests pin it).
extern time_t (*clock_now)();
uint32_t pe_required_section_flags(xol *abfd, const char name[8], uint32_t flags);
void add_data_entry(xol *abfd, pe_optional_header *header, int index, const char *name,
                    uint64_t image_base);
// The vectors' copy-private-data slot (the large-address-aware mark, then
// the common copy).
bool pe_copy_private_xol_data(xol *input, xol *output);

// The relocation records and the relocation slots of a back-end record
// (coff-relocs.cc).
void swap_reloc_in(xol *abfd, const void *external, void *internal);
unsigned int swap_reloc_out(xol *abfd, const void *internal, void *external);
const xol_reloc_howto *coff_rtype_to_howto(xol *abfd, xol_section *section, void *relocation,
                                           xol_link_hash_entry *entry, coff_internal_syment *syment,
                                           xol_vma *addend);
bool coff_relocate_section(xol *output, xol_link_info *info, xol *input, xol_section *section,
                           unsigned char *contents, void *relocs, coff_internal_syment *symbols,
                           xol_section **sections);
[[noreturn]] void coff_reloc16_extra_cases(xol *abfd, xol_link_info *info,
                                           xol_link_order *link_order, xol_reloc *reloc,
                                           unsigned char *data, size_t *source,
                                           size_t *destination);
[[noreturn]] int coff_reloc16_estimate(xol *abfd, xol_section *section, xol_reloc *reloc,
                                       unsigned int shrink, xol_link_info *info);

// The Import Library Format branch of the recognisers (pe-ilf.cc).
const xol_target *pe_ILF_object_p(xol *abfd);

// Hooks of pe-object.cc.
bool i386_bad_format_hook(xol *abfd, const void *filehdr);
bool x86_64_bad_format_hook(xol *abfd, const void *filehdr);
bool i386_set_arch_mach_hook(xol *abfd, const void *filehdr);
bool x86_64_set_arch_mach_hook(xol *abfd, const void *filehdr);
void *pe_mkobject_hook(xol *abfd, const void *filehdr, const void *aouthdr);
void pe_set_alignment_hook(xol *abfd, xol_section *section, const void *scnhdr);
bool pe_set_long_section_names(xol *abfd, int enable);
bool pe_styp_to_sec_flags(xol *abfd, const void *scnhdr, const char *name, xol_section *section,
                          uint32_t *flags);
// The COMDAT walk of a section (coff-comdat.cc): false for a malformed one.
bool handle_comdat(xol *abfd, xol_section *section, const char *name, uint32_t *flags);
// Drops the per-section symbol lists the COMDAT walks made.
void forget_comdat_index();
coff_symbol_class pe_classify_symbol(xol *abfd, coff_internal_syment *syment);

// The name of a symbol entry as it stands (before normalisation): the
// inline name copied into BUF (9 bytes) or a string of the table; null
// when the table cannot be read or the offset lies outside it.
const char *raw_symbol_name(xol *abfd, const ExtSymbol *symbol, char *buf);
// Checks that aux entries of the symbol at INDEX stay inside the table.
bool aux_in_table(uint64_t index, unsigned aux_count, uint64_t entry_count);

}  // namespace xol_coff

extern "C" {

// The generic COFF operations (their exact names, internal).
const xol_target *coff_object_p(xol *abfd);
const xol_target *pe_object_p(xol *abfd);
bool pe_mkobject(xol *abfd);
bool pe_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
bool pe_new_section_hook(xol *abfd, xol_section *section);

bool _xol_coff_get_external_symbols(xol *abfd);
const char *_xol_coff_read_string_table(xol *abfd);
const char *_xol_coff_internal_syment_name(xol *abfd, const coff_internal_syment *syment,
                                           char *buffer);
bool _xol_coff_free_symbols(xol *abfd);
coff_combined_entry *coff_get_normalized_symtab(xol *abfd);
char *coff_copy_name(xol *abfd, const char *bytes, size_t max_length);
coff_symbol *coff_symbol_from(xol *abfd, xol_symbol *symbol);
xol_section *coff_section_from_xol_index(xol *abfd, int section_number);

bool coff_slurp_symbol_table(xol *abfd);
int64_t coff_get_symtab_upper_bound(xol *abfd);
int64_t coff_canonicalize_symtab(xol *abfd, xol_symbol **symbols);
xol_symbol *coff_make_empty_symbol(xol *abfd);
xol_symbol *coff_xol_make_debug_symbol(xol *abfd, void *data, unsigned long size);
void coff_get_symbol_info(xol *abfd, xol_symbol *symbol, xol_symbol_summary *summary);
void coff_print_symbol(xol *abfd, FILE *stream, xol_symbol *symbol, xol_print_symbol_kind how);
bool _xol_coff_is_local_label_name(xol *abfd, const char *name);
bool coff_i386_is_local_label_name(xol *abfd, const char *name);
bool coff_amd64_is_local_label_name(xol *abfd, const char *name);
void *coff_get_lineno(xol *abfd, xol_symbol *symbol);
bool coff_find_nearest_line(xol *abfd, xol_section *section, xol_symbol **symbols, xol_vma offset,
                            const char **file_name, const char **function_name, unsigned int *line);
bool coff_find_nearest_line_discriminator(xol *abfd, xol_section *section, xol_symbol **symbols,
                                          xol_vma offset, const char **file_name,
                                          const char **function_name, unsigned int *line,
                                          unsigned int *discriminator);
bool coff_find_inliner_info(xol *abfd, const char **file_name, const char **function_name,
                            unsigned int *line);
bool coff_find_nearest_line_with_names(xol *abfd, xol_symbol **symbols, xol_section *section,
                                       xol_vma offset, const char **file_name,
                                       const char **function_name, unsigned int *line,
                                       const dwarf_debug_section *section_names);
void coff_free_line_info(xol *abfd);

// Relocations (coff-relocs.cc).
xol_reloc_status coff_i386_reloc(xol *abfd, xol_reloc *reloc, xol_symbol *symbol, void *data,
                                 xol_section *section, xol *output, char **message);
xol_reloc_status coff_amd64_reloc(xol *abfd, xol_reloc *reloc, xol_symbol *symbol, void *data,
                                  xol_section *section, xol *output, char **message);
bool coff_i386_in_reloc_p(xol *abfd, const xol_reloc_howto *howto);
bool coff_amd64_in_reloc_p(xol *abfd, const xol_reloc_howto *howto);
int64_t coff_get_reloc_upper_bound(xol *abfd, xol_section *section);
int64_t coff_canonicalize_reloc(xol *abfd, xol_section *section, xol_reloc **relocs,
                                xol_symbol **symbols);
coff_internal_reloc *_xol_coff_read_internal_relocs(xol *abfd, xol_section *section, bool cache,
                                                    unsigned char *external, bool require_internal,
                                                    coff_internal_reloc *internal);
const xol_reloc_howto *coff_i386_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *coff_amd64_reloc_type_lookup(xol *abfd, xol_reloc_code code);
const xol_reloc_howto *coff_i386_reloc_name_lookup(xol *abfd, const char *name);
const xol_reloc_howto *coff_amd64_reloc_name_lookup(xol *abfd, const char *name);

// The private-data dump (pe-print.cc).
bool _xol_pe_print_private_xol_data_common(xol *abfd, FILE *stream);
bool _xol_pex64_print_private_xol_data_common(xol *abfd, FILE *stream);
bool pe_print_private_xol_data(xol *abfd, FILE *stream);
// The x86-64 exception table and unwind dump (pe-x64-unwind.cc).
bool pei_x86_64_print_pdata(xol *abfd, void *stream);
void pei_x86_64_print_unwind_codes(FILE *stream, unsigned count, const unsigned char *codes,
                                   uint64_t pc);
xol_section *pei_x86_64_find_section(xol *abfd, uint64_t rva, const char *name);

// Writing images and objects (pe-write.cc).
bool coff_compute_section_file_positions(xol *abfd);
bool coff_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                               uint64_t count);
bool coff_write_object_contents(xol *abfd);
int coff_sizeof_headers(xol *abfd, xol_link_info *info);
void *coff_alloc_and_read(xol *abfd, uint64_t pos, uint64_t size);

// Writing the symbol table (coff-write.cc).
void coff_null_error_handler(const char *format, ...);
bool coff_renumber_symbols(xol *abfd, int *first_undef);
void coff_mangle_symbols(xol *abfd);
bool coff_fix_symbol_name(xol *abfd, xol_symbol *symbol, coff_combined_entry *native,
                          uint64_t *string_size);
bool coff_emit_symbol(xol *abfd, xol_symbol *symbol, coff_combined_entry *native, uint64_t *written,
                      uint64_t *string_size);
bool coff_write_alien_symbol(xol *abfd, xol_symbol *symbol, coff_internal_syment *out,
                             uint64_t *written, uint64_t *string_size);
bool coff_write_symbols(xol *abfd);
uint64_t coff_count_linenumbers(xol *abfd);
bool coff_write_linenumbers(xol *abfd);

// Adding symbols to a link (coff-link-add.cc).
bool coff_link_add_symbols(xol *abfd, xol_link_info *info);
bool coff_link_check_archive_member(xol *abfd, xol_link_info *info, bool *needed);

// The last step of a PE final link (pe-link-postscript.cc): directories 1,
// 9 and 12 from the link's symbols; the x86-64 one also sorts ".pdata".
bool _xol_pei_final_link_postscript(xol *abfd, void *final_link_info);
bool _xol_pex64i_final_link_postscript(xol *abfd, void *final_link_info);

}  // extern "C"

#endif
