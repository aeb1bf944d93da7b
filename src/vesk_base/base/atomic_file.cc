/*
 * Replaces files through a temporary file in the same folder: the content is written and synced
 * there, then renamed over the target, and last the folder is synced. Writing from memory and
 * committing a file filled elsewhere share that final rename step. Temporary names carry the
 * writer's pid and a process-wide counter, which lets the cleanup tell leftovers of ended
 * processes from files still being written.
 */
#include "vesk_base/base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "vesk_base/base/unique_fd.h"

namespace vesk_base {
namespace {

// Keeps names apart between threads of one process; only uniqueness matters, so relaxed ordering
// is enough.
std::atomic<uint64_t> g_temp_counter{0};

// Takes the error number as an argument because cleanup calls such as unlink may overwrite errno
// before the message is built.
ZarvyError io_failure(std::string_view what, const std::filesystem::path& p, int err) {
  return error_from_errno(err, fmt::format("{} {}", what, p.string()));
}

ZarvyResult<void> write_all(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& p) {
  // One write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on with
  // the other 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("write", p, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The same folder means the same file system in the ordinary case, which rename requires. For
// target /a/key, pid 12 and counter 3 the name is /a/.key.tmp.12.3.
std::filesystem::path temp_path_beside(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  return dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(),
                           g_temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// A slash would add path levels, and a NUL would cut the name short once it reaches a system call
// as a C string.
bool is_plain_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void remove_stale_temps_beside(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = "." + target.filename().string() + ".tmp.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // ".<name>.tmp.<pid>.<n>": the writer's pid, then its counter.
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &rest, 10);
    // Zero and negative numbers must not reach kill, where they address process groups instead of
    // one process.
    if (pid <= 0 || rest == nullptr || *rest != '.') continue;
    if (pid == ::getpid()) continue;
    // Signal 0 only probes for the process. Solely ESRCH proves that it is gone; EPERM, for one,
    // means that it runs under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

namespace {

// Renames `temp` (already synced and closed) over `path` and syncs the folder.
ZarvyResult<void> rename_synced(const std::filesystem::path& temp, const std::filesystem::path& path) {
  // The rename swaps the name in one step, so a reader opening the path gets either the old file
  // or the new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_failure("rename over", path, err);
  }
  // Make the rename itself durable. The new file is already in place, so a failure here is not
  // reported: the old contents can no longer be brought back.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

}  // namespace

ZarvyResult<void> write_file_atomic(const std::filesystem::path& path,
                                    std::span<const uint8_t> bytes, mode_t mode) {
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temp_path_beside(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // O_EXCL refuses a name already taken, perhaps by a leftover with the same pid. Each retry
    // draws a new counter value; after 100 retries, or on any other error, the call gives up.
    if (fd < 0 && !(errno == EEXIST && attempt < 100)) return io_failure("create", temp, errno);
  }
  UniqueFd file(fd);
  auto fail = [&](std::string_view what, int err) -> ZarvyResult<void> {
    ::unlink(temp.c_str());
    return io_failure(what, temp, err);
  };
  if (auto r = write_all(file.get(), bytes, temp); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  // The data must reach the disk before the rename, or a power cut could leave the new name on
  // incomplete content.
  if (::fsync(file.get()) != 0) return fail("fsync", errno);
  if (file.close() != 0) return fail("close", errno);
  return rename_synced(temp, path);
}

ZarvyResult<void> commit_file_atomic(const std::filesystem::path& temp, const std::filesystem::path& target) {
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_failure("open", temp, err);
  }
  UniqueFd file(fd);
  if (::fsync(file.get()) != 0 || file.close() != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_failure("fsync", temp, err);
  }
  return rename_synced(temp, target);
}

// Content already in the buffer stays in front, and a read error cuts the buffer back to its
// starting length.
ZarvyResult<size_t> read_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure("open", path, errno);
  UniqueFd file(fd);
  const size_t start = out.size();
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(start);
      return io_failure("read", path, err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out.size() - start;
}

}  // namespace vesk_base
