// libFuzzer target: cplus_demangle in every style of the style table (the
// older C++ schemes, Ada, Java and the Itanium scheme), with and without
// the output options, plus the operator-name conversions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <xol/demangle.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  // The first byte picks the options; the rest is the name.
  int extra = (data[0] & 1 ? DEMANGLE_OPT_PARAMS : 0) | (data[0] & 2 ? DEMANGLE_OPT_ANSI : 0);
  std::string name(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (name.find('\0') != std::string::npos) return 0;
  for (const demangler_engine *row = sundry_demanglers; row->demangling_style_name; ++row) {
    if (row->demangling_style == DEMANGLE_STYLE_NONE) continue;
    std::free(cplus_demangle(name.c_str(), row->demangling_style | extra));
  }
  std::free(cplus_demangle(name.c_str(), DEMANGLE_STYLE_QOR | DEMANGLE_STYLE_LUCID |
                                             DEMANGLE_STYLE_ARM | DEMANGLE_STYLE_HP |
                                             DEMANGLE_STYLE_EDG | extra));
  std::free(ada_demangle(name.c_str(), extra));
  char buf[DEMANGLE_OPNAME_MAX];
  cplus_demangle_opname(name.c_str(), buf, extra);
  cplus_mangle_opname(name.c_str(), extra);
  return 0;
}
