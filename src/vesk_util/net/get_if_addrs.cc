/*
 * Turns the linked list from getifaddrs into Interface values that own their data. get_if_addrs
 * fetches the list, hands it to filter_if_addrs and frees it, so the filter has to copy out
 * everything it keeps. v4_of and v6_of return nothing for another address family, which also picks
 * the branch in the filter: an entry of neither family falls through both and is dropped without a
 * log line.
 */
#include "vesk_util/net/get_if_addrs.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::net::get_if_addrs::getifaddrs_posix";

std::optional<vesk_base::IpAddr> v4_of(const sockaddr* sa) {
  if (!sa || sa->sa_family != AF_INET) return std::nullopt;
  std::array<uint8_t, 4> o{};
  std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return vesk_base::IpAddr::v4(o);
}

std::optional<vesk_base::IpAddr> v6_of(const sockaddr* sa) {
  if (!sa || sa->sa_family != AF_INET6) return std::nullopt;
  std::array<uint8_t, 16> o{};
  std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return vesk_base::IpAddr::v6(o);
}

// Invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const char* s) {
  std::string out;
  std::string_view in(s ? s : "");
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray continuation
    // byte such as 0x80, or 0xFF, matches no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      // Skips a single byte, not the claimed length, so a good character after a cut sequence
      // survives: 0xC3 followed by 'A' becomes U+FFFD and then 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string opt_debug(const std::optional<vesk_base::IpAddr>& a) {
  return a ? "Some(" + a->to_string() + ")" : "None";
}

}  // namespace

const vesk_base::IpAddr& Interface::ip() const {
  return addr.index() == 0 ? std::get<0>(addr).ip : std::get<1>(addr).ip;
}

std::string Interface::debug_string() const {
  std::string a;
  if (const auto* v4 = std::get_if<Ifv4Addr>(&addr)) {
    a = "V4(Ifv4Addr { ip: " + v4->ip.to_string() + ", netmask: " + v4->netmask.to_string() +
        ", broadcast: " + opt_debug(v4->broadcast) + " })";
  } else {
    const auto& v6 = std::get<Ifv6Addr>(addr);
    a = "V6(Ifv6Addr { ip: " + v6.ip.to_string() + ", netmask: " + v6.netmask.to_string() +
        ", broadcast: " + opt_debug(v6.broadcast) + " })";
  }
  return "Interface { name: \"" + name + "\", addr: " + a + ", description: \"" + description +
         "\", ifa_flags: " + std::to_string(ifa_flags) + ", scope_id: " + std::to_string(scope_id) + " }";
}

namespace net_internal {

std::vector<Interface> filter_if_addrs(const struct ifaddrs* list) {
  std::vector<Interface> out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr) continue;
    std::string name = lossy_utf8(e->ifa_name);
    uint32_t flags = e->ifa_flags;
    // getifaddrs gives one entry per address, so an ignored interface with two addresses is logged
    // twice.
    if ((flags & IFF_UP) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) {
      VESK_LOG_INFO(kTarget, "will ignore iface {}", name);
      continue;
    }
    // On Linux the broadcast field shares its storage with the point-to-point peer address, so it
    // is read as a broadcast address only when this flag is set.
    bool bcast = (flags & IFF_BROADCAST) != 0;
    if (auto ip = v4_of(e->ifa_addr)) {
      auto o = ip->octets();
      bool unspecified = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
      if (unspecified || o[0] == 127 || (o[0] == 169 && o[1] == 254)) continue;
      Ifv4Addr a{*ip, v4_of(e->ifa_netmask).value_or(vesk_base::IpAddr()),
                 bcast ? v4_of(e->ifa_broadaddr) : std::nullopt};
      out.push_back(Interface{std::move(name), a, "", flags, 0});
    } else if (auto ip6 = v6_of(e->ifa_addr)) {
      auto o = ip6->octets();
      // Tests the first 15 bytes, leaving the last one to tell :: and ::1 from an address such as
      // ::2, which is kept.
      bool zero_prefix = std::all_of(o.begin(), o.begin() + 15, [](uint8_t b) { return b == 0; });
      if (zero_prefix && (o[15] == 0 || o[15] == 1)) continue;  // :: and ::1
      Ifv6Addr a{*ip6, v6_of(e->ifa_netmask).value_or(vesk_base::IpAddr::v6({})),
                 bcast ? v6_of(e->ifa_broadaddr) : std::nullopt};
      // A link-local address like fe80::1 can exist on several links, and the scope id says which
      // one is meant.
      uint32_t scope = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_scope_id;
      out.push_back(Interface{std::move(name), a, "", flags, scope});
    }
  }
  return out;
}

}  // namespace net_internal

vesk_base::ZarvyResult<std::vector<Interface>> get_if_addrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return vesk_base::error_from_errno(errno);
  // Has to finish before the list is freed, since the entries' names and addresses live inside it.
  std::vector<Interface> out = net_internal::filter_if_addrs(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace vesk_util
