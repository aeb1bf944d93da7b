#include "qor_daemon/config_repo/meta.h"

#include <algorithm>
#include <random>

#include "qor_daemon/config/device_config.h"
#include "qor_daemon/repo/named_data.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_core/app/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_core/app/dec_app.h"
#include "vesk_meta_lib/meta_target.h"
#include "vesk_util/util/local_device_manager.h"

namespace qor_daemon {
namespace {

using vesk_base::DecAppId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_core::AppListObj;
using vesk_core::AppStatusObj;
using vesk_core::DecAppObj;

constexpr std::string_view kTarget = "qor_daemon::config_repo::meta";

std::string preview_text(const std::optional<std::string_view>& tag) {
  return tag ? "Some(\"" + std::string(*tag) + "\")" : "None";
}

}  // namespace

// ---- DeviceConfigGenerator ----

void DeviceConfigGenerator::add_service(const AppStatus& status) {
  ServiceConfig c;
  if (auto id = AppStatusObj::app_id(status)) c.id = id->to_string();
  if (auto v = AppStatusObj::version(status)) c.version = *v;
  c.enable = true;
  auto run = AppStatusObj::status(status);
  c.target_state = run && *run ? ServiceState::Run : ServiceState::Stop;
  VESK_LOG_DEBUG(kTarget, "new service item: id={}, origin version in service list={}", c.id, c.version);
  service.push_back(std::move(c));
}

void DeviceConfigGenerator::update_service(const DecApp& app, const std::string& fid, const std::string& version) {
  std::string id = app.desc.calculate_id().value_or(ObjectId{}).to_string();
  const std::string& name = DecAppObj::name(app);
  VESK_LOG_INFO(kTarget, "will update service: id={}, name={}, fid={}, version={}", id, name, fid, version);
  for (auto& c : service) {
    if (c.name == name) {
      c.id = id;
      c.fid = fid;
      c.version = version;
    } else if (c.id == id) {
      c.name = name;
      c.fid = fid;
      c.version = version;
    }
  }
}

void DeviceConfigGenerator::sync_list(const AppList& list) {
  std::vector<ServiceConfig> deduped;
  for (auto& c : service) {
    if (!deduped.empty() && deduped.back().name == c.name) continue;
    deduped.push_back(std::move(c));
  }
  auto entries = AppListObj::app_list(list);
  service.clear();
  for (auto& c : deduped) {
    if (c.id.empty()) {
      VESK_LOG_ERROR(kTarget, "invalid service item! id is empty! name={}", c.name);
      continue;
    }
    auto id = DecAppId::from_str(c.id);
    if (!id) {
      VESK_LOG_ERROR(kTarget, "invalid service id! id={}, name={}, {}", c.id, c.name, id.error().to_string());
      continue;
    }
    if (!entries || (*entries)->find(*id) == nullptr) {
      VESK_LOG_WARN(kTarget, "service removed from service list! id={}, name={}", c.id, c.name);
      continue;
    }
    service.push_back(std::move(c));
  }
}

void DeviceConfigGenerator::sort() {
  std::stable_sort(service.begin(), service.end(),
                   [](const ServiceConfig& a, const ServiceConfig& b) { return a.name < b.name; });
}

std::string DeviceConfigGenerator::to_toml() const { return DeviceConfig::to_toml_text(service); }

// ---- DeviceConfigMetaRepo ----

DeviceConfigMetaRepo::DeviceConfigMetaRepo(MetaRepoSettings settings, std::optional<vesk_meta_lib::MetaClient> client)
    : settings_(settings),
      service_object_cache_(settings.service_object_ttl, settings.cache_capacity),
      service_dir_cache_(settings.service_dir_ttl, settings.cache_capacity),
      meta_client_(client ? std::move(*client)
                          : vesk_meta_lib::MetaClient::new_target(vesk_meta_lib::MetaMinerTarget::default_target())
                                .with_timeout(settings.request_timeout)) {}

ZarvyResult<ObjectId> DeviceConfigMetaRepo::gen_service_list_id(const SystemConfig& config) const {
  auto info = settings_.desc_dir ? vesk_util::LocalDeviceManager(*settings_.desc_dir).load(config.config_desc)
                                 : vesk_util::local_device_manager().load(config.config_desc);
  if (!info) {
    VESK_LOG_ERROR(kTarget, "load config desc failed! desc={}, err={}", config.config_desc, info.error().to_string());
    return std::move(info).error();
  }
  VESK_TRY(ObjectId owner, info->device.desc.calculate_id());
  std::string list_id = config.service_list_version.is_nightly() ? "nightly" : *config.service_list_version.version();
  VESK_TRY(ObjectId id, AppListObj::generate_id(owner, list_id, "service"));
  VESK_LOG_INFO(kTarget, "device config repo: config_desc={}, device_id={}, service_list_id={}, version={}",
                config.config_desc, owner.to_string(), id.to_string(), list_id);
  return id;
}

ZarvyResult<void> DeviceConfigMetaRepo::init() {
  auto config = get_system_config();
  if (!config) return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotInit, "system config not initialized!");
  VESK_TRY(gen_service_list_id(*config));
  return {};
}

MetaRepoSettings MetaRepoSettings::from_env() {
  MetaRepoSettings s;
  if (auto ms = env_number("QOR_DEVICE_CONFIG_FIRST_WAIT_MS", 0, 86'400'000)) {
    s.min_wait = s.max_wait = std::chrono::milliseconds(*ms);
  }
  return s;
}

vesk_runtime::Task<ZarvyResult<std::string>> DeviceConfigMetaRepo::fetch() {
  return fetch_until(std::chrono::steady_clock::time_point::max());
}

vesk_runtime::Task<ZarvyResult<std::string>> DeviceConfigMetaRepo::fetch_until(
    std::chrono::steady_clock::time_point deadline) {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  using std::chrono::milliseconds;
  milliseconds wait;
  if (settings_.min_wait >= std::chrono::seconds(1)) {
    // Whole seconds, as the waits of the chain's other clients.
    auto lo = std::chrono::duration_cast<std::chrono::seconds>(settings_.min_wait).count();
    auto hi = std::max(lo, std::chrono::duration_cast<std::chrono::seconds>(settings_.max_wait).count());
    wait = std::chrono::seconds(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
  } else {
    wait = milliseconds(std::uniform_int_distribution<int64_t>(settings_.min_wait.count(),
                                                              std::max(settings_.min_wait, settings_.max_wait).count())(rng));
  }
  const int attempts = settings_.retries + 1;
  for (int attempt = 1;; ++attempt) {
    auto r = co_await fetch_inner();
    if (r || r.error().code() != ZarvyErrorCode::HttpError) co_return r;
    // What the person at the terminal waits for, beside the client's own error line. No wait
    // is slept for nothing: not after the last attempt, nor for a try the deadline would cut.
    if (attempt >= attempts) {
      VESK_LOG_WARN(kTarget, "chain node not reachable (attempt {} of {}), giving up", attempt, attempts);
      co_return r;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now || deadline - now <= wait) {
      const auto left = deadline <= now ? std::chrono::seconds(0)
                                        : std::chrono::duration_cast<std::chrono::seconds>(deadline - now);
      VESK_LOG_WARN(kTarget,
                    "chain node not reachable (attempt {} of {}), giving up: the wait for the device configuration "
                    "ends in {} s, before the next try would start",
                    attempt, attempts, left.count());
      co_return r;
    }
    VESK_LOG_WARN(kTarget, "chain node not reachable (attempt {} of {}), next try in {} s", attempt, attempts,
                  std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(999)).count());
    co_await vesk_runtime::sleep(wait);
    wait *= 2;
  }
}

vesk_runtime::Task<void> DeviceConfigMetaRepo::clear_cache() { co_await service_object_cache_.clear_cache(); }

vesk_runtime::Task<ZarvyResult<AppList>> DeviceConfigMetaRepo::load_service_list(ObjectId id) {
  VESK_CO_TRY(auto got, co_await vesk_meta_lib::MetaClientHelper::get_object(meta_client_, id));
  if (!got)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                      "load service list object from meta chain but not found! id=" + id.to_string());
  auto list = AppList::clone_from_slice(got->second);
  if (!list) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::InvalidFormat,
        "decode service list object failed! id=" + id.to_string() + ", " + list.error().to_string());
  }
  if (!list->body) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                                      "decode service list object failed! id=" + id.to_string() + ", no body");
  }
  VESK_LOG_DEBUG(kTarget, "load service list object success! id={}, list={}", id.to_string(),
                 list->body->content.debug_string());
  co_return std::move(*list);
}

bool DeviceConfigMetaRepo::compare_service_list(const AppList& left, const AppList& right) {
  if (!left.body || !right.body) return false;
  if (left.body->update_time != right.body->update_time) return false;
  auto l = left.to_vec();
  auto r = right.to_vec();
  if (l && r && *l == *r) return true;
  VESK_LOG_WARN(kTarget, "service list raw data is not the same! left={}, right={}",
                l ? vesk_base::hex_encode(*l) : std::string(), r ? vesk_base::hex_encode(*r) : std::string());
  return false;
}

vesk_runtime::Task<ZarvyResult<std::string>> DeviceConfigMetaRepo::fetch_inner() {
  std::shared_ptr<const SystemConfig> config = get_system_config();
  if (!config) co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotInit, "system config not initialized!");
  VESK_CO_TRY(ObjectId id, gen_service_list_id(*config));
  VESK_CO_TRY(AppList list, co_await load_service_list(id));

  bool changed = false;
  {
    auto cache = local_cache_.lock().unwrap();
    if (*cache) {
      bool same_list = compare_service_list((*cache)->service_list, list);
      if (config->service_version.is_default() && same_list && *(*cache)->system_config == *config) {
        co_return (*cache)->device_config;
      }
      changed = !same_list;
    }
  }
  if (changed) {
    VESK_LOG_WARN(kTarget, "service list changed! now will clear meta cache");
    co_await clear_cache();
  }
  VESK_CO_TRY(DeviceConfigGenerator gen, co_await gen_service_list_to_device_config(config, list));
  gen.sort();
  std::string text = gen.to_toml();
  *local_cache_.lock().unwrap() = LocalCache{std::move(list), config, text};
  VESK_LOG_DEBUG(kTarget, "load device_config from meta: config={}", text);
  co_return text;
}

vesk_runtime::Task<ZarvyResult<DeviceConfigGenerator>> DeviceConfigMetaRepo::gen_service_list_to_device_config(
    std::shared_ptr<const SystemConfig> config, AppList list) {
  DeviceConfigGenerator gen;
  VESK_CO_TRY(const vesk_base::AppStatusMap* entries, AppListObj::app_list(list));
  for (const auto& [app_id, status] : *entries) {
    gen.add_service(status);
    std::string version = AppStatusObj::version(status).value_or("");
    auto r = co_await load_service_fid(config, app_id, version);
    if (!r) {
      VESK_LOG_ERROR(kTarget, "load service fid failed! id={}, version={}, {}", app_id.to_string(), version,
                     r.error().to_string());
      co_return std::move(r).error();
    }
    gen.update_service(r->app, r->fid, r->version);
  }
  gen.sync_list(list);
  co_return gen;
}

vesk_runtime::Task<ZarvyResult<DecApp>> DeviceConfigMetaRepo::load_service(DecAppId id) {
  VESK_CO_TRY(std::optional<vesk_base::Bytes> raw,
              co_await service_object_cache_.get_object_raw(meta_client_, id.object_id()));
  if (!raw)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                      "load service object from meta chain but not found! id=" + id.to_string());
  auto app = DecApp::clone_from_slice(*raw);
  if (!app) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::InvalidFormat,
        "decode service object failed! id=" + id.to_string() + ", " + app.error().to_string());
  }
  co_return std::move(*app);
}

vesk_runtime::Task<ZarvyResult<DeviceConfigMetaRepo::ServiceFid>> DeviceConfigMetaRepo::load_service_fid(
    std::shared_ptr<const SystemConfig> config, DecAppId id, std::string list_version) {
  VESK_CO_TRY(DecApp app, co_await load_service(id));
  std::string version = list_version;
  if (!config->service_version.is_default()) {
    const std::string& req = *config->service_version.requirement();
    std::optional<std::string_view> tag;
    if (config->preview) tag = "preview";
    auto found = DecAppObj::find_version(app, req, tag);
    if (!found) {
      co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                        "find version from service object failed! id=" + id.to_string() +
                                            ", configed version=" + req + ", preview=" + preview_text(tag) + ", " +
                                            found.error().to_string());
    }
    VESK_CO_TRY(SemVerEpochCheck::check_version_with_semver_epoch(found->version));
    version = found->source_key;
  }
  auto dir_id = DecAppObj::find_source(app, version);
  if (!dir_id) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                      "get version from service object failed! id=" + id.to_string() +
                                          ", version=" + version + ", " + dir_id.error().to_string());
  }
  VESK_CO_TRY(std::optional<vesk_base::Bytes> raw, co_await service_dir_cache_.get_object_raw(meta_client_, *dir_id));
  if (!raw) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                      "load service dir from meta chain but not found! id=" + dir_id->to_string());
  }
  auto dir = Dir::clone_from_slice(*raw);
  if (!dir) {
    co_return vesk_base::logged_error(
        kTarget, ZarvyErrorCode::InvalidFormat,
        "decode service dir failed! id=" + dir_id->to_string() + ", " + dir.error().to_string());
  }
  VESK_CO_TRY(std::string fid, load_fid(*config, dir_id->to_string(), *dir));
  co_return ServiceFid{std::move(fid), std::move(app), std::move(version)};
}

ZarvyResult<std::string> DeviceConfigMetaRepo::load_fid(const SystemConfig& config, const std::string& dir_id,
                                                        const Dir& dir) {
  const auto* list = std::get_if<vesk_base::NDNObjectList>(&dir.desc.desc_content.obj_list);
  if (list == nullptr)
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound, "chunk mode not support! dir=" + dir_id);
  std::string key = config.target;
  if (!list->object_map.contains(key)) {
    key += ".zip";
    if (!list->object_map.contains(key)) {
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::NotFound,
                                     "target fid not found in service dir! dir=" + dir_id + ", target=" + key);
    }
  }
  std::string fid = dir_id + "/" + key;
  VESK_LOG_DEBUG(kTarget, "get fid from dir, dir={}, fid={}", dir_id, fid);
  return fid;
}

}  // namespace qor_daemon
