#include "qor_daemon/repo/manager.h"

#include <sstream>
#include <system_error>

#include "qor_daemon/config/paths.h"
#include "qor_daemon/config/text.h"
#include "qor_daemon/repo/http.h"
#include "qor_daemon/repo/local.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_util::TomlHelper;

constexpr std::string_view kTarget = "qor_daemon::repo::manager";

std::string json_text(const toml::array& items) {
  std::ostringstream os;
  os << toml::json_formatter{items};
  return os.str();
}

std::string node_text(const toml::node& node) { return TomlHelper::node_text(node); }

std::string optional_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + text::debug_quote(*s) + ")" : "None";
}

}  // namespace

fs::path RepoManager::cache_dir() {
  fs::path dir = paths().repo_cache_dir();
  std::error_code ec;
  if (fs::exists(dir, ec)) return dir;
  VESK_LOG_INFO(kTarget, "will create cache dir: {}", dir.string());
  fs::create_directories(dir, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "create cache dir failed! dir={}, err={}", dir.string(), ec.message());
  return dir;
}

RepoManager::RepoManager(fs::path cache_dir, RepoSettings settings)
    : cache_dir_(std::move(cache_dir)), settings_(settings) {}

Task<ZarvyResult<std::unique_ptr<RepoManager>>> RepoManager::new_with_named_data(RepoSettings settings,
                                                                                fs::path cache) {
  auto manager = std::make_unique<RepoManager>(cache.empty() ? cache_dir() : std::move(cache), settings);
  VESK_CO_TRY(std::shared_ptr<NamedDataRepo> repo, co_await NamedDataRepo::create(settings.named_data));
  manager->repos_.lock().unwrap()->push_back(std::move(repo));
  co_return std::move(manager);
}

Task<ZarvyResult<void>> RepoManager::load(const toml::array& items) {
  if (items.empty()) {
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                                      "repository list is empty! at least one [[repository]] is needed");
  }
  std::string text = json_text(items);
  {
    auto stored = config_text_.lock().unwrap();
    if (*stored && **stored == text) co_return ZarvyResult<void>{};
    VESK_LOG_INFO(kTarget, "repo config changed! {} -> {}", optional_debug(*stored), text);
  }
  RepoList list;
  for (const toml::node& item : items) {
    VESK_LOG_INFO(kTarget, "new repo item: {}", node_text(item));
    const toml::table* table = item.as_table();
    if (!table) co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::UnSupport, "unsupport repo item format!");
    VESK_CO_TRY(std::shared_ptr<Repo> repo, co_await load_repo_item(*table));
    list.push_back(std::move(repo));
  }
  {
    auto current = repos_.lock().unwrap();
    if (!current->empty()) VESK_LOG_WARN(kTarget, "will replace current repo list!");
    *current = std::move(list);
  }
  *config_text_.lock().unwrap() = std::move(text);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::shared_ptr<Repo>>> RepoManager::load_repo_item(const toml::table& item) const {
  if (!item.contains("type")) {
    VESK_LOG_ERROR(kTarget, "invalid repo config node: {}", node_text(item));
    co_return ZarvyError::from_text("invalid repo config");
  }
  VESK_CO_TRY(std::string type, TomlHelper::decode_string_field(item, "type"));
  if (type == "http") co_return load_http_repo(item);
  if (type == "local") co_return load_local_repo(item);
  if (type == "named_data") co_return co_await load_named_data_repo(item);
  co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::UnSupport, "unknown repo type " + type);
}

ZarvyResult<std::shared_ptr<Repo>> RepoManager::load_http_repo(const toml::table& item) {
  VESK_TRY(std::string url, TomlHelper::decode_string_field(item, "url"));
  VESK_LOG_INFO(kTarget, "load http repo success! url=\"{}\"", url);
  VESK_TRY(HttpRepoBase base, HttpRepoBase::create(url));
  return std::shared_ptr<Repo>(std::make_shared<HttpRepo>(std::move(base)));
}

ZarvyResult<std::shared_ptr<Repo>> RepoManager::load_local_repo(const toml::table& item) {
  std::optional<std::string> store;
  if (const toml::node* node = item.get("local_store")) {
    VESK_TRY(std::string s, TomlHelper::decode_from_string<std::string>(*node));
    store = std::move(s);
  }
  VESK_LOG_INFO(kTarget, "load local repo success! local_store={}", optional_debug(store));
  return std::shared_ptr<Repo>(std::make_shared<LocalRepo>(std::move(store)));
}

Task<ZarvyResult<std::shared_ptr<Repo>>> RepoManager::load_named_data_repo(const toml::table&) const {
  VESK_CO_TRY(std::shared_ptr<NamedDataRepo> repo, co_await NamedDataRepo::create(settings_.named_data));
  co_return std::shared_ptr<Repo>(std::move(repo));
}

RepoManager::RepoList RepoManager::repos() { return *repos_.lock().unwrap(); }

Task<ZarvyResult<fs::path>> RepoManager::fetch_service(std::string package_id) {
  RepoList list = repos();
  if (list.empty()) {
    std::string msg = "fetch service but repo list is empty! fid=" + package_id;
    VESK_LOG_WARN(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::NotSupport, std::move(msg));
  }
  co_return co_await fetch_service_with_repo_list(cache_dir_, std::move(package_id), std::move(list));
}

Task<ZarvyResult<fs::path>> RepoManager::fetch_service_with_repo_list(fs::path cache_dir, std::string package_id,
                                                                      RepoList repos) const {
  if (repos.empty()) co_return ZarvyError(ZarvyErrorCode::NotSupport, "fetch service but repo list is empty! fid=" + package_id);
  RepoPackageInfo info(package_id);
  const fs::path local = cache_dir / info.file_name;
  std::optional<ZarvyError> last_error;
  for (const std::shared_ptr<Repo>& repo : repos) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(local, ec))) {
      fs::remove(local, ec);
      if (ec) {
        ZarvyError err = vesk_base::error_from_errno(ec.value());
        VESK_LOG_ERROR(kTarget, "remove file error, file={}, err={}", local.string(), ec.message());
        co_return err;
      }
    }
    // A new name per attempt: a fetch dropped by its bound may still be writing its own file.
    const fs::path temp = vesk_base::temp_path_beside(local);
    auto attempt = co_await fetch_service_with_repo(repo, info, temp);
    if (attempt) {
      // No package is empty: an answer that carried no bytes is no fetch, and must not be kept.
      std::error_code size_ec;
      if (fs::file_size(temp, size_ec) == 0 && !size_ec) {
        attempt = vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                                          "fetched package is empty! fid=" + package_id + ", repo=" +
                                              std::string(to_string(repo->get_type())));
      }
    }
    if (attempt) {
      auto job = [temp, local] { return vesk_base::commit_file_atomic(temp, local); };
      attempt = co_await vesk_runtime::spawn_blocking(std::move(job));
    }
    if (attempt) {
      VESK_LOG_INFO(kTarget, "fetch pkg from repo success! fid={}, repo={}", package_id, to_string(repo->get_type()));
      co_return local;
    }
    fs::remove(temp, ec);
    last_error = std::move(attempt).error();
  }
  VESK_LOG_ERROR(kTarget, "fetch service from repo list failed! fid={}, err={}", package_id,
                 last_error ? last_error->to_string() : std::string("None"));
  co_return std::move(*last_error);
}

Task<ZarvyResult<void>> RepoManager::fetch_service_with_repo(std::shared_ptr<Repo> repo, RepoPackageInfo info,
                                                             fs::path local_file) const {
  const std::string type(to_string(repo->get_type()));
  auto r = co_await repo->fetch_with_timeout(info, local_file, settings_.fetch_timeout);
  if (r) {
    VESK_LOG_INFO(kTarget, "fetch from repo success: repo={}, info={}, file={}", type, info.debug_string(),
                  local_file.string());
  } else {
    VESK_LOG_ERROR(kTarget, "fetch from repo error: repo={}, info={}, err={}", type, info.debug_string(),
                   r.error().to_string());
  }
  co_return r;
}

RepoManager& repo_manager() {
  static RepoManager* manager =  // never destroyed
      new RepoManager(RepoManager::cache_dir(), RepoSettings{.named_data = named_data_retry_from_env()});
  return *manager;
}

}  // namespace qor_daemon
