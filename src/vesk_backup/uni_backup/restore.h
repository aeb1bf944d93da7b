// The object pass and the chunk pass of a uni restore: every object of the archive into the
// blob store, then every chunk into the chunk cache with its tracker row, skipping the chunks
// that carried key data.
//
//   UniRestoreManager m{id, loader, restorer, filter, status, ChunkTrackerFixer(tracker)};
//   VESK_CO_TRY(co_await m.run());
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "vesk_backup/backup/status.h"
#include "vesk_backup/restore/local.h"
#include "vesk_backup/uni_backup/chunk_fix.h"

namespace vesk_backup {

// The chunk ids that the chunk pass skips; copies share one set.
class UniRestoreDataFilter {
 public:
  UniRestoreDataFilter();
  void append_key_data_chunks(const std::vector<KeyDataMeta>& list) const;
  bool filter_chunk(const vesk_base::ChunkId& id) const;

 private:
  struct Hash {
    size_t operator()(const vesk_base::ChunkId& id) const;
  };
  struct Shared {
    mutable std::mutex mu;
    std::unordered_set<vesk_base::ChunkId, Hash> ids;
  };
  std::shared_ptr<Shared> s_;
};

struct UniRestoreManager {
  std::string id;
  std::shared_ptr<BackupDataLoader> loader;
  std::shared_ptr<ObjectRestorer> restorer;
  UniRestoreDataFilter filter;
  RestoreStatusManager status;
  ChunkTrackerFixer fixer;

  Task<ZarvyResult<void>> run() const;
};

}  // namespace vesk_backup
