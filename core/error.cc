// The process-wide error code, its messages, the error and assert handlers,
// assertions and the internal-error exit.
//
// The default error handler understands %A (a section) and %B (a
// descriptor) besides printf's own directives.  The arguments of %A and %B
// come first in the argument list, in the order of their directives (see
// xol/error.h); the handler takes them off the list while it builds an
// expanded format in a 1000-byte buffer, with every '%' of an inserted
// name doubled so that printf prints it literally, and then hands the
// expanded format and the rest of the list to vfprintf.
#include <xol/descriptor.h>
#include <xol/coff.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/section.h>
#include <xol/sundry.h>
#include <xol/target.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/messages.h"
#include "support/alloc-seam.h"

#ifndef XOL_VERSION_TEXT
#define XOL_VERSION_TEXT "version unknown"
#endif

extern "C" {

const char *const xol_errmsgs[21] = {
    "No error",
    "System call error",
    "Invalid xol target",
    "File in wrong format",
    "Archive object file in wrong format",
    "Invalid operation",
    "Memory exhausted",
    "No symbols",
    "Archive has no index; run ranlib to add one",
    "No more archived files",
    "Malformed archive",
    "File format not recognized",
    "File format is ambiguous",
    "Section has no contents",
    "Nonrepresentable section on output",
    "Symbol needs debug section which does not exist",
    "Bad value",
    "File truncated",
    "File too big",
    "Error reading %s: %s",
    "#<Invalid error code>",
};

xol_error_handler_type _xol_error_handler = _xol_default_error_handler;
xol_assert_handler_type _xol_assert_handler = xol_default_assert_handler;

}  // extern "C"

namespace {

xol_error current_error = xol_error_no_error;
xol *input_xol = nullptr;
xol_error input_error = xol_error_no_error;
const char *program_name = nullptr;
uint64_t deprecation_mask = 0;

constexpr size_t format_buffer_size = 1000;

// The name of the group a section belongs to, printed after the section's
// name; null when there is none.  Only sections read from a file know
// theirs: a member of an ELF group (not the group section itself), or a
// COFF COMDAT section, named by its COMDAT symbol.
const char *group_name(const xol_section *section) {
  const xol *owner = section->owner;
  if (owner == nullptr || owner->target == nullptr) return nullptr;
  if (owner->target->flavour == xol_flavour_coff) {
    coff_comdat_info *info =
        xol_coff_get_comdat_section(const_cast<xol *>(owner), const_cast<xol_section *>(section));
    return info != nullptr ? info->name : nullptr;
  }
  if (owner->target->flavour != xol_flavour_elf) return nullptr;
  auto *data = static_cast<const elf_section_data *>(section->format_data);
  if (data != nullptr && data->next_in_group != nullptr && (section->flags & SECF_GROUP) == 0)
    return data->group.name;
  return nullptr;
}

const char *name_or_empty(const char *name) { return name != nullptr ? name : ""; }

// The text one %A or %B directive stands for, truncated to BUDGET
// characters.  Returns its length.
size_t directive_text(char kind, va_list &ap, char *out, size_t budget) {
  char text[format_buffer_size];
  if (kind == 'B') {
    xol *abfd = va_arg(ap, xol *);
    if (abfd == nullptr) _xol_abort("error.cc", __LINE__, "_xol_default_error_handler");
    if (abfd->archive != nullptr)
      snprintf(text, sizeof text, "%s(%s)", name_or_empty(abfd->archive->filename),
               name_or_empty(abfd->filename));
    else
      snprintf(text, sizeof text, "%s", name_or_empty(abfd->filename));
  } else {
    xol_section *section = va_arg(ap, xol_section *);
    if (section == nullptr) _xol_abort("error.cc", __LINE__, "_xol_default_error_handler");
    const char *name = name_or_empty(section->name);
    const char *group = group_name(section);
    if (group != nullptr)
      snprintf(text, sizeof text, "%s[%s]", name, group);
    else
      snprintf(text, sizeof text, "%s", name);
  }
  size_t length = strnlen(text, budget);
  memcpy(out, text, length);
  return length;
}

// Builds the expanded format in BUFFER.  Returns false when the format has
// no %A or %B (the format is then used as it is).
bool expand_format(const char *format, size_t format_length, va_list &ap, char *buffer) {
  size_t budget = format_buffer_size - 1 - format_length;
  char *out = buffer;
  const char *copied = format;
  bool expanded = false;
  const char *p = format;
  while ((p = strchr(p, '%')) != nullptr) {
    char kind = p[1];
    if (kind == '\0') break;
    if (kind != 'A' && kind != 'B') {
      p += 2;
      continue;
    }
    memcpy(out, copied, p - copied);
    out += p - copied;
    expanded = true;
    if (budget == 0) {
      if (kind == 'B')
        (void)va_arg(ap, xol *);
      else
        (void)va_arg(ap, xol_section *);
      *out++ = '*';
      *out++ = '*';
    } else {
      char text[format_buffer_size];
      size_t length = directive_text(kind, ap, text, budget);
      // The directive's two characters are freed, the text takes its
      // length; each '%' in the text needs one more for doubling.
      size_t left = budget + 2 - length;
      size_t percents = 0;
      for (size_t i = 0; i < length; i++) percents += text[i] == '%';
      if (left < percents) {
        length -= percents - left;
        budget = 0;
      } else
        budget = left - percents;
      for (size_t i = 0; i < length; i++) {
        if (text[i] == '%') *out++ = '%';
        *out++ = text[i];
      }
    }
    p += 2;
    copied = p;
  }
  if (!expanded) return false;
  size_t rest = strlen(copied) + 1;
  memcpy(out, copied, rest);
  return true;
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
void default_error_handler(const char *format, va_list ap) {
  fflush(stdout);
  if (program_name != nullptr)
    fprintf(stderr, "%s: ", program_name);
  else
    fprintf(stderr, "XOL: ");
  size_t length = strlen(format);
  if (length >= format_buffer_size) {
    fflush(stderr);
    _exit(1);
  }
  char buffer[format_buffer_size];
  va_list rest;
  va_copy(rest, ap);
  const char *used = expand_format(format, length, rest, buffer) ? buffer : format;
  vfprintf(stderr, used, rest);
  va_end(rest);
  putc('\n', stderr);
  fflush(stderr);
}
#pragma clang diagnostic pop

}  // namespace

extern "C" {

xol_error xol_get_error(void) { return current_error; }

// The enumeration is passed as an int; va_start only needs the position of
// the last named parameter.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
void xol_set_error(xol_error code, ...) {
  current_error = code;
  if (code == xol_error_on_input) {
    va_list ap;
    va_start(ap, code);
    xol *input = va_arg(ap, xol *);
    unsigned int own = static_cast<unsigned int>(va_arg(ap, int));
    va_end(ap);
    if (own >= xol_error_on_input) _xol_abort("error.cc", __LINE__, "xol_set_error");
    input_xol = input;
    input_error = static_cast<xol_error>(own);
  }
}
#pragma clang diagnostic pop

static_assert(sizeof(xol_error) == sizeof(int), "error codes are ints");

const char *xol_errmsg(xol_error code_value) {
  // A C caller may pass any int: look at it as one, not as the enumeration.
  int code;
  memcpy(&code, &code_value, sizeof code);
  if (code == xol_error_on_input) {
    const char *own = xol_errmsg(input_error);
    const char *name = input_xol != nullptr ? name_or_empty(input_xol->filename) : "";
    const char *format = xol_core::translate(xol_errmsgs[xol_error_on_input]);
    int length = snprintf(nullptr, 0, format, name, own);
    char *text =
        length < 0 ? nullptr : static_cast<char *>(xol_support::sys_malloc(size_t(length) + 1));
    if (text == nullptr)
      // The caller frees what it gets in every case.
      return xstrdup(own);
    snprintf(text, size_t(length) + 1, format, name, own);
    return text;
  }
  if (code == xol_error_system_call) return xstrerror(errno);
  unsigned int row = static_cast<unsigned int>(code);
  if (row > xol_error_invalid_code) row = xol_error_invalid_code;
  return xol_core::translate(xol_errmsgs[row]);
}

void xol_perror(const char *message) {
  fflush(stdout);
  xol_error code = xol_get_error();
  const char *text = xol_errmsg(code);
  if (message != nullptr && *message != '\0')
    fprintf(stderr, "%s: %s\n", message, text);
  else
    fprintf(stderr, "%s\n", text);
  if (code == xol_error_on_input) free(const_cast<char *>(text));
  fflush(stderr);
}

void _xol_default_error_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  default_error_handler(format, ap);
  va_end(ap);
}

xol_error_handler_type xol_set_error_handler(xol_error_handler_type handler) {
  xol_error_handler_type previous = _xol_error_handler;
  _xol_error_handler = handler;
  return previous;
}

xol_error_handler_type xol_get_error_handler(void) { return _xol_error_handler; }

void xol_set_error_program_name(const char *name) { program_name = name; }

xol_assert_handler_type xol_set_assert_handler(xol_assert_handler_type handler) {
  xol_assert_handler_type previous = _xol_assert_handler;
  _xol_assert_handler = handler;
  return previous;
}

xol_assert_handler_type xol_get_assert_handler(void) { return _xol_assert_handler; }

void xol_default_assert_handler(const char *format, const char *version, const char *file,
                                int line) {
  (*_xol_error_handler)(format, version, file, line);
}

void xol_assert(const char *file, int line) {
  (*_xol_assert_handler)(xol_core::translate("XOL %s assertion fail %s:%d"), XOL_VERSION_TEXT, file,
                         line);
}

void _xol_abort(const char *file, int line, const char *function) {
  if (function != nullptr)
    xol_core::report("XOL %s internal error, aborting at %s line %d in %s\n", XOL_VERSION_TEXT,
                     file, line, function);
  else
    xol_core::report("XOL %s internal error, aborting at %s line %d\n", XOL_VERSION_TEXT, file,
                     line);
  xol_core::report("Please report this bug.\n");
  fflush(stderr);
  _exit(1);
}

void warn_deprecated(const char *what, const char *file, int line, const char *function) {
  uint64_t identity = reinterpret_cast<uintptr_t>(function);
  if ((identity | deprecation_mask) == ~uint64_t{0}) return;
  fflush(stdout);
  if (function != nullptr)
    fprintf(stderr, xol_core::translate("Deprecated %s called at %s line %d in %s\n"), what, file,
            line, function);
  else
    fprintf(stderr, xol_core::translate("Deprecated %s called\n"), what);
  fflush(stderr);
  deprecation_mask |= ~identity;
}

bool _xol_generic_verify_endian_match(xol *input, xol *output) {
  xol_endian in = input->target != nullptr ? input->target->byte_order : xol_endian_unknown;
  xol_endian out = output->target != nullptr ? output->target->byte_order : xol_endian_unknown;
  if (in == out || in == xol_endian_unknown || out == xol_endian_unknown) return true;
  if (in == xol_endian_big)
    xol_core::report("%B: compiled for a big endian system and target is little endian", input);
  else
    xol_core::report("%B: compiled for a little endian system and target is big endian", input);
  xol_set_error(xol_error_wrong_format);
  return false;
}

}  // extern "C"
