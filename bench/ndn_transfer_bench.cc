// links: vesk_wuq vesk_wuq_testing vesk_base_testing
// Chunk transfer between two stacks in one process on loopback over the TCP tunnel (ours) beside
// its fair limit (peer): a plain TCP copy of the same bytes between two sockets whose receiver
// computes their chunk id (SHA-256, as the stack's check does) as they arrive, for 1, 16 and
// 256 MiB, and 10 chunks of 1 MiB from one remote at once beside 10 such copies at once. Each
// gives MB/s as bytes per second and CPU seconds per GB of the whole process (both ends
// together, getrusage); ours also the time to the first byte handed out (bytes are handed out
// once the whole chunk is checked, so it is the chunk's time) and peak resident memory. Beside
// them as figures: the UDP tunnel, and the bare copy without the hash (1, 16, 256 MiB and 10 at
// once). Then what bounds one chunk's transfer whatever the transport (bound_*): its id is one
// SHA-256 over all its bytes in order, on one core, and a received chunk lives in fresh memory
// that the kernel clears page by page. Then the CPU the named-data timer costs an idle stack
// with 0 and with 100 channels, as a share of one core.
// Every case opens its own two stacks and closes them before it ends, so no case runs beside
// another's threads, timers or tunnels; the tunnel is up and one chunk of the case's size has
// moved before the time runs. It runs threads of its own on both sides (scripts/bench.sh gives it the whole
// core set).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "process_cpu.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk_id_hasher.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/ndn_node.h"
#include "vesk_wuq/utils/ndn/download.h"
#include "vesk_wuq/testing/test_devices.h"

namespace {

using namespace vesk_wuq;
using vesk_base::Bytes;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// A chunk of `len` random bytes new to both stacks: one random block per size, made once, with
// a counter in its first bytes (making a chunk byte by byte from a generator took longer than
// moving it).
std::pair<vesk_base::ChunkId, Bytes> fresh_chunk(size_t len) {
  static std::map<size_t, Bytes> base;
  static uint64_t counter = 0;
  auto it = base.find(len);
  if (it == base.end()) it = base.emplace(len, testing::random_chunk(len, len).second).first;
  Bytes bytes = it->second;
  ++counter;
  std::memcpy(bytes.data(), &counter, std::min(sizeof counter, len));
  auto id = vesk_base::ChunkId::calculate_sync(bytes);
  return {*id, std::move(bytes)};
}

// What reading a downloaded chunk to its end gave: the bytes read or the reason it failed, and
// the seconds from `t0` to the first read's completion.
struct ReadOutcome {
  size_t total = 0;
  const char* error = nullptr;
  double first_byte_s = 0;
};

ReadOutcome read_to_end(ndn::ChunkTaskReader& reader, Clock::time_point t0) {
  ReadOutcome out;
  std::vector<uint8_t> buf(1 << 20);
  bool first = true;
  for (;;) {
    // Woken by the read's completion: a poll would add up to its period to every read.
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto r = std::make_shared<std::optional<vesk_base::ZarvyResult<size_t>>>();
    reader.read(buf, [mu, cv, r](vesk_base::ZarvyResult<size_t> x) {
      {
        std::lock_guard l(*mu);
        *r = std::move(x);
      }
      cv->notify_all();
    });
    std::unique_lock l(*mu);
    if (!cv->wait_for(l, std::chrono::seconds(600), [&] { return r->has_value(); })) {
      out.error = "read timed out";
      return out;
    }
    const vesk_base::ZarvyResult<size_t>& n = **r;
    if (!n) {
      out.error = "read failed";
      return out;
    }
    if (first) out.first_byte_s = std::chrono::duration<double>(Clock::now() - t0).count();
    first = false;
    if (*n == 0) return out;
    out.total += *n;
  }
}

// Two stacks; over TCP, B's only tunnel to A is a TCP one, so the pieces go over it.
struct Nodes {
  std::unique_ptr<testing::NdnNode> a;
  std::unique_ptr<testing::NdnNode> b;
  TunnelGuard guard;
  explicit Nodes(bool tcp)
      : a(testing::NdnNode::open(tcp ? 84 : 81, vesk_base::IpAddr::v4({127, 0, 0, 1}))),
        b(testing::NdnNode::open(tcp ? 85 : 82, vesk_base::IpAddr::v4({127, 0, 0, 1}))) {
    b->know(*a);
    if (!tcp) return;
    guard = b->stack->manager->create_container(a->desc());
    auto c = guard->container();
    auto created = c->create_tunnel(EndpointPair(b->stack->tcp_endpoint(), a->stack->tcp_endpoint()),
                                    ProxyType::none());
    if (!created) return;
    if (auto t = created->first.as<tcp::Tunnel>()) (void)t->connect();
    (void)vesk_base::testing::eventually([&] {
      auto theirs = a->stack->manager->container_of(b->stack->local_id());
      return c->state().is_active() && theirs && (*theirs)->container()->state().is_active();
    });
  }

  // One chunk of `len` bytes moved, untimed: the UDP tunnel is built by the first Interest, both
  // channels are made by the first download, and the tunnel's window and socket buffers and the
  // stacks' chunk memory are as a stack that has moved such a chunk before has them.
  const char* warm_up(size_t len) {
    auto [id, bytes] = fresh_chunk(len);
    a->store->add(id, std::make_shared<const Bytes>(std::move(bytes)));
    auto got = ndn::download_chunk(*b->ndn, id, std::nullopt,
                                   vesk_wuq::SampleDownloadContext::desc_streams("bench", {a->desc()}));
    if (!got) return "warm-up download_chunk failed";
    ReadOutcome o = read_to_end(*got->second, Clock::now());
    a->store->add(id, std::make_shared<const Bytes>());
    if (o.error) return o.error;
    return o.total == len ? nullptr : "warm-up short read";
  }
};

// `parallel` chunks of `len` bytes each stored on a and downloaded by b at once, every one read
// on a thread of its own; the time runs from the first download asked to the last byte read.
void transfer(benchmark::State& state, bool tcp, int parallel) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Warn);
  Nodes n(tcp);
  const size_t len = size_t(state.range(0)) << 20;
  if (const char* failed = n.warm_up(len)) return state.SkipWithError(failed);
  double cpu = 0;
  double first_byte = 0;
  for (auto _ : state) {
    std::vector<vesk_base::ChunkId> ids;
    for (int i = 0; i < parallel; ++i) {
      auto [id, bytes] = fresh_chunk(len);
      n.a->store->add(id, std::make_shared<const Bytes>(std::move(bytes)));
      ids.push_back(id);
    }
    const double cpu0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<ReadOutcome> outcomes(static_cast<size_t>(parallel));
    auto one = [&](int i) {
      auto got = ndn::download_chunk(*n.b->ndn, ids[size_t(i)], std::nullopt,
                                     vesk_wuq::SampleDownloadContext::desc_streams("bench", {n.a->desc()}));
      if (!got) {
        outcomes[size_t(i)].error = "download_chunk failed";
        return;
      }
      outcomes[size_t(i)] = read_to_end(*got->second, t0);
    };
    if (parallel == 1) {
      one(0);
    } else {
      std::vector<std::thread> readers;
      for (int i = 0; i < parallel; ++i) readers.emplace_back(one, i);
      for (auto& t : readers) t.join();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += self_cpu_seconds() - cpu0;
    // Never asked again: the store lets its bytes go, so a long run does not hold them all.
    for (const auto& id : ids) n.a->store->add(id, std::make_shared<const Bytes>());
    for (const ReadOutcome& o : outcomes) {
      if (o.error) return state.SkipWithError(o.error);
      if (o.total != len) return state.SkipWithError("short read");
      first_byte += o.first_byte_s / parallel;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * len * size_t(parallel)));
  state.counters["first_byte_s"] = first_byte / double(state.iterations());
  state.counters["cpu_s_per_gb"] = cpu / (double(state.iterations() * len * size_t(parallel)) / 1e9);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_ChunkTransfer_udp(benchmark::State& state) { transfer(state, false, 1); }
void BM_ChunkTransfer_tcp(benchmark::State& state) { transfer(state, true, 1); }
void BM_ChunkTransfer_tcp_x10(benchmark::State& state) { transfer(state, true, 10); }

// `parallel` plain TCP copies of `len` bytes at once between loopback sockets, each written by
// a thread and read by another; with `hash`, each reader computes the chunk id (SHA-256) of the
// bytes as they arrive, as a receiver that checks what it got must: the fair limit of a chunk
// transfer. CPU seconds per GB count both sides, as the stacks' do.
void copy_peer(benchmark::State& state, int parallel, bool hash) {
  state.SetLabel(hash ? "peer: plain loopback TCP copies of the same bytes, the receiver computing their SHA-256 as they arrive"
                      : "peer: a plain TCP copy of the same bytes between two loopback sockets");
  const size_t len = size_t(state.range(0)) << 20;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t alen = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  ::listen(listener, parallel);
  std::vector<Bytes> chunks;
  for (int i = 0; i < parallel; ++i) chunks.push_back(fresh_chunk(len).second);
  double cpu = 0;
  bool failed = false;
  for (auto _ : state) {
    const double cpu0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    std::vector<size_t> totals(static_cast<size_t>(parallel), 0);
    for (int i = 0; i < parallel; ++i) {
      threads.emplace_back([&, i, port = addr] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&port), sizeof port);
        const Bytes& bytes = chunks[size_t(i)];
        for (size_t off = 0; off < bytes.size();) {
          ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
          if (w <= 0) break;
          off += size_t(w);
        }
        ::close(fd);
      });
      threads.emplace_back([&, i] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        vesk_base::ChunkIdHasher h;
        for (;;) {
          ssize_t r = ::read(fd, buf.data(), buf.size());
          if (r <= 0) break;
          if (hash) h.update(vesk_base::ByteSpan(buf.data(), size_t(r)));
          totals[size_t(i)] += size_t(r);
        }
        if (hash) benchmark::DoNotOptimize(h.result());
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += self_cpu_seconds() - cpu0;
    for (size_t t : totals) failed = failed || t != len;
  }
  ::close(listener);
  if (failed) return state.SkipWithError("short copy");
  state.SetBytesProcessed(int64_t(state.iterations() * len * size_t(parallel)));
  state.counters["cpu_s_per_gb"] = cpu / (double(state.iterations() * len * size_t(parallel)) / 1e9);
}

void BM_ChunkTransfer_fair(benchmark::State& state) { copy_peer(state, 1, true); }
void BM_ChunkTransfer_fair_x10(benchmark::State& state) { copy_peer(state, 10, true); }
void BM_ChunkTransfer_copy(benchmark::State& state) { copy_peer(state, 1, false); }
void BM_ChunkTransfer_copy_x10(benchmark::State& state) { copy_peer(state, 10, false); }

// Over TCP ours is paired with the fair limit (bench_ratio.py prints fair/ours); the UDP tunnel
// and the bare copy are figures beside them.
BENCHMARK(BM_ChunkTransfer_tcp)
    ->Name("BM_ChunkTransfer_tcp/ours")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_fair)
    ->Name("BM_ChunkTransfer_tcp/peer")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_tcp_x10)
    ->Name("BM_ChunkTransfer_tcp_x10/ours")->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_fair_x10)
    ->Name("BM_ChunkTransfer_tcp_x10/peer")->Arg(1)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_udp)
    ->Name("BM_ChunkTransfer/udp")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_copy)
    ->Name("BM_ChunkTransfer/plain_copy")->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_copy_x10)
    ->Name("BM_ChunkTransfer/plain_copy_x10")->Arg(1)->UseManualTime()->Iterations(3);

// The chunk id of the same bytes, hashed in 64 KiB steps on one core.
void BM_ChunkTransfer_bound_sha256(benchmark::State& state) {
  const size_t len = size_t(state.range(0)) << 20;
  const Bytes bytes = testing::random_chunk(len, 98).second;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    vesk_base::ChunkIdHasher h;
    for (size_t at = 0; at < len; at += 64 * 1024) {
      h.update(vesk_base::ByteSpan(bytes).subspan(at, std::min<size_t>(64 * 1024, len - at)));
    }
    benchmark::DoNotOptimize(h.result());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * len));
}

// A fresh mapping of the chunk's size faulted in writable, as a received chunk's memory is.
void BM_ChunkTransfer_bound_fresh_pages(benchmark::State& state) {
  const size_t len = size_t(state.range(0)) << 20;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    (void)::madvise(p, len, MADV_HUGEPAGE);
    const bool populated = ::madvise(p, len, MADV_POPULATE_WRITE) == 0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    ::munmap(p, len);
    if (!populated) {
      state.SkipWithError("no MADV_POPULATE_WRITE");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * len));
}

BENCHMARK(BM_ChunkTransfer_bound_sha256)
    ->Name("BM_ChunkTransfer/bound_sha256_one_core")->Arg(256)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChunkTransfer_bound_fresh_pages)
    ->Name("BM_ChunkTransfer/bound_fresh_pages_one_core")->Arg(256)->UseManualTime()->Iterations(3);

// The timer's cost on an idle stack: CPU over two seconds, as a share of one core.
void BM_IdleTimer(benchmark::State& state) {
  auto node = testing::NdnNode::open(83, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  for (int i = 0; i < state.range(0); ++i) {
    (void)node->ndn->channel_manager().create_channel(testing::secp_device(uint8_t(100 + i)).device.desc);
  }
  for (auto _ : state) {
    const double cpu0 = self_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double share = (self_cpu_seconds() - cpu0) / 2.0;
    state.SetIterationTime(share);
    state.counters["core_share"] = share;
  }
}
BENCHMARK(BM_IdleTimer)->Name("BM_IdleTimer/channels")->Arg(0)->Arg(100)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
