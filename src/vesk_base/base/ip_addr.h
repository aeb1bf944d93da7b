// An IP address of version 4 or 6, held as its octets in network byte order.
//
//   auto a = IpAddr::parse("::1");          // std::optional<IpAddr>
//   a->to_string() == "::1";  a->is_v6();
//
// Text forms are those of inet_pton / inet_ntop (RFC 5952 for version 6).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk_base {

class IpAddr {
 public:
  enum class Version : uint8_t { V4 = 0, V6 = 1 };

  // 0.0.0.0
  constexpr IpAddr() = default;
  static constexpr IpAddr v4(std::array<uint8_t, 4> octets) {
    IpAddr a;
    for (size_t i = 0; i < 4; ++i) a.octets_[i] = octets[i];
    return a;
  }
  static constexpr IpAddr v6(std::array<uint8_t, 16> octets) {
    IpAddr a;
    a.version_ = Version::V6;
    a.octets_ = octets;
    return a;
  }
  // Nothing for a text that is neither a dotted quad nor a version-6 address.
  static std::optional<IpAddr> parse(std::string_view text);

  constexpr Version version() const { return version_; }
  constexpr bool is_v4() const { return version_ == Version::V4; }
  constexpr bool is_v6() const { return version_ == Version::V6; }
  // 4 or 16 octets, first octet first.
  std::span<const uint8_t> octets() const { return {octets_.data(), is_v4() ? 4u : 16u}; }

  std::string to_string() const;

  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;
  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  Version version_ = Version::V4;
  std::array<uint8_t, 16> octets_{};  // a version-4 address uses the first four, the rest stay 0
};

}  // namespace vesk_base
