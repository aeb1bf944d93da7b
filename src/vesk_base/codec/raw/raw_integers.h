// Integers as the binary codec writes them: fixed-width big-endian integers, the variable-size
// integer that carries counts, lengths and tags, and the size wrappers that choose between them.
//
//   VESK_TRY(MutByteSpan rest, USize(300).raw_encode(buf, std::nullopt));   // 0x41 0x2C
//   VESK_TRY(auto [n, tail], ZarvySize::raw_decode(buf));                   // n.value() == 300
//
// Also the helpers the other families build on: the cold failure builders and the big-endian
// loads and stores. Success paths allocate nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

using UInt128 = unsigned __int128;

namespace codec_internal {

// Failures are built out of line so that the success paths stay small.
[[gnu::cold]] ZarvyError out_of_limit(const char* msg);
[[gnu::cold]] ZarvyError not_support(const char* msg);
[[gnu::cold]] ZarvyError var_size_measure_too_large(uint64_t v);  // logs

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

}  // namespace codec_internal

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
    if (buf.size() < kWidth) return codec_internal::out_of_limit(RawIntTraits<T>::short_msg);
    codec_internal::store_be<U>(buf.data(), static_cast<U>(v));
    return buf.subspan(kWidth);
  }
  static DecodeResult<T> raw_decode(ByteSpan buf) {
    if (buf.size() < kWidth) return codec_internal::out_of_limit(RawIntTraits<T>::short_msg);
    U u = codec_internal::load_be<U>(buf.data());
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
    return codec_internal::var_size_measure_too_large(v);
  }
  // The width without the refusal, for values known to fit.
  static constexpr size_t width(size_t v) {
    return v < 0x40 ? 1 : v < 0x4000 ? 2 : v < 0x40000000 ? 4 : 8;
  }

  static ZarvyResult<MutByteSpan> raw_encode(size_t v, MutByteSpan buf, Purpose = std::nullopt) {
    uint8_t* p = buf.data();
    const size_t n = buf.size();
    if (v < 0x40) {
      if (n < 1) return codec_internal::out_of_limit("not enough buffer for u8");
      p[0] = static_cast<uint8_t>(v);
      return buf.subspan(1);
    }
    if (v < 0x4000) {
      if (n < 2) return codec_internal::out_of_limit("not enough buffer for u16");
      codec_internal::store_be<uint16_t>(p, static_cast<uint16_t>(v | 0x4000));
      return buf.subspan(2);
    }
    if (v < 0x40000000) {
      if (n < 4) return codec_internal::out_of_limit("not enough buffer for u32");
      codec_internal::store_be<uint32_t>(p, static_cast<uint32_t>(v | 0xC0000000u));
      return buf.subspan(4);
    }
    if (v > kMax) return codec_internal::not_support("not enough buffer for size large then u64");
    if (n < 8) return codec_internal::out_of_limit("not enough buffer for u64");
    codec_internal::store_be<uint64_t>(p, static_cast<uint64_t>(v) | 0x8000000000000000ull);
    return buf.subspan(8);
  }

  static DecodeResult<size_t> raw_decode(ByteSpan buf) {
    const size_t n = buf.size();
    if (n == 0) return codec_internal::out_of_limit("not enough buffer for u8");
    const uint8_t* p = buf.data();
    switch (p[0] >> 6) {
      case 0b00:
        return std::pair<size_t, ByteSpan>(p[0], buf.subspan(1));
      case 0b01:
        if (n < 2) return codec_internal::out_of_limit("not enough buffer for u16");
        return std::pair<size_t, ByteSpan>(codec_internal::load_be<uint16_t>(p) & 0x3FFFu,
                                           buf.subspan(2));
      case 0b11:
        if (n < 4) return codec_internal::out_of_limit("not enough buffer for u32");
        return std::pair<size_t, ByteSpan>(codec_internal::load_be<uint32_t>(p) & 0x3FFFFFFFu,
                                           buf.subspan(4));
      default:  // 0b10
        if (n < 8) return codec_internal::out_of_limit("not enough buffer for u64");
        return std::pair<size_t, ByteSpan>(codec_internal::load_be<uint64_t>(p) & kMax,
                                           buf.subspan(8));
    }
  }
};

// ---- Size wrappers --------------------------------------------------------------------------

namespace codec_internal {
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
}  // namespace codec_internal

// Written by the list encoders for their counts.
class USize : public codec_internal::VarSizeWrapper<USize> {
  using VarSizeWrapper::VarSizeWrapper;
};
// Read by the list decoders for their counts; the same bytes as USize.
class ZarvySize : public codec_internal::VarSizeWrapper<ZarvySize> {
  using VarSizeWrapper::VarSizeWrapper;
};
class SizeU8 : public codec_internal::FixedSizeWrapper<SizeU8, uint8_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};
class SizeU16 : public codec_internal::FixedSizeWrapper<SizeU16, uint16_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};
class SizeU32 : public codec_internal::FixedSizeWrapper<SizeU32, uint32_t> {
  using FixedSizeWrapper::FixedSizeWrapper;
};

}  // namespace vesk_base
