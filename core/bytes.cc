// Byte order, bit fields, LEB128 numbers, the ceiling logarithm and the
// heap allocation wrappers.
//
// File integers are never read by casting a pointer: every access copies
// the bytes with memcpy and swaps them when the file's order differs from
// the host's, so unaligned fields (archive members are only 2-byte
// aligned) are safe.  The target vectors store these functions in their
// byte-order slots.
#include <xol/bytes.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <xol/descriptor.h>
#include <xol/error.h>

#include "core/bytes-internal.h"

namespace {

// Sizes other than 2 and 4 fall to the 64-bit swap, so T must be a 2, 4 or 8 byte unsigned type. A
// one-byte T would be swapped as 64 bits and cut back to zero.
template <typename T>
constexpr T byteswap(T value) {
  if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(value);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(value);
  else
    return __builtin_bswap64(value);
}

// The order is a template argument, so the swap is chosen at compile time. On a little-endian host
// the bytes 12 34 copy in as 0x3412, and a big-endian load swaps them to 0x1234.
template <typename T, std::endian order>
T load(const void *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (order != std::endian::native) value = byteswap(value);
  return value;
}

template <typename T, std::endian order>
void store(uint64_t value, void *bytes) {
  // Keeps the low bits with no range check: 0x12345 stored in 16 bits writes 0x2345.
  T narrow = static_cast<T>(value);
  if constexpr (order != std::endian::native) narrow = byteswap(narrow);
  std::memcpy(bytes, &narrow, sizeof narrow);
}

constexpr std::endian big = std::endian::big;
constexpr std::endian little = std::endian::little;

}  // namespace

extern "C" {

uint64_t xol_getb16(const void *p) { return load<uint16_t, big>(p); }
uint64_t xol_getl16(const void *p) { return load<uint16_t, little>(p); }
// The cast to int16_t comes before the widening to 64 bits, which makes it extend the sign: ff fe
// gives -2, where xol_getb16 gives 65534.
int64_t xol_getb_signed_16(const void *p) { return static_cast<int16_t>(load<uint16_t, big>(p)); }
int64_t xol_getl_signed_16(const void *p) {
  return static_cast<int16_t>(load<uint16_t, little>(p));
}
void xol_putb16(uint64_t v, void *p) { store<uint16_t, big>(v, p); }
void xol_putl16(uint64_t v, void *p) { store<uint16_t, little>(v, p); }

uint64_t xol_getb32(const void *p) { return load<uint32_t, big>(p); }
uint64_t xol_getl32(const void *p) { return load<uint32_t, little>(p); }
int64_t xol_getb_signed_32(const void *p) { return static_cast<int32_t>(load<uint32_t, big>(p)); }
int64_t xol_getl_signed_32(const void *p) {
  return static_cast<int32_t>(load<uint32_t, little>(p));
}
void xol_putb32(uint64_t v, void *p) { store<uint32_t, big>(v, p); }
void xol_putl32(uint64_t v, void *p) { store<uint32_t, little>(v, p); }

uint64_t xol_getb64(const void *p) { return load<uint64_t, big>(p); }
uint64_t xol_getl64(const void *p) { return load<uint64_t, little>(p); }
int64_t xol_getb_signed_64(const void *p) { return static_cast<int64_t>(load<uint64_t, big>(p)); }
int64_t xol_getl_signed_64(const void *p) {
  return static_cast<int64_t>(load<uint64_t, little>(p));
}
void xol_putb64(uint64_t v, void *p) { store<uint64_t, big>(v, p); }
void xol_putl64(uint64_t v, void *p) { store<uint64_t, little>(v, p); }

// The order is big-endian whatever the target of ABFD, and a short write counts as failure.
bool xol_write_bigendian_4byte_int(xol *abfd, unsigned int value) {
  unsigned char buffer[4];
  xol_putb32(value, buffer);
  return xol_bwrite(buffer, 4, abfd) == 4;
}

// Takes VALUE from its low byte up, so a big-endian field is filled from its last byte backwards:
// 0x123456 in 24 bits puts 0x56 at index 2, 0x34 at 1 and 0x12 at 0. Bits of VALUE above the field
// are dropped.
void xol_put_bits(uint64_t value, void *bytes, int bits, bool big_p) {
  // Any whole number of bytes up to eight is accepted, including widths such as 24 that the fixed
  // accessors lack. Another width aborts instead of returning an error.
  if (bits <= 0 || bits > 64 || bits % 8 != 0) _xol_abort(__FILE__, __LINE__, __func__);
  auto *out = static_cast<unsigned char *>(bytes);
  int count = bits / 8;
  for (int i = 0; i < count; i++) {
    int index = big_p ? count - i - 1 : i;
    out[index] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

uint64_t xol_get_bits(const void *bytes, int bits, bool big_p) {
  if (bits <= 0 || bits > 64 || bits % 8 != 0) _xol_abort(__FILE__, __LINE__, __func__);
  auto *in = static_cast<const unsigned char *>(bytes);
  int count = bits / 8;
  uint64_t value = 0;
  for (int i = 0; i < count; i++) {
    // Bytes are taken from the most significant down, the reverse of xol_put_bits. Little-endian
    // 56 34 12 is read from index 2, growing through 0x12 and 0x1234 to 0x123456. The result is
    // not sign-extended.
    int index = big_p ? i : count - i - 1;
    value = (value << 8) | in[index];
  }
  return value;
}

// Shifts past bit 63 are dropped explicitly: a shift by 64 or more is
// undefined in C++.
uint64_t read_unsigned_leb128(xol *, const unsigned char *bytes, unsigned int *bytes_read,
                              const unsigned char *end) {
  uint64_t result = 0;
  unsigned int count = 0;
  unsigned int shift = 0;
  const unsigned char *p = bytes;
  // With a null END only a terminating byte stops the loop, so the caller must know that one
  // follows.
  while (end == nullptr || p < end) {
    unsigned char byte = *p++;
    count++;
    // Groups arrive lowest first: ac 02 gives 0x2c + (2 << 7) = 300. Bytes beyond bit 63 add
    // nothing but are still consumed and counted, so the caller can step over the whole number.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // The count is 0 when BYTES is already at END. A number cut by END returns the bits gathered so
  // far, and xol_leb128_terminated tells the two cases apart from a complete one.
  if (bytes_read) *bytes_read = count;
  return result;
}

int64_t read_signed_leb128(xol *, const unsigned char *bytes, unsigned int *bytes_read,
                           const unsigned char *end) {
  uint64_t result = 0;
  unsigned int count = 0;
  unsigned int shift = 0;
  unsigned char byte = 0;
  const unsigned char *p = bytes;
  while (end == nullptr || p < end) {
    byte = *p++;
    count++;
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 6 of the last byte read is the sign, copied into every bit above the groups: the single
  // byte 7e leaves shift at 7 and becomes -2. Once shift reaches 64 there are no bits left to
  // fill.
  if (count > 0 && shift < 64 && (byte & 0x40)) result |= ~uint64_t{0} << shift;
  if (bytes_read) *bytes_read = count;
  return static_cast<int64_t>(result);
}

bool xol_leb128_terminated(const unsigned char *bytes, unsigned int bytes_read) {
  // The count is tested first because 0 - 1 would wrap to a huge index.
  return bytes_read > 0 && (bytes[bytes_read - 1] & 0x80) == 0;
}

unsigned int xol_log2(uint64_t x) {
  // Besides giving 0 for both 0 and 1, this keeps a zero argument from __builtin_clzll, whose
  // result is undefined for it.
  if (x < 2) return 0;
  // Counting the bits of x - 1 rounds up while leaving exact powers alone: 8 gives 64 - 61 = 3,
  // and 9 gives 64 - 60 = 4.
  return 64 - static_cast<unsigned int>(__builtin_clzll(x - 1));
}

// Heap wrappers.  The overflow test of the "2" forms is the product
// check itself; a product that fits is passed on.
void *xol_malloc(size_t size) {
  void *block = std::malloc(size);
  // malloc may return null for size 0 without having failed, so that case sets no error.
  if (block == nullptr && size != 0) xol_set_error(xol_error_no_memory);
  return block;
}

void *xol_malloc2(size_t count, size_t size) {
  size_t total;
  // A wrapped product would yield a block smaller than the caller expects, so overflow is reported
  // as lack of memory.
  if (__builtin_mul_overflow(count, size, &total)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return xol_malloc(total);
}

void *xol_zmalloc(size_t size) {
  void *block = xol_malloc(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void *xol_zmalloc2(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return xol_zmalloc(total);
}

void *xol_realloc(void *block, size_t size) {
  void *result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  // When this fails for a nonzero size the old block is still allocated and still belongs to the
  // caller.
  if (result == nullptr && size != 0) xol_set_error(xol_error_no_memory);
  return result;
}

void *xol_realloc2(void *block, size_t count, size_t size) {
  size_t total;
  // Overflow returns before BLOCK is touched, so the caller keeps it.
  if (__builtin_mul_overflow(count, size, &total)) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  return xol_realloc(block, total);
}

void *xol_realloc_or_free(void *block, size_t size) {
  // Size 0 is handled apart because realloc may itself free the block and return null, after which
  // the free below would release it twice.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  void *result = xol_realloc(block, size);
  // Unlike xol_realloc, failure releases the old block, so a caller may overwrite its only pointer
  // with the result.
  if (result == nullptr) std::free(block);
  return result;
}

}  // extern "C"
