/*
 * Keeps remote-restore tasks as plain list entries and restores nothing: a start adds an entry
 * with a default status, set_status overwrites it and an abort removes it. One mutex guards the
 * tasks, the accepted parameters and the pending failure. Results are copies, so later calls don't
 * change what a caller holds.
 */
#include "vesk_backup/testing/fake_remote_restore.h"

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup::testing {

using vesk_base::ZarvyErrorCode;

std::vector<std::string> FakeRemoteRestoreManager::get_tasks() const {
  std::lock_guard g(mu_);
  std::vector<std::string> ids;
  for (const auto& t : tasks_) ids.push_back(t.id);
  return ids;
}

ZarvyResult<void> FakeRemoteRestoreManager::start_remote_restore(RemoteRestoreParams params) {
  std::lock_guard g(mu_);
  // A pending failure is used up before the duplicate check and leaves both lists untouched, so a
  // retry with the same parameters can succeed.
  if (next_failure_) {
    ZarvyError e = std::move(*next_failure_);
    next_failure_.reset();
    return e;
  }
  // Ids are compared with listed tasks only, so an aborted id can be started again.
  for (const auto& t : tasks_) {
    if (t.id == params.id) {
      return ZarvyError(ZarvyErrorCode::AlreadyExists, "remote restore task already exists! task=" + params.id);
    }
  }
  // Copy the id before params is moved from on the next line.
  tasks_.push_back(TaskEntry{params.id, RemoteRestoreStatus{}});
  started_.push_back(std::move(params));
  return {};
}

ZarvyResult<RemoteRestoreStatus> FakeRemoteRestoreManager::get_task_status(std::string_view id) const {
  std::lock_guard g(mu_);
  for (const auto& t : tasks_) {
    if (t.id == id) return t.status;
  }
  return task_not_found(id);
}

Task<ZarvyResult<void>> FakeRemoteRestoreManager::abort_task(std::string id) {
  {
    // The lock ends with this block, before the co_await: held across the wait it would block
    // other callers, and the coroutine might resume on another thread. The task is therefore
    // already gone from the list while the abort is still waiting.
    std::lock_guard g(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const TaskEntry& t) { return t.id == id; });
    if (it == tasks_.end()) co_return task_not_found(id);
    tasks_.erase(it);
  }
  co_await vesk_runtime::sleep(abort_wait_);
  co_return ZarvyResult<void>{};
}

bool FakeRemoteRestoreManager::set_status(std::string_view id, RemoteRestoreStatus status) {
  std::lock_guard g(mu_);
  for (auto& t : tasks_) {
    if (t.id == id) {
      t.status = std::move(status);
      return true;
    }
  }
  return false;
}

std::vector<RemoteRestoreParams> FakeRemoteRestoreManager::started() const {
  std::lock_guard g(mu_);
  return started_;
}

void FakeRemoteRestoreManager::fail_next_start(ZarvyError e) {
  std::lock_guard g(mu_);
  // A second call before the next start replaces the earlier error.
  next_failure_ = std::move(e);
}

}  // namespace vesk_backup::testing
