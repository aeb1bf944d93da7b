// The bytes of one data chunk, held in memory, in a mapped file or in a named shared-memory
// region, read as one byte view or as a positioned stream, and described by a ChunkMeta from
// which another process (or a later call) rebuilds a buffer over the same bytes.
//
//   std::unique_ptr<Chunk> c = std::make_unique<MemChunk>(Bytes{1, 2, 3});
//   ChunkId id = c->calculate_id();                 // over the first get_len() bytes
//   Bytes part(2);
//   VESK_CO_TRY(size_t n, co_await c->read(part));  // n == 2, position 2
//   VESK_CO_TRY(auto again, co_await to_chunk(c->get_chunk_meta()));
//
// Every buffer keeps a position and a data length; read and seek measure the end of the data
// by the data length, whatever the view's extent. A buffer has no lock: read, seek and write
// need exclusive access, the other operations only look.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_runtime/task.h"

namespace vesk_chunk_lib {

using vesk_base::ByteSpan;
using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base::MutByteSpan;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

struct SeekFrom {
  enum class Whence : uint8_t { Start, End, Current };
  Whence whence = Whence::Start;
  int64_t offset = 0;  // Start takes it as unsigned
  static SeekFrom start(uint64_t off) { return {Whence::Start, static_cast<int64_t>(off)}; }
  static SeekFrom end(int64_t off) { return {Whence::End, off}; }
  static SeekFrom current(int64_t off) { return {Whence::Current, off}; }
};

class Chunk;

// Where a buffer's bytes are, enough to rebuild it.
struct ChunkMeta {
  struct MMapChunk {
    std::string path;
    std::optional<uint32_t> data_len;
  };
  struct SharedMemChunk {
    std::string unique_id;
    uint32_t capacity = 0;
    uint32_t data_len = 0;
  };
  struct MemChunk {
    Bytes bytes;
  };
  std::variant<MMapChunk, SharedMemChunk, MemChunk> value;
};

// Opens the buffer the description names; an opening failure comes back unchanged.
Task<ZarvyResult<std::unique_ptr<Chunk>>> to_chunk(ChunkMeta meta);

class Chunk {
 public:
  virtual ~Chunk() = default;

  // The read-only view of the storage (its extent depends on the kind).
  virtual ByteSpan deref() const = 0;
  // SHA-256 of the first get_len() bytes of the view, with that length.
  ChunkId calculate_id() const;
  virtual ChunkMeta get_chunk_meta() const = 0;
  virtual uint64_t get_len() const = 0;
  // Consumes the buffer.
  virtual Bytes into_vec() && = 0;

  // Copies up to dst.size() bytes from the position; 0 at or past the data's end. Never fails.
  Task<ZarvyResult<size_t>> read(MutByteSpan dst) { co_return read_sync(dst); }
  // Failed "seek failed" when the target is negative; positions past the data are allowed.
  Task<ZarvyResult<uint64_t>> seek(SeekFrom to) { co_return seek_sync(to); }

  // The same two steps without a coroutine frame, for loops that copy a chunk.
  size_t read_sync(MutByteSpan dst);
  ZarvyResult<uint64_t> seek_sync(SeekFrom to);

  uint64_t pos() const { return pos_; }
  uint64_t data_len() const { return data_len_; }

 protected:
  uint64_t pos_ = 0;
  uint64_t data_len_ = 0;
};

class ChunkMut : public Chunk {
 public:
  // Position back to 0; the data length stays.
  virtual Task<ZarvyResult<void>> reset() = 0;
  // Writes at the position, up to the end of the storage; returns the bytes written.
  virtual Task<ZarvyResult<size_t>> write(ByteSpan src) = 0;
  virtual Task<ZarvyResult<void>> flush() = 0;
};

}  // namespace vesk_chunk_lib
