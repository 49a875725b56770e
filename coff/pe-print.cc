// The private-data dump of the PE targets: file characteristics, the
// optional header, the data directories, the import and export tables,
// the i386 exception table and the base relocations, as text for
// header-dumping tools.
//
// Every RVA, count and string taken from the file is checked against the
// section bytes read before it is used: an entry that points outside them
// ends its table (with a line saying so where the format has one).
#include "coff/coff-internal.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace xol_coff {

namespace {

using Bytes = std::vector<unsigned char>;

// What the printers below share. The optional header is held by reference, so the file data it
// belongs to must outlive the Dump. With "plus" set, BaseOfData is left out and import lookup
// entries are 8 bytes wide instead of 4.
struct Dump {
  xol *abfd;
  FILE *out;
  const pe_optional_header &pe;
  bool plus;
  void vma(uint64_t v) { xol_fprintf_vma(abfd, out, v); }
};

// The section whose address range holds ADDR (an absolute address).
xol_section *section_at(xol *abfd, uint64_t addr) {
  // Testing the lower bound first keeps the subtraction from wrapping, and comparing the
  // difference avoids computing vma + size, which could overflow. An empty section matches
  // nothing, and where ranges overlap the first section in list order wins.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
    if (addr >= s->vma && addr - s->vma < s->size) return s;
  return nullptr;
}

// Reads the whole of section S into B, so that an offset in B is an offset in the section. An
// empty section succeeds with an empty B and no read. After a failure B may be empty or hold
// zeros, so callers must go by the result and not by the size of B.
bool contents(xol *abfd, xol_section *s, Bytes &b) {
  // A table larger than the file cannot come from it: nothing is
  // allocated for it.
  if (s->size > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    b.clear();
    return false;
  }
  b.assign(s->size, 0);
  return s->size == 0 || xol_get_section_contents(abfd, s, b.data(), 0, s->size);
}

// Little-endian whatever the host's byte order: the bytes 78 56 34 12 give 0x12345678. There is no
// bounds check here, so the caller must have established with fits() or a size test that four
// bytes lie at AT. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would overflow a signed int.
uint32_t word(const Bytes &b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t half(const Bytes &b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Written without at + n, which could wrap for large values taken from the file. With 100 bytes,
// at 96 and n 4 fits while n 8 does not; at 100 fits only n 0.
bool fits(const Bytes &b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }
// The length of the string at AT, or -1 when it runs past the bytes.
int64_t string_length(const Bytes &b, uint64_t at) {
  // Without this test an AT past the end would make the length given to memchr wrap to a huge
  // number. An empty string has length 0, so callers test for a negative result and not for zero.
  if (at >= b.size()) return -1;
  const void *nul = std::memchr(b.data() + at, 0, b.size() - at);
  return nul == nullptr ? -1 : static_cast<const unsigned char *>(nul) - (b.data() + at);
}

// Prints from the header fields already parsed and reads no section bytes, so it works even when
// the tables the directories point to are damaged.
void headers(Dump &d) {
  static const struct {
    unsigned bit;
    const char *text;
  } kFlags[] = {{0x1, "relocations stripped"},  {0x2, "executable"},
                {0x4, "line numbers stripped"}, {0x8, "symbols stripped"},
                {0x20, "large address aware"},  {0x80, "little endian"},
                {0x100, "32 bit words"},        {0x200, "debugging information removed"},
                {0x1000, "system file"},        {0x2000, "DLL"},
                {0x8000, "big endian"}};
  pe_file_data *pd = pe_data(d.abfd);
  const pe_optional_header &i = d.pe;
  FILE *f = d.out;
  std::fprintf(f, "\nCharacteristics 0x%x\n", pd->real_flags);
  for (const auto &flag : kFlags)
    if ((pd->real_flags & flag.bit) != 0) std::fprintf(f, "\t%s\n", flag.text);
  time_t t = static_cast<time_t>(pd->coff.timestamp);
  // The text from ctime ends with a newline of its own, which is why the format has none. It
  // returns null for a time it cannot convert, and the bare newline then keeps the following lines
  // in place.
  const char *when = std::ctime(&t);
  std::fprintf(f, "\nTime/Date\t\t%s", when != nullptr ? when : "\n");
  std::fprintf(f, "Magic\t\t\t%04x", i.Magic);
  if (i.Magic == 0x10b) std::fprintf(f, "\t(%s)", "PE32");
  if (i.Magic == 0x20b) std::fprintf(f, "\t(%s)", "PE32+");
  if (i.Magic == 0x107) std::fprintf(f, "\t(%s)", "ROM");
  std::fprintf(f, "\nMajorLinkerVersion\t%d\n", i.MajorLinkerVersion);
  std::fprintf(f, "MinorLinkerVersion\t%d\n", i.MinorLinkerVersion);
  std::fprintf(f, "SizeOfCode\t\t%08lx\n", static_cast<unsigned long>(i.SizeOfCode));
  std::fprintf(f, "SizeOfInitializedData\t%08lx\n",
               static_cast<unsigned long>(i.SizeOfInitializedData));
  std::fprintf(f, "SizeOfUninitializedData\t%08lx\n",
               static_cast<unsigned long>(i.SizeOfUninitializedData));
  std::fprintf(f, "AddressOfEntryPoint\t");
  d.vma(i.AddressOfEntryPoint);
  std::fprintf(f, "\nBaseOfCode\t\t");
  d.vma(i.BaseOfCode);
  // PE32+ has no BaseOfData: its 8-byte ImageBase takes up that space in the header.
  if (!d.plus) {
    std::fprintf(f, "\nBaseOfData\t\t");
    d.vma(i.BaseOfData);
  }
  std::fprintf(f, "\nImageBase\t\t");
  d.vma(i.ImageBase);
  std::fprintf(f, "\nSectionAlignment\t");
  d.vma(i.SectionAlignment);
  std::fprintf(f, "\nFileAlignment\t\t");
  d.vma(i.FileAlignment);
  std::fprintf(f, "\nMajorOSystemVersion\t%d\n", i.MajorOperatingSystemVersion);
  std::fprintf(f, "MinorOSystemVersion\t%d\n", i.MinorOperatingSystemVersion);
  std::fprintf(f, "MajorImageVersion\t%d\n", i.MajorImageVersion);
  std::fprintf(f, "MinorImageVersion\t%d\n", i.MinorImageVersion);
  std::fprintf(f, "MajorSubsystemVersion\t%d\n", i.MajorSubsystemVersion);
  std::fprintf(f, "MinorSubsystemVersion\t%d\n", i.MinorSubsystemVersion);
  std::fprintf(f, "Win32Version\t\t%08lx\n", static_cast<unsigned long>(i.Win32VersionValue));
  std::fprintf(f, "SizeOfImage\t\t%08lx\n", static_cast<unsigned long>(i.SizeOfImage));
  std::fprintf(f, "SizeOfHeaders\t\t%08lx\n", static_cast<unsigned long>(i.SizeOfHeaders));
  std::fprintf(f, "CheckSum\t\t%08lx\n", static_cast<unsigned long>(i.CheckSum));
  // Indexed by the Subsystem value, so the null entries must stay to keep later names at their
  // numbers. Value 3 prints "Windows CUI", while 4 prints just the number.
  static const char *const kSubsystems[] = {"unspecified",
                                            "NT native",
                                            "Windows GUI",
                                            "Windows CUI",
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            "POSIX CUI",
                                            nullptr,
                                            "Wince CUI",
                                            "EFI application",
                                            "EFI boot service driver",
                                            "EFI runtime driver",
                                            "SAL runtime driver",
                                            "XBOX"};
  std::fprintf(f, "Subsystem\t\t%08x", i.Subsystem);
  // The range test must come before the lookup, as the value comes from the file and can be larger
  // than the table.
  if (i.Subsystem < sizeof kSubsystems / sizeof *kSubsystems && kSubsystems[i.Subsystem])
    std::fprintf(f, "\t(%s)", kSubsystems[i.Subsystem]);
  std::fprintf(f, "\nDllCharacteristics\t%08x\n", i.DllCharacteristics);
  std::fprintf(f, "SizeOfStackReserve\t");
  d.vma(i.SizeOfStackReserve);
  std::fprintf(f, "\nSizeOfStackCommit\t");
  d.vma(i.SizeOfStackCommit);
  std::fprintf(f, "\nSizeOfHeapReserve\t");
  d.vma(i.SizeOfHeapReserve);
  std::fprintf(f, "\nSizeOfHeapCommit\t");
  d.vma(i.SizeOfHeapCommit);
  std::fprintf(f, "\nLoaderFlags\t\t%08lx\n", static_cast<unsigned long>(i.LoaderFlags));
  std::fprintf(f, "NumberOfRvaAndSizes\t%08lx\n",
               static_cast<unsigned long>(i.NumberOfRvaAndSizes));

  // Indexed by directory number, in step with DataDirectory, so the order must not change.
  static const char *const kDirectories[16] = {
      "Export Directory [.edata (or where ever we found it)]",
      "Import Directory [parts of .idata]",
      "Resource Directory [.rsrc]",
      "Exception Directory [.pdata]",
      "Security Directory",
      "Base Relocation Directory [.reloc]",
      "Debug Directory",
      "Description Directory",
      "Special Directory",
      "Thread Storage Directory [.tls]",
      "Load Configuration Directory",
      "Bound Import Directory",
      "Import Address Table Directory",
      "Delay Import Directory",
      "CLR Runtime Header",
      "Reserved"};
  std::fprintf(f, "\nThe Data Directory\n");
  // All 16 entries are printed whatever NumberOfRvaAndSizes says, so unused ones show as zeros.
  for (unsigned j = 0; j < 16; j++) {
    std::fprintf(f, "Entry %1x ", j);
    d.vma(i.DataDirectory[j].VirtualAddress);
    std::fprintf(f, " %08lx ", static_cast<unsigned long>(i.DataDirectory[j].Size));
    std::fprintf(f, "%s\n", kDirectories[j]);
  }
}

// Finds the import table, reads the whole section holding it and walks its 20-byte descriptors.
// DLL names, lookup tables and hint/name entries are resolved inside that one section; the first
// thunk's table alone may come from another.
void imports(Dump &d) {
  xol *abfd = d.abfd;
  FILE *f = d.out;
  const pe_data_directory &dir = d.pe.DataDirectory[1];
  xol_section *s;
  uint64_t addr;
  // Both fields must be set for the directory to be used; otherwise the table is taken to start at
  // the beginning of a section named ".idata", if there is one with any bytes.
  if (dir.VirtualAddress != 0 && dir.Size != 0) {
    // The directory holds an RVA while section_at compares absolute addresses, so the image base
    // is added.
    addr = dir.VirtualAddress + d.pe.ImageBase;
    s = section_at(abfd, addr);
    if (s == nullptr) {
      std::fprintf(f,
                   "\nThere is an import table, but the section containing it could not be "
                   "found\n");
      return;
    }
  } else {
    s = xol_get_section_by_name(abfd, ".idata");
    if (s == nullptr || s->size == 0) return;
    addr = s->vma;
  }
  std::fprintf(f, "\nThere is an import table in %s at 0x%lx\n", s->name,
               static_cast<unsigned long>(addr));
  std::fprintf(f, "\nThe Import Tables (interpreted %s section contents)\n", s->name);
  std::fprintf(f,
               " vma:            Hint    Time      Forward  DLL       First\n"
               "                 Table   Stamp     Chain    Name      Thunk\n");
  Bytes b;
  if (!contents(abfd, s, b)) return;
  const uint64_t base = d.pe.ImageBase;
  // The RVA of b[0], used to turn RVAs from the table into offsets. With an image base of 0x400000
  // and a section at 0x406000 it is 0x6000, so RVA 0x6040 is offset 0x40.
  const uint64_t section_rva = s->vma - base;
  // Offset in B of an RVA, or -1 outside it.
  auto offset_of = [&](uint64_t rva, const Bytes &bytes, uint64_t start) -> int64_t {
    // The first test guards the subtraction in the second: an RVA below START would otherwise wrap
    // to a large offset.
    if (rva < start || rva - start >= bytes.size()) return -1;
    return static_cast<int64_t>(rva - start);
  };
  // The walk ends at a terminating descriptor, at a DLL name that cannot be read, or where fewer
  // than 20 bytes of the section remain. The directory's Size plays no part in it.
  for (uint64_t at = addr - s->vma; fits(b, at, 20); at += 20) {
    uint32_t hint = word(b, at), stamp = word(b, at + 4), forward = word(b, at + 8),
             name = word(b, at + 12), thunk = word(b, at + 16);
    std::fprintf(f, " %08lx\t", static_cast<unsigned long>(at + section_rva));
    std::fprintf(f, "%08lx %08lx %08lx %08lx %08lx\n", (unsigned long)hint, (unsigned long)stamp,
                 (unsigned long)forward, (unsigned long)name, (unsigned long)thunk);
    // Tested after the row is printed, so the terminating descriptor shows in the dump as well.
    if (hint == 0 && thunk == 0) break;
    int64_t name_at = offset_of(name, b, section_rva);
    int64_t name_len = name_at < 0 ? -1 : string_length(b, name_at);
    if (name_len < 0) break;
    std::fprintf(f, "\n\tDLL Name: %.*s\n", static_cast<int>(name_len),
                 reinterpret_cast<const char *>(b.data() + name_at));
    if (hint != 0) {
      std::fprintf(f, "\tvma:  Hint/Ord Member-Name Bound-To\n");
      // The first thunk's bytes: these, or another section's.
      const Bytes *tb = &b;
      uint64_t thunk_start = section_rva;
      Bytes other;
      bool have_thunk = true;
      if (thunk != 0 && offset_of(thunk, b, section_rva) < 0) {
        xol_section *ts = section_at(abfd, thunk + base);
        if (ts == nullptr || !contents(abfd, ts, other)) {
          std::fprintf(f,
                       "\nThere is a first thunk, but the section containing it could not "
                       "be found\n");
          // Drops the member list of this DLL; the walk still goes on to the next descriptor.
          have_thunk = false;
        } else {
          tb = &other;
          thunk_start = ts->vma - base;
        }
      }
      if (have_thunk) {
        // Either offset may be -1. For LOOKUP the loop condition tests this before adding k, since
        // the sum is unsigned and -1 would become a huge offset. For BOUND it just leaves out the
        // last column.
        int64_t lookup = offset_of(hint, b, section_rva);
        int64_t bound = thunk != 0 ? offset_of(thunk, *tb, thunk_start) : -1;
        unsigned width = d.plus ? 8 : 4;
        for (uint64_t k = 0; lookup >= 0 && fits(b, lookup + k, width); k += width) {
          // A PE32+ entry is read as two halves, low word first. The list ends at an entry whose
          // bits are all zero, so both halves have to be tested.
          uint32_t lo = word(b, lookup + k), hi = d.plus ? word(b, lookup + k + 4) : 0;
          if (lo == 0 && hi == 0) break;
          // The top bit of the entry, bit 63 or bit 31, marks an import by ordinal. In PE32,
          // 0x80000010 is ordinal 16.
          bool by_ordinal = d.plus ? (hi & 0x80000000u) != 0 : (lo & 0x80000000u) != 0;
          if (by_ordinal && d.plus)
            std::fprintf(f, "\t%lx%08lx\t %4lx%08lx  <none>", (unsigned long)hi, (unsigned long)lo,
                         (unsigned long)(hi & 0x7fffffffu), (unsigned long)lo);
          else if (by_ordinal)
            std::fprintf(f, "\t%04lx\t %4lu  <none>", (unsigned long)lo,
                         (unsigned long)(lo & 0x7fffffffu));
          else {
            // An import by name holds the RVA of a 2-byte hint followed by the name. For an entry
            // at offset 0x100 the hint is at 0x100 and the name starts at 0x102. The fits() test
            // covers the hint, and string_length covers a name that starts at or runs past the
            // end.
            int64_t entry = offset_of(lo, b, section_rva);
            int64_t len = entry >= 0 && fits(b, entry, 2) ? string_length(b, entry + 2) : -1;
            if (len < 0)
              std::fprintf(f, "\t%04lx\t <corrupt>", (unsigned long)lo);
            else
              std::fprintf(f, "\t%04lx\t %4d  %.*s", (unsigned long)lo, half(b, entry),
                           static_cast<int>(len),
                           reinterpret_cast<const char *>(b.data() + entry + 2));
          }
          // The same k indexes both tables, so the value shown belongs to the member on this line.
          // When both RVAs are equal there is one table and the column would repeat the entry.
          if (thunk != hint && bound >= 0 && fits(*tb, bound + k, 4))
            std::fprintf(f, "\t%04lx", (unsigned long)word(*tb, bound + k));
          std::fprintf(f, "\n");
        }
      }
    }
    std::fprintf(f, "\n");
  }
}

// Copies exactly the bytes of the export table into B and resolves RVAs against that range alone.
// This matters beyond bounds checking: whether an exported RVA falls inside the table is what
// tells a forwarder from an ordinary export.
void exports(Dump &d) {
  xol *abfd = d.abfd;
  FILE *f = d.out;
  const pe_data_directory &dir = d.pe.DataDirectory[0];
  const uint64_t base = d.pe.ImageBase;
  xol_section *s;
  uint64_t addr, size;
  if (dir.VirtualAddress != 0 && dir.Size != 0) {
    addr = dir.VirtualAddress + base;
    size = dir.Size;
    s = section_at(abfd, addr);
    if (s == nullptr) {
      std::fprintf(f,
                   "\nThere is an export table, but the section containing it could not be "
                   "found\n");
      return;
    }
    if ((s->flags & SECF_HAS_CONTENTS) == 0) {
      std::fprintf(f, "\nThere is an export table in %s, but that section has no contents\n",
                   s->name);
      return;
    }
    // section_at has put addr inside the section, so the subtraction cannot wrap. In a section of
    // 0x200 bytes, a table at offset 0x180 may be up to 0x80 bytes long. The slice copied into B
    // below relies on this.
    if (size > s->size - (addr - s->vma)) {
      std::fprintf(f, "\nThere is an export table in %s, but it does not fit into that section\n",
                   s->name);
      return;
    }
  } else {
    s = xol_get_section_by_name(abfd, ".edata");
    if (s == nullptr || s->size == 0) return;
    addr = s->vma;
    size = s->size;
  }
  // The fixed header is 40 bytes and its last word lies at offset 36. This test is what allows the
  // header fields to be read below without further checks.
  if (size < 40) {
    std::fprintf(f, "\nThere is an export table in %s, but it is too small (%d)\n", s->name,
                 static_cast<int>(size));
    return;
  }
  Bytes all;
  if (!contents(abfd, s, all)) return;
  Bytes b(all.begin() + (addr - s->vma), all.begin() + (addr - s->vma) + size);
  const uint64_t rva0 = addr - base;  // the RVA of b[0]
  uint32_t flags = word(b, 0), stamp = word(b, 4);
  uint16_t major = half(b, 8), minor = half(b, 10);
  uint32_t name = word(b, 12), ordinal_base = word(b, 16), count = word(b, 20), names = word(b, 24),
           address_table = word(b, 28), name_table = word(b, 32), ordinal_table = word(b, 36);
  std::fprintf(f, "\nThere is an export table in %s at 0x%lx\n", s->name,
               static_cast<unsigned long>(addr));
  std::fprintf(f, "\nThe Export Tables (interpreted %s section contents)\n\n", s->name);
  std::fprintf(f, "Export Flags \t\t\t%lx\n", (unsigned long)flags);
  std::fprintf(f, "Time/Date stamp \t\t%lx\n", (unsigned long)stamp);
  std::fprintf(f, "Major/Minor \t\t\t%d/%d\n", major, minor);
  std::fprintf(f, "Name \t\t\t\t");
  d.vma(name);
  // Offset in B of an RVA, or -1 when it lies outside the export table, even if it is still inside
  // the section.
  auto at = [&](uint64_t rva) -> int64_t {
    return rva >= rva0 && rva - rva0 < b.size() ? static_cast<int64_t>(rva - rva0) : -1;
  };
  int64_t n_at = at(name), n_len = n_at >= 0 ? string_length(b, n_at) : -1;
  if (n_len >= 0)
    std::fprintf(f, " %.*s\n", static_cast<int>(n_len),
                 reinterpret_cast<const char *>(b.data() + n_at));
  else
    std::fprintf(f, "(outside .edata section)\n");
  std::fprintf(f, "Ordinal Base \t\t\t%ld\n", (long)ordinal_base);
  std::fprintf(f, "Number in:\n");
  std::fprintf(f, "\tExport Address Table \t\t%08lx\n", (unsigned long)count);
  std::fprintf(f, "\t[Name Pointer/Ordinal] Table\t%08lx\n", (unsigned long)names);
  std::fprintf(f, "Table Addresses\n");
  std::fprintf(f, "\tExport Address Table \t\t");
  d.vma(address_table);
  std::fprintf(f, "\n\tName Pointer Table \t\t");
  d.vma(name_table);
  std::fprintf(f, "\n\tOrdinal Table \t\t\t");
  d.vma(ordinal_table);
  std::fprintf(f, "\n");

  std::fprintf(f, "\nExport Address Table -- Ordinal Base %ld\n", (long)ordinal_base);
  int64_t eat = at(address_table);
  // The product is computed in 64 bits: in 32 bits a count of 0x40000001 would give 4 and pass. As
  // the whole array is checked here, the loop reads its entries without checking again.
  if (eat < 0 || !fits(b, eat, uint64_t{count} * 4)) {
    std::fprintf(f, "\tInvalid Export Address Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)address_table, (unsigned long)count);
  } else {
    for (uint32_t i = 0; i < count; i++) {
      uint32_t rva = word(b, eat + 4 * uint64_t{i});
      // A zero entry is an ordinal that is not in use, so the printed indexes can have gaps.
      if (rva == 0) continue;
      // An RVA inside the export table is the address of a forwarder string naming the export of
      // another DLL; any other RVA is the exported code or data itself. Slot 2 with ordinal base 5
      // prints as [2] +base[7].
      int64_t fwd = at(rva);
      int64_t len = fwd >= 0 ? string_length(b, fwd) : -1;
      if (len >= 0)
        std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s -- %.*s\n", (long)i,
                     (long)(i + ordinal_base), (unsigned long)rva, "Forwarder RVA",
                     static_cast<int>(len), reinterpret_cast<const char *>(b.data() + fwd));
      else
        std::fprintf(f, "\t[%4ld] +base[%4ld] %04lx %s\n", (long)i, (long)(i + ordinal_base),
                     (unsigned long)rva, "Export RVA");
    }
  }

  std::fprintf(f, "\n[Ordinal/Name Pointer] Table\n");
  int64_t npt = at(name_table), ot = at(ordinal_table);
  // The two tables run in parallel, NAMES entries each, with 4-byte RVAs in one and 2-byte
  // ordinals in the other. Both are checked in full before the loop, which reads them unchecked.
  if (npt < 0 || !fits(b, npt, uint64_t{names} * 4)) {
    std::fprintf(f, "\tInvalid Name Pointer Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)name_table, (unsigned long)names);
  } else if (ot < 0 || !fits(b, ot, uint64_t{names} * 2)) {
    std::fprintf(f, "\tInvalid Ordinal Table rva (0x%lx) or entry count (0x%lx)\n",
                 (unsigned long)ordinal_table, (unsigned long)names);
  } else {
    for (uint32_t i = 0; i < names; i++) {
      // This is an index into the address table, without the ordinal base. It matches the first
      // number in brackets of the listing above, not the "+base" one.
      uint16_t ordinal = half(b, ot + 2 * uint64_t{i});
      uint32_t rva = word(b, npt + 4 * uint64_t{i});
      int64_t p = at(rva), len = p >= 0 ? string_length(b, p) : -1;
      if (len >= 0)
        std::fprintf(f, "\t[%4ld] %.*s\n", (long)ordinal, static_cast<int>(len),
                     reinterpret_cast<const char *>(b.data() + p));
      else
        std::fprintf(f, "\t[%4ld] <corrupt offset: %lx>\n", (long)ordinal, (unsigned long)rva);
    }
  }
  std::fprintf(f, "\n");
}

// The PE-specific data of a section, or null when the section carries none. Both function table
// printers take null as having nothing to print.
pe_section_data *pe_section(xol_section *s) {
  auto *cs = static_cast<coff_section_data *>(s->format_data);
  return cs != nullptr ? cs->pe_data : nullptr;
}

void i386_pdata(Dump &d) {
  xol_section *s = xol_get_section_by_name(d.abfd, ".pdata");
  if (s == nullptr || pe_section(s) == nullptr) return;
  FILE *f = d.out;
  // The virtual size bounds the table, since the section's size may include padding. It comes from
  // the file and may also exceed the bytes read, hence the clamp after the read.
  uint64_t n = pe_section(s)->virtual_size;
  // The odd size is reported but does not stop the dump. With 50 bytes the records at 0 and 20 are
  // printed and the last 10 bytes are left out.
  if (n % 20 != 0)
    std::fprintf(f, "Warning, .pdata section size (%ld) is not a multiple of %d\n", (long)n, 20);
  std::fprintf(f, "\nThe Function Table (interpreted .pdata section contents)\n");
  std::fprintf(f,
               " vma:\t\tBegin    End      EH       EH       PrologEnd  Exception\n"
               "     \t\tAddress  Address  Handler  Data     Address    Mask\n");
  Bytes b;
  if (n == 0 || !contents(d.abfd, s, b)) return;
  if (n > b.size()) n = b.size();  // a virtual size past the contents
  for (uint64_t at = 0; at + 20 <= n; at += 20) {
    uint32_t begin = word(b, at), end = word(b, at + 4), handler = word(b, at + 8),
             data = word(b, at + 12), prolog = word(b, at + 16);
    if (begin == 0 && end == 0 && handler == 0 && data == 0 && prolog == 0) break;
    std::fprintf(f, " ");
    d.vma(s->vma + at);
    std::fprintf(f, "\t");
    d.vma(begin);
    std::fprintf(f, " ");
    d.vma(end);
    std::fprintf(f, " ");
    // The low two bits of the handler and prologue words are not part of the address; they are
    // cleared here and shown in the mask column.
    d.vma(handler & ~3u);
    std::fprintf(f, " ");
    d.vma(data);
    std::fprintf(f, " ");
    d.vma(prolog & ~3u);
    // Bit 0 of the handler word becomes bit 2 of the mask, and the low two bits of the prologue
    // word become bits 1 and 0. A handler of 0x401001 with a prologue end of 0x401012 gives 4 | 2
    // = 6.
    std::fprintf(f, "   %x\n", ((handler & 1) << 2) | (prolog & 3));
  }
}

// The section is a chain of blocks, each with an 8-byte header (page RVA, then block size
// including the header) and 2-byte fixups after it.
void base_relocations(Dump &d) {
  static const char *const kTypes[12] = {"ABSOLUTE",  "HIGH",           "LOW",     "HIGHLOW",
                                         "HIGHADJ",   "MIPS_JMPADDR",   "SECTION", "REL32",
                                         "RESERVED1", "MIPS_JMPADDR16", "DIR64",   "HIGH3ADJ"};
  xol_section *s = xol_get_section_by_name(d.abfd, ".reloc");
  if (s == nullptr || s->size == 0) return;
  Bytes b;
  if (!contents(d.abfd, s, b)) return;
  FILE *f = d.out;
  std::fprintf(f, "\n\nPE File Base Relocations (interpreted .reloc section contents)\n");
  // There is no step in the loop header: AT moves to the end of the block at the bottom. The loop
  // advances because sizes below 8 have been rejected by then.
  for (uint64_t at = 0; fits(b, at, 8);) {
    uint32_t page = word(b, at), size = word(b, at + 4);
    if (size == 0) break;
    // A block shorter than its header, of an odd size or running past the
    // section cannot be walked.
    if (size < 8 || size % 2 != 0 || !fits(b, at, size)) {
      std::fprintf(f, "\nVirtual Address: %08lx Chunk size %ld (0x%lx) corrupt\n",
                   (unsigned long)page, (long)size, (unsigned long)size);
      break;
    }
    // A block of 12 bytes has (12 - 8) / 2 = 2 fixups.
    uint64_t count = (size - 8) / 2;
    std::fprintf(f, "\nVirtual Address: %08lx Chunk size %ld (0x%lx) Number of fixups %ld\n",
                 (unsigned long)page, (long)size, (unsigned long)size, (long)count);
    uint64_t end = at + size;
    uint64_t p = at + 8;
    for (uint64_t j = 0; j < count && p + 2 <= end; j++, p += 2) {
      uint16_t e = half(b, p);
      // The top four bits are the type and the low twelve the offset in the page. On page 0x1000
      // the value 0x3012 is type 3, HIGHLOW, at 0x1012. Four bits can hold up to 15 but the table
      // has 12 names, hence the test before the lookup.
      unsigned type = e >> 12, offset = e & 0xfff;
      std::fprintf(f, "\treloc %4d offset %4x [%4lx] %s", static_cast<int>(j), offset,
                   (unsigned long)(page + offset), type < 12 ? kTypes[type] : "UNKNOWN");
      if (type == 4) {
        // HIGHADJ takes the next word, which must lie in the block.
        if (p + 4 > end) {
          std::fprintf(f, " (corrupt)\n");
          // Leaves this block alone; the outer loop goes on with the next one.
          break;
        }
        // The extra word counts as one of the block's fixups, so p and j must move together. After
        // a HIGHADJ at index 0 the next line has index 2.
        p += 2;
        j++;
        std::fprintf(f, " (%4x)", half(b, p));
      }
      std::fprintf(f, "\n");
    }
    at = end;
  }
}

// The older 8-byte ".pdata" records: begin address, then prologue length
// (8 bits), function length (22 bits), 32-bit flag and exception flag.
// The handler and its data lie in the 8 bytes before the function.
bool print_ce_compressed_pdata(xol *abfd, FILE *f) {
  xol_section *s = xol_get_section_by_name(abfd, ".pdata");
  if (s == nullptr || pe_section(s) == nullptr) return true;
  // Needed here for its address printing; the record layout is the same for both header formats.
  Dump d{abfd, f, pe_data(abfd)->optional_header, is_x86_64(abfd)};
  uint64_t n = pe_section(s)->virtual_size;
  if (n % 8 != 0)
    std::fprintf(f, "Warning, .pdata section size (%ld) is not a multiple of %d\n", (long)n, 8);
  std::fprintf(f, "\nThe Function Table (interpreted .pdata section contents)\n");
  std::fprintf(f,
               " vma:\t\tBegin    Prolog   Function Flags    Exception EH\n"
               "     \t\tAddress  Length   Length   32b exc  Handler   Data\n");
  Bytes b;
  if (n == 0) return true;
  // Unlike the printers above, this one reports a failed read to its caller, by which time the
  // headings are already out.
  if (!contents(abfd, s, b)) return false;
  if (n > b.size()) n = b.size();
  xol_section *text = xol_get_section_by_name(abfd, ".text");
  Bytes code;
  // A missing or unreadable ".text" does not stop the dump; the records are then printed without
  // handler and data.
  bool have_code = text != nullptr && contents(abfd, text, code);
  std::vector<xol_symbol *> symbols;
  // The symbol table is read when the first non-zero handler turns up, and at most once for the
  // whole listing.
  bool symbols_read = false;
  for (uint64_t at = 0; at + 8 <= n; at += 8) {
    uint32_t begin = word(b, at), other = word(b, at + 4);
    if (begin == 0 && other == 0) break;
    std::fprintf(f, " ");
    d.vma(s->vma + at);
    std::fprintf(f, "\t");
    d.vma(begin);
    std::fprintf(f, " ");
    // For example, 0x40001004 splits into a prologue length of 4, a function length of 0x10, a
    // 32-bit flag of 1 and an exception flag of 0.
    d.vma(other & 0xff);
    std::fprintf(f, " ");
    d.vma((other >> 8) & 0x3fffff);
    std::fprintf(f, " %2d  %2d   ", (other >> 30) & 1, (other >> 31) & 1);
    // The handler words must lie in ".text".
    if (have_code && begin >= text->vma + 8 && begin - 8 - text->vma + 8 <= code.size()) {
      uint64_t eh = begin - 8 - text->vma;
      uint32_t handler = word(code, eh), data = word(code, eh + 4);
      std::fprintf(f, "%08x  ", handler);
      std::fprintf(f, "%08x", data);
      if (handler != 0) {
        if (!symbols_read && (abfd->flags & FILEF_HAS_SYMBOLS) != 0) {
          // Set before the read is tried, so that a failure is not repeated for later records.
          symbols_read = true;
          int64_t bytes = xol_get_symtab_upper_bound(abfd);
          if (bytes > 0) {
            // The upper bound is in bytes and becomes a number of pointers here. The vector is
            // then cut to the number of symbols returned, because the search below dereferences
            // every element.
            symbols.assign(static_cast<size_t>(bytes) / sizeof(xol_symbol *), nullptr);
            int64_t got = xol_canonicalize_symtab(abfd, symbols.data());
            symbols.resize(got > 0 ? static_cast<size_t>(got) : 0);
          }
        }
        for (xol_symbol *sym : symbols)
          if (sym->section != nullptr && sym->section->vma + sym->value == handler) {
            std::fprintf(f, " (%s) ", sym->name);
            break;
          }
      }
    }
    std::fprintf(f, "\n");
  }
  return true;
}

// Runs the printers in a fixed order. None of them returns a status, so a damaged table cuts short
// its own part and the rest still follows. The result is true in all cases.
template <bool kPlus>
bool print_common(xol *abfd, FILE *stream) {
  Dump d{abfd, stream, pe_data(abfd)->optional_header, kPlus};
  headers(d);
  imports(d);
  exports(d);
  // A back end's own function table printer takes precedence. Without one, PE32 falls back to the
  // 20-byte records, and for PE32+ no function table is printed.
  if (backend(abfd)->print_pdata != nullptr)
    backend(abfd)->print_pdata(abfd, stream);
  else if (!kPlus)
    i386_pdata(d);
  base_relocations(d);
  return true;
}

}  // namespace

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

// There is no is_coff_file test in this function or the next, though the shared code uses the PE
// data at once, so the caller must have checked.
bool _xol_pe_print_private_xol_data_common(xol *abfd, FILE *stream) {
  return print_common<false>(abfd, stream);
}
bool _xol_pex64_print_private_xol_data_common(xol *abfd, FILE *stream) {
  return print_common<true>(abfd, stream);
}

// STREAM must really be a FILE *. A file that is not COFF gives false here, whereas
// pe_print_private_xol_data returns true for it.
bool _xol_pe_print_ce_compressed_pdata(xol *abfd, void *stream) {
  return is_coff_file(abfd) && print_ce_compressed_pdata(abfd, static_cast<FILE *>(stream));
}
// Runs the same code as the function above: the address form follows the file's machine, not the
// entry point called.
bool _xol_pex64_print_ce_compressed_pdata(xol *abfd, void *stream) {
  return is_coff_file(abfd) && print_ce_compressed_pdata(abfd, static_cast<FILE *>(stream));
}

// Picks the PE32 or PE32+ form by the file's machine. A file that is not COFF has nothing to
// print, which counts as success.
bool pe_print_private_xol_data(xol *abfd, FILE *stream) {
  if (!is_coff_file(abfd)) return true;
  return is_x86_64(abfd) ? _xol_pex64_print_private_xol_data_common(abfd, stream)
                         : _xol_pe_print_private_xol_data_common(abfd, stream);
}

}  // extern "C"
