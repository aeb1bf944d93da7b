// A service's pid file at {root}/run/<service>.pid.
//
//   ProcessLock lock("svc");
//   uint32_t running = lock.check();   // the live recorded instance, or 0
#pragma once

#include <string>
#include <string_view>

#include "vesk_util/process/pid_lock.h"

namespace vesk_util {

class ProcessLock {
 public:
  // Creates {root}/run when missing (a failure is logged); opens nothing.
  explicit ProcessLock(std::string_view service_name);

  // Runs the stale check once and gives the live recorded process id, or 0.
  uint32_t check();

  const std::string& service_name() const { return service_name_; }
  PidLock& pid_lock() { return pid_lock_; }
  const PidLock& pid_lock() const { return pid_lock_; }

 private:
  std::string service_name_;
  PidLock pid_lock_;
};

}  // namespace vesk_util
