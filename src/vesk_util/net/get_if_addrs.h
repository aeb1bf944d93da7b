// The machine's usable interface addresses, from getifaddrs: interfaces that are up and
// neither loopback nor point-to-point, without unspecified, loopback and link-local IPv4
// addresses (link-local IPv6 stays, with its scope id).
//
//   VESK_TRY(std::vector<Interface> list, get_if_addrs());
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/ip_addr.h"

namespace vesk_util {

struct Ifv4Addr {
  vesk_base::IpAddr ip;
  vesk_base::IpAddr netmask;  // 0.0.0.0 when the system gives none
  std::optional<vesk_base::IpAddr> broadcast;
};

struct Ifv6Addr {
  vesk_base::IpAddr ip;
  vesk_base::IpAddr netmask;  // :: when the system gives none
  std::optional<vesk_base::IpAddr> broadcast;
};

using IfAddr = std::variant<Ifv4Addr, Ifv6Addr>;

// One usable address of one interface.
struct Interface {
  std::string name;
  IfAddr addr;
  std::string description;  // always empty here
  uint32_t ifa_flags = 0;
  uint32_t scope_id = 0;

  const vesk_base::IpAddr& ip() const;
  bool is_v4() const { return addr.index() == 0; }
  // Interface { name: "eth0", addr: V4(Ifv4Addr { ip: ..., netmask: ..., broadcast: ... }), ... }
  std::string debug_string() const;
};

// The system error (errno) when the enumeration fails.
[[nodiscard]] vesk_base::ZarvyResult<std::vector<Interface>> get_if_addrs();

namespace net_internal {
// The filters of get_if_addrs over a list the system (or a test) gives.
std::vector<Interface> filter_if_addrs(const struct ifaddrs* list);
}  // namespace net_internal

}  // namespace vesk_util
