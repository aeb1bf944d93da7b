// links: vesk_wuq vesk_wuq_testing
// The tunnels' receive side: one raw tunnel datagram (1472 bytes) received from a socket and
// taken through the whole receive path (key lookup by mix hash, package entry, tunnel manager,
// container, the tunnel's sign of life, the named-data hand-over) beside a bare recvfrom of the
// same datagram, with allocations per datagram; and the manager's recycle pass over 10,000
// containers beside a walk of a map of the same size reading each entry's use count.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "alloc_counter.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/loopback_stack.h"

namespace {

using namespace vesk_wuq;
using vesk_base::Bytes;
using vesk_base::IpAddr;

constexpr size_t kDatagram = 1472;

struct SocketPair {
  int tx = -1, rx = -1;
  sockaddr_in to{};
  SocketPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    socklen_t len = sizeof(to);
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~SocketPair() {
    ::close(tx);
    ::close(rx);
  }
  void send(const Bytes& d) const {
    ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // One datagram into `buf`, as the receive thread takes it; its length.
  size_t recv(Bytes& buf) const {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    ssize_t n = ::recvfrom(rx, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
};

void BM_udp_raw_recv_peer(benchmark::State& state) {
  SocketPair sp;
  Bytes datagram(kDatagram, 0x60), buf(udp::kUdpBufferSize);
  uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    sp.send(datagram);
    benchmark::DoNotOptimize(sp.recv(buf));
  }
  report_allocs(state, "allocs", allocs);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("peer: sendto and a bare recvfrom of the same 1472-byte datagram");
}

void BM_udp_raw_recv_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto a = testing::LoopbackStack::open(1, IpAddr::v4({127, 0, 0, 1}));
  auto b = testing::LoopbackStack::open(2, IpAddr::v4({127, 0, 0, 2}));
  TunnelGuard g = a->manager->create_container(b->answer_device().desc);
  protocol::Datagram first;
  first.data = {1};
  (void)g->container()->build_send(first, b->params(), false);
  if (!vesk_base::testing::eventually([&] { return b->datagrams().size() == 1; })) std::abort();
  auto key = b->keystore().get_key_by_remote(a->local_id(), false);
  if (!key) std::abort();
  // Raw named-data traffic from a's tunnel, as b's receive thread would see it.
  Bytes datagram(kDatagram, 0x60);
  KeyMixHash h = key->key.mix_key.mix_hash(protocol::current_unix_minute());
  std::memcpy(datagram.data(), h.data(), 8);
  datagram[0] |= 0x80;
  Endpoint from = a->endpoint();
  SocketPair sp;
  Bytes buf(udp::kUdpBufferSize);
  std::optional<udp::UdpPackageBox> box;
  uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    sp.send(datagram);
    size_t n = sp.recv(buf);
    b->interface->on_recv(*b->receiver(), vesk_base::MutByteSpan(buf.data(), n), from, box);
  }
  report_allocs(state, "allocs", allocs);
  state.SetItemsProcessed(state.iterations());
}

struct Recycle {
  std::shared_ptr<testing::LoopbackStack> stack = testing::LoopbackStack::open(3, IpAddr::v4({127, 0, 0, 1}));
  std::vector<TunnelGuard> held;
  Recycle() {
    for (int i = 0; i < 10000; ++i) {
      auto d = testing::secp_device(uint8_t(1 + i / 256), uint8_t(i % 256));
      held.push_back(stack->manager->create_container(d.device.desc));
    }
  }
};

void BM_recycle_10000_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  static Recycle r;
  uint64_t now = vesk_base::zarvy_time_now();
  for (auto _ : state) r.stack->manager->check_recycle(now);
}

void BM_recycle_10000_peer(benchmark::State& state) {
  static Recycle r;
  std::map<DeviceId, std::pair<std::optional<uint64_t>, TunnelGuard>> m;
  for (auto& g : r.held) m.emplace(g->container()->remote_id(), std::pair{std::nullopt, g});
  for (auto _ : state) {
    for (auto& [id, e] : m) {
      if (e.second.use_count() >= 2) e.first.reset();
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel("peer: a walk of a std::map of 10,000 entries reading each guard's use count");
}

}  // namespace

BENCHMARK(BM_udp_raw_recv_ours)->Name("BM_udp_raw_recv/ours");
BENCHMARK(BM_udp_raw_recv_peer)->Name("BM_udp_raw_recv/peer");
BENCHMARK(BM_recycle_10000_ours)->Name("BM_recycle_10000/ours");
BENCHMARK(BM_recycle_10000_peer)->Name("BM_recycle_10000/peer");
BENCHMARK_MAIN();
