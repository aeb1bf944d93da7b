// Encodings of the primitive values, sequences, maps and sets from which every record of the
// system is built, as RawCodec<T> specialisations (see raw_codec.h for the calling order).
//
//   std::vector<std::string> names{"a", "b"};
//   VESK_TRY(size_t n, raw_measure(names));               // 1 + 3 + 3
//   Bytes buf(n);
//   VESK_TRY(raw_encode(names, buf));
//   VESK_TRY(auto [decoded, rest], raw_decode<std::vector<std::string>>(buf));
//
// Integers are big-endian; counts, lengths and enumeration tags use the variable-size integer
// (VarSizeHelper); a text is a u16 byte length and its UTF-8 bytes; an optional value is a
// presence byte and the value. Success paths allocate nothing beyond what a decoded value owns.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

using UInt128 = unsigned __int128;

namespace raw_internal {

// Failures are built out of line so that the success paths stay small.
[[gnu::cold]] ZarvyError out_of_limit(const char* msg);
[[gnu::cold]] ZarvyError not_support(const char* msg);
[[gnu::cold]] ZarvyError var_size_measure_too_large(uint64_t v);  // logs
[[gnu::cold]] ZarvyError string_short_buffer(size_t need, size_t have);  // logs
[[gnu::cold]] ZarvyError string_too_long(size_t len);  // logs

template <class U>
inline void store_be(uint8_t* p, U v) {
  if constexpr (sizeof(U) == 1) {
    *p = static_cast<uint8_t>(v);
  } else if constexpr (sizeof(U) == 2) {
    const uint16_t x = __builtin_bswap16(static_cast<uint16_t>(v));
    std::memcpy(p, &x, 2);
  } else if constexpr (sizeof(U) == 4) {
    const uint32_t x = __builtin_bswap32(static_cast<uint32_t>(v));
    std::memcpy(p, &x, 4);
  } else if constexpr (sizeof(U) == 8) {
    const uint64_t x = __builtin_bswap64(static_cast<uint64_t>(v));
    std::memcpy(p, &x, 8);
  } else {  // 128 bits: the high half first
    store_be<uint64_t>(p, static_cast<uint64_t>(v >> 64));
    store_be<uint64_t>(p + 8, static_cast<uint64_t>(v));
  }
}

template <class U>
inline U load_be(const uint8_t* p) {
  if constexpr (sizeof(U) == 1) {
    return static_cast<U>(*p);
  } else if constexpr (sizeof(U) == 2) {
    uint16_t x;
    std::memcpy(&x, p, 2);
    return static_cast<U>(__builtin_bswap16(x));
  } else if constexpr (sizeof(U) == 4) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    return static_cast<U>(__builtin_bswap32(x));
  } else if constexpr (sizeof(U) == 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return static_cast<U>(__builtin_bswap64(x));
  } else {
    return (static_cast<U>(load_be<uint64_t>(p)) << 64) | static_cast<U>(load_be<uint64_t>(p + 8));
  }
}

// The least number of bytes one value of T takes, never below 1: bounds how much a decoder
// reserves for a count read from outside.
template <class T>
constexpr size_t min_encoded_size() {
  return std::max<size_t>(1, RawFixedBytes<T>::raw_min_bytes().value_or(1));
}

// Reservations made from an outside count never exceed this many items; lists grow after it.
inline constexpr size_t kMaxReserveItems = 4096;

}  // namespace raw_internal

// ---- Fixed-width integers -------------------------------------------------------------------

template <class T>
struct RawIntTraits;
#define VESK_RAW_INT(type, unsigned_type, text)                   \
  template <>                                                     \
  struct RawIntTraits<type> {                                     \
    using Unsigned = unsigned_type;                               \
    static constexpr const char* short_msg = "not enough buffer for " text; \
  };
VESK_RAW_INT(uint8_t, uint8_t, "u8")
VESK_RAW_INT(uint16_t, uint16_t, "u16")
VESK_RAW_INT(uint32_t, uint32_t, "u32")
VESK_RAW_INT(int32_t, uint32_t, "i32")
VESK_RAW_INT(uint64_t, uint64_t, "u64")
VESK_RAW_INT(int64_t, uint64_t, "i64")
VESK_RAW_INT(UInt128, UInt128, "u128")
VESK_RAW_INT(bool, uint8_t, "bool")
#undef VESK_RAW_INT

template <class T>
concept RawFixedInt = requires { RawIntTraits<T>::short_msg; };

template <RawFixedInt T>
struct RawCodec<T> {
  using U = typename RawIntTraits<T>::Unsigned;
  static constexpr size_t kWidth = sizeof(U);

  static ZarvyResult<size_t> raw_measure(const T&, Purpose) { return kWidth; }
  static ZarvyResult<MutByteSpan> raw_encode(const T& v, MutByteSpan buf, Purpose) {
    if (buf.size() < kWidth) return raw_internal::out_of_limit(RawIntTraits<T>::short_msg);
    raw_internal::store_be<U>(buf.data(), static_cast<U>(v));
    return buf.subspan(kWidth);
  }
  static DecodeResult<T> raw_decode(ByteSpan buf) {
    if (buf.size() < kWidth) return raw_internal::out_of_limit(RawIntTraits<T>::short_msg);
    U u = raw_internal::load_be<U>(buf.data());
    T v;
    if constexpr (std::is_same_v<T, bool>) {
      v = u != 0;
    } else {
      v = static_cast<T>(u);  // two's complement for the signed types
    }
    return std::pair<T, ByteSpan>(v, buf.subspan(kWidth));
  }
};

template <RawFixedInt T>
struct RawFixedBytes<T> {
  static constexpr std::optional<size_t> raw_bytes() { return sizeof(typename RawIntTraits<T>::Unsigned); }
  static constexpr std::optional<size_t> raw_min_bytes() { return raw_bytes(); }
};

// ---- The variable-size integer --------------------------------------------------------------

// Unsigned values up to 2^62 - 1 in 1, 2, 4 or 8 bytes. The top two bits of the first byte give
// the width: 00 = 1, 01 = 2, 11 = 4, 10 = 8 (11 is four bytes, 10 is eight). The writer uses
// the smallest width; the reader accepts any width for any value.
struct VarSizeHelper {
  static constexpr uint64_t kMax = 0x3FFFFFFFFFFFFFFFull;

  // The width; a value above kMax is refused (and logged).
  static ZarvyResult<size_t> raw_measure(size_t v, Purpose = std::nullopt) {
    if (v < 0x40) return size_t{1};
    if (v < 0x4000) return size_t{2};
    if (v < 0x40000000) return size_t{4};
    if (v <= kMax) return size_t{8};
    return raw_internal::var_size_measure_too_large(v);
  }
  // The width without the refusal, for values known to fit.
  static constexpr size_t width(size_t v) {
    return v < 0x40 ? 1 : v < 0x4000 ? 2 : v < 0x40000000 ? 4 : 8;
  }

  static ZarvyResult<MutByteSpan> raw_encode(size_t v, MutByteSpan buf, Purpose = std::nullopt) {
    uint8_t* p = buf.data();
    const size_t n = buf.size();
    if (v < 0x40) {
      if (n < 1) return raw_internal::out_of_limit("not enough buffer for u8");
      p[0] = static_cast<uint8_t>(v);
      return buf.subspan(1);
    }
    if (v < 0x4000) {
      if (n < 2) return raw_internal::out_of_limit("not enough buffer for u16");
      raw_internal::store_be<uint16_t>(p, static_cast<uint16_t>(v | 0x4000));
      return buf.subspan(2);
    }
    if (v < 0x40000000) {
      if (n < 4) return raw_internal::out_of_limit("not enough buffer for u32");
      raw_internal::store_be<uint32_t>(p, static_cast<uint32_t>(v | 0xC0000000u));
      return buf.subspan(4);
    }
    if (v > kMax) return raw_internal::not_support("not enough buffer for size large then u64");
    if (n < 8) return raw_internal::out_of_limit("not enough buffer for u64");
    raw_internal::store_be<uint64_t>(p, static_cast<uint64_t>(v) | 0x8000000000000000ull);
    return buf.subspan(8);
  }

  static DecodeResult<size_t> raw_decode(ByteSpan buf) {
    const size_t n = buf.size();
    if (n == 0) return raw_internal::out_of_limit("not enough buffer for u8");
    const uint8_t* p = buf.data();
    switch (p[0] >> 6) {
      case 0b00:
        return std::pair<size_t, ByteSpan>(p[0], buf.subspan(1));
      case 0b01:
        if (n < 2) return raw_internal::out_of_limit("not enough buffer for u16");
        return std::pair<size_t, ByteSpan>(raw_internal::load_be<uint16_t>(p) & 0x3FFFu,
                                           buf.subspan(2));
      case 0b11:
        if (n < 4) return raw_internal::out_of_limit("not enough buffer for u32");
        return std::pair<size_t, ByteSpan>(raw_internal::load_be<uint32_t>(p) & 0x3FFFFFFFu,
                                           buf.subspan(4));
      default:  // 0b10
        if (n < 8) return raw_internal::out_of_limit("not enough buffer for u64");
        return std::pair<size_t, ByteSpan>(raw_internal::load_be<uint64_t>(p) & kMax,
                                           buf.subspan(8));
    }
  }
};

// ---- Size wrappers --------------------------------------------------------------------------

namespace raw_internal {
// A count or length encoded as the variable-size integer.
template <class Self>
class VarSizeWrapper {
 public:
  constexpr VarSizeWrapper() = default;
  constexpr explicit VarSizeWrapper(size_t v) : v_(v) {}
  constexpr size_t value() const { return v_; }
  friend constexpr bool operator==(const VarSizeWrapper&, const VarSizeWrapper&) = default;

  ZarvyResult<size_t> raw_measure(Purpose p) const { return VarSizeHelper::raw_measure(v_, p); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    return VarSizeHelper::raw_encode(v_, buf, p);
  }
  static DecodeResult<Self> raw_decode(ByteSpan buf) {
    VESK_TRY(auto r, VarSizeHelper::raw_decode(buf));
    return std::pair<Self, ByteSpan>(Self(r.first), r.second);
  }
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }

 private:
  size_t v_ = 0;
};

// A count or length encoded as a fixed-width big-endian integer W; the number is cut to W.
template <class Self, class W>
class FixedSizeWrapper {
 public:
  constexpr FixedSizeWrapper() = default;
  constexpr explicit FixedSizeWrapper(size_t v) : v_(static_cast<W>(v)) {}
  constexpr size_t value() const { return v_; }
  constexpr operator size_t() const { return v_; }  // NOLINT: converts back without change
  friend constexpr bool operator==(const FixedSizeWrapper&, const FixedSizeWrapper&) = default;

  ZarvyResult<size_t> raw_measure(Purpose) const { return sizeof(W); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    return RawCodec<W>::raw_encode(v_, buf, p);
  }
  static DecodeResult<Self> raw_decode(ByteSpan buf) {
    VESK_TRY(auto r, RawCodec<W>::raw_decode(buf));
    return std::pair<Self, ByteSpan>(Self(r.first), r.second);
  }
  static constexpr std::optional<size_t> raw_bytes() { return sizeof(W); }
  static constexpr std::optional<size_t> raw_min_bytes() { return sizeof(W); }

 private:
  W v_ = 0;
};
}  // namespace raw_internal

// Written by the list encoders for their counts.
class USize : public raw_internal::VarSizeWrapper<USize> {
  using VarSizeWrapper::VarSizeWrapper;
};
// Read by the list decoders for their counts; the same bytes as USize.
class ZarvySize : public raw_internal::VarSizeWrapper<ZarvySize> {
  using VarSizeWrapper::VarSizeWrapper;
};
class SizeU8 : public raw_internal::FixedSizeWrapper<SizeU8, uint8_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};
class SizeU16 : public raw_internal::FixedSizeWrapper<SizeU16, uint16_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};
class SizeU32 : public raw_internal::FixedSizeWrapper<SizeU32, uint32_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};

// ---- Text strings ---------------------------------------------------------------------------

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(ByteSpan bytes);

namespace raw_internal {
inline ZarvyResult<MutByteSpan> encode_text(std::string_view s, MutByteSpan buf) {
  const size_t len = s.size();
  if (buf.size() < len + 2) return string_short_buffer(len + 2, buf.size());
  if (len > 0xFFFF) return string_too_long(len);
  store_be<uint16_t>(buf.data(), static_cast<uint16_t>(len));
  if (len != 0) std::memcpy(buf.data() + 2, s.data(), len);
  return buf.subspan(len + 2);
}
}  // namespace raw_internal

// A u16 big-endian byte length, then the UTF-8 bytes. Measuring does not check the 65535 limit.
template <>
struct RawCodec<std::string> {
  static ZarvyResult<size_t> raw_measure(const std::string& s, Purpose) { return s.size() + 2; }
  static ZarvyResult<MutByteSpan> raw_encode(const std::string& s, MutByteSpan buf, Purpose) {
    return raw_internal::encode_text(s, buf);
  }
  static DecodeResult<std::string> raw_decode(ByteSpan buf);
};
// A borrowed text, written like std::string (no decoder: decode a std::string).
template <>
struct RawCodec<std::string_view> {
  static ZarvyResult<size_t> raw_measure(std::string_view s, Purpose) { return s.size() + 2; }
  static ZarvyResult<MutByteSpan> raw_encode(std::string_view s, MutByteSpan buf, Purpose) {
    return raw_internal::encode_text(s, buf);
  }
};
template <>
struct RawFixedBytes<std::string> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 2; }
};
template <>
struct RawFixedBytes<std::string_view> : RawFixedBytes<std::string> {};

// ---- Byte runs ------------------------------------------------------------------------------

// Owned bytes that run to the end of the input: written without length, read by taking every
// byte that remains. Only the last field of a record can be one.
class TailedOwnedData {
 public:
  TailedOwnedData() = default;
  explicit TailedOwnedData(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit TailedOwnedData(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  ByteSpan data() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  // "TailedOwnedData([1, 2, 3])"
  std::string debug_string() const;
  friend bool operator==(const TailedOwnedData&, const TailedOwnedData&) = default;

  ZarvyResult<size_t> raw_measure(Purpose) const { return bytes_.size(); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<TailedOwnedData> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 0; }

 private:
  Bytes bytes_;
};

// Owned bytes behind a length written as the size wrapper S (the system uses SizeU16).
template <class S = SizeU16>
class SizedOwnedData {
 public:
  SizedOwnedData() = default;
  explicit SizedOwnedData(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SizedOwnedData(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}

  ByteSpan data() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  friend bool operator==(const SizedOwnedData&, const SizedOwnedData&) = default;

  ZarvyResult<size_t> raw_measure(Purpose p) const {
    VESK_TRY(size_t n, S(bytes_.size()).raw_measure(p));
    return n + bytes_.size();
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    VESK_TRY(MutByteSpan rest, S(bytes_.size()).raw_encode(buf, p));
    if (rest.size() < bytes_.size()) {
      return raw_internal::out_of_limit("[raw_encode] buf not enough for SizedOwnedData");
    }
    if (!bytes_.empty()) std::memcpy(rest.data(), bytes_.data(), bytes_.size());
    return rest.subspan(bytes_.size());
  }
  static DecodeResult<SizedOwnedData> raw_decode(ByteSpan buf) {
    VESK_TRY(auto r, S::raw_decode(buf));
    const size_t len = r.first.value();
    if (r.second.size() < len) {
      return raw_internal::out_of_limit("[raw_encode] buf not enough for SizedOwnedData");
    }
    return std::pair<SizedOwnedData, ByteSpan>(SizedOwnedData(r.second.first(len)),
                                               r.second.subspan(len));
  }
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() {
    return RawFixedBytes<S>::raw_min_bytes();
  }

 private:
  Bytes bytes_;
};

// ---- IP address -----------------------------------------------------------------------------

// A tag byte (0 = version 4, 1 = version 6), then 4 or 16 octets.
template <>
struct RawCodec<IpAddr> {
  static ZarvyResult<size_t> raw_measure(const IpAddr& a, Purpose) { return a.is_v4() ? 5 : 17; }
  static ZarvyResult<MutByteSpan> raw_encode(const IpAddr& a, MutByteSpan buf, Purpose);
  static DecodeResult<IpAddr> raw_decode(ByteSpan buf);
};
template <>
struct RawFixedBytes<IpAddr> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 5; }
};

// ---- 32-byte hashes -------------------------------------------------------------------------

using Hash32Bytes = std::array<uint8_t, 32>;

// The 32 bytes as they are.
template <>
struct RawCodec<Hash32Bytes> {
  static ZarvyResult<size_t> raw_measure(const Hash32Bytes&, Purpose) { return 32; }
  static ZarvyResult<MutByteSpan> raw_encode(const Hash32Bytes& h, MutByteSpan buf, Purpose) {
    if (buf.size() < 32) return raw_internal::out_of_limit("not enough buffer for Hash32Bytes");
    std::memcpy(buf.data(), h.data(), 32);
    return buf.subspan(32);
  }
  static DecodeResult<Hash32Bytes> raw_decode(ByteSpan buf) {
    if (buf.size() < 32) return raw_internal::out_of_limit("not enough buffer for Hash32Bytes");
    std::pair<Hash32Bytes, ByteSpan> r{Hash32Bytes{}, buf.subspan(32)};
    std::memcpy(r.first.data(), buf.data(), 32);
    return r;
  }
};
template <>
struct RawFixedBytes<Hash32Bytes> {
  static constexpr std::optional<size_t> raw_bytes() { return 32; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 32; }
};

// ---- Optional values ------------------------------------------------------------------------

// A presence byte (written 1 or 0; read: only 1 means present), then the value when present.
template <class T>
struct RawCodec<std::optional<T>> {
  static ZarvyResult<size_t> raw_measure(const std::optional<T>& v, Purpose p) {
    if (!v) return size_t{1};
    VESK_TRY(size_t n, RawCodec<T>::raw_measure(*v, p));
    return n + 1;
  }
  static ZarvyResult<MutByteSpan> raw_encode(const std::optional<T>& v, MutByteSpan buf,
                                             Purpose p) {
    if (buf.empty()) return raw_internal::out_of_limit("not enough buffer for u8");
    buf[0] = v ? 1 : 0;
    if (!v) return buf.subspan(1);
    return RawCodec<T>::raw_encode(*v, buf.subspan(1), p);
  }
  static DecodeResult<std::optional<T>> raw_decode(ByteSpan buf) {
    if (buf.empty()) return raw_internal::out_of_limit("not enough buffer for u8");
    if (buf[0] != 1) return std::pair<std::optional<T>, ByteSpan>(std::nullopt, buf.subspan(1));
    VESK_TRY(auto r, RawCodec<T>::raw_decode(buf.subspan(1)));
    return std::pair<std::optional<T>, ByteSpan>(std::move(r.first), r.second);
  }
};
template <class T>
struct RawFixedBytes<std::optional<T>> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};

// ---- Tuples and ranges ----------------------------------------------------------------------

namespace raw_internal {
template <size_t I, class Tuple>
ZarvyResult<size_t> measure_fields(const Tuple& t, Purpose p) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return size_t{0};
  } else {
    using E = std::tuple_element_t<I, Tuple>;
    VESK_TRY(size_t n, RawCodec<E>::raw_measure(std::get<I>(t), p));
    VESK_TRY(size_t m, (measure_fields<I + 1, Tuple>(t, p)));
    return n + m;
  }
}
template <size_t I, class Tuple>
ZarvyResult<MutByteSpan> encode_fields(const Tuple& t, MutByteSpan buf, Purpose p) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return buf;
  } else {
    using E = std::tuple_element_t<I, Tuple>;
    VESK_TRY(MutByteSpan rest, RawCodec<E>::raw_encode(std::get<I>(t), buf, p));
    return encode_fields<I + 1, Tuple>(t, rest, p);
  }
}
template <class Head, class... Rest>
DecodeResult<std::tuple<Head, Rest...>> decode_fields_split(ByteSpan buf);
// Decodes the fields Ts in order into a tuple of them.
template <class... Ts>
DecodeResult<std::tuple<Ts...>> decode_fields(ByteSpan buf) {
  if constexpr (sizeof...(Ts) == 0) {
    return std::pair<std::tuple<>, ByteSpan>(std::tuple<>(), buf);
  } else {
    return decode_fields_split<Ts...>(buf);
  }
}
template <class Head, class... Rest>
DecodeResult<std::tuple<Head, Rest...>> decode_fields_split(ByteSpan buf) {
  VESK_TRY(auto head, RawCodec<Head>::raw_decode(buf));
  VESK_TRY(auto rest, decode_fields<Rest...>(head.second));
  return std::pair<std::tuple<Head, Rest...>, ByteSpan>(
      std::tuple_cat(std::tuple<Head>(std::move(head.first)), std::move(rest.first)),
      rest.second);
}
template <class... Ts>
constexpr std::optional<size_t> sum_min_bytes() {
  return (size_t{0} + ... + RawFixedBytes<Ts>::raw_min_bytes().value_or(0));
}
template <class... Ts>
constexpr std::optional<size_t> sum_fixed_bytes() {
  if constexpr ((RawFixedBytes<Ts>::raw_bytes().has_value() && ...)) {
    return (size_t{0} + ... + *RawFixedBytes<Ts>::raw_bytes());
  } else {
    return std::nullopt;
  }
}
}  // namespace raw_internal

// Fields in order, with no count, tag or separator.
template <class... Ts>
struct RawCodec<std::tuple<Ts...>> {
  using Tuple = std::tuple<Ts...>;
  static ZarvyResult<size_t> raw_measure(const Tuple& t, Purpose p) {
    return raw_internal::measure_fields<0, Tuple>(t, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Tuple& t, MutByteSpan buf, Purpose p) {
    return raw_internal::encode_fields<0, Tuple>(t, buf, p);
  }
  static DecodeResult<Tuple> raw_decode(ByteSpan buf) {
    return raw_internal::decode_fields<Ts...>(buf);
  }
};
template <class... Ts>
struct RawFixedBytes<std::tuple<Ts...>> {
  static constexpr std::optional<size_t> raw_bytes() { return raw_internal::sum_fixed_bytes<Ts...>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return raw_internal::sum_min_bytes<Ts...>(); }
};

template <class A, class B>
struct RawCodec<std::pair<A, B>> {
  using Pair = std::pair<A, B>;
  static ZarvyResult<size_t> raw_measure(const Pair& t, Purpose p) {
    return raw_internal::measure_fields<0, Pair>(t, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Pair& t, MutByteSpan buf, Purpose p) {
    return raw_internal::encode_fields<0, Pair>(t, buf, p);
  }
  static DecodeResult<Pair> raw_decode(ByteSpan buf) {
    VESK_TRY(auto a, RawCodec<A>::raw_decode(buf));
    VESK_TRY(auto b, RawCodec<B>::raw_decode(a.second));
    return std::pair<Pair, ByteSpan>(Pair(std::move(a.first), std::move(b.first)), b.second);
  }
};
template <class A, class B>
struct RawFixedBytes<std::pair<A, B>> {
  static constexpr std::optional<size_t> raw_bytes() { return raw_internal::sum_fixed_bytes<A, B>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return raw_internal::sum_min_bytes<A, B>(); }
};

// A start and an end, each in T's encoding; the start may lie above the end.
template <class T>
struct Range {
  T start{};
  T end{};
  friend bool operator==(const Range&, const Range&) = default;
};
template <class T>
struct RawCodec<Range<T>> {
  static ZarvyResult<size_t> raw_measure(const Range<T>& r, Purpose p) {
    VESK_TRY(size_t a, RawCodec<T>::raw_measure(r.start, p));
    VESK_TRY(size_t b, RawCodec<T>::raw_measure(r.end, p));
    return a + b;
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Range<T>& r, MutByteSpan buf, Purpose p) {
    VESK_TRY(MutByteSpan rest, RawCodec<T>::raw_encode(r.start, buf, p));
    return RawCodec<T>::raw_encode(r.end, rest, p);
  }
  static DecodeResult<Range<T>> raw_decode(ByteSpan buf) {
    VESK_TRY(auto a, RawCodec<T>::raw_decode(buf));
    VESK_TRY(auto b, RawCodec<T>::raw_decode(a.second));
    return std::pair<Range<T>, ByteSpan>(Range<T>{std::move(a.first), std::move(b.first)},
                                         b.second);
  }
};
template <class T>
struct RawFixedBytes<Range<T>> {
  static constexpr std::optional<size_t> raw_bytes() { return raw_internal::sum_fixed_bytes<T, T>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return raw_internal::sum_min_bytes<T, T>(); }
};

// ---- Lists ----------------------------------------------------------------------------------

namespace raw_internal {

// Measures, encodes and decodes a count followed by the items.
template <class T, class Items>
ZarvyResult<size_t> measure_list(const Items& items, Purpose p) {
  const size_t count = std::size(items);
  size_t total = VarSizeHelper::width(count);
  if constexpr (RawFixedBytes<T>::raw_bytes().has_value()) {
    return total + count * *RawFixedBytes<T>::raw_bytes();
  } else {
    for (const auto& item : items) {
      VESK_TRY(size_t n, RawCodec<T>::raw_measure(item, p));
      total += n;
    }
    return total;
  }
}

template <class T, class Items>
ZarvyResult<MutByteSpan> encode_list(const Items& items, MutByteSpan buf, Purpose p) {
  if (buf.empty()) return out_of_limit("not enough buffer for vec");
  VESK_TRY(MutByteSpan rest, USize(std::size(items)).raw_encode(buf, p));
  if constexpr (std::is_same_v<T, uint8_t>) {
    const size_t n = std::size(items);
    if (rest.size() < n) return out_of_limit("not enough buffer for u8");
    if (n != 0) std::memcpy(rest.data(), std::data(items), n);
    return rest.subspan(n);
  } else if constexpr (RawFixedInt<T>) {
    // One length check for the whole run; a short buffer fails as its first missing item would.
    using U = typename RawIntTraits<T>::Unsigned;
    const size_t n = std::size(items);
    if (rest.size() / sizeof(U) < n) return out_of_limit(RawIntTraits<T>::short_msg);
    uint8_t* p = rest.data();
    for (const auto& item : items) {
      store_be<U>(p, static_cast<U>(item));
      p += sizeof(U);
    }
    return rest.subspan(n * sizeof(U));
  } else {
    for (const auto& item : items) {
      VESK_TRY(rest, RawCodec<T>::raw_encode(item, rest, p));
    }
    return rest;
  }
}

template <class T, class A>
DecodeResult<std::vector<T, A>> decode_list(ByteSpan buf) {
  using List = std::vector<T, A>;
  if (buf.empty()) return out_of_limit("not enough buffer for vec");
  VESK_TRY(auto c, ZarvySize::raw_decode(buf));
  const uint64_t count = c.first.value();
  ByteSpan rest = c.second;
  if (count >= (uint64_t{1} << 32)) return out_of_limit("vec len overflow");
  std::pair<List, ByteSpan> out{List(), rest};
  if (count == 0) return out;
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (rest.size() < count) return out_of_limit("not enough buffer for u8");
    out.first.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(count));
    out.second = rest.subspan(count);
    return out;
  } else if constexpr (RawFixedInt<T> && !std::is_same_v<T, bool>) {
    using U = typename RawIntTraits<T>::Unsigned;
    if (rest.size() / sizeof(U) < count) return out_of_limit(RawIntTraits<T>::short_msg);
    out.first.resize(static_cast<size_t>(count));  // the bytes are there: count is bounded by them
    const uint8_t* p = rest.data();
    for (auto& item : out.first) {
      item = static_cast<T>(load_be<U>(p));
      p += sizeof(U);
    }
    out.second = rest.subspan(static_cast<size_t>(count) * sizeof(U));
    return out;
  } else {
    // The count comes from outside: reserve only what the bytes left could hold, and no more
    // than a fixed number of items; a longer list grows as it is read.
    const size_t fit = rest.size() / min_encoded_size<T>();
    out.first.reserve(std::min<size_t>({static_cast<size_t>(count), fit, kMaxReserveItems}));
    for (uint64_t i = 0; i < count; ++i) {
      VESK_TRY(auto item, RawCodec<T>::raw_decode(rest));
      out.first.push_back(std::move(item.first));
      rest = item.second;
    }
    out.second = rest;
    return out;
  }
}

}  // namespace raw_internal

// A count (the variable-size integer, read up to 2^32 - 1), then the items back to back.
template <class T, class A>
struct RawCodec<std::vector<T, A>> {
  using List = std::vector<T, A>;
  static ZarvyResult<size_t> raw_measure(const List& v, Purpose p) {
    return raw_internal::measure_list<T>(v, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const List& v, MutByteSpan buf, Purpose p) {
    return raw_internal::encode_list<T>(v, buf, p);
  }
  static DecodeResult<List> raw_decode(ByteSpan buf) { return raw_internal::decode_list<T, A>(buf); }
};
// A borrowed run of items: the same bytes as a list (no decoder: decode a std::vector).
template <class T>
struct RawCodec<std::span<const T>> {
  static ZarvyResult<size_t> raw_measure(std::span<const T> v, Purpose p) {
    return raw_internal::measure_list<T>(v, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(std::span<const T> v, MutByteSpan buf, Purpose p) {
    return raw_internal::encode_list<T>(v, buf, p);
  }
};
template <class T, class A>
struct RawFixedBytes<std::vector<T, A>> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};

// One value behind its encoded byte length (a variable-size integer). The length is written
// but not used when reading: the value's own decoder decides where it ends.
template <class T>
class TypeBuffer {
 public:
  TypeBuffer() = default;
  explicit TypeBuffer(T value) : value_(std::move(value)) {}
  const T& value() const { return value_; }
  T& value() { return value_; }
  friend bool operator==(const TypeBuffer&, const TypeBuffer&) = default;

  ZarvyResult<size_t> raw_measure(Purpose p) const {
    VESK_TRY(size_t len, RawCodec<T>::raw_measure(value_, p));
    VESK_TRY(size_t w, VarSizeHelper::raw_measure(len, p));
    return w + len;
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const {
    VESK_TRY(size_t len, RawCodec<T>::raw_measure(value_, p));
    VESK_TRY(MutByteSpan rest, VarSizeHelper::raw_encode(len, buf, p));
    return RawCodec<T>::raw_encode(value_, rest, p);
  }
  static DecodeResult<TypeBuffer> raw_decode(ByteSpan buf) {
    VESK_TRY(auto len, VarSizeHelper::raw_decode(buf));
    VESK_TRY(auto v, RawCodec<T>::raw_decode(len.second));
    return std::pair<TypeBuffer, ByteSpan>(TypeBuffer(std::move(v.first)), v.second);
  }
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }

 private:
  T value_{};
};

// ---- Maps and sets --------------------------------------------------------------------------
// A count, then the entries in ascending order of key or item (map: key then value). Readers
// accept any order; on an equal key a map keeps the later value, a set the earlier item. The
// count reserves nothing: collections grow by one insertion per entry read.

namespace raw_internal {

template <class K, class V, class Map>
ZarvyResult<size_t> measure_map(const Map& m, Purpose p) {
  size_t total = VarSizeHelper::width(m.size());
  for (const auto& [k, v] : m) {
    VESK_TRY(size_t a, RawCodec<K>::raw_measure(k, p));
    VESK_TRY(size_t b, RawCodec<V>::raw_measure(v, p));
    total += a + b;
  }
  return total;
}

template <class K, class V, class Map>
ZarvyResult<MutByteSpan> encode_sorted_map(const Map& m, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, USize(m.size()).raw_encode(buf, p));
  for (const auto& [k, v] : m) {
    VESK_TRY(rest, RawCodec<K>::raw_encode(k, rest, p));
    VESK_TRY(rest, RawCodec<V>::raw_encode(v, rest, p));
  }
  return rest;
}

template <class K, class V, class Map>
DecodeResult<Map> decode_map(ByteSpan buf) {
  VESK_TRY(auto c, ZarvySize::raw_decode(buf));
  std::pair<Map, ByteSpan> out{Map(), c.second};
  for (size_t i = 0; i < c.first.value(); ++i) {
    VESK_TRY(auto k, RawCodec<K>::raw_decode(out.second));
    VESK_TRY(auto v, RawCodec<V>::raw_decode(k.second));
    out.first.insert_or_assign(std::move(k.first), std::move(v.first));
    out.second = v.second;
  }
  return out;
}

}  // namespace raw_internal

template <class K, class V, class H, class E, class A>
struct RawCodec<std::unordered_map<K, V, H, E, A>> {
  using Map = std::unordered_map<K, V, H, E, A>;
  static ZarvyResult<size_t> raw_measure(const Map& m, Purpose p) {
    return raw_internal::measure_map<K, V>(m, p);
  }
  // Sorts references to the keys, then writes each key and its value in that order.
  static ZarvyResult<MutByteSpan> raw_encode(const Map& m, MutByteSpan buf, Purpose p) {
    VESK_TRY(MutByteSpan rest, USize(m.size()).raw_encode(buf, p));
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
      VESK_TRY(rest, RawCodec<K>::raw_encode(e->first, rest, p));
      VESK_TRY(rest, RawCodec<V>::raw_encode(e->second, rest, p));
    }
    return rest;
  }
  static DecodeResult<Map> raw_decode(ByteSpan buf) { return raw_internal::decode_map<K, V, Map>(buf); }
};

template <class K, class V, class C, class A>
struct RawCodec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static ZarvyResult<size_t> raw_measure(const Map& m, Purpose p) {
    return raw_internal::measure_map<K, V>(m, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Map& m, MutByteSpan buf, Purpose p) {
    return raw_internal::encode_sorted_map<K, V>(m, buf, p);
  }
  static DecodeResult<Map> raw_decode(ByteSpan buf) { return raw_internal::decode_map<K, V, Map>(buf); }
};

template <class T, class C, class A>
struct RawCodec<std::set<T, C, A>> {
  using Set = std::set<T, C, A>;
  static ZarvyResult<size_t> raw_measure(const Set& s, Purpose p) {
    size_t total = VarSizeHelper::width(s.size());
    for (const auto& item : s) {
      VESK_TRY(size_t n, RawCodec<T>::raw_measure(item, p));
      total += n;
    }
    return total;
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Set& s, MutByteSpan buf, Purpose p) {
    VESK_TRY(MutByteSpan rest, USize(s.size()).raw_encode(buf, p));
    for (const auto& item : s) {
      VESK_TRY(rest, RawCodec<T>::raw_encode(item, rest, p));
    }
    return rest;
  }
  static DecodeResult<Set> raw_decode(ByteSpan buf) {
    VESK_TRY(auto c, ZarvySize::raw_decode(buf));
    std::pair<Set, ByteSpan> out{Set(), c.second};
    for (size_t i = 0; i < c.first.value(); ++i) {
      VESK_TRY(auto item, RawCodec<T>::raw_decode(out.second));
      out.first.insert(std::move(item.first));  // an equal later item is dropped
      out.second = item.second;
    }
    return out;
  }
};

template <class K, class V, class H, class E, class A>
struct RawFixedBytes<std::unordered_map<K, V, H, E, A>> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};
template <class K, class V, class C, class A>
struct RawFixedBytes<std::map<K, V, C, A>> : RawFixedBytes<std::unordered_map<K, V>> {};
template <class T, class C, class A>
struct RawFixedBytes<std::set<T, C, A>> : RawFixedBytes<std::unordered_map<T, T>> {};

// ---- Error codes ----------------------------------------------------------------------------

// The tag as the variable-size integer, then for MetaError and DecError the raw sub-number as
// a big-endian u16. An unknown tag fails NotSupport with the reading module's source location.
template <>
struct RawCodec<ZarvyErrorCode> {
  static ZarvyResult<size_t> raw_measure(const ZarvyErrorCode& c, Purpose) {
    return VarSizeHelper::width(static_cast<uint8_t>(c.tag())) +
           (ZarvyErrorCode::has_sub(c.tag()) ? 2u : 0u);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const ZarvyErrorCode& c, MutByteSpan buf, Purpose p);
  static DecodeResult<ZarvyErrorCode> raw_decode(ByteSpan buf);
};
template <>
struct RawFixedBytes<ZarvyErrorCode> {
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 1; }
};

// ---- Hash form ------------------------------------------------------------------------------

// The bytes a value's hash is computed from: measured and encoded with purpose Hash into a
// zero-filled vector of exactly the measured size.
template <class T>
ZarvyResult<Bytes> raw_hash_encode(const T& v) {
  VESK_TRY(size_t n, RawCodec<T>::raw_measure(v, EncodePurpose::Hash));
  Bytes out(n);
  VESK_TRY(RawCodec<T>::raw_encode(v, out, EncodePurpose::Hash));
  return out;
}

}  // namespace vesk_base
