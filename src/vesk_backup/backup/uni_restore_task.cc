/*
 * Runs one restore from loading the archive to the chunk pass and records phase, totals and
 * outcome in the shared status. The outer coroutine times the run and publishes its result whether
 * it worked or not; the inner one does the work and returns at the first failure. One loader and
 * one restorer serve both the key data and the later passes, and the archive's metadata decides
 * whether the key stage has work.
 */
#include "vesk_backup/backup/uni_restore_task.h"

#include <chrono>

#include <fmt/format.h>

#include "vesk_backup/data/local_loader.h"
#include "vesk_backup/key_data/restore.h"
#include "vesk_backup/restore/local.h"
#include "vesk_backup/uni_backup/restore.h"
#include "vesk_base/base/log.h"
#include "vesk_tracker_cache/sqlite/db.h"

namespace vesk_backup {
namespace {
constexpr std::string_view kTarget = "vesk_backup::backup::uni_restore_task";
}  // namespace

std::string UniRestoreParams::debug_string() const {
  return fmt::format("UniRestoreParams {{ id: \"{}\", vesk_root: \"{}\", isolate: \"{}\", archive: \"{}\", password: {} }}", id, vesk_root,
                     isolate, archive.string(),
                     password ? fmt::format("Some({})", password->debug_string()) : std::string("None"));
}

TrackerFactory default_tracker_factory() {
  return [](const std::string& isolate) { return vesk_tracker_cache::TrackerCacheManager::create_tracker_cache(isolate); };
}

Task<ZarvyResult<void>> UniRestoreTask::run(UniRestoreParams params) const {
  VESK_LOG_INFO(kTarget, "will uni restore: {}", params.debug_string());
  const auto start = std::chrono::steady_clock::now();
  const std::string id = params.id;
  ZarvyResult<RestoreResult> r = co_await run_restore(std::move(params));
  std::optional<vesk_base::ZarvyError> err;
  if (!r) err = r.error();
  // The error was copied out first because this move gives r away. The result is stored before the
  // phase changes, so a reader that sees Complete also finds the result.
  status_.on_complete(std::move(r));
  status_.update_phase(RestoreTaskPhase::Complete);
  VESK_LOG_INFO(kTarget, "run uni restore during: task={}, {}ms", id,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (err) co_return std::move(*err);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<RestoreResult>> UniRestoreTask::run_restore(UniRestoreParams params) const {
  status_.update_phase(RestoreTaskPhase::LoadAndVerify);
  VESK_CO_TRY(auto local, co_await ArchiveLocalFileLoader::load(params.archive, params.password));
  std::shared_ptr<BackupDataLoader> loader = std::move(local);
  VESK_CO_TRY(auto meta_value, co_await loader->meta());
  auto meta = ObjectArchiveMeta::from_json_value(meta_value);
  if (!meta) {
    std::string msg = "invalid uni meta info format! " + meta.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, std::move(msg));
  }
  status_.init_stat(*meta);
  status_.update_phase(RestoreTaskPhase::RestoreKeyData);

  VESK_CO_TRY(auto made, co_await StackLocalObjectRestorer::create(std::filesystem::path(params.vesk_root), params.isolate));
  std::shared_ptr<ObjectRestorer> restorer = std::move(made);

  // Filled from the key entries and handed to the passes, so that those chunks stay out of the
  // chunk store; without key entries it stays empty and the key stage is skipped.
  UniRestoreDataFilter filter;
  if (!meta->key_data.empty()) {
    filter.append_key_data_chunks(meta->key_data);
    KeyDataRestoreManager keys(meta->key_data, loader, restorer, status_);
    VESK_CO_TRY(co_await keys.run());
  }

  // Opened only after the key data is done, so a tracker that fails to open ends the run with the
  // key files already written.
  VESK_CO_TRY(auto tracker, tracker_(params.isolate));
  UniRestoreManager passes{params.id, loader, restorer, filter, status_,
                           ChunkTrackerFixer(std::shared_ptr<vesk_util::TrackerCache>(std::move(tracker)))};
  VESK_CO_TRY(co_await passes.run());

  ObjectArchiveIndex index = co_await loader->index();
  co_return RestoreResult{std::move(index), std::move(*meta)};
}

}  // namespace vesk_backup
