// Import Library Format members: the short import records of import
// libraries, read as the small objects they stand for.
//
// A record is a 20-byte header (signatures 0 and 0xffff, version,
// Machine, time stamp, data size, ordinal or hint, type word) followed by
// the imported symbol's name and the DLL's name, each NUL-terminated.  The
// object built from it has the import lookup entry ".idata$4", the import
// address entry ".idata$5", for imports by name the hint/name entry
// ".idata$6" (both entries point to it through RVA relocations), and for
// code imports the jump stub ".text" (jmp *entry; nop; nop).  It defines
// "__imp_" + name in ".idata$5", for code imports the name itself in
// ".text", and refers to "__IMPORT_DESCRIPTOR_" + DLL so that the link
// pulls in the DLL's import descriptor.
//
// The descriptor is switched to a memory stream holding a copy of the
// record, so later reads (another target's probe) see the same bytes;
// the sections live in memory and the symbols and relocations are made
// here, so nothing else is read.  The archive the member belongs to keeps
// its own stream.
#include "coff/coff-internal.h"

#include <cstdlib>

#include <xol/reloc.h>

namespace xol_coff {

namespace {

constexpr unsigned kMaxSymbols = 8, kMaxRelocs = 8;
constexpr uint16_t kKnownMachines[] = {0,     0x14c, 0x162, 0x166, 0x168, 0x184,
                                       0x1a2, 0x1a6, 0x1c0, 0x1c2, 0x200, 0x266,
                                       0x268, 0x284, 0x366, 0x466, 0x8664};
constexpr unsigned char kStub[8] = {0xff, 0x25, 0, 0, 0, 0, 0x90, 0x90};
constexpr uint32_t kSectionFlags =
    SECF_HAS_CONTENTS | SECF_ALLOC | SECF_LOAD | SECF_KEEP | SECF_IN_MEMORY;

enum ImportType { kCode = 0, kData = 1, kConst = 2 };
enum NameType { kOrdinal = 0, kName = 1, kNoPrefix = 2, kUndecorate = 3 };

// The object under construction.
struct IlfState {
  xol *abfd;
  coff_symbol *symbols;
  int32_t *conversion;
  coff_combined_entry *entries;
  xol_symbol **symbol_pointers;
  unsigned char *external;  // 18-byte entries (heap: the per-file data frees it)
  char *strings;            // length word first (heap, likewise)
  uint64_t strings_size, strings_used;
  unsigned symbol_count;
  xol_reloc *relocs;
  coff_internal_reloc *internal;
  unsigned reloc_count, relocs_saved;
  int section_count;
};

struct IlfSectionData {
  coff_section_data coff;
  int symbol_index;  // the index of the section's own symbol
};

// Only a fault of this file can overrun the tables, which are sized for
// the most symbols and names a record makes.
bool make_symbol(IlfState &v, const char *prefix, const char *name, xol_section *section,
                 uint32_t extra) {
  if (v.symbol_count >= kMaxSymbols) XOL_ABORT();
  size_t lp = std::strlen(prefix), ln = std::strlen(name);
  if (v.strings_used + lp + ln + 1 > v.strings_size) XOL_ABORT();
  char *at = v.strings + v.strings_used;
  std::memcpy(at, prefix, lp);
  std::memcpy(at + lp, name, ln + 1);
  unsigned i = v.symbol_count;
  bool local = (extra & SYMF_LOCAL) != 0;
  int16_t number = section != nullptr ? static_cast<int16_t>(section->target_index) : N_UNDEF;

  ExtSymbol e{};
  L32 offset;
  offset.set(static_cast<uint32_t>(v.strings_used));
  std::memcpy(e.Name + 4, &offset, 4);
  e.SectionNumber.set(static_cast<uint16_t>(number));
  e.StorageClass = local ? C_STAT : C_EXT;
  std::memcpy(v.external + i * kSymbolSize, &e, sizeof e);

  coff_combined_entry &c = v.entries[i];
  c.offset = i;
  c.u.syment.name.table.zeroes = 0;
  c.u.syment.name.table.offset = v.strings_used;
  c.u.syment.name_pointer = at;
  c.u.syment.section_number = number;
  c.u.syment.storage_class = local ? C_STAT : C_EXT;
  c.u.syment.symbol = &v.symbols[i];

  coff_symbol &s = v.symbols[i];
  s.symbol.owner = v.abfd;
  s.symbol.name = at;
  s.symbol.section = section != nullptr ? section : xol_und_section_ptr;
  s.symbol.flags = SYMF_GLOBAL | extra;
  s.symbol.value = 0;
  s.native = &c;
  v.conversion[i] = static_cast<int32_t>(i);
  v.symbol_pointers[i] = &s.symbol;
  v.strings_used += lp + ln + 1;
  v.symbol_count++;
  return true;
}

xol_section *make_section(IlfState &v, const char *name, uint64_t size, uint32_t extra) {
  xol_section *s = xol_make_section_old_way(v.abfd, name);
  if (s == nullptr) return nullptr;
  s->flags = kSectionFlags | extra;
  s->alignment_power = 2;
  s->size = size;
  s->contents = static_cast<unsigned char *>(xol_zalloc(v.abfd, size));
  auto *data = static_cast<IlfSectionData *>(xol_zalloc(v.abfd, sizeof(IlfSectionData)));
  if (s->contents == nullptr || data == nullptr) return nullptr;
  s->format_data = &data->coff;
  s->target_index = ++v.section_count;
  data->symbol_index = static_cast<int>(v.symbol_count);
  if (!make_symbol(v, "", name, s, SYMF_LOCAL)) return nullptr;
  return s;
}

int section_symbol(xol_section *s) {
  return reinterpret_cast<IlfSectionData *>(s->format_data)->symbol_index;
}

bool make_reloc(IlfState &v, xol_vma address, xol_reloc_code code, int symbol) {
  if (v.reloc_count >= kMaxRelocs) XOL_ABORT();
  const xol_reloc_howto *howto = v.abfd->target->reloc_type_lookup(v.abfd, code);
  if (howto == nullptr) return false;
  xol_reloc &r = v.relocs[v.reloc_count];
  r.offset = address;
  r.addend = 0;
  r.symbol = &v.symbol_pointers[symbol];
  r.howto = howto;
  coff_internal_reloc &i = v.internal[v.reloc_count];
  i.virtual_address = address;
  i.symbol_index = symbol;
  i.type = static_cast<uint16_t>(howto->type);
  v.reloc_count++;
  return true;
}

// Hands the relocations made since the last save to SECTION.
void save_relocs(IlfState &v, xol_section *section) {
  auto *cs = static_cast<coff_section_data *>(section->format_data);
  section->relocs = v.relocs + v.relocs_saved;
  section->reloc_count = v.reloc_count - v.relocs_saved;
  cs->relocs = v.internal + v.relocs_saved;
  cs->keep_relocs = 1;
  section->flags |= SECF_RELOCS;
  v.relocs_saved = v.reloc_count;
}

void put_entry(xol *abfd, unsigned char *p, uint64_t value) {
  if (is_x86_64(abfd))
    abfd->target->put64(value, p);
  else
    abfd->target->put32(value, p);
}

// Makes the object of the record.  RECORD (RECORD_SIZE bytes, heap) becomes
// the descriptor's memory stream on success and is freed on failure.
bool build(xol *abfd, uint16_t machine, const char *symbol, const char *dll, uint16_t ordinal,
           uint16_t types, unsigned char *record, uint64_t record_size) {
  unsigned import_type = types & 3, name_type = (types >> 2) & 7;
  auto refuse = [&](const char *format, unsigned value) {
    COFF_REPORT(format, abfd, value);
    xol_set_error(xol_error_bad_value);
    std::free(record);
    return false;
  };
  if (import_type == kConst) return refuse("%B: Unhandled import type; %x", import_type);
  if (import_type > kConst) return refuse("%B: Unrecognised import type; %x", import_type);
  if (name_type > kUndecorate) return refuse("%B: Unrecognised import name type; %x", name_type);
  if (name_type == kOrdinal && ordinal == 0) {
    // No entry can stand for ordinal 0: the member is not an import.
    std::free(record);
    xol_set_error(xol_error_wrong_format);
    return false;
  }

  size_t symbol_length = std::strlen(symbol), dll_length = std::strlen(dll);
  IlfState v{};
  v.abfd = abfd;
  // Names: each symbol name at most twice with its prefixes, the DLL
  // name with its prefix, the section names.
  v.strings_size = 4 + 2 * (symbol_length + sizeof "__imp_") + dll_length +
                   sizeof "__IMPORT_DESCRIPTOR_" + 4 * sizeof ".idata$4" + 32;
  v.symbols = static_cast<coff_symbol *>(xol_zalloc2(abfd, kMaxSymbols, sizeof(coff_symbol)));
  v.conversion = static_cast<int32_t *>(xol_zalloc2(abfd, kMaxSymbols, sizeof(int32_t)));
  v.entries = static_cast<coff_combined_entry *>(
      xol_zalloc2(abfd, kMaxSymbols, sizeof(coff_combined_entry)));
  v.symbol_pointers =
      static_cast<xol_symbol **>(xol_zalloc2(abfd, kMaxSymbols + 1, sizeof(xol_symbol *)));
  v.relocs = static_cast<xol_reloc *>(xol_zalloc2(abfd, kMaxRelocs, sizeof(xol_reloc)));
  v.internal = static_cast<coff_internal_reloc *>(
      xol_zalloc2(abfd, kMaxRelocs, sizeof(coff_internal_reloc)));
  v.external = static_cast<unsigned char *>(std::calloc(kMaxSymbols, kSymbolSize));
  v.strings = static_cast<char *>(std::calloc(1, v.strings_size));
  auto *stream = static_cast<xol_in_memory *>(std::malloc(sizeof(xol_in_memory)));
  auto fail = [&] {
    std::free(v.external);
    std::free(v.strings);
    std::free(stream);
    std::free(record);
    return false;
  };
  // The DLL's name without its extension, for the descriptor symbol.
  const char *dot = std::strrchr(dll, '.');
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - dll) : dll_length;
  char *base = static_cast<char *>(xol_alloc(abfd, stem + 1));
  if (base == nullptr || v.symbols == nullptr || v.conversion == nullptr || v.entries == nullptr ||
      v.symbol_pointers == nullptr || v.relocs == nullptr || v.internal == nullptr ||
      v.external == nullptr || v.strings == nullptr || stream == nullptr) {
    xol_set_error(xol_error_no_memory);
    return fail();
  }
  v.strings_used = 4;
  std::memcpy(base, dll, stem);
  base[stem] = '\0';

  bool x86_64 = is_x86_64(abfd);
  unsigned entry_size = x86_64 ? 8 : 4;
  xol_section *lookup = make_section(v, ".idata$4", entry_size, 0);
  xol_section *address = lookup ? make_section(v, ".idata$5", entry_size, 0) : nullptr;
  if (address == nullptr) return fail();

  if (name_type == kOrdinal) {
    uint64_t value = x86_64 ? (uint64_t{0x80000000} << 32) | ordinal : 0x80000000u | ordinal;
    put_entry(abfd, lookup->contents, value);
    put_entry(abfd, address->contents, value);
  } else {
    xol_section *hint = make_section(v, ".idata$6", symbol_length + 4, 0);
    if (hint == nullptr) return fail();
    const char *name = symbol;
    if (name_type != kName) {
      if (name[0] == '?' || name[0] == '@' ||
          (name[0] == '_' && abfd->target->symbol_leading_char != 0))
        name++;
    }
    size_t length = std::strlen(name);
    if (name_type == kUndecorate) {
      const char *at = std::strchr(name, '@');
      if (at != nullptr) length = static_cast<size_t>(at - name);
    }
    hint->contents[0] = static_cast<unsigned char>(ordinal);
    hint->contents[1] = static_cast<unsigned char>(ordinal >> 8);
    std::memcpy(hint->contents + 2, name, length);
    if (!make_reloc(v, 0, XOL_RELOC_RVA, section_symbol(hint))) return fail();
    save_relocs(v, lookup);
    if (!make_reloc(v, 0, XOL_RELOC_RVA, section_symbol(hint))) return fail();
    save_relocs(v, address);
  }

  xol_section *text = nullptr;
  if (import_type == kCode) {
    text = make_section(v, ".text", sizeof kStub, SECF_CODE);
    if (text == nullptr) return fail();
    std::memcpy(text->contents, kStub, sizeof kStub);
  }
  // Data imports define the address entry too: it is what a reference to
  // the imported variable goes through.
  int imp = static_cast<int>(v.symbol_count);
  if (!make_symbol(v, "__imp_", symbol, address, 0)) return fail();
  if (text != nullptr) {
    // i386 jumps through the entry's absolute address; x86-64 through the
    // distance from the end of the 6-byte jump.
    if (!make_reloc(v, 2, x86_64 ? XOL_RELOC_32_PCREL : XOL_RELOC_32, imp)) return fail();
    save_relocs(v, text);
  }

  abfd->start_address = 0;
  coff_internal_filehdr fh{};
  fh.Machine = machine;
  fh.NumberOfSymbols = 0;
  fh.Characteristics = 0x104;
  coff_backend_record *be = backend(abfd);
  if (!be->set_arch_mach_hook(abfd, &fh) || be->mkobject_hook(abfd, &fh, nullptr) == nullptr)
    return fail();
  coff_data(abfd)->pe = 1;

  // The bytes are served from memory from now on.  A file of its own is
  // closed (and leaves the ring of open files); an archive member owns no
  // file, so the archive's stays open.
  if (!xol_cache_close(abfd)) return fail();
  stream->buffer = record;
  stream->size = record_size;
  abfd->stream = stream;
  abfd->iovec = &_xol_memory_iovec;
  abfd->flags |= FILEF_IN_MEMORY;
  abfd->position = 0;
  abfd->origin = 0;
  coff_data(abfd)->symbol_file_offset = 0;
  record = nullptr;

  // Nothing below can fail: the tables were sized for every symbol.
  if (text != nullptr) make_symbol(v, "", symbol, text, SYMF_KEEP_POSITION | SYMF_FUNCTION);
  make_symbol(v, "__IMPORT_DESCRIPTOR_", base, nullptr, 0);

  coff_file_data *cf = coff_data(abfd);
  cf->symbols = v.symbols;
  cf->combined_entries = v.entries;
  cf->entry_count = v.symbol_count;
  cf->external_entries = v.external;
  cf->keep_external_entries = 1;
  cf->conversion_table = v.conversion;
  cf->conversion_table_size = v.symbol_count;
  L32 length;
  length.set(static_cast<uint32_t>(v.strings_used));
  std::memcpy(v.strings, &length, 4);
  cf->strings = v.strings;
  cf->strings_size = v.strings_used;
  cf->keep_strings = 1;
  abfd->symbol_count = v.symbol_count;
  abfd->flags |= FILEF_HAS_SYMBOLS;
  return true;
}

bool known_machine(uint16_t machine) {
  for (uint16_t m : kKnownMachines)
    if (m == machine) return true;
  return false;
}

}  // namespace

const xol_target *pe_ILF_object_p(xol *abfd) {
  auto wrong = [] {
    if (xol_get_error() != xol_error_system_call) xol_set_error(xol_error_wrong_format);
    return static_cast<const xol_target *>(nullptr);
  };
  unsigned char header[20];
  if (!read_at(abfd, 0, header, sizeof header)) return wrong();
  L16 machine_field, ordinal_field, types_field;
  L32 size_field;
  std::memcpy(&machine_field, header + 6, 2);
  std::memcpy(&size_field, header + 12, 4);
  std::memcpy(&ordinal_field, header + 16, 2);
  std::memcpy(&types_field, header + 18, 2);
  uint16_t machine = machine_field.get();
  uint16_t own = is_x86_64(abfd) ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
  if (machine != own) {
    if (known_machine(machine)) {
      // Another target's member: while the search list is probed it is
      // simply not this target's, and only a target the caller named says
      // why it declines.
      if (!abfd->target_defaulted)
        COFF_REPORT(
            "%B: Recognised but unhandled machine type (0x%x) in Import Library Format "
            "archive",
            abfd, static_cast<unsigned>(machine));
      xol_set_error(xol_error_wrong_format);
    } else {
      COFF_REPORT("%B: Unrecognised machine type (0x%x) in Import Library Format archive", abfd,
                  static_cast<unsigned>(machine));
      xol_set_error(xol_error_malformed_archive);
    }
    return nullptr;
  }
  uint64_t size = size_field.get();
  if (size == 0) {
    COFF_REPORT("%B: size field is zero in Import Library Format header", abfd);
    xol_set_error(xol_error_malformed_archive);
    return nullptr;
  }
  // The record is read whole, once its size is known to lie in the member.
  uint64_t record_size = sizeof header + size;
  if (record_size > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  unsigned char *record = read_heap(abfd, 0, record_size);
  if (record == nullptr) return nullptr;
  const char *data = reinterpret_cast<const char *>(record + sizeof header);
  size_t symbol_length = strnlen(data, size);
  if (data[size - 1] != '\0' || symbol_length + 1 >= size) {
    COFF_REPORT("%B: string not null terminated in ILF object file.", abfd);
    xol_set_error(xol_error_malformed_archive);
    std::free(record);
    return nullptr;
  }
  const char *dll = data + symbol_length + 1;
  if (!build(abfd, machine, data, dll, ordinal_field.get(), types_field.get(), record, record_size))
    return nullptr;
  return abfd->target;
}

}  // namespace xol_coff
