#include "vesk_base/objects/org.h"

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(OrgType);

namespace {
using Codec = ProtobufCodecHelper<OrgBodyContent, standard_objects::OrgBodyContent>;
}

namespace standard_objects {

ZarvyResult<OrgMember> OrgMember::try_from(const ::vesk_base::OrgMember& r) {
  OrgMember m;
  m.id = r.id.to_vec();
  m.right = r.right;
  m.shares = r.shares;
  return m;
}
size_t OrgMember::byte_size() const {
  return (id.empty() ? 0 : pb::len_field_size(1, id.size())) + (right ? pb::varint_field_size(2, right) : 0) +
         (shares ? pb::varint_field_size(3, shares) : 0) + unknown_fields.size();
}
void OrgMember::write(pb::Writer& w) const {
  if (!id.empty()) w.bytes_field(1, id);
  if (right) w.varint_field(2, right);
  if (shares) w.varint_field(3, shares);
  w.raw(unknown_fields);
}
ZarvyResult<void> OrgMember::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field == 1) {
      VESK_TRY(ByteSpan v, in.bytes(t));
      id.assign(v.begin(), v.end());
      return true;
    }
    if (t.field == 2 || t.field == 3) {
      VESK_TRY(uint64_t v, in.varint(t));
      if (t.field == 2) {
        right = static_cast<uint32_t>(v);
      } else {
        shares = v;
      }
      return true;
    }
    return false;
  });
}

ZarvyResult<Director> Director::try_from(const ::vesk_base::Director& r) {
  Director m;
  m.id = r.id.to_vec();
  m.right = r.right;
  return m;
}
size_t Director::byte_size() const {
  return (id.empty() ? 0 : pb::len_field_size(1, id.size())) + (right ? pb::varint_field_size(2, right) : 0) +
         unknown_fields.size();
}
void Director::write(pb::Writer& w) const {
  if (!id.empty()) w.bytes_field(1, id);
  if (right) w.varint_field(2, right);
  w.raw(unknown_fields);
}
ZarvyResult<void> Director::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field == 1) {
      VESK_TRY(ByteSpan v, in.bytes(t));
      id.assign(v.begin(), v.end());
      return true;
    }
    if (t.field == 2) {
      VESK_TRY(uint64_t v, in.varint(t));
      right = static_cast<uint32_t>(v);
      return true;
    }
    return false;
  });
}

ZarvyResult<OrgBodyContent> OrgBodyContent::try_from(const ::vesk_base::OrgBodyContent& c) {
  OrgBodyContent m;
  VESK_TRY(m.members, (encode_nested_list<OrgMember>(c.members)));
  VESK_TRY(m.directors, (encode_nested_list<Director>(c.directors)));
  m.total_equity = c.total_equity;
  return m;
}
size_t OrgBodyContent::byte_size() const {
  size_t n = 0;
  for (const OrgMember& m : members) n += pb::len_field_size(1, m.byte_size());
  for (const Director& d : directors) n += pb::len_field_size(2, d.byte_size());
  if (total_equity) n += pb::varint_field_size(3, total_equity);
  return n + unknown_fields.size();
}
void OrgBodyContent::write(pb::Writer& w) const {
  for (const OrgMember& m : members) w.message_field(1, m);
  for (const Director& d : directors) w.message_field(2, d);
  if (total_equity) w.varint_field(3, total_equity);
  w.raw(unknown_fields);
}
ZarvyResult<void> OrgBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field == 1) {
      VESK_TRY(pb::Reader sub, in.nested(t));
      OrgMember m;
      VESK_TRY(m.merge(sub));
      members.push_back(std::move(m));
      return true;
    }
    if (t.field == 2) {
      VESK_TRY(pb::Reader sub, in.nested(t));
      Director d;
      VESK_TRY(d.merge(sub));
      directors.push_back(std::move(d));
      return true;
    }
    if (t.field == 3) {
      VESK_TRY(total_equity, in.varint(t));
      return true;
    }
    return false;
  });
}

}  // namespace standard_objects

ZarvyResult<OrgMember> OrgMember::try_from(standard_objects::OrgMember&& m) {
  VESK_TRY(auto id, ObjectId::raw_decode(m.id));
  return OrgMember{id.first, ProtobufTransform::to_u8(m.right), m.shares};
}

ZarvyResult<Director> Director::try_from(standard_objects::Director&& m) {
  VESK_TRY(auto id, ObjectId::raw_decode(m.id));
  return Director{id.first, ProtobufTransform::to_u8(m.right)};
}

ZarvyResult<size_t> OrgBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> OrgBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<OrgBodyContent> OrgBodyContent::raw_decode(ByteSpan buf) { return Codec::raw_decode(buf); }

ZarvyResult<OrgBodyContent> OrgBodyContent::try_from(standard_objects::OrgBodyContent&& m) {
  OrgBodyContent c;
  VESK_TRY(c.members, (decode_nested_list<OrgMember>(std::move(m.members))));
  VESK_TRY(c.directors, (decode_nested_list<Director>(std::move(m.directors))));
  c.total_equity = m.total_equity;
  return c;
}

std::string OrgBodyContent::debug_string() const {
  std::string a, b;
  for (const OrgMember& m : members) {
    a += fmt::format("{}OrgMember {{ id: {}, right: {}, shares: {} }}", a.empty() ? "" : ", ", m.id.to_string(),
                     m.right, m.shares);
  }
  for (const Director& d : directors) {
    b += fmt::format("{}Director {{ id: {}, right: {} }}", b.empty() ? "" : ", ", d.id.to_string(), d.right);
  }
  return fmt::format("OrgBodyContent {{ members: [{}], directors: [{}], total_equity: {} }}", a, b, total_equity);
}

}  // namespace vesk_base
