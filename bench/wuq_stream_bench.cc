// links: vesk_wuq vesk_wuq_testing vesk_base_testing
// The package stream's core moving data between two streams over an in-process link on a
// manual clock, beside the ceiling its design sets: one send buffer (512 KiB) acknowledged per
// 10 ms tick, about 52 MB/s of simulated time. Runs at 0 and 13/256 loss, with the pacer off
// (the default) and on, and with LEDBAT in place of BBR. Counters: the simulated rate and its ratio to the ceiling, the CPU
// cost (bytes moved per second of this process's time, both ends together), and the mean
// window and RTO over the run (the trace is printed once per run with VESK_TRACE=1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/package/testing/stream_pair.h"

namespace {

using namespace vesk_wuq;

void BM_PackageStreamTransfer(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const auto loss = static_cast<uint8_t>(state.range(1));
  const bool pacing = state.range(2) != 0;
  const bool ledbat = state.range(3) != 0;
  vesk_base::Bytes data(bytes);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  StreamConfig config;
  if (ledbat) config.package.cc = CcConfig::ledbat();
  const double ceiling = static_cast<double>(config.send_buffer) /
                         std::chrono::duration<double>(config.package.timer_interval).count();
  double sim_seconds = 0;
  double cwnd_sum = 0, rto_sum = 0, samples = 0;
  const bool trace = std::getenv("VESK_TRACE") != nullptr;
  bool ok = true;
  for (auto _ : state) {
    testing::StreamPair pair(config, testing::LinkConfig{.loss_rate = loss}, pacing);
    uint64_t step = 0;
    auto r = testing::transfer(pair, data, std::chrono::seconds(3600), [&] {
      if (++step % 100 != 0) return;
      const double cwnd = static_cast<double>(pair.a().writer().cwnd());
      const double rto = static_cast<double>(pair.a().writer().rto().count()) / 1000.0;
      cwnd_sum += cwnd;
      rto_sum += rto;
      samples += 1;
      if (trace) std::printf("trace loss=%u pacing=%d t=%llums cwnd=%.0f rto=%.1fms\n", loss, pacing,
                             static_cast<unsigned long long>(step), cwnd, rto);
    });
    ok = ok && r.eof && r.received.size() == bytes;
    sim_seconds += std::chrono::duration<double>(r.took).count();
  }
  if (!ok) state.SkipWithError("transfer incomplete");
  const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / sim_seconds;
  state.counters["sim_MBps"] = rate / 1e6;
  state.counters["ceiling_MBps"] = ceiling / 1e6;
  state.counters["ratio"] = rate / ceiling;
  state.SetLabel("peer: the design's ceiling, one 512 KiB send buffer acknowledged per 10 ms tick");
  state.counters["cpu_MBps"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  if (samples > 0) {
    state.counters["mean_cwnd"] = cwnd_sum / samples;
    state.counters["mean_rto_ms"] = rto_sum / samples;
  }
}
BENCHMARK(BM_PackageStreamTransfer)
    ->ArgNames({"MiB", "loss", "pacing", "ledbat"})
    ->Args({32, 0, 0, 0})
    ->Args({32, 0, 1, 0})
    ->Args({8, 13, 0, 0})
    ->Args({8, 13, 1, 0})
    ->Args({8, 0, 0, 1})
    ->Args({4, 13, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
