#include "qor_installer/repo/repo_downloader.h"

#include <algorithm>
#include <system_error>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/daemon/device_config_manager.h"
#include "qor_daemon/repo/local.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "qor_installer::repo_downloader";
namespace fs = std::filesystem;
using qor_daemon::RepoManager;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// Copies `from` to `to` through a fresh temporary file beside `to`, synced, then renamed; the
// temporary file never outlives a failure. The error text of the failure otherwise.
std::optional<std::string> copy_whole(const fs::path& from, const fs::path& to) {
  const fs::path temp = vesk_base::temp_path_beside(to);
  if (int err = qor_daemon::copy_regular_file(from, temp); err != 0) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    return std::error_code(err, std::generic_category()).message();
  }
  if (auto r = vesk_base::commit_file_atomic(temp, to); !r) return r.error().to_string();
  return std::nullopt;
}

// Whether `name` is a temporary file that temp_path_beside made: ".<target>.tmp.<pid>.<n>".
bool is_leftover_temp(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t tmp = name.rfind(".tmp.");
  if (tmp == std::string::npos || tmp == 0) return false;
  const std::string_view rest = std::string_view(name).substr(tmp + 5);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

// Removes what a killed run left half-copied, sparing the packages of `keep` whose names look
// alike. The process lock keeps a second installer out, so no temporary file here is in use.
void remove_leftover_temps(const fs::path& store, const std::vector<std::string>& keep) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(store, ec)) {
    const std::string name = e.path().filename().string();
    if (!is_leftover_temp(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
    if (rm) {
      VESK_LOG_WARN(kT, "remove leftover temp file error! file={}, {}", e.path().string(), rm.message());
    } else {
      VESK_LOG_INFO(kT, "removed leftover temp file of an interrupted sync: {}", e.path().string());
    }
  }
}

}  // namespace

RepoDownloader::RepoDownloader()
    : RepoDownloader(vesk_util::root_layout().repo_store_dir(), vesk_util::root_layout().device_config_file(),
                     RepoManager::cache_dir()) {}

RepoDownloader::RepoDownloader(fs::path store, fs::path device_config_file, fs::path cache_dir,
                               qor_daemon::RepoSettings settings)
    : store_(std::move(store)),
      device_config_file_(std::move(device_config_file)),
      cache_dir_(cache_dir),
      fetcher_(std::move(cache_dir), settings) {}

std::optional<std::string> RepoDownloader::store_name(std::string_view package_id) {
  // The package fid names the package object (and the version folder of an install).
  if (!qor_daemon::text::is_single_path_component(package_id.substr(0, package_id.find('/')))) return std::nullopt;
  std::string name(package_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (!qor_daemon::text::is_single_path_component(name)) return std::nullopt;
  return name;
}

vesk_runtime::Task<ZarvyResult<RepoManager::RepoList>> RepoDownloader::sync_repos(
    RepoManager::RepoList configured, qor_daemon::NamedDataRetryOptions named_data) {
  RepoManager::RepoList list;
  auto own = co_await qor_daemon::NamedDataRepo::create(named_data);
  if (own) list.push_back(std::move(*own));
  for (std::shared_ptr<qor_daemon::Repo>& repo : configured) {
    if (repo->get_type() != qor_daemon::RepoType::NamedData) list.push_back(std::move(repo));
  }
  if (!own) {
    if (list.empty()) co_return std::move(own).error();
    VESK_LOG_WARN(kT, "named data repo unavailable, will sync from the configured repos only! err={}",
                  own.error().to_string());
  }
  co_return list;
}

vesk_runtime::Task<ZarvyResult<void>> RepoDownloader::load() {
  std::error_code ec;
  if (!fs::is_directory(store_, ec)) {
    fs::create_directories(store_, ec);
    if (ec) {
      co_return vesk_base::logged_error(
          kT, ZarvyErrorCode::IoError,
          fmt::format("create local repo store dir error! dir={}, {}", store_.string(), ec.message()));
    }
  }
  VESK_CO_TRY(RepoManager::RepoList repos, co_await sync_repos(qor_daemon::repo_manager().repos(),
                                                               qor_daemon::repo_manager().settings().named_data));
  VESK_CO_TRY(std::vector<qor_daemon::ServiceConfig> list, qor_daemon::device_config_manager().load_config());
  co_return co_await sync(std::move(list), std::move(repos));
}

vesk_runtime::Task<ZarvyResult<void>> RepoDownloader::sync(std::vector<qor_daemon::ServiceConfig> list,
                                                           RepoManager::RepoList repos) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const qor_daemon::ServiceConfig& service : list) {
    std::optional<std::string> name = store_name(service.fid);
    if (!name) {
      co_return vesk_base::logged_error(
          kT, ZarvyErrorCode::InvalidData,
          "invalid package fid for local repo store! fid=" + qor_daemon::text::debug_quote(service.fid));
    }
    names.push_back(std::move(*name));
  }
  remove_leftover_temps(store_, names);

  for (size_t i = 0; i < list.size(); ++i) {
    const fs::path local = store_ / names[i];
    std::error_code ec;
    // An empty file is no package (an earlier run may have stored one): it is fetched again.
    const bool empty = fs::is_regular_file(local, ec) && fs::file_size(local, ec) == 0;
    if (fs::exists(fs::symlink_status(local, ec)) && !empty) {
      VESK_LOG_INFO(kT, "local file already exists! file={}", local.string());
      continue;
    }
    VESK_CO_TRY(fs::path fetched, co_await fetcher_.fetch_service_with_repo_list(cache_dir_, list[i].fid, repos));
    auto copy = [fetched, local] { return copy_whole(fetched, local); };
    if (std::optional<std::string> err = co_await vesk_runtime::spawn_blocking(std::move(copy))) {
      co_return vesk_base::logged_error(
          kT, ZarvyErrorCode::IoError,
          fmt::format("copy file error! {} -> {}, {}", fetched.string(), local.string(), *err));
    }
    VESK_LOG_INFO(kT, "download repo package success! file={}", local.string());
  }

  const fs::path dst = store_ / "device-config.toml";
  auto copy = [src = device_config_file_, dst] { return copy_whole(src, dst); };
  if (std::optional<std::string> err = co_await vesk_runtime::spawn_blocking(std::move(copy))) {
    co_return vesk_base::logged_error(
        kT, ZarvyErrorCode::IoError,
        fmt::format("copy device-config.toml error! {} -> {}, {}", device_config_file_.string(), dst.string(), *err));
  }
  co_return ZarvyResult<void>{};
}

}  // namespace qor_installer
