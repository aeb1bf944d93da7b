// Stacks whose time is the opener's: two stacks on one manual clock, over real loopback sockets
// and a relay between them, shake hands and then, the relay gone, follow the silent tunnel to
// Dead tick by tick, nothing waiting on the wall clock; and the clock and alarms an open is
// given must agree.
#include <gtest/gtest.h>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/relay.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::seconds;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_base::testing::ManualClock;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::secp_device;

StackOpenParams on(ManualClock& clock) {
  StackOpenParams p = StackOpenParams::create("clock");
  p.clock = &clock;
  p.alarms = &clock;
  return p;
}

TEST(StackClock, HandshakeAndABrokenTunnelsTimelineRunOnTheOpenersClock) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto wan = vesk_base::EndpointScope::StaticWan;
  auto a = testing::open_stack(secp_device(61), {loopback_ep(Protocol::Udp, 1, wan)}, on(clock));
  auto b = testing::open_stack(secp_device(62), {loopback_ep(Protocol::Udp, 2, wan)}, on(clock));
  ASSERT_TRUE(a && b);
  // The published device is signed at the clock's time, not the wall's.
  EXPECT_EQ(a->local_device().body->update_time, vesk_base::system_time_to_zarvy_time(clock.system_now()));
  // a reaches b only through a relay, the link the test cuts (a stack serves until the process
  // ends, so b itself cannot go).
  auto link = testing::UdpRelay::open(IpAddr::v4({127, 0, 0, 3}), b->local_device().connect_info()->endpoints.at(0), {});
  ASSERT_TRUE(link) << link.error().to_string();
  Device b_as_told = b->local_device();
  b_as_told.mut_connect_info()->endpoints = {(*link)->front()};
  ASSERT_TRUE(resign_device_body(b_as_told, *secp_device(62).signer,
                                 vesk_base::system_time_to_zarvy_time(clock.system_now()) + 1));

  // The handshake: boxes cross real sockets, named by the manual clock's minute (the receiving
  // key store, on the same clock, finds them only so); the clock does not move.
  TunnelGuard g = a->tunnel_manager()->create_container(b_as_told.desc);
  auto c = g->container();
  protocol::Datagram d;
  d.to_vport = 7;
  d.data = {1};
  ASSERT_TRUE(c->build_send(protocol::DynamicPackage(d), BuildTunnelParams{b_as_told.desc, std::nullopt, b_as_told},
                            false));
  ASSERT_TRUE(eventually([&] {
    clock.fire_due();
    auto back = b->tunnel_manager()->container_of(a->local_id());
    return c->state().is_active() && back && (*back)->container()->state().is_active();
  })) << c->state().to_string();
  EXPECT_EQ(clock.now(), t0);
  auto tunnel = c->default_tunnel();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().to_string();
  ASSERT_EQ((*tunnel)->remote(), (*link)->front());

  // The link breaks. The container retains its default tunnel, whose keep-alive runs every
  // 30 s from the handshake's time, pings into silence, and ends it once idle passes 180 s.
  link->reset();
  std::vector<std::pair<int, bool>> timeline;
  for (int s = 30; s <= 240; s += 30) {
    clock.advance(seconds(30));
    timeline.emplace_back(s, (*tunnel)->state().is_dead());
  }
  const std::vector<std::pair<int, bool>> want = {{30, false},  {60, false},  {90, false}, {120, false},
                                                  {150, false}, {180, false}, {210, true}, {240, true}};
  EXPECT_EQ(timeline, want);
  EXPECT_TRUE(c->state().is_dead()) << c->state().to_string();
}

TEST(StackClock, AnOpenRefusesAClockItsAlarmsDoNotRead) {
  ManualClock clock, other;
  struct Case {
    const char* name;
    const vesk_base::Clock* clock;
    vesk_base::AlarmFactory* alarms;
  };
  const Case cases[] = {
      {"a clock without alarms", &clock, nullptr},
      {"alarms on another clock", &clock, &other},
  };
  for (const auto& k : cases) {
    StackOpenParams p = StackOpenParams::create("clock");
    p.clock = k.clock;
    p.alarms = k.alarms;
    auto t = secp_device(63);
    Device dev = t.device;
    dev.mut_connect_info()->endpoints = {loopback_ep(Protocol::Udp, 3)};
    auto r = Stack::open(dev, t.key, std::move(p));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam) << k.name;
  }
}

}  // namespace
}  // namespace vesk_wuq
