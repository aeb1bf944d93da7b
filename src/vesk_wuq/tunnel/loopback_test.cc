// Two stacks of ours on 127.0.0.1 and 127.0.0.2 over real sockets: a builder greets with
// SynUdpTunnel, both containers go Active, the packages queued meanwhile arrive in order, later
// sends (sealed and plaintext) follow, and an unused container is recycled.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/loopback_stack.h"

namespace vesk_wuq {
namespace {

using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;

protocol::Datagram datagram(uint8_t tag) {
  protocol::Datagram d;
  d.to_vport = 7;
  d.data = {tag};
  return d;
}

TEST(LoopbackStacksTest, BuilderGreetsContainersGoActiveAndQueuedPackagesArriveInOrder) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(c->build_send(datagram(i), b->params(), false).has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 3; }));
  auto got = b->datagrams();
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].data, Bytes{uint8_t(i + 1)});
    EXPECT_EQ(got[i].from, a->local_id());
    EXPECT_FALSE(got[i].plaintext);
  }
  // The answering side: a container for a, Active, and a's signed device learnt.
  auto theirs = b->manager->container_of(a->local_id());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(eventually([&] { return (*theirs)->container()->state().is_active(); }));
  EXPECT_TRUE(b->device_cache().get_inner(a->local_id()).has_value());

  // Active now: sealed and plaintext datagrams go out at once.
  ASSERT_TRUE(c->build_send(datagram(4), b->params(), false).has_value());
  ASSERT_TRUE(c->build_send(datagram(5), b->params(), true).has_value());
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 5; }));
  got = b->datagrams();
  EXPECT_EQ(got[3].data, Bytes{4});
  EXPECT_EQ(got[4].data, Bytes{5});
  EXPECT_TRUE(got[4].plaintext) << "raw data, told by its key's mix hash";
  // And back, over the tunnel b's container already has.
  TunnelGuard back = b->manager->create_container(a->answer_device().desc);
  ASSERT_TRUE(back->container()->send_package(datagram(9), false).has_value());
  ASSERT_TRUE(eventually([&] { return a->datagrams().size() == 1; }));
}

TEST(LoopbackStacksTest, UnusedContainerIsRecycled) {
  StackConfig config;
  config.tunnel.container.retain_timeout = std::chrono::milliseconds(500);
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}), config);
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}), config);
  ASSERT_TRUE(a && b);
  std::weak_ptr<TunnelContainer> weak;
  {
    TunnelGuard g = a->manager->create_container(b->answer_device().desc);
    weak = g->container();
    ASSERT_TRUE(g->container()->build_send(datagram(1), b->params(), false).has_value());
    ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 1; }));
    EXPECT_EQ(a->manager->on_statistic(), "TunnelCount: 1");
  }
  ASSERT_TRUE(eventually([&] { return !a->manager->container_of(b->local_id()).has_value(); }));
  EXPECT_EQ(a->manager->on_statistic(), "TunnelCount: 0");
  auto locked = weak.lock();
  if (locked) {
    EXPECT_TRUE(locked->state().is_dead()) << "a removed container is reset";
  }
}

}  // namespace
}  // namespace vesk_wuq
