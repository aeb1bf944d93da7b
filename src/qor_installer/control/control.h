// The bind console (`--bind`): starts the bind service on the local network, prints what the
// owner's client needs (listen addresses, access token, the bind code and its QR code) and
// waits, testing once a second, until the device is bound.
//
//   BindParams params = ...;                         // from the options
//   VESK_CO_TRY(co_await ActivateControl(service, state, out).run(params));
//
// Every line reaches the output as it is printed (flushed), also when it is a pipe or a file,
// so a supervisor sees the bind code while the console waits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_installer/asset/asset.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_runtime/runtime.h"

namespace qor_installer {

enum class BindHostKind { Default, Strict };
struct BindHost {
  BindHostKind kind;
  std::string address;  // the address's standard text
};
enum class BindAddrType { V4, V6, All };

struct BindParams {
  uint16_t tcp_port = 1325;
  std::optional<uint16_t> port_option;  // the --port value as given (shown as the port)
  std::optional<BindHost> tcp_host;
  BindAddrType addr_type = BindAddrType::All;
  bool require_access_token = true;
};

// "None", "Some(Default(1.2.3.4))", "V4", ... as the console shows them.
std::string port_debug(const std::optional<uint16_t>& port);
std::string host_debug(const std::optional<BindHost>& host);
std::string_view to_string(BindAddrType type);

// What the person at the console does next, printed after the QR code.
inline constexpr std::string_view kNextStep =
    "Next: scan the QR code (or paste the bind code above) in the owner's app; once it is bound, "
    "the device goes on by itself and this program ends. Ctrl-C stops it.";

// The bind code: a JSON object of ten lines with the socket addresses (IPv6 in brackets) and
// the access token filled in.
std::string bind_code(const std::vector<std::string>& addrs, std::string_view access_token);

// The QR code of `text` (level L, smallest version, automatic segment modes) drawn as text:
// two module rows per line with " ", "▄", "▀" and "█" (dark modules filled), a quiet zone of 4
// modules, lines joined by line feeds. nullopt when the text fits no QR version.
std::optional<std::string> render_qr_dense(std::string_view text);

// A listen address whose listener did not start, and why in the system's words.
struct FailedAddr {
  std::string addr;
  std::string reason;
  bool in_use = false;  // another socket holds the port there
};

// The bind service as the console sees it.
class BindService {
 public:
  virtual ~BindService() = default;
  // Starts every listener; fails when none could start.
  virtual vesk_runtime::Task<ZarvyResult<void>> start() = 0;
  // The socket addresses to show, in their standard text form ("[::1]:1325" for IPv6): after
  // start, only those whose listener started.
  virtual std::vector<std::string> access_addrs() const = 0;
  // The listeners that start passed over.
  virtual std::vector<FailedAddr> failed_addrs() const { return {}; }
  virtual std::optional<std::string> access_token() const = 0;
};

// The process-wide bind state.
class BindState {
 public:
  virtual ~BindState() = default;
  virtual bool is_bind() = 0;
  // device_id and owner_id of the bound device.
  virtual std::pair<std::string, std::string> bind_info() = 0;
};

// Writes whole lines to a stream and flushes each.
class ConsoleOut {
 public:
  explicit ConsoleOut(std::FILE* f = stdout) : f_(f) {}
  void print(std::string_view text);

 private:
  std::FILE* f_;
};

class ActivateControl {
 public:
  // `make_service` builds the service from the parameters (only when the device is not bound).
  using ServiceFactory = std::function<std::unique_ptr<BindService>(const BindParams&)>;
  ActivateControl(ServiceFactory make_service, BindState& state, ConsoleOut out = ConsoleOut());

  bool check_bind();
  vesk_runtime::Task<ZarvyResult<void>> run(const BindParams& params);
  // After run failed because no listener started: the closing line that says which addresses
  // could not be listened on, why, and which options choose others.
  std::optional<std::string> start_failure_line() const;
  void display_qrcode(const std::vector<std::string>& addrs, std::string_view token);
  vesk_runtime::Task<void> wait_activate();

 private:
  ServiceFactory make_service_;
  std::unique_ptr<BindService> service_;
  uint16_t port_ = 0;
  BindAddrType addr_type_ = BindAddrType::All;
  BindState& state_;
  ConsoleOut out_;
};

}  // namespace qor_installer
