/*
 * Reports a set abort flag as an error and lets a caller wait until the counted jobs have ended.
 */
#include "vesk_backup/archive_download/helper.h"

#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {
constexpr std::string_view kTarget = "vesk_backup::archive_download::helper";
}  // namespace

vesk_base::ZarvyResult<void> TaskAbortHandler::check_aborted() const {
  if (!flag_->load()) return {};
  constexpr std::string_view kMsg = "task already been aborted!";
  VESK_LOG_WARN(kTarget, "{}", kMsg);
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Aborted, std::string(kMsg));
}

// Polls the shared counter; a job started after the zero was read is not waited for.
vesk_runtime::Task<void> BlockingJobs::wait_idle() const {
  while (running_->load() > 0) co_await vesk_runtime::sleep(std::chrono::milliseconds(10));
}

}  // namespace vesk_backup
