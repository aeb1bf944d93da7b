// Optionals, tuples, ranges, lists, length-prefixed values, maps and sets in the binary codec,
// over any item type that has a RawCodec.
//
//   std::vector<std::string> names{"a", "b"};
//   VESK_TRY(size_t n, raw_measure(names));               // 1 + 3 + 3
//   Bytes buf(n);
//   VESK_TRY(raw_encode(names, buf));
//   VESK_TRY(auto [decoded, rest], raw_decode<std::vector<std::string>>(buf));
//
// An optional value is a presence byte and the value; a list, map or set is a count (the
// variable-size integer) and its items; a map's or set's entries are written in ascending order.
// A count read from outside reserves no more than the remaining bytes could hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/codec/raw/raw_integers.h"

namespace vesk_base {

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
    if (buf.empty()) return codec_internal::out_of_limit("not enough buffer for u8");
    buf[0] = v ? 1 : 0;
    if (!v) return buf.subspan(1);
    return RawCodec<T>::raw_encode(*v, buf.subspan(1), p);
  }
  static DecodeResult<std::optional<T>> raw_decode(ByteSpan buf) {
    if (buf.empty()) return codec_internal::out_of_limit("not enough buffer for u8");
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

namespace codec_internal {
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
}  // namespace codec_internal

// Fields in order, with no count, tag or separator.
template <class... Ts>
struct RawCodec<std::tuple<Ts...>> {
  using Tuple = std::tuple<Ts...>;
  static ZarvyResult<size_t> raw_measure(const Tuple& t, Purpose p) {
    return codec_internal::measure_fields<0, Tuple>(t, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Tuple& t, MutByteSpan buf, Purpose p) {
    return codec_internal::encode_fields<0, Tuple>(t, buf, p);
  }
  static DecodeResult<Tuple> raw_decode(ByteSpan buf) {
    return codec_internal::decode_fields<Ts...>(buf);
  }
};
template <class... Ts>
struct RawFixedBytes<std::tuple<Ts...>> {
  static constexpr std::optional<size_t> raw_bytes() { return codec_internal::sum_fixed_bytes<Ts...>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return codec_internal::sum_min_bytes<Ts...>(); }
};

template <class A, class B>
struct RawCodec<std::pair<A, B>> {
  using Pair = std::pair<A, B>;
  static ZarvyResult<size_t> raw_measure(const Pair& t, Purpose p) {
    return codec_internal::measure_fields<0, Pair>(t, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Pair& t, MutByteSpan buf, Purpose p) {
    return codec_internal::encode_fields<0, Pair>(t, buf, p);
  }
  static DecodeResult<Pair> raw_decode(ByteSpan buf) {
    VESK_TRY(auto a, RawCodec<A>::raw_decode(buf));
    VESK_TRY(auto b, RawCodec<B>::raw_decode(a.second));
    return std::pair<Pair, ByteSpan>(Pair(std::move(a.first), std::move(b.first)), b.second);
  }
};
template <class A, class B>
struct RawFixedBytes<std::pair<A, B>> {
  static constexpr std::optional<size_t> raw_bytes() { return codec_internal::sum_fixed_bytes<A, B>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return codec_internal::sum_min_bytes<A, B>(); }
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
  static constexpr std::optional<size_t> raw_bytes() { return codec_internal::sum_fixed_bytes<T, T>(); }
  static constexpr std::optional<size_t> raw_min_bytes() { return codec_internal::sum_min_bytes<T, T>(); }
};

// ---- Lists ----------------------------------------------------------------------------------

namespace codec_internal {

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
      // Moved from the result straight into the list: once, not through a local.
      auto item = RawCodec<T>::raw_decode(rest);
      if (!item) return std::move(item).error();
      out.first.push_back(std::move(item->first));
      rest = item->second;
    }
    out.second = rest;
    return out;
  }
}

}  // namespace codec_internal

// A count (the variable-size integer, read up to 2^32 - 1), then the items back to back.
template <class T, class A>
struct RawCodec<std::vector<T, A>> {
  using List = std::vector<T, A>;
  static ZarvyResult<size_t> raw_measure(const List& v, Purpose p) {
    return codec_internal::measure_list<T>(v, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const List& v, MutByteSpan buf, Purpose p) {
    return codec_internal::encode_list<T>(v, buf, p);
  }
  static DecodeResult<List> raw_decode(ByteSpan buf) { return codec_internal::decode_list<T, A>(buf); }
};
// A borrowed run of items: the same bytes as a list (no decoder: decode a std::vector).
template <class T>
struct RawCodec<std::span<const T>> {
  static ZarvyResult<size_t> raw_measure(std::span<const T> v, Purpose p) {
    return codec_internal::measure_list<T>(v, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(std::span<const T> v, MutByteSpan buf, Purpose p) {
    return codec_internal::encode_list<T>(v, buf, p);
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

namespace codec_internal {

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

}  // namespace codec_internal

template <class K, class V, class H, class E, class A>
struct RawCodec<std::unordered_map<K, V, H, E, A>> {
  using Map = std::unordered_map<K, V, H, E, A>;
  static ZarvyResult<size_t> raw_measure(const Map& m, Purpose p) {
    return codec_internal::measure_map<K, V>(m, p);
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
  static DecodeResult<Map> raw_decode(ByteSpan buf) { return codec_internal::decode_map<K, V, Map>(buf); }
};

template <class K, class V, class C, class A>
struct RawCodec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static ZarvyResult<size_t> raw_measure(const Map& m, Purpose p) {
    return codec_internal::measure_map<K, V>(m, p);
  }
  static ZarvyResult<MutByteSpan> raw_encode(const Map& m, MutByteSpan buf, Purpose p) {
    return codec_internal::encode_sorted_map<K, V>(m, buf, p);
  }
  static DecodeResult<Map> raw_decode(ByteSpan buf) { return codec_internal::decode_map<K, V, Map>(buf); }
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

}  // namespace vesk_base
