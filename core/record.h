// The record layer: external records of every format as they lie in a file.
//
// An external record is a struct of byte-order-aware fields.  A field holds
// the raw bytes of one integer and loads or stores them with memcpy and a
// byte swap, so the structs have no padding and byte alignment: they can be
// laid over any buffer, even an unaligned one (archive members are only
// 2-byte aligned).  A field's byte order is either chosen at run time (ELF,
// whose files say their order in e_ident; the accessors take `big`) or
// fixed by the format (COFF/PE and a.out little-endian, the archive maps
// big-endian; the accessors need no argument, and also accept and ignore
// one so that the same record code serves both kinds).
//
// Each record is described once, by a field list that binds every external
// field to the member of the host-form record it swaps with:
//
//   struct Verdaux { U32 vda_name, vda_next; };
//   constexpr auto kVerdaux = fields(bind(&Verdaux::vda_name, &elf_internal_verdaux::vda_name),
//                                    bind(&Verdaux::vda_next, &elf_internal_verdaux::vda_next));
//   swap_in(kVerdaux, ext, &host, big);     // file -> host
//   swap_out(kVerdaux, host, &ext, big);    // host -> file
//
// A binding widens the value into the host member as unsigned (bind), as
// signed (bind_signed: addends, dynamic tags), or as an address that is
// sign-extended from the field's width when the caller asks (bind_addr:
// 32-bit targets whose addresses are signed).  Going out, values are
// truncated to the field's width.  Single bytes and byte arrays (e_ident)
// are copied as they stand.
//
// Class32 and Class64 carry what differs between the 32- and 64-bit
// variants of a format (the word field and its host type); format traits
// such as the ELF class traits derive from them.
#ifndef XOL_CORE_RECORD_H
#define XOL_CORE_RECORD_H

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace xol_core {

// Byte swaps of the field widths.
inline uint8_t byteswap_value(uint8_t v) { return v; }
inline uint16_t byteswap_value(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byteswap_value(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byteswap_value(uint64_t v) { return __builtin_bswap64(v); }

// The byte order of a field: chosen per file at run time, or fixed.
enum class Endian { any, little, big };

// The host is little-endian (x86-64); a big-endian value needs the swap.
template <typename T, Endian E = Endian::any>
struct Field {
  using value_type = T;
  static constexpr Endian endian = E;
  unsigned char raw[sizeof(T)];

  T get(bool big) const {
    T v;
    std::memcpy(&v, raw, sizeof v);
    return swaps(big) ? byteswap_value(v) : v;
  }
  void set(T v, bool big) {
    if (swaps(big)) v = byteswap_value(v);
    std::memcpy(raw, &v, sizeof v);
  }
  T get() const requires(E != Endian::any) { return get(false); }
  void set(T v) requires(E != Endian::any) { set(v, false); }

 private:
  static constexpr bool swaps(bool big) { return E == Endian::any ? big : E == Endian::big; }
};
static_assert(sizeof(Field<uint64_t>) == 8 && alignof(Field<uint64_t>) == 1);

// Fields whose order the file decides.
using U8 = Field<uint8_t>;
using U16 = Field<uint16_t>;
using U32 = Field<uint32_t>;
using U64 = Field<uint64_t>;
// Fields of formats of one byte order.
using Le16 = Field<uint16_t, Endian::little>;
using Le32 = Field<uint32_t, Endian::little>;
using Le64 = Field<uint64_t, Endian::little>;
using Be16 = Field<uint16_t, Endian::big>;
using Be32 = Field<uint32_t, Endian::big>;
using Be64 = Field<uint64_t, Endian::big>;

// The value of a fixed-order field of type F at P (any alignment).
template <typename F>
typename F::value_type load(const void *p) requires(F::endian != Endian::any) {
  F f;
  std::memcpy(&f, p, sizeof f);
  return f.get();
}
// The value of a field of type F at P in the file's order BIG.
template <typename F>
typename F::value_type load(const void *p, bool big) {
  F f;
  std::memcpy(&f, p, sizeof f);
  return f.get(big);
}

// How a field's value widens into its host member.
enum class Widen { zero, sign, address };

// One external field EXT of record X bound to host member IN of record H.
template <typename X, typename XF, typename H, typename HF, Widen W>
struct Binding {
  using external = X;
  using host = H;
  XF X::*ext;
  HF H::*in;

  void load(const X &src, H *dst, bool big, bool sext) const {
    const XF &f = src.*ext;
    if constexpr (std::is_array_v<XF>) {
      static_assert(sizeof(XF) == sizeof(HF));
      std::memcpy(dst->*in, f, sizeof f);
    } else if constexpr (std::is_integral_v<XF>) {
      dst->*in = static_cast<HF>(f);
    } else {
      auto v = f.get(big);
      using V = decltype(v);
      if (W == Widen::sign || (W == Widen::address && sext))
        dst->*in = static_cast<HF>(static_cast<std::make_signed_t<V>>(v));
      else
        dst->*in = static_cast<HF>(v);
    }
  }
  void store(const H &src, X *dst, bool big) const {
    XF &f = dst->*ext;
    if constexpr (std::is_array_v<XF>) {
      std::memcpy(f, src.*in, sizeof f);
    } else if constexpr (std::is_integral_v<XF>) {
      f = static_cast<XF>(src.*in);
    } else {
      f.set(static_cast<typename XF::value_type>(src.*in), big);
    }
  }
};

template <typename X, typename XF, typename H, typename HF>
constexpr Binding<X, XF, H, HF, Widen::zero> bind(XF X::*ext, HF H::*in) {
  return {ext, in};
}
template <typename X, typename XF, typename H, typename HF>
constexpr Binding<X, XF, H, HF, Widen::sign> bind_signed(XF X::*ext, HF H::*in) {
  return {ext, in};
}
template <typename X, typename XF, typename H, typename HF>
constexpr Binding<X, XF, H, HF, Widen::address> bind_addr(XF X::*ext, HF H::*in) {
  return {ext, in};
}

// The field list of one record.
template <typename B0, typename... B>
struct FieldList {
  using external = typename B0::external;
  using host = typename B0::host;
  std::tuple<B0, B...> bindings;
};
template <typename... B>
constexpr FieldList<B...> fields(B... b) {
  return {{b...}};
}

// Swaps the external record SRC into the host record DST, field by field.
// SEXT sign-extends the address fields.
template <typename... B>
void swap_in(const FieldList<B...> &list, const typename FieldList<B...>::external &src,
             typename FieldList<B...>::host *dst, bool big, bool sext = false) {
  std::apply([&](const auto &...b) { (b.load(src, dst, big, sext), ...); }, list.bindings);
}
// The same from the raw bytes of an external record at P (any alignment).
template <typename... B>
void swap_in(const FieldList<B...> &list, const void *p, typename FieldList<B...>::host *dst,
             bool big, bool sext = false) {
  using X = typename FieldList<B...>::external;
  swap_in(list, *static_cast<const X *>(p), dst, big, sext);
}

// Swaps the host record SRC out into the external record DST.
template <typename... B>
void swap_out(const FieldList<B...> &list, const typename FieldList<B...>::host &src,
              typename FieldList<B...>::external *dst, bool big) {
  std::apply([&](const auto &...b) { (b.store(src, dst, big), ...); }, list.bindings);
}
// The same into the raw bytes of an external record at P.
template <typename... B>
void swap_out(const FieldList<B...> &list, const typename FieldList<B...>::host &src, void *p,
              bool big) {
  using X = typename FieldList<B...>::external;
  swap_out(list, src, static_cast<X *>(p), big);
}

// What differs between the 32- and 64-bit variants of a format.
struct Class32 {
  using Word = U32;
  using WordT = uint32_t;
  static constexpr unsigned arch_size = 32;
};
struct Class64 {
  using Word = U64;
  using WordT = uint64_t;
  static constexpr unsigned arch_size = 64;
};

}  // namespace xol_core

#endif
