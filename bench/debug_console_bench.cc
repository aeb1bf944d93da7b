// links: vesk_wuq vesk_wuq_testing vesk_base_testing
// The debug console of a real stack over the transfer it drives, between two stacks of one
// process on loopback: get_file of a 64 MiB file (16 chunks of 4 MiB) through B's console from
// A's store (ours), beside the same download made with the named-data call the console wraps and
// written by the transfer's own file writer (peer), on the same two stacks, the two in turns in
// every iteration; each download fetches chunks new to both stacks. Then nc's bench of 64 MB
// over a stream between the same stacks (package handshakes of the test fakes) beside iperf3
// over TCP on the same loopback, and the ping round trip the console reports between the
// stacks (printed by the console in tenths of a millisecond). Prints MB/s, ratios and the p50.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stream/guard.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/programs.h"
#include "vesk_wuq/testing/stream_handshake.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/utils/ndn/download.h"

namespace {

using namespace vesk_wuq;
using vesk_base::Bytes;
using vesk_base::ChunkId;
namespace fs = std::filesystem;

constexpr size_t kChunk = size_t{4} << 20;
constexpr size_t kChunks = 16;

double g_console_mbs = 0, g_call_mbs = 0, g_nc_mbs = 0, g_iperf_mbs = 0, g_ping_p50 = 0;

// One command line to B's console, as nc -N sends it: every byte of the answer.
std::string ask(uint16_t port, const std::string& line) { return testing::console("127.0.0.1", port, line); }

// A's store: the chunks of the latest file only, so that the runs' files do not pile up in
// memory.
class LatestStore final : public ndn::ChunkReader {
 public:
  std::unique_ptr<ndn::ChunkReader> clone_as_reader() const override { return std::make_unique<LatestStore>(*this); }
  void exists(const ChunkId& chunk, ExistsDone done) const override { current()->exists(chunk, std::move(done)); }
  void get(const ChunkId& chunk, GetDone done) const override { current()->get(chunk, std::move(done)); }
  // A new store, the old one dropped once its readers are done.
  std::shared_ptr<MemChunkStore> renew() {
    auto fresh = std::make_shared<MemChunkStore>();
    std::lock_guard lock(shared_->mu);
    shared_->latest = fresh;
    return fresh;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::shared_ptr<MemChunkStore> latest = std::make_shared<MemChunkStore>();
  };
  std::shared_ptr<MemChunkStore> current() const {
    std::lock_guard lock(shared_->mu);
    return shared_->latest;
  }
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A holds the chunks; B has the console, whose folder holds A's description.
struct Pair {
  fs::path folder;
  LatestStore store;
  std::shared_ptr<Stack> a, b;
  uint64_t seed = 1;

  Pair() {
    folder = fs::temp_directory_path() / ("debug-console-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto open = [](uint8_t last, uint8_t n, StackOpenParams params) -> std::shared_ptr<Stack> {
      testing::TestDevice t = testing::secp_device(n);
      Device d = t.device;
      d.mut_connect_info()->endpoints = {
          vesk_base::Endpoint(vesk_base::Protocol::Udp, vesk_base::IpAddr::v4({127, 0, 0, last}), 0)};
      auto s = Stack::open(d, t.key, std::move(params));
      return s ? *s : nullptr;
    };
    StackOpenParams pa = StackOpenParams::create("bench");
    pa.chunk_store = store.clone_as_reader();
    // The stream handshakes of the package way, until the stack has builders of its own.
    pa.stream_builders = std::make_shared<testing::PackageHandshakes>();
    a = open(1, 71, std::move(pa));
    StackOpenParams pb = StackOpenParams::create("bench");
    pb.config.debug = DebugConfig{"127.0.0.1", nullptr, 0, folder, false};
    pb.stream_builders = std::make_shared<testing::PackageHandshakes>();
    b = open(2, 72, std::move(pb));
    if (!a || !b) return;
    Bytes desc = *a->local_device().to_vec();
    std::ofstream(folder / "A.desc", std::ios::binary).write(reinterpret_cast<const char*>(desc.data()), desc.size());
    // The tunnel is built here, by a ping's first datagram, so that no run pays for it.
    if (b->debug_console()) (void)ask(b->debug_console()->port(), "wuq-debug ping A.desc 2 5");
  }
  ~Pair() { fs::remove_all(folder); }
  bool ok() const { return a && b && b->debug_console(); }

  // A file of chunks new to both stacks, put into A's store.
  vesk_base::File fresh_file() {
    std::mt19937_64 rng(seed++);
    std::shared_ptr<MemChunkStore> chunks = store.renew();
    vesk_base::FileDescContent desc;
    std::vector<ChunkId> ids;
    for (size_t c = 0; c < kChunks; ++c) {
      auto bytes = std::make_shared<Bytes>(kChunk);
      for (size_t i = 0; i < kChunk; i += 8) {
        uint64_t v = rng();
        std::memcpy(bytes->data() + i, &v, 8);
      }
      ChunkId id = *ChunkId::calculate_sync(*bytes);
      chunks->add(id, std::move(bytes));
      ids.push_back(id);
      desc.len += kChunk;
    }
    vesk_base::FileBodyContent body{ids};
    return vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

double mb_per_s(double bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

// Seconds of one get_file through B's console; negative when it did not finish.
double console_get_file(Pair& p) {
  const std::string line = "wuq-debug get_file A.desc 600 " + vesk_base::hex_encode(*p.fresh_file().to_vec()) + " out";
  fs::remove(p.folder / "out");
  auto start = std::chrono::steady_clock::now();
  std::string got = ask(p.b->debug_console()->port(), line);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return got.find("download file finish.") == std::string::npos ? -1 : secs;
}

// Seconds of the same download by the call the console wraps, written by the transfer's writer.
double call_download_file(Pair& p) {
  vesk_base::File file = p.fresh_file();
  fs::remove(p.folder / "out-call");
  auto start = std::chrono::steady_clock::now();
  auto got = ndn::download_file(*p.b->ndn(), file, std::nullopt,
                                SampleDownloadContext::desc_streams(std::string(), {p.a->local_device().desc}));
  ZarvyResult<void> written = got ? ndn::write_chunk_list(*got->second, p.folder / "out-call") : got.error();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return written ? secs : -1;
}

// Both ways in every iteration, in turns, so that neither gains from running later (the
// channel's speed history and the allocator warm up over the first transfers); one untimed
// download of each way first.
void BM_GetFileConsoleBesideCall(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Pair& p = pair();
  if (!p.ok() || console_get_file(p) < 0 || call_download_file(p) < 0) {
    state.SkipWithError("stacks did not open or the first download failed");
    return;
  }
  double console_secs = 0, call_secs = 0;
  for (auto _ : state) {
    const bool console_first = state.iterations() % 2 == 0;
    double first = console_first ? console_get_file(p) : call_download_file(p);
    double second = console_first ? call_download_file(p) : console_get_file(p);
    if (first < 0 || second < 0) {
      state.SkipWithError("a download failed");
      return;
    }
    console_secs += console_first ? first : second;
    call_secs += console_first ? second : first;
  }
  const double bytes = double(kChunk * kChunks) * double(state.iterations());
  g_console_mbs = mb_per_s(bytes, console_secs);
  g_call_mbs = mb_per_s(bytes, call_secs);
  state.counters["console_MB/s"] = g_console_mbs;
  state.counters["call_MB/s"] = g_call_mbs;
  state.SetLabel("peer: the named-data download call and its file writer, same stacks");
}
BENCHMARK(BM_GetFileConsoleBesideCall)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A's side of nc: answers the question, sends back the 11 bytes of the greeting, then reads
// to the end.
void serve_nc(const StreamListenerGuard& listener) {
  std::thread([listener] {
    std::promise<std::optional<PreAcceptedStream>> next;
    auto f = next.get_future();
    listener.listener()->next([&next](std::optional<PreAcceptedStream> s) { next.set_value(std::move(s)); });
    std::optional<PreAcceptedStream> s = f.get();
    if (!s) return;
    s->stream.stream()->confirm(Bytes{'o', 'k'}, [](ZarvyResult<void>) {});
    auto hello = testing::read_exact(s->stream, 11);
    if (!hello || !testing::write_all(s->stream, *hello)) return;
    Bytes buf(256 * 1024);
    for (;;) {
      auto n = testing::read_some(s->stream, buf);
      if (!n || *n == 0) return;
    }
  }).detach();
}

// nc's bench of 64 MB through B's console to A's listener: the stream's speed as the console
// prints it.
void BM_ConsoleNcBench(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Pair& p = pair();
  auto listener = p.ok() ? p.a->stream_manager()->listen(80) : ZarvyError(vesk_base::ZarvyErrorCode::ErrorState, "");
  if (!listener) {
    state.SkipWithError("stacks did not open");
    return;
  }
  double kbs = 0;
  for (auto _ : state) {
    serve_nc(*listener);
    std::string got = ask(p.b->debug_console()->port(), "wuq-debug nc A.desc 80 64");
    size_t at = got.find("len=65536KB speed=");
    if (at == std::string::npos) {
      state.SkipWithError(("console: " + got).c_str());
      return;
    }
    kbs += std::stod(got.substr(at + 18));
  }
  g_nc_mbs = kbs / double(state.iterations()) * 1024 / 1e6;
  state.counters["MB/s"] = g_nc_mbs;
}
BENCHMARK(BM_ConsoleNcBench)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// iperf3 over TCP on the same loopback, 64 MB: the receiver's rate.
void BM_Iperf3Tcp(benchmark::State& state) {
  double mbs = 0;
  for (auto _ : state) {
    const std::string port = std::to_string(52000 + ::getpid() % 1000);
    if (std::system(("iperf3 -s -1 -D -B 127.0.0.1 -p " + port + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("iperf3 is not installed");
      return;
    }
    std::string out;
    for (int attempt = 0; attempt < 50 && out.find("sum_received") == std::string::npos; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      out.clear();
      FILE* f = ::popen(("iperf3 -J -c 127.0.0.1 -p " + port + " -n 64M 2>/dev/null").c_str(), "r");
      if (f == nullptr) break;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    size_t at = out.find("\"bits_per_second\"", out.find("sum_received"));
    if (at == std::string::npos) {
      state.SkipWithError("iperf3 gave no result");
      return;
    }
    mbs += std::stod(out.substr(out.find(':', at) + 1)) / 8 / 1e6;
  }
  g_iperf_mbs = mbs / double(state.iterations());
  state.counters["MB/s"] = g_iperf_mbs;
  state.SetLabel("peer: iperf3 TCP on the same loopback");
}
BENCHMARK(BM_Iperf3Tcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConsolePingBetweenStacks(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  Pair& p = pair();
  if (!p.ok()) {
    state.SkipWithError("stacks did not open");
    return;
  }
  const std::string line = "wuq-debug ping A.desc 20 5";
  std::vector<double> rtts;
  for (auto _ : state) {
    std::string got = ask(p.b->debug_console()->port(), line);
    for (size_t at = 0; (at = got.find("time: ", at)) != std::string::npos; at += 6) {
      rtts.push_back(std::stod(got.substr(at + 6)) * 1000.0);
    }
  }
  if (!rtts.empty()) {
    std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
    g_ping_p50 = rtts[rtts.size() / 2];
  }
  state.counters["p50_us"] = g_ping_p50;
}
BENCHMARK(BM_ConsolePingBetweenStacks)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_call_mbs > 0) {
    std::printf("get_file 64 MiB: console %.1f MB/s, download call %.1f MB/s, ratio %.3f (goal >= 0.95)\n",
                g_console_mbs, g_call_mbs, g_console_mbs / g_call_mbs);
  }
  if (g_iperf_mbs > 0) {
    std::printf("nc bench 64 MB: console stream %.1f MB/s, iperf3 TCP %.1f MB/s, ratio %.3f\n", g_nc_mbs, g_iperf_mbs,
                g_nc_mbs / g_iperf_mbs);
  }
  if (g_ping_p50 > 0) std::printf("console ping RTT p50 between two stacks: %.1f us\n", g_ping_p50);
  // The stacks have no close: their threads run until the process ends.
  std::fflush(stdout);
  _exit(0);
}
