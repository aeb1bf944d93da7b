// The device's role in its zone, as the service manager reads it. Nothing in this system
// changes it from 0 yet; set_zone_role exists for the monitor that will.
//
//   if (gateway_monitor().zone_role() != 0) ...;
#pragma once

#include <cstdint>
#include <mutex>

namespace qor_daemon {

using ZoneRole = uint8_t;

class GatewayMonitor {
 public:
  ZoneRole zone_role() const {
    std::lock_guard lock(mu_);
    return role_;
  }
  void set_zone_role(ZoneRole role) {
    std::lock_guard lock(mu_);
    role_ = role;
  }

 private:
  mutable std::mutex mu_;
  ZoneRole role_ = 0;
};

// GATEWAY_MONITOR: the process-wide monitor, created on first use with role 0.
GatewayMonitor& gateway_monitor();

}  // namespace qor_daemon
