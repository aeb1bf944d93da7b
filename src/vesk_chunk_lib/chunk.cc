/*
 * Holds the cursor shared by the buffer kinds, the in-memory kind's own operations, and the way
 * back from a description to a buffer. Reads and seeks use the position and data length of the
 * base class and reach the bytes through each kind's view. A description carries no position, so a
 * rebuilt buffer does not resume where the old one stood.
 */
#include "vesk_chunk_lib/chunk.h"

#include <algorithm>
#include <cstring>

#include "vesk_base/crypto/hash.h"
#include "vesk_chunk_lib/mem_chunk.h"
#include "vesk_chunk_lib/mmap_chunk.h"
#include "vesk_chunk_lib/shared_mem_chunk.h"

namespace vesk_chunk_lib {

ChunkId Chunk::calculate_id() const {
  uint64_t len = get_len();
  ByteSpan view = deref();
  return ChunkId(vesk_base::hash_data(view.first(std::min<uint64_t>(len, view.size()))), static_cast<uint32_t>(len));
}

size_t Chunk::read_sync(MutByteSpan dst) {
  if (pos_ >= data_len_) return 0;
  ByteSpan view = deref();
  // Every kind keeps data_len within its view; the bound only guards that promise.
  uint64_t end = std::min<uint64_t>(data_len_, view.size());
  if (pos_ >= end) return 0;
  // With 10 bytes of data, position 4 and room for 20, n is 6.
  size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), end - pos_));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(dst.data(), view.data() + pos_, n);
  pos_ += n;
  return n;
}

ZarvyResult<uint64_t> Chunk::seek_sync(SeekFrom to) {
  int64_t base = 0;
  switch (to.whence) {
    case SeekFrom::Whence::Start:
      // The cast undoes the one in SeekFrom::start, so offsets above the signed range survive and
      // this case cannot fail.
      pos_ = static_cast<uint64_t>(to.offset);
      return pos_;
    case SeekFrom::Whence::End:
      base = static_cast<int64_t>(data_len_);
      break;
    case SeekFrom::Whence::Current:
      base = static_cast<int64_t>(pos_);
      break;
  }
  int64_t next = 0;
  // With 10 bytes of data, End -10 gives 0 and End -11 fails. The position is assigned only after
  // this check, so a failed seek leaves it alone.
  if (__builtin_add_overflow(base, to.offset, &next) || next < 0) return ZarvyError(ZarvyErrorCode::Failed, "seek failed");
  pos_ = static_cast<uint64_t>(next);
  return pos_;
}

ChunkMeta MemChunk::get_chunk_meta() const {
  return ChunkMeta{ChunkMeta::MemChunk{Bytes(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(data_len_))}};
}

Bytes MemChunk::into_vec() && {
  if (data_len_ == bytes_.size()) return std::move(bytes_);
  return Bytes(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(data_len_));
}

ZarvyResult<size_t> MemChunk::write_sync(ByteSpan src) {
  if (pos_ >= bytes_.size()) return size_t{0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(src.size(), bytes_.size() - pos_));
  if (n != 0) std::memcpy(bytes_.data() + pos_, src.data(), n);
  pos_ += n;
  // Overwriting earlier bytes never shortens the data; the vector itself does not grow either.
  data_len_ = std::max(data_len_, pos_);
  return n;
}

Task<ZarvyResult<std::unique_ptr<Chunk>>> to_chunk(ChunkMeta meta) {
  if (auto* m = std::get_if<ChunkMeta::MMapChunk>(&meta.value)) {
    VESK_CO_TRY(auto c, co_await MMapChunk::open(std::filesystem::path(m->path), m->data_len));
    co_return std::unique_ptr<Chunk>(std::move(c));
  }
  if (auto* s = std::get_if<ChunkMeta::SharedMemChunk>(&meta.value)) {
    VESK_CO_TRY(auto c, SharedMemChunk::make(s->capacity, s->data_len, s->unique_id));
    co_return std::unique_ptr<Chunk>(std::move(c));
  }
  // The description was taken by value, so its vector can be moved into the new buffer.
  auto& mem = std::get<ChunkMeta::MemChunk>(meta.value);
  co_return std::unique_ptr<Chunk>(std::make_unique<MemChunk>(std::move(mem.bytes)));
}

}  // namespace vesk_chunk_lib
