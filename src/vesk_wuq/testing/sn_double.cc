#include "vesk_wuq/testing/sn_double.h"

#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/objects/object_signer.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq::testing {

namespace {
constexpr const char* kTarget = "vesk_wuq::testing::sn_double";
using protocol::PackageBox;
using protocol::PackageCmdCode;
}  // namespace

ZarvyResult<std::shared_ptr<SnDouble>> SnDouble::open(TestDevice identity, const std::vector<vesk_base::Endpoint>& listen,
                                                      StackConfig config) {
  std::shared_ptr<SnDouble> s(new SnDouble());
  s->identity_ = std::move(identity);
  for (const auto& ep : listen) {
    VESK_TRY(auto iface, udp::Interface::bind(ep, std::nullopt, std::nullopt, config.interface.udp));
    s->interfaces_.push_back(std::move(iface));
  }
  s->device_ = s->identity_.device;
  if (!s->device_.mut_connect_info()) return ZarvyError(ZarvyErrorCode::InvalidParam, "sn device without body");
  s->device_.mut_connect_info()->endpoints = s->endpoints();
  s->device_.body->update_time = vesk_base::zarvy_time_now();
  VESK_TRY(vesk_base::sign_and_set_named_object(*s->identity_.signer, s->device_,
                                                vesk_base::SignatureSource::ref_index(0)));
  s->keystore_ = std::make_unique<Keystore>(s->identity_.key, s->device_, s->identity_.signer, config.keystore);
  std::shared_ptr<udp::OnUdpPackageBox> self = s;
  s->entry_ = std::make_shared<StackPackageEntry>(*s->keystore_, s->identity_.id,
                                                  PackageEntryHandlers{nullptr, nullptr, self, nullptr},
                                                  [](std::function<void()> f) { f(); });
  for (const auto& iface : s->interfaces_) iface->start(s->entry_);
  return s;
}

SnDouble::~SnDouble() {
  for (const auto& iface : interfaces_) iface->stop();
}

std::vector<vesk_base::Endpoint> SnDouble::endpoints() const {
  std::vector<vesk_base::Endpoint> eps;
  for (const auto& iface : interfaces_) {
    vesk_base::Endpoint ep = iface->local();
    ep.mut_addr().set_port(iface->bound_port());
    eps.push_back(ep);
  }
  return eps;
}

void SnDouble::add_device(const Device& device) {
  auto id = device.desc_device_id();
  if (!id) return;
  std::lock_guard lock(mu_);
  devices_.insert_or_assign(*id, device);
}

void SnDouble::set_drop_calls(int n) {
  std::lock_guard lock(mu_);
  drop_calls_ = n;
}

void SnDouble::set_drop_pings(int n) {
  std::lock_guard lock(mu_);
  drop_pings_ = n;
}

void SnDouble::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void SnDouble::set_refuse(std::optional<ZarvyErrorCode> code) {
  std::lock_guard lock(mu_);
  refuse_ = code;
}

std::chrono::steady_clock::time_point SnDouble::last_answer_at() const {
  std::lock_guard lock(mu_);
  return last_answer_at_;
}

std::vector<SnDouble::Logged> SnDouble::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t SnDouble::count(PackageCmdCode cmd) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : log_) n += l.cmd == cmd ? 1 : 0;
  return n;
}

ZarvyResult<void> SnDouble::on_udp_package_box(const udp::UdpPackageBox& box) {
  for (const auto& p : box.box.packages) {
    if (const auto* ping = p.get_if<protocol::SnPing>()) {
      on_ping(box, *ping);
    } else if (const auto* call = p.get_if<protocol::SnCall>()) {
      on_call(box, *call);
    } else if (const auto* resp = p.get_if<protocol::SnCalledResp>()) {
      std::lock_guard lock(mu_);
      log_.push_back(Logged{PackageCmdCode::SnCalledResp, box.from, resp->seq, box.box.remote});
    }
  }
  return {};
}

void SnDouble::send_later(std::shared_ptr<udp::UdpPacketWriter> iface, PackageBox box, vesk_base::Endpoint to) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  if (delay.count() == 0) {
    {
      std::lock_guard lock(mu_);
      last_answer_at_ = std::chrono::steady_clock::now();
    }
    auto sent = iface->send_box_to(protocol::PackageBoxEncodeContext{}, box, to);
    if (!sent) VESK_LOG_WARN(kTarget, "send to {} failed: {}", to.to_string(), sent.error().to_string());
    return;
  }
  std::thread([iface = std::move(iface), box = std::move(box), to, delay] {
    std::this_thread::sleep_for(delay);
    (void)iface->send_box_to(protocol::PackageBoxEncodeContext{}, box, to);
  }).detach();
}

void SnDouble::on_ping(const udp::UdpPackageBox& box, const protocol::SnPing& ping) {
  {
    std::lock_guard lock(mu_);
    log_.push_back(Logged{PackageCmdCode::SnPing, box.from, ping.seq, box.box.remote});
    seen_at_.insert_or_assign(box.box.remote, std::pair{box.interface, box.from});
    if (ping.peer_info) devices_.insert_or_assign(box.box.remote, *ping.peer_info);
    if (drop_pings_ > 0) {
      --drop_pings_;
      return;
    }
  }
  protocol::SnPingResp resp{ping.seq, identity_.id, 0, std::nullopt, {box.from}, std::nullopt};
  PackageBox answer(box.box.remote, box.box.key);
  answer.push(std::move(resp));
  send_later(box.interface, std::move(answer), box.from);
}

std::optional<PackageBox> SnDouble::called_box(const Device& callee, const protocol::SnCall& call) {
  auto callee_id = callee.desc_device_id();
  if (!callee_id || !call.peer_info) return std::nullopt;
  auto key = keystore_->create_key(callee, true);
  if (!key) return std::nullopt;
  protocol::SnCalled called{call.seq,
                            identity_.id,
                            call.to_peer_id,
                            call.reverse_endpoint_array.value_or(std::vector<vesk_base::Endpoint>{}),
                            call.active_pn_list.value_or(std::vector<DeviceId>{}),
                            *call.peer_info,
                            call.seq,
                            call.send_time,
                            call.payload};
  PackageBox box(*callee_id, key->key);
  if (key->encrypted.is_unconfirmed()) {
    protocol::Exchange ex{call.seq, *callee_id, vesk_base::zarvy_time_now(), std::nullopt, device_, key->key.mix_key, key->encrypted.bytes};
    if (!ex.sign(*identity_.signer)) return std::nullopt;
    box.push(std::move(ex));
  }
  box.push(std::move(called));
  return box;
}

void SnDouble::on_call(const udp::UdpPackageBox& box, const protocol::SnCall& call) {
  std::optional<Device> callee;
  std::optional<std::pair<std::shared_ptr<udp::UdpPacketWriter>, vesk_base::Endpoint>> callee_at;
  std::optional<ZarvyErrorCode> refuse;
  {
    std::lock_guard lock(mu_);
    log_.push_back(Logged{PackageCmdCode::SnCall, box.from, call.seq, box.box.remote});
    if (call.peer_info) devices_.insert_or_assign(box.box.remote, *call.peer_info);
    if (drop_calls_ > 0) {
      --drop_calls_;
      return;
    }
    refuse = refuse_;
    if (auto it = devices_.find(call.to_peer_id); it != devices_.end()) callee = it->second;
    if (auto it = seen_at_.find(call.to_peer_id); it != seen_at_.end()) callee_at = it->second;
  }
  protocol::SnCallResp resp{call.seq, identity_.id, std::nullopt, 0};
  if (refuse) {
    resp.result = refuse->into_u16() & 0xff;
  } else if (callee) {
    resp.to_peer_info = callee;
  } else {
    resp.result = ZarvyErrorCode(ZarvyErrorCode::NotFound).into_u16() & 0xff;
  }
  PackageBox answer(box.box.remote, box.box.key);
  answer.push(std::move(resp));
  send_later(box.interface, std::move(answer), box.from);
  if (refuse || !callee) return;

  // The callee hears of the call where it pinged from, else at its published endpoints.
  std::vector<std::pair<std::shared_ptr<udp::UdpPacketWriter>, vesk_base::Endpoint>> targets;
  if (callee_at) {
    targets.push_back(*callee_at);
  } else if (callee->connect_info()) {
    for (const auto& ep : callee->connect_info()->endpoints) {
      if (!ep.is_udp()) continue;
      for (const auto& iface : interfaces_) {
        if (iface->local().is_same_ip_version(ep)) {
          targets.emplace_back(iface, ep);
          break;
        }
      }
    }
  }
  auto called = called_box(*callee, call);
  if (!called) return;
  for (auto& [iface, ep] : targets) send_later(iface, *called, ep);
}

}  // namespace vesk_wuq::testing
