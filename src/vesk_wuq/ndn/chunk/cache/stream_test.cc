#include "vesk_wuq/ndn/chunk/cache/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <deque>
#include <random>
#include <thread>

#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/interface/thread_executor.h"
#include "vesk_wuq/ndn/chunk/cache/hash_worker.h"
#include "vesk_wuq/testing/ndn_fakes.h"

namespace vesk_wuq::ndn {
namespace {

using testing::random_chunk;

// A cache over `data`, loaded whole or empty.
ChunkStreamCache cache_of(const ChunkId& chunk, const Bytes& data, bool loaded) {
  ChunkStreamCache cache = ChunkStreamCache::create(chunk);
  auto raw = *MemCache::create(chunk.len());
  if (loaded) (void)raw->write_at(0, data);
  EXPECT_TRUE(cache.load(loaded, std::move(raw)).has_value());
  return cache;
}

Bytes contents(const ChunkStreamCache& cache, uint64_t len) {
  Bytes out(len);
  for (uint32_t i = 0; i < cache.piece_count(); ++i) {
    const PieceBytes p = piece_bytes(len, i, kPieceSize);
    auto n = cache.sync_try_read(PieceDesc::range(i, kPieceSize), 0,
                                 MutByteSpan(out).subspan(p.offset, p.len));
    EXPECT_TRUE(n.has_value() && *n == p.len) << i;
  }
  return out;
}

// Encoder to decoder through a lossy, duplicating, reordering link, with lost-range reports
// whenever the encoder runs dry, until the decoder's window is whole. With `runs`, the pieces
// reach the decoder in runs of random length (a duplicate may share a run with its original),
// as a receive hands them on.
void run_piece_loop(size_t len, int32_t step, uint64_t seed, bool runs = false) {
  SCOPED_TRACE(::testing::Message() << "len " << len << " step " << step << " seed " << seed << " runs " << runs);
  auto [chunk, data] = random_chunk(len, seed);
  ChunkStreamCache source = cache_of(chunk, data, true);
  ChunkStreamCache target = cache_of(chunk, data, false);
  const ChunkCodecDesc desc = *ChunkCodecDesc::stream({}, {}, step).fill_values(chunk);
  auto encoder = *source.create_encoder(desc);
  auto decoder = *StreamDecoder::create(desc, target);

  std::mt19937_64 gen(seed);
  std::deque<Bytes> held;  // pieces delivered late, out of order
  std::array<uint8_t, kCommandBufferLen - 8> packet{};
  bool finished = len == 0;
  std::vector<Bytes> run;
  size_t run_len = 1;
  auto push_run = [&] {
    std::vector<PieceDataView> views;
    for (const Bytes& b : run) views.push_back(*PieceData::decode_view(ByteSpan(b).subspan(1)));
    const PushRunResult r = decoder->push_piece_run(views);
    EXPECT_EQ(r.dropped, 0u) << (r.first_error ? r.first_error->to_string() : "");
    EXPECT_EQ(r.valid, views.size());
    finished = finished || r.finished;
    run.clear();
    run_len = 1 + gen() % 100;
  };
  auto deliver = [&](ByteSpan bytes) {
    auto view = PieceData::decode_view(bytes.subspan(1));
    ASSERT_TRUE(view.has_value());
    if (runs) {
      run.emplace_back(bytes.begin(), bytes.end());
      if (run.size() >= run_len) push_run();
      return;
    }
    auto r = decoder->push_piece_data(*view);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->valid);
    finished = finished || r->finished;
  };
  for (int rounds = 0; !finished; ++rounds) {
    ASSERT_LT(rounds, 1000) << "no progress";
    for (;;) {
      auto n = encoder->next_piece(TempSeq(5), packet);
      ASSERT_TRUE(n.has_value()) << n.error().to_string();
      if (*n == 0) break;
      const ByteSpan sent(packet.data(), *n);
      const uint64_t roll = gen() % 100;
      if (roll < 10) continue;  // dropped
      if (roll < 15) {
        held.emplace_back(sent.begin(), sent.end());
        continue;
      }
      deliver(sent);
      if (roll < 20) deliver(sent);  // duplicated
      if (!held.empty() && roll % 3 == 0) {
        deliver(held.front());
        held.pop_front();
      }
    }
    while (!held.empty() && gen() % 2) {
      deliver(held.back());
      held.pop_back();
    }
    if (!run.empty()) push_run();
    if (finished) break;
    auto missing = decoder->require_index();
    if (!missing) {
      finished = true;
      break;
    }
    (void)encoder->merge(missing->max_index, missing->lost);
  }
  EXPECT_FALSE(decoder->require_index().has_value());
  EXPECT_TRUE(target.is_complete());
  EXPECT_EQ(target.len(), len);
  EXPECT_TRUE(contents(target, len) == data);
}

TEST(PieceLoop, RebuildsChunksByteForByte) {
  const size_t sizes[] = {0, 1, 1415, 1416, 1417, 1416 * 7 + 1, 200000, 3 << 20};
  uint64_t seed = 1;
  for (size_t len : sizes) {
    run_piece_loop(len, 1416, seed++);
    run_piece_loop(len, -1416, seed++);
  }
  std::mt19937_64 gen(99);
  for (int i = 0; i < 4; ++i) run_piece_loop(gen() % (3 << 20), i % 2 ? -1416 : 1416, seed++);
  for (size_t len : sizes) {
    const int32_t step = seed % 2 ? -1416 : 1416;
    run_piece_loop(len, step, seed++, true);
  }
}

// A run takes each piece as a push of its own would: refused pieces are counted and the rest
// stored, a piece twice in one run is stored once, and a run past the most taken under one
// lock is taken whole.
TEST(StreamCoding, PieceRunTakesEachPieceAsAPushOfItsOwn) {
  const uint32_t kPieces = 150;
  auto [chunk, data] = random_chunk(size_t{1416} * kPieces, 8);
  ChunkStreamCache target = cache_of(chunk, data, false);
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, kPieces - 10, 1416), target);
  auto piece = [&](uint32_t i) {
    return PieceData{{},
                     TempSeq(1),
                     chunk,
                     PieceDesc::range(i, 1416),
                     Bytes(data.begin() + 1416 * i, data.begin() + 1416 * (i + 1))};
  };
  std::vector<PieceData> pieces;
  for (uint32_t i = 0; i < 3; ++i) pieces.push_back(piece(i));
  pieces.push_back(piece(1));            // twice in the run
  pieces.push_back(piece(kPieces - 5));  // outside the window: not valid, not refused
  PieceData bad_desc = piece(3);
  bad_desc.desc = PieceDesc::range(3, 1000);  // refused
  pieces.push_back(bad_desc);
  PieceData short_data = piece(4);
  short_data.data.pop_back();  // refused
  pieces.push_back(short_data);
  std::vector<PieceDataView> views;
  for (const PieceData& p : pieces) views.push_back(p.view());
  PushRunResult r = decoder->push_piece_run(views);
  EXPECT_EQ(r.valid, 4u);
  EXPECT_EQ(r.dropped, 2u);
  ASSERT_TRUE(r.first_error.has_value());
  EXPECT_EQ(r.first_error->code(), ZarvyErrorCode::InvalidParam);
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(target.len(), 3u * 1416);

  // The rest of the window in one run of more than 64, the first pieces again among them.
  pieces.clear();
  for (uint32_t i = 0; i < kPieces - 10; ++i) pieces.push_back(piece(i));
  views.clear();
  for (const PieceData& p : pieces) views.push_back(p.view());
  r = decoder->push_piece_run(views);
  EXPECT_EQ(r.valid, kPieces - 10);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(target.len(), size_t{1416} * (kPieces - 10));
  EXPECT_FALSE(decoder->require_index().has_value());
  // Every piece of the window holds its bytes.
  for (uint32_t i = 0; i < kPieces - 10; ++i) {
    Bytes out(1416);
    ASSERT_EQ(*target.sync_try_read(PieceDesc::range(i, 1416), 0, out), 1416u) << i;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 1416 * i)) << i;
  }
}

TEST(StreamCoding, EncoderOrderResetAndWaitingForPieces) {
  auto [chunk, data] = random_chunk(1416 * 3 + 1, 3);
  ChunkStreamCache source = cache_of(chunk, data, false);
  const ChunkCodecDesc fwd = ChunkCodecDesc::stream(0, 4, 1416);
  auto encoder = *source.create_encoder(fwd);
  std::array<uint8_t, kCommandBufferLen> packet{};
  EXPECT_FALSE(encoder->reset());
  // The head piece is absent: nothing is sent until it arrives.
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u);

  bool woken = false;
  auto wait = source.on_exists(0, [&] { woken = true; });
  ASSERT_TRUE(wait.has_value() && wait->has_value());
  bool cancelled_ran = false;
  auto cancelled = *source.on_exists(0, [&] { cancelled_ran = true; });
  source.cancel_wait(0, *cancelled);

  auto decoder = *StreamDecoder::create(fwd, source);
  PieceData piece{{}, TempSeq(1), chunk, PieceDesc::range(0, 1416), Bytes(data.begin(), data.begin() + 1416)};
  auto r = decoder->push_piece_data(piece.view());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (PushIndexResult{true, false, false}));
  EXPECT_TRUE(woken);
  EXPECT_FALSE(cancelled_ran);
  EXPECT_EQ(*source.on_exists(0, [] {}), std::nullopt);  // present: not kept
  EXPECT_EQ(*decoder->push_piece_data(piece.view()), (PushIndexResult{true, true, false}));
  EXPECT_EQ(source.len(), 1416u);

  const size_t n = *encoder->next_piece(TempSeq(1), packet);
  EXPECT_EQ(n, 48u + 1416u);
  EXPECT_TRUE(std::equal(packet.begin() + 48, packet.begin() + 48 + 1416, data.begin()));
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u);  // piece 1 not present
  EXPECT_TRUE(encoder->reset());

  // A second load is refused and changes nothing.
  auto again = source.load(true, *MemCache::create(chunk.len()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ZarvyErrorCode::ErrorState);
  EXPECT_EQ(again.error().msg(), "loaded");
  EXPECT_FALSE(*source.exists(1));
  EXPECT_EQ(source.exists(4).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(source.on_exists(4, [] {}).error().code(), ZarvyErrorCode::OutOfLimit);

  auto absent = source.sync_try_read(PieceDesc::range(1, 1416), 0, packet);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().msg(), "not exists");
  EXPECT_EQ(*source.sync_try_read(PieceDesc::range(9, 1416), 0, packet), 0u);
  EXPECT_EQ(*source.sync_try_read(PieceDesc::range(0, 1416), 1400, packet), 16u);
}

TEST(StreamCoding, DecodersOfOneChunkNeverRewriteAPresentPiece) {
  // Four downloads of one chunk into one cache, each source sending other bytes (as a lying
  // one would): a piece keeps the bytes it had when it became present, since the chunk's id is
  // checked over those, and no piece is a mix of two sources.
  constexpr int kWriters = 4;
  constexpr uint32_t kPieces = 4;
  const auto chunk = random_chunk(kPieceSize * kPieces, 5).first;
  const ChunkCodecDesc desc = *ChunkCodecDesc::stream().fill_values(chunk);
  std::vector<std::vector<PieceData>> pieces(kWriters);
  for (int k = 0; k < kWriters; ++k) {
    for (uint32_t i = 0; i < kPieces; ++i) {
      pieces[k].push_back(PieceData{{}, TempSeq(uint32_t(k + 1)), chunk, PieceDesc::range(i, kPieceSize),
                                    Bytes(kPieceSize, uint8_t(k + 1))});
    }
  }
  auto piece_bytes_of = [](const ChunkStreamCache& cache, uint32_t i) {
    Bytes out(kPieceSize);
    auto n = cache.sync_try_read(PieceDesc::range(i, kPieceSize), 0, out);
    EXPECT_TRUE(n && *n == kPieceSize);
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    ChunkStreamCache target = cache_of(chunk, {}, false);
    std::array<Bytes, kPieces> at_present;
    for (uint32_t i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(target.on_exists(i, [&, i] { at_present[i] = piece_bytes_of(target, i); }).has_value());
    }
    std::barrier start(kWriters);
    std::vector<std::thread> writers;
    for (int k = 0; k < kWriters; ++k) {
      writers.emplace_back([&, k] {
        auto decoder = *StreamDecoder::create(desc, target);
        start.arrive_and_wait();
        for (uint32_t i = 0; i < kPieces; ++i) EXPECT_TRUE(decoder->push_piece_data(pieces[k][i].view()));
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(target.is_complete());
    EXPECT_EQ(target.len(), kPieceSize * kPieces) << "each piece counted once";
    for (uint32_t i = 0; i < kPieces; ++i) {
      const Bytes now = piece_bytes_of(target, i);
      ASSERT_EQ(now, at_present[i]) << "round " << round << " piece " << i;
      ASSERT_EQ(std::count(now.begin(), now.end(), now[0]), ptrdiff_t(kPieceSize)) << "round " << round;
    }
  }
}

TEST(StreamCoding, HostileDescriptionsAndPiecesAreRefused) {
  auto [chunk, data] = random_chunk(1416 * 3 + 1, 4);
  ChunkStreamCache cache = cache_of(chunk, data, false);
  for (const ChunkCodecDesc& bad : {ChunkCodecDesc::stream(0, 5, 1416), ChunkCodecDesc::stream(0, 4, 1000),
                                    ChunkCodecDesc::stream(0, 4, INT32_MIN), ChunkCodecDesc::stream(3, 1, 1416),
                                    ChunkCodecDesc::stream(), ChunkCodecDesc::unknown()}) {
    EXPECT_EQ(cache.create_encoder(bad).error().code(), ZarvyErrorCode::InvalidParam) << bad.to_string();
    EXPECT_EQ(StreamDecoder::create(bad, cache).error().code(), ZarvyErrorCode::InvalidParam);
  }
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(1, 4, 1416), cache);
  struct Case {
    PieceDesc desc;
    size_t len;
    std::optional<PushIndexResult> want;  // nothing: InvalidParam
  };
  for (const Case& c : {
           Case{PieceDesc::range(0, 1416), 1416, PushIndexResult{}},  // outside the window
           Case{PieceDesc::range(3, 1416), 1416, std::nullopt},       // the last piece is 1 byte
           Case{PieceDesc::range(2, 1416), 100, std::nullopt},        // short
           Case{PieceDesc::range(2, 1000), 1000, std::nullopt},
           Case{PieceDesc{PieceDesc::Kind::Raptor, 2, 1416}, 1416, std::nullopt},
           Case{PieceDesc::range(3, 1416), 1, PushIndexResult{true, false, false}},
       }) {
    Bytes bytes(c.len, 7);
    PieceDataView view{{}, TempSeq(1), chunk, c.desc, bytes};
    auto r = decoder->push_piece_data(view);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.desc.to_string();
      EXPECT_EQ(*r, *c.want) << c.desc.to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.desc.to_string();
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
    }
  }
  EXPECT_EQ(cache.len(), 1u);  // only the valid last piece was stored
  // An encoder never cuts a piece to fit a short buffer.
  ChunkStreamCache full = cache_of(chunk, data, true);
  auto encoder = *full.create_encoder(ChunkCodecDesc::stream(0, 4, 1416));
  std::array<uint8_t, 48 + 1000> small{};
  EXPECT_EQ(encoder->next_piece(TempSeq(1), small).error().code(), ZarvyErrorCode::OutOfLimit);
}

// A chunk still loading: the encoder runs dry at the first absent piece and says when it came,
// once per dry spell, so a filler never polls; a piece that came meanwhile is sent at once.
TEST(StreamEncoder, ReadyHookFiresWhenTheAbsentPieceArrives) {
  auto [chunk, data] = random_chunk(1416 * 4, 7);
  ChunkStreamCache cache = ChunkStreamCache::create(chunk);
  auto raw = *MemCache::create(chunk.len());
  (void)raw->write_at(0, data);
  ASSERT_TRUE(cache.load(false, std::move(raw)).has_value());
  auto encoder = *cache.create_encoder(ChunkCodecDesc::stream(0, 4, 1416));
  int ready = 0;
  encoder->set_on_ready([&] { ++ready; });
  std::array<uint8_t, kCommandBufferLen> packet{};
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u);
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u) << "one wait at a time";
  ASSERT_TRUE(cache.mark_loaded({1, 2}).has_value());
  EXPECT_EQ(ready, 0) << "piece 0 is still absent";
  ASSERT_TRUE(cache.mark_loaded({0, 1}).has_value());
  EXPECT_EQ(ready, 1);
  EXPECT_GT(*encoder->next_piece(TempSeq(1), packet), 1416u);
  EXPECT_GT(*encoder->next_piece(TempSeq(1), packet), 1416u);
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u);
  ASSERT_TRUE(cache.mark_loaded({2, 4}).has_value());
  EXPECT_EQ(ready, 2);
  EXPECT_GT(*encoder->next_piece(TempSeq(1), packet), 1416u);
  EXPECT_GT(*encoder->next_piece(TempSeq(1), packet), 1416u);
  EXPECT_EQ(*encoder->next_piece(TempSeq(1), packet), 0u) << "all sent";
  encoder.reset();
  EXPECT_EQ(ready, 2) << "nothing more once nothing is pending";
}

// Stores piece `i` of the decoder's chunk, its bytes taken from `from` (the chunk, or a lie).
void push_piece_of(StreamDecoder& decoder, uint32_t i, const Bytes& from) {
  const ChunkId& chunk = decoder.chunk();
  const PieceBytes p = piece_bytes(chunk.len(), i, kPieceSize);
  PieceDataView v{{}, TempSeq(1), chunk, PieceDesc::range(i, 1416), ByteSpan(from).subspan(p.offset, p.len)};
  ASSERT_TRUE(decoder.push_piece_data(v).has_value()) << i;
}

// The stored id is hashed as pieces arrive: a gap holds the hash back until it closes, a piece
// missing fails it, and a clear starts it over, so bytes that were wrong the first time are not
// counted into the id of the second.
TEST(StreamDecoder, StoredIdHashesPiecesInOrderAsTheyArrive) {
  const auto made = random_chunk(1416 * 4 + 9, 8);  // 5 pieces
  const ChunkId& chunk = made.first;
  const Bytes& data = made.second;
  ChunkStreamCache cache = cache_of(chunk, data, false);
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, 5, 1416), cache);
  auto push = [&](uint32_t i, const Bytes& from) { push_piece_of(*decoder, i, from); };
  Bytes lie = data;
  lie[1416 * 2 + 5] ^= 1;
  for (uint32_t i : {1u, 2u, 4u}) push(i, lie);
  EXPECT_EQ(cache.stored_id().error().code(), ZarvyErrorCode::NotFound);
  push(0, lie);
  push(3, lie);
  auto told = cache.stored_id();
  ASSERT_TRUE(told.has_value());
  EXPECT_NE(*told, chunk);
  EXPECT_EQ(*told, *ChunkId::calculate_sync(lie));

  cache.clear();
  for (uint32_t i : {4u, 0u, 3u, 1u, 2u}) push(i, data);
  EXPECT_EQ(*cache.stored_id(), chunk);
  EXPECT_EQ(*cache.stored_id(), chunk) << "asked again, the same";
}

// With a hash post the pieces are hashed on the worker's thread while more arrive. A source
// that sends the true bytes until the hasher has caught up, then lies in the last piece, is
// still caught: the check hashes that piece too. After a clear the true bytes give the id.
TEST(StreamDecoder, HashedOnAWorkerAndALieInTheLastPieceIsStillCaught) {
  const auto made = random_chunk(1416 * 372 + 100, 9);  // 373 pieces
  const ChunkId& chunk = made.first;
  const Bytes& data = made.second;
  auto worker = std::make_shared<ChunkHashWorker>(&interface::thread_executor());
  const Post to_worker = ChunkHashWorker::poster(worker);
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  ChunkStreamCache cache = ChunkStreamCache::create(chunk, [&](std::function<void()> job) {
    to_worker([&, job = std::move(job)] {
      {
        std::lock_guard l(mu);
        ran_on.push_back(std::this_thread::get_id());
      }
      job();
    });
  });
  ASSERT_TRUE(cache.load(false, *MemCache::create(chunk.len())).has_value());
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, 373, 1416), cache);
  auto push = [&](uint32_t i, const Bytes& from) { push_piece_of(*decoder, i, from); };
  Bytes lie = data;
  lie[lie.size() - 1] ^= 1;
  for (uint32_t i = 0; i < 372; ++i) push(i, data);
  ASSERT_TRUE(vesk_base::testing::eventually([&] { return cache.hashed_len() == 1416 * 372; }));
  push(372, lie);
  auto told = cache.stored_id();
  ASSERT_TRUE(told.has_value());
  EXPECT_NE(*told, chunk);
  EXPECT_EQ(*told, *ChunkId::calculate_sync(lie));
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(ran_on.empty());
    for (auto id : ran_on) EXPECT_NE(id, std::this_thread::get_id());
  }

  cache.clear();
  EXPECT_EQ(cache.hashed_len(), 0u);
  for (uint32_t i = 373; i-- > 0;) push(i, data);
  EXPECT_EQ(*cache.stored_id(), chunk);
}

// The asynchronous check is told from the lane, after the runs posted there before it, and
// once only; a lane that drops the job (its worker gone) still has it told, where it drops it.
TEST(StreamDecoder, StoredIdAsyncIsToldFromTheLaneOrWhereTheJobIsDropped) {
  const auto made = random_chunk(1416 * 300 + 7, 11);  // 301 pieces: more than one hash run
  const ChunkId& chunk = made.first;
  std::deque<std::function<void()>> lane;
  bool dropping = false;
  ChunkStreamCache cache = ChunkStreamCache::create(chunk, [&](std::function<void()> job) {
    if (!dropping) lane.push_back(std::move(job));
  });
  ASSERT_TRUE(cache.load(false, *MemCache::create(chunk.len())).has_value());
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, 301, 1416), cache);
  for (uint32_t i = 0; i < 301; ++i) push_piece_of(*decoder, i, made.second);
  const size_t runs = lane.size();
  ASSERT_GE(runs, 1u);

  int told = 0;
  std::optional<ZarvyResult<ChunkId>> id;
  std::thread::id told_on;
  auto done = [&](ZarvyResult<ChunkId> r) {
    ++told;
    id = std::move(r);
    told_on = std::this_thread::get_id();
  };
  cache.stored_id_async(done);
  EXPECT_EQ(told, 0) << "not on the asking thread";
  ASSERT_EQ(lane.size(), runs + 1) << "behind the runs posted before it";
  std::thread([&] {
    while (!lane.empty()) {
      auto job = std::move(lane.front());
      lane.pop_front();
      job();
    }
  }).join();
  ASSERT_EQ(told, 1);
  ASSERT_TRUE(id && id->has_value());
  EXPECT_EQ(**id, chunk);
  EXPECT_NE(told_on, std::this_thread::get_id());

  dropping = true;
  cache.stored_id_async(done);
  ASSERT_EQ(told, 2) << "a dropped job is told where it is dropped";
  EXPECT_EQ(**id, chunk);
  EXPECT_EQ(told_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vesk_wuq::ndn
