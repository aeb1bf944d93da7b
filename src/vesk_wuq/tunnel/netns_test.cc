// Two stacks of ours in two network namespaces joined by a veth pair, with loss on each
// receiver's input: the handshake still brings both containers Active, and with a shortened
// keep-alive a retained tunnel stays Active through 5% loss; through a delaying path (15 to 25 ms
// each way) and the same loss, a UDP and a direct TCP tunnel reach Active and the keep-alive
// holds.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;
using vesk_wuq::testing::NetnsPair;

// The datagrams go to vport 0.
protocol::Datagram datagram(uint8_t tag) { return testing::datagram(tag, 0); }

// The keep-alive shortened to `ping`, its time-out 8 pings, and connects given all the time they
// need through loss.
StackConfig shortened(milliseconds ping) {
  StackConfig config;
  auto& tc = config.tunnel.container;
  tc.udp_ping_interval = ping;
  tc.udp_ping_timeout = ping * 8;
  tc.connect_timeout = tc.udp_connect_timeout = std::chrono::seconds(30);
  tc.tcp_connect_timeout = tc.tcp_confirm_timeout = std::chrono::seconds(30);
  return config;
}

// A stack in each namespace, a's container for b Active over UDP after a first datagram.
struct ActivePair {
  std::shared_ptr<LoopbackStack> a, b;
  TunnelGuard guard;
  std::shared_ptr<TunnelContainer> container;
  bool ok = false;
  std::string why;  // what did not happen, when not ok
  ActivePair(NetnsPair& net, const StackConfig& config) {
    a = net.in_a([&] { return LoopbackStack::open(1, NetnsPair::kA, config); });
    b = net.in_b([&] { return LoopbackStack::open(2, NetnsPair::kB, config); });
    if (!a || !b) {
      why = "a stack did not open";
      return;
    }
    guard = a->manager->create_container(b->answer_device().desc);
    container = guard->container();
    if (auto sent = container->build_send(datagram(1), b->params(), false); !sent) {
      why = "build_send: " + sent.error().to_string();
    } else if (!eventually([&] { return container->state().is_active(); })) {
      why = "a's container never Active: " + container->state().to_string();
    } else if (!eventually(
                   [&] {
                     // A datagram is not resent: through loss it takes as many as it takes.
                     if (!b->datagrams().empty()) return true;
                     (void)container->build_send(datagram(2), b->params(), false);
                     return false;
                   },
                   std::chrono::seconds(60), milliseconds(100))) {
      why = "b got no datagram";
    } else {
      ok = true;
    }
  }
};

// A retained default tunnel keeps its state for `span` (many ping intervals, each ping or answer
// lost with about twice the loss rate's chance).
void keep_alive_holds(const std::shared_ptr<TunnelContainer>& c, milliseconds span) {
  auto t = c->default_tunnel();
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE((*t)->local().is_udp()) << "UDP stays the default";
  TunnelState seen = (*t)->state();
  (*t)->retain_keeper();  // the container retains its default too; this one is the test's own
  std::this_thread::sleep_for(span);
  EXPECT_EQ((*t)->state(), seen);
  EXPECT_EQ(c->state(), seen);
  (*t)->release_keeper();
}

TEST(NetnsStacksTest, TunnelsReachActiveAndKeepAliveHoldsAtFivePercentLoss) {
  if (auto why = NetnsPair::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
  NetnsPair net(5);
  ASSERT_TRUE(net.ok());
  ActivePair p(net, shortened(milliseconds(100)));
  ASSERT_TRUE(p.ok) << p.why;
  keep_alive_holds(p.container, milliseconds(3000));
}

TEST(NetnsStacksTest, UdpAndTcpTunnelsReachActiveThroughDelayAndLoss) {
  if (auto why = NetnsPair::missing(true); !why.empty()) GTEST_SKIP() << "delayed namespaces unusable: " << why;
  NetnsPair net(5, "20+5");
  ASSERT_TRUE(net.ok());
  ActivePair p(net, shortened(milliseconds(200)));
  ASSERT_TRUE(p.ok) << p.why;
  // A direct TCP tunnel beside it; its connect starts inside a's namespace, where its socket is.
  auto created =
      p.container->create_tunnel(EndpointPair(p.a->tcp_endpoint(), p.b->tcp_endpoint()), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  DynamicTunnel tcp_tunnel = created->first;
  ASSERT_TRUE(net.in_a([&] { return tcp_tunnel.as<tcp::Tunnel>()->connect().has_value(); }));
  ASSERT_TRUE(eventually([&] { return tcp_tunnel->state().is_active(); }));
  keep_alive_holds(p.container, milliseconds(3000));
  EXPECT_TRUE(tcp_tunnel->state().is_active());
}

}  // namespace
}  // namespace vesk_wuq
