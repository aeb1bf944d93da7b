/*
 * Keeps each chunk as one file in a two-level folder tree derived from the end of its id's text,
 * and hands it out as memory or as a file mapping. Storing writes a temporary file beside the
 * target, hashes the bytes on their way out, and renames the file into place only when length and
 * hash match the id. Lookups leave the folders alone; put_chunk and new_chunk make them when
 * needed. Whole-file reads, larger stores and removals go to the blocking pool, while small stores
 * and the checks for a file's presence run on the calling thread.
 */
#include "vesk_chunk_cache/local_chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_chunk_lib/mem_chunk.h"
#include "vesk_chunk_lib/mmap_chunk.h"
#include "vesk_runtime/runtime.h"

namespace vesk_chunk_cache {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "vesk_chunk_cache::local_chunk_cache";
// The bytes hashed and then written in one round of a put; a chunk of 1 MiB takes four rounds.
constexpr size_t kSliceLen = 256 * 1024;
// The longest chunk stored on the caller's thread: 65536 bytes are still written there, 65537 go
// to the blocking pool.
constexpr uint64_t kInlinePutLen = 64 * 1024;

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Length of the file at `p`, or none when its metadata cannot be read.
std::optional<uint64_t> file_len(const std::filesystem::path& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Copied at once, before a later call can change errno.
    if (err) *err = errno;
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

// On failure `err` receives the number from the error's origin, or EIO when the error has no
// origin, so that callers can print it. On success `err` is left as it was.
ZarvyResult<vesk_base::Bytes> read_whole(const std::filesystem::path& p, int* err) {
  vesk_base::Bytes out;
  auto r = vesk_base::read_file_append(p, out);
  if (!r) {
    *err = r.error().origin() ? static_cast<int>(r.error().origin()->number) : EIO;
    return std::move(r).error();
  }
  return out;
}

// The whole file read on the blocking pool, with the errno of a failure.
Task<std::pair<ZarvyResult<vesk_base::Bytes>, int>> read_whole_blocking(const std::filesystem::path& path) {
  // The job owns a copy of the path and returns the error number as a value: errno is per thread,
  // so the awaiting coroutine could not read the one set on the pool's thread.
  auto job = [path] {
    int err = 0;
    auto r = read_whole(path, &err);
    return std::make_pair(std::move(r), err);
  };
  co_return co_await vesk_runtime::spawn_blocking(std::move(job));
}

// Loops because write may take fewer bytes than asked: if 100 KiB of 256 KiB are taken, the next
// round offers the remaining 156 KiB.
ZarvyResult<void> write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return vesk_base::error_from_errno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Makes a chunk's folder <root>/<a>/<b> when it is missing, in one system call when it exists
// or only its last level is missing; true when this call made it, so that it is known to be
// empty. A failure is logged and shows as the failure of the open that follows.
bool make_chunk_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  // EEXIST on the parent counts as success, since another put may have made it in the meantime.
  if (errno == ENOENT && (::mkdir(dir.parent_path().c_str(), 0777) == 0 || errno == EEXIST)) {
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    // Another put made the folder first and may already have files in it, so it must not be
    // reported as new.
    if (errno == EEXIST) return false;
  }
  // The general path, reached for example when more than the last two levels are missing.
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "create dir failed! {}, {}", dir.string(), ec.message());
  return made;
}

}  // namespace

// For callers that need only the path and not whether its folder is new.
std::filesystem::path SingleDiskChunkCache::get_file_path(const ChunkId& id, bool create_dir) const {
  return file_path(id, create_dir).first;
}

// The last four characters of the id's text become the folders and are cut from the file name: a
// text ending in wxyz is stored as <root>/yz/wx/<the rest>. The text must have at least four
// characters, or n - 4 wraps round. Changing this layout would leave files already stored unfound.
std::pair<std::filesystem::path, bool> SingleDiskChunkCache::file_path(const ChunkId& id,
                                                                       bool create_dir) const {
  const std::string t = id.to_string();
  const size_t n = t.size();
  std::filesystem::path dir = root_ / t.substr(n - 2, 2) / t.substr(n - 4, 2);
  const bool made = create_dir && make_chunk_dir(dir);
  return {dir / t.substr(0, n - 4), made};
}

bool SingleDiskChunkCache::is_exist_sync(const ChunkId& id) const {
  auto path = get_file_path(id, false);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Only the length is compared; the content is not read or hashed.
  return static_cast<uint64_t>(st.st_size) == id.len();
}

// Returns early when a file of the right length is present; otherwise it fills a temporary file
// and renames it. Until the rename, the file under the chunk's own name is untouched, so a put
// that fails leaves it as it was.
ZarvyResult<void> SingleDiskChunkCache::put_chunk_sync(const ChunkId& id, Chunk& chunk) const {
  const std::string id_text = id.to_string();
  if (chunk.get_len() != id.len())
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData, fmt::format("mismatched chunk length: chunk={}, expected={}, data={}", id_text,
                                                           id.len(), chunk.get_len()));
  // Named, not a structured binding: the lambdas below use them, which clang 14 refuses.
  const std::pair<std::filesystem::path, bool> found = file_path(id, true);
  const std::filesystem::path& path = found.first;
  const bool fresh_dir = found.second;
  // A folder this put made holds neither the chunk nor a killed writer's leftovers: a restore
  // into an empty cache makes one for nearly every chunk, and skips both looks.
  if (!fresh_dir) {
    // Only a file of the chunk's length counts: anything shorter or longer is a leftover of a
    // write that did not finish, and is replaced.
    if (auto len = file_len(path)) {
      // For an id of 1000 bytes, a present file of 1000 ends the put as a success without hashing
      // either side, while one of 600 stays in place until the rename below replaces it.
      if (*len == id.len()) {
        VESK_LOG_INFO(kTarget, "put chunk but local file already exist! chunk={}, file={},",
                      id_text, path.string());
        return {};
      }
      VESK_LOG_WARN(kTarget,
                    "put chunk but local file has wrong length, will replace! "
                    "chunk={}, file={}, len={}",
                    id_text, path.string(), *len);
    }
    vesk_base::remove_stale_temps_beside(path);
  }
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL makes the open fail with EEXIST when the temporary name is taken, so two writers cannot
  // share a file, and another name is then asked for. Attempts 0 to 99 may retry, which allows 101
  // opens in all; an error other than EEXIST ends the put at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = vesk_base::temp_path_beside(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && !(errno == EEXIST && attempt < 100))
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError, fmt::format("put chunk but open local file failed! chunk={}, file={}, {}", id_text,
                                                         path.string(), os_text(errno)));
  }
  vesk_base::UniqueFd file(fd);
  // Nothing removes the temporary file by itself, so each failure after this point has to call
  // this before returning.
  auto drop_temp = [&] {
    if (::unlink(temp.c_str()) != 0)
      VESK_LOG_ERROR(kTarget, "remove chunk local cache file failed! chunk={}, {}", id_text, os_text(errno));
  };
  auto copy = [&]() -> ZarvyResult<void> {
    // Straight from the chunk's own view, a slice at a time so that the hash reads bytes still
    // in the cache: no buffer of our own to allocate and fill per chunk.
    const vesk_base::ByteSpan view = chunk.deref();
    // Keeps the reads inside the view even when data_len() reports more. If that leaves fewer
    // bytes than the id asks for, the length check after the loop refuses the chunk.
    const uint64_t end = std::min<uint64_t>(chunk.data_len(), view.size());
    vesk_base::Sha256 sha;
    uint64_t total = 0;
    while (total < end) {
      // 600 KiB go out as 256, 256 and 88 KiB.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSliceLen, end - total));
      const uint8_t* slice = view.data() + total;
      sha.input({slice, n});
      total += n;
      if (auto w = write_all(file.get(), slice, n); !w) {
        VESK_LOG_ERROR(kTarget, "write chunk slice to file failed! chunk={}, slice bytes={}, file={}, {}", id_text, n,
                       path.string(), w.error().msg());
        return std::move(w).error();
      }
    }
    if (total != id.len())
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                    fmt::format("mismatched chunk length! chunk={}, len={}, got={}", id_text, id.len(), total));
    // The id is rebuilt from the computed hash and the written length, so one comparison covers
    // both. The cast loses nothing: total equals id.len() here, and an id's length is a 32-bit
    // field.
    ChunkId got(vesk_base::HashValue(std::move(sha).fixed_result()), static_cast<uint32_t>(total));
    if (got != id)
      return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData,
                    fmt::format("mismatched chunk hash value! chunk={}, len={}, got={}", id_text, id.len(), got.to_string()));
    return {};
  };
  if (auto r = copy(); !r) {
    file.reset();
    drop_temp();
    return r;
  }
  // close can report a write error that the file system held back, so its result is checked before
  // the file gets its final name.
  if (file.close() != 0) {
    // Saved first because the unlink and the logging in drop_temp may change errno.
    int e = errno;
    drop_temp();
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                  fmt::format("put chunk to local file but flush failed! chunk={}, file={}, {}", id_text, path.string(), os_text(e)));
  }
  // rename replaces the target in one step: a reader opening the path gets the old file or the
  // complete new one, and a leftover of the wrong length needs no removal beforehand.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    drop_temp();
    return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                  fmt::format("put chunk to local file but rename failed! chunk={}, file={}, {}", id_text, path.string(), os_text(e)));
  }
  VESK_LOG_INFO(kTarget, "put chunk to local file complete! chunk={}, file={}", id_text, path.string());
  return {};
}

Task<ZarvyResult<void>> SingleDiskChunkCache::put_chunk(const ChunkId& id, std::unique_ptr<Chunk> chunk) {
  // The length check comes before any disk work, on the caller's thread.
  if (chunk->get_len() != id.len())
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::InvalidData, fmt::format("mismatched chunk length: chunk={}, expected={}, data={}",
                                                              id.to_string(), id.len(), chunk->get_len()));
  // A small chunk's few system calls cost less than the trip to the blocking pool and back,
  // which a restore of many small files would otherwise make for each of them.
  if (id.len() <= kInlinePutLen) co_return put_chunk_sync(id, *chunk);
  // The job takes over the chunk and copies the id, but holds a plain `this`, so the cache must
  // outlive the put.
  auto job = [this, id, c = std::move(chunk)]() { return put_chunk_sync(id, *c); };
  co_return co_await vesk_runtime::spawn_blocking(std::move(job));
}

Task<bool> SingleDiskChunkCache::is_exist(const ChunkId& id) { co_return is_exist_sync(id); }

Task<ZarvyResult<std::unique_ptr<Chunk>>> SingleDiskChunkCache::get_chunk(const ChunkId& id, ChunkType type) {
  auto path = get_file_path(id, false);
  // Checks presence only; a file of the wrong length passes and is handed out as it is.
  if (!file_len(path)) {
    std::string msg = fmt::format("get chunk's file but not exist! chunk={}, file={}", id.to_string(), path.string());
    VESK_LOG_WARN(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
  }
  if (type == ChunkType::MMapChunk) {
    VESK_CO_TRY(auto c, co_await vesk_chunk_lib::MMapChunk::open(path, std::nullopt));
    co_return std::unique_ptr<Chunk>(std::move(c));
  }
  // A file removed after the check above shows up here as IoError with the system's text, not as
  // NotFound.
  auto [bytes, err] = co_await read_whole_blocking(path);
  if (!bytes)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                     fmt::format("open chunk's file error! chunk={}, file={}, {}", id.to_string(), path.string(), os_text(err)));
  co_return std::unique_ptr<Chunk>(std::make_unique<vesk_chunk_lib::MemChunk>(std::move(*bytes)));
}

Task<ZarvyResult<ChunkMeta>> SingleDiskChunkCache::get_chunk_meta(const ChunkId& id, ChunkType type) {
  auto path = get_file_path(id, false);
  if (!file_len(path)) {
    std::string msg = fmt::format("local chunk file not exists! chunk={}, file={}", id.to_string(), path.string());
    VESK_LOG_WARN(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
  }
  // Only the path is handed out and the file is not opened here, whereas the memory form below
  // reads all of it into the answer.
  if (type == ChunkType::MMapChunk) co_return ChunkMeta{ChunkMeta::MMapChunk{path.string(), std::nullopt}};
  auto [bytes, err] = co_await read_whole_blocking(path);
  if (!bytes)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                     fmt::format("open local chunk file failed! chunk={}, file={}, {}", id.to_string(), path.string(), os_text(err)));
  co_return ChunkMeta{ChunkMeta::MemChunk{std::move(*bytes)}};
}

Task<ZarvyResult<std::unique_ptr<ChunkMut>>> SingleDiskChunkCache::new_chunk(const ChunkId& id) {
  auto path = get_file_path(id, true);
  // A file of the wrong length counts as present too: unlike a put, this does not replace it.
  if (file_len(path))
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::AlreadyExists, fmt::format("[{}:{}] file {} exist", __FILE__, __LINE__, path.string()));
  // The mapping is opened on the final path itself, without the temporary file, hash check and
  // rename of a put, so the file is visible under the chunk's name while the caller is still
  // filling it.
  VESK_CO_TRY(auto c, co_await vesk_chunk_lib::MMapChunkMut::open(path, id.len(), std::nullopt));
  co_return std::unique_ptr<ChunkMut>(std::move(c));
}

Task<ZarvyResult<void>> SingleDiskChunkCache::delete_chunk(const ChunkId& id) {
  auto path = get_file_path(id, false);
  if (!file_len(path)) co_return ZarvyResult<void>{};
  // ENOENT means that someone else removed the file after the check, which is as good as removing
  // it here. The error number travels as the job's result because errno belongs to the pool's
  // thread. The chunk's folders are left in place.
  auto job = [path]() -> int { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
  int err = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (err != 0)
    co_return vesk_base::logged_error(kTarget, ZarvyErrorCode::IoError,
                     fmt::format("remove chunk local cache file failed! chunk={}, {}", id.to_string(), os_text(err)));
  co_return ZarvyResult<void>{};
}

Task<ZarvyResult<std::unique_ptr<ChunkCache>>> create_local_chunk_cache(const std::filesystem::path& data_dir,
                                                                        const std::string& isolate) {
  // An empty isolate passes and becomes "default" below, so "" and "default" share one folder.
  // Other names must be a single path component, since a separator or .. could lead out of the
  // chunk-cache folder.
  if (!isolate.empty() && !vesk_base::is_plain_path_component(isolate)) {
    std::string msg = "invalid isolate for chunk cache! isolate=" + isolate;
    VESK_LOG_ERROR("vesk_chunk_cache", "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, std::move(msg));
  }
  auto dir = data_dir / "chunk-cache" / (isolate.empty() ? std::string("default") : isolate);
  std::error_code ec;
  // An error from this look is not reported by itself: it counts as "no directory", and
  // create_directories then sets ec anew and decides the outcome.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::string msg = fmt::format("create chunk cache local dir error! dir={}, {}", dir.string(), ec.message());
      VESK_LOG_ERROR("vesk_chunk_cache", "{}", msg);
      co_return ZarvyError(ZarvyErrorCode::IoError, std::move(msg));
    }
  }
  co_return std::unique_ptr<ChunkCache>(std::make_unique<SingleDiskChunkCache>(dir));
}

}  // namespace vesk_chunk_cache
