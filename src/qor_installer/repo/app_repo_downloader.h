// The app repository {root}/app_repo: `--sync-app-repo` fills it with every app of the system
// app list (and the apps that app-manager.toml includes) and writes the list as app_list.obj;
// `--download-app` fetches one version of one app. Each package lands in
// {root}/app_repo/<package directory id> (AppPackage).
//
//   AppRepoDownloader d(target);                  // the system configuration's build target
//   VESK_CO_TRY(co_await d.init());               // optional: the first package starts the client
//   VESK_CO_TRY(co_await d.download(asset));      // or d.download_app(id, "1.0.2")
//
// Apps and lists come from the chain service, each object checked to be the one asked for (the
// chain's answers are not authenticated); the packages come through the named-data client. The
// client is started by `init` or, at the latest, before the first package: a sync with nothing
// to download needs no transport. The repository folder is created by every successful sync,
// an empty one included.
//
// One downloader per run; its calls are awaited one after another.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "qor_installer/asset/asset.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_client/named_cache_client.h"
#include "vesk_meta_lib/client.h"
#include "vesk_runtime/task.h"

namespace qor_installer {

class AppRepoDownloader {
 public:
  // The process's root folder and the channel's chain, each call bounded by the chain time-out
  // setting.
  explicit AppRepoDownloader(std::string target);
  AppRepoDownloader(std::string target, std::filesystem::path root, vesk_meta_lib::MetaClient meta);

  // Starts the named-data client and gives it the super-node list; once (later calls succeed
  // at once).
  vesk_runtime::Task<ZarvyResult<void>> init();
  // The system app list's id: that of the list "" of category "app" owned by the identity in
  // {root}/etc/desc/app_repo.desc.
  ZarvyResult<vesk_base::ObjectId> get_sys_app_list_id() const;
  vesk_runtime::Task<ZarvyResult<void>> download_app(vesk_base::DecAppId app_id, std::string version);
  // The whole sync; the app-repository assets of `asset` are written first.
  vesk_runtime::Task<ZarvyResult<void>> download(const QORAsset& asset);

  const std::shared_ptr<vesk_client::NamedCacheClient>& client() const { return client_; }

 private:
  std::string target_;
  std::filesystem::path root_;
  std::filesystem::path app_repo_;
  std::shared_ptr<vesk_client::NamedCacheClient> client_;
  bool client_started_ = false;
  vesk_meta_lib::MetaClient meta_;
};

}  // namespace qor_installer
