// iperf3 as a benchmark's figure: one transfer of a given size one way with cubic, the rate the
// receiver measured as iperf3 reports it (so its processes' start is not counted), or why there
// is none. Both ends may run inside network namespaces (through `ip netns exec`, started by
// posix_spawn as every tool is).
//
//   Iperf3Result r = iperf3_mbps(64 << 20, {"127.0.0.1", 5201});
//   Iperf3Result n = iperf3_mbps(32 << 20, {"10.231.0.2", 47002, "ns-b", "ns-a"});
#pragma once

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_process.h"

struct Iperf3Result {
  double mbps = 0;
  std::string skipped;  // empty when mbps holds the rate
};

struct Iperf3Place {
  std::string server_host;  // the address the server binds and the client connects to
  int port = 0;
  std::string server_netns;  // empty: the caller's namespace
  std::string client_netns;
};

inline std::vector<std::string> in_netns_args(const std::string& ns, std::vector<std::string> args) {
  if (ns.empty()) return args;
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

inline Iperf3Result iperf3_mbps(size_t bytes, const Iperf3Place& at) {
  const std::string p = std::to_string(at.port);
  ToolProcess server = start_tool(
      in_netns_args(at.server_netns, {"iperf3", "-s", "-1", "-B", at.server_host, "-p", p, "--forceflush"}),
      ToolOutput::Pipe);
  if (server.spawn_error != 0) return {0, std::string("iperf3 did not start: ") + std::strerror(server.spawn_error)};
  const std::string banner = read_until(server.out, "listening", std::chrono::seconds(30));
  if (banner.find("listening") == std::string::npos) {
    ::kill(server.pid, SIGTERM);
    wait_tool(server);
    return {0, "iperf3 server did not listen: " + banner};
  }
  ToolProcess client = start_tool(
      in_netns_args(at.client_netns,
                    {"iperf3", "-c", at.server_host, "-p", p, "-n", std::to_string(bytes), "-C", "cubic", "-J"}),
      ToolOutput::Pipe);
  const std::string report = client.spawn_error == 0 ? read_until(client.out, "", std::chrono::minutes(5)) : "";
  const int client_status = wait_tool(client);
  ::kill(server.pid, SIGTERM);  // a one-off server ends by itself; this only covers a failed client
  wait_tool(server);
  const auto j = nlohmann::json::parse(report, nullptr, false);
  if (j.is_discarded()) return {0, "iperf3 client gave no report (status " + std::to_string(client_status) + ")"};
  if (j.contains("error")) return {0, "iperf3: " + j["error"].get<std::string>()};
  // Over a lossy link the receiver's report can close while the last retransmissions are still
  // on their way, so it may count a little less than was sent: its rate is still the rate.
  const auto& received = j["end"]["sum_received"];
  if (!received.contains("bits_per_second") || received.value("bytes", 0.0) < 0.9 * double(bytes)) {
    return {0, "iperf3 moved fewer bytes than asked"};
  }
  return {received["bits_per_second"].get<double>() / 8 / 1e6, {}};
}
