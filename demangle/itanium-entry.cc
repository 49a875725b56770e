// The entry points of the Itanium C++ ABI demangler: classify the input,
// size the parser's arena and substitution table, parse, and print through
// the caller's callback or into a string.  Also the constructor and
// destructor queries, which look at the parsed tree without printing it.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xol/demangle.h>

#include "itanium.h"

namespace {

using dc = demangle_component;
using namespace xol_demangle;

enum class Input { mangled, global_ctors, global_dtors, type };

// Tests run from the most specific form to the least: a type is assumed only when neither prefix
// matched and the caller allows types. On false, *kind is left unset, so callers must test the
// result first.
bool classify(const char *s, int options, Input *kind) {
  if (s[0] == '_' && s[1] == 'Z') {
    *kind = Input::mangled;
    return true;
  }
  // Matching eight characters proves s[8] can be read, and each later test reads one character
  // further only if the one before it was not the NUL. "_GLOBAL__I_foo" has '_', 'I' and '_' at 8,
  // 9 and 10.
  if (std::strncmp(s, "_GLOBAL_", 8) == 0 && (s[8] == '.' || s[8] == '_' || s[8] == '$') &&
      (s[9] == 'I' || s[9] == 'D') && s[10] == '_') {
    *kind = s[9] == 'I' ? Input::global_ctors : Input::global_dtors;
    return true;
  }
  if (options & DEMANGLE_OPT_TYPES) {
    *kind = Input::type;
    return true;
  }
  return false;
}

// The arena and table for one parse: on the stack for short inputs, on the
// heap otherwise.
class Storage {
 public:
  // Run this after cplus_demangle_init_info, which clears both pointers. The sizes must agree with
  // the limits set there: 2 * length components and length table entries.
  bool attach(demangle_info *info, size_t length) {
    size_t components = 2 * length, subs = length;
    if (length <= stack_input_length) {
      info->arena = stack_arena_;
      info->sub_table = stack_subs_;
      return true;
    }
    heap_arena_.reset(static_cast<dc *>(std::malloc(components * sizeof(dc))));
    heap_subs_.reset(static_cast<dc **>(std::malloc(subs * sizeof(dc *))));
    // If just one allocation worked, its unique_ptr still releases it.
    if (!heap_arena_ || !heap_subs_) return false;
    info->arena = heap_arena_.get();
    info->sub_table = heap_subs_.get();
    return true;
  }

 private:
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  // The parsed tree points into this storage, so a Storage must outlive each use of the tree built
  // in it.
  dc stack_arena_[2 * stack_input_length];
  dc *stack_subs_[stack_input_length];
  std::unique_ptr<dc, Free> heap_arena_;
  std::unique_ptr<dc *, Free> heap_subs_;
};

// Parses `mangled` into `info` (arena and table from `storage`); the root or
// null.
dc *parse(const char *mangled, int options, demangle_info *info, Storage *storage) {
  Input kind;
  if (!classify(mangled, options, &kind)) return nullptr;
  size_t length = std::strlen(mangled);
  if (length > max_input_length) return nullptr;
  cplus_demangle_init_info(mangled, options, length, info);
  if (!storage->attach(info, length)) return nullptr;
  dc *root;
  switch (kind) {
    case Input::mangled: root = cplus_demangle_mangled_name(info, 1); break;
    case Input::type: root = cplus_demangle_type(info); break;
    default:
      info->cursor = mangled + 11;
      root = parse_global_list(info, kind == Input::global_dtors);
      break;
  }
  // With parameters requested, leftover text means the name was not understood. Without them the
  // parser stops after the name, so leftovers are normal.
  if ((options & DEMANGLE_OPT_PARAMS) && info->cursor != info->input_end) return nullptr;
  return root;
}

int demangle_callback(const char *mangled, int options, demangle_callbackref callback,
                      void *opaque) {
  if (!mangled || !callback) return 0;
  demangle_info info;
  Storage storage;
  dc *root = parse(mangled, options, &info, &storage);
  if (!root) return 0;
  // Printing happens before return because the tree lives in the two locals above.
  return cplus_demangle_print_callback(options, root, callback, opaque);
}

char *demangle_string(const char *mangled, int options) {
  if (!mangled) return nullptr;
  // Most names print in less than twice their mangled length.
  GrowableString g;
  size_t length = std::strlen(mangled);
  growable_init(&g, length < max_input_length ? 2 * length + 1 : 0);
  int ok = demangle_callback(mangled, options, growable_append, &g);
  // The callback cannot stop the printer, so a failed append shows up in g.failed and the partial
  // text is dropped. On success the caller owns the buffer and releases it with free.
  if (!ok || g.failed) {
    std::free(g.buffer);
    return nullptr;
  }
  return g.buffer;
}

// Walks from the root to the last name component and returns its structor kind, or 0 if the name
// does not parse or ends in something else.
int structor_kind(const char *name, unsigned want) {
  if (!name) return 0;
  demangle_info info;
  Storage storage;
  Input kind;
  if (!classify(name, 0, &kind) || kind != Input::mangled) return 0;
  size_t length = std::strlen(name);
  if (length > max_input_length) return 0;
  cplus_demangle_init_info(name, DEMANGLE_STYLE_QOR_V3, length, &info);
  if (!storage.attach(&info, length)) return 0;
  const dc *p = cplus_demangle_mangled_name(&info, 1);
  while (p) {
    switch (p->kind) {
      // In a scoped name the entity itself is the right child; in the wrappers below it is the
      // left one.
      case DCK_QUALIFIED:
      case DCK_LOCAL: p = p->u.s_binary.right; break;
      case DCK_TYPED:
      case DCK_TEMPLATE:
      case DCK_RESTRICT_THIS:
      case DCK_VOLATILE_THIS:
      case DCK_CONST_THIS:
      case DCK_ABI_TAG:  // a tagged constructor is still a constructor
        p = p->u.s_binary.left;
        break;
      case DCK_CTOR:
      // A destructor queried as a constructor gives 0, and the other way round.
      case DCK_DTOR: return p->kind == want ? p->u.s_structor.kind : 0;
      default: return 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

char *cplus_demangle_v3(const char *mangled, int options) {
  return demangle_string(mangled, options);
}

int cplus_demangle_v3_callback(const char *mangled, int options, demangle_callbackref callback,
                               void *opaque) {
  return demangle_callback(mangled, options, callback, opaque);
}

constexpr int java_options = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_JAVA | DEMANGLE_OPT_RET_POSTFIX;

char *java_demangle_v3(const char *mangled) { return demangle_string(mangled, java_options); }

int java_demangle_v3_callback(const char *mangled, demangle_callbackref callback, void *opaque) {
  return demangle_callback(mangled, java_options, callback, opaque);
}

enum qor_v3_ctor_kinds is_qor_v3_mangled_ctor(const char *name) {
  return qor_v3_ctor_kinds(structor_kind(name, DCK_CTOR));
}

enum qor_v3_dtor_kinds is_qor_v3_mangled_dtor(const char *name) {
  return qor_v3_dtor_kinds(structor_kind(name, DCK_DTOR));
}

}  // extern "C"
