/*
 * Converts socket addresses and endpoints to text and to a compact binary form, and back, and
 * orders endpoints. The text is a scope letter, the digit 4 or 6, a three-letter protocol and the
 * address, whose part SocketAddr::parse reads. The binary form is a flag byte, the port in two
 * bytes and the address octets. raw_encode and raw_decode both return the part of the buffer they
 * did not use, so a caller can carry on from there. The binary form carries no IPv6 scope id.
 */
#include "vesk_base/base/endpoint.h"

#include <algorithm>
#include <cstring>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {

constexpr std::string_view kLogTarget = "vesk_base::base::endpoint";

// raw_encode sets these bits and raw_decode tests them, so changing a value changes the meaning of
// bytes already encoded. A TCP endpoint on IPv4 with Lan scope has the flags 0x02 | 0x08 = 0x0a.
constexpr uint8_t kFlagSysDefault = 0x01;
constexpr uint8_t kFlagTcp = 0x02;
constexpr uint8_t kFlagUdp = 0x04;
constexpr uint8_t kFlagV4 = 0x08;
constexpr uint8_t kFlagV6 = 0x10;
constexpr uint8_t kFlagStaticWan = 0x40;

// Decimal digits only, at most `max`; no sign, no blanks.
template <class T>
std::optional<T> parse_decimal(std::string_view s, uint64_t max) {
  // UINT32_MAX has ten digits, and no ten-digit number overflows 64 bits, so one comparison with
  // `max` after the loop is enough. Leading zeros are accepted: "0080" is 80.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<T>(v);
}

ZarvyError invalid_endpoint() { return ZarvyError(ZarvyErrorCode::InvalidInput, "invalid endpoint string"); }

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // inet_pton would stop at an embedded NUL and accept what comes before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon is the one before the port, as an IPv6 host has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<uint16_t>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    uint32_t scope_id = 0;
    // The scope id must be a decimal number, not an interface name: "[fe80::1%3]:443" gives scope
    // 3 and host "fe80::1", while "%eth0" is refused.
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal<uint32_t>(host.substr(pct + 1), UINT32_MAX);
      if (!s) return std::nullopt;
      scope_id = *s;
      host = host.substr(0, pct);
    }
    auto ip = IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
    return SocketAddr(*ip, *port, 0, scope_id);
  }
  auto ip = IpAddr::parse(host);
  // An IPv6 host without brackets is refused here: "::1:80" splits into "::1" and "80", and the
  // host parses but is not IPv4.
  if (!ip || !ip->is_v4()) return std::nullopt;
  return SocketAddr(*ip, *port);
}

std::string SocketAddr::to_string() const {
  if (is_ipv4()) return fmt::format("{}:{}", ip_.to_string(), port_);
  // A zero scope id is left out, and parse reads its absence as zero again.
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
  return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

std::string_view to_string(Protocol protocol) {
  switch (protocol) {
    case Protocol::Tcp: return "tcp";
    case Protocol::Udp: return "udp";
    case Protocol::Unk: break;
  }
  return "unk";
}

namespace {

// Zero address and port in the same family as `ep`, so a default made for an IPv6 endpoint stays
// IPv6.
SocketAddr unspecified_like(const Endpoint& ep) {
  return ep.addr().is_ipv4() ? SocketAddr(IpAddr::v4({}), 0) : SocketAddr(IpAddr::v6({}), 0);
}

char scope_letter(EndpointScope s) {
  switch (s) {
    case EndpointScope::SysDefault: return 'D';
    case EndpointScope::StaticWan: return 'W';
    case EndpointScope::MappedWan: return 'M';
    case EndpointScope::Lan: break;
  }
  return 'L';
}

}  // namespace

Endpoint Endpoint::default_tcp(const Endpoint& ep) { return Endpoint(Protocol::Tcp, unspecified_like(ep)); }
Endpoint Endpoint::default_udp(const Endpoint& ep) { return Endpoint(Protocol::Udp, unspecified_like(ep)); }
Endpoint Endpoint::default_of(const Endpoint& ep) {
  Protocol p = (ep.is_tcp() || ep.is_udp()) ? ep.protocol() : Protocol::Unk;
  return Endpoint(p, unspecified_like(ep));
}

bool Endpoint::is_same_ip_addr(const Endpoint& o) const {
  SocketAddr a = addr_, b = o.addr_;
  // The ports are cleared on copies, so everything else that SocketAddr equality looks at still
  // counts.
  a.set_port(0);
  b.set_port(0);
  return a == b;
}

std::string Endpoint::to_string() const {
  return fmt::format("{}{}{}{}", scope_letter(scope_), addr_.is_ipv4() ? '4' : '6', vesk_base::to_string(protocol_),
                     addr_.to_string());
}

ZarvyResult<Endpoint> Endpoint::from_str(std::string_view text) {
  // The prefix takes five characters, so six is the least that leaves something for the address;
  // this also keeps the indexing and both substr calls below in range.
  if (text.size() < 6) return invalid_endpoint();
  EndpointScope scope;
  switch (text[0]) {
    case 'D': scope = EndpointScope::SysDefault; break;
    case 'L': scope = EndpointScope::Lan; break;
    case 'M': scope = EndpointScope::MappedWan; break;
    case 'W': scope = EndpointScope::StaticWan; break;
    default: return invalid_endpoint();
  }
  Protocol protocol;
  // Only "tcp" and "udp" are read back; the "unk" that to_string can write is refused.
  std::string_view proto = text.substr(2, 3);
  if (proto == "tcp") {
    protocol = Protocol::Tcp;
  } else if (proto == "udp") {
    protocol = Protocol::Udp;
  } else {
    return invalid_endpoint();
  }
  auto addr = SocketAddr::parse(text.substr(5));
  if (!addr) return invalid_endpoint();
  if (text[1] != (addr->is_ipv4() ? '4' : '6')) return invalid_endpoint();
  Endpoint ep(protocol, *addr);
  ep.scope_ = scope;
  return ep;
}

ZarvyResult<size_t> Endpoint::raw_measure(Purpose) const { return encoded_size(); }

// The first byte alone gives the length of the whole encoding. Flags without the v6 bit count as
// IPv4, the same choice raw_decode makes.
size_t Endpoint::encoded_size_from_flags(uint8_t flags) { return (flags & kFlagV6) ? kV6Bytes : kMinBytes; }

ZarvyResult<MutByteSpan> Endpoint::raw_encode(MutByteSpan buf, Purpose) const {
  if (buf.size() < kMinBytes) {
    std::string msg = fmt::format("not enough buffer for encode Endpoint, min bytes={}, got={}", kMinBytes, buf.size());
    VESK_LOG_ERROR(kLogTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  uint8_t flags = 0;
  // Any other protocol sets neither bit, which raw_decode turns back into Unk.
  if (protocol_ == Protocol::Tcp) flags |= kFlagTcp;
  if (protocol_ == Protocol::Udp) flags |= kFlagUdp;
  flags |= addr_.is_ipv4() ? kFlagV4 : kFlagV6;
  if (scope_ == EndpointScope::SysDefault) flags |= kFlagSysDefault;
  if (is_static_wan()) flags |= kFlagStaticWan;
  buf[0] = flags;
  // The port goes low byte first: 443 is 0x01bb, written as bb 01.
  buf[1] = static_cast<uint8_t>(addr_.port() & 0xFF);
  buf[2] = static_cast<uint8_t>(addr_.port() >> 8);
  MutByteSpan rest = buf.subspan(3);
  auto octets = addr_.ip().octets();
  // The check at the top covers only the smallest form, so a longer address needs its own. The
  // flags and port are already in `buf` when this one fails.
  if (rest.size() < octets.size()) {
    std::string msg = fmt::format("not enough buffer for encode SocketAddrV6, except={}, got={}", 16, rest.size());
    VESK_LOG_ERROR(kLogTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  std::copy(octets.begin(), octets.end(), rest.begin());
  return rest.subspan(octets.size());
}

DecodeResult<Endpoint> Endpoint::raw_decode(ByteSpan buf) {
  if (buf.size() < kMinBytes) {
    std::string msg = fmt::format("not enough buffer for decode Endpoint, min bytes={}, got={}", kMinBytes, buf.size());
    // One limiter shared by all calls that fail at this point; the IPv6 branch has a separate one.
    static LogLimiter limiter;
    return limited_error(limiter, kLogTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
  }
  const uint8_t flags = buf[0];
  const auto port = static_cast<uint16_t>(buf[1] | (buf[2] << 8));
  ByteSpan rest = buf.subspan(3);
  IpAddr ip;
  // The v6 bit decides alone: with both family bits set the address is read as IPv6, and with
  // neither as IPv4.
  if (flags & kFlagV6) {
    if (rest.size() < 16) {
      std::string msg = fmt::format("not enough buffer for decode EndPoint6, except={}, got={}", 16, rest.size());
      static LogLimiter limiter;
      return limited_error(limiter, kLogTarget, ZarvyErrorCode::OutOfLimit, std::move(msg));
    }
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), rest.data(), 16);
    ip = IpAddr::v6(o);
    rest = rest.subspan(16);
  } else {
    // Needs no further length check as long as kMinBytes covers the three header bytes and these
    // four octets.
    ip = IpAddr::v4({rest[0], rest[1], rest[2], rest[3]});
    rest = rest.subspan(4);
  }
  // StaticWan wins when both scope bits are set, and neither bit means Lan. MappedWan is never a
  // result here.
  const EndpointScope scope = (flags & kFlagStaticWan)    ? EndpointScope::StaticWan
                              : (flags & kFlagSysDefault) ? EndpointScope::SysDefault
                                                          : EndpointScope::Lan;
  const Protocol protocol = (flags & kFlagTcp) ? Protocol::Tcp : (flags & kFlagUdp) ? Protocol::Udp : Protocol::Unk;
  // Filled in place: copying a half-built endpoint costs more than decoding it.
  DecodeResult<Endpoint> out(std::in_place, Endpoint(), rest);
  Endpoint& ep = out->first;
  ep.addr_.set_ip(ip);
  ep.addr_.set_port(port);
  ep.scope_ = scope;
  ep.protocol_ = protocol;
  return out;
}

// Orders by protocol, then IPv4 before IPv6, then address, then port. The endpoint scope and the
// IPv6 scope id are not compared, so endpoints that differ only in those are equivalent, and a
// container sorted by this order treats them as the same key.
std::weak_ordering operator<=>(const Endpoint& a, const Endpoint& b) {
  if (auto c = a.protocol_ <=> b.protocol_; c != 0) return c;
  const IpAddr& x = a.addr_.ip();
  const IpAddr& y = b.addr_.ip();
  // Settling the family first means the octets compared below belong to the same kind of address.
  if (x.is_v4() != y.is_v4()) return x.is_v4() ? std::weak_ordering::less : std::weak_ordering::greater;
  // Octets in network order compare as the big-endian number (v4) or the eight groups (v6).
  auto xo = x.octets();
  auto yo = y.octets();
  if (auto c = std::lexicographical_compare_three_way(xo.begin(), xo.end(), yo.begin(), yo.end()); c != 0) return c;
  return a.addr_.port() <=> b.addr_.port();
}

}  // namespace vesk_base
