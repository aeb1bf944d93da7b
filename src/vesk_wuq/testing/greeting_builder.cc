/*
 * Greets a remote device from one local UDP endpoint with a shared first box, and reports the
 * outcome as the container sees it. The factory hands each new builder a copy of the stack and
 * endpoint, so `attach` has to come before `create`. `build` then makes a tunnel per usable
 * endpoint and starts a SynUdpTunnel on each.
 */
#include "vesk_wuq/testing/greeting_builder.h"

#include "vesk_base/base/time.h"
#include "vesk_wuq/tunnel/builder/actions.h"
#include "vesk_wuq/tunnel/udp.h"

namespace vesk_wuq::testing {

namespace {

using vesk_base::Endpoint;

class GreetingBuilder final : public TunnelBuilder {
 public:
  GreetingBuilder(std::weak_ptr<ContainerStack> stack, Endpoint local, std::shared_ptr<TunnelContainer> c,
                  BuildTunnelParams p)
      : stack_(std::move(stack)), local_(std::move(local)), container_(std::move(c)), params_(std::move(p)),
        sequence_(container_->generate_sequence()) {}

  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no proxy here");
  }
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }

  void build(const std::shared_ptr<GreetingBuilder>& self) {
    auto s = stack_.lock();
    if (!s) return;
    // The builder owns the container, so the container's callback holds the builder only weakly; a
    // strong capture could tie the two in a cycle.
    std::weak_ptr<GreetingBuilder> weak = self;
    // Registered ahead of the returns below, so a builder that finds no device or key to greet
    // with still follows the container's state.
    container_->wait_active([weak](TunnelState st) {
      if (auto b = weak.lock()) b->cell_.set(st.is_active() ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
    });
    std::optional<Device> remote = params_.remote_desc;
    // A device passed in the parameters wins over the cached one.
    if (!remote) remote = s->device_cache().get_inner(container_->remote_id());
    if (!remote || !remote->connect_info()) return;
    auto key = s->keystore().create_key(*remote, true);
    if (!key) return;
    protocol::SynTunnel syn{0, 0, container_->remote_id(), sequence_, s->answer_device(),
                            vesk_base::system_time_to_zarvy_time(s->alarms().clock().system_now())};
    auto box = std::make_shared<protocol::PackageBox>(container_->remote_id(), key->key);
    // An unconfirmed key has to travel with the greeting: the Exchange carries its encrypted bytes
    // and goes in before the SynTunnel. Otherwise the box holds the SynTunnel alone.
    if (key->encrypted.is_unconfirmed()) {
      protocol::Exchange ex = protocol::Exchange::from(syn, key->encrypted.bytes, key->key.mix_key);
      (void)ex.sign(s->keystore().signer());
      box->push(std::move(ex));
    }
    box->push(syn);
    const Endpoint& local = local_;
    for (const Endpoint& ep : remote->connect_info()->endpoints) {
      if (!ep.is_udp() || !ep.is_same_ip_version(local)) continue;
      auto created = container_->create_tunnel(EndpointPair(local, ep), ProxyType::none());
      if (!created || !created->second) continue;
      actions_.push_back(SynUdpTunnel::create(created->first.as<udp::Tunnel>(), box,
                                              container_->config().syn_udp_interval, s->alarms()));
    }
  }

 private:
  std::weak_ptr<ContainerStack> stack_;
  Endpoint local_;
  std::shared_ptr<TunnelContainer> container_;
  BuildTunnelParams params_;
  // Declared after `container_`, because members initialise in declaration order and this one is
  // drawn from the container.
  TempSeq sequence_;
  BuilderStateCell cell_;
  std::vector<std::shared_ptr<SynUdpTunnel>> actions_;
};

}  // namespace

void GreetingBuilders::attach(std::weak_ptr<ContainerStack> stack, Endpoint local) {
  std::lock_guard lock(mu_);
  stack_ = std::move(stack);
  local_ = std::move(local);
}

std::shared_ptr<TunnelBuilder> GreetingBuilders::create(const std::shared_ptr<TunnelContainer>& container,
                                                        const BuildTunnelParams& params) {
  std::lock_guard lock(mu_);
  return std::make_shared<GreetingBuilder>(stack_, local_, container, params);
}

void GreetingBuilders::build(std::shared_ptr<TunnelBuilder> builder) {
  // The cast is unchecked, so `builder` must come from this factory's `create`.
  auto b = std::static_pointer_cast<GreetingBuilder>(builder);
  b->build(b);
}

}  // namespace vesk_wuq::testing
