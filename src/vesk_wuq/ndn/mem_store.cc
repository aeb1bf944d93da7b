/*
 * Keeps chunks in a locked map of shared buffers that the store and its clones hold in common.
 * Lookups copy the buffer's handle under the lock and answer after it, so a reader keeps its bytes
 * even when add replaces them.
 */
#include "vesk_wuq/ndn/mem_store.h"

#include <algorithm>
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

// With 2.5 MiB declared and 1 MiB pieces filled each time, the size goes 1, 2, 2.5 MiB. A buffer
// already at the declared length gives an empty span.
vesk_base::MutByteSpan grow_for_read(vesk_base::Bytes& buf, uint64_t declared, size_t piece) {
  const size_t at = buf.size();
  if (at >= declared) return {};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, declared - at));
  if (buf.capacity() < at + want) {
    buf.reserve(static_cast<size_t>(std::min<uint64_t>(declared, std::max<uint64_t>(2 * buf.capacity(), at + want))));
  }
  buf.resize(at + want);
  return vesk_base::MutByteSpan(buf).subspan(at);
}

vesk_base::ZarvyResult<void> MemChunkStore::write_chunk(const vesk_base::ChunkId& chunk,
                                                        ndn::ChunkDataReader& reader) {
  auto bytes = std::make_shared<vesk_base::Bytes>();
  while (bytes->size() < chunk.len()) {
    const size_t before = bytes->size();
    VESK_TRY(size_t n, reader.read(grow_for_read(*bytes, chunk.len())));
    bytes->resize(before + n);
    // The loop condition keeps the span non-empty, so reading 0 bytes here means the reader has
    // ended, not that there was no room.
    if (n == 0) return ZarvyError(ZarvyErrorCode::InvalidInput, "chunk reader ended early");
  }
  // Added only at full length, so other handles never see a partly read chunk.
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
