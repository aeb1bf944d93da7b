// links: vesk_wuq vesk_wuq_testing
// What idle TCP streams hold: two TCP-only stacks in one process on loopback (one static WAN TCP
// endpoint each, their tunnel Active first), then 1,000 streams from a to b, each on a TCP
// connection of its own, that move nothing once confirmed. Beside them the peer: 1,000 idle
// connected loopback TCP socket pairs. Counters: the threads the process gained (read from
// /proc/self/task) per stream, the resident memory it gained per stream (both ends of each stream
// are in the process, as both sockets of each peer pair are), and the CPU the process used per
// wall second over 3 s with them idle, as a share of one core; ratio_rss is the peer's resident
// memory per stream over ours. Each is measured in a child process of its own, forked before
// anything else runs: memory and thread stacks a process freed earlier would be reused without
// showing.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/tcp_pair.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/testing/stack_open.h"

namespace {

using namespace vesk_wuq;
using Clock = std::chrono::steady_clock;
constexpr int kStreams = 1000;

long threads_now() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Held {
  long threads = 0;
  double rss_kib_per_stream = 0;
  double threads_per_stream = 0;
  double core_share = 0;
};

// The two stacks: b publishes one static WAN TCP endpoint on 127.0.0.2 and a knows b.
ZarvyResult<Held> ours() {
  auto b = testing::open_stack(testing::secp_device(161),
                               {testing::loopback_ep(vesk_base::Protocol::Tcp, 2, vesk_base::EndpointScope::StaticWan)},
                               StackOpenParams::create("b"));
  if (!b) return ZarvyError(ZarvyErrorCode::ErrorState, "b did not open");
  StackOpenParams pa = StackOpenParams::create("a");
  pa.known_device = std::vector<Device>{b->local_device()};
  auto a = testing::open_stack(testing::secp_device(160),
                               {testing::loopback_ep(vesk_base::Protocol::Tcp, 1, vesk_base::EndpointScope::StaticWan)},
                               std::move(pa));
  if (!a) return ZarvyError(ZarvyErrorCode::ErrorState, "a did not open");
  // The tunnel first, so that what the streams add is theirs alone.
  std::vector<testing::StackStreamPair> streams;
  streams.reserve(kStreams);
  VESK_TRY(auto first, testing::open_stream_pair(*a, *b, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long threads0 = threads_now();
  const long rss0 = rss_kib();
  streams.push_back(std::move(first));
  while (streams.size() < size_t(kStreams)) {
    VESK_TRY(auto s, testing::open_stream_pair(*a, *b, uint16_t(1000 + streams.size())));
    streams.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Held h;
  h.threads = threads_now();
  h.threads_per_stream = double(h.threads - threads0) / (kStreams - 1);
  h.rss_kib_per_stream = double(rss_kib() - rss0) / (kStreams - 1);
  h.core_share = self_cpu_share(std::chrono::seconds(3));
  return h;
}

Held peer() {
  const long threads0 = threads_now();
  const long rss0 = rss_kib();
  std::vector<std::pair<vesk_base::UniqueFd, vesk_base::UniqueFd>> pairs;
  pairs.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) pairs.push_back(testing::tcp_pair());
  Held h;
  h.threads = threads_now();
  h.threads_per_stream = double(h.threads - threads0) / kStreams;
  h.rss_kib_per_stream = double(rss_kib() - rss0) / kStreams;
  h.core_share = self_cpu_share(std::chrono::seconds(3));
  return h;
}

// `measure` run in a child process; nothing when it failed.
std::optional<Held> in_child(Held (*measure)()) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const Held h = measure();
    const bool ok = h.threads > 0 && ::write(fds[1], &h, sizeof h) == ssize_t(sizeof h);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Held h;
  const bool got = ::read(fds[0], &h, sizeof h) == ssize_t(sizeof h);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return h;
}

void BM_IdleTcpStreams(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Held o, p;
  for (auto _ : state) {
    auto peer_held = in_child(peer);
    auto ours_held = in_child([] {
      auto h = ours();
      return h ? *h : Held{};
    });
    if (!peer_held || !ours_held) return state.SkipWithError("a measurement failed");
    p = *peer_held;
    o = *ours_held;
  }
  state.counters["ours_threads"] = double(o.threads);
  state.counters["ours_threads_per_stream"] = o.threads_per_stream;
  state.counters["ours_rss_kib_per_stream"] = o.rss_kib_per_stream;
  state.counters["ours_core_share"] = o.core_share;
  state.counters["peer_threads_per_stream"] = p.threads_per_stream;
  state.counters["peer_rss_kib_per_stream"] = p.rss_kib_per_stream;
  state.counters["peer_core_share"] = p.core_share;
  state.counters["ratio_rss"] = o.rss_kib_per_stream > 0 ? p.rss_kib_per_stream / o.rss_kib_per_stream : 0;
  state.SetLabel("peer: 1,000 idle connected loopback TCP socket pairs");
}
BENCHMARK(BM_IdleTcpStreams)->Name("BM_IdleTcpStreams_1000")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
