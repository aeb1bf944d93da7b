/*
 * Runs chunk downloads between channel pairs on a manually advanced clock and checks how they end:
 * with the right bytes, with an error, or canceled. A test fills a shared ContextState with
 * sources, starts a ChunkTask, and drives it with run_until, directly or through read_all.
 * Progress comes from the test's own thread: pumping runs posted jobs, advancing the clock lets
 * channels see time pass, and a scheduling pass per simulated second drains the downloaders. The
 * contexts hold the state by pointer, so a test can change sources mid-download and read the
 * counters back.
 */
#include "vesk_wuq/ndn/chunk/downloader.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/ndn/chunk/chunk_task.h"
#include "vesk_wuq/ndn/root.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/ndn_pair.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::ndn {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::ManualClock;
using vesk_wuq::testing::ChannelPair;
using vesk_wuq::testing::PairKnobs;

// Indexes of a pair's two sides: A downloads, B serves.
constexpr int A = 0;
constexpr int B = 1;

// A context whose sources and update time the test changes; clones share them.
struct ContextState {
  std::vector<DownloadSource> sources;
  uint64_t update_at = 1;
  int queries = 0;
  int drains = 0;
  // Answers later, from a posted job, as a context that must ask elsewhere does.
  std::function<void(std::function<void()>)> defer;
};

class TestContext final : public DownloadContext {
 public:
  explicit TestContext(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::unique_ptr<DownloadContext> clone_as_context() const override { return std::make_unique<TestContext>(s_); }
  std::optional<std::string> referer() const override { return "test"; }
  void update_at(std::function<void(uint64_t)> done) const override {
    if (!s_->defer) return done(s_->update_at);
    // Reads the update time when the job runs, not when asked, so a change made in between is what
    // gets reported.
    s_->defer([s = s_, done] { done(s->update_at); });
  }
  void sources_of(const DownloadSourceFilter& filter, size_t limit,
                  std::function<void(std::vector<DownloadSource>)> done) const override {
    // Counted before filtering, so a query that finds no source counts too.
    ++s_->queries;
    std::vector<DownloadSource> out;
    for (const auto& s : s_->sources) {
      if (out.size() < limit && filter.check(s)) out.push_back(s);
    }
    if (!s_->defer) return done(std::move(out));
    // Unlike the update time, the source list is fixed at the moment of asking; only its delivery
    // is deferred.
    s_->defer([out = std::move(out), done]() mutable { done(std::move(out)); });
  }
  void on_drain() override { ++s_->drains; }

 private:
  std::shared_ptr<ContextState> s_;
};

// Channels by device: the pairs' A sides.
class PairChannels final : public ChannelSource {
 public:
  ZarvyResult<std::shared_ptr<Channel>> create_channel(const DownloadSource& source) override {
    for (auto* p : pairs) {
      if (p->channel[A]->remote() == source.target) return p->channel[A];
    }
    // A target that belongs to neither pair ends here, which is how a test gets a source that
    // cannot be reached.
    return ZarvyError(ZarvyErrorCode::NotFound, "device desc not found");
  }
  std::vector<ChannelPair*> pairs;
};

struct Fixture {
  ManualClock clock;
  ChannelPair pair{clock, PairKnobs{}};
  // A second remote that never holds the chunk; its channel fills the same caches.
  ChannelPair empty{clock, PairKnobs{.device_base = 51}};
  std::shared_ptr<PairChannels> channels = std::make_shared<PairChannels>();
  std::shared_ptr<DownloadServices> services;
  std::shared_ptr<ContextState> context = std::make_shared<ContextState>();

  Fixture() {
    channels->pairs = {&pair, &empty};
    // The services keep a reference to the pair's chunk manager and the posting lambda keeps
    // `this`, so the fixture must stay in place and outlive the tasks that use them.
    services = std::make_shared<DownloadServices>(
        DownloadServices{pair.chunks(A), channels, [this](std::function<void()> job) { pair.post(std::move(job)); }});
  }
  DownloadSource source_of(ChannelPair& p, ChunkCodecDesc codec = ChunkCodecDesc::stream()) {
    return DownloadSource{p.device(B), nullptr, codec};
  }
  std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>> start(const ChunkId& chunk) {
    auto made = ChunkTask::reader(services, chunk, std::make_unique<TestContext>(context));
    EXPECT_TRUE(made);
    pair.pump();
    auto task = made->first;
    // The first pump lets the posted cache load run before the task is added to the root; the pump
    // after this may already move the whole chunk.
    task->on_post_add_to_root("/test");
    pair.pump();
    return std::move(*made);
  }
  // The limit is simulated time: 60s is at most 6000 steps of 10 ms. `done` is tested after
  // pumping and before the clock moves, so a condition already met costs no time.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    for (auto t = 0ms; t < limit; t += 10ms) {
      pair.pump();
      empty.pump();
      if (done()) return true;
      clock.advance(10ms);
      for (auto* p : {&pair, &empty}) {
        for (auto& c : p->channel) c->on_time_escape(pair.now());
      }
      // True at t = 0, 1000, 2000 ms and so on. The pass drains the live downloaders, which is
      // when a failed session's source gets replaced.
      if (t.count() % 1000 == 0) pair.chunks(A).on_schedule(pair.now());
    }
    return done();
  }
  Bytes read_all(ChunkTaskReader& reader) {
    Bytes out;
    std::array<uint8_t, 3000> buf{};
    for (;;) {
      std::optional<ZarvyResult<size_t>> got;
      reader.read(buf, [&](ZarvyResult<size_t> r) { got = std::move(r); });
      if (!run_until([&] { return got.has_value(); })) return out;
      // An error, a time-out and the end of the chunk all return what was read so far, so callers
      // compare the result with the full bytes to tell them apart.
      if (!*got || **got == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**got));
    }
  }
};

TEST(ChunkDownloader, SourcesThatRefuseOrLackTheChunkAreExcludedAndTheNextDelivers) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    Fixture f;
    // Deferred answers run on the same single thread as the drain: a drain that waited for them
    // would never return.
    if (deferred) f.context->defer = [&f](std::function<void()> job) { f.pair.post(std::move(job)); };
    auto [chunk, bytes] = vesk_wuq::testing::random_chunk(20000, 11);
    f.pair.store(B, chunk, bytes);
    const DeviceId unreachable = vesk_wuq::testing::secp_device(77).id;
    // The order matters: the first source has no channel, the second lacks the chunk, and only the
    // third can deliver. Its unknown codec also covers the fallback to the default Stream.
    f.context->sources = {DownloadSource{unreachable, nullptr, ChunkCodecDesc::stream()}, f.source_of(f.empty),
                          f.source_of(f.pair, ChunkCodecDesc::unknown())};
    auto [task, reader] = f.start(chunk);
    EXPECT_EQ(f.read_all(*reader), bytes);
    EXPECT_EQ(task->state().kind, NdnTaskState::Kind::Finished);
    EXPECT_EQ(task->transfered(), bytes.size());
  }
}

TEST(ChunkDownloader, AChunkTheStoreHoldsFinishesWithoutAnyQuery) {
  Fixture f;
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(5000, 12);
  f.pair.store(A, chunk, bytes);
  auto [task, reader] = f.start(chunk);
  EXPECT_EQ(f.read_all(*reader), bytes);
  // The context has no sources here, so the bytes can only have come from A's own store.
  EXPECT_EQ(f.context->queries, 0);
}

TEST(ChunkDownloader, NoSourceDrainsOnceThenWaitsForTheContextToChange) {
  Fixture f;
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(5000, 13);
  f.pair.store(B, chunk, bytes);
  auto [task, reader] = f.start(chunk);
  // A condition that is never met just lets the time pass: five scheduling passes, at 0 to 4 s,
  // none of which may drain the context or query it again while its update time stays 1.
  f.run_until([] { return false; }, 5s);
  EXPECT_EQ(f.context->drains, 1);
  EXPECT_EQ(f.context->queries, 1);
  f.context->sources = {f.source_of(f.pair)};
  // The new source alone is not enough; the changed update time is what tells the downloader that
  // asking again is worthwhile.
  f.context->update_at = 2;
  EXPECT_EQ(f.read_all(*reader), bytes);
  EXPECT_EQ(f.context->queries, 2);
}

TEST(ChunkDownloader, BytesThatDoNotMatchTheIdFailTheTaskWithUnmatch) {
  Fixture f;
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(5000, 14);
  Bytes lie = bytes;
  // One flipped bit keeps the length right, so only the check of the id over the bytes can notice
  // it.
  lie[4321] ^= 1;
  f.pair.store(B, chunk, lie);
  f.context->sources = {f.source_of(f.pair)};
  auto [task, reader] = f.start(chunk);
  std::array<uint8_t, 100> buf{};
  std::optional<ZarvyResult<size_t>> got;
  // Asks for the first 100 bytes, which are all correct, and must still fail: the altered byte is
  // at 4321.
  reader->read(buf, [&](ZarvyResult<size_t> r) { got = std::move(r); });
  ASSERT_TRUE(f.run_until([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), ZarvyErrorCode::Unmatch);
  EXPECT_EQ(task->state().kind, NdnTaskState::Kind::Error);

  // The failed reader still holds the cache, so the next task for the chunk gets the same one:
  // the lying pieces must be gone from it, or that task finishes at once on them and fails too.
  ChunkCache cache = f.pair.chunks(A).create_cache(chunk);
  EXPECT_FALSE(cache.exists({0, chunk.len()}));
  EXPECT_EQ(cache.stream().len(), 0u);
  f.empty.store(B, chunk, bytes);
  f.context->sources = {f.source_of(f.empty)};
  auto [again, again_reader] = f.start(chunk);
  EXPECT_EQ(f.read_all(*again_reader), bytes);
  EXPECT_EQ(again->state().kind, NdnTaskState::Kind::Finished);
}

TEST(ChunkDownloader, AReaderDroppedEarlyCancelsTheTaskAndItsSession) {
  Fixture f;
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1 << 20, 15);
  f.pair.store(B, chunk, bytes);
  f.context->sources = {f.source_of(f.pair)};
  // Fixture::start is not used because its last pump could finish the download before the reader
  // is dropped.
  auto made = ChunkTask::reader(f.services, chunk, std::make_unique<TestContext>(f.context));
  ASSERT_TRUE(made);
  auto task = made->first;
  auto reader = std::move(made->second);
  f.pair.pump();
  task->on_post_add_to_root("/test");
  // The chunk moves whole within one pump: the pumping stops as soon as the session runs.
  ASSERT_TRUE(f.pair.pump_until([&] { return task->downloader() && task->downloader()->session(); }));
  // Holding the session here keeps it readable after the canceled downloader lets go of it.
  auto session = task->downloader()->session();
  reader.reset();
  // Nothing is pumped between dropping the reader and these checks, so the cancel must take effect
  // within reset() itself.
  auto state = task->state();
  ASSERT_EQ(state.kind, NdnTaskState::Kind::Error);
  EXPECT_EQ(state.error->code(), ZarvyErrorCode::Interrupted);
  EXPECT_EQ(state.error->msg(), "user canceled");
  EXPECT_EQ(session->state().kind, DownloadSessionState::Kind::Canceled);
  f.run_until([] { return false; }, 2s);
  EXPECT_EQ(f.pair.channel[B]->upload_session_count(), 0u);  // the uploader heard the Cancel
}

}  // namespace
}  // namespace vesk_wuq::ndn
