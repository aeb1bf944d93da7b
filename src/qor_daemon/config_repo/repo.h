// A device-config source: delivers the complete text of the device's service list
// (device-config.toml). The device-config manager holds one, chosen by the system
// configuration's config_desc, and fetches from it under a time bound.
//
//   std::shared_ptr<DeviceConfigRepo> src = std::make_shared<DeviceConfigLocalRepo>(store);
//   VESK_CO_TRY(std::string text, co_await src->fetch());
//
// Sources are shared by handle (a fetch in progress keeps its source alive when the manager
// replaces it) and may be used from any task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_runtime/runtime.h"

namespace qor_daemon {

class DeviceConfigRepo {
 public:
  virtual ~DeviceConfigRepo() = default;
  // The whole text of a device-config.toml.
  virtual vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> fetch() = 0;
  // The same for a caller that stops waiting at `deadline`: a source that waits between tries
  // gives up at once rather than wait for a try that would start after it.
  virtual vesk_runtime::Task<vesk_base::ZarvyResult<std::string>> fetch_until(
      std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return fetch();
  }
  // Drops whatever the source caches; sources without a cache keep this default.
  virtual vesk_runtime::Task<void> clear_cache() { co_return; }
  // The source's constant type name: "local", "http" or "meta".
  virtual std::string_view get_type() const = 0;
};

}  // namespace qor_daemon
