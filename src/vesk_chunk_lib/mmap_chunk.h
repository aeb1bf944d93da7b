// Chunks over a memory-mapped file: MMapChunk maps a whole file read-only, MMapChunkMut maps
// it read-write at a fixed capacity. The file work of opening runs on the blocking pool.
//
//   VESK_CO_TRY(auto c, co_await MMapChunk::open("/d/chunk", std::nullopt));
//   VESK_CO_TRY(auto m, co_await MMapChunkMut::open("/d/new", 4096, std::nullopt));
//   VESK_CO_TRY(size_t n, co_await m->write(bytes));   // at most 4096 - pos bytes
//
// An empty file is an empty chunk (no mapping is made, since a mapping cannot be empty).
// Dropping a buffer unmaps it; an MMapChunkMut is not flushed on drop, its pages reach the file
// through the shared mapping.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vesk_chunk_lib/chunk.h"

namespace vesk_chunk_lib {

namespace internal {
// A whole-file shared mapping; length 0 holds no mapping.
class Mapping {
 public:
  Mapping() = default;
  Mapping(uint8_t* base, size_t len) : base_(base), len_(len) {}
  Mapping(Mapping&& o) noexcept : base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
  uint8_t* base() const { return base_; }
  size_t len() const { return len_; }

 private:
  uint8_t* base_ = nullptr;
  size_t len_ = 0;
};
}  // namespace internal

class MMapChunk final : public Chunk {
 public:
  // Failed "[file:line] open <path> failed.err <e>" or "... create file <path> map failed.err
  // <e>". A data length above the file's gives the file's.
  static Task<ZarvyResult<std::unique_ptr<MMapChunk>>> open(std::filesystem::path path,
                                                            std::optional<uint32_t> data_len);
  static ZarvyResult<std::unique_ptr<MMapChunk>> open_sync(const std::filesystem::path& path,
                                                           std::optional<uint32_t> data_len);

  ByteSpan deref() const override { return {map_.base(), map_.len()}; }
  ChunkMeta get_chunk_meta() const override;
  uint64_t get_len() const override { return map_.len(); }
  Bytes into_vec() && override { return Bytes(map_.base(), map_.base() + map_.len()); }
  const std::string& path() const { return path_; }

 private:
  MMapChunk(internal::Mapping map, std::string path, uint64_t data_len);
  internal::Mapping map_;
  std::string path_;
};

class MMapChunkMut final : public ChunkMut {
 public:
  // Creates a missing file; sets the file's length to `capacity` (growing with zeros or
  // cutting); the data length is the given one, else the file's former length, never above the
  // capacity.
  static Task<ZarvyResult<std::unique_ptr<MMapChunkMut>>> open(std::filesystem::path path, uint64_t capacity,
                                                               std::optional<uint64_t> data_len);
  static ZarvyResult<std::unique_ptr<MMapChunkMut>> open_sync(const std::filesystem::path& path, uint64_t capacity,
                                                              std::optional<uint64_t> data_len);

  ByteSpan deref() const override { return {map_.base(), map_.len()}; }
  ChunkMeta get_chunk_meta() const override;
  uint64_t get_len() const override { return data_len_; }
  Bytes into_vec() && override { return Bytes(map_.base(), map_.base() + data_len_); }
  const std::string& path() const { return path_; }

  Task<ZarvyResult<void>> reset() override {
    pos_ = 0;
    co_return ZarvyResult<void>{};
  }
  // At or past the mapping's end nothing is written and 0 returned.
  Task<ZarvyResult<size_t>> write(ByteSpan src) override { co_return write_sync(src); }
  // Writes the whole mapping back to the file and waits for the disk.
  Task<ZarvyResult<void>> flush() override { co_return flush_sync(); }
  size_t write_sync(ByteSpan src);
  ZarvyResult<void> flush_sync();

 private:
  MMapChunkMut(internal::Mapping map, std::string path, uint64_t data_len);
  internal::Mapping map_;
  std::string path_;
};

}  // namespace vesk_chunk_lib
