// The simple group object (type 3): members, the group's QOR devices and their work mode in the
// body (message standard_objects::SimpleGroupBodyContent); the description carries an area and
// a multi key, and an empty content.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_base/objects/people.h"

namespace vesk_base {

struct SimpleGroupDescContent {
  using OwnerType = SubDescNone;
  using AreaType = std::optional<Area>;
  using AuthorType = SubDescNone;
  using PublicKeyType = MNPublicKey;
  static constexpr uint16_t obj_type() { return 3; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{0}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf; }
  static DecodeResult<SimpleGroupDescContent> raw_decode(ByteSpan buf) {
    return std::pair<SimpleGroupDescContent, ByteSpan>({}, buf);
  }
  std::string debug_string() const { return "SimpleGroupDescContent"; }
  friend bool operator==(const SimpleGroupDescContent&, const SimpleGroupDescContent&) = default;
};

struct SimpleGroupBodyContent;

namespace standard_objects {
struct SimpleGroupBodyContent {
  std::vector<Bytes> members;                // 1
  std::vector<Bytes> qor_list;               // 2
  std::optional<std::string> qor_work_mode;  // 3
  Bytes unknown_fields;

  static ZarvyResult<SimpleGroupBodyContent> try_from(const ::vesk_base::SimpleGroupBodyContent& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

struct SimpleGroupBodyContent {
  std::vector<ObjectId> members;
  std::vector<DeviceId> qor_list;
  std::optional<QORWorkMode> qor_work_mode;

  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<SimpleGroupBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<SimpleGroupBodyContent> try_from(standard_objects::SimpleGroupBodyContent&& m);
  std::string debug_string() const;
  friend bool operator==(const SimpleGroupBodyContent&, const SimpleGroupBodyContent&) = default;
};

using SimpleGroupType = NamedObjType<SimpleGroupDescContent, SimpleGroupBodyContent>;
using SimpleGroupDesc = NamedObjectDesc<SimpleGroupDescContent>;
using SimpleGroup = NamedObjectBase<SimpleGroupType>;

VESK_EXTERN_OBJECT_TYPE(SimpleGroupType);

}  // namespace vesk_base
