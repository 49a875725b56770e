// A target for the descriptor and I/O tests: the default vector with
// writing, format setting and section creation that succeed and count their
// calls, so that files written byte by byte can be closed normally.
#ifndef XOL_TESTS_CORE_TEST_TARGET_H
#define XOL_TESTS_CORE_TEST_TARGET_H

#include <xol/xol.h>

namespace core_test {

struct target_calls {
  int writes = 0;
  int cleanups = 0;
  bool fail_write = false;
};

inline target_calls &calls() {
  static target_calls c;
  return c;
}

inline const xol_target *writable_target() {
  static const xol_target t = [] {
    xol_target v = xol_elf64_x86_64_vec;
    for (int f = 0; f < xol_format_end; f++) {
      v.write_contents[f] = [](xol *) {
        calls().writes++;
        if (calls().fail_write) {
          xol_set_error(xol_error_invalid_operation);
          return false;
        }
        return true;
      };
      v.set_format[f] = [](xol *) { return true; };
    }
    v.close_and_cleanup = [](xol *) {
      calls().cleanups++;
      return true;
    };
    v.new_section_hook = [](xol *, xol_section *) { return true; };
    return v;
  }();
  return &t;
}

// ABFD with the test target.
inline xol *with_test_target(xol *abfd) {
  if (abfd != nullptr) abfd->target = writable_target();
  return abfd;
}

}  // namespace core_test

#endif
