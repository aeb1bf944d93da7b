// Area: where an object belongs (country, carrier, city and a further subdivision), with its
// 5-byte binary form. An object id keeps a narrower copy of it in bytes 0 to 4.
//
//   Area a{.country = 86, .carrier = 1, .city = 1234, .inner = 0};
//   a.to_string();   // "86:1:1234:0"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

struct Area {
  static constexpr size_t kLen = 5;

  uint16_t country = 0;  // 9 bits survive the binary form
  uint8_t carrier = 0;
  uint16_t city = 0;     // 15 bits survive the binary form
  uint8_t inner = 0;

  // "country:carrier:city:inner" in decimal.
  std::string to_string() const;
  // "Area { country: 86, carrier: 1, city: 1234, inner: 0 }"
  std::string debug_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  // Keeps the country's low 9 bits and the city's low 15 bits.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  // The same 5 bytes at `out`, which has room for them; returns the position after them.
  uint8_t* put_measured(uint8_t* out) const {
    out[0] = static_cast<uint8_t>(country & 0xff);
    out[1] = carrier;
    out[2] = static_cast<uint8_t>(((country >> 8) & 1) << 7 | ((city >> 8) & 0x7f));
    out[3] = static_cast<uint8_t>(city & 0xff);
    out[4] = inner;
    return out + kLen;
  }
  static DecodeResult<Area> raw_decode(ByteSpan buf);

  friend bool operator==(const Area&, const Area&) = default;
};

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::Area> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::Area& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
