// The pid file of a running service instance: "<pid>|<executable path>", no line end, held
// open and share-locked by the instance for its whole life. A file whose process is gone is
// stale and is removed whenever it is looked at.
//
//   PidLock lock(root / "run" / "svc.pid");
//   if (auto err = lock.acquire(true)) { ... *err is LockExists or InvalidState ... }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/base/unique_fd.h"

namespace vesk_util {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

enum class PidLockError : uint8_t { LockExists = 0, InvalidState = 1 };
std::string_view debug_name(PidLockError e);

// One pid file. Used by one thread at a time; fresh -> checked -> holding, never back.
class PidLock {
 public:
  explicit PidLock(std::filesystem::path path);
  ~PidLock();
  PidLock(PidLock&& o) noexcept;
  PidLock& operator=(PidLock&&) = delete;
  PidLock(const PidLock&) = delete;

  // Sets old_pid when the file names a live process; removes a stale or unparsable file.
  void check_stale();
  // Writes and share-locks the file for this process; nullopt on success. The file stays
  // open and locked until the process ends.
  [[nodiscard]] std::optional<PidLockError> acquire(bool remove_old);
  // Whether the executable path recorded in the file contains `fid`.
  [[nodiscard]] ZarvyResult<bool> check_fid(std::string_view fid) const;
  // The live process the file names, or 0; reads only: a file being written by its holder
  // must not be judged stale and removed under it.
  [[nodiscard]] uint32_t peek_live_pid() const;

  const std::filesystem::path& path() const { return path_; }
  uint32_t pid() const { return pid_; }
  uint32_t old_pid() const { return old_pid_; }
  bool locked() const { return locked_; }
  // The executable path recorded next to old_pid by the last check_stale that found a live
  // process (empty when the file had none).
  const std::string& old_exe() const { return old_exe_; }
  // When the last acquire failed because the file itself could not be made, written or
  // locked (not because another instance holds it): the error line it logged, and what is
  // wrong in words ("the pid file X cannot be written (No space left on device)"). Empty
  // otherwise.
  const std::string& failure() const { return failure_; }
  const std::string& failure_reason() const { return failure_reason_; }

 private:
  std::filesystem::path path_;
  uint32_t pid_;
  uint32_t old_pid_ = 0;
  vesk_base::UniqueFd pid_file_;
  bool locked_ = false;
  std::string old_exe_;
  std::string failure_;
  std::string failure_reason_;
};

namespace process_internal {
// Signed 32-bit decimal with an optional sign; the error text on failure.
ZarvyResult<int32_t> parse_i32(std::string_view s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& parts);
std::vector<std::string> split_content(std::string_view content);
// Whether /proc/<pid>/exe is `recorded` (a replaced binary's " (deleted)" suffix ignored).
bool process_exe_matches(pid_t pid, std::string_view recorded);
}  // namespace process_internal

}  // namespace vesk_util
