// Links hand-made a.out objects in process, as a client linker does:
// every input's text, data and bss go to the output's sections of those
// names in input order, text at 0x1020 of a QMAGIC output (0 in a
// relocatable one), ".linux-dynamic" after the data.  The library's and
// the client's messages are collected.
#ifndef XOL_TESTS_AOUT_LINK_RUNNER_H
#define XOL_TESTS_AOUT_LINK_RUNNER_H

#include <functional>
#include <string>
#include <vector>

#include "helpers.h"

namespace aout_test {

struct LinkOptions {
  xol_strip_mode strip = xol_strip_mode_none;
  xol_discard_mode discard = xol_discard_mode_none;
  bool relocatable = false;
  bool keep_memory = false;
  // Calls the fix-up sizing after the inputs (or before LATE) were added.
  bool size_fixups = false;
  std::vector<aout_fixture::File> late = {};  // inputs added after the sizing
  // Run on the opened inputs and output before symbols are added (to set
  // per-file data), and on the output before the final link (to add
  // pieces); false fails the link.
  std::function<void(std::vector<xol *> &, xol *)> prepare = nullptr;
  std::function<bool(xol *, xol_link_info *)> before_final = nullptr;
  // Inputs of other formats, placed in the link's input list only.
  std::vector<xol *> foreign = {};
};

struct LinkResult {
  bool sized = true;
  xol_error size_error = xol_error_no_error;
  bool ok = false;
  std::string path;
  Handle output;              // reopened when the link succeeded
  uint64_t fixup_offset = 0;  // of ".linux-dynamic" within the data
  std::vector<uint32_t> fixup_words{};
};

// The messages of the last link: library messages naming a file or
// section (%B, %A) keep their format, the others are expanded.
const std::string &link_messages();

LinkResult link_objects(const std::vector<aout_fixture::File> &files, const std::string &name,
                        const LinkOptions &options = {});

// The bytes at OFFSET of a file.
std::vector<uint8_t> file_bytes(const std::string &path, uint64_t offset, uint64_t size);

uint32_t get32(const uint8_t *p);

}  // namespace aout_test

#endif
