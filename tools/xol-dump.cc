// xol-dump: prints what the library reads of a file.
//
//   xol-dump [--target NAME] [--plugin PATH] [--json] [--demangle] [--private] [--symbol-lines]
//            [--synthetic] FILE...
//   xol-dump --help
//
// --help prints the usage and the names of every target --target takes:
// the search list's and the x86 operating-system variants'.
// --plugin names the linker plug-in through which the "plugin" target
// reads files that only such a plug-in understands (bitcode objects); the
// program's own name is passed too, so an installed copy finds the
// plug-ins of its "lib/xol-plugins".
// Each file is opened (with the named target, else the default), its
// format recognised (object, then archive, then core), and then every
// view of the table below adds its part: the file's format and
// architecture, its sections, and what later readers provide.  The plain
// text form is for people; the JSON form has a stable shape for tests and
// scripts:
//
//   {"files": [{"file": NAME, "format": TARGET, "kind": "object",
//               "architecture": NAME, "flags": [...], "start": N,
//               "sections": [{"name", "flags", "size", "vma", "lma",
//                             "file_offset", "alignment"}...]},
//              {"file": NAME, "format": TARGET, "kind": "archive", ...,
//               "thin": BOOL,
//               "members": [{"name", "header_offset", "size", "date", "uid",
//                            "gid", "mode", "format"}...],
//               "symbol_map": [{"name", "member_offset"}...]},
//              {"file": NAME, "error": TEXT, "matching": [...]}]}
//
// a.out files add "aout": the exec header's fields, the magic, subformat,
// machine and flags, and the file positions of the segments and tables.
// Stabs symbols (class "-") add "stab": type, other, desc and name.
//
// ELF files add "elf": the file header, section headers, program headers
// and notes with the numeric values of the file (see elf_json).  PE
// images add "coff": headers, data directories, section headers, COFF
// symbols with their aux entries, COMDAT names and line numbers (see
// coff_json).
//
// --synthetic adds "synthetic_symbols": the symbols the target makes up
// (ELF: one "name@plt" per PLT entry) with their addresses.
//
// A view is a pair of functions: one fills the JSON value of the file,
// one prints the same facts as text.  Add a view by writing the two and
// adding a row to `views`.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <xol/aout.h>
#include <xol/coff.h>
#include <xol/elf.h>
#include <xol/xol.h>

#include "core/archive-internal.h"
#include "tools/xol-dump-symbols.h"
#include "tools/xol-unlisted-targets.h"

namespace {

// A small JSON value: enough for the report, with object members kept
// in the order they are added.
struct Json {
  // The kind decides which of the other members count: flag, value, text, items, or the pair keys
  // and values. A default-built value is null, which the views use for facts that could not be
  // read.
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  uint64_t value = 0;
  std::string text;
  // A vector of the type still being defined is allowed since C++17, as long as the type is
  // complete before the vector's members are used.
  std::vector<Json> items;
  // keys[i] belongs to values[i], so the two vectors must grow together; add is the one place that
  // appends to them.
  std::vector<std::string> keys;  // object members, in order
  std::vector<Json> values;

  // Integers of other widths convert to this overload, and so does bool: a flag passed here is
  // stored as the number 0 or 1, not as a JSON boolean. A signed value must be cast by the caller,
  // who then decides how a negative one looks.
  static Json of(uint64_t v) {
    Json j;
    j.kind = number;
    j.value = v;
    return j;
  }
  // A null pointer gives a JSON null instead of a string. The text view reads such a value as
  // empty text, because text is never set.
  static Json of(const char *s) {
    Json j;
    if (s == nullptr) return j;
    j.kind = string;
    j.text = s;
    return j;
  }
  // Going through c_str() cuts the string at its first NUL byte. Text that may hold NULs has to be
  // put into a string value by hand, as elf_notes does for note owners.
  static Json of(const std::string &s) { return of(s.c_str()); }
  static Json list() {
    Json j;
    j.kind = array;
    return j;
  }
  static Json record() {
    Json j;
    j.kind = object;
    return j;
  }
  // The returned reference points into the values vector, so the next add to the same object may
  // leave it dangling. Callers finish filling one member before they add its sibling. Keys are not
  // checked for duplicates; find returns the first.
  Json &add(const std::string &key, Json v) {
    keys.push_back(key);
    values.push_back(std::move(v));
    return values.back();
  }
  void push(Json v) { items.push_back(std::move(v)); }
  // A linear search, which suits the short objects here. Null means the key was never added, and
  // the text views take that as a sign that their view does not apply.
  const Json *find(const std::string &key) const {
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
};

void write_string(FILE *out, const std::string &s) {
  std::fputc('"', out);
  for (unsigned char c : s) {
    switch (c) {
      case '"': std::fputs("\\\"", out); break;
      case '\\': std::fputs("\\\\", out); break;
      case '\n': std::fputs("\\n", out); break;
      case '\t': std::fputs("\\t", out); break;
      default:
        if (c < 0x20)
          std::fprintf(out, "\\u%04x", c);
        else
          std::fputc(c, out);
    }
  }
  std::fputc('"', out);
}

// Writes a value from the current column on, without leading padding or a final newline, which are
// left to the caller. INDENT is the nesting level at two spaces each: items of a list at level 1
// are padded by four spaces and its closing bracket by two.
void write_json(FILE *out, const Json &j, int indent) {
  std::string pad(indent * 2, ' ');
  switch (j.kind) {
    case Json::null: std::fputs("null", out); break;
    case Json::boolean: std::fputs(j.flag ? "true" : "false", out); break;
    case Json::number: std::fprintf(out, "%" PRIu64, j.value); break;
    case Json::string: write_string(out, j.text); break;
    case Json::array:
      if (j.items.empty()) {
        std::fputs("[]", out);
        break;
      }
      std::fputs("[\n", out);
      for (size_t i = 0; i < j.items.size(); i++) {
        std::fputs((pad + "  ").c_str(), out);
        write_json(out, j.items[i], indent + 1);
        // The separator depends on whether an item follows, since JSON allows no comma after the
        // last one.
        std::fputs(i + 1 < j.items.size() ? ",\n" : "\n", out);
      }
      std::fprintf(out, "%s]", pad.c_str());
      break;
    case Json::object:
      if (j.keys.empty()) {
        std::fputs("{}", out);
        break;
      }
      std::fputs("{\n", out);
      for (size_t i = 0; i < j.keys.size(); i++) {
        std::fputs((pad + "  ").c_str(), out);
        write_string(out, j.keys[i]);
        std::fputs(": ", out);
        write_json(out, j.values[i], indent + 1);
        std::fputs(i + 1 < j.keys.size() ? ",\n" : "\n", out);
      }
      std::fprintf(out, "%s}", pad.c_str());
      break;
  }
}

// Flag names, in bit order.
struct FlagName {
  uint32_t bit;
  const char *name;
};
// The order of the rows is the order in which names appear in the output, so moving a row changes
// what tests and scripts see.
constexpr FlagName section_flag_names[] = {
    {SECF_ALLOC, "ALLOC"},
    {SECF_LOAD, "LOAD"},
    {SECF_RELOCS, "RELOC"},
    {SECF_READONLY, "READONLY"},
    {SECF_CODE, "CODE"},
    {SECF_DATA, "DATA"},
    {SECF_BIT6, "BIT6"},
    {SECF_CONSTRUCTOR, "CONSTRUCTOR"},
    {SECF_HAS_CONTENTS, "CONTENTS"},
    {SECF_BIT9, "NOLOAD"},
    {SECF_THREAD_LOCAL, "THREAD_LOCAL"},
    {SECF_IS_COMMON, "IS_COMMON"},
    {SECF_DEBUGGING, "DEBUGGING"},
    {SECF_IN_MEMORY, "IN_MEMORY"},
    {SECF_EXCLUDE, "EXCLUDE"},
    {SECF_BIT16, "BIT16"},
    {SECF_LINK_ONCE, "LINK_ONCE"},
    {SECF_LINKER_CREATED, "LINKER_CREATED"},
    {SECF_KEEP, "KEEP"},
    {SECF_SMALL_DATA, "SMALL_DATA"},
    {SECF_MERGE, "MERGE"},
    {SECF_STRINGS, "STRINGS"},
    {SECF_GROUP, "GROUP"},
    {SECF_REVERSE_COPY, "REVERSE_COPY"},
    {SECF_COFF_SHARED, "COFF_SHARED"},
    {SECF_COFF_NOREAD, "COFF_NOREAD"},
};
constexpr FlagName file_flag_names[] = {
    {FILEF_HAS_RELOCS, "HAS_RELOC"},   {FILEF_EXECUTABLE, "EXEC_P"},
    {FILEF_HAS_LINENOS, "HAS_LINENO"}, {FILEF_HAS_DEBUG, "HAS_DEBUG"},
    {FILEF_HAS_SYMBOLS, "HAS_SYMS"},   {FILEF_HAS_LOCALS, "HAS_LOCALS"},
    {FILEF_DYNAMIC, "DYNAMIC"},        {FILEF_TEXT_READONLY, "WP_TEXT"},
    {FILEF_DEMAND_PAGED, "D_PAGED"},
};

// The array is taken by reference so that its length is deduced and no terminator row is needed.
// Bits without a row in the table are left out of the list silently.
template <size_t N>
Json flag_list(uint32_t flags, const FlagName (&names)[N]) {
  Json list = Json::list();
  for (const FlagName &f : names)
    if (flags & f.bit) list.push(Json::of(f.name));
  // Duplicate-link bits are a two-bit field.
  if (&names[0] == &section_flag_names[0] && (flags & SECF_LINK_ONCE)) {
    // The field is compared as a whole value, which is why these names are not rows of the table:
    // testing one bit at a time would report two policies when both bits are set. A value outside
    // the three cases adds no name.
    switch (flags & SECF_DUPLICATES) {
      case SECF_LINK_DUPLICATES_ONE_ONLY: list.push(Json::of("ONE_ONLY")); break;
      case SECF_LINK_DUPLICATES_SAME_SIZE: list.push(Json::of("SAME_SIZE")); break;
      case SECF_LINK_DUPLICATES_SAME_CONTENTS: list.push(Json::of("SAME_CONTENTS")); break;
      default: break;
    }
  }
  return list;
}

// LIST must hold strings, as only the text of each item is used. An empty list gives an empty
// string.
std::string joined(const Json &list, const char *separator) {
  std::string s;
  for (const Json &item : list.items) {
    if (!s.empty()) s += separator;
    s += item.text;
  }
  return s;
}

// The views.

void file_json(xol *abfd, Json &out) {
  out.add("format", Json::of(abfd->target->name));
  out.add("kind", Json::of(xol_format_string(abfd->format)));
  out.add("architecture", Json::of(xol_printable_name(abfd)));
  out.add("flags", flag_list(abfd->flags, file_flag_names));
  out.add("start", Json::of(abfd->start_address));
}

void file_text(const Json &j, FILE *out) {
  // No newline comes first because print_text has already written the file name and a space; this
  // completes that line, which is why this view has to be the first row of the table.
  std::fprintf(out, "file format %s (%s)\n", j.find("format")->text.c_str(),
               j.find("kind")->text.c_str());
  std::fprintf(out, "architecture: %s\n", j.find("architecture")->text.c_str());
  std::fprintf(out, "flags: %s\n", joined(*j.find("flags"), ", ").c_str());
  std::fprintf(out, "start address: 0x%016" PRIx64 "\n", j.find("start")->value);
}

// Archives get no "sections" key at all, while an object without sections gets an empty list.
// sections_text therefore prints nothing for the first and a bare heading for the second.
void sections_json(xol *abfd, Json &out) {
  if (abfd->format != xol_format_object && abfd->format != xol_format_core) return;
  Json &list = out.add("sections", Json::list());
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    Json row = Json::record();
    row.add("name", Json::of(s->name));
    row.add("flags", flag_list(s->flags, section_flag_names));
    row.add("size", Json::of(s->size));
    row.add("vma", Json::of(s->vma));
    row.add("lma", Json::of(s->lma));
    row.add("file_offset", Json::of(static_cast<uint64_t>(s->file_offset)));
    // The library keeps the alignment as a power of two and the report gives it in bytes: power 4
    // becomes 16. A power of 64 or more cannot be shifted in 64 bits, where the result would be
    // undefined, so it is reported as 0.
    row.add("alignment", Json::of(s->alignment_power < 64 ? uint64_t{1} << s->alignment_power : 0));
    list.push(std::move(row));
  }
}

void sections_text(const Json &j, FILE *out) {
  const Json *list = j.find("sections");
  if (list == nullptr) return;
  std::fprintf(
      out,
      "\nSections:\nIdx Name                 Size             VMA              LMA              File off         Align\n");
  size_t index = 0;
  for (const Json &row : list->items) {
    std::fprintf(
        out, "%3zu %-20s %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %" PRIu64 "\n",
        index++, row.find("name")->text.c_str(), row.find("size")->value, row.find("vma")->value,
        row.find("lma")->value, row.find("file_offset")->value, row.find("alignment")->value);
    // The flags go on a line of their own under the row, since their number varies too much for a
    // column.
    std::fprintf(out, "    %s\n", joined(*row.find("flags"), ", ").c_str());
  }
}

// Archives: every member with its header fields and the target that
// recognises it as an object (null when none does), and the symbol map.
void archive_json(xol *abfd, Json &out) {
  if (abfd->format != xol_format_archive) return;
  // Built by hand because Json::of would turn the bool into a number, and the report promises true
  // or false here.
  Json thin;
  thin.kind = Json::boolean;
  thin.flag = abfd->thin_archive;
  out.add("thin", thin);
  Json &members = out.add("members", Json::list());
  xol *previous = nullptr;
  // Each step needs the member before it to find the next, starting from null. The loop ends when
  // no further member is returned, so a read error part of the way through ends the list just as
  // the end of the archive does.
  while (xol *member = xol_openr_next_archived_file(abfd, previous)) {
    Json row = Json::record();
    row.add("name", Json::of(member->filename));
    // The header sits just before the member's entry point and its BSD
    // 4.4 name, if any.
    auto *md = static_cast<const xol_member_data *>(member->member_data);
    // Sixty bytes is the fixed size of an ar member header. A first member whose data starts at 68
    // has its header at 8, right after the archive magic; with a 20-byte name stored before the
    // data, the entry point is 88 and the header is still at 8.
    row.add("header_offset", Json::of(member->entry_offset - 60 - md->extra_size));
    struct stat st;
    // One failed call makes all five fields null, so the JSON tells an unreadable header from real
    // zeros. The keys are added either way, and archive_text relies on that.
    bool have_stat = xol_stat_arch_elt(member, &st) == 0;
    row.add("size", have_stat ? Json::of(static_cast<uint64_t>(st.st_size)) : Json());
    row.add("date", have_stat ? Json::of(static_cast<uint64_t>(st.st_mtime)) : Json());
    row.add("uid", have_stat ? Json::of(static_cast<uint64_t>(st.st_uid)) : Json());
    row.add("gid", have_stat ? Json::of(static_cast<uint64_t>(st.st_gid)) : Json());
    row.add("mode", have_stat ? Json::of(static_cast<uint64_t>(st.st_mode)) : Json());
    // The check comes before the target name is read, because recognising the member is what
    // settles its target. A member that is not an object stays in the list with a null format.
    bool object = xol_check_format(member, xol_format_object);
    row.add("format", object ? Json::of(member->target->name) : Json());
    members.push(std::move(row));
    previous = member;
  }
  // Without a map the key is left out, so a missing map can be told from an empty one.
  if (!abfd->has_symbol_map) return;
  Json &map = out.add("symbol_map", Json::list());
  xol_archive_symbol *entry = nullptr;
  // UINT64_MAX serves twice: passed in, it asks for the first entry, and returned, it says there
  // are no more. The offset is the same for all symbols of one member, so it may repeat from row
  // to row.
  for (uint64_t i = xol_get_next_mapent(abfd, UINT64_MAX, &entry); i != UINT64_MAX;
       i = xol_get_next_mapent(abfd, i, &entry)) {
    Json row = Json::record();
    row.add("name", Json::of(entry->name));
    row.add("member_offset", Json::of(static_cast<uint64_t>(entry->member_offset)));
    map.push(std::move(row));
  }
}

void archive_text(const Json &j, FILE *out) {
  const Json *members = j.find("members");
  if (members == nullptr) return;
  std::fprintf(out, "\n%sArchive members:\n", j.find("thin")->flag ? "Thin " : "");
  std::fprintf(out, "Header off   Size       Mode   Format           Name\n");
  for (const Json &row : members->items) {
    // The three can be null values but are never missing keys. A null size or mode prints as 0,
    // since value keeps its default, and a null format prints as a dash. The mode is in octal:
    // 33188 shows as 100644.
    const Json *size = row.find("size"), *mode = row.find("mode"), *format = row.find("format");
    std::fprintf(out, "%-12" PRIu64 " %-10" PRIu64 " %-6" PRIo64 " %-16s %s\n",
                 row.find("header_offset")->value, size->value, mode->value,
                 format->kind == Json::string ? format->text.c_str() : "-",
                 row.find("name")->text.c_str());
  }
  const Json *map = j.find("symbol_map");
  if (map == nullptr) return;
  std::fprintf(out, "\nArchive map (%zu symbols):\n", map->items.size());
  for (const Json &row : map->items)
    std::fprintf(out, "%-12" PRIu64 " %s\n", row.find("member_offset")->value,
                 row.find("name")->text.c_str());
}

// The ELF view: the file's own headers, in the numbers of the file.
// "notes" lists the note sections when the file has section headers,
// otherwise the PT_NOTE segments.

uint32_t note_word(const unsigned char *p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}

// TEXT with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD, so that the JSON stays valid.
std::string valid_utf8(const char *text, size_t n) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The high bits of the first byte give the length: 0xc3 is 110 in its top three bits and
    // starts two bytes, 0xe2 starts three, 0xf0 starts four. A continuation byte such as 0xa9 fits
    // no case and gets 0, which marks it as no valid start.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is compared with N before the loop below looks at further bytes, so a sequence
    // cut off at the end is refused without reading past it. First bytes 0xc0 and 0xc1 are refused
    // because they could only encode ASCII in two bytes.
    bool ok = len != 0 && i + len <= n && !(len == 2 && c < 0xc2);
    for (size_t k = 1; ok && k < len; k++) ok = (p[i + k] & 0xc0) == 0x80;
    if (ok) {
      out.append(text + i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // One byte is skipped, not the length the first byte announced, so the bytes after it are
      // looked at afresh: 0xc3 0x41 becomes U+FFFD followed by a normal A.
      i++;
    }
  }
  return out;
}

// TEXT must not be null; callers put "<?>" or an empty string in place of a missing name first.
// The kind is set by hand and the result is always a string, even when empty.
Json utf8_json(const char *text) {
  Json j;
  j.kind = Json::string;
  j.text = valid_utf8(text, std::strlen(text));
  return j;
}

// The notes of the SIZE bytes at file position POS; a malformed note ends
// the list.
Json elf_notes(xol *abfd, uint64_t pos, uint64_t size, bool big) {
  Json list = Json::list();
  std::vector<unsigned char> buf;
  // Sizes above 1 GiB are refused before the buffer is allocated, so a wrong size in a header
  // yields an empty list instead of a huge allocation.
  if (size > (uint64_t{1} << 30)) return list;
  buf.resize(size);
  // Reading moves the descriptor's file position. A short read counts as failure, so notes are
  // taken from a complete buffer or not at all.
  if (size == 0 || xol_seek(abfd, static_cast<int64_t>(pos), SEEK_SET) != 0 ||
      xol_bread(buf.data(), size, abfd) != static_cast<int64_t>(size))
    return list;
  uint64_t p = 0;
  while (buf.size() - p >= 12) {
    uint64_t namesz = note_word(&buf[p], big), descsz = note_word(&buf[p + 4], big);
    uint64_t type = note_word(&buf[p + 8], big);
    uint64_t name = p + 12;
    if (namesz > buf.size() - name) break;
    // Names are padded to four bytes: a namesz of 4 has no padding, while a namesz of 5 puts the
    // descriptor 8 bytes after the start of the name.
    uint64_t desc = name + ((namesz + 3) & ~uint64_t{3});
    if (descsz != 0 && (desc > buf.size() || descsz > buf.size() - desc)) break;
    Json note = Json::record();
    // The owner as stored: NUL-terminated by the gABI, but some producers
    // keep data after the NUL, which is shown too.
    const char *owner = reinterpret_cast<const char *>(&buf[name]);
    size_t owner_len = namesz > 0 && owner[namesz - 1] == '\0' ? namesz - 1 : namesz;
    Json owner_text;
    owner_text.kind = Json::string;
    owner_text.text = valid_utf8(owner, owner_len);
    note.add("owner", owner_text);
    note.add("data_size", Json::of(descsz));
    note.add("type", Json::of(type));
    list.push(std::move(note));
    p = desc + ((descsz + 3) & ~uint64_t{3});
  }
  return list;
}

void elf_json(xol *abfd, Json &out) {
  // The flavour has to be known before format_data is cast, since its type depends on the target.
  // For other files the "elf" key is missing and elf_text stays silent.
  if (abfd->target->flavour != xol_flavour_elf || abfd->format_data == nullptr ||
      (abfd->format != xol_format_object && abfd->format != xol_format_core))
    return;
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  const elf_internal_ehdr &h = t->elf_header;
  bool big = h.e_ident[ELF_EI_DATA] == ELF_DATA2MSB;
  // This reference stays good for the rest of the function because nothing more is added to OUT.
  // References to members of elf are each used up before the next elf.add, which may move them.
  Json &elf = out.add("elf", Json::record());
  Json &hj = elf.add("header", Json::record());
  hj.add("class", Json::of(h.e_ident[ELF_EI_CLASS]));
  hj.add("data", Json::of(h.e_ident[ELF_EI_DATA]));
  hj.add("file_version", Json::of(h.e_ident[ELF_EI_VERSION]));
  hj.add("osabi", Json::of(h.e_ident[ELF_EI_OSABI]));
  hj.add("abi_version", Json::of(h.e_ident[ELF_EI_ABIVERSION]));
  hj.add("type", Json::of(h.e_type));
  hj.add("machine", Json::of(h.e_machine));
  hj.add("version", Json::of(h.e_version));
  hj.add("entry", Json::of(h.e_entry));
  hj.add("phoff", Json::of(h.e_phoff));
  hj.add("shoff", Json::of(h.e_shoff));
  hj.add("flags", Json::of(h.e_flags));
  hj.add("ehsize", Json::of(h.e_ehsize));
  hj.add("phentsize", Json::of(h.e_phentsize));
  hj.add("phnum", Json::of(h.e_phnum));
  hj.add("shentsize", Json::of(h.e_shentsize));
  // A core file reports the count from its header, other files the number of section headers held
  // in memory. The loop below follows the latter, so for a core file this field and the length of
  // the list can differ.
  hj.add("shnum", Json::of(abfd->format == xol_format_core ? h.e_shnum : t->num_sections));
  hj.add("shstrndx", Json::of(h.e_shstrndx));

  Json &sections = elf.add("sections", Json::list());
  for (uint32_t i = 0; i < t->num_sections; i++) {
    const elf_internal_shdr *s = t->section_headers[i];
    Json row = Json::record();
    // Section 0 is the reserved null entry and gets an empty name without a lookup. The raw
    // name_offset is reported as well, so a name shown as "<?>" can still be traced.
    const char *name =
        i == 0 ? "" : xol_elf_string_from_elf_section(abfd, h.e_shstrndx, s->sh_name);
    row.add("index", Json::of(i));
    row.add("name", utf8_json(name ? name : "<?>"));
    row.add("name_offset", Json::of(s->sh_name));
    row.add("type", Json::of(s->sh_type));
    row.add("flags", Json::of(s->sh_flags));
    row.add("address", Json::of(s->sh_addr));
    row.add("offset", Json::of(s->sh_offset));
    row.add("size", Json::of(s->sh_size));
    row.add("link", Json::of(s->sh_link));
    row.add("info", Json::of(s->sh_info));
    row.add("alignment", Json::of(s->sh_addralign));
    row.add("entry_size", Json::of(s->sh_entsize));
    sections.push(std::move(row));
  }

  Json &phdrs = elf.add("program_headers", Json::list());
  // The header may claim entries although no table is held, in which case the list stays empty.
  for (uint32_t i = 0; i < h.e_phnum && t->program_headers != nullptr; i++) {
    const elf_internal_phdr &p = t->program_headers[i];
    Json row = Json::record();
    row.add("type", Json::of(p.p_type));
    row.add("offset", Json::of(p.p_offset));
    row.add("vaddr", Json::of(p.p_vaddr));
    row.add("paddr", Json::of(p.p_paddr));
    row.add("filesz", Json::of(p.p_filesz));
    row.add("memsz", Json::of(p.p_memsz));
    row.add("flags", Json::of(p.p_flags));
    row.add("align", Json::of(p.p_align));
    phdrs.push(std::move(row));
  }

  Json &notes = elf.add("notes", Json::list());
  // Sections are preferred when there are any, because a PT_NOTE segment usually covers the same
  // bytes and each note would appear twice. Index 0 is skipped as the null section.
  if (t->num_sections != 0) {
    for (uint32_t i = 1; i < t->num_sections; i++) {
      const elf_internal_shdr *s = t->section_headers[i];
      if (s->sh_type != ELF_SHT_NOTE) continue;
      const char *name = xol_elf_string_from_elf_section(abfd, h.e_shstrndx, s->sh_name);
      Json row = Json::record();
      row.add("name", utf8_json(name ? name : "<?>"));
      row.add("offset", Json::of(s->sh_offset));
      row.add("size", Json::of(s->sh_size));
      row.add("notes", elf_notes(abfd, s->sh_offset, s->sh_size, big));
      notes.push(std::move(row));
    }
  } else {
    for (uint32_t i = 0; i < h.e_phnum && t->program_headers != nullptr; i++) {
      const elf_internal_phdr &p = t->program_headers[i];
      if (p.p_type != ELF_PT_NOTE) continue;
      Json row = Json::record();
      // Segments have no name; elf_text prints "segment" when it finds this empty string.
      row.add("name", Json::of(""));
      row.add("offset", Json::of(p.p_offset));
      row.add("size", Json::of(p.p_filesz));
      row.add("notes", elf_notes(abfd, p.p_offset, p.p_filesz, big));
      notes.push(std::move(row));
    }
  }
  // The key exists only when an ID was found. Every byte gives two digits, so a 20-byte ID becomes
  // 40 characters with leading zeros kept.
  if (t->build_id != nullptr) {
    std::string hex;
    for (uint64_t i = 0; i < t->build_id->size; i++) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", t->build_id->data[i]);
      hex += buf;
    }
    elf.add("build_id", Json::of(hex));
  }
  if (t->core != nullptr) {
    Json &core = elf.add("core", Json::record());
    // The step through uint32_t stops sign extension: a signal of -1 becomes 4294967295, where a
    // direct cast to 64 bits would give 18446744073709551615.
    core.add("signal", Json::of(static_cast<uint64_t>(static_cast<uint32_t>(t->core->signal))));
    core.add("pid", Json::of(static_cast<uint64_t>(static_cast<uint32_t>(t->core->pid))));
    core.add("program", utf8_json(t->core->program ? t->core->program : ""));
    core.add("command", utf8_json(t->core->command ? t->core->command : ""));
  }
}

// PE images add "coff": the file and optional headers with the data
// directories, the section headers as read (VirtualSize and
// Characteristics kept in the section's PE data), the COFF symbols with
// their aux entries read through the accessors, COMDAT names and line
// numbers.
void coff_json(xol *abfd, Json &out) {
  // The cast to pe_file_data below depends on this test of the flavour. An archive or core file
  // leaves the "coff" key out, so coff_text prints nothing.
  if (abfd->target->flavour != xol_flavour_coff || abfd->format_data == nullptr ||
      abfd->format != xol_format_object)
    return;
  auto *pe = static_cast<pe_file_data *>(abfd->format_data);
  const pe_optional_header &o = pe->optional_header;
  Json &coff = out.add("coff", Json::record());
  // h and later oh point into coff's values, so each header is filled completely before the next
  // member is added to coff.
  Json &h = coff.add("header", Json::record());
  h.add("characteristics", Json::of(pe->real_flags));
  h.add("timestamp", Json::of(static_cast<uint32_t>(pe->coff.timestamp)));
  h.add("symbol_table", Json::of(pe->coff.symbol_file_offset));
  h.add("entries", Json::of(pe->coff.entry_count));
  h.add("dll", Json::of(pe->dll));
  Json &oh = coff.add("optional_header", Json::record());
  oh.add("magic", Json::of(o.Magic));
  // Both version bytes are packed into one number with the major version in the high byte: 14.29
  // becomes 14 * 256 + 29 = 3613.
  oh.add("linker", Json::of(o.MajorLinkerVersion * 256u + o.MinorLinkerVersion));
  oh.add("code_size", Json::of(o.SizeOfCode));
  oh.add("entry", Json::of(o.AddressOfEntryPoint));
  oh.add("image_base", Json::of(o.ImageBase));
  oh.add("section_alignment", Json::of(o.SectionAlignment));
  oh.add("file_alignment", Json::of(o.FileAlignment));
  oh.add("image_size", Json::of(o.SizeOfImage));
  oh.add("headers_size", Json::of(o.SizeOfHeaders));
  oh.add("subsystem", Json::of(o.Subsystem));
  oh.add("dll_characteristics", Json::of(o.DllCharacteristics));
  oh.add("directory_count", Json::of(o.NumberOfRvaAndSizes));
  Json &dirs = coff.add("directories", Json::list());
  // Every slot of the array is listed, whatever directory_count says, so the position in the list
  // is the directory's index.
  for (const pe_data_directory &d : o.DataDirectory) {
    Json row = Json::record();
    row.add("rva", Json::of(d.VirtualAddress));
    row.add("size", Json::of(d.Size));
    dirs.push(std::move(row));
  }
  Json &secs = coff.add("sections", Json::list());
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    // The section's format data and the PE data inside it may each be absent, so both pointers are
    // tested wherever they are used, and the fields then read 0.
    auto *cs = static_cast<coff_section_data *>(s->format_data);
    Json row = Json::record();
    row.add("number", Json::of(static_cast<uint64_t>(s->target_index)));
    row.add("name", Json::of(s->name));
    row.add("virtual_size", Json::of(cs && cs->pe_data ? cs->pe_data->virtual_size : 0));
    // The library's address includes the image base and the report wants it relative: 0x140001000
    // with base 0x140000000 gives 0x1000. An address of 0 is kept as 0, since subtracting the base
    // would wrap around.
    row.add("rva", Json::of(s->vma != 0 ? s->vma - o.ImageBase : 0));
    row.add("raw_offset", Json::of(static_cast<uint64_t>(s->file_offset)));
    row.add("line_offset", Json::of(static_cast<uint64_t>(s->lineno_file_offset)));
    row.add("line_count", Json::of(s->lineno_count));
    row.add("characteristics", Json::of(cs && cs->pe_data ? cs->pe_data->pe_flags : 0));
    coff_comdat_info *comdat = xol_coff_get_comdat_section(abfd, s);
    // Added only for a COMDAT section, so the presence of the key is itself the answer; coff_text
    // tests for it.
    if (comdat != nullptr) row.add("comdat", Json::of(comdat->name));
    auto *lines = static_cast<coff_lineno_entry *>(s->linenos);
    Json &lj = row.add("lines", Json::list());
    for (coff_lineno_entry *l = lines;
         l != nullptr && !(l->line_number == 0 && l->function == nullptr); l++) {
      Json e = Json::record();
      e.add("line", Json::of(l->line_number));
      if (l->line_number == 0)
        e.add("function", Json::of(l->function->symbol.name));
      else
        e.add("offset", Json::of(l->offset));
      lj.push(std::move(e));
    }
    secs.push(std::move(row));
  }
  // The list is added before the early return below, so coff_text can rely on the key even when
  // there are no symbols.
  Json &syms = coff.add("symbols", Json::list());
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound <= 0) return;
  std::vector<xol_symbol *> table(bound / sizeof(xol_symbol *));
  int64_t n = xol_canonicalize_symtab(abfd, table.data());
  // A negative count from a failed read skips the loop and leaves the list empty.
  for (int64_t i = 0; i < n; i++) {
    coff_internal_syment se;
    // A symbol for which the library has no COFF entry is left out, so the list can be shorter
    // than the one under "symbols" at the top level.
    if (!xol_coff_get_syment(abfd, table[i], &se)) continue;
    Json row = Json::record();
    row.add("name", utf8_json(table[i]->name));
    row.add("value", Json::of(se.value));
    // Section numbers can be negative, so the value is widened with its sign before it is stored
    // unsigned: -1 is kept as 18446744073709551615. coff_text turns it back into -1 by narrowing
    // it to 16 bits.
    row.add("section", Json::of(static_cast<uint64_t>(static_cast<int64_t>(se.section_number))));
    row.add("type", Json::of(se.type));
    row.add("class", Json::of(se.storage_class));
    Json &aux = row.add("aux", Json::list());
    for (int k = 0; k < se.aux_count; k++) {
      coff_internal_auxent a;
      if (!xol_coff_get_auxent(abfd, table[i], k, &a)) break;
      Json e = Json::record();
      // The bytes of an aux entry have no tag of their own; the symbol's storage class and type
      // say which layout applies. The keys chosen here then tell coff_text which form to print.
      if (se.storage_class == 103) {
        // The name may fill all 18 bytes without a NUL, so the copy is limited to that length
        // first. Going through c_str() then cuts a shorter name at its padding.
        e.add("file", Json::of(std::string(a.file.file_name, 18).c_str()));
      } else if (se.type == 0 &&
                 (se.storage_class == 3 || se.storage_class == 106 || se.storage_class == 113)) {
        e.add("length", Json::of(a.section.length));
        e.add("checksum", Json::of(a.section.checksum));
        e.add("number", Json::of(a.section.associated_section));
        e.add("selection", Json::of(a.section.comdat_selection));
      } else {
        e.add("tag_index", Json::of(a.sym.tag_index));
        e.add("end_index", Json::of(a.sym.end_index));
        e.add("total_size", Json::of(a.sym.total_size));
      }
      aux.push(std::move(e));
    }
    syms.push(std::move(row));
  }
}

// The keys read here without a test are the ones coff_json adds on every path, so a key made
// optional there needs a test here.
void coff_text(const Json &j, FILE *out) {
  const Json *coff = j.find("coff");
  if (coff == nullptr) return;
  const Json &h = *coff->find("header");
  const Json &o = *coff->find("optional_header");
  std::fprintf(out,
               "\nCOFF header:\n  characteristics 0x%" PRIx64 " timestamp 0x%" PRIx64
               " symbols at 0x%" PRIx64 " (%" PRIu64 " entries)%s\n",
               h.find("characteristics")->value, h.find("timestamp")->value,
               h.find("symbol_table")->value, h.find("entries")->value,
               h.find("dll")->value ? " dll" : "");
  std::fprintf(out,
               "  magic 0x%" PRIx64 " image base 0x%" PRIx64 " entry 0x%" PRIx64
               " alignment 0x%" PRIx64 "/0x%" PRIx64 " image size 0x%" PRIx64 " subsystem %" PRIu64
               "\n",
               o.find("magic")->value, o.find("image_base")->value, o.find("entry")->value,
               o.find("section_alignment")->value, o.find("file_alignment")->value,
               o.find("image_size")->value, o.find("subsystem")->value);
  std::fprintf(out, "\nData directories:\n");
  int index = 0;
  for (const Json &d : coff->find("directories")->items) {
    // Empty directories are not printed but still counted, so the number shown is the slot's
    // index: with slots 0 and 2 in use, the lines read 0 and 2.
    if (d.find("size")->value != 0)
      std::fprintf(out, "  %2d rva 0x%08" PRIx64 " size 0x%" PRIx64 "\n", index,
                   d.find("rva")->value, d.find("size")->value);
    index++;
  }
  std::fprintf(out,
               "\nSection headers:\n  Nr Name         VirtSize RVA      RawOff   Lines Flags\n");
  for (const Json &s : coff->find("sections")->items) {
    std::fprintf(out,
                 "  %2" PRIu64 " %-12s %08" PRIx64 " %08" PRIx64 " %08" PRIx64 " %5" PRIu64
                 " 0x%08" PRIx64 "%s%s\n",
                 s.find("number")->value, s.find("name")->text.c_str(),
                 s.find("virtual_size")->value, s.find("rva")->value, s.find("raw_offset")->value,
                 s.find("line_count")->value, s.find("characteristics")->value,
                 s.find("comdat") ? " comdat " : "",
                 s.find("comdat") ? s.find("comdat")->text.c_str() : "");
    for (const Json &l : s.find("lines")->items) {
      if (l.find("function") != nullptr)
        std::fprintf(out, "     %s:\n", l.find("function")->text.c_str());
      else
        std::fprintf(out, "     %5" PRIu64 " at +0x%" PRIx64 "\n", l.find("line")->value,
                     l.find("offset")->value);
    }
  }
  std::fprintf(out, "\nCOFF symbols:\n");
  for (const Json &s : coff->find("symbols")->items) {
    std::fprintf(out, "  (sec %3d)(ty %3" PRIx64 ")(scl %3" PRIu64 ") 0x%08" PRIx64 " %s\n",
                 static_cast<int>(static_cast<int16_t>(s.find("section")->value)),
                 s.find("type")->value, s.find("class")->value, s.find("value")->value,
                 s.find("name")->text.c_str());
    for (const Json &a : s.find("aux")->items) {
      // The aux entry's layout is known by its keys: "file" first, then "length", else the general
      // form. A new layout in coff_json needs its own distinct key and a branch here.
      if (a.find("file") != nullptr)
        std::fprintf(out, "    File %s\n", a.find("file")->text.c_str());
      else if (a.find("length") != nullptr)
        std::fprintf(out,
                     "    AUX scnlen 0x%" PRIx64 " checksum 0x%" PRIx64 " assoc %" PRIu64
                     " comdat %" PRIu64 "\n",
                     a.find("length")->value, a.find("checksum")->value, a.find("number")->value,
                     a.find("selection")->value);
      else
        std::fprintf(out, "    AUX tagndx %" PRIu64 " endndx %" PRIu64 " size 0x%" PRIx64 "\n",
                     a.find("tag_index")->value, a.find("end_index")->value,
                     a.find("total_size")->value);
    }
  }
}

// Everything printed comes from the JSON value, as the file is closed by the time this runs.
// Header fields and the three lists are always present under "elf"; build_id and core are optional
// and tested for.
void elf_text(const Json &j, FILE *out) {
  const Json *elf = j.find("elf");
  if (elf == nullptr) return;
  const Json &h = *elf->find("header");
  std::fprintf(out,
               "\nELF header:\n  class %" PRIu64 " data %" PRIu64 " osabi %" PRIu64 " type %" PRIu64
               " machine %" PRIu64 " flags 0x%" PRIx64 " entry 0x%" PRIx64 "\n",
               h.find("class")->value, h.find("data")->value, h.find("osabi")->value,
               h.find("type")->value, h.find("machine")->value, h.find("flags")->value,
               h.find("entry")->value);
  std::fprintf(out,
               "  %" PRIu64 " section headers at 0x%" PRIx64 " (names in %" PRIu64 "), %" PRIu64
               " program headers at 0x%" PRIx64 "\n",
               h.find("shnum")->value, h.find("shoff")->value, h.find("shstrndx")->value,
               h.find("phnum")->value, h.find("phoff")->value);
  std::fprintf(
      out,
      "\nSection headers:\n  [Nr] Name                 Type       Flags    Address          Offset   Size     Link Info Align EntSz\n");
  for (const Json &s : elf->find("sections")->items)
    std::fprintf(out,
                 "  [%2" PRIu64 "] %-20s 0x%08" PRIx64 " %08" PRIx64 " %016" PRIx64 " %08" PRIx64
                 " %08" PRIx64 " %4" PRIu64 " %4" PRIu64 " %5" PRIu64 " %5" PRIu64 "\n",
                 s.find("index")->value, s.find("name")->text.c_str(), s.find("type")->value,
                 s.find("flags")->value, s.find("address")->value, s.find("offset")->value,
                 s.find("size")->value, s.find("link")->value, s.find("info")->value,
                 s.find("alignment")->value, s.find("entry_size")->value);
  std::fprintf(
      out,
      "\nProgram headers:\n  Type       Offset           VirtAddr         PhysAddr         FileSiz          MemSiz           Flg Align\n");
  for (const Json &p : elf->find("program_headers")->items)
    std::fprintf(out,
                 "  0x%08" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64
                 " %016" PRIx64 " %3" PRIu64 " 0x%" PRIx64 "\n",
                 p.find("type")->value, p.find("offset")->value, p.find("vaddr")->value,
                 p.find("paddr")->value, p.find("filesz")->value, p.find("memsz")->value,
                 p.find("flags")->value, p.find("align")->value);
  for (const Json &n : elf->find("notes")->items) {
    std::fprintf(out, "\nNotes in %s at 0x%" PRIx64 " (%" PRIu64 " bytes):\n",
                 n.find("name")->text.empty() ? "segment" : n.find("name")->text.c_str(),
                 n.find("offset")->value, n.find("size")->value);
    for (const Json &e : n.find("notes")->items)
      std::fprintf(out, "  %-12s 0x%08" PRIx64 " %" PRIu64 " bytes\n",
                   e.find("owner")->text.c_str(), e.find("type")->value,
                   e.find("data_size")->value);
  }
  // The condition both looks up the key and limits the pointer to the statement that uses it, so a
  // file without an ID prints no empty heading.
  if (const Json *id = elf->find("build_id"))
    std::fprintf(out, "\nBuild ID: %s\n", id->text.c_str());
  if (const Json *core = elf->find("core"))
    std::fprintf(out, "\nCore: pid %" PRIu64 " signal %" PRIu64 " program %s command %s\n",
                 core->find("pid")->value, core->find("signal")->value,
                 core->find("program")->text.c_str(), core->find("command")->text.c_str());
}

// Symbols, dynamic symbols (with their versions) and relocations, for
// objects of every format: the text form lists symbols as llvm-nm does
// and relocations as llvm-objdump -r does.

Json symbol_list(xol *abfd, const std::vector<xol_symbol *> &syms) {
  Json list = Json::list();
  for (xol_symbol *sym : syms) {
    xol_symbol_summary info;
    xol_get_symbol_info(abfd, sym, &info);
    Json row = Json::record();
    std::string name = sym->name != nullptr ? sym->name : "";
    row.add("name", Json::of(name));
    // The suffix is empty for a symbol without a version, so symbol_lines can append it without a
    // test.
    row.add("version", Json::of(xol_dump::version_suffix(abfd, sym)));
    row.add("value", Json::of(info.value));
    // The class is one character, put into a two-byte array so that it becomes a JSON string
    // instead of a number.
    char cls[2] = {info.symbol_class, 0};
    row.add("class", Json::of(cls));
    const char *section = sym->section != nullptr ? sym->section->name : nullptr;
    row.add("section", Json::of(section != nullptr ? section : ""));
    row.add("flags", Json::of(sym->flags));
    row.add("table_line", Json::of(xol_dump::symbol_table_line(abfd, sym)));
    // The stab fields of the summary are used for class "-" alone; other symbols get no "stab"
    // key.
    if (info.symbol_class == '-') {
      Json stab = Json::record();
      stab.add("type", Json::of(uint64_t{info.stab_type}));
      stab.add("other",
               Json::of(static_cast<uint64_t>(static_cast<unsigned char>(info.stab_other))));
      // The casts to unsigned types of the fields' own width prevent sign extension: a desc of -1
      // is reported as 65535, and an other of -1 in the field above as 255.
      stab.add("desc", Json::of(static_cast<uint64_t>(static_cast<uint16_t>(info.stab_desc))));
      stab.add("name", Json::of(info.stab_name != nullptr ? info.stab_name : ""));
      row.add("stab", std::move(stab));
    }
    list.push(std::move(row));
  }
  return list;
}

void symbols_json(xol *abfd, Json &out) {
  if (abfd->format != xol_format_object) return;
  std::vector<xol_symbol *> syms;
  // A table that is missing or fails to read leaves its key out, so an empty list means the table
  // was read and had no symbols. The vector can be used for both reads because read_symbols clears
  // it first.
  if (xol_dump::read_symbols(abfd, false, &syms)) out.add("symbols", symbol_list(abfd, syms));
  if (xol_dump::read_symbols(abfd, true, &syms))
    out.add("dynamic_symbols", symbol_list(abfd, syms));
}

void symbol_lines(const Json *list, const char *title, unsigned digits, FILE *out) {
  if (list == nullptr) return;
  std::fprintf(out, "\n%s:\n", title);
  for (const Json &row : list->items) {
    char cls = row.find("class")->text[0];
    // Section and file symbols are kept in the JSON but skipped here, as nm listings leave them
    // out. The test works on the stored flags, the symbols themselves being gone by now.
    if (row.find("flags")->value & (SYMF_SECTION_SYM | SYMF_FILE)) continue;
    // An undefined symbol has no address, so blanks of the same width take its place and the class
    // letters stay in one column.
    if (xol_is_undefined_symclass(cls))
      std::fprintf(out, "%*s %c ", static_cast<int>(digits), "", cls);
    else
      std::fprintf(out, "%0*" PRIx64 " %c ", static_cast<int>(digits), row.find("value")->value,
                   cls);
    std::fprintf(out, "%s%s\n", row.find("name")->text.c_str(), row.find("version")->text.c_str());
  }
}

void symbols_text(const Json &j, FILE *out) {
  // The width is 8 or 16 digits and comes from relocs_json, which adds it for every object file.
  // It can be found whatever the order of the rows in the table, since all JSON is complete before
  // any text is printed.
  const Json *digits = j.find("address_digits");
  unsigned d = digits != nullptr ? static_cast<unsigned>(digits->value) : 16;
  if (const Json *list = j.find("symbols")) {
    std::fprintf(out, "\nSYMBOL TABLE:\n");
    for (const Json &row : list->items)
      std::fprintf(out, "%s\n", row.find("table_line")->text.c_str());
  }
  symbol_lines(j.find("symbols"), "Symbols", d, out);
  symbol_lines(j.find("dynamic_symbols"), "Dynamic symbols", d, out);
}

bool want_synthetic = false;

void synthetic_json(xol *abfd, Json &out) {
  if (!want_synthetic || abfd->format != xol_format_object) return;
  std::vector<xol_symbol *> syms, dyn;
  xol_dump::read_symbols(abfd, false, &syms);
  xol_dump::read_symbols(abfd, true, &dyn);
  // Each table gets a null entry at its end, and the counts passed below are one less than the
  // vector's size so that this entry is not counted.
  syms.push_back(nullptr);
  dyn.push_back(nullptr);
  xol_symbol *made = nullptr;
  int64_t n = xol_get_synthetic_symtab(abfd, static_cast<int64_t>(syms.size() - 1), syms.data(),
                                       static_cast<int64_t>(dyn.size() - 1), dyn.data(), &made);
  Json list = Json::list();
  for (int64_t i = 0; i < n; i++) {
    Json row = Json::record();
    row.add("name", Json::of(made[i].name));
    // A symbol's value is relative to its section, so the section's address is added: value 0x10
    // in a section at 0x1020 gives 0x1030.
    row.add("address", Json::of(made[i].value + made[i].section->vma));
    row.add("section", Json::of(made[i].section->name));
    list.push(std::move(row));
  }
  // The symbols come as one block owned by the caller. It can be released here because the rows
  // hold copies of the names. When nothing was made, the pointer is still null and free does
  // nothing.
  std::free(made);
  // The key is added even when the list is empty, so a caller who asked for it always finds it for
  // an object file.
  out.add("synthetic_symbols", std::move(list));
}

void synthetic_text(const Json &j, FILE *out) {
  const Json *list = j.find("synthetic_symbols");
  if (list == nullptr) return;
  const Json *digits = j.find("address_digits");
  int d = digits != nullptr ? static_cast<int>(digits->value) : 16;
  std::fprintf(out, "\nSynthetic symbols:\n");
  for (const Json &row : list->items)
    std::fprintf(out, "%0*" PRIx64 " %s\n", d, row.find("address")->value,
                 row.find("name")->text.c_str());
}

Json reloc_list(const char *section, xol_reloc **rel, int64_t n) {
  Json list = Json::list();
  for (int64_t i = 0; i < n; i++) {
    Json row = Json::record();
    // Dynamic relocations belong to no single section, so SECTION is null for them and the key is
    // left out.
    if (section != nullptr) row.add("section", Json::of(section));
    row.add("offset", Json::of(rel[i]->offset));
    row.add("type", Json::of(rel[i]->howto != nullptr && rel[i]->howto->name != nullptr
                                 ? rel[i]->howto->name
                                 : "*unknown*"));
    row.add("symbol", Json::of(xol_dump::reloc_symbol_name(rel[i])));
    // The addend is stored as its unsigned bit pattern, so -4 reads 18446744073709551612 in the
    // JSON. reloc_lines casts it back to a signed value for the text form.
    row.add("addend", Json::of(rel[i]->addend));
    list.push(std::move(row));
  }
  return list;
}

void relocs_json(xol *abfd, Json &out) {
  if (abfd->format != xol_format_object) return;
  // Added before anything is read, so it is there for objects without relocations too; the symbol
  // views take their column width from it.
  out.add("address_digits", Json::of(xol_dump::address_digits(abfd)));
  std::vector<xol_symbol *> syms, dynsyms;
  bool have = xol_dump::read_symbols(abfd, false, &syms);
  // The symbol array handed to the library has to end with a null entry. It is added once, before
  // the loop over the sections.
  syms.push_back(nullptr);
  Json all = Json::list();
  for (xol_section *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    int64_t bytes = xol_get_reloc_upper_bound(abfd, sec);
    // The bound is in bytes and includes the closing null pointer, so 8 means that pointer alone
    // and no relocations. A negative bound, which reports an error, is skipped by the same test.
    if (bytes <= 8) continue;
    std::vector<xol_reloc *> rel(static_cast<size_t>(bytes) / sizeof(xol_reloc *) + 1);
    int64_t n = xol_canonicalize_reloc(abfd, sec, rel.data(), have ? syms.data() : nullptr);
    // The temporary returned by reloc_list lives through the loop because the range binds to its
    // member. The rows can be moved out, as nothing else uses them. A negative count is turned
    // into 0 and adds no rows.
    for (Json &row : reloc_list(sec->name, rel.data(), n < 0 ? 0 : n).items)
      all.push(std::move(row));
  }
  // Left out when empty, so reloc_lines gets a null pointer and prints no heading.
  if (!all.items.empty()) out.add("relocations", std::move(all));
  if (xol_dump::read_symbols(abfd, true, &dynsyms)) {
    int64_t bytes = xol_get_dynamic_reloc_upper_bound(abfd);
    if (bytes > 8) {
      std::vector<xol_reloc *> rel(static_cast<size_t>(bytes) / sizeof(xol_reloc *) + 1);
      dynsyms.push_back(nullptr);
      int64_t n = xol_canonicalize_dynamic_reloc(abfd, rel.data(), dynsyms.data());
      if (n > 0) out.add("dynamic_relocations", reloc_list(nullptr, rel.data(), n));
    }
  }
}

void reloc_lines(const Json *list, unsigned digits, bool dynamic, FILE *out) {
  if (list == nullptr) return;
  std::string current;
  for (const Json &row : list->items) {
    const Json *section = row.find("section");
    std::string name = section != nullptr ? section->text : "";
    // The rows of all sections are in one list, grouped by section, so a change of name starts a
    // new heading. The dynamic list has no names: its heading is printed while current is empty,
    // and the "-" set afterwards keeps it from being repeated.
    if (dynamic ? current.empty() : name != current) {
      if (dynamic)
        std::fprintf(out, "\nDYNAMIC RELOCATION RECORDS\n");
      else
        std::fprintf(out, "\nRELOCATION RECORDS FOR [%s]:\n", name.c_str());
      std::fprintf(out, "%-*s %-24s VALUE\n", static_cast<int>(digits), "OFFSET", "TYPE");
      current = dynamic ? "-" : name;
    }
    std::string value = row.find("symbol")->text;
    int64_t addend = static_cast<int64_t>(row.find("addend")->value);
    char buf[32];
    if (addend != 0) {
      std::snprintf(buf, sizeof buf, "%c0x%" PRIx64, addend < 0 ? '-' : '+',
                    addend < 0 ? -static_cast<uint64_t>(addend) : static_cast<uint64_t>(addend));
      value += buf;
    }
    std::fprintf(out, "%0*" PRIx64 " %-24s %s\n", static_cast<int>(digits),
                 row.find("offset")->value, row.find("type")->text.c_str(), value.c_str());
  }
}

void relocs_text(const Json &j, FILE *out) {
  const Json *digits = j.find("address_digits");
  unsigned d = digits != nullptr ? static_cast<unsigned>(digits->value) : 16;
  reloc_lines(j.find("relocations"), d, false, out);
  reloc_lines(j.find("dynamic_relocations"), d, true, out);
}

// The format's own view of the file (as llvm-objdump -p shows it) and
// the format's full line for each symbol (as llvm-objdump -t), when asked
// for with --private and --symbol-lines.
bool want_private = false, want_symbol_lines = false;

// Collects what PRINT writes to a stream, because the library's printing functions take a FILE
// while the report needs a string. ARG is handed through untouched. OK is set only when the stream
// cannot be opened; success leaves it as the caller set it.
std::string captured(void (*print)(xol *, FILE *, void *), xol *abfd, void *arg, bool *ok) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  std::string text;
  if (f == nullptr) {
    *ok = false;
    return text;
  }
  print(abfd, f, arg);
  // The buffer and its length are only settled once the stream is flushed or closed, so closing
  // has to come before they are read. The buffer is malloc's and is released after the copy.
  std::fclose(f);
  text.assign(buf, len);
  std::free(buf);
  return text;
}

void private_json(xol *abfd, Json &out) {
  if (!want_private || abfd->format != xol_format_object) return;
  bool ok = true;
  // A lambda without captures converts to the plain function pointer that captured takes, so the
  // result has to travel through ARG. The same flag is passed twice: once for the printer's
  // result, once for a stream that could not be opened.
  std::string text = captured(
      [](xol *f, FILE *s, void *r) { *static_cast<bool *>(r) = xol_print_private_xol_data(f, s); },
      abfd, &ok, &ok);
  out.add("private", Json::of(text.c_str()));
  // Whatever was printed before the failure is kept under "private", with the reason beside it.
  // This key is not "error", so the file still counts as read and the exit status is unaffected.
  if (!ok) out.add("private_error", Json::of(xol_errmsg(xol_get_error())));
}

void private_text(const Json &file, FILE *out) {
  if (const Json *p = file.find("private")) std::fprintf(out, "%s", p->text.c_str());
}

void symbol_lines_json(xol *abfd, Json &out) {
  if (!want_symbol_lines || abfd->format != xol_format_object) return;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound <= 0) return;
  // One element more than the bound asks for, so data() points at real storage.
  std::vector<xol_symbol *> syms(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  int64_t n = xol_canonicalize_symtab(abfd, syms.data());
  Json &list = out.add("symbol_lines", Json::list());
  for (int64_t i = 0; i < n; i++) {
    bool ok = true;
    // Here ARG carries the symbol, so each call prints exactly one. The flag is not looked at: if
    // the stream cannot be opened, the line is empty but keeps its place in the list.
    std::string line = captured(
        [](xol *f, FILE *s, void *sym) {
          xol_print_symbol(f, s, static_cast<xol_symbol *>(sym), xol_print_symbol_all);
        },
        abfd, syms[static_cast<size_t>(i)], &ok);
    list.push(Json::of(line.c_str()));
  }
}

void symbol_lines_text(const Json &file, FILE *out) {
  const Json *l = file.find("symbol_lines");
  if (l == nullptr) return;
  std::fprintf(out, "\nSYMBOL TABLE:\n");
  for (const Json &line : l->items) std::fprintf(out, "%s\n", line.text.c_str());
}

// The a.out view: the exec header as the file holds it.
void aout_json(xol *abfd, Json &out) {
  if (abfd->format != xol_format_object || abfd->target->flavour != xol_flavour_aout ||
      abfd->format_data == nullptr)
    return;
  const aout_file_data *ad = aout_data(abfd);
  const aout_exec_header *exec = ad->exec_header;
  Json &j = out.add("aout", Json::record());
  const char *magic = "unknown";
  // One 32-bit word packs three fields: the magic in the low 16 bits, the machine in the next 8
  // and the flags in the top 8. The value 0x0064010b splits into magic 0x010b, machine 100 and
  // flags 0.
  switch (exec->info & 0xffff) {
    case OMAGIC: magic = "OMAGIC"; break;
    case NMAGIC: magic = "NMAGIC"; break;
    case ZMAGIC: magic = "ZMAGIC"; break;
    case QMAGIC: magic = "QMAGIC"; break;
    default: break;
  }
  j.add("magic", Json::of(magic));
  j.add("subformat", Json::of(ad->subformat == aout_subformat_qmagic ? "qmagic" : "default"));
  j.add("machine", Json::of((exec->info >> 16) & 0xff));
  j.add("flags", Json::of((exec->info >> 24) & 0xff));
  const std::pair<const char *, uint64_t> fields[] = {
      {"info", exec->info},     {"text", exec->text},    {"data", exec->data},
      {"bss", exec->bss},       {"syms", exec->syms},    {"entry", exec->entry},
      {"trsize", exec->trsize}, {"drsize", exec->drsize}};
  for (const auto &[name, value] : fields) j.add(name, Json::of(value));
  // Gives the file position of a section's contents or of its relocations. A missing section
  // yields null, not 0, so that it cannot be mistaken for a position; aout_text skips values that
  // are not numbers.
  auto pos = [](const xol_section *s, bool relocs) {
    return s == nullptr
               ? Json()
               : Json::of(static_cast<uint64_t>(relocs ? s->reloc_file_offset : s->file_offset));
  };
  j.add("text_offset", pos(ad->text_section, false));
  j.add("data_offset", pos(ad->data_section, false));
  j.add("text_relocs_offset", pos(ad->text_section, true));
  j.add("data_relocs_offset", pos(ad->data_section, true));
  j.add("symbols_offset", Json::of(static_cast<uint64_t>(ad->symbol_file_offset)));
  j.add("strings_offset", Json::of(static_cast<uint64_t>(ad->string_file_offset)));
}

void aout_text(const Json &file, FILE *out) {
  const Json *j = file.find("aout");
  if (j == nullptr) return;
  std::fprintf(out,
               "\na.out header: %s (subformat %s), machine %" PRIu64 ", flags 0x%02" PRIx64 "\n",
               j->find("magic")->text.c_str(), j->find("subformat")->text.c_str(),
               j->find("machine")->value, j->find("flags")->value);
  // The names must match the keys added in aout_json, as the results of find are used without a
  // test.
  for (const char *name : {"info", "text", "data", "bss", "syms", "entry", "trsize", "drsize"})
    std::fprintf(out, "  %-8s 0x%08" PRIx64 "\n", name, j->find(name)->value);
  for (const char *name : {"text_offset", "data_offset", "text_relocs_offset", "data_relocs_offset",
                           "symbols_offset", "strings_offset"})
    if (const Json *v = j->find(name); v != nullptr && v->kind == Json::number)
      std::fprintf(out, "  %-18s %" PRIu64 "\n", name, v->value);
}

// The json function works on the open descriptor and adds keys only when its view applies. The
// text function sees nothing but the finished JSON, so each fact it prints must have been stored
// there first.
struct View {
  void (*json)(xol *abfd, Json &out);
  void (*text)(const Json &file, FILE *out);
};

// The order here is the order of the keys in the JSON and of the parts in the text. file_json
// comes first because its text completes the line with the file name.
constexpr View views[] = {
    {file_json, file_text},           {sections_json, sections_text},
    {archive_json, archive_text},     {elf_json, elf_text},
    {coff_json, coff_text},           {aout_json, aout_text},
    {relocs_json, relocs_text},       {symbols_json, symbols_text},
    {private_json, private_text},     {symbol_lines_json, symbol_lines_text},
    {synthetic_json, synthetic_text},
};

// Opens and recognises one file; the JSON value of the file.
Json dump_file(const char *name, const char *target) {
  Json file = Json::record();
  file.add("file", Json::of(name));
  // A variant outside the search list is opened through the default
  // target and then given its own vector, which alone is then tried.
  const xol_target *unlisted = target != nullptr ? xol_tools::unlisted_target(target) : nullptr;
  xol *abfd = xol_openr(name, unlisted != nullptr ? "default" : target);
  if (abfd == nullptr) {
    // The error is read straight after the failed call, before another library call can replace
    // it. A result with "error" has none of the views' keys.
    file.add("error", Json::of(xol_errmsg(xol_get_error())));
    return file;
  }
  if (unlisted != nullptr) {
    abfd->target = unlisted;
    abfd->target_defaulted = 0;
  }
  char **matching = nullptr;
  bool recognised = false;
  xol_error error = xol_error_no_error;
  for (xol_format format : {xol_format_object, xol_format_archive, xol_format_core}) {
    // Each check may hand back a new list of names, so the one from the previous format is
    // released first; the list from the last attempt survives the loop.
    std::free(matching);
    matching = nullptr;
    if (xol_check_format_matches(abfd, format, &matching)) {
      recognised = true;
      break;
    }
    // An ambiguity or a read error is the answer; "not recognised" lets
    // the next format be tried.
    error = xol_get_error();
    if (error != xol_error_format_not_recognized && error != xol_error_wrong_format) break;
  }
  if (recognised) {
    // Each view runs on every recognised file and decides for itself whether it applies, so the
    // views need no dispatch by format here.
    for (const View &view : views) view.json(abfd, file);
  } else {
    const char *message = xol_errmsg(error);
    file.add("error", Json::of(message));
    // For this one error the message is allocated and belongs to the caller; other messages must
    // not be freed. The JSON value made its own copy, so freeing it here does no harm.
    if (error == xol_error_on_input) std::free(const_cast<char *>(message));
    if (matching != nullptr) {
      Json &list = file.add("matching", Json::list());
      // The array ends with a null pointer and is released as one block below, after the names
      // have been copied.
      for (char **p = matching; *p != nullptr; p++) list.push(Json::of(*p));
    }
  }
  std::free(matching);
  // Closing ends the life of every symbol and section, which is possible only because the views
  // store copies and keep no pointers into the descriptor.
  xol_close(abfd);
  return file;
}

void print_text(const Json &file, FILE *out) {
  std::fprintf(out, "%s:", file.find("file")->text.c_str());
  // A failed file has only its name, the error and perhaps the matching formats. The return
  // matters: file_text would follow null pointers for the keys that are missing.
  if (const Json *error = file.find("error")) {
    std::fprintf(out, " %s", error->text.c_str());
    if (const Json *matching = file.find("matching"))
      std::fprintf(out, "; matching formats: %s", joined(*matching, " ").c_str());
    std::fputc('\n', out);
    return;
  }
  std::fputc(' ', out);
  for (const View &view : views) view.text(file, out);
}

// Returns the exit status for wrong usage so that main can return the call directly. help prints
// the same text to standard output and ignores the value, as asking for help is no mistake.
int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: xol-dump [--target NAME] [--plugin PATH] [--json] [--demangle] [--private]"
               " [--symbol-lines] [--synthetic] FILE...\n");
  return 2;
}

// --help: the usage and every target --target accepts, the search list's
// and the unlisted variants'.
int help() {
  usage(stdout);
  std::fputs("supported targets:", stdout);
  if (const char **names = xol_target_list()) {
    for (const char **n = names; *n != nullptr; n++) std::printf(" %s", *n);
    // Only the array is released; the names in it are not the caller's.
    std::free(names);
  }
  for (const xol_target *t : xol_tools::kUnlistedTargets) std::printf(" %s", t->name);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *target = nullptr;
  bool json = false;
  std::vector<const char *> files;
  // All arguments are read before a file is opened, so an option applies to every file wherever it
  // stands, and a second --target replaces the first. An option that lacks its value falls through
  // to the test for a leading dash and prints the usage. A single "-" counts as a file name.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0)
      return help();
    else if (std::strcmp(argv[i], "--json") == 0)
      json = true;
    else if (std::strcmp(argv[i], "--demangle") == 0)
      xol_dump::demangle_names = true;
    else if (std::strcmp(argv[i], "--private") == 0)
      want_private = true;
    else if (std::strcmp(argv[i], "--symbol-lines") == 0)
      want_symbol_lines = true;
    else if (std::strcmp(argv[i], "--synthetic") == 0)
      want_synthetic = true;
    else if (std::strcmp(argv[i], "--target") == 0 && i + 1 < argc)
      target = argv[++i];
    else if (std::strncmp(argv[i], "--target=", 9) == 0)
      target = argv[i] + 9;
    else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
      xol_plugin_set_plugin(argv[++i]);
    else if (argv[i][0] == '-' && argv[i][1] != '\0')
      return usage();
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) return usage();
  xol_init();
  xol_set_error_program_name("xol-dump");
  xol_plugin_set_program_name(argv[0]);

  Json all = Json::record();
  // The reference stays valid through the loop because nothing else is added to all.
  Json &list = all.add("files", Json::list());
  bool failed = false;
  for (const char *name : files) {
    Json file = dump_file(name, target);
    // One bad file does not stop the run; the rest are still reported and the exit status becomes
    // 1.
    if (file.find("error") != nullptr) failed = true;
    // Text is printed file by file, before the value is moved into the list. JSON has to wait for
    // the last file, since the output is a single document.
    if (!json) print_text(file, stdout);
    list.push(std::move(file));
  }
  if (json) {
    write_json(stdout, all, 0);
    std::fputc('\n', stdout);
  }
  return failed ? 1 : 0;
}
