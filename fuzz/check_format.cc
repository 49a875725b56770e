// Fuzz target for format recognition: the input is offered, as an object,
// an archive and a core file, to every target of the search list through
// xol_check_format_matches.  What is recognised is then read as a client
// reads it: an object's section contents (compressed debugging sections
// decompressed), symbols, dynamic symbols and relocations; an archive's
// first members, each recognised and read as an object; a core file's
// facts and sections.  The target grows with every reader that lands in
// the search list.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <xol/xol.h>

#include "fuzz/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::Input in{data, size};
  for (xol_format format : {xol_format_object, xol_format_archive, xol_format_core}) {
    xol *abfd = xol_fuzz::open(&in);
    if (abfd == nullptr) return 0;
    char **matching = nullptr;
    if (xol_check_format_matches(abfd, format, &matching)) {
      if (format == xol_format_object) {
        xol_fuzz::read_object(abfd, size);
      } else if (format == xol_format_archive) {
        xol_fuzz::walk_members(abfd, 32, size);
      } else {
        xol_fuzz::read_core(abfd);
        xol_fuzz::read_sections(abfd);
      }
    } else {
      std::free(matching);
    }
    xol_close(abfd);
  }
  return 0;
}
