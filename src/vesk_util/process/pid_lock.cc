#include "vesk_util/process/pid_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_util/util/process_util.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::process::pid_lock";
// A pid file is a number and a path; anything longer is not one of ours.
constexpr size_t kMaxPidFileSize = 64 * 1024;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads the whole file; the errno on failure (ENOENT when it does not exist).
struct ReadResult {
  int open_err = 0;
  int read_err = 0;
  std::string content;
};

ReadResult read_file(const std::filesystem::path& path) {
  ReadResult r;
  const vesk_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    r.open_err = errno;
    return r;
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.read_err = errno;
      break;
    }
    if (n == 0) break;
    if (r.content.size() + static_cast<size_t>(n) > kMaxPidFileSize) {
      r.read_err = EFBIG;
      break;
    }
    r.content.append(buf, static_cast<size_t>(n));
  }
  return r;
}

void remove_logged(const std::filesystem::path& path, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "{}{}", prefix, ec.message());
}

}  // namespace

namespace process_internal {

ZarvyResult<int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidFormat, "cannot parse integer from empty string");
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return ZarvyError(ZarvyErrorCode::InvalidFormat, "invalid digit found in string");
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return ZarvyError(ZarvyErrorCode::InvalidFormat, "invalid digit found in string");
    if (v <= (int64_t{1} << 33)) v = v * 10 + (c - '0');  // past 2^33 it is out of range anyway
  }
  if (neg) v = -v;
  if (v > INT32_MAX) return ZarvyError(ZarvyErrorCode::InvalidFormat, "number too large to fit in target type");
  if (v < INT32_MIN) return ZarvyError(ZarvyErrorCode::InvalidFormat, "number too small to fit in target type");
  return static_cast<int32_t>(v);
}

std::string debug_list(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : parts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::vector<std::string> split_content(std::string_view content) {
  std::vector<std::string> parts;
  std::string_view s = vesk_base::trim_ascii_ws(content);
  while (true) {
    size_t bar = s.find('|');
    parts.emplace_back(s.substr(0, bar));
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return parts;
}

bool process_exe_matches(pid_t pid, std::string_view recorded) {
  if (recorded.empty()) return false;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  std::string actual = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (actual.size() > kDeleted.size() && actual.ends_with(kDeleted)) actual.resize(actual.size() - kDeleted.size());
  return actual == recorded;
}

}  // namespace process_internal

std::string_view debug_name(PidLockError e) {
  return e == PidLockError::LockExists ? "LockExists" : "InvalidState";
}

PidLock::PidLock(std::filesystem::path path) : path_(std::move(path)), pid_(static_cast<uint32_t>(::getpid())) {}

PidLock::~PidLock() = default;

PidLock::PidLock(PidLock&& o) noexcept
    : path_(std::move(o.path_)),
      pid_(o.pid_),
      old_pid_(o.old_pid_),
      pid_file_(std::move(o.pid_file_)),
      locked_(o.locked_),
      old_exe_(std::move(o.old_exe_)),
      failure_(std::move(o.failure_)),
      failure_reason_(std::move(o.failure_reason_)) {}

void PidLock::check_stale() {
  VESK_LOG_DEBUG(kTarget, "will check_stale: {}", path_.string());
  ReadResult r = read_file(path_);
  if (r.open_err) return;
  if (r.read_err) {
    VESK_LOG_ERROR(kTarget, "read file error: {}", errno_text(r.read_err));
    return;
  }
  std::vector<std::string> parts = process_internal::split_content(r.content);
  auto value = process_internal::parse_i32(parts[0]);
  if (!value) {
    VESK_LOG_ERROR(kTarget, "parse old process pid error! {} value={}, err={}", path_.string(),
                   process_internal::debug_list(parts), value.error().msg());
    remove_logged(path_, "remove file error: ");
    return;
  }
  // 0 and negative values would address process groups: never signalled.
  if (*value > 0 && ::kill(*value, 0) == 0) {
    VESK_LOG_INFO(kTarget, "old process exists: {}, {}", *value, path_.string());
    old_pid_ = static_cast<uint32_t>(*value);
    old_exe_ = parts.size() > 1 ? parts[1] : std::string();
    return;
  }
  VESK_LOG_WARN(kTarget, "old process {} not exists! removing stale pid file at {}", *value, path_.string());
  remove_logged(path_, "remove file error: ");
}

std::optional<PidLockError> PidLock::acquire(bool remove_old) {
  if (locked_) return PidLockError::InvalidState;
  check_stale();
  std::error_code ec;
  if (remove_old && std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
    std::filesystem::remove(path_, ec);
    if (ec) VESK_LOG_ERROR(kTarget, "remove old pid file error: {} {}", path_.string(), ec.message());
  }
  vesk_base::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  const int fd = file.get();
  if (!file) {
    const int e = errno;
    VESK_LOG_INFO(kTarget, "acquire pid lock failed! file={} err={}", path_.string(), errno_text(e));
    // Only a file that names a live process is another instance; anything else in the way
    // (a folder, a file that could not be removed, a folder that cannot be written) is a
    // fault of the root that another wait would not mend.
    struct stat st {};
    const bool is_dir = ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      failure_ = "pid file path is a folder! file=" + path_.string();
      failure_reason_ = "the pid file " + path_.string() + " is a folder, not a file";
    } else if (e != EEXIST || old_pid_ == 0) {
      failure_ = "acquire pid lock failed! file=" + path_.string() + " err=" + errno_text(e);
      failure_reason_ = "the pid file " + path_.string() + " cannot be made (" + errno_text(e) + ")";
    }
    return PidLockError::LockExists;
  }
  std::string exe;
  if (auto p = current_exe()) {
    exe = p->string();
  } else {
    VESK_LOG_ERROR(kTarget, "get current_exe failed! err={}", p.error().msg());
  }
  std::string content = std::to_string(pid_) + "|" + exe;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A pid file that does not name us would mislead every later stop and status.
      const std::string why = errno_text(n == 0 ? ENOSPC : errno);
      failure_ = "write pid file error! file=" + path_.string() + ", err=" + why;
      failure_reason_ = "the pid file " + path_.string() + " cannot be written (" + why + ")";
      VESK_LOG_ERROR(kTarget, "{}", failure_);
      file.reset();
      std::filesystem::remove(path_, ec);
      return PidLockError::InvalidState;
    }
    off += static_cast<size_t>(n);
  }
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const std::string why = errno_text(errno);
    failure_ = "lock pid file error! file=" + path_.string() + ", err=" + why;
    failure_reason_ = "the pid file " + path_.string() + " cannot be locked (" + why + ")";
    VESK_LOG_ERROR(kTarget, "{}", failure_);
    return PidLockError::InvalidState;
  }
  pid_file_ = std::move(file);
  locked_ = true;
  return std::nullopt;
}

uint32_t PidLock::peek_live_pid() const {
  ReadResult r = read_file(path_);
  if (r.open_err || r.read_err) return 0;
  auto value = process_internal::parse_i32(process_internal::split_content(r.content)[0]);
  return value && *value > 0 && ::kill(*value, 0) == 0 ? static_cast<uint32_t>(*value) : 0;
}

ZarvyResult<bool> PidLock::check_fid(std::string_view fid) const {
  VESK_LOG_DEBUG(kTarget, "will check fid {}", fid);
  ReadResult r = read_file(path_);
  if (r.open_err) {
    VESK_LOG_ERROR(kTarget, "open pid file error! file={} ,err={}", path_.string(), errno_text(r.open_err));
    return vesk_base::error_from_errno(r.open_err);
  }
  if (r.read_err) {
    VESK_LOG_ERROR(kTarget, "read file error: {}", errno_text(r.read_err));
    return vesk_base::error_from_errno(r.read_err);
  }
  std::vector<std::string> parts = process_internal::split_content(r.content);
  if (parts.size() < 2) {
    std::string msg = "invalid pid file format: " + r.content;
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  if (parts[1].find(fid) != std::string::npos) {
    VESK_LOG_DEBUG(kTarget, "fid found in exe path! fid={}, path={}", fid, parts[1]);
    return true;
  }
  VESK_LOG_WARN(kTarget, "fid not found in exe path! fid={}, path={}", fid, parts[1]);
  return false;
}

}  // namespace vesk_util
