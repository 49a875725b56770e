// The demangler's entry points: the style table and the current style, and
// cplus_demangle, which picks a scheme from the option and style bits.  The
// Itanium scheme lives in itanium-*.cc, the older schemes and Ada beside it.
#include <cstdlib>
#include <cstring>

#include <xol/demangle.h>
#include <xol/sundry.h>

#include "old-schemes.h"

extern "C" {

// Row order matters here: cplus_demangle_set_style starts at the second row, so "none" must stay
// first, and the row with a null name is what ends the scans in both lookups.
const struct demangler_engine sundry_demanglers[] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"qor", DEMANGLE_STYLE_QOR, "QOR (vcx) style demangling"},
    {"lucid", DEMANGLE_STYLE_LUCID, "Lucid (lcc) style demangling"},
    {"arm", DEMANGLE_STYLE_ARM, "ARM style demangling"},
    {"hp", DEMANGLE_STYLE_HP, "HP (aCC) style demangling"},
    {"edg", DEMANGLE_STYLE_EDG, "EDG style demangling"},
    {"qor-v3", DEMANGLE_STYLE_QOR_V3, "QOR (vcx) V3 ABI-style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"tarn", DEMANGLE_STYLE_TARN, "TARN style demangling"},
    {nullptr, DEMANGLE_STYLE_UNKNOWN, nullptr},
};

demangle_style current_demangling_style = DEMANGLE_STYLE_AUTO;

// An unlisted style returns DEMANGLE_STYLE_UNKNOWN and leaves the current style as it was.
// DEMANGLE_STYLE_NONE skips the table check.
demangle_style cplus_demangle_set_style(demangle_style style) {
  if (style != DEMANGLE_STYLE_NONE) {
    const demangler_engine *row = sundry_demanglers + 1;
    while (row->demangling_style_name && row->demangling_style != style) ++row;
    if (!row->demangling_style_name) return DEMANGLE_STYLE_UNKNOWN;
  }
  current_demangling_style = style;
  return style;
}

demangle_style cplus_demangle_name_to_style(const char *name) {
  if (!name) return DEMANGLE_STYLE_UNKNOWN;
  for (const demangler_engine *row = sundry_demanglers; row->demangling_style_name; ++row)
    if (std::strcmp(row->demangling_style_name, name) == 0) return row->demangling_style;
  return DEMANGLE_STYLE_UNKNOWN;
}

void set_cplus_marker_for_demangling(int character) { xol_demangle::cplus_marker = character; }

// Tries the schemes in a fixed order and returns the first result.
char *cplus_demangle(const char *mangled, int options) {
  if (!mangled) return nullptr;
  // With demangling off the caller still gets a heap copy, so it frees the result as it would a
  // demangled one.
  if (current_demangling_style == DEMANGLE_STYLE_NONE) return xstrdup(mangled);

  int work = options;
  // Style bits in the options win; the current style fills in only when the caller gave none.
  if ((work & DEMANGLE_STYLE_MASK) == 0) work |= current_demangling_style & DEMANGLE_STYLE_MASK;

  if (work & (DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_QOR_V3)) {
    if (char *result = cplus_demangle_v3(mangled, work)) return result;
    // An explicit V3 request ends here on failure. The automatic style falls through to the
    // schemes below.
    if (work & DEMANGLE_STYLE_QOR_V3) return nullptr;
  }
  if (work & DEMANGLE_OPT_JAVA) {
    if (char *result = java_demangle_v3(mangled)) return result;
  }
  // This gets the caller's own options, while the older schemes need the merged style bits in
  // work.
  if (work & DEMANGLE_STYLE_TARN) return ada_demangle(mangled, options);
  return xol_demangle::old_scheme_demangle(mangled, work);
}

}  // extern "C"

namespace xol_demangle {
int cplus_marker = '$';
}  // namespace xol_demangle
