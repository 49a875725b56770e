// The relocation engine: overflow tests and field patching against an
// independent model written with 128-bit ranges, the final and relocatable
// paths of xol_perform_relocation, xol_install_relocation's window, and the
// generic relocated-contents filler with its callbacks.
#include <xol/arch.h>
#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// A descriptor of a made-up target: little- or big-endian data, the given
// address size, COFF or ELF flavour.
struct FakeFile {
  xol_target target{};
  xol_arch_info arch{};
  xol file{};

  // The descriptor points at the target and arch members of the same object, so a FakeFile has to
  // stay where it was built: a copy would still point into the original. Whatever is not set here
  // stays zero, and tests add further target hooks after construction.
  FakeFile(int address_bits, bool big_endian = false, xol_flavour flavour = xol_flavour_elf,
           const char *name = "test-target") {
    target.name = name;
    target.flavour = flavour;
    target.byte_order = big_endian ? xol_endian_big : xol_endian_little;
    // The accessors have to agree with byte_order, since the tests read fields back with the
    // xol_get functions of the same order.
    if (big_endian) {
      target.get16 = xol_getb16, target.put16 = xol_putb16;
      target.get32 = xol_getb32, target.put32 = xol_putb32;
      target.get64 = xol_getb64, target.put64 = xol_putb64;
    } else {
      target.get16 = xol_getl16, target.put16 = xol_putl16;
      target.get32 = xol_getl32, target.put32 = xol_putl32;
      target.get64 = xol_getl64, target.put64 = xol_putl64;
    }
    arch.bits_per_word = address_bits;
    arch.bits_per_address = address_bits;
    arch.bits_per_byte = 8;
    arch.arch_name = "test";
    arch.printable_name = "test";
    file.target = &target;
    file.arch = &arch;
    file.direction = xol_direction_read;
    file.format = xol_format_object;
  }
};

// ---------------------------------------------------------------------------
// The model: a value fits when, read in the width the check looks at (the
// address size, or more when the field reaches higher), it lies in the
// range of the field.

unsigned width_of(unsigned bitsize, unsigned rightshift, unsigned addrsize) {
  // An address size of 0 or of 64 and more counts as 64 bits, and so does a field width of 0
  // below. Otherwise the wider of address and field reach wins: 24 bits shifted by 2 reach bit 26,
  // so a 16-bit address size still gives width 26, while a 64-bit one gives 64.
  unsigned addr = (addrsize == 0 || addrsize >= 64) ? 64 : addrsize;
  if (bitsize == 0 || bitsize >= 64) return 64;
  unsigned reach = bitsize + rightshift;
  if (reach > 64) reach = 64;
  return addr > reach ? addr : reach;
}

// The value as the check sees it: its low WIDTH bits, shifted right.
u128 model_a(uint64_t value, unsigned width, unsigned rightshift) {
  // Width 64 needs its own mask because shifting a 64-bit one by 64 is undefined. The 128-bit type
  // lets the model write ranges such as 2^64 without wrapping.
  u128 v = value & ((width == 64) ? ~uint64_t{0} : ((uint64_t{1} << width) - 1));
  return rightshift >= 128 ? 0 : v >> rightshift;
}

// A as a signed number of BITS bits.
i128 as_signed(u128 a, unsigned bits) {
  // Flipping the top bit and then subtracting it extends the sign. With 4 bits, 0xf becomes 7 and
  // then 7 - 8 = -1, while 7 becomes 15 and then 15 - 8 = 7. Zero bits must leave early, as the
  // shift count would wrap.
  if (bits == 0) return 0;
  u128 top = u128{1} << (bits - 1);
  return static_cast<i128>(a ^ top) - static_cast<i128>(top);
}

// This is the yardstick for xol_check_overflow and _xol_relocate_contents. The value is cut to the
// width, shifted, and compared with the range of an n-bit field. The test for a shift that uses up
// the whole width has to come first, because the count of remaining bits is an unsigned
// subtraction.
bool model_fits(xol_overflow_check check, unsigned bitsize, unsigned rightshift, unsigned addrsize,
                uint64_t value) {
  if (check == xol_overflow_check_none) return true;
  unsigned width = width_of(bitsize, rightshift, addrsize);
  if (rightshift >= width) return true;  // nothing of the value is left
  unsigned n = (bitsize == 0 || bitsize >= 64) ? 64 : bitsize;
  u128 a = model_a(value, width, rightshift);
  unsigned left = width - rightshift;
  if (check == xol_overflow_check_unsigned) return a < (u128{1} << n);
  i128 s = as_signed(a, left);
  // A field that holds all the remaining bits cannot overflow. A signed 32-bit field takes
  // 0x80000000 with 32-bit addresses, where 32 bits are left, but not with 64-bit ones, where the
  // value reads as +2^31 against an upper limit of 2^31 - 1.
  if (n >= left) return true;
  if (check == xol_overflow_check_signed) {
    i128 lo = -(i128{1} << (n - 1)), hi = (i128{1} << (n - 1)) - 1;
    return s >= lo && s <= hi;
  }
  // Bitfield: signed or unsigned n-bit values.
  i128 lo = -(i128{1} << n), hi = (i128{1} << n) - 1;
  // For n = 8 this range runs from -256 to 255, wider at the bottom than the signed range of -128
  // to 127.
  return s >= lo && s <= hi;
}

const xol_overflow_check kChecks[] = {xol_overflow_check_signed, xol_overflow_check_unsigned,
                                      xol_overflow_check_bitfield};

// Gives 450 values: six around each of the 64 powers of two, both signs, then zero, all ones and
// 64 pseudo-random ones. Some repeat, such as 0 from bit 0, which only costs time. Negating an
// unsigned value wraps, so -p stands for the two's complement negative.
std::vector<uint64_t> interesting_values() {
  std::vector<uint64_t> v;
  for (unsigned bit = 0; bit < 64; ++bit) {
    uint64_t p = uint64_t{1} << bit;
    for (uint64_t x : {p, p - 1, p + 1, -p, -p - 1, -p + 1}) v.push_back(x);
  }
  v.push_back(0);
  v.push_back(~uint64_t{0});
  // The seed is fixed, so the shift-and-xor sequence is the same on each run and a reported
  // mismatch can be reproduced.
  uint64_t seed = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 64; ++i) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    v.push_back(seed);
  }
  return v;
}

// The loops cover 3 checks, 15 field widths, 10 shifts, 3 address sizes and 450 values, 607,500
// calls in all. The widths and shifts include 0 and 64, where a plain C shift would be undefined.
TEST(CheckOverflow, AgreesWithTheRangeModel) {
  const unsigned bitsizes[] = {0, 1, 2, 7, 8, 12, 16, 24, 26, 31, 32, 33, 48, 63, 64};
  const unsigned shifts[] = {0, 1, 2, 3, 12, 16, 31, 32, 63, 64};
  const unsigned addrsizes[] = {16, 32, 64};
  std::vector<uint64_t> values = interesting_values();
  int mismatches = 0;
  for (xol_overflow_check check : kChecks)
    for (unsigned bits : bitsizes)
      for (unsigned rs : shifts)
        for (unsigned addr : addrsizes)
          for (uint64_t value : values) {
            // The model only says whether the value fits, so the comparison is ok against not ok.
            // The counter goes up only on a mismatch, and printing stops after ten while counting
            // goes on, which keeps a broad failure readable.
            bool fits = model_fits(check, bits, rs, addr, value);
            xol_reloc_status got = xol_check_overflow(check, bits, rs, addr, value);
            if ((got == xol_reloc_status_ok) != fits && ++mismatches <= 10)
              ADD_FAILURE() << "check " << check << " bits " << bits << " shift " << rs << " addr "
                            << addr << " value 0x" << std::hex << value << ": got " << got;
          }
  EXPECT_EQ(mismatches, 0);
}

TEST(CheckOverflow, TheUsualCases) {
  struct Case {
    xol_overflow_check check;
    unsigned bits, shift, addr;
    uint64_t value;
    xol_reloc_status want;
  };
  const auto ok = xol_reloc_status_ok, over = xol_reloc_status_overflow;
  // These expectations are written out by hand and do not pass through the model, so an error
  // shared by model and engine would still show here. For the 24-bit field shifted by 2, 0x1fffffc
  // becomes 0x7fffff, the largest signed value, and 0x2000000 becomes 0x800000, one too many. The
  // 36-bit value on the 32-bit target is first cut to 0xffffffff.
  const Case cases[] = {
      {xol_overflow_check_signed, 32, 0, 64, 0x7fffffff, ok},
      {xol_overflow_check_signed, 32, 0, 64, 0x80000000, over},
      {xol_overflow_check_signed, 32, 0, 64, ~uint64_t{0}, ok},
      {xol_overflow_check_signed, 32, 0, 64, -uint64_t{0x80000000}, ok},
      {xol_overflow_check_signed, 32, 0, 64, -uint64_t{0x80000001}, over},
      {xol_overflow_check_bitfield, 32, 0, 64, 0xffffffff, ok},
      {xol_overflow_check_bitfield, 32, 0, 64, -uint64_t{0x80000000}, ok},
      {xol_overflow_check_bitfield, 32, 0, 64, 0x100000000, over},
      {xol_overflow_check_unsigned, 16, 0, 64, 0xffff, ok},
      {xol_overflow_check_unsigned, 16, 0, 64, 0x10000, over},
      // On a 32-bit target a 32-bit field may wrap the address space.
      {xol_overflow_check_signed, 32, 0, 32, 0x80000000, ok},
      {xol_overflow_check_bitfield, 32, 0, 32, 0xfffffffff, ok},
      // A shifted 24-bit word displacement.
      {xol_overflow_check_signed, 24, 2, 64, 0x1fffffc, ok},
      {xol_overflow_check_signed, 24, 2, 64, 0x2000000, over},
      // Widths 0 and 64 take every value.
      {xol_overflow_check_signed, 64, 0, 64, 0x8000000000000000, ok},
      {xol_overflow_check_unsigned, 0, 0, 64, ~uint64_t{0}, ok},
      {xol_overflow_check_unsigned, 8, 64, 64, ~uint64_t{0}, ok},
      {xol_overflow_check_none, 1, 0, 64, ~uint64_t{0} - 7, ok},
  };
  for (const Case &c : cases)
    EXPECT_EQ(xol_check_overflow(c.check, c.bits, c.shift, c.addr, c.value), c.want)
        << c.check << " " << c.bits << " 0x" << std::hex << c.value;
}

// ---------------------------------------------------------------------------

xol_reloc_howto make_howto(int size, unsigned bits, xol_overflow_check check, uint64_t mask,
                           unsigned rightshift = 0, unsigned bitpos = 0, bool pcrel = false,
                           uint64_t src_mask = ~uint64_t{0}) {
  // Starting from a zeroed howto leaves special_function null, so the generic code does the work
  // unless a test sets one.
  xol_reloc_howto h{};
  h.type = 1;
  h.rightshift = rightshift;
  h.size = size;
  h.bitsize = bits;
  h.pc_relative = pcrel;
  h.bitpos = bitpos;
  h.overflow_check = check;
  h.name = "R_TEST";
  h.partial_inplace = false;
  // The source mask chooses which field bits are read as an addend in place. The default takes the
  // whole field; passing 0 makes the old field contents count for nothing.
  h.src_mask = mask & src_mask;
  h.dst_mask = mask;
  // With pcrel_offset set, the field's offset in its section is subtracted as well as the
  // section's address; the pc-relative tests below count on both.
  h.pcrel_offset = pcrel;
  return h;
}

// Any code other than 0, 1 and 2 gives 8 here, so this helper suits just the codes 0, 1, 2 and 4
// that its caller uses. Negative and larger codes are covered by the RelocSize test.
uint64_t bytes_of_size(int size) { return size == 0 ? 1 : size == 1 ? 2 : size == 2 ? 4 : 8; }

// Eight bytes are a separate case because the shift would otherwise be by 64.
uint64_t mask_of(unsigned bytes) {
  return bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

TEST(RelocateContents, FieldAndOverflowAgreeWithTheModel) {
  FakeFile f(64);
  const int sizes[] = {0, 1, 2, 4};
  std::vector<uint64_t> values = interesting_values();
  int mismatches = 0;
  for (int size : sizes) {
    unsigned bytes = bytes_of_size(size);
    uint64_t fmask = mask_of(bytes);
    for (xol_overflow_check check : kChecks)
      for (unsigned rs : {0u, 2u})
        for (uint64_t value : values) {
          // Field bits outside the mask must survive; the addend in place is 0.
          xol_reloc_howto h = make_howto(size, 8 * bytes, check, fmask, rs);
          uint8_t buf[8];
          // The call leaves its result in the buffer, and the howto reads the field as an addend,
          // so without clearing each value would be added to the one before.
          std::memset(buf, 0, sizeof buf);
          xol_reloc_status got = _xol_relocate_contents(&h, &f.file, value, buf);
          bool fits = model_fits(check, h.bitsize, rs, 64, value);
          uint64_t field = 0;
          // The bytes go into the low end of a zeroed 64-bit integer, which matches the
          // little-endian target on a little-endian host.
          std::memcpy(&field, buf, bytes);
          // The field is compared even when overflow is expected: the engine reports the status
          // and still stores the truncated value. For one byte and no shift, 0x1ff must give an
          // overflow for the unsigned check and leave 0xff in the field.
          uint64_t want_field = (rs >= 64 ? 0 : value >> rs) & fmask;
          if (((got == xol_reloc_status_ok) != fits || field != want_field) && ++mismatches <= 10)
            ADD_FAILURE() << "size " << size << " check " << check << " shift " << rs << " value 0x"
                          << std::hex << value << ": status " << got << " field 0x" << field;
        }
  }
  EXPECT_EQ(mismatches, 0);
}

// Here the field already holds a number, so the check has to look at the relocation, the addend
// and their sum. An overflow in any one of them counts, even where the wrapped sum looks harmless.
TEST(RelocateContents, AddendInTheFieldCountsTowardsOverflow) {
  FakeFile f(64);
  struct Case {
    xol_overflow_check check;
    uint32_t initial;  // 16-bit field, addend held in place
    uint64_t relocation;
    xol_reloc_status want;
    uint16_t field;
  };
  const auto ok = xol_reloc_status_ok, over = xol_reloc_status_overflow;
  const Case cases[] = {
      // Unsigned: a + b must stay within 16 bits.
      {xol_overflow_check_unsigned, 0x8000, 0x7fff, ok, 0xffff},
      {xol_overflow_check_unsigned, 0x8000, 0x8000, over, 0x0000},
      // Signed: -1 in place plus 0x8000 ... the relocation alone overflows.
      {xol_overflow_check_signed, 0xffff, 0x8000, over, 0x7fff},
      // Signed: 0x4000 + 0x4000 overflows through the sum only.
      {xol_overflow_check_signed, 0x4000, 0x4000, over, 0x8000},
      // Signed: -1 + 1 is fine.
      {xol_overflow_check_signed, 0xffff, 1, ok, 0x0000},
      // Bitfield: -0x4000 in place plus -0x4000.
      {xol_overflow_check_bitfield, 0xc000, -uint64_t{0x4000}, ok, 0x8000},
  };
  for (const Case &c : cases) {
    xol_reloc_howto h = make_howto(1, 16, c.check, 0xffff);
    uint8_t buf[2];
    xol_putl16(c.initial, buf);
    EXPECT_EQ(_xol_relocate_contents(&h, &f.file, c.relocation, buf), c.want)
        << c.check << " 0x" << std::hex << c.initial << " + 0x" << c.relocation;
    // The wrapped sum is stored whatever the status: 0x8000 + 0x8000 is 0x10000, reported as
    // overflow and kept as 0x0000.
    EXPECT_EQ(xol_getl16(buf), c.field);
  }
}

TEST(RelocateContents, ShiftsMasksByteOrderAndNegation) {
  // A 26-bit branch displacement, shifted by 2, in a big-endian word whose
  // top six bits (the opcode) must survive.
  FakeFile big(32, true);
  // The addend in place is already in shifted units. 0x100 >> 2 is 0x40, plus the 1 in the field
  // gives 0x41, and the destination mask keeps 0x48 in the top byte.
  xol_reloc_howto branch = make_howto(2, 26, xol_overflow_check_signed, 0x03ffffff, 2);
  uint8_t word[4] = {0x48, 0, 0, 1};  // opcode 0x12 << 2, addend 1
  EXPECT_EQ(_xol_relocate_contents(&branch, &big.file, 0x100, word), xol_reloc_status_ok);
  EXPECT_EQ(xol_getb32(word), 0x48000041u);

  // A bit position: value into bits 8..15 of a little-endian half word.
  FakeFile little(64);
  // The value is moved up by the bit position before it is masked: 0x34 becomes 0x3400, and the
  // low byte 0x5a lies outside the mask and stays.
  xol_reloc_howto high = make_howto(1, 8, xol_overflow_check_unsigned, 0xff00, 0, 8);
  uint8_t half[2] = {0x5a, 0x00};
  EXPECT_EQ(_xol_relocate_contents(&high, &little.file, 0x34, half), xol_reloc_status_ok);
  EXPECT_EQ(xol_getl16(half), 0x345au);

  // Size -2: the value is subtracted.
  xol_reloc_howto neg = make_howto(-2, 32, xol_overflow_check_none, 0xffffffff);
  uint8_t four[4];
  xol_putl32(100, four);
  EXPECT_EQ(_xol_relocate_contents(&neg, &little.file, 30, four), xol_reloc_status_ok);
  EXPECT_EQ(xol_getl32(four), 70u);

  // A 64-bit field with every bit in play, and a shift by 64.
  xol_reloc_howto wide = make_howto(4, 64, xol_overflow_check_bitfield, ~uint64_t{0});
  uint8_t eight[8] = {};
  EXPECT_EQ(_xol_relocate_contents(&wide, &little.file, 0x8877665544332211, eight),
            xol_reloc_status_ok);
  EXPECT_EQ(xol_getl64(eight), 0x8877665544332211u);
  // A shift by the full 64 bits must leave 0 to add, so the field keeps what the previous step
  // stored. The machine's own shift by 64 would not give that reliably, since it is undefined in
  // C++.
  xol_reloc_howto gone = make_howto(4, 64, xol_overflow_check_none, ~uint64_t{0}, 64);
  EXPECT_EQ(_xol_relocate_contents(&gone, &little.file, 0x1234, eight), xol_reloc_status_ok);
  EXPECT_EQ(xol_getl64(eight), 0x8877665544332211u);
}

// A negative code has the same byte count as its positive twin, as the sign only means that the
// value is subtracted. Code 3 takes no bytes at all. The howtos differ in nothing but the code.
TEST(RelocSize, EverySizeCode) {
  const std::pair<int, unsigned> cases[] = {{0, 1}, {1, 2},  {2, 4},  {3, 0},
                                            {4, 8}, {8, 16}, {-1, 2}, {-2, 4}};
  for (auto [code, bytes] : cases) {
    xol_reloc_howto h = make_howto(code, 8, xol_overflow_check_none, 0);
    EXPECT_EQ(xol_get_reloc_size(&h), bytes) << code;
  }
}

// Only the bits under the destination mask change: 0x12345678 with mask 0x00ffff00 keeps 0x12 and
// 0x78. The two sections differ in name alone, so the name decides the filling. In a DWARF range
// list a pair of zeros marks the end, so zero fields there could cut the list short.
TEST(ClearContents, ZerosOrOnesInDebugRanges) {
  FakeFile f(64);
  xol_reloc_howto h = make_howto(2, 32, xol_overflow_check_none, 0x00ffff00);
  xol_section text{}, ranges{};
  text.name = ".debug_info";
  ranges.name = ".debug_ranges";
  uint8_t a[4], b[4];
  xol_putl32(0x12345678, a);
  xol_putl32(0x12345678, b);
  _xol_clear_contents(&h, &f.file, &text, a);
  _xol_clear_contents(&h, &f.file, &ranges, b);
  EXPECT_EQ(xol_getl32(a), 0x12000078u);
  EXPECT_EQ(xol_getl32(b), 0x12ffff78u);
}

// ---------------------------------------------------------------------------
// Applying relocation records.

struct Layout {
  // Each part of an address has a bit of its own, so a wrong sum shows which part is missing or
  // counted twice. The symbol ends up at 0x4000 + 0x10 + 8 = 0x4018, and the input section starts
  // at 0x1020.
  xol_section out{};  // output section, vma 0x1000
  xol_section in{};   // input section at offset 0x20 of it
  xol_section target_out{};
  xol_section target{};  // the symbol's section
  xol_symbol sym{};
  // Relocation records hold the address of this pointer, not of the symbol. A Layout must
  // therefore outlive its records and must not be copied, because the pointers would go on
  // referring to the first object.
  xol_symbol *sym_slot = &sym;
  std::vector<uint8_t> contents;

  explicit Layout(xol *owner, size_t size = 16) {
    out.name = ".text";
    out.vma = 0x1000;
    in.name = ".text";
    in.owner = owner;
    // Only size is set. raw_size stays 0, and size is then the limit for fields, until a test sets
    // raw_size.
    in.size = size;
    in.output_section = &out;
    in.output_offset = 0x20;
    target_out.name = ".data";
    target_out.vma = 0x4000;
    target.name = ".data";
    target.owner = owner;
    target.output_section = &target_out;
    target.output_offset = 0x10;
    sym.name = "x";
    sym.section = &target;
    sym.value = 8;
    sym.flags = SYMF_GLOBAL;
    contents.assign(size, 0);
  }

  xol_reloc reloc(xol_vma offset, xol_vma addend, const xol_reloc_howto *howto) {
    return xol_reloc{&sym_slot, offset, addend, howto};
  }
};

// A null output file asks for the final result. The three parts patch different bytes of the
// zeroed contents, at 4, 8 and 0, so no field starts with the result of another.
TEST(PerformRelocation, FinalResult) {
  FakeFile f(64);
  Layout l(&f.file);
  xol_reloc_howto abs32 = make_howto(2, 32, xol_overflow_check_bitfield, 0xffffffff);
  xol_reloc_howto pc32 = make_howto(2, 32, xol_overflow_check_signed, 0xffffffff, 0, 0, true);
  char *msg = nullptr;

  // Absolute: symbol value + its section's output address + addend.
  xol_reloc r = l.reloc(4, 2, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_ok);
  EXPECT_EQ(xol_getl32(&l.contents[4]), 0x4000u + 0x10 + 8 + 2);
  // The call uses up the addend in the record, so a record has to be rebuilt before it is applied
  // again.
  EXPECT_EQ(r.addend, 0u);

  // Pc-relative: less the field's own output address.
  r = l.reloc(8, 0, &pc32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_ok);
  EXPECT_EQ(xol_getl32(&l.contents[8]), (0x4000u + 0x10 + 8) - (0x1000 + 0x20 + 8));

  // Undefined: reported, and applied with value 0; weak undefined is fine.
  l.sym.section = xol_und_section_ptr;
  l.sym.value = 0;
  r = l.reloc(0, 5, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_undefined);
  EXPECT_EQ(xol_getl32(&l.contents[0]), 5u);
  // The same undefined symbol is no longer an error once it is weak. Bytes 0 to 3 still hold the 5
  // from the step before, and just the status is checked.
  l.sym.flags = SYMF_WEAK;
  r = l.reloc(0, 0, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_ok);
}

TEST(PerformRelocation, FieldsOutsideTheSectionAreNotTouched) {
  FakeFile f(64);
  Layout l(&f.file, 8);
  xol_reloc_howto abs32 = make_howto(2, 32, xol_overflow_check_none, 0xffffffff);
  char *msg = nullptr;
  // Exactly the section's bytes on the heap: ASan catches any write past them.
  auto *data = static_cast<uint8_t *>(std::calloc(8, 1));
  // A four-byte field in eight bytes can start at 4 at the latest. The last two offsets wrap when
  // the size is added: the highest value plus 4 is 3, which would pass a check written as offset +
  // size <= limit.
  for (xol_vma offset : {xol_vma{5}, xol_vma{7}, xol_vma{8}, ~xol_vma{0}, ~xol_vma{0} - 2}) {
    xol_reloc r = l.reloc(offset, 1, &abs32);
    EXPECT_EQ(xol_perform_relocation(&f.file, &r, data, &l.in, nullptr, &msg),
              xol_reloc_status_out_of_range)
        << offset;
  }
  xol_reloc r = l.reloc(4, 1, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, data, &l.in, nullptr, &msg), xol_reloc_status_ok);
  // The field at offset 4 is the last one that fits, and nothing before it may change.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data[i], 0) << i;

  // raw_size limits a file opened for reading; size a file being written.
  l.in.raw_size = 4;
  r = l.reloc(4, 1, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, data, &l.in, nullptr, &msg),
            xol_reloc_status_out_of_range);
  f.file.direction = xol_direction_write;
  r = l.reloc(4, 1, &abs32);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, data, &l.in, nullptr, &msg), xol_reloc_status_ok);
  std::free(data);
}

TEST(PerformRelocation, RelocatableOutput) {
  FakeFile f(64);
  // Passing an output file, even an empty one, selects the relocatable path, where the record is
  // rewritten for the output instead of being used up.
  xol out_file{};
  Layout l(&f.file);
  xol_reloc_howto rela = make_howto(2, 32, xol_overflow_check_signed, 0xffffffff);
  // The two howtos differ only in partial_inplace, so that flag alone accounts for the different
  // results below.
  xol_reloc_howto rel = rela;
  rel.partial_inplace = true;
  char *msg = nullptr;

  // Not in place: the value moves into the addend, the contents stay.
  xol_reloc r = l.reloc(4, 3, &rela);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, &out_file, &msg),
            xol_reloc_status_ok);
  // The offset becomes relative to the output section, 0x24 here, since the input section starts
  // 0x20 into it.
  EXPECT_EQ(r.offset, 4u + 0x20);
  EXPECT_EQ(r.addend, 0x10u + 8 + 3);  // no output-section address
  for (uint8_t b : l.contents) EXPECT_EQ(b, 0);

  // In place: the addend and the field both carry the value.
  r = l.reloc(4, 3, &rel);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, &out_file, &msg),
            xol_reloc_status_ok);
  // In place, the output section's address is included, giving 0x401b, unlike the 0x1b of the case
  // above.
  EXPECT_EQ(r.addend, 0x4000u + 0x10 + 8 + 3);
  EXPECT_EQ(xol_getl32(&l.contents[4]), 0x4000u + 0x10 + 8 + 3);

  // COFF: the addend is taken out of the value and cleared.
  FakeFile coff(32, false, xol_flavour_coff, "pe-i386");
  // A fresh Layout is needed because the contents of the first one are no longer zero.
  Layout c(&coff.file);
  r = c.reloc(4, 3, &rel);
  EXPECT_EQ(xol_perform_relocation(&coff.file, &r, c.contents.data(), &c.in, &out_file, &msg),
            xol_reloc_status_ok);
  EXPECT_EQ(r.addend, 0u);
  EXPECT_EQ(xol_getl32(&c.contents[4]), 0x4000u + 0x10 + 8);

  // Against the absolute section only the offset moves.
  l.sym.section = xol_abs_section_ptr;
  // The symbol's value is still 8, yet the addend stays 3: for the absolute section the record is
  // moved along with its input section and nothing is added to it.
  r = l.reloc(6, 3, &rel);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, &out_file, &msg),
            xol_reloc_status_ok);
  EXPECT_EQ(r.offset, 6u + 0x20);
  EXPECT_EQ(r.addend, 3u);
}

// The message is a string literal, so it outlives the call and nobody may free it.
xol_reloc_status dangerous_special(xol *, xol_reloc *, xol_symbol *, void *, xol_section *, xol *,
                                   char **error_message) {
  *error_message = const_cast<char *>("too far");
  return xol_reloc_status_dangerous;
}

// The continue status hands the relocation back to the generic code, which then carries on as if
// there were no special function.
xol_reloc_status continue_special(xol *, xol_reloc *, xol_symbol *, void *, xol_section *, xol *,
                                  char **) {
  return xol_reloc_status_continue;
}

TEST(PerformRelocation, SpecialFunctions) {
  FakeFile f(64);
  Layout l(&f.file);
  xol_reloc_howto h = make_howto(2, 32, xol_overflow_check_none, 0xffffffff);
  char *msg = nullptr;
  // The record points at this howto, so a special function set here takes effect for records built
  // later from the same object.
  h.special_function = dangerous_special;
  xol_reloc r = l.reloc(0, 0, &h);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_dangerous);
  EXPECT_STREQ(msg, "too far");
  h.special_function = continue_special;
  r = l.reloc(0, 0, &h);
  EXPECT_EQ(xol_perform_relocation(&f.file, &r, l.contents.data(), &l.in, nullptr, &msg),
            xol_reloc_status_ok);
  // The full symbol address shows that the generic code ran after the special function, since that
  // function writes nothing itself.
  EXPECT_EQ(xol_getl32(&l.contents[0]), 0x4018u);
}

// The window starts at section byte 8, so the field at section offset 12 lies at window + 4. The
// engine has to check against the window as well as the section, and must subtract the start only
// after that.
TEST(InstallRelocation, StaysInsideTheCallersWindow) {
  FakeFile f(64);
  Layout l(&f.file, 16);
  xol_reloc_howto rel = make_howto(2, 32, xol_overflow_check_none, 0xffffffff);
  rel.partial_inplace = true;
  char *msg = nullptr;
  // The caller holds section bytes 8..15 only.
  auto *window = static_cast<uint8_t *>(std::calloc(8, 1));
  // Four-byte fields at 0 and 6 begin before the window, the one at 13 runs past byte 15, 16
  // starts behind it, and the highest offset wraps when a size is added.
  for (xol_vma offset : {xol_vma{0}, xol_vma{6}, xol_vma{13}, xol_vma{16}, ~xol_vma{0}}) {
    xol_reloc r = l.reloc(offset, 1, &rel);
    EXPECT_EQ(xol_install_relocation(&f.file, &r, window, 8, &l.in, &msg),
              xol_reloc_status_out_of_range)
        << offset;
  }
  xol_reloc r = l.reloc(12, 1, &rel);
  EXPECT_EQ(xol_install_relocation(&f.file, &r, window, 8, &l.in, &msg), xol_reloc_status_ok);
  EXPECT_EQ(xol_getl32(window + 4), 0x4000u + 0x10 + 8 + 1);
  EXPECT_EQ(r.offset, 12u + 0x20);

  // Not in place: only the record changes.
  xol_reloc_howto rela = rel;
  rela.partial_inplace = false;
  // Clearing the window lets the loop below prove that nothing was written.
  std::memset(window, 0, 8);
  r = l.reloc(8, 1, &rela);
  EXPECT_EQ(xol_install_relocation(&f.file, &r, window, 8, &l.in, &msg), xol_reloc_status_ok);
  EXPECT_EQ(r.addend, 0x10u + 8 + 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(window[i], 0);

  // Size -1 is not handled here.
  xol_reloc_howto neg16 = make_howto(-1, 16, xol_overflow_check_none, 0xffff);
  // Offset 8 lies inside the window, so the refusal comes from the size code and not from the
  // range check. The in-place flag matters because without it no field would be patched.
  neg16.partial_inplace = true;
  r = l.reloc(8, 1, &neg16);
  EXPECT_EQ(xol_install_relocation(&f.file, &r, window, 8, &l.in, &msg), xol_reloc_status_other);
  std::free(window);
}

// This entry point takes the offset, the symbol's final address and the addend as plain numbers,
// with no record. At offset 4 the result is 0x2000 - 4 - 0x1020 - 4 = 0xfd8.
TEST(FinalLinkRelocate, RangeAndPcRelative) {
  FakeFile f(64);
  Layout l(&f.file, 8);
  xol_reloc_howto pc32 = make_howto(2, 32, xol_overflow_check_signed, 0xffffffff, 0, 0, true);
  auto *data = static_cast<uint8_t *>(std::calloc(8, 1));
  EXPECT_EQ(_xol_final_link_relocate(&pc32, &f.file, &l.in, data, 5, 0x2000, 0),
            xol_reloc_status_out_of_range);
  EXPECT_EQ(_xol_final_link_relocate(&pc32, &f.file, &l.in, data, 4, 0x2000, -uint64_t{4}),
            xol_reloc_status_ok);
  EXPECT_EQ(xol_getl32(data + 4), 0x2000u - 4 - (0x1000 + 0x20) - 4);
  // Less the section's 0x1020 this leaves 0x100000000, which no signed 32-bit field can hold.
  EXPECT_EQ(_xol_final_link_relocate(&pc32, &f.file, &l.in, data, 0, 0x100001020, 0),
            xol_reloc_status_overflow);
  std::free(data);
}

// ---------------------------------------------------------------------------

std::string last_assert;
// The handler is a plain function and can carry no state, hence the global string. It returns, so
// the code that failed the assertion goes on and the lookup can still give back null.
void record_assert(const char *format, const char *version, const char *file, int line) {
  last_assert = std::string(file) + ":" + std::to_string(line);
}

TEST(DefaultRelocTypeLookup, ConstructorsOnlyForThirtyTwoBitAddresses) {
  FakeFile f32(32), f64(64);
  const xol_reloc_howto *h = xol_default_reloc_type_lookup(&f32.file, XOL_RELOC_CTOR);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "VRT32");
  EXPECT_EQ(xol_get_reloc_size(h), 4u);
  EXPECT_EQ(h->bitsize, 32u);

  // The handler is shared by the whole process, so the old one is put back at the end. Only EXPECT
  // checks follow, which do not leave the test early, so the restoring line is reached.
  xol_assert_handler_type old = xol_set_assert_handler(record_assert);
  last_assert.clear();
  // A 64-bit constructor entry would not fit the 4-byte howto.
  EXPECT_EQ(xol_default_reloc_type_lookup(&f64.file, XOL_RELOC_CTOR), nullptr);
  // The assertion names the source file relative to the source tree, not by
  // the build machine's path.
  EXPECT_EQ(last_assert.rfind("core/reloc.cc:", 0), 0u) << last_assert;
  // Without clearing, the text left from the first assertion would hide a missing second one.
  last_assert.clear();
  EXPECT_EQ(xol_default_reloc_type_lookup(&f32.file, XOL_RELOC_32), nullptr);
  EXPECT_FALSE(last_assert.empty());
  xol_set_assert_handler(old);
}

// ---------------------------------------------------------------------------
// The generic relocated-contents filler, on a made-up target whose
// relocations come from a table of the test.

struct Recorder {
  std::vector<std::string> events;
  // What the callbacks return to the filler. With false the filler gives up and returns null; with
  // true it goes on to the next relocation.
  bool answer = true;
};
// The callbacks find their Recorder through this pointer. It refers to an object of the running
// test, so each test that can trigger a callback has to set it first.
Recorder *recorder;

bool cb_undefined(xol_link_info *, const char *name, xol *, xol_section *, xol_vma address,
                  bool fatal) {
  recorder->events.push_back("undefined " + std::string(name) + " @" + std::to_string(address) +
                             (fatal ? " fatal" : ""));
  return recorder->answer;
}
bool cb_overflow(xol_link_info *, xol_link_hash_entry *, const char *name, const char *howto,
                 xol_vma, xol *, xol_section *, xol_vma address) {
  recorder->events.push_back("overflow " + std::string(name) + " " + howto + " @" +
                             std::to_string(address));
  return recorder->answer;
}
bool cb_dangerous(xol_link_info *, const char *message, xol *, xol_section *, xol_vma address) {
  recorder->events.push_back("dangerous " + std::string(message) + " @" + std::to_string(address));
  return recorder->answer;
}
void cb_einfo(const char *format, ...) {
  // The raw format is kept and the variable arguments are never read, so expected texts contain
  // directives such as %P unexpanded.
  recorder->events.push_back(std::string("einfo ") + format);
}

std::vector<xol_reloc> *table_relocs;

// One slot more than there are relocations leaves room for the null that table_canonicalize writes
// at the end; two records need three pointers.
int64_t table_reloc_bound(xol *, xol_section *) {
  return static_cast<int64_t>((table_relocs->size() + 1) * sizeof(xol_reloc *));
}
int64_t table_canonicalize(xol *, xol_section *, xol_reloc **out, xol_symbol **) {
  // The pointers lead straight into the test's vector. Tests can therefore see how the filler
  // rewrote a record, and the vector must not grow while a run is using it.
  for (size_t i = 0; i < table_relocs->size(); ++i) out[i] = &(*table_relocs)[i];
  out[table_relocs->size()] = nullptr;
  return static_cast<int64_t>(table_relocs->size());
}
// Byte n of the section is 0xa0 + n, so an untouched byte can be told from a patched one: byte 4
// is 0xa4. As these bytes are not zero, the fixture's howto has source mask 0, or they would be
// added in as addends.
bool table_contents(xol *, xol_section *section, void *buffer, int64_t offset, uint64_t count) {
  auto *p = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(0xa0 + offset + i);
  return true;
}

struct GenericFixture : ::testing::Test {
  FakeFile f{64};
  // Members are built in the order of declaration, so the file must stay above the Layout that
  // takes its address.
  Layout l{&f.file, 16};
  xol_link_callbacks callbacks{};
  xol_link_info info{};
  xol_link_order order{};
  Recorder rec;
  std::vector<xol_reloc> relocs;
  // Addends in the records, none in place.
  xol_reloc_howto abs32 =
      make_howto(2, 32, xol_overflow_check_unsigned, 0xffffffff, 0, 0, false, 0);

  void SetUp() override {
    // The globals are set again before each test because they still point into the fixture of the
    // previous one, which is gone by then.
    recorder = &rec;
    table_relocs = &relocs;
    f.target.get_reloc_upper_bound = table_reloc_bound;
    f.target.canonicalize_reloc = table_canonicalize;
    f.target.get_section_contents = table_contents;
    l.in.flags = SECF_HAS_CONTENTS | SECF_ALLOC | SECF_LOAD;
    callbacks.undefined_symbol = cb_undefined;
    callbacks.reloc_overflow = cb_overflow;
    callbacks.reloc_dangerous = cb_dangerous;
    callbacks.einfo = cb_einfo;
    info.callbacks = &callbacks;
    order.type = xol_link_order_type_indirect;
    order.section = &l.in;
    order.size = 16;
  }

  // With no buffer given, the filler allocates one and the test frees it with std::free. A buffer
  // passed in comes back as the result and stays the caller's. Null means failure.
  uint8_t *run(uint8_t *data = nullptr, bool relocatable = false) {
    return xol_generic_get_relocated_section_contents(&f.file, &info, &order, data, relocatable,
                                                      nullptr);
  }
};

TEST_F(GenericFixture, RelocatesIntoANewBuffer) {
  relocs.push_back(l.reloc(0, 1, &abs32));
  uint8_t *data = run();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(xol_getl32(data), 0x4000u + 0x10 + 8 + 1);
  EXPECT_EQ(data[4], 0xa4);  // the rest is the section's own bytes
  EXPECT_TRUE(rec.events.empty());
  std::free(data);
}

TEST_F(GenericFixture, DiscardedSectionsGiveNeutralFields) {
  // The symbol's section was discarded: its output section is *ABS*.
  l.target.output_section = xol_abs_section_ptr;
  relocs.push_back(l.reloc(4, 1, &abs32));
  uint8_t *data = run();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(xol_getl32(data + 4), 0u);
  // The record itself is neutralised too, so later use of it cannot bring back the discarded
  // symbol.
  EXPECT_EQ(*relocs[0].symbol, xol_abs_section_ptr->symbol);
  EXPECT_EQ(relocs[0].addend, 0u);
  EXPECT_STREQ(relocs[0].howto->name, "unused");
  std::free(data);

  // In .debug_ranges the field is all ones.
  relocs.assign(1, l.reloc(4, 1, &abs32));
  l.in.name = ".debug_ranges";
  data = run();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(xol_getl32(data + 4), 0xffffffffu);
  std::free(data);

  // A discarded relocation outside the section is out of range, not a write.
  relocs.assign(1, l.reloc(14, 1, &abs32));
  EXPECT_EQ(run(), nullptr);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_NE(rec.events[0].find("goes out of range"), std::string::npos);
}

TEST_F(GenericFixture, StatusesGoToTheCallbacks) {
  xol_reloc_howto dangerous = abs32;
  dangerous.special_function = dangerous_special;
  xol_symbol undef{};
  undef.name = "missing";
  undef.section = xol_und_section_ptr;
  xol_symbol *undef_slot = &undef;
  xol_symbol big{};
  big.name = "big";
  // This symbol is absolute in its own right, not in a section that was discarded, so it is
  // relocated as usual. Its value of 2^32 is one more than an unsigned 32-bit field can take.
  big.section = xol_abs_section_ptr;
  big.value = 0x100000000;
  xol_symbol *big_slot = &big;
  relocs.push_back(xol_reloc{&undef_slot, 0, 0, &abs32});
  relocs.push_back(xol_reloc{&big_slot, 4, 0, &abs32});
  relocs.push_back(l.reloc(8, 0, &dangerous));
  uint8_t *data = run();
  ASSERT_NE(data, nullptr);
  // Each problem is reported in table order with its field's offset, and as the callbacks answer
  // true, one run reaches all three and still returns the buffer.
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"undefined missing @0 fatal", "overflow big R_TEST @4",
                                      "dangerous too far @8"}));
  std::free(data);
}

TEST_F(GenericFixture, FailuresFreeWhatWasAllocated) {
  // A refusing callback, a field out of range, and a caller's buffer that
  // must not be freed; ASan's leak check sees anything left behind.
  rec.answer = false;
  xol_symbol undef{};
  undef.name = "missing";
  undef.section = xol_und_section_ptr;
  xol_symbol *undef_slot = &undef;
  relocs.push_back(xol_reloc{&undef_slot, 0, 0, &abs32});
  EXPECT_EQ(run(), nullptr);

  // A field at 13 ends at 17, one past the section.
  relocs.assign(1, l.reloc(13, 0, &abs32));
  EXPECT_EQ(run(), nullptr);
  uint8_t own[16];
  // This buffer is on the stack, so freeing it on the failure path would be an error that shows at
  // once.
  EXPECT_EQ(run(own), nullptr);

  relocs.assign(1, l.reloc(12, 0, &abs32));
  // The refusing answer makes no difference here, as a relocation that succeeds calls no callback.
  EXPECT_EQ(run(own), own);
  EXPECT_EQ(xol_getl32(own + 12), 0x4000u + 0x10 + 8);

  // A relocation without a howto is refused.
  relocs.assign(1, l.reloc(0, 0, nullptr));
  EXPECT_EQ(run(), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
}

TEST_F(GenericFixture, RelocatableOutputCollectsTheRelocations) {
  xol out_file{};
  xol_reloc *slots[4] = {};
  // The caller provides the array for the output records. The filler stores each pointer at the
  // current count and raises it, so the array must have room for every relocation collected.
  l.out.output_relocs = slots;
  xol_reloc_howto rela = abs32;
  relocs.push_back(l.reloc(0, 1, &rela));
  relocs.push_back(l.reloc(4, 2, &rela));
  // The output file has no target functions of its own; the relocations and contents are reached
  // through the input section's owner.
  uint8_t *data =
      xol_generic_get_relocated_section_contents(&out_file, &info, &order, nullptr, true, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(l.out.reloc_count, 2u);
  // The output section borrows the input records and does not copy them, so they have to live as
  // long as the output needs them.
  EXPECT_EQ(slots[0], &relocs[0]);
  EXPECT_EQ(slots[1], &relocs[1]);
  EXPECT_EQ(relocs[1].offset, 4u + 0x20);
  EXPECT_EQ(relocs[1].addend, 0x10u + 8 + 2);
  EXPECT_EQ(data[0], 0xa0);  // contents unchanged
  std::free(data);
}

TEST(GenericLinkFillers, RelaxAndSectionFlags) {
  Recorder rec;
  recorder = &rec;
  xol_link_callbacks callbacks{};
  callbacks.einfo = cb_einfo;
  xol_link_info info{};
  info.callbacks = &callbacks;
  bool again = true;
  // Relaxing does nothing and clears the flag, which tells the caller that no further pass is
  // wanted. Null for the file and section is fine here.
  EXPECT_TRUE(xol_generic_relax_section(nullptr, nullptr, &info, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(rec.events.empty());
  // Asking for relocatable output as well produces a message, but the function still returns true,
  // so a caller learns of the conflict through einfo alone.
  info.relocatable = 1;
  EXPECT_TRUE(xol_generic_relax_section(nullptr, nullptr, &info, &again));
  EXPECT_EQ(rec.events,
            std::vector<std::string>{"einfo %P%F: --relax and -r may not be used together\n"});
  EXPECT_TRUE(xol_generic_gc_sections(nullptr, &info));
  EXPECT_TRUE(xol_generic_merge_sections(nullptr, &info));
  EXPECT_TRUE(xol_generic_lookup_section_flags(&info, nullptr, nullptr));
}

}  // namespace
