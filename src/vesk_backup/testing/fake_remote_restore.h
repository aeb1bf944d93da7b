// A remote-restore manager for tests of the bind service: tasks are listed and started at
// once, their status is whatever the test sets, and an abort waits a configurable settle time
// before the task leaves the list. It keeps the real manager's texts and codes.
//
//   auto fake = std::make_shared<FakeRemoteRestoreManager>(std::chrono::milliseconds(100));
//   fake->set_status("t1", status);        // e.g. phase Download with a progress object
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk_backup/restore/remote_restore.h"

namespace vesk_backup::testing {

class FakeRemoteRestoreManager final : public RemoteRestoreManager {
 public:
  explicit FakeRemoteRestoreManager(std::chrono::steady_clock::duration abort_wait = std::chrono::seconds(5))
      : abort_wait_(abort_wait) {}

  std::vector<std::string> get_tasks() const override;
  ZarvyResult<void> start_remote_restore(RemoteRestoreParams params) override;
  ZarvyResult<RemoteRestoreStatus> get_task_status(std::string_view id) const override;
  Task<ZarvyResult<void>> abort_task(std::string id) override;

  // Replaces a listed task's status; false for an unknown id.
  bool set_status(std::string_view id, RemoteRestoreStatus status);
  // The parameters of every start the manager accepted, in order.
  std::vector<RemoteRestoreParams> started() const;
  // Makes the next start fail with this error (once).
  void fail_next_start(ZarvyError e);

 private:
  struct TaskEntry {
    std::string id;
    RemoteRestoreStatus status;
  };
  std::chrono::steady_clock::duration abort_wait_;
  mutable std::mutex mu_;
  std::vector<TaskEntry> tasks_;
  std::vector<RemoteRestoreParams> started_;
  std::optional<ZarvyError> next_failure_;
};

}  // namespace vesk_backup::testing
