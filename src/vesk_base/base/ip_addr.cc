#include "vesk_base/base/ip_addr.h"

#include <arpa/inet.h>

namespace vesk_base {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than INET6_ADDRSTRLEN.
  char buf[INET6_ADDRSTRLEN + 1];
  // A NUL inside the text would end it early and let trailing bytes through unseen.
  if (text.size() >= sizeof(buf) || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> octets{};
  if (inet_pton(AF_INET, buf, octets.data()) == 1) {
    return v4({octets[0], octets[1], octets[2], octets[3]});
  }
  if (inet_pton(AF_INET6, buf, octets.data()) == 1) return v6(octets);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const char* r = inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), buf, sizeof(buf));
  return r ? std::string(r) : std::string();
}

}  // namespace vesk_base
