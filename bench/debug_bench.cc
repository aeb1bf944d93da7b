// links: vesk_debug spdlog
// Logging and checked-lock costs beside their peers: a disabled record (a level check) beside
// spdlog's, file records against spdlog's basic file sink writing the same line (local time to
// the microsecond with the zone offset, the level in capitals, the thread's number, the source
// place, the message; "line_bytes" shows the lengths agree), and the checked lock against
// std::mutex.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "vesk_base/base/log.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_debug/log/flexi_logger.h"
#include "vesk_debug/thread_id.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const char* name) {
  auto d = fs::temp_directory_path() / ("vesk_bench_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The bytes written per record, so that the two file writers are seen to write the same line.
double line_bytes(const fs::path& dir, int64_t records) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return records > 0 ? double(n) / double(records) : 0;
}

void BM_DisabledRecord_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  int x = 0;
  for (auto _ : state) {
    VESK_LOG_DEBUG("vesk_bench::disabled", "value={} text={}", x, "abc");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_DisabledRecord_ours)->Name("BM_DisabledRecord/ours");

void BM_DisabledRecord_peer(benchmark::State& state) {
  state.SetLabel("peer: spdlog's level check (should_log) at the call site, skipping the same debug record at info");
  auto dir = bench_dir("disabled");
  auto logger = spdlog::basic_logger_mt("bench_disabled", (dir / "peer.log").string());
  logger->set_level(spdlog::level::info);
  int x = 0;
  for (auto _ : state) {
    if (logger->should_log(spdlog::level::debug)) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, "value={} text={}", x, "abc");
    benchmark::DoNotOptimize(x);
  }
  spdlog::drop("bench_disabled");
  fs::remove_all(dir);
}
BENCHMARK(BM_DisabledRecord_peer)->Name("BM_DisabledRecord/peer");

// Eight disabled records in a row, as in code that logs at several places: what each skipped
// record costs once the benchmark loop's own branch is shared out.
#define VESK_BENCH_EIGHT(stmt) stmt; stmt; stmt; stmt; stmt; stmt; stmt; stmt
void BM_DisabledRecord8_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Info);
  int x = 0;
  for (auto _ : state) {
    VESK_BENCH_EIGHT(VESK_LOG_DEBUG("vesk_bench::disabled", "value={} text={}", x, "abc"));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(8 * state.iterations());
}
BENCHMARK(BM_DisabledRecord8_ours)->Name("BM_DisabledRecord8/ours");

void BM_DisabledRecord8_peer(benchmark::State& state) {
  state.SetLabel("peer: spdlog's level check (should_log) at each call site, skipping the same eight debug records");
  auto dir = bench_dir("disabled8");
  auto logger = spdlog::basic_logger_mt("bench_disabled8", (dir / "peer.log").string());
  logger->set_level(spdlog::level::info);
  int x = 0;
  for (auto _ : state) {
    VESK_BENCH_EIGHT(if (logger->should_log(spdlog::level::debug))
                         SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, "value={} text={}", x, "abc"));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(8 * state.iterations());
  spdlog::drop("bench_disabled8");
  fs::remove_all(dir);
}
BENCHMARK(BM_DisabledRecord8_peer)->Name("BM_DisabledRecord8/peer");
#undef VESK_BENCH_EIGHT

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
  state.SetLabel("ours: FlexiLogger, one global module with files, console off");
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = line_bytes(dir, state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileRecord_ours)->Name("BM_FileRecord/ours");

// spdlog names levels in lower case only: "%*" writes ours, "INFO".
class UpperLevel : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    auto name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// And it numbers threads by their system id, five digits or more where ours counts them from 1:
// "%&" writes our number, so that both lines are the same length.
class ThreadNumber : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    spdlog::details::fmt_helper::append_int(vesk_debug::current_thread_number(), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNumber>(); }
};

void BM_FileRecord_peer(benchmark::State& state) {
  state.SetLabel("peer: spdlog basic_file_sink_mt, the same line through a pattern");
  auto dir = bench_dir("peer");
  auto logger = spdlog::basic_logger_mt("bench_peer", (dir / "peer.log").string());
  // Our file line: "[2026-12-27 22:28:00.123456 +00:00] INFO [ThreadId(1)] [bench/x.cc:70] text".
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevel>('*').add_flag<ThreadNumber>('&').set_pattern(
      "[%Y-%m-%d %H:%M:%S.%f %z] %* [ThreadId(%&)] [%g:%#] %v");
  logger->set_formatter(std::move(formatter));
  int i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "record number {} with some text", ++i);
  }
  logger->flush();
  spdlog::drop("bench_peer");
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = line_bytes(dir, state.iterations());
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
  state.SetLabel("peer: std::mutex under std::lock_guard around the same increment");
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
