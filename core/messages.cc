// The message catalogue wrapper (see messages.h).
#include "core/messages.h"

#include <libintl.h>

namespace xol_core __attribute__((__visibility__("hidden"))) {

const char *translate(const char *message)
{
  return dgettext("xol", message);
}

}  // namespace xol_core
