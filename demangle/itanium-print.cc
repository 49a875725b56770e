// The Itanium C++ ABI demangler's printer: it walks a component tree and
// writes C++ declarator syntax through a 256-byte buffer that is handed to
// the caller's callback whenever 255 characters are waiting.
//
// Declarators print inside out: in "void (*f)(int)" the pointer and the
// name sit in the middle of the function type.  So a component that prints
// to the right of what it modifies (qualifier, pointer, reference, function
// or array type, member pointer, the name of a typed name) is pushed on a
// stack of pending modifiers while its operand prints, and whoever reaches
// the right place (a function type's parameter part, an array's bounds)
// prints the pending ones there and marks them done.  Template parameters
// print the argument of the innermost template in scope; scopes are pushed
// as typed template names and cast templates print.  Both stacks live on the
// call stack of the recursion.
//
// Substitutions make the tree a DAG, so a short name can print an
// exponentially long text: the printer keeps an output cap and a work
// budget per call beside its depth limit, and fails cleanly on any of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/demangle.h>

#include "itanium.h"

namespace {

using dc = demangle_component;

// One link in the chain of templates in scope, innermost first. It sits in the stack frame of the
// method that pushed it, so the pointer means nothing once that method returns.
struct Scope {
  Scope *outer;
  const dc *tmpl;
};

// A pending modifier keeps the scope that held when it was pushed. It may be printed much later,
// under another template, and its parameters must still resolve where it was written.
struct Mod {
  Mod *outer;
  const dc *mod;
  int printed;
  Scope *scope;
};

// Null gives false, so loops that strip these qualifiers end cleanly on a missing child.
bool is_this_kind(const dc *p) {
  return p && (p->kind == DCK_RESTRICT_THIS || p->kind == DCK_VOLATILE_THIS ||
               p->kind == DCK_CONST_THIS);
}

// Neither accessor checks for null or looks at the kind; callers must know that the node stores
// two children.
const dc *L(const dc *p) { return p->u.s_binary.left; }
const dc *R(const dc *p) { return p->u.s_binary.right; }

// Compares the two-letter operator code and is false for other kinds, so callers can pass a cast
// or vendor operator without testing it first.
bool op_is(const dc *op, const char *code) {
  return op->kind == DCK_OPERATOR && op->u.s_operator.op->code[0] == code[0] &&
         op->u.s_operator.op->code[1] == code[1] && code[2] == '\0';
}

// State of a single print call. Once failed is set, put and comp do nothing, so the methods can
// run on to their end without testing after each step.
struct Printer {
  // Holds at most 255 characters; the last byte is kept for the terminator that flush writes.
  char chunk[256];
  size_t used = 0;
  // Kept apart from the buffer because spacing decisions, such as the blank between two '>', must
  // still work right after a flush has emptied it.
  char last = '\0';
  demangle_callbackref sink;
  void *sink_data;
  Scope *scopes = nullptr;
  Mod *mods = nullptr;
  bool failed = false;
  // Index of the pack element being expanded. pack sets it, and a template parameter bound to an
  // argument list uses it to pick its element.
  int pack_element = 0;
  // The list code compares this count along with used, since used alone could return to the same
  // value after a flush.
  unsigned long long flushes = 0;
  int depth = 0;
  unsigned long long output = 0;
  unsigned long long work = 0;

  void fail() { failed = true; }

  void flush() {
    chunk[used] = '\0';
    sink(chunk, used, sink_data);
    used = 0;
    ++flushes;
  }
  void put(char c) {
    if (failed) return;
    // The character is counted before it is stored, so the one that passes the cap is dropped and
    // the print fails.
    if (++output > xol_demangle::max_print_output) return fail();
    if (used == 255) flush();
    chunk[used++] = c;
    last = c;
  }
  void put(const char *s, size_t n) {
    if (failed || n == 0) return;
    // The whole string is charged at once, so a string that would pass the cap is not written in
    // part.
    if ((output += n) > xol_demangle::max_print_output) return fail();
    // With an empty buffer and 300 characters, the first round copies 255, the second flushes and
    // copies the other 45, leaving used at 45.
    while (n) {
      if (used == 255) flush();
      size_t room = 255 - used;
      size_t k = n < room ? n : room;
      std::memcpy(chunk + used, s, k);
      used += k;
      s += k;
      n -= k;
    }
    // used is at least 1 here because the empty string returned early and each round copies
    // something after its flush.
    last = chunk[used - 1];
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  void put_number(long long n) {
    // A 64-bit value needs at most 20 characters with its sign, plus the terminator.
    char tmp[24];
    int k = std::snprintf(tmp, sizeof tmp, "%lld", n);
    put(tmp, size_t(k));
  }

  void comp(int options, const dc *p);
  void comp_inner(int options, const dc *p);
  void name(int options, const dc *p);
  void modifier(int options, const dc *p, const dc *operand);
  void mod_form(int options, const dc *p);
  void mod_list(int options, Mod *list, bool suffix);
  void function_type(int options, const dc *p, Mod *list);
  void array_type(int options, const dc *p, Mod *list);
  void typed_name(int options, const dc *p);
  void template_(int options, const dc *p);
  void cast(int options, const dc *p);
  void subexpr(int options, const dc *p);
  void expr_op(int options, const dc *p);
  void unary(int options, const dc *p);
  void binary(int options, const dc *p);
  void ternary(int options, const dc *p);
  void literal(int options, const dc *p);
  void pack(int options, const dc *p);
  void reference(int options, const dc *p);
  void local_right(int options, const dc *right, bool skip_this);
  const char *scope_sep(int options) const { return (options & DEMANGLE_OPT_JAVA) ? "." : "::"; }

  const dc *lookup_argument(const dc *param);
  const dc *find_pack(const dc *p, int level);
};

// Arguments form a chain: the left child is the argument, the right child the next link. Index 2
// follows two right links and returns that link's left child. A negative index, one past the end,
// or a node of another kind gives null.
const dc *index_argument(const dc *args, int64_t i) {
  if (i < 0) return nullptr;
  const dc *a = args;
  for (; a && i > 0; --i) {
    if (a->kind != DCK_TEMPLATE_ARGS) return nullptr;
    a = R(a);
  }
  if (!a || a->kind != DCK_TEMPLATE_ARGS) return nullptr;
  return L(a);
}

// A parameter with no template in scope fails the print, but an index out of range just returns
// null and leaves the decision to the caller.
const dc *Printer::lookup_argument(const dc *param) {
  if (!scopes) {
    fail();
    return nullptr;
  }
  return index_argument(R(scopes->tmpl), param->u.s_number.number);
}

// Searches depth first, left before right, for a template parameter whose argument is itself an
// argument list, and returns that list. It recurses into left children and loops along right ones;
// both count towards the depth and work limits, because shared subtrees can be visited many times.
const dc *Printer::find_pack(const dc *p, int level) {
  for (;;) {
    if (!p || failed) return nullptr;
    if (++work > xol_demangle::max_print_work || level > xol_demangle::max_print_depth) {
      fail();
      return nullptr;
    }
    switch (p->kind) {
      case DCK_TEMPLATE_PARAM: {
        const dc *a = lookup_argument(p);
        return a && a->kind == DCK_TEMPLATE_ARGS ? a : nullptr;
      }
      case DCK_NAME:
      case DCK_FUNCTION_PARAM:
      case DCK_STD_SUB:
      case DCK_BUILTIN:
      case DCK_OPERATOR:
      case DCK_CHARACTER:
      case DCK_LAMBDA:
      case DCK_UNNAMED_TYPE:
      case DCK_NUMBER:
      // A nested expansion handles its own packs, so the search does not look inside it.
      case DCK_PACK_EXPANSION:
      case DCK_ABI_TAG: return nullptr;
      case DCK_CTOR:
      case DCK_DTOR:
        p = p->u.s_structor.name;
        ++level;
        continue;
      case DCK_VENDOR_OPERATOR:
        p = p->u.s_extended_operator.name;
        ++level;
        continue;
      case DCK_FIXED_TYPE:
        p = p->u.s_fixed.length;
        ++level;
        continue;
      case DCK_DEFAULT_ARG:
        p = p->u.s_unary_num.sub;
        ++level;
        continue;
      default: {
        if (p->kind > DCK_CLONE) return nullptr;
        if (const dc *a = find_pack(L(p), level + 1)) return a;
        p = R(p);
        ++level;
        continue;
      }
    }
  }
}

// Children are printed through here so that the limits apply to them. A null child is a failure,
// which is why callers test optional children first. depth is restored on both ways out; work only
// grows.
void Printer::comp(int options, const dc *p) {
  if (failed) return;
  if (!p) return fail();
  if (++depth > xol_demangle::max_print_depth || ++work > xol_demangle::max_print_work) {
    --depth;
    return fail();
  }
  comp_inner(options, p);
  --depth;
}

// In Java mode an escape of the form "__U", hex digits, "_" becomes one character: "__U41_" gives
// 4 * 16 + 1 = 65, printed as 'A'. Other text is copied as it is.
void Printer::name(int options, const dc *p) {
  const char *s = p->u.s_name.s;
  int len = p->u.s_name.len;
  if (!(options & DEMANGLE_OPT_JAVA)) return put(s, size_t(len));
  const char *end = s + len;
  for (const char *q = s; q < end; ++q) {
    if (end - q > 3 && q[0] == '_' && q[1] == '_' && q[2] == 'U') {
      unsigned value = 0;
      const char *h = q + 3;
      for (; h < end; ++h) {
        char c = *h;
        unsigned digit;
        if (c >= '0' && c <= '9')
          digit = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F')
          digit = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
          digit = unsigned(c - 'a' + 10);
        else
          break;
        // The value stops growing once it reaches 256, so a long run of digits cannot overflow it.
        if (value < 256) value = value * 16 + digit;
      }
      // Without a digit, a closing underscore or a value below 256, this is no escape: the first
      // underscore is printed and scanning goes on at the next character.
      if (h > q + 3 && h < end && *h == '_' && value < 256) {
        put(char(value));
        q = h;
        continue;
      }
    }
    put(*q);
  }
}

// Pushes `p` as a pending modifier, prints `operand`, and prints the
// modifier itself unless something printed it meanwhile.
void Printer::modifier(int options, const dc *p, const dc *operand) {
  // The entry lives in this frame and is popped below before returning. For a pointer to int
  // nothing claims it while "int" prints, so mod_form adds the star; for a pointer to function,
  // function_type prints it inside its parentheses.
  Mod m{mods, p, 0, scopes};
  mods = &m;
  comp(options, operand);
  if (!m.printed) mod_form(options, p);
  mods = m.outer;
}

// Writes the modifier's own text without the operand it applies to. The default case prints a
// whole component, which is how a plain or template name pushed by typed_name gets out.
void Printer::mod_form(int options, const dc *p) {
  switch (p->kind) {
    case DCK_RESTRICT:
    case DCK_RESTRICT_THIS: return put(" restrict");
    case DCK_VOLATILE:
    case DCK_VOLATILE_THIS: return put(" volatile");
    case DCK_CONST:
    case DCK_CONST_THIS: return put(" const");
    case DCK_VENDOR_QUAL: put(' '); return comp(options, R(p));
    case DCK_POINTER:
      if (!(options & DEMANGLE_OPT_JAVA)) put('*');
      return;
    case DCK_REFERENCE: return put('&');
    case DCK_RVALUE_REF: return put("&&");
    // The word follows the type after a blank: "double complex".
    case DCK_COMPLEX: return put(" complex");
    case DCK_IMAGINARY: return put(" imaginary");
    case DCK_MEMBER_PTR:
      // Directly after the parenthesis opened by function_type no blank is wanted: "void
      // (A::*)(int)", but "int A::*".
      if (last != '(') put(' ');
      comp(options, L(p));
      return put("::*");
    case DCK_TYPED: return comp(options, L(p));
    case DCK_VECTOR_TYPE:
      put(" __vector(");
      comp(options, L(p));
      return put(')');
    default: return comp(options, p);
  }
}

void Printer::local_right(int options, const dc *right, bool skip_this) {
  if (right && right->kind == DCK_DEFAULT_ARG) {
    put("{default arg#");
    // The stored number counts from zero and the printed one from 1; adding 1LL does the sum in
    // long long.
    put_number(right->u.s_unary_num.num + 1LL);
    put("}::");
    right = right->u.s_unary_num.sub;
  }
  // typed_name has already pushed these qualifiers as modifiers of their own, to print after the
  // parameters. Printing them here as well would show them twice.
  if (skip_this)
    while (is_this_kind(right)) right = L(right);
  comp(options, right);
}

// Prints pending modifiers from the innermost outwards. With suffix false it leaves out the
// qualifiers of "this", which function_type collects in a second pass after the parameter list.
void Printer::mod_list(int options, Mod *list, bool suffix) {
  for (; list && !failed; list = list->outer) {
    if (list->printed || (!suffix && is_this_kind(list->mod))) continue;
    // Marked before printing, so neither a nested walk nor the method that pushed the entry prints
    // it again.
    list->printed = 1;
    Scope *hold = scopes;
    scopes = list->scope;
    const dc *m = list->mod;
    // A function or array type has to wrap whatever is still pending outside it, so it takes over
    // the rest of the list and this walk ends.
    if (m->kind == DCK_FUNCTION_TYPE) {
      function_type(options, m, list->outer);
      scopes = hold;
      return;
    }
    if (m->kind == DCK_ARRAY_TYPE) {
      array_type(options, m, list->outer);
      scopes = hold;
      return;
    }
    if (m->kind == DCK_LOCAL) {
      Mod *hold_mods = mods;
      // With the stack cleared, the enclosing scope cannot pick up modifiers that belong to the
      // entity declared inside it.
      mods = nullptr;
      comp(options, L(m));
      mods = hold_mods;
      put(scope_sep(options));
      local_right(options, R(m), true);
      scopes = hold;
      return;
    }
    mod_form(options, m);
    scopes = hold;
  }
}

// The return type is already out when this runs. Pending pointers, references and qualifiers go in
// parentheses before the parameters, as in "void (*)(int)"; a pending plain name needs none, as in
// "f(int)".
void Printer::function_type(int options, const dc *p, Mod *list) {
  bool paren = false, space = false;
  for (Mod *m = list; m; m = m->outer) {
    // A printed entry ends the scan, so modifiers further out do not ask for parentheses.
    if (m->printed) break;
    switch (m->mod->kind) {
      case DCK_POINTER:
      case DCK_REFERENCE:
      case DCK_RVALUE_REF: paren = true; break;
      case DCK_RESTRICT:
      case DCK_VOLATILE:
      case DCK_CONST:
      case DCK_VENDOR_QUAL:
      case DCK_COMPLEX:
      case DCK_IMAGINARY:
      case DCK_MEMBER_PTR: paren = space = true; break;
      default: break;
    }
    if (paren) break;
  }
  if (paren) {
    // The blank keeps the parenthesis apart from the type before it; the next test avoids a second
    // blank when the caller has already written one.
    if (!space && last != '(' && last != '*') space = true;
    if (space && last != ' ') put(' ');
    put('(');
  }
  Mod *hold = mods;
  // The parameters are complete types of their own and must not claim the modifiers of this
  // function.
  mods = nullptr;
  mod_list(options, list, false);
  if (paren) put(')');
  put('(');
  if (R(p)) comp(options, R(p));
  put(')');
  // Second pass, for the qualifiers skipped above: this is what puts " const" after the closing
  // parenthesis in "f() const".
  mod_list(options, list, true);
  mods = hold;
}

// A pending array needs no blank or parentheses, while another modifier gives "int (*) [3]". For
// an array of 2 arrays of 3 int, the inner type prints "int", mod_list then prints the pending
// outer bound " [2]", and the inner "[3]" follows: "int [2][3]".
void Printer::array_type(int options, const dc *p, Mod *list) {
  bool space = true;
  if (list) {
    bool paren = false;
    for (Mod *m = list; m; m = m->outer) {
      if (m->printed) continue;
      if (m->mod->kind == DCK_ARRAY_TYPE)
        space = false;
      else
        paren = true;
      break;
    }
    if (paren) put(" (");
    mod_list(options, list, false);
    if (paren) put(')');
  }
  if (space) put(' ');
  put('[');
  if (L(p)) comp(options, L(p));
  put(']');
}

// Pushes the name, and any "this" qualifiers around it, as modifiers and then prints the type. A
// function type puts the name between its return type and parameters. With a type that does not
// claim it, the loop at the end appends the name after a blank.
void Printer::typed_name(int options, const dc *p) {
  Mod *hold = mods;
  mods = nullptr;
  Mod entries[4];
  int n = 0;
  const dc *name = L(p);
  while (name) {
    // Four slots hold the name and three qualifiers; more than that fails.
    if (n >= 4) return fail();
    // The scope saved here is the one before the name's own template is pushed, so the name's
    // template arguments resolve in the enclosing scope.
    entries[n] = Mod{mods, name, 0, scopes};
    mods = &entries[n];
    ++n;
    if (!is_this_kind(name)) break;
    name = L(name);
  }
  if (!name) return fail();
  // A template name puts its arguments in scope for the type, also when it
  // is the entity of a local name.
  const dc *tmpl = name;
  while (tmpl && tmpl->kind == DCK_LOCAL) {
    tmpl = R(tmpl);
    if (tmpl && tmpl->kind == DCK_DEFAULT_ARG) tmpl = tmpl->u.s_unary_num.sub;
    while (is_this_kind(tmpl)) tmpl = L(tmpl);
  }
  Scope scope;
  bool pushed = false;
  if (tmpl && tmpl->kind == DCK_TEMPLATE) {
    scope = Scope{scopes, tmpl};
    scopes = &scope;
    pushed = true;
  }
  if (name->kind == DCK_LOCAL) {
    const dc *local = R(name);
    if (local && local->kind == DCK_DEFAULT_ARG) local = local->u.s_unary_num.sub;
    if (!local) return fail();
    // Lifts the qualifiers off the local entity. With one const, slot 0 changes from the name to
    // the const, and slot 1 becomes the name with slot 0 as its outer entry. mod_list then meets
    // the name first and leaves the const for the suffix pass.
    while (is_this_kind(local)) {
      if (n >= 4) return fail();
      // The name's entry stays first; the qualifier goes right after it.
      entries[n] = entries[n - 1];
      entries[n].outer = &entries[n - 1];
      mods = &entries[n];
      entries[n - 1].mod = local;
      entries[n - 1].printed = 0;
      entries[n - 1].scope = scopes;
      ++n;
      local = L(local);
    }
  }
  comp(options, R(p));
  if (pushed) scopes = scope.outer;
  while (n > 0) {
    --n;
    if (!entries[n].printed) {
      put(' ');
      mod_form(options, entries[n].mod);
    }
  }
  mods = hold;
}

void Printer::template_(int options, const dc *p) {
  Mod *hold = mods;
  // Modifiers pending outside apply to the template as a whole; its name and arguments must not
  // claim them.
  mods = nullptr;
  const dc *tname = L(p);
  // In Java mode this name stands for an array: the first argument is printed, followed by "[]".
  if ((options & DEMANGLE_OPT_JAVA) && tname && tname->kind == DCK_NAME &&
      tname->u.s_name.len == 6 && std::memcmp(tname->u.s_name.s, "JArray", 6) == 0) {
    const dc *args = R(p);
    comp(options, args ? L(args) : nullptr);
    put("[]");
  } else {
    comp(options, tname);
    // Keeps the bracket from merging with an operator name: "operator< <int>".
    if (last == '<') put(' ');
    put('<');
    comp(options, R(p));
    // Two closing brackets are kept apart, as in "A<B<int> >".
    if (last == '>') put(' ');
    put('>');
  }
  mods = hold;
}

// For a template type, only its name prints with the template in scope; the scope is popped before
// the arguments, which belong to the surrounding one. Other types go straight to comp.
void Printer::cast(int options, const dc *p) {
  const dc *type = L(p);
  if (!type) return fail();
  if (type->kind != DCK_TEMPLATE) return comp(options, type);
  Mod *hold = mods;
  mods = nullptr;
  Scope scope{scopes, type};
  scopes = &scope;
  comp(options, L(type));
  scopes = scope.outer;
  if (last == '<') put(' ');
  put('<');
  comp(options, R(type));
  if (last == '>') put(' ');
  put('>');
  mods = hold;
}

// Operands are put in parentheses unless they are plain enough to stand alone, so no operator
// precedence has to be known.
void Printer::subexpr(int options, const dc *p) {
  if (!p) return fail();
  bool bare = p->kind == DCK_NAME || p->kind == DCK_QUALIFIED || p->kind == DCK_FUNCTION_PARAM ||
              p->kind == DCK_INIT_LIST;
  if (!bare) put('(');
  comp(options, p);
  if (!bare) put(')');
}

// Writes just the operator's symbol. Going through comp would print it as a function name, with
// "operator" in front.
void Printer::expr_op(int options, const dc *p) {
  if (p && p->kind == DCK_OPERATOR)
    put(p->u.s_operator.op->name, size_t(p->u.s_operator.op->len));
  else
    comp(options, p);
}

void Printer::unary(int options, const dc *p) {
  const dc *op = L(p), *operand = R(p);
  if (!op || !operand) return fail();
  if (op->kind == DCK_OPERATOR) {
    // An operand pair under a unary node marks the postfix form: its left operand is printed first
    // and the operator after it.
    if (operand->kind == DCK_BINARY_OPERANDS) {
      subexpr(options, L(operand));
      return expr_op(options, op);
    }
    // The address of a qualified function prints as "&A::f"; dropping the type leaves out the
    // signature and the parentheses that subexpr would add.
    if (op_is(op, "ad") && operand->kind == DCK_TYPED && L(operand) &&
        L(operand)->kind == DCK_QUALIFIED && R(operand) && R(operand)->kind == DCK_FUNCTION_TYPE)
      operand = L(operand);
    expr_op(options, op);
    if (op_is(op, "gs")) return comp(options, operand);
    // These parentheses are written here because subexpr would leave them off for a plain type
    // name.
    if (op_is(op, "st")) {
      put('(');
      comp(options, operand);
      return put(')');
    }
    return subexpr(options, operand);
  }
  if (op->kind == DCK_CAST) {
    put('(');
    cast(options, op);
    put(')');
    return subexpr(options, operand);
  }
  expr_op(options, op);
  subexpr(options, operand);
}

void Printer::binary(int options, const dc *p) {
  const dc *op = L(p), *operands = R(p);
  if (!op || !operands || operands->kind != DCK_BINARY_OPERANDS) return fail();
  // The four named casts take a type on the left and a value on the right, and print as
  // name<type>(value).
  if (op_is(op, "cc") || op_is(op, "dc") || op_is(op, "rc") || op_is(op, "sc")) {
    expr_op(options, op);
    put('<');
    comp(options, L(operands));
    put(">(");
    comp(options, R(operands));
    return put(')');
  }
  // An expression with a bare '>' gets parentheses of its own, "(a>b)", so that it cannot be read
  // as the end of a template argument list.
  bool gt = op->kind == DCK_OPERATOR && op->u.s_operator.op->len == 1 &&
            op->u.s_operator.op->name[0] == '>';
  if (gt) put('(');
  const dc *first = L(operands);
  // A called function shows its name without its signature. A typed callee whose type is not a
  // function fails.
  if (op_is(op, "cl") && first && first->kind == DCK_TYPED) {
    if (!R(first) || R(first)->kind != DCK_FUNCTION_TYPE) return fail();
    first = L(first);
  }
  subexpr(options, first);
  if (op_is(op, "ix")) {
    put('[');
    comp(options, R(operands));
    put(']');
  } else {
    // A call has no operator symbol: its argument list gets its parentheses from subexpr, giving
    // "f(a, b)".
    if (!op_is(op, "cl")) expr_op(options, op);
    subexpr(options, R(operands));
  }
  if (gt) put(')');
}

// The three operands hang in two nested records: the first on the left of the outer one, the
// second and third inside the inner one. Both kinds are checked before any child is read.
void Printer::ternary(int options, const dc *p) {
  const dc *op = L(p), *o1 = R(p);
  if (!op || !o1 || o1->kind != DCK_TERNARY_OPERAND1 || !R(o1) ||
      R(o1)->kind != DCK_TERNARY_OPERANDS23)
    return fail();
  const dc *first = L(o1), *second = L(R(o1)), *third = R(R(o1));
  if (op_is(op, "qu")) {
    subexpr(options, first);
    expr_op(options, op);
    subexpr(options, second);
    put(" : ");
    return subexpr(options, third);
  }
  put("new ");
  if (!first) return fail();
  // The first operand is the placement list, present as a node even when empty, so its left child
  // tells whether there is anything to print. The initializer in third may be null.
  if (L(first)) {
    subexpr(options, first);
    put(' ');
  }
  comp(options, second);
  if (third) subexpr(options, third);
}

void Printer::literal(int options, const dc *p) {
  const dc *type = L(p), *value = R(p);
  if (!type || !value) return fail();
  bool neg = p->kind == DCK_LITERAL_NEG;
  int kind = -1;
  if (type->kind == DCK_BUILTIN) {
    kind = type->u.s_builtin.type->print;
    if (kind >= BUILTIN_PRINT_INT && kind <= BUILTIN_PRINT_UNSIGNED_LONG_LONG &&
        value->kind == DCK_NAME) {
      if (neg) put('-');
      comp(options, value);
      // Indexed by the print kind itself, so the order has to follow the BUILTIN_PRINT values:
      // kind 4 prints 5 as "5ul".
      static const char *const suffix[] = {"", "", "u", "l", "ul", "ll", "ull"};
      return put(suffix[kind]);
    }
    // A bool other than a plain 0 or 1 falls through to the general form, a parenthesised type
    // before the value.
    if (kind == BUILTIN_PRINT_BOOL && !neg && value->kind == DCK_NAME && value->u.s_name.len == 1) {
      char c = value->u.s_name.s[0];
      if (c == '0') return put("false");
      if (c == '1') return put("true");
    }
  }
  put('(');
  comp(options, type);
  put(')');
  if (neg) put('-');
  if (kind == BUILTIN_PRINT_FLOAT) put('[');
  comp(options, value);
  if (kind == BUILTIN_PRINT_FLOAT) put(']');
}

void Printer::pack(int options, const dc *p) {
  // The search starts from the current depth, so its recursion counts on top of what the printer
  // has already used.
  const dc *a = find_pack(L(p), depth);
  if (failed) return;
  if (!a) {
    // No bound pack was found, so the pattern is printed once, followed by the dots.
    subexpr(options, L(p));
    return put("...");
  }
  int n = 0;
  // Counting stops at a link without an argument, so an empty pack gives 0 and prints nothing; the
  // list code then takes its separator back.
  for (const dc *q = a; q && q->kind == DCK_TEMPLATE_ARGS && L(q); q = R(q)) ++n;
  for (int i = 0; i < n && !failed; ++i) {
    // Picks the element for this round: a pattern that is just the parameter, with a pack of int
    // and char, prints "int, char".
    pack_element = i;
    comp(options, L(p));
    if (i < n - 1) put(", ");
  }
}

// Applies reference collapsing, looking through a template parameter to its argument. Two "&&"
// stay "&&"; a "&" on either side makes the result "&".
void Printer::reference(int options, const dc *p) {
  const dc *sub = L(p);
  if (!sub) return fail();
  if (sub->kind == DCK_TEMPLATE_PARAM) {
    const dc *a = lookup_argument(sub);
    if (a && a->kind == DCK_TEMPLATE_ARGS) a = index_argument(a, pack_element);
    if (!a) return fail();
    sub = a;
  }
  if (sub->kind == DCK_REFERENCE || sub->kind == p->kind) return modifier(options, sub, L(sub));
  // Here a "&" is applied to a "&&": the outer reference is kept and the inner one skipped by
  // printing its operand.
  if (p->kind == DCK_REFERENCE && sub->kind == DCK_RVALUE_REF)
    return modifier(options, p, L(sub) ? L(sub) : L(p));
  modifier(options, p, L(p));
}

// Picks the layout by kind. It reads p without a test and counts no limits, so it relies on being
// entered through comp.
void Printer::comp_inner(int options, const dc *p) {
  switch (p->kind) {
    case DCK_NAME: return name(options, p);
    case DCK_QUALIFIED:
    case DCK_LOCAL:
      comp(options, L(p));
      put(scope_sep(options));
      return local_right(options, R(p), false);
    case DCK_TYPED: return typed_name(options, p);
    case DCK_TEMPLATE: return template_(options, p);
    case DCK_TEMPLATE_PARAM: {
      const dc *a = lookup_argument(p);
      if (a && a->kind == DCK_TEMPLATE_ARGS) a = index_argument(a, pack_element);
      if (!a) return fail();
      Scope *hold = scopes;
      // The argument was written outside this template, so parameters within it belong to the next
      // scope out. scopes cannot be null here, since the lookup above found an argument.
      scopes = scopes->outer;
      comp(options, a);
      scopes = hold;
      return;
    }
    case DCK_FUNCTION_PARAM:
      if (p->u.s_number.number == 0) return put("this");
      put("{parm#");
      put_number(p->u.s_number.number);
      return put('}');
    case DCK_CTOR: return comp(options, p->u.s_structor.name);
    case DCK_DTOR: put('~'); return comp(options, p->u.s_structor.name);
    case DCK_VTABLE: put("vtable for "); return comp(options, L(p));
    case DCK_VTT: put("VTT for "); return comp(options, L(p));
    case DCK_CONSTRUCTION_VTABLE:
      put("construction vtable for ");
      comp(options, L(p));
      put("-in-");
      return comp(options, R(p));
    case DCK_TYPEINFO: put("typeinfo for "); return comp(options, L(p));
    case DCK_TYPEINFO_NAME: put("typeinfo name for "); return comp(options, L(p));
    case DCK_TYPEINFO_FN: put("typeinfo fn for "); return comp(options, L(p));
    case DCK_THUNK: put("non-virtual thunk to "); return comp(options, L(p));
    case DCK_VIRTUAL_THUNK: put("virtual thunk to "); return comp(options, L(p));
    case DCK_COVARIANT_THUNK: put("covariant return thunk to "); return comp(options, L(p));
    case DCK_JAVA_CLASS: put("java Class for "); return comp(options, L(p));
    case DCK_GUARD: put("guard variable for "); return comp(options, L(p));
    case DCK_TLS_INIT: put("TLS init function for "); return comp(options, L(p));
    case DCK_TLS_WRAPPER: put("TLS wrapper function for "); return comp(options, L(p));
    case DCK_REF_TEMP:
      put("reference temporary #");
      comp(options, R(p));
      put(" for ");
      return comp(options, L(p));
    case DCK_HIDDEN_ALIAS: put("hidden alias for "); return comp(options, L(p));
    case DCK_STD_SUB: return put(p->u.s_name.s, size_t(p->u.s_name.len));
    case DCK_RESTRICT:
    case DCK_VOLATILE:
    case DCK_CONST:
      // A qualifier that is already pending, with nothing but other such qualifiers in between, is
      // not pushed again: const applied twice prints once.
      for (Mod *m = mods; m; m = m->outer) {
        if (m->printed) continue;
        unsigned k = m->mod->kind;
        if (k != DCK_RESTRICT && k != DCK_VOLATILE && k != DCK_CONST) break;
        if (k == p->kind) return comp(options, L(p));
      }
      return modifier(options, p, L(p));
    case DCK_RESTRICT_THIS:
    case DCK_VOLATILE_THIS:
    case DCK_CONST_THIS:
    case DCK_VENDOR_QUAL:
    case DCK_POINTER:
    case DCK_COMPLEX:
    case DCK_IMAGINARY: return modifier(options, p, L(p));
    case DCK_REFERENCE:
    case DCK_RVALUE_REF: return reference(options, p);
    case DCK_BUILTIN: {
      const demangle_builtin_type_info *t = p->u.s_builtin.type;
      if (!t || !t->name) return fail();
      if (options & DEMANGLE_OPT_JAVA) return put(t->java_name, size_t(t->java_len));
      return put(t->name, size_t(t->len));
    }
    case DCK_VENDOR_TYPE: return comp(options, L(p));
    case DCK_FUNCTION_TYPE: {
      // The return type options apply to the outermost function type alone; types nested in its
      // return type or parameters print in full.
      int inner = options & ~(DEMANGLE_OPT_RET_POSTFIX | DEMANGLE_OPT_RET_DROP);
      if (options & DEMANGLE_OPT_RET_POSTFIX) {
        function_type(inner, p, mods);
        if (L(p)) comp(inner, L(p));
        return;
      }
      if (L(p) && !(options & DEMANGLE_OPT_RET_DROP)) {
        // The function itself is pending while its return type prints, because a returned function
        // pointer has to wrap it: "int (*f(char))(long)". If that happened, m.printed is set and
        // nothing is left to do.
        Mod m{mods, p, 0, scopes};
        mods = &m;
        comp(inner, L(p));
        mods = m.outer;
        if (m.printed) return;
        put(' ');
      }
      return function_type(inner, p, mods);
    }
    // Qualifiers on an array belong to its elements. They are copied above the array's entry and
    // the originals marked printed, so a const array of 3 int gives "int const [3]".
    case DCK_ARRAY_TYPE: {
      Mod *hold = mods;
      Mod entries[4];
      entries[0] = Mod{hold, p, 0, scopes};
      mods = &entries[0];
      int n = 1;
      for (Mod *m = hold; m; m = m->outer) {
        unsigned k = m->mod->kind;
        if (k != DCK_RESTRICT && k != DCK_VOLATILE && k != DCK_CONST) break;
        if (!m->printed) {
          if (n >= 4) {
            mods = hold;
            return fail();
          }
          entries[n] = *m;
          entries[n].outer = mods;
          mods = &entries[n];
          m->printed = 1;
          ++n;
        }
      }
      comp(options, R(p));
      mods = hold;
      // An inner array or function type has already printed this array as one of its pending
      // modifiers.
      if (entries[0].printed) return;
      while (n > 1) {
        --n;
        mod_form(options, entries[n].mod);
      }
      return array_type(options, p, mods);
    }
    case DCK_MEMBER_PTR:
    case DCK_VECTOR_TYPE: {
      Mod m{mods, p, 0, scopes};
      mods = &m;
      comp(options, R(p));
      if (!m.printed) mod_form(options, p);
      mods = m.outer;
      return;
    }
    case DCK_FIXED_TYPE: {
      if (p->u.s_fixed.sat) put("_Sat ");
      const dc *len = p->u.s_fixed.length;
      if (!len) return fail();
      // A length of plain int is left out. The test compares addresses, so it relies on builtin
      // nodes pointing into this table.
      if (!(len->kind == DCK_BUILTIN &&
            len->u.s_builtin.type == &cplus_demangle_builtin_types['i' - 'a'])) {
        comp(options, len);
        put(' ');
      }
      return put(p->u.s_fixed.accum ? "_Accum" : "_Fract");
    }
    case DCK_ARG_LIST:
    case DCK_TEMPLATE_ARGS: {
      // Items joined by ", ", walked in a loop so that long lists cost no
      // depth.  An item that prints nothing (an empty pack) takes its
      // separator back, restoring the last character with it.
      bool any = false;
      for (const dc *item = p; item && !failed;) {
        bool is_list = item->kind == p->kind;
        const dc *value = is_list ? L(item) : item;
        if (value) {
          size_t at = used;
          unsigned long long f = flushes;
          char before = last;
          if (any) {
            // ", " must lie whole in the buffer, because flushed text cannot be taken back. At 253
            // it just fits; from 254 on the buffer is flushed first.
            if (used > 253) flush();
            at = used;
            f = flushes;
            put(", ");
          }
          size_t after = used;
          unsigned long long f2 = flushes;
          comp(options, value);
          // Position and flush count are both unchanged, so the item wrote nothing.
          if (!failed && used == after && flushes == f2) {
            if (any && flushes == f) {
              used = at;
              output -= 2;
              last = before;
            }
          } else {
            any = true;
          }
        }
        item = is_list ? R(item) : nullptr;
      }
      return;
    }
    case DCK_INIT_LIST:
      if (L(p)) comp(options, L(p));
      put('{');
      comp(options, R(p));
      return put('}');
    case DCK_OPERATOR: {
      const demangle_operator_info *op = p->u.s_operator.op;
      if (!op || !op->name) return fail();
      put("operator");
      if (op->name[0] >= 'a' && op->name[0] <= 'z') put(' ');
      size_t len = size_t(op->len);
      // Some operator names end in a blank meant for expressions; expr_op prints it, but a
      // function name drops it.
      if (len && op->name[len - 1] == ' ') --len;
      return put(op->name, len);
    }
    case DCK_VENDOR_OPERATOR: put("operator "); return comp(options, p->u.s_extended_operator.name);
    case DCK_CAST: put("operator "); return cast(options, p);
    case DCK_NULLARY: return expr_op(options, L(p));
    case DCK_UNARY: return unary(options, p);
    case DCK_BINARY: return binary(options, p);
    case DCK_TERNARY: return ternary(options, p);
    case DCK_LITERAL:
    case DCK_LITERAL_NEG: return literal(options, p);
    case DCK_JAVA_RESOURCE: put("java resource "); return comp(options, L(p));
    case DCK_COMPOUND_NAME: comp(options, L(p)); return comp(options, R(p));
    case DCK_CHARACTER: return put(char(p->u.s_character.character));
    case DCK_NUMBER: return put_number(p->u.s_number.number);
    case DCK_DECLTYPE:
      put("decltype (");
      comp(options, L(p));
      return put(')');
    case DCK_GLOBAL_CTORS: put("global constructors keyed to "); return comp(options, L(p));
    case DCK_GLOBAL_DTORS: put("global destructors keyed to "); return comp(options, L(p));
    case DCK_LAMBDA:
      put("{lambda(");
      comp(options, p->u.s_unary_num.sub);
      put(")#");
      put_number(p->u.s_unary_num.num + 1LL);
      return put('}');
    case DCK_UNNAMED_TYPE:
      put("{unnamed type#");
      put_number(p->u.s_number.number + 1);
      return put('}');
    case DCK_TX_CLONE: put("transaction clone for "); return comp(options, L(p));
    case DCK_NON_TX_CLONE: put("non-transaction clone for "); return comp(options, L(p));
    case DCK_PACK_EXPANSION: return pack(options, p);
    case DCK_ABI_TAG:
      comp(options, L(p));
      put("[abi:");
      comp(options, R(p));
      return put(']');
    case DCK_CLONE:
      comp(options, L(p));
      put(" [clone ");
      comp(options, R(p));
      return put(']');
    // These kinds have no text of their own, so reaching one here fails the whole print.
    default:
      // The operand records, a default-argument record outside a local
      // name, and unknown kinds.
      return fail();
  }
}

// The growable string behind the string results.
void grow_append(const char *s, size_t n, void *opaque) {
  auto *g = static_cast<xol_demangle::GrowableString *>(opaque);
  if (g->failed) return;
  // Room for the old text, the new text and the terminator; a sum below n has wrapped around.
  size_t need = g->length + n + 1;
  if (need < n) {
    g->failed = true;
    return;
  }
  if (need > g->allocated) {
    // Doubles from the current size: adding 5 characters to an empty string needs 6 bytes, so 2
    // grows to 4 and then 8.
    size_t size = g->allocated ? g->allocated : 2;
    while (size < need) {
      if (size > SIZE_MAX / 2) {
        // Zero marks a size that cannot be doubled and is handled below like a failed allocation.
        size = 0;
        break;
      }
      size *= 2;
    }
    char *p = size ? static_cast<char *>(std::realloc(g->buffer, size)) : nullptr;
    if (!p) {
      // After a failed realloc the old block still belongs to the string, so it is freed here;
      // later appends return at once.
      std::free(g->buffer);
      g->buffer = nullptr;
      g->length = g->allocated = 0;
      g->failed = true;
      return;
    }
    g->buffer = p;
    g->allocated = size;
  }
  std::memcpy(g->buffer + g->length, s, n);
  g->length += n;
  g->buffer[g->length] = '\0';
}

}  // namespace

namespace xol_demangle {

// Rounds the estimate up to a power of two, so 10 gives 16 bytes. An estimate of 0 allocates
// nothing and leaves the buffer null until the first append.
void growable_init(GrowableString *g, size_t estimate) {
  g->buffer = nullptr;
  g->length = 0;
  g->allocated = 0;
  g->failed = false;
  if (estimate == 0) return;
  size_t size = 2;
  while (size < estimate && size <= SIZE_MAX / 2) size *= 2;
  g->buffer = static_cast<char *>(std::malloc(size));
  if (!g->buffer) {
    g->failed = true;
    return;
  }
  g->buffer[0] = '\0';
  g->allocated = size;
}

// Gives code outside this file access to the append callback; its opaque argument must point to a
// GrowableString.
demangle_callbackref growable_append = grow_append;

}  // namespace xol_demangle

extern "C" {

int cplus_demangle_print_callback(int options, const struct demangle_component *component,
                                  demangle_callbackref callback, void *opaque) {
  if (!callback) return 0;
  Printer pr;
  pr.sink = callback;
  pr.sink_data = opaque;
  pr.comp(options, component);
  // The last piece is delivered even when it is empty or the print has failed. Callers may thus
  // have received partial text by the time 0 is returned.
  pr.chunk[pr.used] = '\0';
  callback(pr.chunk, pr.used, opaque);
  return !pr.failed;
}

// The returned string comes from malloc and the caller must free it. On failure the result is
// null, and allocated tells why: 1 when memory ran out, 0 when the tree could not be printed.
char *cplus_demangle_print(int options, const struct demangle_component *component, int estimate,
                           size_t *allocated) {
  xol_demangle::GrowableString g;
  xol_demangle::growable_init(&g, estimate > 0 ? size_t(estimate) : 0);
  int ok = cplus_demangle_print_callback(options, component, grow_append, &g);
  if (!ok || g.failed) {
    std::free(g.buffer);
    if (allocated) *allocated = ok ? 1 : 0;
    return nullptr;
  }
  if (allocated) *allocated = g.allocated;
  return g.buffer;
}

}  // extern "C"
