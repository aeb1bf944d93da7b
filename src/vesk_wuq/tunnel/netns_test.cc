// Two stacks of ours in two network namespaces joined by a veth pair, with loss on each
// receiver's input: the handshake still brings both containers Active, and with a shortened
// keep-alive a retained tunnel stays Active through 5% loss; through a delaying path (15 to 25 ms
// each way) and the same loss, a UDP and a direct TCP tunnel reach Active and the keep-alive
// holds. Over a slow link (a 2 Mbit/s token bucket whose queue holds more than a socket's send
// buffer) UDP sends from a worker never hold it: a ticker on the same worker keeps its times
// while the sends fill the link, and a stream still crosses it byte-exact.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "vesk_base/testing/eventually.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/interface/udp.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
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

// The slow link: 2 Mbit/s each way, a queue of seconds, so that what one send pass hands over
// backs up into the sending socket's buffer instead of being dropped by the queue.
constexpr const char* kSlowRate = "2mbit";
constexpr const char* kDeepQueue = "10s";

std::string missing_slow_link() {
  if (auto why = NetnsPair::missing(); !why.empty()) return "network namespaces unusable: " + why;
  if (auto why = NetnsPair::missing_shaping(); !why.empty()) return "links cannot be shaped: " + why;
  return {};
}

// The worst lateness of a 10 ms ticker on the worker it runs on, until `stop`.
vesk_runtime::Task<milliseconds> ticker(std::shared_ptr<std::atomic<bool>> stop) {
  milliseconds worst{0};
  auto due = std::chrono::steady_clock::now();
  while (!stop->load()) {
    due += milliseconds(10);
    co_await vesk_runtime::sleep(due - std::chrono::steady_clock::now());
    const auto late = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - due);
    worst = std::max(worst, late);
    due = std::max(due, std::chrono::steady_clock::now());
  }
  co_return worst;
}

TEST(NetnsSlowLinkTest, UdpSendsFillingTheLinkLeaveTheirWorkerOnTime) {
  if (auto why = missing_slow_link(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.shape(kSlowRate, kDeepQueue));
  auto bound = net.in_a([] {
    return std::optional(udp::Interface::bind(vesk_base::Endpoint(vesk_base::Protocol::Udp, NetnsPair::kA, 0),
                                              std::nullopt, std::nullopt, UdpInterfaceConfig{}));
  });
  ASSERT_TRUE(bound && *bound) << (bound ? bound->error().to_string() : "no namespace");
  std::shared_ptr<udp::Interface> iface = **bound;
  const vesk_base::Endpoint to(vesk_base::Protocol::Udp, NetnsPair::kB, 9);

  // 640 datagrams of 1,400 bytes (896 KB, 3.5 s of the link), in send passes of 64 as the
  // tunnels hand them over, from a task on the ticker's worker.
  constexpr size_t kPasses = 10, kPerPass = 64, kLen = 1400;
  const std::vector<uint8_t> bytes(kLen, 0x5a);
  auto send = [](std::shared_ptr<udp::Interface> i, vesk_base::Endpoint dest,
                 const std::vector<uint8_t>* data) -> vesk_runtime::Task<size_t> {
    std::vector<ByteSpan> datagrams(kPerPass, ByteSpan(*data));
    std::vector<ZarvyResult<size_t>> results(kPerPass, ZarvyResult<size_t>(size_t{0}));
    size_t ok = 0;
    for (size_t p = 0; p < kPasses; ++p) {
      i->send_bufs_to(datagrams, dest, results);
      for (const auto& r : results) ok += r && *r == kLen;
      co_await vesk_runtime::sleep(milliseconds(1));
    }
    co_return ok;
  };
  const vesk_runtime::Executor worker = vesk_runtime::next_executor();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ticks = vesk_runtime::spawn_on(worker, ticker(stop));
  auto sent = vesk_runtime::spawn_on(worker, send(iface, to, &bytes)).wait();
  // A few more ticks after the sends, while the link still drains.
  std::this_thread::sleep_for(milliseconds(100));
  stop->store(true);
  auto worst = ticks.wait();
  ASSERT_TRUE(sent.has_value() && worst.has_value());
  // Each datagram reports what a single send would: sent, or dropped as a full queue drops it.
  EXPECT_EQ(*sent, kPasses * kPerPass);
  EXPECT_GT(iface->full_buffer_drops(), 0u) << "the link never backed up into the socket";
  EXPECT_LT(worst->count(), 50) << "the ticker on the sending worker was held";
  iface->stop();
}

TEST(NetnsSlowLinkTest, StreamCrossesTheSlowLinkByteExact) {
  if (auto why = missing_slow_link(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.shape(kSlowRate, kDeepQueue));
  auto b = net.in_b([&] { return testing::open_udp_stack(231, NetnsPair::kB); });
  ASSERT_TRUE(b);
  auto a = net.in_a([&] { return testing::open_udp_stack(232, NetnsPair::kA, b->local_device()); });
  ASSERT_TRUE(a);
  auto s = testing::open_stream_pair(*a, *b, 80, std::chrono::seconds(120));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // 1 MiB each way at once: about 4 s of the link in each direction.
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, 1u << 20), "");
}

}  // namespace
}  // namespace vesk_wuq
