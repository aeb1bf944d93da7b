/*
 * Keeps each object in a file of its own whose path follows from the id text alone, so no index
 * has to be kept in step. Each operation derives the path first; put_object() creates missing
 * folders, while lookups and deletes leave the tree alone. Reads, writes and unlinks run through
 * spawn_blocking to keep slow disk work off the coroutine's thread, whereas the short existence
 * checks run directly on it. Failures of the disk work are logged and returned as IoError.
 */
#include "vesk_noc/blob/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_runtime/runtime.h"

namespace vesk_noc {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "vesk_noc::blob::file";

// True for files and folders alike; any stat failure counts as not there.
bool has_meta(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The whole file, or the I/O error's text.
struct Loaded {
  // Empty means the read failed; an empty file gives a value of zero bytes.
  std::optional<vesk_base::Bytes> bytes;
  std::string error;
};
Loaded read_whole(const std::filesystem::path& p) {
  vesk_base::Bytes out;
  auto r = vesk_base::read_file_append(p, out);
  if (!r) return {std::nullopt, r.error().msg()};
  return {std::move(out), {}};
}

Task<ZarvyResult<NONObjectInfo>> load_object(const std::filesystem::path& path) {
  auto job = [path] { return read_whole(path); };
  Loaded l = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (!l.bytes) co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("read object blob from file error! path={}, {}", path.string(), l.error));
  // Only the bytes are passed on, so the object is rebuilt from its encoding, and bytes that do
  // not decode surface as this call's error.
  co_return NONObjectInfo::new_from_object_raw(std::move(*l.bytes));
}

}  // namespace

ZarvyResult<std::filesystem::path> FileBlobStorage::get_full_path_sync(const ObjectId& id, bool auto_create) const {
  const std::string t = id.to_string();
  const size_t n = t.size();
  // Folders come from the end of the id text: for "abcdefgh", n is 8 and the path is
  // <root>/gh/ef/abcdefgh. The text must have at least four characters, or n - 4 wraps around.
  // Changing this rule makes objects already stored unfindable.
  std::filesystem::path dir = root_ / t.substr(n - 2, 2) / t.substr(n - 4, 2);
  if (auto_create && !has_meta(dir)) {
    std::error_code ec;
    // Finding the folder already made by a concurrent put is no error, so two writers may both get
    // here.
    std::filesystem::create_directories(dir, ec);
    if (ec) return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("create dir for object blob error! path={}, {}", dir.string(), ec.message()));
  }
  return dir / t;
}

ZarvyResult<void> FileBlobStorage::write_sync(const std::filesystem::path& path, vesk_base::ByteSpan bytes) {
  // Stale temporary files are cleared before write_file_atomic() makes a new one.
  vesk_base::remove_stale_temps_beside(path);
  return vesk_base::write_file_atomic(path, bytes, 0644);
}

Task<ZarvyResult<void>> FileBlobStorage::put_object(NONObjectInfo object) {
  // Read now because the job below moves the bytes out; the id is copied, so it can still be
  // logged at the end.
  const size_t size = object.object_raw.size();
  // The job holds `this`, so the store must outlive a put in progress.
  auto job = [this, id = object.object_id, raw = std::move(object.object_raw)]() -> ZarvyResult<std::filesystem::path> {
    VESK_TRY(std::filesystem::path path, get_full_path_sync(id, true));
    if (auto w = write_sync(path, raw); !w)
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("save object blob to file error! path={}, size={}bytes, {}", path.string(), raw.size(),
                                w.error().msg()));
    return path;
  };
  VESK_CO_TRY(co_await vesk_runtime::spawn_blocking(std::move(job)));
  VESK_LOG_DEBUG(kTarget, "save object blob to file success! object={}, size={}bytes", object.object_id.to_string(), size);
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::optional<NONObjectInfo>>> FileBlobStorage::get_object(const ObjectId& id) {
  VESK_CO_TRY(std::filesystem::path path, get_full_path_sync(id, false));
  // Only absence at this moment gives none; a file that vanishes before the read below is an
  // IoError.
  if (!has_meta(path)) co_return std::optional<NONObjectInfo>();
  VESK_CO_TRY(NONObjectInfo info, co_await load_object(path));
  co_return std::optional<NONObjectInfo>(std::move(info));
}

Task<ZarvyResult<BlobStorageDeleteResult>> FileBlobStorage::delete_object(const ObjectId& id, uint32_t flags) {
  VESK_CO_TRY(std::filesystem::path path, get_full_path_sync(id, false));
  BlobStorageDeleteResult out;
  if (!has_meta(path)) co_return out;
  if (flags & kBlobDeleteFlagReturnObject) {
    auto loaded = co_await load_object(path);
    // A failed load is ignored, so a damaged object can still be deleted; the result then has
    // delete_count 1 and no object.
    if (loaded) out.object.emplace(std::move(*loaded));
  }
  // errno belongs to the thread that made the call, so it is taken inside the job and handed back
  // as the result.
  auto job = [path]() -> int { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  int err = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (err != 0) co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("remove object blob file error! path={}, {} (os error {})", path.string(), std::strerror(err), err));
  VESK_LOG_INFO(kTarget, "remove object blob file success! object={}", id.to_string());
  out.delete_count = 1;
  co_return out;
}

Task<ZarvyResult<bool>> FileBlobStorage::exists_object(const ObjectId& id) {
  VESK_CO_TRY(std::filesystem::path path, get_full_path_sync(id, false));
  co_return has_meta(path);
}

Task<ZarvyResult<std::unique_ptr<BlobStorage>>> create_blob_storage(const std::filesystem::path& dir) {
  auto root = dir / "objects";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    // Resets `ec` on success, so the error that is_directory() may leave for a missing folder is
    // not taken for a failure.
    std::filesystem::create_directories(root, ec);
    if (ec) {
      std::string msg = fmt::format("create noc blob data dir error! dir={}, {}", root.string(), ec.message());
      VESK_LOG_ERROR("vesk_noc::blob", "{}", msg);
      co_return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
    }
  }
  co_return std::unique_ptr<BlobStorage>(std::make_unique<FileBlobStorage>(root));
}

}  // namespace vesk_noc
