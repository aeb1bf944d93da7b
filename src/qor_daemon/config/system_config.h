// The device daemon's system configuration (system-config.toml) and its process-wide copy.
//
//   VESK_CO_TRY(co_await init_system_config());       // reads paths().system_config_file() and
//                                                      // loads its [[repository]] items into
//                                                      // repo_manager()
//   std::shared_ptr<const SystemConfig> cfg = get_system_config();
//   cfg->target;  cfg->config_desc;
//
// Keys of every table are visited in ascending byte order and the walk stops at the first
// failure, so `device` is read (and checked: an empty target is refused) before `repository`
// reaches the repository manager. Unknown top-level keys are warned and skipped; unknown keys
// of `device` are ignored. A published SystemConfig is never modified.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "qor_daemon/config/version.h"
#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

class RepoManager;

// The service list the device follows: Nightly (the newest, the default) or one Specific
// version of it.
class ServiceListVersion {
 public:
  ServiceListVersion() = default;  // Nightly
  static ServiceListVersion specific(std::string v) {
    ServiceListVersion s;
    s.version_ = std::move(v);
    return s;
  }
  bool is_nightly() const { return !version_; }
  const std::optional<std::string>& version() const { return version_; }
  // Nightly, or Specific("<text>").
  std::string debug_string() const;
  friend bool operator==(const ServiceListVersion&, const ServiceListVersion&) = default;

 private:
  std::optional<std::string> version_;
};

struct SystemConfig {
  std::string config_desc = "vesk_repo";
  ServiceListVersion service_list_version;
  ServiceVersion service_version;
  bool preview = false;
  std::string target;

  // All five fields equal (compare of the system's interface).
  static bool compare(const SystemConfig& a, const SystemConfig& b) { return a == b; }
  friend bool operator==(const SystemConfig&, const SystemConfig&) = default;

  // SystemConfig { config_desc: "vesk_repo", service_list_version: Nightly, ... }
  std::string debug_string() const;

  // Reads `file` (paths().system_config_file() by default) into this value; the `repository`
  // items go to `repos` (repo_manager() by default).
  vesk_runtime::Task<ZarvyResult<void>> load_config();
  vesk_runtime::Task<ZarvyResult<void>> load_config_from(std::filesystem::path file, RepoManager& repos);

  // The file's content as one TOML document: IoError when it cannot be read as UTF-8 text,
  // InvalidFormat when it is no TOML.
  static ZarvyResult<toml::table> load_as_toml(const std::filesystem::path& file);

  // Walks the top-level keys of the whole file's document; `file` names it in messages. An
  // empty `repository` array is refused (InvalidFormat).
  vesk_runtime::Task<ZarvyResult<void>> parse_config(const toml::table& root, RepoManager& repos,
                                                     std::filesystem::path file);

  // Reads the `device` table into the fields; refuses an empty target after the walk.
  ZarvyResult<void> load_device_info(const toml::table& device);
};

// Loads a fresh SystemConfig from paths().system_config_file() and, on success, publishes it.
vesk_runtime::Task<ZarvyResult<void>> init_system_config();

// The SystemConfig last published; valid only after a successful init_system_config (or
// publish_system_config). Handles stay valid when a later one replaces it.
std::shared_ptr<const SystemConfig> get_system_config();

// Puts `config` in place of the published one. init_system_config's last step; also for
// callers that build their configuration themselves.
void publish_system_config(SystemConfig config);

}  // namespace qor_daemon
