// The failure countdown of the allocation seam (see alloc-seam.h).

#include "support/alloc-seam.h"

namespace xol_support {

unsigned long alloc_fail_countdown = 0;
bool alloc_fail_sticky = false;

bool alloc_seam_fires() {
  if (--alloc_fail_countdown != 0) return false;
  if (alloc_fail_sticky) alloc_fail_countdown = 1;
  return true;
}

}  // namespace xol_support
