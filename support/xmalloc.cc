// Allocation wrappers that never return null, the exit hook and error texts.
//
// Every allocation of the support code that must not fail goes through
// these wrappers: on failure they report the size asked for and how far the
// data segment has grown since the program name was set, then end the
// process through xexit, which runs the client's cleanup hook first.

#include <xol/sundry.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "support/alloc-seam.h"

extern "C" char **environ;

extern "C" {
void (*_xexit_cleanup)(void) = nullptr;
}

namespace {
const char *program_name = "";
char *first_break = nullptr;
}  // namespace

extern "C" void xmalloc_set_program_name(const char *name) {
  program_name = name;
  if (first_break == nullptr) first_break = static_cast<char *>(sbrk(0));
}

extern "C" void xmalloc_failed(size_t size) {
  // Addresses as integers: the break and environ are unrelated objects.
  const auto now = reinterpret_cast<uintptr_t>(sbrk(0));
  const auto base = first_break != nullptr ? reinterpret_cast<uintptr_t>(first_break)
                                           : reinterpret_cast<uintptr_t>(&environ);
  const auto allocated = static_cast<unsigned long>(now - base);
  fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
          program_name, *program_name ? ": " : "", static_cast<unsigned long>(size), allocated);
  xexit(1);
}

extern "C" void *xmalloc(size_t size) {
  if (size == 0) size = 1;
  void *p = xol_support::sys_malloc(size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

extern "C" void *xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *p = xol_support::sys_calloc(count, size);
  if (p == nullptr) xmalloc_failed(count * size);
  return p;
}

extern "C" void *xrealloc(void *pointer, size_t size) {
  if (size == 0) size = 1;
  void *p =
      pointer != nullptr ? xol_support::sys_realloc(pointer, size) : xol_support::sys_malloc(size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

extern "C" char *xstrdup(const char *string) {
  size_t len = strlen(string) + 1;
  return static_cast<char *>(memcpy(xmalloc(len), string, len));
}

extern "C" void xexit(int status) {
  if (_xexit_cleanup != nullptr) _xexit_cleanup();
  exit(status);
}

extern "C" const char *xstrerror(int error_number) {
  static char buffer[43];
  const char *text = strerror(error_number);
  if (text == nullptr) {
    snprintf(buffer, sizeof buffer, "undocumented error #%d", error_number);
    return buffer;
  }
  return text;
}
