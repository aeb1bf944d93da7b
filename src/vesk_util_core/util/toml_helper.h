// Typed reads of parsed TOML values with uniform, logged errors.
//
//   VESK_TRY(auto name, TomlHelper::decode_string_field(table, "name"));
//   VESK_TRY(uint64_t size, TomlHelper::decode_to_int<uint64_t>(*table.get("file_max_size")));
//
// Every failure is logged at warn level with the same text that the error carries.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "vesk_base/base/error.h"

namespace vesk_util {

// How a type is parsed from a TOML string; specialise for each T given to decode_from_string.
// `parse` returns the value, or an error whose message is the parser's own error text.
template <class T>
struct TomlStringParser;

template <>
struct TomlStringParser<std::string> {
  static vesk_base::ZarvyResult<std::string> parse(std::string_view s) { return std::string(s); }
};

// The body of a TOML basic string (without its quotes) that reads back as `text`: quote,
// backslash and the control characters (DEL included) escaped, those without a short escape as
// "\u00XX". Bytes from 0x80 up are copied, so `text` must be UTF-8 to read back.
std::string toml_basic_string_body(std::string_view text);

class TomlHelper {
 public:
  // The document in `text`; InvalidFormat with the parser's own description (and position)
  // as the message. Not logged: each reader logs its own text around it.
  static vesk_base::ZarvyResult<toml::table> parse(std::string_view text);

  // The value in TOML syntax, as the error texts show it.
  static std::string node_text(const toml::node& node);

  static vesk_base::ZarvyResult<std::string> decode_string_field(const toml::table& table,
                                                                 std::string_view key);

  template <class T>
  static vesk_base::ZarvyResult<T> decode_from_string(const toml::node& node) {
    const auto* s = node.as_string();
    if (!s) return fail("invalid toml field, except string: " + node_text(node));
    auto parsed = TomlStringParser<T>::parse(s->get());
    if (!parsed.has_value()) {
      return fail("parse toml string error: value=" + s->get() + ", " + parsed.error().msg());
    }
    return parsed;
  }

  // T is uint32_t or uint64_t: from an integer in range, or from a string of decimal digits
  // with an optional leading "+".
  template <class T>
  static vesk_base::ZarvyResult<T> decode_to_int(const toml::node& node) {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
    if (const auto* s = node.as_string()) {
      std::string err;
      uint64_t v = 0;
      if (!parse_unsigned(s->get(), static_cast<uint64_t>(std::numeric_limits<T>::max()), &v, &err)) {
        return fail("parse toml string to int error: value=" + s->get() + ", " + err);
      }
      return static_cast<T>(v);
    }
    if (const auto* i = node.as_integer()) {
      int64_t v = i->get();
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return fail("parse toml integer to int error: value=" + std::to_string(v) +
                    ", out of range integral type conversion attempted");
      }
      return static_cast<T>(v);
    }
    return fail("invalid toml field, except string or integer: " + node_text(node));
  }

  static vesk_base::ZarvyResult<bool> decode_from_boolean(const toml::node& node);

 private:
  // Logs `text` at warn level and returns it as an InvalidFormat error.
  static vesk_base::ZarvyError fail(std::string text);
  static bool parse_unsigned(std::string_view s, uint64_t max, uint64_t* out, std::string* err);
};

}  // namespace vesk_util
