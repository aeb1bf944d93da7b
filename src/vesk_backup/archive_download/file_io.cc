#include "vesk_backup/archive_download/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk_backup::archive_download_internal {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

vesk_base::ZarvyResult<void> write_all_fd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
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

}  // namespace vesk_backup::archive_download_internal
