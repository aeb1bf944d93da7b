#include "vesk_wuq/ndn/chunk/raw_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "vesk_base/base/log.h"

namespace vesk_wuq::ndn {

namespace {

constexpr const char* kTarget = "vesk_wuq::ndn::chunk::raw_cache";
// From this size on a buffer is an anonymous mapping: the kernel hands out zero pages lazily.
constexpr uint64_t kMapFrom = 64 * 1024;
constexpr uint64_t kHugePage = 2 * 1024 * 1024;
// Mappings up to kKeepUpTo are kept for reuse when released, at most kKeptMappings of them and
// kKeptBytes together: a file's chunks come one after another at the same size, several at once
// when they are downloaded together, and a fresh mapping faults its pages in on the thread that
// writes the pieces, also for chunks of 1 MiB and less: one connection's receiving thread
// cleared the pages of every chunk it carried. A kept mapping is memory an idle device still
// holds, so larger buffers go back to the system.
constexpr uint64_t kKeepFrom = kMapFrom;
constexpr uint64_t kKeepUpTo = 16 * 1024 * 1024;
constexpr size_t kKeptMappings = 16;
constexpr uint64_t kKeptBytes = 2 * kKeepUpTo;
// A fresh mapping from this size on is faulted in ahead of its writers by a thread of its own,
// in steps of kPopulateStep from the front: the kernel clears every page it faults in, and on
// the thread that receives a chunk that clearing took two thirds of its time.
constexpr uint64_t kPopulateFrom = 8 * 1024 * 1024;
constexpr uint64_t kPopulateStep = 2 * 1024 * 1024;
// Clearing pages runs at about the rate a loopback connection delivers them, on a loaded machine
// below it: two threads keep ahead of the writer.
constexpr size_t kPopulaters = 2;
// How far past the count of bytes written so far the populaters go. The capacity is what a
// remote device declared, so faulting all of it in would make a source that sends a few pieces
// of a chunk of 4 GiB cost 4 GiB: the memory held follows the bytes that arrived instead. The
// count, not the furthest byte, so that a piece far into the chunk moves them no further.
constexpr uint64_t kPopulateAhead = 16 * 1024 * 1024;

bool keepable(uint64_t capacity) { return capacity >= kKeepFrom && capacity <= kKeepUpTo; }

vesk_base::ZarvyError out_of_memory(uint64_t capacity) {
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::OutOfLimit,
                               fmt::format("no memory for raw cache of {} bytes", capacity));
}

}  // namespace

// One buffer shared by every handle, reader and writer of a memory cache.
struct MemCache::Record {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  bool mapped = false;
  std::shared_ptr<RawCacheManager> manager;
  // Each 64 KiB segment is guarded by one lock of a small set: a loader writing one part of the
  // chunk no longer holds up an uploader reading another, yet a byte is always copied under the
  // same lock.
  static constexpr unsigned kSegmentShift = 16;
  static constexpr size_t kStripes = 16;
  mutable std::array<std::shared_mutex, kStripes> locks;
  // Faults the mapping in from the front, at most kPopulateAhead past `written`; stopped and
  // joined before the mapping goes.
  std::array<std::unique_ptr<vesk_base::Executor::Job>, kPopulaters> populating;
  std::atomic<bool> stop_populating{false};
  // Set before the populaters start: whether writes must tell them how much was written.
  bool populated = false;
  // The bytes written so far, wherever they went.
  std::atomic<uint64_t> written{0};
  // Populaters wait here for the writes to come within reach of their next step.
  std::mutex populate_mu;
  std::condition_variable populate_cv;

  // Faulting a page in as if written changes none of its bytes, so it may run beside copies.
  // Without MADV_POPULATE_WRITE (before Linux 5.14) the pages fault in as they are written.
  // Populater `k` of kPopulaters takes every kPopulaters-th step from its own.
  void populate(size_t k) {
    for (uint64_t at = k * kPopulateStep; at < capacity; at += kPopulaters * kPopulateStep) {
      {
        std::unique_lock lock(populate_mu);
        populate_cv.wait(lock, [&] {
          return stop_populating.load(std::memory_order_relaxed) ||
                 at < written.load(std::memory_order_relaxed) + kPopulateAhead;
        });
      }
      if (stop_populating.load(std::memory_order_relaxed)) return;
      const size_t n = static_cast<size_t>(std::min(kPopulateStep, capacity - at));
      // Huge pages only where the populaters reached: past them a piece faults in 4 KiB, not
      // 2 MiB, so pieces strewn over the chunk cost about their own bytes.
      (void)::madvise(data + at, n, MADV_HUGEPAGE);
      if (::madvise(data + at, n, MADV_POPULATE_WRITE) != 0) return;
    }
  }

  // Counts `n` bytes written, waking the populaters when the count entered a new step: a
  // wake-up costs a lock, so a piece that stays in the step of the one before pays an atomic.
  void note_written(uint64_t n) {
    if (!populated) return;
    const uint64_t before = written.fetch_add(n, std::memory_order_relaxed);
    if ((before + n) / kPopulateStep == before / kPopulateStep) return;
    std::lock_guard lock(populate_mu);
    populate_cv.notify_all();
  }

  ~Record() {
    {
      std::lock_guard lock(populate_mu);
      stop_populating = true;
    }
    populate_cv.notify_all();
    for (auto& job : populating) job.reset();
    if (mapped && manager && keepable(capacity)) {
      manager->keep_mapping(data, capacity);
    } else if (mapped) {
      ::munmap(data, capacity);
    } else {
      delete[] data;
    }
    if (manager) manager->release_mem(capacity);
  }

  // [start, end) of a copy at `offset` of `n` bytes, clamped to the capacity.
  std::pair<uint64_t, uint64_t> clamp(uint64_t offset, size_t n) const {
    const uint64_t start = std::min(offset, capacity);
    const uint64_t end = n > capacity - start ? capacity : start + n;
    return {start, end};
  }

  // Runs `copy(at, end, lock)` for each segment of [start, end).
  template <class F>
  void each_segment(uint64_t start, uint64_t end, F&& copy) const {
    for (uint64_t at = start; at < end;) {
      const uint64_t segment = at >> kSegmentShift;
      const uint64_t stop = std::min(end, (segment + 1) << kSegmentShift);
      copy(at, stop, locks[segment % kStripes]);
      at = stop;
    }
  }

  size_t read(uint64_t offset, MutByteSpan buf) const {
    const auto [start, end] = clamp(offset, buf.size());
    if (end == start) return 0;
    const uint64_t from = start;  // a lambda may not capture a structured binding (clang 14)
    each_segment(start, end, [&](uint64_t at, uint64_t stop, std::shared_mutex& m) {
      std::shared_lock guard(m);
      std::memcpy(buf.data() + (at - from), data + at, stop - at);
    });
    return end - start;
  }

  size_t write(uint64_t offset, ByteSpan bytes) {
    const Placed part{offset, bytes};
    size_t count = 0;
    write_all(std::span(&part, 1), std::span(&count, 1));
    return count;
  }

  // write() of each part, a segment's lock held while the parts in a row stay in it. One lock at
  // a time: the one held goes before the next is taken, so two writers never wait on each other.
  void write_all(std::span<const Placed> parts, std::span<size_t> counts) {
    std::unique_lock<std::shared_mutex> guard;
    uint64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto [start, end] = clamp(parts[i].offset, parts[i].bytes.size());
      counts[i] = end - start;
      const uint64_t from = start;
      const uint8_t* src = parts[i].bytes.data();
      each_segment(start, end, [&](uint64_t at, uint64_t stop, std::shared_mutex& m) {
        if (guard.mutex() != &m) {
          if (guard.owns_lock()) guard.unlock();
          guard = std::unique_lock(m);
        }
        std::memcpy(data + at, src + (at - from), stop - at);
      });
      total += end - start;
    }
    if (guard.owns_lock()) guard.unlock();
    if (total > 0) note_written(total);
  }
};

namespace {

// A position over any raw cache's positional copies.
class SeekWrapper final : public RawCacheSeeker {
 public:
  explicit SeekWrapper(std::unique_ptr<RawCache> raw) : raw_(std::move(raw)) {}

  ZarvyResult<size_t> read(MutByteSpan buf) override {
    const size_t n = raw_->read_at(pos_, buf);
    pos_ += n;
    return n;
  }
  ZarvyResult<size_t> write(ByteSpan buf) override {
    const size_t n = raw_->write_at(pos_, buf);
    pos_ += n;
    return n;
  }
  ZarvyResult<void> flush() override { return {}; }
  ZarvyResult<uint64_t> seek(SeekFrom from, int64_t delta) override {
    const uint64_t cap = raw_->capacity();
    uint64_t target = 0;
    if (from == SeekFrom::Start) {
      target = static_cast<uint64_t>(delta < 0 ? 0 : delta);
    } else {
      const uint64_t base = from == SeekFrom::End ? cap : pos_;
      if (delta >= 0) {
        target = base + static_cast<uint64_t>(delta);
        if (target < base) target = UINT64_MAX;  // clamped below anyway
      } else {
        const uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
        target = back >= base ? 0 : base - back;
      }
    }
    pos_ = std::min(target, cap);
    return pos_;
  }

 private:
  std::unique_ptr<RawCache> raw_;
  uint64_t pos_ = 0;
};

}  // namespace

// ---- RawCacheManager ------------------------------------------------------------------------

std::shared_ptr<RawCacheManager> RawCacheManager::create(uint64_t limit,
                                                         std::filesystem::path folder,
                                                         std::string local,
                                                         vesk_base::Executor* populaters) {
  return std::shared_ptr<RawCacheManager>(
      new RawCacheManager(limit, std::move(folder), std::move(local), populaters));
}

ZarvyResult<std::unique_ptr<RawCache>> RawCacheManager::alloc_mem(uint64_t capacity) {
  VESK_LOG_INFO(kTarget, "{} alloc raw cache {}", to_string(), capacity);
  void* reuse = nullptr;
  std::vector<std::pair<void*, uint64_t>> dropped;
  {
    std::unique_lock guard(lock_);
    if (capacity > limit_ || used_ > limit_ - capacity) {
      const uint64_t used = used_;
      guard.unlock();
      VESK_LOG_WARN(kTarget, "{} refuse raw cache {}: {} of {} bytes in use", to_string(),
                    capacity, used, limit_);
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::OutOfLimit,
                                   "raw cache memory limit reached");
    }
    used_ += capacity;
    if (keepable(capacity)) {
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.second == capacity; });
      if (it != kept_.end()) {
        reuse = it->first;
        kept_bytes_ -= it->second;
        kept_.erase(it);
      }
    }
    // Kept mappings never take the room of buffers in use.
    while (!kept_.empty() && kept_bytes_ > limit_ - used_) {
      dropped.push_back(kept_.back());
      kept_bytes_ -= kept_.back().second;
      kept_.pop_back();
    }
  }
  for (auto [data, len] : dropped) ::munmap(data, len);
  // The record gives the bytes back when it goes, also when making it fails below.
  auto made = MemCache::create(capacity, shared_from_this(), reuse, populaters_);
  if (!made.has_value()) return made.error();
  return std::unique_ptr<RawCache>(std::move(made).value());
}

RawCacheManager::~RawCacheManager() {
  for (auto [data, len] : kept_) ::munmap(data, len);
}

void RawCacheManager::keep_mapping(void* data, uint64_t len) {
  // `len` is still counted as used here: kept and used together stay within the limit. When
  // as many are kept as may be, the oldest make way: the sizes released last are the ones the
  // next buffers are likely to have, and a stray size must not hold a place for good.
  // How many of the oldest go for this one to be kept, and the bytes the rest hold.
  const auto making_way = [&] {
    size_t n = 0;
    uint64_t rest = kept_bytes_;
    while (n < kept_.size() && (kept_.size() - n >= kKeptMappings || rest + len > kKeptBytes)) {
      rest -= kept_[n].second;
      ++n;
    }
    return std::pair{n, rest};
  };
  const auto room = [&] { return making_way().second <= limit_ - used_; };
  bool keep = false;
  {
    std::shared_lock guard(lock_);
    keep = room();
  }
  if (keep) {
    // Zeroed here, as the old buffer goes, rather than when the next one is made: that is on
    // the way of a download's first piece. Outside the lock, which allocations take.
    std::memset(data, 0, len);
    std::vector<std::pair<void*, uint64_t>> evicted;
    {
      std::unique_lock guard(lock_);
      if (room()) {
        const auto [n, rest] = making_way();
        evicted.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        kept_.emplace_back(data, len);
        kept_bytes_ = rest + len;
        data = nullptr;
      }
    }
    for (auto [old, old_len] : evicted) ::munmap(old, old_len);
    if (!data) return;
  }
  ::munmap(data, len);
}

void RawCacheManager::release_mem(uint64_t capacity) {
  VESK_LOG_INFO(kTarget, "{} release raw cache {}", to_string(), capacity);
  std::unique_lock guard(lock_);
  used_ -= std::min(used_, capacity);
}

uint64_t RawCacheManager::used_mem() const {
  std::shared_lock guard(lock_);
  return used_;
}

std::string RawCacheManager::to_string() const { return fmt::format("RawCache{{local:{}}}", local_); }

// ---- MemCache -------------------------------------------------------------------------------

ZarvyResult<std::unique_ptr<MemCache>> MemCache::create(uint64_t capacity, std::shared_ptr<RawCacheManager> manager,
                                                        void* reuse, vesk_base::Executor* populaters) {
  auto record = std::make_shared<Record>();
  record->manager = std::move(manager);  // from here on the record uncounts itself
  // Set once, before a populater reads it.
  record->capacity = capacity;
  if (reuse) {
    // Zero-filled when it was kept: writing resident pages is far cheaper than faulting new ones.
    record->data = static_cast<uint8_t*>(reuse);
    record->mapped = true;
  } else if (capacity >= kMapFrom) {
    // Address space only: pages are had as the bytes arrive (and the populaters run ahead).
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
      record->data = nullptr;
      record->mapped = false;
      return out_of_memory(capacity);
    }
    // A chunk is written once from end to end: faulting it in by 4 KiB pages cost more than the
    // copy itself. Advice only; refused, the mapping works the same. A buffer the populaters
    // fault in is advised step by step as they go.
    if (capacity >= kHugePage && capacity < kPopulateFrom) (void)::madvise(p, capacity, MADV_HUGEPAGE);
    record->data = static_cast<uint8_t*>(p);
    record->mapped = true;
    // Without a thread to be had the writers fault the rest in themselves.
    if (capacity >= kPopulateFrom && populaters) {
      record->populated = true;
      for (size_t k = 0; k < kPopulaters; ++k) {
        record->populating[k] = populaters->start([r = record.get(), k] { r->populate(k); });
        if (!record->populating[k]) break;
      }
    }
  } else if (capacity > 0) {
    record->data = new (std::nothrow) uint8_t[capacity]();
    if (!record->data) return out_of_memory(capacity);
  }
  return std::make_unique<MemCache>(std::move(record));
}

uint64_t MemCache::capacity() const { return record_->capacity; }

std::unique_ptr<RawCache> MemCache::clone_as_raw_cache() const {
  return std::make_unique<MemCache>(record_);
}

ZarvyResult<std::unique_ptr<RawCacheSeeker>> MemCache::sync_reader() const {
  return std::unique_ptr<RawCacheSeeker>(std::make_unique<SeekWrapper>(clone_as_raw_cache()));
}

ZarvyResult<std::unique_ptr<RawCacheSeeker>> MemCache::sync_writer() const {
  return std::unique_ptr<RawCacheSeeker>(std::make_unique<SeekWrapper>(clone_as_raw_cache()));
}

size_t MemCache::read_at(uint64_t offset, MutByteSpan buf) const {
  return record_->read(offset, buf);
}

size_t MemCache::write_at(uint64_t offset, ByteSpan bytes) const {
  return record_->write(offset, bytes);
}

void MemCache::write_all_at(std::span<const Placed> parts, std::span<size_t> counts) const {
  record_->write_all(parts, counts);
}

ByteSpan MemCache::view_at(uint64_t offset, size_t len) const {
  const auto [start, end] = record_->clamp(offset, len);
  if (end == start) return {};
  return ByteSpan(record_->data + start, static_cast<size_t>(end - start));
}

// ---- SharedBytesCache -----------------------------------------------------------------------

std::unique_ptr<RawCache> SharedBytesCache::clone_as_raw_cache() const {
  return std::make_unique<SharedBytesCache>(bytes_);
}

ZarvyResult<std::unique_ptr<RawCacheSeeker>> SharedBytesCache::sync_reader() const {
  return std::unique_ptr<RawCacheSeeker>(std::make_unique<SeekWrapper>(clone_as_raw_cache()));
}

ZarvyResult<std::unique_ptr<RawCacheSeeker>> SharedBytesCache::sync_writer() const {
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::ErrorState, "read only");
}

ByteSpan SharedBytesCache::view_at(uint64_t offset, size_t len) const {
  if (offset >= bytes_->size()) return {};
  return ByteSpan(*bytes_).subspan(static_cast<size_t>(offset),
                                   static_cast<size_t>(std::min<uint64_t>(len, bytes_->size() - offset)));
}

size_t SharedBytesCache::read_at(uint64_t offset, MutByteSpan buf) const {
  const uint64_t len = bytes_->size();
  if (offset >= len) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - offset));
  std::memcpy(buf.data(), bytes_->data() + offset, n);
  return n;
}

}  // namespace vesk_wuq::ndn
