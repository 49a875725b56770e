// The Itanium C++ ABI demangler's parser: it reads a mangled name into a
// tree of components held in a caller-provided arena, with a table of
// substitution candidates for the S_ back-references.
//
// The grammar, in brief (one production per function below):
//   mangled-name  ::= _Z encoding [clone-suffix]*
//   encoding      ::= name bare-function-type | name | special-name
//   name          ::= N [cv] prefix... E | Z encoding E entity | St name
//                   | substitution [template-args] | unqualified [template-args]
//   type          ::= builtin | cv type | P/R/O/C/G type | F ... E | A ... | M ...
//                   | name | T_ | S_ | D-forms
// Substitutions are shared by pointer, so the tree is a DAG.  Nothing is
// allocated: a full arena or table fails the parse.  Every count read from
// the name is checked against the characters left and against overflow.
#include <climits>
#include <cstdint>
#include <cstring>

#include <xol/demangle.h>

#include "itanium.h"

extern "C" {

// The first 26 rows are indexed by type letter minus 'a', so 'i' is row 8; the empty rows are
// letters that type() does not treat as builtins. Rows 26 to 32 are reached by number from the D
// forms in type(). Inserting or reordering rows breaks both uses.
const struct demangle_builtin_type_info cplus_demangle_builtin_types[DEMANGLE_BUILTIN_TYPE_COUNT] =
    {
#define ROW(n, j, k) \
  { n, sizeof(n) - 1, j, sizeof(j) - 1, k }
        ROW("signed char", "signed char", BUILTIN_PRINT_DEFAULT),
        ROW("bool", "boolean", BUILTIN_PRINT_BOOL),
        ROW("char", "byte", BUILTIN_PRINT_DEFAULT),
        ROW("double", "double", BUILTIN_PRINT_FLOAT),
        ROW("long double", "long double", BUILTIN_PRINT_FLOAT),
        ROW("float", "float", BUILTIN_PRINT_FLOAT),
        ROW("__float128", "__float128", BUILTIN_PRINT_FLOAT),
        ROW("unsigned char", "unsigned char", BUILTIN_PRINT_DEFAULT),
        ROW("int", "int", BUILTIN_PRINT_INT),
        ROW("unsigned int", "unsigned", BUILTIN_PRINT_UNSIGNED),
        {nullptr, 0, nullptr, 0, BUILTIN_PRINT_DEFAULT},
        ROW("long", "long", BUILTIN_PRINT_LONG),
        ROW("unsigned long", "unsigned long", BUILTIN_PRINT_UNSIGNED_LONG),
        ROW("__int128", "__int128", BUILTIN_PRINT_DEFAULT),
        ROW("unsigned __int128", "unsigned __int128", BUILTIN_PRINT_DEFAULT),
        {nullptr, 0, nullptr, 0, BUILTIN_PRINT_DEFAULT},
        {nullptr, 0, nullptr, 0, BUILTIN_PRINT_DEFAULT},
        {nullptr, 0, nullptr, 0, BUILTIN_PRINT_DEFAULT},
        ROW("short", "short", BUILTIN_PRINT_DEFAULT),
        ROW("unsigned short", "unsigned short", BUILTIN_PRINT_DEFAULT),
        {nullptr, 0, nullptr, 0, BUILTIN_PRINT_DEFAULT},
        ROW("void", "void", BUILTIN_PRINT_VOID),
        ROW("wchar_t", "char", BUILTIN_PRINT_DEFAULT),
        ROW("long long", "long", BUILTIN_PRINT_LONG_LONG),
        ROW("unsigned long long", "unsigned long long", BUILTIN_PRINT_UNSIGNED_LONG_LONG),
        ROW("...", "...", BUILTIN_PRINT_DEFAULT),
        ROW("decimal32", "decimal32", BUILTIN_PRINT_DEFAULT),
        ROW("decimal64", "decimal64", BUILTIN_PRINT_DEFAULT),
        ROW("decimal128", "decimal128", BUILTIN_PRINT_DEFAULT),
        ROW("half", "half", BUILTIN_PRINT_FLOAT),
        ROW("char16_t", "char16_t", BUILTIN_PRINT_DEFAULT),
        ROW("char32_t", "char32_t", BUILTIN_PRINT_DEFAULT),
        ROW("decltype(nullptr)", "decltype(nullptr)", BUILTIN_PRINT_DEFAULT),
#undef ROW
};

// Rows must stay sorted by code, capitals before small letters, because operator_name does a
// binary search. The last number is the operand count that expression() uses to decide how much to
// read after the operator.
const struct demangle_operator_info cplus_demangle_operators[] = {
#define OP(c, t, n) \
  { c, t, sizeof(t) - 1, n }
    OP("aN", "&=", 2),
    OP("aS", "=", 2),
    OP("aa", "&&", 2),
    OP("ad", "&", 1),
    OP("an", "&", 2),
    OP("at", "alignof ", 1),
    OP("az", "alignof ", 1),
    OP("cc", "const_cast", 2),
    OP("cl", "()", 2),
    OP("cm", ",", 2),
    OP("co", "~", 1),
    OP("dV", "/=", 2),
    OP("da", "delete[] ", 1),
    OP("dc", "dynamic_cast", 2),
    OP("de", "*", 1),
    OP("dl", "delete ", 1),
    OP("ds", ".*", 2),
    OP("dt", ".", 2),
    OP("dv", "/", 2),
    OP("eO", "^=", 2),
    OP("eo", "^", 2),
    OP("eq", "==", 2),
    OP("ge", ">=", 2),
    OP("gs", "::", 1),
    OP("gt", ">", 2),
    OP("ix", "[]", 2),
    OP("lS", "<<=", 2),
    OP("le", "<=", 2),
    OP("li", "operator\"\" ", 1),
    OP("ls", "<<", 2),
    OP("lt", "<", 2),
    OP("mI", "-=", 2),
    OP("mL", "*=", 2),
    OP("mi", "-", 2),
    OP("ml", "*", 2),
    OP("mm", "--", 1),
    OP("na", "new[]", 3),
    OP("ne", "!=", 2),
    OP("ng", "-", 1),
    OP("nt", "!", 1),
    OP("nw", "new", 3),
    OP("oR", "|=", 2),
    OP("oo", "||", 2),
    OP("or", "|", 2),
    OP("pL", "+=", 2),
    OP("pl", "+", 2),
    OP("pm", "->*", 2),
    OP("pp", "++", 1),
    OP("ps", "+", 1),
    OP("pt", "->", 2),
    OP("qu", "?", 3),
    OP("rM", "%=", 2),
    OP("rS", ">>=", 2),
    OP("rc", "reinterpret_cast", 2),
    OP("rm", "%", 2),
    OP("rs", ">>", 2),
    OP("sc", "static_cast", 2),
    OP("st", "sizeof ", 1),
    OP("sz", "sizeof ", 1),
    OP("tr", "throw", 0),
    OP("tw", "throw ", 1),
#undef OP
    {nullptr, nullptr, 0, 0},
};

}  // extern "C"

namespace {

using dc = demangle_component;
// Leaves out the null row at the end, which the binary search must not compare against.
constexpr int operator_count =
    sizeof(cplus_demangle_operators) / sizeof(cplus_demangle_operators[0]) - 1;
static_assert(operator_count == 61);

// One two-character S abbreviation: the short text, the expansion, and the plain class name that a
// constructor or destructor after it prints.
struct StdAbbrev {
  char code;
  const char *short_text;
  int short_len;
  const char *full_text;
  int full_len;
  const char *structor;  // name for a following constructor or destructor
  int structor_len;
};
#define S(x) x, sizeof(x) - 1
// The 't' row has no structor name, so substitution() leaves recent_name alone for it.
constexpr StdAbbrev std_abbrevs[] = {
    {'t', S("std"), S("std"), nullptr, 0},
    {'a', S("std::allocator"), S("std::allocator"), S("allocator")},
    {'b', S("std::basic_string"), S("std::basic_string"), S("basic_string")},
    {'s', S("std::string"),
     S("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     S("basic_string")},
    {'i', S("std::istream"), S("std::basic_istream<char, std::char_traits<char> >"),
     S("basic_istream")},
    {'o', S("std::ostream"), S("std::basic_ostream<char, std::char_traits<char> >"),
     S("basic_ostream")},
    {'d', S("std::iostream"), S("std::basic_iostream<char, std::char_traits<char> >"),
     S("basic_iostream")},
};
#undef S

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// What make_component demands of its operands, by kind.
enum Need : unsigned char { OWN_BUILDER, BOTH, RIGHT, NONE, LEFT };

// Tells make() which children a kind cannot do without. Kinds with a payload other than two
// children, or with a builder of their own, are refused there altogether.
constexpr Need need_of(unsigned kind) {
  switch (kind) {
    case DCK_NAME:
    case DCK_TEMPLATE_PARAM:
    case DCK_FUNCTION_PARAM:
    case DCK_CTOR:
    case DCK_DTOR:
    case DCK_STD_SUB:
    case DCK_BUILTIN:
    case DCK_FIXED_TYPE:
    case DCK_OPERATOR:
    case DCK_VENDOR_OPERATOR:
    case DCK_CHARACTER:
    case DCK_NUMBER:
    case DCK_LAMBDA:
    case DCK_DEFAULT_ARG:
    case DCK_UNNAMED_TYPE: return OWN_BUILDER;
    case DCK_QUALIFIED:
    case DCK_LOCAL:
    case DCK_TYPED:
    case DCK_TEMPLATE:
    case DCK_CONSTRUCTION_VTABLE:
    case DCK_VENDOR_QUAL:
    case DCK_MEMBER_PTR:
    case DCK_VECTOR_TYPE:
    case DCK_UNARY:
    case DCK_BINARY:
    case DCK_BINARY_OPERANDS:
    case DCK_TERNARY:
    case DCK_TERNARY_OPERAND1:
    case DCK_LITERAL:
    case DCK_LITERAL_NEG:
    case DCK_COMPOUND_NAME:
    case DCK_ABI_TAG:
    case DCK_CLONE: return BOTH;
    // The left child may be missing: an array without a dimension, or a braced list without a
    // type.
    case DCK_ARRAY_TYPE:
    case DCK_INIT_LIST: return RIGHT;
    // Qualifiers are made empty and filled in later by cv_qualifiers' callers. Function types may
    // lack a return type, and empty lists are a single node with no children.
    case DCK_RESTRICT:
    case DCK_VOLATILE:
    case DCK_CONST:
    case DCK_RESTRICT_THIS:
    case DCK_VOLATILE_THIS:
    case DCK_CONST_THIS:
    case DCK_FUNCTION_TYPE:
    case DCK_ARG_LIST:
    case DCK_TEMPLATE_ARGS: return NONE;
    // This includes DCK_TERNARY_OPERANDS23, whose right child is null for a new expression without
    // an initializer.
    default: return LEFT;
  }
}

// The parser: the caller's state plus the nesting depth.
struct Parser {
  demangle_info *d;
  int depth = 0;

  // Reads as NUL at the end of the input, so the parsing functions can test characters without
  // checking bounds themselves.
  char peek() const { return d->cursor < d->input_end ? *d->cursor : '\0'; }
  char peek2() const { return d->cursor + 1 < d->input_end ? d->cursor[1] : '\0'; }
  // Stops at the end of the input if n is larger than what is left.
  void advance(ptrdiff_t n = 1) {
    ptrdiff_t left = d->input_end - d->cursor;
    d->cursor += n < left ? n : left;
  }
  char next() {
    char c = peek();
    if (c) ++d->cursor;
    return c;
  }
  bool check(char c) {
    if (peek() != c) return false;
    ++d->cursor;
    return true;
  }
  size_t left() const { return size_t(d->input_end - d->cursor); }

  dc *alloc() {
    if (d->arena_used >= d->arena_size) return nullptr;
    return &d->arena[d->arena_used++];
  }
  // A missing required child gives null, which lets callers nest parse calls without checks:
  // make(DCK_POINTER, type(), nullptr) fails by itself when type() does. Children are checked
  // first, so a refused node uses no arena slot.
  dc *make(unsigned kind, dc *l, dc *r) {
    if (kind > DCK_CLONE) return nullptr;
    switch (need_of(kind)) {
      case OWN_BUILDER: return nullptr;
      case BOTH:
        if (!l || !r) return nullptr;
        break;
      case RIGHT:
        if (!r) return nullptr;
        break;
      case LEFT:
        if (!l) return nullptr;
        break;
      case NONE: break;
    }
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = kind;
    p->u.s_binary.left = l;
    p->u.s_binary.right = r;
    return p;
  }
  dc *make_name(const char *s, size_t len) {
    // An empty name is a parse failure. The text is not copied: the node points at s, so the
    // mangled input must outlive the tree.
    if (len == 0 || len > INT_MAX) return nullptr;
    dc *p = alloc();
    if (!p || !cplus_demangle_fill_name(p, s, int(len))) return nullptr;
    return p;
  }
  dc *make_std_sub(const char *s, int len) {
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = DCK_STD_SUB;
    p->u.s_name.s = s;
    p->u.s_name.len = len;
    return p;
  }
  dc *make_number_kind(unsigned kind, int64_t n) {
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = kind;
    p->u.s_number.number = n;
    return p;
  }
  dc *make_builtin(int row) {
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = DCK_BUILTIN;
    p->u.s_builtin.type = &cplus_demangle_builtin_types[row];
    return p;
  }
  dc *make_character(int c) {
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = DCK_CHARACTER;
    p->u.s_character.character = c;
    return p;
  }
  dc *make_numbered(unsigned kind, dc *sub, int num) {
    dc *p = alloc();
    if (!p) return nullptr;
    p->kind = kind;
    p->u.s_unary_num.sub = sub;
    p->u.s_unary_num.num = num;
    return p;
  }
  // Entries are numbered by the order of these calls, so an extra, missing or early call shifts
  // the meaning of later back-references. A null p is refused, so a failed parse can be passed
  // straight in.
  bool record_sub(dc *p) {
    if (!p || d->sub_used >= d->sub_size) return false;
    d->sub_table[d->sub_used++] = p;
    return true;
  }

  // Numbers.  `ok` is false on overflow; no digits give 0.
  int64_t number(bool *ok) {
    bool neg = check('n');
    uint64_t v = 0;
    *ok = true;
    while (is_digit(peek())) {
      unsigned digit = unsigned(next() - '0');
      // Tests before multiplying, so v never passes INT64_MAX. With v at 922337203685477580 a
      // digit 7 is accepted and an 8 is not. After an overflow the remaining digits are still
      // consumed, but ok stays false.
      if (v > (uint64_t(INT64_MAX) - digit) / 10)
        *ok = false;
      else
        v = v * 10 + digit;
    }
    return neg ? -int64_t(v) : int64_t(v);
  }
  // A compact number: '_' is 0, n '_' is n + 1; -1 when invalid.
  int64_t compact_number() {
    // So "_" is 0, "0_" is 1 and "4_" is 5. Values whose successor would not fit an int are
    // refused, which makes the callers' casts to int lossless.
    if (check('_')) return 0;
    if (peek() == 'n') return -1;
    bool ok;
    int64_t n = number(&ok);
    if (!ok || n >= INT_MAX || !check('_')) return -1;
    return n + 1;
  }

  // Depth accounting for recursive productions.
  struct Guard {
    // Construct one at the top of a recursive function and test ok before going on. The destructor
    // lowers the depth again even when the limit was hit, so the count stays balanced on early
    // returns.
    Parser &p;
    bool ok;
    explicit Guard(Parser &p) : p(p), ok(++p.depth <= xol_demangle::max_parse_depth) {}
    ~Guard() { --p.depth; }
  };

  dc *mangled_name(bool top);
  dc *encoding(bool top);
  dc *special_name();
  bool call_offset(char c);
  dc *name();
  dc *nested_name();
  dc *local_name();
  dc *unqualified_name();
  dc *source_name();
  dc *ctor_dtor_name();
  bool discriminator();
  dc *substitution(bool lookahead);
  dc **cv_qualifiers(dc **slot, bool member_fn);
  dc *type();
  dc *array_type();
  dc *member_pointer_type();
  dc *function_type();
  dc *bare_function_type(bool has_return);
  dc *parameter_list();
  dc *java_resource();
  dc *operator_name();
  dc *template_args();
  dc *template_arg();
  dc *template_param();
  dc *expr_primary();
  dc *expression();
  dc *expression_list(char terminator);
};

bool is_this_qual(const dc *p) {
  return p && (p->kind == DCK_RESTRICT_THIS || p->kind == DCK_VOLATILE_THIS ||
               p->kind == DCK_CONST_THIS);
}

// Member function qualifiers wrap the whole name, so the name itself is at the end of the left
// chain.
dc *strip_this_quals(dc *p) {
  while (is_this_qual(p)) p = p->u.s_binary.left;
  return p;
}

// Looks at the last component of a scoped name. These three kinds do not encode a return type even
// when they are templates.
bool is_ctor_dtor_or_conversion(const dc *p) {
  while (p && (p->kind == DCK_QUALIFIED || p->kind == DCK_LOCAL)) p = p->u.s_binary.right;
  return p && (p->kind == DCK_CTOR || p->kind == DCK_DTOR || p->kind == DCK_CAST);
}

// A function template's encoding carries its return type.  The template
// may be the entity of a local name ("Z f E N A g I i E E v"): look through.
bool has_return_type(dc *p) {
  p = strip_this_quals(p);
  while (p && p->kind == DCK_LOCAL) p = strip_this_quals(p->u.s_binary.right);
  // For "_Z1fIiEvT_" this is true and 'v' is read as the return type; for "_Z1fi" it is false and
  // 'i' is the first parameter.
  return p && p->kind == DCK_TEMPLATE && !is_ctor_dtor_or_conversion(p->u.s_binary.left);
}

dc *Parser::mangled_name(bool top) {
  Guard g(*this);
  if (!g.ok) return nullptr;
  if (top) {
    if (peek() != '_' || peek2() != 'Z') return nullptr;
    advance(2);
  } else {
    // Inside a literal the underscore is optional: both "L_Z1fvE" and "LZ1fvE" are accepted.
    check('_');
    if (!check('Z')) return nullptr;
  }
  dc *p = encoding(top);
  if (!p) return nullptr;
  if (top && (d->options & DEMANGLE_OPT_PARAMS)) {
    // Each pass wraps the tree in one more clone node. ".part.3.constprop.0" is split into
    // ".part.3" and ".constprop.0", since the digit loop stops at a dot followed by a letter.
    while (peek() == '.') {
      char c = peek2();
      const char *start = d->cursor;
      if (is_lower(c) || c == '_') {
        advance(2);
        while (is_lower(peek()) || peek() == '_') advance();
      } else if (!is_digit(c)) {
        // The dot stays unread, so a caller that demands the whole input sees the leftover and
        // fails.
        break;
      }
      while (peek() == '.' && is_digit(peek2())) {
        advance();
        while (is_digit(peek())) advance();
      }
      p = make(DCK_CLONE, p, make_name(start, size_t(d->cursor - start)));
      if (!p) return nullptr;
    }
  }
  return p;
}

dc *Parser::encoding(bool top) {
  Guard g(*this);
  if (!g.ok) return nullptr;
  char c = peek();
  if (c == 'T' || c == 'G') return special_name();
  dc *n = name();
  if (!n) return nullptr;
  // Name-only output: the parameter types are not read at all, and the member function qualifiers
  // are dropped, also from the entity of a local name.
  if (top && !(d->options & DEMANGLE_OPT_PARAMS)) {
    n = strip_this_quals(n);
    if (n && n->kind == DCK_LOCAL) n->u.s_binary.right = strip_this_quals(n->u.s_binary.right);
    return n;
  }
  c = peek();
  // With no types after the name this is a data object. The 'E' belongs to an enclosing local name
  // or literal and is left for that caller.
  if (c == '\0' || c == 'E') return n;
  return make(DCK_TYPED, n, bare_function_type(has_return_type(n)));
}

// Takes the offset's letter if the caller has already consumed it, or '\0' to read it here. "h16_"
// has one number and "v0_n24_" has two. The values are checked for overflow and then dropped, as
// the tree does not hold them.
bool Parser::call_offset(char c) {
  if (c == '\0') c = next();
  bool ok;
  if (c == 'h') {
    number(&ok);
  } else if (c == 'v') {
    number(&ok);
    if (!ok || !check('_')) return false;
    number(&ok);
  } else {
    return false;
  }
  return ok && check('_');
}

dc *Parser::special_name() {
  char c = next();
  char k = next();
  if (c == 'T') {
    switch (k) {
      case 'V': return make(DCK_VTABLE, type(), nullptr);
      case 'T': return make(DCK_VTT, type(), nullptr);
      case 'I': return make(DCK_TYPEINFO, type(), nullptr);
      case 'S': return make(DCK_TYPEINFO_NAME, type(), nullptr);
      case 'F': return make(DCK_TYPEINFO_FN, type(), nullptr);
      case 'J': return make(DCK_JAVA_CLASS, type(), nullptr);
      case 'H': return make(DCK_TLS_INIT, name(), nullptr);
      case 'W': return make(DCK_TLS_WRAPPER, name(), nullptr);
      case 'h':
        if (!call_offset('h')) return nullptr;
        return make(DCK_THUNK, encoding(false), nullptr);
      case 'v':
        if (!call_offset('v')) return nullptr;
        return make(DCK_VIRTUAL_THUNK, encoding(false), nullptr);
      case 'c':
        // Two adjustments come before the target, and each carries its own letter.
        if (!call_offset('\0') || !call_offset('\0')) return nullptr;
        return make(DCK_COVARIANT_THUNK, encoding(false), nullptr);
      case 'C': {
        // The input gives the derived type first, then the offset and the base; the node stores
        // the base on the left. The types must be parsed in input order to keep substitution
        // numbers right.
        dc *derived = type();
        bool ok;
        int64_t offset = number(&ok);
        if (!derived || !ok || offset < 0 || !check('_')) return nullptr;
        dc *base = type();
        return make(DCK_CONSTRUCTION_VTABLE, base, derived);
      }
      default: return nullptr;
    }
  }
  if (c == 'G') {
    switch (k) {
      case 'V': return make(DCK_GUARD, name(), nullptr);
      case 'R': {
        dc *n = name();
        if (!n) return nullptr;
        bool ok;
        // The number may be absent, in which case it reads as 0.
        int64_t num = number(&ok);
        if (!ok) return nullptr;
        return make(DCK_REF_TEMP, n, make_number_kind(DCK_NUMBER, num));
      }
      case 'A': return make(DCK_HIDDEN_ALIAS, encoding(false), nullptr);
      case 'T': {
        char which = next();
        if (which == '\0') return nullptr;
        return make(which == 'n' ? DCK_NON_TX_CLONE : DCK_TX_CLONE, encoding(false), nullptr);
      }
      case 'r': return java_resource();
      default: return nullptr;
    }
  }
  return nullptr;
}

// Gr: a count n, '_', then n - 1 characters of resource name with the
// escapes $S '/', $_ '.', $$ '$'.
dc *Parser::java_resource() {
  bool ok;
  int64_t n = number(&ok);
  // The count includes the underscore, so at least 2 is needed for one character of text. "5_a$Sb"
  // covers the four characters "a$Sb" and yields the pieces "a", '/' and "b".
  if (!ok || n <= 1 || !check('_')) return nullptr;
  uint64_t len = uint64_t(n - 1);
  if (len > left()) return nullptr;
  const char *p = d->cursor, *end = p + len;
  dc *result = nullptr;
  while (p < end) {
    dc *piece;
    if (*p == '$') {
      // An escape may not run past the counted text, even if more input follows.
      if (p + 1 >= end) return nullptr;
      char e = p[1];
      int ch = e == 'S' ? '/' : e == '_' ? '.' : e == '$' ? '$' : 0;
      if (!ch) return nullptr;
      piece = make_character(ch);
      p += 2;
    } else {
      const char *q = p;
      while (q < end && *q != '$') ++q;
      piece = make_name(p, size_t(q - p));
      p = q;
    }
    if (!piece) return nullptr;
    // Pieces are chained to the left: the third piece joins a node that already holds the first
    // two.
    result = result ? make(DCK_COMPOUND_NAME, result, piece) : piece;
    if (!result) return nullptr;
  }
  // The loop worked on a local pointer, so the parser's cursor has to be moved past the text here.
  d->cursor = end;
  return make(DCK_JAVA_RESOURCE, result, nullptr);
}

dc *Parser::name() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  switch (peek()) {
    case 'N': return nested_name();
    case 'Z': return local_name();
    case 'S': {
      if (peek2() == 't') {
        advance(2);
        dc *q = make(DCK_QUALIFIED, make_name("std", 3), unqualified_name());
        if (!q) return nullptr;
        if (peek() == 'I') {
          // The template's name becomes a candidate before its arguments are read, because
          // candidates inside the arguments are numbered after it.
          if (!record_sub(q)) return nullptr;
          return make(DCK_TEMPLATE, q, template_args());
        }
        return q;
      }
      dc *s = substitution(false);
      // What substitution() returns is a table entry or a standard abbreviation, so it is not
      // recorded again before its arguments.
      if (s && peek() == 'I') return make(DCK_TEMPLATE, s, template_args());
      return s;
    }
    case 'U': return unqualified_name();
    default: {
      // Also 'L', an internal-linkage name, which may be a template too.
      dc *n = unqualified_name();
      if (n && peek() == 'I') {
        if (!record_sub(n)) return nullptr;
        return make(DCK_TEMPLATE, n, template_args());
      }
      return n;
    }
  }
}

dc *Parser::nested_name() {
  if (!check('N')) return nullptr;
  dc *quals = nullptr;
  // Without qualifiers slot is &quals itself, so storing the prefix through it at the end makes
  // the prefix the result. With them it is the innermost qualifier's empty child.
  dc **slot = cv_qualifiers(&quals, true);
  if (!slot) return nullptr;
  dc *prefix = nullptr;
  for (;;) {
    char c = peek();
    if (c == 'E') {
      advance();
      break;
    }
    dc *piece = nullptr;
    bool is_sub = false;
    if (is_digit(c) || c == 'C' || c == 'L' || c == 'U' || is_lower(c)) {
      piece = unqualified_name();
    } else if (c == 'D') {
      // 'D' starts either a decltype or a destructor name; the second letter tells them apart.
      piece = (peek2() == 'T' || peek2() == 't') ? type() : unqualified_name();
    } else if (c == 'S') {
      piece = substitution(true);
      is_sub = true;
    } else if (c == 'T') {
      piece = template_param();
    } else if (c == 'I') {
      // Template arguments apply to the whole prefix so far, so there must be one.
      if (!prefix) return nullptr;
      prefix = make(DCK_TEMPLATE, prefix, template_args());
      if (!prefix) return nullptr;
      if (peek() != 'E' && !record_sub(prefix)) return nullptr;
      continue;
    } else if (c == 'M') {
      // The 'M' adds no component; it is just skipped, and must follow a prefix.
      if (!prefix) return nullptr;
      advance();
      continue;
    } else {
      return nullptr;
    }
    if (!piece) return nullptr;
    prefix = prefix ? make(DCK_QUALIFIED, prefix, piece) : piece;
    if (!prefix) return nullptr;
    // Each longer prefix is a candidate except the complete name, which type() records if the name
    // is used as a type. In "N1a1b1cE", a and a::b are recorded here but a::b::c is not. A bare
    // substitution is already known.
    if (!is_sub && peek() != 'E' && !record_sub(prefix)) return nullptr;
  }
  if (!prefix) return nullptr;
  *slot = prefix;
  return quals;
}

// Optional, so its absence is success. The value is dropped and does not reach the output.
bool Parser::discriminator() {
  if (!check('_')) return true;
  bool ok;
  int64_t n = number(&ok);
  return ok && n >= 0;
}

dc *Parser::local_name() {
  if (!check('Z')) return nullptr;
  dc *enc = encoding(false);
  if (!enc || !check('E')) return nullptr;
  dc *entity;
  // A string literal inside a function has no name of its own, so a fixed text stands in its
  // place.
  if (check('s')) {
    if (!discriminator()) return nullptr;
    entity = make_name("string literal", 14);
  } else {
    // Stays -1 when the entity is not inside a default argument. "d_" gives 0 and "d0_" gives 1.
    int64_t arg = -1;
    if (check('d')) {
      arg = compact_number();
      if (arg < 0) return nullptr;
    }
    entity = name();
    if (!entity) return nullptr;
    // Lambdas and unnamed types already carry their own number, so a discriminator is not looked
    // for after them.
    if (entity->kind != DCK_LAMBDA && entity->kind != DCK_UNNAMED_TYPE && !discriminator())
      return nullptr;
    if (arg >= 0) entity = make_numbered(DCK_DEFAULT_ARG, entity, int(arg));
  }
  return make(DCK_LOCAL, enc, entity);
}

dc *Parser::unqualified_name() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  char c = peek();
  dc *ret;
  if (is_digit(c)) {
    ret = source_name();
  } else if (is_lower(c)) {
    ret = operator_name();
    // A literal operator is followed by its suffix name, which has to be consumed as part of the
    // operator.
    if (ret && ret->kind == DCK_OPERATOR && std::strcmp(ret->u.s_operator.op->code, "li") == 0)
      ret = make(DCK_UNARY, ret, source_name());
  } else if (c == 'C' || c == 'D') {
    ret = ctor_dtor_name();
  } else if (c == 'L') {
    // The internal-linkage marker is skipped without leaving a trace in the tree.
    advance();
    ret = source_name();
    if (ret && !discriminator()) return nullptr;
  } else if (c == 'U') {
    char k = peek2();
    if (k == 'l') {
      advance(2);
      // A lambda is its parameter types, 'E' and a compact number: "UlvE_" is number 0 and
      // "UlvE0_" is number 1.
      dc *params = parameter_list();
      if (!params || !check('E')) return nullptr;
      int64_t num = compact_number();
      if (num < 0) return nullptr;
      ret = make_numbered(DCK_LAMBDA, params, int(num));
    } else if (k == 't') {
      advance(2);
      int64_t num = compact_number();
      if (num < 0) return nullptr;
      ret = make_number_kind(DCK_UNNAMED_TYPE, num);
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  while (ret && peek() == 'B') {
    advance();
    // source_name() overwrites recent_name. Without the restore, a constructor after a tagged
    // class name would be printed with the tag's name.
    dc *saved = d->recent_name;
    dc *tag = source_name();
    d->recent_name = saved;
    ret = make(DCK_ABI_TAG, ret, tag);
  }
  return ret;
}

dc *Parser::source_name() {
  bool ok;
  int64_t n = number(&ok);
  // The length must fit in what is left of the input, so the name's text can be read without
  // further checks.
  if (!ok || n <= 0 || uint64_t(n) > left()) return nullptr;
  const char *s = d->cursor;
  advance(n);
  if ((d->options & DEMANGLE_OPT_JAVA) && peek() == '$') advance();
  dc *ret;
  // Requiring ten characters makes the reads of s[8] and s[9] stay inside this name.
  if (n >= 10 && std::memcmp(s, "_GLOBAL_", 8) == 0 &&
      (s[8] == '.' || s[8] == '_' || s[8] == '$') && s[9] == 'N')
    ret = make_name("(anonymous namespace)", 21);
  else
    ret = make_name(s, size_t(n));
  // Remembered for ctor_dtor_name, as a constructor's code does not repeat its class name.
  d->recent_name = ret;
  return ret;
}

dc *Parser::ctor_dtor_name() {
  char c = next();
  char k = next();
  // A constructor or destructor code means nothing before a class name has been read.
  if (!d->recent_name) return nullptr;
  dc *p = alloc();
  if (!p) return nullptr;
  if (c == 'C') {
    // The digit is mapped to the enum's value; an unknown one becomes 0, which the fill function
    // refuses. Destructor digits start at '0', so '1' is kind 1 for a constructor but kind 2 for a
    // destructor.
    int kind = k == '1' ? 1 : k == '2' ? 2 : k == '3' ? 3 : k == '5' ? 4 : 0;
    if (!cplus_demangle_fill_ctor(p, qor_v3_ctor_kinds(kind), d->recent_name)) return nullptr;
  } else {
    int kind = k == '0' ? 1 : k == '1' ? 2 : k == '2' ? 3 : k == '5' ? 4 : 0;
    if (!cplus_demangle_fill_dtor(p, qor_v3_dtor_kinds(kind), d->recent_name)) return nullptr;
  }
  return p;
}

// Handles both numbered back-references and standard abbreviations. Set lookahead where a
// constructor or destructor may follow, as in a nested name.
dc *Parser::substitution(bool lookahead) {
  if (!check('S')) return nullptr;
  char c = peek();
  if (c == '_' || is_digit(c) || is_upper(c)) {
    uint32_t index = 0;
    if (c != '_') {
      uint64_t v = 0;
      for (;;) {
        c = next();
        unsigned digit;
        if (is_digit(c))
          digit = unsigned(c - '0');
        else if (is_upper(c))
          digit = unsigned(c - 'A' + 10);
        else if (c == '_')
          break;
        else
          return nullptr;
        // Base 36, then one more because "S_" is entry 0: "S0_" is 1, "SA_" is 11 and "S10_" is
        // 37.
        v = v * 36 + digit;
        if (v >= UINT32_MAX) return nullptr;  // index v + 1 must fit too
      }
      index = uint32_t(v) + 1;
    } else {
      advance();
    }
    ++d->sub_refs;
    // A name can refer only to candidates recorded before this point, so the tree cannot contain a
    // cycle through the table.
    if (index >= uint32_t(d->sub_used)) return nullptr;
    return d->sub_table[index];
  }
  for (const StdAbbrev &a : std_abbrevs) {
    if (a.code != c) continue;
    advance();
    // Before a constructor or destructor the class is spelled out in full, since the structor's
    // name is that of the underlying template and not of the typedef.
    bool full =
        (d->options & DEMANGLE_OPT_VERBOSE) || (lookahead && (peek() == 'C' || peek() == 'D'));
    if (a.structor) {
      // Sets the name a following structor takes, so "NSsC1Ev..." gets basic_string rather than
      // whatever was read earlier.
      d->recent_name = make_std_sub(a.structor, a.structor_len);
      if (!d->recent_name) return nullptr;
    }
    return full ? make_std_sub(a.full_text, a.full_len) : make_std_sub(a.short_text, a.short_len);
  }
  return nullptr;
}

// Reads r/V/K qualifiers into a chain hung from *slot (outermost first) and
// returns the innermost left slot, where the qualified thing goes.
dc **Parser::cv_qualifiers(dc **slot, bool member_fn) {
  dc **first = slot;
  for (;;) {
    char c = peek();
    unsigned kind;
    if (c == 'r')
      kind = member_fn ? DCK_RESTRICT_THIS : DCK_RESTRICT;
    else if (c == 'V')
      kind = member_fn ? DCK_VOLATILE_THIS : DCK_VOLATILE;
    else if (c == 'K')
      kind = member_fn ? DCK_CONST_THIS : DCK_CONST;
    else
      break;
    advance();
    *slot = make(kind, nullptr, nullptr);
    if (!*slot) return nullptr;
    // The next qualifier goes inside this one: "VK" gives volatile with const as its left child,
    // and the returned slot is const's left child.
    slot = &(*slot)->u.s_binary.left;
  }
  // Qualifiers before a function type describe its implicit object, as in "KFvvE", so the nodes
  // already built are switched to the member function kinds. first marks where this call's chain
  // began.
  if (!member_fn && peek() == 'F') {
    for (dc **q = first; q != slot; q = &(*q)->u.s_binary.left) {
      dc *c = *q;
      if (c->kind == DCK_RESTRICT)
        c->kind = DCK_RESTRICT_THIS;
      else if (c->kind == DCK_VOLATILE)
        c->kind = DCK_VOLATILE_THIS;
      else if (c->kind == DCK_CONST)
        c->kind = DCK_CONST_THIS;
    }
  }
  return slot;
}

// Cases that return directly yield types that are not candidates or are already in the table.
// Cases that break go on to be recorded at the end.
dc *Parser::type() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  char c = peek();
  dc *ret;
  switch (c) {
    case 'r':
    case 'V':
    case 'K': {
      dc *outer = nullptr;
      dc **slot = cv_qualifiers(&outer, false);
      if (!slot) return nullptr;
      // Qualifiers before a function type belong to that one type, which
      // is one substitution candidate: the unqualified function type is
      // not recorded on its own.
      *slot = peek() == 'F' ? function_type() : type();
      if (!*slot) return nullptr;
      ret = outer;
      break;
    }
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'h':
    case 'i':
    case 'j':
    case 'l':
    case 'm':
    case 'n':
    case 'o':
    case 's':
    case 't':
    case 'v':
    case 'w':
    case 'x':
    case 'y':
    // The letter is the row number in the builtin table. Builtins are not substitution candidates.
    case 'z': advance(); return make_builtin(c - 'a');
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'N':
    case 'Z': ret = name(); break;
    case 'A': ret = array_type(); break;
    case 'M': ret = member_pointer_type(); break;
    case 'T':
      ret = template_param();
      if (ret && peek() == 'I') {
        // The parameter alone is a candidate before the template made from it, giving two entries
        // in that order.
        if (!record_sub(ret)) return nullptr;
        ret = make(DCK_TEMPLATE, ret, template_args());
      }
      break;
    case 'S': {
      char k = peek2();
      if (k == '_' || is_digit(k) || is_upper(k)) {
        ret = substitution(false);
        // A back-reference with arguments is a new type and gets recorded; a bare one is returned
        // unrecorded because it already has a number.
        if (ret && peek() == 'I') {
          ret = make(DCK_TEMPLATE, ret, template_args());
          break;
        }
        return ret;
      }
      ret = name();
      // A plain abbreviation such as "Ss" takes no entry in the table, but a name built on one,
      // such as "SaIcE", does.
      if (ret && ret->kind == DCK_STD_SUB) return ret;
      break;
    }
    case 'P':
      advance();
      ret = make(DCK_POINTER, type(), nullptr);
      break;
    case 'R':
      advance();
      ret = make(DCK_REFERENCE, type(), nullptr);
      break;
    case 'O':
      advance();
      ret = make(DCK_RVALUE_REF, type(), nullptr);
      break;
    case 'C':
      advance();
      ret = make(DCK_COMPLEX, type(), nullptr);
      break;
    case 'G':
      advance();
      ret = make(DCK_IMAGINARY, type(), nullptr);
      break;
    case 'U': {
      advance();
      // The qualifier's name comes first in the input but goes on the right of the node.
      dc *qual = source_name();
      if (!qual) return nullptr;
      ret = make(DCK_VENDOR_QUAL, type(), qual);
      break;
    }
    case 'u':
      advance();
      ret = make(DCK_VENDOR_TYPE, source_name(), nullptr);
      break;
    case 'F': ret = function_type(); break;
    case 'D': {
      advance();
      char k = next();
      switch (k) {
        case 'd': return make_builtin(27);
        case 'e': return make_builtin(28);
        case 'f': return make_builtin(26);
        case 'h': return make_builtin(29);
        case 'i': return make_builtin(31);
        case 'n': return make_builtin(32);
        case 's': return make_builtin(30);
        case 'a': return make_name("auto", 4);
        case 'T':
        case 't': {
          dc *e = expression();
          if (!e || !check('E')) return nullptr;
          ret = make(DCK_DECLTYPE, e, nullptr);
          break;
        }
        case 'p': ret = make(DCK_PACK_EXPANSION, type(), nullptr); break;
        case 'v': {
          dc *dim;
          // A number is the usual dimension, as in "Dv4_f"; a leading underscore announces an
          // expression instead. Both end with another underscore before the element type.
          if (check('_')) {
            dim = expression();
          } else {
            bool ok;
            int64_t n = number(&ok);
            dim = ok ? make_number_kind(DCK_NUMBER, n) : nullptr;
          }
          if (!dim || !check('_')) return nullptr;
          ret = make(DCK_VECTOR_TYPE, dim, type());
          break;
        }
        case 'F': {
          bool ok = true;
          // Just the presence of leading digits is kept, in accum. Their value, like that of the
          // number after the type, is checked for overflow and dropped.
          bool accum = is_digit(peek());
          if (accum) number(&ok);
          dc *length = type();
          if (!ok || !length) return nullptr;
          number(&ok);
          if (!ok) return nullptr;
          char s = next();
          if (s == '\0') return nullptr;
          dc *p = alloc();
          if (!p) return nullptr;
          p->kind = DCK_FIXED_TYPE;
          p->u.s_fixed.length = length;
          p->u.s_fixed.accum = accum;
          p->u.s_fixed.sat = s == 's';
          return p;
        }
        default: return nullptr;
      }
      break;
    }
    default: return nullptr;
  }
  // Runs after the parts have been parsed, so inner types come first: in "PKc", S_ is "Kc" and S0_
  // is the pointer. A null ret fails here, which is why the cases above need not check it.
  if (!record_sub(ret)) return nullptr;
  return ret;
}

dc *Parser::array_type() {
  if (!check('A')) return nullptr;
  dc *dim = nullptr;
  if (peek() == '_') {
    // no dimension
  } else if (is_digit(peek())) {
    // The digits are kept as text, so a dimension of whatever size prints as written and cannot
    // overflow.
    const char *s = d->cursor;
    while (is_digit(peek())) advance();
    dim = make_name(s, size_t(d->cursor - s));
    if (!dim) return nullptr;
  } else {
    dim = expression();
    if (!dim) return nullptr;
  }
  if (!check('_')) return nullptr;
  return make(DCK_ARRAY_TYPE, dim, type());
}

dc *Parser::member_pointer_type() {
  if (!check('M')) return nullptr;
  dc *cls = type();
  if (!cls) return nullptr;
  dc *mem = nullptr;
  // Qualifiers are read here rather than by type(), so that they become member function qualifiers
  // when a function type follows.
  dc **slot = cv_qualifiers(&mem, true);
  if (!slot) return nullptr;
  *slot = type();
  if (!*slot) return nullptr;
  // A qualified data type is a candidate of its own: in "M1CKi", C is S_, "Ki" is S0_ and the
  // whole is S1_. Without qualifiers slot still equals &mem, and type() has done what recording is
  // needed.
  if (slot != &mem && (*slot)->kind != DCK_FUNCTION_TYPE && !record_sub(mem)) return nullptr;
  return make(DCK_MEMBER_PTR, cls, mem);
}

dc *Parser::function_type() {
  if (!check('F')) return nullptr;
  // The marker for C linkage is consumed but not kept.
  check('Y');
  dc *ret = bare_function_type(true);
  if (!ret || !check('E')) return nullptr;
  return ret;
}

// Stops without consuming at the end of input, at an 'E' that the caller checks, or at the dot
// that starts a clone suffix.
dc *Parser::parameter_list() {
  dc *list = nullptr;
  dc **tail = &list;
  for (;;) {
    char c = peek();
    if (c == '\0' || c == '.' || c == 'E') break;
    dc *t = type();
    if (!t) return nullptr;
    *tail = make(DCK_ARG_LIST, t, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s_binary.right;
  }
  // A function encodes at least one type, with "v" for no parameters, so an empty list is an
  // error.
  if (!list) return nullptr;
  // A lone void means no parameters: the node stays but its type is cleared. Returning null
  // instead would read as a failure to the callers.
  if (!list->u.s_binary.right) {
    dc *only = list->u.s_binary.left;
    if (only->kind == DCK_BUILTIN && only->u.s_builtin.type->print == BUILTIN_PRINT_VOID)
      list->u.s_binary.left = nullptr;
  }
  return list;
}

dc *Parser::bare_function_type(bool has_return) {
  Guard g(*this);
  if (!g.ok) return nullptr;
  // An explicit 'J' says that a return type is present even where the caller expected none.
  if (check('J')) has_return = true;
  dc *ret = nullptr;
  if (has_return) {
    ret = type();
    if (!ret) return nullptr;
  }
  dc *params = parameter_list();
  if (!params) return nullptr;
  return make(DCK_FUNCTION_TYPE, ret, params);
}

dc *Parser::operator_name() {
  char c1 = next();
  char c2 = c1 ? next() : '\0';
  // The digit after 'v' is the operand count and the name follows: "v23foo" is an operator foo
  // with two operands.
  if (c1 == 'v' && is_digit(c2)) {
    dc *n = source_name();
    dc *p = alloc();
    if (!p || !cplus_demangle_fill_extended_operator(p, c2 - '0', n)) return nullptr;
    return p;
  }
  // A conversion operator is named by its target type and has no row in the table.
  if (c1 == 'c' && c2 == 'v') return make(DCK_CAST, type(), nullptr);
  // Half-open search over the sorted table. Looking up "pl" visits rows 30, 46, 38, 42 and 44
  // before it matches row 45.
  int lo = 0, hi = operator_count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    const demangle_operator_info *row = &cplus_demangle_operators[mid];
    // Comparing as signed char gives the same order on each platform, whether plain char is signed
    // there or not.
    auto r1 = static_cast<signed char>(row->code[0]), r2 = static_cast<signed char>(row->code[1]);
    auto s1 = static_cast<signed char>(c1), s2 = static_cast<signed char>(c2);
    if (s1 == r1 && s2 == r2) {
      dc *p = alloc();
      if (!p) return nullptr;
      p->kind = DCK_OPERATOR;
      p->u.s_operator.op = row;
      return p;
    }
    if (s1 < r1 || (s1 == r1 && s2 < r2))
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

dc *Parser::template_args() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  // Names inside the arguments replace recent_name. It is put back so that in "N3fooIiEC1Ev", or
  // after a class type argument, the constructor still takes the name foo.
  dc *saved = d->recent_name;
  if (!check('I') && !check('J')) return nullptr;
  // An empty list is one node without children, since null would mean failure.
  if (check('E')) {
    d->recent_name = saved;
    return make(DCK_TEMPLATE_ARGS, nullptr, nullptr);
  }
  dc *list = nullptr;
  dc **tail = &list;
  while (!check('E')) {
    dc *a = template_arg();
    if (!a) return nullptr;
    *tail = make(DCK_TEMPLATE_ARGS, a, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s_binary.right;
  }
  d->recent_name = saved;
  return list;
}

dc *Parser::template_arg() {
  switch (peek()) {
    // A list within a list is an argument pack, which becomes a nested argument node.
    case 'I':
    case 'J': return template_args();
    case 'L': return expr_primary();
    case 'X': {
      advance();
      dc *e = expression();
      if (!e || !check('E')) return nullptr;
      return e;
    }
    default: return type();
  }
}

dc *Parser::template_param() {
  if (!check('T')) return nullptr;
  int64_t n = compact_number();
  if (n < 0) return nullptr;
  // Counted together with the numbered back-references in substitution().
  ++d->sub_refs;
  return make_number_kind(DCK_TEMPLATE_PARAM, n);
}

dc *Parser::expr_primary() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  if (!check('L')) return nullptr;
  dc *ret;
  if (peek() == '_' || peek() == 'Z') {
    ret = mangled_name(false);
  } else {
    dc *t = type();
    if (!t) return nullptr;
    // The sign is stored in the node's kind and the digits as text: "Li5E" and "Lin5E" differ only
    // in the kind.
    unsigned kind = check('n') ? DCK_LITERAL_NEG : DCK_LITERAL;
    const char *s = d->cursor;
    while (peek() != 'E') {
      // Without this test a name cut off before its 'E' would loop forever, as the cursor cannot
      // pass the end.
      if (peek() == '\0') return nullptr;
      advance();
    }
    ret = make(kind, t, make_name(s, size_t(d->cursor - s)));
  }
  if (!ret || !check('E')) return nullptr;
  return ret;
}

dc *Parser::expression_list(char terminator) {
  // An empty list has to differ from a failed one, so it is a node with no child.
  if (check(terminator)) return make(DCK_ARG_LIST, nullptr, nullptr);
  dc *list = nullptr;
  dc **tail = &list;
  while (!check(terminator)) {
    dc *e = expression();
    if (!e) return nullptr;
    *tail = make(DCK_ARG_LIST, e, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s_binary.right;
  }
  return list;
}

dc *Parser::expression() {
  Guard g(*this);
  if (!g.ok) return nullptr;
  // The codes tested below are not in the operator table, so they have to be recognized before
  // operator_name() is asked.
  char c = peek(), k = peek2();
  if (c == 'L') return expr_primary();
  if (c == 'T') return template_param();
  if (c == 'f' && k == 'p') {
    advance(2);
    // Number 0 is reserved for "fpT"; ordinary parameters are shifted up by one, so "fp_" is 1 and
    // "fp0_" is 2.
    if (check('T')) return make_number_kind(DCK_FUNCTION_PARAM, 0);
    int64_t n = compact_number();
    if (n < 0) return nullptr;
    return make_number_kind(DCK_FUNCTION_PARAM, n + 1);
  }
  if (c == 't' && k == 'l') {
    advance(2);
    dc *t = type();
    if (!t) return nullptr;
    return make(DCK_INIT_LIST, t, expression_list('E'));
  }
  if (c == 'i' && k == 'l') {
    advance(2);
    return make(DCK_INIT_LIST, nullptr, expression_list('E'));
  }
  if (c == 'o' && k == 'n') {
    advance(2);
    // The value only steers into the name branch below; unqualified_name() looks at the cursor
    // again and finds the operator itself.
    c = '0';
  }
  if (is_digit(c)) {
    dc *n = unqualified_name();
    if (n && peek() == 'I') return make(DCK_TEMPLATE, n, template_args());
    return n;
  }
  if (c == 's' && k == 'r') {
    advance(2);
    dc *t = type();
    if (!t) return nullptr;
    dc *n = unqualified_name();
    if (n && peek() == 'I') n = make(DCK_TEMPLATE, n, template_args());
    return make(DCK_QUALIFIED, t, n);
  }
  if (c == 's' && k == 'p') {
    advance(2);
    return make(DCK_PACK_EXPANSION, expression(), nullptr);
  }

  dc *op = operator_name();
  if (!op) return nullptr;
  if (op->kind == DCK_OPERATOR) {
    const char *code = op->u.s_operator.op->code;
    // These two take a type. Their counterparts "sz" and "az" take an expression and go through
    // the general path.
    if (std::strcmp(code, "st") == 0 || std::strcmp(code, "at") == 0)
      return make(DCK_UNARY, op, type());
  }
  if (op->kind == DCK_CAST) {
    // An underscore introduces a list of operands closed by 'E'; otherwise exactly one operand
    // follows.
    dc *operand = check('_') ? expression_list('E') : expression();
    return make(DCK_UNARY, op, operand);
  }
  int args;
  const char *code = "";
  if (op->kind == DCK_OPERATOR) {
    args = op->u.s_operator.op->args;
    code = op->u.s_operator.op->code;
  } else if (op->kind == DCK_VENDOR_OPERATOR) {
    args = op->u.s_extended_operator.args;
    // Vendor operators go on only with other operand counts, and code stays empty for them, so
    // none of the comparisons below match.
    if (args == 2 || args == 3) return nullptr;
  } else {
    return nullptr;
  }
  auto is = [&](const char *c2) { return std::strcmp(code, c2) == 0; };
  switch (args) {
    case 0: return make(DCK_NULLARY, op, nullptr);
    case 1: {
      if (is("pp") || is("mm")) {
        // With an underscore it is the prefix form. The postfix form is stored as a pair holding
        // the same operand twice, which is how the tree tells the two apart.
        if (check('_')) return make(DCK_UNARY, op, expression());
        dc *operand = expression();
        return make(DCK_UNARY, op, make(DCK_BINARY_OPERANDS, operand, operand));
      }
      return make(DCK_UNARY, op, expression());
    }
    case 2: {
      // The named casts have their target type as the first operand.
      dc *first = (is("cc") || is("dc") || is("rc") || is("sc")) ? type() : expression();
      if (!first) return nullptr;
      dc *second;
      if (is("cl")) {
        second = expression_list('E');
      } else if (is("dt") || is("pt")) {
        // The right side of a member access is a name, not a general expression, and may have
        // template arguments.
        second = unqualified_name();
        if (second && peek() == 'I') second = make(DCK_TEMPLATE, second, template_args());
      } else {
        second = expression();
      }
      return make(DCK_BINARY, op, make(DCK_BINARY_OPERANDS, first, second));
    }
    case 3: {
      dc *first, *second, *third;
      if (is("qu")) {
        first = expression();
        // Each operand is read only if the one before it succeeded, so a failure stops the parse
        // at once.
        second = first ? expression() : nullptr;
        third = second ? expression() : nullptr;
        if (!third) return nullptr;
      } else if (is("nw") || is("na")) {
        // Placement arguments run up to the underscore and may be empty. The type follows, and
        // then 'E' alone, "pi" with a parenthesized list, or a braced list.
        first = expression_list('_');
        second = first ? type() : nullptr;
        if (!second) return nullptr;
        if (check('E')) {
          third = nullptr;
        } else if (peek() == 'p' && peek2() == 'i') {
          advance(2);
          third = expression_list('E');
          if (!third) return nullptr;
        } else if (peek() == 'i' && peek2() == 'l') {
          // The "il" is left in place because expression() recognizes and consumes it.
          third = expression();
          if (!third) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      // Nodes have two children, so three operands need two helper nodes: the first beside a pair
      // of the second and third.
      return make(DCK_TERNARY, op,
                  make(DCK_TERNARY_OPERAND1, first, make(DCK_TERNARY_OPERANDS23, second, third)));
    }
    default: return nullptr;
  }
}

}  // namespace

namespace xol_demangle {

// Expects the cursor just past the prefix. What remains is either a mangled name or plain text,
// which is then taken whole.
demangle_component *parse_global_list(demangle_info *info, bool dtor) {
  Parser p{info};
  dc *inner;
  if (p.peek() == '_' && p.peek2() == 'Z') {
    p.advance(2);
    // Parsed as a nested encoding, so its parameter types are read whatever the options say.
    inner = p.encoding(false);
  } else {
    inner = p.make_name(info->cursor, size_t(info->input_end - info->cursor));
  }
  // Marks the whole input as used, so the caller's check for leftover text passes.
  info->cursor = info->input_end;
  return p.make(dtor ? DCK_GLOBAL_DTORS : DCK_GLOBAL_CTORS, inner, nullptr);
}

}  // namespace xol_demangle

extern "C" {

// Leaves the arena and table pointers null: the caller must supply both, at the sizes set here,
// before parsing. A length of 20 means 40 components and 20 table entries.
void cplus_demangle_init_info(const char *input, int options, size_t length,
                              struct demangle_info *info) {
  if (!info) return;
  // An overlong input is treated as empty, which also keeps both sizes within an int.
  if (length > xol_demangle::max_input_length) length = 0;
  info->input = input;
  info->input_end = input + length;
  info->options = options;
  info->cursor = input;
  info->arena = nullptr;
  info->arena_used = 0;
  info->arena_size = int(2 * length);
  info->sub_table = nullptr;
  info->sub_used = 0;
  info->sub_size = int(length);
  info->sub_refs = 0;
  info->recent_name = nullptr;
  info->length_estimate = 0;
}

// A new Parser starts at depth zero, but the cursor, arena and table live in info, so a later call
// carries on where this one stopped.
struct demangle_component *cplus_demangle_mangled_name(struct demangle_info *info, int top_level) {
  if (!info || !info->cursor) return nullptr;
  Parser p{info};
  return p.mangled_name(top_level != 0);
}

struct demangle_component *cplus_demangle_type(struct demangle_info *info) {
  if (!info || !info->cursor) return nullptr;
  Parser p{info};
  return p.type();
}

// Fills a component that the caller has already allocated and returns 1, or returns 0 and leaves
// it untouched. The text is borrowed, not copied.
int cplus_demangle_fill_name(struct demangle_component *p, const char *s, int len) {
  if (!p || !s || len <= 0) return 0;
  p->kind = DCK_NAME;
  p->u.s_name.s = s;
  p->u.s_name.len = len;
  return 1;
}

int cplus_demangle_fill_extended_operator(struct demangle_component *p, int args,
                                          struct demangle_component *name) {
  if (!p || !name || args < 0) return 0;
  p->kind = DCK_VENDOR_OPERATOR;
  p->u.s_extended_operator.args = args;
  p->u.s_extended_operator.name = name;
  return 1;
}

int cplus_demangle_fill_ctor(struct demangle_component *p, enum qor_v3_ctor_kinds kind,
                             struct demangle_component *name) {
  // The range test also catches the 0 that ctor_dtor_name passes for an unknown digit.
  if (!p || !name || int(kind) < 1 || int(kind) > 4) return 0;
  p->kind = DCK_CTOR;
  p->u.s_structor.kind = kind;
  p->u.s_structor.name = name;
  return 1;
}

int cplus_demangle_fill_dtor(struct demangle_component *p, enum qor_v3_dtor_kinds kind,
                             struct demangle_component *name) {
  if (!p || !name || int(kind) < 1 || int(kind) > 4) return 0;
  p->kind = DCK_DTOR;
  p->u.s_structor.kind = kind;
  p->u.s_structor.name = name;
  return 1;
}

}  // extern "C"
