// The character tables against a definition of ASCII written out by hand,
// entry by entry for all 256 bytes.

#include <xol/sundry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// strchr also matches the terminating null, so without the c != 0 test byte 0 would count as a
// member of every set.
bool member(const char *set, int c) { return c != 0 && strchr(set, c) != nullptr; }

const char kDigits[] = "0123456789";
const char kLower[] = "abcdefghijklmnopqrstuvwxyz";
const char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kPunct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
const char kHexLower[] = "abcdef";
const char kHexUpper[] = "ABCDEF";

// Builds the mask from the literal sets and plain comparisons and never reads the tables under
// test. For 'f' it sets the lower, print, xdigit and idstart bits; for bytes from 128 up no test
// holds and the result is 0.
unsigned expected_class(int c) {
  const bool ascii = c < 128;
  const bool lower = member(kLower, c), upper = member(kUpper, c), digit = member(kDigits, c);
  unsigned m = 0;
  if (c == ' ' || c == '\t') m |= SCH_BLANK;
  if (ascii && (c < 32 || c == 127)) m |= SCH_CNTRL;
  if (digit) m |= SCH_DIGIT;
  if (lower) m |= SCH_LOWER;
  if (ascii && c >= 32 && c != 127) m |= SCH_PRINT;
  if (member(kPunct, c)) m |= SCH_PUNCT;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') m |= SCH_SPACE;
  if (upper) m |= SCH_UPPER;
  if (digit || member(kHexLower, c) || member(kHexUpper, c)) m |= SCH_XDIGIT;
  if (lower || upper || c == '_') m |= SCH_IDSTART;
  if (c == '\n' || c == '\r') m |= SCH_LINE_END;
  // Byte 0 counts as inline space, while '\n' and '\r' do not; those two carry SCH_LINE_END
  // instead.
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') m |= SCH_INLINE_SPACE;
  return m;
}

TEST(CharTables, EveryByte) {
  // Guards the handwritten list: 95 printable characters less the space, 52 letters and 10 digits
  // leave 32.
  ASSERT_EQ(strlen(kPunct), 32u);
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE("byte " + std::to_string(c));
    EXPECT_EQ(_sch_istable[c], expected_class(c));
    // The offset in one alphabet indexes the other, so 'c' at offset 2 maps to 'C'. For byte 0
    // strchr returns the terminator, hence the c != 0 tests in the two expectations.
    const char *l = strchr(kLower, c), *u = strchr(kUpper, c);
    EXPECT_EQ(_sch_toupper[c], c != 0 && l ? kUpper[l - kLower] : c);
    EXPECT_EQ(_sch_tolower[c], c != 0 && u ? kLower[u - kUpper] : c);
    // 99 is what the table holds for a byte that is no hex digit. Letters give 10 plus their
    // offset, so 'F' at offset 5 gives 15.
    int hex = 99;
    if (member(kDigits, c))
      hex = c - '0';
    else if (member(kHexLower, c))
      hex = 10 + static_cast<int>(strchr(kHexLower, c) - kHexLower);
    else if (member(kHexUpper, c))
      hex = 10 + static_cast<int>(strchr(kHexUpper, c) - kHexUpper);
    EXPECT_EQ(_hex_value[c], hex);
  }
}

// The masks by character group, as published for the table.
TEST(CharTables, GroupMasks) {
  const struct {
    int c;
    unsigned mask;
  } cases[] = {{0, 0x0802},    {1, 0x0002},    {8, 0x0002},    {14, 0x0002},   {31, 0x0002},
               {127, 0x0002},  {'\t', 0x0843}, {'\n', 0x0442}, {'\r', 0x0442}, {'\v', 0x0842},
               {'\f', 0x0842}, {' ', 0x0851},  {'5', 0x0114},  {'a', 0x0318},  {'f', 0x0318},
               {'g', 0x0218},  {'z', 0x0218},  {'A', 0x0390},  {'F', 0x0390},  {'G', 0x0290},
               {'Z', 0x0290},  {'_', 0x0230},  {'~', 0x0030},  {'!', 0x0030},  {0x80, 0},
               {0xe9, 0},      {0xff, 0}};
  for (const auto &c : cases) EXPECT_EQ(_sch_istable[c.c], c.mask) << "byte " << c.c;
  EXPECT_EQ(_sch_toupper[0xe9], 0xe9);
  EXPECT_EQ(_hex_value[static_cast<unsigned char>('g')], 99);
  hex_init();  // the table is static: nothing changes
  EXPECT_EQ(_hex_value[static_cast<unsigned char>('F')], 15);
}

}  // namespace
