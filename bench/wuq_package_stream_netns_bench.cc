// links: vesk_wuq vesk_wuq_testing
// The package stream between two real stacks in two network namespaces over a veth shaped to
// 100 Mbit/s (a token bucket on each host's egress, 50 ms of queue), beside its peer over the
// same link: iperf3 -C cubic moving the same bytes.
//   BM_PackageStreamShapedLink/L: 8 MiB one way at L% loss on each receiver's input, BBR (the
//     stream's default); counters ours_MBps, iperf3_cubic_MBps, ratio_to_iperf3 (goal >= 0.8).
//   BM_LedbatBesideCubic/Q: a CUBIC iperf3 flow of 128 MiB alone, then beside a stream
//     configured with LEDBAT that keeps sending all along, both from a to b through a router
//     namespace whose shaped egress (100 Mbit/s, Q ms of queue) is the one queue they share;
//     counters cubic_alone_MBps, cubic_shared_MBps, ratio_shared_to_alone (goal >= 0.8) and the
//     stream's own ledbat_MBps meanwhile. The stream takes half a probe's RTT as its one-way
//     delay, so a queue on the data's way counts half its wait, and LEDBAT's 100 ms target
//     holds it back only behind more than 200 ms of queue: at Q = 50 the queue never gets there
//     and only loss slows the stream; at 300 and 600 the target acts before the queue
//     overflows. The CUBIC flow lasts about ten seconds, as the stream's window shrinks by a
//     few segments per RTT and needs seconds to give way.
// The pacer is off in those figures, as the stack builds its streams unless
// `stream.package.pacing` is set. The pacer is also measured on its own:
//   BM_PacerOnShapedLink/L/P: two bare package streams (no stack: no tunnel, no encryption),
//     their SessionData one per datagram between UDP sockets in the two namespaces, each stream's
//     timer on a thread every 10 ms; 8 MiB one way at L% loss with the pacer off (P=0) and on
//     (P=1); counters MBps and held_back (the packages the pacer delayed).
// Each run writes the sending controller's window and RTO every 100 ms to a CSV under
// $VESK_BENCH_OUT (else the working directory) and prints a summary line of it.
// Needs root, nft, tc with the tbf qdisc and iperf3; without them it says what is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "iperf3.h"
#include "netns_link.h"
#include "package_stream_transfer.h"
#include "vesk_base/base/clock.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/stream/package/stream.h"
#include "vesk_wuq/testing/netns.h"

namespace {

using namespace vesk_wuq;
using package_bench::BenchClock;
using package_bench::CcTrace;
using vesk_wuq::testing::NetnsPair;

constexpr size_t kBytes = 8u << 20;
constexpr const char* kRate = "100mbit";

struct Stacks {
  std::shared_ptr<Stack> a, b;
  std::optional<testing::StackStreamPair> pair;
  std::string error;
};

// Two stacks across the link (a NetnsPair or a NetnsBottleneck), `configure` given each one's
// open parameters, and one stream from a to b.
template <class Net>
Stacks open_stacks(Net& net, uint8_t first_device, const std::function<void(StackOpenParams&)>& configure) {
  Stacks s;
  s.b = net.in(net.b(), [&] { return testing::open_udp_stack(first_device, Net::kB, std::nullopt, configure); });
  if (s.b) {
    s.a = net.in(net.a(),
                 [&] { return testing::open_udp_stack(first_device + 1, Net::kA, s.b->local_device(), configure); });
  }
  if (!s.a || !s.b) {
    s.error = "a stack did not open";
    return s;
  }
  auto pair = testing::open_stream_pair(*s.a, *s.b, 80, std::chrono::seconds(120));
  if (!pair) {
    s.error = pair.error().to_string();
    return s;
  }
  s.pair = std::move(*pair);
  return s;
}

void BM_PackageStreamShapedLink(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  if (auto why = netns_link_missing(true); !why.empty()) return state.SkipWithError(why.c_str());
  const int loss = int(state.range(0));
  NetnsPair net(loss);
  if (auto why = prepare_netns_link(net, kRate); !why.empty()) return state.SkipWithError(why.c_str());
  Stacks s = open_stacks(net, 240, {});
  if (!s.pair) return state.SkipWithError(s.error.c_str());
  const Bytes data = package_bench::transfer_bytes(kBytes);
  double ours = 0, iperf = 0;
  int runs = 0;
  std::string skipped;
  uint16_t port = uint16_t(47301 + 10 * loss);
  for (auto _ : state) {
    double secs;
    {
      CcTrace trace(package_bench::trace_path("wuq_package_stream_netns_loss" + std::to_string(loss) + "_run" +
                                              std::to_string(runs)));
      secs = package_bench::package_seconds(*s.pair, data);
      trace.summary(stderr);
    }
    if (secs < 0) return state.SkipWithError("the stream's transfer failed");
    state.SetIterationTime(secs);
    ours += kBytes / secs / 1e6;
    const Iperf3Result r = iperf3_mbps(kBytes, Iperf3Place{NetnsPair::kB.to_string(), port++, net.b(), net.a()});
    if (!r.skipped.empty()) skipped = r.skipped;
    iperf += r.mbps;
    ++runs;
  }
  report_beside_iperf3(state, ours, iperf, runs, skipped);
  state.SetLabel("BBR, pacer off; peer: iperf3 -C cubic over the same shaped link");
}
BENCHMARK(BM_PackageStreamShapedLink)
    ->ArgName("loss_percent")
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Writes into the stream until told to stop, reading on the other side all it wrote: the
// background flow that must yield to a CUBIC one.
class SteadyFlow {
 public:
  explicit SteadyFlow(const testing::StackStreamPair& s) : s_(s) {
    writer_ = std::thread([this] {
      const Bytes chunk = package_bench::transfer_bytes(256 * 1024);
      // Counted before written, so the reader never finds more than the count; a last byte
      // written after the end is known wakes a reader already waiting.
      while (!stop_.load()) {
        written_ += chunk.size();
        if (!testing::write_all(s_.mine, chunk)) break;
      }
      written_ += 1;
      done_writing_ = true;
      (void)testing::write_all(s_.mine, ByteSpan(chunk).first(1));
    });
    reader_ = std::thread([this] {
      Bytes buf(256 * 1024);
      while (!(done_writing_.load() && read_.load() >= written_.load())) {
        auto n = testing::read_some(s_.theirs, buf);
        if (!n || *n == 0) break;
        read_ += *n;
      }
    });
  }
  ~SteadyFlow() { stop(); }
  uint64_t read() const { return read_.load(); }
  void stop() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

 private:
  const testing::StackStreamPair& s_;
  std::atomic<bool> stop_{false}, done_writing_{false};
  std::atomic<uint64_t> written_{0}, read_{0};
  std::thread writer_, reader_;
};

void BM_LedbatBesideCubic(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  if (auto why = netns_link_missing(true); !why.empty()) return state.SkipWithError(why.c_str());
  const std::string queue = std::to_string(state.range(0)) + "ms";
  NetnsBottleneck net(kRate, queue);
  if (!net.ok()) return state.SkipWithError("the namespaces and their router were not made");
  Stacks s = open_stacks(net, 244, [](StackOpenParams& p) { p.config.stream.package.cc = CcConfig::ledbat(); });
  if (!s.pair) return state.SkipWithError(s.error.c_str());
  constexpr size_t kCubicBytes = 128u << 20;
  const Iperf3Place place{NetnsBottleneck::kB.to_string(), 47401, net.b(), net.a()};
  double alone = 0, shared = 0, ledbat = 0;
  int runs = 0;
  for (auto _ : state) {
    const Iperf3Result a = iperf3_mbps(kCubicBytes, place);
    if (!a.skipped.empty()) return state.SkipWithError(("iperf3: " + a.skipped).c_str());
    // Numbered across repetitions, so each run keeps its own trace.
    static int traced = 0;
    CcTrace trace(
        package_bench::trace_path("wuq_package_stream_netns_ledbat_queue" + queue + "_run" + std::to_string(traced++)));
    SteadyFlow flow(*s.pair);
    // The stream has its window before the CUBIC flow starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t before = flow.read();
    const auto t0 = BenchClock::now();
    Iperf3Place beside = place;
    beside.port = 47402;
    const Iperf3Result b = iperf3_mbps(kCubicBytes, beside);
    const double secs = std::chrono::duration<double>(BenchClock::now() - t0).count();
    const uint64_t during = flow.read() - before;
    flow.stop();
    trace.summary(stderr);
    if (!b.skipped.empty()) return state.SkipWithError(("iperf3 beside the stream: " + b.skipped).c_str());
    state.SetIterationTime(secs);
    alone += a.mbps;
    shared += b.mbps;
    ledbat += double(during) / secs / 1e6;
    ++runs;
  }
  state.counters["cubic_alone_MBps"] = alone / runs;
  state.counters["cubic_shared_MBps"] = shared / runs;
  state.counters["ratio_shared_to_alone"] = shared / alone;
  state.counters["ledbat_MBps"] = ledbat / runs;
  state.SetLabel("LEDBAT stream, pacer off, beside iperf3 -C cubic through the router's shaped egress");
}
BENCHMARK(BM_LedbatBesideCubic)
    ->ArgName("queue_ms")
    ->Arg(50)
    ->Arg(300)
    ->Arg(600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One end of a bare package stream: its SessionData leave one per datagram on a connected UDP
// socket, what arrives is fed to the stream, and its timer runs every tick on a thread.
class UdpStreamEnd final : public SessionDataSender {
 public:
  UdpStreamEnd(vesk_base::UniqueFd fd, const StreamConfig& config, IncreaseId local, IncreaseId remote, bool pacing)
      : fd_(std::move(fd)),
        stream_(config, "bare", local, remote, *this, vesk_base::real_clock(), 1000 + uint32_t(local.value), pacing),
        interval_(config.package.timer_interval) {
    receiver_ = std::thread([this] { receive(); });
    timer_ = std::thread([this] {
      auto next = BenchClock::now();
      while (!stop_.load()) {
        next += interval_;
        std::this_thread::sleep_until(next);
        if (stream_.on_timer() != PackageStream::Tick::Running) break;
      }
    });
  }
  ~UdpStreamEnd() override {
    stop_ = true;
    timer_.join();
    receiver_.join();
  }

  PackageStream& stream() { return stream_; }

  ZarvyResult<size_t> send_session_data(const protocol::SessionData& package) override {
    thread_local Bytes buf(4096);
    VESK_TRY(size_t n, protocol::protocol_internal::encode_packages({protocol::DynamicPackage(package)}, 0, buf,
                                                                   nullptr, nullptr));
    if (::send(fd_.get(), buf.data(), n, 0) < 0) return ZarvyError(ZarvyErrorCode::IoError, "send failed");
    return package.payload.size();
  }

 private:
  void receive() {
    Bytes buf(4096);
    pollfd p{fd_.get(), POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto packages = protocol::protocol_internal::decode_packages(ByteSpan(buf).first(size_t(n)), nullptr, false);
      if (!packages) continue;
      for (const auto& d : *packages) {
        if (const auto* s = d.get_if<protocol::SessionData>()) (void)stream_.on_package(*s);
      }
    }
  }

  vesk_base::UniqueFd fd_;
  PackageStream stream_;
  std::chrono::nanoseconds interval_;
  std::atomic<bool> stop_{false};
  std::thread receiver_, timer_;
};

// A UDP socket in the namespace, bound to `self` and connected to `peer` (same port).
vesk_base::UniqueFd udp_socket(NetnsPair& net, const std::string& ns, vesk_base::IpAddr self,
                               vesk_base::IpAddr peer, uint16_t port) {
  return net.in(ns, [&] {
    vesk_base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int buf = 8 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    const sockaddr_in me = sockaddr_of(self, port), them = sockaddr_of(peer, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&them), sizeof them) != 0) {
      return vesk_base::UniqueFd();
    }
    return fd;
  });
}

void BM_PacerOnShapedLink(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  if (auto why = netns_link_missing(true); !why.empty()) return state.SkipWithError(why.c_str());
  const int loss = int(state.range(0));
  const bool pacing = state.range(1) != 0;
  NetnsPair net(loss);
  if (auto why = prepare_netns_link(net, kRate); !why.empty()) return state.SkipWithError(why.c_str());
  const uint16_t port = 47601;
  auto fa = udp_socket(net, net.a(), NetnsPair::kA, NetnsPair::kB, port);
  auto fb = udp_socket(net, net.b(), NetnsPair::kB, NetnsPair::kA, port);
  if (!fa.valid() || !fb.valid()) return state.SkipWithError("the UDP sockets did not open");
  const StreamConfig config;
  const Bytes data = package_bench::transfer_bytes(kBytes);
  double mbps = 0;
  uint64_t held = 0;
  for (auto _ : state) {
    UdpStreamEnd a(std::move(fa), config, IncreaseId(1), IncreaseId(2), pacing);
    UdpStreamEnd b(std::move(fb), config, IncreaseId(2), IncreaseId(1), pacing);
    CcTrace trace(package_bench::trace_path("wuq_package_stream_netns_bare_loss" + std::to_string(loss) +
                                            (pacing ? "_pacer_on" : "_pacer_off")));
    const auto t0 = BenchClock::now();
    std::thread writer([&] {
      ByteSpan rest(data);
      while (!rest.empty()) {
        auto n = testing::block<size_t>([&](Waker w) { return a.stream().write(rest, std::move(w)); });
        if (!n) return;
        rest = rest.subspan(*n);
      }
    });
    std::string failure;
    size_t got = 0;
    const bool ok = package_bench::drain(data.size(), [&](Bytes& buf) -> long {
      auto n = testing::block<size_t>([&](Waker w) { return b.stream().read(buf, std::move(w)); });
      if (!n) failure = n.error().to_string();
      got += n ? *n : 0;
      return n ? long(*n) : -1;
    });
    const double secs = std::chrono::duration<double>(BenchClock::now() - t0).count();
    writer.join();
    trace.summary(stderr);
    if (!ok) {
      const std::string why = "the bare streams' transfer failed after " + std::to_string(got) + " bytes: " + failure;
      return state.SkipWithError(why.c_str());
    }
    state.SetIterationTime(secs);
    mbps = double(kBytes) / secs / 1e6;
    held = a.stream().held_back();
  }
  state.counters["MBps"] = mbps;
  state.counters["held_back"] = double(held);
  state.SetLabel(pacing ? "bare streams, BBR, pacer on" : "bare streams, BBR, pacer off");
}
BENCHMARK(BM_PacerOnShapedLink)
    ->ArgNames({"loss_percent", "pacer"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
