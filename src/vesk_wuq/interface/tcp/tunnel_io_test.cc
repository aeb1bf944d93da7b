// A TCP tunnel's set-up on the time it is given, over real loopback sockets: a connect that is
// never answered and a confirm whose answer never comes wait while that clock stands still,
// and end in their own time-outs once it passes them.
#include "vesk_wuq/interface/tcp/tunnel_io.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/unreachable.h"

namespace vesk_wuq::interface::tcp {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::eventually;
using vesk_base::testing::ManualClock;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

TEST(WorkerTunnelIoTest, ConnectAndConfirmTimeOutOnTheGivenClock) {
  ManualClock clock;
  TestDevice a = secp_device(1), b = secp_device(2);
  Keystore store{a.key, a.device, a.signer, KeystoreConfig{}};
  const MixAesKey key = store.create_key(b.device, true)->key;
  testing::StuckTcpListener stuck(15);
  testing::SilentTcpListener silent(16);
  auto io = std::make_shared<WorkerTunnelIo>(store, SocketNamespace::of_this_thread(), clock);
  struct Case {
    const char* name;
    Endpoint remote;
    Duration connect_timeout, confirm_timeout;
    const char* msg;
  } cases[] = {
      {"connect never answered", stuck.endpoint, 5s, 30s, "tcp connect timed out"},
      {"confirm never answered", silent.endpoint, 30s, 5s, "first box not read in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_wuq::tcp::ConnectRequest request;
    request.remote = c.remote;
    request.remote_device = b.device;
    request.key = key;
    request.first = {protocol::DynamicPackage(protocol::SynTunnel{0, 0, b.id, TempSeq(5), a.device, 1})};
    request.connect_timeout = c.connect_timeout;
    request.confirm_timeout = c.confirm_timeout;
    auto p = std::make_shared<std::promise<ZarvyResult<vesk_wuq::tcp::Confirmed>>>();
    auto f = p->get_future();
    const auto t0 = clock.now();
    io->connect(std::move(request), [p](ZarvyResult<vesk_wuq::tcp::Confirmed> r) { p->set_value(std::move(r)); });
    // The step that is to time out has armed its alarm (the connect's goes once it is answered).
    ASSERT_TRUE(eventually([&] { return clock.armed_count() == 1 && clock.next_deadline() == t0 + 5s; }));
    clock.advance(5s - 1ms);
    // Only a check that nothing fires early: the wall's time plays no part.
    EXPECT_EQ(f.wait_for(1500ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    ZarvyResult<vesk_wuq::tcp::Confirmed> r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_EQ(clock.armed_count(), 0u);
  }
}

}  // namespace
}  // namespace vesk_wuq::interface::tcp
