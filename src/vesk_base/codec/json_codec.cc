/*
 * Turns member maps and errors into JSON objects, and JSON values into compact text.
 */
#include "vesk_base/codec/json_codec.h"

namespace vesk_base {

nlohmann::ordered_json JsonCodecHelper::encode_value(const JsonMembers& members) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members) j[name] = value;
  return j;
}

std::string json_compact_text(const nlohmann::ordered_json& value) {
  // An indent of -1 keeps everything on one line.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Going through the ordered form keeps one definition of an error's members for both document
// types.
void to_json(nlohmann::json& j, const ZarvyError& e) { j = nlohmann::json(e.encode_json()); }
void to_json(nlohmann::ordered_json& j, const ZarvyError& e) { j = e.encode_json(); }

}  // namespace vesk_base
