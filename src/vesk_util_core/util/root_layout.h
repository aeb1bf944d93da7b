// Where each folder and file of the system lies under the root folder: one table, so that no
// library spells a path below the root by hand.
//
//   const auto& layout = vesk_util::root_layout();    // the process root, fixed on first use
//   layout.system_config_file();                      // {root}/etc/qor-daemon/system-config.toml
//   vesk_util::RootLayout(dir).desc_dir();            // {dir}/etc/desc, for a root of one's own
//
// A RootLayout only joins paths: it creates and checks nothing, so it is a plain value that any
// code may build for any root (a test's temporary folder, a restore's own data root). Creating
// the folders is left to the code that writes into them.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk_util {

class RootLayout {
 public:
  explicit RootLayout(std::filesystem::path root) : root_(std::move(root)) {}
  // The layout of the process root (`get_vesk_root_path`), which fixes the root when unset.
  static RootLayout current();

  const std::filesystem::path& root() const { return root_; }

  // {root}/etc: the configuration folders, one per service.
  std::filesystem::path etc_dir() const { return root_ / "etc"; }
  // {root}/etc/<name>.
  std::filesystem::path service_config_dir(std::string_view name) const { return etc_dir() / name; }
  // {root}/etc/desc: the device's identity files and the operator's object files.
  std::filesystem::path desc_dir() const { return etc_dir() / "desc"; }
  // {root}/etc/desc/<name>.desc (and <name>.sec beside it for a named identity).
  std::filesystem::path desc_file(std::string_view name) const;
  // {root}/etc/desc/sn: the operator's super-node list as a folder of objects.
  std::filesystem::path sn_desc_dir() const { return desc_dir() / "sn"; }
  // {root}/etc/desc/sn.desc: the same list as one file, read when the folder is missing.
  std::filesystem::path sn_desc_file() const { return desc_file("sn"); }
  // {root}/etc/desc/app_repo.desc: the app repository owner's identity.
  std::filesystem::path app_repo_desc_file() const { return desc_file("app_repo"); }
  // {root}/etc/qor-daemon: the device daemon's configuration folder.
  std::filesystem::path daemon_config_dir() const { return service_config_dir("qor-daemon"); }
  // {root}/etc/qor-daemon/system-config.toml.
  std::filesystem::path system_config_file() const { return daemon_config_dir() / "system-config.toml"; }
  // {root}/etc/qor-daemon/device-config.toml.
  std::filesystem::path device_config_file() const { return daemon_config_dir() / "device-config.toml"; }
  // {root}/etc/app-manager/app-manager.toml.
  std::filesystem::path app_manager_config_file() const {
    return service_config_dir("app-manager") / "app-manager.toml";
  }

  // {root}/repo_store: the local service package store (and the local device configuration).
  std::filesystem::path repo_store_dir() const { return root_ / "repo_store"; }
  // {root}/app_repo: the app packages and the synced app list.
  std::filesystem::path app_repo_dir() const { return root_ / "app_repo"; }
  // {root}/services: one folder per installed service.
  std::filesystem::path service_root() const { return root_ / "services"; }

  // {root}/tmp.
  std::filesystem::path temp_dir() const { return root_ / "tmp"; }
  // {root}/tmp/repo: the daemon's package download cache.
  std::filesystem::path repo_cache_dir() const { return temp_dir() / "repo"; }

  // {root}/data.
  std::filesystem::path data_dir() const { return root_ / "data"; }
  // {root}/data/<name>: a service's data folder.
  std::filesystem::path service_data_dir(std::string_view name) const { return data_dir() / name; }
  // {root}/data, then <isolate> when not empty: the base of an isolate's object store.
  std::filesystem::path isolate_data_dir(std::string_view isolate) const;
  // {root}/data[/<isolate>]/named-object-cache: the object blob store's folder.
  std::filesystem::path named_object_cache_dir(std::string_view isolate) const {
    return isolate_data_dir(isolate) / "named-object-cache";
  }
  // {root}/data/chunk-cache/<isolate, or "default" when empty>: the local chunk cache's folder.
  // The isolate comes after "chunk-cache" here, where the object store puts it before.
  std::filesystem::path chunk_cache_dir(std::string_view isolate) const;
  // {root}/data[/<isolate>]/tracker-cache/data.db: the tracker database.
  std::filesystem::path tracker_db_file(std::string_view isolate) const {
    return isolate_data_dir(isolate) / "tracker-cache" / "data.db";
  }

  // {root}/log/<name>: a service's log folder.
  std::filesystem::path log_dir(std::string_view name) const { return root_ / "log" / name; }
  // {root}/log/app/<name>: an app's log folder.
  std::filesystem::path app_log_dir(std::string_view name) const { return root_ / "log" / "app" / name; }
  // {root}/log/panic: the panic reports.
  std::filesystem::path panic_log_dir() const { return root_ / "log" / "panic"; }

  // {root}/run: pid files and process locks.
  std::filesystem::path run_dir() const { return root_ / "run"; }
  // {root}/run/locks: the named process mutexes.
  std::filesystem::path locks_dir() const { return run_dir() / "locks"; }

  friend bool operator==(const RootLayout&, const RootLayout&) = default;

 private:
  std::filesystem::path root_;
};

// The layout of the process root, built once on first use (fixing the root when unset) and
// valid until the process ends.
const RootLayout& root_layout();

}  // namespace vesk_util
