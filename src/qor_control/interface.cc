#include "qor_control/interface.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "qor_control/access_token.h"
#include "qor_control/http_server.h"
#include "vesk_base/base/log.h"

namespace qor_control {

using vesk_base::IpAddr;
using vesk_base::SocketAddr;
using vesk_base::ZarvyErrorCode;

namespace {
constexpr std::string_view kTarget = "qor_control::interface";
}  // namespace

std::string_view to_string(ControlInterfaceAddrType t) {
  switch (t) {
    case ControlInterfaceAddrType::V4: return "V4";
    case ControlInterfaceAddrType::V6: return "V6";
    case ControlInterfaceAddrType::All: return "All";
  }
  return "All";
}

uint16_t default_port(uint8_t mode) {
  switch (mode) {
    case 0: return 1320;
    case 1: return 1321;
    case 3: return 1325;
    default: return 0;
  }
}

bool is_private_or_loopback_v4(const SocketAddr& a) {
  if (!a.is_ipv4()) return false;
  auto o = a.ip().octets();
  return o[0] == 10 || o[0] == 127 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168);
}

std::string addrs_debug(const std::vector<SocketAddr>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  return out + "]";
}

std::vector<SocketAddr> ControlInterface::get_tcp_hosts(uint16_t port) const {
  auto source = param_.host_source ? param_.host_source : vesk_util::get_system_hosts;
  std::vector<SocketAddr> list;
  auto hosts = source();
  if (hosts) {
    list = hosts->private_ip_v4;
    if (list.empty()) {
      VESK_LOG_ERROR(kTarget, "retrieve system hosts but private ipv4 addrs not found!, now will use default");
    }
  } else {
    VESK_LOG_ERROR(kTarget, "retrieve system hosts failed, now will use default: {}", hosts.error().to_string());
  }
  list.push_back(SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0));
  if (param_.require_access_token) {
    auto again = source();
    if (again) {
      if (again->public_ip_v4.empty()) VESK_LOG_ERROR(kTarget, "retrieve system hosts but public ipv4 addrs not found!");
      list.insert(list.end(), again->public_ip_v4.begin(), again->public_ip_v4.end());
      list.insert(list.end(), again->ip_v6.begin(), again->ip_v6.end());
    } else {
      VESK_LOG_ERROR(kTarget, "retrieve system hosts failed, now will use default: {}", again.error().to_string());
    }
  }
  std::vector<SocketAddr> kept;
  for (const auto& a : list) {
    if (param_.addr_type == ControlInterfaceAddrType::V4 && !a.is_ipv4()) continue;
    if (param_.addr_type == ControlInterfaceAddrType::V6 && !a.is_ipv6()) continue;
    kept.push_back(a);
  }
  VESK_LOG_INFO(kTarget, "got qor control tcp addrs: type={}, {}", to_string(param_.addr_type), addrs_debug(kept));
  for (auto& a : kept) a.set_port(port);
  return kept;
}

ControlInterface::ControlInterface(ControlInterfaceParam param, Controller controller)
    : param_(std::move(param)), controller_(std::move(controller)) {
  std::optional<std::string> token;
  if (param_.require_access_token) {
    AccessTokenGen gen = param_.token_dir.empty() ? AccessTokenGen() : AccessTokenGen(param_.token_dir);
    token = gen.gen_access_token(12);
    VESK_LOG_INFO(kTarget, "qor control service will use access token");
  }
  uint16_t port = param_.tcp_port ? *param_.tcp_port : default_port(param_.mode);
  picked_port_ = port == 0;

  std::vector<SocketAddr> listen, display;
  if (!param_.tcp_host) {
    listen = get_tcp_hosts(port);
    display = listen;
  } else {
    SocketAddr given(param_.tcp_host->addr, port);
    display = {given};
    if (param_.tcp_host->kind == ControlTCPHost::Kind::Strict) {
      listen = {given};
    } else {
      IpAddr any = given.is_ipv4() ? IpAddr::v4({0, 0, 0, 0}) : IpAddr::v6({});
      listen = {SocketAddr(any, port)};
    }
  }
  std::ostream& out = param_.out ? *param_.out : std::cout;
  out << "will start qor control service at " << addrs_debug(listen) << "\n";
  access_info_ = ControlInterfaceAccessInfo{display, token};
  // A system-picked port is shown once it is known.
  if (!picked_port_) print_display();
  out.flush();

  // One budget for the bodies read by every listener.
  auto budget = std::make_shared<BodyBudget>(kBodyBudget);
  vesk_util::RoutingServer a = vesk_util::HttpServer::new_server();
  HandlerEndpoint::register_server(controller_, std::nullopt, a, budget);
  vesk_util::HttpServer server_a(std::move(a));
  vesk_util::HttpServer server_b = server_a;
  if (token) {
    vesk_util::RoutingServer b = vesk_util::HttpServer::new_server();
    HandlerEndpoint::register_server(controller_, token, b, budget);
    server_b = vesk_util::HttpServer(std::move(b));
  }
  // One address holds at most a quarter of a listener: a neighbour's flood leaves the owner room.
  vesk_util::HttpListenerOptions opts{.max_connections = param_.max_connections,
                                      .max_per_peer = std::max<size_t>(1, param_.max_connections / 4)};
  for (const auto& addr : listen) {
    bool open = is_private_or_loopback_v4(addr);
    listeners_.emplace_back(addr, open ? server_a : server_b, opts);
    token_listener_.push_back(!open && token.has_value());
  }
}

void ControlInterface::print_display() const {
  std::ostream& out = param_.out ? *param_.out : std::cout;
  out << "will display control address as " << addrs_debug(access_info_.addrs) << "\n";
  out.flush();
}

std::vector<SocketAddr> ControlInterface::listen_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& l : listeners_) out.push_back(l.local_addr());
  return out;
}

vesk_util::Task<ZarvyResult<void>> ControlInterface::start() {
  static const std::string kInUse = std::error_code(EADDRINUSE, std::system_category()).message();
  constexpr std::string_view kErr = ", err=";
  std::vector<SocketAddr> shown;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    auto r = co_await listeners_[i].start();
    if (!r) {
      const std::string& msg = r.error().msg();
      const size_t at = msg.rfind(kErr);
      std::string reason = at == std::string::npos ? msg : msg.substr(at + kErr.size());
      const bool in_use = reason == kInUse;
      failed_.push_back(FailedListener{listeners_[i].local_addr(), std::move(reason), in_use});
      continue;
    }
    // One display address per listen address, or the one given host for its one listener.
    SocketAddr a = access_info_.addrs.size() == listeners_.size() ? access_info_.addrs[i] : access_info_.addrs[0];
    if (picked_port_) a.set_port(listeners_[i].local_addr().port());
    shown.push_back(a);
  }
  access_info_.addrs = std::move(shown);
  if (picked_port_) print_display();
  controller_.init_access_info(access_info_);
  if (failed_.size() == listeners_.size()) {
    std::string msg = "vesk-control bind local address failed!";
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Failed, std::move(msg));
  }
  co_return ZarvyResult<void>{};
}

}  // namespace qor_control
