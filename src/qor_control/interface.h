// The bind service put together: the access token, the addresses to listen on and to show,
// the two servers (token-free for loopback and private IPv4 listeners, token-checking for
// every other address), one listener per address, and the access information handed to the
// controller. The installer's bind mode builds one per run (mode 3, port 1325, token
// required), starts it and prints the token and display addresses.
//
//   ControlInterfaceParam p{.mode = 3, .require_access_token = true};
//   ControlInterface service(std::move(p), qor_controller());
//   VESK_CO_TRY(co_await service.start());               // Failed when no listener binds
//   const auto& access = service.get_access_info();      // token and display addresses
//
// Default ports by mode: 0 → 1320, 1 → 1321, 2 → a port the system picks, 3 → 1325. With
// a system-picked port, the display addresses carry the bound ports once start() has run. The
// controller is handed the access information by start().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "qor_control/controller.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_util/interface/http_tcp_listener.h"
#include "vesk_util/net/net_util.h"

namespace qor_control {

enum class ControlInterfaceAddrType : uint8_t { V4, V6, All };
std::string_view to_string(ControlInterfaceAddrType t);

// A given address: Default listens on the unspecified address of its family and shows the
// given one; Strict listens on the given one.
struct ControlTCPHost {
  enum class Kind : uint8_t { Default, Strict };
  Kind kind = Kind::Default;
  vesk_base::IpAddr addr;
};

struct ControlInterfaceParam {
  uint8_t mode = 3;
  std::optional<uint16_t> tcp_port;
  std::optional<ControlTCPHost> tcp_host;
  ControlInterfaceAddrType addr_type = ControlInterfaceAddrType::All;
  bool require_access_token = true;

  // Where the device's own addresses come from; empty: the machine's (get_system_hosts).
  std::function<ZarvyResult<vesk_util::SystemHostInfo>()> host_source;
  // The token's folder; empty: {root}/data/qor-control.
  std::filesystem::path token_dir;
  // Connections each listener serves at once; one peer address holds at most a quarter of them.
  size_t max_connections = 512;
  // Where the two address lines are printed; null: standard output.
  std::ostream* out = nullptr;
};

// The default port of a mode; 0 for mode 2 and any unknown mode.
uint16_t default_port(uint8_t mode);
// 10/8, 127/8, 172.16/12 and 192.168/16: served without a token.
bool is_private_or_loopback_v4(const vesk_base::SocketAddr& a);
// "[a, b]"
std::string addrs_debug(const std::vector<vesk_base::SocketAddr>& list);

// A listener that did not start, and why in the system's words ("Address already in use").
struct FailedListener {
  vesk_base::SocketAddr addr;
  std::string reason;
  bool in_use = false;  // another socket holds the port there
};

class ControlInterface {
 public:
  ControlInterface(ControlInterfaceParam param, Controller controller);

  // Starts every listener in turn, passing over those that cannot bind; Failed
  // "vesk-control bind local address failed!" when none starts. Then the access information
  // (here and the controller's) holds the display addresses of the listeners that started
  // only: an address whose port another program holds must not be handed the token.
  vesk_util::Task<ZarvyResult<void>> start();
  // Before start every display address; after it those that serve.
  const ControlInterfaceAccessInfo& get_access_info() const { return access_info_; }
  // The listeners that start passed over, in list order.
  const std::vector<FailedListener>& failed_listeners() const { return failed_; }
  // The listeners' addresses (bound ones after start), in list order.
  std::vector<vesk_base::SocketAddr> listen_addrs() const;
  // Whether listener i checks the token.
  bool requires_token(size_t i) const { return token_listener_[i]; }

 private:
  std::vector<vesk_base::SocketAddr> get_tcp_hosts(uint16_t port) const;
  void print_display() const;

  ControlInterfaceParam param_;
  Controller controller_;
  ControlInterfaceAccessInfo access_info_;
  std::vector<vesk_util::HttpTcpListener> listeners_;
  std::vector<bool> token_listener_;
  std::vector<FailedListener> failed_;
  bool picked_port_ = false;
};

}  // namespace qor_control
