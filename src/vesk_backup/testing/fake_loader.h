// A BackupDataLoader over entries held in memory, for tests of the restore passes: objects and
// chunks in walk order, and a way to make a walk fail at a given step.
//
//   auto loader = std::make_shared<FakeBackupDataLoader>();
//   loader->chunks.push_back({chunk_id, bytes});
//   loader->fail_object_at = 1;   // the second next_object fails
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "vesk_backup/data/loader.h"

namespace vesk_backup::testing {

class FakeBackupDataLoader final : public BackupDataLoader {
 public:
  std::vector<std::pair<vesk_base::ObjectId, Bytes>> objects;
  std::vector<std::pair<vesk_base::ChunkId, Bytes>> chunks;
  nlohmann::ordered_json meta_value = nullptr;
  std::optional<size_t> fail_object_at;
  // Every call, in order ("reset_object", "next_object", "get_chunk", ...).
  mutable std::vector<std::string> calls;

  Task<ZarvyResult<ObjectArchiveVerifyResult>> verify() const override;
  Task<ObjectArchiveIndex> index() const override;
  Task<ZarvyResult<nlohmann::ordered_json>> meta() const override;
  Task<void> reset_object() const override;
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ObjectId, ObjectArchiveInnerFile>>>> next_object() const override;
  Task<void> reset_chunk() const override;
  Task<ZarvyResult<std::optional<std::pair<vesk_base::ChunkId, ObjectArchiveInnerFile>>>> next_chunk() const override;
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_object(const vesk_base::ObjectId& id) const override;
  Task<ZarvyResult<std::optional<ObjectArchiveInnerFile>>> get_chunk(const vesk_base::ChunkId& id) const override;

 private:
  mutable size_t next_object_ = 0;
  mutable size_t next_chunk_ = 0;
};

}  // namespace vesk_backup::testing
