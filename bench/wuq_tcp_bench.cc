// links: vesk_wuq vesk_wuq_testing
// The TCP tunnel's piece path: one 1470-byte named-data piece made into the piece ring and written
// from it by the send step as one 1,472-byte raw frame on a confirmed connection, beside a bare write of
// the same 1,472 bytes on the same kind of socket pair; a thread drains the far end of both. With
// allocations per piece. And the setup of a direct TCP tunnel between two stacks of ours on
// loopback (secp256k1 and RSA-2048 devices; connect, first box with its signed Exchange,
// verification, answer)
// beside the bare key operations of that handshake (key sealed and opened, Exchange signed and
// verified). And the
// resident memory of 20 idle Active TCP tunnels to 20 devices (both sides, with their receive
// and send threads) beside 20 idle connected loopback TCP socket pairs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "alloc_counter.h"
#include "wuq_handshake_peer.h"
#include "vesk_base/base/log.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/resident.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/testing/loopback_stack.h"
#include "vesk_wuq/testing/tcp_connection.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace {

using namespace vesk_wuq;
using vesk_wuq::bench::key_operations;
using vesk_wuq::bench::MakeDevice;
using vesk_wuq::bench::rsa;
using vesk_wuq::bench::secp;
using vesk_base::Bytes;

constexpr size_t kPiece = tcp::kMaxPieceLen;

// A stream socket pair whose far end a thread reads and throws away.
struct DrainedPair {
  int near = -1, far = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
  DrainedPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    near = sv[0];
    far = sv[1];
    drain = std::thread([this] {
      Bytes sink(1 << 16);
      while (::recv(far, sink.data(), sink.size(), 0) > 0) {
      }
    });
  }
  // Closing the near end (unless another owner took it) ends the drain.
  ~DrainedPair() {
    if (near >= 0) ::close(near);
    drain.join();
    ::close(far);
  }
};

Bytes piece_slot() {
  Bytes s(tcp::kPieceSlotLen, 0x5A);
  s[0] = static_cast<uint8_t>(kPiece >> 8);
  s[1] = static_cast<uint8_t>(kPiece);
  return s;
}

void BM_tcp_piece_peer(benchmark::State& state) {
  DrainedPair p;
  Bytes frame(2 + kPiece, 0x5A);
  frame[0] = static_cast<uint8_t>(0x80 | kPiece >> 8);
  frame[1] = static_cast<uint8_t>(kPiece);
  uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    if (::send(p.near, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) std::abort();
  }
  report_allocs(state, "allocs", allocs);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("peer: a bare send of the same 1,472-byte frame on the same kind of socket pair");
}

void BM_tcp_piece_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  DrainedPair p;
  const Endpoint ep(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1);
  // The connection owns `near` from here on and closes it.
  interface::tcp::PackageInterface conn(p.near, ep, ep, testing::secp_device(1).id, MixAesKey{});
  p.near = -1;
  // As a tunnel's connection: writes take what the socket takes, the rest leaves with a flush.
  const vesk_runtime::Executor ex = vesk_runtime::next_executor();
  if (!conn.adopt(ex)) std::abort();
  tcp::SendQueue queue(100, 1000);
  const Bytes slot = piece_slot();
  const std::function<size_t(MutByteSpan)> make = [&](MutByteSpan s) {
    std::memcpy(s.data(), slot.data(), slot.size());
    return kPiece;
  };
  std::array<MutByteSpan, tcp::kPieceBatch> runs;
  uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    // As the filler makes a piece and the send pass writes it from the ring.
    if (queue.fill_pieces(1, make) != 1) std::abort();
    const tcp::SendQueue::Lent l = queue.lend_frames(runs, tcp::kPieceBatch);
    if (!conn.send_raw_frame_runs(std::span<const MutByteSpan>(runs.data(), l.runs))) std::abort();
    queue.release_frames(l.slots);
    if (conn.has_unsent() && !testing::flush(conn, ex)) std::abort();
  }
  report_allocs(state, "allocs", allocs);
  state.SetItemsProcessed(state.iterations());
}

// Two stacks, a's container for b made once; every setup uses an endpoint pair of its own.
struct Stacks {
  explicit Stacks(MakeDevice make)
      : a(testing::LoopbackStack::open(make(1), vesk_base::IpAddr::v4({127, 0, 0, 1}))),
        b(testing::LoopbackStack::open(make(2), vesk_base::IpAddr::v4({127, 0, 0, 2}))),
        guard(a->manager->create_container(b->answer_device().desc)) {}
  std::shared_ptr<testing::LoopbackStack> a;
  std::shared_ptr<testing::LoopbackStack> b;
  TunnelGuard guard;
  uint16_t next_port = 1;
};

void tcp_setup(benchmark::State& state, Stacks& s) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  auto c = s.guard->container();
  for (auto _ : state) {
    Endpoint local(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}), s.next_port++);
    auto created = c->create_tunnel(EndpointPair(local, s.b->tcp_endpoint()), ProxyType::none());
    if (!created) std::abort();
    auto t = created->first.as<tcp::Tunnel>();
    if (!t->connect()) std::abort();
    while (!t->state().is_active()) {
      if (t->state().is_dead()) std::abort();
      std::this_thread::yield();
    }
    state.PauseTiming();
    t->reset();
    // b sees the connection end before the next setup, which is then a setup from scratch.
    EndpointPair accepted(s.b->tcp_endpoint(), Endpoint::default_tcp(s.b->tcp_endpoint()));
    vesk_base::testing::eventually([&] {
      auto theirs = s.b->manager->container_of(s.a->local_id());
      auto tb = theirs ? (*theirs)->container()->tunnel_of(accepted) : std::nullopt;
      return !tb || (*tb)->state().is_dead();
    });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_tcp_tunnel_setup_secp_ours(benchmark::State& state) {
  static Stacks s(secp);
  tcp_setup(state, s);
}
void BM_tcp_tunnel_setup_secp_peer(benchmark::State& state) { key_operations(state, secp); }
void BM_tcp_tunnel_setup_rsa_ours(benchmark::State& state) {
  static Stacks s(rsa);
  tcp_setup(state, s);
}
void BM_tcp_tunnel_setup_rsa_peer(benchmark::State& state) { key_operations(state, rsa); }

// One tunnel per remote device: a device takes one accepted connection per listener endpoint.
constexpr int kIdle = 20;

void BM_idle_tcp_tunnels_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  for (auto _ : state) {
    auto a = testing::LoopbackStack::open(4, vesk_base::IpAddr::v4({127, 0, 0, 1}));
    std::vector<std::shared_ptr<testing::LoopbackStack>> remotes;
    std::vector<TunnelGuard> guards;
    for (int i = 0; i < kIdle; ++i) {
      remotes.push_back(testing::LoopbackStack::open(uint8_t(10 + i), vesk_base::IpAddr::v4({127, 0, 0, 2})));
      guards.push_back(a->manager->create_container(remotes.back()->answer_device().desc));
    }
    const size_t before = vesk_base::testing::resident_kib();
    for (int i = 0; i < kIdle; ++i) {
      auto created = guards[i]->container()->create_tunnel(EndpointPair(a->tcp_endpoint(), remotes[i]->tcp_endpoint()),
                                                           ProxyType::none());
      if (!created || !created->first.as<tcp::Tunnel>()->connect()) std::abort();
      DynamicTunnel t = created->first;
      if (!vesk_base::testing::eventually([&] { return t->state().is_active(); })) std::abort();
    }
    state.counters["KiB_per_tunnel"] = double(vesk_base::testing::resident_kib() - before) / kIdle;
    for (auto& g : guards) g->container()->reset();
  }
}

void BM_idle_tcp_tunnels_peer(benchmark::State& state) {
  for (auto _ : state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, kIdle) != 0) std::abort();
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const size_t before = vesk_base::testing::resident_kib();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
      fds.push_back(c);
      fds.push_back(::accept(listener, nullptr, nullptr));
    }
    state.counters["KiB_per_tunnel"] = double(vesk_base::testing::resident_kib() - before) / kIdle;
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  state.SetLabel("peer: idle connected loopback TCP socket pairs");
}

}  // namespace

BENCHMARK(BM_idle_tcp_tunnels_ours)->Name("BM_idle_tcp_tunnels/ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_idle_tcp_tunnels_peer)->Name("BM_idle_tcp_tunnels/peer")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tcp_tunnel_setup_secp_ours)->Name("BM_tcp_tunnel_setup_secp256k1/ours")->UseRealTime();
BENCHMARK(BM_tcp_tunnel_setup_secp_peer)->Name("BM_tcp_tunnel_setup_secp256k1/peer");
BENCHMARK(BM_tcp_tunnel_setup_rsa_ours)->Name("BM_tcp_tunnel_setup_rsa2048/ours")->UseRealTime();
BENCHMARK(BM_tcp_tunnel_setup_rsa_peer)->Name("BM_tcp_tunnel_setup_rsa2048/peer");
BENCHMARK(BM_tcp_piece_ours)->Name("BM_tcp_piece/ours");
BENCHMARK(BM_tcp_piece_peer)->Name("BM_tcp_piece/peer");
BENCHMARK_MAIN();
