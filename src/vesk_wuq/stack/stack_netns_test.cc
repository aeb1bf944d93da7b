// Two stacks, each opened inside a network namespace of its own with 5 % loss on its input: a
// direct TCP tunnel between their published TCP endpoints goes Active and carries a datagram
// from one datagram service to the other.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::NetnsPair;

// A stack on `ip` with one UDP and one TCP endpoint; null when the open fails.
std::shared_ptr<Stack> open_on(IpAddr ip, uint8_t n) {
  StackOpenParams params = StackOpenParams::create("test");
  auto& tc = params.config.tunnel.container;
  tc.connect_timeout = tc.tcp_connect_timeout = tc.tcp_confirm_timeout = std::chrono::seconds(30);
  auto s = testing::open_on(ip, n, std::move(params));
  return s ? *s : nullptr;
}

Endpoint published_tcp(const Stack& s) {
  for (const auto& ep : s.local_device().connect_info()->endpoints) {
    if (ep.is_tcp()) return ep;
  }
  return Endpoint();
}

TEST(StackNetnsTest, DirectTcpTunnelCarriesADatagramAcrossNamespacesAtFivePercentLoss) {
  if (auto why = NetnsPair::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
  NetnsPair net(5);
  ASSERT_TRUE(net.ok());
  auto a = net.in_a([] { return open_on(NetnsPair::kA, 51); });
  auto b = net.in_b([] { return open_on(NetnsPair::kB, 52); });
  ASSERT_TRUE(a && b);
  const Endpoint a_tcp = published_tcp(*a), b_tcp = published_tcp(*b);
  ASSERT_NE(b_tcp.addr().port(), 0);

  TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
  auto c = g->container();
  auto created = c->create_tunnel(EndpointPair(a_tcp, b_tcp), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  // The connect's socket is made in a's namespace.
  ASSERT_TRUE(net.in_a([&] { return created->first.as<tcp::Tunnel>()->connect().has_value(); }));
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));

  auto bound = b->datagram_manager()->bind(7);
  auto sender = a->datagram_manager()->bind(0);
  ASSERT_TRUE(bound && sender);
  DatagramOptions options;
  ASSERT_TRUE(sender->tunnel().send_to(Bytes{8, 9}, options, b->local_id(), 7).has_value());
  std::vector<Datagram> got;
  ASSERT_TRUE(eventually([&] {
    if (auto r = bound->tunnel().recv_v(nullptr)) got = *r;
    return !got.empty();
  }));
  EXPECT_EQ(got[0].data, (Bytes{8, 9}));
  EXPECT_EQ(got[0].source.remote, a->local_id());
}

}  // namespace
}  // namespace vesk_wuq
