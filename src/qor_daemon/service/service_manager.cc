#include "qor_daemon/service/service_manager.h"

#include <system_error>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/daemon/gateway_monitor.h"
#include "qor_daemon/repo/repo.h"
#include "qor_daemon/service/local_package_manager.h"
#include "vesk_base/base/log.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::service::service_manager";

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// A service name becomes one folder below the service root, nothing else.
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names that a service folder ("current", "version" and their temporaries) and the temporary
// area (the download cache "repo") hold for themselves: a version folder or an archive of such a
// name would be taken for them, or delete them.
bool is_reserved_name(std::string_view name) {
  return name == "current" || name == "version" || name == "repo" || name.starts_with(".current.") ||
         name.starts_with(".version.tmp.");
}

}  // namespace

std::string_view to_string(ServiceMode mode) {
  switch (mode) {
    case ServiceMode::Installer: return "installer";
    case ServiceMode::Daemon: return "daemon";
    case ServiceMode::Vqor: return "vqor";
    case ServiceMode::Runtime: return "runtime";
  }
  return "unknown";
}

ServiceManager::ServiceManager(fs::path service_root, std::shared_ptr<const ServiceEnv> env,
                               ServiceManagerSettings settings)
    : service_root_(std::move(service_root)), env_(std::move(env)), settings_(settings) {}

ServiceManager& service_manager() {
  static ServiceManager* manager = new ServiceManager(paths().service_root());
  return *manager;
}

Task<ZarvyResult<void>> load_and_apply_config(const DeviceConfig& config) {
  VESK_CO_TRY(std::vector<ServiceConfig> list, config.load_config());
  co_return co_await service_manager().load(std::move(list));
}

ServiceMode ServiceManager::get_mode() { return *mode_.lock().unwrap(); }

ServiceMode ServiceManager::change_mode(ServiceMode mode) {
  auto g = mode_.lock().unwrap();
  ServiceMode old = *g;
  if (old != mode) {
    *g = mode;
    VESK_LOG_INFO(kTarget, "service mode changed: {} => {}", to_string(old), to_string(mode));
  }
  return old;
}

bool ServiceManager::is_enable_gc() { return *gc_enabled_.lock().unwrap(); }

bool ServiceManager::enable_gc(bool on) {
  auto g = gc_enabled_.lock().unwrap();
  bool old = *g;
  if (old != on) {
    *g = on;
    VESK_LOG_INFO(kTarget, "service enable gc changed: {} => {}", bool_text(old), bool_text(on));
  }
  return old;
}

Task<ZarvyResult<void>> ServiceManager::load(std::vector<ServiceConfig> list) {
  ServiceMode mode = get_mode();
  std::vector<ServiceConfig> chosen;
  switch (mode) {
    case ServiceMode::Installer: {
      for (auto& c : list) {
        if (c.name == "qor-daemon") {
          chosen.push_back(std::move(c));
          break;
        }
      }
      if (chosen.empty()) {
        std::string msg = "qor-daemon not found in device_config!";
        VESK_LOG_ERROR(kTarget, "{}", msg);
        co_return ZarvyError(ZarvyErrorCode::NotFound, msg);
      }
      break;
    }
    case ServiceMode::Daemon:
      chosen = std::move(list);
      break;
    case ServiceMode::Vqor:
      for (auto& c : list) {
        if (c.name != "chunk-manager" && c.name != "file-manager" && c.name != "qor-daemon") chosen.push_back(std::move(c));
      }
      break;
    case ServiceMode::Runtime:
      co_return ZarvyError(ZarvyErrorCode::NotSupport, "service list load is not supported in runtime mode");
  }
  co_return co_await sync_service_list(std::move(chosen));
}

Task<ZarvyResult<void>> ServiceManager::sync_service_list(std::vector<ServiceConfig> list) {
  vesk_runtime::AsyncMutexGuard guard = co_await sync_lock_.lock();
  std::vector<std::string> gone;
  {
    auto g = services_.lock().unwrap();
    for (const auto& [name, item] : *g) {
      bool listed = false;
      for (const auto& c : list) listed = listed || c.name == name;
      if (!listed) gone.push_back(name);
    }
  }
  for (const auto& name : gone) on_remove_service(name);
  for (auto& c : list) {
    ZarvyResult<void> r;
    if (get_service_info(c.name)) {
      r = co_await sync_service(c);
    } else {
      r = co_await on_new_service(c);
    }
    if (!r) co_return r;
  }
  VESK_LOG_INFO(kTarget, "sync service list success!");
  co_return ZarvyResult<void>{};
}

std::optional<ServiceItem> ServiceManager::get_service_info(const std::string& name) {
  auto g = services_.lock().unwrap();
  auto it = g->find(name);
  if (it == g->end()) return std::nullopt;
  return it->second;
}

void ServiceManager::update_service_info(const ServiceConfig& config) {
  auto g = services_.lock().unwrap();
  auto it = g->find(config.name);
  if (it == g->end()) {
    VESK_LOG_ERROR(kTarget, "update service info but service not found! name={}", config.name);
    return;
  }
  it->second.config.update(config);
}

Task<ZarvyResult<std::shared_ptr<Service>>> ServiceManager::create_service(ServiceConfig config) {
  if (!single_component(config.name) || package_fid(config.fid).empty() ||
      !single_component(package_fid(config.fid))) {
    std::string msg = "invalid service name or fid! name=" + config.name + ", fid=" + config.fid;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, msg);
  }
  if (is_reserved_name(package_fid(config.fid)) || is_reserved_name(RepoPackageInfo(config.fid).file_name)) {
    std::string msg = "service fid is a name that service folders or the temporary folder use for themselves! name=" +
                      text::quote_if_unsafe(config.name) + ", fid=" + text::quote_if_unsafe(config.fid);
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, msg);
  }
  auto service = std::make_shared<Service>(config, env_);
  fs::path dir = service_root_ / config.name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::string msg = "create service dir error! dir=" + dir.string() + ", err=" + ec.message();
      VESK_LOG_ERROR(kTarget, "{}", msg);
      co_return ZarvyError(ZarvyErrorCode::IoError, msg);
    }
  }
  service->bind(dir);
  VESK_CO_TRY(co_await service->init());
  service->sync_state(config.target_state);
  if (is_enable_gc()) start_delayed_gc(dir, service->fid(), settings_.gc_delay);
  co_return service;
}

Task<ZarvyResult<void>> ServiceManager::on_new_service(ServiceConfig config) {
  VESK_LOG_INFO(kTarget, "will add new service: {}, {}, {}", config.name, config.fid, config.version);
  auto service = co_await create_service(config);
  if (!service) {
    VESK_LOG_ERROR(kTarget, "create service failed! name={}, e={}", config.name, service.error().to_string());
    co_return std::move(service).error();
  }
  ServiceItem item{std::move(*service), config};
  sync_service_target_state(item);
  services_.lock().unwrap()->insert_or_assign(config.name, std::move(item));
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> ServiceManager::sync_service(ServiceConfig config) {
  auto item = get_service_info(config.name);
  if (!item) co_return co_await on_new_service(std::move(config));
  const ServiceConfig& old = item->config;
  if (config.fid != old.fid) {
    VESK_LOG_INFO(kTarget, "service package changed! name={}, old={}, new={}", config.name, old.fid, config.fid);
    co_return co_await on_service_package_changed(std::move(config));
  }
  if (config.enable != old.enable) {
    VESK_LOG_INFO(kTarget, "service enable changed! name={}, old={}, new={}", config.name, bool_text(old.enable),
                  bool_text(config.enable));
    update_service_info(config);
    on_service_enable_changed(config.name);
  } else if (config.target_state != old.target_state) {
    VESK_LOG_INFO(kTarget, "service target_state changed! name={}, old={}, new={}", config.name,
                  to_string(old.target_state), to_string(config.target_state));
    update_service_info(config);
    on_service_target_state_changed(config.name);
  } else {
    update_service_info(config);
  }
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> ServiceManager::on_service_package_changed(ServiceConfig config) {
  auto created = co_await create_service(config);
  if (!created) {
    VESK_LOG_ERROR(kTarget, "create service failed! service={}, err={}", config.name, created.error().to_string());
    co_return std::move(created).error();
  }
  std::shared_ptr<Service> fresh = std::move(*created);
  if (!fresh->check_package()) {
    std::string msg = "service package check failed! service=" + config.name;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidFormat, msg);
  }
  std::shared_ptr<Service> old;
  std::optional<ServiceItem> copy;
  {
    auto g = services_.lock().unwrap();
    auto it = g->find(config.name);
    if (it != g->end()) {
      old = std::move(it->second.service);
      it->second.service = fresh;
      copy = it->second;
    }
  }
  if (old) old->sync_state(ServiceState::Stop);
  old.reset();
  if (copy) sync_service_target_state(*copy);
  update_service_info(config);
  co_return ZarvyResult<void>{};
}

void ServiceManager::on_remove_service(const std::string& name) {
  VESK_LOG_INFO(kTarget, "will remove service: {}", name);
  std::optional<ServiceItem> item;
  {
    auto g = services_.lock().unwrap();
    auto it = g->find(name);
    if (it != g->end()) {
      item = std::move(it->second);
      g->erase(it);
    }
  }
  if (!item) {
    VESK_LOG_ERROR(kTarget, "remove service but service not found! name={}", name);
    return;
  }
  item->service->sync_state(ServiceState::Stop);
}

void ServiceManager::on_service_enable_changed(const std::string& name) {
  auto item = get_service_info(name);
  if (!item) {
    VESK_LOG_ERROR(kTarget, "service not found! name={}", name);
    return;
  }
  sync_service_target_state(*item);
}

void ServiceManager::on_service_target_state_changed(const std::string& name) { on_service_enable_changed(name); }

void ServiceManager::sync_service_target_state(const ServiceItem& item) {
  ServiceState wanted = ServiceState::Stop;
  if (item.config.enable) {
    ZoneRole role = gateway_monitor().zone_role();
    if (role == 0) {
      wanted = item.config.target_state;
    } else {
      wanted = item.config.name == "gateway" ? ServiceState::Run : ServiceState::Stop;
    }
  }
  item.service->sync_state(wanted);
}

}  // namespace qor_daemon
