/*
 * Exercises the chunk manager and the in-memory chunk store, with posted jobs held in a queue so
 * that a test decides when a load runs. The manager tests create caches, which only queues their
 * loaders, then drain the queue and look at the result; a check made before the drain sees a load
 * that has not ended. Bytes reach a cache either through its loader, from the store, or through a
 * stream decoder that pushes single pieces into it. The byte count of the raw cache manager shows
 * which caches still hold memory, and a pass of on_schedule must come before the count of map
 * entries drops.
 */
#include "vesk_wuq/ndn/chunk/manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "vesk_wuq/ndn/mem_store.h"
#include "vesk_wuq/testing/ndn_fakes.h"

namespace vesk_wuq::ndn {
namespace {

using testing::random_chunk;

// The service's executor, run by the test.
struct Jobs {
  std::deque<std::function<void()>> queue;
  // The returned function keeps a pointer to this object, so the Jobs must stay in place for as
  // long as a manager may post.
  Post post() {
    return [this](std::function<void()> job) { queue.push_back(std::move(job)); };
  }
  void run() {
    while (!queue.empty()) {
      // The job leaves the queue before it runs, because it may post more jobs and so change the
      // deque. The loop then runs those too, in the order they were posted.
      auto job = std::move(queue.front());
      queue.pop_front();
      job();
    }
  }
};

// Member order matters: the manager is built from the three members above it and is destroyed
// before them, so the queue it posts to outlives it.
struct Fixture {
  Jobs jobs;
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<RawCacheManager> raw = RawCacheManager::create(1 << 30, {}, "dev");
  ChunkManager manager{raw, store->clone_as_reader(), jobs.post(), "dev"};
};

TEST(ChunkManager, OneCacheLoadedFromTheStoreAllOrNothing) {
  Fixture f;
  // 7083 bytes make five pieces of 1416 and a last one of 3, hence the six pieces encoded below.
  auto [stored, data] = random_chunk(1416 * 5 + 3, 1);
  f.store->add(stored, std::make_shared<const Bytes>(data));
  auto [missing, other] = random_chunk(3000, 2);

  ChunkCache a = f.manager.create_cache(stored);
  ChunkCache again = f.manager.create_cache(stored);
  EXPECT_EQ(a.impl(), again.impl());
  ChunkCache b = f.manager.create_cache(missing);
  std::optional<bool> loaded_a;
  // The loader is only queued, so the answer is nothing yet and the callback is kept until the run
  // below.
  EXPECT_EQ(a.on_loaded([&](bool whole) { loaded_a = whole; }), std::nullopt);
  f.jobs.run();
  EXPECT_EQ(loaded_a, true);
  // This load has already ended, so the answer comes back directly and the callback must not run.
  EXPECT_EQ(b.on_loaded([](bool) { ADD_FAILURE(); }), false);
  EXPECT_TRUE(a.stream().is_complete());
  // 3000 bytes are pieces of 1416, 1416 and 168; all three are reported lost, as the index range 0
  // up to but not including 3.
  EXPECT_EQ(b.stream().require_index(ChunkCodecDesc::stream(0, 3, 1416))->lost,
            (std::vector<IndexRange>{{0, 3}}));
  // The stored chunk is served from the store's own bytes: only the missing one takes memory.
  EXPECT_EQ(f.manager.on_statistic(), fmt::format("ChunkCacheCount:2, UsedMem: {}", other.size()));
  auto encoder = *a.create_encoder(ChunkCodecDesc::stream(0, 6, 1416));
  Bytes sent;
  Bytes packet(1500);
  for (uint32_t i = 0; i < 6; ++i) {
    const size_t n = *encoder->next_piece(TempSeq(1), packet);
    // decode_view takes the packet from its second byte on, and only the n bytes the encoder
    // wrote, not the whole 1500 byte buffer.
    auto piece = PieceData::decode_view(ByteSpan(packet).first(n).subspan(1));
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->desc.index, i);
    sent.insert(sent.end(), piece->data.begin(), piece->data.end());
  }
  EXPECT_EQ(sent, data);

  // The empty chunk is whole without asking the store.
  ChunkCache empty = f.manager.create_cache(testing::chunk_of_len(0));
  f.jobs.run();
  EXPECT_EQ(empty.on_loaded([](bool) {}), true);

  // Dropped caches give their memory back and leave the map at the next pass.
  b = a;
  again = a;
  empty = a;
  // The map holds weak pointers, so the dead entries stay until this pass. Of three entries only
  // the stored chunk's is left, and it counts no memory.
  f.manager.on_schedule(0);
  EXPECT_EQ(f.manager.on_statistic(), "ChunkCacheCount:1, UsedMem: 0");
}

// A store of one chunk whose reader hands its bytes out in small blocks, running `before_read`
// ahead of each, and then ends as the case says.
enum class LoadEnd : uint8_t { Whole, Fails, TooLong };
// The State is shared by the store, its clones, their readers and the test, while the read
// position belongs to one reader. before_read is called unconditionally, so it must be set before
// the first load runs.
struct BlockStore final : ChunkReader {
  struct State {
    Bytes bytes;
    size_t block = 10000;
    LoadEnd end = LoadEnd::Whole;
    std::function<void()> before_read;
  };
  struct Reader final : ChunkDataReader {
    explicit Reader(std::shared_ptr<State> s) : s(std::move(s)) {}
    ZarvyResult<size_t> read(MutByteSpan buf) override {
      s->before_read();
      const size_t left = s->bytes.size() - at;
      // Tested only between blocks: for 141607 bytes the mark is 106205, so eleven blocks of 10000
      // are handed out and the read at 110000 fails.
      if (s->end == LoadEnd::Fails && at >= s->bytes.size() * 3 / 4) return ZarvyError(ZarvyErrorCode::IoError);
      // After the last byte, 0 means the end. TooLong instead reports one more byte than the chunk
      // has, without writing to the buffer.
      if (left == 0) return size_t{s->end == LoadEnd::TooLong ? 1u : 0u};
      const size_t n = std::min({left, s->block, buf.size()});
      std::copy_n(s->bytes.begin() + static_cast<ptrdiff_t>(at), n, buf.begin());
      at += n;
      return n;
    }
    std::shared_ptr<State> s;
    size_t at = 0;
  };
  explicit BlockStore(std::shared_ptr<State> s) : s(std::move(s)) {}
  std::unique_ptr<ChunkReader> clone_as_reader() const override { return std::make_unique<BlockStore>(s); }
  void exists(const ChunkId&, ExistsDone done) const override { done(true); }
  void get(const ChunkId&, GetDone done) const override { done(std::unique_ptr<ChunkDataReader>(new Reader(s))); }
  std::shared_ptr<State> s;
};

TEST(ChunkManager, PiecesCountAsPresentAsTheLoadCopiesThemAndAreForgottenIfItIsNotWhole) {
  struct Case {
    const char* name;
    LoadEnd end;
    bool whole;
  };
  auto [chunk, data] = random_chunk(1416 * 100 + 7, 3);
  const uint32_t n = piece_count(data.size());
  for (const Case& c : {Case{"whole", LoadEnd::Whole, true}, Case{"read fails", LoadEnd::Fails, false},
                        Case{"too long", LoadEnd::TooLong, false}}) {
    SCOPED_TRACE(c.name);
    Jobs jobs;
    auto state = std::make_shared<BlockStore::State>();
    state->bytes = data;
    state->end = c.end;
    ChunkManager manager(RawCacheManager::create(1 << 30, {}, "dev"), std::make_unique<BlockStore>(state),
                         jobs.post(), "dev");
    ChunkCache cache = manager.create_cache(chunk);
    // Pieces present as each read begins, and whether the load had ended by then.
    std::vector<uint32_t> present;
    bool ended_early = false;
    state->before_read = [&] {
      // Counts the unbroken run of present pieces from the front; an absent piece or an error ends
      // it.
      uint32_t count = 0;
      while (count < n && cache.stream().exists(count).value_or(false)) ++count;
      present.push_back(count);
      if (cache.on_loaded([](bool) {}).has_value()) ended_early = true;
    };
    bool woken = false;
    // Piece 50 ends at byte 72216, within the eighth block. The failing load gets as far as
    // 110000, so the waiter is due in all three cases.
    ASSERT_TRUE(cache.stream().on_exists(50, [&] { woken = true; }).has_value());
    std::optional<bool> loaded;
    EXPECT_EQ(cache.on_loaded([&](bool whole) { loaded = whole; }), std::nullopt);
    jobs.run();
    ASSERT_GT(present.size(), 10u);
    for (size_t k = 0; k < present.size(); ++k) {
      // Before read k, k blocks have been copied, and only full pieces count. After one block,
      // 10000 / 1416 gives 7 pieces, and after two, 14. The short last piece of 7 bytes counts
      // only once all bytes are there, which makes 101.
      const uint64_t copied = std::min<uint64_t>(k * state->block, data.size());
      EXPECT_EQ(present[k], copied == data.size() ? n : copied / kPieceSize) << k;
    }
    EXPECT_FALSE(ended_early);
    EXPECT_TRUE(woken);  // a waiter on a piece runs once the copy passes it
    EXPECT_EQ(loaded, c.whole);
    EXPECT_EQ(cache.stream().is_complete(), c.whole);
    // In the two cases that are not whole, piece 0 was present during the load and must be absent
    // again. An error reads as true here, so it can't pass for absence.
    EXPECT_EQ(cache.stream().exists(0).value_or(true), c.whole);
    if (c.whole) {
      Bytes back(data.size());
      for (uint32_t i = 0; i < n; ++i) {
        auto got = cache.stream().sync_try_read(PieceDesc::range(i, kPieceSize), 0,
                                                MutByteSpan(back).subspan(size_t{i} * kPieceSize));
        ASSERT_TRUE(got);
      }
      EXPECT_TRUE(back == data);
    }
  }
}

TEST(ChunkManager, ByteRangesExistAndAreAwaited) {
  Fixture f;
  // Named, not bound: the push below captures them, which clang 14 refuses for a binding.
  const auto made = random_chunk(1416 * 3 + 10, 3);  // 4 pieces
  const ChunkId& chunk = made.first;
  const Bytes& data = made.second;
  ChunkCache cache = f.manager.create_cache(chunk);
  f.jobs.run();
  const uint64_t len = data.size();
  struct Case {
    ByteRange asked;
    std::optional<ByteRange> want;
  };
  // The store lacks this chunk, so its load ended with nothing present, and the pieces pushed here
  // are the only ones the cache has.
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, 4, 1416), cache.stream());
  auto push = [&](uint32_t i) {
    const PieceBytes p = piece_bytes(len, i, kPieceSize);
    PieceDataView v{{}, TempSeq(1), chunk, PieceDesc::range(i, 1416),
                    ByteSpan(data).subspan(p.offset, p.len)};
    ASSERT_TRUE(decoder->push_piece_data(v).has_value());
  };
  push(1);
  // Only piece 1, bytes 1416 to 2832, is present. A range that ends at 2832 needs nothing more,
  // while 1415..1417 also touches piece 0 and 2000..2833 reaches one byte into piece 2.
  for (const Case& c : {
           Case{{len, len + 5}, ByteRange{len, len}},
           Case{{0, 0}, ByteRange{0, 0}},
           Case{{1416, 2832}, ByteRange{1416, 2832}},
           Case{{1415, 1417}, std::nullopt},
           Case{{2000, 2833}, std::nullopt},
       }) {
    EXPECT_EQ(cache.exists(c.asked), c.want) << c.asked.to_string();
  }

  std::vector<ZarvyResult<ByteRange>> got;
  // The end is cut to the chunk's 4258 bytes, so the wait needs pieces 1 to 3. They arrive out of
  // order, and the push of piece 2, which closes the gap, completes it.
  auto wait = cache.wait_exists({1416, len + 100}, [&](ZarvyResult<ByteRange> r) { got.push_back(r); });
  EXPECT_TRUE(got.empty());
  push(3);
  EXPECT_TRUE(got.empty());
  push(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], (ByteRange{1416, len}));
  wait->cancel(ZarvyError(ZarvyErrorCode::Interrupted));  // after the end: nothing more
  EXPECT_EQ(got.size(), 1u);

  std::vector<ZarvyResult<ByteRange>> aborted;
  auto second = cache.wait_exists({0, 10}, [&](ZarvyResult<ByteRange> r) { aborted.push_back(r); });
  second->cancel(ZarvyError(ZarvyErrorCode::UserCanceled, "user canceled"));
  // This piece would have satisfied the wait, so a single entry in the list shows that the cancel
  // ended it for good.
  push(0);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].error().code(), ZarvyErrorCode::UserCanceled);
  EXPECT_EQ(cache.exists({0, len}), (ByteRange{0, len}));

  // An abandoned wait keeps neither itself nor its cache alive.
  auto [other, other_data] = random_chunk(5000, 5);
  {
    ChunkCache waited = f.manager.create_cache(other);
    // Running the loader inside the scope leaves no job queued when the two handles go. The 5000
    // bytes must then be given back, leaving only the first chunk's 4258.
    f.jobs.run();
    auto abandoned = waited.wait_exists({0, 10}, [](ZarvyResult<ByteRange>) { ADD_FAILURE(); });
  }
  f.manager.on_schedule(0);
  EXPECT_EQ(f.manager.on_statistic(), fmt::format("ChunkCacheCount:1, UsedMem: {}", len));
}

TEST(ChunkManager, MemoryLimitRefusesTheLoadAndDownloadersAreDrained) {
  Jobs jobs;
  auto raw = RawCacheManager::create(5000, {}, "dev");
  ChunkManager manager(raw, std::make_unique<MemChunkStore>(), jobs.post(), "dev");
  ChunkCache fits = manager.create_cache(testing::chunk_of_len(4000));
  // Loaders run in posting order, so the 4000 bytes are counted first. Another 2000 exceed the
  // 1000 left of the limit, and a refused request adds nothing to the count.
  ChunkCache refused = manager.create_cache(random_chunk(2000, 9).first);
  jobs.run();
  EXPECT_EQ(raw->used_mem(), 4000u);
  EXPECT_EQ(refused.on_loaded([](bool) {}), false);
  // Without memory nothing can be stored, and nothing is read past the end.
  auto decoder = *StreamDecoder::create(ChunkCodecDesc::stream(0, 2, 1416), refused.stream());
  Bytes piece(1416);
  auto r = decoder->push_piece_data({{}, TempSeq(1), refused.chunk(), PieceDesc::range(0, 1416), piece});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::ErrorState);

  struct Counting : ChunkDownloader {
    int drains = 0;
    void on_drain(uint32_t) override { ++drains; }
    std::string to_string() const override { return "Counting"; }
  };
  // The cast holds because create_downloader returns the object its callback made. The second
  // downloader is dropped at once, so the passes below meet one live and one dead entry, and the
  // live one is drained once in each.
  auto kept = std::static_pointer_cast<Counting>(manager.create_downloader(
      fits.chunk(), [](const ChunkCache&) { return std::make_shared<Counting>(); }));
  (void)manager.create_downloader(fits.chunk(),
                                  [](const ChunkCache&) { return std::make_shared<Counting>(); });
  manager.on_schedule(0);
  manager.on_schedule(0);
  EXPECT_EQ(kept->drains, 2);
}

TEST(MemChunkStore, StoresReadsAndShares) {
  auto store = std::make_shared<MemChunkStore>();
  auto [chunk, data] = random_chunk(5000, 4);
  auto reader = store->clone_as_reader();
  // Starts as true so that the check fails if the callback does not run before exists returns.
  bool found = true;
  reader->exists(chunk, [&](bool b) { found = b; });
  EXPECT_FALSE(found);
  reader->get(chunk, [](ZarvyResult<std::unique_ptr<ChunkDataReader>> r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
    EXPECT_EQ(r.error().msg(), "chunk not exists");
  });
  SharedBytesReader source(std::make_shared<const Bytes>(data));
  // The reader was cloned before this write and must still find the chunk, since clones share the
  // store's contents.
  ASSERT_TRUE(store->write_chunk(chunk, source).has_value());
  reader->exists(chunk, [&](bool b) { found = b; });
  EXPECT_TRUE(found);
  // Larger than the chunk, so the first read returns all 5000 bytes and the second returns 0 for
  // the end.
  Bytes back(6000);
  reader->get(chunk, [&](ZarvyResult<std::unique_ptr<ChunkDataReader>> r) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*(*r)->read(back), 5000u);
    EXPECT_EQ(*(*r)->read(back), 0u);
  });
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  // A source of 10 bytes can't fill a chunk of 5000, so the write is refused, even though the
  // chunk is already stored.
  SharedBytesReader short_source(std::make_shared<const Bytes>(Bytes(10)));
  EXPECT_EQ(store->write_chunk(chunk, short_source).error().code(), ZarvyErrorCode::InvalidInput);
}

}  // namespace
}  // namespace vesk_wuq::ndn
