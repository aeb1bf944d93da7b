/*
 * Fills the local app repository from the app list stored on the chain. A sync unpacks the bundled
 * asset, derives the list's id from an object file under the root, fetches the list, adds the apps
 * the local configuration includes, and hands each app's package to AppPackage. Lists and apps
 * read from the chain pass one helper that recomputes their id. The named-data client is shared by
 * the downloads and started by the first that needs it. The list is saved last, so a failed
 * package leaves the saved list as it was.
 */
#include "qor_installer/repo/app_repo_downloader.h"

#include <system_error>

#include "app_manager_lib/app_config.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/repo/named_data.h"
#include "qor_installer/repo/app_package.h"
#include "qor_installer/settings.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/app_list.h"
#include "vesk_base/objects/dec_app.h"
#include "vesk_core/app/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_core/app/dec_app.h"
#include "vesk_util/util/wuq_util.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

namespace {

// The target of this code's log records; those of AppPackage carry their own.
constexpr std::string_view kT = "qor_installer::app_repo_downloader";

namespace fs = std::filesystem;
using vesk_base::Bytes;
using vesk_base::ObjectId;
using vesk_base_meta::SavedMetaObject;

vesk_client::NamedCacheClientConfig client_config() {
  auto c = vesk_client::NamedCacheClientConfig::default_config();
  c.chunk_data_recv_timeout = std::chrono::seconds(600);
  c.remote_chunk_port = 5310;
  c.remote_file_port = 5312;
  c.retry_count = 3;
  c.conn_mode = 1;
  // Applied last, so that whatever it sets wins over the values above.
  qor_daemon::apply_named_data_env(c);
  return c;
}

// The object `id` as stored on the chain, decoded as an O. A stored object of another kind
// fails NotMatch with `mismatch`; one whose id is not `id` fails Unmatch: the chain's answers
// are not authenticated, and an app or list is only taken for the id it was asked by.
template <class O>
vesk_runtime::Task<ZarvyResult<O>> get_chain_object(const vesk_meta_lib::MetaClient& meta, const ObjectId& id,
                                                    std::string mismatch) {
  VESK_CO_TRY(SavedMetaObject saved, co_await meta.get_desc(id));
  // The kind is checked before std::get, which throws when the variant holds another alternative.
  if (saved.value.index() != SavedMetaObject::kData) co_return ZarvyError(ZarvyErrorCode::NotMatch, std::move(mismatch));
  VESK_CO_TRY(O obj, O::clone_from_slice(std::get<SavedMetaObject::kData>(saved.value).data));
  auto got = obj.desc.calculate_id();
  // The id is recomputed from the decoded descriptor. One that cannot be computed fails the same
  // way as a wrong one, with the reason in place of the id in the message.
  if (!got || *got != id) {
    co_return ZarvyError(ZarvyErrorCode::Unmatch,
                         fmt::format("get object from meta but got unmatch object id! expected={}, got={}",
                                     id.to_string(), got ? got->to_string() : got.error().to_string()));
  }
  co_return obj;
}

}  // namespace

// Delegates with the process's own root path, the default chain target and the configured chain
// timeout.
AppRepoDownloader::AppRepoDownloader(std::string target)
    : AppRepoDownloader(std::move(target), vesk_util::get_vesk_root_path(),
                        vesk_meta_lib::MetaClient::new_target(vesk_meta_lib::MetaMinerTarget::default_target())
                            .with_timeout(chain_timeout())) {}

// Takes the root and the chain client from the caller. app_repo_ is built from the member root_,
// since the parameter has been moved from by then; root_ must therefore be declared before
// app_repo_ in the class.
AppRepoDownloader::AppRepoDownloader(std::string target, fs::path root, vesk_meta_lib::MetaClient meta)
    : target_(std::move(target)),
      root_(std::move(root)),
      app_repo_(vesk_util::RootLayout(root_).app_repo_dir()),
      client_(vesk_client::NamedCacheClient::create(client_config())),
      meta_(std::move(meta)) {}

// Does nothing once the client has started, so each download can call it. A failure keeps its
// error code, gains a prefix in the message and leaves client_started_ false, so the next call
// tries again.
vesk_runtime::Task<ZarvyResult<void>> AppRepoDownloader::init() {
  if (client_started_) co_return ZarvyResult<void>{};
  auto r = co_await client_->init();
  if (!r) {
    std::string msg = "init named cache client for repo failed! err=" + r.error().to_string();
    VESK_LOG_ERROR(kT, "{}", msg);
    co_return ZarvyError(r.error().code(), std::move(msg));
  }
  client_started_ = true;
  (void)client_->reset_known_sn_list(vesk_util::wuq_util::get_sn_desc());
  co_return ZarvyResult<void>{};
}

// The list's id is computed, not looked up: the descriptor file under the root is decoded as an
// object, and that object's id becomes the owner from which the list's id is generated. Whichever
// object lies in that file thus decides which list is followed. A missing or undecodable file is
// returned as an error.
ZarvyResult<ObjectId> AppRepoDownloader::get_sys_app_list_id() const {
  Bytes bytes;
  VESK_TRY(vesk_base::read_object_file_append(vesk_util::RootLayout(root_).app_repo_desc_file(), bytes));
  VESK_TRY(auto owner, vesk_base::AnyNamedObject::raw_decode(bytes));
  VESK_TRY(ObjectId owner_id, owner.first.calculate_id());
  return vesk_core::AppListObj::generate_id(owner_id, "", "app");
}

// Resolves the app to its package directory and puts that into the repository. The chain lookups
// and checks all come before init(), so an unknown version, or a source that is no directory,
// fails without starting the client.
vesk_runtime::Task<ZarvyResult<void>> AppRepoDownloader::download_app(vesk_base::DecAppId app_id, std::string version) {
  // Versions come from the chain's app list: quoted, so no control byte of theirs reaches a terminal.
  VESK_LOG_INFO(kT, "download app {} version {}", app_id.to_string(), qor_daemon::text::quote_if_unsafe(version));
  VESK_CO_TRY(vesk_base::DecApp app,
              co_await get_chain_object<vesk_base::DecApp>(meta_, app_id.object_id(),
                                                           "app " + app_id.to_string() + " from meta type mismatch!"));
  // The owner is needed below to ask for the package's files, so an app without one cannot be
  // downloaded.
  if (!app.desc.owner) co_return ZarvyError(ZarvyErrorCode::InvalidInput, "");
  VESK_CO_TRY(ObjectId package, vesk_core::DecAppObj::find_source(app, version));
  VESK_CO_TRY(vesk_base::DirId dir, vesk_base::DirId::try_from(package));
  VESK_CO_TRY(co_await init());
  // Named by the package's id text (base58): always one component below app_repo.
  const fs::path dest = app_repo_ / package.to_string();
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  AppPackageTarget where{.target = target_, .temp_dir = vesk_util::RootLayout(root_).temp_dir()};
  // A copy, which stays valid across the download whatever becomes of app.
  const ObjectId owner = *app.desc.owner;
  auto r = co_await AppPackage::download(dir, owner, *client_, dest, std::move(where));
  if (!r) {
    VESK_LOG_ERROR(kT, "download app {} dir {} err {}", app_id.to_string(), package.to_string(), r.error().to_string());
    co_return r;
  }
  co_return ZarvyResult<void>{};
}

// Brings the whole repository up to date. The first failure ends the sync, except for the included
// apps, which are skipped. Packages swapped in before a failure stay, as each one is replaced on
// its own.
vesk_runtime::Task<ZarvyResult<void>> AppRepoDownloader::download(const QORAsset& asset) {
  // Both unpacking steps run before the descriptor file and the app manager's configuration are
  // read from the root below.
  VESK_CO_TRY(asset.extract_app_repo());
  VESK_CO_TRY(asset.extract_app_manager());
  VESK_CO_TRY(ObjectId list_id, get_sys_app_list_id());
  VESK_LOG_INFO(kT, "try get sys app list {}", list_id.to_string());
  VESK_CO_TRY(vesk_base::AppList list,
              co_await get_chain_object<vesk_base::AppList>(
                  meta_, list_id, "app list " + list_id.to_string() + " from meta type mismatch!"));
  const auto config =
      app_manager_lib::AppManagerConfig::load_from(vesk_util::RootLayout(root_).app_manager_config_file());
  // Checked even when the configuration includes no app, so a list without an owner always ends
  // the sync here.
  if (!list.desc.owner) {
    co_return ZarvyError(ZarvyErrorCode::InvalidData,
                         "app list " + list_id.to_string() + " has no owner for its included apps");
  }
  const ObjectId owner = *list.desc.owner;
  // Included apps are optional extras: one that cannot be fetched or has no "latest" tag is passed
  // over, and a failed put is ignored too. The mismatch text is empty because the error is never
  // shown.
  for (const vesk_base::DecAppId& id : config.app.include) {
    auto app = co_await get_chain_object<vesk_base::DecApp>(meta_, id.object_id(), "");
    if (!app) continue;
    // The tag is resolved now and the version it names goes into the list, so the saved list holds
    // that version rather than the tag.
    auto latest = vesk_core::DecAppObj::find_tag(*app, "latest");
    if (!latest) continue;
    VESK_LOG_INFO(kT, "add include app {} ver {}", id.to_string(), qor_daemon::text::quote_if_unsafe(*latest));
    (void)vesk_core::AppListObj::put(list, vesk_core::AppStatusObj::create(owner, id, *latest, true));
  }
  // Taken after the last put, so the loop covers the included apps as well as those from the
  // chain.
  VESK_CO_TRY(const vesk_base::AppStatusMap* apps, vesk_core::AppListObj::app_list(list));
  for (const auto& [app_id, status] : *apps) {
    VESK_CO_TRY(std::string version, vesk_core::AppStatusObj::version(status));
    // Unlike above, a failure here returns at once, and app_list.obj is not written.
    VESK_CO_TRY(co_await download_app(app_id, std::move(version)));
  }
  // A sync that downloaded nothing still leaves a repository behind.
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(app_repo_, ec);
  if (ec) co_return vesk_base::error_from_errno(ec.value(), "create app repo dir failed! dir=" + app_repo_.string());
  // What is saved is the list in memory, with the included apps added, and not the exact list from
  // the chain.
  VESK_CO_TRY(list.encode_to_file(app_repo_ / "app_list.obj"));
  VESK_LOG_INFO(kT, "sync app repo from {} success!", list_id.to_string());
  co_return ZarvyResult<void>{};
}

}  // namespace qor_installer
