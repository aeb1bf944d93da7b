// The binary codec's interfaces: measure a value, encode it into a caller-sized buffer, decode it
// from the front of an input. Every binary format of the system is built on these.
//
//   VESK_TRY(size_t n, raw_measure(v));
//   std::vector<uint8_t> buf(n);
//   VESK_TRY(MutByteSpan tail, raw_encode(v, buf));      // tail is empty here
//   VESK_TRY(auto decoded, raw_decode<T>(buf));          // decoded.first == v, .second is the rest
//
// A type takes part either through member functions
//   ZarvyResult<size_t> raw_measure(Purpose) const;
//   ZarvyResult<MutByteSpan> raw_encode(MutByteSpan, Purpose) const;
//   static ZarvyResult<std::pair<T, ByteSpan>> raw_decode(ByteSpan);
//   static constexpr std::optional<size_t> raw_bytes() / raw_min_bytes();   (optional)
// or through a specialisation of RawCodec<T> (primitives, containers, foreign types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"

namespace vesk_base {

enum class EncodePurpose : uint8_t { Serialize, Hash };
// The optional purpose handed to every measure and encode: no purpose and Serialize give the
// same bytes for every type; only a few contents write other bytes under Hash.
using Purpose = std::optional<EncodePurpose>;

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutByteSpan = std::span<uint8_t>;

template <class T>
using DecodeResult = ZarvyResult<std::pair<T, ByteSpan>>;

template <class T>
concept HasMemberRawCodec = requires(const T& v, MutByteSpan out, ByteSpan in, Purpose p) {
  { v.raw_measure(p) } -> std::same_as<ZarvyResult<size_t>>;
  { v.raw_encode(out, p) } -> std::same_as<ZarvyResult<MutByteSpan>>;
  { T::raw_decode(in) } -> std::same_as<DecodeResult<T>>;
};

// Primary template: types with member functions. Everything else specialises it.
template <class T, class Enable = void>
struct RawCodec {
  static ZarvyResult<size_t> raw_measure(const T& v, Purpose p) { return v.raw_measure(p); }
  static ZarvyResult<MutByteSpan> raw_encode(const T& v, MutByteSpan buf, Purpose p) {
    return v.raw_encode(buf, p);
  }
  static DecodeResult<T> raw_decode(ByteSpan buf) { return T::raw_decode(buf); }
};

template <class T>
ZarvyResult<size_t> raw_measure(const T& v, Purpose p = std::nullopt) {
  return RawCodec<T>::raw_measure(v, p);
}
template <class T>
ZarvyResult<MutByteSpan> raw_encode(const T& v, MutByteSpan buf, Purpose p = std::nullopt) {
  return RawCodec<T>::raw_encode(v, buf, p);
}
template <class T>
DecodeResult<T> raw_decode(ByteSpan buf) {
  return RawCodec<T>::raw_decode(buf);
}

// Sizes known from the type alone. A specialisation, or static members of the type.
template <class T, class Enable = void>
struct RawFixedBytes {
  static constexpr std::optional<size_t> raw_bytes() {
    if constexpr (requires { T::raw_bytes(); }) {
      return T::raw_bytes();
    } else {
      return std::nullopt;
    }
  }
  static constexpr std::optional<size_t> raw_min_bytes() {
    if constexpr (requires { T::raw_min_bytes(); }) {
      return T::raw_min_bytes();
    } else {
      return raw_bytes();
    }
  }
};

// Encodings that depend on a context value (an object header, a package box's first package).
// Types implement members raw_measure_with_context(C&, Purpose), raw_encode_with_context(
// MutByteSpan, C&, Purpose) and static raw_decode_with_context(ByteSpan, C&), or specialise this.
template <class T, class C, class Enable = void>
struct RawCodecWithContext {
  static ZarvyResult<size_t> raw_measure_with_context(const T& v, C& ctx, Purpose p) {
    return v.raw_measure_with_context(ctx, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode_with_context(const T& v, MutByteSpan buf, C& ctx,
                                                          Purpose p) {
    return v.raw_encode_with_context(buf, ctx, p);
  }
  static DecodeResult<T> raw_decode_with_context(ByteSpan buf, C& ctx) {
    return T::raw_decode_with_context(buf, ctx);
  }
};

// The polymorphic form of an encoding with context (the transport holds its packages so).
template <class C>
class RawEncodeWithContext {
 public:
  virtual ~RawEncodeWithContext() = default;
  virtual ZarvyResult<size_t> raw_measure_with_context(C& ctx, Purpose p) const = 0;
  virtual ZarvyResult<MutByteSpan> raw_encode_with_context(MutByteSpan buf, C& ctx,
                                                           Purpose p) const = 0;
  // The bytes the encoding wrote: the front of `buf` up to where it ended.
  virtual ZarvyResult<MutByteSpan> raw_tail_encode_with_context(MutByteSpan buf, C& ctx,
                                                                Purpose p) const {
    VESK_TRY(MutByteSpan tail, raw_encode_with_context(buf, ctx, p));
    return buf.first(buf.size() - tail.size());
  }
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
