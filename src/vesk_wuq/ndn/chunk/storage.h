// The chunk store as the named-data service reads it (ChunkReader), the sequential reader a
// store hands out over one chunk, and the wrapper that answers chunks of no bytes itself.
//
//   EmptyChunkWrapper store(std::make_unique<MemChunkStore>(shared));
//   store.get(chunk, [](ZarvyResult<std::unique_ptr<ChunkDataReader>> r) { ... copy ... });
//
// Completions run once, at once or later and on any thread the store chooses; a store never
// runs one under a lock of its own, so a completion may call back into it.
#pragma once

#include <functional>
#include <memory>

#include "vesk_wuq/ndn/types.h"

namespace vesk_wuq::ndn {

// A chunk's bytes, read front to back.
class ChunkDataReader {
 public:
  virtual ~ChunkDataReader() = default;
  // Bytes read into `buf`; 0 at the end.
  virtual ZarvyResult<size_t> read(MutByteSpan buf) = 0;
  // All of the chunk's bytes, when the reader reads them from memory that never changes and may
  // be shared for as long as anybody holds it: a loader then sends from it instead of copying
  // it. Nothing otherwise.
  virtual std::shared_ptr<const Bytes> shared_bytes() const { return nullptr; }
};

class ChunkReader {
 public:
  using ExistsDone = std::function<void(bool)>;
  using GetDone = std::function<void(ZarvyResult<std::unique_ptr<ChunkDataReader>>)>;

  virtual ~ChunkReader() = default;
  virtual std::unique_ptr<ChunkReader> clone_as_reader() const = 0;
  virtual void exists(const ChunkId& chunk, ExistsDone done) const = 0;
  // A reader at the chunk's first byte, or the store's error (NotFound when it lacks the chunk).
  virtual void get(const ChunkId& chunk, GetDone done) const = 0;
};

// A reader over bytes held by a shared buffer.
class SharedBytesReader final : public ChunkDataReader {
 public:
  explicit SharedBytesReader(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  ZarvyResult<size_t> read(MutByteSpan buf) override;
  std::shared_ptr<const Bytes> shared_bytes() const override { return bytes_; }

 private:
  std::shared_ptr<const Bytes> bytes_;
  size_t pos_ = 0;
};

// Answers chunks of length 0 without asking the wrapped store.
class EmptyChunkWrapper final : public ChunkReader {
 public:
  explicit EmptyChunkWrapper(std::unique_ptr<ChunkReader> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ChunkReader> clone_as_reader() const override;
  void exists(const ChunkId& chunk, ExistsDone done) const override;
  void get(const ChunkId& chunk, GetDone done) const override;

 private:
  std::unique_ptr<ChunkReader> inner_;
};

}  // namespace vesk_wuq::ndn
