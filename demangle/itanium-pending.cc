// Placeholders for the Itanium entry points until the parser lands.
#include <xol/demangle.h>
extern "C" {
// Null is the failure result, so callers must be ready for it. Nothing here reads its input, and
// the callback forms return 0 without calling their callback.
char *cplus_demangle_v3(const char *, int) { return nullptr; }
int cplus_demangle_v3_callback(const char *, int, demangle_callbackref, void *) { return 0; }
char *java_demangle_v3(const char *) { return nullptr; }
int java_demangle_v3_callback(const char *, demangle_callbackref, void *) { return 0; }
enum qor_v3_ctor_kinds is_qor_v3_mangled_ctor(const char *) { return (qor_v3_ctor_kinds)0; }
enum qor_v3_dtor_kinds is_qor_v3_mangled_dtor(const char *) { return (qor_v3_dtor_kinds)0; }
}
