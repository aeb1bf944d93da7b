// A chunk held in an owned byte vector.
//
//   MemChunk c(Bytes{1, 2, 3});
//   Bytes back = std::move(c).into_vec();   // the same vector, not a copy
#pragma once

#include "vesk_chunk_lib/chunk.h"

namespace vesk_chunk_lib {

class MemChunk final : public ChunkMut {
 public:
  explicit MemChunk(Bytes bytes) : bytes_(std::move(bytes)) { data_len_ = bytes_.size(); }

  ByteSpan deref() const override { return bytes_; }
  // The writable view of the whole vector.
  MutByteSpan deref_mut() { return bytes_; }
  ChunkMeta get_chunk_meta() const override;
  uint64_t get_len() const override { return data_len_; }
  Bytes into_vec() && override;

  Task<ZarvyResult<void>> reset() override { co_return reset_sync(); }
  Task<ZarvyResult<size_t>> write(ByteSpan src) override { co_return write_sync(src); }
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }

 private:
  ZarvyResult<void> reset_sync() {
    pos_ = 0;
    return {};
  }
  ZarvyResult<size_t> write_sync(ByteSpan src);
  Bytes bytes_;
};

}  // namespace vesk_chunk_lib
