// The named, exclusive, cross-process lock that makes one process the instance of a service:
// flock on {root}/run/locks/vesk_plock_<service>.lock, held until the process ends. A probe of
// the same name in the temporary folder catches an instance started under another root.
//
//   ServiceName::init("svc");
//   if (!current_proc_lock()) { ... another instance runs ... }
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/unique_fd.h"

namespace vesk_util {

// One lock file, opened when created and never deleted; its content is never touched.
class NamedLock {
 public:
  // `probe` files live in a folder that every local user can write to: they are opened
  // without following links, created 0600, and left aside when another user owns them.
  NamedLock(std::filesystem::path path, bool probe);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  class Guard {
   public:
    explicit Guard(int fd) : fd_(fd) {}
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    int fd_;
  };

  // An exclusive lock without waiting; nullptr while any holder exists (this process
  // included) or when the file could not be opened.
  std::unique_ptr<Guard> try_lock();
  // A probe that was left aside (not openable safely, or another user's) never blocks.
  bool ignored() const { return ignored_; }
  const std::filesystem::path& path() const { return path_; }
  // Why a lock file (not a probe) could not be opened; empty when it was.
  const std::string& open_error() const { return open_error_; }
  // The same in words: "the lock file X cannot be opened (Permission denied)".
  const std::string& open_reason() const { return open_reason_; }

 private:
  std::filesystem::path path_;
  vesk_base::UniqueFd fd_;
  bool ignored_ = false;
  std::string open_error_;
  std::string open_reason_;
};

class ProcessMutex {
 public:
  explicit ProcessMutex(std::string_view service_name);
  // The root lock's guard, or nullptr when another holder has it (or the probe).
  std::unique_ptr<NamedLock::Guard> acquire();
  // After a failed acquire: whether the probe refused it, that is an instance under another
  // root (or none at all) holds the name on this machine.
  bool refused_by_probe() const { return refused_by_probe_; }

  const NamedLock& temp_lock() const { return temp_lock_; }
  const NamedLock& root_lock() const { return root_lock_; }

 private:
  NamedLock temp_lock_;
  NamedLock root_lock_;
  bool refused_by_probe_ = false;
};

// The name the process mutex is made for; set once, before the first current_proc_lock().
// An empty name, "/", "\" or a zero character in it, or a second init, is fatal.
struct ServiceName {
  static void init(std::string_view name);
};

// Whether this process holds its service's lock: computed on the first call (which takes the
// lock and keeps it until the process ends), the same answer afterwards.
bool current_proc_lock();
// When current_proc_lock() is false because the lock file could not be made (a root that is a
// file or cannot be written), that error's text; empty when another holder has the lock.
std::string current_proc_lock_error();
// When current_proc_lock() is false: the mutex that refused it (for its files and which of
// them stood in the way); nullptr while the lock is held.
const ProcessMutex* current_proc_mutex();

}  // namespace vesk_util
