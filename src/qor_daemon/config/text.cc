#include "qor_daemon/config/text.h"

#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon::text {
std::string toml_quote(std::string_view s) { return "\"" + vesk_util::toml_basic_string_body(s) + "\""; }

std::string debug_quote(std::string_view s) { return toml_quote(s); }

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor_daemon::text
