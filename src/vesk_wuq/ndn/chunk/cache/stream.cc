#include "vesk_wuq/ndn/chunk/cache/stream.h"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "vesk_base/base/log.h"
#include "vesk_base/objects/chunk_id_hasher.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::cache::stream";

using Waiters = std::vector<std::pair<ChunkStreamCache::WaitId, std::function<void()>>>;

void wake_all(Waiters& waiters) {
  for (auto& w : waiters) w.second();
}

// Pieces stored between two hash jobs of a cache with a hash post: about 256 KiB, so that the
// receiving thread wakes the hasher seldom and the hasher reads long runs.
constexpr uint32_t kHashStep = 186;

[[gnu::cold]] ZarvyError len_mismatch() {
  return ZarvyError(ZarvyErrorCode::InvalidInput, "len mismatch");
}

}  // namespace

struct ChunkStreamCache::Impl {
  Impl(const ChunkId& c, Post h)
      : chunk(c), chunk_len(c.len()), n(ndn::piece_count(c.len())), hash_on(std::move(h)), indices(n),
        writing(n, false) {}
  ~Impl() { VESK_LOG_INFO(kTarget, "{} released", display()); }

  std::string display() const { return fmt::format("ChunkStreamCache{{chunk:{}}}", chunk.to_string()); }

  // The raw memory, for copies outside the lock; null before the load.
  std::shared_ptr<RawCache> raw_memory() const {
    std::shared_lock guard(lock);
    return raw;
  }

  const ChunkId chunk;
  const uint64_t chunk_len;
  const uint32_t n;
  const Post hash_on;

  mutable std::shared_mutex lock;
  IncomeIndexQueue indices;
  // `indices` was seen whole: only clear() empties it again, which resets this under `lock`
  // first. An encoder asks exists() for every piece it sends, mostly of a chunk held whole.
  std::atomic<bool> whole{false};
  // Pieces a decoder is copying in now. Another decoder of the same piece (two downloads of
  // one chunk) leaves it to the first: copying too, it could change bytes once they count as
  // present, and after the chunk's id was checked over them.
  std::vector<bool> writing;
  std::shared_ptr<RawCache> raw;
  uint64_t len = 0;
  std::map<uint32_t, Waiters> waiters;
  WaitId next_wait = 1;
  // With `hash_on`: pieces stored since the last hash job was posted, and whether one is posted
  // and has not started yet.
  uint32_t unposted = 0;
  bool hash_posted = false;

  // The id over pieces [0, hashed), all present. Taken before `lock`, never under it.
  std::mutex hash_lock;
  vesk_base::ChunkIdHasher hasher;
  uint32_t hashed = 0;
  std::atomic<uint64_t> hashed_bytes{0};  // `hashed` in bytes, for readers without `hash_lock`
  std::vector<uint8_t> hash_buf;

  // Hashes the run of present pieces from `hashed` on; whether all are hashed. `hash_lock` held.
  bool hash_present() {
    constexpr uint32_t kRun = 45;  // pieces per read, under 64 KiB
    while (hashed < n) {
      uint32_t end = hashed;
      std::shared_ptr<RawCache> memory;
      {
        std::shared_lock guard(lock);
        while (end < n && end - hashed < kRun && indices.contains(end)) ++end;
        memory = raw;
      }
      if (end == hashed || !memory) return false;
      const uint64_t from = uint64_t{hashed} * kPieceSize;
      const uint64_t to = std::min<uint64_t>(uint64_t{end} * kPieceSize, chunk_len);
      const size_t count = static_cast<size_t>(to - from);
      // Present pieces are never written again, so they are hashed in place where the memory
      // can be lent.
      const ByteSpan in_place = memory->view_at(from, count);
      if (in_place.size() == count) {
        hasher.update(in_place);
      } else {
        if (hash_buf.empty()) hash_buf.resize(size_t{kRun} * kPieceSize);
        const auto bytes = MutByteSpan(hash_buf).first(count);
        if (memory->read_at(from, bytes) != bytes.size()) return false;
        hasher.update(bytes);
      }
      hashed = end;
      hashed_bytes.store(to, std::memory_order_release);
    }
    return true;
  }
};

// ---- ChunkStreamCache -----------------------------------------------------------------------

ChunkStreamCache ChunkStreamCache::create(const ChunkId& chunk, Post hash_on) {
  return ChunkStreamCache(std::make_shared<Impl>(chunk, std::move(hash_on)));
}

const ChunkId& ChunkStreamCache::chunk() const { return impl_->chunk; }
uint32_t ChunkStreamCache::piece_count() const { return impl_->n; }
std::string ChunkStreamCache::to_string() const { return impl_->display(); }

ZarvyResult<void> ChunkStreamCache::load(bool loaded, std::unique_ptr<RawCache> raw) const {
  VESK_LOG_INFO(kTarget, "{} load finished:{}", to_string(), loaded);
  std::map<uint32_t, Waiters> woken;
  {
    std::unique_lock guard(impl_->lock);
    if (impl_->raw) return ZarvyError(ZarvyErrorCode::ErrorState, "loaded");
    impl_->raw = std::move(raw);
    if (!loaded) return {};
    (void)impl_->indices.push({0, impl_->n});
    woken.swap(impl_->waiters);
  }
  for (auto& [index, list] : woken) wake_all(list);
  return {};
}

ZarvyResult<void> ChunkStreamCache::mark_loaded(IndexRange range) const {
  Waiters woken;
  {
    std::unique_lock guard(impl_->lock);
    if (!impl_->raw) return ZarvyError(ZarvyErrorCode::ErrorState, "not loaded");
    const uint32_t end = std::min(range.end, impl_->n);
    if (range.start >= end) return {};
    (void)impl_->indices.push({range.start, end});
    for (auto it = impl_->waiters.lower_bound(range.start); it != impl_->waiters.end() && it->first < end;) {
      for (auto& w : it->second) woken.push_back(std::move(w));
      it = impl_->waiters.erase(it);
    }
  }
  wake_all(woken);
  return {};
}

ZarvyResult<bool> ChunkStreamCache::exists(uint32_t index) const {
  if (index >= impl_->n) return ZarvyError(ZarvyErrorCode::OutOfLimit);
  if (impl_->whole.load(std::memory_order_acquire)) return true;
  std::shared_lock guard(impl_->lock);
  if (impl_->indices.is_complete()) impl_->whole.store(true, std::memory_order_release);
  return impl_->indices.contains(index);
}

bool ChunkStreamCache::is_complete() const {
  std::shared_lock guard(impl_->lock);
  return impl_->indices.is_complete();
}

uint64_t ChunkStreamCache::len() const {
  std::shared_lock guard(impl_->lock);
  return impl_->len;
}

void ChunkStreamCache::clear() const {
  std::lock_guard hashing(impl_->hash_lock);
  impl_->hasher = vesk_base::ChunkIdHasher();
  impl_->hashed = 0;
  impl_->hashed_bytes.store(0, std::memory_order_release);
  std::unique_lock guard(impl_->lock);
  impl_->whole.store(false, std::memory_order_release);
  impl_->indices = IncomeIndexQueue(impl_->n);
  impl_->len = 0;
}

ZarvyResult<ChunkId> ChunkStreamCache::stored_id() const {
  std::lock_guard hashing(impl_->hash_lock);
  if (!impl_->hash_present()) return ZarvyError(ZarvyErrorCode::NotFound, "not exists");
  return impl_->hasher.result();
}

void ChunkStreamCache::stored_id_async(std::function<void(ZarvyResult<ChunkId>)> done) const {
  if (!impl_->hash_on) return done(stored_id());
  // Runs once: where the job runs, or where a lane that never runs it lets it go.
  struct Check {
    Check(ChunkStreamCache c, std::function<void(ZarvyResult<ChunkId>)> d) : cache(std::move(c)), done(std::move(d)) {}
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;
    ChunkStreamCache cache;
    std::function<void(ZarvyResult<ChunkId>)> done;
    void run() {
      auto d = std::move(done);
      done = nullptr;
      if (d) d(cache.stored_id());
    }
    ~Check() { run(); }
  };
  auto check = std::make_shared<Check>(*this, std::move(done));
  impl_->hash_on([check] { check->run(); });
}

void ChunkStreamCache::hash_ahead() const {
  std::unique_lock hashing(impl_->hash_lock, std::try_to_lock);
  if (hashing.owns_lock()) (void)impl_->hash_present();
}

uint64_t ChunkStreamCache::hashed_len() const { return impl_->hashed_bytes.load(std::memory_order_acquire); }

std::optional<RequiredIndex> ChunkStreamCache::require_index(const ChunkCodecDesc& desc) const {
  const uint32_t ws = desc.start.value_or(0);
  const uint32_t we = std::min(desc.end.value_or(impl_->n), impl_->n);
  std::shared_lock guard(impl_->lock);
  return impl_->indices.require(ws, we, desc.step.value_or(1));
}

ZarvyResult<size_t> ChunkStreamCache::sync_try_read(const PieceDesc& desc, uint32_t offset_in_piece,
                                                    MutByteSpan buf) const {
  VESK_LOG_TRACE(kTarget, "{} sync_try_read desc: {},offset_in_piece: {}, buffer: {}", to_string(),
                 desc.to_string(), offset_in_piece, buf.size());
  if (desc.kind != PieceDesc::Kind::Range || desc.size != kPieceSize) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, fmt::format("invalid piece desc {}", desc.to_string()));
  }
  if (desc.index >= impl_->n) {
    VESK_LOG_TRACE(kTarget, "{} sync_try_read index past the chunk: {}", to_string(), desc.index);
    return size_t{0};
  }
  std::shared_ptr<RawCache> raw;
  {
    std::shared_lock guard(impl_->lock);
    if (!impl_->indices.contains(desc.index)) return ZarvyError(ZarvyErrorCode::NotFound, "not exists");
    raw = impl_->raw;
  }
  const PieceBytes piece = piece_bytes(impl_->chunk_len, desc.index, kPieceSize);
  if (offset_in_piece > piece.len || !raw) return len_mismatch();
  const uint64_t at = piece.offset + offset_in_piece;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.len - offset_in_piece, buf.size()));
  if (raw->read_at(at, buf.first(want)) != want) return len_mismatch();
  return want;
}

ZarvyResult<std::optional<ChunkStreamCache::WaitId>> ChunkStreamCache::on_exists(
    uint32_t index, std::function<void()> wake) const {
  VESK_LOG_TRACE(kTarget, "{} wait_exists:{}", to_string(), index);
  if (index >= impl_->n) return ZarvyError(ZarvyErrorCode::OutOfLimit);
  std::unique_lock guard(impl_->lock);
  if (impl_->indices.contains(index)) return std::optional<WaitId>();
  const WaitId id = impl_->next_wait++;
  impl_->waiters[index].emplace_back(id, std::move(wake));
  return std::optional<WaitId>(id);
}

void ChunkStreamCache::cancel_wait(uint32_t index, WaitId id) const {
  std::function<void()> dropped;  // destroyed after the lock: it may own a last handle
  std::unique_lock guard(impl_->lock);
  auto it = impl_->waiters.find(index);
  if (it == impl_->waiters.end()) return;
  auto& list = it->second;
  for (auto w = list.begin(); w != list.end(); ++w) {
    if (w->first == id) {
      dropped = std::move(w->second);
      list.erase(w);
      break;
    }
  }
  if (list.empty()) impl_->waiters.erase(it);
  guard.unlock();
}

// ---- StreamDecoder --------------------------------------------------------------------------

ZarvyResult<std::unique_ptr<StreamDecoder>> StreamDecoder::create(const ChunkCodecDesc& desc,
                                                                  const ChunkStreamCache& cache) {
  VESK_TRY(validate_stream_desc(desc, cache.chunk()));
  return std::make_unique<StreamDecoder>(desc, cache);
}

std::unique_ptr<ChunkDecoder> StreamDecoder::clone_as_decoder() const {
  return std::make_unique<StreamDecoder>(desc_, cache_);
}

const ChunkId& StreamDecoder::chunk() const { return cache_.chunk(); }

std::string StreamDecoder::to_string() const {
  return fmt::format("StreamDecoder{{chunk:{}}}", chunk().to_string());
}

std::optional<RequiredIndex> StreamDecoder::require_index() const {
  return cache_.require_index(desc_);
}

ZarvyResult<PushIndexResult> StreamDecoder::push_piece_data(const PieceDataView& piece) {
  std::optional<ZarvyResult<PushIndexResult>> out;
  push_pieces(std::span<const PieceDataView>(&piece, 1),
              [&](size_t, ZarvyResult<PushIndexResult> r) { out.emplace(std::move(r)); });
  return std::move(*out);
}

PushRunResult StreamDecoder::push_piece_run(std::span<const PieceDataView> pieces) {
  PushRunResult run;
  push_pieces(pieces, [&](size_t, ZarvyResult<PushIndexResult> r) { run.add(std::move(r)); });
  return run;
}

// Each piece of the run is checked, reserved, copied and recorded as push_piece_data does one,
// but the cache's lock is taken twice for the whole run, not twice per piece; `outcome(i, r)`
// gets the result of pieces[i], in no particular order.
template <class Outcome>
void StreamDecoder::push_pieces(std::span<const PieceDataView> pieces, Outcome&& outcome) {
  const uint32_t ws = *desc_.start;
  const uint32_t we = *desc_.end;
  // The pieces reserved for copying: their places in `pieces`.
  std::array<size_t, kMaxPieceRun> reserved;
  size_t n_reserved = 0;
  ChunkStreamCache::Impl& impl = *cache_.impl();
  std::shared_ptr<RawCache> raw;
  for (size_t at = 0; at < pieces.size();) {
    const size_t stop = std::min(pieces.size(), at + kMaxPieceRun);
    n_reserved = 0;
    {
      std::unique_lock guard(impl.lock);
      raw = impl.raw;
      for (size_t i = at; i < stop; ++i) {
        const PieceDesc& d = pieces[i].desc;
        VESK_LOG_TRACE(kTarget, "{} push piece desc {}", to_string(), d.to_string());
        if (d.kind != PieceDesc::Kind::Range || d.size != kPieceSize) {
          outcome(i, ZarvyError(ZarvyErrorCode::InvalidParam, fmt::format("invalid piece desc {}", d.to_string())));
          continue;
        }
        if (d.index < ws || d.index >= we) {
          outcome(i, PushIndexResult{});
          continue;
        }
        if (auto v = validate_piece(d, pieces[i].data.size(), chunk()); !v) {
          outcome(i, v.error());
          continue;
        }
        PushIndexResult r = impl.indices.try_push({d.index, d.index + 1});
        if (r.exists || r.finished) {
          outcome(i, r);
          continue;
        }
        // Written by another pusher, or earlier in this run.
        if (impl.writing[d.index]) {
          outcome(i, PushIndexResult{true, true, false});
          continue;
        }
        if (!raw) {
          outcome(i, ZarvyError(ZarvyErrorCode::ErrorState, "not loaded"));
          continue;
        }
        impl.writing[d.index] = true;
        reserved[n_reserved++] = i;
      }
    }
    // Copied outside the lock, in one call for the run; a short write is told apart from the
    // rest by its length.
    std::array<RawCache::Placed, kMaxPieceRun> places;
    std::array<size_t, kMaxPieceRun> counts;
    for (size_t k = 0; k < n_reserved; ++k) {
      const PieceDataView& piece = pieces[reserved[k]];
      places[k] = {static_cast<uint64_t>(piece.desc.index) * kPieceSize, piece.data};
    }
    if (n_reserved > 0) {
      raw->write_all_at(std::span(places).first(n_reserved), std::span(counts).first(n_reserved));
    }
    std::array<bool, kMaxPieceRun> written;
    for (size_t k = 0; k < n_reserved; ++k) written[k] = counts[k] == places[k].bytes.size();

    bool window_whole = false;
    bool post_hash = false;
    bool stored = false;
    Waiters woken;
    std::array<PushIndexResult, kMaxPieceRun> results;
    {
      std::unique_lock guard(impl.lock);
      for (size_t k = 0; k < n_reserved; ++k) {
        const PieceDataView& piece = pieces[reserved[k]];
        const uint32_t index = piece.desc.index;
        impl.writing[index] = false;
        if (!written[k]) continue;
        PushIndexResult& w = results[k];
        w = impl.indices.push({index, index + 1});
        if (!w.exists) {
          impl.len += piece.data.size();
          stored = true;
          if (impl.hash_on) ++impl.unposted;
        }
        auto it = impl.waiters.find(index);
        if (it != impl.waiters.end()) {
          if (woken.empty()) {
            woken.swap(it->second);
          } else {
            for (auto& waiter : it->second) woken.push_back(std::move(waiter));
          }
          impl.waiters.erase(it);
        }
      }
      if (stored && impl.hash_on && !impl.hash_posted && (impl.unposted >= kHashStep || impl.indices.is_complete())) {
        impl.hash_posted = true;
        impl.unposted = 0;
        post_hash = true;
      }
      if (n_reserved > 0) window_whole = ws >= we || impl.indices.try_push({ws, we}).exists;
    }
    // Before the waiters: the one that sees the chunk whole checks its id, and finds it hashed
    // or being hashed.
    if (stored && !impl.hash_on) cache_.hash_ahead();
    if (post_hash) {
      // Held weakly: a queued job must not keep a dropped chunk's memory.
      std::weak_ptr<ChunkStreamCache::Impl> weak = cache_.impl();
      impl.hash_on([weak] {
        auto i = weak.lock();
        if (!i) return;
        std::lock_guard hashing(i->hash_lock);
        {
          // Cleared first: the pieces stored while this job hashes post the next one.
          std::unique_lock guard(i->lock);
          i->hash_posted = false;
        }
        (void)i->hash_present();
      });
    }
    wake_all(woken);
    for (size_t k = 0; k < n_reserved; ++k) {
      const size_t i = reserved[k];
      if (!written[k]) {
        outcome(i, len_mismatch());
        continue;
      }
      const PushIndexResult& w = results[k];
      VESK_LOG_TRACE(kTarget, "{} push piece data:{}, result:{}", cache_.to_string(), pieces[i].desc.to_string(),
                     w.to_string());
      if (w.exists || w.finished) {
        outcome(i, w);
      } else {
        outcome(i, PushIndexResult{w.valid, false, window_whole});
      }
    }
    at = stop;
  }
}

// ---- SyncStreamEncoder ----------------------------------------------------------------------

namespace {

struct SyncEncoderImpl : std::enable_shared_from_this<SyncEncoderImpl> {
  SyncEncoderImpl(ChunkStreamCache c, ChunkCodecDesc d)
      : cache(std::move(c)), desc(std::move(d)), pending(*desc.step, *desc.start, *desc.end) {}

  std::string display() const {
    return fmt::format("StreamEncoder{{chunk:{},desc:{}}}", cache.chunk().to_string(), desc.to_string());
  }

  const ChunkStreamCache cache;
  const ChunkCodecDesc desc;
  std::mutex lock;
  std::shared_ptr<RawCache> raw;  // taken at the first piece sent
  OutcomeIndexQueue pending;
  std::shared_ptr<const std::function<void()>> on_ready;
  // A wait for an absent piece is registered: one at a time, since the filler asks again anyway.
  bool waiting = false;
};

class SyncStreamEncoder final : public ChunkEncoder {
 public:
  explicit SyncStreamEncoder(std::shared_ptr<SyncEncoderImpl> impl) : impl_(std::move(impl)) {}

  std::unique_ptr<ChunkEncoder> clone_as_encoder() const override {
    return std::make_unique<SyncStreamEncoder>(impl_);
  }
  const ChunkId& chunk() const override { return impl_->cache.chunk(); }
  const ChunkCodecDesc& desc() const override { return impl_->desc; }

  ZarvyResult<size_t> next_piece(TempSeq session_id, MutByteSpan buf) override {
    SyncEncoderImpl& e = *impl_;
    std::lock_guard guard(e.lock);
    const std::optional<uint32_t> next = e.pending.next_index();
    if (!next) return size_t{0};
    auto present = e.cache.exists(*next);
    if (!present.has_value()) {
      VESK_LOG_ERROR(kTarget, "{} exists error {}", e.display(), *next);
      return present.error();
    }
    if (!*present && !wait_for(e, *next)) return size_t{0};
    const PieceDesc desc = PieceDesc::range(*next, static_cast<uint16_t>(kPieceSize));
    VESK_TRY(MutByteSpan rest, PieceData::encode_header(buf, session_id, chunk(), desc));
    const PieceBytes piece = piece_bytes(chunk().len(), *next, kPieceSize);
    // A cut piece would be taken for a whole one: the buffer must hold it all.
    if (rest.size() < piece.len) {
      return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for piece");
    }
    if (!e.raw) {
      e.raw = e.cache.impl()->raw_memory();
      if (!e.raw) return size_t{0};
    }
    if (e.raw->read_at(piece.offset, rest.first(piece.len)) != piece.len) {
      VESK_LOG_TRACE(kTarget, "{} sync_try_read invalid, desc: {}", e.display(), desc.to_string());
      return len_mismatch();
    }
    VESK_LOG_TRACE(kTarget, "{} pop next piece {}", e.display(), desc.to_string());
    e.pending.pop_next();
    return buf.size() - rest.size() + piece.len;
  }

  bool reset() override {
    std::lock_guard guard(impl_->lock);
    return impl_->pending.reset();
  }
  bool merge(std::optional<uint32_t> max_index, const std::vector<IndexRange>& lost) override {
    std::lock_guard guard(impl_->lock);
    return impl_->pending.merge(max_index, lost);
  }
  void set_on_ready(std::function<void()> ready) override {
    auto hook = ready ? std::make_shared<const std::function<void()>>(std::move(ready)) : nullptr;
    std::lock_guard guard(impl_->lock);
    impl_->on_ready = std::move(hook);
  }

 private:
  // Arranges for the ready hook to run when piece `index` arrives; true when it arrived meanwhile
  // and can be sent now. `e.lock` is held.
  static bool wait_for(SyncEncoderImpl& e, uint32_t index) {
    if (!e.on_ready || e.waiting) return false;
    std::weak_ptr<const std::function<void()>> weak = e.on_ready;
    // Held weakly: a wait on a cache must not keep the encoder alive.
    std::weak_ptr<SyncEncoderImpl> self = e.weak_from_this();
    auto id = e.cache.on_exists(index, [self, weak] {
      if (auto impl = self.lock()) {
        std::lock_guard guard(impl->lock);
        impl->waiting = false;
      }
      if (auto hook = weak.lock()) (*hook)();
    });
    if (!id) return false;
    if (!id->has_value()) return true;
    e.waiting = true;
    return false;
  }

  std::shared_ptr<SyncEncoderImpl> impl_;
};

}  // namespace

ZarvyResult<std::unique_ptr<ChunkEncoder>> ChunkStreamCache::create_encoder(
    const ChunkCodecDesc& desc) const {
  VESK_TRY(validate_stream_desc(desc, chunk()));
  return std::unique_ptr<ChunkEncoder>(
      std::make_unique<SyncStreamEncoder>(std::make_shared<SyncEncoderImpl>(*this, desc)));
}

}  // namespace vesk_wuq::ndn
