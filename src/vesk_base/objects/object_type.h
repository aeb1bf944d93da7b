// The type codes of the standard object types. Every object type that is not 1 to 15 (core and
// application objects, and type 0) has the code Custom.
//
//   ObjectTypeCode c = object_type_code_from_u16(obj_type);   // 400 -> Custom
//   std::string n = to_string(c);                               // the number, "16"
//   std::string_view name = debug_name(c);                      // "Custom"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk_base {

// Held in one byte whose value is the code's number.
enum class ObjectTypeCode : uint8_t {
  Device = 1,
  People = 2,
  SimpleGroup = 3,
  Org = 4,
  AppGroup = 5,
  UnionAccount = 6,
  Chunk = 7,
  File = 8,
  Dir = 9,
  Diff = 10,
  ProofOfService = 11,
  Tx = 12,
  Action = 13,
  ObjectMap = 14,
  Contract = 15,
  Custom = 16,
};

// 1 to 15 give the code of that number; every other object type gives Custom.
constexpr ObjectTypeCode object_type_code_from_u16(uint16_t obj_type) {
  return obj_type >= 1 && obj_type <= 15 ? static_cast<ObjectTypeCode>(obj_type) : ObjectTypeCode::Custom;
}
constexpr uint16_t to_u16(ObjectTypeCode code) { return static_cast<uint16_t>(code); }
constexpr uint8_t to_u8(ObjectTypeCode code) { return static_cast<uint8_t>(code); }

// The code's number in decimal ("1" for Device).
std::string to_string(ObjectTypeCode code);
// The code's name ("Device" … "Custom").
std::string_view debug_name(ObjectTypeCode code);

}  // namespace vesk_base

// Formats as the number, like to_string.
template <>
struct fmt::formatter<vesk_base::ObjectTypeCode> : fmt::formatter<unsigned> {
  template <class Ctx>
  auto format(vesk_base::ObjectTypeCode c, Ctx& ctx) const {
    return fmt::formatter<unsigned>::format(vesk_base::to_u16(c), ctx);
  }
};
