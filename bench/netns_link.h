// The link of a benchmark between two network namespaces: both use cubic (the peer's congestion
// control, which a namespace may only set once the host allows it), the link optionally shaped
// to a rate. Empty when it is ready, else why not.
//
//   if (auto why = netns_link_missing(true); !why.empty()) return state.SkipWithError(why.c_str());
//   NetnsPair net(loss);
//   if (auto why = prepare_netns_link(net, "100mbit"); !why.empty()) ...
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "vesk_wuq/testing/netns.h"

using vesk_wuq::testing::sockaddr_of;

// What the machine lacks for the link (and for shaping it, with `shaped`), or empty.
inline std::string netns_link_missing(bool shaped) {
  using vesk_wuq::testing::NetnsPair;
  if (auto why = NetnsPair::missing(); !why.empty()) return "network namespaces unusable: " + why;
  if (auto why = shaped ? NetnsPair::missing_shaping() : ""; !why.empty()) return "links cannot be shaped: " + why;
  return {};
}

// Makes cubic the TCP congestion control of each namespace, allowing it on the host first.
inline void use_cubic(std::initializer_list<std::string> namespaces) {
  using vesk_wuq::testing::NetnsPair;
  const std::string allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
  std::string list;
  std::getline(std::ifstream(allowed), list);
  if ((" " + list + " ").find(" cubic ") == std::string::npos) std::ofstream(allowed) << list << " cubic\n";
  for (const auto& ns : namespaces) {
    (void)NetnsPair::run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=cubic"});
  }
}

// `queue`: how long packets may wait at the shaper (tc's latency form).
inline std::string prepare_netns_link(vesk_wuq::testing::NetnsPair& net, const std::string& rate = {},
                                      const std::string& queue = "50ms") {
  if (!net.ok()) return "the namespaces were not made";
  use_cubic({net.a(), net.b()});
  if (!rate.empty() && !net.shape(rate, queue)) return "tc refused to shape the link";
  return {};
}

// Two end namespaces joined through a router namespace, the router's egress on each side
// shaped by a token bucket: whatever flows from a to b waits in the one queue on the router's
// way to b, as at a real path's bottleneck, and neither sender's own stack holds it (a shaper
// on the sender's device pushes back on its sockets instead of queueing or dropping).
//
//   a 10.236.1.2 eth0 -- toa 10.236.1.1 [router] tob 10.236.2.1 -- eth0 10.236.2.2 b
//
//   NetnsBottleneck net("100mbit", "300ms");
//   if (!net.ok()) ...;
//   auto stack = net.in(net.a(), [&] { return open_stack(NetnsBottleneck::kA); });
class NetnsBottleneck {
 public:
  static constexpr vesk_base::IpAddr kA = vesk_base::IpAddr::v4({10, 236, 1, 2});
  static constexpr vesk_base::IpAddr kB = vesk_base::IpAddr::v4({10, 236, 2, 2});

  // `rate` and `queue` in tc's forms ("100mbit", "300ms"): the bucket's rate and how long a
  // packet may wait in it.
  NetnsBottleneck(const std::string& rate, const std::string& queue) {
    using vesk_wuq::testing::NetnsPair;
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "." + std::to_string(counter++);
    a_ = "nb-a-" + id;
    r_ = "nb-r-" + id;
    b_ = "nb-b-" + id;
    auto ok = [](const std::vector<std::string>& argv) { return NetnsPair::run(argv) == 0; };
    for (const auto& ns : {a_, r_, b_}) {
      made_ = made_ && ok({"ip", "netns", "add", ns});
      made_ = made_ && ok({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    struct Side {
      const std::string& host;
      const char* dev;
      const char* router_ip;
      const char* host_ip;
      const char* gateway;
    };
    for (const Side& side : {Side{a_, "toa", "10.236.1.1/24", "10.236.1.2/24", "10.236.1.1"},
                             Side{b_, "tob", "10.236.2.1/24", "10.236.2.2/24", "10.236.2.1"}}) {
      made_ =
          made_ &&
          ok({"ip", "-n", side.host, "link", "add", "eth0", "type", "veth", "peer", "name", side.dev, "netns", r_}) &&
          // A train of UDP datagrams sent with segmentation offload would wait in the bucket
          // and be dropped there as one packet; a real link carries them one by one.
          ok({"ip", "-n", side.host, "link", "set", "eth0", "gso_max_segs", "1"}) &&
          ok({"ip", "-n", side.host, "addr", "add", side.host_ip, "dev", "eth0"}) &&
          ok({"ip", "-n", r_, "addr", "add", side.router_ip, "dev", side.dev}) &&
          ok({"ip", "-n", side.host, "link", "set", "eth0", "up"}) &&
          ok({"ip", "-n", r_, "link", "set", side.dev, "up"}) &&
          ok({"ip", "-n", side.host, "route", "add", "default", "via", side.gateway}) &&
          ok({"ip", "netns", "exec", r_, "tc", "qdisc", "replace", "dev", side.dev, "root", "tbf", "rate", rate,
              "burst", "64kb", "latency", queue});
    }
    made_ = made_ && ok({"ip", "netns", "exec", r_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    if (made_) use_cubic({a_, b_});
  }
  ~NetnsBottleneck() {
    for (const auto& ns : {a_, r_, b_}) {
      if (std::filesystem::exists("/run/netns/" + ns)) vesk_wuq::testing::NetnsPair::run({"ip", "netns", "del", ns});
    }
  }
  NetnsBottleneck(const NetnsBottleneck&) = delete;
  NetnsBottleneck& operator=(const NetnsBottleneck&) = delete;

  bool ok() const { return made_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& router() const { return r_; }

  // `f` runs on a thread inside the namespace: sockets made there stay in it.
  template <class F>
  auto in(const std::string& ns, F f) -> decltype(f()) {
    return vesk_wuq::testing::in_netns(ns, std::move(f));
  }

 private:
  std::string a_, r_, b_;
  bool made_ = true;
};

// The counters of a carrier measured beside iperf3 over `runs` runs: the carrier's MB/s and,
// unless iperf3 gave no figure (`skipped` says why), iperf3's and the ratio of the two.
inline void report_beside_iperf3(benchmark::State& state, double ours_mbps_sum, double iperf_mbps_sum, int runs,
                                 const std::string& skipped) {
  state.counters["ours_MBps"] = ours_mbps_sum / runs;
  if (skipped.empty()) {
    state.counters["iperf3_cubic_MBps"] = iperf_mbps_sum / runs;
    state.counters["ratio_to_iperf3"] = ours_mbps_sum / iperf_mbps_sum;
  } else {
    std::fprintf(stderr, "iperf3 figure skipped: %s\n", skipped.c_str());
  }
}
