// Values carried in JSON and TOML documents as strings: read through the value's own text
// parser, written as its text form.
//
//   // in the namespace of HashValue, after its declaration:
//   VESK_JSON_STRING_FORM(HashValue)
//   nlohmann::json j = hash;                  // "0a1b..."
//   HashValue h = j.get<HashValue>();         // throws nlohmann's errors, as the reader does
//   VESK_TRY(HashValue h2, TStringVisitor<HashValue>::read_json(j));   // or no exceptions
//
// A value of another kind than string is refused with the expected kind named "encoded string
// value error"; a string the parser refuses gives "invalid string value: <text>, <error text>".
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"

namespace vesk_base {

// A type with a text parser: static ZarvyResult<T> from_str(std::string_view).
template <class T>
concept StringParsable = requires(std::string_view s) {
  { T::from_str(s) } -> std::same_as<ZarvyResult<T>>;
};

// A type with a text form: std::string to_string() const.
template <class T>
concept StringPrintable = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

// Turns a document's string into a T through T::from_str. Holds no data.
template <StringParsable T>
struct TStringVisitor {
  static constexpr std::string_view kExpecting = "encoded string value error";

  // The reader's text for a string that T's parser refuses.
  static std::string invalid_value_text(std::string_view s, const ZarvyError& e) {
    return fmt::format("invalid string value: {}, {}", s, e.to_string());
  }

  // T from a string; a refusal is InvalidData with the reader's text.
  static ZarvyResult<T> visit_str(std::string_view s) {
    auto r = T::from_str(s);
    if (!r.has_value()) return ZarvyError(ZarvyErrorCode::InvalidData, invalid_value_text(s, r.error()));
    return r;
  }

  // T from a JSON value, without exceptions: another kind than string is InvalidData
  // "invalid type: <kind>, expected encoded string value error".
  template <class BasicJson>
  static ZarvyResult<T> read_json(const BasicJson& j) {
    if (!j.is_string()) {
      return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("invalid type: {}, expected {}", j.type_name(), kExpecting));
    }
    return visit_str(j.template get_ref<const std::string&>());
  }

  // T from a JSON value inside the JSON reader: fails with the reader's own errors
  // (type_error for another kind, other_error for a refused string).
  template <class BasicJson>
  static T from_json(const BasicJson& j) {
    if (!j.is_string()) {
      throw BasicJson::type_error::create(
          302, fmt::format("invalid type: {}, expected {}", j.type_name(), kExpecting), &j);
    }
    const auto& s = j.template get_ref<const std::string&>();
    auto r = T::from_str(s);
    if (!r.has_value()) throw BasicJson::other_error::create(501, invalid_value_text(s, r.error()), &j);
    return std::move(r).value();
  }

  // T from a TOML node (toml::node or anything with as_string() giving a pointer to a value
  // with get()): another kind than string is InvalidData naming the expected kind.
  template <class TomlNode>
  static ZarvyResult<T> read_toml(const TomlNode& node) {
    const auto* s = node.as_string();
    if (s == nullptr) {
      return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("invalid type, expected {}", kExpecting));
    }
    return visit_str(s->get());
  }
};

// Writes a value as a JSON string holding its text form.
template <class BasicJson, StringPrintable T>
void string_value_to_json(BasicJson& j, const T& v) {
  j = v.to_string();
}

}  // namespace vesk_base

// Gives Type (declared in the current namespace, with from_str and to_string) its JSON form as
// a string, for both nlohmann::json and nlohmann::ordered_json. Use at namespace scope in a
// header, in Type's own namespace, so that the JSON library finds the functions.
#define VESK_JSON_STRING_FORM(Type)                                                           \
  inline void to_json(::nlohmann::json& j, const Type& v) { ::vesk_base::string_value_to_json(j, v); } \
  inline void to_json(::nlohmann::ordered_json& j, const Type& v) {                           \
    ::vesk_base::string_value_to_json(j, v);                                                  \
  }                                                                                           \
  inline void from_json(const ::nlohmann::json& j, Type& v) {                                 \
    v = ::vesk_base::TStringVisitor<Type>::from_json(j);                                      \
  }                                                                                           \
  inline void from_json(const ::nlohmann::ordered_json& j, Type& v) {                         \
    v = ::vesk_base::TStringVisitor<Type>::from_json(j);                                      \
  }
