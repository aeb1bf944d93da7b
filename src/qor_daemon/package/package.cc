#include "qor_daemon/package/package.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "qor_daemon/config/text.h"
#include "qor_daemon/package/work_gate.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util/zip/zip_archive.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "qor_daemon::package::package";

ZarvyError unknown(std::string msg) { return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg)); }

ZarvyError io_error(const std::error_code& ec, std::string_view what) {
  return vesk_base::error_from_errno(ec.value(), std::string(what));
}

// A folder of the target tree: created when missing; anything else in its place (a link above
// all, which would lead the files elsewhere) is refused.
ZarvyResult<void> ensure_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      VESK_LOG_DEBUG(kTarget, "target dir exists: {}", dir.string());
      return {};
    }
    return unknown("create dir all error! dir=" + dir.string() + ", err=exists and is not a folder");
  }
  VESK_LOG_DEBUG(kTarget, "will create target dir: {}", dir.string());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unknown("create dir all error! dir=" + dir.string() + ", err=" + ec.message());
  return {};
}

ZarvyResult<void> move_file(const fs::path& from, const fs::path& to) {
  VESK_LOG_DEBUG(kTarget, "will copy file: {} => {}", from.string(), to.string());
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec(errno, std::generic_category());
  if (ec.value() == EXDEV) {
    // Another file system: copy, then drop the temporary copy.
    ec.clear();
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fs::remove(to, ec);
    if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(from, ec);
  }
  if (ec) {
    std::string msg = "move file error! from=" + from.string() + ", to=" + to.string() + ", err=" + ec.message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return unknown(msg);
  }
  return {};
}

}  // namespace

ZarvyResult<ServicePackage> ServicePackage::create(const fs::path& file, const fs::path& tmp_base) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec || !fs::is_regular_file(st)) {
    std::string msg = "package not exists or not invalid file: " + file.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return unknown(msg);
  }
  fs::path base = tmp_base.empty() ? vesk_util::get_temp_path() : tmp_base;
  return ServicePackage(file, base / file.filename());
}

ZarvyResult<void> ServicePackage::extract(const fs::path& target) const {
  // An interrupt waits for this scope to end before it removes what the run made.
  PackageWorkScope scope;
  if (!scope) return package_work_stopped("unpack of " + file_.string());
  std::error_code ec;
  // 1. The target folder.
  auto tst = fs::symlink_status(target, ec);
  if (!fs::exists(tst)) {
    fs::create_directories(target, ec);
    if (ec) return io_error(ec, "create dir " + target.string());
  } else if (!fs::is_directory(fs::status(target, ec))) {
    std::string msg = "target exists but not folder: " + target.string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return unknown(msg);
  }
  // 2. A fresh temporary folder.
  if (fs::is_directory(fs::symlink_status(tmp_dir_, ec))) {
    fs::remove_all(tmp_dir_, ec);
    if (ec) {
      std::string msg = "remove tmp_dir failed! path=" + tmp_dir_.string() + ", err=" + ec.message();
      VESK_LOG_ERROR(kTarget, "{}", msg);
      return unknown(msg);
    }
    VESK_LOG_INFO(kTarget, "remove exists tmp_dir success! dir={}", tmp_dir_.string());
  }
  fs::create_directories(tmp_dir_, ec);
  if (ec) {
    std::string msg = "create tmp_dir failed! path=" + tmp_dir_.string() + ", err=" + ec.message();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return unknown(msg);
  }
  auto remove_tmp = [&] {
    std::error_code rec;
    if (fs::exists(fs::symlink_status(tmp_dir_, rec))) {
      fs::remove_all(tmp_dir_, rec);
      if (rec) VESK_LOG_ERROR(kTarget, "remove pkg tmp dir failed! dir={}, {}", tmp_dir_.string(), rec.message());
    }
  };

  // 3-5. The whole archive into the temporary folder; nothing reaches the target on failure.
  auto unpack = [&]() -> ZarvyResult<void> {
    VESK_TRY(vesk_util::ZipArchive zip, vesk_util::ZipArchive::open_file(file_));
    vesk_util::ZipExtractOptions opts;
    opts.on_entry = [&](size_t i, const fs::path& path) -> ZarvyResult<void> {
      if (package_work_stopping()) return package_work_stopped("unpack of " + file_.string());
      const auto& e = zip.entry(i);
      // Names and comments are the archive's: no control byte of theirs reaches a terminal.
      if (!e.comment.empty()) {
        VESK_LOG_INFO(kTarget, "package file {} comment: {}", text::quote_if_unsafe(path.string()),
                      text::quote_if_unsafe(e.comment));
      }
      if (e.is_dir()) {
        VESK_LOG_DEBUG(kTarget, "will create dir: {}", text::quote_if_unsafe(path.string()));
      } else {
        VESK_LOG_DEBUG(kTarget, "will create file: {}, size={}", text::quote_if_unsafe(path.string()),
                       e.uncompressed_size);
      }
      return {};
    };
    VESK_TRY(zip.extract_to(tmp_dir_, vesk_util::zip_safe_name, opts));
    return {};
  };
  if (auto r = unpack(); !r) {
    VESK_LOG_ERROR(kTarget, "extract zip to tmp_dir error, zip={}, tmp_dir={}, err={}", file_.string(),
                   tmp_dir_.string(), r.error().to_string());
    remove_tmp();
    return std::move(r).error();
  }

  // 6-7. Into the target, behind the in-progress marker.
  // The in-progress marker goes in before the completion marker goes out: no moment shows a
  // folder being changed as a finished one.
  fs::path unpacking = target / kUnpackingMarker;
  if (auto w = vesk_base::write_file_atomic(unpacking, {}, 0644); !w) {
    remove_tmp();
    return unknown("move from tmp folder to target folder failed! tmp=" + tmp_dir_.string() +
                   ", target=" + target.string() + ", err=" + w.error().to_string());
  }
  note_unfinished_version_folder(target);
  fs::remove(target / kCompleteMarker, ec);
  auto moved = move_tree(target);
  remove_tmp();  // 8.
  if (!moved) {
    std::string msg = "move from tmp folder to target folder failed! tmp=" + tmp_dir_.string() +
                      ", target=" + target.string() + ", err=" + moved.error().msg();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return unknown(msg);
  }
  VESK_LOG_INFO(kTarget, "copy from tmp to target folder success! tmp={}, target={}", tmp_dir_.string(),
                target.string());
  if (auto w = vesk_base::write_file_atomic(target / kCompleteMarker, {}, 0644); !w) {
    return unknown("write package marker failed! dir=" + target.string() + ", err=" + w.error().to_string());
  }
  fs::remove(unpacking, ec);
  if (ec) return io_error(ec, "remove " + unpacking.string());
  note_finished_version_folder(target);
  return {};
}

ZarvyResult<void> ServicePackage::move_tree(const fs::path& target) const {
  std::error_code ec;
  std::vector<fs::path> dirs, files;
  for (auto it = fs::recursive_directory_iterator(tmp_dir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (it->is_directory(ec) ? dirs : files).push_back(it->path().lexically_relative(tmp_dir_));
  }
  if (ec) return unknown("read dir error! dir=" + tmp_dir_.string() + ", err=" + ec.message());
  for (const auto& d : dirs) VESK_TRY(ensure_dir(target / d));
  for (const auto& f : files) {
    if (package_work_stopping()) return package_work_stopped("move into " + target.string());
    // The markers are ours: an archive cannot bring its own.
    if (f == kUnpackingMarker || f == kCompleteMarker) continue;
    VESK_TRY(move_file(tmp_dir_ / f, target / f));
  }
  VESK_LOG_DEBUG(kTarget, "will remove tmp dir: {}", tmp_dir_.string());
  fs::remove_all(tmp_dir_, ec);
  if (ec) return unknown("remove dir error! dir=" + tmp_dir_.string() + ", err=" + ec.message());
  return {};
}

namespace {

// Removes the ".current.<pid>" links that processes no longer running left mid-switch.
void remove_stale_current_links(const fs::path& service_dir) {
  constexpr std::string_view kPrefix = ".current.";
  std::error_code ec;
  for (fs::directory_iterator it(service_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), &rest, 10);
    if (pid <= 0 || rest == nullptr || *rest != '\0' || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    if (fs::is_symlink(it->path(), rec)) fs::remove(it->path(), rec);
  }
}

bool file_holds(const fs::path& file, std::string_view text) {
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!vesk_base::read_file_append(file, bytes)) return false;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
}

bool link_names(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target && !ec;
}

}  // namespace

void ServicePackage::update_current(const fs::path& service_dir, const fs::path& version_dir, std::string_view fid) {
  // The switch is never half done after an interrupt has cleaned up.
  PackageWorkScope scope;
  if (!scope) {
    VESK_LOG_ERROR(kTarget, "{}", package_work_stopped("version switch to " + version_dir.string()).msg());
    return;
  }
  fs::path version = service_dir / "version";
  remove_stale_current_links(service_dir);
  vesk_base::remove_stale_temps_beside(version);
  // A switch that is already in place writes nothing.
  if (!file_holds(version, fid)) {
    if (auto w = vesk_base::write_file_atomic(
            version, {reinterpret_cast<const uint8_t*>(fid.data()), fid.size()}, 0644);
        !w) {
      VESK_LOG_ERROR(kTarget, "create version file error: {} {}", version.string(), w.error().to_string());
    }
  }
  fs::path link = service_dir / "current";
  if (link_names(link, version_dir)) return;
  // A new link renamed over the old one: "current" is never missing in between.
  fs::path tmp = service_dir / (".current." + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_symlink(version_dir, tmp, ec);
  if (ec) {
    VESK_LOG_ERROR(kTarget, "link target folder to current error! {} => {}, err={}", version_dir.string(),
                   link.string(), ec.message());
    return;
  }
  fs::rename(tmp, link, ec);
  if (ec) {
    // Something other than a link holds the name: remove it as a file, then try once more.
    std::error_code rec;
    fs::remove(link, rec);
    if (rec) VESK_LOG_ERROR(kTarget, "remove current link as file error! link={}, err={}", link.string(), rec.message());
    ec.clear();
    fs::rename(tmp, link, ec);
  }
  if (ec) {
    VESK_LOG_ERROR(kTarget, "link target folder to current error! {} => {}, err={}", version_dir.string(),
                   link.string(), ec.message());
    fs::remove(tmp, ec);
  }
}

}  // namespace qor_daemon
