// links: vesk_wuq vesk_wuq_testing
// A send pass of 64 datagrams of 1,400 bytes (a stream block or a named-data piece and their
// headers) from one UDP interface to one remote on loopback, the way each pass leaves:
//   /sendto_each  send_buf_to once per datagram, one sendto each (what a pass did before);
//   /sendmmsg     send_bufs_to with segmentation offload switched off: one sendmmsg per pass;
//   /offload      send_bufs_to as bound: one super-datagram the kernel segments, when it can;
//   /peer_sendto  a bare socket calling sendto per datagram, no interface at all.
// A thread of the same process drains the remote's socket with recvmmsg (both run on the cores
// the benchmark is pinned to), so the figures cover the whole loopback path.
// Counters: datagrams per second sent (dgrams_per_s), the share that arrived (arrived), CPU
// seconds per GB sent of the sending thread (cpu_s_per_GB_sender, which on loopback includes
// the kernel's delivery to the remote socket) and of the whole process (cpu_s_per_GB_process).
//
// BM_package_stream_64MiB: 64 MiB one way through a package stream between two stacks of this
// process on loopback (127.0.0.1 and 127.0.0.2, UDP only, the stream opened once), which sends
// its blocks, acknowledgements and resends a pass at a time; counters MBps, the datagrams that
// arrived per second (dgrams_per_s, both ways), the datagrams as the kernel's UDP layer took
// them from the senders per second (kernel_sends_per_s: a super-datagram counts once), and the
// CPU seconds per GB moved of the whole process, both stacks together (cpu_s_per_GB). The
// stream's design caps it near `stream.send_buffer` per 10 ms tick, so its CPU is the figure.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "package_stream_transfer.h"
#include "process_cpu.h"
#include "vesk_wuq/interface/udp.h"

namespace {

using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::udp::Interface;

constexpr size_t kPass = 64;
constexpr size_t kSize = 1400;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The remote: a socket on 127.0.0.2 and a thread that counts what arrives.
class Drain {
 public:
  Drain() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 64 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    at_ = Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 2}), ntohs(sa.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  const Endpoint& at() const { return at_; }
  uint64_t arrived() const { return arrived_.load(); }
  // Waits (up to a second) until the socket stays empty, so a case's count is complete.
  void settle() {
    uint64_t last = ~uint64_t{0};
    for (int i = 0; i < 100 && arrived() != last; ++i) {
      last = arrived();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void run() {
    constexpr size_t kMsgs = 64;
    std::vector<std::array<uint8_t, 2048>> bufs(kMsgs);
    std::array<iovec, kMsgs> iov;
    std::array<mmsghdr, kMsgs> msgs;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      for (size_t i = 0; i < kMsgs; ++i) {
        iov[i] = iovec{bufs[i].data(), bufs[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd_, msgs.data(), kMsgs, MSG_DONTWAIT, nullptr);
      if (n > 0) arrived_.fetch_add(static_cast<uint64_t>(n));
    }
  }

  int fd_ = -1;
  Endpoint at_;
  std::atomic<uint64_t> arrived_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Way { SendtoEach, Sendmmsg, Offload, PeerSendto };

void BM_udp_send_pass(benchmark::State& state, Way way) {
  Drain drain;
  auto iface = *Interface::bind(Endpoint(Protocol::Udp, IpAddr::v4({127, 0, 0, 1}), 0), std::nullopt, std::nullopt,
                                vesk_wuq::UdpInterfaceConfig{});
  if (way == Way::Sendmmsg) iface->disable_segmentation_offload();
  if (way == Way::Offload && !iface->segmentation_offload()) {
    state.SkipWithError("the kernel offers no UDP segmentation offload");
    return;
  }
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7f000002);
  to.sin_port = htons(drain.at().addr().port());

  std::vector<std::vector<uint8_t>> data(kPass, std::vector<uint8_t>(kSize, 0x5a));
  std::vector<vesk_base::ByteSpan> spans(data.begin(), data.end());
  std::vector<vesk_wuq::ZarvyResult<size_t>> results(kPass, size_t{0});

  const uint64_t arrived0 = drain.arrived();
  const double t0 = thread_cpu_s();
  const double p0 = self_cpu_seconds();
  uint64_t sent = 0;
  for (auto _ : state) {
    switch (way) {
      case Way::SendtoEach:
        for (const auto& s : spans) {
          if (iface->send_buf_to(s, drain.at())) ++sent;
        }
        break;
      case Way::Sendmmsg:
      case Way::Offload:
        iface->send_bufs_to(spans, drain.at(), results);
        for (const auto& r : results) sent += r.has_value() ? 1 : 0;
        break;
      case Way::PeerSendto:
        for (const auto& s : spans) {
          if (::sendto(peer, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) ++sent;
        }
        break;
    }
  }
  const double sender_cpu = thread_cpu_s() - t0;
  drain.settle();
  const double process_cpu = self_cpu_seconds() - p0;
  ::close(peer);
  const double gb = double(sent) * kSize / 1e9;
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * kSize));
  state.counters["dgrams_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["arrived"] = sent ? double(drain.arrived() - arrived0) / double(sent) : 0;
  state.counters["cpu_s_per_GB_sender"] = gb > 0 ? sender_cpu / gb : 0;
  state.counters["cpu_s_per_GB_process"] = gb > 0 ? process_cpu / gb : 0;
}

// One of the kernel's UDP counters of this network namespace ("InDatagrams", "OutDatagrams").
// A segmented super-datagram counts once going out and once per segment coming in.
uint64_t udp_counter(const char* name) {
  FILE* f = std::fopen("/proc/self/net/snmp", "r");
  if (!f) return 0;
  char line[1024];
  bool header = false;
  int column = -1;
  uint64_t value = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    int i = 0;
    for (char* tok = std::strtok(line + 4, " \n"); tok; tok = std::strtok(nullptr, " \n"), ++i) {
      if (!header && std::strcmp(tok, name) == 0) column = i;
      if (header && i == column) value = std::strtoull(tok, nullptr, 10);
    }
    if (header) break;
    header = true;
  }
  std::fclose(f);
  return value;
}

void BM_package_stream_64MiB(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto b = vesk_wuq::testing::open_udp_stack(232, IpAddr::v4({127, 0, 0, 2}));
  auto a = b ? vesk_wuq::testing::open_udp_stack(233, IpAddr::v4({127, 0, 0, 1}), b->local_device()) : nullptr;
  if (!a || !b) return state.SkipWithError("a stack did not open");
  auto pair = vesk_wuq::testing::open_stream_pair(*a, *b, 81);
  if (!pair) return state.SkipWithError(pair.error().to_string().c_str());
  const auto data = package_bench::transfer_bytes(64u << 20);
  double secs = 0, cpu = 0;
  uint64_t dgrams = 0, sends = 0;
  for (auto _ : state) {
    const double c0 = self_cpu_seconds();
    const uint64_t in0 = udp_counter("InDatagrams"), out0 = udp_counter("OutDatagrams");
    const double s = package_bench::package_seconds(*pair, data);
    if (s < 0) return state.SkipWithError("transfer incomplete");
    secs += s;
    cpu += self_cpu_seconds() - c0;
    dgrams += udp_counter("InDatagrams") - in0;
    sends += udp_counter("OutDatagrams") - out0;
  }
  const double gb = double(state.iterations()) * double(data.size()) / 1e9;
  state.counters["MBps"] = gb * 1e3 / secs;
  state.counters["dgrams_per_s"] = double(dgrams) / secs;
  state.counters["kernel_sends_per_s"] = double(sends) / secs;
  state.counters["cpu_s_per_GB"] = cpu / gb;
}

}  // namespace

BENCHMARK(BM_package_stream_64MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_udp_send_pass, sendto_each, Way::SendtoEach)
    ->Name("BM_udp_send_pass_64x1400/sendto_each")
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_udp_send_pass, sendmmsg, Way::Sendmmsg)->Name("BM_udp_send_pass_64x1400/sendmmsg")->UseRealTime();
BENCHMARK_CAPTURE(BM_udp_send_pass, offload, Way::Offload)->Name("BM_udp_send_pass_64x1400/offload")->UseRealTime();
BENCHMARK_CAPTURE(BM_udp_send_pass, peer_sendto, Way::PeerSendto)
    ->Name("BM_udp_send_pass_64x1400/peer_sendto")
    ->UseRealTime();
BENCHMARK_MAIN();
