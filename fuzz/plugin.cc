// Fuzz target: the "plugin" target with the tests' own plug-in, which
// claims a file holding a script line ("XOLFAKE status claimed action
// name:kind ..."; see tests/plugin/fake-plugin.c) and reports what it
// says.  The rest of the input is the object that the object-only merge
// recognises again: an ELF object with a ".gnu_object_only" section makes
// a good seed.  The claim is offered host files only, so the input is
// written to a file first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

const std::string &input_path() {
  static const std::string *path = [] {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/xol-fuzz-plugin-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { unlink(input_path().c_str()); });
    return new std::string(pattern);
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  static bool set = (xol_plugin_set_plugin(XOL_FAKE_PLUGIN), true);
  (void)set;
  FILE *out = std::fopen(input_path().c_str(), "wb");
  if (out == nullptr) return 0;
  bool written = std::fwrite(data, 1, size, out) == size;
  if (std::fclose(out) != 0 || !written) return 0;
  for (const char *target : {"plugin", static_cast<const char *>(nullptr)}) {
    xol *abfd = xol_openr(input_path().c_str(), target);
    if (abfd == nullptr) continue;
    if (xol_check_format(abfd, xol_format_object)) xol_fuzz::read_tables(abfd, size);
    // Thin archives name files of the host; they are not walked here.
    else if (xol_check_format(abfd, xol_format_archive) && !abfd->thin_archive)
      xol_fuzz::walk_members(abfd, 64, size);
    xol_close(abfd);
  }
  return 0;
}
