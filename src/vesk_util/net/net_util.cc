/*
 * Sorts the machine's addresses into host lists and keeps one copy for the whole process.
 * get_system_hosts looks in a mutex-guarded cell first; when it is empty, init_system_hosts
 * enumerates the interfaces, build_system_hosts classes them by their dotted text, and
 * bind_system_hosts stores the result. The first stored value stays, and callers get copies of it.
 */
#include "vesk_util/net/net_util.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::net::net_util";

// The result has at least one part, even for empty text, so callers may read p[0] unchecked. A
// trailing dot gives an empty last part: "10." splits into "10" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t d = s.find('.');
    parts.push_back(s.substr(0, d));
    if (d == std::string_view::npos) break;
    s.remove_prefix(d + 1);
  }
  return parts;
}

struct HostCell {
  std::mutex mu;
  std::optional<SystemHostInfo> info;
};

HostCell& host_cell() {
  // Allocated once and not deleted, so the cell is still usable while static objects are destroyed
  // at exit.
  static HostCell* c = new HostCell();
  return *c;
}

}  // namespace

vesk_base::ZarvyResult<std::vector<vesk_base::IpAddr>> get_all_ips() {
  VESK_TRY(std::vector<Interface> list, get_if_addrs());
  std::vector<vesk_base::IpAddr> ips;
  for (const auto& i : list) ips.push_back(i.ip());
  return ips;
}

vesk_base::ZarvyResult<void> set_socket_reuseaddr(int fd) {
  int one = 1;
  int ret = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ret != 0) {
    std::string msg = "set_socket_reuseaddr error! ret=" + std::to_string(ret) +
                      ", err=" + std::error_code(errno, std::generic_category()).message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return vesk_base::ZarvyError::from_text(std::move(msg));
  }
  return {};
}

bool is_invalid_ip(std::string_view addr) {
  auto p = split_dots(addr);
  if (p.size() >= 4 && p[0] == "0" && p[1] == "0" && p[2] == "0" && p[3] == "0") return true;
  return p.size() >= 2 && p[0] == "169" && p[1] == "254";
}

bool is_private_ip(std::string_view addr) {
  auto p = split_dots(addr);
  if (p[0] == "10") return true;
  if (p.size() < 2) return false;
  if (p[0] == "172") {
    uint16_t second = 0;
    auto [end, ec] = std::from_chars(p[1].data(), p[1].data() + p[1].size(), second);
    // The whole part must be a number, so "16x" fails on the end check. 65552 does not fit
    // uint16_t and gives a range error instead of wrapping round to 16.
    return ec == std::errc() && end == p[1].data() + p[1].size() && second >= 16 && second <= 31;
  }
  return p[0] == "192" && p[1] == "168";
}

namespace net_internal {

SystemHostInfo build_system_hosts(const std::vector<Interface>& list) {
  SystemHostInfo info;
  for (const auto& i : list) {
    VESK_LOG_INFO(kTarget, "got iface={}", i.debug_string());
    if (i.is_v4()) {
      std::string text = i.ip().to_string();
      VESK_LOG_INFO(kTarget, "got ip: {} {}", text, i.description);
      if (is_invalid_ip(text)) {
        VESK_LOG_INFO(kTarget, "will ignore as invalid addr: {}", text);
        continue;
      }
      vesk_base::SocketAddr a(i.ip(), 0);
      // An accepted IPv4 address lands in two lists: this one and either the private or the public
      // one.
      info.none_local_ip_v4.push_back(a);
      (is_private_ip(text) ? info.private_ip_v4 : info.public_ip_v4).push_back(a);
    } else {
      info.ip_v6.emplace_back(i.ip(), 0, 0, i.scope_id);
    }
  }
  return info;
}

}  // namespace net_internal

vesk_base::ZarvyResult<SystemHostInfo> init_system_hosts() {
  auto list = get_if_addrs();
  if (!list) {
    std::string msg = "get_if_addrs error! err=" + list.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Unknown, std::move(msg));
  }
  return net_internal::build_system_hosts(*list);
}

void bind_system_hosts(SystemHostInfo info) {
  HostCell& c = host_cell();
  std::lock_guard lock(c.mu);
  if (c.info) {
    VESK_LOG_ERROR(kTarget, "bind_system_hosts must be call only once or on startup before stack init!");
    return;
  }
  c.info = std::move(info);
}

vesk_base::ZarvyResult<SystemHostInfo> get_system_hosts() {
  HostCell& c = host_cell();
  {
    std::lock_guard lock(c.mu);
    if (c.info) return *c.info;
  }
  // Built with the mutex released, because bind_system_hosts locks the same non-recursive mutex.
  // Two threads may therefore both build; the later bind logs an error and drops its lists.
  VESK_TRY(SystemHostInfo built, init_system_hosts());
  bind_system_hosts(std::move(built));
  std::lock_guard lock(c.mu);
  // Reads the cell again instead of returning the lists built here, so racing callers agree on the
  // first bound value.
  return *c.info;
}

}  // namespace vesk_util
