/*
 * Thin wrappers over write and statvfs that turn errno into an IoError result.
 */
#include "vesk_backup/archive_download/file_io.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk_backup::archive_download_internal {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

vesk_base::ZarvyResult<void> write_all_fd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken until
    // nothing is left.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::IoError, errno_text(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

vesk_base::ZarvyResult<DiskSpace> disk_space(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::IoError,
                                 "read free space of " + dir.string() + " failed! " + errno_text(errno));
  }
  // Both counts are in f_frsize units and are widened first, so the product is computed in 64
  // bits.
  return DiskSpace{uint64_t(st.f_bavail) * st.f_frsize, uint64_t(st.f_blocks) * st.f_frsize};
}

}  // namespace vesk_backup::archive_download_internal
