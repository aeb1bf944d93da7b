#include "qor_daemon/config/text.h"

#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon::text {
std::string toml_quote(std::string_view s) { return "\"" + vesk_util::toml_basic_string_body(s) + "\""; }

std::string debug_quote(std::string_view s) { return toml_quote(s); }

std::string quote_if_unsafe(std::string_view s, size_t max_bytes) {
  bool plain = s.size() <= max_bytes;
  for (size_t i = 0; plain && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    plain = c >= 0x20 && c != 0x7F;
  }
  if (plain) return std::string(s);
  if (s.size() <= max_bytes) return debug_quote(s);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return debug_quote(s.substr(0, cut)) + "...";
}

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor_daemon::text
