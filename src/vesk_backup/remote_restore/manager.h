// The remote restore manager of the product: tasks by id, each downloading its archive over
// HTTP(S), unpacking it when it is one ZIP file and running the uni restore over it.
//
//   auto m = std::make_shared<StandardRemoteRestoreManager>();   // {root}/tmp, the bound root
//   VESK_TRY(m->start_remote_restore(params));      // listed at once, runs detached
//   VESK_TRY(RemoteRestoreStatus s, m->get_task_status("t1"));
//   co_await m->abort_task("t1");                   // after its 5 s wait and the clean-up
//
// The parameters are checked here too (see remote_restore/def.h), not only by the route.
// Creating the manager removes the work folders a killed process left in {temp}/restore: no
// task of this process can own them yet. A task stays listed after it ended, until aborted;
// removing one moves the last task into its place (A, B, C less A lists C, B).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vesk_backup/remote_restore/task.h"

namespace vesk_backup {

class StandardRemoteRestoreManager final : public RemoteRestoreManager {
 public:
  explicit StandardRemoteRestoreManager(RemoteRestoreSettings settings = RemoteRestoreSettings::defaults());

  std::vector<std::string> get_tasks() const override;
  ZarvyResult<void> start_remote_restore(RemoteRestoreParams params) override;
  ZarvyResult<RemoteRestoreStatus> get_task_status(std::string_view id) const override;
  Task<ZarvyResult<void>> abort_task(std::string id) override;

  ZarvyResult<RemoteRestoreTask> create_remote_restore_task(const RemoteRestoreParams& params);

 private:
  std::shared_ptr<const RemoteRestoreSettings> settings_;
  mutable std::mutex mu_;
  std::vector<RemoteRestoreTask> tasks_;
};

}  // namespace vesk_backup
