// The locale-independent character tables: class masks, case maps and hex
// digit values for every byte.  Parsers in the library test these instead of
// the C library's <ctype.h>, whose answers depend on the process locale.
// Only ASCII has classes: bytes 128-255 have no class bit, map to themselves
// and are no hex digits.  The tables are computed at compile time from the
// ASCII rules below.

#include <xol/sundry.h>

namespace {

constexpr bool in(int c, int lo, int hi) { return c >= lo && c <= hi; }

constexpr unsigned short class_of(int c) {
  const bool lower = in(c, 'a', 'z'), upper = in(c, 'A', 'Z'), digit = in(c, '0', '9');
  const bool print = in(c, 32, 126);
  unsigned short m = 0;
  if (c == ' ' || c == '\t') m |= SCH_BLANK;
  if (in(c, 0, 31) || c == 127) m |= SCH_CNTRL;
  if (digit) m |= SCH_DIGIT;
  if (lower) m |= SCH_LOWER;
  if (print) m |= SCH_PRINT;
  if (print && c != ' ' && !lower && !upper && !digit) m |= SCH_PUNCT;
  if (c == ' ' || in(c, '\t', '\r')) m |= SCH_SPACE;
  if (upper) m |= SCH_UPPER;
  if (digit || in(c, 'a', 'f') || in(c, 'A', 'F')) m |= SCH_XDIGIT;
  if (lower || upper || c == '_') m |= SCH_IDSTART;
  if (c == '\n' || c == '\r') m |= SCH_LINE_END;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') m |= SCH_INLINE_SPACE;
  return m;
}

constexpr unsigned char upper_of(int c) {
  return static_cast<unsigned char>(in(c, 'a', 'z') ? c - 'a' + 'A' : c);
}
constexpr unsigned char lower_of(int c) {
  return static_cast<unsigned char>(in(c, 'A', 'Z') ? c - 'A' + 'a' : c);
}
constexpr unsigned char hex_of(int c) {
  return static_cast<unsigned char>(in(c, '0', '9')   ? c - '0'
                                    : in(c, 'a', 'f') ? c - 'a' + 10
                                    : in(c, 'A', 'F') ? c - 'A' + 10
                                                      : 99);
}

static_assert(class_of(0) == 0x0802 && class_of('\t') == 0x0843 && class_of(' ') == 0x0851);
static_assert(class_of('_') == 0x0230 && class_of('a') == 0x0318 && class_of('G') == 0x0290);

}  // namespace

// The 256 entries of a table, each F(byte), as constant initialisers.
#define XOL_T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define XOL_T16(f, i) XOL_T4(f, i), XOL_T4(f, i + 4), XOL_T4(f, i + 8), XOL_T4(f, i + 12)
#define XOL_T64(f, i) XOL_T16(f, i), XOL_T16(f, i + 16), XOL_T16(f, i + 32), XOL_T16(f, i + 48)
#define XOL_T256(f) XOL_T64(f, 0), XOL_T64(f, 64), XOL_T64(f, 128), XOL_T64(f, 192)

extern "C" {

const unsigned short _sch_istable[256] = {XOL_T256(class_of)};
const unsigned char _sch_toupper[256] = {XOL_T256(upper_of)};
const unsigned char _sch_tolower[256] = {XOL_T256(lower_of)};
const unsigned char _hex_value[256] = {XOL_T256(hex_of)};

void hex_init(void) {}

}  // extern "C"
