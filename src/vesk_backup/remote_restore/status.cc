/*
 * Records how far one remote restore has come and turns that into a status snapshot. The running
 * side moves the phase forward and hands over that phase's source of progress; a reader gets the
 * phase and the field that belongs to it. The state lies behind s_ with its mutex, which is why
 * the methods can be const and still change it.
 */
#include "vesk_backup/remote_restore/status.h"

#include <cassert>

namespace vesk_backup {

void RemoteRestoreStatusManager::begin_download(ArchiveProgressHolder progress) const {
  std::lock_guard g(s_->mu);
  assert(s_->phase == RemoteRestoreTaskPhase::Init && !s_->download_progress);
  s_->phase = RemoteRestoreTaskPhase::Download;
  s_->download_progress = std::move(progress);
}

void RemoteRestoreStatusManager::begin_unpack(ArchiveProgressHolder progress) const {
  std::lock_guard g(s_->mu);
  assert(!s_->unpack_progress);
  s_->phase = RemoteRestoreTaskPhase::Unpack;
  s_->unpack_progress = std::move(progress);
}

void RemoteRestoreStatusManager::begin_restore(std::string_view task_id, std::shared_ptr<RestoreManager> manager) const {
  std::lock_guard g(s_->mu);
  assert(!s_->restore_status);
  s_->phase = RemoteRestoreTaskPhase::Restore;
  s_->restore_status.emplace(std::string(task_id), std::move(manager));
}

void RemoteRestoreStatusManager::complete(ZarvyResult<void> result) const {
  std::lock_guard g(s_->mu);
  // A run can end from any phase: one that fails before its download goes straight from Init to
  // Complete.
  s_->phase = RemoteRestoreTaskPhase::Complete;
  s_->result = std::move(result);
}

RemoteRestoreTaskPhase RemoteRestoreStatusManager::phase() const {
  std::lock_guard g(s_->mu);
  return s_->phase;
}

RemoteRestoreStatus RemoteRestoreStatusManager::status() const {
  std::lock_guard g(s_->mu);
  RemoteRestoreStatus out;
  out.phase = s_->phase;
  switch (s_->phase) {
    case RemoteRestoreTaskPhase::Init: break;
    case RemoteRestoreTaskPhase::Download:
      // Phase and holder change under one lock, so a reader can't see Download without the holder
      // that begin_download stored.
      out.download_progress = s_->download_progress->get_progress().encode_json();
      break;
    case RemoteRestoreTaskPhase::Unpack:
      out.unpack_progress = s_->unpack_progress->get_progress().encode_json();
      break;
    case RemoteRestoreTaskPhase::Restore: {
      const auto& [id, manager] = *s_->restore_status;
      // The restore manager may not list the id at this moment; the phase is then reported without
      // a restore status.
      if (manager->has_task(id)) {
        if (auto st = manager->get_task_status(id)) out.restore_status = st->encode_json();
      }
      break;
    }
    case RemoteRestoreTaskPhase::Complete: out.result = s_->result; break;
  }
  return out;
}

}  // namespace vesk_backup
