// The message catalogue: every text the library shows passes through
// translate(), which looks it up in the text domain "xol".  With no
// catalogue installed the text comes back unchanged.
#ifndef XOL_CORE_MESSAGES_H
#define XOL_CORE_MESSAGES_H

namespace xol_core __attribute__((__visibility__("hidden"))) {

const char *translate(const char *message);

}  // namespace xol_core

#endif
