#include "vesk_wuq/tunnel/builder/accept_tunnel.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/udp_types.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::accept_tunnel";
}  // namespace

std::shared_ptr<AcceptTunnelBuilder> AcceptTunnelBuilder::create(std::weak_ptr<TunnelBuilderStack> stack,
                                                                 std::shared_ptr<TunnelContainer> container,
                                                                 TempSeq caller_seq) {
  return std::make_shared<AcceptTunnelBuilder>(Private{}, std::move(stack), std::move(container), caller_seq);
}

AcceptTunnelBuilder::AcceptTunnelBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack,
                                         std::shared_ptr<TunnelContainer> container, TempSeq caller_seq)
    : stack_(std::move(stack)), container_(std::move(container)), sequence_(caller_seq) {}

std::string AcceptTunnelBuilder::to_string() const {
  return "AcceptTunnelBuilder{tunnel:" + container_->to_string() + "}";
}

ZarvyResult<protocol::PackageBox> AcceptTunnelBuilder::syn_box(const protocol::PackageBox& caller_box,
                                                               const Device& local) {
  const protocol::DynamicPackage* first = udp::routing_package(caller_box);
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  if (!syn) return ZarvyError(ZarvyErrorCode::InvalidInput, "caller's box holds no SynTunnel");
  auto caller = syn->from_device_desc.desc_device_id();
  if (!caller) return ZarvyError(ZarvyErrorCode::InvalidInput, "caller's device has no id");
  // The caller's key is known on both sides already: no Exchange.
  protocol::PackageBox box(*caller, caller_box.key);
  box.push(protocol::SynTunnel{0, 0, *caller, syn->sequence, local, 0});
  return box;
}

void AcceptTunnelBuilder::build(const protocol::PackageBox& caller_box, const std::vector<DeviceId>& active_pn_list) {
  VESK_LOG_INFO(kTarget, "{} build", to_string());
  tunnel_internal::follow_container(container_, shared_from_this(), cell_, to_string(), kTarget, [] {});
  auto s = stack_.lock();
  if (!s) return;
  auto answer = syn_box(caller_box, s->announce_device());
  if (!answer) {
    VESK_LOG_ERROR(kTarget, "{} build failed, err={}", to_string(), answer.error().to_string());
    cell_.set(TunnelBuilderState::Closed);
    return;
  }
  auto box = std::make_shared<const protocol::PackageBox>(std::move(*answer));
  VESK_LOG_INFO(kTarget, "{} build with key {}", to_string(), box->key.to_string());
  const Device& caller = udp::routing_package(caller_box)->as<protocol::SynTunnel>().from_device_desc;
  tunnel_internal::LazyFirstBox made(box);
  (void)tunnel_internal::greet_pairs(
      *container_, *s, caller, made, [](const Endpoint&) { return true; }, false);

  std::shared_ptr<ProxyAttempt> proxy;
  {
    std::lock_guard lock(mutex_);
    if (state() != TunnelBuilderState::Connecting) {
      VESK_LOG_DEBUG(kTarget, "{} ignore proxy build for not connecting", to_string());
      return;
    }
    ProxyAttemptFactory* factory = s->proxy_attempts();
    if (!factory) {
      VESK_LOG_DEBUG(kTarget, "{} no proxy builder in this stack, proxies skipped", to_string());
      return;
    }
    if (!proxy_) {
      proxy_ = factory->create(container_, device_timestamp(caller), box);
      VESK_LOG_DEBUG(kTarget, "{} create proxy buidler", to_string());
    }
    proxy = proxy_;
  }
  // Results are the proxy builder's to log; none stops the next.
  tunnel_internal::syn_in_turn(std::move(proxy), tunnel_internal::called_proxies(active_pn_list, *s), [] {});
}

ZarvyResult<OnPackageResult> AcceptTunnelBuilder::on_package(const protocol::AckProxy& package, const DeviceId& proxy) {
  std::shared_ptr<ProxyAttempt> p;
  {
    std::lock_guard lock(mutex_);
    if (state() == TunnelBuilderState::Connecting) p = proxy_;
  }
  return tunnel_internal::to_proxy(p, package, proxy, to_string(), kTarget);
}

}  // namespace vesk_wuq
