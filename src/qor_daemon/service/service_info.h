// The package side of one service: its folders, its scripts from package.cfg and the state of
// its local copy.
//
//   ServicePackageInfo info(config);               // name, version, fid from the service list
//   info.bind(service_root / config.name);         // once
//   if (!info.check_package()) VESK_TRY(info.load_package_file(fetched_zip));
//   std::optional<std::string> start = info.get_script("start");
//
// Folder layout: <service folder>/<package fid>/ is the version folder (package.cfg, .lock,
// .hash), <service folder>/version names the version in use and <service folder>/current links
// to it. A version folder is usable when package.cfg exists and, besides, ".lock" exists or
// ".hash" matches the folder's content hash; the device daemon's own package ("qor-daemon")
// may instead carry the completion marker that every finished install leaves, but a folder
// still marked as being unpacked is never usable. Not thread-safe: the service holds its
// package lock around every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_daemon/config/service_config.h"
#include "vesk_base/base/error.h"

namespace qor_daemon {

enum class PackageReadiness : uint8_t { Unchecked = 0, Absent = 1, Fetching = 2, Broken = 3, Ready = 4 };

std::string_view to_string(PackageReadiness state);

// The package fid: `fid` up to its first "/".
std::string package_fid(std::string_view fid);

// What package.cfg says: the scripts (when it has a "scripts" object; members that are not
// strings are left out and named in `skipped`) and the version (when a string).
struct PackageCfg {
  std::optional<std::map<std::string, std::string>> scripts;
  std::optional<std::string> version;
  std::vector<std::string> skipped;  // the skipped members' values, as JSON text
};
// InvalidData with the reason: "not valid JSON", "top level", or the scripts node as JSON.
enum class PackageCfgFault : uint8_t { NotJson, NotObject, BadScripts };
struct PackageCfgError {
  PackageCfgFault fault;
  std::string detail;
};
// Parses the text of package.cfg; keys are taken in sorted order and compared exactly.
std::variant<PackageCfg, PackageCfgError> parse_package_cfg(std::string_view text);

class ServicePackageInfo {
 public:
  // `tmp_base`: where archives are unpacked first (the root's tmp folder when empty).
  explicit ServicePackageInfo(const ServiceConfig& config, std::filesystem::path tmp_base = {});

  void bind(const std::filesystem::path& service_dir);
  void bind_scripts();
  std::optional<std::string> get_script(std::string_view name) const;

  // Reads package.cfg: NotFound (no folder or no file; Absent), IoError or InvalidData (Broken;
  // also for a folder still marked as being unpacked).
  ZarvyResult<void> load_package();
  // Installs a fetched archive as the version folder and makes it current. A failed unpack
  // removes the archive, and the version folder when it is empty or left unfinished.
  ZarvyResult<bool> load_package_file(const std::filesystem::path& archive);
  // Whether the version folder can be used without a new download.
  bool check_package();
  // Makes "version" and "current" name the version folder when a finished unpack left it (its
  // completion marker): a switch that a kill cut off is finished by the next run. Writes nothing
  // when they already do; sweeps the switch's leftovers of processes no longer running.
  void make_current();
  // After a failed fetch: the version folder made for it, when it is still empty.
  void remove_empty_version_folder();

  const std::map<std::string, std::string>& scripts() const { return scripts_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  const std::optional<std::filesystem::path>& current() const { return current_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& fid() const { return fid_; }
  const std::string& full_fid() const { return full_fid_; }
  PackageReadiness state() const { return state_; }
  void set_state(PackageReadiness s) { state_ = s; }
  bool is_qor_daemon() const { return is_qor_daemon_; }

 private:
  // After a failed unpack: the archive, and the version folder when it is empty or unfinished.
  void remove_failed_install(const std::filesystem::path& archive);

  std::map<std::string, std::string> scripts_;
  std::optional<std::filesystem::path> root_;
  std::optional<std::filesystem::path> current_;
  std::string name_;
  std::string version_;
  std::string fid_;
  std::string full_fid_;
  PackageReadiness state_ = PackageReadiness::Unchecked;
  bool is_qor_daemon_ = false;
  std::filesystem::path tmp_base_;
};

}  // namespace qor_daemon
