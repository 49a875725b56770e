// libFuzzer target: the Itanium demangler.  The first byte picks the
// options; the rest is the name, demangled into a string, through the
// callback, and by the constructor and destructor queries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <xol/demangle.h>

namespace {
void sink(const char *text, size_t length, void *opaque) {
  *static_cast<size_t *>(opaque) += length;
  if (text[length] != '\0') __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int options = data[0] & (DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_VERBOSE |
                           DEMANGLE_OPT_TYPES | DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
  std::string name(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::free(cplus_demangle_v3(name.c_str(), options));
  std::string prefixed = "_Z" + name;
  size_t total = 0;
  cplus_demangle_v3_callback(prefixed.c_str(), options, sink, &total);
  if (total > (size_t(1) << 20) + 256) __builtin_trap();
  is_qor_v3_mangled_ctor(prefixed.c_str());
  is_qor_v3_mangled_dtor(prefixed.c_str());
  return 0;
}
