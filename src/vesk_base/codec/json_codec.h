// Values that have a JSON object form, and the helper that turns their members into JSON.
//
//   struct Status {
//     nlohmann::ordered_json encode_json() const {
//       return JsonCodecHelper::encode_value({{"code", "4"}, {"msg", "x"}});
//     }
//     std::string encode_string() const { return json_compact_text(encode_json()); }
//   };
//   nlohmann::json doc = {{"error", err}};     // a ZarvyError is written as its object
//
// A JsonCodec value's members come in member-name order; its string form is the compact text
// of that object (no blanks).
#pragma once

#include <concepts>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"

namespace vesk_base {

// A value's JSON members, ordered by member name.
using JsonMembers = std::map<std::string, nlohmann::ordered_json>;

struct JsonCodecHelper {
  // The members as one JSON object, in the map's (name) order.
  static nlohmann::ordered_json encode_value(const JsonMembers& members);
};

// A value with a JSON object form: encode_json() gives the object, encode_string() its compact
// text.
template <class T>
concept JsonCodec = requires(const T& v) {
  { v.encode_json() } -> std::convertible_to<nlohmann::ordered_json>;
  { v.encode_string() } -> std::convertible_to<std::string>;
};

// Compact JSON text: no blanks, members in the object's order. Text that is not UTF-8 is
// replaced rather than thrown, so writing never fails.
std::string json_compact_text(const nlohmann::ordered_json& value);

// An error inside a larger JSON document is written as its own object ("code", "msg").
void to_json(nlohmann::json& j, const ZarvyError& e);
void to_json(nlohmann::ordered_json& j, const ZarvyError& e);

}  // namespace vesk_base
