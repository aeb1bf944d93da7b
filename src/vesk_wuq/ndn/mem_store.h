// The in-memory chunk store: a map from chunk id to the chunk's bytes, shared and never
// copied. The named-data service uses an empty one when the stack is opened without a store.
//
//   auto store = std::make_shared<MemChunkStore>();
//   store->add(chunk, std::make_shared<const Bytes>(data));
//   std::unique_ptr<ndn::ChunkReader> reader = store->clone_as_reader();   // same map
//
// The lock is held only for the map lookup or update; completions run after it is released.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>

#include "vesk_wuq/ndn/chunk/storage.h"

namespace vesk_wuq {

// Room for the next read of a chunk whose id declares `declared` bytes, of which `buf` holds those
// read so far: `buf` is lengthened by at most `piece` (never past `declared`) and the new tail is
// returned. The id is what a remote names, so the buffer follows the bytes that arrived, not
// the length declared; it grows in place by doubling, capped at `declared`. After the read,
// `buf.resize(before + n)` keeps what came.
vesk_base::MutByteSpan grow_for_read(vesk_base::Bytes& buf, uint64_t declared, size_t piece = 1 << 20);

class MemChunkStore final : public ndn::ChunkReader {
 public:
  MemChunkStore() : state_(std::make_shared<State>()) {}

  // Stores `bytes` under `chunk`, replacing earlier bytes of the same id.
  void add(const vesk_base::ChunkId& chunk, std::shared_ptr<const vesk_base::Bytes> bytes);
  // Reads the whole chunk from `reader` (the length the id states, held as it arrives) and adds
  // it. A reader that fails or ends early gives its error (InvalidInput when it ended early).
  vesk_base::ZarvyResult<void> write_chunk(const vesk_base::ChunkId& chunk,
                                           ndn::ChunkDataReader& reader);

  std::unique_ptr<ndn::ChunkReader> clone_as_reader() const override;
  void exists(const vesk_base::ChunkId& chunk, ExistsDone done) const override;
  // NotFound "chunk not exists" for a chunk the map lacks.
  void get(const vesk_base::ChunkId& chunk, GetDone done) const override;

 private:
  struct State {
    mutable std::shared_mutex lock;
    std::map<vesk_base::ChunkId, std::shared_ptr<const vesk_base::Bytes>> chunks;
  };
  explicit MemChunkStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vesk_wuq
