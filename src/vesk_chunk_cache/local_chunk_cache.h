// The one ChunkCache: a folder holding, for a chunk whose id text is T (n characters),
// the file <root>/<T[n-2..n)>/<T[n-4..n-2)>/<T[0..n-4)> with exactly the chunk's bytes.
//
//   SingleDiskChunkCache cache("/vesk/data/chunk-cache/default");
//   auto path = cache.get_file_path(id, false);   // .../Pq/k3/X for an id "Xk3Pq"
//
// A put writes a temporary file beside the final name, hashing the bytes as they pass, and
// renames it into place only when length and hash match the id: a put cut short (an abort, a
// kill, a full disk) never leaves a file under the chunk's name. Two puts of one chunk may run
// at once; each writes its own temporary file and the last rename wins with the same bytes.
#pragma once

#include <filesystem>
#include <utility>

#include "vesk_chunk_cache/chunk_cache.h"

namespace vesk_chunk_cache {

class SingleDiskChunkCache final : public ChunkCache {
 public:
  explicit SingleDiskChunkCache(std::filesystem::path root) : root_(std::move(root)) {}

  Task<ZarvyResult<std::unique_ptr<Chunk>>> get_chunk(const ChunkId& id, ChunkType type) override;
  Task<ZarvyResult<std::unique_ptr<ChunkMut>>> new_chunk(const ChunkId& id) override;
  Task<ZarvyResult<void>> delete_chunk(const ChunkId& id) override;
  Task<ZarvyResult<void>> put_chunk(const ChunkId& id, std::unique_ptr<Chunk> chunk) override;
  Task<bool> is_exist(const ChunkId& id) override;
  Task<ZarvyResult<ChunkMeta>> get_chunk_meta(const ChunkId& id, ChunkType type) override;

  // The chunk's file by the layout rule; with `create_dir` its folder is made when missing (a
  // failure is logged and shows as the failure of the open that follows).
  std::filesystem::path get_file_path(const ChunkId& id, bool create_dir) const;
  // The put's whole file work, on the calling thread.
  ZarvyResult<void> put_chunk_sync(const ChunkId& id, Chunk& chunk) const;
  bool is_exist_sync(const ChunkId& id) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  // The same, and whether this call made the chunk's folder.
  std::pair<std::filesystem::path, bool> file_path(const ChunkId& id, bool create_dir) const;

  std::filesystem::path root_;
};

}  // namespace vesk_chunk_cache
