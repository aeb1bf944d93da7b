// links: vesk_wuq vesk_wuq_testing
// The tunnels' receive side: one raw tunnel datagram (1472 bytes) received from a socket and
// taken through the whole receive path (key lookup by mix hash, package entry, tunnel manager,
// container, the tunnel's sign of life, the named-data hand-over) beside a bare recvfrom of the
// same datagram, with allocations per datagram; and the manager's recycle pass over 10,000
// containers beside a walk of a map of the same size reading each entry's use count. And the
// setup of a UDP tunnel from scratch between two fresh stacks on loopback (empty key stores, so
// the key is made, sealed for the remote, opened there and the Exchange signed and verified),
// for secp256k1 and RSA-2048 devices, beside those key operations alone; with the resident
// memory of 20 idle Active UDP tunnels to 20 devices beside 20 idle connected UDP sockets.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "alloc_counter.h"
#include "wuq_handshake_peer.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/resident.h"
#include "vesk_wuq/protocol/common/tunnel.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"

namespace {

using namespace vesk_wuq;
using vesk_wuq::bench::key_operations;
using vesk_wuq::bench::rsa;
using vesk_wuq::bench::secp;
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
  KeyMixHash h = key->key.mix_key.mix_hash(protocol::unix_minute(vesk_base::real_clock()));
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

// Opening and closing the stacks is left out of the time; the setup runs from the first package
// handed to a's container to that container going Active.
void udp_setup(benchmark::State& state, testing::TestDevice (*make)(uint8_t)) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  for (auto _ : state) {
    state.PauseTiming();
    auto a = testing::LoopbackStack::open(make(1), IpAddr::v4({127, 0, 0, 1}));
    auto b = testing::LoopbackStack::open(make(2), IpAddr::v4({127, 0, 0, 2}));
    if (!a || !b) std::abort();
    auto guard = std::make_unique<TunnelGuard>(a->manager->create_container(b->answer_device().desc));
    auto c = (*guard)->container();
    state.ResumeTiming();
    if (!c->build_send(vesk_wuq::testing::datagram(1), b->params(), false)) std::abort();
    while (!c->state().is_active()) {
      if (c->state().is_dead()) std::abort();
      std::this_thread::yield();
    }
    state.PauseTiming();
    c.reset();
    guard.reset();
    a.reset();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

// What a setup from scratch costs in keys: a key made and sealed for b, the SynTunnel's Exchange
// signed by a, verified and the key opened by b.
void BM_udp_tunnel_setup_secp_ours(benchmark::State& state) { udp_setup(state, secp); }
void BM_udp_tunnel_setup_secp_peer(benchmark::State& state) { key_operations(state, secp); }
void BM_udp_tunnel_setup_rsa_ours(benchmark::State& state) { udp_setup(state, rsa); }
void BM_udp_tunnel_setup_rsa_peer(benchmark::State& state) { key_operations(state, rsa); }

constexpr int kIdle = 20;

void BM_idle_udp_tunnels_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  for (auto _ : state) {
    auto a = testing::LoopbackStack::open(4, IpAddr::v4({127, 0, 0, 1}));
    std::vector<std::shared_ptr<testing::LoopbackStack>> remotes;
    std::vector<TunnelGuard> guards;
    for (int i = 0; i < kIdle; ++i) {
      remotes.push_back(testing::LoopbackStack::open(uint8_t(10 + i), IpAddr::v4({127, 0, 0, 2})));
      guards.push_back(a->manager->create_container(remotes.back()->answer_device().desc));
    }
    const size_t before = vesk_base::testing::resident_kib();
    for (int i = 0; i < kIdle; ++i) {
      auto c = guards[i]->container();
      if (!c->build_send(vesk_wuq::testing::datagram(1), remotes[i]->params(), false)) std::abort();
      if (!vesk_base::testing::eventually([&] { return c->state().is_active(); })) std::abort();
    }
    state.counters["KiB_per_tunnel"] = double(vesk_base::testing::resident_kib() - before) / kIdle;
    for (auto& g : guards) g->container()->reset();
  }
}

void BM_idle_udp_tunnels_peer(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = vesk_base::testing::resident_kib();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) {
      int pair[2];
      for (int& fd : pair) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        fds.push_back(fd);
      }
      sockaddr_in far{};
      socklen_t len = sizeof(far);
      ::getsockname(pair[1], reinterpret_cast<sockaddr*>(&far), &len);
      if (::connect(pair[0], reinterpret_cast<sockaddr*>(&far), len) != 0) std::abort();
    }
    state.counters["KiB_per_tunnel"] = double(vesk_base::testing::resident_kib() - before) / kIdle;
    for (int fd : fds) ::close(fd);
  }
  state.SetLabel("peer: connected loopback UDP socket pairs");
}

}  // namespace

BENCHMARK(BM_udp_raw_recv_ours)->Name("BM_udp_raw_recv/ours");
BENCHMARK(BM_udp_raw_recv_peer)->Name("BM_udp_raw_recv/peer");
BENCHMARK(BM_recycle_10000_ours)->Name("BM_recycle_10000/ours");
BENCHMARK(BM_recycle_10000_peer)->Name("BM_recycle_10000/peer");
BENCHMARK(BM_udp_tunnel_setup_secp_ours)->Name("BM_udp_tunnel_setup_secp256k1/ours")->Iterations(30)->UseRealTime();
BENCHMARK(BM_udp_tunnel_setup_secp_peer)->Name("BM_udp_tunnel_setup_secp256k1/peer");
BENCHMARK(BM_udp_tunnel_setup_rsa_ours)->Name("BM_udp_tunnel_setup_rsa2048/ours")->Iterations(30)->UseRealTime();
BENCHMARK(BM_udp_tunnel_setup_rsa_peer)->Name("BM_udp_tunnel_setup_rsa2048/peer");
BENCHMARK(BM_idle_udp_tunnels_ours)->Name("BM_idle_udp_tunnels/ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_idle_udp_tunnels_peer)->Name("BM_idle_udp_tunnels/peer")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
