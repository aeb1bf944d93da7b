// The organisation object (type 4): members with their shares, directors and the total equity
// in the body (message standard_objects::OrgBodyContent with nested OrgMember and Director
// messages); the description carries an owner only and an empty content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk_base/codec/protobuf/wire.h"
#include "vesk_base/objects/empty_content.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_base {

struct OrgDescContent : EmptyOwnerDescContent<OrgDescContent, 4> {
  static constexpr const char* kName = "OrgDescContent";
};

struct OrgMember;
struct Director;
struct OrgBodyContent;

namespace standard_objects {
struct OrgMember {
  Bytes id;             // 1
  uint32_t right = 0;   // 2
  uint64_t shares = 0;  // 3
  Bytes unknown_fields;
  static ZarvyResult<OrgMember> try_from(const ::vesk_base::OrgMember& r);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
struct Director {
  Bytes id;            // 1
  uint32_t right = 0;  // 2
  Bytes unknown_fields;
  static ZarvyResult<Director> try_from(const ::vesk_base::Director& r);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
struct OrgBodyContent {
  std::vector<OrgMember> members;  // 1
  std::vector<Director> directors; // 2
  uint64_t total_equity = 0;       // 3
  Bytes unknown_fields;
  static ZarvyResult<OrgBodyContent> try_from(const ::vesk_base::OrgBodyContent& c);
  size_t byte_size() const;
  void write(pb::Writer& w) const;
  ZarvyResult<void> merge(pb::Reader& r);
};
}  // namespace standard_objects

struct OrgMember {
  ObjectId id;
  uint8_t right = 0;
  uint64_t shares = 0;
  static ZarvyResult<OrgMember> try_from(standard_objects::OrgMember&& m);
  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

struct Director {
  ObjectId id;
  uint8_t right = 0;
  static ZarvyResult<Director> try_from(standard_objects::Director&& m);
  friend bool operator==(const Director&, const Director&) = default;
};

struct OrgBodyContent {
  std::vector<OrgMember> members;
  std::vector<Director> directors;
  uint64_t total_equity = 0;

  static constexpr uint8_t format() { return 1; }
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<OrgBodyContent> raw_decode(ByteSpan buf);
  static ZarvyResult<OrgBodyContent> try_from(standard_objects::OrgBodyContent&& m);
  std::string debug_string() const;
  friend bool operator==(const OrgBodyContent&, const OrgBodyContent&) = default;
};

using OrgType = NamedObjType<OrgDescContent, OrgBodyContent>;
using OrgDesc = NamedObjectDesc<OrgDescContent>;
using Org = NamedObjectBase<OrgType>;

VESK_EXTERN_OBJECT_TYPE(OrgType);

}  // namespace vesk_base
