/*
 * Turns parsed TOML nodes into strings, bools and unsigned integers, and plain text into documents
 * or escaped string bodies. A reader checks the node's type first; on a mismatch it renders the
 * node with node_text and passes the message to fail, which logs it and wraps it as InvalidFormat.
 * No state is kept between calls.
 */
#include "vesk_util_core/util/toml_helper.h"

#include <sstream>

#include "vesk_base/base/log.h"

namespace vesk_util {
namespace {
constexpr std::string_view kTarget = "vesk_util::util::toml_helper";
}

std::string toml_basic_string_body(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative, pass the `<
    // 0x20` test and be escaped instead of copied.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string TomlHelper::node_text(const toml::node& node) {
  try {
    std::ostringstream os;
    node.visit([&](auto&& v) { os << v; });
    return os.str();
  } catch (...) {
    // Error texts are built from this result, so a failed rendering yields a placeholder rather
    // than an exception.
    return "<unprintable>";
  }
}

vesk_base::ZarvyResult<toml::table> TomlHelper::parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidFormat,
                                 std::string(e.description()) + " at line " + std::to_string(at.line) +
                                     " column " + std::to_string(at.column));
  }
}

vesk_base::ZarvyError TomlHelper::fail(std::string text) {
  VESK_LOG_WARN(kTarget, "{}", text);
  return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidFormat, std::move(text));
}

vesk_base::ZarvyResult<std::string> TomlHelper::decode_string_field(const toml::table& table,
                                                                   std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) {
    // A missing key has its own code, NotFound, so callers can tell it from a value of the wrong
    // type.
    std::string text = "field not found: " + std::string(key);
    VESK_LOG_WARN(kTarget, "{}", text);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::NotFound, std::move(text));
  }
  return decode_from_string<std::string>(*node);
}

vesk_base::ZarvyResult<bool> TomlHelper::decode_from_boolean(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return fail("invalid toml field, except bool: " + node_text(node));
}

bool TomlHelper::parse_unsigned(std::string_view s, uint64_t max, uint64_t* out, std::string* err) {
  if (s.empty()) {
    *err = "cannot parse integer from empty string";
    return false;
  }
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) {
    *err = "invalid digit found in string";
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *err = "invalid digit found in string";
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, since that could wrap. For max 4294967295 and v
    // 429496729, digit 6 makes the limit 429496728 and is refused, while digit 5 makes it
    // 429496729 and passes.
    if (v > (max - d) / 10) {
      *err = "number too large to fit in target type";
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace vesk_util
