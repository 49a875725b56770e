// Ada (GNAT) symbol names to dotted Ada names.
//
// GNAT writes a qualified name in lower case with "__" between the parts
// ("pkg__proc" is pkg.proc), operators as 'O' and a word ("Oadd" is "+"),
// and marks overloads, bodies, stream attributes and compiler-made helpers
// with suffixes ("__2", "X", "SR", "DF", "___elabb" ...).  One left-to-right
// pass reads entity after entity; a name it does not understand comes back
// in angle brackets, so ada_demangle never fails.
#include <cstring>
#include <string>
#include <string_view>

#include <xol/demangle.h>
#include <xol/sundry.h>

namespace {

struct ada_row {
  const char *code;
  const char *text;
};

constexpr ada_row ada_operators[] = {
    {"Oabs", "abs"},  {"Oand", "and"},    {"Omod", "mod"},  {"Onot", "not"},  {"Oor", "or"},
    {"Orem", "rem"},  {"Oxor", "xor"},    {"Oeq", "="},     {"One", "/="},    {"Olt", "<"},
    {"Ole", "<="},    {"Ogt", ">"},       {"Oge", ">="},    {"Oadd", "+"},    {"Osubtract", "-"},
    {"Oconcat", "&"}, {"Omultiply", "*"}, {"Odivide", "/"}, {"Oexpon", "**"},
};

constexpr ada_row ada_suffixes[] = {
    {"_elabb", "'Elab_Body"},     {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts(std::string_view s, size_t at, std::string_view prefix) {
  return at <= s.size() && s.substr(at).substr(0, prefix.size()) == prefix;
}

char *copy_out(std::string_view s) {
  char *r = static_cast<char *>(xmalloc(s.size() + 1));
  std::memcpy(r, s.data(), s.size());
  r[s.size()] = '\0';
  return r;
}

// Demangles `name`; false when it is not understood.
bool ada_pass(std::string_view name, std::string &out) {
  size_t p = 0;
  const size_t n = name.size();
  auto at = [&](size_t i) -> char { return i < n ? name[i] : '\0'; };
  if (!is_lower(at(0))) return false;
  for (;;) {
    // An entity: an identifier or an operator.
    if (is_lower(at(p))) {
      size_t s = p++;
      while (is_lower(at(p)) || is_digit(at(p)) ||
             (at(p) == '_' && (is_lower(at(p + 1)) || is_digit(at(p + 1)))))
        ++p;
      out.append(name.substr(s, p - s));
    } else if (at(p) == 'O') {
      const ada_row *op = nullptr;
      for (const ada_row &row : ada_operators)
        if (starts(name, p, row.code)) {
          op = &row;
          break;
        }
      if (!op) return false;
      out += '"';
      out += op->text;
      out += '"';
      p += std::strlen(op->code);
    } else {
      return false;
    }

    // What follows the entity.
    if (starts(name, p, "TK")) {
      if (starts(name, p + 2, "B") && p + 3 == n) return true;
      if (starts(name, p + 2, "__")) {
        out += '.';
        p += 4;
        continue;
      }
      return false;
    }
    if (at(p) == 'E' && p + 1 == n) return false;
    if ((at(p) == 'P' || at(p) == 'N') && p + 1 == n) return true;
    if (at(p) == 'S' && p + 1 == n) return false;
    if (at(p) == 'X') {
      ++p;
      while (at(p) == 'n' || at(p) == 'b') ++p;
    } else if (at(p) == 'S' && p + 1 < n && (at(p + 2) == '_' || p + 2 == n)) {
      switch (at(p + 1)) {
        case 'R': out += "'Read"; break;
        case 'W': out += "'Write"; break;
        case 'I': out += "'Input"; break;
        case 'O': out += "'Output"; break;
        default: return false;
      }
      p += 2;
    } else if (at(p) == 'D') {
      if (at(p + 1) == 'F') {
        out += ".Finalize";
        return true;
      }
      if (at(p + 1) == 'A') {
        out += ".Adjust";
        return true;
      }
      return false;
    }

    if (at(p) == '_' && at(p + 1) == '_') {
      p += 2;
      if (is_digit(at(p))) {
        // An overloading number, then possibly the body marker.
        while (is_digit(at(p)) || (at(p) == '_' && is_digit(at(p + 1)))) ++p;
        if (at(p) == 'X') {
          ++p;
          while (at(p) == 'n' || at(p) == 'b') ++p;
        }
      } else if (at(p) == '_' && at(p + 1) != '_') {
        for (const ada_row &row : ada_suffixes)
          if (starts(name, p, row.code)) {
            out += row.text;
            return true;
          }
        return false;
      } else {
        out += '.';
        continue;
      }
    }
    if (at(p) == '_' && (at(p + 1) == 'B' || at(p + 1) == 'E')) {
      // An entry body or barrier function.
      p += 2;
      while (is_digit(at(p))) ++p;
      return at(p) == 's' && p + 1 == n;
    }
    if (at(p) == '_') return false;
    if (at(p) == '.' && is_digit(at(p + 1))) {
      // A nested subprogram.
      ++p;
      while (is_digit(at(p))) ++p;
    }
    return p >= n;
  }
}

}  // namespace

extern "C" char *ada_demangle(const char *mangled, int options) {
  (void)options;
  std::string_view name = mangled ? mangled : "";
  if (name.substr(0, 5) == "_ada_") name.remove_prefix(5);
  std::string out;
  out.reserve(name.size() + 16);
  if (ada_pass(name, out)) return copy_out(out);
  if (!name.empty() && name[0] == '<') return copy_out(name);
  std::string bracketed;
  bracketed.reserve(name.size() + 2);
  bracketed += '<';
  bracketed += name;
  bracketed += '>';
  return copy_out(bracketed);
}
