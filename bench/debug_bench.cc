// links: vesk_debug spdlog
// Logging and checked-lock costs beside their peers: a disabled record (a level check), file
// records against spdlog's basic file sink, and the checked lock against std::mutex.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "vesk_base/base/log.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_debug/log/flexi_logger.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const char* name) {
  auto d = fs::temp_directory_path() / ("vesk_bench_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void BM_DisabledRecord(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  int x = 0;
  for (auto _ : state) {
    VESK_LOG_DEBUG("vesk_bench::disabled", "value={} text={}", x, "abc");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_DisabledRecord);

void BM_FileRecord_ours(benchmark::State& state) {
  auto dir = bench_dir("ours");
  vesk_debug::LogConfig config(dir);
  config.global.console = vesk_debug::LogLevel::Off;
  config.global.file_max_size = 1ull << 40;
  auto logger = vesk_debug::FlexiLogger::create(config, {});
  if (!logger) {
    state.SkipWithError("logger");
    return;
  }
  auto sink = std::make_shared<vesk_debug::FlexiLogger>(std::move(*logger));
  auto previous = vesk_base::log::set_sink(sink);
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  int i = 0;
  for (auto _ : state) VESK_LOG_INFO("vesk_bench::file", "record number {} with some text", ++i);
  sink->flush();
  vesk_base::log::set_sink(previous);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileRecord_ours)->Name("BM_FileRecord/ours");

void BM_FileRecord_peer(benchmark::State& state) {
  auto dir = bench_dir("peer");
  auto logger = spdlog::basic_logger_mt("bench_peer", (dir / "peer.log").string());
  int i = 0;
  for (auto _ : state) logger->info("record number {} with some text", ++i);
  logger->flush();
  spdlog::drop("bench_peer");
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileRecord_peer)->Name("BM_FileRecord/peer");

struct Value {
  int n = 0;
};

void BM_Lock_ours(benchmark::State& state) {
  vesk_debug::ReenterCheckedMutex<Value> m(Value{});
  for (auto _ : state) {
    auto g = m.lock().unwrap();
    g->n++;
  }
}
BENCHMARK(BM_Lock_ours)->Name("BM_Lock/ours");

void BM_Lock_peer(benchmark::State& state) {
  std::mutex mu;
  Value v;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    v.n++;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Lock_peer)->Name("BM_Lock/peer");

}  // namespace

BENCHMARK_MAIN();
