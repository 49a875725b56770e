// What the entry points need of the older C++ schemes (the cfront-era
// "name__signature" encodings).  Ada and the operator-name conversions are
// public and declared in <xol/demangle.h>.
#ifndef XOL_DEMANGLE_OLD_SCHEMES_H
#define XOL_DEMANGLE_OLD_SCHEMES_H

#include <xol/demangle.h>

// <xol/common.h> declares the record type `xol`, so the demangler's private
// helpers live in namespace xol_demangle, hidden from the shared library's
// exports.
#pragma GCC visibility push(hidden)
namespace xol_demangle {

// The marker character that the older schemes accept in place of '.' and
// '$' in special names; set by set_cplus_marker_for_demangling, initially '$'.
extern int cplus_marker;

// Demangles `mangled` with the older schemes selected by the style bits of
// `options` (QOR, LUCID, ARM, HP, EDG, AUTO), using its own working state
// for the call and releasing it before returning.  A heap string that the
// caller frees with free, or null when the name is not mangled in any of
// them.  `mangled` is not null.
char *old_scheme_demangle(const char *mangled, int options);

}  // namespace xol_demangle
#pragma GCC visibility pop

#endif
