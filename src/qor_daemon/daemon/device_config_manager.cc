#include "qor_daemon/daemon/device_config_manager.h"

#include <sys/stat.h>

#include <algorithm>

#include "qor_daemon/config/device_config.h"
#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/system_config.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/config_repo/http.h"
#include "qor_daemon/config_repo/local.h"
#include "qor_daemon/config_repo/meta.h"
#include "qor_daemon/service/service_manager.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace qor_daemon {
namespace {

using vesk_base::HashValue;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

// The log target it had before the daemon's orchestrator moved here from config/: kept, as
// readers of the logs know it by it.
constexpr std::string_view kTarget = "qor_daemon::config::device_config_manager";

// How much of a fetched list goes into one log line.
constexpr size_t kQuotedConfigBytes = 16 * 1024;

// The chain-backed source ("vesk_repo", "device"); built with the chain-service client.
ZarvyResult<std::shared_ptr<DeviceConfigRepo>> create_meta_repo() {
  auto repo = std::make_shared<DeviceConfigMetaRepo>(MetaRepoSettings::from_env());
  VESK_TRY(repo->init());
  return std::shared_ptr<DeviceConfigRepo>(std::move(repo));
}

}  // namespace

DeviceConfigManager::DeviceConfigManager(std::filesystem::path device_config_file,
                                         std::chrono::nanoseconds fetch_timeout)
    : device_config_file_(std::move(device_config_file)), fetch_timeout_(fetch_timeout) {}

ZarvyResult<void> DeviceConfigManager::init_repo() {
  std::shared_ptr<const SystemConfig> config = get_system_config();
  if (!config) return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotInit, "system config not initialized!");
  const std::string desc = config->config_desc;
  {
    auto item = repo_.lock().unwrap();
    if (*item && (*item)->desc == desc) return {};
    if (*item) VESK_LOG_INFO(kTarget, "device config's desc changed! {} -> {}", (*item)->desc, desc);
  }
  VESK_LOG_INFO(kTarget, "will init device_config repo: {}", desc);
  std::shared_ptr<DeviceConfigRepo> repo;
  if (desc == "local") {
    repo = std::make_shared<DeviceConfigLocalRepo>();
  } else if (desc == "vesk_repo" || desc == "device") {
    VESK_TRY(repo, create_meta_repo());
  } else if (desc.starts_with("http")) {
    VESK_TRY(HttpRepoBase base, HttpRepoBase::create(desc));
    repo = std::make_shared<DeviceConfigHttpRepo>(std::move(base));
  } else {
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotSupport, "invalid device-config dep desc: " + desc);
  }
  *repo_.lock().unwrap() = RepoItem{desc, std::move(repo)};
  return {};
}

ZarvyResult<void> DeviceConfigManager::init() {
  VESK_TRY(init_repo());
  // A write that a kill cut off left its temporary beside the list.
  vesk_base::remove_stale_temps_beside(device_config_file_);
  const std::string path = device_config_file_.string();
  std::optional<HashValue> digest;
  struct stat st {};
  if (::stat(device_config_file_.c_str(), &st) != 0) {
    VESK_LOG_ERROR(kTarget, "load device config file not found! file={}", path);
  } else if (auto h = vesk_base::hash_file_sync(device_config_file_); h) {
    VESK_LOG_INFO(kTarget, "current config file hash is path={}, hash={}", path, h->first.to_string());
    digest = h->first;
  } else {
    VESK_LOG_ERROR(kTarget, "read config file error! file={}, err={}", path, h.error().to_string());
  }
  *device_config_hash_.lock().unwrap() = digest;
  return {};
}

std::shared_ptr<DeviceConfigRepo> DeviceConfigManager::get_repo() {
  auto item = repo_.lock().unwrap();
  return *item ? (*item)->repo : nullptr;
}

std::optional<HashValue> DeviceConfigManager::current_hash() { return *device_config_hash_.lock().unwrap(); }

vesk_runtime::Task<ZarvyResult<bool>> DeviceConfigManager::fetch_config(std::optional<std::string> must_list) {
  std::shared_ptr<DeviceConfigRepo> repo = get_repo();
  if (!repo) co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotInit, "device config repo not initialized!");
  const std::string type(repo->get_type());
  // The source knows the bound too: it does not wait between tries for one the bound would cut.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(fetch_timeout_);
  auto bounded = co_await vesk_runtime::timeout(
      std::chrono::duration_cast<vesk_runtime::Duration>(fetch_timeout_),
      [](std::shared_ptr<DeviceConfigRepo> r,
         std::chrono::steady_clock::time_point until) -> vesk_runtime::Task<ZarvyResult<ZarvyResult<std::string>>> {
        auto text = co_await r->fetch_until(until);
        co_return ZarvyResult<ZarvyResult<std::string>>(std::in_place, std::move(text));
      }(repo, deadline));
  if (!bounded)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::Timeout, "fetch device config timeout! repo=" + type);
  ZarvyResult<std::string> fetched = std::move(bounded).value();
  if (!fetched) {
    co_return vesk_base::logged_error(kTarget, fetched.error().code(),
                                      "load device config from repo failed! err=" + fetched.error().to_string());
  }
  std::string text = std::move(fetched).value();
  // The source's text is quoted where it is logged: no control byte of it reaches a terminal.
  VESK_LOG_DEBUG(kTarget, "load device_config from {} repo: {}", type, text::quote_if_unsafe(text, kQuotedConfigBytes));
  const HashValue digest = vesk_base::hash_data(std::string_view(text));
  std::optional<HashValue> stored = current_hash();
  if (stored && *stored == digest) {
    VESK_LOG_INFO(kTarget, "device_config not changed! hash={}", digest.to_string());
    co_return false;
  }
  VESK_LOG_INFO(kTarget, "device config changed from {} to {}",
                stored ? "Some(" + stored->debug_string() + ")" : std::string("None"), digest.to_string());
  VESK_LOG_INFO(kTarget, "device config: {}", text::quote_if_unsafe(text, kQuotedConfigBytes));
  // The stored list is what the device runs on: one that does not parse, or lacks the service
  // the caller needs (the daemon itself), never takes its place.
  auto parsed = DeviceConfig::parse_text(text, device_config_file_);
  if (!parsed) {
    co_return vesk_base::logged_error(kTarget, parsed.error().code(),
                     "device config from repo refused, the stored one is kept! err=" + parsed.error().to_string());
  }
  if (must_list &&
      std::none_of(parsed->begin(), parsed->end(), [&](const ServiceConfig& s) { return s.name == *must_list; })) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                     "device config from repo lists no " + *must_list + ", the stored one is kept! repo=" + type);
  }
  VESK_CO_TRY(co_await save_config_file(std::move(text)));
  *device_config_hash_.lock().unwrap() = digest;
  co_return true;
}

vesk_runtime::Task<ZarvyResult<void>> DeviceConfigManager::save_config_file(std::string text) {
  auto job = [path = device_config_file_, t = std::move(text)] {
    return vesk_base::write_file_atomic(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0644);
  };
  auto written = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!written) {
    VESK_LOG_ERROR(kTarget, "write to device config file failed! file={}, err={}", device_config_file_.string(),
                   written.error().to_string());
  }
  co_return written;
}

ZarvyResult<std::vector<ServiceConfig>> DeviceConfigManager::load_config() {
  auto list = DeviceConfig(device_config_file_).load_config();
  if (!list) VESK_LOG_ERROR(kTarget, "load device config failed! err={}", list.error().to_string());
  return list;
}

vesk_runtime::Task<ZarvyResult<void>> DeviceConfigManager::load_and_apply_config() {
  auto r = co_await qor_daemon::load_and_apply_config(DeviceConfig(device_config_file_));
  if (!r) VESK_LOG_ERROR(kTarget, "load device config failed! err={}", r.error().to_string());
  co_return r;
}

DeviceConfigManager& device_config_manager() {
  static DeviceConfigManager* manager = new DeviceConfigManager(paths().device_config_file());  // never destroyed
  return *manager;
}

}  // namespace qor_daemon
