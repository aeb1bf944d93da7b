// The strict JSON reading of archive files (the index and its metadata): a parser that refuses
// a key given twice in any object, anything after the value but white space, and nesting beyond
// kMaxJsonDepth; and typed accessors whose faults name the key path ("object_files[2].hash:
// ..."). Descriptions never quote more of the input than the offending value.
//
//   VESK_TRY(nlohmann::ordered_json doc, internal::parse_json_strict(text));
//   VESK_TRY(JsonObjectReader obj, JsonObjectReader::root(doc));
//   VESK_TRY(uint64_t n, obj.required_u64("file_len"));      // 0 to 2^64 - 1, integers only
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk_base/base/error.h"

namespace vesk_backup::internal {

inline constexpr size_t kMaxJsonDepth = 256;

// InvalidData with the parser's own description (position in bytes, what went wrong).
vesk_base::ZarvyResult<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// `text` with quotes, backslashes and control characters escaped as in JSON.
std::string escaped(std::string_view text);
// "invalid string value: <text>, <error's text form>".
std::string invalid_string_value(std::string_view text, const vesk_base::ZarvyError& err);

class JsonArrayReader;

class JsonObjectReader {
 public:
  // The document itself, which must be an object.
  static vesk_base::ZarvyResult<JsonObjectReader> root(const nlohmann::ordered_json& doc, std::string path = {});

  const nlohmann::ordered_json* find(std::string_view key) const;
  vesk_base::ZarvyResult<std::string> required_string(std::string_view key) const;
  // Absent or null: none.
  vesk_base::ZarvyResult<std::optional<std::string>> optional_string(std::string_view key) const;
  vesk_base::ZarvyResult<uint64_t> required_u64(std::string_view key) const;
  vesk_base::ZarvyResult<JsonArrayReader> required_array(std::string_view key) const;
  vesk_base::ZarvyResult<JsonObjectReader> required_object(std::string_view key) const;

  // InvalidData "<path>.<key>: <description>".
  vesk_base::ZarvyError fault(std::string_view key, std::string_view description) const;

 private:
  JsonObjectReader(const nlohmann::ordered_json* obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  vesk_base::ZarvyResult<const nlohmann::ordered_json*> required(std::string_view key) const;
  std::string key_path(std::string_view key) const;

  const nlohmann::ordered_json* obj_;
  std::string path_;
};

class JsonArrayReader {
 public:
  JsonArrayReader(const nlohmann::ordered_json* arr, std::string path) : arr_(arr), path_(std::move(path)) {}
  size_t size() const { return arr_->size(); }
  vesk_base::ZarvyResult<JsonObjectReader> object_at(size_t i) const;

 private:
  const nlohmann::ordered_json* arr_;
  std::string path_;
};

// "a string", "an integer", ... for descriptions.
std::string_view json_kind(const nlohmann::ordered_json& v);

}  // namespace vesk_backup::internal
