// The plain file writes the downloads and the unpack share: all of a buffer at a descriptor's
// position, and the system's text of an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk_base/base/error.h"

namespace vesk_backup::archive_download_internal {

// Writes all `n` bytes, retrying on EINTR; IoError with the system's text.
vesk_base::ZarvyResult<void> write_all_fd(int fd, const uint8_t* data, size_t n);
std::string errno_text(int e);

}  // namespace vesk_backup::archive_download_internal
