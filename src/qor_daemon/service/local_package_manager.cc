#include "qor_daemon/service/local_package_manager.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_base/base/utf8.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::service::local_package_manager";

bool plain_component(const fs::path& p) {
  std::string name = p.filename().string();
  return !name.empty() && name != "." && name != ".." && p.filename() == p.lexically_normal().filename();
}

}  // namespace

ZarvyResult<void> LocalPackageManager::gc_blocking(std::vector<std::string> keep) const {
  if (!plain_component(service_dir_)) {
    std::string msg = "refuse to clean service dir that is not a plain folder name! dir=" + service_dir_.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidParam, msg);
  }
  std::error_code ec;
  fs::directory_iterator it(service_dir_, ec);
  if (ec) {
    std::string msg = "read dir error! dir=" + service_dir_.string() + ", err=" + ec.message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError::from_text(msg);
  }
  fs::path version_file = service_dir_ / "version";
  std::ifstream in(version_file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad() || !vesk_base::is_valid_utf8(text.str())) {
    std::string err = !in ? std::error_code(errno, std::generic_category()).message() : "stream did not contain valid UTF-8";
    std::string msg = "read version file error! file=" + version_file.string() + ", err=" + err;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError::from_text(msg);
  }
  std::string version(vesk_base::trim_unicode_ws(text.str()));
  if (std::find(keep.begin(), keep.end(), version) == keep.end()) keep.push_back(version);
  keep.emplace_back("current");
  // The folder "current" leads to stays too, should "version" name another (a switch cut off).
  std::error_code lec;
  fs::path target = fs::read_symlink(service_dir_ / "current", lec);
  if (!lec) {
    if (target.is_relative()) target = service_dir_ / target;
    target = target.lexically_normal();
    if (target.has_filename() && target.parent_path() == service_dir_.lexically_normal()) {
      keep.push_back(target.filename().string());
    }
  }

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    fs::path path = service_dir_ / it->path().filename();
    std::error_code sec;
    if (!fs::is_directory(path, sec)) continue;  // follows a link: a link to a folder counts
    VESK_LOG_INFO(kTarget, "will remove service dir: {}", path.string());
    // remove_all on a link removes the link alone.
    fs::remove_all(path, sec);
    if (sec) {
      VESK_LOG_ERROR(kTarget, "remove old service dir failed! dir={}, {}", path.string(), sec.message());
    } else {
      VESK_LOG_INFO(kTarget, "remove old service dir success! dir={}", path.string());
    }
  }
  if (ec) {
    VESK_LOG_ERROR(kTarget, "read service dir entry error: {}", ec.message());
    return vesk_base::error_from_errno(ec.value());
  }
  return {};
}

Task<ZarvyResult<void>> LocalPackageManager::gc(std::vector<std::string> keep) {
  auto job = [dir = service_dir_, keep = std::move(keep)]() mutable {
    return LocalPackageManager(dir).gc_blocking(std::move(keep));
  };
  co_return co_await vesk_runtime::spawn_blocking(std::move(job));
}

namespace {

Task<ZarvyResult<void>> delayed_gc(fs::path dir, std::string fid, std::chrono::milliseconds delay) {
  co_await vesk_runtime::sleep(delay);
  LocalPackageManager gc(std::move(dir));
  std::vector<std::string> keep;
  keep.push_back(std::move(fid));
  // Every failure is logged by the pass itself.
  (void)co_await gc.gc(std::move(keep));
  co_return ZarvyResult<void>{};
}

}  // namespace

void start_delayed_gc(fs::path service_dir, std::string package_fid, std::chrono::milliseconds delay) {
  (void)vesk_runtime::spawn(delayed_gc(std::move(service_dir), std::move(package_fid), delay));
}

}  // namespace qor_daemon
