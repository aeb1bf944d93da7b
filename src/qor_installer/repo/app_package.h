// One app package fetched through the named-data client into a folder of its own: the "acl"
// and "dependent" folders of the package directory, the service archive of the build target
// (unpacked) and the web part (the "web.zip" archive unpacked, or else the "web" folder).
//
//   AppPackageTarget where{.target = "x86_64-unknown-linux-gnu", .temp_dir = root / "tmp"};
//   VESK_CO_TRY(co_await AppPackage::download(dir, owner, *client, app_repo / dir.to_string(), where));
//
// A package is built in a staging folder beside its destination and swapped in only when every
// part has arrived: a failed download, a failed re-download too, leaves whatever was at the
// destination untouched, and a rerun starts from a clean staging folder. Archive entries are
// unpacked with their names sanitised (no root, no "..", links and devices skipped, modes
// masked to 0777), so nothing lands outside the package folder.
//
// Log records carry the target "app_manager::package".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_client/named_cache_client.h"
#include "vesk_runtime/task.h"

namespace qor_installer {

using vesk_base::ZarvyResult;

// Where a package's parts come from and pass through.
struct AppPackageTarget {
  // The build target whose service archive is taken: "service/" + target + ".zip". One path
  // component; anything else is refused.
  std::string target;
  // The folder of the web archive's download ({root}/tmp).
  std::filesystem::path temp_dir;
};

class AppPackage {
 public:
  // The whole package into `dest`, which it replaces on success (a package with no part at all
  // leaves no folder there). The first failure ends the download; `dest` is then as it was.
  static vesk_runtime::Task<ZarvyResult<void>> download(vesk_base::DirId dir, vesk_base::ObjectId owner,
                                                        vesk_client::NamedCacheClient& client,
                                                        std::filesystem::path dest, AppPackageTarget where);

  // The entries of the package directory below `inner_path` into `local`; the number of files
  // written there (0: the directory holds nothing under that path, which is no error). `local`
  // must not hold files from before: they would be counted.
  static vesk_runtime::Task<ZarvyResult<uint64_t>> download_files(const vesk_base::DirId& dir,
                                                                  const vesk_base::ObjectId& owner,
                                                                  vesk_client::NamedCacheClient& client,
                                                                  std::string inner_path,
                                                                  std::filesystem::path local);

  // Unpacks the ZIP `archive` into a fresh `folder` (an old one is removed first) and deletes
  // the archive. A bad archive fails ZipError with the reader's text and stays in place.
  static ZarvyResult<void> extract(const std::filesystem::path& archive, const std::filesystem::path& folder);
};

}  // namespace qor_installer
