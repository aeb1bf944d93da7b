// UniqueId: 16 bytes that make an object distinct, shown as Base58.
//
//   UniqueId u = UniqueId::create(seed);   // first 16 bytes, zero-padded
//   u.to_string();                          // Base58
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

class UniqueId {
 public:
  static constexpr size_t kLen = 16;
  using Array = std::array<uint8_t, kLen>;

  constexpr UniqueId() = default;
  constexpr explicit UniqueId(const Array& bytes) : bytes_(bytes) {}

  // The first 16 bytes of `bytes`; a shorter slice is padded with zero bytes. Never fails.
  static UniqueId create(ByteSpan bytes);

  ByteSpan as_slice() const { return bytes_; }
  const Array& as_array() const { return bytes_; }

  // Base58 of the 16 bytes.
  std::string to_string() const;
  // "UniqueId: " and the Base58 text.
  std::string debug_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<UniqueId> raw_decode(ByteSpan buf);

  friend bool operator==(const UniqueId&, const UniqueId&) = default;
  friend auto operator<=>(const UniqueId&, const UniqueId&) = default;

 private:
  Array bytes_{};
};

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::UniqueId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::UniqueId& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
