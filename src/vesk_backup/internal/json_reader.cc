/*
 * Parses JSON text into an ordered document under strict rules and reads typed fields out of it.
 * parse_json_strict feeds the library's parser events to StrictSax, which builds the tree in place
 * and stops at the first violation. JsonObjectReader and JsonArrayReader then walk the finished
 * tree, carrying the key path along for error messages. The readers hold plain pointers into the
 * document, so it must outlive them and stay unchanged while they are used.
 */
#include "vesk_backup/internal/json_reader.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace vesk_backup::internal {

namespace {

using Json = nlohmann::ordered_json;
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

// Builds the document while refusing duplicate keys. Members are appended to the object's
// vector directly: the ordered map's own insert searches it first, which costs quadratic time
// on a large hostile object; the per-object key set finds duplicates in constant time.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values, but the library's handler interface requires this method.
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    // The key set is added only after open succeeded. Arrays get none, so keys_ counts the open
    // objects alone and its last set belongs to the innermost object.
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    // insert copies the key, which leaves k intact for the message here and for the move below.
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", escaped(k)));
    auto& members = static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), Json());
    // The pointer stays valid until the next key of this object may reallocate the vector, and by
    // then this member's value is complete.
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The library's text has the form "... - unexpected end of input; expected ...". The part
  // between " - " and the first ';' is kept, giving "unexpected end of input at byte N"; without a
  // dash the kind stays "syntax error".
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's own text quotes the input read so far; only its kind and the place go on.
    std::string_view what = ex.what();
    std::string kind = "syntax error";
    if (const size_t dash = what.find(" - "); dash != std::string_view::npos) {
      std::string_view rest = what.substr(dash + 3);
      rest = rest.substr(0, rest.find(';'));
      kind = std::string(rest);
    }
    error_ = fmt::format("{} at byte {}", kind, position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Returning false makes the parser stop; the first message is the one kept.
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // Finds where the next value goes: the root, a new array element or the member whose key was
  // just read. It appends in the array case, so it must be called exactly once per value.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return pending_;
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json v) {
    // Checked before slot() so that a refused container adds nothing. 256 nested containers pass
    // and the 257th fails; scalars do not count.
    if (stack_.size() >= kMaxJsonDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    Json* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }

  Json& root_;
  // The open containers, outermost first. The pointers hold because a parent gains no element
  // while one of its children is still open.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  Json* pending_ = nullptr;
  std::string error_;
};

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

ZarvyResult<Json> parse_json_strict(std::string_view text) {
  Json doc;
  StrictSax sax(doc);
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of input after the value, so "{} x" is
    // refused.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // Only allocation failures reach here; the handler reports every parse fault itself.
    return ZarvyError(ZarvyErrorCode::InvalidData, std::string("json reader failed: ") + e.what());
  }
  if (!ok) return ZarvyError(ZarvyErrorCode::InvalidData, sax.error().empty() ? "invalid JSON" : sax.error());
  return doc;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast lets UTF-8 text through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string invalid_string_value(std::string_view text, const ZarvyError& err) {
  return fmt::format("invalid string value: {}, {}", escaped(text), err.to_string());
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "a map";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    // The parser stores integers without a minus sign as unsigned, so this type marks those
    // written with one.
    case Json::value_t::number_integer: return "a negative integer";
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    default: return "a value";
  }
}

// Also used for nested objects, where path is the place reached so far and prefixes the message;
// for the document itself it is empty.
ZarvyResult<JsonObjectReader> JsonObjectReader::root(const Json& doc, std::string path) {
  if (!doc.is_object()) {
    return ZarvyError(ZarvyErrorCode::InvalidData,
                      fmt::format("{}invalid type: {}, expected a map", path.empty() ? "" : path + ": ", json_kind(doc)));
  }
  return JsonObjectReader(&doc, std::move(path));
}

const Json* JsonObjectReader::find(std::string_view key) const {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

std::string JsonObjectReader::key_path(std::string_view key) const { return join(path_, key); }

ZarvyError JsonObjectReader::fault(std::string_view key, std::string_view description) const {
  return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("{}: {}", key_path(key), description));
}

// The message names the enclosing object, as in "object_files[2]: missing field `hash`". A null
// value counts as present and is left to the caller's type check.
ZarvyResult<const Json*> JsonObjectReader::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) {
    return ZarvyError(ZarvyErrorCode::InvalidData,
                      fmt::format("{}missing field `{}`", path_.empty() ? "" : path_ + ": ", key));
  }
  return v;
}

ZarvyResult<std::string> JsonObjectReader::required_string(std::string_view key) const {
  VESK_TRY(const Json* v, required(key));
  if (!v->is_string()) return fault(key, fmt::format("invalid type: {}, expected a string", json_kind(*v)));
  return v->get<std::string>();
}

ZarvyResult<std::optional<std::string>> JsonObjectReader::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fault(key, fmt::format("invalid type: {}, expected a string or null", json_kind(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

ZarvyResult<uint64_t> JsonObjectReader::required_u64(std::string_view key) const {
  VESK_TRY(const Json* v, required(key));
  // No conversion takes place: 1.0 is refused, and so is 18446744073709551616, which exceeds 64
  // bits and is parsed as a floating point number.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return fault(key, fmt::format("invalid value: integer `{}`, expected u64", v->get<int64_t>()));
  return fault(key, fmt::format("invalid type: {}, expected u64", json_kind(*v)));
}

ZarvyResult<JsonArrayReader> JsonObjectReader::required_array(std::string_view key) const {
  VESK_TRY(const Json* v, required(key));
  if (!v->is_array()) return fault(key, fmt::format("invalid type: {}, expected a sequence", json_kind(*v)));
  return JsonArrayReader(v, key_path(key));
}

ZarvyResult<JsonObjectReader> JsonObjectReader::required_object(std::string_view key) const {
  VESK_TRY(const Json* v, required(key));
  return root(*v, key_path(key));
}

// i must be below size(), since the array access is not bounds-checked. Element 2 of
// "object_files" gets the path "object_files[2]".
ZarvyResult<JsonObjectReader> JsonArrayReader::object_at(size_t i) const {
  return JsonObjectReader::root((*arr_)[i], fmt::format("{}[{}]", path_, i));
}

}  // namespace vesk_backup::internal
