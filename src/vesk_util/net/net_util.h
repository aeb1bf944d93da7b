// Which addresses the machine has and how to class them: the host lists the services listen
// on and show (computed once per process), the address tests on dotted text, and the
// address-reuse option of listening sockets.
//
//   VESK_TRY(SystemHostInfo hosts, get_system_hosts());
//   if (is_private_ip("192.168.1.5")) ...
#pragma once

#include <string_view>
#include <vector>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/error.h"
#include "vesk_util/net/get_if_addrs.h"

namespace vesk_util {

struct SystemHostInfo {
  std::vector<vesk_base::SocketAddr> none_local_ip_v4;  // every valid IPv4 address, port 0
  std::vector<vesk_base::SocketAddr> private_ip_v4;
  std::vector<vesk_base::SocketAddr> public_ip_v4;
  std::vector<vesk_base::SocketAddr> ip_v6;  // with the interface's scope id
  friend bool operator==(const SystemHostInfo&, const SystemHostInfo&) = default;
};

[[nodiscard]] vesk_base::ZarvyResult<std::vector<vesk_base::IpAddr>> get_all_ips();
[[nodiscard]] vesk_base::ZarvyResult<void> set_socket_reuseaddr(int fd);

// 0.0.0.0 and 169.254.x, compared on the text parts as written.
bool is_invalid_ip(std::string_view addr);
// 10.x, 172.16-31.x, 192.168.x; loopback and link-local are not private.
bool is_private_ip(std::string_view addr);

[[nodiscard]] vesk_base::ZarvyResult<SystemHostInfo> init_system_hosts();
// Sets the process's host lists once; a later call keeps the first and logs.
void bind_system_hosts(SystemHostInfo info);
// The process's host lists, built on the first successful call.
[[nodiscard]] vesk_base::ZarvyResult<SystemHostInfo> get_system_hosts();

namespace net_internal {
SystemHostInfo build_system_hosts(const std::vector<Interface>& list);
}  // namespace net_internal

}  // namespace vesk_util
