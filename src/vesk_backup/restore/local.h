// What a restore writes into the device: key-data files below the restore's root folder, named
// objects into the object blob store and chunks into the local chunk cache.
//
//   VESK_CO_TRY(auto r, co_await StackLocalObjectRestorer::create(root, ""));
//   VESK_CO_TRY(co_await r->restore_file("etc/desc/device.desc", std::move(data)));
//   VESK_CO_TRY(co_await r->restore_chunk(chunk_id, std::move(entry)));   // checked by the cache
//
// restore_file refuses a path that is absolute or climbs above the root; it writes a temporary
// file beside the target, syncs it and renames it over the target, so a failed write leaves
// the previous copy (often an identity file) whole. A new file is created 0600 and new folders
// 0700; a replaced file keeps its mode.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vesk_backup/data/loader.h"
#include "vesk_chunk_cache/chunk_cache.h"
#include "vesk_noc/blob/blob.h"

namespace vesk_backup {

class ObjectRestorer {
 public:
  virtual ~ObjectRestorer() = default;
  virtual Task<ZarvyResult<void>> restore_file(const std::filesystem::path& inner_path, ObjectPackInnerFileData data) const = 0;
  virtual Task<ZarvyResult<void>> restore_object(const vesk_base::ObjectId& id, ObjectArchiveInnerFile file) const = 0;
  virtual Task<ZarvyResult<void>> restore_chunk(const vesk_base::ChunkId& id, ObjectArchiveInnerFile file) const = 0;
};

struct StackLocalObjectComponents {
  std::unique_ptr<vesk_noc::BlobStorage> object_storage;
  std::unique_ptr<vesk_chunk_cache::ChunkCache> chunk_storage;

  // <root>/data[/<isolate>]/named-object-cache, and <root>/data/chunk-cache/<isolate or default>.
  static Task<ZarvyResult<StackLocalObjectComponents>> create(const std::filesystem::path& root, const std::string& isolate);
  static Task<ZarvyResult<std::unique_ptr<vesk_noc::BlobStorage>>> create_object_storage(const std::filesystem::path& root,
                                                                                          const std::string& isolate);
  static Task<ZarvyResult<std::unique_ptr<vesk_chunk_cache::ChunkCache>>> create_chunk_storage(
      const std::filesystem::path& root, const std::string& isolate);
};

// Lexically below the top: relative, and no ".." climbs above where it started ("a/../b"
// passes, "../x" does not). A NUL anywhere refuses the path.
bool is_path_inside(const std::filesystem::path& inner);

class StackLocalObjectRestorer final : public ObjectRestorer {
 public:
  // InvalidParam for an isolate that is not one plain folder name; store errors unchanged.
  static Task<ZarvyResult<std::shared_ptr<StackLocalObjectRestorer>>> create(std::filesystem::path root, std::string isolate);

  Task<ZarvyResult<void>> restore_file(const std::filesystem::path& inner_path, ObjectPackInnerFileData data) const override;
  Task<ZarvyResult<void>> restore_object(const vesk_base::ObjectId& id, ObjectArchiveInnerFile file) const override;
  Task<ZarvyResult<void>> restore_chunk(const vesk_base::ChunkId& id, ObjectArchiveInnerFile file) const override;

  StackLocalObjectRestorer(StackLocalObjectComponents c, std::filesystem::path root, std::string isolate)
      : c_(std::move(c)), root_(std::move(root)), isolate_(std::move(isolate)) {}

 private:
  StackLocalObjectComponents c_;
  std::filesystem::path root_;
  std::string isolate_;
};

}  // namespace vesk_backup
