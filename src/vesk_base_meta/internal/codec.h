// The two shapes every chain record takes in the binary codec, written once: a record (its fields
// one after the other, nothing between them) and a tagged union (the tag as the variable-size
// integer, equal to the variant's index, then the payload).
//
//   struct MetaPrice {
//     uint8_t coin_id = 0;
//     uint32_t price = 0;
//     VESK_META_RECORD(MetaPrice, coin_id, price)
//   };
//   struct NFTState {
//     std::variant<Unit, Priced, Priced> value;
//     VESK_META_UNION(NFTState)          // raw_decode defined in the .cc with VESK_META_UNION_DECODE
//   };
//
// A union's decoder refuses a tag outside its variant with NotSupport "file:<f> line:<l>
// NotSupport", naming the place of its definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base_meta {

using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::DecodeResult;
using vesk_base::MutByteSpan;
using vesk_base::Purpose;
using vesk_base::RawCodec;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// A 32-byte value written as its bytes, no length.
using Word32 = vesk_base::Hash32Bytes;

// The payload of a variant that carries nothing.
struct Unit {
  ZarvyResult<size_t> raw_measure(Purpose = std::nullopt) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose = std::nullopt) const { return buf; }
  static DecodeResult<Unit> raw_decode(ByteSpan buf) { return std::pair<Unit, ByteSpan>(Unit{}, buf); }
  friend bool operator==(const Unit&, const Unit&) = default;
};

namespace internal {

[[gnu::cold]] ZarvyError not_support(const char* file, int line);

template <size_t I = 0, class Tuple>
ZarvyResult<size_t> measure_tied(const Tuple& t, Purpose p) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return size_t{0};
  } else {
    using E = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
    VESK_TRY(size_t n, RawCodec<E>::raw_measure(std::get<I>(t), p));
    VESK_TRY(size_t m, measure_tied<I + 1>(t, p));
    return n + m;
  }
}

template <size_t I = 0, class Tuple>
ZarvyResult<MutByteSpan> encode_tied(const Tuple& t, MutByteSpan buf, Purpose p) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return buf;
  } else {
    using E = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
    VESK_TRY(MutByteSpan rest, RawCodec<E>::raw_encode(std::get<I>(t), buf, p));
    return encode_tied<I + 1>(t, rest, p);
  }
}

// Decodes each field in turn into the tied references; gives the rest after the last one.
template <size_t I = 0, class Tuple>
ZarvyResult<ByteSpan> decode_tied(const Tuple& t, ByteSpan buf) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return buf;
  } else {
    using E = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
    auto r = RawCodec<E>::raw_decode(buf);
    if (!r.has_value()) return std::move(r).error();
    std::get<I>(t) = std::move(r->first);
    return decode_tied<I + 1>(t, r->second);
  }
}

template <class Self>
DecodeResult<Self> decode_record(ByteSpan buf) {
  std::pair<Self, ByteSpan> out{Self{}, buf};
  VESK_TRY(out.second, decode_tied(out.first.fields(), buf));
  return out;
}

template <class V, size_t I>
DecodeResult<V> decode_alternative(ByteSpan buf) {
  using T = std::variant_alternative_t<I, V>;
  auto r = RawCodec<T>::raw_decode(buf);
  if (!r.has_value()) return std::move(r).error();
  return std::pair<V, ByteSpan>(V(std::in_place_index<I>, std::move(r->first)), r->second);
}

template <class V, size_t... I>
DecodeResult<V> decode_variant_at(size_t tag, ByteSpan buf, std::index_sequence<I...>) {
  using Fn = DecodeResult<V> (*)(ByteSpan);
  static constexpr Fn kTable[] = {&decode_alternative<V, I>...};
  return kTable[tag](buf);
}

template <class V>
ZarvyResult<size_t> measure_variant(const V& v, Purpose p) {
  return std::visit(
      [&](const auto& x) -> ZarvyResult<size_t> {
        VESK_TRY(size_t n, RawCodec<std::decay_t<decltype(x)>>::raw_measure(x, p));
        return vesk_base::VarSizeHelper::width(v.index()) + n;
      },
      v);
}

template <class V>
ZarvyResult<MutByteSpan> encode_variant(const V& v, MutByteSpan buf, Purpose p) {
  VESK_TRY(MutByteSpan rest, vesk_base::USize(v.index()).raw_encode(buf, p));
  return std::visit([&](const auto& x) { return RawCodec<std::decay_t<decltype(x)>>::raw_encode(x, rest, p); }, v);
}

// The tag, then the payload of that variant; a tag past the last variant is NotSupport naming
// `file` and `line`, and nothing after the tag is read.
template <class V>
DecodeResult<V> decode_variant(ByteSpan buf, const char* file, int line) {
  VESK_TRY(auto tag, vesk_base::USize::raw_decode(buf));
  if (tag.first.value() >= std::variant_size_v<V>) return not_support(file, line);
  return decode_variant_at<V>(tag.first.value(), tag.second, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace internal

}  // namespace vesk_base_meta

// A record's fields in wire order, and its three codec operations over them.
#define VESK_META_RECORD(Self, ...)                                                                        \
  auto fields() const { return std::tie(__VA_ARGS__); }                                                   \
  auto fields() { return std::tie(__VA_ARGS__); }                                                         \
  ::vesk_base::ZarvyResult<size_t> raw_measure(::vesk_base::Purpose p = std::nullopt) const {             \
    return ::vesk_base_meta::internal::measure_tied(fields(), p);                                         \
  }                                                                                                       \
  ::vesk_base::ZarvyResult<::vesk_base::MutByteSpan> raw_encode(::vesk_base::MutByteSpan buf,             \
                                                                ::vesk_base::Purpose p = std::nullopt) const { \
    return ::vesk_base_meta::internal::encode_tied(fields(), buf, p);                                     \
  }                                                                                                       \
  static ::vesk_base::DecodeResult<Self> raw_decode(::vesk_base::ByteSpan buf) {                          \
    return ::vesk_base_meta::internal::decode_record<Self>(buf);                                          \
  }                                                                                                       \
  friend bool operator==(const Self&, const Self&) = default;

// A union wrapping `Value value;`: its tag is value.index(). raw_decode is defined out of line
// by VESK_META_UNION_DECODE, so that its NotSupport message names the implementation file.
#define VESK_META_UNION(Self)                                                                             \
  size_t tag() const { return value.index(); }                                                            \
  ::vesk_base::ZarvyResult<size_t> raw_measure(::vesk_base::Purpose p = std::nullopt) const {             \
    return ::vesk_base_meta::internal::measure_variant(value, p);                                         \
  }                                                                                                       \
  ::vesk_base::ZarvyResult<::vesk_base::MutByteSpan> raw_encode(::vesk_base::MutByteSpan buf,             \
                                                                ::vesk_base::Purpose p = std::nullopt) const { \
    return ::vesk_base_meta::internal::encode_variant(value, buf, p);                                     \
  }                                                                                                       \
  static ::vesk_base::DecodeResult<Self> raw_decode(::vesk_base::ByteSpan buf);                           \
  friend bool operator==(const Self&, const Self&) = default;

#define VESK_META_UNION_DECODE(Self)                                                                      \
  ::vesk_base::DecodeResult<Self> Self::raw_decode(::vesk_base::ByteSpan buf) {                           \
    auto r = ::vesk_base_meta::internal::decode_variant<Self::Value>(buf, __FILE__, __LINE__);            \
    if (!r.has_value()) return std::move(r).error();                                                      \
    return std::pair<Self, ::vesk_base::ByteSpan>(Self{std::move(r->first)}, r->second);                  \
  }
