// FixedBytes<Self, N>: what every value of exactly N bytes shares (digests, ids, keys): the
// storage, byte-wise comparison, hashing, hex, and the binary form, which is the N bytes as
// they are. A type derives from it and names itself for the codec's failure messages:
//
//   class UniqueId : public FixedBytes<UniqueId, 16> {
//    public:
//     static constexpr std::string_view kTypeName = "UniqueId";
//     static constexpr std::string_view kLogTarget = "vesk_base::objects::unique_id";
//     using FixedBytes::FixedBytes;
//   };
//   std::unordered_set<UniqueId> seen{u};   // std::hash comes with the base
//
// A short buffer fails OutOfLimit "not enough buffer for encode UniqueId, except=16, got=N"
// (or "decode"), logged under the type's target at most once a second for each type and
// direction (a remote sends what it likes), the next line saying how many were left out.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

namespace base_internal {
// Built out of line so that the codec's success paths stay small.
[[gnu::cold]] ZarvyError short_buffer(std::string_view target, std::string_view type,
                                      const char* op, size_t need, size_t got);  // logs
// The hash of `n` bytes taken as one piece.
inline size_t hash_bytes(const uint8_t* bytes, size_t n) noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes), n));
}
}  // namespace base_internal

// Exactly N bytes, compared by its bytes. A plain copyable value; its length never changes.
template <class Self, size_t N>
class FixedBytes {
 public:
  static constexpr size_t kLen = N;
  using Array = std::array<uint8_t, N>;

  // All zero bytes.
  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const Array& bytes) : bytes_(bytes) {}

  ByteSpan as_slice() const { return bytes_; }
  MutByteSpan as_mut_slice() { return bytes_; }
  constexpr const Array& as_array() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  Bytes to_vec() const { return Bytes(bytes_.begin(), bytes_.end()); }
  // 2N lower-case hex digits, first byte first.
  std::string to_hex() const { return hex_encode(bytes_); }
  size_t hash() const noexcept { return base_internal::hash_bytes(bytes_.data(), N); }

  // Binary form: the N bytes, no length or tag, whatever the purpose.
  static constexpr std::optional<size_t> raw_bytes() { return N; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return N; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const {
    if (buf.size() < N) {
      return base_internal::short_buffer(Self::kLogTarget, Self::kTypeName, "encode", N,
                                                buf.size());
    }
    std::memcpy(buf.data(), bytes_.data(), N);
    return buf.subspan(N);
  }
  static DecodeResult<Self> raw_decode(ByteSpan buf) {
    if (buf.size() < N) {
      return base_internal::short_buffer(Self::kLogTarget, Self::kTypeName, "decode", N,
                                                buf.size());
    }
    std::pair<Self, ByteSpan> r{Self(), buf.subspan(N)};
    std::memcpy(static_cast<FixedBytes&>(r.first).bytes_.data(), buf.data(), N);
    return r;
  }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;

 protected:
  Array bytes_{};
};

// The types built on FixedBytes: each gets std::hash below.
template <class T>
concept FixedBytesValue = std::derived_from<T, FixedBytes<T, T::kLen>>;

}  // namespace vesk_base

template <vesk_base::FixedBytesValue T>
struct std::hash<T> {
  size_t operator()(const T& v) const noexcept { return v.hash(); }
};
