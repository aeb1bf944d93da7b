#include "qor_daemon/config/text.h"

#include <cstdint>

#include "vesk_util_core/util/toml_helper.h"

namespace qor_daemon::text {
namespace {

bool is_unicode_ws(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence at s[i..i+len), or nullopt-like 0xFFFFFFFF.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  if (i + len > s.size()) return 0xFFFFFFFF;
  for (size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0xFFFFFFFF;
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default: return 0xFFFFFFFF;
  }
}

size_t seq_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 0;  // 4-byte sequences hold no white space
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  // Front: decode forwards.
  while (!s.empty()) {
    size_t len = seq_len(static_cast<uint8_t>(s[0]));
    if (len == 0 || !is_unicode_ws(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  // Back: find the start of the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = s.size() - start;
    if (seq_len(static_cast<uint8_t>(s[start])) != len || !is_unicode_ws(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string toml_quote(std::string_view s) { return "\"" + vesk_util::toml_basic_string_body(s) + "\""; }

std::string debug_quote(std::string_view s) { return toml_quote(s); }

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor_daemon::text
