#include "vesk_backup/restore/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_chunk_lib/chunk.h"
#include "vesk_runtime/runtime.h"

namespace vesk_backup {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "vesk_backup::restore::local";

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Creates the missing folders of `dir` (below an existing ancestor) with mode 0700: key data
// are private, so are the folders made for them.
int make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (int e = make_private_dirs(dir.parent_path()); e != 0) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// A temporary file beside `target`, with the mode the target will have.
struct TempFile {
  std::filesystem::path path;
  vesk_base::UniqueFd fd;
};

ZarvyResult<TempFile> open_temp(const std::filesystem::path& target) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  vesk_base::remove_stale_temps_beside(target);
  for (int attempt = 0;; ++attempt) {
    auto temp = vesk_base::temp_path_beside(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // Exactly the kept mode, whatever the umask; it never widens a new file beyond 0600.
      (void)::fchmod(fd, mode);
      return TempFile{temp, vesk_base::UniqueFd(fd)};
    }
    if (!(errno == EEXIST && attempt < 100))
      return ZarvyError(ZarvyErrorCode::IoError, fmt::format("create file error: {}, err={}", target.string(), os_text(errno)));
  }
}

int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

bool is_path_inside(const std::filesystem::path& inner) {
  if (inner.native().find('\0') != std::string::npos) return false;
  if (inner.has_root_path() || inner.empty()) return false;
  int depth = 0;
  for (const auto& c : inner) {
    if (c == "..") {
      if (--depth < 0) return false;
    } else if (c != "." && !c.empty()) {
      ++depth;
    }
  }
  return true;
}

Task<ZarvyResult<std::unique_ptr<vesk_noc::BlobStorage>>> StackLocalObjectComponents::create_object_storage(
    const std::filesystem::path& root, const std::string& isolate) {
  auto data = root / "data";
  if (!isolate.empty()) data /= isolate;
  co_return co_await vesk_noc::create_blob_storage(data / "named-object-cache");
}

Task<ZarvyResult<std::unique_ptr<vesk_chunk_cache::ChunkCache>>> StackLocalObjectComponents::create_chunk_storage(
    const std::filesystem::path& root, const std::string& isolate) {
  co_return co_await vesk_chunk_cache::create_local_chunk_cache(root / "data", isolate);
}

Task<ZarvyResult<StackLocalObjectComponents>> StackLocalObjectComponents::create(const std::filesystem::path& root,
                                                                                 const std::string& isolate) {
  VESK_CO_TRY(auto objects, co_await create_object_storage(root, isolate));
  VESK_CO_TRY(auto chunks, co_await create_chunk_storage(root, isolate));
  co_return StackLocalObjectComponents{std::move(objects), std::move(chunks)};
}

Task<ZarvyResult<std::shared_ptr<StackLocalObjectRestorer>>> StackLocalObjectRestorer::create(std::filesystem::path root,
                                                                                              std::string isolate) {
  // The isolate names one folder of each store; anything else would move a store elsewhere.
  if (!isolate.empty() && !vesk_base::is_plain_path_component(isolate))
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidParam, "invalid restore isolate! isolate=" + isolate);
  VESK_CO_TRY(auto c, co_await StackLocalObjectComponents::create(root, isolate));
  co_return std::make_shared<StackLocalObjectRestorer>(std::move(c), std::move(root), std::move(isolate));
}

Task<ZarvyResult<void>> StackLocalObjectRestorer::restore_file(const std::filesystem::path& inner_path,
                                                               ObjectPackInnerFileData data) const {
  if (!is_path_inside(inner_path))
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidFormat, "invalid restore file's inner path! " + inner_path.string());
  const auto target = root_ / inner_path;
  const auto dir = target.parent_path();
  auto prepare = [dir, target]() -> ZarvyResult<TempFile> {
    if (int e = make_private_dirs(dir); e != 0)
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("create restore file's dir error: {}, err={}", dir.string(), os_text(e)));
    return open_temp(target);
  };
  VESK_CO_TRY(TempFile temp, co_await vesk_runtime::spawn_blocking(std::move(prepare)));
  auto write_failed = [&](std::string err) -> ZarvyError {
    ::unlink(temp.path.c_str());
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("write data to restore file error: {}, err={}", target.string(), err));
  };
  if (Bytes* buf = data.buffer()) {
    auto job = [fd = temp.fd.get(), buf] { return write_all(fd, buf->data(), buf->size()); };
    if (int e = co_await vesk_runtime::spawn_blocking(std::move(job)); e != 0) co_return write_failed(os_text(e));
  } else {
    // The pack readers hand out bytes; a stream, should one come, is read to its end first.
    auto read = co_await std::move(data).into_buffer();
    if (!read) co_return write_failed(read.error().msg());
    auto job = [fd = temp.fd.get(), &b = *read] { return write_all(fd, b.data(), b.size()); };
    if (int e = co_await vesk_runtime::spawn_blocking(std::move(job)); e != 0) co_return write_failed(os_text(e));
  }
  auto commit = [t = std::move(temp), target]() mutable -> ZarvyResult<void> {
    if (t.fd.close() != 0) {
      int e = errno;
      ::unlink(t.path.c_str());
      return ZarvyError(ZarvyErrorCode::IoError, os_text(e));
    }
    return vesk_base::commit_file_atomic(t.path, target);
  };
  if (auto r = co_await vesk_runtime::spawn_blocking(std::move(commit)); !r)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("flush data to restore file error: {}, err={}", target.string(), r.error().msg()));
  VESK_LOG_INFO(kTarget, "restore local file complete! file={}", target.string());
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> StackLocalObjectRestorer::restore_object(const vesk_base::ObjectId& id, ObjectArchiveInnerFile file) const {
  auto buf = co_await std::move(file.data).into_buffer();
  if (!buf)
    co_return vesk_base::logged_error(kTarget, buf.error().code(), fmt::format("restore object failed! id={}, {}", id.to_string(), buf.error().to_string()));
  vesk_noc::NONObjectInfo info(id, std::move(*buf), nullptr);
  auto put = co_await c_.object_storage->put_object(std::move(info));
  if (!put)
    co_return vesk_base::logged_error(kTarget, put.error().code(),
                     fmt::format("restore object to object blob cache failed! id={}, {}", id.to_string(), put.error().to_string()));
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<void>> StackLocalObjectRestorer::restore_chunk(const vesk_base::ChunkId& id, ObjectArchiveInnerFile file) const {
  auto buf = co_await std::move(file.data).into_buffer();
  if (!buf)
    co_return vesk_base::logged_error(kTarget, buf.error().code(), fmt::format("restore chunk failed! id={}, {}", id.to_string(), buf.error().to_string()));
  // Named before the await: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  vesk_chunk_lib::ChunkMeta meta{vesk_chunk_lib::ChunkMeta::MemChunk{std::move(*buf)}};
  auto chunk = co_await vesk_chunk_lib::to_chunk(std::move(meta));
  if (!chunk)
    co_return vesk_base::logged_error(kTarget, chunk.error().code(),
                     fmt::format("create chunk buf to chunk object failed! id={}, {}", id.to_string(), chunk.error().to_string()));
  auto put = co_await c_.chunk_storage->put_chunk(id, std::move(*chunk));
  if (!put)
    co_return vesk_base::logged_error(kTarget, put.error().code(),
                     fmt::format("restore chunk to chunk cache failed! id={}, {}", id.to_string(), put.error().to_string()));
  co_return ZarvyResult<void>{};
}

}  // namespace vesk_backup
