// What a share per source counts by: a host's IPv4 address, or its IPv6 /64, which one holder
// gets whole and can fill with addresses at will.
//
//   if (source_key(from.addr().ip()) == source_key(other)) ...
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "vesk_base/base/ip_addr.h"

namespace vesk_wuq {

// The family (4 or 6) and the first 8 octets of the address.
using SourceKey = std::array<uint8_t, 9>;

inline SourceKey source_key(const vesk_base::IpAddr& a) {
  SourceKey k{};
  k[0] = a.is_v4() ? 4 : 6;
  auto o = a.octets();
  std::copy_n(o.begin(), std::min<size_t>(o.size(), 8), k.begin() + 1);
  return k;
}

}  // namespace vesk_wuq
