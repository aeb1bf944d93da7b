// The ordered package repositories and the fetch of a service package through them.
//
//   RepoManager& repos = repo_manager();                  // REPO_MANAGER, empty at first
//   VESK_CO_TRY(co_await repos.load(*toml["repository"].as_array()));
//   VESK_CO_TRY(std::filesystem::path pkg, co_await repos.fetch_service("D/linux/pkg.zip"));
//   // pkg == {root}/tmp/repo/D_linux_pkg.zip
//
// A fetch asks the repositories in list order, each under the fetch bound (7200 s unless set
// otherwise), until one succeeds; each writes into a fresh hidden temporary file beside the
// cache file, which is synced and renamed into place only on success, so the cache file is
// either absent or a whole package. An attempt that brought no bytes at all failed. The list is replaced whole by a load whose `repository`
// array differs from the last one loaded; fetches already running keep the list they took.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "qor_daemon/repo/named_data.h"
#include "qor_daemon/repo/repo.h"
#include "vesk_debug/check/reenter_mutex.h"

namespace qor_daemon {

struct RepoSettings {
  // The bound of one repository's attempt at one package.
  std::chrono::nanoseconds fetch_timeout = std::chrono::seconds(7200);
  // The waits of the named-data repositories this manager creates.
  NamedDataRetryOptions named_data;
};

class RepoManager {
 public:
  using RepoList = std::vector<std::shared_ptr<Repo>>;

  // {root}/tmp/repo, created when missing (a failure is only logged).
  static std::filesystem::path cache_dir();

  // An empty manager over the cache folder.
  explicit RepoManager(std::filesystem::path cache_dir, RepoSettings settings = {});
  // The installer's sync manager: one named-data repository, over `cache` (cache_dir() when
  // empty). The client's start failure otherwise.
  static Task<ZarvyResult<std::unique_ptr<RepoManager>>> new_with_named_data(RepoSettings settings = {},
                                                                             std::filesystem::path cache = {});

  // Builds the list from the `repository` array of system-config.toml and puts it in place of
  // the current one; an array equal to the last one loaded changes nothing. An empty array and
  // the first bad item are refused; a refused load changes nothing.
  Task<ZarvyResult<void>> load(const toml::array& items);

  Task<ZarvyResult<std::shared_ptr<Repo>>> load_repo_item(const toml::table& item) const;
  static ZarvyResult<std::shared_ptr<Repo>> load_http_repo(const toml::table& item);
  static ZarvyResult<std::shared_ptr<Repo>> load_local_repo(const toml::table& item);
  Task<ZarvyResult<std::shared_ptr<Repo>>> load_named_data_repo(const toml::table& item) const;

  // The path of the fetched package in the cache folder (named by its file_name); NotSupport
  // when the list is empty, else the last repository's error when all failed.
  Task<ZarvyResult<std::filesystem::path>> fetch_service(std::string package_id);

  Task<ZarvyResult<std::filesystem::path>> fetch_service_with_repo_list(std::filesystem::path cache_dir,
                                                                        std::string package_id, RepoList repos) const;
  // One bounded attempt of one repository into `local_file`, with its log records.
  Task<ZarvyResult<void>> fetch_service_with_repo(std::shared_ptr<Repo> repo, RepoPackageInfo info,
                                                  std::filesystem::path local_file) const;

  // A copy of the current list.
  RepoList repos();
  const std::filesystem::path& cache_folder() const { return cache_dir_; }
  const RepoSettings& settings() const { return settings_; }

 private:
  const std::filesystem::path cache_dir_;
  const RepoSettings settings_;
  vesk_debug::ReenterCheckedMutex<std::optional<std::string>> config_text_{std::nullopt};
  vesk_debug::ReenterCheckedMutex<RepoList> repos_{RepoList{}};
};

// REPO_MANAGER: the process-wide manager over cache_dir(), created on first use (bind the root
// folder before).
RepoManager& repo_manager();

}  // namespace qor_daemon
