// Bringing the device daemon up from the installer: its environment (system configuration,
// repositories, the service list from its source), the daemon's own service from that list,
// and its start by the service's start script.
//
//   VESK_CO_TRY(co_await DaemonEnv::prepare(true));
//   QorDaemonInit daemon;
//   VESK_CO_TRY(co_await daemon.init());      // the "qor-daemon" service, its package installed
//   VESK_CO_TRY(daemon.start());              // its start script launched, not waited for
//
// All three work on the daemon core's process-wide objects, so the root folder must be bound
// before the first call. A start script that cannot be launched fails the start: the device
// would otherwise be reported installed with no daemon running.
#pragma once

#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_installer {

class DaemonEnv {
 public:
  // Loads system-config.toml (and its repositories), sets up the service list's source and,
  // with `fetch_device_config`, fetches the list into device-config.toml (bounded by 300 s).
  // Every failure is the daemon core's own, unchanged.
  static vesk_runtime::Task<vesk_base::ZarvyResult<void>> prepare(bool fetch_device_config);
};

class QorDaemonInit {
 public:
  // Installer mode, clean-up off, then the stored list applied: only its first "qor-daemon"
  // entry is taken, its package fetched and unpacked when the local copy is missing or broken.
  // Failure: "load device config failed! err=<error>" (code Unknown).
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> init();

  // Launches the start script of the "qor-daemon" service that init created. Failure: no such
  // service ("qor-daemon service not found!"), or the script could not be launched.
  vesk_base::ZarvyResult<void> start();
};

}  // namespace qor_installer
