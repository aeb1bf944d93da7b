#include "vesk_util/process/process_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::process::process_mutex";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string lock_file_name(std::string_view service) { return "vesk_plock_" + std::string(service) + ".lock"; }

std::filesystem::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

std::filesystem::path locks_folder() {
  std::filesystem::path folder = root_layout().locks_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) VESK_LOG_ERROR(kTarget, "create run/locks folder error! folder={}, err={}", folder.string(), ec.message());
  }
  return folder;
}

struct NameCell {
  std::mutex mu;
  std::string name;
  bool set = false;
};

NameCell& name_cell() {
  static NameCell* c = new NameCell();
  return *c;
}

struct LockState {
  bool held = false;
  std::unique_ptr<ProcessMutex> mutex;
  std::unique_ptr<NamedLock::Guard> guard;
};

}  // namespace

NamedLock::NamedLock(std::filesystem::path path, bool probe) : path_(std::move(path)) {
  if (!probe) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_) {
      const std::string why = errno_text(errno);
      open_error_ = "open lock file error! file=" + path_.string() + ", err=" + why;
      open_reason_ = "the lock file " + path_.string() + " cannot be opened (" + why + ")";
      VESK_LOG_ERROR(kTarget, "{}", open_error_);
    }
    return;
  }
  // O_NONBLOCK keeps a planted FIFO from stalling the open.
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd_) {
    VESK_LOG_WARN(kTarget, "ignore lock probe that cannot be opened safely! file={}, err={}", path_.string(),
                  errno_text(errno));
    ignored_ = true;
    return;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    VESK_LOG_WARN(kTarget, "ignore lock probe owned by another user or not a file! file={}", path_.string());
    fd_.reset();
    ignored_ = true;
  }
}

NamedLock::~NamedLock() = default;

NamedLock::Guard::~Guard() { ::flock(fd_, LOCK_UN); }

std::unique_ptr<NamedLock::Guard> NamedLock::try_lock() {
  if (!fd_) return nullptr;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return nullptr;
  }
  return std::make_unique<Guard>(fd_.get());
}

ProcessMutex::ProcessMutex(std::string_view service_name)
    : temp_lock_(temp_folder() / lock_file_name(service_name), true),
      root_lock_(locks_folder() / lock_file_name(service_name), false) {}

std::unique_ptr<NamedLock::Guard> ProcessMutex::acquire() {
  if (!temp_lock_.ignored()) {
    refused_by_probe_ = !temp_lock_.try_lock();  // released again at once
    if (refused_by_probe_) return nullptr;
  }
  return root_lock_.try_lock();
}

void ServiceName::init(std::string_view name) {
  NameCell& c = name_cell();
  std::lock_guard lock(c.mu);
  if (c.set) vesk_fatal("service name of the process mutex set twice");
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    vesk_fatal("invalid service name for the process mutex: " + std::string(name));
  }
  c.name = std::string(name);
  c.set = true;
}

namespace {

LockState& lock_state() {
  static LockState* state = [] {
    auto* s = new LockState();  // kept to the end: the guard must outlive every thread
    std::string name;
    {
      NameCell& c = name_cell();
      std::lock_guard lock(c.mu);
      name = std::move(c.name);
      c.name.clear();
    }
    if (name.empty()) vesk_fatal("process mutex used before its service name was set");
    s->mutex = std::make_unique<ProcessMutex>(name);
    s->guard = s->mutex->acquire();
    s->held = s->guard != nullptr;
    return s;
  }();
  return *state;
}

}  // namespace

bool current_proc_lock() { return lock_state().held; }

std::string current_proc_lock_error() {
  LockState& s = lock_state();
  return s.held ? std::string() : s.mutex->root_lock().open_error();
}

const ProcessMutex* current_proc_mutex() {
  LockState& s = lock_state();
  return s.held ? nullptr : s.mutex.get();
}

}  // namespace vesk_util
