// Two stacks of ours in two network namespaces joined by a veth pair, with loss on each
// receiver's input: the handshake still brings both containers Active, and with a shortened
// keep-alive a retained tunnel stays Active through 5% loss; through a delaying path (15 to 25 ms
// each way) and the same loss, a UDP and a direct TCP tunnel reach Active and the keep-alive
// holds.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;
using vesk_wuq::testing::NetnsPair;

protocol::Datagram datagram(uint8_t tag) {
  protocol::Datagram d;
  d.data = {tag};
  return d;
}

TEST(NetnsStacksTest, TunnelsReachActiveAndKeepAliveHoldsAtFivePercentLoss) {
  if (auto why = NetnsPair::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
  NetnsPair net(5);
  ASSERT_TRUE(net.ok());
  StackConfig config;
  auto& tc = config.tunnel.container;
  tc.udp_ping_interval = milliseconds(100);
  tc.udp_ping_timeout = milliseconds(800);
  tc.connect_timeout = std::chrono::seconds(30);
  tc.udp_connect_timeout = std::chrono::seconds(30);
  auto a = net.in_a([&] { return LoopbackStack::open(1, NetnsPair::kA, config); });
  auto b = net.in_b([&] { return LoopbackStack::open(2, NetnsPair::kB, config); });
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  ASSERT_TRUE(c->build_send(datagram(1), b->params(), false).has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  auto t = c->default_tunnel();
  ASSERT_TRUE(t.has_value());
  TunnelState seen = (*t)->state();
  (*t)->retain_keeper();  // the container retains its default too; this one is the test's own
  // 30 ping intervals, each ping or answer lost with about 10% chance: the tunnel must hold.
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ((*t)->state(), seen);
  EXPECT_EQ(c->state(), seen);
  (*t)->release_keeper();
}

TEST(NetnsStacksTest, UdpAndTcpTunnelsReachActiveThroughDelayAndLoss) {
  if (auto why = NetnsPair::missing(true); !why.empty()) GTEST_SKIP() << "delayed namespaces unusable: " << why;
  NetnsPair net(5, "20+5");
  ASSERT_TRUE(net.ok());
  StackConfig config;
  auto& tc = config.tunnel.container;
  tc.udp_ping_interval = milliseconds(200);
  tc.udp_ping_timeout = milliseconds(1600);
  tc.connect_timeout = std::chrono::seconds(30);
  tc.udp_connect_timeout = std::chrono::seconds(30);
  tc.tcp_connect_timeout = std::chrono::seconds(30);
  tc.tcp_confirm_timeout = std::chrono::seconds(30);
  auto a = net.in_a([&] { return LoopbackStack::open(1, NetnsPair::kA, config); });
  auto b = net.in_b([&] { return LoopbackStack::open(2, NetnsPair::kB, config); });
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  ASSERT_TRUE(c->build_send(datagram(1), b->params(), false).has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return !b->datagrams().empty(); }));

  // A direct TCP tunnel beside it; its connect starts inside a's namespace, where its socket is.
  auto created = c->create_tunnel(EndpointPair(a->tcp_endpoint(), b->tcp_endpoint()), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto tcp_tunnel = created->first;
  ASSERT_TRUE(net.in_a([&] { return tcp_tunnel.as<tcp::Tunnel>()->connect().has_value(); }));
  ASSERT_TRUE(eventually([&] { return tcp_tunnel->state().is_active(); }));

  auto t = c->default_tunnel();
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE((*t)->local().is_udp()) << "UDP stays the default beside TCP";
  TunnelState seen = (*t)->state();
  (*t)->retain_keeper();
  // 15 ping intervals through the delay, each ping or answer lost with about 10% chance.
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ((*t)->state(), seen);
  EXPECT_EQ(c->state(), seen);
  EXPECT_TRUE(tcp_tunnel->state().is_active());
  (*t)->release_keeper();
}

}  // namespace
}  // namespace vesk_wuq
