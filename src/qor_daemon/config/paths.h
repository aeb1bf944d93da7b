// The daemon core's four fixed places under the root folder.
//
//   const Paths& p = paths();          // bind the root folder before the first use
//   p.system_config_file;              // {root}/etc/qor-daemon/system-config.toml
//
// `paths()` is built once, on first use, from the root folder; it never changes afterwards.
// Building it creates {root}/tmp (through get_temp_path) and nothing else.
#pragma once

#include <filesystem>

namespace qor_daemon {

struct Paths {
  std::filesystem::path system_config_file;  // {root}/etc/qor-daemon/system-config.toml
  std::filesystem::path device_config_file;  // {root}/etc/qor-daemon/device-config.toml
  std::filesystem::path service_root;        // {root}/services
  std::filesystem::path repo_cache_dir;      // {root}/tmp/repo

  // The paths of the current root folder.
  static Paths current();
  // The paths below `root`, with `tmp` as its temporary folder; creates nothing.
  static Paths under(const std::filesystem::path& root, const std::filesystem::path& tmp);
};

// PATHS: the process-wide Paths, built by Paths::current() on first use.
const Paths& paths();

}  // namespace qor_daemon
