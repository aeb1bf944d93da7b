// The called side through a real super node: two stacks opened on loopback and the super-node
// double between them over UDP. The callee registers with a ping client; the caller's SnCall goes
// through the double, and the callee both acknowledges it to the double and greets the caller
// with a tunnel of its own. Without an online client the same call is dropped unanswered.
#include <gtest/gtest.h>

#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stack/tunnel_builders.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {
namespace {

using protocol::PackageCmdCode;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;
using namespace std::chrono_literals;

Endpoint udp(uint8_t last) { return Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, last}), 0); }

std::shared_ptr<Stack> open_stack(const TestDevice& t, uint8_t last, const Device& sn) {
  StackOpenParams params = StackOpenParams::create("called");
  params.known_sn = std::vector<Device>{sn};
  return testing::open_stack(t, {udp(last)}, std::move(params));
}

using NextResult = ZarvyResult<std::optional<std::shared_ptr<CallSession>>>;

class CalledThroughDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SnDouble::open(secp_device(131), {udp(3)});
    ASSERT_TRUE(opened);
    sn = *opened;
    caller = open_stack(secp_device(132), 1, sn->device());
    callee = open_stack(secp_device(133), 2, sn->device());
    ASSERT_TRUE(caller && callee);
  }

  // Registers the callee at the double and waits for it to be online.
  void register_callee() {
    auto client = PingClient::create(callee, std::make_shared<TempSeqGenerator>(vesk_base::real_clock()), PingClientTimes{},
                                     callee->local_device(), sn->device());
    callee->sn_client()->ping()->set_client(client);
    auto p = std::make_shared<std::promise<ZarvyResult<SnStatus>>>();
    auto f = p->get_future();
    client->wait_online([p](ZarvyResult<SnStatus> s) { p->set_value(std::move(s)); });
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto status = f.get();
    ASSERT_TRUE(status) << status.error().to_string();
    ASSERT_EQ(*status, SnStatus::Online);
  }

  // The caller's call through the double: its payload the first box of a connect builder towards
  // the callee, encoded against the call's own values as a real builder does.
  void call_callee(const std::shared_ptr<TunnelContainer>& to_callee) {
    auto builders = StackTunnelBuilders::create(caller->weak_from_this());
    auto builder =
        ConnectTunnelBuilder::create(builders, to_callee, BuildTunnelParams{callee->local_device().desc, {}, {}});
    auto box = builder->first_box(caller->local_device(), 0);
    ASSERT_TRUE(box) << box.error().to_string();
    auto calls = caller->sn_client()->call()->call(
        std::nullopt, {sn->id()}, callee->local_id(),
        [box = *box](const protocol::SnCall& call) {
          return encode_call_payload(*box, call, protocol::unix_minute(vesk_base::real_clock()));
        });
    ASSERT_TRUE(calls) << calls.error().to_string();
    auto p = std::make_shared<std::promise<NextResult>>();
    auto f = p->get_future();
    (*calls)->next([p](NextResult r) { p->set_value(std::move(r)); });
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto got = f.get();
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().to_string());
    auto result = (**got)->result();
    ASSERT_TRUE(result && *result) << "the double answers the caller with the callee's device";
    call_seq = (*calls)->seq();
  }

  std::vector<SnDouble::Logged> called_resps() const {
    std::vector<SnDouble::Logged> out;
    for (const auto& l : sn->log()) {
      if (l.cmd == PackageCmdCode::SnCalledResp) out.push_back(l);
    }
    return out;
  }

  LogCapture logs{vesk_base::log::Level::Info};
  std::shared_ptr<SnDouble> sn;
  std::shared_ptr<Stack> caller, callee;
  TempSeq call_seq;
};

// The caller's container is only passive: nothing of its own greets the callee, so it goes
// Active only if the callee's manager took the forwarded call and answered it.
TEST_F(CalledThroughDouble, OnlineCalleeAcknowledgesTheSuperNodeAndGreetsTheCaller) {
  register_callee();
  TunnelGuard g = caller->tunnel_manager()->create_container(callee->local_device().desc);
  call_callee(g->container());

  ASSERT_TRUE(eventually([&] { return !called_resps().empty(); }));
  std::vector<SnDouble::Logged> acks = called_resps();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq, call_seq) << "the acknowledgement carries the forwarded call's sequence";
  EXPECT_EQ(acks[0].device, callee->local_id());

  // The acknowledgement leaves before the call is handed on: the container comes after it.
  std::optional<TunnelGuard> theirs;
  ASSERT_TRUE(eventually([&] { return bool(theirs = callee->tunnel_manager()->container_of(caller->local_id())); }))
      << "the callee's tunnel manager took the call";
  ASSERT_TRUE(eventually([&] { return g->container()->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return (*theirs)->container()->state().is_active(); }));
  EXPECT_EQ(logs.count(" ignore called"), 0u);
}

TEST_F(CalledThroughDouble, CalleeWithoutAnOnlineClientDropsTheCall) {
  // The double knows the callee without its ping and forwards the call to its published endpoint.
  sn->add_device(callee->local_device());
  TunnelGuard g = caller->tunnel_manager()->create_container(callee->local_device().desc);
  call_callee(g->container());
  ASSERT_TRUE(eventually([&] { return logs.count(" the sn maybe is removed when recv called-req. from ") == 1; }));
  EXPECT_TRUE(called_resps().empty());
  EXPECT_FALSE(callee->tunnel_manager()->container_of(caller->local_id()));
  EXPECT_FALSE(g->container()->state().is_active());
}

// What the stack itself makes of a forwarded call before any container sees it.
TEST_F(CalledThroughDouble, StackIgnoresAnEmptyPayloadAndRefusesOneThatDoesNotDecode) {
  protocol::SnCalled called{TempSeq(5), sn->id(), callee->local_id(), {}, {}, caller->local_device(), TempSeq(5), 0, {}};
  ASSERT_TRUE(callee->on_called(called).has_value());
  EXPECT_EQ(logs.count(" ignore called for no payload."), 1u);
  called.payload = Bytes{0x01, 0x02, 0x03};
  EXPECT_FALSE(callee->on_called(called).has_value());
  EXPECT_EQ(logs.count(" ignore called, err="), 1u);
  EXPECT_FALSE(callee->tunnel_manager()->container_of(caller->local_id()));
}

}  // namespace
}  // namespace vesk_wuq
