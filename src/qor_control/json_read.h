// The strict reader of the bind API's JSON records: one JSON value and nothing after it, no
// key named twice in any object, and a record given either as an object (keys in any order,
// unknown keys ignored) or as an array of its values in field order. Its error texts name the
// field at fault, the way the owner's client expects to read them.
//
//   VESK_TRY(RecordFields f, read_record(text, {"owner", "index"}));
//   VESK_TRY(std::string owner, f.string(0));
//   VESK_TRY(int32_t index, f.i32(1));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"

namespace qor_control {

using vesk_base::ZarvyError;
using vesk_base::ZarvyResult;

// The values of one record's fields, in the order its keys were named; a field the text
// lacks is null here and refused by the typed getters unless optional.
class RecordFields {
 public:
  RecordFields(std::vector<std::string_view> keys, std::vector<nlohmann::json> values, std::vector<bool> present)
      : keys_(std::move(keys)), values_(std::move(values)), present_(std::move(present)) {}

  ZarvyResult<std::string> string(size_t i) const;
  // A string, or nullopt when the field is absent or null.
  ZarvyResult<std::optional<std::string>> optional_string(size_t i) const;
  // An integer in the signed 32-bit range; a fraction or a value outside it is refused.
  ZarvyResult<int32_t> i32(size_t i) const;

 private:
  ZarvyError missing(size_t i) const;
  ZarvyError wrong_type(size_t i, std::string_view expected) const;
  std::vector<std::string_view> keys_;
  std::vector<nlohmann::json> values_;
  std::vector<bool> present_;
};

// Parses `text` as one record with these keys. Failures are InvalidData with the reader's
// text ("duplicate field `index`", "invalid length 3, expected 4 elements", a syntax error).
ZarvyResult<RecordFields> read_record(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace qor_control
