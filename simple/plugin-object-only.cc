// The object-only merge of add_symbols.
//
// An object built for link-time optimisation may carry, beside what the
// plug-in reads, a complete ordinary object in its ".gnu_object_only"
// section: code that is linked as it stands.  Its global, weak, undefined
// and common symbols follow the plug-in's: common ones in the nameless
// common section, undefined ones in the undefined section, the other
// global ones in the plug-in's ".text"; local ones are dropped.
//
// A claimed descriptor of its own file has no sections, so the file is
// opened a second time (from the claim's host file descriptor, so that it
// is the same file whatever its name now names) and recognised by the
// other targets; this target declines while a claim runs.  A file that no
// other target recognises (every whole bitcode file) carries no
// object-only section, and that is no failure.  An archive member or a
// descriptor with sections is examined as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xol/debug.h>
#include <xol/sundry.h>

#include "core/messages.h"
#include "simple/plugin-internal.h"

namespace {

// The text of the current error code.
std::string error_text() {
  xol_error code = xol_get_error();
  const char *text = xol_errmsg(code);
  std::string copy = text != nullptr ? text : "";
  if (code == xol_error_on_input) std::free(const_cast<char *>(text));
  return copy;
}

bool not_recognised() {
  xol_error code = xol_get_error();
  return code == xol_error_wrong_format || code == xol_error_format_not_recognized;
}

// The checked object that may carry the object-only section: ABFD itself
// or a second opening of its file.  Null after reporting a failure (or
// silently when the file is no object of another target).
xol *checked_object(xol *abfd, int fd) {
  if (abfd->sections != nullptr || abfd->archive != nullptr) {
    if (xol_check_format(abfd, xol_format_object)) return abfd;
    xol_core::report("%B: invalid file to extract object only section: %s", abfd,
                     error_text().c_str());
    return nullptr;
  }
  int copy = fd >= 0 ? dup(fd) : -1;
  xol *object = nullptr;
  if (copy >= 0)
    object = xol_fdopenr(abfd->filename, nullptr, copy);
  else if (fd < 0)
    object = xol_openr(abfd->filename, nullptr);
  else
    xol_set_error(xol_error_system_call);
  if (object != nullptr && xol_check_format(object, xol_format_object)) return object;
  if (object == nullptr || !not_recognised())
    xol_core::report("%s: failed to open to extract object only section: %s", abfd->filename,
                     error_text().c_str());
  if (object != nullptr) xol_close(object);
  return nullptr;
}

// The section an object-only symbol keeps in the claimed file, or null
// when it is dropped.
xol_section *kept_section(const xol_symbol *symbol) {
  if (symbol->section == nullptr) return nullptr;
  if ((symbol->section->flags & SECF_IS_COMMON) != 0) return &xol_plugin::plugin_common_section;
  if (xol_is_und_section(symbol->section)) return xol_und_section_ptr;
  if ((symbol->flags & (SYMF_GLOBAL | SYMF_WEAK | SYMF_UNIQUE)) != 0)
    return &xol_plugin::plugin_text_section;
  return nullptr;
}

// The extracted object at PATH, opened for reading.  The file was made
// by mkstemps in a shared temporary directory, so it is opened without
// following a link and kept only when it is still a regular file of this
// user's, as it was made.
xol *open_extracted(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    if (fd >= 0) close(fd);
    xol_set_error(xol_error_system_call);
    return nullptr;
  }
  return xol_fdopenr(path, nullptr, fd);
}

// Copies the kept symbols of the extracted object at PATH into ABFD.
void take_symbols(xol *abfd, plugin_file_data *data, const char *path) {
  xol *object = open_extracted(path);
  if (object == nullptr || !xol_check_format(object, xol_format_object)) {
    xol_core::report("%B: failed to open object only section: %s", abfd, error_text().c_str());
    if (object != nullptr) xol_close(object);
    return;
  }
  int64_t size = xol_get_symtab_upper_bound(object);
  if (size < 0) {
    xol_core::report("%B: failed to get symbol table in object only section: %s", abfd,
                     error_text().c_str());
  } else if (size > 0) {
    auto **read = static_cast<xol_symbol **>(xol_malloc(static_cast<size_t>(size)));
    int64_t count = read != nullptr ? xol_canonicalize_symtab(object, read) : -1;
    auto **kept = static_cast<xol_symbol **>(xol_alloc(abfd, static_cast<uint64_t>(size)));
    int32_t taken = 0;
    for (int64_t i = 0; kept != nullptr && i < count && (i + 1) * 8 <= size; i++) {
      xol_section *section = kept_section(read[i]);
      if (section == nullptr) continue;
      auto *symbol = static_cast<xol_symbol *>(xol_zalloc(abfd, sizeof(xol_symbol)));
      const char *name = read[i]->name != nullptr ? read[i]->name : "";
      size_t length = std::strlen(name) + 1;
      auto *copy = static_cast<char *>(xol_alloc(abfd, length));
      if (symbol == nullptr || copy == nullptr) {
        XOL_ASSERT(false);
        break;
      }
      std::memcpy(copy, name, length);
      symbol->owner = abfd;
      symbol->name = copy;
      symbol->flags = read[i]->flags;
      symbol->section = section;
      kept[taken++] = symbol;
    }
    data->object_only_count = taken;
    data->object_only_symbols = taken > 0 ? kept : nullptr;
    std::free(read);
  }
  xol_close(object);
}

}  // namespace

namespace xol_plugin {

void merge_object_only(xol *abfd, plugin_file_data *data, int fd) {
  xol *object = checked_object(abfd, fd);
  if (object == nullptr) return;
  char *path = nullptr;
  if (object->lto_kind == xol_lto_kind_object_only && (object->flags & FILEF_HAS_SYMBOLS) != 0) {
    path = xol_extract_object_only_section(object);
    if (path == nullptr)
      xol_core::report("%B: failed to extract object only section: %s", abfd, error_text().c_str());
  }
  if (object != abfd) xol_close(object);
  if (path == nullptr) return;
  take_symbols(abfd, data, path);
  unlink(path);
  std::free(path);
}

}  // namespace xol_plugin
