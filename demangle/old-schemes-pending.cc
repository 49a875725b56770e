// Placeholders for the older schemes and Ada until their demanglers land:
// every one of them answers "not demangled".
#include "old-schemes.h"

namespace xol_demangle {
char *old_scheme_demangle(const char *, int) { return nullptr; }
}  // namespace xol_demangle

extern "C" char *ada_demangle(const char *, int) { return nullptr; }
extern "C" int cplus_demangle_opname(const char *, char *, int) { return 0; }
extern "C" const char *cplus_mangle_opname(const char *, int) { return nullptr; }
