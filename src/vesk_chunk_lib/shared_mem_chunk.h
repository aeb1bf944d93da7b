// A chunk in a named POSIX shared-memory region that other processes open by its name.
//
//   VESK_TRY(auto c, SharedMemChunk::make(4096, 100, "vesk-chunk-1"));   // creates or opens
//
// The creator removes the name when it is dropped; a buffer that opened an existing region only
// unmaps it. A buffer is refused unless data_len <= capacity <= the region's mapped size, so no
// view or read ever leaves the mapping. Names hold no "/" (a leading one is added for the
// system call).
#pragma once

#include <memory>
#include <string>

#include "vesk_chunk_lib/chunk.h"
#include "vesk_chunk_lib/mmap_chunk.h"

namespace vesk_chunk_lib {

class SharedMemChunk final : public Chunk {
 public:
  // Failed "create shared mem <id> failed. <e>" or "open shared mem <id> failed. <e>";
  // InvalidParam for a name with "/" or lengths that do not fit the region.
  static ZarvyResult<std::unique_ptr<SharedMemChunk>> make(uint64_t capacity, uint64_t data_len,
                                                           const std::string& unique_id);
  ~SharedMemChunk() override;

  ByteSpan deref() const override { return {map_.base(), static_cast<size_t>(capacity_)}; }
  ChunkMeta get_chunk_meta() const override;
  uint64_t get_len() const override { return data_len_; }
  Bytes into_vec() && override { return Bytes(map_.base(), map_.base() + map_.len()); }
  uint64_t capacity() const { return capacity_; }
  const std::string& unique_id() const { return unique_id_; }

 private:
  SharedMemChunk(internal::Mapping map, uint64_t capacity, uint64_t data_len, std::string id, bool owner);
  internal::Mapping map_;
  uint64_t capacity_;
  std::string unique_id_;
  bool owner_;
};

}  // namespace vesk_chunk_lib
