#include "qor_daemon/daemon/gateway_monitor.h"

namespace qor_daemon {

GatewayMonitor& gateway_monitor() {
  static GatewayMonitor* monitor = new GatewayMonitor();
  return *monitor;
}

}  // namespace qor_daemon
