// Raw binary: the "binary" target.
//
// A file read as binary is one ".data" section at address 0 holding the
// whole file, with three symbols that a linker can use to find an embedded
// file: _binary_<name>_start and _binary_<name>_end at the section's start
// and end, and _binary_<name>_size, an absolute symbol holding its size,
// where <name> is the file name with every character that is not a letter
// or digit turned into '_'.  Since every file would match, the target is
// tried only when the caller names it.
//
// Writing lays the loaded sections out by load address relative to the
// lowest one and writes each section's contents at that file offset as it
// is set; there are no headers.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "core/link/generic-slots.h"
#include "core/messages.h"
#include "simple/hex-internal.h"

namespace {

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "_binary_<mangled file name>_<suffix>" in the descriptor's memory; the
// empty name when it cannot be allocated.
const char *symbol_name(xol *abfd, const char *suffix) {
  const char *file = abfd->filename != nullptr ? abfd->filename : "";
  size_t size = std::strlen(file) + std::strlen(suffix) + 10;
  auto *buffer = static_cast<char *>(xol_alloc(abfd, size));
  if (buffer == nullptr) return "";
  std::snprintf(buffer, size, "_binary_%s_%s", file, suffix);
  for (char *p = buffer + 8; *p != '\0'; p++)
    if (!is_alnum(static_cast<unsigned char>(*p))) *p = '_';
  return buffer;
}

// The sections whose load addresses place the contents.
bool placed(const xol_section *s) {
  return (s->flags & (SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_BIT9)) ==
             (SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS) &&
         s->size != 0;
}

}  // namespace

extern "C" {

bool binary_mkobject(xol *) { return true; }

const xol_target *binary_object_p(xol *abfd) {
  if (abfd->target_defaulted) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  abfd->symbol_count = 3;
  struct stat sb;
  if (xol_stat(abfd, &sb) != 0) {
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  xol_section *section = xol_make_section_with_flags(
      abfd, ".data", SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS);
  if (section == nullptr) return nullptr;
  section->vma = section->lma = 0;
  section->size = sb.st_size > 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  section->file_offset = 0;
  abfd->format_data = section;
  return abfd->target;
}

bool binary_get_section_contents(xol *abfd, xol_section *, void *buffer, int64_t offset,
                                 uint64_t count) {
  if (xol_seek(abfd, offset, SEEK_SET) != 0) return false;
  return xol_bread(buffer, count, abfd) == static_cast<int64_t>(count);
}

int64_t binary_get_symtab_upper_bound(xol *) { return 4 * sizeof(xol_symbol *); }

int64_t binary_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  auto *section = static_cast<xol_section *>(abfd->format_data);
  if (section == nullptr) {
    xol_set_error(xol_error_invalid_operation);
    return -1;
  }
  auto *array = static_cast<xol_symbol *>(xol_zalloc2(abfd, 3, sizeof(xol_symbol)));
  if (array == nullptr) return -1;
  static const char *const suffixes[3] = {"start", "end", "size"};
  for (int i = 0; i < 3; i++) {
    array[i].owner = abfd;
    array[i].name = symbol_name(abfd, suffixes[i]);
    array[i].flags = SYMF_GLOBAL;
    array[i].section = i == 2 ? xol_abs_section_ptr : section;
    array[i].value = i == 0 ? 0 : section->size;
    symbols[i] = &array[i];
  }
  symbols[3] = nullptr;
  return 3;
}

void binary_get_symbol_info(xol *, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
}

bool binary_set_section_contents(xol *abfd, xol_section *section, const void *data, int64_t offset,
                                 uint64_t count) {
  if (count == 0) return true;
  if (!abfd->output_started) {
    bool found = false;
    xol_vma low = 0;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
      if (placed(s) && (!found || s->lma < low)) {
        low = s->lma;
        found = true;
      }
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
      s->file_offset = static_cast<int64_t>(s->lma - low);
      if ((s->flags & (SECF_ALLOC | SECF_HAS_CONTENTS | SECF_BIT9)) ==
              (SECF_ALLOC | SECF_HAS_CONTENTS) &&
          s->size != 0 && s->file_offset < 0) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%" PRIx64, static_cast<uint64_t>(s->file_offset));
        xol_core::report(
            "Warning: Writing section `%s' to huge (ie "
            "negative) file offset 0x%s.",
            s->name, digits);
      }
    }
    abfd->output_started = 1;
  }
  if ((section->flags & (SECF_ALLOC | SECF_LOAD)) == 0 || (section->flags & SECF_BIT9) != 0)
    return true;
  int64_t position;
  if (offset < 0 || section->file_offset < 0 ||
      __builtin_add_overflow(section->file_offset, offset, &position)) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  return _xol_generic_set_section_contents(abfd, section, data, offset, count);
}

int binary_sizeof_headers(xol *, xol_link_info *) { return 0; }

}  // extern "C"

namespace {

constexpr xol_target make_binary() {
  xol_target t = xol_hex::hex_target("binary", xol_flavour_unknown);
  t.object_flags = FILEF_EXECUTABLE;
  t.section_flags = 0x17b;
  t.match_priority = 255;
  t.check_format[xol_format_object] = binary_object_p;
  t.set_format[xol_format_object] = binary_mkobject;
  t.write_contents[xol_format_object] = xol_true;
  // No archives.
  t.set_format[xol_format_archive] = xol_false;
  t.write_contents[xol_format_archive] = xol_false;
  t.get_section_contents = binary_get_section_contents;
  t.get_symtab_upper_bound = binary_get_symtab_upper_bound;
  t.canonicalize_symtab = binary_canonicalize_symtab;
  t.print_symbol = xol_hex::succeed_stub<decltype(t.print_symbol)>();
  t.get_symbol_info = binary_get_symbol_info;
  t.set_arch_mach = xol_default_set_arch_mach;
  t.set_section_contents = binary_set_section_contents;
  t.sizeof_headers = binary_sizeof_headers;
  xol_core::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target binary_vec = make_binary();

}  // extern "C"
