// The TCP call against the double's TCP side, one connection per case: the answer and the
// faulty answers a super node may send, silence, a refused connect and a cancel; and its time
// running on the stack's clock.
#include "vesk_wuq/stack/sn_tcp_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/unreachable.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::secp_device;

Endpoint udp(uint8_t last) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), 0); }

TEST(SnTcpCallTest, Outcomes) {
  auto sn = *SnDouble::open(secp_device(91), {udp(9)});
  auto tcp_ep = sn->listen_tcp(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 9}), 0));
  ASSERT_TRUE(tcp_ep) << tcp_ep.error().to_string();
  auto callee = secp_device(92);
  sn->add_device(callee.device);
  auto t = secp_device(93);
  StackOpenParams params = StackOpenParams::create("test");
  params.known_sn = std::vector<Device>{sn->device()};
  auto stack = *testing::open_device(t, {udp(10)}, std::move(params));

  // A port where nobody listens, and one whose listener's queue is full, so that a connect
  // there waits unanswered.
  Endpoint closed(Protocol::Tcp, IpAddr::v4({127, 0, 0, 9}), 1);
  testing::StuckTcpListener full(11);
  const Endpoint stuck = full.endpoint;
  struct Case {
    const char* name;
    SnDouble::TcpAnswer answer;
    std::optional<ZarvyErrorCode> refuse;
    Endpoint remote;
    Duration timeout;
    bool cancel;
    bool paired;
    std::optional<ZarvyErrorCode> code;  // none: the callee's device
    std::string msg;
  };
  using A = SnDouble::TcpAnswer;
  std::vector<Case> cases = {
      {"answer", A::Answer, std::nullopt, *tcp_ep, 5s, false, true, std::nullopt, ""},
      {"refused by the super node", A::Answer, ZarvyErrorCode::NotFound, *tcp_ep, 5s, false, true,
       ZarvyErrorCode::NotFound, "sn response error"},
      {"exchange only", A::ExchangeOnly, std::nullopt, *tcp_ep, 5s, false, false, ZarvyErrorCode::Failed, "empty resp box"},
      {"wrong kind", A::WrongKind, std::nullopt, *tcp_ep, 5s, false, false, ZarvyErrorCode::Failed,
       "invalid resp box type"},
      {"raw data", A::RawData, std::nullopt, *tcp_ep, 5s, false, false, ZarvyErrorCode::InvalidData,
       "recv first box raw data"},
      {"silence", A::Silent, std::nullopt, *tcp_ep, 300ms, false, false, ZarvyErrorCode::Timeout, ""},
      {"cancelled", A::Silent, std::nullopt, *tcp_ep, 30s, true, false, ZarvyErrorCode::Interrupted, "user canceled"},
      {"connect time-out", A::Answer, std::nullopt, stuck, 300ms, false, false, ZarvyErrorCode::Timeout, ""},
      {"connect refused", A::Answer, std::nullopt, closed, 5s, false, false,
       vesk_base::error_code_from_errno(ECONNREFUSED), ""},
  };
  for (const auto& c : cases) {
    sn->set_tcp_answer(c.answer);
    sn->set_refuse(c.refuse);
    protocol::SnCall call{0, 0, TempSeq(7), sn->id(), callee.id, t.id, std::nullopt, std::nullopt,
                          stack->local_device(), 0, Bytes{1, 2}, false};
    auto session = CallSession::create(stack, sn->id(), call);
    ASSERT_TRUE(session) << c.name;
    auto tcp = SnTcpCall::create(*session, c.remote, c.timeout, stack->socket_namespace(), stack->alarms());
    auto p = std::make_shared<std::promise<CallOutcome>>();
    auto f = p->get_future();
    tcp->start([p](CallOutcome o) { p->set_value(std::move(o)); });
    if (c.cancel) {
      ASSERT_TRUE(vesk_base::testing::eventually([&] { return sn->count(protocol::PackageCmdCode::SnCall) > 0; }));
      tcp->cancel();
    }
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << c.name;
    CallOutcome o = f.get();
    EXPECT_EQ(o.pair.has_value(), c.paired) << c.name;
    if (o.pair) {
      EXPECT_EQ(o.pair->local, Endpoint::default_tcp(c.remote)) << "the wildcard local endpoint";
      EXPECT_EQ(o.pair->local.addr().port(), 0);
    }
    if (!c.code) {
      ASSERT_TRUE(o.result) << c.name << ": " << o.result.error().to_string();
      EXPECT_EQ(o.result->desc_device_id()->to_string(), callee.id.to_string());
    } else {
      ASSERT_FALSE(o.result) << c.name;
      EXPECT_EQ(o.result.error().code(), *c.code) << c.name << ": " << o.result.error().to_string();
      if (!c.msg.empty()) {
        EXPECT_EQ(o.result.error().msg(), c.msg) << c.name;
      }
    }
  }
}

// On a stack whose clock stands still, neither a connect that is never answered nor a super node
// that never answers ends the call, however long the wall's time runs; once the stack's clock
// passes the call's time, both end in Timeout at once.
TEST(SnTcpCallTest, TimesOutOnTheStacksClock) {
  vesk_base::testing::ManualClock clock;
  // The boxes are named by the minute of the stack's wall time, which the double reads by its own.
  clock.set_system_now(std::chrono::system_clock::now());
  auto sn = *SnDouble::open(secp_device(94), {udp(12)});
  auto tcp_ep = sn->listen_tcp(Endpoint(Protocol::Tcp, IpAddr::v4({127, 0, 0, 12}), 0));
  ASSERT_TRUE(tcp_ep) << tcp_ep.error().to_string();
  sn->set_tcp_answer(SnDouble::TcpAnswer::Silent);
  auto callee = secp_device(95);
  sn->add_device(callee.device);
  auto t = secp_device(96);
  StackOpenParams params = StackOpenParams::create("test");
  params.known_sn = std::vector<Device>{sn->device()};
  params.clock = &clock;
  params.alarms = &clock;
  auto stack = *testing::open_device(t, {udp(13)}, std::move(params));
  testing::StuckTcpListener stuck(14);
  const Duration timeout = 5s;
  struct Case {
    const char* name;
    Endpoint remote;
    bool reaches_sn;
  } cases[] = {{"connect never answered", stuck.endpoint, false}, {"silent super node", *tcp_ep, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::SnCall call{0, 0, TempSeq(8), sn->id(), callee.id, t.id, std::nullopt, std::nullopt,
                          stack->local_device(), 0, Bytes{1, 2}, false};
    auto session = CallSession::create(stack, sn->id(), call);
    ASSERT_TRUE(session);
    const size_t calls_before = sn->count(protocol::PackageCmdCode::SnCall);
    auto tcp = SnTcpCall::create(*session, c.remote, timeout, stack->socket_namespace(), stack->alarms());
    auto p = std::make_shared<std::promise<CallOutcome>>();
    auto f = p->get_future();
    tcp->start([p](CallOutcome o) { p->set_value(std::move(o)); });
    if (c.reaches_sn) {
      ASSERT_TRUE(vesk_base::testing::eventually(
          [&] { return sn->count(protocol::PackageCmdCode::SnCall) > calls_before; }));
    }
    // Only a check that nothing fires early: the wall's time plays no part.
    EXPECT_EQ(f.wait_for(1500ms), std::future_status::timeout);
    const auto before = clock.now();
    // Moved until the call has armed its time-out (a loaded machine may get there late).
    ASSERT_TRUE(vesk_base::testing::eventually([&] {
      clock.advance(timeout);
      return f.wait_for(100ms) == std::future_status::ready;
    }));
    EXPECT_GE(clock.now() - before, timeout);
    CallOutcome o = f.get();
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().code(), ZarvyErrorCode::Timeout) << o.result.error().to_string();
    EXPECT_FALSE(o.pair.has_value());
  }
  ASSERT_TRUE(stack->close());
}

}  // namespace
}  // namespace vesk_wuq
