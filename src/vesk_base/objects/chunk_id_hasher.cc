/*
 * Makes the id from a finished copy of the running hash, so more input can follow.
 */
#include "vesk_base/objects/chunk_id_hasher.h"

#include <utility>

namespace vesk_base {

ChunkId ChunkIdHasher::result() const {
  Sha256 copy = hash_;
  return ChunkId(HashValue(std::move(copy).fixed_result()), static_cast<uint32_t>(len_));
}

}  // namespace vesk_base
