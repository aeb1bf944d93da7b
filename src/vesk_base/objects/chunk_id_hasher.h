// ChunkIdHasher: a chunk id computed over bytes fed in order, in parts of any size. The result
// is what ChunkId::calculate_sync gives over the parts joined, so a chunk received piece by
// piece need not be read again to be checked.
//
//   ChunkIdHasher h;
//   h.update(first_part);
//   h.update(rest);
//   ChunkId same = h.result();   // the hasher goes on as it was
#pragma once

#include <cstdint>

#include "vesk_base/crypto/sha2.h"
#include "vesk_base/objects/chunk.h"

namespace vesk_base {

class ChunkIdHasher {
 public:
  void update(ByteSpan bytes) {
    hash_.input(bytes);
    len_ += bytes.size();
  }
  // Bytes fed so far.
  uint64_t len() const { return len_; }
  // The id of the bytes fed so far; the hasher goes on as it was.
  ChunkId result() const;

 private:
  Sha256 hash_;
  uint64_t len_ = 0;
};

}  // namespace vesk_base
