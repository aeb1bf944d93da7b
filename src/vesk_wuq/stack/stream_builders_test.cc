// Two stacks opened for real on 127.0.0.x with their own tunnel and stream builders: a stream
// opened on a virtual port carries the first question, the listener's side confirms with the
// first answer, and bytes flow both ways through the stream guards.
#include "vesk_wuq/stack/stream_builders.h"

#include <gtest/gtest.h>

#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/log_capture.h"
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
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

Endpoint ep(Protocol p, uint8_t last, EndpointScope scope) {
  Endpoint e(p, IpAddr::v4({127, 0, 0, last}), 0);
  e.set_scope(scope);
  return e;
}

std::shared_ptr<Stack> open(const TestDevice& t, std::vector<Endpoint> eps, StackOpenParams params) {
  Device d = t.device;
  d.mut_connect_info()->endpoints = std::move(eps);
  auto opened = Stack::open(d, t.key, std::move(params));
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

// Opens a stream from `from` to `to`, waiting for the connect's outcome.
ZarvyResult<StreamGuard> connect_stream(const Stack& from, const Stack& to, uint16_t vport, Bytes question) {
  auto p = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  auto f = p->get_future();
  const Device& remote = to.local_device();
  from.stream_manager()->connect(vport, std::move(question), BuildTunnelParams{remote.desc, std::nullopt, remote},
                                 [p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p->set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "connect hung");
  VESK_TRY(auto s, f.get());
  return StreamGuard::from(std::move(s));
}

// a's container to b Active over the tunnel that `scope`-published endpoints give, both ways.
void activate(Stack& a, Stack& b) {
  TunnelGuard g = a.tunnel_manager()->create_container(b.local_device().desc);
  protocol::Datagram d;
  d.to_vport = 7;
  d.data = {1};
  ASSERT_TRUE(g->container()->build_send(protocol::DynamicPackage(d),
                                         BuildTunnelParams{b.local_device().desc, std::nullopt, b.local_device()},
                                         false));
  ASSERT_TRUE(eventually([&] {
    auto back = b.tunnel_manager()->container_of(a.local_id());
    return g->container()->state().is_active() && back && (*back)->container()->state().is_active();
  }));
}

// a opens a stream on b's port 80 with "hi"; b's listener confirms it with "ok"; then 64 KiB go
// from a to b and "bye" back.
void question_answer_and_bytes(Stack& a, Stack& b) {
  auto listener = b.stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  listener->listener()->next([pre](std::optional<PreAcceptedStream> s) { pre->set_value(std::move(s)); });
  auto confirmed = std::make_shared<std::promise<ZarvyResult<void>>>();
  auto accepted = std::async(std::launch::async, [pre, confirmed] {
    auto s = pre->get_future().get();
    if (!s) return std::optional<PreAcceptedStream>();
    s->stream.stream()->confirm(Bytes{'o', 'k'}, [confirmed](ZarvyResult<void> r) { confirmed->set_value(r); });
    return s;
  });
  auto mine = connect_stream(a, b, 80, Bytes{'h', 'i'});
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  auto theirs = accepted.get();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->question, (Bytes{'h', 'i'}));
  ASSERT_TRUE(confirmed->get_future().get().has_value());

  auto answer = testing::read_exact(*mine, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));
  Bytes big(64 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(testing::write_all(*mine, big).has_value());
  auto got = testing::read_exact(theirs->stream, big.size());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == big);
  ASSERT_TRUE(testing::write_all(theirs->stream, Bytes{'b', 'y', 'e'}).has_value());
  auto back = testing::read_exact(*mine, 3);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, (Bytes{'b', 'y', 'e'}));
}

// Two stacks that publish one static WAN endpoint each, of `p`; a knows b.
std::pair<std::shared_ptr<Stack>, std::shared_ptr<Stack>> pair_of(Protocol p, uint8_t n) {
  auto b = open(secp_device(n + 1), {ep(p, 2, EndpointScope::StaticWan)}, StackOpenParams::create("b"));
  if (!b) return {};
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_device = std::vector<Device>{b->local_device()};
  auto a = open(secp_device(n), {ep(p, 1, EndpointScope::StaticWan)}, std::move(pa));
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

}  // namespace
}  // namespace vesk_wuq
