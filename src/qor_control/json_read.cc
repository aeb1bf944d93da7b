#include "qor_control/json_read.h"

#include <set>

#include <fmt/format.h>

namespace qor_control {

using nlohmann::json;
using vesk_base::ZarvyErrorCode;

namespace {

struct DuplicateKey {
  std::string key;
};

std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

ZarvyError invalid(std::string msg) { return ZarvyError(ZarvyErrorCode::InvalidData, std::move(msg)); }

// Parses with a key set per open object, so a key given twice at any depth is refused.
ZarvyResult<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open;
  json::parser_callback_t cb = [&open](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return invalid(fmt::format("duplicate field `{}`", d.key));
  } catch (const json::parse_error& e) {
    // The parser's own text quotes what it read last, which may be a key the body carries:
    // the kind of fault and where it is are all that leave here.
    return invalid(fmt::format("invalid JSON: syntax error at byte {}", e.byte));
  } catch (const json::exception& e) {
    return invalid(fmt::format("invalid JSON: error {}", e.id));
  }
}

}  // namespace

ZarvyError RecordFields::missing(size_t i) const { return invalid(fmt::format("missing field `{}`", keys_[i])); }

ZarvyError RecordFields::wrong_type(size_t i, std::string_view expected) const {
  return invalid(fmt::format("invalid type: {}, expected {} for field `{}`", type_name(values_[i]), expected, keys_[i]));
}

ZarvyResult<std::string> RecordFields::string(size_t i) const {
  if (!present_[i]) return missing(i);
  if (!values_[i].is_string()) return wrong_type(i, "a string");
  return values_[i].get<std::string>();
}

ZarvyResult<std::optional<std::string>> RecordFields::optional_string(size_t i) const {
  if (!present_[i] || values_[i].is_null()) return std::optional<std::string>();
  if (!values_[i].is_string()) return wrong_type(i, "a string");
  return std::optional<std::string>(values_[i].get<std::string>());
}

ZarvyResult<int32_t> RecordFields::i32(size_t i) const {
  if (!present_[i]) return missing(i);
  const json& v = values_[i];
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT32_MAX)) return invalid(fmt::format("invalid value: integer `{}`, expected i32 for field `{}`", u, keys_[i]));
    return static_cast<int32_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < INT32_MIN || s > INT32_MAX) return invalid(fmt::format("invalid value: integer `{}`, expected i32 for field `{}`", s, keys_[i]));
    return static_cast<int32_t>(s);
  }
  return wrong_type(i, "i32");
}

ZarvyResult<RecordFields> read_record(std::string_view text, std::initializer_list<std::string_view> keys) {
  VESK_TRY(json doc, parse_strict(text));
  std::vector<std::string_view> names(keys);
  std::vector<json> values(names.size());
  std::vector<bool> present(names.size(), false);
  if (doc.is_object()) {
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = doc.find(std::string(names[i]));
      if (it != doc.end()) {
        values[i] = std::move(*it);
        present[i] = true;
      }
    }
  } else if (doc.is_array()) {
    if (doc.size() != names.size()) {
      return invalid(fmt::format("invalid length {}, expected {} elements", doc.size(), names.size()));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      values[i] = std::move(doc[i]);
      present[i] = true;
    }
  } else {
    return invalid(fmt::format("invalid type: {}, expected a map or a sequence", type_name(doc)));
  }
  return RecordFields(std::move(names), std::move(values), std::move(present));
}

}  // namespace qor_control
