// The link of a benchmark between two network namespaces: both use cubic (the peer's congestion
// control, which a namespace may only set once the host allows it), the link optionally shaped
// to a rate. Empty when it is ready, else why not.
//
//   if (auto why = netns_link_missing(true); !why.empty()) return state.SkipWithError(why.c_str());
//   NetnsPair net(loss);
//   if (auto why = prepare_netns_link(net, "100mbit"); !why.empty()) ...
#pragma once

#include <netinet/in.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "vesk_wuq/testing/netns.h"

using vesk_wuq::testing::sockaddr_of;

// What the machine lacks for the link (and for shaping it, with `shaped`), or empty.
inline std::string netns_link_missing(bool shaped) {
  using vesk_wuq::testing::NetnsPair;
  if (auto why = NetnsPair::missing(); !why.empty()) return "network namespaces unusable: " + why;
  if (auto why = shaped ? NetnsPair::missing_shaping() : ""; !why.empty()) return "links cannot be shaped: " + why;
  return {};
}

// `queue`: how long packets may wait at the shaper (tc's latency form).
inline std::string prepare_netns_link(vesk_wuq::testing::NetnsPair& net, const std::string& rate = {},
                                      const std::string& queue = "50ms") {
  using vesk_wuq::testing::NetnsPair;
  if (!net.ok()) return "the namespaces were not made";
  const std::string allowed = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
  std::string list;
  std::getline(std::ifstream(allowed), list);
  if ((" " + list + " ").find(" cubic ") == std::string::npos) std::ofstream(allowed) << list << " cubic\n";
  for (const auto& ns : {net.a(), net.b()}) {
    (void)NetnsPair::run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=cubic"});
  }
  if (!rate.empty() && !net.shape(rate, queue)) return "tc refused to shape the link";
  return {};
}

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
