// links: vesk_wuq vesk_wuq_testing
// The package stream moving 64 MiB one way between two real stacks on loopback (127.0.0.1 and
// 127.0.0.2, UDP endpoints only, the stream opened once and reused), beside kernel TCP between
// two sockets doing the same. The stream's design sets a ceiling of `stream.send_buffer` per
// 10 ms tick (a full block at the stream end is acknowledged at the next tick), about 52 MB/s
// with the default send buffer; both ratios are printed. The pacer stays off, as by default.
// On loopback the figure is bimodal: the probes' answers give BBR a minimum RTT of a few hundred
// microseconds while full blocks are acknowledged only at the tick, so a run may settle with the
// window near 11 packages and move about 1 MB/s, where others keep it near 60 packages.
// Counters: ours_MBps, kernel_tcp_MBps, ceiling_MBps, ratio_to_kernel, ratio_to_ceiling.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stack/config.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/tcp_pair.h"

namespace {

using namespace vesk_wuq;
using Clock = std::chrono::steady_clock;

const size_t kBytes = 64u << 20;

// Reads until `n` bytes arrived; false on an error or an early end.
template <class Read>
bool drain(size_t n, Read read) {
  Bytes buf(256 * 1024);
  size_t got = 0;
  while (got < n) {
    const long k = read(buf);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

double package_seconds(const testing::StackStreamPair& s, const Bytes& data) {
  const auto t0 = Clock::now();
  std::thread writer([&] { (void)testing::write_all(s.mine, data); });
  const bool ok = drain(data.size(), [&](Bytes& buf) -> long {
    auto n = testing::read_some(s.theirs, buf);
    return n ? long(*n) : -1;
  });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return ok ? secs : -1;
}

double kernel_seconds(const Bytes& data) {
  auto [x, y] = testing::tcp_pair();
  const auto t0 = Clock::now();
  std::thread writer([&, fd = x.get()] {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t k = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at += size_t(k);
    }
  });
  const bool ok = drain(data.size(), [&](Bytes& buf) -> long { return long(::recv(y.get(), buf.data(), buf.size(), 0)); });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return ok ? secs : -1;
}

void BM_PackageStreamBetweenStacks(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto b = testing::open_udp_stack(230, vesk_base::IpAddr::v4({127, 0, 0, 2}));
  auto a = b ? testing::open_udp_stack(231, vesk_base::IpAddr::v4({127, 0, 0, 1}), b->local_device()) : nullptr;
  if (!a || !b) return state.SkipWithError("a stack did not open");
  auto pair = testing::open_stream_pair(*a, *b, 80);
  if (!pair) return state.SkipWithError(pair.error().to_string().c_str());
  Bytes data(kBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  double ours = 0, kernel = 0;
  for (auto _ : state) {
    const double p = package_seconds(*pair, data), k = kernel_seconds(data);
    if (p < 0 || k < 0) return state.SkipWithError("transfer incomplete");
    ours += p;
    kernel += k;
  }
  const double mb = double(state.iterations()) * double(kBytes) / 1e6;
  const StreamConfig config;
  const double tick = std::chrono::duration<double>(config.package.timer_interval).count();
  const double ceiling = double(config.send_buffer) / tick / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["kernel_tcp_MBps"] = mb / kernel;
  state.counters["ceiling_MBps"] = ceiling;
  state.counters["ratio_to_kernel"] = kernel / ours;
  state.counters["ratio_to_ceiling"] = mb / ours / ceiling;
}
BENCHMARK(BM_PackageStreamBetweenStacks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
