// The raw memory of chunk caches: one fixed-size buffer per chunk, handed out by the stack's
// raw-memory manager, which counts the bytes alive and refuses an allocation past its limit.
// Remote devices choose chunk lengths (up to 4 GiB each), so the limit is what keeps a flood
// of interests from exhausting memory.
//
//   auto manager = RawCacheManager::create(config.ndn, local_id_text);
//   VESK_TRY(std::unique_ptr<RawCache> raw, manager->alloc_mem(chunk.len()));   // OutOfLimit
//   raw->write_at(piece_offset, piece_bytes);
//   VESK_TRY(auto reader, raw->sync_reader());
//   reader->seek(SeekFrom::Start, offset); reader->read(buf);
//   raw.reset();                                      // the last handle gives its bytes back
//
// Reads and writes are clamped to the capacity (a read at the end gives 0 bytes); seeks are
// clamped to [0, capacity]. Each 64 KiB-aligned segment of a buffer is guarded by one of a few
// reader-writer locks, held only for the part of one copy inside it, so within a segment a
// reader sees the bytes of a whole earlier or later write, never a mix (the chunk caches never
// write bytes that are being read). Buffers of 64 KiB and more are anonymous mappings: their
// untouched zero pages cost no memory. The mappings of the last large buffers released (2 to 16 MiB)
// are kept, within the limit beside the buffers in use, and zero-filled again for the next of
// their size. A fresh mapping of 8 MiB and more is faulted in from the front by a thread of its
// own (a job of the manager's executor) while its first pieces are written, so the writer seldom
// waits for the kernel to clear pages, but never more than 16 MiB past the count of bytes
// written: the capacity is what a remote device declared, the memory held is what arrived.
// Without an executor the writer faults them in itself.
//
// A chunk the store holds in memory is served from the store's own bytes (SharedBytesCache):
// nothing allocated, copied or counted, and nothing can be written into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vesk_base/base/error.h"
#include "vesk_base/base/executor.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_wuq/config/config.h"

namespace vesk_wuq::ndn {

using vesk_base::ByteSpan;
using vesk_base::MutByteSpan;
using vesk_base::ZarvyResult;

enum class SeekFrom : uint8_t { Start, End, Current };

// A reader and writer over one raw cache with a position of its own. Owned by one user at a time.
class RawCacheSeeker {
 public:
  virtual ~RawCacheSeeker() = default;
  // Copies from the position on; 0 at or past the end. The position advances by the count.
  virtual ZarvyResult<size_t> read(MutByteSpan buf) = 0;
  // Copies up to the capacity; 0 at or past it. The position advances by the count.
  virtual ZarvyResult<size_t> write(ByteSpan buf) = 0;
  virtual ZarvyResult<void> flush() = 0;
  // The new position, clamped to [0, capacity]. Never fails for a memory cache.
  virtual ZarvyResult<uint64_t> seek(SeekFrom from, int64_t delta) = 0;
};

// A chunk's raw storage. Every handle, reader and writer shares the one buffer.
class RawCache {
 public:
  virtual ~RawCache() = default;
  virtual uint64_t capacity() const = 0;
  virtual std::unique_ptr<RawCache> clone_as_raw_cache() const = 0;
  // A caller that gets WouldBlock treats it as nothing to do yet.
  virtual ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_reader() const = 0;
  virtual ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_writer() const = 0;
  // Positional copies without a seeker, for the per-piece paths: the count copied, clamped to
  // the capacity as above.
  virtual size_t read_at(uint64_t offset, MutByteSpan buf) const = 0;
  virtual size_t write_at(uint64_t offset, ByteSpan bytes) const = 0;
  // Many positional writes at once (a run of received pieces), in order: `counts[i]` gets what
  // write_at would have given for parts[i] (the spans are as long). A memory cache takes a
  // segment's lock once for the parts in a row that fall in it, where a lock per piece cost as
  // much as a fifth of its copy.
  struct Placed {
    uint64_t offset = 0;
    ByteSpan bytes;
  };
  virtual void write_all_at(std::span<const Placed> parts, std::span<size_t> counts) const {
    for (size_t i = 0; i < parts.size(); ++i) counts[i] = write_at(parts[i].offset, parts[i].bytes);
  }
  // The bytes of [offset, offset + len) in place, clamped to the capacity, valid while a handle
  // lives. Only for bytes no copy writes while the view is used (the pieces present in a stream
  // cache): no lock guards them. Empty when the cache cannot lend its memory.
  virtual ByteSpan view_at(uint64_t offset, size_t len) const {
    (void)offset;
    (void)len;
    return {};
  }
};

// Counts the raw memory of one stack's chunk caches; a shared handle that every buffer it made
// keeps alive.
class RawCacheManager : public std::enable_shared_from_this<RawCacheManager> {
 public:
  // `limit` bytes at most alive at once; `local` names the stack in logs. `populaters` (may be
  // null) outlives the manager.
  static std::shared_ptr<RawCacheManager> create(uint64_t limit, std::filesystem::path folder,
                                                 std::string local,
                                                 vesk_base::Executor* populaters = nullptr);
  static std::shared_ptr<RawCacheManager> create(const NdnConfig& config, std::string local,
                                                 vesk_base::Executor* populaters = nullptr) {
    return create(config.raw_cache_limit, config.path, std::move(local), populaters);
  }

  // A zero-filled buffer of exactly `capacity` bytes, counted as used until its last handle
  // goes. Past the limit, or when the system has no memory for it, OutOfLimit.
  ZarvyResult<std::unique_ptr<RawCache>> alloc_mem(uint64_t capacity);
  // Gives `capacity` bytes back to the count; called by a buffer's last handle.
  void release_mem(uint64_t capacity);
  // A large buffer's mapping, given back by its last handle: kept (uncounted, within the limit
  // beside what is in use) so that the next buffer of the same size need not fault fresh memory
  // in, else unmapped. A kept mapping is zero-filled here, so that taking it costs nothing.
  void keep_mapping(void* data, uint64_t len);
  ~RawCacheManager();

  uint64_t used_mem() const;
  uint64_t memory_limit() const { return limit_; }
  const std::filesystem::path& folder() const { return folder_; }
  // "RawCache{local:" id "}"
  std::string to_string() const;

 private:
  RawCacheManager(uint64_t limit, std::filesystem::path folder, std::string local,
                  vesk_base::Executor* populaters)
      : limit_(limit),
        folder_(std::move(folder)),
        local_(std::move(local)),
        populaters_(populaters) {}

  const uint64_t limit_;
  const std::filesystem::path folder_;
  const std::string local_;
  vesk_base::Executor* const populaters_;
  mutable std::shared_mutex lock_;
  uint64_t used_ = 0;
  // Under lock_: kept mappings and their bytes.
  std::vector<std::pair<void*, uint64_t>> kept_;
  uint64_t kept_bytes_ = 0;
};

// A raw cache in memory. Without a manager it is counted nowhere (tests, small private uses).
class MemCache : public RawCache {
 public:
  struct Record;

  // OutOfLimit when the memory cannot be had.
  // `reuse`, from the manager, is a zero-filled mapping of exactly `capacity` bytes to take.
  // `populaters` (the manager's) fault a fresh large mapping in ahead of its writers.
  static ZarvyResult<std::unique_ptr<MemCache>> create(uint64_t capacity,
                                                       std::shared_ptr<RawCacheManager> manager = nullptr,
                                                       void* reuse = nullptr,
                                                       vesk_base::Executor* populaters = nullptr);

  uint64_t capacity() const override;
  std::unique_ptr<RawCache> clone_as_raw_cache() const override;
  ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_reader() const override;
  ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_writer() const override;
  size_t read_at(uint64_t offset, MutByteSpan buf) const override;
  size_t write_at(uint64_t offset, ByteSpan bytes) const override;
  void write_all_at(std::span<const Placed> parts, std::span<size_t> counts) const override;
  ByteSpan view_at(uint64_t offset, size_t len) const override;

  explicit MemCache(std::shared_ptr<Record> record) : record_(std::move(record)) {}

 private:
  std::shared_ptr<Record> record_;
};

// A read-only raw cache over bytes that never change (a store's copy of the chunk). Writes
// copy nothing (0) and a writer fails ErrorState "read only": the bytes are the store's.
class SharedBytesCache final : public RawCache {
 public:
  explicit SharedBytesCache(std::shared_ptr<const vesk_base::Bytes> bytes) : bytes_(std::move(bytes)) {}

  uint64_t capacity() const override { return bytes_->size(); }
  std::unique_ptr<RawCache> clone_as_raw_cache() const override;
  ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_reader() const override;
  ZarvyResult<std::unique_ptr<RawCacheSeeker>> sync_writer() const override;
  size_t read_at(uint64_t offset, MutByteSpan buf) const override;
  size_t write_at(uint64_t, ByteSpan) const override { return 0; }
  ByteSpan view_at(uint64_t offset, size_t len) const override;

 private:
  std::shared_ptr<const vesk_base::Bytes> bytes_;
};

}  // namespace vesk_wuq::ndn
