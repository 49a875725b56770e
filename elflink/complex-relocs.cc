// Complex relocations: an assembler that cannot express a relocation in
// the target's fixed types names a symbol of type STT_RELC (8, unsigned)
// or STT_SRELC (9, signed) whose name is an expression in prefix
// notation, and puts the layout of the field to patch in the addend.
//
// Expressions: "." the relocation's own address; "#" hex digits a
// constant; "sLEN:NAME" a symbol (else a section) and "SLEN:NAME" a
// section (else a symbol) of that name; unary "0-", "!", "~" and binary
// "<<" ">>" "==" "!=" "<=" ">=" "&&" "||" "*" "/" "%" "^" "|" "&" "+" "-"
// "<" ">", each operator optionally followed by ':' and its operands
// separated by one character.  Values are 64-bit; a signed symbol makes
// ">>" arithmetic and the comparisons, "/" and "%" signed.
//
// The field (r_addend): bits 0-5 start, 6-11 length, 18-21 the size of
// the word holding it, 22-25 the size of the chunks in which the word is
// read and written (most significant chunk first), bit 27 numbering from
// the least significant bit, 28 signed overflow check, 29 no check.
#include "elflink/final-link.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "elf/elf-constants.h"

using namespace xol_elf;
using namespace xol_elflink;

namespace {

constexpr size_t kMaxExpr = 4096;

struct Eval {
  xol *input;
  elf_final_link_state *st;
  xol_vma dot;
  elf_internal_sym *locals;
  uint64_t local_count;
  bool is_signed;
  const char *end;
};

void report_undefined(const char *kind, const char *name) {
  xol_core::report("undefined %s reference in complex symbol: %s", kind, name);
}

bool resolve_symbol(Eval &e, const char *name, uint64_t *out) {
  elf_final_link_state *st = e.st;
  elf_file_data *t = tdata(e.input);
  for (uint64_t i = 0; i < e.local_count; i++) {
    elf_internal_sym &s = e.locals[i];
    if (elf_st_bind(s.st_info) != ELF_STB_LOCAL || i >= st->sections.size()) continue;
    const char *n = xol_elf_string_from_elf_section(e.input, t->symtab_hdr.sh_link, s.st_name);
    if (n == nullptr || std::strcmp(n, name) != 0) continue;
    xol_section *sec = st->sections[i];
    if (sec == nullptr) continue;
    elf_internal_sym copy = s;
    xol_vma v = _xol_elf_rel_local_sym(e.input, &copy, &sec, 0);
    if (sec->output_section != nullptr) v += sec->output_offset + sec->output_section->vma;
    *out = v;
    return true;
  }
  elf_link_hash_entry *h =
      elf_entry(xol_link_hash_lookup(st->info->hash, name, false, false, true));
  if (h != nullptr && is_defined(h)) {
    xol_section *sec = h->root.section;
    *out = h->root.value + sec->output_offset +
           (sec->output_section != nullptr ? sec->output_section->vma : 0);
    return true;
  }
  return false;
}

bool resolve_section(Eval &e, const char *name, uint64_t *out) {
  for (xol_section *o = e.st->output->sections; o != nullptr; o = o->next) {
    if (std::strcmp(o->name, name) == 0) {
      *out = o->vma;
      return true;
    }
    size_t n = std::strlen(o->name);
    if (std::strncmp(o->name, name, n) == 0 && std::strcmp(name + n, ".end") == 0) {
      *out = o->vma + o->size;
      return true;
    }
  }
  return false;
}

bool eval(Eval &e, const char **p, uint64_t *out);

bool operand(Eval &e, const char **p, uint64_t *out) {
  if (*p >= e.end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  return eval(e, p, out);
}

bool eval(Eval &e, const char **p, uint64_t *out) {
  const char *s = *p;
  if (s >= e.end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (*s == '.') {
    *out = e.dot;
    *p = s + 1;
    return true;
  }
  if (*s == '#') {
    uint64_t v = 0;
    const char *q = s + 1;
    while (q < e.end && std::isxdigit(static_cast<unsigned char>(*q))) {
      char c = *q++;
      v = v << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *out = v;
    *p = q;
    return true;
  }
  if (*s == 's' || *s == 'S') {
    const char *q = s + 1;
    uint64_t len = 0;
    while (q < e.end && *q >= '0' && *q <= '9') {
      len = len * 10 + static_cast<uint64_t>(*q++ - '0');
      if (len >= kMaxExpr) break;
    }
    if (q < e.end) q++;  // the ':'
    if (len >= kMaxExpr || len > static_cast<uint64_t>(e.end - q)) {
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    char name[kMaxExpr];
    std::memcpy(name, q, len);
    name[len] = 0;
    *p = q + len;
    bool found = *s == 's' ? resolve_symbol(e, name, out) || resolve_section(e, name, out)
                           : resolve_section(e, name, out) || resolve_symbol(e, name, out);
    if (!found) {
      report_undefined(*s == 's' ? "symbol" : "section", name);
      // The link fails on this relocation: give it a code of its own.
      xol_set_error(xol_error_bad_value);
    }
    return found;
  }
  static const char *const kUnary[] = {"0-", "!", "~"};
  static const char *const kBinary[] = {"<<", ">>", "==", "!=", "<=", ">=", "&&", "||", "*",
                                        "/",  "%",  "^",  "|",  "&",  "+",  "-",  "<",  ">"};
  auto after_op = [&](const char *op) -> const char * {
    size_t n = std::strlen(op);
    if (static_cast<size_t>(e.end - s) < n || std::strncmp(s, op, n) != 0) return nullptr;
    const char *q = s + n;
    if (q < e.end && *q == ':') q++;
    return q;
  };
  for (const char *op : kUnary) {
    const char *q = after_op(op);
    if (q == nullptr) continue;
    uint64_t a;
    if (!operand(e, &q, &a)) return false;
    *p = q;
    switch (op[0]) {
      case '0': *out = 0 - a; break;
      case '!': *out = a == 0; break;
      default: *out = ~a; break;
    }
    return true;
  }
  for (const char *op : kBinary) {
    const char *q = after_op(op);
    if (q == nullptr) continue;
    uint64_t a, b;
    if (!operand(e, &q, &a)) return false;
    if (q < e.end) q++;  // the separator
    if (!operand(e, &q, &b)) return false;
    *p = q;
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    bool sg = e.is_signed;
    std::string_view o(op);
    if ((o == "/" || o == "%") && b == 0) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    if (o == "<<")
      *out = a << (b & 63);
    else if (o == ">>")
      *out = sg ? static_cast<uint64_t>(sa >> (b & 63)) : a >> (b & 63);
    else if (o == "==")
      *out = a == b;
    else if (o == "!=")
      *out = a != b;
    else if (o == "<=")
      *out = sg ? sa <= sb : a <= b;
    else if (o == ">=")
      *out = sg ? sa >= sb : a >= b;
    else if (o == "&&")
      *out = a != 0 && b != 0;
    else if (o == "||")
      *out = a != 0 || b != 0;
    else if (o == "*")
      *out = a * b;
    else if (o == "/")
      *out = sg ? (sa == INT64_MIN && sb == -1 ? a : static_cast<uint64_t>(sa / sb)) : a / b;
    else if (o == "%")
      *out = sg ? (sb == -1 ? 0 : static_cast<uint64_t>(sa % sb)) : a % b;
    else if (o == "^")
      *out = a ^ b;
    else if (o == "|")
      *out = a | b;
    else if (o == "&")
      *out = a & b;
    else if (o == "+")
      *out = a + b;
    else if (o == "-")
      *out = a - b;
    else if (o == "<")
      *out = sg ? sa < sb : a < b;
    else
      *out = sg ? sa > sb : a > b;
    return true;
  }
  xol_core::report("unknown operator '%c' in complex symbol", *s);
  xol_set_error(xol_error_invalid_operation);
  return false;
}

}  // namespace

namespace xol_elflink {

bool elf_eval_complex_symbol(uint64_t *result, const char **expr, xol *input,
                             elf_final_link_state *st, xol_vma dot, elf_internal_sym *locals,
                             uint64_t local_count, bool is_signed) {
  size_t len = *expr != nullptr ? strnlen(*expr, kMaxExpr + 1) : 0;
  if (len < 1 || len > kMaxExpr) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  Eval e{input, st, dot, locals, local_count, is_signed, *expr + len};
  return eval(e, expr, result);
}

}  // namespace xol_elflink

extern "C" xol_reloc_status xol_elf_perform_complex_relocation(
    xol *input, const xol_reloc_howto *howto, xol_section *section, unsigned char *contents,
    const elf_internal_rela *rel, xol_vma relocation) {
  (void)howto;
  uint64_t a = static_cast<uint64_t>(rel->r_addend);
  unsigned start = a & 0x3f, len = (a >> 6) & 0x3f;
  unsigned word_size = (a >> 18) & 0xf, chunk_size = (a >> 22) & 0xf;
  bool lsb = (a >> 27) & 1, is_signed = (a >> 28) & 1, no_check = (a >> 29) & 1;
  // A field that does not fit its word, a word wider than the 64-bit
  // accumulator or past the section, or chunks that do not tile the word
  // would patch bytes outside the field: refused.
  bool bad = word_size == 0 || word_size > 8 || len == 0 ||
             (chunk_size != 1 && chunk_size != 2 && chunk_size != 4 && chunk_size != 8) ||
             chunk_size > word_size || word_size % chunk_size != 0;
  int shift = 0;
  if (!bad) {
    shift = lsb ? static_cast<int>(start) + 1 - static_cast<int>(len)
                : static_cast<int>(8 * word_size) - static_cast<int>(start + len);
    bad = shift < 0 || static_cast<unsigned>(shift) + len > 8 * word_size;
  }
  uint64_t size =
      section != nullptr ? (section->raw_size != 0 ? section->raw_size : section->size) : 0;
  if (!bad && (rel->r_offset > size || word_size > size - rel->r_offset)) bad = true;
  if (bad) {
    // The handler takes the %B and %A arguments first.
    xol_core::report("%B: bad complex relocation field at offset 0x%lx in section `%A'", input,
                     section, static_cast<unsigned long>(rel->r_offset));
    xol_set_error(xol_error_bad_value);
    return xol_reloc_status_other;
  }
  bool big = input->target->byte_order == xol_endian_big;
  unsigned char *p = contents + rel->r_offset;
  auto read_chunk = [&](const unsigned char *q) {
    uint64_t v = 0;
    for (unsigned i = 0; i < chunk_size; i++)
      v |= uint64_t{q[big ? chunk_size - 1 - i : i]} << (8 * i);
    return v;
  };
  auto write_chunk = [&](unsigned char *q, uint64_t v) {
    for (unsigned i = 0; i < chunk_size; i++)
      q[big ? chunk_size - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
  };
  uint64_t word = 0;
  for (unsigned c = 0; c < word_size / chunk_size; c++) {
    uint64_t chunk = read_chunk(p + c * chunk_size);
    word = chunk_size == 8 ? chunk : (word << (8 * chunk_size)) | chunk;
  }
  uint64_t mask = len >= 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
  word &= ~(mask << shift);
  xol_reloc_status status = xol_reloc_status_ok;
  if (!no_check)
    status = xol_check_overflow(is_signed ? xol_overflow_check_signed : xol_overflow_check_unsigned,
                                len, 0, 8 * word_size, relocation);
  word |= (relocation & mask) << shift;
  for (unsigned c = word_size / chunk_size; c-- > 0;) {
    write_chunk(p + c * chunk_size,
                chunk_size == 8 ? word : word & ((uint64_t{1} << (8 * chunk_size)) - 1));
    if (chunk_size != 8) word >>= 8 * chunk_size;
  }
  return status;
}
