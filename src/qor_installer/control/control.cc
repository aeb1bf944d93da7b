#include "qor_installer/control/control.h"

#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer::control";

constexpr std::string_view kBindCodeTemplate =
    "\n"
    "{\n"
    "    \"flag\":\"vesk\",\n"
    "    \"type\":\"bindQOR\",\n"
    "    \"data\":{\n"
    "      \"type\": \"QOR\",\n"
    "      \"ip\": ${ip_list},\n"
    "      \"access_token\": \"${access_token}\"\n"
    "    }\n"
    "}\n";

std::string ip_list(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + addrs[i] + "\"";
  }
  return out + "]";
}

std::string addrs_debug(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += addrs[i];
  }
  return out + "]";
}

bool all_in_use(const std::vector<FailedAddr>& failed) {
  return std::all_of(failed.begin(), failed.end(), [](const FailedAddr& f) { return f.in_use; });
}

// "a, b: port 1400 is in use there" when another socket holds the port on each, else every
// address with its own reason.
std::string failed_text(const std::vector<FailedAddr>& failed, uint16_t port) {
  const bool in_use = all_in_use(failed);
  std::string out;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) out += ", ";
    out += failed[i].addr;
    if (!in_use) out += " (" + failed[i].reason + ")";
  }
  if (in_use) out += fmt::format(": port {} is in use there", port);
  return out;
}

}  // namespace

std::string port_debug(const std::optional<uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

std::string host_debug(const std::optional<BindHost>& host) {
  if (!host) return "None";
  return fmt::format("Some({}({}))", host->kind == BindHostKind::Strict ? "Strict" : "Default", host->address);
}

std::string_view to_string(BindAddrType type) {
  switch (type) {
    case BindAddrType::V4: return "V4";
    case BindAddrType::V6: return "V6";
    case BindAddrType::All: return "All";
  }
  return "All";
}

std::string bind_code(const std::vector<std::string>& addrs, std::string_view access_token) {
  std::string code(kBindCodeTemplate);
  vesk_base::replace_all(code, "${ip_list}", ip_list(addrs));
  vesk_base::replace_all(code, "${access_token}", access_token);
  return code;
}

std::optional<std::string> render_qr_dense(std::string_view text) {
  const std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                      &QRcode_free);
  if (!qr) return std::nullopt;
  const int w = qr->width;
  constexpr int kQuiet = 4;
  const int size = w + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (qr->data[y * w + x] & 1) != 0;
  };
  std::string out;
  out.reserve(static_cast<size_t>(size) * static_cast<size_t>(size) * 2);
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < size && dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
  }
  return out;
}

void ConsoleOut::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

ActivateControl::ActivateControl(ServiceFactory make_service, BindState& state, ConsoleOut out)
    : make_service_(std::move(make_service)), state_(state), out_(out) {}

bool ActivateControl::check_bind() {
  if (!state_.is_bind()) return false;
  auto [device, owner] = state_.bind_info();
  out_.print(fmt::format("device: {}\nzone's owner: {}\n", device, owner));
  return true;
}

void ActivateControl::display_qrcode(const std::vector<std::string>& addrs, std::string_view token) {
  const std::string code = bind_code(addrs, token);
  VESK_LOG_INFO(kT, "bind code: {}, len={}", bind_code(addrs, "${access_token}"), code.size());
  out_.print(code + "\n");
  if (auto qr = render_qr_dense(code)) {
    out_.print(*qr + "\n");
  } else {
    VESK_LOG_WARN(kT, "bind code too long for a QR code: len={}", code.size());
    out_.print("the bind code is too long for a QR code: use the text above\n");
  }
}

std::optional<std::string> ActivateControl::start_failure_line() const {
  if (!service_) return std::nullopt;
  const std::vector<FailedAddr> failed = service_->failed_addrs();
  if (failed.empty()) {
    // No listener at all: the address filter left none of the machine's addresses.
    if (addr_type_ == BindAddrType::All) return std::nullopt;
    return fmt::format("qor-installer failed: this machine has no {} address for the bind service; leave out {}, or "
                       "name an address with --strict-host",
                       addr_type_ == BindAddrType::V6 ? "IPv6" : "IPv4",
                       addr_type_ == BindAddrType::V6 ? "--ipv6-only" : "--ipv4-only");
  }
  return fmt::format("qor-installer failed: the bind service could not listen on {}; {}", failed_text(failed, port_),
                     all_in_use(failed) ? "choose another port with --port, or end the program that holds it"
                                : "check --host and --strict-host, or choose another port with --port");
}

vesk_runtime::Task<void> ActivateControl::wait_activate() {
  while (true) {
    if (state_.is_bind()) {
      auto [device, owner] = state_.bind_info();
      out_.print(fmt::format("device: {}\nzone's owner: {}\n", device, owner));
      VESK_LOG_INFO(kT, "qor bind success!");
      out_.print("QOR bind success!\n");
      co_return;
    }
    co_await vesk_runtime::sleep(std::chrono::seconds(1));
  }
}

vesk_runtime::Task<ZarvyResult<void>> ActivateControl::run(const BindParams& params) {
  const std::string port = port_debug(params.port_option);
  const std::string host = host_debug(params.tcp_host);
  const std::string_view type = to_string(params.addr_type);
  VESK_LOG_INFO(kT, "qor activate control: host={}, port={}, type={}", host, port, type);
  if (check_bind()) {
    out_.print("QOR bind already!\n");
    co_return ZarvyResult<void>{};
  }
  out_.print(fmt::format("will run qor activate control service... \nport: {}, \nhost: {}, \ntype: {}\n", port, host,
                         type));
  service_ = make_service_(params);
  port_ = params.tcp_port;
  addr_type_ = params.tcp_host ? BindAddrType::All : params.addr_type;
  VESK_CO_TRY(co_await service_->start());
  out_.print("qor activate control service launched\n");
  if (const std::vector<FailedAddr> failed = service_->failed_addrs(); !failed.empty()) {
    out_.print(fmt::format("could not listen on {}; the addresses below are the ones that serve, and --port "
                           "chooses another port\n",
                           failed_text(failed, port_)));
  }
  const std::vector<std::string> addrs = service_->access_addrs();
  const std::string token = service_->access_token().value_or("");
  out_.print(fmt::format("access_token: {}\nbind connect addr: {}\n", token, addrs_debug(addrs)));
  display_qrcode(addrs, token);
  out_.print(std::string(kNextStep) + "\n");
  co_await wait_activate();
  // The bind state is set before the owner's /bind answer is written: give the answer time to
  // leave before the service (and the process) ends, or the owner never learns it succeeded.
  co_await vesk_runtime::sleep(std::chrono::seconds(1));
  co_return ZarvyResult<void>{};
}

}  // namespace qor_installer
