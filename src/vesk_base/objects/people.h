// The owner identity: the People object (type 2). Its description content is empty; its body
// lists the owner's always-on QOR devices, its name, icon and the devices' work mode, stored as
// the Protocol Buffers message standard_objects::PeopleBodyContent.
//
//   PeopleBodyContent body;
//   body.qor_list.push_back(device_id);
//   body.qor_work_mode = QORWorkMode::Standalone;   // 0A 20 <id> 22 0A "standalone"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"

namespace vesk_base {

// How an owner's or a group's QOR devices work together.
enum class QORWorkMode : uint8_t { Standalone = 0, ActiveStandby = 1 };

// "standalone" or "active-standby".
std::string_view to_string(QORWorkMode mode);
// Exactly one of the two text forms; anything else fails UnSupport "unknown QORWorkMode: <text>".
ZarvyResult<QORWorkMode> qor_work_mode_from_str(std::string_view text);

struct PeopleObjectType {
  static constexpr uint16_t obj_type() { return 2; }
};
using PeopleId = NamedObjectId<PeopleObjectType>;

struct PeopleDescContent {
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = PublicKey;
  static constexpr uint16_t obj_type() { return 2; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<PeopleDescContent> raw_decode(ByteSpan buf) {
    return std::pair<PeopleDescContent, ByteSpan>({}, buf);
  }
  std::string debug_string() const { return "PeopleDescContent"; }
  friend bool operator==(const PeopleDescContent&, const PeopleDescContent&) = default;
};

struct PeopleBodyContent;

namespace standard_objects {
struct PeopleBodyContent {
  std::vector<Bytes> qor_list;           // 1
  std::optional<std::string> name;       // 2
  std::optional<Bytes> icon;             // 3
  std::optional<std::string> qor_work_mode;  // 4
  Bytes unknown_fields;

  static ZarvyResult<PeopleBodyContent> try_from(const ::vesk_base::PeopleBodyContent& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

struct PeopleBodyContent {
  std::optional<QORWorkMode> qor_work_mode;
  std::vector<DeviceId> qor_list;
  std::optional<std::string> name;
  std::optional<FileId> icon;

  static constexpr uint8_t format() { return 1; }
  const std::vector<DeviceId>& get_qor_list() const { return qor_list; }

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<PeopleBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<PeopleBodyContent> try_from(standard_objects::PeopleBodyContent&& m);

  std::string debug_string() const;
  friend bool operator==(const PeopleBodyContent&, const PeopleBodyContent&) = default;
};

using PeopleType = NamedObjType<PeopleDescContent, PeopleBodyContent>;
using PeopleDesc = NamedObjectDesc<PeopleDescContent>;

class People : public NamedObjectBase<PeopleType> {
 public:
  using Base = NamedObjectBase<PeopleType>;
  People() = default;
  People(Base base) : Base(std::move(base)) {}  // NOLINT: a decoded or built object is a People

  // The owner's QOR devices; an object without a body has none.
  std::vector<DeviceId> qor_list() const;

  static DecodeResult<People> raw_decode(ByteSpan buf);
};

VESK_EXTERN_OBJECT_TYPE(PeopleType);

}  // namespace vesk_base
