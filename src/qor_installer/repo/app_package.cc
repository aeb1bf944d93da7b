#include "qor_installer/repo/app_package.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_util/zip/zip_archive.h"

namespace qor_installer {

namespace {

constexpr std::string_view kT = "app_manager::package";

namespace fs = std::filesystem;
using vesk_base::DirId;
using vesk_base::ObjectId;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_client::NamedCacheClient;

ZarvyError io_error(const std::error_code& ec, std::string_view what) {
  return vesk_base::error_from_errno(ec.value(), fmt::format("{}: {}", what, ec.message()));
}

// Regular files at or below `p`, links not followed.
uint64_t count_files(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return 0;
  if (st.type() == fs::file_type::regular) return 1;
  if (st.type() != fs::file_type::directory) return 0;
  uint64_t n = 0;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::regular) ++n;
  }
  return n;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A build target names one file below "service/": a single ordinary component.
bool is_single_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Puts `stage` in the place of `dest` (either may be missing) and removes what was at `dest`.
// Where the file system can exchange two names in one step the destination is never missing;
// elsewhere it is missing only between two renames, and `aside` keeps the old folder meanwhile.
ZarvyResult<void> swap_in(const fs::path& stage, const fs::path& dest, const fs::path& aside) {
  std::error_code ec;
  const bool have_new = exists_no_follow(stage);
  const bool have_old = exists_no_follow(dest);
  if (have_new && have_old &&
      ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(stage, ec);  // now the old folder
    return {};
  }
  if (have_old) {
    fs::remove_all(aside, ec);
    fs::rename(dest, aside, ec);
    if (ec) return io_error(ec, "move old package aside failed! dir=" + dest.string());
  }
  if (have_new) {
    fs::rename(stage, dest, ec);
    if (ec) {
      const ZarvyError err = io_error(ec, "put new package in place failed! dir=" + dest.string());
      std::error_code back;
      if (have_old) fs::rename(aside, dest, back);
      return err;
    }
  }
  fs::remove_all(aside, ec);
  return {};
}

vesk_runtime::Task<ZarvyResult<bool>> download_service(const DirId& dir, const ObjectId& owner,
                                                       NamedCacheClient& client, const fs::path& archive,
                                                       const std::string& target) {
  VESK_CO_TRY(uint64_t n,
              co_await AppPackage::download_files(dir, owner, client, "service/" + target + ".zip", archive));
  co_return n > 0;
}

vesk_runtime::Task<ZarvyResult<bool>> download_web(const DirId& dir, const ObjectId& owner, NamedCacheClient& client,
                                                   const fs::path& web, const fs::path& temp_dir) {
  const fs::path archive = temp_dir / (dir.to_string() + "-web.zip");
  std::error_code ec;
  fs::remove_all(archive, ec);  // what an earlier attempt left
  VESK_CO_TRY(uint64_t n, co_await AppPackage::download_files(dir, owner, client, "web.zip", archive));
  // One entry named exactly "web.zip" is the archive; a "web.zip" folder is not.
  if (n == 1 && fs::symlink_status(archive, ec).type() == fs::file_type::regular) {
    VESK_LOG_INFO(kT, "extract app web {} to {}", archive.string(), web.string());
    VESK_CO_TRY(AppPackage::extract(archive, web));
    co_return true;
  }
  VESK_CO_TRY(uint64_t m, co_await AppPackage::download_files(dir, owner, client, "web", web));
  co_return m > 0;
}

// The parts in their order into the folder `p`; the first failure ends it.
vesk_runtime::Task<ZarvyResult<void>> download_parts(const DirId& dir, const ObjectId& owner, NamedCacheClient& client,
                                                     const fs::path& p, const AppPackageTarget& where) {
  VESK_CO_TRY(co_await AppPackage::download_files(dir, owner, client, "acl", p / "acl"));
  VESK_CO_TRY(co_await AppPackage::download_files(dir, owner, client, "dependent", p / "dep"));
  const fs::path archive = p / "service.dl";
  VESK_CO_TRY(bool service, co_await download_service(dir, owner, client, archive, where.target));
  if (service) {
    VESK_LOG_INFO(kT, "extract app service {} to {}", archive.string(), (p / "service").string());
    VESK_CO_TRY(AppPackage::extract(archive, p / "service"));
  }
  VESK_CO_TRY(co_await download_web(dir, owner, client, p / "web", where.temp_dir));
  co_return ZarvyResult<void>{};
}

}  // namespace

vesk_runtime::Task<ZarvyResult<uint64_t>> AppPackage::download_files(const DirId& dir, const ObjectId& owner,
                                                                     NamedCacheClient& client, std::string inner_path,
                                                                     fs::path local) {
  auto r = co_await client.get_dir_by_obj(dir, owner, inner_path, local);
  if (!r) {
    VESK_LOG_ERROR(kT, "download {}/{} to {} err {}", dir.to_string(), inner_path, local.string(),
                   r.error().to_string());
    co_return std::move(r).error();
  }
  const uint64_t n = count_files(local);
  if (n == 0) VESK_LOG_INFO(kT, "not found any file in {}/{}/{}", owner.to_string(), dir.to_string(), inner_path);
  VESK_LOG_INFO(kT, "download {}/{}/{} to {} finish", owner.to_string(), dir.to_string(), inner_path, local.string());
  co_return n;
}

ZarvyResult<void> AppPackage::extract(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) {
      VESK_LOG_ERROR(kT, "remove target_folder failed! path={}, err={}", folder.string(), ec.message());
      return io_error(ec, "remove " + folder.string());
    }
    VESK_LOG_INFO(kT, "remove exists target_folder success! dir={}", folder.string());
  }
  fs::create_directories(folder, ec);
  if (ec) {
    VESK_LOG_ERROR(kT, "create target_folder failed! path={}, err={}", folder.string(), ec.message());
    return io_error(ec, "create " + folder.string());
  }
  auto zip = vesk_util::ZipArchive::open_file(archive);
  // An archive that cannot be opened is an I/O failure; one that opens as no ZIP is the reader's.
  if (!zip && zip.error().code() != ZarvyErrorCode::ZipError) return std::move(zip).error();
  auto stats = zip ? zip->extract_to(folder, vesk_util::zip_safe_name)
                   : ZarvyResult<vesk_util::ZipExtractStats>(std::move(zip).error());
  if (!stats) {
    VESK_LOG_ERROR(kT, "extract zip to tmp_dir error, zip={}, tmp_dir={}, err={}", archive.string(), folder.string(),
                   stats.error().msg());
    return ZarvyError(ZarvyErrorCode::ZipError, stats.error().msg());
  }
  fs::remove(archive, ec);  // a leftover archive harms nothing
  return {};
}

vesk_runtime::Task<ZarvyResult<void>> AppPackage::download(DirId dir, ObjectId owner, NamedCacheClient& client,
                                                           fs::path dest, AppPackageTarget where) {
  if (!is_single_component(where.target)) {
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, "invalid build target for app service: " + where.target);
  }
  // Staged beside the destination under fixed hidden names: the installer runs once at a time,
  // and a rerun clears what an interrupted run left.
  const std::string name = dest.filename().string();
  const fs::path stage = dest.parent_path() / ("." + name + ".new");
  const fs::path aside = dest.parent_path() / ("." + name + ".old");
  std::error_code ec;
  fs::remove_all(stage, ec);
  if (ec) co_return io_error(ec, "remove " + stage.string());
  if (!exists_no_follow(dest) && exists_no_follow(aside)) {
    // An interrupted swap: the old folder is still the working version.
    fs::rename(aside, dest, ec);
  }

  ZarvyResult<void> r = co_await download_parts(dir, owner, client, stage, where);
  if (!r) {
    fs::remove_all(stage, ec);
    co_return r;
  }
  co_return swap_in(stage, dest, aside);
}

}  // namespace qor_installer
