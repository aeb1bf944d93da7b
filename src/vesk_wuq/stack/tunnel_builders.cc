#include "vesk_wuq/stack/tunnel_builders.h"

#include <boost/asio/post.hpp>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack::tunnel_builders";

// A proxy builder as the connect and accept builders reach it.
class ProxyBuilderAttempt final : public ProxyAttempt {
 public:
  explicit ProxyBuilderAttempt(std::shared_ptr<ProxyBuilder> builder) : builder_(std::move(builder)) {}
  // The kind names the proxy already: `proxy` is what the builders list it by.
  void syn_proxy(ProxyType kind, const DeviceId&, std::function<void(ZarvyResult<void>)> done) override {
    builder_->syn_proxy(std::move(kind), std::move(done));
  }
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override {
    VESK_TRY(builder_->on_package(package, proxy));
    return OnPackageResult::Handled;
  }

 private:
  std::shared_ptr<ProxyBuilder> builder_;
};

// Proxy builders over one stack, which the factory holds weakly: the stack owns the factory.
class StackProxyAttempts final : public ProxyAttemptFactory {
 public:
  explicit StackProxyAttempts(std::weak_ptr<ProxyBuilderStack> stack) : stack_(std::move(stack)) {}
  std::shared_ptr<ProxyAttempt> create(const std::shared_ptr<TunnelContainer>& container, uint64_t remote_timestamp,
                                       std::shared_ptr<const protocol::PackageBox> first_box) override {
    auto built = ProxyBuilder::create(container, stack_, remote_timestamp, std::move(first_box));
    if (!built) {
      VESK_LOG_ERROR(kTarget, "proxy builder for {} not created for {}", container->to_string(),
                     built.error().to_string());
      return nullptr;
    }
    return std::make_shared<ProxyBuilderAttempt>(std::move(*built));
  }

 private:
  std::weak_ptr<ProxyBuilderStack> stack_;
};

// The call client's sessions as the builders take them.
class CallRun final : public SnCallRun {
 public:
  explicit CallRun(std::shared_ptr<CallSessions> sessions) : sessions_(std::move(sessions)) {}
  void next(Next done) override {
    sessions_->next([done = std::move(done)](ZarvyResult<std::optional<std::shared_ptr<CallSession>>> got) {
      if (!got) return done(got.error());
      if (!*got) return done(std::optional<Session>());
      const auto& s = **got;
      auto r = s->result();
      done(std::optional<Session>(
          Session{s->sn(), r ? *r : ZarvyResult<Device>(ZarvyError(ZarvyErrorCode::Failed, "session not finished"))}));
    });
  }

 private:
  std::shared_ptr<CallSessions> sessions_;
};
}  // namespace

std::shared_ptr<StackTunnelBuilders> StackTunnelBuilders::create(std::weak_ptr<Stack> stack,
                                                                 std::shared_ptr<ProxyAttemptFactory> proxies) {
  auto b = std::make_shared<StackTunnelBuilders>(Private{}, std::move(stack), std::move(proxies));
  if (!b->proxies_) b->proxies_ = std::make_shared<StackProxyAttempts>(std::weak_ptr<ProxyBuilderStack>(b));
  b->connect_ = std::make_shared<DefaultConnectTunnelBuilders>(
      std::weak_ptr<TunnelBuilderStack>(b),
      [](std::function<void()> f) { boost::asio::post(vesk_runtime::next_executor(), std::move(f)); });
  return b;
}

StackTunnelBuilders::StackTunnelBuilders(Private, std::weak_ptr<Stack> stack,
                                         std::shared_ptr<ProxyAttemptFactory> proxies)
    : stack_(std::move(stack)), proxies_(std::move(proxies)) {}

Stack& StackTunnelBuilders::stack() const { return *stack_.lock(); }

Device StackTunnelBuilders::announce_device() const { return stack().call_peer_info(); }
const Keystore& StackTunnelBuilders::keystore() const { return stack().keystore(); }
DeviceCache& StackTunnelBuilders::device_cache() const { return stack().device_cache(); }
vesk_base::AlarmFactory& StackTunnelBuilders::alarms() const { return stack().alarms(); }

std::vector<Endpoint> StackTunnelBuilders::udp_locals() const {
  std::vector<Endpoint> locals;
  for (const auto& i : stack().interfaces()) locals.push_back(i->local());
  return locals;
}

std::vector<ProxyUdpInterface> StackTunnelBuilders::proxy_udp_interfaces() const {
  std::vector<ProxyUdpInterface> list;
  for (const auto& i : stack().interfaces()) list.push_back(ProxyUdpInterface{i, i->outer()});
  return list;
}

std::vector<DeviceId> StackTunnelBuilders::known_sn() const { return stack().sn_cache().known_list(); }
std::vector<DeviceId> StackTunnelBuilders::active_proxies() const { return stack().proxy_manager()->active_proxies(); }
std::vector<DeviceId> StackTunnelBuilders::passive_proxies() const {
  return stack().proxy_manager()->passive_proxies();
}

ZarvyResult<std::shared_ptr<SnCallRun>> StackTunnelBuilders::call_sn(const DeviceId& remote,
                                                                     const std::vector<DeviceId>& sn_list,
                                                                     PayloadProducer payload) {
  VESK_TRY(auto sessions, stack().sn_client()->call()->call(std::nullopt, sn_list, remote, payload));
  return std::shared_ptr<SnCallRun>(std::make_shared<CallRun>(std::move(sessions)));
}

std::shared_ptr<TunnelBuilder> StackTunnelBuilders::create(const std::shared_ptr<TunnelContainer>& container,
                                                           const BuildTunnelParams& params) {
  return connect_->create(container, params);
}

void StackTunnelBuilders::build(std::shared_ptr<TunnelBuilder> builder) { connect_->build(std::move(builder)); }

std::shared_ptr<TunnelBuilder> StackTunnelBuilders::create_accept(const std::shared_ptr<TunnelContainer>& container,
                                                                  TempSeq caller_seq) {
  return AcceptTunnelBuilder::create(weak_from_this(), container, caller_seq);
}

void StackTunnelBuilders::build_accept(std::shared_ptr<TunnelBuilder> builder, protocol::PackageBox caller_box,
                                       std::vector<DeviceId> active_pn_list) {
  auto b = std::dynamic_pointer_cast<AcceptTunnelBuilder>(builder);
  if (!b) return;
  boost::asio::post(vesk_runtime::next_executor(),
                    [b, box = std::move(caller_box), pns = std::move(active_pn_list)] { b->build(box, pns); });
}

}  // namespace vesk_wuq
