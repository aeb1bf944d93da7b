// A connect builder's UDP greeting on a manual clock: when its box goes out, and when it stops.
#include "vesk_wuq/tunnel/builder/actions.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/udp_tunnel_fakes.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;

struct Greeting {
  vesk_base::testing::ManualClock clock;
  vesk_wuq::testing::TestDevice remote = secp_device(51);
  std::shared_ptr<testing::RecordingUdpContainer> container =
      std::make_shared<testing::RecordingUdpContainer>(remote.id);
  std::shared_ptr<testing::RecordingUdpWriter> writer = std::make_shared<testing::RecordingUdpWriter>();
  std::shared_ptr<udp::Tunnel> tunnel;
  MixAesKey key{AesKey::random(), AesKey::random()};
  std::shared_ptr<protocol::PackageBox> box = std::make_shared<protocol::PackageBox>(remote.id, key);
  vesk_base::SteadyTime start = clock.now();

  Greeting() {
    writer->clock = &clock;
    tunnel = udp::Tunnel::create(container, container, writer, Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 2}), 2000),
                                 ProxyType::none(), clock);
    box->push(protocol::SynTunnel{0, 0, remote.id, TempSeq(5), container->local.device, 0});
  }
  std::vector<milliseconds> sent() const {
    std::vector<milliseconds> at;
    for (auto t : writer->sent_at) at.push_back(std::chrono::duration_cast<milliseconds>(t - start));
    return at;
  }
  // The remote answers: the tunnel goes Active under `k`.
  void answer(const MixAesKey& k) {
    protocol::PackageBox b(remote.id, k);
    b.push(protocol::SynTunnel{0, 0, container->local.id, TempSeq(5), remote.device, 0});
    ASSERT_TRUE(tunnel->on_udp_package_box(udp::UdpPackageBox{std::move(b), nullptr, Endpoint()}).has_value());
    ASSERT_TRUE(tunnel->state().is_active());
  }
};

TEST(SynUdpTunnelTest, GreetsEveryIntervalWhileConnectingAndStopsWhenActive) {
  Greeting g;
  auto action = SynUdpTunnel::create(g.tunnel, g.box, milliseconds(200), g.clock);
  g.clock.fire_due();
  EXPECT_EQ(g.sent(), (std::vector<milliseconds>{milliseconds(0)})) << "the first send at once";
  g.clock.advance(milliseconds(450));
  EXPECT_EQ(g.sent(), (std::vector<milliseconds>{milliseconds(0), milliseconds(200), milliseconds(400)}));
  action.reset();  // the greeting goes on without the builder's handle
  g.clock.advance(milliseconds(200));
  EXPECT_EQ(g.sent().size(), 4u);
  g.answer(g.key);
  const size_t at_active = g.writer->boxes.size();  // the answer's own AckTunnel included
  g.clock.advance(milliseconds(1000));
  EXPECT_EQ(g.writer->boxes.size(), at_active) << "no greeting once Active";
}

TEST(SynUdpTunnelTest, SilentRemoteIsGreetedUntilTheTunnelsConnectTimeout) {
  Greeting g;
  auto action = SynUdpTunnel::create(g.tunnel, g.box, milliseconds(200), g.clock);
  g.clock.advance(g.container->cfg.udp_connect_timeout + milliseconds(1000));
  EXPECT_TRUE(g.tunnel->state().is_dead());
  std::vector<milliseconds> want;
  for (int ms = 0; ms < 5000; ms += 200) want.push_back(milliseconds(ms));
  std::vector<milliseconds> got = g.sent();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<milliseconds>(got.begin(), got.begin() + want.size()), want);
  EXPECT_LE(got.back(), milliseconds(5000)) << "nothing after the tunnel died";
  EXPECT_EQ(action->sends(), got.size());
}

TEST(SynUdpTunnelTest, ActiveTunnelTakesANewKeyWithoutAGreeting) {
  struct Case {
    const char* name;
    bool same_key;
  } cases[] = {{"another key: switched", false}, {"same key: nothing to do", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Greeting g;
    MixAesKey first{AesKey::random(), AesKey::random()};
    g.answer(c.same_key ? g.key : first);
    const size_t before = g.writer->boxes.size();
    auto action = SynUdpTunnel::create(g.tunnel, g.box, milliseconds(200), g.clock);
    g.clock.advance(milliseconds(1000));
    EXPECT_EQ(g.writer->boxes.size(), before);
    EXPECT_EQ(action->sends(), 0u);
    EXPECT_EQ(action->local(), g.tunnel->local());
    EXPECT_EQ(action->remote(), g.tunnel->remote());
  }
}

}  // namespace
}  // namespace vesk_wuq
