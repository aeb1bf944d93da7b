#include "qor_daemon/config/service_config.h"

#include "qor_daemon/config/text.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/text.h"
#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_util::TomlHelper;

constexpr std::string_view kTarget = "qor_daemon::config::service_config";

// A string field, or empty after an error record naming the field.
std::string string_field(const toml::node& node, std::string_view field) {
  if (const auto* s = node.as_string()) return s->get();
  VESK_LOG_ERROR(kTarget, "invalid service {} field type: {}", field, TomlHelper::node_text(node));
  return {};
}

// Whether a package id stays inside the folders it is joined to: its package fid one
// component, no ".." among the inner path's components, no NUL.
bool is_safe_package_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return false;
  size_t slash = id.find('/');
  if (!text::is_single_path_component(id.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view inner = id.substr(slash + 1);
  while (true) {
    size_t next = inner.find('/');
    if (inner.substr(0, next) == "..") return false;
    if (next == std::string_view::npos) return true;
    inner.remove_prefix(next + 1);
  }
}

}  // namespace

std::string_view to_string(ServiceState state) { return state == ServiceState::Run ? "run" : "stop"; }

std::string_view serialized_name(ServiceState state) { return state == ServiceState::Run ? "Run" : "Stop"; }

ZarvyResult<ServiceState> service_state_from_str(std::string_view text) {
  std::string l = vesk_base::to_lower_ascii(text);
  if (l == "stop") return ServiceState::Stop;
  if (l == "run") return ServiceState::Run;
  std::string msg = "unknown service state: " + std::string(text);
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::NotSupport, std::move(msg));
}

std::string ServiceConfig::debug_string() const {
  using text::debug_quote;
  return "ServiceConfig { id: " + debug_quote(id) + ", name: " + debug_quote(name) + ", fid: " + debug_quote(fid) +
         ", version: " + debug_quote(version) + ", enable: " + (enable ? "true" : "false") +
         ", target_state: " + std::string(serialized_name(target_state)) + " }";
}

ZarvyResult<std::vector<ServiceConfig>> ServiceConfig::load_service_list(const toml::array& services) {
  std::vector<ServiceConfig> list;
  for (const toml::node& element : services) {
    const toml::table* table = element.as_table();
    if (!table) {
      VESK_LOG_ERROR(kTarget, "service block is not object: {}", TomlHelper::node_text(element));
      continue;
    }
    ServiceConfig entry;
    // toml++ tables are ordered maps: keys come in ascending byte order.
    for (const auto& [key, value] : *table) {
      std::string_view k = key.str();
      if (k == "enable") {
        if (const auto* b = value.as_boolean()) {
          entry.enable = b->get();
        } else {
          VESK_LOG_ERROR(kTarget, "invalid service enable field type: {}", TomlHelper::node_text(value));
          entry.enable = false;
        }
      } else if (k == "fid") {
        entry.fid = string_field(value, "fid");
      } else if (k == "id") {
        entry.id = string_field(value, "id");
      } else if (k == "name") {
        entry.name = string_field(value, "name");
      } else if (k == "target_state") {
        std::string text = "stop";
        if (const auto* s = value.as_string()) {
          text = s->get();
        } else {
          VESK_LOG_ERROR(kTarget, "invalid service target_state field type: {}", TomlHelper::node_text(value));
        }
        auto state = service_state_from_str(text);
        entry.target_state = state ? *state : ServiceState::Stop;
      } else if (k == "version") {
        entry.version = string_field(value, "version");
      }
    }
    if (entry.name.empty() || entry.fid.empty()) {
      VESK_LOG_ERROR(kTarget, "load service config failed! name or fid not specified! {}", entry.debug_string());
      continue;
    }
    // A name or fid that would lead a path out of its folder: the entry is dropped like one
    // without a name, and the rest of the list still serves.
    if (!text::is_single_path_component(entry.name) || !is_safe_package_id(entry.fid)) {
      VESK_LOG_WARN(kTarget, "drop invalid service entry! name and package fid must be single path components: {}",
                    entry.debug_string());
      continue;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace qor_daemon
