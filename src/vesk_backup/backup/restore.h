// The uni restore tasks made through one manager, kept by id for their status after they end.
//
//   auto m = std::make_shared<RestoreManager>();
//   VESK_CO_TRY(co_await m->run_uni_restore(params));          // AlreadyExists for a known id
//   VESK_TRY(RestoreStatus s, m->get_task_status(params.id));  // NotFound for an unknown one
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk_backup/backup/uni_restore_task.h"

namespace vesk_backup {

class RestoreManager {
 public:
  explicit RestoreManager(TrackerFactory tracker = default_tracker_factory()) : tracker_(std::move(tracker)) {}

  ZarvyResult<UniRestoreTask> create_uni_restore_task(const UniRestoreParams& params);
  Task<ZarvyResult<void>> run_uni_restore(UniRestoreParams params);
  ZarvyResult<RestoreStatus> get_task_status(const std::string& id) const;
  // Whether a task of this id was created; a status reader that may come before the task
  // asks this first, so its miss is no error.
  bool has_task(const std::string& id) const;

 private:
  TrackerFactory tracker_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, RestoreStatusManager>> tasks_;  // only grows
};

}  // namespace vesk_backup
