/*
 * Keeps the list of remote restore tasks and passes calls on to the task with the given id.
 * Starting checks the parameters, lists a task and then runs it; aborting takes the task off the
 * list before waiting for it. The mutex guards the list, and a task object is a handle: the copy
 * that is started and the copy in the list report on the same run.
 */
#include "vesk_backup/remote_restore/manager.h"

#include <system_error>

#include "vesk_backup/remote_restore/def.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_backup {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

namespace {

constexpr std::string_view kTarget = "vesk_backup::remote_restore::manager";
constexpr std::string_view kTaskTarget = "vesk_backup::remote_restore::task";

void remove_stale_work_dirs(const fs::path& restore_dir) {
  std::error_code ec;
  if (!fs::is_directory(restore_dir, ec)) return;
  // Each deletion reports into its own error code, so a folder that can't be removed is logged and
  // the loop goes on; a failure to read the listing ends it.
  for (fs::directory_iterator it(restore_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) {
      VESK_LOG_ERROR(kTarget, "remove stale restore work dir failed! {}, {}", it->path().string(), rm.message());
    } else {
      VESK_LOG_WARN(kTarget, "removed stale restore work dir of an earlier process: {}", it->path().string());
    }
  }
}

}  // namespace

StandardRemoteRestoreManager::StandardRemoteRestoreManager(RemoteRestoreSettings settings)
    : settings_(std::make_shared<const RemoteRestoreSettings>(std::move(settings))) {
  remove_stale_work_dirs(settings_->temp_dir / "restore");
}

std::vector<std::string> StandardRemoteRestoreManager::get_tasks() const {
  std::lock_guard g(mu_);
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& t : tasks_) ids.push_back(t.id());
  return ids;
}

ZarvyResult<RemoteRestoreTask> StandardRemoteRestoreManager::create_remote_restore_task(const RemoteRestoreParams& params) {
  VESK_TRY(check_remote_restore_params(params, settings_->device_root));
  RemoteRestoreTask task(params.id, settings_);
  std::error_code ec;
  if (fs::is_directory(task.work_dir(), ec)) {
    VESK_LOG_WARN(kTaskTarget, "local archive dir exists already! {}", task.work_dir().string());
  }
  // The search and the insertion share one lock, so two calls with the same id can't both find it
  // free.
  std::lock_guard g(mu_);
  for (const auto& t : tasks_) {
    if (t.id() == params.id) {
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::AlreadyExists,
                                     "remote restore task already exists! task=" + params.id);
    }
  }
  tasks_.push_back(task);
  return task;
}

ZarvyResult<void> StandardRemoteRestoreManager::start_remote_restore(RemoteRestoreParams params) {
  VESK_TRY(RemoteRestoreTask task, create_remote_restore_task(params));
  return task.start(std::move(params));
}

ZarvyResult<RemoteRestoreStatus> StandardRemoteRestoreManager::get_task_status(std::string_view id) const {
  std::lock_guard g(mu_);
  for (const auto& t : tasks_) {
    // The status takes its own lock while mu_ is held, so code running under that lock must not
    // call back into this manager.
    if (t.id() == id) return t.status().status();
  }
  return task_not_found(id);
}

// The id is taken by value because the coroutine may outlive the caller's string.
Task<ZarvyResult<void>> StandardRemoteRestoreManager::abort_task(std::string id) {
  std::optional<RemoteRestoreTask> task;
  {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].id() != id) continue;
      task = std::move(tasks_[i]);
      if (i + 1 != tasks_.size()) tasks_[i] = std::move(tasks_.back());
      tasks_.pop_back();
      break;
    }
  }
  // The list's lock is released by now: the wait can last seconds, and a coroutine may resume on
  // another thread, which must not unlock a std::mutex it did not lock.
  if (!task) co_return task_not_found(id);
  co_await task->abort();
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
