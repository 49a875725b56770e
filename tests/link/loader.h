// Runs a raw x86-64 image made by a linker: the image is mapped at its
// link address (below 2 GiB, where -fno-pic code runs) in a forked child,
// without replacing any mapping of the test process, in a region that is
// zero beyond the image (the .bss); its entry is called with a table of
// host callbacks.
#ifndef XOL_TESTS_LINK_LOADER_H
#define XOL_TESTS_LINK_LOADER_H

#include <cstdint>
#include <string>

namespace xol_link_test {

// What the image's programs see: `struct host` in the test sources.
struct Host {
  void (*put)(const char *text);
  void (*num)(long value);
};

struct RunResult {
  bool ran = false;     // the image was mapped and its entry returned
  long value = 0;       // the entry's result
  std::string output;   // what it wrote through the host callbacks
  std::string failure;  // why it did not run
};

// Maps IMAGE (the bytes of a binary output) at BASE in a region of
// REGION bytes and calls ENTRY, an address inside it.
RunResult run_image(const std::string &image, uint64_t base, uint64_t entry,
                    uint64_t region = 1 << 20);

}  // namespace xol_link_test

#endif
