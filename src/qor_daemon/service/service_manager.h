// The set of services of the device and the one way to change it: apply a service list.
//
//   ServiceManager& m = service_manager();            // SERVICE_MANAGER
//   m.change_mode(ServiceMode::Installer);
//   m.enable_gc(false);
//   VESK_CO_TRY(co_await m.load(list));               // the part of the list the mode selects
//   std::optional<ServiceItem> item = m.get_service_info("qor-daemon");
//
// Applying a list creates the services that are new, stops and forgets those no longer
// listed, replaces a service whose package changed and brings the others to their wanted state
// (enable, target_state and the zone role). One list is applied at a time (an asynchronous
// lock held across the whole sync); the other locks are held for single steps only, never
// while a service runs a script.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_daemon/config/device_config.h"
#include "qor_daemon/config/service_config.h"
#include "qor_daemon/service/service.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_runtime/async_mutex.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

enum class ServiceMode : uint8_t { Installer = 0, Daemon = 1, Vqor = 2, Runtime = 3 };

// "installer", "daemon", "vqor", "runtime".
std::string_view to_string(ServiceMode mode);

struct ServiceItem {
  std::shared_ptr<Service> service;
  ServiceConfig config;
};

struct ServiceManagerSettings {
  // How long after a service's creation its one clean-up pass runs.
  std::chrono::milliseconds gc_delay{std::chrono::seconds(60)};
};

class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path service_root,
                          std::shared_ptr<const ServiceEnv> env = ServiceEnv::process_wide(),
                          ServiceManagerSettings settings = {});

  ServiceMode get_mode();
  // Returns the previous mode.
  ServiceMode change_mode(ServiceMode mode);
  bool is_enable_gc();
  // Returns the previous value.
  bool enable_gc(bool on);

  // The part of the list the mode selects: Installer the first "qor-daemon" entry (NotFound
  // without one), Daemon all, Vqor all but chunk-manager, file-manager and qor-daemon;
  // Runtime is refused (NotSupport).
  Task<ZarvyResult<void>> load(std::vector<ServiceConfig> list);
  Task<ZarvyResult<void>> sync_service_list(std::vector<ServiceConfig> list);

  std::optional<ServiceItem> get_service_info(const std::string& name);
  void update_service_info(const ServiceConfig& config);

  Task<ZarvyResult<std::shared_ptr<Service>>> create_service(ServiceConfig config);
  Task<ZarvyResult<void>> on_new_service(ServiceConfig config);
  Task<ZarvyResult<void>> sync_service(ServiceConfig config);
  Task<ZarvyResult<void>> on_service_package_changed(ServiceConfig config);
  void on_remove_service(const std::string& name);
  void on_service_enable_changed(const std::string& name);
  void on_service_target_state_changed(const std::string& name);
  static void sync_service_target_state(const ServiceItem& item);

  const std::filesystem::path& service_root() const { return service_root_; }

 private:
  const std::filesystem::path service_root_;
  const std::shared_ptr<const ServiceEnv> env_;
  const ServiceManagerSettings settings_;
  vesk_runtime::AsyncMutex sync_lock_;
  vesk_debug::ReenterCheckedMutex<ServiceMode> mode_{ServiceMode::Daemon};
  vesk_debug::ReenterCheckedMutex<bool> gc_enabled_{true};
  vesk_debug::ReenterCheckedMutex<std::map<std::string, ServiceItem>> services_{{}};
};

// DeviceConfig::load_and_apply_config: reads the list of `config` and has SERVICE_MANAGER load
// it; either failure is returned unchanged.
Task<ZarvyResult<void>> load_and_apply_config(const DeviceConfig& config);

// SERVICE_MANAGER: the process-wide manager over paths().service_root, created on first use
// (bind the root folder before).
ServiceManager& service_manager();

}  // namespace qor_daemon
