#include "vesk_wuq/sn/client/manager.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/common/cmd_code.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq {

namespace {
constexpr const char* kPingTarget = "vesk_wuq::sn::client::ping::clients";
}

PingClients::PingClients(std::weak_ptr<SnCallStack> stack, Device local_device)
    : stack_(std::move(stack)), local_device_(std::move(local_device)) {}

std::string PingClients::to_string() const {
  auto stack = stack_.lock();
  return fmt::format("PingClients{{local:{}}}", stack ? stack->local_id().to_string() : std::string("None"));
}

void PingClients::on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from) {
  VESK_LOG_INFO(kPingTarget, "{} ping-resp, sn: {}/{}, seq: {}.", to_string(), resp.sn_peer_id.to_string(),
                from.to_string(), resp.seq.to_string());
  VESK_LOG_WARN(kPingTarget, "{} ping-resp, sn: {}/{} not found, maybe is stopped.", to_string(),
                resp.sn_peer_id.to_string(), from.to_string());
}

void PingClients::on_called(const protocol::SnCalled& called, const vesk_base::Endpoint& /*from*/) {
  VESK_LOG_INFO(kPingTarget, "{} called, called: {}", to_string(), called.to_string());
  auto stack = stack_.lock();
  if (!stack || called.to_peer_id != stack->local_id()) {
    VESK_LOG_WARN(kPingTarget, "{} called, recv called to other: {}.", to_string(), called.to_peer_id.to_string());
    return;
  }
  // Only a client online at that super node answers a forwarded call; none ever is.
  VESK_LOG_WARN(kPingTarget, "{} the sn maybe is removed when recv called-req. from {}", to_string(),
                called.to_peer_id.to_string());
}

std::shared_ptr<ClientManager> ClientManager::create(std::weak_ptr<SnCallStack> stack, Device local_device) {
  return std::make_shared<ClientManager>(Private{}, std::move(stack), std::move(local_device));
}

ClientManager::ClientManager(Private, std::weak_ptr<SnCallStack> stack, Device local_device)
    : ping_(std::make_shared<PingClients>(stack, std::move(local_device))), call_(CallManager::create(stack)) {}

void ClientManager::on_time_escape(uint64_t now) {
  ping_->on_time_escape(now);
  call_->on_time_escape(now);
}

ZarvyResult<void> ClientManager::on_udp_package_box(const udp::UdpPackageBox& box) {
  const auto& packages = box.box.packages;
  size_t i = box.box.has_exchange() ? 1 : 0;
  for (; i < packages.size(); ++i) {
    const protocol::DynamicPackage& p = packages[i];
    switch (p.cmd_code()) {
      case protocol::PackageCmdCode::SnCallResp: {
        const auto* resp = p.get_if<protocol::SnCallResp>();
        if (!resp) return ZarvyError(ZarvyErrorCode::InvalidData, "should be SnCallResp");
        call_->on_udp_call_resp(*resp, box.interface, box.from);
        break;
      }
      case protocol::PackageCmdCode::SnCalled: {
        const auto* called = p.get_if<protocol::SnCalled>();
        if (!called) return ZarvyError(ZarvyErrorCode::InvalidData, "should be SnCalled");
        ping_->on_called(*called, box.from);
        break;
      }
      case protocol::PackageCmdCode::SnPingResp: {
        const auto* resp = p.get_if<protocol::SnPingResp>();
        if (!resp) return ZarvyError(ZarvyErrorCode::InvalidData, "should be SnPingResp");
        ping_->on_udp_ping_resp(*resp, box.from);
        break;
      }
      default:
        return ZarvyError(ZarvyErrorCode::InvalidData,
                          fmt::format("unkown package({})", protocol::to_string(p.cmd_code())));
    }
  }
  return {};
}

}  // namespace vesk_wuq
