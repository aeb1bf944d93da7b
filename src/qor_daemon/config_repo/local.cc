#include "qor_daemon/config_repo/local.h"

#include <system_error>
#include <vector>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/utf8.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_daemon {
namespace {
constexpr std::string_view kTarget = "qor_daemon::config_repo::local";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
}  // namespace

DeviceConfigLocalRepo::DeviceConfigLocalRepo() : root_(vesk_util::root_layout().repo_store_dir()) {}

vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> DeviceConfigLocalRepo::fetch() {
  const std::filesystem::path file = root_ / "device-config.toml";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    std::string msg = "device_config not found or not valid file in local repo! file=" + file.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  std::vector<uint8_t> bytes;
  auto read = vesk_base::read_file_append(file, bytes);
  std::string text(bytes.begin(), bytes.end());
  if (read && !vesk_base::is_valid_utf8(text)) {
    read = ZarvyError(ZarvyErrorCode::InvalidData, "stream did not contain valid UTF-8");
  }
  if (!read) {
    std::string msg = "load device_config from local repo failed! file=" + file.string() + ", err=" + read.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  co_return text;
}

}  // namespace qor_daemon
