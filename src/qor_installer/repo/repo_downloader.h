// `--sync-repo`: every service package of the device's service list copied, as fetched, into
// the local repository store {root}/repo_store, with the list itself as device-config.toml.
// Nothing is unpacked; a package already in the store is kept (an empty file is fetched again).
//
//   VESK_CO_TRY(co_await RepoDownloader().load());
//
// The packages come through a named-data repository of the sync's own (the transport's
// named-data client) followed by the plain-HTTP and local-folder repositories of
// system-config.toml, asked in that order; a build whose named-data client cannot start syncs
// from the configured ones alone, and fails when there are none.
//
// Each package (and the list) reaches its name in the store only whole: it is copied to a
// hidden temporary name beside it, synced and renamed, so an interrupted sync never leaves a
// truncated package that a later sync would keep. Temporary files that an interrupted run left
// behind are removed by the next one. A store name must be one path component: a list that
// would make another ("", ".", "..", "/" or NUL) is refused before anything is fetched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_daemon/config/service_config.h"
#include "qor_daemon/repo/manager.h"
#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_installer {

class RepoDownloader {
 public:
  // {root}/repo_store, the daemon's device-config.toml and package cache folder.
  RepoDownloader();
  RepoDownloader(std::filesystem::path store, std::filesystem::path device_config_file,
                 std::filesystem::path cache_dir, qor_daemon::RepoSettings settings = {});

  // Creates the store, opens the repositories, reads the service list, then sync.
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> load();

  // Copies the packages of `list` in list order through `repos`, then device-config.toml. The
  // first failure ends it; what was copied before stays.
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> sync(std::vector<qor_daemon::ServiceConfig> list,
                                                        qor_daemon::RepoManager::RepoList repos);

  // The sync's repositories: a named-data one of its own, then those of `configured` that are
  // not named data. The named-data client's start failure when nothing else is configured.
  static vesk_runtime::Task<vesk_base::ZarvyResult<qor_daemon::RepoManager::RepoList>> sync_repos(
      qor_daemon::RepoManager::RepoList configured, qor_daemon::NamedDataRetryOptions named_data = {});

  // The store file name of a package: its id with every "/" as "_"; none unless that and the
  // package fid (the id up to its first "/") are each one path component.
  static std::optional<std::string> store_name(std::string_view package_id);

  const std::filesystem::path& store() const { return store_; }

 private:
  std::filesystem::path store_;
  std::filesystem::path device_config_file_;
  std::filesystem::path cache_dir_;
  qor_daemon::RepoManager fetcher_;
};

}  // namespace qor_installer
