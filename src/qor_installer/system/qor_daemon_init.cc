#include "qor_installer/system/qor_daemon_init.h"

#include "qor_daemon/config/system_config.h"
#include "qor_daemon/daemon/device_config_manager.h"
#include "qor_daemon/service/service_manager.h"
#include "vesk_base/base/log.h"

namespace qor_installer {

namespace {
constexpr std::string_view kT = "qor_installer::qor_daemon_init";
constexpr const char* kDaemon = "qor-daemon";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;
}  // namespace

vesk_runtime::Task<ZarvyResult<void>> DaemonEnv::prepare(bool fetch_device_config) {
  VESK_CO_TRY(co_await qor_daemon::init_system_config());
  VESK_CO_TRY(qor_daemon::device_config_manager().init());
  if (!fetch_device_config) co_return ZarvyResult<void>{};
  // A list without the daemon would leave nothing to start: the stored one stays.
  VESK_CO_TRY(co_await qor_daemon::device_config_manager().fetch_config(std::string(kDaemon)));
  co_return ZarvyResult<void>{};
}

vesk_runtime::Task<ZarvyResult<void>> QorDaemonInit::init() {
  qor_daemon::ServiceManager& services = qor_daemon::service_manager();
  services.change_mode(qor_daemon::ServiceMode::Installer);
  services.enable_gc(false);
  auto r = co_await qor_daemon::device_config_manager().load_and_apply_config();
  if (!r) {
    std::string msg = "load device config failed! err=" + r.error().to_string();
    VESK_LOG_ERROR(kT, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  co_return ZarvyResult<void>{};
}

ZarvyResult<void> QorDaemonInit::start() {
  std::optional<qor_daemon::ServiceItem> item = qor_daemon::service_manager().get_service_info(kDaemon);
  if (!item || !item->service) {
    // An item without its service object has nothing to start: the same failure.
    std::string msg = "qor-daemon service not found!";
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  VESK_LOG_INFO(kT, "init qor-daemon success! fid={}, version={}", item->config.fid, item->config.version);
  if (auto r = item->service->direct_start_qor_daemon(); !r) {
    std::string msg = "start qor-daemon failed! err=" + r.error().to_string();
    VESK_LOG_ERROR(kT, "{}", msg);
    return ZarvyError(r.error().code(), std::move(msg));
  }
  return {};
}

}  // namespace qor_installer
