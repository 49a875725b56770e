// A shared library with symbol versions, linked once per test program by
// ld.lld: "libv.so" with the soname "libv.so.1", the version definitions
// VER_1 and VER_2 (VER_2 inherits VER_1), "foo" in both (foo@VER_1 and
// the default foo@@VER_2), "bar" and "hidden_data" in VER_1, and "callp",
// whose call to puts gives the library a version need on the C library.
#ifndef XOL_TESTS_ELF_VERSIONED_LIBRARY_H
#define XOL_TESTS_ELF_VERSIONED_LIBRARY_H

#include <string>

#include "common/testutil.h"

namespace elf_test {

// The library's path.
inline const std::string &versioned_library() {
  static const std::string path = [] {
    std::string src = xol_test::temp_path("v.c");
    xol_test::write_file(
        src,
        "int foo_v1(void) { return 1; }\nint foo_v2(void) { return 2; }\n"
        "__asm__(\".symver foo_v1,foo@VER_1\\n.symver foo_v2,foo@@VER_2\\n\");\n"
        "int bar(void) { return 3; } int hidden_data = 5;\n"
        "extern int puts(const char *);\nint callp(void) { return puts(\"x\"); }\n");
    std::string map = xol_test::temp_path("v.map");
    xol_test::write_file(map,
                         "VER_1 { global: foo; bar; hidden_data; local: *; };\n"
                         "VER_2 { global: foo; } VER_1;\n");
    return xol_test::link({src}, "libv.so",
                          "-shared -fPIC -Wl,--version-script=" + map + " -Wl,-soname,libv.so.1");
  }();
  return path;
}

}  // namespace elf_test

#endif
