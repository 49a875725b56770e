// The working state shared by the two halves of the older C++ demanglers:
// old-schemes.cc (the top level, special names, signatures, function and
// class names, the operator table) and old-types.cc (types, argument lists,
// templates and template values).
//
// The older schemes encode a function as its name, "__" and a signature of
// class names, qualifiers and argument types ("bar__3fooFi" is
// foo::bar(int)).  Argument lists can refer back to earlier argument types
// ('T', 'N'), qualified names to earlier qualifiers ('K') and types to
// earlier class names ('B'), so the working state remembers those texts.
//
// Every call is bounded: one budget, shared by a top-level call and every
// name demangled inside it, limits the nesting depth and the work (output
// bytes and loop steps).  When the budget runs out the demangling fails with
// null instead of growing without end.
#ifndef XOL_DEMANGLE_OLD_WORK_H
#define XOL_DEMANGLE_OLD_WORK_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "old-schemes.h"

#pragma GCC visibility push(hidden)
namespace xol_demangle {

// Work units per top-level call: every byte written and every loop step
// costs one.  Far above what any real name needs (the longest real names
// print a few kilobytes).
inline constexpr long kOldWorkLimit = 4L << 20;
// Nesting of recursive productions (types in types, templates in templates,
// names demangled inside names).
inline constexpr int kOldDepthLimit = 96;

struct old_budget {
  long work = kOldWorkLimit;
  int depth = 0;
  bool failed = false;
};

// A reading position inside a text [p, end).  Peeking past the end gives
// '\0', so a sub-range (an ARM template argument list) reads exactly like a
// whole name.
struct old_cursor {
  const char *p;
  const char *end;
  char peek(size_t i = 0) const { return size_t(end - p) > i ? p[i] : '\0'; }
  size_t left() const { return size_t(end - p); }
  bool at_end() const { return p >= end; }
  bool starts(std::string_view s) const {
    return left() >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
  }
};

// A remembered text that may be reserved before it is known.
struct old_slot {
  std::string text;
  bool filled = false;
};

enum old_value_kind {
  VALUE_NONE = 0,
  VALUE_POINTER,
  VALUE_REFERENCE,
  VALUE_INTEGRAL,
  VALUE_BOOL,
  VALUE_CHAR,
  VALUE_REAL
};

using old_targs = std::vector<old_slot>;

struct old_demangle_work {
  int options = 0;
  std::vector<std::string> types;    // mangled text of argument types
  std::vector<std::string> k_types;  // demangled qualifier names
  std::vector<old_slot> b_types;     // demangled class and template names
  int ctor_state = 0;
  int dtor_state = 0;
  int static_member = 0;
  int template_start = -1;
  int member_quals = 0;
  int import_stub = 0;
  // Template arguments of a template function; null while none are known.
  std::unique_ptr<old_targs> template_args;
  // Arrays replaced while a backtracking point is open; kept so that the
  // point can be restored, freed with the state.
  std::vector<std::unique_ptr<old_targs>> retired_args;
  int open_points = 0;
  int nested_args = 0;
  std::string last_argument;
  bool have_last = false;
  int repeats = 0;
  old_budget *budget = nullptr;
};

// --- Helpers shared by both halves -------------------------------------

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_marker(char c);

inline bool style_auto(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_AUTO; }
inline bool style_qor(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_QOR; }
inline bool style_lucid(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_LUCID; }
inline bool style_arm(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_ARM; }
inline bool style_hp(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_HP; }
inline bool style_edg(const old_demangle_work &w) { return w.options & DEMANGLE_STYLE_EDG; }
inline bool style_java(const old_demangle_work &w) { return w.options & DEMANGLE_OPT_JAVA; }
inline bool style_cfront(const old_demangle_work &w) {
  return w.options &
         (DEMANGLE_STYLE_LUCID | DEMANGLE_STYLE_ARM | DEMANGLE_STYLE_HP | DEMANGLE_STYLE_EDG);
}
inline std::string_view scope_text(const old_demangle_work &w) {
  return style_java(w) ? "." : "::";
}

// Charges `units` of work; false (and the budget marked spent) when it runs
// out.
bool charge(old_demangle_work &w, size_t units);
// Appending and prepending through the budget.  They do nothing once it is
// spent; callers test spent() where a loop could otherwise go on.
void app(old_demangle_work &w, std::string &s, std::string_view t);
void pre(old_demangle_work &w, std::string &s, std::string_view t);
inline bool spent(const old_demangle_work &w) { return w.budget->failed; }

// Depth guard for a recursive production.
class old_depth {
 public:
  explicit old_depth(old_demangle_work &w) : b_(w.budget) {
    if (++b_->depth > kOldDepthLimit) b_->failed = true;
  }
  ~old_depth() { --b_->depth; }
  bool ok() const { return !b_->failed; }
  old_depth(const old_depth &) = delete;
  old_depth &operator=(const old_depth &) = delete;

 private:
  old_budget *b_;
};

// Counts (see old-schemes.cc).
int consume_count(old_cursor &c);
int count_with_underscores(old_cursor &c);
int short_count(old_cursor &c);

// The qualifier text of a bit set (1 const, 2 volatile, 4 restrict).
const char *qualifier_text(int bits);
int qualifier_bit(char code);

// Remembering.
void remember_type(old_demangle_work &w, const char *start, size_t length);
void remember_k_type(old_demangle_work &w, std::string_view text);
int reserve_b_type(old_demangle_work &w);
void fill_b_type(old_demangle_work &w, int slot, std::string_view text);
void forget_types(old_demangle_work &w);

// A row of the old operator table.
struct old_operator {
  const char *code;
  const char *text;
  int flags;
};
extern const old_operator old_operator_table[];
extern const size_t old_operator_count;

// old-schemes.cc: qualified and class names, and the internal entry that
// demangles a name found inside another one (with the same budget, one
// level deeper, in its own working state).  `out` receives the text.
bool demangle_qualified(old_demangle_work &w, old_cursor &c, std::string &result, bool funcname,
                        bool append);
bool demangle_nested(old_demangle_work &w, std::string_view name, int options, std::string &out);
// The operator forms of cplus_demangle_opname, with a budget of their own.
bool opname_text(const char *opname, int options, std::string &out);

// old-types.cc.
old_value_kind demangle_type(old_demangle_work &w, old_cursor &c, std::string &result);
bool demangle_args(old_demangle_work &w, old_cursor &c, std::string &decl);
bool demangle_nested_args(old_demangle_work &w, old_cursor &c, std::string &decl);
bool demangle_template(old_demangle_work &w, old_cursor &c, std::string &tname,
                       std::string *trawname, bool is_type, bool remember);
bool demangle_template_value(old_demangle_work &w, old_cursor &c, std::string &s,
                             old_value_kind kind);
// Reads a class name of n characters at c (the ARM and HP template forms,
// the anonymous namespace) into out.
bool demangle_arm_hp_template(old_demangle_work &w, old_cursor &c, size_t n, std::string &out);
// HP's template argument list after its 'X', appended in angle brackets.
bool hp_template_args(old_demangle_work &w, old_cursor &c, std::string &out);
// Replaces the template arguments of a template function by a fresh array.
void replace_template_args(old_demangle_work &w, size_t count);

}  // namespace xol_demangle
#pragma GCC visibility pop

#endif
