#include "vesk_util/process/process_lock.h"

#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_util {
namespace {
constexpr std::string_view kTarget = "vesk_util::process::process_lock";

std::filesystem::path pid_folder() {
  std::filesystem::path folder = root_layout().run_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) VESK_LOG_ERROR(kTarget, "create pid folder error! folder={}, err={}", folder.string(), ec.message());
  }
  return folder;
}
}  // namespace

ProcessLock::ProcessLock(std::string_view service_name)
    : service_name_(service_name), pid_lock_(pid_folder() / (std::string(service_name) + ".pid")) {}

uint32_t ProcessLock::check() {
  pid_lock_.check_stale();
  return pid_lock_.old_pid();
}

}  // namespace vesk_util
