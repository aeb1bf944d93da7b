// The tunnel manager with a manual clock: the recycle rule, one container per device, and what
// it refuses from devices it has no container for.
#include "vesk_wuq/tunnel/manager.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/lone_stack.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using std::chrono::seconds;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

using Stack = vesk_wuq::testing::LoneStack;

TEST(TunnelManagerTest, UnheldContainerIsRemovedAfterRetainTimeoutAHeldOneStays) {
  vesk_base::log::ScopedCapture capture(vesk_base::log::Level::Info);
  auto stack = std::make_shared<Stack>();
  auto m = TunnelManager::create(stack, TunnelContainerConfig{});  // retain_timeout 60 s
  TestDevice unheld = secp_device(1), held = secp_device(3);
  // Keeps the container but not its guard, which dies with this statement. The map's reference is
  // then the only one, so the container counts as unheld while its state can still be read after
  // removal.
  std::shared_ptr<TunnelContainer> dropped = m->create_container(unheld.device.desc)->container();
  TunnelGuard kept = m->create_container(held.device.desc);
  EXPECT_EQ(m->create_container(held.device.desc).get(), kept.get()) << "one container per device";
  EXPECT_EQ(m->on_statistic(), "TunnelCount: 2");
  // The pass at 60 s compares a deadline of 60 s with a time of 60 s, and only a deadline strictly
  // in the past removes.
  stack->clock.advance(seconds(60));
  EXPECT_TRUE(m->container_of(unheld.id).has_value()) << "marked at the first pass, due 60 s later";
  stack->clock.advance(seconds(2));
  EXPECT_FALSE(m->container_of(unheld.id).has_value());
  // Removal dropped the last guard, whose destructor resets the container.
  EXPECT_TRUE(dropped->state().is_dead());
  auto lines = capture.sink().messages(vesk_base::log::Level::Info, "vesk_wuq::tunnel::manager");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" expired at "), std::string::npos);
  EXPECT_EQ(lines[1], m->to_string() + " will remove tunnel for not used, channel=" + unheld.id.to_string());
  stack->clock.advance(seconds(600));
  EXPECT_TRUE(m->container_of(held.id).has_value());
  // Marked, then taken again: the mark goes.
  kept.reset();
  // `kept` goes at 662 s, so the container is marked at 663 s and due at 723 s; `again` takes it
  // at 692 s.
  stack->clock.advance(seconds(30));
  TunnelGuard again = *m->container_of(held.id);
  // Ends at 812 s, well past the old deadline, which the first pass after `again` cleared.
  stack->clock.advance(seconds(120));
  EXPECT_TRUE(m->container_of(held.id).has_value());
}

TEST(TunnelManagerTest, WithoutContainersNothingIsArmedAndTheFirstContainerKeepsTheOneSecondGrid) {
  using std::chrono::milliseconds;
  auto stack = std::make_shared<Stack>();
  auto m = TunnelManager::create(stack, TunnelContainerConfig{});  // retain_timeout 60 s
  const auto start = stack->clock.now();
  // Runs the pass that `create` set for the starting moment; with an empty map it arms no other.
  stack->clock.fire_due();
  EXPECT_EQ(stack->clock.armed_count(), 0u) << "the first pass found nothing to look at";
  stack->clock.advance(milliseconds(2500));
  TestDevice unheld = secp_device(1);
  (void)m->create_container(unheld.device.desc);
  // Made at 2.5 s, the container is first looked at on the next whole second from the start, not
  // one second after its making.
  EXPECT_EQ(stack->clock.next_deadline(), start + seconds(3));
  // Marked at the pass 3 s from the start, due 60 s later, removed at the first pass past that.
  stack->clock.advance(milliseconds(63500 - 2500));
  // At 63.5 s the last pass was the one at 63 s, which equals the deadline and so removes nothing.
  EXPECT_TRUE(m->container_of(unheld.id).has_value());
  stack->clock.advance(milliseconds(500));
  EXPECT_FALSE(m->container_of(unheld.id).has_value());
  // The pass at 64 s emptied the map, so it did not arm another.
  EXPECT_EQ(stack->clock.armed_count(), 0u);
}

TEST(TunnelManagerTest, TrafficFromAnUnknownDeviceMakesNoContainerUnlessItIsItsOwnSynTunnel) {
  auto stack = std::make_shared<Stack>();
  auto m = TunnelManager::create(stack, TunnelContainerConfig{});
  TestDevice remote = secp_device(1);
  MixAesKey key{AesKey::random(), AesKey::random()};
  // The sender has an id and a key here, yet neither is enough to get a container.
  udp::UdpRawDataContext raw{nullptr, remote.id, key, Endpoint()};
  auto r = m->on_udp_raw_data(Bytes{1, 2}, raw);
  EXPECT_EQ(r.error().msg(), "tunnel's first package shoud be SynTunnel");
  protocol::PackageBox ping(remote.id, key);
  ping.push(protocol::PingTunnel{});
  EXPECT_EQ(m->on_udp_package_box(udp::UdpPackageBox{ping, nullptr, Endpoint()}).error().code(),
            ZarvyErrorCode::InvalidInput);
  protocol::PackageBox forged(remote.id, key);
  // The box comes from device 1 while its SynTunnel describes device 7, so the ids differ and the
  // handshake is refused.
  forged.push(protocol::SynTunnel{0, 0, stack->local.id, TempSeq(1), secp_device(7).device, 0});
  EXPECT_EQ(m->on_udp_package_box(udp::UdpPackageBox{forged, nullptr, Endpoint()}).error().msg(),
            "SynTunnel device is not the sender");
  // All three refusals come before `create_container`, so none leaves an entry behind.
  EXPECT_EQ(m->on_statistic(), "TunnelCount: 0");
}

}  // namespace
}  // namespace vesk_wuq
