#include "vesk_wuq/ndn/chunk/manager.h"

#include <fmt/format.h>

#include "vesk_base/base/log.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::manager";
constexpr size_t kCopyBuffer = 64 * 1024;

// [first, end) of the piece indexes that hold the clamped byte range [s, e), e > s.
IndexRange pieces_of(uint64_t s, uint64_t e) {
  const uint32_t first = static_cast<uint32_t>(s / kPieceSize);
  const uint32_t end = std::max(first, static_cast<uint32_t>((e - 1) / kPieceSize + 1));
  return {first, end};
}

}  // namespace

std::string ByteRange::to_string() const { return fmt::format("{}..{}", start, end); }

struct ChunkCache::Impl {
  Impl(const ChunkId& c, Post hash_on) : chunk(c), stream(ChunkStreamCache::create(c, std::move(hash_on))) {}

  const ChunkId chunk;
  const ChunkStreamCache stream;
  mutable std::mutex lock;
  std::optional<bool> loaded;  // absent while loading
  std::vector<LoadedDone> load_waiters;

  void finish_load(bool whole) {
    std::vector<LoadedDone> woken;
    {
      std::lock_guard guard(lock);
      loaded = whole;
      woken.swap(load_waiters);
    }
    for (auto& w : woken) w(whole);
  }
};

namespace {

// Serves the chunk from the store's own bytes when the store holds it in memory that never
// changes: nothing is allocated or copied, and an upload reads its pieces straight from there.
// Otherwise copies it from the store into fresh raw memory, which the stream cache holds from
// then on (downloads fill it when the store lacks the chunk). Each piece counts as present as
// soon as the copy has passed it, so an upload of a large chunk starts with its first bytes
// rather than after its last; a copy that turns out not to be whole forgets them all again.
void run_loader(std::shared_ptr<ChunkManager::Shared> shared, ChunkCache cache) {
  shared->store->get(cache.chunk(), [shared, cache](ZarvyResult<std::unique_ptr<ChunkDataReader>> reader) {
    const ChunkId& chunk = cache.chunk();
    if (reader.has_value()) {
      // Only exactly the chunk's length counts; the bytes are not compared with the id here.
      auto bytes = (*reader)->shared_bytes();
      if (bytes && bytes->size() == chunk.len()) {
        (void)cache.stream().load(true, std::make_unique<SharedBytesCache>(std::move(bytes)));
        cache.impl()->finish_load(true);
        return;
      }
    }
    auto raw = shared->raw_caches->alloc_mem(chunk.len());
    if (!raw.has_value()) {
      VESK_LOG_WARN(kTarget, "{} no raw memory: {}", cache.to_string(), raw.error().to_string());
      cache.impl()->finish_load(false);
      return;
    }
    std::shared_ptr<RawCache> memory = std::move(raw).value();
    (void)cache.stream().load(false, memory->clone_as_raw_cache());
    bool whole = false;
    uint32_t marked = 0;
    if (reader.has_value()) {
      std::vector<uint8_t> buf(kCopyBuffer);
      uint64_t at = 0;
      const uint64_t len = chunk.len();
      const uint32_t pieces = piece_count(len);
      for (;;) {
        auto n = (*reader)->read(buf);
        if (!n.has_value()) break;
        if (*n == 0) {
          whole = at == len;
          break;
        }
        if (*n > len - at) break;
        (void)memory->write_at(at, vesk_base::ByteSpan(buf).first(*n));
        at += *n;
        const uint32_t copied = at == len ? pieces : static_cast<uint32_t>(at / kPieceSize);
        if (copied > marked) {
          (void)cache.stream().mark_loaded({marked, copied});
          marked = copied;
        }
      }
    }
    if (!whole && marked > 0) cache.stream().clear();
    cache.impl()->finish_load(whole);
  });
}

class RangeWaitImpl final : public RangeWait, public std::enable_shared_from_this<RangeWaitImpl> {
 public:
  RangeWaitImpl(ChunkStreamCache stream, IndexRange pieces, ByteRange result, ChunkCache::RangeDone done)
      : stream_(std::move(stream)), pieces_(pieces), result_(result), done_(std::move(done)) {}

  // Waits for the range's last absent piece, the first absent one being `from` or later, or
  // completes. Pieces mostly arrive in order, so one wait usually covers the whole range,
  // where a wait for the next piece cost a waiter made and woken per piece.
  void step(uint32_t from) {
    uint32_t first = from;
    for (;;) {
      std::unique_lock guard(mu_);
      if (!done_) return;
      while (first < pieces_.end && stream_.exists(first).value_or(false)) ++first;
      if (first >= pieces_.end) break;
      uint32_t last = pieces_.end - 1;
      while (last > first && stream_.exists(last).value_or(false)) --last;
      // Weak: a wait whose handle is gone must not keep itself (and the cache) alive.
      std::weak_ptr<RangeWaitImpl> weak = weak_from_this();
      auto id = stream_.on_exists(last, [weak, first] {
        if (auto self = weak.lock()) self->step(first);
      });
      if (!id.has_value()) {
        auto done = std::move(done_);
        done_ = nullptr;
        guard.unlock();
        return done(id.error());
      }
      if (id->has_value()) {
        waiting_ = {last, **id};
        return;
      }
      // `last` arrived meanwhile: look again.
    }
    std::unique_lock guard(mu_);
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    guard.unlock();
    done(result_);
  }

  ~RangeWaitImpl() override {
    if (done_ && waiting_) stream_.cancel_wait(waiting_->first, waiting_->second);
  }

  void cancel(ZarvyError reason) override {
    std::unique_lock guard(mu_);
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    auto waiting = waiting_;
    guard.unlock();
    if (waiting) stream_.cancel_wait(waiting->first, waiting->second);
    done(std::move(reason));
  }

 private:
  ChunkStreamCache stream_;
  const IndexRange pieces_;
  const ByteRange result_;
  std::mutex mu_;
  ChunkCache::RangeDone done_;
  std::optional<std::pair<uint32_t, ChunkStreamCache::WaitId>> waiting_;
};

}  // namespace

// ---- ChunkCache -----------------------------------------------------------------------------

const ChunkId& ChunkCache::chunk() const { return impl_->chunk; }
const ChunkStreamCache& ChunkCache::stream() const { return impl_->stream; }

std::string ChunkCache::to_string() const {
  return fmt::format("ChunkCache{{chunk:{}}}", impl_->chunk.to_string());
}

ZarvyResult<std::unique_ptr<ChunkEncoder>> ChunkCache::create_encoder(const ChunkCodecDesc& desc) const {
  return impl_->stream.create_encoder(desc);
}

std::optional<ByteRange> ChunkCache::exists(ByteRange range) const {
  const uint64_t len = impl_->chunk.len();
  if (range.start >= len) return ByteRange{len, len};
  if (range.end == 0) return ByteRange{0, 0};
  const uint64_t s = range.start;
  const uint64_t e = std::min(range.end, len);
  if (e <= s) return ByteRange{s, s};
  const IndexRange pieces = pieces_of(s, e);
  for (uint32_t i = pieces.start; i < pieces.end; ++i) {
    auto present = impl_->stream.exists(i);
    if (!present.has_value() || !*present) return std::nullopt;
  }
  return ByteRange{s, e};
}

std::optional<bool> ChunkCache::on_loaded(LoadedDone done) const {
  std::lock_guard guard(impl_->lock);
  if (impl_->loaded) return impl_->loaded;
  impl_->load_waiters.push_back(std::move(done));
  return std::nullopt;
}

std::shared_ptr<RangeWait> ChunkCache::wait_exists(ByteRange range, RangeDone done) const {
  VESK_LOG_TRACE(kTarget, "{} wait_exists {}", to_string(), range.to_string());
  const uint64_t len = impl_->chunk.len();
  ByteRange result{range.start, std::min(range.end, len)};
  IndexRange pieces{0, 0};
  if (range.start >= len) {
    result = {len, len};
  } else if (range.end == 0) {
    result = {0, 0};
  } else if (result.end <= result.start) {
    result = {result.start, result.start};
  } else {
    pieces = pieces_of(result.start, result.end);
  }
  auto wait = std::make_shared<RangeWaitImpl>(impl_->stream, pieces, result, std::move(done));
  wait->step(pieces.start);
  return wait;
}

// ---- ChunkManager ---------------------------------------------------------------------------

ChunkManager::ChunkManager(std::shared_ptr<RawCacheManager> raw_caches,
                           std::unique_ptr<ChunkReader> store, Post post, std::string local,
                           vesk_base::Executor* hash_threads)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(raw_caches), std::make_unique<EmptyChunkWrapper>(std::move(store)),
                 std::move(post)})),
      local_(std::move(local)),
      hasher_(std::make_shared<ChunkHashWorker>(hash_threads)) {}

std::string ChunkManager::to_string() const { return fmt::format("ChunkManager:{{local:{}}}", local_); }

ChunkCache ChunkManager::create_cache(const ChunkId& chunk) {
  std::shared_ptr<ChunkCache::Impl> made;
  {
    std::lock_guard guard(caches_lock_);
    auto it = caches_.find(chunk);
    if (it != caches_.end()) {
      if (auto live = it->second.lock()) return ChunkCache(std::move(live));
    }
    made = std::make_shared<ChunkCache::Impl>(chunk, ChunkHashWorker::poster(hasher_));
    caches_[chunk] = made;
  }
  ChunkCache cache(made);
  VESK_LOG_INFO(kTarget, "{} create new cache {}", to_string(), cache.to_string());
  shared_->post([shared = shared_, cache] { run_loader(shared, cache); });
  return cache;
}

std::shared_ptr<ChunkDownloader> ChunkManager::create_downloader(const ChunkId& chunk,
                                                                 const MakeDownloader& make) {
  ChunkCache cache = create_cache(chunk);
  std::shared_ptr<ChunkDownloader> downloader = make(cache);
  if (!downloader) return nullptr;
  {
    std::lock_guard guard(downloaders_lock_);
    downloaders_.push_back(downloader);
  }
  VESK_LOG_INFO(kTarget, "{} create new downloader {}", to_string(), downloader->to_string());
  return downloader;
}

void ChunkManager::on_schedule(uint64_t) {
  std::vector<std::shared_ptr<ChunkDownloader>> live;
  {
    std::lock_guard guard(downloaders_lock_);
    std::vector<std::weak_ptr<ChunkDownloader>> kept;
    for (auto& weak : downloaders_) {
      if (auto d = weak.lock()) {
        live.push_back(std::move(d));
        kept.push_back(weak);
      }
    }
    downloaders_.swap(kept);
  }
  for (auto& d : live) d->on_drain(0);
  live.clear();  // the last handles may go here, outside every lock
  std::lock_guard guard(caches_lock_);
  std::erase_if(caches_, [](const auto& entry) { return entry.second.expired(); });
}

std::string ChunkManager::on_statistic() const {
  size_t count;
  {
    std::lock_guard guard(caches_lock_);
    count = caches_.size();
  }
  return fmt::format("ChunkCacheCount:{}, UsedMem: {}", count, shared_->raw_caches->used_mem());
}

}  // namespace vesk_wuq::ndn
