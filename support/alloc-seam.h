// The one place where the support code reaches the C library's allocator.
//
// Every malloc, calloc and realloc of the support utilities (the allocation
// wrappers, the object allocator, the hash tables' default allocators, the
// path utilities) goes through the three functions below.  Tests arm a
// failure countdown to make the N-th call from now fail as if memory had run
// out, so that out-of-memory paths run for real.  Disarmed, the cost is one
// load and one well-predicted branch per call.
//
// The helpers live in namespace xol_support rather than xol: the public
// headers declare the descriptor type `xol` at global scope, and a C++
// namespace cannot share that name.  They have hidden visibility, so the
// shared library does not export them; tests reach them through the static
// library.
#ifndef XOL_SUPPORT_ALLOC_SEAM_H
#define XOL_SUPPORT_ALLOC_SEAM_H

#include <cstddef>
#include <cstdlib>

namespace xol_support {

// 0: disarmed.  N > 0: the N-th allocation from now fails; with
// alloc_fail_sticky set, so does every later one until disarmed.
#define XOL_SUPPORT_HIDDEN __attribute__((__visibility__("hidden")))

XOL_SUPPORT_HIDDEN extern unsigned long alloc_fail_countdown;
XOL_SUPPORT_HIDDEN extern bool alloc_fail_sticky;

XOL_SUPPORT_HIDDEN bool alloc_seam_fires();

inline bool alloc_should_fail() {
  if (__builtin_expect(alloc_fail_countdown == 0, 1)) return false;
  return alloc_seam_fires();
}

inline void *sys_malloc(size_t size) { return alloc_should_fail() ? nullptr : malloc(size); }

inline void *sys_calloc(size_t count, size_t size) {
  return alloc_should_fail() ? nullptr : calloc(count, size);
}

inline void *sys_realloc(void *pointer, size_t size) {
  return alloc_should_fail() ? nullptr : realloc(pointer, size);
}

// For tests: make the N-th allocation from now fail (N >= 1), and with
// STICKY every one after it too; disarm_alloc_failure() turns it off.
inline void arm_alloc_failure(unsigned long n, bool sticky = false) {
  alloc_fail_sticky = sticky;
  alloc_fail_countdown = n;
}

inline void disarm_alloc_failure() {
  alloc_fail_countdown = 0;
  alloc_fail_sticky = false;
}

}  // namespace xol_support

#endif
