// The owner of device-config.toml: picks the service list's source by the system
// configuration's config_desc, fetches the whole text from it under a time bound, and rewrites
// the file (atomically) only when the text's SHA-256 differs from the file's.
//
//   DeviceConfigManager& m = device_config_manager();   // DEVICE_CONFIG_MANAGER
//   VESK_TRY(m.init());                                  // after init_system_config
//   VESK_CO_TRY(bool changed, co_await m.fetch_config());
//   VESK_TRY(std::vector<ServiceConfig> list, m.load_config());
//
// config_desc "local" reads {root}/repo_store/device-config.toml, "vesk_repo" and "device" the
// chain source, any text beginning with "http" a web server (only http:// URLs on an IP address
// are accepted); anything else is refused. The two locks are held only for single synchronous
// steps; a fetch keeps its source alive when init replaces it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_daemon/config/service_config.h"
#include "qor_daemon/config_repo/repo.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

class DeviceConfigManager {
 public:
  // Reads no file; the source comes with init.
  explicit DeviceConfigManager(std::filesystem::path device_config_file,
                               std::chrono::nanoseconds fetch_timeout = std::chrono::seconds(300));

  // init_repo, then the digest of the current file (none when it is missing or unreadable,
  // which is no failure).
  ZarvyResult<void> init();
  // Creates the source that get_system_config()->config_desc names, unless the current one
  // was made for the same text; a failure keeps the current source.
  ZarvyResult<void> init_repo();
  // The current source; init must have succeeded.
  std::shared_ptr<DeviceConfigRepo> get_repo();

  // true when the fetched text differed from the file and was written; Timeout when the
  // source does not answer within the bound; the source's code otherwise.
  // A fetched text that does not parse, or does not list `must_list` when given, is refused
  // with its error and the stored file and digest are kept.
  vesk_runtime::Task<ZarvyResult<bool>> fetch_config(std::optional<std::string> must_list = std::nullopt);
  // Replaces device-config.toml with `text` (temporary file, sync, rename).
  vesk_runtime::Task<ZarvyResult<void>> save_config_file(std::string text);
  // The service list of device-config.toml.
  ZarvyResult<std::vector<ServiceConfig>> load_config();
  // Reads device-config.toml and has SERVICE_MANAGER apply its list (what it creates depends on
  // the manager's mode); either failure is logged and returned unchanged.
  vesk_runtime::Task<ZarvyResult<void>> load_and_apply_config();

  const std::filesystem::path& device_config_file() const { return device_config_file_; }
  // The bound of one fetch_config, tries and the waits between them together.
  std::chrono::nanoseconds fetch_timeout() const { return fetch_timeout_; }
  // The digest of the file as last read or written, if any.
  std::optional<vesk_base::HashValue> current_hash();

 private:
  struct RepoItem {
    std::string desc;
    std::shared_ptr<DeviceConfigRepo> repo;
  };

  const std::filesystem::path device_config_file_;
  const std::chrono::nanoseconds fetch_timeout_;
  vesk_debug::ReenterCheckedMutex<std::optional<RepoItem>> repo_{std::nullopt};
  vesk_debug::ReenterCheckedMutex<std::optional<vesk_base::HashValue>> device_config_hash_{std::nullopt};
};

// DEVICE_CONFIG_MANAGER: over paths().device_config_file(), created on first use.
DeviceConfigManager& device_config_manager();

}  // namespace qor_daemon
