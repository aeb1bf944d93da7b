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
#include "vesk_base/base/fixed_bytes.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// Exactly 16 bytes, compared by its bytes. Binary form: the 16 bytes.
class UniqueId : public FixedBytes<UniqueId, 16> {
 public:
  static constexpr std::string_view kTypeName = "UniqueId";
  static constexpr std::string_view kLogTarget = "vesk_base::objects::unique_id";
  using FixedBytes::FixedBytes;

  // The first 16 bytes of `bytes`; a shorter slice is padded with zero bytes. Never fails.
  static UniqueId create(ByteSpan bytes);

  // Base58 of the 16 bytes.
  std::string to_string() const;
  // "UniqueId: " and the Base58 text.
  std::string debug_string() const;
};

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::UniqueId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::UniqueId& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
