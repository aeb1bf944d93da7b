// links: vesk_wuq vesk_wuq_testing
// The TCP tunnel's piece path: one 1470-byte named-data piece put into the piece ring and written
// by the send step as one 1,472-byte raw frame on a confirmed connection, beside a bare write of
// the same 1,472 bytes on the same kind of socket pair; a thread drains the far end of both. With
// allocations per piece.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alloc_counter.h"
#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/testing/test_devices.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace {

using namespace vesk_wuq;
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
}

void BM_tcp_piece_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  DrainedPair p;
  const Endpoint ep(vesk_base::Protocol::Tcp, vesk_base::IpAddr::v4({127, 0, 0, 1}), 1);
  // The connection owns `near` from here on and closes it.
  interface::tcp::PackageInterface conn(p.near, ep, ep, testing::secp_device(1).id, MixAesKey{});
  p.near = -1;
  tcp::SendQueue queue(100, 1000);
  const Bytes slot = piece_slot();
  Bytes buf(tcp::kPieceSlotLen);
  uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    if (!queue.push_piece(slot)) std::abort();
    if (!tcp::handle_piece(conn, buf, queue)) std::abort();
  }
  report_allocs(state, "allocs", allocs);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_tcp_piece_ours)->Name("BM_tcp_piece/ours");
BENCHMARK(BM_tcp_piece_peer)->Name("BM_tcp_piece/peer");
BENCHMARK_MAIN();
