/*
 * Converts socket addresses to and from the system's sockaddr_storage: the family picks the IPv4
 * or IPv6 layout, ports and flow info change between host and network byte order, and address
 * octets and the scope id are copied unchanged.
 */
#include "vesk_wuq/interface/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vesk_wuq::interface_internal {

socklen_t to_sockaddr(const vesk_base::SocketAddr& addr, sockaddr_storage& out) {
  // Cleared first so that what is not set below, such as the padding of sockaddr_in, is zero and
  // not stack leftovers.
  std::memset(&out, 0, sizeof(out));
  auto octets = addr.ip().octets();
  if (addr.is_ipv4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port());
    std::memcpy(&sin->sin_addr, octets.data(), 4);
    // The length of the family's own structure, not of the whole storage, for the system call that
    // takes the address.
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port());
  sin6->sin6_flowinfo = htonl(addr.flowinfo());
  sin6->sin6_scope_id = addr.scope_id();
  std::memcpy(&sin6->sin6_addr, octets.data(), 16);
  return sizeof(sockaddr_in6);
}

vesk_base::SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> o;
    std::memcpy(o.data(), &sin->sin_addr, 4);
    return vesk_base::SocketAddr(vesk_base::IpAddr::v4(o), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), &sin6->sin6_addr, 16);
    return vesk_base::SocketAddr(vesk_base::IpAddr::v6(o), ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo),
                                 sin6->sin6_scope_id);
  }
  return {};
}

}  // namespace vesk_wuq::interface_internal
