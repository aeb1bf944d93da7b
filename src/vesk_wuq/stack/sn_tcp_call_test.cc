// The TCP call against the double's TCP side, one connection per case: the answer and the
// faulty answers a super node may send, silence, a refused connect and a cancel.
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
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"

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
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F00000B);  // 127.0.0.11
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t sl = sizeof sa;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &sl);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  Endpoint stuck(Protocol::Tcp, IpAddr::v4({127, 0, 0, 11}), ntohs(sa.sin_port));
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
    auto tcp = SnTcpCall::create(*session, c.remote, c.timeout, stack->socket_namespace());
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
  for (int c : fillers) ::close(c);
  ::close(full);
}

}  // namespace
}  // namespace vesk_wuq
