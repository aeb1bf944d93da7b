#include "qor_daemon/service/local_package_manager.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_debug/text_util.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::service::local_package_manager";

// Unicode white space at either end (ASCII, NEL, NBSP and the U+2000 block among others).
std::string_view trim_unicode(std::string_view s) {
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3 && c == 0xE1 && t.substr(0, 3) == "\xE1\x9A\x80") return 3;
    if (t.size() >= 3 && c == 0xE2) {
      auto b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      if (b1 == 0x81 && b2 == 0x9F) return 3;
    }
    if (t.size() >= 3 && t.substr(0, 3) == "\xE3\x80\x80") return 3;
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  // From the end: try each possible width of the last character.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      std::string_view tail = s.substr(s.size() - w);
      if (lead(tail) == w) {
        s.remove_suffix(w);
        cut = true;
        break;
      }
    }
  }
  return s;
}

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
  if (!in || in.bad() || !vesk_debug::is_valid_utf8(text.str())) {
    std::string err = !in ? std::error_code(errno, std::generic_category()).message() : "stream did not contain valid UTF-8";
    std::string msg = "read version file error! file=" + version_file.string() + ", err=" + err;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError::from_text(msg);
  }
  std::string version(trim_unicode(text.str()));
  if (std::find(keep.begin(), keep.end(), version) == keep.end()) keep.push_back(version);
  keep.emplace_back("current");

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
