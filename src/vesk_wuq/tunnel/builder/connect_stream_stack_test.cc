// A stream opened from a real stack on 127.0.0.1 to a remote it knows only by id, through the
// super-node double, where the remote answers the call by connecting back to the caller's TCP
// listener: the connection back, its TcpAckConnection and the caller's TcpAckAckConnection as
// the remote sees them on the socket; and a remote whose direct ways are dead, reached through
// its passive proxy.
#include <gtest/gtest.h>

#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/tcp_connection.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/unreachable.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::Blackhole;
using vesk_wuq::testing::learn_outer;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::open_stack;
using vesk_wuq::testing::ProxyDouble;
using vesk_wuq::testing::run_on;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;
using vesk_wuq::testing::with_endpoints;

using testing::tcp_of;

// What the callee finds in a forwarded call: the caller's first box, its key taken.
struct CalledBox {
  protocol::PackageBox box;
  protocol::SessionData syn;
};

std::optional<CalledBox> open_call(Stack& callee, const protocol::SnCalled& called) {
  Bytes work(called.payload.size());
  protocol::MergeDecode ctx = called.payload_context();
  auto box = protocol::decode_udp_box(
      called.payload,
      protocol::PackageBoxDecodeContext{callee.keystore(), false, MutByteSpan(work.data(), work.size())}, &ctx);
  EXPECT_TRUE(box) << box.error().to_string();
  if (!box || box->packages.empty()) return std::nullopt;
  const auto* syn = box->packages.back().get_if<protocol::SessionData>();
  EXPECT_TRUE(syn && syn->syn_info);
  if (!syn || !syn->syn_info) return std::nullopt;
  callee.keystore().add_key(box->key, box->remote);
  return CalledBox{*box, *syn};
}

// a calls b through the double for a stream on port 80 with "hi"; b, known to the double with no
// endpoint, connects back to a's listener with a TcpAckConnection carrying "ok" and `result`.
// Only result 0 is an answer: a confirms it with TcpAckAckConnection result 0 under the stream's
// sequence and its stream reads "ok" first; a refusal is refused back and the stream goes on
// connecting.
TEST(ConnectStreamReverseTcp, CallersListenerTakesTheConnectionBackOnlyForAnAcceptingAnswer) {
  struct Case {
    const char* name;
    uint8_t result;
    uint8_t want_ack_ack;
    bool established;
  } cases[] = {{"accepted", 0, 0, true}, {"refused", 1, 1, false}, {"unknown result", 2, 1, false}};
  uint8_t n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(vesk_base::log::Level::Debug);
    auto sn = SnDouble::open(secp_device(n++), {loopback_ep(Protocol::Udp, 3)});
    ASSERT_TRUE(sn);
    TestDevice tb = secp_device(n++);
    auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    // Known to the double with no endpoint: a has nothing to greet.
    (*sn)->add_device(with_endpoints(b->local_device(), tb, {}));
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*sn)->device()};
    // The stream's wait is not what is tested: a loaded machine may take long.
    pa.config.stream.connect_timeout = std::chrono::seconds(60);
    pa.config.stream.retry_sn_timeout = std::chrono::seconds(60);
    auto a =
        open_stack(secp_device(n++), {loopback_ep(Protocol::Udp, 1), loopback_ep(Protocol::Tcp, 1)}, std::move(pa));
    ASSERT_TRUE(a);

    auto p = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
    a->stream_manager()->connect(80, Bytes{'h', 'i'}, BuildTunnelParams{b->local_device().desc, std::nullopt, std::nullopt},
                                 [p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p->set_value(std::move(r)); });
    ASSERT_TRUE(eventually([&] { return (*sn)->last_called().has_value(); }));
    auto called = open_call(*b, *(*sn)->last_called());
    ASSERT_TRUE(called);
    EXPECT_EQ(called->syn.payload, (Bytes{'h', 'i'}));

    // b's side of the connection back, through the tasks b's stack would run it with.
    auto back = run_on(vesk_runtime::next_executor(),
                       interface::tcp::Interface::connect_async(b->socket_namespace(), tcp_of(*a), a->local_device(),
                                                                called->box.key, b->alarms(), 10s));
    ASSERT_TRUE(back) << back.error().to_string();
    protocol::TcpAckConnection ack;
    ack.sequence = called->syn.syn_info->sequence;
    ack.to_session_id = called->syn.session_id;
    ack.result = c.result;
    ack.to_device_desc = b->local_device();
    ack.payload = {'o', 'k'};
    std::vector<protocol::DynamicPackage> first;
    first.emplace_back(ack);
    auto answer =
        run_on(vesk_runtime::next_executor(), (*back)->confirm_connect_async(b->keystore(), std::move(first), b->alarms(), 30s));
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(answer->packages.size(), 1u);
    const auto* ack_ack = answer->packages[0].get_if<protocol::TcpAckAckConnection>();
    ASSERT_TRUE(ack_ack);
    EXPECT_EQ(ack_ack->sequence, called->syn.syn_info->sequence);
    EXPECT_EQ(ack_ack->result, c.want_ack_ack);
    EXPECT_GE(logs.count("AcceptReverseTcpStream{"), 1u) << "the connection back is one of the builder's ways";

    auto f = p->get_future();
    if (!c.established) {
      EXPECT_EQ(logs.count(" remote refused the stream, result "), 1u);
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a refusal establishes nothing";
      continue;  // the stack's end cancels the stream
    }
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto mine = f.get();
    ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
    auto guard = StreamGuard::from(*mine);
    auto first_answer = testing::read_exact(guard, 2);
    ASSERT_TRUE(first_answer.has_value()) << first_answer.error().to_string();
    EXPECT_EQ(*first_answer, (Bytes{'o', 'k'}));
    EXPECT_EQ(logs.count(" connecting=>establish with TcpStream"), 1u);
    EXPECT_TRUE(eventually([&] { return logs.count("} connecting => establish") == 1u; }));
  }
}

// b publishes only a blackhole as the double knows it, and its proxy. a's stream builder asks the
// proxy once the double answered, with the stream's sequence; b, handed a's call (SynTunnel and
// SYN) as the super node forwards it, opens the stream from its SYN, its listener confirms, and
// b asks its passive proxy too; the relay carries b's SynTunnel and SYN-ACK to a, which
// establishes a's stream over the relay. a's first box reached the relay before b had asked for
// it and was lost there: the stream is made without a second SYN, so a retry interval longer
// than any wait of the test changes nothing.
TEST(ConnectStreamProxy, RemoteWithDeadDirectWaysGetsTheStreamThroughItsPassiveProxy) {
  LogCapture logs(vesk_base::log::Level::Debug);
  auto proxy = ProxyDouble::open(secp_device(210), Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 5}), 0));
  auto sn = SnDouble::open(secp_device(211), {loopback_ep(Protocol::Udp, 3)});
  ASSERT_TRUE(proxy && sn);
  Blackhole dead_a(6), dead_b(7);
  TestDevice ta = secp_device(212), tb = secp_device(213);
  auto long_waits = [](StackOpenParams& p) {
    // The time to establish is not what is tested: a loaded machine may take long.
    p.config.tunnel.container.connect_timeout = std::chrono::seconds(60);
    p.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    p.config.tunnel.container.sn_call_timeout = std::chrono::seconds(60);
    p.config.stream.connect_timeout = std::chrono::seconds(60);
    p.config.stream.retry_sn_timeout = std::chrono::seconds(60);
    p.config.stream.syn_retry_interval = std::chrono::hours(1);
  };
  StackOpenParams pb = StackOpenParams::create("b");
  pb.passive_pn = std::vector<Device>{(*proxy)->device()};
  pb.known_device = std::vector<Device>{(*proxy)->device()};
  long_waits(pb);
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, std::move(pb));
  ASSERT_TRUE(b);
  (*sn)->add_device(with_endpoints(b->local_device(), tb, {dead_b.endpoint}));
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_sn = std::vector<Device>{(*sn)->device()};
  pa.known_device = std::vector<Device>{(*proxy)->device()};
  long_waits(pa);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, std::move(pa));
  ASSERT_TRUE(a);
  learn_outer(*a);
  learn_outer(*b);

  auto listener = b->stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value());
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  listener->listener()->next([pre](std::optional<PreAcceptedStream> s) { pre->set_value(std::move(s)); });
  auto accepted = std::async(std::launch::async, [pre] {
    auto f = pre->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::optional<PreAcceptedStream>();
    auto s = f.get();
    if (s) s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    return s;
  });
  auto p = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  a->stream_manager()->connect(80, Bytes{'h', 'i'}, BuildTunnelParams{b->local_device().desc, std::nullopt, std::nullopt},
                               [p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p->set_value(std::move(r)); });
  std::optional<TempSeq> seq;
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : (*proxy)->log()) {
      if (l.from == a->local_id()) seq = l.seq;
    }
    return seq.has_value();
  }));
  EXPECT_GE(logs.count(" call sn session responsed, sn="), 1u);
  EXPECT_GE(logs.count(" create proxy builder"), 1u);

  // b hears of a's call under a's key, and of a at a blackhole only.
  const Device a_dead = with_endpoints(a->call_peer_info(), ta, {dead_a.endpoint});
  ASSERT_TRUE((*sn)->last_called().has_value());
  auto called = testing::forwarded_call_as(*b, *(*sn)->last_called(), a_dead);
  ASSERT_TRUE(called);
  auto handed = b->tunnel_manager()->on_called(*called);
  ASSERT_TRUE(handed.has_value()) << handed.error().to_string();

  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto mine = f.get();
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->question, (Bytes{'h', 'i'}));
  auto guard = StreamGuard::from(*mine);
  auto answer = testing::read_exact(guard, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));
  EXPECT_EQ(logs.count(" connecting=>establish with PackageStream"), 1u);
  auto container = a->tunnel_manager()->container_of(b->local_id());
  ASSERT_TRUE(container);
  auto def = (*container)->container()->default_tunnel();
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->proxy(), ProxyType::passive((*proxy)->id())) << "the stream rode the relay";
  EXPECT_GT((*proxy)->relayed(), 0u);
  EXPECT_TRUE(eventually([&] { return a->sn_client()->call()->calls_in_progress() == 0; }));
}

}  // namespace
}  // namespace vesk_wuq
