// NamedObjectId<T>: an ObjectId checked to carry the type code of object type T, so a field that
// holds a device id cannot silently hold a file id. Every way in (text, id, bytes) checks.
//
//   VESK_TRY(DeviceId dev, DeviceId::from_str(text));
//   VESK_TRY(FileId file, FileId::try_from(id));
//   const ObjectId& plain = dev.object_id();
//
// T is any type with `static constexpr uint16_t obj_type()`. A core or application type expects
// the code Custom, so such a typed id tells core objects from standard ones, not one core type
// from another.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/object_type.h"

namespace vesk_base {

template <class T>
concept ObjectTypeMarker = requires {
  { T::obj_type() } -> std::convertible_to<uint16_t>;
};

// InvalidParam "try convert from object id to named object id failed, mismatch obj_type_code,
// expect obj_type_code is: E, current obj_type_code is:C"; not logged.
ZarvyError obj_type_code_mismatch(ObjectTypeCode expect, ObjectTypeCode current);

namespace objects_internal {
inline constexpr std::string_view kNamedObjectIdTarget = "vesk_base::objects::named_object_id";
// The line of a decoded id of another type: ids come in what remotes send, as often as they like,
// so it is written at most once a second.
[[gnu::cold]] void report_typed_decode_failure(const ZarvyError& e);
}  // namespace objects_internal

template <ObjectTypeMarker T>
class NamedObjectId {
 public:
  static constexpr ObjectTypeCode kExpectedCode = object_type_code_from_u16(T::obj_type());

  // Fails with the mismatch error unless the id carries T's code.
  static ZarvyResult<NamedObjectId> try_from(const ObjectId& id) {
    if (id.obj_type_code() != kExpectedCode) return obj_type_code_mismatch(kExpectedCode, id.obj_type_code());
    return NamedObjectId(id);
  }

  static ZarvyResult<NamedObjectId> from_str(std::string_view text) {
    auto id = ObjectId::from_str(text);
    if (!id) {
      VESK_LOG_ERROR(objects_internal::kNamedObjectIdTarget, "NamedObjectId::from_str error:{}",
                     id.error().to_string());
      return std::move(id).error();
    }
    return try_from(*id);
  }

  const ObjectId& object_id() const { return id_; }
  operator const ObjectId&() const { return id_; }  // NOLINT: a typed id is an id
  ByteSpan as_slice() const { return id_.as_slice(); }

  // The Base58 text of the id; also the display and debug form.
  std::string to_string() const { return id_.to_string(); }

  static constexpr std::optional<size_t> raw_bytes() { return ObjectId::kLen; }
  ZarvyResult<size_t> raw_measure(Purpose p) const { return id_.raw_measure(p); }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p) const { return id_.raw_encode(buf, p); }
  static DecodeResult<NamedObjectId> raw_decode(ByteSpan buf) {
    VESK_TRY(auto decoded, ObjectId::raw_decode(buf));
    auto typed = try_from(decoded.first);
    if (!typed) {
      objects_internal::report_typed_decode_failure(typed.error());
      return std::move(typed).error();
    }
    return std::pair{*typed, decoded.second};
  }

  friend bool operator==(const NamedObjectId&, const NamedObjectId&) = default;
  friend auto operator<=>(const NamedObjectId&, const NamedObjectId&) = default;

 private:
  explicit NamedObjectId(const ObjectId& id) : id_(id) {}
  ObjectId id_;
};

// The object types whose ids the system keeps typed, by their object type number.
struct DeviceObjectType {
  static constexpr uint16_t obj_type() { return 1; }
};
struct FileObjectType {
  static constexpr uint16_t obj_type() { return 8; }
};
struct DirObjectType {
  static constexpr uint16_t obj_type() { return 9; }
};
struct TxObjectType {
  static constexpr uint16_t obj_type() { return 12; }
};
struct DecAppObjectType {
  static constexpr uint16_t obj_type() { return 400; }
};

using DeviceId = NamedObjectId<DeviceObjectType>;
using FileId = NamedObjectId<FileObjectType>;
using DirId = NamedObjectId<DirObjectType>;
using TxId = NamedObjectId<TxObjectType>;
using DecAppId = NamedObjectId<DecAppObjectType>;

}  // namespace vesk_base

// JSON form: a string of the Base58 text, read through from_str as the string-value reader does
// (include nlohmann/json.hpp to use). A typed id has no unchecked default, hence the serializer.
template <vesk_base::ObjectTypeMarker T>
struct nlohmann::adl_serializer<vesk_base::NamedObjectId<T>> {
  using Id = vesk_base::NamedObjectId<T>;
  template <class BasicJson>
  static void to_json(BasicJson& j, const Id& v) {
    j = v.to_string();
  }
  template <class BasicJson>
  static Id from_json(const BasicJson& j) {
    const vesk_base::ObjectId id = vesk_base::objects_internal::id_string_value_from_json(
        j, +[](std::string_view s) -> vesk_base::ZarvyResult<vesk_base::ObjectId> {
          VESK_TRY(Id typed, Id::from_str(s));
          return typed.object_id();
        });
    return *Id::try_from(id);
  }
};

template <vesk_base::ObjectTypeMarker T>
struct std::hash<vesk_base::NamedObjectId<T>> {
  size_t operator()(const vesk_base::NamedObjectId<T>& id) const noexcept {
    return vesk_base::objects_internal::hash_id_bytes(id.object_id().data());
  }
};

template <vesk_base::ObjectTypeMarker T>
struct fmt::formatter<vesk_base::NamedObjectId<T>> : fmt::formatter<vesk_base::ObjectId> {
  template <class Ctx>
  auto format(const vesk_base::NamedObjectId<T>& id, Ctx& ctx) const {
    return fmt::formatter<vesk_base::ObjectId>::format(id.object_id(), ctx);
  }
};
