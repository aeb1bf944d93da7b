/*
 * Serves chunk bytes from a shared buffer and answers chunks of length 0 itself, so the wrapped
 * store is asked only about ids with bytes.
 */
#include "vesk_wuq/ndn/chunk/storage.h"

#include <algorithm>
#include <cstring>

namespace vesk_wuq::ndn {

ZarvyResult<size_t> SharedBytesReader::read(MutByteSpan buf) {
  // pos_ never passes the buffer's size, so the subtraction can't wrap; 7 bytes read through a
  // 3-byte span give 3, 3, 1, then 0.
  const size_t n = std::min(buf.size(), bytes_->size() - pos_);
  if (n) std::memcpy(buf.data(), bytes_->data() + pos_, n);
  pos_ += n;
  return n;
}

std::unique_ptr<ChunkReader> EmptyChunkWrapper::clone_as_reader() const {
  return std::make_unique<EmptyChunkWrapper>(inner_->clone_as_reader());
}

void EmptyChunkWrapper::exists(const ChunkId& chunk, ExistsDone done) const {
  if (chunk.len() == 0) return done(true);
  inner_->exists(chunk, std::move(done));
}

void EmptyChunkWrapper::get(const ChunkId& chunk, GetDone done) const {
  if (chunk.len() == 0) {
    return done(std::unique_ptr<ChunkDataReader>(
        std::make_unique<SharedBytesReader>(std::make_shared<const Bytes>())));
  }
  inner_->get(chunk, std::move(done));
}

}  // namespace vesk_wuq::ndn
