// The device-config source backed by the chain: the service list is an AppList (category
// "service") owned by the config device; each entry names a DecApp whose source map gives, per
// version, the Dir of the service's package files; the package id is "<dir id>/<target>" (or
// "<dir id>/<target>.zip"). The entries, ordered by name bytes, are written as the text of
// device-config.toml.
//
//   auto repo = std::make_shared<DeviceConfigMetaRepo>();
//   VESK_TRY(repo->init());                        // the config device loads
//   VESK_CO_TRY(std::string toml, co_await repo->fetch());
//
// Every object read from the chain is accepted only when its id is the id asked for (the
// chain client checks it), and decoded as the type expected. Service objects are cached for
// 4 hours and directories for 7 days (16 each); with the default service version an unchanged
// list under an unchanged system configuration returns the last text without further reads.
// An unreachable chain (HttpError) is retried after a random wait that doubles, at most three
// times; the waits are settings. The last failure, and one whose next try would start past the
// caller's deadline, gives up at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_daemon/config/service_config.h"
#include "qor_daemon/config/system_config.h"
#include "qor_daemon/config_repo/repo.h"
#include "vesk_base/objects/app_list.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_base/objects/dir.h"
#include "vesk_debug/check/reenter_mutex.h"
#include "vesk_meta_lib/client.h"
#include "vesk_meta_lib/helper.h"

namespace qor_daemon {

using vesk_base::AppList;
using vesk_base::AppStatus;
using vesk_base::DecApp;
using vesk_base::Dir;
using vesk_base::ObjectId;

// The service list under construction and the rules that fill, check and order it.
class DeviceConfigGenerator {
 public:
  std::vector<ServiceConfig> service;

  // A new entry from the list's status of one service: id, version, enable, target_state.
  void add_service(const AppStatus& status);
  // Every entry of the same name (else of the same id) takes the service's id, name, package
  // id and version.
  void update_service(const DecApp& app, const std::string& fid, const std::string& version);
  // Drops adjacent duplicates by name, entries without a valid DecApp id, and entries whose id
  // the list no longer holds.
  void sync_list(const AppList& list);
  // Stable, by the names' bytes.
  void sort();
  std::string to_toml() const;
};

struct MetaRepoSettings {
  // The first wait before a retry is drawn from [min_wait, max_wait] (whole seconds), then
  // doubles; at most `retries` retries.
  std::chrono::milliseconds min_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds max_wait{std::chrono::seconds(59)};
  int retries = 3;
  std::chrono::seconds request_timeout{120};
  std::chrono::seconds service_object_ttl{14400};
  std::chrono::seconds service_dir_ttl{604800};
  size_t cache_capacity = 16;
  // Where the config device's description is read ({root}/etc/desc, cached per process, when
  // unset).
  std::optional<std::filesystem::path> desc_dir{};

  // The defaults, with QOR_DEVICE_CONFIG_FIRST_WAIT_MS (milliseconds, up to a day) fixing the
  // first wait when set.
  static MetaRepoSettings from_env();
};

class DeviceConfigMetaRepo : public DeviceConfigRepo {
 public:
  // The client of the default chain target (with the request time-out) unless one is given.
  explicit DeviceConfigMetaRepo(MetaRepoSettings settings = {},
                                std::optional<vesk_meta_lib::MetaClient> client = std::nullopt);

  // Proves that the config device loads (the service-list id is computed and dropped).
  ZarvyResult<void> init();
  ZarvyResult<ObjectId> gen_service_list_id(const SystemConfig& config) const;

  vesk_runtime::Task<ZarvyResult<std::string>> fetch() override;
  vesk_runtime::Task<ZarvyResult<std::string>> fetch_until(std::chrono::steady_clock::time_point deadline) override;
  vesk_runtime::Task<void> clear_cache() override;
  std::string_view get_type() const override { return "meta"; }

  vesk_runtime::Task<ZarvyResult<std::string>> fetch_inner();
  vesk_runtime::Task<ZarvyResult<AppList>> load_service_list(ObjectId id);
  vesk_runtime::Task<ZarvyResult<DeviceConfigGenerator>> gen_service_list_to_device_config(
      std::shared_ptr<const SystemConfig> config, AppList list);
  struct ServiceFid {
    std::string fid;
    DecApp app;
    std::string version;
  };
  vesk_runtime::Task<ZarvyResult<ServiceFid>> load_service_fid(std::shared_ptr<const SystemConfig> config,
                                                               vesk_base::DecAppId id, std::string version);
  vesk_runtime::Task<ZarvyResult<DecApp>> load_service(vesk_base::DecAppId id);
  static ZarvyResult<std::string> load_fid(const SystemConfig& config, const std::string& dir_id, const Dir& dir);
  static bool compare_service_list(const AppList& left, const AppList& right);

 private:
  struct LocalCache {
    AppList service_list;
    std::shared_ptr<const SystemConfig> system_config;
    std::string device_config;
  };

  const MetaRepoSettings settings_;
  vesk_debug::ReenterCheckedMutex<std::optional<LocalCache>> local_cache_{std::nullopt};
  vesk_meta_lib::MetaClientHelperWithObjectCache service_object_cache_;
  vesk_meta_lib::MetaClientHelperWithObjectCache service_dir_cache_;
  vesk_meta_lib::MetaClient meta_client_;
};

}  // namespace qor_daemon
