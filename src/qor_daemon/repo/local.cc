#include "qor_daemon/repo/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "vesk_base/base/log.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_daemon {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "qor_daemon::repo::local";

// Whether `name` stays inside the folder it is appended to.
bool is_contained_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const mode_t mode = st.st_mode & 0777;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return errno;
  if (::fchmod(out.get(), mode) != 0) return errno;
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      kernel_copy = false;
    }
    char buf[64 * 1024];
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
  return 0;
}

LocalRepo::LocalRepo(std::optional<std::string> local_store)
    : store_(local_store ? fs::path(*local_store) : vesk_util::root_layout().repo_store_dir()) {
  VESK_LOG_INFO(kTarget, "will use local repo store: {}", store_.string());
}

std::optional<fs::path> LocalRepo::find_file(std::string_view name) const {
  if (!is_contained_name(name)) return std::nullopt;
  for (std::string_view ending : kEndings) {
    // Appended as text: a name with a leading "/" stays below the store.
    fs::path p = store_.native() + "/" + std::string(name) + std::string(ending);
    VESK_LOG_DEBUG(kTarget, "local repo will look for {}", p.string());
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

Task<ZarvyResult<void>> LocalRepo::fetch(RepoPackageInfo info, fs::path local_file) {
  const std::string first = info.full_path();
  if (!is_contained_name(first) || !is_contained_name(info.file_name)) {
    std::string msg = "invalid package id for local repo! info=" + info.debug_string();
    VESK_LOG_ERROR(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::InvalidParam, std::move(msg));
  }
  std::optional<fs::path> found = find_file(first);
  if (!found) found = find_file(info.file_name);
  if (!found) {
    std::string msg = "local package not found! info=" + info.debug_string() + ", local_store=" + store_.string();
    VESK_LOG_WARN(kTarget, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::NotFound, std::move(msg));
  }
  VESK_LOG_INFO(kTarget, "got package from local repo: {}", found->string());
  auto job = [from = *found, to = local_file] { return copy_regular_file(from, to); };
  int err = co_await vesk_runtime::spawn_blocking(std::move(job));
  if (err != 0) {
    co_return ZarvyError(ZarvyErrorCode::IoError, "copy file to target failed! from=" + found->string() +
                                                      ", to=" + local_file.string() + ", err=" +
                                                      std::error_code(err, std::generic_category()).message());
  }
  co_return ZarvyResult<void>{};
}

}  // namespace qor_daemon
