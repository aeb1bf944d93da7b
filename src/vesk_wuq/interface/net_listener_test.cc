// The network listener over real sockets on loopback: which entries of an endpoint list are
// bound (mapped WAN pairs, refused pairs, a port in use), mapped ports, an outer endpoint carried
// from a UDP interface to the TCP listeners, and the endpoints published.
#include "vesk_wuq/interface/net_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::interface {
namespace {

using vesk_base::EndpointScope;
using vesk_base::IpAddr;
using vesk_base::Protocol;

const IpAddr kLo = IpAddr::v4({127, 0, 0, 1});

Endpoint ep(Protocol p, IpAddr ip, uint16_t port, EndpointScope scope = EndpointScope::Lan) {
  Endpoint e(p, ip, port);
  e.set_scope(scope);
  return e;
}
Endpoint wan4(Protocol p) { return ep(p, IpAddr::v4({203, 0, 113, 7}), 4000, EndpointScope::MappedWan); }

struct Bound {
  size_t udp, tcp;
  std::optional<Endpoint> udp_outer;
};

TEST(NetListenerTest, WhatAnEndpointListBinds) {
  const DeviceId id = testing::secp_device(1).id;
  // A UDP port held by another socket.
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = interface_internal::to_sockaddr(vesk_base::SocketAddr(kLo, 0), ss);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&ss), len), 0);
  len = sizeof(ss);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t taken_port = interface_internal::from_sockaddr(ss).port();

  struct Case {
    const char* name;
    std::vector<Endpoint> list;
    Bound want;
  } cases[] = {
      {"mapped pair", {wan4(Protocol::Udp), ep(Protocol::Udp, kLo, 0)}, {1, 0, wan4(Protocol::Udp)}},
      {"mapped alone", {wan4(Protocol::Udp)}, {0, 0, std::nullopt}},
      {"mapped before another IP version",
       {wan4(Protocol::Udp), ep(Protocol::Udp, *IpAddr::parse("::1"), 0)},
       {0, 0, std::nullopt}},
      {"mapped before another protocol", {wan4(Protocol::Tcp), ep(Protocol::Udp, kLo, 0)}, {0, 0, std::nullopt}},
      {"mapped before a static WAN one",
       {wan4(Protocol::Udp), ep(Protocol::Udp, kLo, 0, EndpointScope::StaticWan)},
       {0, 0, std::nullopt}},
      {"a port in use is skipped", {ep(Protocol::Udp, kLo, taken_port), ep(Protocol::Tcp, kLo, 0)}, {0, 1, std::nullopt}},
      {"a refused pair leaves the rest", {wan4(Protocol::Udp), ep(Protocol::Tcp, kLo, 0), ep(Protocol::Udp, kLo, 0)},
       {1, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = NetListener::open(id, UdpInterfaceConfig{}, c.list, std::nullopt);
    ASSERT_TRUE(l.has_value()) << l.error().to_string();
    EXPECT_EQ(l->udp().size(), c.want.udp);
    EXPECT_EQ(l->tcp().size(), c.want.tcp);
    if (!l->udp().empty()) {
      EXPECT_EQ(l->udp()[0]->outer(), c.want.udp_outer);
    }
  }
  auto empty = NetListener::open(id, UdpInterfaceConfig{}, {}, std::nullopt);
  EXPECT_EQ(empty.error().to_string(), ZarvyError(ZarvyErrorCode::InvalidParam, "no endpoint").to_string());
  ::close(taken);
}

TEST(NetListenerTest, MappedPortsAndOuterEndpointsReachTheTcpListeners) {
  const DeviceId id = testing::secp_device(1).id;
  const Endpoint l4udp = ep(Protocol::Udp, kLo, 0), l4tcp = ep(Protocol::Tcp, kLo, 0);
  const Endpoint other_tcp = ep(Protocol::Tcp, IpAddr::v4({127, 0, 0, 2}), 0);
  const Endpoint w4tcp = wan4(Protocol::Tcp);
  {
    SCOPED_TRACE("a mapped pair takes the mapping of its WAN endpoint, not of its local one");
    PortMapping m = {{l4tcp, 7001}, {w4tcp, 9000}};
    auto l = *NetListener::open(id, UdpInterfaceConfig{}, {w4tcp, l4tcp}, m);
    ASSERT_EQ(l.tcp().size(), 1u);
    EXPECT_EQ(l.tcp()[0]->mapping_port(), 9000);
    EXPECT_EQ(l.tcp()[0]->outer(), w4tcp);
  }
  PortMapping m = {{l4tcp, 9000}};
  auto l = *NetListener::open(id, UdpInterfaceConfig{}, {l4udp, l4tcp, l4tcp, other_tcp}, m);
  ASSERT_EQ(l.udp().size(), 1u);
  ASSERT_EQ(l.tcp().size(), 3u);
  EXPECT_EQ(l.tcp()[0]->mapping_port(), 9000);
  EXPECT_EQ(l.tcp()[1]->mapping_port(), std::nullopt) << "each entry serves one endpoint";

  const Endpoint o4 = ep(Protocol::Udp, IpAddr::v4({198, 51, 100, 9}), 5555);
  EXPECT_EQ(l.update_outer(ep(Protocol::Udp, IpAddr::v4({127, 0, 0, 9}), 0), o4), udp::UpdateOuterResult::None);
  EXPECT_EQ(l.update_outer(l4udp, o4), udp::UpdateOuterResult::Update);
  EXPECT_EQ(l.tcp()[0]->outer(), Endpoint(Protocol::Tcp, IpAddr::v4({198, 51, 100, 9}), 9000));
  EXPECT_EQ(l.tcp()[1]->outer(), std::nullopt) << "no mapped port, no outer endpoint";
  EXPECT_EQ(l.tcp()[2]->outer(), std::nullopt) << "another address";
  EXPECT_EQ(l.update_outer(l4udp, o4), udp::UpdateOuterResult::None);

  // Published: IPv4 locals (a port-0 one with the port chosen) and outers, sorted, once each.
  auto published = l.endpoints();
  EXPECT_TRUE(published.count(o4));
  EXPECT_TRUE(published.count(Endpoint(Protocol::Tcp, IpAddr::v4({198, 51, 100, 9}), 9000)));
  EXPECT_TRUE(published.count(Endpoint(Protocol::Tcp, kLo, l.tcp()[0]->bound_port())));
  EXPECT_FALSE(published.count(l4tcp)) << "port 0 reaches nobody";
}

TEST(NetListenerTest, Ipv6LocalsAreNeverPublishedButTheirOutersAre) {
  const DeviceId id = testing::secp_device(1).id;
  const Endpoint l4udp = ep(Protocol::Udp, kLo, 0), l4tcp = ep(Protocol::Tcp, kLo, 0);
  const Endpoint l6udp = ep(Protocol::Udp, *IpAddr::parse("::1"), 0), l6tcp = ep(Protocol::Tcp, *IpAddr::parse("::1"), 0);
  auto l = *NetListener::open(id, UdpInterfaceConfig{}, {l4udp, l6udp, l4tcp, l6tcp}, std::nullopt);
  ASSERT_EQ(l.udp().size(), 2u);
  ASSERT_EQ(l.tcp().size(), 2u);
  EXPECT_EQ(l.endpoints(), (EndpointSet{Endpoint(Protocol::Udp, kLo, l.udp()[0]->bound_port()),
                                        Endpoint(Protocol::Tcp, kLo, l.tcp()[0]->bound_port())}));
  const Endpoint o6 = ep(Protocol::Udp, *IpAddr::parse("2001:db8::5"), 6000);
  EXPECT_EQ(l.update_outer(l6udp, o6), udp::UpdateOuterResult::Update);
  Endpoint o6tcp(Protocol::Tcp, o6.addr());
  o6tcp.mut_addr().set_port(l6tcp.addr().port());
  EXPECT_EQ(l.tcp()[1]->outer(), o6tcp) << "every IPv6 listener, with its own port";
  EXPECT_EQ(l.tcp()[0]->outer(), std::nullopt);
  EXPECT_TRUE(l.endpoints().count(o6));
}

}  // namespace
}  // namespace vesk_wuq::interface
