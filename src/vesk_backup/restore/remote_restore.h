// The remote-restore manager as the bind service sees it: a list of restore tasks, each known
// by its id, started from the owner's parameters, watched by its status and aborted by id.
// new_remote_restore_manager() gives the product's manager (remote_restore/manager.h), which
// downloads, unpacks and restores; the bind service's route tests use the fake in testing/.
//
//   std::shared_ptr<RemoteRestoreManager> m = new_remote_restore_manager();
//   VESK_TRY(m->start_remote_restore(params));
//   VESK_TRY(RemoteRestoreStatus s, m->get_task_status("t1"));
//   std::string json = s.to_json();                      // {"phase":"Init","result":null,...}
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"
#include "vesk_runtime/task.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;
using vesk_runtime::Task;

// What the owner asks to restore. "id" names the task, "remote_archive" where the archive is
// fetched from; the others are optional (absent or null in JSON means none).
struct RemoteRestoreParams {
  std::string id;
  std::string remote_archive;
  std::optional<std::string> vesk_root;
  std::optional<std::string> isolate;
  std::optional<std::string> password;
};

enum class RemoteRestoreTaskPhase : uint8_t { Init, Download, Unpack, Restore, Complete };

// "Init", "Download", "Unpack", "Restore" or "Complete".
std::string_view to_string(RemoteRestoreTaskPhase phase);

// One task's status. The progress members are the JSON objects of the restore's own records
// (download and unpack progress, restore status); only the current phase's member is filled.
struct RemoteRestoreStatus {
  RemoteRestoreTaskPhase phase = RemoteRestoreTaskPhase::Init;
  // Filled in phase Complete only: success, or the error the task ended with.
  std::optional<ZarvyResult<void>> result;
  std::optional<nlohmann::ordered_json> download_progress;
  std::optional<nlohmann::ordered_json> unpack_progress;
  std::optional<nlohmann::ordered_json> restore_status;

  // Compact JSON, keys "phase", "result" (null, {"Ok":null} or {"Err":<error object>}),
  // "download_progress", "unpack_progress", "restore_status"; a member whose phase is not the
  // current one is written null whatever it holds.
  std::string to_json() const;
};

// Thread-safe: every operation may be called from any task at any time.
class RemoteRestoreManager {
 public:
  virtual ~RemoteRestoreManager() = default;

  // The ids of every listed task, in list order. A task stays listed after it ended, until
  // abort_task removes it.
  virtual std::vector<std::string> get_tasks() const = 0;
  // Creates the task and starts it; an id already listed fails AlreadyExists
  // "remote restore task already exists! task=<id>".
  virtual ZarvyResult<void> start_remote_restore(RemoteRestoreParams params) = 0;
  // No such task: NotFound "backup task not exists! task=<id>".
  virtual ZarvyResult<RemoteRestoreStatus> get_task_status(std::string_view id) const = 0;
  // Takes the task out of the list, stops it, waits for it to settle and removes its
  // temporary data; no such task: NotFound as above.
  virtual Task<ZarvyResult<void>> abort_task(std::string id) = 0;
};

// The product's manager (StandardRemoteRestoreManager) over {root}/tmp and the bound root, or
// over <root>/tmp with <root> as the restore's default and bound.
std::shared_ptr<RemoteRestoreManager> new_remote_restore_manager();
std::shared_ptr<RemoteRestoreManager> new_remote_restore_manager(const std::filesystem::path& root);

// The NotFound error of an unknown task id, logged at error level.
ZarvyError task_not_found(std::string_view id);

}  // namespace vesk_backup
