// ObjectId: the 32 bytes that name a named object. Byte 0 tells the category (standard, core or
// application object) and, for standard objects, the type code; bytes 1 to 4 hold the area.
//
//   VESK_TRY(ObjectId id, ObjectId::from_str(text));    // base36 at 49/50 chars, else Base58
//   if (id.obj_type_code() == ObjectTypeCode::Device) ...
//   std::unordered_set<ObjectId> seen{id};
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fixed_bytes.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/object_type.h"

namespace vesk_base {

// Exactly 32 bytes, compared by its bytes; the default is the id of 32 zero bytes. Binary form:
// the 32 bytes, whatever the purpose.
class ObjectId : public FixedBytes<ObjectId, 32> {
 public:
  static constexpr std::string_view kTypeName = "ObjectId";
  static constexpr std::string_view kLogTarget = "vesk_base::objects::object_id";
  using FixedBytes::FixedBytes;

  // Exactly 32 bytes, else InvalidData "invalid buf len for ObjectId: len=N" (logged).
  static ZarvyResult<ObjectId> clone_from_slice(ByteSpan bytes);
  // The conversion from an owned byte vector: exactly 32 bytes, else InvalidData
  // "ObjectId expected bytes of length 32 but it was N" (logged).
  static ZarvyResult<ObjectId> try_from(const Bytes& bytes);
  // The Protocol Buffers transform: exactly 32 bytes, else InvalidParam (not logged).
  static ZarvyResult<ObjectId> from_protobuf(const Bytes& bytes);

  // Custom unless byte 0 is a standard id (top bits 01) whose code field is 1 to 15.
  constexpr ObjectTypeCode obj_type_code() const {
    const uint8_t b = bytes_[0];
    if ((b >> 6) != 0b01) return ObjectTypeCode::Custom;
    const uint8_t n = (b >> 2) & 0x0f;
    return n == 0 ? ObjectTypeCode::Custom : static_cast<ObjectTypeCode>(n);
  }

  // Base58 of the 32 bytes; also the display and debug form.
  std::string to_string() const;
  // Base36 of the 32 bytes, lower case.
  std::string to_base36() const;

  // 49 or 50 characters are read as base36, any other length as Base58.
  static ZarvyResult<ObjectId> from_str(std::string_view text);
  static ZarvyResult<ObjectId> from_base58(std::string_view text);
  static ZarvyResult<ObjectId> from_base36(std::string_view text);
};

// JSON form: a string of the Base58 text. Reading takes only a string, parsed by from_str; the
// reader expects "an ObjectId" and reports a refused string by the error's text form alone.
// (Include nlohmann/json.hpp to use.)
void to_json(nlohmann::json& j, const ObjectId& v);
void to_json(nlohmann::ordered_json& j, const ObjectId& v);
void from_json(const nlohmann::json& j, ObjectId& v);
void from_json(const nlohmann::ordered_json& j, ObjectId& v);

namespace objects_internal {
// Reads an id carried as a JSON string through `parse`, failing as the string-value reader does
// ("encoded string value error", "invalid string value: ..."). For ids that wrap an ObjectId.
using ParseIdFn = ZarvyResult<ObjectId> (*)(std::string_view);
ObjectId id_string_value_from_json(const nlohmann::json& j, ParseIdFn parse);
ObjectId id_string_value_from_json(const nlohmann::ordered_json& j, ParseIdFn parse);

// The hash of an id's 32 bytes taken as one piece; plain, typed and chunk ids share it.
inline size_t hash_id_bytes(const uint8_t* bytes) noexcept {
  return base_internal::hash_bytes(bytes, ObjectId::kLen);
}
}  // namespace objects_internal

}  // namespace vesk_base

template <>
struct fmt::formatter<vesk_base::ObjectId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_base::ObjectId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
