// The stack's own tunnel builders between two devices that are each behind a masquerading home
// router, the super-node double on the public side: a's connect builder calls the double, b's
// called side answers the forwarded call, and the two punch holes through both routers towards
// each other's outer endpoints; a TCP tunnel to b's listener through the port its router
// forwards, the mapped endpoint being what b publishes; the proxy double relaying between a
// and b when b's router gives every flow a port of its own; and a stream to a device that cannot
// accept, carried by the connection it makes back.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/sn/client/ping/client.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/netns.h"
#include "vesk_wuq/testing/proxy_double.h"
#include "vesk_wuq/testing/sn_double.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/tcp.h"
#include "vesk_wuq/tunnel/udp.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;
using vesk_wuq::testing::NetnsRouters;
using vesk_wuq::testing::ProxyDouble;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::SnDouble;

// Bounds for what crosses namespaces on a loaded machine: generous, never a measure.
constexpr auto kLong = std::chrono::seconds(60);
// A router's rules that drop UDP between its network and anyone but the public side (the super
// node and the proxy), both ways.
constexpr const char* kUdpOnlyWithThePublicSide =
    "table inet udp_guard { chain forward { type filter hook forward priority -10;\n"
    "  iifname \"wan\" meta l4proto udp ip saddr != 10.234.0.1 drop;\n"
    "  oifname \"wan\" meta l4proto udp ip daddr != 10.234.0.1 drop; }; }\n";

using testing::datagram;

// A stack behind a router, registered with the double by a ping client of its own.
struct Behind {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<PingClient> ping;
};

// Opens the stack inside `ns` on `eps`, then pings the double until the client is online and
// publishes the outer endpoint the double saw, `router`'s address; `more` adds to the stack's
// parameters. Empty stack on failure.
Behind open_behind(NetnsRouters& net, const std::string& ns, uint8_t n, std::vector<Endpoint> eps, IpAddr router,
                   const SnDouble& sn,
                   std::optional<std::vector<std::pair<Endpoint, uint16_t>>> mapping = std::nullopt,
                   const std::function<void(StackOpenParams&)>& more = {}) {
  Behind out;
  out.stack = net.in(ns, [&]() -> std::shared_ptr<Stack> {
    StackOpenParams params = StackOpenParams::create("test");
    params.known_sn = std::vector<Device>{sn.device()};
    params.tcp_port_mapping = std::move(mapping);
    auto& tc = params.config.tunnel.container;
    tc.connect_timeout = tc.udp_connect_timeout = tc.tcp_connect_timeout = tc.tcp_confirm_timeout = kLong;
    // One super node: its answer is awaited, there is no retry list to go on to.
    tc.sn_call_timeout = kLong;
    if (more) more(params);
    return testing::open_stack(secp_device(n), eps, std::move(params));
  });
  if (!out.stack) return out;
  out.ping = PingClient::create(out.stack, std::make_shared<TempSeqGenerator>(vesk_base::real_clock()), PingClientTimes{},
                                out.stack->local_device(), sn.device());
  out.stack->sn_client()->ping()->set_client(out.ping);
  auto p = std::make_shared<std::promise<ZarvyResult<SnStatus>>>();
  auto f = p->get_future();
  out.ping->wait_online([p](ZarvyResult<SnStatus> s) { p->set_value(std::move(s)); });
  const bool online =
      f.wait_for(kLong) == std::future_status::ready && f.get().value_or(SnStatus::Offline) == SnStatus::Online;
  const bool published =
      online && eventually([&] {
        auto eps_now = out.ping->local_device().connect_info()->endpoints;
        return std::any_of(eps_now.begin(), eps_now.end(), [&](const Endpoint& e) { return e.addr().ip() == router; });
      });
  EXPECT_TRUE(online) << "the ping client did not come online";
  EXPECT_TRUE(published) << "the router's address was not published";
  if (!published) out.stack.reset();
  return out;
}

std::vector<Bytes> received(DatagramTunnelGuard& bound) {
  std::vector<Bytes> got;
  if (auto r = bound.tunnel().recv_v(nullptr)) {
    for (auto& d : *r) got.push_back(d.data);
  }
  return got;
}

// Sends `tag` over the container again and again until `to` got it: a datagram lost on the way is
// never resent by the tunnel.
bool crosses(TunnelContainer& c, DatagramTunnelGuard& to, uint8_t tag) {
  std::vector<Bytes> got;
  return eventually([&] {
    (void)c.send_package(datagram(tag), false);
    for (auto& d : received(to)) got.push_back(d);
    return std::find(got.begin(), got.end(), Bytes{tag}) != got.end();
  });
}

class BuilderNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsRouters::missing(); !why.empty()) GTEST_SKIP() << "network namespaces unusable: " << why;
    net = std::make_unique<NetnsRouters>();
    ASSERT_TRUE(net->ok()) << "the routers' namespaces could not be set up";
    sn = net->in(net->pub(), [] {
      auto s = SnDouble::open(secp_device(140), {Endpoint(Protocol::Udp, NetnsRouters::kPublic, 0)});
      return s ? *s : nullptr;
    });
    ASSERT_TRUE(sn);
  }
  void TearDown() override {
    // The stacks go before their namespaces.
    guard.reset();
    to_a.reset();
    to_b.reset();
    a = {};
    b = {};
    sn.reset();
    net.reset();
  }

  // a's container for b after a's build_send, knowing b by its id alone, brought it Active;
  // null otherwise.
  std::shared_ptr<TunnelContainer> build_a_to_b() {
    guard.emplace(a.stack->tunnel_manager()->create_container(b.stack->local_device().desc));
    auto c = (*guard)->container();
    BuildTunnelParams params{b.stack->local_device().desc, std::nullopt, std::nullopt};
    EXPECT_TRUE(c->build_send(datagram(1), params, false).has_value());
    const bool active = eventually([&] { return c->state().is_active(); }, kLong);
    EXPECT_TRUE(active) << "a's container did not go Active: " << c->state().to_string();
    return active ? c : nullptr;
  }
  // The double knows b as `published`, and both stacks have port 7 bound; false otherwise.
  bool publish_b_and_bind(const Device& published) {
    sn->add_device(published);
    auto bound_b = b.stack->datagram_manager()->bind(7);
    auto bound_a = a.stack->datagram_manager()->bind(7);
    if (!bound_a || !bound_b) return false;
    to_a.emplace(std::move(*bound_a));
    to_b.emplace(std::move(*bound_b));
    return true;
  }
  // b's container for a, once Active; null otherwise.
  std::shared_ptr<TunnelContainer> b_to_a() {
    auto theirs = b.stack->tunnel_manager()->container_of(a.stack->local_id());
    EXPECT_TRUE(theirs) << "b has no container for a";
    if (!theirs) return nullptr;
    auto c = (*theirs)->container();
    const bool active = eventually([&] { return c->state().is_active(); }, kLong);
    EXPECT_TRUE(active) << "b's container did not go Active: " << c->state().to_string();
    return active ? c : nullptr;
  }

  LogCapture logs{vesk_base::log::Level::Info};
  std::unique_ptr<NetnsRouters> net;
  std::shared_ptr<SnDouble> sn;
  Behind a, b;
  std::optional<TunnelGuard> guard;
  std::optional<DatagramTunnelGuard> to_a, to_b;
};

// a does not know b's endpoints: the double answers a's call with b's device (its router's
// address among them) and forwards the call to b, whose ping client hands it to the called side:
// b's accept builder greets a's outer endpoint.
// Each router lets the other's packets in only once its own side has sent out to them, so the
// tunnel comes up only when both builders punch.
TEST_F(BuilderNetns, UdpHolePunchingFromBothBuilderSides) {
  a = open_behind(*net, net->a(), 141, {Endpoint(Protocol::Udp, NetnsRouters::kA, 0)}, NetnsRouters::kRouterA, *sn);
  b = open_behind(*net, net->b(), 142, {Endpoint(Protocol::Udp, NetnsRouters::kB, 0)}, NetnsRouters::kRouterB, *sn);
  ASSERT_TRUE(a.stack && b.stack);
  // b's device as it publishes it now; its next ping carries the same one, but the call need not
  // wait for it.
  ASSERT_TRUE(publish_b_and_bind(b.ping->local_device()));

  auto container = build_a_to_b();
  ASSERT_TRUE(container);
  auto back = b_to_a();
  ASSERT_TRUE(back);

  // Both ends talk to the other's router: the holes are in the NATs, not around them.
  auto ours = container->default_tunnel();
  ASSERT_TRUE(ours && ours->as<udp::Tunnel>());
  EXPECT_EQ((*ours)->remote().addr().ip(), NetnsRouters::kRouterB);
  auto their_tunnel = back->default_tunnel();
  ASSERT_TRUE(their_tunnel && their_tunnel->as<udp::Tunnel>());
  EXPECT_EQ((*their_tunnel)->remote().addr().ip(), NetnsRouters::kRouterA);

  EXPECT_TRUE(crosses(*container, *to_b, 2)) << "a to b";
  EXPECT_TRUE(crosses(*back, *to_a, 3)) << "b to a";
  EXPECT_GE(sn->count(protocol::PackageCmdCode::SnCall), 1u);
  EXPECT_GE(logs.count(" call sn session responsed, sn="), 1u);
  EXPECT_GE(logs.count(" connecting=>establish"), 1u);
}

// b's TCP listener on 10.234.2.2:7100 is reached from outside as its router's 7200, a port
// forward; b is told so and, once it knows its router's address, publishes that endpoint. UDP
// between b's network and anyone but the super node is dropped both ways (b's called side still
// greets a), so only the mapped TCP way is left.
TEST_F(BuilderNetns, TcpPortMappingThroughTheRoutersPortForward) {
  const Endpoint listen(Protocol::Tcp, NetnsRouters::kB, 7100);
  ASSERT_TRUE(net->forward_tcp(net->router_b(), 7200, listen));
  ASSERT_TRUE(NetnsRouters::nft(net->router_b(), kUdpOnlyWithThePublicSide));
  a = open_behind(*net, net->a(), 143, {Endpoint(Protocol::Udp, NetnsRouters::kA, 0)}, NetnsRouters::kRouterA, *sn);
  b = open_behind(*net, net->b(), 144, {Endpoint(Protocol::Udp, NetnsRouters::kB, 0), listen}, NetnsRouters::kRouterB,
                  *sn, std::vector<std::pair<Endpoint, uint16_t>>{{listen, 7200}});
  ASSERT_TRUE(a.stack && b.stack);
  const Endpoint mapped(Protocol::Tcp, NetnsRouters::kRouterB, 7200);
  Device published = b.ping->local_device();
  const auto& eps = published.connect_info()->endpoints;
  ASSERT_TRUE(std::any_of(eps.begin(), eps.end(), [&](const Endpoint& e) {
    return e.is_tcp() && e.addr().ip() == mapped.addr().ip() && e.addr().port() == mapped.addr().port();
  })) << "b publishes its router's mapped port";
  ASSERT_TRUE(publish_b_and_bind(published));

  // a's TCP connect is made on a thread of a's stack, inside a's namespace.
  auto container = build_a_to_b();
  ASSERT_TRUE(container);
  auto ours = container->default_tunnel();
  ASSERT_TRUE(ours && ours->as<tcp::Tunnel>()) << "the TCP way carried it";
  EXPECT_EQ((*ours)->remote().addr().ip(), mapped.addr().ip());
  EXPECT_EQ((*ours)->remote().addr().port(), mapped.addr().port());

  EXPECT_TRUE(crosses(*container, *to_b, 2)) << "a to b";
  auto back = b_to_a();
  ASSERT_TRUE(back);
  EXPECT_TRUE(crosses(*back, *to_a, 3)) << "b to a, over the accepted connection";
}

// b's router masquerades with a random port for every flow, and lets UDP between b's network and
// anyone but the public side (the super node and the proxy) through neither way: b's direct
// endpoints are dead, and the outer port b learns from the super node names only its flow to the
// super node. a hears of b's passive proxy in the super node's answer and asks it; b, called
// through the super node, asks it too, under a's sequence and key. b's SynProxy and its first
// datagrams to the relay leave the router by ports of their own, so the proxy knows b's end by
// its address alone, and a's container comes out Active over the relay.
TEST_F(BuilderNetns, ProxyRelaysWhenTheRemotesRouterMapsEachFlowToARandomPort) {
  ASSERT_TRUE(NetnsRouters::nft(net->router_b(), "flush chain ip nat post\n"
                                                 "add rule ip nat post oifname \"wan\" masquerade random\n"));
  ASSERT_TRUE(NetnsRouters::nft(net->router_b(), kUdpOnlyWithThePublicSide));
  auto proxy = net->in(net->pub(), [] {
    auto p = ProxyDouble::open(secp_device(147), Endpoint(Protocol::Udp, NetnsRouters::kPublic, 0));
    return p ? *p : nullptr;
  });
  ASSERT_TRUE(proxy);
  const Device proxy_device = proxy->device();
  a = open_behind(*net, net->a(), 145, {Endpoint(Protocol::Udp, NetnsRouters::kA, 0)}, NetnsRouters::kRouterA, *sn,
                  std::nullopt, [&](StackOpenParams& p) { p.known_device = std::vector<Device>{proxy_device}; });
  b = open_behind(*net, net->b(), 146, {Endpoint(Protocol::Udp, NetnsRouters::kB, 0)}, NetnsRouters::kRouterB, *sn,
                  std::nullopt, [&](StackOpenParams& p) {
                    p.known_device = std::vector<Device>{proxy_device};
                    p.passive_pn = std::vector<Device>{proxy_device};
                  });
  ASSERT_TRUE(a.stack && b.stack);
  const Device published = b.ping->local_device();
  ASSERT_EQ(published.connect_info()->passive_pn_list, std::vector<DeviceId>{proxy->id()});
  ASSERT_TRUE(publish_b_and_bind(published));

  auto container = build_a_to_b();
  ASSERT_TRUE(container);
  auto ours = container->default_tunnel();
  ASSERT_TRUE(ours);
  EXPECT_EQ((*ours)->proxy(), ProxyType::passive(proxy->id()));
  EXPECT_TRUE(crosses(*container, *to_b, 2)) << "a to b";
  auto back = b_to_a();
  ASSERT_TRUE(back);
  EXPECT_TRUE(crosses(*back, *to_a, 3)) << "b to a";
  EXPECT_EQ(proxy->relay_count(), 1u) << "one relay for the pair";
  EXPECT_GT(proxy->relayed(), 0u);

  // The router did map b's flows apart: b's socket is one, yet the super node and the proxy saw
  // it at other ports than its own, or at two ports (two equal draws of a random port are all
  // but impossible).
  uint16_t bound = 0;
  for (const auto& i : b.stack->interfaces()) bound = i->bound_port();
  std::optional<uint16_t> outer, asked_from;
  for (const auto& e : published.connect_info()->endpoints) {
    if (e.is_udp() && e.addr().ip() == NetnsRouters::kRouterB) outer = e.addr().port();
  }
  for (const auto& l : proxy->log()) {
    if (l.from == b.stack->local_id()) asked_from = l.source.addr().port();
  }
  ASSERT_TRUE(outer && asked_from);
  EXPECT_TRUE(*outer != bound || *asked_from != *outer)
      << "bound " << bound << ", seen by the super node " << *outer << ", by the proxy " << *asked_from;
}

// a is behind its masquerading router and listens for nothing: nobody outside can open a
// connection to it. b is on the public side with a TCP listener it publishes as static WAN, and
// a once reached b over TCP. b's stream to a rides no connection b opens: b asks a, over the
// connection a opened, to connect back to b's listener, and the stream is carried by that second
// connection, which a too opens from behind its router.
TEST_F(BuilderNetns, StreamToADeviceThatCannotAcceptRidesTheConnectionItMakesBack) {
  // b shares the public address with the super node: UDP between a's network and the public side
  // is let through for the super node's port only, so a reaches b by TCP alone.
  const std::string sn_port = std::to_string(sn->endpoints().at(0).addr().port());
  ASSERT_TRUE(NetnsRouters::nft(net->router_a(),
                                "table inet udp_guard { chain forward { type filter hook forward priority -10;\n"
                                "  iifname \"wan\" meta l4proto udp udp sport != " + sn_port + " drop;\n"
                                "  oifname \"wan\" meta l4proto udp udp dport != " + sn_port + " drop; }; }\n"));
  a = open_behind(*net, net->a(), 148, {Endpoint(Protocol::Udp, NetnsRouters::kA, 0)}, NetnsRouters::kRouterA, *sn);
  ASSERT_TRUE(a.stack);
  auto b_stack = net->in(net->pub(), [&]() -> std::shared_ptr<Stack> {
    Endpoint listen(Protocol::Tcp, NetnsRouters::kPublic, 7300);
    listen.set_scope(vesk_base::EndpointScope::StaticWan);
    StackOpenParams params = StackOpenParams::create("b");
    params.config.stream.connect_timeout = kLong;
    return testing::open_stack(secp_device(149), {Endpoint(Protocol::Udp, NetnsRouters::kPublic, 0), listen},
                               std::move(params));
  });
  ASSERT_TRUE(b_stack);
  b.stack = b_stack;
  // a reaches b over TCP, b's only static WAN endpoint, from the super node's answer: the
  // connect is then made on a thread of a's stack, inside a's namespace.
  sn->add_device(b.stack->local_device());
  auto container = build_a_to_b();
  ASSERT_TRUE(container);
  auto back = b_to_a();
  ASSERT_TRUE(back);
  auto theirs = back->default_tunnel();
  ASSERT_TRUE(theirs && theirs->as<tcp::Tunnel>()) << "b holds the connection a opened";

  auto listener = a.stack->stream_manager()->listen(80);
  ASSERT_TRUE(listener.has_value());
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  listener->listener()->next([pre](std::optional<PreAcceptedStream> s) {
    if (s) s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    pre->set_value(std::move(s));
  });
  auto p = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  b.stack->stream_manager()->connect(80, Bytes{'h', 'i'},
                                     BuildTunnelParams{a.stack->local_device().desc, std::nullopt, std::nullopt},
                                     [p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p->set_value(std::move(r)); });
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  auto mine = f.get();
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  auto accepted = pre->get_future();
  ASSERT_EQ(accepted.wait_for(kLong), std::future_status::ready);
  auto at_a = accepted.get();
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->question, (Bytes{'h', 'i'}));
  auto stream = StreamGuard::from(*mine);
  auto answer = testing::read_exact(stream, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));

  const Endpoint b_listener(Protocol::Tcp, NetnsRouters::kPublic, 7300);
  EXPECT_GE(logs.count(" got reverse connect request "), 1u);
  EXPECT_EQ(logs.count(" will reverse connect to " + b_listener.to_string()), 1u);
  EXPECT_EQ(logs.count(" connecting=>establish with TcpStream"), 1u) << "b's stream rides a TCP connection";
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider TcpStream") == 1u; }));
}

}  // namespace
}  // namespace vesk_wuq
