#include "vesk_wuq/tunnel/builder/proxy.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/testing/proxy_builder_fakes.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;
using Kind = SynProxyTunnel::Kind;
using Stack = vesk_wuq::testing::ProxyFakeStack;
using vesk_wuq::testing::FailingSigner;
using vesk_wuq::testing::RecordingWriter;

Endpoint udp_ep(uint8_t last, uint16_t port) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), port); }

struct Fixture {
  std::shared_ptr<Stack> stack = std::make_shared<Stack>();
  TestDevice remote = secp_device(1);
  TestDevice proxy = secp_device(8);
  Endpoint cmd = udp_ep(8, 5000);
  Endpoint relay = udp_ep(8, 6000);
  std::shared_ptr<TunnelContainer> c = TunnelContainer::create(stack, remote.device.desc, TunnelContainerConfig{});
  MixAesKey key{AesKey::random(), AesKey::random()};
  std::shared_ptr<protocol::PackageBox> first = std::make_shared<protocol::PackageBox>(remote.id, key);
  std::shared_ptr<ProxyBuilder> builder;

  explicit Fixture(std::vector<Endpoint> proxy_endpoints = {}) {
    if (proxy_endpoints.empty()) proxy_endpoints = {cmd};
    Device d = proxy.device;
    d.mut_connect_info()->endpoints = std::move(proxy_endpoints);
    stack->cache.add_static(proxy.id, d);
    first->push(protocol::SynTunnel{0, 0, remote.id, TempSeq(42), stack->local.device, 0});
  }
  // A container and its tunnels hold each other until the tunnels end, and a greeting holds its
  // tunnel until its next turn finds it ended.
  ~Fixture() {
    c->reset();
    stack->clock.advance(milliseconds(200));
  }
  ProxyBuilder& make() {
    builder = ProxyBuilder::create(c, stack, 77, first).value();
    return *builder;
  }
  ZarvyResult<void> syn(ProxyType p) {
    ZarvyResult<void> got = ZarvyError(ZarvyErrorCode::Failed, "not called");
    builder->syn_proxy(std::move(p), [&](ZarvyResult<void> r) { got = r; });
    return got;
  }
  std::shared_ptr<SynProxyTunnel> action() { return builder->actions().at(0); }
  protocol::AckProxy ack() const { return protocol::AckProxy{TempSeq(42), remote.id, relay, std::nullopt}; }
};

// A silent proxy: the SynProxy at once, then every 200 ms until 5 s have passed; then the
// proxy's keys are dropped, and a late answer still opens the tunnel through it.
TEST(ProxyBuilder, SilentProxyGetsTwentyFiveSynProxiesThenItsKeysAreDropped) {
  Fixture f;
  f.make();
  ASSERT_TRUE(f.syn(ProxyType::active(f.proxy.id)).has_value());
  f.stack->clock.fire_due();
  // The proxy confirmed the key meanwhile; the reset takes that back.
  auto k = f.stack->store.get_key_by_remote(f.proxy.id, false).value();
  f.stack->store.get_key_by_mix_hash(k.key.mix_key.mix_hash(protocol::unix_minute(vesk_base::real_clock())), false, true);
  for (int i = 0; i < 49; ++i) f.stack->clock.advance(milliseconds(100));  // 4.9 s
  EXPECT_FALSE(f.stack->store.get_key_by_remote(f.proxy.id, false)->encrypted.is_unconfirmed());
  for (int i = 0; i < 20; ++i) f.stack->clock.advance(milliseconds(100));  // 6.9 s

  std::vector<milliseconds> expected;
  for (int t = 0; t <= 4800; t += 200) expected.push_back(milliseconds(t));
  EXPECT_EQ(f.stack->writer->times_to(f.cmd), expected);
  EXPECT_EQ(f.action()->sends(), 25u);
  EXPECT_TRUE(f.stack->store.get_key_by_remote(f.proxy.id, false)->encrypted.is_unconfirmed());

  // Every send is the one box: an Exchange for the new key, then the SynProxy that carries the
  // first box's sequence and mix key.
  const auto& box = f.stack->writer->sent.front().box;
  EXPECT_EQ(box.remote, f.proxy.id);
  ASSERT_EQ(box.packages.size(), 2u);
  const auto& ex = box.packages[0].as<protocol::Exchange>();
  EXPECT_TRUE(ex.verify(f.remote.id));
  const auto& syn = box.packages[1].as<protocol::SynProxy>();
  EXPECT_EQ(syn.seq, TempSeq(42));
  EXPECT_EQ(syn.to_peer_id, f.remote.id);
  EXPECT_EQ(syn.to_peer_timestamp, 77u);
  EXPECT_EQ(syn.mix_key, f.key.mix_key);
  EXPECT_EQ(syn.from_peer_info.desc_device_id().value(), f.stack->local.id);
  EXPECT_EQ(f.stack->writer->sent.back().box, box);

  EXPECT_EQ(f.action()->kind(), Kind::SynProxy);
  ASSERT_TRUE(f.builder->on_package(f.ack(), f.proxy.id).has_value());
  EXPECT_EQ(f.action()->kind(), Kind::SynTunnel);
}

TEST(ProxyBuilder, AnAcceptedAnswerGreetsTheRelayThroughATunnelMarkedWithTheProxy) {
  for (ProxyType kind : {ProxyType::active(secp_device(8).id), ProxyType::passive(secp_device(8).id)}) {
    Fixture f;
    f.make();
    ASSERT_TRUE(f.syn(kind).has_value());
    f.stack->clock.fire_due();
    ASSERT_TRUE(f.builder->on_package(f.ack(), f.proxy.id).has_value());
    auto t = f.c->tunnel_of(EndpointPair(udp_ep(1, 1000), f.relay));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->proxy(), kind);
    f.stack->clock.advance(milliseconds(200));
    auto greetings = f.stack->writer->times_to(f.relay);
    ASSERT_EQ(greetings.size(), 2u);  // at once, then after the interval
    for (const auto& s : f.stack->writer->sent) {
      if (s.to == f.relay) {
        EXPECT_EQ(s.box, *f.first);
      }
    }
    // The SynProxy stopped at its next turn.
    EXPECT_EQ(f.action()->sends(), 1u);

    // A second answer changes nothing and opens no second tunnel.
    auto again = f.builder->on_package(f.ack(), f.proxy.id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().msg(), "tunnel's not syn proxy");
    EXPECT_EQ(f.c->tunnel_count(), 1u);
  }
}

// Answers that must not open a tunnel; the ones that leave the contact in SynProxy let the
// SynProxy go on.
TEST(ProxyBuilder, AnswersThatOpenNoTunnel) {
  const DeviceId proxy_id = secp_device(8).id;
  struct Case {
    const char* name;
    std::function<void(protocol::AckProxy&)> change;
    bool from_other_device;
    ZarvyErrorCode code;
    std::string message;
    Kind after;
    std::optional<ZarvyErrorCode> canceled;
  };
  auto relay = [](Endpoint e) { return [e](protocol::AckProxy& a) { a.proxy_endpoint = e; }; };
  std::vector<Case> cases{
      {"from a device never contacted", [](protocol::AckProxy&) {}, true, ZarvyErrorCode::NotFound,
       "action not exists", Kind::SynProxy, std::nullopt},
      {"another sequence", [](protocol::AckProxy& a) { a.seq = TempSeq(43); }, false, ZarvyErrorCode::InvalidInput,
       "sequence mismatch", Kind::SynProxy, std::nullopt},
      {"refused without a code",
       [](protocol::AckProxy& a) { a.proxy_endpoint.reset(); }, false, ZarvyErrorCode::InvalidInput,
       "no proxy endpoint", Kind::Canceled, ZarvyErrorCode::Failed},
      {"refused with a code",
       [](protocol::AckProxy& a) {
         a.proxy_endpoint.reset();
         a.err = ZarvyErrorCode::Reject;
       },
       false, ZarvyErrorCode::InvalidInput, "no proxy endpoint", Kind::Canceled, ZarvyErrorCode::Reject},
      {"a TCP relay", relay(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 8}), 6000)), false,
       ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy, std::nullopt},
      {"an IPv6 relay", relay(Endpoint(Protocol::Udp, IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 6000)),
       false, ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy, std::nullopt},
      {"the unspecified address", relay(Endpoint(Protocol::Udp, IpAddr::v4({0, 0, 0, 0}), 6000)), false,
       ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy, std::nullopt},
      {"a multicast address", relay(Endpoint(Protocol::Udp, IpAddr::v4({224, 0, 0, 1}), 6000)), false,
       ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy, std::nullopt},
      {"the broadcast address", relay(Endpoint(Protocol::Udp, IpAddr::v4({255, 255, 255, 255}), 6000)), false,
       ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy, std::nullopt},
      {"port 0", relay(udp_ep(8, 0)), false, ZarvyErrorCode::InvalidInput, "invalid proxy endpoint", Kind::SynProxy,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.make();
    ASSERT_TRUE(f.syn(ProxyType::active(proxy_id)).has_value());
    f.stack->clock.fire_due();
    auto a = f.ack();
    tc.change(a);
    auto r = f.builder->on_package(a, tc.from_other_device ? f.remote.id : f.proxy.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), tc.code);
    EXPECT_EQ(r.error().msg(), tc.message);
    EXPECT_EQ(f.action()->kind(), tc.after);
    EXPECT_EQ(f.c->tunnel_count(), 0u);
    if (tc.canceled) {
      EXPECT_EQ(f.action()->canceled()->code(), *tc.canceled);
    }
    f.stack->clock.advance(milliseconds(400));
    EXPECT_EQ(f.action()->sends(), tc.after == Kind::SynProxy ? 3u : 1u);
  }
}

TEST(ProxyBuilder, ContactsThatCannotStart) {
  const DeviceId proxy_id = secp_device(8).id;
  {
    SCOPED_TRACE("no IPv4 interface that knows its outer endpoint");
    Fixture f;
    auto v6 = std::make_shared<RecordingWriter>(Endpoint(Protocol::Udp, IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1),
                                       f.stack->clock);
    f.stack->interfaces = {{v6, v6->ep}, {f.stack->writer, std::nullopt}};
    f.make();
    auto r = f.syn(ProxyType::active(proxy_id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::ErrorState);
    EXPECT_EQ(r.error().msg(), "no local interface");
  }
  {
    SCOPED_TRACE("a proxy the device cache does not know");
    Fixture f;
    f.make();
    auto r = f.syn(ProxyType::active(secp_device(9).id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), "proxy Device not found");
  }
  {
    SCOPED_TRACE("a proxy whose first endpoint is not UDP");
    Fixture f({Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 8}), 5000), udp_ep(8, 5000)});
    f.make();
    auto r = f.syn(ProxyType::active(proxy_id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidInput);
    EXPECT_TRUE(f.builder->actions().empty());
  }
  {
    SCOPED_TRACE("a proxy contacted already, even as the other kind");
    Fixture f;
    f.make();
    ASSERT_TRUE(f.syn(ProxyType::active(proxy_id)).has_value());
    auto r = f.syn(ProxyType::passive(proxy_id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::AlreadyExists);
    EXPECT_EQ(f.builder->actions().size(), 1u);
  }
  {
    SCOPED_TRACE("a first box without a SynTunnel");
    Fixture f;
    f.first->packages.clear();
    EXPECT_FALSE(ProxyBuilder::create(f.c, f.stack, 0, f.first).has_value());
  }
}

// The Exchange a new key needs cannot be signed: nothing leaves, rather than a box the proxy
// must refuse.
TEST(ProxyBuilder, SigningFailureSendsNothing) {
  Fixture f;
  f.stack->sign_with = std::make_shared<FailingSigner>();
  f.make();
  ASSERT_TRUE(f.syn(ProxyType::active(f.proxy.id)).has_value());
  f.stack->clock.advance(std::chrono::seconds(6));
  EXPECT_TRUE(f.stack->writer->sent.empty());
  EXPECT_EQ(f.action()->kind(), Kind::SynProxy);
}

}  // namespace
}  // namespace vesk_wuq
