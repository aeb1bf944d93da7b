// Network addresses at which a device can be reached.
//
//   VESK_TRY(Endpoint ep, Endpoint::from_str("L4udp192.168.1.2:8050"));
//   ep.is_udp();  ep.addr().port() == 8050;  ep.to_string() == "L4udp192.168.1.2:8050";
//
// SocketAddr is an IP address and port, plus the flow information and scope id of version 6,
// all of which its equality compares. Endpoint adds the transport protocol and a scope saying
// what kind of address it is. Its binary form is 7 bytes (version 4) or 19 (version 6): a flag
// byte, the port LOW byte first, then the address octets; flow information and scope id are
// not carried.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vesk_base/base/error.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

class SocketAddr {
 public:
  // 0.0.0.0 port 0.
  constexpr SocketAddr() = default;
  // Flow information and scope id are kept for version-6 addresses only.
  constexpr SocketAddr(IpAddr ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0)
      : ip_(ip), port_(port), flowinfo_(ip.is_v6() ? flowinfo : 0), scope_id_(ip.is_v6() ? scope_id : 0) {}

  // "a.b.c.d:port", "[v6]:port" or "[v6%scope_id]:port" (numeric scope id); nothing otherwise.
  static std::optional<SocketAddr> parse(std::string_view text);

  constexpr const IpAddr& ip() const { return ip_; }
  constexpr uint16_t port() const { return port_; }
  constexpr uint32_t flowinfo() const { return flowinfo_; }
  constexpr uint32_t scope_id() const { return scope_id_; }
  constexpr bool is_ipv4() const { return ip_.is_v4(); }
  constexpr bool is_ipv6() const { return ip_.is_v6(); }

  void set_ip(IpAddr ip) {
    ip_ = ip;
    if (ip.is_v4()) flowinfo_ = scope_id_ = 0;
  }
  void set_port(uint16_t port) { port_ = port; }
  void set_flowinfo(uint32_t v) { flowinfo_ = ip_.is_v6() ? v : 0; }
  void set_scope_id(uint32_t v) { scope_id_ = ip_.is_v6() ? v : 0; }

  // "a.b.c.d:port" or "[address]:port", the scope id after a percent sign when not 0.
  std::string to_string() const;

  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

enum class Protocol : uint8_t { Unk = 0, Tcp = 1, Udp = 2 };
enum class EndpointScope : uint8_t { Lan = 0, SysDefault = 1, StaticWan = 2, MappedWan = 3 };

// "unk", "tcp" or "udp".
std::string_view to_string(Protocol protocol);

class Endpoint {
 public:
  static constexpr size_t kMinBytes = 7;
  static constexpr size_t kV6Bytes = 19;

  // Protocol Unk at 0.0.0.0 port 0. Every constructor gives scope Lan.
  constexpr Endpoint() = default;
  constexpr Endpoint(Protocol protocol, SocketAddr addr) : addr_(addr), protocol_(protocol) {}
  constexpr Endpoint(Protocol protocol, IpAddr ip, uint16_t port) : addr_(ip, port), protocol_(protocol) {}

  // The unspecified address of `ep`'s IP version, port 0, with protocol Tcp / Udp / ep's own.
  static Endpoint default_tcp(const Endpoint& ep);
  static Endpoint default_udp(const Endpoint& ep);
  static Endpoint default_of(const Endpoint& ep);

  // The text form; anything else fails InvalidInput "invalid endpoint string".
  static ZarvyResult<Endpoint> from_str(std::string_view text);

  constexpr Protocol protocol() const { return protocol_; }
  void set_protocol(Protocol p) { protocol_ = p; }
  constexpr EndpointScope scope() const { return scope_; }
  void set_scope(EndpointScope s) { scope_ = s; }
  constexpr const SocketAddr& addr() const { return addr_; }
  SocketAddr& mut_addr() { return addr_; }

  constexpr bool is_tcp() const { return protocol_ == Protocol::Tcp; }
  constexpr bool is_udp() const { return protocol_ == Protocol::Udp; }
  constexpr bool is_sys_default() const { return scope_ == EndpointScope::SysDefault; }
  // StaticWan or MappedWan.
  constexpr bool is_static_wan() const {
    return scope_ == EndpointScope::StaticWan || scope_ == EndpointScope::MappedWan;
  }
  constexpr bool is_mapped_wan() const { return scope_ == EndpointScope::MappedWan; }
  constexpr bool is_same_ip_version(const Endpoint& o) const { return addr_.is_ipv4() == o.addr_.is_ipv4(); }
  // Socket addresses equal once both ports are 0; protocol and scope are not compared.
  bool is_same_ip_addr(const Endpoint& o) const;

  // The endpoint as a list of socket addresses: just its own.
  std::vector<SocketAddr> to_socket_addrs() const { return {addr_}; }

  // Scope letter, IP version digit, protocol text, socket address: "W6tcp[::1]:80".
  std::string to_string() const;

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<Endpoint> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_min_bytes() { return kMinBytes; }
  // The size of the binary form: kMinBytes for IPv4, kV6Bytes for IPv6.
  constexpr size_t encoded_size() const { return addr_.is_ipv4() ? kMinBytes : kV6Bytes; }
  // The size of the binary form that begins with the flag byte `flags`.
  static size_t encoded_size_from_flags(uint8_t flags);

  // Equal protocols and equal socket addresses; the scope is not compared.
  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.protocol_ == b.protocol_ && a.addr_ == b.addr_;
  }
  // Protocol, then IP (every version 4 before every version 6, each by its octets), then port.
  // Scope, flow information and scope id take no part, so endpoints that are not equal can be
  // equivalent here.
  friend std::weak_ordering operator<=>(const Endpoint& a, const Endpoint& b);

 private:
  SocketAddr addr_;
  EndpointScope scope_ = EndpointScope::Lan;
  Protocol protocol_ = Protocol::Unk;
};

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_base::Endpoint> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::Endpoint& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
