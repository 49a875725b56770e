// The older C++ schemes: the top level, prefixes and special names,
// signatures, function names, class and qualified names, and the old
// operator table with its two public conversions.
//
// A name of these schemes is "function__signature": "bar__3fooFi" is
// foo::bar(int), "__3foo" a constructor of foo, "_$_3foo" its destructor,
// "__pl__3fooRC3foo" foo::operator+(foo const &).  Special names cover
// virtual tables ("_vt$3foo"), static data members ("_3foo$bar"), thunks
// ("__thunk_4_bar__3foo") and type_info nodes ("__tiQ23foo3bar").  The
// cfront-derived compilers (Lucid, ARM, HP, EDG) differ in a few codes and
// in their template spellings; the style bits choose among them.
//
// A name may contain several "__"; the maker's own scheme tries each one in
// turn as the separator.  A failed try is undone by truncating what the try
// remembered (the remembered arrays only ever grow during a try), not by
// copying the whole state.  Names inside names (thunk targets, template
// values, EDG qualifiers) are demangled through demangle_nested, which keeps
// the depth and the work budget of the outer call and gives the inner name
// a working state of its own.
#include <cstdio>
#include <cstdlib>

#include <xol/sundry.h>

#include "old-work.h"

namespace xol_demangle {

// ---- Helpers ----------------------------------------------------------

bool is_marker(char c) { return c != '\0' && (c == char(cplus_marker) || c == '.' || c == '$'); }

// Takes units from the budget that a whole demangling shares, nested names included. A request
// equal to what is left already fails: with 5 left, 5 units fail while 4 succeed and leave 1.
// Failure is sticky, since the flag is tested first, so callers may ignore one result and find out
// later.
bool charge(old_demangle_work &w, size_t units) {
  old_budget &b = *w.budget;
  if (b.failed) return false;
  if (units >= size_t(b.work)) {
    b.work = 0;
    b.failed = true;
    return false;
  }
  b.work -= long(units);
  return true;
}

// When the budget cannot pay, the text is dropped without a sign and s stays as it was. A string
// built by several calls may therefore lack pieces, which is why the functions that build one end
// by testing spent() before they report success.
void app(old_demangle_work &w, std::string &s, std::string_view t) {
  if (charge(w, t.size() + 1)) s.append(t);
}

// Names are largely built from right to left: the function name first, then its class and scopes
// in front of it. Putting 3 characters before 160 costs 3 + 1 + 10 = 14 units.
void pre(old_demangle_work &w, std::string &s, std::string_view t) {
  // A prepend moves the text already there; count that too.
  if (charge(w, t.size() + 1 + s.size() / 16)) s.insert(0, t);
}

// Reads a decimal count, returning -1 without moving when there is no digit. A count above
// 0x7fffffff also gives -1, but its digits are all consumed, so a caller that wants to try
// something else must put the cursor back itself.
int consume_count(old_cursor &c) {
  if (!is_digit(c.peek())) return -1;
  long long v = 0;
  bool overflow = false;
  while (is_digit(c.peek())) {
    // Once the value is too large the arithmetic stops and only the cursor moves on, so v cannot
    // overflow however long the run of digits is.
    if (!overflow) {
      v = v * 10 + (c.peek() - '0');
      if (v > 0x7fffffff) overflow = true;
    }
    ++c.p;
  }
  return overflow ? -1 : int(v);
}

// Reads an index in one of two spellings: a single digit, or several digits between underscores.
// "5" gives 5, "_12_" gives 12, and a bare "12" gives 1 and leaves the "2" for the next reader. On
// -1 the cursor may already have moved.
int count_with_underscores(old_cursor &c) {
  if (c.peek() == '_') {
    ++c.p;
    if (!is_digit(c.peek())) return -1;
    int v = consume_count(c);
    if (v < 0 || c.peek() != '_') return -1;
    ++c.p;
    return v;
  }
  if (!is_digit(c.peek())) return -1;
  int v = c.peek() - '0';
  ++c.p;
  return v;
}

// Like the count with underscores, but the long form has only the closing one: "12_" gives 12,
// while "12F" gives 1 and leaves "2F".
int short_count(old_cursor &c) {
  if (!is_digit(c.peek())) return -1;
  int first = c.peek() - '0';
  if (is_digit(c.peek(1))) {
    // The look ahead runs on a copy, because only the character after the digits tells whether
    // they form one number. If it is not an underscore, c must still be at the first digit.
    old_cursor k{c.p, c.end};
    int v = consume_count(k);
    if (k.peek() == '_') {
      if (v < 0) return -1;
      c.p = k.p + 1;
      return v;
    }
  }
  ++c.p;
  return first;
}

// The index is the sum of the bits from qualifier_bit: 1 + 2 gives "const volatile", 1 + 4 gives
// "const __restrict". Values outside 0 to 7 give the empty text.
const char *qualifier_text(int bits) {
  static const char *const texts[8] = {"",
                                       "const",
                                       "volatile",
                                       "const volatile",
                                       "__restrict",
                                       "const __restrict",
                                       "volatile __restrict",
                                       "const volatile __restrict"};
  return bits >= 0 && bits < 8 ? texts[bits] : "";
}

int qualifier_bit(char code) {
  switch (code) {
    case 'C': return 1;
    case 'V': return 2;
    case 'u': return 4;
    default: return 0;
  }
}

// Stores the mangled spelling, not the printed one. Nothing is stored while nested_args is
// positive, so a type met there takes no index and the numbering of the outer types stays as it
// was.
void remember_type(old_demangle_work &w, const char *start, size_t length) {
  if (w.nested_args > 0) return;
  if (!charge(w, length + 1)) return;
  w.types.emplace_back(start, length);
}

void remember_k_type(old_demangle_work &w, std::string_view text) {
  if (charge(w, text.size() + 1)) w.k_types.emplace_back(text);
}

// Gives out the index before the name is known, so that names are numbered in the order of these
// calls even if reading one adds others. The entry is added even when the charge fails, so the
// returned slot exists in any case.
int reserve_b_type(old_demangle_work &w) {
  charge(w, 1);
  w.b_types.emplace_back();
  return int(w.b_types.size() - 1);
}

// Sets the flag last, after the text is in place. The 'B' case of demangle_signature refuses an
// unfilled slot, so a name cannot refer to itself while it is still being read.
void fill_b_type(old_demangle_work &w, int slot, std::string_view text) {
  if (slot < 0 || size_t(slot) >= w.b_types.size() || !charge(w, text.size() + 1)) return;
  w.b_types[size_t(slot)].text.assign(text);
  w.b_types[size_t(slot)].filled = true;
}

void forget_types(old_demangle_work &w) { w.types.clear(); }

// ---- The old operator table ---------------------------------------------

const old_operator old_operator_table[] = {
    {"nw", " new", 2},
    {"dl", " delete", 2},
    {"new", " new", 0},
    {"delete", " delete", 0},
    {"vn", " new []", 2},
    {"vd", " delete []", 2},
    {"as", "=", 2},
    {"ne", "!=", 2},
    {"eq", "==", 2},
    {"ge", ">=", 2},
    {"gt", ">", 2},
    {"le", "<=", 2},
    {"lt", "<", 2},
    {"plus", "+", 0},
    {"pl", "+", 2},
    {"apl", "+=", 2},
    {"minus", "-", 0},
    {"mi", "-", 2},
    {"ami", "-=", 2},
    {"mult", "*", 0},
    {"ml", "*", 2},
    {"amu", "*=", 2},
    {"aml", "*=", 2},
    {"convert", "+", 0},
    {"negate", "-", 0},
    {"trunc_mod", "%", 0},
    {"md", "%", 2},
    {"amd", "%=", 2},
    {"trunc_div", "/", 0},
    {"dv", "/", 2},
    {"adv", "/=", 2},
    {"truth_andif", "&&", 0},
    {"aa", "&&", 2},
    {"truth_orif", "||", 0},
    {"oo", "||", 2},
    {"truth_not", "!", 0},
    {"nt", "!", 2},
    {"postincrement", "++", 0},
    {"pp", "++", 2},
    {"postdecrement", "--", 0},
    {"mm", "--", 2},
    {"bit_ior", "|", 0},
    {"or", "|", 2},
    {"aor", "|=", 2},
    {"bit_xor", "^", 0},
    {"er", "^", 2},
    {"aer", "^=", 2},
    {"bit_and", "&", 0},
    {"ad", "&", 2},
    {"aad", "&=", 2},
    {"bit_not", "~", 0},
    {"co", "~", 2},
    {"call", "()", 0},
    {"cl", "()", 2},
    {"alshift", "<<", 0},
    {"ls", "<<", 2},
    {"als", "<<=", 2},
    {"arshift", ">>", 0},
    {"rs", ">>", 2},
    {"ars", ">>=", 2},
    {"component", "->", 0},
    {"pt", "->", 2},
    {"rf", "->", 2},
    {"indirect", "*", 0},
    {"method_call", "->()", 0},
    {"addr", "&", 0},
    {"array", "[]", 0},
    {"vc", "[]", 2},
    {"compound", ", ", 0},
    {"cm", ", ", 2},
    {"cond", "?:", 0},
    {"cn", "?:", 2},
    {"max", ">?", 0},
    {"mx", ">?", 2},
    {"min", "<?", 0},
    {"mn", "<?", 2},
    {"nop", "", 0},
    {"rm", "->*", 2},
    {"sz", "sizeof ", 2},
};
const size_t old_operator_count = sizeof old_operator_table / sizeof old_operator_table[0];
// Adding or removing a row must change this number too. Row order matters as well: both lookups
// return the first row that matches.
static_assert(sizeof old_operator_table / sizeof old_operator_table[0] == 79);

namespace {

const old_operator *operator_by_code(std::string_view code) {
  for (const old_operator &op : old_operator_table)
    if (code == op.code) return &op;
  return nullptr;
}

// ---- Backtracking points -------------------------------------------------

// What a try may change.  The remembered arrays only grow during a try, so
// their sizes are enough to undo it.
struct old_point {
  // Sizes at the time of the point; restoring cuts the arrays back to them. This works only as
  // long as no try removes or rewrites an entry that was there before it.
  size_t types, k_types, b_types;
  int ctor_state, dtor_state, static_member, template_start, member_quals, import_stub;
  // A plain pointer that owns nothing: it only identifies the array that was in force. Ownership
  // stays with template_args or, once the try has replaced that array, with retired_args.
  old_targs *template_args;
  size_t retired;
  int nested_args, repeats;
  bool have_last;
  // Kept as a full copy, because a try can replace this string and a size would not bring the old
  // text back.
  std::string last_argument;
};

// Records the state before a try. Each call must be paired with one close_point, whether the try
// succeeds or fails, and restore_point does not do the closing. The copy of last_argument is
// charged, since a name with many separators opens many points.
old_point open_point(old_demangle_work &w) {
  ++w.open_points;
  charge(w, w.last_argument.size() + 1);
  return old_point{w.types.size(), w.k_types.size(),      w.b_types.size(),      w.ctor_state,
                   w.dtor_state,   w.static_member,       w.template_start,      w.member_quals,
                   w.import_stub,  w.template_args.get(), w.retired_args.size(), w.nested_args,
                   w.repeats,      w.have_last,           w.last_argument};
}

void restore_point(old_demangle_work &w, old_point &p) {
  if (w.types.size() > p.types) w.types.resize(p.types);
  if (w.k_types.size() > p.k_types) w.k_types.resize(p.k_types);
  if (w.b_types.size() > p.b_types) w.b_types.resize(p.b_types);
  w.ctor_state = p.ctor_state;
  w.dtor_state = p.dtor_state;
  w.static_member = p.static_member;
  w.template_start = p.template_start;
  w.member_quals = p.member_quals;
  w.import_stub = p.import_stub;
  if (w.template_args.get() != p.template_args) {
    // The array in force at the point was retired by the try: take it back
    // and free everything the try made since.
    std::unique_ptr<old_targs> old;
    // The array in force at the point is looked for at index p.retired, the first entry added
    // since then. It has to be moved out before the resize below, which would otherwise destroy
    // it.
    if (p.template_args && p.retired < w.retired_args.size() &&
        w.retired_args[p.retired].get() == p.template_args)
      old = std::move(w.retired_args[p.retired]);
    w.template_args = std::move(old);
  }
  if (w.retired_args.size() > p.retired) w.retired_args.resize(p.retired);
  w.nested_args = p.nested_args;
  w.repeats = p.repeats;
  w.have_last = p.have_last;
  // The saved string is moved out, so a point can be restored only once; the separator loop opens
  // a new one for each try.
  w.last_argument = std::move(p.last_argument);
}

void close_point(old_demangle_work &w) { --w.open_points; }

// The "__" at or after `from`, moved to the last pair of a longer run of
// underscores; null when there is none.
const char *find_separator(const char *from, const char *end) {
  for (const char *s = from; s + 1 < end; ++s) {
    // In "a___b" the result is the second underscore, so the name is "a_" and the signature "b".
    // Extra underscores thus go to the function name and the signature never starts with one from
    // the same run.
    if (s[0] == '_' && s[1] == '_') {
      while (s + 2 < end && s[2] == '_') ++s;
      return s;
    }
  }
  return nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool demangle_signature(old_demangle_work &w, old_cursor &c, std::string &decl);
bool internal_demangle(old_demangle_work &w, std::string_view mangled, std::string &result);

// ---- Class names -----------------------------------------------------------

// A class name in the signature: a count and that many characters.  It
// completes a pending constructor or destructor.
bool demangle_class(old_demangle_work &w, old_cursor &c, std::string &decl) {
  int n = consume_count(c);
  if (n < 0 || size_t(n) > c.left()) return false;
  // The slot is taken before the name is read, so this class gets a lower index than any 'B' names
  // its template arguments may add.
  int slot = reserve_b_type(w);
  std::string name;
  if (!demangle_arm_hp_template(w, c, size_t(n), name)) return false;
  // Bit 0 of these states means that a constructor or destructor still needs its name, while the
  // value 2 marks the global ones. With a constructor pending and decl empty, "3foo" puts in
  // "foo", then the scope text, then "foo" again: "foo::foo". A destructor gives "foo::~foo".
  if ((w.dtor_state & 1) || (w.ctor_state & 1)) {
    std::string_view plain = name;
    // When template_start lies within the name, only the part before it becomes the constructor's
    // or destructor's own name. The values 0 and -1 mean there is no such cut.
    if (w.template_start != 0 && w.template_start != -1 && size_t(w.template_start) <= plain.size())
      plain = plain.substr(0, size_t(w.template_start));
    pre(w, decl, plain);
    if (w.dtor_state & 1) {
      pre(w, decl, "~");
      --w.dtor_state;
    } else {
      --w.ctor_state;
    }
  }
  remember_k_type(w, name);
  fill_b_type(w, slot, name);
  pre(w, decl, scope_text(w));
  pre(w, decl, name);
  return !spent(w);
}

// ---- Function names ----------------------------------------------------

bool type_text(old_demangle_work &w, std::string_view mangled, std::string &out) {
  old_cursor c{mangled.data(), mangled.data() + mangled.size()};
  return demangle_type(w, c, out) != VALUE_NONE;
}

// The operator conversions shared by function names and
// cplus_demangle_opname.  `name` is the whole function name; false when it
// is not one of the operator forms.
bool operator_name(old_demangle_work &w, std::string_view name, std::string &out) {
  // The forms are told apart by prefix and length, and a name that has the shape of a table form
  // but an unknown code fails at once instead of being tried as another form. The marker forms use
  // the long codes or the short ones alike: "op$plus" and "op$pl" both give "operator+".
  bool marker_ok = name.size() > 2 && name[0] == 'o' && name[1] == 'p' && is_marker(name[2]);
  // The assignment form adds the "=" itself: "op$assign_plus" looks up "plus" and gives
  // "operator+=". It must be tested before the general form, where "assign_plus" would not be
  // found.
  if (marker_ok && name.size() >= 10 && name.substr(3, 7) == "assign_") {
    if (const old_operator *op = operator_by_code(name.substr(10))) {
      out = "operator";
      app(w, out, op->text);
      app(w, out, "=");
      return true;
    }
    return false;
  }
  if (marker_ok) {
    if (const old_operator *op = operator_by_code(name.substr(3))) {
      out = "operator";
      app(w, out, op->text);
      return true;
    }
    return false;
  }
  if (name.size() >= 5 && name.substr(0, 4) == "type" && is_marker(name[4])) {
    std::string t;
    if (!type_text(w, name.substr(5), t)) return false;
    out = "operator ";
    app(w, out, t);
    return true;
  }
  // A conversion operator: what follows "__op" is a mangled type, so "__opi" gives "operator int".
  // The test needs more than 4 characters, so a bare "__op" falls to the two-letter case below.
  if (name.size() > 4 && name.substr(0, 4) == "__op") {
    std::string t;
    if (!type_text(w, name.substr(4), t)) return false;
    out = "operator ";
    app(w, out, t);
    return true;
  }
  if (name.size() == 4 && name[0] == '_' && name[1] == '_' && is_lower(name[2]) &&
      is_lower(name[3])) {
    if (const old_operator *op = operator_by_code(name.substr(2, 2))) {
      out = "operator";
      app(w, out, op->text);
      return true;
    }
    return false;
  }
  // The letter "a" is part of the code looked up: "__apl" searches for "apl", whose text already
  // holds the "=".
  if (name.size() == 5 && name.substr(0, 3) == "__a" && is_lower(name[3]) && is_lower(name[4])) {
    if (const old_operator *op = operator_by_code(name.substr(2, 3))) {
      out = "operator";
      app(w, out, op->text);
      return true;
    }
    return false;
  }
  return false;
}

// Reads the function name [start, sep) and moves past the "__".
bool demangle_function_name(old_demangle_work &w, old_cursor &c, std::string &decl,
                            const char *start, const char *sep) {
  std::string name(start, size_t(sep - start));
  if (!charge(w, name.size() + 1)) return false;
  // From here on the cursor stands on the signature, even if the function fails; the caller's
  // saved cursor undoes that.
  c.p = sep + 2;
  if (style_hp(w) && c.peek() == 'X') {
    // The template arguments of an HP template function follow the name.
    ++c.p;
    int saved = w.options;
    // Parameters are switched on for the template arguments only, so that they are read the same
    // way whatever the caller asked for. The old options go back before ok is tested, so a failure
    // leaves them unchanged too.
    w.options |= DEMANGLE_OPT_PARAMS;
    bool ok = hp_template_args(w, c, name);
    w.options = saved;
    if (!ok) return false;
  }
  if (style_cfront(w)) {
    // The name is cleared and only the state is raised, because the text of a constructor or
    // destructor is its class name, which the signature has yet to supply.
    if (name == "__ct") {
      ++w.ctor_state;
      name.clear();
    } else if (name == "__dt") {
      ++w.dtor_state;
      name.clear();
    }
  }
  std::string op;
  if (!name.empty() && operator_name(w, name, op)) name = std::move(op);
  if (name == ".") return false;
  app(w, decl, name);
  return !spent(w);
}

// ---- Special names (the maker's own scheme) --------------------------------

// A count and that many characters, with the anonymous-namespace spelling.
bool counted_name(old_demangle_work &w, old_cursor &c, std::string &out, bool anonymous) {
  int n = consume_count(c);
  if (n < 0 || size_t(n) > c.left()) return false;
  std::string_view s(c.p, size_t(n));
  // Requiring n > 10 makes s[8], s[9] and s[10] readable. "_GLOBAL_$N$" and at least the same
  // marker at both places are needed for the anonymous spelling; what follows them is discarded.
  if (anonymous && n > 10 && starts_with(s, "_GLOBAL_") && is_marker(s[8]) && s[9] == 'N' &&
      s[10] == s[8])
    app(w, out, "{anonymous}");
  else
    app(w, out, s);
  c.p += n;
  return true;
}

bool any_marker(const old_cursor &c) {
  for (const char *s = c.p; s < c.end; ++s)
    if (is_marker(*s)) return true;
  return false;
}

// A class name at c that is qualified ('Q', or 'K' when k_too) or a
// template ('t'), appended to decl: 1 done, 0 not such a name (c is
// unchanged), -1 failed.
int class_name_into(old_demangle_work &w, old_cursor &c, std::string &decl, bool k_too) {
  char ch = c.peek();
  if (ch == 'Q' || (k_too && ch == 'K'))
    return demangle_qualified(w, c, decl, false, true) ? 1 : -1;
  if (ch != 't') return 0;
  std::string t;
  if (!demangle_template(w, c, t, nullptr, true, true)) return -1;
  app(w, decl, t);
  return 1;
}

// 1 success, 0 not a special name, -1 a special form that failed.
int special_name(old_demangle_work &w, old_cursor &c, std::string &decl) {
  // Only the "_$_" is consumed here. The class stays in the input, and demangle_signature later
  // turns "3foo" with the pending destructor into "foo::~foo".
  if (c.peek() == '_' && is_marker(c.peek(1)) && c.peek(2) == '_') {
    c.p += 3;
    ++w.dtor_state;
    return 1;
  }
  if (c.starts("__vt_") || (c.starts("_vt") && is_marker(c.peek(3)))) {
    // "__vt_" has 5 characters and "_vt" with its marker 4; the second character tells which
    // matched. The loop then joins the names between markers, so "_vt$3foo$3bar" becomes "foo::bar
    // virtual table".
    c.p += c.peek(1) == '_' ? 5 : 4;
    while (!c.at_end()) {
      if (spent(w)) return -1;
      const char *before = c.p;
      int named = class_name_into(w, c, decl, true);
      if (named < 0) return -1;
      if (named > 0) {
        // A qualified or template class name, appended.
      } else if (is_digit(c.peek())) {
        int n = consume_count(c);
        if (n >= 0 && size_t(n) <= c.left()) {
          app(w, decl, std::string_view(c.p, size_t(n)));
          c.p += n;
        }
      } else {
        const char *s = c.p;
        while (s < c.end && !is_marker(*s)) ++s;
        app(w, decl, std::string_view(c.p, size_t(s - c.p)));
        c.p = s;
      }
      if (is_marker(c.peek())) {
        app(w, decl, scope_text(w));
        ++c.p;
      } else if (any_marker(c)) {
        return -1;
      }
      if (c.p == before) return -1;
    }
    app(w, decl, " virtual table");
    return spent(w) ? -1 : 1;
  }
  if (c.peek() == '_' && (is_digit(c.peek(1)) || c.peek(1) == 'Q' || c.peek(1) == 't')) {
    old_cursor rest{c.p + 1, c.end};
    // The same first characters also begin ordinary function names, so this counts as a static
    // member only if a marker follows somewhere. "_3foo$bar" gives "foo", the scope text and then
    // the rest, "bar", taken as it stands.
    if (any_marker(rest)) {
      ++c.p;
      int named = class_name_into(w, c, decl, false);
      if (named < 0 || (named == 0 && !counted_name(w, c, decl, true))) return -1;
      if (!is_marker(c.peek())) return -1;
      ++c.p;
      app(w, decl, scope_text(w));
      app(w, decl, std::string_view(c.p, c.left()));
      c.p = c.end;
      return spent(w) ? -1 : 1;
    }
  }
  if (c.starts("__thunk_")) {
    c.p += 8;
    // In "__thunk_4_bar__3foo" the count is 4, one character is stepped over, and "bar__3foo" is
    // the target. The offset is printed negated, as "delta:-4"; a count is at most 0x7fffffff, so
    // negating it cannot overflow, and the longest text fits the buffer.
    int delta = consume_count(c);
    if (delta < 0 || c.at_end()) return -1;
    ++c.p;
    // The target has a working state of its own: nothing it remembers or
    // frees is shared with this name's.
    std::string inner;
    if (!demangle_nested(w, std::string_view(c.p, c.left()), w.options, inner)) return -1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "virtual function thunk (delta:%d) for ", -delta);
    app(w, decl, buf);
    app(w, decl, inner);
    c.p = c.end;
    return spent(w) ? -1 : 1;
  }
  if (c.starts("__t") && (c.peek(3) == 'i' || c.peek(3) == 'f')) {
    bool node = c.peek(3) == 'i';
    c.p += 4;
    int named = class_name_into(w, c, decl, true);
    if (named < 0) return -1;
    // Class names that are neither qualified nor templates, and built-in types, are read as
    // ordinary types: "__tii" gives "int type_info node". Anything left after the type makes the
    // whole form fail.
    if (named == 0) {
      std::string t;
      if (demangle_type(w, c, t) == VALUE_NONE) return -1;
      app(w, decl, t);
    }
    if (!c.at_end()) return -1;
    app(w, decl, node ? " type_info node" : " type_info function");
    return spent(w) ? -1 : 1;
  }
  return 0;
}

// Tries the special names from c; on failure puts c, decl and the state
// back as they were.
bool try_special_name(old_demangle_work &w, old_cursor &c, std::string &decl) {
  old_cursor saved = c;
  size_t saved_len = decl.size();
  old_point point = open_point(w);
  int r = special_name(w, c, decl);
  if (r <= 0) {
    restore_point(w, point);
    c = saved;
    // Cutting decl back is enough because special_name only appends to it; a prepend there would
    // leave the wrong characters behind.
    decl.resize(saved_len);
  }
  close_point(w);
  return r > 0;
}

// ---- Prefixes ----------------------------------------------------------

// 1: the name and signature were read to the end; 2: the signature (if any
// input is left) is read by the caller; 0: failure.
int demangle_prefix(old_demangle_work &w, old_cursor &c, std::string &decl) {
  if ((c.starts("_imp__") || c.starts("__imp_")) && c.left() > 6) {
    c.p += 6;
    w.import_stub = 1;
  } else if (c.starts("_GLOBAL_") && c.left() >= 11 && is_marker(c.p[8]) && c.p[10] == c.p[8]) {
    // The value 2 is set rather than added, so the pending bit is still free for a constructor or
    // destructor named after the prefix. Another letter between the markers sets neither state,
    // but the 11 characters are skipped all the same.
    if (c.p[9] == 'D')
      w.dtor_state = 2;
    else if (c.p[9] == 'I')
      w.ctor_state = 2;
    c.p += 11;
    if (try_special_name(w, c, decl)) return 2;
  } else if ((style_arm(w) || style_hp(w) || style_edg(w)) && c.starts("__std__")) {
    c.p += 7;
    w.dtor_state = 2;
  } else if ((style_arm(w) || style_hp(w) || style_edg(w)) && c.starts("__sti__")) {
    c.p += 7;
    w.ctor_state = 2;
  }

  const char *start = c.p;
  const char *sep = find_separator(c.p, c.end);
  if (!sep) return 0;
  bool lucid = style_lucid(w), arm = style_arm(w), hp = style_hp(w), edg = style_edg(w);
  char after = sep + 2 < c.end ? sep[2] : '\0';
  // A name that starts with the separator has no function name. In the maker's own scheme that is
  // a constructor: "__3foo" raises ctor_state and leaves "3foo" to the signature.
  if (sep == start &&
      (is_digit(after) || after == 'Q' || after == 't' || after == 'K' || after == 'H')) {
    if ((lucid || arm || hp) && is_digit(after)) {
      // A local variable of the cfront kind: "__<n>name".
      c.p = sep + 2;
      consume_count(c);
      app(w, decl, std::string_view(c.p, c.left()));
      c.p = c.end;
      return 1;
    }
    if (!style_cfront(w)) ++w.ctor_state;
    c.p = sep + 2;
    return 2;
  }
  std::string_view at(sep, size_t(c.end - sep));
  if ((arm && starts_with(at, "__pt")) ||
      (edg && (starts_with(at, "__tm") || starts_with(at, "__ps") || starts_with(at, "__pt")))) {
    // A parameterized type: the whole name is a template class name.
    std::string name;
    if (!demangle_arm_hp_template(w, c, c.left(), name)) return 0;
    app(w, decl, name);
    return 2;
  }
  // Here the leading "__" belongs to the name itself, as in "__pl__3foo". All the leading
  // underscores are skipped and the next "__" becomes the separator, which gives the name "__pl"
  // and the signature "3foo".
  if (sep == start && !is_digit(after) && after != 't') {
    if (style_cfront(w) && c.starts("__vtbl__")) {
      // "__vtbl__" then "<n>name" pieces joined by "__": the names in
      // reverse order, joined by the scope text.
      old_cursor k{c.p + 8, c.end};
      bool ok = !k.at_end();
      std::vector<std::string_view> pieces;
      // For "__vtbl__3foo__3bar" the pieces are "foo" and "bar", printed as "bar::foo virtual
      // table". They are collected first and decl is touched only if all of them fit, so a
      // mismatch can fall through to the ordinary function name.
      while (ok && !k.at_end()) {
        int n = consume_count(k);
        if (n < 0 || size_t(n) > k.left()) {
          ok = false;
          break;
        }
        pieces.emplace_back(k.p, size_t(n));
        k.p += n;
        if (k.at_end()) break;
        if (!k.starts("__")) ok = false;
        k.p += 2;
        if (k.at_end()) ok = false;
      }
      if (ok) {
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i) pre(w, decl, "::");
          pre(w, decl, pieces[i]);
        }
        app(w, decl, " virtual table");
        c.p = c.end;
        return spent(w) ? 0 : 1;
      }
    }
    const char *s = c.p;
    while (s < c.end && *s == '_') ++s;
    const char *next = find_separator(s, c.end);
    // A separator with nothing after it cannot carry a signature, so the name is refused.
    if (!next || next + 2 >= c.end) return 0;
    sep = next;
  } else if (sep == start || sep + 2 >= c.end) {
    return 0;
  }

  // Function name and signature.
  if (!style_cfront(w) && find_separator(sep + 2, c.end)) {
    // The name starts at the same place in each try and grows: "a__b__3foo" is tried as "a" with
    // "b__3foo", then as "a__b" with "3foo". The first split whose signature reads to the end
    // wins, so the order decides between readings that would both succeed.
    for (const char *s = sep; s && s + 2 < c.end; s = find_separator(s + 2, c.end)) {
      if (spent(w)) return 0;
      old_cursor saved = c;
      size_t saved_len = decl.size();
      old_point point = open_point(w);
      // The signature is read inside the try, since only it can tell whether the split was right.
      // That is why success returns 1 here, and 2 after the single split below.
      bool ok = demangle_function_name(w, c, decl, start, s) && demangle_signature(w, c, decl);
      if (ok && !spent(w)) {
        close_point(w);
        return 1;
      }
      restore_point(w, point);
      close_point(w);
      c = saved;
      // The signature puts text in front, which truncation alone would not undo. It does here
      // because decl is still empty whenever this loop is reached, so saved_len is 0.
      decl.resize(saved_len);
    }
    return 0;
  }
  if (!demangle_function_name(w, c, decl, start, sep)) return 0;
  return 2;
}

// ---- Signatures --------------------------------------------------------

bool demangle_signature(old_demangle_work &w, old_cursor &c, std::string &decl) {
  bool expect_func = false, func_done = false, expect_return = false;
  // Where a run of 'S', 'C', 'V' or 'u' codes began. A class or template that follows is
  // remembered from there, so for "C3foo" the remembered type is "C3foo" and not "3foo".
  const char *oldmangled = nullptr;
  bool auto_qor = style_auto(w) || style_qor(w);
  while (!c.at_end()) {
    if (spent(w)) return false;
    char ch = c.peek();
    switch (ch) {
      case 'Q': {
        const char *start = c.p;
        // With funcname true and append false, the name completes a pending constructor or
        // destructor and goes in front of the function name already in decl.
        if (!demangle_qualified(w, c, decl, true, false)) return false;
        remember_type(w, start, size_t(c.p - start));
        if (auto_qor) expect_func = true;
        oldmangled = nullptr;
        break;
      }
      case 'K':
        if (!demangle_qualified(w, c, decl, true, false)) return false;
        if (auto_qor) expect_func = true;
        oldmangled = nullptr;
        break;
      case 'S':
        if (!oldmangled) oldmangled = c.p;
        ++c.p;
        w.static_member = 1;
        break;
      case 'C':
      case 'V':
      case 'u':
        // The bits are only collected here and printed at the very end, because they belong after
        // the parameter list. A repeated code changes nothing.
        w.member_quals |= qualifier_bit(ch);
        if (!oldmangled) oldmangled = c.p;
        ++c.p;
        break;
      case 'L':
        if (!style_hp(w)) return false;
        while (!c.at_end() && c.peek() != '_') ++c.p;
        if (c.at_end()) return false;
        ++c.p;
        break;
      case 'B': {
        ++c.p;
        int n = short_count(c);
        if (n < 0 || size_t(n) >= w.b_types.size() || !w.b_types[size_t(n)].filled) return false;
        std::string s = w.b_types[size_t(n)].text;
        app(w, s, scope_text(w));
        pre(w, decl, s);
        expect_func = true;
        oldmangled = nullptr;
        break;
      }
      case 'F':
        oldmangled = nullptr;
        func_done = true;
        ++c.p;
        // In the cfront styles the numbering of remembered types starts afresh with the
        // parameters, so the class just read takes no index there.
        if (style_cfront(w)) forget_types(w);
        if (!demangle_args(w, c, decl)) return false;
        if ((style_auto(w) || style_edg(w)) && c.peek() == '_') {
          ++c.p;
          // The return type must be read to move past it and to reject a bad one, but its text is
          // dropped.
          std::string ret;
          if (demangle_type(w, c, ret) == VALUE_NONE) return false;
        }
        break;
      case 't': {
        const char *start = oldmangled ? oldmangled : c.p;
        std::string tname, raw;
        if (!demangle_template(w, c, tname, &raw, true, true)) return false;
        remember_type(w, start, size_t(c.p - start));
        app(w, tname, scope_text(w));
        pre(w, decl, tname);
        // The template name with its arguments is the scope, while raw supplies the constructor's
        // or destructor's own name after it. The state is lowered so that no later class in the
        // signature is taken for the same one.
        if (w.dtor_state & 1) {
          app(w, decl, "~");
          app(w, decl, raw);
          --w.dtor_state;
        } else if (w.ctor_state & 1) {
          app(w, decl, raw);
          --w.ctor_state;
        }
        expect_func = true;
        oldmangled = nullptr;
        break;
      }
      case '_':
        // The return type of a template function comes after its parameters in the input but is
        // printed before everything else, hence the prepend. The flag is cleared so that a second
        // '_' is not read as another return type.
        if (auto_qor && expect_return) {
          ++c.p;
          std::string ret;
          if (demangle_type(w, c, ret) == VALUE_NONE) return false;
          app(w, ret, " ");
          pre(w, decl, ret);
          expect_return = false;
        } else if (style_hp(w)) {
          ++c.p;
          while (is_digit(c.peek())) ++c.p;
        } else {
          return false;
        }
        break;
      case 'H':
        if (auto_qor) {
          std::string targs;
          if (!demangle_template(w, c, targs, nullptr, false, false)) return false;
          app(w, decl, targs);
          // A constructor has no return type, so none is awaited while one is pending.
          if (!(w.ctor_state & 1)) expect_return = true;
          if (!c.at_end()) ++c.p;
          break;
        }
        [[fallthrough]];
      default:
        if (is_digit(ch)) {
          const char *start = oldmangled ? oldmangled : c.p;
          // Clears any cut left by an earlier template, so that demangle_class uses the whole name
          // unless reading it sets a new one.
          w.template_start = -1;
          if (!demangle_class(w, c, decl)) return false;
          remember_type(w, start, size_t(c.p - start));
          oldmangled = nullptr;
          if ((auto_qor || style_edg(w)) && c.peek() != 'F') expect_func = true;
          break;
        }
        // In these styles a parameter list needs no 'F' after a class: in "bar__3fooi" the class
        // is read first, then "i" lands here and starts the parameters.
        if (auto_qor) {
          func_done = true;
          if (!demangle_args(w, c, decl)) return false;
        } else {
          return false;
        }
    }
    // These styles read the parameters at once after a class name, because their signatures need
    // not mark where the list begins.
    if (expect_func && (style_lucid(w) || style_arm(w) || style_edg(w))) {
      forget_types(w);
      if (!demangle_args(w, c, decl)) return false;
      expect_func = false;
      func_done = true;
    }
  }
  // A signature may end with the class, as "bar__3foo" does. The parameter reader is then still
  // called, with no input left, so that it deals with the empty list.
  if (!func_done && auto_qor) {
    if (!demangle_args(w, c, decl)) return false;
  }
  if (w.options & DEMANGLE_OPT_PARAMS) {
    if (w.static_member) app(w, decl, " static");
    if (w.member_quals) {
      app(w, decl, " ");
      app(w, decl, qualifier_text(w.member_quals));
    }
  }
  return !spent(w);
}

// ---- The internal demangler ---------------------------------------------

bool internal_demangle(old_demangle_work &w, std::string_view mangled, std::string &result) {
  if (mangled.empty()) return false;
  int s_ctor = w.ctor_state, s_dtor = w.dtor_state, s_static = w.static_member,
      s_quals = w.member_quals;
  // Each name starts with no pending constructor or destructor and no qualifiers. The values of
  // the caller are put back at the end, on failure as well.
  w.ctor_state = w.dtor_state = w.member_quals = 0;
  w.import_stub = 0;
  old_cursor c{mangled.data(), mangled.data() + mangled.size()};
  std::string decl;
  bool ok = false;
  int r = 0;
  if ((style_auto(w) || style_qor(w)) && try_special_name(w, c, decl)) {
    r = 2;
  } else {
    r = demangle_prefix(w, c, decl);
    // Without a separator, the rest of a global constructor or destructor name is a plain symbol:
    // "_GLOBAL_$I$foo" gives "global constructors keyed to foo".
    if (r == 0 && (w.ctor_state == 2 || w.dtor_state == 2)) {
      app(w, decl, std::string_view(c.p, c.left()));
      c.p = c.end;
      r = 1;
    }
  }
  ok = r != 0;
  // A result of 2 with no input left needs no signature; most special names have consumed
  // everything by then, while "_$_" leaves its class to be read here.
  if (ok && r == 2 && !c.at_end()) ok = demangle_signature(w, c, decl);
  if (ok) {
    if (w.ctor_state == 2)
      pre(w, decl, "global constructors keyed to ");
    else if (w.dtor_state == 2)
      pre(w, decl, "global destructors keyed to ");
    else if (w.import_stub == 1)
      pre(w, decl, "import stub for ");
  }
  // Since app and pre drop text once the budget is gone, this test is what turns an incomplete
  // string into a failure. The result is assigned only afterwards, so a failed call leaves it
  // alone.
  ok = ok && !spent(w);
  if (ok) result = std::move(decl);
  w.ctor_state = s_ctor;
  w.dtor_state = s_dtor;
  w.static_member = s_static;
  w.member_quals = s_quals;
  return ok;
}

}  // namespace

bool demangle_qualified(old_demangle_work &w, old_cursor &c, std::string &result, bool funcname,
                        bool append) {
  // Names nest through template arguments and inner names, so each level is counted and too deep a
  // nesting fails instead of using up the stack.
  old_depth depth(w);
  if (!depth.ok()) return false;
  std::string temp, last;
  if (c.peek() == 'K') {
    ++c.p;
    int idx = count_with_underscores(c);
    if (idx < 0 || size_t(idx) >= w.k_types.size()) return false;
    temp = w.k_types[size_t(idx)];
    // A remembered name is complete text, so its last part is cut out again at the last scope
    // text: "foo::bar" gives "bar". It is needed only to name a constructor or destructor.
    size_t at = temp.rfind(scope_text(w));
    last = at == std::string::npos ? temp : temp.substr(at + scope_text(w).size());
  } else {
    if (c.peek() != 'Q') return false;
    int parts;
    if (c.peek(1) >= '1' && c.peek(1) <= '9') {
      parts = c.peek(1) - '0';
      // "Q23foo3bar" has 2 parts, "3foo" and "3bar". More than 9 parts use the underscore form, so
      // "Q_12_" announces 12.
      c.p += 2;
      if (c.peek() == '_') ++c.p;
    } else if (c.peek(1) == '_') {
      ++c.p;
      parts = count_with_underscores(c);
    } else {
      return false;
    }
    // Every part takes at least one character.
    if (parts <= 0 || size_t(parts) > c.left()) return false;
    for (int i = 0; i < parts; ++i) {
      if (spent(w)) return false;
      if (c.peek() == '_') ++c.p;
      std::string part;
      bool backref = false;
      if (c.peek() == 't') {
        if (!demangle_template(w, c, part, nullptr, true, true)) return false;
      } else if (c.peek() == 'K') {
        ++c.p;
        int idx = count_with_underscores(c);
        if (idx < 0 || size_t(idx) >= w.k_types.size()) return false;
        part = w.k_types[size_t(idx)];
        backref = true;
      } else if (style_edg(w)) {
        int n = consume_count(c);
        if (n < 0 || size_t(n) > c.left()) return false;
        std::string_view raw(c.p, size_t(n));
        c.p += n;
        // In this style a part can itself be a mangled name. If it does not demangle, its
        // characters are used as they are, so a plain class name is no error.
        if (!demangle_nested(w, raw, w.options, part)) part.assign(raw);
      } else {
        if (demangle_type(w, c, part) == VALUE_NONE) return false;
      }
      if (i) app(w, temp, scope_text(w));
      app(w, temp, part);
      // Each prefix gets an index of its own: "Q23foo3bar" stores "foo" and then "foo::bar". A
      // step that ends in a back reference stores nothing, and storing it would shift the indices
      // of all later names.
      if (!backref) remember_k_type(w, temp);
      last = std::move(part);
    }
  }
  // The slot is taken only after the parts are read, so names inside the parts have lower 'B'
  // indices than the whole.
  fill_b_type(w, reserve_b_type(w), temp);
  // A pending constructor for "Q23foo3bar" gives "foo::bar::bar", a destructor "foo::bar::~bar".
  // Callers that read a type rather than a function's scope pass false, so that the state waits
  // for the right name.
  if (funcname && ((w.ctor_state & 1) || (w.dtor_state & 1))) {
    app(w, temp, scope_text(w));
    if (w.dtor_state & 1) {
      app(w, temp, "~");
      --w.dtor_state;
    } else {
      --w.ctor_state;
    }
    app(w, temp, last);
  }
  if (append) {
    app(w, result, temp);
  } else {
    // The scope text is added only if there is a function name to separate; for a constructor or
    // destructor the name is already part of temp and result is normally empty.
    if (!result.empty()) app(w, temp, scope_text(w));
    pre(w, result, temp);
  }
  return !spent(w);
}

bool demangle_nested(old_demangle_work &w, std::string_view name, int options, std::string &out) {
  old_depth depth(w);
  if (!depth.ok() || name.empty() || !charge(w, name.size() + 1)) return false;
  // The view may point into the middle of a longer name and has no terminator of its own, while
  // the functions called below take a C string.
  std::string text(name);
  if (options & (DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_QOR_V3)) {
    // The newer scheme is tried first. With the automatic style a failure goes on to the older
    // ones; a request for the newer scheme alone ends there. The returned string belongs to this
    // function and is freed once it is copied.
    if (char *r = cplus_demangle_v3(text.c_str(), options)) {
      app(w, out, r);
      std::free(r);
      return !spent(w);
    }
    if (options & DEMANGLE_STYLE_QOR_V3) return false;
  }
  if (options & DEMANGLE_OPT_JAVA) {
    if (char *r = java_demangle_v3(text.c_str())) {
      app(w, out, r);
      std::free(r);
      return !spent(w);
    }
  }
  if (options & DEMANGLE_STYLE_TARN) {
    char *r = ada_demangle(text.c_str(), options);
    app(w, out, r);
    std::free(r);
    return !spent(w);
  }
  old_demangle_work inner;
  inner.options = options;
  // The remembered names are separate, since indices inside the inner name count from its own
  // start, but the budget is the same object, so nesting cannot gain extra work.
  inner.budget = w.budget;
  std::string r;
  if (!internal_demangle(inner, text, r)) return false;
  app(w, out, r);
  return !spent(w);
}

char *old_scheme_demangle(const char *mangled, int options) {
  if (!mangled || !*mangled) return nullptr;
  // Each outermost call gets a full budget. It is declared before the working state that points to
  // it, so it outlives that state.
  old_budget budget;
  old_demangle_work w;
  w.options = options;
  w.budget = &budget;
  std::string result;
  if (!internal_demangle(w, mangled, result)) return nullptr;
  // The result is a copy on the heap, which the caller owns and has to free.
  return xstrdup(result.c_str());
}

// Operator-name conversions outside a demangling: fresh state and budget.
bool opname_text(const char *opname, int options, std::string &out) {
  old_budget budget;
  old_demangle_work w;
  w.options = options;
  w.budget = &budget;
  return operator_name(w, opname, out) && !spent(w);
}

}  // namespace xol_demangle

// Returns 1 when the name was converted and 0 otherwise, in which case result is not written to.
// The caller's buffer must hold DEMANGLE_OPNAME_MAX bytes.
extern "C" int cplus_demangle_opname(const char *opname, char *result, int options) {
  if (!opname || !result) return 0;
  std::string out;
  if (!xol_demangle::opname_text(opname, options, out)) return 0;
  // The terminator counts towards the limit, so the longest text accepted has DEMANGLE_OPNAME_MAX
  // - 1 characters.
  if (out.size() + 1 > DEMANGLE_OPNAME_MAX) return 0;
  std::memcpy(result, out.c_str(), out.size() + 1);
  return 1;
}

// Goes the other way, from the operator's text to its code: "+" gives "pl" or "plus", depending on
// the option. The text must match the table exactly, with the leading space in " new". The
// returned code points into the static table and must not be freed.
extern "C" const char *cplus_mangle_opname(const char *opname, int options) {
  if (!opname) return nullptr;
  std::string_view text(opname);
  // The masked value itself is compared with the row's flag, not just whether it is set, so the
  // rows with 2 match only while DEMANGLE_OPT_ANSI has that same value. Where several rows share a
  // text, the first wins: "*=" gives "amu", not "aml".
  int ansi = options & DEMANGLE_OPT_ANSI;
  for (const xol_demangle::old_operator &op : xol_demangle::old_operator_table)
    if (text == op.text && (op.flags & 2) == ansi) return op.code;
  return nullptr;
}
