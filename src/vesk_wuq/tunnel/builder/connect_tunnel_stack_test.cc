// Two stacks opened for real on 127.0.0.1 and 127.0.0.2 with their own connect builders, the
// super-node double beside them: the direct ways over published static WAN endpoints with no
// super-node call, a remote reached through the double's answer, with a nearest super node that
// stays silent, the called side answering a call as the super node forwards it, and a remote
// whose every direct way is dead reached through the proxy double.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stack/tunnel_builders.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/unreachable.h"
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {
namespace {

using protocol::PackageCmdCode;
using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::Blackhole;
using vesk_wuq::testing::learn_outer;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::loopback_ep;
using vesk_wuq::testing::open_stack;
using vesk_wuq::testing::ProxyDouble;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;
using vesk_wuq::testing::with_endpoints;

using testing::datagram;

class BuilderStacks : public ::testing::Test {
 protected:
  // The datagrams b's vport 7 received.
  static std::vector<Bytes> received(DatagramTunnelGuard& bound) {
    std::vector<Bytes> got;
    if (auto r = bound.tunnel().recv_v(nullptr)) {
      for (auto& d : *r) got.push_back(d.data);
    }
    return got;
  }

  LogCapture logs{vesk_base::log::Level::Info};
};

// The remote's published endpoints decide the way: only static WAN ones are tried, UDP from the
// local IPv4 interface and TCP from the unspecified endpoint; nothing goes to a super node.
TEST_F(BuilderStacks, DirectWaysOverStaticWanEndpointsCallNoSuperNode) {
  struct Case {
    const char* name;
    EndpointScope udp_scope, tcp_scope;
    bool want_tcp;
  } cases[] = {
      {"udp static wan, tcp lan", EndpointScope::StaticWan, EndpointScope::Lan, false},
      {"udp lan, tcp static wan", EndpointScope::Lan, EndpointScope::StaticWan, true},
  };
  uint8_t n = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto sn = SnDouble::open(secp_device(n++), {loopback_ep(Protocol::Udp, 3)});
    ASSERT_TRUE(sn);
    TestDevice ta = secp_device(n++), tb = secp_device(n++);
    auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2, c.udp_scope), loopback_ep(Protocol::Tcp, 2, c.tcp_scope)},
                        StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*sn)->device()};
    pa.known_device = std::vector<Device>{b->local_device()};
    auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1), loopback_ep(Protocol::Tcp, 1)}, std::move(pa));
    ASSERT_TRUE(a);
    auto bound = b->datagram_manager()->bind(7);
    ASSERT_TRUE(bound);

    TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
    auto container = g->container();
    BuildTunnelParams params{b->local_device().desc, std::nullopt, b->local_device()};
    ASSERT_TRUE(container->build_send(datagram(1), params, false).has_value());
    ASSERT_TRUE(eventually([&] { return container->state().is_active(); }));
    std::vector<Bytes> got;
    ASSERT_TRUE(eventually([&] {
      for (auto& d : received(*bound)) got.push_back(d);
      return !got.empty();
    }));
    EXPECT_EQ(got[0], Bytes{1});
    auto def = container->default_tunnel();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->as<tcp::Tunnel>() != nullptr, c.want_tcp);
    EXPECT_EQ(container->tunnel_count(), 1u) << "the lan endpoint was not tried";

    // And back, over the tunnel b's container took.
    auto back_bound = a->datagram_manager()->bind(7);
    ASSERT_TRUE(back_bound);
    TunnelGuard back = b->tunnel_manager()->create_container(a->local_device().desc);
    ASSERT_TRUE(eventually([&] { return back->container()->state().is_active(); }));
    ASSERT_TRUE(back->container()->send_package(datagram(2), false).has_value());
    ASSERT_TRUE(eventually([&] { return !received(*back_bound).empty(); }));

    EXPECT_EQ((*sn)->count(PackageCmdCode::SnCall), 0u);
    EXPECT_GE(logs.count(" explore_endpoint_pair with known remote "), 1u);
    EXPECT_GE(logs.count(" connecting=>establish"), 1u);
    EXPECT_EQ(logs.count(" call nearest sn"), 0u);
  }
}

// a does not know b: the nearest super node is called, answers with b's device, and a greets the
// endpoints of the answer. With the nearest one silent, the call gives up after its limit and the
// retry list (the other one) answers.
TEST_F(BuilderStacks, UnknownRemoteIsReachedThroughTheSuperNodesAnswer) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent nearest" : "nearest answers");
    logs.clear();
    const uint8_t base = silent ? 100 : 90;
    auto s1 = SnDouble::open(secp_device(base), {loopback_ep(Protocol::Udp, 3)});
    auto s2 = SnDouble::open(secp_device(base + 1), {loopback_ep(Protocol::Udp, 4)});
    ASSERT_TRUE(s1 && s2);
    TestDevice ta = secp_device(base + 2), tb = secp_device(base + 3);
    auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    (*s1)->add_device(b->local_device());
    (*s2)->add_device(b->local_device());
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*s1)->device(), (*s2)->device()};
    // The wait for the tunnel is not what is tested: a loaded machine may take long.
    pa.config.tunnel.container.connect_timeout = std::chrono::seconds(60);
    pa.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    // An answering nearest one: the wait after it is long enough that no retry comes. A silent one:
    // the default limit.
    if (!silent) pa.config.tunnel.container.sn_call_timeout = std::chrono::seconds(60);
    auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, std::move(pa));
    ASSERT_TRUE(a);
    auto bound = b->datagram_manager()->bind(7);
    ASSERT_TRUE(bound);

    BuildTunnelParams params{b->local_device().desc, std::nullopt, std::nullopt};
    const DeviceId nearest = *nearest_sn(params, std::nullopt, a->sn_cache().known_list());
    std::shared_ptr<SnDouble> near = nearest == (*s1)->id() ? *s1 : *s2;
    std::shared_ptr<SnDouble> far = near == *s1 ? *s2 : *s1;
    if (silent) near->set_drop_calls(1000000);

    TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
    auto container = g->container();
    ASSERT_TRUE(container->build_send(datagram(3), params, false).has_value());
    ASSERT_TRUE(eventually([&] { return container->state().is_active(); }));
    ASSERT_TRUE(eventually([&] { return !received(*bound).empty(); }));

    EXPECT_GE(near->count(PackageCmdCode::SnCall), 1u);
    EXPECT_EQ(logs.count(" call nearest sn, sn=" + nearest.to_string()), 1u);
    EXPECT_GE(logs.count(" call sn session responsed, sn="), 1u);
    if (silent) {
      EXPECT_EQ(logs.count(" call nearest sn timeout " + nearest.to_string()), 1u);
      EXPECT_EQ(logs.count(" retry sn list call, sn=[" + far->id().to_string() + "]"), 1u);
      EXPECT_GE(far->count(PackageCmdCode::SnCall), 1u);
    } else {
      EXPECT_EQ(logs.count(" call nearest sn finished, sn=" + nearest.to_string()), 1u);
      EXPECT_EQ(far->count(PackageCmdCode::SnCall), 0u) << "the nearest answered: no retry list";
    }
    EXPECT_EQ(logs.count(" connecting=>establish"), 1u);
    // The call to a silent super node resends until its own time-out: nothing of it may still be
    // on the wire when the process ends, where OpenSSL is already torn down under the receivers.
    EXPECT_TRUE(eventually([&] { return a->sn_client()->call()->calls_in_progress() == 0; }));
  }
}

// What a super node forwards of a's call to b: the call's values copied exactly, the payload a's
// first box as a's builder encodes it.
protocol::SnCalled forwarded_call(Stack& a, Stack& b, const std::shared_ptr<TunnelContainer>& a_to_b,
                                  std::vector<Endpoint> reverse = {}) {
  auto builders = StackTunnelBuilders::create(a.weak_from_this());
  auto builder = ConnectTunnelBuilder::create(builders, a_to_b, BuildTunnelParams{b.local_device().desc, {}, {}});
  auto box = builder->first_box(a.local_device(), 4242);
  EXPECT_TRUE(box) << box.error().to_string();
  const DeviceId sn = secp_device(120).id;
  protocol::SnCall call{0, 0, TempSeq(777), sn, b.local_id(), a.local_id(), {}, {}, a.local_device(), 0, {}, false};
  auto payload = encode_call_payload(**box, call, protocol::unix_minute(a.alarms().clock()));
  EXPECT_TRUE(payload);
  return protocol::SnCalled{call.seq,       sn,      b.local_id(), std::move(reverse), {}, a.local_device(), call.seq,
                            call.send_time, *payload};
}

// b answers a's call with a SynTunnel of its own to a's endpoint; both containers go Active and a
// datagram crosses back.
TEST_F(BuilderStacks, CalledSideGreetsTheCallerAndBothGoActive) {
  TestDevice ta = secp_device(121), tb = secp_device(122);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, StackOpenParams::create("a"));
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
  protocol::SnCalled called = forwarded_call(*a, *b, g->container());
  ASSERT_TRUE(b->tunnel_manager()->on_called(called).has_value());
  auto theirs = b->tunnel_manager()->container_of(a->local_id());
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(eventually([&] { return (*theirs)->container()->state().is_active(); }));
  ASSERT_TRUE(eventually([&] { return g->container()->state().is_active(); }));
  EXPECT_EQ(logs.count(" build with key "), 1u) << "the called side's builder, no Exchange to sign";
  EXPECT_EQ(logs.count(" connecting=>establish"), 1u);

  auto bound = a->datagram_manager()->bind(7);
  ASSERT_TRUE(bound);
  ASSERT_TRUE((*theirs)->container()->send_package(datagram(5), false).has_value());
  ASSERT_TRUE(eventually([&] { return !received(*bound).empty(); }));

  // The same caller again, same start: the Active container refuses it and the call succeeds.
  ASSERT_TRUE(b->tunnel_manager()->on_called(called).has_value());
  EXPECT_TRUE((*theirs)->container()->state().is_active());
}

// A call asking b to connect back: one TCP tunnel per endpoint b may connect to, at most 8;
// multicast, broadcast, unspecified and port-0 endpoints and UDP ones are passed over.
TEST_F(BuilderStacks, ReverseCallConnectsOnlyToConnectableEndpoints) {
  TestDevice ta = secp_device(123), tb = secp_device(124);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, StackOpenParams::create("a"));
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
  ASSERT_TRUE(a && b);
  auto tcp_at = [](std::array<uint8_t, 4> ip, uint16_t port, Protocol p = Protocol::Tcp) {
    return Endpoint(p, IpAddr::v4(ip), port);
  };
  std::vector<Endpoint> reverse = {
      tcp_at({224, 0, 0, 1}, 1000),
      tcp_at({255, 255, 255, 255}, 1000),
      tcp_at({0, 0, 0, 0}, 1000),
      tcp_at({127, 0, 0, 9}, 0),
      tcp_at({127, 0, 0, 9}, 1000, Protocol::Udp),
      Endpoint(Protocol::Tcp, IpAddr::v6({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1000),
  };
  // Ten listeners of the caller's: only the first eight are connected to.
  std::vector<int> listeners;
  for (int i = 0; i < 10; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000009);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    listeners.push_back(fd);
    reverse.push_back(tcp_at({127, 0, 0, 9}, ntohs(addr.sin_port)));
  }
  TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
  protocol::SnCalled called = forwarded_call(*a, *b, g->container(), reverse);
  ASSERT_TRUE(b->tunnel_manager()->on_called(called).has_value());
  auto theirs = b->tunnel_manager()->container_of(a->local_id());
  ASSERT_TRUE(theirs);
  auto c = (*theirs)->container();
  std::vector<bool> reached(listeners.size(), false);
  auto poll = [&] {
    for (size_t i = 0; i < listeners.size(); ++i) {
      int got = ::accept(listeners[i], nullptr, nullptr);
      if (got >= 0) {
        reached[i] = true;
        ::close(got);
      }
    }
    return std::count(reached.begin(), reached.begin() + 8, true) == 8;
  };
  EXPECT_TRUE(eventually(poll));
  poll();
  EXPECT_FALSE(reached[8] || reached[9]) << "at most eight endpoints";
  for (int fd : listeners) ::close(fd);
  EXPECT_EQ(c->build_kind(), TunnelBuildKind::Idle) << "no builder answers a reverse call";
  EXPECT_EQ(logs.count(" called for reverse connect tunnel"), 1u);
}

// Calls the tunnel manager refuses before any container sees them.
TEST_F(BuilderStacks, CalledBoxMustBeTheCallersAndSigned) {
  TestDevice ta = secp_device(125), tb = secp_device(126), tc = secp_device(127);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, StackOpenParams::create("a"));
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
  ASSERT_TRUE(a && b);
  TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
  struct Case {
    const char* name;
    std::function<void(protocol::SnCalled&)> spoil;
  } cases[] = {
      {"caller named as another device", [&](protocol::SnCalled& c) { c.peer_info = tc.device; }},
      {"payload cut", [](protocol::SnCalled& c) { c.payload.resize(c.payload.size() / 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::SnCalled called = forwarded_call(*a, *b, g->container());
    c.spoil(called);
    EXPECT_FALSE(b->tunnel_manager()->on_called(called).has_value());
    EXPECT_FALSE(b->tunnel_manager()->container_of(a->local_id()));
  }
}

// b publishes only a blackhole, and so does a as b hears of it: neither reaches the other
// directly. a learns of b's proxy from the super node's answer, b asks its own passive proxy as
// the called side; both default proxy builders ask the proxy double with a's sequence and key,
// and a's container comes out Active over the relay.
TEST_F(BuilderStacks, RemoteWithDeadDirectWaysIsReachedThroughItsPassiveProxy) {
  auto proxy = ProxyDouble::open(secp_device(130), Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 5}), 0));
  auto sn = SnDouble::open(secp_device(131), {loopback_ep(Protocol::Udp, 3)});
  ASSERT_TRUE(proxy && sn);
  Blackhole dead_a(6), dead_b(7);
  TestDevice ta = secp_device(132), tb = secp_device(133);
  auto long_waits = [](StackOpenParams& p) {
    // The time to Active is not what is tested: a loaded machine may take long.
    p.config.tunnel.container.connect_timeout = std::chrono::seconds(60);
    p.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    p.config.tunnel.container.sn_call_timeout = std::chrono::seconds(60);
  };
  StackOpenParams pb = StackOpenParams::create("b");
  pb.passive_pn = std::vector<Device>{(*proxy)->device()};
  pb.known_device = std::vector<Device>{(*proxy)->device()};
  long_waits(pb);
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, std::move(pb));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->local_device().connect_info()->passive_pn_list, std::vector<DeviceId>{(*proxy)->id()});
  // What the super node knows of b: the blackhole and the proxy b publishes.
  (*sn)->add_device(with_endpoints(b->local_device(), tb, {dead_b.endpoint}));
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_sn = std::vector<Device>{(*sn)->device()};
  pa.known_device = std::vector<Device>{(*proxy)->device()};
  long_waits(pa);
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1)}, std::move(pa));
  ASSERT_TRUE(a);
  learn_outer(*a);
  learn_outer(*b);
  auto bound_b = b->datagram_manager()->bind(7);
  auto bound_a = a->datagram_manager()->bind(7);
  ASSERT_TRUE(bound_a && bound_b);

  TunnelGuard g = a->tunnel_manager()->create_container(b->local_device().desc);
  auto container = g->container();
  ASSERT_TRUE(container->build_send(datagram(1), BuildTunnelParams{b->local_device().desc, {}, {}}, false).has_value());
  // a's builder asks b's proxy once the super node answered; its SynProxy names a's sequence.
  std::optional<TempSeq> seq;
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : (*proxy)->log()) {
      if (l.from == a->local_id()) seq = l.seq;
    }
    return seq.has_value();
  }));
  EXPECT_GE(logs.count(" call sn session responsed, sn="), 1u);

  // The call as the super node would forward it to b, carrying a's sequence and key, and a as b
  // hears of it: at a blackhole only.
  const Device a_dead = with_endpoints(a->call_peer_info(), ta, {dead_a.endpoint});
  protocol::SnCalled called = testing::forwarded_tunnel_call(*a, *b, *seq, a_dead, (*sn)->id());
  ASSERT_TRUE(b->tunnel_manager()->on_called(called).has_value());

  ASSERT_TRUE(eventually([&] { return container->state().is_active(); }));
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& d : received(*bound_b)) got.push_back(d);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], Bytes{1});
  auto theirs = b->tunnel_manager()->container_of(a->local_id());
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(eventually([&] { return (*theirs)->container()->state().is_active(); }));
  ASSERT_TRUE((*theirs)->container()->send_package(datagram(2), false).has_value());
  ASSERT_TRUE(eventually([&] { return !received(*bound_a).empty(); }));

  // a's way to b is the relay, marked with b's proxy as a passive one; one relay for the pair.
  auto def = container->default_tunnel();
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->proxy(), ProxyType::passive((*proxy)->id()));
  EXPECT_EQ((*proxy)->relay_count(), 1u);
  EXPECT_GT((*proxy)->relayed(), 0u);
  EXPECT_EQ(logs.count(" connecting=>establish"), 2u) << "a's connect and b's accept builder";
  EXPECT_TRUE(eventually([&] { return a->sn_client()->call()->calls_in_progress() == 0; }));
}

// a's tunnel to b that knows no TCP endpoint of b (remote port 0, the form of a tunnel made for a
// connection b once opened) asks b through b's super node to connect back: the call carries a's
// listener as the endpoint to connect to, b connects there with its own SynTunnel, and the
// datagram a queued with build_send reaches b over the connection back.
TEST_F(BuilderStacks, TcpTunnelWithoutTheRemotesEndpointIsConnectedBackThroughASuperNodeCall) {
  auto sn = SnDouble::open(secp_device(140), {loopback_ep(Protocol::Udp, 3)});
  ASSERT_TRUE(sn);
  TestDevice ta = secp_device(141), tb = secp_device(142);
  auto b = open_stack(tb, {loopback_ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
  ASSERT_TRUE(b);
  (*sn)->add_device(b->local_device());
  // b as a knows it: its super node, and no endpoint.
  Device b_known = b->local_device();
  b_known.mut_connect_info()->sn_list = {(*sn)->id()};
  b_known = with_endpoints(b_known, tb, {});
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_sn = std::vector<Device>{(*sn)->device()};
  pa.known_device = std::vector<Device>{b_known};
  auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1), loopback_ep(Protocol::Tcp, 1)}, std::move(pa));
  ASSERT_TRUE(a);
  const auto& l = a->tcp_listeners().at(0);
  const Endpoint a_tcp(Protocol::Tcp, l->local().addr().ip(), l->bound_port());
  auto bound = b->datagram_manager()->bind(7);
  ASSERT_TRUE(bound);

  TunnelGuard g = a->tunnel_manager()->create_container(b_known.desc);
  auto container = g->container();
  auto created = container->create_tunnel(EndpointPair(a_tcp, Endpoint::default_tcp(a_tcp)), ProxyType::none());
  ASSERT_TRUE(created.has_value());
  auto t = created->first.as<tcp::Tunnel>();
  ASSERT_TRUE(t);
  // b was alive on that tunnel once; the next package asks it to connect back.
  ASSERT_TRUE(t->pre_active(b_known.body->update_time).has_value());
  ASSERT_TRUE(container->build_send(datagram(9), BuildTunnelParams{b_known.desc, {}, {}}, false).has_value());

  ASSERT_TRUE(eventually([&] { return (*sn)->last_called().has_value(); }));
  const protocol::SnCalled called = *(*sn)->last_called();
  EXPECT_EQ(called.reverse_endpoint_array, std::vector<Endpoint>{a_tcp});
  EXPECT_EQ(logs.count(" reverse connect through sn " + (*sn)->id().to_string()), 1u);
  // b does not listen for the double: the call is handed to it as its ping client would.
  ASSERT_TRUE(b->tunnel_manager()->on_called(called).has_value());
  EXPECT_EQ(logs.count(" called for reverse connect tunnel"), 1u);

  ASSERT_TRUE(eventually([&] { return t->state().is_active() && t->sequence().has_value(); }));
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& d : received(*bound)) got.push_back(d);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], Bytes{9});
  EXPECT_EQ(logs.count(" reverse connect failed for "), 0u);
}

// A reverse connect that cannot ask anyone fails the tunnel at once, with the reason in the log:
// a remote a has no device of, or one that names no super node.
TEST_F(BuilderStacks, ReverseConnectWithNoSuperNodeToAskKillsTheTunnel) {
  struct Case {
    const char* name;
    bool cached;
    const char* reason;
  } cases[] = {{"remote not cached", false, "device not cached"}, {"remote names no sn", true, "device no sn"}};
  uint8_t n = 143;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice ta = secp_device(n++), tb = secp_device(n++);
    Device b_known = with_endpoints(tb.device, tb, {});
    StackOpenParams pa = StackOpenParams::create("a");
    if (c.cached) pa.known_device = std::vector<Device>{b_known};
    auto a = open_stack(ta, {loopback_ep(Protocol::Udp, 1), loopback_ep(Protocol::Tcp, 1)}, std::move(pa));
    ASSERT_TRUE(a);
    const auto& l = a->tcp_listeners().at(0);
    const Endpoint a_tcp(Protocol::Tcp, l->local().addr().ip(), l->bound_port());
    TunnelGuard g = a->tunnel_manager()->create_container(b_known.desc);
    auto created = g->container()->create_tunnel(EndpointPair(a_tcp, Endpoint::default_tcp(a_tcp)), ProxyType::none());
    ASSERT_TRUE(created.has_value());
    auto t = created->first.as<tcp::Tunnel>();
    ASSERT_TRUE(t && t->pre_active(1).has_value());
    ASSERT_TRUE(t->connect().has_value());
    EXPECT_TRUE(eventually([&] { return t->state().is_dead(); }));
    EXPECT_EQ(logs.count(std::string(" reverse connect failed for ") + "err: (NotFound, " + c.reason), 1u);
  }
}

}  // namespace
}  // namespace vesk_wuq
