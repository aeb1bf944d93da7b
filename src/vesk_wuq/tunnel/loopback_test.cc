// Two stacks of ours on 127.0.0.1 and 127.0.0.2 over real sockets: a builder greets with
// SynUdpTunnel, both containers go Active, the packages queued meanwhile arrive in order, later
// sends (sealed and plaintext) follow, and an unused container is recycled; a direct TCP tunnel
// goes Active on both sides and carries datagrams both ways.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/tcp/job_pool.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LoopbackStack;

using testing::datagram;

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

TEST(LoopbackStacksTest, DirectTcpTunnelGoesActiveOnBothSides) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto c = g->container();
  auto created = c->create_tunnel(EndpointPair(a->tcp_endpoint(), b->tcp_endpoint()), ProxyType::none());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto t = created->first.as<tcp::Tunnel>();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->connect().has_value());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  EXPECT_EQ(t->state(), TunnelState::active(b->answer_device().body->update_time));
  ASSERT_TRUE(c->default_tunnel().has_value());
  EXPECT_TRUE((*c->default_tunnel()).ptr_eq(created->first));
  EXPECT_TRUE(a->device_cache().get_inner(b->local_id()).has_value()) << "the answer's signed device is learnt";

  // The accepting side made a container for a, whose tunnel of the accepted connection is Active.
  std::optional<TunnelGuard> theirs;
  ASSERT_TRUE(eventually([&] {
    theirs = b->manager->container_of(a->local_id());
    return theirs && (*theirs)->container()->state().is_active();
  }));
  auto back = (*theirs)->container()->default_tunnel();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->remote().addr().port(), 0) << "an accepted connection's tunnel has no remote port";
  EXPECT_TRUE(b->device_cache().get_inner(a->local_id()).has_value());

  ASSERT_TRUE(c->send_package(datagram(1), false).has_value());
  ASSERT_TRUE(c->send_package(datagram(2), true).has_value());
  ASSERT_TRUE(eventually([&] { return b->datagrams().size() == 2; }));
  EXPECT_EQ(b->datagrams()[0].data, Bytes{1});
  EXPECT_TRUE(b->datagrams()[1].plaintext) << "raw data on a TCP connection";
  ASSERT_TRUE((*theirs)->container()->send_package(datagram(9), false).has_value());
  ASSERT_TRUE(eventually([&] { return a->datagrams().size() == 1; }));
  EXPECT_EQ(a->datagrams()[0].from, b->local_id());
}

TEST(LoopbackStacksTest, TcpSetUpsInARowStartNoMoreJobThreadsThanTheCap) {
  using interface_internal::JobPool;
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  const auto pool = JobPool::shared();
  const size_t before = pool->threads_started();
  // A fresh caller each time, as a device meeting many: its opens and confirms and b's first
  // boxes and answers all go to the same few threads.
  for (uint8_t n = 40; n < 64; ++n) {
    auto a = LoopbackStack::open(n, IpAddr::v4({127, 0, 0, 1}));
    ASSERT_TRUE(a);
    TunnelGuard g = a->manager->create_container(b->answer_device().desc);
    auto c = g->container();
    auto created = c->create_tunnel(EndpointPair(a->tcp_endpoint(), b->tcp_endpoint()), ProxyType::none());
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto t = created->first.as<tcp::Tunnel>();
    ASSERT_TRUE(t && t->connect().has_value());
    ASSERT_TRUE(eventually([&] { return c->state().is_active(); })) << "set-up " << int(n);
  }
  EXPECT_LE(pool->threads_started() - before, JobPool::kDefaultMaxThreads);
  EXPECT_GT(pool->threads_alive(), 0u) << "the set-ups' jobs ran on the pool";
}

TEST(LoopbackStacksTest, ConnectionToADeadAcceptedTunnelGetsANewOne) {
  auto a = LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  auto connect_from = [&](uint16_t port) {
    Endpoint local(vesk_base::Protocol::Tcp, IpAddr::v4({127, 0, 0, 1}), port);
    auto created = g->container()->create_tunnel(EndpointPair(local, b->tcp_endpoint()), ProxyType::none());
    EXPECT_TRUE(created.has_value());
    DynamicTunnel t = created->first;
    EXPECT_TRUE(t.as<tcp::Tunnel>()->connect().has_value());
    EXPECT_TRUE(eventually([&] { return !t->state().is_connecting(); }));
    return t;
  };
  ASSERT_TRUE(connect_from(1)->state().is_active());
  // b's tunnel of the accepted connections dies without a report, so its container still holds it.
  std::optional<TunnelGuard> theirs;
  ASSERT_TRUE(eventually([&] { return (theirs = b->manager->container_of(a->local_id())).has_value(); }));
  EndpointPair accepted_pair(b->tcp_endpoint(), Endpoint::default_tcp(b->tcp_endpoint()));
  auto dead = (*theirs)->container()->tunnel_of(accepted_pair);
  ASSERT_TRUE(dead.has_value());
  (*dead)->reset();
  ASSERT_TRUE((*dead)->state().is_dead());
  // a sees its connection end and its container die with its only tunnel; then it connects anew.
  ASSERT_TRUE(eventually([&] { return g->container()->state().is_dead(); }));
  EXPECT_TRUE(connect_from(2)->state().is_active()) << "the next connection is answered by a new tunnel";
  auto fresh = (*theirs)->container()->tunnel_of(accepted_pair);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->ptr_eq(*dead));
}

}  // namespace
}  // namespace vesk_wuq
