// The plain file writes the downloads and the unpack share: all of a buffer at a descriptor's
// position, the system's text of an errno value, and the free space a download may use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vesk_base/base/error.h"

namespace vesk_backup::archive_download_internal {

// Writes all `n` bytes, retrying on EINTR; IoError with the system's text.
vesk_base::ZarvyResult<void> write_all_fd(int fd, const uint8_t* data, size_t n);
std::string errno_text(int e);

// The space of the file system that holds `dir`: what an unprivileged writer may still use, and
// the whole.
struct DiskSpace {
  uint64_t free = 0;
  uint64_t total = 0;
  // What a download leaves untouched: 5 % of the file system, at most 1 GiB, so the device
  // keeps room for its logs and databases whatever a remote archive announces.
  uint64_t reserve() const { return std::min<uint64_t>(total / 20, uint64_t(1) << 30); }
  // What may still be written.
  uint64_t usable() const { return free > reserve() ? free - reserve() : 0; }
};
vesk_base::ZarvyResult<DiskSpace> disk_space(const std::filesystem::path& dir);

}  // namespace vesk_backup::archive_download_internal
