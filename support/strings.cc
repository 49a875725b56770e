// String lists, file-name comparison and hashing, and base names.
//
// The concat family takes NUL-terminated strings as variable arguments,
// ended by a null pointer.  File names on this host compare byte for byte;
// their hash folds case and treats '\\' as '/', so that names that compare
// equal always hash equally (the converse need not hold).

#include <xol/sundry.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/safe-ctype.h"

extern "C" {
char *sundry_concat_ptr = nullptr;
}

namespace {

size_t vlength(const char *first, va_list args) {
  size_t n = 0;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) n += strlen(s);
  return n;
}

char *vcopy(char *dst, const char *first, va_list args) {
  char *end = dst;
  for (const char *s = first; s != nullptr; s = va_arg(args, const char *)) {
    const size_t n = strlen(s);
    memcpy(end, s, n);
    end += n;
  }
  *end = '\0';
  return dst;
}

// A new string from xmalloc holding every string of the list.
char *vconcat(const char *first, va_list args) {
  va_list again;
  va_copy(again, args);
  const size_t n = vlength(first, args);
  char *r = static_cast<char *>(xmalloc(n + 1));
  vcopy(r, first, again);
  va_end(again);
  return r;
}

}  // namespace

extern "C" {

size_t concat_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  const size_t n = vlength(first, args);
  va_end(args);
  return n;
}

char *concat_copy(char *destination, const char *first, ...) {
  va_list args;
  va_start(args, first);
  vcopy(destination, first, args);
  va_end(args);
  return destination;
}

char *concat_copy2(const char *first, ...) {
  va_list args;
  va_start(args, first);
  vcopy(sundry_concat_ptr, first, args);
  va_end(args);
  return sundry_concat_ptr;
}

char *concat(const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *r = vconcat(first, args);
  va_end(args);
  return r;
}

char *reconcat(char *old, const char *first, ...) {
  // Built before OLD is freed: OLD may be one of the strings.
  va_list args;
  va_start(args, first);
  char *r = vconcat(first, args);
  va_end(args);
  free(old);
  return r;
}

int filename_cmp(const char *a, const char *b) { return strcmp(a, b); }

int filename_ncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }

int filename_eq(const void *a, const void *b) {
  return filename_cmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

uint32_t filename_hash(const void *name) {
  uint32_t r = 0;
  for (const auto *s = static_cast<const unsigned char *>(name); *s != 0; s++) {
    const int c = *s == '\\' ? '/' : *s;
    r = r * 67 + static_cast<uint32_t>(xol_support::to_lower(c)) - 113;
  }
  return r;
}

const char *unix_lbasename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; p++)
    if (*p == '/') base = p + 1;
  return base;
}

const char *lbasename(const char *path) { return unix_lbasename(path); }

const char *dos_lbasename(const char *path) {
  if (xol_support::is_alpha(path[0]) && path[1] == ':') path += 2;
  const char *base = path;
  for (const char *p = path; *p != '\0'; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // extern "C"
