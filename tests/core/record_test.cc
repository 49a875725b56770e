// The record layer: a field list swaps a record in and out in either byte
// order, widening values as its bindings say, and fixed-order fields read
// their one order whatever the caller passes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/record.h"

namespace {

using namespace xol_core;

struct Ext {
  unsigned char tag[2];
  U16 half;
  U32 addr32;
  U32 addend32;
  unsigned char byte;
  U64 wide;
};
static_assert(sizeof(Ext) == 2 + 2 + 4 + 4 + 1 + 8 && alignof(Ext) == 1);

struct Host {
  unsigned char tag[2];
  uint16_t half;
  uint64_t addr;
  int64_t addend;
  unsigned char byte;
  uint64_t wide;
};

constexpr auto kExt =
    fields(bind(&Ext::tag, &Host::tag), bind(&Ext::half, &Host::half),
           bind_addr(&Ext::addr32, &Host::addr), bind_signed(&Ext::addend32, &Host::addend),
           bind(&Ext::byte, &Host::byte), bind(&Ext::wide, &Host::wide));

// The record's bytes in each order.
const unsigned char kLittle[] = {'T',  'G',  0x34, 0x12, 0xf0, 0xde, 0xbc, 0x9a, 0xfe, 0xff, 0xff,
                                 0xff, 0x7f, 8,    7,    6,    5,    4,    3,    2,    1};
const unsigned char kBig[] = {'T',  'G',  0x12, 0x34, 0x9a, 0xbc, 0xde, 0xf0, 0xff, 0xff, 0xff,
                              0xfe, 0x7f, 1,    2,    3,    4,    5,    6,    7,    8};
static_assert(sizeof kLittle == sizeof(Ext) && sizeof kBig == sizeof(Ext));

TEST(Record, SwapsInAndOutInBothOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "little");
    const unsigned char *image = big ? kBig : kLittle;
    Host h{};
    swap_in(kExt, image, &h, big);
    EXPECT_EQ(std::memcmp(h.tag, "TG", 2), 0);
    EXPECT_EQ(h.half, 0x1234);
    EXPECT_EQ(h.addr, 0x9abcdef0u);  // zero-extended unless asked
    EXPECT_EQ(h.addend, -2);         // always sign-extended
    EXPECT_EQ(h.byte, 0x7f);
    EXPECT_EQ(h.wide, 0x0102030405060708u);

    Ext out;
    std::memset(&out, 0xaa, sizeof out);
    swap_out(kExt, h, &out, big);
    EXPECT_EQ(std::memcmp(&out, image, sizeof out), 0);

    swap_in(kExt, image, &h, big, /*sext=*/true);
    EXPECT_EQ(h.addr, 0xffffffff9abcdef0u);
    // Going out, the sign-extended address is truncated to its field.
    swap_out(kExt, h, &out, big);
    EXPECT_EQ(std::memcmp(&out, image, sizeof out), 0);
  }
}

TEST(Record, FixedOrderFieldsIgnoreTheFilesOrder) {
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(load<Be32>(bytes), 0x01020304u);
  EXPECT_EQ(load<Le32>(bytes), 0x04030201u);
  EXPECT_EQ(load<Be64>(bytes + 0), 0x0102030405060708u);
  EXPECT_EQ(load<Le16>(bytes + 1), 0x0302u);  // unaligned
  EXPECT_EQ(load<Be16>(bytes, /*big=*/false), 0x0102u);
  EXPECT_EQ(load<U32>(bytes, true), 0x01020304u);
  EXPECT_EQ(load<U32>(bytes, false), 0x04030201u);

  Le32 le;
  le.set(0x11223344u, /*big=*/true);
  EXPECT_EQ(le.raw[0], 0x44);
  Be16 be;
  be.set(0xabcd);
  EXPECT_EQ(be.raw[0], 0xab);
  EXPECT_EQ(be.get(), 0xabcd);
}

}  // namespace
