// Two stacks that reach each other only through a proxy: each runs a connect builder that does
// nothing but ask the proxy double, with the same sequence and key, as the two ends of one
// connection do; the relay carries the greetings and then the datagrams, over real sockets.
#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/tunnel/builder/proxy.h"

namespace vesk_wuq {
namespace {

using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;
using vesk_wuq::testing::ProxyDouble;

// A loopback stack as a proxy builder sees it: its one interface, which on loopback knows its
// public endpoint (its own).
struct LoopbackProxyHost : ProxyBuilderStack {
  std::shared_ptr<LoopbackStack> s;
  explicit LoopbackProxyHost(std::shared_ptr<LoopbackStack> stack) : s(std::move(stack)) {}
  std::vector<ProxyUdpInterface> proxy_udp_interfaces() const override { return {{s->interface, s->endpoint()}}; }
  Device proxy_announce_device() const override { return s->answer_device(); }
  const Keystore& keystore() const override { return s->keystore(); }
  DeviceCache& device_cache() const override { return s->device_cache(); }
  const vesk_base::Signer& signer() const override { return s->keystore().signer(); }
  vesk_base::AlarmFactory& alarms() const override { return s->alarms(); }
};

// Reaches the remote through one proxy only, and follows the container.
class ProxyOnlyBuilder final : public TunnelBuilder {
 public:
  ProxyOnlyBuilder(std::shared_ptr<TunnelContainer> c, std::shared_ptr<ProxyBuilder> proxy, DeviceId proxy_id)
      : container_(std::move(c)), proxy_(std::move(proxy)), proxy_id_(std::move(proxy_id)) {}
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& p, const DeviceId& from) override {
    if (cell_.get() != TunnelBuilderState::Connecting) {
      return ZarvyError(ZarvyErrorCode::ErrorState, "proxy builder not exists");
    }
    VESK_TRY(proxy_->on_package(p, from));
    return OnPackageResult::Handled;
  }
  TempSeq sequence() const override { return proxy_->sequence(); }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }
  void start(const std::shared_ptr<ProxyOnlyBuilder>& self) {
    std::weak_ptr<ProxyOnlyBuilder> weak = self;
    container_->wait_active([weak](TunnelState st) {
      if (auto b = weak.lock()) b->cell_.set(st.is_active() ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
    });
    proxy_->syn_proxy(ProxyType::active(proxy_id_));
  }

 private:
  std::shared_ptr<TunnelContainer> container_;
  std::shared_ptr<ProxyBuilder> proxy_;
  DeviceId proxy_id_;
  BuilderStateCell cell_;
};

using testing::datagram;

TEST(ProxyLoopback, TwoStacksReachEachOtherThroughTheProxyAndDatagramsCrossBothWays) {
  auto proxy = ProxyDouble::open(testing::secp_device(8),
                                 Endpoint(vesk_base::Protocol::Udp, IpAddr::v4({127, 0, 0, 1}), 0))
                   .value();
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 2}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 3}));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->proxies->add_active_proxy(proxy->device()).has_value());
  ASSERT_TRUE(b->proxies->add_active_proxy(proxy->device()).has_value());
  auto host_a = std::make_shared<LoopbackProxyHost>(a);
  auto host_b = std::make_shared<LoopbackProxyHost>(b);

  // What both ends of the connection share: the caller's sequence and key.
  const Device device_a = a->answer_device(), device_b = b->answer_device();
  const MixAesKey key = a->keystore().create_key(device_b, true).value().key;
  std::optional<TempSeq> seq;

  a->make_builder = [&](const std::shared_ptr<TunnelContainer>& c, const BuildTunnelParams&) {
    seq = c->generate_sequence();
    auto found = a->keystore().create_key(device_b, true).value();
    protocol::SynTunnel syn{0, 0, b->local_id(), *seq, device_a, vesk_base::zarvy_time_now()};
    auto box = std::make_shared<protocol::PackageBox>(b->local_id(), found.key);
    auto ex = protocol::Exchange::from(syn, found.encrypted.bytes, found.key.mix_key);
    EXPECT_TRUE(ex.sign(a->keystore().signer()).has_value());
    box->push(std::move(ex)).push(syn);
    auto pb = ProxyBuilder::create(c, host_a, 0, box).value();
    return std::make_shared<ProxyOnlyBuilder>(c, pb, proxy->id());
  };
  // The called side holds the caller's key, as it would from the caller's Exchange.
  b->keystore().add_key(key, a->local_id());
  b->make_builder = [&](const std::shared_ptr<TunnelContainer>& c, const BuildTunnelParams&) {
    protocol::SynTunnel syn{0, 0, a->local_id(), *seq, device_b, vesk_base::zarvy_time_now()};
    auto box = std::make_shared<protocol::PackageBox>(a->local_id(), key);
    box->push(syn);
    auto pb = ProxyBuilder::create(c, host_b, 0, box).value();
    return std::make_shared<ProxyOnlyBuilder>(c, pb, proxy->id());
  };
  auto start = [](const std::shared_ptr<TunnelBuilder>& t) {
    auto p = std::static_pointer_cast<ProxyOnlyBuilder>(t);
    p->start(p);
  };
  a->start_builder = start;
  b->start_builder = start;

  TunnelGuard ga = a->manager->create_container(device_b.desc);
  ASSERT_TRUE(ga->container()->build_send(datagram(1), a->params(), false).has_value());
  ASSERT_TRUE(seq.has_value());
  TunnelGuard gb = b->manager->create_container(device_a.desc);
  ASSERT_TRUE(gb->container()->build_send(datagram(2), b->params(), false).has_value());

  ASSERT_TRUE(eventually([&] { return ga->container()->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 1 && a->datagrams().size() == 1; }));
  EXPECT_EQ(b->datagrams()[0].data, Bytes{1});
  EXPECT_EQ(b->datagrams()[0].from, a->local_id());
  EXPECT_EQ(a->datagrams()[0].data, Bytes{2});

  // A's way to B is the relay, marked with the proxy; only one relay was reserved for the pair.
  auto t = ga->container()->default_tunnel();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->proxy(), ProxyType::active(proxy->id()));
  EXPECT_EQ(proxy->relay_count(), 1u);
  EXPECT_GT(proxy->relayed(), 0u);
}

}  // namespace
}  // namespace vesk_wuq
