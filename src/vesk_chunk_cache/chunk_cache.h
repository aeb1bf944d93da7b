// The local chunk cache: data chunks kept on disk, one file per chunk named after its id, handed
// out and taken in as chunk buffers. Not the transport's in-memory chunk cache.
//
//   VESK_CO_TRY(auto cache, co_await create_local_chunk_cache(root / "data", ""));
//   VESK_CO_TRY(co_await cache->put_chunk(id, std::make_unique<MemChunk>(bytes)));  // checked
//   bool have = co_await cache->is_exist(id);                 // a file of the id's length
//   VESK_CO_TRY(auto c, co_await cache->get_chunk(id, ChunkType::MMapChunk));
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vesk_chunk_lib/chunk.h"

namespace vesk_chunk_cache {

using vesk_base::ChunkId;
using vesk_base::ZarvyResult;
using vesk_chunk_lib::Chunk;
using vesk_chunk_lib::ChunkMeta;
using vesk_chunk_lib::ChunkMut;
using vesk_runtime::Task;

// How a chunk is handed out: its bytes in memory (0) or a mapping of its file (any other value).
enum class ChunkType : uint8_t { MemChunk = 0, MMapChunk = 1 };
inline ChunkType chunk_type_from_code(uint8_t code) { return code == 0 ? ChunkType::MemChunk : ChunkType::MMapChunk; }

// Usable from any thread; holds no state besides its folder.
class ChunkCache {
 public:
  virtual ~ChunkCache() = default;
  // NotFound when the chunk's file is missing; the file is not checked.
  virtual Task<ZarvyResult<std::unique_ptr<Chunk>>> get_chunk(const ChunkId& id, ChunkType type) = 0;
  // A zero-filled file of the chunk's length, mapped for writing; AlreadyExists when present.
  virtual Task<ZarvyResult<std::unique_ptr<ChunkMut>>> new_chunk(const ChunkId& id) = 0;
  // A missing chunk is success; a failed removal is IoError.
  virtual Task<ZarvyResult<void>> delete_chunk(const ChunkId& id) = 0;
  // Stores the chunk after checking its length and hash against `id` (InvalidData). The file
  // appears whole under its name or not at all; a present file of the wrong length is replaced.
  virtual Task<ZarvyResult<void>> put_chunk(const ChunkId& id, std::unique_ptr<Chunk> chunk) = 0;
  // True when the chunk's file exists with the id's length.
  virtual Task<bool> is_exist(const ChunkId& id) = 0;
  virtual Task<ZarvyResult<ChunkMeta>> get_chunk_meta(const ChunkId& id, ChunkType type) = 0;
};

// The cache below <data_dir>/chunk-cache/<isolate, or "default">, created when missing
// (IoError "create chunk cache local dir error! dir=..."). InvalidParam for an isolate that is
// not one plain folder name.
Task<ZarvyResult<std::unique_ptr<ChunkCache>>> create_local_chunk_cache(const std::filesystem::path& data_dir,
                                                                        const std::string& isolate);

}  // namespace vesk_chunk_cache
