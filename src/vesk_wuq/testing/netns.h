// Two network namespaces joined by a veth pair, for tests between real network stacks:
// a = 10.231.0.1, b = 10.231.0.2 (each side's device is "eth0"), names unique per process and
// fixture, removed when the fixture goes (also when the test fails). Loss is an nftables rule on
// each receiver's input hook (a drop on output is no loss: the sender's stack retries). With a
// delay, the path runs through a third namespace instead: veth, bridge and tap on each side, a
// vde_switch hub on a's tap and a wirefilter delaying each direction between the hub and b's tap
// (this kernel has no netem).
//
//   auto why = NetnsPair::missing();            // "not root", "no nft", ... or empty
//   if (!why.empty()) GTEST_SKIP() << why;
//   NetnsPair net(/*loss_percent=*/5);
//   auto a = net.in_a([&] { return LoopbackStack::open(1, NetnsPair::kA); });
//
// A link of a given rate: a token bucket on each host's egress (`shape`), so both directions
// are shaped and the loss rule above still drops on input after it.
//
//   if (auto why = NetnsPair::missing_shaping(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(net.shape("100mbit"));
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/ip_addr.h"

namespace vesk_wuq::testing {

// Moves the calling thread into the named namespace; false when it cannot.
bool enter_netns(const std::string& ns);

// Runs `f` on a thread that has entered the namespace, and returns its result (a default one
// when the namespace cannot be entered): sockets made there stay in that namespace.
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  decltype(f()) result{};
  std::thread t([&] {
    if (enter_netns(ns)) result = f();
  });
  t.join();
  return result;
}

class NetnsPair {
 public:
  static constexpr vesk_base::IpAddr kA = vesk_base::IpAddr::v4({10, 231, 0, 1});
  static constexpr vesk_base::IpAddr kB = vesk_base::IpAddr::v4({10, 231, 0, 2});

  // What this machine lacks for the fixture, or empty when it has it all; with `delay`, what it
  // lacks for the delayed path too.
  static std::string missing(bool delay = false);
  // What this machine lacks for `shape` ("no tc", "no tbf qdisc"), or empty.
  static std::string missing_shaping();

  // `delay`: wirefilter's form, "20+5" for 15 to 25 ms each way; empty for a bare veth pair.
  explicit NetnsPair(int loss_percent = 0, const std::string& delay = {});
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }

  // Puts a token bucket of `rate` (tc's form, "100mbit") on each host's "eth0", holding at most
  // `queue` of packets waiting (tc's latency form, "50ms"); false when tc refused it.
  bool shape(const std::string& rate, const std::string& queue = "50ms");

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs `f` on a thread that has entered the namespace, and returns its result: sockets made
  // there stay in that namespace.
  template <class F>
  auto in(const std::string& ns, F f) -> decltype(f()) {
    return in_netns(ns, std::move(f));
  }
  template <class F>
  auto in_a(F f) {
    return in(a_, std::move(f));
  }
  template <class F>
  auto in_b(F f) {
    return in(b_, std::move(f));
  }

  // Runs a program (no shell) and gives its exit status.
  static int run(const std::vector<std::string>& argv, const std::string& stdin_text = {});

 private:
  static bool enter(const std::string& ns);
  bool set_loss(const std::string& ns, int percent);

  bool set_up_delay(const std::string& id, const std::string& delay);

  std::string a_, b_, mid_, dir_;
  bool ok_ = false;
};

// Two devices, each behind a router namespace of its own, the routers' wan sides on one bridge
// in a public namespace (where a super node runs):
//
//   a 10.234.1.2 -- lan 10.234.1.1 [router a] wan 10.234.0.2 --+
//                                                               +-- br0 10.234.0.1 [public]
//   b 10.234.2.2 -- lan 10.234.2.1 [router b] wan 10.234.0.3 --+
//
// Each router is a home router: what leaves by "wan" is masqueraded (the source port kept where
// it is free), from "wan" only replies of known flows and forwarded ports pass, and what is sent
// to the router itself unasked is dropped before its connection is confirmed, so it leaves no
// entry that would make the router change a later flow's port.
//
//   if (auto why = NetnsRouters::missing(); !why.empty()) GTEST_SKIP() << why;
//   NetnsRouters net;
//   auto sn = net.in(net.pub(), [] { return SnDouble::open(id, {Endpoint(Udp, NetnsRouters::kPublic, 0)}); });
//   net.forward_tcp(net.router_b(), 7200, Endpoint(Tcp, NetnsRouters::kB, 7100));
class NetnsRouters {
 public:
  static constexpr vesk_base::IpAddr kPublic = vesk_base::IpAddr::v4({10, 234, 0, 1});
  static constexpr vesk_base::IpAddr kRouterA = vesk_base::IpAddr::v4({10, 234, 0, 2});
  static constexpr vesk_base::IpAddr kRouterB = vesk_base::IpAddr::v4({10, 234, 0, 3});
  static constexpr vesk_base::IpAddr kA = vesk_base::IpAddr::v4({10, 234, 1, 2});
  static constexpr vesk_base::IpAddr kB = vesk_base::IpAddr::v4({10, 234, 2, 2});

  // What this machine lacks for the fixture, or empty.
  static std::string missing() { return NetnsPair::missing(); }

  NetnsRouters();
  ~NetnsRouters();
  NetnsRouters(const NetnsRouters&) = delete;
  NetnsRouters& operator=(const NetnsRouters&) = delete;

  bool ok() const { return ok_; }

  // Puts a token bucket of `rate` (tc's form, "100mbit") on each host's "eth0", holding at most
  // `queue` of packets waiting (tc's latency form, "50ms"); false when tc refused it.
  bool shape(const std::string& rate, const std::string& queue = "50ms");

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& router_a() const { return ra_; }
  const std::string& router_b() const { return rb_; }
  const std::string& pub() const { return pub_; }

  // As NetnsPair::in: `f` runs on a thread inside the namespace.
  template <class F>
  auto in(const std::string& ns, F f) -> decltype(f()) {
    return in_netns(ns, std::move(f));
  }

  // A port forward on `router`: TCP reaching its wan address on `public_port` goes to `to`.
  bool forward_tcp(const std::string& router, uint16_t public_port, const vesk_base::Endpoint& to);
  // Loads nftables rules into the namespace.
  static bool nft(const std::string& ns, const std::string& rules);

 private:
  bool set_up_router(const std::string& router, const std::string& host, const std::string& pub_side,
                     const std::string& wan_ip, const std::string& lan_ip, const std::string& host_ip,
                     const std::string& gateway);

  std::string a_, b_, ra_, rb_, pub_;
  bool ok_ = false;
};

// The IPv4 socket address of `ip` and `port`, for the plain sockets run beside our stacks.
inline sockaddr_in sockaddr_of(vesk_base::IpAddr ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  auto o = ip.octets();
  std::memcpy(&a.sin_addr, o.data(), 4);
  return a;
}

}  // namespace vesk_wuq::testing
