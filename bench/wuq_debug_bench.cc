// links: vesk_wuq vesk_wuq_testing
// The console's ping on loopback: the round trip a probe reports ("respose. time: ... ms"),
// from a console of one stack of ours through the echo on vport 3 of another, beside the round
// trip of one UDP datagram to a bare echo thread on the same loopback. Prints each p50 and
// their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/debug/ping.h"
#include "vesk_wuq/debug/stub.h"
#include "vesk_wuq/testing/debug_stack.h"

namespace {

using namespace vesk_wuq;
using vesk_base::IpAddr;
using vesk_wuq::testing::TestDebugStack;

// Medians in microseconds, each written by its benchmark on finishing and read by main after both.
// A value still 0 means that benchmark recorded no samples, for instance because a filter left it
// out.
double g_ours_p50 = 0, g_peer_p50 = 0;

// Takes its own copy because nth_element reorders the samples. An even count gives the upper
// middle value: for 4 samples, index 2, the third smallest.
double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One request per connection. Shutting down the write side marks the end of the request while
// leaving the read side open, and the reply is whatever arrives until the console closes or recv
// fails. A failed connect returns an empty string.
std::string ask(uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void BM_ConsolePing(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("wuq-debug-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto a = TestDebugStack::open(1, IpAddr::v4({127, 0, 0, 1}), folder);
  auto b = TestDebugStack::open(2, IpAddr::v4({127, 0, 0, 2}), folder);
  if (!a || !b || !debug::PingStub::create(b).listen()) {
    state.SkipWithError("stacks did not open");
    return;
  }
  // The ping command below names this file, so it has to be written before the first request.
  Bytes desc = *b->device().to_vec();
  std::ofstream(folder / "B.desc", std::ios::binary).write(reinterpret_cast<const char*>(desc.data()), desc.size());
  auto console = vesk_runtime::block_on(debug::DebugStub::open(a, a->store));
  console->listen();
  const std::string line = "wuq-debug ping B.desc 20 5";
  (void)ask(console->port(), line);  // the tunnel is built by the first probes
  std::vector<double> rtts;
  for (auto _ : state) {
    std::string got = ask(console->port(), line);
    // One reply carries several probe results. stod stops at the first character after the number,
    // so "time: 0.25 ms" is recorded as 250 us. Stepping over the 6 characters of the match keeps
    // find from returning the same one forever.
    for (size_t at = 0; (at = got.find("time: ", at)) != std::string::npos; at += 6) {
      rtts.push_back(std::stod(got.substr(at + 6)) * 1000.0);
    }
  }
  // The median comes from the times the probes report, so the console's TCP connection and text
  // handling, which the framework's own timing includes, stay out of it.
  g_ours_p50 = p50(rtts);
  state.counters["p50_us"] = g_ours_p50;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ConsolePing)->Iterations(20)->UseRealTime();

void BM_BareUdpEcho(benchmark::State& state) {
  int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The bind asked for port 0, so the kernel chose one; getsockname writes it back into the
  // address the client connects to.
  socklen_t len = sizeof a;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&a), &len);
  // Echoes until a datagram starts with 'q' or a receive gives nothing. The probes start with 'd',
  // so they can't stop it.
  std::thread server([echo] {
    char buf[64];
    sockaddr_in from{};
    for (;;) {
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || buf[0] == 'q') return;
      ::sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<double> rtts;
  char buf[64];
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      // The next datagram leaves only after the previous echo is back, so no sample includes
      // queueing behind another.
      auto t = std::chrono::steady_clock::now();
      (void)::send(client, "debug", 5, 0);
      (void)::recv(client, buf, sizeof buf, 0);
      rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
  }
  (void)::send(client, "q", 1, 0);
  // The thread still uses the echo socket until it sees the "q", so the join comes before the
  // close.
  server.join();
  ::close(client);
  ::close(echo);
  g_peer_p50 = p50(rtts);
  state.counters["p50_us"] = g_peer_p50;
  state.SetLabel("peer: one UDP datagram to a bare echo thread on the same loopback");
}
BENCHMARK(BM_BareUdpEcho)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Guards the division, and drops the summary when the UDP benchmark didn't run.
  if (g_peer_p50 > 0) {
    std::printf("ping RTT p50: console %.1f us, bare UDP echo %.1f us, ratio %.2f\n", g_ours_p50, g_peer_p50,
                g_ours_p50 / g_peer_p50);
  }
  vesk_runtime::shutdown();
  return 0;
}
