// Types, argument lists and templates of the older C++ schemes.
//
// A type is a declarator built from modifier codes wrapped around a name
// position, then a base type: "PFi_v" is a pointer ('P') to a function ('F')
// taking int and returning void, printed "void (*)(int)".  The declarator
// text grows at both ends, so the modifiers prepend and append to it.
//
//   modifiers  P p R A<n>_ T<n> F<args>_ M<class>[CVu]F<args>_ O<class>_ C V u G
//   base       Q/K qualified name, B<n> remembered class, X/Y template
//              parameter, or a fundamental type: [CVuJSU]* then one of
//              b c w d f r i l s v x I<hex> G<d><hex> <n>name t<template>
//
// Argument lists repeat earlier arguments ('T<i>', 'N<r><i>', 'n<r>'); the
// repeat counts are bounded by the call's work budget before anything is
// repeated.  Templates ('t') carry type ('Z') and value arguments; the ARM
// and HP compilers spell templates inside the class name instead
// ("foo__pt__4_ic", "foo X ...").
#include <cstdio>

#include "old-work.h"

namespace xol_demangle {
namespace {

// Called before array brackets or a parameter list go onto the declarator. Both bind tighter than
// '*' and '&' in C++, so a leading pointer needs brackets: "PA3_i" gives "*", then "(*)", then
// "(*)[3]", and prints "int (*)[3]". Without this step it would read as an array of pointers,
// which is what "A3_Pi" means.
void wrap_if_pointer(old_demangle_work &w, std::string &d) {
  if (!d.empty() && (d[0] == '*' || d[0] == '&')) {
    pre(w, d, "(");
    app(w, d, ")");
  }
}

void append_blank(old_demangle_work &w, std::string &s, std::string_view word) {
  if (!s.empty()) app(w, s, " ");
  app(w, s, word);
}

// The value of a hex text as the C library's "%x" conversion reads it:
// leading blanks, an optional sign, an optional 0x, then hex digits; no
// number gives 0.  Wraps like an unsigned int.
unsigned hex_value(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  auto hexdig = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  // The prefix is skipped only when a hex digit follows it. For "0x" alone, or "0xg", the scan
  // below reads the '0', stops at the 'x' and gives 0.
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && i + 2 < t.size() &&
      hexdig(t[i + 2]) >= 0)
    i += 2;
  unsigned v = 0;
  for (; i < t.size() && hexdig(t[i]) >= 0; ++i) v = v * 16 + unsigned(hexdig(t[i]));
  return neg ? 0u - v : v;
}

// A template parameter reference after 'X', 'Y' or "zX": the index and a
// second count that must be valid.  Appends the known argument or "T<i>".
bool template_param_ref(old_demangle_work &w, old_cursor &c, std::string &out) {
  int idx = count_with_underscores(c);
  if (idx < 0) return false;
  // With an argument array in force the index must lie inside it. With none, the parameter can
  // only be named by position, so index 0 prints "T0".
  if (w.template_args && size_t(idx) >= w.template_args->size()) return false;
  // The second count is read for its side effect on the cursor and its validity; its value is not
  // used.
  if (count_with_underscores(c) < 0) return false;
  if (w.template_args) {
    const old_slot &slot = (*w.template_args)[size_t(idx)];
    // demangle_template fills the slots one by one as it reads the arguments, so an argument that
    // refers to itself or to a later one meets an unfilled slot and fails here.
    if (!slot.filled) return false;
    app(w, out, slot.text);
  } else {
    app(w, out, "T" + std::to_string(idx));
  }
  return true;
}

// Reads the base type at the cursor and appends its text to `result`. The returned kind matters as
// much as the text: demangle_template_value uses it to choose how a literal of this type is
// spelled. VALUE_NONE means failure, and the cursor may by then have moved.
old_value_kind fundamental_type(old_demangle_work &w, old_cursor &c, std::string &result) {
  bool ansi = w.options & DEMANGLE_OPT_ANSI;
  for (bool done = false; !done;) {
    switch (c.peek()) {
      case 'C':
      case 'V':
      case 'u':
        if (ansi) {
          // Qualifiers go in front while the sign and complex words go behind, so "UCi" builds
          // "unsigned", then "const unsigned", then "const unsigned int".
          if (!result.empty()) pre(w, result, " ");
          pre(w, result, qualifier_text(qualifier_bit(c.peek())));
        }
        ++c.p;
        break;
      case 'J':
        ++c.p;
        append_blank(w, result, "__complex");
        break;
      case 'S':
        ++c.p;
        append_blank(w, result, "signed");
        break;
      case 'U':
        ++c.p;
        append_blank(w, result, "unsigned");
        break;
      default: done = true;
    }
  }
  old_value_kind kind = VALUE_INTEGRAL;
  const char *word = nullptr;
  switch (c.peek()) {
    case '\0':
    // A type may end after its modifiers, so a lone "U" is "unsigned". Nothing is consumed here,
    // and with no modifiers the call succeeds with empty text and an unmoved cursor; a loop over
    // types must check for progress, as demangle_arm_hp_template does.
    case '_': return VALUE_INTEGRAL;
    case 'v': word = "void"; break;
    case 'x': word = "long long"; break;
    case 'l': word = "long"; break;
    case 'i': word = "int"; break;
    case 's': word = "short"; break;
    case 'b':
      word = "bool";
      kind = VALUE_BOOL;
      break;
    case 'c':
      word = "char";
      kind = VALUE_CHAR;
      break;
    case 'w':
      word = "wchar_t";
      kind = VALUE_CHAR;
      break;
    case 'r':
      word = "long double";
      kind = VALUE_REAL;
      break;
    case 'd':
      word = "double";
      kind = VALUE_REAL;
      break;
    case 'f':
      word = "float";
      kind = VALUE_REAL;
      break;
    case 'G':
    // The width is hexadecimal, either two characters or any text up to 36 characters between
    // underscores. "I20" and "I_20_" both give 2 * 16 + 0 = 32 and print "int32_t".
    case 'I': {
      if (c.peek() == 'G') {
        ++c.p;
        if (!is_digit(c.peek())) return VALUE_NONE;
      }
      ++c.p;
      std::string_view digits;
      if (c.peek() == '_') {
        ++c.p;
        size_t i = 0;
        while (i < c.left() && c.p[i] != '_') ++i;
        if (i >= c.left() || i > 36) return VALUE_NONE;
        digits = std::string_view(c.p, i);
        c.p += i + 1;
      } else {
        size_t n = c.left() < 2 ? c.left() : 2;
        digits = std::string_view(c.p, n);
        c.p += n;
      }
      // The largest unsigned value gives "int4294967295_t", 15 characters plus the terminator, so
      // the buffer has room for every width.
      char buf[32];
      std::snprintf(buf, sizeof buf, "int%u_t", hex_value(digits));
      append_blank(w, result, buf);
      return VALUE_INTEGRAL;
    }
    case 't': {
      std::string t;
      if (!demangle_template(w, c, t, nullptr, true, true)) return VALUE_NONE;
      app(w, result, t);
      return VALUE_INTEGRAL;
    }
    default:
      if (is_digit(c.peek())) {
        // The number is reserved before the name is read because template arguments inside the
        // name can register classes of their own. The outer class thus takes the lower number, and
        // later 'B<n>' references depend on that order.
        int slot = reserve_b_type(w);
        int n = consume_count(c);
        if (n < 0 || size_t(n) > c.left()) return VALUE_NONE;
        std::string name;
        if (!demangle_arm_hp_template(w, c, size_t(n), name)) return VALUE_NONE;
        fill_b_type(w, slot, name);
        append_blank(w, result, name);
        return VALUE_INTEGRAL;
      }
      return VALUE_NONE;
  }
  ++c.p;
  append_blank(w, result, word);
  return kind;
}

// The class of a member pointer, prepended to the declarator.
bool member_class(old_demangle_work &w, old_cursor &c, std::string &d) {
  char ch = c.peek();
  if (is_digit(ch)) {
    int n = consume_count(c);
    if (n < 0 || size_t(n) > c.left()) return false;
    pre(w, d, std::string_view(c.p, size_t(n)));
    c.p += n;
    return true;
  }
  if (ch == 'X' || ch == 'Y') {
    ++c.p;
    std::string t;
    if (!template_param_ref(w, c, t)) return false;
    pre(w, d, t);
    return true;
  }
  if (ch == 't') {
    std::string t;
    if (!demangle_template(w, c, t, nullptr, true, true)) return false;
    pre(w, d, t);
    return true;
  }
  if (ch == 'Q') return demangle_qualified(w, c, d, false, false);
  return false;
}

// One argument of a list: a pending repeat, an 'n' repeat, or a type.
bool demangle_arg(old_demangle_work &w, old_cursor &c, std::string &result) {
  if (w.repeats > 0) {
    --w.repeats;
    if (!w.have_last) return false;
    app(w, result, w.last_argument);
    return true;
  }
  if (c.peek() == 'n') {
    ++c.p;
    int r = consume_count(c);
    if (r <= 0) return false;
    // A repeat count of two or more digits must be closed by '_', as in "n12_"; a single digit
    // stands alone, as in "n3".
    if (r > 9) {
      if (c.peek() != '_') return false;
      ++c.p;
    }
    if (!w.have_last || !charge(w, size_t(r))) return false;
    // This call prints one of the copies itself. For "n3" it charges 3, leaves 2 pending and
    // appends the text once, and the next two calls supply the rest.
    w.repeats = r - 1;
    app(w, result, w.last_argument);
    return true;
  }
  const char *start = c.p;
  std::string arg;
  if (demangle_type(w, c, arg) == VALUE_NONE) return false;
  w.last_argument = arg;
  w.have_last = true;
  app(w, result, arg);
  // What is remembered is the mangled text, not the printed one, because a later 'T' or 'N' parses
  // it again. It must be taken after demangle_type has moved the cursor to the end of the type.
  remember_type(w, start, size_t(c.p - start));
  return true;
}

}  // namespace

// Collects modifiers into `d` from the outside in, then reads a base type and appends the base, a
// blank and `d` to `result`. For "PFi_v", 'P' gives "*", 'F' gives "(*)(int)", and the base "void"
// goes in front. The text goes to `result` only after the base has been read, so a malformed type
// leaves it as it was.
old_value_kind demangle_type(old_demangle_work &w, old_cursor &outer, std::string &result) {
  old_depth depth(w);
  if (!depth.ok()) return VALUE_NONE;
  bool ansi = w.options & DEMANGLE_OPT_ANSI;
  std::string d;
  old_value_kind kind = VALUE_NONE;
  // 'T' continues the type in a remembered text; a copy, since the
  // remembered vector may grow while it is read.
  std::string remembered;
  old_cursor sub{};
  // After a 'T' the rest of the type comes from `sub`, while `outer` stays just behind the
  // reference, which is where the caller must resume. Code below therefore has to read through
  // `c`, not `outer`.
  old_cursor *c = &outer;
  for (bool done = false; !done;) {
    if (spent(w)) return VALUE_NONE;
    switch (c->peek()) {
      case 'P':
      case 'p':
        ++c->p;
        if (!style_java(w)) pre(w, d, "*");
        // The first pointer or reference decides the kind, since it is the outermost one. "PCc" is
        // VALUE_POINTER although its base is a char, so a template value of that type is read as a
        // symbol rather than a character.
        if (kind == VALUE_NONE) kind = VALUE_POINTER;
        break;
      case 'R':
        ++c->p;
        pre(w, d, "&");
        if (kind == VALUE_NONE) kind = VALUE_REFERENCE;
        break;
      case 'A': {
        ++c->p;
        wrap_if_pointer(w, d);
        app(w, d, "[");
        // "A10_c" puts "[10]" into the declarator and prints "char [10]"; "A_c" has no bound and
        // gives "[]".
        if (c->peek() != '_') {
          std::string v;
          if (!demangle_template_value(w, *c, v, VALUE_INTEGRAL)) return VALUE_NONE;
          app(w, d, v);
        }
        if (c->peek() == '_') ++c->p;
        app(w, d, "]");
        break;
      }
      case 'T': {
        ++c->p;
        int n = short_count(*c);
        if (n < 0 || size_t(n) >= w.types.size()) return VALUE_NONE;
        // The extra 1 makes even an empty remembered text cost something, so a chain of references
        // from one text to the next uses up the work budget instead of looping forever.
        if (!charge(w, w.types[size_t(n)].size() + 1)) return VALUE_NONE;
        // The index has to be read before this assignment: when one reference leads to another,
        // `c` already points into `remembered`, and the copy replaces that text. `sub` is then set
        // anew for the same reason.
        remembered = w.types[size_t(n)];
        sub = old_cursor{remembered.data(), remembered.data() + remembered.size()};
        c = &sub;
        break;
      }
      case 'F':
        ++c->p;
        wrap_if_pointer(w, d);
        if (!demangle_nested_args(w, *c, d)) return VALUE_NONE;
        if (c->peek() == '_') {
          ++c->p;
        } else if (!c->at_end()) {
          return VALUE_NONE;
        }
        done = true;
        break;
      case 'M':
      case 'O': {
        bool member_fn = c->peek() == 'M';
        ++c->p;
        // The member part is built from the inside out. With '*' already in `d` and class Foo, it
        // goes "*)", "::*)", "Foo::*)", "(Foo::*)", and a parameter list then follows on the
        // right.
        app(w, d, ")");
        if (c->peek() != 'Q') pre(w, d, scope_text(w));
        if (!member_class(w, *c, d)) return VALUE_NONE;
        pre(w, d, "(");
        int quals = 0;
        if (member_fn) {
          // These qualifiers belong to the member function, so they are kept until its parameter
          // list is written and then appended behind it. At most one code is accepted before the
          // 'F'.
          quals = qualifier_bit(c->peek());
          if (quals) ++c->p;
          if (c->peek() != 'F') return VALUE_NONE;
          ++c->p;
          if (!demangle_nested_args(w, *c, d)) return VALUE_NONE;
        }
        if (c->peek() != '_') return VALUE_NONE;
        ++c->p;
        if (ansi && quals) {
          if (!d.empty()) app(w, d, " ");
          app(w, d, qualifier_text(quals));
        }
        break;
      }
      case 'C':
      case 'V':
      case 'u':
        if (ansi) {
          if (!d.empty()) pre(w, d, " ");
          pre(w, d, qualifier_text(qualifier_bit(c->peek())));
        }
        ++c->p;
        break;
      case 'G': ++c->p; break;
      default: done = true;
    }
  }

  std::string base;
  old_value_kind base_kind = VALUE_INTEGRAL;
  switch (c->peek()) {
    case 'Q':
    case 'K':
      if (!demangle_qualified(w, *c, base, false, true)) return VALUE_NONE;
      break;
    case 'B': {
      ++c->p;
      int n = short_count(*c);
      // A number can be reserved before its text is known, so a class name whose own template
      // arguments refer back to it is refused here.
      if (n < 0 || size_t(n) >= w.b_types.size() || !w.b_types[size_t(n)].filled) return VALUE_NONE;
      app(w, base, w.b_types[size_t(n)].text);
      break;
    }
    case 'X':
    case 'Y':
      ++c->p;
      if (!template_param_ref(w, *c, base)) return VALUE_NONE;
      break;
    default:
      base_kind = fundamental_type(w, *c, base);
      if (base_kind == VALUE_NONE) return VALUE_NONE;
  }
  if (spent(w)) return VALUE_NONE;
  app(w, result, base);
  if (!d.empty()) {
    app(w, result, " ");
    app(w, result, d);
  }
  if (spent(w)) return VALUE_NONE;
  // The kind of the modifiers takes precedence over that of the base; a plain type or an array
  // reports the base kind.
  return kind != VALUE_NONE ? kind : base_kind;
}

// Reads arguments up to '_', 'e' or the end of the text and leaves a '_' for the caller. With
// DEMANGLE_OPT_PARAMS off nothing is printed, but the arguments are still parsed in full, since
// the cursor must advance and later references need the remembered types.
bool demangle_args(old_demangle_work &w, old_cursor &c, std::string &decl) {
  bool print = w.options & DEMANGLE_OPT_PARAMS;
  if (print) {
    app(w, decl, "(");
    if (c.at_end()) app(w, decl, "void");
  }
  bool first = true;
  std::string arg;
  while ((!c.at_end() && c.peek() != '_' && c.peek() != 'e') || w.repeats > 0) {
    if (spent(w)) return false;
    if (c.peek() == 'N' || c.peek() == 'T') {
      bool repeat = c.peek() == 'N';
      ++c.p;
      int r = 1;
      if (repeat) {
        r = short_count(c);
        if (r < 0) return false;
      }
      int t;
      // These styles use plain decimal indexes once ten types are remembered, so the digits are
      // read as one number. Below ten, the index goes through short_count.
      if ((w.options & (DEMANGLE_STYLE_ARM | DEMANGLE_STYLE_HP | DEMANGLE_STYLE_EDG)) &&
          w.types.size() >= 10) {
        t = consume_count(c);
        if (t <= 0) return false;
      } else {
        t = short_count(c);
      }
      // The cfront styles count arguments from 1, so "T1" means w.types[0]. An index of 0 becomes
      // -1 and fails the range check.
      if (style_cfront(w)) --t;
      if (t < 0 || size_t(t) >= w.types.size()) return false;
      // Every repeat costs at least a step: a hostile count fails here
      // before anything is repeated.
      if (!charge(w, size_t(r))) return false;
      // Copies still pending from an earlier 'n' come first and do not use up `r`, because the
      // left side of the test skips the decrement. With 2 pending and a "T" reference, the body
      // runs three times, and only the last run parses the remembered text.
      while (w.repeats > 0 || --r >= 0) {
        if (spent(w)) return false;
        // A copy, since demangle_arg below can remember further types while the cursor is still
        // reading this text.
        std::string text = w.types[size_t(t)];
        old_cursor sub{text.data(), text.data() + text.size()};
        if (!first && print) app(w, decl, ", ");
        arg.clear();
        if (!demangle_arg(w, sub, arg)) return false;
        if (print) app(w, decl, arg);
        first = false;
      }
    } else {
      if (!first && print) app(w, decl, ", ");
      arg.clear();
      if (!demangle_arg(w, c, arg)) return false;
      if (print) app(w, decl, arg);
      first = false;
    }
  }
  if (c.peek() == 'e') {
    ++c.p;
    if (print) {
      // The ellipsis takes a comma without a blank: "ie" prints "(int,...)", and "e" alone prints
      // "(...)".
      if (!first) app(w, decl, ",");
      app(w, decl, "...");
    }
  }
  if (print) app(w, decl, ")");
  return !spent(w);
}

// The repeat state belongs to one argument list. A function type inside an argument starts with
// none, and the outer list gets its own back afterwards, so an 'n' always repeats an argument of
// its own list. The state is restored on failure too, which is why the result is held in `ok`
// instead of returning early.
bool demangle_nested_args(old_demangle_work &w, old_cursor &c, std::string &decl) {
  ++w.nested_args;
  std::string saved_last = std::move(w.last_argument);
  bool saved_have = w.have_last;
  int saved_repeats = w.repeats;
  w.last_argument.clear();
  w.have_last = false;
  w.repeats = 0;
  bool ok = demangle_args(w, c, decl);
  w.last_argument = std::move(saved_last);
  w.have_last = saved_have;
  w.repeats = saved_repeats;
  --w.nested_args;
  return ok;
}

// Installs an array of `count` empty slots for the parameters of a function template. References
// to the previous array are not to be kept across this call, since it may be freed.
void replace_template_args(old_demangle_work &w, size_t count) {
  if (w.template_args) {
    // An open backtracking point may still restore the old array.
    if (w.open_points > 0)
      w.retired_args.push_back(std::move(w.template_args));
    else
      w.template_args.reset();
  }
  w.template_args = std::make_unique<old_targs>(count);
}

namespace {

// A template template parameter after 'z': "template <class, ...> class N".
bool template_template_parm(old_demangle_work &w, old_cursor &c, std::string &s,
                            std::string &name) {
  old_depth depth(w);
  if (!depth.ok()) return false;
  app(w, s, "template <");
  int n = short_count(c);
  if (n < 0 || size_t(n) > c.left()) return false;
  for (int i = 0; i < n; ++i) {
    if (spent(w)) return false;
    if (i) app(w, s, ", ");
    if (c.peek() == 'Z') {
      ++c.p;
      app(w, s, "class");
    } else if (c.peek() == 'z') {
      ++c.p;
      std::string inner_name;
      if (!template_template_parm(w, c, s, inner_name)) return false;
    } else {
      std::string t;
      if (demangle_type(w, c, t) == VALUE_NONE) return false;
      app(w, s, t);
    }
  }
  // Keeps two closing brackets apart, because older C++ reads ">>" as a shift operator.
  if (!s.empty() && s.back() == '>') app(w, s, " ");
  app(w, s, "> class");
  int len = consume_count(c);
  if (len > 0 && size_t(len) <= c.left()) {
    name.assign(c.p, size_t(len));
    app(w, s, " ");
    app(w, s, name);
    c.p += len;
  }
  return true;
}

}  // namespace

// Appends "name<args>" to `tname`, with the cursor on the 't'. "t3Foo2Zii10" gives the name Foo
// and 2 arguments: 'Z' with type int, then a value of type int, so "Foo<int, 10>". When `is_type`
// is false there is no name to read, and the arguments are stored in w.template_args for later 'X'
// and 'Y' references.
bool demangle_template(old_demangle_work &w, old_cursor &c, std::string &tname,
                       std::string *trawname, bool is_type, bool remember) {
  old_depth depth(w);
  if (!depth.ok()) return false;
  ++c.p;  // 't'
  bool java_array = false;
  if (is_type) {
    if (c.peek() == 'z') {
      ++c.p;
      if (c.at_end()) return false;
      // Skips the letter between 'z' and the parameter's counts.
      ++c.p;
      std::string t;
      if (!template_param_ref(w, c, t)) return false;
      app(w, tname, t);
      if (trawname) *trawname = t;
    } else {
      int n = consume_count(c);
      if (n <= 0 || size_t(n) > c.left()) return false;
      // A Java array is printed as its element type followed by "[]", so the template name and
      // both angle brackets are left out.
      if (style_java(w) && c.starts("JArray1Z")) java_array = true;
      if (!java_array) app(w, tname, std::string_view(c.p, size_t(n)));
      if (trawname) trawname->assign(c.p, size_t(n));
      c.p += n;
    }
  }
  if (!java_array) app(w, tname, "<");
  int r = short_count(c);
  // Every argument takes at least one character.
  if (r <= 0 || size_t(r) > c.left()) return false;
  // The slots must exist before the first argument is read, because an argument may refer to those
  // before it.
  if (!is_type) replace_template_args(w, size_t(r));
  for (int i = 0; i < r; ++i) {
    if (spent(w)) return false;
    if (i) app(w, tname, ", ");
    std::string s;
    std::string stored;
    bool have_stored = false;
    if (c.peek() == 'Z') {
      ++c.p;
      if (demangle_type(w, c, s) == VALUE_NONE) return false;
    } else if (c.peek() == 'z') {
      ++c.p;
      std::string name;
      if (!template_template_parm(w, c, s, name)) return false;
      // Later references print just the parameter's name, while the full "template <...> class"
      // heading in `s` goes only into the argument list.
      stored = name;
      have_stored = true;
    } else {
      // The type text is thrown away; its kind alone is needed to read the value that follows.
      std::string type;
      old_value_kind kind = demangle_type(w, c, type);
      if (kind == VALUE_NONE) return false;
      if (!demangle_template_value(w, c, s, kind)) return false;
    }
    app(w, tname, s);
    if (!is_type) {
      old_slot &slot = (*w.template_args)[size_t(i)];
      slot.text = have_stored ? stored : s;
      slot.filled = true;
    }
  }
  if (java_array) {
    app(w, tname, "[]");
  } else {
    if (!tname.empty() && tname.back() == '>') app(w, tname, " ");
    app(w, tname, ">");
  }
  // The number is taken after the arguments, so templates nested inside get lower numbers than the
  // one around them. Plain class names in fundamental_type do it the other way round.
  if (is_type && remember) fill_b_type(w, reserve_b_type(w), tname);
  return !spent(w);
}

namespace {

bool append_count(old_demangle_work &w, std::string &s, int v) {
  if (v < 0) return false;
  app(w, s, std::to_string(v));
  return true;
}

// 'E' operand operator operand ... 'W'.
bool template_expression(old_demangle_work &w, old_cursor &c, std::string &s, old_value_kind kind) {
  ++c.p;  // 'E'
  app(w, s, "(");
  bool need_operator = false;
  while (!c.at_end() && c.peek() != 'W') {
    if (spent(w)) return false;
    if (need_operator) {
      const old_operator *op = nullptr;
      // The first table entry whose code begins the remaining text wins, so where one code is a
      // prefix of another the longer one must stand earlier in the table.
      for (size_t i = 0; i < old_operator_count && !op; ++i)
        if (c.starts(old_operator_table[i].code)) op = &old_operator_table[i];
      if (!op) return false;
      app(w, s, " ");
      app(w, s, op->text);
      app(w, s, " ");
      c.p += std::strlen(op->code);
    } else if (!demangle_template_value(w, c, s, kind)) {
      return false;
    }
    need_operator = !need_operator;
  }
  if (c.at_end()) return false;
  app(w, s, ")");
  ++c.p;  // 'W'
  return true;
}

}  // namespace

// Appends one literal, spelled according to the `kind` that demangle_type returned for its type. A
// 'Y' reference is possible for every kind, so it is tested first.
bool demangle_template_value(old_demangle_work &w, old_cursor &c, std::string &s,
                             old_value_kind kind) {
  old_depth depth(w);
  if (!depth.ok()) return false;
  if (c.peek() == 'Y') {
    ++c.p;
    return template_param_ref(w, c, s);
  }
  switch (kind) {
    case VALUE_INTEGRAL: {
      char ch = c.peek();
      if (ch == 'E') return template_expression(w, c, s, kind);
      if (ch == 'Q' || ch == 'K') return demangle_qualified(w, c, s, false, true);
      // The leading '_' of a negative number is matched by one behind it: "_m12_" prints "-12" and
      // uses up both. In the bare form "m12" a following '_' is not part of the number and stays
      // for the caller.
      if (ch == '_' && c.peek(1) == 'm') {
        c.p += 2;
        app(w, s, "-");
        int v = consume_count(c);
        if (!append_count(w, s, v)) return false;
        if (c.peek() == '_') ++c.p;
        return true;
      }
      if (ch == 'm') {
        ++c.p;
        app(w, s, "-");
        return append_count(w, s, consume_count(c));
      }
      if (ch == '_') return append_count(w, s, count_with_underscores(c));
      if (is_digit(ch)) return append_count(w, s, consume_count(c));
      return false;
    }
    case VALUE_CHAR: {
      if (c.peek() == 'm') {
        ++c.p;
        app(w, s, "-");
      }
      int v = consume_count(c);
      if (v <= 0) return false;
      // The number is a character code, so 65 prints 'A' in quotes. Zero is refused above, which
      // keeps a null byte out of the text.
      char q[4] = {'\'', char(v), '\'', 0};
      app(w, s, std::string_view(q, 3));
      return true;
    }
    case VALUE_BOOL: {
      int v = consume_count(c);
      if (v == 0) {
        app(w, s, "false");
      } else if (v == 1) {
        app(w, s, "true");
      } else {
        return false;
      }
      return true;
    }
    case VALUE_REAL: {
      if (c.peek() == 'E') return template_expression(w, c, s, kind);
      const char *start = c.p;
      if (c.peek() == 'm') ++c.p;
      while (is_digit(c.peek())) ++c.p;
      if (c.peek() == '.') {
        ++c.p;
        while (is_digit(c.peek())) ++c.p;
      }
      if (c.peek() == 'e') {
        ++c.p;
        while (is_digit(c.peek())) ++c.p;
      }
      std::string_view text(start, size_t(c.p - start));
      // The scan ran over the raw text, so the 'm' that stands for a minus sign is replaced here:
      // "m1.5e3" prints "-1.5e3".
      if (!text.empty() && text[0] == 'm') {
        app(w, s, "-");
        text.remove_prefix(1);
      }
      app(w, s, text);
      return true;
    }
    case VALUE_POINTER:
    case VALUE_REFERENCE: {
      if (c.peek() == 'Q') return demangle_qualified(w, c, s, false, true);
      int n = consume_count(c);
      if (n < 0 || size_t(n) > c.left()) return false;
      // A symbol of length zero is the null pointer.
      if (n == 0) {
        app(w, s, "0");
        return true;
      }
      std::string_view raw(c.p, size_t(n));
      c.p += n;
      std::string name;
      if (kind == VALUE_POINTER) app(w, s, "&");
      // The symbol is usually a mangled name itself; when it can't be demangled its raw text is
      // printed and the value still succeeds.
      if (demangle_nested(w, raw, w.options, name))
        app(w, s, name);
      else
        app(w, s, raw);
      return !spent(w);
    }
    case VALUE_NONE: break;
  }
  return false;
}

namespace {

// Finds `marker` inside [s, s + n); the offset or npos.
size_t find_in(const char *s, size_t n, std::string_view marker) {
  return std::string_view(s, n).find(marker);
}

}  // namespace

// HP's "name X args": 'A' address, 'S'/'U' integer, 'T' type.
bool hp_template_args(old_demangle_work &w, old_cursor &c, std::string &out) {
  app(w, out, "<");
  bool first = true;
  for (;;) {
    if (spent(w)) return false;
    std::string arg;
    char ch = c.peek();
    bool ok = true;
    if (ch == 'A') {
      ++c.p;
      int n = consume_count(c);
      if (n <= 0 || size_t(n) > c.left()) {
        ok = false;
      } else {
        std::string_view raw(c.p, size_t(n));
        c.p += n;
        std::string name;
        app(w, arg, "&");
        if (demangle_nested(w, raw, w.options, name))
          app(w, arg, name);
        else
          app(w, arg, raw);
      }
    } else if (ch == 'S' || ch == 'U') {
      ++c.p;
      char form = c.peek();
      const char *start;
      // 'N' and 'P' give the sign of the digits that follow, so "SN5" prints "-5" and "UP5" prints
      // "5U".
      if (form == 'N' || form == 'P') {
        ++c.p;
        start = c.p;
        while (is_digit(c.peek())) ++c.p;
        if (c.p == start) {
          ok = false;
        } else {
          if (form == 'N') app(w, arg, "-");
          app(w, arg, std::string_view(start, size_t(c.p - start)));
        }
      } else if (form == 'M') {
        ++c.p;
        app(w, arg, "-2147483648");
      } else {
        ok = false;
      }
      if (ok && ch == 'U') app(w, arg, "U");
    } else if (ch == 'T') {
      ++c.p;
      if (demangle_type(w, c, arg) == VALUE_NONE) ok = false;
    } else {
      ok = false;
    }
    if (!ok) break;
    if (!first) app(w, out, ",");
    app(w, out, arg);
    first = false;
    if (c.peek() == '_' || c.at_end()) break;
  }
  app(w, out, ">");
  if (c.peek() == '_') ++c.p;
  return !spent(w);
}

namespace {

// ARM and EDG literal after 'L': an optional '-', an optional '+', digits.
bool arm_literal(old_demangle_work &w, old_cursor &c, std::string &out) {
  if (c.peek() == '-') {
    app(w, out, "-");
    ++c.p;
  }
  if (c.peek() == '+') ++c.p;
  if (!is_digit(c.peek())) return false;
  const char *start = c.p;
  while (is_digit(c.peek())) ++c.p;
  app(w, out, std::string_view(start, size_t(c.p - start)));
  return true;
}

}  // namespace

// Appends the class name in the next `n` characters, expanding template arguments packed into it
// or, for HP, placed behind it. The caller must have checked that `n` characters are left. On
// success the cursor normally ends behind what was read, which in the HP form is beyond those `n`
// characters.
bool demangle_arm_hp_template(old_demangle_work &w, old_cursor &c, size_t n, std::string &out) {
  old_depth depth(w);
  if (!depth.ok()) return false;
  const char *start = c.p;
  const char *name_end = c.p + n;
  int saved_options = w.options;

  if (style_hp(w) && n < c.left() && start[n] == 'X') {
    size_t lt = find_in(start, n, "<");
    app(w, out, std::string_view(start, lt == std::string_view::npos ? n : lt));
    // -1 means not yet set, so the first name to get here fixes the position, and names nested in
    // its arguments can't move it.
    if (w.template_start == -1) w.template_start = int(out.size());
    c.p = name_end + 1;
    // Function types among the arguments need their parameter lists even when the caller asked for
    // none, and demangle_args prints those only with this bit. The saved options must be put back
    // before returning.
    w.options |= DEMANGLE_OPT_PARAMS;
    bool ok = hp_template_args(w, c, out);
    w.options = saved_options;
    return ok;
  }

  // The marker of an ARM/EDG template inside the name: the marker, a
  // count, and exactly that many characters to the end of the name, the
  // first of them '_'.
  size_t mpos = std::string_view::npos;
  size_t mlen = 0;
  std::string_view marker;
  auto first_marker = [&](std::string_view m) {
    size_t at = find_in(start, n, m);
    if (at != std::string_view::npos && (mpos == std::string_view::npos || at < mpos)) {
      mpos = at;
      marker = m;
    }
  };
  if (style_arm(w) || style_hp(w)) {
    first_marker("__pt__");
  } else if (style_auto(w) || style_edg(w)) {
    // The order of this list decides, not the position in the name: a marker is searched for only
    // when the ones before it were not found. The short "__S" therefore comes last.
    for (std::string_view m : {"__tm__", "__ps__", "__pt__", "__S"})
      if (mpos == std::string_view::npos) first_marker(m);
  }
  if (mpos != std::string_view::npos) {
    old_cursor k{start + mpos + marker.size(), name_end};
    int len = consume_count(k);
    // For "foo__pt__3_ic" the marker is at 3 and the count 3 covers "_ic" exactly, so `mlen` is 7
    // and the arguments start at 3 + 7 + 1 = 11, giving "foo<int,char>". If the count doesn't fit,
    // the marker is taken as part of an ordinary name.
    if (len > 0 && size_t(len) == k.left() && k.peek() == '_')
      mlen = size_t(k.p - (start + mpos));
    else
      mpos = std::string_view::npos;
  }
  if (mpos != std::string_view::npos) {
    app(w, out, std::string_view(start, mpos));
    if (w.template_start == -1) w.template_start = int(out.size());
    app(w, out, "<");
    old_cursor args{start + mpos + mlen + 1, name_end};
    w.options |= DEMANGLE_OPT_PARAMS;
    bool stopped = false;
    while (!args.at_end()) {
      if (spent(w)) break;
      std::string arg;
      bool ok = true;
      if (args.peek() == 'X') {
        ++args.p;
        std::string t;
        if (demangle_type(w, args, t) == VALUE_NONE || args.peek() != 'L') {
          ok = false;
        } else {
          ++args.p;
          app(w, arg, "(");
          app(w, arg, t);
          app(w, arg, ")");
          ok = arm_literal(w, args, arg);
        }
      } else if (args.peek() == 'L') {
        ++args.p;
        ok = arm_literal(w, args, arg);
      } else {
        const char *before = args.p;
        ok = demangle_type(w, args, arg) != VALUE_NONE;
        // An argument that starts with '_' succeeds as an empty type without moving the cursor, so
        // the loop would never end. Stopping here puts the cursor back at the start of the name
        // and returns true, and a caller can tell from the unmoved cursor that the name wasn't
        // consumed.
        if (ok && args.p == before) {
          stopped = true;
          break;
        }
      }
      if (!ok) break;
      app(w, out, arg);
      app(w, out, ",");
      // Each argument is followed by a comma, and the one after the last argument is taken off
      // again.
      if (args.at_end() && !out.empty()) out.pop_back();
    }
    w.options = saved_options;
    if (spent(w)) return false;
    if (stopped) {
      c.p = start;
      return true;
    }
    app(w, out, ">");
    c.p = name_end;
    return true;
  }

  // The length test comes first because characters 8 to 10 are read. The same marker must stand on
  // both sides of the 'N', as in "_GLOBAL_$N$" followed by more text.
  if (n > 10 && std::string_view(start, 8) == "_GLOBAL_" && is_marker(start[8]) &&
      start[9] == 'N' && start[10] == start[8]) {
    app(w, out, "{anonymous}");
  } else {
    app(w, out, std::string_view(start, n));
  }
  // Any value other than -1 marks the position as settled, so a template met later in the same
  // call doesn't set it.
  if (w.template_start == -1) w.template_start = 0;
  c.p = name_end;
  return true;
}

}  // namespace xol_demangle
