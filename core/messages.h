// The message catalogue and the reporting helper: every text the library
// shows passes through translate(), which looks it up in the text domain
// "xol" (with no catalogue installed the text comes back unchanged), and
// every message about a file or an internal fault goes out through
// report(), which hands the translated text to the error handler.
#ifndef XOL_CORE_MESSAGES_H
#define XOL_CORE_MESSAGES_H

#include <xol/error.h>

namespace xol_core {

const char *translate(const char *message);

// Reports FORMAT, translated, through the installed error handler with
// ARGS.  FORMAT takes the handler's directives: printf's, plus %B for a
// descriptor and %A for a section.
template <typename... Args>
inline void report(const char *format, Args... args) {
  (*_xol_error_handler)(translate(format), args...);
}

}  // namespace xol_core

#endif
