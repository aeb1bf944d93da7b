// Makes sure the tracker database records a restored chunk as held by the chunk manager:
// dead file positions of the chunk are removed, a missing chunk-manager row is added.
//
//   ChunkTrackerFixer fixer(tracker);
//   VESK_CO_TRY(co_await fixer.try_fix_chunk_pos(chunk_id));
#pragma once

#include <memory>

#include "vesk_base/objects/chunk.h"
#include "vesk_util/cache/tracker_cache.h"

namespace vesk_backup {

class ChunkTrackerFixer {
 public:
  explicit ChunkTrackerFixer(std::shared_ptr<vesk_util::TrackerCache> tracker) : tracker_(std::move(tracker)) {}

  // True when a ChunkManager row with direction Store exists (rows newest first).
  vesk_runtime::Task<vesk_base::ZarvyResult<bool>> check_chunk_pos(const vesk_base::ChunkId& id) const;
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> try_fix_chunk_pos(const vesk_base::ChunkId& id) const;
  // Makes the rows fixed so far durable (they are committed without syncing the disk).
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> sync_to_disk() const {
    return tracker_->sync_to_disk();
  }

 private:
  std::shared_ptr<vesk_util::TrackerCache> tracker_;
};

}  // namespace vesk_backup
