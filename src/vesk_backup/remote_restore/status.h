// The status of one remote restore task: its phase and, for that phase, live handles to what
// reports its progress (the download's or the unpack's record, the uni restore's status
// through its manager) or the final result. A read builds the record from those handles.
//
//   RemoteRestoreStatusManager s;               // shared handle, phase Init
//   s.begin_download(holder);
//   s.status().to_json();   // {"phase":"Download","result":null,"download_progress":{...},...}
//
// Lock order: this status, then the restore manager's list and its status, then a progress
// record; nothing takes them the other way.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk_backup/archive_download/progress.h"
#include "vesk_backup/backup/restore.h"
#include "vesk_backup/restore/remote_restore.h"

namespace vesk_backup {

class RemoteRestoreStatusManager {
 public:
  RemoteRestoreStatusManager() : s_(std::make_shared<Shared>()) {}

  void begin_download(ArchiveProgressHolder progress) const;
  void begin_unpack(ArchiveProgressHolder progress) const;
  void begin_restore(std::string_view task_id, std::shared_ptr<RestoreManager> manager) const;
  void complete(ZarvyResult<void> result) const;
  RemoteRestoreTaskPhase phase() const;
  // In phase Restore before the uni restore is listed, "restore_status" is null.
  RemoteRestoreStatus status() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    RemoteRestoreTaskPhase phase = RemoteRestoreTaskPhase::Init;
    std::optional<ArchiveProgressHolder> download_progress;
    std::optional<ArchiveProgressHolder> unpack_progress;
    std::optional<std::pair<std::string, std::shared_ptr<RestoreManager>>> restore_status;
    std::optional<ZarvyResult<void>> result;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk_backup
