#include "qor_installer/control/control_service.h"

#include "qor_control/controller.h"
#include "qor_control/interface.h"

namespace qor_installer {

namespace {

// The installer's mode of the bind service.
constexpr uint8_t kInstallerMode = 3;

class ControlService final : public BindService {
 public:
  explicit ControlService(qor_control::ControlInterfaceParam param)
      : service_(std::move(param), qor_control::qor_controller()) {}
  vesk_runtime::Task<ZarvyResult<void>> start() override { return service_.start(); }
  std::vector<std::string> access_addrs() const override {
    std::vector<std::string> out;
    for (const auto& a : service_.get_access_info().addrs) out.push_back(a.to_string());
    return out;
  }
  std::optional<std::string> access_token() const override { return service_.get_access_info().access_token; }
  std::vector<FailedAddr> failed_addrs() const override {
    std::vector<FailedAddr> out;
    for (const auto& f : service_.failed_listeners()) out.push_back(FailedAddr{f.addr.to_string(), f.reason, f.in_use});
    return out;
  }

 private:
  qor_control::ControlInterface service_;
};

class ControllerState final : public BindState {
 public:
  bool is_bind() override { return qor_control::qor_controller().is_bind(); }
  std::pair<std::string, std::string> bind_info() override {
    qor_control::BindInfo info = qor_control::qor_controller().fill_bind_info();
    return {info.device_id, info.owner_id};
  }
};

}  // namespace

std::unique_ptr<BindService> make_control_service(const BindParams& params) {
  qor_control::ControlInterfaceParam p;
  p.mode = kInstallerMode;
  p.tcp_port = params.tcp_port;
  if (params.tcp_host) {
    qor_control::ControlTCPHost host;
    host.kind = params.tcp_host->kind == BindHostKind::Strict ? qor_control::ControlTCPHost::Kind::Strict
                                                              : qor_control::ControlTCPHost::Kind::Default;
    host.addr = *vesk_base::IpAddr::parse(params.tcp_host->address);
    p.tcp_host = host;
  }
  switch (params.addr_type) {
    case BindAddrType::V4: p.addr_type = qor_control::ControlInterfaceAddrType::V4; break;
    case BindAddrType::V6: p.addr_type = qor_control::ControlInterfaceAddrType::V6; break;
    case BindAddrType::All: p.addr_type = qor_control::ControlInterfaceAddrType::All; break;
  }
  p.require_access_token = params.require_access_token;
  return std::make_unique<ControlService>(std::move(p));
}

BindState& controller_bind_state() {
  static ControllerState state;
  return state;
}

}  // namespace qor_installer
