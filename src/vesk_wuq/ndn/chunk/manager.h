// The chunk side of a stack's named-data service: one ChunkCache per chunk for as long as
// anybody holds it, each loaded once from the chunk store into raw memory counted by the
// stack's RawCacheManager, and the chunk downloaders made over those caches.
//
//   ChunkManager manager(raw_caches, std::make_unique<MemChunkStore>(...), post, local_text);
//   ChunkCache cache = manager.create_cache(chunk);         // the same cache while one is held
//   cache.on_loaded([](bool whole) { ... });                 // whole: every piece from the store
//   auto wait = cache.wait_exists({0, 4096}, [](ZarvyResult<ByteRange> r) { ... });
//   wait->cancel(ZarvyError(ZarvyErrorCode::Interrupted));   // done runs once, with the error
//
// `post` runs a job later on the service's executor; the loader of every new cache is such a
// job. The chunks received into its caches are hashed on a thread of the manager's own.
// Completions run outside every lock of this module, and no lock is held while a cache or a
// downloader may be released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/chunk/cache/hash_worker.h"
#include "vesk_wuq/ndn/chunk/cache/stream.h"
#include "vesk_wuq/ndn/chunk/raw_cache.h"
#include "vesk_wuq/ndn/chunk/storage.h"

namespace vesk_wuq::ndn {

// A half-open range of byte offsets in a chunk.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
  std::string to_string() const;  // "0..4096"
};

// A wait for a byte range started by ChunkCache::wait_exists.
class RangeWait {
 public:
  virtual ~RangeWait() = default;
  // Ends the wait with `reason` unless it has ended; its completion runs at most once.
  virtual void cancel(ZarvyError reason) = 0;
};

// The in-memory state of one chunk. A shared handle: copies share one record.
class ChunkCache {
 public:
  struct Impl;
  using LoadedDone = std::function<void(bool)>;
  using RangeDone = std::function<void(ZarvyResult<ByteRange>)>;

  const ChunkId& chunk() const;
  const ChunkStreamCache& stream() const;

  // An encoder for a filled Stream description of this chunk.
  ZarvyResult<std::unique_ptr<ChunkEncoder>> create_encoder(const ChunkCodecDesc& desc) const;
  // The part of `range` inside the chunk when all of it is present; L..L past the end, 0..0 for
  // an empty range at 0; nothing while a piece of it is absent.
  std::optional<ByteRange> exists(ByteRange range) const;
  // Whether the load has ended, and with the whole chunk; when it has not, `done` runs once it
  // does (and is not kept otherwise).
  std::optional<bool> on_loaded(LoadedDone done) const;
  // Runs `done` once every piece of `range` is present, with the range as exists gives it, or
  // with the reason of a cancel. It may run before this returns. Dropping the handle abandons
  // the wait: `done` then never runs.
  std::shared_ptr<RangeWait> wait_exists(ByteRange range, RangeDone done) const;

  // "ChunkCache{chunk:" id "}"
  std::string to_string() const;

  explicit ChunkCache(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// What the chunk manager makes downloaders through; the transfer service implements it.
class ChunkDownloader {
 public:
  virtual ~ChunkDownloader() = default;
  // The scheduling pass: the downloader may look for more sources.
  virtual void on_drain(uint32_t expect_speed) = 0;
  virtual std::string to_string() const = 0;
};
using MakeDownloader = std::function<std::shared_ptr<ChunkDownloader>(const ChunkCache&)>;

class ChunkManager {
 public:
  // `hash_threads` (may be null: chunks are hashed when they complete) outlives the manager.
  ChunkManager(std::shared_ptr<RawCacheManager> raw_caches, std::unique_ptr<ChunkReader> store,
               Post post, std::string local, vesk_base::Executor* hash_threads = nullptr);

  // The live cache of `chunk`, or a new one whose loader is posted.
  ChunkCache create_cache(const ChunkId& chunk);
  // A new downloader over the chunk's cache, made by `make`; every call makes one.
  std::shared_ptr<ChunkDownloader> create_downloader(const ChunkId& chunk, const MakeDownloader& make);
  // The periodic step: drains the live downloaders and forgets dead ones and dead caches.
  void on_schedule(uint64_t now);
  // "ChunkCacheCount:" entries ", UsedMem: " bytes
  std::string on_statistic() const;

  const ChunkReader& store() const { return *shared_->store; }
  const std::shared_ptr<RawCacheManager>& raw_caches() const { return shared_->raw_caches; }
  // "ChunkManager:{local:" id "}"
  std::string to_string() const;

  // What the loaders of this manager's caches use; outlives the manager while one runs.
  struct Shared {
    std::shared_ptr<RawCacheManager> raw_caches;
    std::unique_ptr<ChunkReader> store;
    Post post;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::string local_;
  // Hashes the chunks its caches receive, off the receiving threads.
  std::shared_ptr<ChunkHashWorker> hasher_;
  mutable std::mutex caches_lock_;
  std::map<ChunkId, std::weak_ptr<ChunkCache::Impl>> caches_;
  std::mutex downloaders_lock_;
  std::vector<std::weak_ptr<ChunkDownloader>> downloaders_;
};

}  // namespace vesk_wuq::ndn
