#include "vesk_backup/remote_restore/task.h"

#include <cassert>
#include <system_error>

#include "vesk_backup/archive_download/def.h"
#include "vesk_backup/archive_download/folder_downloader.h"
#include "vesk_backup/archive_download/unzip.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_util_core/util/path_util.h"

namespace vesk_backup {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;
using vesk_runtime::Task;

namespace {
constexpr std::string_view kTarget = "vesk_backup::remote_restore::task";
}  // namespace

RemoteRestoreSettings RemoteRestoreSettings::defaults() {
  RemoteRestoreSettings s;
  s.temp_dir = vesk_util::get_temp_path();
  s.device_root = vesk_util::get_vesk_root_path();
  return s;
}

RemoteRestoreTask::RemoteRestoreTask(std::string id, std::shared_ptr<const RemoteRestoreSettings> settings)
    : id_(std::move(id)),
      work_dir_(settings->temp_dir / "restore" / id_),
      archive_file_(work_dir_ / "archive"),
      settings_(std::move(settings)),
      handle_(std::make_shared<Handle>()) {}

ZarvyResult<void> RemoteRestoreTask::start(RemoteRestoreParams params) const {
  assert(status_.phase() == RemoteRestoreTaskPhase::Init);
  auto run = vesk_runtime::spawn(body(*this, std::move(params)));
  {
    std::lock_guard g(handle_->mu);
    assert(!handle_->run);
    handle_->run = run;
  }
  // An abort that came before the handle was stored found nothing to cancel: it is read here.
  if (abort_flag_.is_aborted()) run.abort();
  vesk_runtime::spawn(report(id_, std::move(run)));
  return {};
}

Task<void> RemoteRestoreTask::report(std::string id, vesk_runtime::JoinHandle<ZarvyResult<void>> run) {
  auto outcome = co_await run.join();
  if (!outcome && outcome.error().code() == ZarvyErrorCode::Aborted) {
    std::string msg = "The restore task has been aborted! " + id;
    VESK_LOG_WARN(kTarget, "{}", msg);
    outcome = ZarvyError(ZarvyErrorCode::Aborted, std::move(msg));
  }
  if (outcome) {
    VESK_LOG_INFO(kTarget, "run remote restore task complete! task={}", id);
  } else {
    VESK_LOG_ERROR(kTarget, "run remote restore task failed! task={}, {}", id, outcome.error().to_string());
  }
}

Task<ZarvyResult<void>> RemoteRestoreTask::body(RemoteRestoreTask self, RemoteRestoreParams params) {
  ZarvyResult<void> result = co_await self.run_inner(std::move(params));
  // A run stopped by the abort ends where the cancel would have left it: not complete.
  if (result || result.error().code() != ZarvyErrorCode::Aborted) self.status_.complete(result);
  co_await self.clean_temp_data();
  co_return result;
}

Task<ZarvyResult<void>> RemoteRestoreTask::run_inner(RemoteRestoreParams params) const {
  RemoteArchiveInfo info = RemoteArchiveInfo::parse(params.remote_archive);
  fs::path work = work_dir_;
  // The run may be cancelled while this job is already posted, and the job is not: an abort that
  // came first must find no work area made after its clean-up.
  auto prepare = [work, aborted = abort_flag_]() -> ZarvyResult<void> {
    VESK_TRY(aborted.check_aborted());
    std::error_code ec;
    // Only this task writes here: whatever an earlier run left is not trusted.
    fs::remove_all(work, ec);
    if (!ec) fs::create_directories(work, ec);
    if (ec) return ZarvyError(ZarvyErrorCode::IoError, ec.message());
    return {};
  };
  auto prepared = co_await jobs_.run(std::move(prepare));
  if (!prepared && prepared.error().code() == ZarvyErrorCode::Aborted) co_return prepared.error();
  if (!prepared) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                                      "create local archive dir failed! " + work_dir_.string() + ", " + prepared.error().msg());
  }
  DownloadOptions options{settings_->ca_file, jobs_};
  if (info.kind == RemoteArchiveInfo::Kind::Folder) {
    ArchiveProgressHolder progress;
    status_.begin_download(progress);
    VESK_LOG_INFO(kTarget, "will download archive to local dir: {} -> {}", info.url.log_text(), work_dir_.string());
    VESK_CO_TRY(co_await ArchiveFolderDownloader(info.url, work_dir_, options).download(progress));
  } else {
    VESK_CO_TRY(vesk_async_h1::Url url, info.url.parse_url());
    ArchiveProgressHolder progress;
    status_.begin_download(progress);
    VESK_LOG_INFO(kTarget, "will download archive to local file: {} -> {}", url.log_text(), archive_file_.string());
    VESK_CO_TRY(co_await ArchiveFileDownloader(std::move(url), archive_file_, options).download(progress));
    ArchiveProgressHolder unpack;
    status_.begin_unpack(unpack);
    VESK_LOG_INFO(kTarget, "will extract archive to local dir: {} -> {}", archive_file_.string(), work_dir_.string());
    VESK_CO_TRY(co_await ArchiveUnzip(archive_file_, work_dir_, jobs_).unzip(unpack, abort_flag_));
  }
  auto manager = std::make_shared<RestoreManager>(settings_->tracker);
  UniRestoreParams p;
  p.id = id_;
  p.vesk_root = params.vesk_root ? *params.vesk_root : settings_->device_root.string();
  p.isolate = params.isolate ? *params.isolate : std::string();
  p.archive = work_dir_;
  if (params.password) p.password = ProtectedPassword::from_str(*params.password);
  status_.begin_restore(id_, manager);
  co_return co_await manager->run_uni_restore(std::move(p));
}

Task<void> RemoteRestoreTask::clean_temp_data() const {
  fs::path archive = archive_file_;
  fs::path work = work_dir_;
  auto job = [archive, work] {
    std::error_code ec;
    if (fs::is_regular_file(archive, ec)) {
      if (fs::remove(archive, ec); ec) {
        VESK_LOG_ERROR(kTarget, "remove temp archive file failed! {}, {}", archive.string(), ec.message());
      } else {
        VESK_LOG_INFO(kTarget, "remove temp archive file success! {}", archive.string());
      }
    }
    if (fs::is_directory(work, ec)) {
      if (fs::remove_all(work, ec); ec) {
        VESK_LOG_ERROR(kTarget, "remove temp archive dir failed! {}, {}", work.string(), ec.message());
      } else {
        VESK_LOG_INFO(kTarget, "remove temp archive dir success! {}", work.string());
      }
    }
  };
  co_await vesk_runtime::spawn_blocking(std::move(job));
}

Task<void> RemoteRestoreTask::abort() const {
  VESK_LOG_WARN(kTarget, "will cancel restore task: {}", id_);
  abort_flag_.abort();
  std::optional<vesk_runtime::JoinHandle<ZarvyResult<void>>> run;
  {
    std::lock_guard g(handle_->mu);
    run = std::move(handle_->run);
    handle_->run.reset();
  }
  if (run) run->abort();
  co_await vesk_runtime::sleep(settings_->abort_wait);
  // A blocking job (the unpack, a block write) is not interrupted by the cancel: the work area
  // is removed only once the last one has ended, so none writes into it afterwards.
  co_await jobs_.wait_idle();
  VESK_LOG_WARN(kTarget, "cancel restore task complete, now will clean temp data! {}", id_);
  co_await clean_temp_data();
}

}  // namespace vesk_backup
