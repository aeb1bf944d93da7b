// One service of the device's service list (device-config.toml) and its wanted state.
//
//   VESK_TRY(ServiceState s, service_state_from_str("Run"));      // case does not matter
//   VESK_TRY(auto list, ServiceConfig::load_service_list(*toml["service"].as_array()));
//
// The list reader keeps the entries of the array in order, leaves out (with an error record)
// elements that are not tables and entries without name or fid, and refuses the whole list
// when an entry's name or package id could leave the service folders (see load_service_list).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "vesk_base/base/error.h"

namespace qor_daemon {

using vesk_base::ZarvyResult;

enum class ServiceState { Run = 0, Stop = 1 };

// Display form: "run" or "stop".
std::string_view to_string(ServiceState state);
// Serialised and debug form: "Run" or "Stop".
std::string_view serialized_name(ServiceState state);
// "run" or "stop" in any case; else NotSupport "unknown service state: " + text (logged).
ZarvyResult<ServiceState> service_state_from_str(std::string_view text);

struct ServiceConfig {
  std::string id;
  std::string name;
  std::string fid;
  std::string version;
  bool enable = false;
  ServiceState target_state = ServiceState::Stop;

  // Takes over all six fields of `other`.
  void update(const ServiceConfig& other) { *this = other; }

  // ServiceConfig { id: "..", name: "..", fid: "..", version: "..", enable: true, target_state: Run }
  std::string debug_string() const;

  // The entries of a `service` array. Never fails for a bad field (logged, fallback value),
  // a non-table element or an entry without name or fid (logged, left out). Fails with
  // InvalidData, naming the entry, when a name is not a single path component or a package id
  // is not one (its part before the first "/" not a single component, an inner-path component
  // "..", or a NUL anywhere): such a list would reach outside the service folders.
  static ZarvyResult<std::vector<ServiceConfig>> load_service_list(const toml::array& services);

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

}  // namespace qor_daemon
