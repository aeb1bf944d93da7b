// links: vesk_wuq vesk_wuq_testing
// Named-data piece coding. The piece loop moves a 16 MiB chunk from a full stream cache through
// the encoder into 1464-byte packets and through the decoder into an empty cache, beside a plain
// loop that copies the same 1416-byte pieces into a fresh buffer and marks a bitmap (the floor
// any piece store stands on); allocations are counted per piece. PieceData encode and decode are
// timed per piece, and a scheduling pass of the chunk manager over 10,000 idle caches.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <deque>

#include "alloc_counter.h"
#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/thread_executor.h"
#include "vesk_wuq/ndn/chunk/manager.h"
#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/testing/ndn_fakes.h"

namespace {

using namespace vesk_wuq::ndn;
using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::MutByteSpan;

constexpr size_t kChunk = 16 << 20;

// The chunk's id, its plain bytes and a stream cache loaded with them, shared by the piece
// benchmarks so that they all work on the same data.
struct Source {
  vesk_base::ChunkId chunk;
  Bytes data;
  ChunkStreamCache cache;
};

// Built by the lambda on the first call and kept for the process. The benchmarks call this before
// their timed loops, so making 16 MiB of random data falls in no measured time.
Source& source() {
  static Source s = [] {
    auto [chunk, data] = vesk_wuq::testing::random_chunk(kChunk, 1);
    ChunkStreamCache cache = ChunkStreamCache::create(chunk);
    auto raw = *MemCache::create(chunk.len());
    (void)raw->write_at(0, data);
    (void)cache.load(true, std::move(raw));
    return Source{chunk, std::move(data), cache};
  }();
  return s;
}

// Each iteration drains one encoder into one decoder, reusing a single packet buffer. Time and
// allocations are taken around the piece loop alone and summed over the iterations, while making
// the caches, encoder and decoder stays outside.
void BM_PieceLoop_ours(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Error);
  Source& src = source();
  const ChunkCodecDesc desc = *ChunkCodecDesc::stream().fill_values(src.chunk);
  std::array<uint8_t, 1464> packet{};
  uint64_t allocs = 0;
  uint64_t pieces = 0;
  vesk_base::Executor& populaters = vesk_wuq::interface::thread_executor();
  for (auto _ : state) {
    // A new target for each iteration, since one filled by the previous iteration would already be
    // complete.
    ChunkStreamCache target = ChunkStreamCache::create(src.chunk);
    (void)target.load(false, *MemCache::create(src.chunk.len(), nullptr, nullptr, &populaters));
    auto encoder = *src.cache.create_encoder(desc);
    auto decoder = *StreamDecoder::create(desc, target);
    const uint64_t before = g_allocs.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      // Zero ends the stream. Otherwise n counts a leading byte that the decoder does not take,
      // hence the view of n - 1 bytes starting at offset 1.
      const size_t n = *encoder->next_piece(vesk_wuq::TempSeq(1), packet);
      if (n == 0) break;
      auto view = *PieceData::decode_view(ByteSpan(packet).subspan(1, n - 1));
      benchmark::DoNotOptimize(*decoder->push_piece_data(view));
      ++pieces;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    // Checked after the clock has been read, so the check costs no measured time and an incomplete
    // transfer is reported as an error.
    if (!target.is_complete()) state.SkipWithError("chunk not whole");
  }
  state.counters["allocs_per_piece"] = static_cast<double>(allocs) / static_cast<double>(pieces);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_PieceLoop_peer(benchmark::State& state) {
  Source& src = source();
  const size_t count = piece_count(kChunk);
  // Rounds up to whole 64-bit words: 64 pieces need one word, 65 need two.
  std::vector<uint64_t> bitmap((count + 63) / 64);
  for (auto _ : state) {
    // Fresh, untouched memory as the cache gets: both loops pay the first touch of each page.
    void* mapped = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t* dst = static_cast<uint8_t*>(mapped);
    // Cleared before the clock starts, so every iteration sets its bits from zero.
    std::fill(bitmap.begin(), bitmap.end(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      const size_t at = i * kPieceSize;
      // The chunk is no multiple of 1416: piece 11848 starts at 16776768 and has only 448 bytes
      // left, where a full-size copy would run past both buffers.
      const size_t n = std::min<size_t>(kPieceSize, kChunk - at);
      std::memcpy(dst + at, src.data.data() + at, n);
      // Piece 70 sets bit 6 of word 1. The one must be 64 bits wide because the shift goes up to
      // 63.
      bitmap[i / 64] |= uint64_t{1} << (i % 64);
    }
    benchmark::DoNotOptimize(dst);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::munmap(mapped, kChunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.SetLabel("peer: memcpy of the same 1416-byte pieces into fresh memory, a bitmap bit per piece");
}

// Manual time makes the reported figure the one given to SetIterationTime, which leaves out the
// setup within each iteration.
BENCHMARK(BM_PieceLoop_ours)->Name("BM_PieceLoop/ours")->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceLoop_peer)->Name("BM_PieceLoop/peer")->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_PieceDataEncode(benchmark::State& state) {
  Source& src = source();
  std::array<uint8_t, 1464> packet{};
  const ByteSpan piece = ByteSpan(src.data).first(kPieceSize);
  uint32_t i = 0;
  for (auto _ : state) {
    // The header goes at the front of the packet, and the span returned is where the payload is
    // copied. The index cycles through 0 to 999 while the payload stays the same.
    auto rest = *PieceData::encode_header(packet, vesk_wuq::TempSeq(9), src.chunk,
                                          PieceDesc::range(i++ % 1000, kPieceSize));
    std::memcpy(rest.data(), piece.data(), piece.size());
    // i has already been incremented: the first iteration encodes index 0 and passes 1 here.
    PieceData::reset_estimate(packet, i);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PieceDataEncode)->Unit(benchmark::kNanosecond);

// The packet is encoded once before the loop. Both decoding forms run in each iteration, so the
// reported time is their sum.
void BM_PieceDataDecode(benchmark::State& state) {
  Source& src = source();
  std::array<uint8_t, 1464> packet{};
  auto rest = *PieceData::encode_header(packet, vesk_wuq::TempSeq(9), src.chunk, PieceDesc::range(3, kPieceSize));
  std::memcpy(rest.data(), src.data.data(), kPieceSize);
  for (auto _ : state) {
    auto view = PieceData::decode_view(ByteSpan(packet).subspan(1));
    benchmark::DoNotOptimize(view);
    auto owned = PieceData::decode_from_raw_data(ByteSpan(packet).subspan(1));
    benchmark::DoNotOptimize(owned);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PieceDataDecode)->Unit(benchmark::kNanosecond);

void BM_ScheduleIdleCaches(benchmark::State& state) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Error);
  // Jobs are queued here and run by hand on this thread. Declared before the manager, the queue
  // outlives it, as the callback holds a reference to it.
  std::deque<std::function<void()>> jobs;
  auto raw = RawCacheManager::create(uint64_t{1} << 40, {}, "bench");
  ChunkManager manager(raw, std::make_unique<vesk_wuq::MemChunkStore>(),
                       [&](std::function<void()> job) { jobs.push_back(std::move(job)); }, "bench");
  std::vector<ChunkCache> held;
  for (uint32_t i = 0; i < 10000; ++i) {
    vesk_base::ObjectId::Array a{};
    a[0] = vesk_base::ChunkId::kTypeByte;
    a[1] = 100;
    // The index is spread over two bytes to keep the ids distinct: 9999 is 0x270F, giving 0x0F
    // here and 0x27 in the next.
    a[8] = static_cast<uint8_t>(i);
    a[9] = static_cast<uint8_t>(i >> 8);
    held.push_back(manager.create_cache(vesk_base::ChunkId(a)));
  }
  // Runs the jobs queued during setup before timing starts. A job may queue more while it runs:
  // push_back on a deque leaves the reference to the front element valid, and the loop goes on
  // until none remain.
  while (!jobs.empty()) {
    jobs.front()();
    jobs.pop_front();
  }
  for (auto _ : state) manager.on_schedule(0);
  state.counters["caches"] = static_cast<double>(held.size());
}
BENCHMARK(BM_ScheduleIdleCaches)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
