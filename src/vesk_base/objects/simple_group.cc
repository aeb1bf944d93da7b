#include "vesk_base/objects/simple_group.h"

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(SimpleGroupType);

namespace {
using Codec = ProtobufCodecHelper<SimpleGroupBodyContent, standard_objects::SimpleGroupBodyContent>;
}

namespace standard_objects {

ZarvyResult<SimpleGroupBodyContent> SimpleGroupBodyContent::try_from(const ::vesk_base::SimpleGroupBodyContent& c) {
  SimpleGroupBodyContent m;
  VESK_TRY(m.members, encode_buf_list(c.members));
  VESK_TRY(m.qor_list, encode_buf_list(c.qor_list));
  if (c.qor_work_mode) m.qor_work_mode = std::string(to_string(*c.qor_work_mode));
  return m;
}

size_t SimpleGroupBodyContent::byte_size() const {
  size_t n = 0;
  for (const Bytes& b : members) n += pb::len_field_size(1, b.size());
  for (const Bytes& b : qor_list) n += pb::len_field_size(2, b.size());
  if (qor_work_mode) n += pb::len_field_size(3, qor_work_mode->size());
  return n + unknown_fields.size();
}

void SimpleGroupBodyContent::write(pb::Writer& w) const {
  for (const Bytes& b : members) w.bytes_field(1, b);
  for (const Bytes& b : qor_list) w.bytes_field(2, b);
  if (qor_work_mode) w.string_field(3, *qor_work_mode);
  w.raw(unknown_fields);
}

ZarvyResult<void> SimpleGroupBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    if (t.field == 1 || t.field == 2) {
      VESK_TRY(ByteSpan v, in.bytes(t));
      (t.field == 1 ? members : qor_list).emplace_back(v.begin(), v.end());
      return true;
    }
    if (t.field == 3) {
      VESK_TRY(qor_work_mode, in.string(t));
      return true;
    }
    return false;
  });
}

}  // namespace standard_objects

ZarvyResult<size_t> SimpleGroupBodyContent::raw_measure(Purpose) const { return Codec::raw_measure(*this); }
ZarvyResult<MutByteSpan> SimpleGroupBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  return Codec::raw_encode(*this, buf);
}
DecodeResult<SimpleGroupBodyContent> SimpleGroupBodyContent::raw_decode(ByteSpan buf) {
  return Codec::raw_decode(buf);
}

ZarvyResult<SimpleGroupBodyContent> SimpleGroupBodyContent::try_from(standard_objects::SimpleGroupBodyContent&& m) {
  SimpleGroupBodyContent c;
  VESK_TRY(c.members, decode_buf_list<ObjectId>(std::move(m.members)));
  VESK_TRY(c.qor_list, decode_buf_list<DeviceId>(std::move(m.qor_list)));
  if (m.qor_work_mode) {
    VESK_TRY(c.qor_work_mode, qor_work_mode_from_str(*m.qor_work_mode));
  }
  return c;
}

std::string SimpleGroupBodyContent::debug_string() const {
  std::string a, b;
  for (const ObjectId& id : members) a += (a.empty() ? "" : ", ") + id.to_string();
  for (const DeviceId& id : qor_list) b += (b.empty() ? "" : ", ") + id.to_string();
  return fmt::format("SimpleGroupBodyContent {{ members: [{}], qor_list: [{}], qor_work_mode: {} }}", a, b,
                     qor_work_mode ? fmt::format("Some({})", qor_work_mode == QORWorkMode::Standalone
                                                                 ? "Standalone"
                                                                 : "ActiveStandby")
                                   : "None");
}

}  // namespace vesk_base
