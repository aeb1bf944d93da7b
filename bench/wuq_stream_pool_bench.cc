// links: vesk_wuq vesk_wuq_testing
// Streams between two stacks of ours over a UDP tunnel on loopback, beside plain loopback TCP:
// a 100-byte request and answer over the pool (p50 and p99), against a TCP round trip; a stream
// connect on an existing tunnel, against a TCP connect and accept; and the CPU and resident
// memory of 1,000 idle pooled streams.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "vesk_base/base/log.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stream_stack.h"
#include "vesk_wuq/testing/tcp_pair.h"
#include "vesk_wuq/utils/stream_pool.h"

namespace {

using namespace vesk_wuq;
using Clock = std::chrono::steady_clock;
using testing::StreamLoopback;

// Two loopback endpoints shared by the benchmarks below. ok turns true only if both opened,
// a->activate accepted b, and b's device was added to a's cache; && stops at the first failure, so
// a null a or b is never dereferenced.
struct Stacks {
  Stacks() {
    vesk_base::log::set_max_level(vesk_base::log::Level::Off);
    a = StreamLoopback::open(1, vesk_base::IpAddr::v4({127, 0, 0, 1}));
    b = StreamLoopback::open(2, vesk_base::IpAddr::v4({127, 0, 0, 2}));
    ok = a && b && a->activate(*b) && a->tunnels->device_cache().add_static(b->local_id(), b->tunnels->answer_device());
  }
  std::shared_ptr<StreamLoopback> a, b;
  bool ok = false;
};

Stacks& stacks() {
  // Built on the first call and shared by all three benchmarks, so each needs a port of its own:
  // 80, 81 and 82.
  static Stacks s;  // stacks live until the process ends
  return s;
}

// Takes v by value, so sorting leaves the caller's samples in order. v must not be empty. With 300
// samples, p = 0.5 picks index 150 and p = 0.99 index 297; the min keeps p = 1 at index 299.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Waits until the stream reports a readable count, then asks for no more than that, so the read
// does not wait for bytes that have not been sent. A count of 0 still asks for one byte.
ZarvyResult<size_t> read_available(const PooledStream& s, MutByteSpan buf) {
  auto n = testing::block<size_t>([&](Waker w) { return s.guard().poll_readable(std::move(w)); });
  if (!n) return n;
  return testing::read_some(s, buf.first(std::min(buf.size(), std::max<size_t>(*n, 1))));
}

void BM_PoolRequestAnswer(benchmark::State& state) {
  auto& s = stacks();
  if (!s.ok) return state.SkipWithError("stacks");
  StreamPoolConfig config{10, 10, std::chrono::hours(1), std::chrono::seconds(60)};
  auto pa = StreamPool::create(s.a, 80, config);
  auto pb = StreamPool::create(s.b, 80, config);
  if (!pa || !pb) return state.SkipWithError("pools");
  std::atomic<bool> stop{false};
  // B answers each 100-byte request with 100 bytes, on whatever stream it arrives.
  std::function<void(PooledStream)> serve = [&](PooledStream st) {
    // The serving loop blocks, so each stream gets its own thread and the callback can register
    // for the next stream at once. The thread holds its own copy of st.
    std::thread([&, st] {
      Bytes buf(100);
      while (!stop) {
        auto r = testing::read_exact(st, 100);
        if (!r || !testing::write_all(st, *r)) return;
      }
    }).detach();
    (*pb)->listener()->next(serve);
  };
  (*pb)->listener()->next(serve);
  std::vector<double> ours, plain;
  Bytes msg(100, 1), buf(4096);
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      std::promise<ZarvyResult<PooledStream>> p;
      // Started before connect, so a sample covers getting a stream from the pool as well as the
      // exchange.
      const auto t0 = Clock::now();
      (*pa)->connect(s.b->local_id(), [&p](ZarvyResult<PooledStream> r) { p.set_value(std::move(r)); });
      auto st = p.get_future().get();
      if (!st) return state.SkipWithError("connect");
      (void)testing::write_all(*st, msg);
      size_t got = 0;
      // The answer may arrive in pieces, for example 60 and then 40 bytes; the sample ends once
      // 100 are in.
      while (got < 100) {
        auto n = read_available(*st, buf);
        if (!n || *n == 0) return state.SkipWithError("read");
        got += *n;
      }
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto [x, y] = testing::tcp_pair();
    std::thread echo([fd = y.get()] {
      uint8_t t[100];
      for (int i = 0; i < 300; ++i) {
        if (::recv(fd, t, 100, MSG_WAITALL) != 100) return;
        ::send(fd, t, 100, MSG_NOSIGNAL);
      }
    });
    for (int i = 0; i < 300; ++i) {
      const auto t0 = Clock::now();
      ::send(x.get(), msg.data(), 100, MSG_NOSIGNAL);
      ::recv(x.get(), buf.data(), 100, MSG_WAITALL);
      plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // The echo thread uses y's raw descriptor, so it must finish before x and y go out of scope.
    echo.join();
  }
  stop = true;
  state.counters["ours_p50_us"] = percentile(ours, 0.5);
  state.counters["ours_p99_us"] = percentile(ours, 0.99);
  state.counters["tcp_p50_us"] = percentile(plain, 0.5);
  state.counters["tcp_p99_us"] = percentile(plain, 0.99);
  // Plain over ours: 20 us against 40 us gives 0.5, and above 1 the pool is the faster.
  state.counters["ratio_p50"] = percentile(plain, 0.5) / percentile(ours, 0.5);
  state.SetLabel("peer: a 100-byte request and answer over plain loopback TCP (tcp_p50_us, tcp_p99_us)");
}
// One iteration is enough, as the body collects 300 samples of each kind itself.
BENCHMARK(BM_PoolRequestAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamConnect(benchmark::State& state) {
  auto& s = stacks();
  if (!s.ok) return state.SkipWithError("stacks");
  auto listener = s.b->manager->listen(81);
  if (!listener) return state.SkipWithError("listen");
  // Confirms one incoming stream, then registers itself for the next; an empty optional ends the
  // chain. The callback's copy of g keeps the handle for as long as the callback exists.
  std::function<void(std::optional<PreAcceptedStream>)> confirm = [&](std::optional<PreAcceptedStream> p) {
    if (!p) return;
    auto g = p->stream;
    g.stream()->confirm({}, [g](ZarvyResult<void>) {});
    listener->listener()->next(confirm);
  };
  listener->listener()->next(confirm);
  std::vector<double> ours, tcp;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>> p;
      const auto t0 = Clock::now();
      s.a->manager->connect(81, {}, s.b->tunnels->params(),
                            [&p](ZarvyResult<std::shared_ptr<StreamContainer>> r) { p.set_value(std::move(r)); });
      auto r = p.get_future().get();
      ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) return state.SkipWithError("connect");
      (void)(*r)->shutdown(ShutdownHow::Both);
      // Taken after our stream's shutdown, so that cost falls in neither sample.
      const auto t1 = Clock::now();
      auto pair = testing::tcp_pair();
      tcp.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
    }
  }
  state.counters["ours_p50_us"] = percentile(ours, 0.5);
  state.counters["tcp_connect_p50_us"] = percentile(tcp, 0.5);
  state.counters["ratio"] = percentile(tcp, 0.5) / percentile(ours, 0.5);
  state.SetLabel("peer: a loopback TCP connect and accept (tcp_connect_p50_us)");
}
BENCHMARK(BM_StreamConnect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory in kB, or 0 if the line is missing. "VmRSS:" is six characters; stol skips the
// blanks after it and stops before the unit.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_IdlePooledStreams(benchmark::State& state) {
  auto& s = stacks();
  if (!s.ok) return state.SkipWithError("stacks");
  StreamPoolConfig config{1000, 1000, std::chrono::hours(1), std::chrono::hours(1)};
  auto pa = StreamPool::create(s.a, 82, config);
  auto pb = StreamPool::create(s.b, 82, config);
  if (!pa || !pb) return state.SkipWithError("pools");
  // Read once both pools exist, so their own set-up is not charged to the streams.
  const long rss0 = rss_kb();
  for (auto _ : state) {
    // Holds every stream until the loop ends; otherwise a later connect could be handed one just
    // given back, and fewer than 1,000 would exist.
    std::vector<PooledStream> held;
    for (int i = 0; i < 1000; ++i) {
      std::promise<ZarvyResult<PooledStream>> p;
      (*pa)->connect(s.b->local_id(), [&p](ZarvyResult<PooledStream> r) { p.set_value(std::move(r)); });
      auto st = p.get_future().get();
      if (!st) return state.SkipWithError("connect");
      held.push_back(std::move(*st));
    }
  }  // all given back: 1,000 idle streams each way
  const long rss1 = rss_kb();
  // This thread sleeps between the two readings, so the difference is what the rest of the process
  // uses while the streams idle.
  auto [u0, s0] = cpu_us(::getpid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto [u1, s1] = cpu_us(::getpid());
  state.counters["idle"] = double((*pa)->connector_of(s.b->local_id())->idle());
  // Both ends live in this process, so growth of 16,000 kB means 16 kB per pair.
  state.counters["rss_kB_per_stream_pair"] = double(rss1 - rss0) / 1000.0;
  // User plus system microseconds over the 2,000,000 slept: 20,000 us gives 1 percent.
  state.counters["idle_cpu_percent"] = (u1 - u0 + s1 - s0) / 2e6 * 100.0;
}
BENCHMARK(BM_IdlePooledStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
