// Two stacks opened for real on 127.0.0.x with their own tunnel and stream builders: a stream
// opened on a virtual port carries the first question, the listener's side confirms with the
// first answer, and bytes flow both ways through the stream guards.
#include "vesk_wuq/stack/stream_builders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/tunnel/tcp.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::open_stack;
using vesk_wuq::testing::ProxyDouble;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;

// a's container to b Active over the tunnel that `scope`-published endpoints give, both ways.
void activate(Stack& a, Stack& b) {
  TunnelGuard g = a.tunnel_manager()->create_container(b.local_device().desc);
  ASSERT_TRUE(g->container()->build_send(protocol::DynamicPackage(testing::datagram(1)),
                                         BuildTunnelParams{b.local_device().desc, std::nullopt, b.local_device()},
                                         false));
  ASSERT_TRUE(eventually([&] {
    auto back = b.tunnel_manager()->container_of(a.local_id());
    return g->container()->state().is_active() && back && (*back)->container()->state().is_active();
  }));
}

// a opens a stream on b's port 80 with "hi"; b's listener confirms it with "ok", which a reads
// first; then 64 KiB go from a to b and "bye" back.
void question_answer_and_bytes(Stack& a, Stack& b) {
  auto pair = testing::open_stream_pair(a, b, 80);
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  Bytes big(64 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(testing::write_all(pair->mine, big).has_value());
  auto got = testing::read_exact(pair->theirs, big.size());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == big);
  ASSERT_TRUE(testing::write_all(pair->theirs, Bytes{'b', 'y', 'e'}).has_value());
  auto back = testing::read_exact(pair->mine, 3);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, (Bytes{'b', 'y', 'e'}));
}

// Two stacks that publish one static WAN endpoint each, of `p`; a knows b, and repeats its stream
// handshakes every `a_retry`.
std::pair<std::shared_ptr<Stack>, std::shared_ptr<Stack>> pair_of(
    Protocol p, uint8_t n, Duration a_retry = StreamConfig{}.syn_retry_interval) {
  auto b = open_stack(secp_device(n + 1), {loopback_ep(p, 2, EndpointScope::StaticWan)}, StackOpenParams::create("b"));
  if (!b) return {};
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_device = std::vector<Device>{b->local_device()};
  pa.config.stream.syn_retry_interval = a_retry;
  auto a = open_stack(secp_device(n), {loopback_ep(p, 1, EndpointScope::StaticWan)}, std::move(pa));
  return {a, b};
}

TEST(StackStreamBuilders, PackageWayOverAnActiveUdpTunnelCarriesQuestionAnswerAndBytes) {
  LogCapture logs(vesk_base::log::Level::Info);
  auto [a, b] = pair_of(Protocol::Udp, 140);
  ASSERT_TRUE(a && b);
  activate(*a, *b);
  question_answer_and_bytes(*a, *b);
  EXPECT_EQ(logs.count(" connecting=>establish with PackageStream"), 1u);
  EXPECT_EQ(logs.count(" accepting=>establish with provider PackageStream"), 1u);
  EXPECT_EQ(logs.count("} Connecting1=>PreEstablish"), 1u);
  EXPECT_EQ(logs.count("} PreEstablish=>Establish"), 1u);
  EXPECT_EQ(logs.count("} unconfirmed => Confirmed"), 1u);
  EXPECT_TRUE(eventually([&] { return logs.count("} Connecting => Establish") == 1u; }));
}

// TCP-only stacks: the stream takes a connection of its own to b's listener, TcpSynConnection
// as its first box and b's TcpAckConnection as the answer, and is carried on it.
TEST(StackStreamBuilders, TcpWayToTheRemotesListenerCarriesQuestionAnswerAndBytes) {
  LogCapture logs(vesk_base::log::Level::Debug);
  auto [a, b] = pair_of(Protocol::Tcp, 142);
  ASSERT_TRUE(a && b);
  activate(*a, *b);
  question_answer_and_bytes(*a, *b);
  EXPECT_EQ(logs.count("} Connecting1=>PreEstablish"), 1u);
  EXPECT_EQ(logs.count("} PreEstablish=>Connecting2"), 1u);
  EXPECT_EQ(logs.count(" connecting=>establish with TcpStream"), 1u);
  EXPECT_EQ(logs.count(" accepting=>establish with provider TcpStream"), 1u);
  EXPECT_TRUE(eventually([&] { return logs.count("AcceptStreamBuilder{") > 0 && logs.count("} Connecting => Establish") == 1u; }));
}

// No tunnel yet: the stream's connect builder greets b's static WAN endpoints with a box that
// opens the tunnel and the stream at once, and the first way b answers carries the stream; no
// super node is called.
TEST(StackStreamBuilders, ConnectWithNoTunnelBuildsTheTunnelAndTheStreamTogether) {
  struct Case {
    const char* name;
    Protocol p;
    const char* carrier;
  } cases[] = {{"udp", Protocol::Udp, "PackageStream"}, {"tcp", Protocol::Tcp, "TcpStream"}};
  uint8_t n = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(vesk_base::log::Level::Info);
    auto sn = SnDouble::open(secp_device(n++), {loopback_ep(Protocol::Udp, 3, EndpointScope::Lan)});
    ASSERT_TRUE(sn);
    auto b =
        open_stack(secp_device(n++), {loopback_ep(c.p, 2, EndpointScope::StaticWan)}, StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_device = std::vector<Device>{b->local_device()};
    pa.known_sn = std::vector<Device>{(*sn)->device()};
    auto a = open_stack(secp_device(n++), {loopback_ep(c.p, 1, EndpointScope::StaticWan)}, std::move(pa));
    ASSERT_TRUE(a);
    question_answer_and_bytes(*a, *b);
    EXPECT_EQ(logs.count(" explore_endpoint_pair with known remote "), 1u);
    EXPECT_EQ(logs.count(std::string(" connecting=>establish with ") + c.carrier), 1u);
    EXPECT_TRUE(eventually([&] { return logs.count("} connecting => establish") == 1u; }));
    EXPECT_EQ((*sn)->count(protocol::PackageCmdCode::SnCall), 0u);
  }
}

// a opens a stream on b's port 80 with "hi" as `params` let it reach b; b's listener confirms it
// with "ok", which a reads first. `theirs`: b's side of it.
void connect_hi_ok(Stack& a, Stack& b, const BuildTunnelParams& params, std::optional<PreAcceptedStream>& theirs) {
  auto listener = b.stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value());
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  listener->listener()->next([pre](std::optional<PreAcceptedStream> s) { pre->set_value(std::move(s)); });
  auto accepted = std::async(std::launch::async, [pre] {
    auto s = pre->get_future().get();
    if (s) s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    return s;
  });
  auto p = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  a.stream_manager()->connect(80, Bytes{'h', 'i'}, params,
                              [p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p->set_value(std::move(r)); });
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto mine = f.get();
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  theirs = accepted.get();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->question, (Bytes{'h', 'i'}));
  auto guard = StreamGuard::from(*mine);
  auto answer = testing::read_exact(guard, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));
}

// a knows only b's id: the nearest super node is called with the first box as the call's
// payload, and the endpoints of its answer carry the stream. With the nearest one silent, the
// call gives up after `stream.retry_sn_timeout` and the retry list answers.
TEST(StackStreamBuilders, StreamToAnUnknownRemoteGoesThroughTheSuperNodesAnswer) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent nearest" : "nearest answers");
    LogCapture logs(vesk_base::log::Level::Info);
    const uint8_t base = silent ? 170 : 160;
    auto s1 = SnDouble::open(secp_device(base), {loopback_ep(Protocol::Udp, 3, EndpointScope::Lan)});
    auto s2 = SnDouble::open(secp_device(base + 1), {loopback_ep(Protocol::Udp, 4, EndpointScope::Lan)});
    ASSERT_TRUE(s1 && s2);
    auto b = open_stack(secp_device(base + 3), {loopback_ep(Protocol::Udp, 2, EndpointScope::Lan)},
                        StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    (*s1)->add_device(b->local_device());
    (*s2)->add_device(b->local_device());
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*s1)->device(), (*s2)->device()};
    // The stream's wait is not what is tested: a loaded machine may take long.
    pa.config.stream.connect_timeout = std::chrono::seconds(60);
    pa.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    if (!silent) pa.config.stream.retry_sn_timeout = std::chrono::seconds(60);
    auto a = open_stack(secp_device(base + 2), {loopback_ep(Protocol::Udp, 1, EndpointScope::Lan)}, std::move(pa));
    ASSERT_TRUE(a);
    BuildTunnelParams params{b->local_device().desc, std::nullopt, std::nullopt};
    const DeviceId nearest = *nearest_sn(params, std::nullopt, a->sn_cache().known_list());
    std::shared_ptr<SnDouble> near = nearest == (*s1)->id() ? *s1 : *s2;
    std::shared_ptr<SnDouble> far = near == *s1 ? *s2 : *s1;
    if (silent) near->set_drop_calls(1000000);

    // Only b's description is passed: its endpoints come from the super node's answer.
    std::optional<PreAcceptedStream> theirs;
    ASSERT_NO_FATAL_FAILURE(connect_hi_ok(*a, *b, params, theirs));

    EXPECT_EQ(logs.count(" call nearest sn, sn=" + nearest.to_string()), 1u);
    EXPECT_GE(logs.count(" encode first box to sn call, len: "), 1u);
    EXPECT_GE(logs.count(" call sn session responsed, sn="), 1u);
    if (silent) {
      EXPECT_EQ(logs.count(" call nearest sn timeout " + nearest.to_string()), 1u);
      EXPECT_EQ(logs.count(" retry sn list call, sn=[" + far->id().to_string() + "]"), 1u);
    } else {
      EXPECT_EQ(far->count(protocol::PackageCmdCode::SnCall), 0u) << "the nearest answered: no retry list";
    }
    EXPECT_TRUE(eventually([&] { return a->sn_client()->call()->calls_in_progress() == 0; }));
  }
}

// The endpoint b's TCP listener is reached at.
using testing::tcp_of;

// b connected to a over TCP, so a's tunnel to b is the accepted one (remote port 0): a's stream
// asks b through it to connect back, b connects to a's listener with its TcpAckConnection once
// the application confirmed, and a's TcpAckAckConnection result 0 carries the stream there.
// a's only tunnel to b is the connection b opened: a asks b over it to connect back. The first
// request leaves at once: with a retry interval longer than any wait of the test, the stream is
// still made.
TEST(StackStreamBuilders, ReverseTcpWayConnectsBackToTheCallersListener) {
  LogCapture logs(vesk_base::log::Level::Debug);
  auto [a, b] = pair_of(Protocol::Tcp, 180, std::chrono::hours(1));
  ASSERT_TRUE(a && b);
  TunnelGuard g = b->tunnel_manager()->create_container(a->local_device().desc);
  auto created = g->container()->create_tunnel(EndpointPair(tcp_of(*b), tcp_of(*a)), ProxyType::none());
  ASSERT_TRUE(created.has_value());
  auto t = created->first.as<tcp::Tunnel>();
  ASSERT_TRUE(t && t->connect().has_value());
  ASSERT_TRUE(eventually([&] {
    auto back = a->tunnel_manager()->container_of(b->local_id());
    return g->container()->state().is_active() && back && (*back)->container()->state().is_active();
  }));
  question_answer_and_bytes(*a, *b);
  EXPECT_GE(logs.count(" got reverse connect request "), 1u);
  EXPECT_EQ(logs.count(" will reverse connect to " + tcp_of(*a).to_string()), 1u);
  EXPECT_EQ(logs.count(" connecting=>establish with TcpStream"), 1u);
  EXPECT_EQ(logs.count(" accepting=>establish with provider TcpStream"), 1u);
}

// A UDP socket bound on 127.0.0.`last` that never reads: an endpoint that takes datagrams and
// answers none.
struct DeadUdp {
  explicit DeadUdp(uint8_t last) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000000u | last);
    socklen_t len = sizeof sa;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      ep = Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), ntohs(sa.sin_port));
    }
  }
  ~DeadUdp() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::optional<Endpoint> ep;
};

// b is reached only through the super node: the double knows b by the device b pinged it with,
// which names an endpoint nobody answers at, so a's builder has nothing to greet and everything
// rides on b's called side. b takes the SnCalled its ping client gets, opens the stream from the
// SYN in the call's payload (verifying the caller's Exchange from the
// box's own fields), greets a's endpoint with its SynTunnel and the
// SYN-ACK, and a's connect carries the question and the confirmed answer. It does so too when
// b's greeting reaches a before the double's answer does, and so makes a's tunnel to b first.
TEST(StackStreamBuilders, StreamCallThroughTheSuperNodeIsAnsweredByTheCalledSide) {
  for (bool callee_first : {false, true}) {
    SCOPED_TRACE(callee_first ? "b's greeting first" : "the double's answer first");
    LogCapture logs(vesk_base::log::Level::Info);
    auto sn = SnDouble::open(secp_device(190), {loopback_ep(Protocol::Udp, 3, EndpointScope::Lan)});
    ASSERT_TRUE(sn);
    DeadUdp dead(2);
    ASSERT_TRUE(dead.ep);
    TestDevice tb = secp_device(191);
    StackOpenParams pb = StackOpenParams::create("b");
    pb.known_sn = std::vector<Device>{(*sn)->device()};
    auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2, EndpointScope::Lan)}, std::move(pb));
    ASSERT_TRUE(b);
    Device published = b->local_device();
    published.mut_connect_info()->endpoints = {*dead.ep};
    ASSERT_TRUE(resign_device_body(published, *tb.signer, vesk_base::zarvy_time_now() + 1000).has_value());
    auto ping = PingClient::create(b, std::make_shared<TempSeqGenerator>(vesk_base::real_clock()), PingClientTimes{},
                                   published, (*sn)->device());
    b->sn_client()->ping()->set_client(ping);
    auto online = std::make_shared<std::promise<ZarvyResult<SnStatus>>>();
    ping->wait_online([online](ZarvyResult<SnStatus> st) { online->set_value(std::move(st)); });
    auto f = online->get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(f.get().value_or(SnStatus::Offline), SnStatus::Online);

    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*sn)->device()};
    pa.config.stream.connect_timeout = std::chrono::seconds(60);
    pa.config.stream.retry_sn_timeout = std::chrono::seconds(60);
    pa.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    auto a = open_stack(secp_device(192), {loopback_ep(Protocol::Udp, 1, EndpointScope::Lan)}, std::move(pa));
    ASSERT_TRUE(a);

    if (callee_first) (*sn)->hold_call_answers();
    // b's tunnel to a goes active once a answered b's greeting: a has its tunnel to b.
    auto released = std::async(std::launch::async, [&, callee_first] {
      if (!callee_first) return;
      (void)eventually([&] {
        auto c = b->tunnel_manager()->container_of(a->local_id());
        return c && (*c)->container()->state().is_active();
      });
      (*sn)->release_call_answers();
    });
    std::optional<PreAcceptedStream> theirs;
    ASSERT_NO_FATAL_FAILURE(
        connect_hi_ok(*a, *b, BuildTunnelParams{b->local_device().desc, std::nullopt, std::nullopt}, theirs));
    released.get();

    EXPECT_GE(logs.count(" encode first box to sn call, len: "), 1u);
    EXPECT_GE(logs.count(" build with active pn []"), 1u);
    EXPECT_GE(logs.count(" build with key "), 1u);
    EXPECT_EQ(logs.count(" connecting=>establish with PackageStream"), 1u);
    auto back = b->tunnel_manager()->container_of(a->local_id());
    ASSERT_TRUE(back);
    EXPECT_TRUE(eventually([&] { return (*back)->container()->state().is_active(); }));
    EXPECT_TRUE(eventually([&] { return a->sn_client()->call()->calls_in_progress() == 0; }));
  }
}

// a's call to b's port 80 with "hi", as a super node forwards it to b: a's first box of a
// stream (Exchange, SynTunnel, then `syn`, made at sequence 31 and send time 4242) under a
// call whose own sequence (777) and send time (0) differ from those. `a_device`: a as b hears of
// it, a's own device by default.
protocol::SnCalled forwarded_stream_call(Stack& a, Stack& b, protocol::SessionData syn, const DeviceId& sn,
                                         std::optional<Device> a_device = std::nullopt) {
  const Device caller = a_device.value_or(a.local_device());
  Device remote;
  remote.desc = b.local_device().desc;
  const FoundKey key = a.keystore().create_key(remote, true).value();
  protocol::SynTunnel syn_tunnel{0, 0, b.local_id(), TempSeq(31), caller, 4242};
  protocol::Exchange ex = protocol::Exchange::from(syn_tunnel, key.encrypted.bytes, key.key.mix_key);
  EXPECT_TRUE(ex.sign(a.keystore().signer()).has_value());
  protocol::PackageBox box(b.local_id(), key.key);
  box.push(std::move(ex));
  box.push(std::move(syn_tunnel));
  box.push(std::move(syn));
  protocol::SnCall call{0, 0, TempSeq(777), sn, b.local_id(), a.local_id(), {}, {}, caller, 0, {}, false};
  auto payload = encode_call_payload(box, call, protocol::unix_minute(vesk_base::real_clock()));
  EXPECT_TRUE(payload.has_value());
  return protocol::SnCalled{call.seq, sn, b.local_id(), {}, {}, caller, call.seq, call.send_time, payload.value_or(Bytes{})};
}

protocol::SessionData stream_syn(uint8_t flags = protocol::SessionData::kSyn, bool syn_info = true) {
  protocol::SessionData syn;
  if (syn_info) syn.syn_info = protocol::SessionSynInfo{TempSeq(31), IncreaseId(9), 80};
  syn.session_id = IncreaseId(9);
  syn.send_time = 4242;
  syn.payload = {'h', 'i'};
  syn.flags = flags;
  return syn;
}

// b's side of the stream the next call to its port 80 opens.
std::shared_ptr<std::promise<std::optional<PreAcceptedStream>>> next_accepted(const ZarvyResult<StreamListenerGuard>& l) {
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  if (l) l->listener()->next([pre](std::optional<PreAcceptedStream> s) { pre->set_value(std::move(s)); });
  return pre;
}

// b verifies the Exchange from the box's own fields, not the call's, opens the stream from the
// SYN and answers it once confirmed. A second package that is no SYN opens nothing.
TEST(StackStreamBuilders, ForwardedStreamCallOpensTheStreamFromItsSynOnly) {
  struct Case {
    const char* name;
    uint8_t flags;
    bool syn_info;
    bool opens;
  } cases[] = {
      {"syn", protocol::SessionData::kSyn, true, true},
      {"syn-ack", protocol::SessionData::kSyn | protocol::SessionData::kAck, true, false},
      {"no syn info", protocol::SessionData::kSyn, false, false},
  };
  uint8_t n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(vesk_base::log::Level::Info);
    auto a =
        open_stack(secp_device(n++), {loopback_ep(Protocol::Udp, 1, EndpointScope::Lan)},
                   StackOpenParams::create("a"));
    auto b =
        open_stack(secp_device(n++), {loopback_ep(Protocol::Udp, 2, EndpointScope::Lan)},
                   StackOpenParams::create("b"));
    ASSERT_TRUE(a && b);
    auto listener = b->stream_manager()->listen(80);
    ASSERT_TRUE(listener.has_value());
    auto pre = next_accepted(listener);

    auto r = b->tunnel_manager()->on_called(forwarded_stream_call(*a, *b, stream_syn(c.flags, c.syn_info), secp_device(n++).id));
    if (!c.opens) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg(), "session data in sn called should has has syn flag");
      EXPECT_EQ(pre->get_future().wait_for(0s), std::future_status::timeout);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto f = pre->get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto theirs = f.get();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->question, (Bytes{'h', 'i'}));
    EXPECT_EQ(theirs->stream.stream()->sequence(), TempSeq(31));
    EXPECT_EQ(logs.count(" build with key "), 0u) << "nothing goes back before the answer";
    theirs->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    EXPECT_TRUE(eventually([&] { return logs.count(" build with key ") == 1u; }));
  }
}

// The called side's proxy step is the stack's real proxy builder: once the answer is confirmed,
// b's passive proxy is asked to reach a with the stream's sequence, and the proxy's answer is
// taken by the accepting stream's builder. a is heard of at an endpoint that answers nothing, so
// no direct tunnel makes the proxy's answer come too late.
TEST(StackStreamBuilders, CalledStreamAsksItsPassiveProxyOnceConfirmed) {
  LogCapture logs(vesk_base::log::Level::Debug);
  auto proxy = ProxyDouble::open(secp_device(210), Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 5}), 0));
  ASSERT_TRUE(proxy);
  DeadUdp dead(1);
  ASSERT_TRUE(dead.ep);
  const TestDevice ta = secp_device(211);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1, EndpointScope::Lan)}, StackOpenParams::create("a"));
  StackOpenParams pb = StackOpenParams::create("b");
  pb.passive_pn = std::vector<Device>{(*proxy)->device()};
  pb.known_device = std::vector<Device>{(*proxy)->device()};
  auto b = open_stack(secp_device(212), {loopback_ep(Protocol::Udp, 2, EndpointScope::Lan)}, std::move(pb));
  ASSERT_TRUE(a && b);
  // Proxy traffic leaves only from an interface that knows its public endpoint.
  for (const auto& i : b->interfaces()) {
    Endpoint local = i->local();
    local.mut_addr().set_port(i->bound_port());
    b->update_outer(i->local(), local);
  }
  auto listener = b->stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value());
  auto pre = next_accepted(listener);
  ASSERT_TRUE(a);
  Device a_dead = a->local_device();
  a_dead.mut_connect_info()->endpoints = {*dead.ep};
  ASSERT_TRUE(resign_device_body(a_dead, *ta.signer, vesk_base::zarvy_time_now() + 1000).has_value());
  ASSERT_TRUE(b->tunnel_manager()->on_called(forwarded_stream_call(*a, *b, stream_syn(), secp_device(213).id, a_dead)));
  auto f = pre->get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto theirs = f.get();
  ASSERT_TRUE(theirs);
  EXPECT_TRUE((*proxy)->log().empty()) << "no proxy before the answer";
  theirs->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : (*proxy)->log()) {
      if (l.from == b->local_id() && l.to == a->local_id() && l.seq == TempSeq(31)) return true;
    }
    return false;
  }));
  EXPECT_EQ(logs.count(" create proxy buidler"), 1u);
  // The proxy's AckProxy reaches the accepting stream's builder through b's container.
  EXPECT_TRUE(eventually([&] { return logs.count(" SynProxy=>SynTunnel") >= 1u; }));
  EXPECT_EQ(logs.count(" ignore ack proxy from "), 0u);
}

}  // namespace
}  // namespace vesk_wuq
