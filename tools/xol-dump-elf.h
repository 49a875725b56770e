// The ELF view of xol-dump: the file header, section headers, program
// headers and notes of an ELF descriptor that the library has recognised,
// printed as one JSON object whose fields carry the numeric values of the
// file (the differential tests compare them with llvm-readobj's JSON).
//
// Notes are listed per note section when the file has section headers,
// otherwise per PT_NOTE segment, as llvm-readobj does.
#ifndef XOL_TOOLS_XOL_DUMP_ELF_H
#define XOL_TOOLS_XOL_DUMP_ELF_H

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace xol_dump {

inline void json_string(std::string &out, const char *s, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The key is copied without escaping, so it must be plain text. The buffer bounds its length: the
// longest key here, StringTableSectionIndex, has 23 characters, and with quotes, colon, 20 digits,
// comma and NUL it takes 48 of the 64 bytes.
inline void json_field(std::string &out, const char *key, unsigned long long v, bool comma = true) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s\":%llu%s", key, v, comma ? "," : "");
  out += buf;
}

// The memcpy allows P at any alignment. The word is loaded in host order, taken to be
// little-endian, so only big-endian data needs the swap.
inline uint32_t note_word(const unsigned char *p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}

// Appends the notes of the SIZE bytes at file position POS; a malformed
// note ends the list.
inline void dump_notes(std::string &out, xol *abfd, uint64_t pos, uint64_t size, bool big) {
  std::vector<unsigned char> buf;
  // A size above 1 GiB is treated as zero before the buffer is allocated, so a nonsense size field
  // in a header costs no memory and gives an empty list.
  if (size > (uint64_t{1} << 30)) size = 0;
  buf.resize(size);
  // A failed seek or a short read empties the buffer, which keeps the loop from running. The
  // brackets are still written, so the caller's JSON stays well formed.
  if (size == 0 || xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0 ||
      xol_bread(buf.data(), size, abfd) != static_cast<int64_t>(size))
    buf.clear();
  out += "[";
  uint64_t p = 0;
  bool first = true;
  while (buf.size() - p >= 12) {
    uint64_t namesz = note_word(&buf[p], big), descsz = note_word(&buf[p + 4], big);
    uint64_t type = note_word(&buf[p + 8], big);
    uint64_t name = p + 12;
    if (namesz > buf.size() - name) break;
    // The descriptor follows the name rounded up to four bytes: a namesz of 4 puts it 4 bytes
    // after the name, a namesz of 5 puts it 8 bytes after.
    uint64_t desc = name + ((namesz + 3) & ~uint64_t{3});
    if (descsz != 0 && (desc > buf.size() || descsz > buf.size() - desc)) break;
    if (!first) out += ",";
    first = false;
    out += "{\"Owner\":";
    // The owner ends at its first NUL or after namesz bytes, whichever comes first, so "GNU"
    // stored with namesz 4 prints as three characters.
    size_t olen = strnlen(reinterpret_cast<const char *>(&buf[name]), namesz);
    json_string(out, reinterpret_cast<const char *>(&buf[name]), olen);
    out += ",";
    json_field(out, "DataSize", descsz);
    json_field(out, "Type", type, false);
    out += "}";
    p = desc + ((descsz + 3) & ~uint64_t{3});
  }
  out += "]";
}

// Prints the ELF view of ABFD; false when it is not an ELF descriptor.
inline bool dump_elf_json(xol *abfd, FILE *fp) {
  // These tests come before the cast below, because format_data has the type elf_file_data only
  // under an ELF target.
  if (abfd->target == nullptr || abfd->target->flavour != xol_flavour_elf ||
      abfd->format_data == nullptr)
    return false;
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  const elf_internal_ehdr &h = t->elf_header;
  bool big = h.e_ident[ELF_EI_DATA] == ELF_DATA2MSB;
  std::string out = "{\"ElfHeader\":{";
  json_field(out, "Class", h.e_ident[ELF_EI_CLASS]);
  json_field(out, "DataEncoding", h.e_ident[ELF_EI_DATA]);
  json_field(out, "FileVersion", h.e_ident[ELF_EI_VERSION]);
  json_field(out, "OSABI", h.e_ident[ELF_EI_OSABI]);
  json_field(out, "ABIVersion", h.e_ident[ELF_EI_ABIVERSION]);
  json_field(out, "Type", h.e_type);
  json_field(out, "Machine", h.e_machine);
  json_field(out, "Version", h.e_version);
  json_field(out, "Entry", h.e_entry);
  json_field(out, "ProgramHeaderOffset", h.e_phoff);
  json_field(out, "SectionHeaderOffset", h.e_shoff);
  json_field(out, "Flags", h.e_flags);
  json_field(out, "HeaderSize", h.e_ehsize);
  json_field(out, "ProgramHeaderEntrySize", h.e_phentsize);
  json_field(out, "ProgramHeaderCount", h.e_phnum);
  json_field(out, "SectionHeaderEntrySize", h.e_shentsize);
  // For a core file this is the count written in the header; for other files it is the number of
  // section headers held in memory, the same number that bounds the loop below.
  json_field(out, "SectionHeaderCount", abfd->format == xol_format_core ? h.e_shnum : t->num_sections);
  json_field(out, "StringTableSectionIndex", h.e_shstrndx, false);
  out += "},\"Sections\":[";
  for (uint32_t i = 0; i < t->num_sections; i++) {
    const elf_internal_shdr *s = t->section_headers[i];
    if (i) out += ",";
    out += "{";
    json_field(out, "Index", i);
    out += "\"Name\":";
    // Section 0 is the reserved null entry, so its name is not looked up. A lookup that returns
    // null prints as "<?>" with the raw offset beside it.
    const char *name = i == 0 ? "" : xol_elf_string_from_elf_section(abfd, h.e_shstrndx, s->sh_name);
    json_string(out, name ? name : "<?>", std::strlen(name ? name : "<?>"));
    out += ",";
    json_field(out, "NameOffset", s->sh_name);
    json_field(out, "Type", s->sh_type);
    json_field(out, "Flags", s->sh_flags);
    json_field(out, "Address", s->sh_addr);
    json_field(out, "Offset", s->sh_offset);
    json_field(out, "Size", s->sh_size);
    json_field(out, "Link", s->sh_link);
    json_field(out, "Info", s->sh_info);
    json_field(out, "AddressAlignment", s->sh_addralign);
    json_field(out, "EntrySize", s->sh_entsize, false);
    out += "}";
  }
  out += "],\"ProgramHeaders\":[";
  // The count comes from the file header, so it can be nonzero while no table is held; the pointer
  // test then leaves the list empty.
  for (uint32_t i = 0; i < h.e_phnum && t->program_headers; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    if (i) out += ",";
    out += "{";
    json_field(out, "Type", p.p_type);
    json_field(out, "Offset", p.p_offset);
    json_field(out, "VirtualAddress", p.p_vaddr);
    json_field(out, "PhysicalAddress", p.p_paddr);
    json_field(out, "FileSize", p.p_filesz);
    json_field(out, "MemSize", p.p_memsz);
    json_field(out, "Flags", p.p_flags);
    json_field(out, "Alignment", p.p_align, false);
    out += "}";
  }
  out += "],\"Notes\":[";
  bool first = true;
  // Just one of the two sources is used, since a note section is commonly covered by a PT_NOTE
  // segment too and would be listed twice.
  if (t->num_sections != 0) {
    for (uint32_t i = 1; i < t->num_sections; i++) {
      const elf_internal_shdr *s = t->section_headers[i];
      if (s->sh_type != ELF_SHT_NOTE) continue;
      if (!first) out += ",";
      first = false;
      const char *name = xol_elf_string_from_elf_section(abfd, h.e_shstrndx, s->sh_name);
      out += "{\"Name\":";
      json_string(out, name ? name : "<?>", std::strlen(name ? name : "<?>"));
      out += ",";
      json_field(out, "Offset", s->sh_offset);
      json_field(out, "Size", s->sh_size);
      out += "\"Notes\":";
      dump_notes(out, abfd, s->sh_offset, s->sh_size, big);
      out += "}";
    }
  } else {
    for (uint32_t i = 0; i < h.e_phnum && t->program_headers; i++) {
      const elf_internal_phdr &p = t->program_headers[i];
      if (p.p_type != ELF_PT_NOTE) continue;
      if (!first) out += ",";
      first = false;
      out += "{\"Name\":\"\",";
      json_field(out, "Offset", p.p_offset);
      json_field(out, "Size", p.p_filesz);
      out += "\"Notes\":";
      dump_notes(out, abfd, p.p_offset, p.p_filesz, big);
      out += "}";
    }
  }
  out += "]";
  if (t->build_id != nullptr) {
    out += ",\"BuildId\":\"";
    for (uint64_t i = 0; i < t->build_id->size; i++) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", t->build_id->data[i]);
      out += buf;
    }
    out += "\"";
  }
  if (t->core != nullptr) {
    out += ",\"Core\":{";
    // The cast to unsigned keeps a negative value within 32 bits: -1 prints as 4294967295, not as
    // a 20-digit number.
    json_field(out, "Signal", static_cast<unsigned>(t->core->signal));
    json_field(out, "Pid", static_cast<unsigned>(t->core->pid));
    out += "\"Program\":";
    const char *prog = t->core->program ? t->core->program : "";
    json_string(out, prog, std::strlen(prog));
    out += ",\"Command\":";
    const char *cmd = t->core->command ? t->core->command : "";
    json_string(out, cmd, std::strlen(cmd));
    out += "}";
  }
  out += ",\"XolSections\":[";
  first = true;
  // This is the descriptor's own section list, not the ELF header table printed above, so the two
  // lists need not match in length or order.
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    if (!first) out += ",";
    first = false;
    out += "{\"Name\":";
    json_string(out, s->name, std::strlen(s->name));
    out += ",";
    json_field(out, "Size", s->size);
    json_field(out, "Vma", s->vma);
    json_field(out, "Lma", s->lma);
    json_field(out, "FileOffset", static_cast<uint64_t>(s->file_offset));
    json_field(out, "Flags", s->flags, false);
    out += "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), fp);
  return true;
}

}  // namespace xol_dump

#endif
