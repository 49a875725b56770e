// Byte order, bit fields, LEB128, the ceiling logarithm and the heap
// wrappers.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/bytes-internal.h"

namespace {

TEST(Bytes, GetAndPutEveryWidthAndOrder) {
  // The first and the last byte both have their top bit set, so sign extension shows up in either
  // byte order.
  const unsigned char b[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xf8};
  EXPECT_EQ(xol_getb16(b), 0x8102u);
  EXPECT_EQ(xol_getl16(b), 0x0281u);
  // 0x8102 has its sign bit set: 0x8102 - 0x10000 = -0x7efe. Read the other way round, the top
  // byte is 0x02 and the value stays positive.
  EXPECT_EQ(xol_getb_signed_16(b), -0x7efe);
  EXPECT_EQ(xol_getl_signed_16(b), 0x0281);
  EXPECT_EQ(xol_getb32(b), 0x81020304u);
  EXPECT_EQ(xol_getl32(b), 0x04030281u);
  EXPECT_EQ(xol_getb_signed_32(b), static_cast<int32_t>(0x81020304u));
  // Starting at offset 4 makes 0xf8 the most significant byte, which a little-endian read at
  // offset 0 would not give a negative value for.
  EXPECT_EQ(xol_getl_signed_32(b + 4), static_cast<int32_t>(0xf8070605u));
  EXPECT_EQ(xol_getb64(b), 0x81020304050607f8u);
  EXPECT_EQ(xol_getl64(b), 0xf807060504030281u);
  EXPECT_EQ(xol_getb_signed_64(b), static_cast<int64_t>(0x81020304050607f8u));
  EXPECT_EQ(xol_getl_signed_64(b), static_cast<int64_t>(0xf807060504030281u));

  const unsigned char ff_fe[2] = {0xff, 0xfe};
  EXPECT_EQ(xol_getb_signed_16(ff_fe), -2);
  const unsigned char counting[4] = {1, 2, 3, 4};
  EXPECT_EQ(xol_getl32(counting), 0x04030201u);

  // Puts store the low bits only, at unaligned addresses too.
  unsigned char out[9] = {};
  // Of 0x12345678 only 0x5678 fits, and it is stored high byte first.
  xol_putb16(0x12345678, out + 1);
  EXPECT_EQ(0, std::memcmp(out + 1, "\x56\x78", 2));
  // The upper half of the 64-bit argument is dropped, leaving 0x55667788 with its low byte first.
  xol_putl32(0x1122334455667788u, out + 1);
  EXPECT_EQ(0, std::memcmp(out + 1, "\x88\x77\x66\x55", 4));
  xol_putb64(0x0102030405060708u, out + 1);
  EXPECT_EQ(0, std::memcmp(out + 1, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  xol_putl64(0x0102030405060708u, out + 1);
  EXPECT_EQ(xol_getl64(out + 1), 0x0102030405060708u);
  xol_putl16(0xbeef, out);
  EXPECT_EQ(xol_getl16(out), 0xbeefu);
  xol_putb32(0xdeadbeef, out);
  EXPECT_EQ(xol_getb32(out), 0xdeadbeefu);
}

TEST(Bytes, BitFields) {
  unsigned char out[8] = {};
  // 24 bits is a width the fixed-size functions do not have. The last argument chooses the order,
  // true for big-endian, and only three bytes are compared.
  xol_put_bits(0x123456, out, 24, true);
  EXPECT_EQ(0, std::memcmp(out, "\x12\x34\x56", 3));
  EXPECT_EQ(xol_get_bits(out, 24, true), 0x123456u);
  xol_put_bits(0x123456, out, 24, false);
  EXPECT_EQ(0, std::memcmp(out, "\x56\x34\x12", 3));
  EXPECT_EQ(xol_get_bits(out, 24, false), 0x123456u);
  // The full 64-bit width shifts by 64 nowhere.
  xol_put_bits(0x8877665544332211u, out, 64, true);
  EXPECT_EQ(xol_getb64(out), 0x8877665544332211u);
  EXPECT_EQ(xol_get_bits(out, 64, true), 0x8877665544332211u);
  // The width must be a multiple of 8 and at most 64, so 12 and 72 both end the process.
  // EXPECT_EXIT runs the call in a child, which lets the test go on, and matches the message on
  // its stderr.
  EXPECT_EXIT(xol_put_bits(1, out, 12, true), ::testing::ExitedWithCode(1), "internal error");
  EXPECT_EXIT(xol_get_bits(out, 72, true), ::testing::ExitedWithCode(1), "internal error");
}

TEST(Bytes, Leb128) {
  struct Case {
    const char *bytes;
    unsigned length;  // bytes available
    bool is_signed;
    // Unsigned results are held here as well, cast to signed, so the largest 64-bit value appears
    // as -1.
    int64_t value;
    unsigned read;
    bool terminated;
  } cases[] = {
      {"\xe5\x8e\x26", 3, false, 624485, 3, true},
      {"\x7f", 1, true, -1, 1, true},
      {"\x80\x7f", 2, true, -128, 2, true},
      {"\x7f", 1, false, 127, 1, true},
      {"\x02\x99", 2, false, 2, 1, true},
      // The largest 64-bit value: ten bytes, the last contributing one bit.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10, false, -1, 10, true},
      // Bits beyond the 64th are dropped, without undefined shifts.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12, false, -1, 12, true},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f", 12, true, 0, 12, true},
      // Truncated: the reader stops at the end and says so.
      {"\xe5\x8e", 2, false, 0x7e5 - 0x80 + 0x80, 2, false},
      {"\x80", 1, true, 0, 1, false},
  };
  // Each byte gives seven bits, lowest first: e5 8e 26 is 0x65 + (0x0e << 7) + (0x26 << 14) = 101
  // + 1792 + 622592 = 624485. In the signed 80 7f, bit 6 of the last byte extends the sign: 16256
  // - 16384 = -128.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    auto *p = reinterpret_cast<const unsigned char *>(c.bytes);
    // A start value that no case expects, so a reader that leaves the count unset is noticed.
    unsigned read = 99;
    int64_t value =
        c.is_signed ? read_signed_leb128(nullptr, p, &read, p + c.length)
                    : static_cast<int64_t>(read_unsigned_leb128(nullptr, p, &read, p + c.length));
    EXPECT_EQ(read, c.read);
    // The value of a truncated number is not compared; only the count and the missing terminator
    // matter there.
    if (c.terminated) EXPECT_EQ(value, c.value);
    EXPECT_EQ(xol_leb128_terminated(p, read), c.terminated);
  }
  const unsigned char none[1] = {0};
  unsigned read = 99;
  // Start and end are equal, so the reader must not look at the byte, although that byte alone
  // would be a complete zero. The count of 0 tells the two apart.
  EXPECT_EQ(read_unsigned_leb128(nullptr, none, &read, none), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(xol_leb128_terminated(none, 0));
}

TEST(Bytes, Log2) {
  // The logarithm is rounded up: 4 gives 2 but 5 gives 3, and one more than 2^31 gives 32. Zero
  // has no logarithm and is given as 0, like 1.
  const uint64_t x[] = {0, 1, 2, 3, 4, 5, 0x80000000u, 0x80000001u, UINT64_MAX};
  const unsigned n[] = {0, 0, 1, 2, 2, 3, 31, 32, 64};
  for (size_t i = 0; i < sizeof x / sizeof x[0]; i++) EXPECT_EQ(xol_log2(x[i]), n[i]) << x[i];
}

TEST(Bytes, HeapWrappers) {
  xol_set_error(xol_error_no_error);
  // The C library may answer a request for zero bytes with null, so the error code is checked and
  // not the pointer.
  void *p = xol_malloc(0);
  EXPECT_EQ(xol_get_error(), xol_error_no_error);
  std::free(p);
  // The product is 2^66, which would wrap to 0 in 64 bits and look like a tiny request. The
  // overflow has to be found before anything is allocated.
  EXPECT_EQ(xol_malloc2(uint64_t{1} << 33, uint64_t{1} << 33), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_zmalloc2(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);

  auto *z = static_cast<unsigned char *>(xol_zmalloc2(16, 4));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
  // Grows the block from 64 to 128 bytes, which is why index 127, written further down, is its
  // last byte.
  z = static_cast<unsigned char *>(xol_realloc2(z, 32, 4));
  ASSERT_NE(z, nullptr);
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_realloc2(z, SIZE_MAX, 2), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  // The old block stays valid after a failed xol_realloc2.
  z[127] = 1;
  // xol_realloc_or_free: size 0 frees and reports nothing; a failure
  // frees the old block (exactly once: ASan would see a double free).
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_realloc_or_free(z, 0), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_error);
  void *q = xol_malloc(8);
  ASSERT_NE(q, nullptr);
  // A single size has no product to overflow, so here the allocation itself fails. The block in q
  // is gone afterwards and must not be freed again.
  EXPECT_EQ(xol_realloc_or_free(q, SIZE_MAX - 64), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  // With a null block this acts as a plain allocation.
  void *r = xol_realloc(nullptr, 24);
  ASSERT_NE(r, nullptr);
  std::free(r);
}

}  // namespace
