#include "vesk_base/base/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace vesk_base {
namespace {

constexpr bool is_unicode_ws(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the sequence a lead byte starts, for the lengths white space has (1 to 3);
// 0 for a continuation byte, a 4-byte lead or a byte that leads nothing.
constexpr size_t seq_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 0;
}

// The code point of the sequence s[i, i + len), or 0xFFFFFFFF when it is cut short or a byte
// after the lead is no continuation byte.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  if (len == 0 || i + len > s.size()) return 0xFFFFFFFF;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFFFFFF;
  }
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    default:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) noexcept {
  while (!s.empty()) {
    const size_t len = seq_len(static_cast<uint8_t>(s[0]));
    if (!is_unicode_ws(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last sequence starts at most two continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = s.size() - start;
    if (seq_len(static_cast<uint8_t>(s[start])) != len || !is_unicode_ws(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace vesk_base
