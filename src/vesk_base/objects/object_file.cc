#include "vesk_base/objects/object_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vesk_base/base/unique_fd.h"

namespace vesk_base {
namespace {

ZarvyError too_large(const std::filesystem::path& path, size_t limit) {
  return ZarvyError(ZarvyErrorCode::OutOfLimit,
                    fmt::format("object file larger than {} bytes: {}", limit, path.string()));
}

}  // namespace

ZarvyResult<size_t> read_object_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out,
                                            size_t limit) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after by the type check.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return error_from_errno(errno, fmt::format("open {}", path.string()));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno, fmt::format("stat {}", path.string()));
  if (!S_ISREG(st.st_mode)) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, fmt::format("not a regular file: {}", path.string()));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large(path, limit);
  const size_t start = out.size();
  out.reserve(start + static_cast<size_t>(st.st_size));
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int err = errno;
      out.resize(start);
      return error_from_errno(err, fmt::format("read {}", path.string()));
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read, not what was seen.
    if (out.size() - start + static_cast<size_t>(n) > limit) {
      out.resize(start);
      return too_large(path, limit);
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  return out.size() - start;
}

}  // namespace vesk_base
