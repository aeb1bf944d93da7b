// links: vesk_wuq vesk_wuq_testing
// The package stream moving 256 MiB one way between two real stacks on loopback (127.0.0.1 and
// 127.0.0.2, UDP endpoints only, the stream opened once and reused), beside kernel TCP between
// two sockets doing the same, iperf3 TCP (-C cubic) and a plain blast of 1,292-byte UDP
// datagrams between two sockets (what arrived, over the time from the first send to the last
// arrival). The stream's design sets a ceiling of `stream.send_buffer` per 10 ms tick (a full
// block at the stream end is acknowledged at the next tick), about 52 MB/s with the default send
// buffer; the stream's ratios to it and to kernel TCP are printed. The pacer stays off, as by
// default. The sender's window and RTO are written every 100 ms to a CSV under $VESK_BENCH_OUT
// (else the working directory).
// The RTT samples cover the tick the remote may hold a full block's acknowledgement, so BBR's
// window covers a tick's worth of data. The ceiling is a bound of the design, not an exact one:
// a full block waits only until the remote's next tick, which is less than a whole tick on
// average, so a run may pass it a little.
// Counters: ours_MBps, kernel_tcp_MBps, iperf3_tcp_MBps, udp_blast_MBps, udp_blast_lost,
// ceiling_MBps, ratio_to_kernel, ratio_to_ceiling.
//
// BM_IdlePackageStreamsCpu: the CPU both stacks of one process use (getrusage, user and system)
// per wall second over 10 s with no stream, then with 1,000 established package streams between
// them that move nothing; counters cpu_s_per_s_no_stream, cpu_s_per_s_1000_idle and
// cpu_us_per_s_per_idle_stream.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "iperf3.h"
#include "package_stream_transfer.h"
#include "process_cpu.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/testing/tcp_pair.h"

namespace {

using namespace vesk_wuq;
using Clock = std::chrono::steady_clock;

using package_bench::drain;

const size_t kBytes = 256u << 20;
constexpr size_t kDatagram = 1292;

double kernel_seconds(const Bytes& data) {
  // Named, not a structured binding: clang 14 lets no lambda capture one.
  auto sockets = testing::tcp_pair();
  const vesk_base::UniqueFd &x = sockets.first, &y = sockets.second;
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

struct Blast {
  double mbps = -1;
  double lost = 0;  // the share of datagrams that never arrived
};

// `bytes` in 1,292-byte datagrams from one loopback socket to another as fast as send goes.
Blast udp_blast(size_t bytes) {
  vesk_base::UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int buf = 64 << 20;
  if (::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(rx.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      ::connect(tx.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    return {};
  }
  const size_t count = bytes / kDatagram;
  size_t got = 0;
  Clock::time_point last;
  std::thread receiver([&] {
    Bytes d(2048);
    pollfd p{rx.get(), POLLIN, 0};
    // Done when nothing more came for a quarter second.
    while (got < count && ::poll(&p, 1, 250) > 0) {
      while (::recv(rx.get(), d.data(), d.size(), MSG_DONTWAIT) > 0) ++got;
      last = Clock::now();
    }
  });
  const Bytes d = package_bench::transfer_bytes(kDatagram);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) (void)::send(tx.get(), d.data(), d.size(), 0);
  receiver.join();
  const double secs = std::chrono::duration<double>(last - t0).count();
  if (got == 0 || secs <= 0) return {};
  return {double(got * kDatagram) / secs / 1e6, 1.0 - double(got) / double(count)};
}

void BM_PackageStreamBetweenStacks(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto b = testing::open_udp_stack(230, vesk_base::IpAddr::v4({127, 0, 0, 2}));
  auto a = b ? testing::open_udp_stack(231, vesk_base::IpAddr::v4({127, 0, 0, 1}), b->local_device()) : nullptr;
  if (!a || !b) return state.SkipWithError("a stack did not open");
  auto pair = testing::open_stream_pair(*a, *b, 80);
  if (!pair) return state.SkipWithError(pair.error().to_string().c_str());
  const Bytes data = package_bench::transfer_bytes(kBytes);
  double ours = 0, kernel = 0, iperf = 0;
  std::string iperf_skipped;
  int run = 0;
  for (auto _ : state) {
    package_bench::CcTrace trace(package_bench::trace_path("wuq_package_stream_loopback_run" + std::to_string(run++)));
    const double p = package_bench::package_seconds(*pair, data);
    trace.summary(stderr);
    const double k = kernel_seconds(data);
    if (p < 0 || k < 0) return state.SkipWithError("transfer incomplete");
    ours += p;
    kernel += k;
    const Iperf3Result r = iperf3_mbps(kBytes, Iperf3Place{"127.0.0.1", 47501 + run, "", ""});
    if (!r.skipped.empty()) iperf_skipped = r.skipped;
    iperf += r.mbps;
  }
  const Blast blast = udp_blast(kBytes);
  const double mb = double(state.iterations()) * double(kBytes) / 1e6;
  const StreamConfig config;
  const double tick = std::chrono::duration<double>(config.package.timer_interval).count();
  const double ceiling = double(config.send_buffer) / tick / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["kernel_tcp_MBps"] = mb / kernel;
  state.counters["ceiling_MBps"] = ceiling;
  state.counters["ratio_to_kernel"] = kernel / ours;
  state.counters["ratio_to_ceiling"] = mb / ours / ceiling;
  if (iperf_skipped.empty()) {
    state.counters["iperf3_tcp_MBps"] = iperf / double(state.iterations());
  } else {
    std::fprintf(stderr, "iperf3 figure skipped: %s\n", iperf_skipped.c_str());
  }
  state.counters["udp_blast_MBps"] = blast.mbps;
  state.counters["udp_blast_lost"] = blast.lost;
}
// One run: at the stream's slow mode 256 MiB takes minutes.
BENCHMARK(BM_PackageStreamBetweenStacks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();


void BM_IdlePackageStreamsCpu(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  constexpr int kStreams = 1000;
  auto b = testing::open_udp_stack(232, vesk_base::IpAddr::v4({127, 0, 0, 4}));
  auto a = b ? testing::open_udp_stack(233, vesk_base::IpAddr::v4({127, 0, 0, 3}), b->local_device()) : nullptr;
  if (!a || !b) return state.SkipWithError("a stack did not open");
  // The tunnel is built by the first stream; the empty window is measured after it.
  std::vector<testing::StackStreamPair> streams;
  streams.reserve(kStreams);
  auto first = testing::open_stream_pair(*a, *b, 1000);
  if (!first) return state.SkipWithError(first.error().to_string().c_str());
  double none = 0, idle = 0;
  for (auto _ : state) {
    none = self_cpu_share(std::chrono::seconds(10));
    streams.push_back(std::move(*first));
    while (streams.size() < size_t(kStreams)) {
      auto s = testing::open_stream_pair(*a, *b, uint16_t(1000 + streams.size()));
      if (!s) return state.SkipWithError(s.error().to_string().c_str());
      streams.push_back(std::move(*s));
    }
    idle = self_cpu_share(std::chrono::seconds(10));
  }
  state.counters["cpu_s_per_s_no_stream"] = none;
  state.counters["cpu_s_per_s_1000_idle"] = idle;
  state.counters["cpu_us_per_s_per_idle_stream"] = (idle - none) / kStreams * 1e6;
}
BENCHMARK(BM_IdlePackageStreamsCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
