// Two stacks opened for real on 127.0.0.1 and 127.0.0.2 with their own connect builders, the
// super-node double beside them: the direct ways over published static WAN endpoints with no
// super-node call, and a remote reached through the double's answer, with a nearest super node
// that stays silent.
#include <gtest/gtest.h>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {
namespace {

using vesk_base::Endpoint;
using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::SnDouble;
using vesk_wuq::testing::TestDevice;
using vesk_wuq::testing::secp_device;
using protocol::PackageCmdCode;

Endpoint ep(Protocol p, uint8_t last, EndpointScope scope = EndpointScope::Lan) {
  Endpoint e(p, IpAddr::v4({127, 0, 0, last}), 0);
  e.set_scope(scope);
  return e;
}

protocol::Datagram datagram(uint8_t tag) {
  protocol::Datagram d;
  d.to_vport = 7;
  d.data = {tag};
  return d;
}

class BuilderStacks : public ::testing::Test {
 protected:
  static std::shared_ptr<Stack> open(const TestDevice& t, std::vector<Endpoint> eps, StackOpenParams params) {
    Device d = t.device;
    d.mut_connect_info()->endpoints = std::move(eps);
    auto opened = Stack::open(d, t.key, std::move(params));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }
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

// The remote's published endpoints decide the way: only static WAN ones are tried, UDP from
// the local IPv4 interface and TCP from the unspecified endpoint; nothing goes to a super node.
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
    auto sn = SnDouble::open(secp_device(n++), {ep(Protocol::Udp, 3)});
    ASSERT_TRUE(sn);
    TestDevice ta = secp_device(n++), tb = secp_device(n++);
    auto b = open(tb, {ep(Protocol::Udp, 2, c.udp_scope), ep(Protocol::Tcp, 2, c.tcp_scope)},
                  StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*sn)->device()};
    pa.known_device = std::vector<Device>{b->local_device()};
    auto a = open(ta, {ep(Protocol::Udp, 1), ep(Protocol::Tcp, 1)}, std::move(pa));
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

// a does not know b: the nearest super node is called, answers with b's device, and a greets
// the endpoints of the answer. With the nearest one silent, the call gives up after its limit
// and the retry list (the other one) answers.
TEST_F(BuilderStacks, UnknownRemoteIsReachedThroughTheSuperNodesAnswer) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent nearest" : "nearest answers");
    logs.clear();
    const uint8_t base = silent ? 100 : 90;
    auto s1 = SnDouble::open(secp_device(base), {ep(Protocol::Udp, 3)});
    auto s2 = SnDouble::open(secp_device(base + 1), {ep(Protocol::Udp, 4)});
    ASSERT_TRUE(s1 && s2);
    TestDevice ta = secp_device(base + 2), tb = secp_device(base + 3);
    auto b = open(tb, {ep(Protocol::Udp, 2)}, StackOpenParams::create("b"));
    ASSERT_TRUE(b);
    (*s1)->add_device(b->local_device());
    (*s2)->add_device(b->local_device());
    StackOpenParams pa = StackOpenParams::create("a");
    pa.known_sn = std::vector<Device>{(*s1)->device(), (*s2)->device()};
    // The wait for the tunnel is not what is tested: a loaded machine may take long.
    pa.config.tunnel.container.connect_timeout = std::chrono::seconds(60);
    pa.config.tunnel.container.udp_connect_timeout = std::chrono::seconds(60);
    // An answering nearest one: the wait after it is long enough that no retry comes. A silent
    // one: the default limit.
    if (!silent) pa.config.tunnel.container.sn_call_timeout = std::chrono::seconds(60);
    auto a = open(ta, {ep(Protocol::Udp, 1)}, std::move(pa));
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
  }
}

}  // namespace
}  // namespace vesk_wuq
