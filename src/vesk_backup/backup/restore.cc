/*
 * Registers each new restore under its id and hands out a task that shares the registered status
 * handle, so a lookup by id follows the run while it goes on and still finds its outcome
 * afterwards. Creating, looking up and checking scan the list under one mutex; the run itself
 * holds no lock of the manager.
 */
#include "vesk_backup/backup/restore.h"

#include "vesk_base/base/log.h"

namespace vesk_backup {
namespace {
constexpr std::string_view kTarget = "vesk_backup::backup::restore";
}  // namespace

ZarvyResult<UniRestoreTask> RestoreManager::create_uni_restore_task(const UniRestoreParams& params) {
  RestoreStatusManager status;
  std::lock_guard l(mu_);
  for (const auto& [id, _] : tasks_) {
    if (id == params.id) {
      std::string msg = "restore task already exists! task=" + params.id;
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::AlreadyExists, std::move(msg));
    }
  }
  // Copying the handle copies a pointer, not the record, so the list entry and the task below
  // report through the same status.
  tasks_.emplace_back(params.id, status);
  return UniRestoreTask(params.id, status, tracker_);
}

Task<ZarvyResult<void>> RestoreManager::run_uni_restore(UniRestoreParams params) {
  VESK_CO_TRY(UniRestoreTask task, create_uni_restore_task(params));
  co_return co_await task.run(std::move(params));
}

ZarvyResult<RestoreStatus> RestoreManager::get_task_status(const std::string& id) const {
  std::lock_guard l(mu_);
  for (const auto& [tid, status] : tasks_)
    if (tid == id) return status.status();
  std::string msg = "backup task not exists! task=" + id;
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::NotFound, std::move(msg));
}

bool RestoreManager::has_task(const std::string& id) const {
  std::lock_guard l(mu_);
  for (const auto& [tid, _] : tasks_)
    if (tid == id) return true;
  return false;
}

}  // namespace vesk_backup
