#include "vesk_wuq/ndn/mem_store.h"

#include <mutex>

namespace vesk_wuq {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

void MemChunkStore::add(const vesk_base::ChunkId& chunk,
                        std::shared_ptr<const vesk_base::Bytes> bytes) {
  std::shared_ptr<const vesk_base::Bytes> replaced;  // released after the lock
  std::unique_lock guard(state_->lock);
  auto& slot = state_->chunks[chunk];
  replaced = std::move(slot);
  slot = std::move(bytes);
  guard.unlock();
}

vesk_base::ZarvyResult<void> MemChunkStore::write_chunk(const vesk_base::ChunkId& chunk,
                                                        ndn::ChunkDataReader& reader) {
  auto bytes = std::make_shared<vesk_base::Bytes>(chunk.len());
  size_t at = 0;
  while (at < bytes->size()) {
    VESK_TRY(size_t n, reader.read(vesk_base::MutByteSpan(*bytes).subspan(at)));
    if (n == 0) return ZarvyError(ZarvyErrorCode::InvalidInput, "chunk reader ended early");
    at += n;
  }
  add(chunk, std::move(bytes));
  return {};
}

std::unique_ptr<ndn::ChunkReader> MemChunkStore::clone_as_reader() const {
  return std::unique_ptr<ndn::ChunkReader>(new MemChunkStore(state_));
}

void MemChunkStore::exists(const vesk_base::ChunkId& chunk, ExistsDone done) const {
  bool found;
  {
    std::shared_lock guard(state_->lock);
    found = state_->chunks.count(chunk) != 0;
  }
  done(found);
}

void MemChunkStore::get(const vesk_base::ChunkId& chunk, GetDone done) const {
  std::shared_ptr<const vesk_base::Bytes> bytes;
  {
    std::shared_lock guard(state_->lock);
    auto it = state_->chunks.find(chunk);
    if (it != state_->chunks.end()) bytes = it->second;
  }
  if (!bytes) return done(ZarvyError(ZarvyErrorCode::NotFound, "chunk not exists"));
  done(std::unique_ptr<ndn::ChunkDataReader>(std::make_unique<ndn::SharedBytesReader>(std::move(bytes))));
}

}  // namespace vesk_wuq
