#include "vesk_base/objects/people.h"

#include <fmt/format.h>

#include "vesk_base/codec/protobuf/protobuf_helper.h"

namespace vesk_base {

VESK_INSTANTIATE_OBJECT_TYPE(PeopleType);

namespace {
constexpr const char* kTarget = "vesk_base::objects::people";
using Codec = ProtobufCodecHelper<PeopleBodyContent, standard_objects::PeopleBodyContent>;
}  // namespace

std::string_view to_string(QORWorkMode mode) {
  return mode == QORWorkMode::Standalone ? "standalone" : "active-standby";
}

ZarvyResult<QORWorkMode> qor_work_mode_from_str(std::string_view text) {
  if (text == "standalone") return QORWorkMode::Standalone;
  if (text == "active-standby") return QORWorkMode::ActiveStandby;
  std::string msg = fmt::format("unknown QORWorkMode: {}", text);
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::UnSupport, std::move(msg));
}

namespace standard_objects {

ZarvyResult<PeopleBodyContent> PeopleBodyContent::try_from(const ::vesk_base::PeopleBodyContent& c) {
  PeopleBodyContent m;
  VESK_TRY(m.qor_list, encode_buf_list(c.qor_list));
  if (c.qor_work_mode) m.qor_work_mode = std::string(to_string(*c.qor_work_mode));
  m.name = c.name;
  if (c.icon) m.icon = c.icon->object_id().to_vec();
  return m;
}

size_t PeopleBodyContent::byte_size() const {
  size_t n = 0;
  for (const Bytes& b : qor_list) n += pb::len_field_size(1, b.size());
  if (name) n += pb::len_field_size(2, name->size());
  if (icon) n += pb::len_field_size(3, icon->size());
  if (qor_work_mode) n += pb::len_field_size(4, qor_work_mode->size());
  return n + unknown_fields.size();
}

void PeopleBodyContent::write(pb::Writer& w) const {
  for (const Bytes& b : qor_list) w.bytes_field(1, b);
  if (name) w.string_field(2, *name);
  if (icon) w.bytes_field(3, *icon);
  if (qor_work_mode) w.string_field(4, *qor_work_mode);
  w.raw(unknown_fields);
}

ZarvyResult<void> PeopleBodyContent::merge(pb::Reader& r) {
  return pb::merge_fields(r, unknown_fields, [this](pb::Tag t, pb::Reader& in) -> ZarvyResult<bool> {
    switch (t.field) {
      case 1: {
        VESK_TRY(ByteSpan v, in.bytes(t));
        qor_list.emplace_back(v.begin(), v.end());
        return true;
      }
      case 2: {
        VESK_TRY(name, in.string(t));
        return true;
      }
      case 3: {
        VESK_TRY(ByteSpan v, in.bytes(t));
        icon = Bytes(v.begin(), v.end());
        return true;
      }
      case 4: {
        VESK_TRY(qor_work_mode, in.string(t));
        return true;
      }
      default:
        return false;
    }
  });
}

}  // namespace standard_objects

// The body is measured and written straight from the content, with the bytes its message
// would give; a buffer too short goes through the message, which reports.
namespace {
size_t direct_size(const PeopleBodyContent& c) {
  size_t n = 0;
  for (const DeviceId& id : c.qor_list) n += pb::len_field_size(1, id.object_id().as_slice().size());
  if (c.name) n += pb::len_field_size(2, c.name->size());
  if (c.icon) n += pb::len_field_size(3, c.icon->object_id().as_slice().size());
  if (c.qor_work_mode) n += pb::len_field_size(4, to_string(*c.qor_work_mode).size());
  return n;
}
}  // namespace

ZarvyResult<size_t> PeopleBodyContent::raw_measure(Purpose) const { return direct_size(*this); }

// Written without measuring first: the writer stops at the buffer's end, and then the message
// path, which measures, gives the error.
ZarvyResult<MutByteSpan> PeopleBodyContent::raw_encode(MutByteSpan buf, Purpose) const {
  pb::Writer w(buf);
  for (const DeviceId& id : qor_list) w.bytes_field(1, id.object_id().as_slice());
  if (name) w.string_field(2, *name);
  if (icon) w.bytes_field(3, icon->object_id().as_slice());
  if (qor_work_mode) w.string_field(4, to_string(*qor_work_mode));
  if (!w.ok()) return Codec::raw_encode(*this, buf);
  return w.rest();
}

// The body is read straight from its bytes into the content. Whatever this path refuses (a
// broken field, an id of the wrong kind, an unknown mode) is read again through the message,
// which finds the same fault and reports it with the message path's text, logs and order.
namespace {
bool decode_direct(ByteSpan buf, PeopleBodyContent& c) {
  pb::Reader r(buf);
  // Fields 2 to 4 keep their last occurrence; only that one is converted.
  std::optional<std::string_view> name, mode;
  std::optional<ByteSpan> icon;
  while (!r.at_end()) {
    pb::Tag t;
    if (!r.try_tag(t)) return false;
    ByteSpan v;
    std::string_view text;
    switch (t.field) {
      case 1: {
        if (!r.try_bytes(t, v)) return false;
        auto id = typed_id_at_front<DeviceId>(v);
        if (!id) return false;
        c.qor_list.push_back(*id);
        break;
      }
      case 2:
        if (!r.try_string(t, text)) return false;
        name = text;
        break;
      case 3:
        if (!r.try_bytes(t, v)) return false;
        icon = v;
        break;
      case 4:
        if (!r.try_string(t, text)) return false;
        mode = text;
        break;
      default:
        if (!r.skip(t)) return false;
    }
  }
  if (mode) {
    if (*mode == to_string(QORWorkMode::Standalone)) {
      c.qor_work_mode = QORWorkMode::Standalone;
    } else if (*mode == to_string(QORWorkMode::ActiveStandby)) {
      c.qor_work_mode = QORWorkMode::ActiveStandby;
    } else {
      return false;
    }
  }
  if (icon) {
    c.icon = typed_id_at_front<FileId>(*icon);
    if (!c.icon) return false;
  }
  if (name) c.name.emplace(*name);
  return true;
}
}  // namespace

DecodeResult<PeopleBodyContent> PeopleBodyContent::raw_decode(ByteSpan buf) {
  return Codec::raw_decode_direct(buf, decode_direct);
}

ZarvyResult<PeopleBodyContent> PeopleBodyContent::try_from(standard_objects::PeopleBodyContent&& m) {
  PeopleBodyContent c;
  VESK_TRY(c.qor_list, decode_buf_list<DeviceId>(std::move(m.qor_list)));
  if (m.qor_work_mode) {
    VESK_TRY(c.qor_work_mode, qor_work_mode_from_str(*m.qor_work_mode));
  }
  c.name = std::move(m.name);
  if (m.icon) {
    VESK_TRY(auto icon, FileId::raw_decode(*m.icon));
    c.icon = icon.first;
  }
  return c;
}

std::string PeopleBodyContent::debug_string() const {
  std::string list;
  for (const DeviceId& id : qor_list) list += (list.empty() ? "" : ", ") + id.to_string();
  return fmt::format("PeopleBodyContent {{ qor_work_mode: {}, qor_list: [{}], name: {}, icon: {} }}",
                     qor_work_mode ? fmt::format("Some({})", qor_work_mode == QORWorkMode::Standalone
                                                                 ? "Standalone"
                                                                 : "ActiveStandby")
                                   : "None",
                     list, name ? fmt::format("Some(\"{}\")", *name) : "None",
                     icon ? fmt::format("Some({})", icon->to_string()) : "None");
}

std::vector<DeviceId> People::qor_list() const {
  if (!body) return {};
  return body->content.qor_list;
}

DecodeResult<People> People::raw_decode(ByteSpan buf) {
  VESK_TRY(auto r, Base::raw_decode(buf));
  return std::pair<People, ByteSpan>(People(std::move(r.first)), r.second);
}

}  // namespace vesk_base
