// The app manager's configuration, app-manager.toml in {root}/etc/app-manager/: the sandbox and
// repository modes, and the apps the installer adds to the system app list.
//
//   AppManagerConfig c = AppManagerConfig::load();   // never fails: any fault gives the defaults
//   for (const DecAppId& app : c.app.include) ...
//
// The file is mapped onto the records whole: unknown keys are skipped at every level, missing
// keys take their defaults, and any fault (not UTF-8, not TOML, a key given twice, a value of the
// wrong kind, an unknown text, an id that is no DecApp's) discards the whole file for the
// defaults, with an error log whose reader text names the key.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app_manager_lib/def.h"
#include "vesk_base/base/error.h"
#include "vesk_base/objects/named_object_id.h"

namespace app_manager_lib {

using vesk_base::DecAppId;

struct ManagerConfig {
  SandBoxMode sandbox = SandBoxMode::Docker;
  RepoMode repo_mode = RepoMode::NamedData;
  friend bool operator==(const ManagerConfig&, const ManagerConfig&) = default;
};

struct AppConfig {
  std::map<DecAppId, SandBoxMode> sandbox;  // one entry per id
  std::vector<DecAppId> include;            // in file order
  std::vector<DecAppId> exclude;
  AppSource source = AppSource::All;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

struct AppManagerConfig {
  ManagerConfig config;
  AppConfig app;

  // {root}/etc/app-manager/app-manager.toml, read with load_from.
  static std::filesystem::path config_path();
  static AppManagerConfig load();
  // Reads the file once, blocking; logs and falls back to the defaults on any fault, then logs
  // the configuration it uses (at info, when enabled) in the writer's form.
  static AppManagerConfig load_from(const std::filesystem::path& path);

  // The reader: the file's bytes mapped onto the records, or the reader's error.
  static vesk_base::ZarvyResult<AppManagerConfig> from_toml(std::string_view bytes);
  // The writer: tables config then app, keys in record order, the sandbox map as [app.sandbox].
  vesk_base::ZarvyResult<std::string> to_toml() const;

  friend bool operator==(const AppManagerConfig&, const AppManagerConfig&) = default;
};

}  // namespace app_manager_lib
