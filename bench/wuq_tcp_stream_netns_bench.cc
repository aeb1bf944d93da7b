// links: vesk_wuq vesk_wuq_testing
// The TCP stream carrier moving 128 MiB (at 1% loss; 32 MiB at 5%, where it crawls) one way
// between two network namespaces over a lossy veth (1% and 5% loss on each receiver's input,
// the namespaces' congestion control set to cubic), beside its peer: iperf3 -C cubic moving the same bytes over the
// same link, the rate iperf3 reports. Counters: each one's MB/s and the carrier's ratio to iperf3 (goal at least 0.8);
// `cipher_workers`: the threads beside the writer that encrypt a large batch's records.
// Needs root, nft and iperf3; without them it says what is missing and measures nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "iperf3.h"
#include "netns_link.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_runtime/alarm.h"
#include "vesk_wuq/interface/tcp/stream_io.h"
#include "vesk_wuq/stream/tcp/stream.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/netns.h"

namespace {

using namespace vesk_wuq;
using vesk_wuq::interface::tcp::stream_io;
using vesk_wuq::interface::tcp::shared_cipher_pool;
using vesk_base::Bytes;
using vesk_base::UniqueFd;
using vesk_wuq::testing::NetnsPair;
using Clock = std::chrono::steady_clock;

// At 1% loss 32 MiB took some 50 ms, mostly the first round trips and one recovery or two,
// and the ratio swung from 0.4 to 0.8 between runs: a longer transfer measures the steady rate.
size_t bytes_at(int loss) { return loss <= 1 ? size_t(128) << 20 : size_t(32) << 20; }

// One transfer through the carrier over a fresh connection across the link: seconds, or -1.
double carrier_seconds(NetnsPair& net, uint16_t port, const Bytes& data) {
  UniqueFd listener = net.in_b([&] {
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = sockaddr_of(NetnsPair::kB, port);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 1) != 0) return UniqueFd();
    return l;
  });
  if (!listener.valid()) return -1;
  UniqueFd client = net.in_a([&] {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = sockaddr_of(NetnsPair::kB, port);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return c;
  });
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.valid() || !server.valid()) return -1;
  vesk_runtime::WorkerAlarmFactory alarms;
  const AesKey key = AesKey::random();
  auto a = TcpStream::create({}, stream_io(std::move(client)), key, {}, alarms, {}, {});
  auto b = TcpStream::create({}, stream_io(std::move(server)), key, {}, alarms, {}, {});
  if (!a || !b) return -1;
  const auto t0 = Clock::now();
  std::thread writer([&] {
    (void)testing::write_all(**a, data);
    (void)testing::block<void>([&](Waker w) { return (*a)->poll_close(std::move(w)); });
  });
  size_t got = 0;
  Bytes buf(1 << 20);
  for (;;) {
    auto n = testing::read_some(**b, buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  (*a)->shutdown_both();
  (*b)->shutdown_both();
  return got == data.size() ? s : -1;
}

void BM_TcpStreamAcrossLoss(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  if (auto why = netns_link_missing(false); !why.empty()) return state.SkipWithError(why.c_str());
  const int loss = static_cast<int>(state.range(0));
  NetnsPair net(loss);
  if (auto why = prepare_netns_link(net); !why.empty()) return state.SkipWithError(why.c_str());
  const size_t bytes = bytes_at(loss);
  Bytes data(bytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
  uint16_t port = 47101;
  double ours = 0, iperf = 0;
  int runs = 0;
  std::string skipped;
  for (auto _ : state) {
    const double s = carrier_seconds(net, port++, data);
    if (s < 0) {
      state.SkipWithError("the carrier's transfer failed");
      return;
    }
    state.SetIterationTime(s);
    ours += double(bytes) / s / 1e6;
    const Iperf3Result r = iperf3_mbps(bytes, Iperf3Place{NetnsPair::kB.to_string(), port++, net.b(), net.a()});
    if (!r.skipped.empty()) skipped = r.skipped;
    iperf += r.mbps;
    ++runs;
  }
  report_beside_iperf3(state, ours, iperf, runs, skipped);
  state.counters["cipher_workers"] = double(shared_cipher_pool().workers());
  state.SetLabel("peer: iperf3 -C cubic over the same lossy veth between the same namespaces");
}

}  // namespace

BENCHMARK(BM_TcpStreamAcrossLoss)->Arg(1)->Arg(5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
