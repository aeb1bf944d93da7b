// One remote restore: download the archive into the task's own work folder
// {temp}/restore/<id> (one ZIP file, then unpacked, or a folder of files), run the uni restore
// over that folder into the stores, report each phase to the task's status, and remove the
// work folder at the end, whatever the outcome.
//
//   RemoteRestoreTask t("t1", settings);        // made and listed by the manager
//   t.start(params);                            // spawns the run and returns at once
//   co_await t.abort();                         // cancel, wait, remove the work folder
//
// The work folder is emptied before the download: only this task writes there. An abort sets
// the flag the blocking jobs read, cancels the run at its next suspension point (a run whose
// handle is stored after the abort reads the flag and stops at once), waits `abort_wait` (5 s)
// and then until no blocking job of the task runs, and only then removes the work folder, so
// nothing is written there afterwards. What the uni restore already stored stays: every store
// write is atomic and checked.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_backup/archive_download/file_downloader.h"
#include "vesk_backup/archive_download/helper.h"
#include "vesk_backup/backup/uni_restore_task.h"
#include "vesk_backup/remote_restore/status.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {

struct RemoteRestoreSettings {
  // The process's temporary folder; the work folders lie in <temp_dir>/restore.
  std::filesystem::path temp_dir;
  // The device's root: the default restore root, and the bound for a given one.
  std::filesystem::path device_root;
  // Trusted roots for https in PEM; the system's when absent.
  std::optional<std::string> ca_file;
  std::chrono::steady_clock::duration abort_wait = std::chrono::seconds(5);
  TrackerFactory tracker = default_tracker_factory();

  // {root}/tmp and the bound root of the process.
  static RemoteRestoreSettings defaults();
};

class RemoteRestoreTask {
 public:
  RemoteRestoreTask(std::string id, std::shared_ptr<const RemoteRestoreSettings> settings);

  const std::string& id() const { return id_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::filesystem::path& archive_file() const { return archive_file_; }
  const RemoteRestoreStatusManager& status() const { return status_; }

  // Spawns the run, detached; its outcome goes to the status and the log. Once per task.
  ZarvyResult<void> start(RemoteRestoreParams params) const;
  vesk_runtime::Task<void> abort() const;
  vesk_runtime::Task<void> clean_temp_data() const;

 private:
  // The run holds its own copy of the task: the listed one may go with an abort.
  static vesk_runtime::Task<ZarvyResult<void>> body(RemoteRestoreTask self, RemoteRestoreParams params);
  vesk_runtime::Task<ZarvyResult<void>> run_inner(RemoteRestoreParams params) const;
  static vesk_runtime::Task<void> report(std::string id, vesk_runtime::JoinHandle<ZarvyResult<void>> run);

  struct Handle {
    std::mutex mu;
    std::optional<vesk_runtime::JoinHandle<ZarvyResult<void>>> run;
  };

  std::string id_;
  std::filesystem::path work_dir_;
  std::filesystem::path archive_file_;
  std::shared_ptr<const RemoteRestoreSettings> settings_;
  RemoteRestoreStatusManager status_;
  std::shared_ptr<Handle> handle_;
  TaskAbortHandler abort_flag_;
  BlockingJobs jobs_;
};

}  // namespace vesk_backup
