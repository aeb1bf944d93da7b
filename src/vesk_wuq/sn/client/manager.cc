#include "vesk_wuq/sn/client/manager.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/common/cmd_code.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/sn/client/ping/client.h"

namespace vesk_wuq {

namespace {
constexpr const char* kPingTarget = "vesk_wuq::sn::client::ping::clients";
}

ZarvyResult<void> resign_device_body(Device& device, const vesk_base::Signer& signer, uint64_t now) {
  if (!device.body) return ZarvyError(ZarvyErrorCode::InvalidParam, "device without body");
  Device copy = device;
  uint64_t stored = copy.body->update_time;
  if (now < stored) {
    VESK_LOG_WARN("vesk_wuq::sn::client", "device body update time {} lies ahead of now {}", stored, now);
    now = stored + 1;
  }
  copy.body->update_time = now;
  VESK_TRY(vesk_base::HashValue hash, copy.body->raw_hash_value());
  VESK_TRY(vesk_base::Signature sign, signer.sign(hash.as_slice(), vesk_base::SignatureSource::ref_index(255)));
  copy.signs.set_body_sign(std::move(sign));
  device = std::move(copy);
  return {};
}

PingClients::PingClients(std::weak_ptr<SnCallStack> stack, Device local_device)
    : stack_(std::move(stack)), local_device_(std::move(local_device)) {}

std::string PingClients::to_string() const {
  auto stack = stack_.lock();
  return fmt::format("PingClients{{local:{}}}", stack ? stack->local_id().to_string() : std::string("None"));
}

std::shared_ptr<PingClient> PingClients::default_client() const {
  std::shared_lock lock(mutex_);
  return client_;
}

void PingClients::set_client(std::shared_ptr<PingClient> client) {
  std::unique_lock lock(mutex_);
  client_ = std::move(client);
}

std::optional<SnStatus> PingClients::status() const {
  auto c = default_client();
  if (!c) return std::nullopt;
  switch (c->v4_state()) {
    case PingClient::V4::Active:
      return SnStatus::Online;
    case PingClient::V4::Timeout:
    case PingClient::V4::Stopped:
      return SnStatus::Offline;
    default:
      return std::nullopt;
  }
}

void PingClients::on_time_escape(uint64_t now) {
  if (auto c = default_client()) c->on_time_escape(now);
}

void PingClients::on_udp_ping_resp(const protocol::SnPingResp& resp, const vesk_base::Endpoint& from,
                                   const UdpWriter& interface) {
  VESK_LOG_INFO(kPingTarget, "{} ping-resp, sn: {}/{}, seq: {}.", to_string(), resp.sn_peer_id.to_string(),
                from.to_string(), resp.seq.to_string());
  auto c = default_client();
  if (c && c->sn() == resp.sn_peer_id) {
    c->on_udp_ping_resp(resp, from, interface);
    return;
  }
  VESK_LOG_WARN(kPingTarget, "{} ping-resp, sn: {}/{} not found, maybe is stopped.", to_string(),
                resp.sn_peer_id.to_string(), from.to_string());
}

void PingClients::on_called(const protocol::SnCalled& called, const protocol::PackageBox& box,
                            const vesk_base::Endpoint& from, const UdpWriter& interface) {
  VESK_LOG_INFO(kPingTarget, "{} called, called: {}", to_string(), called.to_string());
  auto stack = stack_.lock();
  if (!stack || called.to_peer_id != stack->local_id()) {
    VESK_LOG_WARN(kPingTarget, "{} called, recv called to other: {}.", to_string(), called.to_peer_id.to_string());
    return;
  }
  auto c = default_client();
  if (!c || c->sn() != called.sn_peer_id || c->v4_state() != PingClient::V4::Active) {
    VESK_LOG_WARN(kPingTarget, "{} the sn maybe is removed when recv called-req. from {}", to_string(),
                  called.to_peer_id.to_string());
    return;
  }
  protocol::PackageBox answer(box.remote, box.key);
  answer.push(protocol::SnCalledResp{called.seq, called.sn_peer_id, 0});
  (void)interface->send_box_to(protocol::PackageBoxEncodeContext{}, answer, from);
  // The super node has its answer either way; what the called side makes of the call is its own.
  (void)stack->on_called(called);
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
        ping_->on_called(*called, box.box, box.from, box.interface);
        break;
      }
      case protocol::PackageCmdCode::SnPingResp: {
        const auto* resp = p.get_if<protocol::SnPingResp>();
        if (!resp) return ZarvyError(ZarvyErrorCode::InvalidData, "should be SnPingResp");
        ping_->on_udp_ping_resp(*resp, box.from, box.interface);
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
