// The message catalogue wrapper (see messages.h).
#include "core/messages.h"

#include <libintl.h>

namespace xol_core {

const char *translate(const char *message) { return dgettext("xol", message); }

}  // namespace xol_core
